"""Tests of tools/cardpgm.py: program files and clone files built and read back, and every
refusal a controller's validation makes."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import cardpgm  # noqa: E402
from nvfiles import IMAGE_SIZE, crc16  # noqa: E402

TOOL = os.path.join(TOOLS, "cardpgm.py")


class ProgramFileTest(unittest.TestCase):
    def test_build_and_parse_round_trip(self):
        regs = struct.pack("<I4sB", 0x8000, b"\x34\x12\x00\x00", 16)
        blocks = [cardpgm.Block(4, b""), cardpgm.Block(0, b"\x09\x00"), cardpgm.Block(99, regs),
                  cardpgm.Block(9, b"", 0xFFFFFFFF)]
        data = cardpgm.build(blocks, product=55, major=15, minor=52)
        self.assertEqual(data[:8], struct.pack("<HBBHH", 55, 52, 15, 4, 7834))
        p = cardpgm.parse(data)
        self.assertEqual((p.product, p.version, p.count), (55, "15.52", 4))
        self.assertEqual(p.block(0).data, b"\x09\x00")
        self.assertEqual(p.block(99).registers(), [(0x8000, b"\x34\x12\x00\x00", 16)])
        self.assertEqual(p.block(9).registers(), [])
        self.assertEqual(p.extra, b"")

    def test_an_uncounted_block_after_the_counted_ones_is_not_the_programs(self):
        data = cardpgm.build([cardpgm.Block(0, b"ab"), cardpgm.Block(33, b"")], count=1)
        p = cardpgm.parse(data)
        self.assertEqual(p.count, 1)
        self.assertIsNone(p.block(33))
        self.assertEqual(len(p.extra), 12 + 2)

    def test_refusals(self):
        good = cardpgm.build([cardpgm.Block(0, b"abcd")])
        bad_crc = bytearray(good)
        bad_crc[-1] ^= 1
        cases = {
            "header": good[:80],
            "magic": cardpgm.build([cardpgm.Block(0, b"abcd")], magic=7835),
            "81 blocks": cardpgm.build([], count=81),
            "CRC": bytes(bad_crc),
            "missing": good[:-3],
            "too long": cardpgm.build([cardpgm.Block(5, bytes((2 << 20) + 1))]),
        }
        for what, data in cases.items():
            with self.subTest(what):
                with self.assertRaises(cardpgm.CardFileError):
                    cardpgm.parse(data)
        # Types 11 and 20 may hold 4 MiB; two of them pass the download image area.
        big = bytes(4 << 20)
        cardpgm.parse(cardpgm.build([cardpgm.Block(20, big)]))
        with self.assertRaisesRegex(cardpgm.CardFileError, "image area"):
            cardpgm.parse(cardpgm.build([cardpgm.Block(20, big), cardpgm.Block(11, big)]))

    def test_clone(self):
        image = bytes(range(256)) * (IMAGE_SIZE // 256) + bytes(IMAGE_SIZE % 256)
        data = image + struct.pack("<H", crc16(image))
        self.assertEqual(cardpgm.parse_clone(data), image)
        with self.assertRaises(cardpgm.CardFileError):
            cardpgm.parse_clone(data[:-1])
        with self.assertRaises(cardpgm.CardFileError):
            cardpgm.parse_clone(b"\x01" + data[1:])

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            prog = os.path.join(d, "program.bin")
            with open(prog, "wb") as f:
                f.write(b"\x01\x02\x03")
            out = os.path.join(d, "P.PGM")
            subprocess.run([sys.executable, TOOL, "build", "-o", out, "--product", "55", "--version", "15.52",
                            "0=" + prog], check=True)
            r = subprocess.run([sys.executable, TOOL, "check", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("product 55, firmware 15.52, 1 blocks counted", r.stdout)
            self.assertTrue(r.stdout.rstrip().endswith("good"))
            r = subprocess.run([sys.executable, TOOL, "extract", out, "0"], capture_output=True)
            self.assertEqual(r.stdout, b"\x01\x02\x03")
            with open(out, "r+b") as f:
                f.seek(6)
                f.write(b"\x00\x00")
            r = subprocess.run([sys.executable, TOOL, "check", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("magic", r.stderr)


if __name__ == "__main__":
    unittest.main()
