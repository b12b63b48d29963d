/*
 * Simulates the GPIO and button devices of the board in memory, behind the open, close, read and
 * ioctl calls a driver would answer. An open registers a descriptor, and ioctl finds the device by
 * that descriptor, tries an injected failure first and otherwise reads or changes the board state.
 * Outcomes go to a log file and a bounded history, which the query methods and the text
 * description draw on. One mutex guards state, history and button descriptors, while tick reads
 * use atomics alone because they may come from signal handlers. Button presses travel through
 * FIFOs under the root, so install() has to make these before a button can be opened.
 */
#include "platform/simboard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/rootpath.h"
#include "params/features.h"
#include "usb/gpio_requests.h"

namespace {
// Bounds the request history and the pause history separately; in both the oldest entry goes
// first.
constexpr size_t HISTORY_KEPT = 10000;

struct RequestName {
  unsigned long request;
  const char* name;
};

// Serves both directions: number to name for the log, name to number for requestByName. A request
// left out still works but is logged as "?".
constexpr RequestName requestNames[] = {
    {GPIO_PIN_ON, "PIN_ON"},         {GPIO_PIN_OFF, "PIN_OFF"},         {GPIO_READ_MASK, "READ_MASK"},
    {GPIO_READ_WORD2, "READ_WORD2"}, {GPIO_LED_PATTERN, "LED_PATTERN"}, {GPIO_WIDE_LED, "WIDE_LED"},
    {GPIO_DISPLAY, "DISPLAY"},       {GPIO_INPUTS, "INPUTS"},           {GPIO_PORT1_INPUT, "PORT1_INPUT"},
    {GPIO_TICKS, "TICKS"},           {BUTTON_READ_MASK, "BUTTON_MASK"}, {BUTTON_TIMING, "BUTTON_TIMING"},
};

const char* requestName(unsigned long request) {
  for (const RequestName& entry : requestNames)
    if (entry.request == request) return entry.name;
  return "?";
}

// Whole microseconds: 2 s and 5,000,900 ns give 2005000, the remaining 900 ns being cut off.
uint64_t monotonicUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The board's counter started when the board was powered, long before the program: it never reads as the
// program's own clock does.
constexpr uint64_t BOARD_UPTIME_TICKS = 4321000;

std::string buttonPath(int button) { return rootPath("/dev/button" + std::to_string(button)); }

// What an output pin of the board does, for the description; null for a pin without a role on this model.
const char* pinRole(const ModelInfo* model, int pin) {
  // The order of the tests matters: a pin the model gives to the beeper or fan is reported as
  // that, even when its number also falls under one of the fixed roles below.
  if (!model) return pin == 31 ? "power-off pulse" : nullptr;
  if (model->beeper.pin == pin) return model->beeper.activeLow ? "beeper (active low)" : "beeper, power-off pulse";
  if (model->fan.pin == pin) return model->fan.activeLow ? "fan (active low)" : "fan";
  // With hubResetPins 2 this covers pins 20 and 21; with 0 the range is empty.
  if (pin >= 20 && pin < 20 + model->hubResetPins) return "hub reset";
  if (pin == 29 && model->hasFeatures(featureBitRelay)) return "relay (active low)";
  if (pin == 31) return "power-off pulse";
  return nullptr;
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string describeLed(const SimBoard::Led& led) {
  // A step mask of 0 means a steady LED, so the pattern, step time and repeat flag carry no
  // meaning and are left out.
  if (led.stepMask == 0) return led.lit ? "on" : "off";
  char text[128];
  snprintf(text, sizeof text, "pattern %#x over steps %#x, %u ms a step, %s", led.pattern, led.stepMask,
           led.stepMs, led.repeat ? "repeating" : "once");
  return text;
}

}  // namespace

// Falls back to a number when the name is not in the table. Base 0 lets strtoul take "0x10" as 16,
// "010" as 8 and "10" as 10. An empty text or trailing characters give 0, which is also the number
// the log uses for opens and closes, so 0 means no request.
unsigned long SimBoard::requestByName(const std::string& name) {
  for (const RequestName& entry : requestNames)
    if (name == entry.name) return entry.request;
  char* end = nullptr;
  unsigned long number = strtoul(name.c_str(), &end, 0);
  return !name.empty() && end && !*end ? number : 0;
}

SimBoardConfig SimBoardConfig::forModel(const ModelInfo& model, int usbPorts) {
  SimBoardConfig config;
  config.model = &model;
  config.usbPorts = usbPorts;
  // One bit per port, limited to eight so that the two groups below cannot overlap: 3 ports give
  // 0x7, and the default layout then yields 0x700 | 0x70000 = 0x70700.
  uint32_t ports = usbPorts <= 0 ? 0 : usbPorts >= 8 ? 0xff : (1u << usbPorts) - 1;
  switch (model.ledLayout) {
    case LedLayout::SingleLed:
      config.ledPinMask = 0x2;
      break;
    case LedLayout::Alder:
      // Two bits per port: 4 ports give (1 << 8) - 1 = 0xff. From 16 ports on the shift would
      // reach the width of the type, which is undefined, so the full mask is written out.
      config.ledPinMask = usbPorts >= 16 ? 0xffffffff : (1u << (2 * usbPorts)) - 1;
      break;
    default:
      config.ledPinMask = ports << 8 | ports << 16;
      break;
  }
  return config;
}

// The log path is worked out once here, so the root prefix must be set before the board is
// constructed. Descriptor slots start at -1 because 0 is a valid descriptor.
SimBoard::SimBoard(Config config) : config_(std::move(config)), logPath_(rootPath("/sim/board.log")) {
  for (std::atomic<int>& fd : gpioFds_) fd.store(-1);
  state_.inputs = 0;
  state_.hasPort1Input = config_.port1Input;
}

SimBoard::~SimBoard() {
  for (int fd : pressFds_)
    if (fd >= 0) ::close(fd);
  for (const auto& [fd, button] : buttonFds_) ::close(fd);
  for (std::atomic<int>& fd : gpioFds_)
    if (fd.load() >= 0) ::close(fd.load());
  if (logFd_ >= 0) ::close(logFd_);
  if (retiredLogFd_ >= 0) ::close(retiredLogFd_);
}

// May be called again: existing FIFOs are accepted, and earlier descriptors are closed when new
// ones replace them. A button that fails does not stop the others, but the result is then false.
bool SimBoard::install() {
  mkdir(rootPath("/dev").c_str(), 0755);
  mkdir(rootPath("/sim").c_str(), 0755);
  bool ok = true;
  for (int button = 0; button < 4; ++button) {
    // Bit n of the configuration asks for button n: 0x5 makes buttons 0 and 2.
    if (!(config_.buttons & (1u << button))) continue;
    std::string path = buttonPath(button);
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) ok = false;
    // Holding a writing end keeps the device from reporting a hang-up to its reader.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ok = false;
    std::lock_guard<std::mutex> guard(lock_);
    if (pressFds_[button] >= 0) ::close(pressFds_[button]);
    pressFds_[button] = fd;
  }
  int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The new descriptor is swapped in before the old one is closed, so a line logged in between has
  // an open file to go to.
  int old = logFd_.exchange(fd);
  if (old >= 0) ::close(old);
  return ok;
}

std::string SimBoard::logPath() const { return logPath_; }

int SimBoard::open(const char* path, int flags) {
  const std::string gpio = rootPath("/dev/gpio");
  const std::string button = rootPath("/dev/button");
  if (gpio == path) {
    int fd = -1;
    if (!failOpen_.load()) {
      // An anonymous memory file stands behind the GPIO descriptor: it gives the caller a real
      // number that no other open file shares, while the requests are answered from state_.
      fd = memfd_create("gpio", MFD_CLOEXEC);
      for (std::atomic<int>& slot : gpioFds_) {
        int empty = -1;
        // The exchange claims a slot only if it still holds -1, so two threads opening at once
        // cannot take the same one.
        if (fd >= 0 && slot.compare_exchange_strong(empty, fd)) break;
      }
    }
    int error = fd < 0 ? ENOENT : 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      state_.open = fd >= 0;
      record("gpio", 0, nullptr, 0, fd, error);
    }
    // Set last, since recording the open writes to the log and may change errno.
    errno = error;
    return fd;
  }
  if (strncmp(path, button.c_str(), button.size()) == 0) {
    const char* rest = path + button.size();
    int number = -1;
    // A path without a digit is the device for the buttons as a whole and is kept as number -1.
    // Otherwise exactly one digit from 0 to 3 is accepted, so "button12" fails with ENOENT and
    // leaves no record.
    if (*rest) {
      if (rest[0] < '0' || rest[0] > '3' || rest[1]) {
        errno = ENOENT;
        return -1;
      }
      number = rest[0] - '0';
    }
    struct stat st;
    // A button device never blocks its opener and never reports a hang-up, as the driver's do not.
    int fd = stat(path, &st) == 0 && S_ISFIFO(st.st_mode) ? ::open(path, O_RDWR | O_CLOEXEC) : -1;
    int error = fd < 0 ? (errno ? errno : ENOENT) : 0;
    std::lock_guard<std::mutex> guard(lock_);
    if (fd >= 0) buttonFds_[fd] = number;
    std::string device = number < 0 ? "button" : "button" + std::to_string(number);
    record(device.c_str(), 0, nullptr, 0, fd, error);
    errno = error;
    return fd;
  }
  // Other paths go to the system unchanged, apart from the close-on-exec flag, and are not
  // recorded.
  return ::open(path, flags | O_CLOEXEC);
}

int SimBoard::close(int fd) {
  bool gpio = false;
  for (std::atomic<int>& slot : gpioFds_) {
    int expected = fd;
    // The slot is given up before the descriptor is closed below. The system may hand the same
    // number out again at once, and a stale slot would then take a foreign file for the GPIO
    // device.
    if (fd >= 0 && slot.compare_exchange_strong(expected, -1)) gpio = true;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (gpio) {
    bool any = false;
    // The board stays open for the description while another GPIO descriptor is still held.
    for (const std::atomic<int>& slot : gpioFds_) any = any || slot.load() >= 0;
    state_.open = any;
  }
  auto button = buttonFds_.find(fd);
  if (gpio || button != buttonFds_.end()) {
    std::string device = gpio ? "gpio" : button->second < 0 ? "button" : "button" + std::to_string(button->second);
    record(device.c_str(), 0, nullptr, 0, 0, 0, "close");
  }
  // Erased only after the device name was built from the entry, and before the close, for the same
  // reason of reused numbers.
  if (button != buttonFds_.end()) buttonFds_.erase(button);
  return ::close(fd);
}

// Takes no lock, so a task blocked on a button does not hold up requests or the press it waits
// for. A signal restarts the read instead of reaching the caller as an error.
ssize_t SimBoard::read(int fd, void* buffer, size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool SimBoard::isGpioDescriptor(int fd) const {
  if (fd < 0) return false;
  for (const std::atomic<int>& slot : gpioFds_)
    if (slot.load() == fd) return true;
  return false;
}

// Returns the error to inject, or 0. A negative count fails without end, a positive one is used
// up: with 2, two calls fail and the third succeeds. It runs on the tick path without the lock, so
// the count is taken by compare and exchange, which reloads it when another thread was faster.
int SimBoard::failure(unsigned long request) {
  for (Failure& f : failures_) {
    if (f.request.load() != request) continue;
    int times = f.times.load();
    while (times != 0) {
      if (times < 0 || f.times.compare_exchange_weak(times, times - 1)) return f.error.load();
    }
  }
  return 0;
}

uint64_t SimBoard::boardTicks() const {
  // A tick is 10 ms: at 2.5 s on the monotonic clock with nothing skipped the counter reads 250 +
  // 4321000 = 4321250.
  return monotonicUs() / 10000 + BOARD_UPTIME_TICKS + skippedTicks_.load(std::memory_order_relaxed);
}

void SimBoard::skipTicks(uint64_t ticks) { skippedTicks_.fetch_add(ticks, std::memory_order_relaxed); }

// Skipped time passed for the whole board, the processor's clock included.
int64_t SimBoard::elapsedTicks() {
  // Adds the same skipped amount as boardTicks, so both clocks jump together and differences
  // between them stay as they were.
  return GpioBackend::elapsedTicks() + static_cast<int64_t>(skippedTicks_.load(std::memory_order_relaxed));
}

void SimBoard::pause(int ms) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pauses_.push_back(ms);
    if (pauses_.size() > HISTORY_KEPT) pauses_.pop_front();
  }
  // Called after the lock is released; otherwise the pause would hold up the requests of other
  // tasks.
  GpioBackend::pause(ms);
}

int SimBoard::ioctl(int fd, unsigned long request, void* argument) {
  uint32_t* words = static_cast<uint32_t*>(argument);
  const int count = gpioRequestWords(request);

  // The tick counter is read inside signal handlers too: no lock, one write to the log. Every wait of every task
  // reads it, so only a failed read and one read in 4096 are logged: a line per read costs more than the read.
  if (request == GPIO_TICKS && isGpioDescriptor(fd)) {
    const uint64_t reads = tickReads_.fetch_add(1, std::memory_order_relaxed);
    // The log size is checked at read 4095 of each group of 4096, and the read after it is logged.
    if (reads % 4096 == 4095) rotateLog();
    int error = failure(request);
    if (!error) {
      uint64_t ticks = boardTicks();
      // Copied bytewise because the argument is an array of 32-bit words, which need not be
      // aligned for a 64-bit value.
      memcpy(argument, &ticks, sizeof ticks);
    }
    if (error || reads % 4096 == 0)
      logLine("gpio", request, error ? nullptr : words, error ? 0 : count, error ? -1 : 0, error);
    errno = error;
    return error ? -1 : 0;
  }

  std::lock_guard<std::mutex> guard(lock_);
  // -2 stands for the GPIO device, -1 for the button device without a number, 0 to 3 for a single
  // button.
  int button = -2;
  if (!isGpioDescriptor(fd)) {
    auto found = buttonFds_.find(fd);
    if (found == buttonFds_.end()) {
      errno = ENOTTY;
      return -1;
    }
    button = found->second;
  }
  std::string device = button == -2 ? "gpio" : button < 0 ? "button" : "button" + std::to_string(button);
  // Asked before the request is carried out, so an injected failure leaves the board state
  // untouched.
  int error = failure(request);
  int result = -1;
  if (!error) {
    result = button == -2 ? boardRequest(request, words) : buttonRequest(button, request, words);
    if (result < 0) error = ENOTTY;
  }
  record(device.c_str(), request, words, error ? 0 : count, error ? -1 : result, error);
  errno = error;
  return error ? -1 : result;
}

// The caller holds the lock, and w must have room for the words the request reads or writes. A
// result of -1 becomes ENOTTY in ioctl.
int SimBoard::boardRequest(unsigned long request, uint32_t* w) {
  switch (request) {
    case GPIO_PIN_ON:
      // The word is a mask of pins, not a pin number: 0x5 switches pins 0 and 2 on and leaves the
      // others alone.
      state_.pins |= w[0];
      return 0;
    case GPIO_PIN_OFF:
      state_.pins &= ~w[0];
      return 0;
    case GPIO_READ_MASK:
      w[0] = config_.ledPinMask;
      return 0;
    case GPIO_READ_WORD2:
      w[0] = config_.secondWord;
      return 0;
    case GPIO_LED_PATTERN:
      for (int bit = 0; bit < 32; ++bit) {
        // Word 0 selects the LEDs, and those not selected keep their pattern.
        if (!(w[0] & (1u << bit))) continue;
        Led& led = state_.leds[bit];
        led.stepMask = w[2];
        led.repeat = w[3];
        led.stepMs = w[4];
        led.pattern = w[1];
        // Without steps the LED's own bit in the pattern decides: words 0x6, 0x2, 0 light LED 1
        // and put LED 2 out.
        led.lit = w[2] == 0 && (w[1] & (1u << bit));
      }
      return 0;
    case GPIO_WIDE_LED:
      std::copy(w, w + 9, state_.wideLed.begin());
      return 0;
    case GPIO_DISPLAY:
      std::copy(w, w + 5, state_.display.begin());
      return 0;
    case GPIO_INPUTS:
      w[0] = inputsLocked();
      return 0;
    case GPIO_PORT1_INPUT:
      if (!state_.hasPort1Input) return -1;
      w[0] = state_.port1Input;
      return 0;
    default:
      return -1;
  }
}

// Needs the lock held. On a model with a fan pin, bit 0x4 follows that pin and overrides what
// setInputs stored: an active-low fan runs while its pin is off, which sets the bit.
uint32_t SimBoard::inputsLocked() const {
  uint32_t word = state_.inputs;
  const OutputPin fan = config_.model ? config_.model->fan : OutputPin{-1, false};
  if (fan.pin >= 0) {
    bool powered = (state_.pins & (1u << fan.pin)) != 0;
    bool running = fan.activeLow ? !powered : powered;
    word = running ? word | 0x4 : word & ~0x4u;
  }
  return word;
}

// Looks at the file system on each call, so a FIFO removed or added after install() changes the
// answer.
uint32_t SimBoard::existingButtons() const {
  uint32_t mask = 0;
  for (int button = 0; button < 4; ++button) {
    struct stat st;
    if (stat(buttonPath(button).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) mask |= 1u << button;
  }
  return mask;
}

// The button number is not used: the mask and the timing are shared by all button descriptors.
int SimBoard::buttonRequest(int, unsigned long request, uint32_t* w) {
  switch (request) {
    case BUTTON_READ_MASK:
      w[0] = state_.buttonMask = existingButtons();
      return 0;
    case BUTTON_TIMING:
      std::copy(w, w + 5, state_.buttonTiming.begin());
      return 0;
    default:
      return -1;
  }
}

// Takes no lock and leaves the history alone, so the tick path can use it. Request 0 prints the
// event, or "open" when there is none.
void SimBoard::logLine(const char* device, unsigned long request, const uint32_t* words, int count, int result,
                       int error, const char* event) {
  const int logFd = logFd_.load();
  if (logFd < 0) return;
  // One write per line, formatted on the stack: lines from concurrent requests never mix.
  char line[512];
  uint64_t us = monotonicUs();
  int n = snprintf(line, sizeof line, "%llu.%06llu %-8s", static_cast<unsigned long long>(us / 1000000),
                   static_cast<unsigned long long>(us % 1000000), device);
  if (request == 0) {
    n += snprintf(line + n, sizeof line - n, " %s", event ? event : "open");
  } else {
    n += snprintf(line + n, sizeof line - n, " 0x%08lx %-13s {", request, requestName(request));
    // Stops while there is still room for one more word of at most 11 characters, so the words
    // cannot run past the buffer.
    for (int i = 0; i < count && n < static_cast<int>(sizeof line) - 16; ++i)
      n += snprintf(line + n, sizeof line - n, i ? " 0x%08x" : "0x%08x", words[i]);
    n += snprintf(line + n, sizeof line - n, "}");
  }
  if (n < static_cast<int>(sizeof line) - 64) {
    if (error)
      n += snprintf(line + n, sizeof line - n, " -> %d (%s)\n", result, strerrorname_np(error));
    else
      n += snprintf(line + n, sizeof line - n, " -> %d\n", result);
  }
  if (n > static_cast<int>(sizeof line)) n = sizeof line;
  ssize_t ignored = write(logFd, line, n);
  (void)ignored;
}

void SimBoard::rotateLog() {
  constexpr off_t LOG_LIMIT = 16 << 20;
  // A second caller returns at once instead of waiting. That also covers a signal handler
  // interrupting a rotation on its own thread, where waiting would never end.
  if (rotating_.test_and_set()) return;
  struct stat st;
  const int current = logFd_.load();
  // 16 << 20 is 16777216 bytes. The size is looked at only when this is called, so the file may
  // grow somewhat beyond it.
  if (current >= 0 && fstat(current, &st) == 0 && st.st_size >= LOG_LIMIT) {
    char path[512];
    char old[520];
    snprintf(path, sizeof path, "%s", logPath_.c_str());
    snprintf(old, sizeof old, "%s.1", path);
    int fresh = rename(path, old) == 0 ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (fresh >= 0) {
      // The descriptor just replaced stays open until the next rotation, because another thread
      // may have loaded it and be about to write. Closing it now could send that line to whichever
      // file gets the number next.
      if (retiredLogFd_ >= 0) ::close(retiredLogFd_);
      retiredLogFd_ = logFd_.exchange(fresh);
    }
  }
  rotating_.clear();
}

// The caller holds the lock, since the history and the request count change here. A failed request
// is passed with a count of 0 and so keeps no words.
void SimBoard::record(const char* device, unsigned long request, const uint32_t* words, int count, int result,
                      int error, const char* event) {
  logLine(device, request, words, count, result, error, event);
  Request entry;
  entry.timeUs = monotonicUs();
  entry.device = device;
  entry.request = request;
  if (words) entry.words.assign(words, words + count);
  entry.event = request ? "" : event ? event : "open";
  entry.result = result;
  entry.error = error;
  history_.push_back(std::move(entry));
  // A bound on what a long run keeps: the simulation is part of the process whose memory is measured.
  if (history_.size() > HISTORY_KEPT) history_.pop_front();
  if (++state_.requests % 256 == 0) rotateLog();
}

// Sends one character through the FIFO, '1' for a long press and '0' for a short one. The press
// appears in the log but not in the request history or its count.
bool SimBoard::press(int button, bool longPress) {
  if (button < 0 || button > 3) return false;
  std::lock_guard<std::mutex> guard(lock_);
  int fd = pressFds_[button];
  if (fd < 0) {
    // Reached when install() made no descriptor for this button. Non-blocking, so a full FIFO
    // makes the press fail rather than wait with the lock held.
    fd = ::open(buttonPath(button).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pressFds_[button] = fd;
  }
  char c = longPress ? '1' : '0';
  bool ok = write(fd, &c, 1) == 1;
  std::string device = "button" + std::to_string(button);
  logLine(device.c_str(), 0, nullptr, 0, ok ? 0 : -1, ok ? 0 : errno, longPress ? "press long" : "press short");
  return ok;
}

void SimBoard::setInputs(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  state_.inputs = word;
}

// Also makes the input exist: until then GPIO_PORT1_INPUT fails with ENOTTY unless the
// configuration provides it.
void SimBoard::setPort1Input(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  state_.port1Input = word;
  state_.hasPort1Input = true;
}

// Reuses the slot of the same request, otherwise the first one whose count is used up. With no
// slot free the call changes nothing.
void SimBoard::failRequest(unsigned long request, int times, int error) {
  Failure* slot = nullptr;
  for (Failure& f : failures_) {
    if (f.request.load() == request) {
      slot = &f;
      break;
    }
    if (!slot && f.times.load() == 0) slot = &f;
  }
  if (!slot) return;
  // The count goes to 0 first and gets its value last, because failure() reads the slot without
  // the lock: while request and error are being replaced, the slot injects nothing to a reader
  // that finds the 0.
  slot->times.store(0);
  slot->error.store(error);
  slot->request.store(request);
  slot->times.store(times);
}

// Affects later opens of the GPIO device, which then fail with ENOENT; descriptors already open
// and the buttons are not touched.
void SimBoard::failOpen(bool fail) { failOpen_.store(fail); }

// Inputs and ticks are computed for the copy, because state_ holds the inputs without the fan's
// effect and does not hold the running counter.
SimBoard::State SimBoard::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  State copy = state_;
  copy.inputs = inputsLocked();
  copy.ticks = boardTicks();
  copy.tickReads = tickReads_.load();
  return copy;
}

std::vector<SimBoard::Request> SimBoard::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<Request>(history_.begin(), history_.end());
}

std::vector<int> SimBoard::pauses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<int>(pauses_.begin(), pauses_.end());
}

// Empties the history only; the request count and the log file go on.
void SimBoard::clearRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  history_.clear();
}

std::string SimBoard::describe() const {
  // One snapshot serves the whole text, so its pins, LEDs and inputs belong to the same moment.
  State s = state();
  std::string out;
  out += "board:        " + std::string(s.open ? "open" : "closed");
  if (config_.model && config_.model->label) out += std::string(" (model ") + config_.model->label + ")";
  out += "\nLED/pin mask: " + hex(config_.ledPinMask) + ", second word " + hex(config_.secondWord) + "\n";
  if (config_.usbPorts > 0) {
    out += "USB power:   ";
    // Port n is pin n - 1, and the limit of 32 keeps the shift within the word.
    for (int port = 1; port <= config_.usbPorts && port <= 32; ++port)
      out += std::string(port > 1 ? "," : "") + " port " + std::to_string(port) +
             (s.pins & (1u << (port - 1)) ? " on" : " off");
    out += "\n";
  }
  out += "pins on:      " + hex(s.pins);
  for (int pin = 0; pin < 32; ++pin)
    if (s.pins & (1u << pin)) out += " " + std::to_string(pin);
  out += "\n";
  for (int pin = 0; pin < 32; ++pin) {
    const char* role = pinRole(config_.model, pin);
    if (!role) continue;
    out += "  pin " + std::to_string(pin) + " " + role + ": " + (s.pins & (1u << pin) ? "on" : "off") + "\n";
  }
  out += "LEDs:";
  bool anyLed = false;
  for (int bit = 0; bit < 32; ++bit) {
    const Led& led = s.leds[bit];
    // An LED still equal to a default one is left out of the list.
    if (led == Led()) continue;
    out += std::string(anyLed ? "\n              " : "         ") + "bit " + std::to_string(bit) + ": " +
           describeLed(led);
    anyLed = true;
  }
  out += anyLed ? "\n" : "         all off\n";
  if (s.wideLed != std::array<uint32_t, 9>{}) {
    out += "wide LEDs:   ";
    for (uint32_t w : s.wideLed) out += " " + hex(w);
    out += "\n";
  }
  const uint32_t text = s.display[0];
  // The display word holds up to four characters, the first in the highest byte, and zero bytes
  // are dropped: 0x41420000 shows as "AB".
  char shown[5] = {static_cast<char>(text >> 24), static_cast<char>(text >> 16), static_cast<char>(text >> 8),
                   static_cast<char>(text), 0};
  std::string code;
  for (char c : shown)
    if (c) code += c;
  char mode[96];
  snprintf(mode, sizeof mode, "%s (from %u, to %u, mode %u, %u ms)", s.display[3] ? "blinking" : "steady",
           s.display[1], s.display[2], s.display[3], s.display[4]);
  out += "display:      \"" + code + "\" " + (text ? mode : "") + "\n";
  // A power-supply bit is set while that supply is missing: the board shows its error code and beeps then.
  char inputs[192];
  snprintf(inputs, sizeof inputs,
           "inputs:       %s (power supply 1 %s, power supply 2 %s, fan %s), port 1 input %s\n",
           hex(s.inputs).c_str(), s.inputs & 1 ? "interrupted" : "established",
           s.inputs & 2 ? "interrupted" : "established",
           s.inputs & 4 ? "running" : "stopped", hex(s.port1Input).c_str());
  out += inputs;
  out += "buttons:      devices";
  // Read from the file system now, whereas the mask printed after it is the one the program last
  // asked for; the two differ when a device came or went since.
  const uint32_t present = existingButtons();
  for (int button = 0; button < 4; ++button)
    if (present & (1u << button)) out += " " + std::to_string(button);
  out += ", mask read " + hex(s.buttonMask) + ", press timing {";
  for (int i = 0; i < 5; ++i) out += (i ? ", " : "") + std::to_string(s.buttonTiming[i]);
  out += "}\n";
  out += "ticks:        " + std::to_string(s.ticks) + " (" + std::to_string(s.tickReads) + " reads)\n";
  out += "requests:     " + std::to_string(s.requests) + ", logged in " + logPath() + "\n";
  return out;
}
