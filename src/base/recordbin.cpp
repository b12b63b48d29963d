/*
 * Delays the freeing of epoll records while their owner's thread may still hold pointers to them.
 * The use count, raised by enter and lowered by leave, decides whether retire frees a record now
 * or parks it, and the list of running callbacks lets a retiring thread wait for one to return.
 * One mutex guards this state, and release functions run only after it is dropped.
 */
#include "base/recordbin.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>

#include "base/task.h"

namespace {

// Counted per thread across all bins, so a callback of one bin that retires a record of another
// also skips the wait.
thread_local int dispatchDepth = 0;

using Retired = std::vector<std::pair<EventRecord*, RecordBin::Release>>;

void releaseAll(Retired& records) {
  for (auto& [record, release] : records) release(record);
  records.clear();
}

}  // namespace

RecordBin::~RecordBin() { close(); }

bool RecordBin::inDispatch() { return dispatchDepth > 0; }

void RecordBin::enter() {
  std::lock_guard<std::mutex> held(lock_);
  ++uses_;
}

void RecordBin::leave() {
  Retired freeing;
  {
    std::lock_guard<std::mutex> held(lock_);
    if (--uses_ > 0) return;
    freeing.swap(retired_);
  }
  // Runs outside the lock: a release function that came back into this bin would otherwise block
  // on the mutex its own thread holds.
  releaseAll(freeing);
}

bool RecordBin::dispatching(const EventRecord* record) const {
  return std::find(dispatching_.begin(), dispatching_.end(), record) != dispatching_.end();
}

void RecordBin::beginDispatch(EventRecord* record) {
  std::lock_guard<std::mutex> held(lock_);
  dispatching_.push_back(record);
  ++dispatchDepth;
}

void RecordBin::endDispatch(EventRecord* record) {
  {
    std::lock_guard<std::mutex> held(lock_);
    // Nested dispatches can list a record twice, so the search runs from the back: ending A in [A,
    // B, A] leaves [A, B].
    auto it = std::find(dispatching_.rbegin(), dispatching_.rend(), record);
    if (it != dispatching_.rend()) dispatching_.erase(std::next(it).base());
    --dispatchDepth;
  }
  dispatchEnded_.notify_all();
}

void RecordBin::retire(EventRecord* record, int epollFd, Release release, int waitMs) {
  std::unique_lock<std::mutex> held(lock_);
  if (closed_) {
    // The owner's epoll set is closed and its number may belong to someone else by now.
    held.unlock();
    release(record);
    return;
  }
  epoll_ctl(epollFd, EPOLL_CTL_DEL, record->fd, nullptr);
  // Two threads that each wait inside a callback for the other's record would never return.
  if (!inDispatch() && waitMs > 0) {
    // The wait gives up the lock, so endDispatch can get in; after a timeout the use count still
    // decides whether freeing is delayed.
    dispatchEnded_.wait_for(held, std::chrono::milliseconds(waitMs), [&] { return !dispatching(record); });
  }
  if (uses_ > 0) {
    retired_.emplace_back(record, release);
    return;
  }
  held.unlock();
  release(record);
}

void RecordBin::removeFromSet(EventRecord* record, int epollFd, const std::atomic<bool>& retired) {
  std::lock_guard<std::mutex> held(lock_);
  if (closed_ || retired.load(std::memory_order_acquire)) return;
  epoll_ctl(epollFd, EPOLL_CTL_DEL, record->fd, nullptr);
}

void RecordBin::close() {
  Retired freeing;
  {
    std::lock_guard<std::mutex> held(lock_);
    closed_ = true;
    freeing.swap(retired_);
  }
  releaseAll(freeing);
}
