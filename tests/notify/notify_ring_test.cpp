// The event ring: one record per event, texts cut to their fields, a full ring overwriting its oldest record, and
// the wake-up message to the notification task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "base/task.h"
#include "notify/notify.h"
#include "snmp/snmplock.h"
#include "usb/usbport.h"

namespace {

// addEvent() stores only while notifyInstance is set, so each test publishes its own Notify first.
// TearDown withdraws the pointer before the fixture, and notify_ with it, is destroyed.
class NotifyRing : public ::testing::Test {
 protected:
  void SetUp() override { notifyInstance.store(&notify_); }
  void TearDown() override { notifyInstance.store(nullptr); }
  Notify notify_;
};

TEST_F(NotifyRing, TextsAreCutToTheirFieldsAndMissingOnesMarked) {
  // 200 characters exceed every text field: 128 are kept in text1, 32 in text3 and 64 in text4.
  // The null second text becomes the "-?-" mark.
  const std::string long200(200, 'x');
  ASSERT_TRUE(notify_.addEvent(0x400, 3, long200.c_str(), nullptr, long200.c_str(), long200.c_str()));
  const NotifyEvent& e = notify_.ring[0];
  EXPECT_EQ(e.event, 0x400u);
  EXPECT_EQ(e.detail, 3);
  EXPECT_EQ(std::string(e.text1), std::string(128, 'x'));
  EXPECT_STREQ(e.text2, "-?-");
  EXPECT_EQ(std::string(e.text3), std::string(32, 'x'));
  EXPECT_EQ(std::string(e.text4), std::string(64, 'x'));
  // Pending masks carry one bit per ring slot. The event went to slot 0, so both hold 1.
  EXPECT_EQ(notify_.mailPending, 1u);
  EXPECT_EQ(notify_.trapPending, 1u);
}

// Device strings, card labels and client names come from outside: the mails and traps written from the record
// keep them on their own line.
TEST_F(NotifyRing, TextsFromOutsideKeepTheirControlCharactersOutOfTheMail) {
  ASSERT_TRUE(notify_.addEvent(NOTIFY_USB_IMPORTED, 2, "Acme\r\nX-Injected: 1", "Stick\n.\r\n", "S\t1",
                               "eve\x1b[2J (198.018.000.009)"));
  const NotifyEvent& e = notify_.ring[0];
  EXPECT_STREQ(e.text1, "Acme\\r\\nX-Injected: 1");
  EXPECT_STREQ(e.text2, "Stick\\n.\\r\\n");
  EXPECT_STREQ(e.text3, "S\\t1");
  EXPECT_STREQ(e.text4, "eve\\x1b[2J (198.018.000.009)");
}

TEST_F(NotifyRing, EventsWithoutTextsClearTheSlotAndOneTextEventsKeepOnlyTheFirst) {
  struct Case {
    uint32_t event;
    const char* text1;
    const char* others;  // expected text2..text4
  };
  // The codes fall into three groups: no text kept, only text1 kept, and, for 0x100, all of them
  // kept. The detail is stored in each group.
  const Case cases[] = {{0x200000, "", ""}, {0x8000000, "", ""}, {0x1000, "message", ""},
                        {0x20000000, "message", ""}, {0x100, "message", "t"}};
  for (const Case& c : cases) {
    // The slot held a USB event before.
    notify_.ringIndex = 5;
    ASSERT_TRUE(notify_.addEvent(0x800, 1, "a", "b", "c", "d"));
    // addEvent() moves ringIndex on, so it is set back to 5 to put the second event over the first
    // one's texts. A field that was skipped instead of cleared would still show "a" to "d".
    notify_.ringIndex = 5;
    ASSERT_TRUE(notify_.addEvent(c.event, 0x11, "message", "t", "t", "t"));
    const NotifyEvent& e = notify_.ring[5];
    EXPECT_EQ(e.detail, 0x11) << std::hex << c.event;
    EXPECT_STREQ(e.text1, c.text1) << std::hex << c.event;
    EXPECT_STREQ(e.text2, c.others) << std::hex << c.event;
    EXPECT_STREQ(e.text4, c.others) << std::hex << c.event;
  }
}

TEST_F(NotifyRing, SeventeenthEventOverwritesTheFirst) {
  // The ring has 16 slots. Events 1 to 16 fill slots 0 to 15, and event 17 wraps to slot 0 and
  // leaves ringIndex at 1. Its mail bit was already set, so the mask stays at 0xffff, and event 2
  // is still in slot 1.
  for (int i = 1; i <= 17; ++i) ASSERT_TRUE(notify_.addEvent(0x400, i, "m", "p", "s", nullptr));
  EXPECT_EQ(notify_.ring[0].detail, 17);
  EXPECT_EQ(notify_.ring[1].detail, 2);
  EXPECT_EQ(notify_.ringIndex, 1u);
  EXPECT_EQ(notify_.mailPending, 0xffffu);
}

TEST_F(NotifyRing, WithoutInstanceOrTaskNothingIsStoredOrPosted) {
  notifyInstance.store(nullptr);
  EXPECT_FALSE(notify_.addEvent(0x400, 1, "m", "p", "s", nullptr));
  EXPECT_FALSE(raiseNotifyEvent(0x400, 1, "m", "p", "s", nullptr));
  EXPECT_EQ(notify_.ringIndex, 0u);
  EXPECT_EQ(notifyTaskId.load(), -1);
  EXPECT_FALSE(signalNotify(0x400, -1));
}

// The event text of an import trap: the port's client address, "----" when no client holds the port (any more),
// nothing after the colon when the port is not in the table.
TEST_F(NotifyRing, ImportTrapNamesTheClientOrDashes) {
  UsbPortTable& table = usbPortTable();
  // The port table outlives this test, so its count is kept here and put back at the end.
  const int count = table.count();
  table.setCount(2);
  table[0].reset();
  // Physical port 4 sits at index 0, so the lookup has to go by physicalPort and not by index.
  table[0].physicalPort.store(4);
  table[0].state.store(PORT_PRESENT);
  struct Case {
    int port;
    const char* text;
  };
  const Case cases[] = {{4, "device connected: ----"}, {9, "device connected: "}};
  // Held to the end of the test, so that the changed snmpLibraryAlive is set, used and restored
  // under one lock.
  std::lock_guard<std::mutex> library(snmpLibraryLock());
  const bool alive = snmpLibraryAlive;
  snmpLibraryAlive = true;
  for (const Case& c : cases) {
    // Each round writes slot 0 again, the slot that buildEventTrap(0, false) reads.
    notify_.ringIndex = 0;
    ASSERT_TRUE(notify_.addEvent(NOTIFY_USB_IMPORTED, c.port, "m", "p", "s", "owner"));
    netsnmp_variable_list* list = notify_.buildEventTrap(0, false);
    ASSERT_NE(list, nullptr);
    std::string text = "(none)";
    // The event text is recognised by the last three numbers of its object name, 2.51.3. If no
    // variable matches, "(none)" stays and the comparison fails. The value is taken by val_len, as
    // an SNMP string need not end in a zero byte.
    for (netsnmp_variable_list* v = list; v; v = v->next_variable)
      if (v->name_length >= 3 && v->name[v->name_length - 3] == 2 && v->name[v->name_length - 2] == 51 &&
          v->name[v->name_length - 1] == 3)
        text.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
    // The caller owns the list, so it is freed in each round.
    snmp_free_varbind(list);
    EXPECT_EQ(text, c.text) << "port " << c.port;
  }
  snmpLibraryAlive = alive;
  table[0].reset();
  table.setCount(count);
}

class EventSink : public Task {
 public:
  explicit EventSink(std::atomic<uint64_t>* seen) : Task("Notify"), seen_(seen) {}
  void run() override {
    while (!stop_.load()) waitFor(2);
  }
  uint32_t onMessage(const TaskMessage& msg) override {
    // Both arguments are packed into one atomic, so the test can't see one without the other: arg1
    // 0x800 and arg2 -1 give 0x800ffffffff.
    if (msg.flags == MSG_NOTIFY_EVENT) seen_->store(static_cast<uint64_t>(msg.arg1) << 32 | msg.arg2);
    // The first message of any kind ends run().
    stop_.store(true);
    return msg.flags;
  }

 private:
  std::atomic<uint64_t>* seen_;
  std::atomic<bool> stop_{false};
};

TEST_F(NotifyRing, RaisedEventWakesTheTaskWithItsBit) {
  std::atomic<uint64_t> seen{0};
  auto* task = new EventSink(&seen);
  const int id = task->start(0);
  ASSERT_GT(id, 0);
  // raiseNotifyEvent() posts to the task named here. The id is withdrawn below because the sink
  // ends after one message, and a later event must not be sent to it.
  notifyTaskId.store(id);
  EXPECT_TRUE(raiseNotifyEvent(0x800, 4, "m", "p", "s", nullptr));
  for (int i = 0; i < 400 && seen.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  notifyTaskId.store(-1);
  EXPECT_EQ(seen.load(), uint64_t{0x800} << 32 | 0xffffffffu) << "bit and value -1";
  EXPECT_EQ(notify_.ring[0].event, 0x800u);
  // The sink still points to seen on this stack until its thread has ended.
  for (int i = 0; i < 400 && TaskTable::aliveCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
