// The parameter values that the monitor log, the restart banner and the system records read, one function per
// value: these modules meet the parameter table only here. A parameter that the model lacks reads as off, 0 or "".
#pragma once

#include <cstdint>
#include <string>

bool paramMonitoring();
uint32_t paramMoniflags();
uint32_t paramDebugflags();
int paramLife();
bool paramSyslogng();
bool paramWdavMonion();
std::string paramWdavMonidir();
bool paramMonimail();
std::string paramMonimailto();
std::string paramIpAddr();
// The extra text of the current row of ntp_tzone (the UTC offset and region of the time zone).
std::string timeZoneExtra();
