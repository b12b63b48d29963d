// The hashed form of text parameters: each piece of 8 characters is DES-crypted alone with the salt "Vk", and the
// 11 characters that follow the salt are chained behind the salt.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

#include "base/utils.h"

namespace {

constexpr const char* SALT = ChunkedCryptHash::SALT;
constexpr int PIECE = ChunkedCryptHash::PIECE;
constexpr int PIECE_HASH = ChunkedCryptHash::PIECE_HASH;

// DES_fcrypt keeps no state between calls, so several tasks may hash at once.
void hashPiece(const char* password, int length, char (&hash)[PIECE_HASH]) {
  char piece[PIECE + 1] = {};
  memcpy(piece, password, length < PIECE ? length : PIECE);
  char result[14];
  DES_fcrypt(piece, SALT, result);
  memcpy(hash, result + 2, PIECE_HASH);
}

}  // namespace

bool makeCryptPassword(const char* password, int length, char* target) {
  if (length < 0 || length > CRYPT_PASSWORD_MAX) return false;
  memcpy(target, SALT, 2);
  int out = 2;
  for (int done = 0; done < length; done += PIECE) {
    char hash[PIECE_HASH];
    hashPiece(password + done, length - done, hash);
    memcpy(target + out, hash, PIECE_HASH);
    out += PIECE_HASH;
  }
  target[out] = '\0';
  return true;
}

std::string newCryptPassword(const char* password, int length) {
  if (length < 1 || length > CRYPT_PASSWORD_MAX) return {};
  char hash[CRYPT_HASH_SIZE];
  if (!makeCryptPassword(password, length, hash)) return {};
  return hash;
}

bool matchCryptPassword(const char* password, int length, const char* hash) {
  if (password && length < 0) length = static_cast<int>(strlen(password));
  const bool passwordEmpty = !password || length <= 0 || !*password;
  if (!hash || !*hash) return passwordEmpty;
  if (passwordEmpty || strlen(hash) < 2) return false;
  const char* expected = hash + 2;
  for (int done = 0; done < length; done += PIECE) {
    char piece[PIECE_HASH];
    hashPiece(password + done, length - done, piece);
    if (strnlen(expected, PIECE_HASH) < PIECE_HASH || memcmp(expected, piece, PIECE_HASH) != 0) return false;
    expected += PIECE_HASH;
  }
  return *expected == '\0';
}
