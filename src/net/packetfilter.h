// Packet filter and IPv4 VLANs of the interface in use.
#pragma once

class NetInterface;

// Sets up the IPv4 VLAN rows from the parameters: 1, or 0 without the IPv4 VLAN feature.
int applyIp4Vlans(NetInterface* interface);
