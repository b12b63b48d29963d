// The simulated board behind the board driver seam: the requests of "/dev/gpio" and of the button devices with
// their numbers and argument words, the board state they change, a log of every request with its time under the
// root ("/sim/board.log"), requests told to fail, and button presses through the button devices under the root
// (FIFOs "/dev/button0".."/dev/button3").
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "usb/gpio_backend.h"

struct ModelInfo;

// The board being simulated: the model it belongs to names its outputs (a fan follows its pin).
struct SimBoardConfig {
  const ModelInfo* model = nullptr;
  uint32_t ledPinMask = 0x00ffff00;
  uint32_t secondWord = 0;
  uint32_t buttons = 0x1;  // button devices made at install
  int usbPorts = 0;        // port power pins 0..usbPorts-1, named in the description
  bool port1Input = false;  // the board has the input of physical port 1 (its request is answered)

  // The board that a model has, with usbPorts physical ports.
  static SimBoardConfig forModel(const ModelInfo& model, int usbPorts);
};

class SimBoard : public GpioBackend {
 public:
  using Config = SimBoardConfig;

  // One request as the board saw it: the argument words as passed in (writes) or as answered (reads).
  struct Request {
    uint64_t timeUs = 0;  // monotonic clock
    std::string device;   // "gpio", "button0".., "button"
    unsigned long request = 0;  // 0: an event, "open" or "close"
    std::string event;
    std::vector<uint32_t> words;
    int result = 0;
    int error = 0;
  };

  // An LED's last pattern, as the pattern request set it. A steady LED has step mask 0 and is lit by its bit.
  struct Led {
    bool lit = false;
    uint32_t pattern = 0;
    uint32_t stepMask = 0;
    uint32_t repeat = 0;
    uint32_t stepMs = 0;
    bool operator==(const Led& o) const {
      return lit == o.lit && pattern == o.pattern && stepMask == o.stepMask && repeat == o.repeat &&
             stepMs == o.stepMs;
    }
  };

  struct State {
    bool open = false;
    uint32_t pins = 0;  // output bits switched on
    std::array<Led, 32> leds{};
    std::array<uint32_t, 9> wideLed{};
    std::array<uint32_t, 5> display{};  // {text word, from, to, mode, period ms}
    uint32_t inputs = 0;
    uint32_t port1Input = 0;
    bool hasPort1Input = false;
    uint64_t ticks = 0;
    std::array<uint32_t, 5> buttonTiming{};
    uint32_t buttonMask = 0;
    int requests = 0;
    uint64_t tickReads = 0;
  };

  explicit SimBoard(Config config = Config());
  ~SimBoard() override;
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  // Makes the button devices and the log under the root; false when one cannot be made.
  bool install();

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  ssize_t read(int fd, void* buffer, size_t size) override;

  // Control, as pvz-simctl and the tests use it.
  bool press(int button, bool longPress);
  void setInputs(uint32_t word);
  // Also gives the board that input.
  void setPort1Input(uint32_t word);
  // The next `times` requests of that number fail with the error (-1: all from now on; 0: none again).
  void failRequest(unsigned long request, int times, int error = EIO);
  // "/dev/gpio" cannot be opened (ENOENT) while set.
  void failOpen(bool fail);
  // Moves the tick counter and the kernel's clock seen through elapsedTicks forward, as if that much time had
  // passed at once: long waits of the program (a link lost for minutes) are tested without waiting for them, on
  // the board's counter or on the kernel's clock after the program fell back to it.
  void skipTicks(uint64_t ticks);
  int64_t elapsedTicks() override;
  // Sleeps as the kernel's backend does and keeps the length.
  void pause(int ms) override;

  State state() const;
  std::vector<Request> requests() const;  // every request but the tick reads, oldest first (the last 10000)
  void clearRequests();
  std::vector<int> pauses() const;        // the lengths of the pauses asked for, oldest first (the last 10000)
  std::string describe() const;           // the state for people
  std::string logPath() const;
  // A request by its log name ("TICKS", "READ_MASK", ...) or number; 0 when unknown.
  static unsigned long requestByName(const std::string& name);

 private:
  int failure(unsigned long request);
  bool isGpioDescriptor(int fd) const;
  int boardRequest(unsigned long request, uint32_t* words);
  int buttonRequest(int button, unsigned long request, uint32_t* words);
  uint64_t boardTicks() const;
  uint32_t inputsLocked() const;
  uint32_t existingButtons() const;
  // request 0: an event (open, close, a press) named by event, "open" when null.
  void logLine(const char* device, unsigned long request, const uint32_t* words, int count, int result,
               int error, const char* event = nullptr);
  // Lock-free: the tick path calls it too.
  void rotateLog();
  void record(const char* device, unsigned long request, const uint32_t* words, int count, int result, int error,
              const char* event = nullptr);

  const Config config_;
  const std::string logPath_;  // fixed at construction: the root does not change under a running board
  // The log file, swapped for a fresh one when it grows too big; the one before stays open until the next swap,
  // so a tick read that took it just before still writes to an open file.
  std::atomic<int> logFd_{-1};
  int retiredLogFd_ = -1;
  std::atomic_flag rotating_ = ATOMIC_FLAG_INIT;
  std::array<int, 4> pressFds_{{-1, -1, -1, -1}};

  // Read without the board lock: the tick request may come from a signal handler.
  static constexpr int GPIO_FDS = 8;
  std::array<std::atomic<int>, GPIO_FDS> gpioFds_;
  struct Failure {
    std::atomic<unsigned long> request{0};
    std::atomic<int> times{0};
    std::atomic<int> error{0};
  };
  std::array<Failure, 8> failures_;
  std::atomic<bool> failOpen_{false};
  std::atomic<uint64_t> tickReads_{0};
  std::atomic<uint64_t> skippedTicks_{0};

  mutable std::mutex lock_;
  std::map<int, int> buttonFds_;  // descriptor → button number (-1 for "/dev/button")
  State state_;
  std::deque<Request> history_;  // the last HISTORY_KEPT requests
  std::deque<int> pauses_;       // and pauses
};
