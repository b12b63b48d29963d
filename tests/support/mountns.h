// Mount tests: loop devices reserved for one test and a child process with a private mount namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Free loop devices of this machine (found as `losetup -f` finds them), each reserved for this object's life by a
// lock file under /tmp that every test process honours, and made visible under a test root as block nodes
// "dev/loop0", "dev/loop1", ... . Nothing stays bound when the object goes.
class ReservedLoopDevices {
 public:
  ReservedLoopDevices(const std::string& root, int count);
  ~ReservedLoopDevices();
  ReservedLoopDevices(const ReservedLoopDevices&) = delete;
  ReservedLoopDevices& operator=(const ReservedLoopDevices&) = delete;

  // Empty when the devices are ready, else why not.
  const std::string& failure() const { return failure_; }
  // The machine's device behind root's "dev/loopN", e.g. "/dev/loop7".
  const std::string& hostDevice(int n) const { return hosts_.at(n); }
  // True when the machine's device behind "dev/loopN" is bound to a file.
  bool isBound(int n) const;

 private:
  std::vector<int> locks_;
  std::vector<std::string> hosts_;
  std::string failure_;
};

// Why this process cannot mount file systems here (not root, no loop devices), or empty.
std::string mountUnavailableReason();
// True when the running kernel has the file system type registered.
bool kernelHasFileSystem(const std::string& type);

struct ChildResult {
  std::string skipReason;  // the child could not get what it needs
  std::string failures;    // GoogleTest failures recorded in the child
  bool crashed = false;    // the child did not exit normally
};

// Runs body in a forked child, inside a mount namespace of its own whose mounts are private (so nothing it mounts
// reaches the machine's), when privateMounts is set. GoogleTest failures of the child come back as text; a
// negative result also ends the test in the parent: call through RUN_IN_CHILD.
ChildResult runInChild(bool privateMounts, const std::function<void()>& body);

#define RUN_IN_CHILD(privateMounts, ...)                                           \
  do {                                                                             \
    ChildResult childResult_ = runInChild((privateMounts), __VA_ARGS__);           \
    if (!childResult_.skipReason.empty()) GTEST_SKIP() << childResult_.skipReason; \
    EXPECT_FALSE(childResult_.crashed) << "the child process crashed";             \
    EXPECT_EQ(childResult_.failures, "");                                          \
  } while (0)
