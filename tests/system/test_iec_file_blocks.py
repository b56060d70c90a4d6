"""The controller's card-file blocks in an IEC application: a register file written and read back
(counts beyond the array or the STRING stop at its end), renamed, a large file copied and deleted
by the ladder's workers while the application's cycle goes on, and a copy still running when the
application stops ends with it, leaving the workers free for the next one."""

import os
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

CARD = "dev/mmcblk0p1"
BIG = 48 << 20
RUN, STOP = 2, 0
PENDING, BUSY, DISABLED = -2, -3, -4

APP = r"""
.app FILES
.period 10000
.class WRITE_CF
.class READ_CF
.class RENAME_CF
.class COPY_CF
.class DELETE_CF
.instance w WRITE_CF
.instance r READ_CF
.instance rn RENAME_CF
.instance cp COPY_CF
.instance del DELETE_CF
.var BOOL ew
.var BOOL er
.var BOOL ern
.var BOOL ecp
.var BOOL edel
.var BOOL flag
.var INT words[4] = [0x3141, 0x4242, 0x4343, 0x0A44]
.var INT guard = 77
.var INT many = 10
.var INT zero = 0
.var INT hundred = 100
.var DINT raw = 0
.var DINT bytes = 0
.var DINT halfwords = 1
.var DINT replace = 3
.var DINT sel = 0
.var DINT sw = -1
.var DINT sr = -1
.var DINT srn = -1
.var DINT scp = -1
.var DINT sdel = -1
.var DINT cycles
.var DINT one = 1
.var STRING(20) wname = "A:\\IEC.BIN"
.var STRING(20) rname = "A:\\TEXT.TXT"
.var STRING(20) newname = "A:\\IEC2.BIN"
.var STRING(5) text = ""
.var STRING(8) after = "keep"
.var STRING(40) src = "A:\\DATA\\BIG.BIN"
.var STRING(40) dst = "A:\\BACKUP\\"
.var STRING(40) gone = "A:\\BACKUP\\BIG.BIN"
.program main
    ADD.DINT cycles, cycles, one
    CALLFB 1, [#11, ew, raw, halfwords, wname, words, #4, many, zero, replace, flag, sw]
    CALLFB 2, [#5, er, bytes, rname, sel, hundred, text, #1, raw, sr]
    CALLFB 3, [ern, wname, newname, srn]
    CALLFB 4, [ecp, src, dst, scp]
    CALLFB 5, [edel, gone, sdel]
    END
"""


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class IecFileBlocksTest(unittest.TestCase):
    def setUp(self):
        def setup(root):
            board(root, "media", "insert", "sd")
            os.makedirs(os.path.join(root, CARD, "DATA"), exist_ok=True)
            with open(os.path.join(root, CARD, "DATA", "BIG.BIN"), "wb") as f:
                f.write(os.urandom(1 << 20) * (BIG >> 20))
            with open(os.path.join(root, CARD, "TEXT.TXT"), "wb") as f:
                f.write(b"HELLO WORLD")
        self.c = Controller(setup=setup)
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 20, 0.2), self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(self.tool.close)
        self.app = ieccode.parse(APP)
        self.tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.app))
        self.tool.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.get("cycles") > 0, 20, 0.1), self.c.stdout())

    def card(self, *parts):
        return os.path.join(self.c.path("/" + CARD), *parts)

    def get(self, name, width=32):
        v = self.tool.get_plc_reg(ieccode.variable_token(self.app, name), width)
        return v - (1 << width) if v >> (width - 1) else v

    def set(self, name, value):
        self.tool.set_plc_reg(ieccode.variable_token(self.app, name), value, 8)

    def text(self, name):
        n = self.app.vars[name].strlen
        return self.tool.get_plc_bytes(ieccode.variable_token(self.app, name), 8 * n).split(b"\0")[0]

    def finished(self, status):
        # Busy is no result either: a copy started right after a stop may find the stopped one's
        # worker still ending for a moment.
        self.assertTrue(wait_for(lambda: self.get(status) not in (PENDING, BUSY, DISABLED), 60, 0.1),
                        self.c.stdout())
        return self.get(status)

    def test_write_read_rename_copy_delete(self):
        # A raw write counts bytes: ten asked, the array's count of four taken; the status
        # carries the count.
        self.set("ew", 1)
        self.assertEqual(self.finished("sw"), 4 << 16)
        with open(self.card("IEC.BIN"), "rb") as f:
            self.assertEqual(f.read(), bytes.fromhex("4131 4242"))
        self.set("ew", 0)
        self.assertTrue(wait_for(lambda: self.get("sw") == DISABLED, 10, 0.1))

        # Read into a STRING(5): a hundred bytes asked, five read, the next STRING untouched.
        self.set("er", 1)
        self.assertEqual(self.finished("sr") & 0xFFFF, 0)
        self.assertEqual(self.text("text"), b"HELLO")
        self.assertEqual(self.text("after"), b"keep")
        self.assertEqual(self.get("guard", 16), 77)
        self.set("er", 0)

        self.set("ern", 1)
        self.assertEqual(self.finished("srn"), 0)
        self.assertTrue(os.path.exists(self.card("IEC2.BIN")))
        self.assertFalse(os.path.exists(self.card("IEC.BIN")))

        # The copy runs in a worker while the cycle goes on.
        self.set("ecp", 1)
        self.assertTrue(wait_for(lambda: self.get("scp") != DISABLED, 10, 0.05))
        during = []
        while self.get("scp") == PENDING:
            during.append(self.get("cycles"))
            self.assertLess(len(during), 1200, "copy still running after two minutes")
            wait_for(lambda: False, 0.1, 0.1)
        self.assertEqual(self.get("scp"), 0, self.c.stdout())
        if len(during) > 1:
            self.assertGreater(during[-1], during[0])
        with open(self.card("DATA", "BIG.BIN"), "rb") as a, open(self.card("BACKUP", "BIG.BIN"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "copy differs")
        # Copy and delete share their channel: the delete waits until the copy is disabled.
        self.set("edel", 1)
        self.assertTrue(wait_for(lambda: self.get("sdel") == BUSY, 10, 0.1))
        self.set("ecp", 0)
        self.assertEqual(self.finished("sdel"), 0)
        self.assertFalse(os.path.exists(self.card("BACKUP", "BIG.BIN")))
        self.assertTrue(self.c.running(), self.c.stdout())

    def test_a_copy_running_when_the_application_stops_ends_with_it(self):
        self.set("ecp", 1)
        self.assertTrue(wait_for(lambda: self.get("scp") == PENDING, 10, 0.05), self.c.stdout())
        self.tool.set_mode(STOP)
        self.tool.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.get("scp") == DISABLED, 20, 0.1), self.c.stdout())
        self.set("ecp", 1)
        # The next copy runs to its end: nothing of the stopped one holds the worker.
        self.assertEqual(self.finished("scp"), 0, self.c.stdout())
        with open(self.card("DATA", "BIG.BIN"), "rb") as a, open(self.card("BACKUP", "BIG.BIN"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "copy differs")
        self.assertTrue(self.c.running(), self.c.stdout())


if __name__ == "__main__":
    unittest.main()
