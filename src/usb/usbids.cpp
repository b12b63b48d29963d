#include "usb/usbids.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/rootpath.h"

namespace {

constexpr const char* USB_IDS = "/romfs/usb.ids";
constexpr size_t LINE_MAX_BYTES = 128;
constexpr size_t NAME_MAX_CHARS = 63;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// The next line without its line end, cut to the first 127 bytes; false at the end of the file.
bool nextLine(FILE* file, std::string* line) {
  line->clear();
  int c;
  while ((c = fgetc(file)) != EOF && c != '\n') {
    if (line->size() < LINE_MAX_BYTES - 1) line->push_back(static_cast<char>(c));
  }
  return c != EOF || !line->empty();
}

// The four hexadecimal digits at text[at], or -1.
int hexId(const std::string& text, size_t at) {
  if (text.size() < at + 4) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isxdigit(c)) return -1;
    value = value * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
  }
  return value;
}

// The name after the id and its two blanks.
std::string nameAfter(const std::string& line, size_t idAt) {
  const size_t at = idAt + 6;
  if (line.size() <= at) return {};
  return line.substr(at, NAME_MAX_CHARS);
}

}  // namespace

bool lookupUsbNames(int vendorId, int productId, std::string* manufacturer, std::string* product) {
  std::unique_ptr<FILE, FileCloser> file(fopen(rootPath(USB_IDS).c_str(), "re"));
  if (!file) return false;
  std::string line;
  bool vendorFound = false;
  while (nextLine(file.get(), &line)) {
    if (!vendorFound) {
      if (line.empty() || line[0] == '\t') continue;
      if (hexId(line, 0) != vendorId) continue;
      *manufacturer = nameAfter(line, 0);
      vendorFound = true;
      continue;
    }
    if (line.empty() || line[0] != '\t') break;
    if (hexId(line, 1) == productId) {
      *product = nameAfter(line, 1);
      break;
    }
  }
  return vendorFound;
}
