// The notification task's life: raisers in several threads keep raising events while tasks are started and
// stopped; no raiser may reach a task that has ended, and a stopped task gives up its id and instance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "notify/notify.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testutil.h"
#include "usb/gpio_system.h"

namespace {

const char* const kParams[] = {"mailto_1", "notisys_1", "notiusb_1", "smtp_srv", "pop3", "monitoring"};

bool waitUntil(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class NotifyTask : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kParams) {
      Param* p = paramTable().find(name);
      ASSERT_NE(p, nullptr) << name;
      saved_[name] = p->displayText();
    }
    // A recipient makes the task take events; without a mail server every mail fails at once.
    ASSERT_TRUE(setParamText("mailto_1", "admin@pvz.test"));
    ASSERT_TRUE(setParamText("notisys_1", "on"));
    ASSERT_TRUE(setParamText("notiusb_1", "on"));
    ASSERT_TRUE(setParamText("smtp_srv", ""));
    ASSERT_TRUE(setParamText("pop3", "off"));
    ASSERT_TRUE(setParamText("monitoring", "off"));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setParamText(name.c_str(), value);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(NotifyTask, RaisersNeverReachAnEndedTaskAcrossStopAndStart) {
  std::atomic<bool> stop{false};
  std::atomic<long> taken{0};
  std::vector<std::thread> raisers;
  const uint32_t events[] = {NOTIFY_USB_PLUGGED, NOTIFY_USB_UNPLUGGED, NOTIFY_POWER_INPUTS, NOTIFY_LINK_CHANGED};
  for (uint32_t event : events) {
    raisers.emplace_back([&, event] {
      while (!stop.load()) {
        if (raiseNotifyEvent(event, 1, "maker", "thing", "serial", "owner")) ++taken;
      }
    });
  }

  for (int round = 0; round < 2; ++round) {
    auto* task = new Notify(false);
    const int id = task->start(0);
    ASSERT_GT(id, 0);
    // The task takes events once it has read its configuration, after its first sleep.
    ASSERT_TRUE(waitUntil([&] { return notifyInstance.load() == task; }, 20000)) << "round " << round;
    EXPECT_EQ(notifyTaskId.load(), id);
    const long before = taken.load();
    ASSERT_TRUE(waitUntil([&] { return taken.load() > before + 1000; }, kHangMs)) << "round " << round;

    ASSERT_EQ(TaskTable::postById(id, stopMessage), 0);
    ASSERT_TRUE(waitUntil([&] { return notifyTaskId.load() == -1; }, kHangMs)) << "round " << round;
    EXPECT_EQ(notifyInstance.load(), nullptr);
    // The thread is gone with its object.
    ASSERT_TRUE(waitUntil([&] { return TaskTable::slotOf(task) >= TaskTable::SLOTS; }, kHangMs));
    EXPECT_FALSE(raiseNotifyEvent(NOTIFY_USB_PLUGGED, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(signalNotify(NOTIFY_USB_PLUGGED, -1));
  }
  stop = true;
  for (std::thread& raiser : raisers) raiser.join();
}

// A second task while one runs ends at once and leaves the first one's id.
TEST_F(NotifyTask, SecondTaskEndsAtOnce) {
  auto* first = new Notify(false);
  const int firstId = first->start(0);
  ASSERT_GT(firstId, 0);
  ASSERT_TRUE(waitUntil([&] { return notifyTaskId.load() == firstId; }, kHangMs));
  auto* second = new Notify(false);
  const int secondId = second->start(0);
  ASSERT_GT(secondId, 0);
  ASSERT_TRUE(waitUntil([&] { return TaskTable::slotOf(second) >= TaskTable::SLOTS; }, kHangMs));
  EXPECT_EQ(notifyTaskId.load(), firstId);
  ASSERT_EQ(TaskTable::postById(firstId, stopMessage), 0);
  ASSERT_TRUE(waitUntil([&] { return notifyTaskId.load() == -1; }, kHangMs));
  ASSERT_TRUE(waitUntil([&] { return TaskTable::slotOf(first) >= TaskTable::SLOTS; }, kHangMs));
}

}  // namespace
