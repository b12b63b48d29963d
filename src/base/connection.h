// The system's one socket object: a descriptor of any kind the system uses (TCP and UDP over IPv4 or IPv6, local
// datagram sockets, link-layer packet sockets) with its addresses, the interface and VLAN it is tied to, and the
// task that owns it. The waits watch the owner's message pipe beside the socket, so a task blocked on the network
// still serves its messages, when the wait runs on the owner's thread. A connection is used by its owner's thread;
// TcpConnection lets other threads write to it as well.
//
// Results: 1 for success and 0 for failure unless stated. Time-outs are in ticks of 10 ms; a negative time-out
// waits without limit.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "base/ipaddr.h"

class DataBuffer;
class NetInterface;
class Task;

// 255.255.255.255: bind_mcast binds for broadcasts instead of a group.
extern const IpAddress IpBroadcast;

class Connection {
 public:
  enum State { STATE_IDLE = 0, STATE_LISTENING = 1, STATE_CONNECTED = 3 };
  enum IoStatus { IO_NONE = 0, IO_TIMEOUT = 1, IO_ERROR = 2 };
  // Error details of the waits (the int out-parameter).
  static constexpr int ERR_NO_DESCRIPTOR = -19;
  static constexpr int ERR_TIMEOUT = -2;

  Connection(Task* owner, NetInterface* interface, int vlanId);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes an open descriptor first. An IPv6 socket that cannot be had becomes an IPv4 socket of the same type.
  int open(int family, int type, int protocol);
  // A local datagram socket bound to the path (a device path, mapped under the root), or, without a path, to
  // "/var/unixsock_<pid>-<n>". The bound path stays when the connection closes.
  int open_unix(const char* path);
  // Connects the local socket to a server's path (a device path, mapped under the root).
  int connect_unix(const char* path);
  // 1 when close succeeded; without a descriptor only the state is reset and the result is 0.
  int close();
  int set_nonblocking();
  int set_blocking();

  int set_reuseaddr();
  int set_maxseg(int value);
  // The current TCP_MAXSEG, or -1.
  int get_maxseg();
  int set_nagleon();
  // A zero linger: the close that follows resets the connection and the kernel drops what the peer has not taken,
  // instead of keeping it (for as long as the peer answers its probes) after the descriptor is gone.
  int set_reset_on_close();

  // SO_BINDTODEVICE to the interface's device, or its VLAN device "<name>.<vlanId>".
  int bind_to_iface();
  // vlanIndex 1..20 binds to the address of that port's VLAN (parameter ip4vlan_addr_<vlanIndex>).
  int bind(int port, bool any, int vlanIndex);
  // The local address once bound or accepted, else the current address of the interface and VLAN device.
  int local_addr(IpAddress* out);

  int listen(int backlog);
  // Accepts from the listening descriptor into this object.
  int accept(int listeningFd);
  // Connects to peer. A stream socket with a time-out of 0 or more waits for the attempt, serving the owner's
  // messages; a time-out of 0 sets no limit of our own.
  int connect(int timeoutTicks);

  // Both wait until the socket is ready, handling the owner's messages on this thread meanwhile. A handled
  // message with the network-changed flag ends the wait: the socket's readiness in that pass decides the result.
  int wait4read(int ticks, int* err = nullptr, bool retryOnInterrupt = true);
  // A zero-time check never reports "not writable": it returns 1 on time-out (err -2, ioStatus 1 all the same).
  int wait4write(int ticks, int* err = nullptr, bool retryOnInterrupt = true);

  // ---- datagrams ----
  // Waits up to ticks for one datagram and reads it into the buffer (kept when it has 1500 bytes free, else made
  // 4000 bytes), the sender becoming the peer. Its length, 0 for an empty datagram, -1 on time-out, error or a
  // datagram that filled the buffer (then the buffer is released).
  int recv_datagram(DataBuffer* buffer, int ticks);
  // To the peer, or with write() on a connected socket, until all is sent; EINTR and EAGAIN are retried unless
  // noWait (then the count so far). Another error: the negated errno.
  int send_datagram(const void* buffer, int length, bool noWait);
  // One writev on the socket.
  int writev(const struct iovec* vector, int count);
  int set_mcast_loop_off();
  int set_mcast_ttl(int ttl);
  int set_dontroute(bool on);
  // A UDP socket for the group on the port, joined on the interface's (or VLAN device's) address; with
  // IpBroadcast for broadcasts to the port, joining nothing.
  int bind_mcast(int port, const IpAddress& group, bool dontRoute);
  int bind_udp(int port, bool broadcast, bool dontRoute, bool any);

  // ---- link-layer packets (family AF_PACKET, datagram type) ----
  // The index of the interface itself (never a VLAN device); 0 when it cannot be asked.
  int if_index();
  // Binds for IPv4 frames on the interface; the address is kept as local and is where send_link sends to.
  int bind_packet(int ifindex, const MacAddress& address);
  // Loops like send_datagram; another error: -4.
  int send_link(const void* buffer, int length, bool noWait);
  // One read of up to 2048 bytes into the buffer after waiting up to ticks (0: no wait); its count, 0 when the
  // buffer or the wait failed, -1 when the read failed. With packetType, the frame's kind goes there (PACKET_HOST
  // for a frame sent to the interface's own address, PACKET_BROADCAST, ...).
  int read_packet(DataBuffer* buffer, int ticks, int* packetType = nullptr);

  uint32_t port = 0;  // host byte order
  int family = 0;
  int type = 0;
  int fd = -1;
  int vlanId;  // -1: the untagged interface
  NetInterface* interface;  // may be null
  int state = STATE_IDLE;
  IpAddress local;
  IpAddress peer;
  Task* owner;  // the task whose message pipe the waits watch; may be null
  int ioStatus = IO_NONE;

 private:
  int waitReady(bool forWrite, int ticks, int* err, bool retryOnInterrupt);
  int connectStream(int timeoutTicks);
  bool deviceName(char* name, int size) const;
};

// Puts a blocking descriptor into non-blocking mode for one scope, so that a bounded wait of our own, serving
// messages, takes the place of an unbounded wait in the kernel.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(int fd);
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  int fd_;
  bool restore_ = false;
};

// SO_BINDTODEVICE of a bare descriptor to the management device; the setsockopt result (0 on success), 0 without
// binding for a descriptor below 1.
int bind_mgmt_iface(int fd);
