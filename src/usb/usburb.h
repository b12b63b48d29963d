// Transfer forwarding: the client's transfers (command 8) become usbfs URBs on the imported device, large bulk
// transfers split into segments of at most 64 KiB; the completion watch of an import reaps them and sends the
// completions; commands 9 (unlink) and 11 (abort endpoint); control transfers answered at once, from the
// descriptors cached when the device arrived or by usbfs requests.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/usbwire.h"

struct ClientUrb;
struct EventSource;
struct UsbPort;

// Completion messages gathered under a record lock, to be written after it is let go: their bytes one after
// another, as they go on the wire. Headers and tables are copied in; the data a segment received are taken over
// where they lie and go out from there in one gathered write with the rest, so that they are not copied on their
// way to the socket. Taken-over buffers are given back (to the task's spare IN segment buffers, or freed) once
// written or when the outbox is cleared or destroyed.
class CompletionOutbox {
 public:
  CompletionOutbox() = default;
  CompletionOutbox(const CompletionOutbox&) = delete;
  CompletionOutbox& operator=(const CompletionOutbox&) = delete;
  ~CompletionOutbox();

  void append(const uint8_t* bytes, size_t length);
  // Takes over a malloc block of capacity bytes whose first length bytes come next on the wire.
  void adopt(void* buffer, size_t capacity, size_t length);
  // Moves the other's messages behind these (the other is left empty).
  void appendFrom(CompletionOutbox* other);
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The copied bytes' room, kept across clear().
  size_t capacity() const { return bytes_.capacity(); }
  void clear();
  void swap(CompletionOutbox& other);
  // The messages as pieces for one gathered write; valid until the outbox changes.
  std::vector<struct iovec> pieces() const;
  // Whether the messages lie in one piece (no data taken over).
  bool flat() const { return pieces_.size() <= 1 && (pieces_.empty() || !pieces_.front().owned); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  struct Piece {
    void* owned;  // a taken-over buffer, or null for the copied bytes at offset
    size_t offset;
    size_t length;
    size_t capacity;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// A buffer for an IN segment of size bytes: one of the task's spares when the size is a whole segment's, else a new
// malloc block (null without memory). giveSegmentBuffer keeps a whole segment's buffer as a spare (a few at most)
// or frees it.
void* takeSegmentBuffer(size_t size);
void giveSegmentBuffer(void* buffer, size_t capacity);

// usbfs's own limits, which bound what a client can make the server hold: a bulk segment, the memory of all URBs
// in flight (usbfs_memory_mb), isochronous packets per URB, the data stage of a control request.
constexpr uint32_t URB_SEGMENT_SIZE = 65536;
constexpr uint32_t USBFS_MEMORY_LIMIT = 16u << 20;
constexpr int USBFS_ISO_PACKETS_MAX = 128;
constexpr uint32_t USBFS_CONTROL_MAX = 4096;
constexpr int URB_HEADER_SIZE = 12;
constexpr int ISO_ENTRY_SIZE = 16;
constexpr uint32_t ISO_ENTRY_MARK = 0x12345678;

enum UrbType : uint8_t { URB_ISOCHRONOUS = 0, URB_INTERRUPT = 1, URB_CONTROL = 2, URB_BULK = 3 };

struct UrbHeader {
  uint8_t index = 0;
  uint8_t port = 0;
  uint8_t endpoint = 0;
  uint8_t type = 0;
  uint32_t inLength = 0;
  uint32_t outLength = 0;
};
UrbHeader decodeUrbHeader(const uint8_t* bytes);

// One entry of a submission's packet table (little-endian words on the wire).
struct IsoRequestPacket {
  uint32_t status = 0;
  uint32_t length = 0;
};

// Commands 8, 9 and 11: 0, or -1 when the connection is to end.
int submitUrb(EventSource* client, const UsbRequest& request);
int cmdUnlinkUrb(EventSource* client, const UsbRequest& request);
int cmdAbortEndpoint(EventSource* client, const UsbRequest& request);

// The handler of an import's completion watch (user word = record index): reaps one URB. -1 deactivates the
// watch.
int usb_srv_poll(EventSource* watch, uint32_t events);
// Makes the completion watch of a record just imported by the client, replacing an earlier one; under the record
// lock. false when the watch could not be made.
bool createCompletionWatch(EventSource* client, UsbPort* record, int index);

// What the transfers of one client may hold in the server, and those of all clients together (transferCharge, their
// data aside): a submission beyond either is answered at once as usbfs answers one beyond its memory (status 3,
// -ENOMEM), so that no client can make the server take more memory than a small appliance has.
constexpr size_t CLIENT_TRANSFER_BUDGET = 4u << 20;
constexpr size_t SERVER_TRANSFER_BUDGET = 16u << 20;
// The segments of the transfer a URB header asks for on the record.
int segmentCountOf(const UsbPort* record, const UrbHeader& header);
// The charge of the transfers in the lists of the records the client owns.
size_t clientTransferBytes(const EventSource* client);

// Builds a transfer with its segments (nothing submitted); null when no memory or the lengths do not add up.
ClientUrb* sUrb(UsbPort* record, int index, const UsbRequest& request, const UrbHeader& header,
                const std::vector<IsoRequestPacket>& packets);
// USBDEVFS_SUBMITURB of one segment: 0 or -errno (the transfer then carries the error).
int submitUsbfsUrb(int fd, ClientUrb* urb, int segment);
// A completion for the segment appended to the outbox (nothing when the final one went out already): 1 for a
// partial completion, 0 otherwise, -1 for a bad segment number. The caller writes the outbox to the owner once it
// has let go of the record lock.
int sendUrbResult(EventSource* owner, ClientUrb* urb, int segment, CompletionOutbox* outbox);
// Frees the transfer when nothing of it is in usbfs any more, else cancels what is; under the record lock.
void retireUrb(UsbPort* record, ClientUrb* urb);
// Out of the list and freed.
void releaseUrb(UsbPort* record, ClientUrb* urb);
// Cancels the transfer's segments in usbfs (once); they come back through the reaper.
void discardUrbSegments(UsbPort* record, ClientUrb* urb);
// Every transfer of the record is cancelled; those that will never come back through the reaper get their
// completion (status 2) goes into the outbox and are freed. Under the record lock; used by commands 6, 21 and the
// import, which write the outbox to the requesting client once they have let go of the lock (sendCompletions).
void abortPortUrbs(UsbPort* record, CompletionOutbox* outbox);
// The completions in order, in one write: 0, or -1 when they could not be written whole (the connection has ended
// then).
int sendCompletions(EventSource* client, const CompletionOutbox& outbox);
ClientUrb* findUrbByTag(UsbPort* record, uint32_t tag);
// Reads and drops length bytes of the request's payload (10 s for each part); true when all arrived.
bool drainPayload(EventSource* client, uint64_t length);

// The answer to a control transfer.
struct ControlReply {
  uint32_t status = STATUS_REFUSED;
  uint32_t detail = 12;
  std::vector<uint8_t> data;  // IN data
};
// Reads the setup packet and the OUT data of a control transfer and answers it: the payload length of the
// reply.
int processCtrlReq(EventSource* client, const UrbHeader& header, ControlReply* reply);
