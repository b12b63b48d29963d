#!/usr/bin/python3
"""A plain BOOTP server (RFC 951, no DHCP message type) for the address client's tests.

Usage: bootp_responder.py INTERFACE SERVER_ADDRESS YOUR_ADDRESS

Answers every request on port 67 with YOUR_ADDRESS, mask 255.255.255.0 and SERVER_ADDRESS as router, broadcast to
port 68 on INTERFACE; prints one line per answer.
"""
import socket
import struct
import sys


def main():
    interface, server, yours = sys.argv[1], sys.argv[2], sys.argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    s.bind(("0.0.0.0", 67))
    while True:
        request, _ = s.recvfrom(2048)
        if len(request) < 240 or request[0] != 1:
            continue
        reply = bytearray(300)
        reply[0:4] = bytes([2, 1, 6, 0])
        reply[4:8] = request[4:8]
        reply[16:20] = socket.inet_aton(yours)
        reply[20:24] = socket.inet_aton(server)
        reply[28:44] = request[28:44]
        reply[236:240] = struct.pack("!I", 0x63825363)
        options = bytes([1, 4]) + socket.inet_aton("255.255.255.0") + bytes([3, 4]) + socket.inet_aton(server)
        reply[240:240 + len(options) + 1] = options + bytes([255])
        s.sendto(bytes(reply), ("255.255.255.255", 68))
        print("BOOTREPLY", yours, flush=True)


if __name__ == "__main__":
    main()
