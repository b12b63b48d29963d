/*
 * Exercises the rotating monitor log and the system-information CSV files against a throwaway root
 * directory. The fixture points the path code at that root, writes an identity file, reloads the
 * identity and resets the log's static state; a test then writes through mprintf, MonitorLog or
 * writeSysInfoCsv and reads the files back. Log state, identity and root prefix are shared by the
 * whole process, so the fixture resets them after each test, while ParamScope does the same for
 * parameters.
 */
#include "base/monitor.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/master.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "notify/webdav.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testutil.h"

namespace {

// The ring is written with synchronous data writes; tmpfs keeps the big tests fast.
class FastDir {
 public:
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array. It returns null
  // when /dev/shm is absent or refuses the directory, and path_ then falls back to the directory
  // of temp_.
  FastDir() {
    char pattern[] = "/dev/shm/pvzmoni.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : temp_.path();
  }
  // Deletes only what mkdtemp made. With the fallback in use both paths are equal and the
  // directory is left to temp_, which is destroyed after this body.
  ~FastDir() {
    if (path_ != temp_.path()) runShell("rm -rf '" + path_ + "'");
  }
  const std::string& path() const { return path_; }

 private:
  TempDir temp_;
  std::string path_;
};

// Keeps the CRLF in each piece, so sizes can be compared with the length mprintf returns. Text
// after the last CRLF is dropped: "a\r\nb" gives one line, and empty text gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end + 2 - start));
  return lines;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare stamps with gmtime_r; in another zone, a stamp in local time would differ
    // by the offset.
    setenv("TZ", "UTC", 1);
    tzset();
    // The root has to be set before the identity is reloaded, since that reads proc/product_params
    // below it. default_name becomes the QZV-TEST in the file names, and hw_major and hw_minor
    // come back as HW:1.2 in the InfoUp record.
    setRootPrefix(dir_.path());
    ASSERT_EQ(0, mkdir((dir_.path() + "/proc").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(dir_.path() + "/proc/product_params",
                               "hw_project=7\nhw_major=1\nhw_minor=2\ndefault_name=QZV-TEST\n"));
    reloadDeviceIdentity();
    MonitorLog::resetForTest();
  }
  // The log is reset while the root still points at dir_; only then are the shared root and
  // identity put back. dir_ itself goes later, with the fixture object.
  void TearDown() override {
    MonitorLog::resetForTest();
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }
  std::string logFile(int index) const { return monitorLogPath(index); }
  std::string sysFile(int number) const { return sysInfoPath(number); }
  std::vector<std::string> linesOf(int index) const { return splitLines(readWholeFile(logFile(index))); }

  FastDir dir_;
};

TEST_F(MonitorTest, PathsUseTheDeviceNameUnderTheRoot) {
  EXPECT_EQ(dir_.path() + "/var/moni/monitor/QZV-TEST_07.log", monitorLogPath(7));
  EXPECT_EQ(dir_.path() + "/var/moni/sys/SysQZV-TEST_3.csv", sysInfoPath(3));
}

// Each known bit adds a blank and its three-letter word, and the field is padded to 8 characters,
// the room of two words. So 0x10 gives " ACC" and four blanks, 0x1f grows to 20 characters, and
// 0x100, which matches no category, looks like 0x0.
TEST_F(MonitorTest, LineCarriesDayTimeAndCategoryWordsAtLeastTwoWide) {
  struct Case {
    uint32_t categories;
    const char* words;
  };
  const Case cases[] = {
      {0x3, " ERR STA"}, {0x10, " ACC    "}, {0x0, "        "}, {0x1f, " ERR STA PAR UPO ACC"}, {0x14, " PAR ACC"},
      {0x100, "        "},
  };
  for (const Case& c : cases) {
    // The clock is read on both sides of the call. The stamp is certain only if both reads give
    // the same second, so its fields are compared just then.
    const time_t before = time(nullptr);
    const int length = mprintf(c.categories, "file.cpp", 42, "hello %s %d", "world", 7);
    const time_t after = time(nullptr);
    const std::string line = linesOf(MonitorLog::index()).back();
    EXPECT_EQ(static_cast<int>(line.size()), length);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"( (\d\d) (\d\d):(\d\d):(\d\d) \|(.*) \| hello world 7\r\n)")))
        << line;
    EXPECT_EQ(c.words, m[5].str()) << std::hex << c.categories;
    struct tm t;
    gmtime_r(&after, &t);
    if (before == after) {
      EXPECT_EQ(t.tm_mday, std::stoi(m[1].str()));
      EXPECT_EQ(t.tm_hour, std::stoi(m[2].str()));
      EXPECT_EQ(t.tm_min, std::stoi(m[3].str()));
      EXPECT_EQ(t.tm_sec, std::stoi(m[4].str()));
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(std::size(cases)), MonitorLog::lines());
}

// For category 0x1 the head takes 25 bytes and the CRLF 2, which leaves 512 - 2 - 25 = 485 for the
// message. Lengths 400 to 479 arrive whole; 600 and 2000 are cut to 485.
TEST_F(MonitorTest, LongMessageIsCutSoThatTheLineEndsWithin512Bytes) {
  const std::string big(2000, 'x');
  for (int messageLength : {400, 476, 477, 478, 479, 600, 2000}) {
    const int length = mprintf(0x1, "f", 1, "%s", big.substr(0, messageLength).c_str());
    const std::string line = linesOf(0).back();
    EXPECT_EQ(static_cast<int>(line.size()), length);
    EXPECT_LE(length, 512);
    EXPECT_EQ("\r\n", line.substr(line.size() - 2));
    // Starting at 14, just behind the first bar, the search finds the separator in front of the
    // message at 22, so body is 25.
    const size_t body = line.find(" | ", 14) + 3;
    EXPECT_EQ(std::min<size_t>(messageLength, 512 - 2 - body), line.size() - 2 - body) << messageLength;
  }
  EXPECT_EQ(512, mprintf(0x1, "f", 1, "%s", big.c_str()));
}

TEST_F(MonitorTest, FirstLineMakesTheDirectoriesAndOpensFileZero) {
  EXPECT_FALSE(MonitorLog::isOpen());
  EXPECT_GT(mprintf(0x2, "f", 1, "first"), 0);
  EXPECT_TRUE(MonitorLog::dirsReady());
  EXPECT_EQ(0, MonitorLog::index());
  struct stat st;
  ASSERT_EQ(0, stat(logFile(0).c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((dir_.path() + "/var/moni/sys").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Under a mask of 077, plain calls asking for 0644 and 0755 would yield 0600 and 0700. The log and
// the CSV writer have to reach the full modes and still leave the mask at 077.
TEST_F(MonitorTest, ProcessFileModeMaskIsLeftAlone) {
  const mode_t previous = umask(077);
  EXPECT_GT(mprintf(0x2, "f", 1, "line"), 0);
  EXPECT_TRUE(writeSysInfoCsv(SYSINFO_DOWN));
  EXPECT_EQ(077u, umask(previous));
  struct stat st;
  ASSERT_EQ(0, stat(logFile(0).c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(sysFile(0).c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((dir_.path() + "/var/moni/monitor").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
}

// The missing file marks where the ring stands. Each newFile opens the next file empty and deletes
// the one after it, so 10 of the 11 are present after every step. The 25 steps go round twice and
// three files further; step 11 is back at file 0.
TEST_F(MonitorTest, RingOfElevenFilesKeepsTheNextFileMissing) {
  ASSERT_TRUE(MonitorLog::makeDirs());
  for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) ASSERT_TRUE(writeWholeFile(logFile(i), "old\r\n"));
  ASSERT_EQ(0, unlink(logFile(0).c_str()));  // the gap: the log starts in file 0
  for (int step = 0; step < 25; ++step) {
    ASSERT_TRUE(MonitorLog::newFile());
    const int index = step % MonitorLog::FILE_COUNT;
    EXPECT_EQ(index, MonitorLog::index());
    EXPECT_EQ("", readWholeFile(logFile(index)));
    EXPECT_FALSE(exists(logFile((index + 1) % MonitorLog::FILE_COUNT))) << step;
    int present = 0;
    for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) present += exists(logFile(i));
    EXPECT_EQ(MonitorLog::FILE_COUNT - 1, present);
  }
}

TEST_F(MonitorTest, LinePassing2MiBStaysInItsFileAndTheNextLineStartsANewOne) {
  const std::string message(512 - 2 - 25, 'm');  // 25: the head " dd hh:mm:ss | ERR     | "
  ASSERT_EQ(512, mprintf(0x1, "f", 1, "%s", message.c_str()));
  ASSERT_TRUE(writeWholeFile(logFile(2), "stale\r\n"));
  for (int i = 1; i < 4096; ++i) ASSERT_EQ(512, mprintf(0x1, "f", 1, "%s", message.c_str()));
  EXPECT_EQ(0, MonitorLog::index());  // exactly 2 MiB: not yet past it
  EXPECT_EQ(0x200000u, MonitorLog::bytes());

  ASSERT_EQ(512, mprintf(0x1, "f", 1, "%s", message.c_str()));
  EXPECT_EQ(1, MonitorLog::index());
  EXPECT_EQ(0x200000 + 512, static_cast<long>(readWholeFile(logFile(0)).size()));
  EXPECT_EQ("", readWholeFile(logFile(1)));
  EXPECT_FALSE(exists(logFile(2)));

  EXPECT_GT(mprintf(0x1, "f", 1, "next"), 0);
  ASSERT_EQ(1u, linesOf(1).size());
  EXPECT_NE(std::string::npos, linesOf(1)[0].find("| next\r\n"));
  EXPECT_EQ(1u, MonitorLog::lines());
}

// The search runs from file 0 upward; when all eleven hold text, the log starts over at 0 and
// empties it. With 0 to 4, 6 and 7 present it opens 5 and deletes 6, which moves the gap on for
// the next restart.
TEST_F(MonitorTest, RestartContinuesAtTheFirstMissingOrEmptyFile) {
  struct Case {
    std::vector<int> withContent;
    std::vector<int> empty;
    int expected;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 6, 7}, {}, 5},
      {{}, {}, 0},
      {{0, 1, 2, 4, 5}, {3}, 3},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 10},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 0},
      {{1, 2, 3}, {}, 0},
  };
  for (const Case& c : cases) {
    MonitorLog::resetForTest();
    ASSERT_TRUE(MonitorLog::makeDirs());
    for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) unlink(logFile(i).c_str());
    for (int i : c.withContent) ASSERT_TRUE(writeWholeFile(logFile(i), "kept\r\n"));
    for (int i : c.empty) ASSERT_TRUE(writeWholeFile(logFile(i), ""));
    MonitorLog::resetForTest();  // as after a restart: no file chosen yet

    EXPECT_GT(mprintf(0x2, "f", 1, "resumed"), 0);
    EXPECT_EQ(c.expected, MonitorLog::index());
    const std::vector<std::string> lines = linesOf(c.expected);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("resumed"));
    const int after = (c.expected + 1) % MonitorLog::FILE_COUNT;
    EXPECT_FALSE(exists(logFile(after))) << "file " << after << " is deleted first";
    for (int i : c.withContent) {
      if (i == c.expected || i == after) continue;
      EXPECT_EQ("kept\r\n", readWholeFile(logFile(i)));
    }
  }
}

// File 0 holds a line by the time of the reopening, and file 1 was deleted when file 0 was opened,
// so the search for a free file ends at 1.
TEST_F(MonitorTest, CloseAndDisableAtShutdownThenALineReopens) {
  EXPECT_GT(mprintf(0x2, "f", 1, "before"), 0);
  MonitorLog::close();
  MonitorLog::disable();
  EXPECT_FALSE(MonitorLog::isOpen());
  EXPECT_FALSE(MonitorLog::dirsReady());
  EXPECT_GT(mprintf(0x2, "f", 1, "after"), 0);
  EXPECT_EQ(1, MonitorLog::index());
  EXPECT_TRUE(MonitorLog::dirsReady());
}

// A plain file named var makes the creation of directories below it fail, even for root. Standard
// error then gets the format unexpanded: the 1 passed for %d does not appear.
TEST_F(MonitorTest, NoDirectoryNoLine) {
  ASSERT_TRUE(writeWholeFile(dir_.path() + "/var", "a file where the directory belongs"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, mprintf(0x1, "src.cpp", 12, "lost %d", 1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("mprintf(0x1,src.cpp,12,lost %d,...\nmprintf NoTask no hd, no file\n", err);
  EXPECT_FALSE(MonitorLog::dirsReady());
  EXPECT_FALSE(MonitorLog::makeDirs());
}

TEST_F(MonitorTest, CleanUpRestartsTheRing) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(MonitorLog::newFile());
  EXPECT_EQ(2, MonitorLog::index());
  for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) unlink(logFile(i).c_str());
  ASSERT_TRUE(MonitorLog::restartFiles());
  EXPECT_EQ(0, MonitorLog::index());
  EXPECT_GT(mprintf(0x1, "f", 1, "fresh"), 0);
  EXPECT_EQ(1u, linesOf(0).size());
}

// Sets parameters for one test and puts their texts back afterwards.
class ParamScope {
 public:
  // Undone from last to first: if a parameter was set twice, the earlier entry holds the original
  // text and has to be written last. Each recorded name was found by set before, so find succeeds
  // here.
  ~ParamScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) paramTable().find(it->first.c_str())->setText(it->second.c_str());
  }
  void set(const char* name, const char* value) {
    Param* param = paramTable().find(name);
    ASSERT_NE(nullptr, param) << name;
    saved_.emplace_back(name, param->savedText());
    ASSERT_EQ(1, param->setText(value)) << name << "=" << value;
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(MonitorTest, FinishedFileIsAnnouncedOnlyWhileMonitoring) {
  // monitoring is off by default: nothing is announced, whatever file was finished.
  ASSERT_TRUE(MonitorLog::newFile());
  EXPECT_FALSE(handleLastIdx());

  ParamScope params;
  params.set("monitoring", "on");
  // After the reset no finished file is known. File 0 from the step above is still empty, so the
  // next newFile picks it again.
  MonitorLog::resetForTest();
  EXPECT_FALSE(handleLastIdx()) << "no file finished yet";
  ASSERT_TRUE(MonitorLog::newFile());
  EXPECT_EQ(0, MonitorLog::index());
  EXPECT_TRUE(handleLastIdx()) << "file 10 is the one before file 0";
  ASSERT_TRUE(MonitorLog::newFile());
  EXPECT_TRUE(handleLastIdx());

  // With an upload folder the upload task is created. A transfer held as running makes it give way at once, so
  // that it has ended before the program does.
  const int busyBefore = webDavBusy.exchange(1);
  const int tasksBefore = TaskTable::occupiedSlots();
  params.set("wdav_monion", "on");
  EXPECT_TRUE(handleLastIdx()) << "no upload folder: no upload";
  params.set("wdav_monidir", "/logs");
  EXPECT_TRUE(handleLastIdx());
  // Waits at most 500 times 10 ms, or 5 s, for the upload task to give back its slot.
  for (int waited = 0; TaskTable::occupiedSlots() > tasksBefore && waited < 500; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(tasksBefore, TaskTable::occupiedSlots()) << "the upload task ended";
  webDavBusy.store(busyBefore);
}

// A category passes only with monitoring on and its bit in moniflags. Read as decimal, 18 is 2 +
// 16, the bits of STA and ACC in the category table, which leaves the bit of ERR off.
TEST_F(MonitorTest, CallersAskForTheirCategories) {
  EXPECT_FALSE(monitorWanted(MONI_ERR)) << "monitoring is off by default";
  ParamScope params;
  params.set("monitoring", "on");
  EXPECT_TRUE(monitorWanted(MONI_ERR));  // moniflags 1 by default
  EXPECT_FALSE(monitorWanted(MONI_STA | MONI_ACC));
  params.set("moniflags", "18");
  EXPECT_TRUE(monitorWanted(MONI_STA | MONI_ACC));
  EXPECT_FALSE(monitorWanted(MONI_ERR));
}

// %m prints the text for errno at the time of formatting. Making directories and opening the file
// can change errno, so mprintf has to format with the value the caller had.
TEST_F(MonitorTest, ErrorTextOfTheCallerSurvivesTheLog) {
  errno = ENOENT;
  ASSERT_GT(mprintf(0x1, "f", 1, "open failed (%m)"), 0);  // the first line also makes directories and a file
  EXPECT_NE(std::string::npos, linesOf(0).back().find("open failed (No such file or directory)\r\n"));
}

// Each line is 72 bytes: 25 of head, 45 of message and the CRLF. 80000 of them are 5760000 bytes,
// enough for two switches by size; with the rotator's three that is five at most, so the ring of
// eleven never comes round to delete a written file.
TEST_F(MonitorTest, EightThreadsLoseNoLineAndLeakNoDescriptor) {
  constexpr int THREADS = 8;
  constexpr int LINES = 10000;
  const int descriptorsBefore = countOpenDescriptors();
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([t] {
      for (int n = 0; n < LINES; ++n) mprintf(0x8, "writer.cpp", t, "thread %d line %05d padding-to-make-it-rotate", t, n);
    });
  // Page clean-ups and rotations from the side while the writers run.
  std::thread rotator([] {
    for (int i = 0; i < 3; ++i) {
      MonitorLog::newFile();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (std::thread& w : writers) w.join();
  rotator.join();
  // The log keeps its file open between lines; without this call its descriptor would count as a
  // leak.
  MonitorLog::close();
  EXPECT_EQ(descriptorsBefore, countOpenDescriptors());

  std::vector<std::vector<bool>> seen(THREADS, std::vector<bool>(LINES, false));
  const std::regex shape(R"( \d\d \d\d:\d\d:\d\d \| UPO     \| thread (\d) line (\d{5}) padding-to-make-it-rotate\r\n)");
  int total = 0;
  for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) {
    if (!exists(logFile(i))) continue;
    for (const std::string& line : linesOf(i)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      const int t = std::stoi(m[1].str()), n = std::stoi(m[2].str());
      EXPECT_FALSE(seen[t][n]) << "twice: " << line;
      seen[t][n] = true;
      ++total;
    }
  }
  EXPECT_EQ(THREADS * LINES, total);
}

// If each thread opened the log by itself, a late one could find file 0 filled and go on to file
// 1, or empty what others had written.
TEST_F(MonitorTest, ConcurrentFirstLinesShareFileZero) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) writers.emplace_back([t] { mprintf(0x1, "f", t, "first from %d", t); });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(0, MonitorLog::index());
  EXPECT_EQ(8u, linesOf(0).size());
  EXPECT_FALSE(exists(logFile(1)));
}

class SysRecordsTest : public MonitorTest {
 protected:
  // Status change times differ only by the kernel's clock tick: leave room between changes.
  static void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }
  void makeSysFile(int number, size_t size) {
    ASSERT_TRUE(writeWholeFile(sysFile(number), std::string(size, 'o')));
    nextTick();
  }
};

// Group two is given in tenths and printed with a decimal comma: 123 becomes 12,3 and 5 becomes
// 0,5. The other groups are printed as they are. kickOffCount is the 3 behind the stamp of the
// InfoUp record.
TEST_F(SysRecordsTest, RecordsOfEachKind) {
  kickOffCount = 3;
  const time_t before = time(nullptr);
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_UP));
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_DOWN));
  const int g1[4] = {1, 2, 3, 4}, g2[4] = {123, 5, 100, 999}, g3[4] = {7, 8, 9, 10};
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_USB_SERVER, g1, g2, g3));
  const time_t after = time(nullptr);
  kickOffCount = -1;

  const std::vector<std::string> lines = splitLines(readWholeFile(sysFile(0)));
  ASSERT_EQ(3u, lines.size());
  const std::string head = R"(QZV-TEST;0x00;0x00;\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("InfoUp__2;" + head + R"(;3;0;HW:1\.2;FW:\d+;SW:\d+\.\d+\.\d+\r\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("InfoDown2;" + head + ";0\r\n"))) << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("InfoSys_3;" + head + R"(;1;2;3;4;12,3;0,5;10,0;99,9;7;8;9;10;0\r\n)")))
      << lines[2];
  if (before == after) {
    struct tm t;
    gmtime_r(&before, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, ";%d.%m.%y %H:%M:%S;", &t);
    EXPECT_NE(std::string::npos, lines[0].find(stamp)) << lines[0];
  }
}

// Kind 3 gets all three groups, so its refusal can only come from the kind. A refusal also has to
// leave no empty file behind.
TEST_F(SysRecordsTest, StatisticsNeedTheirGroupsAndUnknownKindsWriteNothing) {
  const int g[4] = {1, 2, 3, 4};
  EXPECT_FALSE(writeSysInfoCsv(SYSINFO_USB_SERVER));
  EXPECT_FALSE(writeSysInfoCsv(SYSINFO_USB_SERVER, g));
  EXPECT_FALSE(writeSysInfoCsv(SYSINFO_USB_SERVER, nullptr, g));
  EXPECT_FALSE(writeSysInfoCsv(3, g, g, g));
  EXPECT_FALSE(writeSysInfoCsv(-1));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(sysFile(i)));
}

// The writer takes the file changed last and, if that is larger than 0x100000 bytes, moves to the
// next of the four and empties it. The sizes lie one byte apart around that limit.
TEST_F(SysRecordsTest, FileChosenByLatestChangeAndSize) {
  ASSERT_EQ(0, mkdir((dir_.path() + "/var").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir_.path() + "/var/moni").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir_.path() + "/var/moni/sys").c_str(), 0755));

  // 0 and 1 present, 1 the newest but above 1 MiB: a new file 2, emptied first.
  makeSysFile(2, 10);
  makeSysFile(0, 100);
  makeSysFile(1, 0x100001);
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_DOWN));
  EXPECT_EQ(1u, splitLines(readWholeFile(sysFile(2))).size());
  EXPECT_EQ(0u, readWholeFile(sysFile(2)).find("InfoDown2;"));
  EXPECT_EQ(0x100001u, readWholeFile(sysFile(1)).size());
  nextTick();

  // 2 is now the newest and small: the next record follows it.
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_DOWN));
  EXPECT_EQ(2u, splitLines(readWholeFile(sysFile(2))).size());
  nextTick();

  // Exactly 1 MiB is not above the limit; 3 wraps to 0.
  makeSysFile(3, 0x100000);
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_DOWN));
  // The record has to begin right behind the filler, at offset 0x100000. With one added on both
  // sides, a failed search wraps from npos to 0 and shows as such in the message.
  EXPECT_EQ(0x100000u + 1, readWholeFile(sysFile(3)).find("InfoDown2") + 1);
  nextTick();
  makeSysFile(3, 0x100001);
  ASSERT_TRUE(writeSysInfoCsv(SYSINFO_DOWN));
  EXPECT_EQ(0u, readWholeFile(sysFile(0)).find("InfoDown2;"));
  EXPECT_EQ(1u, splitLines(readWholeFile(sysFile(0))).size());
}

TEST_F(SysRecordsTest, UnwritableDirectoryFails) {
  ASSERT_TRUE(writeWholeFile(dir_.path() + "/var", "not a directory"));
  EXPECT_FALSE(writeSysInfoCsv(SYSINFO_UP));
}

// Bit k of a mask belongs to row k, which ties the masks to the printed words and the names.
// Indexes just outside the table, 5 and -1, have to give null.
TEST(MonitorCategories, TableOrderMasksAndNames) {
  const char* const words[] = {"ERR", "STA", "PAR", "UPO", "ACC"};
  const char* const names[] = {"Errors", "System Status", "Parameter changes", "USB ports", "Device access"};
  for (int k = 0; k < MONITOR_CATEGORY_COUNT; ++k) {
    EXPECT_EQ(1u << k, monitorCategories[k].mask);
    EXPECT_STREQ(words[k], monitorCategories[k].word);
    EXPECT_STREQ(names[k], monitorCategoryName(k));
  }
  EXPECT_EQ(nullptr, monitorCategoryName(5));
  EXPECT_EQ(nullptr, monitorCategoryName(-1));
}

}  // namespace
