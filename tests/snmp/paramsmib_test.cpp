// The private MIB's table against the parameters it names: counts, unique OIDs, and the type rule of each kind.
#include "snmp/paramsmib.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "params/param.h"
#include "params/ptable.h"

namespace {

// Checks what paramMibRecords() returns in two passes. One walks the whole table: no OID or
// parameter twice, the common prefix, and a type that fits the class of the parameter the record
// names. The other looks up chosen OIDs and compares what sits there. A record with an empty param
// is a constant, which has to be a read-only integer. In expectedType the first cast that succeeds
// decides.
int expectedType(const Param* p) {
  if (dynamic_cast<const Ip6Address*>(p)) return asnOctetString;
  if (dynamic_cast<const Ip4Address*>(p)) return asnIpAddress;
  if (dynamic_cast<const P3List*>(p)) return p->hasFlags(ParamFlags::snmpAsKey) ? asnOctetString : asnInteger;
  if (dynamic_cast<const IntParam*>(p)) return asnInteger;
  return asnOctetString;  // texts and MAC addresses
}

TEST(ParamsMib, TableHoldsEveryVariableOnceWithItsParametersType) {
  const std::vector<ParamMibInfo> records = paramMibRecords();
  // The sum of the 734 parameters and 39 constants counted below: a new variable changes this
  // figure and one of those two.
  EXPECT_EQ(773u, records.size());
  std::set<std::string> oids, params;
  int writable = 0, constants = 0;
  for (const ParamMibInfo& r : records) {
    EXPECT_TRUE(oids.insert(r.oid).second) << "twice: " << r.oid;
    // rfind from position 0 can match only at the very start, so 0 means the OID has this prefix.
    EXPECT_EQ(0u, r.oid.rfind(".1.3.6.1.4.1.32473.2.", 0)) << r.oid;
    if (r.writable) ++writable;
    if (r.param.empty()) {
      ++constants;
      EXPECT_FALSE(r.writable) << r.oid;
      EXPECT_EQ(asnInteger, r.type) << r.oid;
      continue;
    }
    EXPECT_TRUE(params.insert(r.param).second) << "twice: " << r.param;
    const Param* p = paramTable().findDefined(r.param.c_str());
    // Stops at an unknown name: casts of a null pointer all fail, so expectedType would answer
    // asnOctetString for it.
    ASSERT_NE(nullptr, p) << r.param;
    EXPECT_EQ(expectedType(p), r.type) << r.param << " at " << r.oid;
  }
  EXPECT_EQ(734u, params.size());
  EXPECT_EQ(39, constants);
  EXPECT_EQ(442, writable);
}

TEST(ParamsMib, RowsAndConstantsSitWhereTheirTablesAre) {
  struct Case {
    const char* oid;
    const char* param;
    // Compared only where param is empty; the 0 in the rows with a name is a filler.
    int constant;
  } cases[] = {
      {".1.3.6.1.4.1.32473.2.4.1", "ip_addr", 0},
      {".1.3.6.1.4.1.32473.2.40.10.1", "", 8},
      {".1.3.6.1.4.1.32473.2.40.11.1.1.5", "", 5},
      {".1.3.6.1.4.1.32473.2.40.11.1.2.3", "ip_filter_on_3", 0},
      {".1.3.6.1.4.1.32473.2.43.1.1", "", 20},
      {".1.3.6.1.4.1.32473.2.43.2.1.1.17", "", 17},
      {".1.3.6.1.4.1.32473.2.43.2.1.6.20", "ip4vlan_gate_20", 0},
      {".1.3.6.1.4.1.32473.2.50.2.1.2", "kmb_sec", 0},
      {".1.3.6.1.4.1.32473.2.50.2.1.27.40", "usb_slot_40", 0},
      {".1.3.6.1.4.1.32473.2.50.15.20", "kmb_hid_20", 0},
      {".1.3.6.1.4.1.32473.2.50.17", "beepLnk", 0},
      {".1.3.6.1.4.1.32473.2.6.21.1.10.1", "bonjour_name", 0},
  };
  const std::vector<ParamMibInfo> records = paramMibRecords();
  for (const Case& c : cases) {
    bool found = false;
    for (const ParamMibInfo& r : records) {
      if (r.oid != c.oid) continue;
      found = true;
      EXPECT_EQ(c.param, r.param) << c.oid;
      if (r.param.empty()) {
        EXPECT_EQ(c.constant, r.constant) << c.oid;
      }
    }
    // Without this an OID absent from the table would pass, since no comparison runs for it.
    EXPECT_TRUE(found) << c.oid;
  }
}

}  // namespace
