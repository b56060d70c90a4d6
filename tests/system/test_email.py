"""E-mail client against aiosmtpd in the peer namespace: a message with register values and a
CSV attachment from the simulated SD card arrives intact (read back with Python's email
package); a file or folder that cannot be read is reported after the text; the server found by
its host name through dnsmasq; STARTTLS on port 587 checked against a test CA, EHLO again after
it, AUTH LOGIN and AUTH PLAIN; a refused recipient, a refused message and a silent server are
reported in the status register while the controller goes on answering."""

import base64
import email
import email.policy
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import emailtable as et  # noqa: E402
import ladasm  # noqa: E402
import plcprog  # noqa: E402

SERVER = "192.168.0.1"
USER, PASSWORD = "plc7", "s3cret:pw"
CARD = "dev/mmcblk0p1"
PROGRAM = """
    .refs 32
    MOVK R25, #1
    END
"""
CSV = b"Date,Time,Level\r\n2026-01-02,03:04:05,42\r\n2026-01-02,03:05:05,-7\r\n" * 40
STATUS = "R50"
TRIGGER = "M1"
REFUSED, REPLY_TIMEOUT, NOT_SENT, CONNECTION, NO_SERVER = 1 << 11, 1 << 10, 1 << 6, 1 << 3, 1 << 1


def ref(name):
    return plcprog.reference(name)


def status_fields(word):
    return word & 0xFFF, word >> 12 & 0xFF, word >> 20


def configure(root):
    netlab.install_root_shell(root)
    netlab.store_ethernet_config(root, [netlab.static_interface("192.168.0.240"),
                                        netlab.static_interface("192.168.1.240")])
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, "media", "insert", "sd"],
                   check=True)
    os.makedirs(os.path.join(root, CARD, "LOGS"), exist_ok=True)
    with open(os.path.join(root, CARD, "LOGS", "DAY.CSV"), "wb") as f:
        f.write(CSV)


def run_with_table(test, table):
    """Downloads a messaging table in idle mode, clears the status register and runs."""
    t = test.tool
    t.lock()
    t.download_memory(plcprog.MEM_MESSAGING, table)
    t.unlock()
    t.set_plc_reg(STATUS, 0, 32)
    t.set_mode(2)
    test.assertTrue(wait_for(lambda: t.get_plc_reg("SR5") == 2, 10, 0.05))


def register_text(tool, first, text):
    """A register text from R<first> on, ending at a zero byte."""
    data = text.encode("latin-1") + b"\0"
    data += b"\0" * (len(data) % 2)
    for k in range(0, len(data), 2):
        tool.set_plc_reg("R%d" % (first + k // 2), data[k] | data[k + 1] << 8)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(d):
    """A test CA and a server certificate it signs for the server's address."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=plant test CA", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=mail.plant.test", cwd=d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:%s,DNS:mail.plant.test\n" % SERVER)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    # A second CA that signed nothing of the server's.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem",
            "-days", "2", "-subj", "/CN=other CA", cwd=d)


class Email(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, SERVER)
        cls.dir = tempfile.mkdtemp(prefix="plc-smtp-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        make_certificates(cls.dir)
        cls.smtp = cls.peer.popen([netlab.PEER_PYTHON, os.path.join(os.path.dirname(__file__), "smtppeer.py"),
                                   SERVER, cls.dir, os.path.join(cls.dir, "server.pem"),
                                   os.path.join(cls.dir, "server.key"), USER, PASSWORD],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cls.addClassCleanup(cls.stop, cls.smtp)
        if not wait_for(lambda: os.path.exists(os.path.join(cls.dir, "ready")), 30, 0.1):
            raise RuntimeError("mail server did not start: %s" % cls.smtp.stderr.read(4096))
        cls.dns = cls.peer.popen(["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                                  "--port=53", f"--listen-address={SERVER}", "--bind-interfaces",
                                  f"--pid-file={cls.dir}/dnsmasq.pid", "--address=/mail.plant.test/" + SERVER],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop, cls.dns)
        t = cls.tool
        t.lock()
        t.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(PROGRAM))
        t.unlock()
        t.set_plc_reg("R1", 42)
        t.set_plc_reg("R2", struct.unpack("<I", struct.pack("<f", 12.345678))[0], 32)
        t.set_plc_reg("M2", 1, 1)

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)

    def events(self, kind=None):
        try:
            with open(os.path.join(self.dir, "events")) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in lines if kind is None or e["event"] == kind]

    def settings(self, ca=None, clear_auth=False):
        path = self.c.path("/opt/zelmar/email.cfg")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lines = []
        if ca:
            os.makedirs(self.c.path("/mnt/cfg"), exist_ok=True)
            shutil.copy(os.path.join(self.dir, ca), self.c.path("/mnt/cfg/email-ca.pem"))
            lines.append("ca /mnt/cfg/email-ca.pem")
        if clear_auth:
            lines.append("clear_auth 1")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def send(self, server, emails, recipients=None, variables=()):
        """Stops, downloads the table, clears the status, runs and sets the trigger."""
        t = self.tool
        t.set_mode(0)
        t.set_plc_reg(TRIGGER, 0, 1)
        run_with_table(self, et.build(server, recipients or [et.Recipient("ops@plant.test", 1)], emails, variables))
        t.set_plc_reg(TRIGGER, 1, 1)

    def server(self, port=25, **kw):
        kw.setdefault("sender", "plc@plant.test")
        kw.setdefault("server", SERVER)
        return et.Server(ref(STATUS), port=port, domain="plc.plant.test", **kw)

    def wait_message(self, before):
        self.assertTrue(wait_for(lambda: len(self.events("message")) > before, 30, 0.1),
                        (self.events(), hex(self.tool.get_plc_reg(STATUS, 32)), self.c.stdout()[-3000:]))
        return self.events("message")[-1]

    def wait_status(self, predicate):
        words = []

        def seen():
            words.append(self.tool.get_plc_reg(STATUS, 32))
            return predicate(words[-1])
        self.assertTrue(wait_for(seen, 90, 0.2), hex(words[-1]) if words else None)
        return words[-1]

    def trigger(self):
        return self.tool.get_plc_reg(TRIGGER, 1)

    def test_message_with_values_and_card_attachment_by_host_name(self):
        self.settings()
        text = "Level xxxxx m\r\nFlow XXXXXX l/s\r\nPump XXX\r\n.\r\n..dots\r\nend"
        variables = [et.Variable(ref("R1"), 16, et.INT, 5), et.Variable(ref("R2"), 32, et.REAL, 6, point=4),
                     et.Variable(ref("M2"), 1, et.ON_OFF, 3)]
        mail = et.Email(text, "Tank alarm", ref(TRIGGER), group=1, attach="A:\\LOGS\\DAY.CSV", mode=et.ATTACH_FILE,
                        placeholders=[(6, 0), (20, 1), (37, 2)])
        before = len(self.events("message"))
        self.send(self.server(server="mail.plant.test", dns=SERVER, options=et.OPT_HOST_NAME), [mail],
                  [et.Recipient("ops@plant.test", 1), et.Recipient("other@plant.test", 2),
                   et.Recipient("boss@plant.test", 1)], variables)
        event = self.wait_message(before)
        self.assertEqual(event["sender"], "plc@plant.test")
        self.assertEqual(event["to"], ["ops@plant.test", "boss@plant.test"])
        self.assertFalse(event["tls"])
        with open(event["file"], "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(msg["Subject"], "Tank alarm")
        self.assertEqual(msg["From"], "plc@plant.test")
        self.assertIn("ops@plant.test", msg["To"])
        self.assertTrue(msg.is_multipart())
        body = msg.get_body(("plain",)).get_content()
        self.assertEqual(body.replace("\r\n", "\n").rstrip("\n"),
                         "Level    42 m\nFlow  12.34 l/s\nPump  ON\n.\n..dots\nend")
        parts = list(msg.iter_attachments())
        self.assertEqual([p.get_filename() for p in parts], ["DAY.CSV"])
        # The part's header says "base64 " with a blank after it, which the header parser reads as
        # base64 but get_content would not decode.
        self.assertEqual(parts[0]["Content-Transfer-Encoding"].cte, "base64")
        self.assertEqual(parts[0].get_content_type(), "application/octet-stream")
        self.assertEqual(base64.b64decode(parts[0].get_payload(), validate=False), CSV)
        # Sent: the trigger is cleared and the status register holds no error.
        self.assertTrue(wait_for(lambda: self.trigger() == 0, 10, 0.1))
        self.assertEqual(self.tool.get_plc_reg(STATUS, 32), 0)

    def test_folder_attachments_newest_and_every_file(self):
        self.settings()
        folder = os.path.join(self.c.root, CARD, "DAYS")
        os.makedirs(folder, exist_ok=True)
        stamps = {"OLD.CSV": (2025, 1, 1), "MID.CSV": (2025, 6, 1), "NEW.CSV": (2026, 1, 1)}
        for name, day in stamps.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(name.encode() + b",1\r\n")
            when = time.mktime((*day, 12, 0, 0, 0, 0, -1))
            os.utime(path, (when, when))
        cases = [(et.ATTACH_NEWEST, ["NEW.CSV"]), (et.ATTACH_OLDEST, ["OLD.CSV"]),
                 (et.ATTACH_EVERY, sorted(stamps))]
        for mode, names in cases:
            with self.subTest(mode=mode):
                before = len(self.events("message"))
                self.send(self.server(), [et.Email("files", "files", ref(TRIGGER), group=1, attach="A:\\DAYS\\",
                                                   mode=mode)])
                event = self.wait_message(before)
                with open(event["file"], "rb") as f:
                    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
                parts = list(msg.iter_attachments())
                self.assertEqual([p.get_filename() for p in parts], names)
                for p in parts:
                    self.assertEqual(base64.b64decode(p.get_payload()), p.get_filename().encode() + b",1\r\n")
                self.assertTrue(wait_for(lambda: self.trigger() == 0, 10, 0.1))

    def test_attachment_that_cannot_be_read_is_reported_in_the_message(self):
        # A missing file (open refused: 1000) and a missing folder (its listing's error): the
        # message goes all the same, the error code (at least three characters) after its text
        # and no attachment.
        self.settings()
        for path, mode, line in (("A:\\LOGS\\NONE.CSV", et.ATTACH_FILE, "Attachment Error:1000"),
                                 ("A:\\NOFOLDER\\", et.ATTACH_NEWEST, "Attachment Error:66 ")):
            with self.subTest(path=path):
                before = len(self.events("message"))
                self.send(self.server(), [et.Email("Level", "missing", ref(TRIGGER), group=1, attach=path, mode=mode)])
                event = self.wait_message(before)
                with open(event["file"], "rb") as f:
                    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
                self.assertEqual(list(msg.iter_attachments()), [])
                body = msg.get_body(("plain",)).get_content().replace("\r\n", "\n").strip("\n")
                self.assertEqual(body.split("\n"), ["Level", "", "", line])
                self.assertTrue(wait_for(lambda: self.trigger() == 0, 10, 0.1))

    def test_starttls_with_test_ca_and_both_authentications(self):
        for port, mechanism in ((587, "LOGIN"), (2587, "PLAIN")):
            with self.subTest(port=port):
                self.settings(ca="ca.pem")
                before = len(self.events("message"))
                ehlos = len(self.events("ehlo"))
                self.send(self.server(port, user=USER, password=PASSWORD, auth=1),
                          [et.Email("Hello over TLS", "TLS %d" % port, ref(TRIGGER), group=1)])
                event = self.wait_message(before)
                self.assertTrue(event["tls"])
                self.assertTrue(event["authenticated"])
                auth = self.events("auth")[-1]
                self.assertEqual((auth["mechanism"], auth["ok"], auth["login"], auth["tls"]), (mechanism, True, USER, True))
                # EHLO in clear, STARTTLS, EHLO again inside TLS.
                names = [(e["port"], e["tls"]) for e in self.events("ehlo")[ehlos:]]
                self.assertEqual(names[:2], [(port, False), (port, True)])
                self.assertTrue(wait_for(lambda: self.trigger() == 0, 10, 0.1))
                self.assertEqual(self.tool.get_plc_reg(STATUS, 32), 0)

    def test_certificate_of_another_ca_and_auth_in_clear_refused(self):
        # The server's certificate does not verify: the handshake fails, nothing is sent.
        self.settings(ca="other.pem")
        before = len(self.events("message"))
        self.send(self.server(587, user=USER, password=PASSWORD, auth=1),
                  [et.Email("never", "never", ref(TRIGGER), group=1)])
        word = self.wait_status(lambda w: w != 0)
        self.assertEqual(status_fields(word), (CONNECTION, 15 - 7, 0))
        self.assertEqual(self.trigger(), 1)
        # Authentication on a connection without TLS, which no setting allows.
        self.settings()
        self.send(self.server(25, user=USER, password=PASSWORD, auth=1),
                  [et.Email("never", "never", ref(TRIGGER), group=1)])
        word = self.wait_status(lambda w: w != 0)
        self.assertEqual(status_fields(word), (NOT_SENT, 17 - 7, 0))
        self.assertEqual(len(self.events("message")), before)
        self.tool.set_plc_reg(TRIGGER, 0, 1)

    def test_refused_recipient_and_refused_message(self):
        self.settings()
        cases = [
            ([et.Recipient("nobody@plant.test", 1)], "text", (REFUSED, 14, 550), {}),
            ([et.Recipient("ops@plant.test", 1)], "REFUSE-ME", (REFUSED, 18, 554), {}),
            # No address in the e-mail's group: the attempt ends before DATA, and says so.
            ([et.Recipient("ops@plant.test", 2)], "text", (0, 20, 0), {}),
            ([et.Recipient("ops@plant.test", 1)], "text", (NO_SERVER, 0, 0), {"server": "0.0.0.0"}),
        ]
        for recipients, text, fields, server in cases:
            with self.subTest(text=text, fields=fields):
                self.send(self.server(**server), [et.Email(text, "refused", ref(TRIGGER), group=1)], recipients)
                self.wait_status(lambda w: status_fields(w) == fields)
                # Not sent: the trigger stays for the next attempt.
                self.assertEqual(self.trigger(), 1)
        # The refusing server is asked again, but only after a pause.
        before = len(self.events("refused"))
        self.send(self.server(), [et.Email("REFUSE-ME", "refused", ref(TRIGGER), group=1)])
        self.assertTrue(wait_for(lambda: len(self.events("refused")) >= before + 2, 40, 0.2))
        self.tool.set_plc_reg(TRIGGER, 0, 1)
        first, second = self.events("refused")[before:before + 2]
        self.assertGreaterEqual(second["time"] - first["time"], 9.0)

    def test_server_and_sender_from_registers(self):
        self.settings()
        t = self.tool
        t.set_plc_reg("R60", netlab.ip4(SERVER), 32)
        t.set_plc_reg("R62", 25)
        server = et.Server(ref(STATUS), server=ref("R60"), port=ref("R62"), dns=ref("R64"), sender=ref("R70"),
                           user=ref("R90"), password=ref("R100"), domain="plc.plant.test", options=et.OPT_REGISTERS)
        mail = [et.Email("from registers", "regs", ref(TRIGGER), group=1)]
        recipients = [et.Recipient(ref("R110"), 1)]
        register_text(self.tool, 110, "ops@plant.test")
        register_text(self.tool, 70, "line7@plant.test")
        before = len(self.events("message"))
        self.send(server, mail, recipients)
        event = self.wait_message(before)
        self.assertEqual((event["sender"], event["to"]), ("line7@plant.test", ["ops@plant.test"]))
        self.assertTrue(wait_for(lambda: self.trigger() == 0, 10, 0.1))
        # A sender text that would end the command line and start another is refused unsent.
        register_text(self.tool, 70, "line7@plant.test>\r\nRCPT TO:<evil@plant.test")
        self.send(server, mail, recipients)
        word = self.wait_status(lambda w: w != 0)
        self.assertEqual(status_fields(word), (NOT_SENT, 20 - 7, 0))
        self.assertEqual(len(self.events("message")), before + 1)
        self.tool.set_plc_reg(TRIGGER, 0, 1)

    def silent_connections(self, state):
        out = self.peer.run(["ss", "-Htn", "state", state, "( sport = :2525 )"]).stdout
        return [line for line in out.splitlines() if "192.168.0.240" in line]

    def test_leaving_run_mode_closes_the_dialogue_and_keeps_the_trigger(self):
        self.settings()
        self.send(self.server(2525), [et.Email("text", "left", ref(TRIGGER), group=1)])
        self.assertTrue(wait_for(lambda: self.silent_connections("established"), 20, 0.1))
        self.tool.set_mode(0)
        self.assertTrue(wait_for(lambda: not self.silent_connections("established"), 20, 0.1),
                        self.silent_connections("all"))
        self.assertEqual(self.trigger(), 1)
        self.assertEqual(self.tool.get_plc_reg(STATUS, 32), 0)
        self.tool.set_plc_reg(TRIGGER, 0, 1)

    def test_silent_server_times_out_while_the_controller_answers(self):
        self.settings()
        self.send(self.server(2525), [et.Email("text", "silent", ref(TRIGGER), group=1)])
        # The controller answers at once all the while it waits for a greeting.
        slowest = 0.0
        start = time.monotonic()
        word = 0
        while time.monotonic() - start < 120:
            t0 = time.monotonic()
            word = self.tool.get_plc_reg(STATUS, 32)
            slowest = max(slowest, time.monotonic() - t0)
            if word:
                break
            time.sleep(0.5)
        self.assertEqual(status_fields(word), (REPLY_TIMEOUT, 10 - 7, 0))
        self.assertGreater(time.monotonic() - start, 55)
        self.assertLess(slowest, 10.0)
        self.assertEqual(self.trigger(), 1)
        self.tool.set_plc_reg(TRIGGER, 0, 1)


if __name__ == "__main__":
    unittest.main()
