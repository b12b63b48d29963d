#include "base/mcastlistener.h"

#include <errno.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/connection.h"
#include "base/databuffer.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

constexpr int maxPerPortVlans = 20;

IntParam* intParam(const char* prefix, size_t length, uint32_t index) {
  return dynamic_cast<IntParam*>(paramTable().find(prefix, length, index));
}

int usbPortsPhy() {
  return std::min(static_cast<int>(deviceIdentity().usb_ports_phy), maxPerPortVlans);
}

// Milliseconds left of a wait of ticks that began at start; -1 without limit.
int remainingMs(int ticks, uint64_t start) {
  if (ticks <= 0) return -1;
  int64_t left = ticks - static_cast<int64_t>(getTicks() - start);
  if (left <= 0) return 0;
  return left > INT_MAX / 10 ? INT_MAX : static_cast<int>(left * 10);
}

}  // namespace

McastListenerTask::McastListenerTask(const char* name, uint16_t port, const IpAddress* group,
                                     const IpAddress* secondAddress)
    : Task(name), port(port), group(group ? *group : IpAny), secondAddress(secondAddress ? *secondAddress : IpAny) {}

McastListenerTask::~McastListenerTask() { closeSockets(); }

int McastListenerTask::socketsPerRow() const { return secondAddress.isSet() ? 3 : 2; }

bool McastListenerTask::rowVlan(int row, int usbPorts, bool managementRow, int* vlanId) const {
  if (row == 0) {
    *vlanId = -1;
    return managementVlanUntagged();
  }
  if (row <= usbPorts) {
    Param* on = paramTable().find("ip4vlan_on_", 11, static_cast<uint32_t>(row));
    IntParam* id = intParam("ip4vlan_id_", 11, static_cast<uint32_t>(row));
    if (!on || !on->isOn() || !id) return false;
    *vlanId = id->value();
  } else if (managementRow) {
    auto* id = dynamic_cast<IntParam*>(paramTable().find("ip4vlan_mgmt_id"));
    *vlanId = id ? id->value() : -1;
  } else {
    return false;
  }
  return *vlanId >= 0;
}

int McastListenerTask::openSockets(NetInterface* interface, bool any) {
  const int usbPorts = usbPortsPhy();
  const bool management = managementVlanOn();
  // Every socket goes first, also those of rows beyond a row count that shrank since the last opening.
  closeSockets();
  rowCount = usbPorts + 1 + (management ? 1 : 0);

  int openedVlans[MAX_ROWS];
  int openedCount = 0;
  int result = 1;
  for (int row = 0; row < rowCount; ++row) {
    int vlanId = -1;
    if (!rowVlan(row, usbPorts, management && row == usbPorts + 1, &vlanId)) continue;
    // Ports that share a VLAN id share its device: a second row of sockets there would get every group datagram
    // again and answer it twice.
    if (std::find(openedVlans, openedVlans + openedCount, vlanId) != openedVlans + openedCount) continue;
    openedVlans[openedCount++] = vlanId;
    const int error = openRow(row, interface, vlanId, any);
    if (error == 0) continue;
    // One row that cannot listen (its VLAN device not made yet) leaves the others listening; the next network
    // change tries it again.
    closeRow(row);
    reportRow(row, usbPorts, interface, vlanId, error);
    result = 0;
  }
  return result;
}

int McastListenerTask::openRow(int row, NetInterface* interface, int vlanId, bool any) {
  for (int index = 0; index < socketsPerRow(); ++index) {
    Connection* socket = new Connection(this, interface, vlanId);
    rows[row][index] = socket;
    int opened = 0;
    errno = 0;
    if (index == UNICAST) {
      opened = openUnicast(socket, any);
    } else if (index == GROUP) {
      opened = openGroup(socket, group, group);
    } else {
      opened = openGroup(socket, secondAddress, IpAllHosts);
    }
    if (!opened) return errno != 0 ? errno : EINVAL;
  }
  return 0;
}

void McastListenerTask::closeRow(int row) {
  for (Connection*& socket : rows[row]) {
    delete socket;
    socket = nullptr;
  }
}

void McastListenerTask::reportRow(int row, int usbPorts, NetInterface* interface, int vlanId, int error) const {
  if (!monitorWanted(MONI_ERR)) return;
  const char* base = interface && interface->name() ? interface->name() : "";
  if (vlanId < 0) {
    MPRINTF(MONI_ERR, "%s cannot listen on %s: %s", name(), base, strerror(error));
  } else if (row <= usbPorts) {
    MPRINTF(MONI_ERR, "%s cannot listen on %s.%d (VLAN %d of USB port %d): %s", name(), base, vlanId, vlanId, row,
            strerror(error));
  } else {
    MPRINTF(MONI_ERR, "%s cannot listen on %s.%d (management VLAN %d): %s", name(), base, vlanId, vlanId,
            strerror(error));
  }
}

int McastListenerTask::openUnicast(Connection* socket, bool any) {
  if (!socket->open(AF_INET, SOCK_DGRAM, 0)) return 0;
  // A socket that is not tied to its device would take the port's datagrams of every device: it is closed again.
  if (!socket->set_nonblocking() || !socket->bind_udp(port, false, false, any) || !socket->bind_to_iface()) {
    const int error = errno;
    socket->close();
    errno = error;
    return 0;
  }
  // A socket bound to the any address also gets the datagrams of every group another socket joined; those come in
  // on the row's group socket, and a second copy here would be answered twice.
  int all = 0;
  setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
  return 1;
}

// The hardware filter entry may fail without failing the row; the device binding may not, or the row would answer
// for every device.
int McastListenerTask::openGroup(Connection* socket, const IpAddress& address, const IpAddress& filterEntry) {
  if (!socket->open(AF_INET, SOCK_DGRAM, 0)) return 0;
  if (!socket->set_nonblocking() || !socket->bind_mcast(port, address, false) || !socket->bind_to_iface()) {
    const int error = errno;
    socket->close();
    errno = error;
    return 0;
  }
  if (socket->interface) socket->interface->addMulticast(filterEntry, socket->vlanId);
  return 1;
}

void McastListenerTask::closeSockets() {
  for (int row = 0; row < MAX_ROWS; ++row) closeRow(row);
}

int McastListenerTask::waitDatagram(DataBuffer* buffer, int ticks, Connection** from, Connection** replyVia) {
  if (from) *from = nullptr;
  if (replyVia) *replyVia = nullptr;
  if (buffer) buffer->release();
  const uint64_t start = getTicks();

  Connection* chosen = nullptr;
  Connection* reply = nullptr;
  for (;;) {
    chosen = nullptr;
    reply = nullptr;
    struct pollfd fds[1 + MAX_ROWS * 3];
    int rowOf[1 + MAX_ROWS * 3];
    int indexOf[1 + MAX_ROWS * 3];
    int count = 0;
    fds[count++] = {messageFd(), POLLIN, 0};
    for (int row = 0; row < rowCount && row < MAX_ROWS; ++row) {
      for (int index = 0; index < 3; ++index) {
        Connection* socket = rows[row][index];
        if (!socket || socket->fd <= 0) continue;
        fds[count] = {socket->fd, POLLIN, 0};
        rowOf[count] = row;
        indexOf[count] = index;
        ++count;
      }
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), remainingMs(ticks, start));
    if (ready == 0 && ticks > 0 && static_cast<int64_t>(getTicks() - start) < ticks) continue;
    if (ready <= 0) break;

    // A unicast socket first; a group socket that has a datagram as well wins, and is answered from its row's
    // unicast socket.
    for (int i = 1; i < count && !chosen; ++i) {
      if (indexOf[i] == UNICAST && fds[i].revents) chosen = reply = rows[rowOf[i]][UNICAST];
    }
    for (int i = 1; i < count; ++i) {
      if (indexOf[i] == UNICAST || !fds[i].revents) continue;
      chosen = rows[rowOf[i]][indexOf[i]];
      reply = rows[rowOf[i]][UNICAST];
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP))) break;
    // The handler may rebuild the rows: the choice is made again on the sockets as they are then.
    receive();
  }
  if (!chosen) return -1;

  // A message served inside the read could rebuild the rows and delete the socket that reads.
  Task* owner = chosen->owner;
  chosen->owner = nullptr;
  int got = chosen->recv_datagram(buffer, 0);
  chosen->owner = owner;
  if (got < 0) return -1;
  if (from) *from = chosen;
  if (replyVia) *replyVia = reply;
  return got;
}

uint32_t McastListenerTask::onMessage(const TaskMessage& msg) {
  uint32_t flags = msg.flags;
  if (flags & MSG_NET_CHANGED) {
    NetInterface* interface = rows[0][UNICAST] ? rows[0][UNICAST]->interface : activeInterface;
    closeSockets();
    openSockets(interface, true);
    reopened = 1;
    flags &= ~MSG_NET_CHANGED;
  }
  if (flags & MSG_ADDRESS_REPLACED) {
    for (int row = 0; row < rowCount && row < MAX_ROWS; ++row) {
      Connection* socket = rows[row][UNICAST];
      if (!socket) continue;
      socket->close();
      openUnicast(socket, true);
    }
    flags &= ~MSG_ADDRESS_REPLACED;
  }
  return flags;
}
