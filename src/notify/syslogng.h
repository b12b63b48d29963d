// The remote syslog task "SysLogNg".
#pragma once

// Starts the task when (force, or the syslog state is not 0) and syslogng or syslogngdbg is on and syslogng_srv
// has a value; true when it was started.
bool startSysLogNg(bool force);
