// S/MIME entities of outgoing mails: the body signed with the device's key, or encrypted for the recipient's
// certificate when smtp_encrypt is on.
#pragma once

#include <string>

// The body as an S/MIME entity (its headers, an empty line and its content) into out; false when it cannot be
// made.
bool smimeEncode(const char* body, int length, std::string* out);
