#include "platform/simenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

bool netNamespaceOf(const std::string& pid, struct stat* ns) {
  return stat(("/proc/" + pid + "/ns/net").c_str(), ns) == 0;
}

int parentOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 5, "PPid:") == 0) return atoi(line.c_str() + 5);
  return 0;
}

}  // namespace

bool inHostNetworkNamespace() {
  struct stat own, host;
  if (!netNamespaceOf("self", &own)) return true;
  // Process 1 holds the host's namespace. In a sandbox that hides it, the farthest ancestor that can still be
  // seen stands in for it.
  if (!netNamespaceOf("1", &host)) {
    bool found = false;
    for (int pid = getppid(); pid > 1; pid = parentOf(pid)) {
      struct stat ns;
      if (!netNamespaceOf(std::to_string(pid), &ns)) break;
      host = ns;
      found = true;
    }
    if (!found) return true;
  }
  return own.st_dev == host.st_dev && own.st_ino == host.st_ino;
}

std::string simRootFromEnvironment(std::string* reason) {
  const char* root = getenv("PVZ_ROOT");
  if (!root || !*root) {
    *reason = "PVZ_ROOT is not set: the simulation needs a root directory for its device files";
    return {};
  }
  struct stat st;
  if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *reason = std::string("PVZ_ROOT \"") + root + "\" is not a directory";
    return {};
  }
  return root;
}
