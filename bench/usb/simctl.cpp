/*
 * Exchanges one command and its answer per connection over a Unix stream socket, and parses port
 * ranges. simControl sends the line, closes its sending half, reads until the peer closes, then
 * splits the answer into a status line and the rest.
 */
#include "simctl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The control socket's place under the root (pvz-simctl's SIM_CONTROL_SOCKET).
constexpr const char kControlSocket[] = "/sim/control";

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool simControl(const std::string& root, const std::string& line, std::string* reply) {
  const std::string path = root + kControlSocket;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed address supplies after the
  // copy.
  if (path.size() >= sizeof address.sun_path) {
    *reply = "socket path too long: " + path;
    return false;
  }
  path.copy(address.sun_path, path.size());
  Fd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0 || connect(s.fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    *reply = "no simulation listens at " + path + ": " + strerror(errno);
    return false;
  }
  const std::string request = line + "\n";
  if (write(s.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    *reply = std::string("could not send the command: ") + strerror(errno);
    return false;
  }
  shutdown(s.fd, SHUT_WR);
  std::string answer;
  char chunk[4096];
  for (ssize_t got; (got = read(s.fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<size_t>(got));
  // "ok", newline, "x" gives true and "x"; "bad", newline, "x" gives false and "bad: x". Without a
  // newline the whole answer is the status.
  const size_t end = answer.find('\n');
  const std::string status = answer.substr(0, end);
  *reply = end == std::string::npos ? "" : answer.substr(end + 1);
  if (status == "ok") return true;
  *reply = (status.empty() ? "no reply" : status) + (reply->empty() ? "" : ": " + *reply);
  return false;
}

// "5" gives 5 and 5; in "3-" the missing end parses as 0 and fails last >= first. Both outputs are
// overwritten even when the result is false.
bool parsePortRange(const char* text, int& first, int& last) {
  char* end = nullptr;
  first = static_cast<int>(strtol(text, &end, 10));
  last = first;
  if (*end == '-') last = static_cast<int>(strtol(end + 1, &end, 10));
  return *end == '\0' && first >= 1 && last >= first && last <= 20;
}
