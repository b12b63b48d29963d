// The device management requests of the simulated USB host, with usbfs's results and errno values.
#include "platform/simusb_ioctl.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/utils.h"
#include "platform/simusb.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/usbfs.h"

namespace {

// Opens the device with device number 2 on bus 1 through a node made as the device manager would.
int openDevice() {
  makeDirectoryPath(rootPath("/dev/bus/usb/001").c_str(), 0755);
  // Minor 1 stands for bus 1, device 2: each bus has 128 minors, so (1 - 1) * 128 + 2 - 1 = 1. On
  // a second call in one test the node exists already; mknod then fails and the open uses that
  // node.
  mknod(rootPath("/dev/bus/usb/001/002").c_str(), S_IFCHR | 0600, makedev(189, 1));
  return usbfs().open(rootPath("/dev/bus/usb/001/002").c_str(), O_RDWR);
}

// The result of a request with its errno: "0", "-1 EBUSY".
std::string request(int fd, unsigned long code, unsigned value) {
  // Cleared first, so that a failure is not reported under the name of an earlier error.
  errno = 0;
  const int result = usbfs().ioctl(fd, code, &value);
  return result >= 0 ? std::to_string(result) : "-1 " + std::string(strerrorname_np(errno));
}

// The request takes both numbers in one struct, the interface first and the alternate setting
// second.
std::string setInterface(int fd, unsigned interface, unsigned alternate) {
  usbdevfs_setinterface setting = {interface, alternate};
  errno = 0;
  const int result = usbfs().ioctl(fd, USBDEVFS_SETINTERFACE, &setting);
  return result >= 0 ? std::to_string(result) : "-1 " + std::string(strerrorname_np(errno));
}

// For requests that carry no argument, such as a reset; the result reads as in request().
std::string bare(int fd, unsigned long code) {
  errno = 0;
  const int result = usbfs().ioctl(fd, code, nullptr);
  return result >= 0 ? std::to_string(result) : "-1 " + std::string(strerrorname_np(errno));
}

class SimUsbfsRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can count on mknod being
    // permitted.
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
  }
};

// A claim belongs to the open file, not to the process: both descriptors are this test's own, and
// still b can neither take nor release what a holds.
TEST_F(SimUsbfsRequests, ClaimsBelongToOneFileAndGoWithIt) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("testdev", "1").empty());
  const int a = openDevice(), b = openDevice();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(request(a, USBDEVFS_CLAIMINTERFACE, 0), "0");
  EXPECT_EQ(request(a, USBDEVFS_CLAIMINTERFACE, 0), "0") << "claimed again by its holder";
  EXPECT_EQ(request(b, USBDEVFS_CLAIMINTERFACE, 0), "-1 EBUSY");
  EXPECT_EQ(request(b, USBDEVFS_RELEASEINTERFACE, 0), "-1 EINVAL") << "not b's to release";
  EXPECT_EQ(request(a, USBDEVFS_CLAIMINTERFACE, 7), "-1 ENOENT") << "no interface 7";
  // Interface 7 is merely absent from this device, while 32 is refused as a number, with a
  // different errno.
  EXPECT_EQ(request(a, USBDEVFS_CLAIMINTERFACE, 32), "-1 EINVAL");
  // b holds no claim itself; the one made through a is enough to block a configuration change.
  EXPECT_EQ(request(b, USBDEVFS_SETCONFIGURATION, 1), "-1 EBUSY") << "an interface is claimed";
  usbfs().close(a);
  EXPECT_EQ(request(b, USBDEVFS_CLAIMINTERFACE, 0), "0") << "closing a gave its claim up";
  EXPECT_EQ(request(b, USBDEVFS_RELEASEINTERFACE, 0), "0");
  EXPECT_EQ(request(b, USBDEVFS_RELEASEINTERFACE, 0), "-1 EINVAL");
  usbfs().close(b);
}

TEST_F(SimUsbfsRequests, ConfigurationsAndAlternateSettings) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("twoconfig", "1").empty());
  auto device = bed.host().deviceAt("1");
  const int fd = openDevice();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(device->configuration(), 1) << "the host set the first one";
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, 7), "-1 EINVAL");
  // Succeeds because nothing is claimed yet. Further down, a claim has to be released before each
  // change that is meant to work.
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, 2), "0");
  EXPECT_EQ(device->configuration(), 2);
  // The interface is claimed before the alternate setting is looked up, so this failure leaves a
  // claim behind. Without the release that follows, the change back to configuration 1 would get
  // EBUSY.
  EXPECT_EQ(setInterface(fd, 1, 1), "-1 EINVAL") << "configuration 2 has no alternate 1";
  EXPECT_EQ(request(fd, USBDEVFS_RELEASEINTERFACE, 1), "0") << "the request claimed the interface on its way";
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, 1), "0");
  EXPECT_EQ(setInterface(fd, 1, 1), "0");
  // The setInterface() that just succeeded claimed interface 1 again.
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, 0), "-1 EBUSY");
  EXPECT_EQ(request(fd, USBDEVFS_RELEASEINTERFACE, 1), "0");
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, 0), "0");
  EXPECT_EQ(device->configuration(), 0);
  EXPECT_EQ(request(fd, USBDEVFS_CLAIMINTERFACE, 0), "-1 ENOENT") << "unconfigured: no interfaces";
  // Without a configuration there is nothing to look an endpoint up in, which gives ESRCH; a
  // configured device that lacks the endpoint gives ENOENT.
  EXPECT_EQ(request(fd, USBDEVFS_CLEAR_HALT, 0x81), "-1 ESRCH");
  usbfs().close(fd);
}

TEST_F(SimUsbfsRequests, EndpointsResetsAndFailuresAskedFor) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("testdev", "1").empty());
  auto device = bed.host().deviceAt("1");
  const int fd = openDevice();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(request(fd, USBDEVFS_CLEAR_HALT, 0x81), "0");
  EXPECT_EQ(request(fd, USBDEVFS_RESETEP, 0x83), "0");
  EXPECT_EQ(request(fd, USBDEVFS_RESETEP, 0x85), "-1 ENOENT");
  // An endpoint address is the direction bit 0x80 plus a number in the low four bits. 0x85 is well
  // formed but missing here; 0x181 also has bit 0x100 set and is invalid.
  EXPECT_EQ(request(fd, USBDEVFS_CLEAR_HALT, 0x181), "-1 EINVAL");
  // The newest request is still the one for 0x81 although RESETEP on 0x83 succeeded after it:
  // RESETEP sends the device nothing.
  const std::vector<SimSetup> seen = device->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().request, 1) << "CLEAR_FEATURE went to the device";
  EXPECT_EQ(seen.back().index, 0x81);

  // Done before the resets so that there is an alternate setting other than 0 to restore; request
  // 11 below is SET_INTERFACE.
  EXPECT_EQ(setInterface(fd, 3, 1), "0");
  EXPECT_EQ(bare(fd, USBDEVFS_RESET), "0");
  EXPECT_EQ(bare(fd, SIM_BOARD_RESET_REQUEST), "0");
  EXPECT_EQ(device->usbfs().resets(), 2);
  EXPECT_EQ(device->configuration(), 1) << "the host configured the device again after the reset";
  EXPECT_EQ(device->requests().back().request, 11) << "and restored the alternate setting";

  // The count tells how many coming requests fail: 1 is used up by the next reset, -1 goes on
  // failing. An unknown request name returns false.
  ASSERT_TRUE(device->usbfs().failRequest("reset", 1, EPROTO));
  EXPECT_EQ(bare(fd, USBDEVFS_RESET), "-1 EPROTO");
  EXPECT_EQ(bare(fd, USBDEVFS_RESET), "0") << "failed once only";
  ASSERT_TRUE(device->usbfs().failRequest("boardreset", -1, ENOTTY));
  EXPECT_EQ(bare(fd, SIM_BOARD_RESET_REQUEST), "-1 ENOTTY");
  EXPECT_EQ(bare(fd, SIM_BOARD_RESET_REQUEST), "-1 ENOTTY");
  EXPECT_FALSE(device->usbfs().failRequest("frobnicate", 1, EIO));
  EXPECT_EQ(bare(fd, _IO('U', 99)), "-1 ENOTTY");
  const std::vector<std::string> log = device->usbfs().log();
  ASSERT_GE(log.size(), 2u);
  // 129 is 0x81 in decimal. The unknown request 99 left no entry, so the log ends with the board
  // reset.
  EXPECT_EQ(log.front(), "clearhalt 129 -> 0");
  EXPECT_EQ(log.back(), "boardreset -> ENOTTY");
  usbfs().close(fd);
}

TEST_F(SimUsbfsRequests, TheHubDriverHoldsAHubsInterface) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("hub", "1").empty());
  const int fd = openDevice();
  ASSERT_GE(fd, 0);
  // No open file has claimed anything here; the driver's hold alone refuses both requests.
  EXPECT_EQ(request(fd, USBDEVFS_CLAIMINTERFACE, 0), "-1 EBUSY");
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, 1), "-1 EBUSY");
  usbfs().close(fd);
}

}  // namespace
