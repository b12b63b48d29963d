// The reading side of the mail client over byte sources of the test's own: lines and their bounds, SMTP reply
// codes, and a table of fetched mails whose attachments must decode exactly.
#include "notify/mimeparse.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A source that hands out the text in pieces of at most chunk bytes, then reports the end.
MailSource sourceOf(const std::string& text, int chunk) {
  // The position sits behind a shared pointer because the lambda's own captures are const, and so
  // that every copy of the source goes on from the same place. The text is captured by value, so
  // callers may pass a temporary.
  auto position = std::make_shared<size_t>(0);
  return [text, chunk, position](char* buffer, int size, int) {
    if (*position >= text.size()) return -1;
    // A piece is bounded by the caller's buffer, by chunk and by what is left of the text. The
    // third argument is ignored, so this source never waits.
    const size_t n = std::min({static_cast<size_t>(size), static_cast<size_t>(chunk), text.size() - *position});
    memcpy(buffer, text.data() + *position, n);
    *position += n;
    return static_cast<int>(n);
  };
}

std::string fileText(int fd) {
  std::string out;
  char buffer[4096];
  // Writing has moved the descriptor's offset to the end of the file, so without the rewind the
  // read would find nothing.
  lseek(fd, 0, SEEK_SET);
  // The loop ends at end of file and also on a read error, which therefore shows up as missing
  // bytes in the comparison.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// bytes is filled in for failed fetches too, so that a test can check that the file stayed empty.
struct Decoded {
  int result = 0;
  std::string bytes;
  std::string name;
};

// The body of a fetched mail (after its header) as POP3 sends it, ending with the line "."; contentType is the
// value of the mail's "Content-Type" header.
Decoded decode(const std::string& contentType, const std::string& body, const char* tan, bool tanAllowed,
               int chunk) {
  MailLineReader lines;
  lines.reset(sourceOf(body, chunk));
  // The count is three bytes above the body's size, so that it cannot run out before the final "."
  // line has been read.
  lines.beginMessage(static_cast<int>(body.size()) + 3);
  MimeReader mime(&lines);
  mime.resetMessage();
  // A multipart value also opens its boundary in mime, so this has to come after resetMessage()
  // and before the fetch that looks for the delimiters.
  mime.contentType = mime.parseContentType(contentType.c_str());
  const int fd = memfd_create("attachment", 0);
  Decoded out;
  out.result = mime.fetchAttachment(fd, tan, tanAllowed);
  // The rest of the message is skipped after failures as well. The name is read only afterwards,
  // so skipping must leave attachmentName alone.
  mime.skipMessage();
  out.bytes = fileText(fd);
  out.name = mime.attachmentName;
  close(fd);
  return out;
}

// The length is given because the text holds a NUL, at which the constructor would otherwise stop.
// NUL, bytes above 127 and a line break would each expose a decoder that treats its output as
// text.
const std::string kBinary("Hello\0\xff\x80 world!\r\n.", 18);
// kBinary in base64, cut into lines of odd lengths with a stray character outside the alphabet.
const std::string kBinaryBase64 = "SGVsbG8A/4Ag\r\nd29y*bGQhDQou\r\n";

TEST(MimeFixtures, AttachmentsDecodeExactly) {
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    // Null means that no TAN is asked for. Otherwise the text before the attachment must carry
    // this one: "TAN =3D T0K3N" decodes to "TAN = T0K3N", and the blanks around the equals sign do
    // no harm.
    const char* tan;
    // When false, even a matching TAN ends in -2.
    bool tanAllowed;
    // In this table 0 is success, -1 means that no application part was found, -2 that the TAN was
    // missing, wrong or refused, and -4 that the message ended too early.
    int result;
    std::string bytes;
    std::string name;
  };
  // It begins with the part's header and ends with a line break, so a delimiter line can be put
  // directly before and after it.
  const std::string attachment = "Content-Type: application/octet-stream; name=\"fw.bin\"\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 kBinaryBase64;
  const Case cases[] = {
      {"one level", "multipart/mixed; boundary=\"AA\"",
       "preamble\r\n--AA\r\nContent-Type: text/plain\r\n\r\nsome text\r\n--AA\r\n" + attachment + "--AA--\r\n.\r\n",
       nullptr, true, 0, kBinary, "fw.bin"},
      {"boundary on a folded line, three levels",
       "multipart/mixed;",
       " boundary=L1\r\n\r\n--L1\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"L2\"\r\n\r\n"
       "--L2\r\nContent-Type: multipart/related; boundary=L3\r\n\r\n--L3\r\nContent-Type: text/html\r\n\r\n"
       "<p>--L1 inside a line</p>\r\n--L3--\r\n--L2--\r\n--L1\r\n" +
           attachment + "--L1--\r\n.\r\n",
       nullptr, true, 0, kBinary, "fw.bin"},
      {"inner closing delimiter missing", "multipart/mixed; boundary=OUT",
       "--OUT\r\nContent-Type: multipart/alternative; boundary=IN\r\n\r\n--IN\r\nContent-Type: text/plain\r\n\r\n"
       "x\r\n--OUT\r\n" +
           attachment + "--OUT--\r\n.\r\n",
       nullptr, true, 0, kBinary, "fw.bin"},
      {"closing delimiter missing", "multipart/mixed; boundary=AA", "--AA\r\n" + attachment + ".\r\n", nullptr, true,
       0, kBinary, "fw.bin"},
      {"trailing group of three characters", "multipart/mixed; boundary=AA",
       "--AA\r\nContent-Type: application/x\r\n\r\nYWJjZA\r\n--AA--\r\n.\r\n", nullptr, true, 0, "abcd", ""},
      {"a line with a leading dot is unstuffed", "multipart/mixed; boundary=AA",
       "--AA\r\nContent-Type: application/x\r\n\r\n..\r\nYWJj\r\n--AA--\r\n.\r\n", nullptr, true, 0, "abc", ""},
      {"not multipart, without a TAN", "application/octet-stream", kBinaryBase64 + ".\r\n", nullptr, true, 0,
       kBinary, ""},
      {"not multipart, with a TAN", "application/octet-stream", kBinaryBase64 + ".\r\n", "T0K3N", true, -2, "", ""},
      {"boundary of one character", "multipart/mixed; boundary=A", "--A\r\n" + attachment + "--A--\r\n.\r\n",
       nullptr, true, 0, "", ""},
      {"TAN in quoted-printable", "multipart/mixed; boundary=\"---B\"",
       "-----B\r\nContent-Type: text/plain\r\n\r\nupdate\r\nTAN =3D T0K3N\r\n-----B\r\n" + attachment +
           "-----B--\r\n.\r\n",
       "T0K3N", true, 0, kBinary, "fw.bin"},
      {"wrong TAN", "multipart/mixed; boundary=\"---B\"",
       "-----B\r\nContent-Type: text/plain\r\n\r\nTAN= WRONG\r\n-----B\r\n" + attachment + "-----B--\r\n.\r\n",
       "T0K3N", true, -2, "", ""},
      {"TAN while TANs are refused", "multipart/mixed; boundary=\"---B\"",
       "-----B\r\nContent-Type: text/plain\r\n\r\nTAN=T0K3N\r\n-----B\r\n" + attachment + "-----B--\r\n.\r\n",
       "T0K3N", false, -2, "", ""},
      {"no text part before the attachment", "multipart/mixed; boundary=AA", "--AA\r\n" + attachment + "--AA--\r\n.\r\n",
       "T0K3N", true, -2, "", ""},
      {"message ends inside the text part", "multipart/mixed; boundary=AA",
       "--AA\r\nContent-Type: text/plain\r\n\r\nno tan here\r\n.\r\n", "T0K3N", true, -4, "", ""},
      {"message ends inside a part's header", "multipart/mixed; boundary=AA",
       "--AA\r\nContent-Type: application/x\r\n.\r\n", nullptr, true, -4, "", ""},
      {"no application part", "multipart/mixed; boundary=AA",
       "--AA\r\nContent-Type: text/plain\r\n\r\ntext\r\n--AA--\r\n.\r\n", nullptr, true, -1, "", ""},
      {"image part names itself", "multipart/mixed; boundary=AA",
       "--AA\r\nContent-Type: image/png;\r\n name=pic.png\r\n\r\n--AA\r\nContent-Type: application/x;"
       " filename=no; name=yes.bin\r\n\r\nYWJj\r\n--AA--\r\n.\r\n",
       nullptr, true, 0, "abc", "yes.bin"},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split every line ending and delimiter across reads, 7 cuts at shifting
    // places, and 4096 exceeds every body here, so only the reader's own buffer limits a read.
    for (int chunk : {1, 7, 4096}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(chunk));
      const Decoded d = decode(c.contentType, c.body, c.tan, c.tanAllowed, chunk);
      EXPECT_EQ(d.result, c.result);
      // The name is compared only on success; a failed fetch promises nothing about it here.
      if (c.result == 0) {
        EXPECT_EQ(d.bytes, c.bytes);
        EXPECT_EQ(d.name, c.name);
      } else {
        EXPECT_EQ(d.bytes, "") << "nothing is written before the TAN is checked";
      }
    }
  }
}

TEST(MimeFixtures, ContentTypesAndBoundaries) {
  struct Case {
    const char* value;
    int type;
    // Index of the innermost open boundary: -1 when none is open, 0 after the first multipart
    // value.
    int level;
    const char* boundary;
  };
  const std::string longBoundary(128, 'b');
  // Case keeps only a pointer, so this string needs a name and must outlive the table.
  const std::string tooLong = "multipart/mixed; boundary=" + longBoundary;
  const Case cases[] = {
      {"text/plain; charset=utf-8", MAIL_TYPE_TEXT, -1, ""},
      {"  TEXT/html", MAIL_TYPE_TEXT, -1, ""},
      {"texts/plain", MAIL_TYPE_NONE, -1, ""},
      {"Application/pdf", MAIL_TYPE_APPLICATION, -1, ""},
      {"image/png", MAIL_TYPE_IMAGE, -1, ""},
      {"multipart/mixed; boundary=\"a b;c\"", MAIL_TYPE_MULTIPART, 0, "a b;c"},
      {"multipart/mixed; BOUNDARY=xy;charset=x", MAIL_TYPE_MULTIPART, 0, "xy"},
      {"multipart/mixed; boundary=\"\"", MAIL_TYPE_NONE, -1, ""},
      {tooLong.c_str(), MAIL_TYPE_NONE, -1, ""},
      {"video/mp4", MAIL_TYPE_NONE, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value gets a fresh reader, since an accepted boundary stays open and would raise the
    // level for the next one.
    MailLineReader lines;
    lines.reset(sourceOf("\r\n", 10));
    MimeReader mime(&lines);
    mime.resetMessage();
    EXPECT_EQ(mime.parseContentType(c.value), c.type);
    EXPECT_EQ(mime.level, c.level);
    if (c.level >= 0) {
      EXPECT_STREQ(mime.boundaries[0], c.boundary);
    }
  }
  // A fourth level is refused; the three below stay.
  MailLineReader lines;
  lines.reset(sourceOf("", 10));
  MimeReader mime(&lines);
  mime.resetMessage();
  for (const char* b : {"b1", "b2", "b3"}) {
    EXPECT_EQ(mime.parseContentType((std::string("multipart/x; boundary=") + b).c_str()), MAIL_TYPE_MULTIPART);
  }
  EXPECT_EQ(mime.parseContentType("multipart/x; boundary=b4"), MAIL_TYPE_NONE);
  // The accepted values raised the level from -1 to 0, 1 and 2; the refused one must neither raise
  // it nor overwrite the innermost boundary.
  EXPECT_EQ(mime.level, 2);
  EXPECT_STREQ(mime.boundaries[2], "b3");
}

TEST(MailLines, LongLinesComeInPiecesAndQuotedPrintableDecodes) {
  const std::string longLine(600, 'x');
  MailLineReader lines;
  lines.reset(sourceOf(longLine + "\r\nA=3Db=\r\n=4\r\n", 100));
  // A line is handed out in pieces of at most 255 characters, so 600 come as 255, 255 and 90. The
  // result leaves out the line ending, which the last piece still holds in its buffer.
  EXPECT_EQ(lines.readLine(100, false, false), 255);
  EXPECT_EQ(lines.readLine(100, false, false), 255);
  EXPECT_EQ(lines.readLine(100, false, false), 90);
  EXPECT_STREQ(lines.line, (std::string(90, 'x') + "\r\n").c_str());
  // "=3D" becomes "=", and the lone "=" at the end of the line is dropped, leaving the three
  // characters "A=b". The next line is not joined on.
  EXPECT_EQ(lines.readLine(100, false, true), 3);
  EXPECT_STREQ(lines.line, "A=b\r\n");
  // "=4" lacks its second hex digit and stays as it is.
  EXPECT_EQ(lines.readLine(100, false, true), 2);
  EXPECT_STREQ(lines.line, "=4\r\n");
  EXPECT_EQ(lines.readLine(100, false, false), -1);
}

TEST(MailLines, CountdownAndTheEndOfAMessage) {
  MailLineReader lines;
  lines.reset(sourceOf("one\r\n..two\r\n.\r\nnext reply\r\n", 4));
  // 12 is the size of the first two lines as sent, 5 and 7 bytes with their endings and the
  // doubled dot. The closing "." line is not part of it and must still be readable.
  lines.beginMessage(12);
  EXPECT_EQ(lines.readLine(100, true, false), 3);
  EXPECT_EQ(lines.readLine(100, true, false), 4);
  EXPECT_STREQ(lines.line, ".two\r\n");
  // A dot alone on its line is kept, not unstuffed, and marks the end of the message.
  EXPECT_EQ(lines.readLine(100, true, false), 1);
  EXPECT_TRUE(lines.messageEnded());
  EXPECT_EQ(lines.readLine(100, true, false), -1) << "nothing is read past the end of the message";

  // Once the count is used up no more is read, whatever the server still sends.
  lines.reset(sourceOf("abcdefgh\r\nmore\r\n", 4));
  lines.beginMessage(8);
  // The eight letters use up the count before their line ending arrives, and the unfinished line
  // is reported as a failure, not returned.
  EXPECT_EQ(lines.readLine(100, true, false), -1);
}

TEST(MailLines, AServerThatDripsBytesCannotHoldTheReader) {
  MailLineReader lines;
  int drips = 0;
  // The source never sends a line ending and always delivers something, so a time limit that
  // started afresh with each byte would never run out.
  lines.reset([&drips](char* buffer, int, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buffer[0] = 'x';
    ++drips;
    return 1;
  });
  int n = 0;
  // The first argument counts units of 10 ms. The loop stops at the first failure, so the drips
  // counted are those of a single line if that one times out.
  for (int i = 0; i < 3 && n >= 0; ++i) n = lines.readLine(30, false, false);  // 300 ms for each line
  EXPECT_EQ(n, -1);
  // Each drip takes 20 ms or more: a reader that gave up when its line's 300 ms were over took 16 at most, however
  // slow the machine.
  EXPECT_LE(drips, 16);
}

TEST(MailLines, SmtpReplyCodes) {
  struct Case {
    const char* line;
    int code;
    bool last;
  };
  const Case cases[] = {{"250 OK", 250, true},  {"250-PIPELINING", 250, false}, {"220", 220, true},
                        {"22 x", -1, false},    {"abc def", -1, false},        {"354 go ahead", 354, true},
                        {"5x0 no", -1, false}};
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value proves that the function sets last in every
    // case, also when it returns -1.
    bool last = !c.last;
    EXPECT_EQ(smtpReplyCode(c.line, static_cast<int>(strlen(c.line)), &last), c.code) << c.line;
    EXPECT_EQ(last, c.last) << c.line;
  }
}

}  // namespace
