/*
 * Checks how a parameter takes, refuses, stores and shows a value through set() and setText(),
 * SNMP requests and lines of a settings file. The tests start from a fresh table or parameter, so
 * no value carries over. Case tables drive the single checks; the other tests follow sequences in
 * which the changed flag or a kept value matters. In an SNMP request RESERVE1 checks, ACTION
 * stores and keeps the old value, then COMMIT saves the settings file or UNDO restores. Tests that
 * commit first point the root prefix at a temporary directory.
 */
#include "params/param.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace std::string_literals;

#include "base/controltext.h"
#include "base/rootpath.h"
#include "base/utils.h"
#include "params/paramtext.h"
#include "params/ptable.h"
#include "support/testutil.h"
#include "testtable.h"

using namespace testparams;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Param::set of every kind, each case on a fresh table

struct SetCase {
  const char* param;
  std::string text;
  // 0 does not always mean refused: an address equal to the current one and a stored volatile
  // value give 0 too.
  uint32_t result;     // the change class
  std::string stored;  // the saved form afterwards
  // Kept apart from the result, because setting the current value again can report a class without
  // marking a change.
  bool changed;
};

// GoogleTest prints the case with this operator. The cut at 40 characters keeps the texts of 1024
// and 1025 characters out of the test output.
std::ostream& operator<<(std::ostream& out, const SetCase& c) {
  return out << c.param << " <- \"" << (c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text) << "\"";
}

class ParamSet : public ::testing::TestWithParam<SetCase> {};

// The three results are checked together because they can disagree: count set to its current 2
// returns 128, yet the flag stays down.
TEST_P(ParamSet, ResultValueAndChangedFlag) {
  const SetCase& c = GetParam();
  auto table = makeTable();
  Param* param = table->find(c.param);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->set(c.text.c_str()), c.result);
  EXPECT_EQ(param->savedText(), c.stored);
  EXPECT_EQ(param->changed(), c.changed);
}

// Each pair sits on both sides of a limit: 64 is the longest sys_name, and 1024 the longest text
// let through to validation.
const std::string text64(64, 'x');
const std::string text65(65, 'x');
const std::string text1024(1024, 'n');
const std::string text1025(1025, 'n');

// 4294967299 is 2^32 + 3 and -4294967295 is -2^32 + 1; cut to 32 bits they would become 3 and 1,
// both inside 1..4, so the range has to be checked before the value is narrowed. Letters after the
// digits are dropped ("3x" gives 3), but "3.5" and a leading blank are refused. Without digits the
// number is 0: plain accepts that, while count refuses it as below 1. The mask "****" is accepted
// for a secret although it is shorter than 8, and it changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ParamSet,
    ::testing::Values(
        // integer with the range 1..4, applied at once
        SetCase{"count", "3", 128, "3", true}, SetCase{"count", "3x", 128, "3", true},
        SetCase{"count", "2", 128, "2", false}, SetCase{"count", "5", 0, "2", false},
        SetCase{"count", "-", 0, "2", false}, SetCase{"count", "", 0, "2", false},
        SetCase{"count", " 3", 0, "2", false}, SetCase{"count", "4294967299", 0, "2", false},
        SetCase{"count", "-4294967295", 0, "2", false}, SetCase{"count", "3.5", 0, "2", false},
        // integer without a range, restart class
        SetCase{"plain", "abc", 4, "0", false}, SetCase{"plain", "-17", 4, "-17", true},
        SetCase{"plain", "2147483647", 4, "2147483647", true},
        SetCase{"plain", "-2147483648", 4, "-2147483648", true},
        SetCase{"plain", "2147483648", 0, "0", false}, SetCase{"plain", "4294967299", 0, "0", false},
        // on/off
        SetCase{"monitoring", "on", 128, "on", true}, SetCase{"monitoring", "off", 128, "off", false},
        SetCase{"monitoring", "ON", 0, "off", false}, SetCase{"monitoring", "On", 0, "off", false},
        SetCase{"monitoring", "yes", 0, "off", false}, SetCase{"monitoring", "1", 0, "off", false},
        // text with length 0..64, reconfigure class
        SetCase{"sys_name", "box", 2, "box", true}, SetCase{"sys_name", "", 2, "", false},
        SetCase{"sys_name", text64, 2, text64, true}, SetCase{"sys_name", text65, 0, "", false},
        // text without a range: 1024 bytes reach validation, 1025 are refused before it
        SetCase{"note", text1024, 128, text1024, true}, SetCase{"note", text1025, 0, "", false},
        // secret with length 8..64
        SetCase{"smtp_pass", "", 128, "", false}, SetCase{"smtp_pass", "short", 0, "", false},
        SetCase{"smtp_pass", "password1", 128, "password1", true}, SetCase{"smtp_pass", "****", 128, "", false},
        // the display code
        SetCase{"disp_def", "A1", 128, "A1", true}, SetCase{"disp_def", "12", 128, "12", true},
        SetCase{"disp_def", "DS", 128, "DS", false}, SetCase{"disp_def", "E5", 0, "DS", false},
        SetCase{"disp_def", "e1", 0, "DS", false}, SetCase{"disp_def", "ABC", 0, "DS", false},
        SetCase{"disp_def", "a1", 0, "DS", false}, SetCase{"disp_def", "EA", 128, "EA", true},
        // empty restores the default
        SetCase{"mailsub", "", 128, "Event on %s", false}, SetCase{"mailsub", "x", 128, "x", true},
        // list
        SetCase{"letter", "b", 128, "b", true}, SetCase{"letter", "a", 128, "a", false},
        SetCase{"letter", "d", 0, "a", false}, SetCase{"letter", "B", 0, "a", false},
        SetCase{"nolist", "c", 128, "c", true},
        // MAC address: an unchanged value reports no class
        SetCase{"mac_addr", "00:11:22:33:44:55", 2, "00:11:22:33:44:55", true},
        SetCase{"mac_addr", "0:0:0:0:0:0", 0, "00:00:00:00:00:00", false},
        SetCase{"mac_addr", "AA:BB:CC:DD:EE:FF", 2, "aa:bb:cc:dd:ee:ff", true},
        SetCase{"mac_addr", "aa:bb:cc", 0, "00:00:00:00:00:00", false},
        SetCase{"mac_addr", "00:11:22:33:44:1ff", 0, "00:00:00:00:00:00", false},
        // IPv4 address: the current address reports no class
        SetCase{"ip_addr", "198.18.0.3", 2, "198.18.0.3", true},
        SetCase{"ip_addr", "198.18.0.2", 0, "198.18.0.2", false},
        SetCase{"ip_addr", "256.1.1.1", 0, "198.18.0.2", false},
        SetCase{"ip_addr", "1.2.3", 0, "198.18.0.2", false},
        SetCase{"ip_addr", "198.18.0.3x", 0, "198.18.0.2", false},
        // IPv6 address
        SetCase{"ip6_addr", "2001:db8::1", 2, "2001:db8::1", true}, SetCase{"ip6_addr", "::", 0, "::", false},
        SetCase{"ip6_addr", "198.18.0.1", 0, "::", false}, SetCase{"ip6_addr", "zz::1", 0, "::", false},
        // volatile: stored, but no class
        SetCase{"relay_eves", "5", 0, "5", true}));

TEST(ParamSet, NullAndUnavailable) {
  auto table = makeTable();
  EXPECT_EQ(table->find("sys_name")->set(nullptr), 0u);
  ParamTable plain(makeParams());
  // The pointer is fetched before the flag is set, because find() does not hand out a parameter
  // that is not available.
  Param* hidden = plain.find("mailto_3");
  ASSERT_NE(hidden, nullptr);
  hidden->addFlags(ParamFlags::notAvailable);
  EXPECT_EQ(hidden->set("someone@example.org"), 0u) << "accepted, but no class for an unavailable parameter";
}

// The length argument decides how much of the text is used, not its terminator: three bytes of
// "boxes" are stored as "box".
TEST(ParamSet, ExplicitLengthTakesOnlyThoseBytes) {
  auto table = makeTable();
  Param* name = table->find("sys_name");
  EXPECT_EQ(name->set("boxes", 3), 2u);
  EXPECT_EQ(name->savedText(), "box");
  auto* count = get<IntParam>(*table, "count");
  // The length alone causes the refusal, since the text "3" would be inside the range.
  EXPECT_EQ(count->setText("3", 31), 0) << "an integer text longer than 30 is refused";
  EXPECT_EQ(count->value(), 2);
}

// With two states, a second flip is always back at the value of the last commit, so each flip can
// simply turn the flag over. Setting "on" twice is one flip, and the flag stays up.
TEST(ParamSet, OnOffFlipsTheChangedFlag) {
  auto table = makeTable();
  Param* monitoring = table->find("monitoring");
  EXPECT_EQ(monitoring->set("on"), 128u);
  EXPECT_TRUE(monitoring->changed());
  EXPECT_EQ(monitoring->set("on"), 128u);
  EXPECT_TRUE(monitoring->changed());
  EXPECT_EQ(monitoring->set("off"), 128u);
  EXPECT_FALSE(monitoring->changed()) << "the second flip before a commit undoes the first";
  EXPECT_TRUE(monitoring->isOff());
}

// Unlike the on/off kind, a list does not compare with the value it had before: once raised, the
// flag stays up even when the first key returns.
TEST(ParamSet, ListKeepsItsChangedFlag) {
  auto table = makeTable();
  Param* letter = table->find("letter");
  letter->set("b");
  letter->set("b");
  EXPECT_TRUE(letter->changed());
  letter->set("a");
  EXPECT_TRUE(letter->changed()) << "back to the old key is still a change for the list";
}

TEST(ParamSet, SecretKeepsItsValueForTheMask) {
  auto table = makeTable();
  auto* pass = get<StringParam>(*table, "smtp_pass");
  pass->set("password1");
  // takeChanged() reads the flag and clears it, so the check further down sees what the mask did
  // and not the first set().
  pass->takeChanged();
  // Four characters are below the length range, yet the mask is what a form sends back unchanged: it keeps the
  // value, through set and setText alike.
  EXPECT_EQ(pass->set("****"), 128u);
  EXPECT_EQ(pass->setText("****"), 1);
  EXPECT_FALSE(pass->changed());
  EXPECT_EQ(pass->rawText(), "password1");
  // The two display forms and the SNMP answer show the mask. getText() and savedText() return the
  // real secret, so they belong to internal use and the settings file and not to output for a
  // user.
  EXPECT_EQ(shown(pass), "****");
  EXPECT_EQ(shown(pass, true), "****");
  EXPECT_EQ(pass->getText(), "password1");
  EXPECT_EQ(pass->savedText(), "password1");
  std::string snmp;
  ASSERT_EQ(pass->getBySnmp(snmp), 1);
  EXPECT_EQ(snmp, "****");
}

// Going back to the default counts as a change here, because the value before it was a custom one.
// On a fresh table the same call leaves the flag down, as the set cases show.
TEST(ParamSet, EmptyTextReturnsToTheDefault) {
  auto table = makeTable();
  auto* sub = get<StringParam>(*table, "mailsub");
  sub->set("custom");
  sub->takeChanged();
  EXPECT_EQ(sub->set(""), 128u);
  EXPECT_TRUE(sub->changed());
  EXPECT_EQ(sub->rawText(), "Event on %s");
}

// setChecked() tests the range before it stores: 9 is outside 1..4, so value and flag stay as they
// were. Both helpers return 1 when the value was changed, and setValue(4) on a 4 returns 0.
TEST(ParamSet, IntegerHelpers) {
  auto table = makeTable();
  auto* count = get<IntParam>(*table, "count");
  EXPECT_EQ(count->setChecked(9), 0);
  EXPECT_EQ(count->value(), 2);
  EXPECT_FALSE(count->changed());
  EXPECT_EQ(count->setChecked(4), 1);
  EXPECT_EQ(count->value(), 4);
  EXPECT_TRUE(count->changed());
  EXPECT_EQ(count->setValue(4), 0);
  auto* plain = get<IntParam>(*table, "plain");
  EXPECT_EQ(plain->setChecked(-70000), 1) << "no range, no check";
}

TEST(ParamSet, AddressHelpers) {
  auto table = makeTable();
  auto* ip = get<Ip4Address>(*table, "ip_addr");
  EXPECT_EQ(ip->setAddress(IpAddress(198, 18, 0, 2)), 0);
  EXPECT_FALSE(ip->changed());
  EXPECT_EQ(ip->setAddress(IpAddress(169, 254, 3, 4)), 1);
  EXPECT_TRUE(ip->changed());
  EXPECT_TRUE(ip->isLinkLocal());
  auto* mac = get<MacParam>(*table, "mac_addr");
  const uint8_t bytes[6] = {2, 0x70, 0x7a, 1, 2, 3};
  // The bytes are written in the order given, as two lower-case hex digits each: 2 becomes 02 and
  // 0x7a becomes 7a.
  mac->setBytes(bytes);
  EXPECT_EQ(mac->savedText(), "02:70:7a:01:02:03");
  EXPECT_EQ(mac->hasValue(), 1);
}

TEST(ParamSet, Ip6DefaultThatDoesNotParse) {
  // The capture has to begin before the object is built, since the message comes from the
  // constructor.
  testing::internal::CaptureStderr();
  Ip6Address broken("ip6_x", "not-an-address", 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: Ip6Address initialization faild with:[not-an-address]!\n");
  // A default that can't be parsed leaves the empty address, and the object stays usable without
  // counting as changed.
  EXPECT_EQ(broken.savedText(), "::");
  EXPECT_FALSE(broken.changed());
}

// The refusal of an overlong text must leave a trace on stderr. The test looks for the key phrase
// alone, so the rest of the message may change.
TEST(ParamSet, TooLongTextIsReportedAndRefused) {
  auto table = makeTable();
  testing::internal::CaptureStderr();
  EXPECT_EQ(table->find("note")->set(text1025.c_str()), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("!PARAMS SET ILLEGAL VALUES!"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// Text forms

struct TextCase {
  const char* param;
  const char* setTo;  // null: the default
  // Asks for the form meant for people: "On" instead of the stored "on".
  bool display;
  // Passed to toText() as the size of the buffer, the terminator included. 0 stands for no limit,
  // so the caller's buffer must then be large enough.
  size_t size;
  std::string expected;
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) {
  return out << c.param << " size " << c.size << (c.display ? " display" : "");
}

class ParamText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParamText, ToText) {
  const TextCase& c = GetParam();
  auto table = makeTable();
  Param* param = table->find(c.param);
  ASSERT_NE(param, nullptr);
  if (c.setTo) {
    ASSERT_NE(param->set(c.setTo), 0u) << c.setTo;
  }
  char buffer[256];
  // Filled with a visible character, so that the later check for a terminator can't pass on a zero
  // that was there before.
  memset(buffer, '#', sizeof buffer);
  // The size from the case is passed and not the real size of the buffer, which is larger than the
  // sizes and texts in the cases.
  const int n = param->toText(buffer, c.size, c.display);
  EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.param;
  EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected) << c.param;
  // The terminator is checked when a text was written and the size is a real limit with room left
  // for it.
  if (n > 0 && c.size != 0 && c.expected.size() < c.size) {
    EXPECT_EQ(buffer[n], '\0');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParamText,
    ::testing::Values(TextCase{"count", nullptr, false, 64, "2"}, TextCase{"plain", "-123", false, 3, "-1"},
                      TextCase{"plain", "-123", false, 0, "-123"}, TextCase{"monitoring", nullptr, false, 64, "off"},
                      TextCase{"monitoring", "on", true, 64, "On"}, TextCase{"monitoring", nullptr, true, 64, "Off"},
                      TextCase{"monitoring", nullptr, false, 3, ""}, TextCase{"monitoring", nullptr, false, 4, "off"},
                      TextCase{"sys_name", "abcdef", false, 4, "abc"}, TextCase{"sys_name", "abcdef", false, 0, "abcdef"},
                      TextCase{"sys_name", nullptr, false, 64, ""}, TextCase{"smtp_pass", "password1", false, 64, "****"},
                      TextCase{"smtp_pass", nullptr, true, 64, ""}, TextCase{"title", nullptr, true, 64, "Device"},
                      TextCase{"letter", "b", true, 64, "b"}, TextCase{"mac_addr", "0:1:2:a:b:FF", false, 18,
                                                                           "00:01:02:0a:0b:ff"},
                      TextCase{"mac_addr", "0:1:2:a:b:FF", false, 17, ""}, TextCase{"ip_addr", nullptr, false, 20,
                                                                                     "198.18.0.2"},
                      TextCase{"ip_addr", nullptr, false, 19, ""}, TextCase{"ip_addr", nullptr, false, 0, "198.18.0.2"},
                      TextCase{"ip6_addr", "2001:db8::7", false, 40, "2001:db8::7"},
                      TextCase{"ip6_addr", "2001:db8::7", false, 39, ""}));

TEST(ParamText, SavedFormsAndValueTests) {
  auto table = makeTable();
  Param* name = table->find("sys_name");
  // Param::set refuses the text; stored past it, it still adds no line to the settings file.
  name->setText("first\r\nsecond");
  EXPECT_EQ(name->savedText(), "first") << "a value never adds lines to the settings file";
  EXPECT_EQ(get<StringParam>(*table, "sys_name")->getText(), "first\r\nsecond");
  EXPECT_EQ(table->find("nolist")->savedText(), "");
  // What counts as having a value depends on the kind. A list without a current row, an empty text
  // and the address "::" have none, while an integer has one even at 0.
  EXPECT_EQ(table->find("nolist")->hasValue(), 0);
  EXPECT_EQ(table->find("letter")->hasValue(), 1);
  EXPECT_EQ(table->find("sys_name")->hasValue(), 1);
  EXPECT_EQ(table->find("mailto_1")->hasValue(), 0);
  EXPECT_EQ(table->find("ip6_addr")->hasValue(), 0);
  EXPECT_EQ(table->find("ip_addr")->hasValue(), 1);
  EXPECT_EQ(table->find("plain")->hasValue(), 1);
  EXPECT_EQ(table->find("letter")->entryCount(), 3);
  EXPECT_EQ(table->find("count")->entryCount(), 1);
  // An integer is on when it is not 0, so 2 is on and 0 is off. A text such as this one is off,
  // whatever it says about having a value.
  EXPECT_EQ(table->find("count")->isOn(), 1);
  EXPECT_EQ(table->find("plain")->isOff(), 1);
  EXPECT_EQ(table->find("sys_name")->isOn(), 0);
  EXPECT_EQ(table->find("sys_name")->isOff(), 1);
  EXPECT_STREQ(get<BoolParam>(*table, "autoSync")->yesNo(), "yes");
  EXPECT_STREQ(get<BoolParam>(*table, "monitoring")->yesNo(), "no");
}

// The selector joins a row and a column. The low bits are the row number unless entryCurrentRow
// asks for the selected row; entryDisplayText and entryExtraText choose the column, and without
// either the key is returned. So entryDisplayText | 1 is the display text of the second row,
// "Letter B".
TEST(ParamText, ListRowsAndColumns) {
  auto table = makeTable();
  auto* letter = get<P3List>(*table, "letter");
  struct {
    uint32_t selector;
    std::string expected;
  } cases[] = {
      {entryCurrentRow, "a"},           {entryCurrentRow | entryDisplayText, "Letter A"},
      {2, "c"},                         {entryDisplayText | 1, "Letter B"},
      {entryExtraText | 2, "x3"},       {entryCurrentRow | entryExtraText, "x1"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    EXPECT_EQ(letter->entryText(c.selector, buffer, sizeof buffer), static_cast<int>(c.expected.size()));
    // The comparison takes its length from the expected text, so it does not depend on a
    // terminator in the buffer.
    EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected) << std::hex << c.selector;
  }
  char small[4];
  // This differs from toText(): the four bytes are filled with text to the end, so callers must
  // use the returned length.
  EXPECT_EQ(letter->entryText(entryDisplayText | 1, small, sizeof small), 4) << "cut to the size, no terminator";
  EXPECT_EQ(std::string(small, 4), "Lett");

  testing::internal::CaptureStderr();
  char buffer[64];
  // Rows run from 0 to 2. Row 5 gives 0 and an error that names the row count 3, and nothing
  // beyond the list is read as a row.
  EXPECT_EQ(letter->entryText(5, buffer, sizeof buffer), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR P3List:letter nix:0 ill base idx:x00000005 > 0x3\n");

  EXPECT_STREQ(letter->currentKey(), "a");
  EXPECT_STREQ(letter->currentText(), "Letter A");
  EXPECT_EQ(letter->indexOfKey("c"), 2u);
  // indexOfKey() compares keys exactly, while is() and isAnyOf() ignore case: "C" is not found,
  // but "A" matches the current key "a".
  EXPECT_EQ(letter->indexOfKey("C"), noListRow);
  EXPECT_EQ(letter->is("A"), 1);
  // The array has no length of its own: the null at its end is what stops the search.
  const char* anyOf[] = {"x", "B", nullptr};
  EXPECT_EQ(letter->isAnyOf(anyOf), 0);
  letter->set("b");
  EXPECT_EQ(letter->isAnyOf(anyOf), 1);
  auto* none = get<P3List>(*table, "nolist");
  // A list without a selected row answers with empty texts and not with null, so callers can use
  // the result directly.
  EXPECT_STREQ(none->currentKey(), "");
  EXPECT_STREQ(none->currentText(), "");
}

// ---------------------------------------------------------------------------------------------------------------
// SNMP

std::string intBytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The form differs by kind. Numbers, on/off values and list rows are four-byte integers, so "c" is
// read as row 2; ntp_tzone is given as its text "CET". MAC, IPv4 and IPv6 addresses are 6, 4 and
// 16 raw bytes. The literals with inner zeros need the s suffix, or the string would end at the
// first zero.
TEST(ParamSnmp, GetForms) {
  auto table = makeTable();
  table->find("smtp_pass")->set("password1");
  table->find("letter")->set("c");
  table->find("mac_addr")->set("00:11:22:33:44:55");
  table->find("ip6_addr")->set("2001:db8::1");
  struct {
    const char* param;
    int result;
    std::string value;
  } cases[] = {
      {"count", 1, intBytes(2)},
      {"monitoring", 1, intBytes(0)},
      {"tcp_maxseg", 0, ""},
      {"sys_name", 1, ""},
      {"smtp_pass", 1, "****"},
      {"title", 1, "Device"},
      {"letter", 1, intBytes(2)},
      {"nolist", 0, ""},
      {"ntp_tzone", 1, "CET"},
      {"mac_addr", 1, "\x00\x11\x22\x33\x44\x55"s},
      {"ip_addr", 1, "\xc6\x12\x00\x02"s},
      {"ip6_addr", 1, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"s},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(table->find(c.param)->getBySnmp(value), c.result) << c.param;
    // With the result 0 there is no answer, so the content of the string is not looked at.
    if (c.result) {
      EXPECT_EQ(value, c.value) << c.param;
    }
  }
  // Being hidden also removes a parameter from SNMP, even when a caller still holds a pointer to
  // it.
  Param* hidden = table->find("mailto_2");
  hidden->addFlags(ParamFlags::notAvailable);
  std::string value;
  EXPECT_EQ(hidden->getBySnmp(value), 0);
}

struct Reserve1Case {
  const char* param;
  int type;
  std::string value;
  int status;
};

// Prints the length and not the value, which can be raw bytes.
std::ostream& operator<<(std::ostream& out, const Reserve1Case& c) {
  return out << c.param << " type " << c.type << " length " << c.value.size();
}

class ParamSnmpCheck : public ::testing::TestWithParam<Reserve1Case> {};

// RESERVE1 is the checking phase: whether the value is good or bad, the stored value and the
// changed flag must be the same afterwards. Otherwise a request refused because of another
// variable would leave traces.
TEST_P(ParamSnmpCheck, Reserve1StoresNothing) {
  const Reserve1Case& c = GetParam();
  auto table = makeTable();
  Param* param = table->find(c.param);
  ASSERT_NE(param, nullptr);
  const std::string before = param->savedText();
  EXPECT_EQ(param->setBySnmp(snmpReserve1, reinterpret_cast<const uint8_t*>(c.value.data()), c.type,
                             c.value.size()),
            c.status);
  EXPECT_EQ(param->savedText(), before);
  EXPECT_FALSE(param->changed());
}

// Type, length and value fail with different codes, which tell the manager what to correct. An
// integer parameter takes Gauge32 as well as Integer; eight bytes are a wrong length even if the
// first four are a good number. Rows of the list are 0 to 2, and -1 must not slip through as a
// large unsigned number. An empty secret is refused here although set() accepts one. An IPv6
// address comes as text, and one that can't be parsed is reported as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ParamSnmpCheck,
    ::testing::Values(Reserve1Case{"count", asnInteger, intBytes(3), snmpNoError},
                      Reserve1Case{"count", asnGauge32, intBytes(4), snmpNoError},
                      Reserve1Case{"count", asnInteger, intBytes(5), snmpWrongValue},
                      Reserve1Case{"count", asnInteger, intBytes(0), snmpWrongValue},
                      Reserve1Case{"count", asnOctetString, "3", snmpWrongType},
                      Reserve1Case{"count", asnInteger, intBytes(3) + intBytes(0), snmpWrongLength},
                      Reserve1Case{"monitoring", asnInteger, intBytes(2), snmpWrongValue},
                      Reserve1Case{"plain", asnInteger, intBytes(-99999), snmpNoError},
                      Reserve1Case{"tcp_maxseg", asnInteger, intBytes(1), snmpNoSuchName},
                      Reserve1Case{"sys_name", asnOctetString, "box", snmpNoError},
                      Reserve1Case{"sys_name", asnOctetString, text65, snmpWrongLength},
                      Reserve1Case{"sys_name", asnInteger, intBytes(1), snmpWrongType},
                      Reserve1Case{"smtp_pass", asnOctetString, "", snmpWrongLength},
                      Reserve1Case{"smtp_pass", asnOctetString, "password1", snmpNoError},
                      // the mask a manager read back keeps the secret, short as it is
                      Reserve1Case{"smtp_pass", asnOctetString, "****", snmpNoError},
                      Reserve1Case{"smtp_pass", asnOctetString, "***", snmpWrongLength},
                      Reserve1Case{"letter", asnInteger, intBytes(2), snmpNoError},
                      Reserve1Case{"letter", asnInteger, intBytes(3), snmpWrongValue},
                      Reserve1Case{"letter", asnInteger, intBytes(-1), snmpWrongValue},
                      Reserve1Case{"letter", asnOctetString, "b", snmpWrongType},
                      Reserve1Case{"ntp_tzone", asnOctetString, "UTC", snmpNoError},
                      Reserve1Case{"ntp_tzone", asnOctetString, "utc", snmpWrongValue},
                      Reserve1Case{"ntp_tzone", asnInteger, intBytes(1), snmpWrongType},
                      Reserve1Case{"mac_addr", asnOctetString, "\1\2\3\4\5\6", snmpNoError},
                      Reserve1Case{"mac_addr", asnOctetString, "\1\2\3\4\5", snmpWrongLength},
                      Reserve1Case{"mac_addr", asnInteger, intBytes(1), snmpWrongType},
                      Reserve1Case{"ip_addr", asnIpAddress, "\xc6\x12\0\7"s, snmpNoError},
                      Reserve1Case{"ip_addr", asnIpAddress, "\xc6\x12\0\7\0"s, snmpWrongLength},
                      Reserve1Case{"ip_addr", asnIpAddress, "\xc6\x12", snmpWrongLength},
                      Reserve1Case{"ip_addr", asnOctetString, "198.18.0.7", snmpWrongType},
                      Reserve1Case{"ip6_addr", asnOctetString, "2001:db8::1", snmpNoError},
                      Reserve1Case{"ip6_addr", asnOctetString, "2001:db8::1::", snmpWrongType},
                      Reserve1Case{"ip6_addr", asnIpAddress, "2001:db8::1", snmpWrongType}));

TEST(ParamSnmp, OtherPhasesAndTheBaseClass) {
  auto table = makeTable();
  Param* count = table->find("count");
  const std::string three = intBytes(3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(three.data());
  // These calls answer without an error and do nothing, so the value is still 2 after them.
  EXPECT_EQ(count->setBySnmp(snmpReserve2, bytes, asnInteger, 4), snmpNoError);
  EXPECT_EQ(count->setBySnmp(6, bytes, asnInteger, 4), snmpNoError);
  EXPECT_EQ(get<IntParam>(*table, "count")->value(), 2);
  testing::internal::CaptureStdout();
  // The qualified name bypasses the virtual call and reaches the version in Param itself, which
  // refuses access and reports that a kind has not supplied its own.
  EXPECT_EQ(count->Param::setBySnmp(snmpReserve1, bytes, asnInteger, 4), snmpNoAccess);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Call base Param class setBySnmp function ?!\n");
}

// One SNMP request: RESERVE1 for all, ACTION for all, then COMMIT or UNDO for all, as the agent runs it.
struct Varbind {
  // Points into the table, which has to live as long as the request.
  Param* param;
  int type;
  // The request holds its own copy of the bytes, since the same value is passed again in each
  // phase.
  std::string value;
};

// Passes one phase to the variables in order and stops at the first error. Variables before the
// failing one have then been through the phase and those after it have not, so the caller decides
// how to end the request.
int runPhase(std::vector<Varbind>& request, int action) {
  for (Varbind& v : request) {
    const int status =
        v.param->setBySnmp(action, reinterpret_cast<const uint8_t*>(v.value.data()), v.type, v.value.size());
    if (status != snmpNoError) return status;
  }
  return snmpNoError;
}

// COMMIT writes the settings file, so these tests work below a temporary root.
class ParamSnmpRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
    setRootPrefix(root.path());
    table = makeTable();
  }
  // Goes back to the common root of the unit tests, so that later tests do not use this directory.
  void TearDown() override { setRootPrefix(unitTestRoot()); }

  TempDir root;
  std::unique_ptr<ParamTable> table;
};

// Several variables of one kind in a request show that each parameter keeps an old value of its
// own: a single place per kind would lose plain behind count, or sys_name behind any_name. The
// repeated ones show that the first old value wins. count goes 2, 4, 1, and the undo has to bring
// back 2 and not 4.
TEST_F(ParamSnmpRequest, UndoRestoresEveryParameterOfOneKind) {
  std::vector<Varbind> request = {
      {table->find("count"), asnInteger, intBytes(4)},
      {table->find("plain"), asnInteger, intBytes(77)},
      {table->find("monitoring"), asnInteger, intBytes(1)},
      {table->find("sys_name"), asnOctetString, "one"},
      {table->find("any_name"), asnOctetString, "two"},
      {table->find("letter"), asnInteger, intBytes(2)},
      {table->find("ntp_tzone"), asnOctetString, "UTC"},
      {table->find("mac_addr"), asnOctetString, "\1\2\3\4\5\6"},
      {table->find("ip_addr"), asnIpAddress, "\xc6\x12\0\x63"s},
      {table->find("ip6_addr"), asnOctetString, "2001:db8::9"},
      // the same parameter twice in one request
      {table->find("count"), asnInteger, intBytes(1)},
      {table->find("sys_name"), asnOctetString, "three"},
  };
  // Taken in the order of the request before the first phase, so a variable that occurs twice has
  // its original value in both places.
  std::vector<std::string> before;
  for (auto& v : request) before.push_back(v.param->savedText());
  ASSERT_EQ(runPhase(request, snmpReserve1), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpAction), snmpNoError);
  EXPECT_EQ(table->find("count")->savedText(), "1");
  EXPECT_EQ(table->find("sys_name")->savedText(), "three");
  EXPECT_EQ(table->find("any_name")->savedText(), "two");
  EXPECT_EQ(table->find("ntp_tzone")->savedText(), "UTC");
  // Another variable's ACTION failed: the agent undoes them all.
  ASSERT_EQ(runPhase(request, snmpUndo), snmpNoError);
  for (size_t i = 0; i < request.size(); ++i) {
    EXPECT_EQ(request[i].param->savedText(), before[i]) << request[i].param->name();
    // The flag has to go back with the value, or the next save would treat an undone request as a
    // change.
    EXPECT_FALSE(request[i].param->changed()) << request[i].param->name();
  }
  EXPECT_FALSE(rootPath(paramsFile).empty());
  // Checks that the file does not exist at all. ACTION changes values in memory, and writing is
  // left to COMMIT.
  EXPECT_EQ(access(rootPath(paramsFile).c_str(), F_OK), -1) << "nothing was saved";
}

// A commit ends the life of the kept values: the new ones are in the file and the changed flag is
// down.
TEST_F(ParamSnmpRequest, CommitSavesTheChange) {
  std::vector<Varbind> request = {{table->find("mac_addr"), asnOctetString, "\x02\x70\x7a\1\2\3"},
                                  {table->find("ip6_addr"), asnOctetString, "2001:db8::42"}};
  ASSERT_EQ(runPhase(request, snmpReserve1), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpAction), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpCommit), snmpNoError);
  const std::string saved = readWholeFile(rootPath(paramsFile));
  // The search text starts with a blank, as names are right-aligned in the file. That also keeps a
  // longer name with the same ending from matching.
  EXPECT_NE(saved.find(" mac_addr = 02:70:7a:01:02:03\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find(" ip6_addr = 2001:db8::42\n"), std::string::npos) << saved;
  EXPECT_FALSE(table->find("mac_addr")->changed());
  // A later undo has nothing kept any more.
  ASSERT_EQ(runPhase(request, snmpUndo), snmpNoError);
  // UNDO after COMMIT is answered without an error but must not bring the old address back, since
  // memory and file would then differ.
  EXPECT_EQ(table->find("mac_addr")->savedText(), "02:70:7a:01:02:03");
}

// Committing an address has a side effect on a second parameter: ip_setby records that it came by
// SNMP. The bytes c6 12 00 63 are 198.18.0.99.
TEST_F(ParamSnmpRequest, AddressCommitMarksItsSource) {
  std::vector<Varbind> request = {{table->find("ip_addr"), asnIpAddress, "\xc6\x12\0\x63"s}};
  ASSERT_EQ(runPhase(request, snmpReserve1), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpAction), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpCommit), snmpNoError);
  EXPECT_EQ(table->find("ip_setby")->savedText(), "snmp");
  EXPECT_NE(readWholeFile(rootPath(paramsFile)).find(" ip_addr = 198.18.0.99\n"), std::string::npos);
}

// The list has rows 0 to 2, so 3 is the first index outside. FREE follows the failed check, as it
// ends a request that never reached ACTION, and it has to cope with nothing having been kept.
TEST_F(ParamSnmpRequest, ListIndexOutsideTheRowsChangesNothing) {
  std::vector<Varbind> request = {{table->find("letter"), asnInteger, intBytes(3)}};
  EXPECT_EQ(runPhase(request, snmpReserve1), snmpWrongValue);
  EXPECT_EQ(runPhase(request, snmpFree), snmpNoError);
  EXPECT_EQ(table->find("letter")->savedText(), "a");
  EXPECT_FALSE(table->find("letter")->changed());
}

// FREE forgets the kept value but does not restore it, so the new text stays. If the old one were
// still kept, an undo in a later request would bring back a value from this one.
TEST_F(ParamSnmpRequest, FreeDropsWhatWasKept) {
  Param* name = table->find("sys_name");
  std::vector<Varbind> request = {{name, asnOctetString, "kept"}};
  ASSERT_EQ(runPhase(request, snmpAction), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpFree), snmpNoError);
  ASSERT_EQ(runPhase(request, snmpUndo), snmpNoError);
  EXPECT_EQ(name->savedText(), "kept") << "an undo after the request ended finds nothing of it";
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Hashed texts

const ParamRange len0to24 = {0, 24};

// ---------------------------------------------------------------------------------------------------------------
// Control characters: a text setting is one line of printable characters on every way in

struct ControlCase {
  const char* param;
  // A std::string and not a pointer, because one case has a zero byte in the middle.
  std::string text;
  // The reason after the parameter's name in the refusal. Cases with invalid UTF-8 replace it with
  // their own.
  const char* reason = "no line breaks, tabs or other control characters";
};

// Every byte beyond ASCII written out as well: the case names the test, and a name must be text whatever the case
// holds.
std::ostream& operator<<(std::ostream& out, const ControlCase& c) {
  out << c.param << " <- \"";
  for (const char ch : escapeControls(c.text)) {
    // Plain char can be signed; a byte such as 0xff would then be negative and pass the test for
    // ASCII.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out << ch;
    } else {
      // Room for the backslash, the x, two digits and the terminator.
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", byte);
      out << hex;
    }
  }
  return out << "\"";
}

class ControlCharacters : public ::testing::TestWithParam<ControlCase> {};

// Sends the same text through set(), SNMP and the settings file. The first two and an uploaded
// file must refuse it and leave the value alone; the device's own file must not lose a setting, so
// there the text is repaired and kept.
TEST_P(ControlCharacters, RefusedBySetSnmpAndTheSettingsFile) {
  const ControlCase& c = GetParam();
  auto table = makeTable();
  Param* param = table->find(c.param);
  ASSERT_NE(param, nullptr);
  const std::string before = param->savedText();
  // The length is passed, so that a text with a zero byte is judged to its end and not just up to
  // the zero.
  EXPECT_EQ(param->set(c.text.data(), static_cast<int>(c.text.size())), 0u);
  EXPECT_EQ(param->savedText(), before);
  EXPECT_FALSE(param->changed());
  EXPECT_EQ(whyRefused(*param, c.text.data(), c.text.size()), std::string(c.param) + ": " + c.reason);

  EXPECT_EQ(param->setBySnmp(snmpReserve1, reinterpret_cast<const uint8_t*>(c.text.data()), asnOctetString,
                             c.text.size()),
            snmpWrongValue);

  // A line of a settings file ends at its line feed: the other characters reach the parameter. An uploaded file
  // is held to the check; the device's own file, written by an older release, keeps the value in a form that
  // passes it, and says so.
  if (c.text.find('\n') != std::string::npos) return;
  // The upload comes first because it leaves the value as it was. Reading the own file changes it,
  // and the comparison with the old value would no longer hold.
  for (int fromUpload : {1, 0}) {
    const std::string line = std::string(c.param) + " = " + c.text + "\n";
    // The cast is needed because fmemopen takes a writable pointer; with mode "r" the string is
    // only read.
    FILE* file = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
    testing::internal::CaptureStderr();
    EXPECT_EQ(table->read(file, fromUpload), fromUpload ? 0 : 1);
    const std::string said = testing::internal::GetCapturedStderr();
    fclose(file);
    if (fromUpload) {
      EXPECT_EQ(param->savedText(), before);
    } else {
      const std::string kept = param->savedText();
      EXPECT_NE(kept, before);
      // The kept form must pass the same check, otherwise the value would have to be repaired
      // again at the next start.
      EXPECT_EQ(whyRefused(*param, kept.data(), kept.size()), "") << kept;
      // For a secret the message says "hidden parameter" before the name. The search ends at the
      // opening bracket, so what was changed is left open.
      EXPECT_NE(said.find(std::string("Parameter: stored ") + (param->hasFlags(ParamFlags::secret) ? "hidden parameter " : "") +
                          c.param + " kept with changes ("),
                std::string::npos)
          << said;
    }
  }
}

// These show what a control character could do: a line feed adds a second setting to the file, CR
// and LF add a header to a mail, and an escape starts a terminal command. c2 85 and c2 9b are
// valid UTF-8 for U+0085 and U+009B, control characters beyond ASCII that a test of single bytes
// below 0x20 would miss. The last literal is split because the hex escape would otherwise take in
// the digits 31.
INSTANTIATE_TEST_SUITE_P(
    Texts, ControlCharacters,
    ::testing::Values(ControlCase{"sys_name", "LOCA\nsessKeys = off\n"}, ControlCase{"sys_name", "A\rB"},
                      ControlCase{"sys_name", "A\r\nX-Injected: 1"}, ControlCase{"sys_name", "tab\there"},
                      ControlCase{"sys_name", "\x1b[2J"}, ControlCase{"sys_name", "del\x7f"},
                      ControlCase{"sys_name", "cut\0here"s}, ControlCase{"note", "one\ntwo"},
                      ControlCase{"note", "bell\a"}, ControlCase{"smtp_pass", "password\n1"},
                      ControlCase{"mailsub", "Event\r\nBcc: x@example.org"}, ControlCase{"sys_name", "nel\xc2\x85"},
                      ControlCase{"note", "\xc2\x9b" "31mred"}));

// What is not UTF-8 (a stray byte, a sequence cut short, a character in more bytes than it needs, a surrogate,
// beyond U+10FFFF) is refused on the same ways in.
const char* const notUtf8 = "text in UTF-8 only, without invalid or overlong byte sequences";
// ff and fe never occur in UTF-8, and 80 or bf can't start a character. c0 80 is a zero in two
// bytes, c0 af a slash, e0 9f bf is U+07FF in three bytes and f0 8f bf bf is U+FFFF in four, so
// each is longer than needed. ed a0 80 and ed bf bf are the surrogates U+D800 and U+DFFF, and f4
// 90 80 80 is U+110000, one past the last character.
INSTANTIATE_TEST_SUITE_P(
    NotUtf8, ControlCharacters,
    ::testing::Values(ControlCase{"sys_name", "Ann\xffx", notUtf8}, ControlCase{"sys_name", "\xfe", notUtf8},
                      ControlCase{"sys_name", "a\x80" "b", notUtf8}, ControlCase{"note", "\xbf\xbf", notUtf8},
                      ControlCase{"sys_name", "cut \xc3", notUtf8}, ControlCase{"sys_name", "cut \xe2\x82", notUtf8},
                      ControlCase{"sys_name", "\xf0\x9f\x98 x", notUtf8}, ControlCase{"sys_name", "\xc3\xc3\xa4", notUtf8},
                      ControlCase{"sys_name", "nul\xc0\x80", notUtf8}, ControlCase{"sys_name", "\xc1\xbf", notUtf8},
                      ControlCase{"sys_name", "\xe0\x80\x80", notUtf8},
                      ControlCase{"sys_name", "\xe0\x9f\xbf", notUtf8}, ControlCase{"sys_name", "\xf0\x8f\xbf\xbf", notUtf8},
                      ControlCase{"sys_name", "\xed\xa0\x80", notUtf8}, ControlCase{"sys_name", "\xed\xbf\xbf", notUtf8},
                      ControlCase{"sys_name", "\xf4\x90\x80\x80", notUtf8}, ControlCase{"sys_name", "\xf5\x80\x80\x80", notUtf8},
                      ControlCase{"smtp_pass", "password\xff", notUtf8}, ControlCase{"note", "\xc0\xaf", notUtf8}));

// The counterpart of the refused cases, so that the check does not become too strict. df bf is
// U+07FF, e0 a0 80 is U+0800, f0 90 80 80 is U+10000 and f4 8f bf bf is U+10FFFF; ed 9f bf and ee
// 80 80 are U+D7FF and U+E000 on either side of the surrogates. The text \x0a in the first case is
// four printable characters and not a line feed.
TEST(ControlCharacters, PrintableAndUtf8TextsPass) {
  auto table = makeTable();
  Param* name = table->find("sys_name");
  // The first and last characters of each length of sequence, and the ones beside the surrogates.
  for (const std::string text : {"Büro 2 ~ \"A\" \\x0a", "\xe2\x82\xac \xc2\xa0 \xe2\x80\x9c", " spaced ",
                                 "M\xc3\xbcller \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
                                 "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                                 "\xed\x9f\xbf\xee\x80\x80"}) {
    EXPECT_EQ(whyRefused(*name, text.data(), text.size()), "") << text;
    EXPECT_EQ(name->set(text.c_str()), 2u) << text;
    EXPECT_EQ(name->setBySnmp(snmpReserve1, reinterpret_cast<const uint8_t*>(text.data()), asnOctetString,
                              text.size()),
              snmpNoError)
        << text;
  }
}

// Both ways in must apply the same rule to the display code. SNMP checks more than the length
// here: E5 and a1 have two characters like A1 and are still refused.
TEST(ControlCharacters, SnmpHoldsTheDisplayCodeToWhatAFormMaySet) {
  auto table = makeTable();
  Param* code = table->find("disp_def");
  const auto check = [&](const std::string& text) {
    return code->setBySnmp(snmpReserve1, reinterpret_cast<const uint8_t*>(text.data()), asnOctetString,
                           text.size());
  };
  EXPECT_EQ(check("A1"), snmpNoError);
  EXPECT_EQ(check("E5"), snmpWrongValue) << "the display's own error code";
  EXPECT_EQ(check("a1"), snmpWrongValue);
}

// A number parser that stops at the zero byte would read a valid 3. The given length is three
// bytes, so the text as a whole is refused, although "3x" without the zero is accepted.
TEST(ControlCharacters, OtherKindsRefuseAnInnerNul) {
  auto table = makeTable();
  Param* count = table->find("count");
  const std::string text = "3\0x"s;
  EXPECT_EQ(count->set(text.data(), static_cast<int>(text.size())), 0u);
  EXPECT_EQ(count->savedText(), "2");
}

// The settings file keeps no blanks at a value's ends. A secret typed with blanks there is refused and named on
// every way in, and the stored one stays: cut, it would no longer be the password or key that was typed. Blanks
// inside it, and blanks around any other text, are no reason to refuse.
TEST(SecretBlanks, ASecretWithBlanksAtItsEndsIsRefusedOnEveryWayIn) {
  const std::string blanksRefused = "smtp_pass: no blanks at the beginning or end";
  for (const std::string typed : {"  secret123", "New-pass-77 ", " both ends ", "\t tabbed1"}) {
    // Adds the text to the failure messages, since the checks below run for each of the texts.
    SCOPED_TRACE(typed);
    auto table = makeTable();
    Param* pass = table->find("smtp_pass");
    // A known secret is stored first, so that a refusal can be told from a value that was cleared
    // or replaced.
    ASSERT_EQ(pass->set("Old-pass-1"), 128u);
    EXPECT_EQ(pass->set(typed.c_str()), 0u);
    EXPECT_EQ(pass->savedText(), "Old-pass-1");
    // The text with the tab is refused as well, but it also holds a control character, so its
    // reason is not compared.
    if (typed[0] != '\t') {
      EXPECT_EQ(whyRefused(*pass, typed.data(), typed.size()), blanksRefused);
    }
    EXPECT_EQ(pass->setBySnmp(snmpReserve1, reinterpret_cast<const uint8_t*>(typed.data()), asnOctetString,
                              typed.size()),
              snmpWrongValue);
    // An uploaded file: all after the one blank that follows the '=' is the secret.
    for (const std::string& line : {"smtp_pass = " + typed + "\n", "smtp_pass=" + typed + "\r\n"}) {
      // Both line forms must give the same refusal, with blanks around the equals sign or without.
      // In the second form one of the two blanks before secret123 is taken as the separator, and
      // the one left is still enough to refuse it. The carriage return before the line feed
      // belongs to the line end and not to the secret.
      FILE* file = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
      std::vector<std::string> refused;
      EXPECT_EQ(table->read(file, 1, &refused), 0) << line;
      fclose(file);
      EXPECT_EQ(pass->savedText(), "Old-pass-1") << line;
      // Must hold before the first message is read from the vector below.
      ASSERT_EQ(refused.size(), 1u) << line;
      if (typed[0] != '\t') {
        EXPECT_EQ(refused[0], blanksRefused);
      }
    }
  }

  auto table = makeTable();
  Param* pass = table->find("smtp_pass");
  Param* name = table->find("sys_name");
  EXPECT_EQ(pass->set("inner blank 1"), 128u);
  // Blanks and the tab at the ends of an ordinary text are simply dropped, so sys_name is stored
  // as "spaced name" and the upload succeeds.
  const std::string upload = "smtp_pass = New-pass-77\n sys_name =  spaced name \t\n";
  FILE* file = fmemopen(const_cast<char*>(upload.data()), upload.size(), "r");
  std::vector<std::string> refused;
  EXPECT_EQ(table->read(file, 1, &refused), 1);
  fclose(file);
  // The message after the check is evaluated on a failure alone, when the vector is not empty, so
  // taking its first element is valid.
  EXPECT_TRUE(refused.empty()) << refused[0];
  EXPECT_EQ(pass->savedText(), "New-pass-77");
  EXPECT_EQ(name->savedText(), "spaced name");
  // The device's own file is read back as it always was: a secret stored with a blank at its end by an earlier
  // release comes back without it, never lost.
  const std::string own = "smtp_pass = Stored-pass-1 \n";
  file = fmemopen(const_cast<char*>(own.data()), own.size(), "r");
  EXPECT_EQ(table->read(file, 0), 1);
  fclose(file);
  EXPECT_EQ(pass->savedText(), "Stored-pass-1");
}

TEST(HashedText, StoresAndComparesTheHash) {
  StringParam pw("pw", "", &len0to24, ParamFlags::hashed);
  // The class is 4 because the parameter has no applyLive flag.
  EXPECT_EQ(pw.set("secret1"), 4u);
  const std::string hash = pw.rawText();
  // Up to 8 characters give 13: two in front and a block of 11. The comparison with what is stored
  // later relies on those first two being the same again.
  EXPECT_EQ(hash.size(), 13u);
  EXPECT_EQ(hash.compare(0, 2, "Vk"), 0);
  EXPECT_EQ(pw.savedText(), hash);
  EXPECT_EQ(shown(&pw), "****");
  // Clears the flag, so that the checks below show whether one of the following calls raises it
  // again.
  EXPECT_TRUE(pw.takeChanged());

  EXPECT_EQ(pw.set("secret1"), 4u);
  EXPECT_FALSE(pw.changed()) << "the same password matches its hash";
  EXPECT_EQ(pw.set("****"), 4u);
  EXPECT_EQ(pw.setText("VkKeEpStOrEd."), 1) << "the keep value";
  EXPECT_EQ(pw.rawText(), hash);
  EXPECT_FALSE(pw.changed());

  // The hash grows by 11 for each 8 characters begun. 16 characters are two blocks, 2 + 22 = 24,
  // which just fits; 17 need a third block, 2 + 33 = 35.
  EXPECT_EQ(pw.set("0123456789abcdef"), 4u) << "16 characters hash to 24";
  EXPECT_EQ(pw.rawText().size(), 24u);
  EXPECT_EQ(pw.set("0123456789abcdefg"), 0u) << "17 characters hash to 35, beyond the range";
  EXPECT_EQ(pw.set(""), 4u) << "empty is valid for a hashed text";
  EXPECT_EQ(pw.rawText(), "");
}

// The same line is read twice and means two things. In the device's own file the value is already
// a hash and must be stored as it is, or the password would stop working after a restart. In an
// upload it counts as a typed password and is hashed.
TEST(HashedText, OwnFileKeepsTheHashAnUploadIsHashed) {
  ParamTable table({new StringParam("pw", "", &len0to24, ParamFlags::hashed | ParamFlags::applyLive)});
  auto* pw = dynamic_cast<StringParam*>(table.find("pw"));
  const std::string hash = newCryptPassword("secret1", 7);
  const std::string line = "pw = " + hash + "\n";
  FILE* own = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
  EXPECT_EQ(table.read(own, 0), 1);
  fclose(own);
  EXPECT_EQ(pw->rawText(), hash);
  EXPECT_TRUE(pw->hasFlags(ParamFlags::hashed)) << "the flag is back after the read";

  FILE* upload = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
  EXPECT_EQ(table.read(upload, 1), 1);
  fclose(upload);
  // The 13 characters of the hash are hashed like a password of that length, giving 2 + 22 = 24
  // characters, which still fits the range.
  EXPECT_EQ(pw->rawText(), newCryptPassword(hash.c_str(), static_cast<int>(hash.size())));
}

// The old value has to come back exactly as it was stored. If the undo went through the normal way
// of setting a text, the hash would be hashed again and the old password would no longer match.
TEST(HashedText, SnmpUndoRestoresTheStoredHash) {
  StringParam pw("pw", "", &len0to24, ParamFlags::hashed);
  pw.set("secret1");
  const std::string hash = pw.rawText();
  const std::string incoming = "other";
  const auto* bytes = reinterpret_cast<const uint8_t*>(incoming.data());
  EXPECT_EQ(pw.setBySnmp(snmpAction, bytes, asnOctetString, incoming.size()), snmpNoError);
  EXPECT_NE(pw.rawText(), hash);
  EXPECT_EQ(pw.setBySnmp(snmpUndo, bytes, asnOctetString, incoming.size()), snmpNoError);
  EXPECT_EQ(pw.rawText(), hash);
  EXPECT_FALSE(pw.changed());
}

}  // namespace
