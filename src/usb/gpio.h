// The board driver client: the process's one client of "/dev/gpio" (port power, hub resets, LEDs, fan, relay,
// beeper, board power, inputs and the tick counter), the front display's codes, and the task "GPio" that sets the
// board up, serves the buttons and switches the USB port power on when the USB server asks for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <climits>
#include <mutex>
#include <string>

#include "base/task.h"

class GpioBackend;
class GpioDevice;

// The codes on the two-character front display (model Juniper): up to 8 registered codes shown in turn with the
// default text, or one code alone in exclusive mode.
class StatusDisplay {
 public:
  enum Flags : uint32_t {
    DOT_SECOND = 0x1,  // a dot after the second character
    DOT_FIRST = 0x2,   // a dot after the first character
    REGISTER = 0x4,    // keep the code in a slot (or update its flags)
    REMOVE = 0x8,
    EXCLUSIVE = 0x10,  // clear every slot and freeze the display on this code
    BLINK = 0x20,
    FAST_BLINK = 0x40,
  };
  static constexpr int SLOTS = 8;
  static constexpr uint32_t STATE_EXCLUSIVE = 0x10;

  explicit StatusDisplay(GpioDevice& device);

  // 1 when done (also when ignored in exclusive mode and on models without a display), 0 when the driver refused
  // the text, a code to remove was not found or no slot was free.
  int show(char c1, char c2, uint32_t flags);
  // One step of the rotation, with the power-input watch.
  void tick();
  // The colour step of the wide LED controller; -1 darkens all.
  void setLedColour(int step);

  uint32_t state() const;
  int currentSlot() const;
  int codeCount() const;
  // The registered codes as disp_erVals holds them ("E1, E5").
  std::string codes() const;

 private:
  struct Slot {
    char c1 = 0;  // 0: empty
    char c2 = 0;
    uint32_t flags = 0;
  };
  // Under the request lock.
  int sendLocked(char c1, char c2, uint32_t flags);
  std::string codesLocked() const;

  GpioDevice& device_;
  // Serialises whole display operations, so the codes written into disp_erVals are the latest.
  std::mutex order_;
  Slot slots_[SLOTS];
  uint32_t state_ = 0;  // bits 0, 1: the power-supply inputs; bit 4: exclusive
  int current_ = -1;    // -1: the default text is shown
  int count_ = 0;       // codes registered since the last exclusive code; removing one does not lower it
};

class GpioDevice {
 public:
  GpioDevice();
  // A device over its own backend rather than the process's.
  explicit GpioDevice(GpioBackend& backend);
  ~GpioDevice();
  GpioDevice(const GpioDevice&) = delete;
  GpioDevice& operator=(const GpioDevice&) = delete;

  // True when "/dev/gpio" is open read-write.
  bool open();
  // Every port's power off, the shutdown flash, the driver closed: 1, or 0 when it was not open.
  int close();
  // The driver's result, -1 when not open; under the request lock.
  int ioctl(unsigned long request, void* argument);
  // Ticks of 10 ms since the first reading: the driver's counter, or the kernel's clock for the rest of the run
  // once a read of it failed. Safe in a signal handler.
  uint64_t tickCount();

  // The set-up, run first by "GPio": 1 when complete, 0 when it stopped.
  int init();
  // The set-up's first requests: the LED/pin mask and the second driver word; 0 when either failed.
  int readBoardMasks();
  // 1 when the driver switched the pin.
  int setPin(int pin, bool on);
  // colour 0 off, 1 first LED, 2 second, 3 both; frequency 0 steady, else blinking with 1000 / frequency ms.
  int setPortLed(int port, int colour, int frequency);
  int setPortLedExt(int port, int colour, int frequency);
  struct LedBits {
    uint32_t first = 0;
    uint32_t second = 0;
  };
  LedBits portLedBits(int port) const;
  // The USB port power from the parameters, in staggered groups.
  void portsOn();
  // Fan mode 1 on, 0 off unless fan_on holds it on; the fan-running input (model Juniper), else 0.
  int setFan(int mode);
  // With the relay feature the relay output, else 0.
  int setRelay(bool on);
  // 1 when the beeper thread started: mode 1 one long beep, 2 two short ones, any other one short beep.
  int beep(int mode);
  void resetUsbHubs();
  void powerOff();
  void flashActivityLed();
  void statusLedAddressOk();
  void statusLedNoAddress();
  // 0 off, 1 ad-hoc, 2 access point (on), 3 WPS running.
  void setWlanLed(int mode);

  StatusDisplay* display() const { return display_; }
  bool isOpen() const;
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  uint32_t ledPinMask() const { return ledPinMask_; }
  uint32_t secondWord() const { return secondWord_; }
  uint32_t buttonMask() const { return buttonMask_; }
  int shortPresses(int button) const;
  int longPresses(int button) const;
  void countPress(int button, bool longPress);
  int fanSwitchOns() const { return fanSwitchOns_.load(); }
  // Beeper threads still running.
  int beepersRunning() const { return beepers_.load(); }
  GpioBackend& backend() const;

 private:
  friend class StatusDisplay;
  // Under the request lock.
  int requestLocked(unsigned long request, void* argument);
  // The driver's counter: 1 read, 0 the request lock was held, -1 failed.
  int readBoardTicks(int64_t kernel, uint64_t* ticks);
  uint64_t readTicks();
  uint64_t advanceTicks(int64_t candidate);
  int ledPattern(uint32_t mask, uint32_t pattern, uint32_t stepMask, uint32_t repeat, uint32_t stepMs);
  void runBeeper(int pin, bool activeLow, int lengthMs, int count);
  void openButtons();

  std::atomic<int> fd_{-1};
  uint32_t ledPinMask_ = 0;
  uint32_t secondWord_ = 0;
  uint32_t buttonMask_ = 0;
  std::mutex second_;  // the beeper's length and count
  std::mutex request_;
  std::atomic<bool> ready_{false};
  std::atomic<int> shortPresses_[4] = {};
  std::atomic<int> longPresses_[4] = {};
  StatusDisplay* display_;
  int beepLengthMs_ = 0;
  int beepCount_ = 0;
  std::atomic<int> fanSwitchOns_{0};
  std::atomic<int> beepers_{0};
  GpioBackend* backend_ = nullptr;  // null: the process's backend

  // The tick clock. A reading continues from the previous one: offset_ is the last result minus the kernel clock
  // at that moment, so the switch to the kernel clock does not jump.
  std::atomic<bool> tickFallback_{false};
  std::atomic<bool> boardBased_{false};
  uint64_t boardBase_ = 0;  // under the request lock
  std::atomic<int64_t> tickOffset_{INT64_MIN};  // INT64_MIN: no reading yet
  std::atomic<uint64_t> tickHigh_{0};
};

// The process's board driver client, built before main and closed as the last step of the shutdown.
GpioDevice& gpioDevice();

// The task "GPio".
class GpioTask : public Task {
 public:
  explicit GpioTask(GpioDevice* device);
  ~GpioTask() override;

  void run() override;
  // The ports-on message sets the request; the flag word is returned unchanged.
  uint32_t onMessage(const TaskMessage& msg) override;
  static int onButton(EventRecord* record, uint32_t events);

 private:
  void handlePresses(int button, const char* text, int length);

  int buttonFds_[4] = {-1, -1, -1, -1};
  EventRecord buttonRecords_[4];
  bool portsOnRequested_ = false;
  GpioDevice* device_;
};

// The WPS device PIN of a MAC address: seven digits from its last three bytes and the WPS checksum digit.
uint32_t wpsDevicePin(const uint8_t mac[6]);
