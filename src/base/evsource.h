// An epoll record that ties a descriptor, usually a TCP connection, to a task's epoll set, so that one task serves
// many connections and its message pipe from one Task::poll. The owner's handler runs on the owner's thread.
//
// Every operation accepts a null record and then does nothing or returns -1.
//
// Destroying: any thread may destroy a record. It leaves the epoll set at once and its handler is not called
// again; when another thread destroys it while the owner runs its handler, destroy waits briefly for the handler
// to return. The memory is freed only when the owner's thread can no longer reach it through Task::poll or a
// record operation in progress.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/task.h"

class RecordBin;
class TcpConnection;

struct EventSource : EventRecord {
  // Its result below 0 marks the source failed.
  using Handler = int (*)(EventSource* source, uint32_t events);

  // The head: owner is the record's context, the record itself while it is registered; callback is
  // EventSource::dispatch; fd the registered descriptor.
  int epollFd = -1;
  Handler handler = nullptr;
  uint32_t events = 0;      // registered with EPOLL_CTL_MOD
  uint32_t lastEvents = 0;  // of the last dispatch
  std::atomic<int> state{0};  // 0 usable, -1 failed; other tasks that write to the client look at it
  void* user = nullptr;
  Task* ownerTask = nullptr;  // whose epoll set holds the record
  TcpConnection* connection = nullptr;
  // USB server clients: tick of the latest request, keep-alive value, client id; whether any request came whole
  // (read by the server's task when it makes room).
  uint32_t latestRequest = 0;
  std::atomic<bool> requested{false};
  uint32_t keepAlive = 0;
  uint32_t clientId = 0;
  // Other tasks writing to the client right now: the owner closes the connection only once none is left.
  std::atomic<int> outsideWriters{0};

  // A record registered with no event bits; fd is the connection's descriptor when a connection is given. Null
  // when the registration fails.
  static EventSource* create(int epollFd, Task* owner, TcpConnection* connection, int fd, void* user);
  // Takes the record out of the epoll set and sets the pointer to null; the memory goes as described above.
  static void destroy(EventSource** source);

  static void setHandler(EventSource* source, Handler handler);
  // Each applies the new event bits with EPOLL_CTL_MOD and returns its result.
  static int enableRead(EventSource* source);
  static int enableWrite(EventSource* source);
  static int disableRead(EventSource* source);
  static int disableWrite(EventSource* source);

  // The callback of Task::poll: -1 for an inactive record; an error event fails the source and takes its
  // descriptor out of the epoll set; otherwise the handler's verdict as the source's state.
  static int dispatch(EventRecord* record, uint32_t events);
  // Task::poll of the owner; the source's state when it is negative (or the source was destroyed meanwhile),
  // else poll's result.
  static int poll(EventSource* source, int timeoutMs);

  // Reads until length bytes are in, within timeoutMs in all (TcpConnection::readIntoPatiently, each read given
  // what is left), so that a peer sending a byte now and then cannot stretch it; with a minimum rate (bytes a
  // second) the whole may take timeoutMs and length at that rate. A read result below 1 is returned at once
  // (TCP_TIMEOUT once the time is up). *received, when given, tells how many bytes came before it.
  static int readFull(EventSource* source, char* buffer, int length, int timeoutMs, int* received = nullptr,
                      int minBytesPerSecond = 0);
  // TcpConnection::writeAll with timeoutMs / 10 ticks, waiting allowed; -1 without a connection or once failed.
  static int writeAll(EventSource* source, const char* buffer, int length, int timeoutMs);
  // TcpConnection::writeWhole with timeoutMs / 10 ticks: all of it, or the connection ends (the source fails, so
  // that its owner's loop ends as for any end of the connection). -1 without a connection or once failed.
  static int writeWhole(EventSource* source, const char* buffer, int length, int timeoutMs);
  // writeWhole for a message in pieces (TcpConnection::writevWhole); the vector is used up.
  static int writevWhole(EventSource* source, struct iovec* vector, int count, int timeoutMs);
  // TcpConnection::writev; a count below 1 is returned as it is.
  static int writev(EventSource* source, const struct iovec* vector, int count);
  static bool isTls(const EventSource* source);
  // The connection's peer as a 16-byte IPv4 socket address (IPv4-mapped IPv6 peers folded) or a 28-byte IPv6 one;
  // its length, or 0 when it cannot be had, does not fit or is of another family.
  static int peerAddress(const EventSource* source, struct sockaddr* address, int size);

 private:
  static void release(EventRecord* record);
  bool usable() const { return state >= 0 && !retired.load(std::memory_order_acquire); }

  std::shared_ptr<RecordBin> bin;  // of the task whose thread dispatches the record
  std::atomic<bool> retired{false};
};

// Parameter kmb_sec is on: the USB server's plain port is closed.
bool secureOnly();
