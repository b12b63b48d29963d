/*
 * Samples a process through its /proc entries. readProcessUsage takes CPU ticks from stat and
 * memory from status, then counts the fd and task directories; describeUsage formats such a
 * sample. The reads happen one after another, so the figures of a running process are not one
 * atomic snapshot.
 */
#include "procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

int countEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Matches the name only at the start of a line, hence the newline in the search; strtol skips the
// blanks after the colon and stops at the unit. A missing field gives 0.
long statusField(const std::string& text, const char* name) {
  const size_t at = text.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return 0;
  return strtol(text.c_str() + at + strlen(name) + 2, nullptr, 10);
}

}  // namespace

ProcessUsage readProcessUsage(pid_t pid) {
  ProcessUsage u;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream statFile(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return u;
  // Skipping ") " makes the state, field 3 of stat, the first token, so utime is reached at 14 and
  // stime at 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (n == 15) {
      stime = strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  // Ticks to seconds: 250 ticks at 100 per second give 2.5.
  u.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream statusFile(base + "/status");
  std::string status((std::istreambuf_iterator<char>(statusFile)), std::istreambuf_iterator<char>());
  status.insert(0, "\n");
  u.rssKiB = statusField(status, "VmRSS");
  u.peakRssKiB = statusField(status, "VmHWM");
  u.anonRssKiB = statusField(status, "RssAnon");
  u.fileRssKiB = statusField(status, "RssFile");
  u.descriptors = countEntries(base + "/fd");
  u.threads = countEntries(base + "/task");
  // An unreadable fd directory counts as -1 and makes the sample invalid, even if CPU time and
  // memory were filled in.
  u.valid = u.descriptors >= 0 && u.threads > 0;
  return u;
}

std::string listDescriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // Sorted by number, as readdir promises no order.
  std::map<int, std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // readlink adds no terminator, so n bounds the string; a descriptor closed since readdir
      // shows as "?".
      found[atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
  }
  std::string text;
  for (const auto& [fd, target] : found) text += std::to_string(fd) + " " + target + "\n";
  return text;
}

std::string describeUsage(const ProcessUsage& u) {
  char line[200];
  snprintf(line, sizeof line, "cpu %.2f s, rss %ld KiB (peak %ld; own %ld, files %ld), %d descriptors, %d threads",
           u.cpuSeconds, u.rssKiB, u.peakRssKiB, u.anonRssKiB, u.fileRssKiB, u.descriptors, u.threads);
  return line;
}
