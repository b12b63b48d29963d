// The memory of a client's transfers and the one way every release path empties a record's transfer list.
#include "usb/clienturb.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <cstdlib>

#include "usb/usb_srvosd.h"
#include "usb/usbport.h"

namespace {

ClientUrb* makeUrb(int segments, int packets, uint32_t state) {
  auto* urb = new ClientUrb;
  urb->state = state;
  EXPECT_TRUE(allocUrbSegments(urb, segments, packets));
  for (int i = 0; i < segments; ++i) {
    usbdevfs_urb* segment = urbSegment(urb, i);
    segment->buffer = malloc(64);
    segment->buffer_length = 64;
    segment->usercontext = urb;
  }
  return urb;
}

TEST(ClientUrbMemory, SegmentsSitAtTheirStrideWithPacketDescriptors) {
  ClientUrb* urb = makeUrb(3, 8, URB_PREPARED);
  const size_t stride = sizeof(usbdevfs_urb) + 8 * sizeof(usbdevfs_iso_packet_desc);
  EXPECT_EQ(urbSegmentSize(8), stride);
  EXPECT_EQ(reinterpret_cast<char*>(urbSegment(urb, 2)) - reinterpret_cast<char*>(urbSegment(urb, 0)),
            static_cast<std::ptrdiff_t>(2 * stride));
  // The last packet descriptor of the last segment is writable (inside the block).
  urbSegment(urb, 2)->iso_frame_desc[7].length = 1;
  EXPECT_EQ(urbSegment(urb, 3), nullptr);
  EXPECT_EQ(urbSegment(urb, -1), nullptr);
  // A buffer freed early (a partial completion) is not freed twice.
  free(urbSegment(urb, 1)->buffer);
  urbSegment(urb, 1)->buffer = nullptr;
  freeClientUrb(urb);
}

TEST(ClientUrbMemory, DroppingEmptiesTheListAndAdjustsTheLiveCount) {
  UsbPort record;
  std::atomic<int>& live = usbServerState().liveUrbCount;
  const int before = live.load();
  record.transfers.push_back(makeUrb(1, 0, URB_PREPARED));
  record.transfers.push_back(makeUrb(4, 0, URB_PREPARED | URB_SUBMITTED));
  record.transfers.push_back(makeUrb(1, 2, URB_PREPARED | URB_GONE));
  live.fetch_add(3);
  EXPECT_EQ(dropPortTransfers(&record), 3);
  EXPECT_TRUE(record.transfers.empty());
  EXPECT_EQ(live.load(), before);
  EXPECT_EQ(dropPortTransfers(&record), 0);
  EXPECT_EQ(live.load(), before);
}

}  // namespace
