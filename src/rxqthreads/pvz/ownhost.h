// Whether the Host header of a request names this appliance. A page of another site can have its own name answered
// with the appliance's address (DNS rebinding): the browser then sends the page's requests, same-origin in its
// eyes, to the appliance, with the page's name as Host, Origin and Referer. Only the Host tells such a request
// from one the user sent to the appliance by one of its names or addresses.
#pragma once

#include <string>
#include <vector>

#include "base/ipaddr.h"

// What the appliance is called and where it is reached at one moment.
struct OwnHostNames {
  std::vector<std::string> names;    // host names ("QZV-0A1B2C", the host name setting)
  std::string domain;                // the DNS domain the appliance is in, empty when none
  std::vector<IpAddress> addresses;  // every address of its interfaces
};

// Whether host (a Host value without its port: a name, an IPv4 address, or an IPv6 address in brackets) names the
// appliance described by own: one of its addresses, or one of its names alone, followed by ".local", or followed by
// its domain; names compare without regard to case, and a final '.' (an absolute name) does not count.
bool hostNamesOwn(const char* host, const OwnHostNames& own);

// Where the answer comes from: the device's settings and the kernel's list of interface addresses at the moment
// of asking, so that an address taken over from DHCP, IPv6 autoconfiguration or a VLAN counts at once.
class OwnHosts {
 public:
  virtual ~OwnHosts() = default;
  virtual bool names(const char* host) = 0;
};

// The names of the device identity and of the settings sys_name and dns_domain, the kernel's addresses.
class DeviceOwnHosts : public OwnHosts {
 public:
  bool names(const char* host) override;
  // With withAddresses false the interface addresses are left out: a Host that is a name needs none of them.
  static OwnHostNames current(bool withAddresses = true);
};

OwnHosts& ownHosts();
// Selects the answer for the whole process; null selects the device's own again.
void installOwnHosts(OwnHosts* hosts);
