// The settings forms of the running appliance that guard access: the web login with its accounts, the SNMP agent
// and the packet filter, filled in and sent by headless Chromium from the peer; what they set is then tried with
// real clients (curl, snmpget, ping) from the peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const std::string appAddress = kApplianceAddress;

bool chromiumThere() { return access("/usr/bin/chromium", X_OK) == 0; }

// Runs a plan of settings_browser.py (a JSON list) in Chromium from the peer, as the step names show; the pages and
// their settings files stay in out.
::testing::AssertionResult browse(NetnsBed& bed, const Appliance& app, const std::string& out,
                                  const std::string& name, const std::string& plan) {
  const std::string planFile = out + "/" + name + ".json";
  writeWholeFile(planFile, plan);
  const ShellRun run = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/settings_browser.py http://" +
                                  appAddress + " '" + app.root() + "/etc/params.dat' '" + planFile + "' '" + out +
                                  "' 2>&1");
  if (run.status != 0) return ::testing::AssertionFailure() << run.output;
  return ::testing::AssertionSuccess();
}

std::string page(const std::string& out, const std::string& step) { return readWholeFile(out + "/" + step + ".html"); }

// A login posted with curl: the answer's head and body.
std::string login(NetnsBed& bed, const std::string& name, const std::string& password) {
  return bed
      .inPeer(std::string("curl -s -i -m 10 ") + kCurlOwnPage + " --data-raw 'action=set&name=" + name +
              "&pwd=" + password + "' http://" + appAddress + "/index.html")
      .output;
}

bool grantsSession(const std::string& answer) { return answer.find("Set-Cookie: SessKey=") != std::string::npos; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SettingForms, LoginIsSwitchedOnWithTheAdministratorsNewPasswordAndTheEmptyOneIsRefused) {
  if (!chromiumThere()) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("settingforms-login");

  // Without an administrator's password the login is not switched on, nor with a password too short to keep.
  ASSERT_TRUE(browse(bed, app, out, "refused",
                     "[{\"name\": \"http-open\", \"open\": \"/security/http.html\"},"
                     " {\"name\": \"http-no-password\", \"form\": \"settings\", \"set\": {\"sessKeys\": true}},"
                     " {\"name\": \"http-short\", \"form\": \"settings\","
                     " \"set\": {\"sessKeys\": true, \"admin_pwd\": \"short\"}}]"));
  EXPECT_TRUE(has(page(out, "http-no-password"), "Set the administrator's password before switching the login on."))
      << page(out, "http-no-password");
  EXPECT_TRUE(has(page(out, "http-short"), "Passwords have 8 to 64 characters.")) << page(out, "http-short");
  const std::string open = login(bed, "Admin", "");
  EXPECT_TRUE(has(open, "Location: /start")) << "the login stays off\n" << open;

  ASSERT_TRUE(browse(bed, app, out, "login-on",
                     "[{\"name\": \"http-login-on\", \"open\": \"/security/http.html\"},"
                     " {\"name\": \"http-saved\", \"form\": \"settings\","
                     " \"set\": {\"sessKeys\": true, \"admin_pwd\": \"Gate-2026pw\"}}]"));
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  const std::string saved = page(out, "http-saved");
  EXPECT_TRUE(has(saved, "id=\"headinfo\"")) << saved;
  // The page shows the stored password masked, never in the clear.
  EXPECT_TRUE(has(saved, "id=\"admin_pwd\" name=\"admin_pwd\" type=\"password\" value=\"****\"")) << saved;
  EXPECT_FALSE(has(saved, "Gate-2026pw"));

  EXPECT_FALSE(grantsSession(login(bed, "Admin", ""))) << "the empty password is refused";
  EXPECT_FALSE(grantsSession(login(bed, "Admin", "Gate-2026"))) << "a part of the password is refused";
  EXPECT_TRUE(grantsSession(login(bed, "Admin", "Gate-2026pw")));
  const std::string closed = bed.inPeer("curl -s -i -m 10 http://" + appAddress + "/security/http.html").output;
  EXPECT_TRUE(has(closed, "Location: /index")) << "the pages now ask for the login\n" << closed;
}

TEST(SettingForms, AnSnmpv3UserSetOnTheSnmpPageReadsFromThePeer) {
  if (!chromiumThere()) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("settingforms-snmp");

  ASSERT_TRUE(browse(bed, app, out, "snmp",
                     "[{\"name\": \"snmp-open\", \"open\": \"/security/snmp.html\"},"
                     " {\"name\": \"snmp-saved\", \"form\": \"settings\", \"set\": {\"snmpv3\": true,"
                     " \"snmpv1\": false, \"admin_name\": \"boss\", \"admin_pwd\": \"bosspass1\","
                     " \"admin_hash\": \"sha\", \"admin_cipher\": \"aes\", \"admin_passphrase\": \"bossphrase1\","
                     " \"admin_rights\": \"readonly\"}}]"));
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  const std::string saved = page(out, "snmp-saved");
  EXPECT_TRUE(has(saved, "id=\"headinfo\"")) << saved;
  EXPECT_FALSE(has(saved, "bosspass1"));
  EXPECT_FALSE(has(saved, "bossphrase1"));
  EXPECT_TRUE(has(saved, "<option value=\"sha\" selected=\"\">SHA</option>")) << saved;

  const std::string get = " -On -t 1 -r 1 198.18.0.2 .1.3.6.1.2.1.1.5.0 2>&1";
  const std::string user = "snmpget -v 3 -l authPriv -u boss -a SHA -A bosspass1 -x AES -X bossphrase1";
  EXPECT_TRUE(waitFor([&] { return bed.inPeer(user + get).status == 0; }, 20)) << bed.inPeer(user + get).output;
  EXPECT_NE(bed.inPeer("snmpget -v 3 -l authPriv -u boss -a SHA -A wrongpass1 -x AES -X bossphrase1" + get).status, 0);
  EXPECT_NE(bed.inPeer("snmpget -v 2c -c public" + get).status, 0) << "SNMPv1/v2c was switched off";
  // Read-only rights: a set is refused.
  EXPECT_NE(bed.inPeer("snmpset -v 3 -l authPriv -u boss -a SHA -A bosspass1 -x AES -X bossphrase1 -On -t 1 -r 1"
                       " 198.18.0.2 .1.3.6.1.2.1.1.5.0 s renamed 2>&1").status,
            0);
}

// The session key that a login answer sets as its cookie; empty when it sets none.
std::string sessionKey(const std::string& answer) {
  const std::string mark = "Set-Cookie: SessKey=";
  const size_t at = answer.find(mark);
  if (at == std::string::npos) return "";
  const size_t start = at + mark.size();
  return answer.substr(start, answer.find_first_of(";\r\n", start) - start);
}

// Logged in with the login on, neither the accounts page nor the SNMP page empties the administrator's password:
// the page says why, nothing is changed or saved, and the empty password opens nothing.
TEST(SettingForms, WithTheLoginOnNoPageEmptiesTheAdministratorsPassword) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_name", "Admin"}, {"admin_pwd", "Gate-2026pw"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string key = sessionKey(login(bed, "Admin", "Gate-2026pw"));
  ASSERT_FALSE(key.empty());
  const std::string paramsFile = app.root() + "/etc/params.dat";
  const std::string before = readWholeFile(paramsFile);
  ASSERT_TRUE(has(before, " admin_pwd = Gate-2026pw\n")) << before;

  for (const char* post : {"/security/http.html --data-raw 'action=set&sessKeys=off&sessKeys=on&admin_pwd='",
                           "/security/snmp.html --data-raw 'action=set&admin_pwd='"}) {
    SCOPED_TRACE(post);
    const std::string answer = bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage + " -b 'SessKey=" + key +
                                          "' http://" + appAddress + post).output;
    EXPECT_TRUE(has(answer, "id=\"errmsg\"")) << answer;
    EXPECT_TRUE(has(answer, "password cannot be removed while the login is on")) << answer;
    EXPECT_FALSE(has(answer, "Parameters have been changed.")) << answer;
    EXPECT_EQ(readWholeFile(paramsFile), before);
  }
  EXPECT_FALSE(grantsSession(login(bed, "Admin", ""))) << "the empty password is refused";
  EXPECT_TRUE(grantsSession(login(bed, "Admin", "Gate-2026pw")));
}

// A settings file that holds the login on without an administrator's password (written before the rule) loads
// with the login off, so the administrator can set one; an upload cannot switch it on either, and its answer names
// that and every other line the device refused, in the device's language.
TEST(SettingForms, ALoginWithoutPasswordStaysOffAndTheUploadNamesWhatItRefused) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", ""}, {"language", "de"}, {"monitoring", "on"},
                    {"moniflags", "31"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string paramsFile = app.root() + "/etc/params.dat";
  ASSERT_TRUE(waitFor([&] { return has(readWholeFile(paramsFile), " sessKeys = off\n"); }, 20))
      << readWholeFile(paramsFile);
  const std::string open = login(bed, "Admin", "");
  EXPECT_TRUE(has(open, "Location: /start")) << "the login is off\n" << open;
  EXPECT_TRUE(app.waitForLog("Not set: sessKeys", 10)) << app.monitorLog();

  TempDir work;
  ASSERT_TRUE(writeWholeFile(work.file("upload.txt"), "sys_contact = Ann\nsys_name = " + std::string(65, 'x') +
                                                          "\nsessKeys = on\n"));
  const std::string answer = bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " -F 'paramfile=@" +
                                        work.file("upload.txt") + "' http://" + appAddress +
                                        "/maintenance/setparams.cgi").output;
  EXPECT_TRUE(has(answer, "Nicht gespeichert: sys_name: 0 bis 64 Zeichen; sessKeys: die Anmeldung")) << answer;
  EXPECT_FALSE(has(answer, "Not saved")) << answer;
  const std::string saved = readWholeFile(paramsFile);
  EXPECT_TRUE(has(saved, " sys_contact = Ann\n")) << saved;
  EXPECT_TRUE(has(saved, " sessKeys = off\n")) << saved;
}

// The secrets' pages saved in Chromium as they are shown: the masked passwords and pass phrases go back as the
// mask, and the settings file stays byte for byte as it was, with nothing refused on the page or in the log.
TEST(SettingForms, SecretsPagesSavedUnchangedChangeNothing) {
  if (!chromiumThere()) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"admin_pwd", "Admin-2026pw"}, {"any_pwd", "User-2026pw"},
                    {"admin_passphrase", "admin-phrase"}, {"any_passphrase", "user-phrase"},
                    {"snmpv1_community", "rw-word"}, {"monitoring", "on"}, {"moniflags", "31"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("settingforms-unchanged");

  ASSERT_TRUE(browse(bed, app, out, "unchanged",
                     "[{\"name\": \"snmp-open\", \"open\": \"/security/snmp.html\"},"
                     " {\"name\": \"snmp-saved\", \"form\": \"settings\"},"
                     " {\"name\": \"http-open\", \"open\": \"/security/http.html\"},"
                     " {\"name\": \"http-saved\", \"form\": \"settings\"}]"));
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  const std::string before = readWholeFile(out + "/snmp-open.params");
  ASSERT_TRUE(has(before, " admin_passphrase = admin-phrase\n")) << before;
  for (const char* step : {"snmp-saved", "http-open", "http-saved"}) {
    EXPECT_EQ(readWholeFile(out + "/" + step + ".params"), before) << step;
    EXPECT_FALSE(has(page(out, step), "id=\"errmsg\"")) << page(out, step);
  }
  EXPECT_FALSE(has(app.monitorLog(), "Not set")) << app.monitorLog();
}

// What the program sets for itself at its start (which network it went on the air with) is no change of a form:
// on the WLAN model the first save of a page, untouched, neither restarts the device nor changes the settings file.
// A text typed with blanks around it is stored as the next start reads it back, so that the page shows the same
// before and after a restart.
TEST(SettingForms, AnUntouchedSaveAfterTheStartChangesNothingAndTextsReadBackAsShown) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Elm";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string params = app.root() + "/etc/params.dat";
  const auto post = [&](const std::string& path, const std::string& data) {
    return bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage + " --data-raw '" + data + "' http://" +
                      appAddress + path).output;
  };

  // The USB page posts its box's hidden "off" before the box's "on".
  const std::string before = readWholeFile(params);
  const std::string usb = post("/security/usb_en.html", "action=set&kmb_hid_1=off&kmb_hid_1=on&kmb_prereset_1=off");
  EXPECT_FALSE(has(usb, "restarting")) << usb;
  EXPECT_FALSE(has(usb, "id=\"headinfo\"")) << usb;
  EXPECT_EQ(readWholeFile(params), before);

  struct Typed {
    const char* field;
    const char* posted;  // URL-encoded
    const char* stored;
  };
  const Typed typed[] = {{"sys_name", "%20%20lead%20space", "lead space"},
                         {"sys_descr", "%09tab%20first%20%20", "tab first"},
                         {"sys_contact", "inner%20%20two", "inner  two"}};
  std::string data = "action=set";
  for (const Typed& t : typed) data += std::string("&") + t.field + "=" + t.posted;
  const auto shown = [](const Typed& t) {
    return std::string("id=\"") + t.field + "\" name=\"" + t.field + "\" value=\"" + t.stored + "\"";
  };
  const std::string saved = post("/device/description.html", data);
  for (const Typed& t : typed) {
    EXPECT_TRUE(has(saved, shown(t))) << shown(t) << "\n" << saved;
    EXPECT_TRUE(has(readWholeFile(params), std::string(" ") + t.field + " = " + t.stored + "\n")) << t.field;
  }
  app.signal(SIGTERM);
  ASSERT_EQ(app.waitExit(20), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string back = bed.inPeer("curl -s -m 10 http://" + appAddress + "/device/description.html").output;
  for (const Typed& t : typed) EXPECT_TRUE(has(back, shown(t))) << shown(t) << "\n" << back;
  // Nor is the second start's own value a change.
  const std::string restarted = readWholeFile(params);
  EXPECT_FALSE(has(post("/security/usb_en.html", "action=set&kmb_hid_1=off&kmb_hid_1=on"), "restarting"));
  EXPECT_EQ(readWholeFile(params), restarted);
}

// The filter set on the page runs in test mode: the device restarts with it and drops the peer, and the restart
// after that, unconfirmed, comes back without it.
TEST(SettingForms, AFilterSetInTestModeBlocksThePeerAndIsGoneAfterTheNextRestart) {
  if (!chromiumThere()) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("settingforms-filter");

  ASSERT_TRUE(browse(bed, app, out, "filter",
                     "[{\"name\": \"filter-open\", \"open\": \"/security/port_access.html\"},"
                     " {\"name\": \"filter-saved\", \"form\": \"settings\", \"set\": {\"protection\": true,"
                     " \"protection_level\": \"protec_all\", \"ip_filter_1\": \"198.18.0.200\","
                     " \"ip_filter_on_1\": true}}]"));
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  EXPECT_TRUE(has(page(out, "filter-saved"), "The device is restarting.")) << page(out, "filter-saved");
  const std::string params = readWholeFile(out + "/filter-saved.params");
  for (const char* line : {"protection = on\n", "protection_test = on\n", "protection_level = protec_all\n",
                           "ip_filter_1 = 198.18.0.200\n", "ip_filter_on_1 = on\n"})
    EXPECT_TRUE(has(params, line)) << line << params;

  ASSERT_EQ(app.waitExit(30), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  const auto filtered = [&] { return has(bed.inApp("iptables-legacy -S INPUT").output, "-j DROP"); };
  ASSERT_TRUE(waitFor(filtered, 30)) << bed.inApp("iptables-legacy -S INPUT").output << app.standardError();
  EXPECT_TRUE(has(bed.inApp("iptables-legacy -S INPUT").output, "-A INPUT -s 198.18.0.200/32 -j ACCEPT"));
  EXPECT_NE(bed.inPeer("curl -s -m 3 -o /dev/null http://" + appAddress + "/start.html").status, 0)
      << "the peer is not in the filter";

  app.signal(SIGTERM);
  ASSERT_EQ(app.waitExit(20), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  EXPECT_FALSE(has(bed.inApp("iptables-legacy -S INPUT").output, "-j DROP"));
  EXPECT_TRUE(has(readWholeFile(app.root() + "/etc/params.dat"), "protection = off\n"));
}

// During the safety run of a filter the page's Save, untouched, changes nothing and restarts nothing; the
// confirmation the page offers ends the safety runs without a restart, and the next start keeps the filter.
TEST(SettingForms, DuringTheSafetyRunAnUntouchedSaveChangesNothingAndTheConfirmationKeepsTheFilter) {
  if (!chromiumThere()) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"protection", "on"},
                    {"protection_test", "on"},
                    {"protection_level", "protec_kmb"},
                    {"ip_filter_1", "198.18.0.200"},
                    {"ip_filter_on_1", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("settingforms-filter-safety");
  const auto dropping = [&] { return has(bed.inApp("iptables-legacy -S INPUT").output, "-j DROP"); };
  ASSERT_TRUE(waitFor(dropping, 30)) << bed.inApp("iptables-legacy -S INPUT").output;

  ASSERT_TRUE(browse(bed, app, out, "safety",
                     "[{\"name\": \"filter-open\", \"open\": \"/security/port_access.html\"},"
                     " {\"name\": \"filter-same\", \"form\": \"settings\"},"
                     " {\"name\": \"filter-same-again\", \"form\": \"settings\"},"
                     " {\"name\": \"filter-confirmed\", \"click\": \"#confirmfilter\"}]"));
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  const std::string before = readWholeFile(out + "/filter-open.params");
  ASSERT_TRUE(has(before, "protection_test = test\n")) << before;
  for (const char* step : {"filter-same", "filter-same-again"}) {
    EXPECT_EQ(readWholeFile(out + "/" + std::string(step) + ".params"), before) << step;
    EXPECT_FALSE(has(page(out, step), "The device is restarting.")) << page(out, step);
  }
  EXPECT_TRUE(has(page(out, "filter-open"), "Confirm the filter")) << page(out, "filter-open");
  const std::string confirmed = page(out, "filter-confirmed");
  EXPECT_FALSE(has(confirmed, "The device is restarting.")) << confirmed;
  EXPECT_TRUE(has(confirmed, "The filter is confirmed")) << confirmed;
  EXPECT_FALSE(has(confirmed, "id=\"confirmfilter\"")) << confirmed;
  EXPECT_TRUE(has(readWholeFile(out + "/filter-confirmed.params"), "protection_test = off\n"));
  EXPECT_TRUE(app.running());

  app.signal(SIGTERM);
  ASSERT_EQ(app.waitExit(20), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(waitFor(dropping, 30)) << "the confirmed filter is installed again" << app.standardError();
  const std::string params = readWholeFile(app.root() + "/etc/params.dat");
  EXPECT_TRUE(has(params, "protection = on\n")) << params;
  EXPECT_TRUE(has(params, "protection_test = off\n")) << params;
}

// A form whose save restarts the device names on the restart page what it refused, by the field's label: in a
// browser the bad MAC address beside a changed filter row is not dropped without a word.
TEST(SettingForms, TheRestartPageNamesTheRefusedValue) {
  if (!chromiumThere()) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("settingforms-filter-refused");

  ASSERT_TRUE(browse(bed, app, out, "filter",
                     "[{\"name\": \"filter-open\", \"open\": \"/security/port_access.html\"},"
                     " {\"name\": \"filter-saved\", \"form\": \"settings\","
                     " \"set\": {\"ip_filter_2\": \"198.18.0.200\", \"hw_filter_2\": \"zz:zz\"}}]"));
  const std::string saved = page(out, "filter-saved");
  EXPECT_TRUE(has(saved, "The device is restarting.")) << saved;
  EXPECT_TRUE(has(saved, "Not saved: MAC address 2: a MAC address such as 00:1A:2B:3C:4D:5E")) << saved;
  const std::string params = readWholeFile(out + "/filter-saved.params");
  EXPECT_TRUE(has(params, "ip_filter_2 = 198.18.0.200\n")) << params;
  EXPECT_FALSE(has(params, "zz:zz")) << params;
  ASSERT_EQ(app.waitExit(30), 0) << app.standardError();
}

// A text posted with a control character in it, encoded or sent as it is, is refused with its field named, as every
// refused value is; the stored value stays whole, never cut at the character. Other UTF-8 text passes.
TEST(SettingForms, AControlCharacterInATextIsRefusedAndNamed) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sys_contact", "Ann"}, {"monitoring", "on"}, {"moniflags", "31"}, {"sessKeys", "on"},
                    {"admin_pwd", "Gate-2026pw"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string params = app.root() + "/etc/params.dat";
  const std::string key = sessionKey(login(bed, "Admin", "Gate-2026pw"));
  ASSERT_FALSE(key.empty());
  const struct {
    const char* body;  // printf format of the form's body: "\\0" sends a NUL as it is
    const char* saved;
  } cases[] = {
      {"action=set&sys_contact=ab%%00cd", nullptr},
      {"action=set&sys_contact=ab\\0cd", nullptr},
      {"action=set&sys_contact=a%%C2%%85b", nullptr},
      {"action=set&sys_contact=%%C2%%9B31mred", nullptr},
      {"action=set&sys_contact=B%%C3%%BCro+%%E2%%82%%AC", "B\xc3\xbcro \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string before = readWholeFile(params);
    const ShellRun answer = bed.inPeer(std::string("printf '") + c.body + "' | curl -s -i -m 10 " + kCurlOwnPage +
                                       " -H 'Cookie: SessKey=" + key + "' --data-binary @- http://" + appAddress +
                                       "/device/description.html");
    ASSERT_EQ(answer.status, 0) << answer.output;
    const std::string stored = readWholeFile(params);
    if (c.saved) {
      EXPECT_FALSE(has(answer.output, "Not saved:")) << answer.output;
      EXPECT_TRUE(has(stored, std::string(" sys_contact = ") + c.saved + "\n")) << stored;
    } else {
      EXPECT_TRUE(has(answer.output, "Not saved: Contact: no line breaks, tabs or other control characters"))
          << answer.output;
      EXPECT_EQ(stored, before);
    }
  }
  // What a client sends reaches the log with its C1 controls written out, as the C0 ones are.
  EXPECT_FALSE(grantsSession(login(bed, "a%C2%9B31m%C2%85b", "x")));
  const std::string written = "Failed login: user a\\xc2\\x9b31m\\xc2\\x85" "b does not exist.";
  EXPECT_TRUE(waitFor([&] { return has(app.monitorLog(), written); }, 10)) << app.monitorLog();
  EXPECT_FALSE(has(app.monitorLog(), "\xc2\x9b")) << app.monitorLog();
}


// A text that is not UTF-8 (a stray byte, a sequence cut short, an overlong NUL, a surrogate, beyond U+10FFFF) is
// refused and named on the form and in an uploaded settings file, and nothing of it is stored; UTF-8 passes.
TEST(SettingForms, TextThatIsNotUtf8IsRefusedAndNamed) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sys_contact", "Ann"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string params = app.root() + "/etc/params.dat";
  const struct {
    const char* posted;  // URL-encoded
    const char* saved;
  } cases[] = {
      {"Ann%FFx", nullptr},       {"a%80b", nullptr},      {"cut%E2%82", nullptr},
      {"nul%C0%80", nullptr},     {"%E0%80%80", nullptr},  {"%ED%A0%80", nullptr},
      {"%F4%90%80%80", nullptr},  {"M%C3%BCller+%E6%9D%B1%E4%BA%AC+%F0%9F%98%80", "M\xc3\xbcller \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    const std::string before = readWholeFile(params);
    const std::string answer = bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage +
                                          " --data-raw 'action=set&sys_contact=" + c.posted + "' http://" +
                                          appAddress + "/device/description.html").output;
    const std::string stored = readWholeFile(params);
    if (c.saved) {
      EXPECT_FALSE(has(answer, "Not saved:")) << answer;
      EXPECT_TRUE(has(stored, std::string(" sys_contact = ") + c.saved + "\n")) << stored;
    } else {
      EXPECT_TRUE(has(answer, "Not saved: Contact: text in UTF-8 only, without invalid or overlong byte sequences"))
          << answer;
      EXPECT_EQ(stored, before);
    }
  }

  TempDir work;
  ASSERT_TRUE(writeWholeFile(work.file("upload.txt"), "sys_contact = Ann\xffx\nsys_name = cut\xe2\x82\nsys_descr = "
                                                          "Hall \xc3\xa4\n"));
  const std::string answer = bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " -F 'paramfile=@" +
                                        work.file("upload.txt") + "' http://" + appAddress +
                                        "/maintenance/setparams.cgi").output;
  EXPECT_TRUE(has(answer, "Not saved: sys_contact: text in UTF-8 only, without invalid or overlong byte sequences; "
                          "sys_name: text in UTF-8 only"))
      << answer;
  const std::string saved = readWholeFile(params);
  EXPECT_TRUE(has(saved, " sys_descr = Hall \xc3\xa4\n")) << saved;
  EXPECT_FALSE(has(saved, "Ann\xff")) << saved;
  EXPECT_FALSE(has(saved, "cut\xe2")) << saved;
}

// Texts an older release stored that the check of what comes in refuses (Latin-1, a tab) stay after the start and
// the first form saved, in UTF-8 and with a blank for the tab, and the monitor log says so; an uploaded file is
// still held to the check, and its answer names every line of a setting it did not take.
TEST(SettingForms, StoredTextsAnOlderReleaseWroteStayAndUploadsNameEveryLineNotTaken) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sys_contact", "B\xfcro Nord"}, {"sys_name", "Hall\t4"}, {"monitoring", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string params = app.root() + "/etc/params.dat";
  const std::string answer = bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage +
                                        " --data-raw 'action=set&sys_descr=Rack+5' http://" + appAddress +
                                        "/device/description.html").output;
  EXPECT_FALSE(has(answer, "Not saved:")) << answer;
  ASSERT_TRUE(waitFor([&] { return has(readWholeFile(params), " sys_descr = Rack 5\n"); }, 10)) << readWholeFile(params);
  const std::string saved = readWholeFile(params);
  EXPECT_TRUE(has(saved, " sys_contact = B\xc3\xbcro Nord\n")) << saved;
  EXPECT_TRUE(has(saved, " sys_name = Hall 4\n")) << saved;
  EXPECT_TRUE(app.waitForLog("Parameter: stored sys_contact kept with changes (read as Latin-1 and converted to UTF-8)",
                             10))
      << app.monitorLog();
  EXPECT_TRUE(app.waitForLog("Parameter: stored sys_name kept with changes (control characters replaced by blanks)", 10))
      << app.monitorLog();

  TempDir work;
  ASSERT_TRUE(writeWholeFile(work.file("upload.txt"), "kmb_hid_1 = OFF\nsys_descr = Rack 6\nkmb_tag_1 = " +
                                                          std::string(320, 't') + "\nsys_contact = B\xe4r\n"));
  const std::string loaded = bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " -F 'paramfile=@" +
                                        work.file("upload.txt") + "' http://" + appAddress +
                                        "/maintenance/setparams.cgi").output;
  EXPECT_TRUE(has(loaded, "Not saved: kmb_hid_1: on or off; kmb_tag_1: the line is longer than 319 characters, "
                          "ignored; sys_contact: text in UTF-8 only"))
      << loaded;
  ASSERT_TRUE(waitFor([&] { return has(readWholeFile(params), " sys_descr = Rack 6\n"); }, 10)) << readWholeFile(params);
  const std::string after = readWholeFile(params);
  EXPECT_TRUE(has(after, " kmb_hid_1 = on\n")) << after;
  EXPECT_TRUE(has(after, " sys_contact = B\xc3\xbcro Nord\n")) << after;
}

// A password typed with blanks at its ends is refused and named, and the one stored before still logs in: the
// settings file keeps no blanks there, and a password cut to fit would not be the one typed. Blanks typed around
// another text are taken off, and the page says so, in the page's language.
TEST(SettingForms, APasswordWithBlanksAtItsEndsIsRefusedAndTheOldOneStillLogsIn) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", "Gate-2026pw"}, {"wdav_pwd", "Dav-pass-1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string params = app.root() + "/etc/params.dat";
  std::string key = sessionKey(login(bed, "Admin", "Gate-2026pw"));
  ASSERT_FALSE(key.empty());
  const auto post = [&](const std::string& path, const std::string& data) {
    return bed.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage + " -H 'Cookie: SessKey=" + key +
                      "' --data-raw '" + data + "' http://" + appAddress + path).output;
  };
  for (const char* typed : {"%20%20secret123", "New-pass-77%20", "%20both%20ends%20"}) {
    SCOPED_TRACE(typed);
    const std::string before = readWholeFile(params);
    const std::string answer = post("/security/http.html", std::string("action=set&admin_pwd=") + typed);
    EXPECT_TRUE(has(answer, "Not saved: Administrator&#39;s password: no blanks at the beginning or end")) << answer;
    EXPECT_FALSE(has(answer, "Parameters have been changed")) << answer;
    EXPECT_EQ(readWholeFile(params), before);
    EXPECT_FALSE(grantsSession(login(bed, "Admin", typed)));
  }
  EXPECT_TRUE(grantsSession(login(bed, "Admin", "Gate-2026pw")));
  // Blanks inside a password are its own.
  post("/security/http.html", "action=set&admin_pwd=New+pass+77");
  key = sessionKey(login(bed, "Admin", "New+pass+77"));
  ASSERT_FALSE(key.empty());

  // An uploaded file names the secret it refuses, and its other lines are taken.
  TempDir work;
  ASSERT_TRUE(writeWholeFile(work.file("upload.txt"), "wdav_pwd = Dav-pass-2 \nsys_contact = Ann\n"));
  const std::string uploaded = bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " -H 'Cookie: SessKey=" +
                                          key + "' -F 'paramfile=@" + work.file("upload.txt") + "' http://" +
                                          appAddress + "/maintenance/setparams.cgi").output;
  EXPECT_TRUE(has(uploaded, "Not saved: wdav_pwd: no blanks at the beginning or end")) << uploaded;
  EXPECT_TRUE(has(readWholeFile(params), " wdav_pwd = Dav-pass-1\n")) << readWholeFile(params);
  EXPECT_TRUE(has(readWholeFile(params), " sys_contact = Ann\n")) << readWholeFile(params);

  // Another text is stored without its blanks, and the page says which, in English and in German.
  std::string saved = post("/device/description.html", "action=set&sys_contact=%20%20Bob%20&sys_name=plain");
  EXPECT_TRUE(has(saved, "Blanks at the beginning or end were taken off: Contact<")) << saved;
  EXPECT_TRUE(has(readWholeFile(params), " sys_contact = Bob\n")) << readWholeFile(params);
  ASSERT_EQ(bed.inPeer(std::string("curl -s -o /dev/null -m 10 ") + kCurlOwnPage + " -H 'Cookie: SessKey=" + key +
                       "' http://" + appAddress + "/index_de.html").status, 0);
  saved = post("/device/description.html", "action=set&sys_contact=Eve%20&admin_pwd=secret123%20");
  EXPECT_TRUE(has(saved, "Nicht gespeichert: Passwort des Administrators: keine Leerzeichen am Anfang oder Ende. "
                         "Leerzeichen am Anfang oder Ende wurden entfernt: Kontakt<"))
      << saved;
  EXPECT_TRUE(has(readWholeFile(params), " sys_contact = Eve\n")) << readWholeFile(params);
}

}  // namespace

