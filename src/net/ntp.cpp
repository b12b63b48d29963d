/*
 * Sets the system time by single request-and-reply exchanges over UDP, and turns the time-zone
 * setting into a POSIX "TZ" string. NtpTask::run() drives it: a raised reconfigure flag applies
 * the zone and then calls synchronize(), while a quiet poll() calls synchronize() alone. One
 * exchange builds a request around a stamp, waits in awaitReply() for the packet that returns it,
 * and hands the seconds to setClock(). The stamp is kept in requestStamp between sending and
 * receiving, so it must be stored before the request leaves. The zone has to be in place before
 * the clock is set, because the hardware clock is written in local time.
 */
#include "net/ntp.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/databuffer.h"
#include "base/netif.h"
#include "base/sysparams.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "net/bootp.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

constexpr int defaultReceiveTicks = 1000;
constexpr int failedRetryMs = 15000;
constexpr int originateOffset = 24;
constexpr int transmitOffset = 40;
constexpr uint8_t modeServer = 4;
constexpr uint8_t leapUnsynchronised = 3;
// The C library's own zone, as when "TZ" is absent.
constexpr char defaultZone[] = ":/etc/localtime";

struct ZoneRule {
  const char* region;
  const char* rule;
};

// A rule gives the start and then the end of daylight time, so south of the equator the first
// month is the later one. "M10.5.0,M3.5.0" runs from the last Sunday (week 5, day 0) of October to
// the last Sunday of March. "J309,J56" counts days without 29 February: 5 November to 25 February.
// No rule names an hour, so the changes fall at 02:00 local time.
constexpr ZoneRule zoneRules[] = {
    {"New South Wales", "M10.5.0,M3.5.0"}, {"South Australia", "M10.5.0,M3.5.0"},
    {"Tasmania", "M10.1.0,M3.5.0"},        {"Victoria", "M10.5.0,M3.5.0"},
    {"Azer", "M3.5.0,M10.5.0"},            {"Bahamas", "M4.1.0,M10.5.0"},
    {"Brazil", "J309,J56"},                {"Canada", "M4.1.0,M10.5.0"},
    {"Chatham", "M10.1.0,M3.3.0"},         {"Chile", "M10.2.0,M3.2.0"},
    {"Cuba", "M4.1.0,M10.5.0"},            {"Egypt", "M4.5.5,M9.5.4"},
    {"EU", "M3.5.0,M10.5.0"},              {"Falklands", "M9.1.0,M4.3.0"},
    {"Guatemala", "J120,J274"},            {"Haiti", "M4.1.0,M10.5.0"},
    {"Honduras", "M5.1.0,M8.1.1"},         {"Iran", "J81,J265"},
    {"Iraq", "J91,J274"},                  {"Jordan", "M3.5.4,M10.5.5"},
    {"Lebanon", "M3.5.0,M10.5.0"},         {"Lord Howe Island", "M10.5.0,M3.5.0"},
    {"Mexico", "M4.1.0,M10.5.0"},          {"Mongolia", "M3.5.6,M9.5.6"},
    {"Namibia", "M9.1.0,M4.1.0"},          {"Nicaragua", "J120,M10.1.0"},
    {"New Zealand", "M10.1.0,M3.3.0"},     {"Palestine", "J91,M10.3.5"},
    {"Paraguay", "M10.3.0,M3.2.0"},        {"StJohns", "M3.2.0,M11.1.0"},
    {"Syria", "J91,J274"},                 {"TC", "M4.1.0,M10.5.0"},
    {"Thule", "M4.1.0,M10.5.0"},           {"Tunisia", "M3.5.0,M10.5.0"},
    {"Uruguay", "M10.1.0,M3.2.0"},         {"US", "M3.2.0,M11.1.0"},
    {"Zion", "M3.4.5,J259"},
};

using paramread::find;
using paramread::hasValue;
using paramread::isOn;

bool serverConfigured() { return isOn("ntp") && hasValue("ntp_server"); }

std::string serverName() {
  Param* p = find("ntp_server");
  if (!p) return {};
  char text[128] = {};
  p->toText(text, sizeof text, false);
  return text;
}

uint32_t loadBigEndian32(const uint8_t* at) {
  // The widening comes before the shift: a byte of 128 or more, promoted to a signed int, would
  // not fit after a shift by 24.
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

uint64_t loadBigEndian64(const uint8_t* at) {
  return static_cast<uint64_t>(loadBigEndian32(at)) << 32 | loadBigEndian32(at + 4);
}

void storeBigEndian64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// Any result but 1 gives the short retry of 15 s, also when no server is configured. After a
// success the default of 1024 s gives 1024000 ms.
int updateIntervalMs(int lastResult) {
  if (lastResult != 1) return failedRetryMs;
  auto* update = dynamic_cast<IntParam*>(find("ntp_update"));
  const int seconds = update ? update->value() : 1024;
  return seconds * 1000;
}

void noteClockSet() {
  paramTable().setOwnValue(find("ntp_done"), "on");
}

// POSIX takes a zone name only of three or more letters; for a shorter one ("CT") the C library would fall back to
// UTC, so it is named by its offset east of UTC, as the time-zone database names zones without an abbreviation.
std::string zoneName(const std::string& name, int westHours, int minutes) {
  // westHours counts as POSIX does, positive to the west, while the bracketed name shows the usual
  // sign, hence the reversal: "CT" with 6 and 0 becomes "<-06>", and a short name with -5 and 30
  // becomes "<+0530>".
  bool letters = name.size() >= 3;
  for (char c : name) letters = letters && isalpha(static_cast<unsigned char>(c));
  if (letters) return name;
  char text[16];
  if (minutes == 0)
    snprintf(text, sizeof text, "<%c%02d>", westHours > 0 ? '-' : '+', abs(westHours));
  else
    snprintf(text, sizeof text, "<%c%02d%02d>", westHours > 0 ? '-' : '+', abs(westHours), minutes);
  return text;
}

void writeZone(const char* value) {
  if (!setEnvironment("TZ", value, tzset)) fprintf(stderr, "setenv(TZ,%s): %m\n", value);
}

}  // namespace

void buildNtpRequest(uint8_t request[NTP_PACKET_SIZE], uint64_t stamp) {
  memset(request, 0, NTP_PACKET_SIZE);
  // Binary 00 001 011: leap indicator 0, version 1, mode 3 (client).
  request[0] = 0x0B;
  request[2] = 4;
  storeBigEndian64(request + transmitOffset, stamp);
}

uint64_t ntpRequestStamp() {
  uint64_t stamp = 0;
  if (getrandom(&stamp, sizeof stamp, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof stamp)) {
    // A kernel without a seeded generator yet: the tick count and the clock still differ from request to request.
    stamp = getTicks() << 32 ^ static_cast<uint64_t>(wallClockNow());
  }
  // A stamp of 0 would be matched by a reply whose originate field was merely left zeroed.
  return stamp != 0 ? stamp : 1;
}

bool ntpReplyAnswers(const uint8_t* reply, int length, uint64_t stamp) {
  return reply && length >= originateOffset + 8 && loadBigEndian64(reply + originateOffset) == stamp;
}

bool ntpReplySeconds(const uint8_t* reply, int length, time_t* seconds) {
  if (!reply || length != NTP_PACKET_SIZE) return false;
  // The first byte packs leap (2 bits), version (3) and mode (3): 0x1C gives leap 0 and mode 4 and
  // passes, 0xDC gives leap 3 and is refused.
  const uint8_t leap = reply[0] >> 6;
  const uint8_t mode = reply[0] & 0x7;
  const uint8_t stratum = reply[1];
  // Only the whole seconds are read. 2208988800 becomes 0, the start of 1970; a count of 1 after
  // the 2036 wrap becomes 2085978497, still a later time.
  const uint32_t transmit = loadBigEndian32(reply + transmitOffset);
  if (mode != modeServer || stratum == 0 || leap == leapUnsynchronised || transmit == 0) return false;
  // In 32 bits, so that the era's end in 2036 carries over instead of going negative.
  const uint32_t unixSeconds = transmit - NTP_UNIX_OFFSET;
  *seconds = static_cast<time_t>(unixSeconds);
  return true;
}

const char* timeZoneRule(const char* region) {
  if (!region) return nullptr;
  for (const ZoneRule& row : zoneRules)
    if (strcasecmp(row.region, region) == 0) return row.rule;
  return nullptr;
}

// "PST/PDT (US)" with "UTC-8:00 US" gives "PST8PDT,M3.2.0,M11.1.0". A region without a rule ends
// the value after the offset, as in "PST8".
std::string timeZoneValue(const char* key, const char* listText) {
  const std::string text = listText ? listText : "";
  // The region is all that follows the first blank, since names such as "New South Wales" hold
  // blanks themselves.
  const size_t blank = text.find(' ');
  const char* rule = timeZoneRule(blank == std::string::npos ? "" : text.c_str() + blank + 1);

  int hours = 0, minutes = 0;
  sscanf(text.c_str(), "UTC%d:%d ", &hours, &minutes);
  // The list counts hours east of UTC, "TZ" counts them west: "UTC-8:00" has to become 8.
  hours = -hours;

  std::string standard = key ? key : "";
  standard = standard.substr(0, standard.find(' '));
  std::string daylight;
  const size_t slash = standard.find('/');
  if (slash != std::string::npos) {
    daylight = standard.substr(slash + 1);
    standard.resize(slash);
  }

  char offset[32];
  if (minutes == 0)
    snprintf(offset, sizeof offset, "%d", hours);
  else
    snprintf(offset, sizeof offset, "%d:%02d", hours, minutes);

  const std::string standardName = zoneName(standard, hours, minutes);
  if (!rule) return standardName + offset;
  // Daylight time lies one hour further east, so one is taken from the western hours: a short
  // daylight name beside standard 6 becomes "<-05>". A key without a slash uses its one name for
  // both.
  const std::string daylightName = daylight.empty() ? standardName : zoneName(daylight, hours - 1, minutes);
  return standardName + offset + daylightName + "," + rule;
}

void applyTimeZone() {
  auto* zone = dynamic_cast<P3List*>(find("ntp_tzone"));
  if (zone && zone->hasValue()) {
    writeZone(timeZoneValue(zone->currentKey(), timeZoneExtra().c_str()).c_str());
    return;
  }
  // Removing "TZ" could pull the environment from under a thread that reads it: the default zone is named instead.
  writeZone(defaultZone);
}

bool applyConfiguredTimeZone() {
  if (!serverConfigured()) return false;
  applyTimeZone();
  return true;
}

NtpTask::NtpTask(NetInterface* interface) : Task("NTP"), connection(this, interface, -1) {}

// Only raises the flag; the zone change and the network exchange are left to run(), so the sender
// of the message does not wait for them.
uint32_t NtpTask::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NET_CHANGED) reconfigure.store(1);
  return msg.flags;
}

int NtpTask::setClock(time_t seconds) {
  const uint64_t before = getTicks();
  struct timeval when {};
  when.tv_sec = seconds;
  if (setWallClock(when) != 0) return -1;
  const uint64_t after = getTicks();
  noteClockSet();
  // A jump of the tick count along with the wall clock would falsify every stored tick value, so
  // start times and DHCP leases move by the same amount. The delta is signed for a clock set back:
  // from 5000 to 2000 it is -3000.
  if (after != before) {
    const int64_t delta = static_cast<int64_t>(after - before);
    msClock(true);
    TaskTable::shiftStartTimes(delta);
    shiftDhcpLeaseTicks(delta);
  }
  // The conversion uses the zone in force now. A failure here leaves the result at 0, as the
  // system clock is already set.
  struct tm local {};
  if (localTime(seconds, &local)) writeRtc(local);
  return 0;
}

bool NtpTask::awaitReply(const IpAddress& server, time_t* seconds) {
  DataBuffer buffer;
  // One deadline covers the whole wait, so ignored datagrams cannot prolong it; each receive gets
  // only the time that remains. The fallback serves a synchronize() called without run().
  const uint64_t deadline = getTicks() + static_cast<uint64_t>(receiveTicks > 0 ? receiveTicks : defaultReceiveTicks);
  for (;;) {
    const uint64_t now = getTicks();
    if (now >= deadline) return false;
    const int length = connection.recv_datagram(&buffer, static_cast<int>(deadline - now));
    if (length < 0) return false;
    // Anyone may send to the port, and any host on the link may give the server's address as its sender: only the
    // server asked counts, with a reply that carries back the request's random stamp, and the wait goes on for it.
    if (connection.peer != server || connection.peer.port() != htons(NTP_PORT)) continue;
    if (length == NTP_PACKET_SIZE && !ntpReplyAnswers(buffer.data, length, requestStamp)) continue;
    return ntpReplySeconds(buffer.data, length, seconds);
  }
}

// Every failure returns 0, which brings the short retry in run(). An IPv6 address is refused
// because the socket is opened for IPv4.
int NtpTask::synchronize() {
  if (!serverConfigured()) return 0;
  IpAddress server;
  if (!server.resolve(serverName().c_str()) || server.isV6()) return 0;
  server.setPort(htons(NTP_PORT));

  connection.close();
  if (!connection.open(AF_INET, SOCK_DGRAM, 0)) return 0;
  // The local copy in server stays untouched for awaitReply(), which compares it with the peer
  // found after each receive.
  connection.peer = server;
  int result = 0;
  if (connection.bind(0, true, 0) && bind_mgmt_iface(connection.fd) == 0) {
    requestStamp = ntpRequestStamp();
    buildNtpRequest(request, requestStamp);
    time_t seconds = 0;
    if (connection.send_datagram(request, NTP_PACKET_SIZE, false) == NTP_PACKET_SIZE && awaitReply(server, &seconds)) {
      // Stored before the clock is set, so it holds the last usable server time even when the
      // system refuses it.
      time = seconds;
      if (setClock(seconds) >= 0) result = 1;
    }
  }
  connection.close();
  return result;
}

void NtpTask::run() {
  if (receiveTicks <= 0) receiveTicks = defaultReceiveTicks;
  int result = 0;
  for (;;) {
    // The flag is cleared before the work, so a change that arrives during an exchange causes
    // another pass instead of being lost. It starts at 1, which makes the first pass the start-up
    // synchronisation.
    while (reconfigure.exchange(0)) {
      if (applyConfiguredTimeZone()) result = synchronize();
    }
    // Zero events means the interval ran out; anything else goes back to test the flag without
    // contacting the server.
    const int events = poll(updateIntervalMs(result));
    if (events == 0) result = synchronize();
  }
}
