#include "base/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"
#include "sockettest.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    setRootPrefix(root_.path());
    ASSERT_EQ(0, mkdir(root_.file("var").c_str(), 0755));
  }
  void TearDown() override { setRootPrefix(unitTestRoot()); }
  TempDir root_;
};

bool isSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A connected stream pair whose first end is the connection's descriptor.
struct StreamPair {
  Connection conn{nullptr, nullptr, -1};
  int peer = -1;
  StreamPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    conn.fd = fds[0];
    peer = fds[1];
  }
  ~StreamPair() {
    if (peer >= 0) close(peer);
  }
};

// Fills the connection's send path until the kernel takes no more.
void fillUp(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  while (send(fd, block, sizeof block, MSG_NOSIGNAL) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

}  // namespace

using UnixSocketTest = RootedTest;

TEST_F(UnixSocketTest, GeneratedNamesCountUpAndReplaceALeftOverOnce) {
  Connection first(nullptr, nullptr, -1);
  Connection second(nullptr, nullptr, -1);
  // A left-over file with the next name: the bind removes it once and takes the name.
  Connection probe(nullptr, nullptr, -1);
  ASSERT_EQ(1, probe.open_unix(nullptr));
  sockaddr_un bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(0, getsockname(probe.fd, reinterpret_cast<sockaddr*>(&bound), &length));
  const std::string prefix = root_.file("var/unixsock_") + std::to_string(getpid()) + "-";
  const std::string probeName = bound.sun_path;
  ASSERT_EQ(0u, probeName.find(prefix)) << probeName;
  const int n = std::stoi(probeName.substr(prefix.size()));

  ASSERT_TRUE(writeWholeFile(prefix + std::to_string(n + 1), "stale"));
  EXPECT_EQ(1, first.open_unix(nullptr));
  EXPECT_TRUE(isSocket(prefix + std::to_string(n + 1)));
  EXPECT_EQ(1, second.open_unix(nullptr));
  EXPECT_TRUE(isSocket(prefix + std::to_string(n + 2)));
  EXPECT_EQ(AF_UNIX, first.family);
  EXPECT_EQ(SOCK_DGRAM, first.type);

  // The bound path stays when the connection closes.
  EXPECT_EQ(1, first.close());
  EXPECT_TRUE(isSocket(prefix + std::to_string(n + 1)));
}

TEST_F(UnixSocketTest, ClientReachesServerAndARefusedConnectLeavesThePathAlone) {
  Connection server(nullptr, nullptr, -1);
  ASSERT_EQ(1, server.open_unix("/var/server.sock"));
  Connection client(nullptr, nullptr, -1);
  ASSERT_EQ(1, client.open_unix(nullptr));
  ASSERT_EQ(1, client.connect_unix("/var/server.sock"));
  ASSERT_EQ(4, send(client.fd, "ping", 4, 0));
  char got[8] = {};
  EXPECT_EQ(1, server.wait4read(100, nullptr, true));
  EXPECT_EQ(4, recv(server.fd, got, sizeof got, 0));
  EXPECT_STREQ("ping", got);

  // A server that went away: the connect fails, and its path is not ours to delete.
  server.close();
  Connection late(nullptr, nullptr, -1);
  ASSERT_EQ(1, late.open_unix(nullptr));
  EXPECT_EQ(0, late.connect_unix("/var/server.sock"));
  EXPECT_TRUE(isSocket(root_.file("var/server.sock")));
}

TEST_F(UnixSocketTest, OverlongPathsAreRefusedBeforeTheFileSystem) {
  Connection client(nullptr, nullptr, -1);
  ASSERT_EQ(1, client.open_unix(nullptr));
  // 106 characters with the root in front: past what a local socket address holds with room to spare.
  std::string deep = "/var/" + std::string(106 - root_.path().size() - 5, 'x');
  ASSERT_EQ(106u, root_.path().size() + deep.size());
  ASSERT_TRUE(writeWholeFile(rootPath(deep), "not a socket"));
  EXPECT_EQ(0, client.connect_unix(deep.c_str()));
  EXPECT_EQ("not a socket", readWholeFile(rootPath(deep)));

  Connection tooLong(nullptr, nullptr, -1);
  std::string name = "/var/" + std::string(120, 'y');
  EXPECT_EQ(0, tooLong.open_unix(name.c_str()));
  EXPECT_EQ(-1, tooLong.fd);
}

TEST(ConnectionTest, OpenCloseAndStateWithoutADescriptor) {
  Connection conn(nullptr, nullptr, -1);
  EXPECT_EQ(-1, conn.fd);
  EXPECT_FALSE(conn.local.isSet());
  EXPECT_FALSE(conn.local.isV6());
  EXPECT_EQ(0, conn.close());

  ASSERT_EQ(1, conn.open(AF_INET6, SOCK_STREAM, 0));
  EXPECT_EQ(AF_INET6, conn.family);
  EXPECT_EQ(SOCK_STREAM, conn.type);
  EXPECT_TRUE(fcntl(conn.fd, F_GETFD) & FD_CLOEXEC);
  // Opening again closes the old descriptor first.
  const int before = countOpenDescriptors();
  ASSERT_EQ(1, conn.open(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(AF_INET, conn.family);
  EXPECT_EQ(before, countOpenDescriptors());
  EXPECT_EQ(1, conn.close());
  EXPECT_EQ(-1, conn.fd);
  EXPECT_EQ(Connection::STATE_IDLE, conn.state);

  int err = 0;
  EXPECT_EQ(0, conn.wait4read(0, &err, true));
  EXPECT_EQ(Connection::ERR_NO_DESCRIPTOR, err);
  err = 0;
  EXPECT_EQ(0, conn.wait4write(0, &err, true));
  EXPECT_EQ(Connection::ERR_NO_DESCRIPTOR, err);
}

TEST(ConnectionTest, TcpOptions) {
  Connection conn(nullptr, nullptr, -1);
  ASSERT_EQ(1, conn.open(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(1, conn.set_reuseaddr());
  EXPECT_EQ(1, conn.set_nagleon());
  int on = 0;
  socklen_t length = sizeof on;
  ASSERT_EQ(0, getsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &on, &length));
  EXPECT_EQ(1, on);
  EXPECT_EQ(1, conn.set_maxseg(1000));
  EXPECT_EQ(1000, conn.get_maxseg());
  EXPECT_EQ(1, conn.set_nonblocking());
  EXPECT_TRUE(fcntl(conn.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(1, conn.set_blocking());
  EXPECT_FALSE(fcntl(conn.fd, F_GETFL) & O_NONBLOCK);

  // Options on a descriptor that is not a TCP socket fail.
  Connection datagram(nullptr, nullptr, -1);
  ASSERT_EQ(1, datagram.open(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(-1, datagram.get_maxseg());
  EXPECT_EQ(0, datagram.set_nagleon());
  EXPECT_EQ(0, datagram.listen(4));
  EXPECT_EQ(Connection::STATE_IDLE, datagram.state);
}

TEST(ConnectionTest, ListenAcceptAndConnectOnLoopback) {
  Connection listener(nullptr, nullptr, -1);
  ASSERT_EQ(1, listener.open(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(1, listener.bind(0, true, 0));
  EXPECT_EQ(AF_INET, listener.local.family());
  const int port = ntohs(listener.local.port());
  ASSERT_GT(port, 0);
  ASSERT_EQ(1, listener.listen(4));
  EXPECT_EQ(Connection::STATE_LISTENING, listener.state);

  Connection client(nullptr, nullptr, -1);
  ASSERT_EQ(1, client.open(AF_INET, SOCK_STREAM, 0));
  client.peer = IpAddress("127.0.0.1");
  client.peer.setPort(htons(static_cast<uint16_t>(port)));
  ASSERT_EQ(1, client.connect(100));
  EXPECT_EQ(Connection::STATE_CONNECTED, client.state);
  // The attempt ran on a non-blocking socket; the caller's blocking mode is back.
  EXPECT_FALSE(fcntl(client.fd, F_GETFL) & O_NONBLOCK);

  Connection accepted(nullptr, nullptr, -1);
  ASSERT_EQ(1, accepted.accept(listener.fd));
  EXPECT_EQ(AF_INET, accepted.family);
  EXPECT_EQ(IpAddress("127.0.0.1"), accepted.peer);
  EXPECT_EQ(IpAddress("127.0.0.1"), accepted.local);
  EXPECT_EQ(port, ntohs(accepted.local.port()));
  IpAddress local;
  EXPECT_EQ(1, accepted.local_addr(&local));
  EXPECT_EQ(IpAddress("127.0.0.1"), local);

  // A refused connect fails at once with the kernel's reason, not at its (long) time-out.
  Connection refused(nullptr, nullptr, -1);
  ASSERT_EQ(1, refused.open(AF_INET, SOCK_STREAM, 0));
  refused.peer = IpAddress("127.0.0.1");
  refused.peer.setPort(htons(static_cast<uint16_t>(freeTcpPort())));
  const int64_t begin = nowMs();
  EXPECT_EQ(0, refused.connect(3000));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_LT(nowMs() - begin, 15000);
  EXPECT_EQ(Connection::STATE_IDLE, refused.state);
}

// Data that a wait which is to end on its own time must not wait for: it comes long after the wait's bound.
constexpr int lateDataMs = 20000;

TEST(ConnectionTest, ZeroTimeWaits) {
  StreamPair pair;
  ASSERT_GE(pair.peer, 0);
  int err = 0;
  {
    LateAction data(lateDataMs, [&] { (void)!write(pair.peer, "l", 1); });
    const int64_t begin = nowMs();
    EXPECT_EQ(0, pair.conn.wait4read(0, &err, true));
    EXPECT_EQ(Connection::ERR_TIMEOUT, err);
    EXPECT_EQ(Connection::IO_TIMEOUT, pair.conn.ioStatus);
    EXPECT_LT(nowMs() - begin, 10000) << "a zero-time wait does not wait for data";
    ASSERT_TRUE(data.cancel()) << "the zero-time wait waited for data";
  }

  // A zero-time check never reports "not writable".
  fillUp(pair.conn.fd);
  pair.conn.ioStatus = Connection::IO_NONE;
  err = 0;
  EXPECT_EQ(1, pair.conn.wait4write(0, &err, true));
  EXPECT_EQ(Connection::ERR_TIMEOUT, err);
  EXPECT_EQ(Connection::IO_TIMEOUT, pair.conn.ioStatus);
  // With time to wait, a full socket is a time-out.
  err = 0;
  EXPECT_EQ(0, pair.conn.wait4write(20, &err, true));
  EXPECT_EQ(Connection::ERR_TIMEOUT, err);

  ASSERT_EQ(1, write(pair.peer, "x", 1));
  EXPECT_EQ(1, pair.conn.wait4read(0, &err, true));
}

TEST(ConnectionTest, TimedWaitEndsOnTimeAndOnData) {
  StreamPair pair;
  int err = 0;
  {
    LateAction data(lateDataMs, [&] { (void)!write(pair.peer, "l", 1); });
    const int64_t begin = nowMs();
    EXPECT_EQ(0, pair.conn.wait4read(30, &err, true));
    const int64_t took = nowMs() - begin;
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 10000) << "the wait ends at its time-out, not with data";
    ASSERT_TRUE(data.cancel()) << "the timed wait waited for data";
  }

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!write(pair.peer, "y", 1);
  });
  const int64_t begin = nowMs();
  EXPECT_EQ(1, pair.conn.wait4read(-1, &err, true));
  EXPECT_LT(nowMs() - begin, 10000);
  writer.join();
}

// The waits serve the owner's messages: a network-changed message ends them with the socket's readiness, any
// other message is handled and the wait goes on.
TEST(ConnectionTest, WaitsServeTheOwnersMessages) {
  StreamPair pair;
  ASSERT_GE(pair.peer, 0);
  struct Seen {
    std::atomic<int> result{-99};
    std::atomic<int> err{-99};
    std::atomic<int> handled{0};
    std::atomic<int64_t> took{0};
  };
  auto seen = std::make_shared<Seen>();
  std::atomic<bool> waiting{false};
  auto task = BodyTask::launch(
      [&, seen](BodyTask* self) {
        pair.conn.owner = self;
        int err = 0;
        waiting = true;
        const int64_t begin = nowMs();
        // A message that does not mean "network changed" does not end the wait; the data does.
        int first = pair.conn.wait4read(500, &err, true);
        if (first != 1) return;
        char c;
        (void)!read(pair.conn.fd, &c, 1);
        err = 12345;
        seen->result = pair.conn.wait4read(500, &err, true);
        seen->err = err;
        seen->took = nowMs() - begin;
      },
      [seen](const TaskMessage& msg) {
        ++seen->handled;
        return msg.flags;
      });
  ASSERT_NE(nullptr, task);
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(0, task->task->post({0, MSG_PORTS_ON, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(1, write(pair.peer, "z", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(0, task->task->post(netChangedMessage));
  ASSERT_TRUE(task->wait(kHangMs));
  EXPECT_EQ(0, seen->result);
  EXPECT_EQ(12345, seen->err) << "a network-changed message leaves the error detail alone";
  EXPECT_EQ(2, seen->handled);
  EXPECT_LT(seen->took, 2000);
}

// In the network test bed: SYNs to 198.18.0.99 leave on eth0 towards a hardware address nobody has, so the
// attempt never hears back.
class DroppedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    ShellRun setup = bed_.inApp(
        "ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up && "
        "ip neigh add 198.18.0.99 lladdr 02:00:00:00:00:99 dev eth0 nud permanent");
    ASSERT_EQ(0, setup.status) << setup.output;
  }
  NetnsBed bed_;
};

// The task's messages are pending when the attempt starts. In the first case the first message takes its handler
// as long as the time-out: a time-out that a message restarted would end a whole time-out after the handler, one
// that holds about when the handler returns. The second case, whose handler is quick, shows the time-out is waited
// out rather than cut short.
TEST_F(DroppedPeerTest, ConnectTimeOutHoldsWithoutSpinningAndServesMessages) {
  bed_.runInAppliance([] {
    struct Case {
      const char* what;
      int ticks;
      bool blocking;
      int handlerMs;
    };
    const Case cases[] = {{"blocking socket, 3 s, a slow message", 300, true, 3000},
                          {"non-blocking socket, 1 s", 100, false, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      struct Seen {
        std::atomic<int> result{-99};
        std::atomic<int> error{0};
        std::atomic<int64_t> took{0};
        std::atomic<int64_t> cpuMicros{-1};
        std::atomic<int> handled{0};
        std::atomic<bool> stillBlocking{false};
      };
      auto seen = std::make_shared<Seen>();
      auto task = BodyTask::launch(
          [&c, seen](BodyTask* self) {
            Connection conn(self, nullptr, -1);
            if (!conn.open(AF_INET, SOCK_STREAM, 0)) return;
            if (!c.blocking) conn.set_nonblocking();
            conn.peer = IpAddress("198.18.0.99");
            conn.peer.setPort(htons(80));
            self->post({0, MSG_NOTIFY_EVENT, 1, 2});
            self->post(netChangedMessage);
            struct rusage before, after;
            getrusage(RUSAGE_THREAD, &before);
            const int64_t begin = nowMs();
            seen->result = conn.connect(c.ticks);
            seen->error = errno;
            seen->took = nowMs() - begin;
            getrusage(RUSAGE_THREAD, &after);
            auto micros = [](const struct rusage& r) {
              return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
            };
            seen->cpuMicros = micros(after) - micros(before);
            seen->stillBlocking = !(fcntl(conn.fd, F_GETFL) & O_NONBLOCK);
          },
          [&c, seen](const TaskMessage& msg) {
            if (msg.flags == MSG_NOTIFY_EVENT) std::this_thread::sleep_for(std::chrono::milliseconds(c.handlerMs));
            ++seen->handled;
            return 0u;
          });
      ASSERT_NE(nullptr, task);
      ASSERT_TRUE(task->wait(30000));
      EXPECT_EQ(0, seen->result);
      EXPECT_EQ(ETIMEDOUT, seen->error);
      EXPECT_GE(seen->took, c.ticks * 10 - 10);
      if (c.handlerMs > 0) {
        EXPECT_LT(seen->took, c.ticks * 10 + c.handlerMs) << "the slow message did not restart the time-out";
      } else {
        EXPECT_LT(seen->took, c.ticks * 10 + 10000);
      }
      EXPECT_LT(seen->cpuMicros, c.ticks * 1000) << "well under a tenth of a core";
      EXPECT_EQ(2, seen->handled) << "the owner's messages were served during the attempt";
      EXPECT_EQ(c.blocking, seen->stillBlocking.load());
    }
  });
}

class BoundDeviceTest : public DroppedPeerTest {
 protected:
  void SetUp() override {
    DroppedPeerTest::SetUp();
    if (IsSkipped()) return;
    ShellRun vlan = bed_.inApp(
        "ip link add eth0.5 link eth0 type macvlan && ip addr add 198.18.5.2/24 dev eth0.5 && "
        "ip link set eth0.5 up");
    ASSERT_EQ(0, vlan.status) << vlan.output;
  }
};

std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t length = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return "?";
  return name;
}

TEST_F(BoundDeviceTest, BindingToTheInterfaceAndItsVlanDevice) {
  bed_.runInAppliance([] {
    ASSERT_EQ(1, eth0Interface.openSocket());
    Connection vlan(nullptr, &eth0Interface, 5);
    ASSERT_EQ(1, vlan.open(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(1, vlan.bind_to_iface());
    EXPECT_EQ("eth0.5", boundDevice(vlan.fd));
    // Not bound yet: the VLAN device's own address.
    IpAddress local;
    EXPECT_EQ(1, vlan.local_addr(&local));
    EXPECT_EQ(IpAddress("198.18.5.2"), local);
    ASSERT_EQ(1, vlan.bind(0, false, 0));
    EXPECT_EQ(IpAddress("198.18.5.2"), vlan.local);
    EXPECT_GT(ntohs(vlan.local.port()), 0);

    Connection untagged(nullptr, &eth0Interface, -1);
    ASSERT_EQ(1, untagged.open(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(1, untagged.bind_to_iface());
    EXPECT_EQ("eth0", boundDevice(untagged.fd));

    // Without an interface the name is "NoIFace", which no device has.
    Connection loose(nullptr, nullptr, 5);
    ASSERT_EQ(1, loose.open(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(0, loose.bind_to_iface());

    // The management device: the interface in use, or its management VLAN.
    Connection agent(nullptr, nullptr, -1);
    ASSERT_EQ(1, agent.open(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(0, bind_mgmt_iface(agent.fd));
    EXPECT_EQ("eth0", boundDevice(agent.fd));
    // A management VLAN is served on a model with IPv4 VLANs only.
    dynamic_cast<IntParam*>(paramTable().find("sw_features"))->setValue(featureBitIp4Vlan);
    ASSERT_NE(0u, paramTable().find("ip4vlan_mgmt")->set("on"));
    ASSERT_NE(0u, paramTable().find("ip4vlan_mgmt_id")->set("5"));
    EXPECT_EQ(0, bind_mgmt_iface(agent.fd));
    EXPECT_EQ("eth0.5", boundDevice(agent.fd));
    EXPECT_EQ(0, bind_mgmt_iface(0));
  });
}
