/*
 * Plays the supplicant's end of a Unix datagram socket from a thread of its own. The loop records
 * each command, picks its answer and sends it back to the sender's address, while the test thread
 * sets answers, sends events and waits for commands. Both sides share the answers, the received
 * commands and the client list under one mutex, and a condition variable wakes the waiting calls
 * after each command. A pipe ends the thread.
 */
#include "support/wpactrl.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// False when the path and its closing NUL do not fit in sun_path; a cut path would name another
// socket.
bool fillAddress(sockaddr_un* address, const std::string& path) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

ScriptedWpaServer::Answer defaultAnswer(const std::string& command) {
  if (command == "ADD_NETWORK") return {true, "0\n"};
  return {true, "OK\n"};
}

}  // namespace

ScriptedWpaServer::ScriptedWpaServer(const std::string& hostPath) : path_(hostPath), script_(defaultAnswer) {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = path_.substr(0, slash);
    // Makes each parent in turn: for "/tmp/a/wlan0" first "/tmp", then "/tmp/a". Starting at 1
    // skips the leading slash.
    for (size_t at = 1; at <= dir.size(); ++at)
      if (at == dir.size() || dir[at] == '/') mkdir(dir.substr(0, at).c_str(), 0755);
  }
  // bind fails on a path that already exists, so a socket file left there goes first.
  unlink(path_.c_str());
  sockaddr_un address;
  if (!fillAddress(&address, path_) || pipe(stopPipe_) != 0) return;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    // ok() reads fd_, and the destructor closes it when it is not negative, so a closed descriptor
    // must not stay here.
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

ScriptedWpaServer::~ScriptedWpaServer() {
  // The loop polls without a timeout, so a byte in the pipe wakes it. The join comes before the
  // closes, as the thread uses these descriptors until it ends.
  if (thread_.joinable()) {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  for (int fd : stopPipe_)
    if (fd >= 0) close(fd);
  unlink(path_.c_str());
}

void ScriptedWpaServer::reply(const std::string& command, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  exact_[command] = Answer{true, text};
}

void ScriptedWpaServer::silent(const std::string& command) {
  std::lock_guard<std::mutex> guard(lock_);
  exact_[command] = Answer{false, ""};
}

void ScriptedWpaServer::setScript(Script script) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = std::move(script);
}

bool ScriptedWpaServer::sendEvent(const std::string& text) {
  std::vector<std::string> clients;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Works on a copy, so the lock is not held while sending.
    clients = attached_;
  }
  // With no client attached the result is false. One failed send also makes it false, but the
  // remaining clients are still tried.
  bool all = !clients.empty();
  for (const std::string& client : clients) {
    sockaddr_un address;
    if (!fillAddress(&address, client)) return false;
    const ssize_t n = sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    all = all && n == static_cast<ssize_t>(text.size());
  }
  return all;
}

bool ScriptedWpaServer::waitAttached(int seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(seconds), [this] { return !attached_.empty(); });
}

bool ScriptedWpaServer::waitFor(const std::string& command, int seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  // Looks through everything received so far, so a command from before the call counts at once;
  // call clearReceived first to wait for a new one.
  return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] {
    for (const std::string& c : received_)
      if (c == command) return true;
    return false;
  });
}

std::vector<std::string> ScriptedWpaServer::received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

void ScriptedWpaServer::clearReceived() {
  std::lock_guard<std::mutex> guard(lock_);
  received_.clear();
}

void ScriptedWpaServer::loop() {
  std::vector<char> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_un from;
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps the thread from blocking here, where the stop pipe could not wake it.
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
    if (n < 0) continue;
    const std::string command(buffer.data(), static_cast<size_t>(n));
    // A client that bound no path has no address to answer: its command is recorded, but it gets
    // no reply and cannot attach.
    const std::string client = fromLength > sizeof(sa_family_t)
                                   ? std::string(from.sun_path, strnlen(from.sun_path, sizeof from.sun_path))
                                   : std::string();
    Answer answer;
    {
      std::lock_guard<std::mutex> guard(lock_);
      received_.push_back(command);
      if (command == "ATTACH" && !client.empty()) attached_.push_back(client);
      auto it = exact_.find(command);
      // An exact answer goes before the script. The script runs with lock_ held, so it must not
      // call the server's locking methods, such as reply or received.
      answer = it != exact_.end() ? it->second : script_(command);
    }
    changed_.notify_all();
    if (answer.send && !client.empty())
      sendto(fd_, answer.text.data(), answer.text.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}
