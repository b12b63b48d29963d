// The web site of the running appliance crawled in headless Chromium from the peer, on every model, as the
// administrator logged in through the login page and then with the login switched off: every link and form action
// reachable from the start page and every row of the page table answers as the site's pages should, without a
// console error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/sitecrawl.h"
#include "support/testutil.h"

namespace {

constexpr const char* kAdminPassword = "Crawl-2026pw";

// One line of the crawl's result: the login state, the answer's status, the URL, the page it was found on ("-":
// none), the console errors and failed loads of its load.
struct Opened {
  std::string state;
  int status = 0;
  std::string uri;
  std::string foundOn;
  std::string errors;
};

std::vector<Opened> readCrawl(const std::string& file) {
  std::vector<Opened> opened;
  std::istringstream lines(readWholeFile(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Opened entry;
    std::string status;
    std::getline(fields, entry.state, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, entry.uri, '\t');
    std::getline(fields, entry.foundOn, '\t');
    std::getline(fields, entry.errors);
    entry.status = std::atoi(status.c_str());
    opened.push_back(entry);
  }
  return opened;
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "\"" : ", \"") + item + "\"";
  return "[" + list + "]";
}

// What the crawl does not open, and the page table's rows: the plan of site_crawl.py.
std::string crawlPlan() {
  std::vector<std::string> rows;
  for (const CrawlRow& row : crawlRows()) rows.push_back(row.path);
  std::vector<std::string> states(2);
  for (const LoginState& state : kCrawlLoginStates) states[state.administrator ? 0 : 1] = state.name;
  return "{\"never_open\": " + jsonList(kCrawlNeverOpened) + ", \"never_open_query_word\": \"" + kCrawlDeleteWord +
         "\", \"rows\": " + jsonList(rows) + ", \"states\": " + jsonList(states) + "}";
}

// Every answer of the crawl in one login state that the crawl does not take, and every page answering 200 whose load
// logged a console error or a failed load, one per line with its status and the page linking it.
std::string judge(const std::vector<Opened>& crawl, const std::string& state) {
  std::vector<Opened> opened;
  for (const Opened& entry : crawl)
    if (entry.state == state) opened.push_back(entry);
  std::set<std::string> linked;
  for (const Opened& entry : opened)
    if (entry.foundOn != "-") linked.insert(entry.uri.substr(0, entry.uri.find('?')));
  const bool portPages = crawlFoundPortPages(linked);
  const std::vector<CrawlRow> rows = crawlRows();
  std::string failures;
  for (const Opened& entry : opened) {
    CrawlTarget target{entry.uri.substr(0, entry.uri.find('?'))};
    for (const CrawlRow& row : rows)
      if (row.path == target.path) target = {row.path, true, row.numbered, linked.count(row.path) != 0};
    const std::string where = " " + entry.uri + " answered " + std::to_string(entry.status) + ", linked from " +
                              (entry.foundOn == "-" ? std::string("no page (a row of the page table)") : entry.foundOn);
    if (!crawlAccepts(entry.status, target, portPages)) failures += "\n " + where;
    if (entry.status == 200 && !entry.errors.empty()) failures += "\n " + where + ", console: " + entry.errors;
  }
  return failures;
}

class SiteInChromium : public ::testing::TestWithParam<std::string> {};

TEST_P(SiteInChromium, EveryLinkAndRowAnswersWithoutConsoleErrors) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  const std::string model = GetParam();
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = model;
  options.params = {{"sessKeys", "on"}, {"admin_name", "Admin"}, {"admin_pwd", kAdminPassword}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const std::string out = artefactDir("sitecrawl-" + model);
  ASSERT_TRUE(writeWholeFile(out + "/plan.json", crawlPlan()));

  const ShellRun crawl = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/site_crawl.py http://" +
                                    std::string(kApplianceAddress) + " '" + out + "/plan.json' '" + out +
                                    "' Admin " + kAdminPassword + " 2>&1");
  ASSERT_EQ(crawl.status, 0) << crawl.output << readWholeFile(out + "/chromium.log");
  const std::vector<Opened> opened = readCrawl(out + "/crawl.tsv");
  for (const LoginState& state : kCrawlLoginStates) {
    EXPECT_EQ(judge(opened, state.name), "") << model << " " << state.name;
    // A crawl that never got past the start page (a start page without navigation) proves nothing.
    EXPECT_GT(std::count_if(opened.begin(), opened.end(), [&](const Opened& entry) { return entry.state == state.name; }),
              30)
        << model << " " << state.name << "\n" << readWholeFile(out + "/crawl.tsv");
  }
}

INSTANTIATE_TEST_SUITE_P(Models, SiteInChromium, ::testing::ValuesIn(crawlModelLabels()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
