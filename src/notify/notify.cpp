#include "notify/notify.h"

#include <errno.h>

#include "base/task.h"

std::atomic<Notify*> notifyInstance{nullptr};

bool Notify::lock(Notify* notify) {
  while (notifyInstance.load() != nullptr) {
    int rc = pthread_mutex_trylock(&notify->ringLock);
    if (rc != EBUSY) return true;
    if (Task* task = currentTask()) task->waitFor(1);
  }
  return false;
}

int Notify::unlock(Notify* notify) {
  if (notifyInstance.load() == nullptr) return 0;
  return pthread_mutex_unlock(&notify->ringLock);
}

// No notification task is ever started yet, so there is nobody to wake.
bool signalNotify(uint32_t, int) { return false; }

// The event ring comes with the notification task; until then no record is kept.
bool Notify::addEvent(uint32_t, int, const char*, const char*, const char*, const char*) { return false; }
