/*
 * Builds the client's request in a caller-owned buffer, wraps it in an IPv4/UDP broadcast frame,
 * and turns a server's answer into plain values. The sending order matters: prepareBootpMessage
 * wipes the buffer, then come the transaction id and one set of options, and buildBootpFrame
 * copies the finished message last. On the way back isReplyTo compares the datagram with the
 * message sent, so that buffer must stay unchanged until the answer is in. parseBootpReply then
 * only extracts; bootpLeaseUsable and orderLeaseTimes judge and correct what it found. Nothing is
 * remembered between calls.
 */
#include "net/bootpwire.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/controltext.h"

namespace {

constexpr uint8_t optionPad = 0;
constexpr uint8_t optionEnd = 255;
constexpr uint8_t optionMask = 1;
constexpr uint8_t optionRouter = 3;
constexpr uint8_t optionDns = 6;
constexpr uint8_t optionHostName = 12;
constexpr uint8_t optionDomain = 15;
constexpr uint8_t optionNtp = 42;
constexpr uint8_t optionRequested = 50;
constexpr uint8_t optionLease = 51;
constexpr uint8_t optionMessageType = 53;
constexpr uint8_t optionServerId = 54;
constexpr uint8_t optionRequestList = 55;
constexpr uint8_t optionRenewal = 58;
constexpr uint8_t optionRebinding = 59;
constexpr uint8_t optionClientId = 61;

// 548 - 240 = 308 bytes, of which OptionWriter reserves the last for the end option.
constexpr int optionsSpace = bootpMessageSize - bootpOptionsOffset;
constexpr uint16_t clientPort = 68;
constexpr uint16_t serverPort = 67;
constexpr uint8_t protocolUdp = 17;

void putWord16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void putWord32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t word32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// An address as it stands in the message, kept in network byte order.
uint32_t wireAddress(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

// Addresses here are in host order.
bool unicastHost(uint32_t address) {
  const uint32_t first = address >> 24;
  return first != 0 && first != 127 && first < 224;
}

// Appends options to the options area, never past its end (the end option keeps its byte).
class OptionWriter {
 public:
  // Clearing the area keeps options of an earlier, longer message from surviving behind the new
  // end option; the zeros read as padding.
  explicit OptionWriter(uint8_t* message) : area_(message + bootpOptionsOffset) { memset(area_, 0, optionsSpace); }

  void add(uint8_t code, const void* data, int length) {
    // An option that does not fit is left out whole, never cut. With 300 bytes used, 5 bytes of
    // data still fit (300 + 2 + 5 = 307) and 6 do not.
    if (length > 255 || used_ + 2 + length > optionsSpace - 1) return;
    area_[used_++] = code;
    area_[used_++] = static_cast<uint8_t>(length);
    memcpy(area_ + used_, data, static_cast<size_t>(length));
    used_ += length;
  }
  void addByte(uint8_t code, uint8_t value) { add(code, &value, 1); }
  // The word is copied as it lies in memory, so it must already be in network byte order.
  void addAddress(uint8_t code, uint32_t address) { add(code, &address, 4); }
  // The text and its terminating zero byte, which servers of this device family expect counted.
  void addHostName(const char* name) {
    if (!name || !*name) return;
    char text[bootpHostNameMax + 1] = {};
    // A name longer than 63 characters is cut, and the zeroed 64-byte buffer still supplies the
    // terminator. "abc" goes out with length 4.
    const size_t length = strnlen(name, bootpHostNameMax);
    memcpy(text, name, length);
    add(optionHostName, text, static_cast<int>(length) + 1);
  }
  void addClientId(const uint8_t* mac) {
    // The leading 1 is the hardware type for Ethernet, followed by the 6 MAC bytes.
    uint8_t id[7] = {1};
    memcpy(id + 1, mac, 6);
    add(optionClientId, id, sizeof id);
  }
  int finish() {
    area_[used_++] = optionEnd;
    return used_;
  }

 private:
  uint8_t* area_;
  int used_ = 0;
};

// A host name or domain taken over only when it is text for the resolver file and the pages: servers that end
// it with zero bytes are tolerated, any other zero byte or control character refuses it.
bool takeText(const uint8_t* data, int length, char* out, int limit) {
  while (length > 0 && data[length - 1] == 0) --length;
  if (length == 0) return false;
  // The whole text is checked before it is cut, so a control character beyond the limit refuses it
  // too. out needs room for limit + 1 bytes and is left untouched on refusal.
  for (int i = 0; i < length; ++i) {
    if (isControlCharacter(data[i])) return false;
  }
  const int kept = length < limit ? length : limit;
  memcpy(out, data, static_cast<size_t>(kept));
  out[kept] = 0;
  return true;
}

// 8 bytes are two addresses; 0 or 6 bytes make the option malformed.
bool addressList(int length) { return length >= 4 && length % 4 == 0; }

// When an option is repeated, the last well-formed one usually wins, as each case overwrites its
// field. A wrong length returns before anything is written and so keeps the earlier value.
// renewSet and rebindSet belong to the caller because they must outlast a single option.
void takeOption(uint8_t code, const uint8_t* data, int length, BootpReply* out, bool* renewSet, bool* rebindSet) {
  switch (code) {
    case optionMask:
      if (length != 4) return;
      out->hasMask = true;
      out->mask = wireAddress(data);
      return;
    case optionRouter:
      if (!addressList(length)) return;
      out->hasRouter = true;
      // Only the first router of the list is kept; whether it fits the lease is left to
      // bootpLeaseUsable.
      out->router = wireAddress(data);
      return;
    case optionDns:
      // Only servers a query can be sent to: a multicast, broadcast, loopback or zero address in the list is
      // passed over, and the next one takes its place.
      if (!addressList(length)) return;
      // Starting afresh makes a repeated option replace the earlier list instead of adding to it.
      out->dnsCount = 0;
      out->dns[0] = out->dns[1] = 0;
      for (int at = 0; at < length && out->dnsCount < 2; at += 4) {
        const uint32_t server = wireAddress(data + at);
        if (unicastHost(ntohl(server))) out->dns[out->dnsCount++] = server;
      }
      return;
    case optionHostName:
      out->hasHostName = takeText(data, length, out->hostName, bootpHostNameMax);
      return;
    case optionDomain:
      out->hasDomain = takeText(data, length, out->domainName, bootpDomainNameMax);
      return;
    case optionNtp:
      if (!addressList(length)) return;
      for (int at = 0; at < length; at += 4) {
        const uint32_t server = wireAddress(data + at);
        // The test needs host order, while the stored value stays in network order. If no server
        // in the list passes, an earlier NTP option's server remains.
        if (!unicastHost(ntohl(server))) continue;
        out->hasNtp = true;
        out->ntp = server;
        return;
      }
      return;
    case optionLease: {
      if (length != 4) return;
      uint32_t lease = word32(data);
      // Infinite must be mapped to 0 before the cap below, which would otherwise turn it into a
      // finite lease of 2^25 seconds.
      if (lease == bootpInfiniteLease) lease = 0;
      if (lease >= bootpLeaseLimit) lease = bootpLeaseLimit;
      out->hasLease = true;
      out->leaseTime = lease;
      // Default timers are filled in only where the server's own have not been read yet, so the
      // order of the options does not matter. A lease of 3600 gives renewal at 1800 and rebinding
      // at 3150.
      if (!*renewSet) out->renewTime = lease / 2;
      if (!*rebindSet) out->rebindTime = static_cast<uint32_t>(static_cast<uint64_t>(lease) * 7 / 8);
      return;
    }
    case optionMessageType:
      if (length != 1) return;
      out->messageType = data[0];
      return;
    case optionServerId:
      if (length != 4) return;
      out->hasServerId = true;
      out->serverId = wireAddress(data);
      return;
    case optionRenewal:
    case optionRebinding: {
      if (length != 4) return;
      uint32_t value = word32(data);
      // Only the size is limited here; the order of the two timers relative to the lease is the
      // job of orderLeaseTimes.
      if (value >= bootpTimerLimit) value = bootpTimerLimit;
      if (code == optionRenewal) {
        out->renewTime = value;
        *renewSet = true;
      } else {
        out->rebindTime = value;
        *rebindSet = true;
      }
      return;
    }
    default:
      return;
  }
}

// Calls visit(code, data, length) for each whole option up to the end option or the end of the datagram.
template <typename Visit>
void forEachOption(const uint8_t* reply, int length, Visit visit) {
  // A reply shorter than the fixed part never enters the loop.
  int at = bootpOptionsOffset;
  while (at < length) {
    const uint8_t code = reply[at];
    if (code == optionEnd) return;
    if (code == optionPad) {
      // Padding is a single byte without a length byte, so it must be stepped over before a length
      // is read.
      ++at;
      continue;
    }
    if (at + 2 > length) return;
    const int size = reply[at + 1];
    // An option reaching past the datagram ends the walk, as nothing behind it can be located. At
    // offset 245 of 250 bytes, a size of 4 would need 251. A size of 0 is passed on, so visitors
    // must check it before reading data.
    if (at + 2 + size > length) return;
    visit(code, reply + at + 2, size);
    at += 2 + size;
  }
}

}  // namespace

void prepareBootpMessage(uint8_t* message, const uint8_t* mac) {
  // This erases the transaction id and options as well, so it has to come before the functions
  // that write them.
  memset(message, 0, bootpMessageSize);
  message[0] = 1;
  message[1] = 1;
  message[2] = 6;
  memcpy(message + 28, mac, 6);
  // The cookie fills bytes 236 to 239, directly before the options.
  putWord32(message + 236, bootpMagicCookie);
}

void putTransactionId(uint8_t* message, uint64_t ticks) {
  // Ticks 0x12345678 become the bytes 78 56 34 12. isReplyTo compares the bytes as they stand, so
  // the order has no effect on matching.
  const uint32_t low = static_cast<uint32_t>(ticks);
  for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<uint8_t>(low >> (8 * i));
}

int putDiscoverOptions(uint8_t* message, const char* hostName, const uint8_t* mac, uint32_t requested) {
  OptionWriter options(message);
  options.addByte(optionMessageType, DHCP_DISCOVER);
  // The requested-address code stands first so that the list without it is simply the same array
  // from its second entry.
  static const uint8_t withRequested[] = {optionRequested, optionMask, optionRouter, optionHostName, 44};
  if (requested)
    options.add(optionRequestList, withRequested, sizeof withRequested);
  else
    options.add(optionRequestList, withRequested + 1, sizeof withRequested - 1);
  options.addHostName(hostName);
  if (requested) options.addAddress(optionRequested, requested);
  options.addClientId(mac);
  return options.finish();
}

int putRequestOptions(uint8_t* message, const char* hostName, const uint8_t* mac, uint32_t server,
                      uint32_t requested) {
  OptionWriter options(message);
  options.addByte(optionMessageType, DHCP_REQUEST);
  static const uint8_t wanted[] = {1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2};
  options.add(optionRequestList, wanted, sizeof wanted);
  // A zero address leaves its option out altogether instead of sending 0.0.0.0. Even with both
  // present and a 63-character name the options take 107 bytes, so none is dropped for space.
  if (server) options.addAddress(optionServerId, server);
  if (requested) options.addAddress(optionRequested, requested);
  options.addHostName(hostName);
  options.addClientId(mac);
  return options.finish();
}

uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum) {
  uint64_t total = sum;
  size_t i = 0;
  for (; i + 1 < length; i += 2) total += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < length) total += static_cast<uint32_t>(data[i]) << 8;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  // The carries have been folded back in by now: 0xFFFF + 0x0002 = 0x10001 folds to 0x0002, and
  // the result is 0xFFFD.
  return static_cast<uint16_t>(~total & 0xffff);
}

void buildBootpFrame(uint8_t* frame, const uint8_t* message) {
  memset(frame, 0, bootpFrameSize);
  uint8_t* ip = frame;
  ip[0] = 0x45;
  putWord16(ip + 2, bootpFrameSize);
  ip[8] = 64;
  ip[9] = protocolUdp;
  memset(ip + 16, 0xff, 4);
  // Computed once the other header fields are in place; a later change to any of them would
  // invalidate it.
  putWord16(ip + 10, internetChecksum(ip, bootpIpHeaderSize));

  uint8_t* udp = frame + bootpIpHeaderSize;
  const uint16_t udpLength = bootpUdpHeaderSize + bootpMessageSize;
  putWord16(udp, clientPort);
  putWord16(udp + 2, serverPort);
  putWord16(udp + 4, udpLength);
  memcpy(udp + bootpUdpHeaderSize, message, bootpMessageSize);
  // Pseudo header: source 0.0.0.0, destination 255.255.255.255, protocol, UDP length.
  const uint32_t pseudo = 0xffff + 0xffff + protocolUdp + udpLength;
  uint16_t sum = internetChecksum(udp, udpLength, pseudo);
  if (sum == 0) sum = 0xffff;  // 0 would mean "no checksum"
  putWord16(udp + 6, sum);
}

bool isReplyTo(const uint8_t* reply, int length, const uint8_t* sentMessage) {
  // This test comes first because the comparisons below read up to byte 239.
  if (!reply || length < bootpOptionsOffset) return false;
  if (word32(reply + 236) != bootpMagicCookie || reply[0] != 2) return false;
  if (memcmp(reply + 28, sentMessage + 28, 6) != 0) return false;
  return memcmp(reply + 4, sentMessage + 4, 4) == 0;
}

void parseBootpReply(const uint8_t* reply, int length, BootpReply* out) {
  *out = BootpReply();
  // The result has been reset already, so a null or short reply yields the defaults and no values
  // of an earlier one. The cookie is not checked here; that is the task of isReplyTo.
  if (!reply || length < bootpOptionsOffset) return;
  out->yiaddr = wireAddress(reply + 16);
  out->siaddr = wireAddress(reply + 20);
  out->giaddr = wireAddress(reply + 24);
  bool renewSet = false, rebindSet = false;
  forEachOption(reply, length, [&](uint8_t code, const uint8_t* data, int size) {
    takeOption(code, data, size, out, &renewSet, &rebindSet);
  });
}

int dhcpMessageType(const uint8_t* reply, int length) {
  int type = DHCP_NONE;
  if (!reply) return type;
  forEachOption(reply, length, [&](uint8_t code, const uint8_t* data, int size) {
    // A later type option overrides an earlier one, which agrees with what parseBootpReply
    // reports.
    if (code == optionMessageType && size == 1) type = data[0];
  });
  return type;
}

namespace {

uint32_t classMask(uint32_t address) {
  if (address < 0x80000000u) return 0xff000000u;
  return address < 0xc0000000u ? 0xffff0000u : 0xffffff00u;
}

bool contiguousMask(uint32_t mask) { return mask != 0 && (~mask & (~mask + 1)) == 0; }

// A host of the subnet: on it, and neither its network nor its broadcast address (subnets of /31 and /32 have
// neither).
bool hostOn(uint32_t address, uint32_t network, uint32_t mask) {
  if (!unicastHost(address) || (address & mask) != network) return false;
  const uint32_t host = address & ~mask;
  return ~mask < 2 || (host != 0 && host != ~mask);
}

}  // namespace

bool bootpLeaseUsable(const BootpReply& reply) {
  const uint32_t address = ntohl(reply.yiaddr);
  const uint32_t mask = reply.hasMask ? ntohl(reply.mask) : classMask(address);
  if (!contiguousMask(mask) || !hostOn(address, address & mask, mask)) return false;
  if (!reply.hasRouter) return true;
  const uint32_t router = ntohl(reply.router);
  if (router == address) return false;
  // A lease of one address shares no subnet with its router: the router is then reached on the link itself.
  if (mask == 0xffffffffu) return unicastHost(router);
  return hostOn(router, address & mask, mask);
}

void orderLeaseTimes(uint32_t lease, uint32_t* renew, uint32_t* rebind) {
  if (lease == 0) {
    *renew = 0;
    *rebind = 0;
    return;
  }
  // Renewal is settled first because rebinding is measured against it. Lease 1000 with renewal
  // 1200 and rebinding 875 gives 500 and 875. A lease of 1 gives 1 for both, since a renewal of 0
  // would mean none.
  if (*renew == 0 || *renew > lease) *renew = lease / 2 ? lease / 2 : 1;
  if (*rebind < *renew) *rebind = *renew;
  // Renewal is at most the lease by now, so this cap cannot push rebinding below it.
  if (*rebind > lease) *rebind = lease;
}
