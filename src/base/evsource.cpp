/*
 * Registers a descriptor in an epoll set, passes its events to a handler, and offers timed reads
 * and writes on the connection behind it. A record starts without event bits, so a handler is set
 * and reading or writing enabled before data events arrive. Two fields steer everything after
 * that: a negative state marks the source failed, and retired marks it destroyed; dispatch and the
 * transfer methods check them. The bin of the dispatching task settles when the memory of a
 * destroyed record may go.
 */
#include "base/evsource.h"

#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/recordbin.h"
#include "base/tcp.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// How long another thread's destroy waits for the owner's handler of the record to return (50 ticks).
constexpr int handlerWaitMs = 500;

int applyEvents(EventSource* source) {
  struct epoll_event ev = {};
  ev.events = source->events;
  // EPOLL_CTL_MOD replaces the stored pointer along with the event bits, so it is given again. It
  // is the pointer to the base type, the form in which dispatch gets the record back.
  ev.data.ptr = static_cast<EventRecord*>(source);
  return epoll_ctl(source->epollFd, EPOLL_CTL_MOD, source->fd, &ev);
}

int changeEvents(EventSource* source, uint32_t set, uint32_t clear) {
  if (!source) return -1;
  // A bit in both set and clear ends up cleared. From EPOLLIN | EPOLLHUP, enableWrite makes
  // EPOLLIN | EPOLLOUT | EPOLLHUP, and disableRead then leaves EPOLLOUT | EPOLLHUP. The field
  // keeps the new bits even when epoll_ctl fails.
  source->events = (source->events | set) & ~clear;
  return applyEvents(source);
}

int pendingTls(const EventSource* source) {
  return source->connection && source->connection->ssl ? source->connection->pendingTls() : 0;
}

}  // namespace

EventSource* EventSource::create(int epollFd, Task* owner, TcpConnection* connection, int fd, void* user) {
  auto* source = new (std::nothrow) EventSource;
  if (!source) return nullptr;
  source->EventRecord::owner = source;
  source->callback = &EventSource::dispatch;
  source->fd = connection ? connection->fd : fd;
  source->epollFd = epollFd;
  source->ownerTask = owner;
  source->connection = connection;
  source->user = user;
  // The thread that dispatches the record: the owner's, or the creating task's for a record without owner.
  Task* home = owner ? owner : currentTask();
  // Without any task the record has no bin, and destroy then frees it directly.
  if (home) source->bin = home->recordBin();

  // No event bits are requested, yet the kernel reports EPOLLERR and EPOLLHUP all the same, so
  // dispatch may be called before any enable.
  struct epoll_event ev = {};
  ev.data.ptr = static_cast<EventRecord*>(source);
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, source->fd, &ev) != 0) {
    // Deleted directly: the record never entered the set, so no other thread can have it.
    delete source;
    return nullptr;
  }
  return source;
}

void EventSource::release(EventRecord* record) { delete static_cast<EventSource*>(record); }

void EventSource::destroy(EventSource** where) {
  if (!where || !*where) return;
  EventSource* source = *where;
  *where = nullptr;
  // Set before the record is retired, so that a dispatch or transfer that starts later sees it and
  // gives up. The release order pairs with the acquire loads in those methods.
  source->retired.store(true, std::memory_order_release);

  // A copy: the record, and with it its reference, may be gone when retire returns.
  std::shared_ptr<RecordBin> bin = source->bin;
  if (!bin) {
    epoll_ctl(source->epollFd, EPOLL_CTL_DEL, source->fd, nullptr);
    delete source;
    return;
  }
  // On the dispatching thread the head may be cleared, so later events of a batch in progress pass it by.
  Task* self = currentTask();
  if (self && self->recordBin() == bin) source->EventRecord::owner = nullptr;
  bin->retire(source, source->epollFd, &EventSource::release, handlerWaitMs);
}

void EventSource::setHandler(EventSource* source, Handler handler) {
  if (source) source->handler = handler;
}

int EventSource::enableRead(EventSource* source) { return changeEvents(source, EPOLLIN | EPOLLHUP, 0); }
int EventSource::enableWrite(EventSource* source) { return changeEvents(source, EPOLLOUT | EPOLLHUP, 0); }
int EventSource::disableRead(EventSource* source) { return changeEvents(source, 0, EPOLLIN); }
int EventSource::disableWrite(EventSource* source) { return changeEvents(source, 0, EPOLLOUT); }

int EventSource::dispatch(EventRecord* record, uint32_t events) {
  if (!record || !record->owner) return -1;
  auto* source = static_cast<EventSource*>(record);
  RecordBin* bin = source->bin.get();
  // Marks an operation in progress on the record: its handler may destroy it, and the fields read
  // afterwards must still be there.
  RecordBin::Use use(bin);
  if (bin) bin->beginDispatch(record);
  // Checked after the dispatch is announced: a destroy from another thread either sees it and waits, or was
  // seen here.
  int result = -1;
  if (source->retired.load(std::memory_order_acquire)) {
    result = -1;
  } else if (events & EPOLLERR) {
    // The handler is not called for an error event. The descriptor must leave the set, as epoll
    // would otherwise report the same error on every poll.
    source->state = -1;
    // Another task may be destroying the record and then closing its descriptor (a device taken away by a
    // client's command): the bin orders the two.
    if (bin) {
      bin->removeFromSet(record, source->epollFd, source->retired);
    } else {
      Task* task = source->ownerTask ? source->ownerTask : currentTask();
      if (task) task->epollDel(source->fd);
    }
    result = -1;
  } else {
    source->lastEvents = events;
    int verdict = source->handler ? source->handler(source, events) : 0;
    // Bytes the TLS session already took from the socket leave it quiet: the handler runs again while they last
    // and each run takes some of them.
    int buffered = verdict >= 0 ? pendingTls(source) : 0;
    // epoll watches the socket and knows nothing of bytes held by the session. With 300 bytes
    // buffered and 100 taken by each run, the handler runs three more times; a run that leaves the
    // count unchanged ends the loop, which would otherwise never stop.
    while (buffered > 0 && source->handler && !source->retired.load(std::memory_order_acquire)) {
      verdict = source->handler(source, EPOLLIN);
      if (verdict < 0) break;
      const int left = pendingTls(source);
      if (left == buffered) break;
      buffered = left;
    }
    if (verdict < 0) source->state = -1;
    // The state, not the verdict, is returned: a handler that returned 0 after a failed writeWhole
    // still reports -1. dispatch never sets the state back to 0.
    result = source->state;
  }
  // Every path after beginDispatch must come through here, since a destroy on another thread may
  // be waiting for the handler's end.
  if (bin) bin->endDispatch(record);
  return result;
}

int EventSource::poll(EventSource* source, int timeoutMs) {
  if (!source) return -1;
  Task* task = source->ownerTask ? source->ownerTask : currentTask();
  if (!task) return -1;
  RecordBin::Use use(source->bin.get());
  int result = task->poll(timeoutMs);
  // Task::poll may have run a handler that destroyed this very source; that counts as failed even
  // when its state is still 0.
  if (source->retired.load(std::memory_order_acquire)) return -1;
  const int state = source->state.load();
  return state < 0 ? state : result;
}

int EventSource::readFull(EventSource* source, char* buffer, int length, int timeoutMs, int* received,
                          int minBytesPerSecond) {
  if (received) *received = 0;
  if (!source) return -1;
  RecordBin::Use use(source->bin.get());
  // Ticks last 10 ms. For 5000 ms and 20000 bytes at 1000 bytes a second, allowed is 500 + 2000 =
  // 2500 ticks, or 25 s. A timeout below 10 ms without a minimum rate gives 0 ticks and ends in
  // TCP_TIMEOUT before the first read.
  uint64_t allowed = static_cast<uint64_t>(std::max(timeoutMs, 0)) / 10;
  if (minBytesPerSecond > 0 && length > 0)
    allowed += static_cast<uint64_t>(length) * 100 / static_cast<uint64_t>(minBytesPerSecond);
  const uint64_t deadline = getTicks() + allowed;
  int got = 0;
  // The state is looked at again before each read, as another task may fail or destroy the source
  // meanwhile. The loop then ends with a count below length, so callers must compare the two.
  while (got < length && source->connection && source->usable()) {
    const uint64_t now = getTicks();
    if (now >= deadline) return TCP_TIMEOUT;
    // The remaining time is limited to the range of int before the narrowing.
    const int left = static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    int result = source->connection->readIntoPatiently(buffer + got, length - got, left);
    if (result < 1) return result;
    got += result;
    if (received) *received = got;
  }
  return got;
}

int EventSource::writeAll(EventSource* source, const char* buffer, int length, int timeoutMs) {
  if (!source || !source->connection || !source->usable()) return -1;
  RecordBin::Use use(source->bin.get());
  // A short or failed write leaves the state as it is, unlike writeWhole; the caller decides what
  // it means.
  return source->connection->writeAll(buffer, length, timeoutMs / 10, false);
}

int EventSource::writeWhole(EventSource* source, const char* buffer, int length, int timeoutMs) {
  if (!source || !source->connection || !source->usable()) return -1;
  RecordBin::Use use(source->bin.get());
  const int written = source->connection->writeWhole(buffer, length, timeoutMs / 10);
  // After part of a message the peer could no longer tell where the next one begins, so anything
  // but the full length fails the source for later writes too.
  if (written != length) source->state = -1;
  return written;
}

int EventSource::writevWhole(EventSource* source, struct iovec* vector, int count, int timeoutMs) {
  if (!source || !source->connection || !source->usable()) return -1;
  RecordBin::Use use(source->bin.get());
  int length = 0;
  // Summed up before the write, because the call changes the vector and the lengths would be gone
  // for the comparison below.
  for (int i = 0; i < count; ++i) length += static_cast<int>(vector[i].iov_len);
  const int written = source->connection->writevWhole(vector, count, timeoutMs / 10);
  if (written != length) source->state = -1;
  return written;
}

int EventSource::writev(EventSource* source, const struct iovec* vector, int count) {
  if (!source) return -1;
  // Comes before the connection check, so an empty vector returns its count even on a source
  // without connection.
  if (count < 1) return count;
  if (!source->connection) return -1;
  RecordBin::Use use(source->bin.get());
  return source->connection->writev(vector, count);
}

bool EventSource::isTls(const EventSource* source) { return source && source->connection && source->connection->ssl; }

int EventSource::peerAddress(const EventSource* source, struct sockaddr* address, int size) {
  if (!source || !source->connection || !address) return 0;
  // Large enough for an address of any family; the size the caller allows is checked only once the
  // final form is known.
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  if (getpeername(source->connection->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;

  struct sockaddr_in v4 = {};
  if (peer.ss_family == AF_INET) {
    memcpy(&v4, &peer, sizeof v4);
  } else if (peer.ss_family == AF_INET6) {
    struct sockaddr_in6 v6;
    memcpy(&v6, &peer, sizeof v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      if (size < static_cast<int>(sizeof v6)) return 0;
      memcpy(address, &v6, sizeof v6);
      return sizeof v6;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    // A mapped address carries the IPv4 address in the last 4 of its 16 bytes. Address and port
    // are in network order in both forms and are copied unchanged.
    memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  } else {
    return 0;
  }
  if (size < static_cast<int>(sizeof v4)) return 0;
  memcpy(address, &v4, sizeof v4);
  return sizeof v4;
}

bool secureOnly() {
  Param* secure = paramTable().find("kmb_sec");
  // A missing parameter counts as off.
  return secure && secure->isOn();
}
