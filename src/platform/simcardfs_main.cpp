// The simulated card's file layer: a FUSE pass-through over the folder where fusefat has the card's image mounted
// read-write. fusefat cannot empty a file that holds data: its truncation frees the file's clusters but keeps the
// first one in the directory entry, so the data written next lands in free clusters and the file is cut off on
// the card. This layer empties a file by removing it and making it again with the same mode, which fusefat does
// cleanly, and gives a full card's errno; everything else goes through unchanged, so what the program sees is
// what a vfat card gives.
//
// pvz-simcardfs FOLDER MOUNTPOINT  (runs in the foreground until MOUNTPOINT is unmounted)
#define FUSE_USE_VERSION 26

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// The operations, named as the calls they pass on.
namespace layer {

std::string base;

std::string under(const char* path) { return base + path; }

int result(int value) { return value < 0 ? -errno : value; }

int getattr(const char* path, struct stat* st) { return result(lstat(under(path).c_str(), st)); }

int fgetattr(const char*, struct stat* st, struct fuse_file_info* fi) {
  return result(fstat(static_cast<int>(fi->fh), st));
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*) {
  DIR* dir = opendir(under(path).c_str());
  if (!dir) return -errno;
  while (struct dirent* entry = ::readdir(dir)) {
    if (fill(buffer, entry->d_name, nullptr, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

int mkdir(const char* path, mode_t mode) { return result(::mkdir(under(path).c_str(), mode)); }
int unlink(const char* path) { return result(::unlink(under(path).c_str())); }
int rmdir(const char* path) { return result(::rmdir(under(path).c_str())); }
int rename(const char* from, const char* to) { return result(::rename(under(from).c_str(), under(to).c_str())); }
int chmod(const char* path, mode_t mode) { return result(::chmod(under(path).c_str(), mode)); }
int chown(const char* path, uid_t uid, gid_t gid) { return result(lchown(under(path).c_str(), uid, gid)); }
int statfs(const char* path, struct statvfs* st) { return result(statvfs(under(path).c_str(), st)); }

int utimens(const char* path, const struct timespec times[2]) {
  return result(utimensat(AT_FDCWD, under(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// Removes the file and makes it again, empty, with its mode: a descriptor open for writing, or -errno.
int remake(const char* path, int flags) {
  struct stat st;
  if (lstat(under(path).c_str(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EISDIR;
  if (::unlink(under(path).c_str()) != 0) return -errno;
  const int fd = open(under(path).c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL, st.st_mode & 07777);
  return fd < 0 ? -errno : fd;
}

int openFile(const char* path, struct fuse_file_info* fi) {
  int fd;
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY && access(under(path).c_str(), F_OK) == 0) {
    fd = remake(path, fi->flags);
  } else {
    fd = open(under(path).c_str(), fi->flags & ~O_TRUNC);
    if (fd < 0) fd = -errno;
  }
  if (fd < 0) return fd;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = open(under(path).c_str(), (fi->flags & ~O_TRUNC) | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int truncate(const char* path, off_t size) {
  if (size != 0) return result(::truncate(under(path).c_str(), size));
  const int fd = remake(path, O_WRONLY);
  if (fd < 0) return fd;
  close(fd);
  return 0;
}

// An open file emptied: its descriptor is pointed at the file made again, so the handle stays valid.
int ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  if (size != 0) return result(::ftruncate(fd, size));
  const int fresh = remake(path, O_RDWR);
  if (fresh < 0) return fresh;
  const int moved = dup2(fresh, fd) < 0 ? -errno : 0;
  close(fresh);
  return moved;
}

int read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  return result(static_cast<int>(pread(static_cast<int>(fi->fh), buffer, size, offset)));
}

// fusefat refuses a write that finds no free cluster with EPERM; vfat says ENOSPC, as the program expects of a
// full card.
int write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  const ssize_t written = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  if (written >= 0) return static_cast<int>(written);
  const int error = errno;
  struct statvfs st;
  if (error == EPERM && statvfs(base.c_str(), &st) == 0 && st.f_bavail * st.f_frsize < size) return -ENOSPC;
  return -error;
}

int release(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int fsync(const char*, int dataOnly, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(dataOnly ? fdatasync(fd) : ::fsync(fd));
}

}  // namespace layer

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/') {
    fprintf(stderr, "usage: pvz-simcardfs FOLDER MOUNTPOINT (FOLDER an absolute path)\n");
    return 2;
  }
  layer::base = argv[1];
  struct fuse_operations ops = {};
  ops.getattr = layer::getattr;
  ops.fgetattr = layer::fgetattr;
  ops.readdir = layer::readdir;
  ops.mkdir = layer::mkdir;
  ops.unlink = layer::unlink;
  ops.rmdir = layer::rmdir;
  ops.rename = layer::rename;
  ops.chmod = layer::chmod;
  ops.chown = layer::chown;
  ops.statfs = layer::statfs;
  ops.utimens = layer::utimens;
  ops.open = layer::openFile;
  ops.create = layer::create;
  ops.truncate = layer::truncate;
  ops.ftruncate = layer::ftruncate;
  ops.read = layer::read;
  ops.write = layer::write;
  ops.release = layer::release;
  ops.fsync = layer::fsync;
  // Single-threaded, like the card's one controller; opens with O_TRUNC come here whole instead of as a
  // truncation of their own.
  char name[] = "pvz-simcardfs";
  char foreground[] = "-f";
  char single[] = "-s";
  char option[] = "-o";
  char options[] = "atomic_o_trunc";
  char* args[] = {name, foreground, single, option, options, argv[2], nullptr};
  return fuse_main(6, args, &ops, nullptr);
}
