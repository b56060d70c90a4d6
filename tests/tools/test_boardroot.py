"""The board root the tools take when the command line names none: $PLC_ROOT, else the project's
board-root (where scripts/run.sh starts the controller), whatever directory the user stands in.
The tools run from a copy of tools/ in a scratch project, so its board-root is the test's own."""

import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
GPIO_FILE = "sim/regs-80018000.bin"


class DefaultBoardRootTest(unittest.TestCase):
    def setUp(self):
        self.project = tempfile.mkdtemp(prefix="plc-project-")
        self.addCleanup(shutil.rmtree, self.project, True)
        os.mkdir(os.path.join(self.project, "tools"))
        for path in glob.glob(os.path.join(TOOLS, "*.py")) + [os.path.join(TOOLS, "default-network.json")]:
            shutil.copy(path, os.path.join(self.project, "tools"))
        self.root = os.path.join(self.project, "board-root")
        self.elsewhere = tempfile.mkdtemp(prefix="plc-cwd-")
        self.addCleanup(shutil.rmtree, self.elsewhere, True)

    def tool(self, name, *args, env_root=None):
        env = dict(os.environ)
        env.pop("PLC_ROOT", None)
        if env_root:
            env["PLC_ROOT"] = env_root
        return subprocess.run([sys.executable, os.path.join(self.project, "tools", name), *args], cwd=self.elsewhere,
                              env=env, capture_output=True, text=True, timeout=60)

    def make_gpio(self, root, din0):
        os.makedirs(os.path.join(root, "sim"), exist_ok=True)
        block = bytearray(0x1000)
        struct.pack_into("<I", block, 0x900, din0)
        struct.pack_into("<I", block, 0x910, 0xFFFFFFFF)
        struct.pack_into("<I", block, 0x740, 1 << 13)
        with open(os.path.join(root, GPIO_FILE), "wb") as f:
            f.write(block)

    def din0(self, root):
        with open(os.path.join(root, GPIO_FILE), "rb") as f:
            f.seek(0x900)
            return struct.unpack("<I", f.read(4))[0]

    def test_every_tool_takes_the_projects_board_root(self):
        # Before any start there is no board: the tool says where it looked, and makes nothing.
        network = os.path.join(self.project, "tools", "default-network.json")
        for args in (("board.py", "press", "run"), ("enetcfg.py", "store", network)):
            r = self.tool(*args)
            self.assertEqual(r.returncode, 1)
            self.assertIn(self.root, r.stderr)
            self.assertFalse(os.path.exists(self.root))

        os.mkdir(self.root)
        r = self.tool("board.py", "press", "run")
        self.assertEqual(r.returncode, 1)
        self.assertIn(os.path.join(self.root, GPIO_FILE), r.stderr)
        r = self.tool("enetcfg.py", "store", network)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "mnt/cfg/config.pgm")))
        r = self.tool("nvfiles.py", "check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.tool("nvfiles.py", "dump", "config.pgm")
        self.assertEqual(r.returncode, 0, r.stderr)

        self.make_gpio(self.root, 0xFFFFFFFF)
        self.assertEqual(self.tool("board.py", "press", "run").returncode, 0)
        self.assertEqual(self.din0(self.root) & 1 << 21, 0)
        self.assertEqual(self.tool("board.py", "leds").stdout.strip(), "ok=0 run=1")

    def test_plc_root_comes_before_the_projects_board_root(self):
        other = os.path.join(self.elsewhere, "other-root")
        self.make_gpio(other, 0xFFFFFFFF)
        self.make_gpio(self.root, 0xFFFFFFFF)
        self.assertEqual(self.tool("board.py", "press", "run", env_root=other).returncode, 0)
        self.assertEqual(self.din0(other) & 1 << 21, 0)
        self.assertEqual(self.din0(self.root), 0xFFFFFFFF)

        r = self.tool("nvfiles.py", "set-sr", "5", "2", "--create", env_root=other)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(other, "mnt/cfg/autoreg.dta")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "mnt/cfg")))

    def test_root_option_on_either_side_of_the_verb(self):
        other = os.path.join(self.elsewhere, "other-root")
        self.make_gpio(other, 0xFFFFFFFF)
        for args in (("--root", other, "press", "run"), ("press", "run", "--root", other)):
            with self.subTest(args):
                self.make_gpio(other, 0xFFFFFFFF)
                self.assertEqual(self.tool("board.py", *args).returncode, 0)
                self.assertEqual(self.din0(other) & 1 << 21, 0)
        r = self.tool("nvfiles.py", "set-sr", "5", "2", "--create", "--root", other)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(other, "mnt/cfg/autoreg.dta")))

        # Every verb of every tool that works on a board root, with the root on either side.
        tools = os.path.join(self.project, "tools")
        wifi = os.path.join(self.elsewhere, "wifi.json")
        with open(wifi, "w") as f:
            json.dump({"mode": 1}, f)
        verbs = (
            ("board.py", ("leds",), "ok="),
            ("board.py", ("media", "status", "sd"), "sd out"),
            ("nvfiles.py", ("get-sr", "5"), "2"),
            ("enetcfg.py", ("store", os.path.join(tools, "default-network.json")), ""),
            ("enetcfg.py", ("dump",), '"ip": 3232235760'),
            ("iocfg.py", ("store", os.path.join(TOOLS, "examples", "remoteio.json")), ""),
            ("iocfg.py", ("build", os.path.join(TOOLS, "examples", "remoteio.json"),
                          os.path.join(self.elsewhere, "io.bin")), ""),
            ("wificfg.py", ("store", wifi), ""),
            ("wificfg.py", ("kernel", "3571"), ""),
            ("modules.py", ("use", "ZOBB00", "ZAO400"), ""),
            ("modules.py", ("set", "slot0.I3=1"), ""),
            ("modules.py", ("inputs",), "slot0.I3 = 1"),
            ("modules.py", ("points",), "slot 0: ZOBB00"),
            ("canbus.py", ("watch", "--seconds", "0.1"), ""),
        )
        for name, args, printed in verbs:
            for line in (("--root", other) + args, args + ("--root", other)):
                with self.subTest(name=name, args=line):
                    r = self.tool(name, *line)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(printed, r.stdout)
        self.assertFalse(os.path.exists(self.root))

    def test_a_missing_board_root_is_an_error(self):
        """Named, made by no verb but the card's insertion, which says that it made one."""
        missing = os.path.join(self.elsewhere, "no-such-root")
        tools = os.path.join(self.project, "tools")
        config = os.path.join(tools, "default-network.json")
        verbs = (
            ("nvfiles.py", ("check",)), ("nvfiles.py", ("dump",)), ("nvfiles.py", ("set-sr", "5", "1", "--create")),
            ("board.py", ("leds",)), ("board.py", ("press", "run")), ("board.py", ("power-fail",)),
            ("board.py", ("media", "remove", "sd")), ("board.py", ("media", "protect", "sd", "on")),
            ("enetcfg.py", ("store", config)), ("enetcfg.py", ("dump",)),
            ("iocfg.py", ("store", os.path.join(TOOLS, "examples", "remoteio.json"))),
            ("iocfg.py", ("build", os.path.join(TOOLS, "examples", "remoteio.json"),
                          os.path.join(self.elsewhere, "io.bin"))),
            ("wificfg.py", ("kernel", "3571")),
            ("modules.py", ("use", "ZOBB00")), ("modules.py", ("set", "slot0.I1=1")), ("modules.py", ("get",)),
            ("modules.py", ("inputs",)), ("modules.py", ("points",)), ("modules.py", ("log",)),
            ("canbus.py", ("watch", "--seconds", "0.1")), ("canbus.py", ("heartbeat", "5")),
        )
        for name, args in verbs:
            for line in (("--root", missing) + args, args + ("--root", missing)):
                with self.subTest(name=name, args=line):
                    r = self.tool(name, *line)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn("no board root at %s" % missing, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertFalse(os.path.exists(missing))
        # Without --root the default root is held to the same rule.
        r = self.tool("modules.py", "use", "ZOBB00", env_root=missing)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no board root at %s" % missing, r.stderr)

        r = self.tool("board.py", "--root", missing, "media", "insert", "sd")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("made the board root %s" % missing, r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(missing, "dev", "mmcblk0p1")))
        r = self.tool("board.py", "--root", missing, "media", "insert", "usb")
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_power_fail_signals_only_this_boards_controller(self):
        pid_file = os.path.join(self.root, "sim/powerdown.pid")
        os.makedirs(os.path.dirname(pid_file))
        r = self.tool("board.py", "power-fail")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no controller registered", r.stderr)

        # A stale id that now names some other program is left alone.
        sleeper = subprocess.Popen(["sleep", "30"])
        self.addCleanup(sleeper.wait, 10)
        self.addCleanup(sleeper.kill)
        with open(pid_file, "w") as f:
            f.write("%d\n" % sleeper.pid)
        r = self.tool("board.py", "power-fail", "--wait", "0")
        self.assertEqual(r.returncode, 1)
        self.assertIn("is not this board's controller", r.stderr)
        self.assertIsNone(sleeper.poll())


if __name__ == "__main__":
    unittest.main()
