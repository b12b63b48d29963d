// The datagram, multicast and link-layer packet operations of Connection.
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/connection.h"
#include "base/databuffer.h"
#include "base/netif.h"

// Also serves bind_mcast as the mark for "no group": with this address it binds to any address and
// joins nothing.
const IpAddress IpBroadcast(255, 255, 255, 255);

namespace {

constexpr int datagramBufferSize = 4000;
// Less room than a full Ethernet frame: start again with a fresh buffer.
constexpr int datagramMinimumRoom = 1500;
constexpr int packetBufferSize = 2048;

// A full send path: wait a little for room instead of trying again at once.
void awaitRoom(int fd) {
  // The result of the wait, at most 100 ms, is not needed: room or not, sendAll makes its next
  // attempt and learns the state from that.
  struct pollfd writable = {fd, POLLOUT, 0};
  ::poll(&writable, 1, 100);
}

// Repeats one send attempt until length bytes are out; EINTR and EAGAIN are tried again unless noWait, which
// then returns the count so far. Another error: otherError, or the negated errno when otherError is 0.
template <typename Attempt>
int sendAll(int fd, const void* buffer, int length, bool noWait, int otherError, Attempt attempt) {
  const char* bytes = static_cast<const char*>(buffer);
  int done = 0;
  while (done < length) {
    ssize_t sent = attempt(bytes + done, static_cast<size_t>(length - done));
    if (sent > 0) {
      done += static_cast<int>(sent);
      continue;
    }
    if (sent < 0 && errno != EINTR && errno != EAGAIN) return otherError ? otherError : -errno;
    // Reached after an interruption, a full send path or an attempt that took nothing. Without
    // waiting, the caller gets the count so far, which may be 0 and is no error.
    if (noWait) return done;
    // An interrupted attempt is repeated at once; just a full path or a send of 0 bytes waits,
    // which keeps the loop from spinning.
    if (sent == 0 || errno == EAGAIN) awaitRoom(fd);
  }
  return done;
}

}  // namespace

int Connection::recv_datagram(DataBuffer* buffer, int ticks) {
  if (!buffer) return -1;
  // A borrowed block belongs to someone else and must not be overwritten by a datagram, so the
  // buffer lets go of it and gets its own.
  if (!buffer->owned) {
    buffer->detach();
    if (!buffer->reserve(datagramBufferSize)) return -1;
  }
  // The room is measured behind the previous content: in a block of 4000 bytes, 2600 bytes of
  // content leave 1400 and bring a fresh block, while 2500 leave 1500 and the block is used again
  // from its start.
  if (buffer->room() < datagramMinimumRoom) {
    buffer->release();
    if (!buffer->reserve(datagramBufferSize)) return -1;
  } else {
    buffer->rewind();
  }

  int err = 0;
  if (!wait4read(ticks, &err, true)) {
    buffer->release();
    return -1;
  }
  IpAddress sender(family == AF_INET6);
  socklen_t length = sizeof(sockaddr_in6);
  ssize_t got = ::recvfrom(fd, buffer->data, static_cast<size_t>(buffer->capacity), 0, sender.sockAddr(), &length);
  if (got < 0) return static_cast<int>(got);
  // Remembered as the destination: on a socket that is not connected, send_datagram answers
  // whoever sent last. A failed receive leaves the earlier peer in place.
  peer = sender;
  if (got == 0) return 0;
  // The datagram may have been longer than the room it filled.
  if (got >= buffer->capacity) {
    buffer->release();
    return -1;
  }
  buffer->length = static_cast<int>(got);
  return static_cast<int>(got);
}

int Connection::send_datagram(const void* buffer, int length, bool noWait) {
  const bool connected = state == STATE_CONNECTED;
  return sendAll(fd, buffer, length, noWait, 0, [&](const char* bytes, size_t size) {
    // A connected socket already has its destination; otherwise each attempt names the peer.
    // Errors come back as the negated errno, since otherError is 0.
    if (connected) return ::write(fd, bytes, size);
    return ::sendto(fd, bytes, size, MSG_NOSIGNAL, peer.sockAddr(), peer.sockAddrLength());
  });
}

int Connection::writev(const struct iovec* vector, int count) {
  // A single attempt, unlike the send methods above: the result may be short, and -1 leaves the
  // reason in errno.
  return static_cast<int>(::writev(fd, vector, count));
}

int Connection::set_mcast_loop_off() {
  if (fd < 0) return 0;
  unsigned char loop = 0;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 ? 1 : 0;
}

int Connection::set_mcast_ttl(int ttl) {
  if (fd < 0) return 0;
  unsigned char value = static_cast<unsigned char>(ttl);
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0 ? 1 : 0;
}

int Connection::set_dontroute(bool on) {
  int value = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &value, sizeof value) == 0 ? 1 : 0;
}

int Connection::bind_mcast(int port, const IpAddress& group, bool dontRoute) {
  this->port = static_cast<uint32_t>(port);
  local = IpAddress(family == AF_INET6);
  // local first takes the interface's own address, which the group membership below uses to choose
  // the interface.
  if (interface) interface->getAddress(&local, nullptr, vlanId);
  local.setPort(htons(static_cast<uint16_t>(port)));

  set_reuseaddr();
  set_mcast_ttl(1);
  const bool realGroup = group != IpBroadcast;
  if (realGroup) set_mcast_loop_off();
  if (dontRoute) set_dontroute(true);

  // Bound to the group address, the socket receives datagrams sent to that group, not those sent
  // to the host's own address on the same port. Broadcast needs the any-address instead.
  IpAddress target = realGroup ? group : IpAny;
  target.setPort(htons(static_cast<uint16_t>(port)));
  if (::bind(fd, target.sockAddr(), target.sockAddrLength()) != 0) return 0;
  if (realGroup) {
    struct ip_mreqn membership = {};
    membership.imr_multiaddr.s_addr = group.ip4();
    membership.imr_address.s_addr = local.ip4();
    // Index 0 lets the kernel find the interface by imr_address.
    membership.imr_ifindex = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return 0;
  }
  socklen_t length = sizeof(sockaddr_in6);
  // Must follow the join: it replaces the interface address in local by the one really bound, and
  // fills in the port the kernel chose when port was 0.
  getsockname(fd, local.sockAddr(), &length);
  return 1;
}

int Connection::bind_udp(int port, bool broadcast, bool dontRoute, bool any) {
  if (broadcast) return bind_mcast(port, IpBroadcast, dontRoute);
  return bind(port, any, -1);
}

int Connection::if_index() {
  // The socket serves just as a handle for the ioctl and carries no data. Raw sockets need a
  // privilege; without it the result is 0, which is no valid interface index.
  int probe = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (probe < 0) return 0;
  struct ifreq request = {};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  if (interface && interface->name()) strncpy(request.ifr_name, interface->name(), IFNAMSIZ - 1);
  int index = ioctl(probe, SIOCGIFINDEX, &request) == 0 ? request.ifr_ifindex : 0;
  ::close(probe);
  return index;
}

int Connection::bind_packet(int ifindex, const MacAddress& address) {
  struct sockaddr_ll link = {};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = ifindex;
  link.sll_halen = 6;
  memcpy(link.sll_addr, address.bytes(), 6);
  static_assert(sizeof link <= sizeof(sockaddr_in6), "the local address holds a link-layer address");
  local = IpAddress(false);
  // The link-layer address is kept in the bytes of local, where send_link takes it as its
  // destination. bind_packet must therefore run before send_link.
  memcpy(local.sockAddr(), &link, sizeof link);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&link), sizeof link) == 0 ? 1 : 0;
}

int Connection::send_link(const void* buffer, int length, bool noWait) {
  // Errors other than a full path or an interruption come back as -4, whatever errno says.
  return sendAll(fd, buffer, length, noWait, -4, [&](const char* bytes, size_t size) {
    return ::sendto(fd, bytes, size, 0, local.sockAddr(), sizeof(sockaddr_ll));
  });
}

int Connection::read_packet(DataBuffer* buffer, int ticks, int* packetType) {
  if (!buffer || !buffer->reserve(packetBufferSize)) return 0;
  // With ticks 0 there is no wait here, and recvfrom itself decides whether to block. A wait that
  // ends without data returns 0, a failed receive -1.
  if (ticks != 0) {
    int err = 0;
    if (!wait4read(ticks, &err, true)) return 0;
  }
  sockaddr_ll from = {};
  socklen_t fromLength = sizeof from;
  // Limited to packetBufferSize, not to the capacity, since reserve may have kept a larger block.
  // A longer packet is cut to this size.
  ssize_t got = ::recvfrom(fd, buffer->data, packetBufferSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got < 0) return -1;
  if (packetType) *packetType = from.sll_pkttype;
  buffer->length = static_cast<int>(got);
  return static_cast<int>(got);
}
