// The interface requests that need the appliance's own hardware: MII/PHY registers and 802.1Q VLAN devices. The
// device program sends them to the kernel; the simulation program installs its own answers once at start. Every
// other interface request goes to the kernel directly.
#pragma once

struct ifreq;
struct vlan_ioctl_args;

class InterfaceRequests {
 public:
  virtual ~InterfaceRequests() = default;
  // SIOCGMIIPHY, SIOCGMIIREG or SIOCSMIIREG with the MII data inside the request: 0, or -1 with errno.
  virtual int miiRequest(int fd, unsigned long command, struct ifreq* request) = 0;
  // SIOCSIFVLAN (add or delete a VLAN device): 0, or -1 with errno.
  virtual int vlanRequest(int fd, struct vlan_ioctl_args* args) = 0;
};

// The kernel's answers.
class KernelInterfaceRequests : public InterfaceRequests {
 public:
  int miiRequest(int fd, unsigned long command, struct ifreq* request) override;
  int vlanRequest(int fd, struct vlan_ioctl_args* args) override;
};

InterfaceRequests& interfaceRequests();
// Selects the backend for the whole process before any interface is used; null selects the kernel again.
void installInterfaceRequests(InterfaceRequests* backend);
