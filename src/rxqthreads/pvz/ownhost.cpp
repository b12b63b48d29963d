#include "rxqthreads/pvz/ownhost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>

#include <cstring>

#include "base/seam.h"
#include "params/identity.h"
#include "params/paramread.h"

namespace {

DeviceOwnHosts deviceHosts;
SeamSlot<OwnHosts> slot;

// The address of an address literal: dotted IPv4, or IPv6 in brackets; false for anything else (a name).
bool literalAddress(const std::string& host, IpAddress* out) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    IpAddress v6(true);
    auto* image = reinterpret_cast<sockaddr_in6*>(v6.sockAddr());
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &image->sin6_addr) != 1) return false;
    // A browser may write an IPv4 address in its mapped IPv6 form; it names the same interface address.
    *out = v6.ip4() ? IpAddress(v6.ip4()) : v6;
    return true;
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  *out = IpAddress(v4.s_addr);
  return true;
}

bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool hostNamesOwn(const char* hostText, const OwnHostNames& own) {
  if (!hostText || !*hostText) return false;
  std::string host = hostText;
  IpAddress address;
  if (literalAddress(host, &address)) {
    for (const IpAddress& mine : own.addresses)
      if (mine == address) return true;
    return false;
  }
  if (host.back() == '.') host.pop_back();
  // A host name setting may itself be a full name.
  for (const std::string& name : own.names)
    if (!name.empty() && equalNoCase(host, name)) return true;
  const size_t dot = host.find('.');
  const std::string label = host.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : host.substr(dot + 1);
  std::string domain = own.domain;
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  // Only the domains the appliance itself is in: a name under any other domain is one that a stranger's name
  // server answers, which is how a rebinding page reaches the appliance.
  if (!rest.empty() && !equalNoCase(rest, "local") && (domain.empty() || !equalNoCase(rest, domain))) return false;
  for (const std::string& name : own.names)
    if (!name.empty() && equalNoCase(label, name)) return true;
  return false;
}

OwnHostNames DeviceOwnHosts::current(bool withAddresses) {
  OwnHostNames own;
  // The name the appliance gives DHCP (and so the network's name server) and the name it claims by mDNS.
  if (paramread::hasValue("sys_name")) own.names.push_back(paramread::text("sys_name"));
  own.names.push_back(deviceIdentity().default_name);
  own.domain = paramread::text("dns_domain");
  if (!withAddresses) return own;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return own;
  for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const sockaddr* at = entry->ifa_addr;
    if (!at || (at->sa_family != AF_INET && at->sa_family != AF_INET6)) continue;
    IpAddress address(at->sa_family == AF_INET6);
    memcpy(address.sockAddr(), at, at->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    own.addresses.push_back(address);
  }
  freeifaddrs(list);
  return own;
}

bool DeviceOwnHosts::names(const char* host) {
  // Every request asks: the kernel's address list is read only for a Host that is an address.
  IpAddress address;
  return hostNamesOwn(host, current(host && literalAddress(host, &address)));
}

OwnHosts& ownHosts() { return slot.select(deviceHosts); }

void installOwnHosts(OwnHosts* hosts) { slot.install(hosts); }
