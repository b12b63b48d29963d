// What the platform seams share: the backend in use, which is the kernel's unless the simulation program installed
// another once at start; and, for the seams over device files, their operations and the kernel's.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

// The descriptor operations of a seam over device files.
class FileSeam {
 public:
  virtual ~FileSeam() = default;
  // A descriptor, or -1 with errno set.
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  // Bytes read, 0 at the end of the file, -1 with errno set.
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  // The request's result; -1 with errno set when it failed.
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
};

template <class Backend>
class SeamSlot {
 public:
  constexpr SeamSlot() = default;
  Backend& select(Backend& kernel) const {
    Backend* backend = installed_.load(std::memory_order_acquire);
    return backend ? *backend : kernel;
  }
  void install(Backend* backend) { installed_.store(backend, std::memory_order_release); }

 private:
  std::atomic<Backend*> installed_{nullptr};
};

// open (close-on-exec), close, read (retried when interrupted) and ioctl of the kernel, for a seam derived from
// FileSeam.
template <class Backend>
class KernelFileOps : public Backend {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  ssize_t read(int fd, void* buffer, size_t size) override {
    ssize_t got;
    do {
      got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
  }
};
