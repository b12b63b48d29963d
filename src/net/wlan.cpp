#include "net/wlan.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <algorithm>
#include <memory>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/shutdown.h"
#include "maint/certs.h"
#include "net/ipv4config.h"
#include "net/wpscred.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/gpio.h"

namespace {

constexpr int writeWaitTicks = 100;
constexpr int replyWaitTicks = 400;
constexpr size_t maxSetNetwork = 256;
constexpr size_t eventSize = 1024;
constexpr size_t bssReplySize = 4096;
// Far more than a scan ever finds: a supplicant that never says EOF does not keep the event task forever.
constexpr int maxScanEntries = 256;
constexpr size_t maxScanField = 256;

std::atomic<int> wpsStateWord{0};

std::mutex connectedLock;
std::string connectedBssid;

Param* param(const char* name) { return paramTable().find(name); }

std::string paramText(const char* name) {
  Param* p = param(name);
  return p && p->hasValue() ? p->savedText() : std::string();
}

bool paramOn(const char* name) {
  Param* p = param(name);
  return p && p->isOn();
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool anyOf(const std::string& key, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (same(key, k)) return true;
  return false;
}

bool printable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool isHex(const std::string& text) {
  for (unsigned char c : text)
    if (!isxdigit(c)) return false;
  return true;
}

bool fileNotEmpty(const char* devicePath) {
  FILE* file = fopen(rootPath(devicePath).c_str(), "rb");
  if (!file) return false;
  const bool some = fgetc(file) != EOF;
  fclose(file);
  return some;
}

void setLed(int mode) { gpioDevice().setWlanLed(mode); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  const std::string wanted = std::string("\n") + key + "=";
  size_t at = std::string("\n" + text).find(wanted);
  if (at == std::string::npos) return std::string();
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
  if (connection->fd < 0) return -1;
  int err = 0;
  if (connection->wait4write(writeWaitTicks, &err) != 1 || err != 0) return -1;
  if (send(connection->fd, command, length, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(length)) return -1;
  const uint64_t deadline = getTicks() + replyWaitTicks;
  for (;;) {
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
      if (events && events->size() < 16) events->emplace_back(reply, std::min<size_t>(static_cast<size_t>(n), eventSize));
      continue;
    }
    return static_cast<int>(n);
  }
}

int wpaCommandOk(Connection* connection, const char* command) {
  char reply[16];
  const int n = wpaRequest(connection, command, strlen(command), reply, sizeof reply);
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
  if (value < 0 || static_cast<size_t>(head + value) > maxSetNetwork) return -1;
  return wpaCommandOk(connection, command);
}

WpaControl::~WpaControl() { close(); }

int WpaControl::open(const char* socketPath) {
  close();
  if (!connection_.open_unix(nullptr)) return 0;
  sockaddr_un bound;
  socklen_t size = sizeof bound;
  if (getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 && size > sizeof(sa_family_t))
    boundPath_.assign(bound.sun_path, strnlen(bound.sun_path, sizeof bound.sun_path));
  if (connection_.connect_unix(socketPath)) return 1;
  close();
  return 0;
}

int WpaControl::openRetrying(const char* socketPath, int tries, int pauseTicks) {
  for (int i = 0; i < tries; ++i) {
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
  if (!boundPath_.empty()) unlink(boundPath_.c_str());
  boundPath_.clear();
}

// ---- the network block ----

int wlanChannelFrequency(int channel) {
  static const int table[14] = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484};
  return channel >= 1 && channel <= 14 ? table[channel - 1] : 0;
}

int wlanFrequencyChannel(int frequency) {
  for (int channel = 1; channel <= 14; ++channel)
    if (wlanChannelFrequency(channel) == frequency) return channel;
  return 0;
}

std::string wpaStringValue(const std::string& text) {
  if (printable(text) && text.find_first_of("\"\\") == std::string::npos) return "\"" + text + "\"";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

WlanNetworkSettings readNetworkSettings(bool wireless) {
  WlanNetworkSettings s;
  s.wireless = wireless;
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
  s.roaming = paramOn("wifi_roaming");
  for (int i = 0; i < 4; ++i) s.wepKeys[i] = paramText(("wifi_wkey" + std::to_string(i + 1)).c_str());
  s.wepKeyId = atoi(paramText("wifi_keyid").c_str());
  s.psk = paramText("wifi_psk");
  s.rootCert = fileNotEmpty("/etc/certs/cert_root.pem");
  s.clientCert = fileNotEmpty("/etc/certs/cert_fsrv.pem");
  s.privateKey = fileNotEmpty("/etc/certs/cert_fpkey.pem");
  if (same(s.authType, "TLS") && loadCertInfo(3, nullptr, -1) && loadCertInfo(4, nullptr, -1)) {
    char cn[256] = "";
    if (getCertVariable(4, "cn", cn, sizeof cn) > 0) s.tlsIdentity = cn;
  }
  return s;
}

namespace {

class StepList {
 public:
  explicit StepList(std::vector<WpaStep>* steps) : steps_(steps) {}
  void set(const std::string& text) { steps_->push_back({true, text}); }
  void command(const std::string& text) { steps_->push_back({false, text}); }

 private:
  std::vector<WpaStep>* steps_;
};

const char* const wpaEncryptions[] = {"TKIP", "AES", "TKIP2", "AES2", "AESTKIP", "AESTKIP2", "Auto"};

bool isWpa(const std::string& encryption) {
  for (const char* k : wpaEncryptions)
    if (same(encryption, k)) return true;
  return false;
}

bool isWep(const std::string& encryption) { return anyOf(encryption, {"WepOpen", "WepShared"}); }

void keyManagement(const WlanNetworkSettings& s, StepList& out) {
  if (!s.wireless) {
    out.set("key_mgmt IEEE8021X");
    out.set("eapol_flags 0");
    return;
  }
  if (same(s.authType, "---")) {
    out.set(isWpa(s.encryption) ? "key_mgmt WPA-PSK" : "key_mgmt NONE");
    return;
  }
  if (isWpa(s.encryption)) {
    out.set("key_mgmt WPA-EAP");
    out.set("eapol_flags 3");
    return;
  }
  out.set("key_mgmt IEEE8021X");
  out.set(isWep(s.encryption) ? "eapol_flags 3" : "eapol_flags 0");
}

bool wirelessSettings(const WlanNetworkSettings& s, StepList& out) {
  // The supplicant takes at most 32 bytes of SSID; a longer name would be refused there anyway.
  if (s.ssid.size() > 32) return false;
  out.set("ssid " + wpaStringValue(s.ssid));
  out.set("scan_ssid 1");
  out.set(s.adhoc ? "mode 1" : "mode 0");
  const std::string& e = s.encryption;
  if (isWep(e)) {
    for (int i = 0; i < 4; ++i) {
      const std::string& key = s.wepKeys[i];
      if (key.empty()) continue;
      const bool hexKey = (key.size() == 10 || key.size() == 26) && isHex(key);
      out.set("wep_key" + std::to_string(i) + " " + (hexKey ? key : wpaStringValue(key)));
    }
    out.set("wep_tx_keyidx " + std::to_string(s.wepKeyId - 1));
    out.set("priority 5");
  }
  if (same(e, "WepShared")) out.set("auth_alg SHARED");
  if (anyOf(e, {"Auto", "AESTKIP", "AESTKIP2"})) {
    out.set("group CCMP TKIP");
    out.set("pairwise CCMP TKIP");
  } else if (anyOf(e, {"TKIP", "TKIP2"})) {
    out.set("group TKIP");
    out.set("pairwise TKIP");
  } else if (anyOf(e, {"AES", "AES2"})) {
    out.set("group CCMP");
    out.set("pairwise CCMP");
  } else if (isWep(e)) {
    out.set("group WEP104 WEP40");
  }
  if (same(e, "Auto")) out.set("proto WPA RSN");
  else if (anyOf(e, {"TKIP", "AES", "AESTKIP"})) out.set("proto WPA");
  else if (anyOf(e, {"TKIP2", "AES2", "AESTKIP2"})) out.set("proto RSN");
  if (isWpa(e) && !s.psk.empty()) {
    if (s.psk.size() == 64 && isHex(s.psk)) {
      out.set("psk " + s.psk);
    } else {
      // A passphrase is printable ASCII; the supplicant takes everything up to the last quote as the passphrase.
      if (!printable(s.psk)) return false;
      out.set("psk \"" + s.psk + "\"");
    }
  }
  return true;
}

void eapSettings(const WlanNetworkSettings& s, StepList& out) {
  const std::string& type = s.authType;
  if (same(type, "---")) return;
  if (same(type, "MD5")) {
    out.set(s.wireless ? "eap MD5 LEAP" : "eap MD5");
    out.set("identity " + wpaStringValue(s.authName));
    out.set("password " + wpaStringValue(s.authPassword));
  } else {
    const bool fast = same(type, "FAST"), tls = same(type, "TLS");
    out.set("eap " + type);
    if (fast) out.set("pac_file \"/var/cert_pac\"");
    out.set("identity " + wpaStringValue(tls && !s.tlsIdentity.empty() ? s.tlsIdentity : s.authName));
    if (!s.authPassword.empty()) out.set("password " + wpaStringValue(s.authPassword));
    if (!fast) {
      if (s.rootCert) out.set("ca_cert \"/etc/certs/cert_root.pem\"");
      if (tls && s.clientCert) out.set("client_cert \"/etc/certs/cert_fsrv.pem\"");
      if (tls && s.privateKey) out.set("private_key \"/etc/certs/cert_fpkey.pem\"");
      if (same(s.authInner, "ETLS")) {
        if (s.rootCert) out.set("ca_cert2 \"/etc/certs/cert_root.pem\"");
        if (s.clientCert) out.set("client_cert2 \"/etc/certs/cert_fsrv.pem\"");
        if (s.privateKey) out.set("private_key2 \"/etc/certs/cert_fpkey.pem\"");
      }
    }
  }
  static const struct {
    const char* key;
    const char* setting;
  } outer[] = {{"PLABEL0", "phase1 \"peaplabel=0\""},
               {"PLABEL1", "phase1 \"peaplabel=1\""},
               {"PVER0", "phase1 \"peapver=0\""},
               {"PVER1", "phase1 \"peapver=1\""},
               {"FPROV1", "phase1 \"fast_provisioning=2\""}};
  for (const auto& o : outer)
    if (same(s.authOuter, o.key)) out.set(o.setting);
  static const struct {
    const char* key;
    const char* setting;
  } inner[] = {{"PAP", "phase2 \"auth=PAP\""},
               {"CHAP", "phase2 \"auth=CHAP\""},
               {"MSCHAP2", "phase2 \"autheap=MSCHAPV2\""},
               {"EMD5", "phase2 \"autheap=MD5\""},
               {"ETLS", "phase2 \"autheap=TLS\""}};
  std::string phase2 = "phase2 \"auth=\"";
  for (const auto& i : inner)
    if (same(s.authInner, i.key)) phase2 = i.setting;
  out.set(phase2);
}

bool extraSettings(const WlanNetworkSettings& s, StepList& out) {
  if (!s.anonymousName.empty()) out.set("anonymous_identity " + wpaStringValue(s.anonymousName));
  if (s.addon.empty()) return true;
  // The additional setting is the administrator's own "name value" text; a control character in it could only
  // make it something other than one setting.
  if (!printable(s.addon)) return false;
  out.set(s.addon);
  return true;
}

void scanMode(const WlanNetworkSettings& s, StepList& out) {
  if (!s.wireless) {
    out.command("AP_SCAN 0");
    return;
  }
  if (!s.adhoc) {
    if (s.roaming) out.set("bgscan \"simple:30:-65:300\"");
    out.command("AP_SCAN 1");
    return;
  }
  out.command("AP_SCAN 1");
  out.set("frequency " + std::to_string(wlanChannelFrequency(s.channel > 0 ? s.channel : 3)));
  out.command("AP_SCAN 1");
}

}  // namespace

bool wpaNetworkSteps(const WlanNetworkSettings& s, std::vector<WpaStep>* steps) {
  steps->clear();
  StepList out(steps);
  out.set("priority 10");
  keyManagement(s, out);
  if (s.wireless && !wirelessSettings(s, out)) return false;
  eapSettings(s, out);
  if (!extraSettings(s, out)) return false;
  scanMode(s, out);
  // "SET_NETWORK " with an id of up to 10 digits and a space in front of each setting.
  for (const WpaStep& step : *steps)
    if (step.text.size() + 23 > maxSetNetwork) return false;
  return true;
}

// ---- the shared state of the WLAN network ----

int wpsState() { return wpsStateWord.load(); }
void setWpsState(int state) { wpsStateWord.store(state); }

WLan::WLan(int wireless, NetInterface* interface)
    : Task("WLan"),
      wireless_(wireless != 0),
      interface_(interface ? interface : (wireless ? &wlan0Interface : &eth0Interface)),
      attached_(this),
      network_(std::make_shared<WlanNetwork>()) {}

WLan::~WLan() = default;

void WLan::addHandler(const char* prefix, Handler handler, void* context) {
  handlers_.insert(handlers_.begin(), Entry{prefix, handler, context});
}

void WLan::dispatch(const char* text, size_t length) {
  for (const Entry& entry : handlers_)
    if (length >= entry.prefix.size() && memcmp(text, entry.prefix.data(), entry.prefix.size()) == 0)
      entry.handler(this, text, length, entry.context);
}

namespace {

void ledOff(WLan*, const char*, size_t, void*) { setLed(0); }
void wpsReceived(WLan*, const char*, size_t, void*) { setWpsState(2); }
void wpsEnded(WLan*, const char*, size_t, void*) {
  setLed(0);
  setWpsState(0);
}

}  // namespace

void WLan::run() {
  if (!attached_.openRetrying(socketPath(), 10, 100)) return;
  addHandler("<3>CTRL-EVENT-SCAN-RESULTS", wlanScanRefresh, nullptr);
  addHandler("<3>CTRL-EVENT-CONNECTED", wlanConnected, attached());
  addHandler("<3>CTRL-EVENT-DISCONNECTED", ledOff, nullptr);
  addHandler("<3>WPS-CRED-RECEIVED", wpsReceived, nullptr);
  addHandler("<3>WPS-TIMEOUT", wpsEnded, nullptr);
  addHandler("<3>WPS-FAIL", wpsEnded, nullptr);
  char reply[eventSize];
  wpaRequest(attached(), "ATTACH", 6, reply, sizeof reply, &deferred_);
  char event[eventSize + 1];
  for (;;) {
    while (!deferred_.empty()) {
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
  c.ssid.assign(reinterpret_cast<const char*>(record.ssid), std::min<size_t>(record.ssid_len, sizeof record.ssid));
  c.auth = record.auth_type;
  c.encr = record.encr_type;
  c.keyIndex = record.key_idx;
  c.key.assign(reinterpret_cast<const char*>(record.key), std::min<size_t>(record.key_len, sizeof record.key));
  return c;
}

const char* credentialEncryption(const WpsCredential& c) {
  const char* result = nullptr;
  if (c.encr == 0x0001) result = "---";
  if (c.auth == 0x0001 && c.encr == 0x0002) result = "WepOpen";
  if (c.auth == 0x0004 && c.encr == 0x0002) result = "WepShared";
  if ((c.auth == 0x0002 || c.auth == 0x0008) && (c.encr == 0x0004 || c.encr == 0x0008)) result = "AESTKIP";
  if ((c.auth == 0x0010 || c.auth == 0x0020) && (c.encr == 0x0004 || c.encr == 0x0008)) result = "AESTKIP2";
  return result;
}

bool setParam(const char* name, const std::string& value) {
  Param* p = param(name);
  return p && p->set(value.c_str(), static_cast<int>(value.size())) == 0;
}

// The credential into the parameters: false when it cannot be stored whole (then nothing is committed).
bool storeCredential(const WpsCredential& c) {
  // Parameters are lines of text: a name or key with control characters would not come back the same.
  if (!printable(c.ssid) || !printable(c.key)) return false;
  setParam("wifi_mode", "infra");
  setParam("wifi_name", c.ssid);
  if (const char* encryption = credentialEncryption(c)) setParam("wifi_encrypt", encryption);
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
  memset(&record, 0, sizeof record);
  wps_cred_handoff_get(&record);
  const WpsCredential credential = copyCredential(record);
  if (connectedSsid != credential.ssid) {
    printf("ERR: Connected not to desired AP\n");
  } else if (!storeCredential(credential)) {
    printf("ERR: WPS credential not usable\n");
  } else {
    startShutDown(1);
  }
  setWpsState(0);
}

}  // namespace

void wlanConnected(WLan* task, const char* text, size_t length, void* context) {
  TaskMessage renew = {0, MSG_RENEW_ADDRESS, 0, 0};
  TaskTable::postByName("Bootp", renew);
  if (auto* address = dynamic_cast<Ip4Address*>(param("ip_addr")))
    sendGratuitousArp(task->interface(), address->value());

  std::string ssid;
  const std::string event(text, length);
  const size_t at = event.find("Connection to ");
  if (at != std::string::npos && event.size() - (at + 14) >= 30 && isMacText(event.c_str() + at + 14)) {
    const std::string bssid = event.substr(at + 14, 17);
    {
      std::lock_guard<std::mutex> guard(connectedLock);
      connectedBssid = bssid;
    }
    const std::string command = "BSS " + bssid;
    char reply[bssReplySize + 1];
    const int n = wpaRequest(static_cast<Connection*>(context), command.c_str(), command.size(), reply, bssReplySize,
                             task->deferredEvents());
    if (n > 0) ssid = replyField(reply, static_cast<size_t>(n), "ssid", 99);
  }
  printf("Connected to %s\n", ssid.c_str());

  if (wpsState() == 2) applyWpsCredential(ssid);

  if (ssid != paramText("wifi_name")) {
    setLed(0);
    return;
  }
  if (same(paramText("wifi_mode"), "adhoc")) {
    setLed(1);
    return;
  }
  setLed(2);
  if (paramOn("btn_wps_pbc")) {
    setParam("btn_wps_pbc", "off");
  }
}

// ---- the scan list ----

namespace {

std::mutex scanListMutex;

std::vector<uint8_t> decodeElements(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace

void parseScanEntry(const char* reply, size_t length, WlanScanEntry* entry) {
  size_t start = 0;
  while (start < length) {
    const char* lineStart = reply + start;
    const char* newline = static_cast<const char*>(memchr(lineStart, '\n', length - start));
    const size_t lineLength = newline ? static_cast<size_t>(newline - lineStart) : length - start;
    start += lineLength + 1;
    const std::string line(lineStart, lineLength);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "ie") {
      entry->ie = decodeElements(value);
      continue;
    }
    const std::string bounded = value.substr(0, maxScanField);
    if (key == "bssid") {
      entry->bssid = bounded;
    } else if (key == "freq") {
      entry->freq = bounded;
      entry->channel = wlanFrequencyChannel(atoi(bounded.c_str()));
    } else if (key == "capabilities") {
      entry->capabilities = bounded;
    } else if (key == "level") {
      entry->level = static_cast<int>(strtol(bounded.c_str(), nullptr, 10));
    } else if (key == "flags") {
      entry->flags = bounded;
    } else if (key == "ssid") {
      entry->ssid = bounded;
    }
  }
}

void wlanScanRefresh(WLan* task, const char*, size_t, void*) {
  WpaControl control(task);
  if (!control.open(task->socketPath())) return;
  std::vector<WlanScanEntry> fresh;
  std::unique_ptr<char[]> reply(new char[bssReplySize]);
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
  wlanScanList().swap(fresh);
  lockScanList(0);
}

std::vector<WlanScanEntry>& wlanScanList() {
  static std::vector<WlanScanEntry> list;
  return list;
}

void lockScanList(int lock) {
  if (lock) scanListMutex.lock();
  else scanListMutex.unlock();
}

// ---- "WpaCfg" ----

WpaCfg::WpaCfg(WLan* wlan, int mode)
    : Task("WpaCfg"), wireless_(wlan->wireless()), network_(wlan->network()), mode_(mode) {}

void WpaCfg::run() {
  waitFor(300);
  if (mode_ == 0) configureNetwork(wireless_, network_.get(), this);
}

int configureNetwork(bool wireless, WlanNetwork* network, Task* owner) {
  setLed(0);
  const WlanNetworkSettings settings = readNetworkSettings(wireless);
  std::vector<WpaStep> steps;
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
  id = id.substr(0, id.find('\n'));
  // The id goes into every later command: only a number is one.
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) return -1;
  {
    std::lock_guard<std::mutex> guard(network->lock);
    network->id = id;
    network->ssid = settings.ssid;
    network->adhoc = settings.adhoc;
  }
  for (const WpaStep& step : steps) {
    const int rc = step.setNetwork ? wpaSetNetwork(connection, id.c_str(), "%s", step.text.c_str())
                                   : wpaCommandOk(connection, step.text.c_str());
    if (rc != 0) return -1;
  }
  if (wpaCommandOk(connection, ("ENABLE_NETWORK " + id).c_str()) != 0) return -1;
  std::lock_guard<std::mutex> guard(network->lock);
  network->configured = true;
  return 0;
}

// ---- "WpaWps" ----

WpaWps::WpaWps(int mode, uint32_t pin) : Task("WpaWps"), mode_(mode), pin_(pin) {}

void WpaWps::run() {
  if (mode_ != 1 || !paramOn("btn_wps_pbc")) return;
  WpaControl control(this);
  if (!control.open(wlanControlSocket)) return;
  char reply[16];
  wpaRequest(control.connection(), "AP_SCAN 1", 9, reply, sizeof reply);
  if (wpaCommandOk(control.connection(), "WPS_PBC") != 0) return;
  setLed(3);
  setWpsState(1);
}

// The BSSID of the last connection, for the pages when the adapter does not tell.
std::string lastConnectedBssid() {
  std::lock_guard<std::mutex> guard(connectedLock);
  return connectedBssid;
}
