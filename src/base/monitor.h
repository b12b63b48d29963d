// The device's own log: dated lines tagged with categories, written in the calling thread into a ring of eleven
// files under "/var/moni/monitor", and the small CSV file of system records under "/var/moni/sys".
#pragma once

#include <cstdint>
#include <string>

enum MonitorCategoryMask : uint32_t {
  MONI_ERR = 0x1,
  MONI_STA = 0x2,
  MONI_PAR = 0x4,
  MONI_UPO = 0x8,
  MONI_ACC = 0x10,
};

struct MonitorCategory {
  const char* displayName;  // untranslated; see monitorCategoryName
  uint32_t mask;
  const char* word;
};

constexpr int MONITOR_CATEGORY_COUNT = 5;
extern const MonitorCategory monitorCategories[MONITOR_CATEGORY_COUNT];
// The display name of category k in the current language; null outside 0..4.
const char* monitorCategoryName(int k);

// True when parameter monitoring is on and moniflags holds one of the categories: the test every caller makes
// before mprintf.
bool monitorWanted(uint32_t categories);

// Writes one log line; returns the bytes of the line (CR LF included, at most 512), 0 when nothing was written.
// Does not test monitoring or moniflags.
int mprintf(uint32_t categories, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define MPRINTF(categories, ...) mprintf((categories), __FILE__, __LINE__, __VA_ARGS__)

// The one monitor log of the process.
class MonitorLog {
 public:
  static constexpr int FILE_COUNT = 11;
  static constexpr uint32_t ROTATE_BYTES = 0x200000;

  // Creates "/var/moni/monitor" and "/var/moni/sys" (0755) unless they are directories; false when one cannot be
  // made.
  static bool makeDirs();
  // Closes the current file and opens the next one of the ring; false when that cannot be created.
  static bool newFile();
  // Forgets the file number so that the next file is chosen as after a restart (the first gap of the ring), then
  // opens it: the clean-up of the monitor pages after removing every file.
  static bool restartFiles();
  static void close();
  static void disable();

  static int index();
  static uint32_t bytes();
  static uint32_t lines();
  static bool isOpen();
  static bool dirsReady();

  // Back to the state at process start (no file, directories not ready). Tests only.
  static void resetForTest();
};

// The path of monitor file index (through the root prefix).
std::string monitorLogPath(int index);
// The path of system records file number (0..3, through the root prefix).
std::string sysInfoPath(int number);

// Announces the file just finished: WebDAV upload and monitor mail where configured. False when monitoring is off,
// no file was finished or the upload task could not be created.
bool handleLastIdx();

enum SysInfoKind { SYSINFO_UP = 0, SYSINFO_DOWN = 1, SYSINFO_USB_SERVER = 2 };
// Appends one system record; true when all of it was written. Kind 2 takes three groups of four values (the
// second group in tenths) and needs groups 1 and 2.
bool writeSysInfoCsv(int kind, const int* group1 = nullptr, const int* group2 = nullptr,
                     const int* group3 = nullptr);
