// The IPv6 configuration in a namespace pair: the address and the on-link route as the kernel shows them, their
// removal by the remembered values, the switches under the root, and the route list of the settings page.
#include "net/ipv6config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/netif.h"
#include "base/rootpath.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Sets a parameter by name and reads it back, so a value the parameter did not take fails here and
// not later as a puzzling network state. The comparison ignores letter case. A failed ASSERT
// returns from this helper only; the calling test goes on with the failure recorded.
void setParam(const char* name, const char* value) {
  Param* p = paramTable().find(name);
  ASSERT_NE(nullptr, p) << name;
  p->setText(value);
  ASSERT_EQ(0, strcasecmp(value, p->displayText().c_str())) << name << ": " << p->displayText();
}

// Creates each parent in turn and ignores those results; only the last mkdir decides, and an
// existing path counts as success. For "/a/b" the loop tries "/" and "/a", and the return
// statement makes "/a/b".
bool makeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) mkdir(path.substr(0, at).c_str(), 0755);
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Feeds a listing held in memory to the parser as a stream. The stream is opened for reading only,
// so the const_cast never leads to a write, and it is closed on return.
std::vector<std::string> rowsOf(const std::string& listing, const char* device, bool* complete) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fmemopen(const_cast<char*>(listing.data()), listing.size(), "r"),
                                             fclose);
  return ipv6RouteRows(file.get(), device, complete);
}

TEST(Ipv6Routes, RowsOfTheInterfacesUpRoutes) {
  // Columns as in /proc/net/ipv6_route: destination, prefix length in hexadecimal (40 is 64),
  // source, next hop, metric, counters, flags, device. For eth0 the first line (flags 1, up) and
  // the third (flags 3, up and gateway) count; the second belongs to eth1 and the last has no up
  // flag.
  const std::string listing =
      "20010002000000090000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000001 00000000 00000000 00000001     eth0\n"
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth1\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "20010002000000010000000000000001 00000400 00000001 00000000 00000003     eth0\n"
      "20010002000000070000000000000000 30 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000000 00000000 00000000     eth0\n";
  bool complete = false;
  EXPECT_EQ((std::vector<std::string>{"2001:2:0:9::/64 </td><td> ::", "::/0 </td><td> 2001:2:0:1::1"}),
            rowsOf(listing, "eth0", &complete));
  EXPECT_TRUE(complete);

  // A line that does not scan ends the list; what came before it stays.
  const std::string cut = listing.substr(0, listing.find('\n') + 1) + "2001000200000009 40 garbage\n" + listing;
  // The full listing follows the bad line, so a parser that skipped the line and went on would
  // also return the default route.
  EXPECT_EQ(std::vector<std::string>{"2001:2:0:9::/64 </td><td> ::"}, rowsOf(cut, "eth0", &complete));
  EXPECT_FALSE(complete);
  // A device name longer than any interface's is not copied past its buffer.
  const std::string longName = listing.substr(0, listing.find("eth0")) + std::string(300, 'x') + "\n";
  EXPECT_TRUE(rowsOf(longName, "eth0", &complete).empty());
}

TEST(Ipv6Resolve, OnlyIpv6Results) {
  sockaddr_in6 out;
  // The fill pattern makes sure that the family checked below was written by the call.
  memset(&out, 0xee, sizeof out);
  ASSERT_EQ(0, resolveIpv6("2001:2::7", &out));
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ("2001:2::7", inet_ntop(AF_INET6, &out.sin6_addr, text, sizeof text));
  EXPECT_EQ(AF_INET6, out.sin6_family);
  EXPECT_EQ(-1, resolveIpv6("198.18.0.1", &out));
  EXPECT_EQ(-1, resolveIpv6("", &out));
  EXPECT_EQ(-1, resolveIpv6(nullptr, &out));
}

class Ipv6Bed : public testing::Test {
 protected:
  Ipv6Bed() : bed_("198.18.0.1/24") {}
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    // With the link up the kernel gives eth0 a link-local address, which NothingWithoutAnAddress
    // expects to find.
    ASSERT_EQ(0, bed_.inApp("ip link set eth0 up").status);
  }
  std::string app(const std::string& command) { return bed_.inApp(command).output; }

  TempDir root_;
  NetnsBed bed_;
};

TEST_F(Ipv6Bed, AddressAndOnLinkRouteComeAndGo) {
  const std::string root = root_.path();
  const std::string conf = root + "/proc/sys/net/ipv6/conf";
  ASSERT_TRUE(makeDirs(conf + "/eth0"));
  ASSERT_TRUE(makeDirs(conf + "/all"));
  // Both switches start at 1, so the 0 read later proves a write. They are plain files under the
  // temporary root.
  ASSERT_TRUE(writeWholeFile(conf + "/eth0/autoconf", "1\n"));
  ASSERT_TRUE(writeWholeFile(conf + "/eth0/accept_ra", "1\n"));
  bed_.runInAppliance([&] {
    setRootPrefix(root);
    NetInterface eth("eth0");
    setParam("ipv6_auto", "off");
    setParam("ipv6_addr", "2001:2:0:1::2");
    setParam("ipv6_plen", "64");
    // The gateway lies outside the address's own /64. The route 2001:2:0:9::/64 therefore cannot
    // be the prefix route the kernel adds by itself for 2001:2:0:1::2.
    setParam("ipv6_gate", "2001:2:0:9::1");
    applyIpv6Config(&eth);
    EXPECT_EQ("0", readWholeFile(conf + "/eth0/autoconf"));
    EXPECT_EQ("0", readWholeFile(conf + "/eth0/accept_ra"));
    setIpv6Enabled(&eth, false);
    EXPECT_EQ("1", readWholeFile(conf + "/all/disable_ipv6"));
    setIpv6Enabled(&eth, true);
    EXPECT_EQ("0", readWholeFile(conf + "/all/disable_ipv6"));
  });
  EXPECT_NE(std::string::npos, app("ip -6 addr show dev eth0").find("inet6 2001:2:0:1::2/64 scope global"))
      << app("ip -6 addr show dev eth0");
  EXPECT_NE(std::string::npos, app("ip -6 route show dev eth0").find("2001:2:0:9::/64 metric 1"))
      << app("ip -6 route show dev eth0");

  // The namespace still holds the address and route of the first block, and the checks at the end
  // rely on that.
  bed_.runInAppliance([&] {
    setRootPrefix(root);
    NetInterface eth("eth0");
    setParam("ipv6_auto", "on");
    setParam("ipv6_addr", "2001:2:0:1::3");
    // Cut to 48 bits, 2001:2:0:9::1 gives 2001:2::/48. The address falls into the same prefix, so
    // the kernel's own route for it has this destination too; the check after the block therefore
    // looks for metric 1.
    setParam("ipv6_plen", "48");
    setParam("ipv6_gate", "2001:2:0:9::1");
    applyIpv6Config(&eth);
    EXPECT_EQ("1", readWholeFile(conf + "/eth0/accept_ra"));
    bool complete = false;
    std::unique_ptr<FILE, int (*)(FILE*)> listing(fopen("/proc/net/ipv6_route", "r"), fclose);
    ASSERT_TRUE(listing);
    const std::vector<std::string> rows = ipv6RouteRows(listing.get(), "eth0", &complete);
    EXPECT_TRUE(complete);
    bool found = false;
    for (const std::string& row : rows) found = found || row == "2001:2::/48 </td><td> ::";
    EXPECT_TRUE(found) << rows.size() << " rows";

    // The parameters change; the shutdown removes what was applied.
    setParam("ipv6_addr", "2001:2:0:5::5");
    setParam("ipv6_gate", "2001:2:0:6::1");
    setIpv6Address(&eth, false);
    setIpv6Gateway(&eth, false);
    // Adding takes the parameters as they are now.
    setIpv6Address(&eth, true);
  });
  EXPECT_NE(std::string::npos, app("ip -6 addr show dev eth0").find("inet6 2001:2:0:5::5/48"))
      << app("ip -6 addr show dev eth0");
  const std::string addresses = app("ip -6 addr show dev eth0");
  EXPECT_EQ(std::string::npos, addresses.find("2001:2:0:1::3")) << addresses;
  // Only the address applied last is remembered, so the one from the first block stays.
  EXPECT_NE(std::string::npos, addresses.find("2001:2:0:1::2/64")) << addresses;
  EXPECT_EQ(std::string::npos, app("ip -6 route show dev eth0").find("2001:2::/48 metric 1"))
      << app("ip -6 route show dev eth0");
  EXPECT_NE(std::string::npos, app("ip -6 route show dev eth0").find("2001:2:0:9::/64 metric 1"))
      << "the first start's route was not the one remembered last";
}

// The stop takes the link down before it removes the static address and its route, which the kernel has then
// flushed already: that is no failure to report.
TEST_F(Ipv6Bed, RemovingWhatTheLinkTookAlongSaysNothing) {
  const std::string root = root_.path();
  ASSERT_TRUE(makeDirs(root + "/proc/sys/net/ipv6/conf/eth0"));
  bed_.runInAppliance([&] {
    setRootPrefix(root);
    NetInterface eth("eth0");
    setParam("ipv6_auto", "off");
    setParam("ipv6_addr", "2001:2:0:1::2");
    setParam("ipv6_plen", "64");
    setParam("ipv6_gate", "2001:2:0:9::1");
    applyIpv6Config(&eth);
    // Without this check, silence later could simply mean that nothing had ever been added.
    ASSERT_NE(std::string::npos, runShell("ip -6 route show dev eth0").output.find("2001:2:0:9::/64"));
    ASSERT_EQ(0, runShell("ip link set eth0 down").status);
    ASSERT_EQ(std::string::npos, runShell("ip -6 addr show dev eth0").output.find("2001:2:0:1::2"));
    // Capturing starts only now, so that just the two removals are judged and not the setup before
    // them.
    testing::internal::CaptureStderr();
    setIpv6Address(&eth, false);
    setIpv6Gateway(&eth, false);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  });
}

TEST_F(Ipv6Bed, NothingWithoutAnAddress) {
  // Addresses and routes only: the link-local address's "tentative" ends with duplicate detection meanwhile, and
  // "ip" may complain about the peer's namespace on standard error.
  const char* const state =
      "ip -6 -o addr show dev eth0 2>/dev/null | awk '{print $4}'; ip -6 route show 2>/dev/null";
  const std::string before = app(state);
  bed_.runInAppliance([&] {
    setRootPrefix(root_.path());
    NetInterface eth("eth0");
    // The unspecified address means "not configured": applying must add nothing, and the removals
    // after it must leave the existing state alone.
    setParam("ipv6_addr", "::");
    setParam("ipv6_gate", "::");
    applyIpv6Config(&eth);
    setIpv6Address(&eth, false);
    setIpv6Gateway(&eth, false);
  });
  // Guards the comparison below: if the command printed nothing both times, two empty texts would
  // be equal.
  EXPECT_NE(std::string::npos, before.find("fe80::")) << before;
  EXPECT_EQ(before, app(state));
}

}  // namespace
