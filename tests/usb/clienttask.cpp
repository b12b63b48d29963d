/*
 * Runs a UsbSrvdPrcs task on one end of a loopback TCP connection and returns the other end, which
 * the caller must close; -1 when a step it checks fails.
 */
#include "usb/clienttask.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/tcp.h"
#include "usb/usb_srvosd.h"

int startClientTask() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left 0, so bind picks a free one and getsockname writes it back into address for
  // the connect below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen backlog completes the connection, so one thread can connect first and accept
  // afterwards.
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    close(listener);
    return -1;
  }
  auto* connection = new TcpConnection(nullptr, nullptr, -1);
  connection->fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  connection->type = SOCK_STREAM;
  connection->family = AF_INET;
  close(listener);
  auto* task = new UsbSrvdPrcs(connection, false);
  if (task->start(32 * 1024) < 0) {
    delete task;
    close(client);
    return -1;
  }
  return client;
}
