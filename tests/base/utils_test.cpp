/*
 * Checks helpers for time texts, text escaping, random strings, base64, DES password hashes,
 * files, directory lists and the restart banner. Many tests run a table of cases through one
 * function and print the failing case. Tests that need files work in a TempDir of their own, and
 * hashes and checksums are also compared with results computed by Python. The root prefix, the
 * umask, the time zone, the parameter table and mailTan belong to the whole process. Tests that
 * change the prefix, the umask or a parameter put it back, because later tests rely on the usual
 * values.
 */
#include "base/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/controltext.h"
#include "base/databuffer.h"
#include "base/rootpath.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testutil.h"

namespace {

// Fixture for tests whose expected texts depend on local time. tzset has to follow setenv so that
// the C library takes up the changed TZ before the first conversion.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// ---- time texts

using TimeTexts = UtcZone;

// Ticks are hundredths of a second, so 8640000 make one day and 99 do not yet make a second. The
// fields are days, hours and minutes, with seconds after a dot on request: 9378400 ticks are 93784
// seconds, which is 1 day, 2 hours, 3 minutes and 4 seconds. Days are padded to three places and
// simply grow wider from 1000 on.
TEST_F(TimeTexts, Uptime) {
  struct Case {
    uint64_t ticks;
    const char* plain;
    const char* withSeconds;
  };
  const Case cases[] = {
      {0, "  0/00/00", "  0/00/00.00"},
      {99, "  0/00/00", "  0/00/00.00"},
      {8640000, "  1/00/00", "  1/00/00.00"},
      {(86400 + 2 * 3600 + 3 * 60 + 4) * 100ull, "  1/02/03", "  1/02/03.04"},
      {(86400ull - 1) * 100, "  0/23/59", "  0/23/59.59"},
      {1000 * 8640000ull, "1000/00/00", "1000/00/00.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plain, formatUptime(c.ticks, false)) << c.ticks;
    EXPECT_EQ(c.withSeconds, formatUptime(c.ticks, true)) << c.ticks;
  }
}

// Before 2016 the date counts as time elapsed since the start of 1970: the year loses 1970, and
// month, day and hour each lose one. So 1970-03-05 10:20:30 becomes 0000-02-04 09:20:30. Hour 0
// wraps to 23 without borrowing from the day. The last two old-style and new-style cases are one
// second apart, at the switch.
TEST_F(TimeTexts, DateTimeShowsElapsedTimeBefore2016) {
  struct Case {
    time_t when;
    const char* text;
  };
  const Case cases[] = {
      {0, "0000-00-00 23:00:00"},                    // hour 0 becomes 23
      {((31 + 28 + 4) * 24 + 10) * 3600 + 20 * 60 + 30, "0000-02-04 09:20:30"},  // 1970-03-05 10:20:30
      {1451606399, "0045-11-30 22:59:59"},           // 2015-12-31 23:59:59
      {1451606400, "2016-01-01 00:00:00"},
      {1700000000, "2023-11-14 22:13:20"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, formatDateTime(c.when)) << c.when;
}

TEST(MsClock, CountsFromTheBaseSecond) {
  // Passing true makes the current second the base and returns the milliseconds into it, hence the
  // range 0 to 999. Later calls with false go on counting from that base instead of wrapping: a
  // first value of 990 is followed by at least 1020 after the sleep, not by 20.
  const int64_t first = msClock(true);
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t later = msClock(false);
  EXPECT_GE(later - first, 30);
  EXPECT_LT(later - first, 1000);
}

TEST(Rtc, MissingDeviceIsNotWritten) {
  TempDir root;
  // The prefix moves device paths into an empty directory, so the test can never reach the clock
  // of the machine it runs on.
  setRootPrefix(root.path());
  struct tm fields = {};
  EXPECT_FALSE(writeRtc(fields));
  // Now "dev" exists but is a regular file, so no path below it can be opened; this must fail just
  // like the absent directory.
  ASSERT_TRUE(writeWholeFile(root.file("dev"), ""));
  EXPECT_FALSE(writeRtc(fields));
  setRootPrefix(unitTestRoot());
}

// ---- text functions

TEST(TextFunctions, HexByte) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {{"00", 0}, {"ff", 255}, {"FF", 255}, {"a5", 165}, {"7Fx", 127}, {"g0", ('g' - '0') * 16}};
  for (const Case& c : cases) EXPECT_EQ(c.value, hexByte(c.text)) << c.text;
}

// The comparison ends as equal when the first text ends, so the order of arguments matters: "abc"
// against "ABCD" gives 0, but "ABCD" against "abc" gives 'D', the difference to the terminator.
// Other differences are taken after folding to upper case. Folding subtracts 0x20 from '[' and '{'
// as well, so these two do not compare equal.
TEST(TextFunctions, StrncaseCompare) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int result;
  };
  const Case cases[] = {
      {"abc", "ABCD", 10, 0},  {"abc", "abd", 3, 'C' - 'D'}, {"abc", "abd", 2, 0},       {"ABCD", "abc", 10, 'D'},
      {"a", "b", 0, 0},        {"Zebra", "zEBRA", 5, 0},     {"", "anything", 5, 0},     {"[", "{", 1, 0x3b - 0x5b},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, strncaseCompare(c.a, c.b, c.n)) << c.a << " " << c.b;
}

// The size includes the terminator, and both functions stop early rather than split a replacement.
// They also stop before a plain letter that would just fit: with size 6, encodeSpaces ends at
// "a%20" although "b" and the terminator have room, and with size 10, htmlEscape ends after three
// letters. An '&' before '#' is kept as the start of a numeric reference, any other '&' is
// escaped, even in "&amp".
TEST(TextFunctions, EncodeSpacesAndHtmlEscape) {
  struct Case {
    int (*function)(const char*, char*, int);
    const char* source;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {encodeSpaces, "a b", 16, "a%20b"},
      {encodeSpaces, "a b c", 6, "a%20"},
      {encodeSpaces, "abc", 3, ""},
      {encodeSpaces, "  ", 64, "%20%20"},
      {htmlEscape, "<a href=\"x\">", 64, "&lt;a&nbsp;href=&quot;x&quot;&gt;"},
      {htmlEscape, "&#169; & &amp", 64, "&#169;&nbsp;&amp;&nbsp;&amp;amp"},
      {htmlEscape, "it's", 64, "it&apos;s"},
      {htmlEscape, "abcdefgh", 10, "abc"},
      {htmlEscape, "a<b", 9, "a&lt;"},
      {htmlEscape, "", 8, ""},
  };
  for (const Case& c : cases) {
    // Eight '#' bytes follow the part the function may use; the loop at the end finds any of them
    // overwritten.
    std::vector<char> target(c.size + 8, '#');
    const int length = c.function(c.source, target.data(), c.size);
    EXPECT_STREQ(c.expected, target.data()) << c.source << " size " << c.size;
    // The returned length is that of the text actually written, without the terminator, also when
    // the result was cut.
    EXPECT_EQ(static_cast<int>(strlen(c.expected)), length);
    for (int i = c.size; i < c.size + 8; ++i) EXPECT_EQ('#', target[i]) << "written past size";
  }
}

TEST(TextFunctions, ListParamExtraIsTheThirdColumnOfTheCurrentRow) {
  auto* zone = dynamic_cast<P3List*>(paramTable().find("ntp_tzone"));
  ASSERT_NE(nullptr, zone);
  // The parameter table outlives this test, and the restart banner test expects the region text of
  // the starting row, so the old value is written back at the end.
  const std::string saved = zone->savedText();
  EXPECT_EQ("UTC+1:00 EU", listParamExtra(zone));
  ASSERT_EQ(1, zone->setText("PST/PDT (US)"));
  EXPECT_EQ("UTC-8:00 US", listParamExtra(zone));
  // The row for "CET" has no region, so the text ends after the offset. It shows that nothing of
  // the previously selected row lingers.
  ASSERT_EQ(1, zone->setText("CET"));
  EXPECT_EQ("UTC+1:00", listParamExtra(zone));
  zone->setText(saved.c_str());
  EXPECT_EQ("", listParamExtra(nullptr));
}

TEST(TextFunctions, LoadWordAtAnyAddress) {
  // With the array aligned to 4, offsets 1 and 2 are certain to be misaligned for a 32-bit word.
  // memcpy supplies the expected value in the byte order of the machine, so the test holds for
  // either order.
  alignas(4) const uint8_t bytes[] = {0xff, 0x01, 0x02, 0x03, 0x04, 0xee};
  uint32_t expected;
  memcpy(&expected, bytes + 1, 4);
  EXPECT_EQ(expected, loadWord(bytes + 1));
  memcpy(&expected, bytes + 2, 4);
  EXPECT_EQ(expected, loadWord(bytes + 2));
}

// ---- random texts

TEST(TextFunctions, ControlCharactersAreFoundAndWrittenOut) {
  using namespace std::string_literals;
  // The literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\x85b" would be one character. The s suffix keeps the zero byte inside "nul\0!",
  // which a plain C string would end at. Backslashes are not escaped, so a written-out text cannot
  // be turned back for certain: a typed "\n" and an escaped line feed look the same.
  const struct {
    std::string text;
    bool control;
    const char* escaped;
  } cases[] = {
      {"plain text ~", false, "plain text ~"},
      {"B\xc3\xbcro \xe2\x82\xac", false, "B\xc3\xbcro \xe2\x82\xac"},  // UTF-8 stays as it is
      {"back\\slash \\n", false, "back\\slash \\n"},
      {"a\r\nb", true, "a\\r\\nb"},
      {"tab\t", true, "tab\\t"},
      {"\x1b[2J", true, "\\x1b[2J"},
      {"nul\0!"s, true, "nul\\x00!"},
      {"\x01\x1f\x7f", true, "\\x01\\x1f\\x7f"},
      {"", false, ""},
      // C1 controls (U+0080 to U+009F) as UTF-8 writes them; the same bytes inside other characters are text.
      {"a\xc2\x85" "b", true, "a\\xc2\\x85" "b"},
      {"\xc2\x9b" "31m\xc2\x80\xc2\x9f", true, "\\xc2\\x9b" "31m\\xc2\\x80\\xc2\\x9f"},
      {"\xc2\xa0\xc2\xbf \xc3\x85 \xe2\x80\x9c", false, "\xc2\xa0\xc2\xbf \xc3\x85 \xe2\x80\x9c"},
      {"end \xc2", false, "end \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasControlCharacter(c.text), c.control) << c.escaped;
    EXPECT_EQ(escapeControls(c.text), c.escaped);
    // Escaping has to remove every control character, so its result must pass the same check that
    // the input may have failed.
    EXPECT_FALSE(hasControlCharacter(escapeControls(c.text))) << c.escaped;
  }
  EXPECT_TRUE(isControlCharacter(0x7f));
  EXPECT_FALSE(isControlCharacter(' '));
  EXPECT_FALSE(isControlCharacter(0x85)) << "bytes above 127 belong to UTF-8 sequences";
}

TEST(RandomTexts, AlphabetIsCoveredAndTansDiffer) {
  // The text starts as zero bytes, so a position left unwritten would add a 63rd character to the
  // set. With 20000 draws from 62 characters, missing one by chance is practically impossible.
  std::string text(20000, '\0');
  randomAlnum(text.data(), static_cast<int>(text.size()));
  std::set<char> seen(text.begin(), text.end());
  EXPECT_EQ(62u, seen.size());
  for (char c : seen) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << static_cast<int>(c);

  // This holds only while no earlier call in the process has passed null to newTan, since that
  // call below replaces the shared text.
  EXPECT_STREQ("ZeTAK", mailTan);
  // Sixteen characters and the terminator, which is what newTan writes into the caller's buffer.
  char first[17], second[17];
  newTan(first);
  newTan(second);
  EXPECT_EQ(16u, strlen(first));
  EXPECT_STRNE(first, second);
  // Null selects the shared mailTan as the target instead of a caller's buffer.
  newTan(nullptr);
  EXPECT_EQ(16u, strlen(mailTan));
  EXPECT_STRNE("ZeTAK", mailTan);
}

// ---- base64

std::string encode(const std::string& data, int size = 4096, int firstColumn = 0) {
  std::vector<char> target(size);
  const int n = base64Encode(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()),
                             target.data(), size, firstColumn);
  EXPECT_EQ(static_cast<size_t>(n), strlen(target.data()));
  return std::string(target.data(), n);
}

std::string decode(const std::string& text, int size = 4096) {
  // The fill byte is not zero, so the check on target[n] proves that the decoder wrote the
  // terminator itself.
  std::vector<uint8_t> target(size, 0xaa);
  const int n = base64Decode(text.c_str(), target.data(), size);
  EXPECT_EQ(0, target[n]);
  return std::string(reinterpret_cast<char*>(target.data()), n);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(coded, encode(plain));
    EXPECT_EQ(plain, decode(coded));
  }
}

// Sixty bytes make 80 characters and fill one line. The line end comes before the next group, not
// after a full line: 60 bytes give no line end, while 61 give 80 + 2 + 4 = 86 characters.
TEST(Base64, LinesOf80Characters) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
  const std::string sixty = encode(data.substr(0, 60));
  EXPECT_EQ(80u, sixty.size());
  EXPECT_EQ(std::string::npos, sixty.find('\r'));

  const std::string sixtyOne = encode(data.substr(0, 61));
  ASSERT_EQ(86u, sixtyOne.size());
  EXPECT_EQ(sixty + "\r\n", sixtyOne.substr(0, 82));
  EXPECT_EQ("==", sixtyOne.substr(84));

  // Starting at column 20 leaves 60 characters for the first line. The 200 bytes make 67 groups or
  // 268 characters, which split into lines of 60, 80, 80 and 48.
  const std::string fromColumn20 = encode(data.substr(0, 200), 4096, 20);
  size_t start = 0;
  std::vector<size_t> lineLengths;
  for (size_t end; (end = fromColumn20.find("\r\n", start)) != std::string::npos; start = end + 2)
    lineLengths.push_back(end - start);
  lineLengths.push_back(fromColumn20.size() - start);
  ASSERT_EQ(4u, lineLengths.size());
  EXPECT_EQ(60u, lineLengths[0]);
  EXPECT_EQ(80u, lineLengths[1]);
  EXPECT_EQ(80u, lineLengths[2]);
  // The line ends have to go before decoding, because the decoder stops at the first of them.
  std::string joined = std::regex_replace(fromColumn20, std::regex("\r\n"), "");
  EXPECT_EQ(data.substr(0, 200), decode(joined));
}

// Only whole groups of four are written, and the terminator must still fit. "foobar" needs 8 + 1
// bytes, so size 9 holds all of it, size 8 only the first group, and size 4 nothing.
TEST(Base64, EncodingStopsWhereRoomEnds) {
  EXPECT_EQ("Zm9vYmFy", encode("foobar", 9));
  EXPECT_EQ("Zm9v", encode("foobar", 8));
  EXPECT_EQ("", encode("foobar", 4));
  std::string data(60 + 3, 'x');
  // 80 characters, then room for the line end but not for another group and its terminator.
  const std::string cut = encode(data, 84);
  // 82 is the full line plus its line end, so output that was cut can finish with "\r\n".
  EXPECT_EQ(82u, cut.size());
}

// Padding may be missing, and '=', a line end or any other foreign character ends the input,
// whatever follows it. A lone "Z" carries only six bits and gives no byte. The size counts the
// terminating zero: with size 3 only two of the six bytes are delivered, and with size 1 none.
TEST(Base64, DecodingStopsAtTheFirstForeignCharacterAndAtTheRoom) {
  EXPECT_EQ("f", decode("Zg"));
  EXPECT_EQ("fo", decode("Zm8"));
  EXPECT_EQ("foo", decode("Zm9v!Zm9v"));
  EXPECT_EQ("foo", decode("Zm9v=Zm9v"));
  EXPECT_EQ("foo", decode("Zm9v\r\nZm9v"));
  EXPECT_EQ("fo", decode("Zm9vYmFy", 3));
  EXPECT_EQ("", decode("Zm9vYmFy", 1));
  EXPECT_EQ("", decode("Z"));
  EXPECT_EQ("user:secret", decode("dXNlcjpzZWNyZXQ="));
}

TEST(Base64, HostileInputStaysInsideTheBuffer) {
  // A fixed seed repeats the same inputs in each run, so a failure can be reproduced.
  std::mt19937 random(42);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 300; ++round) {
    // Sizes run from 0 to 39, far below the length of typical input, so the limit of the buffer is
    // what usually ends the work. Size 0 comes with a null target, and the functions must then
    // touch nothing and report no more than 0.
    const int size = round % 40;
    std::string text(random() % 3000, 'A');
    // Every third round uses arbitrary bytes from 1 to 255, without zero because that would end
    // the C string. The other rounds use valid characters only, so that decoding runs on until the
    // buffer is full.
    for (char& c : text) c = round % 3 == 0 ? static_cast<char>(random() % 255 + 1) : alphabet[random() % 64];
    // Exactly size bytes, so that a sanitizer sees any byte written beyond them.
    std::unique_ptr<uint8_t[]> target(new uint8_t[size > 0 ? size : 1]);
    const int n = base64Decode(text.c_str(), size > 0 ? target.get() : nullptr, size);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, size > 0 ? size - 1 : 0);
    if (size > 0) {
      EXPECT_EQ(0, target[n]);
    }

    std::unique_ptr<char[]> coded(new char[size > 0 ? size : 1]);
    const int m = base64Encode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()),
                               size > 0 ? coded.get() : nullptr, size, round % 80);
    EXPECT_LE(m, size > 0 ? size - 1 : 0);
    if (size > 0) {
      EXPECT_EQ('\0', coded[m]);
    }
  }
}

// ---- hashed text parameters

// The chunked hashes computed by passlib's own DES implementation, which shares nothing with our library; one
// line per password.
std::vector<std::string> passlibHashes(const std::vector<std::string>& passwords) {
  // Each block of eight characters is hashed separately with the salt "Vk". The first two
  // characters of each result, the salt, are dropped and the other eleven are appended, so the
  // salt stands once at the front.
  const std::string script =
      "import sys\n"
      "from passlib.hash import des_crypt\n"
      "des_crypt.set_backend('builtin')\n"
      "for p in sys.argv[1:]:\n"
      "    out = 'Vk'\n"
      "    for i in range(0, len(p), 8):\n"
      "        out += des_crypt.using(salt='Vk').hash(p[i:i+8])[2:]\n"
      "    print(out)\n";
  TempDir dir;
  writeWholeFile(dir.file("hash.py"), script);
  std::string command = "/usr/bin/python3 '" + dir.file("hash.py") + "'";
  // Each password is wrapped in single quotes for the shell, so the list must not contain a
  // password with a single quote in it.
  for (const std::string& p : passwords) command += " '" + p + "'";
  const ShellRun run = runShell(command);
  std::vector<std::string> hashes;
  // An empty result makes the size comparison in the calling test fail, so an error of the script
  // cannot pass as a match.
  if (run.status != 0) return hashes;
  size_t start = 0;
  for (size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1)
    hashes.push_back(run.output.substr(start, end - start));
  return hashes;
}

TEST(CryptPassword, MatchesAnIndependentDesCrypt) {
  if (runShell("/usr/bin/python3 -c 'import passlib.hash'").status != 0)
    GTEST_SKIP() << "python3-passlib is not installed (tools/install-deps)";
  // The lengths lie on and just beyond the borders of the eight-character blocks: 8 and 9, 16 and
  // 17, and the maximum of 32.
  const std::vector<std::string> passwords = {"a",          "password",         "9chars123",
                                              "sixteen-chars-16", "seventeen-chars17", "exactly-thirty-two-characters-32",
                                              "with space", "UPPER lower 0123"};
  const std::vector<std::string> expected = passlibHashes(passwords);
  ASSERT_EQ(passwords.size(), expected.size());
  for (size_t i = 0; i < passwords.size(); ++i) {
    char hash[CRYPT_HASH_SIZE];
    ASSERT_TRUE(makeCryptPassword(passwords[i].c_str(), static_cast<int>(passwords[i].size()), hash));
    EXPECT_EQ(expected[i], hash) << passwords[i];
  }
}

// A hash is two salt characters plus eleven for each started block of eight: 9 characters give 2 +
// 22 = 24, and 32 give 2 + 44 = 46. Longer passwords are refused, not cut.
TEST(CryptPassword, LengthsAndLimits) {
  char hash[CRYPT_HASH_SIZE];
  ASSERT_TRUE(makeCryptPassword("123456789", 9, hash));
  EXPECT_EQ(24u, strlen(hash));
  EXPECT_EQ(0, strncmp(hash, "Vk", 2));
  const std::string thirtyThree(33, 'p');
  EXPECT_FALSE(makeCryptPassword(thirtyThree.c_str(), 33, hash));
  // The length argument decides, not the terminator: the same 33-character text is accepted when
  // only 32 of them are passed.
  ASSERT_TRUE(makeCryptPassword(thirtyThree.c_str(), 32, hash));
  EXPECT_EQ(46u, strlen(hash));
  // The string form has no separate error result; an empty password and one that is too long both
  // give an empty hash.
  EXPECT_EQ("", newCryptPassword("", 0));
  EXPECT_EQ("", newCryptPassword(thirtyThree.c_str(), 33));
  EXPECT_EQ(13u, newCryptPassword("secret", 6).size());
}

TEST(CryptPassword, Matching) {
  const std::string secret = newCryptPassword("secret", 6);
  const std::string nine = newCryptPassword("123456789", 9);
  // "12345678" is exactly the first block of "123456789", so a comparison of only the common part
  // would accept one for the other. Both directions are among the cases.
  const std::string eight = newCryptPassword("12345678", 8);
  std::string otherSalt = secret;
  otherSalt[0] = 'x';
  otherSalt[1] = 'y';
  struct Case {
    const char* password;
    int length;
    const char* hash;
    bool match;
  };
  // Length -1 means that the password is measured up to its terminator, and length 0 makes it
  // empty whatever the text holds. An empty or null hash stands for "no password" and matches only
  // an empty one.
  const Case cases[] = {
      {nullptr, -1, nullptr, true},        {"", -1, "", true},
      {"", 0, nullptr, true},              {"x", -1, "", false},
      {"x", 0, "", true},                  {"secret", -1, secret.c_str(), true},
      {"secret", 6, secret.c_str(), true}, {"secreT", 6, secret.c_str(), false},
      {"secret1", 7, secret.c_str(), false}, {"", 0, secret.c_str(), false},
      {nullptr, -1, secret.c_str(), false}, {"123456789", 9, nine.c_str(), true},
      {"12345678", 8, nine.c_str(), false}, {"123456789", 9, eight.c_str(), false},
      {"secret", 6, otherSalt.c_str(), true},  // the stored salt is not read
      {"secret", 6, "Vk", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.match, matchCryptPassword(c.password, c.length, c.hash))
        << (c.password ? c.password : "(null)") << " / " << (c.hash ? c.hash : "(null)");
}

TEST(CryptPassword, SeveralThreadsHashAtOnce) {
  const std::string expected = newCryptPassword("concurrent-pass", 15);
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the check follows after all of them have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        char other[CRYPT_HASH_SIZE];
        // Hashing a different password in between changes any state the hash routine might share,
        // so threads that disturb each other would produce a wrong result.
        makeCryptPassword("another", 7, other);
        if (newCryptPassword("concurrent-pass", 15) != expected) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// ---- files

TEST(Crc, CheckValueOfTheUninvertedRegister) {
  // The register starts at 0 and is not inverted at the end, so the value differs from the usual
  // CRC-32 of these digits, 0xCBF43926. The second check shows that a result can be passed back in
  // to continue over the next piece.
  EXPECT_EQ(0x2DFD2D88u, crc32Update(0, "123456789", 9));
  EXPECT_EQ(crc32Update(0, "123456789", 9), crc32Update(crc32Update(0, "1234", 4), "56789", 5));
}

TEST(CopyFile, CrcMatchesZlibComputedIndependently) {
  TempDir dir;
  std::mt19937 random(7);
  // The sizes include the empty file and both sides of 4096 bytes.
  const size_t sizes[] = {0, 1, 4096, 4097, 100000};
  std::vector<uint32_t> ours;
  std::string files;
  for (size_t size : sizes) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string source = dir.file("src" + std::to_string(size));
    ASSERT_TRUE(writeWholeFile(source, data));
    // A value left in the variable must not enter the sum: the empty file has to give 0, not this
    // number.
    uint32_t crc = 0x12345678;
    ASSERT_TRUE(copyFile(source.c_str(), dir.file("dst").c_str(), false, &crc));
    EXPECT_EQ(data, readWholeFile(dir.file("dst")));
    ours.push_back(crc);
    files += " '" + source + "'";
  }
  // zlib inverts the register on entry and on return. Starting with 0xFFFFFFFF gives a register of
  // 0, and the final XOR undoes the second inversion, so the results are comparable with
  // crc32Update.
  const ShellRun run = runShell(
      "/usr/bin/python3 -c 'import sys,zlib\n"
      "for f in sys.argv[1:]: print(zlib.crc32(open(f,\"rb\").read(), 0xFFFFFFFF) ^ 0xFFFFFFFF)'" +
      files);
  ASSERT_EQ(0, run.status) << run.output;
  std::istringstream theirs(run.output);
  for (size_t i = 0; i < ours.size(); ++i) {
    unsigned long crc = 0;
    ASSERT_TRUE(theirs >> crc);
    EXPECT_EQ(crc, ours[i]) << "size " << sizes[i];
  }
}

TEST(CopyFile, ModesOfANewTargetAndFailures) {
  TempDir dir;
  // New files are created under the mask, so it is fixed here to make the expected modes
  // independent of the caller's environment.
  const mode_t previous = umask(022);
  struct Case {
    mode_t sourceMode;
    bool isPrivate;
    mode_t targetMode;
  };
  const Case cases[] = {{0600, false, 0644}, {0600, true, 0600}, {0644, false, 0600}, {0640, false, 0644}};
  for (const Case& c : cases) {
    ASSERT_TRUE(writeWholeFile(dir.file("src"), "content"));
    ASSERT_EQ(0, chmod(dir.file("src").c_str(), c.sourceMode));
    // The target must be new in each round, because an existing one would keep the mode of the
    // round before.
    unlink(dir.file("dst").c_str());
    ASSERT_TRUE(copyFile(dir.file("src").c_str(), dir.file("dst").c_str(), c.isPrivate));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("dst").c_str(), &st));
    EXPECT_EQ(c.targetMode, st.st_mode & 0777) << std::oct << c.sourceMode << " " << c.isPrivate;
  }
  // An existing target is truncated and keeps its mode.
  ASSERT_TRUE(writeWholeFile(dir.file("dst"), "a much longer old content"));
  ASSERT_EQ(0, chmod(dir.file("dst").c_str(), 0640));
  ASSERT_TRUE(copyFile(dir.file("src").c_str(), dir.file("dst").c_str(), true));
  EXPECT_EQ("content", readWholeFile(dir.file("dst")));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("dst").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // umask returns the mask it replaces, so this one call restores the old mask and shows that
  // copyFile left 022 in force.
  EXPECT_EQ(022u, umask(previous));

  EXPECT_FALSE(copyFile(dir.file("missing").c_str(), dir.file("dst2").c_str(), false));
  EXPECT_FALSE(copyFile(dir.file("src").c_str(), dir.file("no/such/dir").c_str(), false));
  EXPECT_FALSE(copyFile(dir.path().c_str(), dir.file("dst3").c_str(), false));  // a directory cannot be read
}

// A directory counts as size 1 and a missing file as -1, so 0 is left to mean an existing empty
// file.
TEST(Files, FileSize) {
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir.file("five"), "12345"));
  ASSERT_TRUE(writeWholeFile(dir.file("empty"), ""));
  EXPECT_EQ(5, fileSize(dir.file("five").c_str()));
  EXPECT_EQ(0, fileSize(dir.file("empty").c_str()));
  EXPECT_EQ(1, fileSize(dir.path().c_str()));
  EXPECT_EQ(-1, fileSize(dir.file("missing").c_str()));

  char when[32];
  EXPECT_EQ(5, fileSize(dir.file("five").c_str(), when, sizeof when));
  EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << when;

  // Not a FAT file system: the attribute request fails and says so.
  int archive = 7;
  // The failed attribute request is reported on standard error but does not spoil the size, and
  // the caller's archive value stays as it was.
  testing::internal::CaptureStderr();
  EXPECT_EQ(5, fileSize(dir.file("five").c_str(), nullptr, 0, &archive));
  EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("fileSize: "));
  EXPECT_EQ(7, archive);
}

// A number is read from the start of the file and whatever follows it is ignored, so "12 34" gives
// 12. Without any digits the call fails. In hexadecimal a leading "0x" is allowed but not needed.
TEST(Files, NumberAndTextFiles) {
  TempDir dir;
  struct Case {
    const char* content;
    bool hexadecimal;
    bool ok;
    long value;
  };
  const Case cases[] = {{"42\n", false, true, 42},  {"ff\n", true, true, 255}, {"0x1f", true, true, 31},
                        {"-7", false, true, -7},    {"abc", false, false, 0},  {"", false, false, 0},
                        {"12 34\n", false, true, 12}, {"\n", false, false, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(writeWholeFile(dir.file("n"), c.content));
    long value = -99;
    EXPECT_EQ(c.ok, readNumberFile(&value, dir.file("n").c_str(), c.hexadecimal)) << c.content;
    if (c.ok) {
      EXPECT_EQ(c.value, value) << c.content;
    }
  }
  long value;
  EXPECT_FALSE(readNumberFile(&value, dir.file("missing").c_str(), false));

  // Only the first line is delivered, without its line end, and cut to the size less one for the
  // terminator: size 4 leaves "abc".
  char text[8];
  ASSERT_TRUE(writeWholeFile(dir.file("t"), "line1\nline2"));
  ASSERT_TRUE(readTextFile(text, sizeof text, dir.file("t").c_str()));
  EXPECT_STREQ("line1", text);
  ASSERT_TRUE(writeWholeFile(dir.file("t"), "abcdefghijkl"));
  ASSERT_TRUE(readTextFile(text, 4, dir.file("t").c_str()));
  EXPECT_STREQ("abc", text);
  EXPECT_FALSE(readTextFile(text, sizeof text, dir.file("missing").c_str()));
}

TEST(Files, LastLine) {
  TempDir dir;
  struct Case {
    const char* content;
    int length;
    bool found;
    const char* line;
  };
  // The line keeps its line end. It is found only if its beginning lies within the part that fits:
  // 8 bytes reach back to the line feed before "three", but 5 do not even hold the word, so the
  // call fails instead of returning a fragment. In a file that fits whole, the start of the file
  // counts as the start of a line.
  const Case cases[] = {
      {"one\ntwo\nthree\n", 100, true, "three\n"}, {"one\ntwo\nthree\n", 8, true, "three\n"},
      {"one\ntwo\nthree\n", 5, false, ""},         {"one\ntwo", 100, true, "two"},
      {"abc\n", 100, true, "abc\n"},               {"", 100, false, ""},
      {"a\r\nb\r\n", 100, true, "b\r\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeWholeFile(dir.file("f"), c.content));
    const int fd = open(dir.file("f").c_str(), O_RDONLY);
    // The buffer has exactly the length passed, so that a memory checker notices a terminator
    // written beyond it.
    std::vector<char> buffer(c.length, '#');
    EXPECT_EQ(c.found, readLastLine(fd, buffer.data(), c.length)) << c.content << " " << c.length;
    if (c.found) {
      EXPECT_STREQ(c.line, buffer.data());
    }
    close(fd);
  }
}

TEST(Files, AnonymousTempUnderTheRoot) {
  TempDir root;
  setRootPrefix(root.path());
  testing::internal::CaptureStderr();
  // The root has no "tmp" directory yet, so creating the file has to fail and name the failing
  // call.
  EXPECT_EQ(-1, openAnonymousTemp());
  EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("mkstemp: "));
  ASSERT_EQ(0, mkdir(root.file("tmp").c_str(), 0755));
  const int fd = openAnonymousTemp();
  // The prefix is restored before the assertion, which would otherwise leave the function with the
  // prefix still changed.
  setRootPrefix(unitTestRoot());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(4, write(fd, "data", 4));
  DirList list;
  EXPECT_EQ(2, list.scan(root.file("tmp").c_str()));  // only "." and "..": the name is gone
  list.release();
  close(fd);
}

// The first path must itself be a symlink and both must lead to an existing file. A file compared
// with itself is therefore no match, and neither is a dangling link compared with its missing
// target.
TEST(Files, SymlinksAndBlockingModes) {
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir.file("a"), "x"));
  ASSERT_TRUE(writeWholeFile(dir.file("b"), "x"));
  ASSERT_EQ(0, symlink(dir.file("a").c_str(), dir.file("toA").c_str()));
  ASSERT_EQ(0, symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
  EXPECT_TRUE(isSymlinkToSame(dir.file("toA").c_str(), dir.file("a").c_str()));
  EXPECT_FALSE(isSymlinkToSame(dir.file("toA").c_str(), dir.file("b").c_str()));
  EXPECT_FALSE(isSymlinkToSame(dir.file("a").c_str(), dir.file("a").c_str()));
  EXPECT_FALSE(isSymlinkToSame(dir.file("dangling").c_str(), dir.file("gone").c_str()));

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_TRUE(isBlocking(fds[0]));
  EXPECT_TRUE(setNonBlocking(fds[0], true));
  EXPECT_FALSE(isBlocking(fds[0]));
  EXPECT_TRUE(setNonBlocking(fds[0], true));
  EXPECT_TRUE(setNonBlocking(fds[0], false));
  EXPECT_TRUE(isBlocking(fds[0]));
  close(fds[0]);
  close(fds[1]);
  // On a closed descriptor the query fails and gives false too, so false alone does not prove that
  // a descriptor is non-blocking.
  EXPECT_FALSE(isBlocking(fds[0]));
  EXPECT_FALSE(setNonBlocking(fds[0], true));
}

TEST(Files, MakeDirectoryPathIgnoresTheMask) {
  TempDir dir;
  // Under this mask a plain mkdir with 0755 would yield 0700. The checks on "a" and "a/b/c" show
  // that intermediate directories get the full mode as well as the last one.
  const mode_t previous = umask(077);
  EXPECT_TRUE(makeDirectoryPath(dir.file("a/b/c").c_str(), 0755));
  umask(previous);
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("a/b/c").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(dir.file("a").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  // An existing directory counts as success, while a regular file at the end or in the middle of
  // the path is a failure.
  EXPECT_TRUE(makeDirectoryPath(dir.file("a/b").c_str(), 0755));
  ASSERT_TRUE(writeWholeFile(dir.file("file"), ""));
  EXPECT_FALSE(makeDirectoryPath(dir.file("file").c_str(), 0755));
  EXPECT_FALSE(makeDirectoryPath(dir.file("file/sub").c_str(), 0755));
}

// A failed replacement names its step and leaves what was there; a file system without modes is not asked for one.
TEST(Files, AtomicReplacementNamesTheFailedStepAndSetsModesOnlyWhereAsked) {
  TempDir dir;
  // Content in "taken" makes it a directory that a rename cannot replace, and shows afterwards
  // that the failed attempt left it alone.
  ASSERT_TRUE(makeDirectoryPath(dir.file("taken/inside").c_str(), 0755));
  struct Case {
    std::string path;
    const char* step;
    int error;
  };
  const Case cases[] = {{dir.file("missing/params.dat"), "open", ENOENT},
                        {dir.file("taken"), "replace", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* step = nullptr;
    // errno is cleared first so that a value left by an earlier call cannot satisfy the check, and
    // it is read directly after the call before anything else can change it.
    errno = 0;
    EXPECT_EQ(-1, replaceFileAtomically(c.path, "new\n", true, &step));
    EXPECT_EQ(c.error, errno);
    EXPECT_STREQ(c.step, step);
    EXPECT_NE(0, access((c.path + ".new").c_str(), F_OK)) << "the temporary stays behind";
  }
  EXPECT_EQ(0, access(dir.file("taken/inside").c_str(), F_OK));

  // A temporary left by a crash, with a mode of its own.
  for (const bool fileModes : {true, false}) {
    SCOPED_TRACE(fileModes);
    const std::string path = dir.file("params.dat");
    // The stale file is reused under the same name. With modes requested the result is 0600;
    // without, the 0644 of the stale file remains, although the file being replaced had 0600 from
    // the first round.
    ASSERT_TRUE(writeWholeFile(path + ".new", "stale"));
    ASSERT_EQ(0, chmod((path + ".new").c_str(), 0644));
    ASSERT_EQ(0, replaceFileAtomically(path, "new\n", fileModes));
    EXPECT_EQ("new\n", readWholeFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(fileModes ? 0600u : 0644u, st.st_mode & 0777);
  }
}

// ---- directory lists

class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file holds its own name and is therefore not empty, in contrast to "empty" below. With
    // the two directories, "." and ".." this makes eight entries, of which five do not begin with
    // a dot.
    for (const char* name : {"b.log", "a.log", ".hidden"}) ASSERT_TRUE(writeWholeFile(dir_.file(name), name));
    ASSERT_TRUE(writeWholeFile(dir_.file("empty"), ""));
    for (const char* name : {"z", "c"}) ASSERT_EQ(0, mkdir(dir_.file(name).c_str(), 0755));
  }
  static std::vector<std::string> names(const DirList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i) out.push_back(dirEntryName(list, i));
    return out;
  }
  TempDir dir_;
};

TEST_F(DirListTest, OrdersAndFilter) {
  // The working directory is compared before and after, since scanning must not leave the process
  // in another one.
  char before[4096];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));

  DirList all;
  EXPECT_EQ(8, all.scan(dir_.path().c_str()));  // with "." and ".."
  all.release();
  // A released list reports -1, which sets it apart from a scan that found nothing.
  EXPECT_EQ(-1, all.count());

  DirList visible(noDotEntries);
  EXPECT_EQ(5, visible.scanDirsFirst(dir_.path().c_str()));
  EXPECT_EQ((std::vector<std::string>{"c", "z", "a.log", "b.log", "empty"}), names(visible));
  EXPECT_TRUE(visible.isDirectory(0));
  EXPECT_FALSE(visible.isDirectory(2));
  EXPECT_EQ(nullptr, dirEntryName(visible, 5));
  EXPECT_EQ(nullptr, dirEntryName(visible, -1));
  visible.release();

  // chmod alters the status change time but not the modification time, so the order below shows
  // that the former is used. The pauses keep the time stamps apart, and the last file touched,
  // "z", has to come first. The order of the two untouched entries is not checked.
  for (const char* name : {"empty", "a.log", "z"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    ASSERT_EQ(0, chmod(dir_.file(name).c_str(), 0700));
  }
  EXPECT_EQ(5, visible.scanNewestFirst(dir_.path().c_str()));
  const std::vector<std::string> newest = names(visible);
  EXPECT_EQ((std::vector<std::string>{"z", "a.log", "empty"}), std::vector<std::string>(newest.begin(), newest.begin() + 3));
  visible.release();

  EXPECT_EQ(0, visible.scan(dir_.file("missing").c_str()));
  visible.release();

  char after[4096];
  ASSERT_NE(nullptr, getcwd(after, sizeof after));
  EXPECT_STREQ(before, after);
}

TEST_F(DirListTest, DeleteFiles) {
  ASSERT_TRUE(writeWholeFile(dir_.file("z/inside"), "keeps z"));
  DirList list(noDotEntries);
  // With true only files of size 0 are deleted. The filter of the list applies here as well, so
  // names with a leading dot are never touched.
  EXPECT_TRUE(list.deleteFiles(dir_.path().c_str(), true));
  EXPECT_EQ(-1, access(dir_.file("empty").c_str(), F_OK));
  EXPECT_EQ(0, access(dir_.file("a.log").c_str(), F_OK));
  EXPECT_EQ(0, access(dir_.file("c").c_str(), F_OK));  // a directory counts as size 1

  // With false everything listed is removed, directories only if they are empty: "c" goes and "z"
  // stays. The call still returns true; false comes only when there was nothing to delete, as the
  // empty directory below shows.
  EXPECT_TRUE(list.deleteFiles(dir_.path().c_str(), false));
  EXPECT_EQ(1, list.scan(dir_.path().c_str()));
  EXPECT_EQ((std::vector<std::string>{"z"}), names(list));  // not empty, so not removed
  list.release();
  EXPECT_EQ(0, access(dir_.file(".hidden").c_str(), F_OK));

  TempDir emptyDir;
  EXPECT_FALSE(list.deleteFiles(emptyDir.path().c_str(), false));
}

TEST_F(DirListTest, ListHeldByOneThreadUntilReleased) {
  DirList list(noDotEntries);
  ASSERT_EQ(5, list.scan(dir_.path().c_str()));
  std::atomic<bool> scanned{false};
  // Capturing has to begin before the thread starts, or its message about waiting could be missed.
  testing::internal::CaptureStderr();
  std::thread other([&] {
    list.scan(dir_.path().c_str());
    scanned = true;
    list.release();
  });
  // The captured standard error is a file: the other thread has found the list held once it has said so there.
  const auto triedTheLock = [] {
    return readWholeFile("/proc/self/fd/2").find("Param lock Mutex:") != std::string::npos;
  };
  // Waiting also ends if the other thread gets through, so a list that is not held fails the next
  // check at once instead of after the full wait.
  EXPECT_TRUE(waitFor([&] { return triedTheLock() || scanned; }, 60));
  EXPECT_FALSE(scanned.load());
  // Hand the list over: the other thread takes it at its next try.
  std::vector<std::string> seen = names(list);
  // The release must come before the join: the other thread cannot finish its scan while this one
  // holds the list, and joining first would wait forever.
  list.release();
  other.join();
  EXPECT_TRUE(scanned.load());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Param lock Mutex:"));
  EXPECT_EQ(5u, seen.size());
}

TEST(GlobErr, ReportsAndGoesOn) {
  testing::internal::CaptureStderr();
  // Returning 0 tells glob to carry on after a directory it cannot read; any other value would end
  // the search.
  EXPECT_EQ(0, globErr("/no/where", 2));
  EXPECT_EQ(" 412 globErr(/no/where,2) No such file or directory\n", testing::internal::GetCapturedStderr());
}

// ---- restart banner

using RestartBanner = UtcZone;

TEST_F(RestartBanner, RuleLinesAndCut) {
  DataBuffer buffer;
  ASSERT_TRUE(buffer.reserve(4096));
  // One character ahead of the banner puts its start at an odd offset, which shows that the rule
  // pattern follows the place in the buffer and not the start of the line.
  buffer.appendf("x");
  ASSERT_TRUE(appendRestartBanner(&buffer, "Restart"));
  const std::string text(reinterpret_cast<char*>(buffer.data), buffer.length);
  // The rules as regular expressions: '+' at even places of the buffer, so the first one starts after "x".
  std::string odd, even;
  for (int i = 0; i < 96; ++i) {
    odd += i % 2 ? "\\+" : "-";
    even += i % 2 ? "-" : "\\+";
  }
  // The variable parts, such as versions, serial number and time, are matched by form only. "EU
  // {19}" stands for "EU" and nineteen spaces. The closing rule begins at an even offset here and
  // so starts with '+', unlike the first one.
  const std::regex shape(
      "x" + odd +
      R"(\r\n\+-\+\r\n\+-\+ Restart \S* 0\.0\.0\.0 alive:\s*\d+/\d\d/\d\d restarts:0/-?\d+)"
      R"(\r\n\+-\+ \S* SN:\d{14,} dbg:00800011 HW:\d+\.\d+ FW:\d+ SW:\d+\.\d+\.\d+\r\n)"
      R"(\+-\+ \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d UTC\+1:00 EU {19}\r\n)"
      R"(\+-\+\r\n)" +
      even + "\r\n\r\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;

  DataBuffer small;
  // A banner that does not fit is cut at the reserved size, and the call still reports success.
  ASSERT_TRUE(small.reserve(50));
  ASSERT_TRUE(appendRestartBanner(&small, "Restart"));
  EXPECT_EQ(50, small.length);
}

}  // namespace
