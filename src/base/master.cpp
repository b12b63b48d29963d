#include "base/master.h"

int kickOffCount = -1;
std::atomic<int> shutdownType{0};
std::atomic<int> shutdowns{0};

int pvzMain(int, char**, char**) { return 0; }
