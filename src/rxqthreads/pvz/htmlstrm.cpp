#include "rxqthreads/pvz/htmlstrm.h"

#include <cstdarg>
#include <cstdio>

// No web server sends pages yet: the text is kept until someone takes it.
int HtmlStreamer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return -1;
  }
  const size_t at = pending_.size();
  pending_.resize(at + static_cast<size_t>(length) + 1);
  vsnprintf(&pending_[at], static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  pending_.resize(at + static_cast<size_t>(length));
  return length;
}
