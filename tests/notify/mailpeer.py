"""Mail servers for the mail client's tests, run in the peers' namespace with Debian's python3.

  mailpeer.py smtp HOST PORT OUTDIR [--tls CERT KEY] [--starttls CERT KEY] [--auth USER PASSWORD] [--unknown ADDRESS]
      aiosmtpd; each accepted mail goes to OUTDIR/mailN.eml (the DATA content exactly as received) and
      OUTDIR/mailN.env (envelope sender, recipients joined by ",", whether the session authenticated). Every RCPT
      address is logged to OUTDIR/rcpt.log; those given with --unknown are refused with 550.
  mailpeer.py script HOST PORT STEPSFILE LOGFILE [CERT KEY]
      One connection after another, each played from the JSON steps: ["send", text], ["expect", prefix] (reads a
      line, logged, and fails the script when it does not start so), ["read"] (a line, logged), ["until", line]
      (reads lines, logged, up to that line), ["flood", text] (sends it until the client goes), ["stall"] (reads
      and logs until the client goes), ["tls"] (server handshake), ["close"].
"""
import asyncio
import json
import os
import socket
import ssl
import sys


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def run_smtp(args):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    host, port, outdir = args[0], int(args[1]), args[2]
    options = args[3:]
    tls = starttls = auth = None
    unknown = set()
    while options:
        if options[0] == "--unknown":
            unknown.add(options[1].lower())
            options = options[2:]
            continue
        if options[0] == "--tls":
            tls = tls_context(options[1], options[2])
        elif options[0] == "--starttls":
            starttls = tls_context(options[1], options[2])
        elif options[0] == "--auth":
            auth = (options[1].encode(), options[2].encode())
        options = options[3:]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            with open(os.path.join(outdir, "rcpt.log"), "a") as f:
                f.write(address + "\n")
            if address.lower() in unknown:
                return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            count = len([n for n in os.listdir(outdir) if n.endswith(".eml")])
            path = os.path.join(outdir, "mail%d" % count)
            with open(path + ".env", "w") as f:
                f.write("%s\n%s\n%s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos), bool(session.authenticated)))
            with open(path + ".tmp", "wb") as f:
                f.write(envelope.original_content)
            os.rename(path + ".tmp", path + ".eml")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and (data.login, data.password) == auth
        return AuthResult(success=ok)

    def factory():
        kwargs = dict(tls_context=starttls, require_starttls=False)
        if auth:
            kwargs.update(authenticator=authenticator, auth_require_tls=False)
        return SMTP(Handler(), **kwargs)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(loop.create_server(factory, host, port, ssl=tls))
    loop.run_forever()


def run_script(args):
    host, port, steps_file, log_file = args[0], int(args[1]), args[2], args[3]
    context = tls_context(args[4], args[5]) if len(args) >= 6 else None
    with open(steps_file) as f:
        steps = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(4)
    log = open(log_file, "a", buffering=1)
    while True:
        conn, _ = listener.accept()
        stream = conn.makefile("rwb", buffering=0)
        log.write("CONNECT\n")
        try:
            for step in steps:
                if step[0] == "send":
                    stream.write(step[1].encode())
                elif step[0] in ("expect", "read"):
                    line = stream.readline().decode(errors="replace")
                    log.write("< " + line.rstrip("\r\n") + "\n")
                    if step[0] == "expect" and not line.startswith(step[1]):
                        log.write("MISMATCH\n")
                        break
                elif step[0] == "until":
                    while True:
                        line = stream.readline()
                        if not line:
                            break
                        text = line.decode(errors="replace").rstrip("\r\n")
                        log.write("< " + text + "\n")
                        if text == step[1]:
                            break
                elif step[0] == "flood":
                    # The same text again and again until the client goes.
                    conn.settimeout(10)
                    try:
                        while True:
                            conn.sendall(step[1].encode())
                    except OSError:
                        log.write("FLOOD ENDED\n")
                elif step[0] == "stall":
                    while True:
                        line = stream.readline()
                        if not line:
                            break
                        log.write("< " + line.decode(errors="replace").rstrip("\r\n") + "\n")
                elif step[0] == "tls":
                    conn = context.wrap_socket(conn, server_side=True)
                    stream = conn.makefile("rwb", buffering=0)
                elif step[0] == "close":
                    break
        except (OSError, ssl.SSLError) as error:
            log.write("ERROR %s\n" % error)
        log.write("END\n")
        try:
            conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    {"smtp": run_smtp, "script": run_script}[sys.argv[1]](sys.argv[2:])
