"""The SMS engine against the simulated cellular modem of serial_peers.py, with a messaging table
made by tools/smstable.py whose GSM record configures the modem. The firmware side is the program
itself (its cellular option in slot 1, the table downloaded with its ladder program), and the test
tool sms_link (the modem cycle and the SMS engine on serial port 2) for the cases that need the
registers changed between the engine's passes. An alarm bit sends its text
with a register value to the contacts of its group; the stay-connected bit is cleared after
the linger time; a command message from an allowed number
writes a register and, asked for a reply, is answered; the same message from another number,
also one that contains the allowed number, is deleted unread and writes nothing."""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import Controller, serial_pair, wait_for
from test_cellular import Lines, PEERS, stop_process

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools"))
import ladasm  # noqa: E402
import modules  # noqa: E402
import plcprog  # noqa: E402
import smstable as st  # noqa: E402

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools")),
                    "sms_link")
ALLOWED = "0471234567"


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


def table(R, modem_port=0, **gsm):
    """Contacts of group 1 (the allowed number and one without a number), a command that writes
    R60 and sets M20, an alarm on M10 that shows R50, the status in R100 and the last text in
    R200; an external modem on user port modem_port (counted from 1, 0 none)."""
    return st.build(
        st.Header(status_ref=R("R100"), storage_ref=R("R200"), interval=1, pin="1234", modem_port=modem_port),
        [st.Contact(ALLOWED, 1), st.Contact("", 1)],
        [st.Received("SET LEVEL xxxxx", R("M20"), group=1, fields=[(10, 1)])],
        [st.Sent("ALARM LEVEL xxxxx", R("M10"), group=1, fields=[(12, 0)])],
        [st.Variable(R("R50"), 16, st.UINT, 5), st.Variable(R("R60"), 16, st.UINT, 5)],
        st.Gsm(apn="internet.test", port="18501", **gsm))


# The program enables SMS in its feature word; it needs nothing else.
PROGRAM = """
    .refs 32
    .features 2
    MOVK R25, #1
    END
"""


STRANGER = "+39555123456"


def run_with(test, program, data, **registers):
    """Downloads the program and the messaging table, sets the registers and enters run mode."""
    t = test.tool
    t.lock()
    t.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(program))
    t.download_memory(plcprog.MEM_MESSAGING, data)
    t.unlock()
    for name, value in registers.items():
        t.set_plc_reg(name, value)
    t.set_mode(2)
    test.assertTrue(wait_for(lambda: t.get_plc_reg("SR5") == 2, 10, 0.05))


def full_store_then_command(test, lines):
    """Six long messages fill the modem's store past one list's buffer; a command from the
    allowed number that follows them is still applied and answered within 30 s, the full store
    shown by bit 12 of the first status word meanwhile. test has tool, inbox and incoming()."""
    t = test.tool
    lines.wait(lambda line: line == '{"command": "AT+CMGL=\\"ALL\\""}', 180)
    for i in range(6):
        test.incoming(STRANGER, "NOTE %d " % i + "x" * 150)
    # Taken into the store at the next list.
    test.assertTrue(wait_for(lambda: os.path.getsize(test.inbox) == 0, 30, 0.05))
    test.assertTrue(wait_for(lambda: t.get_plc_reg("R100") & 0x1000, 30, 0.05),
                    "the full store is not shown: %s" % lines.drain()[-20:])
    test.incoming(ALLOWED, "SET LEVEL 42 RV")
    ack = json.loads(lines.wait(lambda line: line.startswith('{"sms_sent"') and json.loads(line)["text"] == "ACK", 30))
    test.assertEqual(ack["sms_sent"], ALLOWED)
    test.assertEqual(t.get_plc_reg("R60"), 42)
    test.assertEqual(t.get_plc_reg("M20", 1), 1)
    # Every stored message was read and deleted; the store fits its list again.
    def deleted():
        return [json.loads(line)["existed"] for line in lines.drain() if '"sms_deleted"' in line]
    test.assertTrue(wait_for(lambda: len(deleted()) >= 7, 30, 0.1), lines.seen[-20:])
    test.assertEqual(deleted(), [True] * 7)
    test.assertTrue(wait_for(lambda: not t.get_plc_reg("R100") & 0x1000, 30, 0.05))



def add_to_inbox(path, number, text):
    """A message arriving at the modem. The modem's reader empties the file under the same lock:
    a line written between its read and its truncation would be lost."""
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write("%s\t%s\n" % (number, text))

class SmsProgramTest(unittest.TestCase):
    """The program with the cellular option in slot 1, its modem on serial port 2, and the
    messaging table downloaded with the ladder program."""

    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.procs = []

        def setup(root):
            modules.use(root, ["-", "ZCM6E0"])
            socat = serial_pair(os.path.join(root, "dev/ttySP0"), os.path.join(root, "modem"))
            self.addCleanup(lambda: socat.kill() or socat.wait(5))
            self.inbox = os.path.join(root, "inbox")
            open(self.inbox, "w").close()
            os.chmod(root, 0o777)
            os.chmod(self.inbox, 0o666)
            self.modem = self.peer.popen([netlab.PEER_PYTHON, PEERS, "cellular", os.path.join(root, "modem"),
                                          "pin=1234", "inbox=" + self.inbox], stdout=subprocess.PIPE, text=True)
            self.addCleanup(SmsTest.stop, self.modem)
            self.modem_lines = Lines(self.modem)
            self.modem_lines.wait(lambda line: line == "ready", 30)

        self.c = Controller(setup=setup, env={"PLC_CELLULAR_PORT": "1"})
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout()[-2000:])
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(self.tool.close)

    def incoming(self, number, text):
        add_to_inbox(self.inbox, number, text)

    def wait_reg(self, name, value, width=16, timeout=60):
        got = []

        def seen():
            got.append(self.tool.get_plc_reg(name, width))
            return got[-1] == value
        self.assertTrue(wait_for(seen, timeout, 0.1), "%s is %s, not %s" % (name, got[-1:], value))

    def test_alarm_and_command_through_the_program(self):
        t = self.tool
        run_with(self, PROGRAM, table(plcprog.reference), R50=4321)

        # The alarm: its text with the register's value to the group's number, the bit cleared.
        t.set_plc_reg("M10", 1, 1)
        sent = json.loads(self.modem_lines.wait(event("sms_sent"), 180))
        self.assertEqual(sent, {"sms_sent": ALLOWED, "text": "ALARM LEVEL  4321"})
        self.wait_reg("M10", 0, 1)
        self.wait_reg("R200", ord("A") | ord("L") << 8)  # the sent text in the storage words

        # A sender whose number contains the allowed one is deleted and writes nothing.
        self.incoming("+99" + ALLOWED + "9", "SET LEVEL 77")
        got = json.loads(self.modem_lines.wait(event("sms_deleted"), 60))
        self.assertTrue(got["existed"])
        self.assertEqual(t.get_plc_reg("R60"), 0)
        self.assertEqual(t.get_plc_reg("M20", 1), 0)

        # The allowed number in international form: written, and answered when asked.
        self.incoming("+32" + ALLOWED[1:], "set level 42 RV")
        ack = json.loads(self.modem_lines.wait(event("sms_sent"), 60))
        self.assertEqual(ack, {"sms_sent": "+32" + ALLOWED[1:], "text": "ACK"})
        self.wait_reg("R60", 42)
        self.wait_reg("M20", 1, 1)
        # Two messages sent (the answer included), two received, one of them from a stranger.
        status = []

        def counts():
            status.append(t.get_plc_bytes("R100", 96))
            return (status[-1][4:6], status[-1][8:10], status[-1][10:12]) == (b"\x01\x00", b"\x02\x00", b"\x02\x00")
        self.assertTrue(wait_for(counts, 30, 0.1), status[-1].hex())


    def test_command_after_a_store_longer_than_one_list(self):
        run_with(self, PROGRAM, table(plcprog.reference))
        full_store_then_command(self, self.modem_lines)


    def test_sim_pin_given_with_sms_off(self):
        # A program without the messaging feature bit: SMS stays off, the modem of the GSM record
        # still starts, and its SIM, which asks for the PIN, gets the table's.
        run_with(self, PROGRAM.replace(".features 2", ".features 0"), table(plcprog.reference))
        # Initialised: the identity is read only after an initialisation without a refusal.
        self.modem_lines.wait(lambda line: line == '{"command": "AT+CGSN"}', 120)
        cmds = [json.loads(line)["command"] for line in self.modem_lines.seen if line.startswith('{"command"')]
        self.assertEqual(cmds.count("AT+CPIN=..."), 1, cmds)
        self.assertEqual(self.modem_lines.seen.count('{"restarted": true}'), 1, "the modem was started again")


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
        data = table(plcprog.reference, flags_b=st.STAY, stay_ref=plcprog.reference("M30"),
                     linger_ref=plcprog.reference("R70"))
        path = os.path.join(self.root, "table.bin")
        with open(path, "wb") as f:
            f.write(data)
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

    stop = staticmethod(stop_process)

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
        add_to_inbox(self.inbox, number, text)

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
