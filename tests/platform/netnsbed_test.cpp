#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/simenv.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const std::string kBedScript = std::string(PVZ_SOURCE_DIR) + "/tools/netns-bed";

bool namespaceExists(const std::string& name) { return access(("/run/netns/" + name).c_str(), F_OK) == 0; }

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, the last ')' ends it.
    const std::string stat = readWholeFile("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t end = stat.rfind(')');
    int ppid = 0;
    if (end != std::string::npos && sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == parent)
      children.push_back(pid);
  }
  closedir(proc);
  return children;
}

ino_t namespaceInode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(NetnsBed, GivesAnIsolatedPairAndRemovesItAfterwards) {
  std::string app, peer;
  {
    NetnsBed bed;
    if (!bed.usable()) GTEST_SKIP() << bed.why();
    app = bed.appNamespace();
    peer = bed.peerNamespace();
    ASSERT_TRUE(namespaceExists(app));
    ASSERT_TRUE(namespaceExists(peer));
    EXPECT_EQ("198.18.0.1", bed.peerAddress());

    ShellRun peerAddr = bed.inPeer("ip -br -4 addr show dev " + bed.peerInterface());
    EXPECT_NE(std::string::npos, peerAddr.output.find("198.18.0.1/24")) << peerAddr.output;
    EXPECT_NE(std::string::npos, bed.inApp("ip -br link show dev eth0").output.find("eth0"));
    for (const std::string& ns : {app, peer}) {
      ShellRun routes = runShell("ip -n " + ns + " route show default");
      EXPECT_EQ("", routes.output) << ns << " must have no way out";
    }
    ASSERT_TRUE(bed.setResolver("nameserver 198.18.0.1\n"));
    ino_t hostNet = namespaceInode("/proc/self/ns/net");
    ino_t appNet = namespaceInode("/run/netns/" + app);
    bed.runInAppliance([&] {
      EXPECT_FALSE(inHostNetworkNamespace());
      EXPECT_EQ(appNet, namespaceInode("/proc/self/ns/net"));
      EXPECT_EQ("nameserver 198.18.0.1\n", readWholeFile("/etc/resolv.conf"));
      EXPECT_EQ(0, access("/sys/class/net/eth0", F_OK)) << "/sys must show the bed's devices";
      EXPECT_EQ(0, runShell("ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up").status);
      EXPECT_EQ(0, runShell("ping -c1 -W3 198.18.0.1").status);
    });
    EXPECT_EQ(hostNet, namespaceInode("/proc/self/ns/net")) << "the test process stays in its own namespace";
    EXPECT_EQ("", bed.inApp("ip -br addr show dev eth0 | grep -v 198.18.0.2").output);
  }
  EXPECT_FALSE(namespaceExists(app));
  EXPECT_FALSE(namespaceExists(peer));
  EXPECT_NE(0, access(("/etc/netns/" + app).c_str(), F_OK));
}

NetnsBed* sharedBed = nullptr;

TEST(NetnsBed, ReportsFailuresAndCrashesOfTheApplianceBody) {
  NetnsBed bed;
  if (!bed.usable()) GTEST_SKIP() << bed.why();
  sharedBed = &bed;
  EXPECT_NONFATAL_FAILURE(sharedBed->runInAppliance([] { EXPECT_EQ(1, 2) << "marker-one"; }), "marker-one");
  EXPECT_NONFATAL_FAILURE(sharedBed->runInAppliance([] { abort(); }), "died with signal");
  EXPECT_NONFATAL_FAILURE(sharedBed->runInAppliance([] { sleep(10); }, 1), "longer than 1 s");
  sharedBed = nullptr;
}

TEST(NetnsBed, PeerProgramsRunInThePeerNamespaceAndStopByProcessId) {
  NetnsBed bed;
  if (!bed.usable()) GTEST_SKIP() << bed.why();
  pid_t pid = bed.startPeer({"sleep", "600"});
  ASSERT_GT(pid, 0);
  ino_t peerNet = namespaceInode("/run/netns/" + bed.peerNamespace());
  ino_t seen = 0;
  for (int i = 0; i < 200 && seen != peerNet; ++i) {
    seen = namespaceInode("/proc/" + std::to_string(pid) + "/ns/net");
    usleep(10000);
  }
  EXPECT_EQ(peerNet, seen);
  bed.stopPeer(pid);
  EXPECT_NE(0, kill(pid, 0)) << "the peer program is gone and reaped";
}

// Drivers poll the bed from several threads at once: a command must end however the other threads allocate, since
// a forked child that touches the allocator may find its lock held by a thread that no longer exists there.
TEST(NetnsBed, CommandsEndWhileOtherThreadsAllocate) {
  NetnsBed bed;
  if (!bed.usable()) GTEST_SKIP() << bed.why();
  std::atomic<bool> stop{false};
  std::vector<std::thread> allocators;
  for (int i = 0; i < 4; ++i) {
    allocators.emplace_back([&stop] {
      static const size_t sizes[] = {24, 40, 64, 100, 200, 300, 600, 1200, 5000, 33000};
      while (!stop) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int j = 0; j < 200; ++j) blocks.emplace_back(new char[sizes[j % 10]]);
      }
    });
  }
  constexpr int kRuns = 20;
  std::atomic<int> ran{0};
  std::string wrong;
  // Each command from a thread of its own, as the drivers start them: a new thread has no blocks of its own to
  // hand out, so whatever its child allocates comes from the shared pools.
  std::thread runner([&] {
    for (int i = 0; i < kRuns && !stop; ++i) {
      ShellRun run;
      std::thread([&] { run = bed.inPeer("echo ran"); }).join();
      if ((run.status != 0 || run.output != "ran\n") && wrong.empty()) wrong = run.output;
      ++ran;
    }
  });
  // A hung child never ends, so a minute without a single command ending is one; its children are then killed so
  // that the runner's read ends.
  bool hung = false;
  for (int seen = -1; ran < kRuns && !hung;) {
    const int now = ran;
    if (now == seen) {
      hung = true;
      break;
    }
    seen = now;
    for (int i = 0; i < 600 && ran == now && ran < kRuns; ++i) usleep(100000);
  }
  stop = true;
  if (hung) {
    for (pid_t child : childrenOf(getpid())) kill(child, SIGKILL);
  }
  runner.join();
  for (std::thread& thread : allocators) thread.join();
  EXPECT_FALSE(hung) << "a command in the peer namespace never ended after " << ran << " runs";
  EXPECT_EQ(wrong, "");
}

TEST(NetnsBed, ScriptRefusesPrivateRangesAndSweepsAbandonedBeds) {
  if (!NetnsBed::unavailableReason().empty()) GTEST_SKIP() << NetnsBed::unavailableReason();
  for (const char* address : {"10.0.0.1/8", "172.16.0.1/12", "192.168.1.1/24", "8.8.8.8/32"}) {
    ShellRun run = runShell(kBedScript + " up " + std::to_string(getpid()) + "-refused " + address);
    EXPECT_NE(0, run.status) << address;
    EXPECT_NE(std::string::npos, run.output.find("outside 169.254.0.0/16 and 198.18.0.0/15")) << run.output;
  }
  EXPECT_FALSE(namespaceExists("pvza-" + std::to_string(getpid()) + "-refused"));

  // The owner lives while its bed is made (a concurrent sweep must leave it alone) and dies before the sweep.
  pid_t owner = fork();
  if (owner == 0) {
    pause();
    _exit(0);
  }
  std::string tag = std::to_string(owner) + "-left";
  ShellRun up = runShell(kBedScript + " up " + tag + " 169.254.0.1/16");
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  ASSERT_EQ(0, up.status) << up.output;
  ShellRun sweep = runShell(kBedScript + " sweep");
  EXPECT_EQ(0, sweep.status) << sweep.output;
  EXPECT_FALSE(namespaceExists("pvza-" + tag));
  EXPECT_FALSE(namespaceExists("pvzp-" + tag));
}

}  // namespace
