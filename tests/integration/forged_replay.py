#!/usr/bin/python3
"""Captures one SNMP request and sends it again and again, each time from a forged source address:

    forged_replay.py SERVER PREFIX RATE SECONDS COMMAND...

COMMAND is an SNMP client's command line whose agent is the word TARGET; it is run against a relay on the loopback
that passes its datagrams to SERVER port 161 and back, and the last datagram it sent is kept. That datagram then
goes to SERVER from a raw socket RATE times a second for SECONDS seconds, each time from a random address
PREFIX.X.Y (X from 100 to 199) and a random port. Prints "captured N bytes" and "replaying", then "sent N" at the end.
"""
import random
import socket
import struct
import subprocess
import sys
import threading
import time

server, prefix, rate, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
command = sys.argv[5:]

relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
relay.bind(("127.0.0.1", 0))
upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
upstream.connect((server, 161))
sent_by_client = []
client_address = []


def pass_requests():
    while True:
        data, address = relay.recvfrom(65535)
        client_address[:] = [address]
        sent_by_client.append(data)
        upstream.send(data)


def pass_answers():
    while True:
        data = upstream.recv(65535)
        if client_address:
            relay.sendto(data, client_address[0])


for worker in (pass_requests, pass_answers):
    threading.Thread(target=worker, daemon=True).start()
target = "udp:127.0.0.1:%d" % relay.getsockname()[1]
subprocess.run([target if word == "TARGET" else word for word in command], capture_output=True)
if not sent_by_client:
    print("captured nothing", flush=True)
    sys.exit(1)
message = sent_by_client[-1]
print("captured %d bytes" % len(message), flush=True)


def forged_datagram(payload):
    source = "%s.%d.%d" % (prefix, random.randint(100, 199), random.randint(1, 254))
    udp = struct.pack("!HHHH", random.randint(1024, 65535), 161, 8 + len(payload), 0) + payload
    # The kernel fills in the header's checksum, and its total length.
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.randint(1, 65535), 0, 64, socket.IPPROTO_UDP,
                     0, socket.inet_aton(source), socket.inet_aton(server))
    return ip + udp


raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
print("replaying", flush=True)
start = time.monotonic()
count = 0
while time.monotonic() - start < seconds:
    raw.sendto(forged_datagram(message), (server, 0))
    count += 1
    pause = start + count / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
print("sent %d" % count, flush=True)
