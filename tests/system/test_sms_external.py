"""SMS through an external modem: no cellular module in slot 1, and a messaging table whose GSM
record enables an external modem on user port 2 ("/dev/ttySP4"), where serial_peers.py plays a
modem that answers the SMS commands. The program's modem cycle initialises it (PIN, text mode),
polls its signal, and the SMS engine sends an alarm through it and takes a command message that
writes a register."""

import json
import os
import subprocess
import unittest

import netlab
from plcsys import wait_for, with_user_port
from test_cellular import Lines, PEERS
import test_sms
from test_sms import ALLOWED, PROGRAM, event, plcprog, st, table


class ExternalModemSmsTest(unittest.TestCase):
    def setUp(self):
        self.c = with_user_port(self.addCleanup)
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout()[-2000:])
        self.inbox = self.c.path("/inbox")
        open(self.inbox, "w").close()
        self.modem = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "cellular", self.c.path("/user-port"),
                                       "pin=1234", "autoreg=1", "inbox=" + self.inbox],
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(test_sms.SmsTest.stop, self.modem)
        self.lines = Lines(self.modem)
        self.lines.wait(lambda line: line == "ready", 30)
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(self.tool.close)

    incoming = test_sms.SmsProgramTest.incoming
    wait_reg = test_sms.SmsProgramTest.wait_reg

    def commands(self):
        return [json.loads(line)["command"] for line in self.lines.seen if line.startswith('{"command"')]

    def test_alarm_and_command_through_the_external_modem(self):
        t = self.tool
        test_sms.run_with(self, PROGRAM, table(plcprog.reference, modem_port=2, flags_a=st.EXTERNAL), R50=4321)

        # Initialised with the external script: the PIN, text mode; the signal polled.
        self.lines.wait(lambda line: line == '{"command": "AT+CSMP=17,167,0,0"}', 90)
        self.lines.wait(lambda line: line == '{"command": "AT+CSQ"}', 60)
        cmds = self.commands()
        self.assertEqual(cmds[:2], ["AT+CPIN?", "AT+CPIN=..."])
        self.assertNotIn("AT+CREG?", cmds)
        self.assertNotIn("AT+CGSN", cmds, "no identity read")

        # The alarm: its text with the register's value to the group's number, the bit cleared.
        t.set_plc_reg("M10", 1, 1)
        sent = json.loads(self.lines.wait(event("sms_sent"), 120))
        self.assertEqual(sent, {"sms_sent": ALLOWED, "text": "ALARM LEVEL  4321"})
        self.wait_reg("M10", 0, 1)

        # A command from the allowed number writes its register and is deleted.
        self.incoming(ALLOWED, "SET LEVEL 42")
        got = json.loads(self.lines.wait(event("sms_deleted"), 60))
        self.assertTrue(got["existed"])
        self.wait_reg("R60", 42)
        self.wait_reg("M20", 1, 1)
        # The signal word of the status: the modem's "+CSQ" value (-71 dBm is 21).
        self.assertEqual(t.get_plc_bytes("R100", 96)[2:4], b"\x15\x00")

    def test_command_after_a_store_longer_than_one_list(self):
        test_sms.run_with(self, PROGRAM, table(plcprog.reference, modem_port=2, flags_a=st.EXTERNAL))
        # Each list that fails would count toward the modem's reset: none may happen.
        test_sms.full_store_then_command(self, self.lines)
        self.assertEqual(self.commands().count("AT+CPIN?"), 1, "the modem was started again")


if __name__ == "__main__":
    unittest.main()
