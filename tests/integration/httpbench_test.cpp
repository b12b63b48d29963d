// The web benchmark's short form: it must run through and print every row beside lighttpd's figure (its anchor)
// or the task hand-over's, with the ratio of the two; the figures themselves are not judged here (bench/http/run
// prints them in full).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

// The lines of the table that start with the row's name.
std::vector<std::string> rows(const std::string& table, const std::string& name) {
  std::vector<std::string> found;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, name.size(), name) == 0) found.push_back(line);
  return found;
}

// The last column: the ratio to the anchor.
double ratioOf(const std::string& line) {
  const size_t bar = line.rfind('|');
  return bar == std::string::npos ? 0 : std::atof(line.c_str() + bar + 1);
}

}  // namespace

TEST(HttpBenchmark, ShortFormPrintsEveryRowBesideItsAnchor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  const ShellRun run =
      runShell(std::string(PVZ_SOURCE_DIR) + "/bench/http/run --short '" + PVZ_HTTPBENCH_BUILD_DIR + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const struct {
    const char* name;
    size_t count;
  } expected[] = {
      {"keep-alive (ab -k)", 3}, {"no keep-alive", 3},  {"expanded vs saved", 3},
      {"1 conns: ", 1}, {"8 conns: ", 1}, {"32 conns: ", 1},
      {"handshakes/s, 1 client", 1}, {"requests/s, 8 clients", 1},
  };
  for (const auto& row : expected) {
    const std::vector<std::string> lines = rows(run.output, row.name);
    EXPECT_EQ(lines.size(), row.count) << row.name << "\n" << run.output;
    for (const std::string& line : lines) EXPECT_GT(ratioOf(line), 0) << line << "\n" << run.output;
  }
  EXPECT_EQ(rows(run.output, "one hand-over").size(), 1u) << run.output;
}
