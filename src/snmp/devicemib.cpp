#include "snmp/devicemib.h"

void init_qzv_mib() {}
