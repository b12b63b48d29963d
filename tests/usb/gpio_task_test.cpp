// The task "GPio": the board's set-up, the staggered ports-on sequence, the buttons, and the starts that leave
// the ready flag down.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/netif.h"
#include "base/rootpath.h"
#include "boardbed.h"
#include "net/wlan.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/wpactrl.h"
#include "usb/gpio_requests.h"

namespace {

using Words = std::vector<uint32_t>;

struct PortsOnCase {
  const char* name;
  Model model;
  int ports;
  std::vector<std::vector<int>> groups;  // port indexes switched together, 500 ms apart
  int failPort;                          // kmb_ppwr_(failPort + 1) is "fail"; -1 none
  int offPort;                           // kmb_ppwr_(offPort + 1) is "off"; -1 none
  unsigned long ledRequest;
  Words failLedWords;
};

const PortsOnCase portsOnCases[] = {
    // Juniper: five groups; port 3 (index 2) failed blinks its second LED at 2 Hz on the wide controller.
    {"JuniperFiveGroups", Model::Juniper, 7, {{0, 5}, {1, 6}, {2}, {3}, {4}}, 2, 5, GPIO_WIDE_LED,
     {1u << 18, 0, 0, 1, 0, 0, 3, 1, 500}},
    // Ilex: four groups.
    {"IlexFourGroups", Model::Ilex, 6, {{0, 4}, {1, 5}, {2}, {3}}, 4, -1, GPIO_LED_PATTERN,
     {1u << 20, 1, 3, 1, 500}},
    // Every other model: one port a step.
    {"HazelOnePortAStep", Model::Hazel, 3, {{0}, {1}, {2}}, -1, 1, 0, {}},
};

void PrintTo(const PortsOnCase& c, std::ostream* os) { *os << c.name; }

class PortsOn : public testing::TestWithParam<PortsOnCase> {};

TEST_P(PortsOn, StaggeredGroupsWithAFailedPortBlinking) {
  const PortsOnCase& c = GetParam();
  BoardBed bed(c.model, c.ports);
  if (c.model != Model::Juniper) {
    ASSERT_EQ(bed.device().readBoardMasks(), 1);
  }
  std::vector<std::unique_ptr<ParamOverride>> states;
  if (c.failPort >= 0)
    states.push_back(std::make_unique<ParamOverride>(("kmb_ppwr_" + std::to_string(c.failPort + 1)).c_str(), "fail"));
  if (c.offPort >= 0)
    states.push_back(std::make_unique<ParamOverride>(("kmb_ppwr_" + std::to_string(c.offPort + 1)).c_str(), "off"));
  bed.board().clearRequests();

  runInTask([&] { bed.device().portsOn(); });

  std::vector<SimBoard::Request> pins;
  for (const SimBoard::Request& r : bed.board().requests())
    if (r.request == GPIO_PIN_ON || r.request == GPIO_PIN_OFF) pins.push_back(r);
  ASSERT_EQ(pins.size(), static_cast<size_t>(c.ports));
  size_t next = 0;
  const uint64_t start = pins[0].timeUs;
  for (size_t step = 0; step < c.groups.size(); ++step) {
    for (int port : c.groups[step]) {
      SCOPED_TRACE("port index " + std::to_string(port));
      const SimBoard::Request& r = pins[next++];
      EXPECT_EQ(r.words, Words{1u << port});
      const bool on = port != c.failPort && port != c.offPort;
      EXPECT_EQ(r.request, on ? GPIO_PIN_ON : GPIO_PIN_OFF);
      EXPECT_NEAR((r.timeUs - start) / 1000.0, 500.0 * step, 120);
    }
  }
  uint32_t expectedPins = 0;
  for (int port = 0; port < c.ports; ++port)
    if (port != c.failPort && port != c.offPort) expectedPins |= 1u << port;
  EXPECT_EQ(bed.board().state().pins, expectedPins);

  if (c.failPort < 0) {
    EXPECT_TRUE(bed.requests(GPIO_LED_PATTERN).empty());
    EXPECT_TRUE(bed.requests(GPIO_WIDE_LED).empty());
    return;
  }
  std::vector<SimBoard::Request> leds = bed.requests(c.ledRequest);
  ASSERT_EQ(leds.size(), 1u);
  EXPECT_EQ(leds[0].words, c.failLedWords);
}

INSTANTIATE_TEST_SUITE_P(Models, PortsOn, testing::ValuesIn(portsOnCases),
                         [](const testing::TestParamInfo<PortsOnCase>& info) { return info.param.name; });

TEST(PortsOnContext, NeedsATask) {
  BoardBed bed(Model::Hazel, 2);
  testing::internal::CaptureStderr();
  bed.device().portsOn();
  EXPECT_EQ(bed.device().init(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "portsOn ERROR no Task context?! STOP\ninit ERROR no Task context?! STOP\n");
  EXPECT_TRUE(bed.board().requests().empty());
}

// Runs "GPio" over the bed's device until the test ends it.
class RunningGpio {
 public:
  explicit RunningGpio(GpioDevice& device) : task_(new GpioTask(&device)) { id_ = task_->start(32 * 1024); }
  ~RunningGpio() { stop(); }
  int id() const { return id_; }
  bool stop() {
    if (!task_) return true;
    TaskTable::postById(id_, stopMessage);
    bool gone = waitTaskGone(task_);
    task_ = nullptr;
    return gone;
  }
  bool gone(int ms) { return waitTaskGone(task_, ms); }

 private:
  GpioTask* task_;
  int id_ = -1;
};

std::vector<std::string> requestNames(const std::vector<SimBoard::Request>& requests) {
  std::vector<std::string> names;
  for (const SimBoard::Request& r : requests) {
    char text[64];
    snprintf(text, sizeof text, "%s:%#lx", r.device.c_str(), r.request);
    names.push_back(r.request ? text : r.device + ":" + r.event);
  }
  return names;
}

int buttonCount() { return dynamic_cast<IntParam*>(paramTable().find("button_cnt"))->value(); }

// Model Elm: a single LED, so the set-up is short; a short press of its button starts WPS.
TEST(GpioTaskRun, ElmSetsUpServesPortsOnAndStartsWpsOnAShortPress) {
  std::string skip = withRunningEth0([&](NetnsBed*) {
    BoardBed bed(Model::Elm, 2);
    ParamOverride address("ip_addr", "0.0.0.0");
    RunningGpio gpio(bed.device());
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().ready(); }, 10000));

    std::vector<std::string> names = requestNames(bed.board().requests());
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "gpio:0x80140ac9");
    EXPECT_EQ(names[1], "gpio:0x80040ac1");
    const auto buttonMask = std::find(names.begin(), names.end(), "button0:0x80145c00");
    ASSERT_NE(buttonMask, names.end());
    EXPECT_EQ(*(buttonMask + 1), "button0:0x40145c01");
    EXPECT_EQ(*(buttonMask + 2), "button0:close");
    EXPECT_EQ(bed.board().state().buttonTiming, (std::array<uint32_t, 5>{1, 0, 5000, 5050, 0}));
    EXPECT_EQ(bed.device().buttonMask(), 1u);
    EXPECT_EQ(bed.device().ledPinMask(), 0x2u);

    // No address yet: the status LED shows the no-address pattern.
    ASSERT_TRUE(BoardBed::waitUntil([&] { return !bed.requests(GPIO_LED_PATTERN).empty() &&
                                                 bed.requests(GPIO_LED_PATTERN).back().words ==
                                                     Words{2, 21, 1023, 1, 250}; }));

    ASSERT_EQ(TaskTable::postById(gpio.id(), portsOnMessage), 0);
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.board().state().pins == 0x3; }));

    // The push-button exchange reaches the supplicant, which accepts it.
    ScriptedWpaServer supplicant(rootPath(wlanControlSocket));
    ASSERT_TRUE(supplicant.ok());
    ParamOverride pushButton("btn_wps_pbc", "on");
    const int pressesBefore = buttonCount();
    ASSERT_TRUE(bed.board().press(0, false));
    ASSERT_TRUE(supplicant.waitFor("WPS_PBC", 10));
    EXPECT_EQ(bed.device().shortPresses(0), 1);
    EXPECT_EQ(buttonCount(), pressesBefore + 1);
    EXPECT_TRUE(BoardBed::waitUntil([&] { return wpsState() == 1; }));
    EXPECT_TRUE(gpio.stop());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Any other model: a short press only counts.
TEST(GpioTaskRun, ShortPressOnlyCountsElsewhere) {
  std::string skip = withRunningEth0([&](NetnsBed*) {
    BoardBed bed(Model::Hazel, 2, [](SimBoardConfig& config) { config.ledPinMask = 0x00010100; });
    RunningGpio gpio(bed.device());
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().ready(); }, 10000));
    ScriptedWpaServer supplicant(rootPath(wlanControlSocket));
    ASSERT_TRUE(supplicant.ok());
    ASSERT_TRUE(bed.board().press(0, false));
    ASSERT_TRUE(bed.board().press(0, false));
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().shortPresses(0) == 2; }));
    EXPECT_EQ(bed.device().longPresses(0), 0);
    usleep(300000);
    EXPECT_TRUE(supplicant.received().empty()) << "no WPS exchange";
    EXPECT_TRUE(gpio.stop());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(GpioTaskRun, WithoutButtonDevicesTheMaskIsAllOnesAndPortsOnIsServed) {
  std::string skip = withRunningEth0([&](NetnsBed*) {
    BoardBed bed(Model::Elm, 2, [](SimBoardConfig& config) { config.buttons = 0; });
    RunningGpio gpio(bed.device());
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().ready(); }, 10000));
    EXPECT_EQ(bed.device().buttonMask(), 0xffffffffu);
    ASSERT_EQ(TaskTable::postById(gpio.id(), portsOnMessage), 0);
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.board().state().pins == 0x3; }));
    EXPECT_TRUE(gpio.stop());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(GpioTaskRun, FailedMaskReadLeavesTheReadyFlagDownAndEndsTheTask) {
  BoardBed bed(Model::Elm, 2);
  bed.board().failRequest(GPIO_READ_MASK, -1);
  RunningGpio gpio(bed.device());
  EXPECT_TRUE(gpio.gone(kHangMs));
  EXPECT_FALSE(bed.device().ready());
  EXPECT_EQ(bed.device().buttonMask(), 0u);
  EXPECT_TRUE(bed.requests(GPIO_PIN_ON).empty());
}

// Without a link the set-up shows E5 blinking on the front display and keeps stepping the display until the link
// comes; then the code goes.
TEST(GpioTaskRun, JuniperShowsE5UntilTheLinkComes) {
  NetnsBed net;
  if (!net.usable()) GTEST_SKIP() << net.why();
  ASSERT_EQ(net.inPeer("ip link set " + net.peerInterface() + " down").status, 0);
  net.runInAppliance([&] {
    eth0Interface.openSocket();
    eth0Interface.up();
    // Right after "up" the kernel may still report the link state unknown, which counts as running.
    ASSERT_TRUE(BoardBed::waitUntil([] { return !eth0Interface.isRunning(); }, kHangMs));
    BoardBed bed(Model::Juniper, 2);
    ParamOverride erVals("disp_erVals", "");
    RunningGpio gpio(bed.device());
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().ready(); }, 10000));
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.device().display()->codes() == "E5"; }));
    // The rotation shows the default text every other second, so the code is looked for among all that was shown.
    const Words e5 = {static_cast<uint32_t>('E') << 24 | static_cast<uint32_t>('5') << 8, 11, 15, 1, 200};
    const std::vector<SimBoard::Request> shown = bed.requests(GPIO_DISPLAY);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const SimBoard::Request& r) { return r.words == e5; }));
    const size_t inputReads = bed.requests(GPIO_INPUTS).size();
    ASSERT_TRUE(BoardBed::waitUntil([&] { return bed.requests(GPIO_INPUTS).size() >= inputReads + 2; }));

    ASSERT_EQ(net.inPeer("ip link set " + net.peerInterface() + " up").status, 0);
    // The slot empties before the parameter is written, outside the driver's lock: wait for both.
    EXPECT_TRUE(BoardBed::waitUntil([&] {
      return bed.device().display()->codes().empty() && paramTable().find("disp_erVals")->savedText().empty();
    }, 20000)) << "codes \"" << bed.device().display()->codes() << "\", disp_erVals \""
        << paramTable().find("disp_erVals")->savedText() << "\"";
    EXPECT_TRUE(gpio.stop());
  });
}

}  // namespace
