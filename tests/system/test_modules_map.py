"""Local I/O end to end, the register map: for a table of module pairs, every point that
`modules.py points` lists is held against the running controller. Each input set alone turns on
(or fills) its listed registers and nothing else in the slots' areas; each output register set
alone moves its listed point of the module and no other."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from modplant import TOOLS, PlantCase, modules, wait_for
from test_worked_example import README, readme_commands

PAIRS = [
    ("ZOBB00", "ZAO400"),  # inputs again past the slot's words, outputs from word 8; the README's
    ("ZIO240", "ZGN600"),  # DACs at words 8-9, the line on bit 31, no output 2 or 16
    ("ZIO210", "ZHS100"),  # the companion widens the first form to 32 points
    ("ZIO230", "-"),       # the third expander's inputs at 13-24
    ("ZOBD00", "ZGN700"),  # a generic module's fixed areas at 256
    ("ZOBE00", "ZAO400"),  # slot 1's outputs after slot 0's two
    ("ZOBA00", "ZAO200"),  # input 16 on the second byte
    ("ZAP700", "ZAO400"),  # slot 0 without analog outputs
    ("ZOBC00", "-"),
]
# Analog input values: SoC converter readings are 12-bit.
SOC_CONVERTER = ("ZAP700", "ZOBC00", "ZOBE00")
CHUNK = 128  # bits per register read


class PointMapTests(PlantCase):
    def read(self, p, kind, first, count):
        """Values of count registers of a kind from index first (0-based)."""
        word = kind in ("AI", "AQ")
        values = []
        while len(values) < count:
            n = min(count - len(values), CHUNK // 16 if word else CHUNK)
            raw = p.tool.get_plc_bytes("%s%d" % (kind, first + len(values) + 1), 16 * n if word else (n + 7) // 8 * 8)
            if word:
                values += [int.from_bytes(raw[2 * k:2 * k + 2], "little") for k in range(n)]
            else:
                values += [(raw[k // 8] >> (k % 8)) & 1 for k in range(n)]
        return values

    def window(self, slots, kind):
        """(first, count) covering the slots' areas and every listed register of a kind."""
        indexes = [i for s in slots for _, k, i, _ in s[4] if k == kind]
        for s in slots:
            first, size = s[2].get(kind, (0, 0))
            indexes += [first, first + size - 1] if size else []
        return (min(indexes), max(indexes) - min(indexes) + 1) if indexes else (0, 0)

    def check_pair(self, slot0, slot1):
        config = {"slot%d" % n: {"module": m} for n, m in enumerate((slot0, slot1)) if m != "-"}
        p = self.plant([slot0, slot1], config).run()
        slots = modules.slot_points(p.root)
        # The cold junction's word is held by the temperature tests: it needs a thermocouple
        # channel, whose value then moves with it.
        listed = [(s[0], label, kind, index) for s in slots for label, kind, index, note in s[4]
                  if "thermocouple" not in note]
        # Points of the module mapped to registers of one kind: {(slot, point): [indexes]}.
        by_point = {}
        for slot, label, kind, index in listed:
            by_point.setdefault((slot, label, kind), []).append(index)

        for kind in ("I", "AI"):
            first, count = self.window(slots, kind)
            previous = None
            for (slot, label, k), indexes in by_point.items():
                if k != kind:
                    continue
                module = slot0 if slot == 0 else slot1
                value = 1 if kind == "I" else 2000 if module in SOC_CONVERTER else 20000
                items = ["slot%d.%s=%d" % (slot, label, value)]
                if previous:
                    items.append(previous)
                p.inputs(*items)
                previous = "slot%d.%s=0" % (slot, label)
                wanted = sorted(i - first for i in indexes)

                def only_these():
                    got = self.read(p, kind, first, count)
                    return [n for n, v in enumerate(got) if v] == wanted, got
                self.assertTrue(
                    self.wait(lambda: only_these()[0]),
                    "%s %s.%s: registers on %s, listed %s" % (
                        slot0, slot, label,
                        ["%s%d" % (kind, first + n + 1) for n, v in enumerate(only_these()[1]) if v],
                        ["%s%d" % (kind, i + 1) for i in indexes]))

        for kind in ("Q", "AQ"):
            names = [(slot, label) for (slot, label, k) in by_point if k == kind]
            previous = None
            for (slot, label, k), indexes in by_point.items():
                if k != kind:
                    continue
                self.assertEqual(len(indexes), 1, label)
                if previous:
                    p.set(previous, 0)
                register = "%s%d" % (kind, indexes[0] + 1)
                p.set(register, 1 if kind == "Q" else 16000)
                previous = register

                def moved():
                    out = modules.outputs(p.root)
                    return sorted(n for n in names if out.get("slot%d.%s" % n, "0") != "0")
                self.assertTrue(self.wait(lambda: moved() == [(slot, label)]),
                                "%s %s: outputs moved %s, listed slot%d.%s" % (slot0, register, moved(), slot, label))
        p.close()

    def wait(self, predicate):
        return wait_for(predicate, 5)

    def test_every_listed_point_meets_its_register(self):
        for slot0, slot1 in PAIRS:
            with self.subTest(slot0=slot0, slot1=slot1):
                self.check_pair(slot0, slot1)


class ReadmeTableTest(unittest.TestCase):
    """The README's table for its example pair is what the commands above it print (and the
    pair is the first of the table held against the controller)."""

    def test_readme_commands(self):
        self.assertEqual(PAIRS[0], ("ZOBB00", "ZAO400"))
        top = tempfile.mkdtemp(prefix="plc-readme-")
        self.addCleanup(shutil.rmtree, top, True)
        os.symlink(os.path.abspath(TOOLS), os.path.join(top, "tools"))
        os.mkdir(os.path.join(top, "board-root"))
        commands = readme_commands("## I/O modules")
        self.assertTrue(commands and commands[-1].endswith(" points"), commands)
        for line in commands:
            argv = line.split()
            argv[0] = sys.executable
            r = subprocess.run(argv, cwd=top, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, "%s\n%s" % (line, r.stderr))
        with open(README, encoding="utf-8") as f:
            text = f.read()
        section = text[text.index("## I/O modules"):]
        shown = re.search(r"\n```\n(slot 0:.*?)```\n", section, re.S).group(1)
        self.assertEqual(r.stdout, shown)


if __name__ == "__main__":
    unittest.main()
