/*
 * Turns bytes into base64 text and back. Both directions end the output with a zero byte, return
 * the count without it, and stop early without an error when the target is full.
 */
#include "base/utils.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int LINE_LIMIT = 79;

}  // namespace

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int base64Encode(const uint8_t* source, int length, char* target, int size, int firstColumn) {
  if (size < 1) return 0;
  int written = 0;
  int column = 0;
  // The column moves in fours, so from column 0 a line breaks at 80 characters, the first multiple
  // of 4 above 79. With firstColumn 10 the limit is 69 and the first line ends after 72.
  int limit = LINE_LIMIT - firstColumn;
  // Four characters and the terminator must fit.
  for (int i = 0; i < length && size - written >= 5;) {
    const int group = length - i < 3 ? length - i : 3;
    const uint32_t bits = (source[i] << 16) | (group > 1 ? source[i + 1] << 8 : 0) | (group > 2 ? source[i + 2] : 0);
    target[written] = ALPHABET[(bits >> 18) & 0x3f];
    target[written + 1] = ALPHABET[(bits >> 12) & 0x3f];
    // A short last group is padded: "Ma" becomes "TWE=".
    target[written + 2] = group > 1 ? ALPHABET[(bits >> 6) & 0x3f] : '=';
    target[written + 3] = group > 2 ? ALPHABET[bits & 0x3f] : '=';
    written += 4;
    column += 4;
    i += group;
    // A line end needs two characters and must leave the terminator its byte.
    if (i < length && column > limit && size - written >= 3) {
      target[written++] = '\r';
      target[written++] = '\n';
      column = 0;
      limit = LINE_LIMIT;
    }
  }
  target[written] = '\0';
  return written;
}

int base64Decode(const char* text, uint8_t* target, int size) {
  if (size < 1) return 0;
  int written = 0;
  uint32_t bits = 0;
  int pending = 0;
  for (; *text && written < size - 1; ++text) {
    const int value = base64Value(*text);
    // The first character outside the alphabet ends the decoding, '=' and line ends included.
    if (value < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      // The cast drops bits already written: after "TW" 12 bits are pending, and shifting out 4
      // gives 0x4d, 'M'.
      target[written++] = static_cast<uint8_t>(bits >> pending);
    }
  }
  target[written] = 0;
  return written;
}
