"""The operator page set (tests/system/webpages) on the controller's card, in headless Chromium
driven by puppeteer-core from a peer namespace: the browser logs in by Digest, the page shows a
register that a Modbus client changes within one long-poll round, writes a value through its form
that the Modbus client reads back, and a screenshot is taken with the live values on it. Two
browsers on the same values both show each change; a user without the write right is refused."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import unittest

import test_web
from test_web import CONTROLLER, PASSWORD, USER
from test_web_chromium import read_png
from test_web_registers import CONFIG, VIEWER, VIEWER_PASSWORD, Modbus

import enetcfg  # noqa: E402  (on the path through test_web)

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webpages")
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")


class Browser:
    """A headless Chromium on the pages, one command and one JSON answer a line."""

    def __init__(self, w, user, password):
        self.proc = w.peer.popen(["node", os.path.join(PEERS, "web_hmi_peer.js"), f"http://{CONTROLLER}/",
                                  user, password],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.first = self.answer(120)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put({"error": "browser ended: " + self.proc.stderr.read()[-2000:]})

    def answer(self, timeout=60):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return {"error": "no answer"}

    def do(self, *words, timeout=60):
        self.proc.stdin.write(" ".join(map(str, words)) + "\n")
        self.proc.stdin.flush()
        return self.answer(timeout)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class WebPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(PEERS, "node_modules", "puppeteer-core")):
            raise unittest.SkipTest("puppeteer-core is not installed (scripts/deps.sh installs it)")
        modbus = enetcfg.Modbus(transport=0, port=502, write_inhibit=0, with_port=True)
        cls.w = test_web.WebServer(cls, sections=[modbus], prefix="w7", config=CONFIG,
                                   users=((USER, PASSWORD, 3), (VIEWER, VIEWER_PASSWORD, 0)))
        www = os.path.join(cls.w.c.path("/dev/mmcblk0p1"), "tarVI", "wwwroot")
        for name in ("index.html", "hmi.js"):
            shutil.copy(os.path.join(PAGES, name), os.path.join(www, name))
        cls.modbus = Modbus(cls.w.peer)
        cls.addClassCleanup(cls.modbus.close)

    @classmethod
    def addCleanup(cls, fn, *args):  # class-wide resources
        cls.addClassCleanup(fn, *args)

    def setUp(self):
        self.assertTrue(self.w.serving("http", "--digest"), self.w.c.stdout())

    def browser(self, user=USER, password=PASSWORD):
        b = Browser(self.w, user, password)
        self.addClassCleanup(b.close)
        self.assertEqual(b.first, {"state": "live"})
        return b

    def test_live_values_write_and_screenshot(self):
        self.modbus.write(1, 1500)
        self.modbus.write(3, -12)
        b = self.browser()
        self.assertEqual(b.do("wait", "R_1_0_INT16", 1500), {"shown": "1500"})
        self.assertEqual(b.do("wait", "R_3_0_INT16", -12), {"shown": "-12"})
        # A Modbus change shows within one long-poll round.
        self.modbus.write(1, 1501)
        self.assertEqual(b.do("wait", "R_1_0_INT16", 1501), {"shown": "1501"})
        # The form writes; Modbus reads it back and the page shows it.
        self.assertEqual(b.do("write", "R_2_0_INT16", 640), {"result": "written"})
        self.assertEqual(self.modbus.read(2), 640)
        self.assertEqual(b.do("wait", "R_2_0_INT16", 640), {"shown": "640"})
        self.assertEqual(b.do("write", "R_2_0_INT16", "x"), {"result": "refused 10000"})
        self.assertEqual(self.modbus.read(2), 640)

        out = tempfile.mkdtemp(prefix="web-pages-")
        self.addCleanup(shutil.rmtree, out, True)
        shot = os.path.join(out, "live.png")
        self.assertEqual(b.do("shot", shot), {"shot": shot})
        width, height, rows = read_png(shot)
        self.assertEqual((width, height), (640, 420))
        # The table's text leaves dark pixels on the light page.
        self.assertTrue(any(sum(p) < 200 for row in rows[100:300] for p in row))
        keep = os.environ.get("PLC_TEST_SHOTS")
        if keep:
            shutil.copy(shot, os.path.join(keep, "web_pages_live.png"))

    def test_two_browsers_both_show_each_change(self):
        a, b = self.browser(), self.browser()
        for value in (11, 12, 13, -14):
            self.modbus.write(3, value)
            for browser in (a, b):
                self.assertEqual(browser.do("wait", "R_3_0_INT16", value), {"shown": str(value)})

    def test_a_user_without_the_write_right_is_refused(self):
        self.modbus.write(2, 77)
        v = self.browser(VIEWER, VIEWER_PASSWORD)
        self.assertEqual(v.do("wait", "R_2_0_INT16", 77), {"shown": "77"})
        self.assertEqual(v.do("write", "R_2_0_INT16", 5), {"result": "refused 405"})
        self.assertEqual(self.modbus.read(2), 77)


if __name__ == "__main__":
    unittest.main()
