// DES_fcrypt is deprecated in OpenSSL 3 but the protocol's answers are defined by it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "portkey.h"

#include <openssl/des.h>
#include <openssl/evp.h>

namespace usbclient {

static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static constexpr size_t kMaxDigestKey = 67;

std::string portKeyCryptAnswer(uint32_t clientId, std::string_view key) {
  // Each salt character folds two bytes of the id together and keeps six bits: for 0x01020304 the
  // indices are 4 ^ 1 = 5 and 2 ^ 3 = 1, so the salt is "FB".
  const char salt[3] = {kAlphabet[(clientId ^ (clientId >> 24)) & 63],
                        kAlphabet[((clientId >> 16) ^ (clientId >> 8)) & 63], '\0'};
  std::string text(key);  // NUL-terminated copy; crypt reads at most 8 characters
  char result[14] = {};
  if (!DES_fcrypt(text.c_str(), salt, result)) return {};
  // crypt yields 13 characters and the first two repeat the salt, so they are dropped.
  return std::string(result + 2, 11);
}

std::string portKeyDigestAnswer(uint32_t clientId, std::string_view key) {
  // Most significant byte first, six bits of each: 0x01020304 gives "BCDE".
  std::string input = {kAlphabet[(clientId >> 24) & 63], kAlphabet[(clientId >> 16) & 63],
                       kAlphabet[(clientId >> 8) & 63], kAlphabet[clientId & 63]};
  // Key characters past the 67th do not affect the digest.
  input.append(key.substr(0, kMaxDigestKey));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) || size != 20) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace usbclient
