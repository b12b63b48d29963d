// The SNMP agent: the agent library run as a master agent inside the task "NET-SNMPD". Everything it serves
// comes from "/var/snmpd.conf" (snmpdconf.h) and the module list below.
#pragma once

#include <cstdint>

#include "base/task.h"

class SnmpdTask : public Task {
 public:
  SnmpdTask() : Task("NET-SNMPD") {}
  // Runs snmpd_main; never returns.
  void run() override;
  // 0x4000 rewrites the configuration file; the flag word comes back unchanged.
  uint32_t onMessage(const TaskMessage& msg) override;
};

// The library's daemon loop inside the current task: also watches the task's pipe, ends through Task::exit.
[[noreturn]] void snmpd_main(const char* configPath);

// Process calls of the daemon loop, as the task framework gives them.
[[noreturn]] void snmpdFinish(int code);
int snmpdTaskFd();
void snmpdPostSelf(uint32_t flags);

// The MIB modules the agent serves, in their order: ours first, then the library's. Never the library's own
// init_mib_modules: that list brings commands run by SET (the extend MIB), pass scripts and SMUX.
void initAgentMibModules();

// The library's settings for an agent that reads configPath and nothing else.
void snmpdLibrarySettings(const char* configPath);
// Reads the configuration file again; the users it no longer names are gone.
void snmpdReloadConfig();

// main's part: writes the configuration, reports the trap flag (when given), starts the task (64 KB). The task id or -1.
int startSnmpAgent(uint8_t* trapFlag);

// The agent library's SNMP engine identifier into out: its length, 0 when the library has none or the agent does
// not run. Takes the SNMP library lock: not for callers that hold it.
int snmpEngineId(uint8_t* out, size_t size);
