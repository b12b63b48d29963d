#include "base/sysparams.h"

// Until the parameter store is linked in, every value is its definition's default.

bool paramMonitoring() { return false; }
uint32_t paramMoniflags() { return 0x1; }
uint32_t paramDebugflags() { return 0x800011; }
int paramLife() { return 0; }
bool paramSyslogng() { return false; }
bool paramWdavMonion() { return false; }
std::string paramWdavMonidir() { return {}; }
bool paramMonimail() { return false; }
std::string paramMonimailto() { return {}; }
std::string paramIpAddr() { return "0.0.0.0"; }
std::string timeZoneExtra() { return "UTC+1:00 EU"; }
