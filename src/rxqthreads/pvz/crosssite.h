// Whether a browser says that a request comes from another site. With sessKeys off every request passes as
// administrator, so a page of any other site that a browser on the appliance's network opens could otherwise
// change the appliance with a hidden form or an image whose address is an action.
#pragma once

#include <string>

struct RequestSite {
  const char* fetchSite = nullptr;  // the Sec-Fetch-Site header
  const char* origin = nullptr;     // the Origin header
  const char* referer = nullptr;    // the Referer header
  bool tls = false;                 // the scheme the request came by
  const char* host = nullptr;       // the host the request was sent to (Host header, or the local address)
  int port = 0;                     // the port it was sent to
};

// Why the request's headers name another site than the one it was sent to (a constant text for the log), or
// null when they do not: no such header at all passes, as scripts and older clients send none.
const char* foreignSiteReason(const RequestSite& site);
