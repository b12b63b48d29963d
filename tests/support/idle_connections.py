"""Opens COUNT connections to each of the web server's ports 80 and 443 of ADDRESS and holds them for SECONDS:
idle peers for the web server's request bound. With "half" after them, each sends the beginning of a request
first (on 80 the request line without the rest of the head, on 443 part of a TLS handshake record) and nothing
more: clients that stop half way through their request."""
import select
import socket
import sys
import time

address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
half = sys.argv[4:] == ['half']
beginnings = {
    80: b'GET /start.html HTTP/1.1\r\n',
    # A handshake record that announces 512 bytes, and the first byte of its client hello.
    443: b'\x16\x03\x01\x02\x00\x01',
}
held = []
for port in (80, 443):
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((address, port))
        except BlockingIOError:
            pass
        held.append(s)
if half:
    pending = {s: beginnings[port] for s, port in zip(held, [80] * count + [443] * count)}
    held = []
    deadline = time.monotonic() + 10
    while pending and time.monotonic() < deadline:
        _, writable, _ = select.select([], list(pending), [], 0.5)
        for s in writable:
            try:
                s.send(pending.pop(s))
                held.append(s)
            except OSError:
                pass
print('holding', len(held), flush=True)
time.sleep(seconds)
