// The simulated host's transfers as a usbfs user sees them: URBs finish on the host's own thread, the device
// file turns writable while one waits to be reaped, and statuses, errno values and timing are usbfs's.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "base/utils.h"
#include "platform/simusb.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/usbfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct UrbFree {
  void operator()(usbdevfs_urb* urb) const { free(urb); }
};
using Urb = std::unique_ptr<usbdevfs_urb, UrbFree>;

Urb makeUrb(uint8_t type, uint8_t endpoint, void* buffer, int length, int packets = 0) {
  const size_t size = sizeof(usbdevfs_urb) + static_cast<size_t>(packets) * sizeof(usbdevfs_iso_packet_desc);
  Urb urb(static_cast<usbdevfs_urb*>(calloc(1, size)));
  urb->type = type;
  urb->endpoint = endpoint;
  urb->buffer = buffer;
  urb->buffer_length = length;
  urb->number_of_packets = packets;
  return urb;
}

// The testdev on port 1 of a Larch, its device file open and watched by epoll for completions.
class SimUrbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
    bed_ = std::make_unique<UsbBed>(Model::Larch, 4);
    ASSERT_FALSE(bed_->plug("testdev", "1").empty());
    makeDirectoryPath(rootPath("/dev/bus/usb/001").c_str(), 0755);
    const std::string node = rootPath("/dev/bus/usb/001/002");
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(189, 1)), 0);
    fd_ = usbfs().open(node.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event watch = {};
    watch.events = EPOLLOUT;
    ASSERT_EQ(epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &watch), 0);
    host().setTiming(SimUsbTiming::instant);
  }
  void TearDown() override {
    if (fd_ >= 0) usbfs().close(fd_);
    if (epoll_ >= 0) close(epoll_);
    bed_.reset();
  }

  SimUsbHost& host() { return bed_->host(); }
  int submit(usbdevfs_urb* urb) { return usbfs().ioctl(fd_, USBDEVFS_SUBMITURB, urb); }
  bool writable(int timeoutMs) {
    struct epoll_event seen = {};
    return epoll_wait(epoll_, &seen, 1, timeoutMs) == 1 && (seen.events & EPOLLOUT);
  }
  // Waits for the descriptor to turn writable, then reaps one URB; null when none came in time.
  usbdevfs_urb* reap(int timeoutMs = 2000) {
    if (!writable(timeoutMs)) return nullptr;
    void* urb = nullptr;
    return usbfs().ioctl(fd_, USBDEVFS_REAPURBNDELAY, &urb) == 0 ? static_cast<usbdevfs_urb*>(urb) : nullptr;
  }
  int control(int type, int request, int value, int index) {
    return usbControl(fd_, type, request, value, index, nullptr, 0, 1000);
  }

  std::unique_ptr<UsbBed> bed_;
  int fd_ = -1;
  int epoll_ = -1;
};

TEST_F(SimUrbTest, BulkLoopbackGivesBackWhatWasWrittenAndAShortUrbEndsIt) {
  Bytes out(100000);
  std::mt19937 random(7);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  EXPECT_FALSE(writable(0)) << "nothing finished yet";
  Urb write = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, out.data(), static_cast<int>(out.size()));
  ASSERT_EQ(submit(write.get()), 0);
  ASSERT_EQ(reap(), write.get());
  EXPECT_EQ(write->status, 0);
  EXPECT_EQ(write->actual_length, 100000);
  EXPECT_FALSE(writable(0)) << "the descriptor stops reading writable once all is reaped";

  Bytes in(2 * 65536);
  Urb first = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in.data(), 65536);
  Urb second = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in.data() + 65536, 65536);
  ASSERT_EQ(submit(first.get()), 0);
  ASSERT_EQ(submit(second.get()), 0);
  ASSERT_EQ(reap(), first.get()) << "the URBs of an endpoint finish in order";
  ASSERT_EQ(reap(), second.get());
  EXPECT_EQ(first->actual_length, 65536);
  EXPECT_EQ(second->actual_length, 100000 - 65536);
  in.resize(100000);
  EXPECT_EQ(in, out);
}

TEST_F(SimUrbTest, SubmissionsAreCheckedAsUsbfsChecksThem) {
  Bytes buffer(64);
  struct Case {
    const char* what;
    uint8_t type;
    uint8_t endpoint;
    int length;
    int packets;
    unsigned packetLength;
    bool nullBuffer;
    int error;
  };
  const Case cases[] = {
      {"no such endpoint", USBDEVFS_URB_TYPE_BULK, 0x85, 64, 0, 0, false, ENOENT},
      {"isochronous endpoint outside its alternate setting", USBDEVFS_URB_TYPE_ISO, 0x84, 64, 1, 64, false, ENOENT},
      {"interrupt URB on a bulk endpoint", USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 64, 0, 0, false, EINVAL},
      {"negative length", USBDEVFS_URB_TYPE_BULK, 0x81, -1, 0, 0, false, EINVAL},
      {"no buffer", USBDEVFS_URB_TYPE_BULK, 0x81, 64, 0, 0, true, EFAULT},
      {"unknown type", 7, 0x81, 64, 0, 0, false, EINVAL},
  };
  for (const Case& c : cases) {
    Urb urb = makeUrb(c.type, c.endpoint, c.nullBuffer ? nullptr : buffer.data(), c.length, c.packets);
    for (int k = 0; k < c.packets; ++k) urb->iso_frame_desc[k].length = c.packetLength;
    errno = 0;
    EXPECT_EQ(submit(urb.get()), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }

  usbdevfs_setinterface alternate = {3, 1};
  ASSERT_EQ(usbfs().ioctl(fd_, USBDEVFS_SETINTERFACE, &alternate), 0);
  for (const auto& packets : {std::pair<int, unsigned>{129, 8}, {1, 49153}, {0, 0}}) {
    Bytes data(static_cast<size_t>(packets.first) * packets.second + 1);
    Urb urb = makeUrb(USBDEVFS_URB_TYPE_ISO, 0x84, data.data(), static_cast<int>(data.size()), packets.first);
    for (int k = 0; k < packets.first; ++k) urb->iso_frame_desc[k].length = packets.second;
    errno = 0;
    EXPECT_EQ(submit(urb.get()), -1) << packets.first << " packets of " << packets.second;
    EXPECT_EQ(errno, EINVAL);
  }

  // usbfs lets all URBs in flight hold 16 MiB together.
  Bytes large(SIM_USBFS_MEMORY / 2);
  Urb a = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, large.data(), static_cast<int>(large.size()));
  Urb b = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x83, large.data(), static_cast<int>(large.size()));
  Urb c = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, buffer.data(), 1);
  ASSERT_EQ(submit(a.get()), 0);
  ASSERT_EQ(submit(b.get()), 0);
  EXPECT_EQ(submit(c.get()), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(usbfs().ioctl(fd_, USBDEVFS_DISCARDURB, a.get()), 0);
  ASSERT_EQ(reap(), a.get());
  EXPECT_EQ(submit(c.get()), 0) << "the memory of a finished URB is free again";
  usbfs().ioctl(fd_, USBDEVFS_DISCARDURB, b.get());
  usbfs().ioctl(fd_, USBDEVFS_DISCARDURB, c.get());
}

TEST_F(SimUrbTest, InterruptEndpointStallsUntilItsHaltIsCleared) {
  ASSERT_EQ(control(0x02, 3, 0, 0x83), 0) << "SET_FEATURE(ENDPOINT_HALT)";
  Bytes report(64);
  Urb urb = makeUrb(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, report.data(), 64);
  ASSERT_EQ(submit(urb.get()), 0);
  ASSERT_EQ(reap(), urb.get());
  EXPECT_EQ(urb->status, -EPIPE);
  EXPECT_EQ(urb->actual_length, 0);

  unsigned endpoint = 0x83;
  ASSERT_EQ(usbfs().ioctl(fd_, USBDEVFS_CLEAR_HALT, &endpoint), 0);
  endpoint = 0x86;
  EXPECT_EQ(usbfs().ioctl(fd_, USBDEVFS_CLEAR_HALT, &endpoint), -1);
  EXPECT_EQ(errno, ENOENT);

  Bytes sent = {1, 2, 3, 4, 5};
  Urb write = makeUrb(USBDEVFS_URB_TYPE_INTERRUPT, 0x03, sent.data(), 5);
  ASSERT_EQ(submit(urb.get()), 0) << "an IN URB waits for the report";
  ASSERT_EQ(submit(write.get()), 0);
  usbdevfs_urb* first = reap();
  usbdevfs_urb* second = reap();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(urb->status, 0);
  ASSERT_EQ(urb->actual_length, 5);
  EXPECT_EQ(Bytes(report.begin(), report.begin() + 5), sent);
}

TEST_F(SimUrbTest, DiscardEndsAWaitingUrbOnceAndUnplugEndsTheRest) {
  Bytes buffer(512);
  Urb waiting = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, buffer.data(), 512);
  ASSERT_EQ(submit(waiting.get()), 0);
  EXPECT_EQ(reap(50), nullptr) << "the loopback has nothing to give";
  ASSERT_EQ(usbfs().ioctl(fd_, USBDEVFS_DISCARDURB, waiting.get()), 0);
  ASSERT_EQ(reap(), waiting.get());
  EXPECT_EQ(waiting->status, -ENOENT);
  EXPECT_EQ(usbfs().ioctl(fd_, USBDEVFS_DISCARDURB, waiting.get()), -1);
  EXPECT_EQ(errno, EINVAL) << "a finished URB cannot be discarded";

  Urb pending = makeUrb(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, buffer.data(), 64);
  ASSERT_EQ(submit(pending.get()), 0);
  EXPECT_EQ(host().urbsInFlight(), 1);
  ASSERT_FALSE(bed_->unplug("1").empty());
  void* reaped = nullptr;
  ASSERT_EQ(usbfs().ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped), 0) << "what finished can still be reaped";
  EXPECT_EQ(reaped, pending.get());
  EXPECT_EQ(pending->status, -ESHUTDOWN);
  EXPECT_EQ(usbfs().ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(submit(pending.get()), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(SimUrbTest, IsochronousPacketsInTheirAlternateSetting) {
  usbdevfs_setinterface alternate = {3, 1};
  ASSERT_EQ(usbfs().ioctl(fd_, USBDEVFS_SETINTERFACE, &alternate), 0);
  const unsigned lengths[] = {1024, 512, 2000};
  Bytes in(1024 + 512 + 2000, 0xee);
  Urb urb = makeUrb(USBDEVFS_URB_TYPE_ISO, 0x84, in.data(), 0, 3);
  urb->flags = USBDEVFS_URB_ISO_ASAP;
  for (int k = 0; k < 3; ++k) urb->iso_frame_desc[k].length = lengths[k];
  ASSERT_EQ(submit(urb.get()), 0);
  EXPECT_EQ(urb->buffer_length, 3536) << "usbfs takes the packets' sum as the length";
  ASSERT_EQ(reap(), urb.get());
  EXPECT_EQ(urb->status, 0);
  EXPECT_EQ(urb->iso_frame_desc[0].actual_length, 1024u);
  EXPECT_EQ(urb->iso_frame_desc[1].actual_length, 512u);
  EXPECT_EQ(urb->iso_frame_desc[2].actual_length, 1024u) << "no packet carries more than the endpoint's 1024";
  EXPECT_EQ(urb->actual_length, 2560);
  // Each packet's data sits where its asked length put it; the rest of the buffer is untouched.
  EXPECT_EQ(static_cast<uint8_t>(in[1024] - in[0]), 1) << "a running frame number";
  EXPECT_EQ(in[1536 + 1023] + 0, static_cast<uint8_t>(in[1536] + 1023) + 0);
  EXPECT_EQ(in[1536 + 1024], 0xee);

  Bytes out(3 * 100);
  Urb write = makeUrb(USBDEVFS_URB_TYPE_ISO, 0x04, out.data(), 0, 3);
  for (int k = 0; k < 3; ++k) write->iso_frame_desc[k].length = 100;
  ASSERT_EQ(submit(write.get()), 0);
  ASSERT_EQ(reap(), write.get());
  EXPECT_EQ(write->actual_length, 300);

  alternate.altsetting = 2;
  EXPECT_EQ(usbfs().ioctl(fd_, USBDEVFS_SETINTERFACE, &alternate), -1);
  EXPECT_EQ(errno, EINVAL);
}

// At about 40 MB/s, 4 MiB of bulk IN in 64 KiB URBs, one in flight at a time as a server keeps them, take about
// a tenth of a second: the device's buffer bridges the gaps between URBs, and never makes it faster than its rate
// on average. Interrupt URBs take one polling interval each (1 ms for bInterval 4 at high speed).
TEST_F(SimUrbTest, HighSpeedTimingOfBulkAndInterruptEndpoints) {
  using Seconds = std::chrono::duration<double>;
  host().setTiming(SimUsbTiming::highSpeed, 40e6);
  Bytes buffer(65536);
  Urb urb = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x82, buffer.data(), 65536);
  const double size = 64 * 65536, rate = 40e6, bus = 13 * 512 * 8000.0;
  // The time the 64 URBs took on the bus; this thread leaves at least `gap` before each submission. A busy machine
  // only makes the gaps longer: the bus's time leaves them out, and the clock's time only grows with them.
  auto stream = [&](std::chrono::microseconds gap, double* clockSeconds) {
    const auto charged = host().busTime();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
      std::this_thread::sleep_for(gap);
      EXPECT_EQ(submit(urb.get()), 0);
      EXPECT_EQ(reap(), urb.get());
      EXPECT_EQ(urb->actual_length, 65536);
    }
    *clockSeconds = Seconds(std::chrono::steady_clock::now() - start).count();
    return Seconds(host().busTime() - charged).count();
  };
  double seconds = 0;
  // The device's buffer starts empty.
  EXPECT_LE(stream(std::chrono::microseconds(0), &seconds), (size + 65536) / rate) << "the device keeps its rate";
  EXPECT_LT(size / seconds, 41e6) << "never faster than the device";
  // Gaps of a millisecond let the device fill its buffer faster than the URBs drain it: past the first URB, each
  // waits only for the bus.
  EXPECT_LE(stream(std::chrono::milliseconds(1), &seconds), size / bus + 65536 / rate)
      << "the gaps between URBs cost the device nothing while its buffer lasts";
  EXPECT_EQ(buffer[62], 62);
  EXPECT_EQ(buffer[63], 0) << "the source's pattern i % 63";

  Bytes report = {9};
  Urb write = makeUrb(USBDEVFS_URB_TYPE_INTERRUPT, 0x03, report.data(), 1);
  const auto charged = host().busTime();
  const auto interruptStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(submit(write.get()), 0);
    ASSERT_EQ(reap(), write.get());
  }
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - interruptStart).count(), 0.020) << "one polling interval each";
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(host().busTime() - charged).count(), 20 * 1000)
      << "one polling interval each, no more";
}

}  // namespace


namespace {

// Port 1 of a Larch is one it labels "USB 3.0": the SuperSpeed timing gives its device the SuperSpeed rate, not the
// high-speed one, and never more than that rate on average; the high-speed bus's 53 MB/s no longer caps it. (Only
// bounds that a loaded machine cannot break: the time a rate takes at least, the rate never exceeded.)
TEST_F(SimUrbTest, SuperSpeedTimingOnAUsb3Port) {
  Bytes buffer(65536);
  Urb urb = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x82, buffer.data(), 65536);
  auto secondsFor = [&](int urbs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < urbs; ++i) {
      EXPECT_EQ(submit(urb.get()), 0);
      EXPECT_EQ(reap(), urb.get());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  host().setTiming(SimUsbTiming::highSpeed, 40e6);
  host().setTiming(SimUsbTiming::superSpeed, 10e6);
  // The first URBs come from the device's full buffer: the rate shows once it is drained. A pause of this thread
  // before the clock starts fills the 128 KiB buffer again: only what lies beyond it is bound to the rate.
  secondsFor(4);
  EXPECT_GE(secondsFor(16), (16 - 2) * 65536 / 10e6) << "the SuperSpeed rate, not the high-speed one";
  host().setTiming(SimUsbTiming::superSpeed, 200e6);
  secondsFor(4);
  EXPECT_LT((64 - 2) * 65536 / secondsFor(64), 201e6);
  host().setTiming(SimUsbTiming::highSpeed, 200e6);
  secondsFor(4);
  EXPECT_LT(32 * 65536 / secondsFor(32), 54e6) << "the high-speed bus's 13 packets per microframe";
}

}  // namespace
