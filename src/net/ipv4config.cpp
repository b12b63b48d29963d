/*
 * Puts an IPv4 address, netmask and default gateway on an interface and, on request, into the
 * stored parameters; it also generates link-local candidates, announces addresses by ARP, and lets
 * a ping assign an address. The setters are linked through the parameters: setIpAddress and
 * setDefaultGateway both read the stored ip_mask, so a new mask has to be stored before them. The
 * ArpPing task listens for echo requests and, while the stored address is link-local, adopts the
 * address pinged through the same setters, saves the parameters and ends.
 */
#include "net/ipv4config.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/connection.h"
#include "base/netif.h"
#include "base/uniquefd.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// Null when the parameter is missing or of another type, so each caller tests the result.
Ip4Address* addressParam(const char* name) { return dynamic_cast<Ip4Address*>(paramTable().find(name)); }

void storeAddress(const char* name, const IpAddress& value) {
  Ip4Address* stored = addressParam(name);
  // An unchanged value is not written again.
  if (stored && stored->value() != value) stored->setAddress(value);
}

bool storedIsLinkLocal() {
  Ip4Address* stored = addressParam("ip_addr");
  return stored && stored->value().isLinkLocal();
}

// 169.254.x.y in network byte order; 0 before the first candidate.
std::atomic<uint32_t> previousCandidate{0};

// Sign extension lets a byte from 0x80 up affect the high bits of the hash: 0xF0 becomes -16, or
// 0xFFFFFFF0.
int32_t signedByte(uint8_t byte) { return static_cast<int8_t>(byte); }

uint8_t candidateOctet(uint32_t hash) {
  // The signed remainder lies in -252..252, and the correction brings it to 0..252. The octet is
  // therefore 1 to 253 and never 0 or 255. A hash of 0xFFFFFFFF is -1, which becomes 252 and
  // yields 253.
  int32_t remainder = static_cast<int32_t>(hash) % 253;
  if (remainder < 0) remainder += 253;
  return static_cast<uint8_t>(remainder + 1);
}

void putWord16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

constexpr int arpPingWaitTicks = 100;
// One byte more than a 20-byte IP header and an 8-byte ICMP header; it covers every offset
// wantedAddress reads.
constexpr int minimumPacket = 29;
constexpr int ipHeaderSize = 20;
constexpr uint8_t protocolIcmp = 1;
constexpr uint8_t icmpEchoRequest = 8;

}  // namespace

bool addressMayBeGiven(const IpAddress& address) {
  if (address.isV6() || !address.isSet() || address.isLinkLocal()) return false;
  // Only the first octet is examined, as no mask is at hand to recognise a subnet's network or
  // broadcast address.
  const uint8_t first = static_cast<uint8_t>(ntohl(address.ip4()) >> 24);
  return first != 0 && first != 127 && first < 224;
}

int setNetmask(const IpAddress& mask, NetInterface* interface, bool store) {
  if (mask.isV6()) return 0;
  if (store) storeAddress("ip_mask", mask);
  // The value has been stored by this point, so 0 means it was not put on an interface, not that
  // nothing changed.
  if (!mask.isValidMask() || !interface) return 0;
  return interface->setNetmask(mask);
}

int setIpAddress(const IpAddress& address, NetInterface* interface, const char* source, bool store) {
  if (address.isV6()) return 0;
  if (store) {
    storeAddress("ip_addr", address);
    // Without a source, ip_setby keeps its earlier value.
    if (source) {
      if (Param* setBy = paramTable().find("ip_setby")) setBy->set(source);
    }
  }
  if (interface) interface->setAddress(address);
  Ip4Address* storedMask = addressParam("ip_mask");
  // The stored mask belongs to a configured or leased network, so a link-local address takes the
  // mask derived from itself instead.
  if (!address.isLinkLocal() && storedMask && storedMask->hasValue())
    setNetmask(storedMask->value(), interface, true);
  else
    setNetmask(address.mask(), interface, true);
  return 1;
}

int setDefaultGateway(const IpAddress& gateway, NetInterface* interface, bool store) {
  if (gateway.isV6()) return 0;
  if (store) storeAddress("ip_gate", gateway);
  if (!interface) return 0;
  const IpAddress any(false);
  // The old default route is removed only when a usable gateway is there to replace it.
  if (gateway.isSet() && !gateway.isLinkLocal()) interface->deleteDefaultRoute(any);
  // An address of its own (a /32 lease) shares no subnet with the gateway, and the kernel takes no next hop it
  // cannot reach: a host route first puts the gateway on the link.
  const IpAddress single(255, 255, 255, 255);
  // This reads the stored mask, not the interface's, so a /32 lease must have its mask stored
  // before the gateway is set.
  Ip4Address* mask = addressParam("ip_mask");
  if (gateway.isSet() && mask && mask->value() == single) interface->addRoute(gateway, any, single);
  return interface->addRoute(any, gateway, any);
}

IpAddress nextLinkLocalCandidate(const MacAddress& mac, const IpAddress& previous) {
  const uint8_t* m = mac.bytes();
  const uint32_t word = ntohl(previous.ip4());
  const uint32_t x = (word >> 8) & 0xff;
  const uint32_t y = word & 0xff;
  // The previous candidate seeds both hashes, so the addresses form a chain that is reproducible
  // for a given MAC. Inverting x keeps h1 from starting at 0 when there is no previous candidate.
  uint32_t h1 = ~x ^ y;
  uint32_t h0 = x;
  // MAC bytes 1 to 5 are mixed in, forwards into h1 and backwards into h0; byte 0 is not used.
  // With those bytes zero and no previous address, h1 ends at -32 and h0 at 0, giving
  // 169.254.222.1.
  for (int i = 1; i <= 5; ++i) {
    const uint32_t forward = static_cast<uint32_t>(signedByte(m[i]));
    const uint32_t backward = static_cast<uint32_t>(signedByte(m[6 - i]));
    h1 = forward ^ ((h1 + forward) << 1);
    h0 = backward ^ ((h0 + backward) << 1);
  }
  return IpAddress(169, 254, candidateOctet(h1), candidateOctet(h0));
}

void makeLinkLocalAddress(IpAddress* out, NetInterface* interface) {
  MacAddress mac;
  if (interface) interface->getHwAddress(&mac);
  const IpAddress candidate = nextLinkLocalCandidate(mac, IpAddress(previousCandidate.load()));
  // Remembering the candidate makes the next call move on to another address, for instance after a
  // conflict, rather than offer the same one again.
  previousCandidate.store(candidate.ip4());
  *out = candidate;
}

void buildGratuitousArp(uint8_t* frame, const MacAddress& mac, const IpAddress& address) {
  const uint32_t ip = address.ip4();  // already in wire order
  memset(frame, 0xff, 6);
  memcpy(frame + 6, mac.bytes(), 6);
  putWord16(frame + 12, ETH_P_ARP);
  putWord16(frame + 14, 1);
  putWord16(frame + 16, ETH_P_IP);
  frame[18] = 6;
  frame[19] = 4;
  // Operation 2 is an ARP reply. Sender and target IP are both the announced address, so
  // neighbours that hear the broadcast can update their caches.
  putWord16(frame + 20, 2);
  memcpy(frame + 22, mac.bytes(), 6);
  memcpy(frame + 28, &ip, 4);
  memset(frame + 32, 0xff, 6);
  memcpy(frame + 38, &ip, 4);
}

int sendGratuitousArp(NetInterface* interface, const IpAddress& address) {
  if (!interface) return 0;
  MacAddress mac;
  interface->getHwAddress(&mac);
  UniqueFd fd(socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_ALL)));
  if (fd.get() < 0) {
    perror("Raw Socket");
    return 0;
  }
  // The old packet type names the device in the address itself.
  sockaddr device;
  memset(&device, 0, sizeof device);
  device.sa_family = AF_PACKET;
  // At most 13 of the 14 bytes are copied, so the cleared last byte terminates the name.
  strncpy(device.sa_data, interface->name(), sizeof device.sa_data - 1);
  if (bind(fd.get(), &device, sizeof device) != 0) {
    perror("bind");
    return 0;
  }
  uint8_t frame[gratuitousArpSize];
  buildGratuitousArp(frame, mac, address);
  return sendto(fd.get(), frame, sizeof frame, 0, &device, sizeof device) == static_cast<ssize_t>(sizeof frame);
}

ArpPing::ArpPing(NetInterface* interface) : Task("ArpPing"), interface_(interface) {
  if (interface_) interface_->getHwAddress(&mac_);
}

ArpPing::~ArpPing() { closeSocket(); }

// Resetting the pointer allows repeated calls, such as a reopen followed by the destructor.
void ArpPing::closeSocket() {
  delete socket_;
  socket_ = nullptr;
}

int ArpPing::reopen() {
  closeSocket();
  waitFor(arpPingWaitTicks);
  socket_ = new Connection(this, interface_, -1);
  // SOCK_DGRAM strips the link header, so a packet in the buffer begins with its IP header; the
  // offsets in wantedAddress depend on that.
  if (!socket_->open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP))) return 0;
  static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return socket_->bind_packet(socket_->if_index(), MacAddress(broadcast));
}

IpAddress ArpPing::wantedAddress(const uint8_t* packet, int length) {
  const IpAddress none(false);
  if (length < minimumPacket) return none;
  if (packet[9] != protocolIcmp || packet[ipHeaderSize] != icmpEchoRequest) return none;
  const uint8_t* destination = packet + 16;
  // With the sender's mask unknown, a last octet of 255 is taken for a broadcast.
  if (destination[3] == 255) return none;
  const IpAddress wanted(destination[0], destination[1], destination[2], destination[3]);
  // An address the device could not be reached at (loopback, this network, multicast, the reserved class) would
  // be stored and kept across restarts.
  return addressMayBeGiven(wanted) ? wanted : none;
}

void ArpPing::run() {
  for (;;) {
    // The socket is replaced only here, between two reads, and the first read also relies on it
    // having been opened. A failed reopen ends the task.
    if (reopen_) {
      if (!reopen()) return;
      reopen_ = 0;
    }
    int packetType = -1;
    const int got = socket_->read_packet(&buffer_, arpPingWaitTicks, &packetType);
    // A timeout also comes through here, so a reopen request is noticed after about 100 ticks even
    // without traffic.
    if (got < minimumPacket) continue;
    const IpAddress wanted = wantedAddress(reinterpret_cast<const uint8_t*>(buffer_.data), got);
    // PACKET_HOST means the frame was sent to this device's own MAC address. The stored address is
    // checked for each packet because it may have been configured by other means since the last
    // one.
    if (packetType == PACKET_HOST && wanted.isSet() && storedIsLinkLocal()) {
      setIpAddress(wanted, interface_, "ping", true);
      // setIpAddress prefers the stored mask, which may still be that of the link-local address;
      // this replaces it with the new address's own before the parameters are saved.
      setNetmask(wanted.mask(), interface_, true);
      paramTable().commitAndSave();
      return;
    }
    buffer_.release();
    sched_yield();
  }
}

uint32_t ArpPing::onMessage(const TaskMessage& msg) {
  uint32_t result = msg.flags;
  if (result & MSG_ADDRESS_REPLACED) {
    // Only a flag is set, so the socket is not deleted while run() may be reading from it. The
    // handled bit is cleared and the remaining ones are returned.
    reopen_ = 1;
    result &= ~static_cast<uint32_t>(MSG_ADDRESS_REPLACED);
  }
  return result;
}
