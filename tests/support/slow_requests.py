"""Opens COUNT connections to the web server of ADDRESS and sends requests on them slowly, for at most SECONDS.
KIND says how:
- "tlshead" (port 443): the TLS handshake at once, then the request head one byte every 4 s;
- "second" (port 80): a whole first request asking to keep the connection, and once its answer has begun, the
  second request one byte every 4 s;
- "body" (ports 80 and 443): a whole form POST head announcing 2000 bytes, then the body one byte every 5 s;
- "upload" (port 80): a multipart POST announcing far more than it will send, its body sent steadily at 80 KB/s,
  well above any minimum rate: a long request that is not slow.
Prints "holding N" once N connections have sent their first piece, and "all ended" when the server has closed
every one of them (then it stops at once)."""
import select
import socket
import ssl
import sys
import time

address, count, seconds, kind = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ports = {'tlshead': [443], 'second': [80], 'body': [80, 443], 'upload': [80]}[kind]
head = ('GET /start.html HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n' % address).encode()
form = ('POST /start.html HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n'
        'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000\r\n\r\n' % (address, address)).encode()
upload = ('POST /start.html HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n'
          'Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 100000000\r\n\r\n'
          '--XyZ\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n\r\n' % (address, address)).encode()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


class Client:
    def __init__(self, port):
        raw = socket.create_connection((address, port), timeout=5)
        raw.setblocking(False)
        self.sock = context.wrap_socket(raw, do_handshake_on_connect=False) if port == 443 else raw
        self.tls = port == 443
        self.closed = False
        self.handshaking = self.tls
        # What goes at once when the connection is ready, then what trickles, a byte at a time.
        self.whole, self.slow, self.every = {
            'tlshead': (b'', head, 4), 'second': (head, head, 4), 'body': (form, b'x' * 2000, 5),
            'upload': (upload, b'', 0)}[kind]
        self.awaiting_answer = kind == 'second'
        self.due = 0.0
        if self.handshaking:
            self.handshake()
        else:
            self.start()

    def handshake(self):
        try:
            self.sock.do_handshake()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return
        except OSError:
            self.closed = True
            return
        self.handshaking = False
        self.start()

    def start(self):
        self.send(self.whole)
        self.due = time.monotonic()

    def send(self, data):
        if not data:
            return
        try:
            self.sock.send(data)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        except OSError:
            self.closed = True

    def readable(self):
        if self.handshaking:
            self.handshake()
            return
        try:
            while True:
                got = self.sock.recv(65536)
                if not got:
                    self.closed = True
                    return
                self.awaiting_answer = False
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        except OSError:
            self.closed = True

    def tick(self, now):
        if self.closed or self.handshaking or self.awaiting_answer or now < self.due:
            return
        if kind == 'upload':
            self.send(b'u' * 8192)
            self.due = now + 0.1
        elif self.slow:
            self.send(self.slow[:1])
            self.slow = self.slow[1:]
            self.due = now + self.every

    def next_due(self, now):
        if self.closed or self.handshaking or self.awaiting_answer or (kind != 'upload' and not self.slow):
            return now + 1
        return self.due


clients = []
for port in ports:
    for _ in range(count):
        try:
            clients.append(Client(port))
        except OSError:
            pass
print('holding', sum(not c.closed for c in clients), flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    live = [c for c in clients if not c.closed]
    if not live:
        print('all ended', flush=True)
        break
    now = time.monotonic()
    wait = max(0.0, min(min(c.next_due(now) for c in live) - now, 0.05))
    readable, _, _ = select.select([c.sock for c in live], [], [], wait)
    ready = set(readable)
    now = time.monotonic()
    for c in live:
        if c.sock in ready or (c.tls and c.sock.pending()):
            c.readable()
        c.tick(now)
