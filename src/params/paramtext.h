// Text helpers shared by the parameter kinds and the table: number parsing, translation and password hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Param;

// The leading decimal number of a text (after blanks and one sign), as strtol reads it; 0 when there is none.
// False when the number does not fit 32 bits: "4294967299" is refused, never taken as 3.
bool parseLeadingInteger(const char* text, size_t length, int32_t& number);

// The translation of a user-visible text in the current language.
const char* translateText(const char* text);

// A blank as the settings file and the mail commands lay out their "name = value" lines.
inline bool isSettingsBlank(char c) { return c == ' ' || c == '\t'; }
// The value of such a line, from the text after its '='. The blanks around it are the line's layout and are left
// off, except for a secret: it loses only the one blank that the settings file writes after the '=', so that
// blanks typed at its ends reach the parameter, which refuses them, instead of being cut off unnoticed.
std::string_view assignedValue(const Param& param, std::string_view afterEquals);
// The text without blanks at its ends.
std::string_view withoutLayout(std::string_view text);

// Hashed text parameters: the stored form is the chunked crypt hash of the text.
size_t hashLength(size_t textLength);
bool makeHash(const char* text, size_t length, std::string& hash);
bool matchHash(const char* text, size_t length, const char* hash);

// Empty when Param::set takes the text for the parameter, else what was wrong with it, for the user and the log.
std::string whyRefused(const Param& param, const char* text, size_t length, bool translated = false);
// The same without the parameter's name in front: only what was wrong, for a caller that names the field itself.
std::string refusalReason(const Param& param, const char* text, size_t length, bool translated = false);
