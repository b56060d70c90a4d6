"""Register clone and automatic program load on the simulated SD card, as an operator works them
through SR164 with the programming client: a clone made on one controller and loaded on a second
controller root gives the same registers and program, and the second controller's web server
comes back after the load's restart; a card's "AUTOLOAD.PGM" loads and runs at
start-up when the automatic load is enabled."""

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

PROGRAM = """
    .refs 32
    MOVK R2, #1234
    MOVK R3, #77
    END
"""

CARD = "/dev/mmcblk0p1"
R_FIRST, R_BYTES = 3968, 2 * 50240  # the R registers in the image

# SR164 bits
START_SAVE_AND_RUN, START_FROM_CARD = 0x0010, 0x0020
CLONE, LOAD_CLONE, CLONE_FAILED, LOAD_FAILED, LOAD_ASK = 0x0100, 0x0200, 0x0400, 0x0800, 0x1000


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class CardServices(unittest.TestCase):
    def start(self, files=None):
        def setup(root):
            board(root, "media", "insert", "sd")
            for name, data in (files or {}).items():
                with open(os.path.join(root, CARD.lstrip("/"), name), "wb") as f:
                    f.write(data)
        c = Controller(setup=setup)
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 20, 0.2), c.stdout())
        return c

    def tool(self, c):
        t = plcprog.Client.serial(c.tool_port, timeout=3.0)
        self.addCleanup(t.close)
        return t

    def card_file(self, c, name):
        with open(os.path.join(c.path(CARD), name), "rb") as f:
            return f.read()

    @staticmethod
    def read(t, ref):
        """The register, or None while the controller's own card exchange holds its programming
        channel."""
        try:
            return t.get_plc_reg(ref)
        except plcprog.ProgError:
            return None

    def sr164_until(self, t, test, timeout=90):
        got = wait_for(lambda: (v := self.read(t, "SR164")) is not None and test(v), timeout, 0.5)
        self.assertTrue(got, "SR164 = %s" % self.read(t, "SR164"))

    @staticmethod
    def http_status(c):
        """The HTTP status the controller's port 80 answers on its own loopback, "000" for none."""
        def inside(*argv):
            return subprocess.run(["nsenter", f"--net=/proc/{c.proc.pid}/ns/net", "--", *argv],
                                  capture_output=True, text=True, timeout=20)
        inside("ip", "link", "set", "lo", "up")
        return inside("curl", "-s", "--max-time", "2", "-o", "/dev/null", "-w", "%{http_code}",
                      "http://127.0.0.1/").stdout.strip() or "000"

    def make_clone(self, c, t):
        t.set_plc_reg("SR164", CLONE)
        self.sr164_until(t, lambda v: not v & CLONE)
        self.assertFalse(t.get_plc_reg("SR164") & CLONE_FAILED)
        return cardpgm.parse_clone(self.card_file(c, "CLONE.DAT"))

    def test_clone_loads_on_a_second_controller(self):
        image = ladasm.assemble(PROGRAM)
        c1 = self.start()
        t1 = self.tool(c1)
        t1.lock()
        t1.download_memory(0, image)
        t1.unlock()
        values = {"R10": 111, "R11": 2222, "R500": 33333, "R1000": 4444}
        for ref, v in values.items():
            t1.set_plc_reg(ref, v)
        first = self.make_clone(c1, t1)
        self.assertEqual(first[R_FIRST + 18:R_FIRST + 20], (111).to_bytes(2, "little"))
        autoload = self.card_file(c1, "AUTOLOAD.PGM")
        self.assertEqual(cardpgm.parse(autoload).block(0).data, image)

        c2 = self.start({"AUTOLOAD.PGM": autoload, "CLONE.DAT": self.card_file(c1, "CLONE.DAT")})
        t2 = self.tool(c2)
        t2.set_plc_reg("SR164", LOAD_CLONE)
        self.sr164_until(t2, lambda v: v & LOAD_ASK)
        t2.set_plc_reg("SR164", LOAD_CLONE)  # confirmed: the controller loads and restarts
        t2.close()
        self.assertTrue(wait_for(lambda: "device: reboot" in "\n".join(c2.log()), 90, 0.3), c2.stdout())
        self.assertTrue(wait_for(c2.ping, 30, 0.3), c2.stdout())
        # The web server comes back on port 80: the old program's listening socket went with it.
        self.assertTrue(wait_for(lambda: self.http_status(c2) != "000", 30, 0.3), c2.stdout())
        self.assertNotIn("open_listening_port(80)", c2.stdout())
        t2 = self.tool(c2)
        for ref, v in values.items():
            self.assertEqual(t2.get_plc_reg(ref), v, ref)
        self.assertEqual(t2.get_plc_reg("SR164") & (LOAD_CLONE | LOAD_ASK | LOAD_FAILED), 0)
        self.assertEqual(t2.upload_memory(0), image)
        second = self.make_clone(c2, t2)
        self.assertEqual(second[R_FIRST:R_FIRST + R_BYTES], first[R_FIRST:R_FIRST + R_BYTES])

    def test_autoload_program_runs_at_start_up(self):
        image = ladasm.assemble(PROGRAM)
        with_product = self.start()
        t = self.tool(with_product)
        product, version = t.get_version()[:2]
        t.close()
        autoload = cardpgm.build([cardpgm.Block(4, b""), cardpgm.Block(0, image)], product=product,
                                 major=version // 100, minor=version % 100)
        c = self.start({"AUTOLOAD.PGM": autoload})
        t = self.tool(c)
        self.assertEqual(t.upload_memory(0), b"\x09\x00")
        t.set_plc_reg("SR164", START_FROM_CARD | START_SAVE_AND_RUN)
        t.reset_plc()
        t.close()
        self.assertTrue(wait_for(lambda: "device: reboot" in "\n".join(c.log()), 30, 0.3), c.stdout())
        self.assertTrue(wait_for(c.ping, 30, 0.3), c.stdout())
        t = self.tool(c)
        self.assertTrue(wait_for(lambda: self.read(t, "R2") == 1234, 90, 0.5), c.stdout())
        self.assertEqual(t.get_plc_reg("R3"), 77)
        self.assertEqual(t.get_mode(), 2)
        self.assertEqual(t.upload_memory(0), image)


if __name__ == "__main__":
    unittest.main()
