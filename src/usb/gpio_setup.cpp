// The board's set-up at start and the staggered switching on of the USB port power.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "base/master.h"
#include "base/rootpath.h"
#include "params/features.h"
#include "usb/gpio.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_requests.h"
#include "usb/gpio_system.h"

namespace {

// The callers pause through task->waitFor(), so they give up when they do not run inside a Task.
Task* taskContext(const char* function) {
  Task* task = currentTask();
  if (!task) fprintf(stderr, "%s ERROR no Task context?! STOP\n", function);
  return task;
}

int countBits(uint32_t word) { return __builtin_popcount(word); }

}  // namespace

// Sets the mask by which GpioTask::run() chooses the button devices to open. It is all ones when
// neither device opens, so that each is tried there, and 0 when the mask cannot be read.
void GpioDevice::openButtons() {
  GpioBackend& io = backend();
  int fd = io.open(rootPath("/dev/button").c_str(), O_RDWR);
  if (fd < 0) fd = io.open(rootPath("/dev/button0").c_str(), O_RDWR);
  if (fd < 0) {
    buttonMask_ = 0xffffffff;
    return;
  }
  uint32_t words[5] = {0xffffffff, 0, 0, 0, 0};
  buttonMask_ = io.ioctl(fd, BUTTON_READ_MASK, words) < 0 ? 0 : words[0];
  uint32_t timing[5] = {buttonMask_, 0, 5000, 5050, 0};
  io.ioctl(fd, BUTTON_TIMING, timing);
  if (fd != fd_.load()) io.close(fd);
}

// Each mask is stored as soon as it is read, so a failure of the second request leaves the first
// one in place.
int GpioDevice::readBoardMasks() {
  uint32_t mask[5] = {0xffffffff, 0, 0, 0, 0};
  if (ioctl(GPIO_READ_MASK, mask) < 0) return 0;
  ledPinMask_ = mask[0];
  uint32_t word = 0;
  if (ioctl(GPIO_READ_WORD2, &word) < 0) return 0;
  secondWord_ = word;
  return 1;
}

// Runs on the calling task and returns only once eth0 is up. A result of 0 means that it stopped
// early, before the buttons, relay and hubs were touched.
int GpioDevice::init() {
  Task* task = taskContext("init");
  if (!task || !isOpen()) return 0;
  const ModelInfo& model = boardModel();
  const bool wide = model.ledLayout == LedLayout::WideController;

  int n;
  if (wide) {
    n = physicalPortCount();
  } else {
    if (!readBoardMasks()) return 0;
    n = countBits(ledPinMask_);
  }
  if (wide && kickOffCount == 0) beep(0);

  // The LED chase: outward pairs of port LEDs lit and darkened in turn, the colour steps running alongside.
  const int h = n / 2;
  for (int step = 0; step < 10; ++step) {
    display_->setLedColour(step);
    task->waitFor(10);
  }
  // The pairs start in the middle and move outwards: with h = 4 the LEDs are 3 and 4, then 2 and
  // 5, 1 and 6, 0 and 7. With an odd n the last LED is left out.
  for (int i = h, step = 10; i >= 1; --i, ++step) {
    setPortLed(i - 1, 1, 0);
    setPortLed(2 * h - i, 1, 0);
    display_->setLedColour(step);
    task->waitFor(10);
  }
  // The loop above ended at step h + 9, so the colour sequence continues here without a jump.
  for (int step = h + 10; step <= h + 24; ++step) {
    display_->setLedColour(step);
    task->waitFor(10);
  }
  display_->setLedColour(-1);
  task->waitFor(200);
  for (int i = h; i >= 1; --i) {
    setPortLed(i - 1, 0, 0);
    setPortLed(2 * h - i, 0, 0);
    task->waitFor(10);
  }

  const std::string code = paramText("disp_def");
  display_->show(code.size() > 0 ? code[0] : 0, code.size() > 1 ? code[1] : 0, 0);

  openButtons();
  if ((boardFeatures() & featureBitRelay) && paramIs("relay_ctrl", "fix")) setRelay(paramOn("relay_on"));
  resetUsbHubs();
  // The release store lets a thread that loads the flag with acquire see the set-up done above. It
  // comes before the wait for the network, which has no time limit.
  ready_.store(true, std::memory_order_release);
  setFan(paramOn("fan_on") ? 1 : 0);

  if (!eth0Running()) {
    display_->show('E', '5', StatusDisplay::REGISTER | StatusDisplay::BLINK);
    // The rotation has to be driven from here, because the calling task is held in this loop until
    // the link runs.
    while (!eth0Running()) {
      display_->tick();
      task->waitFor(100);
    }
    display_->show('E', '5', StatusDisplay::REMOVE);
  }
  return 1;
}

void GpioDevice::portsOn() {
  Task* task = taskContext("portsOn");
  if (!task) return;
  const int ports = physicalPortCount();
  int groups = boardModel().powerOnGroups;
  // Without a group count each port is a step of its own. This also keeps the stride below from
  // being 0, which would never end the inner loop.
  if (groups <= 0) groups = ports;
  for (int step = 0; step < groups; ++step) {
    // A step takes every groups-th port: with 4 ports and 2 groups, step 0 switches ports 0 and 2,
    // and step 1 switches 1 and 3.
    for (int port = step; port < ports; port += groups) {
      const std::string state = portPowerState(port + 1);
      // portPowerState() counts ports from 1, setPin() from 0. Any key but "on", the empty text
      // included, switches the port off.
      setPin(port, state == "on");
      if (state == "fail") setPortLed(port, 2, 2);
    }
    task->waitFor(50);
  }
}
