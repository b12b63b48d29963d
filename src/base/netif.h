// The control object of one Linux network interface: flags, IPv4 address and netmask, hardware address, routes,
// multicast filter, the IPv4 VLAN devices the system made on it, PHY registers, link state and driver statistics.
// It tells the other tasks when the interface's IPv4 address was replaced.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/ipaddr.h"

class DataBuffer;

// One IPv4 VLAN row: row 0 the management VLAN, rows 1..20 the per-port VLANs. Words in network byte order.
struct VlanSlot {
  uint32_t address;  // 0: the row is free
  uint32_t mask;
  uint32_t gateway;
  int32_t vlanId;
  int32_t alias;  // -1: the row owns the VLAN device; else its alias number on the device another row owns
};

class NetInterface {
 public:
  static constexpr int VLAN_SLOTS = 21;
  static constexpr int DEVICE_NAME_SIZE = 16;

  explicit constexpr NetInterface(const char* name) : name_(name) {}
  ~NetInterface();
  NetInterface(const NetInterface&) = delete;
  NetInterface& operator=(const NetInterface&) = delete;

  // The name is kept, not copied.
  void setName(const char* name) { name_ = name; }
  const char* name() const { return name_; }

  // Operations that take an interface name use the object's own name when it is null. 1 success, 0 failure.
  int openSocket();
  int getFlags(uint16_t* flags, const char* name = nullptr);
  int setFlags(uint16_t flags, const char* name = nullptr);
  bool isUp(const char* name = nullptr, bool needRunning = false);
  // The own interface has carrier.
  bool isRunning();
  int up(const char* name = nullptr);
  int down(const char* name = nullptr);
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

  // From the named device, or (name null, vlanId 0 or more) the VLAN device, or the own interface. Whether out
  // holds a set address afterwards; out keeps its value when the request fails.
  int getAddress(IpAddress* out, const char* name = nullptr, int vlanId = -1);
  // Replaces the IPv4 address; a replaced (not a first) address is announced to every task.
  int setAddress(const IpAddress& address, const char* name = nullptr);
  int setNetmask(const IpAddress& mask, const char* name = nullptr);
  int getHwAddress(MacAddress* out);
  // Enters the group's Ethernet multicast address into the filter of the interface or of its VLAN device.
  int addMulticast(const IpAddress& group, int vlanId = -1);

  int addRoute(const IpAddress& destination, const IpAddress& gateway, const IpAddress& mask,
               const char* name = nullptr);
  int deleteDefaultRoute(const IpAddress& gateway);
  void dropGatewayIfLinkLocal();

  int addVlanDevice(int vlanId);
  int deleteVlanDevice(const char* deviceName);
  // 1 when the row changed, 0 when it already held these values.
  int setVlan(int slot, uint32_t address, uint32_t mask, uint32_t gateway, int vlanId);
  // 1 when the row was in use.
  int removeVlan(int slot);
  void removeAllVlans();
  // "eth0", then ".id" for an id below 4097, then ":alias" for an alias 0..99; cut at 16 bytes.
  void vlanDeviceName(char* buffer, int vlanId, int alias) const;
  VlanSlot vlanSlot(int slot);

  int restart();
  // A clause-22 register of the identity's PHY.
  int miiAccess(bool write, int reg, uint16_t* value);
  // A clause-45 register through registers 13 and 14.
  int mmdAccess(int devad, int reg, bool write, uint16_t* value);
  // The link mask: bit n for the PHY at address n with link. 1 when any link.
  int getLinkState(uint32_t* portMask);
  // The driver's statistics names and values in one buffer; see the layout in netif.cpp.
  int getEthtoolStats(DataBuffer* buffer, const char* name = nullptr);

 private:
  int request(unsigned long command, void* argument, const char* what = nullptr);
  int miiRegister(int phy, bool write, int reg, uint16_t* value);
  // Under the VLAN lock.
  int removeVlanRow(int slot);
  void applyVlanRow(int slot, const VlanSlot& wanted);
  int aliasFor(int slot, int vlanId) const;
  int usbPortsPhy() const;

  int fd_ = -1;
  const char* name_;
  std::mutex lock_;
  // Main, the supplicant task and web requests all change the rows.
  std::mutex vlanLock_;
  VlanSlot vlans_[VLAN_SLOTS] = {};
};

extern NetInterface eth0Interface;
extern NetInterface wlan0Interface;
// The interface in use: the Ethernet one unless the start-up chose the WLAN.
extern NetInterface* activeInterface;
