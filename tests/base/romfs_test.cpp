/*
 * Checks how the ROM image is mounted, unmounted and replaced by a waiting update, all below a
 * temporary root directory. The take-over tests work on small text files and need no loop device,
 * while the RomfsMount tests bind reserved loop devices and call on the kernel's mount. Each body
 * runs under RUN_IN_CHILD and first sets the root prefix, then the file system type where it
 * mounts, then captures standard output, since the printed messages are part of what is checked. A
 * second installRomFS after unmountRomFS is expected to use the next loop device, so the order of
 * these calls decides the device names in the expectations.
 */
#include "base/romfs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/rootpath.h"
#include "base/translate.h"
#include "support/mountns.h"
#include "support/testutil.h"

namespace {

// Standard output of the code under test, collected in a file for the life of the object.
class StdoutCapture {
 public:
  // Text already buffered must go to the old output before descriptor 1 is redirected, or it would
  // land in the file and spoil the exact comparisons. The duplicate in saved_ is the way back for
  // the destructor.
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  // Flushes while descriptor 1 still points to the file; the other way round, buffered text of the
  // code under test would appear on the restored output.
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  // Output to a file is buffered in full, so without the flush the file could lack the latest
  // messages. The result holds everything since construction, not just what is new since the last
  // call.
  std::string text() {
    fflush(stdout);
    return readWholeFile(path_);
  }

 private:
  std::string path_;
  int saved_;
};

// Uses lstat, so a dangling symbolic link counts as existing, and so does a directory, which the
// "<dir>" case relies on.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct MountEntry {
  std::string device, type, options;
};

// The entry of /proc/mounts for a mount point; empty when nothing is mounted there.
MountEntry mountAt(const std::string& point) {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  MountEntry found;
  // Reads on to the end instead of stopping at the first match: when mounts are stacked on one
  // point, the later line is the one on top.
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    MountEntry entry;
    std::string where;
    fields >> entry.device >> where >> entry.type >> entry.options;
    if (where == point) found = entry;
  }
  return found;
}

// `losetup -j IMAGE`: the loop devices bound to the image. A device being let go may take a moment.
std::string loopsOf(const std::string& image, bool waitForNone) {
  // Waits up to about two seconds, 100 tries 20 ms apart, when the caller expects no device. If
  // one is still bound after that, its listing is returned, so a comparison with "" fails and
  // shows the device.
  std::string listed;
  for (int i = 0; i < 100; ++i) {
    listed = runShell("losetup -j '" + image + "'").output;
    if (!waitForNone || listed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return listed;
}

// A root laid out as the start script leaves it: the image in flash and its copy at "/tmp/pvz.cramfs".
class RomfsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    for (const char* dir : {"tmp", "flash", "romfs", "dev"}) ASSERT_EQ(mkdir(root_.file(dir).c_str(), 0755), 0);
  }
  // The prefix is global to the process, so it goes back to the common test root before another
  // test runs.
  void TearDown() override { setRootPrefix(unitTestRoot()); }

  std::string path(const char* devicePath) const { return root_.path() + devicePath; }
  void placeImage(const std::string& image) {
    ASSERT_EQ(runShell("cp '" + image + "' '" + path("/flash/live.cramfs") + "' && cp '" + image + "' '" +
                       path("/tmp/pvz.cramfs") + "'")
                  .status,
              0);
  }

  TempDir root_;
};

// ---- taking over the image left by a software update

struct TakeOverCase {
  const char* name;
  const char* waiting;  // content of "/tmp/tmp.cramfs"; null: absent; "<dir>": a directory, which cannot be copied
  bool mountedBefore;   // "/tmp/pvz.cramfs" holds "old image"
  // Expected afterwards
  const char* mounted;  // content of "/tmp/pvz.cramfs"; null: absent
  bool waitingKept;
  bool flashKept;
  // An empty string is found in any output, so rows with "" do not check what was printed.
  const char* printed;  // part of standard output
};

// The flash image goes only in the two rows where an update is taken over. An empty update, or one
// that cannot be copied, leaves the waiting file, the mounted copy and the flash image as they
// were. AtMountBeforeTheImageIsBound picks row 0 by its index, so that row must stay a successful
// take-over.
const TakeOverCase takeOverCases[] = {
    {"update waiting", "new image", true, "new image", false, false, ""},
    {"update waiting, none mounted before", "new image", false, "new image", false, false, ""},
    {"empty update", "", true, "old image", true, true, ""},
    {"no update", nullptr, true, "old image", false, true, ""},
    {"update cannot be copied", "<dir>", true, "old image", true, true,
     "takeOverImage copy /tmp/tmp.cramfs to /tmp/pvz.cramfs failed:Is a directory, images kept\n"},
};

// Lays out a case under root and checks it afterwards.
void prepareTakeOver(const std::string& root, const TakeOverCase& c) {
  for (const char* dir : {"/tmp", "/flash", "/romfs"}) mkdir((root + dir).c_str(), 0755);
  ASSERT_TRUE(writeWholeFile(root + "/flash/live.cramfs", "flash image"));
  if (c.mountedBefore) {
    ASSERT_TRUE(writeWholeFile(root + "/tmp/pvz.cramfs", "old image"));
  }
  // A directory makes the copy fail with EISDIR even for root, whom a missing read permission
  // would not stop.
  if (c.waiting && std::string(c.waiting) == "<dir>") {
    ASSERT_EQ(mkdir((root + "/tmp/tmp.cramfs").c_str(), 0755), 0);
  } else if (c.waiting) {
    ASSERT_TRUE(writeWholeFile(root + "/tmp/tmp.cramfs", c.waiting));
  }
}

void checkTakeOver(const std::string& root, const TakeOverCase& c, const std::string& printed) {
  SCOPED_TRACE(c.name);
  if (c.mounted) {
    EXPECT_EQ(readWholeFile(root + "/tmp/pvz.cramfs"), c.mounted);
  } else {
    EXPECT_FALSE(exists(root + "/tmp/pvz.cramfs"));
  }
  EXPECT_EQ(exists(root + "/tmp/tmp.cramfs"), c.waitingKept);
  EXPECT_EQ(exists(root + "/flash/live.cramfs"), c.flashKept);
  EXPECT_FALSE(exists(root + "/tmp/pvz.cramfs.new")) << "a partial copy was left behind";
  EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
}

TEST(RomfsTakeOver, AtUnmount) {
  for (const TakeOverCase& c : takeOverCases) {
    TempDir root;
    prepareTakeOver(root.path(), c);
    RUN_IN_CHILD(false, [&] {
      setRootPrefix(root.path());
      StdoutCapture out(root.file("stdout"));
      // Nothing was mounted before this call; the take-over has to happen all the same.
      unmountRomFS();
      checkTakeOver(root.path(), c, out.text());
    });
  }
}

TEST(RomfsTakeOver, AtMountBeforeTheImageIsBound) {
  TempDir root;
  const TakeOverCase& c = takeOverCases[0];
  prepareTakeOver(root.path(), c);
  RUN_IN_CHILD(false, [&] {
    setRootPrefix(root.path());
    StdoutCapture out(root.file("stdout"));
    // The mount fails, yet the checks of row 0 must hold afterwards: the new image is in place,
    // and the waiting file and the flash image are gone. That shows the take-over comes before the
    // binding.
    EXPECT_FALSE(installRomFS());  // the root has no loop devices
    checkTakeOver(root.path(), c, out.text());
  });
}

// ---- binding and mounting

TEST_F(RomfsRoot, UnboundLoopDeviceFailsAndTheRetryTakesTheNextOne) {
  ASSERT_TRUE(writeWholeFile(path("/tmp/pvz.cramfs"), "image"));
  RUN_IN_CHILD(false, [&] {
    setRootPrefix(root_.path());
    StdoutCapture out(root_.file("stdout"));
    EXPECT_FALSE(installRomFS());
    unmountRomFS();
    int error = 0;
    EXPECT_FALSE(installRomFS(&error));
    EXPECT_EQ(error, ENOENT);
    // The whole output is compared, so unmountRomFS must print nothing in between. The messages
    // name the devices without the root prefix.
    EXPECT_EQ(out.text(),
              "installRomFS (/tmp/tmp.cramfs)...\n"
              "installRomFS error setloop:/dev/loop0 No such file or directory\n"
              "installRomFS (/tmp/tmp.cramfs)...\n"
              "installRomFS error setloop:/dev/loop1 No such file or directory\n");
  });
}

class RomfsMount : public RomfsRoot {
 protected:
  void SetUp() override {
    RomfsRoot::SetUp();
    std::string reason = mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // Two devices are enough because no test here calls installRomFS more than twice.
    loops_.reset(new ReservedLoopDevices(root_.path(), 2));
    if (!loops_->failure().empty()) GTEST_SKIP() << "no loop devices to reserve: " << loops_->failure();
  }
  void TearDown() override {
    loops_.reset();
    RomfsRoot::TearDown();
  }

  std::unique_ptr<ReservedLoopDevices> loops_;
};

TEST_F(RomfsMount, SimulationImageMountsReadOnlyAndIsLetGoAtUnmount) {
  if (std::string(PVZ_SIM_ROMFS_IMAGE).empty()) GTEST_SKIP() << "the build made no simulation ROM image";
  if (!kernelHasFileSystem(PVZ_SIM_ROMFS_TYPE)) GTEST_SKIP() << "this kernel has no " PVZ_SIM_ROMFS_TYPE;
  placeImage(PVZ_SIM_ROMFS_IMAGE);
  const std::string image = path("/tmp/pvz.cramfs");
  const std::string point = path("/romfs");

  RUN_IN_CHILD(true, [&] {
    setRootPrefix(root_.path());
    setRomFsType(PVZ_SIM_ROMFS_TYPE);
    StdoutCapture out(root_.file("stdout"));
    ASSERT_TRUE(installRomFS()) << out.text();
    EXPECT_EQ(out.text(), "installRomFS (/tmp/tmp.cramfs)...\ninstallRomFS done\n");

    MountEntry entry = mountAt(point);
    EXPECT_EQ(entry.device, path("/dev/loop0"));
    EXPECT_EQ(entry.type, PVZ_SIM_ROMFS_TYPE);
    // The comma belongs to the check: "ro,relatime" passes, while a longer option that merely
    // starts with "ro" does not.
    EXPECT_EQ(entry.options.substr(0, 3), "ro,");
    EXPECT_TRUE(loops_->isBound(0));
    EXPECT_FALSE(loops_->isBound(1));
    // losetup knows the device by its host name, not by its path below the test root. The colon
    // ends the name in its listing, so /dev/loop1 is not found in a line for /dev/loop10.
    EXPECT_NE(loopsOf(image, false).find(loops_->hostDevice(0) + ":"), std::string::npos);

    EXPECT_EQ(readWholeFile(point + "/usb.ids").substr(0, 1), "#");
    EXPECT_GT(readWholeFile(point + "/usb.ids").size(), 10000u);
    struct stat st;
    EXPECT_EQ(stat((point + "/templates").c_str(), &st), 0);
    EXPECT_EQ(stat((point + "/custom").c_str(), &st), 0);
    // EROFS tells the read-only mount from a mere lack of permission, which would give EACCES.
    int fd = open((point + "/written").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);

    // The catalogues are read from the mounted image. The C library keeps a catalogue mapped for the rest of the
    // process, which keeps the file system busy, so a process of its own translates.
    pid_t translator = fork();
    // The result travels as the exit code. _exit skips the exit handlers and the flushing of stdio
    // buffers inherited from the parent, whose text would otherwise be written twice.
    if (translator == 0) {
      bool bound = bindTranslations();
      setThreadLanguage("de_DE.UTF-8");
      _exit(bound && std::string(getmuText("System Status")) == "Systemstatus" ? 0 : 1);
    }
    int status = -1;
    waitpid(translator, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no German text from the mounted catalogue";

    unmountRomFS();
    EXPECT_EQ(mountAt(point).device, "");
    // The mount point must be free as soon as unmountRomFS returns, but the device may follow a
    // little later. This call does the waiting, so isBound can be asked right after it.
    EXPECT_EQ(loopsOf(image, true), "");
    EXPECT_FALSE(loops_->isBound(0));
  });
}

TEST_F(RomfsMount, BusyImageLeavesTheTreeAtOnceAndItsDeviceWithTheLastUser) {
  if (std::string(PVZ_SIM_ROMFS_IMAGE).empty()) GTEST_SKIP() << "the build made no simulation ROM image";
  if (!kernelHasFileSystem(PVZ_SIM_ROMFS_TYPE)) GTEST_SKIP() << "this kernel has no " PVZ_SIM_ROMFS_TYPE;
  placeImage(PVZ_SIM_ROMFS_IMAGE);
  const std::string point = path("/romfs");

  RUN_IN_CHILD(true, [&] {
    setRootPrefix(root_.path());
    setRomFsType(PVZ_SIM_ROMFS_TYPE);
    StdoutCapture out(root_.file("stdout"));
    ASSERT_TRUE(installRomFS()) << out.text();
    // What a mapped catalogue does at tear-down: a user keeps the file system busy.
    int user = open((point + "/usb.ids").c_str(), O_RDONLY);
    ASSERT_GE(user, 0);
    unmountRomFS();
    // Must be checked while the file is still open: an ordinary umount would fail with EBUSY here.
    EXPECT_EQ(mountAt(point).device, "") << "a busy image still leaves the tree";
    close(user);
    for (int i = 0; i < 100 && loops_->isBound(0); ++i) usleep(20000);
    EXPECT_FALSE(loops_->isBound(0)) << "the loop device goes with the last user";
  });
}

TEST_F(RomfsMount, UpdateTakenOverAtUnmountIsMountedByTheRetryOnTheNextDevice) {
  if (!kernelHasFileSystem(PVZ_SIM_ROMFS_TYPE)) GTEST_SKIP() << "this kernel has no " PVZ_SIM_ROMFS_TYPE;
  // Two small images told apart by one file.
  for (const char* which : {"first", "second"}) {
    std::string stage = root_.file(std::string("stage-") + which);
    ShellRun made = runShell("mkdir -p '" + stage + "' && echo " + which + " > '" + stage + "/which' && " +
                             PVZ_SOURCE_DIR "/tools/make-romfs-image " PVZ_SIM_ROMFS_TYPE " '" + stage + "' '" +
                             root_.file(std::string("image-") + which) + "'");
    if (made.status != 0) GTEST_SKIP() << "cannot pack a " PVZ_SIM_ROMFS_TYPE " image here: " << made.output;
  }
  placeImage(root_.file("image-first"));
  const std::string point = path("/romfs");

  RUN_IN_CHILD(true, [&] {
    setRootPrefix(root_.path());
    setRomFsType(PVZ_SIM_ROMFS_TYPE);
    StdoutCapture out(root_.file("stdout"));
    ASSERT_TRUE(installRomFS()) << out.text();
    EXPECT_EQ(readWholeFile(point + "/which"), "first\n");

    // The update arrives while the first image is mounted, so unmountRomFS is the call that puts
    // it in place for the next installRomFS.
    ASSERT_EQ(runShell("cp '" + root_.file("image-second") + "' '" + path("/tmp/tmp.cramfs") + "'").status, 0);
    unmountRomFS();
    EXPECT_FALSE(exists(path("/tmp/tmp.cramfs")));
    EXPECT_FALSE(exists(path("/flash/live.cramfs")));

    ASSERT_TRUE(installRomFS()) << out.text();
    EXPECT_EQ(mountAt(point).device, path("/dev/loop1"));
    EXPECT_EQ(readWholeFile(point + "/which"), "second\n");
    unmountRomFS();
    EXPECT_EQ(loopsOf(path("/tmp/pvz.cramfs"), true), "");
  });
}

// The device's cramfs image on a kernel without cramfs: bound, refused by mount, let go, and the retry after
// unmountRomFS takes the next loop device the same way.
TEST_F(RomfsMount, CramfsImageFailsToMountAndTheRetryUsesTheNextDevice) {
  if (std::string(PVZ_CRAMFS_IMAGE).empty()) GTEST_SKIP() << "mkfs.cramfs is missing: the build made no cramfs image";
  if (kernelHasFileSystem("cramfs")) GTEST_SKIP() << "this kernel mounts cramfs, so the image would not fail";
  placeImage(PVZ_CRAMFS_IMAGE);
  const std::string image = path("/tmp/pvz.cramfs");

  RUN_IN_CHILD(true, [&] {
    setRootPrefix(root_.path());
    setRomFsType("cramfs");
    StdoutCapture out(root_.file("stdout"));
    EXPECT_FALSE(installRomFS());
    // A failed mount must also undo its loop binding, before unmountRomFS is called.
    EXPECT_EQ(loopsOf(image, true), "");
    EXPECT_FALSE(loops_->isBound(0));

    unmountRomFS();
    // The mount's own reason, not that of undoing the binding after it.
    int error = 0;
    EXPECT_FALSE(installRomFS(&error));
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(loopsOf(image, true), "");
    EXPECT_FALSE(loops_->isBound(1));
    EXPECT_EQ(mountAt(path("/romfs")).device, "");
    EXPECT_EQ(out.text(),
              "installRomFS (/tmp/tmp.cramfs)...\n"
              "mounting /dev/loop0 to /romfs failed:No such device\n"
              "installRomFS (/tmp/tmp.cramfs)...\n"
              "mounting /dev/loop1 to /romfs failed:No such device\n");
  });
}

}  // namespace
