// The parameters as scalar variables under the private enterprise subtree: 773 records (parameters and the
// tables' constants), each answering at its OID followed by .0.
#pragma once

// Registers the variables with the agent library (module "qzvAutoMib").
void init_qzvAutoMib();
#include <string>
#include <vector>

// One record as registered: its OID in dotted form, the parameter ("" for a constant), the value type, the access.
struct ParamMibInfo {
  std::string oid;
  std::string param;
  int type;
  bool writable;
  int constant;
};
std::vector<ParamMibInfo> paramMibRecords();
