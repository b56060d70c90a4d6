"""The controller's CAN network blocks in IEC applications: two controllers on one simulated bus,
one publishing heartbeats, analog and digital global data, remote outputs and changed-only
analog outputs, the other reading them by the published names of its arrays; the bus tool
watches the frames. Counts larger than the arrays must not reach the variables behind them."""

import os
import sys
import unittest

from plcsys import wait_for
from test_can_network import SR4_DUP_ID, Bus, CanTest, Lines

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2

PUBLISHER = r"""
.app CANPUB
.period 20000
.class NETPUTHB
.class NETPUTWORD
.class NETPUTWORDEX
.class NETPUTLOCALQ
.instance hb NETPUTHB
.instance iohb NETPUTHB
.instance pa NETPUTWORD
.instance pq NETPUTWORD
.instance ex NETPUTWORDEX
.instance lq NETPUTLOCALQ
.var BOOL on = TRUE
.var BOOL done
.var BOOL iodone
.var BOOL trig
.var BOOL QG[16] = [TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE]
.var BOOL LQ[16] = [TRUE, FALSE, TRUE]
.var INT me = 1
.var INT hbper = 200
.var INT iohbnode = 9
.var INT iohbper = 301
.var INT st
.var INT AQG[4] = [0, 0x0102, 0x0304, 0x0506]
.var INT AIG[2] = [0x1111, 0x2222]
.var INT zero = 0
.var INT one = 1
.var INT two = 2
.var INT four = 4
.var INT rio = 8
.var INT lqnode = 7
.publish AQG
.publish QG
.publish AIG
.program main
    ADD.INT AQG[0], AQG[0], one
    CALLFB 1, [on, me, hbper, done, st]
    CALLFB 2, [on, iohbnode, iohbper, iodone, st]
    CALLFB 3, [#11, me, AQG, #4, AQG, #4, zero, four]
    CALLFB 4, [#1, me, QG, #16, QG, #16, zero, one]
    CALLFB 5, [#11, rio, AIG, #2, AIG, #2, zero, two, trig]
    CALLFB 6, [#1, lqnode, LQ, #16, one]
    END
"""

READER = r"""
.app CANREAD
.period 20000
.class NETGETHB
.class NETGETWORD
.instance ghb NETGETHB
.instance ga NETGETWORD
.instance gd NETGETWORD
.instance gi NETGETWORD
.var BOOL on = TRUE
.var BOOL present
.var BOOL IG[16]
.var BOOL bguard = TRUE
.var INT other = 1
.var INT tmo = 1000
.var INT st
.var INT AIG[4]
.var INT guard = 77
.var INT AI[2] = [5, 6]
.var INT zero = 0
.var INT two = 2
.var INT ten = 10
.publish AIG
.publish IG
.publish AI
.program main
    CALLFB 1, [on, other, tmo, present, st]
    CALLFB 2, [#11, other, AIG, #4, zero, AIG, #4, ten]
    CALLFB 3, [#1, other, IG, #16, zero, IG, #16, two]
    CALLFB 4, [#11, other, AI, #2, zero, AI, #2, two]
    END
"""

CHANGE_ID = r"""
.app CANID
.period 20000
.class SETCANID
.instance s SETCANID
.var INT newid = 0
.program main
    CALLFB 1, [newid]
    END
"""


class IecCanBlocksTest(CanTest):
    def load(self, tool, text):
        app = ieccode.parse(text)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)
        return app

    @staticmethod
    def get(tool, app, name, width=16):
        value = tool.get_plc_reg(ieccode.variable_token(app, name), width)
        return value - (1 << width) if width == 16 and value & 0x8000 else value

    def test_two_controllers_exchange_through_the_blocks(self):
        bus = Bus(self)
        watch = Lines(bus.start("--seconds", "120", "watch"))
        self.assertTrue(wait_for(lambda: any(n.startswith("tool-") for n in os.listdir(bus.dir)), 10, 0.05))
        a, tool_a = self.controller(bus, 1)
        b, tool_b = self.controller(bus, 2)
        pub = self.load(tool_a, PUBLISHER)
        rd = self.load(tool_b, READER)

        def get_b(name, width=16):
            return self.get(tool_b, rd, name, width)

        # The heartbeat and the analog words reach the reader; word 0 keeps counting.
        self.assertTrue(wait_for(lambda: get_b("present", 8) == 1, 20, 0.1), a.stdout() + b.stdout())
        self.assertTrue(wait_for(lambda: get_b("AIG[1]") == 0x0102, 20, 0.1), b.stdout())
        self.assertEqual([get_b("AIG[%d]" % k) for k in (2, 3)], [0x0304, 0x0506])
        first = get_b("AIG[0]")
        self.assertTrue(wait_for(lambda: get_b("AIG[0]") != first, 10, 0.1))
        # Digital global data, one element per bit.
        self.assertTrue(wait_for(lambda: get_b("IG[3]", 8) == 1, 20, 0.1), b.stdout())
        self.assertEqual([get_b("IG[%d]" % k, 8) for k in range(16)],
                         [1, 0, 0, 1] + [0] * 11 + [1])
        # Counts beyond the arrays stop at their ends; a name the blocks do not serve does nothing.
        self.assertEqual(get_b("guard"), 77)
        self.assertEqual(get_b("bguard", 8), 1)
        self.assertEqual([get_b("AI[0]"), get_b("AI[1]")], [5, 6])

        # A BOOL array to remote outputs goes one element per bit; heartbeats of both kinds.
        self.assertTrue(wait_for(lambda: watch.has("node   7 out-digital  code  2 words 0..: 0x0005"), 10, 0.1),
                        watch.read()[-2000:])
        self.assertTrue(wait_for(lambda: watch.has("node   9 out-digital  code  0 heartbeat"), 10, 0.1))
        self.assertTrue(wait_for(lambda: watch.has("node   1 digital      code  0 heartbeat"), 10, 0.1))

        # The changed-only form sends its analog words once, then only after a change.
        def sent(node):
            return [line for line in watch.read().splitlines() if line.startswith("node   %d out-analog" % node)]
        self.assertTrue(wait_for(lambda: sent(8), 10, 0.1))
        self.assertEqual(sent(8), ["node   8 out-analog   code  4 words 0..: 0x1111 0x2222"])

        def outputs():
            return watch.read().count("node   7 out-digital")
        seen = outputs()
        self.assertTrue(wait_for(lambda: outputs() >= seen + 20, 20, 0.1))
        self.assertEqual(len(sent(8)), 1)
        tool_a.set_plc_reg(ieccode.variable_token(pub, "AIG[1]"), 0x3333, 16)
        self.assertTrue(wait_for(lambda: len(sent(8)) == 2, 10, 0.1), watch.read()[-2000:])
        self.assertEqual(sent(8)[1], "node   8 out-analog   code  4 words 0..: 0x1111 0x3333")
        seen = outputs()
        self.assertTrue(wait_for(lambda: outputs() >= seen + 20, 20, 0.1))
        self.assertEqual(len(sent(8)), 2)
        self.assertTrue(a.running() and b.running(), a.stdout() + b.stdout())

    def test_node_id_change_and_its_duplicate_test(self):
        bus = Bus(self)
        a, tool_a = self.controller(bus, 1)
        b, tool_b = self.controller(bus, 2)
        app = self.load(tool_a, CHANGE_ID)
        token = ieccode.variable_token(app, "newid")
        # The station's own id, 0 and ids beyond the node table are ignored.
        for bad in (1, 0, 254, -3):
            tool_a.set_plc_reg(token, bad & 0xFFFF, 16)
            self.assertTrue(wait_for(lambda: self.get(tool_a, app, "newid") == bad, 10, 0.1))
            self.assertEqual(self.sr(tool_a, 29), 1)
        # Another station's id: taken, and the test finds it twice.
        tool_a.set_plc_reg(token, 2, 16)
        self.assertTrue(wait_for(lambda: tool_a.get_local_id() == 2, 10, 0.1), a.stdout())
        tool_a.node = 2
        self.assertTrue(wait_for(lambda: self.sr(tool_a, 4) & SR4_DUP_ID, 10, 0.1), a.stdout())
        # A free id: taken, the duplicate cleared once the test has passed.
        tool_a.set_plc_reg(token, 5, 16)
        self.assertTrue(wait_for(lambda: tool_a.get_local_id() == 5, 10, 0.1), a.stdout())
        tool_a.node = 5
        self.assertTrue(wait_for(lambda: self.sr(tool_a, 4) & SR4_DUP_ID == 0, 10, 0.1), a.stdout())
        self.assertEqual(self.sr(tool_a, 29), 5)
        self.assertEqual(self.sr(tool_b, 4) & SR4_DUP_ID, 0)
        self.assertTrue(a.running(), a.stdout())


if __name__ == "__main__":
    unittest.main()
