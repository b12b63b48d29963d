"""Opens COUNT connections to each of the web server's ports 80 and 443 of ADDRESS and holds them for SECONDS:
idle peers for the web server's request bound. With "half" after them, each sends the beginning of a request
first (on 80 the request line without the rest of the head, on 443 part of a TLS handshake record) and nothing
more: clients that stop half way through their request. With "hello", only port 443: each sends a whole TLS
client hello and never answers the server's: clients that stop half way through the handshake."""
import select
import socket
import ssl
import sys
import time

address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
half = sys.argv[4:] == ['half']
hello = sys.argv[4:] == ['hello']


def client_hello():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        context.wrap_bio(incoming, outgoing).do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


beginnings = {
    80: b'GET /start.html HTTP/1.1\r\n',
    # A handshake record that announces 512 bytes, and the first byte of its client hello.
    443: b'\x16\x03\x01\x02\x00\x01',
}
if hello:
    beginnings = {443: None}
held = []
ports = [port for port in beginnings for _ in range(count)]
for port in beginnings:
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((address, port))
        except BlockingIOError:
            pass
        held.append(s)
if half or hello:
    pending = {s: beginnings[port] or client_hello() for s, port in zip(held, ports)}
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
