// The network block's requests as Debian's wpa_supplicant reads them: the supplicant runs with the wired driver on
// the peer end of a test bed, and every sequence of the table (encryption x EAP method x wired, infrastructure, ad
// hoc) must be answered OK request by request. Values with quotes and line ends stay one value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/wlan.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// The supplicant on the peer's interface, with its control socket under the unit root.
class SupplicantPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    const std::string dir = unitTestRoot() + "/var/wifi";
    ASSERT_EQ(runShell("mkdir -p '" + dir + "'").status, 0);
    socket_ = "/var/wifi/" + bed_.peerInterface();
    log_ = unitTestRoot() + "/wpa_supplicant.log";
    pid_ = bed_.startPeer({"wpa_supplicant", "-D", "wired", "-i", bed_.peerInterface(), "-C", dir}, log_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return access((unitTestRoot() + socket_).c_str(), F_OK) == 0; }, 15))
        << readWholeFile(log_);
    ASSERT_EQ(control_.open(socket_.c_str()), 1);
  }

  // "ADD_NETWORK", the steps, "ENABLE_NETWORK": empty when all were answered OK, else what was refused.
  std::string runSequence(const std::vector<WpaStep>& steps, std::string* idOut = nullptr) {
    char reply[256];
    const int n = wpaRequest(control_.connection(), "ADD_NETWORK", 11, reply, sizeof reply - 1);
    if (n <= 0) return "ADD_NETWORK: no answer";
    std::string id(reply, static_cast<size_t>(n));
    id = id.substr(0, id.find('\n'));
    if (idOut) *idOut = id;
    for (const WpaStep& step : steps) {
      const int rc = step.setNetwork ? wpaSetNetwork(control_.connection(), id.c_str(), "%s", step.text.c_str())
                                     : wpaCommandOk(control_.connection(), step.text.c_str());
      if (rc != 0) return (step.setNetwork ? "SET_NETWORK " + id + " " : std::string()) + step.text;
    }
    if (wpaCommandOk(control_.connection(), ("ENABLE_NETWORK " + id).c_str()) != 0) return "ENABLE_NETWORK";
    return std::string();
  }
  std::string ask(const std::string& command) {
    char reply[4096];
    const int n = wpaRequest(control_.connection(), command.c_str(), command.size(), reply, sizeof reply);
    return n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string();
  }

  NetnsBed bed_{"198.18.0.1/24"};
  pid_t pid_ = -1;
  std::string socket_, log_;
  WpaControl control_{nullptr};
};

// The bytes of a string value as the supplicant writes it back: in quotes, or as hex digits.
std::string bytesOf(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  std::string bytes;
  for (size_t i = 0; i + 1 < value.size(); i += 2) bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

TEST_F(SupplicantPeer, EveryCombinationOfTheTableIsAccepted) {
  const char* const encryptions[] = {"---",   "WepOpen", "WepShared", "TKIP",     "AES",
                                     "TKIP2", "AES2",    "AESTKIP",   "AESTKIP2", "Auto"};
  const char* const methods[] = {"---", "MD5", "TLS", "TTLS", "PEAP", "FAST"};
  const char* const inner[] = {"---", "PAP", "CHAP", "MSCHAP2", "EMD5", "ETLS"};
  const char* const outer[] = {"---", "PLABEL0", "PLABEL1", "PVER0", "PVER1", "FPROV1"};
  enum Port { WIRED, INFRA, ADHOC };
  int sequences = 0, index = 0;
  for (Port port : {WIRED, INFRA, ADHOC}) {
    for (const char* encryption : encryptions) {
      for (const char* method : methods) {
        ++index;
        WlanNetworkSettings s;
        s.wireless = port != WIRED;
        s.adhoc = port == ADHOC;
        s.channel = index % 15;  // 0: no value
        s.roaming = index % 2 == 0;
        s.encryption = encryption;
        s.authType = method;
        s.authInner = inner[index % 6];
        s.authOuter = outer[(index / 6) % 6];
        s.ssid = "QZV net " + std::to_string(index);
        s.wepKeys[0] = "abcdefghijklm";
        s.wepKeys[1] = "0123456789abcdef0123456789";
        s.wepKeys[2] = "0123456789";
        s.wepKeys[3] = "12345";
        s.wepKeyId = 1 + index % 4;
        s.psk = index % 3 == 0 ? std::string(64, 'c') : "a passphrase";
        s.authName = "user" + std::to_string(index);
        s.authPassword = index % 4 == 0 ? "" : "secret";
        s.anonymousName = index % 5 == 0 ? "anonymous" : "";
        s.addon = index % 7 == 0 ? "fragment_size 1200" : "";
        s.tlsIdentity = index % 2 ? "device.example" : "";
        s.rootCert = s.clientCert = s.privateKey = index % 3 != 1;
        std::vector<WpaStep> steps;
        ASSERT_TRUE(wpaNetworkSteps(s, &steps)) << index;
        std::string id;
        const std::string refused = runSequence(steps, &id);
        EXPECT_EQ(refused, "") << "port " << port << " encryption " << encryption << " method " << method
                               << " inner " << s.authInner << " outer " << s.authOuter;
        EXPECT_EQ(ask("REMOVE_NETWORK " + id), "OK\n");
        ++sequences;
      }
    }
  }
  EXPECT_EQ(sequences, 3 * 10 * 6);
}

TEST_F(SupplicantPeer, QuotesAndLineEndsStayInTheirValue) {
  WlanNetworkSettings s;
  s.ssid = "Evil\"\nENABLE_NETWORK all";
  s.encryption = "AES2";
  s.psk = "pass\"word with quote";
  s.authType = "PEAP";
  s.authName = "user\" password \"x";
  s.authPassword = "p\\w\"d";
  s.anonymousName = "anon\nLOGOFF";
  std::vector<WpaStep> steps;
  ASSERT_TRUE(wpaNetworkSteps(s, &steps));
  std::string id;
  ASSERT_EQ(runSequence(steps, &id), "");
  // One network, holding exactly the bytes given.
  const std::string list = ask("LIST_NETWORKS");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  EXPECT_EQ(bytesOf(ask("GET_NETWORK " + id + " ssid")), s.ssid);
  EXPECT_EQ(bytesOf(ask("GET_NETWORK " + id + " identity")), s.authName);
  EXPECT_EQ(bytesOf(ask("GET_NETWORK " + id + " anonymous_identity")), s.anonymousName);
}
