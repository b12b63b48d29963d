// The mDNS/DNS-SD responder of the running program seen by Debian's Avahi in the peer namespace: avahi-daemon
// with a D-Bus of its own and its runtime directory in a private mount namespace, asked with avahi-browse and
// avahi-resolve; a conflicting service published with avahi-publish; hostile datagrams from a raw sender.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"

namespace {

template <typename Condition>
bool within(int seconds, Condition condition) {
  for (int i = 0; i < seconds * 4; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return condition();
}

Appliance::Options withResponder() {
  Appliance::Options options;
  options.params = {{"bonjour", "on"}};
  return options;
}

// A label as avahi-browse's parsable form writes it.
std::string escaped(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == ' ' || c == '@' || c == '(' || c == ')') {
      char code[8];
      snprintf(code, sizeof code, "\\%03d", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// The resolved lines of avahi-browse (parsable form) for the service type.
std::string browse(const AvahiPeer& avahi, const std::string& type) {
  return avahi.run("timeout 10 avahi-browse -r -t -p -k " + type).output;
}

TEST(BonjourResponder, AvahiSeesTheServicesAndTheHostName) {
  REQUIRE_APPLIANCE_BED(bed);
  AvahiPeer avahi(bed);
  ASSERT_TRUE(avahi.ready()) << avahi.log();
  Appliance app(bed, withResponder());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  const std::string host = app.identity("default_name");
  const std::string instance = app.identity("product_name") + "@" + host;

  // Resolved: "=;interface;IPv4;name;type;domain;host;address;port;txt".
  for (const auto& [type, port] : {std::pair<std::string, int>{"_http._tcp", 80}, {"_https._tcp", 443}}) {
    const std::string line = "=;" + bed.peerInterface() + ";IPv4;" + escaped(instance) + ";" + type + ";local;" + host +
                             ".local;198.18.0.2;" + std::to_string(port) + ";";
    std::string seen;
    EXPECT_TRUE(within(20, [&] {
      seen = browse(avahi, type);
      return seen.find(line) != std::string::npos;
    })) << line << "\n" << seen << avahi.log();
  }
  const ShellRun resolved = avahi.run("timeout 10 avahi-resolve -4 -n " + host + ".local");
  EXPECT_EQ(host + ".local\t198.18.0.2\n", resolved.output);

  // A browse of every service type on the link (the way desktop service browsers start) finds both.
  std::string all;
  EXPECT_TRUE(within(20, [&] {
    all = avahi.run("timeout 10 avahi-browse -a -t -p -k").output;
    return all.find(";" + escaped(instance) + ";_http._tcp;local") != std::string::npos &&
           all.find(";" + escaped(instance) + ";_https._tcp;local") != std::string::npos;
  })) << all << avahi.log();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// The UDP sockets on the mDNS port in the appliance's namespace, as ss lists them.
std::string mdnsSockets(const NetnsBed& bed) { return bed.inApp("ss -H -u -a -n 'sport = :5353'").output; }

// Switching the responder off on its page takes it off the link then, not when the next query happens to come: a
// listener in the group sees the goodbye (the PTR records with TTL 0), so that other hosts drop the records at once
// instead of holding them for two hours, and the device gives up the port.
TEST(BonjourResponder, SwitchedOffItSaysGoodbyeAndLeavesThePortAtOnce) {
  REQUIRE_APPLIANCE_BED(bed);
  TempDir logs;
  const std::string heard = logs.file("listener.log");
  const pid_t listener = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/mdns_flood.py",
                                        "--announcement", "198.18.0.1", "198.18.0.2", "--goodbye"},
                                       heard);
  ASSERT_TRUE(waitFor([&] { return readWholeFile(heard).find("listening") != std::string::npos; }, kHangSeconds))
      << readWholeFile(heard);
  Appliance app(bed, withResponder());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  ASSERT_TRUE(waitFor([&] { return readWholeFile(heard).find("announced") != std::string::npos; }, kHangSeconds))
      << readWholeFile(heard);
  ASSERT_NE(mdnsSockets(bed), "");

  // Nothing on the link asks the responder anything from here on.
  const ShellRun saved = bed.inPeer(std::string("curl -s -m 20 -o /dev/null -w '%{http_code}' ") + kCurlOwnPage +
                                    " --data-raw 'action=set&bonjour=off&bonjour_name=' http://" +
                                    kApplianceAddress + "/network/bonjour.html");
  EXPECT_EQ(saved.output, "200");
  ASSERT_NE(readWholeFile(app.root() + "/etc/params.dat").find("bonjour = off\n"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return mdnsSockets(bed).empty(); }, kHangSeconds)) << mdnsSockets(bed);
  EXPECT_TRUE(waitFor([&] { return readWholeFile(heard).find("goodbye ") != std::string::npos; }, kHangSeconds))
      << readWholeFile(heard);
  const std::string said = readWholeFile(heard);
  for (const char* type : {"_http._tcp.local 12", "_https._tcp.local 12"})
    EXPECT_NE(said.find(std::string("goodbye ") + type), std::string::npos) << said;
  bed.stopPeer(listener);
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A user's instance name carries a number from the start; one that another host holds already is lost on the
// first probing and the number moves on, for both services.
TEST(BonjourResponder, ConflictingInstanceNameIsRenamed) {
  REQUIRE_APPLIANCE_BED(bed);
  AvahiPeer avahi(bed);
  ASSERT_TRUE(avahi.ready()) << avahi.log();
  avahi.start({"avahi-publish", "-s", "Printer (2)", "_http._tcp", "8080"}, "publish.log");
  ASSERT_TRUE(within(10, [&] { return avahi.output("publish.log").find("Established") != std::string::npos; }))
      << avahi.output("publish.log") << avahi.log();

  Appliance::Options options;
  options.params = {{"bonjour", "on"}, {"bonjour_name", "Printer"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  const std::string host = app.identity("default_name");

  for (const auto& [type, port] : {std::pair<std::string, int>{"_http._tcp", 80}, {"_https._tcp", 443}}) {
    const std::string line = "=;" + bed.peerInterface() + ";IPv4;" + escaped("Printer (3)") + ";" + type +
                             ";local;" + host + ".local;198.18.0.2;" + std::to_string(port) + ";";
    std::string seen;
    EXPECT_TRUE(within(20, [&] {
      seen = browse(avahi, type);
      return seen.find(line) != std::string::npos;
    })) << line << "\n" << seen << avahi.log();
  }
  // The other host keeps its name.
  EXPECT_NE(std::string::npos, browse(avahi, "_http._tcp").find(escaped("Printer (2)") + ";_http._tcp;local;avahipeer.local;198.18.0.1;8080;"));
  EXPECT_EQ(std::string::npos, avahi.output("publish.log").find("collision")) << avahi.output("publish.log");

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A flood of queries from a well-behaved port: each record goes to the group at most once a second, however many
// ask for it.
TEST(BonjourResponder, FloodOfQueriesDrawsAtMostOneAnswerASecondPerRecord) {
  REQUIRE_APPLIANCE_BED(bed);
  // A listener in the group from before the start sees the announcement, after which the flood begins.
  TempDir logs;
  const std::string announcement = logs.file("announcement.log");
  const pid_t listener = bed.startPeer({"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/integration/mdns_flood.py",
                                        "--announcement", "198.18.0.1", "198.18.0.2"},
                                       announcement);
  ASSERT_TRUE(within(30, [&] { return readWholeFile(announcement).find("listening") != std::string::npos; }))
      << readWholeFile(announcement);
  Appliance app(bed, withResponder());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  const std::string host = app.identity("default_name");
  const bool announced =
      within(30, [&] { return readWholeFile(announcement).find("announced") != std::string::npos; });
  bed.stopPeer(listener);
  ASSERT_TRUE(announced) << readWholeFile(announcement);
  const ShellRun run = bed.inPeer(std::string("/usr/bin/python3 ") + PVZ_SOURCE_DIR +
                                  "/tests/integration/mdns_flood.py 198.18.0.1 198.18.0.2 1000 3 " + host +
                                  ".local:1 _http._tcp.local:12");
  // Answers a second apart (less the responder's tick of 10 ms) or more, from the first query on to the end of the
  // listening: however busy the machine, no more than fit into the time the flood took.
  const size_t said = run.output.find("seconds ");
  ASSERT_NE(std::string::npos, said) << run.output;
  const double seconds = atof(run.output.c_str() + said + 8);
  for (const std::string& record : {"answers " + host + ".local 1 ", std::string("answers _http._tcp.local 12 ")}) {
    std::string lower = record;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    const size_t at = run.output.find(lower);
    ASSERT_NE(std::string::npos, at) << run.output;
    const int answers = atoi(run.output.c_str() + at + lower.size());
    EXPECT_GE(answers, 1) << run.output;
    EXPECT_LE(answers, static_cast<int>(seconds / 0.99) + 1) << run.output;
  }
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// Looping and forward name pointers, overlong labels and counts, records that run past the end and a flood, to the
// group and to the device: the responder stays up and still answers a legacy unicast query from an on-link host.
TEST(BonjourResponder, HostileDatagramsLeaveItAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withResponder());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError() << app.monitorLog();
  const std::string host = app.identity("default_name");
  const ShellRun run = bed.inPeer(std::string("/usr/bin/python3 ") + PVZ_SOURCE_DIR +
                                  "/tests/integration/mdns_query.py " + host +
                                  " --flood 3000 --to 198.18.0.2 --source 198.18.0.1");
  // The unicast reply keeps the query's id (0x4242) and flags, marked as an authoritative response, repeats the
  // question and answers with the device's address.
  EXPECT_NE(std::string::npos, run.output.find("reply 16962 8500 1 1 198.18.0.2 from 198.18.0.2\n")) << run.output;
  EXPECT_TRUE(app.running());
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

}  // namespace
