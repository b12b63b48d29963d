#include "platform/simresolver.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/rootpath.h"
#include "base/utils.h"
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
  // The program replaces the file by renaming a new one over it, so a bind of the file itself would go on showing
  // the first one. /etc gets a layer of its own instead, in which resolv.conf is a link to the root's file.
  const std::string upper = rootPath("/sim/etc-layer/upper");
  const std::string work = rootPath("/sim/etc-layer/work");
  for (const std::string& dir : {upper, work}) {
    if (dir.find_first_of(",:\\") != std::string::npos) {  // the mount's options would split there
      *reason = dir + ": a comma, colon or backslash in the path";
      return false;
    }
    if (!makeDirectoryPath(dir.c_str(), 0755)) {
      *reason = dir + ": " + strerror(errno);
      return false;
    }
  }
  const std::string link = upper + "/resolv.conf";
  if ((unlink(link.c_str()) != 0 && errno != ENOENT) || symlink(file.c_str(), link.c_str()) != 0) {
    *reason = link + ": " + strerror(errno);
    return false;
  }
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  // Nothing of this namespace's mounts may travel back to the machine's.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    *reason = std::string("layer over /etc: ") + strerror(errno);
    return false;
  }
  return true;
}
