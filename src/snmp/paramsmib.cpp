#include "snmp/paramsmib.h"

void init_qzvAutoMib() {}
