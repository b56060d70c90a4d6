"""What the tools say when a command cannot be done: the reason on standard error and a non-zero
exit status, never a traceback, a raw error tuple or argparse's name of a converter; and what
their help says."""

import contextlib
import io
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import canbus  # noqa: E402
import plcprog  # noqa: E402
from test_plcprog import FakeController  # noqa: E402


def tool(name, *args, stdin=None, timeout=60):
    return subprocess.run([sys.executable, os.path.join(TOOLS, name), *args], input=stdin,
                          capture_output=True, text=True, timeout=timeout)


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class ScratchCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="plc-tool-errors-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "sim"))

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class RefusedCommandTest(ScratchCase):
    def test_refusals_say_why(self):
        not_a_port = self.file("notes.txt", "not a device\n")
        log = {"groups": [{"folder": "T", "items": [{"reg": "R1", "type": "FOO"}]}]}
        bad_type = self.file("type.json", json.dumps(log))
        log["groups"][0].update(unit="hours", items=[{"reg": "R1"}])
        bad_unit = self.file("unit.json", json.dumps(log))
        broken = self.file("broken.json", "{")
        no_slot = self.file("noslot.json", json.dumps({"slot0": {"codes": [0]}}))
        out = os.path.join(self.dir, "out.bin")
        cases = (
            ("plcprog.py", ("--port", not_a_port, "set", "R1", "abc"), "'abc' is not a number"),
            ("plcprog.py", ("--port", not_a_port, "version"),
             "%s is not a serial port or pseudo-terminal (Inappropriate ioctl for device)" % not_a_port),
            ("plcprog.py", ("--port", self.dir, "version"), "%s: Is a directory" % self.dir),
            ("plcprog.py", ("--node", "zz", "version"), "'zz' is not a number"),
            ("plcprog.py", ("datalog", bad_type, "--out", out), "item type 'FOO' is not one of BIT, "),
            ("plcprog.py", ("datalog", bad_unit, "--out", out), "unit 'hours' is neither minutes nor seconds"),
            ("modules.py", ("--root", self.root, "set", "slot0.I1=1", "slot0.X9=1"), "no input point X9"),
            ("modules.py", ("--root", self.root, "set", "slot1.AI=3"), "no input point AI "),
            ("nvfiles.py", ("--root", self.root, "set-sr", "5", "abc"), "'abc' is not a number"),
            ("canbus.py", ("--root", self.root, "send", "zz"), "'zz' is not a number"),
            ("canbus.py", ("--root", self.root, "send-global", "1", "0", "0x1g"), "'0x1g' is not a number"),
            ("iocfg.py", ("store", "--root", self.root, broken), "iocfg: %s: Expecting" % broken),
            ("iocfg.py", ("build", no_slot, out), "iocfg: %s: missing 'module'" % no_slot),
            ("iocfg.py", ("build", os.path.join(self.dir, "none.json"), out),
             "iocfg: %s: No such file or directory" % os.path.join(self.dir, "none.json")),
            ("enetcfg.py", ("store", "--root", self.root, broken), "enetcfg: %s: Expecting" % broken),
            ("enetcfg.py", ("dump", "--root", self.root),
             "enetcfg: %s: No such file or directory" % os.path.join(self.root, "mnt/cfg/config.pgm")),
        )
        for name, args, said in cases:
            with self.subTest(name=name, args=args):
                r = tool(name, *args)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(said, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("invalid _int value", r.stderr)
                self.assertNotIn("(25, ", r.stderr)
        # A refused input changes none of the inputs.
        self.assertFalse(os.path.exists(os.path.join(self.root, "sim/modules.in")))

    def test_fxp_errors_show_drive_paths_as_written(self):
        e = plcprog.FxpError('mkd "A:\\LOGS\\NEW ONE"', 550)
        self.assertEqual(str(e), 'FXP mkd "A:\\LOGS\\NEW ONE": 550 (not found)')
        with self.assertRaises(plcprog.ProgError) as refused:
            plcprog.fxp_quote('A:\\SAY "HI"')
        self.assertEqual(str(refused.exception), 'FXP names cannot hold a double quote: A:\\SAY "HI"')


class HelpTest(unittest.TestCase):
    def test_every_verb_of_the_programming_client_is_described(self):
        r = tool("plcprog.py", "no-such-verb")
        verbs = re.findall(r"'([a-z-]+)'", r.stderr.split("choose from", 1)[1])
        self.assertEqual(len(verbs), 20, r.stderr)
        text = tool("plcprog.py", "--help").stdout
        for verb in verbs:
            with self.subTest(verb):
                self.assertRegex(text, r"\n    %s +\w" % verb)

    def test_descriptions_end_with_their_sentence(self):
        for name in ("canbus.py", "modules.py", "plcprog.py", "egdpeer.py", "ieccode.py"):
            with self.subTest(name):
                text = tool(name, "--help").stdout
                description = text.split("\n\n")[1].strip()
                self.assertTrue(description.endswith("."), description)
        text = " ".join(tool("canbus.py", "--help").stdout.split())
        self.assertIn('"quit" ends it. --seconds bounds every command that listens.', text)


class CanbusTest(ScratchCase):
    def setUp(self):
        super().setUp()
        self.bus_dir = os.path.join(self.dir, "bus")
        self.station = canbus.Station(self.bus_dir, "test")
        self.addCleanup(self.station.close)

    def start(self, *args):
        p = subprocess.Popen([sys.executable, os.path.join(TOOLS, "canbus.py"), "--bus", self.bus_dir, *args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, p)
        # Its station is on the bus once its socket is there.
        self.assertTrue(wait_for(lambda: self.station.peers(), 10), "the tool never joined the bus")
        return p

    @staticmethod
    def stop(p):
        p.kill()
        p.wait(10)
        for stream in (p.stdin, p.stdout, p.stderr):
            stream.close()

    def digital_word0(self, node, wanted, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            f = self.station.receive(0.2)
            if f and f[0] == node * 8 and canbus.payload(f[1], f[2])[1][:1] == [wanted]:
                return True
        return False

    def test_a_module_reports_a_bad_input_line_and_goes_on(self):
        p = self.start("module", "20", "--family", "kovo", "--kind", "1", "--seconds", "60")
        for line in ("in 0 zz", "in 99 1", "in 0", "on 0 1"):
            p.stdin.write(line + "\n")
            p.stdin.flush()
            self.assertTrue(select.select([p.stderr], [], [], 10)[0], "nothing said of %r" % line)
            said = p.stderr.readline()
            self.assertIn("canbus: %r: give \"in WORD VALUE\"" % line, said)
        p.stdin.write("in 0 0x1234\n")
        p.stdin.flush()
        self.assertTrue(self.digital_word0(20, 0x1234), "the module stopped at the bad lines")
        p.stdin.write("quit\n")
        p.stdin.flush()
        self.assertEqual(p.wait(10), 0)

    def test_watch_ends_quietly_when_its_reader_stops(self):
        p = self.start("watch")
        self.station.send(8, b"\x01\x00")
        self.assertTrue(select.select([p.stdout], [], [], 10)[0])
        self.assertIn("node   1 digital", p.stdout.readline())
        p.stdout.close()   # as `head -1` does
        end = time.monotonic() + 20
        while p.poll() is None and time.monotonic() < end:
            self.station.send(8, b"\x02\x00")
            time.sleep(0.05)
        self.assertEqual(p.wait(5), 0)
        self.assertEqual(p.stderr.read(), "")


class RunningControllerTest(ScratchCase):
    def test_store_on_a_running_controllers_root_says_when_it_counts(self):
        # A process named as the controller and registered for power failure in this root.
        plc = os.path.join(self.dir, "plc")
        shutil.copy(shutil.which("sleep"), plc)
        running = subprocess.Popen([plc, "60"], env=dict(os.environ, PLC_ROOT=self.root))
        self.addCleanup(running.wait, 10)
        self.addCleanup(running.kill)
        with open(os.path.join(self.root, "sim/powerdown.pid"), "w") as f:
            f.write("%d\n" % running.pid)
        config = os.path.join(TOOLS, "examples", "remoteio.json")
        r = tool("iocfg.py", "store", "--root", self.root, config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("process %d" % running.pid, r.stderr)
        self.assertIn("at its next start", r.stderr)
        running.kill()
        running.wait(10)
        r = tool("iocfg.py", "store", "--root", self.root, config)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


class SilentNodeTest(unittest.TestCase):
    """A request for a node that is not there: the time-out and which node did not answer."""

    def setUp(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.path = os.ttyname(slave)
        self.fake = FakeController(master)

    def run_main(self, script):
        self.fake.serve(script)
        err = io.StringIO()
        try:
            with contextlib.redirect_stderr(err):
                # The time-out also bounds the controller's answer to the id question that
                # follows, so it leaves room for a loaded machine.
                status = plcprog.main(["--port", self.path, "--node", "9", "--timeout", "3", "version"])
        finally:
            self.fake.finish()
        return status, err.getvalue()

    def test_no_such_node(self):
        def script(c):
            self.assertEqual(c.packet().data[:1], b"\x09")    # no node 9 answers
            self.assertEqual(c.packet(timeout=10).command, 9)  # the connected controller's id
            c.reply(b"\x01")
        status, said = self.run_main(script)
        self.assertEqual(status, 1)
        self.assertIn("no node 9 answered; the connected controller is node 1", said)

    def test_nothing_answers(self):
        def script(c):
            c.packet()
            c.packet(timeout=10)
        status, said = self.run_main(script)
        self.assertEqual(status, 1)
        self.assertIn("neither node 9 nor the connected controller answered", said)


if __name__ == "__main__":
    unittest.main()
