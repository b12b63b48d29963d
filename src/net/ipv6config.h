// IPv6 configuration of the interface in use, and the resolver's IPv6 look-up.
#pragma once

#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <vector>

class HttpRequest;
class NetInterface;

// Autoconfiguration and router advertisements from ipv6_auto, then the parameter address and the on-link route
// to the gateway's network; the values applied are remembered for their removal.
void applyIpv6Config(NetInterface* interface);

// IPv6 on or off on every device, also on those made later ("/proc/sys/net/ipv6/conf/all/disable_ipv6" and
// ".../default/disable_ipv6").
void setIpv6Enabled(NetInterface* interface, bool on);
// Adds the parameter address (ipv6_addr/ipv6_plen), or deletes the one applied last; nothing when the address in
// question is not set.
void setIpv6Address(NetInterface* interface, bool add);
// Adds the on-link route to the network of ipv6_gate, or deletes the one applied last; nothing when it is not set.
void setIpv6Gateway(NetInterface* interface, bool add);

// 0 with the first IPv6 result for the text, or -1.
int resolveIpv6(const char* text, sockaddr_in6* out);

// The rows of the interface's up routes in a "/proc/net/ipv6_route" listing: "destination/length </td><td> next
// hop". complete is false when a line did not scan, which ends the list.
std::vector<std::string> ipv6RouteRows(FILE* listing, const char* interfaceName, bool* complete);
// Page variables "ipv6_gatelist_0".. with the interface's routes, and "ipv6_gatelist_#" with their number.
void listIpv6Routes(NetInterface* interface, HttpRequest* request);
