/*
 * Answers MII and VLAN requests by asking the kernel about links over rtnetlink and by keeping PHY
 * registers in memory. A PHY request first looks up the interface and its far end, whose up flag
 * becomes the link state, and then reads or writes a register file created on first use, under the
 * lock that guards them all. VLAN requests become the creation or deletion of a macvlan link. Each
 * rtnetlink message is built in a fixed order: head, attributes, closed nests, exchange. Failures
 * come back as -1 with errno, in the manner of an ioctl.
 */
#include "platform/simnetif.h"

#include <linux/if_link.h>
#include <linux/if_vlan.h>
#include <linux/mii.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "params/identity.h"

namespace {

constexpr int vlanIdLimit = 4095;  // VLAN_VID_MASK: ids from here on are refused
// The fixed part of the status register; readRegister adds the link bits.
constexpr uint16_t bmsrAbilities = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ESTATEN |
                                   BMSR_ANEGCAPABLE | BMSR_ERCAP;
constexpr int phySpecificStatus = 17;
constexpr uint16_t pssSpeed1000 = 0x8000;
constexpr uint16_t pssFullDuplex = 0x2000;
constexpr uint16_t pssResolved = 0x0800;
constexpr uint16_t pssLink = 0x0400;
constexpr int mmdControl = 13;
constexpr int mmdData = 14;

// One rtnetlink request and its answer.
class RtNetlink {
 public:
  // A failed socket leaves fd_ at -1, which exchange reports as a failure.
  RtNetlink() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RtNetlink() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RtNetlink(const RtNetlink&) = delete;
  RtNetlink& operator=(const RtNetlink&) = delete;

  // Starts a message of the given type with an ifinfomsg head.
  void begin(uint16_t type, uint16_t flags, int ifindex) {
    // Drops any earlier message, so one object can send several in turn. The length in the header
    // stays 0 until exchange knows it.
    message_.assign(NLMSG_SPACE(sizeof(ifinfomsg)), 0);
    nlmsghdr header = {};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    header.nlmsg_seq = ++sequence_;
    memcpy(message_.data(), &header, sizeof header);
    ifinfomsg info = {};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = ifindex;
    memcpy(message_.data() + NLMSG_HDRLEN, &info, sizeof info);
  }
  // Appends one attribute; returns its offset so that a nest can be closed.
  size_t attribute(uint16_t type, const void* payload, size_t size) {
    size_t at = message_.size();
    // The stored length leaves out the padding, the space taken includes it: "eth0" with its
    // terminator is 5 bytes, so rta_len is 9 while the message grows by 12.
    rtattr head = {static_cast<unsigned short>(RTA_LENGTH(size)), type};
    message_.resize(at + RTA_SPACE(size), 0);
    memcpy(message_.data() + at, &head, sizeof head);
    if (size) memcpy(message_.data() + at + RTA_LENGTH(0), payload, size);
    return at;
  }
  size_t text(uint16_t type, const char* value) { return attribute(type, value, strlen(value) + 1); }
  // Call this after the nest's last attribute. The head written at the start counted only itself;
  // the new length covers everything appended since. It is the first member of rtattr, so it goes
  // exactly at the offset.
  void closeNest(size_t at) {
    unsigned short length = static_cast<unsigned short>(message_.size() - at);
    memcpy(message_.data() + at, &length, sizeof length);
  }

  // Sends the message; 0 with the answer (an RTM_NEWLINK for a GET), or -1 with errno from the kernel.
  int exchange(std::vector<uint8_t>* answer = nullptr) {
    if (fd_ < 0) return -1;
    // The total length is the first member of nlmsghdr, hence the copy to offset 0.
    uint32_t length = static_cast<uint32_t>(message_.size());
    memcpy(message_.data(), &length, sizeof length);
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, message_.data(), message_.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return -1;
    std::vector<uint8_t> buffer(32768);
    for (;;) {
      ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      size_t at = 0;
      while (at + sizeof(nlmsghdr) <= static_cast<size_t>(got)) {
        nlmsghdr header;
        memcpy(&header, buffer.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > static_cast<size_t>(got)) return -1;
        // Messages with another sequence number are skipped, so a leftover answer is not taken for
        // this one.
        if (header.nlmsg_seq == sequence_) {
          // The kernel acknowledges with an error message of code 0. Real errors are negative
          // errno values: -19 becomes ENODEV.
          if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error;
            memcpy(&error, buffer.data() + at + NLMSG_HDRLEN, sizeof error);
            if (error.error == 0) return 0;
            errno = -error.error;
            return -1;
          }
          if (answer) answer->assign(buffer.data() + at, buffer.data() + at + header.nlmsg_len);
          return 0;
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
      }
    }
  }

 private:
  int fd_;
  uint32_t sequence_ = 0;
  std::vector<uint8_t> message_;
};

// What one RTM_NEWLINK answer says about a link.
struct LinkFacts {
  int ifindex = 0;
  unsigned flags = 0;
  int link = 0;           // IFLA_LINK: the veth's other end
  int linkNetnsid = -1;   // IFLA_LINK_NETNSID: where that end lives; -1 here
  std::string kind;       // IFLA_INFO_KIND
};

void walkAttributes(const uint8_t* at, size_t size,
                    const std::function<void(uint16_t, const uint8_t*, size_t)>& visit) {
  while (size >= sizeof(rtattr)) {
    rtattr head;
    memcpy(&head, at, sizeof head);
    if (head.rta_len < sizeof head || head.rta_len > size) return;
    visit(head.rta_type, at + RTA_LENGTH(0), head.rta_len - RTA_LENGTH(0));
    // Attributes start at multiples of 4, so a length of 9 moves on by 12. The last one may come
    // without its padding; returning when the step reaches the end keeps the unsigned size from
    // wrapping.
    size_t step = RTA_ALIGN(head.rta_len);
    if (step >= size) return;
    at += step;
    size -= step;
  }
}

bool parseLink(const std::vector<uint8_t>& answer, LinkFacts* facts) {
  if (answer.size() < NLMSG_SPACE(sizeof(ifinfomsg))) return false;
  ifinfomsg info;
  memcpy(&info, answer.data() + NLMSG_HDRLEN, sizeof info);
  facts->ifindex = info.ifi_index;
  facts->flags = info.ifi_flags;
  size_t head = NLMSG_SPACE(sizeof(ifinfomsg));
  walkAttributes(answer.data() + head, answer.size() - head, [&](uint16_t type, const uint8_t* value, size_t size) {
    int32_t word = 0;
    // A payload shorter than 4 bytes leaves the word at 0 instead of reading past its end.
    if (size >= 4) memcpy(&word, value, 4);
    if (type == IFLA_LINK) facts->link = word;
    if (type == IFLA_LINK_NETNSID) facts->linkNetnsid = word;
    // This attribute is a nest, so its payload is walked again for the kind.
    if (type == IFLA_LINKINFO)
      walkAttributes(value, size, [&](uint16_t inner, const uint8_t* text, size_t length) {
        const char* kind = reinterpret_cast<const char*>(text);
        if (inner == IFLA_INFO_KIND) facts->kind.assign(kind, strnlen(kind, length));
      });
  });
  return true;
}

// 0 with the facts, or -1 with errno (ENODEV for a missing name).
int queryLink(const char* name, int ifindex, int netnsid, LinkFacts* facts) {
  RtNetlink netlink;
  // With a name the index is 0 and the kernel searches by name; without one the index decides. No
  // acknowledgement is asked for, because the link message is itself the answer.
  netlink.begin(RTM_GETLINK, 0, ifindex);
  if (name) netlink.text(IFLA_IFNAME, name);
  // An index has meaning only inside its namespace, so a far end living elsewhere is looked up
  // there.
  if (netnsid >= 0) {
    int32_t id = netnsid;
    netlink.attribute(IFLA_TARGET_NETNSID, &id, sizeof id);
  }
  std::vector<uint8_t> answer;
  if (netlink.exchange(&answer) != 0) return -1;
  if (!parseLink(answer, facts)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

std::string phyKey(const std::string& interface, int address) { return interface + "/" + std::to_string(address); }

void initialiseRegisters(SimInterfaceRequests::Phy* phy) {
  phy->regs[MII_BMCR] = BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED1000;
  phy->regs[MII_PHYSID1] = 0x0070;  // a made-up identifier: no real vendor's PHY
  phy->regs[MII_PHYSID2] = 0x7a11;
  phy->regs[MII_ADVERTISE] = ADVERTISE_CSMA | ADVERTISE_ALL | ADVERTISE_PAUSE_CAP;
  phy->regs[MII_CTRL1000] = ADVERTISE_1000FULL | ADVERTISE_1000HALF;
  phy->regs[MII_ESTATUS] = ESTATUS_1000_TFULL | ESTATUS_1000_THALF;
  // The key is device 7 in the upper half and register 60 in the lower, 0x7003C.
  phy->mmd[(7u << 16) | 60] = 0x0006;  // EEE advertisement: 100BASE-TX and 1000BASE-T
}

}  // namespace

int simCablePlugged(const char* interface) {
  LinkFacts own;
  if (queryLink(interface, 0, -1, &own) != 0) return -1;
  if (own.kind != "veth" || own.link <= 0) return -1;
  LinkFacts far;
  if (queryLink(nullptr, own.link, own.linkNetnsid, &far) != 0) return -1;
  // The far end's administrative flag decides, not the carrier of either side.
  return (far.flags & IFF_UP) ? 1 : 0;
}

// Call with lock_ held. Null means that no PHY answers at the address. The pointer stays good
// while later PHYs are added, since map entries do not move. Address 0 and the identity's address
// have separate register files unless they are the same number.
SimInterfaceRequests::Phy* SimInterfaceRequests::phyAt(const std::string& interface, int address) {
  int own = static_cast<int>(deviceIdentity().phy0_addr & 31);
  if (address != own && address != 0) return nullptr;
  auto found = phys_.find(phyKey(interface, address));
  if (found != phys_.end()) return &found->second;
  Phy& made = phys_[phyKey(interface, address)];
  initialiseRegisters(&made);
  return &made;
}

// Registers that follow the cable are computed on each read and not taken from regs, so a pulled
// cable shows at the next read.
int SimInterfaceRequests::readRegister(Phy& phy, int reg, bool link, uint16_t* value) {
  switch (reg) {
    case MII_BMSR:
      *value = bmsrAbilities | (link ? BMSR_LSTATUS | BMSR_ANEGCOMPLETE : 0);
      return 0;
    case MII_LPA:
      *value = link ? (LPA_LPACK | LPA_100FULL | LPA_100HALF | LPA_10FULL | LPA_10HALF | ADVERTISE_CSMA) : 0;
      return 0;
    case MII_STAT1000:
      *value = link ? (LPA_1000FULL | LPA_1000HALF) : 0;
      return 0;
    // With the cable in, the four bits read 0xAC00.
    case phySpecificStatus:
      *value = link ? (pssSpeed1000 | pssFullDuplex | pssResolved | pssLink) : 0;
      return 0;
    case mmdData: {
      int devad = phy.mmdControl & 0x1f;
      uint16_t address = phy.mmdAddress[devad];
      if ((phy.mmdControl & 0xc000) == 0) {
        *value = address;
        return 0;
      }
      uint32_t key = (static_cast<uint32_t>(devad) << 16) | address;
      *value = phy.mmd.count(key) ? phy.mmd[key] : 0;
      // EEE link partner ability: what the far end offers while the cable is in.
      if (devad == 7 && address == 61) *value = link ? 0x0006 : 0;
      // Only function 0x8000 steps the address on reads. With 0x8007 in register 13 and address 60
      // latched, a first read returns the EEE advertisement and the next one register 61, the
      // partner's ability.
      if ((phy.mmdControl & 0xc000) == 0x8000) phy.mmdAddress[devad] = static_cast<uint16_t>(address + 1);
      return 0;
    }
    default:
      *value = phy.regs[reg & 31];
      return 0;
  }
}

void SimInterfaceRequests::writeRegister(Phy& phy, int reg, uint16_t value) {
  switch (reg) {
    case MII_BMSR:
    case MII_PHYSID1:
    case MII_PHYSID2:
    case MII_LPA:
    case MII_STAT1000:
    case phySpecificStatus:
      return;  // read-only
    case MII_BMCR:
      // A caller that polls for the end of the reset sees the bit clear at its first read: 0x9140
      // is stored as 0x1140.
      phy.regs[MII_BMCR] = value & ~BMCR_RESET;  // the reset completes at once
      return;
    case mmdControl:
      phy.mmdControl = value;
      return;
    case mmdData: {
      int devad = phy.mmdControl & 0x1f;
      uint16_t function = phy.mmdControl & 0xc000;
      if (function == 0) {
        phy.mmdAddress[devad] = value;
        return;
      }
      uint16_t address = phy.mmdAddress[devad];
      phy.mmd[(static_cast<uint32_t>(devad) << 16) | address] = value;
      // Functions 0x8000 and 0xc000 both step the address on writes; 0x4000 keeps it. Writing 7,
      // then 60, then 0x4007 to registers 13, 14 and 13 makes the next write to 14 land in
      // register 60 of device 7, and the one after it too.
      if (function != 0x4000) phy.mmdAddress[devad] = static_cast<uint16_t>(address + 1);
      return;
    }
    default:
      phy.regs[reg & 31] = value;
  }
}

int SimInterfaceRequests::miiRequest(int fd, unsigned long command, struct ifreq* request) {
  if (command != SIOCGMIIPHY && command != SIOCGMIIREG && command != SIOCSMIIREG) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // A name may fill all IFNAMSIZ bytes without a terminator; the extra byte supplies one.
  char name[IFNAMSIZ + 1] = {};
  memcpy(name, request->ifr_name, IFNAMSIZ);
  // The kernel is asked before lock_ is taken, so other requests need not wait for its answer.
  int plugged = simCablePlugged(name);
  if (plugged < 0) {
    // A missing device answers ENODEV, a device without a simulated PHY (not a veth) EOPNOTSUPP.
    LinkFacts facts;
    if (queryLink(name, 0, -1, &facts) != 0) return -1;
    errno = EOPNOTSUPP;
    return -1;
  }
  // The WLAN link is a veth here too, but the device's radio has no MII bus: its driver refuses the requests.
  if (strncmp(name, "wlan", 4) == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  mii_ioctl_data mii;
  // The MII data lies over the request's union. It is copied out here and back at the end, which
  // is how the caller gets phy_id and val_out.
  memcpy(&mii, &request->ifr_ifru, sizeof mii);
  // This command fills in the address and then also reads the requested register there, like
  // SIOCGMIIREG.
  if (command == SIOCGMIIPHY) mii.phy_id = static_cast<uint16_t>(deviceIdentity().phy0_addr & 31);

  std::lock_guard<std::mutex> held(lock_);
  Phy* phy = phyAt(name, mii.phy_id & 31);
  if (command == SIOCSMIIREG) {
    // A write to an address without a PHY is dropped and still succeeds, as on a bus where nobody
    // listens.
    if (phy) writeRegister(*phy, mii.reg_num & 31, mii.val_in);
    return 0;
  }
  if (!phy) {
    mii.val_out = 0xffff;  // nobody drives the bus at this address
  } else {
    readRegister(*phy, mii.reg_num & 31, plugged == 1, &mii.val_out);
  }
  memcpy(&request->ifr_ifru, &mii, sizeof mii);
  return 0;
}

int SimInterfaceRequests::vlanRequest(int fd, struct vlan_ioctl_args* args) {
  char device[sizeof args->device1 + 1] = {};
  memcpy(device, args->device1, sizeof args->device1);
  if (args->cmd == ADD_VLAN_CMD) {
    LinkFacts lower;
    if (queryLink(device, 0, -1, &lower) != 0) return -1;
    // Ids 0 to 4094 pass.
    if (args->u.VID < 0 || args->u.VID >= vlanIdLimit) {
      errno = ERANGE;
      return -1;
    }
    // The id lives on only in this name; the macvlan itself is not told about it.
    std::string name = std::string(device) + "." + std::to_string(args->u.VID);
    // The terminator needs a place too, so 15 characters are the limit: an 11-character device
    // with ".4094" makes 16 and is refused.
    if (name.size() >= IFNAMSIZ) {
      errno = ERANGE;
      return -1;
    }
    RtNetlink netlink;
    // NLM_F_EXCL makes an existing name fail with EEXIST. NLM_F_ACK is needed because a successful
    // creation otherwise sends no answer and exchange would wait for one.
    netlink.begin(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, 0);
    netlink.text(IFLA_IFNAME, name.c_str());
    int32_t link = lower.ifindex;
    netlink.attribute(IFLA_LINK, &link, sizeof link);
    // A nest begins as an attribute without payload; the attributes up to closeNest become its
    // content. The mode belongs inside the data nest, and that inside the link info.
    size_t info = netlink.attribute(IFLA_LINKINFO, nullptr, 0);
    netlink.text(IFLA_INFO_KIND, "macvlan");
    size_t data = netlink.attribute(IFLA_INFO_DATA, nullptr, 0);
    uint32_t mode = MACVLAN_MODE_BRIDGE;
    netlink.attribute(IFLA_MACVLAN_MODE, &mode, sizeof mode);
    netlink.closeNest(data);
    netlink.closeNest(info);
    return netlink.exchange();
  }
  if (args->cmd == DEL_VLAN_CMD) {
    LinkFacts facts;
    if (queryLink(device, 0, -1, &facts) != 0) return -1;
    // Here the name is the VLAN device's own, not the lower one's. The kind test keeps a request
    // naming "eth0" itself, a veth, from deleting that interface.
    if (facts.kind != "macvlan") {
      errno = EINVAL;
      return -1;
    }
    RtNetlink netlink;
    netlink.begin(RTM_DELLINK, NLM_F_ACK, facts.ifindex);
    return netlink.exchange();
  }
  errno = EOPNOTSUPP;
  return -1;
}
