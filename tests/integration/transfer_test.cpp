// Transfers through the running appliance, seen by the project's USB client from the peer's namespace: every
// endpoint type of the simulated test device, byte for byte, over plain TCP and TLS; unlink, abort, unplug; and
// the bulk rate through the server against the device's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "usbclient.h"

namespace {

using namespace usbclient;

const char* const appAddress = "198.18.0.2";

// Runs body on a thread in the peer's network namespace: the sockets it makes stay there.
void inPeer(NetnsBed& bed, const std::function<void()>& body) {
  ASSERT_TRUE(bed.onPeerThread(body)) << "cannot enter " << bed.peerNamespace();
}

// A client connected to the appliance (plain or TLS) that imported the test device's port.
struct Session {
  UsbClient client;
  uint8_t index = 0;
  uint8_t port = 0;
};

void openSession(NetnsBed& bed, bool tls, Session* s) {
  inPeer(bed, [&] {
    TlsOptions options;
    options.enabled = tls;
    options.noVerify = tls;
    int rc = -1;
    for (int i = 0; i < 100 && rc != 0; ++i) {
      rc = s->client.connectTo(appAddress, tls ? kDefaultTlsPort : kDefaultPort, options);
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(rc, 0) << "no USB server";
  });
  if (!s->client.connected()) return;
  VersionInfo version;
  Reply reply;
  ASSERT_EQ(s->client.version(4242, version, reply), 0);
  std::vector<DeviceEntry> devices;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(s->client.deviceList(devices, reply), 0);
    bool found = false;
    for (const DeviceEntry& e : devices) {
      if (e.descriptor.idVendor == 0x0525 && e.descriptor.idProduct == 0xa4a0) {
        s->index = e.index;
        s->port = e.port;
        found = true;
      }
    }
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(s->port, 0) << "the test device is not listed";
  ASSERT_EQ(s->client.importPort(s->index, s->port, "transfers", reply), 0);
  ASSERT_TRUE(reply.ok()) << reply.header.status << "/" << reply.header.detail;
}

Transfer bulk(const Session& s, uint8_t endpoint, uint32_t inLength, std::string out = {}) {
  Transfer t;
  t.index = s.index;
  t.port = s.port;
  t.endpoint = endpoint;
  t.type = kBulk;
  t.inLength = inLength;
  t.out = std::move(out);
  return t;
}

Transfer controlRequest(const Session& s, Setup setup, uint32_t inLength = 0) {
  Transfer t;
  t.index = s.index;
  t.port = s.port;
  t.endpoint = (setup.requestType & 0x80) ? 0x80 : 0;
  t.type = kControl;
  t.setup = setup;
  t.inLength = inLength;
  return t;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class TransferTest : public ::testing::TestWithParam<bool> {};

TEST_P(TransferTest, EveryEndpointOfTheTestDeviceByteForByte) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  Session s;
  openSession(bed, GetParam(), &s);
  if (HasFatalFailure()) return;
  UsbClient& c = s.client;
  ASSERT_EQ(app.simctl("usb timing instant").status, 0);

  // Bulk OUT of 131072 bytes (two segments, one completion), then 18928 more; the loopback gives all 150000
  // back to a 200000-byte IN: two full segments as parts, the short third one ends it.
  const std::string first = randomBytes(131072, 1), second = randomBytes(18928, 2);
  Completion done;
  int parts = 0;
  ASSERT_EQ(c.transfer(bulk(s, 0x01, 0, first), done, 5000, &parts), 0);
  EXPECT_EQ(done.status, kStatusDone);
  EXPECT_TRUE(done.data.empty());
  EXPECT_EQ(parts, 1) << "an OUT transfer is answered once";
  ASSERT_EQ(c.transfer(bulk(s, 0x01, 0, second), done, 5000), 0);
  uint32_t tag = 0;
  ASSERT_EQ(c.submit(bulk(s, 0x81, 200000), tag), 0);
  std::vector<Completion> pieces;
  do {
    pieces.emplace_back();
    ASSERT_EQ(c.reapTag(tag, pieces.back(), 5000), 0);
  } while (!pieces.back().final);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].data.size(), 65536u);
  EXPECT_FALSE(pieces[0].final);
  EXPECT_EQ(pieces[1].data.size(), 65536u);
  EXPECT_EQ(pieces[2].data.size(), 18928u);
  EXPECT_EQ(pieces[0].data + pieces[1].data + pieces[2].data, first + second);

  // The source's 200000 bytes: four segments, each with the pattern i % 63 of its own URB.
  ASSERT_EQ(c.transfer(bulk(s, 0x82, 200000), done, 5000, &parts), 0);
  EXPECT_EQ(parts, 4);
  ASSERT_EQ(done.data.size(), 200000u);
  bool pattern = true;
  for (size_t i = 0; i < done.data.size(); ++i)
    pattern = pattern && static_cast<uint8_t>(done.data[i]) == (i % 65536) % 63;
  EXPECT_TRUE(pattern);

  // A zero-length transfer still is one segment with one completion.
  ASSERT_EQ(c.transfer(bulk(s, 0x02, 0), done, 5000, &parts), 0);
  EXPECT_EQ(done.status, kStatusDone);
  EXPECT_EQ(parts, 1);

  // The device descriptor's first 8 bytes from the cache.
  ASSERT_EQ(c.getDescriptor(s.index, s.port, 1, 0, 0, 8, done), 0);
  EXPECT_EQ(done.status, kStatusDone);
  EXPECT_EQ(done.data, std::string("\x12\x01\x00\x02\xff\x00\x00\x40", 8));

  // Isochronous IN and OUT in alternate setting 1 of interface 3.
  ASSERT_EQ(c.setInterface(s.index, s.port, 3, 1, done), 0);
  ASSERT_EQ(done.status, kStatusDone) << done.detail;
  Transfer iso;
  iso.index = s.index;
  iso.port = s.port;
  iso.endpoint = 0x84;
  iso.type = kIsochronous;
  iso.packetLengths = {1024, 512, 2000};
  iso.inLength = 1024 + 512 + 2000;
  ASSERT_EQ(c.transfer(iso, done, 5000), 0);
  ASSERT_EQ(done.status, kStatusDone) << done.detail;
  ASSERT_EQ(done.packets.size(), 3u);
  EXPECT_EQ(done.packets[0].offset, 0u);
  EXPECT_EQ(done.packets[1].offset, 1024u);
  EXPECT_EQ(done.packets[2].offset, 1536u);
  EXPECT_EQ(done.packets[2].length, 1024u) << "no packet carries more than the endpoint's 1024 bytes";
  ASSERT_EQ(done.data.size(), 2560u);
  EXPECT_EQ(static_cast<uint8_t>(done.data[1024] - done.data[0]), 1) << "packed one after another";
  iso.endpoint = 0x04;
  iso.inLength = 0;
  iso.packetLengths = {100, 100, 100};
  iso.out = randomBytes(300, 3);
  ASSERT_EQ(c.transfer(iso, done, 5000), 0);
  EXPECT_EQ(done.status, kStatusDone);

  // Interrupt IN stalled by the device: status 0 without data; the halt cleared, a report comes through.
  ASSERT_EQ(c.control(controlRequest(s, {0x02, 3, 0, 0x83, 0}), done), 0);
  ASSERT_EQ(done.status, kStatusDone);
  Transfer interrupt = bulk(s, 0x83, 64);
  interrupt.type = kInterrupt;
  ASSERT_EQ(c.transfer(interrupt, done, 5000), 0);
  EXPECT_EQ(done.status, kStatusDone);
  EXPECT_TRUE(done.data.empty());
  ASSERT_EQ(c.control(controlRequest(s, {0x02, 1, 0, 0x83, 0}), done), 0);
  EXPECT_EQ(done.status, kStatusDone) << "CLEAR_FEATURE becomes a cleared halt";
  Transfer report = bulk(s, 0x03, 0, "report!!");
  report.type = kInterrupt;
  ASSERT_EQ(c.transfer(report, done, 5000), 0);
  ASSERT_EQ(c.transfer(interrupt, done, 5000), 0);
  EXPECT_EQ(done.data, "report!!");

  // Unlink: a bulk IN that the empty loopback cannot serve ends with the kernel's -ENOENT; an unknown tag is
  // answered 0/0 as well.
  ASSERT_EQ(c.submit(bulk(s, 0x81, 512), tag), 0);
  Reply reply;
  ASSERT_EQ(c.unlink(tag, reply), 0);
  EXPECT_EQ(reply.header.status, 0u);
  ASSERT_EQ(c.reapTag(tag, done, 5000), 0);
  EXPECT_EQ(done.status, kStatusError);
  EXPECT_EQ(done.detail, -2);
  ASSERT_EQ(c.unlink(0x7777, reply), 0);
  EXPECT_EQ(reply.header.status, 0u);

  // Abort: the transfer in usbfs comes back cancelled, the one queued behind it ends as gone.
  uint32_t active = 0, queued = 0;
  ASSERT_EQ(c.submit(bulk(s, 0x81, 512), active), 0);
  ASSERT_EQ(c.submit(bulk(s, 0x81, 512), queued), 0);
  ASSERT_EQ(c.abortEndpoint(s.index, s.port, 0x81, reply), 0);
  EXPECT_EQ(reply.header.status, 0u);
  Completion a, q;
  ASSERT_EQ(c.reapTag(queued, q, 5000), 0);
  ASSERT_EQ(c.reapTag(active, a, 5000), 0);
  EXPECT_EQ(q.status, kStatusGone);
  EXPECT_EQ(q.detail, 32);
  EXPECT_EQ(a.status, kStatusError);
  EXPECT_EQ(a.detail, -2);
  EXPECT_EQ(c.outstandingTransfers(), 0u);

  // Unplugged in the middle of a transfer: the client hears of it.
  ASSERT_EQ(c.submit(bulk(s, 0x81, 512), tag), 0);
  ASSERT_EQ(app.simctl("usb unplug 1").status, 0);
  PortMessage gone;
  const int heard = c.nextPortMessage(gone, 5000);
  ASSERT_EQ(heard, 0);
  EXPECT_EQ(gone.command, kDeviceGone);
  EXPECT_EQ(gone.port, s.port);

  // Plugged again, the command line's transfer reads the source.
  ASSERT_EQ(app.simctl("usb plug testdev 1").status, 0);
  const std::string command = std::string(PVZ_USBCLIENT_BINARY) + (GetParam() ? " --tls --no-verify " : " ") +
                              appAddress + " transfer 1 0x82 --in 16";
  ShellRun run;
  for (int i = 0; i < 50 && run.output.find("transfer: done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run = bed.inPeer(command);
  }
  EXPECT_NE(run.output.find("transfer: done, detail 0, 16 bytes in 1 completion\n000102030405060708090a0b0c0d0e0f"),
            std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TransferTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// CPU time spent on the processors this process may run on (the test's, the appliance's and the client's, which
// inherit its affinity), from the "cpuN" lines of /proc/stat: busy and total jiffies. Work on other processors takes
// nothing from the transfer, so it must not count.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

CpuTimes allowedCpuTimes() {
  CpuTimes times;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return times;
  FILE* file = fopen("/proc/stat", "re");
  if (!file) return times;
  char line[512];
  while (fgets(line, sizeof line, file)) {
    unsigned cpu = 0;
    unsigned long long v[8] = {};
    if (sscanf(line, "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &v[6], &v[7]) != 9 ||
        cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
      continue;
    uint64_t total = 0;
    for (unsigned long long x : v) total += x;
    times.total += total;
    times.busy += total - v[3] - v[4];  // all but idle and I/O wait
  }
  fclose(file);
  return times;
}

// How many processors this process may run on.
long allowedProcessors() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : sysconf(_SC_NPROCESSORS_ONLN);
}

// The device makes and takes 40 MB/s; through the server (which hands the next segment to the device before it
// answers the last one) a client keeping four transfers of 1 MiB under way gets at least 95% of that. The test runs
// alone (RUN_SERIAL), and each direction gets three tries: a rate measured while the processors were all busy with
// something else says nothing about the server, so only then does the test skip (the processors it may run on: other
// cores' work takes nothing from it).
TEST(TransferRate, BulkInAndOutThroughTheServerKeepTheDevicesRate) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  Session s;
  openSession(bed, false, &s);
  if (HasFatalFailure()) return;
  ASSERT_EQ(app.simctl("usb timing highspeed 40000000").status, 0);
  constexpr uint32_t kSize = 1 << 20;
  constexpr int kCount = 32;
  constexpr int kDepth = 4;
  const std::string out(kSize, 'x');
  const long processors = allowedProcessors();
  for (const bool in : {true, false}) {
    UsbClient& c = s.client;
    const Transfer t = in ? bulk(s, 0x82, kSize) : bulk(s, 0x02, 0, out);
    double best = 0, busiest = 0;
    for (int attempt = 0; attempt < 3 && best < 0.95 * 40e6; ++attempt) {
      // The device's buffer fills while nothing flows; a first transfer empties it before the clock starts.
      Completion done;
      ASSERT_EQ(c.transfer(t, done, 10000), 0);
      const CpuTimes before = allowedCpuTimes();
      const auto start = std::chrono::steady_clock::now();
      uint32_t tag = 0;
      int submitted = 0, finished = 0;
      uint64_t bytes = 0;
      for (; submitted < kDepth; ++submitted) ASSERT_EQ(c.submit(t, tag), 0);
      while (finished < kCount) {
        ASSERT_EQ(c.reap(done, 10000), 0);
        ASSERT_EQ(done.status, kStatusDone);
        bytes += in ? done.data.size() : 0;
        if (!done.final) continue;
        ++finished;
        if (!in) bytes += kSize;
        if (submitted < kCount) {
          ASSERT_EQ(c.submit(t, tag), 0);
          ++submitted;
        }
      }
      const double rate = static_cast<double>(bytes) / secondsSince(start);
      const CpuTimes after = allowedCpuTimes();
      const double busy = after.total > before.total ? static_cast<double>(after.busy - before.busy) /
                                                           static_cast<double>(after.total - before.total)
                                                     : 0;
      printf("bulk %s through the server: %.1f MB/s (device 40.0 MB/s), processors %.0f%% busy\n",
             in ? "IN" : "OUT", rate / 1e6, busy * 100);
      EXPECT_EQ(bytes, uint64_t{kSize} * kCount);
      EXPECT_LE(rate, 1.05 * 40e6) << "never faster than the device";
      if (rate > best) best = rate;
      busiest = std::max(busiest, busy);
    }
    RecordProperty(in ? "bulk_in_bytes_per_second" : "bulk_out_bytes_per_second", std::to_string(best));
    if (best < 0.95 * 40e6 && busiest > 1.0 - 0.5 / static_cast<double>(processors))
      GTEST_SKIP() << "the processors were busy with other work during every try (" << busiest * 100 << "%)";
    EXPECT_GE(best, 0.95 * 40e6) << (in ? "IN" : "OUT");
  }
}

}  // namespace
