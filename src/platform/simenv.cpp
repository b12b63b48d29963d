#include "platform/simenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/rootpath.h"
#include "base/utils.h"

namespace {

// kind: "net", "mnt", ...
bool namespaceOf(const std::string& pid, const char* kind, struct stat* ns) {
  return stat(("/proc/" + pid + "/ns/" + kind).c_str(), ns) == 0;
}

bool netNamespaceOf(const std::string& pid, struct stat* ns) { return namespaceOf(pid, "net", ns); }

int parentOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 5, "PPid:") == 0) return atoi(line.c_str() + 5);
  return 0;
}

bool sharesHostNamespace(const char* kind, const struct stat& own) {
  struct stat host;
  // Process 1 holds the host's namespace. In a sandbox that hides it, the farthest ancestor that can still be
  // seen stands in for it.
  if (!namespaceOf("1", kind, &host)) {
    bool found = false;
    for (int pid = getppid(); pid > 1; pid = parentOf(pid)) {
      struct stat ns;
      if (!namespaceOf(std::to_string(pid), kind, &ns)) break;
      host = ns;
      found = true;
    }
    if (!found) return true;
  }
  return own.st_dev == host.st_dev && own.st_ino == host.st_ino;
}

}  // namespace

// Once a parent ends the process is re-parented and the farthest visible ancestor changes with it: a verdict
// made again later could turn a process that started in a namespace of its own into one "in the host's". So the
// verdict is made once per process and namespace: a forked child or a move to another namespace decides anew.
bool inHostNetworkNamespace() {
  struct Verdict {
    pid_t pid = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool inHost = true;
  };
  static std::mutex lock;
  static Verdict made;
  struct stat own;
  if (!netNamespaceOf("self", &own)) return true;
  std::lock_guard<std::mutex> hold(lock);
  if (made.pid == getpid() && made.dev == own.st_dev && made.ino == own.st_ino) return made.inHost;
  made = Verdict{getpid(), own.st_dev, own.st_ino, sharesHostNamespace("net", own)};
  return made.inHost;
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

bool inHostMountNamespace() {
  struct stat own;
  if (!namespaceOf("self", "mnt", &own)) return true;
  return sharesHostNamespace("mnt", own);
}

bool showNamespaceNetSwitches(std::string* reason) {
  // The network switches under /proc/sys/net are the calling process's namespace's, and this process runs in a
  // namespace of its own: the appliance may turn them as the device turns its own.
  if (inHostNetworkNamespace()) {
    *reason = "in the host's network namespace";
    return false;
  }
  const std::string link = rootPath("/proc/sys/net");
  char target[64];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length > 0 && std::string(target, static_cast<size_t>(length)) == "/proc/sys/net") return true;
  // A directory left by an earlier run or made by hand gives way only when empty: nothing of the root is lost.
  if (length < 0 && rmdir(link.c_str()) != 0 && errno != ENOENT) {
    *reason = link + ": " + strerror(errno);
    return false;
  }
  if (length > 0) unlink(link.c_str());
  if (!makeDirectoryPath(rootPath("/proc/sys").c_str(), 0755) || symlink("/proc/sys/net", link.c_str()) != 0) {
    *reason = link + ": " + strerror(errno);
    return false;
  }
  return true;
}
