#!/usr/bin/python3
"""A scripted SNTP server for the time client's tests.

Each request gets the next step of the script (the last step repeats); a step is a list of replies joined by "+".
Every reply carries the request's transmit time back as its originate time, unless it says otherwise:
  good     48 bytes, mode 4, stratum 2, transmit seconds 3886133955 with a fraction just below one second
  other    the same reply with transmit seconds 3900000000, sent from the other address
  noorig   a good reply for 2100-01-01 without originate time, as a host that never saw the request sends it
  wrongorig  the same with the request's transmit time one bit off as originate time
  68       the good reply with a 20-byte authenticator appended
  kod      a kiss-o'-death: stratum 0, reference "RATE", no transmit time
  kodtime  a kiss-o'-death that carries a transmit time
  mode3    the good reply in client mode
  li3      the good reply from an unsynchronised server (leap indicator 3)
  zero     the good reply without transmit time
  silent   no reply
Every request is logged as one line: "<sender address> <sender port> <length> <hex bytes>".
"""
import argparse
import socket
import struct
import sys

GOOD_SECONDS = 3886133955
OTHER_SECONDS = 3900000000
# 2100-01-01 00:00:00 UTC, in the era after 2036.
FAR_SECONDS = 2016466304


def reply(seconds, originate, first=0x24, stratum=2, refid=b"LOCL", fraction=0xFFFFFFF0):
    head = struct.pack("!BBbb", first, stratum, 4, -20)
    body = struct.pack("!II4s", 0, 0, refid)
    stamps = struct.pack("!II", seconds, 0) + originate + struct.pack("!II", seconds, 0)
    return head + body + stamps + struct.pack("!II", seconds, fraction)


def build(kind, request):
    originate = request[40:48].ljust(8, b"\0")
    if kind in ("good", "other"):
        return reply(GOOD_SECONDS if kind == "good" else OTHER_SECONDS, originate)
    if kind == "noorig":
        return reply(FAR_SECONDS, bytes(8))
    if kind == "wrongorig":
        return reply(FAR_SECONDS, originate[:7] + bytes([originate[7] ^ 1]))
    if kind == "68":
        return reply(GOOD_SECONDS, originate) + struct.pack("!I", 1) + b"\x55" * 16
    if kind == "kod":
        return reply(0, originate, stratum=0, refid=b"RATE", fraction=0)
    if kind == "kodtime":
        return reply(GOOD_SECONDS, originate, stratum=0, refid=b"DENY")
    if kind == "mode3":
        return reply(GOOD_SECONDS, originate, first=0x23)
    if kind == "li3":
        return reply(GOOD_SECONDS, originate, first=0xE4)
    if kind == "zero":
        return reply(0, originate, fraction=0)
    raise ValueError(kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--other", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("script")
    args = parser.parse_args()
    steps = [step.split("+") for step in args.script.split(",")]

    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((args.listen, 123))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((args.other, 123))
    print("ready", flush=True)
    count = 0
    while True:
        data, sender = server.recvfrom(2048)
        with open(args.log, "a") as log:
            log.write("%s %d %d %s\n" % (sender[0], sender[1], len(data), data.hex()))
        step = steps[min(count, len(steps) - 1)]
        count += 1
        for kind in step:
            if kind == "silent":
                continue
            sock = other if kind == "other" else server
            sock.sendto(build(kind, data), sender)


if __name__ == "__main__":
    sys.exit(main())
