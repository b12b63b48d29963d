/*
 * Exercises Notify::lock() in two situations: with no instance published, where it must fail and
 * leave ringLock untouched, and with ringLock already held. For the second, the test thread holds
 * the mutex through plain pthread calls while a RingLockTask waits for it in its own thread. The
 * task reports through atomics that belong to the test body, which polls them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/task.h"
#include "notify/notify.h"

namespace {

class RingLockTask : public Task {
 public:
  RingLockTask(Notify* notify, std::atomic<int>* handled, std::atomic<int>* result)
      : Task("Raiser"), notify_(notify), handled_(handled), result_(result) {}
  void run() override {
    bool locked = Notify::lock(notify_);
    if (locked) Notify::unlock(notify_);
    *result_ = locked ? 1 : 0;
  }
  uint32_t onMessage(const TaskMessage&) override {
    ++*handled_;
    return 0;
  }

 private:
  Notify* notify_;
  std::atomic<int>* handled_;
  std::atomic<int>* result_;
};

}  // namespace

TEST(NotifyLock, FailsWithoutAnInstance) {
  Notify notify;
  notifyInstance = nullptr;
  EXPECT_FALSE(Notify::lock(&notify));
  EXPECT_EQ(Notify::unlock(&notify), 0);
  // Nothing was taken: the lock is still free.
  EXPECT_EQ(pthread_mutex_trylock(&notify.ringLock), 0);
  pthread_mutex_unlock(&notify.ringLock);
}

TEST(NotifyLock, BusyLockIsAwaitedWhileTheTaskServesMessages) {
  Notify notify;
  notifyInstance = &notify;
  ASSERT_EQ(pthread_mutex_lock(&notify.ringLock), 0);

  // result stays -1 until run() has come back from lock(), then becomes 1 or 0, so -1 means still
  // waiting.
  std::atomic<int> handled{0}, result{-1};
  auto* task = new RingLockTask(&notify, &handled, &result);
  ASSERT_GT(task->start(0), 0);
  task->post({0, 0x20, 0, 0});
  for (int i = 0; i < 200 && handled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(handled.load(), 1) << "the waiting task serves its messages";
  EXPECT_EQ(result.load(), -1) << "the lock is still held";

  pthread_mutex_unlock(&notify.ringLock);
  for (int i = 0; i < 200 && result == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(result.load(), 1);

  // An instance that goes away while a raiser waits releases the raiser with false.
  ASSERT_EQ(pthread_mutex_lock(&notify.ringLock), 0);
  // Without this reset the 1 from the first task would pass for an early return of the second.
  result = -1;
  task = new RingLockTask(&notify, &handled, &result);
  ASSERT_GT(task->start(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  notifyInstance = nullptr;
  for (int i = 0; i < 200 && result == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(result.load(), 0);
  pthread_mutex_unlock(&notify.ringLock);
  // The tasks hold pointers to notify, handled and result on this stack, so the test waits for
  // them to end.
  for (int i = 0; i < 200 && TaskTable::aliveCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
