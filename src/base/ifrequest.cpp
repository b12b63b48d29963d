/*
 * Passes MII and VLAN requests to whichever backend the slot selects: callers fetch it through
 * interfaceRequests(), with kernelRequests as the default, and the kernel backend hands each
 * request to ioctl and returns its result unchanged.
 */
#include "base/ifrequest.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "base/seam.h"

namespace {

KernelInterfaceRequests kernelRequests;
SeamSlot<InterfaceRequests> slot;

}  // namespace

int KernelInterfaceRequests::miiRequest(int fd, unsigned long command, struct ifreq* request) {
  return ioctl(fd, command, request);
}

int KernelInterfaceRequests::vlanRequest(int fd, struct vlan_ioctl_args* args) {
  return ioctl(fd, SIOCSIFVLAN, args);
}

InterfaceRequests& interfaceRequests() { return slot.select(kernelRequests); }

void installInterfaceRequests(InterfaceRequests* backend) { slot.install(backend); }
