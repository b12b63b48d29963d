// pvz-usb-stress: loads a running appliance's USB server with many clients doing random things at once, or with
// hostile clients, for a bounded time. It prints what it did and exits 1 when the server broke the protocol, left
// a request unanswered or dropped a well-behaved connection.
//
//   pvz-usb-stress [--host ADDR] --root DIR [--seconds S] [--clients N] [--ports A-B] [--kind KIND] [--seed N]
//                  [--pace MS]
//       Random plug and unplug of KIND on ports A-B (through the simulation's control point), and N clients that
//       connect (plain or TLS), list, import, take over each other's ports, release, move small transfers, send
//       garbage or stop mid-message and disconnect, all at once. At the end every client is gone and every port of
//       A-B is empty again. --pace bounds the rate: each client waits up to MS between its steps, the plugger up to
//       ten times that between its plugs.
//   pvz-usb-stress [--host ADDR] [--tls] hold N
//       Opens connections that each say who they are (command 27) and then stay silent, until N are held or
//       the server refuses one; prints "holding K" and holds them until SIGTERM.
//   pvz-usb-stress [--host ADDR] silent N | partial N | garbage N
//       The same with connections that send nothing, that stop in the middle of a request, or that send random
//       bytes (plain only).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "simctl.h"
#include "usbclient.h"

using namespace usbclient;
using Clock = std::chrono::steady_clock;

namespace {

// A pause between two steps that ends at the deadline at the latest: a long pace must not carry a run past its time.
void pauseAtMost(unsigned long ms, Clock::time_point deadline) {
  std::this_thread::sleep_until(std::min(Clock::now() + std::chrono::milliseconds(ms), deadline));
}

struct Config {
  std::string host = "198.18.0.2";
  std::string root;
  double seconds = 5;
  int clients = 6;
  int firstPort = 4;
  int lastPort = 7;
  std::string kind = "testdev";
  unsigned seed = 1;
  bool tls = false;
  unsigned paceMs = 0;
};

// What went on, counted by every thread.
struct Counts {
  std::atomic<unsigned> connects{0}, lists{0}, imports{0}, takeOvers{0}, releases{0}, transfers{0}, abandoned{0},
      keepAlives{0}, messages{0}, closes{0}, partials{0}, garbage{0}, plugs{0}, unplugs{0};
  std::atomic<unsigned> violations{0}, hangs{0}, resets{0}, refusedConnects{0};
  std::mutex lock;
  std::vector<std::string> firstFailures;

  void fail(std::atomic<unsigned>& counter, const std::string& what) {
    // A few of each kind: one kind that repeats must not hide the others.
    if (++counter > 4) return;
    std::lock_guard<std::mutex> hold(lock);
    firstFailures.push_back(what);
  }
};

// The server's answer to a failure of the client library: a protocol violation, a request left unanswered, or
// the connection dropped.
void judge(Counts& counts, int rc, const char* what) {
  char when[32];
  const time_t now = time(nullptr);
  strftime(when, sizeof when, "%H:%M:%S ", localtime(&now));
  const std::string text = when + std::string(what) + ": " + strerror(-rc);
  if (rc == -EPROTO) counts.fail(counts.violations, text);
  else if (rc == -ETIMEDOUT) counts.fail(counts.hangs, text);
  else counts.fail(counts.resets, text);
}

int rawConnect(const std::string& host, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// A request cut short: its header announces more payload than ever comes.
std::string partialRequest(std::mt19937& rng) {
  std::string request = encodeRequest(0, rng() % 2 ? kImportPort : kDeviceList, 7, std::string(34, 'x'));
  return request.substr(0, 16 + rng() % 10);
}

class StressClient {
 public:
  StressClient(const Config& cfg, Counts& counts, int number)
      : cfg_(cfg), counts_(counts), rng_(cfg.seed * 7919u + static_cast<unsigned>(number)),
        id_(0x70000u + static_cast<uint32_t>(number)) {}

  void run(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      step();
      if (cfg_.paceMs) pauseAtMost(rng_() % cfg_.paceMs, deadline);
    }
    c_.close();
  }

 private:
  bool connected() {
    if (c_.connected()) return true;
    TlsOptions tls;
    tls.enabled = rng_() % 4 == 0;
    tls.noVerify = true;
    c_.setTimeoutMs(10000);
    int rc = c_.connectTo(cfg_.host, tls.enabled ? kDefaultTlsPort : kDefaultPort, tls);
    if (rc != 0) {
      counts_.fail(counts_.refusedConnects, std::string(tls.enabled ? "connect (TLS): " : "connect: ") + strerror(-rc));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }
    ++counts_.connects;
    VersionInfo v;
    Reply r;
    rc = c_.version(id_, v, r);
    if (rc != 0) {
      judge(counts_, rc, tls.enabled ? "version (TLS)" : "version (plain)");
      c_.close();
      return false;
    }
    imported_.clear();
    return true;
  }

  void step() {
    if (!connected()) return;
    drainMessages();
    const unsigned pick = rng_() % 100;
    if (pick < 20) list();
    else if (pick < 45) import();
    else if (pick < 60) release();
    else if (pick < 75) transfer();
    else if (pick < 82) keepAlive();
    else if (pick < 90) {
      c_.close();
      ++counts_.closes;
    } else if (pick < 95) hostile(false);
    else hostile(true);
  }

  void drainMessages() {
    PortMessage m;
    while (c_.nextPortMessage(m, 0) == 0) {
      ++counts_.messages;
      if (m.command == kDeviceGone) forget(m.index, m.port);
    }
  }

  void forget(uint8_t index, uint8_t port) {
    for (size_t i = 0; i < imported_.size(); ++i) {
      if (imported_[i].index == index && imported_[i].port == port) {
        imported_.erase(imported_.begin() + static_cast<long>(i));
        return;
      }
    }
  }

  bool list(std::vector<DeviceEntry>* out = nullptr) {
    std::vector<DeviceEntry> entries;
    Reply r;
    int rc = c_.deviceList(entries, r);
    if (rc != 0) {
      judge(counts_, rc, "device list");
      c_.close();
      return false;
    }
    ++counts_.lists;
    if (out) *out = std::move(entries);
    return true;
  }

  void import() {
    std::vector<DeviceEntry> entries;
    if (!list(&entries)) return;
    std::vector<DeviceEntry> mine;
    for (const DeviceEntry& e : entries)
      if (e.port >= cfg_.firstPort && e.port <= cfg_.lastPort) mine.push_back(e);
    if (mine.empty()) return;
    const DeviceEntry e = mine[rng_() % mine.size()];
    OwnerInfo owner;
    Reply r;
    bool held = c_.portOwner(e.index, e.port, owner, r) == 0 && r.ok() && !owner.name.empty();
    int rc = c_.importPort(e.index, e.port, "stress", r);
    if (rc != 0) {
      judge(counts_, rc, "import");
      c_.close();
      return;
    }
    if (!r.ok()) return;  // unplugged meanwhile
    ++(held ? counts_.takeOvers : counts_.imports);
    forget(e.index, e.port);
    imported_.push_back(e);
  }

  void release() {
    if (imported_.empty()) return;
    const DeviceEntry e = imported_[rng_() % imported_.size()];
    forget(e.index, e.port);
    Reply r;
    int rc = c_.freePort(e.index, e.port, r);
    if (rc != 0) {
      judge(counts_, rc, "release");
      c_.close();
      return;
    }
    ++counts_.releases;
  }

  // A few small transfers on an imported device, which may be unplugged or taken over meanwhile: every one must
  // get its completion all the same.
  void transfer() {
    if (imported_.empty()) return;
    const DeviceEntry e = imported_[rng_() % imported_.size()];
    Transfer t;
    t.index = e.index;
    t.port = e.port;
    const unsigned what = rng_() % 3;
    if (what == 0) {
      t.type = kControl;
      t.endpoint = 0x80;
      t.inLength = 18;
      t.setup = {0x80, 6, 0x0100, 0, 18};
    } else if (what == 1) {
      t.type = kBulk;
      t.endpoint = 0x82;
      t.inLength = 512u << (rng_() % 8);
    } else {
      t.type = kBulk;
      t.endpoint = 0x02;
      t.out = randomBytes(rng_, 512u << (rng_() % 8));
    }
    const unsigned count = 1 + rng_() % 4;
    for (unsigned i = 0; i < count; ++i) {
      uint32_t tag = 0;
      int rc = c_.submit(t, tag);
      if (rc != 0) {
        judge(counts_, rc, "submit");
        c_.close();
        return;
      }
    }
    // A device that goes (unplugged, or taken over by another client) may end its transfers with message 17
    // instead of completions.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (c_.outstandingTransfers() > 0) {
      Completion done;
      int rc = c_.reap(done, 100);
      if (rc == -ETIMEDOUT && Clock::now() < deadline) {
        if (deviceWentAway(e)) {
          ++counts_.abandoned;
          c_.close();
          return;
        }
        continue;
      }
      if (rc != 0) {
        judge(counts_, rc, "reap");
        c_.close();
        return;
      }
      if (done.final) ++counts_.transfers;
    }
  }

  // Takes the port messages that came meanwhile; true when one of them said the device is gone.
  bool deviceWentAway(const DeviceEntry& e) {
    bool gone = false;
    PortMessage m;
    while (c_.nextPortMessage(m, 0) == 0) {
      ++counts_.messages;
      if (m.command != kDeviceGone) continue;
      forget(m.index, m.port);
      if (m.index == e.index && m.port == e.port) gone = true;
    }
    return gone;
  }

  void keepAlive() {
    Reply r;
    int rc = c_.keepAlive(rng_() % 60, r);
    if (rc != 0) {
      judge(counts_, rc, "keep-alive");
      c_.close();
      return;
    }
    ++counts_.keepAlives;
  }

  // A connection of its own that sends garbage or stops mid-request, then goes.
  void hostile(bool garbage) {
    int fd = rawConnect(cfg_.host, kDefaultPort);
    if (fd < 0) return;
    sendAll(fd, garbage ? randomBytes(rng_, 1 + rng_() % 200) : partialRequest(rng_));
    if (rng_() % 2) shutdown(fd, SHUT_WR);
    close(fd);
    ++(garbage ? counts_.garbage : counts_.partials);
  }

  const Config& cfg_;
  Counts& counts_;
  std::mt19937 rng_;
  uint32_t id_;
  UsbClient c_;
  std::vector<DeviceEntry> imported_;
};

// Plugs and unplugs devices on the stress ports at random until the deadline, then empties them.
void plugger(const Config& cfg, Counts& counts, Clock::time_point deadline) {
  std::mt19937 rng(cfg.seed);
  std::vector<bool> plugged(static_cast<size_t>(cfg.lastPort + 1), false);
  std::string reply;
  auto set = [&](int port, bool in) {
    const std::string line = in ? "usb plug " + cfg.kind + " " + std::to_string(port) : "usb unplug " + std::to_string(port);
    if (simControl(cfg.root, line, &reply)) {
      ++(in ? counts.plugs : counts.unplugs);
      plugged[static_cast<size_t>(port)] = in;
    } else if (reply.find("no simulation") != std::string::npos) {
      counts.fail(counts.resets, "control point: " + reply);
    }
  };
  for (int port = cfg.firstPort; port <= cfg.lastPort; ++port) set(port, true);
  while (Clock::now() < deadline) {
    pauseAtMost(10 + rng() % (cfg.paceMs ? cfg.paceMs * 10 : 60), deadline);
    if (Clock::now() >= deadline) break;
    const int port = cfg.firstPort + static_cast<int>(rng() % static_cast<unsigned>(cfg.lastPort - cfg.firstPort + 1));
    set(port, !plugged[static_cast<size_t>(port)]);
  }
  for (int port = cfg.firstPort; port <= cfg.lastPort; ++port)
    if (plugged[static_cast<size_t>(port)]) set(port, false);
}

int stress(const Config& cfg) {
  Counts counts;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.seconds));
  std::vector<std::thread> threads;
  threads.emplace_back([&] { plugger(cfg, counts, deadline); });
  // The clients start once the first devices are in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::unique_ptr<StressClient>> clients;
  for (int i = 0; i < cfg.clients; ++i) clients.push_back(std::make_unique<StressClient>(cfg, counts, i));
  for (auto& client : clients) threads.emplace_back([&client, deadline] { client->run(deadline); });
  for (std::thread& t : threads) t.join();
  printf("stress: %u connects, %u lists, %u imports, %u take-overs, %u releases, %u transfers (%u ended by "
         "message 17), %u keep-alives, %u port messages, %u closes, %u cut-off requests, %u garbage connections, "
         "%u plugs, %u unplugs\n",
         counts.connects.load(), counts.lists.load(), counts.imports.load(), counts.takeOvers.load(),
         counts.releases.load(), counts.transfers.load(), counts.abandoned.load(), counts.keepAlives.load(),
         counts.messages.load(),
         counts.closes.load(), counts.partials.load(), counts.garbage.load(), counts.plugs.load(),
         counts.unplugs.load());
  printf("failures: %u protocol violations, %u unanswered requests, %u dropped connections, %u refused connects\n",
         counts.violations.load(), counts.hangs.load(), counts.resets.load(), counts.refusedConnects.load());
  for (const std::string& f : counts.firstFailures) printf("  %s\n", f.c_str());
  fflush(stdout);
  const bool clean = counts.violations == 0 && counts.hangs == 0 && counts.resets == 0 && counts.refusedConnects == 0;
  return clean ? 0 : 1;
}

// ---- hostile connections that stay ----

volatile sig_atomic_t stopHolding = 0;
void onStop(int) { stopHolding = 1; }

// True when the server closed the connection (it was refused) within a short wait.
bool closedByServer(int fd) {
  struct timeval tv = {0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int hold(const Config& cfg, const std::string& mode, int count) {
  signal(SIGTERM, onStop);
  signal(SIGINT, onStop);
  std::mt19937 rng(cfg.seed);
  std::vector<int> held;
  std::vector<UsbClient> clients(static_cast<size_t>(count));
  int identified = 0;
  for (int i = 0; i < count && !stopHolding; ++i) {
    if (mode == "hold") {
      // A client that says who it is and then stays silent.
      TlsOptions tls;
      tls.enabled = cfg.tls;
      tls.noVerify = true;
      UsbClient& c = clients[static_cast<size_t>(i)];
      if (c.connectTo(cfg.host, cfg.tls ? kDefaultTlsPort : kDefaultPort, tls) != 0) break;
      VersionInfo v;
      Reply r;
      if (c.version(0x90000u + static_cast<uint32_t>(i), v, r) != 0) break;
      ++identified;
      continue;
    }
    int fd = rawConnect(cfg.host, kDefaultPort);
    if (fd < 0) break;
    if (mode == "partial") sendAll(fd, partialRequest(rng));
    if (mode == "garbage") sendAll(fd, randomBytes(rng, 1 + rng() % 200));
    if (closedByServer(fd)) {
      close(fd);
      // Garbage may end its own connection; the others stop at the server's limit.
      if (mode == "garbage") continue;
      break;
    }
    held.push_back(fd);
  }
  printf("holding %zu\n", held.size() + static_cast<size_t>(identified));
  fflush(stdout);
  while (!stopHolding) pause();
  for (int fd : held) close(fd);
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: pvz-usb-stress [--host ADDR] --root DIR [--seconds S] [--clients N] [--ports A-B] [--kind KIND] "
          "[--seed N] [--pace MS]\n"
          "       pvz-usb-stress [--host ADDR] [--tls] hold|silent|partial|garbage N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--host" && value) cfg.host = argv[++i];
    else if (a == "--root" && value) cfg.root = argv[++i];
    else if (a == "--seconds" && value) cfg.seconds = atof(argv[++i]);
    else if (a == "--clients" && value) cfg.clients = atoi(argv[++i]);
    else if (a == "--ports" && value) {
      if (!parsePortRange(argv[++i], cfg.firstPort, cfg.lastPort)) return usage();
    } else if (a == "--kind" && value) cfg.kind = argv[++i];
    else if (a == "--seed" && value) cfg.seed = static_cast<unsigned>(atoi(argv[++i]));
    else if (a == "--pace" && value) cfg.paceMs = static_cast<unsigned>(atoi(argv[++i]));
    else if (a == "--tls") cfg.tls = true;
    else return usage();
  }
  signal(SIGPIPE, SIG_IGN);
  if (i < argc) {
    const std::string mode = argv[i];
    if (i + 2 != argc || (mode != "hold" && mode != "silent" && mode != "partial" && mode != "garbage"))
      return usage();
    return hold(cfg, mode, atoi(argv[i + 1]));
  }
  if (cfg.root.empty() || cfg.seconds <= 0 || cfg.clients < 1) return usage();
  return stress(cfg);
}
