"""The modem blocks in an IEC application against the project's modem script on the other end of
the user port's pseudo-terminal pair: initialisation, dial and hang-up, and auto-answer with a
ring count above the dialogue's 22."""

import json
import os
import subprocess
import sys
import unittest

import netlab
from plcsys import wait_for, with_user_port

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
RUN = 2
STOPPED = 0xFFFF
SETUP = "ATE0S0=0Q0V0X0&C1&D2"

APP = r"""
.app MODEM
.period 10000
.function OPENCOMM
.function MODEMSENDINIT
.function MODEMAUTODIAL
.function MODEMAUTOANSWER
.var BOOL on = TRUE
.var BOOL opened
.var BOOL einit
.var BOOL edial
.var BOOL eans
.var DINT port = 1
.var DINT baud = 115200
.var DINT parity = 0
.var DINT bits = 8
.var DINT stop = 1
.var DINT flow = 0
.var DINT proto = 2
.var DINT options = 0
.var DINT rings = 30
.var INT param = 0
.var INT sinit
.var INT sdial
.var INT sans
.var STRING(60) init = "&F"
.var STRING(40) number = "5551234"
.program main
    CUSTOM 1, [on, port, baud, parity, bits, stop, flow, proto, options, opened], 9
    CUSTOM 2, [einit, port, init, sinit], 3
    CUSTOM 3, [edial, port, param, number, sdial], 4
    CUSTOM 4, [eans, port, rings, sans], 3
    END
"""


class IecModemTest(unittest.TestCase):
    def setUp(self):
        self.c = with_user_port(self.addCleanup)
        self.assertTrue(wait_for(self.c.ping, 15, 0.2), self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(self.tool.close)
        self.app = ieccode.parse(APP)
        self.tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.app))
        self.tool.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.get("opened", 8) == 1, 15, 0.1), self.c.stdout())

    def get(self, name, width=16):
        return self.tool.get_plc_reg(ieccode.variable_token(self.app, name), width)

    def put(self, name, value):
        self.tool.set_plc_reg(ieccode.variable_token(self.app, name), value, 8)

    def modem(self, behaviour):
        p = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "modem", self.c.path("/user-port"), behaviour],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            p.kill()
            p.wait(5)
            out = p.stdout.read()
            p.stdout.close()
            return [json.loads(line)["command"] for line in out.splitlines() if '"command"' in line]

        self.addCleanup(lambda: p.poll() is None and stop())
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return stop

    def request(self, enable, status, want, timeout=30):
        self.put(enable, 1)
        self.assertTrue(wait_for(lambda: self.get(status) == want, timeout, 0.1), hex(self.get(status)))
        self.put(enable, 0)
        self.assertTrue(wait_for(lambda: self.get(status) == STOPPED, 10, 0.1), hex(self.get(status)))

    def test_initialisation_and_dial(self):
        stop = self.modem("connect")
        self.assertTrue(wait_for(lambda: self.get("sinit") == STOPPED, 10, 0.1), hex(self.get("sinit")))
        self.request("einit", "sinit", 0)
        self.request("edial", "sdial", 1)
        self.assertEqual(stop(), [SETUP, "AT&F", SETUP, "ATDT5551234"])

    def test_auto_answer_with_too_many_rings(self):
        stop = self.modem("ring")
        self.request("eans", "sans", 1)
        self.assertIn("ATS0=022", stop())


if __name__ == "__main__":
    unittest.main()
