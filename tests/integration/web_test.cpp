// The web server of the running appliance, reached from the peer's side of the network.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

TEST(ApplianceWeb, AnswersOnPort80AndSavesItsSessionsAtTheEnd) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();

  ShellRun page;
  for (int i = 0; i < 50; ++i) {
    page = bed.inPeer("curl -s -i -m 5 http://198.18.0.2/");
    if (page.status == 0) break;
    usleep(200000);
  }
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(page.output.compare(0, 9, "HTTP/1.1 "), 0) << page.output;
  EXPECT_NE(page.output.find("\r\nServer: QZV HTTP Server\r\n"), std::string::npos) << page.output;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  EXPECT_EQ(access((app.root() + "/var/sessions.raw").c_str(), F_OK), 0) << "HTTPD saved its sessions when it ended";
}

// Streamed pages and downloads as a browser gets them. Free access (sessKeys off) opens the information pages.
TEST(ApplianceWeb, StreamedPagesArriveWholeAndDownloadsCarryTheirNames) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();

  ShellRun page;
  for (int i = 0; i < 50; ++i) {
    page = bed.inPeer("curl -s -i -m 10 http://198.18.0.2/info/usb");
    if (page.status == 0 && page.output.find("Population:") != std::string::npos) break;
    usleep(200000);
  }
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(page.output.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page.output;
  EXPECT_NE(page.output.find("<TABLE BORDER"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("</tbody></TABLE>\n<h4> Population:"), std::string::npos) << page.output;
  EXPECT_EQ(page.output.substr(page.output.size() - 6), "</h4>\n") << page.output;

  const ShellRun download = bed.inPeer("curl -s -i -m 10 http://198.18.0.2/bin/parameters");
  ASSERT_EQ(download.status, 0) << download.output;
  EXPECT_NE(download.output.find("Content-Type: application/octet-stream\r\nContent-disposition: attachment; filename="),
            std::string::npos)
      << download.output;
  EXPECT_NE(download.output.find("_parameters.txt"), std::string::npos) << download.output;
  const ShellRun text = bed.inPeer("curl -s -i -m 10 http://198.18.0.2/txt/parameters.txt");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Content-Type: text/plain"), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("Content-disposition"), std::string::npos) << text.output;
  // A file download arrives byte for byte under the device's name. The first start makes its certificate after the
  // web server has started serving: the download is asked for once TLS gives it.
  ASSERT_TRUE(waitForApplianceTls(bed)) << app.standardError();
  const ShellRun cert = bed.inPeer("curl -s -i -m 10 http://198.18.0.2/bin/cert_self.pem");
  ASSERT_EQ(cert.status, 0) << cert.output;
  EXPECT_NE(cert.output.find("Content-Type: application/octet-stream\r\nContent-disposition: attachment; filename=QZV-"),
            std::string::npos)
      << cert.output;
  EXPECT_NE(cert.output.find("_certssc.crt; charset=UTF-8\r\n"), std::string::npos) << cert.output;
  const std::string pem = readWholeFile(app.root() + "/etc/certs/cert_srv.pem");
  ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(cert.output.substr(cert.output.find("\r\n\r\n") + 4), pem);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// Idle connections by the hundred, plain and TLS, with the program's descriptor limit at 1024: the web server
// bounds its request tasks, so the program lives, the web server and the USB server still answer, and no task
// runs outside the task table.
TEST(ApplianceWeb, HundredsOfIdleConnectionsLeaveEveryServiceAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.openFiles = 1024;
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForApplianceTls(bed, 443)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed)) << app.standardError();

  const std::string idleScript = std::string(PVZ_SOURCE_DIR) + "/tests/support/idle_connections.py";
  const pid_t idle = bed.startPeer({"/usr/bin/python3", idleScript, kApplianceAddress, "300", "600"});
  ASSERT_GT(idle, 0);
  // Let the connections reach the server and the accepted ones sit there.
  sleep(3);

  ShellRun page;
  for (int i = 0; i < 30; ++i) {
    page = bed.inPeer("curl -s -i -m 5 http://198.18.0.2/start.html");
    if (page.status == 0 && page.output.compare(0, 9, "HTTP/1.1 ") == 0) break;
  }
  EXPECT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(page.output.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page.output;
  ShellRun tls = bed.inPeer("curl -s -k -o /dev/null -w '%{http_code}' -m 10 --retry 5 https://198.18.0.2/start.html");
  EXPECT_EQ(tls.output, "200") << tls.output;

  const ShellRun list = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --timeout 5000 " + kApplianceAddress + " list");
  EXPECT_EQ(list.status, 0) << list.output;

  bed.stopPeer(idle);
  EXPECT_TRUE(app.running()) << app.standardError();
  EXPECT_EQ(app.standardError().find("not accounted"), std::string::npos) << app.standardError();
  EXPECT_EQ(app.standardError().find("sigXXX"), std::string::npos) << app.standardError();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(30), 0) << app.standardError();
}

// A change of the network settings, which opens HTTPD's listeners again, comes while a request's head is half way
// in (HTTPD holds the connection until the head is whole): the request is still answered.
TEST(ApplianceWeb, NetworkSettingsChangeInTheMiddleOfARequestStillAnswersIt) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("curl -s -o /dev/null -m 5 http://198.18.0.2/").status == 0; }, 30));

  ShellRun answer;
  std::thread client([&] {
    answer = bed.inPeer("timeout 20 bash -c \"exec 3<>/dev/tcp/198.18.0.2/80; printf 'GET /start.html HTTP/1.1\\r\\n' >&3; "
                        "sleep 1.5; printf 'Host: 198.18.0.2\\r\\nConnection: close\\r\\n\\r\\n' >&3; "
                        "timeout 10 head -c 9 <&3\"");
  });
  // The connection is waiting for the rest of the head when the change comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const ShellRun post = app.simctl("post HTTPD 0x4000");
  client.join();
  ASSERT_EQ(post.status, 0) << post.output;
  EXPECT_EQ(answer.output, "HTTP/1.1 ") << "the connection ended without an answer";
}

// An appliance whose web login is on, as an attacker on the network meets it.
Appliance::Options withLogin() {
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", "Gate-2026pw"}};
  return options;
}

// A page name whose language part sits beside a dot segment, in any spelling a client may send it, leads out of
// no folder: neither to the templates' login page above "/help" nor to an administrator's page beside it.
TEST(ApplianceWeb, NoPageNameLeadsOutOfItsFolder) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withLogin());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  for (const char* uri :
       {"/help/.._de", "/help/%2e%2e_fr", "/help/%2E%2E%20it", "/help/._de./info/", "/device/.._kr"}) {
    SCOPED_TRACE(uri);
    const ShellRun answer = bed.inPeer(std::string("curl -s -i -m 10 --path-as-is 'http://198.18.0.2") + uri + "'");
    ASSERT_EQ(answer.status, 0) << answer.output;
    EXPECT_EQ(answer.output.compare(0, 13, "HTTP/1.1 404 "), 0) << answer.output;
  }
  const ShellRun help = bed.inPeer("curl -s -i -m 10 http://198.18.0.2/help/helpde.html");
  EXPECT_EQ(help.output.compare(0, 13, "HTTP/1.1 200 "), 0) << help.output;
}

// The cookies of a login over HTTPS are kept to HTTPS by the browser, so that they never cross the network in the
// clear; over plain HTTP, where the browser would drop such cookies, the login still works.
TEST(ApplianceWeb, ASessionCookieGivenOverHttpsIsSecure) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withLogin());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 443)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  const struct {
    const char* url;
    bool secure;
  } cases[] = {{"https://198.18.0.2/index.html", true}, {"http://198.18.0.2/index.html", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ShellRun answer = bed.inPeer(std::string("curl -k -s -i -m 10 ") + kCurlOwnPage +
                                       " --data-raw 'action=set&name=Admin&pwd=Gate-2026pw' " + c.url);
    ASSERT_EQ(answer.status, 0) << answer.output;
    const size_t at = answer.output.find("\r\nSet-Cookie: SessKey=");
    ASSERT_NE(at, std::string::npos) << answer.output;
    const std::string cookie = answer.output.substr(at + 2, answer.output.find("\r\n", at + 2) - at - 2);
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    // So is the proof that the browser logged in before.
    const size_t known = answer.output.find("\r\nSet-Cookie: KnownAdmin=");
    ASSERT_NE(known, std::string::npos) << answer.output;
    const std::string proof = answer.output.substr(known + 2, answer.output.find("\r\n", known + 2) - known - 2);
    EXPECT_EQ(proof.find("; Secure") != std::string::npos, c.secure) << proof;
    EXPECT_NE(proof.find("; HttpOnly; SameSite=Strict"), std::string::npos) << proof;
  }
}

namespace {

// The settings file as it stands: its inode and time of change tell a new write even of the same content.
std::string settingsFileState(const Appliance& app) {
  const std::string path = app.root() + "/etc/params.dat";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + "\n" + readWholeFile(path);
}

std::string savedLanguage(const Appliance& app) {
  const std::string text = readWholeFile(app.root() + "/etc/params.dat");
  const size_t at = text.find(" language = ");
  return at == std::string::npos ? "" : text.substr(at + 12, text.find('\n', at) - at - 12);
}

}  // namespace

// Another site's page may show the appliance's pages in any language, by a link or a hundred images, but only the
// appliance's own page changes the device's language; and a language chosen again writes nothing.
TEST(ApplianceWeb, OnlyTheAppliancesOwnPageSavesTheLanguageAndOnlyWhenItChanges) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withLogin());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_EQ(savedLanguage(app), "en");
  const std::string before = settingsFileState(app);

  const char* foreign[] = {"-H 'Sec-Fetch-Site: cross-site'", "-H 'Referer: http://elsewhere.example/'",
                           "-H 'Origin: http://elsewhere.example'", ""};
  for (const char* headers : foreign) {
    SCOPED_TRACE(headers);
    const ShellRun shown = bed.inPeer(std::string("curl -s -i -m 10 ") + headers + " http://198.18.0.2/index_fr.html");
    EXPECT_EQ(shown.output.compare(0, 13, "HTTP/1.1 200 "), 0) << shown.output;
    EXPECT_NE(shown.output.find("<html lang=\"fr\">"), std::string::npos) << shown.output;
    const ShellRun many = bed.inPeer(std::string("for i in $(seq 10); do for l in fr de; do ") +
                                     "curl -s -o /dev/null -m 10 " + headers +
                                     " http://198.18.0.2/index_$l.html || exit 1; done; done");
    ASSERT_EQ(many.status, 0) << many.output;
    EXPECT_EQ(settingsFileState(app), before) << "the settings file was written";
  }

  const std::string own =
      std::string("curl -s -o /dev/null -m 10 ") + kCurlOwnPage + " http://198.18.0.2/index_de.html";
  ASSERT_EQ(bed.inPeer(own).status, 0);
  EXPECT_EQ(savedLanguage(app), "de");
  const std::string chosen = settingsFileState(app);
  ASSERT_EQ(bed.inPeer("for i in $(seq 10); do " + own + " || exit 1; done").status, 0);
  EXPECT_EQ(settingsFileState(app), chosen) << "the same language was written again";
}

// After an address change the restart's wait page leads a browser that came by the old address to the new one,
// where the page answers once the appliance has started again; a browser that came by a name keeps the name.
TEST(ApplianceWeb, TheWaitPageOfAnAddressChangeLeadsToTheNewAddress) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Maple";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  const auto page = [&](const std::string& host, const std::string& words) {
    return bed.inPeer(std::string("curl -s -m 20 ") + kCurlOwnPage + " " + words + " http://" + host +
                      "/network/ipv4.html");
  };
  ASSERT_TRUE(waitFor([&] { return page("198.18.0.2", "-o /dev/null").status == 0; }, 40)) << app.standardError();

  const ShellRun changed = page("198.18.0.2", "--data 'action=set&ip_addr=198.18.0.6'");
  EXPECT_NE(changed.output.find("The device is restarting."), std::string::npos) << changed.output;
  EXPECT_NE(changed.output.find("content=\"10; url=http://198.18.0.6/network/ipv4"), std::string::npos)
      << changed.output;
  EXPECT_EQ(changed.output.find("url=http://198.18.0.2/"), std::string::npos) << changed.output;
  ASSERT_EQ(app.waitExit(60), 0) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  EXPECT_TRUE(waitFor([&] { return page("198.18.0.6", "").output.find("value=\"198.18.0.6\"") != std::string::npos; },
                      60))
      << app.standardError();

  // By the name localhost (a tunnel, say), which the new address does not change.
  const ShellRun named = page("198.18.0.6", "-H 'Host: localhost' --data 'action=set&ip_addr=198.18.0.7'");
  EXPECT_NE(named.output.find("content=\"10; url=http://localhost/network/ipv4"), std::string::npos) << named.output;
  EXPECT_EQ(app.waitExit(60), 0) << app.standardError();
}
