// A request that changes something passes only with proof that the appliance's own page sent it (Sec-Fetch-Site
// same-origin, or an Origin or Referer naming the address it was sent to) and nothing naming another site;
// requests that change nothing pass from anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/sessions.h"
#include "webtest.h"

namespace {

bool handled = false;

HandlerResult recordingHandler(HttpRequest* request) {
  handled = true;
  return request->redirect("/done.html", false, nullptr);
}

const PageEntry testPages[] = {
    {"trWavelo", 0, 1, nullptr},
    {"/form.html", 0, 2 | PAGE_FORM, recordingHandler},
    {"/act.cgi", 0, 2 | PAGE_ACTION, recordingHandler},
    {"/view.html", 0, 2, recordingHandler},
};

class CrossSiteTest : public ::testing::Test {
 protected:
  void SetUp() override { setActivePageSet(std::shared_ptr<PageSet>(&pages_, [](PageSet*) {})); }
  void TearDown() override { setActivePageSet(nullptr); }

  // The status line of the answer to text; handled tells whether the page's handler ran.
  static std::string exchange(const std::string& text) {
    handled = false;
    return statusLine(exchangeRequest(text));
  }

  // A settings form's POST to host with headers (whole lines).
  static std::string formPost(const std::string& host, const std::string& headers) {
    const std::string body = "action=set";
    return "POST /form.html HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  PageSet pages_{testPages, 4};
};

constexpr const char* PASSED = "HTTP/1.1 302 Moved Temporarily";
constexpr const char* REFUSED = "HTTP/1.1 403 Forbidden";

TEST_F(CrossSiteTest, HeaderCasesOfAFormPost) {
  struct Case {
    const char* headers;  // besides Host: 198.18.0.2:8080
    const char* status;
  };
  const Case cases[] = {
      // Nothing at all: a browser over plain HTTP sends this for another site's page under "no-referrer".
      {"", REFUSED},
      {"Origin: http://198.18.0.2:8080\r\n", PASSED},
      {"Origin: HTTP://198.18.0.2:8080\r\n", PASSED},
      {"Origin: http://198.18.0.3:8080\r\n", REFUSED},
      {"Origin: http://198.18.0.2\r\n", REFUSED},
      {"Origin: http://198.18.0.2:8081\r\n", REFUSED},
      {"Origin: https://198.18.0.2:8080\r\n", REFUSED},
      {"Origin: http://198.18.0.2.evil.example:8080\r\n", REFUSED},
      {"Origin: null\r\n", REFUSED},
      {"Origin: \r\n", REFUSED},
      {"Origin: http://198.18.0.2:8080/\r\n", REFUSED},
      {"Origin: http://198.18.0.2:99999\r\n", REFUSED},
      {"Origin: http://198.18.0.2:\r\n", REFUSED},
      {"Origin: http://user@198.18.0.2:8080\r\n", REFUSED},
      // The Origin is the browser's word when it gives one; a Referer then says nothing more.
      {"Origin: http://198.18.0.2:8080\r\nReferer: http://other.example/page.html\r\n", PASSED},
      {"Origin: http://other.example\r\nReferer: http://198.18.0.2:8080/start.html\r\n", REFUSED},
      {"Referer: http://198.18.0.2:8080/network/ipv4.html?x=1\r\n", PASSED},
      {"Referer: http://198.18.0.2:8080\r\n", PASSED},
      {"Referer: http://198.18.0.2/network/ipv4.html\r\n", REFUSED},
      {"Referer: http://attacker.example/198.18.0.2:8080/\r\n", REFUSED},
      {"Referer: /relative/page.html\r\n", REFUSED},
      {"Referer: http://198.18.0.2:8080@attacker.example/\r\n", REFUSED},
      {"Sec-Fetch-Site: same-origin\r\n", PASSED},
      // The browser's own request (a typed address, a link opened from a mail) proves no page of the appliance.
      {"Sec-Fetch-Site: none\r\n", REFUSED},
      {"Sec-Fetch-Site: none\r\nReferer: http://198.18.0.2:8080/x.html\r\n", PASSED},
      {"Sec-Fetch-Site: same-origin\r\nReferer: http://other.example/\r\n", REFUSED},
      {"Referer: \r\n", REFUSED},
      {"Sec-Fetch-Site: cross-site\r\n", REFUSED},
      {"Sec-Fetch-Site: same-site\r\n", REFUSED},
      {"Sec-Fetch-Site: Cross-Site \r\n", REFUSED},
      {"Sec-Fetch-Site: cross-site\r\nOrigin: http://198.18.0.2:8080\r\n", REFUSED},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://other.example\r\n", REFUSED},
      // A value no browser sends says nothing: the other headers decide.
      {"Sec-Fetch-Site: sideways\r\n", REFUSED},
      {"Sec-Fetch-Site: sideways\r\nOrigin: http://198.18.0.2:8080\r\n", PASSED},
      {"Sec-Fetch-Site: sideways\r\nReferer: http://other.example/\r\n", REFUSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, exchange(formPost("198.18.0.2:8080", c.headers))) << c.headers;
    EXPECT_EQ(strcmp(c.status, PASSED) == 0, handled) << c.headers;
  }
}

TEST_F(CrossSiteTest, TheRowAndTheRequestSayWhetherItChangesAnything) {
  struct Case {
    const char* requestLine;
    const char* host;
    const char* status;
  };
  const char* foreign = "Sec-Fetch-Site: cross-site\r\nReferer: http://other.example/\r\n";
  const Case cases[] = {
      // An action row is a change with every request, an image's GET included.
      {"GET /act.cgi HTTP/1.1", "198.18.0.2", REFUSED},
      {"HEAD /act.cgi HTTP/1.1", "198.18.0.2", REFUSED},
      // A form row is a change with arguments; a plain visit (a link from elsewhere) shows the page.
      {"GET /form.html?disconnect=1 HTTP/1.1", "198.18.0.2", REFUSED},
      {"GET /form.html HTTP/1.1", "198.18.0.2", PASSED},
      {"GET /form.html? HTTP/1.1", "198.18.0.2", PASSED},
      // A row that changes nothing is open to links from everywhere; a POST is a change on every row.
      {"GET /view.html?x=1 HTTP/1.1", "198.18.0.2", PASSED},
      {"HEAD /view.html?x=1 HTTP/1.1", "198.18.0.2", PASSED},
      {"POST /view.html HTTP/1.1\r\nContent-Length: 0", "198.18.0.2", REFUSED},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.requestLine) + "\r\nHost: " + c.host + "\r\n" + foreign + "\r\n";
    EXPECT_EQ(c.status, exchange(text)) << c.requestLine;
  }
  // The same requests from the appliance's own page pass.
  EXPECT_EQ(PASSED, exchange("GET /act.cgi HTTP/1.1\r\nHost: 198.18.0.2\r\nSec-Fetch-Site: same-origin\r\n"
                             "Referer: http://198.18.0.2/start.html\r\n\r\n"));
  EXPECT_EQ(PASSED, exchange("GET /act.cgi HTTP/1.1\r\nHost: [fd00::2]\r\nOrigin: http://[FD00::2]\r\n\r\n"));
  EXPECT_EQ(REFUSED, exchange("GET /act.cgi HTTP/1.1\r\nHost: [fd00::2]:80\r\nOrigin: http://[fd00::3]\r\n\r\n"));
  // Without a Host header there is no origin the request was sent to that another could equal.
  EXPECT_EQ(REFUSED, exchange("GET /act.cgi HTTP/1.0\r\nOrigin: http://198.18.0.2\r\n\r\n"));
  EXPECT_EQ(REFUSED, exchange("GET /act.cgi HTTP/1.0\r\n\r\n"));
}

// The host an Origin or a Referer names is read as the Host header's is, so that the appliance's own page passes by
// every name the Host rule takes (a host name setting with '_' or '~' included), and only by that very host.
TEST_F(CrossSiteTest, OriginAndRefererNameTheHostAsTheHostHeaderDoes) {
  struct Case {
    const char* host;
    const char* site;  // the Origin or Referer line
    const char* status;
  };
  const Case cases[] = {
      {"usb_lab3.local", "Origin: http://usb_lab3.local", PASSED},
      {"usb_lab3.local", "Origin: http://USB_LAB3.Local", PASSED},
      {"usb_lab3.local:8080", "Origin: http://usb_lab3.local:8080", PASSED},
      {"usb_lab3", "Referer: http://usb_lab3/device/description.html", PASSED},
      {"lab~3.corp.example", "Origin: http://lab~3.corp.example", PASSED},
      {"[fd00::2]:8080", "Referer: http://[fd00::2]:8080/start.html", PASSED},
      {"usb_lab3.local", "Origin: http://usb_lab3.local.evil.example", REFUSED},
      {"usb_lab3.local", "Origin: http://usb-lab3.local", REFUSED},
      {"usb_lab3.local", "Origin: http://usb_lab3.local:8080", REFUSED},
      {"usb_lab3.local", "Origin: https://usb_lab3.local", REFUSED},
      {"usb_lab3.local", "Origin: http://usb_lab3.local%2eevil.example", REFUSED},
      {"usb_lab3.local", "Origin: http://usb_lab3.local:80@evil.example", REFUSED},
      {"usb_lab3.local", "Origin: http://usb_lab3.local:0", REFUSED},
      {"usb_lab3.local", "Referer: http://usb_lab3.local@evil.example/", REFUSED},
      {"usb_lab3.local", "Referer: http://usb_lab3.local\\@evil.example/", REFUSED},
      {"usb_lab3.local", "Referer: http://evil.example/usb_lab3.local", REFUSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, exchange(formPost(c.host, std::string(c.site) + "\r\n"))) << c.host << " " << c.site;
    EXPECT_EQ(strcmp(c.status, PASSED) == 0, handled) << c.host << " " << c.site;
  }
}

// An upload is refused before anything of it is stored.
TEST_F(CrossSiteTest, ForeignUploadIsRefusedBeforeItsBody) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\ndata\r\n--XyZ--\r\n";
  const std::string text = "POST /form.html HTTP/1.1\r\nHost: 198.18.0.2\r\nOrigin: http://other.example\r\n"
                           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(REFUSED, exchange(text));
  EXPECT_FALSE(handled);
}

// The rows of the system's own table that change the appliance say so.
TEST(CrossSitePageTable, ChangingRowsAreMarked) {
  struct Case {
    const char* path;
    uint32_t flag;
  };
  const Case cases[] = {
      {"/maintenance/restart.cgi", PAGE_ACTION}, {"/maintenance/reset.cgi", PAGE_ACTION},
      {"/security/certgen.cgi", PAGE_ACTION},
      {"/security/certcastore.cgi", PAGE_ACTION}, {"/info/cleancerts", PAGE_ACTION},
      {"/maintenance/setparams.cgi", PAGE_ACTION}, {"/start.html", PAGE_FORM},
      {"/network/ipv4.html", PAGE_FORM},         {"/device/description.html", PAGE_FORM},
      {"/security/usbportN.html", PAGE_FORM},    {"/security/certificate.html", PAGE_FORM},
      {"/maintenance/backup.html", PAGE_FORM},   {"/maintenance/update.html", PAGE_FORM},
      {"/info/wload", PAGE_FORM},                {"/info/workload.html", PAGE_FORM},
      {"/txt/monilog", PAGE_FORM},
      // A logout ends only the session whose cookie it carries, however it was asked for.
      {"/exit.html", 0},
  };
  for (const Case& c : cases) {
    const PageEntry* row = nullptr;
    for (const PageEntry& entry : pageTable)
      if (strcmp(entry.path, c.path) == 0) row = &entry;
    ASSERT_NE(nullptr, row) << c.path;
    EXPECT_EQ(c.flag, row->flags & (PAGE_ACTION | PAGE_FORM)) << c.path;
  }
}

constexpr const char* IDENTITY =
    "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUU\n";

class SystemPagesCrossSite : public TemplatePagesTest {
 protected:
  SystemPagesCrossSite() : TemplatePagesTest(IDENTITY, "etc etc/certs var") {}
};

// The changes another site's page can ask of a browser over plain HTTP under "no-referrer": no header tells where
// the request comes from. Each is refused before its handler runs, so the settings file, the keys and the
// process stay as they were; with the Referer the appliance's own page sends, the page's handler answers.
TEST_F(SystemPagesCrossSite, ChangesWithoutProofOfTheOwnPageAreRefused) {
  const char* changes[] = {
      "GET /device/description.html?action=set&sys_contact=X HTTP/1.1",
      "GET /start.html?action=set&sys_name=Y HTTP/1.1",
      "GET /info/cleancerts HTTP/1.1",
      "GET /maintenance/reset.cgi HTTP/1.1",
      "GET /maintenance/restart.cgi HTTP/1.1",
      "GET /security/certificate.html?delCer=1 HTTP/1.1",
      "GET /txt/monilog?action=cleanup HTTP/1.1",
      "POST /device/description.html HTTP/1.1\r\nContent-Length: 10\r\n\r\naction=set",
      "POST /sitemap.html HTTP/1.1\r\nContent-Length: 10\r\n\r\naction=set",
      "POST /licences/GPLv2.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\naction=set",
  };
  ASSERT_TRUE(params_.set("sys_contact", "Before"));
  ASSERT_TRUE(writeWholeFile(root_.file("/etc/certs/cert_srv.pem"), "kept"));
  for (const char* change : changes) {
    std::string text = change;
    const size_t line = text.find("\r\n");
    const std::string head = line == std::string::npos ? text + "\r\n" : text.substr(0, line + 2);
    const std::string rest = line == std::string::npos ? "\r\n" : text.substr(line + 2);
    EXPECT_EQ("HTTP/1.1 403 Forbidden", status(exchange(head + "Host: 198.18.0.2\r\n" + rest))) << change;
    EXPECT_EQ("HTTP/1.1 403 Forbidden",
              status(exchange(head + "Host: 198.18.0.2\r\nSec-Fetch-Site: none\r\n" + rest)))
        << change;
  }
  EXPECT_EQ("kept", readWholeFile(root_.file("/etc/certs/cert_srv.pem")));
  EXPECT_EQ("Before", paramTable().find("sys_contact")->savedText());
  // Visits that change nothing pass as before; so does the own page's change.
  EXPECT_EQ("HTTP/1.1 200 OK", status(exchange("GET /device/description.html HTTP/1.1\r\nHost: 198.18.0.2\r\n\r\n")));
  EXPECT_EQ("HTTP/1.1 200 OK", status(exchange("GET /device/description.html?action=set&sys_contact=Own HTTP/1.1\r\n"
                                               "Host: 198.18.0.2\r\nReferer: http://198.18.0.2/device/description.html"
                                               "\r\n\r\n")));
  EXPECT_EQ("Own", paramTable().find("sys_contact")->savedText());
}

// A logout ends the session whose cookie it carries however it was asked for: a bookmark or a typed address (no
// header tells where it comes from, or "none"), a link of another site, the appliance's own link. It shows the
// login page as ever, and ends no other session.
TEST_F(SystemPagesCrossSite, ALogoutEndsTheSessionItCarriesHoweverItWasAskedFor) {
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  const int other = sessionTable().open(SESSION_ADMIN, "Admin");
  ASSERT_GE(other, 0);
  const std::string otherKey = sessionTable().slot(other).key;
  const char* ways[] = {
      "",
      "Sec-Fetch-Site: none\r\n",
      "Sec-Fetch-Site: cross-site\r\nReferer: http://other.example/\r\n",
      "Sec-Fetch-Site: same-origin\r\nReferer: http://198.18.0.2/start.html\r\n",
  };
  for (const char* way : ways) {
    const int slot = sessionTable().open(SESSION_USER, "Guest");
    ASSERT_GE(slot, 0);
    const std::string key = sessionTable().slot(slot).key;
    const std::string answer = exchange("GET /exit.html HTTP/1.1\r\nHost: 198.18.0.2\r\n" + std::string(way) +
                                        "Cookie: SessKey=" + key + "\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", status(answer)) << way;
    EXPECT_NE(std::string::npos, answer.find("id=\"login\"")) << way << answer;
    EXPECT_EQ(-1, sessionTable().findByKey(key.c_str(), false)) << way;
  }
  EXPECT_EQ(other, sessionTable().findByKey(otherKey.c_str(), false));
  sessionTable().close(other);
}

}  // namespace
