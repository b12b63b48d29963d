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
  WpaControl(const std::string& server, const std::string& own) : own_(own) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", own.c_str());
    unlink(own.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval t{4, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~WpaControl() {
    if (fd_ >= 0) close(fd_);
    unlink(own_.c_str());
  }
  bool connected() const { return connected_; }

  // The reply to one command; "" on a timeout. Unsolicited events ("<3>...") are skipped.
  std::string request(const std::string& command) {
    if (send(fd_, command.data(), command.size(), 0) != static_cast<ssize_t>(command.size())) return "";
    char buf[4096];
    for (;;) {
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return "";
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

  bool write(const std::string& peerInterface) {
    iface = peerInterface;
    const std::string keys = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=radius.test -keyout " +
                             dir.file("server.key") + " -out " + dir.file("server.pem") + " 2>/dev/null";
    if (runShell(keys).status != 0) return false;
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

bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The network block of the wired port as the WLAN manager writes it, with the method's own settings.
void configureWired(WpaControl& ctl, const std::vector<std::string>& method) {
  std::string id = ctl.request("ADD_NETWORK");
  ASSERT_FALSE(id.empty());
  id = id.substr(0, id.find('\n'));
  std::vector<std::string> settings = {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0"};
  settings.insert(settings.end(), method.begin(), method.end());
  for (const std::string& s : settings) EXPECT_EQ(ctl.request("SET_NETWORK " + id + " " + s), "OK\n") << s;
  EXPECT_EQ(ctl.request("AP_SCAN 0"), "OK\n");
  EXPECT_EQ(ctl.request("ENABLE_NETWORK " + id), "OK\n");
}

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
  options.params = {{"auth_typ", "MD5"}};
  options.supplicantDebug = out + "/supplicant.log";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return fileExists(controlPath(app, "eth0")); }, 30)) << app.standardError();
  EXPECT_NE(app.standardOutput().find("************ start wpa supplicant *******************"), std::string::npos);

  WpaControl ctl(controlPath(app, "eth0"), radius.dir.file("client"));
  ASSERT_TRUE(ctl.connected());
  configureWired(ctl, GetParam().method);

  std::string status;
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

}  // namespace
