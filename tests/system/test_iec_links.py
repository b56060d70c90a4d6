"""Two controllers, each in its own network namespace, on one bridge of the peer namespace: the
second controller's IEC application binds variables to broadcast change events of the first
one's event server (TCP 9000) and follows their changes; its link status variables show a pulled
cable, a stopped remote application and the reconnection; a hot start of the consumer opens its
links again and keeps the values the variables had."""

import os
import shutil
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import wait_for
from test_iec_tool import in_peer

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import iectool  # noqa: E402
import plcprog  # noqa: E402

PRODUCER = "198.18.9.10"
CONSUMER = "198.18.9.11"
BRIDGE = "198.18.9.1/24"
RUN = 2

PRODUCER_APP = """
.app PRODUCER
.var DINT count
.var DINT one = 1
.var DINT level
.event level 5
.event count 6
.program main
    ADD.DINT count, count, one
    END
"""

# Link status variables lead (remote number 0): st the status, flags bit 1 of it, down a BOOL.
CONSUMER_APP = """
.app CONSUMER
.var DINT mirror
.var DINT counted
.var DINT st = 77
.var DINT flags = 256
.var BOOL down
.var DINT cycles
.var DINT one = 1
.link %s 9000
.bind mirror value 5
.bind counted value 6
.bind st status
.bind flags bit1
.bind down bit0
.program main
    ADD.DINT cycles, cycles, one
    END
""" % PRODUCER


class Side:
    """One controller, its application and its programming client on the serial port."""

    def __init__(self, test, peer, prefix, address, text):
        root = tempfile.mkdtemp(prefix="plc-ieclinks-")
        test.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(address)])
        self.address = address
        self.c = netlab.NetController(peer, prefix, root=root)
        test.addCleanup(self.c.close)
        self.app = ieccode.parse(text)
        self.peer = peer

    def start(self, test):
        test.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())
        self.prog = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        test.addCleanup(self.prog.close)
        self.prog.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.app))
        self.prog.set_mode(RUN)

    def token(self, name):
        v = self.app.vars[name]
        return 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | v.index

    def get(self, name, width=32):
        value = self.prog.get_plc_reg(self.token(name), width)
        bits = width if width else 8
        return value - (1 << bits) if value >= 1 << (bits - 1) else value

    def set(self, name, value):
        self.prog.set_plc_reg(self.token(name), value & 0xFFFFFFFF, 32)

    def tool(self, test):
        """The IEC tool client over TCP from the peer namespace (after command 38)."""
        prog = in_peer(self.peer, lambda: plcprog.Client.tcp(self.address, timeout=8.0))
        test.addCleanup(prog.close)
        prog.t5_switch()
        client = iectool.Client.tcp(self.address, iectool.TOOL_PORT, timeout=10.0, sock=self.peer.open_socket())
        test.addCleanup(client.close)
        return client


class IecLinksTest(unittest.TestCase):
    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.producer = Side(self, self.peer, "c0", PRODUCER, PRODUCER_APP)
        self.consumer = Side(self, self.peer, "c1", CONSUMER, CONSUMER_APP)
        self.peer.run("ip link add br0 type bridge")
        for c in (self.producer.c, self.consumer.c):
            self.bridge(c)
        self.peer.run("ip link set br0 up")
        self.peer.run(f"ip addr add {BRIDGE} dev br0")
        self.producer.start(self)
        self.consumer.start(self)
        self.running(self.producer)
        self.assertTrue(wait_for(lambda: self.consumer.get("cycles") > 0, 20), self.consumer.c.stdout())

    def bridge(self, c):
        self.peer.run(f"ip link set {c.peer_if('eth0')} master br0")

    def running(self, side):
        self.assertTrue(wait_for(lambda: side.get("count") > 0, 20), side.c.stdout())

    def status(self):
        c = self.consumer
        return c.get("st"), c.get("flags"), c.get("down", 8)

    def connected(self):
        return self.status() == (0, 256, 0)

    def follows(self, value, seconds=10):
        """The producer's level takes value; the consumer's mirror follows. The time it took."""
        self.producer.set("level", value)
        start = time.monotonic()
        self.assertTrue(wait_for(lambda: self.consumer.get("mirror") == value, seconds, 0.01),
                        (self.status(), self.consumer.c.stdout()))
        return time.monotonic() - start

    def test_bound_variables_follow_the_producer_and_the_link_reports_its_breaks(self):
        # Connected: the status variables show 0, the flag word keeps its other bits.
        self.assertTrue(wait_for(self.connected, 20), (self.status(), self.consumer.c.stdout()))
        # Every change arrives, well inside the link's 3-second silence limit.
        for value in (1234, -5, 70000, 0):
            self.assertLess(self.follows(value), 2.5)
        # count changes every cycle: the consumer's copy keeps moving with it.
        now = self.producer.get("count")
        self.assertTrue(wait_for(lambda: self.consumer.get("counted") >= now, 10))

        # The cable is pulled: no frame for 3 s, the link reports it (3, then 1 while it
        # reconnects), the bit and the BOOL are set; the mirror keeps its last value.
        cable = self.producer.c.peer_if("eth0")
        self.peer.run(f"ip link set {cable} down")
        self.assertTrue(wait_for(lambda: self.status()[0] in (1, 2, 3), 20), self.status())
        st, flags, down = self.status()
        self.assertEqual((flags, down), (256 | 2, 1))
        self.producer.set("level", 4321)
        self.assertEqual(self.consumer.get("mirror"), 0)
        # Plugged in again: the link connects anew and the missed change arrives.
        self.peer.run(f"ip link set {cable} up")
        self.assertTrue(wait_for(lambda: self.consumer.get("mirror") == 4321, 60, 0.1),
                        (self.status(), self.consumer.c.stdout()))
        self.assertTrue(wait_for(self.connected, 10), self.status())

        # The producer's application stops: it closes its change events, the link shows 4 while
        # staying connected; a hot start sends values again and the status returns to 0.
        tool = self.producer.tool(self)
        self.assertEqual(tool.stop(), 0)
        self.assertTrue(wait_for(lambda: self.status() == (4, 256 | 2, 1), 20), self.status())
        self.assertEqual(tool.hot_start(), 0)
        self.assertTrue(wait_for(self.connected, 20), self.status())
        self.assertLess(self.follows(99), 2.5)

    def test_a_stopped_producer_is_reported_and_its_successor_followed(self):
        self.assertTrue(wait_for(self.connected, 20), (self.status(), self.consumer.c.stdout()))
        self.follows(31)
        # The producer's controller stops: the connection is gone, the link shows it and keeps
        # trying; the bound variable keeps its last value.
        self.producer.c.close()
        self.assertTrue(wait_for(lambda: self.status()[0] in (1, 2, 3), 20), self.status())
        self.assertEqual(self.status()[1:], (256 | 2, 1))
        self.assertEqual(self.consumer.get("mirror"), 31)
        # A new producer at the same address: the link connects to it and follows it.
        self.producer = Side(self, self.peer, "c0", PRODUCER, PRODUCER_APP)
        self.bridge(self.producer.c)
        self.producer.start(self)
        self.running(self.producer)
        # The new controller has another hardware address and, unlike a device that announces
        # itself when its link comes up, says nothing: the consumer's neighbour cache forgets
        # the old one rather than waiting for it to age out.
        self.consumer.c.ns("ip neigh flush dev eth0")
        self.assertTrue(wait_for(self.connected, 30), (self.status(), self.consumer.c.stdout()))
        self.assertLess(self.follows(32), 2.5)

    def test_a_hot_start_of_the_consumer_opens_its_links_again(self):
        self.assertTrue(wait_for(self.connected, 20), (self.status(), self.consumer.c.stdout()))
        self.follows(555)
        cycles = self.consumer.get("cycles")
        tool = self.consumer.tool(self)
        self.assertEqual(tool.stop(), 0)
        # Stopped, the consumer's links are closed; the producer goes on changing.
        self.producer.set("level", 556)
        self.assertEqual(tool.hot_start(), 0)
        # The hot start kept the variables' values, opened the links again, and the change made
        # meanwhile arrives with the values a new connection gets.
        self.assertTrue(wait_for(lambda: self.consumer.get("mirror") == 556, 20, 0.05),
                        (self.status(), self.consumer.c.stdout()))
        self.assertGreaterEqual(self.consumer.get("cycles"), cycles)
        self.assertTrue(wait_for(self.connected, 20), self.status())
        self.assertLess(self.follows(557), 2.5)


if __name__ == "__main__":
    unittest.main()
