/*
 * Builds the header text of an answer, and the whole text of a status page or redirect, in the
 * request's output buffer and sends it from there. The line builders append piece by piece through
 * appendHeader; okHeader and answerStatus arrange them into a complete answer, and flushHeader
 * writes out what waits. redirect only computes a location and hands it to answerStatus. The state
 * shared between them is the buffer with its fill and sent marks, the status and the connection
 * mode; the last two must be settled before the common lines are written, since the Connection
 * line is derived from them.
 */
#include "rxqthreads/pvz/response.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/ipaddr.h"
#include "base/tcp.h"
#include "base/wallclock.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/requestbounds.h"

namespace {

struct ContentType {
  const char* extension;
  const char* type;
};
constexpr ContentType contentTypes[] = {
    {"JPG", "image/jpeg"},
    {"JPEG", "image/jpeg"},
    {"JPE", "image/jpeg"},
    {"GIF", "image/gif"},
    {"PNG", "image/png"},
    // Browsers ask for the site's icon whenever a page names none (plain texts cannot): it must not be taken for HTML.
    {"ICO", "image/vnd.microsoft.icon"},
    {"CSS", "text/css"},
    {"TXT", "text/plain"},
    {"TEXT", "text/plain"},
    {"BIN", "application/octet-stream"},
    {"ZIP", "application/zip"},
    {"GZ", "application/zip"},
    {"PHP", "application/x-httpd-php"},
    {"CGI", "application/x-httpd-cgi"},
    {"JS", "application/x-javascript"},
};
constexpr const char* defaultContentType = "text/html";
// No extension in the table is longer than four characters, so this limit changes no result; it
// only spares the comparisons.
constexpr size_t maxExtension = 12;

// A status answer: the status line and the HTML body around the one varying text.
struct HttpResponse {
  int status;
  const char* statusLine;
  const char* bodyBefore;
  const char* bodyAfter;  // null: the body has no varying text
};
// An entry with a bodyAfter gets the location as its varying text for 302 and the request's URI
// for any other status. The entry for 500 must stay: answerStatus falls back to it for a status
// not listed here and uses the result without a check.
constexpr HttpResponse httpResponses[] = {
    {302, "HTTP/1.1 302 Moved Temporarily\r\n",
     "<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>The document has moved\n"
     "<A HREF=\"",
     "\">here</A>.\n</BODY></HTML>\n"},
    {400, "HTTP/1.1 400 Bad Request\r\n",
     "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
     "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n",
     nullptr},
    {403, "HTTP/1.1 403 Forbidden\r\n",
     "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD>\n<BODY><H1>403 Forbidden</H1>\n"
     "A request from another site cannot change this device.\n</BODY></HTML>\n",
     nullptr},
    {404, "HTTP/1.1 404 Not Found\r\n",
     "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested URL ",
     " was not found on this server.\n</BODY></HTML>\n"},
    {421, "HTTP/1.1 421 Misdirected Request\r\n",
     "<HTML><HEAD><TITLE>421 Misdirected Request</TITLE></HEAD>\n<BODY><H1>421 Misdirected Request</H1>\n"
     "This device does not answer to that name. Use its address or its own name.\n</BODY></HTML>\n",
     nullptr},
    {500, "HTTP/1.1 500 Server Error\r\n",
     "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\n"
     "The server encountered an internal error and could not complete your request.\n</BODY></HTML>\n",
     nullptr},
    {501, "HTTP/1.1 501 Not Implemented\r\n",
     "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not Implemented</H1>\n"
     "POST to non-script is not supported.\n</BODY></HTML>\n",
     nullptr},
};

const HttpResponse* httpResponse(int status) {
  for (const HttpResponse& answer : httpResponses)
    if (answer.status == status) return &answer;
  return nullptr;
}

// Fixed English names, as HTTP dates need them whatever the locale; the order follows tm_wday,
// where 0 is Sunday, and tm_mon, where 0 is January.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The host part of an absolute location: the Host header, or the connection's local address.
std::string locationHost(const HttpRequest& request) {
  // An empty Host header counts as none.
  if (request.host() && *request.host()) return request.host();
  TcpConnection* conn = request.connection();
  if (!conn) return std::string();
  IpAddress local;
  if (!conn->local_addr(&local)) return std::string();
  if (!local.isV6()) return local.text();
  // A dual-stack listener's IPv4 clients see a mapped address; they name the IPv4 form.
  if (uint32_t mapped = local.ip4()) return IpAddress(mapped).text();
  // Without brackets the colons of the address would run into the one before a port.
  return std::string("[") + local.text() + "]";
}

std::string httpDate(time_t when) {
  struct tm fields;
  if (!gmtime_r(&when, &fields)) return std::string();
  char text[40];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[fields.tm_wday % 7], fields.tm_mday,
           monthNames[fields.tm_mon % 12], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

const char* contentTypeFor(const char* uri) {
  // The last dot decides: "/a.tar.gz" is looked up as "gz", while "/v1.2/page" yields "2/page",
  // which matches nothing and gets the default.
  const char* dot = uri ? strrchr(uri, '.') : nullptr;
  if (!dot || strlen(dot + 1) > maxExtension) return defaultContentType;
  for (const ContentType& known : contentTypes)
    if (strcasecmp(dot + 1, known.extension) == 0) return known.type;
  return defaultContentType;
}

// A text goes in whole or not at all: with 8190 bytes waiting, two more fit and three do not. The
// line builders ignore the result, so an overflow shows in the error state set here, not in what
// they return.
int HttpRequest::appendHeader(const char* text, int length) {
  if (length < 0) length = static_cast<int>(strlen(text));
  if (outFill_ + length > OUT_SIZE) {
    state_ = STATE_ERROR;
    return 0;
  }
  memcpy(out_ + outFill_, text, static_cast<size_t>(length));
  outFill_ += length;
  return 1;
}

int HttpRequest::flushHeader() {
  // With nothing left to send, or no connection to send it on, the buffer is emptied and this
  // counts as success.
  if (outFill_ <= outSent_ || !conn_) {
    outFill_ = outSent_ = 0;
    return 1;
  }
  int rc = conn_->writeAll(out_ + outSent_, outFill_ - outSent_, requestbounds::PAUSE_TICKS, false, answerDeadline());
  // A failed write and an unfinished one both return 0. After a failure the buffer is empty; after
  // a partial write the sent mark stays, so that another call goes on with the rest.
  if (rc < 0) {
    outFill_ = outSent_ = 0;
    return 0;
  }
  outSent_ += rc;
  if (outSent_ < outFill_) return 0;
  outFill_ = outSent_ = 0;
  return 1;
}

void HttpRequest::dateLine(const char* name, time_t when) {
  appendHeader(name);
  appendHeader(" ");
  appendHeader(httpDate(when).c_str());
  appendHeader("\r\n");
}

void HttpRequest::connectionLine() {
  // Keep-alive is offered only while requests are left and the status is below 500; with 14 left
  // the line says "timeout=5, max=14".
  if (requestsLeft_ > 0 && mode_ == MODE_KEEP_ALIVE && status_ < 500) {
    char line[96];
    snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n", requestbounds::KEEP_ALIVE_SECONDS,
             requestsLeft_);
    appendHeader(line);
    return;
  }
  appendHeader("Connection: close\r\n");
}

void HttpRequest::commonLines() {
  appendHeader("Date: ");
  appendHeader(httpDate(wallClockNow()).c_str());
  appendHeader("\r\nServer: QZV HTTP Server\r\n");
  connectionLine();
  appendHeader("Accept-Charset: UTF-8\r\n");
}

void HttpRequest::contentLengthLine(uint64_t length) {
  // The longest line has 16 characters of name, 20 digits and the line end, 39 bytes with the
  // closing NUL.
  char line[48];
  snprintf(line, sizeof line, "Content-Length: %llu\r\n", static_cast<unsigned long long>(length));
  appendHeader(line);
}

void HttpRequest::contentTypeLine() {
  appendHeader("Content-Type: ");
  if (contentType) {
    appendHeader(contentType);
    // The download name goes out only beside a type the handler set, and is cleared once used.
    if (!downloadName.empty()) {
      appendHeader("\r\nContent-disposition: attachment; filename=");
      appendHeader(downloadName.c_str());
      downloadName.clear();
    }
  } else {
    appendHeader(contentTypeFor(uri_));
  }
  appendHeader("; charset=UTF-8\r\n");
}

void HttpRequest::okHeader(const char* inlineText) {
  status_ = 200;
  // A body of unknown length can be ended only by closing the connection, so this must come before
  // the Connection line is written.
  if (!bodyLengthKnown_ && !inlineText) mode_ = MODE_CLOSE;
  // A simple request gets no header lines, just the body.
  if (simple_) {
    if (inlineText) {
      appendHeader(inlineText);
      appendHeader("\r\n\r\n");
    }
    return;
  }
  appendHeader("HTTP/1.1 200 OK\r\n");
  commonLines();
  if (inlineText) {
    // The 4 counts the two line ends appended after the text below.
    contentLengthLine(strlen(inlineText) + 4);
  } else if (bodyLengthKnown_) {
    // An empty body is announced as such: a kept-alive client would otherwise wait for it.
    contentLengthLine(bodyLength_);
  }
  // A text or a stream made for this request is the state of now: a cache that kept it would show a stale state,
  // or one in another language, the next time.
  if (inlineText || !bodyLengthKnown_) {
    modificationTime_ = static_cast<int>(wallClockNow());
    appendHeader("Cache-Control: no-cache\r\nPragma: No-cache\r\n");
  }
  dateLine("Last-Modified:", modificationTime_);
  contentTypeLine();
  appendHeader("\r\n");
  if (inlineText) {
    appendHeader(inlineText);
    appendHeader("\r\n\r\n");
  }
}

int HttpRequest::answerStatus(int status, const char* location, const char* extraLine) {
  const HttpResponse* page = httpResponse(status);
  if (!page) page = httpResponse(500);
  status_ = page->status;
  mode_ = MODE_CLOSE;
  // Drops header text already waiting, so that a half-built 200 header cannot precede the status
  // page. No Content-Length is sent here; the close set above marks the end of the body.
  outFill_ = outSent_ = 0;
  if (!simple_) {
    appendHeader(page->statusLine);
    commonLines();
    appendHeader("Content-Type: text/html; charset=UTF-8\r\n");
    if (status_ == 302) {
      appendHeader("Location: ");
      appendHeader(location ? location : "/");
      // The extra line is given without a line end: the one before it closes Location, the one
      // after the block closes the extra line.
      if (extraLine) {
        appendHeader("\r\n");
        appendHeader(extraLine);
      }
      appendHeader("\r\n");
    }
    appendHeader("\r\n");
  }
  if (method_ != HTTP_HEAD) {
    appendHeader(page->bodyBefore);
    if (page->bodyAfter) {
      if (status_ == 302) {
        appendHeader(location ? location : "/");
      } else {
        // The URI is shown up to its first '<' or '?', so "/a.html?x=1" appears as "/a.html" and
        // no tag from it enters the page.
        appendHeader(uri_, static_cast<int>(strcspn(uri_, "<?")));
      }
      appendHeader(page->bodyAfter);
    }
  }
  return HANDLER_ANSWERED;
}

int HttpRequest::redirect(const char* path, bool absolute, const char* extraLine) {
  std::string location;
  if (absolute) {
    const bool tls = isTls();
    location = tls ? "https://" : "http://";
    location += locationHost(*this);
    const int port = conn_ ? static_cast<int>(conn_->port) : 0;
    // The port is named only when it is not the scheme's default: 8080 gives ":8080", 443 under
    // https nothing.
    if (port > 0 && port != (tls ? 443 : 80)) location += ":" + std::to_string(port);
  }
  // The leading slash is taken off here and put back below, so "x.html" and "/x.html" lead to the
  // same place.
  std::string page = !path ? "" : *path == '/' ? path + 1 : path;
  std::string extension;
  const size_t dot = page.rfind('.');
  // A dot followed by a slash belongs to a directory and starts no extension. With language "en",
  // "/a/b.html" becomes "/a/b_en.html", and "/a.b/c" becomes "/a.b/c_en".
  if (dot != std::string::npos && page.find('/', dot) == std::string::npos) {
    extension = page.substr(dot);
    page.resize(dot);
  }
  std::string relative = "/" + page;
  if (language_[0]) relative += std::string("_") + language_;
  relative += extension;
  if (!absolute && relative.size() > 126) relative.resize(126);
  location += relative;
  return answerStatus(302, location.c_str(), extraLine);
}
