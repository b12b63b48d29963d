// IPv6 configuration of the interface in use.
#pragma once

class NetInterface;

// Enables IPv6 and applies the address and gateway parameters.
void applyIpv6Config(NetInterface* interface);

// IPv6 on or off for the interface ("/proc/sys/net/ipv6/conf/<name>/disable_ipv6").
void setIpv6Enabled(NetInterface* interface, bool on);
// Adds or removes the parameter address, and the default route through the parameter gateway.
void setIpv6Address(NetInterface* interface, bool add);
void setIpv6Gateway(NetInterface* interface, bool add);

class HttpRequest;

// The IPv6 routes of the interface as the page variables "ipv6_gatelist_" N and their count.
void listIpv6Routes(NetInterface* interface, HttpRequest* request);
