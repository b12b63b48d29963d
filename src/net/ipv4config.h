// IPv4 address configuration of the interface in use: address, netmask and default gateway, and who set them.
#pragma once

#include "base/ipaddr.h"

class NetInterface;

// Points the default route at the gateway (0.0.0.0: at the interface itself); with store the parameter ip_gate
// follows. The result of the route request, 0 for an IPv6 value.
int setDefaultGateway(const IpAddress& gateway, NetInterface* interface, bool store);
