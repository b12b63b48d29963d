// The ROM image: web templates, translations and USB names in one read-only image, attached to a loop device and
// mounted at "/romfs". "/tmp/pvz.cramfs" is the image that is mounted, "/tmp/tmp.cramfs" a new one left by a
// software update, "/flash/live.cramfs" the copy in flash. Paths here are device paths (under the root prefix).
#pragma once

#include <string>

// The image that is mounted, and where.
inline constexpr char ROM_IMAGE[] = "/tmp/pvz.cramfs";
inline constexpr char ROM_MOUNT_POINT[] = "/romfs";

// Takes over a waiting update image, binds ROM_IMAGE to the next loop device ("/dev/loop%d", the number rising at
// every attempt) and mounts it read-only at ROM_MOUNT_POINT; true when mounted. On a failed mount the binding is
// undone, so `main` retries once after unmountRomFS on the next device. When it fails and error is given, *error
// is the errno of the step that failed.
bool installRomFS(int* error = nullptr);
// Unmounts "/romfs", frees the loop device last used and takes over a waiting update image.
void unmountRomFS();

// Binds image to loopDevice through read-only descriptors, the image path as the device's file name (at most 64
// characters); a binding whose status cannot be set is undone. True when bound; errno tells why not.
bool attachLoopDevice(const char* loopDevice, const char* image);
// True when the binding was cleared (the kernel lets it go once the last user closes the device).
bool detachLoopDevice(const char* loopDevice);

// The file system the image is packed in: "cramfs" on the device. The simulation program sets its build's type
// once at start, before the image is mounted.
void setRomFsType(const char* type);
