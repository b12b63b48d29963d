#include "notify/smime.h"

// No S/MIME encoder yet: every mail that asks for one carries the failure notice instead.
bool smimeEncode(const char*, int, std::string*) { return false; }
