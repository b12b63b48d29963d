// The settings file survives a process killed in the middle of a save and a full file system.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "base/rootpath.h"
#include "params/ptable.h"
#include "support/testutil.h"
#include "testtable.h"

using namespace testparams;

namespace {

// Two tables whose files differ in many lines, so a mixed or cut file cannot pass for either.
void fillTable(ParamTable& table, const char* mark) {
  const std::string text = std::string(mark) + std::string(50, mark[0]);
  const char* texts[] = {"sys_name", "any_name", "mailto_1", "mailto_2", "note", "syslogng_srv", "smtp_pass"};
  for (const char* name : texts) table.find(name)->set((text + name).c_str());
  table.find("note")->set(std::string(250, mark[0]).c_str());
}

std::string contentOf(ParamTable& table, const std::string& path) {
  if (table.save(paramsFile) != 0) return std::string();
  return readWholeFile(path);
}

TEST(ParamTableSave, KilledAtRandomMomentsLeavesOneWholeFile) {
  TempDir root;
  ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
  setRootPrefix(root.path());
  const std::string path = rootPath(paramsFile);

  auto first = makeTable();
  auto second = makeTable();
  fillTable(*first, "A");
  fillTable(*second, "B");
  const std::string contentA = contentOf(*first, path);
  const std::string contentB = contentOf(*second, path);
  ASSERT_FALSE(contentA.empty());
  ASSERT_NE(contentA, contentB);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 4000);  // microseconds
  int sawA = 0;
  int sawB = 0;
  for (int round = 0; round < 100; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        first->save(paramsFile);
        second->save(paramsFile);
      }
    }
    usleep(static_cast<useconds_t>(delay(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    const std::string content = readWholeFile(path);
    ASSERT_TRUE(content == contentA || content == contentB) << "round " << round << ": " << content.size()
                                                            << " bytes of neither table";
    (content == contentA ? sawA : sawB) += 1;
    auto loaded = makeTable();
    loaded->load(paramsFile);
    ASSERT_EQ(contentOf(*loaded, path), content) << "round " << round;
  }
  EXPECT_GT(sawA + sawB, 0);
  setRootPrefix(unitTestRoot());
}

// Child exit codes of the full-disk test.
enum FullDiskResult {
  fullDiskPassed = 0,
  fullDiskNoNamespace = 10,
  fullDiskNoMount = 11,
  fullDiskFirstSaveFailed = 12,
  fullDiskSaveSucceeded = 13,
  fullDiskOldFileChanged = 14,
  fullDiskTemporaryLeft = 15,
  fullDiskLaterSaveFailed = 16,
  fullDiskFillFailed = 17,
};

int fullDiskChild(const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0) return fullDiskNoNamespace;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fullDiskNoNamespace;
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return fullDiskNoMount;
  setRootPrefix(mountPoint);
  if (mkdir(rootPath("/etc").c_str(), 0755) != 0) return fullDiskNoMount;

  auto table = makeTable();
  table->find("sys_name")->set("before the disk filled");
  if (table->save(paramsFile) != 0) return fullDiskFirstSaveFailed;
  const std::string before = readWholeFile(rootPath(paramsFile));

  // Fill every remaining byte.
  const std::string filler = rootPath("/filler");
  FILE* fill = fopen(filler.c_str(), "w");
  if (!fill) return fullDiskFillFailed;
  const std::string block(4096, 'f');
  while (fwrite(block.data(), 1, block.size(), fill) == block.size() && fflush(fill) == 0) {
  }
  fclose(fill);
  for (int tries = 0; tries < 100; ++tries) {
    FILE* more = fopen(filler.c_str(), "a");
    if (!more) break;
    const bool full = fputc('f', more) == EOF || fflush(more) != 0;
    fclose(more);
    if (full) break;
  }

  table->find("sys_name")->set("after the disk filled");
  table->find("note")->set(std::string(1000, 'n').c_str());
  if (table->save(paramsFile) != -1) return fullDiskSaveSucceeded;
  if (readWholeFile(rootPath(paramsFile)) != before) return fullDiskOldFileChanged;
  if (access(rootPath("/etc/params.dat.new").c_str(), F_OK) == 0) return fullDiskTemporaryLeft;

  unlink(filler.c_str());
  if (table->save(paramsFile) != 0) return fullDiskLaterSaveFailed;
  return fullDiskPassed;
}

TEST(ParamTableSave, FullFileSystemFailsAndKeepsTheOldFile) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  TempDir place;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(fullDiskChild(place.path()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  const int result = WEXITSTATUS(status);
  if (result == fullDiskNoNamespace) GTEST_SKIP() << "no private mount namespace on this machine";
  if (result == fullDiskNoMount) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_NE(result, fullDiskFirstSaveFailed) << "the first save on the empty tmpfs failed";
  EXPECT_NE(result, fullDiskFillFailed) << "could not fill the tmpfs";
  EXPECT_NE(result, fullDiskSaveSucceeded) << "a save on a full file system reported success";
  EXPECT_NE(result, fullDiskOldFileChanged) << "the failed save changed the old file";
  EXPECT_NE(result, fullDiskTemporaryLeft) << "the failed save left its temporary file";
  EXPECT_NE(result, fullDiskLaterSaveFailed) << "no save worked after room was made";
  EXPECT_EQ(result, fullDiskPassed);
}

}  // namespace
