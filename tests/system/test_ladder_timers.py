"""Timers and a conversion in a ladder program running in run mode: after a few seconds the
accumulators agree with the time that passed, within one tick of their base."""

import os
import struct
import sys
import time
import unittest

from plcsys import Controller, wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ladasm  # noqa: E402
import plcprog  # noqa: E402

PROGRAM = """
    .refs 32
    CS S7                           ; S7 is on from power-up: the timers run all the time
    TMR_ON_100MS_IMM R10, #60000
    OUT M1
    CS S7
    TMR32_ON_10MS_IMM R20, #1000000
    OUT M2
    LD_UINT_AS_REAL R10             ; the 100 ms accumulator as a REAL in R30-R31
    STD R30
    END
"""


class LadderTimerTest(unittest.TestCase):
    def test_accumulators_follow_the_elapsed_time(self):
        c = Controller()
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.lock()
        tool.download_memory(0, ladasm.assemble(PROGRAM))
        tool.unlock()
        tool.set_mode(2)
        self.assertEqual(tool.get_mode(), 2)

        def sample():
            t0 = time.monotonic()
            r10 = tool.get_plc_reg("R10")
            r20 = tool.get_plc_reg("R20", 32)
            t1 = time.monotonic()
            return (t0 + t1) / 2, r10, r20, t1 - t0

        time.sleep(0.5)
        start = sample()
        time.sleep(3)
        end = sample()
        elapsed = end[0] - start[0]
        slack = start[3] + end[3]  # the reads themselves take time
        for index, tick in ((1, 0.1), (2, 0.01)):
            counted = (end[index] - start[index]) * tick
            self.assertLessEqual(abs(counted - elapsed), tick + slack, (index, counted, elapsed))
        real = struct.unpack("<f", struct.pack("<I", tool.get_plc_reg("R30", 32)))[0]
        self.assertLessEqual(abs(real - tool.get_plc_reg("R10")), 2)
        self.assertEqual(tool.get_mode(), 2)


if __name__ == "__main__":
    unittest.main()
