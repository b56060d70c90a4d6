"""The controller's HTTP server on port 80 of eth0, from the peer namespace with curl: files of
drive A:, "/readreg.htm" and "/writereg.htm" (the write seen through Modbus), Digest
authentication of the configured user, and port 80 closed on an interface that does not enable
the server. Every request that changes the card needs a user with write rights (refused
without a user and for a read-only one); the HTTPS key file is never served; an upload larger
than the card's free space is refused before its body."""

import os
import socket
import sys
import unittest

import netlab
from plcsys import wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import enetcfg  # noqa: E402
import plcprog  # noqa: E402

OPT_FTP_OFF = 1 << 7
OPT_HTTP_OFF = 1 << 8
RUN = 2


def configure(root):
    netlab.install_root_shell(root)
    user = enetcfg.User(name=b"op", password=b"pw1", access=1)
    eth0 = netlab.static_interface("198.18.0.10", options=OPT_FTP_OFF,
                                   sections=[enetcfg.Http(users=[user])])
    eth1 = netlab.static_interface("198.18.1.10", options=OPT_FTP_OFF | OPT_HTTP_OFF)
    netlab.store_ethernet_config(root, [eth0, eth1])
    # The SD card in its slot, as tools/board.py inserts it.
    os.makedirs(os.path.join(root, "sys/block/mmcblk0"), exist_ok=True)
    drive = os.path.join(root, "dev/mmcblk0p1")
    os.makedirs(drive, exist_ok=True)
    with open(os.path.join(drive, "index.htm"), "w") as f:
        f.write("<html>plant overview</html>")
    with open(os.path.join(root, "secret.txt"), "w") as f:
        f.write("outside the drive")
    with open(os.path.join(drive, "server.pem"), "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n")
    for name in ("AUTOLOAD.PGM", "victim.txt"):
        with open(os.path.join(drive, name), "w") as f:
            f.write("old")


def configure_rights(root):
    """eth0 serves with no user configured, eth1 with a user who may only read."""
    configure(root)
    reader = enetcfg.User(name=b"ro", password=b"pw2", access=0)
    eth0 = netlab.static_interface("198.18.0.10", options=OPT_FTP_OFF)
    eth1 = netlab.static_interface("198.18.1.10", options=OPT_FTP_OFF, sections=[enetcfg.Http(users=[reader])])
    netlab.store_ethernet_config(root, [eth0, eth1])


def drive_file(c, name):
    try:
        with open(c.path("/dev/mmcblk0p1/" + name)) as f:
            return f.read()
    except FileNotFoundError:
        return None


def exchange(peer, host, data, timeout=20):
    """Sends raw bytes on a connection from the peer namespace; the reply up to the close."""
    s = peer.connect(host, 80, timeout=timeout)
    try:
        s.sendall(data)
        got = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got
    finally:
        s.close()


class HttpBase(unittest.TestCase):
    """The controller configured by `setup_root`, its eth0 and eth1 reached from the peer."""
    setup_root = staticmethod(configure)

    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, setup=self.setup_root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add 198.18.0.1/24 dev {self.c.peer_if('eth0')}")
        self.peer.run(f"ip addr add 198.18.1.1/24 dev {self.c.peer_if('eth1')}")
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=3.0)
        self.addCleanup(self.tool.close)

    def curl(self, *args):
        """(HTTP status, body) of curl from the peer namespace; status 0 when none came."""
        argv = ["curl", "-s", "--max-time", "10", "--path-as-is", "-o", "-", "-w", "\n%{http_code}", *args]
        r = self.peer.run(argv, check=False, timeout=30)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def url(self, path, host="198.18.0.10"):
        return f"http://{host}{path}"


class HttpTest(HttpBase):
    def test_files_pages_and_authentication(self):
        ok = wait_for(lambda: self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT"))[0] == 200, 30, 0.5)
        self.assertTrue(ok, self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT")))

        # Files of drive A: need the configured user, by Digest.
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", self.url("/index.htm")),
                         (200, "<html>plant overview</html>"))
        self.assertEqual(self.curl(self.url("/index.htm"))[0], 401)
        self.assertEqual(self.curl("--digest", "-u", "op:wrong", self.url("/index.htm"))[0], 401)
        self.assertEqual(self.curl("--basic", "-u", "op:pw1", self.url("/index.htm"))[0], 401)
        status, body = self.curl("--digest", "-u", "op:pw1", self.url("/../secret.txt"))
        self.assertEqual(status, 400)
        self.assertNotIn("outside", body)
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", self.url("/missing.htm")),
                         (404, "NetX HTTP Server unable to find file: /missing.htm"))

        # The read page shows a register the programming tool set.
        self.tool.set_plc_reg(plcprog.reference("R7"), 0xFFFF)
        status, body = self.curl(self.url("/readreg.htm;reg-R7;fmt-INT"))
        self.assertEqual((status, body.rstrip()), (200, "<body>-1</body>"))

        # The write page: the authenticated user writes R1, and Modbus reads it.
        page = self.url("/writereg.htm;reg-R1;fmt-UINT")
        self.assertEqual(self.curl("--data", "reg=4321", page)[0], 401)
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", "--data", "reg=4321", page)[0], 204)
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", "--data", "reg=70000", page),
                         (500, "NetX HTTP Request Aborted"))
        self.assertEqual(self.tool.get_plc_reg(plcprog.reference("R1"), 16), 4321)
        self.tool.set_mode(RUN)
        res = None

        def read():
            nonlocal res
            res = netlab.pymodbus(self.peer, "198.18.0.10", [["read_holding_registers", 512, 1]])
            return res[0].get("registers") == [4321]

        self.assertTrue(wait_for(read, 30, 0.5), res)

        # eth1 does not enable the server: nothing answers on its port 80.
        self.assertEqual(self.curl(self.url("/index.htm", "198.18.1.10"))[0], 0)

    def test_changing_requests_key_file_and_upload_bound(self):
        ok = wait_for(lambda: self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT"))[0] == 200, 30, 0.5)
        self.assertTrue(ok, self.c.stdout())
        upload = os.path.join(self.c.root, "upload.txt")
        with open(upload, "w") as f:
            f.write("new program")
        # The user with write rights: PUT and DELETE, DELETE by curl's own Digest.
        self.assertEqual(self.curl("-T", upload, self.url("/AUTOLOAD.PGM"))[0], 401)
        self.assertEqual(drive_file(self.c, "AUTOLOAD.PGM"), "old")
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", "-T", upload, self.url("/AUTOLOAD.PGM"))[0], 200)
        self.assertEqual(drive_file(self.c, "AUTOLOAD.PGM"), "new program")
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", "-X", "DELETE", self.url("/victim.txt"))[0], 200)
        self.assertIsNone(drive_file(self.c, "victim.txt"))

        # The key file is never served, not even to the user.
        for args in ((), ("--digest", "-u", "op:pw1")):
            status, body = self.curl(*args, self.url("/server.pem"))
            self.assertIn(status, (401, 404))
            self.assertNotIn("PRIVATE KEY", body)
        self.assertEqual(self.curl("--digest", "-u", "op:pw1", self.url("/server.pem"))[0], 404)

        # An upload announcing more than the card holds is refused before its body.
        st = os.statvfs(self.c.path("/dev/mmcblk0p1"))
        too_big = st.f_bavail * st.f_frsize * 2 + (1 << 30)
        s = self.peer.connect("198.18.0.10", 80, timeout=20)
        s.sendall(f"PUT /huge.bin HTTP/1.0\r\nContent-Length: {too_big}\r\n\r\n".encode())
        reply = s.recv(200)
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.0 401 "), reply)  # no user given yet
        # With the user: a Digest exchange needs its challenge first; curl with a body read from
        # a pipe that never ends would wait, so the length is announced by hand.
        r = self.peer.run(["curl", "-s", "--max-time", "10", "--digest", "-u", "op:pw1", "-X", "PUT",
                           "-H", f"Content-Length: {too_big}", "-H", "Expect:", "--data-binary", "",
                           "-o", "/dev/null", "-w", "%{http_code}", self.url("/huge.bin")], check=False, timeout=30)
        self.assertEqual(r.stdout.strip(), "507", r.stderr)
        self.assertIsNone(drive_file(self.c, "huge.bin"))

        # Empty lines ahead of a request line are skipped.
        reply = exchange(self.peer, "198.18.0.10", b"\r\n\r\nGET /readreg.htm;reg-R1;fmt-UINT HTTP/1.0\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply)


class HttpRightsTest(HttpBase):
    """Without a user nobody changes the card; a read-only user reads and changes nothing."""
    setup_root = staticmethod(configure_rights)

    def test_changing_requests_refused(self):
        for host in ("198.18.0.10", "198.18.1.10"):
            ok = wait_for(lambda: self.curl(self.url("/readreg.htm;reg-R1;fmt-UINT", host))[0] == 200, 30, 0.5)
            self.assertTrue(ok, self.c.stdout())
        upload = os.path.join(self.c.root, "upload.txt")
        with open(upload, "w") as f:
            f.write("new program")
        cases = [("198.18.0.10", ()), ("198.18.0.10", ("--digest", "-u", "op:pw1")),
                 ("198.18.1.10", ("--digest", "-u", "ro:pw2"))]
        for host, auth in cases:
            with self.subTest(host=host, auth=auth):
                self.assertEqual(self.curl(*auth, "-T", upload, self.url("/AUTOLOAD.PGM", host))[0], 500)
                self.assertEqual(self.curl(*auth, "-X", "DELETE", self.url("/victim.txt", host))[0], 500)
                self.assertEqual(self.curl(*auth, "--data", "reg=7", self.url("/writereg.htm;reg-R1;fmt-UINT", host))[0],
                                 500)
                self.assertEqual(drive_file(self.c, "AUTOLOAD.PGM"), "old")
                self.assertEqual(drive_file(self.c, "victim.txt"), "old")
        # The read-only user reads files; the key file reads as missing.
        self.assertEqual(self.curl("--digest", "-u", "ro:pw2", self.url("/index.htm", "198.18.1.10")),
                         (200, "<html>plant overview</html>"))
        status, body = self.curl(self.url("/server.pem"))
        self.assertEqual(status, 404)
        self.assertNotIn("PRIVATE KEY", body)


if __name__ == "__main__":
    unittest.main()
