/*
 * Routes fatal signals to a crash dump that ends the process, and stop signals to a handler that
 * counts them and returns. installStopHandlers has to run after installSigHandlers, because it
 * replaces the crash handler for SIGFPE and SIGBUS with one that tells real faults from sent
 * signals. The handlers pass stop requests on through shared counters and a tick time, and leave
 * the stopping itself to other code.
 */
#include "base/signals.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>

#include "base/crashdump.h"
#include "base/master.h"
#include "base/sigsafe.h"
#include "base/task.h"

std::atomic<int> sigInts{0};
std::atomic<uint64_t> shutdownRequestTime{0};

namespace {

struct FatalSignal {
  int sig;
  const char* failure;
};

const FatalSignal fatalSignals[] = {
    {SIGSEGV, "SIGSEGV fail to install"}, {SIGILL, "SIGILL fail to install"},   {SIGABRT, "SIGABRT fail to install"},
    {SIGFPE, "SIGFPE fail to install"},   {SIGBUS, "SIGBUS fail to install"},   {SIGSYS, "SIGSYS fail to install"},
    {SIGXCPU, "SIGXCPU fail to install"}, {SIGXFSZ, "SIGXFSZ fail to install"},
};

void installStopHandler(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa = {};
  sa.sa_sigaction = handler;
  // SA_RESTART lets an interrupted read or write resume, but waits such as poll and epoll_wait
  // still return EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void stopHandler(int sig, siginfo_t*, void*) { sigXXX(sig); }

// After start-up the stop handler takes SIGFPE and SIGBUS too, but only as sent signals: a real arithmetic or bus
// fault (a kernel-generated code above 0) still ends in the crash dump, or the process would return into the
// faulting instruction for ever.
void faultOrStopHandler(int sig, siginfo_t* info, void* context) {
  // A signal sent with kill carries code 0 and goes on to sigXXX; fatalSigHandler does not return.
  if (info && info->si_code > 0) fatalSigHandler(sig, info, context);
  sigXXX(sig);
}

}  // namespace

void installSigHandlers() {
  struct sigaction sa = {};
  sa.sa_sigaction = fatalSigHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const FatalSignal& fatal : fatalSignals) {
    if (sigaction(fatal.sig, &sa, nullptr) != 0) {
      perror(fatal.failure);
      return;
    }
  }
  struct sigaction stop = {};
  stop.sa_sigaction = stopHandler;
  stop.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&stop.sa_mask);
  if (sigaction(SIGTERM, &stop, nullptr) != 0) perror("SIGTERM fail to install");
}

void installStopHandlers() {
  struct sigaction sa = {};
  sa.sa_sigaction = faultOrStopHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGFPE, &sa, nullptr) != 0) fputs("####### install SIGFPE handler failed!\n########", stderr);
  installStopHandler(SIGTERM, stopHandler);
  installStopHandler(SIGBUS, faultOrStopHandler);
  for (int sig : {SIGINT, SIGUSR1, SIGUSR2, SIGPIPE}) installStopHandler(sig, stopHandler);
}

void fatalSigHandler(int sig, siginfo_t* info, void* context) {
  writeCrashDump(STDOUT_FILENO, sig, info, context);
  // Unlike exit, this runs no atexit handlers or static destructors, which could block on a lock
  // the faulting thread holds.
  _exit(0);
}

void sigXXX(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, and the output
  // below may change errno.
  const int savedErrno = errno;
  if (sig == SIGINT) ++sigInts;
  // Other signals only print the line and request no shutdown.
  if (sig == SIGINT || sig == SIGTERM) {
    uint64_t now = getTicks();
    // Zero means that no request came, so a signal at tick 0 is stored as 1.
    shutdownRequestTime.store(now == 0 ? 1 : now);
    ++shutdowns;
  }
  SignalSafeWriter out(STDERR_FILENO);
  out.text("sigXXX(").decimal(sig).text(") <").text(currentTaskName()).text("> shutdowns:");
  out.decimal(shutdowns.load()).text(" sigInts:").decimal(sigInts.load()).text("\n");
  out.flush();
  errno = savedErrno;
}
