// ShutDown: the delay waited out in full, the stop message to every task, SIGTERM to the task threads that do not
// read their pipe, one more shutdown request at its end; only the first of a run does the work. Each case runs in
// a process of its own, since the first ShutDown stops every task of its process.
#include "base/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/master.h"
#include "base/rootpath.h"
#include "params/features.h"
#include "params/identity.h"
#include "support/testutil.h"
#include "usb/gpio.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "FAILED: %s\n", what);
  ++failures;
}

using Clock = std::chrono::steady_clock;
std::atomic<int64_t> stoppedAtMs{-1};
std::atomic<int> termSignals{0};
Clock::time_point origin;

int64_t msSinceOrigin() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count();
}

void countTerm(int) { termSignals.fetch_add(1); }

bool waitUntil(bool (*condition)(), int ms) {
  for (int waited = 0; !condition(); waited += 10) {
    if (waited > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits on its pipe: a stop message ends it.
class Listener : public Task {
 public:
  Listener() : Task("Listener") {}
  ~Listener() override { stoppedAtMs.store(msSinceOrigin()); }
  void run() override {
    for (;;) waitFor(-1);
  }
  uint32_t onMessage(const TaskMessage& msg) override { return msg.flags; }
};

// Never reads its pipe: only a signal reaches it.
class Sleeper : public Task {
 public:
  Sleeper() : Task("Sleeper") {}
  void run() override {
    for (;;) pause();
  }
};

void runShutdown() {
  origin = Clock::now();
  struct sigaction action = {};
  action.sa_handler = countTerm;
  sigaction(SIGTERM, &action, nullptr);

  // A model with the front display, so that the restart code shows.
  TempDir root;
  setRootPrefix(root.path());
  mkdir(root.file("proc").c_str(), 0755);
  writeWholeFile(root.file("proc/product_params"),
                 "hw_project=" + std::to_string(ModelTable::byModel(Model::Juniper).code) + "\nusb_ports_phy=8\n");
  reloadDeviceIdentity();

  (new Listener())->start(32 * 1024);
  (new Sleeper())->start(32 * 1024);
  const int id = startShutDown(1);
  check(id > 0, "ShutDown started");

  // A message that wakes a waiting task must not cut the delay short.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  check(TaskTable::postById(id, netChangedMessage) == 0, "message posted during the delay");

  check(waitUntil([] { return stoppedAtMs.load() >= 0; }, 3000), "the listener got the stop message");
  check(stoppedAtMs.load() >= 990, "no stop before the delay has passed");
  check(waitUntil([] { return shutdowns.load() == 1; }, 3000), "ShutDown counted one request at its end");
  // The signal is sent before the count rises, but its delivery may come a little later.
  check(waitUntil([] { return termSignals.load() >= 1; }, 1000), "the sleeping task got SIGTERM");
  check(msSinceOrigin() >= 1990, "SIGTERM a second after the stop message");
  check(gpioDevice().display()->state() & StatusDisplay::STATE_EXCLUSIVE, "RS shown alone on the display");

  // A later ShutDown only counts.
  const int signalsBefore = termSignals.load();
  startShutDown(0);
  check(waitUntil([] { return shutdowns.load() == 2; }, 1000), "the second ShutDown counted");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  check(termSignals.load() == signalsBefore, "the second ShutDown signalled nobody");
  check(shutdownType.load() == 0, "the shutdown type is left alone");
  setRootPrefix(unitTestRoot());
}

void shutdownScenario() {
  runShutdown();
  fflush(stderr);
  _exit(failures ? 1 : 0);
}

TEST(ShutDown, WaitsOutItsDelayThenStopsEveryTaskAndCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shutdownScenario(), testing::ExitedWithCode(0), "");
}

}  // namespace
