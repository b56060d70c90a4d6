"""Ladder programs written with the assembler, downloaded over the programming link and run by
the controller: the registers follow the program, and a broken program stops the controller in
mode 0 with the failing position recorded."""

import os
import sys
import time
import unittest

from plcsys import Controller, wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ladasm  # noqa: E402
import plcprog  # noqa: E402


class LadderTest(unittest.TestCase):
    def start(self, program):
        c = Controller()
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=3.0)
        self.addCleanup(tool.close)
        image = ladasm.assemble(program)
        tool.lock()
        tool.download_memory(0, image)
        tool.unlock()
        tool.set_mode(2)
        return c, tool, image

    def test_rungs_follow_their_contacts(self):
        # M1 follows the 500 ms clock bit S5, M2 its inverse, M3 latches once S5 was seen on.
        c, tool, _ = self.start("""
            .refs 32
            CS S5
            OUT M1
            CS S5
            NOT
            OUT M2
            CS S5
            SET M3
            END
        """)
        self.assertEqual(tool.get_mode(), 2)
        seen = set()
        end = time.monotonic() + 3
        while time.monotonic() < end and len(seen) < 2:
            bits = tool.get_plc_bytes("M1", width=8)[0]
            m1, m2 = bits & 1, bits >> 1 & 1
            self.assertEqual(m1 ^ m2, 1, bin(bits))  # one scan wrote both
            seen.add(m1)
            time.sleep(0.1)
        self.assertEqual(seen, {0, 1})
        self.assertEqual(tool.get_plc_bytes("M1", width=8)[0] >> 2 & 1, 1)
        self.assertEqual(tool.get_mode(), 2)

    def test_counter_and_compare(self):
        # R1 counts scans; M5 shows R1 > 50 once the count passed it; R2 keeps a copy of R1.
        c, tool, _ = self.start("""
            .refs 32
            LD R1
            LDK #1
            ADDI
            ST R1
            MOV R2, R1
            CS S7
            LD R1
            LDK #50
            GTI
            OUT M5
            END
        """)
        first = tool.get_plc_reg("R1")
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R1") > first + 100, 5))
        self.assertEqual(tool.get_plc_bytes("M1", width=8)[0] >> 4 & 1, 1)
        self.assertGreaterEqual(tool.get_plc_reg("R2"), first)
        self.assertEqual(tool.get_mode(), 2)

    def test_broken_program_stops_in_mode_0_at_the_failing_word(self):
        # Four words of rungs (a short contact, a coil with a two-word reference), then a word of
        # an opcode group that does not exist.
        c, tool, image = self.start("""
            .refs 32
            CS S7
            OUT M1
            .word 600
            END
        """)
        self.assertTrue(wait_for(lambda: tool.get_mode() == 0, 5))
        sr53 = tool.get_plc_reg("SR53", 32)
        self.assertEqual(sr53, 5)  # the word just past the stop word
        self.assertTrue(tool.get_plc_reg("SR4") & 0x100)


if __name__ == "__main__":
    unittest.main()
