// The remote syslog task "SysLogNg": one TCP connection (plain or TLS) to a syslog server, over which every
// monitor-log line goes out as well. The thread that writes a log line formats and writes the syslog line itself
// through SysLogNg::sendLine; the task's own thread only connects, reconnects and ends. Nothing is queued, but for
// one wait: a TLS connection needs the device's key, and while a first start makes it the task waits for it and
// holds the lines logged meanwhile (up to HELD_BYTES), which go out first once it is connected.
//
// A stalled server must never hold up the threads that log: each line has a short time to go out whole, else the
// connection counts as lost (the line is dropped and counted) and the task reconnects within 20 s.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/task.h"

class TcpConnection;

enum SysLogNgState {
  SYSLOG_PREINIT = 0,
  SYSLOG_INIT = 1,
  SYSLOG_RESOLVE = 2,
  SYSLOG_RESOLVE_ERROR = 3,
  SYSLOG_CONNECT = 4,
  SYSLOG_CONNECT_ERROR = 5,
  SYSLOG_TLS_CONNECT = 6,
  SYSLOG_TLS_ERROR = 7,
  SYSLOG_WORKING = 8,
  SYSLOG_LOST = 9,
  SYSLOG_DONE = 10,
};

class SysLogNg : public Task {
 public:
  static constexpr int LINE_SIZE = 1024;
  // Time one line has to go out whole, and that a logger waits for another's line (ticks).
  static constexpr int SEND_TICKS = 4;
  static constexpr int RECONNECT_TICKS = 2000;
  // How long a TLS connection waits for a key being made, and what the lines held meanwhile may take.
  static constexpr int KEY_WAIT_TICKS = 30000;
  static constexpr size_t HELD_BYTES = 64 * 1024;

  SysLogNg();
  ~SysLogNg() override;

  void run() override;
  // MSG_NET_CHANGED makes the run loop reconnect: after a failed attempt only at its paced retry, unless a save
  // changed our settings (syslogSettingsChanged).
  uint32_t onMessage(const TaskMessage& msg) override;

  // Builds one syslog line (header, hundredths, line number, the text with its control characters escaped, cut
  // at LINE_SIZE bytes and always ending in CR LF) and writes it. The bytes written, 0 or less when nothing was.
  // text is length bytes long (a monitor-log line carries no terminator); a length of 0 or less: text ends at its
  // terminator.
  int sendLine(int priority, const char* tag, int lineNumber, const char* text, int length);

  uint32_t linesSent() const { return linesSent_.load(); }
  uint32_t linesDropped() const { return linesDropped_.load(); }

  // When a line was logged, as its header shows it.
  struct Stamp {
    uint64_t ticks;
    time_t now;
    int taskId;
  };

 private:
  bool connect();
  bool connectOnce();
  // Waits while the device's key for a TLS connection is being made, up to KEY_WAIT_TICKS; false when the wait
  // failed.
  bool waitForDeviceKey();
  // Sends the lines held while connecting, then takes the loggers' lines directly; false when a line could not
  // be written.
  bool sendHeldLines();
  int sendStamped(int priority, const char* tag, int lineNumber, std::string_view text, const Stamp& stamp);
  // Takes the connection away under lineLock; it is closed by the caller outside the lock, because closing may
  // log and a logging thread holds the monitor log's lock while it waits for lineLock.
  std::unique_ptr<TcpConnection> takeConnection();
  bool announce();

  pthread_mutex_t lineLock_;
  char lineBuffer_[LINE_SIZE];
  std::atomic<uint32_t> linesSent_{0};
  std::atomic<uint32_t> linesDropped_{0};
  std::unique_ptr<TcpConnection> connection_;
  std::atomic<bool> reconnect_{true};
};

// The connected task; null while none is connected.
extern std::atomic<SysLogNg*> syslogInstance;

// What the monitor log calls for each of its lines: through the connected task, if any, safely against the task's
// end. The bytes written, 0 when there is no connected task (or the line is held while the task waits for the
// device's key).
int sendToRemoteSyslog(int priority, const char* tag, int lineNumber, const char* text, int length);

// Starts the task when syslogng or syslogngdbg is on and syslogng_srv has a value, and the services have been
// started: force is the start of the services, and after it a commit may start the task (switched on from its
// page) whether or not it ran before; true when it was started.
bool startSysLogNg(bool force);

// A commit changed a setting of the remote syslog: the running task connects again at once (it is told with
// MSG_NET_CHANGED, which alone keeps the pacing of a failed attempt's retry).
void syslogSettingsChanged();

// The task's state and the time it was entered (0: unknown). Written by the task, read by the web pages.
struct SysLogNgStates {
  std::atomic<int> state{SYSLOG_PREINIT};
  std::atomic<time_t> stateTime{0};
};
extern SysLogNgStates sysLogNgStates;

// The current state's translated text and when it was entered; "sysLogNg state error" and 0 outside 0..10.
const char* sysLogNgStateText(time_t* since);
int sysLogNgState();
// linesSent of the running syslog task, also while it reconnects; 0 without one.
uint32_t sysLogNgLinesSent();

// ---- the pieces of a line, for the task and its tests

struct SyslogHeaderInput {
  bool ietf = true;  // RFC 5424, else RFC 3164
  int priority = 13;
  const char* tag = "";
  const char* deviceName = "";
  const char* address = "";  // IPv4 address text, the RFC 5424 host name
  time_t now = 0;  // -1: the time is not available
  uint64_t ticks = 0;
  int taskId = 0;  // 0: outside a task
  uint32_t messageId = 0;
};
// The header into out (size bytes, terminated); its length (cut to size - 1).
int formatSyslogHeader(const SyslogHeaderInput& in, char* out, int size);

// Appends text to out at used (size bytes in all), its trailing CR LF left off and every other control character
// written as "#ooo" (octal, as the syslog daemons show them; a C1 control byte by byte), so that no record of the server's log can be
// forged; then CR LF, which always fits: the text is cut instead. The new length.
int appendEscapedLine(char* out, int used, int size, std::string_view text);
