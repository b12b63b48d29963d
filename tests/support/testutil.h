// Small helpers shared by the unit tests.
#pragma once

#include <string>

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
