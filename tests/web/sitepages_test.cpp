// Every row of the page table answers from the ROM image as staged by the build: the pages expand whole, the
// licence texts are the installed Debian packages' own texts, the help pages take their row's language, and the
// account form refuses what would leave the login open.
#include <gtest/gtest.h>

#include <string>

#include "base/translate.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/pageset.h"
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
      EXPECT_EQ(body, readWholeFile(c.source)) << c.path;
    } else {
      EXPECT_NE(body.find("Upstream-Name: " + std::string(c.source)), std::string::npos) << c.path;
    }
  }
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

}  // namespace
