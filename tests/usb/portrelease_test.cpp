// The ways a port is taken from its client, with the real client tasks of the USB server on loopback connections
// and the project's USB client on the other end: disconnect orders, key expiry, an unplug while imported with
// transfers pending, and a client that ends while another takes its port over. Run under the sanitizers too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testclock.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/boardbed.h"
#include "usb/clienttask.h"
#include "usb/clienturb.h"
#include "usb/gpio_system.h"
#include "usb/listen2udev.h"
#include "usb/portevents.h"
#include "usb/portkeys.h"
#include "usb/usb_srvosd.h"
#include "usb/usbport.h"
#include "usbclient.h"

namespace {

using usbclient::PortMessage;
using usbclient::Reply;
using usbclient::UsbClient;

// Drives real client tasks over loopback connections and checks what remains of a port's record
// after it is taken from its client. A test plugs a simulated device, connects a client, imports
// the port and then orders a disconnect, lets the key run out, unplugs, or starts a second import.
// The effects are read from the shared port table, the server counters and the owner parameters,
// as well as from the messages the client receives. Client tasks work on their own threads, so
// most results are polled for, and every client must have ended before the records are reset.
time_t fixedNow = 0;
time_t testClock() { return fixedNow; }

// A time on 14 December 2026, the Monday on which the key test plays; tm_mon counts from 0, so 11
// is December.
time_t localAt(int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

// Owns the simulated board, the clients and the event listener. The port table and the counters
// belong to the process, so each test has to leave them as the next one expects them.
class PortRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the bed exists; TearDown still runs, so it has to cope
    // with an empty bed_.
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
    bed_ = std::make_unique<UsbBed>(Model::Cedar, 10);
    // The tests compare exact counts such as 101, so leftovers from an earlier test must not be
    // added to them.
    for (auto& count : usbServerState().portDeviceCount) count.store(0);
  }
  void TearDown() override {
    // Order matters: closing the connections makes the client tasks end, and the wait lets them
    // finish before the records they work on are reset. The bed goes last, as the devices behind
    // the records belong to it.
    clients_.clear();
    pollUntil([] { return usbServerState().liveClientCount.load() == 0; }, 10);
    for (int i = 0; i < UsbPortTable::CAPACITY; ++i) usbPortTable()[i].reset();
    setTestWallClock(nullptr);
    bed_.reset();
  }

  // Plugs a device and returns its record index.
  int plug(const std::string& kind, const std::string& where) {
    const std::vector<std::string> events = bed_->plug(kind, where);
    EXPECT_FALSE(events.empty());
    UsbBed::deliver(listener_, events);
    // The record index follows from the device number in the first event; -1 tells the caller that
    // the plug produced no events.
    return events.empty() ? -1 : UsbBed::recordOf(1, std::stoi(eventKey(events[0], "DEVNUM")));
  }
  void unplug(const std::string& where) { UsbBed::deliver(listener_, bed_->unplug(where)); }

  // Starts a server task, adopts the near end of its connection and makes the version exchange,
  // which carries the client's id. The fixture owns the client: the returned pointer holds until
  // clients_ is cleared, and further connects do not move it, because the vector holds pointers.
  // Null means that one of the steps failed.
  UsbClient* connect(uint32_t id) {
    const int fd = startClientTask();
    if (fd < 0) return nullptr;
    auto client = std::make_unique<UsbClient>();
    client->setTimeoutMs(5000);
    if (client->adopt(fd) != 0) return nullptr;
    usbclient::VersionInfo version;
    Reply reply;
    if (client->version(id, version, reply) != 0) return nullptr;
    clients_.push_back(std::move(client));
    return clients_.back().get();
  }
  bool importPort(UsbClient* client, int index, int port, const std::string& name, const std::string* key = nullptr) {
    Reply reply;
    if (client->importPort(static_cast<uint8_t>(index), static_cast<uint8_t>(port), name, reply, key) != 0 ||
        !reply.ok())
      return false;
    // The reply goes out under the record lock, before the import is recorded: once the lock is free it is.
    UsbPort& record = usbPortTable()[index];
    // Nothing is changed under the lock; getting it merely proves that the client task has left
    // the section in which it records the import.
    if (!muxIn(&record)) return false;
    record.unlock();
    return true;
  }
  void disconnect(UsbClient* client) { client->close(); }
  // The client task serves release requests at most once a second when its loop wakes: requests wake it.
  static bool waitReleased(UsbClient* client, int index) {
    // Seventy rounds of 100 ms give about seven seconds, enough for several of the once-a-second
    // release passes. The keep-alive's own result does not matter here, only that it wakes the
    // task.
    for (int i = 0; i < 70; ++i) {
      if (state(index) == PORT_PRESENT) return true;
      Reply reply;
      client->keepAlive(0, reply);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return state(index) == PORT_PRESENT;
  }

  static int state(int index) { return usbPortTable()[index].state.load(); }
  // Parameter names count from 1 while records count from 0, so record 0 is read from usb_owner_1.
  static std::string owner(int index) { return paramText(("usb_owner_" + std::to_string(index + 1)).c_str()); }

  std::unique_ptr<UsbBed> bed_;
  Listen2Udev listener_;
  std::vector<std::unique_ptr<UsbClient>> clients_;
};

TEST_F(PortRelease, DisconnectOrderTellsTheOwnerAndTheClientTaskReleasesThePort) {
  const int index = plug("testdev", "3");
  ASSERT_GE(index, 0);
  UsbClient* alice = connect(7);
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(importPort(alice, index, 3, "alice"));
  // The reply goes out before the import is recorded.
  EXPECT_TRUE(pollUntil([&] { return owner(index) == "alice (127.000.000.001)"; }, 2));
  // The counter is indexed by port number minus one. A present device counts 100 and an import
  // adds 1, so 101 means plugged and imported once.
  EXPECT_EQ(usbServerState().portDeviceCount[2].load(), 101);
  usbclient::OwnerInfo info;
  Reply reply;
  ASSERT_EQ(alice->portOwner(static_cast<uint8_t>(index), 3, info, reply), 0);
  EXPECT_EQ(info.name, "alice ") << "the owner text before its '('";

  // The second argument is the reason, and it reaches the client unchanged in the message's reason
  // field.
  EXPECT_EQ(disconnectPort(3, 1), 1);
  PortMessage message;
  ASSERT_EQ(alice->nextPortMessage(message, 3000), 0);
  EXPECT_EQ(message.command, 19u);
  EXPECT_EQ(message.index, index);
  EXPECT_EQ(message.port, 3);
  EXPECT_EQ(message.reason, 1);
  EXPECT_EQ(message.value, 0u);
  // The owner text changes with the order itself, whereas the record is given up later by the
  // client task; that is why the state is waited for and the text is not.
  EXPECT_EQ(owner(index), "Available") << "announced at once";
  EXPECT_TRUE(waitReleased(alice, index));
  EXPECT_EQ(usbPortTable()[index].owner, nullptr);
  EXPECT_EQ(usbPortTable()[index].fd, -1);
  EXPECT_EQ(usbServerState().portDeviceCount[2].load(), 100);

  // The client's end announces nothing more.
  disconnect(alice);
  // The count is checked again only after the task has ended, otherwise a second decrement made
  // while it winds down would go unseen.
  EXPECT_TRUE(pollUntil([] { return usbServerState().liveClientCount.load() == 0; }, 10));
  EXPECT_EQ(usbServerState().portDeviceCount[2].load(), 100);
  EXPECT_EQ(disconnectPort(3, 1), 1) << "nothing imported: nothing to order";
  EXPECT_EQ(usbPortTable()[index].releaseRequest.load(), 0);
}

TEST_F(PortRelease, KeyRunningOutWarnsOnceWith132ThenDisconnectsWith4) {
  ParamOverride control("kmb_accctrl_3", "key");
  ParamOverride key("kmb_pkkey_3", "sesame");
  ParamOverride validity("kmb_pkvalid_3", "week");
  // The window's last hour is 17, so the key closes at 18:00; the import at 17:58:00 therefore
  // happens with 120 seconds left, the value the warning carries.
  ParamOverride alive("kmb_pkalive_3", "sMtWTFS:00:17:19:12:31:23");
  // The clock has to be in place before the import, because the key's validity is judged by it and
  // the real date could refuse the key.
  setTestWallClock(testClock);
  fixedNow = localAt(17, 58, 0);
  const int index = plug("testdev", "3");
  ASSERT_GE(index, 0);
  UsbClient* client = connect(1234);
  ASSERT_NE(client, nullptr);
  const std::string sesame = "sesame";
  ASSERT_TRUE(importPort(client, index, 3, "keyholder", &sesame));
  EXPECT_EQ(usbPortTable()[index].keySlot, 3);

  checkPortKeyExpiry();
  PortMessage message;
  ASSERT_EQ(client->nextPortMessage(message, 3000), 0);
  EXPECT_EQ(message.command, 19u);
  EXPECT_EQ(message.reason, 132);
  EXPECT_EQ(message.value, 120u);
  // One minute later 60 seconds remain, which is still inside the warning range, so silence here
  // shows that the warning is remembered and not merely out of range.
  fixedNow = localAt(17, 59, 0);
  checkPortKeyExpiry();
  EXPECT_EQ(client->nextPortMessage(message, 300), -ETIMEDOUT) << "warned once";

  // At 18:00:00 no seconds are left, and the same check now orders the disconnect instead of
  // warning.
  fixedNow = localAt(18, 0, 0);
  checkPortKeyExpiry();
  ASSERT_EQ(client->nextPortMessage(message, 3000), 0);
  EXPECT_EQ(message.reason, 4);
  EXPECT_EQ(message.value, 0u);
  EXPECT_TRUE(waitReleased(client, index));
  checkPortKeyExpiry();
  EXPECT_EQ(client->nextPortMessage(message, 300), -ETIMEDOUT) << "released: no more checks";
}

// A transfer as the transfer commands keep it, in flight on the record.
void addPendingTransfer(UsbPort& record, int index, int segments) {
  // The record takes over the transfer and its segments, and the paths that release the port must
  // free them. Callers hold the record lock, since the client task works on the same list.
  auto* urb = new ClientUrb;
  urb->recordIndex = index;
  // The flags claim a submitted transfer although nothing was handed to usbfs, so cleanup also
  // meets segments the kernel does not know.
  urb->state = URB_PREPARED | URB_SUBMITTED;
  ASSERT_TRUE(allocUrbSegments(urb, segments, 0));
  for (int i = 0; i < segments; ++i) {
    usbdevfs_urb* segment = urbSegment(urb, i);
    segment->type = USBDEVFS_URB_TYPE_BULK;
    segment->endpoint = 0x81;
    segment->buffer = malloc(512);
    segment->buffer_length = 512;
    // Each segment points back to its transfer, so whoever gets hold of a segment can find the
    // whole.
    segment->usercontext = urb;
  }
  record.transfers.push_back(urb);
  // This transfer bypasses the submit command, so it is counted by hand; without that, freeing it
  // would push the counter below the level the tests compare with.
  usbServerState().liveUrbCount.fetch_add(1);
}

TEST_F(PortRelease, UnplugWhileImportedWithTransfersPendingFreesThemAndTellsTheClient) {
  // Repeating the cycle on the same port shows that a record can be used again after an unplug.
  for (int round = 0; round < 3; ++round) {
    const int index = plug("testdev", "2");
    ASSERT_GE(index, 0);
    UsbClient* client = connect(50 + static_cast<uint32_t>(round));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(importPort(client, index, 2, "holder"));
    UsbPort& record = usbPortTable()[index];
    // Taken before any transfer exists, so the final comparison covers both the submitted and the
    // hand-made ones.
    const int live = usbServerState().liveUrbCount.load();
    // Bulk IN on the loopback without data: one waits in usbfs, the next is queued behind it.
    for (int i = 0; i < 2; ++i) {
      usbclient::Transfer t;
      t.index = static_cast<uint8_t>(index);
      t.port = 2;
      t.endpoint = 0x81;
      t.type = usbclient::kBulk;
      t.inLength = 64;
      uint32_t tag = 0;
      ASSERT_EQ(client->submit(t, tag), 0);
    }
    // Submitting only sends the command; the wait makes sure that the server has both transfers
    // before the device goes.
    ASSERT_TRUE(pollUntil([&] { return usbServerState().liveUrbCount.load() == live + 2; }, 5));
    ASSERT_TRUE(muxIn(&record));
    // Four transfers of 1, 2, 3 and 4 segments join the two submitted ones, so six are pending and
    // cleanup has to handle single and split transfers.
    for (int i = 0; i < 4; ++i) addPendingTransfer(record, index, 1 + i);
    record.unlock();

    // The client keeps asking while the device goes.
    std::atomic<bool> stop{false};
    // Keeps the client task busy with requests during the unplug, so that both reach the record at
    // about the same time. The thread ends on stop or at the first failed request, and the main
    // thread uses the client again only after the join.
    std::thread asker([&] {
      Reply reply;
      uint32_t mask = 0;
      while (!stop.load() && client->connectedPorts(mask, reply) == 0) {
      }
    });
    unplug("2");
    stop.store(true);
    asker.join();
    EXPECT_EQ(usbServerState().liveUrbCount.load(), live) << "every pending transfer freed";
    EXPECT_EQ(state(index), PORT_FREE);
    // An empty port shows "-", unlike a released port with its device still plugged, which shows
    // "Available".
    EXPECT_EQ(owner(index), "-");
    EXPECT_EQ(usbServerState().portDeviceCount[1].load(), 0);
    PortMessage message;
    // Other messages may be queued first, so they are read until number 17 appears or two seconds
    // pass without any message.
    bool gone = false;
    while (!gone && client->nextPortMessage(message, 2000) == 0) gone = message.command == 17;
    EXPECT_TRUE(gone) << "message 17";
    disconnect(client);
    // Destroys the client that the local pointer refers to; the next round connects a new one.
    clients_.clear();
    ASSERT_TRUE(pollUntil([] { return usbServerState().liveClientCount.load() == 0; }, 10));
  }
}

TEST_F(PortRelease, ClientEndingDuringATakeOverLeavesOneConsistentOwner) {
  const int index = plug("testdev", "4");
  ASSERT_GE(index, 0);
  // Each round delays the first client's end by another 200 microseconds, from 0 up to 1400, so
  // that it falls at different points of the second client's import.
  for (int round = 0; round < 8; ++round) {
    UsbClient* first = connect(100 + static_cast<uint32_t>(round));
    UsbClient* second = connect(200 + static_cast<uint32_t>(round));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const int live = usbServerState().liveUrbCount.load();
    ASSERT_TRUE(importPort(first, index, 4, "first"));
    usbclient::Transfer pending;
    pending.index = static_cast<uint8_t>(index);
    pending.port = 4;
    pending.endpoint = 0x81;
    pending.type = usbclient::kBulk;
    pending.inLength = 64;
    uint32_t tag = 0;
    ASSERT_EQ(first->submit(pending, tag), 0);
    // The first client needs a real transfer in flight as well as the hand-made one added below,
    // so that the take-over has something of both kinds to free.
    ASSERT_TRUE(pollUntil([&] { return usbServerState().liveUrbCount.load() == live + 1; }, 5));
    UsbPort& record = usbPortTable()[index];
    ASSERT_TRUE(muxIn(&record));
    addPendingTransfer(record, index, 2);
    record.unlock();

    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      disconnect(first);
    });
    const bool taken = importPort(second, index, 4, "second");
    ender.join();
    EXPECT_TRUE(taken);
    // The reply goes out before the import is recorded.
    EXPECT_TRUE(pollUntil([&] { return owner(index) == "second (127.000.000.001)"; }, 2));
    // A count of one means that the first client's task is completely gone. Checking sooner would
    // miss a late cleanup that takes the port away from its new owner.
    ASSERT_TRUE(pollUntil([] { return usbServerState().liveClientCount.load() == 1; }, 10));
    EXPECT_EQ(state(index), PORT_IMPORTED);
    EXPECT_EQ(owner(index), "second (127.000.000.001)") << "round " << round;
    // A late release by the first client would leave 100, and an import counted on top of an
    // unreleased one would give 102.
    EXPECT_EQ(usbServerState().portDeviceCount[3].load(), 101) << "one import counted, round " << round;
    EXPECT_EQ(usbServerState().liveUrbCount.load(), live) << "the first client's transfers freed";

    disconnect(second);
    clients_.clear();
    ASSERT_TRUE(pollUntil([] { return usbServerState().liveClientCount.load() == 0; }, 10));
    // The device stays plugged through all rounds, so the end of the last client leads back to the
    // present state with a count of 100, ready for the next round.
    EXPECT_EQ(state(index), PORT_PRESENT);
    EXPECT_EQ(owner(index), "Available");
    EXPECT_EQ(usbServerState().portDeviceCount[3].load(), 100);
  }
}

}  // namespace
