#!/usr/bin/python3
"""A small SLP version 1 client: sends one service request and prints every reply as a JSON line.

usage: slp_client.py DESTINATION PREDICATE [--source ADDRESS] [--xid N] [--version V] [--function F]
                     [--listen SECONDS] [--raw HEX] [--count N]

With --count the request goes N times in a row (as a flood would), replies read as they come.
"""
import argparse
import json
import socket
import struct
import time


def request(args):
    if args.raw:
        return bytes.fromhex(args.raw)
    predicate = args.predicate.encode()
    body = struct.pack("!H", 0) + struct.pack("!H", len(predicate)) + predicate
    length = 12 + len(body)
    # version, function, length, flags, dialect, language "en", character encoding 3 (UTF-8), transaction id
    header = struct.pack("!BBHBB2sHH", args.version, args.function, length, 0, 5, b"en", 3, args.xid)
    return header + body


def decode(data):
    reply = {"size": len(data)}
    if len(data) < 20:
        reply["short"] = data.hex()
        return reply
    version, function, length, flags, dialect, language, encoding, xid = struct.unpack("!BBHBB2sHH", data[:12])
    error, count, lifetime, url_length = struct.unpack("!HHHH", data[12:20])
    reply.update(version=version, function=function, length=length, flags=flags, dialect=dialect,
                 language=language.decode("latin-1"), encoding=encoding, xid=xid, error=error, count=count,
                 lifetime=lifetime, url_length=url_length, url=data[20:20 + url_length].decode("latin-1"))
    return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("destination")
    parser.add_argument("predicate")
    parser.add_argument("--source", default="")
    parser.add_argument("--xid", type=int, default=0x4242)
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--function", type=int, default=1)
    parser.add_argument("--listen", type=float, default=1.5)
    parser.add_argument("--raw", default="")
    parser.add_argument("--count", type=int, default=1)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.source, 0))
    if args.source:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    message = request(args)
    replies = []
    sock.setblocking(False)
    for _ in range(args.count):
        try:
            sock.sendto(message, (args.destination, 427))
        except BlockingIOError:
            time.sleep(0.001)
        try:
            replies.append(sock.recvfrom(65536))
        except BlockingIOError:
            pass
    for data, sender in replies:
        reply = decode(data)
        reply["from"] = sender[0]
        print(json.dumps(reply), flush=True)
    sock.setblocking(True)
    end = time.monotonic() + args.listen
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            break
        reply = decode(data)
        reply["from"] = sender[0]
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
