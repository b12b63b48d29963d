// Whether a request that changes something shows that a page of the appliance itself sent it. With sessKeys off
// every request passes as administrator, and with sessKeys on a browser adds the session cookie to a navigation
// from anywhere, so a page of any other site that a browser on the appliance's network opens could otherwise
// change the appliance with a hidden form, a fetch, or an image whose address is an action.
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

// Why the request cannot be taken as one from the appliance's own pages (a constant text for the log), or null
// when it can: "Sec-Fetch-Site: same-origin", or an Origin or Referer naming the scheme, host and port the request
// was sent to, with no header naming another site. A request with none of them is refused too: a script sends
// one of them (an Origin naming the address it uses, or "Sec-Fetch-Site: same-origin", which no page can set).
const char* foreignSiteReason(const RequestSite& site);
