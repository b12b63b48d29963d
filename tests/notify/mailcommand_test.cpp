// The mail command language: the keywords of a subject, the command a subject asks for, and the parameters a
// "set parameters" body sets behind its TAN.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "base/utils.h"
#include "notify/notify.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/gpio_system.h"

namespace {

TEST(MailKeyword, EachWordGivesItsCodeAndIsPassed) {
  struct Case {
    const char* text;
    int code;
    const char* rest;  // what is left after the word
  };
  const Case cases[] = {
      {"cmd: get", 0, " get"},
      {"re: hello", 1, " hello"},
      {"ack", 2, ""},
      {"get", 3, ""},
      {"set", 4, ""},
      {"print x", 5, " x"},
      {"printa", 6, ""},
      {"status", 7, ""},
      {"servicepage", 8, ""},
      {"attachment", 9, ""},
      {"parameters", 10, ""},
      {"hidden", 11, ""},
      {"clean", 13, ""},
      {"mailqueue", 12, ""},
      {"pagecounter", 15, ""},
      {"jobhistory", 14, ""},
      {"filelist", 23, ""},
      {"lp1", 16, ""},
      {"lp2", 17, ""},
      {"lp3", 18, ""},
      {"lp4", 19, ""},
      {"lp5", 20, ""},
      {"kmb", 24, ""},
      {"update", 21, ""},
      {"erase", 22, ""},
      // Blanks and TABs before the word are skipped; capitals are the same word.
      {" \t GET status", 3, " status"},
      {"StAtUs", 7, ""},
      {"CMD: x", 0, " x"},
      // What may follow a word.
      {"get/status", 3, "/status"},
      {"get\r\n", 3, "\r\n"},
      {"get\tx", 3, "\tx"},
      // A word that merely begins with a keyword is none: "printa" is not "print" plus "a".
      {"printer", 25, "printer"},
      {"cmd:get", 25, "cmd:get"},
      {"getstatus", 25, "getstatus"},
      {"ge", 25, "ge"},
      {"get.", 25, "get."},
      {"", 25, ""},
      {"  \t", 25, ""},
  };
  for (const Case& c : cases) {
    const char* text = c.text;
    int length = static_cast<int>(strlen(text));
    EXPECT_EQ(MailSession::nextKeyword(&text, &length), c.code) << '"' << c.text << '"';
    EXPECT_STREQ(text, c.rest) << '"' << c.text << '"';
    EXPECT_EQ(length, static_cast<int>(strlen(c.rest))) << '"' << c.text << '"';
  }
}

TEST(MailKeyword, LengthBoundsTheWordNotTheTerminator) {
  // Only "cmd" of "cmd: get" is given: the colon lies beyond the text.
  const char* text = "cmd: get";
  int length = 3;
  EXPECT_EQ(MailSession::nextKeyword(&text, &length), MAIL_NO_KEYWORD);
  // "getx" cut to "get" ends at the text's end, which ends the word.
  text = "getx";
  length = 3;
  EXPECT_EQ(MailSession::nextKeyword(&text, &length), 3);
  EXPECT_EQ(length, 0);
}

TEST(MailKeyword, TableRowsAreInSearchOrder) {
  // "print" must come before "printa" and every row's length must be its text's.
  int print = -1, printa = -1;
  for (int row = 0; row < MAIL_KEYWORD_COUNT; ++row) {
    const MailKeyword& k = MailCommandTable[row];
    EXPECT_EQ(static_cast<int>(strlen(k.text)), k.length) << k.text;
    if (strcmp(k.text, "print") == 0) print = row;
    if (strcmp(k.text, "printa") == 0) printa = row;
  }
  EXPECT_GE(print, 0);
  EXPECT_GT(printa, print);
}

TEST(MailSubjectCommand, SubjectsGiveTheirCommands) {
  struct Case {
    const char* subject;
    int command;
  };
  const Case cases[] = {
      {"cmd: get status", 6},
      {"cmd: get servicepage", 7},
      {"cmd: print", 8},
      {"cmd: print my comment", 8},
      {"cmd: print attachment", 9},
      {"cmd: printa", 9},
      {"cmd: get hidden", 10},
      {"cmd: get parameters", 11},
      {"cmd: get filelist", 12},
      {"cmd: get jobhistory", 13},
      {"cmd: get pagecounter", 14},
      {"cmd: set parameters", 15},
      {"cmd: update kmb", 16},
      {"re: cmd: get status", 17},
      {"Re: anything", 17},
      {"cmd: erase", 18},
      {"cmd: clean mailqueue", 19},
      // Capitals, "ack" anywhere, blanks and TABs, and a comment after a complete command.
      {"CMD: GET STATUS", 6},
      {"Cmd: Set Parameters", 15},
      {"cmd: ack get status", 6},
      {"ack", 0},
      {"cmd: get ack ack parameters", 11},
      {"cmd:\tget \t status", 6},
      {"cmd: get status please, cmd: erase", 6},
      {"cmd: update kmb new firmware", 16},
      // Incomplete or wrong forms.
      {"", 0},
      {"help", 0},
      {"get status", 0},
      {"cmd:", 0},
      {"cmd: get", 0},
      {"cmd: get unknown", 0},
      {"cmd: get cmd: status", 0},
      {"cmd: cmd: get status", 0},
      {"cmd:get status", 0},
      {"cmd: set status", 0},
      {"cmd: set", 0},
      {"cmd: update", 0},
      {"cmd: update lp1", 0},
      {"cmd: clean", 0},
      {"cmd: clean status", 0},
      {"cmd: print status", 0},
      {"cmd: status", 0},
      {"cmd: help", 0},
      {"fwd: cmd: get status", 0},
      {"re:cmd", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MailSession::parseSubjectCommand(c.subject), c.command) << '"' << c.subject << '"';
  EXPECT_EQ(MailSession::parseSubjectCommand(nullptr), 0);
}

// A notification task whose retrieved mail body comes from a string, as the mailbox hands it over after RETR.
class BodyFeeder : public Notify {
 public:
  void feed(const std::string& body) {
    data_ = body + ".\r\n";
    offset_ = 0;
    pop3.reader.reset([this](char* buffer, int size, int) {
      if (offset_ >= data_.size()) return -1;
      const size_t n = std::min(data_.size() - offset_, static_cast<size_t>(size));
      memcpy(buffer, data_.data() + offset_, n);
      offset_ += n;
      return static_cast<int>(n);
    });
    pop3.reader.beginMessage(static_cast<int>(data_.size()) + 3);
  }
  // The body was read up to the end of the message, so the mailbox can go on.
  bool readToEnd() const { return pop3.reader.messageEnded(); }

 private:
  std::string data_;
  size_t offset_ = 0;
};

const char* const kTouched[] = {"sys_name", "sys_contact", "debugflags", "kmbPortNumber", "sessKeys", "wdav_pwd"};
const char kTan[] = "Ab3dEf7hIj1lMn0p";

std::string paramValue(const char* name) {
  Param* param = paramTable().find(name);
  return param ? param->displayText() : "?";
}

class SetParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kTouched) saved_[name] = paramValue(name);
    ASSERT_TRUE(setParamText("sys_name", "before"));
    ASSERT_TRUE(setParamText("sys_contact", "before"));
    paramTable().commitChanges();
    snprintf(mailTan, MAIL_TAN_SIZE, "%s", kTan);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setParamText(name.c_str(), value);
    paramTable().commitChanges();
    snprintf(mailTan, MAIL_TAN_SIZE, "%s", MAIL_TAN_INITIAL);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(SetParameters, OnlyLinesAfterTheRightTanAreApplied) {
  struct Case {
    const char* name;
    std::string body;
    const char* sysName;     // afterwards
    const char* sysContact;  // afterwards
    bool tanUsed;
  };
  const std::string tan = kTan;
  const Case cases[] = {
      {"plain", "tan = " + tan + "\r\nsys_name = lab-1\r\nsys_contact = ops\r\n", "lab-1", "ops", true},
      {"line before the TAN", "sys_contact = early\r\ntan = " + tan + "\r\nsys_name = late\r\n", "late", "before",
       true},
      {"wrong TAN", "tan = " + tan.substr(0, 15) + "X\r\nsys_name = lab-1\r\n", "before", "before", false},
      {"TAN with trailing text", "tan = " + tan + "extra\r\nsys_name = lab-1\r\n", "before", "before", false},
      {"TAN in capitals, no blanks", "TAN =\t" + tan + "\r\nsys_name=lab-2\r\n", "lab-2", "before", true},
      {"no TAN", "sys_name = lab-1\r\n", "before", "before", false},
      {"the TAN twice", "tan = " + tan + "\r\ntan = " + tan + "\r\nsys_name = lab-3\r\n", "lab-3", "before", true},
      {"blanks around the value", "tan = " + tan + "\r\n   sys_name   =   spaced out \t \r\n", "spaced out", "before",
       true},
      {"quoted-printable", "tan = " + tan + "\r\nsys_name = a=3Db\r\n", "a=b", "before", true},
      // A line break a value makes of quoted-printable, or a tab in it, is refused; the other lines apply.
      {"line break in a value", "tan = " + tan + "\r\nsys_name = lab=0D=0Asys_contact = forged\r\n", "before",
       "before", true},
      {"tab inside a value", "tan = " + tan + "\r\nsys_name = a\tb\r\nsys_contact = ops\r\n", "before", "ops", true},
      // Nor is text that is not UTF-8 taken, sent as it stands or as quoted-printable; UTF-8 is.
      {"a byte that is not UTF-8", "tan = " + tan + "\r\nsys_name = Ann\xffx\r\nsys_contact = ops\r\n", "before",
       "ops", true},
      {"an overlong NUL", "tan = " + tan + "\r\nsys_name = nul=C0=80\r\n", "before", "before", true},
      {"a surrogate", "tan = " + tan + "\r\nsys_contact = =ED=A0=80\r\n", "before", "before", true},
      {"UTF-8", "tan = " + tan + "\r\nsys_name = M=C3=BCller \xe6\x9d\xb1\xe4\xba\xac\r\n",
       "M\xc3\xbcller \xe6\x9d\xb1\xe4\xba\xac", "before", true},
      {"a delimiter ends the body", "tan = " + tan + "\r\n--frontier\r\nsys_name = lab-4\r\n", "before", "before",
       true},
      {"empty value and no equals sign", "tan = " + tan + "\r\nsys_name =   \r\nsys_contact ops\r\n", "before",
       "before", true},
      {"unknown names, read-only and internal ones",
       "tan = " + tan + "\r\nno_such_param = 1\r\ndebugflags = 0\r\nkmbPortNumber = 9\r\nsys_name = lab-5\r\n",
       "lab-5", "before", true},
  };
  const std::string debugflags = paramValue("debugflags");
  const std::string portNumber = paramValue("kmbPortNumber");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setParamText("sys_name", "before"));
    ASSERT_TRUE(setParamText("sys_contact", "before"));
    paramTable().commitChanges();
    snprintf(mailTan, MAIL_TAN_SIZE, "%s", kTan);
    BodyFeeder notify;
    notify.feed(c.body);
    EXPECT_TRUE(notify.setParameters(mailTan));
    EXPECT_TRUE(notify.readToEnd());
    EXPECT_EQ(paramValue("sys_name"), c.sysName);
    EXPECT_EQ(paramValue("sys_contact"), c.sysContact);
    EXPECT_EQ(paramValue("debugflags"), debugflags);
    EXPECT_EQ(paramValue("kmbPortNumber"), portNumber);
    EXPECT_EQ(strcmp(mailTan, kTan) != 0, c.tanUsed) << mailTan;
    EXPECT_EQ(strlen(mailTan), 16u);
    EXPECT_EQ(notify.pendingChanges != 0, strcmp(c.sysName, "before") != 0 || strcmp(c.sysContact, "before") != 0);
  }
}

// A secret is taken as the line holds it after the blank that follows the '=': with blanks at its ends it is
// refused, and the stored one stays; blanks inside it are its own.
TEST_F(SetParameters, ASecretWithBlanksAtItsEndsIsRefused) {
  const struct {
    const char* line;
    const char* stored;  // afterwards
  } cases[] = {
      {"wdav_pwd = New-pass-77 ", "Old-pass-1"},
      {"wdav_pwd =   secret123", "Old-pass-1"},
      {"wdav_pwd = secret123\t", "Old-pass-1"},
      {"wdav_pwd = inner blank", "inner blank"},
      {"wdav_pwd=secret123", "secret123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(setParamText("wdav_pwd", "Old-pass-1"));
    paramTable().commitChanges();
    snprintf(mailTan, MAIL_TAN_SIZE, "%s", kTan);
    BodyFeeder notify;
    notify.feed(std::string("tan = ") + kTan + "\r\n" + c.line + "\r\nsys_name = lab-6\r\n");
    ASSERT_TRUE(notify.setParameters(mailTan));
    EXPECT_EQ(paramTable().find("wdav_pwd")->savedText(), c.stored);
    EXPECT_EQ(paramValue("sys_name"), "lab-6");
  }
}

TEST_F(SetParameters, TheSameMailAgainChangesNothing) {
  const std::string body = std::string("tan = ") + kTan + "\r\nsys_name = first\r\n";
  BodyFeeder notify;
  notify.feed(body);
  ASSERT_TRUE(notify.setParameters(mailTan));
  EXPECT_EQ(paramValue("sys_name"), "first");
  ASSERT_TRUE(setParamText("sys_name", "between"));
  notify.feed(body);
  ASSERT_TRUE(notify.setParameters(mailTan));
  EXPECT_EQ(paramValue("sys_name"), "between");
}

// The changes of a mail wait for the task's next pass to be committed; a login switched on without the
// administrator's password is taken back at once, so no login finds it meanwhile. The rest of the mail stands.
TEST_F(SetParameters, TheLoginIsNotSwitchedOnWithoutTheAdministratorsPassword) {
  Param* password = paramTable().find("admin_pwd");
  const std::string kept = password->savedText();
  ASSERT_TRUE(setParamText("admin_pwd", ""));
  ASSERT_TRUE(setParamText("sessKeys", "off"));
  paramTable().commitChanges();
  BodyFeeder notify;
  notify.feed(std::string("tan = ") + kTan + "\r\nsessKeys = on\r\nsys_name = lab-2\r\n");
  ASSERT_TRUE(notify.setParameters(mailTan));
  EXPECT_EQ(paramTable().find("sessKeys")->savedText(), "off");
  EXPECT_EQ(paramValue("sys_name"), "lab-2");
  password->set(kept.c_str());
}

TEST_F(SetParameters, RestrictedAccessRefusesEvenTheRightTan) {
  ASSERT_TRUE(setParamText("sessKeys", "on"));
  BodyFeeder notify;
  notify.feed(std::string("tan = ") + kTan + "\r\nsys_name = lab-1\r\n");
  EXPECT_TRUE(notify.setParameters(mailTan));
  EXPECT_TRUE(notify.readToEnd());
  EXPECT_EQ(paramValue("sys_name"), "before");
  EXPECT_STREQ(mailTan, kTan);
}

}  // namespace
