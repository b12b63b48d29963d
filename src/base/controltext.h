// Control characters in texts: what a setting may not hold, and how text from outside is written into a line of
// the log, a mail or a file.
#pragma once

#include <string>
#include <string_view>

// A C0 control character (NUL, tab, CR and LF among them) or DEL. Inline: the wire parsers that use it are also
// built alone, into their fuzz targets.
inline bool isControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool hasControlCharacter(std::string_view text);
// Outside text (device strings, names sent by clients, servers and peers) as it may enter such a line: each
// control character written as "\r", "\n", "\t" or "\xNN", everything else as it stands.
std::string escapeControls(std::string_view text);
