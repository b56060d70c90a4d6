"""The IEC application's own Modbus, end to end: the controller runs an application whose code
declares a local server on its variables and remote servers it polls. pymodbus and mbpoll in a
peer namespace read and write the variables through the runtime's tool port (after programming
command 38), and a pymodbus server in the same namespace is polled over TCP and UDP into
variables; a silent and a refusing server are reported while the cycle goes on."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import netlab
from plcsys import wait_for
from test_iec_tool import in_peer

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.9.10"
PEER_IP = "198.18.9.1"
RUN = 2
TOOL_PORT = 1100

APP = f"""
.app MBAPP
.class MBSLAVETCP number 53
.class MBSLAVEUDP number 38
.instance stcp MBSLAVETCP std
.instance sudp MBSLAVEUDP std
.var BOOL slaves = TRUE
.var DINT tcpport = 5503
.var DINT udpport = 5502
.var DINT station = 1
.var BOOL rtuframe
.var BOOL tcpopen
.var BOOL udpopen
.var INT hold0
.var INT hold1
.var INT hold2
.var INT inreg
.var BOOL coil0
.var INT ten = 10
.var INT polled0
.var INT polled1
.var INT polled2
.var INT tcperr
.var INT tcpgood
.var INT udp0
.var INT udp1
.var INT udperr
.var INT out0 = 321
.var INT out1 = 654
.var INT silerr
.var INT refused
.var DINT count
.var DINT one = 1
.mbserver 1 1 "plant" local
.mbrequest 1 1 1 0 0 1 0 8 1 0 1
.mbrequest 2 1 1 0 0 3 0 10 1 0 20
.mbrequest 3 1 1 0 0 4 0 2 1 0 4
.mbrequest 4 1 1 0 0 2 0 8 1 0 1
.mbmap 1 0 coil0 0
.mbmap 4 2 coil0 1
.mbmap 2 0 hold0 0
.mbmap 2 1 hold1 0
.mbmap 2 2 hold2 0
.mbmap 3 0 inreg 1
.mbserver 2 5020 "{PEER_IP}" reconnect reopen 200
.mbrequest 20 2 1 1 100 3 0 3 1 500 6
.mbrequest 21 2 1 3 0 16 10 2 1 500 4
.mbmap 20 0 polled0 0
.mbmap 20 1 polled1 0
.mbmap 20 2 polled2 0
.mbmap 20 0 tcperr 2
.mbmap 20 0 tcpgood 6
.mbmap 21 0 out0 1
.mbmap 21 1 out1 1
.mbserver 3 5021 "UDP:{PEER_IP}"
.mbrequest 30 3 1 1 100 4 0 2 1 500 4
.mbmap 30 0 udp0 0
.mbmap 30 1 udp1 0
.mbmap 30 0 udperr 2
.mbserver 4 5022 "UDP:{PEER_IP}"
.mbrequest 40 4 1 1 100 3 0 1 2 300 2
.mbmap 40 0 silerr 2
.mbserver 5 5023 "{PEER_IP}" reconnect reopen 300
.mbrequest 50 5 1 1 100 3 0 1 1 300 2
.mbmap 50 0 refused 10
.program main
    CALLFB 1, [slaves, tcpport, tcpopen]
    CALLFB 2, [slaves, udpport, station, rtuframe, udpopen]
    ADD.INT inreg, hold0, ten
    ADD.DINT count, count, one
    END
"""

# A pymodbus server on TCP 5020 and UDP 5021 answering every unit: holding registers 0-2 hold
# 11, 22, 33 and input registers 0-1 44, 55; stdin "dump" prints holding registers 10-11.
PEER_SERVER = r"""
import asyncio, json, sys, threading
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer, StartAsyncUdpServer
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [11, 22, 33] + [0] * 20),
                           ir=ModbusSequentialDataBlock(0, [44, 55, 0, 0]), zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
async def both():
    await asyncio.gather(StartAsyncTcpServer(context=context, address=(sys.argv[1], 5020)),
                         StartAsyncUdpServer(context=context, address=(sys.argv[1], 5021)))
threading.Thread(target=lambda: asyncio.run(both()), daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    print(json.dumps(store.getValues(3, 10, 2)), flush=True)
"""


def token(app, name):
    v = app.vars[name]
    return 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | v.index


class IecModbusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = ieccode.parse(APP)
        cls.root = tempfile.mkdtemp(prefix="plc-iecmb-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        netlab.store_ethernet_config(cls.root, [netlab.static_interface(HOST)])
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)
        cls.c = netlab.NetController(cls.peer, "c0", root=cls.root)
        cls.addClassCleanup(cls.c.close)
        cls.peer.run(f"ip addr add {PEER_IP}/24 dev {cls.c.peer_if('eth0')}")
        if not wait_for(cls.c.ping, 15, 0.05):
            raise RuntimeError(cls.c.stdout())
        cls.server = cls.peer.popen([netlab.PEER_PYTHON, "-c", PEER_SERVER, PEER_IP], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.stop_server)
        if cls.server.stdout.readline().strip() != "ready":
            raise RuntimeError("the peer's Modbus server did not start")
        cls.tool = plcprog.Client.serial(cls.c.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.tool.close)
        cls.tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(cls.app))
        cls.tool.set_mode(RUN)
        # The runtime takes the Ethernet programming link: its tool port serves Modbus/TCP. The
        # programming server may still be starting on a loaded machine.
        made = {}

        def connected():
            try:
                made["prog"] = in_peer(cls.peer, lambda: plcprog.Client.tcp(HOST, timeout=8.0))
                return True
            except OSError:
                return False
        if not wait_for(connected, 30, 0.2):
            raise RuntimeError("no programming link over Ethernet: " + cls.c.stdout())
        cls.addClassCleanup(made["prog"].close)
        made["prog"].t5_switch()

    @classmethod
    def stop_server(cls):
        cls.server.stdin.close()
        cls.server.terminate()
        cls.server.wait(10)

    def var(self, name):
        v = self.app.vars[name]
        width = {"D8": 8, "D16": 16, "D32": 32}[v.seg]
        value = self.tool.get_plc_reg(token(self.app, name), width)
        if width == 16 and value >= 0x8000:
            value -= 0x10000
        return value

    def modbus(self, ops):
        return netlab.pymodbus(self.peer, HOST, ops, port=TOOL_PORT)

    def served(self):
        try:
            return self.modbus([["read_holding_registers", 0, 1]])[0].get("registers") is not None
        except RuntimeError:
            return False

    def mbpoll(self, *args):
        r = self.peer.run(["mbpoll", "-m", "tcp", "-p", str(TOOL_PORT), "-a", "1", "-1", "-0", *args], check=False)
        return r.stdout + r.stderr

    def test_server_on_the_variables(self):
        self.assertTrue(wait_for(self.served, 20, 0.2), self.c.stdout())
        results = self.modbus([["write_registers", 0, [100, 200, 300]],
                               ["read_holding_registers", 0, 3],
                               ["write_coil", 0, True],
                               ["read_coils", 0, 8],
                               ["read_holding_registers", 9, 2],
                               ["read_holding_registers", 0, 126],
                               ["read_input_registers", 5, 1],
                               ["diagnostic", 0, 0],
                               ["write_coils", 3, [True, False, True]],
                               ["read_coils", 0, 8],
                               ["write_coils", 6, [True, True, True]]])
        self.assertEqual(results[0].get("written"), [0, 3])
        self.assertEqual(results[1], {"registers": [100, 200, 300]})
        self.assertEqual(results[2].get("written"), [0, True])
        self.assertEqual(results[3], {"bits": [1, 0, 0, 0, 0, 0, 0, 0]})
        self.assertEqual(results[4].get("exception"), 2)
        self.assertEqual(results[5].get("exception"), 2)
        self.assertEqual(results[6].get("exception"), 2)
        self.assertNotIn("error", results[7])
        self.assertEqual(results[8].get("written"), [3, 3])
        self.assertEqual(results[9], {"bits": [1, 0, 0, 1, 0, 1, 0, 0]})
        self.assertEqual(results[10].get("exception"), 2)
        # The application's coil shows as discrete input 2.
        self.assertTrue(wait_for(lambda: self.modbus([["read_discrete_inputs", 0, 8]])[0] ==
                                 {"bits": [0, 0, 1, 0, 0, 0, 0, 0]}, 10))
        # Writes reach the variables; the application's result comes back as input register 0.
        self.assertTrue(wait_for(lambda: self.var("hold1") == 200, 10))
        self.assertEqual(self.var("coil0"), 1)
        self.assertTrue(wait_for(lambda: self.modbus([["read_input_registers", 0, 1]])[0] == {"registers": [110]}, 10))

        # mbpoll writes and reads the same table.
        self.mbpoll("-t", "4", "-r", "2", HOST, "77")
        self.assertTrue(wait_for(lambda: self.var("hold2") == 77, 10))
        out = self.mbpoll("-t", "4", "-r", "0", "-c", "3", HOST)
        self.assertIn("[2]: \t77", out)
        out = self.mbpoll("-t", "4", "-r", "50", "-c", "1", HOST)
        self.assertRegex(out, "(?i)illegal data address")

    def test_client_polls_tcp_and_udp_servers_and_reports_the_silent_ones(self):
        self.assertTrue(wait_for(lambda: [self.var("polled0"), self.var("polled1"), self.var("polled2")] == [11, 22, 33],
                                 20, 0.2), self.c.stdout())
        self.assertTrue(wait_for(lambda: self.var("tcpgood") > 2, 10))
        self.assertEqual(self.var("tcperr"), 0)
        self.assertTrue(wait_for(lambda: [self.var("udp0"), self.var("udp1")] == [44, 55], 20, 0.2))
        self.assertEqual(self.var("udperr"), 0)
        # A write request sent when its variables change.
        self.assertTrue(wait_for(lambda: self.dump() == [321, 654], 10))
        # A silent server times out, a refusing one fails to connect; the cycle runs on.
        self.assertTrue(wait_for(lambda: self.var("silerr") == 128, 20))
        self.assertTrue(wait_for(lambda: self.var("refused") == 130, 20))
        first = self.var("count")
        self.assertTrue(wait_for(lambda: self.var("count") > first + 50, 10))

    def test_slave_blocks_serve_tcp_and_udp(self):
        self.assertTrue(wait_for(lambda: self.var("tcpopen") == 1 and self.var("udpopen") == 1, 20), self.c.stdout())
        write = netlab.pymodbus(self.peer, HOST, [["write_register", 5, 4321]], port=5503)
        self.assertEqual(write[0].get("written"), [5, 4321])
        read = netlab.pymodbus(self.peer, HOST, [["read_holding_registers", 5, 1], ["read_holding_registers", 10, 1]],
                               port=5502, udp=True)
        self.assertEqual(read[0], {"registers": [4321]})
        self.assertEqual(read[1].get("exception"), 2)

    def test_a_frame_too_long_hides_no_request(self):
        """Function 16 with 127 registers is more than the runtime's servers take. A write hidden
        in its data, where a reader that dropped the head alone would find a head, is never
        carried out, and the read sent right after the frame is the one answered."""
        self.assertTrue(wait_for(self.served, 20, 0.2), self.c.stdout())
        self.assertTrue(wait_for(lambda: self.var("tcpopen") == 1, 20), self.c.stdout())
        frame = bytes([0, 9, 0, 0, 0x01, 0x05, 1, 16, 0, 0, 0, 127, 254]) + bytes(126)
        frame += bytes([0, 66, 0, 0, 0, 6, 1, 6, 0, 7, 0x66, 0x66])
        frame += bytes(6 + 261 - len(frame))
        read = bytes([0, 3, 0, 0, 0, 6, 1, 3, 0, 7, 0, 1])

        def exchange(port):
            with socket.create_connection((HOST, port), timeout=10) as s:
                s.sendall(frame + read)
                answer = b""
                while len(answer) < 6 or len(answer) < 6 + int.from_bytes(answer[4:6], "big"):
                    chunk = s.recv(300)
                    if not chunk:
                        break
                    answer += chunk
                return answer
        for port in (TOOL_PORT, 5503):
            with self.subTest(port=port):
                answer = in_peer(self.peer, lambda: exchange(port))
                self.assertEqual(answer[:2], bytes([0, 3]), answer.hex())
                self.assertEqual(answer[6:9], bytes([1, 3, 2]), answer.hex())
                self.assertNotEqual(answer[9:11], bytes([0x66, 0x66]))

    def dump(self):
        self.server.stdin.write("dump\n")
        self.server.stdin.flush()
        return json.loads(self.server.stdout.readline())


if __name__ == "__main__":
    unittest.main()


# Two controllers on one segment (a bridge in the peer namespace): A serves its variables with
# MBSLAVETCP, B polls them with its Modbus client and writes its own counter into A.
APP_A = """
.app MBA
.class MBSLAVETCP number 53
.instance stcp MBSLAVETCP std
.var BOOL on = TRUE
.var DINT port = 5503
.var BOOL listening
.var INT a0 = 1111
.var INT a1
.var INT fromb
.var INT one = 1
.mbserver 1 1 "a" local
.mbrequest 1 1 1 0 0 3 0 10 1 0 20
.mbmap 1 0 a0 0
.mbmap 1 1 a1 0
.mbmap 1 2 fromb 0
.program main
    CALLFB 1, [on, port, listening]
    ADD.INT a1, a1, one
    END
"""

B_IP = "198.18.9.11"

APP_B = f"""
.app MBB
.var INT b0
.var INT b1
.var INT counter
.var INT one = 1
.var INT err
.mbserver 1 5503 "{HOST}" reconnect reopen 100
.mbrequest 1 1 1 1 20 3 0 2 2 500 4
.mbrequest 2 1 1 3 0 16 2 1 1 500 2
.mbmap 1 0 b0 0
.mbmap 1 1 b1 0
.mbmap 1 0 err 2
.mbmap 2 0 counter 1
.program main
    ADD.INT counter, counter, one
    END
"""


class IecModbusExchangeTest(unittest.TestCase):
    def controller(self, prefix, address, app):
        root = tempfile.mkdtemp(prefix="plc-iecmbx-")
        self.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(address)])
        c = netlab.NetController(self.peer, prefix, root=root)
        self.addCleanup(c.close)
        self.peer.run(f"ip link set {c.peer_if('eth0')} master br0")
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        parsed = ieccode.parse(app)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(parsed))
        tool.set_mode(RUN)
        return c, tool, parsed

    def value(self, tool, app, name):
        v = tool.get_plc_reg(token(app, name), 16)
        return v - 0x10000 if v >= 0x8000 else v

    def test_variables_travel_between_two_controllers(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.peer.run("ip link add br0 type bridge")
        self.peer.run("ip link set br0 up")
        a, tool_a, app_a = self.controller("ca", HOST, APP_A)
        b, tool_b, app_b = self.controller("cb", B_IP, APP_B)
        self.assertTrue(wait_for(lambda: self.value(tool_b, app_b, "b0") == 1111, 30, 0.2),
                        a.stdout() + b.stdout())
        # Both counters are INTs that wrap within seconds: a copy that travels changes, not
        # necessarily upwards.
        first = self.value(tool_b, app_b, "b1")
        self.assertTrue(wait_for(lambda: self.value(tool_b, app_b, "b1") != first, 10),
                        "b1 %d from %d, A's a1 %d, B's status %d\n%s%s"
                        % (self.value(tool_b, app_b, "b1"), first, self.value(tool_a, app_a, "a1"),
                           self.value(tool_b, app_b, "err"), a.stdout(), b.stdout()))
        self.assertEqual(self.value(tool_b, app_b, "err"), 0)
        self.assertTrue(wait_for(lambda: self.value(tool_a, app_a, "fromb") != 0, 10))
