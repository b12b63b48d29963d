// The mDNS/DNS-SD responder task "Bonjour" on UDP port 5353 and group 224.0.0.251.
#pragma once

#include <atomic>
#include <string>

#include "base/task.h"

class NetInterface;

// The id of the running responder, -1 when none runs. At most one runs at a time.
extern std::atomic<int> bonjourTaskId;

class BonjourTask : public Task {
 public:
  // The responder for the interface in use, its name state reset with a new name.
  explicit BonjourTask(NetInterface* netInterface);
  ~BonjourTask() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override;
  // Back to the first probe; with renew also a new instance name.
  void reset(bool renew);

 private:
  NetInterface* interface_;
};

// The service instance name the responder claims now (at most 128 characters); empty while none runs.
std::string bonjourCurrentName();
