// The SNMP agent of the running appliance, asked from the peer's side with net-snmp's command-line tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/models.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"

namespace {

const std::string privateRoot = ".1.3.6.1.4.1.32473";

// One tool run from the peer: output with -On (numeric OIDs) and short time-outs.
ShellRun snmp(NetnsBed& bed, const std::string& tool, const std::string& args) {
  return bed.inPeer(tool + " -On -t 1 -r 1 " + args + " 2>&1");
}

// Waits until the agent answers the community's sysName.
bool waitForAgent(NetnsBed& bed, const std::string& access) {
  for (int i = 0; i < 60; ++i) {
    if (snmp(bed, "snmpget", access + " 198.18.0.2 .1.3.6.1.2.1.1.5.0").status == 0) return true;
    usleep(250000);
  }
  return false;
}

bool has(const ShellRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

Appliance::Options withParams(std::vector<std::pair<std::string, std::string>> params,
                              const char* model = "Juniper") {
  Appliance::Options options;
  options.model = model;
  options.params = std::move(params);
  return options;
}

// The administrator's SNMPv3 account that these tests log in with (SHA and AES, allowed to write), added to the
// settings given, and the net-snmp options that log in with it.
using Settings = std::vector<std::pair<std::string, std::string>>;
Settings withBossAccount(Settings params) {
  params.insert(params.end(), {{"admin_name", "boss"},
                               {"admin_pwd", "bosspass1"},
                               {"admin_hash", "sha"},
                               {"admin_cipher", "aes"},
                               {"admin_passphrase", "bossphrase"},
                               {"admin_rights", "readwrite"}});
  return params;
}
const std::string bossAccess = "-v 3 -l authPriv -u boss -a SHA -A bosspass1 -x AES -X bossphrase";

TEST(ApplianceSnmp, EachVersionAnswersItsOwnCredentialsOnly) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams(withBossAccount({{"snmpv1_community", "pubtest"},
                                                {"snmpv1_ronly", "on"},
                                                {"sys_name", "snmp-dut"},
                                                {"any_name", "viewer"},
                                                {"any_pwd", "viewpass1"},
                                                {"any_rights", "readonly"},
                                                {"any_cipher", "---"}})));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c pubtest")) << app.standardError();

  const std::string sysName = " 198.18.0.2 .1.3.6.1.2.1.1.5.0";
  struct Case {
    const char* access;
    bool answers;
  } cases[] = {
      {"-v 1 -c pubtest", true},
      {"-v 2c -c pubtest", true},
      {"-v 2c -c wrong", false},
      {bossAccess.c_str(), true},
      {"-v 3 -l authNoPriv -u viewer -a MD5 -A viewpass1", true},
      {"-v 3 -l authPriv -u boss -a SHA -A wrongpass1 -x AES -X bossphrase", false},
      {"-v 3 -l authNoPriv -u viewer -a MD5 -A wrongpass1", false},
      {"-v 3 -l noAuthNoPriv -u nobody", false},
  };
  for (const Case& c : cases) {
    const ShellRun run = snmp(bed, "snmpget", std::string(c.access) + sysName);
    EXPECT_EQ(c.answers, run.status == 0 && has(run, "snmp-dut")) << c.access << "\n" << run.output;
  }
  // Read-only community and user: a SET is refused; the administrator's is taken.
  EXPECT_NE(0, snmp(bed, "snmpset", "-v 2c -c pubtest" + sysName + " s x").status);
  EXPECT_NE(0, snmp(bed, "snmpset", "-v 3 -l authNoPriv -u viewer -a MD5 -A viewpass1" + sysName + " s x").status);

  // Neither commands run by SET nor the SMUX port.
  const ShellRun extend = snmp(bed, "snmpwalk", "-v 2c -c pubtest 198.18.0.2 .1.3.6.1.4.1.8072.1.3");
  EXPECT_TRUE(has(extend, "No Such Object") || has(extend, "No more variables")) << extend.output;
  EXPECT_NE(0, bed.inPeer("curl -s -m 3 telnet://198.18.0.2:199 </dev/null").status);

  // The library took every line of the file as it stands.
  EXPECT_FALSE(has(ShellRun{0, app.standardError()}, "Warning")) << app.standardError();
  EXPECT_FALSE(has(ShellRun{0, app.standardError()}, "rror")) << app.standardError();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// Settings saved through the web page reach the agent through the network-change message, without a restart.
TEST(ApplianceSnmp, ChangedCredentialsReplaceTheOldOnesAtOnce) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed,
                withParams({{"snmpv1_community", "oldcommu"}, {"admin_name", "boss"}, {"admin_pwd", "oldpass12"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c oldcommu")) << app.standardError();
  const std::string oldUser = "-v 3 -l authNoPriv -u boss -a MD5 -A oldpass12";
  const std::string newUser = "-v 3 -l authNoPriv -u boss -a MD5 -A newpass12";
  ASSERT_EQ(0, snmp(bed, "snmpget", oldUser + " 198.18.0.2 .1.3.6.1.2.1.1.5.0").status);

  const ShellRun post = bed.inPeer(
      std::string("curl -s -o /dev/null -m 10 ") + kCurlOwnPage +
      " --data 'action=set&snmpv1_community=newcommu&admin_pwd=newpass12' http://198.18.0.2/security/snmp.html");
  ASSERT_EQ(0, post.status) << post.output;
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c newcommu")) << app.standardError();
  EXPECT_NE(0, snmp(bed, "snmpget", "-v 2c -c oldcommu 198.18.0.2 .1.3.6.1.2.1.1.5.0").status);
  EXPECT_NE(0, snmp(bed, "snmpget", oldUser + " 198.18.0.2 .1.3.6.1.2.1.1.5.0").status);
  EXPECT_EQ(0, snmp(bed, "snmpget", newUser + " 198.18.0.2 .1.3.6.1.2.1.1.5.0").status);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

TEST(ApplianceSnmp, NoAuthUserReadsOnly) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1", "off"}, {"admin_name", "open"}, {"admin_rights", "readwrite"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  const std::string access = "-v 3 -l noAuthNoPriv -u open";
  ASSERT_TRUE(waitForAgent(bed, access)) << app.standardError();
  EXPECT_NE(0, snmp(bed, "snmpget", "-v 2c -c public 198.18.0.2 .1.3.6.1.2.1.1.5.0").status);
  // A user without a password is no one's proof of who writes.
  EXPECT_NE(0, snmp(bed, "snmpset", access + " 198.18.0.2 .1.3.6.1.2.1.1.5.0 s x").status);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// The private MIB's constants, its variables by type, the model's own variables and the writes of each kind.
TEST(ApplianceSnmp, PrivateMibAnswersAndWritesAsTheParametersDo) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}, {"admin_pwd", "adminpw12"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  const std::string access = "-v 2c -c rw 198.18.0.2 ";
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  const std::string r = privateRoot;

  struct Read {
    std::string oid;
    std::string answer;  // expected in the output
  } reads[] = {
      {r + ".2.40.10.1.0", "INTEGER: 8"},
      {r + ".2.43.2.1.1.17.0", "INTEGER: 17"},
      {r + ".2.43.1.1.0", "INTEGER: 20"},
      {r + ".2.41.12.0", "STRING: \"****\""},
      {r + ".2.40.21.0", "INTEGER: 0"},               // sslmethod "any": row 0
      {r + ".2.21.5.0", "STRING: \"CET/CEST (EU)\""},  // ntp_tzone as its key
      {r + ".2.4.1.0", "IpAddress: 198.18.0.2"},
      {r + ".2.4.1", "No Such Instance"},             // a scalar answers at .0 only
      {r + ".2.1.22.0", "No Such"},                   // language: internal
  };
  for (const Read& c : reads) {
    const ShellRun run = snmp(bed, "snmpget", access + c.oid);
    EXPECT_TRUE(has(run, c.answer)) << c.oid << "\n" << run.output;
  }
  const ShellRun next = snmp(bed, "snmpgetnext", access + r + ".2.4.1");
  EXPECT_TRUE(has(next, r + ".2.4.1.0 = IpAddress: 198.18.0.2")) << next.output;

  struct Write {
    std::string oid;
    std::string typeAndValue;
    std::string answer;  // "" for success
  } writes[] = {
      {r + ".2.5.1.0", "x 4DC3BC6C6C657220E69DB120F09F9880", ""},  // sys_name "Müller 東 😀"
      {r + ".2.5.1.0", "s snmp-set-name", ""},
      {r + ".2.5.1.0", "i 5", "wrongType"},
      {r + ".2.50.2.1.21.1.0", "s x", "notWritable"},
      {r + ".2.40.21.0", "i 3", ""},                 // sslmethod row 3: "tls12"
      {r + ".2.40.21.0", "i 99", "wrongValue"},
      {r + ".2.40.21.0", "i -1", "wrongValue"},
      {r + ".2.21.5.0", "s NoSuchZone", "wrongValue"},
      {r + ".2.25.8.14.0", "s mailsecret9", ""},     // smtp_pwd, a secret
      // sys_descr "LOCA\nsessKeys = off\n": a line break would forge a line of the settings file
      {r + ".2.1.1.0", "x 4C4F43410A736573734B657973203D206F66660A", "wrongValue"},
      {r + ".2.5.1.0", "x 410D0A42", "wrongValue"},   // sys_name "A\r\nB"
      // Text that is not UTF-8: a stray byte, an overlong NUL, a surrogate, beyond U+10FFFF, cut short
      {r + ".2.5.1.0", "x 416EFF74", "wrongValue"},
      {r + ".2.5.1.0", "x 41C080", "wrongValue"},
      {r + ".2.5.1.0", "x EDA080", "wrongValue"},
      {r + ".2.5.1.0", "x F4908080", "wrongValue"},
      {r + ".2.5.1.0", "x 41E282", "wrongValue"},
      // A secret with blanks at its ends, which the settings file could not keep
      {r + ".2.25.8.14.0", "s 'New-pass-77 '", "wrongValue"},
      {r + ".2.25.8.14.0", "s '  mailsecret9'", "wrongValue"},
  };
  for (const Write& c : writes) {
    const ShellRun run = snmp(bed, "snmpset", access + c.oid + " " + c.typeAndValue);
    if (c.answer.empty()) {
      EXPECT_EQ(0, run.status) << c.oid << "\n" << run.output;
    } else {
      EXPECT_TRUE(has(run, c.answer)) << c.oid << " " << c.typeAndValue << "\n" << run.output;
    }
  }
  const std::string saved = readWholeFile(app.root() + "/etc/params.dat");
  EXPECT_TRUE(has(ShellRun{0, saved}, "snmp-set-name")) << saved;
  EXPECT_TRUE(has(ShellRun{0, saved}, "sslmethod = tls12")) << saved;
  EXPECT_FALSE(has(ShellRun{0, saved}, "LOCA")) << saved;
  EXPECT_TRUE(has(ShellRun{0, saved}, "mailsecret9") || !has(ShellRun{0, saved}, "smtp_pwd")) << saved;
  EXPECT_TRUE(has(snmp(bed, "snmpget", access + r + ".2.25.8.14.0"), "\"****\""));
  EXPECT_TRUE(has(ShellRun{0, app.standardOutput()}, "call wrapper sys_name")) << app.standardOutput();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A walk shows each model's own variables, after the model table: the WLAN variables on a WLAN model only (its
// switch only where the WLAN is not always used), the port power column only where ports are switched, the access
// control column only with access control, and the per-port columns for the ports of the device identity.
class SnmpOnEachModel : public ::testing::TestWithParam<const char*> {};

TEST_P(SnmpOnEachModel, WalkShowsTheModelsVariables) {
  const ModelInfo& model = modelNamed(GetParam());
  ASSERT_TRUE(model.label) << GetParam();
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}}, GetParam()));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  const ShellRun walk = snmp(bed, "snmpbulkwalk", "-v 2c -c rw 198.18.0.2 " + privateRoot + ".2");
  ASSERT_EQ(0, walk.status) << walk.output;
  const bool wlan = model.hasFeatures(featureBitWlan);
  const int ports = physicalPortsOf(app);
  const std::string port = privateRoot + ".2.50.2.1.";
  // A column's instance: the port number, then 0.
  const std::string last = "." + std::to_string(ports) + ".0 = ";
  const std::string beyond = "." + std::to_string(ports + 1) + ".0 = ";
  const struct {
    std::string variable;
    bool shown;
  } cases[] = {
      {privateRoot + ".2.11.3.0 = STRING", wlan},
      {privateRoot + ".2.11.40.0 = INTEGER", wlan && !model.has(wlanAlways)},
      // Whether the WLAN is the interface in use: always on a model that always uses it, not here on one that
      // has its WLAN switched off.
      {privateRoot + ".2.11.41.0 = INTEGER: " + (model.has(wlanAlways) ? "1\n" : "0\n"), wlan},
      {privateRoot + ".2.1.50.0 = INTEGER: " + std::to_string(model.features) + "\n", true},
      {privateRoot + ".2.4.1.0 = IpAddress: 198.18.0.2", true},
      {privateRoot + ".2.43.2.1.1.20.0 = INTEGER: 20", true},
      {privateRoot + ".2.1.22.0", false},
      {port + "10" + last, true},
      {port + "10" + beyond, false},
      {port + "3.1.0 = ", model.hasFeatures(featureBitPortPower)},
      {port + "3" + beyond, false},
      {port + "5.1.0 = ", model.hasFeatures(featureBitAccessControl)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.shown, has(walk, c.variable)) << GetParam() << ": " << c.variable << "\n" << walk.output;
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

INSTANTIATE_TEST_SUITE_P(Models, SnmpOnEachModel, ::testing::ValuesIn(kReachableModels), modelTestName);

// The management VLAN and monitor mail switches need no model feature: Birch, a model without any, keeps them in
// its settings file, and its agent reads and writes the management VLAN's variables.
// Such a model keeps the management VLAN as set, also switched on without the untagged network, but has no VLAN
// device to serve on: the web and USB servers go on answering on the untagged network.
TEST(ApplianceSnmp, AModelWithoutFeaturesKeepsTheManagementVlanAndMonitorMailSettings) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"},
                                 {"monimailhh", "6"},
                                 {"ip4vlan_mgmt", "on"},
                                 {"ip4vlan_mgmt_untag", "off"}},
                                "Birch"));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  EXPECT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  EXPECT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  const std::string params = app.root() + "/etc/params.dat";
  const std::string saved = readWholeFile(params);
  for (const char* line : {" ip4vlan_mgmt = on\n", " ip4vlan_mgmt_any = off\n", " ip4vlan_mgmt_id = 1\n",
                           " ip4vlan_mgmt_untag = off\n", " monimail = off\n", " monimaildaily = off\n",
                           " monimailhh = 6\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line << saved;

  const std::string access = "-v 2c -c rw 198.18.0.2 ";
  const std::string vlan = privateRoot + ".2.43.";
  const ShellRun read = snmp(bed, "snmpget", access + vlan + "10.0 " + vlan + "11.0 " + vlan + "12.0 " + vlan + "13.0");
  EXPECT_EQ(0, read.status) << read.output;
  for (const std::string& answer : {vlan + "10.0 = INTEGER: 1", vlan + "11.0 = INTEGER: 1", vlan + "12.0 = INTEGER: 0",
                                    vlan + "13.0 = INTEGER: 0"})
    EXPECT_TRUE(has(read, answer)) << answer << "\n" << read.output;
  const ShellRun write = snmp(bed, "snmpset", access + vlan + "11.0 i 7");
  EXPECT_EQ(0, write.status) << write.output;
  EXPECT_TRUE(waitFor([&] { return readWholeFile(params).find(" ip4vlan_mgmt_id = 7\n") != std::string::npos; }, 10))
      << readWholeFile(params);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// The device's own variables, the Printer MIB's reset column, and a restart through the control variable.
TEST(ApplianceSnmp, DeviceMibAnswersAndTheControlVariableRestarts) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  const std::string access = "-v 2c -c rw 198.18.0.2 ";
  const std::string r = privateRoot;

  const ShellRun text1 = snmp(bed, "snmpget", access + r + ".1.1.0");
  const ShellRun text2 = snmp(bed, "snmpget", access + r + ".1.1.0");
  EXPECT_TRUE(has(text1, "STRING: \"QZV ")) << text1.output;
  EXPECT_TRUE(has(text1, "; version 1.2.0\"")) << text1.output;
  EXPECT_EQ(text1.output, text2.output);
  const ShellRun mac = snmp(bed, "snmpget", "-Ox " + access + r + ".2.1.3.0");
  EXPECT_TRUE(has(mac, "Hex-STRING: ")) << mac.output;
  EXPECT_EQ(6, static_cast<int>(mac.output.size() - mac.output.find("Hex-STRING: ") - 12) / 3) << mac.output;
  struct Read {
    std::string oid;
    std::string answer;
  } reads[] = {
      {r + ".2.1.4.0", "INTEGER: 110"},  // Juniper's model code
      {r + ".2.1.6.0", "INTEGER: 30"},
      {r + ".2.1.12.0", "INTEGER: 1"},
      {r + ".2.1.13.0", "INTEGER: 2"},
      {r + ".2.1.33.0", "INTEGER: 0"},
      {r + ".2.8.1.0", "INTEGER: 0"},
      {r + ".2.1.4", "No Such Instance"},
      {".1.3.6.1.2.1.43.5.1.1.3.1", "INTEGER: 3"},
      {".1.3.6.1.2.1.43.5.1.1.3.2", "No Such Instance"},
  };
  for (const Read& c : reads) {
    const ShellRun run = snmp(bed, "snmpget", access + c.oid);
    EXPECT_TRUE(has(run, c.answer)) << c.oid << "\n" << run.output;
  }
  EXPECT_EQ(0, snmp(bed, "snmpset", access + ".1.3.6.1.2.1.43.5.1.1.3.1 i 4").status);
  EXPECT_TRUE(has(snmp(bed, "snmpget", access + ".1.3.6.1.2.1.43.5.1.1.3.1"), "INTEGER: 3"));

  // Neither another number nor a value of another type does anything.
  EXPECT_EQ(0, snmp(bed, "snmpset", access + r + ".2.8.1.0 i 7").status);
  EXPECT_TRUE(has(snmp(bed, "snmpset", access + r + ".2.8.1.0 s 10"), "wrongType"));
  sleep(2);
  ASSERT_TRUE(app.running()) << app.standardError();

  const ShellRun restart = snmp(bed, "snmpset", access + r + ".2.8.1.0 i 10");
  EXPECT_EQ(0, restart.status) << restart.output;
  EXPECT_EQ(0, app.waitExit(15)) << app.standardError();
  EXPECT_EQ(0, ::access((app.root() + "/etc/params.dat").c_str(), F_OK)) << "a restart keeps the settings";
}

TEST(ApplianceSnmp, ResetThroughAnyInstanceOfTheControlVariable) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  ASSERT_EQ(0, access((app.root() + "/etc/params.dat").c_str(), F_OK));
  const ShellRun reset = snmp(bed, "snmpset", "-v 2c -c rw 198.18.0.2 " + privateRoot + ".2.8.1.5 i 9");
  EXPECT_EQ(0, reset.status) << reset.output;
  EXPECT_EQ(0, app.waitExit(15)) << app.standardError();
  EXPECT_NE(0, access((app.root() + "/etc/params.dat").c_str(), F_OK)) << "the settings were reset";
}

// Garbage, truncated and oversized datagrams and a flood of requests from one peer: the agent stays up, keeps
// its descriptors and still answers.
TEST(ApplianceSnmp, HostileDatagramsLeaveTheAgentAnswering) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  // The library's modules open their caches (netlink, /proc files) on first use: one walk of everything first.
  ASSERT_EQ(0, snmp(bed, "snmpbulkwalk", "-v 2c -c rw 198.18.0.2 .1").status);
  // Services that come up after the start's line hold descriptors for good: the USB server's listeners and the
  // board task's button. On a busy machine they come after the agent, so the count waits for them.
  const std::string fdDir = "/proc/" + std::to_string(app.pid()) + "/fd";
  const auto descriptors = [&] {
    std::set<std::string> held;
    std::istringstream lines(runShell("find " + fdDir + " -mindepth 1 -printf '%f -> %l\\n'").output);
    for (std::string line; std::getline(lines, line);) held.insert(line);
    return held;
  };
  ASSERT_TRUE(waitForAppliancePort(bed, 9200, kHangSeconds * 10)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 9443, kHangSeconds * 10)) << app.standardError();
  ASSERT_TRUE(waitFor([&] { return app.holds("/dev/button0"); }, kHangSeconds));
  const std::set<std::string> before = descriptors();
  ASSERT_FALSE(before.empty());

  const std::string send = " | socat -u STDIN UDP-SENDTO:198.18.0.2:161";
  const char* payloads[] = {
      "head -c 1400 /dev/urandom",
      "printf '\\x30\\x84\\xff\\xff\\xff\\xff\\x02\\x01\\x01'",       // a length far past the datagram
      "printf '\\x30\\x10\\x02\\x01\\x01\\x04\\x02rw\\xa0'",           // cut inside the PDU
      "printf '\\x30\\x82\\x00\\x05\\x02\\x01\\x01\\x04\\x00'",      // an empty community
      "head -c 65000 /dev/zero",
  };
  for (int round = 0; round < 20; ++round)
    for (const char* payload : payloads) bed.inPeer(std::string(payload) + send);
  // A flood of walks from the side, while another manager asks.
  bed.inPeer("for i in $(seq 10); do snmpbulkwalk -v 2c -c rw -t 1 -r 0 198.18.0.2 .1 >/dev/null 2>&1 & done; "
             "wait");
  const ShellRun get = snmp(bed, "snmpget", "-v 2c -c rw 198.18.0.2 .1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(0, get.status) << get.output;
  EXPECT_TRUE(app.running());
  // A leak per datagram or walk shows by the hundred and stays. Another service may hold a few descriptors for a
  // while meanwhile (a child's pipes, a lookup's socket) and closes them again: the count is awaited, not taken once.
  std::set<std::string> after;
  const bool kept = waitForWithin(
      [&] {
        after = descriptors();
        return after.size() <= before.size() + 4;
      },
      kHangSeconds);
  std::string added;
  for (const std::string& held : after)
    if (!before.count(held)) added += held + "; ";
  EXPECT_TRUE(kept) << "descriptors before " << before.size() << ", after " << after.size() << ", new: " << added;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// A GET whose answer would not fit into one datagram (4,676 times sysName.0: a request of 65,497 bytes, an answer of
// more than 100,000) is answered with tooBig: in SNMPv2c without variables, in SNMPv1 with the request's. One
// whose answer fits is answered in full, and the agent answers on.
TEST(ApplianceSnmp, AnAnswerTooBigForADatagramIsTooBig) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  // Sends one GET of COUNT times sysName.0 and prints its size and the answer's request id, error status, error
  // index and number of variables, or "no answer".
  const std::string script = R"(
import socket, sys
def tlv(tag, body):
    n = len(body)
    size = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xff])
    return bytes([tag]) + size + body
def parse(data, at):
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        k = n & 0x7f
        n = int.from_bytes(data[at:at + k], 'big')
        at += k
    return tag, data[at:at + n], at + n
version, count = int(sys.argv[1]), int(sys.argv[2])
binding = tlv(0x30, tlv(6, bytes([0x2b, 6, 1, 2, 1, 1, 5, 0])) + bytes([5, 0]))
pdu = tlv(0xa0, tlv(2, bytes([0x30, 0x39])) + tlv(2, b'\0') + tlv(2, b'\0') + tlv(0x30, binding * count))
message = tlv(0x30, tlv(2, bytes([version])) + tlv(4, b'rw') + pdu)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(message, ('198.18.0.2', 161))
try:
    answer = s.recv(70000)
except socket.timeout:
    print('no answer')
    sys.exit(0)
_, body, _ = parse(answer, 0)
_, _, at = parse(body, 0)
_, _, at = parse(body, at)
_, fields, _ = parse(body, at)
_, requestId, at = parse(fields, 0)
_, status, at = parse(fields, at)
_, index, at = parse(fields, at)
_, bindings, _ = parse(fields, at)
n, at = 0, 0
while at < len(bindings):
    _, _, at = parse(bindings, at)
    n += 1
print(len(message), int.from_bytes(requestId, 'big'), status[0], index[0], n)
)";
  writeWholeFile(app.root() + "/bigget.py", script);
  const struct {
    int version;  // 0 SNMPv1, 1 SNMPv2c
    int count;
    std::string answer;  // request size, request id, error status, error index, variables
  } cases[] = {
      {1, 4676, "65493 12345 1 0 0"},
      {0, 4676, "65493 12345 1 0 4676"},
      {1, 3000, "42029 12345 1 0 0"},
      {1, 2000, "28029 12345 0 0 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const ShellRun run = bed.inPeer("python3 " + app.root() + "/bigget.py " + std::to_string(c.version) + " " +
                                    std::to_string(c.count) + " 2>&1");
    EXPECT_EQ(run.output, c.answer + "\n");
  }
  EXPECT_TRUE(has(snmp(bed, "snmpget", "-v 2c -c rw 198.18.0.2 .1.3.6.1.2.1.11.20.0"), "Counter32: 3"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

// The hexadecimal bytes of a tool's "Hex-STRING:" answer, as one word ("80001F88..."); the tool breaks the
// bytes into lines of 16.
std::string hexAnswer(const std::string& output) {
  const size_t at = output.find("Hex-STRING: ");
  if (at == std::string::npos) return {};
  std::string hex;
  for (size_t i = at + 12; i < output.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(output[i]);
    if (isxdigit(c)) hex += static_cast<char>(toupper(c));
    else if (!isspace(c)) break;
  }
  return hex;
}

// The number after "INTEGER: ", or -1.
long integerAnswer(const std::string& output) {
  const size_t at = output.find("INTEGER: ");
  return at == std::string::npos ? -1 : atol(output.c_str() + at + 9);
}

const std::string engineIdOid = " 198.18.0.2 .1.3.6.1.6.3.10.2.1.1.0";
const std::string engineBootsOid = " 198.18.0.2 .1.3.6.1.6.3.10.2.1.2.0";

// With SNMPv3 requests off and an SNMPv3 trap target, four starts count the boots 1 to 4 under one engine ID, and
// a trap receiver set up with that ID in the first run takes the notifications of the later runs.
TEST(ApplianceSnmp, EngineBootsCountEveryStartUnderOneEngineId) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams(withBossAccount({{"snmpv1_community", "rw"},
                                                {"snmpv3", "off"},
                                                {"trapcommu_1", "trapcom"},
                                                {"trapto_1", "198.18.0.1"},
                                                {"trapversion_1", "v3"},
                                                {"trapsys", "on"}})));
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string community = "-v 2c -c rw";
  std::string firstId;
  std::unique_ptr<TrapSink> sink;
  const std::string restartTrap = ".1.3.6.1.6.3.1.1.5.";
  for (int run = 1; run <= 4; ++run) {
    const size_t trapsBefore = sink ? sink->count(true, restartTrap) : 0;
    if (run > 1) {
      app.signal(SIGTERM);
      ASSERT_EQ(0, app.waitExit(20)) << app.standardError();
      ASSERT_TRUE(app.restart()) << app.failure();
    }
    ASSERT_TRUE(waitForAgent(bed, community)) << "run " << run << "\n" << app.standardError();
    const std::string id = hexAnswer(snmp(bed, "snmpget", community + engineIdOid).output);
    ASSERT_FALSE(id.empty()) << "run " << run;
    if (run == 1) firstId = id;
    EXPECT_EQ(firstId, id) << "run " << run;
    const ShellRun boots = snmp(bed, "snmpget", community + engineBootsOid);
    EXPECT_EQ(run, integerAnswer(boots.output)) << boots.output;
    if (run == 1) {
      sink = std::make_unique<TrapSink>(bed, "0x" + firstId);
      ASSERT_TRUE(sink->ready()) << sink->output();
      continue;
    }
    // Each start sends its restart notification: the receiver that knows the first run's engine takes it.
    EXPECT_TRUE(waitFor([&] { return sink->count(true, restartTrap) > trapsBefore; }, 20))
        << "run " << run << "\n" << sink->log() << sink->output();
  }
  EXPECT_EQ(std::string::npos, sink->output().find("too old")) << sink->output();
  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

// The bytes of the last message that an SNMP tool run with -d sent, as hexadecimal text.
std::string lastSentMessage(const std::string& dump) {
  const size_t at = dump.rfind("Sending ");
  if (at == std::string::npos) return {};
  size_t left = static_cast<size_t>(atol(dump.c_str() + at + 8));
  std::string hex;
  size_t line = dump.find('\n', at);
  while (left > 0 && line != std::string::npos) {
    const size_t start = line + 1;
    line = dump.find('\n', start);
    const std::string text = dump.substr(start, line == std::string::npos ? std::string::npos : line - start);
    // "0000: 30 81 8D 02  01 03 ..." then the printable column.
    if (text.size() < 6 || text[4] != ':') break;
    size_t i = 5;
    for (int n = 0; n < 16 && left > 0; ++n) {
      while (i < text.size() && text[i] == ' ') ++i;
      if (i + 2 > text.size() || !isxdigit(static_cast<unsigned char>(text[i])) ||
          !isxdigit(static_cast<unsigned char>(text[i + 1])))
        break;
      hex += text.substr(i, 2);
      i += 2;
      --left;
    }
  }
  return left == 0 ? hex : std::string();
}

// An authenticated and encrypted SET captured from the wire is taken again in the same run (it is within the time
// window), but not after a restart: the new boot count puts it outside.
TEST(ApplianceSnmp, CapturedSetIsRefusedAfterARestart) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams(withBossAccount({{"snmpv1", "off"}, {"snmpv3", "on"}})));
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string& admin = bossAccess;
  // sys_contact in the private MIB: a setting, kept across the restart.
  const std::string contact = " 198.18.0.2 " + privateRoot + ".2.1.21.0";
  ASSERT_TRUE(waitForAgent(bed, admin)) << app.standardError();

  const ShellRun captured = snmp(bed, "snmpset", "-d " + admin + contact + " s replayed");
  ASSERT_EQ(0, captured.status) << captured.output;
  const std::string message = lastSentMessage(captured.output);
  ASSERT_FALSE(message.empty()) << captured.output;
  const std::string resend =
      "python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3); "
      "s.sendto(bytes.fromhex('" + message + "'), ('198.18.0.2', 161)); print(len(s.recv(4096)))\"";
  auto contactNow = [&] { return snmp(bed, "snmpget", admin + contact).output; };

  // The bytes are a whole request: resent in the same run, they set the value again.
  ASSERT_EQ(0, snmp(bed, "snmpset", admin + contact + " s current").status);
  ASSERT_TRUE(has(ShellRun{0, contactNow()}, "\"current\""));
  ASSERT_EQ(0, bed.inPeer(resend).status);
  ASSERT_TRUE(has(ShellRun{0, contactNow()}, "\"replayed\"")) << contactNow();

  ASSERT_EQ(0, snmp(bed, "snmpset", admin + contact + " s current").status);
  app.signal(SIGTERM);
  ASSERT_EQ(0, app.waitExit(20)) << app.standardError();
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(waitForAgent(bed, admin)) << app.standardError();
  bed.inPeer(resend);
  const std::string after = contactNow();
  EXPECT_TRUE(has(ShellRun{0, after}, "\"current\"")) << after;

  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

// The engine's boot number and time as one request reads them; -1 where the answer lacks one.
struct EngineClock {
  long boots = -1, time = -1;
};
EngineClock engineClock(NetnsBed& bed, const std::string& access) {
  const ShellRun run = snmp(bed, "snmpget", access + engineBootsOid + " .1.3.6.1.6.3.10.2.1.3.0");
  EngineClock clock;
  for (auto [oid, value] : {std::pair{".1.3.6.1.6.3.10.2.1.2.0 = INTEGER: ", &clock.boots},
                            std::pair{".1.3.6.1.6.3.10.2.1.3.0 = INTEGER: ", &clock.time}}) {
    const size_t at = run.output.find(oid);
    if (at != std::string::npos) *value = atol(run.output.c_str() + at + strlen(oid));
  }
  return clock;
}

// A settings save reloads the agent, and the engine starts a new boot with it, as it does at a restart: a SET
// captured before the reload is refused after it, the boot number rises with every reload and restart and is stored
// before the agent answers, and the engine time runs within one boot and starts again with the next.
TEST(ApplianceSnmp, ReloadsAndRestartsEachStartANewBoot) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams(withBossAccount({{"snmpv1", "off"}, {"snmpv3", "on"}})));
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string& admin = bossAccess;
  const std::string contact = " 198.18.0.2 " + privateRoot + ".2.1.21.0";
  ASSERT_TRUE(waitForAgent(bed, admin)) << app.standardError();
  auto contactNow = [&] { return snmp(bed, "snmpget", admin + contact).output; };
  auto storedBoots = [&] {
    const std::string stored = readWholeFile(app.root() + "/etc/snmpengine.conf");
    const size_t at = stored.find("engineBoots ");
    return at == std::string::npos ? -1L : atol(stored.c_str() + at + 12);
  };

  const ShellRun captured = snmp(bed, "snmpset", "-d " + admin + contact + " s replayed");
  ASSERT_EQ(0, captured.status) << captured.output;
  const std::string message = lastSentMessage(captured.output);
  ASSERT_FALSE(message.empty()) << captured.output;
  const std::string resend =
      "python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3); "
      "s.sendto(bytes.fromhex('" + message + "'), ('198.18.0.2', 161)); print(len(s.recv(4096)))\"";
  ASSERT_EQ(0, snmp(bed, "snmpset", admin + contact + " s current").status);

  // Each step: a reload through a plain save of the description page, or a restart of the whole program.
  EngineClock last = engineClock(bed, admin);
  ASSERT_GT(last.boots, 0);
  EXPECT_EQ(last.boots, storedBoots());
  const bool reload = true, restart = false;
  int saves = 0;
  for (bool step : {reload, restart, reload, reload, restart}) {
    SCOPED_TRACE(step == reload ? "reload" : "restart");
    // Far enough into the boot that a time carried on shows apart from one started again.
    ASSERT_TRUE(waitFor([&] { return engineClock(bed, admin).time >= 3; }, 30));
    const EngineClock before = engineClock(bed, admin);
    ASSERT_EQ(last.boots, before.boots) << "the time runs within one boot";
    ASSERT_GE(before.time, last.time);
    const auto started = std::chrono::steady_clock::now();
    if (step == reload) {
      const std::string location = "reload-" + std::to_string(++saves);
      const ShellRun form = bed.inPeer(std::string("curl -s -o /dev/null -m 10 ") + kCurlOwnPage +
                                       " --data 'action=set&sys_descr=" + location +
                                       "' http://198.18.0.2/device/description.html");
      ASSERT_EQ(0, form.status) << form.output;
      ASSERT_TRUE(waitFor([&] {
        return has(snmp(bed, "snmpget", admin + " 198.18.0.2 .1.3.6.1.2.1.1.6.0"), location);
      }, 20)) << app.standardError();
    } else {
      app.signal(SIGTERM);
      ASSERT_EQ(0, app.waitExit(20)) << app.standardError();
      ASSERT_TRUE(app.restart()) << app.failure();
      ASSERT_TRUE(waitForAgent(bed, admin)) << app.standardError();
    }
    const EngineClock after = engineClock(bed, admin);
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    EXPECT_GT(after.boots, before.boots);
    EXPECT_EQ(after.boots, storedBoots()) << readWholeFile(app.root() + "/etc/snmpengine.conf");
    // Started again with the boot: no more than the seconds since the step began (a time carried on would be at
    // least 3 more).
    EXPECT_GE(after.time, 0);
    EXPECT_LE(after.time, elapsed + 1) << "engine time " << before.time << " before, " << after.time << " after";
    // The request captured in the first boot is outside the time window of every later one.
    ASSERT_EQ(0, snmp(bed, "snmpset", admin + contact + " s current").status);
    bed.inPeer(resend);
    EXPECT_TRUE(has(ShellRun{0, contactNow()}, "\"current\"")) << contactNow();
    last = after;
  }

  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

// A pass phrase the user table cannot key from is refused by the web form (with what is taken) and by an SNMP
// SET; the administrator's SNMPv3 account keeps working with the pass phrase it had.
TEST(ApplianceSnmp, ShortPassPhraseIsRefusedAndTheAccountStays) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams(withBossAccount({{"snmpv1_community", "rw"}, {"snmpv3", "on"}})));
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string& admin = bossAccess;
  ASSERT_TRUE(waitForAgent(bed, admin)) << app.standardError();

  const ShellRun form = bed.inPeer(
      std::string("curl -s -m 10 ") + kCurlOwnPage + " --data 'action=set&admin_passphrase=short&sys_contact=form-saved' "
      "http://198.18.0.2/device/description.html");
  ASSERT_EQ(0, form.status) << form.output;
  EXPECT_TRUE(has(form, "Administrator&#39;s pass phrase: 8 to 64 characters, or none")) << form.output;
  const ShellRun set = snmp(bed, "snmpset", "-v 2c -c rw 198.18.0.2 " + privateRoot + ".2.41.16.0 s short");
  EXPECT_TRUE(has(set, "wrongLength")) << set.output;

  // The rest of the form was taken and reached the agent; the account answers as before.
  ASSERT_TRUE(waitFor([&] { return has(snmp(bed, "snmpget", "-v 2c -c rw 198.18.0.2 .1.3.6.1.2.1.1.4.0"),
                                       "form-saved"); }, 15));
  const ShellRun get = snmp(bed, "snmpget", admin + " 198.18.0.2 .1.3.6.1.2.1.1.4.0");
  EXPECT_TRUE(has(get, "form-saved")) << get.output << app.standardError();
  EXPECT_TRUE(has(ShellRun{0, readWholeFile(app.root() + "/etc/params.dat")}, "bossphrase"));

  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

// Over SNMP as on the pages: the administrator's password cannot be emptied while the login is on, and the mask
// that a read gives back, written back, keeps the password (short as it is) instead of being refused.
TEST(ApplianceSnmp, TheMaskKeepsThePasswordAndTheEmptyOneIsRefused) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}, {"sessKeys", "on"}, {"admin_pwd", "Snmp-2026pw"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  const std::string paramsFile = app.root() + "/etc/params.dat";
  const std::string before = readWholeFile(paramsFile);
  ASSERT_TRUE(has(ShellRun{0, before}, " admin_pwd = Snmp-2026pw\n")) << before;
  const std::string password = " 198.18.0.2 " + privateRoot + ".2.41.12.0";

  const ShellRun read = snmp(bed, "snmpget", "-v 2c -c rw" + password);
  EXPECT_TRUE(has(read, "\"****\"")) << read.output;
  const ShellRun empty = snmp(bed, "snmpset", "-v 2c -c rw" + password + " s ''");
  EXPECT_NE(empty.status, 0) << empty.output;
  EXPECT_TRUE(has(empty, "wrongLength")) << empty.output;
  const ShellRun mask = snmp(bed, "snmpset", "-v 2c -c rw" + password + " s '****'");
  EXPECT_EQ(mask.status, 0) << mask.output;
  EXPECT_EQ(readWholeFile(paramsFile), before);

  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

// The agent listens on its SNMP port and on nothing of the library's own (SMUX on TCP 199); it looks for no MIB
// text files and writes no line per request.
TEST(ApplianceSnmp, ListensOnItsOwnPortOnlyAndStaysQuiet) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "rw"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c rw")) << app.standardError();
  const ShellRun sockets = bed.inApp("ss -lntuH");
  ASSERT_EQ(0, sockets.status) << sockets.output;
  EXPECT_TRUE(has(sockets, ":161 ")) << sockets.output;
  EXPECT_FALSE(has(sockets, ":199 ")) << sockets.output;
  EXPECT_NE(0, bed.inPeer("timeout 5 bash -c 'exec 3<>/dev/tcp/198.18.0.2/199'").status);
  for (int i = 0; i < 3; ++i) snmp(bed, "snmpget", "-v 2c -c rw 198.18.0.2 .1.3.6.1.2.1.1.5.0");
  const std::string output = app.standardOutput() + app.standardError() + app.monitorLog();
  for (const char* noise : {"Cannot find module", "MIB search path", "Connection from"})
    EXPECT_FALSE(has(ShellRun{0, output}, noise)) << noise << "\n" << output;
  app.signal(SIGTERM);
  EXPECT_EQ(0, app.waitExit(20)) << app.standardError();
}

}  // namespace
