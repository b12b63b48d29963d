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

  // Stores one event record on the running instance: false when the instance has gone.
  bool addEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                const char* text4);

  pthread_mutex_t ringLock = PTHREAD_MUTEX_INITIALIZER;
};

// The running notification task, null while none runs or nothing is configured.
extern std::atomic<Notify*> notifyInstance;

// Wakes the notification task with event bits and a value; false, without posting, when no such task runs.
bool signalNotify(uint32_t eventBits, int value);
