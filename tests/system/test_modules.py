"""Local I/O end to end, identification: every module in a slot fills the slot summary;
missing, wrong, extra, unlisted and failed modules give their status and stop the I/O."""

import subprocess
import sys
import time
import unittest

from modplant import SLOT0, SLOT1, PlantCase, plcprog


class ModuleTests(PlantCase):
    def test_every_module_fills_the_slot_summary(self):
        pairs = list(zip(SLOT0, list(SLOT1)[:len(SLOT0)])) + [("ZOBA00", name) for name in list(SLOT1)[len(SLOT0):]]
        for slot0, slot1 in pairs:
            with self.subTest(slot0=slot0, slot1=slot1):
                p = self.plant([slot0, slot1], {"slot0": {"module": slot0}, "slot1": {"module": slot1}})
                summary = p.summary()
                label1 = "GENMOD" if slot1.startswith("ZGN") else slot1
                self.assertEqual(summary[0], (SLOT0[slot0][0], " ", "I/O: " + slot0))
                self.assertEqual(summary[1], (SLOT1[slot1], " ", "I/O: " + label1))
                self.assertEqual(summary[2], (64000, " ", "I/O: RJM520"))
                self.assertEqual(p.reg("SR4") & 0x40, 0)
                p.close()

    def test_missing_wrong_extra_and_unlisted_modules(self):
        cases = [
            # slots, configured, summary of slot 0
            (["-"], {"slot0": {"module": "ZOBB00"}}, (0xFF, "-", "I/O Missing")),
            (["ZOBA00"], {"slot0": {"module": "ZOBB00"}}, (0x3F0E, "?", "I/O: ZOBA00")),
            (["ZOBA00"], {}, (0x3F0E, "+", "I/O: ZOBA00")),
            (["UNLISTED"], {"slot0": {"module": "ZOBA00"}}, (0x080F, "*", "Unsupported")),
        ]
        for slots, config, expected in cases:
            with self.subTest(slots=slots, config=config):
                p = self.plant(slots, config, ["slot0.I1=1"] if slots != ["-"] else [])
                self.assertEqual(p.summary()[0], expected)
                self.assertEqual(p.reg("SR4") & 0x40, 0x40)
                # The client's text of the summary names the state in words.
                line = plcprog.slot_lines(p.tool.upload_memory(plcprog.MEM_SLOT_STATUS))[0]
                self.assertIn("id 0x%04X" % expected[0], line)
                self.assertIn(plcprog.SLOT_STATES[expected[1]], line)
                p.run()
                time.sleep(0.3)
                self.assertEqual(p.reg("I1", 1), 0, "I/O stays off")
                p.close()

    def test_slots_verb_prints_the_summary(self):
        p = self.plant(["ZOBB00", "ZAO400"], {"slot0": {"module": "ZOBB00"}, "slot1": {"module": "ZAO400"}})
        r = subprocess.run([sys.executable, plcprog.__file__, "--port", p.c.tool_port, "slots"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3, r.stdout)
        self.assertRegex(lines[0], r"^slot 0: I/O: ZOBB00 +id 0xDF0E  ok$")
        self.assertRegex(lines[1], r"^slot 1: I/O: ZAO400 +id 0x8F0F  ok$")
        self.assertRegex(lines[2], r"^slot 2: I/O: RJM520 +id 0xFA00  ok$")

    def test_a_generic_module_without_a_valid_header_failed(self):
        p = self.plant(["ZOBA00", "ZGN700"], {"slot0": {"module": "ZOBA00"}, "slot1": {"module": "ZGN700"}},
                       faults=["slot1:bad-header"])
        self.assertEqual(p.summary()[1][1], "f")
        self.assertEqual(p.reg("SR4") & 0x40, 0x40)


if __name__ == "__main__":
    unittest.main()
