// A browser that logged in to an account keeps a proof of it, the cookie "KnownAdmin" or "KnownUser", so that its
// later logins can be told from a guesser's whatever address it comes from. The proof is signed with a key kept
// on the flash ("/etc/browsers.key", made at first use), covers the account's name and password, and is good for
// a year: it outlives restarts of every kind and ends when the account's name or password changes.
#pragma once

#include <ctime>
#include <string>

#include "rxqthreads/pvz/loginthrottle.h"

namespace knownbrowser {

// The "Set-Cookie: ..." line for a browser that has just logged in to the account; empty when the key cannot be
// had (the login then works all the same, without the proof). A browser that showed a valid proof keeps its
// identity (given as keep), so that its failures still count after a right login.
std::string cookieLine(LoginAccount account, const std::string& name, const std::string& password, bool tls,
                       time_t now, const std::string& keep = {});

// The browser's identity when the request's cookies hold a valid proof for the account, the name and password as
// they are set now; empty otherwise.
std::string identity(const char* cookies, LoginAccount account, const std::string& name, const std::string& password,
                     time_t now);

// Forgets every browser: the key goes, so that no proof given before holds again, whatever account is set up.
void forgetAll();

}  // namespace knownbrowser
