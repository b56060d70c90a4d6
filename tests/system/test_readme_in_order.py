"""The README's worked examples one after the other, in the README's order, as a new user types
them in the repository's top directory: one controller started with the README's run command on
the test's board root (PLC_ROOT set to it, as a user's shell would have it), the second board
root of the clone example beside it, the web HMI example's card, user and certificate, the CAN
example's two remote modules, the two controllers of the global-data example on one bus, the
I/O modules' points and the Modbus slave on a user serial port read with mbpoll. Each command
line is the README's own; only the bus directory is the test's (other runs may share /tmp)."""

import collections
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from plcsys import PLC_BIN, wait_for
from test_worked_example import CLONE_WAITS, README, csv_rows, readme_blocks, readme_commands, readme_section

PROJECT = os.path.dirname(README)

# What the CAN example's reads give once the modules have been set up, as its text says.
CAN_WAITS = {" get R1": "4660", " get R71": "119", " get R52": "32"}
# What each remote module prints of what the controller sends it, as the text says.
MODULE_LINES = (("parameter 0x0001 0x000a", "out digital 0 0x00f5"),
                ("config group 0 kind 10", "out group 0 word 0 0x0055", "out group 1 word 1 0x0202"))


class ReadmeInOrderTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="plc-readme-order-")
        self.addCleanup(shutil.rmtree, self.top, True)
        for name in ("tools", "scripts"):
            os.symlink(os.path.join(PROJECT, name), os.path.join(self.top, name))
        self.env = dict(os.environ, PLC_ROOT=os.path.join(self.top, "board-root"),
                        PLC_BIN=os.path.abspath(PLC_BIN))
        self.env.pop("PLC_BOARD", None)
        self.env.pop("PLC_CAN_BUS", None)
        self.runs = {}
        self.terminals = 0
        self.bus = tempfile.mkdtemp(prefix="plc-readme-bus-")
        self.addCleanup(shutil.rmtree, self.bus, True)

    # --- what a user does in a terminal ---

    def sh(self, line, timeout=60):
        try:
            return subprocess.run(["bash", "-c", line], cwd=self.top, env=self.env, capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(e.cmd, -1, "", "timed out after %g s" % timeout)

    def ok(self, line):
        r = self.sh(line)
        self.assertEqual(r.returncode, 0, "%s\n%s%s" % (line, r.stdout, r.stderr))
        return r

    def until(self, line, check, seconds=40):
        """Runs the line again until its output passes `check`, as a user would look again."""
        last = []

        def passes():
            last[:] = [self.sh(line)]
            return last[0].returncode == 0 and check(last[0].stdout)
        self.assertTrue(wait_for(passes, seconds, 0.5),
                        "%s never gave what was expected:\n%s%s" % (line, last[0].stdout, last[0].stderr))
        return last[0]

    def commands(self, section):
        """A section's command lines, with the test's bus directory for the README's."""
        return [line.replace("/tmp/canbus", self.bus) for line in readme_commands(section)]

    def terminal(self, line):
        """A command left running in a terminal of its own (or in the background with "&"), whose
        keyboard is the returned process's stdin; its output goes to a file, named second."""
        self.terminals += 1
        log = open(os.path.join(self.top, "terminal-%d.txt" % self.terminals), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(["bash", "-c", line], cwd=self.top, env=self.env, stdout=log, stderr=log,
                                stdin=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.stop, proc, signal.SIGKILL)
        self.addCleanup(proc.stdin.close)
        return proc, log.name

    def shows(self, name, texts, seconds=20):
        """Waits until the output file holds every text."""
        def read():
            with open(name, errors="replace") as f:
                return f.read()
        self.assertTrue(wait_for(lambda: all(t in read() for t in texts), seconds, 0.3),
                        "%s lacks one of %s:\n%s" % (name, texts, read()))

    def start(self, line):
        """A run command in a terminal of its own; back once its controller answers."""
        m = re.search(r"PLC_ROOT=(\S+)", line)
        root = os.path.join(self.top, m.group(1)) if m else self.env["PLC_ROOT"]
        log = open(os.path.join(self.top, "run-%d.txt" % len(self.runs)), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(["bash", "-c", line], cwd=self.top, env=self.env, stdout=log, stderr=log,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.stop, proc, signal.SIGKILL)
        self.runs[root] = (proc, log.name)
        port = os.path.join(root, "tool-port")
        self.assertTrue(wait_for(lambda: self.sh("python3 tools/plcprog.py --port %s version" % port,
                                                 timeout=20).returncode == 0, 30, 0.3), self.output(root))

    def output(self, root):
        with open(self.runs[root][1], errors="replace") as f:
            return f.read()

    def stop(self, proc, sig=signal.SIGINT):
        """Ctrl-C in the run command's terminal (the whole foreground group gets it)."""
        if proc.poll() is None:
            os.killpg(proc.pid, sig)
        return proc.wait(timeout=30)

    # --- the examples ---

    def test_worked_examples_in_the_readme_order(self):
        first = readme_blocks("# Controller firmware")[0]
        self.assertEqual(first, ["bash scripts/run.sh"])
        self.start(first[0])
        self.ladder()
        self.data_log()
        self.clone()
        self.web_hmi()
        self.can_network()
        self.global_data()
        self.io_modules()
        self.serial_ports()

    def ladder(self):
        lines = readme_commands("## Worked example: a ladder program")
        self.assertTrue(lines[-1].endswith(" mode 0"), lines)
        for line in lines:
            r = self.ok(line)
            if line.endswith(" mode 2"):
                self.assertEqual(r.stdout, "mode 2 (run)\n")
            if line.endswith(" get R1"):
                first = int(r.stdout)
                self.until(line, lambda out: int(out) > first, 10)
            if " dis " in line:
                self.assertIn("OUTPT M1", r.stdout)

    def data_log(self):
        lines = readme_commands("## Worked example: a data log")
        self.assertTrue(lines[-1].startswith("ls "), lines)
        for line in lines[:-1]:
            self.ok(line)
        # A row every 2 seconds once run mode saw the enable bit.
        folder = os.path.join(self.top, lines[-1].split()[1])
        self.assertTrue(wait_for(lambda: os.path.isdir(folder) and csv_rows(folder) >= 3, 30, 0.3))
        names = self.ok(lines[-1]).stdout.split()
        self.assertTrue(names and all(re.fullmatch(r"\d{6}\.CSV", n) for n in names), names)

    def clone(self):
        lines = readme_commands("## Worked example: a clone and the automatic load")
        waited = set()
        for line in lines:
            if line.endswith("bash scripts/run.sh"):
                self.start(line)
                continue
            want = next((v for k, v in CLONE_WAITS.items() if line.endswith(k)), None)
            if want is None:
                r = self.ok(line)
            else:
                self.until(line, lambda out: out.strip() == want)
                waited.add(want)
            if line.startswith("ls "):
                self.assertLessEqual({"AUTOLOAD.PGM", "CLONE.DAT"}, set(r.stdout.split()))
        self.assertEqual(waited, set(CLONE_WAITS.values()))

    def web_hmi(self):
        block = next(b for b in readme_blocks("## Web HMI server") if b[0].startswith("mkdir -p card"))
        curls = [line for line in block if " curl " in line]
        self.assertEqual(len(curls), 2, block)
        for line in block:
            if line in curls:
                # The server starts a moment after it finds the pages on the card.
                self.until(line, lambda out: "<h1>Plant</h1>" in out, 60)
            else:
                self.ok(line)

    def can_network(self):
        lines = self.commands("## CAN network")
        # Ctrl-C in the terminal of the controller on board-root: the lists go into a stopped root.
        self.assertEqual(self.stop(self.runs[self.env["PLC_ROOT"]][0]), 130)
        self.modules = []
        for line in lines:
            want = next((v for k, v in CAN_WAITS.items() if line.endswith(k)), None)
            if line.endswith("bash scripts/run.sh"):
                self.start(line)
            elif " module " in line:
                self.modules.append(self.terminal(line))
            elif want is not None:
                self.until(line, lambda out: out.strip() == want)
            else:
                r = self.ok(line)
                if line.endswith(" mode 1"):
                    self.assertEqual(r.stdout, "mode 1 (I/O only)\n")
        self.assertEqual(len(self.modules), len(MODULE_LINES))
        for (_, log), texts in zip(self.modules, MODULE_LINES):
            self.shows(log, texts)
        # A line typed in the first module's terminal.
        first = self.modules[0][0]
        first.stdin.write(b"in 0 0x4321\n")
        first.stdin.flush()
        get = next(line for line in lines if line.endswith(" get R1"))
        self.until(get, lambda out: out.strip() == "17185")
        for status in ("R21", "R31"):
            self.assertEqual(self.ok(get.replace(" get R1", " get " + status)).stdout, "0\n")

    def global_data(self):
        # Ctrl-C in each terminal of the examples above: controllers and modules.
        for proc, _ in list(self.runs.values()):
            self.assertEqual(self.stop(proc), 130)
        for proc, _ in self.modules:
            self.stop(proc)
        lines = self.commands("## Worked example: global data between two controllers")
        self.assertEqual(sum(line.endswith("bash scripts/run.sh") for line in lines), 2, lines)
        routed = [line for line in lines if " --node 2 get R1" in line]
        self.assertEqual(len(routed), 1, lines)
        for line in lines:
            if line.endswith("bash scripts/run.sh"):
                self.start(line)
            elif line.endswith(" get R10") or line in routed:
                # Node 1's count reaches node 2 once both run; node 2 counts too.
                self.until(line, lambda out: int(out or 0) > 0, 20)
            else:
                r = self.ok(line)
                if " watch " in line:
                    self.assertRegex(r.stdout, r"node +1 analog")
                    self.assertRegex(r.stdout, r"node +2 analog")
        # The module lists are gone: node 1's R1 is the program's count, not the module's input.
        count = next(line for line in lines if line.endswith(" get R10")).replace(
            "board-root2/", "board-root/").replace(" R10", " R1")
        first = int(self.ok(count).stdout)
        self.until(count, lambda out: int(out) > first, 10)
        # With the trigger bit on, both controllers send at every scan, as fast as the bus takes
        # their frames; a routed request still passes.
        ports = ("board-root/tool-port", "board-root2/tool-port")
        for port in ports:
            self.ok("python3 tools/plcprog.py --port %s set M2 1" % port)
        # Sent at every scan rather than at each change: one count goes out in many frames. (Their
        # number a second is the scheduler's on a loaded machine: a watcher that waits for the
        # processor loses frames its socket's short queue cannot hold.)
        watch = next(line for line in lines if " watch " in line)
        frames = (re.match(r"node +([12]) analog .*words 0\.\.: (0x[0-9a-f]+)", line)
                  for line in self.ok(watch).stdout.splitlines())
        sent = collections.Counter(m.groups() for m in frames if m)
        for node in "12":
            self.assertGreater(max((n for (at, _), n in sent.items() if at == node), default=0), 20, sent)
        self.until(routed[0], lambda out: int(out or 0) > 0, 30)
        for port in ports:
            self.ok("python3 tools/plcprog.py --port %s set M2 0" % port)

    def io_modules(self):
        lines = self.commands("## I/O modules")
        listing = re.search(r"\n```\n(.*?)```\n", readme_section("## I/O modules"), re.S).group(1)
        for line in lines:
            r = self.ok(line)
            if line.endswith(" points"):
                self.assertEqual(r.stdout, listing)

    def serial_ports(self):
        lines = self.commands("## User serial ports")
        # Ctrl-C in the terminal of the controller on board-root: port 1 is linked before it starts.
        self.assertEqual(self.stop(self.runs[self.env["PLC_ROOT"]][0]), 130)
        reads = [line for line in lines if line.startswith("mbpoll ") and " -c " in line]
        self.assertEqual(len(reads), 1, lines)
        for line in lines:
            if line.endswith(" &"):
                self.terminal(line[:-1])
                self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.top, "board-root/user-port")),
                                         10, 0.1))
            elif line.endswith("bash scripts/run.sh"):
                self.start(line)
            elif line in reads:
                # The slave answers once run mode has opened the port.
                r = self.until(line, lambda out: re.search(r"^\[513\]:", out, re.M) is not None, 20)
                self.assertRegex(r.stdout, r"(?m)^\[512\]:\s+\d+$")
            else:
                r = self.ok(line)
                if line.endswith(" mode 2"):
                    self.assertEqual(r.stdout, "mode 2 (run)\n")
                if line.endswith(" get R2"):
                    self.assertEqual(r.stdout, "42\n")


if __name__ == "__main__":
    unittest.main()
