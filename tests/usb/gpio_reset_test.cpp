// A long press of the reset button: the parameters go back to their defaults and the device restarts through
// ShutDown. Each case runs in a process of its own: the first ShutDown of a process is the only one that works,
// and it stops every task of the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/master.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "boardbed.h"
#include "usb/gpio_requests.h"

namespace {

using Words = std::vector<uint32_t>;

void check(bool ok, const char* what) {
  EXPECT_TRUE(ok) << what;
  if (!ok) fprintf(stderr, "FAILED: %s\n", what);
}

void countTerm(int) {}

void pressLong(Model model, int expectedType, int beeperPin) {
  eth0Interface.openSocket();
  struct sigaction action = {};
  action.sa_handler = countTerm;  // ShutDown's SIGTERMs reach the task threads here instead of ending the process
  sigaction(SIGTERM, &action, nullptr);

  BoardBed bed(model, 2, [](SimBoardConfig& config) { config.ledPinMask = 0x00030300; });
  mkdir(rootPath("/etc").c_str(), 0755);
  writeWholeFile(rootPath("/etc/params.dat"), " life = 3\n");
  auto* task = new GpioTask(&bed.device());
  task->start(32 * 1024);
  check(BoardBed::waitUntil([&] { return bed.device().ready(); }, 10000), "set-up finished");
  bed.board().clearRequests();

  check(bed.board().press(0, true), "pressed");
  check(BoardBed::waitUntil([] { return shutdowns.load() >= 1; }, 8000), "ShutDown ended");
  check(bed.device().longPresses(0) == 1, "one long press counted");
  check(access(rootPath("/etc/params.dat").c_str(), F_OK) != 0, "settings file removed");
  check(shutdownType.load() == expectedType, "shutdown type");
  check(waitTaskGone(task), "GPio stopped by the broadcast");

  // Every port LED blinks its second colour at 6 Hz; on this board ports 0 and 1 have LEDs.
  int blinking = 0;
  for (const SimBoard::Request& r : bed.requests(GPIO_LED_PATTERN)) {
    if (r.words == Words{1u << 16, 1, 3, 1, 166} || r.words == Words{1u << 17, 1, 3, 1, 166}) ++blinking;
  }
  check(blinking == 2, "ports 0 and 1 blink colour 2 at 6 Hz");
  // The beep runs on a thread of its own, which nothing orders with the shutdown.
  auto beeped = [&] {
    for (const SimBoard::Request& r : bed.board().requests())
      if ((r.request == GPIO_PIN_ON || r.request == GPIO_PIN_OFF) && r.words == Words{1u << beeperPin}) return true;
    return false;
  };
  if (beeperPin >= 0)
    check(BoardBed::waitUntil(beeped, 10000), "one short beep where there is a beeper");
  else
    check(!beeped(), "no beep without a beeper");
}

// Presses the button long on a board of that model and reports through the exit status.
void longPressScenario(Model model, int expectedType, int beeperPin) {
  std::string missing = withRunningEth0([&](NetnsBed*) { pressLong(model, expectedType, beeperPin); });
  if (!missing.empty()) ADD_FAILURE() << missing;
  fflush(stderr);
  _exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(ResetButton, LongPressResetsAndAsksForAColdRestart) {
  if (std::string why = runningEth0Unavailable(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(longPressScenario(Model::Hazel, 2, -1), testing::ExitedWithCode(0), "");
}

TEST(ResetButton, CedarRestartsWithoutTheColdRestartType) {
  if (std::string why = runningEth0Unavailable(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(longPressScenario(Model::Cedar, 0, 31), testing::ExitedWithCode(0), "");
}

}  // namespace
