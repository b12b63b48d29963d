// What the TLS pages show of the library and of a connection.
#pragma once

#include <openssl/types.h>

#include <string>

class HttpRequest;

// The library's version text without its first word: the version, a comma, a blank and the rest ("OpenSSL 1.1.1
// 11 Sep 2018" gives "1.1.1, 11 Sep 2018").
std::string libraryVersionText(const char* version);
// The session's cipher list as table cells "<td>name+protocol</td>", two ciphers a row: "Ciphers_" k holds
// ciphers 2k and 2k + 1, "Ciphers#" the row count.
void setCipherRows(HttpRequest* request, const SSL* session);
