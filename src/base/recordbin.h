// Where a task's epoll records go when they are destroyed. A record that Task::poll may still hold (it is in the
// batch being dispatched, or a handler on the stack uses it) must not be freed, whichever thread destroys it; the
// bin keeps such records until the owner's thread has left every poll and record operation, and frees them
// there. A record nobody can reach any more is freed at once.
//
// Each task has one bin; records hold it too, so a record destroyed after its task ended finds the bin closed and
// is freed at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

struct EventRecord;

class RecordBin {
 public:
  using Release = void (*)(EventRecord* record);

  RecordBin() = default;
  ~RecordBin();
  RecordBin(const RecordBin&) = delete;
  RecordBin& operator=(const RecordBin&) = delete;

  // Marks a stretch in which the owner's thread may hold record pointers: Task::poll and every record operation
  // that can serve messages. Records retired meanwhile are freed when the last such stretch ends.
  class Use {
   public:
    explicit Use(RecordBin* bin) : bin_(bin) {
      if (bin_) bin_->enter();
    }
    ~Use() {
      if (bin_) bin_->leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    RecordBin* bin_;
  };

  // Around one callback on the owner's thread.
  void beginDispatch(EventRecord* record);
  void endDispatch(EventRecord* record);

  // Takes the record out of the epoll set (unless the owner is gone and its set with it) and frees it with
  // release, now or when the owner's thread leaves its last Use. A thread that is not itself inside a dispatch
  // first waits (up to waitMs) for a running callback of this record on the owner's thread to return.
  void retire(EventRecord* record, int epollFd, Release release, int waitMs);

  // Takes a record that its owner's thread keeps out of the epoll set, unless it was retired meanwhile (retire did
  // that already). Under the lock that retire holds while it takes the record out: a destroyer on another thread
  // closes the descriptor only after retire, so its number cannot belong to another file while this runs.
  void removeFromSet(EventRecord* record, int epollFd, const std::atomic<bool>& retired);

  // The owner is ending: everything retired is freed, and later retirements free at once.
  void close();

  // Whether the calling thread is inside a callback dispatched through some bin.
  static bool inDispatch();

 private:
  void enter();
  void leave();
  bool dispatching(const EventRecord* record) const;  // under lock_

  std::mutex lock_;
  std::condition_variable dispatchEnded_;
  int uses_ = 0;
  bool closed_ = false;
  std::vector<EventRecord*> dispatching_;  // nested dispatches of the owner's thread
  std::vector<std::pair<EventRecord*, Release>> retired_;
};
