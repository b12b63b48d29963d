#include "net/packetfilter.h"

// Until the VLAN set-up exists no VLAN row is made, as on a model without the IPv4 VLAN feature.
int applyIp4Vlans(NetInterface*) { return 0; }
