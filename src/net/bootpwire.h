// The DHCP/BOOTP wire format of the address client: the 548-byte request message and its options, the 576-byte
// IPv4/UDP frame that carries a broadcast from source 0.0.0.0, and the reading of a server's reply. Addresses are
// 32-bit words in network byte order, as they stand in the message. Nothing here touches sockets or settings, so
// hostile replies can be fed to the parser directly.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int bootpMessageSize = 548;
constexpr int bootpFrameSize = 576;
constexpr int bootpIpHeaderSize = 20;
constexpr int bootpUdpHeaderSize = 8;
constexpr int bootpOptionsOffset = 240;
constexpr int bootpHostNameMax = 63;
constexpr int bootpDomainNameMax = 255;
constexpr uint32_t bootpMagicCookie = 0x63825363;
constexpr uint32_t bootpInfiniteLease = 0xFFFFFFFF;
constexpr uint32_t bootpLeaseLimit = 1u << 25;
constexpr uint32_t bootpTimerLimit = 1u << 24;

enum DhcpMessageType {
  DHCP_NONE = 0,  // a plain BOOTP reply
  DHCP_DISCOVER = 1,
  DHCP_OFFER = 2,
  DHCP_REQUEST = 3,
  DHCP_ACK = 5,
  DHCP_NAK = 6,
};

// The fixed part: op 1, Ethernet, the MAC address in chaddr, the magic cookie; everything else zero.
void prepareBootpMessage(uint8_t* message, const uint8_t* mac);
// The 4 transaction id bytes from a tick count: its low 32 bits with their byte order reversed.
void putTransactionId(uint8_t* message, uint64_t ticks);
// Clears the options and writes those of a DHCPDISCOVER; requested 0: no requested address. The options' length.
int putDiscoverOptions(uint8_t* message, const char* hostName, const uint8_t* mac, uint32_t requested);
// The options of a DHCPREQUEST; server 0: no server identifier.
int putRequestOptions(uint8_t* message, const char* hostName, const uint8_t* mac, uint32_t server,
                      uint32_t requested);

// RFC 1071 over the bytes, added to a running sum; the complemented 16-bit result in host order.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum = 0);
// The 576-byte frame from 0.0.0.0:68 to 255.255.255.255:67 around the message, both checksums filled.
void buildBootpFrame(uint8_t* frame, const uint8_t* message);

// A datagram is a reply to the message last sent: long enough, the cookie, op 2, the own chaddr and the same
// transaction id.
bool isReplyTo(const uint8_t* reply, int length, const uint8_t* sentMessage);

// What a reply carries. Flags tell which options were present and well formed; malformed options are skipped.
struct BootpReply {
  int messageType = DHCP_NONE;
  uint32_t yiaddr = 0, siaddr = 0, giaddr = 0;
  bool hasMask = false, hasRouter = false, hasServerId = false, hasNtp = false;
  uint32_t mask = 0, router = 0, serverId = 0, ntp = 0;  // ntp: the first unicast server of the list
  int dnsCount = 0;  // 0, 1 or 2 servers a query can go to, in the server's order (more are not kept)
  uint32_t dns[2] = {0, 0};
  bool hasHostName = false, hasDomain = false;
  char hostName[bootpHostNameMax + 1] = {};
  char domainName[bootpDomainNameMax + 1] = {};
  bool hasLease = false;
  uint32_t leaseTime = 0;  // infinite as 0
  uint32_t renewTime = 0, rebindTime = 0;
};

// Reads the fixed fields and the options of a reply of length bytes; never reads past them.
void parseBootpReply(const uint8_t* reply, int length, BootpReply* out);
// The value of option 53, DHCP_NONE when there is none.
int dhcpMessageType(const uint8_t* reply, int length);
// Whether a reply's lease can be put on the interface: the address a unicast host address (not 0.x, loopback,
// multicast, class E, nor the network or broadcast address of its subnet), the mask, when given, a contiguous one,
// and the router, when given, another such host on the leased subnet (any other unicast host for a lease of one
// address, /32, whose router is on the link). Without a mask the address's class gives it.
bool bootpLeaseUsable(const BootpReply& reply);
// Keeps renewal <= rebinding <= lease so that the waits between them never wrap; an infinite lease (0) has none.
void orderLeaseTimes(uint32_t lease, uint32_t* renew, uint32_t* rebind);
