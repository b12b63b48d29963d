// Output that signal handlers may write: a fixed buffer flushed with write(2); no stdio, no locks, no allocation.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class SignalSafeWriter {
 public:
  explicit SignalSafeWriter(int fd) : fd_(fd) {}
  ~SignalSafeWriter() { flush(); }

  SignalSafeWriter& text(const char* s) {
    while (*s) put(*s++);
    return *this;
  }
  SignalSafeWriter& decimal(long value) {
    char digits[24];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (value < 0) put('-');
    while (n) put(digits[--n]);
    return *this;
  }
  // At least eight hex digits, more when the value needs them ("%08x" widened to the machine word).
  SignalSafeWriter& hex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value);
    for (int pad = n; pad < 8; ++pad) put('0');
    while (n) put(digits[--n]);
    return *this;
  }
  void bytes(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) put(data[i]);
  }
  void flush() {
    // A write to a pipe whose reader has gone raises SIGPIPE, whose handler writes here again: the process would do
    // nothing else for ever (a log reader that ended first, `pvz | tee` stopped with Ctrl-C). Such output has nobody
    // to read it.
    if (readerGone()) {
      used_ = 0;
      return;
    }
    size_t done = 0;
    while (done < used_) {
      ssize_t n = write(fd_, buffer_ + done, used_ - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  bool readerGone() const {
    struct pollfd p = {fd_, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
  }
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  int fd_;
  char buffer_[512];
  size_t used_ = 0;
};

