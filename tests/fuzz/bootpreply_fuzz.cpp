// Fuzz target of the DHCP/BOOTP client's reply reading: the datagram as it arrives on port 68, matched against a
// sent message, parsed and its lease times ordered. Texts taken over must be fit for the resolver file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "net/bootpwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const int length = static_cast<int>(size);
  static uint8_t sent[bootpMessageSize];
  static const uint8_t mac[6] = {0, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  prepareBootpMessage(sent, mac);
  if (size >= 8) memcpy(sent + 4, data + 4, 4);
  isReplyTo(data, length, sent);
  dhcpMessageType(data, length);
  BootpReply reply;
  parseBootpReply(data, length, &reply);
  if (reply.dnsCount < 0 || reply.dnsCount > 2) __builtin_trap();
  for (const char* text : {static_cast<const char*>(reply.hostName), static_cast<const char*>(reply.domainName)}) {
    if (strchr(text, '\r') || strchr(text, '\n')) __builtin_trap();
  }
  if (strlen(reply.hostName) > static_cast<size_t>(bootpHostNameMax)) __builtin_trap();
  orderLeaseTimes(reply.leaseTime, &reply.renewTime, &reply.rebindTime);
  if (reply.leaseTime > bootpLeaseLimit) __builtin_trap();
  if (reply.leaseTime != 0 && (reply.renewTime == 0 || reply.renewTime > reply.rebindTime ||
                               reply.rebindTime > reply.leaseTime))
    __builtin_trap();
  uint8_t options[bootpMessageSize];
  memcpy(options, sent, sizeof options);
  putRequestOptions(options, reply.hostName, mac, reply.serverId, reply.yiaddr);
  return 0;
}
