/*
 * Runs a tagged request and reply protocol for remote USB devices over one Stream, on which
 * transfer completions and port messages may arrive between a command and its reply.
 * transactTagged sends a command and reads until its reply comes; stash queues whatever else
 * arrives. submit records each transfer in outstanding_, which readMessage and toCompletion use to
 * check what the server returns. The reaping methods and nextPortMessage empty their queues before
 * they read more. A version call must come before keyed calls, because the key answers are
 * computed from clientId_.
 */
#include "usbclient.h"

#include <cerrno>

#include "portkey.h"

namespace usbclient {

namespace {

constexpr uint32_t kMaxPhysicalPort = 20;

// The most payload a reply to each command can carry; a longer one is a protocol violation.
struct ReplyBound {
  uint32_t command;
  uint32_t maxPayload;
};
// For example, kPortTags allows 1 + 20 * 36 = 721 bytes and kPortOwner 132.
constexpr ReplyBound kReplyBounds[] = {
    {kVersion, 6},
    {kVersionEx, 8},
    {kDeviceListOld, 0},
    {kDeviceList, 3 + 255 * kDeviceEntrySize},
    {kKeepAlive, 4},
    {kPortTags, 1 + kMaxPhysicalPort * 36},
    {kConnectedPorts, 4},
    {kDeviceName, 64},
    {kPortOwner, 4 + 128},
};

uint32_t replyBound(uint32_t command) {
  for (const ReplyBound& b : kReplyBounds) {
    if (b.command == command) return b.maxPayload;
  }
  // A command without an entry may carry no payload at all, so a new command whose reply has data
  // needs a row in the table.
  return 0;
}

bool isKnownReply(uint32_t command) {
  if (command == kUrbPartial) return true;
  uint32_t request = command - kReplyBase;
  // The subtraction wraps for commands below kReplyBase; the first comparison rejects those and
  // kReplyBase itself.
  return command > kReplyBase && request <= 30;
}

}  // namespace

int UsbClient::connectTo(const std::string& host, unsigned port, const TlsOptions& tls) {
  // Clears the old connection's transfers and queues, so that nothing from it can be matched
  // against the new one.
  close();
  return stream_.connectTo(host, port, tls, timeoutMs_);
}

int UsbClient::adopt(int fd) {
  close();
  return stream_.adopt(fd);
}

void UsbClient::close() {
  stream_.close();
  clientId_ = 0;
  outstanding_.clear();
  completions_.clear();
  portMessages_.clear();
}

// After a violation the position in the byte stream is no longer reliable, so the connection ends
// here. Completions and port messages already queued stay available. Clearing outstanding_
// invalidates iterators and references into it, so callers must return at once.
int UsbClient::failProtocol() {
  stream_.close();
  outstanding_.clear();
  return -EPROTO;
}

// Tag 0 is skipped when the counter wraps, and so are tags still in flight: after 0xffffffff comes
// 1, or the next number not in outstanding_.
uint32_t UsbClient::nextTag() {
  do {
    ++tagCounter_;
  } while (tagCounter_ == 0 || outstanding_.count(tagCounter_));
  return tagCounter_;
}

// Reads one whole message. timeoutMs covers the fixed header; the parts after it get the client's
// own timeoutMs_. Replies have eight status bytes between header and payload, unsolicited messages
// have none, and the header's length counts the payload alone.
int UsbClient::readMessage(Message& out, int timeoutMs) {
  uint8_t head[kRequestHeaderSize];
  int rc = stream_.readFull(head, sizeof head, timeoutMs);
  if (rc != 0) {
    if (rc != -ETIMEDOUT) stream_.close();
    return rc;
  }
  RequestHeader h = decodeHeaderWords(head);
  out = Message{};
  out.header.w0 = h.w0;
  out.header.command = h.command;
  out.header.tag = h.tag;
  out.header.length = h.length;
  uint32_t bound;
  if (h.command == kDeviceGone || h.command == kPortEvent) {
    out.unsolicited = true;
    bound = h.command == kDeviceGone ? 2 : 8;
    // These two messages have a fixed size, so a shorter payload is refused as well as a longer
    // one.
    if (h.length != bound) return failProtocol();
  } else if (isKnownReply(h.command)) {
    uint8_t status[8];
    rc = stream_.readFull(status, sizeof status, timeoutMs_);
    if (rc != 0) {
      stream_.close();
      return rc;
    }
    decodeStatusWords(status, out.header);
    if (h.command == kUrbDone || h.command == kUrbPartial) {
      auto it = outstanding_.find(h.tag);
      // A completion for a tag that was never submitted, or has already finished, is a violation.
      if (it == outstanding_.end()) return failProtocol();
      bound = it->second.inLength;
      // Isochronous input also brings a table with one entry per packet, on top of the data.
      if (it->second.iso && it->second.in) bound += it->second.packets * kIsoEntrySize;
    } else {
      bound = replyBound(h.command - kReplyBase);
    }
  } else {
    return failProtocol();
  }
  // Checked before the resize, so the length the server sends cannot allocate more than the
  // request allows.
  if (h.length > bound) return failProtocol();
  out.payload.resize(h.length);
  rc = stream_.readFull(out.payload.data(), h.length, timeoutMs_);
  if (rc != 0) {
    stream_.close();
    return rc;
  }
  return 0;
}

// Turns a kUrbDone or kUrbPartial message into a Completion and updates the transfer's entry. The
// payload is moved out of m in all but the isochronous input case, so m must not be used for its
// data afterwards.
int UsbClient::toCompletion(Message& m, Completion& out) {
  auto it = outstanding_.find(m.header.tag);
  if (it == outstanding_.end()) return failProtocol();
  Pending& p = it->second;
  out = Completion{};
  out.tag = m.header.tag;
  out.final = m.header.command == kUrbDone;
  out.status = m.header.status;
  out.detail = static_cast<int32_t>(m.header.detail);
  if (p.iso && p.in && out.status == kStatusDone) {
    // The packet count sits above the low eight bits of w0, the same place where submit puts it.
    if ((m.header.w0 >> 8) != p.packets) return failProtocol();
    if (!decodeIsoResult(m.payload, p.packets, out.packets, out.data)) return failProtocol();
  } else {
    out.data = std::move(m.payload);
  }
  // Split transfers come back in parts; together they never exceed what was asked for.
  uint32_t counted = p.iso ? 0 : static_cast<uint32_t>(out.data.size());
  if (counted > p.inLength) return failProtocol();
  // What is left also becomes readMessage's bound for the next part: of 1000 bytes asked for, a
  // part of 600 leaves 400.
  p.inLength -= counted;
  // The entry, and with it the tag, stays reserved until the final part. p dangles after the
  // erase.
  if (out.final) outstanding_.erase(it);
  return 0;
}

// Takes a message that is not the reply being waited for. Only port messages and transfer
// completions may arrive that way; any other reply is a violation, since commands are sent one at
// a time.
int UsbClient::stash(Message& m) {
  if (m.unsolicited) {
    PortMessage pm;
    if (!decodePortMessage(m.header.command, m.payload, pm)) return failProtocol();
    portMessages_.push_back(pm);
    return 0;
  }
  if (m.header.command != kUrbDone && m.header.command != kUrbPartial) return failProtocol();
  Completion c;
  int rc = toCompletion(m, c);
  if (rc != 0) return rc;
  completions_.push_back(std::move(c));
  return 0;
}

int UsbClient::transact(uint32_t command, std::string_view payload, Reply& reply) {
  return transactTagged(command, nextTag(), payload, reply);
}

// Returns 0 once the matching reply is in, even if the server refused the command, so callers must
// also look at reply.ok(). The time-out applies to each message read and starts again after every
// one that is stashed.
int UsbClient::transactTagged(uint32_t command, uint32_t tag, std::string_view payload, Reply& reply) {
  if (!stream_.isOpen()) return -ENOTCONN;
  std::string request = encodeRequest(0, command, tag, payload);
  int rc = stream_.writeAll(request.data(), request.size(), timeoutMs_);
  if (rc != 0) {
    stream_.close();
    return rc;
  }
  for (;;) {
    Message m;
    rc = readMessage(m, timeoutMs_);
    if (rc != 0) return rc;
    if (!m.unsolicited && m.header.command == kReplyBase + command) {
      // Only one command waits at a time, so the right command with the wrong tag cannot belong to
      // anything else.
      if (m.header.tag != tag) return failProtocol();
      reply.header = m.header;
      reply.payload = std::move(m.payload);
      return 0;
    }
    rc = stash(m);
    if (rc != 0) return rc;
  }
}

int UsbClient::version(uint32_t id, VersionInfo& out, Reply& reply) {
  // The client id travels in the tag field, which is why this does not go through transact and
  // nextTag.
  int rc = transactTagged(kVersionEx, id, {}, reply);
  if (rc != 0) return rc;
  if (reply.ok() && !decodeVersion(reply.payload, true, out)) return failProtocol();
  // A refused handshake resets the id to 0, so later key answers are not computed from an id the
  // server turned down.
  clientId_ = reply.ok() ? id : 0;
  return 0;
}

int UsbClient::versionOld(uint32_t id, Reply& reply) {
  int rc = transactTagged(kVersion, id, {}, reply);
  if (rc == 0) clientId_ = id;
  return rc;
}

// Without keys the request has an empty payload. With keys, clientId_ must already be set by a
// version call, because the answer is computed from it.
int UsbClient::deviceList(std::vector<DeviceEntry>& out, Reply& reply, const DeviceListKeys* keys) {
  std::string block;
  if (keys) {
    std::string answer = keys->sha1Form ? portKeyDigestAnswer(clientId_, keys->key)
                                        : portKeyCryptAnswer(clientId_, keys->key);
    if (answer.empty()) return -EINVAL;
    std::vector<KeyEntry> entries;
    // The same answer is entered for each of the ports 1 to 20, so one key is offered for all of
    // them.
    for (uint16_t port = 1; port <= kMaxPhysicalPort; ++port) entries.push_back({port, answer});
    block = encodeKeyBlock(keys->sha1Form, entries);
  }
  int rc = transact(kDeviceList, block, reply);
  if (rc != 0) return rc;
  // Cleared before the status is looked at, so a refused request leaves an empty list and not an
  // old one.
  out.clear();
  if (reply.ok() && !decodeDeviceList(reply.payload, out)) return failProtocol();
  return 0;
}

int UsbClient::importPort(uint8_t index, uint8_t port, const std::string& owner, Reply& reply,
                          const std::string* key) {
  if (!key) return transact(kImportPort, encodeImport(index, port, owner), reply);
  std::string digest = portKeyDigestAnswer(clientId_, *key);
  // An empty digest means that OpenSSL refused; the check also guarantees that encodeImportKey
  // gets kDigestSize bytes to read.
  if (digest.size() != kDigestSize) return -EINVAL;
  return transact(kImportPortKey,
                  encodeImportKey(index, port, owner, reinterpret_cast<const uint8_t*>(digest.data())), reply);
}

int UsbClient::freePort(uint8_t index, uint8_t port, Reply& reply) {
  return transact(kFreePort, encodePortAddress(index, port), reply);
}

int UsbClient::claimInterface(uint8_t index, uint8_t port, uint8_t interface, Reply& reply) {
  return transact(kClaimInterface, encodePortByte(index, port, interface), reply);
}

int UsbClient::releaseInterface(uint8_t index, uint8_t port, uint8_t interface, Reply& reply) {
  return transact(kReleaseInterface, encodePortByte(index, port, interface), reply);
}

int UsbClient::clearHalt(uint8_t index, uint8_t port, uint8_t endpoint, Reply& reply) {
  return transact(kClearHalt, encodePortByte(index, port, endpoint), reply);
}

int UsbClient::resetDevice(uint8_t index, uint8_t port, Reply& reply) {
  return transact(kResetDevice, encodePortAddress(index, port), reply);
}

int UsbClient::setConfiguration(uint8_t index, uint8_t port, uint8_t configuration,
                                const std::vector<InterfaceSetting>& settings, Reply& reply) {
  return transact(kSetConfiguration, encodeSetConfiguration(index, port, configuration, settings), reply);
}

int UsbClient::keepAlive(uint32_t value, Reply& reply) {
  std::string payload;
  putU32(payload, value);
  return transact(kKeepAlive, payload, reply);
}

int UsbClient::connectedPorts(uint32_t& mask, Reply& reply) {
  int rc = transact(kConnectedPorts, {}, reply);
  // A refused command returns 0 and leaves mask unchanged.
  if (rc != 0 || !reply.ok()) return rc;
  ByteReader r(reply.payload);
  if (reply.payload.size() != 4 || !r.u32(mask)) return failProtocol();
  return 0;
}

int UsbClient::deviceName(std::string& name, Reply& reply) {
  int rc = transact(kDeviceName, {}, reply);
  if (rc == 0) name = reply.payload;
  return rc;
}

int UsbClient::portOwner(uint8_t index, uint8_t port, OwnerInfo& owner, Reply& reply) {
  int rc = transact(kPortOwner, encodePortAddress(index, port), reply);
  if (rc != 0 || !reply.ok()) return rc;
  return decodeOwner(reply.payload, owner) ? 0 : failProtocol();
}

int UsbClient::portTags(std::vector<PortTag>& tags, Reply& reply) {
  int rc = transact(kPortTags, {}, reply);
  // When the status is not ok or detail is not zero, this returns rc with tags untouched, so
  // callers must check the reply before using them.
  if (rc != 0 || !reply.ok() || reply.header.detail != 0) return rc;
  return decodeTags(reply.payload, tags) ? 0 : failProtocol();
}

// Sends the transfer and returns without waiting for its completion. The tag handed back is what
// reapTag and unlink take to refer to it.
int UsbClient::submit(const Transfer& t, uint32_t& tag) {
  if (!stream_.isOpen()) return -ENOTCONN;
  bool iso = t.type == kIsochronous;
  // The packet count shares a 32-bit word with eight low bits, so it has to fit in 24 bits.
  if (iso && (t.packetLengths.empty() || t.packetLengths.size() > 0xffffff)) return -EINVAL;
  if (!iso && !t.packetLengths.empty()) return -EINVAL;
  bool in = (t.endpoint & 0x80) != 0;
  const std::string setup = t.type == kControl ? encodeSetup(t.setup) : std::string();
  // For control transfers the setup packet counts as outgoing data and precedes t.out.
  const size_t outLength = setup.size() + t.out.size();
  if (outLength > UINT32_MAX) return -EINVAL;
  UrbHeader h;
  h.index = t.index;
  h.port = t.port;
  h.endpoint = t.endpoint;
  h.type = t.type;
  h.inLength = t.inLength;
  h.outLength = static_cast<uint32_t>(outLength);
  const std::string urbHeader = encodeUrbHeader(h);
  const std::string table = iso ? encodePacketTable(t.packetLengths) : std::string();
  tag = nextTag();
  uint32_t packets = iso ? static_cast<uint32_t>(t.packetLengths.size()) : 0;
  // The request is built in one piece with one copy of the data: a bulk transfer of megabytes copied again for
  // every layer would make the client, not the server, what a benchmark measures.
  const size_t payloadLength = urbHeader.size() + table.size() + outLength;
  std::string request;
  request.reserve(kRequestHeaderSize + payloadLength);
  // Eight packets, for example, are sent as 0x800; other transfer types send 0.
  putU32(request, packets << 8);
  putU32(request, kSubmitUrb);
  putU32(request, tag);
  putU32(request, static_cast<uint32_t>(payloadLength));
  request += urbHeader;
  request += table;
  request += setup;
  request += t.out;
  Pending p;
  p.inLength = t.inLength;
  p.packets = packets;
  p.in = in || t.type == kControl;
  p.iso = iso;
  // From here on readMessage accepts completions with this tag.
  outstanding_[tag] = p;
  int rc = stream_.writeAll(request.data(), request.size(), timeoutMs_);
  if (rc != 0) {
    outstanding_.erase(tag);
    // Part of the request may already be sent, and anything written after it would be read as its
    // remainder.
    stream_.close();
  }
  return rc;
}

// Reads one message of whatever kind and queues it. timeoutMs limits only the wait for the first
// bytes, so an idle time-out consumes nothing and the connection stays usable.
int UsbClient::queueNextMessage(int timeoutMs) {
  if (!stream_.isOpen()) return -ENOTCONN;
  const int ready = stream_.waitReadable(timeoutMs);
  if (ready <= 0) return ready == 0 ? -ETIMEDOUT : ready;
  Message m;
  const int rc = readMessage(m, timeoutMs_);
  return rc != 0 ? rc : stash(m);
}

// Returns completions in order of arrival, for any tag and including parts that are not final.
// Queued ones are delivered even after the stream has closed.
int UsbClient::reap(Completion& out, int timeoutMs) {
  for (;;) {
    if (!completions_.empty()) {
      out = std::move(completions_.front());
      completions_.pop_front();
      return 0;
    }
    const int rc = queueNextMessage(timeoutMs);
    if (rc != 0) return rc;
  }
}

// Submits and waits for the final completion of this transfer, allowing timeoutMs_ for each
// message.
int UsbClient::control(const Transfer& t, Completion& out) {
  uint32_t tag = 0;
  int rc = submit(t, tag);
  if (rc != 0) return rc;
  // Completions of other transfers that arrive first keep their place in the queue.
  for (;;) {
    for (auto it = completions_.begin(); it != completions_.end(); ++it) {
      if (it->tag == tag && it->final) {
        out = std::move(*it);
        completions_.erase(it);
        return 0;
      }
    }
    if (!stream_.isOpen()) return -ENOTCONN;
    Message m;
    rc = readMessage(m, timeoutMs_);
    if (rc != 0) return rc;
    rc = stash(m);
    if (rc != 0) return rc;
  }
}

// Searching from the front returns the parts of a split transfer in the order they arrived, one
// per call.
int UsbClient::reapTag(uint32_t tag, Completion& out, int timeoutMs) {
  for (;;) {
    for (auto it = completions_.begin(); it != completions_.end(); ++it) {
      if (it->tag != tag) continue;
      out = std::move(*it);
      completions_.erase(it);
      return 0;
    }
    const int rc = queueNextMessage(timeoutMs);
    if (rc != 0) return rc;
  }
}

// Joins all parts of one transfer: parts of 600 and 400 bytes give 1000 bytes of data and a count
// of 2. timeoutMs starts again with each message, so it does not limit the whole transfer.
int UsbClient::transfer(const Transfer& t, Completion& out, int timeoutMs, int* parts) {
  uint32_t tag = 0;
  int rc = submit(t, tag);
  if (rc != 0) return rc;
  out = Completion{};
  // Set before the wait, so that after a time-out the caller still has the tag to pass to unlink.
  out.tag = tag;
  std::string data;
  int count = 0;
  for (;;) {
    Completion part;
    rc = reapTag(tag, part, timeoutMs);
    if (rc != 0) return rc;
    ++count;
    data += part.data;
    if (!part.final) continue;
    // Status and detail come from the final part; its data is then replaced by the joined data.
    out = std::move(part);
    out.data = std::move(data);
    if (parts) *parts = count;
    return 0;
  }
}

int UsbClient::setInterface(uint8_t index, uint8_t port, uint8_t interface, uint8_t alternate, Completion& out) {
  Transfer t;
  t.index = index;
  t.port = port;
  t.type = kControl;
  // The standard SET_INTERFACE request, sent as an ordinary control transfer, with the alternate
  // setting as value and the interface as index.
  t.setup = {0x01, 11, alternate, interface, 0};
  return control(t, out);
}

int UsbClient::getDescriptor(uint8_t index, uint8_t port, uint8_t type, uint8_t number, uint16_t language,
                             uint16_t length, Completion& out) {
  Transfer t;
  t.index = index;
  t.port = port;
  t.endpoint = 0x80;
  t.type = kControl;
  t.inLength = length;
  // The value word holds the type in its high byte and the number in its low byte: type 2, number
  // 0 gives 0x0200. length is both the device's limit and, through inLength, the most the reply
  // may carry.
  t.setup = {0x80, 6, static_cast<uint16_t>((type << 8) | number), language, length};
  return control(t, out);
}

// The payload names the transfer, while the request itself gets a fresh tag. The transfer stays in
// outstanding_ until its own final completion arrives, so it still has to be reaped.
int UsbClient::unlink(uint32_t tag, Reply& reply) {
  std::string payload;
  putU32(payload, tag);
  return transact(kUnlinkUrb, payload, reply);
}

int UsbClient::abortEndpoint(uint8_t index, uint8_t port, uint8_t endpoint, Reply& reply) {
  return transact(kAbortEndpoint, encodePortByte(index, port, endpoint), reply);
}

// Completions that arrive during the wait are queued for the reaping methods, and timeoutMs starts
// again after each of them.
int UsbClient::nextPortMessage(PortMessage& out, int timeoutMs) {
  for (;;) {
    if (!portMessages_.empty()) {
      out = portMessages_.front();
      portMessages_.pop_front();
      return 0;
    }
    const int rc = queueNextMessage(timeoutMs);
    if (rc != 0) return rc;
  }
}

}  // namespace usbclient
