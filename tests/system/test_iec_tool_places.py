"""The tool server's eight TCP places against clients that hold them and say nothing: after
programming command 38 over Ethernet, eight connections from a peer namespace that never send a
byte take every place (a ninth is closed at once), and a real tool that then tries to connect
is answered once the silent ones were dropped for their silence, well before the link's own
65-second idle rule would close everything."""

import os
import shutil
import socket
import sys
import tempfile
import unittest

import netlab
from plcsys import wait_for
import test_iec_tool as base

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import iectool  # noqa: E402
import plcprog  # noqa: E402

# Less than the 65 s after which the runtime gives the whole link back (which would close the
# silent clients too, and prove nothing).
TOOL_WAIT = 40


def closed_by_controller(sock, timeout=10.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class SilentPlacesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stored = ieccode.parse(base.STORED)
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def setUp(self):
        root = tempfile.mkdtemp(prefix="plc-iecplaces-")
        self.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(base.HOST)])
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {base.PEER} dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        serial.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.stored))
        serial.set_mode(base.RUN)
        self.assertTrue(wait_for(lambda: serial.get_plc_reg(plcprog.reference("AQ2"), 16) == 11, 20),
                        self.c.stdout())
        serial.close()

    def connect(self):
        sock = self.peer.open_socket()
        self.addCleanup(sock.close)
        sock.settimeout(10.0)
        sock.connect((base.HOST, iectool.TOOL_PORT))
        return sock

    def refused_at_once(self):
        try:
            sock = self.connect()
        except ConnectionResetError:
            return True
        return closed_by_controller(sock)

    def tool_answers(self):
        """A tool connects and its capability question is answered."""
        sock = self.peer.open_socket()
        try:
            tool = iectool.Client.tcp(base.HOST, iectool.TOOL_PORT, timeout=3.0, sock=sock)
            return tool.capability(1) == 0
        except (OSError, iectool.ToolError):
            return False
        finally:
            sock.close()

    def test_eight_silent_connections_give_their_places_to_a_real_tool(self):
        prog = base.in_peer(self.peer, lambda: plcprog.Client.tcp(base.HOST, timeout=8.0))
        self.addCleanup(prog.close)
        prog.t5_switch()
        self.assertTrue(wait_for(self.tool_answers, 20), self.c.stdout())
        silent = [self.connect() for _ in range(8)]
        # The backlog is accepted in order: the ninth is closed at once once the eight hold
        # every place (so soon, at times, that its reset ends the connect itself).
        self.assertTrue(self.refused_at_once(), self.c.stdout())
        # The silent ones are dropped for their silence; the tool is then answered.
        self.assertTrue(wait_for(self.tool_answers, TOOL_WAIT, 0.5), self.c.stdout())
        for sock in silent:
            self.assertTrue(closed_by_controller(sock), self.c.stdout())
        self.assertTrue(self.c.running(), self.c.stdout())


if __name__ == "__main__":
    unittest.main()
