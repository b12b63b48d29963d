// The datagram, multicast and packet operations of Connection: on loopback where the host's own network is not
// touched, in the network test bed where groups, broadcasts and link-layer frames are involved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "base/databuffer.h"
#include "base/netif.h"
#include "sockettest.h"
#include "udppeer.h"

namespace {

// A UDP socket bound to loopback, as the sending side of the tests.
struct LoopbackSender {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  LoopbackSender() {
    struct sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which port() reads back later.
    bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  ~LoopbackSender() { close(fd); }
  void sendTo(const Connection& to, size_t size) {
    std::string payload(size, 'd');
    struct sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Copied without conversion, because Connection keeps its ports in network byte order, as
    // sin_port does.
    target.sin_port = to.local.port();
    ASSERT_EQ(static_cast<ssize_t>(size),
              sendto(fd, payload.data(), size, 0, reinterpret_cast<sockaddr*>(&target), sizeof target));
  }
  uint16_t port() const {
    struct sockaddr_in self = {};
    socklen_t length = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    return self.sin_port;
  }
};

// A UDP connection bound to a free loopback port.
void openLoopback(Connection* conn) {
  ASSERT_EQ(1, conn->open(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in self = {};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(conn->fd, reinterpret_cast<sockaddr*>(&self), sizeof self));
  socklen_t length = sizeof(sockaddr_in6);
  // Stores the port chosen by the kernel in conn->local, from where LoopbackSender::sendTo takes
  // its target.
  getsockname(conn->fd, conn->local.sockAddr(), &length);
}

}  // namespace

TEST(Datagram, BufferIsTakenOverKeptOrRenewed) {
  static uint8_t borrowedBlock[8000];
  struct Case {
    const char* what;
    int capacity;  // 0: an empty buffer; -1: the borrowed block
    int length;
    int capacityAfter;
    bool storageKept;
  } cases[] = {
      {"empty", 0, 0, 4000, false},
      {"borrowed block", -1, 0, 4000, false},
      {"room for a full frame", 8000, 5000, 8000, true},
      {"less room than a frame", 4000, 2600, 4000, false},
  };
  // The third row has 8000 - 5000 = 3000 bytes free and must keep its block. The fourth has only
  // 4000 - 2600 = 1400 free, too little for a frame, so a fresh block of 4000 is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(nullptr, nullptr, -1);
    openLoopback(&conn);
    DataBuffer buffer;
    if (c.capacity < 0) {
      buffer.assign(borrowedBlock, sizeof borrowedBlock, DataBuffer::BORROW);
      buffer.length = c.length;
    } else if (c.capacity > 0) {
      ASSERT_TRUE(buffer.reserve(c.capacity));
      // Set by hand to make the buffer look partly used; no bytes are needed there.
      buffer.length = c.length;
    }
    const uint8_t* before = buffer.storage;
    LoopbackSender sender;
    sender.sendTo(conn, 100);
    EXPECT_EQ(100, conn.recv_datagram(&buffer, 100));
    EXPECT_EQ(100, buffer.length);
    EXPECT_EQ(c.capacityAfter, buffer.capacity);
    EXPECT_EQ(1, buffer.owned);
    // The datagram must start at the beginning of the block, whatever length the buffer had
    // before.
    EXPECT_EQ(buffer.storage, buffer.data);
    // Addresses are compared only for a kept block, since a new allocation may land where the
    // freed one was.
    if (c.storageKept) {
      EXPECT_EQ(before, buffer.storage);
    }
    if (c.capacity < 0) {
      EXPECT_NE(static_cast<const uint8_t*>(borrowedBlock), buffer.storage);
    }
  }
}

TEST(Datagram, SizesTimeOutAndTheSenderAsPeer) {
  Connection conn(nullptr, nullptr, -1);
  openLoopback(&conn);
  LoopbackSender sender;
  DataBuffer buffer;

  // The receive block holds 4000 bytes, and a datagram that fills it cannot be told from a
  // truncated one, so 3999 is the largest size accepted. An empty datagram is valid and gives 0,
  // not an error.
  struct Case {
    int size;
    int result;
  } cases[] = {{3999, 3999}, {4000, -1}, {0, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each size starts with an empty buffer, so no case inherits the block of the one before.
    buffer.release();
    sender.sendTo(conn, static_cast<size_t>(c.size));
    EXPECT_EQ(c.result, conn.recv_datagram(&buffer, 100));
    if (c.result < 0) {
      EXPECT_EQ(nullptr, buffer.storage) << "a datagram that filled the buffer releases it";
      EXPECT_EQ(0, buffer.capacity);
    }
  }

  // Nothing comes: -1 after the time-out, the buffer released.
  ASSERT_TRUE(buffer.reserve(4000));
  const int64_t start = nowMs();
  EXPECT_EQ(-1, conn.recv_datagram(&buffer, 20));
  // The time-out of 20 counts in units of 10 ms, which makes 200 ms; the bound leaves 10 ms for
  // timer rounding.
  EXPECT_GE(nowMs() - start, 190);
  EXPECT_EQ(nullptr, buffer.storage);

  // The last sender is the peer: an answer goes back to it.
  EXPECT_EQ(sender.port(), conn.peer.port());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), conn.peer.ip4());
  // This socket was never connected, so the answer depends on the peer stored by the last datagram
  // received. The receive that timed out in between must not have cleared it.
  EXPECT_EQ(4, conn.send_datagram("pong", 4, false));
  char got[8] = {};
  EXPECT_EQ(4, recv(sender.fd, got, sizeof got, 0));
  EXPECT_STREQ("pong", got);

  // UDP over IPv4 carries at most 65507 bytes, so the kernel refuses 70000 and the error number
  // comes back negated.
  EXPECT_EQ(-EMSGSIZE, conn.send_datagram(std::string(70000, 'x').data(), 70000, false));
}

TEST(Datagram, ConnectedSocketWritesAndNoWaitStopsWhenFull) {
  int fds[2];
  // A Unix datagram pair is used because a full queue holds up its sender, whereas UDP would drop
  // datagrams silently and never look full.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds));
  Connection conn(nullptr, nullptr, -1);
  conn.fd = fds[0];
  // No connect was made through Connection, so the state is set by hand to make send_datagram
  // write without an address.
  conn.state = Connection::STATE_CONNECTED;
  ASSERT_EQ(1, conn.set_nonblocking());
  EXPECT_EQ(5, conn.send_datagram("hello", 5, false));
  char got[8] = {};
  EXPECT_EQ(5, recv(fds[1], got, sizeof got, 0));
  EXPECT_STREQ("hello", got);

  int accepted = 0;
  // Sends until nothing more is accepted, which shows as 0. The limit of 10000 keeps the test from
  // running forever if the queue never fills.
  for (int i = 0; i < 10000; ++i) {
    int rc = conn.send_datagram("full", 4, true);
    if (rc == 0) break;
    ASSERT_EQ(4, rc);
    ++accepted;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 10000) << "noWait returned the count so far once the queue was full";

  // Without noWait the send waits until the reader makes room.
  std::thread reader([&] {
    // The pause lets the send below meet the full queue first. Draining then makes room, and
    // MSG_DONTWAIT ends the loop once the queue is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char drain[8];
    while (recv(fds[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  });
  EXPECT_EQ(4, conn.send_datagram("late", 4, false));
  // Joined before the descriptor is closed, because the thread still reads from it.
  reader.join();
  close(fds[1]);
}

TEST(Datagram, SocketOptionsAndWritev) {
  // Never opened, so there is no socket to change, and the setters answer 0 instead of the 1 they
  // give on success.
  Connection none(nullptr, nullptr, -1);
  EXPECT_EQ(0, none.set_mcast_loop_off());
  EXPECT_EQ(0, none.set_mcast_ttl(1));
  EXPECT_EQ(0, none.set_dontroute(true));

  Connection conn(nullptr, nullptr, -1);
  openLoopback(&conn);
  auto option = [&](int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected values.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(conn.fd, level, name, &value, &length);
    return value;
  };
  // Loopback of multicasts is on by default, so the 0 read afterwards comes from the call.
  EXPECT_EQ(1, option(IPPROTO_IP, IP_MULTICAST_LOOP));
  EXPECT_EQ(1, conn.set_mcast_loop_off());
  EXPECT_EQ(0, option(IPPROTO_IP, IP_MULTICAST_LOOP));
  EXPECT_EQ(1, conn.set_mcast_ttl(7));
  EXPECT_EQ(7, option(IPPROTO_IP, IP_MULTICAST_TTL));
  EXPECT_EQ(1, conn.set_dontroute(true));
  EXPECT_EQ(1, option(SOL_SOCKET, SO_DONTROUTE));
  EXPECT_EQ(1, conn.set_dontroute(false));
  EXPECT_EQ(0, option(SOL_SOCKET, SO_DONTROUTE));

  // writev goes out as one datagram on a connected socket.
  LoopbackSender sender;
  struct sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = sender.port();
  // Connecting a UDP socket sends nothing; it only fixes the destination, which writev has no
  // argument for.
  ASSERT_EQ(0, connect(conn.fd, reinterpret_cast<sockaddr*>(&target), sizeof target));
  char a[] = "one ", b[] = "two";
  struct iovec pieces[] = {{a, 4}, {b, 3}};
  EXPECT_EQ(7, conn.writev(pieces, 2));
  char got[16] = {};
  EXPECT_EQ(7, recv(sender.fd, got, sizeof got, 0));
  EXPECT_STREQ("one two", got);
}

// ---- in the network test bed ----

namespace {

// Fixture for tests that need a second host on the network. The peers stand for that host, and
// asAppliance runs the code under test on the device's side, where the interface is eth0 with the
// address 198.18.0.2.
class DatagramBed : public testing::Test {
 protected:
  void SetUp() override {
    // A host without the test bed skips these tests instead of failing them, and the peer program
    // is not built.
    if (!peers_.unavailable().empty()) GTEST_SKIP() << peers_.unavailable();
    peerProgram_ = writeUdpPeer(dir_.path());
  }
  // The peer program with its arguments; its reply lines.
  std::string peer(const std::string& arguments) {
    ShellRun run = peers_.shell(peerProgram_ + " " + arguments);
    EXPECT_EQ(0, run.status) << run.output;
    return run.output;
  }
  // The multicast groups the kernel holds on the appliance's eth0.
  std::string groups() { return runShell("ip -4 maddr show dev eth0 | grep inet").output; }

  BedPeers peers_;
  TempDir dir_;
  std::string peerProgram_;
};

// The ones' complement sum of an IPv4 header.
uint16_t headerChecksum(const uint8_t* header, size_t length) {
  uint32_t sum = 0;
  // Adds big-endian 16-bit words, so the length must be even. The checksum field has to be zero
  // while the sum is taken.
  for (size_t i = 0; i < length; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Carries have been folded back in by now: a sum of 0x1a2b3 becomes 0xa2b4, and its complement
  // 0x5d4b is the result.
  return static_cast<uint16_t>(~sum);
}

// Writes in network byte order whatever the host's own: 9999 is stored as 0x27, 0x0f.
void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// An IPv4 UDP packet from source:sourcePort to the limited broadcast address.
std::vector<uint8_t> udpBroadcastPacket(const IpAddress& source, uint16_t sourcePort, uint16_t port,
                                        const std::string& payload) {
  // 20 bytes of IPv4 header and 8 of UDP header precede the payload. The vector starts zeroed, so
  // fields not set below stay 0, among them the UDP checksum, which IPv4 reads as not computed.
  std::vector<uint8_t> packet(28 + payload.size());
  uint8_t* ip = packet.data();
  // Version 4 and a header length of five 32-bit words, that is 20 bytes.
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(packet.size()));
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  // Already in network byte order, hence copied as it is and not passed through put16.
  uint32_t from = source.ip4();
  memcpy(ip + 12, &from, 4);
  memset(ip + 16, 0xff, 4);
  // Comes after the other header fields, because the checksum covers them all.
  put16(ip + 10, headerChecksum(ip, 20));
  uint8_t* udp = ip + 20;
  put16(udp, sourcePort);
  put16(udp + 2, port);
  put16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  memcpy(udp + 8, payload.data(), payload.size());
  return packet;
}

}  // namespace

TEST_F(DatagramBed, GroupAndBroadcastBindings) {
  peers_.asAppliance([&] {
    ASSERT_EQ(1, eth0Interface.openSocket());
    const std::string groupsBefore = groups();

    Connection group(nullptr, &eth0Interface, -1);
    ASSERT_EQ(1, group.open(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(1, group.bind_mcast(4270, IpSlpGroup, false));
    EXPECT_EQ(IpSlpGroup, group.local) << "the bound address read back";
    EXPECT_EQ(htons(4270), group.local.port());
    EXPECT_NE(std::string::npos, groups().find("224.0.1.22")) << groups();
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(group.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &value, &length);
    // No setter was called here, so bind_mcast itself must have switched the loopback off.
    EXPECT_EQ(0, value);
    getsockopt(group.fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, &length);
    EXPECT_EQ(1, value);

    Connection broadcast(nullptr, &eth0Interface, -1);
    ASSERT_EQ(1, broadcast.open(AF_INET, SOCK_DGRAM, 0));
    // Taken after the group was joined, so that the comparison below shows the effect of bind_udp
    // alone.
    const std::string groupsWithOne = groups();
    ASSERT_EQ(1, broadcast.bind_udp(4271, true, true, false));
    EXPECT_EQ(IpAny, broadcast.local) << "broadcasts bind 0.0.0.0";
    EXPECT_EQ(htons(4271), broadcast.local.port());
    EXPECT_EQ(groupsWithOne, groups()) << "no group joined for broadcasts";
    getsockopt(broadcast.fd, SOL_SOCKET, SO_DONTROUTE, &value, &length);
    EXPECT_EQ(1, value);
    EXPECT_NE(groupsBefore, groupsWithOne);

    // A query to the group, answered from a unicast socket to the sender.
    Connection unicast(nullptr, &eth0Interface, -1);
    ASSERT_EQ(1, unicast.open(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(1, unicast.bind_udp(0, false, false, false));
    EXPECT_EQ(IpAddress(198, 18, 0, 2), unicast.local);
    std::string replies;
    // Runs in a thread because the peer waits for the reply that this thread still has to send.
    // The replies string is read only after the join.
    std::thread query([&] { replies = peer("224.0.1.22 4270 --text ping --source 198.18.0.1 --listen 3 --replies 1"); });
    DataBuffer buffer;
    ASSERT_EQ(4, group.recv_datagram(&buffer, 300));
    EXPECT_EQ(0, memcmp(buffer.data, "ping", 4));
    EXPECT_EQ(IpAddress(198, 18, 0, 1), group.peer);
    unicast.peer = group.peer;
    EXPECT_EQ(4, unicast.send_datagram("pong", 4, false));
    query.join();
    EXPECT_EQ("198.18.0.2 pong\n", replies);

    // Needs no thread: the peer does not listen for replies, and the kernel queues the datagram
    // until it is received below.
    peer("198.18.0.255 4271 --text all --broadcast --source 198.18.0.1 --listen 0");
    EXPECT_EQ(3, broadcast.recv_datagram(&buffer, 300));
    EXPECT_EQ(0, memcmp(buffer.data, "all", 3));
  });
}

TEST_F(DatagramBed, LinkLayerFramesBothWays) {
  const std::string log = dir_.file("tcpdump.log");
  // The option -l flushes the output line by line, so the log can be polled, and -n keeps
  // addresses and ports numeric for the comparison at the end.
  pid_t tcpdump = peers_.start({"tcpdump", "-i", "peer0", "-n", "-l", "udp port 9999"}, log);
  ASSERT_GT(tcpdump, 0);
  // Waits up to 250 * 20 ms = 5 s, because a frame sent before the capture has started would be
  // missed.
  for (int i = 0; i < 250 && readWholeFile(log).find("listening on") == std::string::npos; ++i) usleep(20000);
  ASSERT_NE(std::string::npos, readWholeFile(log).find("listening on")) << readWholeFile(log);

  peers_.asAppliance([&] {
    Connection packets(nullptr, &eth0Interface, 3);
    // With SOCK_DGRAM the kernel adds and strips the link-layer header, so the buffers begin at
    // the IP header. The protocol limits reception to IPv4.
    ASSERT_EQ(1, packets.open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
    const int index = packets.if_index();
    EXPECT_EQ(static_cast<int>(if_nametoindex("eth0")), index) << "the interface itself, not its VLAN device";
    const uint8_t everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(1, packets.bind_packet(index, MacAddress(everyone)));
    EXPECT_EQ(AF_PACKET, packets.local.family());

    std::vector<uint8_t> frame = udpBroadcastPacket(IpAddress(198, 18, 0, 2), 4068, 9999, "pvz-link");
    // The result counts the IP packet only: 28 header bytes and 8 of payload make 36.
    EXPECT_EQ(static_cast<int>(frame.size()), packets.send_link(frame.data(), static_cast<int>(frame.size()), false));

    // An IPv4 packet from the peer, as the packet socket reads it.
    peer("198.18.0.255 9998 --text frame-in --broadcast --source 198.18.0.1 --listen 0");
    DataBuffer buffer;
    bool seen = false;
    // The packet socket also sees other IPv4 traffic, so up to 20 packets are read until the right
    // one turns up.
    for (int i = 0; i < 20 && !seen; ++i) {
      int got = packets.read_packet(&buffer, 100);
      ASSERT_GT(got, 0);
      EXPECT_EQ(got, buffer.length);
      // The length is checked first, so the header bytes read after it exist. Bytes 22 and 23 hold
      // the UDP destination port behind the 20-byte IP header.
      seen = got >= 28 && buffer.data[0] == 0x45 && buffer.data[9] == IPPROTO_UDP &&
             (buffer.data[22] << 8 | buffer.data[23]) == 9998;
    }
    EXPECT_TRUE(seen);

    Connection closed(nullptr, &eth0Interface, -1);
    EXPECT_EQ(-4, closed.send_link("x", 1, false));
  });

  // Gives tcpdump up to 2 s to log the frame before it is stopped.
  for (int i = 0; i < 100 && readWholeFile(log).find("9999: UDP, length 8") == std::string::npos; ++i) usleep(20000);
  peers_.stop(tcpdump);
  EXPECT_NE(std::string::npos, readWholeFile(log).find("198.18.0.2.4068 > 255.255.255.255.9999: UDP, length 8"))
      << readWholeFile(log);
}
