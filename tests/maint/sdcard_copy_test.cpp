// The copies on the SD card: the settings and certificate copies are whole or not made, a card without room keeps
// the copies it holds and the monitor log says that it is full, and a settings copy that is not whole is never
// taken back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/devinfo.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "maint/sdcard.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/mountns.h"
#include "support/testutil.h"

namespace {

// A root with the device's name, the monitor log and a usable card at "/var/slot1" on a model with the card and
// autoSync on; every test body runs in a child process, so that parameters and the card state start afresh.
class SdCardCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runShell("cd " + root_.path() + " && mkdir -p proc etc/certs var/slot1").status, 0);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), "default_name=QZV-0A0B0C\n"));
  }
  void enterRoot() {
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
    MonitorLog::resetForTest();
    ASSERT_TRUE(MonitorLog::makeDirs());
    auto* features = dynamic_cast<IntParam*>(paramTable().find("sw_features"));
    ASSERT_NE(features, nullptr);
    features->setValue(static_cast<int32_t>(featureBitSdCard));
    for (const char* line : {"autoSync=on", "monitoring=on", "moniflags=5"}) setParam(line);
    sdCardSlot.state.store(SD_USABLE);
  }
  // "name=value"
  static void setParam(const std::string& line) {
    const size_t equals = line.find('=');
    Param* param = paramTable().find(line.substr(0, equals).c_str());
    ASSERT_NE(param, nullptr) << line;
    ASSERT_EQ(param->setText(line.c_str() + equals + 1), 1) << line;
  }
  std::string card(const std::string& name) const { return root_.file("var/slot1/" + name); }
  std::string monitorText() const {
    std::string all;
    for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) all += readWholeFile(monitorLogPath(i));
    return all;
  }
  std::string contact() const { return paramTable().find("sys_contact")->savedText(); }

  TempDir root_;
};

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Fills the file system of path's folder: a file written until no byte more fits.
void fillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string piece(4096, 'f');
  ssize_t n;
  while ((n = write(fd, piece.data(), piece.size())) > 0) continue;
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

TEST_F(SdCardCopy, AFullCardKeepsItsCopiesAndTheMonitorLogSaysItIsFull) {
  RUN_IN_CHILD(true, [&] {
    enterRoot();
    ASSERT_EQ(mount("card", root_.file("var/slot1").c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    ASSERT_TRUE(writeWholeFile(card("params.dat"), " sys_contact = Earlier-copy\n"));
    ASSERT_TRUE(writeWholeFile(card("cert_fsrv.pem"), "earlier certificate\n"));
    ASSERT_TRUE(writeWholeFile(root_.file("etc/certs/cert_fsrv.pem"), std::string(8192, 'c')));
    setParam("sys_contact=Device-value");
    fillUp(card("filler"));

    // A save, the copy when a card is inserted and a certificate mirror: none fits.
    EXPECT_EQ(paramTable().save(paramsFile), -1);
    EXPECT_NE(readWholeFile(rootPath(paramsFile)).find("sys_contact = Device-value\n"), std::string::npos);
    EXPECT_EQ(paramTable().copyToSdCard(), -1);
    EXPECT_FALSE(mirrorCertToSdCard("/etc/certs/cert_fsrv.pem"));
    EXPECT_EQ(readWholeFile(card("params.dat")), " sys_contact = Earlier-copy\n");
    EXPECT_EQ(readWholeFile(card("cert_fsrv.pem")), "earlier certificate\n");
    EXPECT_EQ(runShell("ls -A " + card("")).output, "cert_fsrv.pem\nfiller\nparams.dat\n");
    const std::string log = monitorText();
    EXPECT_EQ(occurrences(log, "Parameter: SD card is full: settings not copied to /var/slot1/params.dat."), 2u)
        << log;
    EXPECT_NE(log.find("Certificate: SD card is full: /etc/certs/cert_fsrv.pem not copied to "
                       "/var/slot1/cert_fsrv.pem."),
              std::string::npos)
        << log;

    // With room again, each copy is the device's file.
    ASSERT_EQ(unlink(card("filler").c_str()), 0);
    EXPECT_EQ(paramTable().copyToSdCard(), 0);
    EXPECT_EQ(readWholeFile(card("params.dat")), readWholeFile(rootPath(paramsFile)));
    EXPECT_TRUE(mirrorCertToSdCard("/etc/certs/cert_fsrv.pem"));
    EXPECT_EQ(readWholeFile(card("cert_fsrv.pem")), std::string(8192, 'c'));
    umount2(root_.file("var/slot1").c_str(), MNT_DETACH);
  });
}

// Only a whole copy of the settings is taken back: one cut inside a line (by a full card), or ending in the zeros
// of clusters that were never written (a card pulled or a crash during the copy), leaves every value as it was and is
// named in the monitor log. Lines the load passes over (a comment, a line that is no setting) do not refuse a copy.
TEST_F(SdCardCopy, OnlyAWholeSettingsCopyIsRestored) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    const std::string whole = " sys_contact = from-the-card-account\n  sys_location = shelf\n";
    const struct {
      const char* name;
      std::string text;
      bool restored;
    } cases[] = {
        {"whole", whole, true},
        {"with carriage returns and a blank line", " sys_contact = from-the-card-account\r\n\r\n", true},
        {"cut inside a value", whole.substr(0, whole.find("-account")), false},
        {"cut inside the last line", whole.substr(0, whole.size() - 3), false},
        {"cut inside a name", " sys_contact = from-the-card-account\n  sys_loc", false},
        {"zeros behind the end", whole + std::string(512, '\0'), false},
        {"a comment line", "# provisioned for shelf 4\n" + whole, true},
        {"a line that is no setting", whole + "garbage\n", true},
        {"a value without a name", whole + " = x\n", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      setParam("sys_contact=flash-value");
      ASSERT_TRUE(writeWholeFile(card("params.dat"), c.text));
      EXPECT_EQ(restoreSettingsFromSd("/var/slot1"), c.restored);
      EXPECT_EQ(contact(), c.restored ? "from-the-card-account" : "flash-value");
      const bool named = monitorText().find("Parameter: /var/slot1/params.dat on the SD card is not whole (cut "
                                            "short): settings not restored.") != std::string::npos;
      EXPECT_EQ(named, !c.restored) << monitorText();
      MonitorLog::resetForTest();
      for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) unlink(monitorLogPath(i).c_str());
      ASSERT_TRUE(MonitorLog::makeDirs());
    }
    // No copy on the card: nothing to restore and nothing to say.
    ASSERT_EQ(unlink(card("params.dat").c_str()), 0);
    EXPECT_FALSE(restoreSettingsFromSd("/var/slot1"));
    EXPECT_EQ(monitorText().find("not whole"), std::string::npos) << monitorText();
  });
}

}  // namespace
