/*
 * Builds a dated, category-tagged line in the calling thread and appends it to the current file of
 * a ring. mprintf first opens a file through moveRing when none is open, then runs buildLine and
 * the write under the log lock. Once that lock is released, a full file makes moveRing step the
 * ring with rotate, and handleLastIdx announces the finished file if the active interface is up.
 * The threads share one LogState. The rotation lock is taken before the log lock, so moveRing
 * turns away a thread that already holds the log lock.
 */
#include "base/monitor.h"

#include "base/netif.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/sysparams.h"
#include "base/task.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "notify/notify.h"
#include "notify/syslogng.h"
#include "notify/webdav.h"
#include "params/identity.h"

// Table order sets both the k of monitorCategoryName and the order of the words in a line:
// MONI_PAR | MONI_ERR prints " ERR PAR".
const MonitorCategory monitorCategories[MONITOR_CATEGORY_COUNT] = {
    {"Errors", MONI_ERR, "ERR"},
    {"System Status", MONI_STA, "STA"},
    {"Parameter changes", MONI_PAR, "PAR"},
    {"USB ports", MONI_UPO, "UPO"},
    {"Device access", MONI_ACC, "ACC"},
};

namespace {

constexpr char MONITOR_DIR[] = "/var/moni/monitor";
constexpr char SYS_DIR[] = "/var/moni/sys";
constexpr int LINE_SIZE = 512;
constexpr uint32_t MONITOR_MAIL_EVENT = 0x10000000;

// Priority of the copies: facility user, severity notice.
constexpr int SYSLOG_PRIORITY = 13;

void copyToRemoteSyslog(const char* line, int length, int sourceLine) {
  sendToRemoteSyslog(SYSLOG_PRIORITY, deviceIdentity().default_name, sourceLine, line, length);
}

bool activeInterfaceUp() { return activeInterface && activeInterface->isUp(); }

// ---- the log's state

struct LogState {
  // Error-checking: a thread that logs while holding it (from the syslog path) is told so instead of blocking.
  pthread_mutex_t lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
  // Serialises choosing, deleting and creating files, so that concurrent first lines, rotation and the pages'
  // clean-up each move the ring by exactly one file.
  pthread_mutex_t rotateLock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
  // -1 means no file has been chosen yet; rotate() then starts at the first gap instead of at the
  // next number.
  std::atomic<int> index{-1};
  // -1 means closed. It is replaced only under the log lock, so a descriptor read under that lock
  // stays open until the lock is released.
  std::atomic<int> fd{-1};
  std::atomic<uint32_t> bytes{0};
  std::atomic<uint32_t> lines{0};
  std::atomic<bool> dirsReady{false};
};

LogState& state() {
  static LogState s;
  return s;
}

// Lets moveRing refuse before it waits for the rotation lock. Otherwise this thread could wait for
// rotateLock while its holder waits in rotate() for the log lock, and neither would go on.
thread_local bool holdsLogLock = false;

class LogLock {
 public:
  LogLock() : result_(pthread_mutex_lock(&state().lock)) {
    if (result_ == 0) holdsLogLock = true;
  }
  // After a failed lock, as in a recursive call, the mutex still belongs to the outer LogLock, so
  // neither the flag nor the mutex may be touched here.
  ~LogLock() {
    if (result_ != 0) return;
    holdsLogLock = false;
    pthread_mutex_unlock(&state().lock);
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  int result() const { return result_; }

 private:
  int result_;
};

class RotateLock {
 public:
  RotateLock() : result_(pthread_mutex_lock(&state().rotateLock)) {}
  ~RotateLock() {
    if (result_ == 0) pthread_mutex_unlock(&state().rotateLock);
  }
  RotateLock(const RotateLock&) = delete;
  RotateLock& operator=(const RotateLock&) = delete;
  bool held() const { return result_ == 0; }

 private:
  int result_;
};

void reportRotationRefused() {
  fprintf(stderr, "%s t:%p %s %s STOP\n", "newFile", static_cast<void*>(currentTask()), currentTaskName(),
          "recursicve");
}

// The first index whose file is missing or empty; the ring continues there after a restart.
int firstGap() {
  for (int i = 0; i < MonitorLog::FILE_COUNT; ++i)
    if (fileSize(monitorLogPath(i).c_str()) < 1) return i;
  return 0;
}

// Moves the ring one file on. Called with the rotation lock held.
bool rotate() {
  LogState& s = state();
  if (!s.dirsReady.load() && !MonitorLog::makeDirs()) return false;
  int current = s.index.load();
  // One below the gap, because the next line adds one: a gap at 0 gives -1 and then file 0, a gap
  // at 4 gives 3 and then file 4.
  if (current < 0 || current >= MonitorLog::FILE_COUNT) current = firstGap() - 1;
  const int next = (current + 1) % MonitorLog::FILE_COUNT;
  // The file after the new one goes too, leaving the gap that firstGap() looks for after a
  // restart. Moving to 4 deletes 5 and 4 and creates 4; moving to 10 deletes 0 and 10.
  unlink(monitorLogPath((next + 1) % MonitorLog::FILE_COUNT).c_str());
  unlink(monitorLogPath(next).c_str());
  // O_DSYNC makes each write wait until its data has reached the storage, so finished lines
  // survive a sudden stop.
  const int created =
      open(monitorLogPath(next).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0644);
  int old;
  {
    // Writers use the descriptor under this same lock, so after the exchange none of them can
    // still be writing to the old one, and it can be closed outside the lock.
    LogLock lock;
    if (lock.result() != 0) {
      reportRotationRefused();
      if (created >= 0) ::close(created);
      return false;
    }
    old = s.fd.exchange(created);
    s.index.store(next);
    s.bytes.store(0);
    s.lines.store(0);
  }
  if (old >= 0) ::close(old);
  if (created < 0) return false;
  // Whatever the process's file mode mask: others read the log, only the program writes it.
  fchmod(created, 0644);
  return true;
}

enum class Rotation { ALWAYS, WHEN_CLOSED, RESTART };

bool moveRing(Rotation how) {
  if (holdsLogLock) {
    reportRotationRefused();
    return false;
  }
  bool rotated;
  {
    RotateLock lock;
    if (!lock.held()) {
      reportRotationRefused();
      return false;
    }
    // Several threads may have found the log closed at once. The first one opens a file; the
    // others see it here and leave the ring where it is.
    if (how == Rotation::WHEN_CLOSED && state().fd.load() >= 0) return true;
    if (how == Rotation::RESTART) state().index.store(-1);
    rotated = rotate();
  }
  // Runs with neither lock held, so starting an upload or a mail does not hold up threads that
  // log.
  if (activeInterfaceUp()) handleLastIdx();
  return rotated;
}

// " %02d %02d:%02d:%02d |", the category words (at least two wide), " | " and the message, cut so that CR LF
// ends the line within LINE_SIZE bytes.
int buildLine(char (&line)[LINE_SIZE], const struct tm* now, uint32_t categories, const char* format,
              va_list args) {
  // Keeps two bytes for CR LF. With one category the prefix takes 14 + 8 + 3 = 25 bytes, which
  // leaves 510 - 25 = 485 for the message and makes 512 in total.
  constexpr int END = LINE_SIZE - 2;
  int length = snprintf(line, END, " %02d %02d:%02d:%02d |", now ? now->tm_mday : 0, now ? now->tm_hour : 0,
                        now ? now->tm_min : 0, now ? now->tm_sec : 0);
  int words = 0;
  for (const MonitorCategory& c : monitorCategories) {
    if (!(categories & c.mask)) continue;
    length += snprintf(line + length, END - length, " %s", c.word);
    ++words;
  }
  for (; words < 2; ++words) length += snprintf(line + length, END - length, "    ");
  length += snprintf(line + length, END - length, " | ");
  const int printed = vsnprintf(line + length, END - length + 1, format, args);
  // vsnprintf returns the length the full message would have had, so 600 is cut to the 485 that
  // fit. A negative result adds nothing, and the line ends after the prefix.
  if (printed > 0) length += printed < END - length ? printed : END - length;
  line[length++] = '\r';
  line[length++] = '\n';
  return length;
}

}  // namespace

const char* monitorCategoryName(int k) {
  if (k < 0 || k >= MONITOR_CATEGORY_COUNT) return nullptr;
  // Translated on every call: the language is the asking page's, not that of the first page asked.
  return getmuText(monitorCategories[k].displayName);
}

bool monitorWanted(uint32_t categories) { return paramMonitoring() && (paramMoniflags() & categories) != 0; }

std::string monitorLogPath(int index) {
  char name[300];
  snprintf(name, sizeof name, "%s/%s_%02d.log", MONITOR_DIR, deviceIdentity().default_name, index);
  return rootPath(name);
}

int mprintf(uint32_t categories, const char* sourceFile, int sourceLine, const char* format, ...) {
  const int callerErrno = errno;  // for a "%m" in the format
  struct tm now;
  const bool haveTime = localTime(wallClockNow(), &now);
  LogState& s = state();

  if (s.fd.load() < 0 && !moveRing(Rotation::WHEN_CLOSED)) {
    fprintf(stderr, "%s(%#x,%s,%d,%s,...\n", "mprintf", categories, sourceFile, sourceLine, format);
    fprintf(stderr, "%s %s no hd, no file\n", "mprintf", currentTaskName());
    return 0;
  }

  char line[LINE_SIZE];
  int length;
  bool rotationDue = false;
  {
    LogLock lock;
    if (lock.result() == EDEADLK) {
      fprintf(stderr, "%s %s recursive STOP\n", "mprintf", currentTaskName());
      fputs("m.", stderr);
      return 0;
    }
    if (lock.result() != 0) return 0;

    va_list args;
    va_start(args, format);
    // The time and lock calls above may have changed errno.
    errno = callerErrno;
    length = buildLine(line, haveTime ? &now : nullptr, categories, format, args);
    va_end(args);

    // Sent under the log lock, so the remote copies keep the order of the file. A line logged from
    // inside this call meets EDEADLK above and is dropped.
    if (paramSyslogng()) copyToRemoteSyslog(line, length, sourceLine);

    // Read again under the lock, since the file may have been closed after the first test.
    const int fd = s.fd.load();
    if (fd >= 0 && write(fd, line, length) == length) {
      s.lines.fetch_add(1);
      // fetch_add returns the old count, hence the second addition: 2097100 + 80 = 2097180 exceeds
      // 2097152 and asks for rotation. The line that crosses the limit stays in the old file.
      if (s.bytes.fetch_add(length) + length > MonitorLog::ROTATE_BYTES) {
        // Cleared at once, so that lines other threads write before the ring moves do not each ask
        // for a rotation of their own.
        s.bytes.store(0);
        rotationDue = true;
      }
    }
  }
  if (rotationDue) moveRing(Rotation::ALWAYS);
  return length;
}

bool MonitorLog::makeDirs() {
  const bool made = makeDirectoryPath(rootPath(MONITOR_DIR).c_str(), 0755) && makeDirectoryPath(rootPath(SYS_DIR).c_str(), 0755);
  state().dirsReady.store(made);
  return made;
}

bool MonitorLog::newFile() { return moveRing(Rotation::ALWAYS); }

bool MonitorLog::restartFiles() { return moveRing(Rotation::RESTART); }

// The next mprintf does not reopen this file; it moves the ring on and starts a new one.
void MonitorLog::close() {
  LogState& s = state();
  if (s.fd.load() < 0) return;
  LogLock lock;
  if (lock.result() != 0) return;
  const int fd = s.fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Leaves an open file in use; the next rotation makes the directories again before it creates its
// file.
void MonitorLog::disable() { state().dirsReady.store(false); }

int MonitorLog::index() { return state().index.load(); }
uint32_t MonitorLog::bytes() { return state().bytes.load(); }
uint32_t MonitorLog::lines() { return state().lines.load(); }
bool MonitorLog::isOpen() { return state().fd.load() >= 0; }
bool MonitorLog::dirsReady() { return state().dirsReady.load(); }

void MonitorLog::resetForTest() {
  close();
  disable();
  state().index.store(-1);
  state().bytes.store(0);
  state().lines.store(0);
}

bool handleLastIdx() {
  const int index = state().index.load();
  // Index 0 follows file 10 and index 5 follows file 4. Index -1 gives -2, which the range test
  // below rejects.
  const int finished = index == 0 ? MonitorLog::FILE_COUNT - 1 : index - 1;
  if (!paramMonitoring() || finished < 0 || finished >= MonitorLog::FILE_COUNT) return false;
  bool result = true;
  if (paramWdavMonion() && !paramWdavMonidir().empty()) {
    if (startWebDavMoni(finished))
      fprintf(stderr, "%s new WebDavMONI(%d)...\n", "handleLastIdx", finished);
    else
      result = false;
  }
  // The mail is signalled even when the upload task could not be started; only the result tells of
  // that failure.
  if (paramMonimail() && !paramMonimailto().empty()) signalNotify(MONITOR_MAIL_EVENT, finished);
  return result;
}
