// The agent library's configuration file "/var/snmpd.conf", written whole from the parameters: the listening
// address, the SNMPv3 users, the communities, the trap destinations and the system group texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class Task;

// Traps sent per target (index 1 and 2; index 0 unused): -1 while the target is not configured.
extern std::atomic<int> trapsOut[3];

// The file's text for the current parameters. trapFlag is set to 1 when a trap target is configured (left as it
// was otherwise); targets holds the counters' new values (0 configured, -1 not).
std::string snmpdConfText(uint8_t* trapFlag, int targets[3]);

// Writes "/var/snmpd.conf" (mode 0600) and resets trapsOut: 1, or 0 when the file cannot be written (then nothing
// else changes).
int writeSnmpdConf(Task* task, uint8_t* trapFlag);

// What a trap session of its own to target n needs, from the parameters that also give the file's trap lines.
struct TrapTarget {
  bool v3 = false;
  std::string address;    // IPv4 text
  std::string community;  // v1
  std::string user;       // v3: the administrator
  int level = 0;          // v3: 0 no authentication, 1 authentication, 2 authentication and privacy
  bool sha = false;       // SHA instead of MD5
  bool aes = false;       // AES instead of DES
  std::string password, passphrase;
};

// False when target n is not configured, has neither version, or its texts could not be written to the file.
bool trapTarget(int n, TrapTarget* out);
// Target n has an address and a community: the file names it, and its counter runs.
bool trapTargetConfigured(int n);
