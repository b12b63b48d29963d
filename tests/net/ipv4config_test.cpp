// The IPv4 address configuration: the ZeroConf candidates as a table, and in a namespace pair the address, mask and
// routes as the kernel shows them, the announcement frame as the peer captures it, and the address taken from a ping.
#include "net/ipv4config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/netif.h"
#include "base/rootpath.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/simnetif.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Takes the address configuration from pure functions to a live interface. The first tests need no
// network and compare candidates, frame bytes and packet decisions with tables. The Ipv4Bed tests
// run inside inAppliance, which prepares a root directory, the device identity and eth0 before the
// body runs. The body then calls the setters, or starts the ArpPing task, and compares two
// separate results: what the ip command reports from the kernel, and what the parameter table
// holds. Several calls change one and not the other, so both are checked.
MacAddress macOf(const char* text) {
  uint8_t bytes[6];
  unsigned v[6];
  // The %x conversion stores an unsigned int, so the values go through v and are narrowed
  // afterwards. The text must hold all six parts.
  sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(v[i]);
  return MacAddress(bytes);
}

TEST(LinkLocalCandidates, FollowTheMacDependentSequence) {
  // Bytes from 0x80 up enter as negative numbers; the hashes wrap past 32 bits and read negative, so the
  // remainder is made non-negative before the octet is formed.
  struct Case {
    const char* mac;
    std::vector<const char*> sequence;
  } cases[] = {
      {"00:11:22:33:44:55", {"169.254.246.36", "169.254.104.184", "169.254.168.33", "169.254.172.57"}},
      {"02:70:7a:ff:80:7f", {"169.254.13.139", "169.254.157.73", "169.254.84.127", "169.254.179.71"}},
      {"fe:dc:ba:98:76:54", {"169.254.232.195", "169.254.26.126", "169.254.149.30", "169.254.62.139"}},
      {"00:00:00:00:00:00", {"169.254.222.1", "169.254.170.21", "169.254.182.128", "169.254.12.6"}},
      {"ff:ff:ff:ff:ff:ff", {"169.254.44.12", "169.254.56.122", "169.254.132.244", "169.254.86.89"}},
  };
  for (const Case& c : cases) {
    IpAddress previous(false);
    for (const char* expected : c.sequence) {
      IpAddress next = nextLinkLocalCandidate(macOf(c.mac), previous);
      EXPECT_STREQ(expected, next.text()) << c.mac << " after " << previous.text();
      EXPECT_FALSE(next.isV6());
      // The result is fed back, not the expected text, so one wrong candidate also upsets those
      // after it.
      previous = next;
    }
  }
}

TEST(GratuitousArp, FrameLayout) {
  uint8_t frame[gratuitousArpSize];
  // A byte the builder forgets stays 0xee and shows up in the comparison.
  memset(frame, 0xee, sizeof frame);
  buildGratuitousArp(frame, macOf("00:11:22:33:44:55"), IpAddress(169, 254, 246, 36));
  // The 42 bytes are 14 of Ethernet and 28 of ARP. Sender and target carry the same IP address,
  // which makes the reply an announcement to all neighbours and not an answer to one of them.
  const uint8_t expected[gratuitousArpSize] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06,  // Ethernet
      0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02,                                      // ARP reply
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 169,  254,  246,  36,                            // sender
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 169,  254,  246,  36,                            // target
  };
  EXPECT_EQ(0, memcmp(expected, frame, sizeof frame));
}

TEST(ArpPingPackets, OnlyEchoRequestsToRoutableUnicastAddresses) {
  struct Case {
    uint8_t protocol, icmpType;
    uint8_t destination[4];
    // The IP header takes 20 bytes and the ICMP header 8, so 28 is an echo request without data
    // and is ignored. With 29 there is one data byte and the address is taken.
    int length;
    const char* wanted;  // "" when ignored
  } cases[] = {
      {1, 8, {198, 18, 5, 20}, 84, "198.18.5.20"},
      {1, 8, {198, 18, 5, 20}, 29, "198.18.5.20"},
      {1, 8, {198, 18, 5, 20}, 28, ""},
      {1, 0, {198, 18, 5, 20}, 84, ""},   // echo reply
      {17, 8, {198, 18, 5, 20}, 84, ""},  // UDP
      {1, 8, {224, 0, 0, 1}, 84, ""},
      {1, 8, {239, 255, 255, 250}, 84, ""},
      {1, 8, {198, 18, 5, 255}, 84, ""},
      {1, 8, {169, 254, 9, 9}, 84, ""},
      // Addresses the device could not be reached at, kept for good once taken.
      {1, 8, {127, 0, 0, 1}, 84, ""},
      {1, 8, {0, 1, 2, 3}, 84, ""},
      {1, 8, {240, 0, 0, 1}, 84, ""},
      {1, 8, {223, 255, 255, 254}, 84, "223.255.255.254"},
  };
  for (const Case& c : cases) {
    // 0x45 means a header of 20 bytes, which puts the ICMP type at byte 20. The protocol is at 9
    // and the destination at 16 to 19.
    uint8_t packet[84] = {0x45};
    packet[9] = c.protocol;
    memcpy(packet + 16, c.destination, 4);
    packet[20] = c.icmpType;
    IpAddress wanted = ArpPing::wantedAddress(packet, c.length);
    // An unset result is turned into the empty text, so a refused packet compares equal to "".
    EXPECT_EQ(std::string(c.wanted), wanted.isSet() ? wanted.text() : "")
        << int(c.destination[0]) << "." << int(c.destination[3]) << " proto " << int(c.protocol) << " len "
        << c.length;
  }
}

const char* const applianceMac = "00:11:22:33:44:55";

// Ties each test to a pair of network namespaces, one for the appliance with eth0 and one for the
// peer. Where they cannot be set up, the tests are skipped and do not fail.
class Ipv4Bed : public testing::Test {
 protected:
  Ipv4Bed() : bed_("198.18.0.1/15") {}
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    // The MAC is fixed because the link-local candidates and the ARP frames depend on it.
    ASSERT_EQ(0, bed_.inApp(std::string("ip link set dev eth0 address ") + applianceMac).status);
  }

  // Runs the body in the appliance's namespace with the surroundings the configuration code needs.
  // A failed ASSERT in here returns from the lambda alone, so the body is skipped when a step
  // before it fails.
  void inAppliance(const std::function<void()>& body) {
    std::string root = root_.path();
    bed_.runInAppliance([&] {
      mkdir((root + "/proc").c_str(), 0755);
      mkdir((root + "/etc").c_str(), 0755);
      // The product parameters have to be written and the root prefix set before the identity is
      // reloaded, so that the reload finds them under the temporary root.
      ASSERT_TRUE(writeWholeFile(root + "/proc/product_params", "phy0_addr=1\nusb_ports_phy=4\n"));
      setRootPrefix(root);
      reloadDeviceIdentity();
      // Static, because its address is handed over and must stay valid after this lambda returns.
      static SimInterfaceRequests simulated;
      installInterfaceRequests(&simulated);
      // The interface's socket is opened first and the interface brought up next; the setters
      // called by the body work on it in that state.
      ASSERT_EQ(1, eth0Interface.openSocket());
      ASSERT_EQ(1, eth0Interface.up());
      body();
    });
  }
  // Gives the output alone and drops the exit status, so a command that fails shows up as text
  // that does not match.
  std::string app(const std::string& command) { return bed_.inApp(command).output; }

  // Declared before the bed and therefore destroyed after it: the directory outlives the
  // namespaces and the processes that write into it.
  TempDir root_;
  NetnsBed bed_;
};

Param* param(const char* name) { return paramTable().find(name); }
// The name must be one the table knows, as the result of the lookup is used directly.
std::string valueOf(const char* name) { return param(name)->displayText(); }

TEST_F(Ipv4Bed, AddressMaskAndGatewayReachTheKernelAndTheParameters) {
  inAppliance([this] {
    NetInterface* eth = &eth0Interface;
    dynamic_cast<Ip4Address*>(param("ip_mask"))->setAddress(IpAddress(false));
    ASSERT_FALSE(param("ip_mask")->hasValue());
    EXPECT_EQ(1, setIpAddress(IpAddress(198, 18, 7, 9), eth, "http", true));
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("198.18.7.9/24"));
    EXPECT_EQ("198.18.7.9", valueOf("ip_addr"));
    EXPECT_EQ("255.255.255.0", valueOf("ip_mask")) << "the classful mask is stored";
    EXPECT_EQ("http", valueOf("ip_setby"));

    ASSERT_EQ(1, param("ip_mask")->setText("255.254.0.0"));
    EXPECT_EQ(1, setIpAddress(IpAddress(198, 19, 1, 2), eth, nullptr, false));
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("198.19.1.2/15"));
    EXPECT_EQ("198.18.7.9", valueOf("ip_addr")) << "without store the address parameter stays";
    EXPECT_EQ("http", valueOf("ip_setby"));

    EXPECT_EQ(1, setIpAddress(IpAddress(169, 254, 3, 4), eth, "zconf", true));
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("169.254.3.4/16"))
        << "a link-local address ignores ip_mask";
    EXPECT_EQ("255.255.0.0", valueOf("ip_mask"));
    // An IPv6 address is refused before any parameter is touched, so ip_setby still names the
    // caller before.
    EXPECT_EQ(0, setIpAddress(IpAddress("fd00::1"), eth, "http", true));
    EXPECT_EQ("zconf", valueOf("ip_setby"));

    EXPECT_EQ(0, setNetmask(IpAddress(255, 255, 255, 1), eth, true)) << "a mask with the lowest bit set";
    EXPECT_EQ("255.255.255.1", valueOf("ip_mask")) << "stored before the request, as the interface refuses it";
    // The parameter now differs from the interface, which keeps the mask it had.
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("169.254.3.4/16"));

    // A link-local configuration routes everything on the link; a link-local gateway keeps the existing route.
    EXPECT_EQ(1, setDefaultGateway(IpAddress(false), eth, true));
    EXPECT_EQ("default dev eth0 scope link \n", app("ip route show default"));
    EXPECT_EQ(1, setDefaultGateway(IpAddress(169, 254, 1, 1), eth, true));
    EXPECT_EQ("169.254.1.1", valueOf("ip_gate"));
    std::string routes = app("ip route show default");
    // Both default routes stand side by side here. That differs from the routable gateway further
    // down, where an exact comparison shows a single one.
    EXPECT_NE(std::string::npos, routes.find("default dev eth0 scope link")) << routes;
    EXPECT_NE(std::string::npos, routes.find("default via 169.254.1.1 dev eth0")) << routes;

    ASSERT_EQ(1, setIpAddress(IpAddress(198, 18, 0, 2), eth, nullptr, true));
    ASSERT_EQ(1, setNetmask(IpAddress(255, 254, 0, 0), eth, true));
    EXPECT_EQ(1, setDefaultGateway(IpAddress(198, 18, 0, 1), eth, true));
    EXPECT_EQ("default via 198.18.0.1 dev eth0 \n", app("ip route show default"))
        << "a routable gateway replaces the default route";
    // Without store the kernel gets the new gateway while ip_gate keeps 198.18.0.1.
    EXPECT_EQ(1, setDefaultGateway(IpAddress(198, 18, 0, 254), eth, false));
    EXPECT_EQ("default via 198.18.0.254 dev eth0 \n", app("ip route show default"));
    EXPECT_EQ("198.18.0.1", valueOf("ip_gate"));
    EXPECT_EQ(0, setDefaultGateway(IpAddress("fd00::1"), eth, true));

    // An address of its own (/32): the gateway outside it is put on the link, and the default route goes through it.
    ASSERT_EQ(1, setIpAddress(IpAddress(198, 18, 0, 60), eth, nullptr, true));
    EXPECT_EQ(1, setNetmask(IpAddress(255, 255, 255, 255), eth, true));
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("198.18.0.60/32"))
        << app("ip -4 -br addr show dev eth0");
    EXPECT_EQ(1, setDefaultGateway(IpAddress(198, 18, 1, 1), eth, true));
    EXPECT_EQ("default via 198.18.1.1 dev eth0 \n", app("ip route show default"));
    routes = app("ip route show dev eth0");
    EXPECT_NE(std::string::npos, routes.find("198.18.1.1 scope link")) << routes;
  });
}

TEST_F(Ipv4Bed, ZeroConfCandidatesComeFromTheInterfacesMac) {
  inAppliance([] {
    // Both addresses start unset, yet the second call gives the second candidate, so the position
    // in the sequence is kept between calls and not in the arguments. The two values are the first
    // row of the candidate table, as the MAC is the same. A call made earlier would shift both.
    IpAddress first, second;
    makeLinkLocalAddress(&first, &eth0Interface);
    makeLinkLocalAddress(&second, &eth0Interface);
    EXPECT_STREQ("169.254.246.36", first.text());
    EXPECT_STREQ("169.254.104.184", second.text());
  });
}

// The 42 bytes of the first captured frame in a pcap file, or fewer when there is none.
std::vector<uint8_t> firstFrame(const std::string& pcap) {
  const std::string data = readWholeFile(pcap);
  // A pcap file begins with a 24 byte header and each frame has 16 bytes before it, so a frame
  // starts at byte 40 at the earliest.
  if (data.size() < 24 + 16) return {};
  uint32_t captured;
  // The captured length follows the 8 bytes of the time stamp. It is in the byte order of the
  // machine that wrote the file, which is this one.
  memcpy(&captured, data.data() + 24 + 8, 4);
  // The file may be read while it is still being written, so the end is held to the bytes present.
  // For a length of 42 the full range is 40 to 82.
  const size_t end = std::min(data.size(), 24 + 16 + static_cast<size_t>(captured));
  return std::vector<uint8_t>(data.begin() + 40, data.begin() + static_cast<long>(end));
}

TEST_F(Ipv4Bed, GratuitousArpAsThePeerSeesIt) {
  const std::string pcap = root_.file("arp.pcap");
  // The filter lets through ARP replies sent to the broadcast address, and the capture ends after
  // one, so other traffic on the link cannot take its place. Packets are written out as they
  // arrive because the test reads the file while tcpdump runs.
  pid_t dump = bed_.startPeer({"tcpdump", "-i", bed_.peerInterface(), "-U", "--immediate-mode", "-c", "1", "-w", pcap,
                               "arp and arp[6:2] = 2 and ether dst ff:ff:ff:ff:ff:ff"});
  ASSERT_GT(dump, 0);
  // Waits up to two seconds for the file header, the sign that tcpdump is running. The pause after
  // it gives the capture time to begin, since a frame sent too early would be lost.
  for (int i = 0; i < 100 && readWholeFile(pcap).size() < 24; ++i) usleep(20000);
  usleep(200000);
  inAppliance([] { EXPECT_EQ(1, sendGratuitousArp(&eth0Interface, IpAddress(198, 18, 0, 2))); });
  std::vector<uint8_t> frame;
  for (int i = 0; i < 100 && frame.empty(); ++i, usleep(20000)) frame = firstFrame(pcap);
  bed_.stopPeer(dump);
  const std::vector<uint8_t> expected = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06, 0x00, 0x01, 0x08,
      0x00, 0x06, 0x04, 0x00, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 198,  18,   0,    2,    0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 198,  18,   0,    2,
  };
  EXPECT_EQ(expected, frame);

  // No interface has this name, so the socket cannot be bound to it. The call must return 0 and
  // name the failed step on stderr.
  NetInterface missing("pvz-none0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, sendGratuitousArp(&missing, IpAddress(198, 18, 0, 2)));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("bind"));
}

// Packet sockets for IPv4 in this network namespace, as the kernel lists them.
int ipPacketSockets() {
  std::istringstream table(readWholeFile("/proc/self/net/packet"));
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    // The fourth column is the protocol in hex, and 0800 is IPv4. Sockets for other protocols,
    // such as one for ARP, do not count.
    std::istringstream fields(line);
    std::string socket, references, type, protocol;
    if (fields >> socket >> references >> type >> protocol && protocol == "0800") ++count;
  }
  return count;
}

// Asks by posting an empty message under the task's name: a result above zero means a task was
// there to get it. This is a real post and not a pure query.
bool arpPingRunning() {
  TaskMessage nothing = {0, 0, 0, 0};
  return TaskTable::postByName("ArpPing", nothing) > 0;
}

TEST_F(Ipv4Bed, AnEchoRequestToTheMacGivesTheAddress) {
  // The peer needs routes for these ranges, or its ping would refuse to send and the refusals
  // below would prove nothing.
  ASSERT_EQ(0, bed_.inPeer("ip route add 224.0.0.0/4 dev " + bed_.peerInterface() + " && ip route add 169.254.0.0/16 dev " +
                           bed_.peerInterface()).status);
  auto pingFromPeer = [this](const std::string& address, const std::string& options = "") {
    // Nobody answers ARP for an address that is not in use yet, so the peer is told the MAC
    // beforehand. An error from that step is hidden and the ping runs regardless. Its result is
    // not looked at, as no answer is expected.
    bed_.inPeer("ip neigh replace " + address + " lladdr " + applianceMac + " dev " + bed_.peerInterface() +
                " nud permanent 2>/dev/null; ping -n -c 2 -i 0.2 -W 1 " + options + " " + address);
    // Gives the task time to act, so that an unchanged address afterwards means the ping was
    // refused and not merely unread.
    usleep(300000);
  };
  // A frame to any link-layer address, for any destination, whatever the peer's routes say.
  auto echoFrame = [this](const std::string& mac, const std::string& address) {
    return bed_.inPeer("python3 " PVZ_SOURCE_DIR "/tests/support/echo_frame.py " + bed_.peerInterface() + " " + mac +
                       " " + address);
  };
  const std::string saved = root_.file("etc/params.dat");
  inAppliance([&] {
    NetInterface* eth = &eth0Interface;
    ASSERT_EQ(1, param("ip_auto")->setText("on"));
    param("ip_setby")->set("zconf");
    ASSERT_EQ(1, setIpAddress(IpAddress(169, 254, 246, 36), eth, nullptr, true));
    // Settles the changes made so far, so that what is found in the file at the end comes from the
    // task.
    paramTable().commitChanges();
    // Counted before the task starts, so sockets that were already there are not mistaken for its
    // own.
    const int socketsBefore = ipPacketSockets();
    auto* task = new ArpPing(eth);
    ASSERT_GE(task->start(32 * 1024), 0);
    // The first socket comes after a pause; pings before it would show nothing.
    ASSERT_TRUE(waitFor([&] { return ipPacketSockets() > socketsBefore; }, 30));

    // Three destinations the task must pass over: multicast, a last byte of 255, and link-local.
    pingFromPeer("224.0.0.1", "-b");
    pingFromPeer("198.18.5.255");
    pingFromPeer("169.254.9.9");
    EXPECT_EQ("169.254.246.36", valueOf("ip_addr"));
    EXPECT_TRUE(arpPingRunning());

    // Only while the stored address is link-local.
    ASSERT_EQ(1, param("ip_addr")->setText("198.18.0.2"));
    pingFromPeer("198.18.5.20");
    EXPECT_EQ("198.18.0.2", valueOf("ip_addr"));
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("169.254.246.36/16"));
    EXPECT_TRUE(arpPingRunning());
    // No parameter file exists up to here, so finding one later shows that the task itself saved.
    EXPECT_NE(0, access(saved.c_str(), F_OK));

    // Refused frames first, then the one to take: the task ends at the first address it takes, and the socket
    // keeps the frames in the order they came.
    ASSERT_EQ(1, param("ip_addr")->setText("169.254.246.36"));
    ASSERT_EQ(0, echoFrame(applianceMac, "127.0.0.1").status);
    ASSERT_EQ(0, echoFrame("ff:ff:ff:ff:ff:ff", "198.18.5.21").status);
    ASSERT_EQ(0, echoFrame(applianceMac, "240.0.0.1").status);
    ASSERT_EQ(0, echoFrame(applianceMac, "198.18.5.22").status);
    ASSERT_TRUE(waitFor([] { return !arpPingRunning(); }, kHangSeconds)) << valueOf("ip_addr");
    EXPECT_FALSE(arpPingRunning()) << "the task ends once it took an address";
    EXPECT_EQ("198.18.5.22", valueOf("ip_addr"));
    EXPECT_EQ("255.255.255.0", valueOf("ip_mask"));
    EXPECT_EQ("ping", valueOf("ip_setby"));
    EXPECT_NE(std::string::npos, app("ip -4 -br addr show dev eth0").find("198.18.5.22/24"));
    // The address and its origin must be in the saved file, or the device would lose them at the
    // next start.
    const std::string file = readWholeFile(saved);
    EXPECT_NE(std::string::npos, file.find("198.18.5.22")) << file;
    EXPECT_NE(std::string::npos, file.find("ping")) << file;
  });
}

}  // namespace
