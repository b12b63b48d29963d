/*
 * Sets up a network test bed with an appliance namespace and a peer namespace through the
 * netns-bed script, and runs commands, servers and test bodies inside them. Commands and appliance
 * bodies enter in a forked child that reports back through a pipe, while onThreadIn moves a
 * short-lived thread, whose body shares the test's memory. The constructor records the host's
 * network state before it touches the bed, and the destructor takes the bed down and expects the
 * same state again. made_ is set only when the script has named both namespaces, and the calls
 * that start peers or run bodies refuse to work without it.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/simenv.h"

namespace {

const std::string kBedScript = std::string(PVZ_SOURCE_DIR) + "/tools/netns-bed";

// Makes one shell word. A quote inside closes the quoted text, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string probeNamespaces() {
  if (!runningAsRoot()) return "needs root to make network namespaces";
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/bin/ip", X_OK) != 0)
    return "needs the ip command (tools/install-deps installs iproute2)";
  // The trial unshare runs in a child so that this process stays in its own network namespace.
  pid_t child = fork();
  if (child < 0) return "cannot fork to probe network namespaces";
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "this machine cannot make network namespaces";
  return {};
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Carries the assertion failures of an appliance body to the test process: line, file and message, each with
// its length in front.
void forwardFailures(int fd, const testing::TestPartResultArray& results) {
  std::string records;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    std::string file = result.file_name() ? result.file_name() : "";
    std::string message = result.message();
    int32_t line = result.line_number();
    uint32_t sizes[2] = {static_cast<uint32_t>(file.size()), static_cast<uint32_t>(message.size())};
    records.append(reinterpret_cast<const char*>(&line), 4);
    records.append(reinterpret_cast<const char*>(sizes), 8);
    records += file;
    records += message;
  }
  for (size_t done = 0; done < records.size();) {
    ssize_t n = write(fd, records.data() + done, records.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads the records of forwardFailures and raises each one again in the test process, at its
// original file and line when a file is known.
void reportForwarded(const std::string& records) {
  size_t at = 0;
  while (records.size() - at >= 12) {
    int32_t line;
    uint32_t sizes[2];
    memcpy(&line, records.data() + at, 4);
    memcpy(sizes, records.data() + at + 4, 8);
    at += 12;
    // A record cut short by the child's death is dropped instead of being read past its end. The
    // lengths are widened first so that their sum cannot wrap at 32 bits.
    if (records.size() - at < static_cast<size_t>(sizes[0]) + sizes[1]) break;
    std::string file = records.substr(at, sizes[0]);
    std::string message = records.substr(at + sizes[0], sizes[1]);
    at += sizes[0] + sizes[1];
    if (file.empty())
      ADD_FAILURE() << "[in the appliance namespace] " << message;
    else
      ADD_FAILURE_AT(file.c_str(), line) << "[in the appliance namespace] " << message;
  }
}

// What entering a namespace of the bed takes, gathered beforehand: a forked child of a process with threads may
// make system calls only, since another thread may have held an allocator's lock at the fork (AddressSanitizer's
// allocator, unlike glibc's, is then never released in the child).
struct NamespaceEntry {
  std::string name;
  std::string netPath;
  std::vector<std::pair<std::string, std::string>> binds;  // /etc/netns/NAME/FILE over /etc/FILE
};

NamespaceEntry namespaceEntry(const std::string& name) {
  NamespaceEntry entry{name, "/run/netns/" + name, {}};
  const std::string etc = "/etc/netns/" + name;
  if (DIR* dir = opendir(etc.c_str())) {
    while (const dirent* file = readdir(dir)) {
      if (!strcmp(file->d_name, ".") || !strcmp(file->d_name, "..")) continue;
      entry.binds.emplace_back(etc + "/" + file->d_name, std::string("/etc/") + file->d_name);
    }
    closedir(dir);
  }
  return entry;
}

// Enters the namespace the way "ip netns exec" does: its network, a mount namespace of its own with the files of
// /etc/netns/NAME over those of /etc, and a /sys that shows the namespace's devices. Null when all went well, else
// the step that failed, with errno set; system calls only.
const char* enterPrepared(const NamespaceEntry& entry) {
  const int fd = open(entry.netPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open";
  const int entered = setns(fd, CLONE_NEWNET);
  // close may overwrite errno, which the callers turn into the reason for the failure.
  const int saved = errno;
  close(fd);
  errno = saved;
  if (entered != 0) return "setns";
  if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  // As a slave, this tree still receives the host's mounts but passes none back. It has to come
  // before the binds and the /sys mount, which could otherwise reach the host.
  if (mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return "making mounts private";
  for (const auto& [from, to] : entry.binds) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind";
  }
  // A sysfs mount shows the devices of the network namespace it was made in, so the old one is
  // detached and a new one mounted after setns.
  umount2("/sys", MNT_DETACH);
  if (mount(entry.name.c_str(), "/sys", "sysfs", 0, nullptr) != 0) return "mount /sys";
  return nullptr;
}

// As enterPrepared, with the reason in words: an empty result when all went well. hostNet, when given, must not be
// the namespace entered.
std::string enterNamespace(const std::string& name, const struct stat* hostNet) {
  const NamespaceEntry entry = namespaceEntry(name);
  const char* failed = enterPrepared(entry);
  if (failed) return std::string(failed) + " (" + name + "): " + strerror(errno);
  if (hostNet) {
    // The namespace is read back as a second check on setns. The body is refused if the file
    // cannot be read, if it is still the one seen before the fork, or if inHostNetworkNamespace
    // says so.
    struct stat now;
    if (stat("/proc/self/ns/net", &now) != 0 || sameFile(now, *hostNet) || inHostNetworkNamespace())
      return "refusing to run appliance code: still in the host's network namespace";
  }
  return {};
}

// Takes plain C text so that a forked child can report without allocating.
void writeAll(int fd, const char* text) {
  for (size_t left = strlen(text); left > 0;) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// The command run by sh in a namespace of the bed, as "ip netns exec NAME sh -c COMMAND" would run it, without the
// two programs (a shell and ip) that starting it through runShell would cost: tests poll through this.
ShellRun runInNamespace(const std::string& name, const std::string& command) {
  ShellRun run;
  // Built before the fork because it allocates strings and reads a directory, which the child must
  // not do.
  const NamespaceEntry entry = namespaceEntry(name);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return run;
  }
  if (child == 0) {
    // The copies made by dup2 do not carry close-on-exec, so they survive execl while the pipe's
    // original descriptors close.
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    if (const char* failed = enterPrepared(entry)) {
      // strerrordesc_np returns a constant, untranslated text, whereas strerror may allocate.
      const char* reason = strerrordesc_np(errno);
      for (const char* part : {"cannot enter ", entry.name.c_str(), ": ", failed, ": ", reason ? reason : "?", "\n"})
        writeAll(STDERR_FILENO, part);
      _exit(255);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 is the shell's own status for a command that cannot be
    // found.
    _exit(127);
  }
  close(pipeFds[1]);
  char chunk[4096];
  for (;;) {
    // The end comes when the last holder of the write end is gone, so a background process that
    // keeps the command's output open also keeps this loop waiting.
    const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(chunk, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int raw = 0;
  while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  // -1 stands for a command that ended by a signal.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace

// Covers eth0, the default routes and resolv.conf; a change to another interface does not show
// here.
std::string hostNetworkState() {
  return runShell(
             "ip -br link show dev eth0; ip -br addr show dev eth0; ip route show dev eth0; ip route show default; "
             "ip -6 route show default; cat /etc/resolv.conf")
      .output;
}

std::string NetnsBed::unavailableReason() {
  // A static, so the probe with its fork runs once per process and later calls get the same
  // answer.
  static const std::string reason = probeNamespaces();
  return reason;
}

NetnsBed::NetnsBed(const std::string& peerAddress) {
  why_ = unavailableReason();
  if (!why_.empty()) return;
  static std::atomic<int> serial{0};
  // Process id and serial, e.g. 4711-0 and then 4711-1, keep apart the beds of parallel processes
  // and of one process. An empty tag_ tells the destructor that no bed was ever attempted.
  tag_ = std::to_string(getpid()) + "-" + std::to_string(serial++);
  hostBefore_ = hostNetworkState();
  runShell(kBedScript + " sweep");
  ShellRun up = runShell(kBedScript + " up " + tag_ + " " + quoted(peerAddress));
  if (up.status != 0) {
    why_ = "the network test bed could not be made: " + up.output;
    ADD_FAILURE() << why_;
    return;
  }
  // Picks the value out of a KEY=value line: "PVZ_PEER_IF=veth1" gives veth1 for PVZ_PEER_IF. A
  // last line without a newline is taken to its end, and a missing key gives an empty string.
  auto value = [&](const std::string& key) {
    size_t at = up.output.find(key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 1;
    return up.output.substr(at, up.output.find('\n', at) - at);
  };
  app_ = value("PVZ_NS_APP");
  peer_ = value("PVZ_NS_PEER");
  peerIf_ = value("PVZ_PEER_IF");
  peerAddress_ = value("PVZ_PEER_ADDR");
  made_ = !app_.empty() && !peer_.empty();
  if (!made_) {
    why_ = "the network test bed gave no names: " + up.output;
    ADD_FAILURE() << why_;
  }
}

// Peers are stopped first, while their namespace still stands; stopPeer removes each one from
// peers_, which ends the loop.
NetnsBed::~NetnsBed() {
  while (!peers_.empty()) stopPeer(peers_.back());
  if (tag_.empty()) return;
  // tag_ is set before "up" runs, so a bed that was only partly made is taken down too.
  ShellRun down = runShell(kBedScript + " down " + tag_);
  EXPECT_EQ(0, down.status) << down.output;
  EXPECT_EQ(hostBefore_, hostNetworkState()) << "the host's network changed during the test";
}

// The script runs until it succeeds once; appIf_ remembers that, and later calls return true at
// once. On failure why_ holds the reason and appIf_ stays as it was.
bool NetnsBed::useWlanEnd() {
  if (!made_) return false;
  if (appIf_ == "wlan0") return true;
  ShellRun moved = runShell(kBedScript + " wlan " + tag_);
  if (moved.status != 0) {
    why_ = "the appliance's end could not become wlan0: " + moved.output;
    return false;
  }
  appIf_ = "wlan0";
  return true;
}

ShellRun NetnsBed::inPeer(const std::string& command) const { return runInNamespace(peer_, command); }

ShellRun NetnsBed::inApp(const std::string& command) const { return runInNamespace(app_, command); }

namespace {

// setns moves only the calling thread, so a new thread enters and the test's own thread stays
// where it is. Only the network changes: /etc and /sys remain the host's. The join lets body use
// the caller's locals by reference, and false means that body did not run.
bool onThreadIn(const std::string& name, const std::function<void()>& body) {
  bool entered = false;
  std::thread thread([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) body();
  });
  thread.join();
  return entered;
}

}  // namespace

bool NetnsBed::onPeerThread(const std::function<void()>& body) const { return onThreadIn(peer_, body); }

bool NetnsBed::onAppThread(const std::function<void()>& body) const { return onThreadIn(app_, body); }

// Adds up the send queues that ss lists for the filter, leaving out connections in the state skip.
// A line "ESTAB 0 512 ..." adds 512 to the sum and 1 to holding. -1 means that ss failed, as
// opposed to 0 for nothing unsent.
long NetnsBed::unsentInApp(const std::string& filter, const std::string& skip, int* holding) const {
  if (holding) *holding = 0;
  const ShellRun listed = inApp("ss -tanH '( " + filter + " )'");
  if (listed.status != 0) return -1;
  long bytes = 0;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state;
    long received = 0, unsent = 0;
    // For a listening socket the third column is the backlog limit, not bytes waiting, so LISTEN
    // is left out.
    if (!(fields >> state >> received >> unsent) || state == skip || state == "LISTEN" || unsent <= 0) continue;
    bytes += unsent;
    if (holding) ++*holding;
  }
  return bytes;
}

pid_t NetnsBed::startPeer(const std::vector<std::string>& argv, const std::string& logFile) {
  // An empty argv is how the command builders report failure, so it must not reach "ip netns
  // exec".
  if (!made_ || argv.empty()) return -1;
  std::vector<std::string> words = {"ip", "netns", "exec", peer_};
  words.insert(words.end(), argv.begin(), argv.end());
  // "ip netns exec" replaces itself with the program, so this process id is the program's.
  pid_t pid = spawnLogged(words, logFile);
  if (pid < 0) return -1;
  // Remembered so that the destructor stops whatever the test leaves running.
  peers_.push_back(pid);
  return pid;
}

void NetnsBed::stopPeer(pid_t pid) {
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (*it != pid) continue;
    // Forgotten before it is stopped, so the destructor cannot later signal a number that the
    // system has given to another process.
    peers_.erase(it);
    break;
  }
  stopProgram(pid, 2000);
}

// namespaceEntry finds the file by listing this directory, so commands and bodies that enter
// afterwards see it as /etc/resolv.conf.
bool NetnsBed::setResolver(const std::string& text) {
  return made_ && writeWholeFile("/etc/netns/" + app_ + "/resolv.conf", text);
}

// Runs body in a child of its own: what it changes in memory is lost to the test, and only its
// assertion failures come back.
void NetnsBed::runInAppliance(const std::function<void()>& body, int timeoutSeconds) {
  if (!made_) {
    ADD_FAILURE() << "no network test bed: " << why_;
    return;
  }
  // Taken before the fork, as the host's namespace that the child must have left.
  struct stat hostNet;
  if (stat("/proc/self/ns/net", &hostNet) != 0) {
    ADD_FAILURE() << "cannot read this process's network namespace";
    return;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }
  if (child == 0) {
    close(pipeFds[0]);
    // Every failure of the child lands here, whatever reporter the test process had installed.
    testing::TestPartResultArray results;
    int status = 0;
    {
      using Intercept = testing::ScopedFakeTestPartResultReporter;
      // GoogleTest has a global reporter and one for each thread. The first line catches failures
      // on threads that body starts, the second those on this thread, even if the test had its own
      // reporter here.
      Intercept otherThreads(Intercept::INTERCEPT_ALL_THREADS, &results);
      Intercept thisThread(Intercept::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      std::string refused = enterNamespace(app_, &hostNet);
      if (refused.empty()) {
        body();
      } else {
        ADD_FAILURE() << refused;
        status = 2;
      }
    }
    // Failures are sent together once body has returned, so a body that dies or is killed midway
    // forwards none.
    forwardFailures(pipeFds[1], results);
    fflush(nullptr);
    _exit(status);
  }
  close(pipeFds[1]);
  std::string records;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timedOut = false;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Worked out anew from the start time in each round, so neither output nor signals extend the
    // limit. The nanosecond part may be negative: from 100.8 s to 103.2 s is 3000 - 600 = 2400 ms,
    // which leaves 7600 of a 10 s limit.
    long left = timeoutSeconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd waitFor = {pipeFds[0], POLLIN, 0};
    int ready = poll(&waitFor, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    // After a poll that ran out of time, the next round finds nothing left and sets timedOut.
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    records.append(chunk, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  // waitpid has no time limit, so a child that overran must be killed before it is waited for.
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  reportForwarded(records);
  // One cause at most is reported. An exit status counts only when no failure was forwarded: a
  // refused entry exits with 2 but has already sent its reason.
  if (timedOut)
    ADD_FAILURE() << "the appliance body ran longer than " << timeoutSeconds << " s and was killed";
  else if (WIFSIGNALED(status))
    ADD_FAILURE() << "the appliance body died with signal " << WTERMSIG(status);
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && records.empty())
    ADD_FAILURE() << "the appliance body exited with status " << WEXITSTATUS(status);
}
