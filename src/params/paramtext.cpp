/*
 * Turns the raw text of settings into values: it parses integers, trims the part after an '=' and
 * makes or checks password hashes. Both trimming functions return views into the caller's buffer,
 * so that buffer must outlive the result.
 */
#include "params/paramtext.h"

#include <cctype>
#include <climits>

#include "base/translate.h"
#include "base/utils.h"
#include "params/param.h"

bool parseLeadingInteger(const char* text, size_t length, int32_t& number) {
  size_t i = 0;
  while (i < length && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // One past INT32_MAX is let through so that "-2147483648" parses; without the minus, the range
    // check below refuses it. Stopping here also keeps a long digit string from overflowing the
    // 64-bit sum.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  number = static_cast<int32_t>(value);
  return true;
}

std::string_view assignedValue(const Param& param, std::string_view text) {
  if (!text.empty() && isSettingsBlank(text.front())) text.remove_prefix(1);
  if (param.hasFlags(ParamFlags::secret | ParamFlags::hashed) && dynamic_cast<const StringParam*>(&param)) return text;
  return withoutLayout(text);
}

std::string_view withoutLayout(std::string_view text) {
  while (!text.empty() && isSettingsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSettingsBlank(text.back())) text.remove_suffix(1);
  return text;
}

const char* translateText(const char* text) { return getmuText(text); }

size_t hashLength(size_t textLength) { return ChunkedCryptHash::hashLength(textLength); }

bool makeHash(const char* text, size_t length, std::string& hash) {
  // Empty text succeeds with an empty hash, whereas an empty hash from newCryptPassword means
  // failure.
  if (length == 0) {
    hash.clear();
    return true;
  }
  if (length > static_cast<size_t>(CRYPT_PASSWORD_MAX)) return false;
  hash = newCryptPassword(text, static_cast<int>(length));
  return !hash.empty();
}

bool matchHash(const char* text, size_t length, const char* hash) {
  return matchCryptPassword(text, static_cast<int>(length), hash);
}
