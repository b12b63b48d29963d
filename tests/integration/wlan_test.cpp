// The WLAN manager in the running program: without a radio its tasks give up and the program serves on; with
// IEEE 802.1X on the wired port it writes the network block to the supplicant's control socket (here a scripted
// one), and a connection announces the address on the wired port.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "support/wpactrl.h"

namespace {

bool webAnswers(NetnsBed& bed) {
  return bed.inPeer(std::string("curl -s -o /dev/null -m 5 -w '%{http_code}' http://") + kApplianceAddress + "/")
             .output.find_first_of("23") == 0;
}

// The commands the WLAN manager sent the supplicant, apart from its attaching.
std::vector<std::string> networkBlock(ScriptedWpaServer& supplicant) {
  std::vector<std::string> block;
  for (const std::string& command : supplicant.received())
    if (command != "ATTACH") block.push_back(command);
  return block;
}

}  // namespace

// Fir with its WLAN switched on finds its wired link and keeps it; Elm always uses its WLAN, which also gets its
// network block task. Either way the tasks give up and the program serves on, Elm over its WLAN.
TEST(WlanManager, WithoutARadioTheWlanTasksEndAndTheProgramServesOn) {
  const struct {
    const char* model;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<const char*> tasks;
  } cases[] = {
      {"Fir", {{"wifi", "on"}}, {"WLan"}},
      {"Elm", {}, {"WLan", "WpaCfg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    REQUIRE_APPLIANCE_BED(bed);
    Appliance::Options options;
    options.model = c.model;
    options.params = c.params;
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
    for (const char* task : c.tasks)
      ASSERT_TRUE(waitFor([&] { return hasThread(app.pid(), task); }, 10)) << task << "\n" << app.standardError();
    // Ten tries a second apart (after the block's 3 s wait), then the task ends.
    for (const char* task : c.tasks) EXPECT_TRUE(waitFor([&] { return !hasThread(app.pid(), task); }, 30)) << task;
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(webAnswers(bed));
  }
}

TEST(WlanManager, WiredAuthenticationWritesTheBlockAndAConnectionAnnouncesTheAddressOnTheWiredPort) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"auth_typ", "PEAP"}, {"auth_intern", "CHAP"}, {"auth_name", "device"}, {"auth_pwd", "secret"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  // The supplicant's control socket of the wired port, scripted; "WLan" and "WpaCfg" keep trying for ten seconds.
  ScriptedWpaServer supplicant(app.root() + "/var/wifi/eth0");
  ASSERT_TRUE(supplicant.ok());
  ASSERT_TRUE(supplicant.waitAttached(20)) << app.standardError();
  ASSERT_TRUE(supplicant.waitFor("ENABLE_NETWORK 0", 20)) << app.standardError();
  const std::vector<std::string> block = networkBlock(supplicant);
  const std::vector<std::string> expected = {
      "ADD_NETWORK",
      "SET_NETWORK 0 priority 10",
      "SET_NETWORK 0 key_mgmt IEEE8021X",
      "SET_NETWORK 0 eapol_flags 0",
      "SET_NETWORK 0 eap PEAP",
      "SET_NETWORK 0 identity \"device\"",
      "SET_NETWORK 0 password \"secret\"",
      "SET_NETWORK 0 phase2 \"auth=CHAP\"",
      "AP_SCAN 0",
      "ENABLE_NETWORK 0",
  };
  EXPECT_EQ(block, expected);
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();

  // The connection: a gratuitous ARP for the device's address goes out on the port the supplicant serves.
  const std::string pcap = artefactDir("wlan") + "/wired-arp.pcap";
  unlink(pcap.c_str());
  pid_t dump = bed.startPeer({"tcpdump", "-i", bed.peerInterface(), "-U", "--immediate-mode", "-c", "1", "-w", pcap,
                              std::string("arp and arp[6:2] = 2 and arp[14:4] = 0xc6120002")});
  ASSERT_GT(dump, 0);
  ASSERT_TRUE(waitFor([&] { return readWholeFile(pcap).size() >= 24; }, 10));
  usleep(300000);
  ASSERT_TRUE(supplicant.sendEvent("<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0]"));
  EXPECT_TRUE(waitFor([&] { return readWholeFile(pcap).size() > 24; }, 10)) << "no announcement on eth0";
  bed.stopPeer(dump);
  EXPECT_TRUE(app.running());
}

// Elm always uses its WLAN, here a "wlan0" without radio whose supplicant control socket is scripted: the manager
// writes the network block of the WLAN settings, a short press of the button starts a WPS push-button exchange,
// and a connection is announced on the WLAN itself, the link that reaches the peer.
TEST(WlanManager, ElmConfiguresItsWlanStartsWpsFromItsButtonAndAnnouncesAConnectionOnIt) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Elm";
  options.params = {{"wifi_mode", "infra"}, {"wifi_name", "Home"}, {"wifi_encrypt", "AESTKIP2"},
                    {"wifi_psk", "homesecret"}, {"btn_wps_pbc", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_EQ(bed.applianceInterface(), "wlan0");
  ScriptedWpaServer supplicant(app.root() + "/var/wifi/wlan0");
  ASSERT_TRUE(supplicant.ok());
  ASSERT_TRUE(supplicant.waitAttached(20)) << app.standardError();
  ASSERT_TRUE(supplicant.waitFor("ENABLE_NETWORK 0", 20)) << app.standardError();
  const std::vector<std::string> block = networkBlock(supplicant);
  const std::vector<std::string> expected = {
      "ADD_NETWORK",
      "SET_NETWORK 0 priority 10",
      "SET_NETWORK 0 key_mgmt WPA-PSK",
      "SET_NETWORK 0 ssid \"Home\"",
      "SET_NETWORK 0 scan_ssid 1",
      "SET_NETWORK 0 mode 0",
      "SET_NETWORK 0 group CCMP TKIP",
      "SET_NETWORK 0 pairwise CCMP TKIP",
      "SET_NETWORK 0 proto RSN",
      "SET_NETWORK 0 psk \"homesecret\"",
      "AP_SCAN 1",
      "ENABLE_NETWORK 0",
  };
  EXPECT_EQ(block, expected);
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();

  // The button: the push-button exchange starts, and the WLAN LED says so.
  supplicant.clearReceived();
  ASSERT_EQ(app.simctl("button 0 short").status, 0);
  ASSERT_TRUE(supplicant.waitFor("WPS_PBC", 10)) << app.standardError();
  const std::vector<std::string> wps = supplicant.received();
  EXPECT_EQ(std::vector<std::string>(wps.end() - 2, wps.end()), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));
  const auto wlanLed = [&] {
    const std::string board = app.simctl("board").output;
    const size_t at = board.find("bit 3: ");
    return at == std::string::npos ? std::string("off") : board.substr(at + 7, board.find('\n', at) - at - 7);
  };
  EXPECT_TRUE(waitFor([&] { return wlanLed().find("pattern 0xaa ") == 0; }, kHangSeconds)) << wlanLed();

  // The connection: a gratuitous ARP for the device's address goes out on wlan0, which leads to the peer.
  const std::string pcap = artefactDir("wlan") + "/elm-arp.pcap";
  unlink(pcap.c_str());
  pid_t dump = bed.startPeer({"tcpdump", "-i", bed.peerInterface(), "-U", "--immediate-mode", "-c", "1", "-w", pcap,
                              std::string("arp and arp[6:2] = 2 and arp[14:4] = 0xc6120002")});
  ASSERT_GT(dump, 0);
  ASSERT_TRUE(waitFor([&] { return readWholeFile(pcap).size() >= 24; }, 10));
  usleep(300000);
  supplicant.reply("BSS 02:00:5e:10:00:01", "bssid=02:00:5e:10:00:01\nfreq=2437\nssid=Home\n");
  ASSERT_TRUE(supplicant.sendEvent("<3>CTRL-EVENT-CONNECTED - Connection to 02:00:5e:10:00:01 completed [id=0]"));
  EXPECT_TRUE(waitFor([&] { return readWholeFile(pcap).size() > 24; }, 10)) << "no announcement on wlan0";
  bed.stopPeer(dump);
  EXPECT_TRUE(waitFor([&] { return app.standardOutput().find("Connected to Home\n") != std::string::npos; }, 10))
      << app.standardOutput();
  // Connected to the network of its settings, in infrastructure mode.
  EXPECT_TRUE(waitFor([&] { return wlanLed() == "on"; }, kHangSeconds)) << wlanLed();
  EXPECT_TRUE(app.running());
}
