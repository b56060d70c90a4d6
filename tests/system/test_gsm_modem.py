"""The ladder program's modem instructions on user port 1 when the messaging table's GSM record
enables an external modem there: the modem, a member of the "AT$" family played by
serial_peers.py on the other end of the port's pseudo-terminal pair, is set up by the GSM
manager's dialogue instead of the dial-up one. An auto-answer request registers the modem, waits
for a call and takes it; a dial request to an address with a port sets up the packet link and
dials it; disabling either request hangs up."""

import json
import os
import signal
import subprocess
import sys
import unittest

import netlab
from plcsys import wait_for, with_user_port
from test_cellular import Lines, PEERS, stop_process
from test_modem import ref, text, words

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ladasm  # noqa: E402
import plcprog  # noqa: E402
import smstable as st  # noqa: E402

IN_PROGRESS, STOPPED = 0xFFFE, 0xFFFF
ADDRESS = "10.64.0.7/18501"


# M12 enables the dial (status R51), M14 the auto-answer (R52); M13 and M15 show their results;
# M1 the open port.
PROGRAM = ladasm.assemble("""
    .refs 32
    CS S7
    PORT_OPEN #1, #9, #3, #0x0200
    OUT M1
    CS M12
    PORT_MODEM %s
    OUT M13
    CS M14
    PORT_MODEM %s
    OUT M15
    END
""" % (words(1, 1, *ref("R51"), 0, len(ADDRESS), *text(ADDRESS)),
       words(1, 2, *ref("R52"), 1)))

# An external modem that answers calls, its packet link on the access point below.
# The signal report ("AT+CSQ": quality and error rate, one word) goes to R60.
TABLE = st.build(st.Header(), gsm=st.Gsm(flags_a=st.ANSWER | st.EXTERNAL, apn="internet.test", port="18501",
                                         signal_ref=plcprog.reference("R60")))


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


class GsmModemTest(unittest.TestCase):
    def setUp(self):
        self.c = with_user_port(self.addCleanup)
        self.assertTrue(wait_for(self.c.ping, 15, 0.1), self.c.stdout()[-2000:])
        self.modem = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "enabler", self.c.path("/user-port")],
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.modem)
        self.lines = Lines(self.modem)
        self.lines.wait(lambda line: line == "ready", 30)
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(self.tool.close)
        t = self.tool
        t.lock()
        t.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        t.download_memory(plcprog.MEM_MESSAGING, TABLE)
        t.unlock()
        t.set_mode(2)
        self.assertTrue(wait_for(lambda: t.get_plc_reg("M1", 1) == 1, 10), "port 1 not opened")

    stop = staticmethod(stop_process)

    def commands(self):
        return [json.loads(line)["command"] for line in self.lines.drain() if line.startswith('{"command"')]

    def wait_reg(self, name, value, timeout, width=16):
        got = []

        def seen():
            got.append(self.tool.get_plc_reg(name, width))
            return got[-1] == value
        self.assertTrue(wait_for(seen, timeout, 0.1), "%s is %s, not %s" % (name, got[-1:], value))

    def hang_up(self, enable, status):
        self.tool.set_plc_reg(enable, 0, 1)
        self.lines.wait(event("hung_up"), 30)
        self.wait_reg(status, STOPPED, 30)

    def test_auto_answer_registers_takes_a_call_and_hangs_up(self):
        self.tool.set_plc_reg("M14", 1, 1)
        # 15 s of power-up pause, then the registration; 0 once the modem answers calls.
        self.lines.wait(event("registered"), 90)
        self.wait_reg("R52", 0, 60)
        self.assertEqual(self.tool.get_plc_reg("M15", 1), 0)
        self.assertEqual(self.tool.get_plc_reg("R60"), 21 << 8 | 0)  # the modem's "+CSQ: 21,0"
        cmds = self.commands()
        self.assertIn("AT$AREG=0", cmds)
        self.assertEqual(cmds[-1], "ATS0=1")
        self.assertNotIn("ATE0S0=0Q0V0X0&C1&D2", cmds, "the dial-up set-up")

        self.modem.send_signal(signal.SIGUSR1)
        self.lines.wait(event("answered"), 10)
        self.wait_reg("R52", 1, 30)
        self.wait_reg("M15", 1, 10, width=1)

        self.hang_up("M14", "R52")
        # The call escaped to command mode first, then answering switched off.
        self.assertEqual(self.commands()[-1], "ATHS0=0")
        self.assertIn('{"escape": true}', self.lines.seen[-4:])
        self.assertEqual(self.tool.get_plc_reg("M15", 1), 0)

    def test_dial_sets_up_the_packet_link_dials_and_hangs_up(self):
        self.tool.set_plc_reg("M12", 1, 1)
        pad = json.loads(self.lines.wait(event("pad"), 90))
        self.assertEqual(pad["active"], "1")
        self.assertEqual(pad["pad"]["HOSTIF"], " 2")
        dialled = json.loads(self.lines.wait(event("dialled"), 60))
        self.assertEqual(dialled["dialled"], ADDRESS)
        self.wait_reg("R51", 1, 30)
        self.wait_reg("M13", 1, 10, width=1)
        self.assertIn('AT+CGDCONT=1,"IP","internet.test"', self.commands())

        self.hang_up("M12", "R51")
        self.assertEqual(self.commands()[-1], "AT$AREG=0")
        self.assertEqual(self.tool.get_plc_reg("M13", 1), 0)


if __name__ == "__main__":
    unittest.main()
