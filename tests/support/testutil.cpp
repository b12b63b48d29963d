#include "support/testutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// A helper a test starts (a browser run) bounds its waits by the test's own end, so that a step that never comes
// fails with its reason instead of the test being ended from outside with nothing said: CTest gives the test's time
// as PVZ_TEST_SECONDS, and the program hands on the wall-clock second by which it ends as PVZ_TEST_DEADLINE.
const bool testDeadlinePassedOn = [] {
  const char* seconds = getenv("PVZ_TEST_SECONDS");
  if (!seconds || getenv("PVZ_TEST_DEADLINE")) return false;
  const long end = static_cast<long>(time(nullptr)) + atol(seconds);
  return setenv("PVZ_TEST_DEADLINE", std::to_string(end).c_str(), 1) == 0;
}();

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/pvztest.XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string& unitTestRoot() {
  // A threadsafe death test runs this program again and ends it with _exit, so a root of its own would never be
  // removed: the child works in the root of the run that started it, and that run removes it.
  static constexpr const char* kInherited = "PVZ_UNIT_TEST_ROOT";
  static const std::string path = [] {
    struct stat st;
    const char* started = getenv(kInherited);
    if (started && stat(started, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(started);
    static TempDir root;
    setenv(kInherited, root.path().c_str(), 1);
    return root.path();
  }();
  // The device's own root has a "/tmp" that uploads and generated files go to.
  static const bool tmpMade = mkdir((path + "/tmp").c_str(), 01777) == 0 || errno == EEXIST;
  (void)tmpMade;
  return path;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int countOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory stream itself
}

bool runningAsRoot() { return geteuid() == 0; }

ShellRun runShell(const std::string& command) {
  ShellRun run;
  // Close-on-exec: a program another thread starts meanwhile must not hold this pipe for its whole life.
  FILE* pipe = popen(("exec 2>&1; " + command).c_str(), "re");
  if (!pipe) return run;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

namespace {

void redirect(const std::string& path, int flags, int target) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return;
  dup2(fd, target);
  if (fd != target) close(fd);
}

}  // namespace

pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return -1;
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  const std::string out = options.output.empty() ? "/dev/null" : options.output;
  const std::string err = options.error.empty() ? out : options.error;
  const int flags = O_WRONLY | O_CREAT | (options.fresh ? O_TRUNC : O_APPEND);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (options.ownProcessGroup) setpgid(0, 0);
  if (options.openFiles > 0) {
    const struct rlimit files = {static_cast<rlim_t>(options.openFiles), static_cast<rlim_t>(options.openFiles)};
    setrlimit(RLIMIT_NOFILE, &files);
  }
  redirect(out, flags, STDOUT_FILENO);
  if (err == out) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
  } else {
    redirect(err, flags, STDERR_FILENO);
  }
  redirect("/dev/null", O_RDONLY, STDIN_FILENO);
  execvp(args[0], args.data());
  _exit(127);
}

pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logFile) {
  SpawnOptions options;
  options.output = logFile;
  return spawnProgram(argv, options);
}

int stopProgram(pid_t pid, int graceMs) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  for (int waited = 0;; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (waited >= graceMs) break;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitFor(const std::function<bool()>& ready, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

bool waitForWithin(const std::function<bool()>& ready, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

std::string artefactDir(const std::string& name) {
  char cwd[4096];
  const std::string base = getcwd(cwd, sizeof cwd) ? cwd : "/tmp";
  const std::string dir = base + "/artefacts/" + name;
  runShell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

bool hasThread(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string comm = readWholeFile(tasks + "/" + entry->d_name + "/comm");
    const size_t colon = comm.find(':');
    if (colon != std::string::npos && comm.substr(colon + 1) == name + "\n") found = true;
  }
  closedir(dir);
  return found;
}

std::string sanitizerReports(const std::string& err) {
  std::string found;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "runtime error:"}) {
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
      size_t end = at;
      for (int line = 0; line < 40 && end != std::string::npos; ++line) end = err.find('\n', end + 1);
      const std::string report = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The simulation's own main never deletes the backends it installs (they serve until the process ends),
      // so the finished thread of its USB host is never joined: not a thread of the program's.
      if (report.find("thread leak") != std::string::npos && report.find("sim_main.cpp") != std::string::npos)
        continue;
      found += report + "\n\n";
    }
  }
  return found;
}

long statusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}
