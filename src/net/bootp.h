// The DHCP/BOOTP client: the task "Bootp" obtains the IPv4 address of the interface in use from a server, keeps
// the lease's settings in the parameters, renews the lease and falls back to a ZeroConf address when a server
// refuses the address or the lease runs out unconfirmed.
#pragma once

#include <cstdint>
#include <string>

#include "base/databuffer.h"
#include "base/ipaddr.h"
#include "base/task.h"
#include "net/bootpwire.h"

class Connection;
class NetInterface;

// The lease as the IPv4 settings page shows it. Addresses 0.0.0.0 and lease time 0xFFFFFFFF until a lease was had.
struct DhcpLeaseValues {
  IpAddress leased;
  IpAddress server;
  IpAddress relay;
  uint64_t leaseTicks = 0;  // the tick count when the lease was last confirmed
  uint32_t leaseTime = bootpInfiniteLease;
};
DhcpLeaseValues dhcpLeaseValues();
// Keeps the confirmation tick in step when the clock is moved.
void shiftDhcpLeaseTicks(int64_t deltaTicks);

class BootpTask : public Task {
 public:
  enum State {
    INIT_REBOOT = 0,
    REBOOTING = 1,
    INIT = 2,
    SELECTING = 3,
    REQUESTING = 4,
    BOUND = 5,
    RENEWING = 6,
    REBINDING = 7,
    RESTART = 8,
  };

  explicit BootpTask(NetInterface* interface);
  ~BootpTask() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override;

  void applyLease(const char* source);
  void fallBackToZeroConf();

 private:
  void step();
  void stepRebooting();
  void stepSelecting();
  void stepRequesting();
  void stepBound();
  void stepRenewing();
  void stepRebinding();
  // Takes over the reply, applies it and enters the bound state.
  void confirmLease();
  // Back to INIT after the server refused a request, after a pause that grows with each refusal in a row.
  void restartAfterNak();
  bool isAck(int type) const;
  uint32_t replyAddress() const;

  // Sending.
  void sendDiscover();
  void sendRequest(uint32_t requested, bool withClientAddress, bool broadcast);
  bool sendBroadcast();
  bool sendUnicast();
  void startExchange();
  std::string hostNameToSend() const;
  uint32_t requestedAddress() const;

  // Receiving: the message type of a reply to the last message, or -1 when none came in time.
  // server: the server identifier a reply must carry (0: any server's, and a plain BOOTP reply too).
  int awaitReply(uint64_t deadline, uint32_t server = 0);
  bool reopenReplySocket();
  void takeOver();
  // The server identifier of the offer or lease taken last (0: it had none): the server that is to answer the
  // request and the renewal.
  uint32_t serverIdentifier_ = 0;

  int state = INIT;
  int messageType = 0;
  uint8_t request[bootpMessageSize] = {};
  uint32_t leaseTime = 0, renewTime = 0, rebindTime = 0;
  IpAddress leaseMask;
  IpAddress leaseRouter;
  char hostName[bootpHostNameMax + 1] = {};
  char domainName[bootpDomainNameMax + 1] = {};
  IpAddress lastAddress;
  Connection* udpSocket = nullptr;
  uint64_t startTicks = 0;
  NetInterface* interface;

  DataBuffer reply_;
  int replyLength_ = 0;
  bool restart_ = false;  // a renewal request ends the current step
  int64_t nakPauseTicks_;  // the wait after the next refusal; a lease sets it back
};
