/*
 * Each function looks its parameter up by name in the parameter table on every call and keeps no
 * copy here; the helpers turn the entry into a plain value.
 */
#include "base/sysparams.h"

#include "base/utils.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

Param* find(const char* name) { return paramTable().find(name); }

bool isOn(const char* name) {
  const Param* param = find(name);
  return param && param->isOn();
}

int32_t intValue(const char* name) {
  // The cast gives null both for a missing parameter and for one of another type, so either reads
  // as 0, just like a stored 0.
  const auto* param = dynamic_cast<const IntParam*>(find(name));
  return param ? param->value() : 0;
}

std::string text(const char* name) {
  const auto* param = dynamic_cast<const StringParam*>(find(name));
  return param ? param->getText() : std::string();
}

}  // namespace

bool paramMonitoring() { return isOn("monitoring"); }
// A negative value wraps: -1 becomes 0xFFFFFFFF, all flags set.
uint32_t paramMoniflags() { return static_cast<uint32_t>(intValue("moniflags")); }
uint32_t paramDebugflags() { return static_cast<uint32_t>(intValue("debugflags")); }
int paramLife() { return intValue("life"); }
bool paramSyslogng() { return isOn("syslogng"); }
bool paramWdavMonion() { return isOn("wdav_monion"); }
std::string paramWdavMonidir() { return text("wdav_monidir"); }
bool paramMonimail() { return isOn("monimail"); }
std::string paramMonimailto() { return text("monimailto"); }

std::string paramIpAddr() {
  Param* param = find("ip_addr");
  // Goes through the base Param, so unlike text() it does not require a StringParam.
  return param ? param->displayText(64) : std::string();
}

// listParamExtra receives null when ntp_tzone is missing or is no P3List.
std::string timeZoneExtra() { return listParamExtra(dynamic_cast<const P3List*>(find("ntp_tzone"))); }
