// The DHCP/BOOTP client in the running program against dnsmasq in the peer namespace (its lease file in the test's
// folder), a plain BOOTP responder, and no server at all; what went over the wire is seen in a capture on the peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"
#include "support/wpactrl.h"

namespace {

constexpr const char* kLeased = "198.18.0.120";

template <typename Condition>
bool within(int seconds, Condition condition) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// dnsmasq as DHCP server only, in the foreground, logging every exchange to its log file.
pid_t startDnsmasq(NetnsBed& bed, const TempDir& dir, const std::string& leaseTime,
                   const std::vector<std::string>& extra) {
  return bed.startPeer(dnsmasqCommand(bed, dir.path(), leaseTime, kLeased, extra), dir.file("dnsmasq.log"));
}

// verbose: the decoded options and the checksum verdicts, several lines a packet.
pid_t startCapture(NetnsBed& bed, const TempDir& dir, bool verbose = false) {
  const std::string file = dir.file(verbose ? "decoded.txt" : "capture.txt");
  std::vector<std::string> argv = {"tcpdump", "-i", bed.peerInterface(), "-n", "-l", "-tt", "-U", "udp port 67"};
  if (verbose) argv.insert(argv.begin() + 1, "-vv");
  const pid_t pid = bed.startPeer(argv, file);
  // tcpdump tells on standard error when it listens.
  within(5, [&] { return contains(readWholeFile(file), "listening on"); });
  return pid;
}

std::string savedParams(const Appliance& app) { return readWholeFile(app.root() + "/etc/params.dat"); }

std::string eth0Address(NetnsBed& bed) { return bed.inApp("ip -4 -br addr show dev eth0").output; }

// The times of the capture's requests from the client: unicast ones to the server and broadcast ones.
struct Requests {
  std::vector<double> unicast, broadcast;
};
Requests requestsIn(const std::string& capture) {
  Requests r;
  std::istringstream lines(capture);
  std::string line;
  while (std::getline(lines, line)) {
    if (!contains(line, ".67: ")) continue;
    const double when = atof(line.c_str());
    if (contains(line, std::string(kLeased) + ".68 > 198.18.0.1.67")) r.unicast.push_back(when);
    if (contains(line, "0.0.0.0.68 > 255.255.255.255.67")) r.broadcast.push_back(when);
  }
  return r;
}

TEST(DhcpClient, LeaseIsAppliedWithItsServersAndARenewalRequestStartsOver) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t capture = startCapture(bed, dir);
  ASSERT_GT(capture, 0);
  ASSERT_GT(startCapture(bed, dir, true), 0);
  const pid_t server =
      startDnsmasq(bed, dir, "1h",
                   {"--dhcp-option=option:router,198.18.0.1", "--dhcp-option=option:dns-server,198.18.0.1,198.18.0.3",
                    "--dhcp-option=option:ntp-server,198.18.0.4", "--dhcp-option=option:domain-name,lan.test"});
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();

  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_setby = dhcp\n"); }))
      << savedParams(app) << readWholeFile(dir.file("dnsmasq.log")) << app.standardError();
  const std::string saved = savedParams(app);
  EXPECT_TRUE(contains(saved, std::string("ip_addr = ") + kLeased + "\n")) << saved;
  EXPECT_TRUE(contains(saved, std::string("ip_dhcp_addr = ") + kLeased + "\n")) << saved;
  EXPECT_TRUE(contains(saved, "ip_gate = 198.18.0.1\n")) << saved;
  EXPECT_TRUE(contains(saved, "dns_primary = 198.18.0.1\n")) << saved;
  EXPECT_TRUE(contains(saved, "dns_secondary = 198.18.0.3\n")) << saved;
  EXPECT_TRUE(contains(saved, "ntp_server = 198.18.0.4\n")) << saved;
  EXPECT_TRUE(contains(saved, "dns_domain = lan.test\n")) << saved;
  EXPECT_TRUE(within(5, [&] { return contains(eth0Address(bed), std::string(kLeased) + "/24"); }))
      << eth0Address(bed);
  const std::string log = readWholeFile(dir.file("dnsmasq.log"));
  EXPECT_TRUE(contains(log, std::string("DHCPACK(") + bed.peerInterface() + ") " + kLeased)) << log;
  // The first exchange went from 0.0.0.0 to everyone.
  EXPECT_TRUE(within(3, [&] { return requestsIn(readWholeFile(dir.file("capture.txt"))).broadcast.size() >= 2; }))
      << readWholeFile(dir.file("capture.txt"));

  // The first DHCPDISCOVER as the server's side decodes it: broadcast flag, the short request list, the host name
  // with its zero byte counted, and checksums that the capture finds right.
  const std::string decoded = readWholeFile(dir.file("decoded.txt"));
  const size_t discover = decoded.find("DHCP-Message (53), length 1: Discover");
  ASSERT_NE(discover, std::string::npos) << decoded;
  const size_t start = decoded.rfind("IP (", discover);
  const std::string first = decoded.substr(start, decoded.find("END (255)", discover) - start);
  EXPECT_TRUE(contains(first, "Flags [Broadcast]")) << first;
  EXPECT_TRUE(contains(first, "ttl 64")) << first;
  EXPECT_TRUE(contains(first, "0.0.0.0.68 > 255.255.255.255.67: [udp sum ok]")) << first;
  EXPECT_TRUE(contains(first, "Parameter-Request (55), length 4")) << first;
  EXPECT_TRUE(contains(first, "Client-ID (61), length 7")) << first;
  // tcpdump shows the zero byte as ^@.
  const size_t name = first.find("Hostname (12), length ");
  ASSERT_NE(name, std::string::npos) << first;
  const int length = atoi(first.c_str() + name + 22);
  const size_t open = first.find('"', name), close = first.find("^@\"", open);
  ASSERT_NE(close, std::string::npos) << first;
  EXPECT_EQ(static_cast<size_t>(length), close - open - 1 + 1) << first;
  // The server's own replies leave before their checksum is filled in: only the client's are judged.
  EXPECT_FALSE(contains(decoded, "0.0.0.0.68 > 255.255.255.255.67: [bad")) << decoded;

  // A renewal request (as the WLAN manager sends after a connection) starts with DHCPDISCOVER at once, although
  // the lease has an hour to run.
  const int discovers = countOf(log, "DHCPDISCOVER(");
  ASSERT_EQ(0, app.simctl("post Bootp 0x8000").status);
  EXPECT_TRUE(within(3, [&] { return countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPDISCOVER(") > discovers; }))
      << readWholeFile(dir.file("dnsmasq.log"));
  EXPECT_TRUE(within(10, [&] { return countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPACK(") >= 2; }));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// Elm always uses its WLAN: the lease comes over "wlan0", and the supplicant's word of a connection (to another
// access point, perhaps in another network) starts the exchange over at once.
TEST(DhcpClient, ElmLeasesOverItsWlanAndAConnectionStartsTheExchangeOver) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t server = startDnsmasq(bed, dir, "1h", {"--dhcp-option=option:router,198.18.0.1"});
  ASSERT_GT(server, 0);
  Appliance::Options options;
  options.model = "Elm";
  options.params = {{"wifi_mode", "infra"}, {"wifi_name", "Home"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_EQ(bed.applianceInterface(), "wlan0");
  ScriptedWpaServer supplicant(app.root() + "/var/wifi/wlan0");
  ASSERT_TRUE(supplicant.ok());
  ASSERT_TRUE(supplicant.waitAttached(20)) << app.standardError();

  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_setby = dhcp\n"); }))
      << savedParams(app) << readWholeFile(dir.file("dnsmasq.log")) << app.standardError();
  EXPECT_TRUE(contains(savedParams(app), std::string("ip_addr = ") + kLeased + "\n")) << savedParams(app);
  EXPECT_TRUE(within(5, [&] {
    return contains(bed.inApp("ip -4 -br addr show dev wlan0").output, std::string(kLeased) + "/24");
  })) << bed.inApp("ip -4 -br addr").output;
  ASSERT_TRUE(within(10, [&] { return countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPACK(") >= 1; }));

  const int discovers = countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPDISCOVER(");
  supplicant.reply("BSS 02:00:5e:10:00:01", "bssid=02:00:5e:10:00:01\nssid=Home\n");
  ASSERT_TRUE(supplicant.sendEvent("<3>CTRL-EVENT-CONNECTED - Connection to 02:00:5e:10:00:01 completed [id=0]"));
  EXPECT_TRUE(within(3, [&] { return countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPDISCOVER(") > discovers; }))
      << readWholeFile(dir.file("dnsmasq.log"));
  EXPECT_TRUE(within(10, [&] { return countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPACK(") >= 2; }))
      << readWholeFile(dir.file("dnsmasq.log"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(DhcpClient, RenewalGoesToTheServerAtT1AndRebindingToEveryoneAtT2) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t capture = startCapture(bed, dir);
  ASSERT_GT(capture, 0);
  // dnsmasq's shortest lease is two minutes; its renewal and rebinding times come as options.
  const pid_t server = startDnsmasq(bed, dir, "2m", {"--dhcp-option=option:T1,3", "--dhcp-option=option:T2,7"});
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_setby = dhcp\n"); }))
      << readWholeFile(dir.file("dnsmasq.log")) << app.standardError();

  // The server answers the unicast renewal: the lease is confirmed without a broadcast.
  ASSERT_TRUE(within(10, [&] { return !requestsIn(readWholeFile(dir.file("capture.txt"))).unicast.empty(); }))
      << readWholeFile(dir.file("capture.txt"));
  EXPECT_TRUE(within(5, [&] { return countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPACK(") >= 2; }))
      << readWholeFile(dir.file("dnsmasq.log"));
  const size_t broadcastsBound = requestsIn(readWholeFile(dir.file("capture.txt"))).broadcast.size();

  // Without the server the next renewal stays unanswered and the rebinding follows T2 - T1 later.
  bed.stopPeer(server);
  const size_t unicastsBefore = requestsIn(readWholeFile(dir.file("capture.txt"))).unicast.size();
  ASSERT_TRUE(within(15, [&] {
    const Requests r = requestsIn(readWholeFile(dir.file("capture.txt")));
    return r.unicast.size() > unicastsBefore && r.broadcast.size() > broadcastsBound;
  })) << readWholeFile(dir.file("capture.txt"));
  const Requests r = requestsIn(readWholeFile(dir.file("capture.txt")));
  const double gap = r.broadcast.back() - r.unicast.back();
  EXPECT_GT(gap, 3.0) << readWholeFile(dir.file("capture.txt"));
  EXPECT_LT(gap, 6.0) << readWholeFile(dir.file("capture.txt"));
  EXPECT_TRUE(contains(savedParams(app), std::string("ip_addr = ") + kLeased + "\n"))
      << "the address stays until the lease runs out";

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(DhcpClient, FloodOfHostileRepliesLeavesTheLeaseToTheServer) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t flood = bed.startPeer({"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_flood.py",
                                     bed.peerInterface(), applianceMac(bed), "20"},
                                    dir.file("flood.log"));
  ASSERT_GT(flood, 0);
  const pid_t server = startDnsmasq(bed, dir, "1h", {"--dhcp-option=option:router,198.18.0.1"});
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), std::string("ip_addr = ") + kLeased + "\n"); }))
      << savedParams(app) << readWholeFile(dir.file("dnsmasq.log")) << app.standardError();
  ASSERT_TRUE(within(25, [&] { return contains(readWholeFile(dir.file("flood.log")), "sent "); }));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(contains(savedParams(app), "ip_gate = 198.18.0.1\n")) << savedParams(app);
  // The web server still answers on the leased address.
  EXPECT_EQ(0, bed.inPeer(std::string("timeout 5 bash -c '</dev/tcp/") + kLeased + "/80'").status);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A rogue on the link acknowledges every request it sees, whichever server the request names: the client takes the
// lease of the server whose offer it chose.
TEST(DhcpClient, AnAckFromAServerNotChosenIsNotTaken) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t rogue =
      bed.startPeer({"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py",
                     bed.peerInterface(), "198.18.0.66", "198.18.0.99", "--dhcp", "--ack-only"},
                    dir.file("rogue.log"));
  ASSERT_GT(rogue, 0);
  const pid_t server = startDnsmasq(bed, dir, "1h", {});
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  // The request answered by both.
  ASSERT_TRUE(within(30, [&] {
    return countOf(readWholeFile(dir.file("rogue.log")), "ACK") >= 1 &&
           countOf(readWholeFile(dir.file("dnsmasq.log")), "DHCPACK(") >= 1;
  })) << readWholeFile(dir.file("rogue.log")) << readWholeFile(dir.file("dnsmasq.log"));
  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_setby = dhcp\n"); }))
      << readWholeFile(dir.file("dnsmasq.log")) << app.standardError();
  const std::string saved = savedParams(app);
  EXPECT_TRUE(contains(saved, std::string("ip_addr = ") + kLeased + "\n")) << saved;
  EXPECT_FALSE(contains(saved, "198.18.0.66")) << saved;
  EXPECT_FALSE(contains(eth0Address(bed), "198.18.0.99")) << eth0Address(bed);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// The rogue answers before the chosen server does: whether it names another server or none at all, its
// acknowledgement is passed over and the chosen server's, a second later, taken.
TEST(DhcpClient, AFasterRoguesAckIsNotTakenWithOrWithoutAServerIdentifier) {
  const std::string responder = std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py";
  struct Case {
    const char* what;
    std::vector<std::string> rogueOptions;
  } cases[] = {
      {"names another server", {}},
      {"names no server", {"--no-server-id"}},
  };
  for (const Case& c : cases) {
    REQUIRE_APPLIANCE_BED(bed);
    TempDir dir;
    std::vector<std::string> rogueCommand = {"/usr/bin/python3", responder,  bed.peerInterface(), "198.18.0.66",
                                             "198.18.0.99",      "--dhcp",   "--ack-only"};
    rogueCommand.insert(rogueCommand.end(), c.rogueOptions.begin(), c.rogueOptions.end());
    const pid_t rogue = bed.startPeer(rogueCommand, dir.file("rogue.log"));
    ASSERT_GT(rogue, 0) << c.what;
    const pid_t server = bed.startPeer({"/usr/bin/python3", responder, bed.peerInterface(), "198.18.0.1", kLeased,
                                        "--dhcp", "--ack-delay", "1"},
                                       dir.file("server.log"));
    ASSERT_GT(server, 0) << c.what;
    Appliance app(bed);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(within(30, [&] {
      return contains(readWholeFile(dir.file("rogue.log")), "ACK") &&
             contains(readWholeFile(dir.file("server.log")), "ACK");
    })) << c.what << "\n" << readWholeFile(dir.file("rogue.log")) << readWholeFile(dir.file("server.log"));
    ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_setby = dhcp\n"); }))
        << c.what << "\n" << app.standardError();
    const std::string saved = savedParams(app);
    EXPECT_TRUE(contains(saved, std::string("ip_addr = ") + kLeased + "\n")) << c.what << "\n" << saved;
    EXPECT_FALSE(contains(saved, "198.18.0.99")) << c.what << "\n" << saved;
    EXPECT_FALSE(contains(eth0Address(bed), "198.18.0.99")) << c.what << "\n" << eth0Address(bed);
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  }
}

TEST(DhcpClient, PlainBootpAnswerIsApplied) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t server =
      bed.startPeer({"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py",
                     bed.peerInterface(), "198.18.0.1", "198.18.0.60"},
                    dir.file("bootp.log"));
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_addr = 198.18.0.60\n"); }))
      << savedParams(app) << readWholeFile(dir.file("bootp.log")) << app.standardError();
  const std::string saved = savedParams(app);
  EXPECT_TRUE(contains(saved, "ip_setby = dhcp\n")) << saved;
  EXPECT_TRUE(contains(saved, "ip_gate = 198.18.0.1\n")) << saved;
  EXPECT_TRUE(within(5, [&] { return contains(eth0Address(bed), "198.18.0.60/24"); })) << eth0Address(bed);
  // Without a lease time the address is kept: no further request follows the answer.
  const int answers = countOf(readWholeFile(dir.file("bootp.log")), "BOOTREPLY");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(answers, countOf(readWholeFile(dir.file("bootp.log")), "BOOTREPLY"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A server that offers and acknowledges addresses no host can use (or a router off the leased subnet), one after
// the other: the offers count as no answer, and the address, routes and settings stay as they were.
TEST(DhcpClient, UnusableLeaseLeavesTheAddressAndTheSettingsAsTheyWere) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> leases = {
      {"0.0.0.0", "198.18.0.1"}, {"224.0.0.5", "224.0.0.5"}, {"198.18.0.60", "203.0.113.1"}};
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py",
                                   bed.peerInterface(), "198.18.0.1", leases[0].first, "--dhcp", "--router",
                                   leases[0].second};
  for (size_t i = 1; i < leases.size(); ++i) argv.insert(argv.end(), {"--then", leases[i].first + "," + leases[i].second});
  const pid_t server = bed.startPeer(argv, dir.file("dhcp.log"));
  ASSERT_GT(server, 0);
  Appliance::Options options;
  options.params = {{"ip_gate", "198.18.0.1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // Every lease offered and waited on (a client that took one asks for no further offer).
  const auto offers = [&] { return countOf(readWholeFile(dir.file("dhcp.log")), "OFFER"); };
  within(30, [&] { return offers() > static_cast<int>(leases.size()); });
  EXPECT_GT(offers(), static_cast<int>(leases.size())) << readWholeFile(dir.file("dhcp.log"));

  const std::string saved = savedParams(app);
  EXPECT_FALSE(contains(saved, "ip_setby = dhcp\n")) << saved;
  for (const char* line : {"ip_addr = 198.18.0.2\n", "ip_mask = 255.255.255.0\n", "ip_gate = 198.18.0.1\n"})
    EXPECT_TRUE(contains(saved, line)) << line << saved;
  for (const auto& [address, router] : leases) {
    // ip_dhcp_addr holds 0.0.0.0 until a lease was had.
    if (address != "0.0.0.0") {
      EXPECT_FALSE(contains(saved, "ip_dhcp_addr = " + address + "\n")) << saved;
    }
    EXPECT_TRUE(contains(app.standardError(), "DHCP: unusable lease " + address + " (router " + router + ")"))
        << app.standardError();
  }
  EXPECT_TRUE(contains(eth0Address(bed), std::string(kApplianceAddress) + "/24")) << eth0Address(bed);
  EXPECT_TRUE(contains(bed.inApp("ip route show default").output, "default via 198.18.0.1 dev eth0"))
      << bed.inApp("ip route").output;
  EXPECT_EQ(0, countOf(readWholeFile(dir.file("dhcp.log")), "ACK")) << readWholeFile(dir.file("dhcp.log"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A lease whose DNS and NTP servers no query can reach (multicast, broadcast, loopback): the lease is taken, the
// servers are not, and the resolver file keeps the ones set before.
TEST(DhcpClient, ServersNoQueryReachesAreNotTaken) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t server = bed.startPeer(
      {"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py", bed.peerInterface(),
       "198.18.0.1", "198.18.0.60", "--dhcp", "--dns", "224.0.0.5,255.255.255.255", "--ntp", "127.0.0.1"},
      dir.file("dhcp.log"));
  ASSERT_GT(server, 0);
  Appliance::Options options;
  options.params = {{"dns_primary", "198.18.0.3"}, {"dns_secondary", "198.18.0.5"}, {"ntp_server", "198.18.0.4"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_dhcp_addr = 198.18.0.60\n"); }))
      << savedParams(app) << readWholeFile(dir.file("dhcp.log")) << app.standardError();

  const std::string saved = savedParams(app);
  for (const char* line : {"ip_addr = 198.18.0.60\n", "ip_setby = dhcp\n", "dns_primary = 198.18.0.3\n",
                           "dns_secondary = 198.18.0.5\n", "ntp_server = 198.18.0.4\n"})
    EXPECT_TRUE(contains(saved, line)) << line << saved;
  const std::string resolver = readWholeFile(app.root() + "/etc/resolv.conf");
  EXPECT_TRUE(contains(resolver, "nameserver 198.18.0.3\n")) << resolver;
  for (const char* unusable : {"224.0.0.5", "255.255.255.255", "127.0.0.1"}) {
    EXPECT_FALSE(contains(saved, unusable)) << unusable << "\n" << saved;
    EXPECT_FALSE(contains(resolver, unusable)) << unusable << "\n" << resolver;
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A lease of one address (/32) whose router lies outside it, as some networks route: the router is put on the link
// with a host route and the default route goes through it. A peer address of another network (only the default
// route leads there) gets its answers from the leased address.
TEST(DhcpClient, LeaseOfOneAddressReachesItsRouterOnTheLink) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const std::string peerIf = bed.peerInterface();
  for (const char* address : {"198.18.1.1/32", "198.19.0.9/32"})
    ASSERT_EQ(0, bed.inPeer("ip addr add " + std::string(address) + " dev " + peerIf).status);
  const pid_t server =
      bed.startPeer({"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py", peerIf,
                     "198.18.0.1", "198.18.0.60", "--dhcp", "--router", "198.18.1.1", "--mask", "255.255.255.255"},
                    dir.file("dhcp.log"));
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(within(30, [&] { return contains(savedParams(app), "ip_dhcp_addr = 198.18.0.60\n"); }))
      << savedParams(app) << readWholeFile(dir.file("dhcp.log")) << app.standardError();
  const std::string saved = savedParams(app);
  for (const char* line : {"ip_addr = 198.18.0.60\n", "ip_mask = 255.255.255.255\n", "ip_gate = 198.18.1.1\n"})
    EXPECT_TRUE(contains(saved, line)) << line << saved;

  EXPECT_TRUE(within(5, [&] { return contains(eth0Address(bed), "198.18.0.60/32"); })) << eth0Address(bed);
  const auto routes = [&] { return bed.inApp("ip -4 route show dev eth0").output; };
  EXPECT_TRUE(within(5, [&] {
    return contains(routes(), "default via 198.18.1.1") && contains(routes(), "198.18.1.1 scope link");
  })) << routes();
  const ShellRun path = bed.inApp("ip route get 198.19.0.9");
  EXPECT_TRUE(contains(path.output, "via 198.18.1.1 dev eth0 src 198.18.0.60")) << path.output;
  // From the other network's address to the web server on the leased one: the answers can only come back through
  // the router on the link.
  const ShellRun page = bed.inPeer("curl -s -o /dev/null -w '%{http_code}' -m 10 --interface 198.19.0.9 "
                                   "http://198.18.0.60/");
  EXPECT_EQ(0, page.status) << page.output << routes();
  EXPECT_FALSE(contains(page.output, "000")) << page.output;
  EXPECT_FALSE(contains(app.standardError(), "DHCP: unusable lease")) << app.standardError();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(DhcpClient, RefusedAddressFallsBackToZeroConfOnlyWhenTheServerHadSetIt) {
  struct Case {
    const char* setBy;
    bool fallsBack;
  } cases[] = {{"dhcp", true}, {"http", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setBy);
    REQUIRE_APPLIANCE_BED(bed);
    TempDir dir;
    // An address of the subnet outside the server's range: the authoritative server refuses it.
    const pid_t server = startDnsmasq(bed, dir, "1h", {"--dhcp-authoritative"});
    ASSERT_GT(server, 0);
    Appliance::Options options;
    options.address = "198.18.0.77/255.255.255.0";
    options.params = {{"ip_dhcp_addr", "198.18.0.77"}, {"ip_setby", c.setBy}};
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(within(20, [&] { return contains(readWholeFile(dir.file("dnsmasq.log")), "DHCPNAK("); }))
        << readWholeFile(dir.file("dnsmasq.log")) << app.standardError();
    // Either way a new lease follows.
    ASSERT_TRUE(within(20, [&] { return contains(savedParams(app), std::string("ip_addr = ") + kLeased + "\n"); }))
        << savedParams(app) << readWholeFile(dir.file("dnsmasq.log"));
    EXPECT_EQ(c.fallsBack, contains(app.standardError(), "### DHCP RESET ZeroConf IP:169.254."))
        << app.standardError();
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  }
}

// A server that refuses request after request: the client starts over at DISCOVER each time, after a pause that
// doubles with each refusal in a row and that a lease sets back, instead of broadcasting as fast as the server
// answers. The refusal of a renewal comes after a lease of eight seconds.
TEST(DhcpClient, RefusalsInARowDoubleThePauseBeforeTheNextDiscoverUntilALease) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir dir;
  const pid_t capture = startCapture(bed, dir);
  ASSERT_GT(capture, 0);
  const pid_t server =
      bed.startPeer({"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/integration/bootp_responder.py",
                     bed.peerInterface(), "198.18.0.1", kLeased, "--dhcp", "--answers", "NNNANA", "--lease", "8"},
                    dir.file("responder.log"));
  ASSERT_GT(server, 0);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(within(90, [&] { return countOf(readWholeFile(dir.file("responder.log")), "NAK") >= 4; }))
      << readWholeFile(dir.file("responder.log")) << app.standardError();
  ASSERT_TRUE(within(30, [&] { return countOf(readWholeFile(dir.file("responder.log")), "ACK ") >= 2; }))
      << readWholeFile(dir.file("responder.log")) << app.standardError();
  EXPECT_TRUE(within(10, [&] { return contains(savedParams(app), std::string("ip_addr = ") + kLeased + "\n"); }))
      << savedParams(app);

  std::vector<std::string> pauses;
  std::istringstream lines(app.standardError());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("DHCP: request refused, next DISCOVER in ");
    if (at != std::string::npos) pauses.push_back(line.substr(at + strlen("DHCP: request refused, next DISCOVER in ")));
  }
  EXPECT_EQ((std::vector<std::string>{"2 s", "4 s", "8 s", "2 s"}), pauses) << app.standardError();

  // On the wire: DISCOVER and REQUEST in turn, each refused REQUEST followed by the next DISCOVER only after its
  // pause.
  const std::vector<double> broadcasts = requestsIn(readWholeFile(dir.file("capture.txt"))).broadcast;
  ASSERT_GE(broadcasts.size(), 8u) << readWholeFile(dir.file("capture.txt"));
  const double wanted[] = {2.0, 4.0, 8.0};
  for (int refusal = 0; refusal < 3; ++refusal) {
    const double pause = broadcasts[2 * refusal + 2] - broadcasts[2 * refusal + 1];
    EXPECT_GT(pause, wanted[refusal] - 0.1) << "after refusal " << refusal + 1 << "\n"
                                             << readWholeFile(dir.file("capture.txt"));
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(DhcpClient, WithoutAServerALeasedAddressEndsLinkLocal) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.address = "198.18.0.77/255.255.255.0";
  options.params = {{"ip_dhcp_addr", "198.18.0.77"}, {"ip_setby", "dhcp"}, {"ip_gate", "198.18.0.1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  // The reboot request goes unanswered for 5 s.
  ASSERT_TRUE(within(20, [&] { return contains(savedParams(app), "ip_setby = zconf\n"); }))
      << savedParams(app) << app.standardError();
  const std::string saved = savedParams(app);
  EXPECT_TRUE(contains(saved, "ip_addr = 169.254.")) << saved;
  EXPECT_TRUE(contains(saved, "ip_dhcp_addr = 0.0.0.0\n")) << saved;
  EXPECT_TRUE(within(5, [&] { return contains(eth0Address(bed), " 169.254."); })) << eth0Address(bed);
  EXPECT_EQ("default dev eth0 scope link \n", bed.inApp("ip route show default").output);
  EXPECT_TRUE(contains(app.standardError(), "### DHCP RESET ZeroConf IP:169.254.")) << app.standardError();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

}  // namespace
