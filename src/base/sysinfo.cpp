// The system records: one CSV line per start, shutdown and periodic USB server statistics, in four files of at
// most about 1 MiB under "/var/moni/sys".
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/master.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/sysparams.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "params/identity.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"

namespace {

constexpr char SYS_DIR[] = "/var/moni/sys";
constexpr int SYS_FILES = 4;
constexpr long long SYS_FILE_LIMIT = 0x100000;
// The status value of the board driver object that the records carry; the system keeps it at 0.
constexpr int BOARD_STATUS = 0;

// ---- the board inputs and the link state that each record carries

// The power inputs word of the board driver; 0 while the driver is not open.
unsigned powerInputs() {
  uint32_t inputs = 0;
  if (!gpioDevice().isOpen() || gpioDevice().ioctl(GPIO_INPUTS, &inputs) < 0) return 0;
  return inputs;
}

unsigned activeLinkMask() {
  uint32_t mask = 0;
  if (activeInterface) activeInterface->getLinkState(&mask);
  return mask;
}

std::mutex recordsLock;

const char* const recordNames[] = {"InfoUp__2", "InfoDown2", "InfoSys_3"};

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The file changed last, or the next one (emptied) once that passed the size limit.
int chooseFile() {
  int chosen = -1;
  struct timespec newest = {};
  long long size = 0;
  for (int i = 0; i < SYS_FILES; ++i) {
    struct stat st;
    if (stat(sysInfoPath(i).c_str(), &st) != 0) continue;
    if (chosen < 0 || laterThan(st.st_ctim, newest)) {
      chosen = i;
      newest = st.st_ctim;
      size = st.st_size;
    }
  }
  if (chosen < 0) return 0;
  if (size <= SYS_FILE_LIMIT) return chosen;
  const int next = (chosen + 1) % SYS_FILES;
  unlink(sysInfoPath(next).c_str());
  return next;
}

// Opened for appending; a new file gets mode 0644 whatever the process's file-mode mask.
int openForAppend(const std::string& path) {
  constexpr int FLAGS = O_WRONLY | O_APPEND | O_DSYNC | O_CLOEXEC;
  int fd = open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    fchmod(fd, 0644);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path.c_str(), FLAGS);
}

int appendTail(char* out, int size, int kind, const int* group1, const int* group2, const int* group3) {
  if (kind == SYSINFO_UP) {
    const DeviceIdentity& id = deviceIdentity();
    return snprintf(out, size, ";%d;%d;HW:%d.%d;FW:%d;SW:%d.%d.%d", kickOffCount, paramLife(),
                    static_cast<int>(id.hw_major), static_cast<int>(id.hw_minor), firmwareNumber, softwareMajor(),
                    softwareMinor(), softwareBuild());
  }
  if (kind == SYSINFO_DOWN) return snprintf(out, size, ";%d", BOARD_STATUS);
  static const int none[4] = {0, 0, 0, 0};
  const int* g3 = group3 ? group3 : none;
  return snprintf(out, size, ";%d;%d;%d;%d;%d,%d;%d,%d;%d,%d;%d,%d;%d;%d;%d;%d;%d", group1[0], group1[1], group1[2],
                  group1[3], group2[0] / 10, group2[0] % 10, group2[1] / 10, group2[1] % 10, group2[2] / 10,
                  group2[2] % 10, group2[3] / 10, group2[3] % 10, g3[0], g3[1], g3[2], g3[3], BOARD_STATUS);
}

}  // namespace

std::string sysInfoPath(int number) {
  char name[300];
  snprintf(name, sizeof name, "%s/Sys%s_%d.csv", SYS_DIR, deviceIdentity().default_name, number);
  return rootPath(name);
}

bool writeSysInfoCsv(int kind, const int* group1, const int* group2, const int* group3) {
  if (kind < SYSINFO_UP || kind > SYSINFO_USB_SERVER) return false;
  if (kind == SYSINFO_USB_SERVER && (!group1 || !group2)) return false;
  struct tm now;
  const bool haveTime = localTime(wallClockNow(), &now);

  std::lock_guard<std::mutex> guard(recordsLock);
  if (!makeDirectoryPath(rootPath(SYS_DIR).c_str(), 0755)) return false;
  const int fd = openForAppend(sysInfoPath(chooseFile()));
  if (fd < 0) return false;

  char record[768];
  int length = snprintf(record, sizeof record, "%s;%s;0x%02x;0x%02x;", recordNames[kind],
                        deviceIdentity().default_name, powerInputs(), activeLinkMask());
  if (haveTime)
    length += snprintf(record + length, sizeof record - length, "%02d.%02d.%02d %02d:%02d:%02d", now.tm_mday,
                       now.tm_mon + 1, now.tm_year % 100, now.tm_hour, now.tm_min, now.tm_sec);
  length += appendTail(record + length, sizeof record - length, kind, group1, group2, group3);
  length += snprintf(record + length, sizeof record - length, "\r\n");
  const bool written = write(fd, record, length) == length;
  close(fd);
  return written;
}
