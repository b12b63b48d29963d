// The simulated USB host: what the kernel would show of a plugged device (sysfs, events, the usbfs device file)
// and how the device answers.
#include "platform/simusb.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/utils.h"
#include "platform/simenv.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/usbfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sysfs path begins with a slash, so "sys" is joined to it directly. The place is a port label
// such as "3" or, after an @, a bus path such as "@1-1.2".
std::string attributeOf(UsbBed& bed, const std::string& where, const std::string& name) {
  return readWholeFile(bed.file("sys" + bed.host().sysfsPathOf(where) + "/" + name));
}

// The node a kernel's device manager would have made, so the device file can be opened.
std::string makeNode(UsbBed& bed, int bus, int device) {
  char directory[64], node[80];
  snprintf(directory, sizeof directory, "/dev/bus/usb/%03d", bus);
  snprintf(node, sizeof node, "%s/%03d", directory, device);
  makeDirectoryPath(rootPath(directory).c_str(), 0755);
  // Each bus has 128 minors and devices count from 1: bus 1, device 2 gives minor 1, and bus 2,
  // device 1 would give 128. The open goes by this number, so it has to match the device meant.
  const int minor = (bus - 1) * 128 + device - 1;
  mknod(rootPath(node).c_str(), S_IFCHR | 0600, makedev(189, minor));
  return rootPath(node);
}

class SimUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so makeNode() is not called where mknod
    // would be refused.
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
  }
};

TEST_F(SimUsbTest, SysfsAttributesInTheKernelsFormats) {
  UsbBed bed(Model::Cedar);
  ASSERT_FALSE(bed.plug("testdev", "3").empty());
  // The label on the case and the place on the bus differ: port 3 of this model is port 3 of the
  // hub at 1-1, and port 6 further down is port 1 of the hub at 1-2.
  EXPECT_EQ(bed.host().sysfsPathOf("3"), "/devices/platform/usbhost.1/usb1/1-1/1-1.3");
  // The leading spaces are part of the format: version and bNumInterfaces are padded to two places
  // with a space, while IDs and classes are hexadecimal with leading zeros. The dev value follows
  // from bus 1, device 2: minor 1.
  const std::vector<std::pair<const char*, std::string>> testdev = {{"idVendor", "0525\n"},
                                                                    {"idProduct", "a4a0\n"},
                                                                    {"bcdDevice", "0412\n"},
                                                                    {"bDeviceClass", "ff\n"},
                                                                    {"version", " 2.00\n"},
                                                                    {"speed", "480\n"},
                                                                    {"bMaxPower", "100mA\n"},
                                                                    {"devpath", "1.3\n"},
                                                                    {"busnum", "1\n"},
                                                                    {"devnum", "2\n"},
                                                                    {"dev", "189:1\n"},
                                                                    {"bNumInterfaces", " 4\n"},
                                                                    {"bConfigurationValue", "1\n"},
                                                                    {"bNumConfigurations", "1\n"},
                                                                    {"manufacturer", "Simulated USB\n"},
                                                                    {"product", "Vendor test device\n"},
                                                                    {"serial", "SIM0001\n"}};
  for (const auto& attribute : testdev)
    EXPECT_EQ(attributeOf(bed, "3", attribute.first), attribute.second) << attribute.first;
  // An interface's directory is named after the device, the configuration and the interface:
  // 1-1.3:1.3 is interface 3 in configuration 1. Its alternate setting 0 has no endpoints, hence
  // the "00" below.
  const std::string interface = bed.file("sys" + bed.host().sysfsPathOf("3") + "/1-1.3:1.3/");
  EXPECT_EQ(readWholeFile(interface + "bInterfaceNumber"), "03\n");
  EXPECT_EQ(readWholeFile(interface + "bAlternateSetting"), " 0\n");
  EXPECT_EQ(readWholeFile(interface + "bNumEndpoints"), "00\n");
  EXPECT_EQ(readWholeFile(interface + "bInterfaceClass"), "ff\n");

  ASSERT_FALSE(bed.plug("keyboard", "4").empty());
  EXPECT_EQ(attributeOf(bed, "4", "speed"), "1.5\n");
  EXPECT_EQ(attributeOf(bed, "4", "version"), " 1.10\n");
  EXPECT_EQ(attributeOf(bed, "4", "bMaxPower"), "90mA\n");
  // String descriptors hold UTF-16, so the host has to convert them; the three escaped bytes are a
  // single character.
  EXPECT_EQ(attributeOf(bed, "4", "product"), "USB Keyboard \xe2\x82\xac\n") << "the kernel shows strings as UTF-8";
  EXPECT_EQ(access(bed.file("sys" + bed.host().sysfsPathOf("4") + "/manufacturer").c_str(), F_OK), -1)
      << "no file for a string the device lacks";

  ASSERT_FALSE(bed.plug("storage", "6").empty());
  EXPECT_EQ(bed.host().sysfsPathOf("6"), "/devices/platform/usbhost.1/usb1/1-2/1-2.1");
  EXPECT_EQ(attributeOf(bed, "6", "speed"), "5000\n");
  // The descriptor's value is 112, as 112 * 8 = 896. Taken in the 2 mA units of the slower speeds,
  // it would read 224mA.
  EXPECT_EQ(attributeOf(bed, "6", "bMaxPower"), "896mA\n") << "SuperSpeed counts power in units of 8 mA";
  EXPECT_EQ(attributeOf(bed, "6", "version"), " 3.20\n");

  // The path is taken while the device is still plugged, so the check after the unplug does not
  // have to look up an empty port.
  const std::string directory = bed.file("sys" + bed.host().sysfsPathOf("3"));
  ASSERT_FALSE(bed.unplug("3").empty());
  EXPECT_EQ(access(directory.c_str(), F_OK), -1) << "the directory goes with the device";
}

TEST_F(SimUsbTest, EventsInTheKernelsTextFormat) {
  UsbBed bed(Model::Cedar);
  const std::vector<std::string> added = bed.plug("testdev", "3");
  ASSERT_EQ(added.size(), 6u) << "the device, its four interfaces, the driver binding";
  const std::string path = "/devices/platform/usbhost.1/usb1/1-1/1-1.3";
  // The sequence number depends on the events sent before, so it is read from the event and put
  // into the expected text.
  const std::string seq = eventKey(added[0], "SEQNUM");
  // The fields are separated by NUL bytes, and the last one ends in a NUL too. A NUL in a plain
  // literal would end the string early, hence the strings of explicit length 1. PRODUCT is
  // hexadecimal without leading zeros (0525 becomes 525), TYPE is decimal (ff becomes 255).
  const std::string expected = "add@" + path + std::string("\0", 1) + "ACTION=add" + std::string("\0", 1) +
                               "DEVPATH=" + path + std::string("\0", 1) + "SUBSYSTEM=usb" + std::string("\0", 1) +
                               "MAJOR=189" + std::string("\0", 1) + "MINOR=1" + std::string("\0", 1) +
                               "DEVNAME=bus/usb/001/002" + std::string("\0", 1) + "DEVTYPE=usb_device" +
                               std::string("\0", 1) + "PRODUCT=525/a4a0/412" + std::string("\0", 1) + "TYPE=255/0/0" +
                               std::string("\0", 1) + "BUSNUM=001" + std::string("\0", 1) + "DEVNUM=002" +
                               std::string("\0", 1) + "SEQNUM=" + seq + std::string("\0", 1);
  EXPECT_EQ(added[0], expected);
  EXPECT_EQ(eventHeader(added[1]), "add@" + path + "/1-1.3:1.0");
  EXPECT_EQ(eventKey(added[1], "DEVTYPE"), "usb_interface");
  EXPECT_EQ(eventKey(added[1], "INTERFACE"), "255/0/0");
  // Unlike PRODUCT, MODALIAS pads its numbers with zeros and writes them in upper-case
  // hexadecimal. The device's class comes after dc, the interface's after ic.
  EXPECT_EQ(eventKey(added[1], "MODALIAS"), "usb:v0525pA4A0d0412dcFFdsc00dp00icFFisc00ip00in00");
  EXPECT_EQ(eventHeader(added[5]), "bind@" + path);
  EXPECT_EQ(eventKey(added[5], "DRIVER"), "usb");

  const std::vector<std::string> removed = bed.unplug("3");
  ASSERT_EQ(removed.size(), 6u);
  // The interfaces go first, as entries 0 to 3, then the driver is unbound, and the device itself
  // goes last.
  EXPECT_EQ(eventHeader(removed[0]), "remove@" + path + "/1-1.3:1.0");
  EXPECT_EQ(eventHeader(removed[4]), "unbind@" + path);
  EXPECT_EQ(eventHeader(removed[5]), "remove@" + path);
  // A listener can no longer read sysfs when the removal reaches it, so the event itself has to
  // carry the numbers that identify the device.
  EXPECT_EQ(eventKey(removed[5], "MAJOR"), "189");
  EXPECT_EQ(eventKey(removed[5], "PRODUCT"), "525/a4a0/412");
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_GT(std::stoul(eventKey(removed[5], "SEQNUM")), std::stoul(seq));
}

TEST_F(SimUsbTest, HubsCarryDevicesAndTakeThemAlongWhenUnplugged) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("hub", "1").empty());
  ASSERT_FALSE(bed.plug("keyboard", "@1-1.2").empty());
  std::string error;
  // A refused plug returns no events and leaves its reason in error. The refusals here are a port
  // the hub lacks, a parent that is no hub, an occupied port and an unknown kind.
  EXPECT_TRUE(bed.plug("testdev", "@1-1.5", &error).empty()) << "the hub has four ports";
  EXPECT_TRUE(bed.plug("testdev", "@1-1.2.1", &error).empty()) << "a keyboard is no hub";
  EXPECT_TRUE(bed.plug("testdev", "@1-1.2", &error).empty());
  EXPECT_EQ(error, "a device is plugged there already");
  EXPECT_TRUE(bed.plug("toaster", "2", &error).empty());
  // Kept for the check after the unplug, when the keyboard's directory must be gone although only
  // the hub was pulled.
  const std::string child = bed.file("sys" + bed.host().sysfsPathOf("@1-1.2"));
  EXPECT_EQ(bed.host().sysfsPathOf("@1-1.2"), "/devices/platform/usbhost.1/usb1/1-1/1-1.2");

  const std::vector<std::string> removed = bed.unplug("1");
  ASSERT_FALSE(removed.empty());
  // Removal works from the leaves up: the first event is for the keyboard's interface, the last
  // for the hub.
  EXPECT_EQ(eventHeader(removed[0]), "remove@/devices/platform/usbhost.1/usb1/1-1/1-1.2/1-1.2:1.0");
  EXPECT_EQ(eventHeader(removed.back()), "remove@/devices/platform/usbhost.1/usb1/1-1");
  EXPECT_EQ(access(child.c_str(), F_OK), -1);
  EXPECT_EQ(bed.host().list(), "");
}

TEST_F(SimUsbTest, EveryKindIsTakenByTheHost) {
  UsbBed bed(Model::Larch, 4);
  // The kinds take turns in port 1, so each one must be unplugged again before the next is tried.
  // A failed expectation does not end the loop, and the trace tells which kind it was.
  for (const SimUsbKind& kind : simUsbKinds()) {
    SCOPED_TRACE(kind.name);
    std::string error;
    EXPECT_FALSE(bed.plug(kind.name, "1", &error).empty()) << error;
    EXPECT_FALSE(bed.unplug("1").empty());
  }
}

TEST_F(SimUsbTest, DeviceFileReadsAsUsbfsGivesIt) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("twoconfig", "1").empty());
  const std::string node = makeNode(bed, 1, 2);
  const int fd = usbfs().open(node.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  // The sysfs file holds the same raw descriptors, which makes it the reference for what the
  // device file returns.
  const std::string sysfs = attributeOf(bed, "1", "descriptors");
  uint8_t buffer[1024];
  const ssize_t got = usbfs().read(fd, buffer, sizeof buffer);
  // More than a device descriptor (18 bytes), a configuration header (9) and one interface (9) has
  // to arrive, or the comparison below would prove little.
  ASSERT_GT(got, 18 + 9 + 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(got)), sysfs)
      << "device descriptor, then both configurations whole";
  EXPECT_EQ(usbfs().read(fd, buffer, sizeof buffer), 0) << "then the end";

  // Offset 18 is just past the device descriptor, where the first configuration's header starts.
  // In that header byte 1 is the descriptor type, bytes 2 and 3 the total length with the low byte
  // first, and byte 5 the configuration's number.
  EXPECT_EQ(usbfs().lseek(fd, 18, SEEK_SET), 18);
  ASSERT_EQ(usbfs().read(fd, buffer, 9), 9);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(buffer[5], 1) << "the first configuration";
  const int total = buffer[2] | (buffer[3] << 8);
  // Reading the header moved the position to 27, so going on by total - 9 lands on 18 + total, the
  // start of the second configuration.
  EXPECT_EQ(usbfs().lseek(fd, total - 9, SEEK_CUR), 18 + total);
  ASSERT_EQ(usbfs().read(fd, buffer, 9), 9);
  EXPECT_EQ(buffer[5], 2) << "the second configuration";
  errno = 0;
  EXPECT_EQ(usbfs().lseek(fd, 0, SEEK_END), -1);
  EXPECT_EQ(errno, EINVAL) << "usbfs knows no end to seek to";
  // The seek accepts a negative position and returns it; it is the read from there that fails.
  EXPECT_EQ(usbfs().lseek(fd, -5, SEEK_SET), -5);
  EXPECT_EQ(usbfs().read(fd, buffer, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(usbfs().close(fd), 0);
  EXPECT_EQ(usbfs().close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SimUsbTest, PartOfAConfigurationTheHostCouldNotCheckLeavesTheCallersBytes) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("bad-truncated", "1").empty());
  const int fd = usbfs().open(makeNode(bed, 1, 2).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buffer[128];
  // The fill pattern shows which bytes the read wrote and which it left alone.
  memset(buffer, 0xAA, sizeof buffer);
  // Interface 9 + endpoint 7 after the header; the second endpoint came only in part.
  ASSERT_EQ(usbfs().read(fd, buffer, sizeof buffer), 18 + 32);
  // Within the configuration the header takes bytes 0 to 8, the interface 9 to 17, the first
  // endpoint 18 to 24 and the second 25 to 31. The read counts all 32, but the second endpoint's
  // seven bytes keep the fill pattern.
  EXPECT_EQ(buffer[18 + 25], 0xAA);
  EXPECT_EQ(buffer[18 + 31], 0xAA);
  EXPECT_EQ(buffer[18 + 24], 0) << "the first endpoint arrived whole";
  usbfs().close(fd);
}

TEST_F(SimUsbTest, NodesAreOpenedByTheirDeviceNumbers) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("testdev", "1").empty());
  errno = 0;
  EXPECT_EQ(usbfs().open(rootPath("/dev/bus/usb/001/002").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT) << "no node made yet";
  // This node exists, but its minor, 6, stands for device 7 on bus 1, while the plugged device is
  // number 2.
  makeNode(bed, 1, 7);
  EXPECT_EQ(usbfs().open(rootPath("/dev/bus/usb/001/007").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV) << "a node for a device that is not there";
  // A regular file has no device number at all, and its name does not help: the open fails as for
  // an absent device.
  writeWholeFile(rootPath("/dev/bus/usb/001/003"), "");
  EXPECT_EQ(usbfs().open(rootPath("/dev/bus/usb/001/003").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(SimUsbTest, ControlRequestsReachTheDevice) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("testdev", "1").empty());
  const int fd = usbfs().open(makeNode(bed, 1, 2).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t buffer[64];
  // Request 6 with value 0x100 asks for the device descriptor. 64 bytes are allowed, but the
  // answer ends after the descriptor's 18; bytes 8 and 9 are the vendor ID 0525, low byte first.
  ASSERT_EQ(usbControl(fd, 0x80, 6, 0x100, 0, buffer, 64, 1000), 18);
  EXPECT_EQ(buffer[8], 0x25);
  EXPECT_EQ(buffer[9], 0x05);
  char text[] = "loop me";
  struct usbdevfs_ctrltransfer write = {};
  write.bRequestType = 0x40;
  write.bRequest = 0x5b;
  // Seven bytes leave out the text's terminating NUL. The device keeps what request 0x5b wrote,
  // and 0x5c reads it back, so the write has to come first.
  write.wLength = 7;
  write.timeout = 1000;
  write.data = text;
  EXPECT_EQ(usbfs().ioctl(fd, USBDEVFS_CONTROL, &write), 7);
  ASSERT_EQ(usbControl(fd, 0xc0, 0x5c, 0, 0, buffer, 64, 1000), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "loop me");
  errno = 0;
  EXPECT_EQ(usbControl(fd, 0xc0, 0x77, 0, 0, buffer, 64, 1000), -1);
  EXPECT_EQ(errno, EPIPE) << "the device stalls a request it does not know";
  // In 0x309 the high byte 3 means a string descriptor and the low byte is its index, 9; 0x0409 is
  // the language, US English.
  EXPECT_EQ(usbControl(fd, 0x80, 6, 0x309, 0x0409, buffer, 64, 1000), -1) << "no string 9";
  EXPECT_EQ(errno, EPIPE);
  // 5000 bytes exceed a page of 4096, so the request is refused for its length, with EINVAL and
  // not the EPIPE of a stall.
  std::vector<uint8_t> big(5000);
  EXPECT_EQ(usbControl(fd, 0xc0, 0x5c, 0, 0, big.data(), 5000, 1000), -1);
  EXPECT_EQ(errno, EINVAL) << "usbfs takes at most a page";
  EXPECT_EQ(usbfs().ioctl(fd, USBDEVFS_SUBMITURB, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  usbfs().close(fd);
}

TEST_F(SimUsbTest, DescriptorIsQuietWhileOpenAndReportsAnErrorOnceUnplugged) {
  UsbBed bed(Model::Larch, 4);
  ASSERT_FALSE(bed.plug("testdev", "1").empty());
  const int fd = usbfs().open(makeNode(bed, 1, 2).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event watch = {};
  // EPOLLERR need not be asked for, as epoll reports it regardless. EPOLLOUT would mean that a
  // finished URB waits to be reaped, and none was submitted.
  watch.events = EPOLLOUT;
  ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch), 0);
  struct epoll_event seen = {};
  EXPECT_EQ(epoll_wait(epoll, &seen, 1, 0), 0) << "no completion waits";

  ASSERT_FALSE(bed.unplug("1").empty());
  ASSERT_EQ(epoll_wait(epoll, &seen, 1, 1000), 1);
  EXPECT_TRUE(seen.events & EPOLLERR);
  uint8_t buffer[18];
  errno = 0;
  // The descriptor stays open after the unplug: reads and control requests fail with ENODEV, but
  // it must still be closed, and that succeeds.
  EXPECT_EQ(usbfs().read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(usbControl(fd, 0x80, 6, 0x100, 0, buffer, 18, 1000), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(usbfs().close(fd), 0);
  close(epoll);
}

// The devices in the ports from the start: without a setting one in each of the device's first ports and none
// beyond its last (a one-port model has no port 2); a setting is taken as it stands.
TEST(SimUsbStartDevices, TheDefaultsFitTheDevicesPortsAndASettingIsTakenAsItStands) {
  using List = std::vector<std::string>;
  const List three = {"testdev@1", "keyboard@2", "storage@3"};
  // A null setting means none was given, so the defaults apply, up to three and no more than there
  // are ports. An empty setting is one that asks for no devices. In a list, empty entries are
  // dropped and the port count is ignored: keyboard@2 stays with one port. In hub@@1-1.3 the first
  // @ ends the kind, and the second belongs to the place.
  const struct {
    const char* setting;
    int ports;
    List expected;
  } cases[] = {
      {nullptr, 1, {"testdev@1"}},
      {nullptr, 2, {"testdev@1", "keyboard@2"}},
      {nullptr, 3, three},
      {nullptr, 20, three},
      {nullptr, 0, {}},
      {"keyboard@2,,hub@@1-1.3", 1, {"keyboard@2", "hub@@1-1.3"}},
      {"", 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simStartDevices(c.setting, c.ports), c.expected) << (c.setting ? c.setting : "(none)") << " " << c.ports;
  }
}

TEST(SimUsbHostNamespace, NoEventsInTheHostsNetworkNamespace) {
  // The refusal depends on the namespace the test runs in, so anywhere else there would be nothing
  // to check.
  if (!inHostNetworkNamespace()) GTEST_SKIP() << "this test runs in the host's namespace only";
  TempDir root;
  const std::string saved = rootPrefix();
  // Set before the host is built, so that files it might make would land in the temporary
  // directory; the old prefix is put back at the end for the tests that follow.
  setRootPrefix(root.path());
  SimUsbHost host(ModelTable::byModel(Model::Larch));
  std::string result;
  EXPECT_FALSE(host.eventsPossible());
  EXPECT_FALSE(host.plug("testdev", "1", &result));
  EXPECT_EQ(result, "refusing to send device events in the host's network namespace");
  EXPECT_EQ(access(root.file("sys").c_str(), F_OK), -1) << "nothing was made";
  setRootPrefix(saved);
}

}  // namespace

namespace {

// In the network test bed: devices waiting in their ports come up once something listens, and their events
// arrive on a netlink socket as the kernel's do, from the host's own port id.
TEST(SimUsbHostNamespace, WaitingDevicesComeUpForTheFirstListener) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  NetnsBed net;
  if (!net.usable()) GTEST_SKIP() << net.why();
  net.runInAppliance([] {
    UsbBed bed(Model::Larch, 4, false);
    // The toaster is no known kind; listing it checks that a bad entry does not keep the keyboard
    // from coming up.
    bed.host().plugWhenListened({"keyboard@2", "toaster@3"});
    // Gives the waiting host time to plug something too early, which the empty list then rules
    // out.
    usleep(200 * 1000);
    EXPECT_EQ(bed.host().list(), "") << "nobody listens yet";
    EXPECT_FALSE(SimUsbHost::eventListenerBound());

    const int listener = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(listener, 0);
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    // The listener takes the process id as its netlink port id. Port ids are unique within a
    // namespace, so the host, in the same process, needs another: the process id with bit
    // 0x40000000 set, as checked below.
    address.nl_pid = static_cast<uint32_t>(getpid());
    address.nl_groups = 1;
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    // A missing event thus ends recvfrom with an error after five seconds instead of blocking the
    // test for good.
    struct timeval wait = {5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char message[4096];
    struct sockaddr_nl sender = {};
    ssize_t got = 0;
    // The kernel's own events of this machine's devices (a loop device that another test binds) reach every
    // namespace too: only the simulated host's event counts here.
    do {
      // recvfrom overwrites the size with the length of the sender's address, so it is set anew
      // for each message. Port id 0 is the kernel itself, and those messages are passed over.
      socklen_t senderSize = sizeof sender;
      got = recvfrom(listener, message, sizeof message, 0, reinterpret_cast<struct sockaddr*>(&sender), &senderSize);
    } while (got > 0 && sender.nl_pid == 0);
    ASSERT_GT(got, 0) << strerror(errno);
    const std::string event(message, static_cast<size_t>(got));
    EXPECT_EQ(eventHeader(event), "add@/devices/platform/usbhost.1/usb1/1-2");
    EXPECT_EQ(eventKey(event, "PRODUCT"), "46d/c31c/6400");
    EXPECT_EQ(sender.nl_pid, static_cast<uint32_t>(getpid()) | 0x40000000u) << "not the process id";
    // The event can arrive before the host's list shows the device, so the list is polled rather
    // than read once.
    EXPECT_TRUE(pollUntil([&] { return bed.host().list().find("kind keyboard") != std::string::npos; }));
    close(listener);
  });
}

}  // namespace
