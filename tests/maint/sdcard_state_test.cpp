// The card states as announced events: which Notify event each change raises, with the card's texts, and which
// requests are refused or repeat nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "maint/sdcard.h"
#include "notify/notify.h"
#include "support/testutil.h"

namespace {

class SdCardState : public ::testing::Test {
 protected:
  void SetUp() override { notifyInstance.store(&notify_); }
  void TearDown() override { notifyInstance.store(nullptr); }
  Notify notify_;
};

TEST_F(SdCardState, EachChangeRaisesItsEventWithTheCardsTexts) {
  struct Case {
    uint32_t from;
    uint32_t to;
    uint32_t result;
    uint32_t event;  // 0: none raised
    uint32_t stored;
  };
  const std::vector<Case> cases = {
      {SD_USABLE, SD_NONE, SD_NONE, 0x800000, SD_NONE},    // removed
      {SD_NONE, SD_NONE, SD_NONE, 0x1000000, SD_NONE},     // announced without a card
      {SD_NONE, SD_UNUSABLE, SD_UNUSABLE, 0x2000000, SD_UNUSABLE},
      {SD_UNUSABLE, SD_UNUSABLE, 1, 0, SD_UNUSABLE},       // reported once
      {SD_UNUSABLE, SD_READ_ONLY, SD_READ_ONLY, 0x4000000, SD_READ_ONLY},
      {SD_READ_ONLY, SD_READ_ONLY, SD_READ_ONLY, 0x4000000, SD_READ_ONLY},
      {SD_UNUSABLE, SD_USABLE, SD_USABLE, 0x400000, SD_USABLE},
      {SD_USABLE, 4, 0, 0, SD_USABLE},                     // no such state
      {SD_NONE, 0xFFFFFFFF, 0, 0, SD_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    SdCardSlot slot;
    strcpy(slot.vendorText, "mvsdio");
    strcpy(slot.productText, "SD SU02G");
    strcpy(slot.volumeLabel, "BOX_SD");
    slot.state.store(c.from);
    const uint32_t before = notify_.ringIndex;
    EXPECT_EQ(setSdCardState(c.to, slot), c.result);
    EXPECT_EQ(slot.state.load(), c.stored);
    if (!c.event) {
      EXPECT_EQ(notify_.ringIndex, before);
      continue;
    }
    ASSERT_EQ(notify_.ringIndex, before + 1);
    const NotifyEvent& e = notify_.ring[before % 16];
    EXPECT_EQ(e.event, c.event);
    EXPECT_EQ(e.detail, 0);
    EXPECT_STREQ(e.text1, "mvsdio");
    EXPECT_STREQ(e.text2, "SD SU02G");
    EXPECT_STREQ(e.text3, "BOX_SD");
  }
}

TEST_F(SdCardState, WithoutTheNotificationTaskOnlyTheStateIsStored) {
  notifyInstance.store(nullptr);
  SdCardSlot slot;
  EXPECT_EQ(setSdCardState(SD_READ_ONLY, slot), SD_READ_ONLY);
  EXPECT_EQ(slot.state.load(), SD_READ_ONLY);
  EXPECT_EQ(notify_.ringIndex, 0u);
}

}  // namespace

// The start-up's wait for the card task's first pass ends when a stop is asked for. No card task runs here, so
// its first pass never comes: only the stop ends the wait before the bound.
TEST(SdCardStart, TheWaitForTheFirstPassEndsOnAStop) {
  bool asked = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForSdCardFirstPass(kHangMs, [&] { return asked = true; }));
  EXPECT_TRUE(asked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHangMs));
}
