#include "rxqthreads/pvz/sessions.h"
#include "rxqthreads/pvz/loginthrottle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rxqthreads/pvz/knownbrowser.h"
#include "support/mountns.h"
#include "webtest.h"

namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(params_.set("sessKeyTimer", "on"));
    ASSERT_TRUE(params_.set("sessKeyTimeout", "1"));
    ASSERT_TRUE(params_.set("admin_name", "Chief"));
    ASSERT_TRUE(params_.set("any_name", "Guest"));
    table_.clearAll();
    runShell("mkdir -p " + root_.file("/var"));
  }
  std::string file() const { return root_.file("/var/sessions.raw"); }

  ParamScope params_;
  WebRoot root_;
  SessionTable table_;
};

TEST_F(SessionTest, SixteenUsersThenTheLeastRecentlyUsedIsTakenOver) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i, table_.open(SESSION_USER, "Guest", 1000 + i)) << i;
  // Slot 3 is visited, so slot 0 stays the least recently used, then slot 1.
  const std::string key3 = table_.slot(3).key;
  EXPECT_EQ(3, table_.findByKey(key3.c_str(), true, 1100));
  const std::string old0 = table_.slot(0).key;
  EXPECT_EQ(0, table_.open(SESSION_USER, "Guest", 1200));
  EXPECT_NE(old0, table_.slot(0).key) << "a new key for the new session";
  EXPECT_EQ(-1, table_.findByKey(old0.c_str(), false, 1200)) << "the old key is gone";
  EXPECT_EQ(1, table_.open(SESSION_USER, "Guest", 1201));
}

TEST_F(SessionTest, AdministratorsUseSlotsTwoToFifteenAndNeverTakeOverAHigherLevel) {
  for (int i = 2; i < 16; ++i) EXPECT_EQ(i, table_.open(SESSION_ADMIN, "Chief", 1000 + i)) << i;
  EXPECT_EQ(2, table_.open(SESSION_ADMIN, "Chief", 1100)) << "the oldest administrator is taken over";
  EXPECT_EQ(0, table_.open(SESSION_USER, "Guest", 1101)) << "slots 0 and 1 are free for users";
  EXPECT_EQ(1, table_.open(SESSION_USER, "Guest", 1102));
  EXPECT_EQ(0, table_.open(SESSION_USER, "Guest", 1103)) << "a user takes over the oldest user only";
  int admins = 0, users = 0;
  table_.count(&admins, &users, 1104);
  EXPECT_EQ(14, admins);
  EXPECT_EQ(2, users);
  EXPECT_EQ(SessionTable::SERVICE_SLOT, table_.open(SESSION_SERVICE, "svc", 1105));
}

TEST_F(SessionTest, IdleTimeOutWithTheTestClock) {
  struct Case {
    const char* timer;
    const char* minutes;
    int64_t idle;
    int expect;  // 0: still valid, -2: timed out
  };
  const Case cases[] = {
      {"on", "1", 6000, 0}, {"on", "1", 6099, 0}, {"on", "1", 6100, -2},
      {"on", "2", 12000, 0}, {"on", "2", 12100, -2}, {"off", "1", 1000000, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(params_.set("sessKeyTimer", c.timer));
    ASSERT_TRUE(params_.set("sessKeyTimeout", c.minutes));
    table_.clearAll();
    const int slot = table_.open(SESSION_ADMIN, "Chief", 500);
    const std::string key = table_.slot(slot).key;
    const int found = table_.findByKey(key.c_str(), false, 500 + c.idle);
    if (c.expect == 0) {
      EXPECT_EQ(slot, found) << c.timer << " " << c.minutes << " " << c.idle;
    } else {
      EXPECT_EQ(SessionTable::TIMED_OUT, found) << c.idle;
      EXPECT_FALSE(table_.slot(slot).used()) << "a timed-out session frees its slot";
      EXPECT_EQ(-1, table_.findByKey(key.c_str(), false, 500 + c.idle));
    }
  }
  // A refreshed session counts its idle time from the visit.
  ASSERT_TRUE(params_.set("sessKeyTimer", "on"));
  ASSERT_TRUE(params_.set("sessKeyTimeout", "1"));
  table_.clearAll();
  const int slot = table_.open(SESSION_USER, "Guest", 0);
  const std::string key = table_.slot(slot).key;
  EXPECT_EQ(slot, table_.findByKey(key.c_str(), true, 5000));
  EXPECT_EQ(slot, table_.findByKey(key.c_str(), false, 11000));
  EXPECT_EQ(SessionTable::TIMED_OUT, table_.findByKey(key.c_str(), false, 11101));
  // Expired slots are free again for a login.
  for (int i = 2; i < 16; ++i) table_.open(SESSION_ADMIN, "Chief", 20000);
  EXPECT_EQ(2, table_.open(SESSION_ADMIN, "Chief", 20000 + 6101)) << "the first slot that times out now";
}

TEST_F(SessionTest, KeysAreSixteenRandomCharactersAndMatchOnThemOnly) {
  const int a = table_.open(SESSION_USER, "Guest", 1);
  const int b = table_.open(SESSION_USER, "Guest", 1);
  const std::string keyA = table_.slot(a).key;
  ASSERT_EQ(16u, keyA.size());
  for (char c : keyA) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << keyA;
  EXPECT_NE(keyA, std::string(table_.slot(b).key));
  EXPECT_EQ(a, table_.findByKey((keyA + "; other=1").c_str(), false, 2)) << "the first 16 characters count";
  EXPECT_EQ(-1, table_.findByKey(keyA.substr(0, 15).c_str(), false, 2)) << "a short key matches nothing";
}

TEST_F(SessionTest, WarmRestartKeepsTheSessionsAndColdDropsThem) {
  const int admin = table_.open(SESSION_ADMIN, "Chief", 900);
  const int user = table_.open(SESSION_USER, "Guest", 950);
  const std::string adminKey = table_.slot(admin).key;
  const std::string userKey = table_.slot(user).key;
  ASSERT_EQ(1, table_.save("/var/sessions.raw", 1000));

  struct stat st;
  ASSERT_EQ(0, stat(file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string bytes = readWholeFile(file());
  ASSERT_EQ(824u, bytes.size());
  EXPECT_EQ(std::string("\x30\x00\x01\x00\x00\x00\x00\x00", 8), bytes.substr(0, 8));
  const std::string record = bytes.substr(8 + 48 * admin, 48);
  EXPECT_EQ(adminKey, record.substr(0, 16));
  EXPECT_EQ(std::string("\x03\x00\x00\x00", 4), record.substr(20, 4));
  EXPECT_EQ(std::string("\x9c\xff\xff\xff\xff\xff\xff\xff", 8), record.substr(24, 8)) << "-100 ticks";
  EXPECT_EQ(std::string("\x03\x00\x00\x00", 4), record.substr(44, 4));
  EXPECT_EQ(std::string("\xff\xff\xff\xff", 4), bytes.substr(8 + 48 * 5 + 44, 4)) << "a free slot";

  // The next run's clock starts again near 0: the saved ages carry on.
  ASSERT_TRUE(params_.set("admin_name", "Boss"));
  SessionTable warm;
  ASSERT_EQ(1, warm.load("/var/sessions.raw", 1, 20));
  EXPECT_EQ(admin, warm.findByKey(adminKey.c_str(), false, 20));
  EXPECT_EQ("Boss", warm.slot(admin).userName) << "the user name comes from the level";
  EXPECT_EQ("Guest", warm.slot(user).userName);
  EXPECT_EQ(-100, warm.slot(admin).lastUse);
  EXPECT_EQ(SessionTable::TIMED_OUT, warm.findByKey(adminKey.c_str(), false, 6001));
  EXPECT_NE(0, access(file().c_str(), F_OK)) << "sessions read back are not left on disk for a crash to restore";

  ASSERT_EQ(1, warm.save("/var/sessions.raw", 20));
  SessionTable cold;
  cold.open(SESSION_USER, "Guest", 1);
  EXPECT_EQ(0, cold.load("/var/sessions.raw", 0, 20));
  EXPECT_NE(0, access(file().c_str(), F_OK)) << "a cold start removes the file";
  EXPECT_EQ(-1, cold.findByKey(userKey.c_str(), false, 20));
  EXPECT_FALSE(cold.slot(0).used());
}

TEST_F(SessionTest, ASessionsFileIsCheckedWhenRead) {
  table_.open(SESSION_USER, "Guest", 100);
  table_.open(SESSION_USER, "Guest", 100);
  table_.open(SESSION_ADMIN, "Chief", 100);
  ASSERT_EQ(1, table_.save("/var/sessions.raw", 100));
  const std::string good = readWholeFile(file());

  struct Case {
    const char* what;
    int offset;
    std::string bytes;
    int loaded;
    bool slot0;
    bool slot1;
  };
  const Case cases[] = {
      {"as saved", 0, std::string(), 1, true, true},
      {"unknown level", 8 + 20, std::string("\x07\x00\x00\x00", 4), 1, false, true},
      {"in-use word unlike the level", 8 + 44, std::string("\x03\x00\x00\x00", 4), 1, false, true},
      {"unterminated key", 8 + 48 + 16, "XXXX", 1, true, false},
      {"other magic", 0, std::string("\x31\x00\x01\x00", 4), 0, false, false},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes.replace(c.offset, c.bytes.size(), c.bytes);
    ASSERT_TRUE(writeWholeFile(file(), bytes));
    chmod(file().c_str(), 0600);
    SessionTable loaded;
    EXPECT_EQ(c.loaded, loaded.load("/var/sessions.raw", 1, 100)) << c.what;
    EXPECT_EQ(c.slot0, loaded.slot(0).used()) << c.what;
    EXPECT_EQ(c.slot1, loaded.slot(1).used()) << c.what;
  }

  // A service session in the file, a short file and a file others may write are not taken.
  std::string service = good;
  service.replace(8 + 48 * 16, 48, good.substr(8 + 48 * 2, 48));
  service.replace(8 + 48 * 16 + 20, 4, std::string("\x04\x00\x00\x00", 4));
  ASSERT_TRUE(writeWholeFile(file(), service));
  chmod(file().c_str(), 0600);
  SessionTable withService;
  EXPECT_EQ(1, withService.load("/var/sessions.raw", 1, 100));
  EXPECT_FALSE(withService.slot(SessionTable::SERVICE_SLOT).used());

  ASSERT_TRUE(writeWholeFile(file(), good.substr(0, 800)));
  chmod(file().c_str(), 0600);
  SessionTable shortFile;
  EXPECT_EQ(0, shortFile.load("/var/sessions.raw", 1, 100));
  EXPECT_NE(0, access(file().c_str(), F_OK)) << "a short file is removed";

  ASSERT_TRUE(writeWholeFile(file(), good));
  chmod(file().c_str(), 0666);
  SessionTable open;
  EXPECT_EQ(0, open.load("/var/sessions.raw", 1, 100));
  EXPECT_FALSE(open.slot(0).used());
}

// A session rests on its account's name and password: a change of either ends the account's sessions, but the one
// that made the change, which goes on under the name as it is now; the other account's sessions go on.
TEST_F(SessionTest, AnAccountsChangeEndsItsSessionsButTheChangers) {
  const int changer = table_.open(SESSION_ADMIN, "Chief", 100);
  const int other = table_.open(SESSION_ADMIN, "Chief", 100);
  const int user = table_.open(SESSION_USER, "Guest", 100);
  const std::string changerKey = table_.slot(changer).key;
  const std::string otherKey = table_.slot(other).key;
  const std::string userKey = table_.slot(user).key;

  ASSERT_TRUE(params_.set("admin_name", "Boss"));
  table_.endAccount(SESSION_ADMIN, changerKey.c_str());
  EXPECT_EQ(changer, table_.findByKey(changerKey.c_str(), false, 200));
  EXPECT_EQ("Boss", table_.slot(changer).userName);
  EXPECT_EQ(-1, table_.findByKey(otherKey.c_str(), false, 200));
  EXPECT_EQ(user, table_.findByKey(userKey.c_str(), false, 200));

  // The administrator's key keeps no user session.
  table_.endAccount(SESSION_USER, changerKey.c_str());
  EXPECT_EQ(-1, table_.findByKey(userKey.c_str(), false, 200));
  EXPECT_EQ(changer, table_.findByKey(changerKey.c_str(), false, 200));
  // A change that no session made (SNMP, a mail command) ends them all.
  table_.endAccount(SESSION_ADMIN, nullptr);
  EXPECT_EQ(-1, table_.findByKey(changerKey.c_str(), false, 200));
}

// A reset to the defaults ends every session, those the restart would read back from the file too, and forgets
// every browser: none of them rests on the accounts the device starts with. A login in the moment before the
// restart, still with the former passwords, is not carried over either.
TEST_F(SessionTest, AResetEndsEverySessionAndForgetsEveryBrowser) {
  runShell("mkdir -p " + root_.file("/etc"));
  RUN_IN_CHILD(false, [&] {
    SessionTable& sessions = sessionTable();
    const std::string adminKey = sessions.slot(sessions.open(SESSION_ADMIN, "Chief")).key;
    const std::string userKey = sessions.slot(sessions.open(SESSION_USER, "Guest")).key;
    ASSERT_EQ(1, sessions.save(sessionsFile));
    const std::string line = knownbrowser::cookieLine(LoginAccount::Admin, "Chief", "pw-1", false, 1800000000);
    const std::string cookie = line.substr(strlen("Set-Cookie: "), line.find(';') - strlen("Set-Cookie: "));
    ASSERT_FALSE(knownbrowser::identity(cookie.c_str(), LoginAccount::Admin, "Chief", "pw-1", 1800000000).empty());

    paramTable().resetToDefaults();
    EXPECT_EQ(-1, sessions.findByKey(adminKey.c_str(), false));
    EXPECT_EQ(-1, sessions.findByKey(userKey.c_str(), false));
    EXPECT_NE(0, access(file().c_str(), F_OK));
    EXPECT_NE(0, access(root_.file("/etc/browsers.key").c_str(), F_OK));
    EXPECT_EQ("", knownbrowser::identity(cookie.c_str(), LoginAccount::Admin, "Chief", "pw-1", 1800000000));

    sessions.open(SESSION_ADMIN, "Chief");
    EXPECT_EQ(0, sessions.save(sessionsFile));
    EXPECT_NE(0, access(file().c_str(), F_OK));
    SessionTable restarted;
    EXPECT_EQ(0, restarted.load(sessionsFile, 1));
    int admins = -1, users = -1;
    restarted.count(&admins, &users);
    EXPECT_EQ(0, admins + users);
  });
}

LoginClient ipv4(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text, &address.sin_addr);
  return LoginClient::of(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

LoginClient ipv6(const char* text) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return LoginClient::of(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The throttle as a login uses it: an attempt is admitted, then found wrong or right.
class Logins {
 public:
  // The ticks the attempt must wait; 0 when it is checked (it then stays pending until wrong() or right()).
  int64_t admit(const LoginClient& client, int64_t now, LoginAccount account = LoginAccount::Admin,
                const std::string& browser = {}) {
    pending_ = LoginAttempt{client, account, browser, false};
    const LoginWait wait = throttle.admit(pending_, now);
    othersWait = wait.others;
    return wait.ticks;
  }
  bool wrong(int64_t now) { return throttle.failed(pending_, now); }
  // The last admitted attempt was let through on its browser's own limit.
  bool lastByBrowser() const { return pending_.byBrowser; }
  void right(int64_t now) { throttle.succeeded(pending_); }
  // A whole attempt: "checked" (and wrong), "granted", "own wait" or "others' wait".
  std::string attempt(const LoginClient& client, int64_t now, bool rightPassword,
                      LoginAccount account = LoginAccount::Admin, const std::string& browser = {}) {
    if (admit(client, now, account, browser) > 0) return othersWait ? "others' wait" : "own wait";
    if (!rightPassword) {
      wrong(now);
      return "checked";
    }
    right(now);
    return "granted";
  }
  // Wrong passwords from new addresses until the overall budget is spent.
  void spendBudget(int64_t now) {
    for (int i = 0; i <= LoginThrottle::OVERALL_BURST; ++i) {
      const std::string address = "198.19." + std::to_string(200 + spenders_ / 250) + "." + std::to_string(1 + spenders_ % 250);
      ++spenders_;
      if (admit(ipv4(address.c_str()), now) > 0) {
        ASSERT_TRUE(othersWait);
        return;
      }
      wrong(now);
    }
    FAIL() << "the overall budget was not spent";
  }

  LoginThrottle throttle;
  bool othersWait = false;

 private:
  LoginAttempt pending_;
  int spenders_ = 0;
};

// Failed attempts one after the other, each as soon as the client may try again: the wait after each grows and
// stays bounded, and attempts during a wait are answered without being counted.
TEST(LoginThrottleTest, EachFailureBeyondTheFreeOnesDoublesTheWaitUpToItsBound) {
  Logins logins;
  const LoginClient guesser = ipv4("198.18.0.1");
  const int64_t waits[] = {0, 0, 0, 100, 200, 400, 800, 1600, 3200, 6000, 6000, 6000};
  int64_t now = 1000;
  for (int64_t expected : waits) {
    ASSERT_EQ(0, logins.admit(guesser, now));
    logins.wrong(now);
    if (expected > 0) {
      EXPECT_EQ(expected, logins.admit(guesser, now)) << "right after the attempt";
      EXPECT_FALSE(logins.othersWait);
      EXPECT_EQ(1, logins.admit(guesser, now + expected - 1)) << "one tick before its end";
      EXPECT_EQ(expected / 2, logins.admit(guesser, now + expected / 2)) << "attempts during the wait change nothing";
    }
    now += expected;
  }
}

// Attempts sent together are admitted one by one as if each had failed: only the free ones and one more are
// checked before the first of them is answered; the same holds for a known browser's own limit.
TEST(LoginThrottleTest, AttemptsSentAtOnceAreNotAllChecked) {
  for (const std::string browser : {"", "b1"}) {
    SCOPED_TRACE(browser);
    LoginThrottle throttle;
    int admitted = 0;
    for (int i = 0; i < 16; ++i) {
      LoginAttempt attempt{ipv4("198.18.0.1"), LoginAccount::Admin, browser, false};
      if (throttle.admit(attempt, 500).ticks == 0 && attempt.byBrowser == !browser.empty()) ++admitted;
    }
    EXPECT_EQ(browser.empty() ? AddressBackoff::FREE_ATTEMPTS + 1 : KnownBrowsers::FAILURES, admitted);
  }
}

TEST(LoginThrottleTest, OtherClientsRightLoginsAndTimeLeaveTheWaitBehind) {
  Logins logins;
  const LoginClient guesser = ipv4("198.18.0.1");
  int64_t now = 1000;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(0, logins.admit(guesser, now));
    logins.wrong(now);
    now += AddressBackoff::delayAfter(i + 1);
  }
  EXPECT_GT(logins.admit(guesser, now - 1), 0);
  // Other addresses are other clients; IPv6 addresses of one /64 network are one client, and a host of it that has
  // not failed itself is told that it waits for others.
  EXPECT_EQ("checked", logins.attempt(ipv4("198.18.0.3"), now - 1, false));
  EXPECT_EQ("checked", logins.attempt(ipv6("2001:db8:1:2::5"), now - 1, false));
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) EXPECT_EQ("checked", logins.attempt(ipv6("2001:db8:1:2::99"), now, false));
  EXPECT_EQ("own wait", logins.attempt(ipv6("2001:db8:1:2::5"), now, true));
  EXPECT_EQ("others' wait", logins.attempt(ipv6("2001:db8:1:2:ffff::1"), now, true));
  EXPECT_EQ("checked", logins.attempt(ipv6("2001:db8:1:3::5"), now, false));
  EXPECT_TRUE(ipv4("198.18.0.1") == ipv6("::ffff:198.18.0.1")) << "a mapped address is the IPv4 client";
  EXPECT_EQ("198.18.0.1", guesser.text());
  EXPECT_EQ("2001:db8:1:2::/64", ipv6("2001:db8:1:2::5").text());

  // A right login ends the wait's growth: the client starts afresh.
  now += LoginThrottle::OVERALL_INTERVAL * LoginThrottle::OVERALL_BURST;
  ASSERT_EQ(0, logins.admit(guesser, now));
  logins.right(now);
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) {
    EXPECT_EQ(0, logins.admit(guesser, now)) << i;
    logins.wrong(now);
  }
  EXPECT_EQ("checked", logins.attempt(guesser, now, false));
  EXPECT_EQ(AddressBackoff::FIRST_DELAY, logins.admit(guesser, now));

  // A client quiet long enough is forgotten.
  const int64_t later = now + AddressBackoff::FIRST_DELAY + AddressBackoff::FORGET_AFTER + 1;
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS + 1; ++i) EXPECT_EQ("checked", logins.attempt(guesser, later, false)) << i;
}

// One log line per burst: the failure that starts the waits reports, the later ones of the burst do not, and a
// burst after a right login or after the client was forgotten reports again.
TEST(LoginThrottleTest, TheFirstDelayedFailureOfABurstIsReportedOnce) {
  Logins logins;
  const LoginClient guesser = ipv4("198.18.0.1");
  int64_t now = 1000;
  const auto burst = [&](int attempts) {
    std::vector<int> reported;
    for (int i = 1; i <= attempts; ++i) {
      EXPECT_EQ(0, logins.admit(guesser, now));
      if (logins.wrong(now)) reported.push_back(i);
      now += AddressBackoff::delayAfter(i);
    }
    return reported;
  };
  EXPECT_EQ(std::vector<int>{AddressBackoff::FREE_ATTEMPTS + 1}, burst(12));
  EXPECT_EQ(0, logins.admit(guesser, now));
  logins.right(now);
  EXPECT_EQ(std::vector<int>{AddressBackoff::FREE_ATTEMPTS + 1}, burst(6));
  now += AddressBackoff::FORGET_AFTER + 1;
  EXPECT_EQ(std::vector<int>{AddressBackoff::FREE_ATTEMPTS + 1}, burst(6));
}

// Many addresses fill the table to its bound and no further; those that went quiet longest make room, but a
// client in its wait is not pushed out by clients that fail once each.
TEST(LoginThrottleTest, TheTableIsBounded) {
  Logins logins;
  const LoginClient guesser = ipv4("198.18.0.1");
  int64_t last = 0;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ("checked", logins.attempt(guesser, last, false));
    if (i < 10) last += AddressBackoff::delayAfter(i);
  }
  ASSERT_EQ(AddressBackoff::LONGEST_DELAY, logins.admit(guesser, last));
  // The others come a little slower than the overall budget refills, as a slow enough crowd does.
  const int others = 3 * static_cast<int>(AddressBackoff::CLIENTS);
  int64_t now = last;
  for (int i = 0; i < others; ++i) {
    now += LoginThrottle::OVERALL_INTERVAL * 3 / 2;
    if (now - last >= AddressBackoff::LONGEST_DELAY) {
      // The guesser's wait has ended: it tries again at once and waits as long again.
      ASSERT_EQ("checked", logins.attempt(guesser, now, false));
      last = now;
    }
    const std::string address = "198.19." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    EXPECT_EQ("checked", logins.attempt(ipv4(address.c_str()), now, false)) << address;
  }
  EXPECT_EQ(AddressBackoff::CLIENTS, logins.throttle.size());
  EXPECT_EQ(last + AddressBackoff::LONGEST_DELAY - now, logins.admit(guesser, now));
}

// A crowd of addresses that the overall budget turns away, more than the table holds, pushes out no client's
// failures: the client gets no free attempts again once checks resume.
TEST(LoginThrottleTest, ACrowdTurnedAwayPushesOutNoFailures) {
  Logins logins;
  const LoginClient known = ipv4("198.18.0.9");
  int64_t now = 1000;
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) ASSERT_EQ("checked", logins.attempt(known, now, false));
  logins.spendBudget(now);
  for (int i = 0; i < 3 * static_cast<int>(AddressBackoff::CLIENTS); ++i) {
    const std::string address = "2001:db8:" + std::to_string(i) + "::1";
    ASSERT_EQ("others' wait", logins.attempt(ipv6(address.c_str()), now, false)) << address;
  }
  now += LoginThrottle::OVERALL_INTERVAL * LoginThrottle::OVERALL_BURST;
  EXPECT_EQ("checked", logins.attempt(known, now, false));
  EXPECT_EQ(AddressBackoff::FIRST_DELAY, logins.admit(known, now));
}

// Only failures spend the overall budget: right passwords, however many and from however many new addresses, are
// all checked. Checks in progress hold it only until their outcome is known: one beyond them is told that it need
// not wait for others' failures. An attempt whose password was never compared spends nothing.
TEST(LoginThrottleTest, OnlyFailuresSpendTheOverallBudget) {
  LoginThrottle throttle;
  const int64_t now = 1000;
  const auto attemptFrom = [](const std::string& address, LoginAccount account) {
    return LoginAttempt{ipv4(address.c_str()), account, "", false};
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<LoginAttempt> inProgress;
    for (int i = 0; i < LoginThrottle::OVERALL_BURST; ++i) {
      inProgress.push_back(attemptFrom("198.18.1." + std::to_string(10 * round + i + 1), LoginAccount::Admin));
      ASSERT_EQ(0, throttle.admit(inProgress.back(), now).ticks) << i;
    }
    LoginAttempt beyond = attemptFrom("198.18.1.200", LoginAccount::Admin);
    const LoginWait wait = throttle.admit(beyond, now);
    EXPECT_TRUE(wait.busy);
    EXPECT_GT(wait.ticks, 0);
    for (const LoginAttempt& attempt : inProgress) throttle.succeeded(attempt);
  }
  LoginAttempt unchecked = attemptFrom("198.18.2.1", LoginAccount::Unknown);
  for (int i = 0; i < 3 * LoginThrottle::OVERALL_BURST; ++i) {
    ASSERT_EQ(0, throttle.admit(unchecked, now).ticks) << i;
    throttle.released(unchecked);
  }
  for (int i = 0; i < LoginThrottle::OVERALL_BURST; ++i) {
    LoginAttempt wrong = attemptFrom("198.18.3." + std::to_string(i + 1), i % 2 ? LoginAccount::User : LoginAccount::Admin);
    ASSERT_EQ(0, throttle.admit(wrong, now).ticks) << i;
    throttle.failed(wrong, now);
  }
  for (LoginAccount account : {LoginAccount::User, LoginAccount::Admin}) {
    LoginAttempt late = attemptFrom("198.18.4.1", account);
    const LoginWait wait = throttle.admit(late, now);
    EXPECT_EQ(LoginThrottle::OVERALL_INTERVAL, wait.ticks);
    EXPECT_TRUE(wait.others);
    EXPECT_FALSE(wait.busy);
  }
}

// A browser that logged in to the account before is held back by its own failures only: not by its address's
// (one IPv6 /64 for a whole LAN), nor by a spent overall budget. A few wrong passwords lock that browser alone,
// for a while, and it then counts as any other client; a right login through the address ends its lock.
TEST(LoginThrottleTest, AKnownBrowserIsHeldBackByItsOwnFailuresOnly) {
  Logins logins;
  const LoginClient lan = ipv6("fd00::1"), guesser = ipv6("fd00::dead");
  int64_t now = 1000;
  for (int i = 0; i < 10; ++i) logins.attempt(guesser, now, false);
  logins.spendBudget(now);
  ASSERT_EQ("own wait", logins.attempt(guesser, now, true));
  ASSERT_EQ("others' wait", logins.attempt(lan, now, true)) << "the guesser's /64 is the administrator's";

  struct Step {
    const char* browser;
    bool rightPassword;
    const char* expected;
  };
  // Its failures count whether or not right logins come between.
  const Step steps[] = {
      {"b1", true, "granted"},      {"b1", false, "checked"},      {"b1", false, "checked"},
      {"b1", true, "granted"},      {"b1", false, "checked"},      {"b1", false, "checked"},
      {"b1", false, "checked"},     {"b1", false, "others' wait"}, {"b1", true, "others' wait"},
      {"b2", true, "granted"},      {"", true, "others' wait"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.browser) + (step.rightPassword ? " right" : " wrong"));
    EXPECT_EQ(step.expected, logins.attempt(lan, now, step.rightPassword, LoginAccount::Admin, step.browser));
    now += 1;
  }
  // The lock ends with its time; a browser's identity counts for the account it was given for only (the caller
  // gives none for another).
  now += KnownBrowsers::LOCK;
  logins.spendBudget(now);
  EXPECT_EQ("granted", logins.attempt(lan, now, true, LoginAccount::Admin, "b1"));
  EXPECT_EQ("others' wait", logins.attempt(ipv4("198.18.7.7"), now, true, LoginAccount::User));

  // A locked browser that logs in through its address gets in, and stays locked for the rest of its while: a right
  // login does not undo its failures.
  for (int i = 0; i < KnownBrowsers::FAILURES; ++i) logins.attempt(lan, now, false, LoginAccount::Admin, "b3");
  const LoginClient home = ipv4("198.18.8.8");
  now += LoginThrottle::OVERALL_INTERVAL * LoginThrottle::OVERALL_BURST;
  EXPECT_EQ("granted", logins.attempt(home, now, true, LoginAccount::Admin, "b3"));
  logins.spendBudget(now);
  EXPECT_EQ("others' wait", logins.attempt(ipv4("198.18.9.9"), now, true, LoginAccount::Admin, "b3"));
  now += KnownBrowsers::LOCK;
  logins.spendBudget(now);
  EXPECT_EQ("granted", logins.attempt(ipv4("198.18.9.9"), now, true, LoginAccount::Admin, "b3"));
}

// A right login from one host of an IPv6 network forgets no failures of another host there: the guesser's waits go
// on growing however often the administrator logs in beside it. A host alone in its failures starts afresh.
TEST(LoginThrottleTest, ARightLoginOfOneHostLeavesAnotherHostsFailuresInItsNetwork) {
  Logins logins;
  const LoginClient guesser = ipv6("fd00::dead"), administrator = ipv6("fd00::1");
  int64_t now = 1000;
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) ASSERT_EQ("checked", logins.attempt(guesser, now, false));
  EXPECT_EQ("granted", logins.attempt(administrator, now, true));
  EXPECT_EQ("checked", logins.attempt(guesser, now, false));
  EXPECT_EQ(AddressBackoff::FIRST_DELAY, logins.admit(guesser, now));

  now += AddressBackoff::FORGET_AFTER + AddressBackoff::FIRST_DELAY + 1;
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) ASSERT_EQ("checked", logins.attempt(administrator, now, false));
  EXPECT_EQ("granted", logins.attempt(administrator, now, true));
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) EXPECT_EQ("checked", logins.attempt(guesser, now, false)) << i;
}

// The web, SNMPv3 and SNMP communities hold a client back apart: wrong digests or communities sent in an address's
// name (over UDP the sender can be forged) leave the web logins from there alone, and a web guesser in a manager's
// IPv6 network leaves the manager's SNMP alone; each guesser still waits in the service it guesses in.
TEST(LoginThrottleTest, TheWebAndSnmpHoldAClientBackApart) {
  enum Service { Web, Digest, Community };
  struct Case {
    const char* name;
    LoginClient guesser;
    Service guessed;
    LoginClient other;
    Service otherService;
  };
  const Case cases[] = {
      {"wrong digests in the name of the administrator's address", ipv4("198.18.0.9"), Digest, ipv4("198.18.0.9"), Web},
      {"wrong communities in the name of the administrator's address", ipv4("198.18.0.9"), Community,
       ipv4("198.18.0.9"), Web},
      {"a web guesser in the manager's /64", ipv6("fd00::dead"), Web, ipv6("fd00::1"), Digest},
      {"a web guesser at the manager's address", ipv4("198.18.0.9"), Web, ipv4("198.18.0.9"), Community},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle web;
    SnmpThrottle digests;
    CommunityThrottle communities;
    const int64_t now = 1000;
    // One attempt in the service: the ticks it waits, and whether it was right.
    const auto attempt = [&](Service service, const LoginClient& client, bool right) -> int64_t {
      if (service == Web) {
        LoginAttempt login{client, LoginAccount::Admin, "", false};
        const int64_t ticks = web.admit(login, now).ticks;
        if (ticks == 0 && right) web.succeeded(login);
        if (ticks == 0 && !right) web.failed(login, now);
        return ticks;
      }
      if (service == Digest) {
        SnmpAttempt message{client, false};
        const int64_t ticks = digests.admit(message, now).ticks;
        if (ticks == 0 && right) digests.succeeded(message, true, now);
        if (ticks == 0 && !right) digests.failed(message, now);
        return ticks;
      }
      const int64_t ticks = communities.admit(client, now).ticks;
      if (ticks == 0 && right) communities.succeeded(client);
      if (ticks == 0 && !right) communities.failed(client);
      return ticks;
    };
    for (int i = 0; i <= AddressBackoff::FREE_ATTEMPTS; ++i) ASSERT_EQ(0, attempt(c.guessed, c.guesser, false)) << i;
    EXPECT_EQ(AddressBackoff::FIRST_DELAY, attempt(c.guessed, c.guesser, false));
    EXPECT_EQ(0, attempt(c.otherService, c.other, true));
  }
}

// A guesser, one host or a crowd of addresses, each asking again at once whatever it is told: after the first
// burst its checks all together come at the overall budget's pace. Meanwhile the administrator, from a browser that
// logged in before, is checked at once, after dozens of user logins from elsewhere too; from a browser that never
// did, it is told to wait, and told why.
TEST(LoginThrottleTest, ManyAddressesTogetherGetAFewChecksASecondAndAKnownBrowserLogsInAtOnce) {
  struct Case {
    const char* name;
    int addresses;
    LoginClient (*address)(int);
    LoginClient administrator;
  };
  const Case cases[] = {
      {"a host of the administrator's /64", 1, [](int) { return ipv6("fd00::dead"); }, ipv6("fd00::1")},
      {"300 IPv4 addresses", 300,
       [](int i) { return ipv4(("198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)).c_str()); },
       ipv4("198.18.0.1")},
      {"5000 IPv6 networks", 5000,
       [](int i) { return ipv6(("2001:db8:" + std::to_string(i / 100) + ":" + std::to_string(i % 100) + "::7").c_str()); },
       ipv6("2001:db8:ffff::1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logins logins;
    for (int i = 0; i < 40; ++i) {
      const std::string address = "198.19.50." + std::to_string(i + 1);
      ASSERT_EQ("granted", logins.attempt(ipv4(address.c_str()), 0, true, LoginAccount::User, "user" + std::to_string(i)));
    }
    const int64_t seconds = 20, attemptsEachTick = std::min(c.addresses, 300), adminArrives = 1000;
    std::vector<int> checksInSecond(seconds, 0);
    int reports = 0;
    std::vector<LoginClient> crowd;
    for (int i = 0; i < c.addresses; ++i) crowd.push_back(c.address(i));
    size_t next = 0;
    for (int64_t now = 1; now <= seconds * 100; ++now) {
      for (int i = 0; i < attemptsEachTick; ++i) {
        const LoginClient& guesser = crowd[next++ % crowd.size()];
        if (logins.admit(guesser, now) != 0) {
          reports += logins.throttle.overallRanOut() ? 1 : 0;
          continue;
        }
        logins.wrong(now);
        ++checksInSecond[(now - 1) / 100];
      }
      if (now != adminArrives) continue;
      EXPECT_EQ("others' wait", logins.attempt(c.administrator, now, true));
      EXPECT_EQ("granted", logins.attempt(c.administrator, now, true, LoginAccount::Admin, "admin"));
    }
    int total = 0;
    for (int64_t second = 0; second < seconds; ++second) {
      total += checksInSecond[second];
      EXPECT_LE(checksInSecond[second], second == 0 ? LoginThrottle::OVERALL_BURST + 2 : 2) << "second " << second;
    }
    EXPECT_LE(total, LoginThrottle::OVERALL_BURST + 2 * seconds);
    EXPECT_EQ(c.addresses > 1 ? 1 : 0, reports) << "a siege is logged once";
  }
}

// A right login forgets the failures of the account it proves and no others: wrong administrator passwords
// between right user logins add up to the administrator's wait.
TEST(LoginThrottleTest, ARightLoginForgetsOnlyTheFailuresOfItsAccount) {
  Logins logins;
  const LoginClient client = ipv4("198.18.0.5");
  int64_t now = 1000;
  std::vector<std::string> answers;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) answers.push_back(logins.attempt(client, now, false));
    answers.push_back(logins.attempt(client, now, true, LoginAccount::User));
    now += 10;
  }
  const std::vector<std::string> expected = {"checked", "checked", "checked", "granted",
                                             "checked", "own wait", "own wait", "own wait"};
  EXPECT_EQ(expected, answers);
  EXPECT_EQ(AddressBackoff::FIRST_DELAY - 10, logins.admit(client, now));

  // The administrator's own right login starts that account afresh.
  now += AddressBackoff::FIRST_DELAY;
  ASSERT_EQ("granted", logins.attempt(client, now, true));
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) EXPECT_EQ("checked", logins.attempt(client, now, false)) << i;
}

// One holder of the password looping, four wrong then the right one, as fast as it is answered, with its browser's
// proof (which keeps its identity across right logins) and, once that is locked, from its address: its browser is
// locked after five failures, all its checks together come at the overall budget's pace, and once it stops a new
// browser's right login waits at most one interval of the budget for it.
TEST(LoginThrottleTest, OneHoldersLoopIsBoundedAndLeavesNoWaitBehind) {
  Logins logins;
  const LoginClient looper = ipv4("198.18.5.5");
  const int64_t seconds = 10;
  int failures = 0, byBrowser = 0, inRound = 0;
  for (int64_t now = 1; now <= seconds * 100; ++now) {
    for (int i = 0; i < 5; ++i) {
      const bool right = inRound == 4;
      const std::string answer = logins.attempt(looper, now, right, LoginAccount::User, "looper");
      if (answer == "checked") ++failures;
      if (answer == "checked" || answer == "granted") {
        inRound = (inRound + 1) % 5;
        if (logins.lastByBrowser()) ++byBrowser;
      }
    }
  }
  EXPECT_LE(byBrowser, KnownBrowsers::FAILURES + 1) << "the browser is locked after its fifth failure";
  EXPECT_LE(failures, LoginThrottle::OVERALL_BURST + KnownBrowsers::FAILURES + 2 * seconds + 1);
  const int64_t after = seconds * 100 + 1;
  int64_t waited = 0;
  while (logins.attempt(ipv4("198.18.6.6"), after + waited, true) != "granted" && waited <= 100 * 60) ++waited;
  EXPECT_LE(waited, LoginThrottle::OVERALL_INTERVAL);
}

// SNMPv3 digests replayed from a crowd of forged addresses, ten a tick: all of them together get the SNMP budget's
// checks, logged once; a manager that showed the right key from its address is checked every time, and a manager
// never seen before waits meanwhile. Wrong digests in the proven manager's own name do hold it back, and spend no
// budget; a right digest of an old message replayed proves nobody.
TEST(SnmpThrottleTest, ForgedWrongDigestsHoldBackNeitherAProvenManagerNorAnyoneBeyondTheirBudget) {
  SnmpThrottle throttle;
  const LoginClient manager = ipv4("198.18.0.1"), newcomer = ipv6("fd00::7");
  SnmpAttempt first{manager, false};
  ASSERT_EQ(0, throttle.admit(first, 0).ticks);
  throttle.succeeded(first, true, 0);

  const int64_t seconds = 20;
  int checked = 0, reports = 0, forged = 0;
  for (int64_t now = 1; now <= seconds * 100; ++now) {
    for (int i = 0; i < 10; ++i, ++forged) {
      const std::string address = "198.19." + std::to_string(forged / 250 % 250) + "." + std::to_string(1 + forged % 250);
      SnmpAttempt replay{ipv4(address.c_str()), false};
      if (throttle.admit(replay, now).ticks > 0) {
        reports += throttle.overallRanOut() ? 1 : 0;
        continue;
      }
      throttle.failed(replay, now);
      ++checked;
    }
    if (now % 100 != 0) continue;
    SnmpAttempt poll{manager, false};
    ASSERT_EQ(0, throttle.admit(poll, now).ticks) << "second " << now / 100;
    EXPECT_TRUE(poll.proven);
    throttle.succeeded(poll, true, now);
    SnmpAttempt unknown{newcomer, false};
    const LoginWait wait = throttle.admit(unknown, now);
    EXPECT_TRUE(wait.ticks > 0 && wait.others) << "second " << now / 100;
  }
  EXPECT_LE(checked, SnmpThrottle::OVERALL_BURST + 2 * seconds);
  EXPECT_EQ(1, reports) << "a siege is logged once";

  const int64_t later = seconds * 100 + 6000;
  for (int i = 0; i <= AddressBackoff::FREE_ATTEMPTS; ++i) {
    SnmpAttempt wrong{manager, false};
    ASSERT_EQ(0, throttle.admit(wrong, later).ticks) << i;
    throttle.failed(wrong, later);
  }
  SnmpAttempt held{manager, false};
  const LoginWait own = throttle.admit(held, later);
  EXPECT_EQ(AddressBackoff::FIRST_DELAY, own.ticks);
  EXPECT_FALSE(own.others);
  for (int i = 0; i < SnmpThrottle::OVERALL_BURST; ++i) {
    SnmpAttempt other{ipv4(("198.18.7." + std::to_string(i + 1)).c_str()), false};
    ASSERT_EQ(0, throttle.admit(other, later).ticks) << "the proven manager's failures spent the budget: " << i;
    throttle.succeeded(other, false, later);
  }
  SnmpAttempt again{ipv4("198.18.7.1"), false};
  ASSERT_EQ(0, throttle.admit(again, later).ticks);
  EXPECT_FALSE(again.proven) << "a replayed old message proved its sender";
  throttle.released(again);
}

// Wrong communities slow their sender's address alone, doubling its wait; during the wait the right community is
// refused too, a crowd of other addresses is not slowed by it, and a right community afterwards starts afresh.
TEST(CommunityThrottleTest, WrongCommunitiesSlowTheirSenderAlone) {
  CommunityThrottle throttle;
  const LoginClient guesser = ipv4("198.18.0.9");
  int64_t now = 1000;
  const int64_t waits[] = {0, 0, 0, 100, 200, 400};
  for (int64_t expected : waits) {
    ASSERT_EQ(0, throttle.admit(guesser, now).ticks);
    throttle.failed(guesser);
    if (expected > 0) {
      EXPECT_EQ(expected, throttle.admit(guesser, now).ticks);
    }
    now += expected;
  }
  EXPECT_GT(throttle.admit(guesser, now - 1).ticks, 0) << "the right community during the wait";
  for (int i = 0; i < 2000; ++i) {
    const LoginClient other = ipv4(("198.19." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)).c_str());
    ASSERT_EQ(0, throttle.admit(other, now - 1).ticks) << i;
    throttle.failed(other);
  }
  ASSERT_EQ(0, throttle.admit(guesser, now).ticks);
  throttle.succeeded(guesser);
  for (int i = 0; i < AddressBackoff::FREE_ATTEMPTS; ++i) {
    ASSERT_EQ(0, throttle.admit(guesser, now).ticks) << i;
    throttle.failed(guesser);
  }
}

// A flood of lines of one kind: the first few are written, the rest are counted, and the count is handed over once
// with the next line written, a minute on.
TEST(LineAllowanceTest, AFloodOfLinesIsSummedUp) {
  LineAllowance lines;
  int written = 0;
  for (int i = 0; i < 5000; ++i) written += lines.take(i / 50) ? 1 : 0;
  EXPECT_LE(written, LineAllowance::BURST + 1);
  EXPECT_GE(written, 1);
  EXPECT_TRUE(lines.take(100 + LineAllowance::INTERVAL));
  EXPECT_EQ(5000u - static_cast<unsigned>(written), lines.untold());
  EXPECT_EQ(0u, lines.untold());
}

}  // namespace
