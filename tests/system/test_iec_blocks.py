"""Standard function blocks in the running controller: an IEC application downloaded over the
serial programming port runs a pulse source that drives the CSV logger, whose lines on the
simulated SD card are read back with Python's csv module while the application keeps writing."""

import csv
import os
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2
TEXT = 'say "hi", then\nbye'

# BLINK turns its output over every 50 ms; each rise logs one line: the cycle count, a text
# with quotes, a comma and a line break, and a REAL.
APP = r"""
.app BLOCKS
.class BLINK number 19
.class LOGFILECSV number 35
.instance blink BLINK std
.instance logger LOGFILECSV std
.var BOOL run = TRUE
.var TIME cycle = T#100ms
.var BOOL pulse
.var BOOL rst
.var DINT list
.var STRING(40) path = "/mnt/USB0/blocks.csv"
.var BOOL done
.var DINT status = -1
.var DINT n
.var DINT one = 1
.var STRING(40) text = "say \"hi\", then\nbye"
.var REAL r = 0.5
.vlist 0 n text r
.program main
    ADD.DINT n, n, one
    CALLFB 1, [run, cycle, pulse]
    CALLFB 2, [pulse, rst, list, path, done, status]
    END
"""


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class IecBlocksTest(unittest.TestCase):
    def test_pulse_source_drives_the_csv_logger_onto_the_card(self):
        c = Controller(setup=lambda root: board(root, "media", "insert", "sd"))
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(ieccode.parse(APP)))
        tool.set_mode(RUN)
        path = c.path("/mnt/USB0/blocks.csv")

        def rows():
            try:
                with open(path, newline="") as f:
                    return list(csv.reader(f, delimiter=";"))
            except FileNotFoundError:
                return []

        self.assertTrue(wait_for(lambda: len(rows()) >= 3, 20, 0.1), c.stdout())
        # The card's own directory holds the file: the mount point leads onto the medium.
        self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(c.path("/dev/mmcblk0p1")) + os.sep))
        got = rows()
        counts = [int(r[0]) for r in got]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(len(set(counts)), len(counts))
        for r in got:
            self.assertEqual(r[1:], [TEXT, "0.5"])
        self.assertTrue(c.running(), c.stdout())


if __name__ == "__main__":
    unittest.main()
