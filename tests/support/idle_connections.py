"""Opens COUNT connections to each of the web server's ports 80 and 443 of ADDRESS, sends nothing on them and
holds them for SECONDS: idle peers for the web server's request bound."""
import socket
import sys
import time

address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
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
print('holding', len(held), flush=True)
time.sleep(seconds)
