"""The GSM manager's dialogue with a modem of the "AT$" family, played by serial_peers.py on the
other end of user port 1's pseudo-terminal pair, configured by the GSM record of a messaging table
made by tools/smstable.py. The firmware side is the test tool gsm_dialogue (the dialogue on user
port 1). An answering modem registers on its configured operator, found in the operator list,
waits for a call and takes it; a dialling modem sets up its packet link, gets an address and
dials it."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import netlab
from plcsys import serial_pair
from test_cellular import Lines, PEERS, stop_process

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools"))
import smstable as st  # noqa: E402

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools")),
                    "gsm_dialogue")


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


class GsmDialogueTest(unittest.TestCase):
    def start(self, gsm):
        self.root = tempfile.mkdtemp(prefix="gsm-")
        socat = serial_pair(os.path.join(self.root, "dev/ttySP4"), os.path.join(self.root, "user-port"))
        self.addCleanup(lambda: socat.kill() or socat.wait(5))
        path = os.path.join(self.root, "table.bin")
        with open(path, "wb") as f:
            f.write(st.build(st.Header(), gsm=gsm))
        self.modem = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "enabler", os.path.join(self.root, "user-port"),
                                       "operators=OtherNet:99901,TestNet:00101"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.modem)
        self.modem_lines = Lines(self.modem)
        self.modem_lines.wait(lambda line: line == "ready", 30)
        self.link = subprocess.Popen(["unshare", "-n", TOOL, path], env=dict(os.environ, PLC_ROOT=self.root),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.link)
        self.link_lines = Lines(self.link)

    stop = staticmethod(stop_process)

    def commands(self):
        return [json.loads(line)["command"] for line in self.modem_lines.drain() if line.startswith('{"command"')]

    def test_answering_modem_registers_on_its_operator_and_takes_a_call(self):
        self.start(st.Gsm(flags_a=st.ANSWER, flags_b=st.OPERATOR, operator="testnet", apn="internet.test",
                          port="18501"))
        registered = json.loads(self.modem_lines.wait(event("registered"), 90))
        self.assertEqual(registered["registered"], "00101")
        self.link_lines.wait(lambda line: line == "state 31", 60)
        self.link_lines.wait(lambda line: line == "online", 10)
        cmds = self.commands()
        self.assertTrue(any(line == '{"escape": true}' for line in self.modem_lines.seen))
        self.assertEqual(cmds[:3], ["AT+IPR=115200", "ATE0HS0=0Q0V1&C1&D1", "AT+GMM"])
        self.assertIn("AT$NETMON=5,2,2,3", cmds, "the model named itself")
        self.assertNotIn("AT+CFUN=1", cmds)
        self.assertIn("AT+COPS=?", cmds)
        self.assertEqual(cmds[-1], "ATS0=1")

        # A call: it rings and connects.
        self.modem.send_signal(signal.SIGUSR1)
        self.link_lines.wait(lambda line: line == "state 32", 30)
        self.link_lines.wait(lambda line: line == "status 1", 10)

    def test_dialling_modem_sets_up_its_packet_link_and_dials_the_assigned_address(self):
        self.start(st.Gsm(flags_a=st.DIAL_OUT, apn="internet.test", user="web", password="pw", block="256",
                          timeout="20", forwarding="13", port="18501"))
        pad = json.loads(self.modem_lines.wait(event("pad"), 90))
        self.assertEqual(pad["pad"], {"HOSTIF": " 1", "PADBLK": "256", "PADTO": "20", "PADCMD": "01", "PADFWD": "13",
                                      "UDPAPI": ",1", "PADSRC": "18501", "PADDST": '"0.0.0.0"'})
        self.assertEqual(pad["active"], "0")
        self.link_lines.wait(lambda line: line == "address 10.64.0.9/53", 60)
        dialled = json.loads(self.modem_lines.wait(event("dialled"), 30))
        self.assertEqual(dialled["dialled"], "10.64.0.9/53")
        self.link_lines.wait(lambda line: line == "status 1", 30)
        cmds = self.commands()
        self.assertIn('AT+CGDCONT=1,"IP","internet.test"', cmds)
        self.assertIn("AT%CGPCO=...", cmds)
        self.assertIn("AT+COPS=0", cmds)


if __name__ == "__main__":
    unittest.main()
