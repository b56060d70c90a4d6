"""CAN ports of IEC applications between two controllers on one simulated bus: the first sends
a counter and a scaled value in a cyclic message, the second unpacks them into its variables; the
bus tool hears the same frames raw."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2

SENDER = """
.app CANTX
.period 10000
.var DINT count
.var DINT one = 1
.var REAL level = 21.5
.canport can0
.cansnd m can0 0x1F0 6 1 period 20
.cansig m sbytes 0 count len 4 msb
.cansig m sbytes 4 level len 2 cantype INT scale 10 0
.program main
    ADD.DINT count, count, one
    END
"""

RECEIVER = """
.app CANRX
.period 10000
.var DINT count
.var REAL level
.canport can0
.canrcv m can0 0x1F0 6
.cansig m rbytes 0 count len 4 msb
.cansig m rbytes 4 level len 2 cantype INT scale 10 0
.program main
    END
"""


def token(app, name):
    v = app.vars[name]
    return 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | v.index


class IecCanTest(unittest.TestCase):
    def start(self, text, bus):
        app = ieccode.parse(text)
        c = Controller(env={"PLC_CAN_BUS": bus})
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)
        return c, tool, app

    def read(self, tool, app, name, form):
        return struct.unpack("<" + form, tool.get_plc_bytes(token(app, name), 8 * struct.calcsize(form)))[0]

    def test_two_controllers_exchange_packed_signals(self):
        bus = tempfile.mkdtemp(prefix="plc-iec-can-")
        watch = subprocess.Popen([sys.executable, os.path.join(TOOLS, "canbus.py"), "--bus", bus, "watch", "--raw",
                                  "--seconds", "60"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(watch.kill)
        rx, rtool, rapp = self.start(RECEIVER, bus)
        tx, ttool, tapp = self.start(SENDER, bus)
        self.assertTrue(wait_for(lambda: self.read(rtool, rapp, "count", "i") > 10, 30, 0.1), rx.stdout())
        self.assertEqual(self.read(rtool, rapp, "level", "f"), 21.5)
        # The receiver follows the sender's counter.
        first = self.read(rtool, rapp, "count", "i")
        self.assertTrue(wait_for(lambda: self.read(rtool, rapp, "count", "i") > first, 30, 0.1))
        self.assertLessEqual(self.read(rtool, rapp, "count", "i"), self.read(ttool, tapp, "count", "i"))
        self.assertTrue(tx.running() and rx.running())
        heard = None
        for line in watch.stdout:
            if line.startswith("0x000001f0 std data 6:"):
                heard = line.rstrip()
                break
        self.assertIsNotNone(heard)
        self.assertTrue(heard.endswith("d7 00"), heard)  # 215 = 21.5 x 10


if __name__ == "__main__":
    unittest.main()
