#include "rxqthreads/pvz/ownhost.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "base/seam.h"
#include "params/identity.h"
#include "params/paramread.h"

namespace {

DeviceOwnHosts deviceHosts;
SeamSlot<OwnHosts> slot;

bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An address literal or "localhost": it passes without any of the appliance's names being looked at.
bool hostIsLiteral(const char* hostText) {
  if (!hostText || !*hostText) return false;
  const std::string host = hostText;
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  return inet_pton(AF_INET, hostText, address) == 1 || equalNoCase(host, "localhost") ||
         equalNoCase(host, "localhost.");
}

}  // namespace

const char* readHostAndPort(const char* text, HostAndPort* out) {
  const char* p = text;
  if (*p == '[') {
    ++p;
    while (isxdigit(static_cast<unsigned char>(*p)) || *p == ':' || *p == '.') ++p;
    if (*p != ']' || p == text + 1) return nullptr;
    ++p;
  } else {
    while (isalnum(static_cast<unsigned char>(*p)) || (*p && strchr("-._~", *p))) ++p;
    if (p == text) return nullptr;
  }
  out->host.assign(text, static_cast<size_t>(p - text));
  out->port = 0;
  if (*p != ':') return p;
  const char* digits = ++p;
  long port = 0;
  while (isdigit(static_cast<unsigned char>(*p)) && p - digits < 5) port = port * 10 + (*p++ - '0');
  if (p == digits || isdigit(static_cast<unsigned char>(*p)) || port < 1 || port > 65535) return nullptr;
  out->port = static_cast<int>(port);
  return p;
}

bool hostNamesOwn(const char* hostText, const OwnHostNames& own) {
  if (!hostText || !*hostText) return false;
  if (hostIsLiteral(hostText)) return true;
  std::string host = hostText;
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

OwnHostNames DeviceOwnHosts::current() {
  OwnHostNames own;
  // The name the appliance gives DHCP (and so the network's name server) and the name it claims by mDNS.
  if (paramread::hasValue("sys_name")) own.names.push_back(paramread::text("sys_name"));
  own.names.push_back(deviceIdentity().default_name);
  own.domain = paramread::text("dns_domain");
  return own;
}

bool DeviceOwnHosts::names(const char* host) {
  // Every request asks: a literal needs none of the settings.
  return hostIsLiteral(host) || hostNamesOwn(host, current());
}

OwnHosts& ownHosts() { return slot.select(deviceHosts); }

void installOwnHosts(OwnHosts* hosts) { slot.install(hosts); }
