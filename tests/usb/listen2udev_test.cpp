// "Listen2Udev": device events from the simulated USB host fill and clear port records. The event handler is fed
// the host's events directly; in the network test bed the task reads them off the kernel's netlink socket while
// pvz-simctl plugs and unplugs.
#include "usb/listen2udev.h"

#include <gtest/gtest.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/task.h"
#include "params/ptable.h"
#include "platform/simcontrol.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/gpio_system.h"
#include "usb/usbport.h"

namespace {

// Gives the device number as an int, or -1 when the plug produced no events. The device's own
// event comes first in the list, and std::stoi reads its zero-padded DEVNUM as decimal, so "010"
// is 10.
int deviceNumberOf(const std::vector<std::string>& events) {
  return events.empty() ? -1 : std::stoi(eventKey(events[0], "DEVNUM"));
}

// Each test feeds a listener whose task is never started: events go straight into the handler, on
// the test's own thread, so records can be checked as soon as a delivery returns. A skip in SetUp
// also skips the test body.
class Listen2UdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
  }
  // Plugs and hands every event to the handler: the device number, and the handler's results.
  int plugAndDeliver(UsbBed& bed, const std::string& kind, const std::string& where,
                     std::vector<int>* results = nullptr) {
    // The host only returns the events here. No record changes until they are delivered, which
    // lets a test hand over just a part of one.
    const std::vector<std::string> events = bed.plug(kind, where);
    // A fatal assertion cannot stand in a function that returns a value, so an empty list is only
    // reported and the caller gets -1.
    EXPECT_FALSE(events.empty()) << kind << " at " << where;
    const std::vector<int> handled = UsbBed::deliver(listener_, events);
    if (results) *results = handled;
    return deviceNumberOf(events);
  }
  std::vector<int> unplugAndDeliver(UsbBed& bed, const std::string& where) {
    return UsbBed::deliver(listener_, bed.unplug(where));
  }

  Listen2Udev listener_;
};

TEST_F(Listen2UdevTest, PluggedDeviceFillsARecordAndGetsItsNode) {
  UsbBed bed(Model::Cedar);
  std::vector<int> results;
  const int number = plugAndDeliver(bed, "testdev", "7", &results);
  // A result of 1 does not by itself mean that a record was filled: the interface events give 1
  // too. Whether a device was taken shows in the first result together with the table.
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 0})) << "device, four interfaces, the binding";
  const int index = UsbBed::recordOf(1, number);
  ASSERT_EQ(index, 0) << "the first free record";
  // A reference into the table, not a copy, so the same name shows the cleared record after the
  // unplug further down.
  const UsbPort& record = usbPortTable()[index];
  EXPECT_EQ(record.state.load(), PORT_PRESENT);
  EXPECT_EQ(record.physicalPort, 7) << "Cedar: second hub, port 2";
  EXPECT_EQ(record.hubLevel, 2);
  EXPECT_EQ(record.routeCode, 0x22);
  EXPECT_EQ(record.parent, -1);
  EXPECT_EQ(record.speed, SPEED_HIGH);
  EXPECT_EQ(record.versionMajor, 2);
  EXPECT_EQ(record.versionMinor, 0);
  EXPECT_EQ(record.deviceClass, 255);
  EXPECT_EQ(record.vendorId, 0x0525);
  EXPECT_EQ(record.productId, 0xa4a0);
  EXPECT_EQ(record.releaseHigh, 0x04);
  EXPECT_EQ(record.releaseLow, 0x12);
  EXPECT_EQ(record.manufacturer, "Simulated USB");
  EXPECT_EQ(record.product, "Vendor test device");
  EXPECT_EQ(record.serial, "SIM0001");
  EXPECT_EQ(record.maxPower, 100);
  EXPECT_EQ(record.major, 189);
  // Linux numbers USB device nodes as (bus - 1) * 128 + device - 1. On bus 1 the first term is
  // zero, so device 5 has minor 4.
  EXPECT_EQ(record.minor, number - 1);
  EXPECT_EQ(record.fd, -1) << "the file is open only while the descriptors are read";
  EXPECT_EQ(record.configurations.size(), 1u);
  EXPECT_EQ(record.currentConfiguration, -1);
  // Byte 17 is the last of the 18-byte USB device descriptor and holds the number of
  // configurations. It has to agree with the one configuration parsed above.
  EXPECT_EQ(record.deviceDescriptor[17], 1);
  EXPECT_FALSE(record.stringCache.empty()) << "strings prefetched";
  EXPECT_EQ(paramText("usb_manu_1"), "Simulated USB") << "announced";
  EXPECT_EQ(paramText("usb_slot_1"), "7");

  struct stat st;
  char node[64];
  // Both path parts are padded to three digits, so device 5 on bus 1 is 001/005.
  snprintf(node, sizeof node, "dev/bus/usb/001/%03d", number);
  ASSERT_EQ(stat(bed.file(node).c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits, so a stray special bit would fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_rdev, makedev(189, static_cast<unsigned>(number - 1)));
  ASSERT_EQ(stat(bed.file("dev/bus/usb/001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Removal runs the other way round: the interfaces go first and the device's own event comes
  // last. That is why other tests look at results[0] after a plug but at back() after an unplug.
  EXPECT_EQ(unplugAndDeliver(bed, "7"), (std::vector<int>{1, 1, 1, 1, 0, 1}));
  EXPECT_EQ(record.state.load(), PORT_FREE);
  EXPECT_TRUE(record.configurations.empty());
  EXPECT_EQ(record.manufacturer, "");
  // Clearing writes the parameters as well as the record: a text goes to "-" and the slot number
  // to 0.
  EXPECT_EQ(paramText("usb_manu_1"), "-") << "announced";
  EXPECT_EQ(paramText("usb_slot_1"), "0");
}

TEST_F(Listen2UdevTest, MissingNamesComeFromTheNameList) {
  UsbBed bed(Model::Cedar);
  const int keyboard = plugAndDeliver(bed, "keyboard", "2");
  // A kind written as vendor:product plugs a device with just those ids, which are then the key
  // into the name list.
  const int plain = plugAndDeliver(bed, "088e:5036", "3");
  const int unlisted = plugAndDeliver(bed, "0819:0101", "4");
  const UsbPort& k = usbPortTable()[UsbBed::recordOf(1, keyboard)];
  EXPECT_EQ(k.manufacturer, "Logitech, Inc.");
  EXPECT_EQ(k.product, "Keyboard K120") << "both names replaced though the device had a product name";
  EXPECT_EQ(k.speed, SPEED_LOW);
  EXPECT_EQ(k.versionMajor, 1);
  EXPECT_EQ(k.versionMinor, 10);
  const UsbPort& p = usbPortTable()[UsbBed::recordOf(1, plain)];
  EXPECT_EQ(p.manufacturer, "iLok");
  EXPECT_EQ(p.product, "Portable secure storage");
  const UsbPort& u = usbPortTable()[UsbBed::recordOf(1, unlisted)];
  EXPECT_EQ(u.manufacturer, "") << "a vendor the list does not have";
  EXPECT_EQ(u.product, "");
}

TEST_F(Listen2UdevTest, HubsInterfacesAndIgnoredDevicesLeaveNoRecord) {
  UsbBed bed(Model::Larch, 4);
  std::vector<int> results;
  plugAndDeliver(bed, "hub", "1", &results);
  // Compare the next device: a hub's interface events give 0 like the hub itself, while for an
  // ignored device only the device event gives 0 and its interface still gives 1.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0})) << "every event of a hub is refused";
  plugAndDeliver(bed, "0424:2740", "2", &results);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 1) << "its interface is no device";
  EXPECT_EQ(UsbBed::presentCount(), 0);

  // The path reads bus 1, root port 1, then port 3 of the hub plugged above. This model takes the
  // physical port from the root port, so the record says 1 and not 3, while the level still counts
  // both steps.
  const int behind = plugAndDeliver(bed, "twoconfig", "@1-1.3", &results);
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(usbPortTable()[UsbBed::recordOf(1, behind)].physicalPort, 1) << "Larch counts the root port";
  EXPECT_EQ(usbPortTable()[UsbBed::recordOf(1, behind)].hubLevel, 2);
  EXPECT_EQ(UsbBed::presentCount(), 1);
  // Records count from 0 and the usb_*_N parameters from 1, so record 0 is announced as slot 1.
  const int slot = UsbBed::recordOf(1, behind) + 1;
  EXPECT_EQ(paramText(("usb_slot_" + std::to_string(slot)).c_str()), "1");
  // Only the hub is named, but the host's list also holds the removal of the device behind it, and
  // that event is what clears the record.
  unplugAndDeliver(bed, "1");
  EXPECT_EQ(UsbBed::presentCount(), 0) << "the hub took its device along";
  EXPECT_EQ(paramText(("usb_slot_" + std::to_string(slot)).c_str()), "0") << "its removal was announced";
}

TEST_F(Listen2UdevTest, DevicesThatFailToDescribeThemselvesLeaveNoRecord) {
  UsbBed bed(Model::Larch, 4);
  // Every kind uses the same port and the same empty table, so record 0 is the one a failed
  // attempt would have started to fill. Its configurations and string cache must be empty again,
  // or the next device would inherit them.
  for (const char* kind :
       {"bad-33configs", "bad-blength0", "bad-truncated", "bad-shortinterface", "bad-nestedconfig"}) {
    SCOPED_TRACE(kind);
    std::vector<int> results;
    // Keeps whatever is printed while a malformed device is handled out of the test's output. The
    // captured text is dropped, not checked.
    testing::internal::CaptureStdout();
    plugAndDeliver(bed, kind, "1", &results);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(UsbBed::presentCount(), 0);
    EXPECT_TRUE(usbPortTable()[0].configurations.empty());
    EXPECT_TRUE(usbPortTable()[0].stringCache.empty());
    EXPECT_EQ(unplugAndDeliver(bed, "1").back(), 1) << "its removal finds nothing to clear";
  }
  // Unlike the kinds above, a string with a wrong length costs only part of a name: the record
  // stays, with what could be read as its text.
  const int strings = plugAndDeliver(bed, "bad-strings", "1");
  ASSERT_NE(UsbBed::recordOf(1, strings), -1) << "strings with wrong lengths refuse no device";
  EXPECT_EQ(usbPortTable()[UsbBed::recordOf(1, strings)].manufacturer, "Long");
  EXPECT_EQ(usbPortTable()[UsbBed::recordOf(1, strings)].product, "Sh");
}

TEST_F(Listen2UdevTest, PortsTheModelDoesNotHaveAndHidDevicesSwitchedOff) {
  {
    // The inner blocks end each bed before the next is made with another model, so two beds never
    // exist at once.
    UsbBed bed(Model::Birch, 2);
    std::vector<int> results;
    plugAndDeliver(bed, "testdev", "@1-1.3", &results);
    EXPECT_EQ(results[0], 0) << "Birch has no port 3";
    EXPECT_EQ(UsbBed::presentCount(), 0);
  }
  {
    UsbBed bed(Model::Nutmeg, 2);
    std::vector<int> results;
    plugAndDeliver(bed, "testdev", "1", &results);
    EXPECT_EQ(results[0], 0) << "a model without a USB tree of its own";
  }
  UsbBed bed(Model::Cedar);
  Param* hid = paramTable().find("kmb_hid_2");
  ASSERT_NE(hid, nullptr);
  // The switch belongs to one port: with kmb_hid_2 off the keyboard is refused at port 2, and the
  // same kind is taken at port 3. It is turned on again before the test ends.
  ASSERT_EQ(hid->setText("off"), 1);
  std::vector<int> results;
  plugAndDeliver(bed, "keyboard", "2", &results);
  EXPECT_EQ(results[0], 0);
  plugAndDeliver(bed, "keyboard", "3", &results);
  EXPECT_EQ(results[0], 1) << "port 3 takes HID devices";
  ASSERT_EQ(hid->setText("on"), 1);
  EXPECT_EQ(UsbBed::presentCount(), 1);
}

TEST_F(Listen2UdevTest, FullTableIgnoresTheNextDevice) {
  UsbBed bed(Model::Cedar);
  ASSERT_EQ(usbPortTable().count(), 5);
  // Ports 1 to 5 take records 0 to 4 in that order. Clearing port 2 later therefore leaves index 1
  // as the only free record, which the keyboard at port 7 then gets.
  for (int port = 1; port <= 5; ++port) plugAndDeliver(bed, "testdev", std::to_string(port));
  EXPECT_EQ(UsbBed::presentCount(), 5);
  std::vector<int> results;
  const int sixth = plugAndDeliver(bed, "keyboard", "6", &results);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(UsbBed::recordOf(1, sixth), -1);
  EXPECT_EQ(UsbBed::presentCount(), 5);
  unplugAndDeliver(bed, "2");
  const int seventh = plugAndDeliver(bed, "keyboard", "7");
  EXPECT_EQ(UsbBed::recordOf(1, seventh), 1) << "the freed record is taken again";
}

TEST_F(Listen2UdevTest, SpecialDevicesAndMessagesThatAreNoDeviceEvents) {
  UsbBed bed(Model::Cedar);
  const int special = plugAndDeliver(bed, "04b4:1235", "1");
  // An ordinary device starts with -1, no configuration chosen. This vendor and product pair
  // starts with configuration 0 already current.
  EXPECT_EQ(usbPortTable()[UsbBed::recordOf(1, special)].currentConfiguration, 0);

  const std::string remove = std::string(
      "remove@/devices/x\0ACTION=remove\0DEVTYPE=usb_device\0DEVPATH=/devices/x\0"
      "MAJOR=189\0MINOR=77\0BUSNUM=001\0DEVNUM=078\0PRODUCT=1/2/3\0TYPE=0/0/0",
      130);
  // A removal counts as handled even if no record matches its bus and device number, so a device
  // that was refused earlier can leave without an error.
  EXPECT_EQ(listener_.handleUevent(remove.data(), static_cast<int>(remove.size())), 1);
  EXPECT_EQ(UsbBed::presentCount(), 1) << "no record of that device";
  // The zero bytes between the keys are part of the message, so the length is given: 18 + 14 + 18
  // = 50. Without it the string would end at the first zero byte.
  const std::string change = std::string("change@/devices/x\0ACTION=change\0DEVTYPE=usb_device", 50);
  EXPECT_EQ(listener_.handleUevent(change.data(), static_cast<int>(change.size())), 0);
  const std::string libudev = "libudev\0\xfe\xed\xca\xfe";
  EXPECT_EQ(listener_.handleUevent(libudev.data(), static_cast<int>(libudev.size())), 0);
  const std::string noType = std::string("add@/devices/y\0DEVPATH=/devices/y", 33);
  // With no DEVTYPE the message is treated like an interface event: it gives 1 and touches no
  // record.
  EXPECT_EQ(listener_.handleUevent(noType.data(), static_cast<int>(noType.size())), 1);
  // An event cut before its DEVTYPE key is no device event; whole, it is.
  const std::vector<std::string> events = bed.plug("testdev", "2");
  ASSERT_FALSE(events.empty());
  const std::string& add = events[0];
  // The offset of the key serves as the length, so the handler sees a valid beginning of the event
  // and must not read on into the bytes behind it. The same buffer at full length then fills the
  // second record.
  EXPECT_EQ(listener_.handleUevent(add.data(), static_cast<int>(add.find("DEVTYPE="))), 1);
  EXPECT_EQ(UsbBed::presentCount(), 1);
  EXPECT_EQ(listener_.handleUevent(add.data(), static_cast<int>(add.size())), 1);
  EXPECT_EQ(UsbBed::presentCount(), 2);
  // A null buffer gives 0 whatever length comes with it.
  EXPECT_EQ(listener_.handleUevent(nullptr, 10), 0);
}

// In the network test bed: the task on its netlink socket, the host sending real events, pvz-simctl plugging.
TEST(Listen2UdevNamespace, SimctlPlugsAndTheTaskFillsAndClearsRecords) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  NetnsBed net;
  if (!net.usable()) GTEST_SKIP() << net.why();
  std::string binary = PVZ_SIM_BINARY;
  // dirname may write into its argument, so it works on a writable copy of the path and not on the
  // literal. The result is the directory that holds both programs.
  const std::string simctl = std::string(dirname(&binary[0])) + "/pvz-simctl";
  net.runInAppliance([&] {
    UsbBed bed(Model::Cedar, 10, false);
    SimControl control;
    addUsbCommands(control, bed.host());
    ASSERT_TRUE(control.start());
    // Taken after the control server has started and before the listener exists, so the count
    // returns to this value exactly when the listener's task has ended.
    const int alive = TaskTable::aliveCount();
    auto* listener = new Listen2Udev();
    ASSERT_GT(listener->start(32 * 1024), 0);
    auto simctl_ = [&](const std::string& words) {
      const ShellRun run = runShell(simctl + " --root " + bed.root() + " " + words);
      EXPECT_EQ(run.status, 0) << words << ": " << run.output;
      return run.output;
    };
    // The socket is bound once the task runs; until then events would be lost.
    ASSERT_TRUE(pollUntil([&] {
      // In /proc/net/netlink the second column is the protocol, 15 for kernel object events, and
      // the third is the port id, here this process. The grep turns a matching row into exit
      // status 0.
      return runShell("awk '$2 == 15 && $3 == " + std::to_string(getpid()) + "' /proc/net/netlink | grep -q .")
                 .status == 0;
    }));

    simctl_("usb plug keyboard 4");
    // The record is filled on the listener's task some time after the command returns, so the
    // count is polled. The listing runs only if the wait fails.
    ASSERT_TRUE(pollUntil([] { return UsbBed::presentCount() == 1; })) << simctl_("usb list");
    const RecordView keyboard = UsbBed::view(0);
    EXPECT_EQ(keyboard.physicalPort, 4);
    EXPECT_EQ(keyboard.manufacturer, "Logitech, Inc.");
    EXPECT_EQ(keyboard.product, "Keyboard K120");
    EXPECT_EQ(keyboard.serial, "");
    EXPECT_EQ(keyboard.speed, SPEED_LOW);
    char node[64];
    snprintf(node, sizeof node, "dev/bus/usb/%03d/%03d", keyboard.bus, keyboard.device);
    struct stat st;
    ASSERT_EQ(stat(bed.file(node).c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    simctl_("usb plug testdev 6");
    ASSERT_TRUE(pollUntil([] { return UsbBed::presentCount() == 2; }));
    EXPECT_EQ(UsbBed::view(1).physicalPort, 6);
    EXPECT_EQ(UsbBed::view(1).product, "Vendor test device");

    simctl_("usb unplug 4");
    ASSERT_TRUE(pollUntil([] { return UsbBed::presentCount() == 1; }));
    // The keyboard came first and held record 0. Clearing it does not move the device in record 1,
    // and the next device taken will reuse index 0.
    EXPECT_FALSE(UsbBed::view(0).present);

    // Hubs, interfaces and ignored devices: the events of the device plugged after them show they were read.
    simctl_("usb plug hub 1");
    simctl_("usb plug 0424:2740 2");
    simctl_("usb plug bad-blength0 3");
    simctl_("usb plug twoconfig @1-1.1.2");
    // One record was left and only the last of these four plugs may add one, so the count of 2
    // also shows that the three before it were refused.
    ASSERT_TRUE(pollUntil([] { return UsbBed::presentCount() == 2; }));
    const RecordView behindHub = UsbBed::view(0);
    EXPECT_EQ(behindHub.product, "Ethernet gadget");
    EXPECT_EQ(behindHub.physicalPort, 1);
    // Port 1 of this model is itself one hub deep, at 1-1.1. The extra hub plugged there adds a
    // step, so the device at 1-1.1.2 is on level 3 and still belongs to port 1.
    EXPECT_EQ(behindHub.hubLevel, 3);

    // A full table: five records, the sixth device ignored; freeing one shows the sixth's event was read.
    for (const char* port : {"5", "7", "8"}) simctl_(std::string("usb plug storage ") + port);
    // Two records were in use and three storage devices join them: 2 + 3 = 5, the whole table.
    ASSERT_TRUE(pollUntil([] { return UsbBed::presentCount() == 5; }));
    simctl_("usb plug camera 9");
    simctl_("usb unplug 7");
    ASSERT_TRUE(pollUntil([] { return UsbBed::presentCount() == 4; }));
    for (int i = 0; i < usbPortTable().count(); ++i)
      EXPECT_NE(UsbBed::view(i).physicalPort, 9) << "the camera got no record";

    // The task is asked to end by its registered name, and the wait below lets it finish while the
    // bed and its host still exist.
    TaskTable::postByName("Listen2Udev", stopMessage);
    EXPECT_TRUE(pollUntil([&] { return TaskTable::aliveCount() == alive; })) << "the task ends on the stop message";
    control.stop();
  });
}

}  // namespace
