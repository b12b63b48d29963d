#include "net/ipv6config.h"

// Until the IPv6 configuration exists the kernel's own IPv6 state stays as it is.
void applyIpv6Config(NetInterface*) {}
