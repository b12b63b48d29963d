// A datagram peer for the network test bed: a small python program that sends one datagram and prints every reply
// that comes back within a time as "<source address> <payload>" lines.
#pragma once

#include <string>

#include "support/testutil.h"

// Writes the program into dir and returns the command line that runs it, to be completed with its arguments:
//   DEST PORT (--text TEXT | --size N) [--source ADDR] [--listen SECONDS] [--replies N] [--broadcast]
// It stops listening after N replies when N is given.
// Multicast goes out through the interface of --source.
inline std::string writeUdpPeer(const std::string& dir) {
  static const char* program = R"(import argparse, socket, time
p = argparse.ArgumentParser()
p.add_argument('dest')
p.add_argument('port', type=int)
p.add_argument('--source', default='0.0.0.0')
p.add_argument('--text')
p.add_argument('--size', type=int)
p.add_argument('--listen', type=float, default=1.0)
p.add_argument('--broadcast', action='store_true')
p.add_argument('--replies', type=int, default=0)
a = p.parse_args()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((a.source, 0))
if a.broadcast:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
if 224 <= int(a.dest.split('.')[0]) < 240:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.source))
payload = a.text.encode() if a.text is not None else b'q' * a.size
s.sendto(payload, (a.dest, a.port))
end = time.time() + a.listen
while True:
    left = end - time.time()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, source = s.recvfrom(65535)
    except socket.timeout:
        break
    print(source[0], data.decode(errors='replace'), flush=True)
    a.replies -= 1
    if a.replies == 0:
        break
)";
  const std::string path = dir + "/udppeer.py";
  writeWholeFile(path, program);
  return "/usr/bin/python3 " + path;
}
