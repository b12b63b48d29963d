/*
 * Checks how a housekeeping task turns its messages into jobs, and that it starts a Bonjour
 * responder only when none runs and the setting is on. Most tests give the watcher a table of jobs
 * that only write their names to a shared log, post flag words to it by task name, and compare the
 * log with the expected order. One test runs the real jobs in a network namespace. The log, the
 * responder's task id and the "bonjour" parameter are process-wide, so the fixture resets them
 * around each test.
 */
#include "base/lazyhub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/netif.h"
#include "net/bonjour.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/netns.h"

namespace {

// The jobs the task ran, in order.
struct JobLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> jobs;

  void add(const char* job) {
    std::lock_guard<std::mutex> lock(m);
    jobs.emplace_back(job);
    cv.notify_all();
  }
  // The jobs once there are at least n of them (or after a hang's bound).
  std::vector<std::string> waitFor(size_t n) {
    // On a timeout the shorter list is returned, so the caller's comparison fails and shows which
    // jobs did run.
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(kHangSeconds), [&] { return jobs.size() >= n; });
    return jobs;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    jobs.clear();
  }
};

// Global because the jobs below capture nothing and have no other way to reach it.
JobLog jobLog;

const HousekeepingJobs recordingJobs = {
    [] { jobLog.add("backup"); },
    [] { jobLog.add("portkey"); },
    [] { jobLog.add("resolver"); },
    [] { jobLog.add("bonjour"); },
};

using Jobs = std::vector<std::string>;

// A failed ASSERT leaves only this helper; the calling test goes on.
void setBonjour(const char* value) { ASSERT_EQ(paramTable().find("bonjour")->setText(value), 1); }

bool waitUntil(const std::function<bool()>& done) { return waitFor(done, kHangSeconds); }

// A started watcher, stopped through the stop message at the end of the test.
class LazyHubWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jobLog.clear();
    bonjourTaskId = -1;
    setBonjour("on");
    // Taken before any watcher starts, so TearDown can wait for the count to fall back to it.
    alive_ = TaskTable::aliveCount();
  }
  void TearDown() override {
    // The results are ignored: after a skipped test or with recorded jobs there may be no such
    // task to stop.
    TaskTable::postByName("LazyHubWatcher", stopMessage);
    TaskTable::postByName("Bonjour", stopMessage);
    EXPECT_TRUE(waitUntil([&] { return TaskTable::aliveCount() == alive_; })) << "a task did not end";
    bonjourTaskId = -1;
    setBonjour("on");
  }
  void start(const HousekeepingJobs& jobs) {
    LazyHubWatcher* watcher = new LazyHubWatcher(jobs);
    ASSERT_GT(watcher->start(32 * 1024), 0);
  }
  void post(uint32_t flags) { ASSERT_EQ(TaskTable::postByName("LazyHubWatcher", {0, flags, 0, 0}), 1); }

  int alive_ = 0;
};

TEST_F(LazyHubWatcherTest, OtherMessagesRunThePeriodicChecks) {
  start(recordingJobs);
  post(0x10);
  EXPECT_EQ(jobLog.waitFor(2), (Jobs{"backup", "portkey"}));
  post(0x1000);
  EXPECT_EQ(jobLog.waitFor(4), (Jobs{"backup", "portkey", "backup", "portkey"}));
}

TEST_F(LazyHubWatcherTest, NetworkChangeRewritesTheResolverAndStartsBonjourInsteadOfTheChecks) {
  start(recordingJobs);
  post(MSG_NET_CHANGED);
  EXPECT_EQ(jobLog.waitFor(2), (Jobs{"resolver", "bonjour"}));
  // Only the change itself is handled that time; the next message runs the checks again.
  post(0x10);
  EXPECT_EQ(jobLog.waitFor(4), (Jobs{"resolver", "bonjour", "backup", "portkey"}));
}

TEST_F(LazyHubWatcherTest, BonjourIsStartedOnlyWhenNoneRunsAndBonjourIsOn) {
  start(recordingJobs);
  bonjourTaskId = 12;
  post(MSG_NET_CHANGED);
  // Marks the end of the change's handling: had Bonjour been started, the log would begin
  // "resolver", "bonjour" and the comparison would fail, with no need to wait for something not to
  // happen.
  post(0x10);
  EXPECT_EQ(jobLog.waitFor(3), (Jobs{"resolver", "backup", "portkey"}));

  jobLog.clear();
  // With no responder running, only the parameter can hold the start back.
  bonjourTaskId = -1;
  setBonjour("off");
  post(MSG_NET_CHANGED);
  post(0x10);
  EXPECT_EQ(jobLog.waitFor(3), (Jobs{"resolver", "backup", "portkey"}));
}

// The system's jobs start a real responder, which probes on its network: it runs in a namespace bed.
TEST_F(LazyHubWatcherTest, TheSystemsJobsStartOneBonjourResponder) {
  NetnsBed bed;
  if (!bed.usable()) GTEST_SKIP() << bed.why();
  ASSERT_EQ(0, bed.inApp("ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up").status);
  bed.runInAppliance([&] {
    ASSERT_EQ(1, eth0Interface.openSocket());
    activeInterface = &eth0Interface;
    start(housekeepingJobs);
    post(MSG_NET_CHANGED);
    ASSERT_TRUE(waitUntil([] { return bonjourTaskId.load() >= 0; })) << "no responder started";
    const int first = bonjourTaskId.load();
    post(MSG_NET_CHANGED);
    post(0x10);
    // The real jobs write no log, so a fixed pause gives the watcher time to handle both messages
    // before the id is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bonjourTaskId.load(), first);
    EXPECT_EQ(TaskTable::postByName("Bonjour", {0, 0x10, 0, 0}), 1) << "one responder runs";
    TaskTable::postByName("LazyHubWatcher", stopMessage);
    TaskTable::postByName("Bonjour", stopMessage);
    EXPECT_TRUE(waitUntil([&] { return TaskTable::aliveCount() == alive_; })) << "a task did not end";
  });
}

TEST(LazyHubWatcher, HandlerReturnsTheFlagWord) {
  LazyHubWatcher watcher(recordingJobs);
  // Called directly on a watcher that was never started, so the jobs run on the test's own thread.
  // The result is the second field, whatever the 7 and 8 after it.
  EXPECT_EQ(watcher.onMessage({0, 0x4001, 7, 8}), 0x4001u);
  EXPECT_EQ(watcher.onMessage({0, 0x10, 0, 0}), 0x10u);
  EXPECT_STREQ(watcher.name(), "LazyHubWatcher");
}

}  // namespace
