// The notification task "Notify": raisers in any thread store one record each in its event ring with
// Notify::addEvent and wake the task with signalNotify. The task sends the traps of new records from its message
// handler, and from its loop the event mails, the daily status mail, the monitor mails and the mailbox polls.
//
// A raiser never reaches a task that has ended: raiseNotifyEvent holds the instance guard for the whole record,
// and the task withdraws the instance and waits for the guard before its ring goes away.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/task.h"
#include "notify/mailsession.h"

class DataBuffer;
typedef struct variable_list netsnmp_variable_list;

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

// Every event bit that can be trapped.
constexpr uint32_t NOTIFY_TRAPPABLE = 0x2fe01f00;

struct NotifyEvent {
  uint32_t event = 0;
  int32_t detail = -1;  // physical port, input bits or sensor number
  char text1[129] = {};
  char text2[129] = {};
  char text3[33] = {};
  char text4[65] = {};
};

class Notify : public MailSession, public Task {
 public:
  static constexpr int RING_SIZE = 16;
  static constexpr int SUBJECT_SIZE = 256;

  // agentStarted: the SNMP agent runs, whose library sends the traps.
  explicit Notify(bool agentStarted = false);
  ~Notify() override;

  // Takes ringLock while an instance runs, serving the calling task's messages while the lock is busy.
  static bool lock(Notify* notify);
  // Nonzero when releasing failed.
  static int unlock(Notify* notify);

  // Stores one event record on the running instance: false when the instance has gone. A full ring overwrites its
  // oldest record.
  bool addEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                const char* text4);

  void run() override;
  // Executes the command of the mail whose header was just read. A mail from a sender that is not a configured
  // recipient is set aside unanswered: a reply would hand the TAN to a stranger.
  bool handleMail(MailQueueEntry* entry) override;
  // Sets the parameters named in the retrieved mail's body, lines after a line "tan = <tan>" only; the TAN is
  // renewed when it is used. The body is read to its end.
  bool setParameters(const char* tan);
  uint32_t onMessage(const TaskMessage& msg) override;

  // notifyOn: a recipient with switches or a trap target; pop3On: the mailbox is configured. Reports the restart
  // the first time either holds. Returns notifyOn, or else pop3On.
  bool readConfig(bool* pop3On, bool* notifyOn, bool* started);
  // The agent runs and a trap target is configured, as the settings stand now: a target saved on the running
  // device gets traps from then on, and none once all are removed.
  bool trapsConfigured() const;

  // The traps of the ring records still pending whose events are in bits (and the restart traps for its bit):
  // one per active target and event.
  bool sendTraps(uint32_t bits, int value);
  // One mail for the union of a loop pass's event bits; false when no class or no recipient applies, or when the
  // mail could not be delivered. With undelivered given, a mail that may go later (no server, a 4xx answer) sets it
  // and is not counted yet, for the caller sends it again; a refusal for good (5xx) is counted and given up.
  bool sendEventMail(uint32_t bits, bool* undelivered = nullptr);
  // Called every 6 minutes: the status mail once in its window of the day.
  void checkStatusMail();
  // One monitor log file (logIndex >= 0) or all of them.
  bool sendMonitorMail(int logIndex);

  bool writeStatusBody(DataBuffer* body, const char* eventText);
  void writeUsbPortStatus(DataBuffer* body);
  // The device header, then (unless parametersOnly) memory and task lists, then every parameter that is shown.
  // The body is made room for here.
  bool writeFullStatus(DataBuffer* body, bool parametersOnly, const char* title);
  // The variable list of a ring slot's trap (v3: with the notification's head). Call with snmpLibraryLock held,
  // and free the list with snmp_free_varbind under it.
  netsnmp_variable_list* buildEventTrap(int slot, bool asV3);

  // Guarded by ringLock.
  NotifyEvent ring[RING_SIZE];
  uint32_t ringIndex = 0;    // the slot the next event overwrites
  uint32_t mailPending = 0;  // bit n: slot n still belongs in an event mail
  uint32_t trapPending = 0;  // bit n: slot n still belongs in a trap
  uint32_t slotSerial[RING_SIZE] = {};  // changes whenever slot n takes a new record
  pthread_mutex_t ringLock = PTHREAD_MUTEX_INITIALIZER;

  // Written by the task's own thread only.
  uint32_t statusReload = 1;
  int32_t statusSchedule[3] = {};  // minute, hour, day index (0 Sunday .. 6, 7 every day)
  const bool agentStarted;
  uint32_t flags = 0;  // 1 configuration changed, 2 monitor mail requested
  int32_t monitorMailArg = -1;
  int64_t nextPoll = 0;  // second of the tick clock of the next mailbox poll; 0 not set

 private:
  void sleep(int seconds);
  bool fromRecipient() const;
  void replyWith(const char* eventText, const char* extra);
  void replyHelp();
  bool updateFromMail(MailQueueEntry* entry);
  void loop();
  void commitMailChanges();
  void mailPendingEvents();
  // The next mailbox poll, also for the e-mail page.
  void setNextPoll(int64_t second);
  void appendEventSections(DataBuffer* body, uint32_t bits);
  void appendRingSection(DataBuffer* body, uint32_t match, void (Notify::*write)(DataBuffer*, const NotifyEvent&));
  void writeUsbEvent(DataBuffer* body, const NotifyEvent& record);
  void writePowerEvent(DataBuffer* body, const NotifyEvent& record);
  void writeLinkEvent(DataBuffer* body, const NotifyEvent& record);
  void writeSdEvent(DataBuffer* body, const NotifyEvent& record);
  void writeTemperatureEvent(DataBuffer* body, const NotifyEvent& record);
  void writePowerLimitEvent(DataBuffer* body, const NotifyEvent& record);

  bool notifyOn_ = false;
  bool pop3On_ = false;
  bool started_ = false;
  bool restartUnsent_ = false;  // the restart mail could not be delivered yet and may go later
  long long lastStatusWindow_ = -1;  // date, hour and minute of the window of the last status mail
};

// The running notification task, null while none runs or nothing is configured.
extern std::atomic<Notify*> notifyInstance;
// The notification task's id, -1 while none runs.
extern std::atomic<int> notifyTaskId;

// Event and status mails per recipient, monitor mails: read by the web pages.
extern std::atomic<uint32_t> sentOk[2];
extern std::atomic<uint32_t> sentFailed[2];
extern std::atomic<uint32_t> monitorMailsOk;
extern std::atomic<uint32_t> monitorMailsFailed;

// Wakes the notification task with event bits and a value; false, without posting, when no such task runs.
bool signalNotify(uint32_t eventBits, int value);

// The usual way to raise an event: a record on the running instance and, when it was taken, the wake-up with the
// same bit. False when no instance took it.
bool raiseNotifyEvent(uint32_t event, int detail, const char* text1, const char* text2, const char* text3,
                      const char* text4);

// The subject of a mail from its template: placeholders replaced and, with qEncode, one RFC 2047 encoded word
// when the result needs more than ASCII. The length written; out is always terminated.
int expandMailSubject(const char* eventText, const char* subjectTemplate, char* out, int size, bool qEncode);

// The calendar clock of the status mail, the headers and the subjects: the wall clock.
time_t notifyClock();

// The head of every v3 notification: uptime, the notification's identifier (net-snmp sub-identifiers), the
// device address and, when set, the location text. Call with snmpLibraryLock held.
netsnmp_variable_list* buildRestartTrap(const unsigned long* trapOid, size_t trapOidLength);

// main's part: the task, told whether the SNMP agent was started, started with its stack. The task id or -1.
int startNotify(bool agentStarted);
