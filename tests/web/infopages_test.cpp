// The "/info/" pages driven through the page table with the ROM image's own templates: the directory and file
// pages show only what others may read and follow no link out of what they list; outside texts arrive inert; the
// workload pages and the state line carry the latest status sample.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "maint/sysstatus.h"
#include "net/wlan.h"
#include "params/identity.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "support/testutil.h"
#include "support/wpactrl.h"
#include "usb/usb_srvosd.h"
#include "webtest.h"

namespace {

// Yields the text of a product parameter file in which only hw_project varies. With
// usb_ports_phy=4 the USB page has four port columns, whatever the model.
std::string identity(int model) {
  return "product_name=QZV USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\nusb_ports_phy=4\n"
         "hw_project=" + std::to_string(model) + "\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
         "device_types=UUUU\n";
}

// Each test gets its own root directory, parameters and page table. TearDown runs before the
// members are destroyed, so the page set is withdrawn while pages_ still exists.
class InfoPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runShell("mkdir -p '" + root_.path() + "/romfs' '" + root_.path() + "/proc' '" + root_.path() +
                       "/etc' '" + root_.path() + "/tmp'").status, 0);
    // The templates come from the source tree, so a changed template is tested here without an
    // image being built. The romfs directory must exist already, or cp would give the copy that
    // name.
    ASSERT_EQ(runShell("cp -r '" PVZ_SOURCE_DIR "/romfs/templates' '" + root_.path() + "/romfs/'").status, 0);
    useModel(110);
    ASSERT_TRUE(params_.set("sessKeys", "off"));
    // The page set is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing. The default one would delete an object that was never allocated with new.
    setActivePageSet(std::shared_ptr<PageSet>(&pages_, [](PageSet*) {}));
  }
  void TearDown() override {
    setActivePageSet(nullptr);
    reloadDeviceIdentity();
  }
  // Switches the device to another model in the middle of a test. The file has to be written
  // before the reload, which would otherwise take up the old model again. It needs the "/proc"
  // directory made in SetUp.
  void useModel(int code) {
    ASSERT_TRUE(writeWholeFile(root_.file("/proc/product_params"), identity(code)));
    reloadDeviceIdentity();
  }

  static std::string get(const std::string& uri) { return getPage(uri); }
  static std::string status(const std::string& answer) { return statusLine(answer); }
  static std::string body(const std::string& answer) { return bodyOf(answer); }

  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  WebRoot root_;
  ParamScope params_;
  PageSet pages_{pageTable, PAGE_TABLE_ROWS};
};

TEST_F(InfoPagesTest, TemplatePagesExpandWholeOnEveryModelKind) {
  // Juniper has the fan and the extra sensors, Ilex no maximum, Walnut neither.
  for (int model : {110, 109, 121}) {
    // SetUp has chosen 110 already, but the loop sets each model itself, so the order of the
    // models does not matter.
    useModel(model);
    for (const char* uri : {"/info/index.html", "/info/workload.html", "/info/wload"}) {
      const std::string answer = get(uri);
      ASSERT_EQ(status(answer), "HTTP/1.1 200 OK") << uri;
      const std::string page = body(answer);
      EXPECT_NE(page.find("</html>"), std::string::npos) << uri << page;
      // Braces and the two call forms belong to the template language, so one left in the page
      // means a piece that was not expanded. It follows that these pages can hold no inline style
      // or script with braces.
      for (const char* leftover : {"{", "}", "Ml(", "ML(", "ERROR"})
        EXPECT_EQ(page.find(leftover), std::string::npos) << model << uri << " holds " << leftover << "\n" << page;
      // The conversion to std::string makes this a comparison of text; two plain character
      // pointers would be compared by address.
      const bool workload = std::string(uri) != "/info/index.html";
      EXPECT_EQ(page.find("id=\"chart\"") != std::string::npos, workload) << uri;
      // Both fan elements are checked in both directions: they must be there on the workload pages
      // of model 110 and absent in the other eight combinations of page and model.
      EXPECT_EQ(page.find("id=\"fan\"") != std::string::npos, workload && model == 110) << model << uri;
      EXPECT_EQ(page.find("name=\"fan_on\"") != std::string::npos, workload && model == 110) << model << uri;
    }
  }
  // Without "/proc/bus/usb/devices" the USB devices are listed from sysfs.
  EXPECT_NE(body(get("/info/index.html")).find("href=\"/info/dir?/sys/bus/usb/devices\""), std::string::npos);
}

TEST_F(InfoPagesTest, WorkloadStateLineCarriesTheLatestSampleAndTheClock) {
  int v[11];
  // The sample is read once, ahead of all requests, and each answer is compared with it. The test
  // therefore counts on no newer sample being recorded while it runs.
  getStatusHistoryLatest(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
  std::string values;
  // A bar follows each value, the last one too, so 5 and 7 would give "5|7|" and the clock can be
  // appended directly.
  for (int value : v) values += std::to_string(value) + "|";
  const char* freqFile = "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq";
  // The file gives kHz and the page MHz, rounded to the nearest: 1199500 is 1199.5 MHz and becomes
  // 1200, where cutting off would give 1199. The line feed at the end is optional. A missing file
  // and one without a number both give 333.
  struct Case {
    const char* content;  // null: no cpufreq file
    const char* mhz;
  } cases[] = {{nullptr, "333"}, {"1199500\n", "1200"}, {"800000", "800"}, {"garbage", "333"}};
  for (const Case& c : cases) {
    // Every case starts without the tree, so that the file of the case before cannot answer for
    // it.
    runShell("rm -rf '" + root_.path() + "/sys'");
    if (c.content) {
      runShell("mkdir -p \"$(dirname '" + root_.file(freqFile) + "')\"");
      ASSERT_TRUE(writeWholeFile(root_.file(freqFile), c.content));
    }
    const std::string answer = get("/info/wloadstate.html");
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos) << answer;
    // The whole body is compared, so extra text or a changed order fails too. For the second case
    // it is the eleven values, then "1200|fan is stopped" and two line ends.
    EXPECT_EQ(body(answer), values + c.mhz + "|fan is stopped\r\n\r\n") << (c.content ? c.content : "none");
    const std::string page = body(get("/info/workload.html"));
    // 333 stands in the state line when no clock could be read. The workload page must not present
    // it as a measured clock, so for those cases the text is expected to be absent.
    const bool shown = std::string(c.mhz) != "333";
    EXPECT_EQ(page.find(std::string("id=\"cpufrq\">") + c.mhz + " MHz") != std::string::npos, shown) << page;
  }
}

// A tree with a public file, a private one, a pipe, links that stay inside, one that leads out of the folder, one
// to the private file, and a name with markup.
class InfoFilesTest : public InfoPagesTest {
 protected:
  // The commands are joined with &&, so one failure anywhere gives a status other than 0. The
  // links are relative and resolve inside the test's root: "../../etc/outside.txt" seen from
  // "/tmp/box" is "/etc/outside.txt". The pipe gets mode 0644 so that its type, and not its
  // permissions, is the reason to refuse it.
  void SetUp() override {
    InfoPagesTest::SetUp();
    const std::string box = root_.file("/tmp/box");
    ASSERT_EQ(runShell("mkdir -p '" + box + "/sub' && cd '" + box + "' && echo public > pub.txt && "
                       "echo secret > secret.txt && chmod 0600 secret.txt && echo inner > sub/inner.txt && "
                       "mkfifo pipe && chmod 0644 pipe && ln -s sub/inner.txt in && ln -s ../../etc/outside.txt out && "
                       "ln -s sub subdir && ln -s secret.txt private && echo markup > '<b>x<i>&.txt' && "
                       "echo outside > ../../etc/outside.txt && ln -s box ../boxlink").status, 0);
  }
};

// What counts is the file at the end of the path. A link has all permission letters set itself,
// yet "private" is refused because its target has mode 0600. "out" is shown because its target may
// be read by others, although it lies in another directory.
TEST_F(InfoFilesTest, FileShowsOnlyPlainFilesOthersMayReadWhereverALinkLeads) {
  struct Case {
    const char* query;
    const char* shown;
  } cases[] = {
      {"/tmp/box/pub.txt", "public\n"},
      {"/tmp/box/./sub/../pub.txt", "public\n"},
      {"/tmp/box/sub/inner.txt", "inner\n"},
      {"/tmp/box/%3Cb%3Ex%3Ci%3E%26.txt", "markup\n"},
      {"/tmp/box/secret.txt", "Access denied"},
      {"/tmp/box/pipe", "Access denied"},
      {"/tmp/box/in", "inner\n"},
      {"/tmp/box/out", "outside\n"},
      {"/tmp/boxlink/pub.txt", "public\n"},
      {"/tmp/box/private", "Access denied"},
      {"/tmp/boxlink/secret.txt", "Access denied"},
      {"/tmp/box/subdir/../secret.txt", "Access denied"},
      {"/tmp/box", "Access denied"},
      {"/tmp/box/missing", "Access denied"},
      // ".." stops at the device's top: the host's own files stay out of reach.
      {"/../../../../etc/passwd", "Access denied"},
  };
  for (const Case& c : cases) {
    const std::string answer = get(std::string("/info/file?") + c.query);
    // A refusal is an ordinary 200 answer with its reason as the text. A missing file gets the
    // same words as a closed one, so the answer does not tell which it was.
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK") << c.query;
    EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos) << c.query;
    EXPECT_EQ(body(answer), c.shown) << c.query;
  }
}

TEST_F(InfoFilesTest, ListingOpensWhatLinksLeadToAndEscapesNames) {
  const std::string page = body(get("/info/dir?/tmp/box"));
  EXPECT_NE(page.find("<h3 class=\"info\">/tmp/box</h3>"), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"/info/dir?/tmp\">..</a>"), std::string::npos) << page;
  // Green marks a file that can be opened, blue a directory, and brown a name without a link. For
  // a symbolic link the address is the resolved target, while the text after the arrow is the
  // target as stored: "out" opens "/etc/outside.txt" but shows "../../etc/outside.txt".
  struct Case {
    const char* row;
    bool present;
  } cases[] = {
      {"<td><a style=\"color:darkgreen;\" href=\"/info/file?/tmp/box/pub.txt\">pub.txt</a></td>", true},
      {"<td><a style=\"color:darkblue;\" href=\"/info/dir?/tmp/box/sub\">sub</a></td>", true},
      {"<td style=\"color:brown;\">secret.txt</td>", true},
      {"<td style=\"color:brown;\">pipe</td>", true},
      {"href=\"/info/file?/tmp/box/sub/inner.txt\">in</a> -&gt; sub/inner.txt</td>", true},
      {"href=\"/info/dir?/tmp/box/sub\">subdir</a> -&gt; sub</td>", true},
      {"href=\"/info/file?/etc/outside.txt\">out</a> -&gt; ../../etc/outside.txt</td>", true},
      {"<td style=\"color:brown;\">private -&gt; secret.txt</td>", true},
      {"href=\"/info/file?/tmp/box/%3Cb%3Ex%3Ci%3E%26.txt\">&lt;b&gt;x&lt;i&gt;&amp;.txt</a>", true},
      {"<b>x<i>", false},
      {"secret.txt\"", false},
  };
  // The quote in the last entry makes it match the end of an address only. Its absence shows that
  // neither "secret.txt" nor the link "private" can be clicked, while the name itself may still
  // appear as plain text.
  for (const Case& c : cases) EXPECT_EQ(page.find(c.row) != std::string::npos, c.present) << c.row << "\n" << page;
  // The rows give the type and permission letters.
  EXPECT_NE(page.find("<tr><td>-rw-------</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td>prw-r--r--</td>"), std::string::npos) << page;
  // These are the letters of the link itself, not of its target. The listing thus looks at the
  // link for this column and at the target when it decides whether the name can be opened.
  EXPECT_NE(page.find("<tr><td>lrwxrwxrwx</td>"), std::string::npos) << page;
}

TEST_F(InfoFilesTest, DirectoriesBehindLinksAreListedAndClosedOrMissingOnesSayWhy) {
  // The test's own user made this directory and could list it. The refusal therefore has to come
  // from the missing permissions for others, not from a failed attempt to open it.
  ASSERT_EQ(runShell("mkdir -m 0700 '" + root_.file("/tmp/closed") + "'").status, 0);
  // The first text is the page's own refusal, the others carry the system's error for the path. In
  // the last case the name is decoded for the lookup and escaped again in the message.
  struct Case {
    const char* query;
    const char* shown;
  } cases[] = {
      {"/tmp/closed", "<pre>/tmp/closed: Access denied</pre>"},
      {"/tmp/box/pub.txt", "<pre>scandir(\"/tmp/box/pub.txt\"): Not a directory</pre>"},
      {"/tmp/none", "<pre>scandir(\"/tmp/none\"): No such file or directory</pre>"},
      {"/tmp/%3Cnone%3E", "<pre>scandir(\"/tmp/&lt;none&gt;\"): No such file or directory</pre>"},
  };
  for (const Case& c : cases) {
    const std::string page = body(get(std::string("/info/dir?") + c.query));
    EXPECT_NE(page.find(c.shown), std::string::npos) << c.query << page;
    // An error takes the place of the whole listing: not even an empty table may follow it.
    EXPECT_EQ(page.find("<table"), std::string::npos) << c.query << page;
  }
  // A link to a directory lists the directory under its own name.
  const std::string linked = body(get("/info/dir?/tmp/boxlink"));
  // The heading names the resolved directory, "/tmp/box", and not the "/tmp/boxlink" that was
  // asked for.
  EXPECT_NE(linked.find("<h3 class=\"info\">/tmp/box</h3>"), std::string::npos) << linked;
  EXPECT_NE(linked.find(">pub.txt</a>"), std::string::npos) << linked;
  // An empty query lists the top.
  const std::string top = body(get("/info/dir?"));
  EXPECT_NE(top.find("<h3 class=\"info\">/</h3>"), std::string::npos) << top;
  EXPECT_NE(top.find("href=\"/info/dir?/tmp\">tmp</a>"), std::string::npos) << top;
  // The top has no parent, so the row that leads upwards is left out here.
  EXPECT_EQ(top.find(">..</a>"), std::string::npos) << top;
}

// The first filter is valid and switched on; the second is no address pattern and its switch is
// not set, which gives the blank cell instead of the check mark.
TEST_F(InfoPagesTest, FilterPageShowsEachFilterParsedAndEscaped) {
  ParamScope filters;
  ASSERT_TRUE(filters.set("ip_filter_1", "192.168.1.*"));
  ASSERT_TRUE(filters.set("ip_filter_on_1", "on"));
  ASSERT_TRUE(filters.set("ip_filter_2", "<i>x</i>"));
  ASSERT_TRUE(filters.set("http_allowed", "on"));
  const std::string page = body(get("/info/filter"));
  EXPECT_NE(page.find("<tr><td> 1 <td> &radic; <td> 192.168.1.* <td>  IpAddr:192.168.1.0  IpMask:255.255.255.0  </tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td> 2 <td> &nbsp <td> &lt;i&gt;x&lt;/i&gt; <td> mismatch </tr>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
  EXPECT_NE(page.find("HTTP Port:80 is not blocked.<p>"), std::string::npos) << page;
  EXPECT_NE(page.find("Protection level is \""), std::string::npos) << page;
}

TEST_F(InfoPagesTest, ThreadsPageListsEveryThreadWithItsTask) {
  // The page is asked for while this thread waits for the answer, so both this thread and the one
  // that writes the page are alive and must be listed.
  const std::string page = body(get("/info/threads"));
  // The test's own thread has no task slot.
  const std::string self = std::to_string(gettid());
  EXPECT_NE(page.find("href=\"/info/dir?/proc/" + std::to_string(getpid()) + "/task/" + self + "\">" + self + "</a>"),
            std::string::npos)
      << page;
  // A thread without a task slot fills its three task columns with -1, so that its row keeps the
  // same number of cells.
  EXPECT_NE(page.find("<td>-1</td><td>-1</td><td>-1</td></tr>"), std::string::npos) << page;
  // The streamer itself runs as a task and names itself.
  EXPECT_NE(page.find("\">1:ThreadsInfo</a></td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>ThreadsInfo</td><td>"), std::string::npos) << page;
  EXPECT_NE(page.find("Task ("), std::string::npos) << page;
}

TEST_F(InfoPagesTest, DevicePageShowsVersionsStatisticsAndPartitions) {
  // Only the monitor directory is made and "/flash" is left out. One page then shows both kinds of
  // partition row: one with figures and one with the error across the remaining columns.
  ASSERT_EQ(runShell("mkdir -p '" + root_.file("/var/moni") + "'").status, 0);
  const std::string page = body(get("/info/dev"));
  for (const char* text : {"<H3> General version information </H3>", "<tr><td> Sys </td>", "<tr><td> OpenSSL </td>",
                           "<H5> Tasks: alive:", "<H3> Device statistics </H3>", "Max PageSize", "Min PageLeft",
                           "<tr><td > RomFS </td><td > 0 </td><td > /romfs </td>",
                           "<tr><td > Monitor </td><td > 0 </td><td > /var/moni </td><td > ",
                           "<tr><td > /flash </td><td colspan=\"4\"> No such file or directory </td></tr>",
                           "</tbody></table>\n"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  // The libraries built in name their own versions, the SNMP library as its package installed it.
  std::smatch row;
  // ASSERT is needed here because the groups are read below, and after a failed search they would
  // hold nothing of use.
  ASSERT_TRUE(std::regex_search(page, row, std::regex("<tr><td> SNMP </td><td> (\\S+) </td><td> 0x([0-9a-f]{8}) </td>")))
      << page;
  const std::string snmpPackage = runShell("dpkg-query -W -f '${Version}' libsnmp40 2>/dev/null").output;
  // With position 0, rfind tests for a beginning. The plus sign closes the version: a package
  // "5.9.4+dfsg" fits 5.9.4 but not a shortened 5.9.
  EXPECT_EQ(snmpPackage.rfind(row[1].str() + "+", 0), 0u) << row[1] << " against " << snmpPackage;
  EXPECT_NE(row[2].str(), "00000000");
  ASSERT_TRUE(std::regex_search(page, row, std::regex("<tr><td> Wpa Supplicant </td><td> (\\S+) </td><td> 0x([0-9a-f]{8}) </td>")))
      << page;
  EXPECT_TRUE(std::regex_match(row[1].str(), std::regex("\\d+\\.\\d+(\\.\\d+)?"))) << row[1];
  EXPECT_NE(row[2].str(), "00000000");
  const std::string wpaPackage = runShell("dpkg-query -W -f '${Version}' wpasupplicant 2>/dev/null").output;
  // A colon ends the epoch of a Debian package version, so in "2:2.10-12" the program's version
  // 2.10 is looked for directly behind it.
  EXPECT_NE(wpaPackage.find(":" + row[1].str()), std::string::npos) << row[1] << " against " << wpaPackage;
}

// The web server's requests alive now and the most alive at once, as the device page shows them: the page's own
// request counts, and a kept-alive connection's next request, which starts while its predecessor ends, counts once.
TEST_F(InfoPagesTest, DevicePageShowsTheRequestsAliveAndTheirPeak) {
  const std::regex line("<H5> Web requests: alive:(\\d+) peak:(\\d+)</H5>");
  // Fetches the page and reads both counts from it. The fetch is itself a request, so it raises
  // the number alive by one while the page is written.
  const auto shown = [&](int* alive, int* peak) {
    const std::string page = body(get("/info/dev"));
    std::smatch found;
    if (!std::regex_search(page, found, line)) return ::testing::AssertionFailure() << page;
    *alive = std::stoi(found[1]);
    *peak = std::stoi(found[2]);
    return ::testing::AssertionSuccess();
  };
  const int before = HttpRequest::aliveCount();
  // More at once than ever before in this process, so that the peak must move.
  const int held = std::max(HttpRequest::peakCount() - before, 0) + 3;
  std::vector<std::unique_ptr<DrivenRequest>> requests;
  for (int i = 0; i < held; ++i) requests.push_back(std::make_unique<DrivenRequest>());
  EXPECT_EQ(HttpRequest::aliveCount(), before + held);
  EXPECT_EQ(HttpRequest::peakCount(), before + held);
  // Built from the request it follows, as on a kept-alive connection. In the example 8 objects are
  // alive now, but the peak stays at 7.
  auto* successor = new HttpRequest(requests.back()->request());
  EXPECT_EQ(HttpRequest::aliveCount(), before + held + 1);
  EXPECT_EQ(HttpRequest::peakCount(), before + held) << "a successor counts with its predecessor";
  int alive = 0;
  int peak = 0;
  ASSERT_TRUE(shown(&alive, &peak));
  // The page's own request has no predecessor, so it raises the peak to everything alive, the
  // successor included: 9 in the example for both counts.
  EXPECT_EQ(alive, before + held + 2);
  EXPECT_EQ(peak, before + held + 2);
  delete successor;
  requests.clear();
  ASSERT_TRUE(shown(&alive, &peak));
  EXPECT_EQ(alive, before + 1);
  // Only the page's request has joined those from the start, yet the peak keeps its highest value:
  // 2 alive and a peak of 9 in the example.
  EXPECT_EQ(peak, before + held + 2);
}

// Answers made for the request (a state line, a stream) are never taken from a cache: no-cache and the time of
// the answer; a file keeps its own date, and a template page is no-cache as before.
TEST_F(InfoPagesTest, LiveAnswersAreNotCachedAndFilesKeepTheirDate) {
  // Gives the file a date far from the present, so that the time of the answer cannot be mistaken
  // for it.
  ASSERT_EQ(runShell("touch -d '2021-03-04 05:06:07 UTC' '" + root_.file("/romfs/templates/style.css") + "'").status, 0);
  const time_t now = time(nullptr);
  const struct {
    const char* page;
    bool live;
  } cases[] = {
      {"/info/wloadstate.html", true}, {"/maintenance/updatestate.html", true}, {"/info/dev", true},
      {"/info/index.html", true},      {"/style.css", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string answer = get(c.page);
    // The two extra characters keep the line end of the last header, so a search for a complete
    // line finds that one too.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    ASSERT_EQ(status(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(head.find("Cache-Control: no-cache\r\n") != std::string::npos, c.live) << head;
    EXPECT_EQ(head.find("Pragma: No-cache\r\n") != std::string::npos, c.live) << head;
    const size_t at = head.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos) << head;
    struct tm fields = {};
    // 15 is the length of "Last-Modified: ", so parsing starts at the weekday.
    ASSERT_NE(strptime(head.c_str() + at + 15, "%a, %d %b %Y %H:%M:%S GMT", &fields), nullptr) << head;
    // The header is in GMT, so the fields are converted as UTC; mktime would shift them by the
    // machine's time zone.
    const time_t modified = timegm(&fields);
    if (c.live) {
      // The margin of ten minutes either way leaves room for a slow run.
      EXPECT_LE(std::labs(static_cast<long>(modified - now)), 600L) << head;
    } else {
      // The date set by touch above, in seconds since 1970.
      EXPECT_EQ(modified, 1614834367) << head;
    }
  }
}

TEST_F(InfoPagesTest, DevicePageShowsTheLargestVariableBufferAndItsPage) {
  // A template page is expanded first, so that there is a buffer in use to report before the
  // device page is asked for.
  ASSERT_EQ(status(get("/info/index.html")), "HTTP/1.1 200 OK");
  const std::string page = body(get("/info/dev"));
  std::smatch row;
  // The groups are the bytes used, the capacity, what is left and the page. The third may carry a
  // minus sign, so a negative rest would still match and then be judged by the checks below.
  ASSERT_TRUE(std::regex_search(page, row, std::regex("<tr><td align=left> Max VBuffer </td><td> (\\d+) </td>"
                                                      "<td> (\\d+)  </td><td> (-?\\d+) </td><td> (\\S+) </td></tr>")))
      << page;
  const int used = std::stoi(row[1]);
  const int capacity = std::stoi(row[2]);
  EXPECT_GT(used, 0);
  EXPECT_GE(capacity, 4080);
  EXPECT_GE(capacity, used);
  EXPECT_EQ(std::stoi(row[3]), capacity - used);
  EXPECT_EQ(row[4].str().front(), '/') << row[4];
}

TEST_F(InfoPagesTest, UsbPageOpensWithThePortSummary) {
  // Ilex powers ports 3 and 4 from the second group; port 3 has two devices attached, one of them imported.
  useModel(109);
  // The port table follows the model only when it is sized again, so this call has to come after
  // each change of model in this test.
  sizePortTableForModel();
  UsbServerState& state = usbServerState();
  // One number holds both counts: the hundreds are the devices attached, the rest those connected.
  // 201 gives 2 and 1 for port 3, and 100 gives 1 and 0 for port 1. The index starts at 0.
  state.portDeviceCount[2].store(201);
  state.portDeviceCount[0].store(100);
  const std::string answer = get("/info/usb");
  // The state is shared by the whole process. It is put back before the first ASSERT, which would
  // leave the test at once and hand these counts to the tests after it.
  state.portDeviceCount[2].store(0);
  state.portDeviceCount[0].store(0);
  useModel(110);
  sizePortTableForModel();
  ASSERT_EQ(status(answer), "HTTP/1.1 200 OK");
  const std::string page = body(answer);
  const std::string summary =
      "<table class=\"striped\" width=\"80%\">\n<tbody valign=\"top\" align=\"center\">\n"
      "<tr><th> Devs/Slot </th><th> 1 </th><th> 2 </th><th> 3 </th><th> 4 </th></tr>\n"
      "<tr><th> pwr group </th><td> A </td><td> A </td><td> B </td><td> B </td></tr>\n"
      "<tr><th> attached </th><td> 1 </td><td> 0 </td><td> 2 </td><td> 0 </td></tr>\n"
      "<tr><th> connected </th><td> 0 </td><td> 0 </td><td> 1 </td><td> 0 </td></tr></tbody></table><br>\n";
  const size_t at = page.find(summary);
  ASSERT_NE(at, std::string::npos) << page;
  // The per-record details follow the summary.
  EXPECT_NE(page.find("<h4> Population:", at), std::string::npos) << page;
}

TEST_F(InfoPagesTest, WifiInfoPageShowsTheAdapterAndTheAccessPointOfTheLastConnection) {
  ParamScope wlan;
  ASSERT_TRUE(wlan.set("wifi_serial", "00:C0:EB:01:02:03"));
  // The supplicant reports a connection; the event task keeps the access point's address.
  ScriptedWpaServer supplicant(rootPath(wlanControlSocket));
  ASSERT_TRUE(supplicant.ok());
  supplicant.reply("BSS 0a:1b:2c:3d:4e:5f", "bssid=0a:1b:2c:3d:4e:5f\nssid=<b>Home</b>\n");
  WLan* task = new WLan(1);
  const int id = task->start(32 * 1024);
  ASSERT_GT(id, 0);
  // An event sent before the task has attached would reach nobody, so the test waits for that
  // first.
  ASSERT_TRUE(supplicant.waitAttached(5));
  ASSERT_TRUE(supplicant.sendEvent("<3>CTRL-EVENT-CONNECTED - Connection to 0a:1b:2c:3d:4e:5f completed [id=0]"));
  // The event is handled on the task's own thread, so the address appears some time after it was
  // sent and has to be polled for.
  ASSERT_TRUE(waitFor([] { return lastConnectedBssid() == "0a:1b:2c:3d:4e:5f"; }, kHangSeconds));
  // The page is asked for after the stop, so the address it shows must be kept outside the task.
  TaskTable::postById(id, stopMessage);

  const std::string answer = get("/info/wlan");
  EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
  const std::string page = body(answer);
  for (const char* text : {"<head> <title> Wifi Info Page </title>\n</head>\n",
                           "<table border=1 cellpadding=5><tbody valign=top align=left>\n"
                           "<TR><TD>----- Connection State -----<TD><TR><TD><table border=0 cellpadding=3>\n",
                           "<TR><TD>CARDs MAC Addr: <TD> 00:C0:EB:01:02:03  <TD>",
                           "<TR><TD>AP BSSID:     <TD>  0a:1b:2c:3d:4e:5f  <TD>\n</TR></table>\n"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  // No adapter on this machine: no link line.
  EXPECT_EQ(page.find("Link:"), std::string::npos) << page;
}

}  // namespace
