// The start-up's IPv4 configuration in the running program: a link-local start waits for an address by ping (one
// it can be reached at, sent to its own MAC address), a routable start routes through ip_gate and waits for nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

template <typename Condition>
bool within(int seconds, Condition condition) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(Ipv4Startup, LinkLocalStartTakesTheAddressOfAPing) {
  REQUIRE_APPLIANCE_BED_ON(bed, "198.18.0.1/15");
  Appliance::Options options;
  options.address = "169.254.7.7/255.255.0.0";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  // The addresses are configured after the device announced itself.
  ASSERT_TRUE(app.waitForStandardError("### ZeroConf IP:169.254.7.7 setup linklocal configuration ###\n", 20))
      << app.standardError();
  EXPECT_EQ("default dev eth0 scope link \n", bed.inApp("ip route show default").output);
  ASSERT_TRUE(within(5, [&] { return hasThread(app.pid(), "ArpPing"); }))
      << runShell("cat /proc/" + std::to_string(app.pid()) + "/task/*/comm").output;

  std::string mac = bed.inApp("cat /sys/class/net/eth0/address").output;
  mac = mac.substr(0, mac.find('\n'));
  ASSERT_EQ(0, bed.inPeer("ip neigh replace 198.18.5.20 lladdr " + mac + " dev " + bed.peerInterface() +
                         " nud permanent").status);
  // The task opens its socket a second after it started: ping until the address is taken. Before each ping, a
  // request for 127.0.0.1 sent to the device and one for another address sent to the broadcast address: neither
  // may be taken.
  const std::string frame = "python3 " PVZ_SOURCE_DIR "/tests/support/echo_frame.py " + bed.peerInterface() + " ";
  EXPECT_TRUE(within(10, [&] {
    bed.inPeer(frame + mac + " 127.0.0.1");
    bed.inPeer(frame + "ff:ff:ff:ff:ff:ff 198.18.5.21");
    bed.inPeer("ping -n -c 1 -W 1 198.18.5.20");
    return bed.inApp("ip -4 -br addr show dev eth0").output.find("198.18.5.20/24") != std::string::npos;
  })) << bed.inApp("ip -4 -br addr show dev eth0").output;
  EXPECT_TRUE(within(5, [&] { return !hasThread(app.pid(), "ArpPing"); }));
  const std::string saved = readWholeFile(app.root() + "/etc/params.dat");
  EXPECT_NE(std::string::npos, saved.find("ip_addr = 198.18.5.20\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("ip_setby = ping\n")) << saved;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(Ipv4Startup, RoutableStartFollowsTheGatewayWithoutArpPing) {
  REQUIRE_APPLIANCE_BED_ON(bed, "198.18.0.1/15");
  Appliance::Options options;
  options.params = {{"ip_gate", "198.18.0.1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  ASSERT_TRUE(app.waitForStandardError("### Non Zeronf IP:198.18.0.2 setup default Gate:198.18.0.1 ###\n", 20))
      << app.standardError();
  EXPECT_EQ("default via 198.18.0.1 dev eth0 \n", bed.inApp("ip route show default").output);
  EXPECT_FALSE(hasThread(app.pid(), "ArpPing"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

}  // namespace
