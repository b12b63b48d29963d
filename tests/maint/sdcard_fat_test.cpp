// The FAT check against file systems made by mkfs.fat and read back by fsck.fat and mtools: accepted layouts, the
// FAT32 backup and FSINFO reports, and hostile boot sectors that must be refused without a byte written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "maint/sdcard.h"
#include "support/testclock.h"
#include "support/testutil.h"

namespace {

// Just enough clusters for FAT32 with one sector per cluster.
constexpr int FAT32_KIB = 34000;

// Bytes to overwrite from a byte offset in the image, given in the order they lie there. FAT
// fields are little-endian, so {0xBC, 0x02} at offset 11 sets a sector size of 700.
struct Poke {
  size_t offset;
  std::vector<uint8_t> bytes;
};

// Starts at the highest offset, so the bytes BC 02 give 0x02BC. The size may be at most 4 to fit
// the result, and the caller keeps offset + size inside the image, as nothing here checks it.
uint32_t le(const std::string& image, size_t offset, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(image[offset + i]);
  return v;
}

// A file system image in a temporary folder that lives as long as the object. A constructor cannot
// use ASSERT, so a failed mkfs.fat is recorded as a test failure and made() tells the test to go
// no further with it.
class FatImage {
 public:
  FatImage(const std::string& mkfsArgs, int kib) : path_(dir_.file("card.img")) {
    // With -C mkfs.fat creates the file itself and takes its size in KiB; 2>&1 brings its
    // complaints into the failure text.
    const ShellRun run = runShell("mkfs.fat -C " + path_ + " " + std::to_string(kib) + " " + mkfsArgs + " 2>&1");
    made_ = run.status == 0;
    if (!made_) ADD_FAILURE() << run.output;
  }
  bool made() const { return made_; }
  const std::string& path() const { return path_; }
  std::string bytes() const {
    std::string image;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // An image that cannot be opened or measured comes back as an empty string.
    if (fd < 0 || ::fstat(fd, &st) != 0) return image;
    image.resize(static_cast<size_t>(st.st_size));
    EXPECT_EQ(::pread(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
    ::close(fd);
    return image;
  }
  void poke(const std::vector<Poke>& pokes) const {
    // Opened without O_TRUNC, so the bytes change in place and the image keeps its size.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Poke& p : pokes) {
      EXPECT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset)),
                static_cast<ssize_t>(p.bytes.size()));
    }
    ::close(fd);
  }
  // What independent readers make of the file system.
  ShellRun fsck() const { return runShell("fsck.fat -n " + path_ + " 2>&1"); }
  // MTOOLS_SKIP_CHECK turns off the sanity checks of mtools, so that the answer depends on the
  // label and not on the geometry.
  std::string mtoolsLabel() const { return runShell("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + path_ + " :: 2>&1").output; }

 private:
  // Declared before path_, because members are initialised in the order of their declaration and
  // path_ is built from it.
  TempDir dir_;
  std::string path_;
  bool made_ = false;
};

struct Checked {
  int result;
  std::string out;
  std::string err;
};

// Hands the check a writable copy of the label and captures both output streams. The copy is cut
// only after 63 characters, so the 12-character label of the refusal test arrives whole.
Checked check(const std::string& path, const char* label) {
  char buffer[64] = {};
  snprintf(buffer, sizeof buffer, "%s", label);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int result = checkFatVolume(path.c_str(), buffer);
  // Pushes out what stdio still buffers, so that the captured text is complete.
  fflush(stdout);
  fflush(stderr);
  Checked c{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return c;
}


// The other fields are found from labelAt: the extended boot signature 0x29 lies 5 bytes before
// it, and the type text 11 bytes behind. That gives 38 and 54 for FAT12 and FAT16 with the label
// at 43, and 66 and 82 for FAT32 with the label at 71.
struct AcceptedCase {
  const char* name;
  const char* mkfs;
  int kib;
  std::vector<Poke> pokes;
  size_t labelAt;      // in the boot sector
  const char* type;    // file system type text the boot sector holds afterwards
  std::string output;  // what the check prints
  // fsck.fat misses a backup boot sector the check leaves missing; mtools takes a FAT32 file system below the
  // cluster minimum for FAT16.
  bool readersAgree = true;
};

TEST(CheckFatVolume, AcceptsWhatMkfsMakesAndWritesTheLabelWhereReadersFindIt) {
  const std::vector<AcceptedCase> cases = {
      {"FAT12", "-F 12", 1440, {}, 43, "FAT12   ", ""},
      {"FAT16", "-F 16", 16384, {}, 43, "FAT16   ", ""},
      {"FAT16 one FAT", "-F 16 -f 1", 16384, {}, 43, "FAT16   ", ""},
      {"FAT16 2048-byte sectors", "-F 16 -S 2048 -s 1", 16384, {}, 43, "FAT16   ", ""},
      {"FAT32", "-F 32", FAT32_KIB, {}, 71, "FAT32   ", ""},
      {"FAT32 below the cluster minimum", "-F 32 -s 1", 8192, {}, 71, "FAT32   ",
       "Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
       "  but has only 16100 clusters, less than the required minimum of 65525.\n"
       "  This may lead to problems on some systems.\n", false},
      {"FAT32 one FAT", "-F 32 -f 1", FAT32_KIB, {}, 71, "FAT32   ", ""},
      // Without the extended boot signature the check sets it with serial 0 and the type text.
      {"FAT16 no extended signature", "-F 16 -r 512", 16384, {{38, {0}}, {54, {'X', 'X', 'X', 'X', 'X'}}}, 43,
       "FAT16   ", ""},
      {"FAT32 no FSINFO", "-F 32", FAT32_KIB, {{48, {0, 0}}, {6 * 512 + 48, {0, 0}}}, 71, "FAT32   ",
       "No FSINFO sector\n  Not automatically creating it.\n"},
      {"FAT32 no backup, room for one", "-F 32", FAT32_KIB, {{50, {0, 0}}}, 71, "FAT32   ",
       "There is no backup boot sector.\n  Auto-creating backup boot block.\n", false},
      {"FAT32 no backup, no room", "-F 32 -R 2 -b 0", FAT32_KIB, {{50, {0, 0}}}, 71, "FAT32   ",
       "There is no backup boot sector.\nAnd there is no space for creating one!\n", false},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FatImage image(c.mkfs, c.kib);
    if (!image.made()) continue;
    // The case without FSINFO also pokes the backup boot sector, at 6 * 512 + 48; otherwise the
    // check would print a difference between the two as well.
    image.poke(c.pokes);
    const Checked r = check(image.path(), "PVZ_SD");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.err, "");
    const std::string after = image.bytes();
    // The label field has 11 bytes and is padded with spaces, here five behind the six characters.
    EXPECT_EQ(after.substr(c.labelAt, 11), "PVZ_SD     ");
    EXPECT_EQ(after.substr(c.labelAt + 11, 8), c.type);
    EXPECT_EQ(static_cast<uint8_t>(after[c.labelAt - 5]), 0x29);
    if (c.readersAgree) {
      EXPECT_NE(image.mtoolsLabel().find("Volume label is PVZ_SD"), std::string::npos) << image.mtoolsLabel();
      const ShellRun fsck = image.fsck();
      EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
    if (std::string(c.name) == "FAT16 no extended signature") {
      EXPECT_EQ(le(after, 39, 4), 0u);
    }
    // The type text is tested first because only FAT32 has the backup sector number at 50; on
    // FAT12 and FAT16 that offset lies inside the label, bytes 43 to 53. The number is 0 where
    // there was no room for a backup.
    if (le(after, 82, 4) == le("FAT3", 0, 4) && le(after, 50, 2) != 0) {
      const size_t backup = le(after, 50, 2) * le(after, 11, 2);
      EXPECT_EQ(after.substr(backup, 512), after.substr(0, 512)) << "the backup boot sector follows the label";
    }
  }
}

TEST(CheckFatVolume, FAT32ReportsBackupDifferencesAndRepairsFsinfo) {
  FatImage image("-F 32", FAT32_KIB);
  ASSERT_TRUE(image.made());
  const size_t backup = 6 * 512;
  const size_t info = 512;
  // Two differing bytes in the backup, and an FSINFO sector with a bad lead and trail signature.
  image.poke({{backup + 3, {'Y'}}, {backup + 100, {0x77}}, {info, {1, 2, 3, 4}}, {info + 510, {0, 0}}});
  // Read after the pokes, which changed the backup only at these offsets: bytes 3 and 100 of the
  // main boot sector give the original half of each expected pair, and the poked 0x59 and 0x77 the
  // other half.
  const std::string before = image.bytes();
  const Checked r = check(image.path(), "CARD");
  EXPECT_EQ(r.result, 1);
  char diff[128];
  snprintf(diff, sizeof diff, "3:%02x/59, 100:%02x/77",
           static_cast<uint8_t>(before[3]), static_cast<uint8_t>(before[100]));
  EXPECT_EQ(r.out,
            "There are differences between boot sector and its backup.\n"
            "Differences: (offset:original/backup)\n  " + std::string(diff) + "\n  Not automatically fixing this.\n"
            "FSINFO sector has bad magic number(s):\n"
            "  Offset 0: 0x04030201 != expected 0x41615252\n"
            "  Offset 510: 0x0000 != expected 0xaa55\n"
            "  Auto-correcting it.\n");
  const std::string after = image.bytes();
  EXPECT_EQ(le(after, info, 4), 0x41615252u);
  EXPECT_EQ(le(after, info + 484, 4), 0x61417272u);
  // The sector is filled anew, not just given its signatures: the free count is all ones, which
  // means unknown, and the search for free clusters starts at 2, the first data cluster.
  EXPECT_EQ(le(after, info + 488, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(after, info + 492, 4), 2u);
  EXPECT_EQ(le(after, info + 510, 2), 0xAA55u);
  // The differences are reported as not fixed, yet the two sectors are equal at the end, because
  // writing the label also writes the backup.
  EXPECT_EQ(after.substr(backup, 512), after.substr(0, 512));
  EXPECT_EQ(image.fsck().status, 0) << image.fsck().output;
}

TEST(CheckFatVolume, LongDifferenceListsWrapBefore78Columns) {
  FatImage image("-F 32", FAT32_KIB);
  ASSERT_TRUE(image.made());
  // Forty differing bytes at offsets 300 to 339. An entry such as "339:00/ee" takes 11 characters
  // with its comma and space, about 440 in all, which needs at least six lines of 78.
  std::vector<uint8_t> junk(40, 0xEE);
  image.poke({{6 * 512 + 300, junk}});
  const Checked r = check(image.path(), "CARD");
  EXPECT_EQ(r.result, 1);
  const size_t start = r.out.find("Differences:");
  const size_t end = r.out.find("  Not automatically fixing this.");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string list = r.out.substr(start, end - start);
  size_t lines = 0;
  // Measures each line without its newline; a last line that has none ends at the end of the text.
  for (size_t at = 0, next; at < list.size(); at = next + 1, ++lines) {
    next = list.find('\n', at);
    if (next == std::string::npos) next = list.size();
    EXPECT_LE(next - at, 78u) << list;
  }
  EXPECT_GT(lines, 3u) << list;
  // The last differing offset must be there, so the list is wrapped and not cut off.
  EXPECT_NE(list.find("339:00/ee"), std::string::npos) << list;
}

struct RefusedCase {
  const char* name;
  const char* mkfs;
  int kib;
  std::vector<Poke> pokes;
  const char* label;
  const char* err;
  int keepKib = 0;  // the image cut to this size after mkfs.fat
};

TEST(CheckFatVolume, RefusesHostileBootSectorsWithoutWriting) {
  // The 16-bit sector count at 19 has to be zero for the 32-bit count at 32 to be used: 0x8100
  // there claims 33024 sectors, while 16384 KiB hold 32768. A reserved count of 0x7FFF leaves one
  // sector of that image, so the root directory lies past its end.
  const std::vector<RefusedCase> cases = {
      {"sector size 0", "-F 16", 16384, {{11, {0, 0}}}, "CARD", ""},
      {"sector size 700", "-F 16", 16384, {{11, {0xBC, 0x02}}}, "CARD", ""},
      {"cluster size 0", "-F 16", 16384, {{13, {0}}}, "CARD", ""},
      {"three FATs", "-F 16", 16384, {{16, {3}}}, "CARD", ""},
      {"no FAT", "-F 16", 16384, {{16, {0}}}, "CARD", ""},
      {"more sectors than the image", "-F 16", 16384, {{19, {0, 0}}, {32, {0x00, 0x81, 0, 0}}}, "CARD", ""},
      {"image shorter than its file system", "-F 16", 16384, {}, "CARD", "", 8192},
      {"sector count near 2^32", "-F 32", FAT32_KIB, {{32, {0xFF, 0xFF, 0xFF, 0xFF}}}, "CARD", ""},
      {"no sectors", "-F 12", 1440, {{19, {0, 0}}, {32, {0, 0, 0, 0}}}, "CARD", ""},
      {"FAT too short for the clusters", "-F 16", 16384, {{22, {1, 0}}}, "CARD", ""},
      {"more clusters than FAT16 holds", "-F 16 -s 4", 40000, {{13, {1}}}, "CARD", ""},
      {"root entries not a multiple of 16", "-F 16", 16384, {{17, {0x01, 0x02}}}, "CARD", ""},
      {"root directory past the image", "-F 16", 16384, {{14, {0xFF, 0x7F}}}, "CARD", ""},
      {"FAT32 without any root", "-F 32", FAT32_KIB, {{44, {0, 0, 0, 0}}}, "CARD", ""},
      {"FAT32 root cluster past the image", "-F 32", FAT32_KIB, {{44, {0, 0, 0, 0x40}}}, "CARD", ""},
      {"FAT32 root cluster 1", "-F 32", FAT32_KIB, {{44, {1, 0, 0, 0}}}, "CARD", ""},
      {"FAT32 backup sector past the image", "-F 32 -s 1", 8192, {{50, {0xFF, 0xFF}}}, "CARD", ""},
      {"FAT32 FSINFO past the image", "-F 32 -s 1", 8192, {{48, {0xFF, 0xFF}}}, "CARD", ""},
      {"label of 12 characters", "-F 12", 1440, {}, "ABCDEFGHIJKL",
       "makelabel: labels can be no longer than 11 characters\n"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FatImage image(c.mkfs, c.kib);
    // The constructor has already recorded the failure, so the remaining cases can still run.
    if (!image.made()) continue;
    image.poke(c.pokes);
    if (c.keepKib) {
      ASSERT_EQ(::truncate(image.path().c_str(), c.keepKib * 1024), 0);
    }
    // Taken after the pokes and the cut, so the comparison covers only what the check itself does.
    const std::string before = image.bytes();
    const Checked r = check(image.path(), c.label);
    EXPECT_EQ(r.result, 0) << r.out;
    // Bad file systems are refused with nothing on stderr; only the label that is too long has a
    // message.
    EXPECT_EQ(r.err, c.err);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both images of many megabytes on a
    // failure.
    EXPECT_TRUE(image.bytes() == before) << "the image was written";
  }
}

TEST(CheckFatVolume, RefusesWhatCannotBeOpened) {
  TempDir dir;
  EXPECT_EQ(check(dir.file("missing.img"), "CARD").result, 0);
  EXPECT_EQ(check(dir.path(), "CARD").result, 0);
  // A file of 100 bytes opens but is too short for a 512-byte boot sector.
  writeWholeFile(dir.file("short.img"), std::string(100, '\0'));
  EXPECT_EQ(check(dir.file("short.img"), "CARD").result, 0);
}

// The clock hook takes a plain function that cannot carry a value of its own, so the time for each
// case passes through this variable.
time_t fixedNow = 0;
time_t readFixedNow() { return fixedNow; }

TEST(CheckFatVolume, VolumeEntryGoesToTheExistingLabelOrFirstFreeSlotWithItsDate) {
  struct DateCase {
    const char* name;
    const char* mkfs;
    time_t now;
    uint16_t date;  // expected FAT date field; 0 to check the year only
  };
  const std::vector<DateCase> cases = {
      // 1970 is before the FAT epoch: the date is clamped to its first day.
      {"no label before, clock at 1970", "-F 16", 0, 0x0021},
      {"label entry replaced, clock in 2024", "-F 16 -n OLDNAME", 1718452800, 0},
      {"FAT32 root cluster", "-F 32 -n OLDNAME", 1718452800, 0},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixedNow = c.now;
    setTestWallClock(readFixedNow);
    // Character 3 of the arguments is the first digit behind "-F ", so '3' stands for FAT32.
    FatImage image(c.mkfs, c.mkfs[3] == '3' ? FAT32_KIB : 16384);
    if (!image.made()) continue;
    // A long-name entry and a deleted entry come first: neither may be taken for the label.
    const std::string before = image.bytes();
    const bool fat32 = c.mkfs[3] == '3';
    // The root directory begins right behind the reserved sectors and the FATs; on FAT32 this is
    // cluster 2, where mkfs.fat puts the root. The FAT length is the 32-bit field at 36 on FAT32
    // and the 16-bit field at 22 on FAT16.
    const size_t root = fat32 ? (le(before, 14, 2) + le(before, 16, 1) * le(before, 36, 4)) * 512
                              : (le(before, 14, 2) + le(before, 16, 1) * le(before, 22, 2)) * 512;
    const bool hadLabel = before[root + 11] == 0x08;
    std::vector<uint8_t> longName(32, 'a');
    // The attribute 0x0F of a long-name entry contains the label bit 0x08, so a test of that bit
    // alone would mistake it for a label.
    longName[11] = 0x0F;
    std::vector<uint8_t> deleted(32, 'b');
    // 0xE5 as the first byte marks a deleted entry, although its attribute still says label.
    deleted[0] = 0xE5;
    deleted[11] = 0x08;
    if (hadLabel) {
      image.poke({{root + 32, longName}});
    } else {
      image.poke({{root, longName}, {root + 32, deleted}});
    }
    const Checked r = check(image.path(), "NEWNAME");
    setTestWallClock(nullptr);
    EXPECT_EQ(r.result, 1);
    const std::string after = image.bytes();
    // With an old label the entry in the first slot is overwritten. Without one the long name and
    // the deleted entry fill the first two slots, and the label goes to the third, at root + 64:
    // the deleted slot is not used again.
    const size_t entry = hadLabel ? root : root + 64;
    EXPECT_EQ(after.substr(entry, 11), "NEWNAME    ");
    EXPECT_EQ(after[entry + 11], 0x08);
    const uint16_t date = static_cast<uint16_t>(le(after, entry + 24, 2));
    if (c.date) {
      // 0x0021 is year 0, month 1 and day 1, the first day of 1980.
      EXPECT_EQ(date, c.date);
    } else {
      // The top seven bits count years from 1980, so 2024 is stored as 44.
      EXPECT_EQ((date >> 9) + 1980, 2024);
    }
    // The second slot must keep its 32 bytes in either case: the long name where a label existed,
    // otherwise the deleted entry.
    EXPECT_EQ(after.substr(root + 32, 32), before.substr(0, 0) + (hadLabel ? std::string(longName.begin(), longName.end())
                                                                           : std::string(deleted.begin(), deleted.end())));
    EXPECT_NE(image.mtoolsLabel().find("Volume label is NEWNAME"), std::string::npos) << image.mtoolsLabel();
  }
}

}  // namespace
