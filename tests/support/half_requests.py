"""Opens COUNT connections to each of the web server's ports 80 and 443 of ADDRESS, sends on each the beginning of
a request (on 80 the request line without the rest of the head, on 443 part of a TLS handshake record) and holds
them for SECONDS without another byte: clients that stop half way through their request."""
import select
import socket
import sys
import time

address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
beginnings = {
    80: b'GET /start.html HTTP/1.1\r\n',
    # A handshake record that announces 512 bytes, and the first byte of its client hello.
    443: b'\x16\x03\x01\x02\x00\x01',
}
pending = {}
for port, beginning in beginnings.items():
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((address, port))
        except BlockingIOError:
            pass
        pending[s] = beginning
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
