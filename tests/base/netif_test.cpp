// The interface object against a real "eth0": each test gets a fresh namespace pair and runs the appliance's
// side in a child process inside it, then reads the kernel's view with ip and ethtool.
#include "base/netif.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/databuffer.h"
#include "base/ifrequest.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "params/identity.h"
#include "params/ptable.h"
#include "platform/simnetif.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Counts the requests that reach the seam, answering none.
class CountingRequests : public InterfaceRequests {
 public:
  // Fails the way an ioctl does, with -1 and errno set, so the caller takes its normal error path
  // while the call is counted.
  int miiRequest(int, unsigned long, struct ifreq*) override {
    ++calls;
    errno = EOPNOTSUPP;
    return -1;
  }
  int vlanRequest(int, struct vlan_ioctl_args*) override {
    ++calls;
    errno = EOPNOTSUPP;
    return -1;
  }
  int calls = 0;
};

// An alias from 0 to 99 is appended as ":n"; -1 and 100 leave it off. An id of 4097 leaves out the
// ".id" part as well, while 4096 is still printed, so 4097 with alias 3 becomes "eth0:3".
TEST(NetInterface, VlanDeviceNames) {
  NetInterface eth("eth0");
  struct Case {
    int vlanId, alias;
    const char* name;
  } cases[] = {
      {12, -1, "eth0.12"},  {12, 0, "eth0.12:0"}, {7, 99, "eth0.7:99"},   {7, 100, "eth0.7"},
      {4096, -1, "eth0.4096"}, {4097, -1, "eth0"}, {4097, 3, "eth0:3"},
      {4000, 42, "eth0.4000:42"},
  };
  for (const Case& c : cases) {
    char name[NetInterface::DEVICE_NAME_SIZE];
    eth.vlanDeviceName(name, c.vlanId, c.alias);
    EXPECT_STREQ(c.name, name) << c.vlanId << "/" << c.alias;
  }
  // The 13 letters plus ".4" fill the 15 characters there is room for. The rest of "4000:42" is
  // lost, so the cut name looks like one for id 4.
  NetInterface longName("abcdefghijklm");
  char name[NetInterface::DEVICE_NAME_SIZE];
  longName.vlanDeviceName(name, 4000, 42);
  EXPECT_STREQ("abcdefghijklm.4", name) << "cut to 15 characters and the terminator";
}

// An id of 4097 has to be refused by the object itself, which the call count of 0 proves. Id 7
// also returns 0, but only after its request was counted and failed, so the count and not the
// result tells the two apart.
TEST(NetInterface, RefusesBeforeAnyRequest) {
  CountingRequests counting;
  installInterfaceRequests(&counting);
  NetInterface eth("eth0");
  ASSERT_EQ(1, eth.openSocket());
  EXPECT_EQ(0, eth.addVlanDevice(4097));
  EXPECT_EQ(0, counting.calls);
  EXPECT_EQ(0, eth.addVlanDevice(7));
  EXPECT_EQ(1, counting.calls) << "an id within range goes to the seam";
  // counting lives on the stack of this test, so it has to be taken out before the test returns; a
  // later request would otherwise go through a dangling pointer.
  installInterfaceRequests(nullptr);

  // An invalid mask never reaches the kernel: no perror line. A valid one does, and fails on this closed socket.
  NetInterface closed("pvz-none0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, closed.setNetmask(IpAddress(255, 255, 255, 1)));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, closed.setNetmask(IpAddress(255, 255, 255, 0)));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("ioctl(SIOCSIFNETMASK)"));
}

// With hw_project=105 the link counts as present without a request. The mask starts at 77 so that
// the 0 found afterwards must have been written by the call. Root and identity are shared by the
// process, hence the restore at the end.
TEST(NetInterface, ModelElmAssumesLinkWithoutAsking) {
  TempDir root;
  std::string before = rootPrefix();
  mkdir(root.file("proc").c_str(), 0755);
  ASSERT_TRUE(writeWholeFile(root.file("proc/product_params"), "hw_project=105\nphy0_addr=1\n"));
  setRootPrefix(root.path());
  reloadDeviceIdentity();
  CountingRequests counting;
  installInterfaceRequests(&counting);
  NetInterface eth("eth0");
  eth.openSocket();
  uint32_t mask = 77;
  EXPECT_EQ(1, eth.getLinkState(&mask));
  EXPECT_EQ(0u, mask);
  EXPECT_EQ(0, counting.calls);
  installInterfaceRequests(nullptr);
  setRootPrefix(before);
  reloadDeviceIdentity();
}

TEST(NetInterface, TwoObjectsAndTheOneInUse) {
  EXPECT_STREQ("eth0", eth0Interface.name());
  EXPECT_STREQ("wlan0", wlan0Interface.name());
  EXPECT_EQ(&eth0Interface, activeInterface);
  for (int slot = 0; slot < NetInterface::VLAN_SLOTS; ++slot) EXPECT_EQ(0u, eth0Interface.vlanSlot(slot).address);
}

// ---- in the namespace ----

constexpr uint32_t markerFlag = 0x40000000;

// Records the interface-address messages that reach a task.
class Listener : public Task {
 public:
  Listener() : Task("Listen") {}
  void run() override {
    // The loop has no exit of its own; the test posts stopMessage when it is done with the task.
    for (;;) receive();
  }
  // Runs in the listener's task while the test reads the counters from its own thread, so they
  // change only under the lock, and each message wakes a waiting replacedSoFar.
  uint32_t onMessage(const TaskMessage& msg) override {
    std::lock_guard<std::mutex> held(lock);
    if (msg.flags == MSG_ADDRESS_REPLACED) ++replaced;
    if (msg.flags == markerFlag) ++markers;
    changed.notify_all();
    return 0;
  }
  // Every message posted before this call has been handled when it returns.
  int replacedSoFar() {
    std::unique_lock<std::mutex> held(lock);
    int expected = markers + 1;
    // The lock is given up for the post, so the task can go on handling messages. A marker handled
    // before the lock is taken again is not missed, because wait_for tests the condition before it
    // sleeps.
    held.unlock();
    TaskTable::postById(id(), TaskMessage{0, markerFlag, 0, 0});
    held.lock();
    changed.wait_for(held, std::chrono::seconds(5), [&] { return markers >= expected; });
    return replaced;
  }
  // Being static, the counters do not depend on the life of the task object, but they would add up
  // over several listeners in one process.
  static std::mutex lock;
  static std::condition_variable changed;
  static int replaced;
  static int markers;
};
std::mutex Listener::lock;
std::condition_variable Listener::changed;
int Listener::replaced = 0;
int Listener::markers = 0;

class NetifBed : public testing::Test {
 protected:
  // Without a usable namespace pair the tests are skipped with the reason given, not failed.
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
  }

  // Runs the appliance's side with the simulated hardware under a root whose identity says phy0_addr 1 and four
  // physical USB ports.
  void inAppliance(const std::function<void()>& body, const std::string& identity = "phy0_addr=1\nusb_ports_phy=4\n") {
    std::string root = root_.path();
    bed_.runInAppliance([&] {
      mkdir((root + "/proc").c_str(), 0755);
      ASSERT_TRUE(writeWholeFile(root + "/proc/product_params", identity));
      setRootPrefix(root);
      reloadDeviceIdentity();
      // Static because the seam keeps using the object through its address after this block, for
      // as long as the child runs.
      static SimInterfaceRequests simulated;
      installInterfaceRequests(&simulated);
      body();
    });
  }
  ShellRun app(const std::string& command) { return bed_.inApp(command); }

  TempDir root_;
  NetnsBed bed_;
};

std::string sh(const std::string& command) { return runShell(command).output; }

TEST_F(NetifBed, AddressesAreAnnouncedOnlyWhenReplaced) {
  inAppliance([] {
    NetInterface& eth = eth0Interface;
    ASSERT_EQ(1, eth.openSocket());
    ASSERT_EQ(1, eth.up());
    Listener* listener = new Listener;
    ASSERT_GE(listener->start(64 * 1024), 0);

    IpAddress none(false);
    EXPECT_EQ(0, eth.getAddress(&none));
    EXPECT_EQ(1, eth.setAddress(IpAddress(198, 18, 0, 2)));
    EXPECT_NE(std::string::npos, sh("ip -4 -br addr show dev eth0").find("198.18.0.2/24"))
        << "the kernel gives the classful mask first: " << sh("ip -4 -br addr show dev eth0");
    EXPECT_EQ(0, listener->replacedSoFar()) << "a first address is not announced";

    EXPECT_EQ(1, eth.setAddress(IpAddress(198, 18, 0, 2)));
    EXPECT_EQ(0, listener->replacedSoFar()) << "the same address changes nothing";

    EXPECT_EQ(1, eth.setNetmask(IpAddress(255, 254, 0, 0)));
    EXPECT_NE(std::string::npos, sh("ip -4 -br addr show dev eth0").find("198.18.0.2/15"));
    EXPECT_EQ(0, eth.setNetmask(IpAddress(255, 255, 255, 1)));
    EXPECT_NE(std::string::npos, sh("ip -4 -br addr show dev eth0").find("198.18.0.2/15"));

    EXPECT_EQ(1, eth.setAddress(IpAddress(198, 18, 0, 3)));
    EXPECT_EQ(1, listener->replacedSoFar()) << "a replaced address is announced once";
    EXPECT_NE(std::string::npos, sh("ip -4 -br addr show dev eth0").find("198.18.0.3/"));
    IpAddress now(false);
    EXPECT_EQ(1, eth.getAddress(&now));
    EXPECT_EQ(IpAddress(198, 18, 0, 3), now);

    // The kernel refuses a multicast address: the caller hears it and nobody is told.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, eth.setAddress(IpAddress(224, 0, 0, 5)));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("ioctl(SIOCSIFADDR)"));
    EXPECT_EQ(1, listener->replacedSoFar());
    EXPECT_NE(std::string::npos, sh("ip -4 -br addr show dev eth0").find("198.18.0.3/"));
    TaskTable::postById(listener->id(), stopMessage);
  });
}

TEST_F(NetifBed, FlagsHardwareAddressAndCarrier) {
  inAppliance([] {
    NetInterface eth("eth0");
    uint16_t flags = 0;
    EXPECT_EQ(0, eth.getFlags(&flags)) << "no socket yet";
    ASSERT_EQ(1, eth.openSocket());
    EXPECT_FALSE(eth.isUp());
    ASSERT_EQ(1, eth.up());
    EXPECT_TRUE(eth.isUp());
    EXPECT_NE(std::string::npos, sh("ip -br link show dev eth0").find("UP"));
    // The carrier appears some time after the interface is set up, so this polls for up to 100
    // times 20 ms, or 2 s.
    for (int i = 0; i < 100 && !eth.isRunning(); ++i) usleep(20000);
    EXPECT_TRUE(eth.isRunning());
    EXPECT_TRUE(eth.isUp(nullptr, true));

    MacAddress mac;
    ASSERT_EQ(1, eth.getHwAddress(&mac));
    // Six pairs of hex digits with five colons take 17 characters, plus the terminator.
    char text[18];
    mac.toText(text);
    EXPECT_NE(std::string::npos, sh("ip -br link show dev eth0").find(text));
    EXPECT_FALSE(MacAddress("eth0") != mac);

    ASSERT_EQ(1, eth.down());
    EXPECT_FALSE(eth.isUp());
    EXPECT_FALSE(eth.isUp("pvz-none0"));
  });
}

TEST_F(NetifBed, RoutesAndMulticastAsTheKernelShowsThem) {
  inAppliance([] {
    NetInterface& eth = eth0Interface;
    ASSERT_EQ(1, eth.openSocket());
    ASSERT_EQ(1, eth.up());
    ASSERT_EQ(1, eth.setAddress(IpAddress(198, 18, 0, 2)));
    ASSERT_EQ(1, eth.setNetmask(IpAddress(255, 255, 255, 0)));

    IpAddress any(false), gateway(198, 18, 0, 1);
    EXPECT_EQ(1, eth.addRoute(any, gateway, any));
    EXPECT_EQ("default via 198.18.0.1 dev eth0 \n", sh("ip route show default"));
    EXPECT_EQ(1, eth.addRoute(IpAddress(198, 19, 0, 0), IpAddress(false), IpAddress(255, 255, 0, 0)));
    EXPECT_NE(std::string::npos, sh("ip route show").find("198.19.0.0/16 dev eth0 scope link"));
    EXPECT_EQ(1, eth.deleteDefaultRoute(gateway));
    EXPECT_EQ("", sh("ip route show default"));
    EXPECT_EQ(0, eth.deleteDefaultRoute(gateway)) << "nothing left to delete";

    EXPECT_EQ(1, eth.addMulticast(IpAddress(239, 255, 130, 7)));
    EXPECT_NE(std::string::npos, sh("ip maddr show dev eth0").find("link  01:00:5e:7f:82:07"))
        << sh("ip maddr show dev eth0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, eth.addMulticast(IpAllHosts, 99)) << "no device eth0.99";
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("ioctl(SIOCADDMULTI)"));
  });
}

std::string addressesOf(const std::string& device) {
  // The address and its label, the last word that names the device.
  return sh("ip -4 -o addr show dev " + device + " | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^eth0/) l = $i; print $4, l}' | tr -d '\\\\'");
}

// The first row with a VLAN id owns the device and has alias -1; further rows with that id become
// numbered aliases on it. Rows 1 and 2 share id 7 as eth0.7 and eth0.7:0, while row 3 gets eth0.9.
// Setting a row to the values it already has returns 0, as does removing an empty one.
TEST_F(NetifBed, VlanRowsMakeDevicesAndAliases) {
  inAppliance([] {
    NetInterface& eth = eth0Interface;
    ASSERT_EQ(1, eth.openSocket());
    ASSERT_EQ(1, eth.up());
    uint32_t mask = IpAddress(255, 255, 255, 0).ip4();
    EXPECT_EQ(1, eth.setVlan(1, IpAddress(198, 18, 7, 2).ip4(), mask, IpAddress(198, 18, 7, 1).ip4(), 7));
    EXPECT_EQ(0, eth.setVlan(1, IpAddress(198, 18, 7, 2).ip4(), mask, IpAddress(198, 18, 7, 1).ip4(), 7));
    EXPECT_EQ(1, eth.setVlan(2, IpAddress(198, 18, 8, 2).ip4(), mask, 0, 7));
    EXPECT_EQ(1, eth.setVlan(3, IpAddress(198, 18, 9, 2).ip4(), mask, 0, 9));

    EXPECT_EQ(-1, eth.vlanSlot(1).alias);
    EXPECT_EQ(0, eth.vlanSlot(2).alias);
    EXPECT_EQ(-1, eth.vlanSlot(3).alias);
    EXPECT_NE(std::string::npos, sh("ip -d link show dev eth0.7").find("macvlan"));
    EXPECT_EQ("198.18.7.2/24 eth0.7\n198.18.8.2/24 eth0.7:0\n", addressesOf("eth0.7"));
    EXPECT_EQ("198.18.9.2/24 eth0.9\n", addressesOf("eth0.9"));
    std::string routes = sh("ip route show default");
    // The route request's metric 5 is the kernel's priority 4 (it stores the metric less one).
    EXPECT_NE(std::string::npos, routes.find("default via 198.18.7.1 dev eth0.7 metric 4")) << routes;
    EXPECT_NE(std::string::npos, routes.find("default dev eth0.9 scope link metric 4")) << routes;

    IpAddress onVlan(false);
    // The last argument selects the VLAN id, so the address is read from eth0.9 and not from eth0.
    EXPECT_EQ(1, eth.getAddress(&onVlan, nullptr, 9));
    EXPECT_EQ(IpAddress(198, 18, 9, 2), onVlan);

    // The alias row goes alone.
    EXPECT_EQ(1, eth.removeVlan(2));
    EXPECT_EQ(0, eth.removeVlan(2));
    EXPECT_EQ("198.18.7.2/24 eth0.7\n", addressesOf("eth0.7"));

    // A new row takes the alias number that was given back; the owner's removal moves the alias row to a new
    // device of its VLAN id instead of leaving it on one that is gone.
    EXPECT_EQ(1, eth.setVlan(4, IpAddress(198, 18, 10, 2).ip4(), mask, 0, 7));
    EXPECT_EQ(0, eth.vlanSlot(4).alias);
    EXPECT_EQ(1, eth.removeVlan(1));
    EXPECT_EQ(-1, eth.vlanSlot(4).alias);
    EXPECT_EQ(IpAddress(198, 18, 10, 2).ip4(), eth.vlanSlot(4).address);
    EXPECT_EQ("198.18.10.2/24 eth0.7\n", addressesOf("eth0.7"));

    eth.removeAllVlans();
    EXPECT_EQ("", sh("ip -br link show type macvlan"));
    for (int slot = 0; slot <= 4; ++slot) EXPECT_EQ(0u, eth.vlanSlot(slot).address) << slot;
  });
}

// All three rows use VLAN id 7, so each removal may hit the owner while other threads add or move
// aliases. Every thread ends with a setVlan, so three rows must remain; which one owns the device
// depends on timing, and only the set of alias numbers is fixed.
TEST_F(NetifBed, VlanRowsChangedFromSeveralTasksStayConsistent) {
  inAppliance([] {
    NetInterface& eth = eth0Interface;
    ASSERT_EQ(1, eth.openSocket());
    ASSERT_EQ(1, eth.up());
    uint32_t mask = IpAddress(255, 255, 255, 0).ip4();
    std::vector<std::thread> changers;
    for (int slot = 1; slot <= 3; ++slot)
      changers.emplace_back([&eth, slot, mask] {
        uint32_t address = IpAddress(198, 18, static_cast<uint8_t>(20 + slot), 2).ip4();
        for (int round = 0; round < 4; ++round) {
          eth.setVlan(slot, address, mask, 0, 7);
          eth.removeVlan(slot);
        }
        eth.setVlan(slot, address, mask, 0, 7);
      });
    for (auto& changer : changers) changer.join();

    std::map<int, int> aliases;
    for (int slot = 1; slot <= 3; ++slot) ++aliases[eth.vlanSlot(slot).alias];
    EXPECT_EQ((std::map<int, int>{{-1, 1}, {0, 1}, {1, 1}}), aliases) << "one owner and two distinct aliases";
    std::string shown = addressesOf("eth0.7");
    // Compares the object's table with the kernel: the device name built from each row has to be
    // the label under which the kernel lists that row's address.
    for (int slot = 1; slot <= 3; ++slot) {
      VlanSlot row = eth.vlanSlot(slot);
      char device[NetInterface::DEVICE_NAME_SIZE];
      eth.vlanDeviceName(device, row.vlanId, row.alias);
      std::string line = std::string(IpAddress(row.address).text()) + "/24 " + device + "\n";
      EXPECT_NE(std::string::npos, shown.find(line)) << line << " in\n" << shown;
    }
    eth.removeAllVlans();
  });
}

// The mask has one bit per PHY address, so a link at address 1 gives 1 << 1 = 2. Bit 0x0004 of MII
// register 1 is the link status and has to follow the peer as getLinkState does.
TEST_F(NetifBed, PhyLinkFollowsThePeersCable) {
  std::string peer = "ip netns exec " + bed_.peerNamespace() + " ip link set " + bed_.peerInterface();
  inAppliance([&] {
    NetInterface eth("eth0");
    ASSERT_EQ(1, eth.openSocket());
    uint32_t mask = 99;
    EXPECT_EQ(1, eth.getLinkState(&mask));
    EXPECT_EQ(2u, mask) << "the PHY at address 1 has link";
    uint16_t status = 0;
    ASSERT_EQ(1, eth.miiAccess(false, 1, &status));
    EXPECT_TRUE(status & 0x0004);

    ASSERT_EQ(0, runShell(peer + " down").status);
    EXPECT_EQ(0, eth.getLinkState(&mask));
    EXPECT_EQ(0u, mask);
    ASSERT_EQ(1, eth.miiAccess(false, 1, &status));
    EXPECT_FALSE(status & 0x0004);
    ASSERT_EQ(0, runShell(peer + " up").status);
    EXPECT_EQ(1, eth.getLinkState(&mask));
    EXPECT_EQ(2u, mask);

    uint16_t value = 0;
    EXPECT_EQ(1, eth.mmdAccess(7, 60, false, &value));
    EXPECT_EQ(0x0006, value) << "EEE advertisement";
    EXPECT_EQ(1, eth.mmdAccess(7, 61, false, &value));
    EXPECT_EQ(0x0006, value) << "the partner's EEE ability while the cable is in";
    value = 0x1234;
    EXPECT_EQ(1, eth.mmdAccess(3, 20, true, &value));
    // Cleared so that the 0x1234 checked below can only come from the register and not from the
    // value just written.
    value = 0;
    EXPECT_EQ(1, eth.mmdAccess(3, 20, false, &value));
    EXPECT_EQ(0x1234, value);

    NetInterface missing("pvz-none0");
    // The socket opens although the device does not exist; only the requests that name the device
    // fail.
    ASSERT_EQ(1, missing.openSocket());
    EXPECT_EQ(0, missing.getLinkState(&mask));
    EXPECT_EQ(0, missing.miiAccess(false, 1, &status));
  });
}

// For hw_project 110 both PHYs are asked, giving (1 << 1) | (1 << 0) = 3. Taking the peer down has
// to clear both bits and the result.
TEST_F(NetifBed, TwoPortModelsWatchPhyZeroToo) {
  std::string peer = "ip netns exec " + bed_.peerNamespace() + " ip link set " + bed_.peerInterface();
  inAppliance(
      [&] {
        NetInterface eth("eth0");
        ASSERT_EQ(1, eth.openSocket());
        uint32_t mask = 0;
        EXPECT_EQ(1, eth.getLinkState(&mask));
        EXPECT_EQ(0x3u, mask) << "PHY 1 and PHY 0";
        ASSERT_EQ(0, runShell(peer + " down").status);
        EXPECT_EQ(0, eth.getLinkState(&mask));
        EXPECT_EQ(0u, mask);
      },
      "hw_project=110\nphy0_addr=1\nusb_ports_phy=4\n");
}

// The buffer holds two ethtool answers back to back: 12 bytes of head and 32 bytes per name, then
// 8 bytes of head and 8 bytes per value. For two counters that is 12 + 64 + 8 + 16 = 100 bytes.
TEST_F(NetifBed, EthtoolStatisticsMatchEthtool) {
  inAppliance([] {
    NetInterface eth("eth0");
    ASSERT_EQ(1, eth.openSocket());
    DataBuffer buffer;
    ASSERT_EQ(1, eth.getEthtoolStats(&buffer));
    uint32_t count;
    memcpy(&count, buffer.data + 8, 4);
    ASSERT_GT(count, 0u);
    ASSERT_EQ(static_cast<int>(count * 32 + 12 + (count + 1) * 8), buffer.length);
    const uint8_t* stats = buffer.data + 12 + count * 32;
    uint32_t statCount;
    memcpy(&statCount, stats + 4, 4);
    EXPECT_EQ(count, statCount);
    std::ostringstream ours;
    ours << "NIC statistics:\n";
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t value;
      // The values start at 20 + 32 * count, which is not a multiple of 8, so each is copied out
      // instead of being read through a pointer.
      memcpy(&value, stats + 8 + 8 * i, 8);
      ours << "     " << reinterpret_cast<const char*>(buffer.data + 12 + 32 * i) << ": " << value << "\n";
    }
    EXPECT_EQ(sh("ethtool -S eth0"), ours.str());

    EXPECT_EQ(0, eth.getEthtoolStats(&buffer, "pvz-none0"));
    EXPECT_EQ(count * 32 + 12 + (count + 1) * 8, static_cast<uint32_t>(buffer.length))
        << "a failed first request leaves the buffer alone";
  });
}

TEST_F(NetifBed, RestartBouncesTheInterface) {
  inAppliance([] {
    NetInterface eth("eth0");
    EXPECT_EQ(0, eth.restart()) << "no socket";
    ASSERT_EQ(1, eth.openSocket());
    ASSERT_EQ(1, eth.up());
    ASSERT_EQ(1, eth.setAddress(IpAddress(198, 18, 0, 2)));
    std::string events = "/tmp/pvz-netif-events-" + std::to_string(getpid());
    pid_t monitor = fork();
    if (monitor == 0) {
      // The shell replaces itself with ip, so the process id from fork belongs to the monitor and
      // the SIGTERM below reaches it. If execlp fails, _exit keeps the child from running on
      // through the test.
      execlp("sh", "sh", "-c", ("exec ip monitor link dev eth0 > " + events).c_str(), nullptr);
      _exit(127);
    }
    // The monitor listens once it reports a change of our own making; a loaded machine may take a while.
    for (int i = 0; i < 100 && readWholeFile(events).empty(); ++i) {
      // Each round sets a different alias, so each is a real change that the kernel reports.
      system(("ip link set eth0 alias probe" + std::to_string(i) + " 2>/dev/null").c_str());
      usleep(50000);
    }
    EXPECT_EQ(1, eth.restart());
    std::string seen;
    // Up to 100 times 50 ms, or 5 s, for a DOWN with an UP behind it. The order matters, because
    // the file may already hold an UP from the probes above.
    for (int i = 0; i < 100; ++i) {
      seen = readWholeFile(events);
      size_t down = seen.find("state DOWN");
      if (down != std::string::npos && seen.find("state UP", down) != std::string::npos) break;
      usleep(50000);
    }
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    unlink(events.c_str());
    size_t down = seen.find("state DOWN");
    EXPECT_NE(std::string::npos, down) << seen;
    // If no DOWN was found, the search starts at 0, so this check still tells whether an UP was
    // seen at all.
    EXPECT_NE(std::string::npos, seen.find("state UP", down == std::string::npos ? 0 : down)) << seen;
    EXPECT_TRUE(eth.isUp());

    // restart reads the address parameter, not the address on the device. A 169.254 address takes
    // the link-local branch; the other one takes the branch that sets the default gateway from
    // ip_gate. The message on standard error shows which branch ran.
    Param* ipAddr = paramTable().find("ip_addr");
    Param* ipGate = paramTable().find("ip_gate");
    ASSERT_TRUE(ipAddr && ipGate);
    ASSERT_EQ(1, ipAddr->setText("169.254.3.4"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, eth.restart());
    EXPECT_EQ("### ZeroConf IP:169.254.3.4 setup linklocal configuration ###\n",
              testing::internal::GetCapturedStderr());
    ASSERT_EQ(1, ipAddr->setText("198.18.0.2"));
    ASSERT_EQ(1, ipGate->setText("198.18.0.1"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, eth.restart());
    EXPECT_EQ("### Non Zeronf IP:198.18.0.2 setup default Gate:198.18.0.1 ###\n",
              testing::internal::GetCapturedStderr());
  });
}

}  // namespace
