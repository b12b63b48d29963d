#include "platform/simenv.h"

#include <gtest/gtest.h>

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
