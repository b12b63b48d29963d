// IPv4 address configuration of the interface in use: address, netmask and default gateway, and who set them.
#pragma once

#include "base/ipaddr.h"

class NetInterface;

// Points the default route at the gateway (0.0.0.0: at the interface itself); with store the parameter ip_gate
// follows. The result of the route request, 0 for an IPv6 value.
int setDefaultGateway(const IpAddress& gateway, NetInterface* interface, bool store);

// Sets the address (and the netmask from ip_mask or the address class) of the interface; with store the parameters
// follow and ip_setby takes the source text. 1, or 0 for an IPv6 value.
int setIpAddress(const IpAddress& address, NetInterface* interface, const char* source, bool store);
// The next ZeroConf candidate for the interface.
void makeLinkLocalAddress(IpAddress* out, NetInterface* interface);
// Announces the address with a gratuitous ARP frame: 1 when sent.
int sendGratuitousArp(NetInterface* interface, const IpAddress& address);
