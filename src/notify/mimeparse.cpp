/*
 * Turns the bytes of a mail connection into lines and pulls a base64 attachment out of a fetched
 * mail. fetchAttachment drives the walk: it goes from delimiter to delimiter, reads each part's
 * headers, checks the TAN if one is asked for, and streams the decoded body to a descriptor. All
 * steps pull from one shared MailLineReader, and a step that meets a line meant for the next one
 * gives it back with unread. The caller must first have put the mail's type in contentType and,
 * for a multipart mail, pushed its boundary through parseContentType.
 */
#include "notify/mimeparse.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/utils.h"

namespace {

// The steady clock keeps line deadlines right when the wall clock is set while a line is being
// read.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool startsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

bool writeAllFd(int fd, const uint8_t* data, int length) {
  while (length > 0) {
    const ssize_t done = write(fd, data, static_cast<size_t>(length));
    if (done < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, so the loop cannot spin. A length of 0 never
    // enters the loop and succeeds, which lets callers pass an empty tail.
    if (done <= 0) return false;
    data += done;
    length -= static_cast<int>(done);
  }
  return true;
}

// The type word at text (blanks skipped); it must end at the text's end, a blank, "/", ";", CR or LF.
int typeOfWord(const char* text) {
  static const struct {
    const char* word;
    int type;
  } types[] = {{"text", MAIL_TYPE_TEXT},
               {"application", MAIL_TYPE_APPLICATION},
               {"multipart", MAIL_TYPE_MULTIPART},
               {"image", MAIL_TYPE_IMAGE}};
  while (isBlank(*text)) ++text;
  for (const auto& t : types) {
    const size_t n = strlen(t.word);
    if (strncasecmp(text, t.word, n) != 0) continue;
    const char end = text[n];
    if (end == 0 || end == ' ' || end == '\t' || end == '/' || end == ';' || end == '\r' || end == '\n') return t.type;
  }
  return MAIL_TYPE_NONE;
}

// The value of parameter name (e.g. "boundary=") in text: quoted, or up to a blank, ";", quote or line end. The
// name must start the text or follow a blank or ";", so "name=" does not match inside "filename=".
int parameterValue(const char* text, const char* name, char* out, int size, bool* found) {
  const size_t n = strlen(name);
  *found = false;
  for (const char* p = text; *p; ++p) {
    if (strncasecmp(p, name, n) != 0) continue;
    if (p != text && !isBlank(p[-1]) && p[-1] != ';') continue;
    *found = true;
    const char* v = p + n;
    const bool quoted = *v == '"';
    if (quoted) ++v;
    int length = 0;
    for (; v[length]; ++length) {
      const char c = v[length];
      if (c == '"' || c == '\r' || c == '\n') break;
      if (!quoted && (isBlank(c) || c == ';')) break;
    }
    // A value too long for out gives -1 with found set, which the caller can tell from an absent
    // name. With a size of 128, 127 characters fit and 128 do not.
    if (length >= size) return -1;
    memcpy(out, v, static_cast<size_t>(length));
    out[length] = 0;
    return length;
  }
  return -1;
}

}  // namespace

// "250-SIZE" gives 250 with last false, so more lines follow; "250 OK" and a bare "250" give 250
// with last true.
int smtpReplyCode(const char* line, int length, bool* last) {
  *last = false;
  if (length < 3) return -1;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
  }
  *last = length == 3 || line[3] != '-';
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Works in place, since the output never gets ahead of the input; text needs room for length + 1
// characters. "a=3Db" becomes "a=b", while a "=" without two hexadecimal digits after it stays as
// text unless it is the last character.
int decodeQuotedPrintable(char* text, int length) {
  int out = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] == '=' && i + 2 < length) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        text[out++] = static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    if (text[i] == '=' && i == length - 1) break;  // soft line break
    text[out++] = text[i];
  }
  text[out] = 0;
  return out;
}

int Base64Stream::feed(const char* text, int length, uint8_t* out) {
  int written = 0;
  for (int i = 0; i < length; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) continue;
    // Quartets may span lines, so up to three values wait here for the next call.
    values_[count_++] = static_cast<uint8_t>(value);
    if (count_ < 4) continue;
    out[written++] = static_cast<uint8_t>(values_[0] << 2 | values_[1] >> 4);
    out[written++] = static_cast<uint8_t>(values_[1] << 4 | values_[2] >> 2);
    out[written++] = static_cast<uint8_t>(values_[2] << 6 | values_[3]);
    count_ = 0;
  }
  return written;
}

int Base64Stream::finish(uint8_t* out) {
  int written = 0;
  // Two characters carry 12 bits, enough for one byte, and three carry 18, enough for two. A
  // single leftover character holds only 6 bits and is dropped.
  if (count_ >= 2) out[written++] = static_cast<uint8_t>(values_[0] << 2 | values_[1] >> 4);
  if (count_ == 3) out[written++] = static_cast<uint8_t>(values_[1] << 4 | values_[2] >> 2);
  count_ = 0;
  return written;
}

// ---- lines

void MailLineReader::reset(MailSource source) {
  source_ = std::move(source);
  start_ = end_ = 0;
  held_ = false;
  inMessage_ = false;
  ended_ = false;
  atLineStart_ = true;
  length = 0;
  line[0] = 0;
}

void MailLineReader::beginMessage(int bytes) {
  inMessage_ = true;
  ended_ = false;
  held_ = false;
  remaining = bytes;
}

int MailLineReader::fill(int ticks, bool countdown) {
  // remaining counts bytes taken from the source, not lines handed out, so lines already buffered
  // are still returned after it has run out.
  if (countdown && remaining < 1) return -1;
  if (start_ > 0) {
    memmove(data_, data_ + start_, static_cast<size_t>(end_ - start_));
    end_ -= start_;
    start_ = 0;
  }
  if (!source_) return -1;
  const int got = source_(data_ + end_, static_cast<int>(sizeof data_) - end_, ticks);
  if (got < 0) return -1;
  end_ += got;
  if (countdown) remaining -= got;
  return got;
}

int MailLineReader::readLine(int ticks, bool countdown, bool qpDecode) {
  if (held_) {
    held_ = false;
    return heldResult_ ? length : -1;
  }
  // Stays false until a line is whole, so an unread after a failed read repeats the failure
  // instead of returning a partial line.
  heldResult_ = false;
  if (inMessage_ && ended_) return -1;
  const int64_t deadline = nowMs() + static_cast<int64_t>(ticks) * 10;
  int n = 0;
  bool complete = false;
  while (!complete && n < LINE_LIMIT) {
    while (start_ < end_ && n < LINE_LIMIT) {
      const char c = data_[start_++];
      line[n++] = c;
      if (c == '\n') {
        complete = true;
        break;
      }
    }
    if (complete || n >= LINE_LIMIT) break;
    const int64_t left = deadline - nowMs();
    // Milliseconds are rounded up to ticks: 1 ms left still waits one tick, where rounding down
    // would ask for a wait of 0 and poll in a tight loop. A fill that brings nothing is no error
    // here; the deadline decides.
    if (left <= 0 || fill(static_cast<int>((left + 9) / 10), countdown) < 0) return -1;
  }
  line[n] = 0;
  const bool lineStart = atLineStart_;
  // After a 255-character piece without a line end, the next piece continues the same line, so a
  // dot at its start is plain text and must not be taken for the end of the message or a stuffed
  // dot.
  atLineStart_ = complete;
  int content = n;
  if (complete) {
    --content;
    if (content > 0 && line[content - 1] == '\r') --content;
  }
  if (inMessage_ && lineStart) {
    if (content == 1 && line[0] == '.' && complete) ended_ = true;
    if (content >= 2 && line[0] == '.' && line[1] == '.') {
      memmove(line, line + 1, static_cast<size_t>(n));  // the terminator moves too
      --n;
      --content;
      ++remaining;  // the stuffed dot was counted by the server's size, not by the message
    }
  }
  if (qpDecode && content > 0) {
    // The line end is set aside while the content is decoded, because a "=" counts as a soft line
    // break only at the very end of the text. It is then put back behind the shorter result, with
    // its terminator.
    char end[3] = {};
    memcpy(end, line + content, static_cast<size_t>(n - content));
    const int decoded = decodeQuotedPrintable(line, content);
    memcpy(line + decoded, end, static_cast<size_t>(n - content) + 1);
    content = decoded;
  }
  length = content;
  heldResult_ = true;
  return length;
}

// ---- MIME

void MimeReader::resetMessage() {
  contentType = MAIL_TYPE_NONE;
  attachmentName[0] = 0;
  level = -1;
  base64_.reset();
}

bool MimeReader::findParameter(const char* text, const char* name, char* out, bool* tooLong) {
  bool found = false;
  *tooLong = false;
  int got = parameterValue(text, name, out, VALUE_MAX + 1, &found);
  if (found) {
    *tooLong = got < 0;
    return got >= 0;
  }
  // Parameters may follow on folded lines; the first line that is not folded belongs to the caller.
  for (int lines = 0; lines < 16; ++lines) {
    if (in_->readLine(READ_TICKS, true, false) < 0) return false;
    // The empty line that closes the headers is not folded either, so it is put back too and
    // readPartHeaders still sees where the headers end.
    if (!isBlank(in_->line[0])) {
      in_->unread();
      return false;
    }
    got = parameterValue(in_->line, name, out, VALUE_MAX + 1, &found);
    if (found) {
      *tooLong = got < 0;
      return got >= 0;
    }
  }
  return false;
}

bool MimeReader::pushBoundary(const char* text) {
  if (level >= LEVELS - 1) return false;
  char value[VALUE_MAX + 1];
  bool tooLong = false;
  if (!findParameter(text, "boundary=", value, &tooLong)) return false;
  const int length = static_cast<int>(strlen(value));
  if (length < 2) return false;
  // The level grows only once the value is accepted, so a failed push leaves the outer boundaries
  // as they were.
  ++level;
  memcpy(boundaries[level], value, static_cast<size_t>(length) + 1);
  boundaryLengths[level] = length;
  return true;
}

int MimeReader::parseContentType(const char* text) {
  // The type is taken first because text may point into the reader's own line, which the search
  // through folded lines overwrites.
  int type = typeOfWord(text);
  if (type == MAIL_TYPE_APPLICATION || type == MAIL_TYPE_IMAGE) {
    bool tooLong = false;
    char name[VALUE_MAX + 1];
    if (findParameter(text, "name=", name, &tooLong)) memcpy(attachmentName, name, sizeof name);
  } else if (type == MAIL_TYPE_MULTIPART && !pushBoundary(text)) {
    type = MAIL_TYPE_NONE;
  }
  return type;
}

int MimeReader::delimiterLevel(bool* closing) const {
  const char* line = in_->line;
  const int length = in_->length;
  *closing = false;
  if (length < 2 || line[0] != '-' || line[1] != '-') return -1;
  // Innermost boundary first. With the boundary "ab", "--ab" opens a part and "--ab--" closes the
  // level, but "--abc" is no delimiter, since only blanks may follow.
  for (int k = level; k >= 0; --k) {
    const int n = boundaryLengths[k];
    if (length < 2 + n || memcmp(line + 2, boundaries[k], static_cast<size_t>(n)) != 0) continue;
    int rest = 2 + n;
    const bool close = length >= rest + 2 && line[rest] == '-' && line[rest + 1] == '-';
    if (close) rest += 2;
    while (rest < length && isBlank(line[rest])) ++rest;
    if (rest != length) continue;
    *closing = close;
    return k;
  }
  return -1;
}

bool MimeReader::nextPart() {
  // Lines that are no delimiter, such as a preamble or the rest of a skipped part, are passed
  // over. At level 2, an opening delimiter of level 0 sets the level to 0, while a closing one
  // sets it to -1 and ends the walk.
  while (level >= 0) {
    if (in_->readLine(READ_TICKS, true, false) < 0) return false;
    bool closing = false;
    const int k = delimiterLevel(&closing);
    if (k < 0) continue;
    // A delimiter of an outer level also closes the inner ones that were left open.
    level = closing ? k - 1 : k;
    if (!closing) return true;
  }
  return false;
}

bool MimeReader::readPartHeaders(int* type) {
  *type = MAIL_TYPE_NONE;
  attachmentName[0] = 0;
  for (;;) {
    const int n = in_->readLine(READ_TICKS, true, false);
    if (n < 0 || in_->messageEnded()) return false;
    if (n == 0) return true;
    if (startsWithNoCase(in_->line, "Content-Type:")) *type = parseContentType(in_->line + 13);
  }
}

bool MimeReader::decodeBase64Body(int fd) {
  // The worst case is 3 characters kept from earlier lines plus 255 new ones: 258 make 64
  // quartets, or 192 bytes, and the 2 left over add one more from finish. The array holds 201.
  uint8_t out[3 * (MailLineReader::LINE_LIMIT + 3) / 4 + 8];
  for (;;) {
    const int n = in_->readLine(READ_TICKS, true, false);
    if (n < 0) return false;
    if (in_->messageEnded()) {
      // The end of the message ends the body too: a mail that is not multipart, or one whose closing delimiter
      // is missing.
      const int tail = base64_.finish(out);
      return writeAllFd(fd, out, tail);
    }
    // The standard base64 alphabet has no "-", so the first one ends the data without a comparison
    // against the boundaries. The line is put back for whoever reads on.
    const char* dash = static_cast<const char*>(memchr(in_->line, '-', static_cast<size_t>(n)));
    const int used = dash ? static_cast<int>(dash - in_->line) : n;
    int got = base64_.feed(in_->line, used, out);
    if (dash) {
      got += base64_.finish(out + got);
      in_->unread();
      return writeAllFd(fd, out, got);
    }
    if (!writeAllFd(fd, out, got)) return false;
  }
}

int MimeReader::checkTan(const char* tan, bool tanAllowed) {
  const size_t tanLength = strlen(tan);
  for (;;) {
    // Decoding matters for the search below: "TAN =3D 1234" arrives as "TAN = 1234", whereas
    // undecoded the value would seem to start at "3D".
    const int n = in_->readLine(READ_TICKS, true, true);
    if (n < 0 || in_->messageEnded()) return -4;
    bool closing = false;
    if (startsWithNoCase(in_->line, "---") || delimiterLevel(&closing) >= 0) {
      in_->unread();
      return -2;
    }
    const char* mark = strstr(in_->line, "TAN");
    const char* equals = mark ? strchr(mark, '=') : nullptr;
    if (!equals) continue;
    const char* value = equals + 1;
    while (isBlank(*value)) ++value;
    if (!tanAllowed || tanLength == 0 || strncmp(value, tan, tanLength) != 0) return -2;
    return 0;
  }
}

int MimeReader::fetchAttachment(int fd, const char* tan, bool tanAllowed) {
  base64_.reset();
  if (contentType != MAIL_TYPE_MULTIPART) {
    // A mail of a single part has no separate text part to carry the TAN, so it is refused when
    // one is required.
    if (tan) return -2;
    return decodeBase64Body(fd) ? 0 : -1;
  }
  bool tanChecked = tan == nullptr;
  bool textSeen = false;
  while (nextPart()) {
    int type = MAIL_TYPE_NONE;
    if (!readPartHeaders(&type)) return -4;
    if (type == MAIL_TYPE_TEXT && !tanChecked && !textSeen) {
      textSeen = true;
      const int result = checkTan(tan, tanAllowed);
      if (result < 0) return result;
      tanChecked = true;
      continue;
    }
    if (type != MAIL_TYPE_APPLICATION) continue;
    // The TAN has to come before the attachment; nothing is written to fd until it has matched.
    if (!tanChecked) return -2;
    return decodeBase64Body(fd) ? 0 : -1;
  }
  return -1;
}

void MimeReader::skipMessage() {
  // The line "." is still returned once and the read after it gives -1, which ends the loop, as
  // does a failed read or a used-up count.
  while (in_->readLine(READ_TICKS, true, false) >= 0) {
  }
}
