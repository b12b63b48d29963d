// Sets, reads, commits and saves from many threads at once: no torn values, and the last save holds the last state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "params/ptable.h"
#include "support/testutil.h"
#include "testtable.h"

using namespace testparams;

namespace {

// The texts each writer stores; a reader must only ever see one of them (or the default) whole.
bool isKnownText(const std::string& text) {
  // The defaults pass, and so does "t-" followed by one letter repeated. Each thread writes its
  // own letter, so a mix such as "t-aab" is caught at the 'b'. The length check makes sure that
  // text[2] exists.
  if (text.empty() || text == "User" || text == "Device") return true;
  if (text.size() < 3 || text.compare(0, 2, "t-") != 0) return false;
  return text.find_first_not_of(text[2], 2) == std::string::npos;
}

TEST(ParamTableThreads, ConcurrentSetsReadsCommitsAndSaves) {
  TempDir root;
  ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
  setRootPrefix(root.path());
  auto table = makeTable();

  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::atomic<int> tornReads{0};
  std::atomic<int> failedSaves{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread draws the same values in every run; only
      // the interleaving differs.
      std::mt19937 random(static_cast<unsigned>(t));
      const char* const texts[] = {"sys_name", "any_name", "note", "title"};
      for (int i = 0; i < rounds; ++i) {
        // At most 62 characters, from 2 for "t-" and 1 to 60 letters.
        const std::string text = "t-" + std::string(1 + random() % 60, static_cast<char>('a' + t));
        // Adding t staggers the threads: in the same round the eight of them cover all eight
        // branches, with three writers, three readers, one commit with save and one plain save. In
        // 200 rounds each thread goes through the cycle 25 times.
        switch ((t + i) % 8) {
          case 0:
          case 1:
          case 2:  // writer
            table->find(texts[random() % 4])->set(text.c_str());
            table->find("count")->set(std::to_string(1 + random() % 4).c_str());
            table->find("monitoring")->set(random() % 2 ? "on" : "off");
            table->find("letter")->set(random() % 2 ? "b" : "c");
            table->find("ip_addr")->set(("198.18.1." + std::to_string(random() % 250 + 1)).c_str());
            table->find("mac_addr")->set(random() % 2 ? "02:70:7a:00:00:01" : "02:70:7a:00:00:02");
            table->find("ip6_addr")->set(random() % 2 ? "2001:db8::1" : "2001:db8::2");
            break;
          case 3:
          case 4:
          case 5: {  // reader
            auto* text = get<StringParam>(*table, texts[random() % 4]);
            // Failures are counted in atomics and checked after the join, which keeps the test's
            // assertions in the main thread.
            if (!isKnownText(text->getText())) ++tornReads;
            if (!isKnownText(text->displayText())) ++tornReads;
            if (!isKnownText(text->savedText())) ++tornReads;
            std::string snmp;
            text->getBySnmp(snmp);
            if (!isKnownText(snmp)) ++tornReads;
            // The default and the written addresses share these first 7 characters, so anything
            // else was read half written.
            const std::string ip = table->find("ip_addr")->displayText();
            if (ip.compare(0, 7, "198.18.") != 0) ++tornReads;
            // The results of these three are not checked; the calls are there to overlap with the
            // writers.
            table->find("letter")->displayText();
            table->find("mac_addr")->savedText();
            table->find("ip6_addr")->savedText();
            break;
          }
          case 6:  // commit and save
            table->commitAndSave();
            break;
          default:
            if (table->save(paramsFile) != 0) ++failedSaves;
            break;
        }
      }
      // Every thread's last word is a save, so the last save to run holds every set.
      if (table->save(paramsFile) != 0) ++failedSaves;
    });
  }
  // The workers hold references to the table and the counters, so they must have ended before the
  // results are read or those objects go away.
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_EQ(failedSaves.load(), 0);
  const std::string saved = readWholeFile(rootPath(paramsFile));
  // With no thread left, the table cannot change any more. If this save alters the file, the one
  // before it did not hold the final state.
  ASSERT_EQ(table->save(paramsFile), 0);
  EXPECT_EQ(readWholeFile(rootPath(paramsFile)), saved) << "an older snapshot was written last";
  auto loaded = makeTable();
  loaded->load(paramsFile);
  ASSERT_EQ(loaded->save(paramsFile), 0);
  EXPECT_EQ(readWholeFile(rootPath(paramsFile)), saved);
  // The prefix is global to the process and must not go on pointing at this test's own directory.
  setRootPrefix(unitTestRoot());
}

}  // namespace
