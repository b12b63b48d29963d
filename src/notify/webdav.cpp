/*
 * Stores monitor logs and configuration backups on a WebDAV server over HTTP/1.1, plain or inside
 * TLS. Both jobs are tasks built on one client: an attempt reads the settings, makes sure the
 * target folder exists, and sends files with PUT over a kept connection that is reopened on
 * demand. The jobs exclude each other through the webDavBusy counter, which must be claimed before
 * the first request and given back once. Progress, the last failure and the time of the next
 * attempt are kept in atomics that the accessor functions return, so other threads can ask at any
 * time.
 */
#include "notify/webdav.h"

#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/databuffer.h"
#include "base/devinfo.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/certs.h"
#include "notify/httpreply.h"
#include "params/features.h"
#include "params/paramread.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

// Below 0 no job may start yet, 0 means idle, above 0 a job is working. A job claims it with a
// compare-exchange from 0 to 1, so two jobs can never both succeed.
std::atomic<int> webDavBusy{-1};
WebDavStates webDavStates;
std::atomic<int> webDavAttempt{0};
std::atomic<time_t> webDavSuccessTime{0};
// 32 is no day of a month, so the first check in the backup hour after a start finds a different
// day and runs the backup.
std::atomic<int> lastBackupDay{32};

namespace {

// Ticks are hundredths of a second here (waitSeconds pauses 100 of them for one second), so
// connecting may take 10 s.
constexpr int CONNECT_TICKS = 1000;
constexpr int CHUNK = 4096;
// Checked only while the head of a reply is still incomplete; a server that goes on sending header
// lines is cut off soon after this many bytes.
constexpr int HEADER_LIMIT = 16384;
constexpr size_t BODY_LIMIT = 1 << 20;
constexpr int BUSY_STEPS = 60;
constexpr int BUSY_STEP_TICKS = 50;
constexpr char PROPFIND_BODY[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:propfind xmlns:D=\"DAV:\">\n<D:prop>\n<D:creationdate/>\n"
    "<D:displayname/>\n<D:getcontentlength/>\n<D:getcontenttype/>\n<D:getetag/>\n<D:getlastmodified/>\n"
    "<D:resourcetype/>\n</D:prop>\n</D:propfind>";

// Certificate files of the backup; the private keys travel only inside TLS. The device's own pair is made anew by
// every device and is not backed up.
struct BackupFile {
  CertKind kind;
  bool secret;
};
constexpr BackupFile BACKUP_CERTS[] = {
    {CK_IMPORTED, false}, {CK_REQUEST_ISSUED, false}, {CK_REQUEST, false},      {CK_MIME, false},
    {CK_ROOT, false},     {CK_IMPORTED_KEY, true},    {CK_REQUEST_KEY, true},
};

// What the working task's last request ended with, and what it had ended with at the last failure.
std::atomic<int> outcomeValue{WDAV_FAIL_NONE};
// Kept apart from outcomeValue because the next request resets that one at its start, while the
// reason of the last failure must stay readable during the following attempts.
std::atomic<int> errorOutcomeValue{WDAV_FAIL_NONE};
std::atomic<time_t> nextAttemptTime{0};

// The cipher text is a string and cannot be atomic, so every access holds this lock. Both objects
// are function statics, built at first use, and so do not depend on the initialisation order of
// other files.
std::mutex& cipherLock() {
  static std::mutex lock;
  return lock;
}
std::string& cipherText() {
  static std::string text;
  return text;
}

void setState(int state) {
  webDavStates.state.store(state);
  webDavStates.stateTime.store(wallClockNow());
}

void noteOutcome(int outcome) { outcomeValue.store(outcome); }

// A failure of the job itself, not of a request.
void recordError(int state) {
  // The outcome is cleared as well: no request belongs to this error, and an HTTP status left by
  // an earlier failure would otherwise be shown as its reason.
  webDavStates.errorState.store(state);
  errorOutcomeValue.store(WDAV_FAIL_NONE);
  webDavStates.errorTime.store(wallClockNow());
}
// A failed attempt: its state, and what its last request ended with when that was no success (a step that failed
// on the device's side after a successful request has nothing to add).
void recordError() {
  // A 507 is kept as the reason. After a 201 whose following step failed on the device,
  // WDAV_FAIL_NONE is stored instead, so that the details do not show a success as the cause.
  const int outcome = outcomeValue.load();
  webDavStates.errorState.store(webDavStates.state.load());
  errorOutcomeValue.store(outcome < 0 || outcome >= 300 ? outcome : WDAV_FAIL_NONE);
  webDavStates.errorTime.store(wallClockNow());
}

using paramread::find;
using paramread::intValue;
using paramread::isOn;
using paramread::text;

const char* deviceName() { return deviceIdentity().default_name; }

// Characters that would end the request line or a header, or change what the server takes for the path.
bool unsafeInUrl(const std::string& text) { return text.find_first_of("\r\n?#") != std::string::npos; }

// Base64 without line breaks.
std::string base64Line(const std::string& text) {
  std::string out;
  char piece[80];
  // 48 bytes become exactly 64 characters, and as 48 is a multiple of 3 no piece but the last can
  // carry "=" padding, so the pieces join into one valid text. 100 bytes go as 48, 48 and 4.
  for (size_t at = 0; at < text.size(); at += 48) {
    const int length = static_cast<int>(std::min<size_t>(48, text.size() - at));
    base64Encode(reinterpret_cast<const uint8_t*>(text.data() + at), length, piece, sizeof piece, 0);
    out += piece;
  }
  return out;
}

// The local date for folder names: month and day, or "XX" while the clock has not been set (before 2018).
struct FolderDate {
  char month[12] = "XX";
  char day[12] = "XX";
};
FolderDate folderDate() {
  FolderDate date;
  struct tm now;
  if (!localTime(wallClockNow(), &now) || now.tm_year + 1900 < 2018) return date;
  snprintf(date.month, sizeof date.month, "%02d", now.tm_mon + 1);
  snprintf(date.day, sizeof date.day, "%02d", now.tm_mday);
  return date;
}

// True only for a regular file with content; size is written in that case alone, so callers must
// not use it after false.
bool regularNonEmpty(int fd, off_t* size) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
  *size = info.st_size;
  return true;
}

bool existsAsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class FileCloser {
 public:
  // A negative descriptor means there is nothing to close. put() uses this to leave a descriptor
  // open that belongs to its caller.
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Gives webDavBusy back when the task ends, however it ends.
class BusyRelease {
 public:
  // Create it only once the claim is held: without one it would take an idle 0 to -1, and every
  // later job would find WebDAV held back.
  ~BusyRelease() { webDavBusy.fetch_sub(1); }
};

void printStopped(const char* taskName) {
  fprintf(stderr, "%s::%s immediatly stopped, incas:%d already alive?!\n", taskName, "run", webDavBusy.load());
}

}  // namespace

int webDavState() { return webDavStates.state.load(); }
int webDavErrorState() { return webDavStates.errorState.load(); }

namespace {
// Indexed by the state number, so the order must follow the state constants. The assertion below
// compares only the count; two swapped texts would go unnoticed by it.
const char* const STATE_TEXTS[] = {"Init",
                                   "Error odd local file",
                                   "Parse Url",
                                   "Error parse Url",
                                   "Resolve server",
                                   "Error resolve server",
                                   "Connect to host",
                                   "Error connect to host",
                                   "SSL Connect to host",
                                   "Error SSL connect to host",
                                   "Open Url",
                                   "Error Open Url",
                                   "Find path",
                                   "Error find path",
                                   "Write files",
                                   "Error write files",
                                   "Files written",
                                   "Done",
                                   "Error busy, backup not started",
                                   "Error busy, monitor log not uploaded",
                                   "Files written without settings (only over TLS)",
                                   "Error no free upload name",
                                   "Error checking upload name"};
static_assert(sizeof STATE_TEXTS / sizeof STATE_TEXTS[0] == WDAV_LAST_STATE + 1, "a text for every state");

const char* stateText(int state, time_t when, time_t* since, const char* invalid) {
  if (state < 0 || state > WDAV_LAST_STATE) {
    if (since) *since = 0;
    return getmuText(invalid);
  }
  if (since) *since = when;
  return getmuText(STATE_TEXTS[state]);
}
}  // namespace

const char* webDavStateText(time_t* since) {
  return stateText(webDavStates.state.load(), webDavStates.stateTime.load(), since, "WebDav state error");
}

const char* webDavErrorStateText(time_t* since) {
  return stateText(webDavStates.errorState.load(), webDavStates.errorTime.load(), since, "WebDav error state error");
}

int webDavErrorOutcome() { return errorOutcomeValue.load(); }

std::string webDavErrorDetailText() {
  // Loaded once, so that the test and the text use the same value even when a task records another
  // failure meanwhile. Positive values are HTTP statuses; an outcome without a text gives an empty
  // string.
  const int outcome = errorOutcomeValue.load();
  char text[128];
  if (outcome > 0) {
    snprintf(text, sizeof text, getmuText("HTTP status %d"), outcome);
    return text;
  }
  switch (outcome) {
    case WDAV_FAIL_CONNECT: return getmuText("no connection to the server");
    case WDAV_FAIL_TLS: return getmuText("TLS handshake failed");
    case WDAV_FAIL_SEND: return getmuText("request could not be sent");
    case WDAV_FAIL_TIMEOUT: return getmuText("no answer in time");
    case WDAV_FAIL_CLOSED: return getmuText("connection closed by the server");
    case WDAV_FAIL_REPLY: return getmuText("no readable answer");
    default: return {};
  }
}

time_t webDavNextAttemptTime() { return nextAttemptTime.load(); }

std::string webDavCipher() {
  std::lock_guard<std::mutex> hold(cipherLock());
  return cipherText();
}

// Expects text that is not encoded yet: "%" is not among the kept characters, so encoding twice
// would turn "a b" first into "a%20b" and then into "a%2520b". Slashes stay, which lets whole
// paths pass. Bytes above ASCII are normally escaped one by one.
std::string encodeUrlPath(const std::string& text) {
  static const char KEEP[] = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (const unsigned char c : text) {
    // strchr also finds the terminator of KEEP, so without the test for 0 a null byte would pass
    // unescaped.
    if (isalnum(c) || (c != 0 && strchr(KEEP, c))) {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[4];
    snprintf(escaped, sizeof escaped, "%%%02X", c);
    out += escaped;
  }
  return out;
}

// Takes the last line marked ">>", the newest entry when entries are appended. From
// ">>x:/box_7_012.txt" the last underscore leads to "012.txt", and reading it in base 10 gives 12.
// A missing mark, colon or digit, or a number above the maximum, gives -1, which tells the caller
// to use its own starting number.
int lastUploadNumber(const std::string& info) {
  const size_t mark = info.rfind(">>");
  if (mark == std::string::npos) return -1;
  size_t end = info.find_first_of("\r\n", mark);
  if (end == std::string::npos) end = info.size();
  const std::string line = info.substr(mark, end - mark);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return -1;
  // The upload name is "/NAME_NNN.txt": the number follows the last "_" (the device name may hold one itself).
  const size_t underscore = line.rfind('_');
  if (underscore == std::string::npos || underscore < colon) return -1;
  const char* digits = line.c_str() + underscore + 1;
  if (!isdigit(static_cast<unsigned char>(*digits))) return -1;
  const long number = strtol(digits, nullptr, 10);
  return number <= WEBDAV_UPLOAD_NUMBER_MAX ? static_cast<int>(number) : -1;
}

// ---- the client

WebDavClient::WebDavClient(const char* name)
    : Task(name), port_(isOn("wdav_ssl") ? 443 : 80), tls_(isOn("wdav_ssl")) {}

WebDavClient::~WebDavClient() { close(); }

bool WebDavClient::isTls() const { return tls_; }

// waitFor can come back before the time is over, so the rest is computed anew until the end is
// reached. False means that waiting itself failed; callers then give up their work instead of
// looping without a pause.
bool WebDavClient::pause(int ticks) {
  const uint64_t end = getTicks() + static_cast<uint64_t>(ticks);
  for (uint64_t now = getTicks(); now < end; now = getTicks())
    if (waitFor(static_cast<int64_t>(end - now)) == WAIT_FAILED) return false;
  return true;
}

// wdav_url is read as host, optional port and path, with no scheme. "box:8443/dav" with the folder
// "/logs/x" gives host "box", port 8443 and path "/dav/logs/x". Without a port, port_ stays as it
// is, which after construction is 443 or 80. It must succeed before any request, because it fills
// in the path, the host and the resolved address that these use.
bool WebDavClient::parseUrl(const char* subdir) {
  noteOutcome(WDAV_FAIL_NONE);
  setState(WDAV_PARSE_URL);
  const std::string url = text("wdav_url");
  std::string folder = subdir ? subdir : "";
  // Tested before encoding, while the characters are still in plain form; the host is never
  // encoded and goes into the Host header as it stands.
  if (url.empty() || unsafeInUrl(url) || unsafeInUrl(folder)) {
    setState(WDAV_PARSE_URL_ERROR);
    return false;
  }
  const size_t slash = url.find('/');
  std::string host = url.substr(0, slash);
  if (host.size() >= HOST_SIZE) {
    setState(WDAV_PARSE_URL_ERROR);
    return false;
  }
  std::string raw = slash == std::string::npos ? "/" : url.substr(slash);
  if (raw.back() != '/') raw += '/';
  while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
  std::string encoded = encodeUrlPath(raw + folder);
  if (encoded.size() >= PATH_SIZE) {
    setState(WDAV_PARSE_URL_ERROR);
    return false;
  }
  path_ = encoded;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port_ = atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  host_ = host;
  setState(WDAV_RESOLVE);
  if (host_.empty() || !server_.resolve(host_.c_str())) {
    setState(WDAV_RESOLVE_ERROR);
    return false;
  }
  return true;
}

// Drops one slash where both parts bring one, so "/dav/" and "/day_05" give "/dav/day_05". When
// the size limit is hit the path is left unchanged.
bool WebDavClient::appendPath(const char* folder) {
  std::string encoded = encodeUrlPath(folder);
  if (path_.size() + encoded.size() >= PATH_SIZE) return false;
  if (!path_.empty() && path_.back() == '/' && !encoded.empty() && encoded.front() == '/') encoded.erase(0, 1);
  path_ += encoded;
  return true;
}

// User, colon and password may take 127 bytes together. Beyond that the earlier credentials stay
// and false is returned.
bool WebDavClient::setCredentials(const char* user, const char* password) {
  std::string both = std::string(user ? user : "") + ":" + (password ? password : "");
  if (both.size() >= 128) return false;
  credentials_ = both;
  return true;
}

// May be called at any time, also twice. An empty connection_ is what makes the next request
// connect again, so every error path that leaves the stream in doubt ends here.
void WebDavClient::close() {
  if (!connection_) return;
  connection_->close();
  connection_.reset();
}

// Works on a local connection and hands it to connection_ only after TCP, and TLS where wanted,
// are established. A set connection_ therefore always got through the whole setup, and the request
// methods need only test whether it is there.
bool WebDavClient::connect() {
  setState(WDAV_CONNECT);
  close();
  const int vlan = managementVlanOn() ? intValue("ip4vlan_mgmt_id", 1) : -1;
  auto conn = std::make_unique<TcpConnection>(this, activeInterface, vlan);
  bool ok = conn->open(server_.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0) != 0;
  if (ok && vlan >= 0) ok = conn->bind_to_iface() != 0;
  // Must come before the cast to 16 bits below, which would turn 65616 into port 80. Text that is
  // not a number gives 0 from atoi and is refused here too.
  if (ok && (port_ <= 0 || port_ > 65535)) ok = false;
  if (ok) {
    conn->peer = server_;
    conn->peer.setPort(htons(static_cast<uint16_t>(port_)));
    ok = conn->connectTo(CONNECT_TICKS, false, host_.c_str()) != 0;
  }
  if (!ok) {
    conn->close();
    noteOutcome(WDAV_FAIL_CONNECT);
    return false;
  }
  if (tls_) {
    setState(WDAV_TLS_CONNECT);
    conn->ssl = tlsConnect(conn.get(), host_.c_str());
    if (!conn->ssl) {
      conn->close();
      setState(WDAV_TLS_ERROR);
      noteOutcome(WDAV_FAIL_TLS);
      return false;
    }
  }
  char cipher[140];
  // An empty text is stored when there is no cipher to tell, so that the one of an earlier
  // connection does not remain.
  if (!conn->cipherText(cipher, sizeof cipher)) cipher[0] = 0;
  {
    std::lock_guard<std::mutex> hold(cipherLock());
    cipherText() = cipher;
  }
  connection_ = std::move(conn);
  return true;
}


// name must be encoded already, like path_. One slash is dropped where both meet, since
// "/logs//a.txt" may name another resource than "/logs/a.txt".
std::string WebDavClient::target(const std::string& name) const {
  if (!path_.empty() && path_.back() == '/' && !name.empty() && name.front() == '/') return path_ + name.substr(1);
  return path_ + name;
}

// Ends with the line break of its last field but without the blank line, so callers can add fields
// before closing the head. Basic authentication only encodes the password; outside TLS it can be
// read on the way.
std::string WebDavClient::commonFields() const {
  return "Accept-Encoding: gzip, deflate\r\nUser-Agent: gvfs/1.28.2\r\nAccept-Language: de-de, de;q=0.9\r\n"
         "Connection: Keep-Alive\r\nAuthorization: Basic " +
         base64Line(credentials_) + "\r\n";
}

bool WebDavClient::sendAll(const char* data, int length) {
  if (!connection_) return false;
  // After a partial write the server still waits for the rest and would take the next request for
  // it, so the connection is given up.
  if (connection_->writeAll(data, length, REPLY_TICKS, false) == length) return true;
  close();
  noteOutcome(WDAV_FAIL_SEND);
  return false;
}

int WebDavClient::request(const std::string& head, const char* body, int bodyLength) {
  // Cleared first, so that a failure before the reply cannot leave the status of an earlier
  // request for lastStatus().
  lastStatus_ = -1;
  if (!connection_ && !connect()) return -1;
  if (!sendAll(head.data(), static_cast<int>(head.size()))) return -1;
  if (bodyLength > 0 && !sendAll(body, bodyLength)) return -1;
  lastStatus_ = readStatus(nullptr);
  return lastStatus_;
}

// Asks with Depth 0 about the resource itself, not its contents. The length lets makePath test a
// leading part of path_ without copying it. Anything up to 304 counts as present, redirections
// included; a caller that needs a sharper answer reads lastStatus().
bool WebDavClient::propfind(const char* path, int length) {
  lastStatus_ = -1;
  noteOutcome(WDAV_FAIL_NONE);
  if (!connection_ && !connect()) return false;
  setState(WDAV_FIND_PATH);
  const std::string head = "PROPFIND " + std::string(path, length) + " HTTP/1.1\r\nHost: " + host_ +
                           "\r\nDepth: 0\r\nContent-Type: application/xml\r\nApply-To-Redirect-Ref: T\r\n" +
                           commonFields() + "Content-Length: " + std::to_string(sizeof PROPFIND_BODY - 1) +
                           "\r\n\r\n";
  const int status = request(head, PROPFIND_BODY, static_cast<int>(sizeof PROPFIND_BODY - 1));
  return status > 0 && status <= 304;
}

// Returns the status unjudged, as makePath treats 405 and 409 in its own way. Only a missing reply
// sets the error state here.
int WebDavClient::mkcol(const char* path, int length) {
  lastStatus_ = -1;
  noteOutcome(WDAV_FAIL_NONE);
  if (!connection_ && !connect()) return -1;
  setState(WDAV_FIND_PATH);
  const std::string head =
      "MKCOL " + std::string(path, length) + "/ HTTP/1.1\r\nHost: " + host_ + "\r\n" + commonFields() + "\r\n";
  const int status = request(head, nullptr, 0);
  if (status < 0) setState(WDAV_FIND_PATH_ERROR);
  return status;
}

bool WebDavClient::makePath() {
  // Each segment end is checked from the top down, because MKCOL needs an existing parent. For
  // "/dav/logs" the prefixes are "/dav" (at 4) and "/dav/logs" (at 9). A trailing slash adds no
  // further prefix, and for "/" alone nothing is asked.
  for (size_t at = 1; at <= path_.size(); ++at) {
    if (at < path_.size() && path_[at] != '/') continue;
    if (path_[at - 1] == '/') continue;  // an empty segment
    if (propfind(path_.c_str(), static_cast<int>(at))) continue;
    bool made = false;
    for (int tries = 0; tries < TRIES && !made; ++tries) {
      const int status = mkcol(path_.c_str(), static_cast<int>(at));
      // 405: the collection is there already.
      if ((status > 0 && status < 300) || status == 405) {
        made = true;
      } else if (status == 409) {
        // 409 says that the parent is not there, although it was found or made just before; the
        // server may need a moment, so the same folder is tried again after a pause.
        if (!pause(RETRY_TICKS)) return false;
      } else {
        setState(WDAV_FIND_PATH_ERROR);
        return false;
      }
    }
    if (!made) {
      setState(WDAV_FIND_PATH_ERROR);
      return false;
    }
  }
  return true;
}

// With a descriptor the content comes from it and file supplies only the remote name; otherwise
// the file is opened below the root path. Only the last path segment is used remotely:
// "/etc/params.dat" is stored as "params.dat" in the target folder. Returns the HTTP status, or -1
// when there was nothing to send or no reply.
int WebDavClient::put(const char* file, int descriptor) {
  noteOutcome(WDAV_FAIL_NONE);
  const char* slash = strrchr(file, '/');
  const std::string remote = encodeUrlPath(slash ? slash : file);
  int fd = descriptor;
  if (descriptor < 0) fd = open(rootPath(file).c_str(), O_RDONLY | O_CLOEXEC);
  FileCloser closer(descriptor < 0 ? fd : -1);
  off_t size = 0;
  // The rewind matters for a caller's descriptor: it is used again for every retry and would
  // otherwise stand where the last upload stopped reading.
  if (fd < 0 || !regularNonEmpty(fd, &size) || lseek(fd, 0, SEEK_SET) != 0) return -1;
  DataBuffer banner;
  if (descriptor >= 0) {
    if (!banner.reserve(2048)) return -1;
    appendRestartBanner(&banner, "Monitoring");
  }
  if (!connection_ && !connect()) return -1;
  setState(WDAV_WRITE);
  // The banner is part of the body and must be counted: 10000 bytes of file and 300 of banner are
  // declared as 10300. The size is the one found at the start, so lines added to a growing log
  // meanwhile are not sent.
  const long long declared = static_cast<long long>(size) + banner.length;
  const std::string head = "PUT " + target(remote) + " HTTP/1.1\r\nHost: " + host_ +
                           "\r\nOverwrite: F\r\nContent-Length: " + std::to_string(declared) + "\r\n" +
                           commonFields() + "\r\n";
  if (!sendAll(head.data(), static_cast<int>(head.size()))) return -1;
  if (banner.length > 0 && !sendAll(reinterpret_cast<const char*>(banner.data), banner.length)) return -1;
  // Exactly the bytes declared: a file that shrinks meanwhile leaves the request unfinished, and the
  // connection is dropped rather than letting the server read the next request as body.
  char chunk[CHUNK];
  for (off_t left = size; left > 0;) {
    const ssize_t n = read(fd, chunk, static_cast<size_t>(std::min<off_t>(left, CHUNK)));
    if (n <= 0) {
      close();
      setState(WDAV_WRITE_ERROR);
      return -1;
    }
    if (!sendAll(chunk, static_cast<int>(n))) return -1;
    left -= n;
  }
  const int status = readStatus(nullptr);
  if (status < 0) setState(WDAV_WRITE_ERROR);
  return status;
}

bool WebDavClient::putWithRetry(const char* file, int descriptor) {
  for (int tries = 0; tries < TRIES; ++tries) {
    const int status = put(file, descriptor);
    // Only MKCOL's 405 means "already there"; a PUT refused with 405 wrote nothing.
    if (status > 0 && status < 300) return true;
    // Only a 409 is worth repeating at once. Any other failure goes back to the task, whose next
    // attempt starts over with a new connection.
    if (status != 409) break;
    if (!pause(RETRY_TICKS)) break;
  }
  setState(WDAV_WRITE_ERROR);
  return false;
}

// The reply may be filled with a server's error page as well, so the result has to be tested
// before the text is used.
bool WebDavClient::get(const char* file, std::string* reply) {
  noteOutcome(WDAV_FAIL_NONE);
  if (!connection_ && !connect()) return false;
  const std::string head =
      "GET " + target(encodeUrlPath(file)) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + commonFields() + "\r\n";
  if (!sendAll(head.data(), static_cast<int>(head.size()))) return false;
  const int status = readStatus(reply);
  return status > 0 && status <= 304;
}

// Reads the reply with its body, so that the next request on the kept connection begins at a new
// head. -1 means that no head could be read. A body that is cut short or too long still gives the
// status of its head, but costs the connection.
int WebDavClient::readStatus(std::string* reply) {
  if (!connection_) return -1;
  std::string data;
  char chunk[CHUNK];
  // A server that sends a byte now and then must not hold the job: the whole reply has its deadline.
  const uint64_t deadline = getTicks() + REPLY_DEADLINE_TICKS;
  int ended = WDAV_FAIL_NONE;  // why more() found nothing more
  // Appends what comes within the reply time; false when nothing more will.
  auto more = [&]() {
    const uint64_t now = getTicks();
    if (now >= deadline) {
      ended = WDAV_FAIL_TIMEOUT;
      return false;
    }
    // One read waits for REPLY_TICKS or for what is left until the deadline, whichever is shorter,
    // so a slow last read cannot overrun it.
    const int n = connection_->readInto(chunk, sizeof chunk,
                                        static_cast<int>(std::min<uint64_t>(REPLY_TICKS, deadline - now)));
    if (n <= 0) {
      ended = n == TCP_TIMEOUT ? WDAV_FAIL_TIMEOUT : n == TCP_PEER_CLOSED ? WDAV_FAIL_CLOSED : WDAV_FAIL_REPLY;
      return false;
    }
    data.append(chunk, static_cast<size_t>(n));
    return true;
  };
  HttpReplyHead head;
  while (!parseHttpReplyHead(data, &head)) {
    // When the blank line has arrived and the head still cannot be parsed, more bytes would not
    // help, so waiting for them is pointless.
    const bool complete = data.find("\r\n\r\n") != std::string::npos;
    if (complete || data.size() > HEADER_LIMIT || !more()) {
      close();
      noteOutcome(ended != WDAV_FAIL_NONE ? ended : WDAV_FAIL_REPLY);
      return -1;
    }
  }
  noteOutcome(head.status);
  std::string body;
  bool whole = true;
  bool closeAfter = head.close;
  if (httpStatusWithoutBody(head.status)) {
    // nothing follows the head
  } else if (head.chunked) {
    long long taken;
    // Each round decodes from the start of the body again, since data keeps the whole reply. Only
    // "incomplete" asks for more; any other negative result ends the loop and marks the body as
    // not whole.
    while ((taken = decodeChunkedBody(data.substr(head.bodyStart), BODY_LIMIT, &body)) == HTTP_CHUNKS_INCOMPLETE &&
           more()) {
    }
    whole = taken >= 0;
  } else if (head.contentLength >= 0) {
    const size_t length = static_cast<size_t>(head.contentLength);
    // A body declared above the limit is not read on at all: 2 MiB against the limit of 1 MiB
    // leaves whole false, and the connection is closed below with the rest unread.
    whole = length <= BODY_LIMIT;
    while (whole && data.size() - head.bodyStart < length && more()) {
    }
    body = data.substr(head.bodyStart, std::min(length, data.size() - head.bodyStart));
    whole = whole && body.size() == length;
  } else {
    // Without a length the body ends with the connection.
    while (data.size() - head.bodyStart <= BODY_LIMIT && more()) {
    }
    body = data.substr(head.bodyStart);
    closeAfter = true;
  }
  if (reply) *reply = body;
  // Unread bytes would be taken for the head of the next reply, so the connection is kept only
  // when the body was read whole and the server means to keep it open.
  if (!whole || closeAfter) close();
  return head.status;
}

// ---- monitor-log uploads

WebDavMONI::WebDavMONI(int logIndex) : WebDavClient("WDavMoni"), logIndex_(logIndex) {}

void WebDavMONI::run() {
  if (logIndex_ < 0 || logIndex_ >= MonitorLog::FILE_COUNT) {
    printStopped(name());
    return;
  }
  // An early way out when a job is working. A negative value passes on to the waiting loop below,
  // and the real claim is made there.
  if (webDavBusy.load() > 0) {
    printStopped(name());
    recordError(WDAV_LOG_NOT_UPLOADED);
    return;
  }
  const std::string file = monitorLogPath(logIndex_);
  // Opened once for all attempts: the descriptor keeps pointing at this very log even if its path
  // is given to a new file meanwhile.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  FileCloser closer(fd);
  off_t size = 0;
  if (fd < 0 || !regularNonEmpty(fd, &size)) {
    setState(WDAV_ODD_LOCAL_FILE);
    recordError();
    return;
  }
  // Start-up holds WebDAV back for up to 30 s; a running backup makes this upload give way.
  for (int step = 0;; ++step) {
    // Set anew in each round, because a failed exchange overwrites it with the value found. That
    // value then decides: above 0 a job is working and this one ends, below 0 it waits, 60 steps
    // of 50 ticks or 30 s in all.
    int idle = 0;
    if (webDavBusy.compare_exchange_strong(idle, 1)) break;
    if (idle > 0) {
      printStopped(name());
      recordError(WDAV_LOG_NOT_UPLOADED);
      return;
    }
    if (step >= BUSY_STEPS || !pause(BUSY_STEP_TICKS)) {
      recordError(WDAV_LOG_NOT_UPLOADED);
      return;
    }
  }
  BusyRelease release;
  for (int attempt = 0; attempt < WEBDAV_ATTEMPTS; ++attempt) {
    webDavAttempt.store(attempt);
    if (this->attempt(fd, attempt == 0)) return;
    recordError();
    close();
    // Another attempt would find the same names taken.
    if (webDavState() == WDAV_NO_FREE_NAME) return;
  }
}

// The order matters: the info file on the server yields the number to start from, the log goes up
// under a name found free, and only then is that name entered into the info file. Settings are
// read again in each attempt, so a corrected one takes effect at the next.
bool WebDavMONI::attempt(int fd, bool /*first*/) {
  if (!parseUrl(text("wdav_monidir").c_str())) return false;
  setCredentials(text("wdav_usr").c_str(), text("wdav_pwd").c_str());
  if (isOn("wdav_monimdir")) {
    const FolderDate date = folderDate();
    char folder[64];
    snprintf(folder, sizeof folder, "/month_%s/day_%s", date.month, date.day);
    appendPath(folder);
  }
  // Usually the folder exists and this single request is enough; makePath, with at least one
  // request per missing or present segment, runs only if it fails.
  if (!propfind(path().c_str(), static_cast<int>(path().size())) && !makePath()) return false;
  char infoName[200];
  snprintf(infoName, sizeof infoName, "/%s_moni.log", deviceName());
  std::string info;
  // The starting number when the server has no usable info file; otherwise it is one past the last
  // upload noted there.
  int number = logIndex_;
  if (get(infoName, &info) && info.size() > 128) {
    const int last = lastUploadNumber(info);
    if (last >= 0) number = last + 1;
  }
  // The server may well replace a file in spite of "Overwrite: F": an earlier upload is never written over.
  number = freeUploadNumber(number);
  if (number == -1) setState(WDAV_NO_FREE_NAME);
  if (number < 0) return false;
  char uploadName[160];
  snprintf(uploadName, sizeof uploadName, "/%s_%03d.txt", deviceName(), number);
  if (!putWithRetry(uploadName, fd)) return false;
  char infoPath[220];
  snprintf(infoPath, sizeof infoPath, "%s%s_moni.log", "/var/", deviceName());
  // The log is on the server by now, so trouble with the info file is only recorded. Returning
  // false would upload the same log again under another number.
  if (writeDeviceInfo(infoPath, uploadName) < 0 || !putWithRetry(infoPath, -1)) recordError();
  webDavAttempt.store(0);
  webDavSuccessTime.store(wallClockNow());
  setState(WDAV_WRITTEN);
  return true;
}

int WebDavMONI::uploadNameTaken(int number) {
  char name[160];
  snprintf(name, sizeof name, "/%s_%03d.txt", deviceName(), number);
  const std::string file = target(encodeUrlPath(name));
  // The result is left aside because propfind also counts redirections as found; the exact status
  // decides below. Without a reply lastStatus() is -1, which ends in the error case.
  propfind(file.c_str(), static_cast<int>(file.size()));
  // Only a found resource is taken and only "not found" is free: a redirection, a refusal or a server error says
  // neither, and the name is not used on a guess.
  const int status = lastStatus();
  if (status >= 200 && status < 300) return 1;
  if (status == 404) return 0;
  setState(WDAV_NAME_CHECK_ERROR);
  return -1;
}

int WebDavMONI::freeUploadNumber(int number) {
  // The uploads taken from number on are mostly one run: steps that double find a free name past it, and halving
  // the gap finds the end of the run, in a few requests however many names are taken.
  int taken = number - 1;  // the highest number known taken
  int free = -1;           // the lowest number known free
  // With 5 to 11 taken and number 5, the names 5, 6, 7 and 9 are found taken and 13 free. At the
  // maximum the candidate is clamped, and if that one is taken too the search ends with -1.
  for (int step = 1, candidate = number; free < 0; candidate = number + step, step *= 2) {
    candidate = std::min(candidate, WEBDAV_UPLOAD_NUMBER_MAX);
    const int found = uploadNameTaken(candidate);
    // -2 keeps the state set by uploadNameTaken, so the task tries again later. -1 makes attempt()
    // report that no name is free, which ends the job.
    if (found < 0) return -2;
    if (found == 0) {
      free = candidate;
    } else {
      taken = candidate;
      if (candidate == WEBDAV_UPLOAD_NUMBER_MAX) return -1;
    }
  }
  // free was always seen to be free, and the gap shrinks in every round: from 9 and 13, 11 is
  // taken and 12 free, so 12 is returned. If the run has holes the result is still a free name,
  // though perhaps not the lowest.
  while (free - taken > 1) {
    const int middle = taken + (free - taken) / 2;
    const int found = uploadNameTaken(middle);
    if (found < 0) return -2;
    (found ? taken : free) = middle;
  }
  return free;
}

bool startWebDavMoni(int index) {
  auto* task = new WebDavMONI(index);
  return task->start(32 * 1024) >= 0;
}

// ---- configuration backups

WebDavBUpBUp::WebDavBUpBUp(int delaySeconds) : WebDavClient("WebDavBUpBUp"), delay_(delaySeconds) {}

bool WebDavBUpBUp::waitSeconds(int seconds) {
  for (int i = 0; i < seconds; ++i)
    if (!pause(100)) return false;
  return true;
}

void WebDavBUpBUp::run() {
  BusyRelease release;  // claimed by startWebDavBackup
  webDavAttempt.store(0);
  for (int attempt = 0; attempt < WEBDAV_ATTEMPTS; ++attempt) {
    webDavAttempt.store(attempt);
    // The first attempt waits the delay given at the start, the second and third 60 s, the later
    // ones 300 s. The attempt number is stored before the wait, so webDavRetryPending() is already
    // true during it.
    const int wait = attempt == 0 ? delay_ : attempt <= 2 ? 60 : 300;
    // The pages tell when the next attempt comes.
    if (attempt > 0) nextAttemptTime.store(wallClockNow() + wait);
    const bool waited = waitSeconds(wait);
    // Cleared before the result of the wait is looked at, so that a wait broken off leaves no
    // announced time behind.
    nextAttemptTime.store(0);
    if (!waited) return;
    if (this->attempt()) {
      webDavAttempt.store(0);
      webDavSuccessTime.store(wallClockNow());
      // The settings hold passwords and travel only inside TLS: the user must know that they are not on the server.
      setState(isTls() ? WDAV_WRITTEN : WDAV_WRITTEN_WITHOUT_SETTINGS);
      return;
    }
    recordError();
    close();
  }
}

// Any file that fails ends the attempt, and the next one begins again with the first file. The
// info file goes last, so it is sent only after all the others went up.
bool WebDavBUpBUp::attempt() {
  if (!parseUrl(text("wdav_bupdir").c_str())) return false;
  setCredentials(text("wdav_usr").c_str(), text("wdav_pwd").c_str());
  if (isOn("wdav_bupmdir")) {
    const FolderDate date = folderDate();
    char folder[32];
    // Only the day is in the name, so a backup on the 5th uses "day_05" every month and there are
    // at most 31 dated folders, besides "day_XX" while the clock is not set.
    snprintf(folder, sizeof folder, "/day_%s", date.day);
    appendPath(folder);
  }
  if (!propfind(path().c_str(), static_cast<int>(path().size())) && !makePath()) return false;
  // The settings hold passwords, like the private keys: neither travels in plain text.
  if (isTls() && existsAsFile(rootPath("/etc/params.dat")) && !putWithRetry("/etc/params.dat", -1)) return false;
  for (const BackupFile& cert : BACKUP_CERTS) {
    // Left out without failing the attempt: a plain connection still backs up the certificates.
    if (cert.secret && !isTls()) continue;
    const char* devicePath = CertFileTable[cert.kind];
    if (!existsAsFile(rootPath(devicePath))) continue;
    if (!putWithRetry(devicePath, -1)) return false;
  }
  glob_t links = {};
  // Eight characters and ".0" is the form of OpenSSL's hashed names for CA certificates. No match
  // makes glob return an error code, which simply means that there is nothing to send.
  const std::string pattern = rootPath(kCertDir) + "/????????.0";
  if (glob(pattern.c_str(), 0, globErr, &links) == 0) {
    for (size_t i = 0; i < links.gl_pathc; ++i) {
      const char* base = strrchr(links.gl_pathv[i], '/');
      // The paths found already contain the root path, and put() adds it itself, so the device
      // path is put together again from the bare name.
      const std::string devicePath = std::string(kCertDir) + (base ? base : "/");
      if (!putWithRetry(devicePath.c_str(), -1)) {
        globfree(&links);
        return false;
      }
    }
  }
  globfree(&links);
  sync();
  char infoPath[220];
  snprintf(infoPath, sizeof infoPath, "%s%s_BUp.log", "/var/", deviceName());
  if (writeDeviceInfo(infoPath, nullptr) < 0) return false;
  return putWithRetry(infoPath, -1);
}

bool startWebDavBackup(int delaySeconds) {
  if (text("wdav_bupdir").empty()) return false;
  if (!activeInterface || !activeInterface->isUp()) return false;
  int idle = 0;
  // Claimed here and not in the task, so that two starts close together cannot both succeed. A job
  // already working is recorded as an error; while WebDAV is held back at start-up the call is
  // just refused.
  if (!webDavBusy.compare_exchange_strong(idle, 1)) {
    if (idle > 0) recordError(WDAV_BACKUP_NOT_STARTED);
    return false;
  }
  auto* task = new WebDavBUpBUp(delaySeconds);
  if (task->start(32 * 1024) >= 0) return true;
  // run() never begins in this case, so its BusyRelease cannot give the claim back.
  webDavBusy.fetch_sub(1);
  return false;
}

bool startWebDavBackup() { return startWebDavBackup(10); }

void webDavDailyBackupCheck() {
  if (!isOn("wdav_bupday")) return;
  struct tm now;
  if (!localTime(wallClockNow(), &now) || now.tm_year + 1900 < 2018) return;
  // Matches during the whole hour wdav_buph, so the check has to be called at least once in that
  // hour; the remembered day keeps further calls from starting another backup.
  if (now.tm_mday == lastBackupDay.load() || now.tm_hour != intValue("wdav_buph", 0)) return;
  // Noted before the start, so there is one try a day even when the start is refused.
  lastBackupDay.store(now.tm_mday);
  startWebDavBackup();
}

// The counter goes above 0 with the second attempt, so this is true only after a working job has
// failed at least once.
bool webDavRetryPending() { return webDavBusy.load() > 0 && webDavAttempt.load() > 0; }
