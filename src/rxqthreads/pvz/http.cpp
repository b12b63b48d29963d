/*
 * Makes pages for handlers that have no file of their own to serve: the wait page and the
 * redirector set the refresh fields and variables, then show_page pipes a single include directive
 * to the template code as the body.
 */
#include "rxqthreads/pvz/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "rxqthreads/pvz/request.h"

HandlerResult show_page(HttpRequest* request, const char* includePath) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "show_page %s:%d pipe failed: %s\n", "http", __LINE__, strerror(errno));
    return -1;
  }
  request->contentType = "text/html";
  request->downloadName.clear();
  const std::string include = std::string("{.") + includePath + "}\n";
  // The text is far below the pipe's capacity: the write never waits.
  ssize_t written;
  do {
    written = write(ends[1], include.data(), include.size());
  } while (written < 0 && errno == EINTR);
  // With no writer left, the reader meets the end of the pipe right after the directive instead of
  // waiting for more.
  close(ends[1]);
  if (written != static_cast<ssize_t>(include.size())) {
    close(ends[0]);
    return -1;
  }
  return bodyFrom(ends[0], BODY_TEMPLATE);
}

HandlerResult showWaitPage(HttpRequest* request, const char* message) {
  if (!request->refreshTarget) request->refreshTarget = "/start.html";
  // Without a message, a DisplayMsg set earlier stays as it is.
  if (message && *message) request->setVar("DisplayMsg", message);
  request->setVarf("HowLong", "%d", request->refreshDelay);
  return show_page(request, "/wait4.html");
}

HandlerResult showRedirector(HttpRequest* request, bool https) {
  request->refreshDelay = https ? -3 : 1;
  request->refreshTarget = "/start.html";
  return show_page(request, "/redirector.html");
}
