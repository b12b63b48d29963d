#include "rxqthreads/pvz/request.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/controltext.h"
#include "base/master.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/paramtext.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/crosssite.h"
#include "rxqthreads/pvz/formlabels.h"
#include "rxqthreads/pvz/ownhost.h"
#include "rxqthreads/pvz/requestbounds.h"
#include "rxqthreads/pvz/template.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/urlpath.h"

namespace {

constexpr const char* templateRoot = "/romfs/templates";
// Refusals of another host's requests are logged once a burst: a page in a browser can send them without end.
constexpr uint64_t FOREIGN_HOST_LOG_TICKS = 1000;
// Extensions tried, in order, for a path that names no file.
constexpr const char* pageExtensions[] = {"html", "htm", "mlc", "php", "cgi"};
// A refused body is drained for at most this long before the connection closes.
constexpr int DRAIN_MS = 2000;

std::atomic<int> liveRequests{0};
std::atomic<int> peakRequests{0};
// Uploads held at once in the memory-backed temporary directory.
std::atomic<int> storedUploads{0};

std::atomic<bool> roomWanted{false};

int roomSignalFd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// Every live request, for HTTPD to find an idle one to end when the requests are at their bound.
std::mutex liveListLock;
std::vector<HttpRequest*> liveList;  // under liveListLock

// Bytes of the client wait on the connection: it is not idle, whatever its task has read so far.
bool bytesWaiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The client as the pages name it: an IPv4 client of the dual-stack listener by its IPv4 address.
const char* clientText(const TcpConnection* conn) {
  if (!conn) return "?";
  if (const uint32_t mapped = conn->peer.isV6() ? conn->peer.ip4() : 0) return IpAddress(mapped).text();
  return conn->peer.text();
}

// A successor is counted before the request it follows is gone: the two serve one connection and count once in the
// peak.
void countRequestStarted(bool successor) {
  const int live = ++liveRequests - (successor ? 1 : 0);
  int peak = peakRequests.load();
  while (live > peak && !peakRequests.compare_exchange_weak(peak, live)) {
  }
}

P3List* languageParam() { return dynamic_cast<P3List*>(paramTable().find("language")); }

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The header name in place: upper case, '-' as '_'.
void canonicalName(char* name) {
  for (char* p = name; *p; ++p) *p = *p == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

char* skipBlanks(char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A non-negative decimal number of the whole text, or -1.
int64_t parseLength(const char* text) {
  if (!text || !isdigit(static_cast<unsigned char>(*text))) return -1;
  int64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    value = value * 10 + (*text - '0');
    if (value > 0x7fffffff) return -1;
  }
  while (*text == ' ' || *text == '\t') ++text;
  return *text ? -1 : value;
}

// The host of a Host value (host[:port] and blanks) cut off in place, with its port; null for anything else.
char* hostOfValue(char* value, int* port) {
  HostAndPort named;
  const char* end = readHostAndPort(value, &named);
  if (!end || *skipBlanks(value + (end - value))) return nullptr;
  value[named.host.size()] = '\0';
  *port = named.port;
  return value;
}

// The first refusal of a burst is logged with the number of those left unlogged since the last line.
void noteForeignHost(const char* host, const char* peer) {
  static std::mutex lock;
  static uint64_t quietUntil = 0;
  static int unlogged = 0;
  int before = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    const uint64_t now = getTicks();
    if (quietUntil && now < quietUntil) {
      ++unlogged;
      return;
    }
    quietUntil = now + FOREIGN_HOST_LOG_TICKS;
    before = unlogged;
    unlogged = 0;
  }
  if (!monitorWanted(MONI_ACC)) return;
  if (!host) host = "(malformed)";
  if (before > 0) {
    MPRINTF(MONI_ACC, "Access denied: request for host %s from %s; %d more such requests since the last report.",
            host, peer, before);
  } else {
    MPRINTF(MONI_ACC, "Access denied: request for host %s from %s.", host, peer);
  }
}

}  // namespace

int HttpRequest::aliveCount() { return liveRequests.load(); }
int HttpRequest::peakCount() { return peakRequests.load(); }
int HttpRequest::storedUploadCount() { return storedUploads.load(); }
int HttpRequest::roomSignal() { return roomSignalFd(); }
void HttpRequest::wantRoom(bool wanted) { roomWanted.store(wanted); }

HttpRequest::HttpRequest(TcpConnection* connection, bool tls)
    : Task("HTTP_1", WithoutDescriptors::Refuse) {
  init();
  conn_ = connection;
  tlsPending_ = tls;
  countRequestStarted(false);
  enlist();
}

HttpRequest::HttpRequest(HttpRequest* previous) : Task("HTTP_2", WithoutDescriptors::Refuse) {
  init();
  conn_ = previous->conn_;
  previous->conn_ = nullptr;
  successor_ = true;
  requestsLeft_ = previous->requestsLeft_ - 1;
  const int unread = previous->fill_ - previous->scan_;
  if (unread > 0) {
    memcpy(receive_, previous->receive_ + previous->scan_, unread);
    fill_ = unread;
    phase_ = PHASE_HEAD;
    beginHead(getTicks());
  }
  firstTicks_ = previous->firstTicks_;
  countRequestStarted(true);
  enlist();
}

void HttpRequest::init() {
  uri_[0] = '\0';
  receive_[0] = '\0';
}

HttpRequest::~HttpRequest() {
  // Off the list before the connection passes on or goes: HTTPD looks at the connection under the list's lock.
  delist();
  closeUpload();
  if (bodyFd_ >= 0) ::close(bodyFd_);
  bodyFd_ = -1;
  bool handedOver = false;
  if (mode_ == MODE_KEEP_ALIVE && status_ < 500 && requestsLeft_ > 0 && conn_ && !conn_->givenUp()) {
    HttpRequest* next = new (std::nothrow) HttpRequest(this);
    if (next) {
      handedOver = next->startOnSpareThread(NEXT_STACK) >= 0;
      if (!handedOver) delete next;
    } else {
      fprintf(stderr, "%s:%d memerr\n", "request", __LINE__);
    }
  }
  if (conn_) {
    if (bodyUnread_ && !conn_->givenUp()) closeAfterUnreadBody();
    delete conn_;
    conn_ = nullptr;
  }
  --liveRequests;
  // A successor took this request's place at once: there is no more room than before.
  if (!handedOver && roomWanted.load()) {
    // A failed signal costs HTTPD only its next regular look.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = ::write(roomSignalFd(), &one, sizeof one);
  }
}

// What the client still sends of a body that was not read must not turn the close into a reset, which would
// destroy the answer before the client has read it. The sending side is shut first, so the client sees the end
// of the answer while the rest of its body is drained, for a bounded time.
void HttpRequest::closeAfterUnreadBody() {
  if (conn_->fd < 0) return;
  if (SSL* ssl = conn_->ssl) {
    SSL_shutdown(ssl);
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  ::shutdown(conn_->fd, SHUT_WR);
  const uint64_t start = getTicks();
  char discard[4096];
  for (;;) {
    const int64_t spent = static_cast<int64_t>(getTicks() - start) * 10;
    if (spent >= DRAIN_MS) return;
    struct pollfd wait = {conn_->fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(DRAIN_MS - spent));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t got = ::recv(conn_->fd, discard, sizeof discard, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
  }
}

bool HttpRequest::isTls() const { return conn_ && conn_->ssl; }

void HttpRequest::enlist() {
  started_ = getTicks();
  std::lock_guard<std::mutex> hold(liveListLock);
  liveList.push_back(this);
}

void HttpRequest::delist() {
  std::lock_guard<std::mutex> hold(liveListLock);
  liveList.erase(std::remove(liveList.begin(), liveList.end(), this), liveList.end());
}

bool HttpRequest::endQuietestBehind(int wanted) {
  using namespace requestbounds;
  const uint64_t now = getTicks();
  std::lock_guard<std::mutex> hold(liveListLock);
  std::vector<std::pair<uint64_t, HttpRequest*>> behind;
  int going = 0;
  for (HttpRequest* request : liveList) {
    // Those told to end before and still on their way out count first.
    if (request->evicted_) {
      ++going;
      continue;
    }
    if (!request->conn_ || request->conn_->fd < 0) continue;
    const int phase = request->phase_.load();
    if (phase == PHASE_ANSWER) continue;
    const uint64_t since = std::max(request->conn_->heardTicks.load(), request->started_);
    bool late = false;
    if (phase == PHASE_BODY) {
      // A body that keeps coming at the least rate is an upload on a slow link, not a slow client.
      late = request->bodyLags(now);
    } else {
      const bool handshake = phase == PHASE_WAITING && request->tlsPending_ && !request->successor_;
      const uint64_t grace = handshake ? HANDSHAKE_QUIET_GRACE_TICKS : QUIET_GRACE_TICKS;
      const uint64_t headStart = request->successor_ ? request->headStart_.load() : request->started_;
      late = since + grace <= now || (headStart != 0 && headStart + SLOW_HEAD_TICKS <= now);
    }
    if (!late || bytesWaiting(request->conn_->fd)) continue;
    behind.emplace_back(since, request);
  }
  // The quietest first.
  std::sort(behind.begin(), behind.end());
  for (size_t at = 0; going < wanted && at < behind.size(); ++at, ++going) {
    HttpRequest* request = behind[at].second;
    request->evicted_ = true;
    // Only the connection is given up: the request's own task sees its end and goes.
    request->conn_->giveUp();
  }
  return going > 0;
}

int HttpRequest::headWait() {
  // Before the first byte of a kept-alive connection's next request the connection is only kept, not read.
  if (successor_ && phase_.load() == PHASE_WAITING)
    return requestbounds::KEEP_ALIVE_SECONDS * static_cast<int>(requestbounds::TICKS_PER_SECOND);
  const uint64_t now = getTicks();
  if (headDeadline_ == 0) beginHead(now);
  return requestbounds::waitTicks(headDeadline_, now);
}

void HttpRequest::beginBody(uint64_t length) {
  const uint64_t now = getTicks();
  bodyDeadline_ = requestbounds::body.deadline(now, std::min<uint64_t>(length, UPLOAD_LIMIT));
  bodyHeard_ = 0;
  bodyStart_ = now;
  phase_ = PHASE_BODY;
}

int HttpRequest::bodyWait() const { return requestbounds::waitTicks(bodyDeadline_, getTicks()); }

void HttpRequest::beginHead(uint64_t now) {
  headDeadline_ = requestbounds::head.deadline(now, 0);
  headStart_ = now;
}

uint64_t HttpRequest::answerDeadline() {
  if (answerStart_ == 0) answerStart_ = getTicks();
  return requestbounds::answer.deadline(answerStart_ + answerPaused_, answerBytes_);
}

int HttpRequest::answerWait() { return requestbounds::waitTicks(answerDeadline(), getTicks()); }

bool HttpRequest::bodyLags(uint64_t now) const {
  const uint64_t start = bodyStart_.load() + requestbounds::QUIET_GRACE_TICKS;
  return now > start && bodyHeard_.load() * requestbounds::TICKS_PER_SECOND <
                            (now - start) * requestbounds::body.leastBytesPerSecond;
}

// Nothing from the client yet: a TLS client that says nothing is idle like a plain one, for as long.
bool HttpRequest::awaitFirstBytes() {
  const uint64_t start = getTicks();
  for (;;) {
    const int64_t left = static_cast<int64_t>(requestbounds::PAUSE_TICKS) - static_cast<int64_t>(getTicks() - start);
    if (left <= 0) return false;
    const int result = waitFor(left, conn_->fd);
    if (result == WAIT_DESCRIPTOR) return true;
    if (result == WAIT_TIMEOUT) return false;
  }
}

void HttpRequest::closeUpload() {
  if (uploadFd_ < 0) return;
  ::close(uploadFd_);
  uploadFd_ = -1;
  --storedUploads;
}

bool HttpRequest::openUpload() {
  if (++storedUploads > MAX_STORED_UPLOADS) {
    --storedUploads;
    return true;
  }
  uploadFd_ = openAnonymousTemp();
  if (uploadFd_ >= 0) return true;
  --storedUploads;
  return false;
}

void HttpRequest::run() {
  // The thread may have served an earlier request: neither its language nor its TLS errors carry over.
  setThreadLanguage(nullptr);
  ERR_clear_error();
  // Handlers may change the working directory; that must not reach the other tasks.
  unshare(CLONE_FS);
  if (conn_) {
    conn_->owner = this;
    // Waits are ours, bounded and serving messages; the kernel never blocks in our place.
    if (!successor_) conn_->set_nonblocking();
  }
  if (conn_ && tlsPending_) {
    // A connection that ends before its first byte (or is ended to make room) has no handshake to fail.
    // A client that stops answering half way through the handshake is idle like one that never spoke: while
    // another connection waits for a task, HTTPD may end it once it has been quiet for a round trip's grace.
    const bool spoke = awaitFirstBytes() && bytesWaiting(conn_->fd);
    const bool stands = spoke && conn_->acceptTls();
    if (!stands) {
      mode_ = MODE_CLOSE;
      return;
    }
  }
  // The task ends by returning: its thread may serve the next request.
  while (conn_ && step()) receivePending();
}

int HttpRequest::step() {
  if (outFill_ > outSent_ && state_ != STATE_FLUSH_END && state_ != STATE_ERROR && state_ != STATE_SEND_FILE &&
      state_ != STATE_TEMPLATE_SEND) {
    return flushHeader();
  }
  switch (state_) {
    case 0:
    case 1:
    case 2:
    case 3:
      return readHeaderStep();
    case STATE_BODY_READ:
      return readBodyStep();
    case STATE_BODY_STORE:
      return storeBodyStep();
    case STATE_SEND_FILE:
      return sendFileStep();
    case STATE_PIPE_READ:
      return pipeReadStep();
    case STATE_PIPE_WRITE:
    case STATE_LAST_WRITE:
      return writeBufferedStep();
    case STATE_TEMPLATE:
      if (renderTemplate() < 0) return endWithStatus(500);
      state_ = STATE_TEMPLATE_SEND;
      return 1;
    case STATE_TEMPLATE_SEND:
      return templateSendStep();
    case STATE_FLUSH_END:
      flushHeader();
      return 0;
    case STATE_ERROR:
    default:
      outFill_ = outSent_ = 0;
      mode_ = MODE_CLOSE;
      return 0;
  }
}

// ---- the header

int HttpRequest::readHeaderStep() {
  for (;;) {
    if (scan_ >= fill_) {
      if (fill_ >= RECEIVE_SIZE) {
        state_ = STATE_ERROR;
        return 1;
      }
      // A kept-alive connection waits its keep-alive time for the next request to begin; the head then has its
      // time in all, not for each piece, so that a client sending a byte now and then cannot stretch it.
      const int ticks = headWait();
      int got = ticks > 0 ? conn_->readIntoPatiently(receive_ + fill_, RECEIVE_SIZE - fill_, ticks) : TCP_TIMEOUT;
      if (got <= 0) {
        mode_ = MODE_CLOSE;
        return 0;
      }
      fill_ += got;
      receive_[fill_] = '\0';
      if (phase_.load() == PHASE_WAITING) {
        if (headDeadline_ == 0) beginHead(getTicks());
        phase_ = PHASE_HEAD;
      }
    }
    const int at = scan_++;
    const char c = receive_[at];
    bool lineDone = false;
    bool emptyLine = false;
    switch (lineState_) {
      case 0:
        if ((c == '\r' || c == '\n') && lineEnd_ < lineStart_) lineEnd_ = at;
        lineState_ = c == '\r' ? 1 : c == '\n' ? 2 : 0;
        lineDone = lineState_ == 2;
        break;
      case 1:
        lineState_ = c == '\n' ? 2 : c == '\r' ? 1 : 0;
        lineDone = lineState_ == 2;
        break;
      case 2:
        lineState_ = c == '\r' ? 3 : c == '\n' ? 6 : 0;
        break;
      case 3:
        lineState_ = c == '\n' ? 6 : c == '\r' ? 3 : 0;
        break;
    }
    if (lineState_ == 6) emptyLine = true;
    if (lineDone) {
      // Header lines are read as C strings that end at the line's first CR: a NUL, or a CR that does not end the
      // line, would cut the text short, and what follows it (".evil.example" after a Host's address) would go
      // unseen by every check. The preamble of a multipart body is no header.
      const bool malformed =
          partState_ != PART_FIND_BOUNDARY &&
          (at - lineEnd_ > 1 ||
           memchr(receive_ + lineStart_, '\0', static_cast<size_t>(at - lineStart_)) != nullptr);
      receive_[lineEnd_] = '\0';
      char* line = receive_ + lineStart_;
      lineStart_ = scan_;
      int rc = malformed ? refuseMalformedLine() : processLine(line);
      if (rc <= 0 || state_ > 3) return rc;
      continue;
    }
    if (emptyLine) {
      // A header that filled the whole receive buffer leaves no room for what follows it: it is not answered.
      if (scan_ >= RECEIVE_SIZE) {
        state_ = STATE_ERROR;
        return 1;
      }
      lineStart_ = scan_;
      if (!boundary_.empty() && partState_ != PART_CONTENT_HEADER) {
        // The multipart preamble and the first part's header belong to the header area.
        if (partState_ == PART_REQUEST_HEADER) headerEnd_ = scan_;
        partState_ = PART_FIND_BOUNDARY;
        lineState_ = 2;
        continue;
      }
      lineState_ = 0;
      return headerComplete();
    }
  }
}

int HttpRequest::processLine(char* line) {
  switch (partState_) {
    case PART_FIND_BOUNDARY:
      if (boundary_ == line) partState_ = PART_CONTENT_HEADER;
      return 1;
    case PART_CONTENT_HEADER:
      if (const char* name = strstr(line, "filename=")) uploadName_ = name + strlen("filename=");
      return 1;
    default:
      break;
  }
  if (!haveRequestLine_) {
    haveRequestLine_ = true;
    int rc = parseRequestLine(line);
    if (rc <= 0 || state_ > 3) return rc;
    // A simple request has no header: it is served at once.
    if (simple_) return headerComplete();
    return 1;
  }
  return readHeaderLine(line);
}

// A line holding a NUL is answered 400 before anything of it is taken. In a request line the NUL may stand
// anywhere, the version included: the answer has a status line, as for every client of today.
int HttpRequest::refuseMalformedLine() {
  if (!haveRequestLine_) {
    haveRequestLine_ = true;
    simple_ = false;
  }
  return endWithStatus(400);
}

int HttpRequest::parseRequestLine(char* line) {
  struct MethodName {
    const char* text;
    int method;
  };
  static constexpr MethodName methods[] = {{"GET ", HTTP_GET}, {"HEAD ", HTTP_HEAD}, {"POST ", HTTP_POST}};
  int method = 0;
  char* p = line;
  for (const MethodName& m : methods) {
    if (strncmp(line, m.text, strlen(m.text)) == 0) {
      method = m.method;
      p = line + strlen(m.text);
      break;
    }
  }
  if (!method) p = strchr(line, ' ') ? strchr(line, ' ') : line + strlen(line);
  p = skipBlanks(p);
  char* uriEnd = p;
  while (*uriEnd && *uriEnd != ' ') ++uriEnd;
  const size_t uriLength = static_cast<size_t>(uriEnd - p);
  const bool hasVersion = *uriEnd == ' ';

  // The version is read first so that every answer of a request line that names HTTP/1.x carries a status line.
  unsigned major = 0, minor = 0;
  char* version = hasVersion ? skipBlanks(uriEnd) : nullptr;
  bool versionScans = false;
  if (version) {
    int consumed = 0;
    versionScans = sscanf(version, "HTTP/%u.%u%n", &major, &minor, &consumed) == 2;
    if (versionScans && major >= 1) simple_ = false;
    if (versionScans && major == 1 && minor <= 1) {
      version[consumed] = '\0';
      protocol_ = version;
      hostRequired_ = minor == 1;
    }
  }
  if (!method) return endWithStatus(501);
  method_ = method;
  if (uriLength >= URI_SIZE) return endWithStatus(400);
  memcpy(uri_, p, uriLength);
  uri_[uriLength] = '\0';
  if (version) {
    if (!versionScans) return endWithStatus(400);
    if (major == 1 && minor >= 2) return endWithStatus(400);
    if (major > 1) return endWithStatus(400);
  }
  if (simple_ && method_ == HTTP_HEAD) return endWithStatus(400);
  return 1;
}

int HttpRequest::readHeaderLine(char* line) {
  // A line that begins with a blank continues the one before (obsolete folding): read on its own it would be a
  // header of another name, or a value's tail that every check of the value missed.
  if (*line == ' ' || *line == '\t') return endWithStatus(400);
  char* colon = strchr(line, ':');
  if (!colon) {
    mode_ = MODE_CLOSE;
    return 0;
  }
  *colon = '\0';
  canonicalName(line);
  char* value = skipBlanks(colon + 1);
  if (strcmp(line, "CONTENT_LENGTH") == 0) {
    if (!contentLength_) contentLength_ = value;
  } else if (strcmp(line, "COOKIE") == 0) {
    if (!cookie_) cookie_ = value;
  } else if (strcmp(line, "HOST") == 0) {
    if (hostSeen_) {
      hostTwice_ = true;
    } else {
      hostSeen_ = true;
      host_ = hostOfValue(value, &hostPort_);
    }
  } else if (strcmp(line, "SEC_FETCH_SITE") == 0) {
    if (!fetchSite_) fetchSite_ = value;
  } else if (strcmp(line, "ORIGIN") == 0) {
    if (!origin_) origin_ = value;
  } else if (strcmp(line, "REFERER") == 0) {
    if (!referer_) referer_ = value;
  } else if (strcmp(line, "CONTENT_TYPE") == 0) {
    // Only the body's own type names its boundary.
    const char* at = strstr(value, "boundary=");
    if (method_ == HTTP_POST && boundary_.empty() && at) {
      std::string text = at + strlen("boundary=");
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
      if (!text.empty()) boundary_ = "--" + text;
    }
  } else if (strcmp(line, "CONNECTION") == 0) {
    if (KEEP_ALIVE_REQUESTS != 0 && mode_ != MODE_CLOSE) {
      canonicalName(value);
      mode_ = strncmp(value, "KEEP_ALIVE", 10) == 0 ? MODE_KEEP_ALIVE : MODE_CLOSE;
    }
  }
  return 1;
}

int HttpRequest::headerComplete() {
  phase_ = PHASE_ANSWER;
  int rc = dispatch();
  if (method_ != HTTP_POST || state_ > 3) return rc;
  bodyUnread_ = true;
  return startPostBody();
}

// ---- dispatch

int HttpRequest::dispatch() {
  if (!haveRequestLine_) return endWithStatus(500);
  // Which host is meant must be beyond doubt: an HTTP/1.1 request names exactly one.
  if (hostTwice_ || (!hostSeen_ && hostRequired_)) return endWithStatus(400);
  if (int refused = foreignHostRefusal()) return refused;
  char* query = nullptr;
  if (!decodeUrlPath(uri_, &query) || uri_[0] != '/') return endWithStatus(400);
  if (query) {
    formStart_ = query;
    formEnd_ = query + strlen(query);
  }
  normalizeUrlPath(uri_, urlLanguage_);
  P3List* languages = languageParam();
  if (urlLanguage_[0]) {
    memcpy(language_, urlLanguage_, sizeof language_);
  } else if (languages && languages->currentKey()) {
    snprintf(language_, sizeof language_, "%s", languages->currentKey());
  }
  chooseThreadLanguage();
  resolvePageFile(uri_);
  if (method_ == HTTP_POST) return 1;
  return servePage();
}

// Every request translates into the language of its page, in its own thread.
void HttpRequest::chooseThreadLanguage() {
  P3List* languages = languageParam();
  if (!languages) return;
  if (language_[0]) {
    const uint32_t row = languages->indexOfKey(language_);
    if (row == noListRow || row >= languages->rowCount()) return;
    const char* locale = languages->rows()[row].extra;
    if (locale && *locale) setThreadLanguage(locale);
    return;
  }
  if (strstr(uri_, ".htm")) setThreadLanguage(listParamExtra(languages).c_str());
}

// The page's language becomes the device's language only once the request may see the page, and only when one of
// the appliance's own pages asked for it: any other site may link to a page in its language, which is then shown
// in it, but may not change a setting (nor wear the flash out rewriting it).
void HttpRequest::saveLanguage() {
  if (!urlLanguage_[0]) return;
  P3List* languages = languageParam();
  if (!languages || (languages->currentKey() && strcmp(languages->currentKey(), urlLanguage_) == 0)) return;
  if (foreignSite()) return;
  if (languages->set(urlLanguage_) == 0) return;
  paramTable().commitAndSave();
}

int HttpRequest::resolvePageFile(char* path) {
  pages_ = activePageSet();
  PageSet* pages = pages_.get();
  if (!pages) return -1;
  pageIndex = pages->findPage(path, &portNumber_);
  if (pageIndex > 0) {
    resolvedPath_ = rootPath(templateRoot) + pages->path(pageIndex);
    return pageIndex;
  }
  const std::string root = rootPath(templateRoot);
  std::string page = path;
  // One look at the path tells both whether it is a directory and whether it exists.
  struct stat st;
  bool exists = stat((root + page).c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    if (page.back() != '/') page += '/';
    page += "index.html";
    exists = fileExists(root + page);
  }
  if (!exists) {
    const size_t slash = page.rfind('/');
    size_t dot = page.rfind('.');
    if (dot == std::string::npos || dot < slash) {
      page += '.';
      dot = page.size() - 1;
    }
    bool found = false;
    for (const char* extension : pageExtensions) {
      page = page.substr(0, dot + 1) + extension;
      if (fileExists(root + page)) {
        found = true;
        break;
      }
    }
    if (!found) {
      pageIndex = -1;
      return -1;
    }
  }
  int port = 0;
  const int completed = pages->findPage(page.c_str(), &port);
  // A completed path that names a row is that row, with its level; any other file stays what the URL was.
  if (completed > 0 || (completed == 0 && pageIndex < 0)) {
    pageIndex = completed;
    portNumber_ = port;
  } else if (completed < 0 && pageIndex < 0) {
    return -1;
  }
  resolvedPath_ = root + page;
  return pageIndex;
}

int HttpRequest::refusal() {
  PageSet* pages = pages_.get();
  if (!pages || pageIndex < 0) return endWithStatus(404);
  if (!paramread::isOn("http_allowed") && !isTls() &&
      (fileExists(rootPath("/etc/certs/cert_pkey.pem")) || fileExists(rootPath("/etc/certs/cert_fsrv.pem")))) {
    return dispatchResult(showRedirector(this, true));
  }
  if (int refused = crossSiteRefusal()) return refused;
  if (!pages->isPlain(pageIndex)) setStandardVars();
  if (!pages->checkAccess(pageIndex, this)) {
    if (monitorWanted(MONI_ACC)) {
      MPRINTF(MONI_ACC, "Access denied: User is not authorized to view page %s.", escapeControls(uri_).c_str());
    }
    return dispatchResult(redirect("/index.html", false, nullptr));
  }
  return 0;
}

// Whether this request can change the appliance: every POST (whatever row it names, so that a handler that comes
// to read a body is covered from the start), an action row always, a form row when the request carries arguments.
bool HttpRequest::changesState() const {
  if (method_ == HTTP_POST) return true;
  const PageEntry* row = pages_ ? pages_->entry(pageIndex) : nullptr;
  if (!row) return false;
  if (row->flags & PAGE_ACTION) return true;
  if (!(row->flags & PAGE_FORM)) return false;
  return formStart_ && formStart_ < formEnd_;
}

// A change that does not show it comes from the appliance's own page is refused before any handler sees it: with
// sessKeys off nothing else would keep another site's page from changing the appliance through the browser.
const char* HttpRequest::foreignSite() const {
  RequestSite site;
  site.fetchSite = fetchSite_;
  site.origin = origin_;
  site.referer = referer_;
  site.tls = isTls();
  // Without a Host header (no browser sends none) the request names no origin that another one could equal.
  site.host = host_;
  site.port = hostPort_;
  return foreignSiteReason(site);
}

int HttpRequest::crossSiteRefusal() {
  if (!changesState()) return 0;
  const char* reason = foreignSite();
  if (!reason) return 0;
  if (monitorWanted(MONI_ACC)) {
    MPRINTF(MONI_ACC, "Access denied: cross-site request (%s) from %s for page %s.", reason,
            clientText(conn_), escapeControls(uri_).c_str());
  }
  return endWithStatus(403);
}

// A request sent to a name that is not the appliance's comes from a page that had its own name answered with the
// appliance's address: to the browser it is that page's own site, so neither the cross-site check nor the
// missing session cookie of a login-free appliance would stop it. It is answered before any page is looked at.
// A request without a Host (HTTP/1.0 and older) cannot come from a browser, which always sends one.
int HttpRequest::foreignHostRefusal() {
  if (!hostSeen_ || (host_ && ownHosts().names(host_))) return 0;
  noteForeignHost(host_, clientText(conn_));
  // What the client still sends of a form is drained, so that the close does not destroy the answer.
  if (method_ == HTTP_POST) bodyUnread_ = true;
  return endWithStatus(421);
}

int HttpRequest::servePage() {
  if (!admitted_) {
    if (int refused = refusal()) return refused;
    admitted_ = true;
  }
  saveLanguage();
  return dispatchResult(pages_->callHandler(pageIndex, this));
}

int HttpRequest::dispatchResult(HandlerResult result) {
  if (result < 1) return endWithStatus(500);
  if (result == HANDLER_ANSWERED) {
    state_ = STATE_FLUSH_END;
    return 1;
  }
  if (result == HANDLER_FILE) {
    int fd = ::open(resolvedPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return endWithStatus(404);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return endWithStatus(404);
    }
    if (bodyFd_ >= 0) ::close(bodyFd_);
    bodyFd_ = fd;
    bodyLength_ = static_cast<uint64_t>(st.st_size);
    bodyLengthKnown_ = true;
    modificationTime_ = static_cast<int>(st.st_mtime);
    PageSet* pages = pages_.get();
    const bool plain = pages && pages->isPlain(pageIndex);
    if (method_ == HTTP_HEAD || bodyLength_ == 0) {
      okHeader();
      ::close(bodyFd_);
      bodyFd_ = -1;
      state_ = STATE_FLUSH_END;
      return 1;
    }
    state_ = plain ? STATE_SEND_FILE : STATE_TEMPLATE;
    if (plain) okHeader();
    return 1;
  }
  state_ = result & 0xff;
  if (bodyFd_ >= 0) ::close(bodyFd_);
  bodyFd_ = -1;
  bodyLength_ = 0;
  bodyLengthKnown_ = false;
  const int fd = result >> 8;
  if (fd != 0) {
    bodyFd_ = fd;
    struct stat st;
    if (fstat(fd, &st) == 0) {
      bodyLengthKnown_ = S_ISREG(st.st_mode);
      bodyLength_ = bodyLengthKnown_ ? static_cast<uint64_t>(st.st_size) : 0;
      modificationTime_ = static_cast<int>(st.st_mtime);
    }
  }
  if (state_ == STATE_TEMPLATE) return 1;
  okHeader();
  if (method_ == HTTP_HEAD) state_ = STATE_FLUSH_END;
  return 1;
}

// ---- the body of a POST

int HttpRequest::startPostBody() {
  const int64_t declared = parseLength(contentLength_);
  if (declared < 0) return endWithStatus(400);
  int64_t length = declared;
  if (headerEnd_ > 0) length -= scan_ - headerEnd_;
  if (!boundary_.empty()) length -= 6 + static_cast<int64_t>(boundary_.size());
  if (length < 0) return endWithStatus(400);

  if (!boundary_.empty()) {
    // Nothing of an upload is stored before the request may see its page.
    if (int refused = refusal()) return refused;
    admitted_ = true;
    // Beyond the uploads held at once, the body is read and dropped like one over the size limit.
    if (static_cast<uint64_t>(length) <= UPLOAD_LIMIT && !openUpload()) {
      mode_ = MODE_CLOSE;
      return 0;
    }
    bodyLeft_ = static_cast<uint64_t>(length);
    // The closing boundary is read too, so that a kept-alive connection goes on at the next request.
    trailerLeft_ = 6 + boundary_.size();
    bodyBase_ = scan_;
    beginBody(static_cast<uint64_t>(declared));
    state_ = STATE_BODY_STORE;
    return 1;
  }

  if (scan_ + length > RECEIVE_SIZE) return endWithStatus(400);
  beginBody(static_cast<uint64_t>(length));
  while (fill_ < scan_ + length) {
    const int ticks = bodyWait();
    int got = ticks > 0 ? conn_->readIntoPatiently(receive_ + fill_, static_cast<int>(scan_ + length - fill_), ticks)
                        : TCP_TIMEOUT;
    if (got <= 0) return endWithStatus(400);
    fill_ += got;
    noteBodyBytes(got);
  }
  phase_ = PHASE_ANSWER;
  bodyUnread_ = false;
  formStart_ = receive_ + scan_;
  formEnd_ = formStart_ + length;
  // The byte after the body belongs to the next request: it is kept while the arguments are read as text.
  scan_ += static_cast<int>(length);
  const char kept = receive_[scan_];
  receive_[scan_] = '\0';
  int rc = servePage();
  receive_[scan_] = kept;
  return rc;
}

int HttpRequest::readBodyStep() {
  if (scan_ >= fill_) scan_ = fill_ = bodyBase_;
  const uint64_t wanted = bodyLeft_ + trailerLeft_;
  const int room = RECEIVE_SIZE - fill_;
  const int ask = static_cast<int>(std::min<uint64_t>(wanted, static_cast<uint64_t>(room)));
  // Each pause is bounded, and so is the whole body, by its length at the least rate.
  const int ticks = bodyWait();
  int got = ask > 0 && ticks > 0 ? conn_->readIntoPatiently(receive_ + fill_, ask, ticks) : -1;
  if (got <= 0) return endWithStatus(400);
  fill_ += got;
  noteBodyBytes(got);
  state_ = STATE_BODY_STORE;
  return 1;
}

int HttpRequest::storeBodyStep() {
  const int available = fill_ - scan_;
  const int body = static_cast<int>(std::min<uint64_t>(bodyLeft_, static_cast<uint64_t>(available)));
  if (body > 0) {
    if (uploadFd_ >= 0) {
      const char* from = receive_ + scan_;
      int left = body;
      while (left > 0) {
        ssize_t written = ::write(uploadFd_, from, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
          // A file that could not take the upload is no upload at all.
          closeUpload();
          break;
        }
        from += written;
        left -= static_cast<int>(written);
      }
    }
    scan_ += body;
    bodyLeft_ -= static_cast<uint64_t>(body);
  }
  if (bodyLeft_ == 0) {
    const int trailer = static_cast<int>(std::min<uint64_t>(trailerLeft_, static_cast<uint64_t>(fill_ - scan_)));
    scan_ += trailer;
    trailerLeft_ -= static_cast<uint64_t>(trailer);
  }
  if (bodyLeft_ + trailerLeft_ > 0) {
    state_ = STATE_BODY_READ;
    return 1;
  }
  bodyUnread_ = false;
  phase_ = PHASE_ANSWER;
  if (uploadFd_ >= 0) lseek(uploadFd_, 0, SEEK_SET);
  return servePage();
}

// ---- sending

int HttpRequest::sendFileStep() {
  growAnswer(bodyLength_);
  // The first piece of the file travels with the header.
  if (outFill_ < OUT_SIZE && outFill_ > outSent_) {
    ssize_t got;
    do {
      got = ::read(bodyFd_, out_ + outFill_, OUT_SIZE - outFill_);
    } while (got < 0 && errno == EINTR);
    const bool whole = got >= 0 && static_cast<uint64_t>(got) >= bodyLength_;
    if (got > 0) outFill_ += static_cast<int>(got);
    if (!flushHeader()) {
      state_ = STATE_ERROR;
      return 1;
    }
    if (got < 0) {
      state_ = STATE_ERROR;
      return 1;
    }
    if (whole) {
      state_ = STATE_LAST_WRITE;
      return 1;
    }
  }
  if (!conn_->sendFile(bodyFd_, requestbounds::PAUSE_TICKS, answerDeadline())) {
    state_ = STATE_ERROR;
    return 1;
  }
  outFill_ = outSent_ = 0;
  state_ = STATE_LAST_WRITE;
  return 1;
}

int HttpRequest::pipeReadStep() {
  ssize_t got = ::read(bodyFd_, out_ + outFill_, OUT_SIZE - outFill_);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    const uint64_t before = getTicks();
    waitFor(-1, bodyFd_);
    if (answerStart_ != 0) answerPaused_ += getTicks() - before;
    return 1;
  }
  if (got < 0) {
    perror("pipe read");
    state_ = STATE_ERROR;
    return 1;
  }
  if (got == 0) {
    state_ = STATE_LAST_WRITE;
    return 1;
  }
  outFill_ += static_cast<int>(got);
  growAnswer(static_cast<uint64_t>(got));
  if (outFill_ >= OUT_SIZE) state_ = STATE_PIPE_WRITE;
  return 1;
}

int HttpRequest::writeBufferedStep() {
  if (outFill_ > outSent_) {
    int rc = conn_->writeAll(out_ + outSent_, outFill_ - outSent_, requestbounds::PAUSE_TICKS, false, answerDeadline());
    if (rc < 0) {
      fprintf(stderr, "Error, unexpected (%d)!!\n", rc);
      state_ = STATE_ERROR;
      return 1;
    }
    outSent_ += rc;
    if (outSent_ < outFill_) return 1;
  }
  outFill_ = outSent_ = 0;
  if (state_ == STATE_LAST_WRITE) return 0;
  state_ = STATE_PIPE_READ;
  return 1;
}

int HttpRequest::templateSendStep() {
  if (!templateHeaderDone_) {
    templateHeaderDone_ = true;
    status_ = 200;
    modificationTime_ = static_cast<int>(wallClockNow());
    if (!simple_) {
      appendHeader("HTTP/1.1 200 OK\r\n");
      commonLines();
      appendHeader("Cache-Control: no-cache\r\nX-Frame-Options: deny\r\n");
      contentLengthLine(templateOut_.size());
      dateLine("Last-Modified:", modificationTime_);
      contentTypeLine();
      appendHeader("Pragma: No-cache\r\n\r\n");
    }
    if (state_ == STATE_ERROR) return 1;
    if (method_ != HTTP_HEAD) growAnswer(templateOut_.size());
  }
  const size_t body = method_ == HTTP_HEAD ? 0 : templateOut_.size();
  struct iovec pieces[2] = {
      {out_ + outSent_, static_cast<size_t>(outFill_ - outSent_)},
      {templateOut_.data() + templateSent_, body - templateSent_},
  };
  if (pieces[0].iov_len + pieces[1].iov_len == 0) return 0;
  int rc = conn_->writev(pieces[0].iov_len ? pieces : pieces + 1, pieces[0].iov_len ? 2 : 1, requestbounds::PAUSE_TICKS,
                         answerDeadline());
  if (rc < 0 && (errno == EAGAIN || errno == EINTR)) {
    const int wait = answerWait();
    if (wait == 0 || !conn_->wait4write(wait)) {
      conn_->giveUp();
      state_ = STATE_ERROR;
    }
    return 1;
  }
  if (rc <= 0) {
    state_ = STATE_ERROR;
    return 1;
  }
  size_t done = static_cast<size_t>(rc);
  const size_t header = std::min(done, pieces[0].iov_len);
  outSent_ += static_cast<int>(header);
  templateSent_ += done - header;
  return outSent_ < outFill_ || templateSent_ < body ? 1 : 0;
}

int HttpRequest::endWithStatus(int status) {
  // Whatever the client still sends is no longer waited for.
  phase_ = PHASE_ANSWER;
  answerStatus(status);
  state_ = STATE_FLUSH_END;
  return 1;
}

// ---- variables and arguments

int HttpRequest::setVar(const char* name, const char* value, int length) {
  if (!name || !value || length < 0) return 0;
  if (length == 0) length = static_cast<int>(strlen(value));
  vars_.append(name);
  vars_.push_back('\0');
  for (int i = 0; i < length; ++i) {
    if (value[i] == '\n') vars_.append("<br>");
    vars_.push_back(value[i]);
  }
  vars_.push_back('\0');
  noteVariableBuffer(vars_.size(), vars_.capacity(), pageIndex);
  return 0;
}

int HttpRequest::setVarf(const char* name, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  vsnprintf(value, sizeof value, format, args);
  va_end(args);
  return setVar(name, value);
}

const char* HttpRequest::findVar(const char* name) const {
  size_t at = 0;
  while (at < vars_.size()) {
    const char* entry = vars_.c_str() + at;
    const size_t nameLength = strlen(entry);
    const char* value = entry + nameLength + 1;
    if (strcmp(entry, name) == 0) return value;
    at += nameLength + 1 + strlen(value) + 1;
  }
  return nullptr;
}

void HttpRequest::clearVars() {
  vars_.clear();
  refusals_.clear();
  trimmed_.clear();
  shownRefusals_ = false;
}

void HttpRequest::removeVar(const char* name) {
  size_t at = 0;
  while (at < vars_.size()) {
    const char* entry = vars_.c_str() + at;
    const size_t nameLength = strlen(entry);
    const size_t size = nameLength + 1 + strlen(entry + nameLength + 1) + 1;
    if (strcmp(entry, name) == 0) {
      vars_.erase(at, size);
      return;
    }
    at += size;
  }
}

void HttpRequest::setStandardVars() {
  PageSet* pages = pages_.get();
  if (!pages || pageIndex < 0) return;
  const char* path = pages->path(pageIndex);
  const int directory = pages->directoryLength(pageIndex);
  if (path && directory >= 3) {
    setVar("SubDir", path + 1, directory - 1);
  } else {
    setVar("SubDir", "");
  }
  if (const char* file = pages->fileName(pageIndex)) setVar("FileName", file);
  if (host_) setVar("Host", host_);
  setVarf("HttpPort", "%d", httpPort);
  setVarf("HttpsPort", "%d", httpsPort);
  if (monitorWanted(MONI_ACC) && conn_) {
    MPRINTF(MONI_ACC, "%s is visiting page %s (%s).", clientText(conn_), escapeControls(path ? path : uri_).c_str(),
            isTls() ? "(SSL/TLS)" : "");
  }
  if (auto* test = dynamic_cast<P3List*>(paramTable().find("protection_test"))) {
    if (test->is("test")) setVar("HeadInfo", getmuText("Port access control: test mode active until device restart."));
  }
}

void HttpRequest::setFormArguments(const std::string& text) {
  formArgs_.clear();
  formParsed_ = true;
  size_t at = 0;
  while (at <= text.size()) {
    size_t amp = text.find('&', at);
    if (amp == std::string::npos) amp = text.size();
    const std::string piece = text.substr(at, amp - at);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string name = piece.substr(0, eq);
      std::string value = piece.substr(eq + 1);
      name.resize(urlDecode(name.data(), name.size()));
      value.resize(urlDecode(value.data(), value.size()));
      formArgs_.emplace_back(std::move(name), std::move(value));
    }
    at = amp + 1;
  }
}

void HttpRequest::removeFormArgument(const char* name) {
  parseFormArgs();
  const auto named = [name](const std::pair<std::string, std::string>& arg) { return arg.first == name; };
  formArgs_.erase(std::remove_if(formArgs_.begin(), formArgs_.end(), named), formArgs_.end());
}

void HttpRequest::parseFormArgs() {
  if (formParsed_) return;
  if (formStart_ && formEnd_ > formStart_) {
    setFormArguments(std::string(formStart_, static_cast<size_t>(formEnd_ - formStart_)));
  }
  formParsed_ = true;
}

const char* HttpRequest::getArg(const char* name) {
  if (!name) return nullptr;
  parseFormArgs();
  for (const auto& arg : formArgs_)
    if (arg.first == name) return arg.second.c_str();
  return nullptr;
}

int HttpRequest::applyFormParams(const char* prefix, uint32_t* mask) {
  parseFormArgs();
  size_t prefixLength = 0;
  if (prefix) {
    if (mask) *mask = 0;
    const char* underscore = strchr(prefix, '_');
    prefixLength = underscore ? static_cast<size_t>(underscore - prefix) + 1 : strlen(prefix);
  }
  int count = 0;
  std::vector<std::string> refused;
  std::vector<std::string> trimmed;
  for (const auto& arg : formArgs_) {
    std::string name = arg.first;
    std::string value = arg.second;
    if (prefix && mask && !name.empty() && isupper(static_cast<unsigned char>(name[0])) &&
        name.size() > prefixLength && name.compare(0, prefixLength, prefix, prefixLength) == 0) {
      const int number = atoi(name.c_str() + prefixLength) % 256;
      if (number >= 0 && number < 32) *mask |= 1u << number;
    }
    if (name.compare(0, 2, "__") == 0) name.erase(0, 2);
    // A name with a NUL in it is no parameter's, not the one before the NUL.
    if (name.empty() || !islower(static_cast<unsigned char>(name[0])) || name.find('\0') != std::string::npos)
      continue;
    Param* param = paramTable().find(name.c_str());
    if (!param || param->hasFlags(ParamFlags::readOnly)) continue;
    // The settings file keeps no blanks at a value's ends: a value is stored as its next start reads it back, and
    // the page says so of a text. A secret keeps them, so that it is refused for them: cut, it would not be the
    // password or key that was typed.
    const bool text = dynamic_cast<StringParam*>(param) != nullptr;
    if (!text || !param->hasFlags(ParamFlags::secret | ParamFlags::hashed)) {
      const size_t typed = value.size();
      while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
      value.erase(0, value.find_first_not_of(" \t"));
      if (text && value.size() != typed) trimmed.push_back(fieldLabel(arg.first));
    }
    // What the page showed comes back unchanged: nothing to set, and nothing to refuse even where the stored
    // value lies outside what a user may enter (a default such as WEP key 0).
    if (value == param->savedText()) continue;
    if (param->hasFlags(ParamFlags::hashed) && !value.empty()) {
      bool high = false;
      for (char c : value) high = high || static_cast<unsigned char>(c) > 127;
      if (value == "****" || high) continue;
    }
    if (param->set(value.c_str(), static_cast<int>(value.size())) != 0) {
      ++count;
    } else if (const std::string why = refusalReason(*param, value.data(), value.size(), true); !why.empty()) {
      if (!trimmed.empty() && trimmed.back() == fieldLabel(arg.first)) trimmed.pop_back();
      refused.push_back(fieldLabel(arg.first) + ": " + why);
      // The field shows what was typed, so that the user mends it instead of typing it again; the refusal above
      // says it is not saved. Never for a secret, which no page shows, nor for a box or a list, which show a choice.
      const bool typed = !dynamic_cast<BoolParam*>(param) && !dynamic_cast<P3List*>(param);
      if (typed && !param->hasFlags(ParamFlags::secret | ParamFlags::hashed))
        setVar(name.c_str(), htmlEscaped(value).c_str());
    }
  }
  // A value the system cannot use is kept out, and the user is told which and why.
  addRefusals(refused);
  if (!trimmed.empty()) {
    trimmed_.insert(trimmed_.end(), trimmed.begin(), trimmed.end());
    showRefusals();
  }
  return count;
}

std::string HttpRequest::fieldLabel(const std::string& name) const {
  const std::string root = rootPath(templateRoot);
  std::string label = formFieldLabel(root, resolvedPath_, name);
  const bool prefixed = name.compare(0, 2, "__") == 0;
  if (label.empty() && prefixed) label = formFieldLabel(root, resolvedPath_, name.substr(2));
  if (!label.empty()) return label;
  return prefixed ? name.substr(2) : name;
}

void HttpRequest::addRefusals(const std::vector<std::string>& refusals) {
  if (refusals.empty()) return;
  refusals_.insert(refusals_.end(), refusals.begin(), refusals.end());
  showRefusals();
}

void HttpRequest::showRefusals() {
  const auto sentence = [](const char* format, const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) list += (list.empty() ? "" : "; ") + item;
    std::string text = getmuText(format);
    const size_t at = text.find("%s");
    if (at == std::string::npos) text += " " + list;
    else text.replace(at, 2, list);
    return text;
  };
  std::string text;
  if (!refusals_.empty()) text = sentence("Not saved: %s", refusals_);
  if (!trimmed_.empty())
    text += (text.empty() ? "" : ". ") + sentence("Blanks at the beginning or end were taken off: %s", trimmed_);
  // The first value of a name is the one shown: the list named before makes way for the longer one.
  if (shownRefusals_) removeVar("ErrMsg");
  setVar("ErrMsg", htmlEscaped(text).c_str());
  shownRefusals_ = true;
}

int HttpRequest::setIndexedVar(const char* prefix, int index, const char* value) {
  char name[64];
  snprintf(name, sizeof name, "%s%d", prefix, index);
  return setVar(name, value);
}

int HttpRequest::setIndexedVarf(const char* prefix, int index, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  vsnprintf(value, sizeof value, format, args);
  va_end(args);
  return setIndexedVar(prefix, index, value);
}

void HttpRequest::setNowVar() {
  const time_t now = wallClockNow();
  struct tm fields;
  localtime_r(&now, &fields);
  setVarf("Now", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
          fields.tm_hour, fields.tm_min, fields.tm_sec);
}
