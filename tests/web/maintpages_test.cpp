// The maintenance pages' generators and handlers without a running server: the settings as text and back, what an
// uploaded settings file may set, the update progress line, the monitor log's text and HTML forms, and the
// refusal of update uploads whose header does not fit the upload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/utils.h"
#include "maint/fwupdate.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/downloads.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "webtest.h"

namespace {

// What the generator writes for a streamer on path.
std::string generate(HtmlStreamer::Generator generator, const std::string& path) {
  return streamedText(new PathStreamer("TestStream", 0, path.c_str()), generator);
}

// The text as an uploaded file would arrive: an anonymous temporary file, read with the upload's rules.
int loadAsUpload(const std::string& text) {
  int fd = openAnonymousTemp();
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -2;
  lseek(fd, 0, SEEK_SET);
  return paramTable().loadFd(&fd);
}

std::string savedText(const char* name) { return paramTable().find(name)->savedText(); }

class SettingsText : public ::testing::Test {
 protected:
  void SetUp() override {
    paramTable().commitChanges();
    runShell("mkdir -p '" + root_.file("/etc") + "' '" + root_.file("/tmp") + "'");
    ASSERT_TRUE(writeWholeFile(root_.file("/etc/params.dat"), " sys_contact = x\n"));
  }
  void TearDown() override { paramTable().commitChanges(); }

  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  WebRoot root_;
  ParamScope scope_;
};

TEST_F(SettingsText, ListsUserSettingsPaddedAndLeavesOutTheRest) {
  ASSERT_TRUE(scope_.set("sys_contact", "Ann <ann@example.org>"));
  ASSERT_TRUE(scope_.set("admin_pwd", "secret-one"));
  const std::string text = generate(writeParamsText, root_.file("/etc/params.dat"));
  size_t width = 0;
  int count = 0;
  Param* const* params = paramTable().entries(&count);
  for (int i = 0; i < count; ++i) {
    const uint32_t skipped =
        ParamFlags::readOnly | ParamFlags::internal | ParamFlags::volatile_ | ParamFlags::notAvailable;
    if (!params[i]->hasFlags(skipped)) width = std::max(width, strlen(params[i]->name()));
  }
  const std::string contact = " sys_contact" + std::string(width - strlen("sys_contact"), ' ') + " = Ann <ann@example.org>\r\n";
  EXPECT_NE(text.find(contact), std::string::npos) << text;
  EXPECT_NE(text.find(" admin_pwd"), std::string::npos);
  EXPECT_EQ(text.find("secret-one"), std::string::npos) << "a password is shown masked, never in clear";
  for (const char* absent : {" life ", " debugflags ", " button_cnt ", " ip_dhcp_addr ", " language "})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST_F(SettingsText, HiddenDumpHoldsInternalAndVolatileValuesAndMarksTheVolatileOnes) {
  const std::string text = generate(writeHiddenParamsText, root_.file("/etc/params.dat"));
  EXPECT_NE(text.find(" debugflags"), std::string::npos) << text;
  EXPECT_NE(text.find(" language"), std::string::npos);
  const size_t button = text.find(" button_cnt");
  ASSERT_NE(button, std::string::npos);
  const std::string line = text.substr(button, text.find('\n', button) - button + 1);
  EXPECT_EQ(line.substr(line.size() - 15), " (temporarily)\n") << line;
  const size_t debug = text.find(" debugflags");
  EXPECT_EQ(text.substr(text.find('\n', debug) - 1, 2), "\r\n");
  EXPECT_EQ(text.find(" sys_contact"), std::string::npos) << "a user setting is not hidden";
}

TEST_F(SettingsText, WithoutTheSettingsFileTheDumpSaysWhy) {
  const std::string missing = root_.file("/etc/none.dat");
  EXPECT_EQ(generate(writeParamsText, missing), "sorry, can't open " + missing + ", reason: No such file or directory\n");
}

TEST_F(SettingsText, TheDumpLoadedBackChangesNothingAndOneEditedLineChangesJustThat) {
  ASSERT_TRUE(scope_.set("sys_contact", "Ann"));
  ASSERT_TRUE(scope_.set("admin_pwd", "secret-one"));
  paramTable().commitChanges();
  const std::string text = generate(writeParamsText, root_.file("/etc/params.dat"));
  ASSERT_NE(text.find(" sys_contact"), std::string::npos);

  EXPECT_EQ(loadAsUpload(text), 1);
  EXPECT_EQ(paramTable().commitChanges(), 0u) << "the device's own dump loaded back";
  EXPECT_EQ(savedText("admin_pwd"), "secret-one");

  std::string edited = text;
  const size_t at = edited.find("= Ann\r\n");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 7, "= Bob\r\n");
  loadAsUpload(edited);
  EXPECT_NE(paramTable().commitChanges() & ParamChange::save, 0u);
  EXPECT_EQ(savedText("sys_contact"), "Bob");
  EXPECT_EQ(savedText("admin_pwd"), "secret-one");
}

// An uploaded file sets only what a user could set on the pages.
TEST_F(SettingsText, AnUploadNeverSetsReadOnlyInternalOrVolatileValuesNorClearsThePassword) {
  ASSERT_TRUE(scope_.set("admin_pwd", "secret-one"));
  paramTable().commitChanges();
  const struct {
    const char* line;
    const char* name;
  } kept[] = {
      {" life = 77\n", "life"},
      {" debugflags = 1\n", "debugflags"},
      {" button_cnt = 9\n", "button_cnt"},
      {" ip_dhcp_addr = 198.18.7.7\n", "ip_dhcp_addr"},
      {" admin_pwd = \n", "admin_pwd"},
      {" admin_pwd = ****\n", "admin_pwd"},
  };
  for (const auto& row : kept) {
    const std::string before = savedText(row.name);
    loadAsUpload(row.line);
    paramTable().commitChanges();
    EXPECT_EQ(savedText(row.name), before) << row.line;
  }
  loadAsUpload(" admin_pwd = secret-two\n");
  paramTable().commitChanges();
  EXPECT_EQ(savedText("admin_pwd"), "secret-two") << "a file that holds a password sets it";
}

TEST(UpdateProgress, TextAndValuesByState) {
  const struct {
    int state;
    int progress;
    const char* line;
    int done;
  } cases[] = {
      {UPDATE_PRENATAL, 0, "Idle (ready for update)|1|0|", 0},
      {UPDATE_ALIVE, 0, "Update is starting. Please wait...|1|0|", 0},
      {UPDATE_VERIFYING, 57, "Update in progress: 57&#37; done. Please wait...|1|57|", 57},
      {UPDATE_WORKING, 57, "Update in progress: 57&#37; done. Please wait...|1|57|", 57},
      {UPDATE_WORKING, 100, "Update in progress: 98&#37; done. Please wait...|1|98|", 98},
      {UPDATE_WAITING_FOR_RESTART, 100, "Update in progress: 99&#37; done. Please wait...|1|99|", 99},
      {UPDATE_RESTART, 100, "The device is restarting.|18|100|", 100},
      {42, 3, "|1|3|", 3},
  };
  for (const auto& row : cases) {
    char text[512];
    EXPECT_EQ(formatUpdateProgress(row.state, row.progress, "", text, sizeof text, nullptr), row.done) << row.state;
    EXPECT_STREQ(text, row.line) << row.state;
  }
}

TEST(UpdateProgress, ARefusalNamesItsReasonInert) {
  char text[512];
  formatUpdateProgress(UPDATE_ERROR, 0, "<b>incompatible</b>", text, sizeof text, nullptr);
  const std::string line = text;
  EXPECT_EQ(line.rfind("Update &lt;b&gt;incompatible&lt;/b&gt;:", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 5), "|1|0|");
}

class MonitorLogText : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.file("/var/moni/monitor");
    runShell("mkdir -p '" + dir_ + "/sub'");
    add("dev_00.log", "old line\n", 1000);
    add("dev_01.log", "new <script>alert(1)</script> & more\n", 2000);
    add("dev_02.log", "", 3000);
  }
  void add(const std::string& name, const std::string& text, time_t when) {
    const std::string file = dir_ + "/" + name;
    ASSERT_TRUE(writeWholeFile(file, text));
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
  }
  static void monitoring(HtmlStreamer* streamer) { writeMonitorLog(streamer, "Monitoring", "/var/moni/monitor"); }

  WebRoot root_;
  std::string dir_;
};

TEST_F(MonitorLogText, TextFormListsFilesNewestFirstUnchanged) {
  const std::string text = generate(monitoring, "/var/moni/monitor");
  EXPECT_EQ(text.rfind(" Monitoring ", 0), 0u) << text;
  EXPECT_NE(text.find("\n================================\n\n"), std::string::npos);
  const size_t newer = text.find("=== <dev_01.log> date:");
  const size_t older = text.find("=== <dev_00.log> date:");
  ASSERT_NE(newer, std::string::npos) << text;
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
  EXPECT_NE(text.find("size:0Kb \n\nnew <script>alert(1)</script> & more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dev_02.log"), std::string::npos) << "an empty file is left out";
  EXPECT_EQ(text.find("sub"), std::string::npos) << "a directory is left out";
}

TEST_F(MonitorLogText, HtmlFormKeepsTheLogInert) {
  const std::string html = generate(monitoring, "");
  EXPECT_EQ(html.rfind("<h4>  Monitoring ", 0), 0u) << html;
  EXPECT_NE(html.find("<pre><code>new &lt;script&gt;alert(1)&lt;/script&gt; &amp; more\n</code></pre><hr>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_LT(html.find("new &lt;script"), html.find("old line"));
}

// The answer of a request that posts data as the form's file field to page, from the device's own page.
std::string postFile(const std::string& page, const std::string& field, const std::string& data) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"a.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  const std::string text = "POST " + page + " HTTP/1.1\r\nHost: t\r\nOrigin: http://t\r\n"
                           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  DrivenRequest driven;
  std::thread client([&] { driven.send(text); });
  driven.run();
  client.join();
  return driven.answer();
}

HandlerResult setParamsHandler(HttpRequest* request) { return handleSetParamsCgi(request); }
const PageEntry settingsPages[] = {{"unused", 0, 1, nullptr}, {"/maintenance/setparams.cgi", 0, 0, setParamsHandler}};

// Other tasks set their volatile values (a port's owner, the button count) and commit them later: the device's
// own settings file loaded back still changed nothing, whatever such a value waits for its commit meanwhile.
TEST_F(SettingsText, TheDumpLoadedBackOverTheWebIsNoChangeWhileAVolatileValueWaitsForItsCommit) {
  ASSERT_TRUE(root_.add("/wait4.html", "<p id=\"message\">{DisplayMsg}</p>"));
  PageSet pages(settingsPages, 2);
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  ASSERT_TRUE(scope_.set("sys_contact", "Ann"));
  paramTable().commitChanges();
  const std::string text = generate(writeParamsText, root_.file("/etc/params.dat"));

  ASSERT_TRUE(scope_.set("button_cnt", savedText("button_cnt") == "7" ? "8" : "7"));
  const std::string same = postFile("/maintenance/setparams.cgi", "paramfile", text);
  EXPECT_NE(same.find("<p id=\"message\">No parameters have been changed.</p>"), std::string::npos) << same;
  EXPECT_EQ(same.find("restarting"), std::string::npos) << "nothing restarts" << same;

  std::string edited = text;
  edited.replace(edited.find("= Ann\r\n"), 7, "= Bob\r\n");
  const std::string changed = postFile("/maintenance/setparams.cgi", "paramfile", edited);
  EXPECT_NE(changed.find("Parameters are changed. Please wait."), std::string::npos) << changed;
  EXPECT_EQ(savedText("sys_contact"), "Bob");
  setActivePageSet(nullptr);
}

// An upload with refused lines beside valid ones: the valid ones are taken, and the answer names every line the
// device did not take, the login that the administrator's empty password keeps off among them.
TEST_F(SettingsText, AnUploadNamesTheLinesItRefused) {
  ASSERT_TRUE(root_.add("/wait4.html", "<p id=\"message\">{DisplayMsg}</p>{ErrMsg?<p id=\"errmsg\">{ErrMsg}</p>|}"));
  PageSet pages(settingsPages, 2);
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  ASSERT_TRUE(scope_.set("sys_contact", "Ann"));
  ASSERT_TRUE(scope_.set("sys_name", "box"));
  ASSERT_TRUE(scope_.set("admin_pwd", ""));
  ASSERT_TRUE(scope_.set("sessKeys", "off"));
  paramTable().commitChanges();
  const struct {
    std::string file;
    const char* contact;
    const char* named;
  } cases[] = {
      {"sys_contact = Bob\nsys_name = " + std::string(65, 'x') + "\nsecurity = 9\n", "Bob",
       "<p id=\"errmsg\">Not saved: sys_name: 0 to 64 characters; security: 1 to 4</p>"},
      {"sys_contact = Cy\nsessKeys = on\n", "Cy",
       "<p id=\"errmsg\">Not saved: sessKeys: the login cannot be switched on while the administrator has no "
       "password</p>"},
      // The reason is the value's own fault, not the length rule it keeps.
      {"sys_contact = Dee\nsys_name = a\tb\n", "Dee",
       "<p id=\"errmsg\">Not saved: sys_name: no line breaks, tabs or other control characters</p>"},
      // Lines loading passes over are named once each, before what was refused; a long list is cut short.
      {"no_such = 1\nsys_contact = Eve\n  wlan_x=2\nno_such = 3\nsys_name = " + std::string(65, 'x') + "\n", "Eve",
       "<p id=\"errmsg\">Not saved: no_such, wlan_x: not a setting of this device, ignored; sys_name: 0 to 64 "
       "characters</p>"},
      {"sys_contact = Flo\nu1=1\nu2=1\nu3=1\nu4=1\nu5=1\nu6=1\nu7=1\nu8=1\nu9=1\nu10=1\nu11=1\nu12=1\n", "Flo",
       "<p id=\"errmsg\">Not saved: u1, u2, u3, u4, u5, u6, u7, u8, u9, u10 and 2 more: not a setting of this device, "
       "ignored</p>"},
  };
  for (const auto& c : cases) {
    const std::string answer = postFile("/maintenance/setparams.cgi", "paramfile", c.file);
    EXPECT_NE(answer.find("Parameters are changed. Please wait."), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.named), std::string::npos) << answer;
    EXPECT_EQ(savedText("sys_contact"), c.contact);
  }
  EXPECT_EQ(savedText("sys_name"), "box");
  EXPECT_EQ(savedText("sessKeys"), "off");
  EXPECT_NE(readWholeFile(root_.file("/etc/params.dat")).find(" sessKeys = off\n"), std::string::npos);
  setActivePageSet(nullptr);
}

// An upload the device takes nothing from says why, and that nothing changed, not that the device restarts: a file
// that is no settings file, and a password line left empty, which keeps the stored password.
TEST_F(SettingsText, AnUploadThatChangesNothingSaysWhy) {
  ASSERT_TRUE(root_.add("/wait4.html", "<p id=\"message\">{DisplayMsg}</p>{ErrMsg?<p id=\"errmsg\">{ErrMsg}</p>|}"));
  PageSet pages(settingsPages, 2);
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  ASSERT_TRUE(scope_.set("sys_contact", "Ann"));
  ASSERT_TRUE(scope_.set("admin_pwd", "Stored-2026pw"));
  paramTable().commitChanges();
  const char* const invalid = "<p id=\"message\">Invalid parameter file. No parameters have been changed.</p>";
  const char* const unchanged = "<p id=\"message\">No parameters have been changed.</p>";
  const struct {
    std::string file;
    const char* named;
    const char* said;
  } cases[] = {
      {std::string("sys_contact = Bob\nsys_name = a\0b\n", 33), "Not saved: line 2 holds a NUL byte: a settings file is text",
       invalid},
      {"no_such_parameter = 1\n", "Not saved: no line names a parameter of this device", invalid},
      {"admin_pwd =\n", "Not saved: admin_pwd: an empty line keeps the stored password", unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string answer = postFile("/maintenance/setparams.cgi", "paramfile", c.file);
    EXPECT_NE(answer.find(c.said), std::string::npos) << answer;
    EXPECT_EQ(answer.find("restarting"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<p id=\"errmsg\">" + std::string(c.named) + "</p>"), std::string::npos) << answer;
    EXPECT_EQ(savedText("sys_contact"), "Ann");
    EXPECT_EQ(savedText("admin_pwd"), "Stored-2026pw");
  }
  setActivePageSet(nullptr);
}

// Update uploads refused by their header: the upload is shown the refusal and the update state stays idle.
HandlerResult checkHandler(HttpRequest* request) { return handleUpdateCheck(request); }
const PageEntry updatePages[] = {{"unused", 0, 1, nullptr}, {"/maintenance/updatecheck.html", 0, 0, checkHandler}};

TEST(UpdateUpload, HeadersThatDoNotFitTheUploadAreRefused) {
  HostRuleScope hosts(HostRuleScope::EVERY_HOST);
  WebRoot root;
  runShell("mkdir -p '" + root.file("/tmp") + "'");
  ASSERT_TRUE(root.add("/wait4.html", "{MetaAutoRefresh}<p id=\"message\">{DisplayMsg}</p>"));
  PageSet pages(updatePages, 2);
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  const auto image = [](uint32_t magic, uint32_t payload, size_t bytes) {
    UpdateImageHeader header(magic, UpdateImageHeader::TYPE_INITRAMFS);
    header.setPayloadLength(payload);
    std::string data(reinterpret_cast<const char*>(header.bytes().data()), UPDATE_HEADER_SIZE);
    data.resize(std::max(bytes, UPDATE_HEADER_SIZE), 'p');
    return data.substr(0, bytes);
  };
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"payload longer than the upload", image(UpdateImageHeader::MAGIC, 1000, UPDATE_HEADER_SIZE + 999)},
      {"shorter than a header", image(UpdateImageHeader::MAGIC, 0, 100)},
      {"no magic", image(0x12345678, 10, UPDATE_HEADER_SIZE + 10)},
  };
  for (const auto& row : cases) {
    const std::string answer = postFile("/maintenance/updatecheck.html", "image", row.data);
    EXPECT_NE(answer.find("Unrecognizable update file: the file is wrong or corrupted."), std::string::npos)
        << row.what << "\n" << answer;
    EXPECT_NE(answer.find("content=\"2; url=http://t/maintenance/update"), std::string::npos) << row.what << answer;
    EXPECT_LE(updateStateValue(), UPDATE_ERROR) << row.what << ": no update task started";
  }
  setActivePageSet(nullptr);
}

}  // namespace
