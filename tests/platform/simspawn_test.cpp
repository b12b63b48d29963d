#include "platform/simspawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/testutil.h"

namespace {

// A child forked from the program holds every descriptor of the program until its exec; one that the program
// closes meanwhile stays open in the child (a listening socket: the program cannot bind its port again). The
// programs the simulation starts come from a process that has none of them: here a pipe opened after the start
// of that process stands for the program's listener, and the started program looks at its parent's descriptors.
TEST(SimSpawn, StartedProgramsComeFromAProcessWithoutTheProgramsDescriptors) {
  ASSERT_TRUE(startSimSpawner());
  int held[2];
  ASSERT_EQ(0, pipe2(held, O_CLOEXEC));
  struct stat pipeStat;
  ASSERT_EQ(0, fstat(held[0], &pipeStat));
  TempDir dir;
  const std::string listing = dir.file("parent-fds");
  ASSERT_EQ(0, simRun({"sh", "-c", "ls -l /proc/$PPID/fd > " + listing}));
  const std::string parentFds = readWholeFile(listing);
  EXPECT_NE(parentFds.find("socket:["), std::string::npos) << "the parent's own descriptors are listed\n" << parentFds;
  EXPECT_EQ(parentFds.find("pipe:[" + std::to_string(pipeStat.st_ino) + "]"), std::string::npos) << parentFds;
  close(held[0]);
  close(held[1]);
}

// What the simulation asks of a started program: its exit status when it is waited for, and whether a program
// left running has ended.
TEST(SimSpawn, RunsWaitsAndTellsTheEnd) {
  ASSERT_TRUE(startSimSpawner());
  EXPECT_EQ(3, simRun({"sh", "-c", "exit 3"}));
  EXPECT_EQ(-1, simRun({"/nonexistent/program"}));
  EXPECT_EQ(-1, simSpawn({"/nonexistent/program"}));
  const pid_t pid = simSpawn({"sleep", "0.3"});
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(simChildEnded(pid));
  EXPECT_TRUE(waitFor([&] { return simChildEnded(pid); }, kHangSeconds));
}

}  // namespace
