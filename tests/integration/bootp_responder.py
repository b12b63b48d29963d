#!/usr/bin/python3
"""A BOOTP server (RFC 951) for the address client's tests, or with --dhcp a DHCP one that hands out one lease.

Usage: bootp_responder.py INTERFACE SERVER_ADDRESS YOUR_ADDRESS [--dhcp] [--router ADDRESS] [--mask MASK]
                          [--dns ADDRESS,...] [--ntp ADDRESS,...] [--then ADDRESS,ROUTER]... [--ack-only]
                          [--no-server-id] [--ack-delay SECONDS] [--answers PATTERN] [--lease SECONDS]

Answers every request on port 67 with YOUR_ADDRESS, mask 255.255.255.0 (or MASK) and SERVER_ADDRESS (or the
--router address) as router, and the --dns and --ntp lists as options 6 and 42 as they are given, broadcast to port
68 on INTERFACE; prints one line per answer. With --dhcp a DHCPDISCOVER gets
an OFFER and a DHCPREQUEST an ACK, each with a lease of 3600 s and SERVER_ADDRESS as server identifier, whatever
the address: a server with a bad lease. Each --then gives the lease of the next DHCPDISCOVER, in turn. With
--ack-only it offers nothing and acknowledges every DHCPREQUEST, whichever server it names: a rogue on the link.
With --no-server-id its answers carry no server identifier; with --ack-delay it waits that long before each ACK.
--answers gives the answers to the DHCPREQUESTs in turn, "A" an ACK and "N" a NAK, its last one repeated when it
has run out. --lease gives the lease time, with renewal and rebinding times of a half and seven eighths of it.
"""
import argparse
import socket
import struct
import time

ANSWERS = {1: (2, "OFFER"), 3: (5, "ACK")}


def message_type(request):
    at = 240
    while at + 1 < len(request) and request[at] != 255:
        if request[at] == 0:
            at += 1
            continue
        code, length = request[at], request[at + 1]
        if code == 53 and length == 1 and at + 2 < len(request):
            return request[at + 2]
        at += 2 + length
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("interface")
    parser.add_argument("server")
    parser.add_argument("yours")
    parser.add_argument("--dhcp", action="store_true")
    parser.add_argument("--router", default="")
    parser.add_argument("--mask", default="255.255.255.0")
    parser.add_argument("--dns", default="")
    parser.add_argument("--ntp", default="")
    parser.add_argument("--then", action="append", default=[])
    parser.add_argument("--ack-only", action="store_true")
    parser.add_argument("--no-server-id", action="store_true")
    parser.add_argument("--ack-delay", type=float, default=0)
    parser.add_argument("--answers", default="A")
    parser.add_argument("--lease", type=int, default=0)
    args = parser.parse_args()
    leases = [(args.yours, args.router or args.server)] + [tuple(lease.split(",")) for lease in args.then]
    turn = -1
    requests = 0

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.interface.encode())
    s.bind(("0.0.0.0", 67))
    while True:
        request, _ = s.recvfrom(2048)
        if len(request) < 240 or request[0] != 1:
            continue
        label = "BOOTREPLY"
        asked = message_type(request)
        if asked != 3:
            turn += 1
        yours, router = leases[turn % len(leases)]
        options = bytes([1, 4]) + socket.inet_aton(args.mask) + bytes([3, 4]) + socket.inet_aton(router)
        for code, servers in ((6, args.dns), (42, args.ntp)):
            if servers:
                listed = b"".join(socket.inet_aton(server) for server in servers.split(","))
                options += bytes([code, len(listed)]) + listed
        if args.dhcp:
            if asked not in ANSWERS or (args.ack_only and asked != 3):
                continue
            answer, label = ANSWERS[asked]
            if asked == 3:
                requests += 1
                if args.answers[min(requests, len(args.answers)) - 1] == "N":
                    answer, label = 6, "NAK"
            identifier = b"" if args.no_server_id else bytes([54, 4]) + socket.inet_aton(args.server)
            lease = args.lease or 3600
            times = struct.pack("!I", lease)
            if args.lease:
                times += bytes([58, 4]) + struct.pack("!I", lease // 2) + bytes([59, 4]) + struct.pack("!I", lease * 7 // 8)
            options = bytes([53, 1, answer]) + identifier + bytes([51, 4]) + times + options
            if answer == 6:
                # A refusal carries no address and no lease.
                options = bytes([53, 1, answer]) + identifier
                yours = "0.0.0.0"
            if answer == 5:
                time.sleep(args.ack_delay)
        reply = bytearray(300)
        reply[0:4] = bytes([2, 1, 6, 0])
        reply[4:8] = request[4:8]
        reply[16:20] = socket.inet_aton(yours)
        reply[20:24] = socket.inet_aton(args.server)
        reply[28:44] = request[28:44]
        reply[236:240] = struct.pack("!I", 0x63825363)
        reply[240:240 + len(options) + 1] = options + bytes([255])
        s.sendto(bytes(reply), ("255.255.255.255", 68))
        print(label, yours, router, flush=True)


if __name__ == "__main__":
    main()
