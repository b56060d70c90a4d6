"""E-mail over the cellular modem: the real program with the cellular option in slot 1 and the
simulated cellular modem of serial_peers.py on its serial port 2, configured by the GSM record of
the messaging table whose e-mail section selects the modem. The modem's sockets are sockets of
the peer namespace, where aiosmtpd listens on its loopback (which the controller's own namespace
cannot reach by any other way). A message with a register value and a CSV attachment from the
card goes out through modem socket 2 (connection id 3) and is read back intact; a server given
by its host name is reached through the modem's own resolver; a refused recipient and a refused
connection are reported in the status register."""

import base64
import email
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import netlab
from plcsys import serial_pair, wait_for
from test_cellular import Lines, PEERS, stop_process
from test_email import (CONNECTION, CSV, REFUSED, REPLY_TIMEOUT, STATUS, TRIGGER, configure, make_certificates, ref,
                        register_text, run_with_table, status_fields)

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import emailtable as et  # noqa: E402
import ladasm  # noqa: E402
import plcprog  # noqa: E402
import smstable as st  # noqa: E402

MAIL = "127.0.0.1"  # the peer namespace's loopback: reached only through the modem
PROGRAM = """
    .refs 32
    MOVK R25, #1
    END
"""
MODEM_CODE = 2  # code field of a modem connection that did not come up
CONNECT_TIMEOUT = 1 << 4


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


class EmailOverModem(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        socats = []

        def setup(root):
            configure(root)
            subprocess.run([sys.executable, os.path.join(TOOLS, "modules.py"), "--root", root, "use", "ZOBB00",
                            "ZCM6E0"], check=True, capture_output=True)
            socats.append(serial_pair(os.path.join(root, "dev/ttySP0"), os.path.join(root, "modem")))
            # The modem answers from the start: it discards what reaches its port before it opens it.
            cls.modem = cls.peer.popen([netlab.PEER_PYTHON, PEERS, "cellular", os.path.join(root, "modem"),
                                        "address=10.64.0.9"], stdout=subprocess.PIPE, text=True)
            cls.addClassCleanup(cls.stop, cls.modem)
            cls.modem_lines = Lines(cls.modem)
            cls.modem_lines.wait(lambda line: line == "ready", 30)

        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)
        cls.c = netlab.NetController(cls.peer, setup=setup, env={"PLC_CELLULAR_PORT": "1"})
        cls.addClassCleanup(cls.c.close)
        cls.addClassCleanup(lambda: [s.kill() or s.wait(5) for s in socats])
        cls.peer.run(f"ip addr add 192.168.0.1/24 dev {cls.c.peer_if('eth0')}")
        if not wait_for(cls.c.ping, 15, 0.05):
            raise RuntimeError("controller does not answer: " + cls.c.stdout())
        cls.tool = plcprog.Client.serial(cls.c.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.tool.close)

        cls.dir = tempfile.mkdtemp(prefix="plc-smtp-modem-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        make_certificates(cls.dir)
        cls.smtp = cls.peer.popen([netlab.PEER_PYTHON, os.path.join(os.path.dirname(__file__), "smtppeer.py"),
                                   MAIL, cls.dir, os.path.join(cls.dir, "server.pem"),
                                   os.path.join(cls.dir, "server.key"), "plc7", "pw"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cls.addClassCleanup(cls.stop, cls.smtp)
        if not wait_for(lambda: os.path.exists(os.path.join(cls.dir, "ready")), 30, 0.1):
            raise RuntimeError("mail server did not start: %s" % cls.smtp.stderr.read(4096))
        t = cls.tool
        t.lock()
        t.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(PROGRAM))
        t.unlock()
        t.set_plc_reg("R1", 42)
        t.set_plc_reg("R62", 25)
        t.set_plc_reg("R60", netlab.ip4(MAIL), 32)

    stop = staticmethod(stop_process)

    def events(self, kind):
        try:
            with open(os.path.join(self.dir, "events")) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in lines if e["event"] == kind]

    def load(self, server, recipients):
        """Stops, downloads a messaging table whose GSM record configures the modem and whose
        e-mail section sends over it, and runs."""
        t = self.tool
        t.set_mode(0)
        t.set_plc_reg(TRIGGER, 0, 1)
        self.modem_lines.drain()
        mail = et.Email("Level xxxxx m over the air", "Modem alarm", ref(TRIGGER), group=1,
                        attach="A:\\LOGS\\DAY.CSV", mode=et.ATTACH_FILE, placeholders=[(6, 0)])
        section = et.build(server, recipients, [mail], [et.Variable(ref("R1"), 16, et.INT, 5)])[100:]
        run_with_table(self, st.build(st.Header(), gsm=st.Gsm(apn="internet.test"), email=section))

    def attempt(self, fields=None):
        """Sets the trigger; waits until the status register shows these fields, or (none given)
        until the trigger is cleared, and returns the status word."""
        t = self.tool
        t.set_plc_reg(TRIGGER, 1, 1)
        words = []

        def ended():
            # The trigger is cleared once the server took the message, the status a little later,
            # once the connection is closed.
            sent = not fields and t.get_plc_reg(TRIGGER, 1) == 0
            words.append(t.get_plc_reg(STATUS, 32))
            return status_fields(words[-1]) == fields if fields else sent and words[-1] == 0
        # The modem is initialised and attached on the way: well within the time-out of two
        # attempts.
        if not wait_for(ended, 180, 0.5):
            self.fail((hex(words[-1]), self.modem_lines.drain()[-20:], self.c.stdout()[-2000:]))
        if not fields:
            # Nothing failed on the way but a time-out (a modem slow to start, now and then a
            # reply the modem delivered late), after which the e-mail went again: no status of an
            # earlier attempt, no refused connect.
            self.assertEqual([hex(w) for w in words if w and not w & (CONNECT_TIMEOUT | REPLY_TIMEOUT)], [])
        return words[-1]

    def dialled(self):
        return json.loads(self.modem_lines.wait(event("connected"), 30))

    def test_message_through_modem_socket_2(self):
        server = et.Server(ref(STATUS), server=ref("R60"), port=ref("R62"), dns=ref("R64"), sender=ref("R70"),
                           user=ref("R90"), password=ref("R100"), domain="plc.plant.test",
                           options=et.OPT_MODEM | et.OPT_REGISTERS)
        register_text(self.tool, 70, "plc@plant.test")
        register_text(self.tool, 110, "ops@plant.test")
        self.load(server, [et.Recipient(ref("R110"), 1)])

        before = len(self.events("message"))
        self.assertEqual(self.attempt(), 0)
        self.assertEqual(self.dialled(), {"connected": 3, "host": MAIL, "port": 25})
        self.assertEqual(len(self.events("message")), before + 1)
        got = self.events("message")[-1]
        self.assertEqual((got["sender"], got["to"], got["tls"]), ("plc@plant.test", ["ops@plant.test"], False))
        with open(got["file"], "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(msg["Subject"], "Modem alarm")
        self.assertEqual(msg.get_body(("plain",)).get_content().replace("\r\n", "\n").rstrip("\n"),
                         "Level    42 m over the air")
        parts = list(msg.iter_attachments())
        self.assertEqual([p.get_filename() for p in parts], ["DAY.CSV"])
        self.assertEqual(base64.b64decode(parts[0].get_payload()), CSV)

        # A refused recipient: the server's reply came back through the modem. The failed e-mail
        # keeps its trigger.
        register_text(self.tool, 110, "nobody@plant.test")
        self.attempt((REFUSED, 14, 550))
        self.assertEqual(self.tool.get_plc_reg(TRIGGER, 1), 1)

        # Nobody listens: the modem's refused connect ends the attempt at once, without the
        # 60 s time-out.
        self.tool.set_plc_reg("R62", 2526)
        self.attempt((CONNECTION, 10 - 7, MODEM_CODE))
        self.tool.set_plc_reg(TRIGGER, 0, 1)
        self.tool.set_plc_reg("R62", 25)

    def test_server_by_host_name_resolved_by_the_modem(self):
        server = et.Server(ref(STATUS), server="localhost", port=25, sender="plc@plant.test",
                           domain="plc.plant.test", options=et.OPT_MODEM | et.OPT_HOST_NAME)
        self.load(server, [et.Recipient("ops@plant.test", 1)])
        before = len(self.events("message"))
        self.assertEqual(self.attempt(), 0)
        self.assertEqual(self.dialled(), {"connected": 3, "host": "localhost", "port": 25})
        self.assertEqual(len(self.events("message")), before + 1)


if __name__ == "__main__":
    unittest.main()
