"""The controller's HTTP server on port 80 of eth0 against peers that do not behave as a browser
on a fast link would, from the peer namespace: a large download to a client that reads slowly
arrives whole; a PUT cut off half way leaves the old file as it was and no debris; a directory
link on the card leads nowhere outside it; no private key leaves the card in any form; the web
HMI's configuration folder is not served; idle connections do not keep a real client out."""

import hashlib
import os
import socket
import subprocess
import sys
import time
import unittest
import zipfile

import netlab
import test_http
from plcsys import wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import enetcfg  # noqa: E402

OPT_FTP_OFF = 1 << 7
OPT_HTTP_OFF = 1 << 8
HOST = "198.18.0.10"
USER, PASSWORD, REALM = "op", "pw1", "Controller HTTP Server"


def card(root):
    return os.path.join(root, "dev/mmcblk0p1")


def configure(root):
    netlab.install_root_shell(root)
    user = enetcfg.User(name=USER.encode(), password=PASSWORD.encode(), access=1)
    eth0 = netlab.static_interface(HOST, options=OPT_FTP_OFF, sections=[enetcfg.Http(users=[user])])
    eth1 = netlab.static_interface("198.18.1.10", options=OPT_FTP_OFF | OPT_HTTP_OFF)
    netlab.store_ethernet_config(root, [eth0, eth1])
    # The SD card in its slot, as tools/board.py inserts it.
    os.makedirs(os.path.join(root, "sys/block/mmcblk0"), exist_ok=True)
    os.makedirs(card(root), exist_ok=True)
    with open(os.path.join(card(root), "index.htm"), "w") as f:
        f.write("<html>plant overview</html>")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class DigestPeer:
    """Raw requests with Digest authorization, each on a fresh challenge."""

    def __init__(self, peer):
        self.peer = peer

    def challenge(self):
        s = self.peer.connect(HOST, 80, timeout=20)
        try:
            s.sendall(b"HEAD /index.htm HTTP/1.0\r\n\r\n")
            reply = read_all(s)
        finally:
            s.close()
        text = reply.decode("latin-1")
        start = text.index('nonce="') + 7
        return text[start:text.index('"', start)]

    def head(self, method, path, extra=""):
        nonce = self.challenge()
        ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
        ha2 = md5(f"{method}:{path}")
        response = md5(f"{ha1}:{nonce}:00000001:0a4f113b:auth:{ha2}")
        auth = (f'Digest username="{USER}", realm="{REALM}", nonce="{nonce}", uri="{path}", qop=auth, '
                f'nc=00000001, cnonce="0a4f113b", response="{response}"')
        return f"{method} {path} HTTP/1.0\r\nAuthorization: {auth}\r\n{extra}\r\n".encode()


def read_all(s):
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        got += chunk
    return got


class HttpPeersBase(test_http.HttpBase):
    setup_root = staticmethod(configure)

    def setUp(self):
        super().setUp()
        self.digest = DigestPeer(self.peer)
        ok = wait_for(lambda: self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT"))[0] == 200, 30, 0.5)
        self.assertTrue(ok, self.c.stdout())

    def curl(self, *args, max_time=10):
        """(HTTP status, body) of curl from the peer namespace; status 0 when none came."""
        argv = ["curl", "-s", "--max-time", str(max_time), "--path-as-is", "-o", "-", "-w", "\n%{http_code}", *args]
        r = self.peer.run(argv, check=False, timeout=max_time + 20)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def card_file(self, name):
        return os.path.join(card(self.c.root), name)


class HttpDownloadTest(HttpPeersBase):
    def test_large_download_to_a_slow_reader_arrives_whole(self):
        size = 30 * 1024 * 1024
        data = os.urandom(size)
        with open(self.card_file("big.bin"), "wb") as f:
            f.write(data)
        out = os.path.join(self.c.root, "got.bin")
        # curl reads at a fixed rate far below what the link carries, so the server's socket
        # buffer is full most of the time.
        r = self.peer.run(["curl", "-s", "--max-time", "240", "--limit-rate", "2M", "--digest", "-u",
                           f"{USER}:{PASSWORD}", "-o", out, "-w", "%{http_code} %{size_download}",
                           self.url("/big.bin")], check=False, timeout=260)
        self.assertEqual(r.stdout.strip(), f"200 {size}", r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

    def test_client_that_stops_reading_is_let_go_and_others_are_served(self):
        with open(self.card_file("big.bin"), "wb") as f:
            f.write(os.urandom(30 * 1024 * 1024))
        request = self.digest.head("GET", "/big.bin")
        s = self.peer.open_socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        s.connect((HOST, 80))
        self.addCleanup(s.close)
        s.sendall(request)
        reply = s.recv(100)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply)
        # The reader takes nothing more; once its time-out has passed the server takes others.
        ok = wait_for(lambda: self.curl("--digest", "-u", f"{USER}:{PASSWORD}", self.url("/index.htm"))[0] == 200,
                      60, 1)
        self.assertTrue(ok)


class HttpUploadTest(HttpPeersBase):
    def test_cut_upload_leaves_the_old_file_and_no_debris(self):
        old = os.urandom(264000)
        with open(self.card_file("plant.bin"), "wb") as f:
            f.write(old)
        for how in ("close", "reset", "stall"):
            with self.subTest(how=how):
                request = self.digest.head("PUT", "/plant.bin", f"Content-Length: {len(old)}\r\n")
                s = self.peer.connect(HOST, 80, timeout=30)
                s.sendall(request + os.urandom(len(old) // 2))
                if how == "stall":
                    # The body stops coming: the server gives up on it and says so.
                    reply = read_all(s)
                    self.assertTrue(reply.startswith(b"HTTP/1.0 500 "), reply)
                elif how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                s.close()
                # The server is free again once it has let the upload go.
                self.assertTrue(wait_for(lambda: self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT"))[0] == 200,
                                         30, 0.5))
                with open(self.card_file("plant.bin"), "rb") as f:
                    self.assertTrue(f.read() == old)
                self.assertEqual(sorted(os.listdir(card(self.c.root))), ["index.htm", "plant.bin"])
        # A whole upload replaces the file.
        new = os.urandom(1000)
        upload = os.path.join(self.c.root, "new.bin")
        with open(upload, "wb") as f:
            f.write(new)
        self.assertEqual(self.curl("--digest", "-u", f"{USER}:{PASSWORD}", "-T", upload, self.url("/plant.bin"))[0],
                         200)
        with open(self.card_file("plant.bin"), "rb") as f:
            self.assertTrue(f.read() == new)
        self.assertEqual(sorted(os.listdir(card(self.c.root))), ["index.htm", "plant.bin"])


def make_keys(directory):
    """Every common form of a private key, made by openssl, under names that do not tell."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "rsa.pem")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.pem")
    openssl("pkey", "-in", "rsa.pem", "-outform", "DER", "-out", "pkcs8.der")
    openssl("rsa", "-in", "rsa.pem", "-outform", "DER", "-traditional", "-out", "pkcs1.der")
    openssl("ec", "-in", "ec.pem", "-outform", "DER", "-out", "sec1.der")
    openssl("pkcs8", "-topk8", "-in", "rsa.pem", "-outform", "DER", "-passout", "pass:x", "-out", "enc.der")
    openssl("req", "-x509", "-new", "-key", "rsa.pem", "-subj", "/CN=plc", "-days", "1", "-out", "cert.pem")
    openssl("pkcs12", "-export", "-in", "cert.pem", "-inkey", "rsa.pem", "-passout", "pass:x", "-out", "bundle.p12")
    with open(os.path.join(directory, "rsa.pem"), "rb") as f:
        pem = f.read()
    with open(os.path.join(directory, "late.txt"), "wb") as f:
        f.write(b"c" * 70000 + pem)
    # The HTTPS key file gzipped, under another name.
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(pem)
    with open(os.path.join(directory, "backup.gz"), "wb") as f:
        subprocess.run(["gzip", "-c", "server.pem"], cwd=directory, check=True, stdout=f)
    os.unlink(os.path.join(directory, "server.pem"))
    with open(os.path.join(directory, "pgp.asc"), "wb") as f:
        f.write(b"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n")
    # Keys in archives: a DER key in a tar, a PEM key deflated in a zip.
    subprocess.run(["tar", "cf", "keys.tar", "cert.pem", "pkcs8.der"], cwd=directory, check=True)
    with zipfile.ZipFile(os.path.join(directory, "site.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.write(os.path.join(directory, "cert.pem"), "cert.pem")
        z.write(os.path.join(directory, "ec.pem"), "notes.txt")
    return ["rsa.pem", "ec.pem", "pkcs8.der", "pkcs1.der", "sec1.der", "enc.der", "bundle.p12", "late.txt", "pgp.asc",
            "backup.gz", "keys.tar", "site.zip"]


class HttpCardTest(HttpPeersBase):
    def test_links_keys_and_the_web_configuration_are_refused(self):
        auth = ("--digest", "-u", f"{USER}:{PASSWORD}")
        outside = os.path.join(self.c.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "shadow"), "w") as f:
            f.write("secret")
        os.symlink(outside, self.card_file("out"))
        upload = os.path.join(self.c.root, "upload.txt")
        with open(upload, "w") as f:
            f.write("planted")
        status, body = self.curl(*auth, self.url("/out/shadow"))
        self.assertEqual(status, 404)
        self.assertNotIn("secret", body)
        self.assertEqual(self.curl(*auth, "-T", upload, self.url("/out/planted"))[0], 500)
        self.assertEqual(self.curl(*auth, "-X", "DELETE", self.url("/out/shadow"))[0], 500)
        self.assertEqual(sorted(os.listdir(outside)), ["shadow"])

        keys = os.path.join(card(self.c.root), "keys")
        os.makedirs(keys)
        for name in make_keys(keys):
            with self.subTest(key=name):
                status, body = self.curl(*auth, self.url("/keys/" + name))
                self.assertEqual(status, 404)
                self.assertNotIn("KEY", body)
        self.assertEqual(self.curl(*auth, self.url("/keys/cert.pem"))[0], 200)
        # The HTTPS key file under another name.
        os.replace(os.path.join(keys, "rsa.pem"), self.card_file("server.pem"))
        os.link(self.card_file("server.pem"), self.card_file("copy.txt"))
        self.assertEqual(self.curl(*auth, self.url("/copy.txt"))[0], 404)

        config = os.path.join(card(self.c.root), "tarVI", "config")
        os.makedirs(config)
        with open(os.path.join(config, "security.cfg"), "w") as f:
            f.write("tarVI\r\noperator;0123456789abcdef0123456789abcdef;Right0;Right3\n")
        os.symlink("tarVI/config", self.card_file("settings"))
        for path in ("/tarVI/config/security.cfg", "/settings/security.cfg"):
            with self.subTest(path=path):
                status, body = self.curl(*auth, self.url(path))
                self.assertEqual(status, 404)
                self.assertNotIn("Right", body)


class HttpIdleTest(HttpPeersBase):
    def test_idle_connections_do_not_keep_a_client_out(self):
        idle = [self.peer.connect(HOST, 80, timeout=5) for _ in range(18)]
        for s in idle:
            self.addCleanup(s.close)
        # The client gives up after 5 s: it is served within them or the test fails.
        status, body = self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT"), max_time=5)
        self.assertEqual(status, 200)
        self.assertIn("<body>0</body>", body)


class WebLinksTest(unittest.TestCase):
    """The web HMI serves nothing outside its web root through a link on the card."""

    def test_links_out_of_the_web_root_are_refused(self):
        import test_web
        w = test_web.WebServer(self)
        self.assertTrue(w.serving(), w.c.stdout())
        www = w.c.path("/dev/mmcblk0p1/tarVI/wwwroot")
        if not os.path.isdir(www):
            www = os.path.join(w.card, "tarVI", "wwwroot")
        outside = os.path.join(w.c.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "shadow"), "w") as f:
            f.write("secret")
        os.symlink(outside, os.path.join(www, "out"))
        os.symlink("../config/security.cfg", os.path.join(www, "users.txt"))
        os.symlink("../config", os.path.join(www, "conf"))
        for path in ("/out/shadow", "/users.txt", "/conf/security.cfg"):
            with self.subTest(path=path):
                head, body = w.head_and_body(path)
                self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 404 Not Found")
                self.assertNotIn("secret", body)
                self.assertNotIn("Right", body)
        head, body = w.head_and_body("/sub/index.htm")
        self.assertEqual(body, "sub index")
        # The web root itself a link off the card: nothing is served from where it leads.
        with open(os.path.join(outside, "index.html"), "w") as f:
            f.write("secret page")
        os.rename(www, www + ".old")
        os.symlink(outside, www)
        for path in ("/shadow", "/"):
            with self.subTest(path=path):
                head, body = w.head_and_body(path)
                self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 404 Not Found")
                self.assertNotIn("secret", body)


if __name__ == "__main__":
    unittest.main()
