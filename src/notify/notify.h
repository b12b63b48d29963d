// The notification task's event ring: raisers in any thread store one record each with Notify::addEvent and wake
// the task with signalNotify. The task itself (its loop, mails and traps) reads the ring under the same lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The event word of a NotifyEvent and of the Notify event message: exactly one bit per record.
enum NotifyEventBits : uint32_t {
  NOTIFY_USB_IMPORTED = 0x100,
  NOTIFY_USB_RELEASED = 0x200,
  NOTIFY_USB_PLUGGED = 0x400,
  NOTIFY_USB_UNPLUGGED = 0x800,
  NOTIFY_USB_POWER_LIMIT = 0x1000,
  NOTIFY_STATUS_MAIL = 0x10000,
  NOTIFY_RESTART = 0x20000,
  NOTIFY_CHECK_MAILBOX = 0x80000,
  NOTIFY_POWER_INPUTS = 0x200000,
  NOTIFY_SD_PLUGGED = 0x400000,
  NOTIFY_SD_REMOVED = 0x800000,
  NOTIFY_SD_MISSING = 0x1000000,
  NOTIFY_SD_UNUSABLE = 0x2000000,
  NOTIFY_SD_WRITE_PROTECTED = 0x4000000,
  NOTIFY_LINK_CHANGED = 0x8000000,
  NOTIFY_MONITOR_MAIL = 0x10000000,
  NOTIFY_TEMPERATURE = 0x20000000,
};

struct NotifyEvent {
  uint32_t event = 0;
  int32_t detail = -1;  // physical port, input bits or sensor number
  char text1[129] = {};
  char text2[129] = {};
  char text3[33] = {};
  char text4[65] = {};
};

class Notify {
 public:
  static constexpr int RING_SIZE = 16;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Takes ringLock while an instance runs, serving the calling task's messages while the lock is busy.
  static bool lock(Notify* notify);
  // Nonzero when releasing failed.
  static int unlock(Notify* notify);

  // Stores one event record on the running instance: false when the instance has gone. A full ring overwrites its
  // oldest record.
  bool addEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                const char* text4);

  // Guarded by ringLock.
  NotifyEvent ring[RING_SIZE];
  uint32_t ringIndex = 0;    // the slot the next event overwrites
  uint32_t mailPending = 0;  // bit n: slot n still belongs in an event mail
  uint32_t trapPending = 0;  // bit n: slot n still belongs in a trap
  pthread_mutex_t ringLock = PTHREAD_MUTEX_INITIALIZER;
};

// The running notification task, null while none runs or nothing is configured.
extern std::atomic<Notify*> notifyInstance;
// The notification task's id, -1 while none runs.
extern std::atomic<int> notifyTaskId;

// Wakes the notification task with event bits and a value; false, without posting, when no such task runs.
bool signalNotify(uint32_t eventBits, int value);

// The usual way to raise an event: a record on the running instance and, when it was taken, the wake-up with the
// same bit. False when no instance took it.
bool raiseNotifyEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                      const char* text4);

// ---- what the notification task counts, shown by the notification and monitor settings pages

// Event and status mails sent to recipient 1 / 2 successfully or not.
extern std::atomic<int> sentOk[2];
extern std::atomic<int> sentFailed[2];
// Monitor-log mails sent or failed.
extern std::atomic<long> monitorMailsOk;
extern std::atomic<long> monitorMailsFailed;

// The mail subject template expanded for an event text (Q-encoded when asked): the length written.
int expandMailSubject(const char* eventText, const char* subjectTemplate, char* out, int size, bool qEncode);
