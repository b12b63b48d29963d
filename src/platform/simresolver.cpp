#include "platform/simresolver.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/rootpath.h"
#include "platform/simenv.h"

bool showRootResolverFile(std::string* reason) {
  if (inHostMountNamespace()) {
    *reason = "in the host's mount namespace";
    return false;
  }
  const std::string file = rootPath("/etc/resolv.conf");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *reason = file + ": " + strerror(errno);
    return false;
  }
  close(fd);
  // Nothing of this namespace's mounts may travel back to the machine's.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    *reason = std::string("bind over /etc/resolv.conf: ") + strerror(errno);
    return false;
  }
  return true;
}
