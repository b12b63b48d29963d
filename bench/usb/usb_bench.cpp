// pvz-usb-bench: drives a running appliance's USB server with the project's client and prints one table of
// rates, latencies and the server's own cost, each figure beside its anchor. bench/usb/run sets up the appliance
// and runs this in the peer namespace of the test bed.
//
//   pvz-usb-bench --host ADDR --root DIR --pid PID [--short] [--ports A-B] [--rated-mbps R] [--spare-port P]
//                 [--plug-kind KIND] [--anchor-port P] [--rated-port P] [--super-port P] [--super-mbps R]
//                 [--only ROW]
//
// The test devices on ports A-B (one per client) run first with the simulation's instant timing (the server's
// own ceiling), then with the high-speed timing at R MB/s of bulk (default 40), switched through the simulation's
// control point ("usb timing"). With --anchor-port the link's own rows come first, from pvz-link-anchor listening
// beside the appliance on P (plain) and P+1 (TLS), and every row prints its ratio to its anchor. The rated
// high-speed rows use --rated-port (a port the model labels "USB 2.0"); --super-port names a "USB 3.0" port
// whose device runs at R MB/s (default 400) on a SuperSpeed bus. --only leaves out the transfer rows whose name
// ("bulk IN (source) 1 MiB plain") does not contain ROW, to repeat one figure.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "procstat.h"
#include "simctl.h"
#include "usbclient.h"

using namespace usbclient;
using Clock = std::chrono::steady_clock;

namespace {

// USB 2.0 high speed: 480 Mbit/s on the wire, of which bulk gets at most 13 packets of 512 bytes per microframe.
constexpr double kHighSpeedBulkMBps = 53.248;
constexpr double kMicroframesPerSecond = 8000;

struct Config {
  std::string host = "198.18.0.2";
  unsigned plainPort = kDefaultPort;
  unsigned tlsPort = kDefaultTlsPort;
  std::string root;
  pid_t serverPid = 0;
  bool shortMode = false;
  int firstInstantPort = 1;
  int lastInstantPort = 8;
  double ratedMBps = 40;
  int sparePort = 10;
  std::string plugKind = "keyboard";
  unsigned anchorPort = 0;     // pvz-link-anchor's plain port beside the appliance; 0: no link rows
  unsigned anchorTlsPort = 0;  // and its TLS port
  int ratedPort = 0;           // the port of the rated high-speed rows; 0: the first of the range
  int superPort = 0;           // a port the model labels "USB 3.0", for the SuperSpeed rows; 0: none
  double superMBps = 400;
  std::string only;  // when set, the transfer rows whose name does not contain it are left out
  double rowSeconds() const { return shortMode ? 0.15 : 2.0; }
};

struct Result {
  uint64_t ops = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  double serverCpu = 0;
  std::vector<double> latenciesUs;
  std::string failure;

  void merge(Result&& other) {
    ops += other.ops;
    bytes += other.bytes;
    latenciesUs.insert(latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
    if (failure.empty()) failure = std::move(other.failure);
  }
  double percentile(double q) {
    if (latenciesUs.empty()) return 0;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    return latenciesUs[static_cast<size_t>(q * static_cast<double>(latenciesUs.size() - 1))];
  }
  double opsPerSecond() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
  double megabytesPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string errorText(int rc, const UsbClient& c) {
  std::string text = strerror(-rc);
  if (!c.tlsFailure().empty()) text += " (" + c.tlsFailure() + ")";
  return text;
}

std::string replyText(const char* what, const Reply& r) {
  return std::string(what) + ": " + statusName(r.header.status) + " detail " + std::to_string(r.header.detail);
}

// A connected client that told the server its id; the failure text when it could not be had.
std::string openClient(const Config& cfg, bool tls, uint32_t id, UsbClient& c) {
  TlsOptions options;
  options.enabled = tls;
  options.noVerify = true;
  c.setTimeoutMs(10000);
  int rc = c.connectTo(cfg.host, tls ? cfg.tlsPort : cfg.plainPort, options);
  if (rc != 0) return "connect: " + errorText(rc, c);
  VersionInfo v;
  Reply r;
  rc = c.version(id, v, r);
  if (rc != 0) return "version: " + errorText(rc, c);
  if (!r.ok()) return replyText("version", r);
  return "";
}

std::string findDevice(UsbClient& c, int port, DeviceEntry& out) {
  std::vector<DeviceEntry> list;
  Reply r;
  int rc = c.deviceList(list, r);
  if (rc != 0) return "device list: " + errorText(rc, c);
  if (!r.ok()) return replyText("device list", r);
  for (const DeviceEntry& e : list) {
    if (e.port == port) {
      out = e;
      return "";
    }
  }
  return "no device on port " + std::to_string(port);
}

std::string importDevice(UsbClient& c, const DeviceEntry& e) {
  Reply r;
  int rc = c.importPort(e.index, e.port, "pvz-usb-bench", r);
  if (rc != 0) return "import: " + errorText(rc, c);
  if (!r.ok()) return replyText("import", r);
  return "";
}

// Runs `body` on `clients` threads at once (each with its own index) and adds up what they measured; the
// server's CPU time is taken around the whole.
Result runClients(const Config& cfg, int clients, const std::function<void(int, Result&)>& body) {
  std::vector<Result> parts(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const ProcessUsage before = readProcessUsage(cfg.serverPid);
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { body(i, parts[static_cast<size_t>(i)]); });
  for (std::thread& t : threads) t.join();
  Result total;
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessUsage after = readProcessUsage(cfg.serverPid);
  total.serverCpu = after.cpuSeconds - before.cpuSeconds;
  for (Result& part : parts) {
    // Each client's own time is what its rate is over; the longest one stands for all.
    total.merge(std::move(part));
  }
  return total;
}

// A group of transfers submitted together: an operation ends when the last of them completed.
struct Operation {
  std::vector<Transfer> parts;
};

// Keeps `depth` operations in flight on an imported device until the time is up, then drains.
void driveTransfers(UsbClient& c, const Operation& op, int depth, double seconds, Result& out) {
  struct Flight {
    Clock::time_point start;
    size_t left = 0;
  };
  std::map<uint32_t, size_t> flightOfTag;
  std::vector<Flight> flights;
  std::vector<size_t> freeFlights;
  int inFlight = 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    while (inFlight < depth && Clock::now() < deadline) {
      size_t slot;
      if (!freeFlights.empty()) {
        slot = freeFlights.back();
        freeFlights.pop_back();
      } else {
        slot = flights.size();
        flights.emplace_back();
      }
      flights[slot].start = Clock::now();
      flights[slot].left = op.parts.size();
      for (const Transfer& t : op.parts) {
        uint32_t tag = 0;
        int rc = c.submit(t, tag);
        if (rc != 0) {
          out.failure = "submit: " + errorText(rc, c);
          return;
        }
        flightOfTag[tag] = slot;
      }
      ++inFlight;
    }
    if (inFlight == 0) return;
    Completion done;
    int rc = c.reap(done, 10000);
    if (rc != 0) {
      out.failure = "reap: " + errorText(rc, c);
      return;
    }
    out.bytes += done.data.size();
    if (!done.final) continue;
    auto it = flightOfTag.find(done.tag);
    if (it == flightOfTag.end()) continue;
    const size_t slot = it->second;
    flightOfTag.erase(it);
    if (done.status != 0) {
      out.failure = std::string("transfer: ") + statusName(done.status) + " detail " + std::to_string(done.detail);
      return;
    }
    if (--flights[slot].left == 0) {
      out.latenciesUs.push_back(microsSince(flights[slot].start));
      ++out.ops;
      --inFlight;
      freeFlights.push_back(slot);
      // OUT data counts once the whole operation is done.
      for (const Transfer& t : op.parts) out.bytes += t.out.size();
    }
  }
}

// ---- the table ----

struct Row {
  Row(std::string device_, std::string what_, std::string link_, int clients_, int depth_, Result result_)
      : device(std::move(device_)), what(std::move(what_)), link(std::move(link_)), clients(clients_),
        depth(depth_), result(std::move(result_)) {}
  std::string device;
  std::string what;
  std::string link;
  int clients = 1;
  int depth = 1;
  Result result;
  bool bulk = false;
  std::string ratio = "-";  // the figure over its anchor's, "0.52"
  std::string anchor;
};

// The figure's share of its anchor's as "0.52"; "-" without an anchor.
std::string ratioText(double part, double whole) {
  if (whole <= 0 || part <= 0) return "-";
  char text[16];
  snprintf(text, sizeof text, "%.2f", part / whole);
  return text;
}

void printHeader(const Config& cfg) {
  printf("USB server benchmark: pvz-sim (process %d) at %s over a veth pair, %.2f s per row%s\n", cfg.serverPid,
         cfg.host.c_str(), cfg.rowSeconds(), cfg.shortMode ? " (short mode: figures are rough)" : "");
  printf("anchors: USB 2.0 high speed carries at most %.0f MB/s bulk and %.0f microframes/s (one transfer per\n"
         "125 us per endpoint); the instant device costs nothing, so its rows are the server's own ceiling.\n\n",
         kHighSpeedBulkMBps, kMicroframesPerSecond);
  printf("%-8s %-30s %-5s %3s %3s | %9s %9s %9s %8s | %9s %9s | %5s %s\n", "device", "what", "link", "cl", "inf",
         "ops/s", "p50 us", "p99 us", "MB/s", "srv us/op", "srv ms/MB", "ratio", "of anchor");
}

void printRow(Row& row) {
  Result& r = row.result;
  if (!r.failure.empty() && r.ops == 0) {
    printf("%-8s %-30s %-5s %3d %3d | not measured: %s\n", row.device.c_str(), row.what.c_str(), row.link.c_str(),
           row.clients, row.depth, r.failure.c_str());
    fflush(stdout);
    return;
  }
  const double mb = static_cast<double>(r.bytes) / 1e6;
  char cpuPerOp[32] = "-", cpuPerMb[32] = "-", rate[32] = "-";
  if (r.ops > 0) snprintf(cpuPerOp, sizeof cpuPerOp, "%.1f", r.serverCpu * 1e6 / static_cast<double>(r.ops));
  if (row.bulk && mb > 0) {
    snprintf(cpuPerMb, sizeof cpuPerMb, "%.2f", r.serverCpu * 1e3 / mb);
    snprintf(rate, sizeof rate, "%.1f", r.megabytesPerSecond());
  }
  printf("%-8s %-30s %-5s %3d %3d | %9.0f %9.1f %9.1f %8s | %9s %9s | %5s %s%s\n", row.device.c_str(),
         row.what.c_str(), row.link.c_str(), row.clients, row.depth, r.opsPerSecond(), r.percentile(0.5),
         r.percentile(0.99), rate, cpuPerOp, cpuPerMb, row.ratio.c_str(), row.anchor.c_str(),
         r.failure.empty() ? "" : (" (stopped: " + r.failure + ")").c_str());
  fflush(stdout);
}

// ---- the rows ----

Result deviceListRow(const Config& cfg, int clients) {
  return runClients(cfg, clients, [&](int i, Result& out) {
    UsbClient c;
    out.failure = openClient(cfg, false, 0x10000u + static_cast<uint32_t>(i), c);
    if (!out.failure.empty()) return;
    const auto deadline = Clock::now() + std::chrono::duration<double>(cfg.rowSeconds());
    while (Clock::now() < deadline) {
      std::vector<DeviceEntry> list;
      Reply r;
      const auto start = Clock::now();
      int rc = c.deviceList(list, r);
      if (rc != 0 || !r.ok()) {
        out.failure = rc != 0 ? "device list: " + errorText(rc, c) : replyText("device list", r);
        return;
      }
      out.latenciesUs.push_back(microsSince(start));
      ++out.ops;
    }
  });
}

Result importReleaseRow(const Config& cfg) {
  return runClients(cfg, 1, [&](int, Result& out) {
    UsbClient c;
    out.failure = openClient(cfg, false, 0x20000, c);
    DeviceEntry e;
    if (out.failure.empty()) out.failure = findDevice(c, cfg.firstInstantPort, e);
    if (!out.failure.empty()) return;
    const auto deadline = Clock::now() + std::chrono::duration<double>(cfg.rowSeconds());
    while (Clock::now() < deadline) {
      const auto start = Clock::now();
      out.failure = importDevice(c, e);
      if (!out.failure.empty()) return;
      Reply r;
      int rc = c.freePort(e.index, e.port, r);
      if (rc != 0 || !r.ok()) {
        out.failure = rc != 0 ? "release: " + errorText(rc, c) : replyText("release", r);
        return;
      }
      out.latenciesUs.push_back(microsSince(start));
      ++out.ops;
    }
  });
}

// Plugs a device into the spare port and waits until the server lists it; then unplugs it and waits until it
// is gone. The latency is from the plug command to the first list that shows the device.
Result plugRow(const Config& cfg) {
  const int rounds = cfg.shortMode ? 3 : 20;
  return runClients(cfg, 1, [&](int, Result& out) {
    UsbClient c;
    out.failure = openClient(cfg, false, 0x30000, c);
    if (!out.failure.empty()) return;
    auto waitListed = [&](bool present) {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline) {
        DeviceEntry e;
        std::string why = findDevice(c, cfg.sparePort, e);
        if (why.empty() == present) return std::string();
        if (why.find("no device") == std::string::npos) return why;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      return std::string(present ? "the plugged device was never listed" : "the unplugged device stayed listed");
    };
    std::string reply;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      if (!simControl(cfg.root, "usb plug " + cfg.plugKind + " " + std::to_string(cfg.sparePort), &reply)) {
        out.failure = "plug: " + reply;
        return;
      }
      out.failure = waitListed(true);
      if (!out.failure.empty()) return;
      out.latenciesUs.push_back(microsSince(start));
      ++out.ops;
      if (!simControl(cfg.root, "usb unplug " + std::to_string(cfg.sparePort), &reply)) {
        out.failure = "unplug: " + reply;
        return;
      }
      out.failure = waitListed(false);
      if (!out.failure.empty()) return;
    }
  });
}

// One transfer of an operation: OUT data of outLength fill bytes, IN data of inLength; rowSize stands for the
// size of the row that runs it.
constexpr uint32_t rowSize = UINT32_MAX;
struct TransferStep {
  uint8_t type;
  uint8_t endpoint;
  uint32_t outLength;
  char fill;
  uint32_t inLength;
};

// The kinds of transfer operation, by name; setup for the control transfers.
struct TransferKind {
  const char* name;
  Setup setup;
  std::vector<TransferStep> steps;
};
const TransferKind transferKinds[] = {
    {"control from cache", {0x80, 6, 0x0100, 0, 18}, {{kControl, 0x80, 0, 0, 18}}},
    {"forwarded vendor read", {0xc0, 0x01, 0, 0, 4}, {{kControl, 0x80, 0, 0, 4}}},
    {"interrupt 64 B OUT+IN", {}, {{kInterrupt, 0x03, 64, '\x11', 0}, {kInterrupt, 0x83, 0, 0, 64}}},
    {"bulk loopback 64 B OUT+IN", {}, {{kBulk, 0x01, 64, '\x22', 0}, {kBulk, 0x81, 0, 0, 64}}},
    {"bulk IN (source)", {}, {{kBulk, 0x82, 0, 0, rowSize}}},
    {"bulk OUT (sink)", {}, {{kBulk, 0x02, rowSize, '\x5a', 0}}},
};

// One operation of a kind on a device; no transfers for an unknown kind.
Operation transferOperation(const DeviceEntry& e, const std::string& kind, uint32_t size) {
  Operation op;
  for (const TransferKind& k : transferKinds) {
    if (kind != k.name) continue;
    for (const TransferStep& step : k.steps) {
      Transfer t;
      t.index = e.index;
      t.port = e.port;
      t.type = step.type;
      t.endpoint = step.endpoint;
      t.inLength = step.inLength == rowSize ? size : step.inLength;
      t.out.assign(step.outLength == rowSize ? size : step.outLength, step.fill);
      t.setup = k.setup;
      op.parts.push_back(t);
    }
  }
  return op;
}

std::string sizeName(uint32_t size) {
  return size >= (1u << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
}

// Each client imports its own device (ports first..first+clients-1) and keeps `depth` operations in flight.
Result transferRow(const Config& cfg, int firstPort, int clients, bool tls, const std::string& kind, uint32_t size,
                   int depth) {
  const std::string name = kind + (size > 0 ? " " + sizeName(size) : "") + (tls ? " TLS" : " plain");
  if (!cfg.only.empty() && name.find(cfg.only) == std::string::npos) {
    Result skipped;
    skipped.failure = "left out (--only)";
    return skipped;
  }
  return runClients(cfg, clients, [&](int i, Result& out) {
    UsbClient c;
    out.failure = openClient(cfg, tls, 0x40000u + static_cast<uint32_t>(i), c);
    DeviceEntry e;
    if (out.failure.empty()) out.failure = findDevice(c, firstPort + i, e);
    if (out.failure.empty()) out.failure = importDevice(c, e);
    if (!out.failure.empty()) return;
    driveTransfers(c, transferOperation(e, kind, size), depth, cfg.rowSeconds(), out);
    if (!out.failure.empty()) return;
    Reply r;
    c.freePort(e.index, e.port, r);
  });
}

// ---- the link's own rows (pvz-link-anchor beside the appliance) ----

constexpr size_t kStreamPiece = 64 * 1024;

// A connection to the anchor server that asked it for `mode` ('S' sink, 'Z' source, 'E' echo).
std::string openAnchor(const Config& cfg, bool tls, char mode, Stream& s) {
  TlsOptions options;
  options.enabled = tls;
  options.noVerify = true;
  int rc = s.connectTo(cfg.host, tls ? cfg.anchorTlsPort : cfg.anchorPort, options, 10000);
  if (rc != 0) return "connect to the link anchor: " + std::string(strerror(-rc));
  rc = s.writeAll(&mode, 1, 10000);
  if (rc != 0) return "link anchor: " + std::string(strerror(-rc));
  return "";
}

// One stream in 64 KiB writes (or reads, for IN: from the appliance's side to the client's) for the row's time.
Result linkStreamRow(const Config& cfg, bool tls, bool in, std::string* cipher) {
  return runClients(cfg, 1, [&](int, Result& out) {
    Stream s;
    out.failure = openAnchor(cfg, tls, in ? 'Z' : 'S', s);
    if (!out.failure.empty()) return;
    if (cipher) *cipher = s.cipherName();
    std::vector<char> piece(kStreamPiece, '\x5a');
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(cfg.rowSeconds());
    while (Clock::now() < deadline) {
      int rc = in ? s.readFull(piece.data(), piece.size(), 10000) : s.writeAll(piece.data(), piece.size(), 10000);
      if (rc != 0) {
        out.failure = std::string("link stream: ") + strerror(-rc);
        return;
      }
      out.bytes += piece.size();
      ++out.ops;
    }
    out.latenciesUs.push_back(microsSince(start) / static_cast<double>(std::max<uint64_t>(out.ops, 1)));
  });
}

// 64 bytes there and back, one at a time.
Result linkRoundTripRow(const Config& cfg) {
  return runClients(cfg, 1, [&](int, Result& out) {
    Stream s;
    out.failure = openAnchor(cfg, false, 'E', s);
    if (!out.failure.empty()) return;
    char message[64] = {};
    const auto deadline = Clock::now() + std::chrono::duration<double>(cfg.rowSeconds());
    while (Clock::now() < deadline) {
      const auto start = Clock::now();
      int rc = s.writeAll(message, sizeof message, 10000);
      if (rc == 0) rc = s.readFull(message, sizeof message, 10000);
      if (rc != 0) {
        out.failure = std::string("link round trip: ") + strerror(-rc);
        return;
      }
      out.latenciesUs.push_back(microsSince(start));
      ++out.ops;
    }
  });
}

// What the link carries, measured before the rows that are judged against it.
struct LinkAnchors {
  double streamMBps[2][2] = {};  // [tls][in]
  double roundTripUs = 0;
  std::string cipher;
};

// Waits until the server lists a device on every port the rows use (plugged just before this program started).
std::string waitForDevices(const Config& cfg) {
  UsbClient c;
  std::string why = openClient(cfg, false, 0x50000, c);
  if (!why.empty()) return why;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int port = cfg.firstInstantPort; port <= cfg.lastInstantPort; ++port) {
    DeviceEntry e;
    while (!(why = findDevice(c, port, e)).empty() && why.find("no device") != std::string::npos &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!why.empty()) return why;
  }
  return "";
}

// Switches the simulated host's timing model ("instant", "highspeed BYTES_PER_SECOND") for the rows that follow.
void setTiming(const Config& cfg, const std::string& timing) {
  std::string reply;
  if (!simControl(cfg.root, "usb timing " + timing, &reply))
    printf("(the simulation did not take \"usb timing %s\": %s)\n", timing.c_str(), reply.c_str());
}

// SuperSpeed: 5 Gbit/s on the wire with 8b/10b coding leaves 500 MB/s of bulk.
constexpr double kSuperSpeedBulkMBps = 500;
constexpr double kSegmentBytes = 65536;

LinkAnchors measureLink(const Config& cfg, const std::function<Result(Row)>& show) {
  LinkAnchors link;
  if (cfg.anchorPort == 0) {
    printf("(no link anchor given: the rows' ratios to the link are left out)\n");
    return link;
  }
  for (bool tls : {false, true}) {
    for (bool in : {false, true}) {
      std::string cipher;
      Row row{"link", std::string(tls ? "TLS" : "TCP") + " stream " + (in ? "IN" : "OUT") + ", 64 KiB writes",
              tls ? "TLS" : "plain", 1, 1, linkStreamRow(cfg, tls, in, &cipher)};
      row.bulk = true;
      row.anchor = in ? "the link, appliance side to client" : "the link, client to appliance side";
      if (tls) row.anchor += " (" + cipher + ")";
      if (tls && !cipher.empty()) link.cipher = cipher;
      link.streamMBps[tls][in] = show(row).megabytesPerSecond();
    }
  }
  Row row{"link", "TCP round trip 64 B", "plain", 1, 1, linkRoundTripRow(cfg)};
  row.anchor = "the link's round trip: the anchor of the latencies";
  link.roundTripUs = show(row).percentile(0.5);
  UsbClient usb;
  if (openClient(cfg, true, 0x60000, usb).empty())
    printf("(TLS: the link anchor negotiates %s, the USB server %s)\n", link.cipher.c_str(), usb.cipherName().c_str());
  return link;
}

// The ratio of a row's p50 latency to the link's round trip.
void latencyAgainstLink(Row& row, const LinkAnchors& link, const char* aim) {
  row.ratio = ratioText(row.result.percentile(0.5), link.roundTripUs);
  row.anchor = "p50 over the 64 B round trip";
  if (aim) row.anchor += std::string(" (aim ") + aim + ")";
}

int run(const Config& cfg) {
  printHeader(cfg);
  const std::string notReady = waitForDevices(cfg);
  if (!notReady.empty()) {
    fprintf(stderr, "pvz-usb-bench: %s\n", notReady.c_str());
    return 1;
  }
  const ProcessUsage start = readProcessUsage(cfg.serverPid);
  if (!start.valid) {
    fprintf(stderr, "pvz-usb-bench: no process %d to watch\n", cfg.serverPid);
    return 1;
  }
  int failures = 0;
  auto show = [&](Row row) {
    if (!row.result.failure.empty()) ++failures;
    printRow(row);
    return row.result;
  };
  const LinkAnchors link = measureLink(cfg, show);

  // The protocol's own work, without transfers.
  for (int clients : {1, 8}) {
    Row row{"-", "device list (command 29)", "plain", clients, 1, deviceListRow(cfg, clients)};
    latencyAgainstLink(row, link, nullptr);
    show(row);
  }
  {
    Row row{"instant", "import + release (25, 6)", "plain", 1, 1, importReleaseRow(cfg)};
    latencyAgainstLink(row, link, nullptr);
    row.anchor += "; aim p50 < 500 us, p99 < 2000 us";
    show(row);
  }
  {
    Row row{cfg.plugKind, "plug to listed (uevent path)", "plain", 1, 1, plugRow(cfg)};
    row.anchor = "a real hub reports a new device after its 100 ms debounce";
    show(row);
  }

  // Small transfers: the server's cost per transfer with the instant device, the bus's with the rated one.
  setTiming(cfg, "instant");
  char anchor[200];
  const char* smallKinds[] = {"control from cache", "forwarded vendor read", "interrupt 64 B OUT+IN",
                              "bulk loopback 64 B OUT+IN"};
  std::map<std::string, double> ceiling;
  for (const char* kind : smallKinds) {
    for (int clients : {1, 8}) {
      for (int depth : {1, 16}) {
        if (clients > cfg.lastInstantPort - cfg.firstInstantPort + 1) continue;
        Row row{"instant", kind, "plain", clients, depth,
                transferRow(cfg, cfg.firstInstantPort, clients, false, kind, 0, depth)};
        const bool single = clients == 1 && depth == 1;
        latencyAgainstLink(row, link, single ? "<= 1.5" : nullptr);
        snprintf(anchor, sizeof anchor, "; HS bus: %.0f/s per endpoint", kMicroframesPerSecond);
        row.anchor += anchor;
        Result r = show(row);
        if (single) ceiling[kind] = r.opsPerSecond();
      }
    }
  }
  const int ratedPort = cfg.ratedPort > 0 ? cfg.ratedPort : cfg.firstInstantPort;
  setTiming(cfg, "highspeed " + std::to_string(static_cast<long>(cfg.ratedMBps * 1e6)));
  for (const char* kind : smallKinds) {
    Row row{"rated", kind, "plain", 1, 1, transferRow(cfg, ratedPort, 1, false, kind, 0, 1)};
    row.ratio = ratioText(row.result.opsPerSecond(), ceiling[kind]);
    snprintf(anchor, sizeof anchor, "of the instant device's %.0f/s; HS bus %.0f/s", ceiling[kind],
             kMicroframesPerSecond);
    row.anchor = anchor;
    show(row);
  }

  // Bulk throughput: the largest size first, as the smaller ones are judged against it.
  setTiming(cfg, "instant");
  const uint32_t sizes[] = {1u << 20, 64u << 10, 16u << 10};
  const int bulkDepth = 4;
  double instantInMBps = 0;
  for (bool tls : {false, true}) {
    for (bool in : {true, false}) {
      const char* kind = in ? "bulk IN (source)" : "bulk OUT (sink)";
      double largest = 0;
      for (uint32_t size : sizes) {
        Row row{"instant", std::string(kind) + " " + sizeName(size), tls ? "TLS" : "plain", 1, bulkDepth,
                transferRow(cfg, cfg.firstInstantPort, 1, tls, kind, size, bulkDepth)};
        row.bulk = true;
        const double rate = row.result.megabytesPerSecond();
        const double stream = link.streamMBps[tls][in];
        row.ratio = ratioText(rate, stream);
        snprintf(anchor, sizeof anchor, "of the %s stream %s (%.0f MB/s)", tls ? "TLS" : "TCP", in ? "IN" : "OUT",
                 stream);
        row.anchor = anchor;
        if (size == sizes[0]) {
          largest = rate;
          row.anchor += "; aim 0.50";
          if (!tls && in) instantInMBps = rate;
        } else {
          snprintf(anchor, sizeof anchor, "; %s of the 1 MiB row (aim 0.60)", ratioText(rate, largest).c_str());
          row.anchor += anchor;
        }
        show(row);
      }
    }
  }
  setTiming(cfg, "highspeed " + std::to_string(static_cast<long>(cfg.ratedMBps * 1e6)));
  for (bool tls : {false, true}) {
    for (bool in : {true, false}) {
      const char* kind = in ? "bulk IN (source)" : "bulk OUT (sink)";
      for (uint32_t size : sizes) {
        Row row{"rated", std::string(kind) + " " + sizeName(size), tls ? "TLS" : "plain", 1, bulkDepth,
                transferRow(cfg, ratedPort, 1, tls, kind, size, bulkDepth)};
        row.bulk = true;
        row.ratio = ratioText(row.result.megabytesPerSecond(), cfg.ratedMBps);
        snprintf(anchor, sizeof anchor, "of the device's %.0f MB/s (aim 0.97)", cfg.ratedMBps);
        row.anchor = anchor;
        show(row);
      }
    }
  }

  if (cfg.superPort > 0) {
    setTiming(cfg, "superspeed " + std::to_string(static_cast<long>(cfg.superMBps * 1e6)));
    // One bulk IN segment per endpoint is outstanding: between two segments the server reaps one and submits the
    // next. The instant device shows that turn-around (each of its segments costs the server alone), and the
    // bound is a segment over that turn-around plus the segment's time on the bus (the device's buffer fills in
    // the meantime).
    const double turnAroundUs = instantInMBps > 0 ? kSegmentBytes / instantInMBps : 0;
    const double busUs = kSegmentBytes / kSuperSpeedBulkMBps;
    const double inBound = std::min(cfg.superMBps, turnAroundUs > 0 ? kSegmentBytes / (turnAroundUs + busUs) : 0);
    for (bool tls : {false, true}) {
      for (bool in : {true, false}) {
        const char* kind = in ? "bulk IN (source)" : "bulk OUT (sink)";
        for (uint32_t size : {1u << 20, 64u << 10}) {
          Row row{"super", std::string(kind) + " " + sizeName(size), tls ? "TLS" : "plain", 1, bulkDepth,
                  transferRow(cfg, cfg.superPort, 1, tls, kind, size, bulkDepth)};
          row.bulk = true;
          const double rate = row.result.megabytesPerSecond();
          if (in) {
            row.ratio = ratioText(rate, inBound);
            snprintf(anchor, sizeof anchor,
                     "of %.0f MB/s: one 64 KiB segment outstanding, %.0f us turn-around + %.0f us on the bus "
                     "(aim 0.90; device %.0f MB/s: %s)",
                     inBound, turnAroundUs, busUs, cfg.superMBps, ratioText(rate, cfg.superMBps).c_str());
          } else {
            row.ratio = ratioText(rate, cfg.superMBps);
            snprintf(anchor, sizeof anchor, "of the device's %.0f MB/s on a 5 Gbit/s bus (aim 0.90)", cfg.superMBps);
          }
          row.anchor = anchor;
          show(row);
        }
      }
    }
  }

  // The last row's clients have closed, but their tasks may still be ending (and giving their memory back): the
  // end is read once the server has no more threads than at the start, or after two seconds.
  ProcessUsage end = readProcessUsage(cfg.serverPid);
  for (int i = 0; i < 40 && end.valid && start.valid && end.threads > start.threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end = readProcessUsage(cfg.serverPid);
  }
  printf("\nserver at the start: %s\nserver at the end:   %s (aim: rss <= 16384 KiB)\n", describeUsage(start).c_str(),
         describeUsage(end).c_str());
  printf("%d row%s not measured in full\n", failures, failures == 1 ? "" : "s");
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: pvz-usb-bench --host ADDR --root DIR --pid PID [--short] [--ports A-B] [--rated-mbps R]\n"
          "                     [--spare-port P] [--plug-kind KIND] [--anchor-port P] [--rated-port P]\n"
          "                     [--super-port P] [--super-mbps R] [--only ROW]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--short") {
      cfg.shortMode = true;
    } else if (a == "--host" && value) {
      cfg.host = argv[++i];
    } else if (a == "--root" && value) {
      cfg.root = argv[++i];
    } else if (a == "--pid" && value) {
      cfg.serverPid = static_cast<pid_t>(atoi(argv[++i]));
    } else if (a == "--ports" && value) {
      if (!parsePortRange(argv[++i], cfg.firstInstantPort, cfg.lastInstantPort)) return usage();
    } else if (a == "--rated-mbps" && value) {
      cfg.ratedMBps = atof(argv[++i]);
    } else if (a == "--spare-port" && value) {
      cfg.sparePort = atoi(argv[++i]);
    } else if (a == "--plug-kind" && value) {
      cfg.plugKind = argv[++i];
    } else if (a == "--anchor-port" && value) {
      cfg.anchorPort = static_cast<unsigned>(atoi(argv[++i]));
      cfg.anchorTlsPort = cfg.anchorPort + 1;
    } else if (a == "--rated-port" && value) {
      cfg.ratedPort = atoi(argv[++i]);
    } else if (a == "--super-port" && value) {
      cfg.superPort = atoi(argv[++i]);
    } else if (a == "--only" && value) {
      cfg.only = argv[++i];
    } else if (a == "--super-mbps" && value) {
      cfg.superMBps = atof(argv[++i]);
    } else {
      return usage();
    }
  }
  if (cfg.root.empty() || cfg.serverPid <= 0) return usage();
  // A server that drops a connection mid-write must show as a failed row, not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  return run(cfg);
}
