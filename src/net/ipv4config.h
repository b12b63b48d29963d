// IPv4 address configuration of the interface in use: address, netmask and default gateway and who set them, the
// ZeroConf candidates, the gratuitous ARP announcement, and the task that takes an address from a ping.
#pragma once

#include <cstdint>

#include "base/databuffer.h"
#include "base/ipaddr.h"
#include "base/task.h"

class Connection;
class NetInterface;

// Whether a request from the link (SLP, a ping) may give the device this address: IPv4, not 0.x, 127.x, 224.x and
// above, nor link-local.
bool addressMayBeGiven(const IpAddress& address);

// Points the default route at the gateway (0.0.0.0: at the interface itself); with store the parameter ip_gate
// follows. The result of the route request, 0 for an IPv6 value.
int setDefaultGateway(const IpAddress& gateway, NetInterface* interface, bool store);

// Sets the address and then the netmask (ip_mask, or the address class) of the interface; with store ip_addr follows
// and ip_setby takes the source text. The netmask is always stored. 1, or 0 for an IPv6 value.
int setIpAddress(const IpAddress& address, NetInterface* interface, const char* source, bool store);
// With store ip_mask follows; the interface's result, 0 for an IPv6 value or a mask that is refused.
int setNetmask(const IpAddress& mask, NetInterface* interface, bool store);
// The next ZeroConf candidate for the interface: a fixed sequence that depends on its MAC address.
void makeLinkLocalAddress(IpAddress* out, NetInterface* interface);
// The next candidate after previous (0.0.0.0 before the first) for the MAC address; no state is kept.
IpAddress nextLinkLocalCandidate(const MacAddress& mac, const IpAddress& previous);
// Announces the address with a gratuitous ARP frame: 1 when sent.
int sendGratuitousArp(NetInterface* interface, const IpAddress& address);
// The 42-byte announcement frame.
constexpr int gratuitousArpSize = 42;
void buildGratuitousArp(uint8_t* frame, const MacAddress& mac, const IpAddress& address);

// While the device has only a link-local address, an echo request sent to its own MAC address (not to the broadcast
// address, which would give every such device on the link the same address) for a routable address gives it that
// address. Ends when it took one or its packet socket cannot be had.
class ArpPing : public Task {
 public:
  explicit ArpPing(NetInterface* interface);
  ~ArpPing() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override;

  // The destination an IPv4 packet (link-layer header removed) asks the device to take, or an unset address; the
  // frame's link-layer destination is not looked at here.
  static IpAddress wantedAddress(const uint8_t* packet, int length);

 private:
  // 1 when a fresh socket is bound.
  int reopen();
  void closeSocket();

  NetInterface* interface_;
  MacAddress mac_;
  Connection* socket_ = nullptr;
  int reopen_ = 1;
  DataBuffer buffer_;
};
