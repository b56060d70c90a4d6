"""Power cycles on the simulated board: an orderly power failure (signal 44) keeps every register
and is not counted as a reset; cutting the power in the middle of register saves (SIGKILL) always
leaves a whole register file, old or new, and each such cut is counted in SR52."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from plcsys import Controller, wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import nvfiles  # noqa: E402

TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools"))

R_WORD = 3968 // 2
M_BYTE = 1664
EM_BYTE = 106496


def image_of(root):
    crc_field, size_field, image, crc_ok = nvfiles.read_registers(root)
    return image, crc_ok


def word(image, index):
    return image[2 * index] | image[2 * index + 1] << 8


def sr(image, n):
    return word(image, 127 + n if n <= 192 else 54272 + n - 193)


class OrderlyPowerFailTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plc-power-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def power_cycle(self):
        """Starts the controller, waits for its main loop, and fails its power."""
        c = Controller(root=self.root)
        self.addCleanup(c.close)
        # The controller is registered for power-fail notification once its id is in place.
        self.assertTrue(wait_for(lambda: c.registered_for_power_fail()))
        self.assertTrue(wait_for(lambda: os.path.exists(c.path("/mnt/cfg/config.pgm"))), c.stdout())
        c.signal(44)
        self.assertEqual(c.proc.wait(timeout=20), 0, c.stdout())
        self.assertTrue(os.path.exists(c.path("/mnt/cfg/saved.dat")))
        c.stop()

    def test_registers_survive_power_failures_and_are_not_counted_as_resets(self):
        self.power_cycle()  # a fresh board writes its default files
        self.assertEqual(nvfiles.check(self.root), [])
        image, ok = image_of(self.root)
        self.assertTrue(ok)
        resets = sr(image, 52)

        # Registers as a user program would have left them, written by the independent tool.
        image = bytearray(image)
        rnd = random.Random(7)
        for i in range(0, 50240, 97):
            image[2 * (R_WORD + i):2 * (R_WORD + i) + 2] = rnd.randrange(65536).to_bytes(2, "little")
        image[M_BYTE:M_BYTE + 256] = bytes(rnd.randrange(256) for _ in range(256))
        image[EM_BYTE:EM_BYTE + 2048] = bytes(rnd.randrange(256) for _ in range(2048))
        nvfiles.write_registers(self.root, bytes(image))
        expected = bytes(image)

        for _ in range(2):
            self.power_cycle()
            got, ok = image_of(self.root)
            self.assertTrue(ok)
            for start, end in ((2 * R_WORD, 2 * R_WORD + 2 * 50240), (M_BYTE, M_BYTE + 256),
                               (EM_BYTE, EM_BYTE + 2048)):
                self.assertEqual(got[start:end], expected[start:end])
            self.assertEqual(sr(got, 52), resets)
        self.assertEqual(nvfiles.check(self.root), [])


class PowerCutDuringSavesTest(unittest.TestCase):
    CYCLES = 200

    def test_cut_in_the_middle_of_saves_leaves_a_whole_file(self):
        root = tempfile.mkdtemp(prefix="plc-cut-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, PLC_ROOT=root)
        env.pop("PLC_BOARD", None)
        tool = os.path.join(TEST_TOOLS, "savecycle")
        rnd = random.Random(1)
        last_sr52 = None
        in_file = None
        for cycle in range(self.CYCLES):
            p = subprocess.Popen([tool], stdout=subprocess.PIPE, env=env, text=True)
            first = p.stdout.readline().split()
            self.assertEqual(first[0], "loaded", first)
            fields = dict(f.split("=") for f in first[1:])
            sr52, r1 = int(fields["SR52"]), int(fields["R1"])
            if last_sr52 is not None:
                self.assertEqual(sr52, last_sr52 + 1, f"cycle {cycle}: every cut counts as one reset")
                self.assertEqual(r1, in_file, f"cycle {cycle}: the registers come back as stored")
            last_sr52 = sr52
            last_saved = r1
            for _ in range(rnd.randrange(1, 4)):
                line = p.stdout.readline().split()
                self.assertEqual(line[0], "saved")
                last_saved = int(line[1])
            # Let the next save get under way for a random part of its duration, then cut.
            wait_for(lambda: False, rnd.random() * 0.004, 0.0005)
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
            # Saves reported after the lines read above, up to the cut.
            for line in p.stdout.read().splitlines():
                self.assertEqual(line.split()[0], "saved")
                last_saved = int(line.split()[1])
            p.stdout.close()
            # Never anything in between: the file is whole, with a correct CRC and pattern.
            image, ok = image_of(root)
            self.assertTrue(ok, f"cycle {cycle}: torn register file")
            r1_file = word(image, R_WORD)
            # A completed save is never lost: the file holds the last save reported, or the one
            # that completed after it but was cut before it could be reported.
            self.assertIn((r1_file - last_saved) & 0xFFFF, (0, 1),
                          f"cycle {cycle}: file R1 {r1_file}, last save reported {last_saved}")
            in_file = r1_file
            for i in range(1, 64):
                self.assertEqual(word(image, R_WORD + i), (r1_file + i) & 0xFFFF, f"cycle {cycle}")
            leftovers = [n for n in os.listdir(os.path.join(root, "mnt/cfg")) if ".tmp-" in n]
            self.assertLessEqual(len(leftovers), 1, leftovers)


if __name__ == "__main__":
    unittest.main()
