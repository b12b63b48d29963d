// The time client of the running program against Debian's chrony and against a scripted server in the peer
// namespace: the clock it sets is the one the monitor log, the web server's Date header and the port keys read,
// replies that may not set the clock leave it alone, and with the client off nothing is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"

namespace {

const std::string kResponder = std::string(PVZ_SOURCE_DIR) + "/tests/integration/ntp_responder.py";
const char* const kOtherAddress = "198.18.0.5";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(text.substr(start, end - start));
  return out;
}

// Polls until the file has at least count lines; its lines.
std::vector<std::string> waitForLines(const std::string& file, size_t count, int seconds) {
  std::vector<std::string> got;
  for (int i = 0; i < seconds * 10; ++i) {
    got = lines(readWholeFile(file));
    if (got.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

std::string waitForFile(const std::string& path, int seconds) {
  std::string text;
  for (int i = 0; i < seconds * 10 && text.empty(); ++i) {
    text = readWholeFile(path);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return text;
}

std::string dateHeader(NetnsBed& bed) {
  const std::string page = bed.inPeer("curl -s -i -m 5 http://198.18.0.2/").output;
  const size_t at = page.find("\r\nDate: ");
  if (at == std::string::npos) return "";
  return page.substr(at + 8, page.find("\r\n", at + 8) - at - 8);
}

bool keyImport(NetnsBed& bed) {
  const ShellRun run =
      bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --key sesame --name timed 198.18.0.2 import 1");
  if (run.output.find("import: done") == std::string::npos) return false;
  bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --key sesame --name timed 198.18.0.2 release 1");
  return true;
}

Appliance::Options timeOptions(const char* ntp, const char* keyHours = "sMtWTFS:10:10:19:12:31:23") {
  Appliance::Options options;
  options.clock = "2023-02-23 03:00:00";
  // A port whose key is good in the hours given (by default from 10:00 to 10:59 local time on any day; the date part is unused).
  options.params = {{"ntp", ntp},
                    {"ntp_server", "198.18.0.1"},
                    {"ntp_tzone", "CET/CEST (EU)"},
                    {"kmb_accctrl_1", "key"},
                    {"kmb_pkkey_1", "sesame"},
                    {"kmb_pkvalid_1", "week"},
                    {"kmb_pkalive_1", keyHours},
                    {"monitoring", "on"},
                    {"moniflags", "8"}};
  return options;
}

// Started again with another script, the responder logs to the same file of requests.
pid_t startResponder(NetnsBed& bed, const TempDir& dir, const std::string& script) {
  if (bed.inPeer("ip addr replace " + std::string(kOtherAddress) + "/24 dev " + bed.peerInterface()).status != 0)
    return -1;
  static int starts = 0;
  const std::string out = dir.file("responder" + std::to_string(++starts) + ".out");
  const pid_t pid = bed.startPeer({"/usr/bin/python3", kResponder, "--listen", "198.18.0.1", "--other", kOtherAddress,
                                   "--log", dir.file("requests.log"), script},
                                  out);
  if (pid > 0 && waitForFile(out, 10).find("ready") == std::string::npos) return -1;
  return pid;
}

// Waits until the client has closed the socket that sent the request logged on the line: it is done with the
// reply, and has set the clock if it was going to.
bool clientDoneWith(NetnsBed& bed, const std::string& line) {
  char address[64] = {};
  int port = 0;
  if (sscanf(line.c_str(), "%63s %d", address, &port) != 2) return false;
  return waitFor([&] { return bed.inApp("ss -Huan sport = :" + std::to_string(port)).output.empty(); }, 20);
}

// Each reply that may not set the clock is refused; the exact time of a good reply then sets the simulated clock,
// which every reader of the time of day follows at once. The responder gives one kind of reply to every request
// until it is started with the next: a retry the client makes of its own accord between two steps (after 15 s on
// a busy machine) meets the same reply.
TEST(NtpClient, RefusedRepliesLeaveTheClockAndAGoodOneSetsItEverywhere) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::string requests = dir.file("requests.log");
  struct Step {
    const char* script;
    const char* refused;
  } steps[] = {{"kod", "kiss-o'-death"},           {"other+68", "68 bytes after another sender's reply"},
               {"kodtime", "kiss-o'-death with a time"}, {"mode3", "client mode"},
               {"li3", "unsynchronised server"}, {"zero", "no transmit time"},
               {"noorig", "2100 without originate time"}, {"wrongorig", "2100 with another originate time"}};
  pid_t responder = -1;
  Appliance app(bed, timeOptions("on"));
  const std::string rtc = app.root() + "/dev/rtc0";
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& step = steps[i];
    if (responder > 0) bed.stopPeer(responder);
    const size_t seen = lines(readWholeFile(requests)).size();
    responder = startResponder(bed, dir, step.script);
    ASSERT_GT(responder, 0) << step.refused;
    // The first exchange runs at start; each further one follows a network-settings change at once.
    if (i == 0) {
      ASSERT_TRUE(app.start()) << app.failure();
      ASSERT_TRUE(waitForAppliancePort(bed)) << app.standardError();
    } else {
      ASSERT_EQ(app.simctl("post NTP 0x4000").status, 0);
    }
    const std::vector<std::string> got = waitForLines(requests, seen + 1, 15);
    ASSERT_GT(got.size(), seen) << step.refused << "\n" << app.standardError();
    ASSERT_TRUE(clientDoneWith(bed, got.back())) << step.refused;
    EXPECT_EQ(readWholeFile(rtc), "") << step.refused;
    EXPECT_EQ(app.simctl("clock").output.compare(0, 12, "2023-02-23 0"), 0)
        << step.refused << ": " << app.simctl("clock").output;
  }
  EXPECT_FALSE(keyImport(bed)) << "03:00 is outside the key's hours";
  EXPECT_EQ(readWholeFile(app.root() + "/etc/params.dat").find("ntp_done = on\n"), std::string::npos);

  bed.stopPeer(responder);
  responder = startResponder(bed, dir, "other+noorig+wrongorig+good");
  ASSERT_GT(responder, 0);
  ASSERT_EQ(app.simctl("post NTP 0x4000").status, 0);
  // Replies that answer no request of the client's come first and are passed over. Transmit seconds 3886133955 are
  // 2023-02-23 09:39:15 UTC, the fraction dropped; 10:39:15 in Central Europe.
  EXPECT_EQ(waitForFile(rtc, 15), "2023-02-23 10:39:15\n") << "the hardware clock holds local time";
  EXPECT_EQ(app.simctl("clock").output.compare(0, 17, "2023-02-23 10:39:"), 0) << app.simctl("clock").output;
  const std::string date = dateHeader(bed);
  EXPECT_EQ(date.compare(0, 23, "Thu, 23 Feb 2023 09:39:"), 0) << date;
  EXPECT_TRUE(keyImport(bed)) << "10:39 is inside the key's hours";
  const std::string log = app.monitorLog();
  EXPECT_NE(log.find(" 23 10:39:"), std::string::npos) << log;
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("ntp_done = on\n"), std::string::npos);

  // Every request: the version-1 client request, from a port the system chose, with a transmit time of its own
  // that no one could foresee.
  const std::vector<std::string> sent = lines(readWholeFile(requests));
  ASSERT_GE(sent.size(), 9u);
  const std::string head = "0b0004" + std::string(74, '0');
  std::set<std::string> stamps;
  for (const std::string& line : sent) {
    char address[64] = {}, bytes[512] = {};
    int port = 0, length = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%63s %d %d %511s", address, &port, &length, bytes), 4) << line;
    EXPECT_STREQ(address, "198.18.0.2") << line;
    EXPECT_NE(port, 123) << line;
    EXPECT_EQ(length, 48) << line;
    const std::string hex = bytes;
    ASSERT_EQ(hex.size(), 96u) << line;
    EXPECT_EQ(hex.substr(0, 80), head) << line;
    EXPECT_NE(hex.substr(80), std::string(16, '0')) << line;
    EXPECT_TRUE(stamps.insert(hex.substr(80)).second) << line;
  }
  bed.stopPeer(responder);
}

// The time zone of the settings holds from the first line of the monitor log on, not only once the time client
// runs: a start whose early lines were in UTC and the later ones in local time would read an hour apart. The
// earliest are those of the settings load itself: a stored value its parameter no longer takes.
TEST(NtpClient, EveryMonitorLineOfAStartIsInTheSettingsTimeZone) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options = timeOptions("on");
  for (auto& [name, value] : options.params)
    if (name == "moniflags") value = "31";  // every category, the earliest lines of a start among them
  options.params.emplace_back("syslogng_port", "70000");
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // The simulated clock reads the time given in this machine's zone; its hour in Central Europe is what every
  // line carries (no server answers, so the clock stays where it was put).
  struct tm given {};
  ASSERT_NE(strptime(options.clock, "%Y-%m-%d %H:%M:%S", &given), nullptr);
  given.tm_isdst = -1;
  const time_t when = mktime(&given);
  const std::string hour =
      runShell("TZ='CET-1CEST,M3.5.0,M10.5.0' date -d @" + std::to_string(when) + " '+ %d %H:'").output.substr(0, 7);
  size_t stamped = 0;
  for (const std::string& line : lines(app.monitorLog())) {
    if (line.size() < 14 || line[13] != '|') continue;  // the rest of a text that spans lines
    ++stamped;
    EXPECT_EQ(line.compare(0, 7, hour), 0) << hour << "\n" << line;
  }
  EXPECT_GE(stamped, 2u);
  EXPECT_NE(app.monitorLog().find("| Not set: syslogng_port: "), std::string::npos)
      << app.monitorLog();
}

TEST(NtpClient, OffSendsNothing) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t responder = startResponder(bed, dir, "good");
  ASSERT_GT(responder, 0);
  Appliance app(bed, timeOptions("off"));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed)) << app.standardError();
  ASSERT_EQ(app.simctl("post NTP 0x4000").status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(readWholeFile(dir.file("requests.log")), "");
  EXPECT_EQ(readWholeFile(app.root() + "/dev/rtc0"), "");
  EXPECT_EQ(app.simctl("clock").output.compare(0, 12, "2023-02-23 0"), 0) << app.simctl("clock").output;
  bed.stopPeer(responder);
}

// Debian's chronyd as the server (-x: it never touches the host's clock), serving the host's time from its local
// reference: the simulated clock, started years off, follows it, and with it the Date header, the monitor log and a
// port key that is good on any day once the clock is set.
TEST(NtpClient, ChronySetsTheSimulatedClock) {
  REQUIRE_APPLIANCE_BED(bed);
  if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chronyd is not installed (tools/install-deps)";
  TempDir dir;
  Appliance::Options options = timeOptions("on", "sMtWTFS:00:23:19:12:31:23");
  options.clock = "2011-06-01 12:00:00";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed)) << app.standardError();
  EXPECT_FALSE(keyImport(bed)) << "a key is good only once the clock has been set";

  const std::vector<std::string> command = chronyCommand(dir.path(), "198.18.0.1");
  ASSERT_FALSE(command.empty());
  const pid_t chrony = bed.startPeer(command, dir.file("chrony.log"));
  ASSERT_GT(chrony, 0);
  // chronyd may refuse the first requests until its local reference is selected (unsynchronised): each network
  // change runs an exchange at once.
  const std::string rtcPath = app.root() + "/dev/rtc0";
  std::string rtc;
  for (int i = 0; i < 20 && rtc.empty(); ++i) {
    ASSERT_EQ(app.simctl("post NTP 0x4000").status, 0);
    rtc = waitForFile(rtcPath, 2);
  }
  ASSERT_FALSE(rtc.empty()) << readWholeFile(dir.file("chrony.log")) << app.standardError();

  const std::string zone = "TZ='CET-1CEST,M3.5.0,M10.5.0' date ";
  EXPECT_EQ(rtc.substr(0, 13), runShell(zone + "'+%Y-%m-%d %H'").output.substr(0, 13)) << rtc;
  const std::string date = dateHeader(bed);
  struct tm parsed {};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
  EXPECT_LE(std::labs(static_cast<long>(timegm(&parsed) - time(nullptr))), 5L) << date;
  const std::string stamp = runShell(zone + "'+ %d %H:'").output.substr(0, 7);
  EXPECT_TRUE(keyImport(bed)) << "the key follows the clock";
  EXPECT_NE(app.monitorLog().find(stamp), std::string::npos) << stamp << "\n" << app.monitorLog();
  bed.stopPeer(chrony);
}

}  // namespace
