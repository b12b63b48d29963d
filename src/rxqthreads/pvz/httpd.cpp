#include "rxqthreads/pvz/httpd.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/netif.h"
#include "base/tcp.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/requestbounds.h"

namespace {

// The task table has TaskTable::SLOTS places; a task beyond them runs out of reach of every message. Besides the
// web server's tasks it must always hold:
// - the services and the short-lived tasks that can run beside them: SND, GPio, Listen2Udev, UsbSrvd, HTTPD,
//   LazyHubWatcher, NET-SNMPD, Notify, SLP, Bonjour, NTP, Bootp, ArpPing, SysLogNg, the three supplicant tasks,
//   WpaWps, WDavMoni, WebDavBUpBUp, CertGenerator, Flash Gordon, ShutDown: 23, and one to spare;
// - every client task the USB server admits: twice the physical ports, one more, and one more while the oldest
//   silent client is being ended to make room.
// Each request may hold a second task, the writer of a streamed page. The bound is kept between a floor, without
// which the pages could not be used at all, and a ceiling that the descriptor limit holds with ease. A request
// holds its task only once its head is in (see acceptClient), and a client that goes quiet in it is ended for a
// connection that waits, so the bound limits work, not clients.
constexpr int SERVICE_TASKS = 24;
constexpr int USB_PORT_SLOTS = 20;
constexpr int MIN_REQUESTS = 2;
constexpr int MAX_REQUESTS = 16;
// While the requests are at their bound and a connection waits for a task, how often HTTPD looks for a quiet one
// to end (milliseconds); the end of a request wakes it at once.
constexpr int FULL_RECHECK_MS = 10;

}  // namespace

int HttpdTask::requestLimitFor(int usbPorts) {
  const int usbClients = 2 * std::min(std::max(usbPorts, 0), USB_PORT_SLOTS) + 2;
  const int budget = (TaskTable::SLOTS - SERVICE_TASKS - usbClients) / 2;
  return std::min(std::max(budget, MIN_REQUESTS), MAX_REQUESTS);
}

HttpdTask::HttpdTask(int httpPort, int httpsPort, NetInterface* interface)
    : Task("HTTPD"),
      httpPort_(httpPort),
      httpsPort_(httpsPort),
      interface_(interface),
      requestLimit_(requestLimitFor(static_cast<int>(deviceIdentity().usb_ports_phy))) {
  if (httpPort < 0 && httpsPort < 0) {
    perror("HTTPD stopps, no ports are specified?!");
    return;
  }
  setActivePageSet(std::make_shared<HttpPageSet>());
}

HttpdTask::~HttpdTask() {
  while (!arriving_.empty()) closeArriving(arriving_.size() - 1);
  if (arrivingPoll_ >= 0) ::close(arrivingPoll_);
  closeListeners();
  setActivePageSet(nullptr);
}

bool HttpdTask::openListeners() {
  const bool managementAny = managementVlanAny();
  const bool management = managementVlanOn();
  int count = 1;
  if (managementAny || management) count = static_cast<int>(deviceIdentity().usb_ports_phy) + 2;
  if (count > LISTENER_PAIRS) count = LISTENER_PAIRS;
  listenerCount_ = count;

  bool complete = true;
  auto open = [&](int pair, int kind, int port) {
    if (port <= 0 || listeners_[pair][kind]) return;
    // A port whose VLAN is off has no listener to miss.
    const int vlanId = tcpListenerVlan(pair);
    if (pair > 0 && vlanId < 0) return;
    listeners_[pair][kind] = newTcpListener(this, port, interface_, pair);
    if (listeners_[pair][kind]) return;
    // Said once until all are open again: the tries go on every second.
    if (complete && !listenerFailed_) reportListenerFailure("HTTPD", port, interface_, pair, errno);
    complete = false;
  };
  auto openPair = [&](int pair) {
    open(pair, KIND_HTTP, httpPort_);
    open(pair, KIND_HTTPS, httpsPort_);
  };
  if (!management || managementVlanUntagged()) openPair(0);
  if (managementAny)
    for (int pair = 1; pair <= count - 2; ++pair) openPair(pair);
  if (management) openPair(count - 1);
  listenerFailed_ = !complete;
  return complete;
}

void HttpdTask::closeListeners() {
  for (auto& pair : listeners_) {
    for (TcpConnection*& listener : pair) {
      delete listener;
      listener = nullptr;
    }
  }
}

void HttpdTask::run() {
  // A listener that cannot be opened is tried again every second.
  bool missing = !openListeners();
  uint64_t retryAt = getTicks() + LISTENER_RETRY_TICKS;
  // The signal that a request ended is made now rather than by the first request that ends while HTTPD looks for
  // room: a running server holds the same descriptors whatever its requests did.
  HttpRequest::roomSignal();
  // Edge-triggered: a connection whose head is half in is looked at again when more of it comes, not on every pass.
  arrivingPoll_ = epoll_create1(EPOLL_CLOEXEC);
  // The message pipe, the end-of-request signal, the arriving connections, the listeners.
  struct pollfd fds[3 + LISTENER_PAIRS * 2];
  TcpConnection* polled[3 + LISTENER_PAIRS * 2];
  for (;;) {
    rebuild_ = false;
    int count = 0;
    fds[count] = {messageFd(), POLLIN, 0};
    polled[count++] = nullptr;
    // Requests that came whole take the free request tasks; at the bound they wait here (the client's bytes in
    // its socket) until a request ends, and one whose client has gone quiet is ended for them. Nobody's request
    // is ended while nobody waits.
    HttpRequest::wantRoom(true);
    serveArriving();
    const bool full = HttpRequest::aliveCount() >= requestLimit_;
    HttpRequest::wantRoom(full);
    const int waiting = static_cast<int>(
        std::count_if(arriving_.begin(), arriving_.end(), [](const Arriving& a) { return a.arrived; }));
    if (full && waiting > 0) HttpRequest::endQuietestBehind(waiting);
    const int room = full ? HttpRequest::roomSignal() : -1;
    if (room >= 0) {
      fds[count] = {room, POLLIN, 0};
      polled[count++] = nullptr;
    }
    const int arrivingAt = count;
    if (arrivingPoll_ >= 0) {
      fds[count] = {arrivingPoll_, POLLIN, 0};
      polled[count++] = nullptr;
    }
    // New connections wait in the listen backlog only while every held one has come whole and waits for a task.
    const bool canHold = static_cast<int>(arriving_.size()) < ARRIVING_LIMIT ||
                         std::any_of(arriving_.begin(), arriving_.end(), [](const Arriving& a) { return !a.arrived; });
    for (auto& pair : listeners_) {
      if (!canHold) break;
      for (TcpConnection* listener : pair) {
        if (!listener) continue;
        fds[count] = {listener->fd, POLLIN, 0};
        polled[count++] = listener;
      }
    }
    int timeout = full && waiting > 0 ? FULL_RECHECK_MS : -1;
    if (missing) {
      const uint64_t now = getTicks();
      const int retry = retryAt > now ? static_cast<int>(retryAt - now) * 10 + 10 : 0;
      timeout = timeout < 0 ? retry : std::min(timeout, retry);
    }
    const int expiry = nextArrivingExpiryMs();
    if (expiry >= 0) timeout = timeout < 0 ? expiry : std::min(timeout, expiry);
    if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
      perror("HTTPD");
      if (errno == EINTR) continue;
      Task::exit();
    }
    if (fds[0].revents) receive();
    for (int i = 1; i < count; ++i) {
      if (!fds[i].revents || rebuild_) continue;
      if (i == arrivingAt && arrivingPoll_ >= 0) {
        lookAtArriving();
        continue;
      }
      TcpConnection* listener = polled[i];
      if (!listener) {
        // Requests ended: only the count is taken off, the next pass looks at the bound again.
        uint64_t ended;
        [[maybe_unused]] const ssize_t taken = ::read(fds[i].fd, &ended, sizeof ended);
        continue;
      }
      for (auto& pair : listeners_) {
        if (pair[KIND_HTTP] == listener) acceptClient(listener, KIND_HTTP);
        if (pair[KIND_HTTPS] == listener) acceptClient(listener, KIND_HTTPS);
      }
    }
    if (rebuild_) {
      closeListeners();
      missing = !openListeners();
      retryAt = getTicks() + LISTENER_RETRY_TICKS;
    } else if (missing && getTicks() >= retryAt) {
      missing = !openListeners();
      retryAt = getTicks() + LISTENER_RETRY_TICKS;
    }
  }
}

uint32_t HttpdTask::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NET_CHANGED) rebuild_ = true;
  return msg.flags & ~static_cast<uint32_t>(MSG_NET_CHANGED);
}

// A connection gets a request task only once its request head (or, for TLS, the first record of its handshake)
// is in: a client that sends part of one and stops holds a place among the arriving connections, never a task
// that the web pages need. The TLS handshake itself belongs to the request task.
void HttpdTask::acceptClient(TcpConnection* listener, int kind) {
  if (static_cast<int>(arriving_.size()) >= ARRIVING_LIMIT && !dropOldestArriving()) return;
  TcpConnection* client = listener->acceptClient(false);
  if (!client) return;
  client->heardTicks = getTicks();
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = client->fd;
  if (arrivingPoll_ < 0 || epoll_ctl(arrivingPoll_, EPOLL_CTL_ADD, client->fd, &event) != 0) {
    // Without the watch the connection is served as it comes, within the bound.
    if (HttpRequest::aliveCount() < requestLimit_) {
      startRequest(client, kind);
    } else {
      delete client;
    }
    return;
  }
  arriving_.push_back({client, kind, getTicks(), false});
  // What came before the watch raised no edge of its own.
  follow(arriving_.size() - 1, 0);
}

void HttpdTask::startRequest(TcpConnection* client, int kind) {
  HttpRequest* request = new (std::nothrow) HttpRequest(client, kind == KIND_HTTPS);
  if (!request) {
    fprintf(stderr, "%s:%d memerr\n", "httpd", __LINE__);
    delete client;
    return;
  }
  if (request->startOnSpareThread(HttpRequest::FIRST_STACK) < 0) delete request;
}

bool HttpdTask::requestArrived(const char* bytes, size_t length, bool tls) {
  if (length == 0) return false;
  if (tls) {
    // A handshake record: its 5-byte header and the length it gives; anything else fails the handshake at once.
    constexpr unsigned char HANDSHAKE = 0x16;
    if (static_cast<unsigned char>(bytes[0]) != HANDSHAKE) return true;
    if (length < 5) return false;
    const size_t record = static_cast<size_t>(static_cast<unsigned char>(bytes[3])) << 8 |
                          static_cast<unsigned char>(bytes[4]);
    return length >= 5 + record;
  }
  // A head that fills the receive buffer is refused by the task, as is a first line it cannot use.
  if (length >= static_cast<size_t>(HttpRequest::RECEIVE_SIZE)) return true;
  const std::string_view text(bytes, length);
  const size_t lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos) return false;
  // A request line without a version is a simple request, served without a header.
  if (text.substr(0, lineEnd).find("HTTP/") == std::string_view::npos) return true;
  return text.find("\n\n") != std::string_view::npos || text.find("\n\r\n") != std::string_view::npos;
}

HttpdTask::Look HttpdTask::lookAt(const Arriving& entry, uint32_t events) {
  // Room for a whole head, or a whole record of the largest size TLS allows, with its header.
  if (peeked_.empty()) peeked_.resize(std::max(HttpRequest::RECEIVE_SIZE, 5 + 16384 + 2048));
  const ssize_t got = ::recv(entry.connection->fd, peeked_.data(), peeked_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return ENDED;
  if (got > 0 && requestArrived(peeked_.data(), static_cast<size_t>(got), entry.kind == KIND_HTTPS)) return ARRIVED;
  // A client that stopped sending has sent all it will: its task answers that as it comes.
  if (events & (EPOLLHUP | EPOLLERR)) return ENDED;
  return got > 0 && (events & EPOLLRDHUP) ? ARRIVED : STILL_COMING;
}

void HttpdTask::follow(size_t at, uint32_t events) {
  Arriving& entry = arriving_[at];
  const Look look = lookAt(entry, events);
  if (look == ENDED) closeArriving(at);
  if (look != ARRIVED) return;
  entry.arrived = true;
  // The rest of the request came now: the client's quiet counts from here.
  entry.connection->heardTicks = getTicks();
  epoll_ctl(arrivingPoll_, EPOLL_CTL_DEL, entry.connection->fd, nullptr);
}

void HttpdTask::lookAtArriving() {
  struct epoll_event events[64];
  const int ready = epoll_wait(arrivingPoll_, events, 64, 0);
  for (int i = 0; i < ready; ++i) {
    for (size_t at = 0; at < arriving_.size(); ++at) {
      Arriving& entry = arriving_[at];
      if (entry.arrived || entry.connection->fd != events[i].data.fd) continue;
      follow(at, events[i].events);
      break;
    }
  }
}

void HttpdTask::serveArriving() {
  const uint64_t now = getTicks();
  for (size_t at = 0; at < arriving_.size();) {
    Arriving& entry = arriving_[at];
    if (entry.arrived && HttpRequest::aliveCount() < requestLimit_) {
      TcpConnection* client = entry.connection;
      const int kind = entry.kind;
      arriving_.erase(arriving_.begin() + static_cast<std::ptrdiff_t>(at));
      startRequest(client, kind);
      continue;
    }
    // As long as a request task waits for the rest of a request that has begun.
    if (!entry.arrived && now - entry.since >= requestbounds::PAUSE_TICKS) {
      closeArriving(at);
      continue;
    }
    ++at;
  }
}

bool HttpdTask::dropOldestArriving() {
  for (size_t at = 0; at < arriving_.size(); ++at) {
    if (arriving_[at].arrived) continue;
    closeArriving(at);
    return true;
  }
  return false;
}

void HttpdTask::closeArriving(size_t at) {
  TcpConnection* connection = arriving_[at].connection;
  if (arrivingPoll_ >= 0 && !arriving_[at].arrived) epoll_ctl(arrivingPoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
  arriving_.erase(arriving_.begin() + static_cast<std::ptrdiff_t>(at));
  delete connection;
}

int HttpdTask::nextArrivingExpiryMs() const {
  const uint64_t now = getTicks();
  int soonest = -1;
  for (const Arriving& entry : arriving_) {
    if (entry.arrived) continue;
    const uint64_t end = entry.since + requestbounds::PAUSE_TICKS;
    const int ms = end > now ? static_cast<int>(end - now) * 10 + 10 : 0;
    soonest = soonest < 0 ? ms : std::min(soonest, ms);
  }
  return soonest;
}
