// The web pages of the running appliance as a browser and curl see them from the peer's side of the network:
// login, start page with the simulated USB devices, a port page, a saved setting, a disconnect, the logout; the
// settings action's answers and the listener move that a network setting brings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/models.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "usbclient.h"

namespace {

const char* const appAddress = "198.18.0.2";
const char* const adminPassword = "pvz-web-2026";

bool accepts(NetnsBed& bed, int port) {
  return bed.inPeer("timeout 1 bash -c 'exec 3<>/dev/tcp/" + std::string(appAddress) + "/" + std::to_string(port) +
                    "' 2>/dev/null")
             .status == 0;
}

ShellRun curl(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string("curl -s -i -m 10 ") + kCurlOwnPage + " " + words);
}

// A form post of body (already URL-encoded) to page.
ShellRun post(NetnsBed& bed, const std::string& page, const std::string& body) {
  return curl(bed, "--data-raw '" + body + "' http://" + std::string(appAddress) + page);
}

bool webUp(NetnsBed& bed) {
  return waitFor([&] { return curl(bed, std::string("http://") + appAddress + "/start.html").status == 0; }, 30);
}

TEST(WebPages, BrowserLogsInRenamesTheDeviceDisconnectsAPortAndLogsOut) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", adminPassword}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  ASSERT_TRUE(waitFor([&] { return accepts(bed, 9200); }, 30)) << app.standardError();

  // A client host holds port 1's device, as the start page will show.
  TempDir logs;
  const std::string holderLog = logs.file("holder.log");
  const pid_t holder = bed.startPeer(
      {"stdbuf", "-oL", PVZ_USBCLIENT_BINARY, "--name", "bench-pc", appAddress, "import", "1", "--hold", "0"},
      holderLog);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(waitFor([&] { return readWholeFile(holderLog).find("import: done") != std::string::npos; }, 10))
      << readWholeFile(holderLog);

  const std::string out = artefactDir("webui");
  const ShellRun browser = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/webui_browser.py http://" +
                                      std::string(appAddress) + " Admin " + adminPassword + " 'Lab bench 7' 1 '" + out +
                                      "' 2>&1");
  bed.stopPeer(holder);
  ASSERT_EQ(browser.status, 0) << browser.output << readWholeFile(out + "/chromium.log");
  const auto page = [&](const char* name) { return readWholeFile(out + "/" + name + ".html"); };

  EXPECT_NE(page("1-login").find("type=\"password\""), std::string::npos);
  const std::string start = page("2-start");
  EXPECT_NE(start.find("QZV Juniper USB server"), std::string::npos) << start;
  EXPECT_NE(start.find("<td id=\"serial\">110"), std::string::npos) << "model code, year and serial";
  EXPECT_NE(start.find("<td id=\"mac\">02:70:7A:"), std::string::npos);
  EXPECT_NE(start.find("<strong>3</strong>"), std::string::npos) << "testdev, keyboard and storage are plugged";
  EXPECT_NE(start.find("(0525)"), std::string::npos) << "the vendor test device";
  EXPECT_NE(start.find("(046d)"), std::string::npos) << "the keyboard";
  EXPECT_NE(start.find("Occupied by bench-pc"), std::string::npos) << start;
  EXPECT_NE(start.find("id=\"disconnect1\""), std::string::npos);

  EXPECT_NE(page("3-usb-ports").find("href=\"/security/usbport1.html\""), std::string::npos);
  const std::string port = page("4-port");
  EXPECT_NE(port.find("<h1>USB port 1 status</h1>"), std::string::npos) << port;
  EXPECT_NE(port.find("0525:a4a0"), std::string::npos) << port;

  const std::string saved = page("5-description-saved");
  EXPECT_NE(saved.find("id=\"headinfo\">Parameters have been changed.</p>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("value=\"Lab bench 7\""), std::string::npos);
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("Lab bench 7"), std::string::npos);
  EXPECT_NE(page("6-start-renamed").find("<td id=\"sysname\">Lab bench 7</td>"), std::string::npos);

  const std::string released = page("8-start-released");
  EXPECT_EQ(released.find("id=\"disconnect1\""), std::string::npos) << released;
  EXPECT_EQ(released.find("Occupied by bench-pc"), std::string::npos) << released;

  EXPECT_NE(page("9-logged-out").find("id=\"pwd\""), std::string::npos);
  const std::string after = page("10-start-after-logout");
  EXPECT_NE(after.find("/index"), std::string::npos) << "the start page sends a logged-out browser to the login";
  EXPECT_EQ(after.find("id=\"usblist\""), std::string::npos);

  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  for (const char* shot : {"1-login", "2-start", "4-port", "5-description-saved", "8-start-released", "9-logged-out"})
    EXPECT_GT(readWholeFile(out + "/" + shot + ".png").size(), 1000u) << shot;
}

// Free access (sessKeys off): curl posts the settings forms.
// Guessing the password costs time: after a few failed logins every further one makes its client wait longer, up
// to a minute, and during the wait even the right password is answered, unchecked, with how long to wait. Other
// clients and the USB server go on meanwhile; the program's own tick clock, moved forward from outside, ends the
// wait, so nothing here depends on how fast the machine is.
TEST(WebPages, FailedLoginsMakeTheirClientWaitWhileOthersGoOn) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", adminPassword}, {"monitoring", "on"}, {"moniflags", "17"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  const std::string otherClient = "198.18.0.3";
  ASSERT_EQ(bed.inPeer("ip addr add " + otherClient + "/24 dev " + bed.peerInterface()).status, 0);

  const auto login = [&](const std::string& password, const std::string& from) {
    return curl(bed, "--interface " + from + " --data-raw 'action=set&name=Admin&pwd=" + password + "' http://" +
                         appAddress + "/index.html")
        .output;
  };
  const auto granted = [](const std::string& answer) {
    return answer.find("Set-Cookie: SessKey=") != std::string::npos;
  };
  // The seconds the page asks the client to wait; -1 when it does not.
  const auto waitAsked = [](const std::string& answer) {
    const std::string text = "Too many failed logins. Wait ";
    const size_t at = answer.find(text);
    return at == std::string::npos ? -1 : atoi(answer.c_str() + at + text.size());
  };
  const std::string guesser = bed.peerAddress();

  // Wrong passwords, each sent as soon as the client may try again: each of them is checked and the wait after
  // it grows, until it reaches its bound.
  int checked = 0;
  int wait = 0;
  for (int round = 0; round < 30 && wait < 50; ++round) {
    const std::string answer = login("guess-" + std::to_string(round), guesser);
    ASSERT_FALSE(granted(answer)) << answer;
    wait = waitAsked(answer);
    if (wait < 0) {
      EXPECT_NE(answer.find("The password is incorrect."), std::string::npos) << answer;
      ++checked;
    } else if (wait < 50) {
      ASSERT_EQ(app.simctl("ticks skip " + std::to_string(wait * 100)).status, 0);
    }
  }
  ASSERT_GE(wait, 50) << "the waits grow to their bound";
  EXPECT_LE(wait, 60);
  EXPECT_EQ(checked, 10) << "three free attempts, then waits of 1, 2, 4 ... 32 s and the bound";

  // In its wait the guesser's right password is not taken, and the page says how long to wait.
  const std::string right = login(adminPassword, guesser);
  EXPECT_FALSE(granted(right)) << right;
  EXPECT_GT(waitAsked(right), 0) << right;
  EXPECT_NE(right.find("HTTP/1.1 200 OK"), std::string::npos) << right;

  // Another client logs in at once, and the USB server accepts.
  EXPECT_TRUE(granted(login(adminPassword, otherClient)));
  EXPECT_TRUE(waitFor([&] { return accepts(bed, 9200); }, 30));

  // Each checked attempt is logged, the refused ones are not, and the burst once.
  const auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const std::string failed = "Failed login: incorrect password for administrator Admin.";
  const std::string delayed = "Logins from " + guesser + " are delayed after repeated failures.";
  EXPECT_TRUE(waitFor([&] { return count(app.monitorLog(), failed) == checked; }, 10)) << app.monitorLog();
  EXPECT_EQ(count(app.monitorLog(), delayed), 1) << app.monitorLog();

  // Once the tick clock has passed the wait, the right password is taken, and the client starts afresh.
  ASSERT_EQ(app.simctl("ticks skip 6100").status, 0);
  EXPECT_TRUE(granted(login(adminPassword, guesser)));
  EXPECT_EQ(waitAsked(login("guess-again", guesser)), -1);
}

TEST(WebPages, SettingsFormsKeepQuotedValuesInertAndMoveTheUsbListener) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  ASSERT_TRUE(waitFor([&] { return accepts(bed, 9200); }, 30)) << app.standardError();

  // An unchanged form shows the page without the change notice.
  const ShellRun unchanged = post(bed, "/device/port.html", "action=set&kmb_port=9200&kmb_sec=off");
  ASSERT_EQ(unchanged.status, 0) << unchanged.output;
  EXPECT_EQ(unchanged.output.compare(0, 15, "HTTP/1.1 200 OK"), 0) << unchanged.output;
  EXPECT_EQ(unchanged.output.find("id=\"headinfo\""), std::string::npos) << unchanged.output;

  // A value with a quote and markup goes into the settings file as it was typed and comes back inert.
  const ShellRun quoted = post(bed, "/device/description.html",
                               "action=set&sys_contact=Ann+%22A%22+%3Cb%3Ebold%3C%2Fb%3E%3Cscript%3Ex()%3C%2Fscript%3E");
  EXPECT_NE(quoted.output.find("id=\"headinfo\""), std::string::npos) << quoted.output;
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("Ann \"A\" <b>bold</b><script>x()</script>"),
            std::string::npos);
  const ShellRun shown = curl(bed, std::string("http://") + appAddress + "/device/description.html");
  EXPECT_NE(shown.output.find("name=\"sys_contact\" value=\"Ann &quot;A&quot; &lt;b&gt;bold&lt;/b&gt;&lt;script&gt;"
                              "x()&lt;/script&gt;\""),
            std::string::npos)
      << shown.output;
  EXPECT_EQ(shown.output.find("<b>bold"), std::string::npos);
  EXPECT_EQ(shown.output.find("<script>"), std::string::npos);

  // A new USB server port is a network setting: the 0x4000 message makes "UsbSrvd" listen there instead.
  const ShellRun moved = post(bed, "/device/port.html", "action=set&kmb_port=9300");
  EXPECT_NE(moved.output.find("id=\"headinfo\""), std::string::npos) << moved.output;
  EXPECT_TRUE(waitFor([&] { return accepts(bed, 9300); }, 10)) << app.standardError();
  EXPECT_TRUE(waitFor([&] { return !accepts(bed, 9200); }, 10));
  EXPECT_TRUE(accepts(bed, 9443)) << "the TLS listener is back on its port";
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("kmb_port = 9300"), std::string::npos);

  // Ports outside the device's 20 get the server error.
  const ShellRun outside = curl(bed, std::string("http://") + appAddress + "/security/usbport21.html");
  EXPECT_EQ(outside.output.compare(0, 27, "HTTP/1.1 500 Server Error\r\n"), 0) << outside.output;
  const ShellRun inside = curl(bed, std::string("http://") + appAddress + "/security/usbpsec20.html");
  EXPECT_EQ(inside.output.compare(0, 15, "HTTP/1.1 200 OK"), 0) << inside.output;

  // The German catalogue: a page asked for in German comes in German (and makes German the device's language).
  const ShellRun german = curl(bed, std::string("http://") + appAddress + "/start_de.html");
  EXPECT_NE(german.output.find("<h1>Gerätestatus</h1>"), std::string::npos) << german.output;
  EXPECT_NE(german.output.find("Kein Gerät angeschlossen"), std::string::npos);
  const ShellRun english = curl(bed, std::string("http://") + appAddress + "/start_en.html");
  EXPECT_NE(english.output.find("<h1>Device status</h1>"), std::string::npos) << english.output;

  // A setting that needs a restart answers with the wait page, saves, and the program ends for its restart.
  const ShellRun restart = post(bed, "/device/port.html", "action=set&auth_name=radius-user");
  EXPECT_NE(restart.output.find("<p role=\"status\" id=\"message\">The device is restarting.</p>"), std::string::npos)
      << restart.output;
  EXPECT_NE(restart.output.find("<meta http-equiv=\"refresh\" content=\"10; url=http://198.18.0.2/device/port"),
            std::string::npos)
      << restart.output;
  EXPECT_NE(readWholeFile(app.root() + "/etc/params.dat").find("radius-user"), std::string::npos);
  EXPECT_EQ(app.waitExit(30), 0) << app.standardError();
}

// The running appliance's German pages, as curl gets them: the login's refusal, and the states of the mail,
// syslog and WebDAV clients that nothing has started yet, in German; the English pages keep the program's texts.
TEST(WebPages, GermanPagesShowLoginRefusalsAndClientStatesInGerman) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", adminPassword}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();

  const std::string refusedDe = post(bed, "/index_de.html", "action=set&name=Admin&pwd=wrong").output;
  EXPECT_NE(refusedDe.find("Das Passwort ist falsch. Prüfen Sie Ihren Benutzernamen und geben Sie dann Ihr Passwort "
                           "erneut ein."),
            std::string::npos)
      << refusedDe;
  const std::string refusedEn = post(bed, "/index_en.html", "action=set&name=Nobody&pwd=wrong").output;
  EXPECT_NE(refusedEn.find("The user name is incorrect. Type your user name and password again."), std::string::npos)
      << refusedEn;

  const std::string login = post(bed, "/index.html", std::string("action=set&name=Admin&pwd=") + adminPassword).output;
  const size_t at = login.find("Set-Cookie: SessKey=");
  ASSERT_NE(at, std::string::npos) << login;
  const std::string cookie = "-H 'Cookie: " + login.substr(at + 12, 8 + 16) + "' ";
  const auto page = [&](const std::string& path) {
    return curl(bed, cookie + "http://" + appAddress + path).output;
  };

  const struct {
    const char* path;
    std::vector<const char*> shown;
  } cases[] = {
      {"/network/email_de.html",
       {"<td id=\"instat\">Initialisiert</td>", "<td id=\"inerr\">Kein Fehler</td>",
        "<td id=\"outstat\">Initialisiert</td>", "<td id=\"outerr\">Kein Fehler</td>"}},
      {"/network/email_en.html", {"<td id=\"instat\">Initialized</td>", "<td id=\"outerr\">No error</td>"}},
      {"/network/servers_de.html",
       {"<td id=\"syslogstate\">Vor der Initialisierung </td>", "<td id=\"webdavstate\">Initialisierung </td>",
        "<td id=\"webdaverror\">Initialisierung</td>"}},
      {"/network/servers_en.html",
       {"<td id=\"syslogstate\">PreInit </td>", "<td id=\"webdavstate\">Init </td>"}},
      {"/device/monitor_de.html", {"<td>Vor der Initialisierung </td>", "<td>Initialisierung </td>"}},
      {"/maintenance/backup_de.html", {"<td id=\"wdavstate\">Initialisierung </td>"}},
  };
  for (const auto& c : cases) {
    const std::string answer = page(c.path);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << c.path << "\n" << answer;
    for (const char* text : c.shown) EXPECT_NE(answer.find(text), std::string::npos) << c.path << " lacks " << text;
  }
}

// Four hubs behind a hub on port 4, four vendor test devices behind each: the start page lists all sixteen that the
// USB server lists on the port, its list's markup whole, and a later device held shows its holder in the port's row.
TEST(WebPages, HubPortListsEveryDeviceBehindItsHubsAndShowsALaterOneHeld) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  std::vector<std::string> places = {"4"};
  for (int hub = 1; hub <= 4; ++hub) places.push_back("@1-1.4." + std::to_string(hub));
  for (const std::string& place : places) {
    const ShellRun plugged = app.simctl("usb plug hub " + place);
    ASSERT_EQ(plugged.status, 0) << place << plugged.output;
  }
  for (int hub = 1; hub <= 4; ++hub) {
    for (int port = 1; port <= 4; ++port) {
      const std::string place = "@1-1.4." + std::to_string(hub) + "." + std::to_string(port);
      const ShellRun plugged = app.simctl("usb plug testdev " + place);
      ASSERT_EQ(plugged.status, 0) << place << plugged.output;
    }
  }

  usbclient::UsbClient client;
  ASSERT_TRUE(waitFor([&] {
    int rc = -ENOTCONN;
    bed.onPeerThread([&] { rc = client.connectTo(appAddress, usbclient::kDefaultPort, {}); });
    return rc == 0;
  }, kHangSeconds)) << app.standardError();
  std::vector<usbclient::DeviceEntry> onPort4;
  ASSERT_TRUE(waitFor([&] {
    std::vector<usbclient::DeviceEntry> list;
    usbclient::Reply reply;
    if (client.deviceList(list, reply) != 0 || !reply.ok()) return false;
    onPort4.clear();
    for (const usbclient::DeviceEntry& entry : list)
      if (entry.port == 4) onPort4.push_back(entry);
    return onPort4.size() == 16;
  }, kHangSeconds)) << onPort4.size() << " devices on port 4\n" << app.simctl("usb list").output;
  const usbclient::DeviceEntry* later = &onPort4.front();
  for (const usbclient::DeviceEntry& entry : onPort4)
    if (entry.index > later->index) later = &entry;
  usbclient::Reply imported;
  ASSERT_EQ(client.importPort(later->index, later->port, "bench-pc", imported), 0);
  ASSERT_TRUE(imported.ok()) << imported.header.status;

  // The port offers its disconnect once the import has taken the device.
  std::string row;
  ASSERT_TRUE(waitFor([&] {
    const std::string page = curl(bed, std::string("http://") + appAddress + "/start.html").output;
    const size_t at = page.find("<tr id=\"port4\">");
    row = at == std::string::npos ? page : page.substr(at, page.find("</tr>", at) - at);
    return row.find("id=\"disconnect4\"") != std::string::npos;
  }, kHangSeconds)) << row;
  const std::string entry = "title=\"Simulated USB (0525) Vendor test device (a4a0) SIM0001\"> Simulated USB Vendor "
                            "test device </li>";
  int listed = 0;
  for (size_t at = row.find(entry); at != std::string::npos; at = row.find(entry, at + 1)) ++listed;
  EXPECT_EQ(listed, 16) << row;
  EXPECT_NE(row.find("<td><ul><li title="), std::string::npos) << row;
  EXPECT_NE(row.find(entry + "</ul><p class=\"more\">"), std::string::npos) << "the list closes\n" << row;
  EXPECT_NE(row.find("<td>Occupied by bench-pc ("), std::string::npos) << row;
}

// A model with four ports lists four; its restart page: a cold restart waits longer and ends the program with the
// cold-restart status.
TEST(WebPages, FourPortModelListsItsPortsAndRestartsCold) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Alder";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  const ShellRun start = curl(bed, std::string("http://") + appAddress + "/start.html");
  EXPECT_NE(start.output.find("<tr id=\"port4\">"), std::string::npos) << start.output;
  EXPECT_EQ(start.output.find("<tr id=\"port5\">"), std::string::npos) << start.output;
  EXPECT_EQ(curl(bed, std::string("http://") + appAddress + "/security/usbport5.html").output.compare(0, 12,
                                                                                                      "HTTP/1.1 500"),
            0);

  const ShellRun page = curl(bed, std::string("http://") + appAddress + "/maintenance/restart.cgi?cold=1");
  EXPECT_NE(page.output.find("<meta http-equiv=\"refresh\" content=\"20; url=http://198.18.0.2/start"),
            std::string::npos)
      << page.output;
  EXPECT_NE(page.output.find("The device is restarting."), std::string::npos);
  EXPECT_EQ(app.waitExit(30), 2) << app.standardError();
}

// The pages of each covered model, after the model table: the start page and the USB list show the ports of the
// device identity, the menu links a feature's pages only where the model has it, the port page switches a port's
// power where ports are switched, and a WLAN model's page works with no radio (no networks, a search that cannot
// start shows the page again).
class WebPagesOnEachModel : public ::testing::TestWithParam<const char*> {};

TEST_P(WebPagesOnEachModel, PagesFollowTheModel) {
  const ModelInfo& model = modelNamed(GetParam());
  ASSERT_TRUE(model.label) << GetParam();
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = GetParam();
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(webUp(bed)) << app.standardError();
  const auto get = [&](const std::string& page) { return curl(bed, std::string("http://") + appAddress + page).output; };
  const int ports = physicalPortsOf(app);
  ASSERT_GT(ports, 0);
  const std::string last = std::to_string(ports);
  const std::string beyond = std::to_string(ports + 1);

  const std::string start = get("/start.html");
  char serial[32];
  snprintf(serial, sizeof serial, "<td id=\"serial\">%03u2026", model.code);
  EXPECT_NE(start.find(serial), std::string::npos) << "model code and year\n" << start;
  EXPECT_NE(start.find("<tr id=\"port" + last + "\">"), std::string::npos) << start;
  EXPECT_EQ(start.find("<tr id=\"port" + beyond + "\">"), std::string::npos) << start;
  const struct {
    const char* link;
    bool shown;
  } menu[] = {
      {"href=\"/network/wlan.html\"", model.hasFeatures(featureBitWlan)},
      {"href=\"/network/email.html\"", model.hasFeatures(featureBitMail)},
      {"href=\"/network/ip4vlan.html\"", model.hasFeatures(featureBitIp4Vlan)},
      {"href=\"/device/relay.html\"", model.hasFeatures(featureBitRelay)},
  };
  for (const auto& item : menu) EXPECT_EQ(item.shown, start.find(item.link) != std::string::npos) << item.link;

  // A port page needs its port's power, VLAN and key settings: a model lacking them answers with a server error,
  // and the port list links no such page.
  const bool portSettings = model.hasFeatures(featureBitPortPower | featureBitAccessControl);
  const std::string usb = get("/security/usb.html");
  EXPECT_EQ(usb.find("href=\"/security/usbport" + last + ".html\"") != std::string::npos, portSettings) << usb;
  EXPECT_EQ(usb.find("href=\"/security/usbport" + beyond + ".html\""), std::string::npos) << usb;
  const std::string portPage = get("/security/usbport" + last + ".html");
  EXPECT_EQ(portPage.compare(0, 12, portSettings ? "HTTP/1.1 200" : "HTTP/1.1 500"), 0) << portPage;
  if (portSettings) {
    EXPECT_NE(portPage.find("name=\"kmb_ppwr_" + last + "\""), std::string::npos) << portPage;
    const auto portPower = [&](const char* state) {
      return app.simctl("board").output.find(" port " + last + " " + state) != std::string::npos;
    };
    EXPECT_TRUE(waitFor([&] { return portPower("on"); }, 10)) << app.simctl("board").output;
    const ShellRun off = post(bed, "/security/usbport" + last + ".html", "action=set&kmb_ppwr_" + last + "=off");
    EXPECT_NE(off.output.find("id=\"headinfo\""), std::string::npos) << off.output;
    EXPECT_TRUE(waitFor([&] { return portPower("off"); }, 10)) << app.simctl("board").output;
    post(bed, "/security/usbport" + last + ".html", "action=set&kmb_ppwr_" + last + "=on");
    EXPECT_TRUE(waitFor([&] { return portPower("on"); }, 10)) << app.simctl("board").output;
  }

  if (model.hasFeatures(featureBitWlan)) {
    const std::string wlan = get("/network/wlan.html");
    EXPECT_EQ(wlan.compare(0, 12, "HTTP/1.1 200"), 0) << wlan;
    EXPECT_NE(wlan.find("id=\"wlanstatus\""), std::string::npos) << wlan;
    EXPECT_EQ(wlan.find("<tr id=\"net1\">"), std::string::npos) << "no radio, no networks in reach\n" << wlan;
    // The switch is offered only where the WLAN is not always used.
    EXPECT_EQ(!model.has(wlanAlways), wlan.find("name=\"wifi\" value=\"on\"") != std::string::npos) << wlan;
    const ShellRun scan = post(bed, "/network/wlan.html", "scanNow=1");
    EXPECT_EQ(scan.output.compare(0, 12, "HTTP/1.1 200"), 0) << scan.output;
    EXPECT_NE(scan.output.find("id=\"scanlist\""), std::string::npos) << scan.output;
  }
  EXPECT_TRUE(curl(bed, std::string("http://") + appAddress + "/start.html").status == 0) << "still answering";
}

INSTANTIATE_TEST_SUITE_P(Models, WebPagesOnEachModel, ::testing::ValuesIn(kReachableModels), modelTestName);

}  // namespace
