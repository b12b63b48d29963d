// The network, time, notification and logging settings pages of the running appliance in headless Chromium from
// the peer's side: every page of a WLAN and a non-WLAN model opens, takes its form back unchanged without a notice
// or a change of the settings file, saves one changed value, and shows a value with quotes, markup and non-ASCII
// letters back as it was typed and inert. Where a setting acts, the test watches it act: a test mail reaches
// aiosmtpd, the clock moves, the relay follows in the board log, and the device comes back on its new address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const HOSTILE = "Grüße \"A\" <i class=\"pwned\">x</i> & 'q'";
const char* const SMTP_PORT = "2525";

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

bool webUp(NetnsBed& bed, const std::string& address) {
  return waitFor([&] { return bed.inPeer("curl -s -m 2 -o /dev/null http://" + address + "/start.html").status == 0; },
                 40);
}

// One settings page: its form, the one value that the test changes, and the text field that takes the hostile
// value (none on pages without a free-text field).
struct PageCase {
  const char* name;
  const char* path;
  std::vector<std::pair<std::string, std::string>> change;  // field id, value ("true"/"false" for checkboxes)
  std::vector<std::string> saved;                           // lines the settings file must hold afterwards
  const char* textField;
};

std::string fieldsJson(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [id, value] : fields) {
    if (out.size() > 1) out += ",";
    out += jsonText(id) + ":" + (value == "true" || value == "false" ? value : jsonText(value));
  }
  return out + "}";
}

// Open, post unchanged, post the change, post the hostile text: the steps of every page.
std::string pageSteps(const PageCase& page) {
  const std::string name = page.name;
  std::string steps = "{\"name\":" + jsonText(name + "-open") + ",\"open\":" + jsonText(page.path) + "},\n";
  steps += "{\"name\":" + jsonText(name + "-same") + ",\"form\":\"settings\"},\n";
  steps += "{\"name\":" + jsonText(name + "-changed") + ",\"form\":\"settings\",\"set\":" + fieldsJson(page.change) +
           "},\n";
  if (page.textField) {
    const std::string field = page.textField;
    steps += "{\"name\":" + jsonText(name + "-hostile") + ",\"form\":\"settings\",\"set\":" +
             fieldsJson({{field, HOSTILE}}) + ",\"check\":{" + jsonText(name + "-value") +
             ":\"document.getElementById('" + field + "').value\"," + jsonText(name + "-pwned") +
             ":\"document.querySelector('.pwned') !== null\"}},\n";
  }
  return steps;
}

class BrowserRun {
 public:
  BrowserRun(NetnsBed& bed, Appliance& app, const std::string& out) : bed_(bed), app_(app), out_(out) {}

  // Runs the steps (a JSON list's items, each followed by ",\n") against address; false with the reason shown.
  ::testing::AssertionResult run(const std::string& steps, const std::string& address = kApplianceAddress) {
    std::string plan = "[" + steps;
    if (plan.size() > 2 && plan.compare(plan.size() - 2, 2, ",\n") == 0) plan.resize(plan.size() - 2);
    plan += "]\n";
    const std::string planFile = out_ + "/plan" + std::to_string(++runs_) + ".json";
    writeWholeFile(planFile, plan);
    const ShellRun browser = bed_.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/settings_browser.py http://" +
                                         address + " '" + app_.root() + "/etc/params.dat' '" + planFile + "' '" + out_ +
                                         "' 2>&1");
    errors_ += readWholeFile(out_ + "/console-errors.txt");
    checks_ += readWholeFile(out_ + "/checks.json");
    if (browser.status != 0)
      return ::testing::AssertionFailure() << browser.output << readWholeFile(out_ + "/chromium.log");
    return ::testing::AssertionSuccess();
  }

  std::string page(const std::string& step) const { return readWholeFile(out_ + "/" + step + ".html"); }
  std::string params(const std::string& step) const { return readWholeFile(out_ + "/" + step + ".params"); }
  const std::string& consoleErrors() const { return errors_; }
  // What the DOM checks recorded, as the JSON text of every run.
  const std::string& checks() const { return checks_; }

  // The open, unchanged, changed and hostile steps of a page as the page case says.
  void expectPage(const PageCase& c) const {
    const std::string name = c.name;
    const std::string opened = page(name + "-open");
    EXPECT_NE(opened.find("<form method=\"post\" action=\"" + std::string(c.path) + "\" id=\"settings\">"),
              std::string::npos)
        << name << opened;
    const std::string same = page(name + "-same");
    EXPECT_EQ(same.find("id=\"headinfo\""), std::string::npos) << name << " unchanged\n" << same;
    EXPECT_EQ(params(name + "-same"), params(name + "-open")) << name << ": an unchanged form changed the file";
    const std::string changed = params(name + "-changed");
    for (const std::string& line : c.saved)
      EXPECT_NE(changed.find(line + "\n"), std::string::npos) << name << " did not save " << line << "\n" << changed;
    if (!c.textField) return;
    EXPECT_NE(checks_.find(jsonText(name + "-value") + ": " + escapedJson(HOSTILE)), std::string::npos)
        << name << ": " << checks_;
    EXPECT_NE(checks_.find(jsonText(name + "-pwned") + ": false"), std::string::npos) << name << ": " << checks_;
    EXPECT_NE(params(name + "-hostile").find(std::string(" = ") + HOSTILE + "\n"), std::string::npos) << name;
  }

  // The text as Python's json.dump writes it (non-ASCII as \u escapes).
  static std::string escapedJson(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0xc0 && i + 1 < text.size()) {
        const unsigned code = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3fu);
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", code);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

 private:
  NetnsBed& bed_;
  Appliance& app_;
  std::string out_;
  std::string errors_;
  std::string checks_;
  int runs_ = 0;
};

// Pages both models have, with a change that acts at once (no restart).
std::vector<PageCase> commonPages() {
  return {
      {"ipv4", "/network/ipv4.html", {{"dns_domain", "lab.example"}}, {"dns_domain = lab.example"}, "dns_domain"},
      {"ip4vlan", "/network/ip4vlan.html", {{"ip4vlan_id_2", "42"}}, {"ip4vlan_id_2 = 42"}, nullptr},
      {"bonjour", "/network/bonjour.html", {{"bonjour_name", "bench-7"}}, {"bonjour_name = bench-7"}, "bonjour_name"},
      {"servers", "/network/servers.html", {{"syslogng_port", "1514"}}, {"syslogng_port = 1514"}, "syslogng_srv"},
      {"notify", "/device/notify.html", {{"mailto_1", "ops@example.org"}}, {"mailto_1 = ops@example.org"}, "mailsub"},
      {"monitor", "/device/monitor.html", {{"MoniFlag_1", "false"}}, {"moniflags = 29"}, "monimailsub"},
  };
}

// A text field takes no more bytes than the device stores: its maxlength counts characters, so a text of letters
// that take two bytes each is refused by the browser past the byte limit, while the limit in plain letters and in
// two-byte letters that just fit are taken, and the browser says why.
TEST(SettingsPages, TextFieldsRefuseMoreBytesThanTheDeviceTakes) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed, kApplianceAddress)) << app.standardError();
  const std::string out = artefactDir("settings-bytes");
  BrowserRun browser(bed, app, out);
  // sys_contact takes 64 bytes; the value typed, then whether the form would send it and the browser's message.
  const auto typed = [](const char* value) {
    return std::string("(() => { const f = document.getElementById('sys_contact'); f.value = ") + value +
           "; f.dispatchEvent(new Event('input', {bubbles: true})); return f.checkValidity() + ' ' + "
           "f.validationMessage; })()";
  };
  const struct {
    const char* label;
    const char* value;
    const char* expected;  // as the browser run writes it down: non-ASCII as \u escapes
  } cases[] = {
      {"ascii-64", "'a'.repeat(64)", "true "},
      {"umlauts-32", "'\\u00e4'.repeat(32)", "true "},
      {"umlauts-33", "'\\u00e4'.repeat(33)",
       "false Too long: the limit counts bytes, and letters such as \\u00e4 take two or more."},
  };
  std::string checks;
  for (const auto& c : cases) checks += (checks.empty() ? "" : ",") + jsonText(c.label) + ":" + jsonText(typed(c.value));
  ASSERT_TRUE(browser.run("{\"name\":\"bytes\",\"open\":\"/device/description.html\",\"check\":{" + checks + "}},\n"));
  for (const auto& c : cases)
    EXPECT_NE(browser.checks().find(jsonText(c.label) + ": \"" + c.expected + "\""), std::string::npos)
        << c.label << ": " << browser.checks();
  EXPECT_EQ(browser.consoleErrors(), "");
}

TEST(SettingsPages, WlanModelSavesEveryFormSendsATestMailAndSetsTheClock) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Walnut";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed, kApplianceAddress)) << app.standardError();

  TempDir mails;
  runShell("chmod 0777 '" + mails.path() + "'");
  const pid_t smtp = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/notify/mailpeer.py", "smtp",
                                    "198.18.0.1", SMTP_PORT, mails.path()},
                                   mails.file("smtp.log"));
  ASSERT_GT(smtp, 0);
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(std::string("ss -ltn | grep -q ':") + SMTP_PORT + " '").status == 0; }, 20))
      << readWholeFile(mails.file("smtp.log"));

  const std::string out = artefactDir("settings-wlan");
  BrowserRun browser(bed, app, out);
    // The mail goes first: a hostile domain name later makes the mail server refuse the greeting.
  std::vector<PageCase> pages = {{"email", "/network/email.html",
                                  {{"smtp_srv", "198.18.0.1"}, {"smtp_port", SMTP_PORT}, {"smtp_secure", "---"},
                                   {"smtp_sender", "pvz@example.org"}},
                                  {"smtp_srv = 198.18.0.1", std::string("smtp_port = ") + SMTP_PORT},
                                  nullptr}};
  std::string steps = pageSteps(pages.front());
  steps += "{\"name\":\"email-test\",\"form\":\"testform\",\"set\":{\"testmail\":\"ops@example.org\"}},\n";
  for (const PageCase& page : commonPages()) {
    pages.push_back(page);
    steps += pageSteps(page);
  }
  steps += "{\"name\":\"time-open\",\"open\":\"/device/time.html\"},\n"
           "{\"name\":\"time-same\",\"form\":\"settings\"},\n"
           "{\"name\":\"time-set\",\"form\":\"clockform\",\"set\":{\"now_in\":\"2031-02-03 04:05:06\"}},\n";
  steps += "{\"name\":\"time-hostile\",\"form\":\"settings\",\"set\":" + fieldsJson({{"ntp_server", HOSTILE}}) +
           ",\"check\":{\"time-value\":\"document.getElementById('ntp_server').value\","
           "\"time-pwned\":\"document.querySelector('.pwned') !== null\"}},\n";
  ASSERT_TRUE(browser.run(steps));

  for (const PageCase& page : pages) browser.expectPage(page);

  // The test mail went through the configured server.
  EXPECT_NE(browser.page("email-test").find("id=\"headinfo\">The test mail has been sent.</p>"), std::string::npos)
      << browser.page("email-test") << app.standardError();
  EXPECT_TRUE(waitFor([&] { return access(mails.file("mail0.eml").c_str(), F_OK) == 0; }, 10));
  EXPECT_NE(readWholeFile(mails.file("mail0.env")).find("ops@example.org"), std::string::npos);
  EXPECT_NE(readWholeFile(mails.file("mail0.eml")).find("Subject: Test mail"), std::string::npos)
      << readWholeFile(mails.file("mail0.eml"));
  bed.stopPeer(smtp);

  // The clock moved through the simulation's clock, and a manual setting is not a time server's.
  EXPECT_EQ(browser.page("time-same").find("id=\"headinfo\""), std::string::npos);
  EXPECT_EQ(browser.params("time-same"), browser.params("time-open"));
  EXPECT_NE(browser.page("time-set").find("id=\"now\">2031-02-03 04:05:"), std::string::npos) << browser.page("time-set");
  EXPECT_EQ(app.simctl("clock").output.compare(0, 11, "2031-02-03 "), 0) << app.simctl("clock").output;
  EXPECT_NE(browser.params("time-set").find("ntp_done = off\n"), std::string::npos);
  EXPECT_NE(browser.checks().find("\"time-value\": " + BrowserRun::escapedJson(HOSTILE)), std::string::npos)
      << browser.checks();
  EXPECT_NE(browser.checks().find("\"time-pwned\": false"), std::string::npos);

  // The WLAN page: unchanged without a notice; the new network name restarts the device and comes back inert.
  ASSERT_TRUE(browser.run("{\"name\":\"wlan-open\",\"open\":\"/network/wlan.html\"},\n"
                          "{\"name\":\"wlan-same\",\"form\":\"settings\"},\n"
                          "{\"name\":\"wlan-hostile\",\"form\":\"settings\",\"set\":" +
                          fieldsJson({{"wifi_name", HOSTILE}}) + "},\n"));
  EXPECT_NE(browser.page("wlan-open").find("id=\"scanlist\""), std::string::npos);
  EXPECT_EQ(browser.page("wlan-same").find("id=\"headinfo\""), std::string::npos) << browser.page("wlan-same");
  EXPECT_EQ(browser.params("wlan-same"), browser.params("wlan-open"));
  EXPECT_NE(browser.page("wlan-hostile").find("The device is restarting."), std::string::npos);
  EXPECT_NE(browser.params("wlan-hostile").find(std::string("wifi_name = ") + HOSTILE + "\n"), std::string::npos);
  ASSERT_EQ(app.waitExit(30), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(webUp(bed, kApplianceAddress)) << app.standardError();
  ASSERT_TRUE(browser.run("{\"name\":\"wlan-back\",\"open\":\"/network/wlan.html\",\"check\":{"
                          "\"wlan-value\":\"document.getElementById('wifi_name').value\","
                          "\"wlan-pwned\":\"document.querySelector('.pwned') !== null\"}},\n"));
  EXPECT_NE(browser.checks().find("\"wlan-value\": " + BrowserRun::escapedJson(HOSTILE)), std::string::npos)
      << browser.checks();
  EXPECT_NE(browser.checks().find("\"wlan-pwned\": false"), std::string::npos);

  // The WLAN model's menu has the WLAN page and no relay page.
  const std::string menu = browser.page("ipv4-open");
  EXPECT_NE(menu.find("href=\"/network/wlan.html\""), std::string::npos);
  EXPECT_EQ(menu.find("href=\"/device/relay.html\""), std::string::npos);

  EXPECT_EQ(browser.consoleErrors(), "");
  for (const char* shot : {"ipv4-open", "email-test", "time-set", "wlan-open", "wlan-back", "monitor-hostile"})
    EXPECT_GT(readWholeFile(out + "/" + shot + ".png").size(), 1000u) << shot;
}

TEST(SettingsPages, RelayModelSavesEveryFormSwitchesTheRelayAndMovesItsAddress) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Gorse";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed, kApplianceAddress)) << app.standardError();

  const std::string out = artefactDir("settings-relay");
  BrowserRun browser(bed, app, out);
  std::vector<PageCase> pages = commonPages();
  pages.push_back({"email", "/network/email.html", {{"pop3_poll", "15"}}, {"pop3_poll = 15"}, "smtp_sender"});
  pages.push_back({"relay", "/device/relay.html", {{"relay_on", "true"}}, {"relay_on = on"}, nullptr});
  std::string steps;
  for (const PageCase& page : pages) steps += pageSteps(page);
  const size_t boardMark = app.boardLog().size();
  ASSERT_TRUE(browser.run(steps));

  for (const PageCase& page : pages) browser.expectPage(page);
  // The relay followed its setting at once: its pin is active low, so closing it switches the pin off.
  EXPECT_NE(app.boardLog().substr(boardMark).find("PIN_OFF       {0x20000000}"), std::string::npos)
      << app.boardLog().substr(boardMark);
  EXPECT_NE(app.simctl("board").output.find("pin 29 relay (active low): off"), std::string::npos)
      << app.simctl("board").output;
  EXPECT_NE(browser.page("relay-changed").find("id=\"relaystate\">Closed (fixed)</td>"), std::string::npos)
      << browser.page("relay-changed");
  EXPECT_NE(browser.page("relay-open").find("href=\"/device/relay.html\""), std::string::npos);
  EXPECT_EQ(browser.page("relay-open").find("href=\"/network/wlan.html\""), std::string::npos);

  // The IPv6 and IPv4 settings restart the device: one run each.
  ASSERT_TRUE(browser.run("{\"name\":\"ipv6-open\",\"open\":\"/network/ipv6.html\"},\n"
                          "{\"name\":\"ipv6-same\",\"form\":\"settings\"},\n"
                          "{\"name\":\"ipv6-changed\",\"form\":\"settings\",\"set\":{\"ipv6_plen\":\"48\"}},\n"));
  EXPECT_EQ(browser.page("ipv6-same").find("id=\"headinfo\""), std::string::npos);
  EXPECT_EQ(browser.params("ipv6-same"), browser.params("ipv6-open"));
  EXPECT_NE(browser.params("ipv6-changed").find("ipv6_plen = 48\n"), std::string::npos);
  EXPECT_NE(browser.page("ipv6-changed").find("The device is restarting."), std::string::npos);
  ASSERT_EQ(app.waitExit(30), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(webUp(bed, kApplianceAddress)) << app.standardError();

  // A new address: saved as set by the web page, and the device answers there after its restart.
  ASSERT_TRUE(browser.run("{\"name\":\"ipv4-move\",\"open\":\"/network/ipv4.html\"},\n"
                          "{\"name\":\"ipv4-moved\",\"form\":\"settings\",\"set\":{\"ip_addr\":\"198.18.0.77\"}},\n"));
  const std::string moved = browser.params("ipv4-moved");
  EXPECT_NE(moved.find("ip_addr = 198.18.0.77\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find("ip_setby = http\n"), std::string::npos) << moved;
  ASSERT_EQ(app.waitExit(30), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  EXPECT_TRUE(webUp(bed, "198.18.0.77")) << app.standardError();
  EXPECT_NE(bed.inPeer("curl -s -m 5 http://198.18.0.77/network/ipv4.html").output.find("value=\"198.18.0.77\""),
            std::string::npos);

  EXPECT_EQ(browser.consoleErrors(), "");
  for (const char* shot : {"relay-open", "relay-changed", "ipv6-changed", "ipv4-moved"})
    EXPECT_GT(readWholeFile(out + "/" + shot + ".png").size(), 1000u) << shot;
}

}  // namespace
