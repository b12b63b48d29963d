// "HTTPD": the task that owns the HTTP and HTTPS listeners of the untagged interface and of the IPv4 VLANs on which
// the management pages are offered, and hands every accepted connection to a request task of its own.
#pragma once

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

  void openListeners();
  void closeListeners();
  void acceptClient(TcpConnection* listener, int kind);

  int listenerCount() const { return listenerCount_; }
  TcpConnection* listener(int pair, int kind) const { return listeners_[pair][kind]; }

 private:
  int httpPort_;
  int httpsPort_;
  NetInterface* interface_;
  int listenerCount_ = 0;
  bool rebuild_ = false;
  TcpConnection* listeners_[LISTENER_PAIRS][2] = {};
};
