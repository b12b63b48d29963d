#include "rxqthreads/pvz/httpd.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/tcp.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"

namespace {

// The task table has TaskTable::SLOTS places; a task beyond them runs out of reach of every message. Besides the
// web server's tasks it must always hold:
// - the services and the short-lived tasks that can run beside them: SND, GPio, Listen2Udev, UsbSrvd, HTTPD,
//   LazyHubWatcher, NET-SNMPD, Notify, SLP, Bonjour, NTP, Bootp, ArpPing, SysLogNg, the three supplicant tasks,
//   WpaWps, WDavMoni, WebDavBUpBUp, CertGenerator, Flash Gordon, ShutDown: 23, and one to spare;
// - every client task the USB server admits: twice the physical ports, one more, and one more while the oldest
//   silent client is being ended to make room.
// Each request may hold a second task, the writer of a streamed page. The bound is kept between a floor, without
// which the pages could not be used at all, and a ceiling that the descriptor limit holds with ease.
constexpr int SERVICE_TASKS = 24;
constexpr int USB_PORT_SLOTS = 20;
constexpr int MIN_REQUESTS = 2;
constexpr int MAX_REQUESTS = 16;
// While the requests are at their bound, how often HTTPD looks for an idle one to end (milliseconds); the end of
// a request wakes it at once.
constexpr int FULL_RECHECK_MS = 10;
constexpr uint64_t LISTENER_RETRY_TICKS = 100;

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
  closeListeners();
  setActivePageSet(nullptr);
}

bool HttpdTask::openListeners() {
  const bool managementAny = paramread::isOn("ip4vlan_mgmt_any");
  const bool management = paramread::isOn("ip4vlan_mgmt");
  int count = 1;
  if (managementAny || management) count = static_cast<int>(deviceIdentity().usb_ports_phy) + 2;
  if (count > LISTENER_PAIRS) count = LISTENER_PAIRS;
  listenerCount_ = count;

  bool complete = true;
  auto open = [&](int pair, int kind, int port) {
    if (port <= 0 || listeners_[pair][kind]) return;
    listeners_[pair][kind] = newTcpListener(this, port, interface_, pair);
    if (listeners_[pair][kind]) return;
    // Said once until all are open again: the tries go on every second.
    if (complete && !listenerFailed_) fprintf(stderr, "HTTPD: cannot listen on port %d: %s\n", port, strerror(errno));
    complete = false;
  };
  auto openPair = [&](int pair) {
    open(pair, KIND_HTTP, httpPort_);
    open(pair, KIND_HTTPS, httpsPort_);
  };
  if (!management || paramread::isOn("ip4vlan_mgmt_untag")) openPair(0);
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
  // A listener that cannot be opened (its port still held, its interface not there yet) is tried again every
  // second: waiting for the next change of the settings could leave the device without its web pages for good.
  bool missing = !openListeners();
  uint64_t retryAt = getTicks() + LISTENER_RETRY_TICKS;
  // The signal that a request ended is made now rather than by the first request that ends while HTTPD looks for
  // room: a running server holds the same descriptors whatever its requests did.
  HttpRequest::roomSignal();
  // The message pipe, the end-of-request signal, the listeners.
  struct pollfd fds[2 + LISTENER_PAIRS * 2];
  TcpConnection* polled[2 + LISTENER_PAIRS * 2];
  for (;;) {
    rebuild_ = false;
    int count = 0;
    fds[count] = {messageFd(), POLLIN, 0};
    polled[count++] = nullptr;
    // At the bound new connections wait in the listen backlog (the kernel refuses them beyond it) until a request
    // ends; one that has said nothing is ended to make room.
    HttpRequest::wantRoom(true);
    const bool full = HttpRequest::aliveCount() >= requestLimit_;
    HttpRequest::wantRoom(full);
    if (full) HttpRequest::endIdleOne(IDLE_GRACE_TICKS);
    const int room = full ? HttpRequest::roomSignal() : -1;
    if (room >= 0) {
      fds[count] = {room, POLLIN, 0};
      polled[count++] = nullptr;
    }
    for (auto& pair : listeners_) {
      if (full) break;
      for (TcpConnection* listener : pair) {
        if (!listener) continue;
        fds[count] = {listener->fd, POLLIN, 0};
        polled[count++] = listener;
      }
    }
    int timeout = full ? FULL_RECHECK_MS : -1;
    if (missing && !full) {
      const uint64_t now = getTicks();
      timeout = retryAt > now ? static_cast<int>(retryAt - now) * 10 + 10 : 0;
    }
    if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
      perror("HTTPD");
      if (errno == EINTR) continue;
      Task::exit();
    }
    if (fds[0].revents) receive();
    for (int i = 1; i < count; ++i) {
      if (!fds[i].revents || rebuild_) continue;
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

// The TLS handshake belongs to the request task: a client that connects and says nothing holds up only itself.
void HttpdTask::acceptClient(TcpConnection* listener, int kind) {
  if (HttpRequest::aliveCount() >= requestLimit_) return;
  TcpConnection* client = listener->acceptClient(false);
  if (!client) return;
  HttpRequest* request = new (std::nothrow) HttpRequest(client, kind == KIND_HTTPS);
  if (!request) {
    fprintf(stderr, "%s:%d memerr\n", "httpd", __LINE__);
    delete client;
    return;
  }
  if (request->startOnSpareThread(HttpRequest::FIRST_STACK) < 0) delete request;
}
