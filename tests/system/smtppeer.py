"""Mail server peer of the e-mail tests, run by Debian's interpreter in the peer namespace:
aiosmtpd on ADDRESS port 25 (plain), 587 (STARTTLS offered and required, AUTH after it) and
2587 (the same with AUTH PLAIN only), and a listener on 2525 that never says a word. Every
EHLO, STARTTLS, AUTH and message goes as a JSON line into OUTDIR/events; messages are stored
as OUTDIR/msg-N.eml. A recipient starting with "nobody@" is refused with 550, a message whose
content holds "REFUSE-ME" with 554. OUTDIR/ready appears once everything listens.

usage: smtppeer.py ADDRESS OUTDIR CERT KEY USER PASSWORD"""

import json
import os
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

address, outdir, cert, key, user, password = sys.argv[1:7]
lock = threading.Lock()
count = [0]


def log(**event):
    event["time"] = time.monotonic()
    with lock, open(os.path.join(outdir, "events"), "a") as f:
        f.write(json.dumps(event) + "\n")


class Handler:
    def __init__(self, port):
        self.port = port

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        log(event="ehlo", port=self.port, name=hostname, tls=session.ssl is not None)
        return responses

    async def handle_STARTTLS(self, server, session, envelope):
        log(event="starttls", port=self.port)
        return True

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody@"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if b"REFUSE-ME" in envelope.original_content:
            log(event="refused", port=self.port)
            return "554 5.6.0 message refused"
        with lock:
            count[0] += 1
            path = os.path.join(outdir, "msg-%d.eml" % count[0])
        with open(path, "wb") as f:
            f.write(envelope.original_content)
        log(event="message", port=self.port, file=path, sender=envelope.mail_from, to=envelope.rcpt_tos,
            tls=session.ssl is not None, authenticated=bool(session.authenticated))
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    log(event="auth", mechanism=mechanism, ok=ok, login=auth_data.login.decode("latin-1"), tls=session.ssl is not None)
    return AuthResult(success=ok)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
servers = [
    Controller(Handler(25), hostname=address, port=25),
    Controller(Handler(587), hostname=address, port=587, tls_context=context, require_starttls=True,
               authenticator=authenticator, auth_require_tls=True),
    Controller(Handler(2587), hostname=address, port=2587, tls_context=context, require_starttls=True,
               authenticator=authenticator, auth_require_tls=True, auth_exclude_mechanism=["LOGIN"]),
]
for s in servers:
    s.start()
silent = socket.socket()
silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
silent.bind((address, 2525))
silent.listen(8)
open(os.path.join(outdir, "ready"), "w").close()
threading.Event().wait()
