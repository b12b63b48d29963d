// The start-up's choice between the wired and the wireless interface, as the rest of the system sees it.
#include "base/master.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "base/netif.h"
#include "base/task.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// The process's table at the state a model's start leaves it in: wifi as given, hidden where the model lacks it.
class InterfaceChoice : public ::testing::Test {
 protected:
  void TearDown() override {
    wifi()->clearFlags(ParamFlags::notAvailable);
    wifi()->set("on");
    onAir()->setValue(0);
    activeInterface = &eth0Interface;
  }
  static Param* wifi() { return paramTable().findDefined("wifi"); }
  static IntParam* onAir() { return dynamic_cast<IntParam*>(paramTable().findDefined("wifi_onair")); }
};

}  // namespace

TEST_F(InterfaceChoice, ActiveInterfaceAndWifiOnAirFollowTheChoice) {
  struct Case {
    const char* what;
    Model model;
    const char* wifi;  // null: the model lacks the parameter
    bool useLan;
    const char* active;
    int onAir;
    int wlanTasks;  // "WLan" and "WpaCfg" tasks started
  };
  const Case cases[] = {
      {"Elm without a wifi switch, WLAN chosen", Model::Elm, nullptr, false, "wlan0", 1, 2},
      {"Fir with wifi on, WLAN chosen", Model::Fir, "on", false, "wlan0", 1, 2},
      {"Fir with wifi on, wired link found", Model::Fir, "on", true, "eth0", 0, 1},
      {"Fir with wifi off", Model::Fir, "off", true, "eth0", 0, 0},
      {"a wired model", Model::Juniper, "on", true, "eth0", 0, 0},
  };
  ASSERT_NE(wifi(), nullptr);
  ASSERT_NE(onAir(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onAir()->setValue(c.onAir ? 0 : 1);
    wifi()->clearFlags(ParamFlags::notAvailable);
    // A settings file may hold a value for a parameter that the model lacks: it must not count.
    wifi()->set(c.wifi ? c.wifi : "off");
    if (!c.wifi) wifi()->addFlags(ParamFlags::notAvailable);
    const ModelInfo& model = ModelTable::byModel(c.model);
    EXPECT_EQ(wlanSwitchedOn(model), c.wifi == nullptr || std::string(c.wifi) == "on");
    const int tasksBefore = TaskTable::occupiedSlots();
    activateInterface(model, c.useLan);
    ASSERT_NE(activeInterface, nullptr);
    EXPECT_STREQ(activeInterface->name(), c.active);
    EXPECT_EQ(onAir()->value(), c.onAir);
    EXPECT_EQ(TaskTable::occupiedSlots() - tasksBefore, c.wlanTasks);
  }
  // This machine has no radio, so no supplicant answers: the WLAN tasks give up after their tries and end.
  const auto start = std::chrono::steady_clock::now();
  while (TaskTable::occupiedSlots() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    usleep(100000);
  EXPECT_EQ(TaskTable::occupiedSlots(), 0);
}
