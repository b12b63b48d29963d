// The "/info/" pages: a look inside the running system for administrators. Most are streamed by a task of their
// own into the request's pipe; the index and the workload page are templates with variables.
//
// Every text that comes from outside the program (file and thread names, link targets, filter texts) is escaped
// before it reaches the page. "/info/dir" and "/info/file" follow symbolic links the way the device does and show
// nothing that others may not read, judged by the file a path finally leads to.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/version.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/version.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/databuffer.h"
#include "base/master.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/translate.h"
#include "base/utils.h"
#include "maint/sysstatus.h"
#include "net/packetfilter.h"
#include "net/supplicant_run.h"
#include "net/wlan.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/template.h"
#include "usb/gpio.h"

namespace {

constexpr int CHART_WIDTH = 768;
constexpr int CHART_HEIGHT = 128;
// Sent by handleWorkloadState when cpuMegahertz gives 0; setWorkloadVars leaves its variable unset
// in that case instead.
constexpr int UNKNOWN_CPU_MHZ = 333;
constexpr const char* CPU_FREQUENCY_FILE = "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq";
constexpr const char* USB_DEVICES_FILE = "/proc/bus/usb/devices";

using paramread::find;
using paramread::isOn;

// Gives "-" when the time cannot be converted or the text does not fit. localtime_r fills the
// caller's own struct, which matters because several streamer tasks can format times at once.
std::string timeText(time_t when) {
  struct tm parts;
  char text[48];
  if (!localtime_r(&when, &parts) || strftime(text, sizeof text, "%Y-%m-%d %T%z", &parts) == 0) return "-";
  return text;
}

// ---- device paths as the directory and file pages see them

// The path made absolute with "." and ".." segments and repeated slashes removed; ".." at the top stays there.
std::string normalisedPath(const std::string& raw) {
  // Works on the text alone, so ".." removes the name before it whether or not that is a link. out
  // is either empty, standing for "/", or a run of segments each led by a slash: "/a//b/./../c"
  // goes through "/a", "/a/b" and "/a" again to "/a/c".
  std::string out;
  size_t at = 0;
  while (at <= raw.size()) {
    size_t slash = raw.find('/', at);
    // The end of the text counts as a last slash, after which at is one past the size and the loop
    // stops. An empty text makes one pass with an empty segment and comes out as "/".
    if (slash == std::string::npos) slash = raw.size();
    const std::string segment = raw.substr(at, slash - at);
    at = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
      continue;
    }
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Gives 0 to 15, or -1 for anything else. The terminating zero byte gives -1 too, which
// pathFromQuery relies on to stop at the end of its text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query as a device path: the links of these pages encode names with percent escapes.
std::string pathFromQuery(const char* query) {
  std::string out;
  // A missing query is read as an empty one and so leads to "/".
  for (const char* at = query ? query : ""; *at; ++at) {
    // at[2] is read only when at[1] is a hex digit, so a "%" or "%4" at the very end is copied as
    // it stands and nothing after the terminator is read. "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (*at == '%' && hexValue(at[1]) >= 0 && hexValue(at[2]) >= 0) {
      const char c = static_cast<char>(hexValue(at[1]) * 16 + hexValue(at[2]));
      // A zero byte is dropped, since it would cut the path short wherever it is later used as a C
      // string.
      if (c != '\0') out += c;
      at += 2;
    } else {
      out += *at;
    }
  }
  // Normalising comes after decoding, so that slashes and dots that were sent as escapes are
  // treated as segments too.
  return normalisedPath(out);
}

// A device path as the query of a link: everything but plain name characters percent-escaped, so that the link
// needs no further HTML escaping.
std::string queryFromPath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and keeps both hex indexes within 0
  // to 15. A space (0x20) becomes "%20", and "%" itself becomes "%25", so that pathFromQuery gets
  // the same name back. A plus sign stays plain, as pathFromQuery does not read it as a space.
  for (unsigned char c : path) {
    if (isalnum(c) || strchr("/._-~:+,", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Facts of the host that the program reads directly, not under the root: its own process and the kernel's
// counters and mounts. The process shows itself as "/proc/self" and as "/proc/" followed by its id.
bool isHostFact(const std::string& devicePath) {
  // "/proc/self" is itself a link to the process id, so resolvedPath arrives at "/proc/" and that
  // number; without this entry the rest of the walk would be looked up under the root. The id
  // stays the same for the whole run, so the text is built once.
  static const std::string own = "/proc/" + std::to_string(getpid());
  for (const std::string& top : {std::string("/proc/self"), std::string("/proc/thread-self"), own,
                                 std::string("/proc/stat"), std::string("/proc/meminfo"), std::string("/proc/net"),
                                 std::string("/proc/mounts")}) {
    // A prefix counts only when the path ends there or goes on with a slash: "/proc/net/tcp"
    // matches "/proc/net", but "/proc/status" does not match "/proc/stat", nor does process 123
    // match process 12.
    if (devicePath.compare(0, top.size(), top) == 0 && (devicePath.size() == top.size() || devicePath[top.size()] == '/'))
      return true;
  }
  return false;
}

// Where the program finds a device path: under the root, except the host facts.
std::string hostPath(const std::string& devicePath) {
  return isHostFact(devicePath) ? devicePath : rootPath(devicePath);
}

// The device path that path leads to with every symbolic link followed the way the device follows it: an
// absolute target starts again at the device's "/", which in the simulation is the root, so that no link leads
// out of what the device holds. False with errno set when a segment is missing or the links loop.
bool resolvedPath(const std::string& path, std::string* resolved) {
  constexpr int MOST_LINKS = 40;  // the kernel's own limit
  // done is the part already walked, with no link left in it, and rest is what is still to come.
  // For "/a/l/x" with l pointing to "../b", done is "/a" when l is met and rest becomes "../b/x";
  // the ".." empties done, and the walk ends at "/b/x".
  std::string done;  // "" is "/"
  std::string rest = path;
  int links = 0;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string segment = rest.substr(0, slash);
    rest.erase(0, slash == std::string::npos ? rest.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // With done empty, rfind gives npos, which erase would refuse with an exception; the minimum
      // turns it into 0, so ".." at the top stays at the top.
      done.erase(std::min(done.size(), done.rfind('/')));
      continue;
    }
    const std::string next = done + "/" + segment;
    const std::string host = hostPath(next);
    struct stat st;
    // lstat looks at the link itself. Letting the kernel follow it would send an absolute target
    // to the host's "/" instead of the device's. The errno left here is what the callers print.
    if (lstat(host.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    // The count runs over the whole walk, not per segment: the 41st link ends it, which also stops
    // links that point at each other.
    if (++links > MOST_LINKS) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    // readlink does not terminate the text, hence the one byte kept free for the zero.
    const ssize_t length = readlink(host.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    // A relative target goes on from done, which is still the directory that holds the link
    // because the link's own name was never added to it.
    if (target[0] == '/') done.clear();
    // What had not been walked yet goes behind the target, so links inside the target are followed
    // by the same loop.
    rest = std::string(target) + (rest.empty() ? "" : "/" + rest);
  }
  *resolved = done.empty() ? "/" : done;
  return true;
}

// The status of what the device path leads to and its resolved path; false with errno set when it leads nowhere.
bool statResolved(const std::string& devicePath, struct stat* st, std::string* resolved) {
  // The order matters: resolved holds a value only once resolvedPath has succeeded. When the final
  // stat fails, resolved is filled all the same, so callers must go by the result.
  return resolvedPath(devicePath, resolved) && stat(hostPath(*resolved).c_str(), st) == 0;
}

// Judges by the read bit for others alone; the owner, the group and the rights of the running
// process play no part.
bool othersMayRead(const struct stat& st) { return (st.st_mode & S_IROTH) != 0; }

char typeLetter(mode_t mode) {
  if (S_ISLNK(mode)) return 'l';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '-';
}

std::string modeText(mode_t mode) {
  std::string text(1, typeLetter(mode));
  const char letters[] = "rwxrwxrwx";
  // The mask moves from 0400 down to 0001 in step with the letters: a directory of mode 0750 gives
  // "drwxr-x---". Set-id and sticky bits are not shown.
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  return text;
}

std::string joined(const std::string& directory, const char* name) {
  // The top already ends in a slash, so adding another would give "//name".
  return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

// Writes one table row. Mode, owner, size and time are those of the entry itself, while the colour
// and the link go by what it leads to, which differs only for symbolic links.
void writeEntry(HtmlStreamer* streamer, const std::string& directory, const char* name) {
  const std::string path = joined(directory, name);
  const std::string host = hostPath(path);
  struct stat st;
  // An entry can vanish between the scan and this call; it then gets an error text and the listing
  // goes on with the next one.
  if (lstat(host.c_str(), &st) != 0) {
    streamer->printf("<pre>stat(\"%s\"): %s</pre>", htmlEscaped(path).c_str(), strerror(errno));
    return;
  }
  streamer->printf("<tr><td>%s</td><td>%d</td><td>%d</td><td>%lld</td><td>%s</td>", modeText(st.st_mode).c_str(),
                   static_cast<int>(st.st_nlink), static_cast<int>(st.st_uid), static_cast<long long>(st.st_size),
                   timeText(st.st_mtime).c_str());
  // For an entry that is not a link, target and shown stay the entry itself.
  std::string target = path;
  struct stat shown = st;
  std::string arrow;
  if (S_ISLNK(st.st_mode)) {
    char text[PATH_MAX];
    const ssize_t length = readlink(host.c_str(), text, sizeof text - 1);
    // A link that cannot be read leaves an empty text after the arrow.
    text[length > 0 ? length : 0] = '\0';
    arrow = " -&gt; " + htmlEscaped(text);
    // A link that is broken or goes round in circles gets mode 0, which fails the type test and
    // the read test below, so its name appears without a link.
    if (!statResolved(path, &shown, &target)) shown.st_mode = 0;
  }
  // Devices, pipes and sockets never get a link; handleFileInfo would answer them with a denial
  // anyway.
  const bool linkable = (S_ISDIR(shown.st_mode) || S_ISREG(shown.st_mode)) && othersMayRead(shown);
  const std::string escapedName = htmlEscaped(name);
  if (!linkable) {
    streamer->printf("<td style=\"color:brown;\">%s%s</td></tr>\n", escapedName.c_str(), arrow.c_str());
    return;
  }
  const bool isDir = S_ISDIR(shown.st_mode);
  // The link carries the resolved path rather than the name of the symbolic link. queryFromPath
  // leaves nothing in it that needs HTML escaping; the name and the arrow were escaped above.
  streamer->printf("<td><a style=\"color:%s;\" href=\"/info/%s?%s\">%s</a>%s</td></tr>\n",
                   isDir ? "darkblue" : "darkgreen", isDir ? "dir" : "file", queryFromPath(target).c_str(),
                   escapedName.c_str(), arrow.c_str());
}

// Compares bytes, so the order does not depend on the locale and capitals come before small
// letters.
int alphabetical(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

// Owns what scandir allocates, both the entries and the array that holds them, so each return of
// writeDirListing frees them. With the count at -1, before or after a failed scan, the loop frees
// no entry. It must not be copied, as both copies would free the same memory.
struct EntryList {
  struct dirent** entries = nullptr;
  int count = -1;
  ~EntryList() {
    for (int i = 0; i < count; ++i) free(entries[i]);
    free(entries);
  }
};

// ---- generators

void writeDirListing(HtmlStreamer* streamer) {
  // The cast holds only because handleDirInfo starts this generator with a PathStreamer; a plain
  // HtmlStreamer here would be undefined behaviour. The path is a device path, mapped to the host
  // only for the calls that touch the file system.
  auto* paths = static_cast<PathStreamer*>(streamer);
  const std::string asked = normalisedPath(paths->path());
  streamer->printf("<hr><h3 class=\"info\">File System Info</h3>\n");
  // The listing is of the directory the path leads to, named by its canonical path.
  std::string directory;
  struct stat st;
  if (!statResolved(asked, &st, &directory)) {
    streamer->printf("<pre>scandir(\"%s\"): %s</pre>", htmlEscaped(asked).c_str(), strerror(errno));
    return;
  }
  const std::string escaped = htmlEscaped(directory);
  // The top is listed whatever its mode: under a simulation root it is the root folder's private mode.
  if (S_ISDIR(st.st_mode) && directory != "/" && !othersMayRead(st)) {
    streamer->printf("<pre>%s: %s</pre>", escaped.c_str(), getmuText("Access denied"));
    return;
  }
  EntryList list;
  // A path that leads to something other than a directory gets this far too; scandir then fails
  // and its error text is shown.
  list.count = scandir(hostPath(directory).c_str(), &list.entries, nullptr, alphabetical);
  if (list.count < 0) {
    streamer->printf("<pre>scandir(\"%s\"): %s</pre>", escaped.c_str(), strerror(errno));
    return;
  }
  streamer->printf("<h3 class=\"info\">%s</h3>\n", escaped.c_str());
  if (directory != "/") {
    // directory has no links left in it, so cutting its last name as text gives the true parent:
    // "/a/b/.." becomes "/a".
    const std::string parent = normalisedPath(directory + "/..");
    streamer->printf("<p><a style=\"color:darkblue;\" href=\"/info/dir?%s\">..</a></p>\n",
                     queryFromPath(parent).c_str());
  }
  streamer->printf("<table class=\"striped\"><tbody>\n");
  for (int i = 0; i < list.count; ++i) {
    const char* name = list.entries[i]->d_name;
    // The link above the table already leads to the parent, and the top has none to offer.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    writeEntry(streamer, directory, name);
  }
  streamer->printf("</tbody></table>\n");
}

// The defaults stay in fields that a short line does not reach.
struct ThreadStat {
  int pid = 0;
  char name[64] = {};
  char state = '?';
  int ppid = 0;
  unsigned long userTicks = 0;
  unsigned long kernelTicks = 0;
  unsigned long long startTime = 0;
  unsigned long stackStart = 0;
};

// One "/proc/PID/task/TID/stat" line; the name sits in parentheses and may itself hold spaces or parentheses.
bool readThreadStat(const char* path, ThreadStat* out) {
  // A thread may have ended since its directory was found; the failed open then makes
  // writeThreadRow leave out the row. The "e" keeps the descriptor from being inherited by
  // programs the process starts.
  FILE* file = fopen(path, "re");
  if (!file) return false;
  char line[1024];
  const bool got = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!got) return false;
  // The first opening and the last closing parenthesis bound the name, whatever it holds: "12 (a)
  // b) S 1" gives the name "a) b" and fields that start at S.
  char* open = strchr(line, '(');
  char* close = strrchr(line, ')');
  if (!open || !close || close < open) return false;
  out->pid = atoi(line);
  // The precision limits the copy to the text between the parentheses, and the buffer size cuts it
  // to 63 characters.
  snprintf(out->name, sizeof out->name, "%.*s", static_cast<int>(close - open - 1), open + 1);
  // Fields from the state on: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize rss rsslim startcode endcode startstack.
  unsigned long skip;
  long skipSigned;
  // The space before %c is needed: %c does not skip blanks by itself and would take the one after
  // the parenthesis as the state. Each unwanted number goes into a variable of its own signedness,
  // so the arguments must stay in step with the format.
  const int matched = sscanf(close + 1,
                             " %c %d %ld %ld %ld %ld %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %llu %lu %ld "
                             "%lu %lu %lu %lu",
                             &out->state, &out->ppid, &skipSigned, &skipSigned, &skipSigned, &skipSigned, &skip, &skip,
                             &skip, &skip, &skip, &out->userTicks, &out->kernelTicks, &skipSigned, &skipSigned,
                             &skipSigned, &skipSigned, &skipSigned, &skipSigned, &out->startTime, &skip, &skipSigned,
                             &skip, &skip, &skip, &out->stackStart);
  // The thirteenth value is the kernel time, the last field the page shows. A line that ends after
  // it is accepted, with the start time and stack start left at 0.
  return matched >= 13;
}

void writeThreadRow(HtmlStreamer* streamer, const std::string& taskDir, uint64_t now) {
  ThreadStat thread;
  if (!readThreadStat((taskDir + "/stat").c_str(), &thread)) return;
  const std::string escapedName = htmlEscaped(thread.name);
  streamer->printf("<tr><td><a href=\"/info/file?%s\">%s</a></td><td><a href=\"/info/dir?%s\">%d</a></td>"
                   "<td>%d</td><td>%c</td><td>%lu / %lu</td>",
                   queryFromPath(taskDir + "/status").c_str(), escapedName.c_str(), queryFromPath(taskDir).c_str(),
                   thread.pid, thread.ppid, thread.state, thread.userTicks, thread.kernelTicks);
  TaskTable::SlotView task;
  // The number before the colon is taken as the place in the task table: a name such as "7:HTTPD"
  // asks for slot 7. A name that begins with the colon is turned away, because atoi would read it
  // as slot 0. Threads without a table entry show -1 in the last three columns.
  const char* colon = strchr(thread.name, ':');
  const bool inTable = colon && colon != thread.name && TaskTable::viewSlot(atoi(thread.name), &task);
  if (!inTable) {
    streamer->printf("<td>-1</td><td>-1</td><td>-1</td></tr>\n");
    return;
  }
  // now is taken once for the whole table, so a task started while the table is written can have a
  // later start; its age is then 0 instead of a wrapped unsigned number. A hundred ticks make a
  // second.
  const uint64_t age = (now > task.startTicks ? now - task.startTicks : 0) / 100;
  // Stack bytes are rounded to the nearest KB: 1600 + 512 over 1024 gives 2. An age of 93784
  // seconds is shown as day 1, then 02/03/04.
  streamer->printf("<td>%s</td><td>%d</td><td>% 3d:%02d/%02d/%02d</td></tr>\n", htmlEscaped(task.name).c_str(),
                   (task.stackSize + 512) / 1024, static_cast<int>(age / 86400), static_cast<int>(age / 3600 % 24),
                   static_cast<int>(age / 60 % 60), static_cast<int>(age % 60));
}

void writeThreadsInfo(HtmlStreamer* streamer) {
  streamer->printf("<head><title> System Information Page </title></head>\n");
  streamer->printf("<H2> Thread Information Table </H2>\n");
  streamer->printf("<table class=\"striped\"><tbody>\n<tr><th> Task (%d/%d) </th><th> Id </th><th> Parent </th>"
                   "<th> State </th><th> User / Kernel </th><th> Name </th><th> Stack KB </th>"
                   "<th> Age dd:hh/mm/ss </th></tr>\n",
                   TaskTable::aliveCount(), TaskTable::SLOTS);
  char pattern[64];
  // Lists the threads of this process from the host's "/proc", without going through the root. The
  // matches come sorted as text, so thread 10 stands before thread 9.
  snprintf(pattern, sizeof pattern, "/proc/%d/task/[1-9]*", static_cast<int>(getpid()));
  glob_t found;
  if (glob(pattern, 0, nullptr, &found) == 0) {
    const uint64_t now = getTicks();
    for (size_t i = 0; i < found.gl_pathc; ++i) writeThreadRow(streamer, found.gl_pathv[i], now);
  }
  globfree(&found);
  streamer->printf("</tbody></table>\n");
}

void writeFilterInfo(HtmlStreamer* streamer) {
  streamer->printf("<H1> IP Filter </H1>\n");
  streamer->printf("<table class=\"striped\"><tbody>\n<tr><th> No <th> On <th> String <th> Filter </tr>\n");
  const int highest = paramTable().highestIndex("ip_filter_", strlen("ip_filter_"));
  char name[32];
  // Numbers run up to the highest one in use, so a gap in between still gets a row, with an empty
  // text.
  for (int n = 1; n <= highest; ++n) {
    snprintf(name, sizeof name, "ip_filter_on_%d", n);
    const bool on = isOn(name);
    snprintf(name, sizeof name, "ip_filter_%d", n);
    Param* text = find(name);
    const std::string value = text && text->hasValue() ? text->displayText() : std::string();
    char display[ipFilterDisplaySize] = {};
    uint32_t address = 0, mask = 0;
    // An empty value is not given to the parser and shows "mismatch", just like a text the parser
    // refuses. Only display is used from the result; address and mask are there because the call
    // fills them.
    const bool parsed = !value.empty() && parseIpFilterText(value.c_str(), &address, &mask, display);
    streamer->printf("<tr><td> %d <td> %s <td> %s <td> %s </tr>\n", n, on ? "&radic;" : "&nbsp",
                     value.empty() ? "&nbsp" : htmlEscaped(value).c_str(),
                     parsed ? htmlEscaped(display).c_str() : "mismatch");
  }
  streamer->printf("</tbody></table>\n");
  streamer->printf("HTTP Port:%d is %s blocked.<p>\n", 80, isOn("http_allowed") ? "not" : "");
  // A parameter that is missing or of another type gives a null pointer here, and the level is
  // shown as an empty text.
  auto* level = dynamic_cast<P3List*>(find("protection_level"));
  streamer->printf("Protection level is \"%s\"<p>\n", level ? htmlEscaped(level->currentKey()).c_str() : "");
}

constexpr int MMD_EEE_DEVICE = 7;
constexpr int MMD_EEE_ADVERTISE = 61;
constexpr int MMD_EEE_RESULT = 32768;
// Size of one name in the names block; a name may fill all of it and then has no terminator.
constexpr size_t ETHTOOL_NAME_SIZE = 32;

void writeNetInfo(HtmlStreamer* streamer) {
  streamer->printf("<H3> Net interface statistics </H3>\n");
  NetInterface* net = activeInterface;
  DataBuffer stats;
  if (net && net->getEthtoolStats(&stats) && stats.length >= 12) {
    uint32_t count = 0;
    memcpy(&count, stats.data + 8, 4);
    // The data starts with a 12-byte head whose last word is the count, followed by the names, 8
    // bytes of a second head and then the 8-byte values. With a count of 10 the names take bytes
    // 12 to 331 and the values start at 12 + 320 + 8 = 340.
    const uint8_t* names = stats.data + 12;
    const uint8_t* values = stats.data + 12 + count * ETHTOOL_NAME_SIZE + 8;
    streamer->printf("<br><table class=\"striped\"><tbody>\n");
    streamer->printf("<tr><th align=\"left\" rowspan=\"%d\"> %s <th align=\"left\"> Counter<th> Value </tr>\n",
                     static_cast<int>(count) + 2, htmlEscaped(net->name()).c_str());
    uint16_t advertise = 0, result = 0;
    net->mmdAccess(MMD_EEE_DEVICE, MMD_EEE_ADVERTISE, false, &advertise);
    net->mmdAccess(MMD_EEE_DEVICE, MMD_EEE_RESULT, false, &result);
    streamer->printf("<tr bgcolor=\"%s\"><td> MMD7 eee advertise <td align=\"right\"> 0x%02x </tr>\n", "#f1f1f1",
                     advertise);
    streamer->printf("<tr bgcolor=\"%s\"><td> MMD7 eee result <td align=\"right\"> 0x%02x </tr>\n", "#d1f1f1", result);
    for (uint32_t i = 2; i < count; ++i) {
      // One byte longer than a name and zero-filled, so that a name of the full 32 bytes still
      // ends.
      char counterName[ETHTOOL_NAME_SIZE + 1] = {};
      memcpy(counterName, names + i * ETHTOOL_NAME_SIZE, ETHTOOL_NAME_SIZE);
      unsigned long long value = 0;
      // Copied rather than read through a pointer, as the values need not lie on an 8-byte
      // boundary: 340 in the example is not a multiple of 8.
      memcpy(&value, values + i * 8, 8);
      // Even rows take the colour of the first fixed row above and odd ones that of the second, so
      // the alternation goes on from i = 2 without a break.
      streamer->printf("<tr bgcolor=\"%s\"><td> %s <td align=\"right\"> %llu </tr>\n", (i & 1) ? "#d1f1f1" : "#f1f1f1",
                       htmlEscaped(counterName).c_str(), value);
    }
  }
  streamer->printf("</tbody></table>\n");
}

// "major.minor[.patch]" as a word in the byte order of the other rows' words: 0xMMmmpp00.
uint32_t versionWord(const char* text) {
  unsigned major = 0, minor = 0, patch = 0;
  // Major and minor must both be there, else the word is 0; a missing patch counts as 0. "5.9.1"
  // gives 0x05090100, and "2.10-dev" gives 0x020a0000. Each part keeps only its low 8 bits.
  if (sscanf(text, "%u.%u.%u", &major, &minor, &patch) < 2) return 0;
  return (major & 0xff) << 24 | (minor & 0xff) << 16 | (patch & 0xff) << 8;
}

void versionRow(HtmlStreamer* streamer, const char* what, const std::string& text, uint32_t word) {
  streamer->printf("<tr><td> %s </td><td> %s </td><td> 0x%08x </td></tr>\n", what, htmlEscaped(text).c_str(), word);
}

void partitionRow(HtmlStreamer* streamer, const char* name, long sizeKb, const char* mountPoint) {
  long total = 0, freeKb = 0;
  // An empty mount point skips the query and shows zeros for the file system. When the query
  // fails, the row holds the mount point and the error text instead of numbers.
  if (*mountPoint && !getFsSpace(mountPoint, &total, &freeKb)) {
    streamer->printf("<tr><td > %s </td><td colspan=\"4\"> %s </td></tr>\n", mountPoint, strerror(errno));
    return;
  }
  streamer->printf("<tr><td > %s </td><td > %d </td><td > %s </td><td > %d </td><td > %d </td><td > %d </td></tr>\n",
                   htmlEscaped(name).c_str(), static_cast<int>(sizeKb), mountPoint, static_cast<int>(total),
                   static_cast<int>(total - freeKb), static_cast<int>(freeKb));
}

const char* pagePath(int page) {
  std::shared_ptr<PageSet> pages = activePageSet();
  // No active page set, as after HttpdTask has ended, a negative number or a page without a path
  // all lead to the fallback text.
  const char* path = pages && page >= 0 ? pages->path(page) : nullptr;
  return path ? path : "illegal index?!";
}

void writeDevInfo(HtmlStreamer* streamer) {
  streamer->printf("<H3> General version information </H3>\n<table class=\"striped\"><tbody>\n");
  char own[32];
  snprintf(own, sizeof own, "%d.%d.%d", softwareMajor(), softwareMinor(), softwareBuild());
  struct utsname system;
  const std::string linux = uname(&system) == 0 ? system.release : "-";
  versionRow(streamer, "Sys", own, softwareVersion);
  versionRow(streamer, "Rxq Init", own, softwareVersion);
  versionRow(streamer, "Rxq Threads", own, softwareVersion);
  // The text is the release of the running kernel, while the word comes from the headers the
  // program was built with, so the two can differ.
  versionRow(streamer, "Linux", linux, LINUX_VERSION_CODE);
  versionRow(streamer, "Librxq", own, softwareVersion);
  // Both values are constants of the OpenSSL headers used for the build, not a question to the
  // loaded library.
  versionRow(streamer, "OpenSSL", OPENSSL_VERSION_TEXT, static_cast<uint32_t>(OPENSSL_VERSION_NUMBER));
  versionRow(streamer, "SNMP", netsnmp_get_version(), versionWord(netsnmp_get_version()));
  versionRow(streamer, "Wpa Supplicant", supplicantVersion(), versionWord(supplicantVersion()));
  streamer->printf("<tr><td> Creation </td><td colspan=\"2\"> %s </td></tr>\n", timeText(programBuildTime()).c_str());
  streamer->printf("</tbody></table>\n");
  streamer->printf("<H5> Tasks: alive:%d overRun:%d</H5>\n", TaskTable::aliveCount(), TaskTable::overrunCount());
  streamer->printf("<H5> Web requests: alive:%d peak:%d</H5>\n", HttpRequest::aliveCount(), HttpRequest::peakCount());

  streamer->printf("<H3> Device statistics </H3>\n<table class=\"striped\"><tbody>\n");
  const TemplateOutputRecord largest = largestTemplateOutput();
  const TemplateOutputRecord tightest = smallestTemplateRoom();
  // Both template records share this format: length, buffer size, room left and the page that
  // caused the record.
  const char* row =
      "<tr><td align=left> %s </td><td align=left> %d </td><td align=left> %d </td><td align=left> %d </td>"
      "<td align=left> %s </td></tr>\n";
  streamer->printf(row, "Max PageSize", static_cast<int>(largest.length), static_cast<int>(largest.bufferSize),
                   static_cast<int>(largest.roomLeft), pagePath(largest.page));
  streamer->printf(row, "Min PageLeft", static_cast<int>(tightest.length), static_cast<int>(tightest.bufferSize),
                   static_cast<int>(tightest.roomLeft), pagePath(tightest.page));
  const VariableBufferRecord variables = largestVariableBuffer();
  streamer->printf("<tr><td align=left> Max VBuffer </td><td> %d </td><td> %d  </td><td> %d </td><td> %s </td></tr>",
                   static_cast<int>(variables.used), static_cast<int>(variables.capacity),
                   static_cast<int>(variables.capacity) - static_cast<int>(variables.used), pagePath(variables.page));
  streamer->printf("</tbody></table>\n");

  streamer->printf("<table class=\"striped\"><tbody>\n<tr><th> Partition </th><th></th><th> Mount </th>"
                   "<th colspan=\"3\"> Filesystem </th></tr>\n<tr><th> Name </th><th> Size Kb </th><th> point </th>"
                   "<th> Total Kb </th><th> Used Kb </th><th> Free Kb </th></tr>\n");
  // The position is the partition number passed to getMtdPartition, so the order must not change.
  // An empty text stands for a partition without a file system to measure.
  static const char* const mountPoints[] = {"/flash", "/etc", "", ""};
  for (int index = 0; index < 4; ++index) {
    long sizeKb = 0;
    char name[33] = {};
    getMtdPartition(index, &sizeKb, name);
    partitionRow(streamer, name, sizeKb, mountPoints[index]);
  }
  // These two are not looked up as partitions, so their size is given as 0 and only the file
  // system columns carry numbers.
  partitionRow(streamer, "RomFS", 0, "/romfs");
  partitionRow(streamer, "Monitor", 0, "/var/moni");
  streamer->printf("</tbody></table>\n");
}

// ---- template variables

void setInfoIndexVars(HttpRequest* request) {
  // Shared by the index and by handleWorkloadInfo, which shows the same index template and so
  // needs the same variables.
  request->setVar("Alivetime", formatUptime(getTicks(), true).c_str());
  request->setVarf("Kickoffs", "%d", kickOffCount);
  // The test goes to the file under the root, while the link holds the device path, which the info
  // pages map themselves. Without that file the link leads to the directory listing in sysfs.
  const bool usbfs = access(hostPath(USB_DEVICES_FILE).c_str(), F_OK) == 0;
  request->setVar("UsbDeviceInfoPath", usbfs ? "/info/file?/proc/bus/usb/devices" : "/info/dir?/sys/bus/usb/devices");
}

// The CPU clock in MHz, or 0 when the board does not tell it.
int cpuMegahertz() {
  FILE* file = fopen(rootPath(CPU_FREQUENCY_FILE).c_str(), "re");
  if (!file) return 0;
  long kilohertz = 0;
  // A file without a number, or with zero or less, counts as an unknown clock.
  const bool got = fscanf(file, "%ld", &kilohertz) == 1 && kilohertz > 0;
  fclose(file);
  // The file gives kilohertz, rounded here to the nearest MHz: 791666 + 500 over 1000 gives 792.
  return got ? static_cast<int>((kilohertz + 500) / 1000) : 0;
}

// The values are known by position only, in the order getStatusHistoryLatest fills them: 0 to 4
// are Idle, Mavail, Mfree, Tcpu and Tbox, 5 and 6 are Tbx2 and Tbx3, and 7 to 10 are Pg1 to Pg4.
// setWorkloadVars and handleWorkloadState both index by these numbers and must change together
// with them.
struct StatusSample {
  int values[11] = {};
};

StatusSample latestSample() {
  StatusSample s;
  int* v = s.values;
  getStatusHistoryLatest(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
  return s;
}

bool fanRunning() { return gpioDevice().setFan(-1) != 0; }

void setWorkloadVars(HttpRequest* request) {
  request->setVarf("IWidth", "%d", CHART_WIDTH);
  request->setVarf("IHeight", "%d", CHART_HEIGHT);
  const StatusSample sample = latestSample();
  const int* v = sample.values;
  request->setVarf("Idle", "%d", v[0]);
  request->setVarf("Mavail", "%d", v[1]);
  request->setVarf("Mfree", "%d", v[2]);
  request->setVarf("Tcpu", "%d", v[3]);
  request->setVarf("Tbox", "%d", v[4]);
  request->setVarf("Pg1", "%d", v[7]);
  request->setVarf("Pg2", "%d", v[8]);
  const Model model = currentModel();
  // The other models leave these variables unset, and FOn goes along with the fan text.
  if (model == Model::Juniper) {
    request->setVarf("Tbx2", "%d", v[5]);
    request->setVarf("Tbx3", "%d", v[6]);
    request->setVarf("Pg3", "%d", v[9]);
    request->setVarf("Pg4", "%d", v[10]);
    request->setVar("Fan", getmuText(fanRunning() ? "Fan is running" : "Fan is stopped"));
    request->setVar("FOn", "1");
  }
  if (model == Model::Ilex) request->setVar("NoMax", "1");
  // An unknown clock sets no variable at all.
  if (const int mhz = cpuMegahertz()) request->setVarf("CPUFRQ", "%d", mhz);
}

// Common start of the streamed pages. The callers give the streamer away here and do not touch it
// afterwards.
HandlerResult startStream(HttpRequest* request, HtmlStreamer* streamer, HtmlStreamer::Generator generator,
                          const char* contentType = "text/html") {
  // The generator has to be in place before startFor starts the task that runs it.
  streamer->setGenerator(generator);
  // The head goes into the pipe before the task exists, so it stands ahead of whatever the
  // generator writes. Nothing reads the pipe yet, so it has to fit into the pipe's capacity. Plain
  // text gets no head, and a file's content starts with its first byte.
  if (strcmp(contentType, "text/html") == 0) writeStreamHead(streamer);
  request->downloadName.clear();
  return HtmlStreamer::startFor(request, streamer, contentType);
}

}  // namespace

HandlerResult handleInfoIndex(HttpRequest* request) {
  setInfoIndexVars(request);
  return HANDLER_FILE;
}

HandlerResult handleThreadsInfo(HttpRequest* request) {
  return startStream(request, new HtmlStreamer("ThreadsInfo", 0), writeThreadsInfo);
}

HandlerResult handleFilterInfo(HttpRequest* request) {
  return startStream(request, new HtmlStreamer("Filter Info", 0), writeFilterInfo);
}

HandlerResult handleDirInfo(HttpRequest* request) {
  const std::string path = pathFromQuery(request->formArgs());
  // PathStreamer keeps its own copy of the path, so the local string may end with this handler
  // while the task still runs.
  return startStream(request, new PathStreamer("DirStream", 0, path.c_str()), writeDirListing);
}

// Only a regular file that others may read is opened, judged by what the path leads to, so that neither a link
// nor ".." reaches a private file; anything else gets the denial that writeFileContent gives a file it cannot
// open. Opening a device or a pipe could block the streamer or act on the board.
HandlerResult handleFileInfo(HttpRequest* request) {
  std::string resolved;
  struct stat st;
  // st is looked at only after statResolved has filled it.
  const bool showable = statResolved(pathFromQuery(request->formArgs()), &st, &resolved) && S_ISREG(st.st_mode) &&
                        othersMayRead(st);
  // Here the streamer gets the host path, ready to open, unlike the directory listing, which gets
  // a device path and maps it itself. An empty path is what leads to the denial.
  const std::string host = showable ? hostPath(resolved) : std::string();
  return startStream(request, new PathStreamer("FileStream", 0, host.c_str()), writeFileContent, "text/plain");
}

HandlerResult handleNetInfo(HttpRequest* request) {
  return startStream(request, new HtmlStreamer("NetInfo", 0), writeNetInfo);
}

HandlerResult handleDevInfo(HttpRequest* request) {
  return startStream(request, new HtmlStreamer("DevInfo", 0), writeDevInfo);
}

HandlerResult handleWlanInfo(HttpRequest* request) {
  // The WLAN code supplies this generator; it is started like the local ones, with the page head
  // already written.
  return startStream(request, new HtmlStreamer("Wifi Info", 0), wifiInfoPage);
}

HandlerResult handleWorkloadInfo(HttpRequest* request) {
  fanRunning();
  // The posted form is dealt with first, so the variables set below are read after the change. Any
  // result other than HANDLER_FILE is already the answer and is passed on.
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  setInfoIndexVars(request);
  setWorkloadVars(request);
  // The index template is shown with the workload page named in this variable, which is why the
  // variables of both pages are set.
  request->setVar("boxit", "/info/workload.html");
  return show_page(request, "/info/index.html");
}

HandlerResult handleWorkloadPage(HttpRequest* request) {
  // The page on its own needs the workload variables but not those of the index.
  setWorkloadVars(request);
  return HANDLER_FILE;
}

HandlerResult handleWorkloadState(HttpRequest* request) {
  const StatusSample sample = latestSample();
  const int* v = sample.values;
  const int mhz = cpuMegahertz();
  // Large enough for the worst case: twelve numbers of up to 11 characters make 132, twelve bars
  // and the 14 letters and blanks of "fan is stopped" bring it to 158, and the terminator to 159.
  char line[160];
  // Thirteen fields parted by bars: the eleven sample values in their array order, the clock in
  // MHz and the fan text. All are sent for each model, including those that setWorkloadVars sets
  // for one model only, so a reader can count on fixed positions.
  snprintf(line, sizeof line, "%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%s", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
           v[8], v[9], v[10], mhz ? mhz : UNKNOWN_CPU_MHZ, fanRunning() ? "fan is running" : "fan is stopped");
  request->contentType = "text/plain";
  request->okHeader(line);
  // The line went out with the header, so no body is left for the caller to send.
  return HANDLER_ANSWERED;
}
