#include "net/bonjour.h"

// The responder claims no name yet.
std::string bonjourCurrentName() { return std::string(); }
