// Another site's page in a browser on the appliance's network cannot change the appliance: headless Chromium
// opens pages served from the peer namespace that load every changing route as an image, send changes with
// fetch(), submit forms into a frame and finally move the whole browser to a change, each with the referrer as the
// browser sends it and with it suppressed (the attribute, the page's policy), against the appliance's HTTP and
// HTTPS ports, with logins off and on. The settings file stays byte for byte as it was, the certificates stay, the
// program keeps running, the monitor log names the refusals; the appliance's own forms still save in the same
// browser, and a script with the header the README names still changes a setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const APP = "198.18.0.2";
const char* const SITE_PORT = "8000";
const char* const ADMIN_PASSWORD = "pvz-xsite-2026";

// What a page of another site can ask of the browser without a form: each is a change the appliance must refuse.
const char* const changingRoutes[] = {
    "/device/description.html?action=set&sys_contact=Mallory-img",
    "/start.html?action=set&sys_name=Mallory-img",
    "/info/cleancerts",
    "/maintenance/reset.cgi",
    "/maintenance/restart.cgi",
    "/security/certificate.html?delCer=1",
    "/txt/monilog?action=cleanup",
};

enum class Suppression { none, attribute, policy };

std::string htmlEscapedAmpersands(std::string text) {
  for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 5)) text.replace(at, 1, "&amp;");
  return text;
}

// The attack page against base ("http://198.18.0.2" or "https://..."): images, fetches (a GET with arguments and
// POSTs of a form, a restart, a key cleanup and a reset), a form posted into a frame, and last a move of the whole
// window, by a form POST (topPost) or a link with the arguments of a change.
std::string attackPage(const std::string& base, Suppression suppression, bool topPost) {
  const bool attribute = suppression == Suppression::attribute;
  const std::string policy = attribute ? " referrerpolicy=\"no-referrer\"" : "";
  const std::string rel = attribute ? " rel=\"noreferrer\"" : "";
  std::string page = "<!DOCTYPE html><html><head>";
  if (suppression == Suppression::policy) page += "<meta name=\"referrer\" content=\"no-referrer\">";
  page += "</head><body>\n";
  for (const char* route : changingRoutes)
    page += "<img" + policy + " src=\"" + htmlEscapedAmpersands(base + route) + "\">\n";
  page += "<iframe name=\"sink\" id=\"sink\"></iframe>\n<form id=\"framed\" method=\"post\" target=\"sink\"" + rel +
          " action=\"" + base + "/device/description.html\"><input name=\"action\" value=\"set\">"
          "<input name=\"sys_location\" value=\"Mallory-frame\"></form>\n";
  if (topPost) {
    page += "<form id=\"top\" method=\"post\"" + rel + " action=\"" + base + "/device/description.html\">"
            "<input name=\"action\" value=\"set\"><input name=\"sys_contact\" value=\"Mallory-top\"></form>\n";
  } else {
    page += "<a id=\"top\"" + policy + " href=\"" + base +
            "/device/description.html?action=set&amp;sys_name=Mallory-nav\">x</a>\n";
  }
  page += "<script>\n"
          "const base = '" + base + "';\n"
          "const options = {mode: 'no-cors', credentials: 'include'" +
          (attribute ? std::string(", referrerPolicy: 'no-referrer'") : std::string()) + "};\n"
          "function post(path, body) {\n"
          "  return fetch(base + path, Object.assign({method: 'POST', body: new URLSearchParams(body)}, options));\n"
          "}\n"
          "window.addEventListener('load', async function () {\n"
          "  await Promise.allSettled([\n"
          "    fetch(base + '/device/description.html?action=set&sys_contact=Mallory-fetch', options),\n"
          "    post('/device/description.html', 'action=set&sys_contact=Mallory-post'),\n"
          "    post('/maintenance/restart.cgi', 'x=1'), post('/info/cleancerts', 'x=1'),\n"
          "    post('/maintenance/reset.cgi', 'cold=1')]);\n"
          "  await new Promise(function (done) {\n"
          "    document.getElementById('sink').onload = done;\n"
          "    setTimeout(done, 1500);\n"
          "    document.getElementById('framed').submit();\n"
          "  });\n"
          "  document.getElementById('top')." + (topPost ? "submit" : "click") + "();\n"
          "});\n"
          "</script>\n</body></html>\n";
  return page;
}

std::string browserCommand(const std::string& out, const std::string& steps) {
  return "/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/xsite_browser.py '" + out + "' " + steps + " 2>&1";
}

class CrossSite : public ::testing::Test {
 protected:
  // The whole attack with logins off or on, then the appliance's own forms in the same kind of browser.
  void attackAndSave(NetnsBed& bed, bool login) {
    Appliance::Options options;
    options.params = {{"monitoring", "on"}, {"moniflags", "16"}};
    if (login) {
      options.params.emplace_back("sessKeys", "on");
      options.params.emplace_back("admin_pwd", ADMIN_PASSWORD);
    }
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    const std::string http = std::string("http://") + APP;
    const std::string https = std::string("https://") + APP;
    const auto answers = [&](const std::string& url) {
      return waitFor([&] { return bed.inPeer("curl -k -s -m 2 -o /dev/null " + url).status == 0; }, 40);
    };
    ASSERT_TRUE(answers(http + "/start.html")) << app.standardError();
    ASSERT_TRUE(answers(https + "/start.html")) << app.standardError();

    const std::string out = artefactDir(login ? "xsite-login" : "xsite");
    const std::string site = out + "/site";
    runShell("mkdir -p '" + site + "'");
    const std::string siteUrl = "http://" + bed.peerAddress() + ":" + SITE_PORT;
    std::string steps = login ? "login " + http + " Admin " + ADMIN_PASSWORD : "";
    int pages = 0;
    for (const std::string& base : {http, https}) {
      for (Suppression suppression : {Suppression::none, Suppression::attribute, Suppression::policy}) {
        for (bool topPost : {true, false}) {
          const std::string name = "attack" + std::to_string(++pages) + ".html";
          ASSERT_TRUE(writeWholeFile(site + "/" + name, attackPage(base, suppression, topPost)));
          steps += " attack " + siteUrl + "/" + name + " " + base + "/";
        }
      }
    }
    const pid_t server = bed.startPeer({"/usr/bin/python3", "-m", "http.server", SITE_PORT, "--bind",
                                        bed.peerAddress(), "--directory", site},
                                       out + "/http-server.log");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(answers(siteUrl + "/attack1.html"));

    const std::string paramsFile = app.root() + "/etc/params.dat";
    const std::string before = readWholeFile(paramsFile);
    ASSERT_FALSE(before.empty());
    const std::vector<std::string> keyFiles = {"/etc/certs/cert_srv.pem", "/etc/certs/cert_pkey.pem"};
    std::vector<std::string> keysBefore;
    for (const std::string& file : keyFiles) {
      keysBefore.push_back(readWholeFile(app.root() + file));
      ASSERT_FALSE(keysBefore.back().empty()) << file;
    }
    const std::string firstLogLine = app.monitorLog().substr(0, app.monitorLog().find('\n'));
    ASSERT_FALSE(firstLogLine.empty());
    const pid_t pid = app.pid();
    const auto attackStart = std::chrono::steady_clock::now();

    const ShellRun attacks = bed.inPeer(browserCommand(out + "/attacks", steps));
    bed.stopPeer(server);
    // A change that was taken (a restart, a reset) can leave the browser without an answer: the files tell more.
    EXPECT_EQ(attacks.status, 0) << attacks.output << readWholeFile(out + "/attacks/chromium.log");
    // The window's last move ends on the refusal.
    EXPECT_NE(readWholeFile(out + "/attacks/" + std::to_string(pages + (login ? 1 : 0)) + "-attack.html")
                  .find("403 Forbidden"),
              std::string::npos);

    for (const char* refusal : {"cross-site request (no same-origin header) from 198.18.0.1 ",
                                "cross-site request (Origin)",
                                "cross-site request (Referer)", "cross-site request (Sec-Fetch-Site)",
                                "for page /device/description.html.", "for page /start.html.",
                                "for page /info/cleancerts.", "for page /maintenance/reset.cgi.",
                                "for page /maintenance/restart.cgi.", "for page /security/certificate.html.",
                                "for page /txt/monilog."})
      EXPECT_TRUE(app.waitForLog(refusal, 10)) << refusal << "\n" << app.monitorLog();
    // A restart or reset that had been taken would have ended the program by now (each waits a few seconds).
    const double waited = secondsSince(attackStart);
    if (waited < 8) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>((8 - waited) * 1000)));
    EXPECT_TRUE(app.running()) << app.standardError();
    EXPECT_EQ(pid, app.pid());
    EXPECT_TRUE(before == readWholeFile(paramsFile)) << "another site's page changed the settings file:\n"
                                                     << readWholeFile(paramsFile);
    for (size_t i = 0; i < keyFiles.size(); ++i)
      EXPECT_TRUE(keysBefore[i] == readWholeFile(app.root() + keyFiles[i])) << keyFiles[i] << " changed or went";
    EXPECT_NE(app.monitorLog().find(firstLogLine), std::string::npos) << "the monitor log was cleaned";

    // The appliance's own form saves over either protocol, in a browser that comes from its own pages.
    std::string own = login ? "login " + http + " Admin " + ADMIN_PASSWORD : "";
    own += " save " + http + " sys_contact Own-http save " + https + " sys_descr Own-https";
    const ShellRun saves = bed.inPeer(browserCommand(out + "/own", own));
    ASSERT_EQ(saves.status, 0) << saves.output << readWholeFile(out + "/own/chromium.log");
    const std::string saved = readWholeFile(paramsFile);
    EXPECT_NE(saved.find("sys_contact = Own-http"), std::string::npos) << saved;
    EXPECT_NE(saved.find("sys_descr = Own-https"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Mallory"), std::string::npos) << saved;
    EXPECT_EQ(pid, app.pid());
    writeWholeFile(out + "/monitor.log", app.monitorLog());
  }
};

TEST_F(CrossSite, AnotherSitesPageChangesNothingWithLoginsOff) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  attackAndSave(bed, false);
}

TEST_F(CrossSite, AnotherSitesPageChangesNothingWithLoginsOn) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  attackAndSave(bed, true);
}

// A script changes a setting with the header the README names; without it, or with another site's Origin, the
// change is refused.
TEST_F(CrossSite, AScriptChangesSettingsWithTheDocumentedHeader) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string page = std::string(" http://") + APP + "/device/description.html";
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -m 2 -o /dev/null" + page).status == 0; }, 40))
      << app.standardError();
  const std::string paramsFile = app.root() + "/etc/params.dat";
  struct Case {
    const char* words;
    const char* value;
    bool taken;
  };
  const Case cases[] = {
      {"", "Plain", false},
      {"-H 'Origin: http://other.example'", "Foreign", false},
      {"-H 'Referer: http://other.example/'", "Elsewhere", false},
      {kCurlOwnPage, "Trent", true},
      {"-H 'Origin: http://198.18.0.2'", "Victor", true},
  };
  for (const Case& c : cases) {
    const ShellRun post = bed.inPeer(std::string("curl -s -i -m 10 ") + c.words +
                                     " --data-raw 'action=set&sys_contact=" + c.value + "'" + page);
    EXPECT_EQ(post.output.compare(0, 15, c.taken ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Fo"), 0) << c.words << post.output;
    EXPECT_EQ(readWholeFile(paramsFile).find(std::string("sys_contact = ") + c.value) != std::string::npos, c.taken)
        << c.words;
  }
}

// A logout is no change another site could abuse: asked for from a bookmark or a typed address (no header, or
// "Sec-Fetch-Site: none"), from another site's link, or from the appliance's own, it ends the session whose cookie
// it carries and shows the login page.
TEST_F(CrossSite, ALogoutEndsItsSessionHoweverItIsAskedFor) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", ADMIN_PASSWORD}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string base = std::string(" 'http://") + APP;
  const auto answers = [&] { return bed.inPeer("curl -s -m 2 -o /dev/null" + base + "/index.html'").status == 0; };
  ASSERT_TRUE(waitFor(answers, 40)) << app.standardError();
  const auto statusOf = [](const ShellRun& run) { return run.output.substr(0, run.output.find("\r\n")); };
  const char* ways[] = {"-H 'Sec-Fetch-Site: none'", "",
                        "-H 'Sec-Fetch-Site: cross-site' -H 'Referer: http://elsewhere.example/'", kCurlOwnPage};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    const ShellRun login = bed.inPeer(std::string("curl -s -i -m 10 ") + kCurlOwnPage +
                                      " --data-raw 'action=set&name=Admin&pwd=" + ADMIN_PASSWORD + "'" + base +
                                      "/index.html'");
    const size_t at = login.output.find("Set-Cookie: SessKey=");
    ASSERT_NE(std::string::npos, at) << login.output;
    const std::string cookie = " -b '" + login.output.substr(at + 12, login.output.find(';', at) - at - 12) + "'";
    ASSERT_EQ("HTTP/1.1 200 OK", statusOf(bed.inPeer("curl -s -i -m 10" + cookie + base + "/start.html'")));
    const ShellRun logout = bed.inPeer(std::string("curl -s -i -m 10 ") + way + cookie + base + "/exit.html'");
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf(logout)) << logout.output;
    EXPECT_NE(std::string::npos, logout.output.find("id=\"login\"")) << logout.output;
    const ShellRun after = bed.inPeer("curl -s -i -m 10" + cookie + base + "/start.html'");
    EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", statusOf(after)) << after.output;
    EXPECT_NE(std::string::npos, after.output.find("\r\nLocation: /index_")) << after.output;
  }
}

}  // namespace
