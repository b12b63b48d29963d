// Hostile clients of the web server: many that stop half way through their request, plain or TLS, many that
// never say anything, and many that send their requests a byte at a time. The web pages and the USB server must
// still answer a new client at once, on the model with the most USB ports (whose task table leaves the web server
// the fewest request tasks) and on a 4-port one. A client that takes its answers a byte at a time is ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Whether a peer script's log comes to hold text within seconds.
bool logSays(const std::string& log, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (readWholeFile(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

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

// Starts tests/support/slow_requests.py in the peer: count connections a port sending requests of that kind
// slowly for at most seconds, and checks that all of them came to hold (expected); its process and its log.
std::pair<pid_t, std::string> sendSlowly(NetnsBed& bed, const TempDir& logs, const std::string& kind, int count,
                                         int expected, int seconds) {
  const std::string log = logs.file(kind + std::to_string(count) + ".log");
  const pid_t peer = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/slow_requests.py",
                                    kApplianceAddress, std::to_string(count), std::to_string(seconds), kind},
                                   log);
  EXPECT_EQ(heldBy(log), expected) << readWholeFile(log);
  return {peer, log};
}

// Starts the appliance and waits until its web ports and the USB server take connections.
::testing::AssertionResult startServing(NetnsBed& bed, Appliance& app) {
  if (!app.start()) return ::testing::AssertionFailure() << app.failure();
  if (!app.waitForLog("is up and running", 30) || !waitForApplianceTls(bed, 443) ||
      !waitForAppliancePort(bed, 80) || !waitForAppliancePort(bed))
    return ::testing::AssertionFailure() << app.standardError();
  return ::testing::AssertionSuccess();
}

// How long fresh clients one after another take to get the start page: the slowest of five plain ones, and one
// over TLS. Each must get it.
struct ServiceTimes {
  double plain;
  double tls;
  std::string answers;  // each fetch's status and time
};

ServiceTimes timeFreshClients(NetnsBed& bed) {
  ServiceTimes times{0, 0, ""};
  for (int i = 0; i < 5; ++i) {
    const ShellRun page = bed.inPeer(
        "curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 20 http://198.18.0.2/start.html");
    times.answers += page.output + "\n";
    EXPECT_EQ(page.output.compare(0, 4, "200 "), 0) << times.answers;
    times.plain = std::max(times.plain, page.output.size() > 4 ? atof(page.output.c_str() + 4) : 99);
  }
  const ShellRun tls =
      bed.inPeer("curl -s -k -o /dev/null -w '%{http_code} %{time_total}' -m 20 https://198.18.0.2/start.html");
  EXPECT_EQ(tls.output.compare(0, 4, "200 "), 0) << tls.output;
  times.tls = tls.output.size() > 4 ? atof(tls.output.c_str() + 4) : 99;
  times.answers += "TLS " + tls.output + "\n";
  return times;
}

// A fresh client that found every request task taken waits at most for a quiet request to be ended for it (half a
// second's grace at most). One that waits for a hostile client to run out of its own time (10 s for the first
// bytes, the head or a pause, 20 s for a TLS handshake) is held up, and its wait is several seconds longer than
// before the hostile clients came, however fast the machine: the slower the machine, the older the hostile
// connections are when it comes, but they are young enough that their time is still ahead. This is a third of
// the shortest of those times, and six times the longest grace.
constexpr double HELD_UP_SECONDS = 3.0;

// Fresh clients one after another get the start page, plain and over TLS, about as soon as they did before the
// hostile clients came (before), and the USB server's list.
void expectFreshClientsServed(NetnsBed& bed, const ServiceTimes& before) {
  const ServiceTimes now = timeFreshClients(bed);
  const std::string both = now.answers + "before the hostile clients:\n" + before.answers;
  EXPECT_LT(now.plain, before.plain + HELD_UP_SECONDS) << both;
  EXPECT_LT(now.tls, before.tls + HELD_UP_SECONDS) << both;

  const ShellRun list = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --timeout 5000 " + kApplianceAddress + " list");
  EXPECT_EQ(list.status, 0) << list.output;
}

// Clients that hold connections half way: heads cut off (plain and TLS) beside clients that say nothing at all,
// and TLS clients that send a whole client hello and never answer the server's hello. While the request tasks
// are all taken by them, the quietest is ended for each new client, as an idle kept-alive connection is.
struct HeldConnections {
  const char* name;
  // The peer script's kind of client ("" for silent ones), connections a port, connections it must come to hold.
  std::vector<std::tuple<const char*, int, int>> peers;
};

const HeldConnections HALF_SENT = {"half", {{"half", 100, 200}, {"", 50, 100}}};
const HeldConnections HANDSHAKES_LEFT = {"hello", {{"hello", 40, 40}}};

class HalfSentRequests : public ::testing::TestWithParam<std::tuple<const char*, const HeldConnections*>> {};

TEST_P(HalfSentRequests, LeaveTheWebPagesAndTheUsbServerAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = std::get<0>(GetParam());
  Appliance app(bed, options);
  ASSERT_TRUE(startServing(bed, app));
  const ServiceTimes before = timeFreshClients(bed);

  TempDir logs;
  std::vector<pid_t> peers;
  for (const auto& [kind, count, expected] : std::get<1>(GetParam())->peers)
    peers.push_back(holdConnections(bed, logs, kind, count, expected));
  // Every hostile connection is established, and its first bytes sent, by now: a fresh client's connection
  // queues behind them.
  expectFreshClientsServed(bed, before);

  for (pid_t peer : peers) bed.stopPeer(peer);
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(app.standardError().find("not accounted"), std::string::npos) << app.standardError();
}

INSTANTIATE_TEST_SUITE_P(WebHostileClients, HalfSentRequests,
                         ::testing::Values(std::make_tuple("Juniper", &HALF_SENT), std::make_tuple("Maple", &HALF_SENT),
                                           std::make_tuple("Juniper", &HANDSHAKES_LEFT)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, const HeldConnections*>>& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param)->name;
                         });

// Requests sent a byte every few seconds once their connection holds a request task: a head inside TLS after the
// handshake, the second request of a kept-alive connection, a form body. Each has a bound of its own that the
// client cannot stretch, and while new clients wait, a request whose client has gone quiet half way is ended for
// them.
class SlowRequests : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(SlowRequests, AreBoundedAndLeaveTheWebPagesAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = std::get<0>(GetParam());
  const std::string kind = std::get<1>(GetParam());
  const int ports = kind == "body" ? 2 : 1;
  Appliance app(bed, options);
  ASSERT_TRUE(startServing(bed, app));
  const ServiceTimes before = timeFreshClients(bed);

  TempDir logs;
  for (const int count : {16, 100}) {
    SCOPED_TRACE(std::to_string(count) + " slow requests a port");
    const auto [slow, log] = sendSlowly(bed, logs, kind, count, count * ports, 150);
    expectFreshClientsServed(bed, before);

    // Once nobody waits, every one of them still ends by its own bound (a byte every 4 s would take minutes).
    EXPECT_TRUE(logSays(log, "all ended", 90)) << readWholeFile(log);
    bed.stopPeer(slow);
  }
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(app.standardError().find("not accounted"), std::string::npos) << app.standardError();
}

INSTANTIATE_TEST_SUITE_P(WebHostileClients, SlowRequests,
                         ::testing::Combine(::testing::Values("Juniper", "Maple"),
                                            ::testing::Values("tlshead", "second", "body")),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, const char*>>& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

// A TLS client that asks for a page 15 times on one connection and takes the answers a byte a second through the
// smallest receive window, then, after a while, as fast as it can. The answer that found the connection full had
// its time in all by then (a page's pieces waited for such a client without any bound), so the server ended the
// connection before the last answers went out; another client is served meanwhile. The page is the largest text
// file, so that its answers fill whatever the kernel and the client's TLS layer may buffer many times over: a
// smaller page's fifteen answers could all fit there on a busy machine and go out whole without a wait.
TEST(WebHostileClients, ATlsClientReadingSlowlyIsEndedByTheAnswersBoundInAll) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(startServing(bed, app));

  TempDir logs;
  const std::string log = logs.file("reader.log");
  const pid_t reader = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/slow_reader.py",
                                      kApplianceAddress, "https", "/licences/OpenSSLtoolkit.txt", "15", "30"},
                                     log);
  ASSERT_TRUE(logSays(log, "sent 15", 30)) << readWholeFile(log);
  const ShellRun page =
      bed.inPeer("curl -s -o /dev/null -w '%{http_code}' -m 20 http://" + std::string(kApplianceAddress) + "/start.html");
  EXPECT_EQ(page.output, "200");

  // The reader says how it ended once the connection has ended, or has been silent for 20 s after the slow reading.
  ASSERT_TRUE(logSays(log, "answers ", 120)) << readWholeFile(log);
  const std::string said = readWholeFile(log);
  EXPECT_NE(said.find(", ended"), std::string::npos) << said;
  EXPECT_EQ(said.find("answers 15 of 15"), std::string::npos) << "every answer went out whole: " << said;
  bed.stopPeer(reader);
  EXPECT_TRUE(app.running()) << app.standardError();
}

// A client that asks for the largest text page and never reads its answer, its connection kept open: once the
// answer has had its time the server gives up and resets the connection, so that the kernel keeps nothing of the
// answer behind the client's shut window. The appliance's send buffer is small, so that the page fills it.
TEST(WebHostileClients, AClientThatNeverReadsItsAnswerIsResetAndLeavesNothingInTheKernel) {
  REQUIRE_APPLIANCE_BED(bed);
  ASSERT_EQ(bed.inApp("sysctl -q -w net.ipv4.tcp_wmem='4096 4096 4096'").status, 0);
  Appliance app(bed, {});
  ASSERT_TRUE(startServing(bed, app));

  TempDir logs;
  const std::string log = logs.file("stalled.log");
  const std::string script =
      "import socket, sys, time\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)\n"
      "s.connect((sys.argv[1], 80))\n"
      "s.sendall(b'GET /licences/OpenSSLtoolkit.txt HTTP/1.1\\r\\nHost: %s\\r\\nConnection: close\\r\\n\\r\\n'"
      " % sys.argv[1].encode())\n"
      "print('sent', flush=True)\n"
      "time.sleep(600)\n";
  const pid_t client = bed.startPeer({"/usr/bin/python3", "-c", script, kApplianceAddress}, log);
  ASSERT_TRUE(logSays(log, "sent", 30)) << readWholeFile(log);
  int holding = 0;
  ASSERT_TRUE(waitForWithin([&] { return bed.unsentInApp("sport = :80", "", &holding) > 0; }, 60))
      << "the answer never filled the connection";
  long unsent = -1;
  EXPECT_TRUE(waitForWithin([&] { return (unsent = bed.unsentInApp("sport = :80", "", &holding)) == 0; }, 90))
      << unsent << " bytes unsent on " << holding << " connections:\n"
      << bed.inApp("ss -tanH '( sport = :80 )'").output;
  bed.stopPeer(client);
  EXPECT_TRUE(app.running()) << app.standardError();
}

// A TLS client 150 ms away (a delaying proxy in the peer) while 15 of the 16 request tasks serve long uploads: its
// handshake, with a round trip between each of its flights, is not cut, neither while nobody else waits for a task
// nor when a near client comes to wait for one half way through it (which then gets its page after it).
TEST(WebHostileClients, AFarTlsClientIsServedWhileTheRequestTasksAreBusy) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Juniper";
  Appliance app(bed, options);
  ASSERT_TRUE(startServing(bed, app));

  TempDir logs;
  const auto [uploads, uploadLog] = sendSlowly(bed, logs, "upload", 15, 15, 60);
  const std::string proxyLog = logs.file("proxy.log");
  const pid_t proxy = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/delay_proxy.py", "8443",
                                     kApplianceAddress, "443", "150"},
                                    proxyLog);
  ASSERT_TRUE(logSays(proxyLog, "listening", 20)) << readWholeFile(proxyLog);

  const std::string far = std::string("curl -s -k -o /dev/null -w 'far %{http_code}\n' -m 20 --connect-to ") +
                          kApplianceAddress + ":443:127.0.0.1:8443 https://" + kApplianceAddress + "/start.html";
  const std::string near =
      std::string("curl -s -o /dev/null -w 'near %{http_code}\n' -m 20 http://") + kApplianceAddress + "/start.html";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bed.inPeer(far).output, "far 200\n") << "try " << i;
  for (int i = 0; i < 3; ++i) {
    // The near client comes once the server's first flight of the far one's handshake has reached the proxy: the
    // server then waits a round trip for the far client's next flight. Either may finish first.
    const std::string answered = "connection " + std::to_string(3 + i + 1) + " answered";
    const ShellRun both = bed.inPeer(far + " & if timeout 20 sh -c \"until grep -q '" + answered + "' '" + proxyLog +
                                     "'; do sleep 0.01; done\"; then " + near + "; fi; wait");
    EXPECT_NE(both.output.find("far 200\n"), std::string::npos) << "try " << i << ": " << both.output;
    EXPECT_NE(both.output.find("near 200\n"), std::string::npos) << "try " << i << ": " << both.output;
  }
  EXPECT_EQ(readWholeFile(uploadLog).find("all ended"), std::string::npos) << "the uploads were not cut";

  bed.stopPeer(proxy);
  bed.stopPeer(uploads);
  EXPECT_TRUE(app.running()) << app.standardError();
}

}  // namespace
