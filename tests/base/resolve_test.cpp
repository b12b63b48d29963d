// Host-name resolution against a name server in the peer namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "base/ipaddr.h"
#include "params/ptable.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Each test gets its own dnsmasq in the peer namespace, and the test bodies resolve against it
// through runInAppliance. The server knows one name with just an IPv4 address and one with just an
// IPv6 address, so the family of an answer tells which lookup found it.
class ResolveBed : public testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq (tools/install-deps installs it)";
    ASSERT_EQ(0, bed_.inApp("ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up").status);
    ASSERT_TRUE(bed_.setResolver("nameserver " + bed_.peerAddress() + "\noptions timeout:1 attempts:1\n"));
    // Neither a configuration file nor the hosts and resolver files of the machine are read, so an
    // answer can come from the two host records but not from the local setup.
    dns_ = bed_.startPeer({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                           "--user=root", "--pid-file=", "--bind-interfaces",
                           "--listen-address=" + bed_.peerAddress(), "--log-facility=-",
                           "--host-record=printer.pvz.test,198.18.0.77",
                           "--host-record=six.pvz.test,2001:db8::77"},
                          log_.file("dnsmasq.log"));
    ASSERT_GT(dns_, 0);
    // The new process may not be listening yet, and with one attempt per lookup an early query
    // would fail the test. Up to 100 checks, 20 ms apart, wait for UDP port 53; the return ends
    // SetUp, so FAIL is reached only when every check missed.
    for (int i = 0; i < 100; ++i) {
      if (bed_.inPeer("ss -uln | grep -q '" + bed_.peerAddress() + ":53 '").status == 0) return;
      usleep(20000);
    }
    FAIL() << "dnsmasq did not start: " << readWholeFile(log_.file("dnsmasq.log"));
  }

  TempDir log_;
  NetnsBed bed_;
  pid_t dns_ = -1;
};

TEST_F(ResolveBed, NamesFromTheNameServer) {
  bed_.runInAppliance([] {
    IpAddress a(198, 18, 9, 9);
    EXPECT_EQ(1, a.resolve("printer.pvz.test"));
    EXPECT_FALSE(a.isV6());
    EXPECT_STREQ("198.18.0.77", a.text());

    // With parameter ipv6 on, the IPv6 lookup comes first.
    EXPECT_EQ(1, a.resolve("six.pvz.test"));
    EXPECT_TRUE(a.isV6());
    EXPECT_STREQ("2001:db8::77", a.text());

    // Unknown: the address is cleared, the family kept.
    IpAddress four(198, 18, 9, 9);
    // Gives the address a port to lose: without it the check for port 0 below would pass even if a
    // failed lookup left the port alone.
    four.setPort(htons(25));
    EXPECT_EQ(0, four.resolve("nothere.pvz.test"));
    EXPECT_FALSE(four.isV6());
    EXPECT_FALSE(four.isSet());
    EXPECT_EQ(0, four.port());
    IpAddress six("2001:db8::1");
    EXPECT_EQ(0, six.resolve("nothere.pvz.test"));
    EXPECT_TRUE(six.isV6());
    EXPECT_FALSE(six.isSet()) << six.text();
  });
}

TEST_F(ResolveBed, ParametersDnsAndIpv6DecideTheLookup) {
  bed_.runInAppliance([] {
    Param* dns = paramTable().find("dns");
    Param* ipv6 = paramTable().find("ipv6");
    ASSERT_TRUE(dns && ipv6);
    ASSERT_EQ(1, dns->setText("off"));
    // With dns off, literals still resolve and names fail. A refusal here leaves the old address
    // standing, unlike the failed lookup in the test above, which clears it. The literals ending
    // in .255 and .0 are refused too.
    struct Case {
      const char* name;
      int result;
      const char* after;
    } cases[] = {
        {"printer.pvz.test", 0, "198.18.9.9"},
        {"192.168.1.10", 1, "192.168.1.10"},
        {"192.168.1.255", 0, "198.18.9.9"},
        {"10.0.0.0", 0, "198.18.9.9"},
        {"fe80::7", 1, "fe80::7"},
    };
    for (const Case& c : cases) {
      IpAddress a(198, 18, 9, 9);
      EXPECT_EQ(c.result, a.resolve(c.name)) << c.name;
      EXPECT_STREQ(c.after, a.text()) << c.name;
    }

    ASSERT_EQ(1, dns->setText("on"));
    ASSERT_EQ(1, ipv6->setText("off"));
    IpAddress a(198, 18, 9, 9);
    // The name has no IPv4 record, so without the IPv6 lookup nothing is found.
    EXPECT_EQ(0, a.resolve("six.pvz.test")) << "only the IPv4 lookups are made";
    EXPECT_EQ(1, a.resolve("printer.pvz.test"));
    EXPECT_STREQ("198.18.0.77", a.text());
  });
}

TEST_F(ResolveBed, ConcurrentLookupsDoNotMixTheirAnswers) {
  bed_.runInAppliance([] {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t, &wrong] {
        // Odd threads expect IPv4 and even ones IPv6, so an answer that reached the wrong thread
        // shows up as the wrong text.
        const char* name = t % 2 ? "printer.pvz.test" : "six.pvz.test";
        const char* expected = t % 2 ? "198.18.0.77" : "2001:db8::77";
        for (int i = 0; i < 10; ++i) {
          IpAddress a(false);
          char text[IpAddress::TEXT_SIZE];
          int resolved = a.resolve(name);
          a.toText(text);
          if (resolved != 1 || std::string(text) != expected) ++wrong;
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
  });
}

TEST_F(ResolveBed, NameServerGoneFailsCleanly) {
  bed_.stopPeer(dns_);
  bed_.runInAppliance([] {
    IpAddress a(198, 18, 9, 9);
    EXPECT_EQ(0, a.resolve("printer.pvz.test"));
    EXPECT_FALSE(a.isSet());
    IpAddress b(198, 18, 9, 9);
    EXPECT_EQ(1, b.resolve("198.18.0.10")) << "a host literal needs no name server";
    EXPECT_STREQ("198.18.0.10", b.text());
  });
}

}  // namespace
