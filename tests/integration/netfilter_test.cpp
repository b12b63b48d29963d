// The packet filter, the resolver file and IPv6 in the running program, seen from the peer namespace: which
// connections the protection drops, the name the appliance resolves through the peer's name server, and the web
// server over the configured IPv6 address.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Tries the condition until it holds or the time is up; a try may itself take seconds.
template <typename Condition>
bool within(int seconds, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Whether the peer's TCP connection to the appliance's port is accepted within two seconds.
bool peerConnects(NetnsBed& bed, int port) {
  return bed.inPeer("timeout 4 socat -T1 /dev/null TCP:198.18.0.2:" + std::to_string(port) + ",connect-timeout=2")
             .status == 0;
}

// A page or a redirection to the login.
bool webAnswers(NetnsBed& bed, const std::string& url) {
  const std::string status = bed.inPeer("curl -s -g -o /dev/null -w '%{http_code}' -m 5 " + url).output;
  return !status.empty() && (status[0] == '2' || status[0] == '3');
}

const char* const hostRules = "iptables-legacy -S 2>&1; ip6tables-legacy -S 2>&1";

TEST(PacketFilter, UsbServerPortsDroppedForOthersWhileTheWebPagesAnswer) {
  REQUIRE_APPLIANCE_BED(bed);
  const std::string hostBefore = runShell(hostRules).output;
  Appliance::Options options;
  options.params = {{"protection", "on"},           {"protection_test", "on"},
                    {"protection_level", "protec_kmb"}, {"ip_filter_1", "198.18.0.200"},
                    {"ip_filter_on_1", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(within(20, [&] { return webAnswers(bed, "http://198.18.0.2/"); })) << app.standardError();

  EXPECT_EQ("-P INPUT ACCEPT\n"
            "-A INPUT -s 198.18.0.200/32 -j ACCEPT\n"
            "-A INPUT -i lo -j ACCEPT\n"
            "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
            "-A INPUT -p udp -m udp --sport 67 --dport 68 -j ACCEPT\n"
            "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n",
            bed.inApp("iptables-legacy -S INPUT").output);
  EXPECT_NE(std::string::npos, bed.inApp("ip6tables-legacy -S INPUT").output.find("--dports 9200,9443 -j DROP"));
  EXPECT_FALSE(peerConnects(bed, 9200));
  EXPECT_FALSE(peerConnects(bed, 9443));
  EXPECT_TRUE(webAnswers(bed, "http://198.18.0.2/"));
  // This start is the safety run: without a confirmation the next one switches the protection off.
  EXPECT_NE(std::string::npos, readWholeFile(app.root() + "/etc/params.dat").find("protection_test = test"))
      << readWholeFile(app.root() + "/etc/params.dat");

  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
  EXPECT_EQ("-P INPUT ACCEPT\n", bed.inApp("iptables-legacy -S INPUT").output) << "the shutdown flushes the chain";
  EXPECT_EQ("-P INPUT ACCEPT\n", bed.inApp("ip6tables-legacy -S INPUT").output) << "the shutdown flushes the chain";
  EXPECT_EQ(hostBefore, runShell(hostRules).output) << "the host's own table changed";
}

// The appliance's IPv6 link-local address once duplicate address detection passed, with the peer's interface as its
// zone; empty when there is none.
std::string linkLocalFromPeer(NetnsBed& bed) {
  const std::string line = bed.inApp("ip -6 -o addr show dev eth0 scope link -tentative").output;
  const size_t at = line.find("inet6 ");
  if (at == std::string::npos) return "";
  const size_t from = at + strlen("inet6 ");
  return line.substr(from, line.find('/', from) - from) + "%" + bed.peerInterface();
}

// The peer's list of the appliance's USB devices, and its SNMP read with the write community, at one address.
bool peerListsDevices(NetnsBed& bed, const std::string& address) {
  return bed.inPeer("timeout 10 " + std::string(PVZ_USBCLIENT_BINARY) + " --timeout 3000 " + address + " list")
             .status == 0;
}
bool peerReadsSnmp(NetnsBed& bed, const std::string& address) {
  const std::string transport = address.find(':') == std::string::npos ? "udp:" + address : "udp6:[" + address + "]";
  return bed.inPeer("snmpget -v 2c -c lanwrite -t 1 -r 1 " + transport + ":161 .1.3.6.1.2.1.1.5.0").status == 0;
}

// An address row names IPv4 hosts only: over IPv6 (Maple's configured address and the kernel's link-local one),
// the protection keeps out what it keeps out over IPv4, and only a MAC row lets the host in, whichever family it
// speaks. Juniper has no IPv6: only its IPv4 address is asked.
TEST(PacketFilter, Ipv6HostsAreKeptOutUnlessAMacRowLetsThemIn) {
  struct Case {
    const char* model;
    bool macRow;
  } cases[] = {{"Maple", false}, {"Maple", true}, {"Juniper", false}, {"Juniper", true}};
  for (const Case& c : cases) {
    const std::string row = std::string(c.model) + (c.macRow ? " with the peer's MAC row" : "");
    REQUIRE_APPLIANCE_BED(bed);
    ASSERT_EQ(0, bed.inPeer("ip -6 addr add 2001:2:0:1::1/64 dev " + bed.peerInterface() + " nodad").status);
    const std::string peerMac =
        bed.inPeer("ip -br link show dev " + bed.peerInterface() + " | awk '{printf \"%s\", $3}'").output;
    ASSERT_EQ(17u, peerMac.size()) << peerMac;
    Appliance::Options options;
    options.model = c.model;
    options.params = {{"protection", "on"},          {"protection_test", "off"},   {"protection_level", "protec_all"},
                      {"ip_filter_1", "198.18.0.3"}, {"ip_filter_on_1", "on"},     {"snmpv1", "on"},
                      {"snmpv1_community", "lanwrite"}, {"snmpv1_ronly", "off"},   {"ipv6", "on"},
                      {"ipv6_auto", "off"},          {"ipv6_addr", "2001:2:0:1::2"}, {"ipv6_plen", "64"}};
    if (c.macRow) options.params.insert(options.params.end(), {{"hw_filter_1", peerMac}, {"hw_filter_on_1", "on"}});
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
    // Only Maple has IPv6: the kernel's link-local address and one of its own.
    std::vector<std::string> addresses = {kApplianceAddress};
    if (std::string(c.model) == "Maple") {
      std::string linkLocal;
      ASSERT_TRUE(within(20, [&] { return !(linkLocal = linkLocalFromPeer(bed)).empty(); }))
          << bed.inApp("ip -6 addr").output;
      addresses.push_back(linkLocal);
      ASSERT_TRUE(within(10, [&] { return bed.inApp("ip -6 -o addr show dev eth0 -tentative").output.find(
                                               "2001:2:0:1::2/64") != std::string::npos; }))
          << bed.inApp("ip -6 addr").output;
      addresses.push_back("2001:2:0:1::2");
    }
    // The services listen before they are asked, so that a refusal is the filter's.
    ASSERT_TRUE(within(30, [&] {
      return bed.inApp("ss -Hltn 'sport = :9200'").output.find("LISTEN") != std::string::npos &&
             !bed.inApp("ss -Hlun 'sport = :161' | grep '\\['").output.empty();
    })) << bed.inApp("ss -Hltun").output << app.standardError();

    for (const std::string& address : addresses) {
      if (c.macRow) {
        EXPECT_TRUE(within(10, [&] { return peerListsDevices(bed, address); })) << row << " " << address;
        EXPECT_TRUE(within(10, [&] { return peerReadsSnmp(bed, address); })) << row << " " << address;
      } else {
        EXPECT_FALSE(peerListsDevices(bed, address)) << row << " " << address;
        EXPECT_FALSE(peerReadsSnmp(bed, address)) << row << " " << address;
      }
    }
    if (c.macRow) continue;
    // Without the IPv6 rules the same requests are answered: the refusals above were the filter's.
    ASSERT_EQ(0, bed.inApp("ip6tables-legacy -F INPUT").status);
    for (const std::string& address : addresses) {
      if (address == kApplianceAddress) continue;
      EXPECT_TRUE(within(10, [&] { return peerListsDevices(bed, address); })) << row << " " << address;
      EXPECT_TRUE(within(10, [&] { return peerReadsSnmp(bed, address); })) << row << " " << address;
    }
  }
}

TEST(PacketFilter, NoUsableFilterMeansNoDrop) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"protection", "on"},       {"protection_test", "off"}, {"protection_level", "protec_all"},
                    {"ip_filter_1", "10.1.2"},  {"ip_filter_on_1", "on"},   {"ip_filter_2", "300.1.1.1"},
                    {"ip_filter_on_2", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  EXPECT_EQ("-P INPUT ACCEPT\n", bed.inApp("iptables-legacy -S INPUT").output);
  EXPECT_TRUE(peerConnects(bed, 9200));
}

TEST(Resolver, TheAppliancesResolverFileNamesThePeersServer) {
  REQUIRE_APPLIANCE_BED(bed);
  const std::string hostResolver = readWholeFile("/etc/resolv.conf");
  TempDir logs;
  pid_t dns = bed.startPeer({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                             "--listen-address=198.18.0.1", "--port=53", "--pid-file=",
                             "--address=/printer.lab.example/198.18.0.77"},
                            logs.file("dnsmasq.log"));
  ASSERT_GT(dns, 0);
  Appliance::Options options;
  options.params = {{"dns", "on"}, {"dns_domain", "lab.example"}, {"dns_primary", "198.18.0.1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // The addresses, and the resolver file before them, are configured after the device announced itself.
  const std::string expected =
      "#\n# autogenerated resolv.conf file\n#\nsearch     lab.example\nnameserver 198.18.0.1\n";
  EXPECT_TRUE(within(10, [&] { return readWholeFile(app.root() + "/etc/resolv.conf") == expected; }))
      << readWholeFile(app.root() + "/etc/resolv.conf") << app.standardError();
  // The program's own view of /etc: its mount and network namespaces.
  const std::string inApp = "nsenter --target " + std::to_string(app.pid()) + " --mount --net ";
  EXPECT_EQ(expected, runShell(inApp + "cat /etc/resolv.conf").output) << app.standardError();
  EXPECT_NE(std::string::npos, runShell(inApp + "getent ahostsv4 printer").output.find("198.18.0.77"))
      << readWholeFile(logs.file("dnsmasq.log"));
  EXPECT_EQ(hostResolver, readWholeFile("/etc/resolv.conf"));
  bed.stopPeer(dns);
}

TEST(Ipv6, TheConfiguredAddressAndRouteServeThePeer) {
  REQUIRE_APPLIANCE_BED(bed);
  ASSERT_EQ(0, bed.inPeer("ip -6 addr add 2001:2:0:1::1/64 dev " + bed.peerInterface() + " nodad").status);
  Appliance::Options options;
  options.model = "Maple";
  options.params = {{"ipv6", "on"},
                    {"ipv6_auto", "off"},
                    {"ipv6_addr", "2001:2:0:1::2"},
                    {"ipv6_plen", "64"},
                    {"ipv6_gate", "2001:2:0:9::1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  EXPECT_TRUE(within(10, [&] {
    return bed.inApp("ip -6 addr show dev eth0").output.find("inet6 2001:2:0:1::2/64 scope global") !=
           std::string::npos;
  })) << bed.inApp("ip -6 addr show dev eth0").output << app.standardError();
  EXPECT_NE(std::string::npos, bed.inApp("ip -6 route show dev eth0").output.find("2001:2:0:9::/64 metric 1"))
      << bed.inApp("ip -6 route show dev eth0").output;
  EXPECT_TRUE(within(20, [&] { return webAnswers(bed, "http://[2001:2:0:1::2]/"); }))
      << bed.inApp("ip -6 addr").output << app.standardError();
  // The settings page lists the addresses in use as the kernel has them, and with them the routes.
  const std::string page = bed.inPeer("curl -s -m 5 http://198.18.0.2/network/ipv6.html").output;
  const size_t listed = page.find("<td id=\"addrlist\">");
  ASSERT_NE(listed, std::string::npos) << page;
  EXPECT_NE(page.find("2001:2:0:1::2<br>", listed), std::string::npos) << page;
  EXPECT_NE(page.find("id=\"gatelist\"", listed), std::string::npos) << page;

  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
  EXPECT_EQ(std::string::npos, bed.inApp("ip -6 addr show dev eth0").output.find("2001:2:0:1::2"));
  EXPECT_EQ(std::string::npos, bed.inApp("ip -6 route show dev eth0").output.find("metric 1 "));
}

// Switched off, IPv6 is off in the kernel: not even the link-local address is left, and the switch is found.
TEST(Ipv6, SwitchedOffLeavesTheInterfaceWithoutIpv6) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Maple";
  options.params = {{"ipv6", "off"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  EXPECT_TRUE(within(10, [&] { return bed.inApp("ip -6 addr show dev eth0").output.find("inet6") == std::string::npos; }))
      << bed.inApp("ip -6 addr show dev eth0").output << app.standardError();
  EXPECT_EQ(std::string::npos, app.standardError().find("disable_ipv6")) << app.standardError();
  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

TEST(Ipv6, NoAddressOnOtherModels) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"ipv6", "on"}, {"ipv6_addr", "2001:2:0:1::2"}, {"ipv6_gate", "2001:2:0:9::1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  EXPECT_EQ(std::string::npos, bed.inApp("ip -6 addr show dev eth0").output.find("2001:2:"));
  EXPECT_EQ(std::string::npos, bed.inApp("ip -6 route show dev eth0").output.find("2001:2:"));
}

// A model without IPv6 has no IPv6 on any device, the VLAN devices it makes included, so that nothing answers at
// the kernel's link-local address; Maple's stays. One bed through a change of model and back: each start sets the
// kernel's switches for its own model, whatever the one before left.
TEST(Ipv6, OnlyTheModelWithIpv6AnswersAtTheLinkLocalAddress) {
  REQUIRE_APPLIANCE_BED(bed);
  const char* const models[] = {"Juniper", "Maple", "Juniper"};
  std::string mapleLinkLocal;
  for (const char* model : models) {
    SCOPED_TRACE(model);
    const bool ipv6 = std::string(model) == "Maple";
    Appliance::Options options;
    options.model = model;
    options.params = {{"ipv6", "on"}};
    if (!ipv6) {
      options.params.insert(options.params.end(), {{"ip4vlan_on_1", "on"},
                                                   {"ip4vlan_id_1", "7"},
                                                   {"ip4vlan_addr_1", "198.18.7.2"},
                                                   {"ip4vlan_mask_1", "255.255.255.0"}});
    }
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
    ASSERT_TRUE(within(20, [&] { return webAnswers(bed, "http://198.18.0.2/"); })) << app.standardError();
    if (ipv6) {
      ASSERT_TRUE(within(20, [&] { return !(mapleLinkLocal = linkLocalFromPeer(bed)).empty(); }))
          << bed.inApp("ip -6 addr").output;
    } else {
      ASSERT_TRUE(within(10, [&] { return bed.inApp("ip -br link show dev eth0.7").status == 0; }))
          << bed.inApp("ip -br link").output << app.standardError();
      EXPECT_EQ("", bed.inApp("ip -6 addr").output) << bed.inApp("ip -6 addr").output;
      EXPECT_EQ(std::string::npos, app.standardError().find("disable_ipv6")) << app.standardError();
    }
    if (!mapleLinkLocal.empty()) {
      const size_t zone = mapleLinkLocal.find('%');
      const std::string url =
          "http://[" + mapleLinkLocal.substr(0, zone) + "%25" + mapleLinkLocal.substr(zone + 1) + "]/";
      if (ipv6) {
        EXPECT_TRUE(within(10, [&] { return webAnswers(bed, url); })) << url;
      } else {
        EXPECT_FALSE(webAnswers(bed, url)) << url;
      }
    }
    app.signal(SIGTERM);
    EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
  }
}

}  // namespace
