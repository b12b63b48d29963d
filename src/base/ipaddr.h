// Address values: one IPv4 or IPv6 address with its port, stored as a socket address so the socket layer hands it
// to the kernel unchanged, and one Ethernet address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

// The manufacturer's organisationally unique identifier; completes the short "aa:bb:cc" form of a MAC address.
// The product build supplies its own through PVZ_MAC_VENDOR_PREFIX ("0x00,0x11,0x22").
#ifndef PVZ_MAC_VENDOR_PREFIX
#define PVZ_MAC_VENDOR_PREFIX 0x02, 0x70, 0x7a
#endif
constexpr uint8_t kMacVendorPrefix[3] = {PVZ_MAC_VENDOR_PREFIX};

class IpAddress {
 public:
  static constexpr size_t TEXT_SIZE = 1025;  // room for any presentation form (NI_MAXHOST)

  // All zero; family IPv6 when v6 is set, else IPv4 (the "any" address).
  explicit IpAddress(bool v6 = false);
  // IPv4 word in network byte order.
  explicit IpAddress(uint32_t networkOrder);
  IpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Family IPv6 when the text has a colon, else IPv4; a text that does not convert leaves the address zero.
  explicit IpAddress(const char* text);
  IpAddress(const IpAddress& other);
  IpAddress& operator=(const IpAddress& other) { return assign(other); }
  // Copies family, port and address (16 bytes for IPv4, all 28 for IPv6).
  IpAddress& assign(const IpAddress& other);

  // Family and address only; the port never counts.
  bool operator==(const IpAddress& other) const;
  bool operator!=(const IpAddress& other) const { return !(*this == other); }

  bool isV6() const { return family() == AF_INET6; }
  bool isSet() const;
  // 169.254.0.0/16; IPv6 values never are.
  bool isLinkLocal() const;
  // The only check made before a value is applied as a netmask: IPv4 with the lowest bit clear, or all ones (an
  // address of its own, whose gateway is reached on the link).
  bool isValidMask() const;
  // IPv6 always; IPv4 when the last octet is 1..254, so network and broadcast style texts are not literals.
  bool isHostAddress() const;
  // IPv4 word in network byte order; the embedded word of ::ffff:a.b.c.d; 0 for other IPv6 values.
  uint32_t ip4() const;
  // The classful default netmask of an IPv4 value.
  IpAddress mask() const;

  // Presentation form into a buffer of TEXT_SIZE bytes ("-error-" when it cannot be formed); returns its length.
  int toText(char* buffer) const;
  // The text in one of 16 rotating static buffers: valid until 16 more calls, from any thread.
  const char* text() const;
  void print(FILE* stream) const;

  // From a literal or a host name: 1 on success, 0 on failure.
  int resolve(const char* name);

  uint16_t family() const { return sa_.v4.sin_family; }
  // Port in network byte order.
  uint16_t port() const { return sa_.v4.sin_port; }
  void setPort(uint16_t networkOrder) { sa_.v4.sin_port = networkOrder; }
  // The 16 address bytes of an IPv6 value.
  const uint8_t* ip6Bytes() const { return sa_.v6.sin6_addr.s6_addr; }
  uint32_t scope() const { return sa_.v6.sin6_scope_id; }

  // The socket address image, for the socket layer.
  const sockaddr* sockAddr() const { return &sa_.any; }
  sockaddr* sockAddr() { return &sa_.any; }
  socklen_t sockAddrLength() const { return isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

 private:
  union Storage {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } sa_;
};
static_assert(sizeof(IpAddress) == 28, "an address value is an IPv6 socket address image");

// Constant groups and the any address; read-only after static initialisation.
static const IpAddress IpAllHosts(224, 0, 0, 1);
static const IpAddress IpSlpGroup(224, 0, 1, 22);
static const IpAddress IpMdnsGroup(224, 0, 0, 251);
static const IpAddress IpAny(false);

class MacAddress {
 public:
  MacAddress() = default;
  explicit MacAddress(const uint8_t* bytes);
  MacAddress(const MacAddress& other) = default;
  // The vendor prefix followed by the three bytes.
  MacAddress(uint8_t b3, uint8_t b4, uint8_t b5);
  // The Ethernet multicast address of an IPv4 group (01:00:5e and the low 23 bits of the group).
  explicit MacAddress(const IpAddress& group);
  // The hardware address of the named interface (null: "eth0"); all zero when it cannot be read.
  explicit MacAddress(const char* interfaceName);

  MacAddress& operator=(const MacAddress& other) = default;
  bool operator!=(const MacAddress& other) const;
  bool operator==(const MacAddress& other) const { return !(*this != other); }

  // Six colon-separated hex fields, or three completed with the vendor prefix: 1 when the value changed.
  int parse(const char* text);
  // Upper case "00:AA:..." in a buffer of the calling thread, valid until its next call.
  const char* text() const;
  // Lower case "00:aa:..." into a buffer of at least 18 bytes; returns the printed length.
  int toText(char* buffer) const;
  void print(FILE* stream) const;

  const uint8_t* bytes() const { return bytes_; }
  uint8_t* bytes() { return bytes_; }

 private:
  uint8_t bytes_[6] = {};
};
static_assert(sizeof(MacAddress) == 6, "a MAC address value is six bytes");
