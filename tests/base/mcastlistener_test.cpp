// The multicast listener base in the network test bed: an appliance with five physical USB ports whose VLAN rows are
// the simulated VLAN devices (macvlans named "eth0.N"), a peer that sends queries and collects the answers.
#include "base/mcastlistener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "base/databuffer.h"
#include "base/ifrequest.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/simnetif.h"
#include "sockettest.h"
#include "support/testutil.h"
#include "udppeer.h"

namespace {

constexpr uint16_t kPort = 427;

// A one-way signal between the test and the listener's thread.
class Signal {
 public:
  void raise() {
    std::lock_guard<std::mutex> held(lock_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait(int ms) {
    std::unique_lock<std::mutex> held(lock_);
    return changed_.wait_for(held, std::chrono::milliseconds(ms), [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard<std::mutex> held(lock_);
    return raised_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A listener whose thread runs a test body; it counts the messages its handler served.
class Listener : public McastListenerTask {
 public:
  using Body = std::function<void(Listener*)>;

  static std::shared_ptr<BodyTask::Done> launch(Body body, Listener** started,
                                                const IpAddress* second = &IpAllHosts) {
    auto* task = new Listener(std::move(body), second);
    auto done = task->done_;
    *started = task;
    if (task->start(64 * 1024) <= 0) return nullptr;
    return done;
  }

  void run() override { body_(this); }
  uint32_t onMessage(const TaskMessage& msg) override {
    uint32_t result = McastListenerTask::onMessage(msg);
    served.fetch_or(msg.flags);
    messages.fetch_add(1);
    // A slow handler, on the listener's own thread, as a long rebuild would be.
    if (const int ms = slowServeMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return result;
  }
  ~Listener() override {
    std::lock_guard<std::mutex> held(done_->m);
    done_->gone = true;
    done_->cv.notify_all();
  }

  std::atomic<uint32_t> served{0};
  std::atomic<int> messages{0};
  std::atomic<int> slowServeMs{0};

 private:
  Listener(Body body, const IpAddress* second)
      : McastListenerTask("SLPTEST", kPort, &IpSlpGroup, second),
        body_(std::move(body)),
        done_(std::make_shared<BodyTask::Done>()) {}
  Body body_;
  std::shared_ptr<BodyTask::Done> done_;
};

ino_t inodeOf(const Connection* socket) {
  struct stat st = {};
  if (!socket || fstat(socket->fd, &st) != 0) return 0;
  return st.st_ino;
}

// Which row and socket of the listener a connection is; {-1, -1} when none.
std::pair<int, int> placeOf(const McastListenerTask* listener, const Connection* socket) {
  for (int row = 0; row < McastListenerTask::MAX_ROWS; ++row)
    for (int index = 0; index < 3; ++index)
      if (socket && listener->rows[row][index] == socket) return {row, index};
  return {-1, -1};
}

void setParam(const char* name, const char* value) {
  Param* param = paramTable().find(name);
  ASSERT_NE(nullptr, param) << name;
  ASSERT_EQ(1, param->setText(value)) << name << "=" << value;
}

class McastListenerBed : public testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    peerProgram_ = writeUdpPeer(root_.path());
    // The macvlans share the wire with eth0: only the device that holds an address answers for it.
    ShellRun arp = bed_.inApp("sysctl -qw net.ipv4.conf.all.arp_ignore=1");
    ASSERT_EQ(0, arp.status) << arp.output;
    ShellRun extra = bed_.inPeer("ip addr add 198.18.7.1/24 dev peer0 && ip addr add 198.18.11.1/24 dev peer0");
    ASSERT_EQ(0, extra.status) << extra.output;
  }

  // The appliance: five physical USB ports, eth0 at 198.18.0.2/24, the simulated VLAN devices.
  void inAppliance(const std::function<void()>& body) {
    const std::string root = root_.path();
    bed_.runInAppliance([&] {
      mkdir((root + "/proc").c_str(), 0755);
      ASSERT_TRUE(writeWholeFile(root + "/proc/product_params", "phy0_addr=1\nusb_ports_phy=5\n"));
      setRootPrefix(root);
      reloadDeviceIdentity();
      // A model with IPv4 VLANs: the management VLAN's settings act.
      dynamic_cast<IntParam*>(paramTable().find("sw_features"))->setValue(featureBitIp4Vlan);
      static SimInterfaceRequests simulated;
      installInterfaceRequests(&simulated);
      NetInterface& eth = eth0Interface;
      ASSERT_EQ(1, eth.openSocket());
      ASSERT_EQ(1, eth.up());
      ASSERT_EQ(1, eth.setAddress(IpAddress(198, 18, 0, 2)));
      ASSERT_EQ(1, eth.setNetmask(IpAddress(255, 255, 255, 0)));
      body();
      eth.removeAllVlans();
    });
  }

  // Port 3 on VLAN 7 (198.18.7.2) and the management VLAN 11 (198.18.11.2), the row after the five ports.
  void addVlanRows() {
    const uint32_t mask = IpAddress(255, 255, 255, 0).ip4();
    ASSERT_EQ(1, eth0Interface.setVlan(3, IpAddress(198, 18, 7, 2).ip4(), mask, 0, 7));
    ASSERT_EQ(1, eth0Interface.setVlan(0, IpAddress(198, 18, 11, 2).ip4(), mask, 0, 11));
    setParam("ip4vlan_on_3", "on");
    setParam("ip4vlan_id_3", "7");
    setParam("ip4vlan_mgmt", "on");
    setParam("ip4vlan_mgmt_id", "11");
  }

  // As on a model without IPv4 VLANs: the management VLAN settings are not there (until the test ends).
  void hideManagementVlan() {
    for (const char* name : {"ip4vlan_mgmt", "ip4vlan_mgmt_any", "ip4vlan_mgmt_id", "ip4vlan_mgmt_untag"}) {
      Param* param = paramTable().find(name);
      ASSERT_NE(nullptr, param) << name;
      param->addFlags(ParamFlags::notAvailable);
      hidden_.push_back(param);
    }
  }
  void TearDown() override {
    for (Param* param : hidden_) param->clearFlags(ParamFlags::notAvailable);
  }

  // The peer program's reply lines.
  std::vector<std::string> peer(const std::string& arguments) {
    ShellRun run = bed_.inPeer(peerProgram_ + " " + arguments);
    EXPECT_EQ(0, run.status) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir root_;
  NetnsBed bed_;
  std::string peerProgram_;
  std::vector<Param*> hidden_;
};

// Counts a listener's waits that ended with nothing read: a datagram that had come in during such a wait would have
// ended it, so once one ends after a moment every datagram that had come by then has been read.
struct QuietWaits {
  std::atomic<int> count{0};
  void ended() { count.fetch_add(1); }
  // Waits for a wait that ends after now, within a bound far above any scheduling delay.
  bool passOne() {
    const int before = count.load();
    return waitFor([&] { return count.load() > before; }, 30);
  }
};

// Answers every datagram through replyVia with "row R from I: payload" until told to stop, and keeps what it saw.
struct Responder {
  struct Seen {
    int row, index, replyRow;
    std::string payload;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  std::atomic<bool> stop{false};
  Signal ready;
  QuietWaits quiet;

  void operator()(Listener* listener) {
    EXPECT_EQ(1, listener->openSockets(&eth0Interface, true));
    ready.raise();
    DataBuffer buffer;
    while (!stop) {
      Connection* from = nullptr;
      Connection* replyVia = nullptr;
      int got = listener->waitDatagram(&buffer, 10, &from, &replyVia);
      if (got < 0) {
        quiet.ended();
        continue;
      }
      auto [row, index] = placeOf(listener, from);
      auto [replyRow, replyIndex] = placeOf(listener, replyVia);
      EXPECT_EQ(McastListenerTask::UNICAST, replyIndex);
      std::string payload(reinterpret_cast<char*>(buffer.data), static_cast<size_t>(got));
      {
        std::lock_guard<std::mutex> held(lock);
        seen.push_back({row, index, replyRow, payload});
      }
      replyVia->peer = from->peer;
      std::string answer = "row " + std::to_string(row) + " from " + std::to_string(index) + ": " + payload;
      EXPECT_EQ(static_cast<int>(answer.size()),
                replyVia->send_datagram(answer.data(), static_cast<int>(answer.size()), false));
    }
  }
  std::vector<Seen> snapshot() {
    std::lock_guard<std::mutex> held(lock);
    return seen;
  }
};

}  // namespace

TEST_F(McastListenerBed, RowsFollowTheParameters) {
  inAppliance([&] {
    // Which rows get sockets and how many, as the parameters and the second address say.
    struct Case {
      const char* what;
      std::function<void()> configure;
      bool second;
      int rowCount;
      std::map<int, int> vlanOfRow;  // rows with sockets and their VLAN ids
    } cases[] = {
        {"defaults", [] {}, true, 6, {{0, -1}}},
        {"no second address", [] {}, false, 6, {{0, -1}}},
        {"per-port and management VLANs", [&] { addVlanRows(); }, true, 7, {{0, -1}, {3, 7}, {6, 11}}},
        {"untagged row off", [] { setParam("ip4vlan_mgmt_untag", "off"); }, true, 7, {{3, 7}, {6, 11}}},
        {"nothing configured", [] { setParam("ip4vlan_on_3", "off"); setParam("ip4vlan_mgmt", "off"); }, true, 6,
         {}},
        {"a model without IPv4 VLANs", [&] { hideManagementVlan(); }, true, 6, {{0, -1}}},
    };
    for (Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.configure();
      Listener* listener = nullptr;
      Signal checked;
      auto done = Listener::launch(
          [&](Listener* self) {
            EXPECT_EQ(1, self->rowCount) << "no rows before the opening";
            EXPECT_EQ(1, self->openSockets(&eth0Interface, true));
            EXPECT_EQ(c.rowCount, self->rowCount);
            const int perRow = c.second ? 3 : 2;
            for (int row = 0; row < McastListenerTask::MAX_ROWS; ++row) {
              auto wanted = c.vlanOfRow.find(row);
              for (int index = 0; index < 3; ++index) {
                Connection* socket = self->rows[row][index];
                const bool expected = wanted != c.vlanOfRow.end() && index < perRow;
                ASSERT_EQ(expected, socket != nullptr) << "row " << row << " socket " << index;
                if (!socket) continue;
                EXPECT_GT(socket->fd, 0);
                EXPECT_EQ(wanted->second, socket->vlanId);
                EXPECT_EQ(htons(kPort), socket->local.port());
              }
            }
            // With no socket the wait serves messages until its time is up; the message is there when it starts.
            if (c.vlanOfRow.empty()) {
              const int64_t start = nowMs();
              Connection* from = reinterpret_cast<Connection*>(1);
              Connection* replyVia = from;
              DataBuffer buffer;
              ASSERT_EQ(0, self->post(TaskMessage{0, 0x20, 0, 0}));
              EXPECT_EQ(-1, self->waitDatagram(&buffer, 50, &from, &replyVia));
              EXPECT_GE(nowMs() - start, 490);
              EXPECT_EQ(nullptr, from);
              EXPECT_EQ(nullptr, replyVia);
              EXPECT_EQ(1, self->messages.load()) << "the message was served during the wait";
            }
            checked.raise();
          },
          &listener, c.second ? &IpAllHosts : nullptr);
      ASSERT_TRUE(done);
      EXPECT_TRUE(checked.wait(kHangMs));
      ASSERT_TRUE(done->wait(kHangMs));
    }
  });
}

TEST_F(McastListenerBed, RowsThatGoAwayLoseTheirSockets) {
  inAppliance([&] {
    addVlanRows();
    Listener* listener = nullptr;
    auto done = Listener::launch(
        [&](Listener* self) {
          const int before = countOpenDescriptors();
          ASSERT_EQ(1, self->openSockets(&eth0Interface, true));
          ASSERT_NE(nullptr, self->rows[6][0]);
          const int withManagement = countOpenDescriptors();
          EXPECT_EQ(9, withManagement - before) << "three rows of three";

          // The management VLAN is switched off: its row is beyond the new row count and must not keep sockets.
          setParam("ip4vlan_mgmt", "off");
          ASSERT_EQ(1, self->openSockets(&eth0Interface, true));
          EXPECT_EQ(6, self->rowCount);
          for (Connection* socket : self->rows[6]) EXPECT_EQ(nullptr, socket);
          EXPECT_EQ(withManagement - 3, countOpenDescriptors());

          self->closeSockets();
          EXPECT_EQ(before, countOpenDescriptors());
        },
        &listener);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->wait(10000));
  });
}

TEST_F(McastListenerBed, QueriesAreAnsweredFromTheRowTheyCameIn) {
  inAppliance([&] {
    addVlanRows();
    Responder responder;
    Listener* listener = nullptr;
    auto done = Listener::launch(std::ref(responder), &listener);
    ASSERT_TRUE(done);
    ASSERT_TRUE(responder.ready.wait(kHangMs));

    // A multicast query reaches the group socket of every row whose device has the group; each row answers from
    // its own unicast socket, so the answers come from the rows' own addresses. The unicast sockets, bound to the
    // any address, do not get a second copy of the group's datagram: each row answers once. Every copy has come in
    // by the time the last row has answered; once the listener has read them all, the rows' counts are whole.
    const std::map<int, std::string> rowAddress = {{0, "198.18.0.2"}, {3, "198.18.7.2"}, {6, "198.18.11.2"}};
    std::vector<std::string> answers =
        peer("224.0.1.22 427 --text q1 --source 198.18.0.1 --listen 30 --replies " + std::to_string(rowAddress.size()));
    ASSERT_TRUE(responder.quiet.passOne());
    std::map<int, int> answeredFromGroup;
    std::map<int, int> answeredInAll;
    for (const std::string& line : answers) {
      std::istringstream words(line);
      std::string source, rowWord, fromWord;
      int row = -1, index = -1;
      words >> source >> rowWord >> row >> fromWord >> index;
      ASSERT_TRUE(rowAddress.count(row)) << line;
      EXPECT_EQ(rowAddress.at(row), source) << "answered on another row: " << line;
      if (index == McastListenerTask::GROUP) ++answeredFromGroup[row];
      ++answeredInAll[row];
    }
    for (const auto& [row, address] : rowAddress) {
      EXPECT_EQ(1, answeredFromGroup[row]) << "row " << row;
      EXPECT_EQ(1, answeredInAll[row]) << "row " << row;
    }

    // For each row the group socket's copy was taken first, answered through the row's unicast socket.
    std::map<int, int> seenInRow;
    for (const Responder::Seen& seen : responder.snapshot()) {
      EXPECT_EQ(seen.row, seen.replyRow);
      EXPECT_EQ("q1", seen.payload);
      if (seenInRow[seen.row]++) continue;
      EXPECT_EQ(McastListenerTask::GROUP, seen.index) << "row " << seen.row;
    }
    for (const auto& [row, address] : rowAddress) EXPECT_EQ(1, seenInRow[row]) << "row " << row;

    // A unicast query to a VLAN address arrives on that row's unicast socket and is answered from it.
    answers = peer("198.18.7.2 427 --text q2 --source 198.18.7.1 --listen 3 --replies 1");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("198.18.7.2 row 3 from 0: q2", answers[0]);
    answers = peer("198.18.0.2 427 --text q3 --source 198.18.0.1 --listen 3 --replies 1");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("198.18.0.2 row 0 from 0: q3", answers[0]);

    responder.stop = true;
    ASSERT_TRUE(done->wait(kHangMs));
  });
}

TEST_F(McastListenerBed, DatagramThatFillsTheBufferIsReportedNotRead) {
  inAppliance([&] {
    Listener* listener = nullptr;
    std::vector<int> results;
    int64_t lastMs = 0;
    Signal ready;
    auto done = Listener::launch(
        [&](Listener* self) {
          ASSERT_EQ(1, self->openSockets(&eth0Interface, true));
          ready.raise();
          DataBuffer buffer;
          Connection* from = nullptr;
          Connection* replyVia = nullptr;
          for (int i = 0; i < 2; ++i) {
            const int64_t start = nowMs();
            // Far longer than the peer program takes to start on a busy machine, and well within the appliance's
            // minute.
            int got = self->waitDatagram(&buffer, 4000, &from, &replyVia);
            lastMs = nowMs() - start;
            results.push_back(got);
            if (got > 0) {
              EXPECT_EQ(got, buffer.length);
              EXPECT_EQ(self->rows[0][0], from);
              EXPECT_EQ(from, replyVia);
            } else {
              EXPECT_EQ(nullptr, from);
              EXPECT_EQ(nullptr, buffer.storage);
            }
          }
        },
        &listener);
    ASSERT_TRUE(done);
    ASSERT_TRUE(ready.wait(kHangMs));
    peer("198.18.0.2 427 --size 3999 --source 198.18.0.1 --listen 0");
    peer("198.18.0.2 427 --size 4000 --source 198.18.0.1 --listen 0");
    ASSERT_TRUE(done->wait(55000));
    EXPECT_EQ((std::vector<int>{3999, -1}), results);
    EXPECT_LT(lastMs, 30000) << "the datagram was there and was refused, not waited out";
  });
}

TEST_F(McastListenerBed, NetworkChangeDuringALongWaitRebuildsAndTheWaitGoesOn) {
  static constexpr int kServeMs = 3000;
  static constexpr int kSecondTicks = 400;
  inAppliance([&] {
    Listener* listener = nullptr;
    Signal ready;
    std::atomic<int> firstResult{0};
    std::atomic<int64_t> firstMs{0}, secondMs{0};
    std::atomic<bool> newSocket{false}, rebuiltInSecond{false};
    auto done = Listener::launch(
        [&](Listener* self) {
          ASSERT_EQ(1, self->openSockets(&eth0Interface, true));
          const ino_t oldUnicast = inodeOf(self->rows[0][McastListenerTask::UNICAST]);
          ready.raise();
          DataBuffer buffer;
          Connection* from = nullptr;
          Connection* replyVia = nullptr;
          int64_t start = nowMs();
          // Long enough for the peer's datagram to come on a busy machine; it ends the wait well before.
          firstResult = self->waitDatagram(&buffer, 1000, &from, &replyVia);
          const int64_t took = nowMs() - start;
          EXPECT_EQ(1, self->reopened);
          EXPECT_EQ(self->rows[0][McastListenerTask::UNICAST], from);
          newSocket = from && inodeOf(from) != oldUnicast;
          // Last: the test reads the first wait's results once it sees this.
          firstMs = took;

          // Without traffic the wait ends when its time is up, a handled message or not. The message, there when
          // the wait starts, takes kServeMs to serve: a wait that started its time again after it would take
          // kServeMs longer than a right one, a margin far above any scheduling delay.
          self->reopened = 0;
          self->slowServeMs = kServeMs;
          start = nowMs();
          EXPECT_EQ(0, self->post(netChangedMessage));
          EXPECT_EQ(-1, self->waitDatagram(&buffer, kSecondTicks, &from, &replyVia));
          secondMs = nowMs() - start;
          rebuiltInSecond = self->reopened == 1;
        },
        &listener);
    ASSERT_TRUE(done);
    ASSERT_TRUE(ready.wait(kHangMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, listener->post(netChangedMessage));
    for (int i = 0; i < 200 && !(listener->served.load() & MSG_NET_CHANGED); ++i) usleep(10000);
    ASSERT_TRUE(listener->served.load() & MSG_NET_CHANGED);
    peer("198.18.0.2 427 --text after --source 198.18.0.1 --listen 0");
    for (int i = 0; i < 1100 && firstMs.load() == 0; ++i) usleep(10000);
    EXPECT_EQ(5, firstResult.load()) << "the wait went on and read on the new sockets";
    EXPECT_LT(firstMs.load(), 9900);
    EXPECT_TRUE(newSocket.load());

    ASSERT_TRUE(done->wait(60000));
    EXPECT_TRUE(rebuiltInSecond.load()) << "the message was served during the wait";
    EXPECT_GE(secondMs.load(), kSecondTicks * 10 - 10) << "the wait went on after the message";
    EXPECT_LT(secondMs.load(), kServeMs + kSecondTicks * 10) << "the message did not start the time again";
  });
}

TEST_F(McastListenerBed, AddressReplacedReopensOnlyTheUnicastSockets) {
  inAppliance([&] {
    addVlanRows();
    Listener* listener = nullptr;
    Signal ready, served;
    auto done = Listener::launch(
        [&](Listener* self) {
          ASSERT_EQ(1, self->openSockets(&eth0Interface, true));
          Connection* before[McastListenerTask::MAX_ROWS][3];
          ino_t inodes[McastListenerTask::MAX_ROWS][3];
          for (int row = 0; row < McastListenerTask::MAX_ROWS; ++row) {
            for (int index = 0; index < 3; ++index) {
              before[row][index] = self->rows[row][index];
              inodes[row][index] = inodeOf(self->rows[row][index]);
            }
          }
          ready.raise();
          DataBuffer buffer;
          Connection* from = nullptr;
          Connection* replyVia = nullptr;
          while (!(self->served.load() & MSG_ADDRESS_REPLACED)) self->waitDatagram(&buffer, 10, &from, &replyVia);

          EXPECT_EQ(0, self->reopened);
          for (int row : {0, 3, 6}) {
            SCOPED_TRACE(row);
            EXPECT_EQ(before[row][0], self->rows[row][0]) << "reopened in place";
            EXPECT_NE(inodes[row][0], inodeOf(self->rows[row][0])) << "a new unicast socket";
            EXPECT_EQ(self->rows[row][0]->vlanId, self->rows[row][1]->vlanId);
            for (int index : {1, 2}) EXPECT_EQ(inodes[row][index], inodeOf(self->rows[row][index]));
          }
          served.raise();

          // The new unicast socket answers.
          int got = self->waitDatagram(&buffer, 500, &from, &replyVia);
          ASSERT_EQ(2, got);
          EXPECT_EQ(self->rows[0][0], from);
          replyVia->peer = from->peer;
          EXPECT_EQ(2, replyVia->send_datagram("ok", 2, false));
        },
        &listener);
    ASSERT_TRUE(done);
    ASSERT_TRUE(ready.wait(kHangMs));
    ASSERT_EQ(0, listener->post(TaskMessage{0, MSG_ADDRESS_REPLACED, 0, 0}));
    ASSERT_TRUE(served.wait(kHangMs));
    std::vector<std::string> answers = peer("198.18.0.2 427 --text hi --source 198.18.0.1 --listen 3 --replies 1");
    EXPECT_EQ((std::vector<std::string>{"198.18.0.2 ok"}), answers);
    ASSERT_TRUE(done->wait(10000));
  });
}

// A VLAN row whose device is not there (its settings came in without the VLAN page making the device) leaves the
// other rows listening, and its own sockets are not left open on every device: with a default route the group
// would be joined on eth0 and such a row would answer there a second time.
TEST_F(McastListenerBed, ARowWithoutItsDeviceLeavesTheOthersListening) {
  inAppliance([&] {
    setParam("ip4vlan_on_1", "on");
    setParam("ip4vlan_id_1", "9");
    for (const char* route : {"", "ip route add default via 198.18.0.1 dev eth0"}) {
      SCOPED_TRACE(*route ? "with a default route" : "without a default route");
      if (*route) {
        ASSERT_EQ(0, bed_.inApp(route).status);
      }
      Listener* listener = nullptr;
      Signal ready;
      std::atomic<bool> stop{false};
      std::atomic<int> answered{0};
      QuietWaits quiet;
      auto done = Listener::launch(
          [&](Listener* self) {
            EXPECT_EQ(0, self->openSockets(&eth0Interface, true)) << "the row that failed is reported";
            for (Connection* socket : self->rows[1]) EXPECT_EQ(nullptr, socket);
            for (Connection* socket : self->rows[0]) {
              ASSERT_NE(nullptr, socket);
              EXPECT_GT(socket->fd, 0);
            }
            ready.raise();
            DataBuffer buffer;
            while (!stop) {
              Connection* from = nullptr;
              Connection* replyVia = nullptr;
              const int got = self->waitDatagram(&buffer, 10, &from, &replyVia);
              if (got < 0) {
                quiet.ended();
                continue;
              }
              replyVia->peer = from->peer;
              const std::string answer = "row " + std::to_string(placeOf(self, from).first);
              replyVia->send_datagram(answer.data(), static_cast<int>(answer.size()), false);
              answered.fetch_add(1);
            }
          },
          &listener);
      ASSERT_TRUE(done);
      ASSERT_TRUE(ready.wait(kHangMs));
      // Each query is answered once: a second answer would have been sent by the time the listener has read
      // everything that came in up to the first.
      EXPECT_EQ((std::vector<std::string>{"198.18.0.2 row 0"}),
                peer("224.0.1.22 427 --text q --source 198.18.0.1 --listen 30 --replies 1"));
      EXPECT_TRUE(quiet.passOne());
      EXPECT_EQ(1, answered.load());
      EXPECT_EQ((std::vector<std::string>{"198.18.0.2 row 0"}),
                peer("198.18.0.2 427 --text q --source 198.18.0.1 --listen 30 --replies 1"));
      EXPECT_TRUE(quiet.passOne());
      EXPECT_EQ(2, answered.load());
      stop = true;
      ASSERT_TRUE(done->wait(kHangMs));
    }
    setParam("ip4vlan_on_1", "off");
  });
}
