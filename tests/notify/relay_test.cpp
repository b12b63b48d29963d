// The relay output by event code: event mode latches, state mode switches on and off, and only the relay models
// with relay_ctrl other than "fix" act.
#include "notify/relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "support/testclock.h"
#include "usb/boardbed.h"
#include "usb/gpio.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_requests.h"
#include "usb/gpio_system.h"

namespace {

constexpr int RELAY_PIN = 29;  // active low

time_t clock2026() { return 1796000000; }  // Dec 2026
time_t clock2010() { return 1262304000 + 86400 * 10; }

// Runs switchRelayOnEvent() against a simulated board. A test calls start() for a model, sets the
// relay parameters, and calls clear() before each sequence it measures. The outcome is then read
// from three places: the relay pin, the codes remembered in relay_eves, and the number of
// switching requests.
class Relay : public ::testing::Test {
 protected:
  void start(Model model) {
    bed_ = std::make_unique<BoardBed>(model, 4);
    setGpioBackend(&bed_->board());
    ASSERT_TRUE(gpioDevice().open());
  }
  void TearDown() override {
    setTestWallClock(nullptr);
    // The device is closed and the backend withdrawn before bed_ goes, because the backend is the
    // board inside it. The check on bed_ also lets this run twice, as happens when a test calls it
    // itself.
    if (bed_) {
      gpioDevice().close();
      setGpioBackend(nullptr);
    }
    bed_.reset();
  }
  // Relay off and no code remembered.
  void clear() {
    setParamText("relay_eves", "0");
    gpioDevice().setRelay(false);
    // Comes last, so that the request made by setRelay(false) is not counted by switches().
    bed_->board().clearRequests();
  }
  // relay_eves holds the remembered codes as a decimal bit mask: 0x11000 reads as "69632".
  uint32_t eves() const { return static_cast<uint32_t>(atoi(paramText("relay_eves").c_str())); }
  bool relayOn() const { return !(bed_->board().state().pins & (1u << RELAY_PIN)); }
  size_t switches() const { return bed_->requests(GPIO_PIN_ON).size() + bed_->requests(GPIO_PIN_OFF).size(); }

  std::unique_ptr<BoardBed> bed_;
};

TEST_F(Relay, EventModeSwitchesOnForTheMatchingValueOnly) {
  struct Case {
    uint32_t code;
    const char* param;
    const char* value;
    bool acts;
  };
  // The value must match the port or direction of the code: 0x1000 is port 1, so "1" acts and "2"
  // does not, while "any" acts for both ports. In the last row 0x800 has no match in relay_eve_sd,
  // although 0x400 acts on the same value.
  const Case cases[] = {
      {0x1, "relay_eve_start", "warm", true},      {0x2, "relay_eve_net", "netoff", true},
      {0x4, "relay_eve_net", "neton", true},       {0x2, "relay_eve_net", "neton", false},
      {0x10, "relay_eve_1pwr", "pwron", true},     {0x40, "relay_eve_1pwr", "pwroff", true},
      {0x20, "relay_eve_2pwr", "pwron", true},     {0x80, "relay_eve_2pwr", "pwroff", true},
      {0x80, "relay_eve_2pwr", "pwron", false},    {0x100, "relay_eve_sd", "sdin", true},
      {0x200, "relay_eve_sd", "sdout", true},      {0x400, "relay_eve_sd", "sderr", true},
      {0x1000, "relay_eve_ucon", "1", true},       {0x1000, "relay_eve_ucon", "2", false},
      {0x10000, "relay_eve_ucon", "2", true},      {0x10000, "relay_eve_ucon", "any", true},
      {0x2000, "relay_eve_udis", "any", true},     {0x20000, "relay_eve_udis", "1", false},
      {0x4000, "relay_eve_uact", "1", true},       {0x40000, "relay_eve_uact", "2", true},
      {0x8000, "relay_eve_udea", "any", true},     {0x80000, "relay_eve_udea", "2", true},
      {0x80000, "relay_eve_udea", "off", false},   {0x800, "relay_eve_sd", "sderr", false},
  };
  start(Model::Gorse);
  ParamOverride mode("relay_ctrl", "eve");
  for (const Case& c : cases) {
    ParamOverride value(c.param, c.value);
    clear();
    switchRelayOnEvent(c.code);
    EXPECT_EQ(relayOn(), c.acts) << std::hex << c.code << " " << c.value;
    // A code that does not act is not remembered either.
    EXPECT_EQ(eves(), c.acts ? c.code : 0u) << std::hex << c.code << " " << c.value;
  }
}

TEST_F(Relay, EventModeLatchesUntilTheCodesAreCleared) {
  start(Model::Gorse);
  ParamOverride mode("relay_ctrl", "eve");
  ParamOverride value("relay_eve_ucon", "2");
  clear();
  switchRelayOnEvent(RELAY_USB2_CONNECTED);
  EXPECT_TRUE(relayOn());
  EXPECT_EQ(switches(), 1u);
  switchRelayOnEvent(RELAY_USB2_CONNECTED);
  EXPECT_EQ(switches(), 1u) << "a code already in relay_eves changes nothing";
  // Clearing the parameter alone arms the code again. The relay is still on from before, yet the
  // next event sends a second request.
  ASSERT_TRUE(setParamText("relay_eves", "0"));
  switchRelayOnEvent(RELAY_USB2_CONNECTED);
  EXPECT_EQ(switches(), 2u);
}

TEST_F(Relay, StateModeFollowsTheStateAndSwapsTheOppositeCode) {
  start(Model::Gorse);
  ParamOverride mode("relay_ctrl", "stat");
  ParamOverride net("relay_stat_net", "neton");
  clear();
  switchRelayOnEvent(RELAY_NETWORK_ON);
  EXPECT_TRUE(relayOn());
  EXPECT_EQ(eves(), 0x4u);
  switchRelayOnEvent(RELAY_NETWORK_ON);
  EXPECT_EQ(switches(), 1u) << "a second link-up in a row changes nothing";
  // Off replaces on in the mask: 0x4 goes, 0x2 comes, and the relay drops because only "neton" is
  // set to hold it.
  switchRelayOnEvent(RELAY_NETWORK_OFF);
  EXPECT_FALSE(relayOn());
  EXPECT_EQ(eves(), 0x2u) << "the opposite code is removed";
  switchRelayOnEvent(RELAY_NETWORK_ON);
  EXPECT_TRUE(relayOn());

  ParamOverride con("relay_stat_ucon", "2"), dis("relay_stat_udis", "any");
  clear();
  switchRelayOnEvent(RELAY_USB2_CONNECTED);
  EXPECT_TRUE(relayOn()) << "both match: on";
  switchRelayOnEvent(RELAY_USB1_CONNECTED);
  EXPECT_FALSE(relayOn()) << "port 1 matches only the off parameter";
  // 0x10000 for port 2 and 0x1000 for port 1 are not opposites, so both stay in the mask.
  EXPECT_EQ(eves(), 0x11000u);

  for (uint32_t code : {0x1u, 0x10u, 0x80u, 0x100u, 0x400u}) {
    clear();
    switchRelayOnEvent(code);
    EXPECT_EQ(switches(), 0u) << std::hex << code << ": no state rule";
    EXPECT_EQ(eves(), 0u);
  }
}

TEST_F(Relay, NothingActsWithoutTheFeatureOrInFixedMode) {
  // Each model lacks just one condition: Cedar is in event mode but has no relay feature, and
  // Gorse has the relay but is fixed.
  for (Model model : {Model::Cedar, Model::Gorse}) {
    start(model);
    ParamOverride mode("relay_ctrl", model == Model::Gorse ? "fix" : "eve");
    ParamOverride value("relay_eve_start", "warm");
    clear();
    switchRelayOnEvent(RELAY_START);
    EXPECT_EQ(switches(), 0u);
    EXPECT_EQ(eves(), 0u);
    // Takes this model's bed down before start() builds the next one. The framework's own call
    // afterwards finds bed_ empty.
    TearDown();
  }
}

TEST_F(Relay, TheTableRowGetsCalendarTimeOrUptimeBefore2016) {
  start(Model::Gorse);
  ParamOverride mode("relay_ctrl", "eve");
  ParamOverride value("relay_eve_sd", "sdout");
  auto row = [](uint32_t code) {
    // The table ends with a row of code 0, so an unknown code gives null, which the test rules out
    // before it reads a row.
    for (RelayEventRow* r = relayEventTable; r->code; ++r)
      if (r->code == code) return r;
    return static_cast<RelayEventRow*>(nullptr);
  };
  ASSERT_NE(row(RELAY_SD_OUT), nullptr);
  EXPECT_STREQ(row(RELAY_SD_OUT)->text, "SD card disconnected");
  clear();
  setTestWallClock(clock2026);
  switchRelayOnEvent(RELAY_SD_OUT);
  EXPECT_EQ(row(RELAY_SD_OUT)->time, static_cast<uint32_t>(clock2026()));
  // Without this the code would still be in relay_eves, and the second event would change nothing.
  clear();
  setTestWallClock(clock2010);
  switchRelayOnEvent(RELAY_SD_OUT);
  // Ticks are hundredths of a second, so the row holds seconds since start. A calendar time from
  // 2010, about 1.26 billion, would lie far above this bound.
  EXPECT_LE(row(RELAY_SD_OUT)->time, getTicks() / 100);
  EXPECT_EQ(relayEventTable[RELAY_EVENT_ROWS - 1].code, 0u) << "the table ends with code 0";
}

}  // namespace
