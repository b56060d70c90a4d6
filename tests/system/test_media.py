"""Removable media end to end: the controller (run by the mediahost test tool, which plays the
manager's requesters that later parts bring) saves its program to the simulated SD card, the
card's file is checked with tools/cardpgm.py, the program is cleared, loaded back from the card
and run; CSV register files go both ways between the controller and Python's csv; a card pulled
while a request waits gives the no-medium code and leaves the card's files whole; the
safe-removal handshake and the write-protect switch as a user works them."""

import csv
import os
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import cardpgm  # noqa: E402
import ladasm  # noqa: E402
import plcprog  # noqa: E402

MEDIAHOST = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__),
                                                                       "../../build/tests/tools")), "mediahost")

PROGRAM = """
    .refs 32
    MOVK R2, #1234
    MOVK R3, #77
    END
"""


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class MediaTest(unittest.TestCase):
    def setUp(self):
        self.c = Controller(program=MEDIAHOST, setup=lambda root: board(root, "media", "insert", "sd"))
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(lambda: "mediahost: ready" in self.c.stdout(), 20, 0.1), self.c.stdout())
        self.assertTrue(wait_for(self.c.ping, 10, 0.2), self.c.stdout())
        self.card = self.c.path("/dev/mmcblk0p1")
        self.answers = 0

    def tool(self):
        t = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(t.close)
        return t

    def send(self, line):
        """A command into the test tool's pipe, without waiting for its answer."""
        fd = os.open(self.c.path("/mediahost.cmd"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def answer(self, verb, timeout=60):
        """The next answer's words after its verb."""
        seen = self.answers

        def next_answer():
            lines = [x for x in self.c.stdout().splitlines() if x.startswith("mediahost: ") and x != "mediahost: ready"]
            return lines[seen] if len(lines) > seen else None
        got = wait_for(next_answer, timeout, 0.05)
        self.assertIsNotNone(got, "no answer to %s:\n%s" % (verb, self.c.stdout()))
        self.answers += 1
        words = got.split()[1:]
        self.assertEqual(words[0], verb, got)
        return words[1:]

    def ask(self, line, timeout=60):
        """A command to the test tool and its answer's words (after the verb)."""
        self.send(line)
        return self.answer(line.split()[0], timeout)

    def download(self, tool, image):
        tool.lock()
        tool.download_memory(0, image)
        tool.unlock()

    def test_program_saved_checked_cleared_loaded_back_and_run(self):
        tool = self.tool()
        image = ladasm.assemble(PROGRAM)
        self.download(tool, image)
        version = tool.get_version()
        tool.close()
        self.assertEqual(self.ask(r"save A:\PROG.PGM"), ["0"])

        # The card's file, read with the format's own reader.
        with open(os.path.join(self.card, "PROG.PGM"), "rb") as f:
            prog = cardpgm.parse(f.read())
        self.assertEqual((prog.product, prog.major * 100 + prog.minor), tuple(version[:2]))
        self.assertEqual(prog.block(0).data, image)
        self.assertEqual([b.type for b in prog.blocks[:prog.count]], [4, 0, 5, 6])
        self.assertFalse(os.path.exists(os.path.join(self.card, "PROG.PGM.NEW")))
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "cardpgm.py"), "check",
                            os.path.join(self.card, "PROG.PGM")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

        tool = self.tool()
        self.download(tool, b"\x09\x00")  # the empty program
        self.assertEqual(tool.upload_memory(0), b"\x09\x00")
        tool.set_plc_reg("R2", 0)
        tool.close()

        self.assertEqual(self.ask(r"load A:\PROG.PGM"), ["0", "0", "0"])
        tool = self.tool()
        self.assertEqual(tool.upload_memory(0), image)
        self.assertEqual(tool.get_mode(), 0)
        tool.set_mode(2)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R2") == 1234, 10, 0.1))
        self.assertEqual(tool.get_plc_reg("R3"), 77)
        self.assertEqual(tool.get_mode(), 2)

    def test_csv_register_files_both_ways(self):
        self.assertEqual(self.ask(r"csvwrite A:\OUT.CSV 5 0 2 1 10 -20 30 32767 -32768"), ["0", "5"])
        with open(os.path.join(self.card, "OUT.CSV"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows, [["10", "-20"], ["30", "32767"], ["-32768"]])
        self.assertEqual(self.ask(r"csvwrite A:\OUT.CSV 7 2 0 1 4000000000"), ["0", "1"])
        with open(os.path.join(self.card, "OUT.CSV"), newline="") as f:
            self.assertEqual(list(csv.reader(f))[-1], ["4000000000"])

        with open(os.path.join(self.card, "IN.CSV"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow([1, 2, 3])
            w.writerow([-4, 5, 600])
            w.writerow(["seven", 8, 9])
        self.assertEqual(self.ask(r"csvread A:\IN.CSV 5 6 0"), ["0", "6", "1", "2", "3", "-4", "5", "600"])
        self.assertEqual(self.ask(r"csvread A:\IN.CSV 5 2 7"), ["0", "2", "8", "9"])
        self.assertEqual(self.ask(r"csvread A:\IN.CSV 3 1 -1"), ["0", "1", "3"])  # rows
        # Column 2 of rows 0 to 2, by column.
        self.assertEqual(self.ask(r"csvread A:\IN.CSV 5 %d %d" % (3 << 16 | 2, -(1 << 31) | 2 << 16)),
                         ["0", "3", "3", "600", "9"])
        self.assertEqual(self.ask(r"csvread A:\NONE.CSV 5 1 0"), ["66", "0"])
        self.assertEqual(self.ask(r"csvread A:\..\IN.CSV 5 1 0"), ["86", "0"])

    def test_medium_pulled_while_a_request_waits(self):
        self.assertEqual(self.ask(r"csvwrite A:\KEEP.CSV 5 0 0 1 1 2 3"), ["0", "3"])
        self.assertEqual(self.ask(r"save A:\PROG.PGM"), ["0"])
        with open(os.path.join(self.card, "KEEP.CSV"), "rb") as f:
            kept_csv = f.read()
        with open(os.path.join(self.card, "PROG.PGM"), "rb") as f:
            kept_pgm = f.read()

        # A replacement of the CSV file and a program save wait while the card is pulled.
        for request in (r"csvwrite A:\KEEP.CSV 5 3 0 1 9 9 9", r"save A:\PROG.PGM"):
            self.ask("hold")
            self.send(request)
            self.assertEqual(self.answer("held"), [request.split()[0]])  # posted, not yet served
            board(self.c.root, "media", "remove", "sd")
            self.ask("run")
            self.assertEqual(self.answer(request.split()[0])[0], "2", self.c.stdout())
            board(self.c.root, "media", "insert", "sd")

        with open(os.path.join(self.card, "KEEP.CSV"), "rb") as f:
            self.assertEqual(f.read(), kept_csv)
        with open(os.path.join(self.card, "PROG.PGM"), "rb") as f:
            self.assertEqual(f.read(), kept_pgm)
        self.assertFalse(os.path.exists(os.path.join(self.card, "PROG.PGM.NEW")))
        cardpgm.parse(kept_pgm)

    def test_safe_removal_handshake_and_write_protect(self):
        tool = self.tool()
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("SR178", width=32) > 0, 10, 0.2))
        self.assertEqual(tool.get_plc_reg("SR175"), 0)
        tool.set_plc_reg("SR174", 1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("SR174") == 3, 10, 0.1))
        self.assertEqual(tool.get_plc_reg("SR175"), 6)
        board(self.c.root, "media", "remove", "sd")
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("SR175") == 2, 10, 0.1))
        tool.set_plc_reg("SR174", 0)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("SR174") == 0, 10, 0.1))
        board(self.c.root, "media", "insert", "sd")
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("SR175") == 0, 10, 0.1))
        tool.close()

        board(self.c.root, "media", "protect", "sd", "on")
        self.assertEqual(self.ask(r"csvwrite A:\RO.CSV 5 2 0 1 1"), ["77", "0"])
        self.assertFalse(os.path.exists(os.path.join(self.card, "RO.CSV")))
        board(self.c.root, "media", "protect", "sd", "off")
        self.assertEqual(self.ask(r"csvwrite A:\RO.CSV 5 2 0 1 1"), ["0", "1"])


if __name__ == "__main__":
    unittest.main()
