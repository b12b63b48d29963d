#include "notify/notify.h"

#include <errno.h>

#include <cstring>

#include "base/task.h"

std::atomic<Notify*> notifyInstance{nullptr};
std::atomic<int> notifyTaskId{-1};

namespace {

const char missingText[] = "-?-";

template <size_t N>
void storeText(char (&field)[N], const char* text) {
  if (!text) text = missingText;
  const size_t length = strnlen(text, N - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

template <size_t N>
void clearText(char (&field)[N]) {
  field[0] = '\0';
}

}  // namespace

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

bool Notify::addEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                      const char* text4) {
  if (!lock(this)) return false;
  const uint32_t slot = ringIndex % RING_SIZE;
  NotifyEvent& record = ring[slot];
  record.event = event;
  record.detail = detail;
  clearText(record.text1);
  clearText(record.text2);
  clearText(record.text3);
  clearText(record.text4);
  if (event == NOTIFY_POWER_INPUTS || event == NOTIFY_LINK_CHANGED) {
    // Only the detail word counts.
  } else if (event == NOTIFY_USB_POWER_LIMIT || event == NOTIFY_TEMPERATURE) {
    storeText(record.text1, text1);
  } else {
    storeText(record.text1, text1);
    storeText(record.text2, text2);
    storeText(record.text3, text3);
    storeText(record.text4, text4);
  }
  mailPending |= 1u << slot;
  trapPending |= 1u << slot;
  ringIndex = (slot + 1) % RING_SIZE;
  // Released directly: the instance may have been withdrawn meanwhile, and the lock is ours.
  pthread_mutex_unlock(&ringLock);
  return true;
}

bool signalNotify(uint32_t eventBits, int value) {
  const int id = notifyTaskId.load();
  if (id < 0) return false;
  return TaskTable::postById(id, {0, MSG_NOTIFY_EVENT, eventBits, static_cast<uint32_t>(value)}) == 0;
}

bool raiseNotifyEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                      const char* text4) {
  Notify* notify = notifyInstance.load();
  if (!notify || !notify->addEvent(event, detail, text1, text2, text3, text4)) return false;
  signalNotify(event, -1);
  return true;
}
