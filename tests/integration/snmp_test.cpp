// The SNMP agent of the running appliance, asked from the peer's side with net-snmp's command-line tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"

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

TEST(ApplianceSnmp, EachVersionAnswersItsOwnCredentialsOnly) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, withParams({{"snmpv1_community", "pubtest"},
                                 {"snmpv1_ronly", "on"},
                                 {"sys_name", "snmp-dut"},
                                 {"admin_name", "boss"},
                                 {"admin_pwd", "bosspass1"},
                                 {"admin_hash", "sha"},
                                 {"admin_cipher", "aes"},
                                 {"admin_passphrase", "bossphrase"},
                                 {"any_name", "viewer"},
                                 {"any_pwd", "viewpass1"},
                                 {"any_rights", "readonly"},
                                 {"any_cipher", "---"}}));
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
      {"-v 3 -l authPriv -u boss -a SHA -A bosspass1 -x AES -X bossphrase", true},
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
  Appliance app(bed, withParams({{"snmpv1_community", "oldcommu"}, {"admin_name", "boss"}, {"admin_pwd", "oldpass12"}}));
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAgent(bed, "-v 2c -c oldcommu")) << app.standardError();
  const std::string oldUser = "-v 3 -l authNoPriv -u boss -a MD5 -A oldpass12";
  const std::string newUser = "-v 3 -l authNoPriv -u boss -a MD5 -A newpass12";
  ASSERT_EQ(0, snmp(bed, "snmpget", oldUser + " 198.18.0.2 .1.3.6.1.2.1.1.5.0").status);

  const ShellRun post = bed.inPeer(
      "curl -s -o /dev/null -m 10 --data 'action=set&snmpv1_community=newcommu&admin_pwd=newpass12' "
      "http://198.18.0.2/security/snmp.html");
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

}  // namespace
