#include "base/master.h"

int kickOffCount = -1;

int pvzMain(int, char**, char**) { return 0; }
