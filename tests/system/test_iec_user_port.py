"""The user-port blocks in an IEC application: the application opens the controller's user port
with its own settings, sends a text a peer reads on the other end of a pseudo-terminal pair and
receives the peer's answer; a send whose count is larger than its array sends nothing."""

import os
import sys
import unittest

from plcsys import wait_for, with_user_port

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2

# OPENCOMM: port 1 at 115200 8N1, protocol 2 (bytes of the application). The first send asks
# for more bytes than its array holds and must send none of them.
APP = r"""
.app USERPORT
.period 10000
.function OPENCOMM
.function SENDCOMM
.function RCVCOMM
.var BOOL on = TRUE
.var BOOL opened
.var BOOL esend
.var BOOL erecv
.var DINT port = 1
.var DINT baud = 115200
.var DINT parity = 0
.var DINT bits = 8
.var DINT stop = 1
.var DINT flow = 0
.var DINT proto = 2
.var DINT options = 0
.var INT six = 6
.var INT five = 5
.var INT twenty = 20
.var USINT tx[8] = [72, 69, 76, 76, 79, 10, 0, 0]
.var USINT bad[8] = [88, 88, 88, 88, 88, 88, 88, 88]
.var USINT rx[8]
.var INT ssend
.var INT sbad
.var INT srecv
.program main
    CUSTOM 1, [on, port, baud, parity, bits, stop, flow, proto, options, opened], 9
    CUSTOM 2, [on, port, twenty, bad, #8, sbad], 5
    CUSTOM 2, [esend, port, six, tx, #8, ssend], 5
    CUSTOM 3, [erecv, port, five, rx, #8, srecv], 5
    END
"""


class IecUserPortTest(unittest.TestCase):
    def test_text_exchange_with_a_peer(self):
        c = with_user_port(self.addCleanup)
        self.assertTrue(wait_for(c.ping, 15, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        app = ieccode.parse(APP)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)

        def get(name, width=16):
            return tool.get_plc_reg(ieccode.variable_token(app, name), width)

        def put(name, value):
            tool.set_plc_reg(ieccode.variable_token(app, name), value, 8)

        self.assertTrue(wait_for(lambda: get("opened", 8) == 1, 15, 0.1), c.stdout())
        peer = os.open(c.path("/user-port"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, peer)
        got = bytearray()

        def read():
            try:
                got.extend(os.read(peer, 256))
            except BlockingIOError:
                pass
            return bytes(got)

        put("esend", 1)
        self.assertTrue(wait_for(lambda: read().endswith(b"HELLO\n"), 10, 0.05), read())
        self.assertTrue(wait_for(lambda: get("ssend") == 6, 10, 0.1))
        self.assertEqual(read(), b"HELLO\n")
        self.assertEqual(get("sbad"), 0)

        put("erecv", 1)
        os.write(peer, b"WORLD!")
        self.assertTrue(wait_for(lambda: get("srecv") == 5, 10, 0.1), c.stdout())
        raw = tool.get_plc_bytes(ieccode.variable_token(app, "rx"), 64)
        self.assertEqual(bytes(raw[:6]), b"WORLD\0")
        self.assertTrue(c.running(), c.stdout())


if __name__ == "__main__":
    unittest.main()
