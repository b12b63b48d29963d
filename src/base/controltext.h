// Control characters in texts: what a setting may not hold, and how text from outside is written into a line of
// the log, a mail or a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A C0 control character (NUL, tab, CR and LF among them) or DEL. Inline: the wire parsers that use it are also
// built alone, into their fuzz targets.
inline bool isControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }
// The bytes of the control character that starts at text[at]: 1 for a C0 control or DEL, 2 for a C1 control
// (U+0080 to U+009F, which UTF-8 writes as 0xc2 and 0x80 to 0x9f: terminals take U+009B as the start of a control
// sequence, and U+0085 ends a line for some readers), 0 for anything else. Other non-ASCII characters are text.
inline size_t controlLength(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (isControlCharacter(c)) return 1;
  if (c != 0xc2 || at + 1 >= text.size()) return 0;
  const auto next = static_cast<unsigned char>(text[at + 1]);
  return next >= 0x80 && next <= 0x9f ? 2 : 0;
}
// Whether the text holds a C0 or C1 control character or DEL.
bool hasControlCharacter(std::string_view text);
// Whether the text is well-formed UTF-8: no stray or missing continuation byte, no character written with more
// bytes than it needs (0xc0 0x80 would pass a NUL by every check that looks for the byte 0), no surrogate and
// nothing above U+10FFFF. What is not UTF-8 shows as garbage on the pages and breaks the mails' and the SNMP
// managers' readers.
bool isUtf8(std::string_view text);
// Outside text (device strings, names sent by clients, servers and peers) as it may enter such a line: each
// control character written as "\r", "\n", "\t" or, byte by byte, "\xNN" (a C1 control as "\xc2\xNN"),
// everything else as it stands.
std::string escapeControls(std::string_view text);
// A text that is not UTF-8 read as Latin-1 (each byte the character of that number) and written in UTF-8.
std::string latin1ToUtf8(std::string_view text);
// Each control character (C0, DEL, C1) replaced by one blank.
std::string blankControls(std::string_view text);
