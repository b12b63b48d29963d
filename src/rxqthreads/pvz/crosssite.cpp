#include "rxqthreads/pvz/crosssite.h"

#include <strings.h>

#include <cstring>

#include "rxqthreads/pvz/ownhost.h"

namespace {

struct Origin {
  bool tls = false;
  std::string host;
  int port = 0;
};

bool startsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// "scheme://host[:port]" followed by the end, or (withPath) by a path, query or fragment. Anything else, "null"
// of an opaque origin included, is no origin the appliance could have served.
bool parseOrigin(const char* text, bool withPath, Origin* out) {
  const char* p = text;
  if (startsWithNoCase(p, "https://")) {
    out->tls = true;
    p += 8;
  } else if (startsWithNoCase(p, "http://")) {
    out->tls = false;
    p += 7;
  } else {
    return false;
  }
  // The host is read as the Host header's is: the two compare as they stand.
  HostAndPort named;
  p = readHostAndPort(p, &named);
  if (!p) return false;
  out->host = named.host;
  out->port = named.port ? named.port : out->tls ? 443 : 80;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return true;
  return withPath && (*p == '/' || *p == '?' || *p == '#');
}

bool sameOrigin(const Origin& origin, const RequestSite& site) {
  if (!site.host || !*site.host) return false;
  const int port = site.port > 0 ? site.port : site.tls ? 443 : 80;
  return origin.tls == site.tls && origin.port == port && strcasecmp(origin.host.c_str(), site.host) == 0;
}

// The first word of a header value, without the blanks around it.
std::string token(const char* value) {
  while (*value == ' ' || *value == '\t') ++value;
  size_t length = strcspn(value, " \t");
  return std::string(value, length);
}

}  // namespace

const char* foreignSiteReason(const RequestSite& site) {
  bool sameOriginFetch = false;
  if (site.fetchSite) {
    const std::string value = token(site.fetchSite);
    // "same-site" is a sibling host (another device under the same domain), not this appliance; "none" is a
    // request the browser made on its own (a typed address, a bookmark, a link opened from a mail program), which
    // proves no page of the appliance asked for it.
    if (strcasecmp(value.c_str(), "cross-site") == 0 || strcasecmp(value.c_str(), "same-site") == 0)
      return "Sec-Fetch-Site";
    sameOriginFetch = strcasecmp(value.c_str(), "same-origin") == 0;
  }
  Origin origin;
  if (site.origin) {
    if (!parseOrigin(site.origin, false, &origin) || !sameOrigin(origin, site)) return "Origin";
    return nullptr;
  }
  if (site.referer && *site.referer) {
    if (!parseOrigin(site.referer, true, &origin) || !sameOrigin(origin, site)) return "Referer";
    return nullptr;
  }
  // Over plain HTTP a browser sends no Sec-Fetch-Site, a GET carries no Origin and another site's page can
  // suppress the Referer: a request without any of the three may come from anywhere.
  return sameOriginFetch ? nullptr : "no same-origin header";
}
