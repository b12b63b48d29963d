// Fuzz target of the mail client's reading side: the input's first line is a mail's "Content-Type" value, the rest
// the mail as a POP3 server sends it, handed out in pieces whose size the first byte picks. The reply-code parse
// and the quoted-printable line decoding read the same bytes as server replies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "notify/mimeparse.h"

namespace {

MailSource sourceOf(const std::string& text, size_t chunk) {
  size_t position = 0;
  return [text, chunk, position](char* buffer, int size, int) mutable {
    if (position >= text.size()) return -1;
    size_t n = text.size() - position;
    if (n > chunk) n = chunk;
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    memcpy(buffer, text.data() + position, n);
    position += n;
    return static_cast<int>(n);
  };
}

void checkLine(const MailLineReader& lines, int n) {
  if (n > MailLineReader::LINE_LIMIT || strlen(lines.line) > MailLineReader::LINE_LIMIT + 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("attachment", 0);
  if (size < 2 || fd < 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const uint8_t flags = data[1];
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t newline = input.find('\n');
  const std::string contentType = input.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  MailLineReader lines;
  lines.reset(sourceOf(body, chunk));
  lines.beginMessage(static_cast<int>(body.size()) + 3);
  MimeReader mime(&lines);
  mime.resetMessage();
  mime.contentType = mime.parseContentType(contentType.c_str());
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return 0;
  const int result = mime.fetchAttachment(fd, (flags & 1) ? "T0K3N" : nullptr, (flags & 2) != 0);
  mime.skipMessage();
  if (result != 0 && result != -1 && result != -2 && result != -4) __builtin_trap();
  if (mime.level < -1 || mime.level >= MimeReader::LEVELS) __builtin_trap();
  for (int k = 0; k <= mime.level; ++k) {
    if (mime.boundaryLengths[k] < 2 || mime.boundaryLengths[k] > MimeReader::VALUE_MAX) __builtin_trap();
  }
  if (strnlen(mime.attachmentName, sizeof mime.attachmentName) >= sizeof mime.attachmentName) __builtin_trap();

  MailLineReader replies;
  replies.reset(sourceOf(input, chunk));
  for (int n; (n = replies.readLine(100, false, (flags & 4) != 0)) >= 0;) {
    checkLine(replies, n);
    bool last = false;
    const int code = smtpReplyCode(replies.line, n, &last);
    if (code < -1 || code > 999) __builtin_trap();
  }
  return 0;
}
