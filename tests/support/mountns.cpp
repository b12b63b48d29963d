/*
 * Reserves loop devices for a test and runs test bodies in a forked child. A reservation is a lock
 * file held open for the object's life plus a block node under the test root that carries the host
 * device's number. runInChild gets the child's outcome over a pipe as one string, whose first
 * letter is S for a skip or F for failures, possibly none. A child that ends before it can write
 * leaves the string empty, which the parent reports as a crash.
 */
#include "support/mountns.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

// How many device numbers are tried, counted from the first free one.
constexpr int SEARCH_SPAN = 256;

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// LOOP_GET_STATUS64 succeeds only while a file is attached, so its success is the answer. A device
// that cannot be opened counts as unbound.
bool loopBound(const std::string& device) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct loop_info64 info;
  bool bound = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  return bound;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The machine-wide lock of the finders (this fixture and tools/make-root): one search at a time, so that two
// of them never settle on the same free device.
class FinderLock {
 public:
  FinderLock() : fd_(open("/tmp/pvz-loop.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FinderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FinderLock(const FinderLock&) = delete;
  FinderLock& operator=(const FinderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

ReservedLoopDevices::ReservedLoopDevices(const std::string& root, int count) {
  // Held until the constructor returns, by whichever path, so the whole search is covered.
  FinderLock finders;
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    failure_ = errnoText("/dev/loop-control");
    return;
  }
  // The kernel's free device may already be reserved by a test that has not bound it yet, so this
  // is only where the search starts.
  int first = ioctl(control, LOOP_CTL_GET_FREE);
  if (first < 0) {
    failure_ = errnoText("no free loop device");
    close(control);
    return;
  }
  if (mkdir((root + "/dev").c_str(), 0755) != 0 && errno != EEXIST) {
    failure_ = errnoText(root + "/dev");
    close(control);
    return;
  }
  // With first = 7 the numbers 7 to 262 are tried at most.
  for (int n = first; static_cast<int>(hosts_.size()) < count && n < first + SEARCH_SPAN; ++n) {
    const std::string device = "/dev/loop" + std::to_string(n);
    struct stat st;
    if (stat(device.c_str(), &st) != 0) {
      // A number may have no device yet. The kernel is asked to add it, and the second stat
      // decides whether it appeared.
      ioctl(control, LOOP_CTL_ADD, n);
      if (stat(device.c_str(), &st) != 0) continue;
    }
    if (!S_ISBLK(st.st_mode)) continue;
    const std::string lockPath = "/tmp/pvz-loop" + std::to_string(n) + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) continue;
    // The lock shows devices that are reserved but not yet bound; loopBound shows those bound by
    // programs that know nothing of the lock files.
    if (flock(lock, LOCK_EX | LOCK_NB) != 0 || loopBound(device)) {
      close(lock);
      continue;
    }
    // Nodes are numbered without gaps: host devices loop7 and loop9 become dev/loop0 and
    // dev/loop1. st_rdev makes each node lead to the host's device.
    const std::string node = root + "/dev/loop" + std::to_string(hosts_.size());
    if (mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) {
      failure_ = errnoText("mknod " + node);
      close(lock);
      break;
    }
    locks_.push_back(lock);
    hosts_.push_back(device);
  }
  close(control);
  if (failure_.empty() && static_cast<int>(hosts_.size()) < count)
    failure_ = "fewer than " + std::to_string(count) + " free loop devices";
}

ReservedLoopDevices::~ReservedLoopDevices() {
  // A failed test may have left a binding behind.
  for (const std::string& device : hosts_) {
    if (!loopBound(device)) continue;
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
  }
  // The locks go last, so no other finder can take a device that is still being unbound.
  for (int lock : locks_) close(lock);
}

bool ReservedLoopDevices::isBound(int n) const { return loopBound(hosts_.at(n)); }

std::string mountUnavailableReason() {
  if (geteuid() != 0) return "mounting the ROM image needs root (run the tests as root)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "this machine has no loop devices (/dev/loop-control)";
  return "";
}

bool kernelHasFileSystem(const std::string& type) {
  std::ifstream list("/proc/filesystems");
  std::string line;
  while (std::getline(list, line)) {
    // A line is "nodev", a tab and the name, or just a tab and the name, so the name follows the
    // last tab.
    size_t tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) return true;
  }
  return false;
}

ChildResult runInChild(bool privateMounts, const std::function<void()>& body) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.skipReason = errnoText("pipe");
    return result;
  }
  const ::testing::TestResult* testResult = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  // The child inherits the results recorded so far; it must report only the parts added after this
  // count.
  const int partsBefore = testResult->total_part_count();
  // Text still buffered at the fork would be printed by both processes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    result.skipReason = errnoText("fork");
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    // A new mount namespace still shares propagation with the old one, so the whole tree is made
    // private before body mounts anything.
    if (privateMounts &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      writeAll(fds[1], "S" + errnoText("no private mount namespace here"));
      _exit(0);
    }
    body();
    std::string skip;
    std::string failures;
    for (int i = partsBefore; i < testResult->total_part_count(); ++i) {
      const ::testing::TestPartResult& part = testResult->GetTestPartResult(i);
      std::string where = std::string(part.file_name() ? part.file_name() : "?") + ":" +
                          std::to_string(part.line_number()) + ": ";
      if (part.skipped()) skip += part.message();
      if (part.failed()) failures += where + part.message() + "\n";
    }
    fflush(stdout);
    fflush(stderr);
    // Failures win over a skip. With neither, the report is a bare "F", which keeps a passing
    // child distinct from one that died.
    writeAll(fds[1], skip.empty() || !failures.empty() ? "F" + failures : "S" + skip);
    _exit(0);
  }
  // While the parent held its own write end, read would never see the end of the pipe.
  close(fds[1]);
  std::string report;
  char chunk[512];
  ssize_t n;
  // Reading comes before waitpid because a report larger than the pipe's buffer would leave the
  // child blocked in write and the parent waiting for it.
  while ((n = read(fds[0], chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.crashed = !WIFEXITED(status) || report.empty();
  if (report.empty()) return result;
  if (report[0] == 'S')
    result.skipReason = report.substr(1);
  else
    result.failures = report.substr(1);
  return result;
}
