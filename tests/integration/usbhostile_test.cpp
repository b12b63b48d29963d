// Hostile clients of the USB server: connections held up to the server's limit, silent ones, ones that stop in
// the middle of a request and ones that send garbage. A well-behaved client must still list and import.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed) { return waitForAppliancePort(bed); }

ShellRun client(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --timeout 3000 " + appAddress + " " + words);
}

// Starts pvz-usb-stress in one of its holding modes; the number of connections it holds once it says so, or -1.
int startHolder(NetnsBed& bed, TempDir& logs, const std::string& mode, int count, pid_t* pid) {
  const std::string log = logs.file(mode + ".log");
  *pid = bed.startPeer({PVZ_USBSTRESS_BINARY, "--host", appAddress, mode, std::to_string(count)}, log);
  for (int i = 0; i < 200; ++i) {
    const std::string text = readWholeFile(log);
    const size_t at = text.find("holding ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) return atoi(text.c_str() + at + 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

Appliance::Options fourPorts() {
  Appliance::Options options;
  options.model = "Maple";  // 4 physical ports: at most 9 client connections
  return options;
}

TEST(UsbHostileClients, ClientsThatSayWhoTheyAreAreHeldUpToTheLimit) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, fourPorts());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();

  TempDir logs;
  pid_t holder = -1;
  EXPECT_EQ(startHolder(bed, logs, "hold", 20, &holder), 9);
  // The tenth is closed at once, also after the grace a silent one would have.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const ShellRun refused = client(bed, "list");
  EXPECT_NE(refused.status, 0) << refused.output;
  bed.stopPeer(holder);

  ShellRun list;
  for (int i = 0; i < 50 && list.status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    list = client(bed, "list");
  }
  EXPECT_EQ(list.status, 0) << list.output;
}

TEST(UsbHostileClients, SilentCutOffAndGarbageConnectionsCannotKeepAClientOut) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, fourPorts());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();

  TempDir logs;
  pid_t garbage = -1, partial = -1, silent = -1;
  EXPECT_GE(startHolder(bed, logs, "garbage", 5, &garbage), 0);
  EXPECT_GE(startHolder(bed, logs, "partial", 4, &partial), 1);
  // Silent connections fill what is left of the limit.
  EXPECT_GE(startHolder(bed, logs, "silent", 20, &silent), 1);

  // Three seconds after it came, the oldest of those that never said who they are gives way to a new client.
  ShellRun list;
  for (int i = 0; i < 60 && list.status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    list = client(bed, "list");
  }
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("port 1 (record 0): 0525:a4a0"), std::string::npos) << list.output;
  const ShellRun import = client(bed, "import 1");
  EXPECT_NE(import.output.find("import: done"), std::string::npos) << import.output;

  bed.stopPeer(silent);
  bed.stopPeer(partial);
  bed.stopPeer(garbage);
  EXPECT_TRUE(app.running()) << app.standardError();
}

}  // namespace
