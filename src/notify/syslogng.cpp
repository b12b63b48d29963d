#include "notify/syslogng.h"

// There is no remote syslog client in this program yet: nothing is started.
bool startSysLogNg(bool force) { return false; }
