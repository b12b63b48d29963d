#include "rxqthreads/pvz/urlpath.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(UrlPath, UrlDecodeInPlace) {
  std::string text = "a+b%3D%26c%";
  urlDecode(text.data());
  EXPECT_STREQ("a b=&c%", text.c_str());
}

}  // namespace
