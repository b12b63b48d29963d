/*
 * Composes a text about the device from its identity, parameters, tick counter and clock, and
 * writes it to a file in one pass. The log variant adds a time limit through a last-write tick
 * shared by all callers. Copying a certificate to the SD card checks model, parameter, card state
 * and path first, replaces the card's copy under a lock, and then asks for the log on the same
 * card.
 */
#include "base/devinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/ipaddr.h"
#include "base/master.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/certs.h"
#include "maint/sdcard.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

constexpr int64_t LOG_INTERVAL_TICKS = 6000;
constexpr char CERT_DIR[] = "/etc/certs";
constexpr char SD_CARD_DIR[] = "/var/slot1";

// Tick time of the last device information log; negative: never written in this process.
std::atomic<int64_t> lastLogWrite{-1};

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char piece[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  // vsnprintf returns the length the text wanted: for 300 characters it returns 300 although the
  // piece holds 255 and the terminator, so the count is limited to what was stored. Longer lines
  // are therefore cut, and a formatting error adds nothing.
  if (n > 0) out.append(piece, static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1);
}

using paramread::hasValue;
using paramread::intValue;
using paramread::isOn;
using paramread::plainText;

// The extra text of the current row of ntp_tzone: the time zone as people read it.
std::string timeZoneText() {
  Param* param = paramTable().find("ntp_tzone");
  if (!param) return {};
  char text[128];
  int length = param->entryText(entryCurrentRow | entryExtraText, text, sizeof text);
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string deviceInfoText(const char* finalText) {
  const DeviceIdentity& id = deviceIdentity();
  std::string out;
  appendf(out, "\r\n");
  appendf(out, "  Device: %-50s\r\n", id.product_name);
  appendf(out, "  Name  : %-50s\r\n", id.default_name);
  if (hasValue("sys_name")) appendf(out, "  Host  : %-50s\r\n", plainText("sys_name").c_str());
  // The parts are padded to fixed widths and joined without separators: project 12, year 2020,
  // month 3 and number 45 give 01220200300045.
  appendf(out, "  Serial: %03d%04d%02d%05u\r\n", static_cast<int>(id.hw_project), static_cast<int>(id.year),
          static_cast<int>(id.month), id.serial_no);
  appendf(out, "  IPv4  : %-50s\r\n", plainText("ip_addr").c_str());
  appendf(out, "  MAC   : %-50s\r\n", MacAddress(id.ethaddr0).text());
  appendf(out, "  Starts: %-3d total:%-3d alive since %-26s\r\n", kickOffCount, intValue("life"),
          formatUptime(getTicks(), false).c_str());
  appendf(out, "  Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d\r\n", static_cast<int>(id.hw_major),
          static_cast<int>(id.hw_minor), firmwareNumber, softwareMajor(), softwareMinor(), softwareBuild());
  appendf(out, "  Time  : ");
  struct tm now;
  // struct tm counts months from 0 and years from 1900, hence the additions below.
  if (localTime(wallClockNow(), &now)) {
    appendf(out, "%02d.%02d.%04d %02d:%02d:%02d  %-30s\r\n", now.tm_mday, now.tm_mon + 1, now.tm_year + 1900,
            now.tm_hour, now.tm_min, now.tm_sec, timeZoneText().c_str());
  } else {
    appendf(out, " not available \r\n");
  }
  appendf(out, "========================\r\n");
  // Joined as a string instead of through appendf, whose 256-byte piece would cut a long text.
  if (finalText) out += std::string("\r\n>> finally written:") + finalText + "\r\n";
  return out;
}

// The part of a certificate path behind "/etc/certs", when it names something below it.
bool certRelativePath(const char* path, std::string* relative) {
  const size_t dirLength = strlen(CERT_DIR);
  // The slash must follow directly, so that a sibling such as "/etc/certsold/a.pem" does not pass
  // as a file below the directory. "/etc/certs/" alone names nothing and is refused too.
  if (!path || strncmp(path, CERT_DIR, dirLength) != 0 || path[dirLength] != '/' || !path[dirLength + 1])
    return false;
  *relative = path + dirLength;
  // Walks the components between slashes, starting behind the leading one. "/a/../b.pem" is
  // refused because its second component is exactly "..", which could lead out of the target
  // directory; "/a..b.pem" passes.
  size_t start = 1;
  while (start <= relative->size()) {
    size_t end = relative->find('/', start);
    if (end == std::string::npos) end = relative->size();
    if (relative->compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

int writeDeviceInfo(const char* path, const char* finalText) {
  if (!path) return -1;
  const std::string text = deviceInfoText(finalText);
  // O_TRUNC drops the old content at once, so a write that fails later leaves a shorter file, not
  // the earlier one.
  int fd = open(rootPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  // write may take just part of the text or be interrupted by a signal; the loop goes on from the
  // first byte not yet written. Any other failure ends it, and the short count then turns into -1.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == text.size() ? static_cast<int>(done) : -1;
}

bool writeDeviceInfoLog(const char* directory) {
  const int64_t now = static_cast<int64_t>(getTicks());
  const int64_t last = lastLogWrite.load();
  // With the last log at tick 1000, a call at tick 6999 returns without writing and one at 7000
  // writes again. The directory plays no part in this: a log just written elsewhere also holds
  // back this one.
  if (last >= 0 && now - last < LOG_INTERVAL_TICKS) return true;
  const std::string path = std::string(directory ? directory : "") + "/" + deviceIdentity().default_name + ".log";
  if (writeDeviceInfo(path.c_str(), nullptr) < 0) return false;
  // Stored only after success, so that a failed write is tried again by the next call instead of
  // after the interval.
  lastLogWrite.store(now);
  return true;
}

bool mirrorCertToSdCard(const char* path) {
  if (!(modelFeatures() & featureBitSdCard) || !isOn("autoSync")) return false;
  if (sdCardSlot.state.load() != SD_USABLE) return false;
  std::string relative;
  if (!certRelativePath(path, &relative)) return false;
  // relative keeps its leading slash: "/etc/certs/web/a.pem" becomes "/var/slot1/web/a.pem".
  const std::string target = std::string(SD_CARD_DIR) + relative;
  // Written beside the card's earlier copy and renamed over it only when whole (the card is FAT: no file modes).
  // One temporary name serves each file, so two writers of a file (a card just inserted, a certificate just
  // made) take turns.
  static std::mutex copying;
  std::lock_guard<std::mutex> hold(copying);
  std::string content;
  // Stays "read" when the source cannot be read; the message below then names the certificate
  // itself, otherwise the target on the card.
  const char* step = "read";
  if (!readFileWhole(rootPath(path).c_str(), &content, kCertFileLimit) ||
      replaceFileAtomically(rootPath(target), content, false, &step) != 0) {
    // Saved first, since the monitor calls below may change errno before it is reported.
    const int error = errno;
    if (!monitorWanted(MONI_ERR)) return false;
    if (error == ENOSPC) {
      MPRINTF(MONI_ERR, "Certificate: SD card is full: %s not copied to %s.", path, target.c_str());
    } else {
      MPRINTF(MONI_ERR, "Certificate: copy to SD card failed. Cannot %s %s (%s).", step,
              strcmp(step, "read") == 0 ? path : target.c_str(), strerror(error));
    }
    return false;
  }
  // The log's result is ignored: the certificate is already in place, and that alone decides the
  // return value.
  writeDeviceInfoLog(SD_CARD_DIR);
  return true;
}
