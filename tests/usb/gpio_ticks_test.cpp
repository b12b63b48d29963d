// The tick clock: the board driver's counter, and the kernel's clock once a read of it failed, without a jump;
// readable inside a signal handler that interrupted a driver request.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "boardbed.h"
#include "usb/gpio_requests.h"

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Real time since it was made. A busy machine may let any amount of it pass between two readings of the clock,
// but the ticks never run ahead of it.
class RealTime {
 public:
  uint64_t ms() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Ticks from a reading to a later one (to) taken after a sleep of ms: no fewer than the sleep's, and no more than
// the real time since the first reading (since was made before it), each with room for the ticks' rounding.
void expectElapsed(uint64_t from, uint64_t to, int ms, const RealTime& since) {
  const uint64_t real = since.ms();
  EXPECT_GE(to, from + ms / 10 - 1);
  EXPECT_LE(to, from + real / 10 + 2) << real << " ms passed";
}

TEST(TickClock, FirstReadingIsZeroThenTheBoardsCounter) {
  BoardBed bed(Model::Hazel, 4);
  GpioDevice& device = bed.device();
  const RealTime since;
  EXPECT_EQ(device.tickCount(), 0u);
  sleepMs(300);
  const uint64_t later = device.tickCount();
  expectElapsed(0, later, 300, since);
  EXPECT_EQ(bed.board().state().tickReads, 2u);
}

TEST(TickClock, FailedBoardReadGoesOnFromTheKernelClockWithoutAJump) {
  BoardBed bed(Model::Hazel, 4);
  GpioDevice& device = bed.device();
  device.tickCount();
  sleepMs(200);
  const uint64_t lastFromBoard = device.tickCount();

  bed.board().failRequest(GPIO_TICKS, 1);
  const RealTime since;
  const uint64_t firstFromKernel = device.tickCount();
  EXPECT_GE(firstFromKernel, lastFromBoard);
  EXPECT_LE(firstFromKernel, lastFromBoard + 2);
  sleepMs(200);
  expectElapsed(firstFromKernel, device.tickCount(), 200, since);

  // The rest of the run stays on the kernel clock, although the driver would answer again.
  const uint64_t reads = bed.board().state().tickReads;
  device.tickCount();
  EXPECT_EQ(bed.board().state().tickReads, reads);
}

TEST(TickClock, ReadingBeforeTheDriverIsOpenStaysOnTheKernelClock) {
  BoardBed bed(Model::Hazel, 4);
  GpioDevice early(bed.board());
  const RealTime since;
  EXPECT_EQ(early.tickCount(), 0u);
  ASSERT_TRUE(early.open());
  sleepMs(100);
  expectElapsed(0, early.tickCount(), 100, since);
  EXPECT_EQ(bed.board().state().tickReads, 0u);
}

// Time skipped on a simulated board passes for the program on either source: a task that read the clock before the
// driver was open (the card task does) keeps the whole run on the kernel's clock.
TEST(TickClock, SkippedBoardTimePassesOnEitherSource) {
  BoardBed bed(Model::Hazel, 4);
  GpioDevice early(bed.board());
  const RealTime sinceEarly;
  EXPECT_EQ(early.tickCount(), 0u);
  ASSERT_TRUE(early.open());
  bed.board().skipTicks(78000);
  expectElapsed(78000, early.tickCount(), 0, sinceEarly);
  EXPECT_EQ(bed.board().state().tickReads, 0u);

  GpioDevice& onBoard = bed.device();
  const RealTime sinceBefore;
  const uint64_t before = onBoard.tickCount();
  bed.board().skipTicks(30000);
  expectElapsed(before + 30000, onBoard.tickCount(), 0, sinceBefore);
}

TEST(TickClock, FailureAtTheFirstReadingStillStartsAtZero) {
  BoardBed bed(Model::Hazel, 4);
  bed.board().failRequest(GPIO_TICKS, -1);
  const RealTime since;
  EXPECT_EQ(bed.device().tickCount(), 0u);
  sleepMs(100);
  expectElapsed(0, bed.device().tickCount(), 100, since);
}

std::atomic<GpioDevice*> signalledDevice{nullptr};
std::atomic<uint64_t> lastInHandler{0};
std::atomic<int> backwards{0};
std::atomic<int> handled{0};

void readClockInHandler(int) {
  uint64_t now = signalledDevice.load()->tickCount();
  if (now < lastInHandler.load()) backwards.fetch_add(1);
  lastInHandler.store(now);
  handled.fetch_add(1);
}

// A signal that lands while its thread holds the request lock must not wait for that lock.
TEST(TickClock, ReadableInASignalHandlerThatInterruptedARequest) {
  BoardBed bed(Model::Hazel, 4);
  GpioDevice& device = bed.device();
  signalledDevice = &device;
  struct sigaction action = {};
  action.sa_handler = readClockInHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);

  // A reader that waited for the lock held by the thread it interrupted would never return.
  static std::atomic<bool> finished{false};
  std::thread([] {
    for (int i = 0; i < 2000 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished.load()) return;
    fprintf(stderr, "the signal handler is stuck on the request lock\n");
    _exit(1);
  }).detach();
  std::atomic<bool> stop{false};
  std::thread requester([&] {
    while (!stop.load()) {
      device.setPin(3, true);
      device.tickCount();
    }
  });
  const int signals = 2000;
  for (int i = 0; i < signals; ++i) {
    pthread_kill(requester.native_handle(), SIGUSR2);
    if (i % 50 == 0) std::this_thread::yield();
  }
  EXPECT_TRUE(BoardBed::waitUntil([] { return handled.load() > 0; }));
  stop = true;
  requester.join();
  finished = true;
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(handled.load(), 0);
}

// Many readers at once never see the clock go back.
TEST(TickClock, MonotonicUnderConcurrentReaders) {
  BoardBed bed(Model::Hazel, 4);
  GpioDevice& device = bed.device();
  std::atomic<int> regressions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        uint64_t now = device.tickCount();
        if (now < last) regressions.fetch_add(1);
        last = now;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(regressions.load(), 0);
}

}  // namespace
