/*
 * Checks the two port key answers, DES crypt and SHA-1, against a Python script that computes them
 * separately. The script is written to a temporary directory and run once per case with the client
 * id and key as arguments; its two output lines must equal the client's answers, the second in
 * hexadecimal. A last test needs no Python and checks only the lengths and that the client id
 * changes the answer.
 */
#include "portkey.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/testutil.h"

using namespace usbclient;

namespace {

std::string toHex(const std::string& bytes) {
  std::string out;
  char buf[3];
  // Unsigned, so that 0xff prints as ff and is not sign-extended past the two digits that buf
  // holds.
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// The answers computed independently: passlib's DES crypt and hashlib's SHA-1, with the salt and nonce
// characters picked as the protocol describes.
const char kReference[] = R"PY(
import sys, hashlib
from passlib.hash import des_crypt
B = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
c = int(sys.argv[1]); key = sys.argv[2]
salt = B[(c ^ (c >> 24)) & 63] + B[((c >> 16) ^ (c >> 8)) & 63]
print(des_crypt.using(salt=salt, truncate_error=False).hash(key)[2:])
nonce = B[(c >> 24) & 63] + B[(c >> 16) & 63] + B[(c >> 8) & 63] + B[c & 63]
print(hashlib.sha1((nonce + key[:67]).encode()).hexdigest())
)PY";

TEST(UsbClientPortKey, AnswersMatchAnIndependentComputation) {
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir.file("ref.py"), kReference));
  if (runShell("/usr/bin/python3 -c 'import passlib.hash'").status != 0) GTEST_SKIP() << "python3-passlib missing";
  struct Case {
    uint32_t clientId;
    std::string key;
  };
  // For id 1 the script picks the salt BA and the nonce AAAB. The larger ids set bits in the upper
  // bytes, which the shifts and the mask of 63 have to handle.
  const Case cases[] = {
      {0, "secret"},
      {1, "a"},
      {0x12345678, "port-key-1"},
      {0xffffffff, "longer than eight characters"},
      {0x80a0c0e0, std::string(80, 'k')},  // the digest takes 67 characters of the key
  };
  for (const Case& c : cases) {
    // The key stands in single quotes on the command line, so a case's key must not contain one.
    ShellRun run = runShell("/usr/bin/python3 " + dir.file("ref.py") + " " + std::to_string(c.clientId) + " '" +
                            c.key + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::string expected = portKeyCryptAnswer(c.clientId, c.key) + "\n" +
                           toHex(portKeyDigestAnswer(c.clientId, c.key)) + "\n";
    EXPECT_EQ(run.output, expected) << "client id " << c.clientId;
  }
}

TEST(UsbClientPortKey, AnswersDependOnTheClientId) {
  EXPECT_EQ(portKeyCryptAnswer(7, "secret").size(), 11u);
  EXPECT_EQ(portKeyDigestAnswer(7, "secret").size(), 20u);
  EXPECT_NE(portKeyDigestAnswer(7, "secret"), portKeyDigestAnswer(8, "secret"));
  EXPECT_NE(portKeyCryptAnswer(0, "secret"), portKeyCryptAnswer(1, "secret"));
}

}  // namespace
