#include "rxqthreads/pvz/urlpath.h"

#include <cstring>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of "%XY" at text, or -1 when X or Y is not a hexadecimal digit.
int escapedByte(const char* text) {
  int high = hexValue(text[1]);
  int low = high < 0 ? -1 : hexValue(text[2]);
  return low < 0 ? -1 : high * 16 + low;
}

bool isSegmentEnd(char c) { return c == '/' || c == '\0'; }

// A language code is two ASCII letters: the code goes into markup, locations and the language setting, so that
// anything else, a quote or a line break above all, leaves the path as it is (and the page is not found).
bool isLanguageCode(const char* text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return letter(text[0]) && letter(text[1]);
}

// Takes a language code "_xx" out of the path into language.
bool takeLanguageCode(char* path, char* language) {
  for (char* p = path; *p; ++p) {
    if (p[0] != '_' || !isLanguageCode(p + 1)) continue;
    if (p[3] != '.' && p[3] != '\0') continue;
    language[0] = p[1];
    language[1] = p[2];
    language[2] = '\0';
    memmove(p, p + 3, strlen(p + 3) + 1);
    return true;
  }
  return false;
}

}  // namespace

int decodeUrlPath(char* path, char** query) {
  if (query) *query = nullptr;
  char* out = path;
  const char* in = path;
  bool inPath = true;
  while (*in) {
    if (*in == '?') {
      if (query) *query = const_cast<char*>(in) + 1;
      break;
    }
    if (*in == '#') {
      // A fragment ends the path; a '?' after it still starts the query.
      inPath = false;
      ++in;
      continue;
    }
    if (*in == '%') {
      if (!in[1] || !in[2]) {
        *out = '\0';
        return 0;
      }
      int byte = escapedByte(in);
      if (inPath) *out++ = byte < 0 ? *in : static_cast<char>(byte);
      in += byte < 0 ? 1 : 3;
      continue;
    }
    if (inPath) *out++ = *in == '+' ? ' ' : *in;
    ++in;
  }
  *out = '\0';
  return 1;
}

void normalizeUrlPath(char* path, char* language) {
  language[0] = '\0';
  for (char* p = path; *p; ++p)
    if (*p == ' ') *p = '_';
  // The language goes before the segments are looked at: taken out afterwards it could leave a "." or ".." segment
  // behind ("/help/.._de"), which would lead out of the page's folder.
  const bool found = takeLanguageCode(path, language);
  char* out = path;
  const char* in = path;
  while (*in) {
    if (*in == '/') {
      *out++ = '/';
      ++in;
      for (;;) {
        if (*in == '/') {
          ++in;
        } else if (in[0] == '.' && isSegmentEnd(in[1])) {
          in += in[1] ? 2 : 1;
        } else if (in[0] == '.' && in[1] == '.' && isSegmentEnd(in[2])) {
          in += in[2] ? 3 : 2;
        } else {
          break;
        }
      }
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
  if (found) return;
  constexpr const char helpPrefix[] = "/help/help";
  constexpr size_t helpLength = sizeof helpPrefix - 1;
  if (strlen(path) > 15 && strncmp(path, helpPrefix, helpLength) == 0 && isLanguageCode(path + helpLength)) {
    language[0] = path[helpLength];
    language[1] = path[helpLength + 1];
    language[2] = '\0';
  }
}

size_t urlDecode(char* text, size_t length) {
  size_t out = 0;
  for (size_t in = 0; in < length;) {
    if (text[in] == '%' && in + 2 < length) {
      int byte = escapedByte(text + in);
      if (byte >= 0) {
        text[out++] = static_cast<char>(byte);
        in += 3;
        continue;
      }
    }
    text[out++] = text[in] == '+' ? ' ' : text[in];
    ++in;
  }
  return out;
}

void urlDecode(char* text) { text[urlDecode(text, strlen(text))] = '\0'; }
