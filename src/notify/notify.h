// The notification task's event ring lock and the process-wide instance that raisers test.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class Notify {
 public:
  // Takes ringLock while an instance runs, serving the calling task's messages while the lock is busy.
  static bool lock(Notify* notify);
  // Nonzero when releasing failed.
  static int unlock(Notify* notify);

  pthread_mutex_t ringLock = PTHREAD_MUTEX_INITIALIZER;
};

// The running notification task, null while none runs or nothing is configured.
extern std::atomic<Notify*> notifyInstance;

// Wakes the notification task with event bits and a value; false, without posting, when no such task runs.
bool signalNotify(uint32_t eventBits, int value);
