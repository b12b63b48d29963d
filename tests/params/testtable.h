// A small parameter table of every kind for the parameter tests; names and shapes follow the system's own.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "params/ptable.h"

namespace testparams {

// Builds the parameter table that tests work on and offers helpers to look into it. makeParams
// allocates one object per parameter, and many of these point at the ranges and choice lists
// defined first, which live at namespace scope so that the pointers stay good. makeTable hands the
// objects to a ParamTable and runs hideAtStart before a test sees it. Tests then reach a parameter
// through get, which asks the table's own lookup, or anyParam, which walks the entries itself, and
// turn its value into text with shown.
inline const ParamRange len0to64 = {0, 64};
inline const ParamRange len8to64 = {8, 64};
inline const ParamRange len2to2 = {2, 2};
inline const ParamRange range1to4 = {1, 4};
inline const ParamRange range0to1500 = {0, 1500};

// The first string of a row is the key that a P3List in makeParams names as its second argument,
// such as "user" with setBy, so a key renamed here must be renamed there too.
inline const P3ListRow letters[] = {{"a", "Letter A", "x1"}, {"b", "Letter B", "x2"}, {"c", "Letter C", "x3"}};
inline const P3ListRow setBy[] = {{"user", "User", nullptr}, {"dhcp", "DHCP", nullptr}, {"snmp", "SNMP", nullptr}};
inline const P3ListRow powerModes[] = {{"on", "On", nullptr}, {"off", "Off", nullptr}, {"fail", "Fail", nullptr}};
inline const P3ListRow relayModes[] = {{"fix", "Fixed", nullptr}, {"stat", "Status", nullptr}, {"eve", "Events", nullptr}};
inline const P3ListRow onOff[] = {{"off", "Off", nullptr}, {"on", "On", nullptr}};
inline const P3ListRow zones[] = {{"CET", "Central Europe", "UTC+1:00 EU"}, {"UTC", "UTC", "UTC+0:00"}};

constexpr uint32_t live = ParamFlags::applyLive;
constexpr uint32_t reconf = ParamFlags::applyReconfigure;
// These bits are combined with ParamFlags values in one 32-bit word, so a value that overlapped
// another flag would set that flag as well.
constexpr uint32_t featureSdCard = 0x200000;
constexpr uint32_t featurePortPower = 0x8000;

// Returns raw pointers from new, so the receiver of the vector has to take care of the objects.
// Each call makes a fresh set, which keeps a change in one table out of the next.
inline std::vector<Param*> makeParams() {
  return {
      new IntParam("a", 0, nullptr, live),
      new StringParam("any_name", "User", &len0to64, reconf),
      new BoolParam("autoSync", 1, live | featureSdCard),
      new IntParam("count", 2, &range1to4, live),
      new StringParam("disp_def", "DS", &len2to2, live),
      new BoolParam("disp_lnk", 1, live),
      new BoolParam("disp_pwr", 1, live),
      new BoolParam("disp_sdc", 1, live),
      new BoolParam("fan_on", 0, live | ParamFlags::secret),
      new Ip4Address("ip_addr", IpAddress(198, 18, 0, 2), reconf),
      new P3List("ip_setby", "user", setBy, live),
      new Ip6Address("ip6_addr", "::", reconf),
      new P3List("kmb_ppwr_1", "on", powerModes, live | featurePortPower),
      new P3List("kmb_ppwr_2", "on", powerModes, live | featurePortPower),
      new P3List("kmb_ppwr_3", "on", powerModes, live | featurePortPower),
      new P3List("letter", "a", letters, live),
      new MacParam("mac_addr", MacAddress(), reconf),
      new StringParam("mailsub", "Event on %s", &len0to64, live | ParamFlags::emptyIsDefault),
      new StringParam("mailto_1", "", &len0to64, live),
      new StringParam("mailto_2", "", &len0to64, live),
      new StringParam("mailto_3", "", &len0to64, live | ParamFlags::hiddenAtStart),
      new StringParam("mailto_9", "", &len0to64, live | ParamFlags::internal),
      new IntParam("moniflags", 1, nullptr, live | ParamFlags::internal),
      new BoolParam("monitoring", 0, live),
      new P3List("nolist", nullptr, letters, live),
      new P3List("ntp_tzone", "CET", zones, live | ParamFlags::snmpAsKey | ParamFlags::translate),
      new StringParam("note", "", nullptr, live),
      new IntParam("plain", 0, nullptr, 0),
      new BoolParam("relay_on", 0, live),
      new P3List("relay_ctrl", "eve", relayModes, live),
      new P3List("relay_eve_net", "off", onOff, live),
      new P3List("relay_stat_net", "off", onOff, live),
      new IntParam("relay_eves", 0, nullptr, ParamFlags::volatile_),
      new BoolParam("sessKeys", 0, reconf),
      new StringParam("smtp_pass", "", &len8to64, live | ParamFlags::secret),
      new StringParam("syslogng_srv", "", &len0to64, live),
      new IntParam("syslogng_port", 514, nullptr, live),
      new BoolParam("syslogng", 0, live),
      new BoolParam("syslogngdbg", 0, live),
      new StringParam("sys_name", "", &len0to64, reconf),
      new IntParam("sw_features", 0, nullptr, ParamFlags::readOnly | ParamFlags::volatile_),
      new IntParam("tcp_maxseg", 0, &range0to1500, live | ParamFlags::internal),
      new StringParam("title", "Device", &len0to64, ParamFlags::translate),
      new BoolParam("wdav_bupauto", 0, live),
      new IntParam("wl_filter", -1, nullptr, ParamFlags::internal | ParamFlags::volatile_),
  };
}

// Applies what the model features do at start-up for this table: hidden parameters become unavailable.
inline void hideAtStart(ParamTable& table) {
  int count = 0;
  // The const covers the array slots, not the objects they point to, so flags can be added here
  // but no entry can be swapped.
  Param* const* params = table.entries(&count);
  for (int i = 0; i < count; ++i) {
    // In this table only mailto_3 carries hiddenAtStart.
    if (params[i]->hasFlags(ParamFlags::hiddenAtStart)) params[i]->addFlags(ParamFlags::notAvailable);
  }
}

inline std::unique_ptr<ParamTable> makeTable() {
  auto table = std::make_unique<ParamTable>(makeParams());
  hideAtStart(*table);
  return table;
}

template <typename T>
T* get(ParamTable& table, const char* name) {
  // Null means either that find gave nothing or that the parameter is not a T, so a test has to
  // check the result before using it.
  return dynamic_cast<T*>(table.find(name));
}

// By name, also when the parameter is unavailable.
inline Param* anyParam(ParamTable& table, const char* name) {
  int count = 0;
  Param* const* params = table.entries(&count);
  for (int i = 0; i < count; ++i) {
    // The whole name must match, including case, and the first match in entry order wins.
    if (strcmp(params[i]->name(), name) == 0) return params[i];
  }
  return nullptr;
}

inline std::string shown(Param* param, bool display = false) {
  char buffer[128];
  const int n = param->toText(buffer, sizeof buffer, display);
  // The length comes from toText, not from a terminator. Zero or a negative result gives an empty
  // string; without the check a negative number would turn into a huge size.
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace testparams
