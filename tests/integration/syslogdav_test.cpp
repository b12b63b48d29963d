// The running appliance's remote syslog and WebDAV backup, received by Debian's rsyslog and nginx in the peer
// namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/logpeers.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Polls the file until it holds text (every 100 ms, up to seconds); its last content.
std::string waitForFileText(const std::string& path, const std::string& text, int seconds) {
  std::string seen;
  for (int i = 0; i <= seconds * 10; ++i) {
    seen = readWholeFile(path);
    if (seen.find(text) != std::string::npos) break;
    usleep(100000);
  }
  return seen;
}

bool waitForPeerPort(NetnsBed& bed, int port) {
  for (int i = 0; i < 100; ++i) {
    if (bed.inPeer("ss -ltn | grep -q ':" + std::to_string(port) + " '").status == 0) return true;
    usleep(100000);
  }
  return false;
}

#define REQUIRE_LOG_PEERS()                                      \
  if (!missingLogPeers().empty()) {                              \
    if (getenv("CI")) FAIL() << missingLogPeers();               \
    GTEST_SKIP() << missingLogPeers();                           \
  }

// The settings that send the monitor log's categories moniflags to the peer's syslog server on port, in BSD form.
std::vector<std::pair<std::string, std::string>> monitorLogToPeer(const char* moniflags, const char* port) {
  return {{"monitoring", "on"},          {"moniflags", moniflags}, {"syslogng", "on"},
          {"syslogng_srv", "198.18.0.1"}, {"syslogng_port", port},  {"syslogng_ietf", "off"}};
}

// The servers page once it shows the text; the last page read when it does not within the seconds.
bool serversPageShows(NetnsBed& bed, const std::string& text, int seconds, std::string* page) {
  return waitFor(
      [&] {
        *page = bed.inPeer("curl -s -m 5 http://198.18.0.2/network/servers.html").output;
        return page->find(text) != std::string::npos;
      },
      seconds);
}

TEST(ApplianceSyslog, PageVisitsReachRsyslogAndAStalledServerHoldsNothingUp) {
  REQUIRE_APPLIANCE_BED(bed);
  REQUIRE_LOG_PEERS();
  // Small socket buffers on both sides: a stalled server stops taking lines after a few of them.
  ASSERT_EQ(bed.inPeer("sysctl -q -w net.ipv4.tcp_rmem='4096 4096 4096'").status, 0);
  ASSERT_EQ(bed.inApp("sysctl -q -w net.ipv4.tcp_wmem='4096 4096 4096'").status, 0);
  TempDir dir;
  const std::string received = dir.file("received.log");
  const pid_t rsyslog = bed.startPeer(rsyslogCommand(dir.path(), "198.18.0.1", 1514, {}, received),
                                      dir.file("rsyslogd.log"));
  ASSERT_GT(rsyslog, 0);
  ASSERT_TRUE(waitForPeerPort(bed, 1514)) << readWholeFile(dir.file("rsyslogd.log"));

  Appliance::Options options;
  options.params = monitorLogToPeer("18", "1514");
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  std::string seen = waitForFileText(received, "### SysLogNg", 20);
  ASSERT_NE(seen.find("### SysLogNg"), std::string::npos) << seen << app.standardError();

  // A page visit is a monitor-log line, written by the web server's thread and copied to the server.
  ASSERT_EQ(bed.inPeer("curl -s -o /dev/null -m 5 http://198.18.0.2/start.html").status, 0);
  seen = waitForFileText(received, "is visiting page", 10);
  EXPECT_NE(seen.find("is visiting page"), std::string::npos) << seen;

  // The server stops reading; the web server keeps logging every visit and must answer as before, and so must
  // the USB server. The visits' lines fill the small buffers until one cannot go out: the logger then gives the
  // line up (the servers page says the connection was lost) rather than hold the page that logged it. A held-up
  // logger would hold its page until the server reads again, so every answer has a bound for a hang only.
  ASSERT_EQ(kill(rsyslog, SIGSTOP), 0);
  int visits = 0;
  std::string unanswered, servers;
  const bool lost = waitFor(
      [&] {
        const std::string visit = "http://198.18.0.2/start.html?visit=" + std::to_string(++visits);
        if (bed.inPeer(std::string("curl -s -o /dev/null -m 30 ") + kCurlOwnPage + " " + visit).status != 0)
          unanswered += visit + "\n";
        servers = bed.inPeer("curl -s -m 30 http://198.18.0.2/network/servers.html").output;
        return !unanswered.empty() || servers.find("Error connection lost") != std::string::npos;
      },
      120);
  EXPECT_EQ(unanswered, "") << "with the syslog server stalled";
  EXPECT_TRUE(lost) << visits << " visits; the servers page:\n" << servers;
  // Pages after the lost line, and the USB server's accept.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(bed.inPeer(std::string("curl -s -o /dev/null -m 30 ") + kCurlOwnPage +
                         " http://198.18.0.2/start.html?after=" + std::to_string(i)).status,
              0);
  const ShellRun usb = bed.inPeer(
      "/usr/bin/python3 -c \"import socket; socket.create_connection(('198.18.0.2', 9200), 30)\"");
  EXPECT_EQ(usb.status, 0) << "the USB server accepts with the syslog server stalled: " << usb.output;
  kill(rsyslog, SIGCONT);
  bed.stopPeer(rsyslog);
}

// Takes one connection on the port and appends every byte it receives to the file, unchanged.
std::vector<std::string> rawListenerCommand(const std::string& address, int port, const std::string& file) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)\n"
      "c, _ = s.accept()\n"
      "with open(sys.argv[3], 'ab', buffering=0) as f:\n"
      "    while True:\n"
      "        b = c.recv(65536)\n"
      "        if not b: break\n"
      "        f.write(b)\n";
  return {"/usr/bin/python3", "-c", script, address, std::to_string(port), file};
}

// rawListenerCommand on the peer's port 1514 into received, its output in dir's listener.log: its process id once
// it listens, 0 when it does not.
pid_t startRawListener(NetnsBed& bed, const TempDir& dir, const std::string& received) {
  const pid_t listener = bed.startPeer(rawListenerCommand("198.18.0.1", 1514, received), dir.file("listener.log"));
  if (listener <= 0) return 0;
  if (waitForPeerPort(bed, 1514)) return listener;
  bed.stopPeer(listener);
  return 0;
}

// The monitor-log line a syslog record carries: what follows the RFC 3164 header ("...| ") and the hundredths
// and line number ("NN LLLL: ").
std::string recordText(const std::string& record) {
  const size_t header = record.find("| ");
  if (header == std::string::npos) return "<no header> " + record;
  const size_t number = record.find(": ", header + 2);
  if (number == std::string::npos) return "<no line number> " + record;
  return record.substr(number + 2);
}

TEST(ApplianceSyslog, EveryRecordCarriesExactlyItsMonitorLogLine) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::string received = dir.file("received.bin");
  const pid_t listener = startRawListener(bed, dir, received);
  ASSERT_GT(listener, 0) << readWholeFile(dir.file("listener.log"));

  Appliance::Options options;
  options.params = monitorLogToPeer("18", "1514");
  options.params.insert(options.params.end(), {{"sessKeys", "on"}, {"admin_pwd", "Syslog-2026pw"}});
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_NE(waitForFileText(received, "### SysLogNg", 20).find("### SysLogNg"), std::string::npos)
      << app.standardError();

  // Failed logins log the name as given: long ones fill the line to its longest (cut, with no room left for a
  // terminator), and the shorter ones after them are written into the same buffers. The tick clock passes the
  // wait that failed logins bring after each of them, so that every one is checked.
  const int lengths[] = {600, 490, 478, 477, 3, 700, 40, 1, 520, 10, 0};
  int round = 0;
  for (int length : lengths) {
    const std::string name = "r" + std::to_string(round++) + "-" + std::string(length, 'n');
    ASSERT_EQ(bed.inPeer(std::string("curl -s -o /dev/null -m 5 ") + kCurlOwnPage + " --data-raw 'action=set&pwd=x&name=" + name +
                         "' http://198.18.0.2/index.html")
                  .status,
              0);
    ASSERT_EQ(app.simctl("ticks skip 6001").status, 0);
  }
  const std::string last = "user r" + std::to_string(round - 1) + "- does not exist.";
  ASSERT_TRUE(app.waitForLog(last, 10)) << app.monitorLog();
  const std::string bytes = waitForFileText(received, last, 10);
  bed.stopPeer(listener);

  std::vector<std::string> lines;
  const std::string log = app.monitorLog();
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(log.substr(at, end - at));
  size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, line.size() + 2);
  EXPECT_EQ(longest, 512u) << "no monitor-log line of the longest length was written";

  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  int records = 0, failedLogins = 0;
  for (size_t at = 0, end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string record = bytes.substr(at, end - at);
    ++records;
    const std::string text = recordText(record);
    if (text.rfind("###", 0) == 0) continue;  // the announcement
    if (text.find("Failed login") != std::string::npos) ++failedLogins;
    EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end())
        << "record " << records << " is not a monitor-log line: " << testing::PrintToString(record);
  }
  EXPECT_EQ(failedLogins, static_cast<int>(std::size(lengths)));
}

// A TLS server whose certificate the appliance does not trust: its handshakes fail, and it prints one line
// "connection N SECONDS" as each connection comes, with the time of the monotonic clock.
std::vector<std::string> countingTlsServerCommand(const TempDir& dir, const std::string& address, int port) {
  const std::string key = dir.file("untrusted.key");
  const std::string certificate = dir.file("untrusted.crt");
  if (runShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + address + " -keyout '" + key +
               "' -out '" + certificate + "' 2>&1")
          .status != 0)
    return {};
  const std::string script =
      "import socket, ssl, sys, time\n"
      "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); context.load_cert_chain(sys.argv[3], sys.argv[4])\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)\n"
      "count = 0\n"
      "while True:\n"
      "    c, _ = s.accept(); count += 1\n"
      "    print('connection %d %.3f' % (count, time.monotonic()), flush=True)\n"
      "    c.settimeout(5)\n"
      "    try:\n"
      "        context.wrap_socket(c, server_side=True).close()\n"
      "    except (OSError, ssl.SSLError):\n"
      "        c.close()\n";
  return {"/usr/bin/python3", "-c", script, address, std::to_string(port), certificate, key};
}

size_t connectionsIn(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find("connection "); at != std::string::npos; at = log.find("connection ", at + 1)) ++count;
  return count;
}

// When each connection came (the monotonic clock's seconds), in order.
std::vector<double> connectionTimes(const std::string& log) {
  std::vector<double> times;
  for (size_t at = log.find("connection "); at != std::string::npos; at = log.find("connection ", at + 1)) {
    const size_t time = log.find(' ', at + 11);
    if (time != std::string::npos) times.push_back(atof(log.c_str() + time + 1));
  }
  return times;
}

// Every settings save tells the syslog task that the network settings changed: a server that refuses the handshake
// is still tried only every 20 s, not at each save of other settings. The saves go on until the server has seen
// two more attempts, and the attempts are never nearer each other than the 20 s, however many saves came between.
TEST(ApplianceSyslog, AnUntrustedServerIsTriedEveryTwentySecondsWhateverElseIsSaved) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::string serverLog = dir.file("server.log");
  const std::vector<std::string> command = countingTlsServerCommand(dir, "198.18.0.1", 6514);
  ASSERT_FALSE(command.empty());
  const pid_t server = bed.startPeer(command, serverLog);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(waitForPeerPort(bed, 6514)) << readWholeFile(serverLog);

  Appliance::Options options;
  options.params = {{"monitoring", "on"},          {"syslogng", "on"},        {"syslogng_srv", "198.18.0.1"},
                    {"syslogng_port", "6514"},     {"syslogng_ssl", "on"},    {"syslogng_ietf", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitFor([&] { return !connectionTimes(readWholeFile(serverLog)).empty(); }, 30))
      << app.standardError();
  std::string page;
  ASSERT_TRUE(serversPageShows(bed, "Error SSL connect to host", 20, &page)) << page;

  // Saves of settings of other tasks (the WebDAV user on the same page, the device's contact), each changing its
  // value, each answered before the next; the monotonic time of each answer.
  const size_t before = connectionTimes(readWholeFile(serverLog)).size();
  std::vector<double> saves;
  const bool retried = waitFor(
      [&] {
        const std::string n = std::to_string(saves.size());
        const std::string form = saves.size() % 2
                                     ? "'action=set&wdav_usr=bench" + n + "' http://198.18.0.2/network/servers.html"
                                     : "'action=set&sys_contact=bench" + n + "' http://198.18.0.2/device/description.html";
        const ShellRun save = bed.inPeer(std::string("curl -s -o /dev/null -m 30 -w '%{http_code}' ") +
                                         kCurlOwnPage + " --data-raw " + form);
        EXPECT_EQ(save.output, "200") << form;
        saves.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        return connectionTimes(readWholeFile(serverLog)).size() >= before + 2;
      },
      120);
  const std::vector<double> attempts = connectionTimes(readWholeFile(serverLog));
  ASSERT_TRUE(retried) << "the failed attempt is repeated every 20 s: " << attempts.size() - before
                       << " attempts in " << saves.size() << " saves";
  for (size_t i = before; i < attempts.size(); ++i)
    EXPECT_GE(attempts[i] - attempts[i - 1], 19.5)
        << "attempt " << i + 1 << " came " << attempts[i] - attempts[i - 1] << " s after the one before";
  const auto savesBetween = [&](double from, double to) {
    return std::count_if(saves.begin(), saves.end(), [&](double t) { return t > from && t < to; });
  };
  EXPECT_GT(savesBetween(attempts[before - 1], attempts.back()), 1) << "saves came between the attempts";
  EXPECT_TRUE(app.running());
  bed.stopPeer(server);
}

// The time of day, in seconds, of the "HH:MM:SS" that follows the last match of the pattern in the text; -1 when
// there is none.
int timeOfDayAfter(const std::string& text, const std::string& pattern) {
  const std::regex timed(pattern + "([0-9]{2}):([0-9]{2}):([0-9]{2})");
  int seconds = -1;
  for (auto at = std::sregex_iterator(text.begin(), text.end(), timed); at != std::sregex_iterator(); ++at) {
    const size_t n = at->size();
    seconds = std::stoi((*at)[n - 3]) * 3600 + std::stoi((*at)[n - 2]) * 60 + std::stoi((*at)[n - 1]);
  }
  return seconds;
}

// Seconds from one time of day to a later one, across midnight.
int secondsBetween(int from, int to) { return (to - from + 86400) % 86400; }

// A save that names only the port of a server that could not be reached, now listening, connects at once: not at
// the failed attempt's paced retry 20 s after it. The times are the appliance's own: the state's time on the
// servers page, the parameter's line in the monitor log and the header of the first record received. Only a save
// made well before the retry tells the two apart: one that a busy machine sent later is undone, and the next
// failure gets another.
TEST(ApplianceSyslog, ASaveThatCorrectsThePortConnectsAtOnce) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  Appliance::Options options;
  options.params = monitorLogToPeer("22", "1515");
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string failed = "Error connect to host ";
  const auto savePort = [&](const char* port) {
    const std::string saved = bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage +
                                         " --data-raw 'action=set&syslogng_port=" + port +
                                         "' http://198.18.0.2/network/servers.html")
                                  .output;
    EXPECT_NE(saved.find("Parameters have been changed."), std::string::npos) << saved;
  };
  constexpr int kTellingMargin = 10;  // seconds before the retry that leave the connection time to come first
  int failedAt = -1, changedAt = -1, connectedAt = -1;
  std::string page, records;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(serversPageShows(bed, failed, 60, &page)) << page;
    // The save follows a fresh failure: the paced retry is then nearly 20 s away.
    const int first = timeOfDayAfter(page, failed + "[-0-9]+ ");
    ASSERT_TRUE(waitFor(
        [&] {
          page = bed.inPeer("curl -s -m 5 http://198.18.0.2/network/servers.html").output;
          failedAt = timeOfDayAfter(page, failed + "[-0-9]+ ");
          return failedAt >= 0 && failedAt != first;
        },
        60))
        << page;
    const std::string received = dir.file("received" + std::to_string(round) + ".bin");
    const pid_t listener = startRawListener(bed, dir, received);
    ASSERT_GT(listener, 0) << readWholeFile(dir.file("listener.log"));
    savePort("1514");
    records = waitForFileText(received, "### SysLogNg", 60);
    bed.stopPeer(listener);
    connectedAt = timeOfDayAfter(records, "<[0-9]+>[A-Z][a-z]{2} [ 0-9][0-9] (?=[0-9:]{8} [^\\r]*### SysLogNg)");
    ASSERT_GE(connectedAt, 0) << records;
    changedAt = timeOfDayAfter(app.monitorLog(), "\n [0-9]{2} (?=[0-9:]{8} [^\n]*syslogng_port was changed)");
    ASSERT_GE(changedAt, 0) << app.monitorLog();
    if (secondsBetween(failedAt, changedAt) < 20 - kTellingMargin) break;
    savePort("1515");
  }
  ASSERT_LT(secondsBetween(failedAt, changedAt), 20 - kTellingMargin) << "no save came early enough to tell";
  EXPECT_LT(secondsBetween(failedAt, connectedAt), 20) << "connected at the paced retry, not at the save";
}

// A TLS syslog server that takes each connection, completes the handshake and never reads: its certificate is
// issued for the address by a CA put into the appliance's store. It prints "connection N" as each handshake ends.
std::vector<std::string> stalledTlsServerCommand(const TempDir& dir, const std::string& applianceRoot,
                                                 const std::string& address, int port) {
  const ShellRun made = runShell(
      "cd '" + dir.path() + "' && printf 'subjectAltName=IP:" + address + "\\n' > san.cnf && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=stall-ca "
      "-keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + address +
      " -keyout server.key -out server.csr && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf "
      "-out server.pem && cp ca.pem '" + applianceRoot + "/etc/certs/'$(openssl x509 -hash -noout -in ca.pem).0 2>&1");
  if (made.status != 0) return {};
  const std::string script =
      "import socket, ssl, sys\n"
      "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); context.load_cert_chain(sys.argv[3], sys.argv[4])\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)\n"
      "held, count = [], 0\n"
      "while True:\n"
      "    c, _ = s.accept(); c.settimeout(10)\n"
      "    try:\n"
      "        held.append(context.wrap_socket(c, server_side=True)); count += 1\n"
      "        print('connection %d' % count, flush=True)\n"
      "    except (OSError, ssl.SSLError):\n"
      "        c.close()\n";
  return {"/usr/bin/python3", "-c", script, address, std::to_string(port), dir.file("server.pem"),
          dir.file("server.key")};
}

// A TLS server that stops reading: each connection the syslog task gives up on is reset, so that once the task
// has let it go for its next connection the kernel holds nothing more for it.
TEST(ApplianceSyslog, AServerThatStopsReadingIsResetAndLeavesNothingInTheKernel) {
  REQUIRE_APPLIANCE_BED(bed);
  // Small socket buffers on both sides: a server that does not read stops taking lines after a few of them.
  ASSERT_EQ(bed.inPeer("sysctl -q -w net.ipv4.tcp_rmem='4096 4096 4096'").status, 0);
  ASSERT_EQ(bed.inApp("sysctl -q -w net.ipv4.tcp_wmem='4096 4096 4096'").status, 0);
  Appliance::Options options;
  options.params = {{"monitoring", "on"}, {"moniflags", "18"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  TempDir dir;
  const std::vector<std::string> command = stalledTlsServerCommand(dir, app.root(), "198.18.0.1", 6514);
  ASSERT_FALSE(command.empty());
  const std::string serverLog = dir.file("server.log");
  const pid_t server = bed.startPeer(command, serverLog);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(waitForPeerPort(bed, 6514)) << readWholeFile(serverLog);

  const std::string page = bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage +
                                      " --data-raw 'action=set&syslogng=off&syslogng=on&syslogng_srv=198.18.0.1"
                                      "&syslogng_port=6514&syslogng_ssl=on&syslogng_ietf=off' "
                                      "http://198.18.0.2/network/servers.html")
                               .output;
  EXPECT_NE(page.find("Parameters have been changed."), std::string::npos) << page;
  ASSERT_TRUE(waitFor([&] { return connectionsIn(readWholeFile(serverLog)) >= 1; }, 60)) << app.standardError();
  // Page visits are log lines: they fill the connection until a line cannot go out, and the task connects anew.
  ASSERT_TRUE(waitFor(
      [&] {
        bed.inPeer("curl -s -o /dev/null -m 5 http://198.18.0.2/start.html");
        return connectionsIn(readWholeFile(serverLog)) >= 2;
      },
      120))
      << readWholeFile(serverLog) << app.standardError();
  long unsent = -1;
  int holding = 0;
  EXPECT_TRUE(
      waitForWithin([&] { return (unsent = bed.unsentInApp("dport = :6514", "ESTAB", &holding)) == 0; }, 60))
      << unsent << " bytes unsent on " << holding << " connections let go:\n"
      << bed.inApp("ss -tanH '( dport = :6514 )'").output;
  EXPECT_TRUE(app.running()) << app.standardError();
  bed.stopPeer(server);
}

// Switched on from its page in a run that started without it, the remote syslog starts at once: the page's
// state leaves "PreInit" and the server receives the announcement and the lines that follow.
TEST(ApplianceSyslog, SwitchedOnFromItsPageItStartsWithoutARestart) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::string received = dir.file("received.bin");
  const pid_t listener = startRawListener(bed, dir, received);
  ASSERT_GT(listener, 0) << readWholeFile(dir.file("listener.log"));

  Appliance::Options options;
  options.params = {{"monitoring", "on"}, {"moniflags", "18"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string page = bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage +
                                      " --data-raw 'action=set&syslogng=off&syslogng=on&syslogng_srv=198.18.0.1"
                                      "&syslogng_port=1514&syslogng_ietf=off' http://198.18.0.2/network/servers.html")
                               .output;
  EXPECT_NE(page.find("Parameters have been changed."), std::string::npos) << page;
  EXPECT_EQ(page.find("restarting"), std::string::npos) << page;
  EXPECT_NE(waitForFileText(received, "### SysLogNg", 20).find("### SysLogNg"), std::string::npos)
      << app.standardError();
  ASSERT_EQ(bed.inPeer("curl -s -o /dev/null -m 5 http://198.18.0.2/start.html").status, 0);
  EXPECT_NE(waitForFileText(received, "is visiting page", 10).find("is visiting page"), std::string::npos);
  const std::string state = bed.inPeer("curl -s -m 10 http://198.18.0.2/network/servers.html").output;
  EXPECT_EQ(state.find("PreInit"), std::string::npos) << state;
  bed.stopPeer(listener);
}

TEST(ApplianceWebDav, BackupAfterStartReachesNginx) {
  REQUIRE_APPLIANCE_BED(bed);
  REQUIRE_LOG_PEERS();
  TempDir dir;
  const std::string davRoot = dir.file("dav");
  const pid_t nginx = bed.startPeer(nginxDavCommand(dir.path(), "198.18.0.1", 8080, {}, davRoot),
                                    dir.file("nginx.out"));
  ASSERT_GT(nginx, 0);
  ASSERT_TRUE(waitForPeerPort(bed, 8080)) << readWholeFile(dir.file("error.log"));

  Appliance::Options options;
  options.params = {{"wdav_url", "198.18.0.1:8080/dav"}, {"wdav_usr", "dav"},      {"wdav_pwd", "s3cret"},
                    {"wdav_bupdir", "backup"},            {"wdav_bupmdir", "off"}, {"wdav_bupauto", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // main starts the backup at the end of its start-up; it waits 10 s before the first attempt.
  bool arrived = false;
  for (int i = 0; i < 300 && !arrived; ++i) {
    arrived = runShell("ls '" + davRoot + "/dav/backup' 2>/dev/null | grep -q '_BUp.log$'").status == 0;
    if (!arrived) usleep(100000);
  }
  EXPECT_TRUE(arrived) << runShell("ls -R '" + davRoot + "'").output << readWholeFile(dir.file("access.log"));
  // Plain HTTP: the settings, which hold passwords, stay at home, and the servers page says so.
  EXPECT_NE(access((davRoot + "/dav/backup/params.dat").c_str(), F_OK), 0);
  std::string page;
  EXPECT_TRUE(serversPageShows(bed, "Files written without settings (only over TLS)", 10, &page)) << page;
  bed.stopPeer(nginx);
}

// How many lines of the text match the pattern.
size_t matchingLines(const std::string& text, const std::string& pattern) {
  const std::regex line(pattern);
  size_t count = 0;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (std::regex_match(text.substr(at, end - at), line)) ++count;
  return count;
}

// A server that redirects every request: the monitor log's upload says what the server answered, and tries again
// as often as after any other failure, each attempt with one look at its upload name; the backup's page tells when
// its next attempt comes.
TEST(ApplianceWebDav, AServerThatRedirectsEverythingIsNamedAndTriedBoundedly) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::string log = dir.file("dav.log");
  const pid_t dav = bed.startPeer({"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/notify/davpeer.py",
                                   "198.18.0.1", "8080", log, "cycle", "301"},
                                  dir.file("davpeer.out"));
  ASSERT_GT(dav, 0);
  ASSERT_TRUE(waitForPeerPort(bed, 8080)) << readWholeFile(dir.file("davpeer.out"));

  Appliance::Options options;
  options.params = {{"wdav_on", "on"},                     {"wdav_url", "198.18.0.1:8080/dav"},
                    {"wdav_usr", "dav"},                   {"wdav_pwd", "s3cret"},
                    {"monitoring", "on"},                  {"wdav_monion", "off"},      {"wdav_monidir", "logs"},
                    {"wdav_monimdir", "off"},              {"wdav_bupdir", "backup"},   {"wdav_bupmdir", "off"},
                    {"wdav_bupauto", "off"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // A page, or the answer to a form posted to it.
  auto page = [&](const std::string& uri, const std::string& form = "") {
    const std::string data = form.empty() ? "" : std::string(kCurlOwnPage) + " --data-raw '" + form + "' ";
    return bed.inPeer("curl -s -m 5 " + data + "'http://198.18.0.2" + uri + "'").output;
  };

  // WebDAV is free once the start-up has ended; an export asked for before does not start.
  bool started = false;
  std::string asked;
  for (int i = 0; i < 10 && !started; ++i) {
    asked = page("/device/monitor.html", "action=exportnow");
    started = waitFor([&] { return readWholeFile(log).find("CONN 1\n") != std::string::npos; }, 3);
  }
  ASSERT_TRUE(started) << readWholeFile(dir.file("davpeer.out")) << asked << app.standardError();
  std::string monitor;
  EXPECT_TRUE(waitFor(
      [&] {
        monitor = page("/device/monitor.html");
        return matchingLines(readWholeFile(log), "CONN [0-9]+") >= 10 &&
               monitor.find("Error checking upload name (HTTP status 301)") != std::string::npos &&
               monitor.find("(attempt ") == std::string::npos;
      },
      60))
      << monitor << readWholeFile(log);
  const std::string requests = readWholeFile(log);
  EXPECT_EQ(matchingLines(requests, "CONN [0-9]+"), 10u) << requests;
  EXPECT_EQ(matchingLines(requests, "PROPFIND /dav/logs/[^ ]+\\.txt 229"), 10u) << requests;
  EXPECT_EQ(matchingLines(requests, "(PROPFIND|MKCOL|GET|PUT) .*"), 30u) << requests;

  // The backup waits a minute after its first failed attempt, and its page says until when.
  page("/maintenance/backup.html", "action=exportnow");
  std::string backup;
  EXPECT_TRUE(waitFor(
      [&] {
        backup = page("/maintenance/backup.html");
        return backup.find("(next attempt at ") != std::string::npos;
      },
      60))
      << backup << readWholeFile(log);
  EXPECT_NE(backup.find("(HTTP status 301)"), std::string::npos) << backup;
  EXPECT_EQ(backup.find("(try again in some minutes)"), std::string::npos) << backup;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(30), 0) << app.standardError();
  bed.stopPeer(dav);
}

}  // namespace
