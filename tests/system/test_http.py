"""The controller's HTTP server on port 80 of eth0, from the peer namespace with curl: files of
drive A:, "/readreg.htm" and "/writereg.htm" (the write seen through Modbus), Digest
authentication of the configured user, and port 80 closed on an interface that does not enable
the server."""

import os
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


class HttpTest(unittest.TestCase):
    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, setup=configure)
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


if __name__ == "__main__":
    unittest.main()
