// The simulated MII bus and VLAN requests answer with the kernel's errno values.
#include "platform/simnetif.h"

#include <gtest/gtest.h>
#include <linux/if_vlan.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "base/rootpath.h"
#include "params/identity.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

int vlan(SimInterfaceRequests& sim, int fd, int command, const char* device, int vid) {
  vlan_ioctl_args args;
  memset(&args, 0, sizeof args);
  args.cmd = command;
  strncpy(args.device1, device, sizeof args.device1 - 1);
  args.u.VID = vid;
  errno = 0;
  return sim.vlanRequest(fd, &args) == 0 ? 0 : errno;
}

// errno of the request, 0 on success with the value read.
int readPhy(SimInterfaceRequests& sim, int fd, const char* device, int phy, int reg, uint16_t* value) {
  ifreq req;
  memset(&req, 0, sizeof req);
  strncpy(req.ifr_name, device, IFNAMSIZ - 1);
  mii_ioctl_data mii = {};
  mii.phy_id = static_cast<uint16_t>(phy);
  mii.reg_num = static_cast<uint16_t>(reg);
  memcpy(&req.ifr_ifru, &mii, sizeof mii);
  errno = 0;
  if (sim.miiRequest(fd, SIOCGMIIREG, &req) != 0) return errno;
  memcpy(&mii, &req.ifr_ifru, sizeof mii);
  *value = mii.val_out;
  return 0;
}

// Runs body in the bed's appliance namespace with a device identity whose PHY sits at address 3, with the requests'
// simulation and a socket to make them on.
void withRequests(NetnsBed& bed, const std::function<void(SimInterfaceRequests&, int)>& body) {
  TempDir root;
  bed.runInAppliance([&] {
    mkdir(root.file("proc").c_str(), 0755);
    ASSERT_TRUE(writeWholeFile(root.file("proc/product_params"), "phy0_addr=3\n"));
    setRootPrefix(root.path());
    reloadDeviceIdentity();
    SimInterfaceRequests sim;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    body(sim, fd);
    close(fd);
  });
}

TEST(SimInterfaceRequests, KernelErrnoValues) {
  NetnsBed bed;
  if (!bed.usable()) GTEST_SKIP() << bed.why();
  withRequests(bed, [&](SimInterfaceRequests& sim, int fd) {

    EXPECT_EQ(0, vlan(sim, fd, ADD_VLAN_CMD, "eth0", 7));
    EXPECT_NE(std::string::npos, runShell("ip -d link show dev eth0.7").output.find("macvlan"));
    EXPECT_EQ(EEXIST, vlan(sim, fd, ADD_VLAN_CMD, "eth0", 7));
    EXPECT_EQ(ERANGE, vlan(sim, fd, ADD_VLAN_CMD, "eth0", 4095));
    EXPECT_EQ(ENODEV, vlan(sim, fd, ADD_VLAN_CMD, "pvz-none0", 7));
    EXPECT_EQ(EINVAL, vlan(sim, fd, DEL_VLAN_CMD, "eth0", 0)) << "eth0 is no VLAN device";
    EXPECT_EQ(0, vlan(sim, fd, DEL_VLAN_CMD, "eth0.7", 0));
    EXPECT_EQ(ENODEV, vlan(sim, fd, DEL_VLAN_CMD, "eth0.7", 0));

    uint16_t value = 0;
    EXPECT_EQ(0, readPhy(sim, fd, "eth0", 3, MII_PHYSID1, &value));
    EXPECT_EQ(0x0070, value);
    EXPECT_EQ(0, readPhy(sim, fd, "eth0", 5, MII_BMSR, &value));
    EXPECT_EQ(0xffff, value) << "no PHY at address 5";
    EXPECT_EQ(ENODEV, readPhy(sim, fd, "pvz-none0", 3, MII_BMSR, &value));
    EXPECT_EQ(EOPNOTSUPP, readPhy(sim, fd, "lo", 3, MII_BMSR, &value));
  });
}

// A model whose only network is its WLAN: its link has no PHY, its own Ethernet has one.
TEST(SimInterfaceRequests, TheWlanLinkHasNoPhy) {
  NetnsBed bed;
  if (!bed.usable()) GTEST_SKIP() << bed.why();
  ASSERT_TRUE(bed.useWlanEnd()) << bed.why();
  withRequests(bed, [&](SimInterfaceRequests& sim, int fd) {
    uint16_t value = 0;
    EXPECT_EQ(EOPNOTSUPP, readPhy(sim, fd, "wlan0", 3, MII_BMSR, &value));
    EXPECT_EQ(0, readPhy(sim, fd, "eth0", 3, MII_PHYSID1, &value));
    EXPECT_EQ(0x0070, value);
  });
}

}  // namespace
