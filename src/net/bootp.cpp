/*
 * Runs the DHCP client as a state machine: run() calls step() for as long as ip_dhcp is on, and a
 * step sends a request, waits for an answer or for the renewal time, or does both, and sets the
 * next state. Requests are built in one reused buffer, and awaitReply leaves the accepted answer
 * in reply_, from which takeOver copies the lease into members, parameters and the atomics below
 * before applyLease puts it on the interface. When a held lease is refused or runs out, a
 * link-local address can take its place. A renewal message sets restart_, which ends the waits and
 * which run() turns into a new INIT.
 */
#include "net/bootp.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/connection.h"
#include "base/netif.h"
#include "net/ipv4config.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

// A tick is 10 ms, so an exchange waits 5 seconds for its answer.
constexpr int64_t replyWaitTicks = 500;
constexpr int64_t ticksPerSecond = 100;
constexpr int64_t firstNakPauseTicks = 2 * ticksPerSecond;
constexpr int64_t longestNakPauseTicks = 64 * ticksPerSecond;
constexpr uint16_t serverPort = 67;
constexpr int clientPort = 68;
constexpr uint16_t broadcastFlag = 0x8000;
// awaitReply: nothing came in time, or a renewal request ended the wait.
constexpr int noReply = -1;
constexpr int restartWanted = -2;

// One set for the whole process, not per task, so that dhcpLeaseValues can read it from outside
// the task. Each value is atomic by itself; a reader may see some values of one answer and some of
// the next.
std::atomic<uint32_t> leasedAddress{0};
std::atomic<uint32_t> serverAddress{0};
std::atomic<uint32_t> relayAddress{0};
std::atomic<uint64_t> leaseConfirmedTicks{0};
std::atomic<uint32_t> leaseSeconds{bootpInfiniteLease};

using paramread::find;
using paramread::isOn;

// Null when the parameter is missing or is not an address; the helpers below turn that into an
// unset address, false or no store.
Ip4Address* addressParam(const char* name) { return dynamic_cast<Ip4Address*>(find(name)); }

IpAddress addressOf(const char* name) {
  Ip4Address* p = addressParam(name);
  return p ? p->value() : IpAddress(false);
}

bool addressHasValue(const char* name) {
  Ip4Address* p = addressParam(name);
  return p && p->hasValue();
}

void storeAddress(const char* name, const IpAddress& value) {
  if (Ip4Address* p = addressParam(name)) p->setAddress(value);
}

// A value the parameter refuses (too long, for instance) leaves it as it was.
void storeText(const char* name, const char* value) {
  if (Param* p = find(name)) p->set(value);
}

bool setByIs(const char* key) {
  auto* list = dynamic_cast<P3List*>(find("ip_setby"));
  return list && list->is(key);
}

// The message goes out only when the commit reports something to save, so confirming an unchanged
// lease need not wake the other tasks.
void commitAndAnnounce() {
  if (paramTable().commitAndSave() & ParamChange::save) TaskTable::broadcast(netChangedMessage);
}

void putWord16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// An offer or acknowledgement whose address or router cannot be used would take the interface off the network:
// it counts as no answer, and nothing of it is taken over.
bool usableAnswer(int type, const uint8_t* data, int length) {
  // Other types, a refusal among them, carry no lease to check and pass as they are. DHCP_NONE is
  // checked because a plain BOOTP answer is a lease too.
  if (type != DHCP_OFFER && type != DHCP_ACK && type != DHCP_NONE) return true;
  BootpReply reply;
  parseBootpReply(data, length, &reply);
  if (bootpLeaseUsable(reply)) return true;
  fprintf(stderr, "DHCP: unusable lease %s (router %s) ignored\n", IpAddress(reply.yiaddr).text(),
          reply.hasRouter ? IpAddress(reply.router).text() : "none");
  return false;
}

// Gives 0 instead of a huge unsigned number when start lies ahead of the current tick.
uint64_t elapsedSince(uint64_t start) {
  const uint64_t now = getTicks();
  return now > start ? now - start : 0;
}

}  // namespace

DhcpLeaseValues dhcpLeaseValues() {
  DhcpLeaseValues values;
  values.leased = IpAddress(leasedAddress.load());
  values.server = IpAddress(serverAddress.load());
  values.relay = IpAddress(relayAddress.load());
  values.leaseTicks = leaseConfirmedTicks.load();
  values.leaseTime = leaseSeconds.load();
  return values;
}

// A negative delta works through unsigned wraparound: adding -100 cast to 64 bits moves the
// confirmation time back by one second.
void shiftDhcpLeaseTicks(int64_t deltaTicks) { leaseConfirmedTicks.fetch_add(static_cast<uint64_t>(deltaTicks)); }

BootpTask::BootpTask(NetInterface* interface)
    : Task("Bootp"), interface(interface), nakPauseTicks_(firstNakPauseTicks) {
  MacAddress mac;
  if (interface) interface->getHwAddress(&mac);
  prepareBootpMessage(request, mac.bytes());
  startTicks = getTicks();
}

BootpTask::~BootpTask() { delete udpSocket; }

// Setting state alone would not do, since the step under way may still write its own next state;
// restart_ stays set until run() sees it and forces INIT.
uint32_t BootpTask::onMessage(const TaskMessage& msg) {
  uint32_t result = msg.flags;
  if (result & MSG_RENEW_ADDRESS) {
    state = INIT;
    restart_ = true;
  }
  result &= ~static_cast<uint32_t>(MSG_ADDRESS_REPLACED);
  return result;
}

// ---- sending ----

// A new exchange: the reply socket is made anew for a changed address here, before the request leaves, and never
// between a request and its wait, where a prompt reply would go down with the old socket.
void BootpTask::startExchange() {
  reopenReplySocket();
  putTransactionId(request, getTicks());
}

// Uses a packet socket, for which the IP and UDP headers are built here, so that it works while
// the interface has no address. The socket lives for this one send.
bool BootpTask::sendBroadcast() {
  std::unique_ptr<Connection> socket(new Connection(this, interface, -1));
  if (!socket->open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP))) return false;
  static const uint8_t everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (!socket->bind_packet(socket->if_index(), MacAddress(everyone))) return false;
  // The field has 16 bits, so the count stops at 65535; without the limit 70000 seconds would go
  // out as 4464.
  const uint64_t seconds = elapsedSince(startTicks) / ticksPerSecond;
  putWord16(request + 8, static_cast<uint16_t>(seconds > 0xffff ? 0xffff : seconds));
  // Asks the server to broadcast its answer, as the client may not yet own the address a unicast
  // answer would go to.
  putWord16(request + 10, broadcastFlag);
  uint8_t frame[bootpFrameSize];
  buildBootpFrame(frame, request);
  return socket->send_link(frame, bootpFrameSize, false) == bootpFrameSize;
}

bool BootpTask::sendUnicast() {
  if (!udpSocket && !reopenReplySocket()) return false;
  // The buffer is reused, so the broadcast flag of an earlier request has to be cleared here.
  putWord16(request + 10, 0);
  IpAddress server(serverAddress.load());
  server.setPort(htons(serverPort));
  udpSocket->peer = server;
  return udpSocket->send_datagram(request, bootpMessageSize, false) == bootpMessageSize;
}

// sys_name wins when it is set and gives a non-empty text; otherwise the device's default name is
// sent.
std::string BootpTask::hostNameToSend() const {
  if (Param* name = find("sys_name")) {
    char text[bootpHostNameMax + 1];
    if (name->hasValue() && name->toText(text, sizeof text, false) > 0) return text;
  }
  return deviceIdentity().default_name;
}

// The result of the send is not looked at, here or in sendRequest: a failed send shows up as a
// missing answer in the state that waits for it.
void BootpTask::sendDiscover() {
  startExchange();
  // Clears the client address, which an earlier renewal may have left in the reused buffer.
  memset(request + 12, 0, 4);
  const uint32_t requested = addressHasValue("ip_dhcp_addr") ? addressOf("ip_dhcp_addr").ip4() : 0;
  putDiscoverOptions(request, hostNameToSend().c_str(), request + 28, requested);
  sendBroadcast();
}

// The client address is filled in only for renewing and rebinding, when the interface already uses
// the lease; otherwise the field is zeroed and the wanted address travels in requested alone.
// serverAddress must be up to date before the call, since it goes into the options.
void BootpTask::sendRequest(uint32_t requested, bool withClientAddress, bool broadcast) {
  startExchange();
  const uint32_t client = withClientAddress ? addressOf("ip_dhcp_addr").ip4() : 0;
  memcpy(request + 12, &client, 4);
  putRequestOptions(request, hostNameToSend().c_str(), request + 28, serverAddress.load(), requested);
  if (broadcast)
    sendBroadcast();
  else
    sendUnicast();
}

uint32_t BootpTask::requestedAddress() const {
  if (addressHasValue("ip_dhcp_addr")) return addressOf("ip_dhcp_addr").ip4();
  return leasedAddress.load();
}

// ---- receiving ----

bool BootpTask::reopenReplySocket() {
  IpAddress current(false);
  if (interface) interface->getAddress(&current);
  if (udpSocket && current == lastAddress && current.isSet()) return true;
  lastAddress = current;
  delete udpSocket;
  udpSocket = new Connection(this, interface, -1);
  if (udpSocket->open(AF_INET, SOCK_DGRAM, 0) && udpSocket->set_nonblocking() &&
      udpSocket->bind_mcast(clientPort, IpBroadcast, false))
    return true;
  delete udpSocket;
  udpSocket = nullptr;
  return false;
}

// Returns the message type of the first acceptable answer, noReply or restartWanted. Foreign,
// malformed or unusable datagrams are skipped without moving the deadline. With server 0 any
// server may answer. The answer stays in reply_ only until the next wait, so callers must use it
// before that.
int BootpTask::awaitReply(uint64_t deadline, uint32_t server) {
  if (!udpSocket && !reopenReplySocket()) return noReply;
  for (;;) {
    if (restart_) return restartWanted;
    const uint64_t now = getTicks();
    if (now >= deadline) return noReply;
    const uint64_t left = deadline - now;
    // Keeps the milliseconds within int: 500 ticks become 5000 ms, while very long waits are cut
    // into slices, as a timeout only leads back to the deadline check.
    const int timeoutMs = left > 100000000 ? 1000000000 : static_cast<int>(left * 10);
    struct pollfd fds[2] = {{messageFd(), POLLIN, 0}, {udpSocket->fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return noReply;
    if (n == 0) continue;
    // Handling the message may set restart_, which is checked at the top of the loop.
    if (fds[0].revents) receive();
    if (!fds[1].revents) continue;
    const int got = udpSocket->recv_datagram(&reply_, 0);
    if (got <= 0 || !isReplyTo(reply_.data, got, request)) continue;
    if (server) {
      // Only the chosen server's answer: any host on the link sees the request go by and could hand out an
      // address of its own. A DHCP server names itself in every answer, so an answer that does not is no
      // server's.
      BootpReply reply;
      parseBootpReply(reply_.data, got, &reply);
      if (!reply.hasServerId || reply.serverId != server) continue;
    }
    const int type = dhcpMessageType(reply_.data, got);
    if (!usableAnswer(type, reply_.data, got)) continue;
    replyLength_ = got;
    return type;
  }
}

// Runs for an offer as well as for the final answer. Old values are cleared first, so that an
// option missing from this answer does not live on from the last one; the leased address, however,
// is replaced only by a non-zero one.
void BootpTask::takeOver() {
  BootpReply reply;
  parseBootpReply(reply_.data, replyLength_, &reply);
  leaseMask = IpAddress(false);
  leaseRouter = IpAddress(false);
  serverAddress.store(0);
  relayAddress.store(0);
  hostName[0] = 0;
  domainName[0] = 0;
  renewTime = 0;
  rebindTime = 0;

  if (reply.yiaddr) leasedAddress.store(reply.yiaddr);
  if (reply.giaddr) relayAddress.store(reply.giaddr);
  if (reply.siaddr) serverAddress.store(reply.siaddr);
  if (reply.hasMask) leaseMask = IpAddress(reply.mask);
  if (reply.hasRouter) leaseRouter = IpAddress(reply.router);
  if (reply.dnsCount > 0) {
    storeAddress("dns_primary", IpAddress(reply.dns[0]));
    storeAddress("dns_secondary", IpAddress(reply.dns[1]));
  }
  if (reply.hasHostName) {
    memcpy(hostName, reply.hostName, sizeof hostName);
    storeText("sys_name", hostName);
  }
  if (reply.hasDomain) {
    memcpy(domainName, reply.domainName, sizeof domainName);
    storeText("dns_domain", domainName);
  }
  if (reply.hasNtp) storeText("ntp_server", IpAddress(reply.ntp).text());
  // Comes after siaddr on purpose: the server identifier option overrides it. serverIdentifier_
  // takes the option alone, and 0 makes later waits accept any server.
  if (reply.hasServerId) serverAddress.store(reply.serverId);
  serverIdentifier_ = reply.hasServerId ? reply.serverId : 0;
  messageType = reply.messageType;
  // A DHCP answer without a lease time leaves the previous leaseTime in force.
  if (reply.hasLease) {
    leaseTime = reply.leaseTime;
    leaseSeconds.store(leaseTime);
  } else if (reply.messageType == DHCP_NONE) {
    leaseTime = 0;  // a BOOTP address is kept without limit
  }
  renewTime = reply.renewTime;
  rebindTime = reply.rebindTime;
  // stepRenewing and stepRebinding subtract these times from each other without a check, so they
  // rely on renewal, rebinding and lease end being in order.
  orderLeaseTimes(leaseTime, &renewTime, &rebindTime);
  commitAndAnnounce();
}

// ---- lease ----

void BootpTask::applyLease(const char* source) {
  const IpAddress leased(leasedAddress.load());
  storeAddress("ip_dhcp_addr", leased);
  setIpAddress(leased, interface, source, true);
  if (leaseMask.isSet()) setNetmask(leaseMask, interface, true);
  setDefaultGateway(leaseRouter.isSet() ? leaseRouter : addressOf("ip_gate"), interface, true);
  commitAndAnnounce();
}

// Does nothing unless ip_setby says dhcp, so an address that came from elsewhere is not replaced.
void BootpTask::fallBackToZeroConf() {
  if (!setByIs("dhcp")) return;
  storeAddress("ip_dhcp_addr", IpAddress(false));
  IpAddress candidate;
  makeLinkLocalAddress(&candidate, interface);
  storeAddress("ip_addr", candidate);
  setIpAddress(candidate, interface, "zconf", true);
  if (interface) interface->dropGatewayIfLinkLocal();
  fprintf(stderr, "### DHCP RESET ZeroConf IP:%s and linklocal configuration ###\n", candidate.text());
  paramTable().commitAndSave();
}

// Needs the answer just accepted by awaitReply. takeOver must run before applyLease, which reads
// the address, mask and router it sets. A lease also resets the pause after refusals.
void BootpTask::confirmLease() {
  nakPauseTicks_ = firstNakPauseTicks;
  takeOver();
  applyLease("dhcp");
  leaseConfirmedTicks.store(getTicks());
  state = BOUND;
}

// ---- states ----

// After a refusal the exchange starts over at INIT, but a server that refuses every request would have the client
// broadcast without end: each refusal since the last lease doubles the wait before the next DISCOVER. A renewal
// request or DHCP switched off ends the wait.
void BootpTask::restartAfterNak() {
  state = INIT;
  const int64_t pause = nakPauseTicks_;
  // Successive refusals wait 2, 4, 8, 16, 32 and then 64 seconds each time.
  nakPauseTicks_ = std::min(pause * 2, longestNakPauseTicks);
  fprintf(stderr, "DHCP: request refused, next DISCOVER in %d s\n", static_cast<int>(pause / ticksPerSecond));
  const uint64_t end = getTicks() + static_cast<uint64_t>(pause);
  for (;;) {
    if (restart_ || !isOn("ip_dhcp")) return;
    const uint64_t now = getTicks();
    if (now >= end) return;
    // The wait can end early on a message, so the remaining time is worked out anew on each pass.
    waitFor(static_cast<int64_t>(end - now));
  }
}

bool BootpTask::isAck(int type) const {
  // A plain BOOTP server answers with the address and no message type: that answer is the whole lease.
  return type == DHCP_ACK || (type == DHCP_NONE && reply_.data && IpAddress(replyAddress()).isSet());
}

// Reads the offered address at offset 16 of the accepted answer; 0 when the answer is too short to
// hold the fixed header.
uint32_t BootpTask::replyAddress() const {
  uint32_t yiaddr = 0;
  if (replyLength_ >= bootpOptionsOffset) memcpy(&yiaddr, reply_.data + 16, 4);
  return yiaddr;
}

void BootpTask::stepRebooting() {
  const uint64_t deadline = getTicks() + replyWaitTicks;
  for (;;) {
    const int type = awaitReply(deadline);
    if (type == restartWanted) return;
    if (isAck(type)) return confirmLease();
    if (type == DHCP_NAK || type == noReply) {
      // Done before the pause after a refusal, so that the refused address is not kept in use
      // during it.
      fallBackToZeroConf();
      if (type == DHCP_NAK) return restartAfterNak();
      state = INIT;
      return;
    }
  }
}

// Takes the first usable offer and does not compare it with others. A plain BOOTP answer skips the
// request and is confirmed at once.
void BootpTask::stepSelecting() {
  const uint64_t deadline = getTicks() + replyWaitTicks;
  for (;;) {
    const int type = awaitReply(deadline);
    if (type == restartWanted) return;
    if (type == noReply) {
      state = RESTART;
      return;
    }
    if (type == DHCP_OFFER) {
      // Must come before sendRequest, which names the server stored here. replyAddress still reads
      // the offer, as no new wait has begun.
      takeOver();
      sendRequest(replyAddress(), false, true);
      state = REQUESTING;
      return;
    }
    if (isAck(type)) return confirmLease();
  }
}

void BootpTask::stepRequesting() {
  const uint64_t deadline = getTicks() + replyWaitTicks;
  for (;;) {
    const int type = awaitReply(deadline, serverIdentifier_);
    if (type == restartWanted) return;
    if (isAck(type)) return confirmLease();
    if (type == DHCP_NAK) return restartAfterNak();
    if (type == noReply) {
      state = INIT;
      return;
    }
  }
}

void BootpTask::stepBound() {
  const uint64_t start = getTicks();
  const int64_t wait = static_cast<int64_t>(renewTime) * ticksPerSecond;
  // Network-changed messages (this task's own among them) wake the wait; only the renewal time or a request for
  // a new address ends it.
  for (;;) {
    if (restart_ || !isOn("ip_dhcp")) return;
    // No renewal is due, as with a BOOTP address; only a message can wake the task, and the loop
    // then checks for a restart or DHCP switched off.
    if (renewTime == 0) {
      waitFor(-1);
      continue;
    }
    const uint64_t passed = elapsedSince(start);
    if (passed >= static_cast<uint64_t>(wait)) break;
    waitFor(wait - static_cast<int64_t>(passed));
  }
  // The elapsed seconds in a later rebinding broadcast count from here, not from the start of the
  // task.
  startTicks = getTicks();
  sendRequest(requestedAddress(), true, false);
  state = RENEWING;
}

void BootpTask::stepRenewing() {
  // With renewal at 1800 s and rebinding at 3150 s this waits 1350 s, or 135001 ticks. The extra
  // tick leaves a moment for an answer even when both times are equal.
  const uint64_t deadline = getTicks() + static_cast<uint64_t>(rebindTime - renewTime) * ticksPerSecond + 1;
  for (;;) {
    const int type = awaitReply(deadline, serverIdentifier_);
    if (type == restartWanted) return;
    if (type == noReply) {
      sendRequest(requestedAddress(), true, true);
      state = REBINDING;
      return;
    }
    // The interface address was changed while the renewal was under way; checked before the
    // acknowledgement so that confirming the lease does not overwrite the new address.
    if (addressOf("ip_addr").ip4() != leasedAddress.load()) {
      state = RESTART;
      return;
    }
    if (isAck(type)) return confirmLease();
    if (type == DHCP_NAK) {
      fallBackToZeroConf();
      return restartAfterNak();
    }
  }
}

// Any server may answer now. With rebinding at 3150 s and a lease of 3600 s the wait is 45001
// ticks, after which the address has to be given up.
void BootpTask::stepRebinding() {
  const uint64_t deadline = getTicks() + static_cast<uint64_t>(leaseTime - rebindTime) * ticksPerSecond + 1;
  const int type = awaitReply(deadline);
  if (type == restartWanted) return;
  if (isAck(type)) return confirmLease();
  fallBackToZeroConf();
  if (type == DHCP_NAK) return restartAfterNak();
  state = type == noReply ? INIT : RESTART;
}

// INIT_REBOOT and INIT only send and move on; the answer is awaited by the next call, so run()
// checks ip_dhcp and restart_ in between.
void BootpTask::step() {
  switch (state) {
    case INIT_REBOOT:
      sendRequest(requestedAddress(), false, true);
      state = REBOOTING;
      return;
    case REBOOTING:
      return stepRebooting();
    case INIT:
      sendDiscover();
      state = SELECTING;
      return;
    case SELECTING:
      return stepSelecting();
    case REQUESTING:
      return stepRequesting();
    case BOUND:
      return stepBound();
    case RENEWING:
      return stepRenewing();
    case REBINDING:
      return stepRebinding();
    default:
      state = RESTART;
      return;
  }
}

void BootpTask::run() {
  state = addressHasValue("ip_dhcp_addr") ? INIT_REBOOT : INIT;
  if (addressHasValue("ip_addr")) {
    lastAddress = addressOf("ip_addr");
    if (!reopenReplySocket()) return;
  }
  static const uint8_t zero[6] = {};
  // The constructor may have found no hardware address, so a request still holding zeros gets it
  // here, before the first send.
  if (memcmp(request + 28, zero, 6) == 0 && interface) {
    MacAddress mac;
    interface->getHwAddress(&mac);
    memcpy(request + 28, mac.bytes(), 6);
  }
  // The switch is looked at before every step, so that switching DHCP off ends the task also while bound.
  while (isOn("ip_dhcp")) {
    if (restart_) {
      restart_ = false;
      state = INIT;
    }
    step();
    // RESTART lasts no longer than this line: after an unanswered DISCOVER the next one follows
    // directly.
    if (state == RESTART) state = INIT;
    sched_yield();
  }
}
