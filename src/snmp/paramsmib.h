// The parameters as scalar variables under the private enterprise subtree: 773 records (parameters and the
// tables' constants), each answering at its OID followed by .0.
#pragma once

// Registers the variables with the agent library (module "qzvAutoMib").
void init_qzvAutoMib();
// The number of records.
int paramMibSize();
