/*
 * Checks the page table against literal row numbers, then runs the access check that depends on
 * it. A URL is first turned into a row and a port by findPage, and checkAccess then takes that row
 * together with the session key in the request's Cookie header. The outcome is read back from
 * variables the check leaves in the request. The row numbers are positions in pageTable, so
 * inserting or moving a row shifts the expectations here. The access tests share one session
 * table, which is emptied before and after each of them.
 */
#include "rxqthreads/pvz/pageset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/sessions.h"
#include "webtest.h"

namespace {

TEST(PageTable, UrlToRowAndPort) {
  PageSet pages(pageTable, PAGE_TABLE_ROWS);
  struct Case {
    const char* url;
    int row;
    int port;
  };
  // An unmatched page name such as /unknown.html gives -1, while other unmatched paths, a bare
  // ".html" among them, give 0. Rows 34 and 35 take a number from the URL: usbport12.html is row
  // 34 with port 12. With no digits, a letter instead of them or a letter after them, the URL
  // matches no row.
  const Case cases[] = {
      {"/index.html", 1, 0},
      {"/start.html", 2, 0},
      {"/network/ipv4.html", 7, 0},
      {"/security/usbport3.html", 34, 3},
      {"/security/usbport12.html", 34, 12},
      {"/security/usbpsec7.html", 35, 7},
      {"/security/usbport.html", -1, 0},
      {"/security/usbportN.html", -1, 0},
      {"/security/usbport3x.html", -1, 0},
      {"/maintenance/setparams.cgi", 52, 0},
      {"/info/wloadstate.html", 95, 0},
      {"/bin/workload.bmp", 94, 0},
      {"/style.css", 0, 0},
      {"/a.png", 0, 0},
      {"/x.ht", 0, 0},
      {"/network", 0, 0},
      {"/unknown.html", -1, 0},
      {".html", 0, 0},
      {"trWavelo", 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects -5, so a lookup that left the port unwritten would fail, even where no row
    // is found.
    int port = -5;
    EXPECT_EQ(c.row, pages.findPage(c.url, &port)) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
  }
  // The right name without digits gives 0 and a different name gives -1. findPage accepts neither,
  // as the usbport.html case above shows.
  EXPECT_EQ(0, pages.matchNumberedPath(34, "/security/usbport.html"));
  EXPECT_EQ(-1, pages.matchNumberedPath(34, "/security/usbpsec1.html"));
}

TEST(PageTable, RowsByIndexAreChecked) {
  PageSet pages(pageTable, PAGE_TABLE_ROWS);
  EXPECT_EQ(96, pageRowCount());
  EXPECT_STREQ("ipv4.html", pages.fileName(7));
  // "/network" has 8 characters; the slash before the file name is not counted, so a page at the
  // root gives 0.
  EXPECT_EQ(8, pages.directoryLength(7));
  EXPECT_EQ(0, pages.directoryLength(1));
  EXPECT_EQ(1, pages.isPlain(68));
  EXPECT_EQ(0, pages.isPlain(2));
  // Bad indexes must yield a null or zero result and a message naming the index and the bound.
  // With 96 rows the last valid index is 95, so 96 is the first one refused.
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, pages.path(96));
  EXPECT_EQ(0, pages.isPlain(-1));
  EXPECT_EQ(0, pages.callHandler(200, nullptr));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, errors.find("chkPageNo ERROR illegal pageIDX !! 0 <= 96 < 96\n")) << errors;
  EXPECT_NE(std::string::npos, errors.find("chkPageNo ERROR illegal pageIDX !! 0 <= -1 < 96\n")) << errors;
}

TEST(PageTable, LevelsAndFlagsOfTheTable) {
  int levels[5] = {};
  int numbered = 0;
  for (const PageEntry& row : pageTable) {
    // Asserted rather than expected, because the level indexes the array on the next line.
    ASSERT_LT(row.level, 4u) << row.path;
    ++levels[row.level];
    if (row.flags & PAGE_NUMBERED) ++numbered;
    EXPECT_EQ(0u, row.flags & PAGE_SCRIPT) << row.path;
  }
  // The four counts add up to the 96 rows, so a new row changes one of them as well as
  // pageRowCount.
  EXPECT_EQ(13, levels[0]);
  EXPECT_EQ(7, levels[1]);
  EXPECT_EQ(2, levels[2]);
  EXPECT_EQ(74, levels[3]);
  EXPECT_EQ(2, numbered);
}

// The access check on requests whose Cookie header is given, with and without sessions.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(params_.set("sessKeys", "on"));
    ASSERT_TRUE(params_.set("sessKeyTimer", "on"));
    ASSERT_TRUE(params_.set("sessKeyTimeout", "1"));
    ASSERT_TRUE(params_.set("admin_name", "Chief"));
    ASSERT_TRUE(params_.set("any_name", "Guest"));
    // Sessions left by an earlier test would otherwise still be in the table when these four are
    // opened.
    sessionTable().clearAll();
    const int64_t now = static_cast<int64_t>(getTicks());
    admin_ = sessionTable().slot(sessionTable().open(SESSION_ADMIN, "Chief", now)).key;
    user_ = sessionTable().slot(sessionTable().open(SESSION_USER, "Guest", now)).key;
    // Its last use lies 6200 ticks back, which is past the timeout set above, so its key is known
    // but expired.
    stale_ = sessionTable().slot(sessionTable().open(SESSION_ADMIN, "Chief", now - 6200)).key;
    service_ = sessionTable().slot(sessionTable().open(SESSION_SERVICE, "svc", now)).key;
  }
  void TearDown() override { sessionTable().clearAll(); }

  struct Outcome {
    int passed;
    std::string errMsg, sessUsr, sessAdm, sessGod;
  };
  Outcome check(const char* url, const std::string& cookie) {
    PageSet pages(pageTable, PAGE_TABLE_ROWS);
    HttpRequest request(nullptr, false);
    std::string line = "Cookie: " + cookie;
    // Without a cookie no header is read at all, which is not the same as an empty Cookie line.
    if (!cookie.empty()) request.readHeaderLine(line.data());
    int port = 0;
    Outcome outcome;
    outcome.passed = pages.checkAccess(pages.findPage(url, &port), &request);
    auto var = [&](const char* name) {
      const char* value = request.findVar(name);
      // A variable that was never set shows as "-", which keeps it apart from one set to an empty
      // string.
      return std::string(value ? value : "-");
    };
    outcome.errMsg = var("ErrMsg");
    outcome.sessUsr = var("SessUsr");
    outcome.sessAdm = var("SessAdm");
    outcome.sessGod = var("SessGod");
    return outcome;
  }

  ParamScope params_;
  std::string admin_, user_, stale_, service_;
};

TEST_F(AccessTest, LevelsAgainstSessions) {
  struct Case {
    const char* url;
    std::string cookie;
    int passed;
    const char* errMsg;
    const char* sessUsr;
    const char* sessAdm;
  };
  // An unknown key does no harm on a page open to everyone, but is refused on a protected one.
  // "SessKey" without the equals sign counts as no key, hence "not logged in", whereas a key cut
  // to 10 characters is an invalid one. A refused request gets no user variables.
  const Case cases[] = {
      {"/index.html", "", 1, "-", "-", "-"},
      {"/style.css", "", 1, "-", "-", "-"},
      {"/contact.html", "", 1, "-", "-", "-"},
      {"/contact.html", "SessKey=0123456789abcdef", 1, "-", "-", "-"},
      {"/contact.html", "SessKey=" + user_, 1, "-", "Guest", "0"},
      {"/exit.html", "", 0, "Illegal request.You are not logged in.", "-", "-"},
      {"/exit.html", "SessKey=" + user_, 1, "-", "Guest", "0"},
      {"/exit.html", "SessKey " + user_, 0, "Illegal request.You are not logged in.", "-", "-"},
      {"/sitemap.html", "SessKey=" + user_, 0, "Insufficient rights", "-", "-"},
      {"/sitemap.html", "SessKey=" + admin_, 1, "-", "Chief", "1"},
      {"/sitemap.html", "lang=de; SessKey=" + admin_ + "; x=1", 1, "-", "Chief", "1"},
      {"/sitemap.html", "SessKey=0123456789abcdef", 0, "Invalid session key", "-", "-"},
      {"/sitemap.html", "SessKey=" + admin_.substr(0, 10), 0, "Invalid session key", "-", "-"},
      {"/sitemap.html", "SessKey=" + stale_, 0, "Session key timed out", "-", "-"},
      {"/sitemap.html", "SessKey=" + service_, 0, "Insufficient rights", "-", "-"},
  };
  for (const Case& c : cases) {
    Outcome got = check(c.url, c.cookie);
    EXPECT_EQ(c.passed, got.passed != 0) << c.url << " " << c.cookie;
    EXPECT_EQ(c.errMsg, got.errMsg) << c.url << " " << c.cookie;
    EXPECT_EQ(c.sessUsr, got.sessUsr) << c.url << " " << c.cookie;
    EXPECT_EQ(c.sessAdm, got.sessAdm) << c.url << " " << c.cookie;
  }
  EXPECT_EQ("1", check("/sitemap.html", "SessKey=" + service_).sessGod);
  // Relies on the loop above having already presented the stale key.
  EXPECT_EQ(-1, sessionTable().findByKey(stale_.c_str(), false)) << "the timed-out session was freed";
}

// Even with no cookie, requests run as the administrator, under the name from admin_name.
TEST_F(AccessTest, WithoutSessionKeysEveryPagePasses) {
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  for (const char* url : {"/sitemap.html", "/exit.html", "/txt/parameters.txt", "/index.html"}) {
    Outcome got = check(url, "");
    EXPECT_TRUE(got.passed) << url;
    EXPECT_EQ("Chief", got.sessUsr) << url;
    EXPECT_EQ("1", got.sessAdm) << url;
  }
}

TEST_F(AccessTest, OnlyPagesWithTheRefreshFlagRefreshTheSession) {
  const int slot = sessionTable().findByKey(admin_.c_str(), false);
  ASSERT_GE(slot, 0);
  const int64_t before = sessionTable().slot(slot).lastUse;
  // The tick count must move on, or a refreshed time could equal the old one. Before the second
  // check the pause serves the opposite end: an unwanted refresh within the same tick would go
  // unnoticed.
  usleep(30000);
  EXPECT_TRUE(check("/sitemap.html", "SessKey=" + admin_).passed);
  EXPECT_LT(before, sessionTable().slot(slot).lastUse) << "row 4 has flag 2";
  const int64_t refreshed = sessionTable().slot(slot).lastUse;
  usleep(30000);
  EXPECT_TRUE(check("/maintenance/updatestate.html", "SessKey=" + admin_).passed);
  EXPECT_EQ(refreshed, sessionTable().slot(slot).lastUse) << "row 53 has flags 1";
}

}  // namespace
