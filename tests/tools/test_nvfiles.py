"""Tests of tools/nvfiles.py: CRC, register addressing, every stored file's layout, check and
the command line."""

import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import nvfiles  # noqa: E402

TOOL = os.path.join(TOOLS, "nvfiles.py")
IMAGE_SIZE = 109176


def bitwise_crc16(data):
    # A second, bit-at-a-time reading of the CRC, to hold the table-driven one against.
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def program_with_features(features, last=0x00, size=32):
    image = bytearray(range(1, size + 1))
    struct.pack_into("<I", image, size - 9, features)
    image[-1] = last
    return bytes(image)


def sample_image(seed=1):
    rng = random.Random(seed)
    return bytearray(rng.getrandbits(8) for _ in range(IMAGE_SIZE))


class Crc16Test(unittest.TestCase):
    def test_known_values(self):
        for data, want in ((b"", 0xFFFF),
                           (b"abc", 0x5749),
                           (b"123456789", 0x4B37),
                           # a Modbus RTU request whose CRC is sent as 84 0A
                           (bytes.fromhex("010300000001"), 0x0A84)):
            with self.subTest(data=data):
                self.assertEqual(nvfiles.crc16(data), want)

    def test_agrees_with_bitwise_reading(self):
        rng = random.Random(7)
        for length in (1, 2, 3, 255, 256, 1000):
            data = bytes(rng.getrandbits(8) for _ in range(length))
            with self.subTest(length=length):
                self.assertEqual(nvfiles.crc16(data), bitwise_crc16(data))

    def test_continues_from_a_running_value(self):
        a, b = b"stored ", b"blocks"
        self.assertEqual(nvfiles.crc16(b, nvfiles.crc16(a)), nvfiles.crc16(a + b))

    def test_message_with_its_crc_appended_checks_to_zero(self):
        for data in (b"abc", bytes(80), b"\xff" * 9):
            with self.subTest(data=data):
                self.assertEqual(nvfiles.crc16(data + struct.pack("<H", nvfiles.crc16(data))), 0)


class RegisterImageTest(unittest.TestCase):
    def test_sr_numbers_map_to_image_words(self):
        for n, word in ((1, 128), (5, 132), (192, 319), (193, 54272), (199, 54278),
                        (448, 54527)):
            with self.subTest(sr=n):
                self.assertEqual(nvfiles.sr_word(n), word)

    def test_sr_numbers_outside_the_range_are_refused(self):
        for n in (0, -1, 449):
            with self.subTest(sr=n):
                with self.assertRaises(ValueError):
                    nvfiles.sr_word(n)

    def test_sr_words_are_little_endian_at_their_byte_offsets(self):
        for n, offset in ((1, 256), (5, 264), (192, 638), (193, 108544), (448, 109054)):
            image = nvfiles.new_image()
            nvfiles.set_sr(image, n, 0x1234)
            with self.subTest(sr=n):
                self.assertEqual(image[offset:offset + 2], b"\x34\x12")
                self.assertEqual(image.count(0), IMAGE_SIZE - 2)
                self.assertEqual(nvfiles.get_sr(image, n), 0x1234)

    def test_32_bit_pairs_keep_the_low_word_first(self):
        image = nvfiles.new_image()
        nvfiles.set_sr32(image, 11, 0x00012345)
        self.assertEqual((nvfiles.get_sr(image, 11), nvfiles.get_sr(image, 12)), (0x2345, 1))
        self.assertEqual(nvfiles.get_sr32(image, 11), 0x00012345)

    def test_word_and_byte_access_stays_inside_the_image(self):
        image = nvfiles.new_image()
        nvfiles.set_word(image, IMAGE_SIZE // 2 - 1, 0xBEEF)
        self.assertEqual(image[-2:], b"\xef\xbe")
        refused = (
            lambda: nvfiles.get_word(image, IMAGE_SIZE // 2),
            lambda: nvfiles.set_word(image, -1, 0),
            lambda: nvfiles.get_bytes(image, IMAGE_SIZE - 1, 2),
            lambda: nvfiles.set_bytes(image, IMAGE_SIZE - 1, b"ab"),
            lambda: nvfiles.get_bytes(image, -1, 1),
        )
        for i, call in enumerate(refused):
            with self.subTest(case=i):
                with self.assertRaises(IndexError):
                    call()
        self.assertEqual(len(image), IMAGE_SIZE)

    def test_byte_ranges(self):
        image = nvfiles.new_image()
        nvfiles.set_bytes(image, 109088, b"secret")
        self.assertEqual(nvfiles.get_bytes(image, 109087, 8), b"\x00secret\x00")


class RootCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="nvfiles-")
        self.addCleanup(shutil.rmtree, self.root)
        self.cfg = os.path.join(self.root, "mnt", "cfg")

    def raw(self, name):
        with open(os.path.join(self.cfg, name), "rb") as f:
            return f.read()

    def put(self, name, data):
        os.makedirs(self.cfg, exist_ok=True)
        with open(os.path.join(self.cfg, name), "wb") as f:
            f.write(data)

    def write_full_set(self):
        nvfiles.write_defaults(self.root)
        image = sample_image()
        nvfiles.write_registers(self.root, image)
        nvfiles.write_backup(self.root, image)
        nvfiles.write_bbram(self.root, bytes(range(32)))
        nvfiles.write_marker(self.root)
        nvfiles.write_retnreg(self.root, 7, 2)
        nvfiles.write_oeminfo(self.root, 3)
        nvfiles.write_identity(self.root, nvfiles.make_identity("00:11:22:33:44:55"))


class RoundTripTest(RootCase):
    def test_program(self):
        image = bytes(range(256)) * 3 + b"\x01"
        nvfiles.write_program(self.root, image)
        crc = bitwise_crc16(image)
        self.assertEqual(self.raw("ladder.pgm"), struct.pack("<II", crc, len(image)) + image)
        self.assertEqual(nvfiles.read_program(self.root), (crc, len(image), image))

    def test_stored_block_splits_back_into_check_word_and_data(self):
        image = program_with_features(0x04)
        nvfiles.write_program(self.root, image)
        self.assertEqual(nvfiles.split_block(self.raw("ladder.pgm")),
                         (bitwise_crc16(image), image))
        whole = self.raw("ladder.pgm")
        for raw in (b"", b"\x00" * 7, whole[:-1], whole + b"\x00"):
            with self.subTest(size=len(raw)):
                self.assertIsNone(nvfiles.split_block(raw))

    def test_program_check_word_upper_half_is_kept_and_ignored(self):
        image = b"\x09\x00"
        check = 0xFFFF0000 | bitwise_crc16(image)
        nvfiles.write_program(self.root, image, check=check)
        self.assertEqual(nvfiles.read_program(self.root)[0], check)
        self.assertEqual(nvfiles.check(self.root), [])

    def test_config_layout_in_file_order(self):
        data = {name: bytes([i + 1]) * (i + 1) for i, name in enumerate(nvfiles.BLOCK_NAMES)}
        nvfiles.write_config(self.root, data)
        want = b""
        for name in ("io", "net"):
            want += struct.pack("<II", bitwise_crc16(data[name]), len(data[name])) + data[name]
        want += struct.pack("<HH", len(data["security"]), bitwise_crc16(data["security"]))
        want += data["security"]
        for name in ("driver", "sms", "datalog", "param", "mqtt"):
            want += struct.pack("<II", bitwise_crc16(data[name]), len(data[name])) + data[name]
        self.assertEqual(self.raw("config.pgm"), want)

    def test_config_blocks_come_back_as_written(self):
        rng = random.Random(3)
        blocks = {}
        for name in nvfiles.BLOCK_NAMES:
            size = 80 if name == "security" else rng.randrange(1, 3000)
            payload = bytes(rng.getrandbits(8) for _ in range(size))
            blocks[name] = (nvfiles.make_security_block(payload) if name == "security"
                            else nvfiles.make_block(payload, high=0xFFFF))
        nvfiles.write_config(self.root, blocks)
        got = nvfiles.read_config(self.root)
        self.assertEqual(list(got), list(nvfiles.BLOCK_NAMES))
        self.assertEqual(got, blocks)
        self.assertTrue(all(nvfiles.block_crc_ok(b) for b in got.values()))

    def test_config_fills_missing_blocks_with_defaults_and_refuses_unknown_ones(self):
        nvfiles.write_config(self.root, {"net": b"\x01\x02\x03"})
        got = nvfiles.read_config(self.root)
        self.assertEqual(got["net"], nvfiles.make_block(b"\x01\x02\x03"))
        self.assertEqual(got["io"], nvfiles.default_config()["io"])
        with self.assertRaises(ValueError):
            nvfiles.write_config(self.root, {"nets": b""})
        with self.assertRaises(ValueError):
            nvfiles.write_config(self.root, {"security": (0x10000, 1, b"x")})

    def test_registers(self):
        image = sample_image(2)
        nvfiles.set_sr(image, 5, 2)
        nvfiles.write_registers(self.root, image)
        raw = self.raw("autoreg.dta")
        self.assertEqual(raw[:8], struct.pack("<HHI", bitwise_crc16(image), 0, IMAGE_SIZE))
        self.assertEqual(raw[8:], image)
        crc, size, got, ok = nvfiles.read_registers(self.root)
        self.assertEqual((crc, size, got, ok), (bitwise_crc16(image), IMAGE_SIZE, image, True))
        self.assertIsInstance(got, bytearray)

    def test_registers_refuse_an_image_of_the_wrong_size(self):
        for size in (IMAGE_SIZE - 1, IMAGE_SIZE + 1):
            with self.subTest(size=size):
                with self.assertRaises(ValueError):
                    nvfiles.write_registers(self.root, bytes(size))
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "autoreg.dta")))

    def test_backup(self):
        image = sample_image(4)
        nvfiles.write_backup(self.root, image)
        raw = self.raw("bkpreg.dta")
        self.assertEqual(len(raw), 8 + 109184)
        self.assertEqual(raw[:8], struct.pack("<II", 0xFFFF0000 | bitwise_crc16(image),
                                              IMAGE_SIZE))
        check, size, got, trailer, ok = nvfiles.read_backup(self.root)
        self.assertEqual((size, got, ok), (IMAGE_SIZE, image, True))
        self.assertEqual(trailer[0], 0x5A)
        self.assertEqual(trailer[4], 0xFF)
        restored = bytes([0x5A, 0xFF, 0, 0, 0, 0xFF, 0, 0])
        nvfiles.write_backup(self.root, image, trailer=restored, check=bitwise_crc16(image))
        self.assertEqual(nvfiles.read_backup(self.root)[3], restored)
        self.assertEqual(self.raw("bkpreg.dta")[-8:], restored)

    def test_small_files(self):
        r = self.root
        cases = (
            ("bbram.dta", lambda: nvfiles.write_bbram(r, bytes(range(32))),
             lambda: nvfiles.read_bbram(r), bytes(range(32)), bytes(range(32))),
            ("saved.dat", lambda: nvfiles.write_marker(r),
             lambda: nvfiles.read_marker(r), b"Saved autoreg.dta", b"Saved autoreg.dta"),
            ("retnreg.dta", lambda: nvfiles.write_retnreg(r, 0x0102, 4),
             lambda: nvfiles.read_retnreg(r), (0x0102, 4), b"\x02\x01\x04\x00"),
            ("oeminfo", lambda: nvfiles.write_oeminfo(r, 128),
             lambda: nvfiles.read_oeminfo(r), 128, b"\x80"),
        )
        for name, write, read, value, stored in cases:
            with self.subTest(file=name):
                write()
                self.assertEqual(self.raw(name), stored)
                self.assertEqual(read(), value)
        self.assertTrue(nvfiles.marker_present(r))
        self.assertTrue(nvfiles.remove_file(r, "saved.dat"))
        self.assertFalse(nvfiles.marker_present(r))
        self.assertFalse(nvfiles.remove_file(r, "saved.dat"))

    def test_identity_image(self):
        image = nvfiles.make_identity("00:11:22:33:44:55", bytes.fromhex("0011223344aa"))
        self.assertEqual(len(image), 124)
        self.assertEqual(image[8:20], bytes.fromhex("001122334455" "0011223344aa"))
        self.assertEqual(image[32:50], b"00:11:22:33:44:55\x00")
        self.assertEqual(image[50:68], b"00:11:22:33:44:AA\x00")
        self.assertEqual(struct.unpack_from("<II", image),
                         (bitwise_crc16(image[8:]), 116))
        nvfiles.write_identity(self.root, image)
        self.assertEqual(nvfiles.read_identity(self.root), image)
        self.assertEqual(nvfiles.identity_macs(image), ("00:11:22:33:44:55", "00:11:22:33:44:AA"))

    def test_identity_second_address_is_absent_when_byte_15_is_zero(self):
        self.assertEqual(nvfiles.identity_macs(nvfiles.make_identity("02:00:00:00:00:01")),
                         ("02:00:00:00:00:01", None))
        for bad in ("00:11:22", b"\x00" * 7):
            with self.subTest(mac=bad):
                with self.assertRaises(ValueError):
                    nvfiles.make_identity(bad)

    def test_readers_refuse_incomplete_files(self):
        r = self.root
        cases = (
            ("ladder.pgm", struct.pack("<II", 0, 10) + b"123456789", nvfiles.read_program),
            ("ladder.pgm", b"\x00" * 7, nvfiles.read_program),
            ("config.pgm", struct.pack("<II", 0, 0) * 2, nvfiles.read_config),
            ("autoreg.dta", struct.pack("<HHI", 0, 0, IMAGE_SIZE) + bytes(100),
             nvfiles.read_registers),
            ("autoreg.dta", b"", nvfiles.read_registers),
            ("bkpreg.dta", struct.pack("<II", 0, IMAGE_SIZE) + bytes(IMAGE_SIZE + 7),
             nvfiles.read_backup),
            ("bbram.dta", bytes(31), nvfiles.read_bbram),
            ("retnreg.dta", bytes(3), nvfiles.read_retnreg),
            ("oeminfo", b"", nvfiles.read_oeminfo),
            ("TINYIMGE.BIN", bytes(123), nvfiles.read_identity),
        )
        for name, data, read in cases:
            with self.subTest(file=name, size=len(data)):
                self.put(name, data)
                with self.assertRaises(nvfiles.NvFormatError):
                    read(r)


class DefaultsTest(RootCase):
    def test_empty_program(self):
        nvfiles.write_defaults(self.root)
        self.assertEqual(self.raw("ladder.pgm"),
                         struct.pack("<II", bitwise_crc16(b"\x09\x00"), 2) + b"\x09\x00")

    def test_configuration_blocks(self):
        nvfiles.write_defaults(self.root)
        self.assertEqual(len(self.raw("config.pgm")), 218)
        blocks = nvfiles.read_config(self.root)
        net = bytearray(34)
        net[6] = 0x40
        table = b"\x08\x00\x00\x00\x00\x00\x00\x00"
        want = {"io": b"\xff\x00\x00\x00" * 3, "net": bytes(net), "security": bytes(80),
                "driver": table, "sms": table, "datalog": table, "param": b"", "mqtt": table}
        for name, data in want.items():
            check, size, got = blocks[name]
            with self.subTest(block=name):
                self.assertEqual(got, data)
                self.assertEqual(size, len(data))
                # Blocks the controller writes itself carry 0 in the check word's upper half.
                self.assertEqual(check, bitwise_crc16(data) if data else 0)
        self.assertEqual(nvfiles.check(self.root), [])

    def test_command_writes_the_same_files(self):
        nvfiles.write_defaults(self.root)
        api = (self.raw("ladder.pgm"), self.raw("config.pgm"))
        shutil.rmtree(self.cfg)
        result = run_tool(self.root, "defaults")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.raw("ladder.pgm"), self.raw("config.pgm")), api)
        self.assertEqual(sorted(os.listdir(self.cfg)), ["config.pgm", "ladder.pgm"])


def _edit(data, offset, value):
    out = bytearray(data)
    out[offset] = value
    return bytes(out)


def _flip(offset):
    return lambda d: _edit(d, offset, d[offset] ^ 0x01)


def _set_u32(offset, value):
    return lambda d: d[:offset] + struct.pack("<I", value) + d[offset + 4:]


def _set_u16(offset, value):
    return lambda d: d[:offset] + struct.pack("<H", value) + d[offset + 2:]


# Offsets in the default config.pgm: io at 0 (8 + 12), net at 20 (8 + 34), security at 62.
SECURITY_AT = 62


def _security(size, fill=0):
    data = bytes([fill]) * size
    return lambda d: (d[:SECURITY_AT] + struct.pack("<HH", size, bitwise_crc16(data)) + data
                      + d[SECURITY_AT + 4 + 80:])


class CheckTest(RootCase):
    CORRUPTIONS = (
        # file, what is done to it, fragment of the problem expected
        ("ladder.pgm", _flip(9), "CRC"),
        ("ladder.pgm", lambda d: d[:-1], "short"),
        ("ladder.pgm", _set_u32(4, 3), "short"),
        ("ladder.pgm", _set_u32(4, 1), "after the image"),
        ("ladder.pgm", lambda d: struct.pack("<II", 0xFFFF, 0), "size 0 outside"),
        ("ladder.pgm", lambda d: d[:6], "header"),
        ("config.pgm", lambda d: d[:-1], "mqtt block: size field 8, 7 data bytes"),
        ("config.pgm", lambda d: d + b"\x00", "1 bytes after the last block"),
        ("config.pgm", _flip(8), "io block: CRC"),
        ("config.pgm", _flip(20 + 8 + 6), "net block: CRC"),
        ("config.pgm", _set_u16(SECURITY_AT + 2, 0x1234), "security block: CRC"),
        ("config.pgm", _security(81), "security block: size 81 outside 1..80"),
        ("config.pgm", _security(89), "security block: size 89 exceeds"),
        ("config.pgm", _security(0), "security block: size 0 outside"),
        ("config.pgm", lambda d: struct.pack("<II", 0, 0) + d[20:], "io block: size 0 outside"),
        ("config.pgm", lambda d: d[:20] + struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF) + d[28:],
         "net block: size 4294967295 exceeds"),
        ("config.pgm", lambda d: d[:3], "ends in the header of the io block"),
        ("autoreg.dta", _flip(8 + 1000), "CRC field"),
        ("autoreg.dta", _flip(0), "CRC field"),
        ("autoreg.dta", lambda d: d[:-1], "short"),
        ("autoreg.dta", lambda d: b"", "header is 0 bytes"),
        ("autoreg.dta", _set_u32(4, IMAGE_SIZE - 1), "size field 109175"),
        ("autoreg.dta", _set_u16(2, 1), "u16 after the CRC"),
        ("autoreg.dta", lambda d: d + b"\x00", "after the image"),
        ("bkpreg.dta", _flip(8 + 5), "CRC"),
        ("bkpreg.dta", lambda d: d[:-1], "short"),
        ("bkpreg.dta", _set_u32(4, 0xFFFFFFFF), "size field"),
        ("bbram.dta", lambda d: d[:31], "short"),
        ("bbram.dta", lambda d: d + b"\x00", "33 bytes"),
        ("saved.dat", lambda d: d[:-1], "content"),
        ("retnreg.dta", lambda d: d[:3], "short"),
        ("oeminfo", lambda d: b"", "short"),
        ("TINYIMGE.BIN", lambda d: d[:-1], "short"),
    )

    def test_a_complete_set_has_no_problems(self):
        self.write_full_set()
        self.assertEqual(nvfiles.check(self.root), [])

    def test_no_files_no_problems(self):
        self.assertEqual(nvfiles.check(self.root), [])

    def test_each_corruption_is_reported_against_its_file(self):
        self.write_full_set()
        originals = {name: self.raw(name) for name in os.listdir(self.cfg)}
        for name, corrupt, fragment in self.CORRUPTIONS:
            with self.subTest(file=name, expect=fragment):
                self.put(name, corrupt(originals[name]))
                problems = nvfiles.check(self.root)
                self.put(name, originals[name])
                self.assertTrue(problems)
                self.assertTrue(all(p.startswith(name + ": ") for p in problems), problems)
                self.assertTrue(any(fragment in p for p in problems), problems)

    def test_tables_are_required_when_the_program_says_so(self):
        empty = (0, 0, b"")
        cases = (
            # program feature word, block left empty, reported
            (0x01, "driver", True), (0x00, "driver", False), (0xFE, "driver", False),
            (0x02, "sms", True), (0x01, "sms", False),
            (0x04, "datalog", True),
            (0x10, "mqtt", True), (0x80, "mqtt", True), (0x08, "mqtt", False),
            (0xFFFFFFFF, "param", False),
        )
        for features, block, reported in cases:
            with self.subTest(features=hex(features), block=block):
                nvfiles.write_program(self.root, program_with_features(features))
                nvfiles.write_config(self.root, {block: empty})
                problems = nvfiles.check(self.root)
                self.assertEqual(any(p.startswith("config.pgm: %s block" % block)
                                     for p in problems), reported, problems)

    def test_feature_word_is_ignored_when_the_image_ends_in_fe_or_ff(self):
        for last in (0xFE, 0xFF):
            with self.subTest(last=hex(last)):
                nvfiles.write_program(self.root, program_with_features(0x97, last=last))
                nvfiles.write_config(self.root, {"driver": (0, 0, b""), "mqtt": (0, 0, b"")})
                self.assertEqual(nvfiles.check(self.root), [])

    def test_accepted_oddities(self):
        cases = (
            ("empty table without its feature bit", {"sms": (0, 0, b"")}),
            ("erased upper half of a check word", {"io": nvfiles.make_block(b"\x01", 0xFFFF)}),
            ("parameter table check word is not a CRC", {"param": (0x1234, 2, b"\x08\x00")}),
        )
        nvfiles.write_program(self.root, b"\x09\x00")
        for what, blocks in cases:
            with self.subTest(what):
                nvfiles.write_config(self.root, blocks)
                self.assertEqual(nvfiles.check(self.root), [])

    def test_block_crc_is_still_checked_when_the_table_is_optional(self):
        nvfiles.write_program(self.root, b"\x09\x00")
        nvfiles.write_config(self.root, {"sms": (0, 3, b"abc")})
        self.assertEqual(len(nvfiles.check(self.root)), 1)


class ProgramFeaturesTest(unittest.TestCase):
    def test_feature_word_position(self):
        cases = (
            (b"\x09\x00", 0),
            (program_with_features(0x8001, size=9), 0x8001),
            (program_with_features(0x12345678, size=40), 0x12345678),
            (program_with_features(0x12345678, last=0xFE), 0),
            (program_with_features(0x12345678, last=0xFF), 0),
        )
        for image, want in cases:
            with self.subTest(image=image.hex()):
                self.assertEqual(nvfiles.program_features(image), want)


class AtomicWriteTest(RootCase):
    def writers(self):
        r = self.root
        image = sample_image(5)
        return (
            ("ladder.pgm", lambda: nvfiles.write_program(r, b"\x09\x00")),
            ("config.pgm", lambda: nvfiles.write_config(r, {})),
            ("autoreg.dta", lambda: nvfiles.write_registers(r, image)),
            ("bkpreg.dta", lambda: nvfiles.write_backup(r, image)),
            ("bbram.dta", lambda: nvfiles.write_bbram(r, bytes(32))),
            ("saved.dat", lambda: nvfiles.write_marker(r)),
            ("retnreg.dta", lambda: nvfiles.write_retnreg(r, 1, 0)),
            ("oeminfo", lambda: nvfiles.write_oeminfo(r, 0)),
            ("TINYIMGE.BIN", lambda: nvfiles.write_identity(r, bytes(124))),
        )

    def test_files_are_private_and_no_temporaries_remain(self):
        old = os.umask(0)
        try:
            for name, write in self.writers():
                write()
                write()
                with self.subTest(file=name):
                    mode = stat.S_IMODE(os.stat(os.path.join(self.cfg, name)).st_mode)
                    self.assertEqual(mode, 0o600)
        finally:
            os.umask(old)
        self.assertEqual(sorted(os.listdir(self.cfg)), sorted(n for n, _ in self.writers()))

    def test_replacing_swaps_the_file_instead_of_rewriting_it(self):
        nvfiles.write_program(self.root, b"\x01\x02\x03")
        with open(os.path.join(self.cfg, "ladder.pgm"), "rb") as reader:
            nvfiles.write_program(self.root, b"\x09\x00")
            # A reader that opened the old file still sees all of it.
            self.assertEqual(reader.read()[8:], b"\x01\x02\x03")
        self.assertEqual(nvfiles.read_program(self.root)[2], b"\x09\x00")

    def test_a_failed_write_leaves_the_old_file_and_no_temporary(self):
        nvfiles.write_oeminfo(self.root, 5)
        with mock.patch.object(nvfiles.os, "fsync", side_effect=OSError(5, "I/O error")):
            with self.assertRaises(OSError):
                nvfiles.write_oeminfo(self.root, 6)
        self.assertEqual(nvfiles.read_oeminfo(self.root), 5)
        self.assertEqual(os.listdir(self.cfg), ["oeminfo"])


def run_tool(root, *args, env_root=False):
    env = dict(os.environ)
    env.pop("PLC_ROOT", None)
    cmd = [sys.executable, TOOL]
    if env_root:
        env["PLC_ROOT"] = root
    elif root is not None:
        cmd += ["--root", root]
    return subprocess.run(cmd + list(args), env=env, capture_output=True, text=True, timeout=60)


class CommandLineTest(RootCase):
    def test_check_passes_on_defaults_and_fails_on_a_corrupt_file(self):
        result = run_tool(self.root, "check")
        self.assertEqual((result.returncode, result.stdout.strip()),
                         (0, "no stored files under %s" % self.cfg))
        self.assertEqual(run_tool(self.root, "defaults").returncode, 0)
        result = run_tool(self.root, "check")
        self.assertEqual((result.returncode, result.stdout.strip()),
                         (0, "ok: 2 stored files checked (ladder.pgm, config.pgm)"))
        self.put("ladder.pgm", self.raw("ladder.pgm")[:-1])
        result = run_tool(self.root, "check", env_root=True)
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.splitlines()
        self.assertTrue(lines[0].startswith("ladder.pgm: short"), lines)
        self.assertEqual(lines[1:], ["1 problem in ladder.pgm; 2 stored files checked "
                                     "(ladder.pgm, config.pgm)"])

    def test_check_verdict_names_every_file_read(self):
        self.write_full_set()
        result = run_tool(self.root, "check")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.strip(), "ok: %d stored files checked (%s)"
                         % (len(nvfiles.ALL_FILES), ", ".join(nvfiles.ALL_FILES)))
        self.put("oeminfo", b"\x01\x02")
        self.put("saved.dat", b"Saved")
        result = run_tool(self.root, "check")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.splitlines()[-1].startswith(
            "2 problems in saved.dat, oeminfo; %d stored files" % len(nvfiles.ALL_FILES)))

    def test_set_sr_rewrites_the_register_file_with_a_correct_crc(self):
        image = sample_image(6)
        nvfiles.write_registers(self.root, image, crc=0)
        result = run_tool(self.root, "set-sr", "164", "0x20")
        self.assertEqual(result.returncode, 0, result.stderr)
        crc, size, got, ok = nvfiles.read_registers(self.root)
        self.assertTrue(ok)
        nvfiles.set_sr(image, 164, 0x20)
        self.assertEqual(got, image)
        result = run_tool(self.root, "get-sr", "164")
        self.assertEqual(result.stdout.strip(), "32")

    def test_set_sr_on_an_extended_register(self):
        nvfiles.write_registers(self.root, nvfiles.new_image())
        self.assertEqual(run_tool(self.root, "set-sr", "199", "65535").returncode, 0)
        image = nvfiles.read_registers(self.root)[2]
        self.assertEqual(image[108544 + 12:108544 + 14], b"\xff\xff")

    def test_set_sr_needs_an_existing_file_unless_asked_to_create_one(self):
        result = run_tool(self.root, "set-sr", "5", "2")
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "autoreg.dta")))
        self.assertEqual(run_tool(self.root, "set-sr", "5", "2", "--create").returncode, 0)
        self.assertEqual(nvfiles.get_sr(nvfiles.read_registers(self.root)[2], 5), 2)

    def test_refused_arguments(self):
        nvfiles.write_registers(self.root, nvfiles.new_image())
        before = self.raw("autoreg.dta")
        for args in (("set-sr", "449", "1"), ("set-sr", "0", "1"), ("set-sr", "5", "65536"),
                     ("get-sr", "449")):
            with self.subTest(args=args):
                result = run_tool(self.root, *args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr)
        self.assertEqual(self.raw("autoreg.dta"), before)

    def test_write_program(self):
        source = os.path.join(self.root, "prog.bin")
        image = program_with_features(0x01)
        with open(source, "wb") as f:
            f.write(image)
        self.assertEqual(run_tool(self.root, "write-program", source).returncode, 0)
        self.assertEqual(nvfiles.read_program(self.root),
                         (bitwise_crc16(image), len(image), image))
        self.assertEqual(run_tool(self.root, "write-program", source, "--check", "0x1234")
                         .returncode, 0)
        self.assertEqual(nvfiles.read_program(self.root)[0], 0x1234)
        self.assertEqual(run_tool(self.root, "check").returncode, 1)

    def test_dump(self):
        self.write_full_set()
        result = run_tool(self.root, "dump")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in nvfiles.ALL_FILES:
            with self.subTest(file=name):
                self.assertIn(name, result.stdout)
        self.assertIn("MAC1 00:11:22:33:44:55", result.stdout)
        result = run_tool(self.root, "dump", "retnreg.dta")
        self.assertEqual(result.stdout.split(), ["retnreg.dta", "(4", "bytes)", "SR29", "7,",
                                                 "SR30", "2"])


if __name__ == "__main__":
    unittest.main()
