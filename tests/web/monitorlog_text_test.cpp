// The system records as a download: the head, then every non-empty ".csv" file of "/var/moni/sys", newest first,
// as plain text for the download and as escaped HTML otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "base/rootpath.h"
#include "base/utils.h"
#include "params/identity.h"
#include "rxqthreads/pvz/downloads.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "support/testutil.h"
#include "webtest.h"

namespace {

std::string run(HtmlStreamer* streamer) { return streamedText(streamer, html_sysmon); }

class SystemRecordsText : public ::testing::Test {
 protected:
  void SetUp() override {
    setRootPrefix(root_.path());
    ASSERT_TRUE(makeDirectoryPath(rootPath("/proc").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(rootPath("/proc/product_params"),
                               "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nhw_project=110\n"
                               "year=2016\nmonth=7\nserial_no=42\n"));
    reloadDeviceIdentity();
    ASSERT_TRUE(makeDirectoryPath(rootPath("/var/moni/sys/folder.csv").c_str(), 0755));
    file("SysQZV-0A0B0C_0.csv", "UP;QZV-0A0B0C;0x00;0x11;01.02.26 10:00:00\r\n", 1000);
    file("SysQZV-0A0B0C_1.csv", std::string(700, 'r') + "<b>&\r\n", 2000);
    file("notes.txt", "not a record\n", 3000);
    file("empty.csv", "", 4000);
  }
  void TearDown() override {
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }
  void file(const std::string& name, const std::string& text, time_t modified) {
    const std::string path = rootPath(("/var/moni/sys/" + name).c_str());
    ASSERT_TRUE(writeWholeFile(path, text));
    const struct timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  TempDir root_;
};

TEST_F(SystemRecordsText, DownloadIsTheHeadThenTheRecordFilesNewestFirst) {
  const std::string text = run(new PathStreamer("GetFileStream", 0, rootPath("/var/moni/sys").c_str()));
  EXPECT_EQ(text.rfind(" System Monitoring QZV-0A0B0C  QZV Juniper USB server \n", 0), 0u) << text;
  EXPECT_NE(text.find(" SN:11020160700042 HW:"), std::string::npos) << text;
  EXPECT_NE(text.find("\n================================\n\n"), std::string::npos) << text;
  const size_t newer = text.find("\n=== <SysQZV-0A0B0C_1.csv> date:");
  const size_t older = text.find("\n=== <SysQZV-0A0B0C_0.csv> date:");
  ASSERT_NE(newer, std::string::npos) << text;
  ASSERT_NE(older, std::string::npos) << text;
  EXPECT_LT(newer, older);
  EXPECT_NE(text.find(" size:1Kb \n\n" + std::string(700, 'r') + "<b>&\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" size:0Kb \n\nUP;QZV-0A0B0C;0x00;0x11;01.02.26 10:00:00\r\n"), std::string::npos) << text;
  for (const char* skipped : {"notes.txt", "not a record", "empty.csv", "folder.csv"})
    EXPECT_EQ(text.find(skipped), std::string::npos) << skipped;
}

TEST_F(SystemRecordsText, PageFormEscapesTheRecords) {
  const std::string text = run(new HtmlStreamer("SysMon", 0));
  const std::string head =
      "<h4>  System Monitoring QZV-0A0B0C <font color=\"darkblue\"> QZV Juniper USB server </font></h4>\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("<br>================================<p>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Kb<hr>\n<pre><code>" + std::string(700, 'r') + "&lt;b&gt;&amp;\r\n</code></pre><hr>"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("<b>"), std::string::npos);
  EXPECT_EQ(text.find("not a record"), std::string::npos);
}

}  // namespace
