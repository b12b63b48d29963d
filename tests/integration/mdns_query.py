#!/usr/bin/python3
"""Hostile datagrams to an mDNS responder, then one legacy unicast query.

usage: mdns_query.py HOST_NAME [--flood N] [--to ADDRESS] [--source ADDRESS] [--all]
Sends looping names, overlong labels, forward pointers and N random datagrams to the group and to ADDRESS, then
asks the group for the A record of HOST_NAME from an ephemeral port and prints each reply as
"reply ID FLAGS QDCOUNT ANCOUNT ADDRESS" (the address of the first A answer). With --all the query goes once, with
nothing before it, and every reply within three seconds is printed.
"""
import argparse
import os
import socket
import struct
import time

GROUP = "224.0.0.251"


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def hostile(host):
    header = struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0)
    yield header + b"\xc0\x0c\x00\x01\x00\x01"                      # pointer to itself
    yield header + b"\x01a\xc0\x0c\x00\x01\x00\x01"                  # label, then back to its own start
    yield header + b"\xc0\x20" + b"\x00" * 40                        # forward pointer
    yield header + b"\x3f" + b"x" * 63 + b"\xc0\x0c\x00\x01\x00\x01"  # long label looping back
    yield header + b"\x7f" + b"x" * 127 + b"\x00\x00\x01\x00\x01"    # label type bits
    yield struct.pack("!HHHHHH", 0, 0, 101, 0, 0, 0) + name(host) + b"\x00\x01\x00\x01"
    yield struct.pack("!HHHHHH", 0, 0, 0xffff, 0xffff, 0xffff, 0xffff)
    # An answer record whose data length runs past the end, for the host name.
    yield struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + name(host) + struct.pack("!HHIH", 1, 1, 120, 400) + b"\x01"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--to", default="")
    parser.add_argument("--source", default="")
    parser.add_argument("--all", action="store_true")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.source, 0))
    if args.source:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    targets = [(GROUP, 5353)] + ([(args.to, 5353)] if args.to else [])
    for target in targets if not args.all else []:
        for packet in hostile(args.host + ".local"):
            sock.sendto(packet, target)
        for i in range(args.flood):
            sock.sendto(os.urandom(12 + i % 600), target)
    if not args.all:
        time.sleep(0.5)

    query = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + name(args.host + ".local") + b"\x00\x01\x00\x01"
    end = time.monotonic() + 3
    replies = 0
    sent = False
    while time.monotonic() < end and (replies == 0 or args.all):
        if not (args.all and sent):
            sock.sendto(query, (GROUP, 5353))
            sent = True
        sock.settimeout(max(0.01, min(1, end - time.monotonic())))
        try:
            data, sender = sock.recvfrom(9000)
        except socket.timeout:
            continue
        ident, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", data[:12])
        address = ""
        tail = data.rfind(b"\x00\x04")
        if an and tail >= 0:
            address = socket.inet_ntoa(data[tail + 2:tail + 6])
        print("reply %d %04x %d %d %s from %s" % (ident, flags, qd, an, address, sender[0]), flush=True)
        replies += 1


if __name__ == "__main__":
    main()
