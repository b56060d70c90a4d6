"""Logging in to the web HMI server from a peer namespace: Digest with curl and with a client
written here (hashlib), replayed nonce counts and old nonces, Basic refused over HTTP and taken
over HTTPS, and a session: created with an RSA-encrypted key, its signed header accepted, replayed
and old client nonces refused, logout and deletion, and expiry after the connection time-out."""

import hashlib
import os
import re
import secrets
import unittest

import test_web
from plcsys import wait_for
from test_web import CONTROLLER, PASSWORD, USER

DIGEST_CONFIG = "KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Digest\r\n"
BASIC_CONFIG = "KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Basic\r\n"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_reply(data):
    text = data.decode("latin-1")
    head, _, body = text.partition("\r\n\r\n")
    lines = head.split("\r\n")
    return lines[0], lines[1:], body


class DigestClient:
    """HTTP Digest over raw HTTP/1.0 requests, one connection each, with the nonce count kept."""

    def __init__(self, w, user=USER, password=PASSWORD, realm="tarVI"):
        self.w, self.user, self.password, self.realm = w, user, password, realm
        self.nonce, self.nc = None, 0

    def send(self, raw):
        s = self.w.peer.connect(CONTROLLER, 80, timeout=20)
        try:
            s.sendall(raw)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return parse_reply(data)
                data += chunk
        finally:
            s.close()

    def challenge(self, path="/"):
        status, headers, _ = self.send(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        return status, self.take_nonce(headers)

    def take_nonce(self, headers):
        for h in headers:
            m = re.match(r'WWW-Authenticate: Digest .*nonce="([0-9a-f]{32})"', h)
            if m:
                self.nonce, self.nc = m.group(1), 0
                return h
        return None

    def authorization(self, method, uri, nc=None):
        nc = self.nc if nc is None else nc
        cnonce = secrets.token_hex(8)
        ha1 = md5(f"{self.user}:{self.realm}:{self.password}")
        ha2 = md5(f"{method}:{uri}")
        response = md5(f"{ha1}:{self.nonce}:{nc:08x}:{cnonce}:auth:{ha2}")
        return (f'Digest username="{self.user}", realm="{self.realm}", nonce="{self.nonce}", uri="{uri}", '
                f'algorithm=MD5, response="{response}", qop=auth, nc={nc:08x}, cnonce="{cnonce}"')

    def raw(self, method, path, body=b"", headers=(), nc=None):
        auth = self.authorization(method, path, nc)
        extra = "".join(h + "\r\n" for h in headers)
        head = (f"{method} {path} HTTP/1.0\r\nAuthorization: {auth}\r\n{extra}"
                f"Content-Length: {len(body)}\r\n\r\n")
        return head.encode() + body

    def request(self, method, path, body=b"", headers=()):
        """Signed with the next count; one retry with a fresh nonce when told the old is stale."""
        if self.nonce is None:
            self.challenge()
        for _ in range(2):
            self.nc += 1
            status, hdrs, text = self.send(self.raw(method, path, body, headers))
            if not status.startswith("HTTP/1.0 401") or not any('stale="true"' in h for h in hdrs):
                return status, hdrs, text
            self.take_nonce(hdrs)
        return status, hdrs, text


def rsa_encrypt_hex(text, modulus_hex, exponent_hex):
    """PKCS#1 v1.5 encryption (block type 2) with the server's public key, as hexadecimal."""
    n, e = int(modulus_hex, 16), int(exponent_hex, 16)
    k = (n.bit_length() + 7) // 8
    m = text.encode()
    pad = b""
    while len(pad) < k - 3 - len(m):
        pad += bytes(b for b in os.urandom(k) if b)
    block = b"\x00\x02" + pad[:k - 3 - len(m)] + b"\x00" + m
    return pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big").hex()


class Session:
    """A session of the JSON interface: its id, key and client-nonce counter."""

    def __init__(self, client):
        self.client = client
        status, _, info = client.request("POST", "/tarVI/?info")
        assert status == "HTTP/1.0 200 OK", (status, info)
        modulus = re.search(r'"encryptionmodulus":"([0-9a-fA-F]+)"', info).group(1)
        exponent = re.search(r'"encryptionexponent":"([0-9a-fA-F]+)"', info).group(1)
        self.key = secrets.token_hex(16)
        body = f"timeout=30&cipher={rsa_encrypt_hex(self.key, modulus, exponent)}".encode()
        status, _, text = client.request("POST", "/tarVI/?createsession", body)
        m = re.fullmatch(r'\{"sessionid":"([0-9a-f]{8})"\}', text)
        assert m, (status, text)
        self.id = m.group(1)
        self.cnonce = 0

    def header(self, cnonce=None, key=None):
        if cnonce is None:
            self.cnonce += 1
            cnonce = self.cnonce
        digest = md5(f"{self.id}:{key or self.key}:{cnonce}")
        return f'X-TarVI: sessionid="{self.id}", cnonce="{cnonce}", digest="{digest}"'

    def call(self, method, cnonce=None, key=None, body=b""):
        _, _, text = self.client.request("POST", f"/tarVI/?{method}", body, [self.header(cnonce, key)])
        return text


def error(code, text):
    return '{"error":%d,"errorstring":"%s"}' % (code, text)


class DigestLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = test_web.WebServer(cls, config=DIGEST_CONFIG, users=((USER, PASSWORD, 3), ("viewer", "look", 0)))

    @classmethod
    def addCleanup(cls, fn, *args):  # class-wide resources
        cls.addClassCleanup(fn, *args)

    def setUp(self):
        self.assertTrue(self.w.serving("http", "--digest"), self.w.c.stdout())

    def test_curl_digest_and_refusals(self):
        head, body = self.w.head_and_body("/", "--digest")
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 200 OK")
        self.assertIn("Plant overview", body)
        head, body = self.w.head_and_body("/", login=None)
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 401 Authorization Required")
        self.assertRegex(head, r'WWW-Authenticate: Digest realm="tarVI", domain="/", nonce="[0-9a-f]{32}", '
                               r'algorithm=MD5, qop="auth"\r\n')
        self.assertNotIn("Plant overview", body)
        for login in ((USER, "wrong"), ("nobody", PASSWORD)):
            head, _ = self.w.head_and_body("/", "--digest", login=login)
            self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 401 Authorization Required", login)
        # Basic is no way in while Digest is configured.
        head, _ = self.w.head_and_body("/", "--basic")
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 401 Authorization Required")
        # POSTs pass the same check before any method runs.
        r = self.w.curl("-d", "a=1", f"http://{CONTROLLER}/tarVI/?info", login=None)
        self.assertNotIn("loginmethod", r.stdout)
        r = self.w.curl("--digest", "-d", "a=1", f"http://{CONTROLLER}/tarVI/?info")
        self.assertIn('"loginmethod":"http"', r.stdout)

    def test_nonce_counts_and_stale_nonces(self):
        c = DigestClient(self.w)
        status, challenge = c.challenge()
        self.assertEqual(status, "HTTP/1.0 401 Authorization Required")
        c.nc = 1
        first = c.raw("GET", "/style.css")
        status, _, body = c.send(first)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, "h1 { color: green; }")
        status, headers, _ = c.send(first)
        self.assertEqual(status, "HTTP/1.0 401 Authorization Required", "the same request again is a replay")
        self.assertTrue(any('stale="true"' in h for h in headers), headers)
        status, _, _ = c.send(c.raw("GET", "/style.css", nc=5))
        self.assertEqual(status, "HTTP/1.0 200 OK", "the count may rise by more than one")
        status, _, _ = c.send(c.raw("GET", "/style.css", nc=3))
        self.assertEqual(status, "HTTP/1.0 401 Authorization Required", "but never fall")
        # Challenges to others take nothing from a nonce in use: after many of them its next
        # count is served. Its replay gets a new challenge, marked stale, so that a browser takes
        # it without asking its user again.
        old = c.nonce
        other = DigestClient(self.w)
        for _ in range(70):
            other.challenge()
        c.nonce, c.nc = old, 10
        status, headers, _ = c.send(c.raw("GET", "/style.css"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        status, headers, _ = c.send(c.raw("GET", "/style.css"))
        self.assertEqual(status, "HTTP/1.0 401 Authorization Required")
        stale = [h for h in headers if 'stale="true"' in h]
        self.assertTrue(stale, headers)
        self.assertNotIn(old, stale[0], "a new nonce comes with it")
        status, _, _ = c.request("GET", "/style.css")
        self.assertEqual(status, "HTTP/1.0 200 OK", "the fresh nonce works")
        # A forged nonce is refused, not stale.
        c.nonce = old[:-1] + ("0" if old[-1] != "0" else "1")
        status, headers, _ = c.send(c.raw("GET", "/style.css", nc=1))
        self.assertEqual(status, "HTTP/1.0 401 Authorization Required")
        self.assertFalse(any('stale="true"' in h for h in headers))

    def test_session_signed_header_replay_and_logout(self):
        c = DigestClient(self.w)
        s = Session(c)
        self.assertEqual(s.call("logout"), "{}", "a signed request of the session is served")
        self.assertEqual(s.call("logout"), "{}")
        self.assertEqual(s.call("logout", cnonce=s.cnonce), error(462, "The nonce was already used - reply attack?"))
        self.assertEqual(s.call("logout", cnonce=s.cnonce - 1), error(462, "The nonce was already used - reply attack?"))
        self.assertEqual(s.call("logout", cnonce=-1), error(462, "The nonce was already used - reply attack?"))
        s.cnonce += 20
        self.assertEqual(s.call("logout"), "{}")
        self.assertEqual(s.call("logout", cnonce=s.cnonce - 9), error(462, "The nonce was already used - reply attack?"),
                         "too far behind")
        self.assertEqual(s.call("logout", cnonce=s.cnonce - 3), "{}", "a late request within the window, once")
        self.assertEqual(s.call("logout", cnonce=s.cnonce - 3), error(462, "The nonce was already used - reply attack?"))
        self.assertEqual(s.call("logout", key="guessed"), error(403, "Digest check failed"))
        self.assertEqual(s.call("read"), '{"result":[]}', "the session passed; a read of nothing answers nothing")
        # Without the header a method that needs a session is refused.
        _, _, text = c.request("POST", "/tarVI/?logout")
        self.assertEqual(text, error(454, "X-TarVI is missing"))
        # Another user's session is its own; deleting one ends it.
        other = Session(DigestClient(self.w, "viewer", "look"))
        self.assertNotEqual(other.id, s.id)
        self.assertEqual(s.call("deletesession"), "{}")
        self.assertEqual(s.call("logout"), error(451, "Requested session was not found"))
        self.assertEqual(other.call("logout"), "{}")
        self.assertEqual(other.call("deletesession"), "{}")

    def test_session_table_is_bounded(self):
        c = DigestClient(self.w)
        sessions = [Session(c) for _ in range(4)]
        _, _, text = c.request("POST", "/tarVI/?createsession", b"timeout=30&cipher=00")
        self.assertEqual(text, error(450, "Too many active sessions"))
        for s in sessions:
            self.assertEqual(s.call("deletesession"), "{}")


class SessionExpiryTest(unittest.TestCase):
    def test_session_expires_after_the_connection_time_out(self):
        w = test_web.WebServer(self, config="KeepAlive:3\r\nAuthentication:Digest\r\n")
        self.assertTrue(w.serving("http", "--digest"), w.c.stdout())
        s = Session(DigestClient(w))
        self.assertTrue(wait_for(lambda: f"Expiring session {s.id} due to connection timeout" in w.c.stdout(), 30, 0.2),
                        w.c.stdout())
        self.assertEqual(s.call("logout"), error(451, "Requested session was not found"))


class BasicLoginTest(unittest.TestCase):
    def test_basic_refused_over_http_and_taken_over_https(self):
        w = test_web.WebServer(self, config=BASIC_CONFIG)
        self.assertTrue(w.serving("https", "--basic"), w.c.stdout())
        head, body = w.head_and_body("/", "--basic")
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 403 Forbidden - Basic authentication needs HTTPS")
        self.assertNotIn("WWW-Authenticate", head, "no browser is asked for a password in clear")
        self.assertNotIn("Plant overview", body)
        head, body = w.head_and_body("/", "--basic", scheme="https")
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 200 OK")
        self.assertIn("Plant overview", body)
        head, _ = w.head_and_body("/", scheme="https", login=None)
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 401 Authorization Required")
        self.assertIn('WWW-Authenticate: Basic realm="tarVI"\r\n', head)
        head, _ = w.head_and_body("/", "--basic", scheme="https", login=(USER, "wrong"))
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 401 Authorization Required")


if __name__ == "__main__":
    unittest.main()
