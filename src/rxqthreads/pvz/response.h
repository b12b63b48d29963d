// The parts of an answer that do not depend on one request: the date form of the header lines and the content
// type by file extension.
#pragma once

#include <ctime>
#include <string>

class HttpRequest;

// RFC 1123 form, 29 characters: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(time_t when);
// The type by the text after the last '.' of the URI (case ignored); "text/html" without a known one.
const char* contentTypeFor(const char* uri);
// The host part of an absolute URL for request: the Host header, or the connection's local address (IPv6 in
// brackets).
std::string locationHost(const HttpRequest& request);
