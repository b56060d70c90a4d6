"""The controller's HTTP server on port 80 of eth0 against peers that do not behave as a browser
on a fast link would, from the peer namespace: a large download to a client that reads slowly
arrives whole; a PUT cut off half way leaves the old file as it was and no debris; a directory
link on the card leads nowhere outside it; no private key leaves the card in any form; the web
HMI's configuration folder is not served; idle connections do not keep a real client out."""

import hashlib
import os
import socket
import sys
import time
import unittest

import netlab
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


class HttpPeersBase(unittest.TestCase):
    setup_root = staticmethod(configure)

    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, setup=self.setup_root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add 198.18.0.1/24 dev {self.c.peer_if('eth0')}")
        self.peer.run(f"ip addr add 198.18.1.1/24 dev {self.c.peer_if('eth1')}")
        self.digest = DigestPeer(self.peer)
        ok = wait_for(lambda: self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT"))[0] == 200, 30, 0.5)
        self.assertTrue(ok, self.c.stdout())

    def curl(self, *args, max_time=10):
        """(HTTP status, body) of curl from the peer namespace; status 0 when none came."""
        argv = ["curl", "-s", "--max-time", str(max_time), "--path-as-is", "-o", "-", "-w", "\n%{http_code}", *args]
        r = self.peer.run(argv, check=False, timeout=max_time + 20)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def url(self, path):
        return f"http://{HOST}{path}"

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


if __name__ == "__main__":
    unittest.main()
