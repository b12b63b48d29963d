// Packet filter and IPv4 VLANs of the interface in use.
#pragma once

#include <cstddef>
#include <cstdint>

class NetInterface;

// Sets up the IPv4 VLAN rows from the parameters and tells every task when a row changed: 1, or 0 without the IPv4
// VLAN feature.
int applyIp4Vlans(NetInterface* interface);
// The same without telling the tasks, for a caller that tells them itself: whether a row changed.
bool setIp4Vlans(NetInterface* interface);

// Installs the packet filter rules from the parameters into chain "INPUT" of table "filter" of the IPv4 and the
// IPv6 filter: 1 when rules were installed (start-up only). Runs the protection safety-run states of
// protection_test.
int applyIpFilter();
// Appends the rule of protection_level after the ACCEPT rules of both families: 1 when committed in each.
int applyProtectionRule();
// Whether the settings hold a filter row that is on and makes a rule; without one the next start installs nothing.
bool filterRowsMakeARule();
// Empties chain "INPUT" of both families (at shutdown): 1 when flushed and committed in each.
int flushInputChain();

// Room a display text of parseIpFilterText needs.
constexpr size_t ipFilterDisplaySize = 64;
// 1 when the filter text (a dotted address whose trailing octets may be "*") is usable; address and mask in host
// byte order. With display (ipFilterDisplaySize bytes) it writes " IpAddr:%s IpMask:%s".
int parseIpFilterText(const char* text, uint32_t* address, uint32_t* mask, char* display);
