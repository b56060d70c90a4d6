"""The Ethernet side end to end: the real program in a namespace of its own whose eth0 and eth1
are veth pairs into a peer namespace made by the test. It takes its addresses from the stored
Ethernet configuration, answers ping, keeps its gateway inside the subnet, reports link, status
words and statistics in its registers, follows a pulled and restored link, and hands its
command lines to the root shell."""

import os
import sys
import unittest

import netlab
from plcsys import wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import plcprog  # noqa: E402

STATUS_REG = "R100"
VERSION_REG = "R101"
ENET_VERSION = 493
LINK = 0x100
FALLBACK = "192.168.0.240/24"
STATISTICS = 0x610      # S17: byte 66 of the image, the first of six 32-bit statistics words
POOL_PACKETS = 312800 // (1520 + 44)


def reg(name):
    return plcprog.reference(name)


def configure(root):
    netlab.install_root_shell(root)
    eth0 = netlab.static_interface("198.18.0.10", gateway="198.18.0.1")
    eth1 = netlab.static_interface("198.18.1.10", gateway="10.9.9.1")   # outside its subnet
    for iface, status, version in ((eth0, STATUS_REG, VERSION_REG), (eth1, "R102", "R103")):
        opts = iface.sections[0]
        opts.status = [reg(status), 16]
        opts.version = [reg(version), 16]
    netlab.store_ethernet_config(root, [eth0, eth1])


class EthernetTest(unittest.TestCase):
    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, setup=configure)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add 198.18.0.1/24 dev {self.c.peer_if('eth0')}")
        self.peer.run(f"ip addr add 198.18.1.1/24 dev {self.c.peer_if('eth1')}")
        self.tool = plcprog.Client.serial(self.c.tool_port)
        self.addCleanup(self.tool.close)

    def status(self):
        return self.tool.get_plc_reg(reg(STATUS_REG), 16)

    def wait_address(self, name, address, timeout=15):
        return wait_for(lambda: self.c.addresses(name) == [address], timeout)

    def test_static_addresses_ping_gateway_and_registers(self):
        self.assertTrue(self.wait_address("eth0", "198.18.0.10/24"), self.c.addresses("eth0"))
        self.assertTrue(self.wait_address("eth1", "198.18.1.10/24"), self.c.addresses("eth1"))
        self.assertTrue(wait_for(lambda: self.peer.run("ping -c 1 -W 1 198.18.0.10", check=False).returncode == 0,
                                 10, 0.2))
        self.assertEqual(self.peer.run("ping -c 1 -W 1 198.18.1.10", check=False).returncode, 0)

        # The gateway is applied once the link has been up for 2 s, and only inside the subnet.
        self.assertTrue(wait_for(lambda: "via 198.18.0.1 dev eth0" in self.c.ns("ip -4 route show default"), 10))
        self.assertNotIn("10.9.9.1", self.c.ns("ip -4 route"))

        self.assertTrue(wait_for(lambda: self.status() & LINK, 10))
        self.assertEqual(self.tool.get_plc_reg(reg(VERSION_REG), 16), ENET_VERSION)
        self.assertEqual(self.tool.get_plc_reg(STATISTICS, 32), POOL_PACKETS)

        # A new configuration was applied at start-up: the shell's services were stopped and
        # started around it.
        self.assertTrue(wait_for(lambda: "startall" in self.c.shell_lines(), 10), self.c.shell_lines())
        lines = self.c.shell_lines()
        self.assertLess(lines.index("stopall"), lines.index("startall"))
        self.assertTrue(self.c.running())

    def test_pulled_and_restored_link(self):
        self.assertTrue(self.wait_address("eth0", "198.18.0.10/24"))
        self.assertTrue(wait_for(lambda: self.status() & LINK, 10))
        before = len(self.c.shell_lines())

        self.peer.run(f"ip link set {self.c.peer_if('eth0')} down")
        self.assertTrue(wait_for(lambda: not self.status() & LINK, 10))
        # Without link the interface falls back to its fallback address, applied once.
        self.assertTrue(self.wait_address("eth0", FALLBACK), self.c.addresses("eth0"))

        self.peer.run(f"ip link set {self.c.peer_if('eth0')} up")
        self.assertTrue(self.wait_address("eth0", "198.18.0.10/24"), self.c.addresses("eth0"))
        self.assertTrue(wait_for(lambda: self.status() & LINK, 10))
        self.assertTrue(wait_for(lambda: self.peer.run("ping -c 1 -W 1 198.18.0.10", check=False).returncode == 0,
                                 10, 0.2))
        # The address change restarts the shell's services of eth0 alone.
        self.assertTrue(wait_for(lambda: "start0" in self.c.shell_lines()[before:], 10), self.c.shell_lines())
        self.assertIn("stop0", self.c.shell_lines()[before:])
        self.assertTrue(self.c.running())


if __name__ == "__main__":
    unittest.main()
