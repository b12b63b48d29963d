// How many replies a responder on a shared link sends: each source address a few a second, and all sources
// together a bounded number, so that a flood of requests (from one host or from forged addresses) draws a trickle
// of replies that every host on the link must take, while a normal client still gets its answer at once.
#pragma once

#include <cstdint>

class ReplyBudget {
 public:
  // Replies a second for one source address and for all of them together.
  ReplyBudget(int perSource, int total) : perSource_(perSource), total_(total) {}

  // Whether a reply to source (an IPv4 word) may go out at tick now; a reply that may is counted.
  bool take(uint32_t source, uint64_t now);

 private:
  struct Window {
    uint32_t source = 0;
    uint64_t start = 0;
    int used = 0;
  };
  static constexpr int SOURCES = 32;
  // The window of the source, a fresh one in place of the longest unused when it has none.
  Window& windowOf(uint32_t source, uint64_t now);

  int perSource_;
  int total_;
  Window all_;
  Window sources_[SOURCES];
};
