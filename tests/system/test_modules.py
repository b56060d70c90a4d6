"""Local I/O end to end: the real program on the simulated module set, its I/O configuration
stored with the configuration builder, inputs set and outputs read through the set's files,
registers read and written with the programming client. Expected values are computed here
from the formats and formulas themselves; temperatures from the IEC reference functions."""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from plcsys import Controller, wait_for
import iecref

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import iocfg  # noqa: E402
import modules  # noqa: E402
import plcprog  # noqa: E402

SLOT0 = {  # name: (id, di, dq, ai, aq)
    "ZIO210": (0xA60F, 12, 24, 12, 14), "ZIO220": (0xA00F, 32, 24, 12, 14),
    "ZIO230": (0xA40F, 32, 24, 12, 14), "ZIO240": (0xA20F, 32, 24, 12, 14),
    "ZAP700": (0x7F0E, 4, 4, 5, 0), "ZPM500": (0x500F, 20, 8, 28, 28),
    "ZPM520": (0x520F, 20, 8, 28, 28), "ZOBA00": (0x3F0E, 16, 4, 8, 4),
    "ZOBB00": (0xDF0E, 32, 38, 12, 14), "ZOBC00": (0x1F0E, 2, 4, 1, 4),
    "ZOBD00": (0x5F0E, 14, 10, 0, 0), "ZOBE00": (0x9F0E, 8, 8, 4, 2),
}
SLOT1 = {
    "ZCM572": 0x720F, "ZCM570": 0x700F, "ZCM7F0": 0x7F0F, "ZCMBF0": 0xBF0F, "ZCM3F0": 0x3F0F,
    "ZCMDF0": 0xDF0F, "ZCM5F0": 0x5F0F, "ZFB900": 0x9F0F, "ZGN700": 0xAE0F, "ZGN600": 0xAC0F,
    "ZAO400": 0x8F0F, "ZAO200": 0x0F0F, "ZHS100": 0x1F0F, "ZCMEF0": 0xEF0F, "ZCMEE0": 0xEE0F,
    "ZCM6F0": 0x6F0F, "ZCM6E0": 0x6E0F, "ZCMAF0": 0xAF0F,
}
TC_TYPES = "JKNTERSB"


def signed(v):
    return v - 65536 if v >= 32768 else v


def temperature(v):
    """°C of an input word in units of 0.05 °C: up to 1830 °C (36600) above zero, down to
    -280 °C below it."""
    return (v - 65536 if v >= 0xC000 else v) / 20.0


class Plant:
    """A controller with modules in its slots and its I/O configuration stored."""

    def __init__(self, slots, config, inputs=(), faults=(), options=(), root=None):
        def setup(root):
            modules.use(root, slots, faults, options)
            iocfg.store(root, config)
            if inputs:
                modules.set_inputs(root, inputs)
        self.c = Controller(setup=setup, root=root)
        self.root = self.c.root
        if not wait_for(self.c.ping, 10):
            self.close()
            raise RuntimeError("the controller does not answer")
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=2)

    def close(self):
        try:
            self.tool.close()
        except AttributeError:
            pass
        self.c.close()

    def summary(self):
        """(id, status character, text) of slots 0-2 from SR64-SR112."""
        raw = b"".join(self.tool.get_plc_bytes("SR%d" % n, 16) for n in range(64, 113))
        out = []
        for slot in range(3):
            e = raw[23 * slot:23 * slot + 23]
            out.append((struct.unpack_from("<H", e)[0], chr(e[2]), e[3:23].split(b"\0")[0].decode()))
        return out

    def reg(self, name, width=None):
        return self.tool.get_plc_reg(name, width if width is not None else plcprog.register_width(name))

    def set(self, name, value):
        self.tool.set_plc_reg(name, value, plcprog.register_width(name))

    def wait_reg(self, name, expected, timeout=5.0):
        """The register's value once it reads expected, or when the time is up."""
        wait_for(lambda: self.reg(name) == expected, timeout)
        return self.reg(name)

    def inputs(self, *items):
        modules.set_inputs(self.root, items)

    def output(self, key, expected, timeout=5.0):
        return modules.wait_output(self.root, key, expected, timeout)

    def run(self):
        self.tool.set_mode(2)
        return self


class ModuleTests(unittest.TestCase):
    def plant(self, *args, **kw):
        p = Plant(*args, **kw)
        self.addCleanup(p.close)
        return p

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
                p.run()
                time.sleep(0.3)
                self.assertEqual(p.reg("I1", 1), 0, "I/O stays off")
                p.close()

    def test_a_generic_module_without_a_valid_header_failed(self):
        p = self.plant(["ZOBA00", "ZGN700"], {"slot0": {"module": "ZOBA00"}, "slot1": {"module": "ZGN700"}},
                       faults=["slot1:bad-header"])
        self.assertEqual(p.summary()[1][1], "f")
        self.assertEqual(p.reg("SR4") & 0x40, 0x40)

    def test_discrete_inputs_reach_the_image_and_outputs_the_module(self):
        p = self.plant(["ZOBB00", "ZAO400"], {"slot0": {"module": "ZOBB00"}, "slot1": {"module": "ZAO400"}},
                       ["slot0.I1=1", "slot0.I16=1"]).run()
        self.assertEqual(p.wait_reg("I1", 1), 1)
        self.assertEqual(p.reg("I16", 1), 1)
        self.assertEqual(p.reg("I2", 1), 0)
        p.inputs("slot0.I2=1", "slot0.I16=0")
        self.assertEqual(p.wait_reg("I2", 1), 1)
        self.assertEqual(p.wait_reg("I16", 0), 0)
        p.set("Q5", 1)
        p.set("Q16", 1)
        self.assertEqual(p.output("slot0.Q5", 1), "1")
        self.assertEqual(p.output("slot0.Q16", 1), "1")
        self.assertEqual(modules.outputs(p.root)["slot0.Q6"], "0")
        # Slot 1's points follow slot 0's: its analog outputs start at AQ15.
        p.set("AQ15", 16000)
        self.assertEqual(p.output("slot1.AQ1", (16000 * 0x7FF0) >> 18), str((16000 * 0x7FF0) >> 18))

    def test_own_board_forms_map_their_points(self):
        cases = [  # module, inputs set, register expected on, outputs written, output expected on
            ("ZOBA00", ["slot0.I8=1", "slot0.I16=1"], ["I8", "I16"], ["Q3"], ["Q3"]),
            ("ZOBC00", ["slot0.I2=1"], ["I2"], ["Q4"], ["Q4"]),
            ("ZOBD00", ["slot0.I14=1", "slot0.I1=1"], ["I14", "I1"], ["Q10", "Q1"], ["Q10", "Q1"]),
            ("ZOBE00", ["slot0.I8=1"], ["I8"], ["Q8"], ["Q8"]),
            ("ZAP700", ["slot0.I3=1"], ["I3"], ["Q2"], ["Q2"]),
            ("ZIO230", ["slot0.I20=1", "slot0.I5=1"], ["I20", "I5"], ["Q16"], ["Q16"]),
        ]
        for module, inputs, on, outputs, out_on in cases:
            with self.subTest(module=module):
                p = self.plant([module], {"slot0": {"module": module}}, inputs).run()
                for reg in on:
                    self.assertEqual(p.wait_reg(reg, 1), 1, reg)
                for q in outputs:
                    p.set(q, 1)
                for q in out_on:
                    self.assertEqual(p.output("slot0." + q, 1), "1", q)
                p.close()

    def test_four_to_twenty_milliamps_scale(self):
        # Codes 2: (B + raw) × A >> 14 with the factory constants A = 0x339D, B = 0, then
        # clamped to 0..32000 and mapped to (v × 5 − 32000) / 4.
        raws = [7936, 39680, 20000]
        p = self.plant(["ZIO220"], {"slot0": {"module": "ZIO220", "codes": [2, 2]}},
                       ["slot0.AI1=%d" % raws[0], "slot0.AI2=%d" % raws[1]]).run()

        def expected(raw):
            v = min(max((raw * 0x339D) >> 14, 0), 32000)
            return int((v * 5 - 32000) / 4)
        self.assertEqual(signed(p.wait_reg("AI1", expected(raws[0]) & 0xFFFF)), expected(raws[0]))
        self.assertEqual(signed(p.reg("AI2")), expected(raws[1]))
        p.inputs("slot0.AI1=%d" % raws[2])
        self.assertEqual(signed(p.wait_reg("AI1", expected(raws[2]) & 0xFFFF)), expected(raws[2]))

    def test_thermocouples_and_rtd_against_the_iec_functions(self):
        cold = 23.5
        cases = [("K", 500.0), ("J", -150.0), ("N", 1100.0), ("T", 320.0), ("E", -200.0),
                 ("R", 1500.0), ("S", 700.0), ("B", 1700.0), ("K", 5.0)]
        for kind, celsius in cases:
            with self.subTest(kind=kind, celsius=celsius):
                # The terminals see the difference of the hot and the cold junction; type B's
                # voltage below 50 °C is under 3 µV and counts as 0.
                emf = iecref.voltage(kind, celsius) - (0 if kind == "B" else iecref.voltage(kind, cold))
                ohm = 80.0 + 3 * (celsius % 97)
                code = 24 + TC_TYPES.index(kind)
                p = self.plant(["ZIO240"], {"slot0": {"module": "ZIO240", "codes": [code, 16]}},
                               ["slot0.AI1=%.6fmV" % emf, "slot0.AI2=%.4fohm" % ohm, "slot0.CJ=%s" % cold]).run()
                wait_for(lambda: p.reg("AI3") == round(cold * 40), 5)
                time.sleep(0.5)
                tc = temperature(p.reg("AI1"))
                rtd = temperature(p.reg("AI2"))
                # The tables' entries lie up to 25 °C apart; between them the controller goes in a
                # straight line, up to about half a degree off where the curves bend most.
                self.assertAlmostEqual(tc, celsius, delta=0.6, msg="%s at %.3f mV" % (kind, emf))
                self.assertAlmostEqual(rtd, iecref.pt100_temperature(ohm), delta=0.3, msg="Pt100 at %.2f ohm" % ohm)
                self.assertEqual(p.reg("AI3"), round(cold * 40), "cold junction in °C × 40")
                p.close()

    def test_analog_outputs_pwm_and_stepper_registers(self):
        config = {"slot0": {"module": "ZIO240", "codes": [0, 0, 0, 2], "mode": ["pwm_a", "stepper_b"],
                            "pulse": "R1"}}
        p = self.plant(["ZIO240"], config).run()
        # PWM on A: duty 8000 of 32000 at 250 Hz; stepper on B: 500 Hz start, 1000 Hz run,
        # 40 pulses up, 1000 at speed, 30 down.
        words = [8000, 0, 250, 0, 0, 0, 0, 0, 0, 0, 500, 0, 1000, 0, 40, 0, 1000, 0, 30, 0]
        for n, w in enumerate(words):
            p.set("R%d" % (n + 1), w)
        p.set("AQ9", 16000)   # row 4's DACs take words 8-9 of the slot's analog outputs
        p.set("AQ10", 0)
        self.assertEqual(p.output("slot0.AQ1", (16000 * 0x8021) >> 18), str((16000 * 0x8021) >> 18))
        self.assertEqual(p.output("slot0.AQ2", (6400 * 0x7F4A) >> 18), str((6400 * 0x7F4A) >> 18),
                         "4-20 mA: 0 is 6400")
        period = 10000000 // 250
        duty = period * 8000 // 32000
        run, start = 10000000 // 1000, 10000000 // 500
        d = start - run
        expected = {0x44: duty - 1, 0x48: period - 1, 0x8C: 40, 0x90: 1000, 0x94: 30,
                    0x9C: d // 40 - 1, 0xA0: d // 30 - 1, 0x98: 0xFFFF,
                    0x9A: ((30 // (d % 30)) - 1) | 0x8000, 0x88: run - 1, 0x84: start - 1}

        def written():
            regs = {}
            for line in open(os.path.join(p.root, modules.LOG_FILE)).read().splitlines():
                if "spi ssp0 (no port) write: 02" not in line:
                    continue
                head, data = line.split(": ", 1)[1].split(" | ")
                reg = int(head.split()[3], 16)
                regs[reg] = int.from_bytes(bytes.fromhex(data.replace(" ", "")), "little")
            return regs
        wait_for(lambda: all(written().get(r) == v for r, v in expected.items()), 5)
        regs = written()
        for reg, value in expected.items():
            self.assertEqual(regs.get(reg), value, "register 0x%02X" % reg)

    def test_calibration_through_the_programming_client(self):
        config = {"slot0": {"module": "ZOBC00"}}
        root = tempfile.mkdtemp(prefix="plc-sys-")
        self.addCleanup(shutil.rmtree, root, True)
        p = self.plant(["ZOBC00"], config, root=root)
        p.tool.close()  # the command-line client takes the port

        def cal(*request):
            out = subprocess.run([sys.executable, os.path.join(TOOLS, "plcprog.py"), "--port", p.c.tool_port,
                                  "cal", "0", *("%02x" % b for b in request)],
                                 capture_output=True, text=True, timeout=30, check=True).stdout
            return bytes.fromhex(out.strip())
        ident = cal(0)
        self.assertEqual(len(ident), 26)
        self.assertEqual(struct.unpack_from("<HHH", ident, 2)[1:], (309, 0x1F0E))
        self.assertEqual(ident[8:14], b"ZOBC00")
        self.assertEqual(struct.unpack_from("<H", ident, 2)[0] & 1, 1, "factory constants valid")
        # Output channel 0 (pair 8): A = 0x4000, B = 10; saved where the block is read.
        self.assertEqual(cal(3, 0, 0x00, 0x01, 0, 0, 0x00, 0x40, 10, 0), b"\x00")
        self.assertEqual(cal(4, 0x6C), b"\x00")
        gains = cal(14)
        self.assertEqual(struct.unpack_from("<H", gains, 2 + 16)[0], 0x4000)
        self.assertEqual(cal(1)[0], 0)
        p.close()
        # After a power cycle the module's EEPROM still holds them.
        q = Controller(root=p.root)
        try:
            self.assertTrue(wait_for(q.ping, 10))
            tool2 = plcprog.Client.serial(q.tool_port, timeout=2)
            try:
                reply = tool2.cal_module(0, bytes([15]))
                self.assertEqual(struct.unpack_from("<h", reply, 2 + 16)[0], 10)
                tool2.set_mode(2)
                tool2.set_plc_reg("AQ1", 8000, 16)
                self.assertEqual(modules.wait_output(q.root, "slot0.AQ1", 10 + ((8000 * 0x4000) >> 18)),
                                 str(10 + ((8000 * 0x4000) >> 18)))
            finally:
                tool2.close()
        finally:
            q.close()

    def test_power_meter_values(self):
        inputs = ["slot0.VA=230", "slot0.VB=230", "slot0.VC=230", "slot0.IA=10", "slot0.IB=10",
                  "slot0.IC=10", "slot0.HZ=50", "slot0.WA=2000", "slot0.WB=2000", "slot0.WC=2000",
                  "slot0.VARA=500", "slot0.VARB=500", "slot0.VARC=500"]
        p = self.plant(["ZPM500"], {"slot0": {"module": "ZPM500"}}, inputs).run()
        # Ratios of 1 (the analog outputs carry the meter's settings).
        one = struct.unpack("<HH", struct.pack("<f", 1.0))
        for n in range(6):
            p.set("AQ%d" % (2 * n + 1), one[0])
            p.set("AQ%d" % (2 * n + 2), one[1])

        def value(slot):
            lo, hi = p.reg("AI%d" % (2 * slot + 1)), p.reg("AI%d" % (2 * slot + 2))
            return struct.unpack("<f", struct.pack("<HH", lo, hi))[0]
        wait_for(lambda: abs(value(7) - 6000) < 60, 5)
        self.assertAlmostEqual(value(0), 230, delta=0.05)
        self.assertAlmostEqual(value(3), 10, delta=0.001)
        self.assertAlmostEqual(value(6), 50, delta=0.001)
        self.assertAlmostEqual(value(7), 6000, delta=60)
        self.assertAlmostEqual(value(10), 1500, delta=30)
        self.assertAlmostEqual(value(8), value(7) / math.hypot(value(7), 1500), delta=0.01)

    def test_protection_trip_on_an_overcurrent(self):
        # Inverse-time element on channel 1, pickup at a tenth of the value read, IEC very
        # inverse with time dial 1: about 1.5 s at M = 10. Block at R200.
        config = {"slot0": {"module": "ZAP700", "mode": ["protection"], "protection": 200}}
        p = self.plant(["ZAP700"], config, ["slot0.AI1=100"]).run()
        value = p.wait_reg("AI1", (100 * 16 * 0x2243) >> 14)
        # The element is enabled last, once its pickup and curve are in place.
        for n, w in ((207, value), (208, 5), (209, 1), (210, 10), (206, 1)):
            p.set("R%d" % n, w)
        time.sleep(0.5)
        self.assertEqual(p.reg("R213"), 0, "below pickup: no trip")
        p.inputs("slot0.AI1=1000")
        self.assertEqual(p.wait_reg("R213", 1, timeout=10), 1)
        self.assertEqual(p.reg("R212"), 1, "tripped channel")


if __name__ == "__main__":
    unittest.main()
