"""Opens COUNT connections to each of the web server's ports 80 and 443 of ADDRESS and holds them for SECONDS:
idle peers for the web server's request bound. With "half" after them, each sends the beginning of a request
first (on 80 the request line without the rest of the head, on 443 part of a TLS handshake record) and nothing
more: clients that stop half way through their request. With "hello", only port 443: each sends a whole TLS
client hello and never answers the server's: clients that stop half way through the handshake.

Prints "holding N" once N connections are connected and have sent what they send, then "watching" once it has
looked at every connection for an end. On the way, by the monotonic clock in seconds:
- "due ID T": the server cannot end connection ID on its own time before T. None of these gets less than the
  pause time (10 s, counted in the server's ticks of 10 ms) from its accept, which comes after its connect began:
  a connection held until its head or first record is whole has that time from its accept, and a whole client
  hello then has the 20 s handshake time.
- "ended ID T": the server had ended connection ID by T (its end of the connection was seen)."""
import select
import selectors
import socket
import ssl
import sys
import time

address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
half = sys.argv[4:] == ['half']
hello = sys.argv[4:] == ['hello']
# The pause time less one tick, by which a tick count may fall short of the time between its reads.
OWN_SECONDS = 10 - 0.01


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
        print('due', len(held), time.monotonic() + OWN_SECONDS, flush=True)
        try:
            s.connect((address, port))
        except BlockingIOError:
            pass
        except OSError:
            # Never connected: the server holds nothing of it.
            print('ended', len(held), time.monotonic(), flush=True)
        held.append(s)
opened = list(held)
# Each is held once it is connected (and has sent its beginning): one whose connect the server's queue has not
# taken yet is no client of the server's.
pending = {s: (beginnings[port] or client_hello()) if half or hello else b'' for s, port in zip(held, ports)}
held = []
deadline = time.monotonic() + 10
while pending and time.monotonic() < deadline:
    _, writable, _ = select.select([], list(pending), [], 0.5)
    for s in writable:
        data = pending.pop(s)
        try:
            if data:
                s.send(data)
            elif s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                continue
            held.append(s)
        except OSError:
            pass
print('holding', len(held), flush=True)

# Every connection stays open until the end, also once the server has ended it.
watch = selectors.DefaultSelector()
for number, s in enumerate(opened):
    try:
        watch.register(s, selectors.EVENT_READ, number)
    except (OSError, ValueError):
        pass
end = time.monotonic() + seconds
first = True
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    events = watch.select(0 if first else min(left, 1.0)) if watch.get_map() else []
    for key, _ in events:
        try:
            got = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        except ConnectionError:
            got = b''
        except OSError:
            # Not an end that the server made: the connection no longer counts as seen ended.
            watch.unregister(key.fileobj)
            continue
        if not got:
            print('ended', key.data, time.monotonic(), flush=True)
            watch.unregister(key.fileobj)
    if first:
        print('watching', flush=True)
        first = False
    if not watch.get_map():
        time.sleep(max(0.0, end - time.monotonic()))
