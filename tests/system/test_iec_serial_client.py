"""The IEC runtime's own Modbus client and its RTU master block over the runtime's serial port,
inside the running controller: the runtime's serial routines are bound to the programming port,
whose other end (a pseudo-terminal) a pymodbus RTU server holds; the application polls two
holding registers into its variables, which the programming client reads over the Ethernet
programming link from a peer namespace."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import holds, wait_for
from test_iec_tool import in_peer

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import plcprog  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
HOST = "198.18.7.10"
PEER = "198.18.7.1/24"
RUN = 2


def client(name, function, address, kind, v0="", v1="", framing=""):
    """Server 1 on the serial port ("ASCII:" in framing for ASCII); request 1 exchanges holding registers address and address + 1
    of station 1 with v0 and v1 every 20 ms (time-out 1000 ms) by the function, the mappings of
    the item kind; its error code and count of good answers beside them."""
    return f"""
.app {name}
.var INT v0{v0}
.var INT v1{v1}
.var INT e
.var INT good
.mbserver 1 0 "{framing}COM1" serial
.mbrequest 1 1 1 1 20 {function} {address} 2 3 1000 4
.mbmap 1 0 v0 {kind}
.mbmap 1 1 v1 {kind}
.mbmap 1 0 e 2
.mbmap 1 0 good 6
.register AQ1 v0
.register AQ2 v1
.register AQ3 e
.register AQ4 good
.program main
    END
"""


# Reads registers 4 and 5 into the variables.
CLIENT = client("SERCLI", 3, 4, 0)

def master(name, function, raddr=0, rcount=0, waddr=0, wcount=0, arr=""):
    """The RTU master block, sending on every other cycle (a rising edge of SEND each time) to
    station 1 by the function, its addresses counted from 1; the array's first two elements, the
    error, the port's state and "seen", which keeps that DONE came (DONE lasts until the next
    rising edge of SEND, a cycle or two)."""
    return f"""
.app {name}
.class MBMASTERRTU number 51
.instance m MBMASTERRTU std
.var BOOL run = TRUE
.var BOOL send
.var DINT slave = 1
.var DINT fn = {function}
.var DINT raddr = {raddr}
.var DINT rcount = {rcount}
.var DINT waddr = {waddr}
.var DINT wcount = {wcount}
.var INT arr[4]{arr}
.var TIME tmo = 1000
.var STRING(20) name = ""
.var BOOL open
.var BOOL done
.var BOOL seen
.var DINT err
.register AQ1 arr[0]
.register AQ2 arr[1]
.register AQ3 err
.register Q1 open
.register Q2 seen
.program main
    NOT.BOOL send, send
    CALLFB 1, [#11, run, send, slave, fn, raddr, rcount, waddr, wcount, arr, #4, tmo, name, open, done, err]
    OR seen, seen, done
    END
"""


# Reads holding registers 5 and 6 (4 and 5 on the wire) into the array.
MASTER = master("RTUMASTER", 3, raddr=5, rcount=2)

# Writes: the client sends v0 and v1 into holding registers 10 and 11 (function 16), the master
# block its array's first two elements into registers 21 and 22 (20 and 21 on the wire).
CLIENT_WRITES = client("SERCLIW", 16, 10, 1, " = 4321", " = -2")
ASCII_CLIENT = client("ASCCLI", 3, 4, 0, framing="ASCII:")
ASCII_CLIENT_WRITES = client("ASCCLIW", 16, 10, 1, " = 4321", " = -2", framing="ASCII:")
MASTER_WRITES = master("RTUMASTERW", 16, waddr=21, wcount=2, arr=" = [77, -5, 0, 0]")


def next_write(server, timeout):
    """The server's next write ({"write": address, "values": [...]}), or None within timeout."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not select.select([server.stdout], [], [], max(0.0, end - time.monotonic()))[0]:
            break
        line = server.stdout.readline()
        if not line:
            break
        event = json.loads(line)
        if "write" in event:
            return event
    return None


class IecSerialClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def setUp(self):
        root = tempfile.mkdtemp(prefix="plc-ieccli-")
        self.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(HOST)])
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER} dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())

    def reg(self, prog, name):
        return prog.get_plc_reg(plcprog.reference(name), 16)

    def run_against_a_server(self, text, framing="rtu"):
        """The application runs, the server (RTU or ASCII) holds the port's other end: the
        programming client over Ethernet."""
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        serial.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(ieccode.parse(text)))
        serial.set_mode(RUN)
        serial.close()
        server = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "server", self.c.tool_port, "1", framing],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (server.kill(), server.wait(5), server.stdout.close()))
        self.assertEqual(server.stdout.readline().strip(), "ready")
        self.assertTrue(wait_for(lambda: holds(server, self.c.tool_port), 10))
        prog = in_peer(self.peer, lambda: plcprog.Client.tcp(HOST, timeout=8.0))
        self.addCleanup(prog.close)
        self.server = server
        return prog

    def test_the_runtimes_client_polls_an_rtu_server_on_the_programming_port(self):
        prog = self.run_against_a_server(CLIENT)
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ4") >= 3, 30, 0.1),
                        (self.reg(prog, "AQ3"), self.c.stdout()))
        self.assertEqual((self.reg(prog, "AQ1"), self.reg(prog, "AQ2")), (1004, 1005))
        self.assertEqual(self.reg(prog, "AQ3"), 0)
        self.assertTrue(self.c.running(), self.c.stdout())

    def test_the_rtu_master_block_reads_an_rtu_server_on_the_programming_port(self):
        prog = self.run_against_a_server(MASTER)
        self.assertTrue(wait_for(lambda: (self.reg(prog, "AQ1"), self.reg(prog, "AQ2")) == (1004, 1005), 30, 0.1),
                        (self.reg(prog, "AQ3"), self.c.stdout()))
        self.assertEqual(prog.get_plc_reg(plcprog.reference("Q1"), 1), 1)
        self.assertTrue(wait_for(lambda: prog.get_plc_reg(plcprog.reference("Q2"), 1) == 1, 30, 0.1))
        self.assertEqual(self.reg(prog, "AQ3"), 0)
        self.assertTrue(self.c.running(), self.c.stdout())

    def test_the_runtimes_client_writes_its_variables_into_the_rtu_servers_registers(self):
        prog = self.run_against_a_server(CLIENT_WRITES)
        self.assertEqual(next_write(self.server, 30), {"write": 10, "values": [4321, 65534]}, self.c.stdout())
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ4") >= 3, 30, 0.1),
                        (self.reg(prog, "AQ3"), self.c.stdout()))
        self.assertEqual(self.reg(prog, "AQ3"), 0)

    def test_the_rtu_master_block_writes_registers_of_an_rtu_server(self):
        prog = self.run_against_a_server(MASTER_WRITES)
        self.assertEqual(next_write(self.server, 30), {"write": 20, "values": [77, 65531]}, self.c.stdout())
        # The answer to a write (8 bytes) completes the request: DONE came, and no error.
        self.assertTrue(wait_for(lambda: prog.get_plc_reg(plcprog.reference("Q2"), 1) == 1, 30, 0.1),
                        (self.reg(prog, "AQ3"), self.c.stdout()))
        self.assertEqual(self.reg(prog, "AQ3"), 0)
        self.assertTrue(self.c.running(), self.c.stdout())

    def serve_ethernet_reads_meanwhile(self, prog):
        """The ASCII frames' ends (CR LF) and the runtime's answers are the runtime's while it
        holds the port: the command protocol neither reads them as a serial host nor keeps the
        programming channel from the Ethernet client, whose every read is answered (a busy
        answer raises) while the client's good answers go on counting."""
        goods = [self.reg(prog, "AQ4") for _ in range(30)]
        self.assertEqual(goods, sorted(goods))
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ4") > goods[-1], 30, 0.1))
        self.assertEqual(self.reg(prog, "AQ3"), 0)
        self.assertTrue(self.c.running(), self.c.stdout())

    def test_the_runtimes_ascii_client_polls_an_ascii_server_on_the_programming_port(self):
        prog = self.run_against_a_server(ASCII_CLIENT, "ascii")
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ4") >= 3, 30, 0.1),
                        (self.reg(prog, "AQ3"), self.c.stdout()))
        self.assertEqual((self.reg(prog, "AQ1"), self.reg(prog, "AQ2")), (1004, 1005))
        self.serve_ethernet_reads_meanwhile(prog)

    def test_the_runtimes_ascii_client_writes_its_variables_into_the_servers_registers(self):
        prog = self.run_against_a_server(ASCII_CLIENT_WRITES, "ascii")
        self.assertEqual(next_write(self.server, 30), {"write": 10, "values": [4321, 65534]}, self.c.stdout())
        self.assertTrue(wait_for(lambda: self.reg(prog, "AQ4") >= 3, 30, 0.1),
                        (self.reg(prog, "AQ3"), self.c.stdout()))
        self.serve_ethernet_reads_meanwhile(prog)

if __name__ == "__main__":
    unittest.main()
