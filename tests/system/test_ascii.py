"""ASCII over TCP end to end: the controller in its own namespace serves one TCP client on port
7000 of eth0 in run mode; clients in the peer namespace are socat and plain sockets. Registers
are set and read through the programming client on the controller's serial port."""

import os
import socket
import subprocess
import sys
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.10.10"
PORT = 7000
RUN = 2
TX, TRIGGER, RX, STATUS = "R1", "R1100", "R1200", "R2400"


def ref(name):
    return plcprog.reference(name)


def reg(name, k):
    """The k-th register of a block starting at `name`."""
    return ref(name) + 16 * k


def configure(root):
    section = enetcfg.Ascii(0, PORT, ref(TX), ref(TRIGGER), ref(RX), ref(STATUS))
    netlab.store_ethernet_config(root, [netlab.static_interface(HOST, sections=[section])])


class AsciiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, "198.18.10.1")
        wait_for(lambda: ":18501" in cls.c.ns("ss -Hltn"), 10)
        if f":{PORT}" in cls.c.ns("ss -Hltn"):
            raise AssertionError("ASCII port open outside run mode")
        cls.tool.set_mode(RUN)
        if not wait_for(lambda: f":{PORT}" in cls.c.ns("ss -Hltn"), 10, 0.1):
            raise AssertionError("the ASCII port does not listen in run mode")

    def setUp(self):
        self.assertTrue(self.c.running(), self.c.stdout())
        # An earlier test's client may take a pass to go.
        self.assertTrue(wait_for(lambda: self.connections() == 0, 10, 0.05))

    def connections(self):
        return sum(1 for line in self.c.ns("ss -Htn state established").splitlines() if f":{PORT} " in line)

    def client(self):
        s = self.peer.connect(HOST, PORT)
        self.addCleanup(s.close)
        self.assertTrue(wait_for(lambda: self.connections() == 1, 10, 0.05))
        return s

    def received(self, marker):
        """Waits until the receive count leaves `marker`; (count, data bytes)."""
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(ref(RX)) != marker, 10, 0.05))
        count = self.tool.get_plc_reg(ref(RX))
        words = [self.tool.get_plc_reg(reg(RX, 2 + k)) for k in range((count + 1) // 2)]
        data = b"".join(w.to_bytes(2, "little") for w in words)[:count]
        return count, data

    def test_socat_text_arrives_cut_at_the_terminator(self):
        self.tool.set_plc_reg(reg(RX, 1), 0x0D)
        self.tool.set_plc_reg(ref(RX), 0xFFFF)
        p = self.peer.popen(["socat", "-u", "STDIN", f"TCP:{HOST}:{PORT}"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.stdin.write(b"TEMP=21.5\rtail")
            p.stdin.flush()
            self.assertEqual(self.received(0xFFFF), (9, b"TEMP=21.5"))
            self.assertTrue(self.tool.get_plc_reg(ref(STATUS)) & 0x8000)
        finally:
            p.stdin.close()
            p.wait(timeout=10)

    def test_transmit_block_reaches_the_client_on_its_trigger(self):
        s = self.client()
        text = b"PUMP 3 ON\r\n"
        padded = text + bytes(len(text) % 2)
        for k in range(len(padded) // 2):
            self.tool.set_plc_reg(reg(TX, 2 + k), int.from_bytes(padded[2 * k:2 * k + 2], "little"))
        self.tool.set_plc_reg(ref(TX), len(text))
        self.tool.set_plc_reg(ref(TRIGGER), 1)
        got = b""
        s.settimeout(5)
        while len(got) < len(text):
            chunk = s.recv(100)
            self.assertTrue(chunk)
            got += chunk
        self.assertEqual(got, text)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(ref(TRIGGER)) == 0, 5, 0.05))

    def test_second_client_is_refused_while_one_is_served(self):
        first = self.client()
        second = self.peer.open_socket()
        self.addCleanup(second.close)
        second.settimeout(5)
        try:
            second.connect((HOST, PORT))
            second.sendall(b"x")
            self.assertEqual(second.recv(10), b"")
        except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
            pass
        # The first is still served.
        self.tool.set_plc_reg(reg(RX, 1), ord("0"))
        self.tool.set_plc_reg(ref(RX), 0xFFFF)
        first.sendall(b"ok")
        self.assertEqual(self.received(0xFFFF), (2, b"ok"))
        first.close()
        self.assertTrue(wait_for(lambda: self.connections() == 0, 10, 0.05))
        third = self.client()
        self.tool.set_plc_reg(ref(RX), 0xFFFF)
        third.sendall(b"3rd")
        self.assertEqual(self.received(0xFFFF), (3, b"3rd"))

    def test_leaving_run_mode_drops_the_client(self):
        s = self.client()
        self.addCleanup(self._run_again)
        self.tool.set_mode(0)
        s.settimeout(5)
        try:
            self.assertEqual(s.recv(10), b"")
        except ConnectionResetError:
            pass
        self.assertTrue(wait_for(lambda: f":{PORT}" not in self.c.ns("ss -Hltn"), 5, 0.05))

    def _run_again(self):
        self.tool.set_mode(RUN)
        wait_for(lambda: f":{PORT}" in self.c.ns("ss -Hltn"), 10, 0.1)


if __name__ == "__main__":
    unittest.main()
