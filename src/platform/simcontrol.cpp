/*
 * Answers one command line per connection on a unix socket, from a single thread that serves
 * clients in turn. start() binds the socket and launches serve(), which waits on the socket and an
 * eventfd together; a client's line goes through readRequest() and handle() to the registered
 * handler, and writeAll() sends the reply back. The command map is guarded by lock_, so commands
 * may be added while serving. stop() signals the eventfd and joins the thread before it closes the
 * descriptors.
 */
#include "platform/simcontrol.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/rootpath.h"

namespace {

std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Reads one line of at most 4 KB, waiting at most 2 s for the client.
std::string readRequest(int fd) {
  std::string line;
  char chunk[256];
  while (line.size() < 4096 && line.find('\n') == std::string::npos) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    line.append(chunk, got);
  }
  // Without a newline find() gives npos and everything received is the line; text after the first
  // newline is dropped.
  return line.substr(0, line.find('\n'));
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

}  // namespace

SimControl::SimControl() {
  addCommand("help", "help", [this](const std::vector<std::string>&, std::string*) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string text;
    for (const auto& [name, command] : commands_) text += command.usage + "\n";
    return text;
  });
}

SimControl::~SimControl() { stop(); }

void SimControl::addCommand(const std::string& name, const std::string& usage, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  commands_[name] = Command{usage, std::move(handler)};
}

std::string SimControl::handle(const std::string& line) {
  std::vector<std::string> words = splitWords(line);
  if (words.empty()) return "error: no command (try \"help\")\n";
  Handler handler;
  std::string usage;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = commands_.find(words[0]);
    if (found == commands_.end()) return "error: unknown command \"" + words[0] + "\" (try \"help\")\n";
    // Copied out so the handler runs with lock_ released: "help" takes the same non-recursive
    // mutex and would deadlock otherwise.
    handler = found->second.handler;
    usage = found->second.usage;
  }
  std::string error;
  std::string text = handler(words, &error);
  if (!error.empty()) return "error: " + error + "\nusage: " + usage + "\n";
  return "ok\n" + text;
}

bool SimControl::start() {
  if (listenFd_ >= 0) return true;
  mkdir(rootPath("/sim").c_str(), 0755);
  path_ = rootPath(SIM_CONTROL_SOCKET);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed address supplies.
  if (path_.size() >= sizeof address.sun_path) return false;
  path_.copy(address.sun_path, path_.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left by an earlier run would make bind() fail with EADDRINUSE.
  unlink(path_.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  listenFd_ = fd;
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void SimControl::stop() {
  if (listenFd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
  // The join comes before the closes because serve() still polls both descriptors; a handler in
  // progress is waited for.
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  unlink(path_.c_str());
}

void SimControl::serve() {
  for (;;) {
    struct pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop wins over a client that arrives at the same moment.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveClient(client);
    close(client);
  }
}

void SimControl::serveClient(int fd) { writeAll(fd, handle(readRequest(fd))); }
