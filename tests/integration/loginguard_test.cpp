// Password guessing against the running appliance, from the peer's side: it is slowed for everyone together, the
// web and SNMP each on their own, and a browser that logged in before is never shut out by it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const ADMIN_PASSWORD = "pvz-guessed-2026";
const char* const USER_PASSWORD = "pvz-user-2026";
const char* const OWN_WAIT = "Too many failed logins. Wait ";
const char* const OTHERS_WAIT = "Passwords are being guessed from elsewhere";

// What the login page answered: "granted" (with "known" when it gave the browser its proof too), "checked" (a
// wrong password looked at), "own wait", "others' wait", or the answer itself. A cookie jar keeps what the browser
// was given and sends it back.
std::string loginFrom(NetnsBed& bed, const std::string& source, const std::string& server, const std::string& name,
                      const std::string& password, const std::string& jar = "") {
  const std::string cookies = jar.empty() ? "" : " -b " + jar + " -c " + jar;
  const ShellRun run = bed.inPeer("curl -s -i -m 15 --interface " + source + cookies + " " + kCurlOwnPage +
                                  " --data 'action=set&name=" + name + "&pwd=" + password + "' 'http://" + server +
                                  "/index.html'");
  if (run.output.find("Set-Cookie: SessKey=") != std::string::npos) {
    return run.output.find("Set-Cookie: Known" + name + "=") != std::string::npos ? "granted known" : "granted";
  }
  if (run.output.find("The password is incorrect.") != std::string::npos) return "checked";
  if (run.output.find(OWN_WAIT) != std::string::npos) return "own wait";
  if (run.output.find(OTHERS_WAIT) != std::string::npos) return "others' wait";
  return run.output;
}

// The answers of a guesser's log line "WORD SECOND..." as seconds since its start.
std::vector<double> secondsOf(const std::string& log, const std::string& word) {
  std::vector<double> seconds;
  const size_t line = log.find(word + " ");
  if (line == std::string::npos) return seconds;
  std::istringstream times(log.substr(line + word.size(), log.find('\n', line) - line - word.size()));
  for (double at; times >> at;) seconds.push_back(at);
  return seconds;
}

int countOf(const std::string& log, const std::string& word) {
  const size_t at = log.find(word + " ");
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + word.size() + 1);
}

// Logins of a browser that never logged in, until one is told that it waits for others' guesses: never told of
// failed logins of its own.
bool waitForOthersWait(const std::function<std::string()>& login, std::string* last) {
  return waitFor([&] {
    *last = login();
    EXPECT_TRUE(*last == "others' wait" || *last == "granted known") << *last;
    return *last == "others' wait";
  }, 30);
}

// Asks again while told to wait, for at most the seconds given: the answer that was not a wait, or the last one.
std::string loginWithin(double seconds, const std::function<std::string()>& login, double* took) {
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  do {
    answer = login();
    if (answer.find("wait") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (secondsSince(start) < seconds);
  *took = secondsSince(start);
  return answer;
}

}  // namespace

// One host of the administrator's IPv6 network guesses as fast as it is answered. A browser of that network that
// has never logged in is told that it waits for others' guesses; the administrator's browser, which logged in
// before the device restarted cold, gets in at once.
TEST(LoginGuard, AKnownBrowserGetsInWhileAnotherHostOfItsIpv6NetworkGuesses) {
  REQUIRE_APPLIANCE_BED(bed);
  for (const char* address : {"fd00::1", "fd00::dead", "fd00::3"})
    ASSERT_EQ(0, bed.inPeer(std::string("ip -6 addr add ") + address + "/64 dev " + bed.peerInterface() + " nodad").status);
  Appliance::Options options;
  options.model = "Maple";
  options.kickOff = "0";
  options.params = {{"sessKeys", "on"},  {"admin_pwd", ADMIN_PASSWORD}, {"ipv6", "on"},
                    {"ipv6_auto", "off"}, {"ipv6_addr", "fd00::2"},        {"ipv6_plen", "64"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string server = "[fd00::2]";
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 2 http://[fd00::2]/").status == 0; }, 60))
      << app.standardError() << bed.inApp("ip -6 addr").output;
  TempDir work;
  const std::string jar = work.path() + "/admin.jar";
  ASSERT_EQ("granted known", loginFrom(bed, "fd00::1", server, "Admin", ADMIN_PASSWORD, jar));
  ASSERT_NE(std::string::npos, readWholeFile(jar).find("\tKnownAdmin\t")) << readWholeFile(jar);

  app.signal(SIGTERM);
  ASSERT_GE(app.waitExit(30), 0);
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 2 http://[fd00::2]/").status == 0; }, 60))
      << app.standardError();

  ASSERT_TRUE(writeWholeFile(work.path() + "/sources", "fd00::dead\n"));
  const pid_t guesser = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/login_guesser.py",
                                       "fd00::2", work.path() + "/sources", "40", "2", "Admin"},
                                      work.path() + "/guesser.log");
  ASSERT_GT(guesser, 0);
  // The network waits once the guesser's free attempts are spent; its other hosts are told why, never of failed
  // logins of their own.
  std::string unknown;
  ASSERT_TRUE(waitForOthersWait([&] { return loginFrom(bed, "fd00::3", server, "Admin", ADMIN_PASSWORD); }, &unknown))
      << unknown;
  double took = 0;
  EXPECT_EQ("granted known", loginWithin(10, [&] { return loginFrom(bed, "fd00::1", server, "Admin", ADMIN_PASSWORD, jar); }, &took));
  EXPECT_LT(took, 10);
  bed.stopPeer(guesser);
  std::cout << "the known browser logged in after " << took << " s\n";
}

// Hundreds of addresses guess the administrator's password over the web and dozens the SNMPv3 administrator's,
// after forty users logged in from other addresses and thirty administrators at once: each service's guesses get
// about two checks a second, and the administrator's browser, known from before a warm restart, gets in at once.
TEST(LoginGuard, ManyAddressesGuessingByWebAndSnmpAreEachBoundedAndShutNoKnownBrowserOut) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.address = "198.18.0.2/255.255.0.0";
  options.kickOff = "1";
  options.params = {{"sessKeys", "on"},        {"admin_pwd", ADMIN_PASSWORD}, {"any_pwd", USER_PASSWORD},
                    {"admin_hash", "sha"},      {"admin_cipher", "aes"},       {"admin_passphrase", "pvz-phrase-26"},
                    {"admin_rights", "readwrite"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string server = "198.18.0.2";
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 2 http://198.18.0.2/").status == 0; }, 40))
      << app.standardError();

  TempDir work;
  std::string batch, web, snmp;
  for (int i = 0; i < 300; ++i) web += "198.18." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200) + "\n";
  for (int i = 0; i < 40; ++i) snmp += "198.18.20." + std::to_string(1 + i) + "\n";
  std::istringstream all(web + snmp);
  for (std::string address; std::getline(all, address);) batch += "addr add " + address + "/32 dev " + bed.peerInterface() + "\n";
  for (int i = 1; i <= 81; ++i) batch += "addr add 198.18.9." + std::to_string(i) + "/32 dev " + bed.peerInterface() + "\n";
  ASSERT_TRUE(writeWholeFile(work.path() + "/batch", batch));
  ASSERT_TRUE(writeWholeFile(work.path() + "/web", web));
  ASSERT_TRUE(writeWholeFile(work.path() + "/snmp", snmp));
  ASSERT_EQ(0, bed.inPeer("ip -batch " + work.path() + "/batch").status);

  const std::string jar = work.path() + "/admin.jar";
  ASSERT_EQ("granted known", loginFrom(bed, "198.18.9.1", server, "Admin", ADMIN_PASSWORD, jar));
  app.signal(SIGTERM);
  ASSERT_GE(app.waitExit(30), 0);
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 2 http://198.18.0.2/").status == 0; }, 40))
      << app.standardError();
  const std::string snmpAccess = "-v 3 -l authPriv -u Admin -a SHA -A " + std::string(ADMIN_PASSWORD) +
                                 " -x AES -X pvz-phrase-26 -t 1 -r 1 198.18.0.2 .1.3.6.1.2.1.1.5.0";
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("snmpget " + snmpAccess).status == 0; }, 30))
      << bed.inPeer("snmpget " + snmpAccess + " 2>&1").output;

  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ("granted known", loginFrom(bed, "198.18.9." + std::to_string(2 + i), server, "User", USER_PASSWORD))
        << i;
  }
  // Thirty right passwords at once, each from an address of its own: all are checked and let in.
  std::string together;
  for (int i = 0; i < 30; ++i) {
    together += "curl -s -i -m 30 --interface 198.18.9." + std::to_string(50 + i) + " " + kCurlOwnPage +
                " --data 'action=set&name=Admin&pwd=" + ADMIN_PASSWORD + "' http://198.18.0.2/index.html > " +
                work.path() + "/together." + std::to_string(i) + " & ";
  }
  ASSERT_EQ(0, bed.inPeer(together + "wait").status);
  for (int i = 0; i < 30; ++i) {
    const std::string answer = readWholeFile(work.path() + "/together." + std::to_string(i));
    EXPECT_NE(std::string::npos, answer.find("Set-Cookie: SessKey=")) << i << "\n" << answer;
    EXPECT_EQ(std::string::npos, answer.find("failed logins")) << i << "\n" << answer;
  }

  const double seconds = 25;
  const pid_t webGuesser =
      bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/login_guesser.py", "198.18.0.2",
                     work.path() + "/web", std::to_string(seconds), "30", "Admin"},
                    work.path() + "/web.log");
  const pid_t snmpGuesser =
      bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/login_guesser.py", "198.18.0.2",
                     work.path() + "/snmp", std::to_string(seconds), "6", "Admin", "snmp"},
                    work.path() + "/snmp.log");
  ASSERT_GT(webGuesser, 0);
  ASSERT_GT(snmpGuesser, 0);
  ASSERT_TRUE(waitFor([&] { return readWholeFile(work.path() + "/web.log").find("started") == 0; }, 20));
  // A browser that never logged in is told that it waits for others' guesses, never of failed logins of its own.
  std::string unknown;
  ASSERT_TRUE(waitForOthersWait([&] { return loginFrom(bed, "198.18.9.81", server, "Admin", ADMIN_PASSWORD); },
                                &unknown))
      << unknown;
  double took = 0;
  EXPECT_EQ("granted known", loginWithin(10, [&] { return loginFrom(bed, "198.18.9.1", server, "Admin", ADMIN_PASSWORD, jar); }, &took));
  EXPECT_LT(took, 10);

  for (const char* log : {"/web.log", "/snmp.log"}) {
    ASSERT_TRUE(waitFor([&] { return readWholeFile(work.path() + log).find("other ") != std::string::npos; },
                        seconds + 60)) << log;
  }
  bed.stopPeer(webGuesser);
  bed.stopPeer(snmpGuesser);
  const std::string webLog = readWholeFile(work.path() + "/web.log"), snmpLog = readWholeFile(work.path() + "/snmp.log");
  const std::vector<double> answered = secondsOf(snmpLog, "checked");
  // Each service's guesses are held back on their own budget: the first ten, then two a second and a little more in
  // any five seconds, however loaded the machine.
  EXPECT_GT(countOf(snmpLog, "delayed"), 0) << snmpLog;
  EXPECT_GT(countOf(webLog, "delayed"), 10 * static_cast<int>(secondsOf(webLog, "checked").size())) << webLog;
  for (const std::string* log : {&webLog, &snmpLog}) {
    const std::vector<double> checked = secondsOf(*log, "checked");
    for (double from = 3; from + 5 <= seconds; from += 1) {
      const long inWindow = std::count_if(checked.begin(), checked.end(), [&](double at) { return at >= from && at < from + 5; });
      EXPECT_LE(inWindow, 15) << "checks from second " << from << "\n" << *log;
    }
    EXPECT_LE(checked.size(), 10u + 3u * static_cast<size_t>(seconds)) << *log;
  }
  std::cout << "web guesses checked " << secondsOf(webLog, "checked").size() << ", SNMP guesses answered "
            << answered.size() << ", dropped " << countOf(snmpLog, "delayed") << "; the known browser logged in after "
            << took << " s\n";
}

namespace {

const char* const SNMP_SIEGE = "SNMP requests are delayed: wrong SNMPv3 digests from many addresses";

int occurrences(const std::string& text, const std::string& word) {
  int count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

Appliance::Options guardedOptions() {
  Appliance::Options options;
  options.address = "198.18.0.2/255.255.0.0";
  options.kickOff = "1";
  options.params = {{"sessKeys", "on"},       {"admin_pwd", ADMIN_PASSWORD},     {"any_pwd", USER_PASSWORD},
                    {"admin_hash", "sha"},     {"admin_cipher", "aes"},           {"admin_passphrase", "pvz-phrase-26"},
                    {"admin_rights", "readwrite"}, {"snmpv1", "on"},              {"snmpv1_community", "pvz-community-26"},
                    {"monitoring", "on"},      {"moniflags", "31"}};
  return options;
}

const std::string MANAGER_GET = "snmpget -v 3 -l authPriv -u Admin -a SHA -A " + std::string(ADMIN_PASSWORD) +
                                " -x AES -X pvz-phrase-26 -t 2 -r 0 198.18.0.2 .1.3.6.1.2.1.1.5.0";

}  // namespace

// One wrong-digest request of the SNMPv3 administrator, captured and replayed ten times a second from forged source
// addresses: the manager that got its answers before goes on getting them, a browser new to the device logs in, and
// the monitor log says once that SNMP guessing is held back.
TEST(LoginGuard, ForgedWrongDigestsShutOutNeitherTheManagerNorANewBrowser) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, guardedOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 2 http://198.18.0.2/").status == 0; }, 40))
      << app.standardError();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(MANAGER_GET).status == 0; }, 30)) << bed.inPeer(MANAGER_GET + " 2>&1").output;
  std::string batch;
  for (int i = 1; i <= 10; ++i) batch += "addr add 198.18.9." + std::to_string(i) + "/32 dev " + bed.peerInterface() + "\n";
  TempDir work;
  ASSERT_TRUE(writeWholeFile(work.path() + "/batch", batch));
  ASSERT_EQ(0, bed.inPeer("ip -batch " + work.path() + "/batch").status);

  const pid_t replay = bed.startPeer(
      {"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/forged_replay.py", "198.18.0.2", "198.18", "10", "600",
       "snmpget", "-v", "3", "-l", "authNoPriv", "-u", "Admin", "-a", "SHA", "-A", "WrongWrong-1", "-t", "1", "-r", "0",
       "TARGET", ".1.3.6.1.2.1.1.5.0"},
      work.path() + "/replay.log");
  ASSERT_GT(replay, 0);
  ASSERT_TRUE(waitFor([&] { return readWholeFile(work.path() + "/replay.log").find("replaying") != std::string::npos; }, 60))
      << readWholeFile(work.path() + "/replay.log");
  ASSERT_TRUE(app.waitForLog(SNMP_SIEGE, kHangSeconds)) << app.monitorLog();

  int answered = 0, loggedIn = 0;
  for (int i = 1; i <= 10; ++i) {
    answered += bed.inPeer(MANAGER_GET).status == 0 ? 1 : 0;
    const std::string login = loginFrom(bed, "198.18.9." + std::to_string(i), "198.18.0.2", "Admin", ADMIN_PASSWORD);
    loggedIn += login == "granted known" ? 1 : 0;
  }
  bed.stopPeer(replay);
  EXPECT_GE(answered, 9);
  EXPECT_GE(loggedIn, 9);
  EXPECT_EQ(1, occurrences(app.monitorLog(), SNMP_SIEGE)) << app.monitorLog();
}

// The holder of the user's password loops through four wrong passwords and the right one with the browser's proof
// it keeps getting back: its browser is locked after five failures, and once the loop ends an administrator's
// browser new to the device gets in within seconds. The monitor log sums up the failed logins past a few.
TEST(LoginGuard, OneHolderLoopingThroughWrongPasswordsLeavesNoLongWaitBehind) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, guardedOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 2 http://198.18.0.2/").status == 0; }, 40))
      << app.standardError();
  ASSERT_EQ(0, bed.inPeer("ip addr add 198.18.9.1/32 dev " + bed.peerInterface() +
                          " && ip addr add 198.18.9.2/32 dev " + bed.peerInterface()).status);
  TempDir work;
  const std::string jar = work.path() + "/user.jar";
  ASSERT_EQ("granted known", loginFrom(bed, "198.18.9.1", "198.18.0.2", "User", USER_PASSWORD, jar));

  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  while (secondsSince(start) < 10) {
    for (int i = 0; i < 4; ++i) failures += loginFrom(bed, "198.18.9.1", "198.18.0.2", "User", "wrong", jar) == "checked";
    loginFrom(bed, "198.18.9.1", "198.18.0.2", "User", USER_PASSWORD, jar);
  }
  double took = 0;
  EXPECT_EQ("granted known",
            loginWithin(10, [&] { return loginFrom(bed, "198.18.9.2", "198.18.0.2", "Admin", ADMIN_PASSWORD); }, &took));
  EXPECT_LT(took, 10);
  const std::string log = app.monitorLog();
  EXPECT_LE(occurrences(log, "Failed login: incorrect password for user"), 12) << log;
  EXPECT_GE(occurrences(log, "further failed logins were not logged one by one"), 1) << log;
  std::cout << failures << " failures checked in the loop; the new browser logged in after " << took << " s\n";
}

// Wrong communities sent without pause from one address hold that address back, the right community included; a
// manager at another address is answered all along.
TEST(LoginGuard, WrongCommunitiesSlowTheirSenderAlone) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, guardedOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string get = "snmpget -v 2c -t 1 -r 0 -c pvz-community-26 ";
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(get + "198.18.0.2 .1.3.6.1.2.1.1.5.0").status == 0; }, 40))
      << app.standardError();
  ASSERT_EQ(0, bed.inPeer("ip addr add 198.18.0.5/32 dev " + bed.peerInterface()).status);
  TempDir work;
  const pid_t guesser = bed.startPeer(
      {"/bin/sh", "-c",
       "while :; do snmpget -v 2c -t 0.05 -r 0 -c wrong --clientaddr=198.18.0.5 198.18.0.2 .1.3.6.1.2.1.1.5.0; done"},
      work.path() + "/guesser.log");
  ASSERT_GT(guesser, 0);
  ASSERT_TRUE(app.waitForLog("SNMP requests from 198.18.0.5 are delayed after repeated wrong communities.", kHangSeconds))
      << app.monitorLog();
  int guesserAnswered = 0, managerAnswered = 0;
  for (int i = 0; i < 3; ++i) {
    guesserAnswered += bed.inPeer(get + "--clientaddr=198.18.0.5 198.18.0.2 .1.3.6.1.2.1.1.5.0").status == 0 ? 1 : 0;
    managerAnswered += bed.inPeer(get + "198.18.0.2 .1.3.6.1.2.1.1.5.0").status == 0 ? 1 : 0;
  }
  bed.stopPeer(guesser);
  EXPECT_LE(guesserAnswered, 1);
  EXPECT_EQ(3, managerAnswered);
}
