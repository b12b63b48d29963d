// The remote syslog task "SysLogNg".
#pragma once

#include <cstdint>
#include <ctime>

// Starts the task when (force, or the syslog state is not 0) and syslogng or syslogngdbg is on and syslogng_srv
// has a value; true when it was started.
bool startSysLogNg(bool force);

// The text of the syslog state (translated) and the time it was entered.
const char* sysLogNgStateText(time_t* since);
// linesSent of the running syslog task; 0 without one.
uint32_t sysLogNgLinesSent();
