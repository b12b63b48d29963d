// Timed power-off of the ports on the process's board: off at once, back on when the deadline has passed, and
// only while the port's parameter still asks for power.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/rootpath.h"
#include "base/task.h"
#include "platform/simboard.h"
#include "support/testutil.h"
#include "usb/boardbed.h"
#include "usb/gpio.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_requests.h"
#include "usb/portpower.h"

namespace {

class PortPowerTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    setRootPrefix(root_.path());
    board_ = std::make_unique<SimBoard>();
    ASSERT_TRUE(board_->install());
    setGpioBackend(board_.get());
    ASSERT_TRUE(gpioDevice().open());
  }
  void TearDown() override {
    gpioDevice().close();
    setGpioBackend(nullptr);
  }
  bool pinOn(int pin) const { return (board_->state().pins >> pin) & 1; }

  TempDir root_;
  std::unique_ptr<SimBoard> board_;
};

TEST_F(PortPowerTimer, OffNowBackOnAfterTheDeadline) {
  ParamOverride power("kmb_ppwr_2", "on");
  gpioDevice().setPin(1, true);
  // A second ahead, so that a test thread the machine holds up still ticks before it.
  startPortPowerOff(1, 100);
  EXPECT_FALSE(pinOn(1));
  const uint64_t deadline = portPowerOffDeadline(1);
  EXPECT_NE(deadline, 0u);
  tickPortPowerTimers();
  ASSERT_LT(getTicks(), deadline) << "the test was held up past the deadline; nothing was shown";
  EXPECT_FALSE(pinOn(1)) << "the deadline has not passed";
  while (getTicks() <= deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tickPortPowerTimers();
  EXPECT_TRUE(pinOn(1));
  EXPECT_EQ(portPowerOffDeadline(1), 0u);
}

TEST_F(PortPowerTimer, PortThatFailedOrWasSwitchedOffStaysOff) {
  for (const char* state : {"fail", "off"}) {
    ParamOverride power("kmb_ppwr_3", "on");
    startPortPowerOff(2, 1);
    {
      ParamOverride changed("kmb_ppwr_3", state);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      tickPortPowerTimers();
      EXPECT_FALSE(pinOn(2)) << state;
      EXPECT_EQ(portPowerOffDeadline(2), 0u) << "the deadline is served all the same";
    }
  }
}

TEST_F(PortPowerTimer, IndexesBeyondTheTableAreIgnored) {
  const auto before = board_->requests().size();
  startPortPowerOff(20, 10);
  startPortPowerOff(-1, 10);
  EXPECT_EQ(board_->requests().size(), before);
}

}  // namespace
