#include "base/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/master.h"

namespace {

struct ChildRun {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out, err;
};

std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs body in a child with its standard output and error captured.
ChildRun inChild(void (*body)()) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    body();
    _exit(99);
  }
  close(out[1]);
  close(err[1]);
  ChildRun run;
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

volatile int* volatile nowhere = nullptr;
volatile int zero = 0;

__attribute__((no_sanitize("undefined"))) void segfaultAtStart() {
  installSigHandlers();
  *nowhere = 1;
}

__attribute__((no_sanitize("undefined"))) void divideAfterStopHandlers() {
  installSigHandlers();
  installStopHandlers();
  zero = 100 / zero;
}

void sentSignalsAfterStopHandlers() {
  installSigHandlers();
  installStopHandlers();
  kill(getpid(), SIGFPE);
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGPIPE);
  _exit(shutdowns.load() == 2 && sigInts.load() == 1 && shutdownRequestTime.load() != 0 ? 0 : 1);
}

void stopWithNobodyReadingStandardError() {
  installSigHandlers();
  installStopHandlers();
  kill(getpid(), SIGINT);
  _exit(sigInts.load() == 1 ? 0 : 1);
}

}  // namespace

TEST(Signals, RealFaultsDumpAndExitZeroBeforeAndAfterTheStopHandlers) {
  for (auto body : {segfaultAtStart, divideAfterStopHandlers}) {
    ChildRun run = inChild(body);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.compare(0, 7, "Signal "), 0) << run.out.substr(0, 80);
    EXPECT_NE(run.out.find("\nStack: \n"), std::string::npos);
    EXPECT_EQ(run.err.find("sigXXX"), std::string::npos) << "a real fault is not counted as a stop signal";
  }
}

TEST(Signals, SentSignalsAreCountedAndPrinted) {
  ChildRun run = inChild(sentSignalsAfterStopHandlers);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "") << "no crash dump for a sent SIGFPE";
  EXPECT_EQ(run.err,
            "sigXXX(8) <NoTask> shutdowns:0 sigInts:0\n"
            "sigXXX(2) <NoTask> shutdowns:1 sigInts:1\n"
            "sigXXX(15) <NoTask> shutdowns:2 sigInts:1\n"
            "sigXXX(13) <NoTask> shutdowns:2 sigInts:1\n");
}

// With its standard error a pipe whose reader has gone, each line the handler writes raises SIGPIPE, which the same
// handler takes: the child must still go on to its exit rather than write for ever.
TEST(Signals, AStopSignalWithNobodyReadingStandardErrorReturns) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  close(err[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    stopWithNobodyReadingStandardError();
  }
  close(err[1]);
  int status = 0;
  pid_t ended = 0;
  // Only a child caught in the loop takes this long; it is ended so that the test can report it.
  for (int tenths = 0; tenths < 300 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++tenths) usleep(100 * 1000);
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child was still writing its stop line after 30 s";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
