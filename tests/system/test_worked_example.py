"""The README's worked examples, command for command, against the real program: a ladder source
file assembled, downloaded over the programming port, run and read. And the tools saying why when
the controller turns a request down."""

import csv
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from plcsys import Controller, wait_for

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(REPO, "tools")))
import plcprog  # noqa: E402

README = os.path.join(REPO, "README.md")
SECTION = "## Worked example: a ladder program"


def readme_section(title):
    """The text of a README section, from its heading line to the next second-level one."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = ("\n" + text).index("\n" + title + "\n") + len(title) + 1
    end = text.find("\n## ", start)
    return text[start:end if end >= 0 else len(text)]


def readme_blocks(title):
    """The code blocks of a README section, each a list of command lines ("\\" continuations
    joined). A block starts after a blank line with a line indented four columns past the text
    around it (also inside a list item) and ends at a blank line."""
    blocks, block, blank = [], None, True
    for line in readme_section(title).splitlines():
        if not line.strip():
            block, blank = None, True
            continue
        indent = len(line) - len(line.lstrip())
        if block is None and blank and indent >= 4 and not line.lstrip().startswith("- "):
            block = []
            blocks.append(block)
        blank = False
        if block is None:
            continue
        if block and block[-1].endswith("\\"):
            block[-1] = block[-1][:-1].rstrip() + " " + line.strip()
        else:
            block.append(line.strip())
    return blocks


def readme_commands(section=SECTION):
    """The code-block lines of a worked example of the README, in their order."""
    return [line for block in readme_blocks(section) for line in block]


def csv_rows(folder):
    """The rows of every CSV file in the data log's folder."""
    n = 0
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), newline="") as f:
            n += len(list(csv.reader(f)))
    return n


# What a command of the clone example reads once the controllers have done what was asked before it.
CLONE_WAITS = {
    "board-root/tool-port get SR164": "0",
    "board-root2/tool-port mode": "2",
    "board-root2/tool-port get SR164": "4656",
    "board-root2/tool-port get R7": "1234",
}


def run_script_root(root):
    """What the run script gives a fresh board root: its network configuration (which also
    names the Ethernet option in the I/O configuration)."""
    subprocess.run([sys.executable, os.path.join(REPO, "tools", "enetcfg.py"), "store", "--root", root,
                    os.path.join(REPO, "tools", "default-network.json")], check=True, timeout=60)


class BoardRootCase(unittest.TestCase):
    """A running controller and a top directory where the README's commands find it."""

    root_setup = None  # prepares the board root before the controller starts

    def setUp(self):
        self.c = Controller(setup=self.root_setup)
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 10, 0.2), self.c.stdout())
        # The README's commands run in the repository's top directory with the board root at
        # ./board-root: a directory that shows both the same way.
        self.top = tempfile.mkdtemp(prefix="plc-readme-")
        self.addCleanup(shutil.rmtree, self.top, True)
        os.symlink(os.path.join(REPO, "tools"), os.path.join(self.top, "tools"))
        os.symlink(self.c.root, os.path.join(self.top, "board-root"))

    def sh(self, line):
        argv = shlex.split(line)
        if argv[0] == "python3":
            argv[0] = sys.executable
        return subprocess.run(argv, cwd=self.top, capture_output=True, text=True, timeout=60)

    def ok(self, line):
        r = self.sh(line)
        self.assertEqual(r.returncode, 0, "%s\n%s%s" % (line, r.stdout, r.stderr))
        return r

    def ask(self, what):
        """what(client) over the programming port, between two of the commands."""
        with plcprog.Client.serial(self.c.tool_port, timeout=5.0) as tool:
            return what(tool)


class WorkedExampleTest(BoardRootCase):
    def test_readme_commands(self):
        commands = readme_commands()
        self.assertTrue(any(c.endswith(" mode 2") for c in commands), commands)
        get_r1 = [c for c in commands if c.endswith(" get R1")]
        self.assertEqual(len(get_r1), 1, commands)
        for line in commands:
            r = self.ok(line)
            if line.endswith(" mode 2"):
                self.assertEqual(self.ask(lambda tool: tool.get_mode()), 2)
            if line in get_r1:
                first = int(r.stdout)
                # The count goes on: S5 turns on once a second.
                self.assertTrue(wait_for(
                    lambda: self.ask(lambda tool: tool.get_plc_reg("R1")) > first, 10, 0.2))
            if " dis " in line:
                self.assertIn("OUTPT M1", r.stdout)
        self.assertTrue(commands[-1].endswith(" mode 0"), commands)
        self.c.stop()
        r = self.ok("python3 tools/nvfiles.py --root board-root check")
        self.assertTrue(r.stdout.startswith("ok: "), r.stdout)
        self.assertIn("ladder.pgm", r.stdout)


class DataLogExampleTest(BoardRootCase):
    # The logged status is the controller's own, as the run script starts it.
    root_setup = staticmethod(run_script_root)

    def test_readme_commands(self):
        commands = readme_commands("## Worked example: a data log")
        self.assertTrue(commands[-1].startswith("ls "), commands)
        for line in commands[:-1]:
            self.ok(line)
        folder = os.path.join(self.top, commands[-1].split()[1])
        # The first row comes once the enable is seen in run mode, a row every 2 s after it.
        self.assertTrue(wait_for(lambda: os.path.isdir(folder) and csv_rows(folder) >= 3, 30, 0.2),
                        os.listdir(self.c.path("/dev/mmcblk0p1")))
        r = self.ok(commands[-1])
        names = r.stdout.split()
        self.assertTrue(names and all(re.fullmatch(r"\d{6}\.CSV", n) for n in names), r.stdout)
        with open(os.path.join(folder, names[-1]), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["Date", "Time", "Seconds", "Status"])
        for row in rows[1:]:
            self.assertEqual(len(row), 4, row)
            self.assertRegex(row[0] + " " + row[1], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
            int(row[2])
            self.assertRegex(row[3], r"^[0-9A-F]{4}H$")
        # The README's sample row has the rows' form and a status this lone controller logs.
        sample = re.search(r"e\.g\. `([^`]*)`", readme_section("## Worked example: a data log")).group(1).split(",")
        self.assertEqual(len(sample), 4, sample)
        self.assertRegex(sample[0] + " " + sample[1], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertIn(sample[3], {row[3] for row in rows[1:]})
        self.assertEqual(self.ask(lambda tool: (tool.get_plc_reg("R40"), tool.get_plc_reg("R42"))), (0, 0))


class CloneExampleTest(BoardRootCase):
    def test_readme_commands(self):
        commands = readme_commands("## Worked example: a clone and the automatic load")
        self.assertEqual(sum(c.endswith("bash scripts/run.sh") for c in commands), 1, commands)
        waited = set()
        for line in commands:
            if line.endswith("bash scripts/run.sh"):
                root = os.path.join(self.top, line.split()[0].split("=", 1)[1])
                second = Controller(root=root)
                self.addCleanup(second.close)
                self.assertTrue(wait_for(second.ping, 20, 0.2), second.stdout())
                continue
            want = next((v for k, v in CLONE_WAITS.items() if line.endswith(k)), None)
            if want is None:
                r = self.ok(line)
            else:
                self.assertTrue(wait_for(lambda: self.sh(line).stdout.strip() == want, 40, 0.3),
                                "%s never read %s" % (line, want))
                waited.add(want)
            if line.startswith("ls "):
                self.assertEqual(set(r.stdout.split()) & {"AUTOLOAD.PGM", "CLONE.DAT"}, {"AUTOLOAD.PGM", "CLONE.DAT"})
        self.assertEqual(waited, set(CLONE_WAITS.values()))


class CloneWaitTest(BoardRootCase):
    def test_the_programming_port_is_set_aside_while_the_clone_is_made(self):
        # The controller saves the program by playing the programming tool against its own
        # programming port, an upload of each stored block after the port's quarter-second
        # pause; meanwhile the port's line is set aside, and what reached it is dropped when the
        # port comes back. The README says so.
        port = "python3 tools/plcprog.py --port board-root/tool-port "
        self.ok("python3 tools/board.py --root board-root media insert sd")
        self.ok("python3 tools/ladasm.py asm tools/examples/seconds.lad -o board-root/seconds.pgm")
        self.ok(port + "download 0 board-root/seconds.pgm")
        wait = 8.0
        with plcprog.Client.serial(self.c.tool_port, timeout=wait) as tool:
            tool.set_plc_reg("SR164", 0x0100)
            asked = time.time()
            try:
                first = tool.get_plc_reg("SR164")
            except plcprog.NoReply:
                first = None
        # 256 only when the request came before the clone started; else no reply, also when
        # the clone is made well within the wait: the request was dropped, not kept.
        self.assertIn(first, (0x0100, None))
        self.assertTrue(wait_for(lambda: self.sh(port + "get SR164").stdout.strip() == "0", 60, 0.1),
                        "the clone was never made")
        self.assertTrue(os.path.exists(self.c.path("/dev/mmcblk0p1/AUTOLOAD.PGM")))
        took = os.path.getmtime(self.c.path("/dev/mmcblk0p1/CLONE.DAT")) - asked
        if first is None and took < wait - 1.0:
            print("clone made %.2f s after the request: the request was dropped" % took,
                  file=sys.stderr)


class ToolsSayWhyTest(BoardRootCase):
    def test_refused_run_mode_names_the_fault_and_its_position(self):
        port = "python3 tools/plcprog.py --port board-root/tool-port "
        self.ok("python3 tools/ladasm.py asm tools/examples/seconds.lad -o board-root/seconds.pgm")
        # The stored file's header is not sent as program words: --raw refuses it.
        r = self.sh(port + "download 0 board-root/seconds.pgm --raw")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("--raw would send the header as data", r.stderr)
        # A bare image whose second word is no instruction stops at once; the download check
        # refuses it unless --raw is given.
        with open(os.path.join(self.top, "board-root", "stops.lad"), "w") as f:
            f.write("CS S7\n.word 0\nOUT M1\nEND\n")
        self.ok("python3 tools/ladasm.py asm board-root/stops.lad --raw -o board-root/stops.bin")
        r = self.sh(port + "download 0 board-root/stops.bin")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("stop at its word 1 (0)", r.stderr)
        self.ok(port + "download 0 board-root/stops.bin --raw")
        r = self.sh(port + "mode 2")
        self.assertEqual(r.returncode, 1, r.stderr)
        for part in ("mode 2 not taken", "in mode 0", "0x0100", "stopped on a fault"):
            self.assertIn(part, r.stderr)
        self.assertRegex(r.stderr, r"SR53-SR54 = [1-4],")
        self.assertEqual(self.ask(lambda tool: tool.get_mode()), 0)
        # The same file read as the stored block it is runs.
        r = self.ok(port + "download 0 board-root/seconds.pgm")
        self.assertIn("stored block", r.stderr)
        self.ok(port + "mode 2")
        self.assertEqual(self.ask(lambda tool: tool.get_mode()), 2)

    def test_program_download_while_the_program_runs_is_refused_with_the_reason(self):
        port = "python3 tools/plcprog.py --port board-root/tool-port "
        self.ok("python3 tools/ladasm.py asm tools/examples/seconds.lad -o board-root/seconds.pgm")
        self.ok(port + "download 0 board-root/seconds.pgm")
        self.ok(port + "mode 2")
        r = self.sh(port + "download 0 board-root/seconds.pgm")
        self.assertEqual(r.returncode, 1, r.stderr)
        for part in ("runs its program", "mode 2", "mode 0", "mode 3"):
            self.assertIn(part, r.stderr)
        # Nothing was sent: the program runs on.
        first = self.ask(lambda tool: tool.get_plc_reg("R1"))
        self.assertTrue(wait_for(lambda: self.ask(lambda tool: tool.get_plc_reg("R1")) > first, 10, 0.2))
        # An on-line change goes to its own image while the program runs, and a stopped
        # controller takes the program.
        self.ok(port + "mode 3")
        self.ok(port + "download 0 board-root/seconds.pgm")
        self.ok(port + "mode 0")
        self.ok(port + "download 0 board-root/seconds.pgm")
        self.assertEqual(self.ask(lambda tool: tool.get_mode()), 0)


if __name__ == "__main__":
    unittest.main()
