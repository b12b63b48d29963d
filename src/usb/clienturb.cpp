/*
 * Allocates, lists, accounts for and frees client transfers. The segments of a transfer lie in one
 * zeroed block whose stride depends on packetCount, so urbSegment does the addressing.
 * listTransfer adds a charge to the record's and the server's totals, and unlistTransfer or
 * dropPortTransfers takes the same amount back.
 */
#include "usb/clienturb.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdlib>

#include "usb/usb_srvosd.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"

size_t urbSegmentSize(int packetCount) {
  return sizeof(usbdevfs_urb) + static_cast<size_t>(packetCount > 0 ? packetCount : 0) *
                                    sizeof(usbdevfs_iso_packet_desc);
}

size_t transferCharge(int segmentCount, int packetCount) {
  const size_t segments = static_cast<size_t>(segmentCount > 0 ? segmentCount : 0);
  // Four heap blocks (the transfer, its segments, its in-flight flags, its list node), each with the heap's own
  // words.
  constexpr size_t heapWords = 2 * sizeof(void*);
  // The in-flight flags are rounded up to whole 64-bit words: 65 segments give (65 + 63) / 64 * 8
  // = 16 bytes. The three pointers stand for the list node.
  return sizeof(ClientUrb) + segments * urbSegmentSize(packetCount) + (segments + 63) / 64 * 8 + 3 * sizeof(void*) +
         4 * heapWords;
}

bool allocUrbSegments(ClientUrb* urb, int segmentCount, int packetCount) {
  if (!urb || segmentCount < 1 || packetCount < 0) return false;
  // calloc also refuses a product that overflows. The zeroed block leaves each buffer null, so
  // freeClientUrb can take a transfer whose buffers were only partly filled.
  void* block = calloc(static_cast<size_t>(segmentCount), urbSegmentSize(packetCount));
  if (!block) return false;
  urb->segments = static_cast<usbdevfs_urb*>(block);
  urb->segmentCount = segmentCount;
  urb->packetCount = packetCount;
  return true;
}

void listTransfer(UsbPort* record, ClientUrb* urb) {
  record->transfers.push_back(urb);
  record->transfersOf.store(record->owner);
  // The amount is kept in the transfer, so exactly this much is subtracted later, whatever happens
  // to the counts meanwhile.
  urb->charged = transferCharge(urb->segmentCount, urb->packetCount);
  record->transferBytes.fetch_add(urb->charged);
  usbServerState().transferBytes.fetch_add(urb->charged);
}

namespace {

// Only what was charged goes back: a transfer put into a list by other means was never counted.
void uncharge(UsbPort* record, ClientUrb* urb) {
  record->transferBytes.fetch_sub(urb->charged);
  usbServerState().transferBytes.fetch_sub(urb->charged);
  urb->charged = 0;
}

}  // namespace

void unlistTransfer(UsbPort* record, ClientUrb* urb) {
  const size_t before = record->transfers.size();
  record->transfers.remove(urb);
  // An unchanged size means the transfer was not in this list, so the totals stay as they are.
  if (record->transfers.size() != before) uncharge(record, urb);
}

usbdevfs_urb* urbSegment(const ClientUrb* urb, int i) {
  if (!urb || !urb->segments || i < 0 || i >= urb->segmentCount) return nullptr;
  char* base = reinterpret_cast<char*>(urb->segments);
  // The step is counted in bytes because packet descriptors follow each URB; indexing the typed
  // pointer would land inside them.
  return reinterpret_cast<usbdevfs_urb*>(base + static_cast<size_t>(i) * urbSegmentSize(urb->packetCount));
}

void freeClientUrb(ClientUrb* urb) {
  if (!urb) return;
  for (int i = 0; i < urb->segmentCount; ++i) {
    usbdevfs_urb* segment = urbSegment(urb, i);
    if (!segment) break;
    free(segment->buffer);
    segment->buffer = nullptr;
  }
  free(urb->segments);
  delete urb;
}

int dropPortTransfers(UsbPort* record) {
  if (!record) return 0;
  int freed = 0;
  while (!record->transfers.empty()) {
    ClientUrb* urb = record->transfers.front();
    record->transfers.pop_front();
    if (urb) uncharge(record, urb);
    if (urb && record->fd >= 0 && (urb->state & URB_SUBMITTED) && !(urb->state & URB_GONE)) {
      for (int i = urb->segmentsFinished; i < urb->segmentCount; ++i)
        usbfs().ioctl(record->fd, USBDEVFS_DISCARDURB, urbSegment(urb, i));
    }
    freeClientUrb(urb);
    ++freed;
  }
  if (freed) usbServerState().liveUrbCount.fetch_sub(freed);
  return freed;
}
