// The discovery task "SLP": answers SLP version 1 service requests for the device's own service type on UDP port
// 427, unicast and on the SLPv1 and all-hosts groups, with one URL that names the device, its versions and its USB
// server ports. While the device has only a link-local address, a request that names it may give it an address.
#pragma once

#include <cstdint>

#include "base/databuffer.h"
#include "base/ipaddr.h"
#include "base/mcastlistener.h"
#include "base/replybudget.h"

class Connection;
class NetInterface;
struct SlpRequest;

class SlpTask : public McastListenerTask {
 public:
  explicit SlpTask(NetInterface* interface);

  void run() override;

 private:
  // Answers one request in the receive buffer through the socket (its peer is the requester).
  void handleRequest(Connection* replyVia, int length);
  // The address the request gives, when it may be applied: false marks a refused change in the reply.
  bool addressChangeAllowed(const SlpRequest& request) const;
  void applyAddress(const SlpRequest& request);

  NetInterface* interface_;
  DataBuffer buffer_;
  ReplyBudget budget_;
};
