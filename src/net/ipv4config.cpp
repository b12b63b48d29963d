#include "net/ipv4config.h"

#include "base/netif.h"
#include "params/param.h"
#include "params/ptable.h"

// Until the address configuration exists no default route is made.
int setDefaultGateway(const IpAddress&, NetInterface*, bool) { return 0; }

// Until the address configuration exists the address and the mask are applied without a record of who set them.
int setIpAddress(const IpAddress& address, NetInterface* interface, const char*, bool) {
  if (address.isV6() || !interface) return 0;
  interface->setAddress(address);
  IpAddress mask = address.mask();
  if (auto* stored = dynamic_cast<Ip4Address*>(paramTable().find("ip_mask")); stored && stored->hasValue())
    mask = stored->value();
  interface->setNetmask(mask);
  return 1;
}

// Until the ZeroConf candidates exist the first one is taken from the last two bytes of the MAC address.
void makeLinkLocalAddress(IpAddress* out, NetInterface* interface) {
  MacAddress mac;
  if (interface) interface->getHwAddress(&mac);
  const uint8_t* bytes = mac.bytes();
  uint8_t third = bytes[4] == 0 || bytes[4] == 255 ? 1 : bytes[4];
  *out = IpAddress(169, 254, third, bytes[5] == 0 || bytes[5] == 255 ? 1 : bytes[5]);
}

// Until the address configuration exists no announcement is sent.
int sendGratuitousArp(NetInterface*, const IpAddress&) { return 0; }
