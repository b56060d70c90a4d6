"""The real program on the simulated module set for the local I/O tests: a controller with
modules in its slots and its I/O configuration stored with the configuration builder, inputs set
and outputs read through the set's files, registers read and written with the programming
client. Expected values are computed by the tests from the formats and formulas themselves."""

import os
import struct
import sys
import unittest

from plcsys import Controller, wait_for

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
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)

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


class PlantCase(unittest.TestCase):
    def plant(self, *args, **kw):
        p = Plant(*args, **kw)
        self.addCleanup(p.close)
        return p
