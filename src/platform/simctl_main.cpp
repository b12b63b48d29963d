// pvz-simctl: the command line of the simulation's control point.
//   pvz-simctl [--root DIR] COMMAND [WORDS...]     (DIR defaults to $PVZ_ROOT; "help" lists the commands)
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/simcontrol.h"

int main(int argc, char** argv) {
  std::string root = getenv("PVZ_ROOT") ? getenv("PVZ_ROOT") : "";
  int first = 1;
  // More than two arguments are required so that argv[2] exists; the option then overrides
  // PVZ_ROOT and the command starts at argv[3].
  if (argc > 2 && strcmp(argv[1], "--root") == 0) {
    root = argv[2];
    first = 3;
  }
  if (root.empty() || first >= argc) {
    fprintf(stderr, "usage: pvz-simctl [--root DIR] COMMAND [WORDS...]   (DIR defaults to $PVZ_ROOT)\n");
    return 2;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string line;
  // Words are joined by single spaces and the server splits at whitespace again, so a quoted
  // argument "a b" arrives as two words.
  for (int i = first; i < argc; ++i) line += std::string(i > first ? " " : "") + argv[i];
  line += "\n";

  const std::string path = root + SIM_CONTROL_SOCKET;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    fprintf(stderr, "pvz-simctl: socket path too long: %s\n", path.c_str());
    return 1;
  }
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    fprintf(stderr, "pvz-simctl: no simulation listens at %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "pvz-simctl: could not send the command: %s\n", strerror(errno));
    return 1;
  }
  // Only the sending half is closed: the server sees the end of the request while the reply can
  // still be read.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char chunk[4096];
  // The reply carries no length; it ends when the server closes the connection, so reading goes on
  // until then.
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, got);
  close(fd);

  const size_t end = reply.find('\n');
  const std::string status = reply.substr(0, end);
  // The npos case is handled apart because npos + 1 wraps to 0, which would repeat the status line
  // as text.
  const std::string text = end == std::string::npos ? "" : reply.substr(end + 1);
  // Anything but "ok" goes to stderr with exit code 1, including an empty status from a connection
  // closed without an answer.
  if (status != "ok") {
    fprintf(stderr, "pvz-simctl: %s\n%s", status.empty() ? "no reply" : status.c_str(), text.c_str());
    return 1;
  }
  fputs(text.c_str(), stdout);
  return 0;
}
