// The network, time, notification and logging settings pages driven through the page table with the ROM image's
// own templates: what each page shows, what its forms change, the navigation per model, and that text from outside
// stays inert.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/monitor.h"
#include "base/task.h"
#include "base/wallclock.h"
#include "net/wlan.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/features.h"
#include "params/identity.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/netpages.h"
#include "rxqthreads/pvz/pageset.h"
#include "formfill.h"
#include "webtest.h"

namespace {

constexpr const char* IDENTITY =
    "product_name=QZV Walnut USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=121\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n";

constexpr const char* HOSTILE = "A\"b'<i>x</i>&amp; Grüße";
constexpr const char* HOSTILE_ESCAPED = "A&quot;b&#39;&lt;i&gt;x&lt;/i&gt;&amp;amp; Grüße";

const char* const PAGES[] = {"/network/ipv4.html",    "/network/ipv6.html",  "/network/ip4vlan.html",
                             "/network/wlan.html",    "/network/bonjour.html", "/network/servers.html",
                             "/device/time.html",     "/network/email.html", "/device/notify.html",
                             "/device/relay.html",    "/device/monitor.html"};

std::string features(uint32_t word) { return std::to_string(word); }

class NetPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runShell("mkdir -p '" + root_.path() + "/romfs' '" + root_.path() + "/proc' '" + root_.path() +
                       "/etc/certs' '" + root_.path() + "/var'")
                  .status,
              0);
    ASSERT_EQ(runShell("cp -r '" PVZ_SOURCE_DIR "/romfs/templates' '" + root_.path() + "/romfs/'").status, 0);
    ASSERT_TRUE(writeWholeFile(root_.file("/proc/product_params"), IDENTITY));
    reloadDeviceIdentity();
    ASSERT_TRUE(params_.set("sessKeys", "off"));
    // Mail, WLAN, VLANs and the relay: every page of this set has its feature.
    ASSERT_TRUE(params_.set("sw_features", features(0x6ab000 | featureBitWlan).c_str()));
    setActivePageSet(std::shared_ptr<PageSet>(&pages_, [](PageSet*) {}));
  }
  void TearDown() override {
    setActivePageSet(nullptr);
    lockScanList(1);
    wlanScanList().clear();
    lockScanList(0);
    reloadDeviceIdentity();
  }

  static std::string get(const std::string& uri) { return getPage(uri); }
  // The settings that the test itself set are committed first, so that the page's commit holds only what its form
  // changed (a test's own restart-class setting would otherwise restart this process).
  static std::string post(const std::string& uri, const std::string& body) {
    paramTable().commitChanges();
    return postForm(uri, body);
  }
  static std::string status(const std::string& answer) { return statusLine(answer); }
  static std::string body(const std::string& answer) { return bodyOf(answer); }
  static std::string paramText(const char* name) {
    Param* param = paramTable().find(name);
    return param ? param->savedText() : "<none>";
  }

  // Destroyed after params_: the restored settings are committed too, so no later test inherits them as changes.
  struct CommitOnExit {
    ~CommitOnExit() { paramTable().commitChanges(); }
  };

  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  WebRoot root_;
  CommitOnExit commitOnExit_;
  ParamScope params_;
  PageSet pages_{pageTable, PAGE_TABLE_ROWS};
};

// A text in a URL-encoded form body.
std::string formEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The page without its script blocks, whose braces are the script's own.
std::string withoutScripts(std::string page) {
  for (size_t at; (at = page.find("<script")) != std::string::npos;) {
    const size_t end = page.find("</script>", at);
    page.erase(at, end == std::string::npos ? std::string::npos : end + 9 - at);
  }
  return page;
}

TEST(NetPagePieces, WlanEncryptionCodesFollowTheFlags) {
  const struct {
    const char* flags;
    int code;
  } cases[] = {
      {"[WPA2-PSK-CCMP][ESS]", 6},
      {"[WPA-PSK-TKIP+CCMP][ESS]", 7},
      {"[WPA2-PSK-TKIP+CCMP][ESS]", 8},
      {"[WPA-PSK-CCMP][WPA2-PSK-TKIP][ESS]", 5},  // WPA2 wins and is read from its own place
      {"[WPA-PSK-TKIP][ESS]", 3},
      {"[WPA-PSK-CCMP][ESS]", 4},
      {"[WPA2-EAP-CCMP][ESS]", 0},
      {"[WPA2-PSK][ESS]", 0},
      {"[ESS]", 0},
      {"[IBSS]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wlanEncryptionCode(c.flags), c.code) << c.flags;
}

TEST(NetPagePieces, SignalLevelsStepAtTheirThresholds) {
  const struct {
    int dbm;
    int level;
  } cases[] = {{-30, 100}, {-44, 100}, {-45, 80}, {-64, 80}, {-65, 60}, {-74, 60},
               {-75, 40},  {-84, 40},  {-85, 20}, {-89, 20}, {-90, 0}};
  for (const auto& c : cases) EXPECT_EQ(wlanSignalLevel(c.dbm), c.level) << c.dbm;
}

TEST(NetPagePieces, OnlyHashLinkNamesNameRootCertificates) {
  for (const char* good : {"0a1b2c3d.0", "DEADBEEF.0"}) EXPECT_TRUE(isCertHashName(good)) << good;
  for (const char* bad : {"0a1b2c3d.1", "0a1b2c3g.0", "../cert.0", "0a1b2c3d.00", "cert_root.pem", "", "/0a1b2c3.0"})
    EXPECT_FALSE(isCertHashName(bad)) << bad;
  EXPECT_FALSE(isCertHashName(nullptr));
}

TEST(NetPagePieces, ScriptEscapingLeavesNoQuoteMarkupOrLineEnd) {
  const std::string escaped = scriptEscaped("a'b\"c\\d</script>&\ne Grüße");
  EXPECT_EQ(escaped, "a\\x27b\\x22c\\x5cd\\x3c/script\\x3e\\x26\\x0ae Grüße");
}

TEST_F(NetPagesTest, EveryPageExpandsWholeWithAHostileValueInert) {
  for (const char* name : {"sys_name", "bonjour_name", "dns_domain", "syslogng_srv", "ntp_server", "smtp_srv",
                           "mailto_1", "mailsub", "monimailsub", "wifi_name"})
    ASSERT_TRUE(params_.set(name, HOSTILE)) << name;
  for (const char* uri : PAGES) {
    const std::string answer = get(uri);
    ASSERT_EQ(status(answer), "HTTP/1.1 200 OK") << uri << answer;
    const std::string page = withoutScripts(body(answer));
    EXPECT_NE(page.find("</html>"), std::string::npos) << uri;
    for (const char* leftover : {"{", "}", "Ml(", "ML(", "ERROR BUFFER", "<i>"})
      EXPECT_EQ(page.find(leftover), std::string::npos) << uri << " holds " << leftover << "\n" << page;
    EXPECT_NE(page.find(HOSTILE_ESCAPED), std::string::npos) << uri << " shows the device name escaped";
  }
}

TEST_F(NetPagesTest, NavigationOffersThePagesOfTheModel) {
  const struct {
    uint32_t features;
    bool vlan, wlan, mail, relay;
  } models[] = {
      {0x3eb000, true, false, true, false},  // mail, VLANs, no WLAN
      {0x2f000, true, true, true, false},    // WLAN, mail, VLANs
      {0x6ab000, true, false, true, true},   // with the relay
      {0x4000, false, true, false, false},   // WLAN only
      {0, false, false, false, false},
  };
  for (const auto& model : models) {
    ParamScope scope;
    ASSERT_TRUE(scope.set("sw_features", features(model.features).c_str()));
    const std::string page = body(get("/device/description.html"));
    const auto offers = [&](const char* path) { return page.find(std::string("href=\"") + path + "\"") != std::string::npos; };
    for (const char* always : {"/network/ipv4.html", "/network/ipv6.html", "/network/bonjour.html",
                               "/network/servers.html", "/device/time.html", "/device/monitor.html"})
      EXPECT_TRUE(offers(always)) << std::hex << model.features << " " << always;
    EXPECT_EQ(offers("/network/ip4vlan.html"), model.vlan) << std::hex << model.features;
    EXPECT_EQ(offers("/network/wlan.html"), model.wlan) << std::hex << model.features;
    EXPECT_EQ(offers("/network/email.html"), model.mail) << std::hex << model.features;
    EXPECT_EQ(offers("/device/notify.html"), model.mail) << std::hex << model.features;
    EXPECT_EQ(offers("/device/relay.html"), model.relay) << std::hex << model.features;
  }
}

TEST_F(NetPagesTest, PagesOfMissingFeaturesAnswerServerError) {
  ASSERT_TRUE(params_.set("sw_features", features(featureBitWlan).c_str()));
  for (const char* uri : {"/network/email.html", "/device/notify.html", "/device/relay.html"})
    EXPECT_EQ(status(get(uri)), "HTTP/1.1 500 Server Error") << uri;
  EXPECT_EQ(status(get("/network/wlan.html")), "HTTP/1.1 200 OK");
}

TEST_F(NetPagesTest, UnchangedFormShowsNoNoticeAndAChangedOneIsSaved) {
  const std::string unchanged =
      post("/network/bonjour.html", "action=set&bonjour=" + paramText("bonjour") + "&bonjour_name=" +
                                        formEncoded(paramText("bonjour_name")));
  EXPECT_EQ(status(unchanged), "HTTP/1.1 200 OK");
  EXPECT_EQ(unchanged.find("id=\"headinfo\""), std::string::npos) << unchanged;

  const std::string changed = post("/network/bonjour.html", "action=set&bonjour_name=" + formEncoded(HOSTILE));
  EXPECT_EQ(paramText("bonjour_name"), HOSTILE);
  EXPECT_NE(readWholeFile(root_.file("/etc/params.dat")).find(HOSTILE), std::string::npos);
  EXPECT_NE(changed.find(std::string("value=\"") + HOSTILE_ESCAPED + "\""), std::string::npos) << changed;
}

// Every page of this set, saved as a browser saves it when the user changed nothing, leaves the settings file byte
// for byte as it was and refuses nothing; the VLAN rows show what is stored in them.
TEST_F(NetPagesTest, EveryPageSavedUntouchedChangesNothing) {
  const std::pair<const char*, const char*> stored[] = {{"ip4vlan_on_1", "on"},
                                                        {"ip4vlan_id_1", "7"},
                                                        {"ip4vlan_addr_1", "198.18.7.1"},
                                                        {"ip4vlan_mask_1", "255.255.255.0"},
                                                        {"ip4vlan_on_3", "off"},
                                                        {"ip4vlan_id_3", "300"}};
  for (const auto& [name, value] : stored) ASSERT_TRUE(params_.set(name, value)) << name;
  paramTable().commitChanges();
  ASSERT_EQ(paramTable().save("/etc/params.dat"), 0);
  const std::string vlans = body(get("/network/ip4vlan.html"));
  EXPECT_NE(vlans.find("name=\"ip4vlan_id_1\" value=\"7\""), std::string::npos) << vlans;
  EXPECT_NE(vlans.find("name=\"ip4vlan_addr_1\" value=\"198.18.7.1\""), std::string::npos) << vlans;
  EXPECT_NE(vlans.find("name=\"ip4vlan_id_3\" value=\"300\""), std::string::npos) << vlans;
  EXPECT_NE(vlans.find("id=\"ip4vlan_on_1\" name=\"ip4vlan_on_1\" value=\"on\" aria-label=\"On 1\" checked"),
            std::string::npos)
      << vlans;

  for (const char* page : PAGES) {
    SCOPED_TRACE(page);
    const std::string before = readWholeFile(root_.file("/etc/params.dat"));
    ASSERT_FALSE(before.empty());
    const std::string form = formfill::untouchedBody(body(get(page)), "settings");
    if (form.empty()) continue;  // a page of information only
    const std::string answer = post(page, form);
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.find("Not saved"), std::string::npos) << form << "\n" << answer;
    EXPECT_EQ(answer.find("id=\"headinfo\""), std::string::npos) << form << "\n" << answer;
    EXPECT_EQ(readWholeFile(root_.file("/etc/params.dat")), before) << form;
  }
}

TEST_F(NetPagesTest, MonitorCategoriesFollowTheCheckedBoxes) {
  ASSERT_TRUE(params_.set("moniflags", "1"));
  const std::string page = post("/device/monitor.html", "action=set&MoniFlag_0=on&MoniFlag_4=on");
  EXPECT_EQ(paramText("moniflags"), "17");
  EXPECT_NE(page.find("id=\"headinfo\""), std::string::npos);
  EXPECT_NE(page.find("id=\"MoniFlag_4\" name=\"MoniFlag_4\" value=\"on\" checked"), std::string::npos) << page;
  EXPECT_EQ(page.find("id=\"MoniFlag_1\" name=\"MoniFlag_1\" value=\"on\" checked"), std::string::npos);

  // The whole form again, with its other settings as they are: nothing changes.
  const std::string again = post("/device/monitor.html", "action=set&monitoring=" + paramText("monitoring") +
                                                             "&monimailhh=" + paramText("monimailhh") +
                                                             "&MoniFlag_0=on&MoniFlag_4=on");
  EXPECT_EQ(again.find("id=\"headinfo\""), std::string::npos) << "the same boxes change nothing";
}

// Takes the notification task's place and keeps the first event it is woken for: its bits and value.
class NotifySink : public Task {
 public:
  NotifySink() : Task("Notify") {}
  void run() override {
    while (!seen_.load()) waitFor(2);
  }
  uint32_t onMessage(const TaskMessage& msg) override {
    if (msg.flags == MSG_NOTIFY_EVENT) {
      bits_.store(msg.arg1);
      value_.store(static_cast<int32_t>(msg.arg2));
      seen_.store(true);
    }
    return msg.flags;
  }
  static std::atomic<bool> seen_;
  static std::atomic<uint32_t> bits_;
  static std::atomic<int32_t> value_;
};
std::atomic<bool> NotifySink::seen_{false};
std::atomic<uint32_t> NotifySink::bits_{0};
std::atomic<int32_t> NotifySink::value_{0};

// "Send now" mails the file being written, not the first file of the ring.
TEST_F(NetPagesTest, MonitorMailSentNowTakesTheCurrentFile) {
  ASSERT_TRUE(params_.set("monitoring", "on"));
  MonitorLog::resetForTest();
  ASSERT_TRUE(MonitorLog::newFile());
  ASSERT_TRUE(MonitorLog::newFile());
  ASSERT_TRUE(MonitorLog::newFile());
  const int current = MonitorLog::index();
  ASSERT_GT(current, 0);
  const int id = (new NotifySink())->start(0);
  ASSERT_GT(id, 0);
  notifyTaskId.store(id);
  const std::string page = post("/device/monitor.html", "action=sendnow");
  EXPECT_TRUE(waitFor([] { return NotifySink::seen_.load(); }, kHangSeconds));
  notifyTaskId.store(-1);
  MonitorLog::resetForTest();
  EXPECT_NE(page.find("Send email now..."), std::string::npos) << page;
  EXPECT_EQ(NotifySink::bits_.load(), static_cast<uint32_t>(NOTIFY_MONITOR_MAIL));
  EXPECT_EQ(NotifySink::value_.load(), current);
  EXPECT_TRUE(waitFor([] { return TaskTable::aliveCount() == 0; }, kHangSeconds));
}

TEST_F(NetPagesTest, RelayListsPendingEventsOldestFirstAndClearEmptiesIt) {
  ASSERT_TRUE(params_.set("relay_ctrl", "eve"));
  const uint32_t savedNetwork = relayEventTable[1].time;
  const uint32_t savedStart = relayEventTable[0].time;
  relayEventTable[0].time = 1900000000;  // "Restart", later
  relayEventTable[1].time = 1800000000;  // "Network connection interrupted", earlier
  auto* eves = dynamic_cast<IntParam*>(paramTable().find("relay_eves"));
  ASSERT_NE(eves, nullptr);
  eves->setValue(RELAY_START | RELAY_NETWORK_OFF);

  const std::string page = body(get("/device/relay.html"));
  const size_t network = page.find("Network connection interrupted</td>");
  const size_t restart = page.find("<td>Restart</td>");
  EXPECT_NE(network, std::string::npos) << page;
  EXPECT_NE(restart, std::string::npos) << page;
  EXPECT_LT(network, restart) << "oldest first";
  EXPECT_NE(page.find("id=\"relaystate\">Closed</td>"), std::string::npos) << page;

  const std::string cleared = body(post("/device/relay.html", "clear=1"));
  EXPECT_EQ(eves->value(), 0);
  EXPECT_EQ(cleared.find("Network connection interrupted</td>"), std::string::npos);
  EXPECT_NE(cleared.find("id=\"relaystate\">open</td>"), std::string::npos) << cleared;
  relayEventTable[0].time = savedStart;
  relayEventTable[1].time = savedNetwork;
}

TEST_F(NetPagesTest, ScanListShowsNetworksEscapedWithTheirCodes) {
  lockScanList(1);
  wlanScanList() = {
      {"02:00:00:00:00:01", "2437", 6, "", -65, "[WPA2-PSK-CCMP][ESS]", "Lab'\"<b>net</b>", {}},
      {"02:00:00:00:00:02", "2412", 1, "", -40, "[IBSS]", "open", {}},
      {"02:00:00:00:00:03", "2462", 11, "", -95, "", "noflags", {}},
  };
  lockScanList(0);
  const std::string page = body(get("/network/wlan.html"));
  EXPECT_NE(page.find("<td data-pic=\"/pics/wlan060.png\"></td><td class=\"ssid\">Lab&#39;&quot;&lt;b&gt;net&lt;/b&gt;</td>"
                      "<td>[WPA2-PSK-CCMP][ESS]</td><td>Infrastructure [6 / 2437]</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("onclick=\"copyNet('Lab\\x27\\x22\\x3cb\\x3enet\\x3c/b\\x3e',5,6,0)\""), std::string::npos)
      << page;
  EXPECT_NE(page.find("onclick=\"copyNet('open',0,0,1)\""), std::string::npos);
  EXPECT_NE(page.find("<td>AdHoc [1 / 2412]</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>ERROR</td><td>Infrastructure [11 / 2462]</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("data-pic=\"/pics/wlan100.png\""), std::string::npos);
  EXPECT_NE(page.find("data-pic=\"/pics/wlan000.png\""), std::string::npos);
  EXPECT_EQ(page.find("<b>net"), std::string::npos);
}

TEST_F(NetPagesTest, EapRootArgumentTakesOnlyHashNames) {
  ASSERT_TRUE(writeWholeFile(root_.file("/etc/certs/outside.pem"), "x"));
  for (const char* value : {"..%2Foutside.pem", "outside.pem", "%2Fetc%2Fpasswd"}) {
    get(std::string("/network/wlan.html?EAProot=") + value);
    struct stat st {};
    EXPECT_NE(lstat(root_.file("/etc/certs/cert_root.pem").c_str(), &st), 0) << value << " made a link";
  }
  const std::string page = body(get("/network/wlan.html"));
  EXPECT_NE(page.find("<option value=\"\" selected>---</option>"), std::string::npos)
      << "without a root certificate the empty choice is shown\n"
      << page;
}

// A root certificate under its hash name, chosen as the EAP root; an unreadable hash link beside it.
TEST_F(NetPagesTest, EapRootListShowsRootCertificatesAndDropsUnreadableLinks) {
  const std::string certs = root_.file("/etc/certs");
  ASSERT_EQ(runShell("cd '" + certs + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem "
                     "-subj '/CN=Lab <Root> \"A\"' -days 2 2>/dev/null && "
                     "h=$(openssl x509 -hash -noout -in root.pem) && mv root.pem $h.0 && ln -s $h.0 cert_root.pem && "
                     "echo garbage > deadbeef.0 && echo $h")
                .status,
            0);
  const std::string hash = runShell("cd '" + certs + "' && ls ????????.0 | grep -v deadbeef | cut -c1-8").output.substr(0, 8);
  const std::string page = body(get("/network/wlan.html"));
  EXPECT_NE(page.find("<option value=\"" + hash + ".0\" selected>Lab &lt;Root&gt; &quot;A&quot;</option>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<option value=\"\""), std::string::npos) << "a root is chosen: no empty choice";
  EXPECT_NE(access((certs + "/deadbeef.0").c_str(), F_OK), 0) << "the unreadable link is removed";
  EXPECT_EQ(access((certs + "/" + hash + ".0").c_str(), F_OK), 0);
}

class FakeClock : public WallClock {
 public:
  int set(const struct timeval& when) override {
    if (refuse) return -1;
    setTo = when.tv_sec;
    return 0;
  }
  time_t now() override { return setTo ? setTo : time(nullptr); }
  bool writeHardwareClock(const struct tm&) override { return true; }
  bool refuse = false;
  time_t setTo = 0;
};

TEST_F(NetPagesTest, TimeFormSetsTheClockOrLeavesItAlone) {
  FakeClock clock;
  installWallClock(&clock);
  ASSERT_TRUE(params_.set("ntp_done", "on"));
  for (const char* bad : {"2031-13-01+10%3A00%3A00", "tomorrow", "2031-01-01"}) {
    const std::string page = body(post("/device/time.html", std::string("now=") + bad));
    EXPECT_EQ(clock.setTo, 0) << bad;
    EXPECT_EQ(paramText("ntp_done"), "on") << bad;
    EXPECT_NE(page.find("role=\"alert\""), std::string::npos) << bad;
  }
  clock.refuse = true;
  post("/device/time.html", "now=2031-02-03+04%3A05%3A06");
  EXPECT_EQ(paramText("ntp_done"), "on") << "a refused clock changes no parameter";
  clock.refuse = false;

  const std::string page = body(post("/device/time.html", "now=2031-02-03+04%3A05%3A06"));
  struct tm fields {};
  ASSERT_NE(localtime_r(&clock.setTo, &fields), nullptr);
  EXPECT_EQ(fields.tm_year + 1900, 2031);
  EXPECT_EQ(fields.tm_mon + 1, 2);
  EXPECT_EQ(fields.tm_mday, 3);
  EXPECT_EQ(fields.tm_hour, 4);
  EXPECT_EQ(fields.tm_min, 5);
  EXPECT_EQ(paramText("ntp_done"), "off");
  EXPECT_NE(page.find("id=\"now\">2031-02-03 04:05:"), std::string::npos) << page;
  installWallClock(nullptr);
}

TEST_F(NetPagesTest, NotificationSubjectPreviewIsEscapedAndBounded) {
  ASSERT_TRUE(params_.set("mailsub", "<b>\"%E\"</b>"));
  const std::string page = body(get("/device/notify.html"));
  // %E is the event text the preview is made for; the template's markup and the expansion both stay text.
  EXPECT_NE(page.find("id=\"subjectpreview\">&lt;b&gt;&quot;&lt;event&gt;&quot;&lt;/b&gt;</span>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("id=\"trapsout1\">---</td>"), std::string::npos) << "an inactive trap target";
}

}  // namespace
