// A simulated board under a fresh root, with the device identity of a model, and the board driver client over it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "params/features.h"
#include "platform/simboard.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "usb/gpio.h"

class BoardBed {
 public:
  // The identity of the model with that many physical ports, sw_features of the model, the board that the model
  // has (tune changes its configuration first), the client opened.
  BoardBed(Model model, int ports, const std::function<void(SimBoardConfig&)>& tune = nullptr);
  ~BoardBed();

  SimBoard& board() { return *board_; }
  GpioDevice& device() { return *device_; }
  const std::string& root() const { return root_.path(); }

  // The requests of one number, oldest first.
  std::vector<SimBoard::Request> requests(unsigned long request) const;
  // Waits up to ms for the condition, checking every 10 ms.
  static bool waitUntil(const std::function<bool()>& condition, int ms = kHangMs);

 private:
  TempDir root_;
  std::unique_ptr<SimBoard> board_;
  std::unique_ptr<GpioDevice> device_;
};

// A parameter's text set for one scope, the old one restored at its end.
class ParamOverride {
 public:
  ParamOverride(const char* name, const char* text);
  ~ParamOverride();

 private:
  std::string name_;
  std::string old_;
};

// Runs a body on a task thread (the board's set-up and the ports-on sequence wait inside a task) and waits for it.
void runInTask(const std::function<void()>& body);

// Waits until the task object is gone from the task table (it deletes itself when its thread ends).
bool waitTaskGone(const Task* task, int ms = kHangMs);

uint32_t modelCode(Model model);

// Runs body where the interface "eth0" has carrier, as the board's set-up waits for that: inside the appliance
// namespace of a network test bed when this machine can make one, else in this process, where the host's "eth0"
// must be running. The reason when neither is possible (the caller skips), else empty.
std::string withRunningEth0(const std::function<void(NetnsBed*)>& body);
// Why withRunningEth0 could not run its body here; empty when it can.
std::string runningEth0Unavailable();
