#include "net/slp.h"

#include <sched.h>
#include <strings.h>

#include <cstring>

#include "base/connection.h"
#include "base/shutdown.h"
#include "net/ipv4config.h"
#include "net/slpwire.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

constexpr int slpPort = 427;
constexpr int waitTicks = 3000;
// A set-up tool asks a few times; a flood of requests (from one host or from forged ones) draws no more than this
// onto the link.
constexpr int repliesPerSource = 8;
constexpr int repliesInAll = 32;

using paramread::intValue;
using paramread::isOn;

IpAddress storedAddress(const char* name) {
  auto* param = dynamic_cast<Ip4Address*>(paramTable().find(name));
  return param ? param->value() : IpAddress(false);
}

SlpUrlFields urlFields(const IpAddress& local, bool limitedAccess) {
  const DeviceIdentity& identity = deviceIdentity();
  SlpUrlFields fields;
  fields.localAddress = local.text();
  fields.name = identity.default_name;
  fields.version[0] = softwareMajor();
  fields.version[1] = softwareMinor();
  fields.version[2] = softwareBuild();
  fields.wlan = identity.network_type == 3;
  fields.product = identity.product_name;
  fields.plainPort = isOn("kmb_sec") ? 0 : intValue("kmb_port");
  fields.tlsPort = intValue("kmb_sslport");
  fields.project = identity.hw_project;
  fields.major = identity.hw_major;
  fields.minor = identity.hw_minor;
  fields.limitedAccess = limitedAccess;
  return fields;
}

}  // namespace

SlpTask::SlpTask(NetInterface* interface)
    : McastListenerTask("SLP", slpPort, &IpSlpGroup, &IpAllHosts),
      interface_(interface),
      budget_(repliesPerSource, repliesInAll) {}

void SlpTask::run() {
  // A row that cannot listen is named in the monitor log and tried again at the next network change; the task
  // answers on the others meanwhile.
  openSockets(interface_, true);
  for (;;) {
    Connection* from = nullptr;
    Connection* reply = nullptr;
    const int got = waitDatagram(&buffer_, waitTicks, &from, &reply);
    if (got > 0 && from && reply) {
      if (from == reply) {
        handleRequest(reply, got);
      } else {
        // Replies to group requests reach on-link senders only.
        reply->peer = from->peer;
        reply->set_dontroute(true);
        handleRequest(reply, got);
        reply->set_dontroute(false);
      }
    }
    sched_yield();
  }
}

bool SlpTask::addressChangeAllowed(const SlpRequest& request) const {
  return storedAddress("ip_addr").isLinkLocal() && addressMayBeGiven(IpAddress(request.address));
}

void SlpTask::applyAddress(const SlpRequest& request) {
  if (request.netmask) setNetmask(IpAddress(request.netmask), interface_, true);
  if (request.gateway) setDefaultGateway(IpAddress(request.gateway), interface_, true);
  const uint32_t mask = paramTable().commitAndSave();
  if (mask & ParamChange::restart) startShutDown(1);
}

void SlpTask::handleRequest(Connection* replyVia, int length) {
  SlpRequest request;
  if (!parseSlpRequest(buffer_.data, length, &request)) return;
  if (request.named && strcasecmp(request.name.c_str(), deviceIdentity().default_name) != 0) return;
  // A request beyond the budget is dropped whole, address change and all.
  if (!budget_.take(replyVia->peer.ip4(), getTicks())) return;

  IpAddress local(false);
  replyVia->local_addr(&local);
  bool change = false;
  bool refused = false;
  const IpAddress wanted(request.address);
  if (request.named && wanted.isSet() && wanted != storedAddress("ip_addr")) {
    change = addressChangeAllowed(request);
    refused = !change;
  }

  // The reply goes out before the address changes, so that it still reaches a requester on the link-local
  // network; it carries the address it was asked through.
  const std::string url = slpReplyUrl(urlFields(local, refused));
  const int replyLength = buildSlpReply(buffer_.data, buffer_.capacity, url);
  if (replyLength > 0) replyVia->send_datagram(buffer_.data, replyLength, true);
  if (change && setIpAddress(wanted, interface_, "slp", true)) applyAddress(request);
}
