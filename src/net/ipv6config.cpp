/*
 * Puts the IPv6 parameters into the running kernel and lists the routes that result. Switches go
 * through files under /proc/sys, addresses and routes through ioctl requests on a short-lived IPv6
 * socket. applyIpv6Config stores the parameter values in one mutex-guarded record before it adds
 * anything, and a later removal reads that record instead of the parameters. A failed request is
 * at most printed, not returned to the caller. The route listing stands apart: it parses the
 * kernel's text table into page variables and shares no state with the rest.
 */
#include "net/ipv6config.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/netif.h"
#include "base/rootpath.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/request.h"

namespace {

// The kernel's IPv6 interface address request (struct in6_ifreq of <linux/ipv6.h>, which clashes with libc's
// headers).
struct Ipv6InterfaceRequest {
  in6_addr address;
  uint32_t prefixLength;
  int interfaceIndex;
};

// What was applied last, so that the shutdown removes it even after the parameters changed.
struct AppliedIpv6 {
  // setIpv6Address and setIpv6Gateway hold this through the ioctl as well, so an add and a removal
  // from two threads cannot interleave.
  std::mutex lock;
  IpAddress address{true};
  // Kept because the kernel finds a route by its prefix and length: a removal with a changed
  // ipv6_plen would miss it.
  int prefixLength = 0;
  IpAddress gateway{true};
};

AppliedIpv6& applied() {
  static AppliedIpv6 state;
  return state;
}

// An unknown name, a parameter of another type and an IPv4 value all end as IpAddress(true), so
// callers need just the one isSet() test.
IpAddress ip6Param(const char* name) {
  const auto* p = dynamic_cast<const Ip4Address*>(paramTable().find(name));
  return p && p->value().isV6() ? p->value() : IpAddress(true);
}

using paramread::intValue;
using paramread::isOn;

// Closes the descriptor when the scope ends.
class Socket {
 public:
  // The family matters: on an IPv4 socket the same request numbers expect other structures. When
  // the kernel refuses the socket, fd() is negative and callers return before any ioctl.
  Socket() : fd_(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, the second time perhaps a descriptor just opened by
  // another thread.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The interface index, or 0.
int interfaceIndex(int fd, const char* name) {
  ifreq req;
  memset(&req, 0, sizeof req);
  snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  if (ioctl(fd, SIOCGIFINDEX, &req) != 0) {
    perror("SIOCGIFINDEX");
    // The kernel numbers interfaces from 1, so 0 is free to mean failure.
    return 0;
  }
  return req.ifr_ifindex;
}

// Writes the text into a file under /proc/sys; false when the file cannot be opened.
bool writeProcSys(const std::string& path, const char* text, bool report) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(rootPath(path).c_str(), "w"), fclose);
  if (!file) {
    if (report) perror(path.c_str());
    // setIpv6Enabled looks at errno after this return, so nothing that may change it belongs
    // between the failed fopen and here.
    return false;
  }
  fputs(text, file.get());
  return true;
}

void addressRequest(const char* interfaceName, const IpAddress& address, int prefixLength, bool add) {
  Socket s;
  if (s.fd() < 0) return;
  Ipv6InterfaceRequest req;
  memset(&req, 0, sizeof req);
  memcpy(&req.address, address.ip6Bytes(), sizeof req.address);
  req.prefixLength = static_cast<uint32_t>(prefixLength);
  req.interfaceIndex = interfaceIndex(s.fd(), interfaceName);
  if (!req.interfaceIndex) return;
  // An address the kernel no longer holds (it flushes them when the link goes down) is as good as removed.
  if (ioctl(s.fd(), add ? SIOCSIFADDR : SIOCDIFADDR, &req) != 0 && (add || errno != EADDRNOTAVAIL)) {
    perror(add ? "SIOCSIFADDR" : "SIOCDIFADDR");
  }
}

void routeRequest(const char* interfaceName, const IpAddress& gateway, int prefixLength, bool add) {
  sockaddr_in6 resolved;
  if (resolveIpv6(gateway.text(), &resolved) != 0) return;
  Socket s;
  if (s.fd() < 0) return;
  in6_rtmsg route;
  memset(&route, 0, sizeof route);
  route.rtmsg_dst = resolved.sin6_addr;
  route.rtmsg_dst_len = static_cast<uint16_t>(prefixLength);
  route.rtmsg_metric = 1;
  // RTF_GATEWAY is left out and the next hop stays zero, so the prefix counts as directly
  // reachable: gateway 2001:db8::1 with length 64 gives a route to 2001:db8::/64, with length 128
  // one to that host alone.
  route.rtmsg_flags = RTF_UP | (prefixLength == 128 ? RTF_HOST : 0);
  route.rtmsg_ifindex = interfaceIndex(s.fd(), interfaceName);
  if (!route.rtmsg_ifindex) return;
  // So is a route that went with its link.
  if (ioctl(s.fd(), add ? SIOCADDRT : SIOCDELRT, &route) != 0 && (add || errno != ESRCH)) {
    perror(add ? "SIOCADDRT" : "SIOCDELRT");
  }
}

// The 32 hexadecimal digits of an address in "/proc/net/ipv6_route" in presentation form; false when malformed.
bool hexAddressText(const char* hex, char* out, size_t size) {
  if (strlen(hex) != 32) return false;
  in6_addr address;
  for (int i = 0; i < 16; ++i) {
    unsigned byte;
    // "%2x" stops after two digits although the text runs on: "fe80..." gives 0xfe for i = 0 and
    // 0x80 for i = 1. The length test above keeps the last start, hex + 30, inside the string.
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return false;
    address.s6_addr[i] = static_cast<uint8_t>(byte);
  }
  return inet_ntop(AF_INET6, &address, out, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace

int resolveIpv6(const char* text, sockaddr_in6* out) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  addrinfo* results = nullptr;
  if (!text || getaddrinfo(text, nullptr, &hints, &results) != 0 || !results) return -1;
  // Owns the list from here on, so both returns below free it.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> held(results, freeaddrinfo);
  if (results->ai_addrlen != sizeof *out) return -1;
  memcpy(out, results->ai_addr, sizeof *out);
  return 0;
}

void setIpv6Enabled(NetInterface*, bool on) {
  // The files hold a disable switch, hence "0" for on. With "default" written first, a device
  // created between the two writes starts with the new setting, and "all" then reaches those that
  // existed before.
  const char* setting = on ? "0" : "1";
  // "all" sets the switch of every device there is, "default" that of the devices made later (VLAN devices, the
  // WLAN interface).
  for (const char* path :
       {"/proc/sys/net/ipv6/conf/default/disable_ipv6", "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    // A kernel without IPv6 has no switch to turn off, and nothing to keep out.
    if (!writeProcSys(path, setting, false) && (on || errno != ENOENT)) perror(path);
  }
}

void setIpv6Address(NetInterface* interface, bool add) {
  if (!interface) return;
  AppliedIpv6& state = applied();
  std::lock_guard<std::mutex> held(state.lock);
  // A removal leaves the record as it is, so a second one asks the kernel again and addressRequest
  // passes over the EADDRNOTAVAIL.
  const IpAddress address = add ? ip6Param("ipv6_addr") : state.address;
  if (!address.isSet()) return;
  addressRequest(interface->name(), address, add ? intValue("ipv6_plen", 64) : state.prefixLength, add);
}

void setIpv6Gateway(NetInterface* interface, bool add) {
  if (!interface) return;
  AppliedIpv6& state = applied();
  std::lock_guard<std::mutex> held(state.lock);
  const IpAddress gateway = add ? ip6Param("ipv6_gate") : state.gateway;
  if (!gateway.isSet()) return;
  routeRequest(interface->name(), gateway, add ? intValue("ipv6_plen", 64) : state.prefixLength, add);
}

void applyIpv6Config(NetInterface* interface) {
  if (!interface) return;
  const char* setting = isOn("ipv6_auto") ? "1" : "0";
  const std::string conf = std::string("/proc/sys/net/ipv6/conf/") + interface->name();
  // accept_ra lies in the same directory, so it is not tried when autoconf cannot be opened.
  if (writeProcSys(conf + "/autoconf", setting, false)) writeProcSys(conf + "/accept_ra", setting, false);
  {
    AppliedIpv6& state = applied();
    // The lock must end with this block: the two calls below take the same non-recursive mutex.
    std::lock_guard<std::mutex> held(state.lock);
    // This overwrites the earlier values, so an address or route applied before has to be removed
    // before this function runs.
    state.address = ip6Param("ipv6_addr");
    state.prefixLength = intValue("ipv6_plen", 64);
    state.gateway = ip6Param("ipv6_gate");
  }
  setIpv6Address(interface, true);
  setIpv6Gateway(interface, true);
}

std::vector<std::string> ipv6RouteRows(FILE* listing, const char* interfaceName, bool* complete) {
  std::vector<std::string> rows;
  *complete = true;
  // "%32s" and "%16s" below also write a terminating zero, hence 33 and IFNAMSIZ + 1 bytes; widths
  // and sizes must change together.
  char destination[33], nextHop[33], device[IFNAMSIZ + 1];
  unsigned destinationLength, sourceLength, metric, references, uses, flags;
  for (;;) {
    const int fields = fscanf(listing, "%32s%x%*s%x%32s%x%x%x%x%16s\n", destination, &destinationLength,
                              &sourceLength, nextHop, &metric, &references, &uses, &flags, device);
    // EOF before the first field is the regular end and leaves complete true; a line cut off
    // midway yields fewer than nine fields and counts as malformed.
    if (fields == EOF) return rows;
    if (fields != 9) {
      *complete = false;
      return rows;
    }
    if (!(flags & RTF_UP) || strcmp(device, interfaceName) != 0) continue;
    char destinationText[INET6_ADDRSTRLEN], nextHopText[INET6_ADDRSTRLEN];
    if (!hexAddressText(destination, destinationText, sizeof destinationText) ||
        !hexAddressText(nextHop, nextHopText, sizeof nextHopText)) {
      *complete = false;
      return rows;
    }
    // The length was scanned as hexadecimal and is printed in decimal: fe80 followed by zeros,
    // length 40 and an all-zero next hop become "fe80::/64 </td><td> ::".
    rows.push_back(std::string(destinationText) + "/" + std::to_string(destinationLength) + " </td><td> " +
                   nextHopText);
  }
}

void listIpv6Routes(NetInterface* interface, HttpRequest* request) {
  if (!interface || !request) return;
  std::unique_ptr<FILE, int (*)(FILE*)> listing(fopen("/proc/net/ipv6_route", "r"), fclose);
  if (!listing) return;
  bool complete = false;
  const std::vector<std::string> rows = ipv6RouteRows(listing.get(), interface->name(), &complete);
  for (size_t i = 0; i < rows.size(); ++i) request->setIndexedVar("ipv6_gatelist_", static_cast<int>(i), rows[i].c_str());
  // No routes at all still sets the number 0, while a listing that broke off leaves it unset
  // although its rows are set.
  if (complete) request->setVarf("ipv6_gatelist_#", "%d", static_cast<int>(rows.size()));
}
