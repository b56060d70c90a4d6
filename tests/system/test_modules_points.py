"""Local I/O end to end, points: discrete inputs set on the simulated modules reach the I
registers, Q and AQ registers reach the modules' outputs, 4-20 mA inputs scale, and the pulse
logic's PWM and stepper registers follow their formulas."""

import os
import unittest

from modplant import PlantCase, modules, signed, wait_for


class ModuleTests(PlantCase):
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
            with open(os.path.join(p.root, modules.LOG_FILE)) as log:
                lines = log.read().splitlines()
            for line in lines:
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


if __name__ == "__main__":
    unittest.main()
