// The process's signal handling: a crash dump for fatal signals and a counting handler for the stop signals.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

// SIGINT signals received.
extern std::atomic<int> sigInts;
// Tick time of the last SIGINT or SIGTERM, 0 when none; main leaves its loop 500 ticks after it.
extern std::atomic<uint64_t> shutdownRequestTime;

// The crash handler for SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSYS, SIGXCPU and SIGXFSZ, then the stop
// handler for SIGTERM. Stops at the first installation that fails.
void installSigHandlers();
// The stop handler for SIGFPE, SIGTERM, SIGBUS, SIGINT, SIGUSR1, SIGUSR2 and SIGPIPE; from here on a write to a
// closed socket returns an error instead of ending the process.
void installStopHandlers();

// Writes the crash dump on standard output and ends the process with 0.
[[noreturn]] void fatalSigHandler(int sig, siginfo_t* info, void* context);
// Counts a stop signal and prints one line on standard error.
void sigXXX(int sig);
