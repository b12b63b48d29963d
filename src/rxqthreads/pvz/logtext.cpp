// Generators of the text downloads and of the monitor log page: the settings as text and the log files, newest
// first, under a head that names the device.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/wallclock.h"
#include "base/sysparams.h"
#include "base/task.h"
#include "base/utils.h"
#include "params/identity.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/downloads.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/template.h"

namespace {

// Produces parameter dumps as plain text and log listings as text or HTML, all pushed through an
// HtmlStreamer. The two dumps share writeParamList and differ in the predicate that picks
// parameters and in the display flag. A log listing starts in writeMonitorLog, which settles the
// format, sends the head, then gathers the directory's files and streams them one by one. A
// negative result from the streamer ends the output early, so the helpers report it upward as
// false.
constexpr size_t VALUE_LIMIT = 255;
constexpr size_t PIECE_SIZE = 512;
const char* const RULE = "================================";

// The dump of the parameters that wanted picks: " name = value" with the names padded to the longest one.
void writeParamList(HtmlStreamer* streamer, bool (*wanted)(const Param*), bool display) {
  // The cast is unchecked: callers must pass a streamer that really is a PathStreamer.
  auto* paths = static_cast<PathStreamer*>(streamer);
  // Opening is only a probe. The descriptor is closed unread and the values come from the
  // parameter table; when the open fails, the output holds the reason and no list.
  const int fd = ::open(paths->path(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    streamer->printf("sorry, can't open %s, reason: %s\n", paths->path(), strerror(error));
    return;
  }
  ::close(fd);
  int count = 0;
  Param* const* params = paramTable().entries(&count);
  // A first pass measures the wanted names only, so a long name that is left out does not widen
  // the column. With wanted names of 4 and 9 characters the width is 9, and the shorter one gets
  // five blanks of padding.
  int width = 0;
  for (int i = 0; i < count; ++i) {
    if (wanted(params[i])) width = std::max(width, static_cast<int>(strlen(params[i]->name())));
  }
  for (int i = 0; i < count; ++i) {
    Param* param = params[i];
    if (!wanted(param)) continue;
    // One byte more than the limit, for the terminator. Emptying the buffer first keeps the output
    // defined should toText write nothing.
    char value[VALUE_LIMIT + 1];
    value[0] = '\0';
    param->toText(value, sizeof value, display);
    const char* end = param->hasFlags(ParamFlags::volatile_) ? " (temporarily)\n" : "\r\n";
    if (streamer->printf(" %-*s = %s%s", width, param->name(), value, end) < 0) return;
  }
}

bool isPlainSetting(const Param* param) {
  return !param->hasFlags(ParamFlags::readOnly | ParamFlags::internal | ParamFlags::volatile_ |
                          ParamFlags::notAvailable);
}

bool isHiddenSetting(const Param* param) {
  return param->hasFlags(ParamFlags::internal | ParamFlags::volatile_) && param->isAvailable();
}

struct LogFile {
  std::string name;
  time_t modified;
  off_t size;
};

// The regular, non-empty files of the directory (only ".csv" ones when asked), newest first.
std::vector<LogFile> logFiles(const std::string& directory, bool csvOnly) {
  std::vector<LogFile> files;
  // A directory that cannot be opened gives an empty list, so the listing then consists of its
  // head alone.
  DIR* listing = opendir(directory.c_str());
  if (!listing) return files;
  while (const dirent* entry = readdir(listing)) {
    struct stat st;
    // Links are not followed, so a symbolic link fails the regular-file test below, as "." and
    // ".." do. An entry that vanished since readdir is passed over.
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
    const size_t length = strlen(entry->d_name);
    // The length test comes first, or the pointer could start before the name. For "cpu.csv", 7
    // characters long, the comparison begins at offset 3; case counts, so ".CSV" does not match.
    if (csvOnly && (length < 4 || strcmp(entry->d_name + length - 4, ".csv") != 0)) continue;
    files.push_back({entry->d_name, st.st_mtime, st.st_size});
  }
  closedir(listing);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    // Files modified in the same second are ordered by name, descending, so "log2" precedes "log1"
    // and the result does not depend on the order of readdir.
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  return files;
}

bool writeHead(HtmlStreamer* streamer, const char* title, bool html) {
  const DeviceIdentity& id = deviceIdentity();
  // Both names are escaped for a page only; the text form carries them unchanged.
  const std::string name = html ? htmlEscaped(id.default_name) : std::string(id.default_name);
  const std::string product = html ? htmlEscaped(id.product_name) : std::string(id.product_name);
  if (streamer->printf("%s %s %s ", html ? "<h4> " : "", title, name.c_str()) < 0) return false;
  if (streamer->printf("%s %s %s\n", html ? "<font color=\"darkblue\">" : "", product.c_str(),
                       html ? "</font></h4>\n" : "") < 0) {
    return false;
  }
  if (streamer->printf(" %s alive:%s ", paramIpAddr().c_str(), formatUptime(getTicks(), false).c_str()) < 0)
    return false;
  if (html && streamer->printf("<br>\n") < 0) return false;
  // The serial number is built from zero-padded fields: project 7, year 2021, month 3 and number
  // 42 give 00720210300042.
  if (streamer->printf(" SN:%03d%04d%02d%05d HW:%d.%d FW:%d SW:%d.%d.%d\n", static_cast<int>(id.hw_project),
                       static_cast<int>(id.year), static_cast<int>(id.month), static_cast<int>(id.serial_no),
                       static_cast<int>(id.hw_major), static_cast<int>(id.hw_minor), firmwareNumber, softwareMajor(),
                       softwareMinor(), softwareBuild()) < 0) {
    return false;
  }
  if (html && streamer->printf("<br>\n    ") < 0) return false;
  struct tm now;
  // Without a valid local time the date line is left out and the head goes on.
  if (localTime(wallClockNow(), &now)) {
    const std::string zone = html ? htmlEscaped(timeZoneExtra()) : timeZoneExtra();
    if (streamer->printf(" %02d.%02d.%04d %02d:%02d:%02d  %-30s\n", now.tm_mday, now.tm_mon + 1,
                         now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec, zone.c_str()) < 0) {
      return false;
    }
  }
  return streamer->printf(html ? "<br>%s<p>\n" : "\n%s\n\n", RULE) >= 0;
}

// One file's head and content; false when the stream failed.
bool writeLogFile(HtmlStreamer* streamer, const std::string& directory, const LogFile& file, bool html) {
  const std::string path = directory + "/" + file.name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "open of %s failed, reason: %m\n", path.c_str());
    // A file that cannot be opened, perhaps deleted since the listing, counts as success, so the
    // files after it are still sent.
    return true;
  }
  struct tm when;
  char date[64] = "";
  if (localTime(file.modified, &when)) strftime(date, sizeof date, "%Y-%m-%d %T%z", &when);
  // Rounds to the nearest kilobyte: 1535 bytes show as 1, 1536 as 2, and anything under 512 as 0.
  const int kb = static_cast<int>((file.size + 512) / 1024);
  int head;
  if (html) {
    head = streamer->printf("\t %s %dKb<hr>\n<pre><code>", date, kb);
  } else {
    head = streamer->printf("\n=== <%s> date:%s size:%dKb \n\n", file.name.c_str(), date, kb);
  }
  bool ok = head >= 0;
  char piece[PIECE_SIZE];
  // Reads up to the end of the file, not up to the listed size, so a log that grows meanwhile can
  // send more than its head states. A read error ends the file like its end does and leaves ok
  // true.
  while (ok) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The log holds what peers and users sent: on a page it stays text.
    const std::string escaped = html ? htmlEscaped(std::string(piece, static_cast<size_t>(got))) : std::string();
    const int written = html ? streamer->write(escaped.data(), escaped.size())
                             : streamer->write(piece, static_cast<size_t>(got));
    if (written < 0) {
      fprintf(stderr, "%s stream write error!?\n", "html_sendlog");
      ok = false;
    }
  }
  ::close(fd);
  // The closing tags are sent only while the stream still works; they match the ones opened in the
  // head.
  if (ok && html && streamer->printf("</code></pre><hr>") < 0) ok = false;
  return ok;
}

}  // namespace

void writeParamsText(HtmlStreamer* streamer) { writeParamList(streamer, isPlainSetting, false); }

void writeHiddenParamsText(HtmlStreamer* streamer) { writeParamList(streamer, isHiddenSetting, true); }

void writeMonitorLog(HtmlStreamer* streamer, const char* title, const char* directory) {
  auto* withPath = dynamic_cast<PathStreamer*>(streamer);
  // Text is chosen only for a PathStreamer with a non-empty path. The monitor page passes an empty
  // one and so gets HTML.
  const bool html = !withPath || !*withPath->path();
  if (!writeHead(streamer, title, html)) return;
  const std::string dir = rootPath(directory);
  // The title doubles as the switch for the CSV filter: it must stay equal to the one html_sysmon
  // passes, or that listing would include other files too.
  const bool csvOnly = strcmp(title, "System Monitoring") == 0;
  for (const LogFile& file : logFiles(dir, csvOnly)) {
    if (!writeLogFile(streamer, dir, file, html)) return;
  }
}

// Runs as the generator that handleMonitorLogText sets on its streamer. The directory is the one
// removeMonitorFiles empties, so the two paths must change together.
void html_monilog(HtmlStreamer* streamer) {
  fprintf(stderr, "%s ...\n", "html_monilog");
  writeMonitorLog(streamer, "Monitoring", "/var/moni/monitor");
}

void html_sysmon(HtmlStreamer* streamer) {
  fprintf(stderr, "%s ...\n", "html_sysmon");
  writeMonitorLog(streamer, "System Monitoring", "/var/moni/sys");
}
