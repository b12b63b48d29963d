#include "rxqthreads/pvz/urlpath.h"

#include <gtest/gtest.h>

#include <string>

#include "webtest.h"

namespace {

struct NormalizeCase {
  const char* in;
  const char* path;
  const char* language;
};

TEST(UrlPath, NormalizeDropsDotSegmentsAndTakesTheLanguage) {
  const NormalizeCase cases[] = {
      {"/a/../b", "/a/b", ""},
      {"/x/..", "/x/", ""},
      {"/x/.", "/x/", ""},
      {"//a///./b", "/a/b", ""},
      {"/../../etc/passwd", "/etc/passwd", ""},
      {"/a/.../b", "/a/.../b", ""},
      {"/start_de.html", "/start.html", "de"},
      {"/start_de", "/start", "de"},
      {"/usbport_12.html", "/usbport_12.html", ""},
      {"/my page.html", "/my_page.html", ""},
      {"/help/helpfr.html", "/help/helpfr.html", "fr"},
      {"/help/help.html", "/help/help.html", ""},
      {"/security/port_access.html", "/security/port_access.html", ""},
      // Only two letters are a language: a quote, a line break or a digit leaves the path as it is.
      {"/start_DE.html", "/start.html", "DE"},
      {"/start_\r\n.html", "/start_\r\n.html", ""},
      {"/device/description_\">.html", "/device/description_\">.html", ""},
      {"/start_d1.html", "/start_d1.html", ""},
      {"/start_<b", "/start_<b", ""},
      {"/start_\xc3\xa4.html", "/start_\xc3\xa4.html", ""},
      {"/help/help\r\nxx.html", "/help/help\r\nxx.html", ""},
      // Taking the language out leaves no "." or ".." segment behind, blank or not.
      {"/help/.._de", "/help/", "de"},
      {"/help/.. fr", "/help/", "fr"},
      {"/help/._de./info/", "/help/info/", "de"},
      {"/._it", "/", "it"},
      {"/device/.._xx.html", "/device/...html", "xx"},
  };
  for (const NormalizeCase& c : cases) {
    char path[256];
    snprintf(path, sizeof path, "%s", c.in);
    char language[3] = {'?', '?', '\0'};
    normalizeUrlPath(path, language);
    EXPECT_STREQ(c.path, path) << c.in;
    EXPECT_STREQ(c.language, language) << c.in;
  }
}

TEST(UrlPath, DecodeSplitsTheQueryAndRefusesATruncatedEscape) {
  struct Case {
    const char* in;
    int result;
    const char* path;
    const char* query;  // null: none
  };
  const Case cases[] = {
      {"/a%20b+c.html", 1, "/a b c.html", nullptr},
      {"/p.html?x=%41&y=1", 1, "/p.html", "x=%41&y=1"},
      {"/p.html#frag?q=1", 1, "/p.html", "q=1"},
      {"/%2e%2e/x", 1, "/../x", nullptr},
      {"/%zz", 1, "/%zz", nullptr},
      {"/bad%4", 0, nullptr, nullptr},
      {"/bad%", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    char* query = nullptr;
    EXPECT_EQ(c.result, decodeUrlPath(text.data(), &query)) << c.in;
    if (!c.result) continue;
    EXPECT_STREQ(c.path, text.c_str()) << c.in;
    if (c.query) {
      ASSERT_NE(nullptr, query) << c.in;
      EXPECT_STREQ(c.query, query) << c.in;
    } else {
      EXPECT_EQ(nullptr, query) << c.in;
    }
  }
}

constexpr const char* IDENTITY =
    "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUU\n";

class PageNameLanguage : public TemplatePagesTest {
 protected:
  PageNameLanguage() : TemplatePagesTest(IDENTITY, "etc var") {}
};

// A page name whose language part is not two letters names no page: nothing of it reaches a header line or the
// page's markup, with logins on (the refusal's location names the language) and off.
TEST_F(PageNameLanguage, OnlyTwoLettersAreALanguageAndAnythingElseIsNotFound) {
  for (const char* sessKeys : {"on", "off"}) {
    SCOPED_TRACE(sessKeys);
    ASSERT_TRUE(params_.set("sessKeys", sessKeys));
    for (const char* uri : {"/start_%0d%0a.html", "/device/description_%22%3E.html", "/start_%0d%0a",
                            "/device/description_a%22.html", "/help/help%0d%0a.html"}) {
      const std::string answer = exchange("GET " + std::string(uri) + " HTTP/1.1\r\nHost: dev\r\n\r\n");
      EXPECT_EQ("HTTP/1.1 404 Not Found", status(answer)) << uri;
      const std::string header = answer.substr(0, answer.find("\r\n\r\n"));
      EXPECT_EQ(std::string::npos, header.find("Location")) << uri << answer;
      EXPECT_EQ(std::string::npos, answer.find("lang=")) << uri << answer;
    }
  }
  // A two-letter language still travels with the page: into the refusal's location and the page's markup.
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  const std::string refused = exchange("GET /start_de.html HTTP/1.1\r\nHost: dev\r\n\r\n");
  EXPECT_NE(std::string::npos, refused.find("\r\nLocation: /index_de.html\r\n")) << refused;
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  EXPECT_NE(std::string::npos, exchange("GET /device/description_en.html HTTP/1.1\r\nHost: dev\r\n\r\n")
                                   .find("<html lang=\"en\">"));
}

// A language part next to a dot segment leads out of no folder: neither to the login page above "/help" nor to an
// administrator's page beside it, served as a plain file without its login, in any language and any spelling.
TEST_F(PageNameLanguage, NoLanguagePartLeadsOutOfThePagesFolder) {
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  for (const char* uri : {"/help/.._de", "/help/%2e%2e_fr", "/help/%2E%2E%20it", "/help/._de./info/",
                          "/help/%2e_kr%2e/info/index.html", "/device/.._xx"}) {
    const std::string answer = exchange("GET " + std::string(uri) + " HTTP/1.1\r\nHost: dev\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 404 Not Found", status(answer)) << uri << "\n" << answer;
  }
  EXPECT_EQ("HTTP/1.1 200 OK", status(exchange("GET /help/helpde.html HTTP/1.1\r\nHost: dev\r\n\r\n")));
}

TEST(UrlPath, UrlDecodeInPlace) {
  std::string text = "a+b%3D%26c%";
  urlDecode(text.data());
  EXPECT_STREQ("a b=&c%", text.c_str());
  // Over a length a NUL, encoded or not, is a byte like any other; an escape cut by the end stays as it is.
  std::string value("ab%00c\0d%4", 11);
  value.resize(urlDecode(value.data(), value.size()));
  EXPECT_EQ(std::string("ab\0c\0d%4", 9), value);
}

}  // namespace
