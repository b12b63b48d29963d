// What a running process holds, read from /proc: CPU time, resident memory, open descriptors and threads.
#pragma once

#include <sys/types.h>

#include <string>

struct ProcessUsage {
  bool valid = false;
  double cpuSeconds = 0;  // user + system, of every thread the process ever had
  long rssKiB = 0;        // VmRSS
  long peakRssKiB = 0;    // VmHWM
  long anonRssKiB = 0;    // RssAnon: the process's own memory, without the mapped files (its libraries)
  long fileRssKiB = 0;    // RssFile
  int descriptors = 0;    // entries of /proc/PID/fd
  int threads = 0;        // entries of /proc/PID/task
};

ProcessUsage readProcessUsage(pid_t pid);
// What each open descriptor refers to ("7 socket:[1234]"), one line each, in descriptor order.
std::string listDescriptors(pid_t pid);
// One line for people: "cpu 1.23 s, rss 4567 KiB (peak 5678; own 2345, files 2222), 12 descriptors, 9 threads".
std::string describeUsage(const ProcessUsage& u);
