// Small helpers shared by the unit tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The root every unit test program runs under while a test has not set its own: an empty private directory, so
// that code under test never opens the host's own device paths ("/dev/mtdblock0", "/etc/params.dat").
const std::string& unitTestRoot();

std::string readWholeFile(const std::string& path);
// A number of a process's /proc/PID/status ("VmRSS", "VmHWM", "VmPeak") in kB, -1 when missing.
long statusKb(pid_t pid, const std::string& key);
bool writeWholeFile(const std::string& path, const std::string& text);
// Open descriptors of this process, counted from /proc/self/fd.
int countOpenDescriptors();
bool runningAsRoot();

struct ShellRun {
  int status = -1;  // exit status, -1 when killed by a signal or not run
  std::string output;  // standard output and standard error together
};
ShellRun runShell(const std::string& command);

// curl's words that make a script's request to the appliance count as one of its own pages' (the header no web
// page can set): without them the appliance refuses every change.
constexpr const char* kCurlOwnPage = "-H 'Sec-Fetch-Site: same-origin'";

// The bound of a wait for what must come: far above what any machine, however busy, takes, so that only a hang
// fails it. A wait that shows the program's own time keeps that time instead.
constexpr int kHangSeconds = 60;
constexpr int kHangMs = kHangSeconds * 1000;

// Polls ready every 100 ms for up to seconds; true once it holds.
bool waitFor(const std::function<bool()>& ready, int seconds);
// Polls ready every 500 ms for up to seconds by the clock, for a look that itself takes a while (a command run in a
// namespace); true once it holds.
bool waitForWithin(const std::function<bool()>& ready, int seconds);

// Built with AddressSanitizer or ThreadSanitizer: timing bounds that measure the code's own speed allow for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Seconds of the steady clock since start.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
// A fresh, empty folder "artefacts/<name>" below the working directory, for the screenshots and pages a test keeps.
std::string artefactDir(const std::string& name);

// Where a started program writes: standard output and error to output ("" for /dev/null), standard error to error
// instead when given; appended, or with fresh the files emptied first. Its input is /dev/null.
struct SpawnOptions {
  std::string output;
  std::string error;
  bool fresh = false;
  // Signals sent to the test's process group (a terminal's Ctrl-C) do not reach it.
  bool ownProcessGroup = false;
  // The program's limit of open descriptors (0: the test's own).
  int openFiles = 0;
};
// The program's process id; -1 when it could not be forked.
pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options);
// Standard output and error appended to logFile ("" for /dev/null).
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logFile);
// Ends a started program: TERM, up to graceMs for it to end, then KILL; and reaps it. Its exit status, -1 when a
// signal ended it.
int stopProgram(pid_t pid, int graceMs);

// Whether the process has a task thread of that name (task threads are named "<slot>:<task name>").
bool hasThread(pid_t pid, const std::string& name);

// The sanitizer reports in a program's standard error, each with up to 40 lines of its stack; "" when none.
std::string sanitizerReports(const std::string& err);
