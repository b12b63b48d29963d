// The process's life seen from outside: start-up, the link watch, stop signals and restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/models.h"
#include "support/netns.h"

namespace {

// Position of text in haystack; npos fails the order checks below with a readable message.
size_t at(const std::string& haystack, const std::string& text, size_t from = 0) {
  return haystack.find(text, from);
}

// The banner line of standard error, from "####" to its end.
std::string bannerOf(const std::string& err) {
  const size_t start = err.find("#### ");
  return start == std::string::npos ? std::string() : err.substr(start, err.find('\r', start) - start);
}


// The options of a start of the model with these further settings.
Appliance::Options modelWith(const char* model, const std::vector<std::pair<std::string, std::string>>& params) {
  Appliance::Options options;
  options.model = model;
  options.params = params;
  return options;
}

// The link is watched once a second, but only once every service has started: at a first start on a busy machine
// (the first key takes seconds) that can be long after the "up and running" line. The watch, and then a link
// change, is waited for until it is logged, for up to this long.
constexpr int kLinkWatchSeconds = 120;

}  // namespace

TEST(Lifecycle, StartsWatchesTheLinkAndStopsOnSigterm) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();

  const std::string err = app.standardError();
  const std::string banner = "#### QZV-";
  const std::string bannerTail = " pvz alive on eth0 ip:198.18.0.2/255.255.255.0 HTTP:80 HTTPS:443 incarnation:1:-1 pid:" +
                                 std::to_string(app.pid()) + " ####\r\n##\r\n#\r\n";
  EXPECT_NE(at(err, "\r\n#\r\n##\r\n" + banner), std::string::npos) << err;
  EXPECT_NE(at(err, bannerTail), std::string::npos) << err;
  // The ROM image is mounted after the banner (the retry order of the start-up).
  EXPECT_LT(at(err, bannerTail), at(err, "installRomFS done")) << err;

  // Start-up order in the log: the restart count is saved before the device announces itself.
  const std::string log = app.monitorLog();
  const size_t life = at(log, "Parameter: life was changed:\"1\".");
  const size_t up = at(log, "System status: device QZV-");
  ASSERT_NE(life, std::string::npos) << log;
  ASSERT_NE(up, std::string::npos) << log;
  EXPECT_LT(life, up);
  EXPECT_NE(at(log, "(IP address 198.18.0.2, IP mask 255.255.255.0) is up and running. Restarts: 1 (warm = -1)."),
            std::string::npos)
      << log;
  EXPECT_NE(app.systemRecords().find("InfoUp"), std::string::npos) << app.systemRecords();
  // The board was opened and set up before the link watch ran: its request log exists and begins with the open.
  const std::string board = app.boardLog();
  EXPECT_NE(board.find("open"), std::string::npos) << board;

  // A cable pull on the peer's side and back, once the loop that watches the link runs (it says so every 3 s).
  // Pulled before that, the start waits for the link to come back before it starts DHCP and the watch, and the watch
  // then never sees it down.
  ASSERT_TRUE(app.waitForLog("threads are alive", kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " down").status, 0);
  EXPECT_TRUE(app.waitForLog("System status: network link is down.", kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " up").status, 0);
  EXPECT_TRUE(app.waitForLog("System status: network link is down.", 1));
  const auto upAgain = [&] {
    const std::string now = app.monitorLog();
    return at(now, "System status: network link is up.", at(now, "network link is down.")) != std::string::npos;
  };
  EXPECT_TRUE(waitFor(upAgain, kLinkWatchSeconds)) << app.monitorLog();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 0)."), std::string::npos) << app.monitorLog();
  EXPECT_NE(app.systemRecords().find("InfoDown"), std::string::npos) << app.systemRecords();
  EXPECT_NE(app.standardError().find("sigXXX(15) <NoTask> shutdowns:1 sigInts:0"), std::string::npos)
      << app.standardError();
  // Giving the address back at the end is no failure to report.
  EXPECT_EQ(app.standardError().find("ioctl("), std::string::npos) << app.standardError();
  EXPECT_TRUE(app.romImageReleased()) << "the ROM image was unmounted and its loop device let go";
}

TEST(Lifecycle, TwoInterruptsAreCountedAndTheProgramEndsInTime) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  app.signal(SIGINT);
  ASSERT_TRUE(app.waitForStandardError("shutdowns:1 sigInts:1", kHangSeconds)) << app.standardError();
  app.signal(SIGINT);
  ASSERT_TRUE(app.waitForStandardError("shutdowns:2 sigInts:2", kHangSeconds)) << app.standardError();
  // The first ShutDown waits 1 s, stops every task and ends them after another second; the loop leaves at the
  // latest 5 s after the last stop signal. Every task here ends when it is stopped, so how soon the program ends
  // is how fast the machine ends them; what fails is a stop that never ends.
  EXPECT_EQ(app.waitExit(60), 0) << app.standardError();
  EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 0)."), std::string::npos);
}

TEST(Lifecycle, LongResetPressRestartsColdWithDefaults) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // The buttons are read once the board is set up.
  ASSERT_TRUE(waitFor([&] { return app.holds("/dev/button0"); }, kHangSeconds)) << app.standardError();
  ShellRun press = app.simctl("button 0 long");
  ASSERT_EQ(press.status, 0) << press.output;
  EXPECT_EQ(app.waitExit(20), 2) << app.standardError();
  EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 2)."), std::string::npos) << app.monitorLog();
  EXPECT_NE(access((app.root() + "/etc/params.dat").c_str(), F_OK), 0) << "the settings were reset";
}

// The count of shutdowns in each status line of the supervision written after a jump of at least skip ticks.
std::vector<int> statusLinesAfterSkips(const std::string& log, long skip) {
  static const std::regex line("threads are alive\\. Loop: [0-9]+\\. Shutdowns: ([0-9]+) \\([0-9]+,([0-9]+),");
  std::vector<int> counts;
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at)
    if (std::stol((*at)[2]) >= skip) counts.push_back(std::stoi((*at)[1]));
  return counts;
}

// The time (seconds of CLOCK_MONOTONIC, as the board's log writes it) of the first request in the board's log that
// matches the pattern after the device's name; -1 when there is none.
double firstBoardTime(const std::string& log, const std::string& pattern) {
  const std::regex line("(^|\\n)([0-9]+\\.[0-9]{6}) \\S+ +[^\\n]*" + pattern);
  std::smatch first;
  return std::regex_search(log, first, line) ? std::stod(first[2]) : -1;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(Lifecycle, LinkLostForThirteenMinutesPowersOff) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  const std::string cableDown = "ip link set " + bed.peerInterface() + " down";
  const std::string cableUp = "ip link set " + bed.peerInterface() + " up";
  const auto downs = [&] {
    const std::string log = app.monitorLog();
    int n = 0;
    for (size_t at = log.find("network link is down."); at != std::string::npos;
         at = log.find("network link is down.", at + 1))
      ++n;
    return n;
  };

  // A link that comes back before the limit clears the timer. The cable is pulled once the link is watched.
  ASSERT_TRUE(app.waitForLog("threads are alive", kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(bed.inPeer(cableDown).status, 0);
  ASSERT_TRUE(app.waitForLog("System status: network link is down.", kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(app.simctl("ticks skip 50000").status, 0);
  ASSERT_EQ(bed.inPeer(cableUp).status, 0);
  const auto upAfterDown = [&] {
    const std::string log = app.monitorLog();
    const size_t up = log.rfind("network link is up.");
    return up != std::string::npos && up > log.rfind("is down.");
  };
  ASSERT_TRUE(waitFor(upAfterDown, kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(bed.inPeer(cableDown).status, 0);
  ASSERT_TRUE(waitFor([&] { return downs() == 2; }, kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(app.simctl("ticks skip 50000").status, 0);
  // The supervision's status line tells of each skip (more than 30 s since the last line) in the round whose check
  // of the link follows it; its count of shutdowns is the one before that check. So the line of the second skip
  // shows whether the first one had already counted a shutdown.
  ASSERT_TRUE(waitFor([&] { return statusLinesAfterSkips(app.monitorLog(), 50000).size() == 2; }, kHangSeconds))
      << app.monitorLog();
  EXPECT_TRUE(app.running()) << "100000 ticks without link in all, but never 78000 in one piece";

  ASSERT_EQ(app.simctl("ticks skip 30000").status, 0);
  std::vector<int> shutdowns;
  ASSERT_TRUE(waitFor(
      [&] {
        shutdowns = statusLinesAfterSkips(app.monitorLog(), 30000);
        return shutdowns.size() == 3;
      },
      kHangSeconds))
      << app.monitorLog();
  EXPECT_EQ(shutdowns.back(), 0) << "100000 ticks without link in all, but never 78000 in one piece";
  EXPECT_EQ(app.waitExit(60), 3) << app.standardError() << app.monitorLog();
  EXPECT_NE(app.standardError().find("\n+++ GlobalReturnPOff +++\n"), std::string::npos) << app.standardError();
  EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 3)."), std::string::npos);
}

// A fresh start finds the link as the link watch expects it at start: no link change is logged, and Juniper's
// display never shows the link code while the link is up.
TEST(Lifecycle, FreshStartSeesNoLinkChange) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // The display cycles through its codes every two seconds: watch it for a few rounds.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ShellRun board = app.simctl("board");
    ASSERT_EQ(board.status, 0) << board.output;
    EXPECT_EQ(board.output.find("display:      \"E5\""), std::string::npos) << board.output;
  }
  EXPECT_EQ(app.monitorLog().find("System status: network link is"), std::string::npos) << app.monitorLog();
}

// What the start-up makes of a model and its settings, seen in the banner.
TEST(Lifecycle, StartUpFollowsTheModel) {
  struct Case {
    const char* what;
    const char* model;
    std::vector<std::pair<std::string, std::string>> params;
    const char* bannerPart;
  };
  const Case cases[] = {
      // Elm has no wifi switch: its WLAN is always the interface in use, without a wait for the wired link.
      {"Elm uses its WLAN", "Elm", {}, " pvz alive on wlan0 "},
      {"life at its largest stays there", "Juniper", {{"life", "2147483647"}}, " incarnation:2147483647:-1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    REQUIRE_APPLIANCE_BED(bed);
    Appliance app(bed, modelWith(c.model, c.params));
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
    EXPECT_NE(bannerOf(app.standardError()).find(c.bannerPart), std::string::npos) << app.standardError();
  }
}

// Elm always uses its WLAN; with DHCP on, the start-up waits for the interface to run, which it never does while
// the WLAN finds no network (the far end of its link is down). A stop asked for during that wait still ends the
// program in time.
TEST(Lifecycle, StopDuringTheWaitForARunningInterfaceEndsTheProgram) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Elm";
  options.params = {{"ip_dhcp", "on"}};
  Appliance app(bed, options);
  ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " down").status, 0);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_EQ(bed.applianceInterface(), "wlan0");
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // The time server's task starts just before the wait; the service location task, the next, only after it.
  ASSERT_TRUE(waitFor([&] { return hasThread(app.pid(), "NTP"); }, kHangSeconds)) << app.standardError();
  ASSERT_FALSE(hasThread(app.pid(), "SLP")) << "the start-up did not wait for the interface to run";
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 0)."), std::string::npos) << app.monitorLog();
}

// The start-up waits for the wired network, without limit, on a device that has nothing else: a model without WLAN
// and a WLAN model with its WLAN switched off, here without a cable. A stop during that wait ends the program at
// once: the loop leaves at the latest 5 s after the stop signal, with nothing but the board's task to end.
TEST(Lifecycle, StopDuringTheWaitForTheWiredNetworkEndsTheProgram) {
  const struct {
    const char* model;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"Juniper", {}},
      {"Fir", {{"wifi", "off"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    REQUIRE_APPLIANCE_BED(bed);
    Appliance app(bed, modelWith(c.model, c.params));
    ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " down").status, 0);
    ASSERT_TRUE(app.start()) << app.failure();
    // The board's task starts just before the wired interface is brought up and waited for.
    ASSERT_TRUE(waitFor([&] { return hasThread(app.pid(), "GPio"); }, kHangSeconds)) << app.standardError();
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(10), 0) << app.standardError();
    const std::string err = app.standardError();
    EXPECT_NE(err.find("sigXXX(15) <NoTask> shutdowns:1 sigInts:0"), std::string::npos) << err;
    EXPECT_EQ(bannerOf(err), "") << "no service started after the stop";
    EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 0)."), std::string::npos) << app.monitorLog();
  }
}

// A WLAN model with its WLAN switched on needs no cable: without one it starts on its WLAN (a "wlan0" without radio
// whose far end is the peer's) and serves there, and no time without the wired link powers it off. A cable
// plugged in makes it restart onto the wired interface; pulled again, onto the WLAN.
TEST(Lifecycle, WlanModelStartsOnItsWlanWithoutACableAndFollowsTheCable) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Walnut";
  options.params = {{"wifi", "on"}};
  options.link = "wlan0";
  Appliance app(bed, options);
  ASSERT_TRUE(bed.useWlanEnd()) << bed.why();
  ASSERT_EQ(bed.inPeer("ip link set peer1 down").status, 0);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 60)) << app.standardError();
  EXPECT_NE(bannerOf(app.standardError()).find(" pvz alive on wlan0 "), std::string::npos) << app.standardError();
  EXPECT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();

  // The wired link is down from the start and timed as lost; after longer than the limit the device runs on.
  const auto statusLines = [&] {
    std::vector<std::string> lines;
    const std::string log = app.monitorLog();
    for (size_t found = log.find("threads are alive."); found != std::string::npos;
         found = log.find("threads are alive.", found + 1))
      lines.push_back(log.substr(found, log.find('\n', found) - found));
    return lines;
  };
  ASSERT_TRUE(app.waitForLog("System status: network link is down.", kLinkWatchSeconds)) << app.monitorLog();
  ASSERT_EQ(app.simctl("ticks skip 80000").status, 0);
  // The first status line after the skip comes from the pass that checks the limit; the line after it tells
  // whether that pass asked for a shut-down.
  const size_t before = statusLines().size();
  ASSERT_TRUE(waitFor([&] { return statusLines().size() > before; }, kHangSeconds)) << app.monitorLog();
  ASSERT_EQ(app.simctl("ticks skip 3001").status, 0);
  ASSERT_TRUE(waitFor([&] { return statusLines().size() > before + 1; }, kHangSeconds)) << app.monitorLog();
  EXPECT_NE(statusLines().back().find("Shutdowns: 0 ("), std::string::npos) << app.monitorLog();
  EXPECT_TRUE(app.running()) << app.standardError();

  // The cable plugged in: a restart, which chooses the wired interface.
  ASSERT_EQ(bed.inPeer("ip link set peer1 up").status, 0);
  ASSERT_EQ(app.waitExit(kHangSeconds), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(app.waitForStandardError(" pvz alive on eth0 ", kHangSeconds)) << app.standardError();

  // Pulled again: a restart onto the WLAN.
  ASSERT_EQ(bed.inPeer("ip link set peer1 down").status, 0);
  ASSERT_EQ(app.waitExit(kHangSeconds), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(app.waitForStandardError(" pvz alive on wlan0 ", kHangSeconds)) << app.standardError();
  EXPECT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// Elm with DHCP on: the USB server, and with it the port power, starts once the WLAN runs (found its network;
// here: the far end of its link comes up). Its link counts as present all along: neither its WLAN nor its
// Ethernet going away is reported, and no time without link powers it off.
TEST(Lifecycle, ElmPowersItsPortOnceItsWlanRunsAndIgnoresLostLinks) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Elm";
  Appliance app(bed, options);
  ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " down").status, 0);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  const auto portPowered = [&] {
    return app.simctl("board").output.find("USB power:    port 1 on\n") != std::string::npos;
  };
  const double linkUp = monotonicSeconds();
  ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " up").status, 0);
  EXPECT_TRUE(waitFor(portPowered, kHangSeconds)) << app.simctl("board").output;
  // Whenever the machine ran the program, the port's power came after the link, as the board's log shows.
  const std::string board = app.boardLog();
  const double logBegins = firstBoardTime(board, "");
  ASSERT_GT(logBegins, 0) << board;
  ASSERT_LT(logBegins, linkUp) << "the board's log no longer reaches back to the link coming up";
  EXPECT_GE(firstBoardTime(board, "PIN_ON +\\{0x[0-9a-f]*[13579bdf]\\b"), linkUp) << board;
  EXPECT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();

  // Each skip of the board's clock shows in a status line of the supervision, in the round that then looks at the
  // link: the first one after the links went down, a long one, and one more whose line tells whether the long one
  // counted a shutdown.
  ASSERT_EQ(bed.inPeer("ip link set " + bed.peerInterface() + " down; ip link set peer1 down").status, 0);
  std::vector<int> shutdowns;
  for (const long skip : {3001L, 80000L, 3001L}) {
    const size_t before = statusLinesAfterSkips(app.monitorLog(), 3001).size();
    ASSERT_EQ(app.simctl("ticks skip " + std::to_string(skip)).status, 0);
    ASSERT_TRUE(waitFor(
        [&] {
          shutdowns = statusLinesAfterSkips(app.monitorLog(), 3001);
          return shutdowns.size() > before;
        },
        kHangSeconds))
        << app.monitorLog();
  }
  EXPECT_EQ(shutdowns.back(), 0) << app.monitorLog();
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(app.monitorLog().find("System status: network link is"), std::string::npos) << app.monitorLog();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// The start-up on each covered model: the interface in use, every physical port of the device identity powered
// once the board is set up (a model without port switches powers its ports as one whose switches say "on"), and a
// clean stop.
class LifecycleOnEachModel : public ::testing::TestWithParam<const char*> {};

TEST_P(LifecycleOnEachModel, StartsOnItsInterfacePowersEveryPortAndStops) {
  const ModelInfo& model = modelNamed(GetParam());
  ASSERT_TRUE(model.label) << GetParam();
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = GetParam();
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // A model whose WLAN is always used starts on it, without a wait for the wired link.
  const std::string interface = model.has(wlanAlways) ? "wlan0" : "eth0";
  EXPECT_NE(bannerOf(app.standardError()).find(" pvz alive on " + interface + " "), std::string::npos)
      << app.standardError();

  const int ports = physicalPortsOf(app);
  ASSERT_GT(ports, 0);
  std::string allOn = "USB power:   ";
  for (int port = 1; port <= ports; ++port)
    allOn += std::string(port > 1 ? "," : "") + " port " + std::to_string(port) + " on";
  allOn += "\n";
  EXPECT_TRUE(waitFor([&] { return app.simctl("board").output.find(allOn) != std::string::npos; }, 10))
      << allOn << app.simctl("board").output;
  // Without port switches nothing switches a port off, not even for a moment.
  if (!model.hasFeatures(featureBitPortPower)) {
    EXPECT_EQ(app.boardLog().find("PIN_OFF"), std::string::npos) << app.boardLog();
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  EXPECT_NE(app.monitorLog().find("has shut down (type of shutdown = 0)."), std::string::npos) << app.monitorLog();
}

INSTANTIATE_TEST_SUITE_P(Models, LifecycleOnEachModel, ::testing::ValuesIn(kReachableModels), modelTestName);

// A killed appliance cannot unmount its ROM image: the kernel lets the loop device go with the mount.
TEST(Lifecycle, KilledApplianceLeavesNoLoopDeviceBound) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  // The web server starts once the ROM image is mounted.
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  app.signal(SIGKILL);
  app.waitExit(10);
  ASSERT_FALSE(app.running());
  bool released = false;
  for (int i = 0; i < 50 && !(released = app.romImageReleased()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(released) << "the killed appliance's loop device is still bound";
}

// Without its ROM image the appliance serves no page at all: the monitor log says why.
TEST(Lifecycle, AnUnmountableRomImageIsReportedInTheMonitorLog) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  app.signal(SIGTERM);
  ASSERT_GE(app.waitExit(30), 0);
  EXPECT_EQ(app.monitorLog().find("cannot be mounted"), std::string::npos) << app.monitorLog();
  // The image the start script left is no file system.
  ASSERT_TRUE(writeWholeFile(app.root() + "/tmp/pvz.cramfs", std::string(64 * 1024, 'x')));
  ASSERT_TRUE(app.restart()) << app.failure();
  EXPECT_TRUE(app.waitForLog("Error: ROM image /tmp/pvz.cramfs cannot be mounted at /romfs (Invalid argument): no "
                             "web page can be served.",
                             30))
      << app.standardOutput() << app.monitorLog();
  EXPECT_TRUE(app.running());
}

namespace {

// The descriptor limit below which exactly one descriptor number is free in the process: the next one it opens
// takes it, and the one after that finds none.
long limitLeavingOneFree(pid_t pid) {
  std::istringstream names(runShell("ls /proc/" + std::to_string(pid) + "/fd").output);
  std::vector<long> open;
  for (long fd; names >> fd;) open.push_back(fd);
  std::sort(open.begin(), open.end());
  size_t below = 0;
  for (long limit = 1;; ++limit) {
    while (below < open.size() && open[below] < limit) ++below;
    if (limit - static_cast<long>(below) == 1) return limit;
  }
}

}  // namespace

// Out of descriptors, a new client is refused and the program goes on. With one descriptor free the connection
// takes it and the task that would serve it finds none for its message pipe; with none free the connection itself
// cannot be taken, and is taken off the listener's queue with the descriptor kept in reserve and refused. Once
// descriptors are free again, clients are served.
TEST(Lifecycle, RunningOutOfDescriptorsRefusesTheClientNotTheProgram) {
  struct Case {
    const char* server;
    int port;
    std::string command;
    const char* served;  // in the output of a served client
  } cases[] = {
      {"USB", 9200, std::string(PVZ_USBCLIENT_BINARY) + " --timeout 3000 198.18.0.2 list", "port 1 (record 0)"},
      {"web", 80, "curl -s -i -m 5 http://198.18.0.2/", "HTTP/1.1 "},
  };
  // With none free, a descriptor the program held for a moment when the limit was worked out can leave one free
  // after all: then the task's pipe is what fails.
  const char* pipeFailed = "could not create message pipe:Too many open files";
  const struct {
    const char* what;
    int free;  // descriptor numbers left free below the limit
    const char* said;
    const char* orSaid;
  } limits[] = {
      {"one descriptor free", 1, pipeFailed, pipeFailed},
      {"no descriptor free", 0, "no descriptor for a new client, refused: Too many open files", pipeFailed},
  };
  for (const Case& c : cases) for (const auto& limit : limits) {
    SCOPED_TRACE(std::string(c.server) + ", " + limit.what);
    REQUIRE_APPLIANCE_BED(bed);
    Appliance app(bed);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
    ASSERT_TRUE(waitFor([&] { return bed.inPeer(c.command).output.find(c.served) != std::string::npos; },
                        kHangSeconds));

    const std::string pid = std::to_string(app.pid());
    std::string soft = runShell("prlimit --pid " + pid + " --nofile --output SOFT --noheadings").output;
    soft = soft.substr(0, soft.find_first_of(" \n"));
    const long lowered = limitLeavingOneFree(app.pid()) - 1 + limit.free;
    ASSERT_EQ(0, runShell("prlimit --pid " + pid + " --nofile=" + std::to_string(lowered) + ":").status);
    // Asked again until the connection, not some other file of the program, met the want of descriptors.
    ShellRun refused;
    EXPECT_TRUE(waitFor(
        [&] {
          refused = bed.inPeer(c.command);
          const std::string said = app.standardError();
          return said.find(limit.said) != std::string::npos || said.find(limit.orSaid) != std::string::npos;
        },
        kHangSeconds))
        << app.standardError();
    EXPECT_EQ(std::string::npos, refused.output.find(c.served)) << refused.output;
    EXPECT_TRUE(app.running()) << app.standardError();

    ASSERT_EQ(0, runShell("prlimit --pid " + pid + " --nofile=" + soft + ":").status);
    EXPECT_TRUE(waitFor([&] { return bed.inPeer(c.command).output.find(c.served) != std::string::npos; },
                        kHangSeconds));
    EXPECT_TRUE(app.running()) << app.standardError();
  }
}
