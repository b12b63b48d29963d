#!/usr/bin/python3
"""Guesses the administrator's password from many source addresses at once, as fast as the answers come:

    login_guesser.py SERVER SOURCES_FILE SECONDS THREADS NAME

SOURCES_FILE holds one source address a line (each already on an interface); every attempt goes out from the next
one in turn. Each answer is sorted by what the login page says: "checked" (the password was looked at and found
wrong), "delayed" (the client was told to wait), anything else "other". Prints one line "started" when the first
attempt goes out, then at the end "checked SECOND..." (the second of each checked attempt since the start),
"delayed N" and "other N".
"""
import http.client
import itertools
import sys
import threading
import time

server, sources_file, seconds, threads, name = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sources = [line.strip() for line in open(sources_file) if line.strip()]
turn = itertools.count()
lock = threading.Lock()
checked, counts = [], {"delayed": 0, "other": 0}
start = time.monotonic()


def attempt(number):
    source = sources[number % len(sources)]
    body = "action=set&name=%s&pwd=guess%d" % (name, number)
    connection = http.client.HTTPConnection(server, 80, timeout=15, source_address=(source, 0))
    try:
        connection.request("POST", "/index.html", body, {
            "Content-Type": "application/x-www-form-urlencoded", "Origin": "http://" + server})
        page = connection.getresponse().read().decode("utf-8", "replace")
    except OSError:
        page = ""
    finally:
        connection.close()
    with lock:
        if "The password is incorrect." in page:
            checked.append(time.monotonic() - start)
        elif "Too many failed logins." in page:
            counts["delayed"] += 1
        else:
            counts["other"] += 1


def guess():
    while time.monotonic() - start < seconds:
        attempt(next(turn))


print("started", flush=True)
workers = [threading.Thread(target=guess) for _ in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print("checked " + " ".join("%.2f" % at for at in sorted(checked)))
print("delayed %d" % counts["delayed"])
print("other %d" % counts["other"], flush=True)
