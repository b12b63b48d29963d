// Control characters in texts: what a setting may not hold, and how text from outside is written into a line of
// the log, a mail or a file.
#pragma once

#include <string>
#include <string_view>

// A C0 control character (NUL, tab, CR and LF among them) or DEL.
bool isControlCharacter(unsigned char c);
bool hasControlCharacter(std::string_view text);
// Outside text (device strings, names sent by clients, servers and peers) as it may enter such a line: each
// control character written as "\r", "\n", "\t" or "\xNN", everything else as it stands.
std::string escapeControls(std::string_view text);
