"""The web HMI server end to end: the controller serves pages from its SD card to curl in a peer
namespace over HTTP and HTTPS (a certificate made by openssl, the handshake checked with
`openssl s_client`), refuses traversal, keeps its limits, and is held up neither by clients that
send half a request and wait nor by silent ones. Without a usable "server.pem" it serves HTTP and
refuses HTTPS. A file holding a private key is never served; HTTPS clients that close without a
close notice leave no log line; a client that reads no replies and a flood of connections leave
the controller's descriptors bounded (counted in /proc) while others and Modbus are served."""

import base64
import gzip
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import enetcfg  # noqa: E402
import plcprog  # noqa: E402

CONTROLLER = "198.18.20.10"
# Options word of the interface: bit 8 set leaves the controller's own HTTP server off, so the
# web HMI server owns HTTP.
HTTP_OFF = 1 << 8
PEER = "198.18.20.2"
BIG = os.urandom(3 * 1024 * 1024 + 17)
# The pages are served to logged-in users only: one user, logging in by Basic, which the
# configuration allows over plain HTTP too so that raw requests can carry it.
USER, PASSWORD = "operator", "secret"
BASIC = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
PAGES_CONFIG = "KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Basic\r\nBasicOverHTTP:Allow\r\n"


def security_cfg(users, realm="tarVI"):
    """The realm line and one record per (name, password, highest right)."""
    lines = [realm + "\r\n"]
    for name, password, right in users:
        digest = hashlib.md5(f"{name}:{realm}:{password}".encode()).hexdigest()
        lines.append(f"{name};{digest};Right0;Right{right}\n")
    return "".join(lines)


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


def make_card(pem="good", config=PAGES_CONFIG, users=((USER, PASSWORD, 3),)):
    """A card's files: pages, configuration, users and, by `pem`, a good, a bad or no server.pem."""
    card = tempfile.mkdtemp(prefix="web-card-")
    www = os.path.join(card, "tarVI", "wwwroot")
    os.makedirs(os.path.join(www, "sub"))
    os.makedirs(os.path.join(card, "tarVI", "config"))
    files = {
        "index.html": b"<!DOCTYPE html><html><body><h1>Plant overview</h1></body></html>",
        "sub/index.htm": b"sub index",
        "style.css": b"h1 { color: green; }",
        "logo.JPG": b"\xff\xd8\xff\xe0jpeg",
        "data.bin": b"\x00\x01\x02",
        "big.bin": BIG,
    }
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    with open(os.path.join(www, "app.js"), "wb") as f:
        f.write(gzip.compress(b"console.log('zipped');"))
    with open(os.path.join(card, "tarVI", "config", "tarVIGlobal.cfg"), "w", newline="") as f:
        f.write(config)
    with open(os.path.join(card, "tarVI", "config", "security.cfg"), "w", newline="") as f:
        f.write(security_cfg(users))
    pem_path = os.path.join(card, "server.pem")
    if pem == "good":
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem_path,
                        "-out", pem_path + ".crt", "-days", "2", "-subj", "/CN=plc-web-test"],
                       check=True, capture_output=True)
        with open(pem_path, "ab") as f, open(pem_path + ".crt", "rb") as c:
            f.write(c.read())
        os.unlink(pem_path + ".crt")
        # A copy among the pages, as a careless upload would leave it.
        os.makedirs(os.path.join(www, "keys"))
        shutil.copy(pem_path, os.path.join(www, "keys", "server.pem"))
    elif pem == "bad":
        with open(pem_path, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n")
    return card


def configure_with(card, sections=()):
    def configure(root):
        netlab.store_ethernet_config(root, [netlab.static_interface(CONTROLLER, options=HTTP_OFF,
                                                                    sections=sections)])
        board(root, "media", "insert", "sd", "--from", card)
    return configure


class WebServer:
    """A controller with a card in its own namespace, a peer namespace, the controller in run mode."""

    def __init__(self, test, pem="good", sections=(), prefix="w2", **card):
        self.card = make_card(pem, **card)
        test.addCleanup(shutil.rmtree, self.card, True)
        self.peer = netlab.PeerNamespace()
        test.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, prefix, setup=configure_with(self.card, sections))
        test.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER}/24 dev {self.c.peer_if('eth0')}")
        if not wait_for(self.c.ping, 20, 0.1):
            raise RuntimeError("controller does not answer: " + self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=5.0)
        test.addCleanup(self.tool.close)
        self.tool.set_mode(2)

    def run(self, argv, timeout=30):
        """A command in the peer namespace; its output as bytes taken one for one (CR LF kept)."""
        r = subprocess.run(self.peer.command(argv), capture_output=True, timeout=timeout)
        r.stdout = r.stdout.decode("latin-1")
        r.stderr = r.stderr.decode("latin-1")
        return r

    def curl(self, *args, timeout=30, login=(USER, PASSWORD)):
        user = ["-u", f"{login[0]}:{login[1]}"] if login else []
        return self.run(["curl", "-s", "-S", "--max-time", "20", *user, *args], timeout=timeout)

    def head_and_body(self, path, *args, scheme="http", login=(USER, PASSWORD)):
        user = ["-u", f"{login[0]}:{login[1]}"] if login else []
        r = self.run(["curl", "-s", "-S", "--max-time", "20", "-k", "-D", "/dev/stderr", "-o", "/dev/stdout",
                      *user, *args, f"{scheme}://{CONTROLLER}{path}"])
        # A login by Digest dumps the challenge's header first: the last reply's header counts.
        heads = re.findall(r"HTTP/1\.\d [^\r]*\r\n(?:[^\r]+\r\n)*", r.stderr)
        return (heads[-1] + "\r\n" if heads else r.stderr), r.stdout

    def serving(self, scheme="http", *args, login=(USER, PASSWORD)):
        """Waits until the pages themselves are served (the server started and saw run mode)."""
        return wait_for(lambda: "200 OK" in self.head_and_body("/", *args, scheme=scheme, login=login)[0]
                        .split("\r\n")[0], 60, 0.5)


class WebPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = WebServer(cls)

    @classmethod
    def addCleanup(cls, fn, *args):  # class-wide resources
        cls.addClassCleanup(fn, *args)

    def status(self, head):
        return head.split("\r\n")[0]

    def test_pages_index_files_types_and_gzip(self):
        self.assertTrue(self.w.serving(), self.w.c.stdout())
        head, body = self.w.head_and_body("/")
        self.assertEqual(self.status(head), "HTTP/1.0 200 OK")
        self.assertIn("Content-Type: text/html\r\n", head)
        self.assertIn("Plant overview", body)
        self.assertIn("Server: ", head)
        head, body = self.w.head_and_body("/sub/")
        self.assertEqual(body, "sub index")
        for path, mime in (("/style.css", "text/css"), ("/logo.JPG", "image/jpeg"),
                           ("/data.bin", "application/octet-stream")):
            head, _ = self.w.head_and_body(path)
            self.assertIn(f"Content-Type: {mime}\r\n", head, path)
        # HEAD: the same headers, no body.
        get_head, _ = self.w.head_and_body("/style.css")
        r = self.w.curl("-I", f"http://{CONTROLLER}/style.css")
        self.assertEqual(self.status(r.stdout), "HTTP/1.0 200 OK")
        self.assertIn("Content-Length: 20\r\n", r.stdout)
        self.assertIn("Content-Length: 20\r\n", get_head)
        # gzip-stored script: served to a client that accepts gzip, 406 to one that does not.
        r = self.w.run(["curl", "-s", "-u", f"{USER}:{PASSWORD}", "--compressed", f"http://{CONTROLLER}/app.js"])
        self.assertEqual(r.stdout, "console.log('zipped');")
        head, _ = self.w.head_and_body("/app.js", "-H", "Accept-Encoding: gzip")
        self.assertIn("Content-Encoding: gzip\r\n", head)
        head, body = self.w.head_and_body("/app.js")
        self.assertEqual(self.status(head), "HTTP/1.0 406 Not acceptable (gzip)")
        head, _ = self.w.head_and_body("/missing.html")
        self.assertEqual(self.status(head), "HTTP/1.0 404 Not Found")

    def test_traversal_refused(self):
        self.assertTrue(self.w.serving(), self.w.c.stdout())
        for path in ("/../server.pem", "/sub/../../server.pem", "/sub%2F..%2F..%2Fserver.pem",
                     "/%2e%2e/server.pem", "/sub/%2E%2E"):
            head, body = self.w.head_and_body(path, "--path-as-is")
            self.assertEqual(self.status(head), "HTTP/1.0 403 Forbidden - no .. allowed", path)
            self.assertNotIn("PRIVATE KEY", body)

    def test_post_routing(self):
        self.assertTrue(self.w.serving(), self.w.c.stdout())
        r = self.w.curl("-d", "a=1", f"http://{CONTROLLER}/tarVI/?read")
        self.assertEqual(r.stdout, '{"error":454,"errorstring":"X-TarVI is missing"}')
        r = self.w.curl("-d", "a=1", f"http://{CONTROLLER}/tarVI/?info")
        self.assertTrue(r.stdout.startswith('{"loginmethod":"http","encryptionmodulus":"'), r.stdout)
        head, _ = self.w.head_and_body("/tarVI/", "-d", "a=1")
        self.assertEqual(self.status(head), "HTTP/1.0 404 Not found")

    def test_https_checked_with_s_client(self):
        self.assertTrue(self.w.serving("https"), self.w.c.stdout())
        p = self.w.peer.popen(["openssl", "s_client", "-connect", f"{CONTROLLER}:443", "-ign_eof"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = p.communicate(f"GET /style.css HTTP/1.0\r\nAuthorization: {BASIC}\r\n\r\n".encode(), timeout=30)
        text = out.decode(errors="replace")
        self.assertIn("subject=CN = plc-web-test", text)
        self.assertIn("HTTP/1.0 200 OK", text)
        self.assertIn("h1 { color: green; }", text)
        head, body = self.w.head_and_body("/", scheme="https")
        self.assertIn("Plant overview", body)

    def test_key_file_never_served(self):
        self.assertTrue(self.w.serving("https"), self.w.c.stdout())
        for scheme in ("http", "https"):
            head, body = self.w.head_and_body("/keys/server.pem", scheme=scheme)
            self.assertEqual(self.status(head), "HTTP/1.0 404 Not Found", scheme)
            self.assertNotIn("PRIVATE KEY", body)

    def test_https_close_without_notice_is_quiet(self):
        self.assertTrue(self.w.serving("https"), self.w.c.stdout())
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for _ in range(5):
            s = ctx.wrap_socket(self.w.peer.connect(CONTROLLER, 443, timeout=20), suppress_ragged_eofs=True)
            s.sendall(f"GET /style.css HTTP/1.0\r\nAuthorization: {BASIC}\r\n\r\n".encode())
            got = b""
            while chunk := s.recv(4096):
                got += chunk
            self.assertIn(b"200 OK", got)
            s.close()  # the TCP connection ends without a TLS close notice
        # A real failure is still logged: plain text on the HTTPS port, after the closes above.
        raw = self.w.peer.connect(CONTROLLER, 443, timeout=20)
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            raw.recv(100)
        except OSError:
            pass
        raw.close()
        self.assertTrue(wait_for(lambda: "SSL read problem: -1" in self.w.c.stdout(), 20, 0.1), self.w.c.stdout())
        self.assertNotIn("SSL read problem: 0, ", self.w.c.stdout())

    def test_big_file_and_limits(self):
        self.assertTrue(self.w.serving(), self.w.c.stdout())
        fetch = f"curl -s -u {USER}:{PASSWORD} --max-time 60 http://{CONTROLLER}/big.bin | sha256sum"
        r = self.w.peer.run(["sh", "-c", fetch],
                            check=False, timeout=90)
        self.assertEqual(r.stdout.split()[0], hashlib.sha256(BIG).hexdigest())
        # A body of 128 KiB is taken; a declared length above it closes the connection unanswered.
        body = os.path.join(self.w.card, "body")
        with open(body, "wb") as f:
            f.write(b"a=" + b"x" * (128 * 1024 - 2))
        r = self.w.curl("--data-binary", "@" + body, f"http://{CONTROLLER}/tarVI/?info")
        self.assertIn('"loginmethod":"http"', r.stdout)
        s = self.w.peer.connect(CONTROLLER, 80, timeout=20)
        s.sendall(b"POST /tarVI/?info HTTP/1.0\r\nContent-Length: 200000\r\n\r\n")
        self.assertEqual(s.recv(100), b"", "closed without a reply")
        s.close()
        self.assertIn("Content-Length negative or too large", self.w.c.stdout())

    def test_slow_and_silent_clients_stall_nothing(self):
        self.assertTrue(self.w.serving(), self.w.c.stdout())
        waiting = []
        for i in range(20):
            s = self.w.peer.connect(CONTROLLER, 80, timeout=20)
            if i % 2:
                # half a request, then nothing
                s.sendall(f"GET /index.html HTTP/1.0\r\nAuthorization: {BASIC}\r\nHo".encode())
            waiting.append(s)
        try:
            for _ in range(5):
                head, body = self.w.head_and_body("/style.css")
                self.assertIn("200 OK", head)
                self.assertTrue(self.w.c.ping(5.0), "the main loop goes on")
            # The half request completes when its client sends the rest.
            waiting[1].sendall(b"st: x\r\n\r\n")
            waiting[1].settimeout(20)
            got = b""
            while True:
                chunk = waiting[1].recv(4096)
                if not chunk:
                    break
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.0 200 OK"), got[:80])
        finally:
            for s in waiting:
                s.close()


class WebLimitsTest(unittest.TestCase):
    OTHER = "198.18.20.3"  # a second address of the peer, for the clients that must be served

    def test_non_reading_client_and_flood_leave_descriptors_bounded(self):
        w = WebServer(self)
        self.assertTrue(w.serving(), w.c.stdout())
        w.peer.run(f"ip addr add {self.OTHER}/24 dev {w.c.peer_if('eth0')}")
        fd_dir = f"/proc/{w.c.proc.pid}/fd"

        def descriptors():
            return len(os.listdir(fd_dir))

        baseline = descriptors()
        # At most 21 connections from one address, each with its socket and at most four files.
        bound = baseline + 21 * 5 + 8
        peak = baseline
        sockets = []
        try:
            # One client asks for a large file every 2 ms and reads nothing.
            s = w.peer.open_socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(20)
            s.connect((CONTROLLER, 80))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setblocking(False)
            sockets.append(s)
            for _ in range(1000):
                try:
                    s.send(f"GET /big.bin HTTP/1.0\r\nAuthorization: {BASIC}\r\n\r\n".encode())
                except BlockingIOError:
                    pass
                peak = max(peak, descriptors())
                time.sleep(0.002)
            # A flood of connections from the same address, six clients' worth.
            for _ in range(6 * 40):
                try:
                    sockets.append(w.peer.connect(CONTROLLER, 80, timeout=5))
                except OSError:
                    pass
                peak = max(peak, descriptors())
            self.assertLessEqual(peak, bound, f"baseline {baseline}")
            # Others are served meanwhile: pages from another address, and Modbus.
            r = w.run(["curl", "-s", "--max-time", "20", "--interface", self.OTHER, "-u", f"{USER}:{PASSWORD}", "-o", "/dev/null",
                       "-w", "%{http_code}", f"http://{CONTROLLER}/style.css"])
            self.assertEqual(r.stdout, "200")
            res = netlab.pymodbus(w.peer, CONTROLLER, [["read_holding_registers", 0, 1]])
            self.assertIn("registers", res[0], res)
            self.assertLessEqual(descriptors(), bound)
        finally:
            for s in sockets:
                s.close()
        # Once the clients are gone, so are their descriptors.
        self.assertTrue(wait_for(lambda: descriptors() <= baseline + 2, 60, 0.2), (baseline, descriptors()))


class WebWithoutCertificateTest(unittest.TestCase):
    def check_http_only(self, pem):
        w = WebServer(self, pem)
        self.assertTrue(w.serving(), w.c.stdout())
        r = w.curl("-k", f"https://{CONTROLLER}/")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Failed to connect", r.stderr)
        self.assertTrue(wait_for(lambda: "HTTPS not served" in w.c.stdout(), 10, 0.2), w.c.stdout())
        self.assertIn("cannot open ", w.c.stdout())
        return w

    def test_missing_server_pem(self):
        w = self.check_http_only("none")
        # A page upload stops the server and starts it again: the reason is not said again.
        card = w.c.path("/dev/mmcblk0p1")
        www = os.path.join(card, "tarVI", "wwwroot")
        shutil.rmtree(www)
        self.assertTrue(wait_for(lambda: w.curl(f"http://{CONTROLLER}/").returncode != 0, 20, 0.2))
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("<h1>again</h1>")
        open(os.path.join(card, "EndOfFTP.txt"), "w").close()
        self.assertTrue(wait_for(lambda: w.c.stdout().count("cannot open ") >= 2, 30, 0.2), w.c.stdout())
        self.assertTrue(w.serving(), w.c.stdout())
        self.assertEqual(w.c.stdout().count("HTTPS not served"), 1, w.c.stdout())

    def test_bad_server_pem(self):
        self.check_http_only("bad")


if __name__ == "__main__":
    unittest.main()
