#include "rxqthreads/pvz/knownbrowser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include "webtest.h"

namespace {

const time_t GIVEN = 1800000000;
const time_t YEAR = 365 * 24 * 3600;

// The cookie a browser sends back: "name=value" of a Set-Cookie line.
std::string sentBack(const std::string& line) {
  const std::string head = "Set-Cookie: ";
  if (line.compare(0, head.size(), head) != 0) return {};
  return line.substr(head.size(), line.find(';') - head.size());
}

class KnownBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { runShell("mkdir -p " + root_.file("/etc")); }
  std::string keyFile() const { return root_.file("/etc/browsers.key"); }
  WebRoot root_;
};

TEST_F(KnownBrowserTest, TheCookieIsKeptFromScriptsAndOtherSitesAndFromPlainHttpWhenGivenOverHttps) {
  for (bool tls : {false, true}) {
    const std::string line = knownbrowser::cookieLine(LoginAccount::Admin, "Chief", "pw-1", tls, GIVEN);
    EXPECT_EQ(0u, line.find("Set-Cookie: KnownAdmin=")) << line;
    EXPECT_NE(std::string::npos, line.find("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict")) << line;
    EXPECT_EQ(tls, line.find("; Secure") != std::string::npos) << line;
  }
  EXPECT_EQ(0u, knownbrowser::cookieLine(LoginAccount::User, "Guest", "pw-2", false, GIVEN).find("Set-Cookie: KnownUser="));
  EXPECT_EQ("", knownbrowser::cookieLine(LoginAccount::Unknown, "x", "pw", false, GIVEN));
}

// The proof holds for the account, name and password it was given for, for a year, and for nothing else.
TEST_F(KnownBrowserTest, AProofHoldsForItsAccountNameAndPasswordOnly) {
  const std::string admin = sentBack(knownbrowser::cookieLine(LoginAccount::Admin, "Chief", "pw-1", false, GIVEN));
  const std::string user = sentBack(knownbrowser::cookieLine(LoginAccount::User, "Guest", "pw-1", false, GIVEN));
  ASSERT_FALSE(admin.empty());
  const std::string value = admin.substr(admin.find('=') + 1);
  std::string flipped = admin;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string otherTime = admin;
  otherTime[strlen("KnownAdmin=")] = otherTime[strlen("KnownAdmin=")] == '6' ? '7' : '6';
  struct Case {
    const char* name;
    std::string cookies;
    LoginAccount account;
    const char* user;
    const char* password;
    time_t now;
    bool valid;
  };
  const Case cases[] = {
      {"as given", admin, LoginAccount::Admin, "Chief", "pw-1", GIVEN, true},
      {"among other cookies", "SessKey=abc; " + admin + "; lang=de", LoginAccount::Admin, "Chief", "pw-1", GIVEN, true},
      // A browser sends a cookie of the same name for each path or site that set one: any valid one counts.
      {"after a tampered one", flipped + "; " + admin, LoginAccount::Admin, "Chief", "pw-1", GIVEN, true},
      {"after the other account's", "KnownAdmin=" + user.substr(user.find('=') + 1) + "; " + admin,
       LoginAccount::Admin, "Chief", "pw-1", GIVEN, true},
      {"after one cut short", admin.substr(0, admin.size() - 1) + "; " + admin, LoginAccount::Admin, "Chief", "pw-1",
       GIVEN, true},
      {"only invalid ones", flipped + "; " + otherTime, LoginAccount::Admin, "Chief", "pw-1", GIVEN, false},
      {"a year on", admin, LoginAccount::Admin, "Chief", "pw-1", GIVEN + YEAR, true},
      {"the clock set back", admin, LoginAccount::Admin, "Chief", "pw-1", GIVEN - YEAR, true},
      {"more than a year on", admin, LoginAccount::Admin, "Chief", "pw-1", GIVEN + YEAR + 1, false},
      {"the password changed", admin, LoginAccount::Admin, "Chief", "pw-2", GIVEN, false},
      {"the name changed", admin, LoginAccount::Admin, "Boss", "pw-1", GIVEN, false},
      {"for the other account", admin, LoginAccount::User, "Chief", "pw-1", GIVEN, false},
      {"the user's value as the administrator's", "KnownAdmin=" + user.substr(user.find('=') + 1),
       LoginAccount::Admin, "Guest", "pw-1", GIVEN, false},
      {"the signature changed", flipped, LoginAccount::Admin, "Chief", "pw-1", GIVEN, false},
      {"the time changed", otherTime, LoginAccount::Admin, "Chief", "pw-1", GIVEN, false},
      {"a longer name", "XKnownAdmin=" + value, LoginAccount::Admin, "Chief", "pw-1", GIVEN, false},
      {"cut short", admin.substr(0, admin.size() - 1), LoginAccount::Admin, "Chief", "pw-1", GIVEN, false},
      {"no cookies", "", LoginAccount::Admin, "Chief", "pw-1", GIVEN, false},
  };
  std::string identity;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string found = knownbrowser::identity(c.cookies.c_str(), c.account, c.user, c.password, c.now);
    EXPECT_EQ(c.valid, !found.empty()) << c.cookies;
    if (!c.valid) continue;
    if (identity.empty()) identity = found;
    EXPECT_EQ(identity, found);
  }
  const std::string again = sentBack(knownbrowser::cookieLine(LoginAccount::Admin, "Chief", "pw-1", false, GIVEN));
  EXPECT_NE(identity, knownbrowser::identity(again.c_str(), LoginAccount::Admin, "Chief", "pw-1", GIVEN))
      << "each login gives a browser an identity of its own";
  // A browser that showed its proof keeps its identity when it logs in again, later too, so its failures go on
  // counting; the new proof is signed anew and good for a year from then.
  const std::string kept =
      sentBack(knownbrowser::cookieLine(LoginAccount::Admin, "Chief", "pw-1", false, GIVEN + YEAR, identity));
  EXPECT_EQ(identity, knownbrowser::identity(kept.c_str(), LoginAccount::Admin, "Chief", "pw-1", GIVEN + 2 * YEAR));
}

// The key is made once and kept on the flash, written whole and readable by the program only: proofs hold as long
// as it stays, and a new key (the file lost) ends them all.
TEST_F(KnownBrowserTest, TheKeyIsKeptOnTheFlashAndProofsEndWithIt) {
  const std::string cookie = sentBack(knownbrowser::cookieLine(LoginAccount::Admin, "Chief", "pw-1", false, GIVEN));
  struct stat st {};
  ASSERT_EQ(0, stat(keyFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string key = readWholeFile(keyFile());
  EXPECT_EQ(65u, key.size()) << key;
  EXPECT_NE(0, access((keyFile() + ".new").c_str(), F_OK));
  EXPECT_FALSE(knownbrowser::identity(cookie.c_str(), LoginAccount::Admin, "Chief", "pw-1", GIVEN).empty());
  EXPECT_EQ(key, readWholeFile(keyFile())) << "the key is not made again";

  ASSERT_EQ(0, unlink(keyFile().c_str()));
  EXPECT_EQ("", knownbrowser::identity(cookie.c_str(), LoginAccount::Admin, "Chief", "pw-1", GIVEN));
  EXPECT_NE(key, readWholeFile(keyFile()));
}

}  // namespace
