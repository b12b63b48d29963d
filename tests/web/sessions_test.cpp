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

// Failed attempts one after the other, each as soon as the client may try again: the wait after each grows and
// stays bounded, and attempts during a wait are answered without being counted.
TEST(LoginThrottleTest, EachFailureBeyondTheFreeOnesDoublesTheWaitUpToItsBound) {
  LoginThrottle throttle;
  const LoginClient guesser = ipv4("198.18.0.1");
  const int64_t waits[] = {0, 0, 0, 100, 200, 400, 800, 1600, 3200, 6000, 6000, 6000};
  int64_t now = 1000;
  for (int64_t expected : waits) {
    ASSERT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
    throttle.failed(guesser);
    if (expected > 0) {
      EXPECT_EQ(expected, throttle.admit(guesser, LoginAccount::Admin, now)) << "right after the attempt";
      EXPECT_EQ(1, throttle.admit(guesser, LoginAccount::Admin, now + expected - 1)) << "one tick before its end";
      EXPECT_EQ(expected / 2, throttle.admit(guesser, LoginAccount::Admin, now + expected / 2)) << "attempts during the wait change nothing";
    }
    now += expected;
  }
}

// Attempts sent together are admitted one by one as if each had failed: only the free ones and one more are
// checked before the first of them is answered.
TEST(LoginThrottleTest, AttemptsSentAtOnceAreNotAllChecked) {
  LoginThrottle throttle;
  const LoginClient guesser = ipv4("198.18.0.1");
  int admitted = 0;
  for (int i = 0; i < 16; ++i)
    if (throttle.admit(guesser, LoginAccount::Admin, 500) == 0) ++admitted;
  EXPECT_EQ(LoginThrottle::FREE_ATTEMPTS + 1, admitted);
}

TEST(LoginThrottleTest, OtherClientsRightLoginsAndTimeLeaveTheWaitBehind) {
  LoginThrottle throttle;
  const LoginClient guesser = ipv4("198.18.0.1");
  int64_t now = 1000;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
    throttle.failed(guesser);
    now += LoginThrottle::delayAfter(i + 1);
  }
  EXPECT_GT(throttle.admit(guesser, LoginAccount::Admin, now - 1), 0);
  // Other addresses are other clients; IPv6 addresses of one /64 network are one client.
  EXPECT_EQ(0, throttle.admit(ipv4("198.18.0.3"), LoginAccount::Admin, now - 1));
  EXPECT_EQ(0, throttle.admit(ipv6("2001:db8:1:2::5"), LoginAccount::Admin, now - 1));
  for (int i = 0; i < LoginThrottle::FREE_ATTEMPTS; ++i) EXPECT_EQ(0, throttle.admit(ipv6("2001:db8:1:2::99"), LoginAccount::Admin, now));
  EXPECT_GT(throttle.admit(ipv6("2001:db8:1:2:ffff::1"), LoginAccount::Admin, now), 0);
  EXPECT_EQ(0, throttle.admit(ipv6("2001:db8:1:3::5"), LoginAccount::Admin, now));
  EXPECT_TRUE(ipv4("198.18.0.1") == ipv6("::ffff:198.18.0.1")) << "a mapped address is the IPv4 client";
  EXPECT_EQ("198.18.0.1", guesser.text());
  EXPECT_EQ("2001:db8:1:2::/64", ipv6("2001:db8:1:2::5").text());

  // A right login ends the wait's growth: the client starts afresh.
  ASSERT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
  throttle.succeeded(guesser, LoginAccount::Admin, now);
  for (int i = 0; i < LoginThrottle::FREE_ATTEMPTS; ++i) {
    EXPECT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now)) << i;
    throttle.failed(guesser);
  }
  EXPECT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
  EXPECT_EQ(LoginThrottle::FIRST_DELAY, throttle.admit(guesser, LoginAccount::Admin, now));

  // A client quiet long enough is forgotten.
  const int64_t later = now + LoginThrottle::FIRST_DELAY + LoginThrottle::FORGET_AFTER + 1;
  for (int i = 0; i < LoginThrottle::FREE_ATTEMPTS + 1; ++i) EXPECT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, later)) << i;
}

// One log line per burst: the failure that starts the waits reports, the later ones of the burst do not, and a
// burst after a right login or after the client was forgotten reports again.
TEST(LoginThrottleTest, TheFirstDelayedFailureOfABurstIsReportedOnce) {
  LoginThrottle throttle;
  const LoginClient guesser = ipv4("198.18.0.1");
  int64_t now = 1000;
  const auto burst = [&](int attempts) {
    std::vector<int> reported;
    for (int i = 1; i <= attempts; ++i) {
      EXPECT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
      if (throttle.failed(guesser)) reported.push_back(i);
      now += LoginThrottle::delayAfter(i);
    }
    return reported;
  };
  EXPECT_EQ(std::vector<int>{LoginThrottle::FREE_ATTEMPTS + 1}, burst(12));
  EXPECT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
  throttle.succeeded(guesser, LoginAccount::Admin, now);
  EXPECT_EQ(std::vector<int>{LoginThrottle::FREE_ATTEMPTS + 1}, burst(6));
  now += LoginThrottle::FORGET_AFTER + 1;
  EXPECT_EQ(std::vector<int>{LoginThrottle::FREE_ATTEMPTS + 1}, burst(6));
}

// Many addresses fill the table to its bound and no further; those that went quiet longest make room, but a
// client in its wait is not pushed out by clients that merely try.
TEST(LoginThrottleTest, TheTableIsBounded) {
  LoginThrottle throttle;
  const LoginClient guesser = ipv4("198.18.0.1");
  int64_t last = 0;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, last));
    if (i < 10) last += LoginThrottle::delayAfter(i);
  }
  ASSERT_EQ(LoginThrottle::LONGEST_DELAY, throttle.admit(guesser, LoginAccount::Admin, last));
  // The others come a little slower than the overall budget refills, as a slow enough crowd does.
  const int others = 3 * static_cast<int>(LoginThrottle::CLIENTS);
  int64_t now = last;
  for (int i = 0; i < others; ++i) {
    now += LoginThrottle::OVERALL_INTERVAL * 3 / 2;
    if (now - last >= LoginThrottle::LONGEST_DELAY) {
      // The guesser's wait has ended: it tries again at once and waits as long again.
      ASSERT_EQ(0, throttle.admit(guesser, LoginAccount::Admin, now));
      last = now;
    }
    const std::string address = "198.19." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    EXPECT_EQ(0, throttle.admit(ipv4(address.c_str()), LoginAccount::Admin, now)) << address;
  }
  EXPECT_EQ(LoginThrottle::CLIENTS, throttle.size());
  EXPECT_EQ(last + LoginThrottle::LONGEST_DELAY - now, throttle.admit(guesser, LoginAccount::Admin, now));
}

// A crowd of addresses that the overall budget turns away, more than the table holds, pushes out no client's
// failures: a client whose login succeeded (which the budget does not hold back) gets no free attempts again.
TEST(LoginThrottleTest, ACrowdTurnedAwayPushesOutNoFailures) {
  LoginThrottle throttle;
  const LoginClient known = ipv4("198.18.0.9");
  const int64_t now = 1000;
  ASSERT_EQ(0, throttle.admit(known, LoginAccount::User, now));
  throttle.succeeded(known, LoginAccount::User, now);
  for (int i = 0; i < LoginThrottle::FREE_ATTEMPTS; ++i) {
    ASSERT_EQ(0, throttle.admit(known, LoginAccount::Admin, now));
    throttle.failed(known);
  }
  int turnedAway = 0;
  for (int i = 0; i < 3 * static_cast<int>(LoginThrottle::CLIENTS); ++i) {
    const std::string address = "2001:db8:" + std::to_string(i) + "::1";
    turnedAway += throttle.admit(ipv6(address.c_str()), LoginAccount::Admin, now + 1) > 0 ? 1 : 0;
  }
  ASSERT_GT(turnedAway, 2 * static_cast<int>(LoginThrottle::CLIENTS));
  EXPECT_EQ(0, throttle.admit(known, LoginAccount::Admin, now + 2));
  throttle.failed(known);
  EXPECT_EQ(LoginThrottle::FIRST_DELAY, throttle.admit(known, LoginAccount::Admin, now + 2));
}

// A guesser that spreads its attempts over many addresses, each asking again at once whatever it is told: after
// the first burst its checks all together come at the overall budget's pace, however many addresses, IPv4 or IPv6
// networks, it has. Meanwhile the administrator, from an address whose login succeeded before, is checked at once;
// from an address that has never tried, asking again when told, within the longest wait, as long as the guesser
// has no more addresses than the table remembers (with more, its new ones cannot be told from the administrator's).
TEST(LoginThrottleTest, ManyAddressesTogetherGetAFewChecksASecondAndTheAdministratorStillLogsIn) {
  struct Case {
    const char* name;
    int addresses;
    LoginClient (*address)(int);
    bool newcomerLogsIn;
  };
  const Case cases[] = {
      {"300 IPv4 addresses", 300,
       [](int i) { return ipv4(("198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)).c_str()); },
       true},
      {"300 IPv6 networks", 300, [](int i) { return ipv6(("2001:db8:" + std::to_string(i) + "::7").c_str()); }, true},
      {"5000 IPv6 networks", 5000,
       [](int i) { return ipv6(("2001:db8:" + std::to_string(i / 100) + ":" + std::to_string(i % 100) + "::7").c_str()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle;
    const LoginClient known = ipv4("198.18.0.9");
    ASSERT_EQ(0, throttle.admit(known, LoginAccount::Admin, 0));
    throttle.succeeded(known, LoginAccount::Admin, 0);

    const LoginClient administrator = ipv4("198.18.0.1");
    // Every address of a small crowd asks in every tick: a check that comes free is theirs before anyone else's.
    const int64_t seconds = 20, attemptsEachTick = std::min(c.addresses, 300), adminArrives = 1000;
    int64_t adminNext = adminArrives, adminChecked = -1, knownChecked = -1;
    std::vector<int> checksInSecond(seconds, 0);
    int reports = 0;
    std::vector<LoginClient> crowd;
    for (int i = 0; i < c.addresses; ++i) crowd.push_back(c.address(i));
    size_t next = 0;
    for (int64_t now = 1; now <= seconds * 100; ++now) {
      for (int i = 0; i < attemptsEachTick; ++i) {
        const LoginClient& guesser = crowd[next++ % crowd.size()];
        if (throttle.admit(guesser, LoginAccount::Admin, now) != 0) {
          reports += throttle.overallRanOut() ? 1 : 0;
          continue;
        }
        throttle.failed(guesser);
        ++checksInSecond[(now - 1) / 100];
      }
      // After the guessers in each tick: a token that comes free goes to them first.
      if (adminChecked < 0 && now >= adminNext) {
        const int64_t wait = throttle.admit(administrator, LoginAccount::Admin, now);
        if (wait == 0) adminChecked = now;
        adminNext = now + wait;
      }
      if (knownChecked < 0 && now == adminArrives && throttle.admit(known, LoginAccount::Admin, now) == 0)
        knownChecked = now;
    }
    int total = 0;
    for (int64_t second = 0; second < seconds; ++second) {
      total += checksInSecond[second];
      // The first burst: the overall budget's, the newcomers' and what they refill in that second.
      const int bound = second == 0 ? LoginThrottle::OVERALL_BURST + LoginThrottle::NEWCOMER_BURST + 3 : 3;
      EXPECT_LE(checksInSecond[second], bound) << "second " << second;
    }
    EXPECT_LE(total, 14 + 3 * (seconds - 1));
    EXPECT_EQ(adminArrives, knownChecked);
    EXPECT_EQ(1, reports) << "the siege is logged once";
    if (!c.newcomerLogsIn) continue;
    EXPECT_GE(adminChecked, adminArrives) << "the administrator was never checked";
    EXPECT_LE(adminChecked - adminArrives, LoginThrottle::LONGEST_DELAY);
  }
}

// A right login forgets the failures of the account it proves and no others: wrong administrator passwords
// between right user logins add up to the administrator's wait.
TEST(LoginThrottleTest, ARightLoginForgetsOnlyTheFailuresOfItsAccount) {
  LoginThrottle throttle;
  const LoginClient client = ipv4("198.18.0.5");
  int64_t now = 1000;
  int wrong = 0;
  int64_t firstWait = 0;
  for (int round = 0; round < 3 && !firstWait; ++round) {
    for (int i = 0; i < LoginThrottle::FREE_ATTEMPTS && !firstWait; ++i) {
      firstWait = throttle.admit(client, LoginAccount::Admin, now);
      if (firstWait) break;
      throttle.failed(client);
      ++wrong;
    }
    if (firstWait) break;
    ASSERT_EQ(0, throttle.admit(client, LoginAccount::User, now));
    throttle.succeeded(client, LoginAccount::User, now);
    now += 10;
  }
  EXPECT_EQ(LoginThrottle::FREE_ATTEMPTS + 1, wrong);
  EXPECT_EQ(LoginThrottle::FIRST_DELAY, firstWait);

  // The administrator's own right login starts that account afresh.
  now += firstWait;
  ASSERT_EQ(0, throttle.admit(client, LoginAccount::Admin, now));
  throttle.succeeded(client, LoginAccount::Admin, now);
  for (int i = 0; i < LoginThrottle::FREE_ATTEMPTS; ++i) {
    EXPECT_EQ(0, throttle.admit(client, LoginAccount::Admin, now)) << i;
    throttle.failed(client);
  }
}

}  // namespace
