#include "notify/syslogng.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/controltext.h"
#include "base/ipaddr.h"
#include "base/master.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/sysparams.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/certs.h"
#include "params/features.h"
#include "params/paramread.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

std::atomic<SysLogNg*> syslogInstance{nullptr};
SysLogNgStates sysLogNgStates;

namespace {

// The running syslog task, connected or not: its count of lines sent stays on the pages while it reconnects.
std::atomic<SysLogNg*> syslogTask{nullptr};

constexpr int CONNECT_TICKS = 1000;
constexpr int ANNOUNCE_PRIORITY = 45;  // facility syslog, severity notice

// Set by the start of the services: a commit before it (the settings file's values, loaded and committed at start)
// must not start the task ahead of the network, but every commit after it may, whether or not the task ever ran.
std::atomic<bool> servicesStarted{false};
// A commit changed a setting of the remote syslog since the run loop last looked.
std::atomic<bool> settingsChanged{false};

// Held shared by every logger between reading syslogInstance and leaving sendLine, and exclusively by the task's
// end while it clears syslogInstance: no logger can be inside a task object that is being destroyed.
std::shared_mutex& instanceLock() {
  static std::shared_mutex lock;
  return lock;
}

void setState(int state) {
  sysLogNgStates.state.store(state);
  sysLogNgStates.stateTime.store(wallClockNow());
}

using paramread::find;
using paramread::intValue;
using paramread::isOn;
using paramread::text;

bool wanted() { return (isOn("syslogng") || isOn("syslogngdbg")) && !text("syslogng_srv").empty(); }

const char* deviceName() { return deviceIdentity().default_name; }

struct timespec realtimeAfter(int ticks) {
  struct timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_nsec += static_cast<long>(ticks) * 10000000L;
  at.tv_sec += at.tv_nsec / 1000000000L;
  at.tv_nsec %= 1000000000L;
  return at;
}

// With waitTicks, a logger gives up after that long (ETIMEDOUT): the lock is held that long only by a writer
// whose server has stalled, and waiting behind it would pass the stall on.
class LineLock {
 public:
  explicit LineLock(pthread_mutex_t* lock) : lock_(lock), result_(pthread_mutex_lock(lock)) {}
  LineLock(pthread_mutex_t* lock, int waitTicks) : lock_(lock) {
    const struct timespec until = realtimeAfter(waitTicks);
    result_ = pthread_mutex_timedlock(lock, &until);
  }
  ~LineLock() {
    if (result_ != 0) return;
    const int failed = pthread_mutex_unlock(lock_);
    if (failed != 0) fprintf(stderr, "SyslogNg unlock:%s\n", strerror(failed));
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
  int result() const { return result_; }

 private:
  pthread_mutex_t* lock_;
  int result_;
};

int clampedLength(int written, int size) {
  if (written < 0) return 0;
  return written >= size ? size - 1 : written;
}

// A monitor-log line carries no terminator: its own length says where it ends, not a NUL somewhere behind it.
std::string_view lineText(const char* text, int length) {
  return !text ? std::string_view() : length > 0 ? std::string_view(text, length) : std::string_view(text);
}

// ---- lines held while the task waits for the device's key

constexpr int KEY_POLL_TICKS = 20;

struct HeldLine {
  int priority;
  std::string tag;
  int lineNumber;
  std::string text;
  SysLogNg::Stamp stamp;
};

struct HeldLines {
  std::mutex lock;
  // Read without the lock by every logger; set and cleared under it, cleared only after syslogInstance is set, so
  // that a logger that finds it cleared finds the connected task.
  std::atomic<bool> holding{false};
  const SysLogNg* owner = nullptr;  // the task that holds them
  std::deque<HeldLine> lines;
  size_t bytes = 0;
  uint32_t dropped = 0;
};

HeldLines& heldLines() {
  static HeldLines held;
  return held;
}

void beginHolding(const SysLogNg* owner) {
  HeldLines& held = heldLines();
  std::lock_guard<std::mutex> hold(held.lock);
  if (held.holding.load() && held.owner != owner) return;
  held.owner = owner;
  held.holding.store(true);
}

// Ends the owner's holding and empties the store; the lines dropped and left unsent.
uint32_t endHolding(const SysLogNg* owner) {
  HeldLines& held = heldLines();
  std::lock_guard<std::mutex> hold(held.lock);
  if (held.owner != owner) return 0;
  held.owner = nullptr;
  held.holding.store(false);
  const uint32_t lost = held.dropped + static_cast<uint32_t>(held.lines.size());
  held.lines.clear();
  held.bytes = 0;
  held.dropped = 0;
  return lost;
}

// True when the line was taken (held, or dropped beyond the bound) because the task is waiting for the key.
bool holdLine(int priority, const char* tag, int lineNumber, std::string_view text) {
  HeldLines& held = heldLines();
  if (!held.holding.load()) return false;
  const SysLogNg::Stamp stamp{getTicks(), wallClockNow(), currentTaskId()};
  std::lock_guard<std::mutex> hold(held.lock);
  if (!held.holding.load()) return false;
  // What goes out of a line is at most LINE_SIZE bytes, header included.
  text = text.substr(0, SysLogNg::LINE_SIZE);
  const std::string_view name = tag ? tag : "";
  const size_t size = sizeof(HeldLine) + name.size() + text.size();
  if (held.bytes + size > SysLogNg::HELD_BYTES) {
    ++held.dropped;
    return true;
  }
  held.lines.push_back(HeldLine{priority, std::string(name), lineNumber, std::string(text), stamp});
  held.bytes += size;
  return true;
}

bool pairPresent(int keyKind, int certificateKind) {
  return access(rootPath(CertFileTable[keyKind]).c_str(), F_OK) == 0 &&
         access(rootPath(CertFileTable[certificateKind]).c_str(), F_OK) == 0;
}

// A TLS connection presents the device's key, which a first start is still making: no pair yet, a generation on.
bool deviceKeyInTheMaking() {
  if (!isOn("syslogng_ssl")) return false;
  const int state = certGenState();
  if (state != CERTGEN_REQUESTED && state != CERTGEN_GENERATING) return false;
  return !pairPresent(CK_IMPORTED_KEY, CK_IMPORTED) && !pairPresent(CK_OWN_KEY, CK_OWN);
}

}  // namespace

int formatSyslogHeader(const SyslogHeaderInput& in, char* out, int size) {
  if (size <= 0) return 0;
  int used = 0;
  auto add = [&](int written) { used += clampedLength(written, size - used); };
  struct tm fields;
  const unsigned seconds = static_cast<unsigned>(in.ticks / 100);
  const unsigned hundredths = static_cast<unsigned>(in.ticks % 100);
  if (!in.ietf) {
    add(snprintf(out, size, "<%d>", in.priority));
    if (in.now != -1 && localTime(in.now, &fields)) used += strftime(out + used, size - used, "%h %e %T ", &fields);
    // Outside a task the id is 0 (the task table gives -1 there).
    add(snprintf(out + used, size - used, "%s %s:% 3d:%7u.%02u| ", in.deviceName, in.tag, std::max(in.taskId, 0),
                 seconds, hundredths));
    return used;
  }
  add(snprintf(out, size, "<%d>1", in.priority));
  if (in.now != -1 && gmtime_r(&in.now, &fields))
    add(snprintf(out + used, size - used, " %04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900,
                 fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec));
  else
    add(snprintf(out + used, size - used, " -"));
  add(snprintf(out + used, size - used, " %s %s", in.address, in.tag));
  if (in.taskId > 0)
    add(snprintf(out + used, size - used, " %d", in.taskId));
  else
    add(snprintf(out + used, size - used, " -"));
  add(snprintf(out + used, size - used, " ID%u - ", in.messageId));
  return used;
}

int appendEscapedLine(char* out, int used, int size, std::string_view text) {
  if (size < 3 || used > size - 3) used = size < 3 ? 0 : size - 3;
  size_t length = text.size();
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length > 0 && text[length - 1] == '\r') --length;
  const int room = size - 3;  // CR LF and the terminator
  text = text.substr(0, length);
  for (size_t i = 0; i < length;) {
    const size_t control = controlLength(text, i);
    const int need = control ? 4 * static_cast<int>(control) : 1;
    if (used + need > room) break;
    if (!control) {
      out[used++] = text[i++];
      continue;
    }
    for (size_t k = 0; k < control; ++k, ++i)
      used += snprintf(out + used, 5, "#%03o", static_cast<unsigned char>(text[i]));
  }
  out[used++] = '\r';
  out[used++] = '\n';
  out[used] = 0;
  return used;
}

SysLogNg::SysLogNg() : Task("SysLogNg") {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&lineLock_, &attributes);
  pthread_mutexattr_destroy(&attributes);
  lineBuffer_[0] = 0;
}

SysLogNg::~SysLogNg() {
  {
    std::unique_lock<std::shared_mutex> hold(instanceLock());
    SysLogNg* self = this;
    syslogInstance.compare_exchange_strong(self, nullptr);
    self = this;
    syslogTask.compare_exchange_strong(self, nullptr);
  }
  linesDropped_.fetch_add(endHolding(this));
  char line[LINE_SIZE];
  snprintf(line, sizeof line, "### %s %s time to go\r\n", deviceIdentity().product_name, paramIpAddr().c_str());
  sendLine(ANNOUNCE_PRIORITY, deviceName(), 0, line, 0);
  std::unique_ptr<TcpConnection> old = takeConnection();
  if (old) old->close();
  old.reset();
  setState(SYSLOG_DONE);
  pthread_mutex_destroy(&lineLock_);
}

uint32_t SysLogNg::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NET_CHANGED) reconnect_.store(true);
  return msg.flags;
}

std::unique_ptr<TcpConnection> SysLogNg::takeConnection() {
  LineLock hold(&lineLock_);
  return std::move(connection_);
}

void SysLogNg::run() {
  syslogTask.store(this);
  reconnect_.store(true);
  // A failed attempt is repeated RECONNECT_TICKS after it, however many messages come meanwhile: every settings
  // save sends one, and a server that refuses the handshake would otherwise be tried again at each of them.
  uint64_t retryAt = 0;
  for (;;) {
    // A save that changed our settings is not a retry: the server as corrected is tried at once, also when the
    // save came during an attempt, whose wait took the save's message.
    if (reconnect_.load() || settingsChanged.load()) {
      // Ending here leaves a live connection to the destructor, which says farewell over it.
      if (!wanted()) return;
      if (settingsChanged.exchange(false)) retryAt = 0;
      if (getTicks() >= retryAt) {
        std::unique_ptr<TcpConnection> old = takeConnection();
        if (old) old->close();
        old.reset();
        const bool connected = connect();
        reconnect_.store(!connected);
        retryAt = connected ? 0 : getTicks() + RECONNECT_TICKS;
      }
    }
    const uint64_t now = getTicks();
    const int64_t wait = reconnect_.load() && retryAt > now ? static_cast<int64_t>(retryAt - now) : RECONNECT_TICKS;
    if (waitFor(wait) == WAIT_FAILED) return;
  }
}

bool SysLogNg::connect() {
  if (!connectOnce()) {
    linesDropped_.fetch_add(endHolding(this));
    return false;
  }
  return sendHeldLines();
}

bool SysLogNg::waitForDeviceKey() {
  if (!deviceKeyInTheMaking()) return true;
  beginHolding(this);
  const uint64_t until = getTicks() + KEY_WAIT_TICKS;
  while (wanted() && deviceKeyInTheMaking()) {
    const uint64_t now = getTicks();
    if (now >= until) break;
    if (waitFor(std::min<int64_t>(KEY_POLL_TICKS, static_cast<int64_t>(until - now))) == WAIT_FAILED) return false;
  }
  return true;
}

bool SysLogNg::sendHeldLines() {
  HeldLines& held = heldLines();
  for (;;) {
    std::deque<HeldLine> batch;
    {
      std::lock_guard<std::mutex> hold(held.lock);
      if (held.owner != this || held.lines.empty()) {
        syslogInstance.store(this);
        if (held.owner == this) {
          held.owner = nullptr;
          held.holding.store(false);
          linesDropped_.fetch_add(held.dropped);
          held.dropped = 0;
          held.bytes = 0;
        }
        return true;
      }
      // Sent outside the lock: loggers keep adding to the store meanwhile, behind these.
      batch.swap(held.lines);
      held.bytes = 0;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const HeldLine& line = batch[i];
      if (sendStamped(line.priority, line.tag.c_str(), line.lineNumber, line.text, line.stamp) <= 0) {
        linesDropped_.fetch_add(static_cast<uint32_t>(batch.size() - i - 1) + endHolding(this));
        return false;
      }
    }
  }
}

bool SysLogNg::connectOnce() {
  setState(SYSLOG_CONNECT);
  if (!waitForDeviceKey()) return false;
  const std::string server = text("syslogng_srv");
  IpAddress address;
  if (server.empty() || !address.resolve(server.c_str())) {
    setState(SYSLOG_RESOLVE_ERROR);
    return false;
  }
  const int vlan = managementVlanOn() ? intValue("ip4vlan_mgmt_id", 1) : -1;
  auto conn = std::make_unique<TcpConnection>(this, activeInterface, vlan);
  bool ok = conn->open(address.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0) != 0;
  if (ok && vlan >= 0) ok = conn->bind_to_iface() != 0;
  if (ok) {
    conn->peer = address;
    conn->peer.setPort(htons(static_cast<uint16_t>(intValue("syslogng_port", 514))));
    ok = conn->connectTo(CONNECT_TICKS, false, server.c_str()) != 0;
  }
  if (!ok) {
    conn->close();
    setState(SYSLOG_CONNECT_ERROR);
    return false;
  }
  if (isOn("syslogng_ssl")) {
    setState(SYSLOG_TLS_CONNECT);
    conn->ssl = tlsConnect(conn.get(), server.c_str());
    if (!conn->ssl) {
      conn->close();
      setState(SYSLOG_TLS_ERROR);
      return false;
    }
  }
  {
    LineLock hold(&lineLock_);
    connection_ = std::move(conn);
  }
  return announce();
}

bool SysLogNg::announce() {
  const DeviceIdentity& identity = deviceIdentity();
  const std::string address = paramIpAddr();
  char line[LINE_SIZE];
  snprintf(line, sizeof line, "### SysLogNg %s %s alive:%s restarts:%d/%d\r\n", identity.default_name,
           address.c_str(), formatUptime(getTicks(), false).c_str(), paramLife(), kickOffCount);
  if (sendLine(ANNOUNCE_PRIORITY, identity.default_name, 0, line, 0) <= 0) return false;
  snprintf(line, sizeof line, "### %s SN:%s dbg:%08x HW:%d.%d FW:%d SW:%d.%d.%d\r\n", identity.product_name,
           serialNumberText(identity).c_str(), paramDebugflags(), identity.hw_major, identity.hw_minor,
           firmwareNumber, softwareMajor(), softwareMinor(), softwareBuild());
  return sendLine(ANNOUNCE_PRIORITY, identity.default_name, 0, line, 0) > 0;
}

int SysLogNg::sendLine(int priority, const char* tag, int lineNumber, const char* text, int length) {
  return sendStamped(priority, tag, lineNumber, lineText(text, length), Stamp{getTicks(), wallClockNow(), currentTaskId()});
}

int SysLogNg::sendStamped(int priority, const char* tag, int lineNumber, std::string_view text, const Stamp& stamp) {
  LineLock hold(&lineLock_, SEND_TICKS);
  if (hold.result() == EDEADLK) {
    fprintf(stderr, "SyslogNg %s recurcive STOP\n", "goIn");
    linesDropped_.fetch_add(1);
    return 0;
  }
  if (hold.result() != 0) {
    linesDropped_.fetch_add(1);
    return 0;
  }
  if (!connection_) return 0;

  const uint64_t t = stamp.ticks;
  SyslogHeaderInput in;
  in.ietf = isOn("syslogng_ietf");
  in.priority = priority;
  in.tag = tag ? tag : "";
  in.deviceName = deviceName();
  const std::string address = paramIpAddr();
  in.address = address.c_str();
  in.now = stamp.now;
  in.ticks = t;
  in.taskId = stamp.taskId;
  in.messageId = linesSent_.load();
  int used = formatSyslogHeader(in, lineBuffer_, LINE_SIZE);
  setState(SYSLOG_WORKING);
  used += clampedLength(snprintf(lineBuffer_ + used, LINE_SIZE - used, "%02d % 4d: ", static_cast<int>(t % 100),
                                 lineNumber),
                        LINE_SIZE - used);
  used = appendEscapedLine(lineBuffer_, used, LINE_SIZE, text);

  const int written = connection_->writeWhole(lineBuffer_, used, SEND_TICKS);
  if (written == used) {
    linesSent_.fetch_add(1);
    return written;
  }
  // The connection is shut down by the failed write; the run loop replaces it within RECONNECT_TICKS.
  linesDropped_.fetch_add(1);
  setState(SYSLOG_LOST);
  reconnect_.store(true);
  SysLogNg* self = this;
  syslogInstance.compare_exchange_strong(self, nullptr);
  return written > 0 ? 0 : written;
}

int sendToRemoteSyslog(int priority, const char* tag, int lineNumber, const char* text, int length) {
  if (holdLine(priority, tag, lineNumber, lineText(text, length))) return 0;
  std::shared_lock<std::shared_mutex> hold(instanceLock());
  SysLogNg* instance = syslogInstance.load();
  if (!instance) return 0;
  return instance->sendLine(priority, tag, lineNumber, text, length);
}

bool startSysLogNg(bool force) {
  if (force) servicesStarted.store(true);
  if (!servicesStarted.load()) return false;
  if (!wanted()) return false;
  fprintf(stderr, "SysLog %s is born...\n", currentTaskName());
  setState(SYSLOG_INIT);
  auto* task = new SysLogNg();
  // The lines of the start-up that follow wait with the task for the device's first key.
  if (deviceKeyInTheMaking()) beginHolding(task);
  if (task->start(32 * 1024) < 0) {
    endHolding(task);
    return false;
  }
  return true;
}

void syslogSettingsChanged() { settingsChanged.store(true); }

int sysLogNgState() { return sysLogNgStates.state.load(); }

const char* sysLogNgStateText(time_t* since) {
  static const char* const texts[] = {"PreInit",
                                      "Init",
                                      "Resolve server",
                                      "Error resolve server",
                                      "Connect to host",
                                      "Error connect to host",
                                      "SSL Connect to host",
                                      "Error SSL connect to host",
                                      "working",
                                      "Error connection lost",
                                      "Done"};
  const int state = sysLogNgStates.state.load();
  if (state < 0 || state > SYSLOG_DONE) {
    if (since) *since = 0;
    return getmuText("sysLogNg state error");
  }
  if (since) *since = sysLogNgStates.stateTime.load();
  return getmuText(texts[state]);
}

uint32_t sysLogNgLinesSent() {
  std::shared_lock<std::shared_mutex> hold(instanceLock());
  const SysLogNg* task = syslogTask.load();
  return task ? task->linesSent() : 0;
}
