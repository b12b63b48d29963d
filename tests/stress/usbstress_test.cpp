// The USB server under random plug, unplug, import, take-over, release, transfers and disconnects from several
// clients at once (pvz-usb-stress), and afterwards: every client task gone, no descriptor or thread more than
// before, memory back near where it was, and no sanitizer report from the program (this test runs in the
// AddressSanitizer and ThreadSanitizer trees too, against the pvz-sim built there).
//
// PVZ_STRESS_SECONDS sets the length of the run (default 6; tools/usb-stress runs the long form).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "procstat.h"
#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed) { return waitForAppliancePort(bed, 9200, 600); }

ShellRun stress(NetnsBed& bed, const Appliance& app, double seconds, unsigned seed) {
  return bed.inPeer(std::string(PVZ_USBSTRESS_BINARY) + " --host " + appAddress + " --root " + app.root() +
                    " --seconds " + std::to_string(seconds) + " --clients 6 --ports 4-7 --seed " +
                    std::to_string(seed));
}

// The program's usage, its descriptors counted without the simulated board's request log: on rotation the board
// keeps the previous file open for writers that still hold it.
ProcessUsage usage(pid_t pid) {
  ProcessUsage u = readProcessUsage(pid);
  const std::string list = listDescriptors(pid);
  for (size_t at = list.find("/sim/board.log"); at != std::string::npos; at = list.find("/sim/board.log", at + 1))
    --u.descriptors;
  return u;
}

// Polls until the program holds no more descriptors and threads than `limit`; the last reading.
ProcessUsage settle(pid_t pid, const ProcessUsage& limit, int seconds) {
  ProcessUsage now = usage(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while ((now.descriptors > limit.descriptors || now.threads > limit.threads) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = usage(pid);
  }
  return now;
}

std::string lastLines(const std::string& text, int count) {
  size_t at = text.size();
  for (int i = 0; i <= count && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

TEST(UsbStress, RandomClientsAndDevicesLeaveNothingBehind) {
  REQUIRE_APPLIANCE_BED(bed);
  const char* setting = getenv("PVZ_STRESS_SECONDS");
  const double seconds = setting ? atof(setting) : 6;
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();

  // A first short round makes whatever the program creates once (TLS contexts, thread arenas, device threads);
  // what it holds after that round is the baseline.
  const ShellRun warmUp = stress(bed, app, 1.5, 1);
  ASSERT_EQ(warmUp.status, 0) << warmUp.output;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcessUsage before = usage(app.pid());
  ASSERT_TRUE(before.valid);
  const std::string descriptorsBefore = listDescriptors(app.pid());

  const ShellRun run = stress(bed, app, seconds, 2);
  EXPECT_EQ(run.status, 0) << run.output << "\nthe program's log ends:\n" << lastLines(app.monitorLog(), 60)
                           << "\nits error output ends:\n" << lastLines(app.standardError(), 30);
  EXPECT_NE(run.output.find(" imports, "), std::string::npos) << run.output;
  std::printf("%s", run.output.c_str());

  const ProcessUsage after = settle(app.pid(), before, 20);
  ASSERT_TRUE(after.valid) << app.standardError();
  EXPECT_LE(after.descriptors, before.descriptors) << "before:\n" << descriptorsBefore
                                                   << "after:\n" << listDescriptors(app.pid());
  EXPECT_LE(after.threads, before.threads) << "before: " << describeUsage(before)
                                           << "\nafter:  " << describeUsage(after);
  // The sanitizers keep freed memory in quarantine; their own leak check at exit stands for this one there.
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, before.rssKiB + 8 * 1024) << "before: " << describeUsage(before)
                                                      << "\nafter:  " << describeUsage(after);
  }
  std::printf("server before: %s\nserver after:  %s\n", describeUsage(before).c_str(), describeUsage(after).c_str());

  // The server still lists and imports.
  const ShellRun list = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " " + appAddress + " import 1");
  EXPECT_NE(list.output.find("import: done"), std::string::npos) << list.output;

  app.signal(SIGTERM);
  EXPECT_NE(app.waitExit(60), -1) << "the program did not end after SIGTERM";
  EXPECT_EQ(sanitizerReports(app.standardError()), "");
}

}  // namespace
