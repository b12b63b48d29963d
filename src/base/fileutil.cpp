/*
 * Reads, measures, copies and replaces files with plain POSIX calls. Readers go through readUpTo,
 * which gathers short reads until the buffer is full or the file ends, so a result shorter than
 * asked means end of file; copyFile and replaceFileAtomically write through a writeAll overload
 * that finishes short writes. Calls broken off by a signal are repeated in these loops. The
 * functions keep no state between calls, and most report failure by their return value, often with
 * errno still telling the cause.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/rootpath.h"
#include "base/uniquefd.h"
#include "base/utils.h"

namespace {

constexpr int COPY_PIECE = 4096;

// Entry n is the effect of eight single-bit steps on the byte n, lowest bit first. For n = 128
// seven shifts bring the bit down to 1, and the eighth step turns it into 0xEDB88320.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crcTable = makeCrcTable();

bool writeAll(int fd, const uint8_t* data, ssize_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

// Reads up to size bytes; -1 on error.
ssize_t readUpTo(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

// A directory counts as size 1, so a result of 1 alone does not prove a one-byte file. The time is
// the inode's change time in local time, and becomes an empty text when it does not fit.
long long fileSize(const char* path, char* timeText, int timeTextSize, int* archiveBit) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (timeText && timeTextSize > 0) {
    struct tm changed;
    if (!localtime_r(&st.st_ctime, &changed) || strftime(timeText, timeTextSize, "%Y-%m-%d %H:%M", &changed) == 0)
      timeText[0] = '\0';
  }
  // The attribute request exists on FAT file systems only. When it fails, *archiveBit keeps the
  // caller's value and the size is still returned, so the caller must preset it.
  if (archiveBit) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    uint32_t attributes = 0;
    if (!fd || ioctl(fd.get(), FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0)
      perror("fileSize");
    else
      *archiveBit = (attributes & ATTR_ARCH) ? 1 : 0;
  }
  return S_ISDIR(st.st_mode) ? 1 : static_cast<long long>(st.st_size);
}

// Nothing is inverted on entry or exit, so data may be cut anywhere: passing each result into the
// next call gives the same value as one call over the whole.
uint32_t crc32Update(uint32_t running, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) running = crcTable[(running ^ bytes[i]) & 0xff] ^ (running >> 8);
  return running;
}

bool copyFile(const char* source, const char* target, bool isPrivate, uint32_t* crc) {
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0) return false;
  const mode_t mode = (isPrivate || (st.st_mode & S_IROTH)) ? 0600 : 0644;
  // O_EXCL tells a new file from an existing one. Only a new one gets its mode set, by fchmod
  // because the umask may have cut the mode given to open; an existing target is emptied and keeps
  // its own mode.
  int created = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (created >= 0) fchmod(created, mode);
  UniqueFd out(created >= 0 ? created : open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return false;

  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[COPY_PIECE]);
  if (!piece) return false;
  uint32_t running = 0;
  for (;;) {
    const ssize_t n = read(in.get(), piece.get(), COPY_PIECE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (crc) running = crc32Update(running, piece.get(), n);
    if (!writeAll(out.get(), piece.get(), n)) return false;
  }
  // Stored only after the last piece, so a failed copy leaves the caller's value alone.
  if (crc) *crc = running;
  return true;
}

bool readFileWhole(const char* path, std::string* content, size_t limit) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  content->clear();
  char piece[COPY_PIECE];
  for (;;) {
    const ssize_t n = readUpTo(fd.get(), piece, sizeof piece);
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before the append, so content never grows past limit. With a limit of 4096, a file of
    // 4096 bytes passes and one of 4097 fails on its second piece, with the first 4096 bytes left
    // in content.
    if (content->size() + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    content->append(piece, static_cast<size_t>(n));
  }
}

bool readNumberFile(long* out, const char* path, bool hexadecimal) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[129];
  const ssize_t n = readUpTo(fd.get(), text, 128);
  if (n <= 0) return false;
  text[n] = '\0';
  if (text[n - 1] == '\n') text[n - 1] = '\0';
  char* end = nullptr;
  // strtol reports overflow only through errno, so it must be cleared first. Text after the digits
  // is accepted: "12 kB" gives 12.
  errno = 0;
  const long value = strtol(text, &end, hexadecimal ? 16 : 10);
  if (end == text || errno == ERANGE) return false;
  *out = value;
  return true;
}

// Keeps only the first line, cut to size - 1 bytes. An empty file succeeds with an empty text.
bool readTextFile(char* buffer, int size, const char* path) {
  if (size < 1) return false;
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const ssize_t n = readUpTo(fd.get(), buffer, size - 1);
  if (n < 0) return false;
  buffer[n] = '\0';
  buffer[strcspn(buffer, "\n")] = '\0';
  return true;
}

// Reads only the tail that fits the buffer. For "ab\ncd\n" and length 8 all 6 bytes are read, the
// search starts at index 4 and finds the newline at 2, and "cd\n" moves to the front, its own
// newline included.
bool readLastLine(int fd, char* buffer, int length) {
  if (length < 2) return false;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end <= 0) return false;
  const off_t want = end < length - 1 ? end : length - 1;
  if (lseek(fd, end - want, SEEK_SET) < 0) return false;
  const ssize_t n = readUpTo(fd, buffer, want);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The newline that ends the line before the final byte; without one the whole piece read is the line.
  int start = 0;
  for (int i = static_cast<int>(n) - 2; i >= 0; --i)
    if (buffer[i] == '\n') {
      start = i + 1;
      break;
    }
  // No line start was seen and the file has more before this piece, so the line may be cut off at
  // its front.
  if (start == 0 && n == want && want < end) return false;
  memmove(buffer, buffer + start, n - start + 1);
  return true;
}

int openAnonymousTemp() {
  std::string path = rootPath("/tmp/temp.XXXXXX");
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    perror("mkstemp");
    return -1;
  }
  // The name goes at once; the data lives until the last descriptor is closed, so no file stays
  // behind even after a crash.
  unlink(path.c_str());
  return fd;
}

static bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

static std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The new content goes to a temporary beside the target, which keeps the rename within one
// directory, and is flushed before the rename. Readers of path therefore find the old file or the
// complete new one. On failure the target is untouched and failedStep names the step.
int replaceFileAtomically(const std::string& path, const std::string& content, bool fileModes,
                          const char** failedStep, mode_t mode) {
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  const char* step = nullptr;  // the step that failed
  if (fd < 0) {
    step = "open";
  } else if (fileModes && fchmod(fd, mode) != 0) {  // a temporary left by a crash may have another mode
    step = "set the mode of";
  } else if (!writeAll(fd, content.data(), content.size())) {
    step = "write";
  } else if (fsync(fd) != 0) {
    step = "flush";
  }
  if (fd >= 0) {
    // close may overwrite errno, which must still describe the earlier step that failed.
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (step) {
      errno = saved;
    } else if (!closed) {
      step = "close";
    }
  }
  if (!step && rename(temp.c_str(), path.c_str()) != 0) step = "replace";
  if (step) {
    const int saved = errno;
    if (fd >= 0) unlink(temp.c_str());
    if (failedStep) *failedStep = step;
    errno = saved;
    return -1;
  }
  // Flushes the directory entry, so that the rename itself lasts through a power loss. Its result
  // is ignored because the new file is already in place.
  const int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

// Creates missing parents first by calling itself on the text before the last slash. For "a/b/"
// that call already makes "a/b", and the mkdir here then meets EEXIST, which counts as success if
// a directory is there. Directories that existed before keep their mode.
bool makeDirectoryPath(const char* path, mode_t mode) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
  const std::string text(path);
  const size_t slash = text.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectoryPath(text.substr(0, slash).c_str(), mode)) return false;
  if (mkdir(path, mode) != 0) return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  // The umask may have removed bits from the mode given to mkdir.
  return chmod(path, mode) == 0;
}

// lstat looks at the link itself, stat at what it leads to; device and inode together identify a
// file, whatever its path.
bool isSymlinkToSame(const char* a, const char* b) {
  struct stat link, target, other;
  if (lstat(a, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (stat(a, &target) != 0 || stat(b, &other) != 0) return false;
  return target.st_dev == other.st_dev && target.st_ino == other.st_ino;
}

bool isBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

bool setNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return false;
  return true;
}
