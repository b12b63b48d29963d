// The seam below USB device access: the file operations of usbfs. The device program talks to the kernel's usbfs
// under "/dev/bus/usb/"; the simulation program installs its simulated USB host once at start, before the first
// device is opened.
//
// What every backend gives, as the kernel's usbfs does:
// - open of "/dev/bus/usb/BBB/DDD" (a path already mapped through rootPath): a real descriptor that epoll can
//   watch; it turns writable (EPOLLOUT) while a completed URB waits to be reaped and reports EPOLLERR or EPOLLHUP
//   once the device is gone;
// - read and lseek (SEEK_SET, SEEK_CUR) of the device file: the 18-byte device descriptor followed by every
//   configuration's descriptors as the host read them;
// - the usbfs requests of <linux/usbdevice_fs.h> with their argument structures and errno values: CONTROL,
//   SUBMITURB, REAPURBNDELAY, DISCARDURB, CLAIMINTERFACE, RELEASEINTERFACE, SETINTERFACE, SETCONFIGURATION, RESET,
//   RESETEP, CLEAR_HALT, and the board's own reset request.
#pragma once

#include <sys/types.h>

#include "base/seam.h"

class UsbfsBackend : public FileSeam {
 public:
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
};

// The kernel's usbfs.
UsbfsBackend& kernelUsbfs();

// The backend in use: the kernel's unless another was installed.
UsbfsBackend& usbfs();
void setUsbfsBackend(UsbfsBackend* backend);

// Prepares the device files: sysfs mounted at "/sys" when "/proc/mounts" shows none, and "/dev/bus/usb/" made
// when missing (mode 0755, whatever the file-mode mask). 1 ok, 0 failure. Once, by the USB server's constructor.
int mountUsbfs();

// One control request (USBDEVFS_CONTROL) after clearing the buffer: bytes transferred, or -1 (at once when fd < 0).
int usbControl(int fd, int requestType, int request, int value, int index, void* buffer, int length, int timeoutMs);
