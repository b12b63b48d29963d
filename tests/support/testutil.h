// Small helpers shared by the unit tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& text);
// Open descriptors of this process, counted from /proc/self/fd.
int countOpenDescriptors();
bool runningAsRoot();

struct ShellRun {
  int status = -1;  // exit status, -1 when killed by a signal or not run
  std::string output;  // standard output and standard error together
};
ShellRun runShell(const std::string& command);

// Starts a program with its standard output and error appended to logFile ("" for /dev/null) and its input from
// /dev/null; -1 when it could not be forked.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logFile);
