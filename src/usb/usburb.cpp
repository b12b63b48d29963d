#include "usb/usburb.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/evsource.h"
#include "usb/clienturb.h"
#include "usb/portevents.h"
#include "usb/usb_srvosd.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"
#include "usb/usbproto.h"

namespace {

constexpr int IO_TIMEOUT_MS = 10000;
constexpr int CONTROL_TIMEOUT_MS = 1000;
constexpr uint32_t COMPLETION_FINAL = 0x1008;
constexpr uint32_t COMPLETION_PARTIAL = 0x101c;
constexpr uint32_t DETAIL_ENOMEM = 12, DETAIL_ENODEV = 19, DETAIL_EPIPE = 32, DETAIL_EBADR = 53,
                   DETAIL_EPROTO = 71;
constexpr int NO_STRING = 3;  // detail of a string descriptor that cannot be had
// The Microsoft OS string and the ones above it are never fetched for a client.
constexpr int OS_STRING_INDEX = 0xEE;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool readPayload(EventSource* client, void* buffer, uint32_t length) {
  return readFromClient(client, buffer, length);
}

// The reply header of command 8 carries only the low byte of the request's w0.
void putSubmitHeader(uint8_t* header, uint32_t tag, uint32_t command, uint32_t w0, uint32_t status, uint32_t detail,
                     size_t length) {
  putU32(header, w0);
  putU32(header + 4, command);
  putU32(header + 8, tag);
  putU32(header + 12, static_cast<uint32_t>(length));
  putU32(header + 16, status);
  putU32(header + 20, detail);
}

int replySubmit(EventSource* client, const UsbRequest& request, uint32_t status, uint32_t detail,
                const uint8_t* payload = nullptr, size_t length = 0) {
  std::vector<uint8_t> message(REPLY_HEADER_SIZE + length);
  putSubmitHeader(message.data(), request.tag, COMPLETION_FINAL, request.w0 & 0xff, status, detail, length);
  if (length > 0) memcpy(message.data() + REPLY_HEADER_SIZE, payload, length);
  return writeToClient(client, message.data(), static_cast<int>(message.size()));
}

int reply(EventSource* client, const UsbRequest& request, uint32_t status, uint32_t detail) {
  uint8_t header[REPLY_HEADER_SIZE];
  encodeReplyHeader(header, request, 0, status, detail);
  return writeToClient(client, header, sizeof header);
}

bool isIn(const ClientUrb* urb) { return urb->endpoint & 0x80; }

// A record the client may address, locked; null when the index, the port or the device does not fit.
UsbPort* lockAddressed(int index, int port) {
  if (!checkPortId(index, port)) return nullptr;
  UsbPort* record = &usbPortTable()[index];
  if (!muxIn(record)) return nullptr;
  if (!record->isPresent() || record->physicalPort != port) {
    record->unlock();
    return nullptr;
  }
  return record;
}

bool ownedBy(const UsbPort* record, const EventSource* client) {
  return record->state.load() == PORT_IMPORTED && record->owner == client;
}

bool listed(const UsbPort* record, const ClientUrb* urb) {
  return std::find(record->transfers.begin(), record->transfers.end(), urb) != record->transfers.end();
}

// The segment's number by its address within the transfer's block, -1 when it lies elsewhere: a reap costs the
// same however long the transfers of the list are.
int segmentOf(const ClientUrb* urb, const usbdevfs_urb* segment) {
  if (!urb->segments || urb->segmentCount < 1) return -1;
  const uintptr_t base = reinterpret_cast<uintptr_t>(urb->segments);
  const uintptr_t at = reinterpret_cast<uintptr_t>(segment);
  const size_t size = urbSegmentSize(urb->packetCount);
  if (at < base || (at - base) % size != 0 || (at - base) / size >= static_cast<size_t>(urb->segmentCount)) return -1;
  return static_cast<int>((at - base) / size);
}

// The transfer whose segment usbfs gave back, found by address in the record's list only.
ClientUrb* ownerOfSegment(UsbPort* record, const usbdevfs_urb* segment, int* number) {
  for (ClientUrb* urb : record->transfers) {
    const int i = segmentOf(urb, segment);
    if (i >= 0) {
      *number = i;
      return urb;
    }
  }
  return nullptr;
}

bool accountedFor(const ClientUrb* urb) { return urb->segmentsFinished + urb->segmentsCancelled >= urb->segmentCount; }

// The first transfer of the list (of the endpoint, or of any with endpoint -1) whose state has one of the bits;
// under the record lock.
ClientUrb* findUrbByEndpoint(UsbPort* record, int endpoint, uint32_t stateBits) {
  for (ClientUrb* urb : record->transfers)
    if ((endpoint < 0 || urb->endpoint == endpoint) && (urb->state & stateBits)) return urb;
  return nullptr;
}

// The next bulk IN transfer of the endpoint that waits behind the one that just ended.
ClientUrb* nextQueuedUrb(UsbPort* record, uint8_t endpoint) {
  for (ClientUrb* urb : record->transfers) {
    // Queued: prepared and never handed to usbfs (a transfer that ended is prepared again, with segments done).
    if (urb->endpoint == endpoint && urb->state == URB_PREPARED && urb->segmentsFinished == 0 &&
        urb->segmentsInFlight == 0)
      return urb;
  }
  return nullptr;
}

void markFailed(ClientUrb* urb, int error) {
  urb->state |= URB_ERROR;
  if (error == -ENODEV) urb->state |= URB_GONE;
  if (urb->error == 0) urb->error = error;
}

// A queued transfer's first segment goes to usbfs; when that fails its completion goes out at once.
void startQueued(UsbPort* record, ClientUrb* urb, CompletionOutbox* outbox) {
  urb->state |= URB_SUBMITTED;
  if (submitUsbfsUrb(record->fd, urb, 0) == 0) return;
  urb->state &= ~URB_SUBMITTED;
  sendUrbResult(record->owner, urb, 0, outbox);
  retireUrb(record, urb);
}

}  // namespace

UrbHeader decodeUrbHeader(const uint8_t* b) {
  UrbHeader h;
  h.index = b[0];
  h.port = b[1];
  h.endpoint = b[2];
  h.type = b[3];
  h.inLength = getU32(b + 4);
  h.outLength = getU32(b + 8);
  return h;
}

int segmentCountOf(const UsbPort* record, const UrbHeader& header) {
  const uint32_t length = (header.endpoint & 0x80) ? header.inLength : header.outLength;
  if (header.type != URB_BULK || record->videoDevice) return 1;
  return std::max<int>(1, static_cast<int>((uint64_t{length} + URB_SEGMENT_SIZE - 1) / URB_SEGMENT_SIZE));
}

size_t clientTransferBytes(const EventSource* client) {
  if (!client) return 0;
  size_t total = 0;
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    if (record.transfersOf.load() == client) total += record.transferBytes.load();
  }
  return total;
}

bool drainPayload(EventSource* client, uint64_t length) {
  uint8_t chunk[4096];
  while (length > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, sizeof chunk));
    if (!readPayload(client, chunk, n)) return false;
    length -= n;
  }
  return true;
}

ClientUrb* sUrb(UsbPort* record, int index, const UsbRequest& request, const UrbHeader& header,
                const std::vector<IsoRequestPacket>& packets) {
  auto* urb = new (std::nothrow) ClientUrb;
  if (!urb) return nullptr;
  usbServerState().liveUrbCount.fetch_add(1);
  urb->recordIndex = index;
  urb->endpoint = header.endpoint;
  urb->requestWord0 = request.w0;
  urb->tag = request.tag;
  const bool in = header.endpoint & 0x80;
  const uint32_t length = in ? header.inLength : header.outLength;
  urb->bytesLeft = static_cast<int32_t>(length);
  const int count = segmentCountOf(record, header);
  const uint32_t size = count > 1 ? URB_SEGMENT_SIZE : length;
  const int packetCount = header.type == URB_ISOCHRONOUS ? static_cast<int>(packets.size()) : 0;
  if (!allocUrbSegments(urb, count, packetCount)) {
    fprintf(stderr, "%s ERROR OUT OF MEM %d\n", "sUrb", static_cast<int>(size));
    freeClientUrb(urb);
    usbServerState().liveUrbCount.fetch_sub(1);
    return nullptr;
  }
  urb->inFlight.assign(static_cast<size_t>(count), false);
  uint32_t rest = length;
  for (int i = 0; i < count; ++i) {
    usbdevfs_urb* segment = urbSegment(urb, i);
    const uint32_t bytes = std::min(size, rest);
    if (bytes == 0 && rest > 0) {
      fprintf(stderr, "%s Error odd rest:%d/%d/%d urb:%d/%d?!\n", "sUrb", static_cast<int>(rest),
              static_cast<int>(size), static_cast<int>(length), i, count);
      freeClientUrb(urb);
      usbServerState().liveUrbCount.fetch_sub(1);
      return nullptr;
    }
    segment->type = header.type;
    segment->endpoint = header.endpoint;
    segment->usercontext = urb;
    segment->buffer_length = static_cast<int>(bytes);
    segment->buffer = nullptr;
    if (header.type == URB_ISOCHRONOUS) {
      segment->flags = USBDEVFS_URB_ISO_ASAP;
      segment->number_of_packets = packetCount;
      for (int k = 0; k < packetCount; ++k) {
        segment->iso_frame_desc[k].length = packets[static_cast<size_t>(k)].length;
        segment->iso_frame_desc[k].status = packets[static_cast<size_t>(k)].status;
      }
    }
    rest -= bytes;
  }
  return urb;
}

int submitUsbfsUrb(int fd, ClientUrb* urb, int number) {
  usbdevfs_urb* segment = urbSegment(urb, number);
  if (!segment) return -EINVAL;
  int error = 0;
  if (!segment->buffer && segment->buffer_length > 0) {
    // Only the bytes the device delivers are ever read from it: no need to clear it first.
    if (isIn(urb)) segment->buffer = takeSegmentBuffer(static_cast<size_t>(segment->buffer_length));
    if (!segment->buffer) error = -ENOMEM;
  }
  if (error == 0) {
    if (usbfs().ioctl(fd, USBDEVFS_SUBMITURB, segment) == 0) {
      urb->inFlight[static_cast<size_t>(number)] = true;
      ++urb->segmentsInFlight;
      return 0;
    }
    error = -errno;
  }
  markFailed(urb, error);
  ++urb->segmentsFinished;
  segment->status = error;
  return error;
}

int sendUrbResult(EventSource* owner, ClientUrb* urb, int number, CompletionOutbox* outbox) {
  usbdevfs_urb* segment = urbSegment(urb, number);
  if (!segment) return -1;
  if (urb->state & URB_DONE) return 0;
  if (!owner) {
    urb->state |= URB_DONE;
    return 0;
  }
  const int type = segment->type;
  uint32_t status = STATUS_DONE, detail = 0;
  if (urb->state & URB_ERROR) {
    status = STATUS_ERROR;
    detail = static_cast<uint32_t>(urb->error != 0 ? urb->error : segment->status);
  } else if (urb->state & URB_GONE) {
    status = STATUS_GONE;
    detail = DETAIL_EPIPE;
  } else if (number >= 1 && segment->status != 0 && type != URB_INTERRUPT) {
    status = STATUS_ERROR;
    detail = static_cast<uint32_t>(segment->status);
    urb->state |= URB_ERROR;
  }
  const bool partial = accountedFor(urb) == false && !(urb->state & (URB_ERROR | URB_GONE));
  uint32_t w0 = urb->requestWord0 & 0xff;
  const uint8_t* payload = nullptr;
  size_t length = 0;
  std::vector<uint8_t> table;
  if (status == STATUS_DONE && type == URB_ISOCHRONOUS) {
    const int packets = segment->number_of_packets;
    w0 |= static_cast<uint32_t>(packets) << 8;
    if (isIn(urb)) {
      // The packets' data sit at the offsets of their asked lengths; they move down so that they follow one
      // another without gaps.
      uint8_t* data = static_cast<uint8_t*>(segment->buffer);
      table.resize(static_cast<size_t>(packets) * ISO_ENTRY_SIZE);
      uint32_t from = 0, to = 0;
      for (int k = 0; k < packets; ++k) {
        const usbdevfs_iso_packet_desc& p = segment->iso_frame_desc[k];
        const uint32_t actual = p.status == 0 ? std::min(p.actual_length, p.length) : 0;
        uint8_t* entry = table.data() + static_cast<size_t>(k) * ISO_ENTRY_SIZE;
        putLe32(entry, p.status);
        putLe32(entry + 4, to);
        putLe32(entry + 8, actual);
        putLe32(entry + 12, ISO_ENTRY_MARK);
        if (actual > 0 && from != to) memmove(data + to, data + from, actual);
        from += p.length;
        to += actual;
      }
      table.insert(table.end(), data, data + to);
      payload = table.data();
      length = table.size();
    }
  } else if (status == STATUS_DONE && isIn(urb) && segment->actual_length > 0) {
    payload = static_cast<const uint8_t*>(segment->buffer);
    length = static_cast<size_t>(std::min(segment->actual_length, segment->buffer_length));
  }
  uint8_t header[REPLY_HEADER_SIZE];
  putSubmitHeader(header, urb->tag, partial ? COMPLETION_PARTIAL : COMPLETION_FINAL, w0, status, detail, length);
  outbox->append(header, sizeof header);
  // A TLS session gets the messages of a wake-up as one write, as ever (the same records); a plain socket takes
  // the segment's data from where the device put them.
  const size_t capacity = static_cast<size_t>(std::max(segment->buffer_length, 0));
  if (length > 0 && payload == segment->buffer && !EventSource::isTls(owner)) {
    outbox->adopt(segment->buffer, capacity, length);
    segment->buffer = nullptr;
  } else if (length > 0) {
    outbox->append(payload, length);
  }
  if (!partial) {
    urb->state |= URB_DONE;
    return 0;
  }
  if (segment->buffer) giveSegmentBuffer(segment->buffer, capacity);
  segment->buffer = nullptr;
  return 1;
}

void releaseUrb(UsbPort* record, ClientUrb* urb) {
  unlistTransfer(record, urb);
  freeClientUrb(urb);
  usbServerState().liveUrbCount.fetch_sub(1);
}

void discardUrbSegments(UsbPort* record, ClientUrb* urb) {
  if (urb->state & (URB_CANCELLED | URB_GONE)) return;
  for (int i = 0; i < urb->segmentCount; ++i) {
    if (urb->inFlight[static_cast<size_t>(i)] && record->fd >= 0)
      usbfs().ioctl(record->fd, USBDEVFS_DISCARDURB, urbSegment(urb, i));
  }
  // Segments go to usbfs in order: those never handed over are done with now, the ones in usbfs come back
  // through the reaper.
  urb->segmentsCancelled = urb->segmentCount - urb->segmentsFinished - urb->segmentsInFlight;
  urb->state |= URB_CANCELLED;
}

void retireUrb(UsbPort* record, ClientUrb* urb) {
  if (urb->segmentsInFlight == 0 || record->fd < 0) {
    releaseUrb(record, urb);
    return;
  }
  discardUrbSegments(record, urb);
}

ClientUrb* findUrbByTag(UsbPort* record, uint32_t tag) {
  for (ClientUrb* urb : record->transfers)
    if (urb->tag == tag) return urb;
  return nullptr;
}

int sendCompletions(EventSource* client, const CompletionOutbox& outbox) {
  if (outbox.empty()) return 0;
  if (outbox.flat()) return writeToClient(client, outbox.data(), static_cast<int>(outbox.size()));
  if (!client) return -1;
  std::vector<struct iovec> pieces = outbox.pieces();
  const int written =
      EventSource::writevWhole(client, pieces.data(), static_cast<int>(pieces.size()), IO_TIMEOUT_MS);
  return written == static_cast<int>(outbox.size()) ? 0 : -1;
}

CompletionOutbox::~CompletionOutbox() { clear(); }

void CompletionOutbox::append(const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  // Copied bytes that follow copied bytes stay one piece.
  if (!pieces_.empty() && !pieces_.back().owned && pieces_.back().offset + pieces_.back().length == bytes_.size()) {
    pieces_.back().length += length;
  } else {
    pieces_.push_back(Piece{nullptr, bytes_.size(), length, 0});
  }
  bytes_.insert(bytes_.end(), bytes, bytes + length);
  size_ += length;
}

void CompletionOutbox::adopt(void* buffer, size_t capacity, size_t length) {
  pieces_.push_back(Piece{buffer, 0, length, capacity});
  size_ += length;
}

void CompletionOutbox::appendFrom(CompletionOutbox* other) {
  for (const Piece& piece : other->pieces_) {
    if (piece.owned) {
      adopt(piece.owned, piece.capacity, piece.length);
    } else {
      append(other->bytes_.data() + piece.offset, piece.length);
    }
  }
  other->pieces_.clear();
  other->bytes_.clear();
  other->size_ = 0;
}

void CompletionOutbox::clear() {
  for (const Piece& piece : pieces_)
    if (piece.owned) giveSegmentBuffer(piece.owned, piece.capacity);
  pieces_.clear();
  bytes_.clear();
  size_ = 0;
}

void CompletionOutbox::swap(CompletionOutbox& other) {
  bytes_.swap(other.bytes_);
  pieces_.swap(other.pieces_);
  std::swap(size_, other.size_);
}

std::vector<struct iovec> CompletionOutbox::pieces() const {
  std::vector<struct iovec> out;
  out.reserve(pieces_.size());
  for (const Piece& piece : pieces_) {
    void* base = piece.owned ? piece.owned : const_cast<uint8_t*>(bytes_.data() + piece.offset);
    out.push_back({base, piece.length});
  }
  return out;
}

namespace {

// Whole IN segment buffers that a task's transfers gave back, kept for its next segments: a bulk IN stream
// alternates between two (one in the device, one on its way to the client), which malloc would otherwise make
// and free, and merge with the heap's free space, for every segment.
struct SpareSegmentBuffers {
  static constexpr int SLOTS = 2;
  void* blocks[SLOTS] = {};
  ~SpareSegmentBuffers() {
    for (void* block : blocks) free(block);
  }
};
thread_local SpareSegmentBuffers spareSegments;

}  // namespace

void* takeSegmentBuffer(size_t size) {
  if (size == URB_SEGMENT_SIZE) {
    for (void*& block : spareSegments.blocks) {
      if (!block) continue;
      void* taken = block;
      block = nullptr;
      return taken;
    }
  }
  return malloc(size);
}

void giveSegmentBuffer(void* buffer, size_t capacity) {
  if (buffer && capacity == URB_SEGMENT_SIZE) {
    for (void*& block : spareSegments.blocks) {
      if (block) continue;
      block = buffer;
      return;
    }
  }
  free(buffer);
}

void abortPortUrbs(UsbPort* record, CompletionOutbox* outbox) {
  if (!record || !muxIn(record)) return;
  std::vector<ClientUrb*> transfers(record->transfers.begin(), record->transfers.end());
  for (ClientUrb* urb : transfers) {
    if (urb->state & URB_CANCELLED) continue;
    discardUrbSegments(record, urb);
    // A queued transfer never reached usbfs: nothing of it comes back through the reaper.
    if (urb->segmentsInFlight == 0) {
      urb->state |= URB_GONE;
      sendUrbResult(record->owner, urb, urb->segmentsFinished < urb->segmentCount ? urb->segmentsFinished : 0,
                    outbox);
    }
    if (urb->state & URB_DONE) retireUrb(record, urb);
  }
  record->unlock();
}

bool createCompletionWatch(EventSource* client, UsbPort* record, int index) {
  if (record->completionWatch) EventSource::destroy(&record->completionWatch);
  EventSource* watch = EventSource::create(client->epollFd, client->ownerTask, nullptr, record->fd,
                                           reinterpret_cast<void*>(static_cast<intptr_t>(index)));
  if (!watch) return false;
  EventSource::setHandler(watch, &usb_srv_poll);
  EventSource::enableWrite(watch);
  record->completionWatch = watch;
  return true;
}

namespace {

// What one reap found: a segment handled, nothing (more) to reap, the device gone, or a watch to deactivate.
enum class Reaped { segment, nothing, deviceGone, stale };

// One USBDEVFS_REAPURBNDELAY and what follows from it; the completions go to the end of the outbox. Under the
// record lock.
Reaped reapOne(UsbPort* record, CompletionOutbox* outbox) {
  void* reaped = nullptr;
  if (usbfs().ioctl(record->fd, USBDEVFS_REAPURBNDELAY, &reaped) != 0) {
    const int error = errno;
    if (error == ENODEV) return Reaped::deviceGone;
    if (error == EINTR) fprintf(stderr, "%s %d EINTR\n", "usb_srv_poll", __LINE__);
    return Reaped::nothing;
  }
  auto* segment = static_cast<usbdevfs_urb*>(reaped);
  int number = -1;
  ClientUrb* urb = ownerOfSegment(record, segment, &number);
  if (!urb) return Reaped::stale;
  CompletionOutbox queued;
  urb->inFlight[static_cast<size_t>(number)] = false;
  --urb->segmentsInFlight;
  ++urb->segmentsFinished;
  const bool in = isIn(urb);
  const int type = segment->type;
  if (!(urb->state & (URB_DONE | URB_ERROR | URB_GONE))) {
    if (segment->status != 0 && type != URB_INTERRUPT) {
      markFailed(urb, segment->status);
      urb->state &= ~URB_SUBMITTED;
    }
    if (!in) {
      urb->bytesLeft -= segment->buffer_length;
    } else {
      urb->bytesLeft -= segment->actual_length;
      const bool full = segment->status == 0 && segment->actual_length == segment->buffer_length;
      if (urb->segmentsFinished < urb->segmentCount && full && !(urb->state & URB_CANCELLED)) {
        // The next segment goes to the device before this one's data go to the client.
        submitUsbfsUrb(record->fd, urb, urb->segmentsFinished);
      } else {
        urb->segmentsCancelled = urb->segmentCount - urb->segmentsFinished;
        urb->state &= ~URB_SUBMITTED;
      }
    }
  } else {
    urb->state &= ~URB_SUBMITTED;
  }
  // An ended bulk IN transfer lets the next one queued behind it on the endpoint go.
  if (in && type == URB_BULK && !(urb->state & URB_SUBMITTED) && urb->segmentsInFlight == 0) {
    if (ClientUrb* next = nextQueuedUrb(record, urb->endpoint)) startQueued(record, next, &queued);
  }
  if (!(urb->state & URB_DONE) && (accountedFor(urb) || in || (urb->state & (URB_ERROR | URB_GONE))))
    sendUrbResult(record->owner, urb, number, outbox);
  if (urb->state & URB_DONE) retireUrb(record, urb);
  outbox->appendFrom(&queued);
  return Reaped::segment;
}

// Completions gathered from one wake-up go out together; a bound keeps the first of them from waiting long, and the
// buffer that a client's task keeps for them small.
constexpr size_t REAP_BATCH_SEGMENTS = 16;
constexpr size_t REAP_BATCH_BYTES = 256u << 10;

// The outbox's copied bytes of the task's last wake-up (the headers, and a TLS client's data), kept for the next:
// a buffer made and freed for every wake-up would give its pages back to the kernel and fault them in again,
// which costs more than the copy of the data into it. A wake-up inside another one (a wait that serves the
// task's events) finds none and makes its own.
thread_local CompletionOutbox spareOutbox;

void takeOutbox(CompletionOutbox* outbox) {
  outbox->swap(spareOutbox);
  outbox->clear();
}

void keepOutbox(CompletionOutbox* outbox) {
  if (outbox->capacity() > spareOutbox.capacity()) outbox->swap(spareOutbox);
}

}  // namespace

int usb_srv_poll(EventSource* watch, uint32_t) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(watch->user));
  if (!isValidPortIndex(index)) return -1;
  UsbPort* record = &usbPortTable()[index];
  if (!muxIn(record)) return 0;
  if (record->completionWatch != watch || record->fd < 0) {
    record->unlock();
    return -1;
  }
  // Every segment that has finished by now is reaped, in usbfs's order, and their completions leave in one write.
  CompletionOutbox outbox;
  takeOutbox(&outbox);
  Reaped last = Reaped::segment;
  for (size_t reaps = 0; reaps < REAP_BATCH_SEGMENTS && outbox.size() < REAP_BATCH_BYTES; ++reaps) {
    last = reapOne(record, &outbox);
    if (last != Reaped::segment) break;
  }
  EventSource* owner = record->owner;
  record->unlock();
  // A completion that could not go out whole ended the connection; the client's task sees that end.
  sendCompletions(owner, outbox);
  outbox.clear();
  keepOutbox(&outbox);
  if (last == Reaped::deviceGone) deviceGone(record);
  return last == Reaped::stale ? -1 : 0;
}

int submitUrb(EventSource* client, const UsbRequest& request) {
  uint8_t head[URB_HEADER_SIZE];
  if (!readPayload(client, head, URB_HEADER_SIZE)) return replySubmit(client, request, STATUS_ERROR, DETAIL_EPROTO);
  const UrbHeader header = decodeUrbHeader(head);
  const bool in = header.endpoint & 0x80;
  std::vector<IsoRequestPacket> packets;
  if (header.type == URB_ISOCHRONOUS) {
    const uint32_t count = request.w0 >> 8;
    // More packets than usbfs takes would only make the server hold a table it can never submit.
    if (count > USBFS_ISO_PACKETS_MAX) {
      drainPayload(client, uint64_t{count} * ISO_ENTRY_SIZE + header.outLength);
      return replySubmit(client, request, STATUS_ERROR, static_cast<uint32_t>(-EINVAL));
    }
    uint8_t table[USBFS_ISO_PACKETS_MAX * ISO_ENTRY_SIZE];
    if (!readPayload(client, table, count * ISO_ENTRY_SIZE))
      return replySubmit(client, request, STATUS_ERROR, DETAIL_EPROTO);
    packets.resize(count);
    for (uint32_t k = 0; k < count; ++k) {
      packets[k].status = le32(table + k * ISO_ENTRY_SIZE);
      packets[k].length = le32(table + k * ISO_ENTRY_SIZE + 8);
    }
  }
  UsbPort* record = lockAddressed(header.index, header.port);
  if (!record) {
    drainPayload(client, header.outLength);
    return replySubmit(client, request, STATUS_ERROR, DETAIL_ENODEV);
  }
  const bool owner = ownedBy(record, client);
  record->unlock();
  if (header.type == URB_CONTROL) {
    ControlReply answer;
    const int length = processCtrlReq(client, header, &answer);
    return replySubmit(client, request, answer.status, answer.detail, answer.data.data(),
                       static_cast<size_t>(std::max(length, 0)));
  }
  if (!owner) {
    drainPayload(client, header.outLength);
    return replySubmit(client, request, STATUS_REFUSED, DETAIL_ENOMEM);
  }
  // What usbfs could never take is refused before anything is held for it.
  const uint32_t length = in ? header.inLength : header.outLength;
  uint64_t packetBytes = 0;
  for (const IsoRequestPacket& p : packets) packetBytes += p.length;
  const bool known = header.type == URB_ISOCHRONOUS || header.type == URB_INTERRUPT || header.type == URB_BULK;
  if (!known || length > USBFS_MEMORY_LIMIT || packetBytes > length) {
    drainPayload(client, header.outLength);
    return replySubmit(client, request, STATUS_ERROR, static_cast<uint32_t>(-EINVAL));
  }

  record = lockAddressed(header.index, header.port);
  if (!record || !ownedBy(record, client) || record->fd < 0) {
    if (record) record->unlock();
    drainPayload(client, header.outLength);
    return replySubmit(client, request, STATUS_ERROR, DETAIL_ENODEV);
  }
  const size_t charge = transferCharge(segmentCountOf(record, header), static_cast<int>(packets.size()));
  if (clientTransferBytes(client) + charge > CLIENT_TRANSFER_BUDGET ||
      usbServerState().transferBytes.load() + charge > SERVER_TRANSFER_BUDGET) {
    record->unlock();
    drainPayload(client, header.outLength);
    return replySubmit(client, request, STATUS_ERROR, static_cast<uint32_t>(-ENOMEM));
  }
  ClientUrb* urb = sUrb(record, header.index, request, header, packets);
  if (!urb) {
    record->unlock();
    fprintf(stderr, "%s Error: new purb:%p mem fault!?\n", "submitUrb", static_cast<void*>(urb));
    drainPayload(client, header.outLength);
    return replySubmit(client, request, STATUS_ERROR, DETAIL_ENODEV);
  }
  urb->state = URB_PREPARED;
  const bool queued = in && header.type == URB_BULK && findUrbByEndpoint(record, urb->endpoint, URB_SUBMITTED);
  listTransfer(record, urb);
  if (queued) {
    record->unlock();
    return 0;
  }
  urb->state |= URB_SUBMITTED;
  if (in) {
    const int error = submitUsbfsUrb(record->fd, urb, 0);
    if (error != 0) releaseUrb(record, urb);
    record->unlock();
    if (error == 0) return 0;
    return replySubmit(client, request, error == -ENODEV ? STATUS_GONE : STATUS_ERROR, static_cast<uint32_t>(error));
  }

  // OUT: each segment's data are read without the record lock, then handed to usbfs; another task may take the
  // device (and free the transfer) meanwhile, which the list shows.
  const int fd = record->fd;
  const int count = urb->segmentCount;
  std::vector<int> sizes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) sizes[static_cast<size_t>(i)] = urbSegment(urb, i)->buffer_length;
  record->unlock();
  int failed = 0;
  int i = 0;
  for (; i < count; ++i) {
    const uint32_t size = static_cast<uint32_t>(sizes[static_cast<size_t>(i)]);
    std::unique_ptr<void, decltype(&free)> data(size > 0 ? malloc(size) : nullptr, &free);
    if (size > 0 && !data) {
      failed = -ENOMEM;
      drainPayload(client, size);
    } else if (!readPayload(client, data.get(), size)) {
      failed = -EPROTO;
    }
    if (!muxIn(record)) return -1;
    if (!listed(record, urb) || record->fd != fd) {
      // The device went meanwhile; its client heard of it by message 17.
      record->unlock();
      uint64_t rest = 0;
      for (int j = i + 1; j < count; ++j) rest += static_cast<uint64_t>(sizes[static_cast<size_t>(j)]);
      drainPayload(client, rest);
      return 0;
    }
    if (failed == 0) {
      urbSegment(urb, i)->buffer = data.release();
      failed = submitUsbfsUrb(fd, urb, i);
    } else {
      markFailed(urb, failed);
      ++urb->segmentsFinished;
    }
    if (failed != 0) break;
    record->unlock();
  }
  if (failed == 0) return 0;

  // A failure part of the way: the rest of the data are read and dropped, and the transfer gets exactly one
  // final completion, now when nothing of it is in usbfs, else from the reaper once its segments are back.
  urb->segmentsCancelled = urb->segmentCount - urb->segmentsFinished - urb->segmentsInFlight;
  urb->state &= ~URB_SUBMITTED;
  const bool inUsbfs = urb->segmentsInFlight > 0;
  if (inUsbfs) {
    discardUrbSegments(record, urb);
  } else {
    releaseUrb(record, urb);
  }
  record->unlock();
  uint64_t rest = 0;
  for (int j = i + 1; j < count; ++j) rest += static_cast<uint64_t>(sizes[static_cast<size_t>(j)]);
  if (failed != -EPROTO) drainPayload(client, rest);
  if (inUsbfs) return 0;
  if (failed == -EPROTO) return replySubmit(client, request, STATUS_ERROR, DETAIL_EPROTO);
  return replySubmit(client, request, failed == -ENODEV ? STATUS_GONE : STATUS_ERROR, static_cast<uint32_t>(failed));
}

int cmdUnlinkUrb(EventSource* client, const UsbRequest& request) {
  uint8_t tag[4];
  if (!readPayload(client, tag, 4)) return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  const uint32_t wanted = getU32(tag);
  UsbPortTable& table = usbPortTable();
  bool found = false;
  for (int i = table.count() - 1; i >= 0 && !found; --i) {
    UsbPort* record = &table[i];
    if (record->owner != client || !muxIn(record)) continue;
    CompletionOutbox outbox;
    ClientUrb* urb = record->owner == client ? findUrbByTag(record, wanted) : nullptr;
    if (urb) {
      found = true;
      discardUrbSegments(record, urb);
      // A transfer still queued behind another never reaches the reaper: it ends here, as an unlinked URB does.
      if (urb->segmentsInFlight == 0 && !(urb->state & URB_DONE)) {
        markFailed(urb, -ENOENT);
        sendUrbResult(record->owner, urb, 0, &outbox);
        retireUrb(record, urb);
      }
    }
    record->unlock();
    if (sendCompletions(client, outbox) < 0) return -1;
  }
  UsbRequest answer = request;
  uint8_t header[REPLY_HEADER_SIZE];
  encodeReplyHeader(header, answer, 0, STATUS_DONE, 0);
  return writeToClient(client, header, sizeof header);
}

int cmdAbortEndpoint(EventSource* client, const UsbRequest& request) {
  uint8_t p[3];
  if (!readPayload(client, p, 3)) return -1;
  UsbPort* record = lockAddressed(p[0], p[1]);
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  if (!ownedBy(record, client) || record->fd < 0) {
    record->unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  }
  CompletionOutbox outbox;
  std::vector<ClientUrb*> transfers(record->transfers.begin(), record->transfers.end());
  for (ClientUrb* urb : transfers) {
    if (urb->endpoint != p[2]) continue;
    discardUrbSegments(record, urb);
    if (urb->segmentsInFlight > 0 || (urb->state & URB_DONE)) continue;
    urb->state |= URB_GONE;
    sendUrbResult(client, urb, 0, &outbox);
    retireUrb(record, urb);
  }
  record->unlock();
  if (sendCompletions(client, outbox) < 0) return -1;
  return reply(client, request, STATUS_DONE, 0);
}

namespace {

struct Setup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// A control request through usbfs: the bytes transferred, or -errno.
int forwardControl(UsbPort* record, int fd, const Setup& setup, const std::vector<uint8_t>& out,
                   ControlReply* reply) {
  usbdevfs_ctrltransfer transfer = {};
  transfer.bRequestType = setup.requestType;
  transfer.bRequest = setup.request;
  transfer.wValue = setup.value;
  transfer.wIndex = setup.index;
  transfer.timeout = CONTROL_TIMEOUT_MS;
  const bool in = setup.requestType & 0x80;
  std::vector<uint8_t> data;
  if (in) {
    // Never more than the client asked to get back.
    transfer.wLength = static_cast<uint16_t>(std::min<size_t>(setup.length, reply->data.size()));
    transfer.data = reply->data.data();
  } else {
    data.assign(out.begin() + 8, out.end());
    transfer.wLength = static_cast<uint16_t>(std::min<size_t>(setup.length, data.size()));
    transfer.data = data.data();
  }
  const int got = usbfs().ioctl(fd, USBDEVFS_CONTROL, &transfer);
  if (got < 0) {
    const int error = errno;
    if (error == ETIMEDOUT && record->isDevice(0x0529, 0x0001)) usbfs().ioctl(fd, USBDEVFS_RESET, nullptr);
    return -error;
  }
  return got;
}

// The configuration descriptor of that index from the device file, as the host read it: 1 with the bytes, 0
// when the file ends first.
int configurationFromFile(UsbPort* record, int number, uint32_t inLength, std::vector<uint8_t>* out) {
  int fd = -1;
  if (!record->openDevice(O_RDONLY, &fd)) return -errno;
  int result = 0;
  uint8_t header[9];
  if (usbfs().lseek(fd, USB_DEVICE_DESCRIPTOR_SIZE, SEEK_SET) == USB_DEVICE_DESCRIPTOR_SIZE) {
    for (int i = 0;; ++i) {
      if (usbfs().read(fd, header, 9) != 9) break;
      const uint32_t total = header[2] | header[3] << 8;
      if (i < number) {
        if (total < 9 || usbfs().lseek(fd, static_cast<off_t>(total) - 9, SEEK_CUR) < 0) break;
        continue;
      }
      if (inLength < 10) {
        out->assign(header, header + inLength);
        result = 1;
        break;
      }
      const uint32_t wanted = std::min(inLength, total);
      out->assign(header, header + std::min<uint32_t>(9, wanted));
      if (wanted > 9) {
        std::vector<uint8_t> rest(wanted - 9);
        if (usbfs().read(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) break;
        out->insert(out->end(), rest.begin(), rest.end());
      }
      result = 1;
      break;
    }
  }
  usbfs().close(fd);
  return result;
}

}  // namespace

int processCtrlReq(EventSource* client, const UrbHeader& header, ControlReply* reply) {
  reply->status = STATUS_REFUSED;
  reply->detail = DETAIL_ENOMEM;
  reply->data.clear();
  // A control request carries its setup and at most a page of data, and asks for at most 64 KiB back: what lies
  // beyond is read and dropped, never held.
  if (header.outLength < 8 || header.outLength > 8 + USBFS_CONTROL_MAX || header.inLength > 0xffff) {
    drainPayload(client, header.outLength);
    reply->status = STATUS_ERROR;
    reply->detail = DETAIL_EPROTO;
    return 0;
  }
  std::vector<uint8_t> out(header.outLength);
  if (!readPayload(client, out.data(), header.outLength)) {
    reply->status = STATUS_ERROR;
    reply->detail = DETAIL_EPROTO;
    return 0;
  }
  reply->data.assign(header.inLength, 0);
  Setup setup;
  setup.requestType = out[0];
  setup.request = out[1];
  setup.value = getU16(out.data() + 2);
  setup.index = getU16(out.data() + 4);
  setup.length = getU16(out.data() + 6);

  UsbPort* record = lockAddressed(header.index, header.port);
  if (!record) {
    reply->status = STATUS_ERROR;
    reply->detail = DETAIL_ENODEV;
    return 0;
  }
  const bool owner = ownedBy(record, client);
  // Other clients may read descriptors and ask the vendor read, but only of a port their VLAN shows them.
  if (!owner && !isPortInClientVlan(record->physicalPort, client)) {
    record->unlock();
    return 0;
  }
  int temporary = -1;
  auto answer = [&](uint32_t status, uint32_t detail, int length) {
    if (temporary >= 0) usbfs().close(temporary);
    record->unlock();
    reply->status = status;
    reply->detail = detail;
    reply->data.resize(static_cast<size_t>(std::max(length, 0)));
    return std::max(length, 0);
  };
  auto forward = [&](int fd) {
    if (fd < 0) return answer(STATUS_REFUSED, DETAIL_EPROTO, 0);
    const int got = forwardControl(record, fd, setup, out, reply);
    if (got < 0) return answer(STATUS_ERROR, static_cast<uint32_t>(-got), 0);
    return answer(STATUS_DONE, 0, (setup.requestType & 0x80) ? got : 0);
  };

  const bool getDescriptor = setup.requestType == 0x80 && setup.request == 6;
  if (!owner && !getDescriptor) {
    if (setup.requestType != 0xC0 || setup.request != 1) return answer(STATUS_REFUSED, DETAIL_ENOMEM, 0);
    if (!record->openDevice(O_RDONLY, &temporary)) return answer(STATUS_ERROR, static_cast<uint32_t>(errno), 0);
    return forward(temporary);
  }
  if (owner && setup.requestType == 0x01 && setup.request == 11) {
    usbdevfs_setinterface setting = {setup.index, setup.value};
    const int rc = record->fd >= 0 ? usbfs().ioctl(record->fd, USBDEVFS_SETINTERFACE, &setting) : -1;
    return rc == 0 ? answer(STATUS_DONE, 0, 0) : answer(STATUS_REFUSED, DETAIL_EBADR, 0);
  }
  if (owner && setup.requestType == 0x02 && setup.request == 1) {
    unsigned int endpoint = setup.index;
    const int rc = record->fd >= 0 ? usbfs().ioctl(record->fd, USBDEVFS_CLEAR_HALT, &endpoint) : -1;
    return rc == 0 ? answer(STATUS_DONE, 0, 0) : answer(STATUS_REFUSED, DETAIL_EBADR, 0);
  }
  if (!getDescriptor) return forward(record->fd);

  const int type = setup.value >> 8;
  const int number = setup.value & 0xff;
  switch (type) {
    case USB_DT_DEVICE_TYPE: {
      const size_t n = std::min<size_t>(header.inLength, USB_DEVICE_DESCRIPTOR_SIZE);
      memcpy(reply->data.data(), record->deviceDescriptor.data(), n);
      return answer(STATUS_DONE, 0, static_cast<int>(n));
    }
    case USB_DT_STRING_TYPE: {
      const int length = std::min<int>(static_cast<int>(header.inLength), setup.length);
      int got = record->cachedString(setup.index, number, reply->data.data(), length);
      if (got < 0 && number < OS_STRING_INDEX) {
        int fd = owner ? record->fd : -1;
        if (fd < 0) {
          if (!record->openDevice(O_RDWR, &temporary)) return answer(STATUS_ERROR, static_cast<uint32_t>(errno), 0);
          fd = temporary;
        }
        got = length > 0 ? record->getStringDescriptor(fd, setup.index, number, reply->data.data(), length) : -1;
      }
      if (got > 0) return answer(STATUS_DONE, 0, got);
      if (number < OS_STRING_INDEX && length > 1) {
        reply->data[0] = 2;
        reply->data[1] = 3;
        return answer(STATUS_DONE, 0, 2);
      }
      return answer(STATUS_REFUSED, NO_STRING, 0);
    }
    case USB_DT_CONFIG_TYPE: {
      if (number > record->deviceDescriptor[17]) return answer(STATUS_ERROR, DETAIL_EBADR, 0);
      if (record->isDevice(0x110a, 0x1151) && number != 0) {
        const int got = forwardControl(record, record->fd, setup, out, reply);
        if (record->fd < 0) return answer(STATUS_REFUSED, DETAIL_EPROTO, 0);
        if (got < 0) return answer(STATUS_ERROR, static_cast<uint32_t>(-got), 0);
        // Only a slot the device announced takes the new header.
        if (got >= 9 && number < static_cast<int>(record->configurations.size()))
          memcpy(record->configurations[static_cast<size_t>(number)].descriptor.data(), reply->data.data(), 9);
        return answer(STATUS_DONE, 0, got);
      }
      std::vector<uint8_t> bytes;
      const int found = configurationFromFile(record, number, header.inLength, &bytes);
      if (found < 0) return answer(STATUS_ERROR, static_cast<uint32_t>(-found), 0);
      if (found == 0) return answer(STATUS_REFUSED, DETAIL_ENOMEM, 0);
      memcpy(reply->data.data(), bytes.data(), bytes.size());
      return answer(STATUS_DONE, 0, static_cast<int>(bytes.size()));
    }
    default:
      return forward(record->fd);
  }
}
