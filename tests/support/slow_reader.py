"""Asks the web server of ADDRESS for PATH COUNT times on one connection (pipelined, the last asking to close) over
SCHEME ("http" or "https") and takes the answers slowly: a receive buffer as small as the kernel allows, the
smallest segments, one byte a second for SLOW seconds; then it reads as fast as it can until the server ends the
connection. Prints "answers K of COUNT, BYTES bytes, ended" once a read returns the end or an error, or "..., silent"
when nothing more came for 20 s (the connection still open), and stops."""
import socket
import ssl
import sys
import time

address, scheme, path, count, slow = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])

sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 88)
sock.settimeout(10)
sock.connect((address, 443 if scheme == 'https' else 80))
if scheme == 'https':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sock = context.wrap_socket(sock)

requests = b''
for i in range(count):
    mode = 'close' if i == count - 1 else 'keep-alive'
    requests += ('GET %s HTTP/1.1\r\nHost: %s\r\nConnection: %s\r\n\r\n' % (path, address, mode)).encode()
sock.sendall(requests)
print('sent', count, flush=True)

received = b''
ended = False
end = time.monotonic() + slow
sock.settimeout(1)
while not ended and time.monotonic() < end:
    started = time.monotonic()
    try:
        got = sock.recv(1)
        if not got:
            ended = True
        received += got
    except socket.timeout:
        pass
    except OSError:
        ended = True
    time.sleep(max(0.0, 1 - (time.monotonic() - started)))
print('read slowly', len(received), flush=True)

sock.settimeout(20)
while not ended:
    try:
        got = sock.recv(65536)
    except socket.timeout:
        break
    except OSError:
        ended = True
        break
    if not got:
        ended = True
    received += got


def whole_answers(data):
    answers = 0
    while True:
        head_end = data.find(b'\r\n\r\n')
        if head_end < 0:
            return answers
        length = 0
        for line in data[:head_end].split(b'\r\n'):
            name, _, value = line.partition(b':')
            if name.strip().lower() == b'content-length':
                length = int(value.strip())
        if len(data) < head_end + 4 + length:
            return answers
        answers += 1
        data = data[head_end + 4 + length:]


print('answers %d of %d, %d bytes, %s' % (whole_answers(received), count, len(received),
                                          'ended' if ended else 'silent'), flush=True)
