// The WebDAV client: copies finished monitor-log files (task "WDavMoni") and configuration backups (task
// "WebDavBUpBUp") to a WebDAV server over HTTP/1.1, plain or TLS, with Basic authentication, on one kept-alive
// connection. Only one WebDAV task works at a time (webDavBusy). The states of the latest attempt are kept for
// the web pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/ipaddr.h"
#include "base/task.h"

class TcpConnection;

// -1 while WebDAV is held back at start-up, 0 when idle, 1 while a WebDAV task works. Claimed 0 -> 1 in one
// atomic step, so two starters can never both run.
extern std::atomic<int> webDavBusy;
extern std::atomic<int> webDavAttempt;
extern std::atomic<time_t> webDavSuccessTime;
extern std::atomic<int> lastBackupDay;

enum WebDavState {
  WDAV_INIT = 0,
  WDAV_ODD_LOCAL_FILE = 1,
  WDAV_PARSE_URL = 2,
  WDAV_PARSE_URL_ERROR = 3,
  WDAV_RESOLVE = 4,
  WDAV_RESOLVE_ERROR = 5,
  WDAV_CONNECT = 6,
  WDAV_CONNECT_ERROR = 7,
  WDAV_TLS_CONNECT = 8,
  WDAV_TLS_ERROR = 9,
  WDAV_OPEN_URL = 10,
  WDAV_OPEN_URL_ERROR = 11,
  WDAV_FIND_PATH = 12,
  WDAV_FIND_PATH_ERROR = 13,
  WDAV_WRITE = 14,
  WDAV_WRITE_ERROR = 15,
  WDAV_WRITTEN = 16,
  WDAV_DONE = 17,
  // Beyond the classic states: what the user must hear of although nothing failed on the server.
  WDAV_BACKUP_NOT_STARTED = 18,     // a backup was asked for while another WebDAV job worked
  WDAV_LOG_NOT_UPLOADED = 19,       // a finished monitor log found WebDAV busy or held back and was not uploaded
  WDAV_WRITTEN_WITHOUT_SETTINGS = 20,  // a backup over plain HTTP: everything but the settings and private keys
  WDAV_NO_FREE_NAME = 21,           // every upload name of the monitor logs is taken on the server
  WDAV_NAME_CHECK_ERROR = 22,       // the server did not say whether an upload name is free
  WDAV_LAST_STATE = WDAV_NAME_CHECK_ERROR,
};

// What a request last ended with, beside the states: the server's status (above 0) or what went wrong on the way.
enum WebDavFailure {
  WDAV_FAIL_NONE = 0,
  WDAV_FAIL_CONNECT = -1,  // no connection to the server
  WDAV_FAIL_TLS = -2,      // the TLS handshake failed
  WDAV_FAIL_SEND = -3,     // the request could not be sent
  WDAV_FAIL_TIMEOUT = -4,  // no (whole) answer in time
  WDAV_FAIL_CLOSED = -5,   // the server closed the connection before its answer was complete
  WDAV_FAIL_REPLY = -6,    // the answer was no HTTP answer, or too long
};

// The state of the latest attempt and the state at its last failure, each with the time it was entered (0:
// unknown). Written by the WebDAV tasks, read by the web pages.
struct WebDavStates {
  std::atomic<int> state{WDAV_INIT};
  std::atomic<time_t> stateTime{0};
  std::atomic<int> errorState{WDAV_INIT};
  std::atomic<time_t> errorTime{0};
};
extern WebDavStates webDavStates;

int webDavState();
int webDavErrorState();
// Translated texts of the current state and of the state at the last failure, with the time each was entered;
// "WebDav state error" / "WebDav error state error" and 0 outside the states.
const char* webDavStateText(time_t* since);
const char* webDavErrorStateText(time_t* since);
// The cipher of the last TLS connection ("" when none).
std::string webDavCipher();
// True while a WebDAV task tries again after a failed attempt, or waits to.
bool webDavRetryPending();
// While a task waits before its next attempt: when that attempt begins; 0 while an attempt is under way.
time_t webDavNextAttemptTime();
// The attempts a task makes before it gives up.
constexpr int WEBDAV_ATTEMPTS = 10;
// What the request of the last failure ended with (a status above 0, else a WebDavFailure), and its translated
// text ("HTTP status 301", "no answer in time"); "" when the failure was none of a request.
int webDavErrorOutcome();
std::string webDavErrorDetailText();

class WebDavClient : public Task {
 public:
  static constexpr int REQUEST_SIZE = 4096;
  static constexpr int REPLY_TICKS = 1000;
  // A whole reply: one read of REPLY_TICKS and one more, however the server trickles.
  static constexpr int REPLY_DEADLINE_TICKS = 2 * REPLY_TICKS;
  static constexpr int RETRY_TICKS = 200;
  static constexpr int TRIES = 5;
  static constexpr int PATH_SIZE = 256;
  static constexpr int HOST_SIZE = 128;

  explicit WebDavClient(const char* name);
  ~WebDavClient() override;

  // The base's run only ends the task.
  void run() override {}

  // Takes wdav_url (host[:port]/path, no scheme) apart and resolves the host; subdir is appended to the path.
  // CR, LF, '?' and '#' in either are refused; the path is kept percent-encoded.
  bool parseUrl(const char* subdir);
  // Appends a further folder (e.g. "/month_03/day_07") to the path when it fits.
  bool appendPath(const char* folder);
  bool setCredentials(const char* user, const char* password);
  bool connect();
  void close();
  // path is already encoded; length bytes of it.
  bool propfind(const char* path, int length);
  int mkcol(const char* path, int length);
  // Creates every missing collection along the path.
  bool makePath();
  // Uploads the file (by its device path, when descriptor is negative; else the open descriptor, preceded by the
  // restart banner) under the part of file from its last "/". The status, -1 when nothing usable came back.
  int put(const char* file, int descriptor);
  bool putWithRetry(const char* file, int descriptor);
  bool get(const char* file, std::string* reply);
  // Reads one whole reply (headers and body; the body into reply when given). The status, -1 without one.
  int readStatus(std::string* reply);

  const std::string& path() const { return path_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool isTls() const;
  // The status of the last PROPFIND or MKCOL; -1 when none came.
  int lastStatus() const { return lastStatus_; }

 protected:
  // The path of a file (encoded, beginning with "/") in the target collection.
  std::string target(const std::string& name) const;
  // Waits ticks in the task, serving messages; false when the task should end.
  bool pause(int ticks);

 private:
  int request(const std::string& head, const char* body, int bodyLength);
  bool sendAll(const char* data, int length);
  std::string commonFields() const;

  std::string host_;
  std::string credentials_;
  IpAddress server_;
  int port_;
  bool tls_;
  std::string path_;
  std::unique_ptr<TcpConnection> connection_;
  int lastStatus_ = -1;
};

// Uploads monitor log file logIndex: task "WDavMoni".
class WebDavMONI : public WebDavClient {
 public:
  explicit WebDavMONI(int logIndex);
  void run() override;

 private:
  bool attempt(int fd, bool first);
  // A number from number on whose upload name is free on the server and whose predecessor (unless it is number)
  // is taken: -1 when none is free up to the last number, -2 when the server did not say (the state tells).
  int freeUploadNumber(int number);
  // 1 the upload name of number is taken, 0 it is free, -1 the server did not say.
  int uploadNameTaken(int number);
  int logIndex_;
};

// The configuration backup: task "WebDavBUpBUp". Started through startWebDavBackup, which has claimed webDavBusy
// for it.
class WebDavBUpBUp : public WebDavClient {
 public:
  explicit WebDavBUpBUp(int delaySeconds);
  void run() override;

 private:
  bool attempt();
  bool waitSeconds(int seconds);
  int delay_;
};

// Creates and starts the upload of monitor log file index; false when it cannot be created.
bool startWebDavMoni(int index);

// Starts a configuration backup task (after delaySeconds) when wdav_bupdir has a value, no WebDAV task is busy
// and the interface in use is up; true when started.
bool startWebDavBackup();
bool startWebDavBackup(int delaySeconds);

// The daily configuration backup: starts one when the local hour is wdav_buph and none was started today. Called
// every 6 s by the housekeeping task.
void webDavDailyBackupCheck();

// ---- pieces for the client and its tests

// The text percent-encoded for a URL path: every byte but letters, digits, "-._~!$&'()*+,;=:@/" becomes "%XX".
std::string encodeUrlPath(const std::string& text);
// The upload number named by the last ">>" line of a device information file; -1 when there is none.
int lastUploadNumber(const std::string& info);
// Upload numbers run from 0 to this ("%03d").
constexpr int WEBDAV_UPLOAD_NUMBER_MAX = 999;
