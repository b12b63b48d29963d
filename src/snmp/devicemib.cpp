/*
 * Answers SNMP requests for device facts, a control variable and one Printer MIB column through
 * net-snmp's old-style variable tables. init_qzv_mib registers both tables; for a request the
 * library calls the handler named in the matching entry, which checks the OID and then chooses a
 * value. Handlers return pointers into file-level storage or the device identity, so a computed
 * integer holds only until the next read overwrites it. A SET goes through the write function that
 * the handler hands back, and only the control variable's function acts on the value.
 */
#include "snmp/devicemib.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/util_funcs/header_generic.h>
#include <net-snmp/agent/util_funcs/header_simple_table.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/shutdown.h"
#include "params/buildconfig.h"
#include "params/identity.h"
#include "params/ptable.h"

namespace {

// These are the magic numbers of the table entries, kept to u_char because the library stores them
// in 8 bits. Several entries share zero, so a magic number selects a value and does not identify
// an OID.
enum DeviceVariable : u_char {
  deviceText,
  deviceName,
  deviceMac,
  modelCode,
  zero,
  firmware,
  serialNo,
  year,
  month,
  swVersion,
  swRelease,
  swSubrelease,
  hwMajor,
  hwMinor,
  printerPorts,
  systemControl,
};

// Contract of both handlers: nullptr means that no instance matches; otherwise the result points
// at the value and *varLength holds its size in bytes.
u_char* var_device_system(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLength,
                          WriteMethod** writeMethod);
u_char* var_system_mib(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLength,
                       WriteMethod** writeMethod);

// The number before each suffix must equal the count of its sub-identifiers, and variable3 has
// room for three. The suffixes are relative to the root passed to register_mib.
struct variable3 deviceVariables[] = {
    {deviceText, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_device_system, 2, {1, 1}},
    {deviceName, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 2}},
    {deviceMac, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 3}},
    {modelCode, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 4}},
    {zero, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 5}},
    {firmware, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 6}},
    {zero, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 7}},
    {zero, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 8}},
    {serialNo, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 9}},
    {year, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 10}},
    {month, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 11}},
    {swVersion, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 12}},
    {swRelease, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 13}},
    {swSubrelease, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 14}},
    {hwMajor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 16}},
    {hwMinor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 17}},
    {zero, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 1, 33}},
    {printerPorts, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_device_system, 3, {2, 2, 1}},
    {systemControl, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_device_system, 3, {2, 8, 1}},
};

// The Printer MIB's general-table reset column (prtGeneralReset), so that printer tools find a reset variable.
struct variable4 printerVariables[] = {
    {0, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_system_mib, 4, {5, 1, 1, 3}},
};

// Reads of the reset column return this even after a SET, because its write function stores
// nothing.
constexpr long notResetting = 3;

// The agent's thread only.
int32_t integerValue;
// A returned pointer must outlive the handler call, hence static storage instead of a local.
long printerValue;
char deviceTextBuffer[256];
size_t deviceTextLength;

// Magic numbers without a case read as 0: that serves the zero entries and also a read of
// systemControl.
int32_t integerOf(u_char magic) {
  const DeviceIdentity& id = deviceIdentity();
  switch (magic) {
    case modelCode: return static_cast<int32_t>(id.hw_project);
    case firmware: return firmwareNumber;
    case serialNo: return static_cast<int32_t>(id.serial_no);
    case year: return static_cast<int32_t>(id.year);
    case month: return static_cast<int32_t>(id.month);
    case swVersion: return softwareMajor();
    case swRelease: return softwareMinor();
    case swSubrelease: return softwareBuild();
    case hwMajor: return static_cast<int32_t>(id.hw_major);
    case hwMinor: return static_cast<int32_t>(id.hw_minor);
    case printerPorts: return static_cast<int32_t>(id.printer_ports);
    default: return 0;
  }
}

// The library calls this once per phase of a SET. The value is checked in RESERVE1, where a
// refusal can still stop the whole request, and carried out in ACTION alone, so one SET starts at
// most one shutdown.
int systemControlWrite(int action, u_char* value, u_char type, size_t length, u_char*, oid*, size_t) {
  // Only an INTEGER restarts the device: any other value is refused before anything acts on it.
  if (action == RESERVE1 && (type != ASN_INTEGER || !value || length == 0 || length > sizeof(long)))
    return SNMP_ERR_WRONGTYPE;
  if (action != ACTION) return SNMP_ERR_NOERROR;
  long command = 0;
  // INTEGER values may arrive as a long or in fewer bytes. With an 8-byte long, a length of 8 is
  // copied whole, while a length of 4 goes through the 32-bit branch so that its sign survives the
  // widening.
  if (length == sizeof(long)) {
    memcpy(&command, value, sizeof command);
  } else {
    int32_t narrow = 0;
    memcpy(&narrow, value, length < sizeof narrow ? length : sizeof narrow);
    command = narrow;
  }
  // Both 9 and 10 start the shutdown, but 9 first puts the parameters back to their defaults.
  // Other integers are accepted and do nothing.
  if (command == 9) {
    paramTable().resetToDefaults();
    startShutDown(1);
  } else if (command == 10) {
    startShutDown(1);
  }
  return SNMP_ERR_NOERROR;
}

int acceptAndIgnore(int, u_char*, u_char, size_t, u_char*, oid*, size_t) { return SNMP_ERR_NOERROR; }

u_char* var_device_system(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLength,
                          WriteMethod** writeMethod) {
  // header_generic clears *writeMethod, so the write function has to be set after this call. The
  // result is kept rather than tested at once because the control variable needs its write
  // function even when the instance does not match.
  const bool matched = header_generic(vp, name, length, exact, varLength, writeMethod) != MATCH_FAILED;
  // A SET anywhere below the control variable reaches it, the instance not looked at.
  if (vp->magic == systemControl) *writeMethod = systemControlWrite;
  if (!matched) return nullptr;
  const DeviceIdentity& id = deviceIdentity();
  switch (vp->magic) {
    case deviceText:
      // The text is built on the first read and reused afterwards. If formatting fails the length
      // stays 0, so the next read tries again.
      if (deviceTextLength == 0) {
        const int n = snprintf(deviceTextBuffer, sizeof deviceTextBuffer, "QZV %s; version %d.%d.%d",
                               id.product_name, softwareMajor(), softwareMinor(), softwareBuild());
        const size_t length = n < 0 ? 0 : static_cast<size_t>(n);
        // snprintf reports the length the full text would have had, so a cut text needs clamping:
        // 300 becomes 255, the characters that fit before the terminator.
        deviceTextLength = length < sizeof deviceTextBuffer ? length : sizeof deviceTextBuffer - 1;
      }
      *varLength = deviceTextLength;
      return reinterpret_cast<u_char*>(deviceTextBuffer);
    case deviceName:
      *varLength = strnlen(id.default_name, sizeof id.default_name);
      // The library's signature wants a non-const pointer. The entry is read-only and gets no
      // write function, so the identity is not changed through it.
      return reinterpret_cast<u_char*>(const_cast<char*>(id.default_name));
    case deviceMac:
      *varLength = sizeof id.ethaddr0;
      // The address goes out as raw bytes, not as text, with the array's size as its length.
      return const_cast<u_char*>(id.ethaddr0);
    default:
      integerValue = integerOf(vp->magic);
      *varLength = sizeof integerValue;
      return reinterpret_cast<u_char*>(&integerValue);
  }
}

u_char* var_system_mib(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLength,
                       WriteMethod** writeMethod) {
  // The last argument limits the table index to 1, so the column has a single row.
  const bool matched = header_simple_table(vp, name, length, exact, varLength, writeMethod, 1) != MATCH_FAILED;
  *writeMethod = acceptAndIgnore;
  if (!matched) return nullptr;
  printerValue = notResetting;
  *varLength = sizeof printerValue;
  return reinterpret_cast<u_char*>(&printerValue);
}

}  // namespace

void init_qzv_mib() {
  // paramsmib.cpp registers under this same root, so a suffix must not appear in both tables.
  oid deviceRoot[] = {1, 3, 6, 1, 4, 1, buildconfig::privateEnterpriseNumber};
  oid printerRoot[] = {1, 3, 6, 1, 2, 1, 43};
  // The cast hides the real entry type, so the entry size is passed along for the library to step
  // through the array. It must be the size of the struct the table is declared with.
  register_mib("QZV-System", reinterpret_cast<struct variable*>(deviceVariables), sizeof(struct variable3),
               sizeof deviceVariables / sizeof deviceVariables[0], deviceRoot, OID_LENGTH(deviceRoot));
  register_mib("QZV-PrtCompat", reinterpret_cast<struct variable*>(printerVariables), sizeof(struct variable4),
               sizeof printerVariables / sizeof printerVariables[0], printerRoot, OID_LENGTH(printerRoot));
}
