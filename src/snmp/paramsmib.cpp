/*
 * Publishes the device's parameters over SNMP from one static list of MIB lines. The list is
 * expanded once into a sorted table with one record per scalar, and init_qzvAutoMib ties each
 * record to its parameter and registers it with the agent. Reads and writes then find their record
 * by OID with a binary search and pass the work to the parameter's getBySnmp or setBySnmp. Until
 * init_qzvAutoMib has run, the records have no parameter attached. The table, the read buffer and
 * the registration array are static and have no locking.
 */
#include "snmp/paramsmib.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/util_funcs/header_generic.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "params/buildconfig.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// Being negative, it cannot be confused with the real constants in the list, which are 0 or
// greater.
constexpr int rowNumber = -1;  // a constant whose value is its row's number

// One line of the MIB: a scalar, or a column of `rows` scalars whose last sub-identifier is the row number (a
// parameter name then ends in "_" and takes the number too).
struct MibLine {
  // Relative to the root and ended by the first 0, so a suffix cannot contain 0 as a
  // sub-identifier. A suffix of six fills the array and has no end mark.
  oid suffix[6];
  // With 1 the line is a plain scalar and no row number is added to its OID or name.
  int rows;
  const char* param;  // nullptr: a constant
  // Read when param is nullptr; lines with a parameter leave it at 0.
  int constant;
  int type;
  // Decides both the access registered with the library and whether paramMibWrite accepts a SET.
  bool writable;
};

// The variables under the private enterprise subtree, relative to its root.
const MibLine mibLines[] = {
    {{2, 1, 1}, 1, "sys_descr", 0, asnOctetString, true},
    {{2, 1, 21}, 1, "sys_contact", 0, asnOctetString, true},
    {{2, 1, 22}, 1, "language", 0, asnInteger, true},
    {{2, 1, 35}, 1, "kmb_port", 0, asnInteger, true},
    {{2, 1, 40}, 1, "button_cnt", 0, asnInteger, false},
    {{2, 1, 45}, 1, "kmb_sslport", 0, asnInteger, true},
    {{2, 1, 50}, 1, "sw_features", 0, asnInteger, false},
    {{2, 4, 1}, 1, "ip_addr", 0, asnIpAddress, true},
    {{2, 4, 2}, 1, "ip_mask", 0, asnIpAddress, true},
    {{2, 4, 3}, 1, "ip_gate", 0, asnIpAddress, true},
    {{2, 4, 6}, 1, "ip_auto", 0, asnInteger, true},
    {{2, 4, 7}, 1, "ip_dhcp", 0, asnInteger, true},
    {{2, 4, 9}, 1, "ip_setby", 0, asnInteger, false},
    {{2, 4, 13}, 1, "dns", 0, asnInteger, true},
    {{2, 4, 14}, 1, "dns_domain", 0, asnOctetString, true},
    {{2, 4, 15}, 1, "dns_primary", 0, asnIpAddress, true},
    {{2, 4, 16}, 1, "dns_secondary", 0, asnIpAddress, true},
    {{2, 4, 21}, 1, "http_allowed", 0, asnInteger, true},
    {{2, 4, 22}, 1, "ipv6", 0, asnInteger, true},
    {{2, 4, 23}, 1, "ipv6_addr", 0, asnOctetString, true},
    {{2, 4, 24}, 1, "ipv6_plen", 0, asnInteger, true},
    {{2, 4, 25}, 1, "ipv6_gate", 0, asnOctetString, true},
    {{2, 4, 26}, 1, "ipv6_auto", 0, asnInteger, true},
    {{2, 5, 1}, 1, "sys_name", 0, asnOctetString, true},
    {{2, 6, 14}, 1, "bonjour", 0, asnInteger, true},
    {{2, 6, 21, 1, 10, 1}, 1, "bonjour_name", 0, asnOctetString, true},
    {{2, 7, 20}, 1, "snmpv1_community", 0, asnOctetString, true},
    {{2, 7, 21}, 1, "snmpv1", 0, asnInteger, true},
    {{2, 7, 22}, 1, "snmpv1_ronly", 0, asnInteger, true},
    {{2, 7, 31}, 1, "snmpv3", 0, asnInteger, true},
    {{2, 8, 23}, 1, "auth_extern", 0, asnInteger, true},
    {{2, 8, 24}, 1, "auth_intern", 0, asnInteger, true},
    {{2, 11, 1}, 1, "wifi_mode", 0, asnInteger, true},
    {{2, 11, 2}, 1, "wifi_channel", 0, asnInteger, true},
    {{2, 11, 3}, 1, "wifi_name", 0, asnOctetString, true},
    {{2, 11, 5}, 1, "wifi_encrypt", 0, asnInteger, true},
    {{2, 11, 6}, 1, "wifi_wkey1", 0, asnOctetString, true},
    {{2, 11, 8}, 1, "wifi_level", 0, asnInteger, false},
    {{2, 11, 9}, 1, "wifi_speed", 0, asnOctetString, false},
    {{2, 11, 10}, 1, "wifi_status", 0, asnInteger, false},
    {{2, 11, 11}, 1, "wifi_manu", 0, asnOctetString, false},
    {{2, 11, 12}, 1, "wifi_serial", 0, asnOctetString, false},
    {{2, 11, 13}, 1, "wifi_keyid", 0, asnInteger, true},
    {{2, 11, 15}, 1, "wifi_wkey2", 0, asnOctetString, true},
    {{2, 11, 16}, 1, "wifi_wkey3", 0, asnOctetString, true},
    {{2, 11, 17}, 1, "wifi_wkey4", 0, asnOctetString, true},
    {{2, 11, 18}, 1, "auth_typ", 0, asnInteger, true},
    {{2, 11, 19}, 1, "auth_name", 0, asnOctetString, true},
    {{2, 11, 20}, 1, "auth_pwd", 0, asnOctetString, true},
    {{2, 11, 21}, 1, "wifi_psk", 0, asnOctetString, true},
    {{2, 11, 22}, 1, "wifi_roaming", 0, asnInteger, true},
    {{2, 11, 25}, 1, "auth_ano_name", 0, asnOctetString, true},
    {{2, 11, 26}, 1, "auth_wpa_addon", 0, asnOctetString, true},
    {{2, 11, 28}, 1, "btn_wps_pbc", 0, asnInteger, true},
    {{2, 11, 40}, 1, "wifi", 0, asnInteger, true},
    {{2, 11, 41}, 1, "wifi_onair", 0, asnInteger, false},
    {{2, 21, 1}, 1, "ntp", 0, asnInteger, true},
    {{2, 21, 2}, 1, "ntp_server", 0, asnOctetString, true},
    {{2, 21, 5}, 1, "ntp_tzone", 0, asnOctetString, true},
    {{2, 25, 8, 1}, 1, "pop3", 0, asnInteger, true},
    {{2, 25, 8, 2}, 1, "pop3_poll", 0, asnInteger, true},
    {{2, 25, 8, 3}, 1, "pop3_srv", 0, asnOctetString, true},
    {{2, 25, 8, 4}, 1, "pop3_port", 0, asnInteger, true},
    {{2, 25, 8, 5}, 1, "smtp_srv", 0, asnOctetString, true},
    {{2, 25, 8, 6}, 1, "smtp_port", 0, asnInteger, true},
    {{2, 25, 8, 7}, 1, "pop3_usr", 0, asnOctetString, true},
    {{2, 25, 8, 8}, 1, "pop3_pwd", 0, asnOctetString, true},
    {{2, 25, 8, 9}, 1, "pop3_sec", 0, asnInteger, true},
    {{2, 25, 8, 11}, 1, "pop3_limit", 0, asnInteger, true},
    {{2, 25, 8, 13}, 1, "smtp_usr", 0, asnOctetString, true},
    {{2, 25, 8, 14}, 1, "smtp_pwd", 0, asnOctetString, true},
    {{2, 25, 8, 15}, 1, "smtp_sender", 0, asnOctetString, true},
    {{2, 25, 8, 16}, 1, "smtp_secure", 0, asnInteger, true},
    {{2, 25, 8, 18}, 1, "smtp_auth", 0, asnInteger, true},
    {{2, 25, 8, 30}, 1, "smtp_sign", 0, asnInteger, true},
    {{2, 25, 8, 31}, 1, "smtp_attpkey", 0, asnInteger, true},
    {{2, 25, 8, 35}, 1, "smtp_encrypt", 0, asnInteger, true},
    {{2, 40, 1}, 1, "protection", 0, asnInteger, true},
    {{2, 40, 2}, 1, "protection_test", 0, asnInteger, true},
    {{2, 40, 3}, 1, "protection_level", 0, asnInteger, true},
    {{2, 40, 10, 1}, 1, nullptr, 8, asnInteger, false},
    {{2, 40, 11, 1, 1}, 8, nullptr, rowNumber, asnInteger, false},
    {{2, 40, 11, 1, 2}, 8, "ip_filter_on_", 0, asnInteger, true},
    {{2, 40, 11, 1, 3}, 8, "ip_filter_", 0, asnOctetString, true},
    {{2, 40, 12, 1}, 1, nullptr, 8, asnInteger, false},
    {{2, 40, 13, 1, 1}, 8, nullptr, rowNumber, asnInteger, false},
    {{2, 40, 13, 1, 2}, 8, "hw_filter_on_", 0, asnInteger, true},
    {{2, 40, 13, 1, 3}, 8, "hw_filter_", 0, asnOctetString, true},
    {{2, 40, 20}, 1, "security", 0, asnInteger, true},
    {{2, 40, 21}, 1, "sslmethod", 0, asnInteger, true},
    {{2, 41, 1}, 1, "any_name", 0, asnOctetString, true},
    {{2, 41, 2}, 1, "any_pwd", 0, asnOctetString, true},
    {{2, 41, 3}, 1, "any_rights", 0, asnInteger, true},
    {{2, 41, 4}, 1, "any_hash", 0, asnInteger, true},
    {{2, 41, 5}, 1, "any_cipher", 0, asnInteger, true},
    {{2, 41, 6}, 1, "any_passphrase", 0, asnOctetString, true},
    {{2, 41, 11}, 1, "admin_name", 0, asnOctetString, true},
    {{2, 41, 12}, 1, "admin_pwd", 0, asnOctetString, true},
    {{2, 41, 13}, 1, "admin_rights", 0, asnInteger, true},
    {{2, 41, 14}, 1, "admin_hash", 0, asnInteger, true},
    {{2, 41, 15}, 1, "admin_cipher", 0, asnInteger, true},
    {{2, 41, 16}, 1, "admin_passphrase", 0, asnOctetString, true},
    {{2, 43, 1, 1}, 1, nullptr, 20, asnInteger, false},
    {{2, 43, 2, 1, 1}, 20, nullptr, rowNumber, asnInteger, false},
    {{2, 43, 2, 1, 2}, 20, "ip4vlan_on_", 0, asnInteger, true},
    {{2, 43, 2, 1, 3}, 20, "ip4vlan_addr_", 0, asnIpAddress, true},
    {{2, 43, 2, 1, 4}, 20, "ip4vlan_mask_", 0, asnIpAddress, true},
    {{2, 43, 2, 1, 5}, 20, "ip4vlan_id_", 0, asnInteger, true},
    {{2, 43, 2, 1, 6}, 20, "ip4vlan_gate_", 0, asnIpAddress, true},
    {{2, 43, 10}, 1, "ip4vlan_mgmt", 0, asnInteger, true},
    {{2, 43, 11}, 1, "ip4vlan_mgmt_id", 0, asnInteger, true},
    {{2, 43, 12}, 1, "ip4vlan_mgmt_any", 0, asnInteger, true},
    {{2, 43, 13}, 1, "ip4vlan_mgmt_untag", 0, asnInteger, true},
    {{2, 50, 1}, 1, "kmbPortNumber", 0, asnInteger, false},
    {{2, 50, 2, 1, 2}, 1, "kmb_sec", 0, asnInteger, true},
    {{2, 50, 2, 1, 3}, 20, "kmb_ppwr_", 0, asnInteger, true},
    {{2, 50, 2, 1, 4}, 20, "kmb_poffdura_", 0, asnInteger, true},
    {{2, 50, 2, 1, 5}, 20, "kmb_accctrl_", 0, asnInteger, true},
    {{2, 50, 2, 1, 6}, 40, "kmb_pkkey_", 0, asnOctetString, true},
    {{2, 50, 2, 1, 8}, 20, "kmb_vendprodIDs_", 0, asnOctetString, true},
    {{2, 50, 2, 1, 9}, 20, "kmb_2vlan_", 0, asnInteger, true},
    {{2, 50, 2, 1, 10}, 20, "kmb_tag_", 0, asnOctetString, true},
    {{2, 50, 2, 1, 11}, 20, "kmb_comp_", 0, asnInteger, true},
    {{2, 50, 2, 1, 21}, 40, "usb_manu_", 0, asnOctetString, false},
    {{2, 50, 2, 1, 22}, 40, "usb_prod_", 0, asnOctetString, false},
    {{2, 50, 2, 1, 23}, 40, "usb_vendid_", 0, asnOctetString, false},
    {{2, 50, 2, 1, 24}, 40, "usb_prodid_", 0, asnOctetString, false},
    {{2, 50, 2, 1, 25}, 40, "usb_sern_", 0, asnOctetString, false},
    {{2, 50, 2, 1, 26}, 40, "usb_owner_", 0, asnOctetString, false},
    {{2, 50, 2, 1, 27}, 40, "usb_slot_", 0, asnInteger, false},
    {{2, 50, 11}, 1, "disp_def", 0, asnOctetString, true},
    {{2, 50, 12}, 1, "disp_erVals", 0, asnOctetString, false},
    {{2, 50, 13}, 1, "beepPwr", 0, asnInteger, true},
    {{2, 50, 14}, 1, "beepSDc", 0, asnInteger, true},
    {{2, 50, 17}, 1, "beepLnk", 0, asnInteger, true},
    {{2, 50, 15}, 20, "kmb_hid_", 0, asnInteger, true},
    {{2, 50, 16}, 1, "relay_on", 0, asnInteger, true},
    {{2, 50, 18}, 1, "relay_eves", 0, asnInteger, false},
    {{2, 50, 21}, 1, "relay_eve_start", 0, asnInteger, true},
    {{2, 50, 22}, 1, "relay_eve_1pwr", 0, asnInteger, true},
    {{2, 50, 23}, 1, "relay_eve_2pwr", 0, asnInteger, true},
    {{2, 50, 24}, 1, "relay_eve_net", 0, asnInteger, true},
    {{2, 50, 25}, 1, "relay_eve_sd", 0, asnInteger, true},
    {{2, 50, 26}, 1, "relay_eve_ucon", 0, asnInteger, true},
    {{2, 50, 27}, 1, "relay_eve_udis", 0, asnInteger, true},
    {{2, 50, 28}, 1, "relay_eve_uact", 0, asnInteger, true},
    {{2, 50, 29}, 1, "relay_eve_udea", 0, asnInteger, true},
    {{2, 50, 40}, 1, "relay_ctrl", 0, asnInteger, true},
    {{2, 50, 44}, 1, "relay_stat_net", 0, asnInteger, true},
    {{2, 50, 46}, 1, "relay_stat_ucon", 0, asnInteger, true},
    {{2, 50, 47}, 1, "relay_stat_udis", 0, asnInteger, true},
    {{2, 50, 48}, 1, "relay_stat_uact", 0, asnInteger, true},
    {{2, 50, 49}, 1, "relay_stat_udea", 0, asnInteger, true},
};

// One scalar of the MIB as registered: its full OID (root and suffix) and where its value comes from.
struct MibRecord {
  // Ends before the instance number: a request for this scalar carries one more sub-identifier, 0.
  std::vector<oid> name;
  // Not owned. It is nullptr for constants, and for every record until init_qzvAutoMib looks the
  // parameter up.
  Param* param;
  int constant;
  int type;
  bool writable;
  // Empty for constants, which is how init_qzvAutoMib tells them from records that need a
  // parameter.
  std::string paramName;
};

// Counts up to the first 0 or the end of the array: {2, 4, 1} gives 3 and {2, 6, 21, 1, 10, 1}
// gives 6.
size_t suffixLength(const MibLine& line) {
  size_t n = 0;
  while (n < 6 && line.suffix[n] != 0) ++n;
  return n;
}

std::vector<oid> rootOid() {
  return {1, 3, 6, 1, 4, 1, static_cast<oid>(buildconfig::privateEnterpriseNumber)};
}

// Turns each line into as many records as it has rows. The line {2, 40, 11, 1, 2} with 8 rows and
// "ip_filter_on_" gives, for row 3, the suffix 2.40.11.1.2.3 and the parameter name
// "ip_filter_on_3".
std::vector<MibRecord> expand() {
  std::vector<MibRecord> records;
  const std::vector<oid> root = rootOid();
  for (const MibLine& line : mibLines) {
    const size_t length = suffixLength(line);
    // Rows count from 1, in the OID as well as in the parameter name.
    for (int row = 1; row <= line.rows; ++row) {
      MibRecord r;
      r.name = root;
      r.name.insert(r.name.end(), line.suffix, line.suffix + length);
      if (line.rows > 1) r.name.push_back(static_cast<oid>(row));
      // A row number column yields 1, 2, 3 and so on, while a line such as the one with constant
      // 20 keeps its value.
      r.constant = line.constant == rowNumber ? row : line.constant;
      r.type = line.type;
      r.writable = line.writable;
      if (line.param) r.paramName = line.rows > 1 ? line.param + std::to_string(row) : line.param;
      r.param = nullptr;
      records.push_back(std::move(r));
    }
  }
  // findRecord searches by halves and needs this order. The list itself is not sorted, for example
  // 2.50.17 stands before 2.50.15. The comparison is numeric per sub-identifier, so row 10 follows
  // row 9 and not row 1.
  std::sort(records.begin(), records.end(), [](const MibRecord& a, const MibRecord& b) {
    return snmp_oid_compare(a.name.data(), a.name.size(), b.name.data(), b.name.size()) < 0;
  });
  return records;
}

// The table is built on first use and keeps its size and order from then on, so pointers to its
// records stay valid. Changing a record's name or adding one later would break the search.
std::vector<MibRecord>& records() {
  static std::vector<MibRecord> table = expand();
  return table;
}

// The record whose OID is the first length sub-identifiers of name.
MibRecord* findRecord(const oid* name, size_t length) {
  std::vector<MibRecord>& table = records();
  // The 0 is only a placeholder that lower_bound requires; the comparison ignores it and uses name
  // and length from the enclosing call.
  auto it = std::lower_bound(table.begin(), table.end(), 0, [&](const MibRecord& r, int) {
    return snmp_oid_compare(r.name.data(), r.name.size(), name, length) < 0;
  });
  // lower_bound gives the first record not less than the name, which may be a different one, so
  // equality has to be checked as well.
  if (it == table.end() || snmp_oid_compare(it->name.data(), it->name.size(), name, length) != 0) return nullptr;
  return &*it;
}

// The library hands INTEGER values over as a long: the parameters take 32 bits, anything wider is out of range.
int narrowInteger(const u_char* value, size_t length, int32_t* out) {
  // Refusing more bytes than a long holds keeps the copies below within their variables.
  if (!value || length > sizeof(long)) return SNMP_ERR_WRONGLENGTH;
  if (length == sizeof(long)) {
    long wide = 0;
    memcpy(&wide, value, sizeof wide);
    // Where long has 64 bits, 3000000000 is refused here instead of being cut to a negative 32-bit
    // number.
    if (wide < INT32_MIN || wide > INT32_MAX) return SNMP_ERR_WRONGVALUE;
    *out = static_cast<int32_t>(wide);
    return SNMP_ERR_NOERROR;
  }
  // Lengths other than that of a long land here. At most four bytes are copied, and those not
  // covered by a shorter value stay 0.
  int32_t narrow = 0;
  memcpy(&narrow, value, length < sizeof narrow ? length : sizeof narrow);
  *out = narrow;
  return SNMP_ERR_NOERROR;
}

}  // namespace

// The library calls this for each phase of a SET, with the phase in action. It keeps no state
// between phases: every call finds the record again and hands the phase on to the parameter.
int paramMibWrite(int action, u_char* value, u_char type, size_t length, u_char*, oid* name, size_t nameLength) {
  MibRecord* record = nameLength > 0 ? findRecord(name, nameLength - 1) : nullptr;
  // Unknown names, constants and read-only variables all get the same answer, and past this line
  // the parameter pointer is valid.
  if (!record || !record->param || !record->writable) return SNMP_ERR_NOTWRITABLE;
  printf("call wrapper %s\n", record->paramName.c_str());
  // Integers are brought to exactly 32 bits first, so that setBySnmp gets the same size whatever
  // length the library used. The type it receives is still the one from the request.
  if (type == ASN_INTEGER || type == ASN_GAUGE) {
    int32_t number = 0;
    const int status = narrowInteger(value, length, &number);
    if (status != SNMP_ERR_NOERROR) return status;
    // The bytes passed on belong to a local variable and are valid only during this call.
    return record->param->setBySnmp(action, reinterpret_cast<const uint8_t*>(&number), type, sizeof number);
  }
  // Other types, such as strings and IP addresses, are passed on with their bytes and length as
  // they came.
  return record->param->setBySnmp(action, value, type, length);
}

// Read handler shared by all records. It also serves SETs, since the library gets the write
// function from here.
u_char* var_auto_system(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLength,
                        WriteMethod** writeMethod) {
  // On a match this also writes the full name of the instance found back to name and length, which
  // GETNEXT relies on, and clears *writeMethod.
  if (header_generic(vp, name, length, exact, varLength, writeMethod) == MATCH_FAILED) return nullptr;
  // vp->name holds the full registered OID without the instance number, the same form as the
  // record names, so nothing is cut off here. The magic number is not used, as it repeats between
  // blocks.
  MibRecord* record = findRecord(vp->name, vp->namelen);
  if (!record) return nullptr;
  // Static because the returned pointer is read after this function has ended. The next read
  // overwrites it.
  static std::string value;  // the agent's thread only
  if (!record->param) {
    // A constant is sent as a single byte, so constants in the list must stay small; the largest
    // row number is 40.
    value.assign(1, static_cast<char>(record->constant));
    *varLength = 1;
    return reinterpret_cast<u_char*>(&value[0]);
  }
  // When the parameter gives no value, the variable is answered as if the instance did not exist,
  // and no write function is set.
  if (!record->param->getBySnmp(value)) return nullptr;
  // Must come after header_generic, which would otherwise clear it again.
  if (record->writable) *writeMethod = paramMibWrite;
  *varLength = value.size();
  return reinterpret_cast<u_char*>(&value[0]);
}

// Lists the records in OID order, whether or not init_qzvAutoMib has run, because names and types
// are already set when the table is expanded.
std::vector<ParamMibInfo> paramMibRecords() {
  std::vector<ParamMibInfo> out;
  for (const MibRecord& r : records()) {
    std::string dotted;
    // Each part gets a dot in front, so the text starts with one: ".1.3.6.1.4.1." and onwards.
    for (oid part : r.name) dotted += "." + std::to_string(part);
    out.push_back({dotted, r.paramName, r.type, r.writable, r.constant});
  }
  return out;
}

// Needs the parameters to be defined already, since each name is looked up here once and not again
// on a request.
void init_qzvAutoMib() {
  puts("Register QZV AUTO MIB.");
  std::vector<MibRecord>& table = records();
  for (MibRecord& r : table) {
    // Constants have no name to look up and keep their null parameter.
    if (r.paramName.empty()) continue;
    r.param = paramTable().findDefined(r.paramName.c_str());
    // The record stays in the table and is still registered. With a null parameter it reads as its
    // constant, 0, and refuses writes.
    if (!r.param) fprintf(stderr, "QZV AUTO MIB: no parameter %s\n", r.paramName.c_str());
  }
  // Old-style records keep their number in 8 bits: blocks of at most 255.
  static std::vector<struct variable7> vars;
  // Makes a repeated call start from an empty array instead of appending the same variables again.
  vars.clear();
  const std::vector<oid> root = rootOid();
  for (size_t i = 0; i < table.size(); ++i) {
    struct variable7 v {};
    // Numbers run from 0 to 254 within a block, so record 255 is the first of the second block and
    // gets 0 again.
    v.magic = static_cast<u_char>(i % 255);
    v.type = static_cast<char>(table[i].type);
    v.acl = table[i].writable ? NETSNMP_OLDAPI_RWRITE : NETSNMP_OLDAPI_RONLY;
    v.findVar = var_auto_system;
    // The library wants the suffix alone, as the root is given to register_mib. variable7 has room
    // for seven sub-identifiers, and the longest suffix here, row number included, has six.
    v.namelen = static_cast<u_char>(table[i].name.size() - root.size());
    std::copy(table[i].name.begin() + root.size(), table[i].name.end(), v.name);
    vars.push_back(v);
  }
  std::vector<oid> rootCopy = root;
  // The columns with rows alone make 648 records, so at least three blocks are registered, the
  // last one usually shorter. The array is filled before this loop because a later push_back could
  // move the entries that the pointers refer to.
  for (size_t start = 0; start < vars.size(); start += 255) {
    const size_t count = std::min<size_t>(255, vars.size() - start);
    // All blocks share one root, which works because each variable is registered under its own
    // full OID. The entry size must match variable7, the real type behind the cast.
    register_mib("QZV-AUTOSystem", reinterpret_cast<struct variable*>(&vars[start]), sizeof(struct variable7),
                 count, rootCopy.data(), rootCopy.size());
  }
}
