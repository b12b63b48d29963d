// The task "GPio": the board's set-up, the buttons, and the USB port power when the USB server asks for it.
#include <fcntl.h>
#include <sys/epoll.h>

#include <string>

#include "base/master.h"
#include "base/rootpath.h"
#include "base/shutdown.h"
#include "params/features.h"
#include "usb/gpio.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_system.h"

GpioTask::GpioTask(GpioDevice* device) : Task("GPio"), device_(device) {}

GpioTask::~GpioTask() {
  for (int button = 0; button < 4; ++button) {
    if (buttonFds_[button] < 0) continue;
    // Taken out of epoll before the close, since the descriptor's number may be given out again
    // afterwards.
    epollDel(buttonFds_[button]);
    device_->backend().close(buttonFds_[button]);
    buttonFds_[button] = -1;
  }
}

// Sets up the board first, which lasts until eth0 runs, and only then picks the status LED and
// opens the buttons. After that it sleeps in poll(); onMessage() merely raises a flag, and the
// slow, staggered switching of the ports is done in the loop.
void GpioTask::run() {
  device_->init();
  if (addressMissingOrLinkLocal())
    device_->statusLedNoAddress();
  else
    device_->statusLedAddressOk();

  const uint32_t mask = device_->buttonMask();
  if (mask == 0) Task::exit();
  for (int button = 0; button < 4; ++button) {
    // Bit N stands for "/dev/button" followed by N. A mask of all ones tries all four, and those
    // that do not open keep no descriptor.
    if (!(mask & (1u << button))) continue;
    const std::string path = rootPath("/dev/button" + std::to_string(button));
    int fd = device_->backend().open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    buttonFds_[button] = fd;
    // The record is filled in before it is added to epoll, because an event may follow at once and
    // the static callback has only the record to find its task and button by.
    buttonRecords_[button].owner = this;
    buttonRecords_[button].callback = &GpioTask::onButton;
    buttonRecords_[button].fd = fd;
    epollAdd(&buttonRecords_[button], EPOLLIN);
  }

  for (;;) {
    poll(6000);
    if (!portsOnRequested_) continue;
    // Cleared first: a request that arrives while the ports come up is served once more.
    portsOnRequested_ = false;
    device_->portsOn();
  }
}

uint32_t GpioTask::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_PORTS_ON) portsOnRequested_ = true;
  return msg.flags;
}

// Finds the button by comparing descriptors. The input is read before the button is checked, so it
// is consumed even when no button matches.
int GpioTask::onButton(EventRecord* record, uint32_t) {
  GpioTask* task = static_cast<GpioTask*>(record->owner);
  int button = -1;
  for (int i = 0; i < 4; ++i)
    if (task->buttonFds_[i] == record->fd) button = i;
  char text[32];
  ssize_t got = task->device_->backend().read(record->fd, text, sizeof text);
  if (got <= 0 || button < 0) return 0;
  // The text read has no terminator of its own, so the length goes along with it.
  task->handlePresses(button, text, static_cast<int>(got));
  return 0;
}

// Each character is one press, '0' short and '1' long, up to a zero byte or the length. "001"
// counts two short presses and one long, adds 3 to button_cnt and then acts as a long press only.
void GpioTask::handlePresses(int button, const char* text, int length) {
  int presses = 0;
  bool longPress = false;
  bool shortPress = false;
  for (; presses < length && text[presses]; ++presses) {
    if (text[presses] == '0') {
      device_->countPress(button, false);
      shortPress = true;
    } else if (text[presses] == '1') {
      device_->countPress(button, true);
      longPress = true;
    }
  }
  addToIntParam("button_cnt", presses);

  const ModelInfo& model = boardModel();
  // A long press wins over short ones in the same read: it resets the settings, starts the
  // shutdown and returns before WPS is considered.
  if (longPress) {
    device_->beep(0);
    for (int port = 0; port < 32; ++port) device_->setPortLed(port, 2, 6);
    resetParametersToDefaults();
    if (!model.has(shutdownKeepsType)) shutdownType = 2;
    startShutDown(1);
    return;
  }
  if (shortPress && model.has(wpsButton)) startWpsPushButton();
}

uint32_t wpsDevicePin(const uint8_t mac[6]) {
  // The last three bytes of the address are cut to seven digits, which leaves room for the
  // checksum as the eighth: bytes 0x12, 0x34, 0x56 give 0x123456 = 1193046.
  uint32_t pin = (static_cast<uint32_t>(mac[3]) << 16 | mac[4] << 8 | mac[5]) % 10000000;
  // The WPS checksum digit: weights 3 and 1 from the lowest digit up.
  uint32_t accum = 0;
  for (uint32_t rest = pin; rest;) {
    accum += 3 * (rest % 10);
    rest /= 10;
    accum += rest % 10;
    rest /= 10;
  }
  // The outer remainder turns 10 into 0 when the sum is a multiple of ten. For 1193046 the sum is
  // 18 + 4 + 0 + 3 + 27 + 1 + 3 = 56, so the digit is 4 and the PIN 11930464.
  return pin * 10 + (10 - accum % 10) % 10;
}
