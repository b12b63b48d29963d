// In-place clean-up of request paths and form values: %-escapes, the query string, "." and ".." segments and the
// language code that a page name may carry ("/start_de.html").
#pragma once

#include <cstddef>

// Decodes '%' with two hexadecimal digits and '+' in place up to '?' or '#'; '?' starts the query, which is left
// as it is and returned through query (null without one). 0 when a '%' is not followed by two characters.
int decodeUrlPath(char* path, char** query);

// Drops repeated '/', "./" and "../" segments and a final "." or ".." segment, turns blanks into '_' and takes a
// language code "_xx" (two letters) before the extension (or at the end) out of the path into language (three
// bytes, "" when none). The help pages "/help/helpxx..." name their language without taking it out of the path.
void normalizeUrlPath(char* path, char* language);

// '+' becomes a blank and '%' with two hexadecimal digits that byte, in place.
void urlDecode(char* text);
// The same over length bytes, NUL bytes and "%00" included (a form value holding one is refused, not cut); the
// decoded length.
size_t urlDecode(char* text, size_t length);
