/*
 * Sends USB file operations to the backend in use and builds control transfers on them. Callers go
 * through usbfs() for each operation instead of keeping the kernel's backend, so an installed one
 * serves usbControl too. The directory preparation works on the file system directly.
 */
#include "usb/usbfs.h"

#include <linux/usbdevice_fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/rootpath.h"
#include "base/utils.h"

namespace {

class KernelUsbfs : public KernelFileOps<UsbfsBackend> {
 public:
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
};

SeamSlot<UsbfsBackend> slot;

constexpr const char* USBFS_DIRECTORY = "/dev/bus/usb/";

// An unreadable mount list counts as not mounted, and mountUsbfs then tries the mount.
bool sysfsMounted() {
  FILE* mounts = fopen("/proc/mounts", "re");
  if (!mounts) return false;
  char line[64];
  bool found = false;
  while (!found && fgets(line, sizeof line, mounts)) found = strstr(line, "/sys") != nullptr;
  fclose(mounts);
  return found;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

UsbfsBackend& kernelUsbfs() {
  static KernelUsbfs backend;
  return backend;
}

UsbfsBackend& usbfs() { return slot.select(kernelUsbfs()); }

void setUsbfsBackend(UsbfsBackend* backend) { slot.install(backend); }

// The parent directory is made before the usb directory; an existing one is left as it is.
int mountUsbfs() {
  if (!sysfsMounted() && mount("none", rootPath("/sys").c_str(), "sysfs", 0, nullptr) != 0) return 0;
  const std::string usb = rootPath(USBFS_DIRECTORY);
  if (isDirectory(usb)) return 1;
  return makeDirectoryPath(rootPath("/dev/bus").c_str(), 0755) && makeDirectoryPath(usb.c_str(), 0755) ? 1 : 0;
}

int usbControl(int fd, int requestType, int request, int value, int index, void* buffer, int length, int timeoutMs) {
  // Done even for a closed descriptor, so a caller that ignores the failure finds zeros, not old
  // bytes.
  if (buffer && length > 0) memset(buffer, 0, static_cast<size_t>(length));
  if (fd < 0) return -1;
  struct usbdevfs_ctrltransfer transfer = {};
  transfer.bRequestType = static_cast<uint8_t>(requestType);
  transfer.bRequest = static_cast<uint8_t>(request);
  transfer.wValue = static_cast<uint16_t>(value);
  transfer.wIndex = static_cast<uint16_t>(index);
  // A negative length becomes 0, a transfer without data.
  transfer.wLength = static_cast<uint16_t>(length > 0 ? length : 0);
  transfer.timeout = static_cast<uint32_t>(timeoutMs);
  transfer.data = buffer;
  return usbfs().ioctl(fd, USBDEVFS_CONTROL, &transfer);
}
