// The time client: the request, which replies may set the clock, the time-zone values against the C library, and
// what a set clock leaves behind.
#include "net/ntp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/wallclock.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// A server reply: version 4, mode 4, stratum 2, the transmit time given.
std::vector<uint8_t> reply(uint32_t seconds, uint32_t fraction = 0) {
  std::vector<uint8_t> bytes(NTP_PACKET_SIZE, 0);
  bytes[0] = 0x24;
  bytes[1] = 2;
  for (int i = 0; i < 4; ++i) {
    bytes[40 + i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
    bytes[44 + i] = static_cast<uint8_t>(fraction >> (24 - 8 * i));
  }
  return bytes;
}

TEST(NtpRequest, IsVersionOneClientCarryingItsStampAsTransmitTime) {
  uint8_t request[NTP_PACKET_SIZE];
  memset(request, 0xAA, sizeof request);
  buildNtpRequest(request, 0x0123456789ABCDEFull);
  std::vector<uint8_t> expected(NTP_PACKET_SIZE, 0);
  expected[0] = 0x0B;
  expected[2] = 4;
  const uint8_t stamp[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(stamp, stamp + 8, expected.begin() + 40);
  EXPECT_EQ(std::vector<uint8_t>(request, request + NTP_PACKET_SIZE), expected);
}

// A stamp that a host could foresee (0, the same one again) would let it answer a request it never saw.
TEST(NtpRequest, StampsAreNeverZeroAndDoNotRepeat) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    const uint64_t stamp = ntpRequestStamp();
    EXPECT_NE(stamp, 0u);
    EXPECT_TRUE(seen.insert(stamp).second) << std::hex << stamp;
  }
}

// Only a reply whose originate time is the request's stamp answers it, to the last bit.
TEST(NtpReply, AnswersOnlyTheRequestWhoseStampItCarriesBack) {
  const uint64_t sent = 0xE79F3A5C12345678ull;
  struct Case {
    const char* what;
    uint64_t originate;
    int length;
    bool answers;
  } cases[] = {
      {"the stamp carried back", sent, NTP_PACKET_SIZE, true},
      {"no originate time", 0, NTP_PACKET_SIZE, false},
      {"the lowest bit differs", sent ^ 1, NTP_PACKET_SIZE, false},
      {"the highest bit differs", sent ^ (1ull << 63), NTP_PACKET_SIZE, false},
      {"the halves swapped", sent << 32 | sent >> 32, NTP_PACKET_SIZE, false},
      {"cut before the originate time ends", sent, 31, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = reply(3886133955u);
    for (int i = 0; i < 8; ++i) bytes[24 + i] = static_cast<uint8_t>(c.originate >> (56 - 8 * i));
    EXPECT_EQ(ntpReplyAnswers(bytes.data(), c.length, sent), c.answers) << c.what;
  }
  EXPECT_FALSE(ntpReplyAnswers(nullptr, NTP_PACKET_SIZE, sent));
}

TEST(NtpReply, TakesTheTransmitSecondsOfAServerReply) {
  struct Case {
    uint32_t transmit, fraction;
    time_t expected;
  } cases[] = {
      {3886133955u, 0xFFFFFFFFu, 1677145155},  // the fraction is dropped, never rounded up
      {NTP_UNIX_OFFSET, 0, 0},
      // After the era's end in 2036 the 32-bit difference carries the time on instead of going back to 1900.
      {5u, 0, static_cast<time_t>(5u - NTP_UNIX_OFFSET)},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = reply(c.transmit, c.fraction);
    time_t seconds = -1;
    ASSERT_TRUE(ntpReplySeconds(bytes.data(), static_cast<int>(bytes.size()), &seconds)) << c.transmit;
    EXPECT_EQ(seconds, c.expected) << c.transmit;
  }
  EXPECT_GT(static_cast<time_t>(5u - NTP_UNIX_OFFSET), time_t{2085978400});
}

TEST(NtpReply, RefusesRepliesThatMayNotSetTheClock) {
  struct Case {
    const char* what;
    int index;
    uint8_t value;
    int length;
  } cases[] = {
      {"kiss-o'-death (stratum 0)", 1, 0, NTP_PACKET_SIZE},
      {"client mode", 0, 0x23, NTP_PACKET_SIZE},
      {"symmetric active mode", 0, 0x21, NTP_PACKET_SIZE},
      {"broadcast mode", 0, 0x25, NTP_PACKET_SIZE},
      {"unsynchronised server", 0, 0xE4, NTP_PACKET_SIZE},
      {"authenticated reply of 68 bytes", 1, 2, 68},
      {"short reply", 1, 2, 47},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = reply(3886133955u);
    bytes.resize(static_cast<size_t>(c.length), 0);
    bytes[static_cast<size_t>(c.index)] = c.value;
    time_t seconds = 42;
    EXPECT_FALSE(ntpReplySeconds(bytes.data(), c.length, &seconds)) << c.what;
    EXPECT_EQ(seconds, 42) << c.what;
  }
  const std::vector<uint8_t> zero = reply(0, 0x12345678);
  time_t seconds = 42;
  EXPECT_FALSE(ntpReplySeconds(zero.data(), NTP_PACKET_SIZE, &seconds)) << "no transmit time: would be 1900";
  const std::vector<uint8_t> leapPending = [] {
    std::vector<uint8_t> b = reply(3886133955u);
    b[0] = 0x64;  // a leap second announced is still a good reply
    return b;
  }();
  EXPECT_TRUE(ntpReplySeconds(leapPending.data(), NTP_PACKET_SIZE, &seconds));
}

TEST(TimeZone, ValuesOfKeysAndTexts) {
  struct Case {
    const char* key;
    const char* text;
    const char* expected;
  } cases[] = {
      {"PST/PDT (US)", "UTC-8:00 US", "PST8PDT,M3.2.0,M11.1.0"},
      {"CET/CEST (EU)", "UTC+1:00 EU", "CET-1CEST,M3.5.0,M10.5.0"},
      {"MART", "UTC-9:30", "MART9:30"},
      {"IST", "UTC+5:30", "IST-5:30"},
      {"ACST/ACDT (South Australia)", "UTC+9:30 South Australia", "ACST-9:30ACDT,M10.5.0,M3.5.0"},
      {"NZST/NZDT (New Zealand)", "UTC+12:00 new zealand", "NZST-12NZDT,M10.1.0,M3.3.0"},
      {"EET (Egypt)", "UTC+2:00 Egypt", "EET-2EET,M4.5.5,M9.5.4"},  // no daylight name: the standard name again
      {"UTC", "UTC+0:00", "UTC0"},
      {"XYZ (Atlantis)", "UTC+3:00 Atlantis", "XYZ-3"},  // a region without a rule
      {"GMT", "", "GMT0"},
      // A name of two letters is replaced by the offset, or the C library falls back to UTC.
      {"CT", "UTC+8:00", "<+08>-8"},
      {"AB/CD (EU)", "UTC-3:30 EU", "<-0330>3:30<-0230>,M3.5.0,M10.5.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(timeZoneValue(c.key, c.text), c.expected) << c.key << " / " << c.text;
  EXPECT_STREQ(timeZoneRule("eu"), "M3.5.0,M10.5.0");
  EXPECT_STREQ(timeZoneRule("LORD HOWE ISLAND"), "M10.5.0,M3.5.0");
  EXPECT_EQ(timeZoneRule("Europe"), nullptr);
  EXPECT_EQ(timeZoneRule(""), nullptr);
}

// Sets TZ for one test and gives the process back the zone it had.
class ZoneScope {
 public:
  ZoneScope() {
    if (const char* tz = getenv("TZ")) saved_ = tz, had_ = true;
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      setenv("TZ", ":/etc/localtime", 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Every zone of the list gives a value the C library reads with the list's own UTC offset.
TEST(TimeZone, EveryListedZoneHasItsOffsetInTheCLibrary) {
  ZoneScope zone;
  auto* list = dynamic_cast<P3List*>(paramTable().find("ntp_tzone"));
  ASSERT_NE(list, nullptr);
  int checked = 0;
  for (uint32_t row = 0; row < list->rowCount(); ++row) {
    const P3ListRow& entry = list->rows()[row];
    if (!entry.extra || !*entry.extra) continue;
    int hours = 0, minutes = 0;
    ASSERT_GE(sscanf(entry.extra, "UTC%d:%d", &hours, &minutes), 1) << entry.extra;
    const long east = (hours < 0 ? -1 : 1) * (std::labs(hours) * 3600L + minutes * 60L);
    const std::string value = timeZoneValue(entry.key, entry.extra);
    setenv("TZ", value.c_str(), 1);
    tzset();
    EXPECT_EQ(-timezone, east) << entry.key << " -> " << value;
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

// A changed ntp_tzone takes effect when the zone is applied again: "TZ" and the local time follow it.
TEST(TimeZone, ApplyingFollowsTheParameter) {
  ZoneScope zone;
  Param* tzone = paramTable().find("ntp_tzone");
  ASSERT_NE(tzone, nullptr);
  const std::string saved = tzone->savedText();
  const time_t when = 1677145155;  // 2023-02-23 09:39:15 UTC
  struct Case {
    const char* key;
    const char* value;
    int localHour;
  } cases[] = {
      {"PST/PDT (US)", "PST8PDT,M3.2.0,M11.1.0", 1},
      {"CET/CEST (EU)", "CET-1CEST,M3.5.0,M10.5.0", 10},
      {"MART", "MART9:30", 0},
  };
  for (const Case& c : cases) {
    tzone->set(c.key);
    applyTimeZone();
    const char* tz = getenv("TZ");
    ASSERT_NE(tz, nullptr) << c.key;
    EXPECT_STREQ(tz, c.value);
    struct tm local {};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    EXPECT_EQ(local.tm_hour, c.localHour) << c.key;
  }
  tzone->set(saved.c_str());
  paramTable().commitChanges();
}

class FixedClock : public WallClock {
 public:
  int set(const struct timeval& when) override {
    if (refuse) return -1;
    setTo = when.tv_sec;
    return 0;
  }
  time_t now() override { return setTo ? setTo : time(nullptr); }
  bool writeHardwareClock(const struct tm& fields) override {
    hardware = fields;
    ++hardwareWrites;
    return true;
  }
  bool refuse = false;
  time_t setTo = 0;
  struct tm hardware {};
  int hardwareWrites = 0;
};

TEST(NtpClock, SetClockSetsTheWallClockNotesItAndWritesLocalTime) {
  ZoneScope zone;
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0", 1);
  tzset();
  FixedClock clock;
  installWallClock(&clock);
  Param* done = paramTable().find("ntp_done");
  ASSERT_NE(done, nullptr);
  done->set("off");
  paramTable().commitChanges();

  clock.refuse = true;
  EXPECT_EQ(NtpTask::setClock(1677145155), -1);
  EXPECT_FALSE(done->isOn()) << "a refused time is not noted";
  EXPECT_EQ(clock.hardwareWrites, 0);

  clock.refuse = false;
  EXPECT_EQ(NtpTask::setClock(1677145155), 0);
  EXPECT_EQ(clock.setTo, 1677145155);
  EXPECT_EQ(wallClockNow(), 1677145155);
  EXPECT_TRUE(done->isOn());
  ASSERT_EQ(clock.hardwareWrites, 1);
  // 2023-02-23 09:39:15 UTC is 10:39:15 in Central Europe in winter: the hardware clock holds local time.
  EXPECT_EQ(clock.hardware.tm_year, 123);
  EXPECT_EQ(clock.hardware.tm_mon, 1);
  EXPECT_EQ(clock.hardware.tm_mday, 23);
  EXPECT_EQ(clock.hardware.tm_hour, 10);
  EXPECT_EQ(clock.hardware.tm_min, 39);
  EXPECT_EQ(clock.hardware.tm_sec, 15);

  installWallClock(nullptr);
  done->set("off");
  paramTable().commitChanges();
}

}  // namespace
