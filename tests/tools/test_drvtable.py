"""Tests of tools/drvtable.py, and of the firmware's check of the tables it builds (through the
drvtable_parse test tool)."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools"))

import drvtable  # noqa: E402

TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS") or os.path.join(HERE, "..", "..", "build", "tests", "tools")
PARSER = os.path.join(TEST_TOOLS, "drvtable_parse")


def sample():
    serial = {"image": b"\x7fELF" + bytes(60), "version": 312, "port": 1, "baud": 6, "poll": 25, "retries": 3,
              "retry_delay": 200, "mode": 0x11, "switch": "M9", "stats": "R90",
              "devices": [{"status": "R100", "address": 7}, {"address": 8, "disable": "M12"}],
              "messages": [{"flags": 1, "register": "R1", "station": 7, "count": 4, "address": 10},
                           {"flags": 8, "register": "R10", "trigger": "M3", "device": 1, "count": 0,
                            "long_count": 40, "length": 30}],
              "split": 1}
    ethernet = {"image": bytes(range(200)), "version": 315, "port": 0x20,
                "devices": [{"address": 0xC6120001, "port": 502, "extended": 0x0A000001}],
                "messages": []}
    return [serial, ethernet]


def run_parser(table):
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "table.bin")
        with open(path, "wb") as f:
            f.write(table)
        env = dict(os.environ, PLC_ROOT=root)
        out = subprocess.run([PARSER, path], capture_output=True, text=True, env=env, timeout=30, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


class BuildTest(unittest.TestCase):
    def test_layout(self):
        table = drvtable.build(sample())
        total, _, count, fmt = struct.unpack_from("<IIII", table)
        self.assertEqual((total, count, fmt), (len(table), 2, 6))
        start, end = struct.unpack_from("<II", table, 16)
        self.assertEqual(table[start:end], sample()[0]["image"])
        self.assertEqual(table[end + 1], 1)  # the port byte
        parsed = drvtable.parse(table)
        d0 = parsed["drivers"][0]
        self.assertEqual((d0["version"], d0["split"], d0["retries"], d0["mode"]), (312, 1, 3, 0x11))
        self.assertEqual(d0["devices"][1]["length"], 32)  # room for the disable register
        self.assertEqual(d0["devices"][1]["flags"] & 0x0F, 2)
        self.assertEqual(d0["messages"][1]["long_count"], 40)
        self.assertEqual(d0["messages"][1]["length"], 30)
        self.assertEqual(parsed["drivers"][1]["devices"][0]["length"], 36)

    def test_refusals(self):
        with self.assertRaises(ValueError):
            drvtable.build([])
        with self.assertRaises(ValueError):
            drvtable.build([sample()[0]] * 9)


@unittest.skipUnless(os.path.exists(PARSER), "drvtable_parse is not built")
class FirmwareReadingTest(unittest.TestCase):
    def test_the_firmware_reads_what_the_builder_wrote(self):
        table = drvtable.build(sample())
        mine = drvtable.parse(table)["drivers"]
        theirs = run_parser(table)
        self.assertEqual(len(theirs), 2)
        for m, t in zip(mine, theirs):
            self.assertTrue(t["valid"])
            for key in ("image_bytes", "version", "split", "port", "baud", "poll", "mode", "retries", "retry_delay"):
                self.assertEqual(t[key], m[key], key)
            self.assertEqual(t["devices"], len(m["devices"]))
            self.assertEqual(t["messages"], len(m["messages"]))

    def test_entries_that_do_not_fit_are_refused(self):
        table = bytearray(drvtable.build(sample()))
        # The second entry's message count beyond its records; the first stays valid.
        struct.pack_into("<I", table, 16 + 32 + 20, 3)
        out = run_parser(bytes(table))
        self.assertEqual([o["valid"] for o in out], [True, False])
        # A message naming a device the entry does not have.
        table = bytearray(drvtable.build(sample()))
        msg_at = struct.unpack_from("<I", table, 16 + 16)[0]
        table[msg_at + 16] = 2
        self.assertEqual([o["valid"] for o in run_parser(bytes(table))], [False, True])


if __name__ == "__main__":
    unittest.main()
