// The WLAN manager against a scripted control socket: the network block's requests, the connected handler with
// WPS credentials, the scan list, the push button, and a control socket that answers late, wrongly or too much.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/task.h"
#include "net/wlan.h"
#include "net/wpscred.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testutil.h"
#include "support/wpactrl.h"

namespace {

// Runs the WLAN code against a scripted supplicant that listens on a socket below the unit test
// root, answers commands, records them and can send events. Functions that only turn settings into
// steps are checked directly; code that talks is judged by the recorded commands and by the
// parameters, scan list and WPS state it leaves. These are shared by the whole process, so helper
// objects restore the parameters and stop the task after a test. The event task works alongside
// the test, so its results are awaited, not read at once.
std::string hostPath(const char* device) { return unitTestRoot() + device; }

// An unknown name gives the empty string, the same as a parameter whose text is empty.
std::string paramText(const char* name) {
  Param* p = paramTable().find(name);
  return p ? p->savedText() : std::string();
}

// Sets parameters for one test and puts the old values back.
class Params {
 public:
  // Undoes the changes last to first, so that a parameter set twice ends with its oldest value:
  // for "x", then "1", then "2", the saved texts are x and 1, and x is written last.
  ~Params() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      paramTable().find(it->first.c_str())->set(it->second.c_str());
  }
  void set(const char* name, const std::string& value) {
    Param* p = paramTable().find(name);
    ASSERT_NE(p, nullptr) << name;
    // Saved before the change, so that the old value comes back even if the check below fails.
    saved_.emplace_back(name, p->savedText());
    p->set(value.c_str());
    // Reads the text back, since a parameter that altered or refused the value would make the test
    // run on other settings than it names. A failed assertion leaves only this method; the calling
    // test goes on.
    ASSERT_EQ(p->savedText(), value) << name;
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Tells whether a task exists by posting to its name: a positive result means that the message was
// delivered. A task polled this way therefore receives messages of zeros, one for each poll.
bool taskRunning(const char* name) {
  TaskMessage nothing = {0, 0, 0, 0};
  return TaskTable::postByName(name, nothing) > 0;
}

// A started "WLan" task, stopped and gone when the object goes.
class RunningWLan {
 public:
  explicit RunningWLan(int wireless) {
    WLan* task = new WLan(wireless);
    // From here on the task is reached through its id or its name; the pointer is not kept.
    id_ = task->start(32 * 1024);
  }
  ~RunningWLan() {
    TaskTable::postById(id_, stopMessage);
    // Posting the stop does not wait for the end of the task. Without this wait the next test
    // could start a second "WLan" beside the old one, and a lookup by name could not tell them
    // apart.
    waitFor([] { return !taskRunning("WLan"); }, kHangSeconds);
  }
  int id() const { return id_; }

 private:
  int id_;
};

using Steps = std::vector<WpaStep>;
// A step made by set() is sent as "SET_NETWORK <id> <text>"; one made by cmd() is a complete
// command of its own, such as "AP_SCAN 1".
WpaStep set(const std::string& text) { return {true, text}; }
WpaStep cmd(const std::string& text) { return {false, text}; }

// Puts the steps into one text, one per line, so that a single comparison covers kind, content and
// order, and a mismatch prints both lists.
std::string describe(const Steps& steps) {
  std::string text;
  for (const WpaStep& s : steps) text += (s.setNetwork ? "SET " : "CMD ") + s.text + "\n";
  return text;
}

// 64 hex digits are the 256-bit key itself and go out without quotes. A WPA passphrase has at most
// 63 characters, so the two cannot be confused.
const std::string hexPsk(64, 'a');

}  // namespace

// ---- the network block ----

TEST(WpaNetworkSteps, TheRequestsFollowEncryptionMethodAndPort) {
  struct Case {
    const char* name;
    WlanNetworkSettings settings;
    Steps expected;
  };
  std::vector<Case> cases;
  {
    WlanNetworkSettings s;
    s.ssid = "Home";
    // The trailing 2 selects "proto RSN", while AES and TKIP together give both ciphers for group
    // and pairwise.
    s.encryption = "AESTKIP2";
    s.psk = hexPsk;
    cases.push_back({"WPA2 with a hex key", s,
                     {set("priority 10"), set("key_mgmt WPA-PSK"), set("ssid \"Home\""), set("scan_ssid 1"),
                      set("mode 0"), set("group CCMP TKIP"), set("pairwise CCMP TKIP"), set("proto RSN"),
                      set("psk " + hexPsk), cmd("AP_SCAN 1")}});
  }
  {
    WlanNetworkSettings s;
    s.ssid = "Cafe";
    s.encryption = "tkip";  // keys compare without case
    s.psk = "secret phrase";
    // Adds the bgscan line: a scan every 30 seconds while the signal is below -65 dBm, and every
    // 300 seconds otherwise.
    s.roaming = true;
    cases.push_back({"WPA TKIP with a passphrase and roaming", s,
                     {set("priority 10"), set("key_mgmt WPA-PSK"), set("ssid \"Cafe\""), set("scan_ssid 1"),
                      set("mode 0"), set("group TKIP"), set("pairwise TKIP"), set("proto WPA"),
                      set("psk \"secret phrase\""), set("bgscan \"simple:30:-65:300\""), cmd("AP_SCAN 1")}});
  }
  {
    WlanNetworkSettings s;
    s.ssid = "Adhoc";
    s.encryption = "WepOpen";
    // Ad hoc gives mode 1 and needs a frequency. With no channel set it is 2422 MHz, channel 3,
    // sent after the first AP_SCAN and followed by a second one.
    s.adhoc = true;
    s.wepKeys[0] = "abcdefghijklm";               // 13 characters: a passphrase, quoted
    s.wepKeys[1] = "0123456789abcdef0123456789";  // 26 hex digits: the key itself
    // Entry 2 is left empty, so no wep_key2 is sent; the remaining keys keep their own numbers.
    s.wepKeys[3] = "0123456789";
    // The setting counts from 1 and the supplicant from 0, so 2 becomes "wep_tx_keyidx 1".
    s.wepKeyId = 2;
    cases.push_back({"WEP ad hoc without a channel", s,
                     {set("priority 10"), set("key_mgmt NONE"), set("ssid \"Adhoc\""), set("scan_ssid 1"),
                      set("mode 1"), set("wep_key0 \"abcdefghijklm\""), set("wep_key1 0123456789abcdef0123456789"),
                      set("wep_key3 0123456789"), set("wep_tx_keyidx 1"), set("priority 5"),
                      set("group WEP104 WEP40"), cmd("AP_SCAN 1"), set("frequency 2422"), cmd("AP_SCAN 1")}});
  }
  {
    WlanNetworkSettings s;
    s.ssid = "Corp";
    s.encryption = "WepShared";
    // With an authentication method WEP gets its keys through 802.1X: no wep_key line is sent, the
    // key index is -1 and key_mgmt changes from NONE to IEEE8021X.
    s.authType = "TTLS";
    s.authInner = "MSCHAP2";
    s.authName = "user";
    s.adhoc = true;
    // Channel 14 lies off the 5 MHz grid: the rule for the lower channels would give 2407 + 70 =
    // 2477, but the frequency is 2484.
    s.channel = 14;
    cases.push_back({"dynamic WEP with 802.1X on channel 14", s,
                     {set("priority 10"), set("key_mgmt IEEE8021X"), set("eapol_flags 3"), set("ssid \"Corp\""),
                      set("scan_ssid 1"), set("mode 1"), set("wep_tx_keyidx -1"), set("priority 5"),
                      set("auth_alg SHARED"), set("group WEP104 WEP40"), set("eap TTLS"), set("identity \"user\""),
                      set("phase2 \"autheap=MSCHAPV2\""), cmd("AP_SCAN 1"), set("frequency 2484"),
                      cmd("AP_SCAN 1")}});
  }
  {
    WlanNetworkSettings s;
    // Without wireless the SSID, scan and mode lines drop out, and the block ends with AP_SCAN 0
    // in place of 1.
    s.wireless = false;
    s.authType = "PEAP";
    // CHAP goes out as "auth=CHAP", whereas MSCHAP2 inside TTLS above goes out as
    // "autheap=MSCHAPV2": the inner method decides the prefix as well as the name.
    s.authInner = "CHAP";
    s.authOuter = "PVER0";
    s.authName = "user";
    s.authPassword = "pw";
    s.anonymousName = "anon";
    s.rootCert = true;
    cases.push_back({"wired PEAP with CHAP inside", s,
                     {set("priority 10"), set("key_mgmt IEEE8021X"), set("eapol_flags 0"), set("eap PEAP"),
                      set("identity \"user\""), set("password \"pw\""),
                      set("ca_cert \"/etc/certs/cert_root.pem\""), set("phase1 \"peapver=0\""),
                      set("phase2 \"auth=CHAP\""), set("anonymous_identity \"anon\""), cmd("AP_SCAN 0")}});
  }
  {
    WlanNetworkSettings s;
    s.wireless = false;
    s.authType = "MD5";
    s.authName = "user";
    s.authPassword = "pw";
    // Goes out as written, without added quotes, after the other settings and before AP_SCAN.
    s.addon = "fragment_size 1200";
    cases.push_back({"wired MD5 with an additional setting", s,
                     {set("priority 10"), set("key_mgmt IEEE8021X"), set("eapol_flags 0"), set("eap MD5"),
                      set("identity \"user\""), set("password \"pw\""), set("phase2 \"auth=\""),
                      set("fragment_size 1200"), cmd("AP_SCAN 0")}});
  }
  {
    WlanNetworkSettings s;
    s.ssid = "Lab";
    s.encryption = "Auto";
    s.authType = "TLS";
    // TLS inside TLS repeats the three certificate files under the names ending in 2, and phase2
    // becomes "autheap=TLS".
    s.authInner = "ETLS";
    s.authOuter = "FPROV1";
    s.authName = "fallback";
    // Takes precedence over auth_name: "fallback" must not appear in the identity line.
    s.tlsIdentity = "device.example";
    s.rootCert = s.clientCert = s.privateKey = true;
    cases.push_back({"TLS with the certificate's name and TLS inside", s,
                     {set("priority 10"), set("key_mgmt WPA-EAP"), set("eapol_flags 3"), set("ssid \"Lab\""),
                      set("scan_ssid 1"), set("mode 0"), set("group CCMP TKIP"), set("pairwise CCMP TKIP"),
                      set("proto WPA RSN"), set("eap TLS"), set("identity \"device.example\""),
                      set("ca_cert \"/etc/certs/cert_root.pem\""), set("client_cert \"/etc/certs/cert_fsrv.pem\""),
                      set("private_key \"/etc/certs/cert_fpkey.pem\""), set("ca_cert2 \"/etc/certs/cert_root.pem\""),
                      set("client_cert2 \"/etc/certs/cert_fsrv.pem\""),
                      set("private_key2 \"/etc/certs/cert_fpkey.pem\""), set("phase1 \"fast_provisioning=2\""),
                      set("phase2 \"autheap=TLS\""), cmd("AP_SCAN 1")}});
  }
  {
    WlanNetworkSettings s;
    s.ssid = "Fast";
    // No encryption but an authentication method: key_mgmt is IEEE8021X with eapol_flags 0, and
    // the group, pairwise and proto lines are absent.
    s.encryption = "---";
    s.authType = "FAST";
    s.authName = "user";
    // Set so that the missing ca_cert line is shown to come from the FAST method and not from a
    // missing file.
    s.rootCert = true;
    cases.push_back({"FAST keeps its PAC file and sends no certificates", s,
                     {set("priority 10"), set("key_mgmt IEEE8021X"), set("eapol_flags 0"), set("ssid \"Fast\""),
                      set("scan_ssid 1"), set("mode 0"), set("eap FAST"), set("pac_file \"/var/cert_pac\""),
                      set("identity \"user\""), set("phase2 \"auth=\""), cmd("AP_SCAN 1")}});
  }
  for (const Case& c : cases) {
    Steps steps;
    ASSERT_TRUE(wpaNetworkSteps(c.settings, &steps)) << c.name;
    EXPECT_EQ(describe(steps), describe(c.expected)) << c.name;
  }
}

TEST(WpaNetworkSteps, OutsideTextsStayOneValueOrNothingIsSent) {
  // Quotes, backslashes and line ends go as hex digits, which the supplicant reads as the same bytes.
  EXPECT_EQ(wpaStringValue("plain name"), "\"plain name\"");
  // The bytes 61 22 62. Inside quotes the middle one would end the value early.
  EXPECT_EQ(wpaStringValue("a\"b"), "612262");
  // The line end becomes 0a. Sent raw, it would leave the text after it looking like a request of
  // its own.
  EXPECT_EQ(wpaStringValue("x\nSET_NETWORK 0 ssid y"), "780a5345545f4e4554574f524b203020737369642079");
  EXPECT_EQ(wpaStringValue("back\\slash"), "6261636b5c736c617368");

  WlanNetworkSettings s;
  // Carries both a quote and a line end, so neither the end of the value nor the end of the
  // command may be taken from it.
  s.ssid = "Evil\"\nENABLE_NETWORK all";
  s.encryption = "---";
  s.authType = "PEAP";
  s.authName = "user\" password \"x";
  Steps steps;
  ASSERT_TRUE(wpaNetworkSteps(s, &steps));
  for (const WpaStep& step : steps) {
    EXPECT_EQ(step.text.find('\n'), std::string::npos) << step.text;
    // rfind with position 0 matches only at the start, so this is a test for a prefix.
    if (step.text.rfind("ssid ", 0) == 0) {
      EXPECT_EQ(step.text, "ssid " + wpaStringValue(s.ssid));
    }
    if (step.text.rfind("identity ", 0) == 0) {
      // After 75736572, "user", come 22 and 20, the quote and the blank; the word "password" stays
      // part of the identity and does not become a setting.
      EXPECT_EQ(step.text, "identity 75736572222070617373776f7264202278");
    }
  }

  struct Refused {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*change)(WlanNetworkSettings*);
  };
  const Refused refused[] = {
      {"an SSID of 33 bytes", [](WlanNetworkSettings* s) { s->ssid = std::string(33, 'x'); }},
      {"a passphrase with a line end", [](WlanNetworkSettings* s) { s->psk = "12345678\nENABLE_NETWORK 1"; }},
      {"an additional setting with a line end", [](WlanNetworkSettings* s) { s->addon = "priority 1\nLOGOFF"; }},
      {"an additional setting beyond the command", [](WlanNetworkSettings* s) { s->addon = std::string(300, 'a'); }},
  };
  for (const Refused& r : refused) {
    // Built anew for each case, so that a change made for one refusal does not carry over into the
    // next. The SSID case is one byte over the 32 that 802.11 allows.
    WlanNetworkSettings bad;
    bad.ssid = "Home";
    bad.encryption = "AES2";
    r.change(&bad);
    EXPECT_FALSE(wpaNetworkSteps(bad, &steps)) << r.name;
  }
}

TEST(WpaNetworkSteps, ChannelsAndFrequencies) {
  // Channels 1 to 13 lie at 2407 + 5 * channel MHz, so 1 gives 2412 and 13 gives 2472. The
  // function returns 0 for a number outside 1 to 14.
  EXPECT_EQ(wlanChannelFrequency(1), 2412);
  EXPECT_EQ(wlanChannelFrequency(13), 2472);
  EXPECT_EQ(wlanChannelFrequency(14), 2484);
  EXPECT_EQ(wlanChannelFrequency(0), 0);
  EXPECT_EQ(wlanChannelFrequency(15), 0);
  // The way back: (2437 - 2407) / 5 = 6. A frequency of the 5 GHz band has no channel here and
  // gives 0.
  EXPECT_EQ(wlanFrequencyChannel(2437), 6);
  EXPECT_EQ(wlanFrequencyChannel(5180), 0);
}

TEST(ConfigureNetwork, SendsTheBlockAndStopsAtTheFirstRefusal) {
  Params params;
  // configureNetwork takes its settings from the parameters, so those that could add a line to the
  // block are fixed first; otherwise the expected list would depend on what the table held before.
  params.set("auth_typ", "MD5");
  params.set("auth_name", "user");
  params.set("auth_pwd", "pw");
  params.set("auth_intern", "---");
  params.set("auth_extern", "---");
  params.set("auth_ano_name", "");
  params.set("auth_wpa_addon", "");
  ScriptedWpaServer server(hostPath(wiredControlSocket));
  ASSERT_TRUE(server.ok());
  // The id comes with a line end, which must be gone before it is put into the SET_NETWORK
  // commands.
  server.reply("ADD_NETWORK", "7\n");
  WlanNetwork network;
  ASSERT_EQ(configureNetwork(false, &network, nullptr), 0);
  const std::vector<std::string> expected = {
      "ADD_NETWORK",
      "SET_NETWORK 7 priority 10",
      "SET_NETWORK 7 key_mgmt IEEE8021X",
      "SET_NETWORK 7 eapol_flags 0",
      "SET_NETWORK 7 eap MD5",
      "SET_NETWORK 7 identity \"user\"",
      "SET_NETWORK 7 password \"pw\"",
      "SET_NETWORK 7 phase2 \"auth=\"",
      "AP_SCAN 0",
      "ENABLE_NETWORK 7",
  };
  EXPECT_EQ(server.received(), expected);
  EXPECT_TRUE(network.configured);
  EXPECT_EQ(network.id, "7");

  // A refused setting: nothing after it, and the network is not enabled.
  server.clearReceived();
  server.reply("SET_NETWORK 7 eap MD5", "FAIL\n");
  WlanNetwork refused;
  EXPECT_EQ(configureNetwork(false, &refused, nullptr), -1);
  // The refused command is the fifth sent, so identity, password, AP_SCAN and ENABLE_NETWORK must
  // all be missing behind it.
  EXPECT_EQ(server.received().back(), "SET_NETWORK 7 eap MD5");
  EXPECT_FALSE(refused.configured);

  // An id that is not a number never goes into a command.
  server.clearReceived();
  server.reply("ADD_NETWORK", "7 ; REMOVE_NETWORK all\n");
  EXPECT_EQ(configureNetwork(false, &refused, nullptr), -1);
  // The reply begins with a digit, but the whole text has to be a number; nothing further is sent.
  EXPECT_EQ(server.received(), std::vector<std::string>{"ADD_NETWORK"});
}

// ---- control requests against a misbehaving socket ----

TEST(WpaRequest, AMisbehavingSocketGivesFailuresOfBoundedLength) {
  ScriptedWpaServer server(hostPath("/var/wifi/test0"));
  ASSERT_TRUE(server.ok());
  WpaControl control(nullptr);
  // open returns 1 when it has reached the server; the next test shows 0 for a path where nobody
  // listens.
  ASSERT_EQ(control.open("/var/wifi/test0"), 1);
  Connection* c = control.connection();

  server.reply("GARBAGE", "OK\nENABLE_NETWORK 0\n");
  server.reply("SHORT", "OK");
  server.reply("EMPTY", "");
  server.reply("LONG", std::string(60000, 'x'));
  EXPECT_EQ(wpaCommandOk(c, "PING"), 0);
  // Success is the exact reply "OK" with its line end. Text after it, a missing line end and an
  // empty reply count as failures, so a reply that merely begins well is not enough.
  for (const char* command : {"GARBAGE", "SHORT", "EMPTY"}) EXPECT_EQ(wpaCommandOk(c, command), -1) << command;

  char reply[64];
  // Clears the array so that the byte behind the 16 allowed ones has a known value to check.
  memset(reply, 0, sizeof reply);
  // The 60000 bytes are cut to the given size and 16 is returned. The 16 bytes are filled
  // completely, so a caller who wants a terminator has to keep room for it outside the size it
  // passes.
  EXPECT_EQ(wpaRequest(c, "LONG", 4, reply, 16), 16);
  EXPECT_EQ(reply[16], '\0') << "nothing beyond the buffer's size is written";

  server.silent("SILENT");
  const auto start = std::chrono::steady_clock::now();
  // No reply in time gives -2, distinct from the -1 of a refused command.
  EXPECT_EQ(wpaRequest(c, "SILENT", 6, reply, sizeof reply), -2);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The wait is about four seconds. The lower bound leaves a little for timer rounding, the upper
  // one is wide enough for a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::seconds(8));

  // A command that does not fit is not sent cut.
  server.clearReceived();
  EXPECT_EQ(wpaSetNetwork(c, "0", "ssid \"%s\"", std::string(300, 'a').c_str()), -1);
  // Shows two things: the connection still works after the timeout, and, as PING is the only
  // command recorded, nothing of the oversized one was sent.
  EXPECT_EQ(wpaCommandOk(c, "PING"), 0);
  EXPECT_EQ(server.received(), std::vector<std::string>{"PING"});
}

TEST(WpaRequest, TheBoundPathGoesWithTheControl) {
  ScriptedWpaServer server(hostPath("/var/wifi/test1"));
  ASSERT_TRUE(server.ok());
  // Counted after the server is up, so that its own descriptors are in both counts and do not
  // disturb the comparison.
  const int before = countOpenDescriptors();
  const std::string listing = runShell("ls " + unitTestRoot() + "/var | grep -c unixsock").output;
  {
    WpaControl control(nullptr);
    ASSERT_EQ(control.open("/var/wifi/test1"), 1);
    EXPECT_EQ(wpaCommandOk(control.connection(), "PING"), 0);
    // An open that fails must clean up as well. The inner scope ends the lifetime of both controls
    // before descriptors and socket paths are counted again.
    WpaControl nobody(nullptr);
    EXPECT_EQ(nobody.open("/var/wifi/none"), 0);
  }
  EXPECT_EQ(countOpenDescriptors(), before);
  EXPECT_EQ(runShell("ls " + unitTestRoot() + "/var | grep -c unixsock").output, listing);
}

// ---- the event task ----

namespace {

// The handler takes the address out of this text and asks for it with "BSS 00:11:22:33:44:55", the
// request that the fixture scripts and waits for.
const char* const connectedEvent =
    "<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0 id_str=]";

// Fills a record as the WPS side would hand it over: the arrays carry no terminator when full, so
// the length fields tell where the text ends. The copies stop at the array sizes, while the
// lengths state the sizes of the given texts.
WpsCredentialRecord credential(const std::string& ssid, uint16_t auth, uint16_t encr, const std::string& key) {
  WpsCredentialRecord record;
  memset(&record, 0, sizeof record);
  memcpy(record.ssid, ssid.data(), std::min(ssid.size(), sizeof record.ssid));
  record.ssid_len = static_cast<uint32_t>(ssid.size());
  record.auth_type = auth;
  record.encr_type = encr;
  memcpy(record.key, key.data(), std::min(key.size(), sizeof record.key));
  record.key_len = static_cast<uint32_t>(key.size());
  return record;
}

// The scripted supplicant of a connection to "HomeNet" at 00:11:22:33:44:55, with the event task attached.
class ConnectedBed : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    server_.reply("BSS 00:11:22:33:44:55", "id=0\nbssid=00:11:22:33:44:55\nfreq=2437\nssid=HomeNet\nflags=[WPA2]\n");
    // Starting values that differ from what a credential brings, so that both a change and the
    // lack of one can be seen.
    params_.set("wifi_name", "Old");
    params_.set("wifi_mode", "adhoc");
    params_.set("wifi_encrypt", "---");
    params_.set("wifi_psk", "");
    params_.set("btn_wps_pbc", "on");
    wlan_.reset(new RunningWLan(1));
    // An event sent before the task has attached would reach nobody, so no test begins before
    // that.
    ASSERT_TRUE(server_.waitAttached(5));
  }
  void TearDown() override {
    // The WLan task goes first, because its handler can start "ShutDown". That task is then
    // stopped too, so that a restart requested by one test does not run into the next.
    wlan_.reset();
    if (taskRunning("ShutDown")) TaskTable::postByName("ShutDown", stopMessage);
    waitFor([] { return !taskRunning("ShutDown"); }, kHangSeconds);
  }
  // Sends the connection event and waits until the handler asked for the access point.
  void connect() {
    // Forgets earlier requests; otherwise an old one for the same address would satisfy the wait
    // at once.
    server_.clearReceived();
    ASSERT_TRUE(server_.sendEvent(connectedEvent));
    // Returns when the access point has been asked for, which is before the handler is done. Tests
    // have to wait for its results separately.
    ASSERT_TRUE(server_.waitFor("BSS 00:11:22:33:44:55", kHangSeconds));
  }

  // Members are destroyed last to first, so the task is gone before the parameters are put back
  // and the socket closes.
  ScriptedWpaServer server_{hostPath(wlanControlSocket)};
  Params params_;
  std::unique_ptr<RunningWLan> wlan_;
};

}  // namespace

TEST_F(ConnectedBed, WpsCredentialsGoIntoTheParametersAndRestart) {
  // In the WPS numbering 0x0020 is WPA2 with a pre-shared key and 0x0008 is AES. The pair is
  // stored as "AESTKIP2".
  const WpsCredentialRecord record = credential("HomeNet", 0x0020, 0x0008, "wps passphrase");
  // The event itself carries no data, so the record has to be in the handoff before the event is
  // sent.
  wps_cred_handoff_store(&record);
  ASSERT_TRUE(server_.sendEvent("<3>WPS-CRED-RECEIVED "));
  // State 2 means that a credential is waiting. It is used at the next connection, which sets the
  // state back to 0.
  ASSERT_TRUE(waitFor([] { return wpsState() == 2; }, kHangSeconds));
  connect();
  ASSERT_TRUE(waitFor([] { return wpsState() == 0; }, kHangSeconds));
  EXPECT_EQ(paramText("wifi_mode"), "infra");
  EXPECT_EQ(paramText("wifi_name"), "HomeNet");
  EXPECT_EQ(paramText("wifi_encrypt"), "AESTKIP2");
  EXPECT_EQ(paramText("wifi_psk"), "wps passphrase");
  EXPECT_TRUE(taskRunning("ShutDown")) << "the program restarts with the new WLAN";
  // Connected to the wanted network in infrastructure mode: the push button has done its work.
  ASSERT_TRUE(waitFor([] { return paramText("btn_wps_pbc") == "off"; }, kHangSeconds));
}

TEST_F(ConnectedBed, ACredentialOfAnotherNetworkChangesNothing) {
  testing::internal::CaptureStdout();
  const WpsCredentialRecord record = credential("Neighbour", 0x0020, 0x0008, "other passphrase");
  wps_cred_handoff_store(&record);
  // Sets the waiting state directly, without the event that the test above goes through.
  setWpsState(2);
  connect();
  ASSERT_TRUE(waitFor([] { return wpsState() == 0; }, kHangSeconds));
  // There is nothing to wait for when something must not happen, so the task gets 200 ms in which
  // a wrong change or restart would show.
  usleep(200000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERR: Connected not to desired AP"), std::string::npos) << out;
  EXPECT_NE(out.find("Connected to HomeNet"), std::string::npos) << out;
  EXPECT_EQ(paramText("wifi_name"), "Old");
  EXPECT_EQ(paramText("wifi_psk"), "");
  EXPECT_FALSE(taskRunning("ShutDown"));
  EXPECT_EQ(paramText("btn_wps_pbc"), "on") << "another network than wifi_name";
}

TEST_F(ConnectedBed, TheCredentialsLengthsAreBoundedByItsArrays) {
  const std::string ssid32(32, 'S');
  server_.reply("BSS 00:11:22:33:44:55", "bssid=00:11:22:33:44:55\nssid=" + ssid32 + "\n");
  // 0x0002 and 0x0004 are WPA with a pre-shared key and TKIP, stored as "AESTKIP" without the 2.
  // The SSID fills its array of 32 bytes, so no terminator follows it.
  WpsCredentialRecord record = credential(ssid32, 0x0002, 0x0004, "");
  // A record that claims more than its arrays hold: the copy ends with them.
  record.ssid_len = 0xffffffffu;
  record.key_len = 5000;
  // Fills the whole key array, so that the length of the stored key shows where the copy stopped:
  // 64, not 5000.
  memset(record.key, 'k', sizeof record.key);
  wps_cred_handoff_store(&record);
  setWpsState(2);
  connect();
  ASSERT_TRUE(waitFor([] { return wpsState() == 0; }, kHangSeconds));
  EXPECT_EQ(paramText("wifi_name"), ssid32);
  EXPECT_EQ(paramText("wifi_encrypt"), "AESTKIP");
  EXPECT_EQ(paramText("wifi_psk"), std::string(64, 'k'));
}

TEST_F(ConnectedBed, ScanResultsFillTheScanList) {
  // The event task writes this list too, so access here stands between lockScanList(1) and
  // lockScanList(0).
  lockScanList(1);
  // Three blank entries from an earlier scan. The new scan must replace them, and since the count
  // is the same afterwards, the wait below also looks at an address.
  wlanScanList().assign(3, WlanScanEntry{});
  lockScanList(0);
  server_.reply("BSS 0",
                "id=1\nbssid=00:11:22:33:44:55\nfreq=2437\ncapabilities=0x0411\nlevel=-48\nflags=[WPA2-PSK-CCMP]"
                "\nssid=HomeNet\nie=000748656d654e6574\nunknown=ignored\n");
  // Seven hex digits make no whole number of bytes, and 5180 MHz lies outside the band that has
  // channel numbers here.
  server_.reply("BSS 1", "bssid=66:77:88:99:aa:bb\nfreq=5180\nlevel=-90\nssid=Odd\nie=0007486\n");
  // A hostile entry: no separators, a huge field, a bad digit in its elements.
  server_.reply("BSS 2", std::string(3000, '=') + "\nssid=" + std::string(2000, 'L') + "\nlevel=x\nie=zz\n" +
                             std::string(20000, 'j'));
  // Entries are asked for by rising index until one answers EOF, so the list ends with three.
  server_.reply("BSS 3", "EOF\n");
  ASSERT_TRUE(server_.sendEvent("<3>CTRL-EVENT-SCAN-RESULTS "));
  ASSERT_TRUE(server_.waitFor("BSS 3", 10));
  std::vector<WlanScanEntry> list;
  ASSERT_TRUE(waitFor(
      [&] {
        lockScanList(1);
        // Copied under the lock, so that the checks below can run without holding it.
        list = wlanScanList();
        lockScanList(0);
        return list.size() == 3 && list[0].bssid == "00:11:22:33:44:55";
      },
      5));
  EXPECT_EQ(list[0].freq, "2437");
  EXPECT_EQ(list[0].channel, 6);
  EXPECT_EQ(list[0].capabilities, "0x0411");
  EXPECT_EQ(list[0].level, -48);
  EXPECT_EQ(list[0].flags, "[WPA2-PSK-CCMP]");
  EXPECT_EQ(list[0].ssid, "HomeNet");
  // The nine bytes decoded from the 18 digits, followed by two zero bytes.
  EXPECT_EQ(list[0].ie, (std::vector<uint8_t>{0, 7, 'H', 'e', 'm', 'e', 'N', 'e', 't', 0, 0}));
  EXPECT_EQ(list[1].channel, 0);
  EXPECT_TRUE(list[1].ie.empty()) << "an odd number of digits leaves the entry without elements";
  // The 2000 characters are cut to at most 256, the level that is no number reads as 0, and the
  // bad hex digits leave no elements.
  EXPECT_LE(list[2].ssid.size(), 256u);
  EXPECT_TRUE(list[2].ie.empty());
  EXPECT_EQ(list[2].level, 0);
}

TEST_F(ConnectedBed, GarbageAndOversizedEventsLeaveTheTaskServing) {
  ASSERT_TRUE(server_.sendEvent(std::string(5000, '<')));
  ASSERT_TRUE(server_.sendEvent("<3>CTRL-EVENT-CONNECTED"));             // no address
  ASSERT_TRUE(server_.sendEvent("<3>CTRL-EVENT-CONNECTED - Connection to zz:11:22:33:44:55 completed [id=0]"));
  // The length is given because a plain literal would end at its first zero byte and send an empty
  // event.
  ASSERT_TRUE(server_.sendEvent(std::string("\0\0\0", 3)));
  // The scan entries never end with EOF: the list stays bounded.
  server_.setScript([](const std::string& command) {
    return ScriptedWpaServer::Answer{true, command.rfind("BSS ", 0) == 0 ? "ssid=again\n" : "OK\n"};
  });
  server_.reply("BSS 00:11:22:33:44:55", "ssid=HomeNet\n");
  ASSERT_TRUE(server_.sendEvent("<3>CTRL-EVENT-SCAN-RESULTS "));
  // Indices 0 to 255 make 256 entries. After a short pause the check with a timeout of 0 looks
  // only at what has already arrived.
  ASSERT_TRUE(server_.waitFor("BSS 255", 20));
  usleep(300000);
  EXPECT_FALSE(server_.waitFor("BSS 256", 0));
  // An ordinary connection after all this shows that the task still handles events.
  connect();
  for (const std::string& command : server_.received())
    EXPECT_EQ(command.find("zz:"), std::string::npos) << "an address that is none is not asked for";
}

// ---- the push button ----

TEST(WpaWps, PushButtonStartsWpsWhenAllowed) {
  Params params;
  ScriptedWpaServer server(hostPath(wlanControlSocket));
  ASSERT_TRUE(server.ok());
  auto runOnce = [] {
    WpaWps* task = new WpaWps(1, 12345670);
    const int id = task->start(32 * 1024);
    ASSERT_GT(id, 0);
    // The task ends by itself after one attempt, so its name disappearing marks the point where
    // commands and state can be checked.
    ASSERT_TRUE(waitFor([] { return !taskRunning("WpaWps"); }, 10));
  };
  params.set("btn_wps_pbc", "off");
  setWpsState(0);
  runOnce();
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(wpsState(), 0);

  params.set("btn_wps_pbc", "on");
  server.reply("WPS_PBC", "FAIL\n");
  runOnce();
  // AP_SCAN comes before WPS_PBC. The refusal leaves the state at 0, so nothing waits for a
  // credential.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));
  EXPECT_EQ(wpsState(), 0);

  server.clearReceived();
  server.reply("WPS_PBC", "OK\n");
  runOnce();
  EXPECT_EQ(server.received(), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));
  // State 1 means that the push button was accepted and a credential is expected.
  EXPECT_EQ(wpsState(), 1);
}

// ---- wireless information ----

TEST(WirelessInfo, NoAdapterReadsAsAbsent) {
  // This machine has no "wlan0".
  EXPECT_EQ(readWirelessInfo(), -ENODEV);
  // Filled beforehand, so that an empty result proves that the function cleared the text and did
  // not merely leave it alone.
  std::string text = "stale";
  wlanModeText(&text);
  EXPECT_EQ(text, "");
  wlanCurrentSsid(&text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(wlanDriverName(&text), 0);
  EXPECT_EQ(readWlanLinkState().state, "No WLAN adapter");

  Params params;
  params.set("wifi_serial", "");
  testing::internal::CaptureStdout();
  // Without an adapter there is no serial to read: the error is printed and the parameter keeps
  // its value.
  updateWlanSerial();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error serial\n");
  EXPECT_EQ(paramText("wifi_serial"), "");
}

// Uses real certificates, because the identity is read out of the certificate file. Two pairs with
// different names show which one is taken: the imported name wins, but only while the device's own
// certificate can be read as well.
TEST(ReadNetworkSettings, TlsNamesTheImportedCertificateWhenBothCertificatesRead) {
  Params params;
  params.set("auth_typ", "TLS");
  params.set("wifi_encrypt", "AES2");
  params.set("wifi_name", "Lab");
  const std::string certs = unitTestRoot() + "/etc/certs";
  // cert_srv and cert_pkey are the own pair, cert_fsrv and cert_fpkey the imported one. The root
  // file exists but is empty, so that its presence alone is not enough.
  ASSERT_EQ(runShell("mkdir -p '" + certs + "' && cd '" + certs + "' && "
                     "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=own.example "
                     "-keyout cert_pkey.pem -out cert_srv.pem 2>&1 && "
                     "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=imported.example "
                     "-keyout cert_fpkey.pem -out cert_fsrv.pem 2>&1 && : > cert_root.pem").status, 0);
  WlanNetworkSettings s = readNetworkSettings(true);
  EXPECT_EQ(s.tlsIdentity, "imported.example");
  EXPECT_TRUE(s.clientCert);
  EXPECT_TRUE(s.privateKey);
  EXPECT_FALSE(s.rootCert) << "an empty file is no root certificate";
  EXPECT_EQ(s.ssid, "Lab");
  EXPECT_EQ(s.encryption, "AES2");

  // Without the own certificate the name is auth_name's.
  ASSERT_EQ(unlink((certs + "/cert_srv.pem").c_str()), 0);
  s = readNetworkSettings(true);
  // The imported certificate is still there, yet the identity is now empty.
  EXPECT_EQ(s.tlsIdentity, "");
  // Removes the directory, so that later tests do not find these certificates in the shared test
  // root.
  runShell("rm -rf '" + certs + "'");
}
