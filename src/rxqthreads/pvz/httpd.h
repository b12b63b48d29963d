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

  // Opens the listeners the settings ask for that are not open yet; false when one of them could not be opened.
  bool openListeners();
  void closeListeners();
  void acceptClient(TcpConnection* listener, int kind);

  // Request tasks at once for a device with that many USB ports (see httpd.cpp for the count).
  static int requestLimitFor(int usbPorts);
  int requestLimit() const { return requestLimit_; }
  // How long a connection may wait for its first byte before a new one may take its place, at the bound.
  static constexpr uint64_t IDLE_GRACE_TICKS = 10;

  int listenerCount() const { return listenerCount_; }
  TcpConnection* listener(int pair, int kind) const { return listeners_[pair][kind]; }

 private:
  int httpPort_;
  int httpsPort_;
  NetInterface* interface_;
  int listenerCount_ = 0;
  int requestLimit_;
  bool rebuild_ = false;
  bool listenerFailed_ = false;
  TcpConnection* listeners_[LISTENER_PAIRS][2] = {};
};
