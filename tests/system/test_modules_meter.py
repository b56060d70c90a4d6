"""Local I/O end to end: calibration through the programming client against the simulated
module EEPROM, the power meter's values and a protection trip on an overcurrent."""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from modplant import TOOLS, Controller, PlantCase, modules, plcprog, wait_for


class ModuleTests(PlantCase):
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
            tool2 = plcprog.Client.serial(q.tool_port, timeout=8.0)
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
        # Powers are energy over the time between readings: the module counts energy up to the
        # moment it is read and the controller notes the time just after, so on a loaded machine
        # a pass delayed in between puts one interval a few per cent off. Later ones are right.
        # W, power factor, VA and VAR are read in one request, so that all four come from one
        # pass: read one by one, a delayed pass in between pairs values of different intervals.
        # VA takes the reactive power of the pass before, so it is right once two passes were.
        powers = []

        def powers_right():
            powers[:] = struct.unpack("<4f", p.tool.get_plc_bytes("AI15", 128))
            w, _, va, var = powers
            return abs(w - 6000) < 60 and abs(var - 1500) < 30 and abs(va - math.hypot(w, var)) < 20
        self.assertTrue(wait_for(powers_right, 20), "W %.1f, PF %.4f, VA %.1f, VAR %.1f" % tuple(powers))
        w, pf, va, var = powers
        self.assertAlmostEqual(pf, w / va, delta=0.001)
        self.assertAlmostEqual(pf, 6000 / math.hypot(6000, 1500), delta=0.01)
        self.assertAlmostEqual(value(0), 230, delta=0.05)
        self.assertAlmostEqual(value(3), 10, delta=0.001)
        self.assertAlmostEqual(value(6), 50, delta=0.001)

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
