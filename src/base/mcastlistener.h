// The base of the tasks that listen for UDP datagrams on one port, on the untagged interface and on every
// configured VLAN, optionally as members of a multicast group and a second address: the SLP and mDNS responders.
// Each row is one interface or VLAN device with a unicast socket, a group socket and a second-address socket; ports
// that share a VLAN id share its device, and only the first of their rows is opened. A query that arrived on a
// group socket is answered through the unicast socket of the same row.
//
// All sockets belong to the task's own thread; the message handler that rebuilds them runs on it too, inside
// waitDatagram.
#pragma once

#include <cstdint>

#include "base/ipaddr.h"
#include "base/task.h"

class Connection;
class DataBuffer;
class NetInterface;

class McastListenerTask : public Task {
 public:
  static constexpr int MAX_ROWS = 22;  // untagged, 20 per-port VLANs, management VLAN
  enum Socket { UNICAST = 0, GROUP = 1, SECOND = 2 };

  // A null group or second address is IpAny. No sockets yet.
  McastListenerTask(const char* name, uint16_t port, const IpAddress* group, const IpAddress* secondAddress);
  ~McastListenerTask() override;

  // Opens the rows the parameters configure: 1, or 0 when a row could not be opened. Such a row is named in the
  // monitor log and left without sockets; the rows that opened keep theirs.
  int openSockets(NetInterface* interface, bool any);
  // Opens a non-blocking IPv4 UDP socket on the port, tied to the connection's device; 1, or 0 (the socket closed,
  // errno kept) when the socket, its mode, the bind or the device binding fails.
  int openUnicast(Connection* socket, bool any);
  void closeSockets();
  // Waits up to ticks (0 or below: without limit) for a datagram on any socket, serving messages meanwhile, and
  // reads it: its length with from (the socket it came on, the sender as its peer) and replyVia (the unicast
  // socket of that row), or -1 with both null.
  int waitDatagram(DataBuffer* buffer, int ticks, Connection** from, Connection** replyVia);

  // Network settings changed (0x4000): every socket is rebuilt. The interface address was replaced (0x1000): the
  // unicast sockets are reopened in place. Both flags are taken out of the result, so they end no wait.
  uint32_t onMessage(const TaskMessage& msg) override;

  uint16_t port;
  IpAddress group;
  IpAddress secondAddress;
  int32_t rowCount = 1;
  int32_t reopened = 0;
  Connection* rows[MAX_ROWS][3] = {};

 private:
  int socketsPerRow() const;
  // The VLAN id of a row to open, -1 for the untagged one; false when the row stays closed.
  bool rowVlan(int row, int usbPorts, bool managementRow, int* vlanId) const;
  // 0 when every socket of the row opened, else the errno of the one that did not.
  int openRow(int row, NetInterface* interface, int vlanId, bool any);
  void closeRow(int row);
  void reportRow(int row, int usbPorts, NetInterface* interface, int vlanId, int error) const;
  int openGroup(Connection* socket, const IpAddress& address, const IpAddress& filterEntry);
};
