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

// Trap targets count as the settings stand, not as they stood when the task was made: saved on the running device
// the task takes events for them, removed it takes none; without the agent no target counts.
TEST(NotifyTrapTargets, CountAsTheSettingsStandNow) {
  const char* const names[] = {"trapto_1", "trapcommu_1", "trapto_2", "trapcommu_2", "mailto_1", "mailto_2", "pop3"};
  std::map<std::string, std::string> saved;
  for (const char* name : names) {
    Param* p = paramTable().find(name);
    ASSERT_NE(p, nullptr) << name;
    saved[name] = p->displayText();
  }
  // An address of 0.0.0.0 is none. True when the parameter holds a value afterwards.
  const auto set = [](const char* name, const char* text) {
    Param* p = paramTable().find(name);
    p->setText(text);
    return p->hasValue() != 0;
  };
  for (const char* name : {"mailto_1", "mailto_2"}) ASSERT_FALSE(set(name, "")) << name;
  ASSERT_TRUE(setParamText("pop3", "off"));
  ASSERT_TRUE(setParamText("trapcommu_1", "public"));
  ASSERT_TRUE(setParamText("trapcommu_2", "public"));

  struct Step {
    const char* to1;
    const char* to2;
    bool agentOn;  // takes events with the agent started
  };
  const char* none = "0.0.0.0";
  const Step steps[] = {{none, none, false}, {"198.18.0.1", none, true}, {"198.18.0.1", "198.18.0.3", true},
                        {none, "198.18.0.3", true}, {none, none, false}};
  for (const bool agent : {true, false}) {
    Notify notify(agent);
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(agent ? "agent" : "no agent") + ", targets '" + step.to1 + "' '" + step.to2 + "'");
      ASSERT_EQ(set("trapto_1", step.to1), step.to1 != none);
      ASSERT_EQ(set("trapto_2", step.to2), step.to2 != none);
      bool pop3On = true, notifyOn = false, started = true;  // started: no restart report here
      const bool on = agent && step.agentOn;
      EXPECT_EQ(notify.readConfig(&pop3On, &notifyOn, &started), on);
      EXPECT_EQ(notifyOn, on);
      EXPECT_EQ(notify.trapsConfigured(), on);
      EXPECT_EQ(notifyInstance.load(), on ? &notify : nullptr);
    }
  }
  notifyInstance.store(nullptr);
  for (const auto& [name, value] : saved) set(name.c_str(), value.c_str());
}

}  // namespace
