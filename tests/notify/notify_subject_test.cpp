// The subject of event, status and monitor mails from its template: placeholders, the encoded word for texts
// beyond ASCII, and the room of the output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/databuffer.h"
#include "base/rootpath.h"
#include "notify/notify.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testclock.h"
#include "support/testutil.h"
#include "usb/gpio_system.h"

namespace {

// 2026-12-14 07:30:05 UTC, a Monday.
time_t fixedClock() { return 1797233405; }

class MailSubject : public ::testing::Test {
 protected:
  void SetUp() override {
    setRootPrefix(root_.path());
    mkdir(root_.file("proc").c_str(), 0755);
    writeWholeFile(root_.file("proc/product_params"),
                   "hw_project=214\nhw_major=3\nhw_minor=1\nproduct_name=Maple-4 Pro\ndefault_name=QZV-0A1B2C\n"
                   "ethaddr0=00:11:22:a3:b4:c5\nyear=2019\nmonth=7\nserial_no=1234\n");
    reloadDeviceIdentity();
    ASSERT_TRUE(setParamText("sys_name", "lab-7"));
    ASSERT_TRUE(setParamText("ip_addr", "198.18.0.2"));
    setenv("TZ", "UTC0", 1);
    tzset();
    setTestWallClock(fixedClock);
  }
  void TearDown() override {
    setTestWallClock(nullptr);
    setParamText("sys_name", "");
    setParamText("ip_addr", "0.0.0.0");
    setRootPrefix("");
    reloadDeviceIdentity();
  }
  TempDir root_;
};

std::string expand(const char* eventText, const char* subjectTemplate, bool qEncode, int size = 256) {
  std::string out(static_cast<size_t>(size) + 8, '#');
  const int length = expandMailSubject(eventText, subjectTemplate, &out[0], size, qEncode);
  EXPECT_EQ(static_cast<size_t>(length), strlen(out.c_str())) << subjectTemplate;
  EXPECT_LT(length, size) << subjectTemplate;
  EXPECT_EQ(out[static_cast<size_t>(size)], '#') << "wrote beyond its room: " << subjectTemplate;
  return out.c_str();
}

TEST_F(MailSubject, PlaceholdersAndEncodedWords) {
  struct Case {
    const char* eventText;
    const char* subjectTemplate;
    bool qEncode;
    const char* expected;
  } cases[] = {
      // The short product name ends at its first hyphen.
      {"USB devices changed", "%p %N: %E", true, "Maple QZV-0A1B2C: USB devices changed"},
      {"Restart", "%P|%H|%I|%M", true, "Maple-4 Pro|lab-7|198.18.0.2|00:11:22:a3:b4:c5"},
      {"Restart", "%D", false, "14.12.2026"},
      {"x", "100%% %q%E%", true, "100% x"},
      // Plain ASCII stays as it is, even its "=", "?" and blanks.
      {"Power supply", "a=b? %E", true, "a=b? Power supply"},
      // A letter beyond ASCII makes the whole subject one encoded word, substituted text included.
      {"Power supply", "Ger\xC3\xA4t %E", true, "=?utf-8?Q?Ger=C3=A4t_Power_supply?="},
      {"a=b?", "\xC3\xA4 %E", true, "=?utf-8?Q?=C3=A4_a=3Db=3F?="},
      // Inside an encoded word "_" stands for a blank: a real one is encoded.
      {"snake_case", "\xC3\xA4_%E", true, "=?utf-8?Q?=C3=A4=5Fsnake=5Fcase?="},
      // Without encoding (the pages' preview) the bytes go as they are.
      {"Power supply", "Ger\xC3\xA4t %E", false, "Ger\xC3\xA4t Power supply"},
      // The symbols: encoded bytes in an encoded word, HTML references for the preview.
      {"Restart", "%1 %E", true, "=?utf-8?Q?=F0=9F=94=A7_Restart?="},
      {"Restart", "%1 %E", false, "&#x1F527; Restart"},
      {"", "%2%3%4", true, "=?utf-8?Q?=E2=9D=97=F0=9F=9A=A8=F0=9F=8F=81?="},
      {"", "%2%3%4", false, "&#x2757;&#x1F6A8;&#x1F3C1;"},
      // Control characters never stand bare inside an encoded word.
      {"a\r\nBcc: b\t", "\xC3\xA4 %E", true, "=?utf-8?Q?=C3=A4_a=0D=0ABcc:_b=09?="},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.eventText, c.subjectTemplate, c.qEncode), c.expected) << c.subjectTemplate;
}

TEST_F(MailSubject, TimeShowsTheClockAndTheZone) {
  const std::string subject = expand("", "%T", false);
  ASSERT_GE(subject.size(), 9u + 24u) << subject;
  EXPECT_EQ(subject.substr(0, 9), "07:30:05 ");
}

TEST_F(MailSubject, OutputStopsAtItsRoom) {
  struct Case {
    const char* subjectTemplate;
    bool qEncode;
    int size;
    const char* expected;
  } cases[] = {
      {"%P", true, 12, "Maple-4 Pro"},
      {"%P", true, 8, "Maple-4"},
      {"%P", true, 1, ""},
      // An encoded byte needs three places and the terminator: at the end of the room the byte goes as it is.
      {"\xC3\xA4\xC3\xA4", true, 17, "=?utf-8?Q?=C3=A4"},
      {"\xC3\xA4", true, 16, "=?utf-8?Q?=C3\xA4"},
      // The closing "?=" only when it fits whole.
      {"\xC3\xA4", true, 18, "=?utf-8?Q?=C3=A4"},
      {"\xC3\xA4", true, 19, "=?utf-8?Q?=C3=A4?="},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expand("", c.subjectTemplate, c.qEncode, c.size), c.expected) << c.subjectTemplate << " " << c.size;
}

}  // namespace

namespace {

using MailBody = MailSubject;

std::string text(const DataBuffer& body) { return std::string(reinterpret_cast<const char*>(body.data), body.length); }

TEST_F(MailBody, DeviceHeaderLinesInTheirOrder) {
  ASSERT_TRUE(setParamText("sys_descr", "rack 7"));
  ASSERT_TRUE(setParamText("sys_contact", ""));
  DataBuffer body;
  ASSERT_TRUE(body.reserve(4096));
  Notify notify;
  ASSERT_TRUE(notify.writeDeviceHeader(&body, "Power supply"));
  setParamText("sys_descr", "");
  const std::string header = text(body);
  const char* const lines[] = {
      "Device: Maple-4 Pro\r\n",
      "Name: QZV-0A1B2C\r\n",
      "Serial number:21420190701234\r\n",
      "MAC address: 00:11:22:a3:b4:c5\r\n",
      "Time: 2026-12-14 07:30:05 ",
      "================================\r\nIPv4 address: 198.18.0.2\r\n",
      "Host name: lab-7\r\n",
      "Description: rack 7\r\n",
      "Software: ",
      "Firmware: 214.",
      "Uptime: ",
      "\r\n\r\nEvent: Power supply\r\n\r\nTAN: ",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = header.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << header;
    at = found;
  }
  EXPECT_EQ(header.find("Contact person:"), std::string::npos) << "an empty contact has no line\n" << header;
  EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n") << header;
}

TEST_F(MailBody, FullStatusListsSettableParametersWithSecretsMasked) {
  ASSERT_TRUE(setParamText("smtp_pwd", "hunter2secret"));
  DataBuffer body;
  Notify notify;
  ASSERT_TRUE(notify.writeFullStatus(&body, true, "asked"));
  setParamText("smtp_pwd", "");
  const std::string status = text(body);
  EXPECT_NE(status.find("Event: Parmeter list"), std::string::npos) << status;
  EXPECT_NE(status.find("\r\n\t### asked ###\r\n"), std::string::npos);
  EXPECT_EQ(status.find("=== Memory info"), std::string::npos) << "parameters only";
  EXPECT_NE(status.find("=== Params info"), std::string::npos);
  EXPECT_NE(status.find("sys_name"), std::string::npos);
  EXPECT_EQ(status.find("hunter2secret"), std::string::npos) << "a secret shows its mask";
  // Read-only values are not settings.
  EXPECT_EQ(status.find("\tlife "), std::string::npos);
  // Names are padded to one column.
  const size_t a = status.find("\tsys_name");
  const size_t b = status.find("\tsys_descr");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(status.find(" = ", a) - a, status.find(" = ", b) - b);
}

// The status mail goes once in its window; a time changed after it to a later hour of the same day gives that
// window its mail too. Without a mail server each mail fails at once and counts as failed.
time_t clockNow = 0;
time_t movableClock() { return clockNow; }

TEST_F(MailBody, StatusMailOncePerWindowAndAgainAfterAChangedTime) {
  const char* const names[] = {"mailto_1", "notistat_1", "notistat_d", "notistat_h", "notistat_tm", "smtp_srv",
                               "pop3_srv"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) saved.emplace_back(name, paramTable().find(name)->displayText());
  const std::pair<const char*, const char*> settings[] = {{"mailto_1", "admin@pvz.test"}, {"notistat_1", "on"},
                                                          {"notistat_d", "al"},            {"notistat_h", "7"},
                                                          {"notistat_tm", "3"},            {"smtp_srv", ""},
                                                          {"pop3_srv", ""}};
  for (const auto& [name, value] : settings) ASSERT_TRUE(setParamText(name, value)) << name;
  setTestWallClock(movableClock);
  Notify notify;
  const uint32_t before = sentFailed[0].load();
  auto mailsAt = [&](time_t when) {
    clockNow = when;
    notify.checkStatusMail();
    return sentFailed[0].load() - before;
  };
  const time_t at0731 = 1797233460;  // 2026-12-14 07:31:00 UTC
  EXPECT_EQ(mailsAt(at0731 - 3600), 0u) << "outside the window";
  EXPECT_EQ(mailsAt(at0731), 1u);
  EXPECT_EQ(mailsAt(at0731 + 60), 1u) << "once in its window";
  ASSERT_TRUE(setParamText("notistat_h", "9"));
  notify.statusReload = 1;  // what the task does on a configuration change
  EXPECT_EQ(mailsAt(at0731 + 2 * 3600), 2u) << "the changed time's window of the same day";
  EXPECT_EQ(mailsAt(at0731 + 2 * 3600 + 360), 2u);
  for (const auto& [name, value] : saved) setParamText(name.c_str(), value);
}

}  // namespace
