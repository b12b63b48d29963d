// Packet filter and IPv4 VLANs of the interface in use.
#pragma once

class NetInterface;

// Sets up the IPv4 VLAN rows from the parameters: 1, or 0 without the IPv4 VLAN feature.
int applyIp4Vlans(NetInterface* interface);

// Installs the packet filter rules from the parameters: 1 when rules were installed (start-up only).
int applyIpFilter();
// Empties chain "INPUT" (at shutdown): 1 when flushed and committed.
int flushInputChain();
