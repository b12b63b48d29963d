/*
 * Checks the device information text, its rate-limited log and the mirroring of certificates to
 * the SD card, all below a temporary root directory. The fixture creates the identity file and the
 * directories; a test body then enters that root, sets parameters, calls the function and reads
 * the resulting files back. Entering the root has to come first, because the expected texts are
 * built from the identity stored there.
 */
#include "base/devinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>
#include <string>

#include "base/rootpath.h"
#include "maint/sdcard.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/mountns.h"
#include "support/testutil.h"

namespace {

constexpr char IDENTITY[] =
    "product_name=QZV Juniper USB server\n"
    "default_name=QZV-0A0B0C\n"
    "ethaddr0=00:c0:eb:0a:0b:0c\n"
    "hw_project=47\n"
    "hw_major=2\n"
    "hw_minor=1\n"
    "year=2023\n"
    "month=7\n"
    "serial_no=42\n";

// Fills up with spaces to 50 characters and leaves longer text uncut. The size is tested first
// because the unsigned subtraction would wrap around.
std::string pad50(const std::string& text) { return text + std::string(text.size() < 50 ? 50 - text.size() : 0, ' '); }

// A failed assertion leaves only this helper; the calling test records the failure and goes on.
void setParam(const char* name, const char* text) {
  Param* param = paramTable().find(name);
  ASSERT_NE(param, nullptr) << name;
  ASSERT_EQ(param->setText(text), 1) << name << "=" << text;
}

// A root with the device identity; every test body runs in a child process, so that parameters, the card state
// and the time of the last device information log start afresh.
class DevInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.file("proc").c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), IDENTITY));
    // Parents stand before their subdirectories, since mkdir creates one level at a time.
    for (const char* dir : {"etc", "etc/certs", "var", "var/slot1"}) ASSERT_EQ(mkdir(root_.file(dir).c_str(), 0755), 0);
  }
  void enterRoot() {
    // The prefix is set before the reload, so that the identity is read from the temporary root
    // and not from the host.
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
  }

  TempDir root_;
};

TEST_F(DevInfoTest, WritesTheDeviceInformation) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    setParam("ip_addr", "198.18.0.2");
    int written = writeDeviceInfo("/var/info.txt", nullptr);
    std::string text = readWholeFile(root_.file("var/info.txt"));
    EXPECT_EQ(written, static_cast<int>(text.size()));

    char versions[96];
    // The hardware numbers come from the identity and print as "HW: 2.1 ". The firmware and
    // software numbers are taken from the program, so a new version does not break the test.
    snprintf(versions, sizeof versions, "  Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d\r\n", 2, 1, firmwareNumber,
             softwareMajor(), softwareMinor(), softwareBuild());
    // The serial number joins the zero-padded project 047, year 2023, month 07 and number 00042.
    // No Host line is expected, as sys_name is not set here.
    const std::string head = "\r\n  Device: " + pad50("QZV Juniper USB server") + "\r\n  Name  : " +
                             pad50("QZV-0A0B0C") + "\r\n  Serial: 0472023" "0700042\r\n  IPv4  : " +
                             pad50("198.18.0.2") + "\r\n  MAC   : " + pad50("00:C0:EB:0A:0B:0C") + "\r\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    std::vector<std::string> lines;
    // Steps from one CR LF to the next; text after the last CR LF would fail the assertion.
    for (size_t at = head.size(); at < text.size();) {
      size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "a line without CR LF: " << text.substr(at);
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_EQ(lines.size(), 4u) << text;
    const std::string starts = "  Starts: -1  total:0   alive since ";
    EXPECT_EQ(lines[0].substr(0, starts.size()), starts);
    // The part after the fixed start has a constant width of 26, however long the device has been
    // up.
    EXPECT_EQ(lines[0].size(), starts.size() + 26);
    int days = -1, hours = -1, minutes = -1;
    EXPECT_EQ(sscanf(lines[0].c_str() + starts.size(), "%d/%d/%d", &days, &hours, &minutes), 3) << lines[0];
    EXPECT_EQ(lines[1] + "\r\n", versions);
    int day = 0, month = 0, year = 0, hour = -1, minute = -1, second = -1;
    EXPECT_EQ(sscanf(lines[2].c_str(), "  Time  : %2d.%2d.%4d %2d:%2d:%2d", &day, &month, &year, &hour, &minute,
                     &second),
              6)
        << lines[2];
    EXPECT_TRUE(day >= 1 && month >= 1 && month <= 12 && year >= 1970) << lines[2];
    // The placeholder date only supplies its width; 30 more characters must follow, whose content
    // is not checked.
    EXPECT_EQ(lines[2].size(), std::string("  Time  : dd.mm.yyyy hh:mm:ss  ").size() + 30) << lines[2];
    EXPECT_EQ(lines[3], "========================");
  });
}

TEST_F(DevInfoTest, HostLineAndFinalText) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    // Setting sys_name brings in the Host line between Name and Serial.
    setParam("sys_name", "lab-server");
    ASSERT_GT(writeDeviceInfo("/var/info.txt", "shutdown"), 0);
    std::string text = readWholeFile(root_.file("var/info.txt"));
    EXPECT_NE(text.find("  Name  : " + pad50("QZV-0A0B0C") + "\r\n  Host  : " + pad50("lab-server") + "\r\n"),
              std::string::npos)
        << text;
    const std::string tail = "========================\r\n\r\n>> finally written:shutdown\r\n";
    // Guards the subtraction below: with a shorter text it would wrap around and substr would
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  });
}

TEST_F(DevInfoTest, FileThatCannotBeCreatedGivesMinusOne) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    EXPECT_EQ(writeDeviceInfo("/var/missing/info.txt", nullptr), -1);
    EXPECT_FALSE(writeDeviceInfoLog("/var/missing"));
    // A failed write is no write: the next call tries again at once.
    EXPECT_TRUE(writeDeviceInfoLog("/var/slot1"));
    EXPECT_GT(readWholeFile(root_.file("var/slot1/QZV-0A0B0C.log")).size(), 100u);
  });
}

TEST_F(DevInfoTest, LogIsWrittenAtOnceThenAtMostOnceAMinute) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    const std::string log = root_.file("var/slot1/QZV-0A0B0C.log");
    EXPECT_TRUE(writeDeviceInfoLog("/var/slot1"));
    EXPECT_GT(readWholeFile(log).size(), 100u) << "the first record must be written at once";
    // With the first log removed, a missing file proves that the second call wrote nothing,
    // although it still returns true.
    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_TRUE(writeDeviceInfoLog("/var/slot1"));
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "a second record within 60 s";
  });
}

struct MirrorCase {
  const char* name;
  bool sdFeature;
  const char* autoSync;
  uint32_t cardState;
  const char* path;
  bool copied;
};

// Each row after the first spoils a single condition. The last path begins with the certificate
// directory but resolves to /etc/params.dat, so comparing the prefix alone would let it through.
const MirrorCase mirrorCases[] = {
    {"all conditions met", true, "on", SD_USABLE, "/etc/certs/cert_srv.pem", true},
    {"model without SD card", false, "on", SD_USABLE, "/etc/certs/cert_srv.pem", false},
    {"autoSync off", true, "off", SD_USABLE, "/etc/certs/cert_srv.pem", false},
    {"card read-only", true, "on", SD_READ_ONLY, "/etc/certs/cert_srv.pem", false},
    {"no card", true, "on", SD_NONE, "/etc/certs/cert_srv.pem", false},
    {"not a certificate path", true, "on", SD_USABLE, "/etc/params.dat", false},
    {"path leaving the certificates", true, "on", SD_USABLE, "/etc/certs/../params.dat", false},
};

TEST_F(DevInfoTest, MirrorCertToSdCard) {
  // Both source files exist, so a refused copy cannot be explained by a missing source.
  ASSERT_TRUE(writeWholeFile(root_.file("etc/certs/cert_srv.pem"), "-----BEGIN CERTIFICATE-----\n"));
  ASSERT_TRUE(writeWholeFile(root_.file("etc/params.dat"), "life=1\n"));
  for (const MirrorCase& c : mirrorCases) {
    SCOPED_TRACE(c.name);
    RUN_IN_CHILD(false, [&] {
      enterRoot();
      IntParam* features = dynamic_cast<IntParam*>(paramTable().find("sw_features"));
      ASSERT_NE(features, nullptr);
      features->setValue(c.sdFeature ? static_cast<int32_t>(featureBitSdCard) : 0);
      setParam("autoSync", c.autoSync);
      // The state is stored directly and no card is mounted; the plain directory var/slot1 takes
      // the card's place.
      sdCardSlot.state.store(c.cardState);

      EXPECT_EQ(mirrorCertToSdCard(c.path), c.copied);
      const std::string copy = root_.file("var/slot1/cert_srv.pem");
      const std::string log = root_.file("var/slot1/QZV-0A0B0C.log");
      if (c.copied) {
        EXPECT_EQ(readWholeFile(copy), "-----BEGIN CERTIFICATE-----\n");
        EXPECT_GT(readWholeFile(log).size(), 100u);
        // The root outlives the child and is shared by all rows, so files left here would break
        // the absence checks of later rows.
        unlink(copy.c_str());
        unlink(log.c_str());
      } else {
        EXPECT_NE(access(copy.c_str(), F_OK), 0);
        EXPECT_NE(access(log.c_str(), F_OK), 0);
        EXPECT_NE(access(root_.file("var/slot1/params.dat").c_str(), F_OK), 0);
        // Where the last row's file would land if the path below /etc/certs were simply appended
        // to the card directory: var/slot1/../params.dat.
        EXPECT_NE(access(root_.file("var/params.dat").c_str(), F_OK), 0);
      }
    });
  }
}

}  // namespace
