#!/usr/bin/python3
"""Floods the address client's port 68 with hostile datagrams for its tests.

Usage: bootp_flood.py INTERFACE MAC SECONDS

Broadcasts datagrams of random length and content to port 68 on INTERFACE for SECONDS: plain noise, and replies that
look like answers to MAC (op 2, the cookie) with guessed transaction ids and options whose lengths run past the
datagram. Prints the number sent.
"""
import os
import random
import socket
import struct
import sys
import time


def hostile_reply(mac):
    reply = bytearray(os.urandom(240))
    reply[0] = 2
    reply[28:34] = mac
    reply[236:240] = struct.pack("!I", 0x63825363)
    options = bytearray()
    for _ in range(random.randint(0, 40)):
        code = random.choice([1, 3, 6, 12, 15, 42, 51, 53, 54, 58, 59, 0, 255, random.randint(0, 255)])
        length = random.randint(0, 255)
        options += bytes([code, length]) + os.urandom(random.randint(0, length))
    return bytes(reply + options[:random.randint(0, len(options))])


def main():
    interface, mac, seconds = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), float(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
    sent = 0
    end = time.time() + seconds
    while time.time() < end:
        if random.random() < 0.5:
            data = hostile_reply(mac)
        else:
            data = os.urandom(random.randint(0, 1400))
        try:
            s.sendto(data, ("255.255.255.255", 68))
            sent += 1
        except OSError:
            time.sleep(0.01)
        if sent % 50 == 0:
            time.sleep(0.005)
    print("sent", sent, flush=True)


if __name__ == "__main__":
    main()
