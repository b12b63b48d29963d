/*
 * Provokes real faults in forked children and checks the text writeCrashDump produces for them.
 * The child's signal handler writes the dump into a pipe and exits, while the parent collects the
 * text and exit status and then compares the first line, the register entries, the stack lines and
 * the memory maps.
 */
#include "base/crashdump.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

int dumpFd = -1;

void dumpAndExit(int sig, siginfo_t* info, void* context) {
  writeCrashDump(dumpFd, sig, info, context);
  // Returning instead would run the faulting instruction again. Status 0 tells the parent that
  // writeCrashDump came back.
  _exit(0);
}

// Runs fault in a child whose fatal-signal handler writes the dump into a pipe; returns the dump.
std::string dumpOf(void (*fault)(), int sig, int* exitStatus) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dumpFd = fds[1];
    struct sigaction sa = {};
    sa.sa_sigaction = dumpAndExit;
    sa.sa_flags = SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
    fault();
    _exit(99);
  }
  // The parent drops its own write end, otherwise read would never report end of file after the
  // child has gone.
  close(fds[1]);
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Volatile, so the compiler must perform the accesses and cannot settle the faults at compile
// time.
volatile int* volatile nowhere = nullptr;
volatile int zero = 0;

// Real faults, not caught earlier by the sanitizers' checks.
__attribute__((no_sanitize("undefined"))) void writeToNull() { *nowhere = 1; }
__attribute__((no_sanitize("undefined"))) void divideByZero() { zero = 100 / zero; }

}  // namespace

TEST(CrashDump, RealFaultsGiveSignalLineRegistersStackAndMaps) {
  struct Case {
    void (*fault)();
    int sig;
    const char* firstLine;
  };
  const Case cases[] = {
      {writeToNull, SIGSEGV, "Signal 11, errno 0, code 1, addr 00000000\n"},
      {divideByZero, SIGFPE, "Signal 8, errno 0, code 1, addr "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    int status = -1;
    std::string dump = dumpOf(c.fault, c.sig, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dump.compare(0, strlen(c.firstLine), c.firstLine), 0) << dump.substr(0, 80);
    EXPECT_NE(dump.find("\ntrap_no   ="), std::string::npos);
    EXPECT_NE(dump.find("\nfault_addr="), std::string::npos);
    // 512 bytes of stack: 32 lines of four words, each line led by its address.
    size_t stack = dump.find("\nStack: \n");
    ASSERT_NE(stack, std::string::npos);
    std::istringstream lines(dump.substr(stack + 9));
    std::string text;
    int stackLines = 0;
    while (std::getline(lines, text) && stackLines < 40) {
      if (text.empty()) continue;
      size_t colon = text.find(": ");
      // The colon's position is the address width. An 8-digit address gives 8 + 2 + 4 * 9 = 46
      // characters, and the first line of another shape ends the count.
      if (colon < 8 || colon > 16 || text.size() != colon + 2 + 4 * 9) break;
      ++stackLines;
    }
    EXPECT_EQ(stackLines, 32);
    EXPECT_NE(dump.find("[stack]"), std::string::npos) << "the process's maps follow";
  }
}
