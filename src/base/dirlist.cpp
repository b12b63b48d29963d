// Directory lists read through a directory descriptor: the process's working directory, which all tasks share,
// is never touched.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/task.h"
#include "base/utils.h"

namespace {

constexpr int LOCK_RETRY_TICKS = 50;

bool newerFirst(const struct timespec& a, const struct timespec& b) {
  // Equal times give false both ways, as the sort requires of its comparison.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

bool noDotEntries(const struct dirent* entry) { return entry->d_name[0] != '.'; }

int globErr(const char* path, int error) {
  // Set for the %m below, which prints the text of errno. The result 0 tells glob to carry on
  // after the error.
  errno = error;
  fprintf(stderr, "% 4d %s(%s,%d) %m\n", 412, "globErr", path, error);
  return 0;
}

DirList::DirList(DirFilter filter) : filter_(filter) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // With this type, an unlock by a thread that does not hold the mutex returns an error instead of
  // being undefined.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

DirList::~DirList() {
  release();
  pthread_mutex_destroy(&mutex_);
}

void DirList::lock() {
  // The thread that already holds the list passes, so it can scan again without a release in
  // between; waiting for its own mutex would never end.
  if (heldHere()) return;
  while (pthread_mutex_trylock(&mutex_) != 0) {
    perror("Param lock Mutex:");
    if (Task* task = currentTask())
      task->waitFor(LOCK_RETRY_TICKS);
    else
      usleep(LOCK_RETRY_TICKS * 10000);
  }
  // Stored only once the mutex is held, so the owner names the thread whose list this is.
  owner_.store(pthread_self());
}

void DirList::release() {
  if (!heldHere()) {
    // Only the thread that scanned may drop the list; another thread's list is left whole.
    if (owner_.load() != 0) {
      errno = EPERM;
      perror("Param unlock Mutex:");
    }
    return;
  }
  entries_.clear();
  // -1 marks that there is no list, as opposed to 0 for an empty one; name and isDirectory refuse
  // every index in both cases.
  count_ = -1;
  // Cleared before the unlock: afterwards another thread may already have stored itself as owner,
  // and this store would wipe that out.
  owner_.store(0);
  if (pthread_mutex_unlock(&mutex_) != 0) perror("Param unlock Mutex:");
}

int DirList::scan(const char* directory) { return scanOrdered(directory, Order::NONE); }
int DirList::scanDirsFirst(const char* directory) { return scanOrdered(directory, Order::DIRS_FIRST); }
int DirList::scanNewestFirst(const char* directory) { return scanOrdered(directory, Order::NEWEST_FIRST); }

int DirList::scanOrdered(const char* directory, Order order) {
  // The lock stays held when the method returns, also after a failure with result 0, so that the
  // entries stay put while the caller reads them. The same thread must call release afterwards.
  lock();
  entries_.clear();
  count_ = 0;
  const int dirFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // The stream owns its own copy; dirFd stays open for the status lookups.
  DIR* stream = fdopendir(dup(dirFd));
  if (!stream) {
    close(dirFd);
    return 0;
  }
  while (const struct dirent* e = readdir(stream)) {
    if (filter_ && !filter_(e)) continue;
    Entry entry;
    entry.name = e->d_name;
    struct stat st;
    const bool known = fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Some file systems leave the type unknown, and then the status decides. Links are not
    // followed, so a link to a directory counts as a file.
    entry.directory = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && known && S_ISDIR(st.st_mode));
    // This is the time of the last status change, which a rename or a change of mode may also
    // move, not just a write.
    if (known) entry.changed = st.st_ctim;
    entries_.push_back(std::move(entry));
  }
  closedir(stream);
  close(dirFd);

  if (order == Order::DIRS_FIRST)
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      // Directories come before files, and names within each group follow byte order, so "Z"
      // stands before "a".
      if (a.directory != b.directory) return a.directory;
      return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
  else if (order == Order::NEWEST_FIRST)
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return newerFirst(a.changed, b.changed); });
  count_ = static_cast<int>(entries_.size());
  return count_;
}

const char* DirList::name(int index) const {
  // The pointer leads into the list and is good only until the next scan or release.
  return index >= 0 && index < count_ ? entries_[index].name.c_str() : nullptr;
}

bool DirList::isDirectory(int index) const { return index >= 0 && index < count_ && entries_[index].directory; }

bool DirList::deleteFiles(const char* directory, bool onlyEmpty) {
  // The scan applies the list's filter, so entries it hides are not deleted.
  const int n = scanDirsFirst(directory);
  for (int i = 0; i < n; ++i) {
    const std::string& name = entries_[i].name;
    if (name == "." || name == "..") continue;
    const std::string path = std::string(directory) + "/" + name;
    // A size of 1 or more keeps the entry when only empty ones are wanted; a size of 0 lets it go.
    if (onlyEmpty && fileSize(path.c_str()) >= 1) continue;
    // remove also takes an empty directory, but one with content stays. Its result is not looked
    // at: the method tells whether entries were listed, not whether they went away.
    remove(path.c_str());
  }
  release();
  return n > 0;
}

const char* dirEntryName(const DirList& list, int index) { return list.name(index); }
