/*
 * Runs a ParamTable through lookup, reading, saving, resetting and committing, with files kept
 * under a temporary root instead of the real system paths. Values enter by set, read, load or
 * loadFd, stay pending until commitChanges or commitAndSave clears their changed mark, and leave
 * through save. The tests watch that path from outside, in savedText, the settings file and the
 * monitor log. Root prefix, card state, device identity and monitor log are global to the process,
 * so the fixture sets them before a test and puts them back afterwards.
 */
#include "params/ptable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/monitor.h"
#include "base/rootpath.h"
#include "maint/sdcard.h"
#include "params/identity.h"
#include "support/testutil.h"
#include "testtable.h"

using namespace testparams;

namespace {

// A root with "/etc" and the monitor log, and a fresh table.
class TableTest : public ::testing::Test {
 protected:
  // The order counts: the directories and product_params have to be there, and the prefix has to
  // point at them, before the identity is reloaded and the log makes its directories. The table
  // comes last, so that it is built under this root and identity. ASSERT ends the setup at the
  // first failed step.
  void SetUp() override {
    ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("proc").c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(root.file("proc/product_params"), "default_name=PVZTEST\nusb_ports_phy=2\n"));
    setRootPrefix(root.path());
    reloadDeviceIdentity();
    MonitorLog::resetForTest();
    ASSERT_TRUE(MonitorLog::makeDirs());
    sdCardSlot.state.store(SD_NONE);
    table = makeTable();
  }
  // Runs before the members are destroyed, so the global prefix already points back at the common
  // test root when this test's own directory object goes.
  void TearDown() override {
    MonitorLog::resetForTest();
    sdCardSlot.state.store(SD_NONE);
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }

  // Joins the log files by index, so a search finds a line whichever of them it was written to.
  std::string monitorText() {
    std::string all;
    for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) all += readWholeFile(monitorLogPath(i));
    return all;
  }
  // Both settings are needed: with monitoring off, or with moniflags at 1, a changed parameter
  // leaves no line in the log. The commit here gets these two changes out of the way, so the masks
  // and lines of a later commit belong to the test's own sets.
  void logParameterChanges() {
    table->find("monitoring")->set("on");
    table->find("moniflags")->set("5");
    table->commitChanges();
  }
  std::string settingsFile() { return readWholeFile(rootPath(paramsFile)); }
  int readText(const std::string& text, int fromUpload = 0) {
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    const int result = table->read(file, fromUpload);
    fclose(file);
    return result;
  }

  // Members are destroyed in reverse order, so the table goes before the directory it saves into.
  TempDir root;
  std::unique_ptr<ParamTable> table;
};

// ---------------------------------------------------------------------------------------------------------------
// Lookup

TEST(ParamTableFind, ByNameAndByPrefixAndNumber) {
  auto table = makeTable();
  const std::string longName(61, 'a');
  struct {
    const char* prefix;
    size_t length;
    // Either a number that is appended to the prefix, so that "mailto_" with 1 finds "mailto_1",
    // or exactName, which takes the first length characters as the whole name. The row with
    // 0x10002 finds "mailto_2": the bit above the low 16 plays no part. Number 0 finds nothing.
    uint32_t index;
    const char* found;  // null: none
  } cases[] = {
      {"mailto_", 7, 1, "mailto_1"},
      {"mailto_1", 8, exactName, "mailto_1"},
      {"mailto_", 7, 0x10002, "mailto_2"},
      {"mailto_", 7, 0, nullptr},
      {"mailto_", 7, 3, nullptr},  // hidden by the model
      {"mailto_", 7, 9, "mailto_9"},  // internal parameters are found by name
      {"sys_nameXYZ", 8, exactName, "sys_name"},
      {"sys_nam", 7, exactName, nullptr},
      {"a", 1, exactName, "a"},
      {"", 0, exactName, nullptr},
      {"nosuch", 6, exactName, nullptr},
      {longName.c_str(), 61, exactName, nullptr},
      {"zzzz", 4, exactName, nullptr},
  };
  for (const auto& c : cases) {
    Param* param = table->find(c.prefix, c.length, c.index);
    if (!c.found) {
      EXPECT_EQ(param, nullptr) << c.prefix << " " << c.index;
    } else {
      // ASSERT rather than EXPECT, as the next line calls through the pointer.
      ASSERT_NE(param, nullptr) << c.prefix << " " << c.index;
      EXPECT_STREQ(param->name(), c.found);
    }
  }
}

TEST(ParamTableFind, HighestIndexIgnoresCaseInternalAndHidden) {
  auto table = makeTable();
  // The names that exist are mailto_1, mailto_2, the hidden mailto_3 and the internal mailto_9.
  // The last two do not count, which leaves 2, although find does return mailto_9. Without a match
  // the answer is 0, so 0 cannot be told from a real index.
  EXPECT_EQ(table->highestIndex("MAILTO_", 7), 2);
  EXPECT_EQ(table->highestIndex("kmb_ppwr_", 9), 3);
  EXPECT_EQ(table->highestIndex("nosuch_", 7), 0);
}

TEST(ParamTableFind, ListsWithoutMaskedParameters) {
  auto table = makeTable();
  // The mask leaves out notAvailable on purpose. The count made by hand below adds it, so the test
  // holds countWithout to dropping unavailable parameters without being asked.
  const uint32_t mask = ParamFlags::readOnly | ParamFlags::internal;
  int total = 0;
  Param* const* all = table->entries(&total);
  int expected = 0;
  for (int i = 0; i < total; ++i) {
    if (!all[i]->hasFlags(mask | ParamFlags::notAvailable)) ++expected;
    // Strictly less also rules out two entries of the same name. strcmp compares bytes, so
    // capitals come before small letters.
    if (i > 0) {
      EXPECT_LT(strcmp(all[i - 1]->name(), all[i]->name()), 0) << "strict name order";
    }
  }
  EXPECT_EQ(table->countWithout(mask), expected);
  EXPECT_LT(expected, total);
  EXPECT_STREQ(table->nthWithout(0, mask)->name(), "a");
  // Positions run from 0 to expected - 1. One step outside at either end gives null, not a wrapped
  // or clamped entry.
  EXPECT_EQ(table->nthWithout(-1, mask), nullptr);
  EXPECT_EQ(table->nthWithout(expected, mask), nullptr);
  ASSERT_NE(table->nthWithout(expected - 1, mask), nullptr);
  for (int n = 0; n < expected; ++n) EXPECT_FALSE(table->nthWithout(n, mask)->hasFlags(mask));
}

TEST(ParamTableFind, UnsortedInputIsSortedAndDuplicatesDropped) {
  // The capture has to start before the table is built, because the constructor is what reports
  // the dropped name.
  testing::internal::CaptureStderr();
  ParamTable table({new IntParam("zeta", 1, nullptr, 0), new IntParam("alpha", 2, nullptr, 0),
                    new IntParam("alpha", 3, nullptr, 0), new IntParam("Beta", 4, nullptr, 0)});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("alpha"), std::string::npos);
  int count = 0;
  Param* const* params = table.entries(&count);
  ASSERT_EQ(count, 3);
  // "Beta" leads because 'B' is 0x42 and 'a' is 0x61. A sort that ignored case would put "alpha"
  // first.
  EXPECT_STREQ(params[0]->name(), "Beta");
  EXPECT_STREQ(params[1]->name(), "alpha");
  EXPECT_STREQ(params[2]->name(), "zeta");
  EXPECT_EQ(params[1]->savedText(), "2") << "the first definition stays";
  // Each parameter points back to the table that holds it; the one looked at here was moved by the
  // sort.
  EXPECT_EQ(params[1]->table(), &table);
}

// ---------------------------------------------------------------------------------------------------------------
// Reader

struct ReadCase {
  const char* what;
  std::string file;
  // What read returns: 1 as soon as one line was taken, 0 when none was. It is no count, as "later
  // line wins" takes two lines and still expects 1. A line that repeats the current address takes
  // nothing.
  int result;
  const char* param;
  std::string value;  // saved form afterwards
};

// Lets the test framework print a case by its description instead of by its raw bytes.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.what; }

class ParamTableRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParamTableRead, EdgeLines) {
  const ReadCase& c = GetParam();
  auto table = makeTable();
  // fmemopen wants a writable pointer, but a stream opened with "r" does not write through it. The
  // size is passed on its own, so the NUL byte in one of the cases does not end the file early.
  FILE* file = fmemopen(const_cast<char*>(c.file.data()), c.file.size(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(table->read(file, 0), c.result);
  fclose(file);
  // anyParam is used because find gives null for a parameter the model hides, and the mailto_3
  // case has to look at one to show that its value stayed empty.
  Param* param = anyParam(*table, c.param);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->savedText(), c.value);
}

// Behind "sys_name = ", which has 11 characters, this makes a line of 411, well past the limit of
// 319.
const std::string x400(400, 'x');
// " note = " and 311 characters: 319 characters, the longest line the reader takes.
const std::string longest = " note = " + std::string(311, 'y');
// A line whose tail, cut at the reader's buffer, would read as a line of its own.
const std::string crossing = "note = " + std::string(312, 'z') + "sys_name = tail\n";
// The same with a NUL byte early in the line: the line is still too long, however short it looks as a C string.
const std::string crossingAfterNul = "note = a" + std::string(1, '\0') + std::string(310, 'z') + "sys_name = tail\n";

// The lengths are chosen to the character. In crossing, "note = " and 312 letters make 319, so a
// reader that went on with the rest as a new line would start exactly at "sys_name = tail". In
// crossingAfterNul, 8 + 1 + 310 gives the same 319. The minimum length leaves out the line feed:
// "a=1" has 3 characters and is skipped, "a=12" has 4 and is taken.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParamTableRead,
    ::testing::Values(
        ReadCase{"blanks around", "   ip_addr=198.18.7.5 \t \n", 1, "ip_addr", "198.18.7.5"},
        ReadCase{"tabs and CR LF", "\tsys_name\t=\tvalue with  spaces \t\r\n", 1, "sys_name", "value with  spaces"},
        ReadCase{"empty value", "sys_name = first\nsys_name = \n", 1, "sys_name", ""},
        ReadCase{"later line wins", "sys_name = first\nsys_name = second\n", 1, "sys_name", "second"},
        ReadCase{"name without =", "sys_name\n", 0, "sys_name", ""},
        ReadCase{"name and value without =", "sys_name box\n", 0, "sys_name", ""},
        ReadCase{"shorter than 4", "a=1\n", 0, "a", "0"}, ReadCase{"4 characters", "a=12\n", 1, "a", "12"},
        ReadCase{"unknown name, rest applied", "nosuch = 1\nplain = 5\n", 1, "plain", "5"},
        ReadCase{"hidden parameter", "mailto_3 = x@example.org\n", 0, "mailto_3", ""},
        ReadCase{"refused value", "count = 9\n", 0, "count", "2"},
        ReadCase{"unchanged address", "ip_addr = 198.18.0.2\n", 0, "ip_addr", "198.18.0.2"},
        ReadCase{"no final line feed", "plain = 9", 1, "plain", "9"},
        ReadCase{"empty name", " = 5\n", 0, "plain", "0"},
        ReadCase{"name of 61 characters", std::string(61, 'p') + " = 1\n", 0, "plain", "0"},
        ReadCase{"value ends the line", "sys_name = a = b\n", 1, "sys_name", "a = b"},
        ReadCase{"too long line ignored whole", "sys_name = " + x400 + "\nplain = 3\n", 1, "sys_name", ""},
        ReadCase{"its tail is no line", crossing, 0, "sys_name", ""},
        ReadCase{"its tail is no line after a NUL", crossingAfterNul, 0, "sys_name", ""},
        ReadCase{"its head is not applied after a NUL", crossingAfterNul, 0, "note", ""},
        ReadCase{"longest line", longest + "\n", 1, "note", std::string(311, 'y')},
        ReadCase{"longest line with CR LF", longest + "\r\n", 1, "note", std::string(311, 'y')},
        ReadCase{"longest line at the end", longest, 1, "note", std::string(311, 'y')}));

TEST_F(TableTest, LoadAppliesTheFileWithoutCommitting) {
  // The names are padded with blanks in front, the way save writes them.
  ASSERT_TRUE(writeWholeFile(rootPath(paramsFile), " sys_name = box\n    count = 3\n"));
  EXPECT_EQ(table->load(paramsFile), 1);
  EXPECT_EQ(table->find("sys_name")->savedText(), "box");
  EXPECT_TRUE(table->find("sys_name")->changed()) << "pending until the next commit";
  EXPECT_TRUE(table->find("count")->changed());
}

TEST_F(TableTest, LoadOfAMissingFileKeepsTheDefaults) {
  // A missing file is no error: the result is 0, the same as for a file that changed nothing, and
  // a null name gives 0 as well.
  EXPECT_EQ(table->load(paramsFile), 0);
  EXPECT_EQ(table->find("count")->savedText(), "2");
  EXPECT_EQ(table->load(nullptr), 0);
}

TEST_F(TableTest, SwitchonTurnsTheLoginOn) {
  // "switchon" is not stored as a name. It turns sessKeys on, even over the "off" one line
  // earlier, and any_name ends up as "User". Both count as changed, so the next commit deals with
  // them.
  ASSERT_TRUE(writeWholeFile(rootPath(paramsFile), "sessKeys = off\nany_name = switchon\n"));
  table->load(paramsFile);
  EXPECT_TRUE(table->find("sessKeys")->isOn());
  EXPECT_EQ(table->find("any_name")->savedText(), "User");
  EXPECT_TRUE(table->find("sessKeys")->changed());
  EXPECT_TRUE(table->find("any_name")->changed());
}

TEST_F(TableTest, LoadFdTakesTheDescriptor) {
  // loadFd takes the address of the descriptor and leaves -1 in it, for a bad descriptor as well
  // as for a good one, so the caller cannot close it a second time.
  int fd = -5;
  EXPECT_EQ(table->loadFd(&fd), -1);
  EXPECT_EQ(fd, -1);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string upload = "plain = 42\n";
  // The few bytes fit into the pipe's buffer, so this write does not block although nobody is
  // reading yet.
  ASSERT_EQ(write(pipeFds[1], upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
  // Without this the read end would never see the end of the file, and loadFd would wait for more.
  close(pipeFds[1]);
  fd = pipeFds[0];
  EXPECT_EQ(table->loadFd(&fd), 1);
  EXPECT_EQ(fd, -1);
  // pipeFds[0] still holds the old number, so asking for its flags shows whether the descriptor is
  // really closed.
  EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1) << "closed by the table";
  EXPECT_EQ(table->find("plain")->savedText(), "42");
}

// ---------------------------------------------------------------------------------------------------------------
// Save

TEST_F(TableTest, SavedFormat) {
  // One parameter for each trait that shapes the file. The volatile one has the longest name, 20
  // characters, and must neither be written nor widen the column.
  ParamTable small({new IntParam("life", 3, nullptr, 0), new StringParam("sys_name", "", &len0to64, reconf),
                    new BoolParam("monitoring", 1, live), new StringParam("secret_pw", "", &len0to64, ParamFlags::secret),
                    new IntParam("button_cnt_long_name", 0, nullptr, ParamFlags::volatile_),
                    new P3List("nolist", nullptr, letters, live), new Ip4Address("gw", IpAddress(198, 18, 0, 1), 0)});
  small.find("sys_name")->setText("box\nline");  // past Param::set, which refuses it
  small.find("secret_pw")->set("hunter22");
  Param* hidden = small.find("monitoring");
  ASSERT_EQ(small.save(paramsFile), 0);
  // Names are sorted and set flush right, one wider than the longest saved one: "monitoring" has
  // 10 characters, so the column has 11. Defaults are written as well as changed values. The value
  // of sys_name ends at its line feed; otherwise "line" would stand in the file as a line of its
  // own.
  EXPECT_EQ(settingsFile(),
            "         gw = 198.18.0.1\n"
            "       life = 3\n"
            " monitoring = on\n"
            "     nolist = \n"
            "  secret_pw = hunter22\n"
            "   sys_name = box\n");
  struct stat info;
  ASSERT_EQ(stat(rootPath(paramsFile).c_str(), &info), 0);
  // The file holds passwords as readable text, so only its owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  hidden->addFlags(ParamFlags::notAvailable);
  ASSERT_EQ(small.save(paramsFile), 0);
  EXPECT_EQ(settingsFile().find("monitoring"), std::string::npos);
  // With monitoring gone the longest name is "secret_pw" with 9 characters, so the column is 10.
  // Add " = ", the 10 characters of the address and the line feed, and the first line has 24.
  EXPECT_EQ(settingsFile().substr(0, 24), "        gw = 198.18.0.1\n") << "the width follows the saved names";
}

TEST_F(TableTest, SaveAndLoadRoundTrip) {
  // One value for each of several parameter kinds, none of them committed: save writes what is set
  // now, pending or not.
  table->find("sys_name")->set("round trip");
  table->find("smtp_pass")->set("password1");
  table->find("letter")->set("c");
  table->find("mac_addr")->set("02:70:7a:00:00:01");
  table->find("ip6_addr")->set("2001:db8::5");
  table->find("monitoring")->set("on");
  table->find("plain")->set("-8");
  ASSERT_EQ(table->save(paramsFile), 0);
  // Read before the second table saves, because that one writes to the same path.
  const std::string first = settingsFile();
  EXPECT_NE(first.find(" smtp_pass = password1\n"), std::string::npos) << "the file keeps the secret as text";

  auto fresh = makeTable();
  // The fresh table starts from the defaults, so an equal file at the end means that every changed
  // value came through the text.
  fresh->load(paramsFile);
  ASSERT_EQ(fresh->save(paramsFile), 0);
  EXPECT_EQ(settingsFile(), first);
}

TEST_F(TableTest, SaveIntoAMissingDirectoryFails) {
  EXPECT_EQ(table->save("/nosuchdir/params.dat"), -1);
  EXPECT_EQ(table->save(nullptr), -1);
}

TEST_F(TableTest, SaveLeavesNoTemporaryFiles) {
  ASSERT_EQ(table->save(paramsFile), 0);
  // The second save covers replacing a file that is already there, not just creating one.
  ASSERT_EQ(table->save(paramsFile), 0);
  // The option -A lists names with a leading dot too, so a hidden leftover would show.
  const ShellRun listing = runShell("ls -A " + root.file("etc"));
  EXPECT_EQ(listing.output, "params.dat\n");
}

TEST_F(TableTest, SdCopyNeedsTheFeatureAutoSyncAndAUsableCard) {
  logParameterChanges();
  ASSERT_EQ(mkdir(rootPath("/var/slot1").c_str(), 0755), 0);
  // Directory and card are ready from here on, so the first two saves can only be held back by the
  // feature and by autoSync.
  sdCardSlot.state.store(SD_USABLE);
  ASSERT_EQ(table->save(paramsFile), 0);
  EXPECT_EQ(access(rootPath(paramsSdCopy).c_str(), F_OK), -1) << "no SD card feature on this model";

  get<IntParam>(*table, "sw_features")->setChecked(featureSdCard);
  // Not committed before the save, which obeys it all the same: save goes by the current values.
  table->find("autoSync")->set("off");
  ASSERT_EQ(table->save(paramsFile), 0);
  EXPECT_EQ(access(rootPath(paramsSdCopy).c_str(), F_OK), -1) << "autoSync is off";

  table->find("autoSync")->set("on");
  table->find("sys_name")->set("copied");
  ASSERT_EQ(table->save(paramsFile), 0);
  // The copy has to match byte for byte, secrets included.
  EXPECT_EQ(readWholeFile(rootPath(paramsSdCopy)), settingsFile());
  EXPECT_NE(monitorText().find("Parameter: backup to SD card successful (/var/slot1/params.dat)."),
            std::string::npos);
}

TEST_F(TableTest, SdCopyWithoutAUsableCard) {
  logParameterChanges();
  get<IntParam>(*table, "sw_features")->setChecked(featureSdCard);
  // The reason is the card's, whatever error number an earlier call left behind.
  const struct {
    SdCardState state;
    const char* reason;
  } cases[] = {{SD_NONE, "No medium found"}, {SD_READ_ONLY, "Read-only file system"},
               {SD_UNUSABLE, "Wrong medium type"}};
  for (const auto& c : cases) {
    sdCardSlot.state.store(c.state);
    errno = 0;
    // Without a usable card the copy counts as skipped: it is logged as an error, but save still
    // returns 0 and the settings file is written. Once the card is usable, a copy that fails makes
    // save return -1, as the checks below the loop show.
    EXPECT_EQ(table->save(paramsFile), 0);
    EXPECT_FALSE(settingsFile().empty());
    // The log grows from case to case. Each reason differs from the others, so a match can only
    // come from its own round.
    EXPECT_NE(monitorText().find(std::string(" ERR PAR |  Parameter: backup to SD card to /var/slot1/params.dat "
                                             "failed (") + c.reason + ")."),
              std::string::npos)
        << c.reason << "\n" << monitorText();
  }

  sdCardSlot.state.store(SD_USABLE);  // usable, but the mount point is missing
  EXPECT_EQ(table->save(paramsFile), -1);
  EXPECT_NE(monitorText().find("Parameter: backup to SD card failed. Cannot open /var/slot1/params.dat (No such "
                               "file or directory)."),
            std::string::npos)
      << monitorText();
  // A failure after the open names its own step.
  ASSERT_EQ(0, mkdir(rootPath("/var/slot1").c_str(), 0755));
  // A directory in the place of the target lets the new file be opened and written beside it, and
  // then makes the replacing step fail, which is a different message from the one for a failed
  // open.
  ASSERT_EQ(0, mkdir(rootPath("/var/slot1/params.dat").c_str(), 0755));
  EXPECT_EQ(table->save(paramsFile), -1);
  EXPECT_NE(monitorText().find("Parameter: backup to SD card failed. Cannot replace /var/slot1/params.dat (Is a "
                               "directory)."),
            std::string::npos)
      << monitorText();
}

// ---------------------------------------------------------------------------------------------------------------
// Reset

TEST_F(TableTest, ResetRemovesTheFileAndNoLaterSaveBringsItBack) {
  // SetUp left the card at SD_NONE, so the save below does not overwrite the copy on the card. The
  // reset moves that copy aside whatever the state of the card.
  ASSERT_EQ(mkdir(rootPath("/var/slot1").c_str(), 0755), 0);
  ASSERT_TRUE(writeWholeFile(rootPath(paramsSdCopy), "sys_name = old\n"));
  table->find("sys_name")->set("kept in memory");
  table->commitAndSave();
  ASSERT_FALSE(settingsFile().empty());

  // Returns 1 if there was a settings file to remove and 0 if not. Despite its name it leaves the
  // values in memory alone; the defaults only return when a new table finds no file.
  EXPECT_EQ(table->resetToDefaults(), 1);
  EXPECT_EQ(access(rootPath(paramsFile).c_str(), F_OK), -1);
  EXPECT_EQ(table->find("sys_name")->savedText(), "kept in memory");
  EXPECT_EQ(readWholeFile(rootPath(paramsSdBackup)), "sys_name = old\n") << "the SD copy is kept aside";
  EXPECT_EQ(access(rootPath(paramsSdCopy).c_str(), F_OK), -1);

  table->find("plain")->set("7");
  // The mask still asks for a save, so the bit tells what the change calls for and not that a file
  // was written.
  EXPECT_NE(table->commitAndSave() & ParamChange::save, 0u);
  EXPECT_EQ(access(rootPath(paramsFile).c_str(), F_OK), -1) << "the old values are not written back";
  EXPECT_EQ(table->resetToDefaults(), 0) << "nothing left to remove";
}

// ---------------------------------------------------------------------------------------------------------------
// Commit

TEST_F(TableTest, CommitMaskPerChangeClass) {
  // The rows build on each other in one table. The last one sets count to 3 again, which the first
  // row already did, so nothing is pending and the mask is 0. Any pending change brings 128, and
  // the class of the parameter adds its own bits; relay_eves adds none.
  struct {
    const char* param;
    const char* value;
    uint32_t mask;
  } cases[] = {
      {"count", "3", 128 | 1},          {"sys_name", "box", 128 | 2 | 1}, {"plain", "1", 128 | 4 | 1},
      {"relay_eves", "5", 128},         {"count", "3", 0},
  };
  for (const auto& c : cases) {
    table->find(c.param)->set(c.value);
    EXPECT_EQ(table->commitChanges(), c.mask) << c.param;
    EXPECT_FALSE(table->find(c.param)->changed());
  }
  EXPECT_EQ(table->commitChanges(), 0u);
  table->find("count")->set("4");
  table->find("plain")->set("2");
  table->find("sys_name")->set("other");
  // The masks of all pending changes are combined with OR: 128|1, 128|4|1 and 128|2|1 give 135.
  EXPECT_EQ(table->commitChanges(), 128u | 4 | 2 | 1);
}

TEST_F(TableTest, CommitOfAnUnavailableParameterOnlyClearsIt) {
  // Built straight from makeParams, because here mailto_3 must still be found and set. The pointer
  // is fetched before the flag goes on, since find no longer returns the parameter afterwards.
  ParamTable plain(makeParams());
  Param* mail = plain.find("mailto_3");
  mail->set("x@example.org");
  mail->addFlags(ParamFlags::notAvailable);
  // Just 128 comes back: the change is cleared but asks for no further action, as nobody can use
  // the parameter.
  EXPECT_EQ(plain.commitChanges(), 128u);
  EXPECT_FALSE(mail->changed());
}

TEST_F(TableTest, CommitLogsChangesAndNeverASecret) {
  // Has to come before the sets below, or its commit would swallow them while logging is still
  // being switched on.
  logParameterChanges();
  table->find("sys_name")->set("box");
  table->find("smtp_pass")->set("password1");
  table->find("fan_on")->set("on");
  table->find("relay_eves")->set("3");
  table->commitChanges();
  const std::string log = monitorText();
  // An ordinary parameter is logged with its value in quotes. For a hidden one the line names the
  // parameter and stops there.
  EXPECT_NE(log.find(" PAR     | Parameter: sys_name was changed:\"box\".\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Parameter: hidden parameter smtp_pass was changed."), std::string::npos);
  EXPECT_NE(log.find("Parameter: hidden parameter fan_on was changed."), std::string::npos);
  EXPECT_EQ(log.find("password1"), std::string::npos);
  EXPECT_EQ(log.find("relay_eves"), std::string::npos) << "volatile parameters are not logged";
}

TEST_F(TableTest, CommitLogsNothingWithoutMonitoringOrTheCategory) {
  // Two separate reasons for silence: the first commit runs with monitoring off, the last one with
  // monitoring on but without the category for parameter changes.
  table->find("sys_name")->set("quiet");
  table->commitChanges();
  table->find("monitoring")->set("on");
  table->commitChanges();  // moniflags 1: errors only
  table->find("sys_name")->set("still quiet");
  table->commitChanges();
  EXPECT_EQ(monitorText().find("sys_name"), std::string::npos);
}

TEST_F(TableTest, CommitShowsAtMost128BytesOfTheValue) {
  logParameterChanges();
  table->find("note")->set(std::string(300, 'v').c_str());
  table->commitChanges();
  // The closing quote right behind 128 letters is what pins the limit: a longer value would put
  // another 'v' there and the search would fail.
  EXPECT_NE(monitorText().find("changed:\"" + std::string(128, 'v') + "\"."), std::string::npos);
}

TEST_F(TableTest, DumpMarksPendingChanges) {
  ParamTable small({new IntParam("life", 3, nullptr, 0), new BoolParam("monitoring", 0, live)});
  small.find("monitoring")->set("on");
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  small.dump(stream);
  // The stream has to be closed before data and size are used, as open_memstream only brings them
  // up to date on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(stream);
  EXPECT_EQ(std::string(data, size),
            "-------------- begin ptable size: 2 -------\n"
            "life = 3  \n"
            "monitoring = on *\n"
            "--------------  end ptable ------------------\n");
  free(data);
}

// ---------------------------------------------------------------------------------------------------------------
// The web login and the administrator's password: checked as a pair when committed, whatever sets them in which
// order.

struct LoginRuleCase {
  const char* what;
  // The state committed and saved before the sets arrive. A case with the login on needs a
  // password here too, or the preparing commit would switch the login off again.
  bool loginBefore;
  const char* passwordBefore;
  std::vector<std::pair<const char*, const char*>> sets;  // in the order they arrive
  bool loginAfter;
  const char* passwordAfter;
  const char* refused;  // the parameter taken back, or nullptr
};

std::ostream& operator<<(std::ostream& out, const LoginRuleCase& c) { return out << c.what; }

// Just the pair and one bystander. sys_name is there to show that taking back one half of the pair
// leaves other pending changes alone.
std::vector<Param*> loginParams() {
  return {new StringParam("admin_pwd", "", &len8to64, reconf | ParamFlags::secret),
          new BoolParam("sessKeys", 0, live), new StringParam("sys_name", "", &len0to64, reconf)};
}

// TableTest is not parameterized, so WithParamInterface adds GetParam to it.
class LoginRule : public TableTest, public ::testing::WithParamInterface<LoginRuleCase> {};

TEST_P(LoginRule, TheLoginIsNeverOnWithoutTheAdministratorsPassword) {
  const LoginRuleCase& c = GetParam();
  table = std::make_unique<ParamTable>(loginParams());
  // The login may be set before its password: set does not look at the pair, only the commit does.
  table->find("sessKeys")->set(c.loginBefore ? "on" : "off");
  table->find("admin_pwd")->set(c.passwordBefore);
  table->commitChanges();
  ASSERT_EQ(table->save(paramsFile), 0);
  for (const auto& [name, value] : c.sets) table->find(name)->set(value);

  std::vector<std::string> refused;
  // Takes back one half of a bad pair and returns true exactly when it did. If a password was
  // committed before, it is restored and the login stays as asked: from off with "adminpass",
  // setting on and then an empty password ends as on with "adminpass". With no earlier password to
  // go back to, the login is switched off instead.
  EXPECT_EQ(table->refusePending(&refused), c.refused != nullptr);
  const uint32_t mask = table->commitAndSave();
  EXPECT_EQ(table->find("sessKeys")->isOn(), c.loginAfter);
  EXPECT_EQ(table->find("admin_pwd")->savedText(), c.passwordAfter);
  // Names are padded on the left in the file, so the searches start at the name and not at the
  // line.
  const std::string saved = settingsFile();
  EXPECT_NE(saved.find(std::string("sessKeys = ") + (c.loginAfter ? "on" : "off") + "\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find(std::string("admin_pwd = ") + c.passwordAfter + "\n"), std::string::npos) << saved;
  if (c.refused) {
    ASSERT_EQ(refused.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks that the refusal begins
    // with the parameter's name.
    EXPECT_EQ(refused[0].rfind(std::string(c.refused) + ": ", 0), 0u) << refused[0];
  } else {
    EXPECT_TRUE(refused.empty());
  }
  // The rest of the pending changes is committed as it stands.
  if (!c.sets.empty() && strcmp(c.sets.back().first, "sys_name") == 0) {
    EXPECT_EQ(table->find("sys_name")->savedText(), c.sets.back().second);
    EXPECT_TRUE(mask & ParamChange::save);
  }
}

// Among the cases are both orders of the same two sets, which must end alike. Two cases break no
// rule and expect nullptr: a password arriving together with the login, and the login going off
// together with its password.
INSTANTIATE_TEST_SUITE_P(
    Pairs, LoginRule,
    ::testing::Values(
        LoginRuleCase{"emptying the password while the login is on", true, "adminpass", {{"admin_pwd", ""}}, true,
                      "adminpass", "admin_pwd"},
        LoginRuleCase{"switching on without a password", false, "", {{"sessKeys", "on"}}, false, "", "sessKeys"},
        LoginRuleCase{"on, then the password emptied", false, "adminpass", {{"sessKeys", "on"}, {"admin_pwd", ""}},
                      true, "adminpass", "admin_pwd"},
        LoginRuleCase{"the password emptied, then on", false, "adminpass", {{"admin_pwd", ""}, {"sessKeys", "on"}},
                      true, "adminpass", "admin_pwd"},
        LoginRuleCase{"refused pair beside another change", true, "adminpass",
                      {{"admin_pwd", ""}, {"sys_name", "box"}}, true, "adminpass", "admin_pwd"},
        LoginRuleCase{"a password given with the login", false, "", {{"admin_pwd", "newpass12"}, {"sessKeys", "on"}},
                      true, "newpass12", nullptr},
        LoginRuleCase{"a password set, then emptied with the login off", false, "", {{"admin_pwd", "newpass12"},
                      {"admin_pwd", ""}, {"sessKeys", "on"}}, false, "", "sessKeys"},
        LoginRuleCase{"login off and the password emptied", true, "adminpass", {{"sessKeys", "off"},
                      {"admin_pwd", ""}}, false, "", nullptr}),
    [](const ::testing::TestParamInfo<LoginRuleCase>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so blanks and commas become '_'.
      // The cast matters because isalnum is undefined for negative char values.
      for (const char* p = info.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(TableTest, AnyCommitAppliesTheLoginRule) {
  table = std::make_unique<ParamTable>(loginParams());
  // admin_pwd is empty from the start here and refusePending is not called, so the commit alone
  // has to undo this.
  table->find("sessKeys")->set("on");
  table->commitChanges();
  EXPECT_FALSE(table->find("sessKeys")->isOn()) << "a commit without the check first is no way round it";
}

// A settings file of an older release may hold the login on with no password: the commit that follows the load
// at start switches the login off and saves it so, rather than locking the administrator out.
TEST_F(TableTest, AStoredLoginWithoutPasswordLoadsSwitchedOff) {
  table = std::make_unique<ParamTable>(loginParams());
  ASSERT_TRUE(writeWholeFile(rootPath(paramsFile), "admin_pwd = \nsessKeys = on\nsys_name = kept\n"));
  table->load(paramsFile);
  table->commitAndSave();
  EXPECT_FALSE(table->find("sessKeys")->isOn());
  EXPECT_EQ(table->find("sys_name")->savedText(), "kept");
  EXPECT_NE(settingsFile().find("sessKeys = off\n"), std::string::npos) << settingsFile();
  EXPECT_NE(settingsFile().find("sys_name = kept\n"), std::string::npos) << settingsFile();

  // The counterpart: the rule must not switch off a stored login that has its password. A new
  // table is used so that nothing from the first load is left over.
  ASSERT_TRUE(writeWholeFile(rootPath(paramsFile), "admin_pwd = adminpass\nsessKeys = on\n"));
  auto withPassword = std::make_unique<ParamTable>(loginParams());
  withPassword->load(paramsFile);
  withPassword->commitChanges();
  EXPECT_TRUE(withPassword->find("sessKeys")->isOn()) << "a login with its password loads as it is";
}

// An uploaded file names the lines its parameters refused, each once per line, and still applies the rest.
TEST_F(TableTest, ReadNamesTheRefusedLines) {
  // Five lines, of which sys_name alone is taken, so read returns 1. "short" has 5 characters, too
  // few for a password. One of the two smtp_pass lines goes unnamed, and so does the address,
  // which equals the current one.
  const std::string text = "count = 9\nsys_name = box\nsmtp_pass = short\nsmtp_pass = ****\nip_addr = 198.18.0.2\n";
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::string> refused;
  EXPECT_EQ(table->read(file, 1, &refused), 1);
  fclose(file);
  std::vector<std::string> names;
  // A refusal reads "name: reason", so the part before the colon is the parameter.
  for (const std::string& line : refused) names.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"count", "smtp_pass"}));
  EXPECT_EQ(table->find("sys_name")->savedText(), "box");
}

// Texts an older release stored (Latin-1, a tab) that the check of texts from outside refuses are kept from the
// device's own file in a form the check takes, saved so, and the monitor log says what was changed, never a
// secret's value.
TEST_F(TableTest, StoredTextsTheCheckRefusesAreKeptConverted) {
  // In the first row the single byte FC becomes the pair C3 BC. In the syslogng_srv row the last
  // character would take bytes 64 and 65, so the cut goes back to 63 and drops it whole instead of
  // leaving half of it.
  const struct {
    const char* param;
    std::string stored;
    std::string kept;
    const char* change;
  } cases[] = {
      {"sys_name", "B\xfcro Nord", "B\xc3\xbcro Nord", "read as Latin-1 and converted to UTF-8"},
      {"any_name", "tab\there", "tab here", "control characters replaced by blanks"},
      // A C1 control in Latin-1 is one in UTF-8 too; blanks left at the ends go, as the file keeps none there.
      {"note", "\x85x\x1b", "x", "read as Latin-1 and converted to UTF-8, control characters replaced by blanks"},
      // 64 characters of Latin-1 fill 64 bytes, in UTF-8 128: cut where a character starts.
      {"syslogng_srv", std::string(63, 'a') + "\xe4", std::string(63, 'a'),
       "read as Latin-1 and converted to UTF-8, cut to 63 bytes"},
      {"smtp_pass", "Kennw\xf6rt1", "Kennw\xc3\xb6rt1", "read as Latin-1 and converted to UTF-8"},
  };
  // The messages need monitoring on, but no change to moniflags: they are logged as errors, which
  // the default of 1 lets through.
  std::string file = "monitoring = on\n";
  for (const auto& c : cases) file += std::string(c.param) + " = " + c.stored + "\n";
  ASSERT_TRUE(writeWholeFile(rootPath(paramsFile), file));
  // Only the load is captured, as that is where a line that is not taken would be reported on
  // stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(table->load(paramsFile), 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("not loaded"), std::string::npos) << said;
  table->commitAndSave();
  const std::string saved = settingsFile();
  const std::string log = monitorText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(table->find(c.param)->savedText(), c.kept);
    EXPECT_NE(saved.find(std::string(c.param) + " = " + c.kept + "\n"), std::string::npos) << saved;
    EXPECT_NE(log.find(std::string(c.param) + " kept with changes (" + c.change + ")"), std::string::npos) << log;
  }
  EXPECT_NE(log.find(" ERR PAR | Parameter: stored sys_name kept with changes (read as Latin-1 and converted to "
                     "UTF-8):\"B\xc3\xbcro Nord\"."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Kennw"), std::string::npos) << "a secret's value is never logged";
  EXPECT_EQ(said.find("Kennw"), std::string::npos);
  // Said once: a later commit does not repeat it.
  const auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("kept with changes"); at != std::string::npos; at = text.find("kept with changes", at + 1))
      ++n;
    return n;
  };
  // Gives the second commit something to do, so it runs in full and would repeat the messages if
  // they were still waiting.
  table->find("plain")->set("7");
  table->commitChanges();
  EXPECT_EQ(count(monitorText()), count(log));
}

// An uploaded file is held to the check, and every line of it that names a setting and is not taken is named:
// one the set refuses after the check took it, one too long to read, one without '=', one for a setting no file
// sets. What takes nothing because it changes nothing (an unchanged address, the device's own reports) is not.
TEST_F(TableTest, AnUploadNamesEveryLineItDoesNotTake) {
  // The table is shared by the rows, since no line here may change it; the two checks after the
  // loop confirm that. Lines that are too long are named whether or not they hold a '='. moniflags
  // shows the difference between refusing and ignoring: 5 is named, while 1 equals the current
  // value and is not.
  const struct {
    std::string line;
    const char* named;  // the start of the refusal, null: nothing named
  } cases[] = {
      {"disp_lnk = OFF", "disp_lnk: on or off"},
      {"ip_addr = 198.18.0.02", "ip_addr: an IPv4 address"},
      {"sys_name = " + std::string(320, 'x'), "sys_name: the line is longer than 319 characters, ignored"},
      {"sys_name " + std::string(320, 'x'), "sys_name: the line is longer than 319 characters, ignored"},
      {"sys_name Box", "sys_name: the line has no '=', ignored"},
      {"moniflags = 5", "moniflags: not set by a settings file, ignored"},
      {"sys_name = B\xfcro", "sys_name: text in UTF-8 only"},
      {"ip_addr = 198.18.0.2", nullptr},
      {"ip6_addr = ::", nullptr},
      {"mac_addr = 00:00:00:00:00:00", nullptr},
      {"moniflags = 1", nullptr},
      {"sw_features = 7", nullptr},
      {"no_such = 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const std::string text = c.line + "\n";
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::vector<std::string> refused;
    // The 1 marks the text as an upload. That is why the Latin-1 sys_name is refused here, while
    // load on the device's own file converts it.
    table->read(file, 1, &refused);
    fclose(file);
    if (!c.named) {
      // The message is only evaluated when the check fails, so front is not called on an empty
      // list.
      EXPECT_TRUE(refused.empty()) << refused.front();
    } else {
      EXPECT_EQ(refused.size(), 1u);
      // The size check above does not stop the test, so an empty list has to be caught here before
      // its first entry is used.
      EXPECT_EQ(refused.empty() ? "" : refused[0].substr(0, strlen(c.named)), c.named);
    }
  }
  EXPECT_EQ(table->find("sys_name")->savedText(), "");
  EXPECT_EQ(table->find("moniflags")->savedText(), "1");
}

TEST(ParamTableLife, DestroyAllEmptiesTheTable) {
  auto table = makeTable();
  // The table object outlives its parameters and can still be asked: lookups give null and a
  // commit finds nothing pending.
  table->destroyAll();
  EXPECT_EQ(table->count(), 0);
  EXPECT_EQ(table->find("count"), nullptr);
  EXPECT_EQ(table->commitChanges(), 0u);
}

}  // namespace
