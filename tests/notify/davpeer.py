#!/usr/bin/python3
"""A scripted HTTP server for the WebDAV client's tests.

davpeer.py ADDRESS PORT LOG REPLY...

Answers the requests of all connections, in the order they come, with the scripted replies: "409" answers with that
status, "207:close" adds "Connection: close" and closes the connection after the reply, "silent" never answers,
"headerflood" sends a status line and then a header that never ends, "trickle" sends "HTTP/1.1 207" and then a
byte every 2 s until the client goes, "drop" closes the connection without an answer. Once the replies are used up
every request gets 500; with "cycle" as the first reply they begin again instead. Writes "CONN n" for each
connection and "METHOD PATH LENGTH" for each request (LENGTH: the body bytes that came) to LOG.
"""
import socket
import sys
import time


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, pending
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            break
        rest += data
    body, pending = rest[:length], rest[length:]
    return (lines[0], body), pending


def main():
    address, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    replies = sys.argv[4:]
    cycle = replies[:1] == ["cycle"]
    if cycle:
        replies = replies[1:]
    answered = 0
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(4)
    log = open(log_path, "a", buffering=1)
    connections = 0
    while True:
        conn, _ = server.accept()
        connections += 1
        log.write("CONN %d\n" % connections)
        pending = b""
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                break
            line, body = request
            method, path = (line.split(" ") + ["", ""])[:2]
            log.write("%s %s %d\n" % (method, path, len(body)))
            if cycle:
                reply = replies[answered % len(replies)]
            else:
                reply = replies.pop(0) if replies else "500"
            answered += 1
            if reply == "silent":
                continue
            if reply == "drop":
                break
            if reply == "trickle":
                try:
                    conn.sendall(b"HTTP/1.1 207")
                    while True:
                        time.sleep(2)
                        conn.sendall(b" ")
                except OSError:
                    pass
                break
            if reply == "headerflood":
                try:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Endless: ")
                    for _ in range(256):
                        conn.sendall(b"a" * 4096)
                except OSError:
                    pass
                break
            status, _, flag = reply.partition(":")
            answer = "HTTP/1.1 %s Scripted\r\nContent-Length: 0\r\n" % status
            if flag == "close":
                answer += "Connection: close\r\n"
            conn.sendall((answer + "\r\n").encode())
            if flag == "close":
                break
        conn.close()


if __name__ == "__main__":
    main()
