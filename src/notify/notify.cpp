#include "notify/notify.h"

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/controltext.h"
#include "base/monitor.h"
#include "base/shutdown.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/sdcard.h"
#include "params/paramread.h"

using namespace paramread;

std::atomic<Notify*> notifyInstance{nullptr};
std::atomic<int> notifyTaskId{-1};
std::atomic<uint32_t> sentOk[2];
std::atomic<uint32_t> sentFailed[2];
std::atomic<uint32_t> monitorMailsOk{0};
std::atomic<uint32_t> monitorMailsFailed{0};

namespace {

const char missingText[] = "-?-";

// Held shared by a raiser for one record, exclusively by an ending task once it has withdrawn the instance: after
// that no raiser still holds the task's address.
std::shared_mutex& raiseGuard() {
  static std::shared_mutex guard;
  return guard;
}


// A raiser's wake-up is in the task's pipe and not yet handled. Raisers post only when none is: the task's handler
// takes every pending record, and a pipe flooded by raisers would block them (and the task table with them).
std::atomic<bool> wakeupQueued{false};

template <size_t N>
void storeText(char (&field)[N], const char* text) {
  // The texts come from devices, cards and clients; the mails and traps written from them keep their own lines.
  const std::string safe = escapeControls(text ? text : missingText);
  const size_t length = std::min(safe.size(), N - 1);
  memcpy(field, safe.data(), length);
  field[length] = '\0';
}

template <size_t N>
void clearText(char (&field)[N]) {
  field[0] = '\0';
}

int64_t nowSeconds() { return static_cast<int64_t>(getTicks() / 100); }

}  // namespace

time_t notifyClock() {
  return wallClockNow();
}

Notify::Notify(bool agentStarted) : Task("Notify"), agentStarted(agentStarted) {}

Notify::~Notify() {
  Notify* self = this;
  notifyInstance.compare_exchange_strong(self, nullptr);
  int ownId = id();
  if (ownId > 0) notifyTaskId.compare_exchange_strong(ownId, -1);
  // Raisers that loaded this instance before it was withdrawn finish their record first.
  std::unique_lock<std::shared_mutex> wait(raiseGuard());
}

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
  ++slotSerial[slot];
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
  {
    std::shared_lock<std::shared_mutex> guard(raiseGuard());
    Notify* notify = notifyInstance.load();
    if (!notify || !notify->addEvent(event, detail, text1, text2, text3, text4)) return false;
  }
  if (!wakeupQueued.exchange(true) && !signalNotify(event, -1)) wakeupQueued.store(false);
  return true;
}

uint32_t Notify::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NOTIFY_EVENT) {
    // Cleared before the ring is read: a record stored from here on gets a wake-up of its own.
    wakeupQueued.store(false);
    if (msg.arg1 == NOTIFY_CHECK_MAILBOX) {
      setNextPoll(nowSeconds());
    } else if (msg.arg1 & NOTIFY_TRAPPABLE) {
      sendTraps(msg.arg1 & NOTIFY_TRAPPABLE, -1);
    }
    if (msg.arg1 & NOTIFY_MONITOR_MAIL) {
      flags |= 2;
      monitorMailArg = static_cast<int32_t>(msg.arg2);
    }
  }
  if (msg.flags & MSG_NET_CHANGED) flags |= 1;
  return msg.flags;
}

bool Notify::readConfig(bool* pop3On, bool* notifyOn, bool* started) {
  *pop3On = isOn("pop3") && hasValue("pop3_srv") && hasValue("pop3_usr") && hasValue("pop3_pwd");
  *notifyOn = trapsConfigured();
  for (int n = 1; n <= 2 && !*notifyOn; ++n) {
    if (!hasValue(numbered("mailto_", n).c_str())) continue;
    *notifyOn = isOn(numbered("notisys_", n).c_str()) || isOn(numbered("notiusb_", n).c_str()) ||
                isOn(numbered("notistat_", n).c_str());
  }
  notifyInstance.store(*notifyOn || *pop3On ? this : nullptr);
  if (!*started && (*notifyOn || *pop3On)) {
    *started = true;
    sendTraps(NOTIFY_RESTART, -1);
    sendEventMail(NOTIFY_RESTART, &restartUnsent_);
  }
  return *notifyOn || *pop3On;
}

void Notify::sleep(int seconds) {
  const uint64_t end = getTicks() + static_cast<uint64_t>(seconds) * 100;
  for (;;) {
    const uint64_t now = getTicks();
    if (now >= end) return;
    // A poll time that falls within the sleep ends it once its second has passed; without this wake-up a request
    // to poll now would wait for the whole sleep.
    uint64_t until = end;
    if (nextPoll > 0) until = std::min(until, std::max(now + 1, static_cast<uint64_t>(nextPoll + 1) * 100));
    waitFor(static_cast<int64_t>(until - now));
    if (flags != 0) return;
    if (nextPoll != 0 && nextPoll < nowSeconds()) return;
  }
}

void Notify::run() {
  for (int n = 0; n < 2; ++n) {
    sentOk[n] = 0;
    sentFailed[n] = 0;
  }
  int none = -1;
  if (!notifyTaskId.compare_exchange_strong(none, id())) Task::exit();
  // A wake-up that an ended task left unhandled is gone with its pipe.
  wakeupQueued.store(false);
  newTan(nullptr);
  // The monitor mail changes the working directory: only this thread's.
  if (unshare(CLONE_FS) != 0) fprintf(stderr, "Notify: unshare: %s\n", strerror(errno));
  sleep(10);
  {
    if (lock(this)) {
      mailPending = 0;
      trapPending = 0;
      unlock(this);
    }
  }
  readConfig(&pop3On_, &notifyOn_, &started_);
  // The card's state of the start-up is raised again now that the task can take it.
  setSdCardState(sdCardSlot.state.exchange(SD_NONE));
  if (isOn("monitoring")) handleLastIdx();
  loop();
}

void Notify::commitMailChanges() {
  const uint32_t mask = paramTable().commitChanges();
  pendingChanges = 0;
  if (mask & 1) paramTable().save(paramsFile);
  if (mask & 4) {
    startShutDown(1);
    notifyInstance.store(nullptr);
    notifyTaskId.store(-1);
    shutdown();
    Task::exit();
  }
  if (mask & 2) TaskTable::broadcast(netChangedMessage);
}

void Notify::mailPendingEvents() {
  // The restart goes in a mail of its own, which the administrator looks for by its event text.
  if (restartUnsent_) {
    restartUnsent_ = false;
    sendEventMail(NOTIFY_RESTART, &restartUnsent_);
    // Without a server that takes a session the events would fail the same way: they wait for the next pass with
    // it. A mail that failed on its own (in its envelope or after) holds none of the others back.
    if (restartUnsent_ && !failedInEnvelope) return;
  }
  uint32_t bits = 0;
  uint32_t serials[RING_SIZE];
  if (!lock(this)) return;
  const uint32_t taken = mailPending;
  for (int slot = 0; slot < RING_SIZE; ++slot) {
    serials[slot] = slotSerial[slot];
    if (taken & (1u << slot)) bits |= ring[slot].event;
  }
  unlock(this);
  bool undelivered = false;
  if (bits) sendEventMail(bits, &undelivered);
  // A mail that may go later keeps its records for the next pass; the ring bounds what is kept. Once the mail went
  // (or nobody wants it, or the server refused it for good), the records it covered are done, and slots that no
  // section reported are dropped. A slot that took a new record while the mail went out keeps its bit for that
  // record.
  if (undelivered || !lock(this)) return;
  for (int slot = 0; slot < RING_SIZE; ++slot)
    if ((taken & (1u << slot)) && slotSerial[slot] == serials[slot]) mailPending &= ~(1u << slot);
  unlock(this);
}

void Notify::setNextPoll(int64_t second) {
  nextPoll = second;
  mailStates.nextPoll.store(static_cast<int>(second));
}

void Notify::loop() {
  uint64_t nextStatusCheck = getTicks();
  setNextPoll(0);
  bool firstPass = true;
  for (;;) {
    if (firstPass || nowSeconds() >= nextPoll) {
      firstPass = false;
      checkMailbox();
      setNextPoll(static_cast<int64_t>((getTicks() + 50) / 100) + 60 * intValue("pop3_poll", 2));
    }
    if (pendingChanges != 0) commitMailChanges();
    sleep(30);
    if (flags & 1) {
      flags &= ~1u;
      // The status mail's time may be among the changes.
      statusReload = 1;
      if (readConfig(&pop3On_, &notifyOn_, &started_)) nextStatusCheck = getTicks();
    }
    if (flags & 2) {
      flags &= ~2u;
      sendMonitorMail(monitorMailArg);
    }
    if (notifyOn_) mailPendingEvents();
    if (notifyOn_ && getTicks() >= nextStatusCheck) {
      checkStatusMail();
      nextStatusCheck = getTicks() + 36000;
    }
  }
}

int startNotify(bool agentStarted) {
  auto* task = new Notify(agentStarted);
  return task->start(32 * 1024);
}
