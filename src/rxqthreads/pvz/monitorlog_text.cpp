// The monitor logs as one text or HTML stream: a head naming the device, then every log file, newest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/rootpath.h"
#include "base/sysparams.h"
#include "base/task.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "params/identity.h"
#include "rxqthreads/pvz/downloads.h"
#include "rxqthreads/pvz/htmlstrm.h"

namespace {

// Streams a device head and then the contents of a directory's log files, as text or as HTML
// depending on the streamer it is given. writeMonitorLog drives it: it picks the format, writes
// the head, walks a DirList and passes each suitable file to writeLogFile, which copies it in
// pieces. On a page those pieces go through writeEscaped.
constexpr size_t PIECE = 512;
// Used both as the printed title and as the key that turns on the CSV filter, so html_sysmon and
// the comparison in writeMonitorLog cannot drift apart.
const char SYSTEM_TITLE[] = "System Monitoring";

// Owns a descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice; a negative value means nothing to close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool endsWith(const char* text, const char* tail) {
  const size_t length = strlen(text), tailLength = strlen(tail);
  // The length check must come first, since a text shorter than the tail would put the pointer
  // before its start.
  return length >= tailLength && strcmp(text + length - tailLength, tail) == 0;
}

void writeHead(HtmlStreamer* s, const char* title, bool html) {
  const DeviceIdentity& id = deviceIdentity();
  s->printf("%s %s %s ", html ? "<h4> " : "", title, id.default_name);
  s->printf("%s %s %s\n", html ? "<font color=\"darkblue\">" : "", id.product_name, html ? "</font></h4>\n" : "");
  s->printf(" %s alive:%s ", paramIpAddr().c_str(), formatUptime(getTicks(), false).c_str());
  if (html) s->printf("<br>\n");
  s->printf(" SN:%s HW:%d.%d FW:%d SW:%d.%d.%d\n", serialNumberText(id).c_str(), static_cast<int>(id.hw_major),
            static_cast<int>(id.hw_minor), firmwareNumber, softwareMajor(), softwareMinor(), softwareBuild());
  if (html) s->printf("<br>\n    ");
  struct tm now;
  if (localTime(wallClockNow(), &now))
    s->printf(" %02d.%02d.%04d %02d:%02d:%02d  %-30s\n", now.tm_mday, now.tm_mon + 1, now.tm_year + 1900, now.tm_hour,
              now.tm_min, now.tm_sec, timeZoneExtra().c_str());
  s->printf(html ? "<br>%s<p>\n" : "\n%s\n\n", "================================");
}

// '<' and '>' as entities, everything else as it is.
bool writeEscaped(HtmlStreamer* s, const char* bytes, size_t length) {
  // Marks the start of the run not yet sent. Plain bytes go out in whole runs: "a<b" becomes three
  // writes, "a", "&lt;" and "b".
  size_t from = 0;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != '<' && bytes[i] != '>') continue;
    if (i > from && s->write(bytes + from, i - from) < 0) return false;
    // Both entities are four bytes long, which is why one length serves either.
    if (s->write(bytes[i] == '<' ? "&lt;" : "&gt;", 4) < 0) return false;
    from = i + 1;
  }
  // Nothing is left when the input is empty or ends in a bracket, and that counts as success
  // without another write.
  return from >= length || s->write(bytes + from, length - from) >= 0;
}

void writeLogFile(HtmlStreamer* s, const std::string& path, const char* name, const struct stat& st, bool html) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fprintf(stderr, "open of %s failed, reason: %s\n", path.c_str(), strerror(errno));
    return;
  }
  char when[40] = {};
  struct tm modified;
  if (localTime(st.st_mtime, &modified)) strftime(when, sizeof when, "%Y-%m-%d %T%z", &modified);
  // Half a kilobyte is added to round to the nearest: 2500 bytes give 3012 / 1024, shown as 2.
  const int kb = static_cast<int>((st.st_size + 512) / 1024);
  if (html)
    s->printf("\t %s %dKb<hr>\n<pre><code>", when, kb);
  else
    s->printf("\n=== <%s> date:%s size:%dKb \n\n", name, when, kb);
  char piece[PIECE];
  for (;;) {
    const ssize_t n = read(fd.get(), piece, sizeof piece);
    // A read interrupted by a signal is repeated; otherwise the rest of the file would be lost.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool written = html ? writeEscaped(s, piece, static_cast<size_t>(n)) : s->write(piece, n) >= 0;
    if (!written) {
      fprintf(stderr, "%s stream write error!?\n", "html_sendlog");
      return;
    }
  }
  if (html) s->printf("</code></pre><hr>");
}

}  // namespace

void writeMonitorLog(HtmlStreamer* streamer, const char* title, const char* directory) {
  auto* withPath = dynamic_cast<PathStreamer*>(streamer);
  // HTML is the default; only a PathStreamer with a path set asks for text.
  const bool html = !withPath || !*withPath->path();
  const bool csvOnly = strcmp(title, SYSTEM_TITLE) == 0;
  writeHead(streamer, title, html);

  const std::string folder = rootPath(directory);
  DirList list;
  const int count = list.scanNewestFirst(folder.c_str());
  for (int i = 0; i < count; ++i) {
    const char* name = list.name(i);
    // The suffix is tested before lstat, which spares a system call for names that are not wanted.
    if (!name || (csvOnly && !endsWith(name, ".csv"))) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped along with directories, empty
    // files and entries that have disappeared. The same result later supplies the date and size in
    // the file's head.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    writeLogFile(streamer, path, name, st, html);
  }
  // Released only after the loop, which takes its names from the list.
  list.release();
}

void html_sysmon(HtmlStreamer* streamer) {
  fprintf(stderr, "%s ...\n", "html_sysmon");
  writeMonitorLog(streamer, SYSTEM_TITLE, "/var/moni/sys");
}
