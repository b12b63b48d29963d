// The appliance's MII bus and 802.1Q VLAN devices, simulated on a veth pair.
//
// PHYs: a register file per PHY at the identity's phy0_addr and at address 0 of every veth interface but the
// WLAN's ("wlan0", a radio without MII: EOPNOTSUPP); other addresses read 0xFFFF like an empty bus. The cable is plugged while the far end of the veth is up, so
// "ip link set PEER down" pulls it: the link bits of registers 1 (BMSR) and 17 (PHY-specific status) and the
// link partner registers follow it. Clause-45 MMD registers are reached through registers 13 and 14 as on a real
// PHY (IEEE 802.3 annex 22D).
//
// VLANs: ADD_VLAN_CMD makes a macvlan named like the VLAN device ("eth0.7") on the named interface, DEL_VLAN_CMD
// deletes it, with the kernel's errno values (ENODEV, EEXIST, ERANGE, EINVAL for a device that is no VLAN).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/ifrequest.h"

class SimInterfaceRequests : public InterfaceRequests {
 public:
  int miiRequest(int fd, unsigned long command, struct ifreq* request) override;
  int vlanRequest(int fd, struct vlan_ioctl_args* args) override;

  // The register file and its MMD registers of one PHY.
  struct Phy {
    uint16_t regs[32] = {};
    uint16_t mmdControl = 0;  // register 13: function and device address
    std::map<uint32_t, uint16_t> mmd;  // (devad << 16 | register) -> value
    std::map<int, uint16_t> mmdAddress;  // devad -> register address latched through register 14
  };

 private:
  int readRegister(Phy& phy, int reg, bool link, uint16_t* value);
  void writeRegister(Phy& phy, int reg, uint16_t value);
  Phy* phyAt(const std::string& interface, int address);

  std::mutex lock_;
  std::map<std::string, Phy> phys_;  // "eth0/1" -> the PHY at address 1 on eth0
};

// The far end of the named veth interface is up (the simulated cable is plugged). -1 when it cannot be told.
int simCablePlugged(const char* interface);
