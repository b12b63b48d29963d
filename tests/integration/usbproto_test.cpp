// The USB server protocol seen from a client host through the project's USB client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

#define REQUIRE_BED(bed)                                        \
  NetnsBed bed("198.18.0.1/24");                                \
  if (!bed.usable()) GTEST_SKIP() << bed.why();                 \
  if (!mountUnavailableReason().empty()) GTEST_SKIP() << mountUnavailableReason()

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed, int port) {
  for (int i = 0; i < 300; ++i) {
    if (bed.inPeer("timeout 1 bash -c 'exec 3<>/dev/tcp/" + std::string(appAddress) + "/" + std::to_string(port) +
                   "'")
            .status == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

ShellRun client(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " " + words);
}

TEST(UsbProtocol, ListImportTakeOverAndRelease) {
  REQUIRE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9443)) << app.standardError();
  const std::string host = std::string(appAddress) + " ";

  // The three devices plugged by default: testdev, keyboard, storage.
  const ShellRun list = client(bed, host + "list");
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("port 1 (record 0): 0525:a4a0"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("port 2 (record 1): 046d:c31c  USB 1.10  low speed"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("port 3 (record 2): 0781:5583"), std::string::npos) << list.output;

  const ShellRun tlsList = client(bed, "--tls --no-verify " + host + "list");
  EXPECT_NE(tlsList.output.find("port 3 (record 2): 0781:5583"), std::string::npos) << tlsList.output;

  // A holder keeps port 2; another client takes it over and the holder hears message 17.
  TempDir logs;
  const std::string holderLog = logs.file("holder.log");
  const pid_t holder = bed.startPeer({"stdbuf", "-oL", PVZ_USBCLIENT_BINARY, "--name", "holder", appAddress, "import", "2", "--hold",
                                      "0"},
                                     holderLog);
  ASSERT_GT(holder, 0);
  std::string held;
  for (int i = 0; i < 50 && held.find("import: done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = readWholeFile(holderLog);
  }
  ASSERT_NE(held.find("import: done"), std::string::npos) << held;
  const ShellRun takeOver = client(bed, "--tls --no-verify " + host + "release 2 --import");
  EXPECT_NE(takeOver.output.find("import: done"), std::string::npos) << takeOver.output;
  std::string gone;
  for (int i = 0; i < 50 && gone.find("message 17") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = readWholeFile(holderLog);
  }
  bed.stopPeer(holder);
  EXPECT_NE(gone.find("message 17: device gone from port 2 (record 1)"), std::string::npos) << gone;
  EXPECT_NE(takeOver.output.find("release: done"), std::string::npos) << takeOver.output;
}

TEST(UsbProtocol, PortKeysAndTheDeviceList) {
  REQUIRE_BED(bed);
  Appliance::Options options;
  options.params = {{"kmb_accctrl_1", "key"}, {"kmb_pkkey_1", "sesame"}, {"kmb_pkvalid_1", "ever"},
                    {"kmb_accctrl_3", "ids"}, {"kmb_vendprodIDs_3", "1234:5678"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9443)) << app.standardError();
  const std::string host = std::string(appAddress) + " ";

  const ShellRun keyless = client(bed, host + "list");
  const ShellRun sha1 = client(bed, "--key sesame " + host + "list");
  const ShellRun des = client(bed, "--des --key sesame " + host + "list");
  const ShellRun wrong = client(bed, "--key other " + host + "list");
  const ShellRun refused = client(bed, host + "import 1");
  const ShellRun keyed = client(bed, "--key sesame " + host + "import 1");
  const ShellRun listRefused = client(bed, host + "import 3");
  const std::string needed = "port 1 (record 0): 0525:a4a0  USB 2.00  high speed  class ff/00/00  device 4.12  1 "
                             "configuration  ep0 64 bytes  access: port key needed";
  EXPECT_NE(keyless.output.find(needed), std::string::npos) << keyless.output;
  EXPECT_NE(wrong.output.find(needed), std::string::npos) << wrong.output;
  EXPECT_NE(sha1.output.find("access: port key accepted"), std::string::npos) << sha1.output;
  EXPECT_NE(des.output.find("access: port key accepted"), std::string::npos) << des.output;
  EXPECT_NE(refused.output.find("status 3, detail 19"), std::string::npos) << refused.output;
  EXPECT_NE(listRefused.output.find("status 5, detail 14"), std::string::npos) << listRefused.output;
  EXPECT_NE(keyed.output.find("import: done"), std::string::npos) << keyed.output;
  EXPECT_EQ(refused.output.find("import: done"), std::string::npos) << refused.output;
  EXPECT_EQ(listRefused.output.find("import: done"), std::string::npos) << listRefused.output;
}

TEST(UsbProtocol, UnknownCommandClosesTheConnection) {
  REQUIRE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
  // Command 10, then a version request that must stay unanswered; and a hostile key-block length.
  for (const char* bytes : {"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x0a\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00"
                            "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x1b\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00",
                            "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x1d\\x00\\x00\\x00\\x01\\x00\\x00\\x01\\xbc"
                            "QZv\\xff"}) {
    const ShellRun run = bed.inPeer(std::string("timeout 15 bash -c \"exec 3<>/dev/tcp/") + appAddress +
                                    "/9200; printf '" + bytes + "' >&3; timeout 12 cat <&3 2>/dev/null | wc -c\"");
    EXPECT_EQ(run.output, "0\n") << run.output;
  }
  // The server still serves.
  EXPECT_EQ(client(bed, std::string(appAddress) + " list").status, 0);
}

}  // namespace
