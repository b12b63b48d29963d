#include "base/ifrequest.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <atomic>

namespace {

KernelInterfaceRequests kernelRequests;
std::atomic<InterfaceRequests*> installed{&kernelRequests};

}  // namespace

int KernelInterfaceRequests::miiRequest(int fd, unsigned long command, struct ifreq* request) {
  return ioctl(fd, command, request);
}

int KernelInterfaceRequests::vlanRequest(int fd, struct vlan_ioctl_args* args) {
  return ioctl(fd, SIOCSIFVLAN, args);
}

InterfaceRequests& interfaceRequests() { return *installed.load(std::memory_order_acquire); }

void installInterfaceRequests(InterfaceRequests* backend) {
  installed.store(backend ? backend : &kernelRequests, std::memory_order_release);
}
