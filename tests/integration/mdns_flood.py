#!/usr/bin/python3
"""A flood of mDNS queries to the group from port 5353, and a count of the multicast answers it draws.

usage: mdns_flood.py SOURCE RESPONDER COUNT SECONDS NAME:TYPE...
       mdns_flood.py --announcement SOURCE RESPONDER [--goodbye]
Sends COUNT queries (taking the NAME:TYPE questions in turn; TYPE 1 for A, 12 for PTR) from SOURCE:5353 to
224.0.0.251 spread over SECONDS, listens two seconds more, and prints one line "answers NAME TYPE N" per question
with the number of multicast datagrams from RESPONDER that carried a record of that name and type, then
"datagrams N", then "seconds S": how long it listened from its first query on.
With --announcement it says "listening" once it is in the group, waits (a minute at most) for RESPONDER's
announcement, a response that no query asked for, and says "announced". With --goodbye it then waits (ten
minutes at most) for RESPONDER's goodbye, a response whose answers all carry TTL 0, and says "goodbye NAME" for
each of its records.
"""
import select
import socket
import struct
import sys
import time

from mdns_query import name as encode

GROUP = "224.0.0.251"


def read_name(data, at):
    labels = []
    jumped = False
    end = at
    for _ in range(128):
        length = data[at]
        if length >= 0xC0:
            if not jumped:
                end = at + 2
            at = ((length & 0x3F) << 8) | data[at + 1]
            jumped = True
            continue
        if length == 0:
            if not jumped:
                end = at + 1
            break
        labels.append(data[at + 1:at + 1 + length].decode("latin-1").lower())
        at += 1 + length
    return ".".join(labels), end


def records_in(data):
    """The records of a response as (section, name, type, TTL), section 0 for answers, 1 authority, 2 additional."""
    _, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", data[:12])
    if not flags & 0x8000:
        return []
    at = 12
    for _ in range(qd):
        _, at = read_name(data, at)
        at += 4
    found = []
    for index in range(an + ns + ar):
        name, at = read_name(data, at)
        rtype, _, ttl, length = struct.unpack("!HHIH", data[at:at + 10])
        at += 10 + length
        found.append((0 if index < an else 1 if index < an + ns else 2, name, rtype, ttl))
    return found


def answers_in(data):
    """The records of a response's answer and additional sections: both go to the group."""
    return [(name, rtype) for section, name, rtype, _ in records_in(data) if section != 1]


def group_socket(source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP) + socket.inet_aton(source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    sock.setblocking(False)
    return sock


def responses(sock, responder, seconds):
    """The responses from RESPONDER that arrive within SECONDS."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not select.select([sock], [], [], 0.5)[0]:
            continue
        try:
            data, sender = sock.recvfrom(9000)
        except BlockingIOError:
            continue
        if sender[0] == responder and len(data) >= 12 and struct.unpack("!H", data[2:4])[0] & 0x8000:
            yield data


def await_announcement(source, responder, goodbye):
    sock = group_socket(source)
    print("listening", flush=True)
    if next(responses(sock, responder, 60), None) is None:
        print("no announcement", flush=True)
        return 1
    print("announced", flush=True)
    if not goodbye:
        return 0
    for data in responses(sock, responder, 600):
        try:
            answers = [record for record in records_in(data) if record[0] == 0]
        except (IndexError, struct.error):
            continue
        if answers and all(ttl == 0 for _, _, _, ttl in answers):
            for _, name, rtype, _ in answers:
                print("goodbye %s %d" % (name, rtype), flush=True)
            return 0
    print("no goodbye", flush=True)
    return 1


def main():
    if sys.argv[1] == "--announcement":
        sys.exit(await_announcement(sys.argv[2], sys.argv[3], "--goodbye" in sys.argv[4:]))
    source, responder, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    questions = []
    for item in sys.argv[5:]:
        name, rtype = item.rsplit(":", 1)
        questions.append((name.lower(), int(rtype)))

    sock = group_socket(source)

    counts = {q: 0 for q in questions}
    datagrams = 0

    def drain():
        nonlocal datagrams
        while True:
            try:
                data, sender = sock.recvfrom(9000)
            except BlockingIOError:
                return
            if sender[0] != responder:
                continue
            datagrams += 1
            try:
                found = set(answers_in(data))
            except (IndexError, struct.error):
                continue
            for q in questions:
                if q in found:
                    counts[q] += 1

    start = time.monotonic()
    for i in range(count):
        name, rtype = questions[i % len(questions)]
        query = struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0) + encode(name) + struct.pack("!HH", rtype, 1)
        sock.sendto(query, (GROUP, 5353))
        drain()
        pause = start + seconds * (i + 1) / count - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    end = time.monotonic() + 2
    while time.monotonic() < end:
        time.sleep(0.05)
        drain()
    for (name, rtype), n in counts.items():
        print("answers %s %d %d" % (name, rtype, n), flush=True)
    print("datagrams %d" % datagrams, flush=True)
    print("seconds %.3f" % (time.monotonic() - start), flush=True)


if __name__ == "__main__":
    main()
