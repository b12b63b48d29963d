// The SLP responder of the running program, asked by a small SLPv1 client in the peer namespace: the reply's
// fields, which requests get no answer, and the address a link-local device takes from a request.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const std::string kClient = std::string("/usr/bin/python3 ") + PVZ_SOURCE_DIR + "/tests/integration/slp_client.py";

// A value of the identity file.
// A field of one JSON reply line as text (strings without their quotes).
std::string field(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\": ";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  return line.substr(at, line.find_first_of(",}", at) - at);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start && text[start] == '{') out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::vector<std::string> ask(NetnsBed& bed, const std::string& arguments) {
  return lines(bed.inPeer(kClient + " " + arguments).output);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// One legacy mDNS query for the host name's address, sent once from source: every reply within three seconds.
std::string mdnsQueryOnce(NetnsBed& bed, const std::string& host, const std::string& source) {
  return bed.inPeer(std::string("/usr/bin/python3 ") + PVZ_SOURCE_DIR + "/tests/integration/mdns_query.py " + host +
                    " --source " + source + " --all")
      .output;
}

size_t replyLines(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("reply "); at != std::string::npos; at = text.find("reply ", at + 1)) ++count;
  return count;
}

TEST(SlpResponder, RepliesAndRequestsThatGetNone) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  const std::string name = app.identity("default_name");
  ASSERT_FALSE(name.empty());
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(tolower(c));

  // The reply's fields, asked directly and through the SLP group.
  for (const char* destination : {"198.18.0.2", "224.0.1.22"}) {
    std::vector<std::string> replies;
    for (int i = 0; i < 20 && replies.empty(); ++i) {
      replies = ask(bed, std::string(destination) + " 'service:x-qzvps://' --source 198.18.0.1 --xid 4660");
    }
    ASSERT_EQ(1u, replies.size()) << destination;
    const std::string& reply = replies[0];
    EXPECT_EQ("198.18.0.2", field(reply, "from"));
    EXPECT_EQ("1", field(reply, "version"));
    EXPECT_EQ("2", field(reply, "function"));
    EXPECT_EQ("0", field(reply, "flags"));
    EXPECT_EQ("5", field(reply, "dialect"));
    EXPECT_EQ("en", field(reply, "language"));
    EXPECT_EQ("3", field(reply, "encoding"));
    EXPECT_EQ("4660", field(reply, "xid"));
    EXPECT_EQ("0", field(reply, "error"));
    EXPECT_EQ("1", field(reply, "count"));
    EXPECT_EQ("10800", field(reply, "lifetime"));
    const std::string url = field(reply, "url");
    EXPECT_EQ(field(reply, "size"), std::to_string(url.size() + 20));
    EXPECT_EQ(field(reply, "length"), field(reply, "size"));
    EXPECT_EQ(0u, url.find("service:x-qzvps://198.18.0.2;x-qzv-name=" + name + ";x-qzv-mode=prot;x-qzv-ver="))
        << url;
    EXPECT_NE(std::string::npos, url.find(";x-qzv-nettype=ETHER;x-qzv-swid=6;x-qzv-product=" +
                                          app.identity("product_name") + ";x-qzv-up="))
        << url;
    EXPECT_NE(std::string::npos, url.find(";x-qzv-ids=0000QXPR00000000l0;x-qzv-project=")) << url;
    EXPECT_EQ(std::string::npos, url.find("x-limited-access")) << url;
  }

  struct Case {
    const char* what;
    std::string arguments;
    int replies;
    bool limited;
  } cases[] = {
      {"the name in other letter case", quoted("service:x-qzvps://X-QZV-NAME == " + lower), 1, false},
      {"the device's own address", quoted("service:x-qzvps://X-QZV-NAME == " + name + ",X-QZV-IP == 198.18.0.2"),
       1, false},
      {"a new address for a configured device",
       quoted("service:x-qzvps://X-QZV-NAME == " + name + ",X-QZV-IP == 198.18.0.77"), 1, true},
      {"an address without the name", quoted("service:x-qzvps://X-QZV-IP == 198.18.0.77"), 1, false},
      {"another device's name", quoted("service:x-qzvps://X-QZV-NAME == " + name + "X"), 0, false},
      {"another service type", quoted("service:printer://"), 0, false},
      {"SLP version 2", "'service:x-qzvps://' --version 2", 0, false},
      {"a service reply", "'service:x-qzvps://' --function 2", 0, false},
      {"a predicate length beyond the datagram", "x --raw 01010000000000000000000000000040736572", 0, false},
      {"a header only", "x --raw 010100000000000000000000", 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> replies = ask(bed, "198.18.0.2 " + c.arguments + " --listen 1");
    ASSERT_EQ(static_cast<size_t>(c.replies), replies.size()) << c.what;
    if (replies.empty()) continue;
    const std::string url = field(replies[0], "url");
    EXPECT_EQ(c.limited, url.size() > 17 && url.substr(url.size() - 17) == ";x-limited-access") << c.what << url;
  }
  EXPECT_NE(std::string::npos, bed.inApp("ip -4 -br addr show dev eth0").output.find("198.18.0.2/24"));

  // A flood of broken datagrams leaves the responder answering.
  ASSERT_EQ(0, bed.inPeer("/usr/bin/python3 -c \"import socket,os\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                          "for i in range(3000): s.sendto(b'\\x01\\x01'+os.urandom(i % 700), ('198.18.0.2', 427))\"")
                   .status);
  // What the flood left in the socket's queue is read one datagram a turn; a request that found the queue full was
  // lost on the way, and the client asks again as SLP clients do.
  std::vector<std::string> after;
  for (int i = 0; i < 5 && after.empty(); ++i) after = ask(bed, "198.18.0.2 'service:x-qzvps://' --listen 2");
  EXPECT_EQ(1u, after.size());
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A flood of requests from one host, to the device and to the group, draws a few replies a second; another host
// asking after it still gets its answer. The flood leaves the socket's queue full, so that a request may find no
// room until the responder has read its way through it: the other host asks again as SLP clients do.
TEST(SlpResponder, FloodOfRequestsDrawsAFewRepliesASecond) {
  REQUIRE_APPLIANCE_BED(bed);
  ASSERT_EQ(0, bed.inPeer("ip addr add 198.18.0.5/24 dev " + bed.peerInterface()).status);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  std::vector<std::string> replies;
  for (int i = 0; i < 20 && replies.empty(); ++i) replies = ask(bed, "198.18.0.2 'service:x-qzvps://' --listen 1");
  ASSERT_EQ(1u, replies.size());

  for (const char* destination : {"198.18.0.2", "224.0.1.22"}) {
    const auto started = std::chrono::steady_clock::now();
    replies = ask(bed, std::string(destination) + " 'service:x-qzvps://' --source 198.18.0.1 --count 3000 --listen 3");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // At most eight a second for one source, counted in whole seconds (a flood across a second's end gets two).
    EXPECT_LE(replies.size(), static_cast<size_t>(8 * (seconds + 2))) << destination << " in " << seconds << " s";
    EXPECT_GE(replies.size(), 1u) << destination;
    std::vector<std::string> other;
    for (int i = 0; i < 5 && other.empty(); ++i) {
      other = ask(bed, std::string(destination) + " 'service:x-qzvps://' --source 198.18.0.5 --listen 1");
    }
    EXPECT_EQ(1u, other.size()) << destination;
  }
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// Two USB ports on one VLAN share its device: a request to the group there is answered once, by SLP and by mDNS
// (a legacy query, whose unicast replies no once-a-second rule holds back).
TEST(SlpResponder, PortsSharingAVlanAnswerOnce) {
  REQUIRE_APPLIANCE_BED(bed);
  // The simulation's VLAN devices are untagged on the link: the peer needs only an address of the VLAN's subnet.
  ASSERT_EQ(0, bed.inPeer("ip addr add 198.18.11.1/24 dev " + bed.peerInterface()).status);
  Appliance::Options options;
  options.params = {{"bonjour", "on"}, {"ip4vlan_mgmt_untag", "off"}};
  for (const char* port : {"1", "2"}) {
    const std::string n = port;
    options.params.push_back({"ip4vlan_on_" + n, "on"});
    options.params.push_back({"ip4vlan_id_" + n, "11"});
    options.params.push_back({"ip4vlan_addr_" + n, "198.18.11.1" + n});
    options.params.push_back({"ip4vlan_mask_" + n, "255.255.255.0"});
    options.params.push_back({"ip4vlan_gate_" + n, "0.0.0.0"});
  }
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  // The line comes before the addresses are set: the VLAN's address is waited for itself.
  ASSERT_TRUE(waitFor([&] { return bed.inPeer("ping -c 1 -W 1 198.18.11.12").status == 0; }, 30))
      << bed.inApp("ip -br addr").output;

  std::vector<std::string> replies;
  for (int i = 0; i < 20 && replies.empty(); ++i)
    replies = ask(bed, "224.0.1.22 'service:x-qzvps://' --source 198.18.11.1 --listen 2");
  EXPECT_EQ(1u, replies.size()) << bed.inApp("ip -br addr").output;

  const std::string mdns = mdnsQueryOnce(bed, app.identity("default_name"), "198.18.11.1");
  EXPECT_EQ(1u, replyLines(mdns)) << mdns;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// mDNS on and every class of the monitor log written: the rows that cannot listen are named there.
Appliance::Options withListenersLogged() {
  Appliance::Options options;
  options.params = {{"bonjour", "on"}, {"monitoring", "on"}, {"moniflags", "31"}};
  return options;
}

// Port 1's VLAN 7 posted to a settings page: the answer's status.
std::string postVlanRow(NetnsBed& bed, const char* page) {
  return bed
      .inPeer(std::string("curl -s -o /dev/null -w '%{http_code}' -m 10 ") + kCurlOwnPage +
              " --data-raw 'action=set&ip4vlan_on_1=on&ip4vlan_id_1=7&ip4vlan_addr_1=198.18.7.2"
              "&ip4vlan_mask_1=255.255.255.0' http://198.18.0.2" + page)
      .output;
}

// VLAN settings that come in past the VLAN page (another page's form, as a settings upload, an SNMP SET or a mail
// command also bring them) find no VLAN device: that row is named in the monitor log, and SLP and mDNS answer on
// the LAN as before, each once.
TEST(SlpResponder, AVlanRowThatCannotListenLeavesTheLanAnswered) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withListenersLogged());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  // The line comes before the services start: the form waits for the web server itself.
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();

  ASSERT_EQ("200", postVlanRow(bed, "/device/description.html"));
  for (const char* task : {"SLP", "Bonjour"}) {
    EXPECT_TRUE(app.waitForLog(std::string(task) + " cannot listen on eth0.7 (VLAN 7 of USB port 1)", 20))
        << task << "\n" << app.monitorLog();
  }

  std::vector<std::string> replies;
  for (int i = 0; i < 20 && replies.empty(); ++i)
    replies = ask(bed, "224.0.1.22 'service:x-qzvps://' --source 198.18.0.1 --listen 2");
  EXPECT_EQ(1u, replies.size());
  const std::string mdns = mdnsQueryOnce(bed, app.identity("default_name"), "198.18.0.1");
  EXPECT_EQ(1u, replyLines(mdns)) << mdns;
  EXPECT_NE(std::string::npos, mdns.find(" 198.18.0.2 from 198.18.0.2")) << mdns;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A VLAN saved on its page has its device made before the tasks are told: SLP and mDNS listen there at their first
// try, and the monitor log names no row that could not listen.
TEST(SlpResponder, AVlanSavedOnItsPageIsListenedOnAtTheFirstTry) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withListenersLogged());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();

  ASSERT_EQ("200", postVlanRow(bed, "/network/ip4vlan.html"));
  auto listening = [&] {
    const std::string sockets = bed.inApp("ss -Hlun").output;
    return sockets.find("%eth0.7:427 ") != std::string::npos && sockets.find("%eth0.7:5353 ") != std::string::npos;
  };
  bool both = false;
  for (int i = 0; i < 200 && !(both = listening()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(both) << bed.inApp("ss -Hlun").output << app.monitorLog();
  EXPECT_EQ(std::string::npos, app.monitorLog().find("cannot listen")) << app.monitorLog();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(SlpResponder, LinkLocalDeviceTakesTheAddressItIsGiven) {
  REQUIRE_APPLIANCE_BED_ON(bed, "169.254.7.1/16");
  Appliance::Options options;
  options.address = "169.254.7.7/255.255.0.0";
  options.params = {{"kmb_sec", "on"}, {"ip_auto", "off"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  const std::string name = app.identity("default_name");

  std::vector<std::string> replies;
  for (int i = 0; i < 20 && replies.empty(); ++i) {
    replies = ask(bed, "224.0.1.22 'service:x-qzvps://' --source 169.254.7.1 --listen 1");
  }
  ASSERT_EQ(1u, replies.size());
  EXPECT_NE(std::string::npos, field(replies[0], "url").find(";x-qzv-up=0,")) << replies[0];

  replies = ask(bed, "224.0.1.22 " +
                         quoted("service:x-qzvps://X-QZV-NAME == " + name +
                                ",X-QZV-IP == 198.18.5.20,X-QZV-IPMASK == 255.255.255.0,X-QZV-IPGATE == 198.18.5.1") +
                         " --source 169.254.7.1 --listen 2");
  ASSERT_EQ(1u, replies.size());
  const std::string url = field(replies[0], "url");
  EXPECT_EQ(0u, url.find("service:x-qzvps://169.254.7.7;")) << url;
  EXPECT_EQ(std::string::npos, url.find("x-limited-access")) << url;

  // The address is applied and saved, and the program restarts a second later.
  const int status = app.waitExit(20);
  EXPECT_NE(-1, status) << app.standardError();
  const std::string saved = readWholeFile(app.root() + "/etc/params.dat");
  EXPECT_NE(std::string::npos, saved.find("ip_addr = 198.18.5.20\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("ip_setby = slp\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("ip_mask = 255.255.255.0\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("ip_gate = 198.18.5.1\n")) << saved;
  EXPECT_NE(std::string::npos, app.monitorLog().find("has shut down")) << app.monitorLog();
}

}  // namespace
