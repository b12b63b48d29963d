// IPv6 configuration of the interface in use.
#pragma once

class NetInterface;

// Enables IPv6 and applies the address and gateway parameters.
void applyIpv6Config(NetInterface* interface);
