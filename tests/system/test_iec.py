"""An IEC application in the controller end to end: built with the code builder, wrapped as a
program image and downloaded with the programming client over the serial programming port, run
in mode 2; its variables follow inputs written through Modbus TCP (from a peer namespace) and
the programming client, and drive registers read back the same ways; a power cycle keeps its
retained variables and loses the others; a stop (mode 0) holds it and a warm start (back to
mode 2) starts it again from its retained values."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import ieccode  # noqa: E402
import plcprog  # noqa: E402

ADDRESS = "198.18.4.10"
PEER = "198.18.4.1/24"
RUN, IDLE = 2, 0

# setpoint and output are reached by Modbus holding registers 0 and 1, `output` also as input
# register 0; level follows AI1, run follows I1; output drives AQ1 and pump drives Q1. total
# counts the scans with run set and is retained; scans counts the same scans and is not.
APP = """
.app PLANT
.var INT setpoint = 5
.var INT output
.var INT level
.var BOOL run
.var BOOL pump
.var DINT total
.var DINT scans
.var DINT one = 1
.retain total
.retainsig 0x504C4E54
.register AI1 level
.register AQ1 output
.register I1 run
.register Q1 pump
.publish setpoint
.publish total
.program main
    ADD.INT output, setpoint, level
    MOVE.8 pump, run
    JMPF run, idle
    ADD.DINT total, total, one
    ADD.DINT scans, scans, one
idle:
    END
"""


def token(app, name):
    """The register reference (a variable token) of a variable of the application."""
    v = app.vars[name]
    return 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | v.index


def configure(root, app):
    """Modbus TCP on eth0, its addresses naming the application's variables: holding registers
    from setpoint on (2 of them), input registers from output on (1)."""
    iec_map = [token(app, "setpoint"), token(app, "output"), 0, 0, 2, 1, 0, 0]
    modbus = enetcfg.Modbus(flags=enetcfg.MODBUS_MAP, iec_map=iec_map, with_port=True)
    netlab.store_ethernet_config(root, [netlab.static_interface(ADDRESS, sections=[modbus])])


class IecApplicationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = ieccode.parse(APP)
        cls.image = ieccode.program_image(cls.app)
        cls.root = tempfile.mkdtemp(prefix="plc-iec-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        configure(cls.root, cls.app)
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def start(self):
        """The controller on the test's board root, ready on its programming port."""
        c = netlab.NetController(self.peer, "c0", root=self.root)
        self.addCleanup(c.close)
        self.peer.run(f"ip addr add {PEER} dev {c.peer_if('eth0')}")
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        return c, tool

    def var(self, tool, name, width=None):
        v = self.app.vars[name]
        width = width or {"D8": 8, "D16": 16, "D32": 32}[v.seg]
        value = tool.get_plc_reg(token(self.app, name), width)
        if width == 16 and value >= 0x8000:
            value -= 0x10000
        return value

    def modbus(self, ops):
        return netlab.pymodbus(self.peer, ADDRESS.split("/")[0], ops)

    def served(self):
        try:
            return self.modbus([["read_holding_registers", 0, 1]])[0].get("registers") is not None
        except RuntimeError:
            return False

    def test_application_runs_follows_its_inputs_and_keeps_what_it_retains(self):
        c, tool = self.start()
        tool.download_memory(plcprog.MEM_PROGRAM, self.image)
        self.assertTrue(os.path.exists(c.path("/mnt/cfg/t5.cod")))
        with open(c.path("/mnt/cfg/t5.cod"), "rb") as f:
            self.assertEqual(f.read(), self.app.code())
        tool.set_mode(RUN)
        self.assertEqual(tool.get_mode(), RUN)
        self.assertTrue(wait_for(self.served, 20, 0.2), c.stdout())

        # Inputs through Modbus TCP and through the client reach the variables; the output the
        # application computes comes back through both.
        self.assertEqual(self.modbus([["write_register", 0, 100]])[0].get("written"), [0, 100])
        tool.set_plc_reg(plcprog.reference("AI1"), 23, 16)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("AQ1"), 16) == 123, 10),
                        tool.get_plc_reg(plcprog.reference("AQ1"), 16))
        self.assertEqual(self.var(tool, "level"), 23)
        self.assertEqual(self.modbus([["read_input_registers", 0, 1]])[0], {"registers": [123]})
        self.assertEqual(self.modbus([["read_holding_registers", 0, 2]])[0], {"registers": [100, 123]})
        # An address past the mapped count is refused.
        self.assertEqual(self.modbus([["read_holding_registers", 2, 1]])[0].get("exception"), 2)
        tool.set_plc_reg(token(self.app, "setpoint"), 7, 16)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("AQ1"), 16) == 30, 10))

        # A bit input drives the counting and the bit output.
        tool.set_plc_reg(plcprog.reference("I1"), 1, 1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("Q1"), 1) == 1, 10))
        self.assertTrue(wait_for(lambda: self.var(tool, "total") > 20, 10))
        tool.set_plc_reg(plcprog.reference("I1"), 0, 1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("Q1"), 1) == 0, 10))
        total = self.var(tool, "total")
        self.assertEqual(self.var(tool, "scans"), total)

        # A power cycle: the retained total stays, the other counter starts again from 0.
        c.signal(44)
        self.assertEqual(c.proc.wait(timeout=30), 0, c.stdout())
        self.assertTrue(os.path.exists(c.path("/mnt/cfg/t5.ret")))
        with open(c.path("/mnt/cfg/t5.ret"), "rb") as f:
            self.assertEqual(f.read(), (0x504C4E54).to_bytes(4, "little") + total.to_bytes(4, "little"))
        c.close()
        c, tool = self.start()
        self.assertEqual(tool.get_mode(), RUN)
        self.assertTrue(wait_for(self.served, 20, 0.2), c.stdout())
        self.assertEqual(self.var(tool, "total"), total)
        self.assertEqual(self.var(tool, "scans"), 0)
        # The setpoint is not retained: the output starts again from its initial value.
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("AQ1"), 16) == 28, 10))

        # Mode 0 holds the application: its output no longer follows the input.
        tool.set_mode(IDLE)
        tool.set_plc_reg(plcprog.reference("AI1"), 50, 16)
        tool.set_plc_reg(plcprog.reference("I1"), 1, 1)
        self.assertFalse(wait_for(lambda: tool.get_plc_reg(plcprog.reference("AQ1"), 16) == 57, 1.5))
        self.assertEqual(self.var(tool, "total"), total)
        # Back to mode 2: a warm start, the retained total carried over, the rest initial.
        tool.set_mode(RUN)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("AQ1"), 16) == 55, 10))
        self.assertTrue(wait_for(lambda: self.var(tool, "total") > total, 10))
        tool.set_plc_reg(plcprog.reference("I1"), 0, 1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg(plcprog.reference("Q1"), 1) == 0, 10))
        self.assertEqual(self.var(tool, "total") - self.var(tool, "scans"), total)
        self.assertEqual(self.var(tool, "setpoint"), 5)
        self.assertTrue(c.running(), c.stdout())


if __name__ == "__main__":
    unittest.main()
