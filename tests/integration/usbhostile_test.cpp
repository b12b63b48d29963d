// Hostile clients of the USB server: connections held up to the server's limit, silent ones, ones that stop in
// the middle of a request or trickle one, ones that send garbage and ones that stop reading. A well-behaved client
// must still list and import, and a client that reads slowly gets whole messages or a closed connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "usbclient.h"

namespace {

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed) { return waitForAppliancePort(bed); }

ShellRun client(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --timeout 3000 " + appAddress + " " + words);
}

// Starts pvz-usb-stress in one of its holding modes; the number of connections it holds once it says so, or -1.
int startHolder(NetnsBed& bed, TempDir& logs, const std::string& mode, int count, pid_t* pid) {
  const std::string log = logs.file(mode + ".log");
  *pid = bed.startPeer({PVZ_USBSTRESS_BINARY, "--host", appAddress, mode, std::to_string(count)}, log);
  for (int i = 0; i < 200; ++i) {
    const std::string text = readWholeFile(log);
    const size_t at = text.find("holding ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) return atoi(text.c_str() + at + 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

Appliance::Options fourPorts() {
  Appliance::Options options;
  options.model = "Maple";  // 4 physical ports: at most 9 client connections
  return options;
}

TEST(UsbHostileClients, ClientsThatSayWhoTheyAreAreHeldUpToTheLimit) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, fourPorts());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();

  TempDir logs;
  pid_t holder = -1;
  EXPECT_EQ(startHolder(bed, logs, "hold", 20, &holder), 9);
  // The tenth is closed at once, also after the grace a silent one would have.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const ShellRun refused = client(bed, "list");
  EXPECT_NE(refused.status, 0) << refused.output;
  bed.stopPeer(holder);

  ShellRun list;
  for (int i = 0; i < 50 && list.status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    list = client(bed, "list");
  }
  EXPECT_EQ(list.status, 0) << list.output;
}

TEST(UsbHostileClients, SilentCutOffAndGarbageConnectionsCannotKeepAClientOut) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, fourPorts());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();

  TempDir logs;
  pid_t garbage = -1, partial = -1, silent = -1;
  EXPECT_GE(startHolder(bed, logs, "garbage", 5, &garbage), 0);
  EXPECT_GE(startHolder(bed, logs, "partial", 4, &partial), 1);
  // Silent connections fill what is left of the limit.
  EXPECT_GE(startHolder(bed, logs, "silent", 20, &silent), 1);

  // Three seconds after it came, the oldest of those that never said who they are gives way to a new client.
  ShellRun list;
  for (int i = 0; i < 60 && list.status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    list = client(bed, "list");
  }
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("port 1 (record 0): 0525:a4a0"), std::string::npos) << list.output;
  const ShellRun import = client(bed, "import 1");
  EXPECT_NE(import.output.find("import: done"), std::string::npos) << import.output;

  bed.stopPeer(silent);
  bed.stopPeer(partial);
  bed.stopPeer(garbage);
  EXPECT_TRUE(app.running()) << app.standardError();
}

using namespace usbclient;
using Clock = std::chrono::steady_clock;

// A client on the plain port, its socket's receive buffer made small when asked (so that it fills at once when
// the client stops reading), that said who it is.
bool connectClient(NetnsBed& bed, UsbClient& client, int receiveBuffer = 0, int* descriptor = nullptr) {
  bed.onPeerThread([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDefaultPort);
    inet_pton(AF_INET, appAddress, &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || client.adopt(fd) != 0) {
      close(fd);
      return;
    }
    if (descriptor) *descriptor = fd;
  });
  VersionInfo version;
  Reply reply;
  return client.connected() && client.version(7, version, reply) == 0;
}

// The record of the device on a physical port, 0 when it is not listed.
bool findPort(UsbClient& client, uint8_t port, uint8_t* index) {
  std::vector<DeviceEntry> devices;
  Reply reply;
  if (client.deviceList(devices, reply) != 0) return false;
  for (const DeviceEntry& e : devices) {
    if (e.port != port) continue;
    *index = e.index;
    return true;
  }
  return false;
}

Transfer bulkIn(uint8_t index, uint8_t port, uint32_t length) {
  Transfer t;
  t.index = index;
  t.port = port;
  t.endpoint = 0x82;
  t.type = kBulk;
  t.inLength = length;
  return t;
}

// A client that imported the port (a test device; port 1 unless said) and submitted `count` bulk IN transfers of
// `length` bytes (1 MiB unless said) on its source endpoint, then stopped reading; their tags.
std::set<uint32_t> stopReadingWithTransfers(NetnsBed& bed, UsbClient& client, int count, uint8_t* index,
                                            int* descriptor = nullptr, uint8_t port = 1,
                                            uint32_t length = 1u << 20) {
  std::set<uint32_t> tags;
  if (!connectClient(bed, client, 4096, descriptor)) return tags;
  Reply reply;
  if (!findPort(client, port, index) || client.importPort(*index, port, "slow", reply) != 0 || !reply.ok())
    return tags;
  for (int i = 0; i < count; ++i) {
    uint32_t tag = 0;
    if (client.submit(bulkIn(*index, port, length), tag) != 0) return {};
    tags.insert(tag);
  }
  return tags;
}

// A flood of connections that never say a word, 100 a second each held 3 s, from the client's own address or from
// forty others in turn (which leaves no address more of them than another): new clients still get in, 19 lists
// in 20 at least, and a client that was connected before stays connected.
TEST(UsbHostileClients, AFloodOfSilentConnectionsKeepsNoClientOut) {
  struct Case {
    const char* name;
    int sources;  // addresses of the flood besides the client's; 0: the client's own
  } cases[] = {{"one address", 0}, {"forty addresses", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_APPLIANCE_BED(bed);
    Appliance app(bed, fourPorts());
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(waitForServer(bed)) << app.standardError();

    UsbClient before;
    ASSERT_TRUE(connectClient(bed, before));
    std::vector<std::string> flood = {"/usr/bin/python3", PVZ_SOURCE_DIR "/tests/support/silent_flood.py",
                                      appAddress, "9200", "100", "3"};
    for (int i = 0; i < c.sources; ++i) {
      const std::string source = "198.18.0." + std::to_string(10 + i);
      ASSERT_EQ(0, bed.inPeer("ip addr add " + source + "/24 dev " + bed.peerInterface()).status);
      flood.push_back(source);
    }
    TempDir logs;
    const std::string log = logs.file("flood.log");
    const pid_t flooder = bed.startPeer(flood, log);
    ASSERT_TRUE(waitFor([&] { return readWholeFile(log).find("steady") != std::string::npos; }, kHangSeconds))
        << readWholeFile(log);

    int listed = 0;
    std::string failures;
    for (int i = 0; i < 20; ++i) {
      const ShellRun list = client(bed, "list");
      if (list.status == 0 && list.output.find("port 1 (record 0): 0525:a4a0") != std::string::npos)
        ++listed;
      else
        failures += list.output;
    }
    EXPECT_GE(listed, 19) << failures;
    EXPECT_EQ(0, kill(flooder, 0)) << "the flood ended early: " << readWholeFile(log);
    uint8_t index = 0;
    EXPECT_TRUE(findPort(before, 1, &index)) << "the client connected before the flood lost its connection";
    bed.stopPeer(flooder);
    EXPECT_TRUE(app.running()) << app.standardError();
  }
}

// How a read of a given length ended: all of it came, the peer went quiet first, or the connection ended.
enum class Read { Whole, Silent, Closed };

Read readSome(int fd, void* buffer, size_t length, int timeoutMs) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < length) {
    pollfd waiting = {fd, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) <= 0) return Read::Silent;
    const ssize_t n = recv(fd, p + got, length - got, 0);
    if (n <= 0) return Read::Closed;
    got += static_cast<size_t>(n);
  }
  return Read::Whole;
}

bool readWhole(int fd, void* buffer, size_t length, int timeoutMs) {
  return readSome(fd, buffer, length, timeoutMs) == Read::Whole;
}

uint32_t wordAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The server's end of a client's connection: its state ("ESTAB", "" once there is none), the bytes it has not
// read, not sent (or not had acknowledged), and taken from the client in all.
struct ServerEnd {
  std::string state;
  long unread = -1, unsent = -1, taken = -1;
};

// The kernel's numbers of the TCP states, named as ss names them.
std::string stateName(int state) {
  static const char* const names[] = {"",          "ESTAB",  "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",
                                      "TIME-WAIT", "UNCONN", "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
  return state > 0 && state < 12 ? names[state] : "state " + std::to_string(state);
}

// Asks the appliance namespace's kernel directly about the server's ends of the test's connections: quick enough
// to look right after each operation, where ss in a process of its own takes long on a busy machine.
class ServerEnds {
 public:
  explicit ServerEnds(NetnsBed& bed) {
    bed.onAppThread([&] {
      fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      interface_ = if_nametoindex(bed.applianceInterface().c_str());
    });
  }
  ~ServerEnds() {
    if (fd_ >= 0) close(fd_);
  }
  ServerEnds(const ServerEnds&) = delete;
  ServerEnds& operator=(const ServerEnds&) = delete;

  ServerEnd of(int clientFd) {
    ServerEnd end;
    sockaddr_in local = {}, remote = {};
    socklen_t size = sizeof local;
    if (fd_ < 0 || getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return end;
    size = sizeof remote;
    if (getpeername(clientFd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) return end;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask = {};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    // Also finds an IPv6 socket of a server listening for both families (its addresses mapped).
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    // Seen from the server: its own address and port are the source.
    ask.request.id.idiag_sport = remote.sin_port;
    ask.request.id.idiag_dport = local.sin_port;
    memcpy(ask.request.id.idiag_src, &remote.sin_addr, sizeof remote.sin_addr);
    memcpy(ask.request.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
    // The server's sockets are bound to its interface: the lookup must name it.
    ask.request.id.idiag_if = interface_;
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::lock_guard<std::mutex> one(lock_);
    if (send(fd_, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return end;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = recv(fd_, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got < static_cast<ssize_t>(sizeof *header) || !NLMSG_OK(header, static_cast<size_t>(got))) return end;
    // No such connection (an error answer) leaves the state empty.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return end;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Without the connection the lookup finds the listener.
    if (found->id.idiag_dport != local.sin_port) return end;
    end.state = stateName(found->idiag_state);
    end.unread = found->idiag_rqueue;
    end.unsent = found->idiag_wqueue;
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *found));
    for (auto* attribute =
             reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(found) + NLMSG_ALIGN(sizeof *found));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
      if (attribute->rta_type != INET_DIAG_INFO) continue;
      tcp_info info = {};
      memcpy(&info, RTA_DATA(attribute), std::min<size_t>(RTA_PAYLOAD(attribute), sizeof info));
      end.taken = static_cast<long>(info.tcpi_bytes_received);
    }
    return end;
  }

 private:
  int fd_ = -1;
  unsigned interface_ = 0;
  std::mutex lock_;  // one question and its answer at a time
};

// Waits until the server's writes to a client that stopped reading wait for it: what the server has not had
// acknowledged stays the same over a few looks in a row.
bool waitUntilWritesWait(ServerEnds& ends, int clientFd) {
  long last = -1;
  int same = 0;
  return waitFor(
      [&] {
        const long unsent = ends.of(clientFd).unsent;
        same = unsent > 0 && unsent == last ? same + 1 : 0;
        last = unsent;
        return same >= 3;
      },
      60);
}

// Nothing the server does for one client waits for another that stopped reading: such a wait would end only when
// the server gives up on that client (its write has had its time), which ends the server's side of its connection
// before the waiting operation goes on. Empty while that connection is still held; what was held up otherwise.
std::string heldUpBehind(ServerEnds& ends, int stuckFd, const std::string& operation) {
  const std::string state = ends.of(stuckFd).state;
  if (state == "ESTAB") return "";
  return operation +
         ": held up until the server gave up on the client that stopped reading (its end of that "
         "connection: " +
         (state.empty() ? std::string("gone") : state) + ")";
}

// The simulated host completes transfers at once or at the pace of a real bus: either way the client that stops
// reading finds, once it reads again, whole messages up to all of them, or whole messages up to the end of the
// connection; never a message cut off on a connection that stays open and silent.
class SlowReader : public ::testing::TestWithParam<const char*> {};

TEST_P(SlowReader, GetsWholeMessagesOrAClosedConnection) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  if (*GetParam()) {
    ASSERT_EQ(app.simctl(std::string("usb timing ") + GetParam()).status, 0);
  }

  UsbClient slow;
  uint8_t index = 0;
  int fd = -1;
  const std::set<uint32_t> tags = stopReadingWithTransfers(bed, slow, 8, &index, &fd);
  ASSERT_EQ(tags.size(), 8u);
  // Longer than the server waits for one write to a client.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const std::string keepAlive("\0\0\0\0\0\0\0\x10\0\0\0\x63\0\0\0\x04\0\0\0\x2a", 20);
  const bool sent = send(fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(keepAlive.size());

  // Every message is whole and in step, up to all of them with the keep-alive's answer, or up to the end of the
  // connection.
  int finals = 0, parts = 0;
  bool answered = false;
  Read last = Read::Whole;
  size_t received = 0;
  std::vector<uint8_t> payload;
  while (!(finals == 8 && answered)) {
    uint8_t head[24];
    last = readSome(fd, head, sizeof head, 12000);
    if (last != Read::Whole) break;
    received += sizeof head;
    const uint32_t command = wordAt(head + 4), tag = wordAt(head + 8), length = wordAt(head + 12);
    if (command == 0x1010) {
      ASSERT_TRUE(sent);
      ASSERT_EQ(tag, 0x63u) << "after " << parts << " parts and " << finals << " completions";
      ASSERT_EQ(length, 4u);
      answered = true;
    } else {
      ASSERT_TRUE(command == 0x101c || command == 0x1008)
          << "a header out of step after " << parts << " parts and " << finals << " completions: command 0x"
          << std::hex << command;
      ASSERT_EQ(tags.count(tag), 1u) << "after " << parts << " parts and " << finals << " completions";
      ASSERT_LE(length, 65536u);
      (command == 0x1008 ? finals : parts) += 1;
    }
    payload.resize(length);
    if (length == 0) continue;
    last = readSome(fd, payload.data(), length, 12000);
    if (last != Read::Whole) break;
    received += length;
  }
  EXPECT_NE(last, Read::Silent) << "the connection is open and silent inside a message after " << received
                                << " bytes, " << parts << " parts and " << finals << " completions";
  EXPECT_TRUE((finals == 8 && answered) || last == Read::Closed)
      << "the connection is open with " << finals << " completions and " << (answered ? "" : "no ")
      << "keep-alive answer";
  EXPECT_TRUE(app.running()) << app.standardError();
}

// "" leaves the simulated host's own timing.
INSTANTIATE_TEST_SUITE_P(UsbHostileClients, SlowReader, ::testing::Values("instant", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? info.param : "BusTiming");
                         });

// The same over TLS, with more transfers than the socket buffers of both ends hold: the client that reads again
// gets whole completions up to all of them or up to the end of the connection, never a silent connection.
TEST(UsbHostileClients, SlowTlsReaderGetsWholeMessagesOrAClosedConnection) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, kDefaultTlsPort)) << app.standardError();
  ASSERT_EQ(app.simctl("usb timing instant").status, 0);

  UsbClient slow;
  bed.onPeerThread([&] {
    TlsOptions options;
    options.enabled = true;
    options.noVerify = true;
    slow.connectTo(appAddress, kDefaultTlsPort, options);
  });
  ASSERT_TRUE(slow.connected()) << slow.tlsFailure();
  VersionInfo version;
  Reply reply;
  ASSERT_EQ(slow.version(7, version, reply), 0);
  uint8_t index = 0;
  ASSERT_TRUE(findPort(slow, 1, &index));
  ASSERT_EQ(slow.importPort(index, 1, "slow", reply), 0);
  ASSERT_TRUE(reply.ok());
  const int count = 40;
  for (int i = 0; i < count; ++i) {
    uint32_t tag = 0;
    ASSERT_EQ(slow.submit(bulkIn(index, 1, 1u << 20), tag), 0);
  }
  // Longer than the server waits for one write to a client.
  std::this_thread::sleep_for(std::chrono::seconds(15));

  int finals = 0, parts = 0, result = 0;
  while (finals < count) {
    Completion completion;
    result = slow.reap(completion, 12000);
    if (result != 0) break;
    (completion.final ? finals : parts) += 1;
  }
  EXPECT_NE(result, -ETIMEDOUT) << "the connection is open and silent after " << parts << " parts and " << finals
                                << " completions";
  EXPECT_TRUE(app.running()) << app.standardError();
}

// One client stops reading with 40 transfers outstanding on port 1; another takes port 1 over while a third asks
// for port 1's owner and a device leaves port 2. None of them waits for the client that does not read: message 17
// of the take-over goes out from that client's own task.
TEST(UsbHostileClients, AClientThatStopsReadingHoldsUpOnlyMessagesToItself) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  ASSERT_EQ(app.simctl("usb timing instant").status, 0);

  ServerEnds ends(bed);
  UsbClient stuck, taker, asker;
  uint8_t index = 0;
  int stuckFd = -1, takerFd = -1;
  ASSERT_EQ(stopReadingWithTransfers(bed, stuck, 40, &index, &stuckFd).size(), 40u);
  ASSERT_TRUE(connectClient(bed, taker, 0, &takerFd));
  ASSERT_TRUE(connectClient(bed, asker));
  uint8_t second = 0;
  ASSERT_TRUE(findPort(asker, 2, &second));
  ASSERT_TRUE(waitUntilWritesWait(ends, stuckFd)) << "the stuck client's socket buffers never filled";

  // Bounds far above any wait but the server's give-up: they end a hang, not a slow answer.
  const int hang = 30000;
  const long takenBefore = ends.of(takerFd).taken;
  Reply takeOverReply;
  int takeOverResult = -1;
  std::string takeOverHeld;
  std::thread takeOver([&] {
    taker.setTimeoutMs(hang);
    takeOverResult = taker.importPort(index, 1, "taker", takeOverReply);
    takeOverHeld =
        heldUpBehind(ends, stuckFd, "the take-over (message 17 to the stuck client goes out from its own task)");
  });
  // The owner is asked for while the take-over is under way: once the server has read its request.
  EXPECT_TRUE(waitFor(
      [&] {
        const ServerEnd end = ends.of(takerFd);
        return end.taken > takenBefore && end.unread == 0;
      },
      30));

  OwnerInfo owner;
  Reply reply;
  asker.setTimeoutMs(hang);
  EXPECT_EQ(asker.portOwner(index, 1, owner, reply), 0);
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(heldUpBehind(ends, stuckFd, "command 26 on the stuck client's port"), "");

  ASSERT_EQ(app.simctl("usb unplug 2").status, 0);
  uint8_t ignored = 0;
  EXPECT_TRUE(waitFor([&] { return !findPort(asker, 2, &ignored); }, hang / 1000));
  EXPECT_EQ(heldUpBehind(ends, stuckFd, "an unplug of another port, seen in the device list"), "");

  takeOver.join();
  EXPECT_EQ(takeOverResult, 0);
  EXPECT_TRUE(takeOverReply.ok());
  EXPECT_EQ(takeOverHeld, "");
  EXPECT_TRUE(app.running()) << app.standardError();
}

// Clients that import, queue a transfer of 16 MiB and never read again are given up on once a write to them has
// had its time, and reset: the kernel drops what they never took instead of keeping it behind their shut window
// for as long as they answer its probes, after the program has let the connections go. One transfer each: the
// server reads its request whole before anything comes back, so nothing of the client's is left unread, which
// would make any close a reset.
TEST(UsbHostileClients, ClientsThatNeverReadAgainAreResetAndLeaveNothingInTheKernel) {
  REQUIRE_APPLIANCE_BED(bed);
  constexpr int kClients = 8;
  std::string devices;
  for (int port = 1; port <= kClients; ++port) devices += (port > 1 ? ",testdev@" : "testdev@") + std::to_string(port);
  Appliance::Options options;
  options.startDevices = devices.c_str();
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  ASSERT_EQ(app.simctl("usb timing instant").status, 0);

  UsbClient clients[kClients];
  for (int i = 0; i < kClients; ++i) {
    uint8_t index = 0;
    ASSERT_EQ(stopReadingWithTransfers(bed, clients[i], 1, &index, nullptr, static_cast<uint8_t>(i + 1), 16u << 20)
                  .size(),
              1u)
        << "the client of port " << i + 1;
  }
  const std::string server = "sport = :" + std::to_string(kDefaultPort);
  int holding = 0;
  ASSERT_TRUE(waitForWithin([&] { return bed.unsentInApp(server, "", &holding) > 0; }, 60))
      << "the clients' connections never filled";
  long unsent = -1;
  EXPECT_TRUE(waitForWithin([&] { return (unsent = bed.unsentInApp(server, "", &holding)) == 0; }, 90))
      << unsent << " bytes unsent on " << holding << " connections:\n"
      << bed.inApp("ss -tanH '( " + server + " )'").output;
  EXPECT_TRUE(app.running()) << app.standardError();
}

// True once the client's device list shows a device on the port (listed) or none, polled; false when that does
// not happen within a bound far above any wait but the server's give-up on a client.
bool untilListed(UsbClient& client, uint8_t port, bool listed) {
  uint8_t ignored = 0;
  return waitFor([&] { return findPort(client, port, &ignored) == listed; }, 30);
}

// The device of a client that stops reading leaves. Device discovery never waits for that client: the unplug
// and the plugs and unplugs of other ports after it reach the device list while the server still holds the
// client. The client, once it reads again, finds its stream in step and message 17 after the completions it was
// sent: no completion follows it.
TEST(UsbHostileClients, UnplugOfAStuckClientsDeviceHoldsUpNoDiscovery) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  ASSERT_EQ(app.simctl("usb timing instant").status, 0);

  ServerEnds ends(bed);
  UsbClient stuck, asker;
  uint8_t index = 0;
  int fd = -1;
  const std::set<uint32_t> tags = stopReadingWithTransfers(bed, stuck, 40, &index, &fd);
  ASSERT_EQ(tags.size(), 40u);
  ASSERT_TRUE(connectClient(bed, asker));
  asker.setTimeoutMs(30000);
  uint8_t second = 0;
  ASSERT_TRUE(findPort(asker, 2, &second));
  ASSERT_TRUE(waitUntilWritesWait(ends, fd)) << "the stuck client's socket buffers never filled";

  ASSERT_EQ(app.simctl("usb unplug 1").status, 0);
  EXPECT_TRUE(untilListed(asker, 1, false));
  EXPECT_EQ(heldUpBehind(ends, fd, "the stuck client's device, gone from the list"), "");
  ASSERT_EQ(app.simctl("usb unplug 2").status, 0);
  EXPECT_TRUE(untilListed(asker, 2, false));
  EXPECT_EQ(heldUpBehind(ends, fd, "an unplug of another port after it"), "");
  ASSERT_EQ(app.simctl("usb plug keyboard 2").status, 0);
  EXPECT_TRUE(untilListed(asker, 2, true));
  EXPECT_EQ(heldUpBehind(ends, fd, "a plug into another port after it"), "");

  // Submissions the server had not read yet when the device left are refused (3/19) after message 17; nothing
  // else about the device may follow it.
  int completions = 0;
  bool told = false;
  for (;;) {
    // Message 17 has a 16-byte header, a completion 24 bytes; both start alike.
    uint8_t head[24];
    if (!readWhole(fd, head, 16, told ? 1000 : 12000)) break;
    const uint32_t command = wordAt(head + 4), length = wordAt(head + 12);
    if (command == 17) {
      ASSERT_FALSE(told) << "message 17 twice";
      ASSERT_EQ(length, 2u);
      uint8_t address[2];
      ASSERT_TRUE(readWhole(fd, address, 2, 1000));
      EXPECT_EQ(address[0], index);
      EXPECT_EQ(address[1], 1);
      told = true;
      continue;
    }
    ASSERT_TRUE(command == 0x101c || command == 0x1008)
        << "a header out of step after " << completions << " completions: command 0x" << std::hex << command;
    ASSERT_EQ(tags.count(wordAt(head + 8)), 1u) << "after " << completions << " completions";
    ASSERT_LE(length, 65536u);
    if (!readWhole(fd, head + 16, 8, 12000)) break;
    const uint32_t status = wordAt(head + 16), detail = wordAt(head + 20);
    if (told) {
      ASSERT_TRUE(command == 0x1008 && status == 3 && detail == 19 && length == 0)
          << "after message 17: command 0x" << std::hex << command << " status " << status << " detail " << detail
          << " length " << length;
    }
    std::vector<uint8_t> payload(length);
    if (length > 0 && !readWhole(fd, payload.data(), length, 12000)) break;
    ++completions;
  }
  // Its task was in the middle of a completion when the device left: the connection stays, message 17 follows.
  EXPECT_TRUE(told) << "message 17, after " << completions << " completions";
  EXPECT_TRUE(app.running()) << app.standardError();
}

// Clients that send a request a byte every 2.5 s, each byte well within the server's wait for the next piece (10 s):
// the request's head, or its payload after a head sent whole. The server ends each once that part of the request
// has had its time in all (a trickle of the whole request would take over 45 s), and answers another client
// meanwhile.
struct Trickle {
  const char* name;
  std::string request;
  size_t whole;  // bytes sent at once before the trickle
};

const Trickle TRICKLED_HEAD = {"Head", encodeRequest(0, kKeepAlive, 0x63, std::string("\0\0\0\x2a", 4)), 0};
// A device list with a port key block of one entry: 26 bytes of payload.
const Trickle TRICKLED_PAYLOAD = {"Payload", encodeRequest(0, kDeviceList, 0x64, "QZv\x01" + std::string(22, '\x01')),
                                  kRequestHeaderSize};

class TricklingClient : public ::testing::TestWithParam<const Trickle*> {};

TEST_P(TricklingClient, IsEndedByTheRequestsBoundInAll) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();

  const Trickle& trickle = *GetParam();
  ASSERT_GT((trickle.request.size() - trickle.whole) * 2.5, 45.0) << "a trickle that outlasts the wait below";
  UsbClient trickler;
  int fd = -1;
  ASSERT_TRUE(connectClient(bed, trickler, 0, &fd));

  std::atomic<int> sent{0};
  double closedAfter = -1;
  bool answered = false;
  std::thread sender([&] {
    const Clock::time_point start = Clock::now();
    if (trickle.whole > 0 &&
        send(fd, trickle.request.data(), trickle.whole, MSG_NOSIGNAL) == static_cast<ssize_t>(trickle.whole))
      sent = static_cast<int>(trickle.whole);
    while (secondsSince(start) < 45) {
      const size_t next = static_cast<size_t>(sent.load());
      if (next < trickle.request.size() && send(fd, trickle.request.data() + next, 1, MSG_NOSIGNAL) == 1) ++sent;
      // The end of the connection: a read that returns 0 or fails, never a quiet spell.
      pollfd readable = {fd, POLLIN, 0};
      if (poll(&readable, 1, 2500) != 1) continue;
      char byte;
      if (recv(fd, &byte, 1, 0) <= 0) {
        closedAfter = secondsSince(start);
      } else {
        answered = true;
      }
      return;
    }
  });
  // Another client is served while the trickle goes on.
  for (int i = 0; i < 400 && sent.load() < static_cast<int>(trickle.whole) + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ShellRun list = client(bed, "list");
  EXPECT_EQ(list.status, 0) << list.output;
  sender.join();

  EXPECT_FALSE(answered) << "the whole request came through, " << sent << " bytes";
  EXPECT_GE(closedAfter, 0) << "the connection is still open after 45 s and " << sent << " bytes";
  // Not before the server's bound: it was ended by it, not by something else.
  if (closedAfter >= 0) {
    EXPECT_GT(closedAfter, 9.0);
  }
  EXPECT_TRUE(app.running()) << app.standardError();
}

INSTANTIATE_TEST_SUITE_P(UsbHostileClients, TricklingClient, ::testing::Values(&TRICKLED_HEAD, &TRICKLED_PAYLOAD),
                         [](const ::testing::TestParamInfo<const Trickle*>& info) { return info.param->name; });

// What came back to a client that floods the server with transfers, counted by a thread that reads everything.
struct FloodAnswers {
  std::atomic<int> refused{0};  // final completions 3/-ENOMEM
  std::atomic<int> finals{0};   // other final completions
  std::atomic<int> parts{0};
  std::atomic<bool> keptAlive{false};  // the keep-alive sent after the flood was answered
  std::atomic<bool> outOfStep{false};
};

void readFloodAnswers(int fd, FloodAnswers* answers) {
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t head[24];
    if (readSome(fd, head, sizeof head, 120000) != Read::Whole) return;
    const uint32_t command = wordAt(head + 4), length = wordAt(head + 12), status = wordAt(head + 16),
                   detail = wordAt(head + 20);
    if (length > 65536) {
      answers->outOfStep = true;
      return;
    }
    payload.resize(length);
    if (length > 0 && readSome(fd, payload.data(), length, 120000) != Read::Whole) return;
    if (command == 0x1010) {
      answers->keptAlive = true;
    } else if (command == 0x101c) {
      ++answers->parts;
    } else if (command == 0x1008 && status == 3 && detail == static_cast<uint32_t>(-ENOMEM)) {
      ++answers->refused;
    } else if (command == 0x1008) {
      ++answers->finals;
    } else {
      answers->outOfStep = true;
      return;
    }
  }
}

// One client imports port 1 and sends 60,000 requests for bulk IN transfers of 16 MiB on the source endpoint (1.7 MB
// of requests) while it reads whatever comes back. The server queues what one client may hold and answers the rest
// at once as usbfs answers a submission beyond its memory: the program stays small while the client floods it, and
// once the client has gone its memory is back near where it was.
TEST(UsbHostileClients, AClientQueueingTransfersWithoutEndGetsTheExcessRefused) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});  // a Juniper
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed)) << app.standardError();
  ASSERT_NE(std::string::npos, readWholeFile("/proc/" + std::to_string(app.pid()) + "/cmdline").find("pvz-sim"))
      << "the appliance's process id is the program's own";

  UsbClient flooder;
  int fd = -1;
  ASSERT_TRUE(connectClient(bed, flooder, 0, &fd));
  uint8_t index = 0;
  Reply reply;
  ASSERT_TRUE(findPort(flooder, 1, &index));
  ASSERT_EQ(flooder.importPort(index, 1, "flood", reply), 0);
  ASSERT_TRUE(reply.ok());
  const long before = statusKb(app.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  constexpr int kRequests = 60000;
  std::string requests;
  usbclient::UrbHeader urb;
  urb.index = index;
  urb.port = 1;
  urb.endpoint = 0x82;
  urb.type = kBulk;
  urb.inLength = 16u << 20;
  const std::string urbHeader = usbclient::encodeUrbHeader(urb);
  for (int i = 0; i < kRequests; ++i) requests += usbclient::encodeRequest(0, kSubmitUrb, 0x10000u + i, urbHeader);
  requests += usbclient::encodeRequest(0, kKeepAlive, 0x63, std::string("\0\0\0\x2a", 4));
  ASSERT_GT(requests.size(), 1600000u);

  FloodAnswers answers;
  std::thread reader(readFloodAnswers, fd, &answers);
  size_t sent = 0;
  while (sent < requests.size()) {
    const ssize_t n = send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The client's socket does not wait by itself; the server takes the requests at its own pace.
      pollfd writable = {fd, POLLOUT, 0};
      if (poll(&writable, 1, 60000) != 1) break;
      continue;
    }
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, requests.size());
  const Clock::time_point start = Clock::now();
  while (!answers.keptAlive && !answers.outOfStep && secondsSince(start) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long flooded = statusKb(app.pid(), "VmRSS"), peak = statusKb(app.pid(), "VmHWM");
  EXPECT_TRUE(answers.keptAlive) << "every request read and answered in order";
  EXPECT_FALSE(answers.outOfStep);
  EXPECT_GT(answers.refused.load(), kRequests * 9 / 10) << "refused at once";
  // What was queued runs.
  while (answers.parts == 0 && answers.finals == 0 && !answers.outOfStep && secondsSince(start) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(answers.parts.load(), 0) << "the first transfer runs";
  EXPECT_LT(peak, 64 * 1024) << "kB resident at the peak, " << before << " kB before, " << flooded
                             << " kB after the flood";

  // The client goes with its transfers still queued.
  shutdown(fd, SHUT_RDWR);
  reader.join();
  flooder.close();
  long after = statusKb(app.pid(), "VmRSS");
  for (int i = 0; i < 200 && after > before + 4 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = statusKb(app.pid(), "VmRSS");
  }
  EXPECT_LE(after, before + 4 * 1024) << "kB resident once the client has gone, " << before << " kB before it came";
  EXPECT_TRUE(app.running()) << app.standardError();
}

}  // namespace
