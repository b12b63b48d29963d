// The board driver client's requests: port power and port LEDs per model layout, fan, relay, beeper, the
// driver closed and a failed open.
#include "usb/gpio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boardbed.h"
#include "usb/gpio_requests.h"

namespace {

using Words = std::vector<uint32_t>;

// One call of setPortLed() and the one request it has to cause, or none.
struct LedCase {
  const char* name;
  Model model;
  int ports;
  int port;
  // Bit 0 selects the port's first LED and bit 1 the second: 3 means both, 0 turns both dark.
  int colour;
  // In Hz, with 0 for steady. The last word sent is 1000 / frequency in whole numbers: 2 gives
  // 500, 4 gives 250, 6 gives 166.
  int frequency;
  unsigned long request;  // 0: nothing is sent
  // For GPIO_LED_PATTERN the first word is the mask of LEDs touched and, when steady, the second
  // holds those lit: Alder port 1 with colour 1 touches 0xa and lights 0x2. The wide controller
  // has the masks in words 0 and 1 and the steady bits in words 3 and 4. A blinking request names
  // only the blinking LED: Hazel port 1, colour 2, is bit 1 + 16, so 0x20000.
  Words words;
};

// Bits per layout: Alder 2p and 2p + 1 (port 1: bits 1 and 3); Birch and Elm one LED, bit 1, for port 0;
// Juniper's wide controller: ports 0-4 bits p + 8 / p + 16 of word 0, higher ports bits p - 5 / p + 11 of word 1;
// every other model bits p + 8 / p + 16 under the board's LED mask.
const LedCase ledCases[] = {
    {"AlderPort0BothSteady", Model::Alder, 4, 0, 3, 0, GPIO_LED_PATTERN, {0x3, 0x3, 0, 0, 0}},
    {"AlderPort1FirstSteady", Model::Alder, 4, 1, 1, 0, GPIO_LED_PATTERN, {0xa, 0x2, 0, 0, 0}},
    {"AlderPort2SecondBlinking", Model::Alder, 4, 2, 2, 2, GPIO_LED_PATTERN, {0x20, 1, 3, 1, 500}},
    {"AlderPort3Off", Model::Alder, 4, 3, 0, 0, GPIO_LED_PATTERN, {0xc0, 0, 0, 0, 0}},
    {"BirchPort0Steady", Model::Birch, 4, 0, 1, 0, GPIO_LED_PATTERN, {0x2, 0x2, 0, 0, 0}},
    {"BirchPort0SecondColourIsDark", Model::Birch, 4, 0, 2, 0, GPIO_LED_PATTERN, {0x2, 0, 0, 0, 0}},
    {"BirchPort1HasNoLed", Model::Birch, 4, 1, 1, 0, 0, {}},
    {"ElmPort0Blinking", Model::Elm, 2, 0, 1, 4, GPIO_LED_PATTERN, {0x2, 1, 3, 1, 250}},
    {"HazelPort2BothSteady", Model::Hazel, 4, 2, 3, 0, GPIO_LED_PATTERN, {0x40400, 0x40400, 0, 0, 0}},
    {"HazelPort1SecondAt6Hz", Model::Hazel, 4, 1, 2, 6, GPIO_LED_PATTERN, {0x20000, 1, 3, 1, 166}},
    {"HazelPort5OutsideTheMask", Model::Hazel, 4, 5, 3, 0, 0, {}},
    {"JuniperPort2FirstSteady", Model::Juniper, 8, 2, 1, 0, GPIO_WIDE_LED,
     {0x40400, 0, 0, 0x400, 0, 0, 0, 0, 0}},
    {"JuniperPort5BothSteady", Model::Juniper, 8, 5, 3, 0, GPIO_WIDE_LED,
     {0, 0x10001, 0, 0, 0x10001, 0, 0, 0, 0}},
    {"JuniperPort6SecondBlinking", Model::Juniper, 8, 6, 2, 2, GPIO_WIDE_LED,
     {0, 0x20000, 0, 1, 0, 0, 3, 1, 500}},
    {"JuniperPort0Off", Model::Juniper, 8, 0, 0, 0, GPIO_WIDE_LED, {0x10100, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of LedCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const LedCase& c, std::ostream* os) { *os << c.name; }

class PortLedLayout : public testing::TestWithParam<LedCase> {};

TEST_P(PortLedLayout, SendsTheModelsWords) {
  const LedCase& c = GetParam();
  BoardBed bed(c.model, c.ports);
  // The layouts under the board's LED mask need that mask read from the driver first; Juniper's
  // cases work without it.
  if (c.model != Model::Juniper) {
    ASSERT_EQ(bed.device().readBoardMasks(), 1);
  }
  // Drops the requests of the mask read, so that the list below holds only what setPortLed()
  // sends.
  bed.board().clearRequests();

  // The result tells whether the port has an LED: 0 goes with no request at all, as for Birch port
  // 1 or a Hazel port outside the mask.
  EXPECT_EQ(bed.device().setPortLed(c.port, c.colour, c.frequency), c.request ? 1 : 0);

  std::vector<SimBoard::Request> sent = bed.board().requests();
  if (!c.request) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, c.request);
  EXPECT_EQ(sent[0].words, c.words);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Models, PortLedLayout, testing::ValuesIn(ledCases),
                         [](const testing::TestParamInfo<LedCase>& info) { return info.param.name; });

TEST(PortLedLayout, SteadyLedsShowOnTheBoard) {
  BoardBed bed(Model::Hazel, 4);
  ASSERT_EQ(bed.device().readBoardMasks(), 1);
  bed.device().setPortLed(0, 1, 0);
  bed.device().setPortLed(1, 3, 0);
  // A steady request names both LEDs of the port in its mask and lights only the chosen one. That
  // is how colour 2 after colour 3 darkens bit 9 and keeps bit 17 lit.
  bed.device().setPortLed(1, 2, 0);  // the first LED of port 1 goes dark again
  SimBoard::State state = bed.board().state();
  EXPECT_TRUE(state.leds[8].lit);
  EXPECT_FALSE(state.leds[16].lit);
  EXPECT_FALSE(state.leds[9].lit);
  EXPECT_TRUE(state.leds[17].lit);
}

TEST(PortPower, OneBitPerPinOnEveryModel) {
  for (Model model : {Model::Alder, Model::Elm, Model::Hazel, Model::Juniper}) {
    SCOPED_TRACE(ModelTable::byModel(model).label);
    BoardBed bed(model, 4);
    for (int pin = 0; pin < 4; ++pin) EXPECT_EQ(bed.device().setPin(pin, true), 1);
    EXPECT_EQ(bed.device().setPin(2, false), 1);
    // Pins 0 to 3 went on and pin 2 off again: 0xf without 0x4 is 0xb. Each request carries only
    // its own pin's bit, so the others keep their level.
    EXPECT_EQ(bed.board().state().pins, 0xbu);
    std::vector<SimBoard::Request> on = bed.requests(GPIO_PIN_ON);
    ASSERT_EQ(on.size(), 4u);
    EXPECT_EQ(on[3].words, Words{0x8});
    EXPECT_EQ(bed.requests(GPIO_PIN_OFF).at(0).words, Words{0x4});
  }
}

TEST(PortPower, PinsOutsideTheWordAndClosedDevice) {
  BoardBed bed(Model::Hazel, 4);
  EXPECT_EQ(bed.device().setPin(-1, true), 0);
  EXPECT_EQ(bed.device().setPin(32, true), 1);  // an empty mask, which the driver accepts
  // Being first in the list, the request for pin 32 also shows that pin -1 sent nothing.
  EXPECT_EQ(bed.requests(GPIO_PIN_ON).at(0).words, Words{0});

  // Built on the same board but never opened: the calls report 0, and the raw ioctl() reports -1
  // as a failed system call would.
  GpioDevice closed(bed.board());
  EXPECT_EQ(closed.setPin(1, true), 0);
  EXPECT_EQ(closed.setPortLed(1, 1, 0), 0);
  uint32_t word = 0;
  EXPECT_EQ(closed.ioctl(GPIO_INPUTS, &word), -1);
  EXPECT_EQ(closed.close(), 0);
}

TEST(BoardDriver, OpenFailsWhenTheBoardIsMissing) {
  BoardBed bed(Model::Hazel, 4);
  // Set after the bed has opened its own device, so it affects only the second one.
  bed.board().failOpen(true);
  GpioDevice other(bed.board());
  EXPECT_FALSE(other.open());
  EXPECT_FALSE(other.isOpen());
  EXPECT_FALSE(other.ready());
}

TEST(BoardDriver, CloseSwitchesEveryPortOffAndFlashes) {
  BoardBed bed(Model::Hazel, 3);
  // The flash at the end of close() covers the LEDs of the board's mask, so the mask has to be
  // known by then.
  ASSERT_EQ(bed.device().readBoardMasks(), 1);
  for (int pin = 0; pin < 3; ++pin) bed.device().setPin(pin, true);
  bed.board().clearRequests();
  EXPECT_EQ(bed.device().close(), 1);
  EXPECT_FALSE(bed.device().isOpen());
  std::vector<SimBoard::Request> sent = bed.board().requests();
  ASSERT_EQ(sent.size(), 5u);  // three pins, the shutdown flash, the close
  // Ports go off from the highest pin down: 0x4 first, 0x1 last.
  EXPECT_EQ(sent[0].words, Words{0x4});
  EXPECT_EQ(sent[2].words, Words{0x1});
  // close() waits about half a second between the last pin and the flash; the bound leaves 10 ms
  // of slack.
  EXPECT_GE(sent[3].timeUs - sent[2].timeUs, 490000u);
  // 0x070700 is bits 8 to 10 and 16 to 18, both LEDs of each of the three ports.
  EXPECT_EQ(sent[3].words, (Words{0x070700, 1, 3, 0, 300}));
  EXPECT_EQ(bed.board().state().pins, 0u);
  EXPECT_FALSE(bed.board().state().open);
}

TEST(BoardDriver, FixedLedPatterns) {
  BoardBed bed(Model::Elm, 2);
  bed.device().flashActivityLed();
  bed.device().statusLedAddressOk();
  bed.device().statusLedNoAddress();
  // Five modes but only four expected patterns for them: seven in all, less the three from the
  // calls above. One mode therefore sends nothing.
  for (int mode : {0, 1, 2, 3, 7}) bed.device().setWlanLed(mode);
  std::vector<SimBoard::Request> sent = bed.requests(GPIO_LED_PATTERN);
  const std::vector<Words> expected = {
      {1, 1, 3, 0, 100},   {2, 5, 1023, 1, 250}, {2, 21, 1023, 1, 250}, {8, 0, 0, 0, 0},
      {8, 204, 255, 1, 0}, {8, 8, 0, 0, 0},      {8, 170, 255, 1, 0},
  };
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[i].words, expected[i]) << i;
}

TEST(Fan, SwitchedOnJuniperAndReportsTheRunningInput) {
  BoardBed bed(Model::Juniper, 8);
  ParamOverride fanOn("fan_on", "off");
  EXPECT_EQ(bed.device().setFan(1), 1);  // pin 30 low: the fan runs
  EXPECT_EQ(bed.requests(GPIO_PIN_OFF).back().words, Words{1u << 30});
  EXPECT_EQ(bed.device().fanSwitchOns(), 1);
  // The result is the state of the fan after the call, not success: 0 here means that it stopped.
  EXPECT_EQ(bed.device().setFan(0), 0);
  EXPECT_EQ(bed.requests(GPIO_PIN_ON).back().words, Words{1u << 30});
  // A value other than 0 or 1 switches nothing, so the count of pin requests stays at the two made
  // above.
  EXPECT_EQ(bed.device().setFan(5), 0);
  EXPECT_EQ(bed.requests(GPIO_PIN_ON).size() + bed.requests(GPIO_PIN_OFF).size(), 2u);
}

TEST(Fan, ParameterFanOnKeepsItRunning) {
  BoardBed bed(Model::Juniper, 8);
  ParamOverride fanOn("fan_on", "on");
  EXPECT_EQ(bed.device().setFan(1), 1);
  // With fan_on set, the request to stop is ignored: the result stays 1 and pin 30 is never driven
  // high.
  EXPECT_EQ(bed.device().setFan(0), 1);
  EXPECT_TRUE(bed.requests(GPIO_PIN_ON).empty());
}

TEST(Fan, OtherModelsHaveNone) {
  BoardBed bed(Model::Cedar, 4);
  EXPECT_EQ(bed.device().setFan(1), 0);
  EXPECT_TRUE(bed.board().requests().empty());
}

TEST(Relay, ActiveLowOnPin29WithTheRelayFeature) {
  BoardBed gorse(Model::Gorse, 4);
  // Unlike setFan(), the result is 1 in both directions: it reports that the relay was switched,
  // not its position.
  EXPECT_EQ(gorse.device().setRelay(true), 1);
  EXPECT_EQ(gorse.requests(GPIO_PIN_OFF).at(0).words, Words{1u << 29});
  EXPECT_EQ(gorse.device().setRelay(false), 1);
  EXPECT_EQ(gorse.requests(GPIO_PIN_ON).at(0).words, Words{1u << 29});
}

TEST(Relay, NothingWithoutTheFeature) {
  BoardBed hazel(Model::Hazel, 4);
  EXPECT_EQ(hazel.device().setRelay(true), 0);
  EXPECT_TRUE(hazel.board().requests().empty());
}

struct BeepCase {
  const char* name;
  Model model;
  // 0 is one short beep, 1 one long beep and 2 two short ones; short is 100 ms and long 400 ms.
  int mode;
  int pin;  // -1: no beeper
  bool activeLow;
  int beeps;
  int lengthMs;
};

const BeepCase beepCases[] = {
    {"CedarTwoShort", Model::Cedar, 2, 31, false, 2, 100},
    {"CedarOneLong", Model::Cedar, 1, 31, false, 1, 400},
    {"JuniperTwoShort", Model::Juniper, 2, 29, true, 2, 100},
    {"JuniperOneShort", Model::Juniper, 0, 29, true, 1, 100},
    {"HazelHasNoBeeper", Model::Hazel, 2, -1, false, 0, 0},
    {"ElmHasNoBeeper", Model::Elm, 1, -1, false, 0, 0},
};

void PrintTo(const BeepCase& c, std::ostream* os) { *os << c.name; }

class Beeper : public testing::TestWithParam<BeepCase> {};

TEST_P(Beeper, BeepsOnlyWhereThereIsOne) {
  const BeepCase& c = GetParam();
  // An active-low beeper sounds while its pin is off, so the two requests swap roles.
  const unsigned long active = c.activeLow ? GPIO_PIN_OFF : GPIO_PIN_ON;
  const unsigned long inactive = c.activeLow ? GPIO_PIN_ON : GPIO_PIN_OFF;
  // The board's record of a beep is never shorter than its length, nor a pause shorter than 250 ms; a busy machine
  // wakes the beeper's thread late and makes either longer, so the lengths themselves are the waits it asked for.
  BoardBed bed(c.model, 4);
  // Returns 1 even on models without a beeper, and before the beeping is over, hence the wait
  // before the requests are read.
  EXPECT_EQ(bed.device().beep(c.mode), 1);
  ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().beepersRunning() == 0; }, 60000));

  std::vector<SimBoard::Request> sent = bed.board().requests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(2 * c.beeps));
  std::vector<int> waits;
  // Each beep is a pair of requests, start at 2 * i and end at 2 * i + 1. With no beeper the loop
  // body never runs, so the shift by pin -1 is never evaluated.
  for (int i = 0; i < c.beeps; ++i) {
    const SimBoard::Request& start = sent[2 * i];
    const SimBoard::Request& end = sent[2 * i + 1];
    EXPECT_EQ(start.request, active);
    EXPECT_EQ(end.request, inactive);
    EXPECT_EQ(start.words, Words{1u << c.pin});
    EXPECT_GE((end.timeUs - start.timeUs) / 1000.0, c.lengthMs);
    if (i > 0) {
      EXPECT_GE((start.timeUs - sent[2 * i - 1].timeUs) / 1000.0, 250);
      waits.push_back(250);
    }
    waits.push_back(c.lengthMs);
  }
  // Two short beeps give 100, 250, 100: the pause lies between beeps, with none after the last.
  EXPECT_EQ(bed.board().pauses(), waits);
}

INSTANTIATE_TEST_SUITE_P(Models, Beeper, testing::ValuesIn(beepCases),
                         [](const testing::TestParamInfo<BeepCase>& info) { return info.param.name; });

TEST(HubReset, PulsesThePinsOfTheModel) {
  for (auto [model, mask] : {std::pair{Model::Ilex, 0x300000u}, std::pair{Model::Juniper, 0xf00000u},
                             std::pair{Model::Hazel, 0u}}) {
    SCOPED_TRACE(ModelTable::byModel(model).label);
    BoardBed bed(model, 4);
    bed.device().resetUsbHubs();
    // The masks are gathered with OR, so the test holds whether the pins are pulsed together or
    // one by one.
    uint32_t on = 0, off = 0;
    for (const SimBoard::Request& r : bed.requests(GPIO_PIN_ON)) on |= r.words.at(0);
    for (const SimBoard::Request& r : bed.requests(GPIO_PIN_OFF)) off |= r.words.at(0);
    // Every pin switched on is also switched off: pins 20 and 21 on Ilex, 20 to 23 on Juniper,
    // none on Hazel.
    EXPECT_EQ(on, mask);
    EXPECT_EQ(off, mask);
    EXPECT_EQ(bed.board().state().pins, 0u);
  }
}

TEST(PowerOff, PulsesPin31) {
  BoardBed bed(Model::Hazel, 4);
  bed.device().powerOff();
  ASSERT_EQ(bed.board().requests().size(), 2u);
  EXPECT_EQ(bed.requests(GPIO_PIN_ON).at(0).words, Words{1u << 31});
  EXPECT_EQ(bed.requests(GPIO_PIN_OFF).at(0).words, Words{1u << 31});
}

TEST(WpsPin, SevenDigitsOfTheMacAndTheChecksum) {
  const uint8_t mac[6] = {0x00, 0x0b, 0x3c, 0x12, 0x34, 0x56};
  // 0x123456 = 1193046; the checksum digit makes the weighted digit sum a multiple of 10.
  EXPECT_EQ(wpsDevicePin(mac), 11930464u);
  const uint8_t zero[6] = {};
  EXPECT_EQ(wpsDevicePin(zero), 0u);
}

}  // namespace
