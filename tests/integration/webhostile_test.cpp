// Hostile clients of the web server: many that stop half way through their request, plain or TLS, many that
// never say anything, and many that send their requests a byte at a time. The web pages and the USB server must
// still answer a new client at once, on the model with the most USB ports (whose task table leaves the web server
// the fewest request tasks) and on a 4-port one. A client that takes its answers a byte at a time is ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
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
// clients it names ("" for idle ones), logging to log, and checks that it came to hold the connections expected
// and watches them for their ends; its process.
pid_t holdConnections(NetnsBed& bed, const std::string& log, const std::string& kind, int count, int expected) {
  std::vector<std::string> command = {"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/idle_connections.py",
                                      kApplianceAddress, std::to_string(count), "60"};
  if (!kind.empty()) command.push_back(kind);
  const pid_t peer = bed.startPeer(command, log);
  EXPECT_EQ(heldBy(log), expected) << readWholeFile(log);
  EXPECT_TRUE(logSays(log, "watching", kHangSeconds)) << readWholeFile(log);
  return peer;
}

// Starts tests/support/slow_requests.py in the peer: count connections a port sending requests of that kind
// slowly for at most seconds, and checks that all of them came to hold (expected) and are watched for their ends;
// its process and its log.
std::pair<pid_t, std::string> sendSlowly(NetnsBed& bed, const TempDir& logs, const std::string& kind, int count,
                                         int expected, int seconds) {
  const std::string log = logs.file(kind + std::to_string(count) + ".log");
  const pid_t peer = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/slow_requests.py",
                                    kApplianceAddress, std::to_string(count), std::to_string(seconds), kind},
                                   log);
  EXPECT_EQ(heldBy(log), expected) << readWholeFile(log);
  EXPECT_TRUE(logSays(log, "watching", kHangSeconds)) << readWholeFile(log);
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

// The monotonic clock in seconds, which the peer scripts read as well.
double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A hostile connection as its peer script saw it: the server could not end it on its own time (its bounds from
// the moment the client sent what starts them, in the server's ticks) before due, and had ended it by ended
// (infinity while nobody saw it end).
struct Hostile {
  double due = 0;
  double ended = std::numeric_limits<double>::infinity();
};

std::vector<Hostile> hostileConnections(const std::vector<std::string>& logs) {
  std::vector<Hostile> all;
  for (const std::string& log : logs) {
    std::map<long, Hostile> byNumber;
    std::istringstream lines(readWholeFile(log));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string word;
      long number;
      double at;
      if (!(words >> word >> number >> at)) continue;
      if (word == "due") byNumber[number].due = at;
      if (word == "ended") byNumber[number].ended = at;
    }
    for (const auto& [number, hostile] : byNumber) all.push_back(hostile);
  }
  return all;
}

// A fresh client's fetch of the start page, and when it was asked for and had its answer (monotonicNow).
struct Fetch {
  std::string said;  // the client, its status and the time it took
  double asked;
  double answered;
};

// Fresh clients one after another get the start page, five plain ones and one over TLS, and the USB server's list.
std::vector<Fetch> fetchAsFreshClients(NetnsBed& bed) {
  std::vector<Fetch> fetches;
  for (int i = 0; i < 6; ++i) {
    const bool tls = i == 5;
    const double asked = monotonicNow();
    const ShellRun page = bed.inPeer(std::string("curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 20 ") +
                                     (tls ? "-k https" : "http") + "://198.18.0.2/start.html");
    fetches.push_back({(tls ? "TLS " : "plain ") + page.output, asked, monotonicNow()});
    EXPECT_EQ(page.output.compare(0, 4, "200 "), 0) << fetches.back().said;
  }
  const ShellRun list = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --timeout 5000 " + kApplianceAddress + " list");
  EXPECT_EQ(list.status, 0) << list.output;
  return fetches;
}

// Whether the fetches show a fresh client never waiting for a hostile client to run out of its own time, empty if
// so, else what they leave unshown. Each fetch was answered before any hostile connection that the server could
// still hold when it was asked for could have been ended on its own (a fetch that waited for one was answered after
// that connection's due), and while they came the server ended a hostile connection before its own time: it was
// taken up with them, not idle beside hostile clients that had not all come yet. The delays of the peer and of this
// process only move a fetch's ask earlier, its answer and a connection's seen end later, and a due earlier: a busy
// machine can leave a round unshown, never show one.
std::string notShown(const std::vector<Fetch>& fetches, const std::vector<Hostile>& hostile) {
  if (fetches.empty()) return "no fetch";
  const double zero = fetches.front().asked;
  std::ostringstream why;
  why << std::fixed << std::setprecision(2);
  for (const Fetch& fetch : fetches) {
    double due = std::numeric_limits<double>::infinity();
    for (const Hostile& connection : hostile)
      if (connection.ended > fetch.asked) due = std::min(due, connection.due);
    if (fetch.answered >= due) {
      why << "a fetch (" << fetch.said << ") asked for at " << fetch.asked - zero << " s was answered by "
          << fetch.answered - zero << " s, and a hostile connection the server could still hold then could have run "
          << "out of its own time at " << due - zero << " s";
      return why.str();
    }
  }
  const bool endedEarly = std::any_of(hostile.begin(), hostile.end(), [&](const Hostile& connection) {
    return connection.ended >= zero && connection.ended < connection.due;
  });
  if (!endedEarly) return "no hostile connection was ended before its own time while the fresh clients came";
  return "";
}

// Waits until the server has every connection the hostile clients opened: while its accept queue is full, the
// server's kernel drops the last step of a connection's handshake and the client, connected as it sees it, comes
// again later, and a fresh client could get in before it.
::testing::AssertionResult allArrived(NetnsBed& bed) {
  std::string coming;
  if (waitForWithin([&] {
        coming = bed.inApp("ss -tnH state syn-recv '( sport = :80 or sport = :443 )'").output;
        return coming.empty();
      },
                    kHangSeconds))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still coming:\n" << coming;
}

// A round of hostile clients could have left nothing to show however sound the server (the hostile clients took
// long to come, the fetches were slow): another round is tried, up to these. The server that makes fresh clients
// wait for hostile clients' own time shows in none.
constexpr int ROUNDS = 4;

// Waits until the server holds no connection of the hostile clients of a round before.
::testing::AssertionResult noClientsLeft(NetnsBed& bed) {
  std::string held;
  if (waitForWithin([&] {
        held = bed.inApp("ss -tnH state established state close-wait '( sport = :80 or sport = :443 )'").output;
        return held.empty();
      },
                    kHangSeconds))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the server still holds:\n" << held;
}

// Clients that hold connections half way: heads cut off (plain and TLS) beside clients that say nothing at all,
// and TLS clients that send a whole client hello and never answer the server's hello. While the request tasks
// are all taken by them, the quietest is ended for each new client, as an idle kept-alive connection is.
struct HeldConnections {
  const char* name;
  // The peer script's kind of client ("" for silent ones), connections a port, connections it must come to hold.
  std::vector<std::tuple<const char*, int, int>> peers;
};

// The silent ones are many: a silent client whose handshake's last step found the server's accept queue full is,
// with SYN cookies, connected as it sees it and unknown to the server, and those the server has must still be more
// than it holds while their heads come.
const HeldConnections HALF_SENT = {"half", {{"half", 100, 200}, {"", 100, 200}}};
const HeldConnections HANDSHAKES_LEFT = {"hello", {{"hello", 40, 40}}};

class HalfSentRequests : public ::testing::TestWithParam<std::tuple<const char*, const HeldConnections*>> {};

TEST_P(HalfSentRequests, LeaveTheWebPagesAndTheUsbServerAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = std::get<0>(GetParam());
  Appliance app(bed, options);
  ASSERT_TRUE(startServing(bed, app));

  std::string unshown;
  for (int round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      ASSERT_TRUE(noClientsLeft(bed));
    }
    TempDir logs;
    std::vector<pid_t> peers;
    std::vector<std::string> said;
    for (const auto& [kind, count, expected] : std::get<1>(GetParam())->peers) {
      said.push_back(logs.file(std::string(*kind ? kind : "idle") + ".log"));
      peers.push_back(holdConnections(bed, said.back(), kind, count, expected));
    }
    // Every hostile connection is established, and its first bytes sent, by now: a fresh client's connection
    // queues behind them.
    ASSERT_TRUE(allArrived(bed));
    const std::vector<Fetch> fetches = fetchAsFreshClients(bed);
    for (pid_t peer : peers) bed.stopPeer(peer);
    unshown = notShown(fetches, hostileConnections(said));
    if (unshown.empty() || HasFailure()) break;
  }
  EXPECT_EQ(unshown, "") << "in each of " << ROUNDS << " rounds";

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

  for (const int count : {16, 100}) {
    SCOPED_TRACE(std::to_string(count) + " slow requests a port");
    std::string unshown;
    for (int round = 1; round <= ROUNDS; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      TempDir logs;
      const auto [slow, log] = sendSlowly(bed, logs, kind, count, count * ports, 150);
      ASSERT_TRUE(allArrived(bed));
      const std::vector<Fetch> fetches = fetchAsFreshClients(bed);

      // Once nobody waits, every one of them still ends by its own bound (a byte every 4 s would take minutes).
      EXPECT_TRUE(logSays(log, "all ended", 90)) << readWholeFile(log);
      bed.stopPeer(slow);
      unshown = notShown(fetches, hostileConnections({log}));
      if (unshown.empty() || HasFailure()) break;
    }
    EXPECT_EQ(unshown, "") << "in each of " << ROUNDS << " rounds";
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
