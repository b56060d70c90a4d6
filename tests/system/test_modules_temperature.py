"""Local I/O end to end, temperatures: thermocouple and Pt100 inputs of the simulated
converter module against the IEC reference functions."""

import time
import unittest

import iecref
from modplant import TC_TYPES, PlantCase, temperature, wait_for


class ModuleTests(PlantCase):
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


if __name__ == "__main__":
    unittest.main()
