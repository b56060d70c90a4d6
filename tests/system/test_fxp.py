"""FXP file protocol end to end: the programming client manages files on the controller's SD card
and configuration volume with every verb, over the serial programming port, and checks each reply
code; names that would climb out of a drive reach nothing outside it."""

import os
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import plcprog  # noqa: E402


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class FxpTest(unittest.TestCase):
    def setUp(self):
        self.c = Controller(setup=lambda root: board(root, "media", "insert", "sd"))
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 20, 0.2), self.c.stdout())
        self.card = self.c.path("/dev/mmcblk0p1")
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=3.0)
        self.addCleanup(self.tool.close)
        # The card is usable once the media manager has measured it.
        self.assertTrue(wait_for(lambda: self.tool.fxp("cwd \\")[0] == 250, 30, 0.5), self.c.stdout())

    def test_every_verb_through_the_client(self):
        t = self.tool
        # Data asked for while nothing is read is refused; so is the end of a store never begun.
        with self.assertRaises(plcprog.Refused):
            t.read_fxp_data()
        with self.assertRaises(plcprog.Refused):
            t.write_fxp_data(b"")
        t.fxp_mkdir("A:\\LOGS\\2024")
        self.assertTrue(os.path.isdir(os.path.join(self.card, "LOGS", "2024")))
        self.assertEqual(t.fxp("mkd A:\\LOGS\\2024"), (257, None))
        self.assertEqual(t.fxp("cdup"), (618, None))
        t.fxp_cd("LOGS")

        data = bytes(range(256)) * 12 + b"end"
        t.fxp_put("DAY1.CSV", data)
        with open(os.path.join(self.card, "LOGS", "DAY1.CSV"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(t.fxp("stor DAY1.CSV"), (614, None))
        self.assertEqual(t.fxp_get("DAY1.CSV"), data)
        self.assertEqual(t.fxp_get("A:\\LOGS\\DAY1.CSV"), data)

        entries = t.fxp_list()
        self.assertEqual({(e.type, e.name, e.size) for e in entries}, {("D", "2024", 0), ("F", "DAY1.CSV", len(data))})
        self.assertEqual(entries[0].attributes, "rsh")
        self.assertEqual(t.fxp_list("DAY1.CSV")[0].name, "DAY1.CSV")

        t.fxp_rename("DAY1.CSV", "DAY 2.CSV")
        self.assertTrue(os.path.exists(os.path.join(self.card, "LOGS", "DAY 2.CSV")))
        self.assertEqual(t.fxp_get("DAY 2.CSV"), data)
        t.fxp_delete("DAY 2.CSV")
        self.assertEqual(t.fxp("dele \"DAY 2.CSV\""), (550, None))
        self.assertEqual(t.fxp("rmd \\LOGS"), (501, None))   # the current directory
        t.fxp_cdup()
        self.assertEqual(t.fxp("rmd LOGS"), (617, None))
        t.fxp_rmdir("LOGS\\2024")
        t.fxp_rmdir("LOGS")
        self.assertFalse(os.path.exists(os.path.join(self.card, "LOGS")))
        self.assertEqual(t.fxp("xyz"), (500, None))
        self.assertEqual(t.fxp(""), (500, None))

        # The configuration volume, and back to the card by its letter.
        t.fxp_put("Z:\\FXPTEST.TXT", b"cfg")
        with open(self.c.path("/mnt/cfg/FXPTEST.TXT"), "rb") as f:
            self.assertEqual(f.read(), b"cfg")
        t.fxp_delete("FXPTEST.TXT")
        t.fxp_cd("A:\\")
        t.fxp_put("BACK.TXT", b"a")
        self.assertTrue(os.path.exists(os.path.join(self.card, "BACK.TXT")))

    def test_names_stay_inside_their_drive(self):
        t = self.tool
        outside = self.c.path("/dev/OUTSIDE.TXT")
        with open(outside, "w") as f:
            f.write("keep")
        for text in ("retr ..\\OUTSIDE.TXT", "dele ..\\OUTSIDE.TXT", "cwd ..", "mkd ..\\..\\X",
                     "stor ..\\NEW.TXT", "rnfr ..\\OUTSIDE.TXT IN.TXT", "list \\..\\.."):
            code, _ = t.fxp(text)
            self.assertIn(code, (501, 550), text)
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.exists(self.c.path("/dev/NEW.TXT")))

    def test_command_line(self):
        env = dict(os.environ)
        local = os.path.join(self.c.root, "local.bin")
        with open(local, "wb") as f:
            f.write(b"from the command line")
        tool = [sys.executable, os.path.join(TOOLS, "plcprog.py"), "--port", self.c.tool_port]
        self.tool.close()
        subprocess.run(tool + ["fxp", "put", local, "CLI.BIN"], check=True, env=env, timeout=60)
        out = subprocess.run(tool + ["fxp", "ls"], check=True, env=env, capture_output=True, text=True,
                             timeout=60).stdout
        self.assertIn("F CLI.BIN 21 ", out)
        got = subprocess.run(tool + ["fxp", "get", "CLI.BIN", "-"], check=True, env=env, capture_output=True,
                             timeout=60).stdout
        self.assertEqual(got, b"from the command line")
        r = subprocess.run(tool + ["fxp", "rm", "NONE.BIN"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("550", r.stderr)


if __name__ == "__main__":
    unittest.main()
