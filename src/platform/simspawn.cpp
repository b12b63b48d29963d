/*
 * Starts, runs and reaps child programs, either in the calling process or through a forked helper
 * that answers requests over a socket pair. The public functions go through the helper once
 * spawnerFd is set, and otherwise call the same local routines that the helper itself uses. A
 * request is one packet with a kind byte and its data; its answer is two 64-bit numbers, the
 * result and an errno value. Requests go one at a time, so a long run holds up the others.
 */
#include "platform/simspawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

// The simulation's end of the socket pair to the starting process; -1 without one.
int spawnerFd = -1;
// Held from a request to its answer: answers carry no mark of their request, so two threads asking
// at once could take each other's.
std::mutex spawnerLock;

enum Request : char { SPAWN = 's', RUN = 'r', ENDED = 'e' };
constexpr size_t MAX_REQUEST = 8192;

pid_t spawnHere(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and need not set errno, so it is put there for the
  // callers.
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

int runHere(const std::vector<std::string>& argv) {
  const pid_t pid = spawnHere(argv);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool endedHere(pid_t pid) {
  int status = 0;
  // With WNOHANG waitpid gives 0 while the child runs and -1 once it has been reaped, so only the
  // call that reaps it returns true.
  return waitpid(pid, &status, WNOHANG) == pid;
}

// A request: its kind, then either the arguments separated by NUL or a pid.
std::string encode(Request kind, const std::vector<std::string>& argv) {
  // A SPAWN of "ls" and "-l" gives 7 bytes: 's', then each argument with its closing NUL. That NUL
  // lets decodeArguments keep empty arguments too.
  std::string request(1, static_cast<char>(kind));
  for (const std::string& a : argv) request += a + '\0';
  return request;
}

std::vector<std::string> decodeArguments(const char* data, size_t length) {
  std::vector<std::string> argv;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != '\0') continue;
    argv.emplace_back(data + start, i - start);
    start = i + 1;
  }
  return argv;
}

// The starting process: one request, one answer, until the simulation's end closes the pair.
[[noreturn]] void serve(int fd) {
  char request[MAX_REQUEST];
  for (;;) {
    // SOCK_SEQPACKET keeps packet bounds, so one recv takes one whole request; 0 means the other
    // end is closed, which ends this process.
    const ssize_t got = recv(fd, request, sizeof request, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    int64_t answer = -1;
    int error = 0;
    if (request[0] == ENDED && got == 1 + static_cast<ssize_t>(sizeof(pid_t))) {
      pid_t pid;
      memcpy(&pid, request + 1, sizeof pid);
      answer = endedHere(pid) ? 1 : 0;
    } else if (request[0] == SPAWN || request[0] == RUN) {
      const std::vector<std::string> argv = decodeArguments(request + 1, static_cast<size_t>(got - 1));
      if (!argv.empty()) answer = request[0] == SPAWN ? spawnHere(argv) : runHere(argv);
      error = errno;
    }
    int64_t reply[2] = {answer, error};
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) < 0) _exit(0);
  }
}

// Sends a request and reads its answer; false when the starting process is gone.
bool ask(const std::string& request, int64_t* answer) {
  std::lock_guard<std::mutex> hold(spawnerLock);
  // The receiver's buffer would cut a longer packet. The request counts as answered, with -1 and
  // E2BIG, because the starting process is still there.
  if (request.size() > MAX_REQUEST) {
    errno = E2BIG;
    *answer = -1;
    return true;
  }
  if (send(spawnerFd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  int64_t reply[2];
  ssize_t got;
  do {
    got = recv(spawnerFd, reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof reply)) return false;
  *answer = reply[0];
  errno = static_cast<int>(reply[1]);
  return true;
}

}  // namespace

bool startSimSpawner() {
  if (spawnerFd >= 0) return true;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    serve(pair[1]);
  }
  close(pair[1]);
  spawnerFd = pair[0];
  return true;
}

pid_t simSpawn(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  int64_t answer = -1;
  if (spawnerFd < 0 || !ask(encode(SPAWN, argv), &answer)) return spawnerFd < 0 ? spawnHere(argv) : -1;
  return static_cast<pid_t>(answer);
}

int simRun(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  int64_t answer = -1;
  if (spawnerFd < 0) return runHere(argv);
  return ask(encode(RUN, argv), &answer) ? static_cast<int>(answer) : -1;
}

bool simChildEnded(pid_t pid) {
  if (spawnerFd < 0) return endedHere(pid);
  // waitpid works only on the caller's own children, and these belong to the starting process, so
  // the question has to go there.
  std::string request(1, static_cast<char>(ENDED));
  request.append(reinterpret_cast<const char*>(&pid), sizeof pid);
  int64_t answer = 0;
  // Without the starting process its children are gone with it.
  return !ask(request, &answer) || answer == 1;
}
