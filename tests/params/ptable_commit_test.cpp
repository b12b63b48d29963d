// The immediate effects of a commit: USB port power, relay, fan, front display and the remote syslog task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "maint/sdcard.h"
#include "params/buildconfig.h"
#include "params/identity.h"
#include "params/ptable.h"
#include "platform/simboard.h"
#include "support/testutil.h"
#include "testtable.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"

using namespace testparams;

namespace {

// The simulated board lives as long as the process: the board driver client keeps its descriptor.
SimBoard& board() {
  static SimBoard* sim = [] {
    auto* made = new SimBoard();
    setGpioBackend(made);
    return made;
  }();
  return *sim;
}

struct PinRequest {
  bool on;
  uint32_t mask;
  bool operator==(const PinRequest& o) const { return on == o.on && mask == o.mask; }
};

std::ostream& operator<<(std::ostream& out, const PinRequest& r) {
  return out << (r.on ? "on " : "off ") << std::hex << r.mask;
}

class CommitEffects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root.file("proc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("dev").c_str(), 0755), 0);
    setIdentity(3);
    board();
    ASSERT_TRUE(gpioDevice().open());
    board().clearRequests();
    sdCardSlot.state.store(SD_NONE);
    table = makeTable();
  }
  void TearDown() override {
    if (Param* features = paramTable().find("sw_features")) dynamic_cast<IntParam*>(features)->setChecked(0);
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }

  // A Juniper board (front display, wide LED controller, fan) with the given number of physical ports.
  void setIdentity(int ports) {
    const std::string identity = "hw_project=" + std::to_string(buildconfig::modelCodeJuniper) +
                                 "\ndefault_name=PVZTEST\nusb_ports_phy=" + std::to_string(ports) + "\n";
    ASSERT_TRUE(writeWholeFile(root.file("proc/product_params"), identity));
    setRootPrefix(root.path());
    reloadDeviceIdentity();
  }

  std::vector<PinRequest> pinRequests() {
    std::vector<PinRequest> pins;
    for (const SimBoard::Request& r : board().requests()) {
      if (r.request == GPIO_PIN_ON || r.request == GPIO_PIN_OFF) {
        pins.push_back({r.request == GPIO_PIN_ON, r.words.empty() ? 0 : r.words[0]});
      }
    }
    return pins;
  }
  int countRequests(unsigned long number) {
    int n = 0;
    for (const SimBoard::Request& r : board().requests()) n += r.request == number;
    return n;
  }
  void commitAfter(std::initializer_list<std::pair<const char*, const char*>> sets) {
    for (const auto& [name, value] : sets) ASSERT_NE(table->find(name)->set(value), 0u) << name;
    board().clearRequests();
    table->commitChanges();
  }

  TempDir root;
  std::unique_ptr<ParamTable> table;
};

TEST_F(CommitEffects, PortPowerAndLeds) {
  commitAfter({{"kmb_ppwr_1", "off"}, {"kmb_ppwr_2", "off"}, {"kmb_ppwr_2", "on"}, {"kmb_ppwr_3", "fail"}});
  const std::vector<PinRequest> expected = {{false, 0x1}, {true, 0x2}, {false, 0x4}};
  EXPECT_EQ(pinRequests(), expected);
  EXPECT_EQ(countRequests(GPIO_WIDE_LED), 2) << "the LED of the failed port 3 stays as it was";
}

TEST_F(CommitEffects, PortsBeyondThePhysicalCountAreLeftAlone) {
  setIdentity(2);
  commitAfter({{"kmb_ppwr_3", "off"}, {"kmb_ppwr_2", "off"}});
  const std::vector<PinRequest> expected = {{false, 0x2}};
  EXPECT_EQ(pinRequests(), expected);
}

TEST_F(CommitEffects, Relay) {
  auto* features = dynamic_cast<IntParam*>(paramTable().find("sw_features"));
  ASSERT_NE(features, nullptr);
  features->setChecked(0x400000);
  const PinRequest relayOn{false, 1u << 29};  // the relay output is active low
  const PinRequest relayOff{true, 1u << 29};
  struct {
    std::initializer_list<std::pair<const char*, const char*>> sets;
    std::vector<PinRequest> pins;
  } steps[] = {
      // mode "eve": an event setting switches the relay off, a status setting does nothing
      {{{"relay_eve_net", "on"}}, {relayOff}},
      {{{"relay_stat_net", "on"}}, {}},
      {{{"relay_on", "on"}}, {}},
      // "fix" follows relay_on
      {{{"relay_ctrl", "fix"}}, {relayOn}},
      {{{"relay_on", "off"}}, {relayOff}},
      {{{"relay_eve_net", "off"}}, {}},
      // "stat": only status settings switch it off
      {{{"relay_ctrl", "stat"}}, {relayOff}},
      {{{"relay_eve_net", "on"}}, {}},
      {{{"relay_stat_net", "off"}}, {relayOff}},
  };
  int step = 0;
  for (const auto& s : steps) {
    commitAfter(s.sets);
    EXPECT_EQ(pinRequests(), s.pins) << "step " << step++;
  }
  auto* events = get<IntParam>(*table, "relay_eves");
  events->setValue(7);
  commitAfter({{"relay_ctrl", "eve"}});
  EXPECT_EQ(events->value(), 0) << "a change of the relay mode clears the relay events";
}

TEST_F(CommitEffects, Fan) {
  commitAfter({{"fan_on", "on"}});
  const std::vector<PinRequest> on = {{false, 1u << 30}};
  EXPECT_EQ(pinRequests(), on);
  commitAfter({{"fan_on", "off"}});
  const std::vector<PinRequest> off = {{true, 1u << 30}};
  EXPECT_EQ(pinRequests(), off);
}

TEST_F(CommitEffects, DisplayCodes) {
  StatusDisplay* display = gpioDevice().display();
  ASSERT_NE(display, nullptr);
  commitAfter({{"disp_sdc", "off"}});
  EXPECT_EQ(display->codes(), "");
  commitAfter({{"disp_sdc", "on"}});
  EXPECT_EQ(display->codes(), "E4") << "no card";
  commitAfter({{"disp_sdc", "off"}});
  EXPECT_EQ(display->codes(), "");
  sdCardSlot.state.store(SD_READ_ONLY);
  commitAfter({{"disp_sdc", "on"}});
  EXPECT_EQ(display->codes(), "E3");
  commitAfter({{"disp_sdc", "off"}});
  sdCardSlot.state.store(SD_USABLE);
  commitAfter({{"disp_sdc", "on"}});
  EXPECT_EQ(display->codes(), "") << "a usable card shows nothing";
  // Without power-input alarms and with the link present nothing is added; this test runs without an interface
  // in use, which counts as link on both ports.
  NetInterface* inUse = activeInterface;
  activeInterface = nullptr;
  commitAfter({{"disp_pwr", "off"}, {"disp_lnk", "off"}});
  commitAfter({{"disp_pwr", "on"}, {"disp_lnk", "on"}});
  EXPECT_EQ(display->codes(), "");
  activeInterface = inUse;
  commitAfter({{"disp_def", "A1"}});
  EXPECT_GT(countRequests(GPIO_DISPLAY), 0);
}

// A stand-in for the remote syslog task: it counts the network-changed messages it receives.
class SyslogListener : public Task {
 public:
  explicit SyslogListener(std::shared_ptr<std::atomic<int>> count) : Task("SysLogNg"), count_(std::move(count)) {}
  void run() override {
    for (;;) waitFor(-1);
  }
  uint32_t onMessage(const TaskMessage& msg) override {
    if (msg.flags & MSG_NET_CHANGED) ++*count_;
    return msg.flags;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST_F(CommitEffects, RemoteSyslogHearsOfItsSettings) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto* listener = new SyslogListener(count);
  ASSERT_GE(listener->start(64 * 1024), 0);
  ASSERT_TRUE(waitFor([] { return TaskTable::occupiedSlots() > 0; }));

  commitAfter({{"sys_name", "no syslog setting"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count->load(), 0);
  commitAfter({{"syslogng_port", "1514"}});
  EXPECT_TRUE(waitFor([&] { return count->load() == 1; }));
  commitAfter({{"monitoring", "on"}});
  EXPECT_TRUE(waitFor([&] { return count->load() == 2; }));

  TaskTable::postByName("SysLogNg", stopMessage);
  EXPECT_TRUE(waitFor([] { return TaskTable::occupiedSlots() == 0; }));
}

}  // namespace
