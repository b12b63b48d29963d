#include "net/resolvconf.h"

// The resolver configuration is not part of this program yet: the file is not written.
int writeResolvConf() { return 0; }
