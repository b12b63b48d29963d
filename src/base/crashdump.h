// The crash dump of a fatal signal: written with write(2) only, so it is safe inside the signal handler.
#pragma once

#include <signal.h>

// Writes the signal line, the processor's registers, 512 bytes of stack and "/proc/self/maps" to fd.
void writeCrashDump(int fd, int sig, const siginfo_t* info, const void* context);
