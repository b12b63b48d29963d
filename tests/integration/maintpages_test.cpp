// The maintenance pages of the running appliance from the peer's side: the settings file downloaded and loaded
// back, the monitor log as a page and as a file, the reset with its restart, and in a browser the settings upload
// and the firmware update from refusal to cold restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const appAddress = "198.18.0.2";
const std::string base = std::string("http://") + appAddress;

ShellRun curl(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " " + words);
}

bool webUp(NetnsBed& bed) {
  return waitFor([&] { return curl(bed, base + "/start.html -o /dev/null").status == 0; }, 30);
}

// Uploads file as the form's file field to page; the answer's body.
std::string upload(NetnsBed& bed, const std::string& page, const std::string& field, const std::string& file) {
  return curl(bed, "-F '" + field + "=@" + file + "' " + base + page).output;
}

// The last non-empty line of text.
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t start = text.find_last_of('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// Free access: curl alone. A settings file loaded back changes nothing, an edited one just its line; the monitor
// log shows its newest line on the page and in the file; a reset removes the settings and restarts cold.
TEST(MaintenancePages, SettingsFileRoundTripMonitorLogAndReset) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sys_contact", "Ann"}, {"monitoring", "on"}, {"moniflags", "31"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  TempDir work;
  // A setting saved once, so that the settings file is the device's own.
  curl(bed, "--data-raw 'action=set&sys_descr=Rack+4' " + base + "/device/description.html -o /dev/null");
  const std::string paramsFile = app.root() + "/etc/params.dat";
  ASSERT_TRUE(waitFor([&] { return readWholeFile(paramsFile).find("Rack 4") != std::string::npos; }, 10));
  const std::string before = readWholeFile(paramsFile);

  const std::string downloaded = work.file("parameters.txt");
  const ShellRun got = curl(bed, "-D " + work.file("head.txt") + " -o " + downloaded + " " + base + "/bin/parameters");
  ASSERT_EQ(got.status, 0);
  const std::string text = readWholeFile(downloaded);
  EXPECT_NE(readWholeFile(work.file("head.txt")).find("parameters.txt"), std::string::npos) << "an attachment";
  EXPECT_NE(text.find("= Ann\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(" life "), std::string::npos) << "no read-only value";

  const std::string same = upload(bed, "/maintenance/setparams.cgi", "paramfile", downloaded);
  EXPECT_NE(same.find("No parameters have been changed."), std::string::npos) << same << app.monitorLog();
  EXPECT_EQ(same.find("Invalid parameter file"), std::string::npos) << "the device's own file" << same;
  EXPECT_EQ(same.find("restarting"), std::string::npos) << "nothing restarts" << same;
  EXPECT_EQ(readWholeFile(paramsFile), before);
  EXPECT_TRUE(app.running());

  EXPECT_EQ(same.find("not a setting of this device"), std::string::npos) << same;

  // The edited line is taken; lines that name no setting of this device are named as ignored.
  std::string edited = text;
  const size_t at = edited.find("= Ann\r\n");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 7, "= Bea <b>\r\n");
  edited += "no_such_setting = 1\r\nsys_contact_old = Cy\r\n";
  ASSERT_TRUE(writeWholeFile(work.file("edited.txt"), edited));
  const std::string changed = upload(bed, "/maintenance/setparams.cgi", "paramfile", work.file("edited.txt"));
  EXPECT_NE(changed.find("Parameters are changed. Please wait."), std::string::npos) << changed;
  EXPECT_NE(changed.find("no_such_setting, sys_contact_old: not a setting of this device, ignored"), std::string::npos)
      << changed;
  std::string expected = before;
  const size_t line = expected.find("sys_contact = Ann\n");
  ASSERT_NE(line, std::string::npos) << expected;
  expected.replace(line, 18, "sys_contact = Bea <b>\n");
  EXPECT_EQ(readWholeFile(paramsFile), expected) << "just the edited line";

  // Not a settings file at all: refused, nothing read.
  ASSERT_TRUE(writeWholeFile(work.file("binary.bin"), std::string("sys_contact = Eve\n\0\x01", 20)));
  const std::string binary = upload(bed, "/maintenance/setparams.cgi", "paramfile", work.file("binary.bin"));
  EXPECT_NE(binary.find("Invalid parameter file."), std::string::npos) << binary;
  EXPECT_EQ(readWholeFile(paramsFile), expected);

  const std::string list = curl(bed, base + "/maintenance/showparams.html").output;
  EXPECT_NE(list.find("<th scope=\"row\">sys_contact</th><td>Bea &lt;b&gt;</td>"), std::string::npos) << list;

  // A visitor from the peer's IPv4 address is logged by that address, as the pages show it.
  EXPECT_TRUE(app.waitForLog(std::string(bed.peerAddress().substr(0, bed.peerAddress().find('/'))) +
                                 " is visiting page /maintenance/showparams.html",
                             10))
      << app.monitorLog();
  EXPECT_EQ(app.monitorLog().find("::ffff:"), std::string::npos) << app.monitorLog();

  // The monitor log: the setting change above is its newest line by now.
  ASSERT_TRUE(app.waitForLog("Bea", 10)) << app.monitorLog();
  const std::string newest = lastLine(app.monitorLog());
  ASSERT_FALSE(newest.empty());
  const std::string page = curl(bed, base + "/txt/monilog").output;
  EXPECT_EQ(page.rfind("<h4>  Monitoring ", 0), 0u) << page.substr(0, 300);
  std::string inert = newest;
  for (size_t p = 0; (p = inert.find('<', p)) != std::string::npos;) inert.replace(p, 1, "&lt;");
  for (size_t p = 0; (p = inert.find('>', p)) != std::string::npos;) inert.replace(p, 1, "&gt;");
  EXPECT_NE(page.find(inert), std::string::npos) << newest << "\n" << page;
  EXPECT_EQ(page.find("Bea <b>"), std::string::npos) << "log text is inert on the page";
  const std::string file = curl(bed, base + "/bin/monilog").output;
  EXPECT_NE(file.find("=== <"), std::string::npos) << file.substr(0, 300);
  EXPECT_NE(file.find(newest), std::string::npos) << newest;

  // Clean-up: every file goes, a fresh one takes the next lines; the answer says monitoring goes on.
  const std::string monitorDir = app.root() + "/var/moni/monitor";
  const std::string cleaned = curl(bed, "--data-raw 'action=cleanup' " + base + "/txt/monilog").output;
  EXPECT_NE(cleaned.find("All logs are deleted, monitoring is still active."), std::string::npos) << cleaned;
  EXPECT_NE(cleaned.find("content=\"4; url=http://198.18.0.2/device/monitor"), std::string::npos) << cleaned;
  EXPECT_EQ(app.monitorLog().find(newest), std::string::npos) << "the old lines are gone";
  EXPECT_EQ(runShell("ls '" + monitorDir + "' | wc -l").output, "1\n") << runShell("ls -l '" + monitorDir + "'").output;
  curl(bed, "--data-raw 'action=set&sys_descr=Rack+5' " + base + "/device/description.html -o /dev/null");
  EXPECT_TRUE(app.waitForLog("Rack 5", 10)) << "the new file takes the log";
  EXPECT_EQ(runShell("stat -c %a '" + monitorDir + "'/*").output, "644\n") << "written by the program alone";

  // The update page while idle, and its state line.
  EXPECT_NE(curl(bed, base + "/maintenance/update.html").output.find("Idle (ready for update)"), std::string::npos);
  EXPECT_EQ(curl(bed, base + "/maintenance/updatestate.html").output, "Idle (ready for update)|1|0|\r\n\r\n");
  // The state of now: no cache keeps it (a browser showed one in another language from its cache).
  const std::string stateHead = curl(bed, "-o /dev/null -D - " + base + "/maintenance/updatestate.html").output;
  EXPECT_NE(stateHead.find("Cache-Control: no-cache\r\n"), std::string::npos) << stateHead;
  EXPECT_EQ(stateHead.find(" 1970 "), std::string::npos) << stateHead;

  // The reset goes through the cold restart: the settings file goes, the program ends with 2 after its delay.
  const auto start = std::chrono::steady_clock::now();
  const std::string reset = curl(bed, "--data-raw 'cold=1' " + base + "/maintenance/reset.cgi").output;
  EXPECT_NE(reset.find("The device is restarting."), std::string::npos) << reset;
  EXPECT_NE(reset.find("content=\"20; url=http://198.18.0.2/start"), std::string::npos) << reset;
  EXPECT_FALSE((access(paramsFile.c_str(), F_OK) == 0));
  EXPECT_EQ(app.waitExit(30), 2) << app.standardError();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 3.9) << "the wait page needs its delay to reach the browser";
  EXPECT_FALSE((access(paramsFile.c_str(), F_OK) == 0)) << "nothing saved the old values back";
}

// A text setting is one line of printable characters: a line break sent by a form or in an uploaded file is
// refused with a message, so no downloaded settings file, saved file or log line shows a line it did not have.
TEST(MaintenancePages, LineBreaksInTextSettingsForgeNoLines) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sys_descr", "Rack 4"}, {"sys_contact", "Ann"}, {"monitoring", "on"}, {"moniflags", "31"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  TempDir work;
  const std::string paramsFile = app.root() + "/etc/params.dat";

  const std::string answer =
      curl(bed, "--data-raw 'action=set&sys_descr=A%0Aadmin_name%20%3D%20Mallory' " + base + "/device/description.html")
          .output;
  EXPECT_NE(answer.find("Not saved: Description: no line breaks, tabs or other control characters"), std::string::npos)
      << answer;
  const ShellRun got = curl(bed, "-o " + work.file("parameters.txt") + " " + base + "/bin/parameters");
  ASSERT_EQ(got.status, 0);
  const std::string text = readWholeFile(work.file("parameters.txt"));
  EXPECT_EQ(text.find("Mallory"), std::string::npos) << text;
  EXPECT_NE(text.find("= Rack 4\r\n"), std::string::npos) << text;

  // A CR inside a line of an uploaded file reaches the parameter and is refused there; the other lines apply.
  ASSERT_TRUE(writeWholeFile(work.file("forged.txt"), "sys_descr = A\rsessKeys = off\nsys_contact = Bea\n"));
  const std::string loaded = upload(bed, "/maintenance/setparams.cgi", "paramfile", work.file("forged.txt"));
  EXPECT_NE(loaded.find("Parameters are changed. Please wait."), std::string::npos) << loaded;
  ASSERT_TRUE(waitFor([&] { return readWholeFile(paramsFile).find("= Bea\n") != std::string::npos; }, 10));
  const std::string saved = readWholeFile(paramsFile);
  EXPECT_NE(saved.find("sys_descr = Rack 4\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Mallory"), std::string::npos) << saved;
  EXPECT_TRUE(app.waitForLog("Not set: sys_descr: no line breaks, tabs or other control characters", 10))
      << app.monitorLog();
  EXPECT_EQ(app.monitorLog().find("Mallory"), std::string::npos) << app.monitorLog();
}

// In a browser, logged in: a settings file loaded on the backup page, an unsigned image refused by the update page,
// a signed one followed through its progress to the cold restart.
TEST(MaintenancePages, BrowserLoadsSettingsAndUpdatesTheFirmware) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  const char* const password = "pvz-maint-2026";
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", password}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();

  TempDir work;
  runShell("chmod 755 '" + work.path() + "'");
  const std::string settings = work.file("settings.txt");
  ASSERT_TRUE(writeWholeFile(settings, " sys_contact = Browser Bob\r\n"));
  std::mt19937 generator(34);
  std::string payload(4 * 1024 * 1024, '\0');
  for (char& c : payload) c = static_cast<char>(generator() & 0xff);
  ASSERT_TRUE(writeWholeFile(work.file("payload"), payload));
  const std::string tool = PVZ_FWIMAGE_BINARY;
  const std::string signedImage = work.file("signed.img");
  const std::string unsignedImage = work.file("unsigned.img");
  ShellRun made = runShell(tool + " build --model Juniper --version 3.2.1 --key " PVZ_SOURCE_DIR
                                  "/tests/keys/update-test.key " + work.file("payload") + " " + signedImage);
  ASSERT_EQ(made.status, 0) << made.output;
  made = runShell(tool + " build --model Juniper --version 3.2.2 --unsigned " + work.file("payload") + " " +
                  unsignedImage);
  ASSERT_EQ(made.status, 0) << made.output;

  const std::string out = artefactDir("maintpages");
  const ShellRun browser = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/maint_browser.py " + base +
                                      " Admin " + password + " " + settings + " " + unsignedImage + " " +
                                      signedImage + " '" + out + "' 2>&1");
  ASSERT_EQ(browser.status, 0) << browser.output << readWholeFile(out + "/chromium.log");
  const auto page = [&](const char* name) { return readWholeFile(out + "/" + name + ".html"); };

  EXPECT_NE(page("1-backup").find("id=\"paramfile\""), std::string::npos) << page("1-backup");
  EXPECT_NE(page("1-backup").find("id=\"wdavstate\">Init"), std::string::npos) << "the WebDAV client's state";
  EXPECT_NE(page("2-settings-loaded").find("Parameters are changed. Please wait."), std::string::npos)
      << page("2-settings-loaded");
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("sys_contact = Browser Bob\n"), std::string::npos);
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("admin_pwd"), std::string::npos)
      << "the password stays: the file held none";
  EXPECT_NE(page("3-update-idle").find("Idle (ready for update)"), std::string::npos);
  const std::string refused = page("4-unsigned-refused");
  EXPECT_NE(refused.find("Error:7"), std::string::npos) << refused;
  EXPECT_NE(refused.find("id=\"flasherinfo\""), std::string::npos) << refused;
  EXPECT_NE(page("5-update-verified").find("Update file is verified. Please wait..."), std::string::npos)
      << page("5-update-verified");
  const std::string done = page("6-update-done");
  EXPECT_TRUE(done.find("99% done") != std::string::npos || done.find("The device is restarting.") != std::string::npos)
      << done << readWholeFile(out + "/progress.txt");
  EXPECT_NE(done.find("Version:3.2.1"), std::string::npos) << done;

  EXPECT_EQ(app.waitExit(30), 2) << "the update ends in a cold restart\n" << app.standardError();
  const std::string flash = readWholeFile(app.root() + "/dev/mtdblock1");
  EXPECT_EQ(flash.compare(4, 128 + payload.size(), readWholeFile(signedImage), 0, 128 + payload.size()), 0)
      << "the signed image was written";
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  for (const char* shot : {"1-backup", "2-settings-loaded", "4-unsigned-refused", "5-update-verified", "6-update-done"})
    EXPECT_GT(readWholeFile(out + "/" + shot + ".png").size(), 1000u) << shot;
}

}  // namespace
