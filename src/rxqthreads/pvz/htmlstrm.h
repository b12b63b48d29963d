// Streamed pages: the text a page generator writes, sent to the browser in pieces.
#pragma once

#include <string>

class HtmlStreamer {
 public:
  // Formats and appends to the page; the number of characters appended, or -1.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // What was written so far and not sent.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};
