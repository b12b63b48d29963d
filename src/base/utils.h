// Shared utilities: time texts, the millisecond clock, random texts and the mail TAN, base64, HTML escaping, the
// chunked password hash, small file functions, directory lists and the restart banner.
//
// File functions take paths as they are; only functions that name a device path themselves ("/dev/rtc0",
// "/tmp/temp.XXXXXX") map it through rootPath.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class DataBuffer;
class P3List;

// ---- time and date texts

// Milliseconds since the base second; reset makes the current second the base first.
int64_t msClock(bool reset);
// "%3d/%02d/%02d" days/hours/minutes of ticks (10 ms), with ".%02d" seconds when asked.
std::string formatUptime(uint64_t ticks, bool withSeconds);
// Local time "%04d-%02d-%02d %02d:%02d:%02d"; before 2016 the time elapsed since 1970-01-01; "" when the local
// time cannot be had.
std::string formatDateTime(time_t when);
// Local time of when into out; false when it cannot be had. Reentrant.
bool localTime(time_t when, struct tm* out);
// Sets the hardware clock "/dev/rtc0"; false when the device cannot be opened or refuses.
bool writeRtc(const struct tm& fields);

// ---- text functions

int hexByte(const char* text);
int strncaseCompare(const char* a, const char* b, int n);
int encodeSpaces(const char* source, char* target, int size);
int htmlEscape(const char* source, char* target, int size);
uint32_t loadWord(const void* pointer);
// The third column (extra text) of the list parameter's current row; "" without a current row.
std::string listParamExtra(const P3List* list);

// ---- random texts and the mail TAN

// n characters of 0-9, A-Z, a-z from the cryptographic random source (no terminator).
void randomAlnum(char* buffer, int n);
constexpr int MAIL_TAN_SIZE = 24;
// The TAN of the mail commands until the notification task makes the first one: a build setting.
#ifndef PVZ_MAIL_TAN_INITIAL
#define PVZ_MAIL_TAN_INITIAL "ZeTAK"
#endif
constexpr char MAIL_TAN_INITIAL[] = PVZ_MAIL_TAN_INITIAL;
extern char mailTan[MAIL_TAN_SIZE];
// 16 random characters and a terminator into buffer (at least 17 bytes), or into mailTan when null.
void newTan(char* buffer);

// ---- base64 (RFC 4648 alphabet)

int base64Encode(const uint8_t* source, int length, char* target, int size, int firstColumn);
int base64Decode(const char* text, uint8_t* target, int size);
// The value 0..63 of one character of the alphabet; -1 for any other character.
int base64Value(char c);

// ---- hashed text parameters

// The hash's form: the salt, then for every started piece of 8 characters the 11 characters that follow the salt
// in the DES crypt of that piece alone.
struct ChunkedCryptHash {
  static constexpr char SALT[] = "Vk";
  static constexpr size_t PIECE = 8;
  static constexpr size_t PIECE_HASH = 11;
  // Characters of the hash of a length-character text, without the terminator.
  static constexpr size_t hashLength(size_t length) { return 2 + PIECE_HASH * ((length + PIECE - 1) / PIECE); }
};

constexpr int CRYPT_PASSWORD_MAX = 32;
constexpr int CRYPT_HASH_SIZE = ChunkedCryptHash::hashLength(CRYPT_PASSWORD_MAX) + 1;
// target holds CRYPT_HASH_SIZE bytes; false when length is above 32.
bool makeCryptPassword(const char* password, int length, char* target);
// The hash of the password; empty when length is below 1 or above 32.
std::string newCryptPassword(const char* password, int length);
// length -1: up to the terminator.
bool matchCryptPassword(const char* password, int length, const char* hash);

// ---- files

// Size in bytes, 1 for a directory, -1 when missing. timeText gets the status change time "%Y-%m-%d %H:%M";
// archiveBit the FAT archive attribute.
long long fileSize(const char* path, char* timeText = nullptr, int timeTextSize = 0, int* archiveBit = nullptr);
// The IEEE 802.3 reflected CRC-32 register, continued from running, without the final inversion.
uint32_t crc32Update(uint32_t running, const void* data, size_t length);
// Copies source to target (0600 when private or the source is readable by others, else 0644 for a new target);
// crc gets the CRC-32 (register from 0, no final inversion) of the copied bytes.
bool copyFile(const char* source, const char* target, bool isPrivate, uint32_t* crc = nullptr);
// The whole file into content, read to its end; false with errno set when it cannot be read or holds more than
// limit bytes (EFBIG).
bool readFileWhole(const char* path, std::string* content, size_t limit);
bool readNumberFile(long* out, const char* path, bool hexadecimal);
// At most size - 1 bytes, cut at the first newline, terminated.
bool readTextFile(char* buffer, int size, const char* path);
// The last line (with its line end) of the last length - 1 bytes of the file, terminated; buffer holds length bytes.
bool readLastLine(int fd, char* buffer, int length);
// An unnamed temporary file under "/tmp"; -1 on failure.
int openAnonymousTemp();
// Makes the directory and its missing parents with the mode, whatever the process's file-mode mask; true when it
// is a directory afterwards.
bool makeDirectoryPath(const char* path, mode_t mode);
// Writes the whole text crash-safely: a new file beside the old one (with the mode), flushed, renamed over it, and
// the directory flushed. A reader sees the old text or the new, never a part. 0, or -1 with errno set, the old file untouched and *failedStep (when given) naming the step
// that failed ("open", "set the mode of", "write", "flush", "close", "replace"). One temporary name serves a path,
// so two writers of the same path must not overlap; a temporary left by a crash is written over by the next call.
// On a file system without file modes (a FAT card) fileModes is false: the file takes the mode of the mount, since
// such a file system refuses every change of mode.
int replaceFileAtomically(const std::string& path, const std::string& content, bool fileModes = true,
                          const char** failedStep = nullptr, mode_t mode = 0600);
bool isSymlinkToSame(const char* a, const char* b);
bool isBlocking(int fd);
bool setNonBlocking(int fd, bool on);

// ---- directory lists

// Filter of a list: true keeps the entry.
using DirFilter = bool (*)(const struct dirent* entry);
bool noDotEntries(const struct dirent* entry);
// The error callback of glob: reports and lets the search go on.
int globErr(const char* path, int error);

// A directory's entries, read through a directory descriptor. The list holds its lock from a scan until release,
// so one list object serves one thread at a time.
class DirList {
 public:
  explicit DirList(DirFilter filter = nullptr);
  ~DirList();
  DirList(const DirList&) = delete;
  DirList& operator=(const DirList&) = delete;

  // Number of entries, 0 when the directory cannot be read.
  int scan(const char* directory);
  int scanDirsFirst(const char* directory);
  int scanNewestFirst(const char* directory);
  void release();
  // Removes the directory's entries (only the empty files with onlyEmpty); true when it had entries.
  bool deleteFiles(const char* directory, bool onlyEmpty);

  int count() const { return count_; }
  const char* name(int index) const;
  bool isDirectory(int index) const;

 private:
  enum class Order { NONE, DIRS_FIRST, NEWEST_FIRST };
  struct Entry {
    std::string name;
    bool directory = false;
    struct timespec changed = {};
  };
  int scanOrdered(const char* directory, Order order);
  void lock();
  bool heldHere() const { return owner_.load() == pthread_self(); }

  DirFilter filter_;
  std::vector<Entry> entries_;
  int count_ = -1;
  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{0};  // the thread that holds the list, 0 when none
};

// The name of entry index, null outside 0..count-1.
const char* dirEntryName(const DirList& list, int index);

// ---- restart banner

bool appendRestartBanner(DataBuffer* buffer, const char* title);
