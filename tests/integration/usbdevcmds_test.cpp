// The device commands of the USB server (free a port, claim and release an interface, clear a halt, reset,
// set the configuration) seen from a client host through the project's USB client library, with the simulated
// host's usbfs log and the board's request log as witnesses of what reached the device and the port power.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usbclient.h"

namespace {

using usbclient::DeviceEntry;
using usbclient::InterfaceSetting;
using usbclient::Reply;
using usbclient::UsbClient;

const char* const appAddress = "198.18.0.2";

// Connects from the peer's namespace: only the thread that makes the socket enters it, so the test program
// stays in the host's namespace.
int connectFromPeer(const NetnsBed& bed, UsbClient& client) {
  int rc = -ENOTCONN;
  bed.onPeerThread([&] { rc = client.connectTo(appAddress, usbclient::kDefaultPort, {}); });
  return rc;
}

std::string statusOf(int rc, const Reply& reply) {
  if (rc != 0) return "local error " + std::to_string(rc);
  return std::to_string(reply.header.status) + "/" + std::to_string(reply.header.detail);
}

// A client that said its version; fails the test when the server cannot be reached.
struct Client {
  UsbClient c;
  bool open(const NetnsBed& bed, uint32_t id) {
    for (int i = 0; i < 300; ++i) {
      if (connectFromPeer(bed, c) == 0) {
        usbclient::VersionInfo version;
        Reply reply;
        return c.version(id, version, reply) == 0 && reply.ok();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The device entry on the physical port, waiting for it to come up.
  bool find(int port, DeviceEntry& out, double seconds = 10) {
    return pollUntil(
        [&] {
          std::vector<DeviceEntry> list;
          Reply reply;
          if (c.deviceList(list, reply) != 0) return false;
          for (const DeviceEntry& e : list)
            if (e.port == port) {
              out = e;
              return true;
            }
          return false;
        },
        seconds);
  }
  std::string import(const DeviceEntry& e) {
    Reply r;
    return statusOf(c.importPort(e.index, e.port, "devcmds", r), r);
  }
  std::string freePort(const DeviceEntry& e) {
    Reply r;
    return statusOf(c.freePort(e.index, e.port, r), r);
  }
  std::string claim(const DeviceEntry& e, uint8_t interface) {
    Reply r;
    return statusOf(c.claimInterface(e.index, e.port, interface, r), r);
  }
  std::string release(const DeviceEntry& e, uint8_t interface) {
    Reply r;
    return statusOf(c.releaseInterface(e.index, e.port, interface, r), r);
  }
  std::string clearHalt(const DeviceEntry& e, uint8_t endpoint) {
    Reply r;
    return statusOf(c.clearHalt(e.index, e.port, endpoint, r), r);
  }
  std::string reset(const DeviceEntry& e) {
    Reply r;
    return statusOf(c.resetDevice(e.index, e.port, r), r);
  }
  std::string configure(const DeviceEntry& e, uint8_t value, const std::vector<InterfaceSetting>& settings = {}) {
    Reply r;
    return statusOf(c.setConfiguration(e.index, e.port, value, settings, r), r);
  }
  bool imported(const DeviceEntry& e) {
    uint32_t mask = 0;
    Reply r;
    return c.connectedPorts(mask, r) == 0 && (mask >> e.index & 1);
  }
};

// What the simulated host's usbfs did for the device on a port since the mark (a line count).
struct UsbfsLog {
  const Appliance& app;
  int port;
  size_t mark = 0;
  std::vector<std::string> all() const {
    const std::string text = app.simctl("usbfs log " + std::to_string(port)).output;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  void setMark() { mark = all().size(); }
  // The requests since the mark, joined with "; ".
  std::string since() const {
    const std::vector<std::string> lines = all();
    std::string joined;
    for (size_t i = mark; i < lines.size(); ++i) joined += (joined.empty() ? "" : "; ") + lines[i];
    return joined;
  }
};

// The board requests in the log text that switched the physical port's power off.
int powerOffsOf(const std::string& log, int port) {
  char mask[16];
  snprintf(mask, sizeof mask, "{0x%08x}", 1u << (port - 1));
  int n = 0;
  for (size_t at = log.find("PIN_OFF"); at != std::string::npos; at = log.find("PIN_OFF", at + 1)) {
    const size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find(mask) != std::string::npos) ++n;
  }
  return n;
}

// A case of a command: what it answered and what reached the device, against what should have.
struct Case {
  std::string name;
  std::function<std::string()> run;
  std::string status;
  std::string requests;  // the usbfs requests it made, "; "-joined
  // Waits for what the command set off to happen, before the requests are compared; true when it did.
  std::function<bool()> settle = [] { return true; };
};

void runCases(const Appliance& app, int port, const std::vector<Case>& cases) {
  UsbfsLog log{app, port};
  for (const Case& c : cases) {
    log.setMark();
    const std::string status = c.run();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_TRUE(c.settle()) << c.name;
    EXPECT_EQ(log.since(), c.requests) << c.name;
  }
}

class UsbDeviceCommands : public ::testing::Test {};

// Commands 4, 5, 6, 12, 13 and 21 on the vendor test device (port 1) and the gadget with two configurations
// (port 4), by the client that holds the port and by another one.
TEST_F(UsbDeviceCommands, CasesPerCommand) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  Client me, other;
  ASSERT_TRUE(me.open(bed, 0x1234)) << app.standardError();
  ASSERT_TRUE(other.open(bed, 0x5678));
  ASSERT_EQ(app.simctl("usb plug twoconfig 4").status, 0);
  DeviceEntry test, two;
  ASSERT_TRUE(me.find(1, test));
  ASSERT_TRUE(me.find(4, two));
  DeviceEntry wrongPort = test;
  wrongPort.port = 9;
  DeviceEntry noRecord = test;
  noRecord.index = 39;

  runCases(app, 1,
           {
               // Command 4 on a port nobody holds claims and at once gives the interface up again.
               {"claim on a free port", [&] { return me.claim(test, 0); }, "0/0", "claim 0 -> 0"},
               {"claim of an interface the device lacks", [&] { return me.claim(test, 9); }, "3/2",
                "claim 9 -> ENOENT"},
               {"claim with a wrong port", [&] { return me.claim(wrongPort, 0); }, "3/19", ""},
               {"claim of a record not in use", [&] { return me.claim(noRecord, 0); }, "3/19", ""},
               {"release while nobody holds it", [&] { return me.release(test, 0); }, "3/71", ""},
               {"clear halt while nobody holds it", [&] { return me.clearHalt(test, 0x81); }, "3/71", ""},
               {"reset while nobody holds it", [&] { return me.reset(test); }, "3/19", ""},
               {"configuration while nobody holds it", [&] { return me.configure(test, 1); }, "3/19", ""},
               {"free a port nobody holds", [&] { return me.freePort(test); }, "0/0", ""},
               {"import", [&] { return me.import(test); }, "0/0", ""},
               {"claim on a held port", [&] { return other.claim(test, 0); }, "3/71", ""},
               {"release by another client", [&] { return other.release(test, 0); }, "3/71", ""},
               {"clear halt by another client", [&] { return other.clearHalt(test, 0x81); }, "3/71", ""},
               {"reset by another client", [&] { return other.reset(test); }, "3/19", ""},
               {"configuration by another client", [&] { return other.configure(test, 1); }, "3/19", ""},
               {"free by another client", [&] { return other.freePort(test); }, "3/19", ""},
               {"release of an interface not claimed", [&] { return me.release(test, 0); }, "3/22",
                "release 0 -> EINVAL"},
               // The interfaces of the configuration are claimed; the record knew no current one before.
               {"configuration 1", [&] { return me.configure(test, 1); }, "0/0",
                "setconfiguration 1 -> 0; claim 0 -> 0; claim 1 -> 0; claim 2 -> 0; claim 3 -> 0"},
               {"configuration 1 again: already set", [&] { return me.configure(test, 1); }, "0/0", ""},
               {"release of a claimed interface", [&] { return me.release(test, 2); }, "0/0", "release 2 -> 0"},
               {"clear halt: the endpoint is reset", [&] { return me.clearHalt(test, 0x81); }, "0/0",
                "resetep 129 -> 0"},
               {"clear halt of an endpoint the device lacks", [&] { return me.clearHalt(test, 0x85); }, "3/19",
                "resetep 133 -> ENOENT"},
               {"reset", [&] { return me.reset(test); }, "0/0", "reset -> 0"},
               // The board reset works here, the interfaces of the configuration are given up.
               {"free the port", [&] { return me.freePort(test); }, "0/0",
                "boardreset -> 0; release 0 -> 0; release 1 -> 0; release 2 -> EINVAL; release 3 -> 0"},
               {"release after the port was freed", [&] { return me.release(test, 0); }, "3/71", ""},
           });
  EXPECT_FALSE(me.imported(test));

  runCases(app, 4,
           {
               {"import the gadget", [&] { return me.import(two); }, "0/0", ""},
               {"configuration 2", [&] { return me.configure(two, 2); }, "0/0",
                "setconfiguration 2 -> 0; claim 0 -> 0; claim 1 -> 0"},
               {"configuration 1 with alternate setting 1 of interface 1",
                [&] { return me.configure(two, 1, {{1, 1}}); }, "0/0",
                "release 0 -> 0; release 1 -> 0; setconfiguration 1 -> 0; claim 0 -> 0; claim 1 -> 0; "
                "setinterface 1 1 -> 0"},
               // The failure gives the port back: the release resets the device.
               {"an alternate setting the interface lacks", [&] { return me.configure(two, 2, {{1, 1}}); }, "3/22",
                "release 0 -> 0; release 1 -> 0; setconfiguration 2 -> 0; claim 0 -> 0; claim 1 -> 0; "
                "setinterface 1 1 -> EINVAL; reset -> 0",
                [&] { return pollUntil([&] { return !me.imported(two); }, 3.0); }},
           });
}

// The client's command line gives each command and prints the server's answer.
TEST_F(UsbDeviceCommands, CommandLine) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  Client probe;
  DeviceEntry two;
  ASSERT_TRUE(probe.open(bed, 1)) << app.standardError();
  ASSERT_EQ(app.simctl("usb plug twoconfig 4").status, 0);
  ASSERT_TRUE(probe.find(4, two));
  const std::string client = std::string(PVZ_USBCLIENT_BINARY) + " " + appAddress + " ";
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"claim 4 1", "claim: done (status 0, detail 0)"},
      {"claim 4 5", "claim: error (status 3, detail 2 "},
      {"config 4 1 1:1 --import", "config: done (status 0, detail 0)"},
      {"unclaim 4 1 --import", "unclaim: error (status 3, detail 22 "},
      {"clearhalt 4 0x81 --import", "clearhalt: done (status 0, detail 0)"},
      {"reset 4 --import", "reset: done (status 0, detail 0)"},
      {"reset 4", "reset: error (status 3, detail 19 "},
      {"release 4 --import", "release: done (status 0, detail 0)"},
  };
  for (const auto& run : runs) {
    const ShellRun result = bed.inPeer(client + run.first);
    EXPECT_NE(result.output.find(run.second), std::string::npos) << run.first << ":\n" << result.output;
  }
  // Each of the four connections that ended holding the port reset it, besides the reset command and the board
  // reset of the release.
  EXPECT_EQ(app.simctl("usbfs state 4").output, "configuration 1 resets 6\n");
}

// A configuration the device does not have is refused by usbfs; one that usbfs takes but the record has no slot
// for (its configuration descriptor is 10 bytes long) is answered 3/53. Either way the client must import again:
// the port is released within a second.
TEST_F(UsbDeviceCommands, BadConfigurationReleasesThePort) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  Client me;
  ASSERT_TRUE(me.open(bed, 0x1234)) << app.standardError();
  ASSERT_EQ(app.simctl("usb plug bad-longconfig 5").status, 0);
  DeviceEntry test, longConfig;
  ASSERT_TRUE(me.find(1, test));
  ASSERT_TRUE(me.find(5, longConfig));

  struct BadCase {
    DeviceEntry* entry;
    uint8_t value;
    std::string status;
  };
  for (const BadCase& bad : {BadCase{&test, 7, "3/22"}, BadCase{&longConfig, 1, "3/53"}}) {
    SCOPED_TRACE("configuration " + std::to_string(bad.value) + " on port " + std::to_string(bad.entry->port));
    ASSERT_EQ(me.import(*bad.entry), "0/0");
    ASSERT_TRUE(me.imported(*bad.entry));
    EXPECT_EQ(me.configure(*bad.entry, bad.value), bad.status);
    // The client's task serves release requests on its first wake-up a period (100 ticks of the board's clock)
    // after it last served them, and each request of this client wakes it. With the clock moved past the period,
    // the release is served at the next request, whatever the time the machine takes for it; the answer to that
    // request may still have gone out before, the one after it not.
    ASSERT_EQ(app.simctl("ticks skip 101").status, 0);
    me.imported(*bad.entry);
    EXPECT_FALSE(me.imported(*bad.entry)) << "still imported at the second request after the period";
    EXPECT_EQ(me.reset(*bad.entry), "3/19") << "the port is no longer this client's";
  }
}

// The vendor and product ids that the commands treat specially, on model Juniper, which switches port power: a
// failed reset becomes a power cycle of the port.
TEST_F(UsbDeviceCommands, SpecialDevicesAndFailedResets) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  Client me;
  ASSERT_TRUE(me.open(bed, 0x1234)) << app.standardError();
  const std::vector<std::pair<std::string, int>> kinds = {
      {"04b4:1235", 4}, {"1139:8086", 5}, {"0819:0101", 6},  {"0a50:0101", 7},  {"2457:101e", 8},
      {"08df:3201", 9}, {"126f:1165", 10}, {"110a:1151", 11}, {"0d46:3003", 12}, {"088e:5036", 13}};
  for (const auto& kind : kinds)
    ASSERT_EQ(app.simctl("usb plug " + kind.first + " " + std::to_string(kind.second)).status, 0) << kind.first;
  std::map<int, DeviceEntry> at;
  for (const auto& kind : kinds) ASSERT_TRUE(me.find(kind.second, at[kind.second])) << kind.first;
  DeviceEntry test;
  ASSERT_TRUE(me.find(1, test));
  for (auto& entry : at) ASSERT_EQ(me.import(entry.second), "0/0") << "port " << entry.first;
  ASSERT_EQ(me.import(test), "0/0");

  auto failNext = [&](int port, const std::string& request, int error) {
    return [&app, port, request, error] {
      app.simctl("usbfs fail " + std::to_string(port) + " " + request + " 1 " + std::to_string(error));
    };
  };
  // The power cycles that a case caused.
  size_t boardMark = 0;
  auto powerOffs = [&](int port) { return powerOffsOf(app.boardLog().substr(boardMark), port); };

  struct Special {
    std::string name;
    int port;
    std::function<void()> before;
    std::function<std::string(const DeviceEntry&)> run;
    std::string status;
    std::string requests;
    int powerOffs;
  };
  auto none = [] {};
  const std::vector<Special> cases = {
      {"clear halt: nothing is done", 6, none, [&](const DeviceEntry& e) { return me.clearHalt(e, 0x81); }, "0/0",
       "", 0},
      {"clear halt: nothing is done", 7, none, [&](const DeviceEntry& e) { return me.clearHalt(e, 0x81); }, "0/0",
       "", 0},
      {"clear halt: the halt itself is cleared", 8, none,
       [&](const DeviceEntry& e) { return me.clearHalt(e, 0x81); }, "0/0", "clearhalt 129 -> 0", 0},
      {"clear halt that fails", 8, failNext(8, "clearhalt", EPIPE),
       [&](const DeviceEntry& e) { return me.clearHalt(e, 0x81); }, "3/19", "clearhalt 129 -> EPIPE", 0},
      {"reset through the board", 9, none, [&](const DeviceEntry& e) { return me.reset(e); }, "0/0",
       "boardreset -> 0", 0},
      {"a failed board reset is let pass", 9, failNext(9, "boardreset", EIO),
       [&](const DeviceEntry& e) { return me.reset(e); }, "0/0", "boardreset -> EIO", 0},
      {"a failed reset becomes a power cycle", 1, failNext(1, "reset", EPROTO),
       [&](const DeviceEntry& e) { return me.reset(e); }, "0/0", "reset -> EPROTO", 1},
      {"configuration 1 is taken as set", 10, none, [&](const DeviceEntry& e) { return me.configure(e, 1); },
       "0/0", "", 0},
      {"configuration 2 after a board reset and configuration 0", 11, none,
       [&](const DeviceEntry& e) { return me.configure(e, 2); }, "0/0",
       "boardreset -> 0; setconfiguration 0 -> 0; setconfiguration 2 -> 0; claim 0 -> 0", 0},
      {"configuration 2 is set again", 11, none, [&](const DeviceEntry& e) { return me.configure(e, 2); }, "0/0",
       "release 0 -> 0; boardreset -> 0; setconfiguration 0 -> 0; setconfiguration 2 -> 0; claim 0 -> 0", 0},
      {"configuration 0 through the board", 12, none, [&](const DeviceEntry& e) { return me.configure(e, 0); },
       "0/0", "boardreset -> 0", 0},
      {"configuration 0 through a USB reset where the board has none", 12, failNext(12, "boardreset", ENOTTY),
       [&](const DeviceEntry& e) { return me.configure(e, 0); }, "0/0", "boardreset -> ENOTTY; reset -> 0", 0},
      {"other failures of the board reset are let pass", 12, failNext(12, "boardreset", EIO),
       [&](const DeviceEntry& e) { return me.configure(e, 0); }, "0/0", "boardreset -> EIO", 0},
      {"configuration 1 after configuration 0", 13, none, [&](const DeviceEntry& e) { return me.configure(e, 1); },
       "0/0", "setconfiguration 0 -> 0; setconfiguration 1 -> 0; claim 0 -> 0", 0},
      // Freeing: the board reset, or what stands in for it when it fails.
      {"free: a power cycle of 4 s in place of the reset", 4, none,
       [&](const DeviceEntry& e) { return me.freePort(e); }, "0/0", "", 1},
      {"free: a device gone in the board reset is left alone", 5, failNext(5, "boardreset", ENODEV),
       [&](const DeviceEntry& e) { return me.freePort(e); }, "0/0", "boardreset -> ENODEV", 0},
      {"free: a failed board reset becomes a power cycle", 12, failNext(12, "boardreset", EIO),
       [&](const DeviceEntry& e) { return me.freePort(e); }, "0/0", "boardreset -> EIO", 1},
      {"free after a board reset", 11, none, [&](const DeviceEntry& e) { return me.freePort(e); }, "0/0",
       "boardreset -> 0; release 0 -> 0", 0},
  };
  for (const Special& c : cases) {
    const DeviceEntry& entry = c.port == 1 ? test : at[c.port];
    SCOPED_TRACE(c.name + " on port " + std::to_string(c.port));
    UsbfsLog log{app, c.port};
    c.before();
    log.setMark();
    boardMark = app.boardLog().size();
    EXPECT_EQ(c.run(entry), c.status);
    EXPECT_EQ(log.since(), c.requests);
    EXPECT_EQ(powerOffs(c.port), c.powerOffs) << app.boardLog().substr(boardMark);
  }
}

// Without port power switching (model Maple) a failed reset is the client's error, and freeing a port whose
// board reset failed resets it through usbfs.
TEST_F(UsbDeviceCommands, FailedResetsWithoutPortPowerSwitching) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Maple";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  Client me;
  ASSERT_TRUE(me.open(bed, 0x1234)) << app.standardError();
  DeviceEntry test;
  ASSERT_TRUE(me.find(1, test));
  ASSERT_EQ(me.import(test), "0/0");
  UsbfsLog log{app, 1};
  const size_t boardMark = app.boardLog().size();

  app.simctl("usbfs fail 1 reset 1 71");
  log.setMark();
  EXPECT_EQ(me.reset(test), "3/71");
  EXPECT_EQ(log.since(), "reset -> EPROTO");

  app.simctl("usbfs fail 1 boardreset 1 25");
  log.setMark();
  EXPECT_EQ(me.freePort(test), "0/0");
  EXPECT_EQ(log.since(), "boardreset -> ENOTTY; reset -> 0");

  ASSERT_EQ(me.import(test), "0/0");
  app.simctl("usbfs fail 1 boardreset 1 25");
  app.simctl("usbfs fail 1 reset 1 5");
  log.setMark();
  EXPECT_EQ(me.freePort(test), "3/5");
  EXPECT_EQ(log.since(), "boardreset -> ENOTTY; reset -> EIO");
  EXPECT_FALSE(me.imported(test)) << "the port is free all the same";
  EXPECT_EQ(powerOffsOf(app.boardLog().substr(boardMark), 1), 0);
}

}  // namespace
