/*
 * Configures network interfaces through ioctl calls on one socket per object, covering flags,
 * addresses, routes, VLAN devices, PHY registers and driver statistics. openSocket has to succeed
 * first, as the calls fail while fd_ is negative. Most methods fill an ifreq and hand it to
 * request under lock_, answering 1 for success and 0 for failure. The VLAN table sits above them:
 * its rows are changed under vlanLock_, and the methods called from there take lock_ themselves,
 * so the order is vlanLock_ before lock_. Link state is read under the process-wide miiLock
 * instead.
 */
#include "base/netif.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/databuffer.h"
#include "base/ifrequest.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "net/ipv4config.h"
#include "net/ipv6config.h"
#include "net/packetfilter.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "usb/gpio.h"

NetInterface eth0Interface("eth0");
NetInterface wlan0Interface("wlan0");
NetInterface* activeInterface = &eth0Interface;

namespace {

// A parameter that is missing or not an Ip4Address gives an unset address, because dynamic_cast
// turns both cases into null.
IpAddress paramAddress(const char* name) {
  const Ip4Address* param = dynamic_cast<const Ip4Address*>(paramTable().find(name));
  return param ? param->value() : IpAddress(false);
}

// A link-local address counts as no address here, although the interface can be reached through it
// on the local network.
void showAddressOnStatusLed(const IpAddress& address) {
  if (address.isSet() && !address.isLinkLocal()) gpioDevice().statusLedAddressOk();
  else gpioDevice().statusLedNoAddress();
}

constexpr uint16_t flagsUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;  // 0x1043
constexpr int maxVlanId = 4096;
constexpr int phyStatusRegister = 17;
constexpr uint16_t phyRealTimeLink = 0x400;
constexpr int mmdControlRegister = 13;
constexpr int mmdDataRegister = 14;
constexpr uint16_t mmdFunctionData = 0x4000;
constexpr size_t ethtoolNameSize = ETH_GSTRING_LEN;  // 32

// Process-wide: the MII bus is one, whatever object asks.
std::mutex miiLock;

// Returns with miiLock held, and the caller has to release it. Between tries it gives up the
// processor only when there is a current task.
void takeMiiLock() {
  while (!miiLock.try_lock())
    if (currentTask()) sched_yield();
}

// Copies at most 15 characters into the zeroed array, so the name stays terminated however long
// the source is.
void copyName(char (&target)[IFNAMSIZ], const char* name) {
  memset(target, 0, sizeof target);
  size_t length = strnlen(name, IFNAMSIZ - 1);
  memcpy(target, name, length);
}

// The address comes in network byte order and is stored unchanged. Copying through a sockaddr_in
// avoids accessing a sockaddr as another type.
void putSockaddr(sockaddr* target, uint32_t networkOrder) {
  sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = networkOrder;
  memcpy(target, &in, sizeof in);
}

uint32_t sockaddrWord(const sockaddr& address) {
  sockaddr_in in;
  memcpy(&in, &address, sizeof in);
  return in.sin_addr.s_addr;
}

// With the value 1 the kernel answers ARP only for addresses configured on the interface the
// request came in on, which keeps the interface and its VLAN devices from answering for each
// other. A file that cannot be opened is skipped.
void setArpIgnore() {
  for (const char* which : {"all", "default"}) {
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/arp_ignore", which);
    if (FILE* file = fopen(rootPath(path).c_str(), "w")) {
      fputc('1', file);
      fclose(file);
    }
  }
}

void putU32(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

}  // namespace

NetInterface::~NetInterface() {
  if (fd_ >= 0) close(fd_);
}

// The datagram socket serves only as a handle for ioctl. A second call keeps the open one and
// returns 1.
int NetInterface::openSocket() {
  if (fd_ >= 0) return 1;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

// Called with lock_ held. Without a text in what, a failure is not printed and shows only in the
// result and errno.
int NetInterface::request(unsigned long command, void* argument, const char* what) {
  if (fd_ < 0) {
    errno = EBADF;
    if (what) perror(what);
    return 0;
  }
  if (ioctl(fd_, command, argument) == 0) return 1;
  if (what) perror(what);
  return 0;
}

// A null name means the object's own device. *flags is written only on success.
int NetInterface::getFlags(uint16_t* flags, const char* name) {
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name ? name : name_);
  std::lock_guard<std::mutex> held(lock_);
  if (!request(SIOCGIFFLAGS, &req)) return 0;
  *flags = static_cast<uint16_t>(req.ifr_flags);
  return 1;
}

// Replaces the whole flag word, so a caller that wants to change one bit has to read the others
// first, as down() does.
int NetInterface::setFlags(uint16_t flags, const char* name) {
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name ? name : name_);
  req.ifr_flags = static_cast<short>(flags);
  std::lock_guard<std::mutex> held(lock_);
  return request(SIOCSIFFLAGS, &req);
}

bool NetInterface::isUp(const char* name, bool needRunning) {
  uint16_t flags = 0;
  if (!getFlags(&flags, name)) return false;
  uint16_t wanted = needRunning ? (IFF_UP | IFF_RUNNING) : IFF_UP;
  // Both bits must be set when needRunning is true: flags 0x1003 & 0x41 give 0x01, so an interface
  // that is up without a carrier counts as up only when needRunning is false.
  return (flags & wanted) == wanted;
}

bool NetInterface::isRunning() {
  uint16_t flags = 0;
  return getFlags(&flags) && (flags & IFF_RUNNING);
}

int NetInterface::up(const char* name) {
  setArpIgnore();
  return setFlags(flagsUp, name);
}

int NetInterface::down(const char* name) {
  uint16_t flags = 0;
  if (!getFlags(&flags, name)) return 0;
  // Clears one bit and keeps the rest: 0x1043 becomes 0x1042.
  return setFlags(flags & ~IFF_UP, name);
}

// *out is left alone when the query fails, and the result only tells whether it is set. Callers
// therefore pass in an unset address, or an old value would pass for an answer. An explicit name
// wins over vlanId; without one, id 7 on eth0 asks "eth0.7".
int NetInterface::getAddress(IpAddress* out, const char* name, int vlanId) {
  char vlanDevice[IFNAMSIZ + 16];
  if (!name && vlanId >= 0) {
    snprintf(vlanDevice, sizeof vlanDevice, "%s.%d", name_, vlanId);
    name = vlanDevice;
  }
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name ? name : name_);
  req.ifr_addr.sa_family = AF_INET;
  {
    std::lock_guard<std::mutex> held(lock_);
    if (request(SIOCGIFADDR, &req)) *out = IpAddress(sockaddrWord(req.ifr_addr));
  }
  return out->isSet();
}

int NetInterface::setAddress(const IpAddress& address, const char* name) {
  IpAddress current(false);
  // Has to come before lock_ is taken below, because getAddress locks the same non-recursive
  // mutex.
  getAddress(&current, name);
  if (current == address) return 1;

  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name ? name : name_);
  putSockaddr(&req.ifr_addr, address.ip4());
  std::lock_guard<std::mutex> held(lock_);
  // A refused address changed nothing: nobody is told, and the caller learns it.
  if (!request(SIOCSIFADDR, &req, "ioctl(SIOCSIFADDR)")) return 0;
  // Clearing the address leaves nothing to read back: the kernel answers EADDRNOTAVAIL, which is no fault.
  if (address.isSet()) {
    memset(&req.ifr_addr, 0, sizeof req.ifr_addr);
    req.ifr_addr.sa_family = AF_INET;
    // Only reports a failed read-back; the result of setAddress does not depend on it.
    request(SIOCGIFADDR, &req, "ioctl(SIOCGIFADDR)");
  }
  // A first address replaces nothing, so the tasks hear only of a change from one that was set.
  if (current.isSet()) {
    TaskMessage replaced = {0, MSG_ADDRESS_REPLACED, 0, 0};
    TaskTable::broadcast(replaced);
  }
  showAddressOnStatusLed(address);
  return 1;
}

int NetInterface::setNetmask(const IpAddress& mask, const char* name) {
  // An invalid mask is refused before the kernel is asked, and the old one stays.
  if (!mask.isValidMask()) return 0;
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name ? name : name_);
  putSockaddr(&req.ifr_netmask, mask.ip4());
  std::lock_guard<std::mutex> held(lock_);
  return request(SIOCSIFNETMASK, &req, "ioctl(SIOCSIFNETMASK)");
}

int NetInterface::getHwAddress(MacAddress* out) {
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name_);
  std::lock_guard<std::mutex> held(lock_);
  if (!request(SIOCGIFHWADDR, &req)) return 0;
  *out = MacAddress(reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data));
  return 1;
}

int NetInterface::addMulticast(const IpAddress& group, int vlanId) {
  ifreq req;
  memset(&req, 0, sizeof req);
  if (vlanId >= 0)
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s.%d", name_, vlanId);
  else
    copyName(req.ifr_name, name_);
  MacAddress mac(group);
  // The kernel rejects SIOCADDMULTI with any other address family.
  req.ifr_hwaddr.sa_family = AF_UNSPEC;
  memcpy(req.ifr_hwaddr.sa_data, mac.bytes(), 6);
  std::lock_guard<std::mutex> held(lock_);
  return request(SIOCADDMULTI, &req, "ioctl(SIOCADDMULTI)");
}

// A destination and mask of zero make a default route. A zero gateway leaves out RTF_GATEWAY, so
// the destination is taken as directly attached to the device.
int NetInterface::addRoute(const IpAddress& destination, const IpAddress& gateway, const IpAddress& mask,
                           const char* name) {
  char device[IFNAMSIZ];
  copyName(device, name ? name : name_);
  rtentry route;
  memset(&route, 0, sizeof route);
  putSockaddr(&route.rt_dst, destination.ip4());
  putSockaddr(&route.rt_gateway, gateway.ip4());
  putSockaddr(&route.rt_genmask, mask.ip4());
  route.rt_flags = RTF_UP | (gateway.ip4() ? RTF_GATEWAY : 0);
  // Routes of VLAN devices rank behind those of the interface itself.
  route.rt_metric = strchr(device, '.') ? 5 : 0;
  // The kernel reads the name through this pointer, so the local array has to live until the
  // request has been made.
  route.rt_dev = device;
  std::lock_guard<std::mutex> held(lock_);
  return request(SIOCADDRT, &route);
}

// Flags and metric are derived as in addRoute, so that the kernel finds the same entry again.
int NetInterface::deleteDefaultRoute(const IpAddress& gateway) {
  char device[IFNAMSIZ];
  copyName(device, name_);
  rtentry route;
  memset(&route, 0, sizeof route);
  putSockaddr(&route.rt_dst, 0);
  putSockaddr(&route.rt_gateway, gateway.ip4());
  putSockaddr(&route.rt_genmask, 0);
  route.rt_flags = RTF_UP | (gateway.ip4() ? RTF_GATEWAY : 0);
  route.rt_metric = strchr(device, '.') ? 5 : 0;
  route.rt_dev = device;
  std::lock_guard<std::mutex> held(lock_);
  return request(SIOCDELRT, &route);
}

// Looks at the address the kernel has now, not at the configured parameter.
void NetInterface::dropGatewayIfLinkLocal() {
  IpAddress current(false);
  getAddress(&current);
  if (current.isLinkLocal()) setDefaultGateway(IpAddress(false), this, true);
}

int NetInterface::addVlanDevice(int vlanId) {
  if (vlanId > maxVlanId) return 0;
  vlan_ioctl_args args;
  memset(&args, 0, sizeof args);
  args.cmd = ADD_VLAN_CMD;
  strncpy(args.device1, name_, sizeof args.device1 - 1);
  args.u.VID = vlanId;
  std::lock_guard<std::mutex> held(lock_);
  // This path does not go through request(), so it needs its own test for a missing socket.
  if (fd_ < 0) return 0;
  return interfaceRequests().vlanRequest(fd_, &args) == 0;
}

// Takes the full device name such as "eth0.5", not the parent and an id as addVlanDevice does.
int NetInterface::deleteVlanDevice(const char* deviceName) {
  vlan_ioctl_args args;
  memset(&args, 0, sizeof args);
  args.cmd = DEL_VLAN_CMD;
  strncpy(args.device1, deviceName, sizeof args.device1 - 1);
  std::lock_guard<std::mutex> held(lock_);
  if (fd_ < 0) return 0;
  return interfaceRequests().vlanRequest(fd_, &args) == 0;
}

// On eth0, id 5 with alias -1 gives "eth0.5" and with alias 2 "eth0.5:2"; ids from 4097 on add no
// suffix. The unsigned comparison turns -1 into a huge number, so it adds none either. The buffer
// must hold DEVICE_NAME_SIZE bytes.
void NetInterface::vlanDeviceName(char* buffer, int vlanId, int alias) const {
  char text[64];
  int length = snprintf(text, sizeof text, "%s", name_);
  if (vlanId < 4097) length += snprintf(text + length, sizeof text - length, ".%d", vlanId);
  if (static_cast<unsigned>(alias) < 100) snprintf(text + length, sizeof text - length, ":%d", alias);
  size_t kept = strnlen(text, DEVICE_NAME_SIZE - 1);
  memcpy(buffer, text, kept);
  buffer[kept] = '\0';
}

// The highest row in use, not a count: the loops run from 0 to this value inclusive, so the cap
// keeps them inside vlans_.
int NetInterface::usbPortsPhy() const {
  int ports = static_cast<int>(deviceIdentity().usb_ports_phy);
  return ports < VLAN_SLOTS - 1 ? ports : VLAN_SLOTS - 1;
}

// Hands out a copy made under the lock, so the caller's values stay consistent while the table
// changes. A slot out of range gives a default row.
VlanSlot NetInterface::vlanSlot(int slot) {
  if (slot < 0 || slot >= VLAN_SLOTS) return VlanSlot{};
  std::lock_guard<std::mutex> held(vlanLock_);
  return vlans_[slot];
}

// Returns 1 when the row was replaced, 0 when it already held these values or the slot is out of
// range. An unchanged row keeps its device untouched.
int NetInterface::setVlan(int slot, uint32_t address, uint32_t mask, uint32_t gateway, int vlanId) {
  if (slot < 0 || slot >= VLAN_SLOTS) return 0;
  std::lock_guard<std::mutex> held(vlanLock_);
  VlanSlot& row = vlans_[slot];
  if (row.address == address && row.mask == mask && row.gateway == gateway && row.vlanId == vlanId) return 0;
  // The old device name is built from the row's stored id and alias, so it has to be removed
  // before the new values overwrite them.
  removeVlanRow(slot);
  applyVlanRow(slot, VlanSlot{address, mask, gateway, vlanId, -1});
  return 1;
}

// Alias numbers count up from 0 in the order rows are added; a number a removed row gave back is used again
// before a new one, so two rows never share one alias device.
int NetInterface::aliasFor(int slot, int vlanId) const {
  int rows = usbPortsPhy();
  bool shared = false;
  bool taken[100] = {};
  for (int i = 0; i <= rows; ++i) {
    const VlanSlot& other = vlans_[i];
    if (i == slot || !other.address || other.vlanId != vlanId) continue;
    shared = true;
    if (static_cast<unsigned>(other.alias) < 100) taken[other.alias] = true;
  }
  // Alias -1 marks the owner, the row that uses the VLAN device itself. With id 5 the first row
  // gets -1, the second 0 and the third 1. A row with a negative id owns no device and starts at
  // alias 0.
  if (vlanId >= 0 && !shared) return -1;
  int alias = 0;
  while (alias < 99 && taken[alias]) ++alias;
  return alias;
}

// Needs vlanLock_ held. The alias in wanted is ignored and worked out anew from the rows in use.
void NetInterface::applyVlanRow(int slot, const VlanSlot& wanted) {
  VlanSlot& row = vlans_[slot];
  row = wanted;
  row.alias = aliasFor(slot, wanted.vlanId);
  char device[DEVICE_NAME_SIZE];
  vlanDeviceName(device, row.vlanId, row.alias);
  // Only the owner creates a device and brings it up; an alias such as "eth0.5:0" comes into being
  // when its address is set.
  if (row.vlanId >= 0 && row.alias == -1) {
    addVlanDevice(row.vlanId);
    up(device);
  }
  // The order matters: setting an address gives it a default mask, so the wanted mask has to
  // follow, and the kernel accepts the gateway only once address and mask make it reachable.
  setAddress(IpAddress(row.address), device);
  setNetmask(IpAddress(row.mask), device);
  addRoute(IpAddress(false), IpAddress(row.gateway), IpAddress(false), device);
}

int NetInterface::removeVlan(int slot) {
  if (slot < 0 || slot >= VLAN_SLOTS) return 0;
  std::lock_guard<std::mutex> held(vlanLock_);
  return removeVlanRow(slot);
}

// Needs vlanLock_ held. Returns 0 for a free row, which is one whose address is zero.
int NetInterface::removeVlanRow(int slot) {
  VlanSlot& row = vlans_[slot];
  if (!row.address) return 0;
  char device[DEVICE_NAME_SIZE];
  vlanDeviceName(device, row.vlanId, row.alias);
  // Built from the stored id and alias, the name may be that of an alias; taking an alias down
  // removes its address, so only an owner needs the further step of deleting its device.
  down(device);
  bool owner = row.vlanId >= 0 && row.alias == -1;
  if (owner) deleteVlanDevice(device);
  // Marks the row free before others are applied again, so that aliasFor no longer counts it. Its
  // id stays for the comparison below.
  row.address = 0;
  if (!owner) return 1;

  // The alias rows lived on the device that just went: they move to a new device of their VLAN id, the first
  // of them as its owner.
  std::vector<int> moved;
  // The rows are all cleared before the first is applied again, or aliasFor would find the id
  // shared and nobody would create the device. If the owner in row 1 goes, row 2 changes from
  // "eth0.5:0" to "eth0.5" and row 3 from "eth0.5:1" to "eth0.5:0".
  std::vector<VlanSlot> kept;
  int rows = usbPortsPhy();
  for (int i = 0; i <= rows; ++i) {
    if (i == slot || !vlans_[i].address || vlans_[i].vlanId != row.vlanId) continue;
    moved.push_back(i);
    kept.push_back(vlans_[i]);
    vlans_[i].address = 0;
  }
  for (size_t k = 0; k < moved.size(); ++k) applyVlanRow(moved[k], kept[k]);
  return 1;
}

void NetInterface::removeAllVlans() {
  std::lock_guard<std::mutex> held(vlanLock_);
  int rows = usbPortsPhy();
  // Aliases first, so that no owner's removal has rows left to move.
  for (int i = 0; i <= rows; ++i)
    if (vlans_[i].alias != -1) removeVlanRow(i);
  for (int i = 0; i <= rows; ++i) removeVlanRow(i);
}

int NetInterface::restart() {
  uint16_t flags = 0;
  if (!getFlags(&flags)) return 0;
  // Taking the interface down makes the kernel drop its routes, which is why gateway and VLANs are
  // set up again afterwards.
  setFlags(flags & ~IFF_UP);
  setFlags(flags | IFF_UP);
  // The configured address chooses the branch: a link-local one gets no default gateway, and IPv6
  // is not applied either.
  IpAddress address = paramAddress("ip_addr");
  if (address.isLinkLocal()) {
    dropGatewayIfLinkLocal();
    fprintf(stderr, "### ZeroConf IP:%s setup linklocal configuration ###\n", address.text());
  } else {
    IpAddress gateway = paramAddress("ip_gate");
    if (gateway.isSet()) {
      setDefaultGateway(gateway, this, true);
      fprintf(stderr, "### Non Zeronf IP:%s setup default Gate:%s ###\n", address.text(), gateway.text());
    }
    if (ModelTable::current().has(ipv6Managed) && paramread::isOn("ipv6")) applyIpv6Config(this);
  }
  if (featureIp4Vlan()) applyIp4Vlans(this);
  return 1;
}

// *value is the input of a write and the output of a read; a failed read leaves it as it was. The
// MII data lies in the ifreq's own union, so it is copied in before the call and back out after
// it.
int NetInterface::miiRegister(int phy, bool write, int reg, uint16_t* value) {
  if (fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name_);
  mii_ioctl_data mii;
  memset(&mii, 0, sizeof mii);
  mii.phy_id = static_cast<uint16_t>(phy);
  mii.reg_num = static_cast<uint16_t>(reg);
  if (write) mii.val_in = *value;
  memcpy(&req.ifr_ifru, &mii, sizeof mii);
  if (interfaceRequests().miiRequest(fd_, write ? SIOCSMIIREG : SIOCGMIIREG, &req) != 0) return 0;
  if (!write) {
    memcpy(&mii, &req.ifr_ifru, sizeof mii);
    *value = mii.val_out;
  }
  return 1;
}

int NetInterface::miiAccess(bool write, int reg, uint16_t* value) {
  return miiRegister(static_cast<int>(deviceIdentity().phy0_addr), write, reg, value);
}

// Reaches an extended register through 13 and 14: first the device and register number, then the
// device again with the data bit, after which 14 stands for the register's content. Device 7,
// register 60 writes 0x0007, 0x003C and 0x4007. The three steps and the final access belong
// together, since each relies on what the one before selected.
int NetInterface::mmdAccess(int devad, int reg, bool write, uint16_t* value) {
  uint16_t control = static_cast<uint16_t>(devad);
  uint16_t address = static_cast<uint16_t>(reg);
  uint16_t data = static_cast<uint16_t>(devad | mmdFunctionData);
  uint16_t read = 0;
  if (!miiAccess(true, mmdControlRegister, &control) || !miiAccess(true, mmdDataRegister, &address) ||
      !miiAccess(true, mmdControlRegister, &data) || !miiAccess(false, mmdDataRegister, &read))
    return 0;
  if (!write) {
    *value = read;
    return 1;
  }
  return miiAccess(true, mmdDataRegister, value);
}

// Each linked PHY sets the bit of its address: PHY 4 gives 0x10, and with PHY 0 linked too 0x11. A
// failed register read returns 0 and leaves *portMask at 0.
int NetInterface::getLinkState(uint32_t* portMask) {
  if (portMask) *portMask = 0;
  // Elm has no PHY to ask.
  if (currentModel() == Model::Elm) return 1;
  takeMiiLock();
  // Adopts the lock taken above, so that it is released on each return below.
  std::lock_guard<std::mutex> held(miiLock, std::adopt_lock);
  uint32_t mask = 0;
  uint32_t phy = deviceIdentity().phy0_addr;
  uint16_t status = 0;
  if (!miiRegister(static_cast<int>(phy), false, phyStatusRegister, &status)) return 0;
  // Shifting a 32-bit value by 32 or more is undefined, hence the test of phy.
  if ((status & phyRealTimeLink) && phy < 32) mask |= 1u << phy;
  // The models with two Ethernet ports (Cedar, Juniper) have the second one on PHY 0.
  if (ModelTable::current().has(twoEthernetPorts)) {
    if (!miiRegister(0, false, phyStatusRegister, &status)) return 0;
    if (status & phyRealTimeLink) mask |= 1;
  }
  if (portMask) *portMask = mask;
  return mask != 0;
}

// The buffer holds the kernel's two answers back to back, in host byte order:
//   string request: u32 ETHTOOL_GSTRINGS, u32 string set 1 (statistics), u32 count, count names of 32 bytes
//   statistics request: u32 ETHTOOL_GSTATS, u32 count, count u64 values
int NetInterface::getEthtoolStats(DataBuffer* buffer, const char* name) {
  ifreq req;
  memset(&req, 0, sizeof req);
  copyName(req.ifr_name, name ? name : name_);

  // struct ethtool_sset_info: cmd, reserved, a u64 set mask, then one u32 per set in the mask.
  uint8_t info[16 + 4] = {};
  // The number of statistics is asked first, because the caller has to provide room for both
  // answers.
  putU32(info, ETHTOOL_GSSET_INFO);
  uint64_t wanted = 1ull << ETH_SS_STATS;
  memcpy(info + 8, &wanted, 8);
  req.ifr_data = reinterpret_cast<char*>(info);
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> held(lock_);
    if (!request(SIOCETHTOOL, &req)) return 0;
  }
  uint64_t answered;
  memcpy(&answered, info + 8, 8);
  // The kernel clears the bit of a set the driver does not have; count then stays 0 and the
  // answers consist of headers only.
  if (answered & wanted) memcpy(&count, info + 16, 4);

  size_t stringsSize = count * ethtoolNameSize + 12;
  // Eight bytes for the header and eight per value. Three statistics need 3 * 32 + 12 = 108 bytes
  // for the names and 4 * 8 = 32 for the values, 140 in total.
  size_t size = stringsSize + (static_cast<size_t>(count) + 1) * 8;
  buffer->release();
  if (!buffer->reserve(static_cast<int>(size))) return 0;
  memset(buffer->data, 0, size);
  buffer->length = static_cast<int>(size);
  uint8_t* strings = buffer->data;
  uint8_t* stats = buffer->data + stringsSize;
  putU32(strings, ETHTOOL_GSTRINGS);
  putU32(strings + 4, ETH_SS_STATS);
  putU32(strings + 8, count);
  putU32(stats, ETHTOOL_GSTATS);
  putU32(stats + 4, count);

  std::lock_guard<std::mutex> held(lock_);
  req.ifr_data = reinterpret_cast<char*>(strings);
  bool ok = request(SIOCETHTOOL, &req);
  req.ifr_data = reinterpret_cast<char*>(stats);
  ok = ok && request(SIOCETHTOOL, &req);
  // Names without values are of no use, so one failed request discards both parts.
  if (!ok) buffer->release();
  return ok;
}
