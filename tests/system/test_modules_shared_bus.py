"""Local I/O end to end, identification on the bus both slots share: a slot-1 module whose
memory answers at an address of slot 0's scan list leaves every slot-0 module identified as
itself."""

import unittest

from modplant import SLOT0, SLOT1, PlantCase


class SharedBusTests(PlantCase):
    def test_slot_zero_beside_an_analog_output_module(self):
        # An analog output module's calibration memory answers on the bus both slots share, at
        # an address slot 0's identification asks early: every slot-0 module is still itself.
        for slot1 in ("ZAO400", "ZAO200"):
            for slot0 in list(SLOT0) + ["-"]:
                with self.subTest(slot0=slot0, slot1=slot1):
                    config = {"slot1": {"module": slot1}}
                    if slot0 != "-":
                        config["slot0"] = {"module": slot0}
                    p = self.plant([slot0, slot1], config)
                    summary = p.summary()
                    p.close()
                    # An empty slot 0 looks like the module whose address the calibration
                    # memory shares.
                    expected = SLOT0[slot0][0] if slot0 != "-" else SLOT0["ZIO230"][0]
                    self.assertEqual(summary[0][0], expected)
                    self.assertEqual(summary[1][0], SLOT1[slot1])


if __name__ == "__main__":
    unittest.main()
