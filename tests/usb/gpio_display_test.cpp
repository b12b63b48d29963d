// The front display of model Juniper: codes shown, registered, removed, rotated and frozen by an exclusive code.
#include <gtest/gtest.h>

#include "boardbed.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/gpio_requests.h"

namespace {

using Words = std::vector<uint32_t>;

// Packs character, dot, character, dot from the top byte down: ('E', 0, '5', 0) gives 0x45003500.
// Pass ASCII only: where char is signed, a character above 127 would sign-extend over the higher
// bytes.
constexpr uint32_t textWord(char c1, char dot1, char c2, char dot2) {
  return static_cast<uint32_t>(c1) << 24 | static_cast<uint32_t>(dot1) << 16 | static_cast<uint32_t>(c2) << 8 |
         static_cast<uint32_t>(dot2);
}

// Dereferences the result of find() unchecked, so disp_erVals has to be in the parameter table.
std::string errorValues() { return paramTable().find("disp_erVals")->savedText(); }

class FrontDisplay : public testing::Test {
 protected:
  FrontDisplay() : bed_(Model::Juniper, 8), erVals_("disp_erVals", ""), def_("disp_def", "DS") {}

  StatusDisplay& display() { return *bed_.device().display(); }
  std::vector<SimBoard::Request> shown() { return bed_.requests(GPIO_DISPLAY); }
  // With nothing sent yet this returns an empty list, so a comparison fails cleanly instead of
  // calling back() on an empty vector.
  Words lastShown() {
    std::vector<SimBoard::Request> all = shown();
    return all.empty() ? Words{} : all.back().words;
  }

  // Members are built in this order and destroyed in reverse, so both overrides are undone while
  // the bed still exists.
  BoardBed bed_;
  ParamOverride erVals_;
  ParamOverride def_;
};

TEST_F(FrontDisplay, CodeShownBlinkingThenRemoved) {
  EXPECT_EQ(display().show('E', '5', StatusDisplay::REGISTER | StatusDisplay::BLINK), 1);
  // With BLINK the four words after the text are 11, 15, 1, 200; without a blink flag they are all
  // zero, as the later cases show.
  EXPECT_EQ(lastShown(), (Words{textWord('E', 0, '5', 0), 11, 15, 1, 200}));
  EXPECT_EQ(display().codes(), "E5");
  EXPECT_EQ(errorValues(), "E5");
  // The codes are the device's own status: the next settings change (a form, an uploaded file) must not count them
  // as one of its changes.
  EXPECT_FALSE(paramTable().find("disp_erVals")->changed());

  EXPECT_EQ(display().show('E', '5', StatusDisplay::REMOVE), 1);
  EXPECT_EQ(shown().size(), 1u);  // removing sends nothing
  EXPECT_EQ(display().codeCount(), 0);
  EXPECT_EQ(errorValues(), "");
  // The slot is already empty, so a second removal finds nothing and returns 0.
  EXPECT_EQ(display().show('E', '5', StatusDisplay::REMOVE), 0);
}

TEST_F(FrontDisplay, DotsAndFastBlink) {
  display().show('A', 'B', StatusDisplay::DOT_FIRST | StatusDisplay::FAST_BLINK);
  EXPECT_EQ(lastShown(), (Words{textWord('A', '.', 'B', 0), 28, 31, 1, 50}));
  display().show('A', 'B', StatusDisplay::DOT_SECOND);
  // Flags belong to the single call: neither the first dot nor the blinking of the previous
  // request carries over.
  EXPECT_EQ(lastShown(), (Words{textWord('A', 0, 'B', '.'), 0, 0, 0, 0}));
}

TEST_F(FrontDisplay, RegisteredCodesRotateWithTheDefaultText) {
  display().show('E', '2', StatusDisplay::REGISTER);
  display().show('E', '4', StatusDisplay::REGISTER | StatusDisplay::BLINK);
  EXPECT_EQ(errorValues(), "E2, E4");
  const Words e2 = {textWord('E', 0, '2', 0), 0, 0, 0, 0};
  const Words e4 = {textWord('E', 0, '4', 0), 11, 15, 1, 200};
  const Words ds = {textWord('D', 0, 'S', 0), 0, 0, 0, 0};
  // Five ticks cover one full turn (E2, E4, default text) and the wrap back to E2 and E4. Codes
  // come in the order of registration, and the default text takes one turn after the last of them.
  for (const Words& expected : {e2, e4, ds, e2, e4}) {
    display().tick();
    EXPECT_EQ(lastShown(), expected);
  }
  // Slots count from 0, so after the fifth tick the slot is that of E4, the second code.
  EXPECT_EQ(display().currentSlot(), 1);

  // A removed code drops out of the turn; the default text takes its place.
  display().show('E', '2', StatusDisplay::REMOVE);
  display().show('E', '4', StatusDisplay::REMOVE);
  display().tick();
  EXPECT_EQ(lastShown(), ds);
  // -1 stands for the default text, which has no slot of its own.
  EXPECT_EQ(display().currentSlot(), -1);
}

TEST_F(FrontDisplay, RegisteringAgainUpdatesTheFlagsAndNineCodesDoNotFit) {
  display().show('E', '3', StatusDisplay::REGISTER);
  // The same two characters reuse their slot: the count stays 1 and the new flags replace the old
  // ones, which the 200 in the last word proves, since a steady code has 0 there.
  display().show('E', '3', StatusDisplay::REGISTER | StatusDisplay::BLINK);
  EXPECT_EQ(display().codeCount(), 1);
  display().tick();
  EXPECT_EQ(lastShown().at(4), 200u);
  const char letters[] = "ABCDEFG";
  // E3 plus these seven fill all eight slots, so H1 is refused with 0 and leaves the list and the
  // parameter unchanged.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(display().show(letters[i], '1', StatusDisplay::REGISTER), 1);
  EXPECT_EQ(display().show('H', '1', StatusDisplay::REGISTER), 0);
  EXPECT_EQ(display().codeCount(), 8);
  EXPECT_EQ(errorValues(), "E3, A1, B1, C1, D1, E1, F1, G1");
}

TEST_F(FrontDisplay, ExclusiveCodeFreezesTheDisplay) {
  display().show('E', '2', StatusDisplay::REGISTER);
  EXPECT_EQ(display().show('R', 'S', StatusDisplay::EXCLUSIVE | StatusDisplay::BLINK), 1);
  EXPECT_EQ(lastShown(), (Words{textWord('R', 0, 'S', 0), 11, 15, 1, 200}));
  // An exclusive code is not registered itself, and it also throws out the codes registered before
  // it, E2 here, together with their entry in disp_erVals.
  EXPECT_EQ(display().codeCount(), 0);
  EXPECT_EQ(errorValues(), "");
  EXPECT_TRUE(display().state() & StatusDisplay::STATE_EXCLUSIVE);

  const size_t before = bed_.board().requests().size();
  // Returns 1 although nothing is sent or registered, so a caller can't tell from the result that
  // the display is frozen.
  EXPECT_EQ(display().show('E', '6', StatusDisplay::REGISTER | StatusDisplay::BLINK), 1);
  display().tick();
  EXPECT_EQ(bed_.board().requests().size(), before);  // nothing sent, not even the input read
  EXPECT_EQ(display().codeCount(), 0);

  // The freeze holds back ordinary codes only; another exclusive code still replaces the one
  // shown.
  display().show('D', 'L', StatusDisplay::EXCLUSIVE);
  EXPECT_EQ(lastShown(), (Words{textWord('D', 0, 'L', 0), 0, 0, 0, 0}));
}

TEST_F(FrontDisplay, PowerSupplyInputShowsE1WithItsDot) {
  ParamOverride dispPwr("disp_pwr", "on");
  bed_.board().setInputs(0x2);
  display().tick();
  // Registered with the state bits + 36: blinking, the dot after the first character marking input bit 1.
  EXPECT_EQ(display().codes(), "E1");
  std::vector<SimBoard::Request> all = shown();
  // The tick sends one more display request after the one for E1, so E1 is the last but one. The
  // size check keeps size() - 2 from wrapping around.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].words, (Words{textWord('E', '.', '1', 0), 11, 15, 1, 200}));

  bed_.board().setInputs(0);
  // Once the input is low again, a single tick takes the code out and clears both input bits in
  // the state.
  display().tick();
  EXPECT_EQ(display().codes(), "");
  EXPECT_EQ(display().state() & 0x3, 0u);
}

TEST(FrontDisplayModels, OnlyJuniperHasOne) {
  BoardBed bed(Model::Hazel, 4);
  StatusDisplay& display = *bed.device().display();
  // Without a front display both calls still return 1, so the result says nothing about whether a
  // request reached the board.
  EXPECT_EQ(display.show('E', '5', StatusDisplay::REGISTER | StatusDisplay::BLINK), 1);
  EXPECT_EQ(display.show('E', '5', StatusDisplay::REMOVE), 1);
  display.setLedColour(3);
  EXPECT_TRUE(bed.requests(GPIO_DISPLAY).empty());
  EXPECT_TRUE(bed.requests(GPIO_WIDE_LED).empty());
}

TEST(FrontDisplayModels, ColourStepsOfTheWideController) {
  BoardBed bed(Model::Juniper, 8);
  StatusDisplay& display = *bed.device().display();
  display.setLedColour(0);
  display.setLedColour(6);
  display.setLedColour(-1);
  std::vector<SimBoard::Request> sent = bed.requests(GPIO_WIDE_LED);
  ASSERT_EQ(sent.size(), 3u);
  // Word 5 is a mask with the step's bits cleared in both halves: step 0 clears 0x1200 twice,
  // giving 0xedffedff, and step 6 clears 0x00c0 twice, giving 0xff3fff3f. Step -1 sends 0x7fff7fff
  // there instead.
  EXPECT_EQ(sent[0].words, (Words{0, 0, 0x7fff7fff, 0, 0, ~(0x1200u | 0x1200u << 16), 0, 0, 0}));
  EXPECT_EQ(sent[1].words.at(5), ~(0x00c0u | 0x00c0u << 16));
  EXPECT_EQ(sent[2].words.at(5), 0x7fff7fffu);
}

TEST(FrontDisplayModels, PowerInputBeepsWithTheBeeperFeature) {
  BoardBed bed(Model::Cedar, 4);
  ParamOverride beepPwr("beepPwr", "on");
  bed.board().setInputs(0x1);
  bed.device().display()->tick();
  // The beep runs on its own thread and may outlast tick(). The wait relies on the beeper being
  // counted as running before tick() returns; otherwise it could end before the beep has begun.
  ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().beepersRunning() == 0; }));
  ASSERT_EQ(bed.requests(GPIO_PIN_ON).size(), 1u);
  EXPECT_EQ(bed.requests(GPIO_PIN_ON)[0].words, Words{1u << 31});
}

}  // namespace
