#include "net/packetfilter.h"

// Until the VLAN set-up exists no VLAN row is made, as on a model without the IPv4 VLAN feature.
int applyIp4Vlans(NetInterface*) { return 0; }

// Until the packet filter exists no rule is installed and there is nothing to flush.
int applyIpFilter() { return 0; }
int flushInputChain() { return 0; }
