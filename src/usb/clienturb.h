// One transfer submitted by a client, kept in the transfer list of its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct usbdevfs_urb;
struct UsbPort;

enum ClientUrbState : uint32_t {
  URB_PREPARED = 0x1,
  URB_SUBMITTED = 0x2,
  URB_SENT = 0x4,
  URB_CANCELLED = 0x8,
  URB_DONE = 0x10,
  URB_ERROR = 0x10000000,
  URB_GONE = 0x20000000,
};

// A transfer is made with new. Its segments are one block from allocUrbSegments: segmentCount usbfs URBs, each
// followed by its packetCount isochronous packet descriptors (reach segment i with urbSegment). Each segment's
// buffer is its own malloc block, or null once freed; freeClientUrb frees them all.
struct ClientUrb {
  int recordIndex = 0;
  uint32_t state = 0;
  uint8_t endpoint = 0;
  uint32_t requestWord0 = 0;  // wire order
  uint32_t tag = 0;           // wire order
  int32_t bytesLeft = 0;
  int32_t segmentsCancelled = 0;
  int32_t segmentCount = 0;
  int32_t segmentsFinished = 0;
  int32_t packetCount = 0;  // isochronous packet descriptors after each segment
  usbdevfs_urb* segments = nullptr;
  // Segments handed to usbfs and not reaped yet, by number; the transfer is freed only when none is left (usbfs
  // writes into a segment until it is reaped), or once the descriptor is closed.
  std::vector<bool> inFlight;
  int32_t segmentsInFlight = 0;
  int32_t error = 0;  // the first failure (a negative errno), for the final completion
  size_t charged = 0;  // the memory charged for it while it is in a transfer list (listTransfer), else 0
};

// Bytes of one segment with its packet descriptors.
size_t urbSegmentSize(int packetCount);
// The memory that a transfer of that many segments holds in the server while it waits and runs, its data aside
// (usbfs bounds those): the transfer, its segments and its place in the list.
size_t transferCharge(int segmentCount, int packetCount);
// Zeroed segments for the transfer (segmentCount and packetCount set); false when there is no memory.
bool allocUrbSegments(ClientUrb* urb, int segmentCount, int packetCount);
// Segment i, or null outside 0..segmentCount - 1.
usbdevfs_urb* urbSegment(const ClientUrb* urb, int i);
// Frees the segment buffers, the segments and the transfer. The transfer must be out of every list.
void freeClientUrb(ClientUrb* urb);

// Puts a transfer at the end of the record's list, or takes it out, with its charge added to or taken from the
// record's and the server's totals (UsbPort::transferBytes, UsbServerState::transferBytes); under the record lock.
void listTransfer(UsbPort* record, ClientUrb* urb);
void unlistTransfer(UsbPort* record, ClientUrb* urb);

// Empties the record's transfer list without sending completions: the segments of a submitted transfer that are
// still in flight are discarded on the record's descriptor (when it is open), every transfer is freed and
// liveUrbCount drops by their number. Every path that takes an imported device from its client calls it, under
// the record lock. Returns the number freed.
int dropPortTransfers(UsbPort* record);
