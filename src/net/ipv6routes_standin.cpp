#include "net/ipv6config.h"

// The route list is not read yet: the page shows no gateway rows.
void listIpv6Routes(NetInterface*, HttpRequest*) {}
