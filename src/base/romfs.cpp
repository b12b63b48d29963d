#include "base/romfs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/rootpath.h"
#include "base/uniquefd.h"
#include "base/utils.h"

namespace {

constexpr char WAITING_IMAGE[] = "/tmp/tmp.cramfs";
constexpr char FLASH_IMAGE[] = "/flash/live.cramfs";
// The copy of a waiting image grows here, so that "/tmp/pvz.cramfs" is only ever replaced whole.
constexpr char INCOMING_IMAGE[] = "/tmp/pvz.cramfs.new";

// installRomFS and unmountRomFS run on the main thread; the lock only keeps the counter and the device name whole.
std::mutex romfsLock;
int loopCounter = 0;
std::string lastLoopDevice;
std::string fileSystemType = "cramfs";

// A new image left by a software update replaces the mounted one. The copy is finished under another name and
// renamed over the mounted image; only then are the update image and the flash copy deleted, so a failed copy
// leaves all three images as they were.
void takeOverWaitingImage() {
  const std::string waiting = rootPath(WAITING_IMAGE);
  if (fileSize(waiting.c_str()) < 1) return;
  const std::string incoming = rootPath(INCOMING_IMAGE);
  const std::string mounted = rootPath(ROM_IMAGE);
  if (!copyFile(waiting.c_str(), incoming.c_str(), false, nullptr)) {
    int error = errno;
    unlink(incoming.c_str());
    printf("%s copy %s to %s failed:%s, images kept\n", "takeOverImage", WAITING_IMAGE, ROM_IMAGE,
           strerror(error));
    return;
  }
  if (rename(incoming.c_str(), mounted.c_str()) != 0) {
    int error = errno;
    unlink(incoming.c_str());
    printf("%s rename to %s failed:%s, images kept\n", "takeOverImage", ROM_IMAGE, strerror(error));
    return;
  }
  unlink(rootPath(FLASH_IMAGE).c_str());
  unlink(waiting.c_str());
}

// Binds image to loopDevice; the loop device's descriptor, not valid when the binding failed (errno tells why).
UniqueFd bindLoopDevice(const char* loopDevice, const char* image, uint32_t flags) {
  UniqueFd file(open(rootPath(image).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return UniqueFd(-1);
  UniqueFd loop(open(rootPath(loopDevice).c_str(), O_RDONLY | O_CLOEXEC));
  if (!loop.ok()) return loop;
  if (ioctl(loop.get(), LOOP_SET_FD, file.get()) != 0) return UniqueFd(-1);

  struct loop_info64 info;
  memset(&info, 0, sizeof info);
  info.lo_flags = flags;
  snprintf(reinterpret_cast<char*>(info.lo_file_name), sizeof info.lo_file_name, "%s", image);
  if (ioctl(loop.get(), LOOP_SET_STATUS64, &info) == 0) return loop;
  int error = errno;
  ioctl(loop.get(), LOOP_CLR_FD, 0);
  errno = error;
  return UniqueFd(-1);
}

}  // namespace

bool attachLoopDevice(const char* loopDevice, const char* image) {
  return bindLoopDevice(loopDevice, image, 0).ok();
}

bool detachLoopDevice(const char* loopDevice) {
  UniqueFd loop(open(rootPath(loopDevice).c_str(), O_RDONLY | O_CLOEXEC));
  if (!loop.ok()) return false;
  return ioctl(loop.get(), LOOP_CLR_FD, 0) == 0;
}

bool installRomFS(int* error) {
  std::lock_guard<std::mutex> lock(romfsLock);
  printf("%s (%s)...\n", "installRomFS", WAITING_IMAGE);
  takeOverWaitingImage();

  char device[32];
  snprintf(device, sizeof device, "/dev/loop%d", loopCounter++);
  lastLoopDevice = device;
  // The kernel lets the device go with the mount, also when the process is killed and its mount namespace goes
  // with it; until the mount holds the device, this descriptor does.
  UniqueFd loop = bindLoopDevice(device, ROM_IMAGE, LO_FLAGS_AUTOCLEAR);
  if (!loop.ok()) {
    const int cause = errno;
    if (error) *error = cause;
    printf("%s error setloop:%s %s\n", "installRomFS", device, strerror(cause));
    return false;
  }
  if (mount(rootPath(device).c_str(), rootPath(ROM_MOUNT_POINT).c_str(), fileSystemType.c_str(), MS_RDONLY, nullptr) ==
      0) {
    printf("%s done\n", "installRomFS");
    return true;
  }
  const int cause = errno;
  if (error) *error = cause;
  detachLoopDevice(device);
  printf("mounting %s to %s failed:%s\n", device, ROM_MOUNT_POINT, strerror(cause));
  return false;
}

void unmountRomFS() {
  std::lock_guard<std::mutex> lock(romfsLock);
  // The translation catalogues stay mapped for the life of the process, so at tear-down the image is busy: it is
  // then detached from the tree at once and let go by the kernel when the last mapping goes.
  const std::string mountPoint = rootPath(ROM_MOUNT_POINT);
  if (umount(mountPoint.c_str()) != 0 && errno == EBUSY) umount2(mountPoint.c_str(), MNT_DETACH);
  if (!lastLoopDevice.empty()) detachLoopDevice(lastLoopDevice.c_str());
  takeOverWaitingImage();
}

void setRomFsType(const char* type) {
  std::lock_guard<std::mutex> lock(romfsLock);
  fileSystemType = type ? type : "cramfs";
}

