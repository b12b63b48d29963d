/*
 * Writes small product_params files under a temporary root and checks what readDeviceIdentity
 * makes of them. The fixture redirects the root prefix before each test, and its read() helper
 * goes from file text to a filled record, which the tests compare field by field. The prefix and
 * the identity kept by deviceIdentity() are shared by the whole process, so both are put back
 * after each test. A last test, without the fixture, checks how the software version number splits
 * into its parts.
 */
#include "params/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/rootpath.h"
#include "support/testutil.h"

namespace {

class IdentityTest : public ::testing::Test {
 protected:
  // The reader looks for proc/product_params below the root prefix, so the directory has to exist
  // before read() can write the file. The file itself is not created here, which is what the
  // missing-file test relies on.
  void SetUp() override {
    setRootPrefix(root_.path());
    mkdir(root_.file("proc").c_str(), 0755);
  }
  // The prefix goes back first, because the reload must no longer refer to the temporary folder,
  // which disappears with root_ after this call. In the other order later tests could see this
  // test's identity.
  void TearDown() override {
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }
  DeviceIdentity read(const std::string& content) {
    EXPECT_TRUE(writeWholeFile(root_.file("proc/product_params"), content));
    DeviceIdentity id;
    // Filled with a non-zero pattern so that a field the reader fails to clear shows up as garbage
    // instead of passing as zero.
    memset(&id, 0x5a, sizeof id);
    readDeviceIdentity(&id);
    return id;
  }
  TempDir root_;
};

// Looks at the raw bytes of the whole record, padding included, so the reader has to clear the
// record as one block and not just field by field.
bool allZero(const DeviceIdentity& id) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
  for (size_t i = 0; i < sizeof id; ++i)
    if (bytes[i]) return false;
  return true;
}

std::string macText(const DeviceIdentity& id) {
  char text[32];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", id.ethaddr0[0], id.ethaddr0[1], id.ethaddr0[2],
           id.ethaddr0[3], id.ethaddr0[4], id.ethaddr0[5]);
  return text;
}

TEST_F(IdentityTest, MissingFileLeavesTheRecordZero) {
  DeviceIdentity id;
  memset(&id, 0x5a, sizeof id);
  readDeviceIdentity(&id);
  EXPECT_TRUE(allZero(id));
}

TEST_F(IdentityTest, FullFile) {
  // The order of lines matters here: printer_ports=9 is replaced when device_types=PPUU follows,
  // giving 4 for its length, while usb_ports becomes 2 for its two U characters.
  const DeviceIdentity id = read(
      "hw_project=214\nhw_major=3\nhw_minor=1\nproduct_name=QZV Maple 4\ndefault_name=QZV-0A1B2C\n"
      "ethaddr0=00:11:22:33:44:55\nnetwork_type=2\nphy0_addr=1\nprinter_ports=9\nusb_ports_phy=4\n"
      "device_types=PPUU\nyear=2019\nmonth=7\nserial_no=1234\ncreation_time=1560000000\n");
  EXPECT_EQ(214u, id.hw_project);
  EXPECT_EQ(3u, id.hw_major);
  EXPECT_EQ(1u, id.hw_minor);
  EXPECT_STREQ("QZV Maple 4", id.product_name);
  EXPECT_STREQ("QZV-0A1B2C", id.default_name);
  EXPECT_EQ("00:11:22:33:44:55", macText(id));
  EXPECT_EQ(2u, id.network_type);
  EXPECT_EQ(1u, id.phy0_addr);
  EXPECT_EQ(4u, id.printer_ports);  // device_types followed and set it to its length
  EXPECT_EQ(2u, id.usb_ports);
  EXPECT_EQ(4u, id.usb_ports_phy);
  EXPECT_STREQ("PPUU", id.device_types);
  EXPECT_EQ(2019u, id.year);
  EXPECT_EQ(7u, id.month);
  EXPECT_EQ(1234u, id.serial_no);
  EXPECT_EQ(1560000000u, id.creation_time);
  EXPECT_EQ("21420190701234", serialNumberText(id));  // 214 2019 07 01234
}

TEST_F(IdentityTest, LinesAndKeys) {
  struct Case {
    std::string content;
    // A plain function pointer is enough because the accessors below capture nothing; each turns
    // the fields under test into one comparable string.
    std::string (*field)(const DeviceIdentity&);
    std::string expected;
  };
  auto mac = [](const DeviceIdentity& id) { return macText(id); };
  auto product = [](const DeviceIdentity& id) { return std::string(id.product_name); };
  auto name = [](const DeviceIdentity& id) { return std::string(id.default_name); };
  auto ports = [](const DeviceIdentity& id) {
    return std::to_string(id.printer_ports) + "/" + std::to_string(id.usb_ports) + "/" + id.device_types;
  };
  auto project = [](const DeviceIdentity& id) { return std::to_string(id.hw_project); };
  auto phyPorts = [](const DeviceIdentity& id) { return std::to_string(id.usb_ports_phy); };
  const std::string longName(200, 'n');
  // Later lines win: a repeated hw_project ends as 34, and printer_ports=7 after device_types=UUU
  // gives 7/3 where the opposite order gives 3/3. An empty device_types still counts, as 0/0. The
  // 200-character name is cut to 127.
  const Case cases[] = {
      {"ethaddr0=00:11:22:33:44:55\n", mac, "00:11:22:33:44:55"},
      {"ethaddr0=00-11-22-33-44-55\n", mac, "00:11:22:33:44:55"},
      {"ethaddr0=0A:bC:de:F0:99:aa\r\n", mac, "0a:bc:de:f0:99:aa"},
      {"my_ethaddr0_x=02:00:00:00:00:01\n", mac, "02:00:00:00:00:01"},  // found anywhere in the line
      {"ethaddr0=02:00:00\n", mac, "02:00:00:00:00:00"},                 // short value: the rest stays zero
      {"device_types=PPUU\n", ports, "4/2/PPUU"},
      {"printer_ports=7\ndevice_types=UUU\n", ports, "3/3/UUU"},
      {"device_types=UUU\nprinter_ports=7\n", ports, "7/3/UUU"},
      {"device_types=\n", ports, "0/0/"},
      {"product_name=QZV Elm\n", product, "QZV Elm"},
      {"product_name_long=QZV Elm\n", product, "QZV Elm"},  // only the first 12 characters are the key
      {"default_name=a=b\n", name, "a=b"},                   // the value runs from the first '='
      {"default_name\n", name, ""},                          // no '=': skipped
      {"default_name=" + longName + "\n", name, std::string(127, 'n')},
      {"hw_project=12\nhw_project=34\n", project, "34"},
      {"  hw_project=12\n", project, "0"},  // keys are matched at the start of the line
      {"usb_ports_phy=3\n", phyPorts, "3"},
      {"unknown=1\nhw_project=5\n", project, "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.field(read(c.content))) << c.content;
}

TEST_F(IdentityTest, ProcessIdentityIsReadOnFirstUseUnderTheRoot) {
  ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), "default_name=first\n"));
  // Drops whatever identity an earlier test left in the process, so that the next call reflects
  // the file just written. The same call is needed again after the second write, since changing
  // the file alone has no effect.
  reloadDeviceIdentity();
  EXPECT_STREQ("first", deviceIdentity().default_name);
  ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), "default_name=second\n"));
  EXPECT_STREQ("first", deviceIdentity().default_name);  // read once
  reloadDeviceIdentity();
  EXPECT_STREQ("second", deviceIdentity().default_name);
}

TEST(BuildSettings, SoftwareVersionParts) {
  // The top 8 bits are the major number, the next 8 the minor and the low 16 the build: 0x01020003
  // would give 1, 2 and 3.
  EXPECT_EQ(softwareVersion >> 24, static_cast<uint32_t>(softwareMajor()));
  EXPECT_EQ((softwareVersion >> 16) & 0xff, static_cast<uint32_t>(softwareMinor()));
  EXPECT_EQ(softwareVersion & 0xffff, static_cast<uint32_t>(softwareBuild()));
}

}  // namespace
