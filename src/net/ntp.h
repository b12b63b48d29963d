// The time client: the task "NTP" sets the wall clock from an SNTP server (parameter ntp_server) at start-up, after
// each network-settings change and then every ntp_update seconds, and sets the process's time zone ("TZ") from
// parameter ntp_tzone. A set clock is written to the hardware clock as local time and noted in ntp_done.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/connection.h"
#include "base/task.h"

class NetInterface;

constexpr int NTP_PACKET_SIZE = 48;
constexpr uint16_t NTP_PORT = 123;
// Seconds from 1900-01-01 (the protocol's era start) to 1970-01-01.
constexpr uint32_t NTP_UNIX_OFFSET = 2208988800u;

// The client request: version 1, mode 3, poll exponent 4, and stamp as its transmit time, which the server's reply
// carries back as its originate time.
void buildNtpRequest(uint8_t request[NTP_PACKET_SIZE], uint64_t stamp);
// The transmit time of a new request: random and never 0, so that only a host that saw the request can answer it.
uint64_t ntpRequestStamp();
// Whether a reply answers the request sent with stamp: its originate time (bytes 24 to 31) is that stamp.
bool ntpReplyAnswers(const uint8_t* reply, int length, uint64_t stamp);
// The transmit seconds of a server reply as seconds since 1970, the fraction dropped; false for a reply that may
// not set the clock: another length, not a server's mode, stratum 0 (kiss-o'-death), an unsynchronised server or
// no transmit time.
bool ntpReplySeconds(const uint8_t* reply, int length, time_t* seconds);

// The daylight-saving rule of a region of the time-zone list ("EU", "US", ...), compared case-insensitively;
// null for a region without one.
const char* timeZoneRule(const char* region);
// The POSIX "TZ" value of a time-zone key ("PST/PDT (US)") and its list text ("UTC-8:00 US").
std::string timeZoneValue(const char* key, const char* listText);
// Sets "TZ" from parameter ntp_tzone under the environment lock and makes the C library read it.
void applyTimeZone();
// applyTimeZone when the time client is in use (ntp on and a server named), as the time client does; true when
// it did. With the client off "TZ" stays as the process found it.
bool applyConfiguredTimeZone();

class NtpTask : public Task {
 public:
  explicit NtpTask(NetInterface* interface);

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override;

  // One exchange with the server: 1 when the clock was set, else 0.
  int synchronize();
  // Sets the wall clock to seconds since 1970 and notes it (ntp_done, task start times, hardware clock): 0, or -1
  // when the system refused the time.
  static int setClock(time_t seconds);

  std::atomic<uint8_t> reconfigure{1};
  Connection connection;
  uint8_t request[NTP_PACKET_SIZE] = {};
  uint64_t requestStamp = 0;
  time_t time = 0;
  int receiveTicks = 1000;

 private:
  // Waits for the server's reply to the request sent last; false on time-out or a reply that may not set the
  // clock.
  bool awaitReply(const IpAddress& server, time_t* seconds);
};
