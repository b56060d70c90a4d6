"""The SMS transport of modems that answer "AT$" commands, which nothing in the controller starts,
run by the test tool sms_enfora on user port 2 against the "AT$" modem of serial_peers.py with an
SMS store: the unread and read messages are read, a command from the allowed number writes its
register and is answered "ACK", every message is deleted; a message sent by request reaches the
modem."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import netlab
from plcsys import serial_pair, wait_for
from test_cellular import Lines, PEERS, stop_process
import test_sms
from test_sms import ALLOWED, STRANGER, event, plcprog, st, table

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools")),
                    "sms_enfora")


class EnforaSmsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sms-enfora-")
        self.addCleanup(shutil.rmtree, self.root, True)
        socat = serial_pair(os.path.join(self.root, "dev/ttySP4"), os.path.join(self.root, "modem"))
        self.addCleanup(lambda: socat.kill() or socat.wait(5))
        self.inbox = os.path.join(self.root, "inbox")
        open(self.inbox, "w").close()
        self.modem = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "enabler", os.path.join(self.root, "modem"),
                                       "inbox=" + self.inbox], stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop_process, self.modem)
        self.modem_lines = Lines(self.modem)
        self.modem_lines.wait(lambda line: line == "ready", 30)
        path = os.path.join(self.root, "table.bin")
        with open(path, "wb") as f:
            f.write(table(plcprog.reference, flags_a=st.EXTERNAL))  # SMS on: a modem on a user port
        env = dict(os.environ, PLC_ROOT=self.root)
        self.link = subprocess.Popen(["unshare", "-n", TOOL, path], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop_process, self.link)
        self.link_lines = Lines(self.link)
        self.link_lines.wait(lambda line: line == "ready", 30)

    incoming = test_sms.SmsProgramTest.incoming

    def say(self, line):
        self.link.stdin.write(line + "\n")
        self.link.stdin.flush()

    def get(self, kind, n):
        self.say("get %s %d" % (kind, n))
        return int(self.link_lines.wait(lambda line: line.startswith("%s %d " % (kind, n)), 30).split()[2])

    def test_messages_read_applied_answered_deleted_and_sent(self):
        self.incoming(STRANGER, "SET LEVEL 77")
        self.incoming(ALLOWED, "SET LEVEL 42 RV")
        ack = json.loads(self.modem_lines.wait(event("sms_sent"), 60))
        self.assertEqual(ack, {"sms_sent": ALLOWED, "text": "ACK"})
        self.assertTrue(wait_for(lambda: self.get("R", 60) == 42, 30, 0.1))
        self.assertEqual(self.get("M", 20), 1)
        # Both messages deleted; the second may have taken the first's freed place in the store
        # when the tool read the first alone.
        def deleted():
            return [json.loads(line)["sms_deleted"] for line in self.modem_lines.drain()
                    if '"sms_deleted"' in line and json.loads(line)["existed"]]
        self.assertTrue(wait_for(lambda: len(deleted()) >= 2, 30, 0.1), deleted())
        self.assertEqual(len(deleted()), 2, deleted())
        cmds = [json.loads(line)["command"] for line in self.modem_lines.seen if line.startswith('{"command"')]
        self.assertIn('AT+CMGL= "REC UNREAD"', cmds)
        self.assertIn('AT+CMGL= "REC READ"', cmds)

        self.say("send %s tank low" % ALLOWED)
        sent = json.loads(self.modem_lines.wait(event("sms_sent"), 60))
        self.assertEqual(sent, {"sms_sent": ALLOWED, "text": "tank low"})
        self.link_lines.wait(lambda line: line == "sent 1", 30)


if __name__ == "__main__":
    unittest.main()
