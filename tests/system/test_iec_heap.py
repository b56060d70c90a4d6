"""Handles of the IEC application's heap that the application forges: it writes a text buffer's
header and an XML node into texts it owns and passes the handles of those texts (the heap gives
handles in order, so they are easy to guess). The blocks refuse them with their error words,
no other buffer changes, and the controller keeps running the application."""

import os
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2

# The forgers' texts are longer than what is written into them, so the texts stay in their
# blocks. Handles in order of allocation: victim header 1 and text 2, forger header 3 and text 4 (the
# forged header, naming the victim's text with a size of 64 KB), the node's name 5 and node 6,
# the second forger's header 7 and text 8 (the forged node, whose name and contents are the
# victim's text).
APP = r"""
.app FORGE
.heap -1
.function TXBNEWSTRING
.function TXBSETDATA
.function TXBSETSTRING
.function TXBGETSTRING
.function TXBLASTERROR
.function XMLNEWDOC
.function XMLSETTAGCONT
.function XMLLASTERROR
.var BOOL first = TRUE
.var DINT cycles
.var DINT one = 1
.var STRING(20) vtext = "victim's text"
.var STRING(20) f17 = "fffffffffffffffff"
.var STRING(30) f29 = "fffffffffffffffffffffffffffff"
.var STRING(8) root = "root"
.var STRING(255) big
.var STRING(20) back
.var DINT victim
.var DINT forger
.var DINT forger2
.var DINT fake
.var DINT fake2
.var DINT node
.var USINT header[16] = [0x54, 0x58, 0x42, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0]
.var USINT xnode[28] = [0x58, 0x4D, 0x4C, 0, 2, 0, 0, 0, 2, 0, 0, 0]
.var BOOL okdata
.var BOOL okdata2
.var BOOL okset = TRUE
.var BOOL okxml = TRUE
.var DINT txberr = -1
.var DINT xmlerr = -1
.var DINT done
.program main
    ADD.DINT cycles, cycles, one
    JMPF first, idle
    CUSTOM 1, [vtext, victim], 1
    CUSTOM 1, [f17, forger], 1
    CUSTOM 2, [forger, header, #16, okdata], 2
    ADD.DINT fake, forger, one
    CUSTOM 3, [fake, big, okset], 2
    CUSTOM 5, [txberr], 0
    CUSTOM 6, [root, node], 1
    CUSTOM 1, [f29, forger2], 1
    CUSTOM 2, [forger2, xnode, #28, okdata2], 2
    ADD.DINT fake2, forger2, one
    CUSTOM 7, [#5, fake2, big, okxml], 3
    CUSTOM 8, [xmlerr], 0
    CUSTOM 4, [victim, back], 1
    LDI.DINT done, 1
idle:
    FALSE first
    END
"""


class ForgedHandlesTest(unittest.TestCase):
    def test_forged_handles_are_refused_and_the_controller_runs_on(self):
        c = Controller()
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        text = APP.replace(".var STRING(255) big", '.var STRING(255) big = "%s"' % ("X" * 200))
        app = ieccode.parse(text)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)

        def get(name, width=32):
            v = tool.get_plc_reg(ieccode.variable_token(app, name), width)
            return v - (1 << width) if v >> (width - 1) else v

        def text_of(name):
            n = app.vars[name].strlen
            return tool.get_plc_bytes(ieccode.variable_token(app, name), 8 * n).split(b"\0")[0]

        self.assertTrue(wait_for(lambda: get("done") == 1, 20, 0.05), c.stdout())
        self.assertEqual([get("victim"), get("forger"), get("node"), get("forger2")], [1, 3, 6, 7])
        self.assertEqual([get("okdata", 8), get("okdata2", 8)], [1, 1])
        self.assertEqual([get("okset", 8), get("txberr")], [0, 4])
        self.assertEqual([get("okxml", 8), get("xmlerr")], [0, 4])
        self.assertEqual(text_of("back"), b"victim's text")
        # The application keeps cycling, the controller keeps running.
        cycles = get("cycles")
        self.assertTrue(wait_for(lambda: get("cycles") > cycles + 10, 20, 0.05), c.stdout())
        self.assertTrue(c.running(), c.stdout())
        self.assertEqual(tool.get_plc_reg(ieccode.variable_token(app, "done"), 32), 1)


if __name__ == "__main__":
    unittest.main()
