// The agent's configuration file: the exact text for a table of parameter sets, the trap counters and flag, and
// texts from outside that must not add lines or leave their quotes.
#include "snmp/snmpdconf.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "base/master.h"
#include "base/rootpath.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "snmp/snmpd.h"
#include "support/testutil.h"

namespace {

// What the agent library logs at warning level or above while it reads a file.
std::vector<std::string> libraryWarnings;

// Called by the library for its log messages once loadIntoLibrary has registered it. It keeps the
// texts that count as a complaint about the file in libraryWarnings, where the test turns each
// into a failure.
int collectLog(int, int, void* message, void*) {
  const auto* log = static_cast<const snmp_log_message*>(message);
  // A std::string must not be built from a null pointer, so a message without text becomes an
  // empty one.
  const std::string text = log->msg ? log->msg : "";
  // The library's own start-up note on a file that grants no access at all (what the cases without any community
  // or user mean).
  for (const char* note : {"Warning: no access control information configured",
                           "  (Config search path", "  It's unlikely", "  Run \"snmpconf"}) {
    // Only the beginning is compared, so whatever follows it in the message, such as a path, does
    // not matter.
    if (text.compare(0, strlen(note), note) == 0) return 0;
  }
  // Syslog priorities fall as severity rises: LOG_ERR (3) and LOG_WARNING (4) are kept, LOG_NOTICE
  // (5) is not.
  if (log->priority <= LOG_WARNING) libraryWarnings.push_back(text);
  return 0;
}

// The agent library with the agent's own modules, reading only the given file; once per process.
void loadIntoLibrary(const std::string& path) {
  static bool started = false;
  // Emptied before each load, so that what is found afterwards belongs to this file alone.
  libraryWarnings.clear();
  if (!started) {
    started = true;
    // The callback comes before the start-up calls, so that messages from the first reading are
    // collected too. The order after it matters as well: init_snmp reads the configuration, and by
    // then the path must be set and the modules must have registered the words they understand.
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, collectLog, nullptr);
    snmp_enable_calllog();
    snmpdLibrarySettings(path.c_str());
    init_agent("snmpd");
    initAgentMibModules();
    init_snmp("snmpd");
    return;
  }
  // Later calls only point the running library at the path and have it read again; each fixture
  // has a temporary directory of its own, so the path can differ.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, path.c_str());
  snmpdReloadConfig();
}

using Settings = std::vector<std::pair<const char*, const char*>>;

// The starting point of each case. The parameter table outlives a case, so a parameter that any
// case sets must be listed here too, or its value would leak into the cases after it.
const Settings baseSettings = {
    {"snmpv1", "on"},          {"snmpv1_ronly", "off"},   {"snmpv1_community", "public"}, {"snmpv3", "off"},
    {"ipv6", "off"},           {"admin_name", "Admin"},   {"admin_pwd", ""},             {"admin_hash", "md5"},
    {"admin_cipher", "---"},   {"admin_passphrase", ""},  {"admin_rights", "readwrite"}, {"any_name", "User"},
    {"any_pwd", ""},           {"any_hash", "md5"},       {"any_cipher", "---"},         {"any_passphrase", ""},
    {"any_rights", "---"},     {"trapcommu_1", ""},       {"trapto_1", "0.0.0.0"},       {"trapversion_1", "---"},
    {"trapcommu_2", ""},       {"trapto_2", "0.0.0.0"},   {"trapversion_2", "---"},      {"sys_name", ""},
    {"sys_contact", ""},       {"sys_descr", ""},
};

// The closing lines for an empty sys_name, which falls back to default_name. The serial number is
// put together from the identity file in SetUp: project 214, year 2019, month 07 and number 01234
// give 21420190701234. Cases with a name of their own write these lines out instead.
const char* const tail =
    "sysObjectID .1.3.6.1.4.1.32473.1.1\n"
    "sysName     QZV-0A1B2C\n"
    "sysDescr    QZV Maple 4; SN 21420190701234, HW 3.1, FW 30, SW 1.2.0\n";

class SnmpdConf : public ::testing::Test {
 protected:
  void SetUp() override {
    setRootPrefix(root_.path());
    mkdir(root_.file("proc").c_str(), 0755);
    mkdir(root_.file("var").c_str(), 0755);
    // The expected texts rest on these values: the engineID QZVA3B4C5, for one, ends in the last
    // three bytes of ethaddr0, a3:b4:c5.
    writeWholeFile(root_.file("proc/product_params"),
                   "hw_project=214\nhw_major=3\nhw_minor=1\nproduct_name=Maple 4\ndefault_name=QZV-0A1B2C\n"
                   "ethaddr0=00:11:22:a3:b4:c5\nyear=2019\nmonth=7\nserial_no=1234\n");
    // Only now, with the prefix set and the file written, can the identity be read from the
    // temporary root.
    reloadDeviceIdentity();
    savedPort_ = snmpAgentPort;
    // The expected agentaddress lines name port 161, whatever the port was before.
    snmpAgentPort = 161;
    apply(baseSettings);
  }
  void TearDown() override {
    snmpAgentPort = savedPort_;
    // The prefix goes back first; otherwise the reload would read the identity of the temporary
    // root again.
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }
  static void apply(const Settings& settings) {
    for (const auto& [name, value] : settings) {
      Param* p = paramTable().find(name);
      ASSERT_NE(nullptr, p) << name;
      // setText skips the length limits, so texts from outside go in as they stand; it answers 0 for an
      // unchanged value, so the text read back is what tells.
      p->setText(value);
      if (auto* text = dynamic_cast<StringParam*>(p)) {
        ASSERT_EQ(std::string(value), text->rawText()) << name;
      }
    }
  }
  TempDir root_;
  int savedPort_ = -1;
};

// Each case lists only what differs from baseSettings. Some results are less obvious: an
// administrator with readwrite but no password gets only "rouser ... noauth"; a cipher without a
// pass phrase takes the password for privacy, so the trap line has -X 'secret12'; a value with a
// control character drops its whole line, and for sys_name the default name steps in.
TEST_F(SnmpdConf, TextForEachParameterSet) {
  struct Case {
    const char* what;
    Settings settings;
    std::string expected;
    // 1 as soon as one trap target is configured, even if its version "---" writes no trap line.
    uint8_t flag;
    // What trapsOut[1] and trapsOut[2] hold afterwards: 0 for a configured target, its count
    // starting anew, and -1 for one that is not. A target with an address and version but an empty
    // community stays at -1.
    int target1, target2;
  } cases[] = {
      {"community only, read-write", {}, "agentaddress udp:161\nrwcommunity  public\n" + std::string(tail), 0, -1,
       -1},
      {"IPv6 adds its transport and community line",
       {{"ipv6", "on"}, {"snmpv1_ronly", "on"}},
       "agentaddress udp:161,udp6:161\nrocommunity  public\nrocommunity6 public\n" + std::string(tail), 0, -1, -1},
      {"read-only administrator without password, SNMPv3 trap without privacy",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_rights", "readonly"}, {"trapcommu_1", "t1"},
        {"trapto_1", "198.18.0.1"}, {"trapversion_1", "v3"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser Admin \nrouser \"Admin\" noauth\n"
       "trapsess -v 3 -u Admin -l noAuthNoPriv 198.18.0.1\nauthtrapenable\t2\n" + std::string(tail), 1, 0, -1},
      {"SNMPv3 trap without privacy",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_pwd", "secret12"}, {"trapcommu_1", "t1"},
        {"trapto_1", "198.18.0.1"}, {"trapversion_1", "v3"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser Admin  MD5 'secret12'\nrwuser \"Admin\" auth\n"
       "trapsess -v 3 -u Admin -l authNoPriv -a MD5 -A 'secret12' 198.18.0.1\nauthtrapenable\t2\n" +
           std::string(tail),
       1, 0, -1},
      {"password without cipher is auth; user with cipher is priv",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_pwd", "secret12"}, {"admin_hash", "sha"},
        {"any_rights", "readonly"}, {"any_pwd", "userpass"}, {"any_cipher", "aes"}, {"any_passphrase", "phrase12"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser Admin  SHA 'secret12'\nrwuser \"Admin\" auth\n"
       "createUser User  MD5 'userpass' AES 'phrase12' \nrouser \"User\" priv\n" + std::string(tail),
       0, -1, -1},
      {"privacy of the administrator reaches both trapsess lines",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_pwd", "secret12"}, {"admin_cipher", "aes"},
        {"admin_passphrase", "phrase12"}, {"trapcommu_1", "a"}, {"trapto_1", "198.18.0.1"}, {"trapversion_1", "v3"},
        {"trapcommu_2", "b"}, {"trapto_2", "198.18.0.5"}, {"trapversion_2", "v3"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser Admin  MD5 'secret12' AES 'phrase12' \n"
       "rwuser \"Admin\" priv\n"
       "trapsess -v 3 -u Admin -l authPriv -a MD5 -A 'secret12' -x AES -X 'phrase12' 198.18.0.1\n"
       "authtrapenable\t2\n"
       "trapsess -v 3 -u Admin -l authPriv -a MD5 -A 'secret12' -x AES -X 'phrase12' 198.18.0.5\n"
       "authtrapenable\t2\n" + std::string(tail),
       1, 0, 0},
      {"cipher without a pass phrase: privacy keyed from the password, in the user and the trap line",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_pwd", "secret12"}, {"admin_cipher", "aes"},
        {"trapcommu_1", "a"}, {"trapto_1", "198.18.0.1"}, {"trapversion_1", "v3"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser Admin  MD5 'secret12' AES\nrwuser \"Admin\" priv\n"
       "trapsess -v 3 -u Admin -l authPriv -a MD5 -A 'secret12' -x AES -X 'secret12' 198.18.0.1\n"
       "authtrapenable\t2\n" + std::string(tail),
       1, 0, -1},
      {"rights --- on both accounts: engineID only",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_rights", "---"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\n" + std::string(tail), 0, -1, -1},
      {"version --- is configured without a line; empty community is not",
       {{"trapcommu_1", "t1"}, {"trapto_1", "198.18.0.1"}, {"trapto_2", "198.18.0.5"}, {"trapversion_2", "v1"}},
       "agentaddress udp:161\nrwcommunity  public\n" + std::string(tail), 1, 0, -1},
      {"SNMPv1 trap target",
       {{"trapcommu_2", "traps"}, {"trapto_2", "198.18.0.5"}, {"trapversion_2", "v1"}},
       "agentaddress udp:161\nrwcommunity  public\ntrapsink 198.18.0.5 traps\n" + std::string(tail), 1, -1, 0},
      {"description as location, no contact; own name",
       {{"sys_descr", "Lab rack 3"}, {"sys_name", "usb-srv"}},
       "agentaddress udp:161\nrwcommunity  public\nsysObjectID .1.3.6.1.4.1.32473.1.1\nsysName     usb-srv\n"
       "sysDescr    QZV Maple 4; SN 21420190701234, HW 3.1, FW 30, SW 1.2.0\nsysLocation Lab rack 3\n",
       0, -1, -1},
      {"contact and location",
       {{"sys_descr", "Lab"}, {"sys_contact", "ops@example.org"}},
       "agentaddress udp:161\nrwcommunity  public\n" + std::string(tail) +
           "sysContact  ops@example.org\nsysLocation Lab\n",
       0, -1, -1},
      // Texts from outside stay inside their word or quotes and never start a line of their own.
      {"quotes, blanks and backslashes are escaped",
       {{"snmpv3", "on"}, {"snmpv1_community", "a b\"c"}, {"admin_name", "x\"y z"}, {"admin_pwd", "p'w\\d12345"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser x\\\"y\\ z  MD5 'p\\'w\\\\d12345'\n"
       "rwuser \"x\\\"y z\" auth\nrwcommunity  a\\ b\\\"c\n" + std::string(tail),
       0, -1, -1},
      {"control characters keep their line out",
       {{"snmpv3", "on"}, {"snmpv1_community", "pub\nrwcommunity evil"}, {"admin_pwd", "pw\nrwuser x"},
        {"sys_contact", "a\nb"}, {"sys_name", "n\r"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\n" + std::string(tail), 0, -1, -1},
      {"no password: no write access", {{"snmpv3", "on"}, {"snmpv1", "off"}},
       "agentaddress udp:161\nengineID QZVA3B4C5\ncreateUser Admin \nrouser \"Admin\" noauth\n" +
           std::string(tail),
       0, -1, -1},
  };
  for (const Case& c : cases) {
    // Base values first, then the differences, so that the result does not depend on which case
    // ran before.
    apply(baseSettings);
    apply(c.settings);
    uint8_t flag = 0;
    ASSERT_EQ(1, writeSnmpdConf(nullptr, &flag)) << c.what;
    EXPECT_EQ(c.expected, readWholeFile(root_.file("var/snmpd.conf"))) << c.what;
    EXPECT_EQ(c.flag, flag) << c.what;
    EXPECT_EQ(c.target1, trapsOut[1].load()) << c.what;
    EXPECT_EQ(c.target2, trapsOut[2].load()) << c.what;
    struct stat st;
    ASSERT_EQ(0, stat(root_.file("var/snmpd.conf").c_str(), &st));
    // The mask removes the file type bits. Only the owner may read the file, because it holds
    // passwords and pass phrases in plain text.
    EXPECT_EQ(0600u, st.st_mode & 0777) << c.what;
    // Every line means to the library what it says: no unknown token, no argument left over.
    loadIntoLibrary(root_.file("var/snmpd.conf"));
    // ADD_FAILURE does not end the test, so the remaining warnings and cases are still reported.
    for (const std::string& warning : libraryWarnings) ADD_FAILURE() << c.what << ": " << warning;
  }
}

// When the file cannot be written, the return value is 0 and both the flag and the counters keep
// what they held.
TEST_F(SnmpdConf, UnwritableFileTouchesNothing) {
  // A complete target, which a successful call would answer with flag 1 and counter 0; without it
  // an unchanged flag would prove nothing.
  apply({{"trapcommu_1", "t1"}, {"trapto_1", "198.18.0.1"}, {"trapversion_1", "v1"}});
  // Neither 7 nor 9 is a value that a successful call leaves behind (0 or -1), so any write to the
  // counters would show.
  trapsOut[1] = 7;
  trapsOut[2] = 9;
  // Works because var is still empty here. A missing directory stops root as well, which
  // permission bits would not.
  rmdir(root_.file("var").c_str());
  uint8_t flag = 0;
  EXPECT_EQ(0, writeSnmpdConf(nullptr, &flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(7, trapsOut[1].load());
  EXPECT_EQ(9, trapsOut[2].load());
}

}  // namespace
