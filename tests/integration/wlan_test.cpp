// The WLAN manager in the running program: without a radio its tasks give up and the program serves on; with
// IEEE 802.1X on the wired port it writes the network block to the supplicant's control socket (here a scripted
// one), and a connection announces the address on the wired port.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace

TEST(WlanManager, WithoutARadioTheWlanTasksEndAndTheProgramServesOn) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Fir";
  options.params = {{"wifi", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitFor([&] { return hasThread(app.pid(), "WLan"); }, 10)) << app.standardError();
  // Ten tries a second apart, then the task ends.
  EXPECT_TRUE(waitFor([&] { return !hasThread(app.pid(), "WLan"); }, 30));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(webAnswers(bed));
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
  std::vector<std::string> block;
  for (const std::string& command : supplicant.received())
    if (command != "ATTACH") block.push_back(command);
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
