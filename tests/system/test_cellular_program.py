"""The real program with the cellular option in slot 1, its modem (serial port 2) played by the
simulated cellular modem of serial_peers.py in a peer namespace, and a messaging table whose GSM
record configures it: once in run mode the program registers, attaches, and listens on modem
socket 1 for the programming tool. The programming client reaches the controller through the
modem's listener (SRING, accept, receive, send), answering the programming link's challenge
first; a client that cannot answer it is refused and the listener takes the next caller. A
ladder program's modem instruction on user port 1 connects modem socket 0 to a pymodbus server
of the peer namespace, and its Modbus master instruction on that port polls the server over it
in Modbus TCP, register bytes that spell the modem's result words carried intact."""

import json
import os
import subprocess
import sys
import unittest

import netlab
from plcsys import Controller, serial_pair, wait_for
from test_cellular import PEERS, SERVER, Lines, stop_process

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ladasm  # noqa: E402
import modules  # noqa: E402
import plcprog  # noqa: E402
import smstable as st  # noqa: E402

PLCPROG = os.path.abspath(os.path.join(TOOLS, "plcprog.py"))
ADDRESS = "10.64.0.7"
# Constants no controller here uses: a client with them cannot answer the challenge.
STRANGER = "3,5"
# The server's holding registers 0-5: the bytes "ERROR\r\nOK\r\n\0".
PAYLOAD = b"ERROR\r\nOK\r\n\0"
WORDS = [int.from_bytes(PAYLOAD[i:i + 2], "big") for i in range(0, len(PAYLOAD), 2)]


def operands(*parts):
    """Immediate words: ints, or register names as two-word references."""
    words = []
    for p in parts:
        if isinstance(p, str):
            r = plcprog.reference(p)
            words += [r & 0xFFFF, r >> 16]
        else:
            words.append(p & 0xFFFF)
    return ", ".join("#%d" % w for w in words)


def text_words(s):
    data = s.encode() + (b"\0" if len(s) % 2 else b"")
    return [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]


# User port 1 opened (M1); M12 dials the server's address through the modem (status R51, M13
# connected); once connected the Modbus master instruction (command R100, request block R110,
# status R101) polls over the modem's socket 0.
DIAL = "127.0.0.1/502"
MASTER = ladasm.assemble("""
    .refs 32
    .features 0
    CS S7
    PORT_OPEN #1, #9, #3, #0x0300
    OUT M1
    CS M12
    PORT_MODEM %s
    OUT M13
    CS M13
    PORT_MODBUS %s
    OUT M2
    END
""" % (operands(1, 1, "R51", 0, len(DIAL), *text_words(DIAL)),
       operands(1, 0, 0, 0, 10, 0, "R100", "R110", "R101")))


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


class CellularProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)
        socats = []

        def setup(root):
            modules.use(root, ["ZOBB00", "ZCM6F0"])
            socats.append(serial_pair(os.path.join(root, "dev/ttySP0"), os.path.join(root, "modem")))
            socats.append(serial_pair(os.path.join(root, "dev/ttySP4"), os.path.join(root, "user-port")))

        cls.c = Controller(setup=setup, env={"PLC_CELLULAR_PORT": "1"})
        cls.addClassCleanup(lambda: [s.kill() or s.wait(5) for s in socats])
        cls.addClassCleanup(cls.c.close)
        cls.server = cls.peer.popen([netlab.PEER_PYTHON, "-c", SERVER.replace("[0] * 100", repr(WORDS + [0] * 94))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.stop, cls.server)
        Lines(cls.server).wait(lambda line: line == "ready", 30)
        cls.modem = cls.peer.popen([netlab.PEER_PYTHON, PEERS, "cellular", cls.c.path("/modem"),
                                    "address=" + ADDRESS], stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.stop, cls.modem)
        cls.modem_lines = Lines(cls.modem)
        cls.modem_lines.wait(lambda line: line == "ready", 30)
        if not wait_for(cls.c.ping, 15, 0.05):
            raise RuntimeError("controller does not answer: " + cls.c.stdout())
        cls.serial = plcprog.Client.serial(cls.c.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.serial.close)
        R = plcprog.reference
        table = st.build(st.Header(status_ref=R("R100"), storage_ref=R("R200"), interval=60),
                         [st.Contact("0471234567", 1)], [], [], [],
                         st.Gsm(apn="internet.test", port="18501"))
        cls.serial.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(".refs 32\n    END\n"))
        cls.serial.download_memory(plcprog.MEM_MESSAGING, table)
        cls.serial.set_mode(2)

    stop = staticmethod(stop_process)

    def prog(self, *args):
        """The programming client's command line in the peer namespace, through the modem."""
        return self.peer.run([netlab.PEER_PYTHON, PLCPROG, "--modem", "127.0.0.1:18501", "--timeout", "30",
                              *args], check=False, timeout=180)

    def ok(self, *args):
        r = self.prog(*args)
        self.assertEqual(r.returncode, 0, "%s: %s; modem: %s" % (args, r.stderr, self.modem_lines.drain()[-30:]))
        return r.stdout.strip()

    def test_programming_tool_through_the_modems_listener(self):
        listening = json.loads(self.seen_or_wait("listening", 360))
        self.assertEqual(listening, {"listening": 2, "port": 18501}, "socket 1 is connection id 2")
        firewall = [json.loads(line)["firewall"] for line in self.modem_lines.drain() if '"firewall"' in line]
        self.assertEqual(firewall, ['1,"0.0.0.0","0.0.0.0"'], "no tool address configured: the listener's rule")

        self.assertRegex(self.ok("version"), r"^product \d+ firmware \d+\.\d\d$")
        self.ok("set", "R20", "777")
        self.assertEqual(self.ok("get", "R20"), "777")

        # A client that cannot answer the challenge gets nothing through.
        r = self.prog("--constants", STRANGER, "get", "R20")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("challenge", r.stderr)

        # The listener takes the next caller, and the serial port sees what went over the modem.
        self.assertEqual(self.ok("get", "R20"), "777")
        self.assertTrue(wait_for(lambda: self.serial_reg("R20") == 777, 30, 0.5))

    def seen_or_wait(self, key, timeout):
        """The modem's first event with this key, also when an earlier test saw it go by."""
        for line in self.modem_lines.drain():
            if event(key)(line):
                return line
        return self.modem_lines.wait(event(key), timeout)

    def test_modbus_tcp_over_modem_socket_0(self):
        tool = self.serial
        tool.lock()
        tool.set_mode(0)
        tool.download_memory(plcprog.MEM_PROGRAM, MASTER)
        tool.unlock()
        for i, v in enumerate((1, 3, 0, len(WORDS), 8, 199)):  # holding 0-5 into R200-R205
            tool.set_plc_reg("R%d" % (110 + i), v)
        tool.set_mode(2)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("M1", 1) == 1, 10))
        tool.set_plc_reg("M12", 1, 1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("M13", 1) == 1, 300, 0.5), "R51 %#x" % tool.get_plc_reg("R51"))
        connected = [json.loads(line) for line in self.modem_lines.drain() if line.startswith('{"connected"')]
        self.assertEqual(connected, [{"connected": 1, "host": "127.0.0.1", "port": 502}], "socket 0 is connection id 1")

        for _ in range(2):
            tool.set_plc_reg("R100", 1)
            self.assertTrue(wait_for(lambda: tool.get_plc_reg("R101") != 0, 60, 0.2))
            self.assertEqual(tool.get_plc_reg("R101"), 1)
            self.assertEqual([tool.get_plc_reg("R%d" % n) for n in range(200, 206)], WORDS)
            tool.set_plc_reg("R100", 0)
            self.assertTrue(wait_for(lambda: tool.get_plc_reg("R101") == 0, 10))
            for n in range(200, 206):
                tool.set_plc_reg("R%d" % n, 0)

    def serial_reg(self, name):
        try:
            return self.serial.get_plc_reg(name)
        except plcprog.ProgError:
            return None


if __name__ == "__main__":
    unittest.main()
