/*
 * Converts and checks short texts and makes random ones. The converters that fill a caller's
 * buffer stop early, still terminated, once the next piece might not fit, while those that return
 * a std::string have no such limit. Both rewriters of control characters share one scan, which
 * takes the place and length of a control from controlLength, and differ only in what they write
 * for it. The TAN maker uses the random text function and adds the terminator itself.
 */
#include <stdlib.h>

#include <cstring>

#include "base/controltext.h"
#include "base/utils.h"
#include "params/param.h"

// The initial text and its terminator must fit the array: a build setting above 23 characters does
// not compile.
char mailTan[MAIL_TAN_SIZE] = PVZ_MAIL_TAN_INITIAL;

// Reads exactly two characters and checks neither, so the caller must pass hex digits: "4a" gives
// 4 * 16 + 10 = 74.
int hexByte(const char* text) {
  auto digit = [](char c) {
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - '0';
  };
  return digit(text[0]) * 16 + digit(text[1]);
}

int strncaseCompare(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(a[i]);
    int cb = static_cast<unsigned char>(b[i]);
    // The end of a counts as a match whatever b still holds: "ab" against "abc" with n 3 gives 0.
    if (ca == 0) return 0;
    if (ca > 'Z') ca -= 0x20;
    if (cb > 'Z') cb -= 0x20;
    if (ca != cb) return ca - cb;
  }
  return 0;
}

int encodeSpaces(const char* source, char* target, int size) {
  if (size < 1) return 0;
  int length = 0;
  // Four free bytes cover the longest step, "%20", and the terminator; a longer source is cut
  // without notice, and a size below 4 gives an empty text.
  for (; *source && size - length >= 4; ++source) {
    if (*source == ' ') {
      memcpy(target + length, "%20", 3);
      length += 3;
    } else {
      target[length++] = *source;
    }
  }
  target[length] = '\0';
  return length;
}

int htmlEscape(const char* source, char* target, int size) {
  if (size < 1) return 0;
  int length = 0;
  // The longest entities take six bytes, so with eight free an entity and the terminator fit and
  // none is ever cut in half.
  for (; *source && size - length >= 8; ++source) {
    const char* entity = nullptr;
    switch (*source) {
      case ' ': entity = "&nbsp;"; break;
      case '"': entity = "&quot;"; break;
      // An ampersand before '#' stays, so that numeric references already in the text survive.
      case '&': entity = source[1] == '#' ? nullptr : "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: break;
    }
    if (!entity) {
      target[length++] = *source;
      continue;
    }
    const int n = static_cast<int>(strlen(entity));
    memcpy(target + length, entity, n);
    length += n;
  }
  target[length] = '\0';
  return length;
}

uint32_t loadWord(const void* pointer) {
  uint32_t word;
  // Copying the bytes allows a pointer that is not aligned for a word; the value follows the
  // machine's byte order.
  memcpy(&word, pointer, sizeof word);
  return word;
}

bool hasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (controlLength(text, i)) return true;
  return false;
}

bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range shuts out the overlong forms (after 0xe0 and 0xf0), the surrogates (after 0xed) and
    // what lies beyond U+10FFFF (after 0xf4); 0xc0, 0xc1 and 0xf5 upwards start nothing.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before its bytes are read.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Only the second byte has the narrowed range: e0 80 80 fails because 80 is below a0.
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// The text with each control character (C0, DEL, C1) written by write(out, its bytes), everything else as it stands.
template <typename Write>
std::string rewriteControls(std::string_view text, Write write) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = controlLength(text, i);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    write(out, text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  return rewriteControls(text, [](std::string& out, std::string_view control) {
    static const char hex[] = "0123456789abcdef";
    switch (control[0]) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Each byte gets an escape of its own, so the two bytes c2 85 come out as \xc2\x85.
        for (const char ch : control) {
          const auto c = static_cast<unsigned char>(ch);
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        }
    }
  });
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
      continue;
    }
    // The top two bits go into the lead byte and the low six into the second: e9 becomes c3 a9.
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

std::string blankControls(std::string_view text) {
  return rewriteControls(text, [](std::string& out, std::string_view) { out += ' '; });
}

std::string listParamExtra(const P3List* list) {
  if (!list) return {};
  const uint32_t row = list->currentIndex();
  // Guards the row access below, also for an empty list.
  if (row >= list->rowCount()) return {};
  const char* extra = list->rows()[row].extra;
  return extra ? extra : "";
}

void randomAlnum(char* buffer, int n) {
  // arc4random reads the kernel's cryptographic random source and is uniform over the 62 values.
  for (int i = 0; i < n; ++i) {
    const int v = static_cast<int>(arc4random_uniform(62));
    // Values 0 to 9 give digits, 10 to 35 capitals and 36 to 61 small letters: 10 is 'A', 61 is
    // 'z'.
    buffer[i] = static_cast<char>(v < 10 ? '0' + v : v < 36 ? 'A' + (v - 10) : 'a' + (v - 36));
  }
}

void newTan(char* buffer) {
  char* target = buffer ? buffer : mailTan;
  randomAlnum(target, 16);
  target[16] = '\0';
}
