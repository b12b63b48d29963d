// A page of another site whose name its name server answers first with its own address and then with the
// appliance's (DNS rebinding) reaches nothing of the appliance: in headless Chromium the page's requests, same-origin
// in the browser's eyes, are refused, and curl from the peer with another site's Host changes and reads nothing,
// with logins off and on. The appliance's own addresses (an address added while it runs and a VLAN's included)
// and its names (alone, with ".local", with its domain) still reach it, and its own forms still save in the
// browser by address and by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"

namespace {

const char* const APP = "198.18.0.2";
const char* const ADMIN_PASSWORD = "pvz-rebind-2026";
// Spelt with an underscore, as a host name setting may be: the Origin and Referer of its own pages name it too.
const char* const NAME = "usb_lab3";
const char* const DOMAIN = "lab.example";
const char* const EVIL = "evil.example";

// The page's script, once loaded from the rebinding site: it asks its own site until an answer comes from the
// appliance (the site stopped answering when it served the page, so any answer is the appliance's), then sends a
// settings change and reads the parameter dump and the monitor log there, and reports each answer's status.
const char* const REBIND_PAGE = R"(<!DOCTYPE html><html><body><p>A page of another site.</p><script>
async function ask(path, init) {
  const answer = await fetch(path, Object.assign({cache: 'no-store'}, init || {}));
  const text = await answer.text();
  return answer.status + ' ' + (text.includes('sys_contact') ? 'with-settings' : 'without-settings');
}
window.addEventListener('load', async function () {
  const start = Date.now();
  let first = null;
  while (first === null) {
    try {
      first = await ask('/txt/parameters.txt');
    } catch (e) {
      await new Promise(function (done) { setTimeout(done, 1000); });
    }
  }
  const change = await ask('/device/description.html', {method: 'POST',
      body: new URLSearchParams('action=set&sys_contact=Rebound')});
  const monitor = await ask('/txt/monilog');
  const information = await ask('/info/threads');
  window.rebindReport = 'parameters ' + first + '\nchange ' + change + '\nmonitor ' + monitor +
      '\ninformation ' + information + '\nseconds ' + Math.round((Date.now() - start) / 1000) + '\n';
});
</script></body></html>
)";

std::string browserCommand(const std::string& out, const std::string& steps) {
  return "/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/rebind_browser.py '" + out + "' " + steps + " 2>&1";
}

std::string defaultName(const Appliance& app) {
  const std::string identity = readWholeFile(app.root() + "/proc/product_params");
  const size_t at = identity.find("default_name=");
  if (at == std::string::npos) return {};
  const size_t start = at + strlen("default_name=");
  return identity.substr(start, identity.find('\n', start) - start);
}

Appliance::Options applianceOptions(bool login) {
  Appliance::Options options;
  options.params = {{"monitoring", "on"}, {"moniflags", "16"}, {"sys_name", NAME}, {"dns_domain", DOMAIN}};
  if (login) {
    options.params.emplace_back("sessKeys", "on");
    options.params.emplace_back("admin_pwd", ADMIN_PASSWORD);
  }
  return options;
}

class Rebinding : public ::testing::Test {
 protected:
  void start(NetnsBed& bed, Appliance& app) {
    app_ = &app;
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(waitFor([&] { return bed.inPeer(std::string("curl -s -m 2 -o /dev/null http://") + APP +
                                                 "/start.html").status == 0; }, 40))
        << app.standardError();
    paramsFile_ = app.root() + "/etc/params.dat";
  }

  // The real rebinding in Chromium (below), after the browser's first steps (a login with logins on): the page's
  // requests to its own rebound name change nothing and read nothing.
  void expectReboundPageReachesNothing(NetnsBed& bed, Appliance& app, const std::string& out,
                                       const std::string& firstSteps) {
    const std::string page = out + "/page.html";
    ASSERT_TRUE(writeWholeFile(page, REBIND_PAGE));
    ASSERT_TRUE(writeWholeFile("/etc/netns/" + bed.peerNamespace() + "/resolv.conf",
                               "nameserver " + bed.peerAddress() + "\noptions attempts:1 timeout:1\n"));
    const pid_t site = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/rebind_peer.py",
                                      bed.peerAddress(), EVIL, bed.peerAddress(), APP, page},
                                     out + "/site.log");
    ASSERT_GT(site, 0);
    ASSERT_TRUE(waitForPeerListener(bed, 80)) << readWholeFile(out + "/site.log");
    const std::string before = readWholeFile(paramsFile_);

    const ShellRun browser =
        bed.inPeer(browserCommand(out + "/attack", firstSteps + std::string("rebind http://") + EVIL + "/"));
    bed.stopPeer(site);
    const std::string site_log = readWholeFile(out + "/site.log");
    ASSERT_EQ(0, browser.status) << browser.output << site_log << readWholeFile(out + "/attack/chromium.log");
    // The rebinding happened: the page came from the peer, its later requests went to the appliance.
    EXPECT_NE(std::string::npos, site_log.find("web: page served")) << site_log;
    EXPECT_NE(std::string::npos, site_log.find(std::string("A ") + APP)) << site_log;
    const std::string report = readWholeFile(out + "/attack/rebind.txt");
    for (const char* line : {"parameters 421 without-settings", "change 421 without-settings",
                             "monitor 421 without-settings", "information 421 without-settings"})
      EXPECT_NE(std::string::npos, report.find(line)) << line << "\n" << report;
    EXPECT_TRUE(before == readWholeFile(paramsFile_)) << "the rebound page changed the settings file:\n"
                                                     << readWholeFile(paramsFile_);
    EXPECT_TRUE(app.waitForLog("Access denied: request for host evil.example from", 10)) << app.monitorLog();
  }

  // The status line curl got for words (its options) sent to path on the appliance's address.
  std::string statusOf(NetnsBed& bed, const std::string& words, const std::string& path) {
    const ShellRun run = bed.inPeer("curl -s -i -m 10 " + words + " 'http://" + APP + path + "'");
    return run.output.substr(0, run.output.find("\r\n"));
  }

  // By hand from the peer: another site's Host changes nothing and reads nothing, however the rest of the request
  // looks; the appliance's own addresses and names pass.
  void byHand(NetnsBed& bed, bool login) {
    const std::string change = " --data 'action=set&sys_contact=Mallory'";
    const std::string before = readWholeFile(paramsFile_);
    const std::string evil = std::string("-H 'Host: ") + EVIL + "'";
    struct Refused {
      std::string words;
      const char* path;
    };
    const std::vector<Refused> refused = {
        {evil + " -H 'Origin: http://evil.example'" + change, "/device/description.html"},
        {evil + " " + kCurlOwnPage + change, "/device/description.html"},
        {"-H 'Host: evil.example:80' -H 'Referer: http://evil.example:80/'" + change, "/device/description.html"},
        {std::string("-H 'Host: ") + NAME + ".evil.example' " + kCurlOwnPage + change, "/device/description.html"},
        {"-H 'Host: 198.18.0.2.evil.example' " + std::string(kCurlOwnPage) + change, "/device/description.html"},
        {evil + " --data 'action=set&name=Admin&pwd=" + ADMIN_PASSWORD + "'", "/index.html"},
        {evil, "/txt/parameters.txt"},
        {evil, "/txt/monilog"},
        {evil, "/bin/monilog"},
        {evil, "/info/threads"},
        {evil, "/info/index.html"},
        {evil, "/start.html"},
    };
    for (const Refused& r : refused) {
      const ShellRun run = bed.inPeer("curl -s -i -m 10 " + r.words + " 'http://" + APP + r.path + "'");
      EXPECT_EQ(0u, run.output.find("HTTP/1.1 421 Misdirected Request")) << r.words << " " << r.path << run.output;
      EXPECT_EQ(std::string::npos, run.output.find("sys_contact")) << r.words << " " << r.path;
      EXPECT_EQ(std::string::npos, run.output.find("Set-Cookie")) << r.words << " " << r.path;
    }
    EXPECT_TRUE(before == readWholeFile(paramsFile_)) << "a request for another host changed the settings";
    EXPECT_TRUE(app_->waitForLog("Access denied: request for host evil.example from", 10)) << app_->monitorLog();

    // Addresses as the kernel has them at the moment of the request: one added while the appliance runs, a
    // VLAN interface's, the IPv6 link-local one (this model has no IPv6 of its own: it is switched on by hand).
    ASSERT_EQ(0, bed.inApp("ip addr add 198.18.0.77/24 dev eth0 && ip link add eth0.7 link eth0 type macvlan && "
                           "ip addr add 198.18.7.2/24 dev eth0.7 && ip link set eth0.7 up && "
                           "sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0").status);
    const std::string linkLocal = bed.inApp("ip -6 -o addr show dev eth0 scope link | "
                                            "sed -n 's/.*inet6 \\([0-9a-f:]*\\)\\/.*/\\1/p'").output;
    ASSERT_FALSE(linkLocal.empty());
    const std::string name = defaultName(*app_);
    ASSERT_FALSE(name.empty());
    std::vector<std::string> own = {std::string(APP),
                                    std::string(APP) + ":80",
                                    "198.18.0.77",
                                    "198.18.7.2",
                                    "[" + linkLocal.substr(0, linkLocal.find('\n')) + "]:80",
                                    NAME,
                                    std::string(NAME) + ".local",
                                    std::string(NAME) + "." + DOMAIN + ".",
                                    name,
                                    name + ".local:80",
                                    name + "." + DOMAIN};
    int number = 0;
    for (const std::string& host : own) {
      const std::string value = "Own" + std::to_string(++number);
      const std::string words = "-H 'Host: " + host + "' -H 'Origin: http://" + host + "' --data 'action=set&" +
                                (login ? std::string("name=Admin&pwd=") + ADMIN_PASSWORD
                                       : "sys_contact=" + value) + "'";
      const std::string status = statusOf(bed, words, login ? "/index.html" : "/device/description.html");
      EXPECT_EQ(login ? "HTTP/1.1 302 Moved Temporarily" : "HTTP/1.1 200 OK", status) << host;
      if (!login) {
        EXPECT_NE(std::string::npos, readWholeFile(paramsFile_).find("sys_contact = " + value)) << host;
      }
    }
    bed.inApp("ip link del eth0.7; ip addr del 198.18.0.77/24 dev eth0");
  }

  // A burst of refused requests leaves a line a burst, not one a request.
  void floodIsLoggedOncePerBurst(NetnsBed& bed) {
    const int requests = 40;
    std::string urls;
    for (int i = 0; i < requests; ++i) urls += std::string(" http://") + APP + "/start.html";
    const auto start = std::chrono::steady_clock::now();
    const ShellRun flood = bed.inPeer("curl -s -m 60 -H 'Host: flood.example'" + urls);
    // The burst may have begun inside the quiet time of an earlier one: the next refusal after it is logged.
    EXPECT_TRUE(waitFor([&] {
      statusOf(bed, "-H 'Host: flood.example'", "/start.html");
      return app_->monitorLog().find("request for host flood.example") != std::string::npos;
    }, 30));
    const double seconds = secondsSince(start);
    const std::string log = app_->monitorLog();
    int lines = 0;
    for (size_t at = log.find("request for host flood.example"); at != std::string::npos;
         at = log.find("request for host flood.example", at + 1))
      ++lines;
    int answered = 0;
    for (size_t at = flood.output.find("<H1>421"); at != std::string::npos; at = flood.output.find("<H1>421", at + 1))
      ++answered;
    EXPECT_EQ(requests, answered) << flood.output;
    // A line at the start of each ten seconds at most.
    EXPECT_LE(lines, 2 + static_cast<int>(seconds / 10)) << flood.output << log;
  }

  Appliance* app_ = nullptr;
  std::string paramsFile_;
};

TEST_F(Rebinding, ByHandAnotherSitesHostReachesNothingWithLoginsOffAndOn) {
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "logins on" : "logins off");
    REQUIRE_APPLIANCE_BED(bed);
    Appliance app(bed, applianceOptions(login));
    start(bed, app);
    if (HasFatalFailure()) return;
    byHand(bed, login);
    if (!login) floodIsLoggedOncePerBurst(bed);
  }
}

// The user's own ways in that are no name of the appliance: an SSH tunnel or socat (localhost), a router's port
// forward or NAT (an address no interface has), a host name setting with an underscore. A rebound page can send
// none of them. Another domain's name stays refused; an HTTP/1.1 request must name exactly one host.
TEST_F(Rebinding, AddressesLocalhostAndTheNameAsSpeltPassAndEachRequestNamesOneHost) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"monitoring", "on"}, {"moniflags", "16"}, {"sys_name", "usb_lab3"}};
  Appliance app(bed, options);
  start(bed, app);
  if (HasFatalFailure()) return;
  // Sent as they stand: curl would neither leave out the Host of HTTP/1.1 nor send two.
  struct Case {
    const char* version;
    const char* headers;
    const char* status;
  };
  const Case cases[] = {
      {"HTTP/1.1", "Host: localhost:8080\\r\\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Host: 203.0.113.9:8080\\r\\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Host: [2001:db8::9]:8080\\r\\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Host: usb_lab3\\r\\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Host: usb_lab3.local\\r\\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Host: evil.example\\r\\n", "HTTP/1.1 421 Misdirected Request"},
      {"HTTP/1.1", "Host: usb_lab3.evil.example\\r\\n", "HTTP/1.1 421 Misdirected Request"},
      {"HTTP/1.1", "", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1", "Host: usb_lab3\\r\\nHost: evil.example\\r\\n", "HTTP/1.1 400 Bad Request"},
      // Read as text, the value would end at the NUL: the address before it would pass for the whole.
      {"HTTP/1.1", "Host: 198.18.0.2\\0.evil.example\\r\\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1", "Host: usb_lab3\\0.evil.example\\r\\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1", "Host: usb_lab3\\r\\nX-Note: a\\0b\\r\\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0", "", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    const ShellRun run = bed.inPeer(std::string("timeout 20 bash -c \"exec 3<>/dev/tcp/") + APP +
                                    "/80; printf 'GET /device/description.html " + c.version + "\\r\\n" +
                                    c.headers + "\\r\\n' >&3; head -n 1 <&3\"");
    EXPECT_EQ(c.status, run.output.substr(0, run.output.find('\r'))) << c.version << " " << c.headers;
  }
  EXPECT_EQ(std::string::npos, app.monitorLog().find("request for host (malformed)")) << app.monitorLog();
}

// The real thing in Chromium: the name server in the peer answers the page's name with the peer's web server, and
// once the page is served with the appliance, always with TTL 0. Chromium keeps an answer in its own host cache for
// about a minute whatever the TTL says; the page keeps asking its own site until the browser asks the name server
// again, as a rebinding page does, so nothing of the browser is switched off or told.
TEST_F(Rebinding, AReboundPageInChromiumChangesAndReadsNothing) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, applianceOptions(false));
  start(bed, app);
  if (HasFatalFailure()) return;
  const std::string out = artefactDir("rebind");
  expectReboundPageReachesNothing(bed, app, out, "");
  if (HasFatalFailure()) return;

  // The appliance's own form saves by address and by its names in the same kind of browser (which writes a name
  // in a URL in lower case).
  std::string name = defaultName(app);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string full = std::string(NAME) + "." + DOMAIN;
  const std::string map = "--map 'MAP " + full + " " + APP + ", MAP " + name + ".local " + APP + "'";
  // The form has two free fields: each run of the browser saves two names' worth.
  const std::vector<std::vector<std::string>> runs = {{"http://" + full, "http://" + name + ".local"},
                                                      {std::string("http://") + APP}};
  std::string saved;
  for (size_t run = 0; run < runs.size(); ++run) {
    std::string steps = map;
    const char* fields[] = {"sys_contact", "sys_descr"};
    for (size_t i = 0; i < runs[run].size(); ++i)
      steps += " save " + runs[run][i] + " " + fields[i] + " Own-" + std::to_string(run) + "-" + std::to_string(i);
    const std::string dir = out + "/own" + std::to_string(run);
    const ShellRun saves = bed.inPeer(browserCommand(dir, steps));
    ASSERT_EQ(0, saves.status) << saves.output << readWholeFile(dir + "/chromium.log");
    saved = readWholeFile(paramsFile_);
    for (size_t i = 0; i < runs[run].size(); ++i) {
      const std::string line = std::string(fields[i]) + " = Own-" + std::to_string(run) + "-" + std::to_string(i);
      EXPECT_NE(std::string::npos, saved.find(line)) << runs[run][i] << "\n" << saved;
    }
  }
  EXPECT_EQ(std::string::npos, saved.find("Rebound")) << saved;
}

// With logins on, a rebound page in the administrator's logged-in browser reaches nothing either; the
// administrator logs in and saves by the appliance's name and by its address.
TEST_F(Rebinding, AReboundPageAndOwnFormsByNameInChromiumWithLoginsOn) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, applianceOptions(true));
  start(bed, app);
  if (HasFatalFailure()) return;
  const std::string out = artefactDir("rebind-login");
  // Logged in by the appliance's address, the browser meets the rebound page.
  expectReboundPageReachesNothing(bed, app, out, std::string("login http://") + APP + " Admin " + ADMIN_PASSWORD + " ");
  if (HasFatalFailure()) return;
  const std::string full = std::string(NAME) + "." + DOMAIN;
  const std::string steps = "--map 'MAP " + full + " " + APP + "' login http://" + full + " Admin " +
                            ADMIN_PASSWORD + " save http://" + full + " sys_contact Own-name login http://" + APP +
                            " Admin " + ADMIN_PASSWORD + " save http://" + APP + " sys_descr Own-address";
  const ShellRun saves = bed.inPeer(browserCommand(out, steps));
  ASSERT_EQ(0, saves.status) << saves.output << readWholeFile(out + "/chromium.log");
  const std::string saved = readWholeFile(paramsFile_);
  EXPECT_NE(std::string::npos, saved.find("sys_contact = Own-name")) << saved;
  EXPECT_NE(std::string::npos, saved.find("sys_descr = Own-address")) << saved;
}

}  // namespace
