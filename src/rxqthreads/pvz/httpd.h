// "HTTPD": the task that owns the HTTP and HTTPS listeners of the untagged interface and of the IPv4 VLANs on which
// the management pages are offered. It holds every accepted connection itself until its request head (for TLS its
// first handshake record) is whole, then hands it, oldest first, to a request task of its own while fewer than the
// bound run. At the bound the connection waits with HTTPD; for it HTTPD ends a request whose client has gone quiet
// (idle before a request, or slow half way through its handshake, head or body), never one being answered and
// never while nobody waits. Each request task reads its head and body and writes its answer within bounds of their
// own, each for the whole of it rather than for each read or write: a client that sends its request or takes its
// answer a byte now and then cannot keep its task beyond them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/task.h"

class NetInterface;
class TcpConnection;

class HttpdTask : public Task {
 public:
  static constexpr int LISTENER_PAIRS = 22;
  enum ListenerKind { KIND_HTTP = 0, KIND_HTTPS = 1 };

  // A negative port opens no listener of its kind; with both negative the task has no page set.
  HttpdTask(int httpPort, int httpsPort, NetInterface* interface);
  ~HttpdTask() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override;

  // Opens the listeners the settings ask for that are not open yet; false when one of them could not be opened.
  bool openListeners();
  void closeListeners();
  void acceptClient(TcpConnection* listener, int kind);

  // Request tasks at once for a device with that many USB ports (see httpd.cpp for the count).
  static int requestLimitFor(int usbPorts);
  int requestLimit() const { return requestLimit_; }
  // Accepted connections whose request has not come whole yet, held by HTTPD itself.
  static constexpr int ARRIVING_LIMIT = 256;
  // Whether the first bytes of a connection (peeked, length of them) are enough for a request task: a whole
  // request head, or for TLS a whole first record; also anything a task answers or refuses at once.
  static bool requestArrived(const char* bytes, size_t length, bool tls);

  int listenerCount() const { return listenerCount_; }
  TcpConnection* listener(int pair, int kind) const { return listeners_[pair][kind]; }

 private:
  struct Arriving {
    TcpConnection* connection;
    int kind;
    uint64_t since;
    bool arrived;
  };
  enum Look { STILL_COMING, ARRIVED, ENDED };
  // What a connection has sent so far (peeked: the request task reads it all), with the epoll events seen.
  Look lookAt(const Arriving& entry, uint32_t events);
  // Looks at one arriving connection: one that arrived waits for a task, one that ended is closed.
  void follow(size_t at, uint32_t events);
  // Looks at the connections that epoll reports; those that ended are closed.
  void lookAtArriving();
  // Hands arrived connections, oldest first, to request tasks while there is room; ends those whose time is up.
  void serveArriving();
  // Ends the oldest connection still arriving; false when every one has arrived.
  bool dropOldestArriving();
  void closeArriving(size_t at);
  // Milliseconds until the oldest connection still arriving has had its time; -1 when there is none.
  int nextArrivingExpiryMs() const;
  void startRequest(TcpConnection* client, int kind);

  int httpPort_;
  int httpsPort_;
  NetInterface* interface_;
  int listenerCount_ = 0;
  int requestLimit_;
  bool rebuild_ = false;
  bool listenerFailed_ = false;
  TcpConnection* listeners_[LISTENER_PAIRS][2] = {};
  std::vector<Arriving> arriving_;
  int arrivingPoll_ = -1;
  std::vector<char> peeked_;
};
