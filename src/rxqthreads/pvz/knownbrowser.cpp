#include "rxqthreads/pvz/knownbrowser.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/utils.h"

namespace knownbrowser {
namespace {

constexpr const char* keyFile = "/etc/browsers.key";
constexpr size_t KEY_BYTES = 32;
constexpr time_t LIFETIME = 365 * 24 * 3600;
// The value: the time it was given (8 hex digits), the browser's random identity, the signature (hex).
constexpr size_t TIME_CHARS = 8, ID_CHARS = 16, MAC_CHARS = 32;
constexpr size_t VALUE_CHARS = TIME_CHARS + ID_CHARS + MAC_CHARS;

const char* cookieName(LoginAccount account) {
  return account == LoginAccount::Admin ? "KnownAdmin" : account == LoginAccount::User ? "KnownUser" : nullptr;
}

std::string hex(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

bool fromHex(const std::string& text, unsigned char* bytes, size_t count) {
  if (text.size() != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned value = 0;
    for (char c : text.substr(2 * i, 2)) {
      const char* at = c ? strchr("0123456789abcdef", c) : nullptr;
      if (!at) return false;
      value = value * 16 + static_cast<unsigned>(at - "0123456789abcdef");
    }
    bytes[i] = static_cast<unsigned char>(value);
  }
  return true;
}

std::mutex keyLock;

// The signing key: the one on the flash, or a new one stored there first. Read at every use, so that it is the
// same in every task and after any restart.
bool signingKey(unsigned char* key) {
  std::lock_guard<std::mutex> hold(keyLock);
  const std::string path = rootPath(keyFile);
  char text[2 * KEY_BYTES + 2];
  if (readTextFile(text, sizeof text, path.c_str()) && fromHex(text, key, KEY_BYTES)) return true;
  arc4random_buf(key, KEY_BYTES);
  if (replaceFileAtomically(path, hex(key, KEY_BYTES) + "\n") == 0) return true;
  if (monitorWanted(MONI_ERR)) MPRINTF(MONI_ERR, "The key for known browsers could not be stored: %s", strerror(errno));
  return false;
}

std::string signature(const unsigned char* key, LoginAccount account, const std::string& stamp,
                      const std::string& name, const std::string& password) {
  // Lengths keep the fields apart, so that no two (name, password) pairs sign the same text.
  std::string text = std::string(cookieName(account)) + "\n" + stamp + "\n" + std::to_string(name.size()) + ":" +
                     name + "\n" + password;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key, KEY_BYTES, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
            &length)) {
    return {};
  }
  OPENSSL_cleanse(&text[0], text.size());
  return hex(mac, MAC_CHARS / 2);
}

// Every value of the named cookie in a Cookie header, in order: a browser sends one for each path or domain it
// was set for, and a script on a sibling site can add one, so that the first need not be the device's.
std::vector<std::string> cookieValues(const char* cookies, const char* name) {
  std::vector<std::string> values;
  const size_t nameLength = strlen(name);
  for (const char* at = cookies; at && *at;) {
    at += strspn(at, " \t");
    const size_t length = strcspn(at, ";");
    if (length > nameLength && strncmp(at, name, nameLength) == 0 && at[nameLength] == '=') {
      values.emplace_back(at + nameLength + 1, length - nameLength - 1);
    }
    at += length;
    if (*at == ';') ++at;
  }
  return values;
}

// The browser's identity when the value is a valid proof for the account; empty otherwise.
std::string proven(const std::string& value, const unsigned char* key, LoginAccount account, const std::string& name,
                   const std::string& password, time_t now) {
  if (value.size() != VALUE_CHARS) return {};
  // A clock set back since is no reason to refuse a proof that this device gave.
  const time_t given = static_cast<time_t>(strtoul(value.substr(0, TIME_CHARS).c_str(), nullptr, 16));
  if (now > given && now - given > LIFETIME) return {};
  const std::string stamp = value.substr(0, TIME_CHARS + ID_CHARS);
  const std::string mac = signature(key, account, stamp, name, password);
  if (mac.empty() || CRYPTO_memcmp(mac.data(), value.data() + stamp.size(), MAC_CHARS) != 0) return {};
  return stamp.substr(TIME_CHARS);
}

}  // namespace

std::string cookieLine(LoginAccount account, const std::string& name, const std::string& password, bool tls,
                       time_t now, const std::string& keep) {
  const char* cookie = cookieName(account);
  unsigned char key[KEY_BYTES];
  if (!cookie || !signingKey(key)) return {};
  char stamp[TIME_CHARS + ID_CHARS + 1];
  snprintf(stamp, TIME_CHARS + 1, "%08lx", static_cast<unsigned long>(static_cast<uint32_t>(now)));
  if (keep.size() == ID_CHARS) {
    memcpy(stamp + TIME_CHARS, keep.data(), ID_CHARS);
  } else {
    randomAlnum(stamp + TIME_CHARS, ID_CHARS);
  }
  stamp[TIME_CHARS + ID_CHARS] = '\0';
  const std::string mac = signature(key, account, stamp, name, password);
  OPENSSL_cleanse(key, sizeof key);
  if (mac.empty()) return {};
  std::string line = std::string("Set-Cookie: ") + cookie + "=" + stamp + mac + "; Path=/; Max-Age=" +
                     std::to_string(LIFETIME) + "; HttpOnly; SameSite=Strict";
  if (tls) line += "; Secure";
  return line;
}

std::string identity(const char* cookies, LoginAccount account, const std::string& name, const std::string& password,
                     time_t now) {
  const char* cookie = cookieName(account);
  const std::vector<std::string> values = cookie ? cookieValues(cookies, cookie) : std::vector<std::string>();
  unsigned char key[KEY_BYTES];
  if (values.empty() || !signingKey(key)) return {};
  std::string browser;
  for (const std::string& value : values) {
    browser = proven(value, key, account, name, password, now);
    if (!browser.empty()) break;
  }
  OPENSSL_cleanse(key, sizeof key);
  return browser;
}

void forgetAll() {
  std::lock_guard<std::mutex> hold(keyLock);
  if (unlink(rootPath(keyFile).c_str()) == 0 || errno == ENOENT) return;
  if (monitorWanted(MONI_ERR)) MPRINTF(MONI_ERR, "The key for known browsers could not be removed: %s", strerror(errno));
}

}  // namespace knownbrowser
