#include "net/ipv6config.h"

// Until the IPv6 configuration exists the kernel's own IPv6 state stays as it is.
void applyIpv6Config(NetInterface*) {}
void setIpv6Enabled(NetInterface*, bool) {}
void setIpv6Address(NetInterface*, bool) {}
void setIpv6Gateway(NetInterface*, bool) {}
