#include "platform/simenv.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/testutil.h"


TEST(SimProgram, RefusesWithoutRootOrInTheHostNamespace) {
  TempDir root;
  struct Case {
    const char* what;
    std::string env;
    const char* reason;
  };
  const Case cases[] = {
      {"no root", "env -u PVZ_ROOT", "PVZ_ROOT is not set"},
      {"empty root", "env PVZ_ROOT=", "PVZ_ROOT is not set"},
      {"root not a directory", "env PVZ_ROOT=/nonexistent/pvz", "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellRun run = runShell(c.env + " " PVZ_SIM_BINARY);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
  }
  if (!inHostNetworkNamespace()) GTEST_SKIP() << "this test runs outside the host's network namespace";
  ShellRun run = runShell("env PVZ_ROOT=" + root.path() + " " PVZ_SIM_BINARY);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("refusing to run in the host's network namespace"), std::string::npos) << run.output;
}

TEST(SimProgram, StartsInANamespaceOfItsOwn) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a network namespace";
  if (runShell("unshare -n true").status != 0) GTEST_SKIP() << "this machine cannot make network namespaces";
  TempDir root;
  // A namespace without "eth0": the program starts and waits for its interface until it is stopped.
  ShellRun run = runShell("timeout -s KILL 2 unshare -n env PVZ_ROOT=" + root.path() + " " PVZ_SIM_BINARY);
  EXPECT_EQ(run.status, 137) << "still running when stopped: " << run.output;
  EXPECT_EQ(run.output.find("refusing"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("PVZ_ROOT"), std::string::npos) << run.output;
}

// A process in a namespace of its own whose process 1 is hidden judges by its farthest visible ancestor. When its
// parent ends it is re-parented and that ancestor is gone: the verdict made at start must stay.
TEST(SimProgram, NamespaceVerdictOutlivesTheParent) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make namespaces";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent of the judged process: it ends as soon as the first verdict is in.
    int ready[2];
    if (pipe(ready) != 0) _exit(1);
    const pid_t judged = fork();
    if (judged < 0) _exit(1);
    if (judged == 0) {
      close(ready[0]);
      char verdicts[3] = {'s', '?', '?'};
      if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0 ||
          mount("hidden", "/proc/1", "tmpfs", 0, nullptr) != 0) {
        (void)!write(report[1], verdicts, 3);
        _exit(0);
      }
      verdicts[0] = 'r';
      verdicts[1] = inHostNetworkNamespace() ? 'h' : 'o';
      close(ready[1]);  // the parent may end now
      for (int i = 0; i < 200 && getppid() != 1; ++i) usleep(10000);
      if (getppid() != 1) verdicts[0] = 'a';  // adopted by a subreaper that still shows an ancestor
      verdicts[2] = inHostNetworkNamespace() ? 'h' : 'o';
      (void)!write(report[1], verdicts, 3);
      _exit(0);
    }
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    _exit(0);
  }
  close(report[1]);
  char verdicts[3] = {};
  ssize_t got = 0;
  for (int i = 0; i < 50 && got < 3; ++i) {
    ssize_t n = read(report[0], verdicts + got, sizeof verdicts - got);
    if (n <= 0) break;
    got += n;
  }
  close(report[0]);
  waitpid(parent, nullptr, 0);
  ASSERT_EQ(got, 3);
  if (verdicts[0] == 's') GTEST_SKIP() << "this machine cannot hide process 1 in a namespace";
  if (verdicts[0] == 'a') GTEST_SKIP() << "a subreaper adopted the process: its ancestors stay visible";
  EXPECT_EQ(verdicts[1], 'o') << "judged in a namespace of its own at start";
  EXPECT_EQ(verdicts[2], 'o') << "and still after its parent ended";
}
