#include "net/ipv4config.h"

// Until the address configuration exists no default route is made.
int setDefaultGateway(const IpAddress&, NetInterface*, bool) { return 0; }
