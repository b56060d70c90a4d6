"""The serial Modbus blocks in an IEC application on user port 1, the other end of a
pseudo-terminal pair held by pymodbus: the application's slave serves its arrays to an RTU
client (requests beyond an array answered with an exception), and its master polls an RTU
server into an array, a count beyond the array's end clipped to it."""

import json
import os
import subprocess
import sys
import unittest

import netlab
from plcsys import holds, wait_for, with_user_port

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
RUN = 2
STATION = 17

OPEN = r"""
.var BOOL on = TRUE
.var BOOL opened
.var DINT port = 1
.var DINT baud = 115200
.var DINT parity = 0
.var DINT bits = 8
.var DINT stop = 1
.var DINT flow = 0
.var DINT proto = 3
.var DINT options = 0
"""

SLAVE = r"""
.app MBSLAVE
.period 10000
.function OPENCOMM
.class MODBUSMAPSLAVE
.instance s MODBUSMAPSLAVE
""" + OPEN + r"""
.var INT station = 17
.var INT tmo = 0
.var USINT di[4] = [1, 0, 1, 1]
.var USINT co[8]
.var INT ir[4] = [11, 12, 13, 14]
.var INT hr[6] = [100, 101, 102, 103, 104, 105]
.var INT guard = 77
.var INT st
.program main
    CUSTOM 1, [on, port, baud, parity, bits, stop, flow, proto, options, opened], 9
    CALLFB 1, [#11, opened, port, station, tmo, di, #4, co, #8, ir, #4, hr, #6, st]
    END
"""

# The extended slave on DINT arrays: its extended word is the length of the user frame it sends
# from the extended array (the bytes of frame[0..1] in memory order).
EXTENDED = r"""
.app MBEXT
.period 10000
.function OPENCOMM
.class MODBUSMAPEXTEND
.instance s MODBUSMAPEXTEND
""" + OPEN + r"""
.var INT station = 17
.var INT tmo = 0
.var INT ext
.var DINT frame[2] = [0x002A0211, 0x07000403]
.var USINT di[4] = [1, 0, 1, 1]
.var USINT co[4]
.var DINT ir[2] = [11, 12]
.var DINT hr[2] = [100, 101]
.var DINT guard = 77
.var INT st
.program main
    CUSTOM 1, [on, port, baud, parity, bits, stop, flow, proto, options, opened], 9
    CALLFB 1, [#2, opened, port, station, tmo, ext, frame, #2, di, #4, co, #4, ir, #2, hr, #2, st]
    END
"""

MASTER = r"""
.app MBMASTER
.period 10000
.function OPENCOMM
.class MODBUSDOREQUEST
.instance m MODBUSDOREQUEST
""" + OPEN + r"""
.var BOOL trig
.var INT tmo = 10
.var INT param[6] = [9, 3, 5, 10, 0, 1]
.var INT data[4]
.var INT guard = 77
.var INT st
.program main
    CUSTOM 1, [on, port, baud, parity, bits, stop, flow, proto, options, opened], 9
    CALLFB 1, [#11, opened, port, tmo, trig, param, #6, data, #4, st]
    END
"""


def peer(*argv, timeout=60):
    r = subprocess.run([netlab.PEER_PYTHON, PEERS, *argv], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("serial peer: %s" % r.stderr.strip())
    return r.stdout


class IecSerialModbusTest(unittest.TestCase):
    def start(self, text, c=None):
        c = c or with_user_port(self.addCleanup)
        self.assertTrue(wait_for(c.ping, 15, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        app = ieccode.parse(text)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)
        self.tool, self.app, self.c = tool, app, c
        self.assertTrue(wait_for(lambda: self.get("opened", 8) == 1, 15, 0.1), c.stdout())
        return c

    def get(self, name, width=16):
        return self.tool.get_plc_reg(ieccode.variable_token(self.app, name), width)

    def put(self, name, value, width=8):
        self.tool.set_plc_reg(ieccode.variable_token(self.app, name), value, width)

    def test_slave_serves_the_arrays(self):
        c = self.start(SLAVE)
        ops = [["read_holding_registers", 0, 4], ["read_input_registers", 0, 4], ["read_discrete_inputs", 0, 4],
               ["write_register", 2, 555], ["write_coil", 3, True], ["read_holding_registers", 4, 3],
               ["write_registers", 5, [1, 2]]]
        got = json.loads(peer("client", c.path("/user-port"), "rtu", str(STATION), json.dumps(ops)))
        self.assertEqual(got[:5], [{"registers": [100, 101, 102, 103]},
                                   {"registers": [11, 12, 13, 14]}, {"bits": [1, 0, 1, 1, 0, 0, 0, 0]},
                                   {"ok": True}, {"ok": True}])
        # A read stays within both register areas (four here), a write within the holding
        # registers' six: beyond, an illegal address and nothing written past them.
        self.assertEqual(got[5:], [{"exception": 2}, {"exception": 2}])
        self.assertEqual(self.get("hr[2]"), 555)
        self.assertEqual(self.get("co[3]", 8), 1)
        self.assertEqual(self.get("guard"), 77)
        self.assertTrue(c.running(), c.stdout())

    def test_extended_slave_sends_its_user_frame(self):
        c = self.start(EXTENDED)
        ops = [["read_holding_registers", 0, 2], ["read_holding_registers", 1, 2], ["await_frame", 20],
               ["write_register", 1, 555], ["read_input_registers", 0, 2]]
        client = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "client", c.path("/user-port"), "rtu", str(STATION),
                                   json.dumps(ops)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (client.kill(), client.wait(5), client.stdout.close(), client.stderr.close()))
        self.assertEqual(json.loads(client.stdout.readline()), {"waiting": True})
        self.put("ext", 7, 16)
        out, err = client.communicate(timeout=60)
        got = json.loads(out)
        # Two DINT elements are two addresses (their low words); the third is refused. The frame
        # is the array's first seven bytes with its CRC, and the slave serves on meanwhile.
        self.assertEqual(got, [{"registers": [100, 101]}, {"exception": 2},
                               {"frame": [0x11, 0x02, 0x2A, 0x00, 0x03, 0x04, 0x00], "crc": True},
                               {"ok": True}, {"registers": [11, 12]}], err)
        self.assertEqual(self.get("hr[1]", 32), 555)
        self.assertEqual(self.get("guard", 32), 77)
        self.assertTrue(wait_for(lambda: self.get("st") & 0x700 == 0x100, 10, 0.1), self.get("st"))
        self.put("ext", 0, 16)
        self.assertTrue(wait_for(lambda: self.get("st") & 0x700 == 0, 10, 0.1), self.get("st"))
        # A length past the array's eight bytes is refused and sends nothing.
        self.put("ext", 9, 16)
        self.assertTrue(wait_for(lambda: self.get("st") & 0x700 == 0x200, 10, 0.1), self.get("st"))
        self.assertTrue(c.running(), c.stdout())

    def test_master_polls_a_server(self):
        c = with_user_port(self.addCleanup)
        server = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "server", c.path("/user-port"), "9"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (server.kill(), server.wait(5), server.stdout.close()))
        self.assertEqual(server.stdout.readline().strip(), "ready")
        self.assertTrue(wait_for(lambda: holds(server, c.path("/user-port")), 10))
        self.start(MASTER, c)
        # Ten registers asked from offset 1 of a four-element array: three read, the rest
        # clipped, the variable after the array untouched.
        self.put("trig", 1)
        self.assertTrue(wait_for(lambda: self.get("st") != 0, 10, 0.1), c.stdout())
        self.assertEqual(self.get("st"), 1)
        self.assertEqual([self.get("data[%d]" % k) for k in range(4)], [0, 1005, 1006, 1007])
        self.assertEqual(self.get("guard"), 77)
        self.put("trig", 0)
        self.assertTrue(wait_for(lambda: self.get("st") == 0, 10, 0.1))
        self.assertTrue(c.running(), c.stdout())


if __name__ == "__main__":
    unittest.main()
