"""Opens COUNT connections to the web server of ADDRESS and sends requests on them slowly, for at most SECONDS.
KIND says how:
- "tlshead" (port 443): the TLS handshake at once, then the request head one byte every 4 s;
- "second" (port 80): a whole first request asking to keep the connection, and once its answer has begun, the
  second request one byte every 4 s;
- "body" (ports 80 and 443): a whole form POST head announcing 2000 bytes, then the body one byte every 5 s;
- "upload" (port 80): a multipart POST announcing far more than it will send, its body sent steadily at 80 KB/s,
  well above any minimum rate: a long request that is not slow.
Prints "holding N" once N connections have sent their first piece, "watching" once it has looked at every
connection for an end, and "all ended" when the server has closed every one of them (then it stops at once). On
the way, by the monotonic clock in seconds:
- "due ID T": the server cannot end connection ID on its own time before T (a later line for the same connection
  replaces an earlier one). The times are the server's, counted in its ticks of 10 ms, and each begins with
  something this side sent first: the handshake time (20 s) with the client hello; the keep-alive wait (5 s) with
  the first request, as the answer comes after it; the head and body times (10 s at the least, as is the longest
  wait for the client) with the first byte of the head, or once a request whose head came whole is taken by a task,
  which is after it was sent. Over TLS (1.3) the server is done with the handshake only once it has the client's
  last flight, sent in this side's last step of the handshake.
- "ended ID T": the server had ended connection ID by T (its end of the connection was seen)."""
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
context.minimum_version = ssl.TLSVersion.TLSv1_3
# Each time less one tick, by which a tick count may fall short of the time between its reads.
HANDSHAKE_SECONDS = 20 - 0.01
KEEP_ALIVE_SECONDS = 5 - 0.01
OWN_SECONDS = 10 - 0.01


class Client:
    def __init__(self, number, port):
        self.number = number
        self.began = time.monotonic()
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
        # Before the first request is sent (a connection's own time cannot have begun before).
        self.asked = 0.0
        if self.handshaking:
            # Until its first record is whole a connection has the pause time from its accept, after it began.
            out = self.handshake()
            whole = out and time.monotonic() < self.began + OWN_SECONDS
            self.own_end(self.began + (HANDSHAKE_SECONDS if whole else OWN_SECONDS))
        else:
            self.start()

    def own_end(self, at):
        print('due', self.number, at, flush=True)

    def end(self, error=None):
        self.closed = True
        # Only a connection that the server ended counts as ended; any other failure leaves it as held.
        if error is None or isinstance(error, (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError)):
            print('ended', self.number, time.monotonic(), flush=True)

    def handshake(self):
        """Whether all this side had to send of the handshake so far went out."""
        step = time.monotonic()
        try:
            self.sock.do_handshake()
        except ssl.SSLWantReadError:
            return True
        except ssl.SSLWantWriteError:
            return False
        except OSError as error:
            self.end(error)
            return False
        self.handshaking = False
        self.own_end(min(self.began + HANDSHAKE_SECONDS, step + OWN_SECONDS))
        self.start()
        return True

    def start(self):
        self.asked = time.monotonic()
        whole = self.send(self.whole)
        self.due = time.monotonic()
        if not self.tls:
            own = self.asked + (KEEP_ALIVE_SECONDS if kind == 'second' else OWN_SECONDS)
            if not whole or self.due >= self.began + OWN_SECONDS:
                own = min(own, self.began + OWN_SECONDS)
            self.own_end(own)

    def send(self, data):
        """Whether all of data went out."""
        if not data:
            return False
        try:
            return self.sock.send(data) == len(data)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return False
        except OSError as error:
            self.end(error)
            return False

    def readable(self):
        if self.handshaking:
            self.handshake()
            return
        try:
            while True:
                got = self.sock.recv(65536)
                if not got:
                    self.end()
                    return
                self.awaiting_answer = False
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        except OSError as error:
            self.end(error)

    def tick(self, now):
        if self.closed or self.handshaking or self.awaiting_answer or now < self.due:
            return
        if kind == 'upload':
            self.send(b'u' * 8192)
            self.due = now + 0.1
        elif self.slow:
            first = kind == 'second' and len(self.slow) == len(head)
            sent = self.send(self.slow[:1])
            # A next request's first byte that came before the keep-alive wait could be over: its head time
            # begins with it.
            if first and sent and time.monotonic() < self.asked + KEEP_ALIVE_SECONDS:
                self.own_end(now + OWN_SECONDS)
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
            clients.append(Client(len(clients), port))
        except OSError:
            pass
print('holding', sum(not c.closed for c in clients), flush=True)
end = time.monotonic() + seconds
first_look = True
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
    if first_look:
        print('watching', flush=True)
        first_look = False
