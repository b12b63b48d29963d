// The FAT check of a card: its boot sector is tested against the geometry of the device, the FAT32 backup boot
// sector and FSINFO sector are compared, and the volume label is written into the boot sector and the root
// directory. Every change waits in a list until the whole check has passed, so that a failed check writes nothing.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/wallclock.h"
#include "maint/sdcard.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr unsigned long FAT32_MIN_CLUSTERS = 65525;
constexpr unsigned long FAT12_MAX_CLUSTERS = 4084;
constexpr unsigned long FAT16_MAX_CLUSTERS = 65524;
constexpr uint32_t FSINFO_LEAD = 0x41615252;
constexpr uint32_t FSINFO_STRUCT = 0x61417272;
constexpr uint16_t SECTOR_SIGNATURE = 0xAA55;
constexpr size_t DIR_ENTRY = 32;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

// FAT fields are little-endian and can sit at odd offsets such as 11 and 17, so they are put
// together byte by byte instead of being read through a wider pointer.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Owns one descriptor and closes it on each way out of checkFatVolume. Copying is barred because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct Change {
  uint64_t position;
  std::vector<uint8_t> data;
};

// The device as the check sees it: reads stay inside its size and see the queued changes laid over the data.
class Volume {
 public:
  Volume(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t size() const { return size_; }

  bool read(uint64_t position, size_t length, std::vector<uint8_t>* out) const {
    // Comparing length with size_ - position, once position is known to be in range, avoids the
    // sum position + length, which a huge position could wrap round.
    if (position > size_ || length > size_ - position) return false;
    out->assign(length, 0);
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, out->data() + done, length - done, static_cast<off_t>(position + done));
      // pread may deliver less than asked, so the loop goes on from done. An interrupted call is
      // repeated; an error or an early end of data fails the whole read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    // Changes are laid over in the order they were queued, so where two overlap the later one
    // shows, as it would after apply.
    for (const Change& change : changes_) overlay(change, position, out);
    return true;
  }

  void queue(uint64_t position, const uint8_t* data, size_t length) {
    changes_.push_back(Change{position, std::vector<uint8_t>(data, data + length)});
  }

  void apply() const {
    for (const Change& change : changes_) write(change);
  }

 private:
  static void overlay(const Change& change, uint64_t position, std::vector<uint8_t>* out) {
    const uint64_t end = position + out->size();
    const uint64_t changeEnd = change.position + change.data.size();
    const uint64_t from = std::max(position, change.position);
    const uint64_t to = std::min(end, changeEnd);
    // A read of 512 bytes at 1024 and a change of 64 bytes at 1500 share 1500 to 1536, so 36 bytes
    // go to offset 476 of the result. Ranges that do not meet end here.
    if (from >= to) return;
    std::memcpy(out->data() + (from - position), change.data.data() + (from - change.position), to - from);
  }

  void write(const Change& change) const {
    const long position = static_cast<long>(change.position);
    const int length = static_cast<int>(change.data.size());
    if (::lseek(fd_, static_cast<off_t>(change.position), SEEK_SET) != static_cast<off_t>(change.position)) {
      fprintf(stderr, "Seek to %ld failed: %m\n  Did not write %d bytes.\n", position, length);
      return;
    }
    const ssize_t n = ::write(fd_, change.data.data(), change.data.size());
    if (n < 0) {
      fprintf(stderr, "Writing %d bytes at %ld ret:%d failed:%m\n", length, position, static_cast<int>(n));
      return;
    }
    if (n != length) fprintf(stderr, "Wrote %d bytes instead of %d bytes at %ld.\n", static_cast<int>(n), length, position);
  }

  int fd_;
  uint64_t size_;
  std::vector<Change> changes_;
};

// The st_size of a block device does not give its capacity, so the kernel is asked for it. A
// regular file is accepted as an image; other kinds of file are refused.
bool deviceSize(int fd, uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) return ::ioctl(fd, BLKGETSIZE64, size) == 0;
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// readGeometry fills all of this but rootCluster and entryBits. checkFat32 or checkOpenVolume sets
// entryBits, and that must happen before fatHoldsEveryCluster divides by it.
struct Geometry {
  uint32_t sectorSize = 0;
  uint64_t clusterSize = 0;
  unsigned fats = 0;
  uint32_t reserved = 0;
  uint32_t rootEntries = 0;
  uint64_t fatLength = 0;  // sectors
  uint64_t rootStart = 0;  // bytes
  uint64_t dataStart = 0;  // bytes
  unsigned long clusters = 0;
  bool fat32 = false;
  uint32_t rootCluster = 0;
  unsigned entryBits = 0;
};

// Step by step as the boot sector names it; false where it cannot describe a file system on this device.
bool readGeometry(const std::vector<uint8_t>& boot, const Volume& volume, Geometry* g) {
  g->sectorSize = le16(&boot[11]);
  if (g->sectorSize == 0 || g->sectorSize % SECTOR != 0) return false;
  // Byte 13 counts sectors per cluster: 8 sectors of 512 bytes give 4096. Zero is refused because
  // clusterSize is a divisor below.
  g->clusterSize = static_cast<uint64_t>(g->sectorSize) * boot[13];
  if (g->clusterSize == 0) return false;
  g->fats = boot[16];
  if (g->fats != 1 && g->fats != 2) return false;
  uint64_t total = le16(&boot[19]);
  if (total == 0) total = le32(&boot[32]);
  // With a total of 1, rounding down to an even number would give 0 and the subtraction would
  // wrap. A total of 1001 is rounded to 1000, so lastSector is 999.
  if (total < 2) return false;
  const uint64_t lastSector = (total & ~uint64_t{1}) - 1;
  // The whole last sector must lie on the device: an image file would let a seek go anywhere.
  if ((lastSector + 1) * g->sectorSize > volume.size()) return false;

  const uint16_t fat16Length = le16(&boot[22]);
  const uint32_t fat32Length = le32(&boot[36]);
  // On FAT12 and FAT16 other fields lie at offset 36, so the 32-bit length counts only when the
  // 16-bit one is zero. If both are zero, fatLength stays 0 and the volume is refused later, since
  // such a table holds no entries.
  g->fatLength = fat16Length ? fat16Length : fat32Length;
  g->fat32 = fat16Length == 0 && fat32Length != 0;
  g->reserved = le16(&boot[14]);
  g->rootEntries = le16(&boot[17]);
  g->rootStart = static_cast<uint64_t>(g->reserved) * g->sectorSize + g->fats * g->fatLength * g->sectorSize;
  const uint64_t rootEnd = g->rootStart + static_cast<uint64_t>(g->rootEntries) * DIR_ENTRY;
  // Rounded up to a whole sector. With 512-byte sectors, 1 reserved sector, two FATs of 250
  // sectors and 512 root entries, rootStart is 501 * 512 = 256512, the root area takes 16384 bytes
  // and dataStart is 272896.
  g->dataStart = (rootEnd + g->sectorSize - 1) / g->sectorSize * g->sectorSize;
  const uint64_t fsBytes = total * g->sectorSize;
  // The comparison keeps the unsigned subtraction from wrapping when the tables take up the whole
  // volume. A partial cluster at the end is not counted.
  g->clusters = fsBytes > g->dataStart ? static_cast<unsigned long>((fsBytes - g->dataStart) / g->clusterSize) : 0;
  return true;
}

void printDifferences(const std::vector<uint8_t>& boot, const std::vector<uint8_t>& backup) {
  puts("There are differences between boot sector and its backup.");
  printf("Differences: (offset:original/backup)\n  ");
  size_t column = 2;
  bool first = true;
  for (size_t i = 0; i < SECTOR; ++i) {
    if (boot[i] == backup[i]) continue;
    char entry[32];
    snprintf(entry, sizeof entry, "%s%u:%02x/%02x", first ? "" : ", ", static_cast<unsigned>(i), boot[i], backup[i]);
    const size_t length = strlen(entry);
    if (column + length > 78) {
      printf("\n  ");
      column = 2;
    }
    fputs(entry, stdout);
    column += length;
    first = false;
  }
  printf("\n");
  puts("  Not automatically fixing this.");
}

// Fails only when the named backup sector cannot be read; a missing or differing backup is
// reported and the check goes on.
bool checkBackupSector(const std::vector<uint8_t>& boot, const Volume& volume, const Geometry& g) {
  const uint16_t backupSector = le16(&boot[50]);
  if (backupSector == 0) {
    puts("There is no backup boot sector.");
    // Whether to make one is left open: the message tells, nothing is written.
    puts(g.reserved <= 2 ? "And there is no space for creating one!" : "  Auto-creating backup boot block.");
    return true;
  }
  std::vector<uint8_t> backup;
  // The sector number counts in the volume's own sectors, though 512 bytes are compared: sector 6
  // of a volume with 4096-byte sectors is read at 24576.
  if (!volume.read(static_cast<uint64_t>(backupSector) * g.sectorSize, SECTOR, &backup)) return false;
  if (backup != boot) printDifferences(boot, backup);
  return true;
}

// Tests the three signatures and not the counts between them. A sector with a bad signature is
// replaced as a whole through the queue, so nothing reaches the device if a later check fails.
bool checkFsInfo(const std::vector<uint8_t>& boot, Volume* volume, const Geometry& g) {
  const uint16_t infoSector = le16(&boot[48]);
  if (infoSector == 0) {
    puts("No FSINFO sector");
    puts("  Not automatically creating it.");
    return true;
  }
  const uint64_t position = static_cast<uint64_t>(infoSector) * g.sectorSize;
  std::vector<uint8_t> info;
  if (!volume->read(position, SECTOR, &info)) return false;
  const bool leadOk = le32(&info[0]) == FSINFO_LEAD;
  const bool structOk = le32(&info[484]) == FSINFO_STRUCT;
  const bool trailOk = le16(&info[510]) == SECTOR_SIGNATURE;
  if (leadOk && structOk && trailOk) return true;
  puts("FSINFO sector has bad magic number(s):");
  if (!leadOk) printf("  Offset %lu: 0x%08x != expected 0x%08x\n", 0ul, le32(&info[0]), FSINFO_LEAD);
  if (!structOk) printf("  Offset %lu: 0x%08x != expected 0x%08x\n", 484ul, le32(&info[484]), FSINFO_STRUCT);
  if (!trailOk) printf("  Offset %lu: 0x%04x != expected 0x%04x\n", 510ul, le16(&info[510]), SECTOR_SIGNATURE);
  puts("  Auto-correcting it.");
  uint8_t fresh[SECTOR] = {};
  put32(&fresh[0], FSINFO_LEAD);
  put32(&fresh[484], FSINFO_STRUCT);
  // In the FAT format all ones mean that the number of free clusters is unknown, and the 2 after
  // it is the first data cluster, as the place to start looking for a free one.
  put32(&fresh[488], 0xFFFFFFFFu);
  put32(&fresh[492], 2);
  put16(&fresh[510], SECTOR_SIGNATURE);
  volume->queue(position, fresh, sizeof fresh);
  return true;
}

// Needs a root directory from either place: a cluster chain, or the fixed area when rootCluster is
// 0. Having both, or too few clusters, brings only a warning.
bool checkFat32(const std::vector<uint8_t>& boot, Volume* volume, Geometry* g) {
  g->rootCluster = le32(&boot[44]);
  if (g->rootCluster != 0 && g->rootEntries != 0) {
    puts("Warning: FAT32 root dir is in a cluster chain, but a separate root dir\n"
         "  area is defined. Cannot fix this easily.");
  }
  if (g->rootCluster == 0) {
    if (g->rootEntries == 0) return false;
    puts("Warning: FAT32 root dir not in cluster chain! Compatibility mode...");
  }
  if (g->clusters < FAT32_MIN_CLUSTERS) {
    printf("Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
           "  but has only %lu clusters, less than the required minimum of %d.\n"
           "  This may lead to problems on some systems.\n",
           g->clusters, static_cast<int>(FAT32_MIN_CLUSTERS));
  }
  if (!checkBackupSector(boot, *volume, *g)) return false;
  if (!checkFsInfo(boot, volume, *g)) return false;
  g->entryBits = 32;
  return true;
}

// The first two table entries belong to no cluster. A FAT12 table of 12 sectors of 512 bytes has
// 49152 bits, or 4096 entries, enough for 4094 clusters. Testing for 2 first keeps the subtraction
// from wrapping.
bool fatHoldsEveryCluster(const Geometry& g) {
  const uint64_t entries = g.fatLength * g.sectorSize * 8 / g.entryBits;
  return entries >= 2 && entries - 2 >= g.clusters;
}

// FAT date and time fields of a local time; the format starts at 1980 and ends in 2107.
void putTimestamp(uint8_t* entry, const struct tm& when) {
  int year = when.tm_year + 1900;
  struct tm t = when;
  if (year < 1980) {
    year = 1980;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
  } else if (year > 2107) {
    year = 2107;
  }
  // Seconds are stored halved to fit five bits: 13:45:30 gives 15 | 45 << 5 | 13 << 11 = 28079.
  // The year has seven bits, so 2107 - 1980 = 127 is the largest that fits.
  put16(&entry[22], static_cast<uint16_t>(t.tm_sec / 2 | t.tm_min << 5 | t.tm_hour << 11));
  put16(&entry[24], static_cast<uint16_t>((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday));
}

// The root directory's volume entry, or the free entry that ends it; false when the directory cannot be read.
bool queueVolumeEntry(Volume* volume, const Geometry& g, const char* label, time_t now) {
  uint64_t start = g.rootStart;
  uint64_t length = static_cast<uint64_t>(g.rootEntries) * DIR_ENTRY;
  if (g.fat32 && g.rootCluster != 0) {
    if (g.rootCluster < 2) return false;
    // Data clusters are numbered from 2, so cluster 2 lies at dataStart and cluster 5 three
    // clusters further on. One cluster of the directory is read; the chain is not followed through
    // the FAT.
    start = g.dataStart + (static_cast<uint64_t>(g.rootCluster) - 2) * g.clusterSize;
    length = g.clusterSize;
  }
  std::vector<uint8_t> dir;
  if (!volume->read(start, static_cast<size_t>(length), &dir)) return false;
  for (size_t at = 0; at + DIR_ENTRY <= dir.size(); at += DIR_ENTRY) {
    const uint8_t first = dir[at];
    const uint8_t attr = dir[at + 11];
    const bool freeEnd = first == 0 && attr == 0;
    if (!freeEnd) {
      // A long-name entry has the volume bit set as well, so it must be passed over before that
      // bit is tested. Deleted entries start with 0xE5, which is not printable in the C locale,
      // and are passed over too.
      if (attr == ATTR_LONG_NAME || attr == 0 || !isprint(first)) continue;
      if (!(attr & ATTR_VOLUME)) continue;
    }
    // The entry is built from zeros, so an old volume entry keeps nothing but its place; its start
    // cluster and size become 0.
    uint8_t entry[DIR_ENTRY] = {};
    std::memcpy(entry, label, 11);
    entry[11] = ATTR_VOLUME;
    struct tm local {};
    if (localtime_r(&now, &local)) putTimestamp(entry, local);
    volume->queue(start + at, entry, sizeof entry);
    return true;
  }
  // A directory without a volume entry or a free end in the part read is no failure: the label
  // then stands in the boot sector alone.
  return true;
}

// The byte 0x29 says that serial number, label and type text follow. Where it is missing, the
// serial number becomes 0 and the type is filled in, since those bytes held no such fields; where
// it is present, both are kept and just the label changes.
void stampBootSector(std::vector<uint8_t>* boot, const Geometry& g, const char* label) {
  const size_t signature = g.fat32 ? 66 : 38;
  uint8_t* b = boot->data();
  if (b[signature] != 0x29) {
    b[signature] = 0x29;
    put32(&b[signature + 1], 0);
    const char* type = g.fat32 ? "FAT32   " : g.entryBits == 12 ? "FAT12   " : "FAT16   ";
    std::memcpy(&b[g.fat32 ? 82 : 54], type, 8);
  }
  std::memcpy(&b[g.fat32 ? 71 : 43], label, 11);
}

// The order matters: geometry first, then the FAT type, which sets entryBits, then the table size.
// Only after these is the label padded and the boot sector stamped in memory, so checkFat32
// compares the backup with the sector as it was read.
int checkOpenVolume(Volume* volume, char* label) {
  std::vector<uint8_t> boot;
  if (!volume->read(0, SECTOR, &boot)) return 0;
  Geometry g;
  if (!readGeometry(boot, *volume, &g)) return 0;
  if (g.fat32) {
    if (!checkFat32(boot, volume, &g)) return 0;
  } else {
    g.entryBits = g.clusters <= FAT12_MAX_CLUSTERS ? 12 : 16;
    if (g.clusters > FAT16_MAX_CLUSTERS) return 0;
  }
  if (!fatHoldsEveryCluster(g)) return 0;
  // Sixteen entries of 32 bytes fill 512 bytes, so the fixed root area must take up whole units of
  // that size. FAT32 volumes normally have 0 here, which passes.
  if (g.rootEntries % 16 != 0) return 0;

  const size_t given = strlen(label);
  // checkFatVolume has already limited the label to 11 characters; a longer one would make this
  // count wrap. "ABC_SD" gets five blanks.
  std::memset(label + given, ' ', 11 - given);
  label[11] = '\0';
  stampBootSector(&boot, g, label);
  volume->queue(0, boot.data(), boot.size());
  const uint16_t backupSector = le16(&boot[50]);
  // On FAT12 and FAT16 the label covers bytes 43 to 53, so the two bytes at 50 are characters
  // there and no sector number.
  if (g.fat32 && backupSector != 0) {
    volume->queue(static_cast<uint64_t>(backupSector) * g.sectorSize, boot.data(), boot.size());
  }
  // This is the last step that can refuse the volume, so it must come before apply, which sends
  // the queue to the device.
  if (!queueVolumeEntry(volume, g, label, wallClockNow())) return 0;
  volume->apply();
  return 1;
}

}  // namespace

int checkFatVolume(const char* devicePath, char* label) {
  if (strlen(label) > 11) {
    fputs("makelabel: labels can be no longer than 11 characters\n", stderr);
    return 0;
  }
  Fd fd(::open(devicePath, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  uint64_t size = 0;
  if (!deviceSize(fd.get(), &size)) return 0;
  Volume volume(fd.get(), size);
  if (!checkOpenVolume(&volume, label)) return 0;
  // The descriptor is closed by hand because close can report an error, which then makes the check
  // fail; release keeps the destructor from closing it again.
  return ::close(fd.release()) == 0 ? 1 : 0;
}
