// The port record's usbfs primitives over the simulated USB host: opening, strings and their cache, the
// descriptors of every simulated device, names from the USB name list, and the record's reset.
#include "usb/usbport.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/utils.h"
#include "params/ptable.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/portevents.h"
#include "usb/usbfs.h"
#include "usb/usbids.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record for the device at bus 1 with the given number, its node made, as "Listen2Udev" would leave it.
void prepareRecord(UsbPort& record, const SimUsbDevice& device, int number, int versionMajor) {
  // Reset comes first: it closes a file still open from an earlier device and empties the string
  // cache and descriptors, so nothing of that device can answer for this one.
  record.reset();
  record.busNumber = 1;
  record.deviceNumber = number;
  record.vendorId = device.vendorId();
  record.productId = device.productId();
  record.versionMajor = versionMajor;
  record.physicalPort = 1;
  char node[64];
  snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", number);
  makeDirectoryPath(rootPath("/dev/bus/usb/001").c_str(), 0755);
  // mknod fails on a path that exists, so a node left from before goes first; with none there,
  // unlink's failure does not matter.
  unlink(rootPath(node).c_str());
  // On bus 1 the Linux minor number is the device number less one, so device 2 gets the node 002
  // with minor 1.
  mknod(rootPath(node).c_str(), S_IFCHR | 0600, makedev(189, static_cast<unsigned>(number - 1)));
}

// Counts GET_DESCRIPTOR requests (6) for one string: the value carries descriptor type 3 in its
// high byte and the index in its low byte, so index 0xEE is looked for as 0x3EE. The count covers
// the device's whole recorded history, so a test that cares about its own requests takes the count
// first and compares the difference.
int stringRequests(const SimUsbDevice& device, int index) {
  int count = 0;
  for (const SimSetup& setup : device.requests()) count += setup.request == 6 && setup.value == 0x300 + index;
  return count;
}

class UsbPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the bed exists, and TearDown still runs, so TearDown must
    // cope with a null bed_.
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
    bed_ = std::make_unique<UsbBed>(Model::Larch, 4);
  }
  void TearDown() override {
    // The record goes first so that its device file is closed while the simulated host is still
    // there.
    record_.reset();
    bed_.reset();
  }
  // Plugs the kind into port 1 and opens its file into the record.
  std::shared_ptr<SimUsbDevice> plugAndOpen(const std::string& kind, int versionMajor = 2) {
    EXPECT_FALSE(bed_->plug(kind, "1").empty());
    auto device = bed_->host().deviceAt("1");
    prepareRecord(record_, *device, ++number_, versionMajor);
    EXPECT_EQ(record_.openDevice(O_RDWR), 1);
    return device;
  }

  std::unique_ptr<UsbBed> bed_;
  UsbPort record_;
  // The last device number given out. It is raised before use, so the first device is number 2 and
  // no node path is used twice within a test.
  int number_ = 1;
};

TEST_F(UsbPortTest, StringsInTheFirstLanguageWithCharactersBeyondLatin1AsQuestionMarks) {
  auto device = plugAndOpen("keyboard");
  const int languageRequests = stringRequests(*device, 0);
  char text[64];
  // The result is the text's length without its terminator: "USB " is 4, "Keyboard" 8 and " ?" 2,
  // together 14.
  EXPECT_EQ(record_.getString(1, text, sizeof text), 14);
  EXPECT_STREQ(text, "USB Keyboard ?");
  EXPECT_TRUE(record_.languageFetched);
  EXPECT_EQ(record_.languageId, 0x0409u);
  EXPECT_EQ(record_.getString(1, text, 5), 4);
  EXPECT_STREQ(text, "USB ");
  EXPECT_EQ(stringRequests(*device, 0), languageRequests + 1) << "the language is asked once";
  EXPECT_EQ(record_.getString(0, text, sizeof text), -1);
  EXPECT_EQ(record_.getString(1, nullptr, 10), -1);
  strcpy(text, "old");
  EXPECT_EQ(record_.getString(1, text, 0), -1);
  EXPECT_STREQ(text, "old");
  EXPECT_EQ(record_.getString(7, text, sizeof text), -1) << "a string the device stalls";
  EXPECT_STREQ(text, "");
}

TEST_F(UsbPortTest, CacheKeepsWholeAnswersAndFailuresAndNothingElse) {
  auto device = plugAndOpen("bad-strings");
  device->setRawString(4, Bytes(255, 0x41));
  char text[64];
  // The decoded length comes from the shorter of what arrived and what bLength claims, less the
  // two header bytes, at two bytes a character: here (10 - 2) / 2 = 4, for string 2 (6 - 2) / 2 =
  // 2. String 3 has 5 bytes, so (5 - 2) / 2 gives 1 and the odd last byte is dropped.
  EXPECT_EQ(record_.getString(1, text, sizeof text), 4) << "bLength 254 of which 10 bytes came";
  EXPECT_STREQ(text, "Long");
  EXPECT_EQ(record_.getString(2, text, sizeof text), 2) << "bLength 6 with 12 bytes sent";
  EXPECT_STREQ(text, "Sh");
  EXPECT_EQ(record_.getString(3, text, sizeof text), 1);
  EXPECT_STREQ(text, "O");
  EXPECT_EQ(record_.getString(4, text, sizeof text), -1) << "an answer of 255 bytes";
  EXPECT_EQ(record_.getString(9, text, sizeof text), -1);

  uint8_t cached[300];
  // cachedString tells three cases apart: -1 means there is no entry, 0 means the string is known
  // to be missing, and a positive result is the number of bytes copied. Text that could be decoded
  // is still not cached when its length and bLength disagree.
  EXPECT_EQ(record_.cachedString(0x0409, 1, cached, sizeof cached), -1) << "not as long as it says";
  EXPECT_EQ(record_.cachedString(0x0409, 2, cached, sizeof cached), -1);
  ASSERT_EQ(record_.cachedString(0x0409, 3, cached, sizeof cached), 5);
  EXPECT_EQ(Bytes(cached, cached + 5), (Bytes{5, 3, 'O', 0, 'd'}));
  EXPECT_EQ(record_.cachedString(0x0409, 3, cached, 2), 2) << "no more than asked for";
  EXPECT_EQ(record_.cachedString(0x0409, 4, cached, sizeof cached), 0) << "too long: remembered as missing";
  EXPECT_EQ(record_.cachedString(0x0409, 9, cached, sizeof cached), 0) << "stalled: remembered as missing";
  EXPECT_EQ(record_.cachedString(0, 3, cached, sizeof cached), -1) << "the language must match";
  EXPECT_EQ(record_.cachedString(0, 0, cached, sizeof cached), 4) << "the language list";

  const size_t entries = record_.stringCache.size();
  const uint8_t other[] = {4, 3, 'x', 0};
  // Index 3 is already held for 0x0409, so the same language and language 0 are both turned away.
  // Lookup is stricter than insertion: cachedString with language 0 did not find this entry above.
  record_.cacheString(0, 3, other, 4);
  record_.cacheString(0x0409, 3, other, 4);
  EXPECT_EQ(record_.stringCache.size(), entries) << "an entry for the index exists already";
  record_.cacheString(0x0407, 7, other, 4);
  EXPECT_EQ(record_.cachedString(0x0407, 7, cached, sizeof cached), 4);
  record_.cacheString(0, 7, other, 4);
  EXPECT_EQ(record_.stringCache.size(), entries + 1) << "language 0 matches every language";
  record_.clearStringCache();
  EXPECT_EQ(record_.cachedString(0x0409, 3, cached, sizeof cached), -1);
}

TEST_F(UsbPortTest, OsStringIsAskedOfUsb2DevicesButTwo) {
  struct OsCase {
    const char* kind;
    int versionMajor;
    int expectedRequests;
  };
  const std::vector<OsCase> cases = {
      {"testdev", 2, 1}, {"0529:0001", 1, 0}, {"088e:5036", 2, 0}, {"1bc0:8101", 2, 0}, {"twoconfig", 2, 1}};
  for (const OsCase& c : cases) {
    SCOPED_TRACE(c.kind);
    auto device = plugAndOpen(c.kind, c.versionMajor);
    // prefetchStrings is expected to ask for index 0xEE only when the record's major version is 2
    // and the device is neither 088e:5036 nor 1bc0:8101; 0529:0001 gets no request because its
    // record says version 1.
    record_.prefetchStrings();
    EXPECT_EQ(stringRequests(*device, 0xEE), c.expectedRequests);
    record_.closeDevice();
    bed_->unplug("1");
  }
  // The refusal sits in getStringDescriptor too, and not just in prefetchStrings: a direct caller
  // gets -1 and the device sees no request.
  auto device = plugAndOpen("1bc0:8101");
  uint8_t buffer[64];
  EXPECT_EQ(record_.getStringDescriptor(record_.fd, 0x0409, 0xEE, buffer, sizeof buffer), -1);
  EXPECT_EQ(stringRequests(*device, 0xEE), 0);
}

// What readDescriptors should leave for one kind. A result of 0 does not mean an empty record:
// "bad-truncated" fails with one slot, one configuration and one interface already read.
// interfacesRead can exceed the numbers a slot lists: "testdev" reads 5 and lists 0 to 3.
struct DescriptorCase {
  const char* kind;
  int result;
  size_t slots;
  int configurationsRead;
  int interfacesRead;
  Bytes firstSlotInterfaces;
  bool video;
};

// Every simulated device, whole or malformed, through the device file as the host gives it.
TEST_F(UsbPortTest, DescriptorsOfEverySimulatedDevice) {
  const std::vector<DescriptorCase> cases = {
      {"testdev", 1, 1, 1, 5, {0, 1, 2, 3}, false},
      {"keyboard", 1, 1, 1, 1, {0}, false},
      {"hub", 1, 1, 1, 1, {0}, false},
      {"twoconfig", 1, 2, 2, 5, {0, 1}, false},
      {"camera", 1, 1, 1, 3, {0, 1}, true},
      {"storage", 1, 1, 1, 1, {0}, false},
      {"110a:1151", 1, 2, 2, 2, {0}, false},
      {"04b4:1235", 1, 1, 1, 1, {0}, false},
      {"bad-strings", 1, 1, 1, 1, {0}, false},
      {"bad-33configs", 0, 0, 0, 0, {}, false},
      {"bad-blength0", 0, 1, 1, 1, {0}, false},
      {"bad-truncated", 0, 1, 1, 1, {0}, false},
      {"bad-shortinterface", 0, 1, 1, 0, {}, false},
      {"bad-nestedconfig", 0, 1, 1, 1, {0}, false},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_FALSE(bed_->plug(c.kind, "1").empty());
    auto device = bed_->host().deviceAt("1");
    prepareRecord(record_, *device, ++number_, 2);
    // Standard output is captured round this one call because the case with 33 configurations must
    // print its error line and the other cases must print nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(record_.readDescriptors(), c.result);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(record_.fd, -1) << "closed again";
    EXPECT_EQ(record_.configurations.size(), c.slots);
    EXPECT_EQ(record_.configurationsRead, c.configurationsRead);
    EXPECT_EQ(record_.interfacesRead, c.interfacesRead);
    EXPECT_EQ(record_.videoDevice, c.video);
    // "bad-33configs" ends with no slot at all, so there is no first one to look at.
    if (!record_.configurations.empty()) {
      const ConfigSlot& slot = record_.configurations[0];
      EXPECT_EQ(Bytes(slot.interfaces.begin(), slot.interfaces.begin() + slot.interfaceCount), c.firstSlotInterfaces);
    }
    if (c.result == 1) {
      EXPECT_EQ(Bytes(record_.deviceDescriptor.begin(), record_.deviceDescriptor.end()), device->deviceDescriptor());
    }
    EXPECT_EQ(printed,
              std::string(c.kind) == "bad-33configs" ? "fetchDescriptors ERROR, configurations 33 > 32\n" : "");
    bed_->unplug("1");
  }
}

TEST_F(UsbPortTest, HidInterfaceRefusedWhereThePortSwitchesHidOff) {
  Param* hid = paramTable().find("kmb_hid_1");
  ASSERT_NE(hid, nullptr);
  ASSERT_EQ(hid->setText("off"), 1);
  EXPECT_FALSE(bed_->plug("keyboard", "1").empty());
  prepareRecord(record_, *bed_->host().deviceAt("1"), ++number_, 1);
  EXPECT_EQ(record_.readDescriptors(), 0);
  // The switch is looked up by the record's physicalPort, so changing that field alone makes the
  // same device pass although kmb_hid_1 is still off.
  record_.physicalPort = 2;
  EXPECT_EQ(record_.readDescriptors(), 1) << "port 2 takes HID devices";
  ASSERT_EQ(hid->setText("on"), 1);
}

TEST_F(UsbPortTest, OpeningIntoTheRecordOrACallersSlot) {
  plugAndOpen("testdev");
  const int first = record_.fd;
  EXPECT_EQ(record_.openDevice(O_RDWR), 0) << "open already";
  EXPECT_EQ(record_.fd, first);
  // With a slot passed in, openDevice puts the descriptor there, succeeds although the record has
  // its own file open, and leaves fd alone. The caller then closes the slot itself.
  int slot = -1;
  EXPECT_EQ(record_.openDevice(O_RDONLY, &slot), 1);
  EXPECT_GE(slot, 0);
  EXPECT_NE(slot, first);
  EXPECT_EQ(usbfs().close(slot), 0);
  EXPECT_EQ(record_.closeDevice(), 1);
  EXPECT_EQ(record_.fd, -1);
  EXPECT_EQ(record_.closeDevice(), 0);

  // A device whose file is gone (its announcement is tested with the port events).
  record_.deviceNumber = 99;
  EXPECT_EQ(record_.openDevice(O_RDWR), 0);
  record_.state.store(PORT_PRESENT);
  EXPECT_EQ(record_.openDevice(O_RDWR), 0);
  EXPECT_EQ(record_.state.load(), PORT_PRESENT) << "the record itself stays";
}

TEST_F(UsbPortTest, ResetGivesAFreeRecordAndClosesItsFile) {
  plugAndOpen("testdev");
  ASSERT_EQ(record_.fetchDescriptors(), 1);
  char text[32];
  record_.getString(2, text, sizeof text);
  record_.state.store(PORT_IMPORTED);
  record_.manufacturer = "m";
  record_.keySlot = 1000;
  // Zero matters for this field and currentConfiguration: a free record holds -1 in both, so a
  // reset that merely zeroed them would be noticed.
  record_.expiryWarning = 0;
  record_.currentConfiguration = 0;
  record_.speed = SPEED_HIGH;
  record_.routeCode = 0x12;
  record_.endpointCounters[2] = 5;
  record_.releaseRequest.store(1);
  // Kept aside because reset sets fd to -1; closing the old number a second time must fail, which
  // shows that reset closed it.
  const int open = record_.fd;
  record_.reset();
  EXPECT_EQ(record_.fd, -1);
  EXPECT_EQ(usbfs().close(open), -1) << "closed by the reset";
  EXPECT_EQ(record_.state.load(), PORT_FREE);
  EXPECT_TRUE(record_.configurations.empty());
  EXPECT_TRUE(record_.stringCache.empty());
  EXPECT_EQ(record_.deviceDescriptor, (std::array<uint8_t, 18>{}));
  EXPECT_EQ(record_.manufacturer, "");
  EXPECT_EQ(record_.keySlot, 0);
  EXPECT_EQ(record_.expiryWarning, -1);
  EXPECT_EQ(record_.currentConfiguration, -1);
  EXPECT_EQ(record_.speed, SPEED_UNKNOWN);
  EXPECT_EQ(record_.routeCode, 0);
  // Counters 0 and 4 start at 1 and the others at 0, so a reset cannot simply clear the array.
  EXPECT_EQ(record_.endpointCounters, (std::array<uint8_t, 8>{{1, 0, 0, 0, 1, 0, 0, 0}}));
  EXPECT_EQ(record_.releaseRequest.load(), 0);
  EXPECT_FALSE(record_.languageFetched);
}

TEST(UsbControl, WithoutADescriptorTheBufferIsClearedAndNothingSent) {
  uint8_t buffer[8];
  memset(buffer, 0x55, sizeof buffer);
  EXPECT_EQ(usbControl(-1, 0x80, 6, 0x100, 0, buffer, sizeof buffer, 1000), -1);
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0));
}

TEST(ParseUsbSpeed, SysfsTexts) {
  const std::vector<std::tuple<const char*, int, int>> cases = {
      {"1.5", SPEED_LOW, 1},    {"12", SPEED_FULL, 1},      {"480", SPEED_HIGH, 1}, {"5000", SPEED_SUPER, 1},
      {"10000", SPEED_FULL, 1}, {"unknown", SPEED_FULL, 0}, {"", SPEED_FULL, 0},    {"2.5", SPEED_LOW, 1}};
  for (const auto& [text, speed, recognised] : cases) {
    // A new record for each text, so a speed left by the previous case cannot pass for this one's.
    // The result and the speed are separate answers: "unknown" returns 0 and still sets
    // SPEED_FULL.
    UsbPort record;
    EXPECT_EQ(parseUsbSpeed(&record, text), recognised) << text;
    EXPECT_EQ(record.speed, speed) << text;
  }
}

TEST(UsbPortTable, SizeByModelAndValidIndexes) {
  UsbPortTable& table = usbPortTable();
  const int saved = table.count();
  const std::vector<std::pair<Model, int>> sizes = {
      {Model::Juniper, 40}, {Model::Ilex, 16}, {Model::Cedar, 5}, {Model::Unknown, 5}};
  for (const auto& [model, size] : sizes) {
    table.setCountForModel(ModelTable::byModel(model));
    EXPECT_EQ(table.count(), size);
    // Valid indexes run from 0 to count - 1: with 5 records, 4 is accepted and 5 and -1 are
    // refused.
    EXPECT_EQ(isValidPortIndex(size - 1), 1);
    EXPECT_EQ(isValidPortIndex(size), 0);
    EXPECT_EQ(isValidPortIndex(-1), 0);
  }
  table.setCount(saved);
}

TEST(UsbNames, FromTheNameList) {
  TempDir root;
  const std::string saved = rootPrefix();
  ASSERT_EQ(mkdir(root.file("romfs").c_str(), 0755), 0);
  const std::string longName(80, 'n');
  ASSERT_TRUE(writeWholeFile(root.file("romfs/usb.ids"),
                             std::string(TEST_USB_IDS) + "abcd  " + longName + "\n\t0001  " + longName + "\n"));
  setRootPrefix(root.path());
  struct NameCase {
    int vendor, product;
    // True when the vendor is in the list, whether or not its product is: 0525:1111 is found with
    // its manufacturer set and the product text left as it was. An unknown vendor leaves both
    // texts.
    bool found;
    const char* manufacturer;
    const char* productName;
  };
  const std::vector<NameCase> cases = {
      {0x046d, 0xc31c, true, "Logitech, Inc.", "Keyboard K120"},
      {0x0525, 0xa4a0, true, "Netchip Technology, Inc.", "Linux-USB \"Gadget Zero\""},
      {0x0525, 0x1111, true, "Netchip Technology, Inc.", "old product"},
      {0x0529, 0x0001, true, "Aladdin Knowledge Systems", "old product"},
      {0x142b, 0x0001, false, "old maker", "old product"},
      {0x0001, 0x142b, true, "Fry's Electronics", "Arbiter Systems, Inc."},
      {0xabcd, 0x0001, true, "", ""},
  };
  for (const NameCase& c : cases) {
    std::string manufacturer = "old maker", product = "old product";
    EXPECT_EQ(lookupUsbNames(c.vendor, c.product, &manufacturer, &product), c.found) << std::hex << c.vendor;
    if (c.vendor == 0xabcd) {
      EXPECT_EQ(manufacturer, std::string(63, 'n'));
      EXPECT_EQ(product, std::string(63, 'n'));
      continue;
    }
    EXPECT_EQ(manufacturer, c.manufacturer);
    EXPECT_EQ(product, c.productName);
  }
  unlink(root.file("romfs/usb.ids").c_str());
  std::string manufacturer = "m", product = "p";
  EXPECT_FALSE(lookupUsbNames(0x046d, 0xc31c, &manufacturer, &product));
  EXPECT_EQ(manufacturer, "m");
  setRootPrefix(saved);
}

TEST(MountUsbfs, MakesTheDeviceDirectoriesWhateverTheMask) {
  TempDir root;
  const std::string saved = rootPrefix();
  setRootPrefix(root.path());
  // With this mask a plain mkdir with mode 0755 would give 0700, which the mode checks below would
  // catch.
  const mode_t mask = umask(077);
  EXPECT_EQ(mountUsbfs(), 1);
  // Restored before the first ASSERT, which could otherwise leave the test with the mask still
  // set.
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(root.file("dev/bus/usb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(root.file("dev/bus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(mountUsbfs(), 1) << "there already";
  setRootPrefix(saved);
}

}  // namespace
