"""Round trips of every stored file between the independent stored-file tool and the
controller's own load and save code: what the tool writes, the controller takes as valid; what
the controller writes back, the tool reads as the same content."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import nvfiles  # noqa: E402

TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools"))
SECURITY = 109088
R_FIRST = 3968


class RoundTripTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plc-nv-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = dict(os.environ, PLC_ROOT=self.root)
        self.env.pop("PLC_BOARD", None)

    def run_tool(self, *args):
        p = subprocess.run([os.path.join(TEST_TOOLS, "nvroundtrip"), *args], env=self.env, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return dict(f.split("=") for line in p.stdout.splitlines() for f in line.split())

    def raw(self, name):
        with open(os.path.join(self.root, "mnt/cfg", name), "rb") as f:
            return f.read()

    def test_every_file_comes_back_as_written(self):
        rnd = random.Random(3)
        # A ladder program image (its last byte 0xFF: no editor features) and full tables.
        program = bytes([0x09, 0x00]) + bytes(rnd.randrange(256) for _ in range(997)) + b"\xff"
        nvfiles.write_program(self.root, program)
        security = bytes(rnd.randrange(256) for _ in range(80))
        blocks = nvfiles.default_config()
        blocks["io"] = nvfiles.make_block(bytes([0xFF, 0, 0, 0] * 3))
        blocks["net"] = nvfiles.make_block(bytes(rnd.randrange(256) for _ in range(34)))
        blocks["security"] = nvfiles.make_security_block(security)
        blocks["mqtt"] = nvfiles.make_block(bytes(rnd.randrange(256) for _ in range(300)))
        nvfiles.write_config(self.root, blocks)

        # The register image the controller saved with that program: force table and security
        # block as the program has them, user registers anywhere.
        image = bytearray(nvfiles.new_image())
        for i in range(0, 100000, 7):
            image[R_FIRST + i] = rnd.randrange(256)
        image[SECURITY:SECURITY + 80] = security
        nvfiles.set_sr32(image, 15, 4)
        nvfiles.set_sr(image, 25, nvfiles.crc16(bytes(4)))
        nvfiles.set_sr32(image, 21, 80)
        nvfiles.set_sr(image, 28, nvfiles.crc16(security))
        nvfiles.set_sr(image, 29, 17)
        nvfiles.set_sr(image, 61, 1)
        nvfiles.write_registers(self.root, bytes(image))
        nvfiles.write_marker(self.root)
        backup = bytes(rnd.randrange(256) for _ in range(nvfiles.IMAGE_SIZE))
        backup = bytearray(backup)
        nvfiles.set_sr(backup, 164, 0)  # not a backup the start-up would take
        nvfiles.write_backup(self.root, bytes(backup))
        bbram = bytes(rnd.randrange(256) for _ in range(32))
        nvfiles.write_bbram(self.root, bbram)
        nvfiles.write_oeminfo(self.root, 2)
        identity = nvfiles.make_identity(bytes([0x00, 0x50, 0xC2, 1, 2, 3]), bytes([0x00, 0x50, 0xC2, 1, 2, 4]))
        nvfiles.write_identity(self.root, identity)
        self.assertEqual(nvfiles.check(self.root), [])
        before = {n: self.raw(n) for n in ("ladder.pgm", "config.pgm", "bkpreg.dta", "bbram.dta")}

        got = self.run_tool()
        self.assertEqual(got["program"], "1")
        self.assertEqual(got["registers"], "1")
        self.assertEqual(got["defaults"], "0")
        self.assertEqual(int(got["SR4"]) & 0x04, 0, "the stored blocks were taken as valid")
        self.assertEqual(got["oem"], "2")
        self.assertEqual(got["saved"], "1")

        self.assertEqual(nvfiles.check(self.root), [])
        for name, data in before.items():
            self.assertEqual(self.raw(name), data, name)
        saved, ok = nvfiles.read_registers(self.root)[2:]
        self.assertTrue(ok)
        self.assertEqual(saved[R_FIRST:R_FIRST + 100000], bytes(image[R_FIRST:R_FIRST + 100000]))
        self.assertEqual(saved[SECURITY:SECURITY + 80], security)
        # The identity image comes back with its stored-block size field set as the loader keeps it.
        expect = bytearray(identity)
        expect[4:6] = (24).to_bytes(2, "little")
        self.assertEqual(nvfiles.read_identity(self.root), bytes(expect))

    def test_network_id_kept_across_a_register_wipe(self):
        nvfiles.write_retnreg(self.root, 42, 3)
        got = self.run_tool("retnreg")
        self.assertEqual((got["SR29"], got["SR30"]), ("42", "3"))
        self.assertEqual(nvfiles.read_retnreg(self.root), (42, 3))
        self.assertFalse(os.path.exists(os.path.join(self.root, "mnt/cfg/autoreg.dta")))


if __name__ == "__main__":
    unittest.main()
