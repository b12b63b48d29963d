// Transfer forwarding in process: how transfers are cut into usbfs segments, and the real client task of the
// server on a loopback connection carrying transfers to the simulated test device. Run under the sanitizers too.
#include "usb/usburb.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/tcp.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/clienttask.h"
#include "usb/clienturb.h"
#include "usb/listen2udev.h"
#include "usb/portevents.h"
#include "usb/usb_srvosd.h"
#include "usb/usbport.h"
#include "usbclient.h"

namespace {

using usbclient::Completion;
using usbclient::Reply;
using usbclient::Transfer;
using usbclient::UsbClient;

// The sanitizers' allocators keep freed memory apart on purpose: what the heap reuses is measured without them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PVZ_MEASURES_THE_HEAP 1
#endif

#ifdef PVZ_MEASURES_THE_HEAP
// The thread of this process whose name ends in `name`, when there is exactly one; 0 otherwise.
pid_t onlyThreadNamed(const std::string& name) {
  pid_t found = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm);
    if (comm.size() < name.size() || comm.compare(comm.size() - name.size(), name.size(), name) != 0) continue;
    found = static_cast<pid_t>(std::stol(entry->d_name));
    ++count;
  }
  closedir(tasks);
  return count == 1 ? found : 0;
}

// The minor page faults a thread of this process has taken so far; -1 when it cannot be read.
long minorFaultsOf(pid_t thread) {
  std::string line;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(thread) + "/stat"), line);
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  for (int i = 0; i < 8 && fields >> field; ++i) {
  }
  return fields ? std::stol(field) : -1;
}
#endif

TEST(UrbSegments, BulkIsCutInto64KiBSegmentsAndEverythingElseStaysWhole) {
  struct Case {
    uint8_t type;
    uint8_t endpoint;
    uint32_t length;
    bool video;
    std::vector<int> segments;
  };
  const Case cases[] = {
      {URB_BULK, 0x81, 0, false, {0}},
      {URB_BULK, 0x81, 65536, false, {65536}},
      {URB_BULK, 0x81, 65537, false, {65536, 1}},
      {URB_BULK, 0x81, 200000, false, {65536, 65536, 65536, 3392}},
      {URB_BULK, 0x02, 131072, false, {65536, 65536}},
      {URB_BULK, 0x81, 200000, true, {200000}},
      {URB_INTERRUPT, 0x83, 100000, false, {100000}},
  };
  const int live = usbServerState().liveUrbCount.load();
  for (const Case& c : cases) {
    UsbPort record;
    record.videoDevice = c.video;
    UsbRequest request;
    request.w0 = 0x1234;
    request.tag = 77;
    UrbHeader header;
    header.endpoint = c.endpoint;
    header.type = c.type;
    (c.endpoint & 0x80 ? header.inLength : header.outLength) = c.length;
    ClientUrb* urb = sUrb(&record, 0, request, header, {});
    ASSERT_NE(urb, nullptr);
    std::vector<int> sizes;
    for (int i = 0; i < urb->segmentCount; ++i) {
      const usbdevfs_urb* segment = urbSegment(urb, i);
      sizes.push_back(segment->buffer_length);
      EXPECT_EQ(segment->endpoint, c.endpoint);
      EXPECT_EQ(segment->type, c.type);
      EXPECT_EQ(segment->usercontext, urb);
      EXPECT_EQ(segment->buffer, nullptr) << "buffers come when the segment goes to usbfs";
    }
    EXPECT_EQ(sizes, c.segments) << c.length << (c.video ? " video" : "");
    EXPECT_EQ(urb->tag, 77u);
    EXPECT_EQ(urb->bytesLeft, static_cast<int32_t>(c.length));
    EXPECT_EQ(usbServerState().liveUrbCount.load(), live + 1);
    record.transfers.push_back(urb);
    releaseUrb(&record, urb);
    EXPECT_TRUE(record.transfers.empty());
    EXPECT_EQ(usbServerState().liveUrbCount.load(), live);
  }

  UsbPort record;
  UsbRequest request;
  request.w0 = 3u << 8;
  UrbHeader header;
  header.endpoint = 0x84;
  header.type = URB_ISOCHRONOUS;
  header.inLength = 3000;
  ClientUrb* urb = sUrb(&record, 0, request, header, {{0, 1000}, {0, 1000}, {5, 1000}});
  ASSERT_NE(urb, nullptr);
  ASSERT_EQ(urb->segmentCount, 1);
  const usbdevfs_urb* segment = urbSegment(urb, 0);
  EXPECT_EQ(segment->number_of_packets, 3);
  EXPECT_EQ(segment->flags, static_cast<unsigned>(USBDEVFS_URB_ISO_ASAP));
  EXPECT_EQ(segment->iso_frame_desc[2].length, 1000u);
  record.transfers.push_back(urb);
  releaseUrb(&record, urb);
}

// A wake-up's completions: headers copied in, a segment's data taken over where they lie; the pieces give the
// messages in their order, and a whole segment's buffer, once written, is the next segment's.
TEST(CompletionOutbox, PiecesKeepTheOrderAndWrittenSegmentBuffersComeBack) {
  auto text = [](const CompletionOutbox& outbox) {
    std::string all;
    for (const struct iovec& piece : outbox.pieces()) all.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    return all;
  };
  auto block = [](size_t capacity, const std::string& data) {
    void* buffer = takeSegmentBuffer(capacity);
    memcpy(buffer, data.data(), data.size());
    return buffer;
  };
  const auto bytes = [](const char* t) { return reinterpret_cast<const uint8_t*>(t); };
  void* whole = block(URB_SEGMENT_SIZE, "segment one");
  void* tail = block(100, "tail");
#ifdef PVZ_MEASURES_THE_HEAP
  size_t held = 0;
#endif
  {
    CompletionOutbox outbox;
    outbox.append(bytes("H1"), 2);
    EXPECT_TRUE(outbox.flat());
    outbox.adopt(whole, URB_SEGMENT_SIZE, 11);
    outbox.append(bytes("H2"), 2);
    outbox.append(bytes("table"), 5);
    CompletionOutbox later;
    later.append(bytes("H3"), 2);
    later.adopt(tail, 100, 4);
    outbox.appendFrom(&later);
    EXPECT_TRUE(later.empty());
    EXPECT_FALSE(outbox.flat());
    EXPECT_EQ(text(outbox), "H1segment oneH2tableH3tail");
    EXPECT_EQ(outbox.size(), 26u);
    EXPECT_EQ(outbox.pieces().size(), 4u) << "copied bytes that follow each other stay one piece";
#ifdef PVZ_MEASURES_THE_HEAP
    held = mallinfo2().uordblks;
#endif
  }
  // The outbox gave the whole segment's buffer back when it went: the task keeps it (the heap does not get it
  // back) and the next whole segment gets it without a new allocation.
#ifdef PVZ_MEASURES_THE_HEAP
  EXPECT_GT(mallinfo2().uordblks + URB_SEGMENT_SIZE / 2, held) << "the whole segment's buffer was freed";
  const size_t kept = mallinfo2().uordblks;
#endif
  void* next = takeSegmentBuffer(URB_SEGMENT_SIZE);
  EXPECT_EQ(next, whole);
#ifdef PVZ_MEASURES_THE_HEAP
  EXPECT_LT(mallinfo2().uordblks, kept + URB_SEGMENT_SIZE / 2) << "a new buffer was made";
#endif
  giveSegmentBuffer(next, URB_SEGMENT_SIZE);
  void* odd = takeSegmentBuffer(100);
  EXPECT_NE(odd, whole) << "only whole segments take a spare";
  free(odd);
}

// How long a transfer or answer that must come may take before the test counts it as hung: a guard, not a
// measure, since a 16 MiB transfer under a sanitizer on a busy machine takes many seconds.
constexpr int ENDS_MS = 120000;

// The test device on port 3, imported by a client of a real client task.
class UrbForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
    bed_ = std::make_unique<UsbBed>(Model::Cedar, 10);
    bed_->host().setTiming(SimUsbTiming::instant);
    const std::vector<std::string> events = bed_->plug("testdev", "3");
    ASSERT_FALSE(events.empty());
    UsbBed::deliver(listener_, events);
    index_ = UsbBed::recordOf(1, std::stoi(eventKey(events[0], "DEVNUM")));
    ASSERT_GE(index_, 0);
    const int fd = startClientTask();
    ASSERT_GE(fd, 0);
    client_.setTimeoutMs(ENDS_MS);
    ASSERT_EQ(client_.adopt(fd), 0);
    usbclient::VersionInfo version;
    Reply reply;
    ASSERT_EQ(client_.version(9, version, reply), 0);
    ASSERT_EQ(client_.importPort(static_cast<uint8_t>(index_), 3, "segments", reply), 0);
    ASSERT_TRUE(reply.ok());
  }
  void TearDown() override {
    client_.close();
    pollUntil([] { return usbServerState().liveClientCount.load() == 0; }, 10);
    for (int i = 0; i < UsbPortTable::CAPACITY; ++i) usbPortTable()[i].reset();
    bed_.reset();
  }

  Transfer transfer(uint8_t type, uint8_t endpoint, uint32_t inLength, std::string out = {}) const {
    Transfer t;
    t.index = static_cast<uint8_t>(index_);
    t.port = 3;
    t.type = type;
    t.endpoint = endpoint;
    t.inLength = inLength;
    t.out = std::move(out);
    return t;
  }

  // count transfers like t through the server, depth of them in flight.
  void pump(const Transfer& t, int count, int depth) {
    int submitted = 0, finished = 0;
    while (finished < count) {
      for (uint32_t tag = 0; submitted < count && submitted - finished < depth; ++submitted)
        ASSERT_EQ(client_.submit(t, tag), 0);
      Completion done;
      ASSERT_EQ(client_.reap(done, ENDS_MS), 0);
      ASSERT_EQ(done.status, 0u) << done.detail;
      if (done.final) ++finished;
    }
  }

  std::unique_ptr<UsbBed> bed_;
  Listen2Udev listener_;
  int index_ = -1;
  UsbClient client_;
};

TEST_F(UrbForwarding, SplitBulkInComesInPartsAndOutOnceAfterAllSegments) {
  Completion done;
  int parts = 0;
  std::string data(150000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  ASSERT_EQ(client_.transfer(transfer(URB_BULK, 0x01, 0, data), done, ENDS_MS, &parts), 0);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(parts, 1);
  ASSERT_EQ(client_.transfer(transfer(URB_BULK, 0x81, 200000), done, ENDS_MS, &parts), 0);
  EXPECT_EQ(parts, 3) << "two full segments, then the short third ends it";
  EXPECT_EQ(done.data, data);

  ASSERT_EQ(client_.transfer(transfer(URB_BULK, 0x82, 200000), done, ENDS_MS, &parts), 0);
  EXPECT_EQ(parts, 4);
  EXPECT_EQ(done.data.size(), 200000u);
  EXPECT_EQ(usbServerState().liveUrbCount.load(), 0) << "every transfer freed";
}

// What a client's transfers may hold is bounded, and so is what all clients' transfers together hold: a submission
// beyond either is answered at once with usbfs's answer to one beyond its memory, and one that ends makes room again.
TEST_F(UrbForwarding, TransfersBeyondWhatClientsMayHoldAreRefusedAtOnce) {
  // Bulk IN transfers of 16 MiB on the loopback wait for data that never come: the first in usbfs, the rest queued.
  const Transfer big = transfer(URB_BULK, 0x81, 16u << 20);
  const int fits = static_cast<int>(CLIENT_TRANSFER_BUDGET / transferCharge(256, 0));
  ASSERT_GT(fits, 100);
  std::vector<uint32_t> tags(static_cast<size_t>(fits));
  for (uint32_t& tag : tags) ASSERT_EQ(client_.submit(big, tag), 0);
  uint32_t over = 0;
  ASSERT_EQ(client_.submit(big, over), 0);
  Completion done;
  ASSERT_EQ(client_.reapTag(over, done, ENDS_MS), 0);
  EXPECT_TRUE(done.final);
  EXPECT_EQ(done.status, 3u);
  EXPECT_EQ(done.detail, -ENOMEM);
  Reply reply;
  ASSERT_EQ(client_.keepAlive(1, reply), 0);
  EXPECT_EQ(usbServerState().liveUrbCount.load(), fits) << "none of the others refused";

  // One that ends makes room for one more.
  ASSERT_EQ(client_.unlink(tags.back(), reply), 0);
  ASSERT_EQ(client_.reapTag(tags.back(), done, ENDS_MS), 0);
  EXPECT_EQ(done.detail, -ENOENT);
  ASSERT_EQ(client_.submit(big, tags.back()), 0);
  ASSERT_EQ(client_.keepAlive(2, reply), 0);
  EXPECT_EQ(usbServerState().liveUrbCount.load(), fits);

  // All clients' transfers together: the others' share stands in as if held by other clients.
  for (uint32_t tag : tags) ASSERT_EQ(client_.unlink(tag, reply), 0);
  for (uint32_t tag : tags) ASSERT_EQ(client_.reapTag(tag, done, ENDS_MS), 0);
  ASSERT_TRUE(pollUntil([] { return usbServerState().liveUrbCount.load() == 0; }));
  const size_t others = SERVER_TRANSFER_BUDGET - transferCharge(1, 0) / 2;
  usbServerState().transferBytes.fetch_add(others);
  const Transfer small = transfer(URB_BULK, 0x81, 512);
  uint32_t refused = 0;
  ASSERT_EQ(client_.submit(small, refused), 0);
  const int got = client_.reapTag(refused, done, ENDS_MS);
  usbServerState().transferBytes.fetch_sub(others);
  ASSERT_EQ(got, 0);
  EXPECT_EQ(done.status, 3u);
  EXPECT_EQ(done.detail, -ENOMEM);
  uint32_t taken = 0;
  ASSERT_EQ(client_.submit(small, taken), 0);
  ASSERT_EQ(client_.keepAlive(3, reply), 0);
  EXPECT_EQ(usbServerState().liveUrbCount.load(), 1);
}

TEST_F(UrbForwarding, QueuedBulkInWaitsForTheOneBeforeAndUnlinkEndsEitherOnce) {
  uint32_t first = 0, second = 0;
  ASSERT_EQ(client_.submit(transfer(URB_BULK, 0x81, 4), first), 0);
  ASSERT_EQ(client_.submit(transfer(URB_BULK, 0x81, 4), second), 0);
  // The loopback's data go to the transfer in usbfs; the queued one then follows with the next.
  Completion done;
  ASSERT_EQ(client_.transfer(transfer(URB_BULK, 0x01, 0, "abcd"), done, ENDS_MS), 0);
  ASSERT_EQ(client_.reapTag(first, done, ENDS_MS), 0);
  EXPECT_EQ(done.data, "abcd") << done.status << "/" << done.detail << (done.final ? " final" : " partial");
  Reply reply;
  ASSERT_EQ(client_.unlink(second, reply), 0);
  ASSERT_EQ(client_.reapTag(second, done, ENDS_MS), 0);
  EXPECT_EQ(done.status, 3u);
  EXPECT_EQ(done.detail, -ENOENT);

  uint32_t active = 0, queued = 0;
  ASSERT_EQ(client_.submit(transfer(URB_BULK, 0x81, 4), active), 0);
  ASSERT_EQ(client_.submit(transfer(URB_BULK, 0x81, 4), queued), 0);
  ASSERT_EQ(client_.unlink(queued, reply), 0);
  ASSERT_EQ(client_.reapTag(queued, done, ENDS_MS), 0) << "a queued transfer that is unlinked still ends";
  EXPECT_EQ(done.detail, -ENOENT);
  ASSERT_EQ(client_.unlink(active, reply), 0);
  ASSERT_EQ(client_.reapTag(active, done, ENDS_MS), 0);
  EXPECT_EQ(done.detail, -ENOENT);
  EXPECT_TRUE(pollUntil([] { return usbServerState().liveUrbCount.load() == 0; }));
}

// A megabyte in or out costs the client's task no new pages once the heap has been set up as the program does and
// a few transfers have warmed it: buffers made and freed for each transfer or wake-up, their pages given back to the
// kernel and faulted in again, made 1 MiB transfers slower than 64 KiB ones (a page fault costs a virtual machine
// more than the copy of the page).
#ifdef PVZ_MEASURES_THE_HEAP
TEST_F(UrbForwarding, MegabyteTransfersFaultInNoNewPagesOnceWarm) {
  ASSERT_TRUE(setUpHeap());
  const pid_t task = onlyThreadNamed("UsbSrvdPrcs");
  ASSERT_NE(task, 0) << "the client's task thread";
  constexpr uint32_t MIB = 1u << 20;
  const Transfer in = transfer(URB_BULK, 0x82, MIB);
  const Transfer out = transfer(URB_BULK, 0x02, 0, std::string(MIB, 'o'));
  // Both directions in turn until the heap has met its highest need.
  for (int round = 0; round < 3; ++round) {
    pump(in, 8, 4);
    pump(out, 8, 4);
  }
  constexpr int COUNT = 32;
  // Buffers faulted in again take up to 256 faults for every megabyte in every round; a reused heap takes none, or
  // a few hundred once when it grows to a new high (on a busy machine more completions may wait at one wake-up):
  // the better of two rounds counts.
  long faults = -1;
  for (int round = 0; round < 2; ++round) {
    const long before = minorFaultsOf(task);
    ASSERT_GE(before, 0);
    pump(in, COUNT, 4);
    pump(out, COUNT, 4);
    const long taken = minorFaultsOf(task) - before;
    faults = faults < 0 ? taken : std::min(faults, taken);
  }
  EXPECT_LT(faults, 2 * COUNT * 6) << faults << " page faults for " << 2 * COUNT << " MiB";
}
#endif

// usbfs holds 16 MiB for all URBs: with 1 MiB held by a waiting interrupt URB, a 16 MiB OUT transfer to the full
// loopback fails after 15 MiB. The rest of its data are read and dropped, it gets exactly one final completion,
// and the connection goes on in step.
TEST_F(UrbForwarding, OutTransferFailingPartWayEndsOnceAndTheConnectionStaysInStep) {
  Completion done;
  ASSERT_EQ(client_.transfer(transfer(URB_BULK, 0x01, 0, std::string(1 << 20, 'f')), done, ENDS_MS), 0);
  ASSERT_EQ(done.status, 0u);
  uint32_t hold = 0, big = 0;
  ASSERT_EQ(client_.submit(transfer(URB_INTERRUPT, 0x83, 1 << 20), hold), 0);
  ASSERT_EQ(client_.submit(transfer(URB_BULK, 0x01, 0, std::string(USBFS_MEMORY_LIMIT, 'b')), big), 0);
  ASSERT_EQ(client_.reapTag(big, done, ENDS_MS), 0);
  EXPECT_TRUE(done.final);
  EXPECT_EQ(done.status, 3u);
  EXPECT_EQ(done.detail, -ENOMEM);
  Reply reply;
  ASSERT_EQ(client_.keepAlive(0x5a5a, reply), 0) << "the dropped data left the connection in step";
  EXPECT_EQ(reply.payload, std::string("\0\0\x5a\x5a", 4));
  Completion extra;
  EXPECT_EQ(client_.reapTag(big, extra, 300), -ETIMEDOUT) << "one completion only";

  // Refused before anything is held: more than usbfs could ever take, and more isochronous packets than it takes.
  ASSERT_EQ(client_.transfer(transfer(URB_BULK, 0x82, USBFS_MEMORY_LIMIT + 1), done, ENDS_MS), 0);
  EXPECT_EQ(done.status, 3u);
  EXPECT_EQ(done.detail, -EINVAL);
  Transfer iso = transfer(URB_ISOCHRONOUS, 0x84, 129 * 8);
  iso.packetLengths.assign(129, 8);
  ASSERT_EQ(client_.transfer(iso, done, ENDS_MS), 0);
  EXPECT_EQ(done.status, 3u);
  EXPECT_EQ(done.detail, -EINVAL);
  ASSERT_EQ(client_.keepAlive(1, reply), 0);
  Reply aborted;
  ASSERT_EQ(client_.abortEndpoint(static_cast<uint8_t>(index_), 3, 0x83, aborted), 0);
  ASSERT_EQ(client_.reapTag(hold, done, ENDS_MS), 0);
  EXPECT_EQ(done.status, 0u) << "the status of an interrupt transfer never counts as an error";
  EXPECT_TRUE(done.data.empty());
}

}  // namespace

