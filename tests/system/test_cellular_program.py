"""The real program with the cellular option in slot 1, its modem (serial port 2) played by the
simulated cellular modem of serial_peers.py in a peer namespace, and a messaging table whose GSM
record configures it: once in run mode the program registers, attaches, and listens on modem
socket 1 for the programming tool. The programming client reaches the controller through the
modem's listener (SRING, accept, receive, send), answering the programming link's challenge
first; a client that cannot answer it is refused and the listener takes the next caller."""

import json
import os
import subprocess
import sys
import unittest

import netlab
from plcsys import Controller, serial_pair, wait_for
from test_cellular import PEERS, Lines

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

        cls.c = Controller(setup=setup, env={"PLC_CELLULAR_PORT": "1"})
        cls.addClassCleanup(lambda: [s.kill() or s.wait(5) for s in socats])
        cls.addClassCleanup(cls.c.close)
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

    @staticmethod
    def stop(proc):
        proc.kill()
        proc.wait(5)
        proc.stdout.close()

    def prog(self, *args):
        """The programming client's command line in the peer namespace, through the modem."""
        return self.peer.run([netlab.PEER_PYTHON, PLCPROG, "--modem", "127.0.0.1:18501", "--timeout", "30",
                              *args], check=False, timeout=180)

    def ok(self, *args):
        r = self.prog(*args)
        self.assertEqual(r.returncode, 0, "%s: %s; modem: %s" % (args, r.stderr, self.modem_lines.drain()[-30:]))
        return r.stdout.strip()

    def test_programming_tool_through_the_modems_listener(self):
        self.modem_lines.wait(event("attached"), 240)
        listening = json.loads(self.modem_lines.wait(event("listening"), 120))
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

    def serial_reg(self, name):
        try:
            return self.serial.get_plc_reg(name)
        except plcprog.ProgError:
            return None


if __name__ == "__main__":
    unittest.main()
