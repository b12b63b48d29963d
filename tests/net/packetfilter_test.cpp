// The packet filter: the filter texts as a table, and in a namespace pair the rules as iptables reads them back,
// the safety-run states of protection_test, and what each protection level lets through.
#include "net/packetfilter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cstdint>
#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/netif.h"
#include "base/task.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/simnetif.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

std::string dotted(uint32_t word) {
  return std::to_string(word >> 24) + "." + std::to_string((word >> 16) & 0xff) + "." +
         std::to_string((word >> 8) & 0xff) + "." + std::to_string(word & 0xff);
}

TEST(IpFilterText, AddressMaskAndDisplayText) {
  struct Case {
    const char* text;
    int usable;
    const char* address;
    const char* mask;
  } cases[] = {
      {"192.168.1.12", 1, "192.168.1.12", "255.255.255.255"},
      {"192.168.1.*", 1, "192.168.1.0", "255.255.255.0"},
      {"192.168.*", 1, "192.168.0.0", "255.255.0.0"},
      {"10.*", 1, "10.0.0.0", "255.0.0.0"},
      {"10.*.7.7", 1, "10.0.0.0", "255.0.0.0"},  // octets after a wildcard are not read
      {"*", 1, "0.0.0.0", "0.0.0.0"},            // any address, not a filter that admits nobody
      {"0.0.0.0", 1, "0.0.0.0", "255.255.255.255"},
      {"255.255.255.255", 1, "255.255.255.255", "255.255.255.255"},
      {"10.1.2", 0, "0.0.0.0", "0.0.0.0"},
      {"10", 0, "0.0.0.0", "0.0.0.0"},
      {"", 0, "0.0.0.0", "0.0.0.0"},
      {"host.example", 0, "0.0.0.0", "0.0.0.0"},
      // Octets out of range would spill into their neighbours.
      {"256.1.1.1", 0, "0.0.0.0", "0.0.0.0"},
      {"10.1.2.300", 0, "0.0.0.0", "0.0.0.0"},
      {"10.1000.*", 0, "0.0.0.0", "0.0.0.0"},
      {"10.1.2.-1", 0, "0.0.0.0", "0.0.0.0"},
      {"4294967306.*", 0, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    uint32_t address = 0xdeadbeef, mask = 0xdeadbeef;
    char display[ipFilterDisplaySize] = "untouched";
    EXPECT_EQ(c.usable, parseIpFilterText(c.text, &address, &mask, display)) << c.text;
    EXPECT_EQ(c.address, dotted(address)) << c.text;
    EXPECT_EQ(c.mask, dotted(mask)) << c.text;
    if (c.usable) {
      // Every octet is followed by a dot but the last, which is followed by a blank.
      EXPECT_EQ(std::string(" IpAddr:") + c.address + "  IpMask:" + c.mask + " ", display) << c.text;
    }
    EXPECT_EQ(c.usable, parseIpFilterText(c.text, &address, &mask, nullptr)) << c.text;
  }
}

Param* param(const char* name) { return paramTable().find(name); }

void setParam(const char* name, const char* value) {
  Param* p = param(name);
  ASSERT_NE(nullptr, p) << name;
  ASSERT_EQ(1, p->isValid(value)) << name << "=" << value;
  p->setText(value);  // 0 when the value stays
}

std::string listKey(const char* name) {
  const auto* list = dynamic_cast<const P3List*>(param(name));
  return list ? list->currentKey() : "";
}

// The value of a parameter in the saved settings file.
std::string savedValue(const std::string& root, const std::string& name) {
  const std::string text = readWholeFile(root + "/etc/params.dat");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    if (key != name) continue;
    std::string value = line.substr(equals + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(" \r") + 1);
    return value;
  }
  return "";
}

const char* const hostFilterState = "iptables-legacy -S 2>&1; ip6tables-legacy -S 2>&1";

class FilterBed : public testing::Test {
 protected:
  FilterBed() : bed_("198.18.0.1/24") {}
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    hostBefore_ = runShell(hostFilterState).output;
    ASSERT_EQ(0, bed_.inApp("ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up && ip link set lo up").status);
  }
  void TearDown() override {
    if (!bed_.usable()) return;
    EXPECT_EQ(hostBefore_, runShell(hostFilterState).output) << "the host's own table changed";
  }

  void inAppliance(const std::function<void()>& body) {
    const std::string root = root_.path();
    bed_.runInAppliance([&] {
      mkdir((root + "/proc").c_str(), 0755);
      mkdir((root + "/etc").c_str(), 0755);
      ASSERT_TRUE(writeWholeFile(root + "/proc/product_params", "phy0_addr=1\nusb_ports_phy=4\n"));
      setRootPrefix(root);
      reloadDeviceIdentity();
      body();
    });
  }
  std::string rules() { return bed_.inApp("iptables-legacy -S INPUT").output; }
  std::string rules6() { return bed_.inApp("ip6tables-legacy -S INPUT").output; }

  TempDir root_;
  NetnsBed bed_;
  std::string hostBefore_;
};

const char* const keepAliveRules =
    "-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -p udp -m udp --sport 67 --dport 68 -j ACCEPT\n";
// Neighbour discovery and the DHCPv6 server's replies in place of the DHCP server's.
const char* const keepAliveRules6 =
    "-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 134 -j ACCEPT\n"
    "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -j ACCEPT\n"
    "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 136 -j ACCEPT\n"
    "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 137 -j ACCEPT\n"
    "-A INPUT -p udp -m udp --sport 547 --dport 546 -j ACCEPT\n";

TEST_F(FilterBed, RulesOfEachProtectionLevelAfterTheFilters) {
  struct Case {
    const char* level;
    const char* dropRule;
  } cases[] = {
      {"protec_kmb", "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n"},
      {"protec_tcp", "-A INPUT -p tcp -j DROP\n"},
      {"protec_all", "-A INPUT -j DROP\n"},
  };
  inAppliance([&] {
    setParam("protection", "on");
    setParam("protection_test", "off");
    setParam("ip_filter_1", "198.18.0.*");
    setParam("ip_filter_on_1", "on");
    setParam("ip_filter_2", "198.18.5.7");  // switched off
    setParam("ip_filter_3", "10.1.2");      // not usable
    setParam("ip_filter_on_3", "on");
    setParam("ip_filter_5", "198.19.1.1");
    setParam("ip_filter_on_5", "on");
    setParam("hw_filter_2", "02:aa:bb:cc:dd:0e");
    setParam("hw_filter_on_2", "on");
    setParam("hw_filter_3", "02:00:00:00:00:03");  // switched off
    for (const Case& c : cases) {
      setParam("protection_level", c.level);
      EXPECT_EQ(1, applyIpFilter()) << c.level;
      EXPECT_EQ(std::string("-P INPUT ACCEPT\n"
                            "-A INPUT -s 198.18.0.0/24 -j ACCEPT\n"
                            "-A INPUT -s 198.19.1.1/32 -j ACCEPT\n"
                            "-A INPUT -m mac --mac-source 02:aa:bb:cc:dd:0e -j ACCEPT\n") +
                    keepAliveRules + c.dropRule,
                rules())
          << c.level;
      // The address rows name IPv4 hosts; the MAC row lets its host in over IPv6 too.
      EXPECT_EQ(std::string("-P INPUT ACCEPT\n"
                            "-A INPUT -m mac --mac-source 02:aa:bb:cc:dd:0e -j ACCEPT\n") +
                    keepAliveRules6 + c.dropRule,
                rules6())
          << c.level;
      EXPECT_EQ(1, flushInputChain());
      EXPECT_EQ("-P INPUT ACCEPT\n", rules());
      EXPECT_EQ("-P INPUT ACCEPT\n", rules6());
    }

    // Other USB server ports, and a lone "*" that lets everyone in.
    setParam("kmb_port", "9300");
    setParam("kmb_sslport", "9301");
    setParam("protection_level", "protec_kmb");
    setParam("ip_filter_on_1", "off");
    setParam("ip_filter_on_5", "off");
    setParam("hw_filter_on_2", "off");
    setParam("ip_filter_4", "*");
    setParam("ip_filter_on_4", "on");
    EXPECT_EQ(1, applyIpFilter());
    EXPECT_EQ(std::string("-P INPUT ACCEPT\n-A INPUT -j ACCEPT\n") + keepAliveRules +
                  "-A INPUT -p tcp -m multiport --dports 9300,9301 -j DROP\n",
              rules());
    // Every IPv4 address is not every host: over IPv6 nobody is let in.
    EXPECT_EQ(std::string("-P INPUT ACCEPT\n") + keepAliveRules6 +
                  "-A INPUT -p tcp -m multiport --dports 9300,9301 -j DROP\n",
              rules6());
    EXPECT_EQ(1, flushInputChain());
  });
}

TEST_F(FilterBed, SafetyRunStates) {
  // The device restarts between the rows; "filters" says whether a usable filter is configured.
  struct Case {
    const char* protection;
    const char* testBefore;
    bool filters;
    int result;
    const char* protectionAfter;
    const char* testAfter;
  } cases[] = {
      {"off", "on", true, 0, "off", "on"},
      {"off", "test", true, 0, "off", "on"},    // switched off during a safety run
      {"on", "on", true, 1, "on", "test"},      // this start is the safety run
      {"on", "test", true, 0, "off", "on"},     // restarted without confirmation: protection goes
      {"on", "off", true, 1, "on", "off"},      // confirmed
      {"on", "on", false, 0, "on", "test"},     // nothing usable: no DROP, nobody locked out
      {"on", "off", false, 0, "on", "off"},
  };
  const std::string root = root_.path();
  for (const Case& c : cases) {
    const std::string row = std::string(c.protection) + "/" + c.testBefore + (c.filters ? " with filters" : "");
    inAppliance([&] {
      setParam("protection", c.protection);
      setParam("protection_test", c.testBefore);
      setParam("protection_level", "protec_all");
      setParam("ip_filter_1", c.filters ? "198.18.0.1" : "10.1.2");
      setParam("ip_filter_on_1", "on");
      paramTable().commitChanges();
      EXPECT_EQ(c.result, applyIpFilter()) << row;
      EXPECT_EQ(c.protectionAfter, std::string(param("protection")->isOn() ? "on" : "off")) << row;
      EXPECT_EQ(c.testAfter, listKey("protection_test")) << row;
      // The start-up's state changes are on the disk before anything else can restart the device.
      if (std::string(c.testAfter) != c.testBefore) {
        EXPECT_EQ(c.testAfter, savedValue(root, "protection_test")) << row;
        EXPECT_EQ(c.protectionAfter, savedValue(root, "protection")) << row;
      }
      // The safety run's own change is not reported as a parameter change.
      if (c.result == 1) {
        EXPECT_FALSE(param("protection_test")->changed()) << row;
        EXPECT_FALSE(param("protection")->changed()) << row;
      }
    });
    for (const std::string& installed : {rules(), rules6()})
      EXPECT_EQ(c.result == 1, installed.find("-j DROP") != std::string::npos) << row << "\n" << installed;
    EXPECT_EQ(0, bed_.inApp("iptables-legacy -F INPUT && ip6tables-legacy -F INPUT").status);
  }
}

TEST_F(FilterBed, DropsWhatTheLevelCoversAndKeepsLoopbackAndReplies) {
  // Both families on the link; without duplicate address detection the IPv6 addresses are usable at once.
  ASSERT_EQ(0, bed_.inApp("ip -6 addr add 2001:2:0:1::2/64 dev eth0 nodad").status);
  ASSERT_EQ(0, bed_.inPeer("ip -6 addr add 2001:2:0:1::1/64 dev " + bed_.peerInterface() + " nodad").status);
  // A peer server the appliance connects to, and listeners of the appliance the peer tries.
  pid_t server = bed_.startPeer({"socat", "TCP6-LISTEN:8080,ipv6only=0,reuseaddr,fork", "SYSTEM:echo from-peer"});
  ASSERT_GT(server, 0);
  // What should pass is tried again until it does (a busy machine starts a listener or answers late); what should be
  // dropped is tried once, as nothing on this machine can make a dropped packet arrive.
  const auto again = [](const std::string& command) {
    return "for i in $(seq 1 15); do " + command + " && exit 0; sleep 0.5; done; exit 1";
  };
  auto reachable = [&](const std::string& command, bool expected) {
    return bed_.inPeer(expected ? again(command) : command).status == 0;
  };
  auto appReaches = [&](const std::string& command) { return bed_.inApp(again(command)).status == 0; };
  struct Case {
    const char* level;
    bool usbPortDropped, otherTcpDropped, pingDropped;
  } cases[] = {
      {"protec_kmb", true, false, false},
      {"protec_tcp", true, true, false},
      {"protec_all", true, true, true},
  };
  // The level covers the same services in both families; socat takes IPv6 addresses in brackets.
  struct Family {
    const char* name;
    const char* app;
    const char* peer;
    const char* loopback;
    const char* loopbackListen;
  } families[] = {
      {"IPv4", "198.18.0.2", "198.18.0.1", "127.0.0.1", "TCP4-LISTEN"},
      {"IPv6", "2001:2:0:1::2", "2001:2:0:1::1", "::1", "TCP6-LISTEN"},
  };
  const auto socketHost = [](const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
  };
  for (const Case& c : cases) {
    inAppliance([&] {
      setParam("protection", "on");
      setParam("protection_test", "off");
      setParam("protection_level", c.level);
      setParam("ip_filter_1", "198.18.0.200");  // not the peer
      setParam("ip_filter_on_1", "on");
      ASSERT_EQ(1, applyIpFilter());
    });
    for (const Family& f : families) {
      const std::string what = std::string(c.level) + " " + f.name;
      for (int port : {9200, 8081}) {
        const std::string p = std::to_string(port);
        const std::string listener = bed_.inApp("timeout 120 socat TCP6-LISTEN:" + p +
                                                ",ipv6only=0,reuseaddr,fork SYSTEM:'echo hi' >/dev/null 2>&1 & echo $!")
                                         .output;
        ASSERT_EQ(0, bed_.inApp(again("ss -Hltn 'sport = :" + p + "' | grep -q LISTEN")).status) << "port " << p;
        const bool dropped = port == 9200 ? c.usbPortDropped : c.otherTcpDropped;
        EXPECT_EQ(!dropped, reachable("timeout 5 socat -T4 - TCP:" + socketHost(f.app) + ":" + p +
                                          ",connect-timeout=3 </dev/null | grep -q hi",
                                      !dropped))
            << what << " port " << port;
        bed_.inApp("kill " + listener + " 2>/dev/null");
        ASSERT_EQ(0, bed_.inApp(again("! ss -Hltn 'sport = :" + p + "' | grep -q LISTEN")).status) << "port " << p;
      }
      EXPECT_EQ(!c.pingDropped, reachable(std::string("ping -n -c 1 -W 2 ") + f.app, !c.pingDropped)) << what;
      // Traffic on the loopback interface and the replies to the appliance's own connections pass at every level.
      const std::string loop = "timeout 120 socat " + std::string(f.loopbackListen) + ":9200,bind=" + socketHost(f.loopback) +
                               ",reuseaddr,fork SYSTEM:'echo hi' >/dev/null 2>&1 & listener=$!; (" +
                               again("timeout 5 socat -T4 - TCP:" + socketHost(f.loopback) +
                                     ":9200 </dev/null | grep -q hi") +
                               "); status=$?; kill $listener; exit $status";
      EXPECT_EQ(0, bed_.inApp(loop).status) << what;
      ASSERT_EQ(0, bed_.inApp(again("! ss -Hltn 'sport = :9200' | grep -q LISTEN")).status) << what;
      // Forgotten neighbours are found again: the peer's answers to the appliance's solicitations come in.
      bed_.inApp("ip neigh flush dev eth0");
      EXPECT_TRUE(appReaches(std::string("ping -n -c 1 -W 2 ") + f.peer)) << what;
      EXPECT_TRUE(appReaches("timeout 5 socat -T4 - TCP:" + socketHost(f.peer) + ":8080 </dev/null | grep -q from-peer"))
          << what;
    }
    EXPECT_EQ(0, bed_.inApp("iptables-legacy -F INPUT && ip6tables-legacy -F INPUT").status);
  }
  bed_.stopPeer(server);
}

// The addresses of each device as "device address/len" lines, sorted by the kernel's order.
std::string ipv4Addresses(NetnsBed& bed) {
  return bed.inApp("ip -4 -o addr show | awk '{print $2, $4}' | sed 's/@.*//' | grep -v '^lo '").output;
}

// Counts the network-changed messages every task receives.
class NetChangeWatcher : public Task {
 public:
  NetChangeWatcher() : Task("NetChangeWatch") {}
  void run() override {
    for (;;) receive();
  }
  uint32_t onMessage(const TaskMessage& msg) override {
    if (msg.flags & MSG_NET_CHANGED) ++seen;
    if (msg.flags == markerFlag) ++markers;
    return msg.flags;
  }
  static constexpr uint32_t markerFlag = 0x10;
  static std::atomic<int> seen, markers;
};
std::atomic<int> NetChangeWatcher::seen{0};
std::atomic<int> NetChangeWatcher::markers{0};

// The number of network-changed messages the watcher read before a marker posted now, or -1.
int netChangesSeen() {
  const int before = NetChangeWatcher::markers.load();
  if (TaskTable::postByName("NetChangeWatch", {0, NetChangeWatcher::markerFlag, 0, 0}) != 1) return -1;
  for (int i = 0; i < 500 && NetChangeWatcher::markers.load() == before; ++i) usleep(10000);
  return NetChangeWatcher::markers.load() == before ? -1 : NetChangeWatcher::seen.load();
}

TEST_F(FilterBed, VlanRowsFollowTheParameters) {
  inAppliance([this] {
    auto* watcher = new NetChangeWatcher();
    ASSERT_GT(watcher->start(32 * 1024), 0);
    static SimInterfaceRequests simulated;
    installInterfaceRequests(&simulated);
    NetInterface& eth = eth0Interface;
    ASSERT_EQ(1, eth.openSocket());
    setParam("ip_addr", "198.18.0.2");
    setParam("ip_mask", "255.255.255.0");
    setParam("ip4vlan_mgmt", "on");
    setParam("ip4vlan_mgmt_id", "11");
    struct Row {
      const char* on;
      const char* address;
      const char* id;
    } rows[] = {{"on", "198.18.7.2", "7"}, {"on", "198.18.8.2", "7"}, {"off", "198.18.9.2", "9"},
                {"on", "0.0.0.0", "12"}};
    for (int n = 1; n <= 4; ++n) {
      const std::string suffix = std::to_string(n);
      setParam(("ip4vlan_on_" + suffix).c_str(), rows[n - 1].on);
      param(("ip4vlan_addr_" + suffix).c_str())->setText(rows[n - 1].address);
      setParam(("ip4vlan_mask_" + suffix).c_str(), "255.255.255.0");
      setParam(("ip4vlan_id_" + suffix).c_str(), rows[n - 1].id);
    }
    setParam("sw_features", "0");
    EXPECT_EQ(0, applyIp4Vlans(&eth)) << "a model without IPv4 VLANs";
    EXPECT_EQ("eth0 198.18.0.2/24\n", ipv4Addresses(bed_));

    setParam("sw_features", "131072");
    EXPECT_EQ(1, applyIp4Vlans(&eth));
    // Two rows with one id share the device; a row without an address or switched off makes none.
    EXPECT_EQ("eth0 198.18.0.2/24\neth0.11 198.18.0.2/24\neth0.7 198.18.7.2/24\neth0.7 198.18.8.2/24\n",
              ipv4Addresses(bed_));
    EXPECT_EQ(7, eth.vlanSlot(2).vlanId);
    EXPECT_EQ(0u, eth.vlanSlot(3).address);
    EXPECT_EQ(1, netChangesSeen()) << "the listeners of every task rebind";
    EXPECT_EQ(1, applyIp4Vlans(&eth));
    EXPECT_EQ(1, netChangesSeen()) << "nothing changed, nothing to rebind";

    setParam("ip4vlan_mgmt", "off");
    setParam("ip4vlan_on_1", "off");
    EXPECT_EQ(1, applyIp4Vlans(&eth));
    EXPECT_EQ("eth0 198.18.0.2/24\neth0.7 198.18.8.2/24\n", ipv4Addresses(bed_));
    EXPECT_EQ(2, netChangesSeen());
    eth.removeAllVlans();
    TaskTable::postByName("NetChangeWatch", stopMessage);
  });
}

}  // namespace
