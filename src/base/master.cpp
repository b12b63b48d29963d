#include "base/master.h"

int pvzMain(int, char**, char**) { return 0; }
