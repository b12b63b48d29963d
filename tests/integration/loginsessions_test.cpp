// The web sessions of the running appliance end with what they rest on, seen from the peer's side with curl: a
// changed password, by the web form or by SNMP, and a reset to the defaults, after which the restart reads back
// no session of the former accounts.
#include <gtest/gtest.h>

#include <string>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

ShellRun curl(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " " + words);
}

// The session's key of a granted login; empty when it was refused.
std::string logIn(NetnsBed& bed, const std::string& host, const std::string& name, const std::string& password) {
  const std::string answer =
      curl(bed, "-i --data 'action=set&name=" + name + "&pwd=" + password + "' http://" + host + "/index.html").output;
  const size_t at = answer.find("Set-Cookie: SessKey=");
  return at == std::string::npos ? std::string() : answer.substr(at + 20, 16);
}

// What the start page makes of the key: "open", "logged out" (sent to the login page), or the answer.
std::string startPage(NetnsBed& bed, const std::string& host, const std::string& key) {
  const std::string words = "-H 'Cookie: SessKey=" + key + "' -o /dev/null -w '%{http_code} %{redirect_url}' ";
  const std::string answer = curl(bed, words + "http://" + host + "/start.html").output;
  if (answer == "200 ") return "open";
  if (answer.rfind("302 http://" + host + "/index", 0) == 0) return "logged out";
  return answer;
}

bool webUp(NetnsBed& bed, const std::string& host) {
  return waitFor([&] { return curl(bed, "-o /dev/null http://" + host + "/index.html").status == 0; }, 60);
}

// Starts the ended appliance again, which has no address of its own: the link-local one it announces (each start
// writes its own output), once its pages answer there; empty when it announced none.
std::string restartLinkLocal(Appliance& app, NetnsBed& bed) {
  const std::string announced = "### ZeroConf IP:";
  if (!app.restart() || !app.waitForStandardError(announced, 60)) return {};
  const std::string output = app.standardError();
  const size_t at = output.find(announced) + announced.size();
  const std::string host = output.substr(at, output.find(' ', at) - at);
  return webUp(bed, host) ? host : std::string();
}

}  // namespace

TEST(LoginSessions, AChangedPasswordAndAResetEndTheSessionsThatRestOnThem) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.kickOff = "1";  // every start is a warm one, which reads the sessions back
  options.params = {{"sessKeys", "on"}, {"admin_pwd", "Admin-2026pw"}, {"any_pwd", "User-2026pw"},
                    {"snmpv1_community", "rw"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  std::string host = kApplianceAddress;
  ASSERT_TRUE(webUp(bed, host)) << app.standardError();
  const std::string changer = logIn(bed, host, "Admin", "Admin-2026pw");
  const std::string other = logIn(bed, host, "Admin", "Admin-2026pw");
  const std::string user = logIn(bed, host, "User", "User-2026pw");
  for (const std::string& key : {changer, other, user}) ASSERT_EQ("open", startPage(bed, host, key)) << key;

  // The administrator changes his password: his other session ends, his own and the user's go on.
  const ShellRun changed = curl(bed, "-H 'Cookie: SessKey=" + changer +
                                         "' --data 'action=set&admin_pwd=Admin-2027pw' http://" + host +
                                         "/security/http.html");
  EXPECT_NE(changed.output.find("Parameters have been changed."), std::string::npos) << changed.output;
  EXPECT_EQ("open", startPage(bed, host, changer));
  EXPECT_EQ("logged out", startPage(bed, host, other));
  EXPECT_EQ("open", startPage(bed, host, user));

  // The user's password set by SNMP ends the user's session.
  const ShellRun set =
      bed.inPeer("snmpset -v 2c -c rw -t 1 -r 3 " + host + " .1.3.6.1.4.1.32473.2.41.2.0 s User-2027pw 2>&1");
  ASSERT_EQ(0, set.status) << set.output;
  EXPECT_EQ("logged out", startPage(bed, host, user));
  EXPECT_EQ("open", startPage(bed, host, changer));

  // Sessions of the new passwords, and the key the device keeps for the browsers it knows, before the reset.
  const std::string administrator = logIn(bed, host, "Admin", "Admin-2027pw");
  const std::string newUser = logIn(bed, host, "User", "User-2027pw");
  ASSERT_FALSE(administrator.empty() || newUser.empty());
  const std::string browserKey = readWholeFile(app.root() + "/etc/browsers.key");
  ASSERT_FALSE(browserKey.empty());

  // A reset to the defaults and its warm restart. The device then has no address of its own but its link-local
  // one, and the login is off.
  ASSERT_EQ(0, bed.inPeer("ip addr add 169.254.250.1/16 dev " + bed.peerInterface()).status);
  const ShellRun reset = curl(bed, "-H 'Cookie: SessKey=" + changer + "' --data-raw 'action=set' http://" + host +
                                       "/maintenance/reset.cgi");
  EXPECT_NE(reset.output.find("The device is restarting."), std::string::npos) << reset.output;
  ASSERT_EQ(0, app.waitExit(60)) << app.standardError();
  EXPECT_NE(browserKey, readWholeFile(app.root() + "/etc/browsers.key")) << "the known browsers are forgotten";
  host = restartLinkLocal(app, bed);
  ASSERT_FALSE(host.empty()) << app.failure() << app.standardError();

  // The new owner switches the login on with an administrator's password (the device may restart for the
  // settings its first start left pending); nothing of the user account changes, yet no key of before the reset
  // opens a page.
  const ShellRun owner =
      curl(bed, "--data 'action=set&sessKeys=on&admin_pwd=Owner-2026pw' http://" + host + "/security/http.html");
  if (owner.output.find("The device is restarting.") != std::string::npos) {
    ASSERT_EQ(0, app.waitExit(60)) << app.standardError();
    host = restartLinkLocal(app, bed);
    ASSERT_FALSE(host.empty()) << app.failure() << app.standardError();
  } else {
    EXPECT_NE(owner.output.find("Parameters have been changed."), std::string::npos) << owner.output;
  }
  for (const std::string& key : {changer, administrator, newUser})
    EXPECT_EQ("logged out", startPage(bed, host, key)) << key;
  const std::string fresh = logIn(bed, host, "Admin", "Owner-2026pw");
  EXPECT_EQ("open", startPage(bed, host, fresh));
}
