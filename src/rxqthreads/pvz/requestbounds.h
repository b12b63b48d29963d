// How long a web request may keep its task, in one place.
//
// Each phase of a request has a base time, and a phase that carries bytes has its length at a least rate on top:
// a client may spread a phase as it likes, but not past its line. Within a phase no single wait for the client is
// longer than the pause time. The TLS handshake is the socket layer's own bound (TcpConnection::HANDSHAKE_LIMIT).
//
// When every request task is busy and a connection waits for one, HTTPD ends a request that is behind its line
// (HttpRequest::endQuietestBehind): one whose client has been quiet longer than the quiet grace, one whose head is
// still coming after the slow-head time, one whose body has fallen behind its least rate. Of those, the one whose
// client has been quiet longest goes first: each line is measured in its own way, while the silence is the same
// measure for all. An answer being sent is never ended for another client: it has its own line.
#pragma once

#include <algorithm>
#include <cstdint>

namespace requestbounds {

// Ticks are hundredths of a second.
constexpr uint64_t TICKS_PER_SECOND = 100;

struct Phase {
  uint64_t baseTicks;
  uint64_t leastBytesPerSecond;  // 0: the phase's length buys no time

  // The tick by which a phase that began at start and carries bytes must be over.
  constexpr uint64_t deadline(uint64_t start, uint64_t bytes) const {
    return start + baseTicks + (leastBytesPerSecond ? bytes * TICKS_PER_SECOND / leastBytesPerSecond : 0);
  }
};

// The first bytes of a new connection; for a connection held among the arriving ones until a task is free, its
// whole head (or first TLS record) from its accept; and the longest single wait for the client in any phase.
constexpr uint64_t PAUSE_TICKS = 1000;
// A kept-alive connection waits this long for the first byte of its next request ("Keep-Alive: timeout=5").
constexpr int KEEP_ALIVE_SECONDS = 5;

// The whole head, from the task's first read (a kept-alive connection: from the next request's first byte).
constexpr Phase head{1000, 0};
// The body at 1 KiB/s: a firmware image over a slow link keeps well within it. Its length counts only up to the
// largest upload kept, so that the length a client announces cannot buy more time.
constexpr Phase body{1000, 1024};
// The answer, from its first write, at 32 kbit/s: the largest pages (the licence texts, about 33 KB) get 18 s in
// all, which a browser on the slowest link still keeps; a client that takes a byte now and then must not keep its
// task for as long as the answer is long.
constexpr Phase answer{1000, 4096};

// Ending for a waiting connection. The client's own silence counts, from the last byte it sent or from the task's
// start when that is later, since a client cannot answer before the task speaks to it.
constexpr uint64_t QUIET_GRACE_TICKS = 10;
// A TLS client before its head owes a flight only after a round trip of its own.
constexpr uint64_t HANDSHAKE_QUIET_GRACE_TICKS = 50;
// A head (for a first TLS request: the handshake and the head) still coming after this long is slow, however often
// its bytes come: a client on the slowest link sends one in a few round trips.
constexpr uint64_t SLOW_HEAD_TICKS = 300;

// What the next wait for the client may take of a phase whose line is deadline; 0 once it is up.
inline int waitTicks(uint64_t deadline, uint64_t now) {
  return deadline > now ? static_cast<int>(std::min(deadline - now, PAUSE_TICKS)) : 0;
}

}  // namespace requestbounds
