// Fuzz target of the command mail's subject: any bytes as a subject give a command number of the language, and
// the keyword scan never reads past the length it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "notify/mailsubject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the bytes, so that a read beyond the length hits the sanitizer's redzone.
  std::vector<char> exact(data, data + size);
  const char* text = exact.data();
  int length = static_cast<int>(size);
  while (length > 0) {
    const int before = length;
    const int code = nextMailKeyword(&text, &length);
    if (code < 0 || code > MAIL_NO_KEYWORD || length < 0 || length > before) __builtin_trap();
    if (code == MAIL_NO_KEYWORD) break;
    if (length == before) __builtin_trap();
  }
  const std::string subject(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const int command = parseMailSubject(subject.c_str());
  const bool known = command == 0 || (command >= 6 && command <= 19);
  if (!known) __builtin_trap();
  return 0;
}
