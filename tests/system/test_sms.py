"""The SMS engine against the simulated cellular modem of serial_peers.py, with a messaging table
made by tools/smstable.py whose GSM record configures the modem. The firmware side is the test
tool sms_link (the modem cycle and the SMS engine on serial port 2). An alarm bit sends its text
with a register value to the contacts of its group; the stay-connected bit is cleared after
the linger time; a command message from an allowed number
writes a register and, asked for a reply, is answered; the same message from another number,
also one that contains the allowed number, is deleted unread and writes nothing."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import serial_pair
from test_cellular import Lines, PEERS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools"))
import plcprog  # noqa: E402
import smstable as st  # noqa: E402

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools")),
                    "sms_link")
ALLOWED = "0471234567"


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


class SmsTest(unittest.TestCase):
    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.root = tempfile.mkdtemp(prefix="sms-")
        socat = serial_pair(os.path.join(self.root, "dev/ttySP0"), os.path.join(self.root, "modem"))
        self.addCleanup(lambda: socat.kill() or socat.wait(5))
        self.inbox = os.path.join(self.root, "inbox")
        open(self.inbox, "w").close()
        os.chmod(self.root, 0o777)
        os.chmod(self.inbox, 0o666)
        R = plcprog.reference
        table = st.build(
            st.Header(status_ref=R("R100"), storage_ref=R("R200"), interval=1, pin="1234"),
            [st.Contact(ALLOWED, 1), st.Contact("", 1)],
            [st.Received("SET LEVEL xxxxx", R("M20"), group=1, fields=[(10, 1)])],
            [st.Sent("ALARM LEVEL xxxxx", R("M10"), group=1, fields=[(12, 0)])],
            [st.Variable(R("R50"), 16, st.UINT, 5), st.Variable(R("R60"), 16, st.UINT, 5)],
            st.Gsm(apn="internet.test", port="18501", flags_b=st.STAY, stay_ref=R("M30"), linger_ref=R("R70")))
        path = os.path.join(self.root, "table.bin")
        with open(path, "wb") as f:
            f.write(table)
        self.modem = self.peer.popen([netlab.PEER_PYTHON, PEERS, "cellular", os.path.join(self.root, "modem"),
                                      "pin=1234", "inbox=" + self.inbox], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.modem)
        self.modem_lines = Lines(self.modem)
        self.modem_lines.wait(lambda line: line == "ready", 30)
        env = dict(os.environ, PLC_ROOT=self.root, PLC_CELLULAR_PORT="1")
        self.link = subprocess.Popen(["unshare", "-n", TOOL, path], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.link)
        self.link_lines = Lines(self.link)

    @staticmethod
    def stop(proc):
        proc.kill()
        proc.wait(5)
        for stream in (proc.stdin, proc.stdout):
            if stream:
                stream.close()

    def say(self, line):
        self.link.stdin.write(line + "\n")
        self.link.stdin.flush()

    def get(self, kind, n):
        self.say("get %s %d" % (kind, n))
        line = self.link_lines.wait(lambda line: line.startswith("%s %d " % (kind, n)), 30)
        return int(line.split()[2])

    def wait_value(self, kind, n, value, timeout=30):
        end = time.monotonic() + timeout
        while self.get(kind, n) != value:
            self.assertLess(time.monotonic(), end, "%s %d never became %d" % (kind, n, value))
            time.sleep(0.05)

    def incoming(self, number, text):
        with open(self.inbox, "a") as f:
            f.write("%s\t%s\n" % (number, text))

    def deleted(self):
        return json.loads(self.modem_lines.wait(event("sms_deleted"), 60))

    def test_alarm_sent_and_commands_from_allowed_numbers_only(self):
        self.link_lines.wait(lambda line: line == "ready", 120)

        # An alarm: the text with the register's value goes to the group's number; the contact
        # without a number gets nothing; the engine clears the trigger bit.
        self.say("R 50 1234")
        self.say("M 10 1")
        sent = json.loads(self.modem_lines.wait(event("sms_sent"), 60))
        self.assertEqual(sent, {"sms_sent": ALLOWED, "text": "ALARM LEVEL  1234"})
        self.wait_value("M", 10, 0)

        # Other numbers, one containing the allowed number and one in which it is contained
        # without ending it, are deleted and write nothing.
        for sender in ("+99" + ALLOWED + "9", "+1" + ALLOWED[1:] + "00", "+324"):
            self.incoming(sender, "SET LEVEL 77")
            got = self.deleted()
            self.assertTrue(got["existed"], sender)
            self.assertEqual(self.get("R", 60), 0, sender)
            self.assertEqual(self.get("M", 20), 0, sender)

        # The stay-connected bit keeps the modem for the linger time, then the engine clears it.
        self.say("R 70 1")
        self.say("M 30 1")
        self.wait_value("M", 30, 0, 60)

        # The allowed number in international form: written, and answered when asked.
        self.incoming("+32" + ALLOWED[1:], "set level 42 RV")
        ack = json.loads(self.modem_lines.wait(event("sms_sent"), 60))
        self.assertEqual(ack, {"sms_sent": "+32" + ALLOWED[1:], "text": "ACK"})
        self.deleted()
        self.wait_value("R", 60, 42)
        self.wait_value("M", 20, 1)
        # The alarm and this answer are all that was sent: the refused senders got no answer.
        sent_to = [json.loads(line)["sms_sent"] for line in self.modem_lines.drain() if '"sms_sent"' in line]
        self.assertEqual(sent_to, [ALLOWED, "+32" + ALLOWED[1:]])


if __name__ == "__main__":
    unittest.main()
