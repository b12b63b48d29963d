// Every row of the page table answers from the ROM image as staged by the build: the pages expand whole, the
// licence texts are the installed Debian packages' own texts, the help pages take their row's language, and the
// account form refuses what would leave the login open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/translate.h"
#include "notify/mailsession.h"
#include "notify/relay.h"
#include "notify/syslogng.h"
#include "net/wlan.h"
#include "notify/webdav.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/formlabels.h"
#include "rxqthreads/pvz/loginthrottle.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/sessions.h"
#include "support/sitecrawl.h"
#include "formfill.h"
#include "webtest.h"

namespace {

constexpr const char* IDENTITY =
    "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUU\n";

class SitePagesTest : public TemplatePagesTest {
 protected:
  SitePagesTest() : TemplatePagesTest(IDENTITY) {}
  void SetUp() override {
    TemplatePagesTest::SetUp();
    // The build's staged templates: the licence texts exist only there.
    ASSERT_EQ(runShell("rm -rf '" + root_.path() + "/romfs/templates' && cp -r '" PVZ_ROMFS_STAGE "/templates' '" +
                       root_.path() + "/romfs/'")
                  .status,
              0);
    ASSERT_EQ(runShell("cp -r '" PVZ_ROMFS_STAGE "/locale' '" + root_.path() + "/romfs/'").status, 0);
    bindTranslations();
    // A page asked for in a language saves it as the device's language: restored at the end.
    ASSERT_TRUE(params_.set("language", "en"));
  }
  // The requests ran on this thread: the next tests read English again.
  void TearDown() override {
    setThreadLanguage("en");
    TemplatePagesTest::TearDown();
  }
};

// The rows without a handler, and the settings pages of the set action: 200 and a whole page without tags,
// markers or overrun text.
TEST_F(SitePagesTest, RowsWithoutOwnHandlerAnswerWholePages) {
  for (int row = 1; row < PAGE_TABLE_ROWS; ++row) {
    const PageEntry& entry = pageTable[row];
    const std::string path = entry.path;
    if (entry.handler && path != "/security/snmp.html" && path != "/security/port_access.html") continue;
    if (entry.flags & 1) continue;  // plain files: below
    const std::string answer = get(path);
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK") << path;
    const std::string body = bodyOf(answer);
    EXPECT_NE(body.find("</html>"), std::string::npos) << path << body;
    for (const char* leftover : {"{", "}", "Ml(", "ML(", "ERROR", "2Do"})
      EXPECT_EQ(body.find(leftover), std::string::npos) << path << " holds " << leftover << "\n" << body;
  }
}

TEST_F(SitePagesTest, LicenceTextsAreThoseOfTheInstalledPackages) {
  const struct {
    const char* path;
    const char* source;
  } cases[] = {
      {"/licences/GPLv2.txt", "/usr/share/common-licenses/GPL-2"},
      {"/licences/LGPLv21.txt", "/usr/share/common-licenses/LGPL-2.1"},
      {"/licences/libsnmp.txt", "net-snmp"},
      {"/licences/OpenSSLtoolkit.txt", "OpenSSL"},
      {"/licences/wpasupplicant.txt", "/usr/share/doc/wpasupplicant/copyright"},
  };
  for (const auto& c : cases) {
    const std::string answer = get(c.path);
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK") << c.path;
    const std::string body = bodyOf(answer);
    if (c.source[0] == '/') {
      const std::string source = readWholeFile(c.source);
      EXPECT_TRUE(body.compare(0, source.size(), source) == 0) << c.path << " does not begin with " << c.source;
    } else {
      EXPECT_NE(body.find("Upstream-Name: " + std::string(c.source)), std::string::npos) << c.path;
    }
    // The device has no folder of common licences: a text that points to one carries it whole.
    const std::string folder = "/usr/share/common-licenses/";
    for (size_t at = 0; (at = body.find(folder, at)) != std::string::npos; at += folder.size()) {
      size_t end = at + folder.size();
      while (end < body.size() && (isalnum(static_cast<unsigned char>(body[end])) || strchr(".+-", body[end]))) ++end;
      while (end > at + folder.size() && body[end - 1] == '.') --end;
      const std::string licence = readWholeFile(body.substr(at, end - at));
      ASSERT_FALSE(licence.empty()) << c.path << " names " << body.substr(at, end - at);
      EXPECT_NE(body.find(licence), std::string::npos) << c.path << " lacks the text of " << body.substr(at, end - at);
    }
  }
  EXPECT_NE(bodyOf(get("/licences/OpenSSLtoolkit.txt")).find("Apache License\n                           Version 2.0"),
            std::string::npos);
  // The open-source page links every one of them.
  const std::string notice = bodyOf(get("/opensrc.html"));
  for (const auto& c : cases) EXPECT_NE(notice.find(std::string("href=\"") + c.path + "\""), std::string::npos) << c.path;
}

// German where the ROM image has a catalogue, English for the other rows' languages.
TEST_F(SitePagesTest, HelpPagesTakeTheLanguageOfTheirRow) {
  for (const char* code : {"zh", "pt", "jp", "es", "cn", "en", "fr", "kr", "de", "it"}) {
    const std::string body = bodyOf(get(std::string("/help/help") + code + ".html"));
    const bool german = std::string(code) == "de";
    EXPECT_NE(body.find(german ? "<html lang=\"de\">" : "<html lang=\"en\">"), std::string::npos) << code << body;
    EXPECT_NE(body.find(german ? "<h1>Hilfe</h1>" : "<h1>Help</h1>"), std::string::npos) << code << body;
  }
}

// A filter row whose text makes no rule is refused on the form and kept as it was; one that came another way
// leaves a warning on the page while protection is on.
TEST_F(SitePagesTest, TheFilterPageTakesNoAddressThatMakesNoRule) {
  for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"protection", "on"}, {"ip_filter_on_1", "on"}, {"ip_filter_1", "198.18.0.*"}})
    ASSERT_TRUE(params_.set(name, value)) << name;
  paramTable().commitChanges();
  const struct {
    const char* page;
    const char* refusal;
  } cases[] = {{"/security/port_access.html", "Not saved: IP address 1: not an address or range the filter can use"},
               {"/security/port_access_de.html",
                "Nicht gespeichert: IP-Adresse 1: keine Adresse oder kein Bereich, den der Filter verwenden kann"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string answer = post(c.page, "action=set&ip_filter_on_1=on&ip_filter_1=not-an-address");
    EXPECT_NE(answer.find(c.refusal), std::string::npos) << answer;
    EXPECT_EQ(paramTable().find("ip_filter_1")->savedText(), "198.18.0.*");
    EXPECT_FALSE(paramTable().find("ip_filter_1")->changed());
  }

  // Settings that came another way: the page warns of a row that makes no rule, and louder when no row makes one,
  // as the filter then stays out altogether.
  ASSERT_TRUE(params_.set("language", "en"));
  const std::string unusableRow = "A row that is switched on holds no address or range the filter can use";
  const std::string notActive = "No row that is switched on makes a rule: the packet filter is not active";
  const struct {
    std::vector<std::pair<const char*, const char*>> settings;
    std::string warning;  // empty: none
  } states[] = {
      {{}, ""},
      {{{"ip_filter_on_2", "on"}, {"ip_filter_2", "not-an-address"}}, unusableRow},
      {{{"ip_filter_1", "not-an-address"}}, notActive},
      {{{"ip_filter_on_1", "off"}, {"ip_filter_on_2", "off"}}, notActive},
      {{{"hw_filter_on_1", "on"}, {"hw_filter_1", "02:00:5e:00:00:01"}}, ""},
      {{{"hw_filter_on_1", "off"}}, notActive},
      {{{"protection", "off"}}, ""},
  };
  for (const auto& state : states) {
    for (const auto& [name, value] : state.settings) ASSERT_TRUE(params_.set(name, value)) << name;
    paramTable().commitChanges();
    const std::string page = bodyOf(get("/security/port_access.html"));
    SCOPED_TRACE(state.settings.empty() ? "as stored" : state.settings.front().first);
    if (state.warning.empty()) {
      EXPECT_EQ(page.find("id=\"filterwarning\""), std::string::npos) << page;
    } else {
      EXPECT_NE(page.find("id=\"filterwarning\">" + state.warning), std::string::npos) << page;
    }
  }
}

// A filter row is taken whole or not at all: the on box of a row whose address is refused stays off, while a row
// that is whole is taken from the same form.
TEST_F(SitePagesTest, AFilterRowWithARefusedAddressStaysOff) {
  const struct {
    const char* row;      // the posted fields of the row at fault
    const char* on;       // its on box
    const char* address;  // its address, which stays as stored
  } cases[] = {
      {"ip_filter_on_3=on&ip_filter_3=300.1.2.3", "ip_filter_on_3", "ip_filter_3"},
      {"ip_filter_on_3=on&ip_filter_3=not-an-address", "ip_filter_on_3", "ip_filter_3"},
      {"hw_filter_on_2=on&hw_filter_2=zz:zz", "hw_filter_on_2", "hw_filter_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    for (const char* name : {"ip_filter_on_3", "ip_filter_on_4", "hw_filter_on_2"}) ASSERT_TRUE(params_.set(name, "off"));
    for (const char* name : {"ip_filter_3", "ip_filter_4"}) ASSERT_TRUE(params_.set(name, ""));
    paramTable().commitAndSave();
    const std::string address = paramTable().find(c.address)->savedText();
    const std::string answer =
        post("/security/port_access.html",
             std::string("action=set&ip_filter_on_4=off&ip_filter_on_4=on&ip_filter_4=198.18.0.4&") + c.row);
    EXPECT_NE(answer.find("id=\"errmsg\""), std::string::npos) << answer;
    EXPECT_FALSE(paramTable().find(c.on)->isOn());
    EXPECT_EQ(paramTable().find(c.address)->savedText(), address);
    EXPECT_TRUE(paramTable().find("ip_filter_on_4")->isOn()) << "the whole row is taken";
    EXPECT_EQ(paramTable().find("ip_filter_4")->savedText(), "198.18.0.4");
  }
}

TEST_F(SitePagesTest, SiteMapLinksThePortAccessPage) {
  const std::string body = bodyOf(get("/sitemap.html"));
  EXPECT_NE(body.find("href=\"/security/port_access.html\""), std::string::npos) << body;
}

TEST_F(SitePagesTest, ContactPageNamesTheMaker) {
  const std::string body = bodyOf(get("/contact.html"));
  EXPECT_NE(body.find("<strong>QZV Geraetebau GmbH</strong>"), std::string::npos) << body;
  EXPECT_NE(body.find("href=\"mailto:support@qzv.example\""), std::string::npos) << body;
}

// The login cannot be switched on while the administrator has no password, nor a password set that does not fit;
// a fitting one is taken together with the login, and the page shows it masked.
TEST_F(SitePagesTest, AccountFormRefusesAnOpenLogin) {
  const std::string noPassword = "before switching the login on.";
  const std::string wrongLength = "Passwords have 8 to 64 characters.";
  const struct {
    std::string body;
    const std::string& message;
  } cases[] = {
      {"action=set&sessKeys=off&sessKeys=on&admin_pwd=", noPassword},
      {"action=set&sessKeys=off&sessKeys=on&admin_pwd=****", noPassword},
      {"action=set&sessKeys=off&sessKeys=on", noPassword},
      {"action=set&sessKeys=off&sessKeys=on&admin_pwd=short", wrongLength},
      {"action=set&any_pwd=" + std::string(65, 'x'), wrongLength},
  };
  for (const auto& c : cases) {
    const std::string answer = post("/security/http.html", c.body);
    EXPECT_NE(answer.find(c.message), std::string::npos) << c.body << answer;
    EXPECT_EQ(paramTable().find("sessKeys")->savedText(), "off") << c.body;
    EXPECT_EQ(paramTable().find("any_pwd")->savedText(), "") << c.body;
  }
  const std::string answer = post("/security/http.html", "action=set&sessKeys=off&sessKeys=on&admin_pwd=Gate-2026pw");
  ASSERT_EQ(paramTable().find("sessKeys")->savedText(), "on") << answer;
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  const std::string shown = bodyOf(get("/security/http.html"));
  EXPECT_NE(shown.find("name=\"admin_pwd\" type=\"password\" value=\"****\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Gate-2026pw"), std::string::npos);
}

// A refused value is named by the label its page gives the field (a table row's by its column and row number), in
// the page's language, with what the field takes; the stored value stays.
TEST_F(SitePagesTest, RefusalsNameTheFieldsLabelAndWhatItTakes) {
  const std::string longText(65, 'x');
  const struct {
    const char* page;
    std::string body;
    const char* param;
    const char* line;
  } cases[] = {
      // A page without a language takes the device's, which a page with one sets: the English ones first.
      {"/security/http.html", "action=set&sessKeyTimeout=99", "sessKeyTimeout",
       "Not saved: Idle time (minutes): 1 to 30"},
      {"/device/description.html", "action=set&sys_name=" + longText, "sys_name",
       "Not saved: Device name: 0 to 64 characters"},
      {"/network/ipv4.html", "action=set&ip_addr=300.1.2.3", "ip_addr", "Not saved: IP address: an IPv4 address"},
      {"/network/ipv4.html", "action=set&ip_mask=255.255.255.09", "ip_mask", "Not saved: Subnet mask: an IPv4 address"},
      {"/security/port_access.html", "action=set&hw_filter_2=zz:zz", "hw_filter_2",
       "Not saved: MAC address 2: a MAC address such as 00:1A:2B:3C:4D:5E"},
      // Two port fields of one page, each named for its server; two checkboxes of one label, by their parts.
      {"/network/email.html", "action=set&pop3_port=0", "pop3_port", "Not saved: POP3 port: 1 to 65535"},
      {"/network/servers.html", "action=set&wdav_ssl=maybe", "wdav_ssl",
       "Not saved: Encrypted (TLS) (WebDAV server): on or off"},
      {"/security/http_de.html", "action=set&sessKeyTimeout=99", "sessKeyTimeout",
       "Nicht gespeichert: Untätigkeit (Minuten): 1 bis 30"},
      {"/device/description_de.html", "action=set&sys_name=" + longText, "sys_name",
       "Nicht gespeichert: Gerätename: 0 bis 64 Zeichen"},
      {"/network/ipv4_de.html", "action=set&ip_addr=300.1.2.3", "ip_addr",
       "Nicht gespeichert: IP-Adresse: eine IPv4-Adresse"},
      {"/security/port_access_de.html", "action=set&hw_filter_2=zz:zz", "hw_filter_2",
       "Nicht gespeichert: MAC-Adresse 2: eine MAC-Adresse wie 00:1A:2B:3C:4D:5E"},
      {"/network/email_de.html", "action=set&smtp_port=70000", "smtp_port", "Nicht gespeichert: SMTP-Port: 1 bis 65535"},
      // The page's four address fields, each named for its recipient or target.
      {"/device/notify_de.html", "action=set&trapto_2=300.1.2.3", "trapto_2",
       "Nicht gespeichert: Trap-Ziel 2: eine IPv4-Adresse"},
      {"/device/notify_de.html", "action=set&trapto_1=300.1.2.3", "trapto_1",
       "Nicht gespeichert: Trap-Ziel 1: eine IPv4-Adresse"},
      {"/device/notify_de.html", "action=set&mailto_2=" + longText, "mailto_2",
       "Nicht gespeichert: E-Mail-Empfänger 2: 0 bis 64 Zeichen"},
  };
  // The notification page is the mail feature's.
  ASSERT_TRUE(params_.set("sw_features", std::to_string(ModelTable::current().features | featureBitMail).c_str()));
  paramTable().commitChanges();
  ASSERT_EQ(paramTable().save("/etc/params.dat"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.body);
    const std::string before = paramTable().find(c.param)->savedText();
    const std::string answer = post(c.page, c.body);
    EXPECT_NE(answer.find("id=\"errmsg\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.line), std::string::npos) << answer;
    EXPECT_EQ(paramTable().find(c.param)->savedText(), before);
    const std::string saved = readWholeFile(root_.file("/etc/params.dat"));
    EXPECT_NE(saved.find(" " + std::string(c.param) + " = " + before + "\n"), std::string::npos) << saved;
  }
}

// A refused text stays in its field as typed, and a text that fits the field's characters but not the bytes the
// device keeps is told so: the user mends what was typed instead of losing it.
TEST_F(SitePagesTest, ARefusedTextStaysInItsFieldWithTheRuleItBroke) {
  std::string umlauts;
  std::string encoded;
  for (int i = 0; i < 64; ++i) {
    umlauts += "ä";
    encoded += "%C3%A4";
  }
  const struct {
    const char* page;
    std::string posted;  // form-encoded
    std::string shown;   // as the field shows it
    const char* line;
  } cases[] = {
      {"/device/description_de.html", encoded, umlauts,
       "Nicht gespeichert: Kontakt: 0 bis 64 Byte (ä, é und andere Zeichen außerhalb von ASCII belegen zwei oder mehr)"},
      {"/device/description_en.html", encoded, umlauts,
       "Not saved: Contact: 0 to 64 bytes (ä, é and other characters beyond ASCII take two or more)"},
      {"/device/description_en.html", std::string(65, 'x') + "%3C%22", std::string(65, 'x') + "&lt;&quot;",
       "Not saved: Contact: 0 to 64 characters"},
  };
  ASSERT_TRUE(params_.set("sys_contact", "Ann"));
  paramTable().commitAndSave();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.line);
    const std::string answer = post(c.page, "action=set&sys_contact=" + c.posted);
    EXPECT_NE(answer.find(c.line), std::string::npos) << answer;
    EXPECT_NE(answer.find("name=\"sys_contact\" value=\"" + c.shown + "\""), std::string::npos) << answer;
    EXPECT_EQ(paramTable().find("sys_contact")->savedText(), "Ann");
    // Shown again, the page holds what is stored.
    EXPECT_NE(bodyOf(get(c.page)).find("name=\"sys_contact\" value=\"Ann\""), std::string::npos);
  }
  // Sixty-four plain letters fit.
  post("/device/description_en.html", "action=set&sys_contact=" + std::string(64, 'y'));
  EXPECT_EQ(paramTable().find("sys_contact")->savedText(), std::string(64, 'y'));
}

// No two fields of one page share a label: a refusal names the field by it, and "Port" on a page with two ports
// does not say which was refused.
TEST(SiteFormLabels, NoTwoFieldsOfAPageShareALabel) {
  const std::string root = PVZ_SOURCE_DIR "/romfs/templates";
  const ShellRun pages = runShell("cd '" + root + "' && find . -name '*.html' | sort");
  ASSERT_EQ(pages.status, 0);
  const std::regex field("<(?:input|select|textarea)[^>]*\\bname=\"([a-z][A-Za-z0-9_]*)\"");
  std::string shared;
  int labelled = 0;
  std::istringstream list(pages.output);
  for (std::string page; std::getline(list, page);) {
    const std::string file = root + page.substr(1);
    const std::string text = readWholeFile(file);
    std::map<std::string, std::set<std::string>> byLabel;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      const std::string label = formFieldLabel(root, file, name);
      if (label.empty()) continue;
      byLabel[label].insert(name);
      ++labelled;
    }
    for (const auto& [label, names] : byLabel) {
      if (names.size() < 2) continue;
      shared += page + ": \"" + label + "\":";
      for (const std::string& name : names) shared += " " + name;
      shared += "\n";
    }
  }
  ASSERT_GT(labelled, 0) << "no labelled field found";
  EXPECT_EQ(shared, "");
}

void keepRunningOnTerm(int) {}

// A form that is saved and restarts the device names what it refused on the restart page, in the page's language.
// The restart runs in a process of its own (the first ShutDown of a process stops every task of it), which says
// what failed on its standard error.
TEST_F(SitePagesTest, TheRestartPageNamesWhatTheFormRefused) {
  paramTable().commitAndSave();
  const auto postForms = [this] {
    struct sigaction action = {};
    action.sa_handler = keepRunningOnTerm;  // the ShutDown's SIGTERMs reach the task threads here, not the process
    sigaction(SIGTERM, &action, nullptr);
    const struct {
      const char* page;
      std::map<std::string, std::string> fields;
      const char* restarting;
      const char* line;
      const char* taken;
      const char* value;
    } cases[] = {
        {"/security/port_access.html", {{"ip_filter_2", "198.18.0.7"}, {"hw_filter_2", "zz:zz"}},
         "The device is restarting.", "Not saved: MAC address 2: a MAC address such as 00:1A:2B:3C:4D:5E",
         "ip_filter_2", "198.18.0.7"},
        {"/network/ipv4.html", {{"ip_addr", "198.18.0.9"}, {"ip_gate", "1.2.3"}}, "The device is restarting.",
         "Not saved: Gateway: an IPv4 address", "ip_addr", "198.18.0.9"},
        {"/security/port_access_de.html", {{"ip_filter_2", "198.18.0.8"}, {"hw_filter_2", "zz:zz"}},
         "Das Gerät startet neu.", "Nicht gespeichert: MAC-Adresse 2: eine MAC-Adresse wie 00:1A:2B:3C:4D:5E",
         "ip_filter_2", "198.18.0.8"},
    };
    std::string failed;
    for (const auto& c : cases) {
      // The form as the page shows it, with the user's changes.
      const std::string shown = bodyOf(get(c.page));
      const std::string body = formfill::changedBody(formfill::untouchedBody(shown, "settings"), c.fields);
      const std::string answer = postForm(c.page, body);
      const std::string where = std::string(c.page) + " " + body + ": ";
      if (answer.find(c.restarting) == std::string::npos) failed += where + "no restart page\n";
      if (answer.find(c.line) == std::string::npos) failed += where + "no \"" + c.line + "\"\n" + answer + "\n";
      if (paramTable().find(c.taken)->savedText() != c.value) failed += where + "the valid change was not taken\n";
      if (paramTable().find("hw_filter_2")->savedText() != "00:00:00:00:00:00") failed += where + "refused value set\n";
    }
    runShell("rm -rf '" + root_.path() + "'");
    fputs(failed.c_str(), stderr);
    fflush(stderr);
    _exit(failed.empty() ? 0 : 1);
  };
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(postForms(), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// The login form takes its other changes beside a password it refuses, as every form does.
TEST_F(SitePagesTest, TheLoginFormSavesTheTimeoutBesideARefusedPassword) {
  ASSERT_TRUE(params_.set("sessKeyTimeout", "10"));
  ASSERT_TRUE(params_.set("admin_pwd", "Kept-2026pw"));
  ASSERT_TRUE(params_.set("any_pwd", ""));
  paramTable().commitAndSave();
  const std::string answer = post("/security/http.html", "action=set&sessKeyTimeout=20&admin_pwd=short&any_pwd=short");
  EXPECT_NE(answer.find("Passwords have 8 to 64 characters."), std::string::npos) << answer;
  EXPECT_NE(answer.find("id=\"errmsg\""), std::string::npos) << answer;
  EXPECT_EQ(paramTable().find("sessKeyTimeout")->savedText(), "20");
  EXPECT_EQ(paramTable().find("admin_pwd")->savedText(), "Kept-2026pw");
  EXPECT_EQ(paramTable().find("any_pwd")->savedText(), "");
  const std::string saved = readWholeFile(root_.file("/etc/params.dat"));
  EXPECT_NE(saved.find(" sessKeyTimeout = 20\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find(" admin_pwd = Kept-2026pw\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("short"), std::string::npos) << saved;
}

// A file larger than the socket's and the pipe's buffers arrives whole.
TEST_F(SitePagesTest, LargeFileArrivesWhole) {
  std::string text;
  for (int line = 0; text.size() < (1u << 20); ++line) text += "line " + std::to_string(line) + "\n";
  ASSERT_TRUE(writeWholeFile(root_.file("/large.txt"), text));
  ASSERT_EQ(runShell("chmod 644 '" + root_.file("/large.txt") + "'").status, 0);
  const std::string answer = get("/info/file?/large.txt");
  EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(bodyOf(answer) == text) << answer.size();
}

}  // namespace

namespace {

// The ports tools/make-root gives a model's device identity.
int makeRootPorts(const std::string& label) {
  if (label == "Juniper") return 20;
  if (label == "Ilex" || label == "Larch") return 8;
  if (label == "Birch" || label == "Elm") return 1;
  return 4;
}

int statusCode(const std::string& answer) { return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0; }

// The attributes of the start tag whose name ends at at, up to its '>'.
std::map<std::string, std::string> tagAttributes(const std::string& page, size_t at, size_t* end) {
  static const std::regex attribute("\\s([a-zA-Z-]+)(?:=\"([^\"]*)\")?");
  *end = page.find('>', at);
  if (*end == std::string::npos) *end = page.size();
  std::map<std::string, std::string> attributes;
  const std::string text = page.substr(at, *end - at);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), attribute); it != std::sregex_iterator(); ++it)
    attributes.emplace((*it)[1], (*it)[2]);
  return attributes;
}

// Text as a screen reader reads it out: tags dropped, blanks collapsed.
std::string spokenText(const std::string& html) {
  std::string text;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') inTag = true;
    else if (c == '>') inTag = false;
    else if (!inTag) text += isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  }
  std::string collapsed;
  for (char c : text)
    if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += c;
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// The fields of a page that a user fills in, each with its accessible name as a browser gives it: the texts of
// aria-labelledby, else aria-label, else its <label for>, else its title; fields without one, and fields that share
// one with another field of the page (a screen reader names both alike), as lines "name: why".
std::string fieldsWithoutTheirOwnName(std::string page) {
  for (size_t at; (at = page.find("<script")) != std::string::npos;)
    page.erase(at, page.find("</script>", at) == std::string::npos ? std::string::npos
                                                                  : page.find("</script>", at) + 9 - at);
  std::map<std::string, std::string> byId;     // the text of an element with an id
  std::map<std::string, std::string> labelFor;  // the text of the labels of a field
  static const std::regex element("<([a-zA-Z][a-zA-Z0-9]*)\\b");
  struct Field {
    std::string name;
    std::map<std::string, std::string> attributes;
  };
  std::vector<Field> fields;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), element); it != std::sregex_iterator(); ++it) {
    const std::string tag = (*it)[1];
    size_t end = 0;
    const auto attributes = tagAttributes(page, static_cast<size_t>(it->position(0)) + it->length(0), &end);
    const size_t close = page.find("</" + tag, end);
    const std::string content = close == std::string::npos ? std::string() : page.substr(end + 1, close - end - 1);
    const auto id = attributes.find("id");
    if (id != attributes.end()) byId[id->second] = spokenText(content);
    const auto labelled = attributes.find("for");
    if (tag == "label" && labelled != attributes.end()) {
      std::string& text = labelFor[labelled->second];
      text += (text.empty() ? "" : " ") + spokenText(content);
    }
    if (tag != "input" && tag != "select" && tag != "textarea") continue;
    const auto type = attributes.find("type");
    if (type != attributes.end() &&
        (type->second == "hidden" || type->second == "submit" || type->second == "button" || type->second == "radio"))
      continue;
    const auto name = attributes.find("name");
    fields.push_back({name == attributes.end() ? tag : name->second, attributes});
  }
  std::map<std::string, std::vector<std::string>> byName;
  std::string faults;
  for (const Field& field : fields) {
    const auto& a = field.attributes;
    std::string spoken;
    if (a.count("aria-labelledby")) {
      std::istringstream ids(a.at("aria-labelledby"));
      for (std::string id; ids >> id;) spoken += (spoken.empty() ? "" : " ") + byId[id];
    }
    if (spoken.empty() && a.count("aria-label")) spoken = a.at("aria-label");
    if (spoken.empty() && a.count("id") && labelFor.count(a.at("id"))) spoken = labelFor[a.at("id")];
    if (spoken.empty() && a.count("title")) spoken = a.at("title");
    if (spoken.empty()) faults += field.name + ": no accessible name\n";
    else byName[spoken].push_back(field.name);
  }
  for (const auto& [spoken, names] : byName) {
    if (names.size() < 2) continue;
    faults += "\"" + spoken + "\" names";
    for (const std::string& name : names) faults += " " + name;
    faults += "\n";
  }
  return faults;
}

// Every field of every form the site serves has an accessible name of its own, in both languages: a screen reader
// names a field by it alone, so two fields that share one, a recipient's row and the next, syslog's and WebDAV's TLS
// box, an event and the state of the same name, a port's box and the next port's, the first and the second key's
// validity, are told apart only by sight, and a field without one not at all. Every feature is on, so that every
// page and every part of a page is shown; the crawl of each model below checks its own pages and port count.
TEST_F(SitePagesTest, FieldsHaveAccessibleNamesOfTheirOwn) {
  const uint32_t everyFeature = featureBitMail | featureBitAccessControl | featureBitWlan | featureBitPortPower |
                                featureBitKcomp | featureBitIp4Vlan | featureBitDisplay | featureBitDisplayCodes |
                                featureBitBeeper | featureBitSdCard | featureBitRelay;
  ASSERT_TRUE(params_.set("sw_features", std::to_string(everyFeature).c_str()));
  ASSERT_TRUE(params_.set("wdav_on", "on"));
  std::set<std::string> forms;  // the pages that showed a form
  for (const CrawlRow& row : crawlRows()) {
    const bool page = row.path.size() > 5 && row.path.compare(row.path.size() - 5, 5, ".html") == 0;
    for (const std::string language : {"_en", "_de"}) {
      if (!page && language == "_de") continue;  // a script answers once, in the device's language
      const std::string uri = page ? row.path.substr(0, row.path.size() - 5) + language + ".html" : row.path;
      const std::string answer = getPage(uri);
      if (statusCode(answer) != 200 || answer.find("<form") == std::string::npos) continue;
      forms.insert(uri);
      EXPECT_EQ(fieldsWithoutTheirOwnName(answer), "") << uri;
    }
  }
  // The walk reached the pages with rows of fields or fields of one label in two parts, in both languages.
  for (const char* page : {"/device/notify", "/network/servers", "/device/relay", "/security/snmp",
                           "/security/port_access", "/security/usb", "/network/ip4vlan", "/security/sscert",
                           "/security/usbpsec1", "/security/usbport1"})
    for (const char* language : {"_en", "_de"})
      EXPECT_TRUE(forms.count(page + std::string(language) + ".html")) << page << language << " showed no form";
}

using CrawlCase = std::tuple<std::string, LoginState>;
class SiteCrawl : public ::testing::TestWithParam<CrawlCase> {
 protected:
  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
};

// Logs the administrator in through the login page; the session's key the answer sets as the cookie.
std::string logInAdministrator() {
  const std::string answer = postForm("/index.html", "action=set&name=Admin&pwd=Crawl-2026pw");
  static const std::regex cookie("\r\nSet-Cookie: SessKey=([0-9A-Za-z]+);");
  std::smatch key;
  return std::regex_search(answer, key, cookie) ? key[1].str() : std::string();
}

// Every link and form action reachable from the start page, and every row of the page table, answers on every
// model and in every login state: 200 or a redirect, or the 500 the device answers for a certificate page without its
// certificate and for a numbered port page on a model that has no parameters for it. Each field of the pages it
// reaches has an accessible name of its own, on the model's own pages and port count.
TEST_P(SiteCrawl, EveryLinkAndRowAnswers) {
  const std::string label = std::get<0>(GetParam());
  const LoginState login = std::get<1>(GetParam());
  const ModelInfo* model = nullptr;
  for (const ModelInfo* m = ModelTable::begin(); m != ModelTable::end(); ++m)
    if (m->label && label == m->label) model = m;
  ASSERT_NE(model, nullptr);
  const int ports = makeRootPorts(label);
  WebRoot root;
  ASSERT_EQ(runShell("mkdir -p '" + root.path() + "/proc' '" + root.path() + "/etc/certs' '" + root.path() +
                     "/romfs' && cp -r '" PVZ_ROMFS_STAGE "/templates' '" + root.path() + "/romfs/'")
                .status,
            0);
  ASSERT_TRUE(writeWholeFile(root.file("/proc/product_params"),
                             "product_name=QZV " + label + " USB server\ndefault_name=QZV-0A0B0C\n"
                             "ethaddr0=02:70:7a:0a:0b:0c\nusb_ports_phy=" + std::to_string(ports) +
                                 "\nhw_project=" + std::to_string(model->code) +
                                 "\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\ndevice_types=" +
                                 std::string(ports, 'U') + "\n"));
  reloadDeviceIdentity();
  const ModelFeaturesScope features;
  ParamScope params;
  ASSERT_TRUE(params.set("sessKeys", login.administrator ? "on" : "off"));
  ASSERT_TRUE(params.set("admin_name", "Admin"));
  ASSERT_TRUE(params.set("admin_pwd", "Crawl-2026pw"));
  PageSet pages{pageTable, PAGE_TABLE_ROWS};
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  sessionTable().clearAll();
  const std::string key = login.administrator ? logInAdministrator() : std::string();
  if (login.administrator) {
    ASSERT_FALSE(key.empty()) << label;
  }

  std::string failures;
  // The answer to uri, once; one the crawl does not take is noted as a failure.
  auto fetch = [&](const std::string& uri, const std::string& from, const CrawlTarget& target, bool portPages) {
    std::string got = getPage(uri, key);
    const int code = statusCode(got);
    if (!crawlAccepts(code, target, portPages))
      failures += " " + uri + " (" + std::to_string(code) + ", from " + from + ")";
    return got;
  };

  static const std::regex target("(?:href|action)=\"(/[^\"#]*)\"");
  std::string sharedNames;  // fields of a page without an accessible name of their own
  std::set<std::string> visited;
  std::vector<std::pair<std::string, std::string>> queue = {{"/start.html", "the start"}};
  while (!queue.empty()) {
    const auto [uri, from] = queue.back();
    queue.pop_back();
    if (!visited.insert(uri).second) continue;
    if (crawlNeverOpens(uri)) continue;
    const std::string answer = fetch(uri, from, CrawlTarget{uri.substr(0, uri.find('?'))}, true);
    if (statusCode(answer) != 200 || answer.find("Content-Type: text/html") == std::string::npos) continue;
    // The model's own pages, with as many port rows as it has ports.
    const std::string unnamed = fieldsWithoutTheirOwnName(answer);
    if (!unnamed.empty()) sharedNames += uri + ":\n" + unnamed;
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), target); it != std::sregex_iterator(); ++it)
      if (!visited.count((*it)[1])) queue.emplace_back((*it)[1], uri);
  }

  // The relay models read no link state: their start page shows the power inputs only.
  const std::string start = getPage("/start.html", key);
  EXPECT_EQ(start.find("Network link") == std::string::npos, (model->features & featureBitRelay) != 0) << label;

  const bool portPages = crawlFoundPortPages(visited);
  for (const CrawlRow& row : crawlRows())
    fetch(row.path, "the page table", CrawlTarget{row.path, true, row.numbered, visited.count(row.path) != 0},
          portPages);
  // The crawl's own session ends, logged out or not.
  sessionTable().clearAll();
  setActivePageSet(nullptr);
  reloadDeviceIdentity();
  EXPECT_EQ(failures, "") << label << " " << login.name;
  EXPECT_EQ(sharedNames, "") << label << " " << login.name;
  EXPECT_GT(visited.size(), 30u) << label << " " << login.name;
}

INSTANTIATE_TEST_SUITE_P(Models, SiteCrawl,
                         ::testing::Combine(::testing::ValuesIn(modelLabels()), ::testing::ValuesIn(kCrawlLoginStates)),
                         [](const ::testing::TestParamInfo<CrawlCase>& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

// The German pages translate the display texts of the value lists and the texts the page code sets: each case
// sets what it needs, and the page must hold the German texts and none of the English ones.
TEST_F(SitePagesTest, GermanPagesTranslateListRowsAndCodeTexts) {
  // The relay page is the relay model's: its feature word, with a restart and a lost network link pending.
  const std::string relayModel = std::to_string(ModelTable::byModel(Model::Gorse).features);
  const std::string pending = std::to_string(RELAY_START | RELAY_NETWORK_OFF | RELAY_USB2_CONNECTED);
  const struct {
    const char* path;
    std::vector<std::pair<const char*, std::string>> settings;
    std::vector<const char*> german;
    std::vector<const char*> english;
  } cases[] = {
      {"/sitemap_de.html",
       {{"protection_test", "test"}},
       {"Paketfilter: Testmodus aktiv bis zum Neustart des Geräts."},
       {"test mode active"}},
      {"/security/port_access_de.html", {}, {"Vollständiger Schutz", ">Filter bestätigen</button>"},
       {"Full protection", "Confirm the filter"}},
      {"/device/relay_de.html",
       {{"sw_features", relayModel}, {"relay_ctrl", "eve"}, {"relay_eves", pending}},
       {"<h1>Relaisausgang</h1>", ">Geschlossen</td>", "<h2>Ereignis</h2>", "<td>Neustart</td>",
        "<td>Netzwerkverbindung unterbrochen</td>", "<td>USB-Gerät angeschlossen (Port 2)</td>",
        ">fest</option>", " selected>Ereignis</option>", ">Zustand</option>", ">startet neu</option>",
        ">unterbrochen</option>", ">beliebiger USB-Anschluss</option>", ">kann nicht verwendet werden</option>",
        ">Relais geschlossen (feste Steuerung)</label>"},
       {">fixed<", ">event<", ">state<", "Restart", "interrupted", "any USB port", "restarts", "connected",
        "Relay", "Closed"}},
      {"/device/relay_de.html",
       {{"sw_features", relayModel}, {"relay_ctrl", "fix"}, {"relay_on", "on"}, {"relay_eves", "0"}},
       {">Geschlossen (fest)</td>", " selected>fest</option>"},
       {"Closed (fixed)", ">fixed<"}},
      {"/network/wlan_de.html",
       {{"sw_features", std::to_string(featureBitWlan)}, {"wifi_mode", "infra"}},
       {" selected>Infrastruktur</option>"},
       {">Infrastructure<"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& [name, value] : c.settings) ASSERT_TRUE(params_.set(name, value.c_str())) << name;
    const std::string page = bodyOf(get(c.path));
    for (const char* text : c.german) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    for (const char* text : c.english) EXPECT_EQ(page.find(text), std::string::npos) << text << "\n" << page;
  }
}

// The monitor page names its categories in the language of each visit, whichever language came first.
TEST_F(SitePagesTest, MonitorCategoriesTakeTheLanguageOfEachVisit) {
  const char* const english[] = {"Errors", "System Status", "Parameter changes", "USB ports", "Device access"};
  const char* const german[] = {"Fehler", "Systemstatus", "Parameteränderungen", "USB-Ports", "Gerätezugriff"};
  for (const char* language : {"en", "de", "en"}) {
    const bool inGerman = std::string(language) == "de";
    const std::string page = bodyOf(get(std::string("/device/monitor_") + language + ".html"));
    for (int k = 0; k < 5; ++k) {
      const std::string shown = std::string(">") + (inGerman ? german : english)[k] + "</label>";
      const std::string other = std::string(">") + (inGerman ? english : german)[k] + "</label>";
      EXPECT_NE(page.find(shown), std::string::npos) << language << ": " << shown << "\n" << page;
      EXPECT_EQ(page.find(other), std::string::npos) << language << ": " << other;
    }
  }
}

TEST_F(SitePagesTest, GermanPortSecurityPageTranslatesTheAccessMethods) {
  const std::string page = bodyOf(get("/security/usbpsec1_de.html"));
  for (const char* text : {"Portschlüssel/Gerätezuordnung", "Gerätezuordnung"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  EXPECT_EQ(page.find("port key control"), std::string::npos) << page;
}

// Logged in with the login on, no page empties the administrator's password, whatever else the form posts: the
// page says why, the password and the login stay, and the empty password lets nobody in.
TEST_F(SitePagesTest, NoFormEmptiesThePasswordWhileTheLoginIsOn) {
  ASSERT_TRUE(params_.set("admin_name", "Admin"));
  ASSERT_TRUE(params_.set("admin_pwd", "Crawl-2026pw"));
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  paramTable().commitAndSave();
  sessionTable().clearAll();
  const std::string key = logInAdministrator();
  ASSERT_FALSE(key.empty());
  const struct {
    const char* page;
    const char* body;
    const char* message;
  } cases[] = {
      {"/security/http.html", "action=set&sessKeys=off&sessKeys=on&admin_pwd=",
       "password cannot be removed while the login is on."},
      {"/security/snmp.html", "action=set&admin_pwd=",
       "admin_pwd: the administrator&#39;s password cannot be removed while the login is on"},
      {"/security/snmp.html", "action=set&admin_pwd=&admin_passphrase=****",
       "admin_pwd: the administrator&#39;s password cannot be removed while the login is on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.body);
    const std::string answer = postForm(c.page, c.body, key);
    EXPECT_NE(answer.find("id=\"errmsg\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Parameters have been changed."), std::string::npos) << answer;
    EXPECT_EQ(paramTable().find("admin_pwd")->savedText(), "Crawl-2026pw");
    EXPECT_TRUE(paramTable().find("sessKeys")->isOn());
    const std::string saved = readWholeFile(root_.file("/etc/params.dat"));
    EXPECT_NE(saved.find(" admin_pwd = Crawl-2026pw\n"), std::string::npos) << saved;
  }
  EXPECT_EQ(postForm("/index.html", "action=set&name=Admin&pwd=").find("Set-Cookie: SessKey="), std::string::npos);
  sessionTable().clearAll();
}

// The accounts form keeps out only the field at fault, as every other form does: what else it changes is taken.
TEST_F(SitePagesTest, AccountFormTakesItsOtherChangesWhenItRefusesTheLoginOrPassword) {
  ASSERT_TRUE(params_.set("admin_name", "Admin"));
  const struct {
    const char* stored;  // the administrator's password before, with the login on; empty: no password, login off
    const char* body;
    const char* message;
  } cases[] = {
      {"Crawl-2026pw", "action=set&admin_pwd=&sessKeys=off&sessKeys=on&sessKeyTimeout=17&sys_contact=x",
       "password cannot be removed while the login is on."},
      {"", "action=set&sessKeys=off&sessKeys=on&admin_pwd=&sessKeyTimeout=17&sys_contact=x",
       "before switching the login on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(params_.set("admin_pwd", c.stored));
    ASSERT_TRUE(params_.set("sessKeys", *c.stored ? "on" : "off"));
    ASSERT_TRUE(params_.set("sessKeyTimeout", "5"));
    ASSERT_TRUE(params_.set("sys_contact", ""));
    paramTable().commitAndSave();
    sessionTable().clearAll();
    const std::string key = *c.stored ? logInAdministrator() : std::string();
    const std::string answer = postForm("/security/http.html", c.body, key);
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
    EXPECT_EQ(paramTable().find("admin_pwd")->savedText(), c.stored);
    EXPECT_EQ(paramTable().find("sessKeys")->isOn(), *c.stored != 0);
    EXPECT_EQ(paramTable().find("sessKeyTimeout")->savedText(), "17");
    EXPECT_EQ(paramTable().find("sys_contact")->savedText(), "x");
    const std::string saved = readWholeFile(root_.file("/etc/params.dat"));
    EXPECT_NE(saved.find(" sessKeyTimeout = 17\n"), std::string::npos) << saved;
  }
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  sessionTable().clearAll();
}

// A settings page saved as it is shown leaves the settings file as it was, byte for byte, and refuses nothing: the
// masked passwords and pass phrases it posts back keep what is stored.
TEST_F(SitePagesTest, APageSavedUnchangedChangesNothing) {
  for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"admin_pwd", "Admin-2026pw"}, {"any_pwd", "User-2026pw"}, {"admin_passphrase", "admin-phrase"},
           {"any_passphrase", "user-phrase"}, {"snmpv1_community", "rw-word"}, {"sys_contact", "Ann & <Bob>"}})
    ASSERT_TRUE(params_.set(name, value)) << name;
  paramTable().commitAndSave();
  const std::string before = readWholeFile(root_.file("/etc/params.dat"));
  ASSERT_NE(before.find(" admin_passphrase = admin-phrase\n"), std::string::npos) << before;
  for (const char* page : {"/security/http.html", "/security/snmp.html", "/device/description.html"}) {
    SCOPED_TRACE(page);
    const std::string shown = bodyOf(get(page));
    const std::string body = formfill::untouchedBody(shown, page);
    ASSERT_NE(body.find("action=set"), std::string::npos) << shown;
    const std::string answer = post(page, body);
    EXPECT_EQ(answer.find("id=\"errmsg\""), std::string::npos) << body << "\n" << answer;
    EXPECT_EQ(answer.find("Parameters have been changed."), std::string::npos) << body << "\n" << answer;
    EXPECT_EQ(readWholeFile(root_.file("/etc/params.dat")), before) << body;
  }
}

// A refusal on a German page is German, the field's label too.
TEST_F(SitePagesTest, RefusalsTakeThePagesLanguage) {
  const std::string answer = post("/device/description_de.html", "action=set&sys_contact=" + std::string(65, 'x'));
  EXPECT_NE(answer.find("Nicht gespeichert: Kontakt: 0 bis 64 Zeichen"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Not saved"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("characters"), std::string::npos) << answer;
}

TEST_F(SitePagesTest, WlanScanListNamesTheNetworkTypeInThePagesLanguage) {
  ASSERT_TRUE(params_.set("sw_features", std::to_string(featureBitWlan).c_str()));
  lockScanList(1);
  wlanScanList() = {{"02:00:00:00:00:01", "2437", 6, "", -65, "[WPA2-PSK-CCMP][ESS]", "lab", {}}};
  lockScanList(0);
  EXPECT_NE(bodyOf(get("/network/wlan_de.html")).find("<td>Infrastruktur [6 / 2437]</td>"), std::string::npos);
  EXPECT_NE(bodyOf(get("/network/wlan_en.html")).find("<td>Infrastructure [6 / 2437]</td>"), std::string::npos);
  lockScanList(1);
  wlanScanList().clear();
  lockScanList(0);
}

// The login page's refusals, in the page's language.
TEST_F(SitePagesTest, LoginRefusalsTakeThePagesLanguage) {
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  ASSERT_TRUE(params_.set("admin_name", "Admin"));
  ASSERT_TRUE(params_.set("admin_pwd", "secret123"));
  ASSERT_TRUE(params_.set("any_name", "Carla"));
  ASSERT_TRUE(params_.set("any_pwd", "secret456"));
  const struct {
    const char* form;
    const char* english;
    const char* german;
  } cases[] = {
      {"action=set&name=Admin&pwd=wrong",
       "The password is incorrect. Check your user name, then type your password again.",
       "Das Passwort ist falsch. Prüfen Sie Ihren Benutzernamen und geben Sie dann Ihr Passwort erneut ein."},
      {"action=set&name=Carla&pwd=wrong",
       "The password is incorrect. Check your user name, then type your password again.",
       "Das Passwort ist falsch. Prüfen Sie Ihren Benutzernamen und geben Sie dann Ihr Passwort erneut ein."},
      {"action=set&name=Nobody&pwd=x", "The user name is incorrect. Type your user name and password again.",
       "Der Benutzername ist falsch. Geben Sie Benutzername und Passwort erneut ein."},
  };
  const auto errorLine = [](const std::string& text) { return "role=\"alert\">" + text + "</p>"; };
  for (const auto& c : cases) {
    for (const bool german : {true, false}) {
      SCOPED_TRACE(std::string(c.form) + (german ? " de" : " en"));
      loginThrottle().clear();
      const std::string page = bodyOf(post(german ? "/index_de.html" : "/index_en.html", c.form));
      EXPECT_NE(page.find(errorLine(german ? c.german : c.english)), std::string::npos) << page;
      EXPECT_EQ(page.find(german ? c.english : c.german), std::string::npos) << page;
    }
  }

  // Failed logins in a row make the client wait: the page says how long, in its language.
  for (const bool german : {true, false}) {
    SCOPED_TRACE(german ? "de" : "en");
    loginThrottle().clear();
    const std::regex wait(german ? "role=\"alert\">Zu viele fehlgeschlagene Anmeldungen\\. Warten Sie [0-9]+ "
                                   "Sekunden und versuchen Sie es dann erneut\\.</p>"
                                 : "role=\"alert\">Too many failed logins\\. Wait [0-9]+ seconds, then try "
                                   "again\\.</p>");
    std::string page;
    // Each checked attempt lengthens the wait, so one is soon asked for however slowly the attempts go.
    for (int attempt = 0; attempt < 12 && !std::regex_search(page, wait); ++attempt)
      page = bodyOf(post(german ? "/index_de.html" : "/index_en.html", "action=set&name=Admin&pwd=wrong"));
    EXPECT_TRUE(std::regex_search(page, wait)) << page;
  }
  loginThrottle().clear();
}

// The user account has no password until one is set: with the login on, nobody gets in by its name and an empty
// password; once it has one, that password lets the user in.
TEST_F(SitePagesTest, TheUserAccountWithoutAPasswordLetsNobodyIn) {
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  ASSERT_TRUE(params_.set("admin_pwd", "secret123"));
  ASSERT_TRUE(params_.set("any_name", "User"));
  ASSERT_TRUE(params_.set("any_pwd", ""));
  paramTable().commitChanges();
  for (const char* form : {"action=set&name=User&pwd=", "action=set&name=User"}) {
    SCOPED_TRACE(form);
    loginThrottle().clear();
    const std::string answer = post("/index_en.html", form);
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
    EXPECT_NE(answer.find("The password is incorrect."), std::string::npos) << answer;
  }
  ASSERT_TRUE(params_.set("any_pwd", "secret456"));
  paramTable().commitChanges();
  loginThrottle().clear();
  const std::string answer = post("/index_en.html", "action=set&name=User&pwd=secret456");
  EXPECT_NE(answer.find("Set-Cookie: SessKey="), std::string::npos) << answer;
  loginThrottle().clear();
}

// A browser is given the proof of a login only where it can count: never for an account without a password (the
// login of a settings file that left the administrator without one), whose proofs are never taken.
TEST_F(SitePagesTest, NoBrowserProofForAnAccountWithoutAPassword) {
  ASSERT_TRUE(params_.set("admin_name", "Admin"));
  for (const char* password : {"", "Proof-2026pw"}) {
    SCOPED_TRACE(password);
    ASSERT_TRUE(params_.set("admin_pwd", password));
    ASSERT_TRUE(params_.set("sessKeys", "on"));
    loginThrottle().clear();
    const std::string answer = post("/index.html", std::string("action=set&name=Admin&pwd=") + password);
    EXPECT_NE(answer.find("\r\nSet-Cookie: SessKey="), std::string::npos) << answer;
    EXPECT_EQ(*password != 0, answer.find("\r\nSet-Cookie: KnownAdmin=") != std::string::npos) << answer;
  }
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  sessionTable().clearAll();
  loginThrottle().clear();
}

// A changed name or password ends the account's other sessions, whichever way it comes: the administrator whose
// form changed it stays logged in, and the other account's sessions go on. A form that changes neither ends none.
TEST_F(SitePagesTest, AChangedNameOrPasswordEndsTheAccountsOtherSessions) {
  const auto logIn = [](const std::string& name, const std::string& password) {
    loginThrottle().clear();
    const std::string answer = postForm("/index.html", "action=set&name=" + name + "&pwd=" + password);
    static const std::regex cookie("\r\nSet-Cookie: SessKey=([0-9A-Za-z]+);");
    std::smatch key;
    return std::regex_search(answer, key, cookie) ? key[1].str() : std::string();
  };
  const auto loggedIn = [](const std::string& key) {
    return status(getPage("/start.html", key)).find(" 200 ") != std::string::npos;
  };
  const struct {
    const char* form;  // posted by the changer's session; null: name = value set and committed without a session
    const char* name;
    const char* value;
    bool changer, otherAdministrator, user;  // whose session still opens the start page
  } cases[] = {
      {"action=set&admin_pwd=Other-2026pw", nullptr, nullptr, true, false, true},
      {"action=set&admin_name=Chief", nullptr, nullptr, true, false, true},
      {"action=set&any_pwd=Guest-2027pw", nullptr, nullptr, true, true, false},
      {"action=set&any_name=Guest", nullptr, nullptr, true, true, false},
      {"action=set&admin_pwd=****&any_pwd=****&sys_contact=Ann", nullptr, nullptr, true, true, true},
      {nullptr, "admin_pwd", "Snmp-2026pw", false, false, true},
      {nullptr, "any_name", "Guest", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form ? c.form : c.name);
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"admin_name", "Admin"}, {"admin_pwd", "Crawl-2026pw"}, {"any_name", "User"},
             {"any_pwd", "User-2026pw"}, {"sys_contact", ""}, {"sessKeys", "on"}})
      ASSERT_TRUE(params_.set(name, value)) << name;
    paramTable().commitAndSave();
    sessionTable().clearAll();
    const std::string changer = logIn("Admin", "Crawl-2026pw");
    const std::string other = logIn("Admin", "Crawl-2026pw");
    const std::string user = logIn("User", "User-2026pw");
    ASSERT_TRUE(loggedIn(changer) && loggedIn(other) && loggedIn(user));
    if (c.form) {
      const std::string answer = postForm("/security/http.html", c.form, changer);
      EXPECT_NE(status(answer).find(" 200 "), std::string::npos) << answer;
    } else {
      ASSERT_TRUE(params_.set(c.name, c.value));
      paramTable().commitAndSave();
    }
    EXPECT_EQ(c.changer, loggedIn(changer));
    EXPECT_EQ(c.otherAdministrator, loggedIn(other));
    EXPECT_EQ(c.user, loggedIn(user));
  }
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  paramTable().commitAndSave();
  sessionTable().clearAll();
  loginThrottle().clear();
}

// Every state text of the mail, syslog and WebDAV clients, in each cell of the pages that show it: translated, and
// German on the German page, the program's English on the English one. Both come from the program itself: the
// state's text read in the program's own language and in German.
TEST_F(SitePagesTest, ClientStateTextsTakeThePagesLanguage) {
  struct Texts {
    std::string english, german;
  };
  const auto bothLanguages = [](auto read) {
    Texts texts;
    setThreadLanguage("");
    texts.english = read();
    setThreadLanguage("de_DE.UTF-8");
    texts.german = read();
    setThreadLanguage(nullptr);
    return texts;
  };

  // A page's cells, %s standing for the text; the times beside the states are unknown here, so they stay empty.
  using Cells = std::vector<std::pair<const char*, const Texts*>>;
  const auto cellWith = [](const char* format, const std::string& text) {
    std::string cell = format;
    return cell.replace(cell.find("%s"), 2, text);
  };
  const auto expectCells = [&](const std::string& page, const Cells& cells) {
    for (const auto& [format, text] : cells) EXPECT_NE(text->english, text->german) << "not translated";
    for (const bool german : {true, false}) {
      const std::string path = page + (german ? "_de.html" : "_en.html");
      const std::string body = bodyOf(get(path));
      for (const auto& [format, text] : cells) {
        const std::string shown = cellWith(format, german ? text->german : text->english);
        const std::string other = cellWith(format, german ? text->english : text->german);
        EXPECT_NE(body.find(shown), std::string::npos) << path << " lacks " << shown;
        EXPECT_EQ(body.find(other), std::string::npos) << path << " holds " << other;
      }
    }
  };

  const int savedMail[] = {mailStates.pop3Progress.load(), mailStates.pop3Error.load(),
                           mailStates.smtpProgress.load(), mailStates.smtpError.load()};
  const int savedSyslog = sysLogNgState();
  const int savedWebDav[] = {webDavState(), webDavErrorState()};
  // The states where the test wants them, their times unknown.
  const auto setSysLogNgState = [](int state) {
    sysLogNgStates.state.store(state);
    sysLogNgStates.stateTime.store(0);
  };
  const auto setWebDavStates = [](int state, int errorState) {
    webDavStates.state.store(state);
    webDavStates.stateTime.store(0);
    webDavStates.errorState.store(errorState);
    webDavStates.errorTime.store(0);
  };
  ASSERT_TRUE(params_.set("sw_features", std::to_string(ModelTable::current().features | featureBitMail).c_str()));

  // One past the last state: the text for a state outside the table.
  for (int state = MAIL_NO_ERROR; state <= MAIL_GREETING_FAILED + 1; ++state) {
    const Texts text = bothLanguages([&] { return mailStateText(state); });
    SCOPED_TRACE(text.english);
    for (std::atomic<int>* cell :
         {&mailStates.pop3Progress, &mailStates.pop3Error, &mailStates.smtpProgress, &mailStates.smtpError})
      cell->store(state);
    expectCells("/network/email", {{"<td id=\"instat\">%s</td>", &text},
                                   {"<td id=\"inerr\">%s</td>", &text},
                                   {"<td id=\"outstat\">%s</td>", &text},
                                   {"<td id=\"outerr\">%s</td>", &text}});
  }

  // Each client's texts while the other one shows a text of neither table.
  setWebDavStates(WDAV_WRITTEN, WDAV_WRITTEN);
  for (int state = SYSLOG_PREINIT; state <= SYSLOG_DONE + 1; ++state) {
    setSysLogNgState(state);
    const Texts text = bothLanguages([] { return sysLogNgStateText(nullptr); });
    SCOPED_TRACE(text.english);
    expectCells("/network/servers", {{"<td id=\"syslogstate\">%s </td>", &text}});
    expectCells("/device/monitor", {{"<td>%s </td><th scope=\"row\">", &text}});
  }
  setSysLogNgState(SYSLOG_WORKING);
  for (int state = WDAV_INIT; state <= WDAV_LAST_STATE + 1; ++state) {
    setWebDavStates(state, state);
    const Texts text = bothLanguages([] { return webDavStateText(nullptr); });
    const Texts error = bothLanguages([] { return webDavErrorStateText(nullptr); });
    SCOPED_TRACE(text.english);
    expectCells("/network/servers",
                {{"<td id=\"webdavstate\">%s </td>", &text}, {"<td id=\"webdaverror\">%s</td>", &error}});
    expectCells("/device/monitor", {{"<td>%s </td><th scope=\"row\">", &text}, {"<td>%s  </td></tr>", &error}});
    expectCells("/maintenance/backup",
                {{"<td id=\"wdavstate\">%s </td>", &text}, {"<td>%s  </td></tr>", &error}});
  }

  // A page named without a language is in the device's language.
  setSysLogNgState(SYSLOG_LOST);
  const Texts lost = bothLanguages([] { return sysLogNgStateText(nullptr); });
  for (const auto& [language, cell] : {std::pair<const char*, const std::string*>{"de", &lost.german},
                                       {"en", &lost.english}}) {
    ASSERT_TRUE(params_.set("language", language));
    const std::string shown = "<td id=\"syslogstate\">" + *cell + " </td>";
    EXPECT_NE(bodyOf(get("/network/servers.html")).find(shown), std::string::npos) << language << " lacks " << shown;
  }

  mailStates.pop3Progress.store(savedMail[0]);
  mailStates.pop3Error.store(savedMail[1]);
  mailStates.smtpProgress.store(savedMail[2]);
  mailStates.smtpError.store(savedMail[3]);
  setSysLogNgState(savedSyslog);
  setWebDavStates(savedWebDav[0], savedWebDav[1]);
}

}  // namespace
