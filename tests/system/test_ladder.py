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
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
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
        # R1 counts scans up to 3000 and holds there, far from the INT overflow that would stop
        # the controller; R2 keeps a copy of R1; M5 shows R1 > 50 once the count passed it. The
        # end state is the same however slowly the machine runs.
        c, tool, _ = self.start("""
            .refs 32
            CS S7
            LD R1
            LDK #3000
            GEI
            JMP counted
            LD R1
            LDK #1
            ADDI
            ST R1
            counted:
            MOV R2, R1
            CS S7
            LD R1
            LDK #50
            GTI
            OUT M5
            END
        """)
        seen = set()

        def counted():
            seen.add(tool.get_plc_reg("R1"))
            return 3000 in seen

        self.assertTrue(wait_for(counted, 30, 0.05), sorted(seen)[-5:])
        # R1 and R2 in one reply: the scan that wrote one wrote the other.
        self.assertEqual(tool.get_plc_reg("R1", 32), 3000 | 3000 << 16)
        self.assertEqual(tool.get_plc_bytes("M1", width=8)[0] >> 4 & 1, 1)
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
