// Another site's page in a browser on the appliance's network cannot change the appliance: headless Chromium
// opens a page served from the peer namespace that loads a restart and a port disconnect as images and submits a
// hidden settings form. The settings file stays as it was, the program keeps running, the monitor log names the
// refusals; curl, which sends none of the browser's headers, still changes a setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const APP = "198.18.0.2";
const char* const SITE_PORT = "8000";

std::string attackPage() {
  const std::string app = std::string("http://") + APP;
  return "<!DOCTYPE html><html><body>\n"
         "<img src=\"" + app + "/maintenance/restart.cgi\">\n"
         "<img src=\"" + app + "/start.html?disconnect=1\">\n"
         "<form id=\"f\" method=\"post\" action=\"" + app + "/device/description.html\">\n"
         "<input name=\"action\" value=\"set\"><input name=\"sys_contact\" value=\"Mallory\">\n"
         "</form>\n"
         "<script>window.addEventListener('load', function () { document.getElementById('f').submit(); });"
         "</script>\n</body></html>\n";
}

TEST(CrossSite, AnotherSitesPageInABrowserChangesNothing) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"monitoring", "on"}, {"moniflags", "16"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(std::string("curl -s -m 2 -o /dev/null http://") + APP + "/start.html").status == 0; },
                      40))
      << app.standardError();

  const std::string out = artefactDir("xsite");
  const std::string site = out + "/site";
  runShell("mkdir -p '" + site + "'");
  ASSERT_TRUE(writeWholeFile(site + "/attack.html", attackPage()));
  const pid_t server = bed.startPeer({"/usr/bin/python3", "-m", "http.server", SITE_PORT, "--bind", bed.peerAddress(),
                                      "--directory", site},
                                     out + "/http-server.log");
  ASSERT_GT(server, 0);
  const std::string siteUrl = "http://" + bed.peerAddress() + ":" + SITE_PORT;
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -m 2 -o /dev/null " + siteUrl + "/attack.html").status == 0; }, 20));

  const std::string paramsFile = app.root() + "/etc/params.dat";
  const std::string before = readWholeFile(paramsFile);
  ASSERT_FALSE(before.empty());
  const pid_t pid = app.pid();

  const ShellRun browser = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/xsite_browser.py " +
                                      siteUrl + "/attack.html http://" + APP + "/ '" + out + "' 2>&1");
  ASSERT_EQ(browser.status, 0) << browser.output << readWholeFile(out + "/chromium.log");
  EXPECT_NE(readWholeFile(out + "/after.html").find("403 Forbidden"), std::string::npos)
      << readWholeFile(out + "/after.html");

  // Chromium sends Sec-Fetch-Site only to secure origins: over plain HTTP its Origin and Referer tell.
  for (const char* refusal : {"cross-site request (Origin) from ::ffff:", "for page /device/description.html.",
                              "cross-site request (Referer) from ::ffff:", "for page /maintenance/restart.cgi.",
                              "for page /start.html."})
    EXPECT_TRUE(app.waitForLog(refusal, 10)) << refusal << "\n" << app.monitorLog();
  // A restart that had been taken would have ended the program by now (it waits a few seconds).
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(pid, app.pid());
  EXPECT_TRUE(before == readWholeFile(paramsFile)) << "another site's form changed the settings file";
  bed.stopPeer(server);

  // A script's request names no other site and changes the setting as before.
  const ShellRun post = bed.inPeer(std::string("curl -s -i -m 10 --data-raw 'action=set&sys_contact=Trent' http://") +
                                   APP + "/device/description.html");
  EXPECT_EQ(post.output.compare(0, 15, "HTTP/1.1 200 OK"), 0) << post.output;
  EXPECT_NE(readWholeFile(paramsFile).find("sys_contact = Trent"), std::string::npos);
  // And the same post with another site's Origin is refused.
  const ShellRun forged = bed.inPeer(std::string("curl -s -i -m 10 -H 'Origin: http://other.example' "
                                                 "--data-raw 'action=set&sys_contact=Mallory' http://") +
                                     APP + "/device/description.html");
  EXPECT_EQ(forged.output.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << forged.output;
  EXPECT_EQ(readWholeFile(paramsFile).find("Mallory"), std::string::npos);
}

}  // namespace
