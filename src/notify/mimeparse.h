// The mail client's reading side, apart from any socket: a line reader over a byte source (reply lines of SMTP
// and POP3, the lines of a fetched mail with POP3's dot-stuffing undone), the reply code of an SMTP reply, and the
// MIME walk over a fetched mail (boundaries three levels deep, content types, quoted-printable lines, base64
// attachments). Everything a server sends is read within fixed bounds: lines of at most 255 characters, values of
// at most 127, and a deadline for each line as a whole, so a peer that drips bytes cannot hold the reader.
#pragma once

#include <cstdint>
#include <functional>

// Types of a header or a MIME part.
enum MailContentType : int {
  MAIL_TYPE_NONE = 25,
  MAIL_TYPE_TEXT = 26,
  MAIL_TYPE_APPLICATION = 27,
  MAIL_TYPE_MULTIPART = 28,
  MAIL_TYPE_IMAGE = 29,
};

// Reads up to size bytes, waiting at most ticks (10 ms); the count, 0 when nothing came in time, negative when the
// data has ended or failed.
using MailSource = std::function<int(char* buffer, int size, int ticks)>;

// The code of an SMTP reply line: the three digits, or -1 when the line does not start with three digits. last
// tells whether the line ends the reply (no "-" after the code).
int smtpReplyCode(const char* line, int length, bool* last);

// Replaces every "=" followed by two hexadecimal digits by that byte and drops a soft line break ("=" at the end);
// the new length. The text stays terminated.
int decodeQuotedPrintable(char* text, int length);

// Base64 decoding that keeps the quartet in progress between calls: characters outside the alphabet are skipped.
class Base64Stream {
 public:
  // Decodes text into out (at least 3 * (length + 3) / 4 + 3 bytes); the bytes written.
  int feed(const char* text, int length, uint8_t* out);
  // The trailing group of 2 or 3 characters as 1 or 2 bytes; the quartet is emptied.
  int finish(uint8_t* out);
  void reset() { count_ = 0; }

 private:
  uint8_t values_[4] = {};
  int count_ = 0;
};

class MailLineReader {
 public:
  static constexpr int LINE_LIMIT = 255;

  // A new source; buffered data is dropped and the message mode is off.
  void reset(MailSource source);
  // One line into line (with its line end, terminated), waiting at most ticks for the whole line; a longer line
  // comes in pieces of 255 characters. The length without the line end, or -1 when the data failed or ended. With
  // countdown no read is made once remaining is below 1. In message mode the line "." ends the message (it is
  // returned once, then -1) and a doubled leading dot loses one.
  int readLine(int ticks, bool countdown, bool qpDecode);
  // The next readLine returns the current line again.
  void unread() { held_ = true; }
  // Message mode for the lines of a POP3 multi-line answer, counted down from bytes.
  void beginMessage(int bytes);
  void endMessage() { inMessage_ = false; }
  bool messageEnded() const { return ended_; }

  char line[LINE_LIMIT + 1 + 2] = {};
  int length = 0;  // of line, without the line end
  int remaining = 0;

 private:
  int fill(int ticks, bool countdown);

  MailSource source_;
  char data_[4096] = {};
  int start_ = 0;
  int end_ = 0;
  bool held_ = false;
  bool heldResult_ = false;
  bool inMessage_ = false;
  bool ended_ = false;
  bool atLineStart_ = true;
};

// The MIME state of the mail being read and the walk over its parts. Errors of fetchAttachment: -1 the data ended
// first, -2 refused (TAN), -4 the message ended inside a part's header or text.
class MimeReader {
 public:
  static constexpr int LEVELS = 3;
  static constexpr int VALUE_MAX = 127;
  static constexpr int READ_TICKS = 6000;

  explicit MimeReader(MailLineReader* reader) : in_(reader) {}

  // Clears the type, the name, the boundaries and the base64 state.
  void resetMessage();
  // The type of a "Content-Type" value (text after the colon), with the "name=" of an application or image part
  // and the boundary of a multipart one (pushed; a bad boundary makes the type 25). Parameters missing from the
  // text are looked for in the folded lines that follow.
  int parseContentType(const char* text);
  // Reads to the next opening delimiter of the current level; closing delimiters pop the level. False at the end.
  bool nextPart();
  // The headers of the current part up to the empty line: its type and name. False when the message ends first.
  bool readPartHeaders(int* type);
  // Decodes the base64 body from here to the next delimiter or the end into fd; false when it could not be read
  // or written.
  bool decodeBase64Body(int fd);
  // The walk of fetchBody: the attachment into fd, checking the TAN first when tan is given (tanAllowed false
  // refuses every TAN). 0, or an error.
  int fetchAttachment(int fd, const char* tan, bool tanAllowed);
  // Reads and drops lines up to the end of the message.
  void skipMessage();

  int contentType = MAIL_TYPE_NONE;
  char attachmentName[VALUE_MAX + 1] = {};
  char boundaries[LEVELS][VALUE_MAX + 1] = {};
  int boundaryLengths[LEVELS] = {};
  int level = -1;

 private:
  bool pushBoundary(const char* text);
  // Searches text and then the folded lines that follow for name (e.g. "name="), value into out.
  bool findParameter(const char* text, const char* name, char* out, bool* tooLong);
  // The level whose delimiter the line is (-1 none); closing tells whether "--" follows.
  int delimiterLevel(bool* closing) const;
  int checkTan(const char* tan, bool tanAllowed);

  MailLineReader* in_;
  Base64Stream base64_;
};
