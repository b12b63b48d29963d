// The USB benchmark's short mode against a running appliance: it must run through and measure every row; the
// figures themselves are not judged here (bench/usb/run prints them in full).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed) { return waitForAppliancePort(bed); }

// The line of the table that starts with the device column and the row's name.
std::string row(const std::string& table, const std::string& device, const std::string& what) {
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    if (line.compare(0, device.size(), device) == 0 && line.find(what) != std::string::npos) return line;
    at = end + 1;
  }
  return "";
}

TEST(UsbBenchmark, ShortModePrintsTheTableWithItsAnchors) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  for (int port = 4; port <= 5; ++port) ASSERT_EQ(app.simctl("usb plug testdev " + std::to_string(port)).status, 0);

  const ShellRun bench = bed.inPeer(std::string(PVZ_USBBENCH_BINARY) + " --short --host " + appAddress +
                                    " --root " + app.root() + " --pid " + std::to_string(app.pid()) +
                                    " --ports 4-5 --spare-port 7");
  ASSERT_EQ(bench.status, 0) << bench.output;
  const std::string& table = bench.output;
  EXPECT_NE(table.find("53 MB/s bulk and 8000 microframes/s"), std::string::npos) << table;
  // The rows that need no transfer forwarding are measured, each with its latencies.
  for (const auto& [device, what] : {std::pair<std::string, std::string>{"-", "device list (command 29)"},
                                     {"instant", "import + release (25, 6)"},
                                     {"keyboard", "plug to listed"}}) {
    const std::string line = row(table, device, what);
    EXPECT_NE(line, "") << what << "\n" << table;
    EXPECT_EQ(line.find("not measured"), std::string::npos) << line;
  }
  // The transfer rows with both timings of the simulated host, each measured, and the server's usage at the end.
  for (const char* device : {"instant", "rated"}) {
    for (const char* what : {"control from cache", "forwarded vendor read", "interrupt 64 B OUT+IN",
                             "bulk loopback 64 B OUT+IN", "bulk IN (source) 1 MiB", "bulk OUT (sink) 16 KiB"}) {
      const std::string line = row(table, device, what);
      EXPECT_NE(line, "") << device << " " << what << "\n" << table;
      EXPECT_EQ(line.find("not measured"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(table.find("did not take \"usb timing"), std::string::npos) << table;
  EXPECT_NE(table.find("server at the end:   cpu "), std::string::npos) << table;
}

}  // namespace
