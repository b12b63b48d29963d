// Hostile clients of the web server: many that stop half way through their request, plain or TLS, and many that
// never say anything. The web pages and the USB server must still answer a new client at once, on the model with
// the most USB ports (whose task table leaves the web server the fewest request tasks) and on a 4-port one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Waits for a peer script to say how many connections it holds; that number, or -1.
int heldBy(const std::string& log) {
  for (int i = 0; i < 400; ++i) {
    const std::string text = readWholeFile(log);
    const size_t at = text.find("holding ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) return atoi(text.c_str() + at + 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Starts tests/support/idle_connections.py in the peer for a minute, count connections a port in the kind of
// clients it names ("" for idle ones), and checks that it came to hold the connections expected; its process.
pid_t holdConnections(NetnsBed& bed, const TempDir& logs, const std::string& kind, int count, int expected) {
  const std::string log = logs.file((kind.empty() ? "idle" : kind) + ".log");
  std::vector<std::string> command = {"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/idle_connections.py",
                                      kApplianceAddress, std::to_string(count), "60"};
  if (!kind.empty()) command.push_back(kind);
  const pid_t peer = bed.startPeer(command, log);
  EXPECT_EQ(heldBy(log), expected) << readWholeFile(log);
  return peer;
}

// Starts the appliance and waits until its web ports and the USB server take connections.
::testing::AssertionResult startServing(NetnsBed& bed, Appliance& app) {
  if (!app.start()) return ::testing::AssertionFailure() << app.failure();
  if (!app.waitForLog("is up and running", 30) || !waitForAppliancePort(bed, 443) ||
      !waitForAppliancePort(bed, 80) || !waitForAppliancePort(bed))
    return ::testing::AssertionFailure() << app.standardError();
  return ::testing::AssertionSuccess();
}

// Fresh clients one after another get the start page at once, plain and over TLS, and the USB server's list.
void expectFreshClientsServed(NetnsBed& bed) {
  // The median stands for a busy machine's odd slow one.
  std::vector<double> seconds;
  std::string answers;
  for (int i = 0; i < 5; ++i) {
    const ShellRun page = bed.inPeer(
        "curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 20 http://198.18.0.2/start.html");
    answers += page.output + "\n";
    EXPECT_EQ(page.output.compare(0, 4, "200 "), 0) << page.output;
    seconds.push_back(page.output.size() > 4 ? atof(page.output.c_str() + 4) : 99);
  }
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LT(seconds[seconds.size() / 2], 1.0) << answers;

  const ShellRun tls =
      bed.inPeer("curl -s -k -o /dev/null -w '%{http_code} %{time_total}' -m 20 https://198.18.0.2/start.html");
  EXPECT_EQ(tls.output.compare(0, 4, "200 "), 0) << tls.output;
  EXPECT_LT(tls.output.size() > 4 ? atof(tls.output.c_str() + 4) : 99, 3.0) << tls.output;

  const ShellRun list = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --timeout 5000 " + kApplianceAddress + " list");
  EXPECT_EQ(list.status, 0) << list.output;
}

class HalfSentRequests : public ::testing::TestWithParam<const char*> {};

TEST_P(HalfSentRequests, LeaveTheWebPagesAndTheUsbServerAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = GetParam();
  Appliance app(bed, options);
  ASSERT_TRUE(startServing(bed, app));

  TempDir logs;
  const pid_t half = holdConnections(bed, logs, "half", 100, 200);
  const pid_t idle = holdConnections(bed, logs, "", 50, 100);
  // The last of them reach the server.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  expectFreshClientsServed(bed);

  bed.stopPeer(idle);
  bed.stopPeer(half);
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(app.standardError().find("not accounted"), std::string::npos) << app.standardError();
}

// Clients that send a whole TLS client hello and never answer the server's hello: while the request tasks are
// all taken by them, the oldest is ended for each new client, as an idle kept-alive connection is.
TEST(WebHostileClients, HandshakesLeftHalfWayLeaveTheWebPagesAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Juniper";
  Appliance app(bed, options);
  ASSERT_TRUE(startServing(bed, app));

  TempDir logs;
  const pid_t stalled = holdConnections(bed, logs, "hello", 40, 40);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  expectFreshClientsServed(bed);

  bed.stopPeer(stalled);
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(app.standardError().find("not accounted"), std::string::npos) << app.standardError();
}

INSTANTIATE_TEST_SUITE_P(WebHostileClients, HalfSentRequests, ::testing::Values("Juniper", "Maple"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
