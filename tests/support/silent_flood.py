"""Opens RATE connections a second to ADDRESS:PORT, each from the next of the SOURCE addresses in turn (the
sender's own address when none are given), holds each for SECONDS without sending a byte and then closes it, until
it is stopped. Prints "steady" once the first connection was closed after its time: from then on as many are held
at once as the rate and the time make.
    silent_flood.py ADDRESS PORT RATE SECONDS [SOURCE...]"""
import collections
import socket
import sys
import time

address, port, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
sources = sys.argv[5:] or [None]
held = collections.deque()
start = time.monotonic()
opened = 0
steady = False
while True:
    now = time.monotonic()
    while held and held[0][0] <= now:
        held.popleft()[1].close()
        if not steady:
            steady = True
            print('steady', flush=True)
    while start + opened / rate <= now:
        s = socket.socket()
        s.setblocking(False)
        source = sources[opened % len(sources)]
        try:
            if source:
                s.bind((source, 0))
            s.connect((address, port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            s = None
        if s:
            held.append((now + seconds, s))
        opened += 1
    next_open = start + opened / rate
    next_close = held[0][0] if held else next_open
    time.sleep(max(0.0, min(next_open, next_close) - time.monotonic()))
