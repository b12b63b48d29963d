// The whole life of the process: start-up, supervision and tear-down. Returns the shutdown type.
#pragma once

#include <atomic>

int pvzMain(int argc, char** argv, char** envp);

// "KickOff" of the environment: 0 a cold start, anything else (-1 when absent) a warm start.
extern int kickOffCount;

// The exit status of main: 0 a restart of the program, 2 a cold restart of the device, 3 power off.
extern std::atomic<int> shutdownType;
// Shutdown requests: stop signals, main's own reasons and every ShutDown task that ends. Above 0, main starts a
// ShutDown task.
extern std::atomic<int> shutdowns;
