/*
 * Switches the board's pins, LEDs, fan, relay and beeper through requests on one driver
 * descriptor, and keeps the process's tick clock. Requests run under request_: ioctl takes it,
 * while requestLocked expects the caller to hold it. The clock follows the driver's counter until
 * a read of it fails, then the kernel's clock; both end in advanceTicks, so a reading never falls
 * below an earlier one. Beeps run on detached threads, counted in beepers_ so that the destructor
 * can wait for them.
 */
#include "usb/gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/monitor.h"
#include "base/rootpath.h"
#include "params/features.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_requests.h"
#include "usb/gpio_system.h"

namespace {

// nanosleep writes the remaining time back into wait, so a signal does not shorten the sleep. ms
// must not be negative: the call would fail each time and the loop would not end.
void sleepMs(int ms) {
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

// A pin outside 0 to 31 gives an empty mask, since shifting a 32-bit value that far is undefined.
constexpr uint32_t pinMask(int pin) { return pin >= 0 && pin < 32 ? 1u << pin : 0; }

struct BeepJob {
  GpioDevice* device;
  OutputPin pin;
  int lengthMs;
  int count;
};

}  // namespace

GpioDevice::GpioDevice() : display_(new StatusDisplay(*this)) {}

GpioDevice::GpioDevice(GpioBackend& backend) : display_(new StatusDisplay(*this)), backend_(&backend) {}

GpioDevice::~GpioDevice() {
  // A beeper thread still switches pins through this object.
  while (beepers_.load() > 0) sleepMs(10);
  int fd = fd_.exchange(-1);
  if (fd >= 0) backend().close(fd);
  delete display_;
}

GpioBackend& GpioDevice::backend() const { return backend_ ? *backend_ : gpioBackend(); }

bool GpioDevice::open() {
  std::lock_guard<std::mutex> lock(request_);
  if (fd_.load() >= 0) return true;
  int fd = backend().open(rootPath("/dev/gpio").c_str(), O_RDWR);
  fd_.store(fd);
  return fd >= 0;
}

bool GpioDevice::isOpen() const { return fd_.load() >= 0; }

int GpioDevice::close() {
  // The ports are switched off before the lock is taken, because setPin locks request_ itself
  // through ioctl and the mutex is not recursive. For the same reason the flash below uses
  // requestLocked.
  for (int pin = physicalPortCount() - 1; pin >= 0; --pin) setPin(pin, false);
  sleepMs(500);
  std::lock_guard<std::mutex> lock(request_);
  int fd = fd_.load();
  if (fd < 0) return 0;
  uint32_t flash[5] = {ledPinMask_, 1, 3, 0, 300};
  requestLocked(GPIO_LED_PATTERN, flash);
  backend().close(fd);
  fd_.store(-1);
  return 1;
}

int GpioDevice::requestLocked(unsigned long request, void* argument) {
  int fd = fd_.load();
  if (fd < 0) return -1;
  return backend().ioctl(fd, request, argument);
}

int GpioDevice::ioctl(unsigned long request, void* argument) {
  std::lock_guard<std::mutex> lock(request_);
  return requestLocked(request, argument);
}

// A reader that finds the request lock held does not wait for it: the holder may be the very thread that a signal
// interrupted. It goes on from the last reading by the kernel's clock instead.
int GpioDevice::readBoardTicks(int64_t kernel, uint64_t* ticks) {
  std::unique_lock<std::mutex> lock(request_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  uint64_t counter = 0;
  if (requestLocked(GPIO_TICKS, &counter) < 0) return -1;
  if (!boardBased_.load(std::memory_order_relaxed)) {
    int64_t offset = tickOffset_.load();
    int64_t sofar = offset == INT64_MIN ? 0 : kernel + offset;
    // The base is set so that the board clock continues the ticks already given out. With the
    // counter at 5000 and no earlier reading, the base is 5000 and the result 0; if kernel
    // readings had reached 120, the base is 4880 and the result 120.
    boardBase_ = counter - static_cast<uint64_t>(sofar);
    boardBased_.store(true, std::memory_order_relaxed);
  }
  *ticks = counter - boardBase_;
  return 1;
}

// Raises the shared high mark to the candidate, or returns the mark when it is already higher:
// after 100, a candidate of 98 still gives 100. A failed exchange reloads high, so the loop ends
// once another thread has stored a later value.
uint64_t GpioDevice::advanceTicks(int64_t candidate) {
  uint64_t value = candidate < 0 ? 0 : static_cast<uint64_t>(candidate);
  uint64_t high = tickHigh_.load();
  while (value > high) {
    if (tickHigh_.compare_exchange_weak(high, value)) return value;
  }
  return high;
}

uint64_t GpioDevice::tickCount() {
  // A signal handler reads the clock too: the interrupted code's errno must survive the driver request.
  const int savedErrno = errno;
  const uint64_t ticks = readTicks();
  errno = savedErrno;
  return ticks;
}

uint64_t GpioDevice::readTicks() {
  const int64_t kernel = backend().elapsedTicks();
  if (!tickFallback_.load(std::memory_order_acquire)) {
    uint64_t ticks = 0;
    int read = readBoardTicks(kernel, &ticks);
    if (read > 0) {
      // Remembered for a later change of clock: 500 ticks at kernel time 90500 give the offset
      // -90000, so kernel time 90510 continues with 510.
      tickOffset_.store(static_cast<int64_t>(ticks) - kernel);
      return advanceTicks(static_cast<int64_t>(ticks));
    }
    // Only a failed read gives up the driver's counter for good. A result of 0, when the lock was
    // held, uses the kernel clock for this reading alone.
    if (read < 0) tickFallback_.store(true, std::memory_order_release);
  }
  int64_t offset = tickOffset_.load();
  if (offset == INT64_MIN) {
    // The first reading of the run is 0.
    if (tickOffset_.compare_exchange_strong(offset, -kernel)) offset = -kernel;
  }
  return advanceTicks(kernel + offset);
}

int GpioDevice::setPin(int pin, bool on) {
  if (pin < 0 || !isOpen()) return 0;
  // The driver is given a bit mask, not the number: pin 5 becomes 0x20.
  uint32_t mask = pinMask(pin);
  int result = ioctl(on ? GPIO_PIN_ON : GPIO_PIN_OFF, &mask);
  if (gpioLogWanted()) mprintf(MONI_STA, "gpio", 115, "USB port:%d is switched %s", pin, on ? "on" : "off");
  return result >= 0 ? 1 : 0;
}

int GpioDevice::ledPattern(uint32_t mask, uint32_t pattern, uint32_t stepMask, uint32_t repeat, uint32_t stepMs) {
  uint32_t words[5] = {mask, pattern, stepMask, repeat, stepMs};
  return ioctl(GPIO_LED_PATTERN, words) >= 0 ? 1 : 0;
}

GpioDevice::LedBits GpioDevice::portLedBits(int port) const {
  LedBits bits;
  if (port < 0) return bits;
  switch (boardModel().ledLayout) {
    case LedLayout::SingleLed:
      if (port == 0) bits.first = pinMask(1);
      break;
    case LedLayout::Alder:
      bits.first = pinMask(port == 1 ? 1 : 2 * port);
      bits.second = pinMask(2 * port + 1);
      break;
    case LedLayout::WideController:
      // Bits of the port's own mask word: word 0 for ports 0-4, word 1 above.
      bits.first = pinMask(port < 5 ? port + 8 : port - 5);
      bits.second = pinMask(port < 5 ? port + 16 : port + 11);
      return bits;
    case LedLayout::Standard:
      // Port 2, for example, has bits 10 and 18.
      bits.first = pinMask(port + 8);
      bits.second = pinMask(port + 16);
      break;
  }
  // LEDs that the board's mask lacks are dropped. When both go, setPortLed returns 0 without a
  // request. The wide controller returned earlier, as its bits belong to another word layout.
  bits.first &= ledPinMask_;
  bits.second &= ledPinMask_;
  return bits;
}

namespace {

uint32_t colourBits(const GpioDevice::LedBits& bits, int colour) {
  return (colour & 1 ? bits.first : 0) | (colour & 2 ? bits.second : 0);
}

}  // namespace

int GpioDevice::setPortLed(int port, int colour, int frequency) {
  if (boardModel().ledLayout == LedLayout::WideController) return setPortLedExt(port, colour, frequency);
  LedBits bits = portLedBits(port);
  if (!bits.first && !bits.second) return 0;
  // Steady light names both LEDs in the mask and only the wanted ones in the pattern, so the other
  // one goes out.
  if (frequency <= 0) return ledPattern(bits.first | bits.second, colourBits(bits, colour), 0, 0, 0);
  // Blinking names only the chosen LEDs; the pattern now holds time steps, of which 1 within step
  // mask 3 lights one in two. Frequency 2 gives steps of 500 ms.
  return ledPattern(colourBits(bits, colour), 1, 3, 1, 1000 / frequency);
}

int GpioDevice::setPortLedExt(int port, int colour, int frequency) {
  LedBits bits = portLedBits(port);
  if (!bits.first && !bits.second) return 0;
  uint32_t words[9] = {};
  // Ports 0 to 4 use mask word 0 and pattern word 3, higher ports words 1 and 4 for steady light.
  // Port 6 has bits 1 and 17 of its word. Blinking puts its step pattern in word 3 for either
  // group.
  const int maskWord = port < 5 ? 0 : 1;
  if (frequency > 0) {
    words[maskWord] = colourBits(bits, colour);
    words[3] = 1;
    words[6] = 3;
    words[7] = 1;
    words[8] = 1000 / frequency;
  } else {
    words[maskWord] = bits.first | bits.second;
    words[port < 5 ? 3 : 4] = colourBits(bits, colour);
  }
  return ioctl(GPIO_WIDE_LED, words) >= 0 ? 1 : 0;
}

int GpioDevice::setFan(int mode) {
  const OutputPin fan = boardModel().fan;
  if (fan.pin < 0) return 0;
  const bool fanOn = paramOn("fan_on");
  bool switched = false;
  bool running = false;
  if (mode == 1) {
    setPin(fan.pin, !fan.activeLow);
    fanSwitchOns_.fetch_add(1);
    switched = running = true;
  } else if (mode == 0 && !fanOn) {
    setPin(fan.pin, fan.activeLow);
    switched = true;
  }
  if (switched && gpioLogWanted())
    mprintf(MONI_STA, "gpio", 80, "Fan is switched %s (parameter fan_on:%s)", running ? "on" : "off",
            fanOn ? "yes" : "no");
  uint32_t inputs = 0;
  if (ioctl(GPIO_INPUTS, &inputs) < 0) return 0;
  // The running state is input bit 2, so inputs of 0x4 give 1.
  return (inputs >> 2) & 1;
}

int GpioDevice::setRelay(bool on) {
  if (!(boardFeatures() & featureBitRelay)) return 0;
  // The output is inverted: relay on means pin 29 off.
  return setPin(29, !on);
}

void GpioDevice::runBeeper(int pin, bool activeLow, int lengthMs, int count) {
  for (int i = 0; i < count; ++i) {
    setPin(pin, !activeLow);
    backend().pause(lengthMs);
    setPin(pin, activeLow);
    // The gap comes only between beeps: two of 100 ms take 100 + 250 + 100 = 450 ms.
    if (i + 1 < count) backend().pause(250);
  }
}

int GpioDevice::beep(int mode) {
  const int lengthMs = mode == 1 ? 400 : 100;
  const int count = mode == 2 ? 2 : 1;
  {
    std::lock_guard<std::mutex> lock(second_);
    beepLengthMs_ = lengthMs;
    beepCount_ = count;
  }
  auto job = std::make_unique<BeepJob>(BeepJob{this, boardModel().beeper, lengthMs, count});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Counted before the thread exists, so that the destructor cannot see zero while one is
  // starting; a failed start takes the count back.
  beepers_.fetch_add(1);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<BeepJob> job(static_cast<BeepJob*>(arg));
        if (job->pin.pin >= 0) job->device->runBeeper(job->pin.pin, job->pin.activeLow, job->lengthMs, job->count);
        // This must be the thread's last use of the device, which may be destroyed as soon as the
        // count reaches zero.
        job->device->beepers_.fetch_sub(1);
        return nullptr;
      },
      job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    beepers_.fetch_sub(1);
    return 0;
  }
  // The thread owns the job now and may already have freed it; release only forgets the pointer.
  // After a failed start the job is freed here instead.
  job.release();
  return 1;
}

void GpioDevice::resetUsbHubs() {
  printf("Reset USB HUBs\n");
  fflush(stdout);
  const int pins = boardModel().hubResetPins;
  if (pins <= 0) return;
  for (int pin = 20; pin < 20 + pins; ++pin) setPin(pin, true);
  sleepMs(500);
  for (int pin = 20; pin < 20 + pins; ++pin) setPin(pin, false);
}

void GpioDevice::powerOff() {
  fprintf(stderr, "\n+++ GlobalReturnPOff +++\n");
  setPin(31, true);
  setPin(31, false);
}

void GpioDevice::flashActivityLed() { ledPattern(1, 1, 3, 0, 100); }
// Within the ten steps of mask 1023, pattern 5 (binary 101) sets two steps and pattern 21 (10101)
// below sets three, which tells the two states apart.
void GpioDevice::statusLedAddressOk() { ledPattern(2, 5, 1023, 1, 250); }
void GpioDevice::statusLedNoAddress() { ledPattern(2, 21, 1023, 1, 250); }

// Modes 0 and 2 are steady, so their pattern is the LED bit itself, 0 or 8. Modes 1 and 3 run
// eight steps: 204 is 11001100, two on and two off, and 170 is 10101010, alternating. Other modes
// leave the LED as it is.
void GpioDevice::setWlanLed(int mode) {
  switch (mode) {
    case 0:
      ledPattern(8, 0, 0, 0, 0);
      break;
    case 1:
      ledPattern(8, 204, 255, 1, 0);
      break;
    case 2:
      ledPattern(8, 8, 0, 0, 0);
      break;
    case 3:
      ledPattern(8, 170, 255, 1, 0);
      break;
    default:
      break;
  }
}

int GpioDevice::shortPresses(int button) const {
  return button >= 0 && button < 4 ? shortPresses_[button].load() : 0;
}

int GpioDevice::longPresses(int button) const {
  return button >= 0 && button < 4 ? longPresses_[button].load() : 0;
}

void GpioDevice::countPress(int button, bool longPress) {
  if (button < 0 || button >= 4) return;
  (longPress ? longPresses_ : shortPresses_)[button].fetch_add(1);
}

GpioDevice& gpioDevice() {
  // Never destroyed: task threads may still read the clock while the process exits.
  static GpioDevice* device = new GpioDevice();
  return *device;
}

namespace {

// Built before main, so that the first use is never inside a signal handler.
[[maybe_unused]] GpioDevice& builtBeforeMain = gpioDevice();

}  // namespace
