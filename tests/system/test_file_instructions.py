"""Ladder file instructions in the running controller: a copy and a delete on the simulated SD
card, done by worker threads while the scan goes on (the scan counter advances and the scan
time statistics stay far from the copy's duration), and a register write to a CSV file read
back with Python's csv module."""

import csv
import io
import os
import subprocess
import sys
import time
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ladasm  # noqa: E402
import plcprog  # noqa: E402

CARD = "dev/mmcblk0p1"
BIG = 48 << 20  # big enough that the copy spans many scans

# M1 enables the copy, M2 the delete, M3 the CSV write; R30-R31 count scans.
PROGRAM = r"""
    .refs 32
    CS M1
    FILE_COPY #0, R10, #0, "A:\\DATA\\BIG.BIN", "A:\\BACKUP\\"
    OUT M11
    CS M2
    FILE_DELETE #1, R20, "A:\\BACKUP\\*.bin"
    OUT M12
    CS M3
    FILE_WRITE #0, #0x1102, R100, #5, #2, #4, R40, "A:\\LOG.CSV"
    OUT M13
    CS S7
    LDD R30
    LDKD #1
    ADDD
    STD R30
    END
"""

# Status codes as the status registers show them (16 bits).
DONE, PENDING, DISABLED = 0, 0xFFFE, 0xFFFC


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class FileInstructions(unittest.TestCase):
    def setUp(self):
        def setup(root):
            board(root, "media", "insert", "sd")
            os.makedirs(os.path.join(root, CARD, "DATA"), exist_ok=True)
            with open(os.path.join(root, CARD, "DATA", "BIG.BIN"), "wb") as f:
                f.write(os.urandom(1 << 20) * (BIG >> 20))
        self.c = Controller(setup=setup)
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 20, 0.2), self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=3.0)
        self.addCleanup(self.tool.close)
        self.tool.lock()
        self.tool.download_memory(0, ladasm.assemble(PROGRAM))
        self.tool.unlock()
        self.tool.set_mode(2)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("R30", 32) > 0, 20, 0.2))

    def card(self, *parts):
        return os.path.join(self.c.path("/" + CARD), *parts)

    def status(self, ref):
        return self.tool.get_plc_reg(ref)

    def test_copy_and_delete_run_beside_the_scan(self):
        t = self.tool
        # SR8 (the longest scan) counts from the change to run mode in setUp.
        scans_before = t.get_plc_reg("R30", 32)
        t.set_plc_reg("M1", 1, 1)
        self.assertTrue(wait_for(lambda: self.status("R10") != DISABLED, 10, 0.05))
        pending_seen = self.status("R10") == PENDING
        scans_during = []
        while self.status("R10") == PENDING:
            pending_seen = True
            scans_during.append(t.get_plc_reg("R30", 32))
            time.sleep(0.2)
            self.assertLess(len(scans_during), 600, "copy still running after two minutes")
        self.assertEqual(self.status("R10"), DONE)
        self.assertEqual(t.get_plc_reg("M11", 1), 1)
        with open(self.card("DATA", "BIG.BIN"), "rb") as a, open(self.card("BACKUP", "BIG.BIN"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "copy differs")
        # The scan went on while the worker copied: the counter moved between polls, and no
        # scan took anywhere near as long as the copy (SR8 in 100-us ticks; 2 s is far above
        # a scan on a loaded machine and far below a 48 MB copy's wait).
        if pending_seen and len(scans_during) > 1:
            self.assertGreater(scans_during[-1], scans_during[0])
        self.assertGreater(t.get_plc_reg("R30", 32), scans_before)
        max_scan = t.get_plc_reg("SR8")
        average = t.get_plc_reg("SR6")
        self.assertLess(max_scan, 20000, "SR8 = %d" % max_scan)
        self.assertLess(average, 5000, "SR6 = %d" % average)
        # The result stays while enabled; disabling gives -4.
        t.set_plc_reg("M1", 0, 1)
        self.assertTrue(wait_for(lambda: self.status("R10") == DISABLED, 10, 0.05))

        # Delete by a lower-case pattern: the card's names match whatever their case.
        t.set_plc_reg("M2", 1, 1)
        self.assertTrue(wait_for(lambda: self.status("R20") not in (PENDING, DISABLED), 60, 0.1))
        self.assertEqual(self.status("R20"), DONE)
        self.assertFalse(os.path.exists(self.card("BACKUP", "BIG.BIN")))
        self.assertTrue(os.path.exists(self.card("DATA", "BIG.BIN")))
        lines = "\n".join(self.c.log())
        self.assertIn("run: cp -r -- ", lines)
        self.assertIn("run: rm -r -f -- ", lines)
        self.assertNotIn("killall cp", lines)
        self.assertNotIn("killall rm", lines)
        self.assertEqual(t.get_mode(), 2)

    def test_registers_written_as_csv(self):
        t = self.tool
        for i, v in enumerate([1, -2, 300, 4000, -5, 6, 7, 8]):
            t.set_plc_reg("R%d" % (100 + i), v & 0xFFFF)
        # Mode 2 (append or create), CSV, two values per line, line end after the last.
        t.set_plc_reg("M3", 1, 1)
        self.assertTrue(wait_for(lambda: self.status("R40") not in (PENDING, DISABLED), 30, 0.1))
        self.assertEqual(self.status("R40"), DONE)
        self.assertEqual(t.get_plc_reg("R41"), 4)
        with open(self.card("LOG.CSV"), newline="") as f:
            rows = list(csv.reader(io.StringIO(f.read())))
        self.assertEqual(rows, [["1", "-2"], ["300", "4000"]])


if __name__ == "__main__":
    unittest.main()
