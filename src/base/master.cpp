#include "base/master.h"

int kickOffCount = -1;
NetInterface* activeInterface = nullptr;

int pvzMain(int, char**, char**) { return 0; }
