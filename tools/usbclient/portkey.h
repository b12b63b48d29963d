// Answers that prove knowledge of a port key without sending it; the client id is the nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace usbclient {

// The 11 characters after the salt of the traditional DES crypt of the key; empty when OpenSSL refuses.
std::string portKeyCryptAnswer(uint32_t clientId, std::string_view key);
// The 20 digest bytes; empty when OpenSSL refuses.
std::string portKeyDigestAnswer(uint32_t clientId, std::string_view key);

}  // namespace usbclient
