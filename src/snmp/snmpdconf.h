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
