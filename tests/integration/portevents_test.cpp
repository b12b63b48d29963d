// Port events seen from a client host: the owner of a port whose key runs out is warned, then disconnected, and
// the port is free again; the monitor log tells the story.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed, int port) { return waitForAppliancePort(bed, port); }

// Polls the file until the text shows up.
std::string waitForText(const std::string& file, const std::string& text, int seconds) {
  std::string content;
  for (int i = 0; i < seconds * 10; ++i) {
    content = readWholeFile(file);
    if (content.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return content;
}

TEST(PortEvents, ClientHearsTheKeyExpiryWarningThenLosesThePort) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"kmb_accctrl_1", "key"},
                    {"kmb_pkkey_1", "sesame"},
                    {"kmb_pkvalid_1", "week"},
                    {"kmb_pkalive_1", "sMtWTFS:00:17:19:12:31:23"},
                    {"monitoring", "on"},
                    {"moniflags", "8"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
  // Two minutes before the key's last hour ends.
  const ShellRun clock = app.simctl("clock 2026-12-14 17:58:00");
  ASSERT_EQ(clock.status, 0) << clock.output;

  TempDir logs;
  const std::string holderLog = logs.file("holder.log");
  const pid_t holder = bed.startPeer({"stdbuf", "-oL", PVZ_USBCLIENT_BINARY, "--key", "sesame", "--name", "holder",
                                      appAddress, "import", "1", "--hold", "0"},
                                     holderLog);
  ASSERT_GT(holder, 0);
  std::string held = waitForText(holderLog, "import: done", 10);
  ASSERT_NE(held.find("import: done"), std::string::npos) << held;

  // The housekeeping task checks every 6 s.
  held = waitForText(holderLog, "port key expires in seconds:", 15);
  EXPECT_NE(held.find("message 19: port 1 (record 0): port key expires in seconds: 1"), std::string::npos) << held;
  ASSERT_EQ(app.simctl("clock 2026-12-14 18:00:01").status, 0);
  held = waitForText(holderLog, "port key expired", 15);
  EXPECT_NE(held.find("message 19: port 1 (record 0): port key expired 0"), std::string::npos) << held;
  EXPECT_LT(held.find("expires in seconds"), held.find("port key expired")) << "the warning came first";
  EXPECT_EQ(held.find("expires in seconds", held.find("expires in seconds") + 1), std::string::npos)
      << "warned once";

  // Free again: another client imports it (within the key's hours) without taking it from the holder.
  ASSERT_EQ(app.simctl("clock 2026-12-14 12:00:00").status, 0);
  const ShellRun second =
      bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --key sesame --name second " + appAddress + " import 1");
  EXPECT_NE(second.output.find("import: done"), std::string::npos) << second.output;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bed.stopPeer(holder);
  EXPECT_EQ(readWholeFile(holderLog).find("message 17"), std::string::npos) << readWholeFile(holderLog);

  const std::string log = app.monitorLog();
  EXPECT_NE(log.find("USB port: USB device (Simulated USB / Vendor test device / SIM0001) at USB port 1 has been "
                     "connected to user holder (198.018.000.001)."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("at USB port 1 has been disconnected for user holder (198.018.000.001)."), std::string::npos)
      << log;
  EXPECT_NE(log.find("has been connected to user second (198.018.000.001)."), std::string::npos) << log;
}

// The name a client sends with its import is its own choice: a line break in it forges no line of the log, and the
// port's owner shows it written out.
TEST(PortEvents, ClientNameWithALineBreakStaysOnItsLine) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"monitoring", "on"}, {"moniflags", "8"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();

  const ShellRun run = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) +
                                  " --name \"$(printf 'eve\\r\\n01 00:00:00 | UPO')\" " + appAddress + " import 1 2>&1");
  ASSERT_NE(run.output.find("import: done"), std::string::npos) << run.output;
  ASSERT_TRUE(app.waitForLog("has been connected to user eve", 10)) << app.monitorLog();
  const std::string log = app.monitorLog();
  EXPECT_NE(log.find("has been connected to user eve\\r\\n01 00:00:00 | UPO (198.018.000.001)."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n01 00:00:00 | UPO"), std::string::npos) << log;
}

}  // namespace
