"""The IEC programming tool's road into the runtime, end to end: the controller runs an IEC
application from its stored program; programming command 38 hands the link to the runtime, over
Ethernet (then the IEC tool client finds the controller by "disc" from a peer namespace and
connects on TCP port 1100) or over the serial programming port (a socat pseudo-terminal). Over
each link the client downloads an application built with the code builder, starts, stops,
hot-starts and changes it on line, moves files both ways with their CRC checked and hands the
link back. The application's registers, read with the programming client over the other link,
show what runs. A command 38 given before any application was stored must leave port 1100 to the
command 38 after one has started."""

import ctypes
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import iectool  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.7.10"
PEER = "198.18.7.1/24"
BROADCAST = "198.18.7.255"
RUN = 2

# The stored program: count grows by k each cycle into AQ1, tag shows k in AQ2.
STORED = """
.app TOOLAPP
.var DINT count
.var DINT tag
.var DINT k = 11
.alloc DINT 8
.register AQ1 count
.register AQ2 tag
.program main
    ADD.DINT count, count, k
    MOVE.DINT tag, k
    END
"""
# Downloaded with the tool: the same variables, k = 22.
DOWNLOADED = STORED.replace("k = 11", "k = 22")
# Its on-line change: a new variable k3 that the tag now shows.
CHANGED = DOWNLOADED.replace(".alloc DINT 8", ".var DINT k3 = 33\n.alloc DINT 8\n.first DINT 4").replace(
    "MOVE.DINT tag, k", "MOVE.DINT tag, k3")


def in_peer(peer, fn):
    """fn() run by a thread inside the peer namespace: sockets it makes stay there."""
    made = {}

    def enter():
        try:
            fd = os.open(peer.ns, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if netlab._libc.setns(fd, netlab.CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into the peer namespace")
            finally:
                os.close(fd)
            made["value"] = fn()
        except Exception as e:  # handed to the caller
            made["error"] = e

    t = threading.Thread(target=enter)
    t.start()
    t.join(30)
    if "value" not in made:
        raise made.get("error") or RuntimeError("nothing from the peer namespace")
    return made["value"]


class ToolLink(unittest.TestCase):
    """A controller with no stored program on the peer's network, and the clients that reach it."""

    @classmethod
    def setUpClass(cls):
        cls.stored = ieccode.parse(STORED)
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def setUp(self):
        root = tempfile.mkdtemp(prefix="plc-iectool-")
        self.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(HOST)])
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER} dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())

    def programming_tcp(self):
        """The programming client over the Ethernet programming link, from the peer namespace."""
        client = in_peer(self.peer, lambda: plcprog.Client.tcp(HOST, timeout=8.0))
        self.addCleanup(client.close)
        return client

    def tool_tcp(self):
        sock = self.peer.open_socket()
        client = iectool.Client.tcp(HOST, iectool.TOOL_PORT, timeout=10.0, sock=sock)
        self.addCleanup(client.close)
        return client

    def reg(self, prog, name):
        value = prog.get_plc_reg(plcprog.reference(name), 16)
        return value - 0x10000 if value >= 0x8000 else value


class EarlySwitchTest(ToolLink):
    def test_command_38_before_any_application_leaves_the_port_to_the_next(self):
        # The switch finds no runtime: the port it opens is served by none until an application
        # starts, and that start must not leave it bound with nobody reading it.
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        prog = self.programming_tcp()
        prog.t5_switch()
        serial.set_mode(0)
        serial.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.stored))
        serial.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.reg(serial, "AQ2") == 11, 20), self.c.stdout())
        prog.t5_switch()
        tool = self.tool_tcp()
        self.assertEqual(tool.capability(1), 0)
        self.assertNotIn("Cant open TCP port", self.c.stdout())


class IecToolTest(ToolLink):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.downloaded = ieccode.parse(DOWNLOADED).code()
        cls.changed = ieccode.parse(CHANGED).code()

    def setUp(self):
        super().setUp()
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        serial.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.stored))
        serial.set_mode(RUN)
        self.assertTrue(wait_for(lambda: serial.get_plc_reg(plcprog.reference("AQ2"), 16) == 11, 20),
                        self.c.stdout())
        serial.close()

    def discover(self, timeout=2.0):
        sock = self.peer.open_socket(socket.SOCK_DGRAM)
        try:
            return iectool.discover(BROADCAST, timeout=timeout, sock=sock)
        finally:
            sock.close()

    def holds(self, prog, name, seconds=1.0):
        """The register did not change over the time."""
        first = self.reg(prog, name)
        time.sleep(seconds)
        return self.reg(prog, name) == first

    def token(self, name):
        v = self.stored.vars[name]
        return 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | v.index

    def run_the_application_road(self, tool, prog):
        """Download, start, stop, hot start and on-line change, seen through the registers."""
        self.assertEqual(tool.capability(1), 0)
        self.assertEqual(tool.capability(2), 1)
        # A download needs the application stopped; its end starts the new one.
        self.assertEqual(tool.rc(iectool.LOAD_FIRST, tool._load_data(iectool.KIND_CODE, "t5", b"x")), 1)
        self.assertEqual(tool.stop(), 0)
        self.assertTrue(self.holds(prog, "AQ1"))
        self.assertEqual(tool.download(self.downloaded), 0, self.c.stdout())
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ2") == 22, 15), self.c.stdout())
        self.assertFalse(self.holds(prog, "AQ1", 0.5))
        status, _ = tool.vm_request(1)
        self.assertIn(status, (0, 255))
        # A hot start keeps the values the application had: k was set to 99 before the stop.
        prog.set_plc_reg(self.token("k"), 99, 32)
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ2") == 99, 10))
        self.assertEqual(tool.stop(), 0)
        self.assertTrue(self.holds(prog, "AQ1"))
        self.assertEqual(tool.stop(), 1)  # nothing left to stop
        self.assertEqual(tool.hot_start(), 0)
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ2") == 99, 10), self.c.stdout())
        self.assertFalse(self.holds(prog, "AQ1", 0.5))
        # An on-line change: the new variable comes with its initial value, the others keep theirs.
        self.assertEqual(tool.change(self.changed), 0, self.c.stdout())
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ2") == 33, 10), self.c.stdout())
        self.assertEqual(prog.get_plc_reg(self.token("k"), 32), 99)
        self.assertFalse(self.holds(prog, "AQ1", 0.5))
        # A change the checks refuse (another allocation) leaves the application running.
        refused = ieccode.parse(CHANGED.replace(".alloc DINT 8", ".alloc DINT 9")).code()
        self.assertNotEqual(tool.change(refused), 0)
        self.assertEqual(self.reg(prog, "AQ2"), 33)
        self.assertFalse(self.holds(prog, "AQ1", 0.5))

    def run_the_file_road(self, tool):
        content = bytes((i * 7 + 3) & 0xFF for i in range(1700))
        tool.put("notes\\..\\plan.bin", content)
        with open(self.c.path("/opt/zelmar/plan.bin"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(tool.get("plan.bin"), content)
        # Names outside the runtime's directory are refused.
        with self.assertRaises(iectool.Refused) as e:
            tool.put("/mnt/cfg/t5.cod", b"no")
        self.assertEqual(e.exception.code, 2)
        with self.assertRaises(iectool.Refused) as e:
            tool.get("../../mnt/cfg/t5.cod")
        self.assertEqual(e.exception.code, 5)
        tool.delete("plan.bin")
        self.assertFalse(os.path.exists(self.c.path("/opt/zelmar/plan.bin")))

    def test_over_tcp_after_command_38(self):
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        # Discovery is answered only while the runtime holds the link.
        self.assertEqual(self.discover(1.0), [])
        prog = self.programming_tcp()
        prog.t5_switch()
        found = self.discover()
        self.assertEqual(found, [(HOST, (1100, 9000, "T5"))])
        tool = self.tool_tcp()
        # The serial link cannot take the place a TCP client holds.
        with self.assertRaises(plcprog.Busy):
            serial.t5_switch()
        self.assertEqual(serial.get_mode(), RUN)

        self.run_the_application_road(tool, serial)
        self.run_the_file_road(tool)

        tool.hand_back()
        self.assertTrue(tool.link.closed_by_peer(10))
        self.assertEqual(self.discover(1.0), [])
        self.assertEqual(serial.get_mode(), RUN)
        self.assertTrue(self.c.running(), self.c.stdout())

    def test_discovery_after_a_restart_of_the_runtime_started_at_power_up(self):
        # Power-up with the application stored: the runtime starts before the background
        # process is forked, and its restart must find the discovery port free again.
        root = self.c.root
        self.c.close()
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER} dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        self.assertTrue(wait_for(lambda: serial.get_mode() == RUN, 20), self.c.stdout())
        serial.set_mode(0)
        serial.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.reg(serial, "AQ2") == 11, 20), self.c.stdout())
        prog = self.programming_tcp()
        prog.t5_switch()
        self.assertTrue(wait_for(lambda: self.discover(0.5) == [(HOST, (1100, 9000, "T5"))], 20),
                        self.c.stdout())
        self.assertNotIn("discovery", self.c.stdout())

    def test_over_the_serial_port_after_command_38(self):
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        serial.t5_switch()
        serial.close()
        prog = self.programming_tcp()
        tool = iectool.Client.serial(self.c.tool_port, timeout=10.0)
        self.addCleanup(tool.close)

        self.run_the_application_road(tool, prog)
        self.run_the_file_road(tool)

        # The programming client opens its end of the port before the hand-back frame goes: the
        # flush of its opening would take back a frame socat has not read yet, and the runtime
        # would keep the link until 65 s without a tool frame had passed.
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        tool.hand_back()
        prog.close()
        # The port speaks the controller's protocol again. The channel may still be the Ethernet
        # host's for a moment after its client went.
        self.assertTrue(wait_for(lambda: self._mode(serial) == RUN, 30), self.c.stdout())
        tool.close()

    @staticmethod
    def _mode(client):
        try:
            return client.get_mode()
        except plcprog.ProgError:
            return None


if __name__ == "__main__":
    unittest.main()
