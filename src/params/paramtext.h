// Text helpers shared by the parameter kinds and the table: number parsing, translation and password hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Param;

// The leading decimal number of a text (after blanks and one sign), as strtol reads it; 0 when there is none.
// False when the number does not fit 32 bits: "4294967299" is refused, never taken as 3.
bool parseLeadingInteger(const char* text, size_t length, int32_t& number);

// The translation of a user-visible text in the current language.
const char* translateText(const char* text);

// Hashed text parameters: the stored form is the chunked crypt hash of the text.
size_t hashLength(size_t textLength);
bool makeHash(const char* text, size_t length, std::string& hash);
bool matchHash(const char* text, size_t length, const char* hash);

// Empty when Param::set takes the text for the parameter, else what was wrong with it, for the user and the log.
std::string whyRefused(const Param& param, const char* text, size_t length, bool translated = false);
// The same without the parameter's name in front: only what was wrong, for a caller that names the field itself.
std::string refusalReason(const Param& param, const char* text, size_t length, bool translated = false);
