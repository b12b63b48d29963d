// Whether the Host header of a request names this appliance. A page of another site can have its own name answered
// with the appliance's address (DNS rebinding): the browser then sends the page's requests, same-origin in its
// eyes, to the appliance, with the page's name as Host, Origin and Referer. Only the Host tells such a request
// from one the user sent to the appliance by one of its names or addresses. Such a page can only ever have a DNS
// name in its Host: an address literal or "localhost" is never a page's own site that a name server could move,
// so every one passes, whichever address it is (a port forward, NAT or a tunnel reach the appliance by another
// host's address).
#pragma once

#include <string>
#include <vector>

// What the appliance is called at one moment.
struct OwnHostNames {
  std::vector<std::string> names;  // host names ("QZV-0A1B2C", the host name setting)
  std::string domain;              // the DNS domain the appliance is in, empty when none
};

// A host and its port as a Host header writes them and as the authority of an Origin or a Referer does: one
// reading for both, so that the host a request was sent to and the one its page came from are the same text
// whenever they name the same host, whatever characters the appliance's names hold.
struct HostAndPort {
  std::string host;  // a name, an IPv4 address, or an IPv6 address with its brackets, as written
  int port = 0;      // 0 when none is written
};

// Reads host[:port] at the start of text; the end of what was read, or null when text does not start with one.
// The host goes into pages and locations, where markup or line breaks of a client's choosing must never arrive: a
// name is held to the characters a URL's host takes unescaped (letters, digits and "-._~", so the '_' and '~' a
// host name setting may hold), an IPv6 address to hexadecimal digits, ':' and '.'; a port is 1 to 65535.
const char* readHostAndPort(const char* text, HostAndPort* out);

// Whether host (a Host value without its port: a name, an IPv4 address, or an IPv6 address in brackets) may reach
// the appliance: any address literal, "localhost", or one of the appliance's names alone, followed by ".local", or
// followed by its domain; names compare without regard to case, and a final '.' (an absolute name) does not count.
bool hostNamesOwn(const char* host, const OwnHostNames& own);

// Where the answer comes from: the device's settings at the moment of asking.
class OwnHosts {
 public:
  virtual ~OwnHosts() = default;
  virtual bool names(const char* host) = 0;
};

// The names of the device identity and of the settings sys_name and dns_domain.
class DeviceOwnHosts : public OwnHosts {
 public:
  bool names(const char* host) override;
  static OwnHostNames current();
};

OwnHosts& ownHosts();
// Selects the answer for the whole process; null selects the device's own again.
void installOwnHosts(OwnHosts* hosts);
