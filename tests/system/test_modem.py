"""Dial-up modem instructions end to end: a ladder program opens user port 1 and drives a modem
played by a Python script on the other end of a pseudo-terminal pair, answering AT commands
with numeric result codes. Initialisation, dial and auto-answer succeed; NO CARRIER and a
silent modem end with their statuses (3, and 0xFFFD for the time-out)."""

import json
import os
import subprocess
import sys
import unittest

import netlab
from plcsys import wait_for, with_user_port

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ladasm  # noqa: E402
import plcprog  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
IN_PROGRESS, STOPPED, TIMEOUT = 0xFFFE, 0xFFFF, 0xFFFD
SETUP = "ATE0S0=0Q0V0X0&C1&D2"


def words(*values):
    return ", ".join("#%d" % (v & 0xFFFF) for v in values)


def ref(name):
    r = plcprog.reference(name)
    return [r & 0xFFFF, r >> 16]


def text(s):
    data = s.encode() + (b"\0" if len(s) % 2 else b"")
    return [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]


# M10 enables the initialisation (status R50), M12 the dial (R51), M14 the auto-answer (R52);
# M11, M13, M15 show their results; M1 the open port.
PROGRAM = ladasm.assemble("""
    .refs 32
    CS S7
    PORT_OPEN #1, #9, #3, #0x0200
    OUT M1
    CS M10
    PORT_MODEM %s
    OUT M11
    CS M12
    PORT_MODEM %s
    OUT M13
    CS M14
    PORT_MODEM %s
    OUT M15
    END
""" % (words(1, 0, *ref("R50"), 2, *text("&F")),
       words(1, 1, *ref("R51"), 0, 7, *text("5551234")),
       words(1, 2, *ref("R52"), 3)))


class ModemTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = with_user_port(cls.addClassCleanup)
        if not wait_for(cls.c.ping, 10, 0.2):
            raise RuntimeError("controller does not answer: " + cls.c.stdout())
        cls.tool = plcprog.Client.serial(cls.c.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.tool.close)
        cls.tool.lock()
        cls.tool.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        cls.tool.unlock()
        cls.tool.set_mode(2)
        if not wait_for(lambda: cls.tool.get_plc_reg("M1", 1) == 1, 10):
            raise RuntimeError("port 1 not opened")

    def modem(self, behaviour):
        """The modem script on the line; its commands as it saw them, read once it has gone."""
        p = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "modem", self.c.path("/user-port"), behaviour],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            p.kill()
            p.wait(5)
            out = p.stdout.read()
            p.stdout.close()
            return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

        self.addCleanup(lambda: p.poll() is None and stop())
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return stop

    def run_request(self, enable, status, result, want, timeout=30):
        """Enables the request, waits for `want` in its status, and returns the result bit."""
        self.tool.set_plc_reg(enable, 1, 1)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(status) == want, timeout),
                        hex(self.tool.get_plc_reg(status)))
        return self.tool.get_plc_reg(result, 1)

    def hang_up(self, enable, status):
        self.tool.set_plc_reg(enable, 0, 1)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(status) == STOPPED, 10))

    def test_initialisation_and_dial(self):
        stop = self.modem("connect")
        self.run_request("M10", "R50", "M11", 0)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("M11", 1) == 1, 5))
        self.hang_up("M10", "R50")
        self.assertEqual(self.run_request("M12", "R51", "M13", 1), 1)
        self.hang_up("M12", "R51")
        commands = [e["command"] for e in stop() if "command" in e]
        self.assertEqual(commands, [SETUP, "AT&F", SETUP, "ATDT5551234"])

    def test_auto_answer(self):
        stop = self.modem("ring")
        self.tool.set_plc_reg("M14", 1, 1)
        # The ring count goes out as three digits; the ring shows before the connection.
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("R52") in (2, 1), 30), hex(self.tool.get_plc_reg("R52")))
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("R52") == 1, 10))
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("M15", 1) == 1, 5))
        self.hang_up("M14", "R52")
        self.assertIn("ATS0=003", [e.get("command") for e in stop()])

    def test_no_carrier(self):
        stop = self.modem("nocarrier")
        self.assertEqual(self.run_request("M12", "R51", "M13", 3), 0)
        self.hang_up("M12", "R51")
        stop()

    def test_silent_modem_times_out(self):
        stop = self.modem("mute")
        # 1.1 s before the escape, 1.5 s after it, then 10 s for the set-up's answer.
        self.assertEqual(self.run_request("M10", "R50", "M11", TIMEOUT, timeout=40), 0)
        self.hang_up("M10", "R50")
        stop()


if __name__ == "__main__":
    unittest.main()
