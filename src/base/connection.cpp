#include "base/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// One descriptor kept in reserve for the moment the process has none left. A listener whose next connection cannot
// be taken stays readable, and the task that waits on it would go round without end while the client waits in the
// backlog; with the reserve given up for a moment the connection is taken and refused at once, reset so that the
// kernel keeps nothing of it.
std::mutex reserveLock;
int reserveFd = -1;
bool refusing = false;  // said once until a connection is taken again

// Made with the first listener, while the program's descriptor numbers are low (a reserve numbered above a limit
// lowered since would free no number the next accept may use), and again after a refusal that could not remake it.
void holdReserve(bool accepted) {
  std::lock_guard<std::mutex> hold(reserveLock);
  if (accepted) refusing = false;
  if (reserveFd < 0) reserveFd = eventfd(0, EFD_CLOEXEC);
}

// With reserveLock held and a reserve to give up: takes the waiting connection and resets it.
void takeOffQueue(int listeningFd) {
  ::close(reserveFd);
  struct pollfd waiting = {listeningFd, POLLIN, 0};
  if (poll(&waiting, 1, 0) == 1) {
    const int refused = ::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) {
      const struct linger reset = {1, 0};
      setsockopt(refused, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(refused);
    }
  }
  reserveFd = eventfd(0, EFD_CLOEXEC);
}

void refuseWithReserve(int listeningFd, int error) {
  {
    std::lock_guard<std::mutex> hold(reserveLock);
    if (!refusing) fprintf(stderr, "connection: no descriptor for a new client, refused: %s\n", strerror(error));
    refusing = true;
    if (reserveFd < 0) reserveFd = eventfd(0, EFD_CLOEXEC);
    if (reserveFd >= 0) {
      takeOffQueue(listeningFd);
      return;
    }
  }
  // Another thread took the number the reserve gave up: the connection stays queued and the listener readable
  // until descriptors are free again, and a pause keeps the task that waits on it from going round at full speed.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The longest path a local socket address holds.
constexpr size_t maxUnixPath = sizeof(sockaddr_un::sun_path) - 1;

const char* interfaceName(const NetInterface* iface) {
  if (!iface) return "NoIFace";
  return iface->name() ? iface->name() : "";
}

bool interfaceAddress(NetInterface* iface, int vlanId, IpAddress* out) {
  return iface && iface->getAddress(out, nullptr, vlanId);
}

bool vlanAddressParam(int index, IpAddress* out) {
  auto* address = dynamic_cast<Ip4Address*>(paramTable().find("ip4vlan_addr_", 13, static_cast<uint32_t>(index)));
  if (!address) return false;
  *out = address->value();
  return true;
}

int managementVlanId() {
  auto* id = dynamic_cast<IntParam*>(paramTable().find("ip4vlan_mgmt_id"));
  return id ? id->value() : -1;
}

void warnHighDescriptor(const char* operation, int line, int fd) {
  if (fd > 256) fprintf(stderr, "%s %s %d fd:%d!!\n", "connection", operation, line, fd);
}

int setIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 1 : 0;
}

int bindToDevice(int fd, const char* device) {
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(strlen(device) + 1));
}

bool fillUnixAddress(sockaddr_un* address, const std::string& path) {
  if (path.size() > maxUnixPath) return false;
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Milliseconds left of a wait of ticks that began at start; -1 without limit.
int pollTimeout(int ticks, uint64_t start) {
  if (ticks < 0) return -1;
  int64_t left = ticks - static_cast<int64_t>(getTicks() - start);
  if (left <= 0) return 0;
  return left > INT_MAX / 10 ? INT_MAX : static_cast<int>(left * 10);
}

}  // namespace

NonBlockingScope::NonBlockingScope(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK)) return;
  restore_ = fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
}

NonBlockingScope::~NonBlockingScope() {
  if (!restore_) return;
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

Connection::Connection(Task* owner, NetInterface* interface, int vlanId)
    : vlanId(vlanId), interface(interface), owner(owner) {}

Connection::~Connection() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  state = STATE_IDLE;
}

int Connection::open(int family, int type, int protocol) {
  if (fd >= 0) close();
  fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0 && family == AF_INET6) {
    family = AF_INET;
    fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  }
  if (fd < 0) return 0;
  this->family = family;
  this->type = type;
  return 1;
}

int Connection::open_unix(const char* path) {
  static std::atomic<int> counter{0};
  std::string bound;
  if (path) {
    bound = rootPath(path);
  } else {
    char name[64];
    snprintf(name, sizeof name, "/var/unixsock_%d-%d", static_cast<int>(getpid()), ++counter);
    bound = rootPath(name);
  }
  sockaddr_un address;
  if (!fillUnixAddress(&address, bound)) return 0;
  if (!open(AF_UNIX, SOCK_DGRAM, 0)) return 0;

  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd, sa, sizeof address) == 0) return 1;
  // A file left over from an earlier run of the same name is ours to replace, once.
  if (errno == EADDRINUSE && unlink(bound.c_str()) == 0 && ::bind(fd, sa, sizeof address) == 0) return 1;
  close();
  return 0;
}

int Connection::connect_unix(const char* path) {
  if (!path || fd < 0) return 0;
  const std::string target = rootPath(path);
  if (target.size() + 2 > maxUnixPath) return 0;
  sockaddr_un address;
  fillUnixAddress(&address, target);
  // The path belongs to the server: a refused connect leaves it alone, and the caller tries again later.
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
}

int Connection::close() {
  state = STATE_IDLE;
  if (fd < 0) return 0;
  int rc = ::close(fd);
  fd = -1;
  return rc == 0 ? 1 : 0;
}

int Connection::set_nonblocking() {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 1 : 0;
}

int Connection::set_blocking() {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 1 : 0;
}

int Connection::set_reuseaddr() { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int Connection::set_maxseg(int value) {
  warnHighDescriptor("set_maxseg", __LINE__, fd);
  return setIntOption(fd, IPPROTO_TCP, TCP_MAXSEG, value);
}

int Connection::get_maxseg() {
  warnHighDescriptor("get_maxseg", __LINE__, fd);
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &value, &length) != 0) return -1;
  return value;
}

int Connection::set_nagleon() {
  warnHighDescriptor("set_nagleon", __LINE__, fd);
  return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int Connection::set_reset_on_close() {
  const struct linger immediate = {1, 0};
  return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate) == 0 ? 1 : 0;
}

bool Connection::deviceName(char* name, int size) const {
  const char* base = interfaceName(interface);
  int n = vlanId < 0 ? snprintf(name, size, "%s", base) : snprintf(name, size, "%s.%d", base, vlanId);
  return n > 0 && n < size;
}

int Connection::bind_to_iface() {
  if (fd < 1) return 0;
  char device[IFNAMSIZ * 2];
  if (!deviceName(device, sizeof device)) return 0;
  return bindToDevice(fd, device) == 0 ? 1 : 0;
}

int bind_mgmt_iface(int fd) {
  if (fd < 1) return 0;
  char device[IFNAMSIZ * 2];
  if (managementVlanOn()) {
    snprintf(device, sizeof device, "%s.%d", interfaceName(activeInterface), managementVlanId());
  } else {
    snprintf(device, sizeof device, "%s", interfaceName(activeInterface));
  }
  return bindToDevice(fd, device);
}

int Connection::bind(int port, bool any, int vlanIndex) {
  this->port = static_cast<uint32_t>(port);
  const bool v6 = family == AF_INET6;
  local = IpAddress(v6);
  if (!v6) {
    if (vlanIndex >= 1 && vlanIndex <= 20) {
      if (!vlanAddressParam(vlanIndex, &local)) local = IpAddress(false);
    } else if (!any) {
      interfaceAddress(interface, vlanId, &local);
    }
  }
  IpAddress address(v6);
  address = local;
  address.setPort(htons(static_cast<uint16_t>(port)));
  set_reuseaddr();
  if (::bind(fd, address.sockAddr(), address.sockAddrLength()) != 0) return 0;
  socklen_t length = sizeof(sockaddr_in6);
  getsockname(fd, local.sockAddr(), &length);
  return 1;
}

int Connection::local_addr(IpAddress* out) {
  if (local.isSet()) {
    *out = local;
    return 1;
  }
  return interfaceAddress(interface, vlanId, out) ? 1 : 0;
}

int Connection::listen(int backlog) {
  if (type != SOCK_STREAM || (family != AF_INET && family != AF_INET6)) return 0;
  if (::listen(fd, backlog) != 0) return 0;
  holdReserve(false);
  state = STATE_LISTENING;
  return 1;
}

int Connection::accept(int listeningFd) {
  IpAddress from(true);
  socklen_t length = sizeof(sockaddr_in6);
  int accepted = ::accept4(listeningFd, from.sockAddr(), &length, SOCK_CLOEXEC);
  if (accepted < 0 && (errno == EMFILE || errno == ENFILE)) {
    const int error = errno;
    refuseWithReserve(listeningFd, error);
    errno = error;
    return 0;
  }
  if (accepted < 0) return 0;
  holdReserve(true);
  if (fd >= 0) ::close(fd);
  fd = accepted;
  peer = from;
  family = from.family();
  local = IpAddress(family == AF_INET6);
  length = sizeof(sockaddr_in6);
  getsockname(fd, local.sockAddr(), &length);
  return 1;
}

int Connection::connect(int timeoutTicks) {
  if (fd < 0) return 0;
  const bool stream = type == SOCK_STREAM && (family == AF_INET || family == AF_INET6);
  if (stream && timeoutTicks >= 0) return connectStream(timeoutTicks);
  if (::connect(fd, peer.sockAddr(), peer.sockAddrLength()) != 0) return 0;
  state = STATE_CONNECTED;
  return 1;
}

// The attempt runs in the background while the owner's messages are served; a blocking socket is made
// non-blocking for it so that the time-out holds there too.
int Connection::connectStream(int timeoutTicks) {
  NonBlockingScope nonBlocking(fd);
  const uint64_t start = getTicks();
  for (;;) {
    if (::connect(fd, peer.sockAddr(), peer.sockAddrLength()) == 0 || errno == EISCONN) {
      state = STATE_CONNECTED;
      return 1;
    }
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) return 0;

    int wait = -1;
    if (timeoutTicks > 0) {
      int64_t elapsed = static_cast<int64_t>(getTicks() - start);
      if (elapsed >= timeoutTicks) {
        errno = ETIMEDOUT;
        return 0;
      }
      wait = static_cast<int>(timeoutTicks - elapsed);
    }
    int err = 0;
    if (!wait4write(wait, &err, true) && err != 0 && err != ERR_TIMEOUT) {
      errno = -err;
      return 0;
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError != 0) {
      errno = soError;
      return 0;
    }
  }
}

int Connection::wait4read(int ticks, int* err, bool retryOnInterrupt) {
  return waitReady(false, ticks, err, retryOnInterrupt);
}

int Connection::wait4write(int ticks, int* err, bool retryOnInterrupt) {
  return waitReady(true, ticks, err, retryOnInterrupt);
}

int Connection::waitReady(bool forWrite, int ticks, int* err, bool retryOnInterrupt) {
  if (fd < 0) {
    if (err) *err = ERR_NO_DESCRIPTOR;
    return 0;
  }
  // Another task writing to this connection waits for the socket only: the owner's messages are the owner's.
  const int pipeFd = owner && currentTask() == owner ? owner->messageFd() : -1;
  const uint64_t start = getTicks();
  for (;;) {
    struct pollfd fds[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {pipeFd, POLLIN, 0}};
    int n = ::poll(fds, pipeFd >= 0 ? 2 : 1, pollTimeout(ticks, start));
    if (n < 0) {
      int error = errno;
      if (!forWrite) perror("wait4read:");
      if (retryOnInterrupt && error == EINTR) continue;
      if (err) *err = -error;
      return 0;
    }
    if (n == 0) {
      // poll rounds to milliseconds, the clock to ticks: wait out the last tick.
      if (ticks > 0 && static_cast<int64_t>(getTicks() - start) < ticks) continue;
      if (err) *err = ERR_TIMEOUT;
      ioStatus = IO_TIMEOUT;
      return forWrite && ticks == 0 ? 1 : 0;
    }
    // Error and hang-up count as ready: the transfer that follows reports them.
    const bool socketReady = fds[0].revents != 0;
    if (pipeFd >= 0 && fds[1].revents) {
      uint32_t handled = owner->receive();
      if (handled & MSG_NET_CHANGED) return socketReady ? 1 : 0;
    }
    if (socketReady) return 1;
  }
}
