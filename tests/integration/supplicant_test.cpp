// The in-process supplicant of the running program: IEEE 802.1X on the wired port against Debian's hostapd (wired
// driver, its own EAP server) in the peer namespace, driven over the supplicant's control socket as the WLAN
// manager drives it; the WLAN client without a radio; and the stop through the supplicant's own TERMINATE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// A control client of the supplicant: a datagram socket bound to a path of its own, as the supplicant answers.
class WpaControl {
 public:
  // Setup stops at the first step that fails and leaves connected_ false, so callers check
  // connected() before the first request. The one sockaddr_un serves twice: first with the
  // client's own path for bind, then with the server's for connect. Without the bind the
  // supplicant would have no address to reply to.
  WpaControl(const std::string& server, const std::string& own) : own_(own) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", own.c_str());
    // A socket path left by an earlier run would make bind fail with "address in use", even with
    // no process behind it.
    unlink(own.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The limit holds for one recv, not for a whole request: each skipped event gives the wait for
    // the reply another 4 s.
    timeval t{4, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  // Closing a Unix socket leaves its path in the file system, so the path is removed separately.
  ~WpaControl() {
    if (fd_ >= 0) close(fd_);
    unlink(own_.c_str());
  }
  bool connected() const { return connected_; }

  // The reply to one command; "" on a timeout. Unsolicited events ("<3>...") are skipped.
  std::string request(const std::string& command) {
    // One datagram is one command, sent without a terminator or newline. On a socket that was
    // never connected the send fails and the answer is "", the same as on a timeout.
    if (send(fd_, command.data(), command.size(), 0) != static_cast<ssize_t>(command.size())) return "";
    char buf[4096];
    for (;;) {
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      // Zero is refused along with errors, so buf[0] below is always a received byte.
      if (got <= 0) return "";
      // The reply keeps its newline: callers compare with "OK\n" and cut an id at '\n'.
      if (buf[0] != '<') return std::string(buf, static_cast<size_t>(got));
    }
  }

 private:
  std::string own_;
  int fd_ = -1;
  bool connected_ = false;
};

// hostapd as the authenticator on the peer's end of the wire, with its integrated EAP server.
struct Authenticator {
  TempDir dir;
  std::string iface;

  // Has to succeed before hostapd is started and before stations() is called: it makes the key,
  // the certificate and both configuration files, and sets the interface name that stations()
  // passes on.
  bool write(const std::string& peerInterface) {
    iface = peerInterface;
    const std::string keys = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=radius.test -keyout " +
                             dir.file("server.key") + " -out " + dir.file("server.pem") + " 2>/dev/null";
    if (runShell(keys).status != 0) return false;
    // "peapuser" stands there twice because PEAP looks a user up twice: the first line picks PEAP
    // for the outer exchange, the one marked [2] gives the method and password inside the tunnel.
    // "md5user" needs a single line, as MD5 has no tunnel.
    return writeWholeFile(dir.file("eap_user"),
                          "\"md5user\" MD5 \"md5secret\"\n"
                          "\"peapuser\" PEAP\n"
                          "\"peapuser\" MSCHAPV2 \"peapsecret\" [2]\n") &&
           writeWholeFile(dir.file("hostapd.conf"),
                          "interface=" + iface + "\ndriver=wired\nlogger_stdout=-1\nlogger_stdout_level=1\n"
                          "ctrl_interface=" + dir.file("ctrl") + "\nieee8021x=1\neapol_version=2\n"
                          "use_pae_group_addr=1\neap_server=1\neap_user_file=" + dir.file("eap_user") +
                          "\nserver_cert=" + dir.file("server.pem") + "\nprivate_key=" + dir.file("server.key") +
                          "\n");
  }
  std::string stations(NetnsBed& bed) const {
    return bed.inPeer("hostapd_cli -p " + dir.file("ctrl") + " -i " + iface + " all_sta").output;
  }
};

std::string controlPath(const Appliance& app, const char* name) { return app.root() + "/var/wifi/" + name; }

// lstat looks at the path itself, so a dangling link counts as present. A failure of any kind
// counts as absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The network block of the wired port as the WLAN manager writes it, with the method's own settings.
void configureWired(WpaControl& ctl, const std::vector<std::string>& method) {
  std::string id = ctl.request("ADD_NETWORK");
  // A fatal assertion only leaves this helper, not the test that called it; the test runs on and
  // then fails at its wait for the authenticated state.
  ASSERT_FALSE(id.empty());
  // The reply "0\n" becomes "0", which can then stand in the middle of the SET_NETWORK commands.
  id = id.substr(0, id.find('\n'));
  std::vector<std::string> settings = {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0"};
  settings.insert(settings.end(), method.begin(), method.end());
  for (const std::string& s : settings) EXPECT_EQ(ctl.request("SET_NETWORK " + id + " " + s), "OK\n") << s;
  // A wired port has nothing to scan for. The network is enabled last because ADD_NETWORK creates
  // it disabled: the supplicant starts to authenticate only with the complete block.
  EXPECT_EQ(ctl.request("AP_SCAN 0"), "OK\n");
  EXPECT_EQ(ctl.request("ENABLE_NETWORK " + id), "OK\n");
}

// The name becomes part of the test's name, where gtest takes only letters, digits and
// underscores, and of the artefact directory. Each method entry is the "field value" tail of one
// SET_NETWORK command.
struct EapCase {
  const char* name;
  std::vector<std::string> method;
};

class WiredEap : public ::testing::TestWithParam<EapCase> {};

TEST_P(WiredEap, ReachesTheAuthorizedStateAndThePeersPortOpens) {
  REQUIRE_APPLIANCE_BED(bed);
  Authenticator radius;
  ASSERT_TRUE(radius.write(bed.peerInterface()));
  const std::string out = artefactDir(std::string("supplicant_") + GetParam().name);
  const pid_t hostapd = bed.startPeer({"hostapd", radius.dir.file("hostapd.conf")}, out + "/hostapd.log");
  ASSERT_GT(hostapd, 0);

  Appliance::Options options;
  // This stays MD5 in the PEAP case too; the method under test reaches the supplicant through
  // configureWired.
  options.params = {{"auth_typ", "MD5"}};
  options.supplicantDebug = out + "/supplicant.log";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  // WpaControl tries to connect just once, so the supplicant's socket must exist before the client
  // is made.
  ASSERT_TRUE(waitFor([&] { return fileExists(controlPath(app, "eth0")); }, 30)) << app.standardError();
  EXPECT_NE(app.standardOutput().find("************ start wpa supplicant *******************"), std::string::npos);

  WpaControl ctl(controlPath(app, "eth0"), radius.dir.file("client"));
  ASSERT_TRUE(ctl.connected());
  configureWired(ctl, GetParam().method);

  std::string status;
  // Both ends are checked: first the supplicant's own state, then hostapd's view of the station.
  // The "=" before "Authorized" matters, as the status of a closed port ends in "Unauthorized";
  // the bracket in "[AUTHORIZED]" below pins the start of the flag in the same way.
  EXPECT_TRUE(waitFor(
      [&] {
        status = ctl.request("STATUS");
        return status.find("Supplicant PAE state=AUTHENTICATED") != std::string::npos &&
               status.find("suppPortStatus=Authorized") != std::string::npos;
      },
      30))
      << status;
  std::string stations;
  EXPECT_TRUE(waitFor([&] { return (stations = radius.stations(bed)).find("[AUTHORIZED]") != std::string::npos; }, 10))
      << stations;
  EXPECT_TRUE(app.running());
}

INSTANTIATE_TEST_SUITE_P(
    Methods, WiredEap,
    ::testing::Values(
        EapCase{"md5", {"eap MD5", "identity \"md5user\"", "password \"md5secret\""}},
        EapCase{"peap", {"eap PEAP", "identity \"peapuser\"", "password \"peapsecret\"", "phase1 \"peapver=0\"",
                         "phase2 \"autheap=MSCHAPV2\""}}),
    [](const ::testing::TestParamInfo<EapCase>& info) { return std::string(info.param.name); });

// A started appliance whose supplicant serves the wired port (no authenticator needed), with its control client.
struct WiredSupplicant {
  explicit WiredSupplicant(NetnsBed& bed) : app(bed, options()) {}
  // Static because the constructor calls it while app, the first member, is still being built.
  static Appliance::Options options() {
    Appliance::Options o;
    o.params = {{"auth_typ", "MD5"}};
    return o;
  }
  bool start() {
    return app.start() && waitFor([&] { return fileExists(controlPath(app, "eth0")); }, 30);
  }
  Appliance app;
  TempDir dir;
};

TEST(Supplicant, StopsThroughItsOwnTerminateWhenTheProgramStops) {
  REQUIRE_APPLIANCE_BED(bed);
  WiredSupplicant s(bed);
  ASSERT_TRUE(s.start()) << s.app.failure() << s.app.standardError();
  ASSERT_TRUE(s.app.waitForLog("is up and running", 30));
  s.app.signal(SIGTERM);
  // The system's own shutdown ran (its handler saw the signal), and the supplicant ended its loop and cleaned up:
  // a supplicant killed with the process would leave its control sockets behind.
  EXPECT_GE(s.app.waitExit(30), 0) << s.app.standardError();
  // 15 is the number of SIGTERM on Linux.
  EXPECT_NE(s.app.standardError().find("sigXXX(15)"), std::string::npos) << s.app.standardError();
  EXPECT_FALSE(fileExists(controlPath(s.app, "eth0")));
  EXPECT_FALSE(fileExists(s.app.root() + "/var/wpactrl"));
}

TEST(Supplicant, WlanWithoutRadioEndsTheTaskAndTheProgramServesOn) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Fir";
  options.params = {{"wifi", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  EXPECT_TRUE(app.waitForStandardError("WPA Supplicant: the supplicant on wlan0 did not start", 30))
      << app.standardError();
  EXPECT_NE(app.standardOutput().find("************ start wpa supplicant *******************"), std::string::npos);
  EXPECT_TRUE(waitForAppliancePort(bed, 80));
  EXPECT_TRUE(app.running());
  EXPECT_FALSE(fileExists(controlPath(app, "wlan0")));
}

// The network blocks the WLAN manager writes (encryption x EAP method x wired, infrastructure, ad hoc), each
// accepted setting by setting by the supplicant's own parser.
std::vector<std::string> encryptionSettings(const std::string& enc, bool eap) {
  // "---" is neither WEP nor WPA, and every name other than the two WEP ones counts as WPA. For
  // example "AESTKIP2" without EAP gives key_mgmt WPA-PSK, CCMP and TKIP for group and pairwise,
  // proto RSN and a psk of 64 digits.
  const bool wep = enc == "WepOpen" || enc == "WepShared";
  const bool wpa = !wep && enc != "---";
  std::vector<std::string> out;
  // eapol_flags 3 requires dynamic unicast and broadcast WEP keys from the 802.1X exchange, 0
  // requires none; hence 0 where nothing is encrypted.
  if (!eap) out.push_back(wpa ? "key_mgmt WPA-PSK" : "key_mgmt NONE");
  else if (wpa) out.insert(out.end(), {"key_mgmt WPA-EAP", "eapol_flags 3"});
  else out.insert(out.end(), {"key_mgmt IEEE8021X", wep ? "eapol_flags 3" : "eapol_flags 0"});
  // The keys cover both WEP lengths in both notations: 13 quoted characters or 26 hex digits for
  // 104 bits, 5 characters or 10 digits for 40 bits. "priority 5" comes after the test's "priority
  // 10" and replaces it.
  if (wep)
    out.insert(out.end(), {"wep_key0 \"abcdefghijklm\"", "wep_key1 0123456789", "wep_key2 0123456789abcdef0123456789",
                           "wep_key3 \"abcde\"", "wep_tx_keyidx 1", "priority 5"});
  if (enc == "WepShared") out.push_back("auth_alg SHARED");
  if (enc == "Auto" || enc == "AESTKIP" || enc == "AESTKIP2")
    out.insert(out.end(), {"group CCMP TKIP", "pairwise CCMP TKIP"});
  if (enc == "TKIP" || enc == "TKIP2") out.insert(out.end(), {"group TKIP", "pairwise TKIP"});
  if (enc == "AES" || enc == "AES2") out.insert(out.end(), {"group CCMP", "pairwise CCMP"});
  if (wep) out.push_back("group WEP104 WEP40");
  if (enc == "Auto") out.push_back("proto WPA RSN");
  if (enc == "TKIP" || enc == "AES" || enc == "AESTKIP") out.push_back("proto WPA");
  if (enc == "TKIP2" || enc == "AES2" || enc == "AESTKIP2") out.push_back("proto RSN");
  // Unquoted, 64 hex digits are the 256-bit key itself; quoted, the text is a passphrase of 8 to
  // 63 characters. The psk is set in the EAP blocks as well.
  if (wpa) out.push_back(enc == "AESTKIP2" ? "psk " + std::string(64, 'a') : "psk \"secret passphrase\"");
  return out;
}

std::vector<std::string> methodSettings(const std::string& method, bool wired, size_t variant) {
  static const char* const inner[] = {"auth=PAP", "auth=CHAP", "autheap=MSCHAP", "autheap=MSCHAPV2",
                                      "autheap=MD5", "autheap=TLS", "auth="};
  static const char* const outer[] = {"peaplabel=0", "peaplabel=1", "peapver=0", "peapver=1",
                                      "fast_provisioning=2"};
  std::vector<std::string> out;
  if (method == "---") return out;
  // MD5 returns here and "---" above, so neither gets phase1, phase2 or an anonymous identity.
  if (method == "MD5") return {wired ? "eap MD5" : "eap MD5 LEAP", "identity \"user\"", "password \"pass\""};
  out.push_back("eap " + method);
  if (method == "FAST") out.push_back("pac_file \"/var/cert_pac\"");
  out.insert(out.end(), {"identity \"user name\"", "password \"p@ss word\""});
  // FAST relies on its PAC file and gets no certificates. TLS alone has a client certificate in
  // the outer exchange; the fields ending in 2 belong to the inner one.
  if (method != "FAST") {
    out.push_back("ca_cert \"/etc/certs/cert_root.pem\"");
    if (method == "TLS")
      out.insert(out.end(), {"client_cert \"/etc/certs/cert_fsrv.pem\"", "private_key \"/etc/certs/cert_fpkey.pem\""});
    out.insert(out.end(), {"ca_cert2 \"/etc/certs/cert_root.pem\"", "client_cert2 \"/etc/certs/cert_fsrv.pem\"",
                           "private_key2 \"/etc/certs/cert_fpkey.pem\""});
  }
  // Variant 8, TLS in the first infrastructure round, takes outer[3] "peapver=1" and inner[1]
  // "auth=CHAP". Over the test's 126 blocks a method comes up at every sixth variant, 21 times,
  // and as 6 shares no factor with 5 or 7 it meets every outer and every inner entry.
  out.push_back(std::string("phase1 \"") + outer[variant % 5] + "\"");
  out.push_back(std::string("phase2 \"") + inner[variant % 7] + "\"");
  out.push_back("anonymous_identity \"anonymous\"");
  return out;
}

TEST(Supplicant, ItsParserAcceptsEveryNetworkBlockOfTheWlanManager) {
  REQUIRE_APPLIANCE_BED(bed);
  WiredSupplicant s(bed);
  ASSERT_TRUE(s.start()) << s.app.failure() << s.app.standardError();
  WpaControl ctl(controlPath(s.app, "eth0"), s.dir.file("client"));
  ASSERT_TRUE(ctl.connected());

  const char* const encryptions[] = {"---", "WepOpen", "WepShared", "TKIP", "AES", "TKIP2",
                                     "AES2", "AESTKIP", "AESTKIP2", "Auto"};
  const char* const methods[] = {"---", "MD5", "TLS", "TTLS", "PEAP", "FAST"};
  enum Mode { WIRED, INFRA, ADHOC };
  size_t variant = 0;
  for (Mode mode : {WIRED, INFRA, ADHOC}) {
    for (const char* enc : encryptions) {
      // The wired port has no encryption, so it runs through the methods once: 6 blocks, then 60
      // each for infrastructure and ad hoc.
      if (mode == WIRED && std::string(enc) != "---") continue;
      for (const char* method : methods) {
        const bool eap = std::string(method) != "---";
        std::vector<std::string> settings = {"priority 10"};
        if (mode == WIRED) {
          settings.insert(settings.end(), {"key_mgmt IEEE8021X", "eapol_flags 0"});
        } else {
          const auto e = encryptionSettings(enc, eap);
          settings.insert(settings.end(), {"ssid \"Office WLAN\"", "scan_ssid 1", mode == ADHOC ? "mode 1" : "mode 0"});
          settings.insert(settings.end(), e.begin(), e.end());
        }
        const auto m = methodSettings(method, mode == WIRED, variant++);
        settings.insert(settings.end(), m.begin(), m.end());
        if (mode == INFRA) settings.push_back("bgscan \"simple:30:-65:300\"");
        if (mode == ADHOC) settings.push_back("frequency 2422");

        std::string id = ctl.request("ADD_NETWORK");
        ASSERT_FALSE(id.empty());
        id = id.substr(0, id.find('\n'));
        // Names the block in a failure, the mode as its enum value: "AES/PEAP/1" is
        // infrastructure.
        const std::string where = std::string(enc) + "/" + method + "/" + std::to_string(mode);
        for (const std::string& setting : settings)
          EXPECT_EQ(ctl.request("SET_NETWORK " + id + " " + setting), "OK\n") << where << ": " << setting;
        // Each block goes before the next is added, and none is ever enabled: only the parser is
        // tested, no connection is tried.
        EXPECT_EQ(ctl.request("REMOVE_NETWORK " + id), "OK\n");
      }
    }
  }
  EXPECT_EQ(ctl.request(std::string("AP_SCAN 0")), "OK\n");
  EXPECT_EQ(ctl.request(std::string("AP_SCAN 1")), "OK\n");
  // What the parser refuses is refused (the table above would pass against a server answering OK to anything).
  std::string id = ctl.request("ADD_NETWORK");
  id = id.substr(0, id.find('\n'));
  // The last three fail on form: a WEP key that is not hex, a passphrase under 8 characters and a
  // field that does not exist.
  for (const char* bad : {"key_mgmt WPA-NOTHING", "eap NOSUCH", "wep_key0 0123456789x", "psk \"short\"", "frobnicate 1"})
    EXPECT_EQ(ctl.request("SET_NETWORK " + id + " " + bad), "FAIL\n") << bad;
  EXPECT_TRUE(s.app.running());
}

}  // namespace
