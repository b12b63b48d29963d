/*
 * Drives the supplicant through its control sockets and carries its results into the parameters,
 * the LED and the scan list. The WLan task holds the attached socket and hands events to handlers
 * by prefix, while WpaCfg, WpaWps and the scan refresh open sockets of their own. Commands go
 * through wpaRequest, which can set aside events that arrive before a reply; WLan::run dispatches
 * those before it reads on. After a push-button exchange, the connected handler stores the
 * credential and starts a shut-down. The WPS state, the last BSSID and the scan list are shared,
 * hence the atomic and the mutexes.
 */
#include "net/wlan.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/shutdown.h"
#include "maint/certs.h"
#include "net/ipv4config.h"
#include "net/wpawire.h"
#include "net/wpscred.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "usb/gpio.h"

namespace {

// A tick is 10 ms, as the usleep in openRetrying shows: 100 ticks are one second to send, 400 are
// four seconds for the reply.
constexpr int writeWaitTicks = 100;
constexpr int replyWaitTicks = 400;
constexpr size_t maxSetNetwork = 256;
constexpr size_t eventSize = 1024;
constexpr size_t bssReplySize = 4096;
// Far more than a scan ever finds: a supplicant that never says EOF does not keep the event task forever.
constexpr int maxScanEntries = 256;

// 0 when no exchange runs, 1 once WpaWps has started one, 2 when a credential has arrived and
// waits for the connection.
std::atomic<int> wpsStateWord{0};

// Guards connectedBssid, which the connected handler writes and lastConnectedBssid reads.
std::mutex connectedLock;
std::string connectedBssid;

Param* param(const char* name) { return paramTable().find(name); }

// A missing parameter and one without a value both read as empty.
std::string paramText(const char* name) {
  Param* p = param(name);
  return p && p->hasValue() ? p->savedText() : std::string();
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// An empty file counts the same as a missing one.
bool fileNotEmpty(const char* devicePath) {
  FILE* file = fopen(rootPath(devicePath).c_str(), "rb");
  if (!file) return false;
  const bool some = fgetc(file) != EOF;
  fclose(file);
  return some;
}

// Mode 0 is set without a usable connection, 1 when joined ad hoc, 2 when joined to the configured
// access point, 3 while a push-button exchange runs.
void setLed(int mode) { gpioDevice().setWlanLed(mode); }

// Tests 17 characters with colons at 2, 5, 8, 11 and 14. A shorter string fails at its terminator,
// so nothing is read past it.
bool isMacText(const char* text) {
  for (int i = 0; i < 17; ++i) {
    const bool colon = i % 3 == 2;
    if (colon ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The value of the first line "key=..." of a reply, at most max bytes; empty when there is none.
std::string replyField(const char* reply, size_t length, const char* key, size_t max) {
  const std::string text(reply, length);
  // The leading newline ties the key to the start of a line: without it, "ssid" would be found
  // inside "bssid=".
  const std::string wanted = std::string("\n") + key + "=";
  size_t at = std::string("\n" + text).find(wanted);
  if (at == std::string::npos) return std::string();
  // For "ssid=Home" the match is at 0 and the wanted text has 6 characters, so at becomes 5, the
  // "H".
  at += wanted.size() - 1;  // the search ran on the text with a newline in front
  const size_t end = text.find('\n', at);
  std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (value.size() > max) value.resize(max);
  return value;
}

}  // namespace
// ---- control requests ----

int wpaRequest(Connection* connection, const char* command, size_t length, char* reply, size_t size,
               std::vector<std::string>* events) {
  // The result is -1 when the command was not sent, -2 when it was sent but no reply came, else
  // the reply's length, which may be 0. The reply is not terminated.
  if (connection->fd < 0) return -1;
  int err = 0;
  if (connection->wait4write(writeWaitTicks, &err) != 1 || err != 0) return -1;
  if (send(connection->fd, command, length, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(length)) return -1;
  // One deadline covers the whole wait, so a stream of events cannot prolong it.
  const uint64_t deadline = getTicks() + replyWaitTicks;
  for (;;) {
    // Signed, because a deadline already passed would otherwise become a huge wait.
    const int64_t left = static_cast<int64_t>(deadline) - static_cast<int64_t>(getTicks());
    if (left <= 0) return -2;
    if (connection->wait4read(left, &err) != 1) return -2;
    const ssize_t n = recv(connection->fd, reply, size, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -2;
    }
    // An event that arrives on an attached connection before the reply is not the reply.
    if (n > 0 && reply[0] == '<') {
      // At most 16 events are kept, each cut to eventSize; without a list they are dropped.
      if (events && events->size() < 16) events->emplace_back(reply, std::min<size_t>(static_cast<size_t>(n), eventSize));
      continue;
    }
    return static_cast<int>(n);
  }
}

int wpaCommandOk(Connection* connection, const char* command) {
  char reply[16];
  const int n = wpaRequest(connection, command, strlen(command), reply, sizeof reply);
  // Only exactly "OK" and a newline counts. A longer reply is cut to 16 bytes and fails the length
  // test.
  return n == 3 && memcmp(reply, "OK\n", 3) == 0 ? 0 : -1;
}

int wpaSetNetwork(Connection* connection, const char* id, const char* format, ...) {
  char command[maxSetNetwork + 1];
  const int head = snprintf(command, sizeof command, "SET_NETWORK %s ", id);
  if (head < 0 || static_cast<size_t>(head) >= sizeof command) return -1;
  va_list args;
  va_start(args, format);
  const int value = vsnprintf(command + head, sizeof command - head, format, args);
  va_end(args);
  // A command that is too long is refused, since a cut value would be a wrong setting. With id "0"
  // the head takes 14 characters, which leaves 242 for the setting.
  if (value < 0 || static_cast<size_t>(head + value) > maxSetNetwork) return -1;
  return wpaCommandOk(connection, command);
}

WpaControl::~WpaControl() { close(); }

int WpaControl::open(const char* socketPath) {
  // Reopening drops the previous socket and its file first.
  close();
  if (!connection_.open_unix(nullptr)) return 0;
  sockaddr_un bound;
  socklen_t size = sizeof bound;
  // The local path is kept so that close() can remove it. A socket without a name reports only the
  // family and leaves the path empty; strnlen is used because sun_path need not be terminated.
  if (getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 && size > sizeof(sa_family_t))
    boundPath_.assign(bound.sun_path, strnlen(bound.sun_path, sizeof bound.sun_path));
  if (connection_.connect_unix(socketPath)) return 1;
  close();
  return 0;
}

int WpaControl::openRetrying(const char* socketPath, int tries, int pauseTicks) {
  for (int i = 0; i < tries; ++i) {
    // Pauses fall only between tries: 10 tries with 100 ticks wait about nine seconds in all.
    if (i > 0) {
      Task* self = currentTask();
      if (self) self->waitFor(pauseTicks);
      else usleep(pauseTicks * 10000);
    }
    if (open(socketPath)) return 1;
  }
  return 0;
}

void WpaControl::close() {
  connection_.close();
  // Closing a Unix socket leaves its file in place, so it is unlinked here. Clearing the path
  // afterwards makes a second close() harmless.
  if (!boundPath_.empty()) unlink(boundPath_.c_str());
  boundPath_.clear();
}

// ---- the network block ----

// ---- the network block ----

WlanNetworkSettings readNetworkSettings(bool wireless) {
  WlanNetworkSettings s;
  s.wireless = wireless;
  // The four selector settings read "---" when they have no value; the other texts stay empty.
  auto key = [](const char* name) {
    std::string k = paramText(name);
    return k.empty() ? std::string("---") : k;
  };
  s.authType = key("auth_typ");
  s.authInner = key("auth_intern");
  s.authOuter = key("auth_extern");
  s.encryption = key("wifi_encrypt");
  s.authName = paramText("auth_name");
  s.authPassword = paramText("auth_pwd");
  s.anonymousName = paramText("auth_ano_name");
  s.addon = paramText("auth_wpa_addon");
  s.ssid = paramText("wifi_name");
  s.adhoc = same(paramText("wifi_mode"), "adhoc");
  s.channel = atoi(paramText("wifi_channel").c_str());
  s.roaming = paramread::isOn("wifi_roaming");
  // The parameter names count from 1 and the array from 0: wifi_wkey1 goes to wepKeys[0].
  // wifi_keyid counts from 0 like the array.
  for (int i = 0; i < 4; ++i) s.wepKeys[i] = paramText(("wifi_wkey" + std::to_string(i + 1)).c_str());
  s.wepKeyId = atoi(paramText("wifi_keyid").c_str());
  s.psk = paramText("wifi_psk");
  s.rootCert = fileNotEmpty("/etc/certs/cert_root.pem");
  s.clientCert = fileNotEmpty("/etc/certs/cert_fsrv.pem");
  s.privateKey = fileNotEmpty("/etc/certs/cert_fpkey.pem");
  // Only TLS takes its identity from a certificate, the cn of number 4. Both must load before it
  // is asked for; otherwise tlsIdentity stays as it was.
  if (same(s.authType, "TLS") && loadCertInfo(3, nullptr, -1) && loadCertInfo(4, nullptr, -1)) {
    char cn[256] = "";
    if (getCertVariable(4, "cn", cn, sizeof cn) > 0) s.tlsIdentity = cn;
  }
  return s;
}

// ---- the shared state of the WLAN network ----

int wpsState() { return wpsStateWord.load(); }
void setWpsState(int state) { wpsStateWord.store(state); }

// Without an interface, the wireless flag picks wlan0 or eth0. The network record sits in a shared
// pointer because WpaCfg works on it too.
WLan::WLan(int wireless, NetInterface* interface)
    : Task("WLan"),
      wireless_(wireless != 0),
      interface_(interface ? interface : (wireless ? &wlan0Interface : &eth0Interface)),
      attached_(this),
      network_(std::make_shared<WlanNetwork>()) {}

WLan::~WLan() = default;

void WLan::addHandler(const char* prefix, Handler handler, void* context) {
  // Inserted at the front, so the handler added last runs first.
  handlers_.insert(handlers_.begin(), Entry{prefix, handler, context});
}

// Every handler whose prefix matches is run, not just the first. The length test keeps memcmp
// within a short event.
void WLan::dispatch(const char* text, size_t length) {
  for (const Entry& entry : handlers_)
    if (length >= entry.prefix.size() && memcmp(text, entry.prefix.data(), entry.prefix.size()) == 0)
      entry.handler(this, text, length, entry.context);
}

namespace {

void ledOff(WLan*, const char*, size_t, void*) { setLed(0); }
void wpsReceived(WLan*, const char*, size_t, void*) { setWpsState(2); }
// Both a timeout and a failure put the exchange back to its starting state.
void wpsEnded(WLan*, const char*, size_t, void*) {
  setLed(0);
  setWpsState(0);
}

}  // namespace

void WLan::run() {
  // The task ends here when the socket stays unreachable through all ten tries.
  if (!attached_.openRetrying(socketPath(), 10, 100)) return;
  addHandler("<3>CTRL-EVENT-SCAN-RESULTS", wlanScanRefresh, nullptr);
  // This handler gets the attached connection as its context, because it sends a request of its
  // own on it.
  addHandler("<3>CTRL-EVENT-CONNECTED", wlanConnected, attached());
  addHandler("<3>CTRL-EVENT-DISCONNECTED", ledOff, nullptr);
  addHandler("<3>WPS-CRED-RECEIVED", wpsReceived, nullptr);
  addHandler("<3>WPS-TIMEOUT", wpsEnded, nullptr);
  addHandler("<3>WPS-FAIL", wpsEnded, nullptr);
  char reply[eventSize];
  // Events that overtake the reply to ATTACH land in deferred_ and are dispatched first in the
  // loop.
  wpaRequest(attached(), "ATTACH", 6, reply, sizeof reply, &deferred_);
  char event[eventSize + 1];
  for (;;) {
    // Emptied before waiting, since wait4read knows nothing of events already taken off the
    // socket.
    while (!deferred_.empty()) {
      // Copied and removed before the dispatch, because a handler may append to deferred_ while it
      // runs.
      const std::string next = deferred_.front();
      deferred_.erase(deferred_.begin());
      dispatch(next.c_str(), next.size());
    }
    if (attached()->wait4read(200) != 1) continue;
    const ssize_t n = recv(attached()->fd, event, eventSize, MSG_DONTWAIT);
    if (n < 0) {
      // A supplicant that went away refuses until it is back; that is no reason to spin.
      if (errno != EAGAIN && errno != EINTR) waitFor(100);
      continue;
    }
    // The array has one byte more than recv may fill, so there is room for the terminator.
    event[n] = '\0';
    dispatch(event, static_cast<size_t>(n));
  }
}

// ---- the connected handler ----

namespace {

// Copies the credential field by field: the lengths the record claims are never trusted beyond its arrays.
struct WpsCredential {
  std::string ssid;
  uint16_t auth = 0;
  uint16_t encr = 0;
  int keyIndex = 0;
  std::string key;
};

WpsCredential copyCredential(const WpsCredentialRecord& record) {
  WpsCredential c;
  // The length is passed explicitly, so an SSID needs no terminator and may contain zero bytes.
  c.ssid.assign(reinterpret_cast<const char*>(record.ssid), std::min<size_t>(record.ssid_len, sizeof record.ssid));
  c.auth = record.auth_type;
  c.encr = record.encr_type;
  c.keyIndex = record.key_idx;
  c.key.assign(reinterpret_cast<const char*>(record.key), std::min<size_t>(record.key_len, sizeof record.key));
  return c;
}

// Null for a pair that is not listed; storeCredential then leaves wifi_encrypt alone. For example,
// auth 0x0020 with encr 0x0008 gives "AESTKIP2".
const char* credentialEncryption(const WpsCredential& c) {
  const char* result = nullptr;
  if (c.encr == 0x0001) result = "---";
  if (c.auth == 0x0001 && c.encr == 0x0002) result = "WepOpen";
  if (c.auth == 0x0004 && c.encr == 0x0002) result = "WepShared";
  if ((c.auth == 0x0002 || c.auth == 0x0008) && (c.encr == 0x0004 || c.encr == 0x0008)) result = "AESTKIP";
  if ((c.auth == 0x0010 || c.auth == 0x0020) && (c.encr == 0x0004 || c.encr == 0x0008)) result = "AESTKIP2";
  return result;
}

// False when the parameter does not exist or does not accept the value.
bool setParam(const char* name, const std::string& value) {
  Param* p = param(name);
  return p && p->set(value.c_str(), static_cast<int>(value.size())) == 0;
}

// The credential into the parameters: false when it cannot be stored whole (then nothing is committed).
bool storeCredential(const WpsCredential& c) {
  // Parameters are lines of text: a name or key with control characters would not come back the same.
  if (!wpaPrintable(c.ssid) || !wpaPrintable(c.key)) return false;
  setParam("wifi_mode", "infra");
  setParam("wifi_name", c.ssid);
  if (const char* encryption = credentialEncryption(c)) setParam("wifi_encrypt", encryption);
  // Key index 1 sets wifi_keyid to "1" and puts the key into wifi_wkey2. An index outside 0 to 3
  // has no parameter and is skipped.
  if (c.encr == 0x0002 && c.keyIndex >= 0 && c.keyIndex <= 3) {
    setParam("wifi_keyid", std::to_string(c.keyIndex));
    setParam(("wifi_wkey" + std::to_string(c.keyIndex + 1)).c_str(), c.key);
  }
  if (c.auth == 0x0002 || c.auth == 0x0020) setParam("wifi_psk", c.key);
  paramTable().commitAndSave();
  return true;
}

void applyWpsCredential(const std::string& connectedSsid) {
  WpsCredentialRecord record;
  // Cleared first, so that a field the hand-off does not fill reads as zero or empty.
  memset(&record, 0, sizeof record);
  wps_cred_handoff_get(&record);
  const WpsCredential credential = copyCredential(record);
  // A credential is stored only when the network just joined is the one it belongs to.
  if (connectedSsid != credential.ssid) {
    printf("ERR: Connected not to desired AP\n");
  } else if (!storeCredential(credential)) {
    printf("ERR: WPS credential not usable\n");
  } else {
    startShutDown(1);
  }
  // Reset on every outcome, so a later connection does not apply the credential again.
  setWpsState(0);
}

}  // namespace

void wlanConnected(WLan* task, const char* text, size_t length, void* context) {
  // A new connection may lead to another network, so the address is renewed, and the gratuitous
  // ARP tells the neighbours where the present address now is.
  TaskMessage renew = {0, MSG_RENEW_ADDRESS, 0, 0};
  TaskTable::postByName("Bootp", renew);
  if (auto* address = dynamic_cast<Ip4Address*>(param("ip_addr")))
    sendGratuitousArp(task->interface(), address->value());

  std::string ssid;
  const std::string event(text, length);
  const size_t at = event.find("Connection to ");
  // "Connection to " has 14 characters. Finding it means the event is at least at + 14 long, so
  // the unsigned subtraction cannot wrap.
  if (at != std::string::npos && event.size() - (at + 14) >= 30 && isMacText(event.c_str() + at + 14)) {
    const std::string bssid = event.substr(at + 14, 17);
    {
      // Held only for the assignment, not during the request below, which can take seconds.
      std::lock_guard<std::mutex> guard(connectedLock);
      connectedBssid = bssid;
    }
    const std::string command = "BSS " + bssid;
    char reply[bssReplySize + 1];
    // This runs on the attached connection, so events may come before the reply. They go to the
    // task's deferred list, and run() dispatches them after this handler returns.
    const int n = wpaRequest(static_cast<Connection*>(context), command.c_str(), command.size(), reply, bssReplySize,
                             task->deferredEvents());
    if (n > 0) ssid = replyField(reply, static_cast<size_t>(n), "ssid", 99);
  }
  printf("Connected to %s\n", ssid.c_str());

  // Done before the name is compared, so that the test below sees a wifi_name the credential has
  // just set.
  if (wpsState() == 2) applyWpsCredential(ssid);

  // When the BSS request failed, ssid is empty and does not match a configured name, so the LED
  // goes off.
  if (ssid != paramText("wifi_name")) {
    setLed(0);
    return;
  }
  if (same(paramText("wifi_mode"), "adhoc")) {
    setLed(1);
    return;
  }
  setLed(2);
  if (paramread::isOn("btn_wps_pbc")) {
    setParam("btn_wps_pbc", "off");
  }
}

// ---- the scan list ----

namespace {

std::mutex scanListMutex;

}  // namespace

void wlanScanRefresh(WLan* task, const char*, size_t, void*) {
  // A connection of its own keeps the many replies apart from the event stream. If it cannot be
  // opened, the old list stays.
  WpaControl control(task);
  if (!control.open(task->socketPath())) return;
  std::vector<WlanScanEntry> fresh;
  std::unique_ptr<char[]> reply(new char[bssReplySize]);
  // Asks "BSS 0", "BSS 1" and so on until the supplicant has no more; no reply or an empty one
  // also ends the loop, and the entries read so far are kept.
  for (int i = 0; i < maxScanEntries; ++i) {
    const std::string command = "BSS " + std::to_string(i);
    const int n = wpaRequest(control.connection(), command.c_str(), command.size(), reply.get(), bssReplySize);
    if (n <= 0 || (n >= 3 && memcmp(reply.get(), "EOF", 3) == 0) || (n >= 4 && memcmp(reply.get(), "FAIL", 4) == 0))
      break;
    fresh.emplace_back();
    parseScanEntry(reply.get(), static_cast<size_t>(n), &fresh.back());
  }
  // The list is built aside and swapped in: the web page never waits for the supplicant's answers.
  lockScanList(1);
  // The swap is short, and the old entries are freed with fresh on return, after the mutex is
  // released.
  wlanScanList().swap(fresh);
  lockScanList(0);
}

std::vector<WlanScanEntry>& wlanScanList() {
  // Created on the first call, so no order of static initialisation matters.
  static std::vector<WlanScanEntry> list;
  return list;
}

void lockScanList(int lock) {
  // A std::mutex is not recursive: a task that already holds the list must not lock it again, and
  // the one that locked it must release it.
  if (lock) scanListMutex.lock();
  else scanListMutex.unlock();
}

// ---- "WpaCfg" ----

WpaCfg::WpaCfg(WLan* wlan, int mode)
    : Task("WpaCfg"), wireless_(wlan->wireless()), network_(wlan->network()), mode_(mode) {}

void WpaCfg::run() {
  // Three seconds pass before the supplicant is configured; any mode but 0 then ends without doing
  // anything.
  waitFor(300);
  if (mode_ == 0) configureNetwork(wireless_, network_.get(), this);
}

int configureNetwork(bool wireless, WlanNetwork* network, Task* owner) {
  setLed(0);
  const WlanNetworkSettings settings = readNetworkSettings(wireless);
  std::vector<WpaStep> steps;
  // The steps are worked out before the socket is opened, so unusable settings add no network.
  if (!wpaNetworkSteps(settings, &steps)) {
    printf("ERR: WLAN settings can not be given to the supplicant\n");
    return -1;
  }
  WpaControl control(owner);
  if (!control.openRetrying(wireless ? wlanControlSocket : wiredControlSocket, 10, 100)) return -1;
  Connection* connection = control.connection();
  char reply[64];
  const int n = wpaRequest(connection, "ADD_NETWORK", 11, reply, sizeof reply - 1);
  if (n <= 0) return -1;
  std::string id(reply, static_cast<size_t>(n));
  // The reply is the new network's number and a newline: "0\n" becomes "0".
  id = id.substr(0, id.find('\n'));
  // The id goes into every later command: only a number is one.
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) return -1;
  {
    // The block releases the lock before the commands below, each of which may wait for seconds.
    std::lock_guard<std::mutex> guard(network->lock);
    network->id = id;
    network->ssid = settings.ssid;
    network->adhoc = settings.adhoc;
  }
  for (const WpaStep& step : steps) {
    // Passed through "%s" so that a percent sign in a name or password is not taken as a format.
    const int rc = step.setNetwork ? wpaSetNetwork(connection, id.c_str(), "%s", step.text.c_str())
                                   : wpaCommandOk(connection, step.text.c_str());
    if (rc != 0) return -1;
  }
  // Enabled last, so that the supplicant does not try to connect with half the settings;
  // configured is set only after this succeeds.
  if (wpaCommandOk(connection, ("ENABLE_NETWORK " + id).c_str()) != 0) return -1;
  std::lock_guard<std::mutex> guard(network->lock);
  network->configured = true;
  return 0;
}

// ---- "WpaWps" ----

WpaWps::WpaWps(int mode, uint32_t pin) : Task("WpaWps"), mode_(mode), pin_(pin) {}

void WpaWps::run() {
  if (mode_ != 1 || !paramread::isOn("btn_wps_pbc")) return;
  WpaControl control(this);
  if (!control.open(wlanControlSocket)) return;
  char reply[16];
  // The outcome of this command is not looked at; only the answer to WPS_PBC decides whether the
  // exchange counts as started.
  wpaRequest(control.connection(), "AP_SCAN 1", 9, reply, sizeof reply);
  if (wpaCommandOk(control.connection(), "WPS_PBC") != 0) return;
  setLed(3);
  setWpsState(1);
}

// The BSSID of the last connection, for the pages when the adapter does not tell.
std::string lastConnectedBssid() {
  // The copy for the caller is made while the lock is held, so it cannot be half of an old address
  // and half of a new one.
  std::lock_guard<std::mutex> guard(connectedLock);
  return connectedBssid;
}
