// The supplicant's control texts the WLAN manager writes and reads: the network block's requests and the entries
// of a scan. No state and no descriptors, so the parse can be fuzzed on its own.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "net/wpawire.h"

namespace {

// Limit for a whole request. With the 23 characters counted in wpaNetworkSteps, a step's text may
// have 233 characters; 234 are refused.
constexpr size_t maxSetNetwork = 256;
// Applies to the text fields of a scan entry, not to the information elements.
constexpr size_t maxScanField = 256;

// Setting names are compared without regard to case, so "tkip" and "TKIP" select the same thing.
bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool anyOf(const std::string& key, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (same(key, k)) return true;
  return false;
}

// True for an empty text, so callers check the length as well.
bool isHex(const std::string& text) {
  for (unsigned char c : text)
    if (!isxdigit(c)) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool wpaPrintable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// A table, because channel 14 breaks the 5 MHz steps of channels 1 to 13. Any other channel gives
// 0.
int wlanChannelFrequency(int channel) {
  static const int table[14] = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484};
  return channel >= 1 && channel <= 14 ? table[channel - 1] : 0;
}

// The inverse of wlanChannelFrequency: 2437 gives 6, and a frequency outside the table, such as
// 5180, gives 0.
int wlanFrequencyChannel(int frequency) {
  for (int channel = 1; channel <= 14; ++channel)
    if (wlanChannelFrequency(channel) == frequency) return channel;
  return 0;
}

// The supplicant takes a quoted value as text and an unquoted one as hex digits. Text with a
// quote, a backslash or a byte outside printable ASCII goes as hex, which cannot break the
// request: a"b becomes 612262, while abc stays text in quotes.
std::string wpaStringValue(const std::string& text) {
  if (wpaPrintable(text) && text.find_first_of("\"\\") == std::string::npos) return "\"" + text + "\"";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

namespace {

// Appends to the caller's vector in the order of the calls. The flag tells a setting of the
// network block (true) from a complete command of its own (false).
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

// Picks the key management from the link, the authentication and the encryption. An authType of
// "---" means no EAP: WPA then uses the pre-shared key, and WEP or an open network uses NONE. With
// EAP, WPA encryptions use WPA-EAP and the others plain IEEE 802.1X.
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
  // The value 3 asks for dynamic WEP keys for unicast and broadcast; without WEP no such keys are
  // to be waited for.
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
      // 10 or 26 hex digits are the 5 or 13 bytes of a WEP key and go without quotes; a key such
      // as "abcde" is taken as text.
      const bool hexKey = (key.size() == 10 || key.size() == 26) && isHex(key);
      out.set("wep_key" + std::to_string(i) + " " + (hexKey ? key : wpaStringValue(key)));
    }
    // The setting counts keys from 1 and the supplicant from 0, so key 1 becomes index 0.
    out.set("wep_tx_keyidx " + std::to_string(s.wepKeyId - 1));
    // Comes after the "priority 10" that opens the list and so replaces it for WEP networks.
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
  // An empty key leaves the psk setting out and does not fail.
  if (isWpa(e) && !s.psk.empty()) {
    // 64 hex digits are the finished 256-bit key and go unquoted; everything else is treated as a
    // passphrase.
    if (s.psk.size() == 64 && isHex(s.psk)) {
      out.set("psk " + s.psk);
    } else {
      // A passphrase is printable ASCII; the supplicant takes everything up to the last quote as the passphrase.
      if (!wpaPrintable(s.psk)) return false;
      out.set("psk \"" + s.psk + "\"");
    }
  }
  return true;
}

// Adds nothing when authType is "---". MD5 needs only a name and password; the other methods may
// add certificates, and FAST has its PAC file in place of them.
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
    // TLS prefers its own identity and falls back to the general name when that is empty.
    out.set("identity " + wpaStringValue(tls && !s.tlsIdentity.empty() ? s.tlsIdentity : s.authName));
    if (!s.authPassword.empty()) out.set("password " + wpaStringValue(s.authPassword));
    if (!fast) {
      if (s.rootCert) out.set("ca_cert \"/etc/certs/cert_root.pem\"");
      if (tls && s.clientCert) out.set("client_cert \"/etc/certs/cert_fsrv.pem\"");
      if (tls && s.privateKey) out.set("private_key \"/etc/certs/cert_fpkey.pem\"");
      // With TLS as the inner method the same files are named again for the second phase, under
      // the supplicant's separate "2" settings.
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
  // An outer setting that is not in the table adds no phase1 at all.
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
  // Unlike phase1, phase2 is sent for every EAP method; an inner method missing from the table
  // leaves this empty auth value.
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
  if (!wpaPrintable(s.addon)) return false;
  // Follows the identity and EAP settings, so it can replace a value that was set earlier.
  out.set(s.addon);
  return true;
}

// Ends the list with the scan mode. A wired port has no access points to look for, hence AP_SCAN
// 0.
void scanMode(const WlanNetworkSettings& s, StepList& out) {
  if (!s.wireless) {
    out.command("AP_SCAN 0");
    return;
  }
  if (!s.adhoc) {
    // Scans in the background every 30 seconds while the signal is below -65 dBm and every 300
    // seconds otherwise.
    if (s.roaming) out.set("bgscan \"simple:30:-65:300\"");
    out.command("AP_SCAN 1");
    return;
  }
  out.command("AP_SCAN 1");
  // An ad-hoc network needs a fixed frequency; without a configured channel it uses channel 3,
  // that is 2422.
  out.set("frequency " + std::to_string(wlanChannelFrequency(s.channel > 0 ? s.channel : 3)));
  out.command("AP_SCAN 1");
}

}  // namespace

// Builds the list in the order in which it is to be sent, since a later setting replaces an
// earlier one of the same name. On false the vector may hold a partial list, which must not be
// used.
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

// ---- the scan list ----

namespace {

// Turns pairs of hex digits into bytes: "dd01" gives 221, 1, 0, 0. An odd length or a wrong digit
// gives an empty result, not a partial one.
std::vector<uint8_t> decodeElements(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  // The two zeros read as an element with id 0 and length 0 behind the last real one.
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace

// Reads "key=value" lines from a reply that needs no terminator, since length bounds every access.
// Fields whose key does not occur keep their old values, and of a repeated key the last one
// counts.
void parseScanEntry(const char* reply, size_t length, WlanScanEntry* entry) {
  size_t start = 0;
  while (start < length) {
    const char* lineStart = reply + start;
    const char* newline = static_cast<const char*>(memchr(lineStart, '\n', length - start));
    const size_t lineLength = newline ? static_cast<size_t>(newline - lineStart) : length - start;
    // Skips the newline too. When the last line has none, start ends up one past length, which
    // also ends the loop.
    start += lineLength + 1;
    const std::string line(lineStart, lineLength);
    // Splits at the first equals sign, so an SSID such as "a=b" keeps its own; lines without one
    // are skipped.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    // Handled before the cut to maxScanField, which would lose elements beyond 128 bytes.
    if (key == "ie") {
      entry->ie = decodeElements(value);
      continue;
    }
    const std::string bounded = value.substr(0, maxScanField);
    if (key == "bssid") {
      entry->bssid = bounded;
    } else if (key == "freq") {
      entry->freq = bounded;
      // Text that is not a number reads as 0 and so gives channel 0, like a frequency outside the
      // table.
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

