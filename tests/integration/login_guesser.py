#!/usr/bin/python3
"""Guesses a password from many source addresses at once, as fast as the answers come:

    login_guesser.py SERVER SOURCES_FILE SECONDS THREADS NAME [snmp]

SOURCES_FILE holds one source address a line (each already on an interface); every attempt goes out from the next
one in turn. An attempt is a web login, or with "snmp" an SNMPv3 request of the user NAME (snmpget, one try of
one second). Each answer is sorted by what it says: "checked" (the password was looked at and found wrong),
"delayed" (the client was told to wait, or an SNMP request was not answered), anything else "other". Prints one
line "started" when the first attempt goes out, then at the end "checked SECOND..." (the second of each checked
attempt since the start), "delayed N" and "other N".
"""
import http.client
import itertools
import subprocess
import sys
import threading
import time

server, sources_file, seconds, threads, name = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
snmp = sys.argv[6:] == ["snmp"]
host = "[%s]" % server if ":" in server else server
sources = [line.strip() for line in open(sources_file) if line.strip()]
turn = itertools.count()
lock = threading.Lock()
checked, counts = [], {"delayed": 0, "other": 0}
start = time.monotonic()


def web_answer(source, number):
    body = "action=set&name=%s&pwd=guess%d" % (name, number)
    connection = http.client.HTTPConnection(server, 80, timeout=15, source_address=(source, 0))
    try:
        connection.request("POST", "/index.html", body, {
            "Content-Type": "application/x-www-form-urlencoded", "Origin": "http://" + host})
        page = connection.getresponse().read().decode("utf-8", "replace")
    except OSError:
        return "other"
    finally:
        connection.close()
    if "The password is incorrect." in page:
        return "checked"
    if "Too many failed logins." in page or "Passwords are being guessed from elsewhere" in page:
        return "delayed"
    return "other"


def snmp_answer(source, number):
    guess = "guess-%08d" % number
    run = subprocess.run(["snmpget", "-v", "3", "-l", "authPriv", "-u", name, "-a", "SHA", "-A", guess, "-x", "AES",
                          "-X", guess, "-t", "1", "-r", "0", "--clientaddr=" + source, server, ".1.3.6.1.2.1.1.5.0"],
                         capture_output=True, text=True)
    output = run.stdout + run.stderr
    if "Authentication failure" in output:
        return "checked"
    return "delayed" if "Timeout" in output else "other"


def attempt(number):
    answer = (snmp_answer if snmp else web_answer)(sources[number % len(sources)], number)
    with lock:
        if answer == "checked":
            checked.append(time.monotonic() - start)
        else:
            counts[answer] += 1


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
