"""Tests of tools/plcprog.py: framing, the receiver, register references, datagram word lists,
every command's request and reply, the block transfers and the command line, against a small
controller played by each test on a pseudo-terminal or a socket."""

import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import nvfiles  # noqa: E402
import plcprog  # noqa: E402

TOOL = os.path.join(TOOLS, "plcprog.py")
ACK, REFUSED, BAD, BUSY = 0xA0, 0x09, 0x0F, 0x60


def ctl_frame(command, data=b"", oem=0, long=False):
    # The controller's way of framing, written out separately to hold the client against.
    data = bytes(data)
    n = len(data)
    body = bytes([command]) + (bytes([0xFF, n & 0xFF, n >> 8]) if long else bytes([n])) + data
    return body + bytes([(0x100 - (sum(body) + (oem & 0x7F)) % 256) % 256])


def controller_word_list(words):
    # How the controller reads a datagram word list: the first zero brings an upper word.
    out, upper, escaped, i = [], 0, False, 0
    while i < len(words):
        if words[i] == 0 and not escaped:
            escaped = True
            upper = words[i + 1] if i + 1 < len(words) else 0
            i += 2
            continue
        out.append(upper << 16 | words[i])
        i += 1
    return out


class Request:
    def __init__(self, command, data, ok, raw):
        self.command, self.data, self.ok, self.raw = command, data, ok, raw


class FakeController:
    """The controller's end of the line; a test's script runs it in a thread."""

    def __init__(self, fd, oem=0):
        self.fd = fd
        self.oem = oem
        self.wait = 3.0         # longest wait for a byte of the client
        self.buf = bytearray()
        self.error = None
        self.thread = None

    def byte(self, timeout=None):
        if not self.buf:
            if not select.select([self.fd], [], [], timeout or self.wait)[0]:
                raise AssertionError("the controller waited in vain for a byte")
            self.buf += os.read(self.fd, 4096)
        return self.buf.pop(0)

    def bytes(self, n, timeout=None):
        return bytes(self.byte(timeout) for _ in range(n))

    def packet(self, timeout=None):
        raw = bytearray([self.byte(timeout)])
        raw.append(self.byte())
        n = raw[1]
        if n == 0xFF:
            raw += self.bytes(2)
            n = raw[2] | raw[3] << 8
        raw += self.bytes(n + 1)
        ok = (sum(raw) + (self.oem & 0x7F)) % 256 == 0
        return Request(raw[0], bytes(raw[-1 - n:-1]), ok, bytes(raw))

    def expect(self, command, data):
        req = self.packet()
        assert req.ok, "bad checksum in %s" % req.raw.hex()
        assert (req.command, req.data) == (command, bytes(data)), \
            "got %d %s, wanted %d %s" % (req.command, req.data.hex(), command, bytes(data).hex())
        return req

    def quiet(self, seconds=0.3):
        if self.buf or select.select([self.fd], [], [], seconds)[0]:
            raise AssertionError("unexpected bytes from the client")

    def send(self, data):
        os.write(self.fd, bytes(data))

    def reply(self, data, long=False):
        self.send(ctl_frame(0xFF, data, self.oem, long))

    def serve(self, script):
        def run():
            try:
                script(self)
            except BaseException as e:  # reported by finish()
                self.error = e
        self.error = None
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def finish(self):
        self.thread.join(15)
        if self.thread.is_alive():
            raise AssertionError("the controller script did not end")
        if self.error:
            raise self.error


class PtyCase(unittest.TestCase):
    """A client on the slave side of a pseudo-terminal, the controller on the master."""

    client_options = {}

    def setUp(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)  # keeps the master readable between clients
        self.path = os.ttyname(slave)
        self.fake = FakeController(master)
        options = dict(node=1, timeout=1.0)
        options.update(self.client_options)
        self.client = plcprog.Client.serial(self.path, **options)
        self.addCleanup(self.client.close)

    def run_with(self, script, call):
        self.fake.serve(script)
        try:
            return call()
        finally:
            self.fake.finish()


# ---------------------------------------------------------------------------------------------

class FirstHourTest(unittest.TestCase):
    """What the client tells a user who sets up SMS and the cellular option."""

    def test_messaging_table_for_a_program_without_the_feature_bit(self):
        import ladasm
        import smstable
        sms = smstable.build(smstable.Header(), [smstable.Contact("0471234567", 1)])
        no_sms = struct.pack("<II", 100, 0x4E4F534D) + bytes(92)
        cases = [
            (".features 2", sms, False),
            (".features 0", sms, True),
            (".features none", sms, True),
            (".features 0", no_sms, False),   # e-mail only: no SMS to switch on
        ]
        for features, table, warned in cases:
            program = ladasm.assemble("    .refs 32\n    %s\n    END\n" % features)
            warning = plcprog.messaging_warning(table, program)
            self.assertEqual(warning is not None, warned, features)
        self.assertIn("feature", plcprog.messaging_warning(sms, b""))

    def test_messaging_table_with_gsm_record_and_email_from_the_command_line(self):
        spec = {"gsm": {"apn": "internet.test", "port": "18501"},
                "email": {"server": {"status_ref": "R50", "server": "192.168.0.1", "port": 25,
                                     "domain": "plc.plant.test", "sender": "plc@plant.test"},
                          "recipients": [{"address": "ops@plant.test", "group": 1}],
                          "emails": [{"text": "Level high", "subject": "Tank alarm", "trigger_ref": "M1", "group": 1}]}}
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "table.json"), os.path.join(d, "table.bin")
            with open(src, "w") as f:
                json.dump(spec, f)
            r = subprocess.run([sys.executable, os.path.join(TOOLS, "smstable.py"), src, out], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, "rb") as f:
                data = f.read()
        size, marker = struct.unpack_from("<II", data)
        self.assertEqual(marker, 0x534D5631)
        self.assertEqual(struct.unpack_from("<I", data, size - 96)[0], 0x47534D45)  # the GSM record ends it
        self.assertEqual(struct.unpack_from("<I", data, size + 4)[0], 0x454D414C)  # the e-mail section follows
        self.assertEqual(struct.unpack_from("<I", data, size)[0], len(data) - size)

    def test_table_builders_refuse_a_bad_description_with_a_message(self):
        cases = [
            ("smstable.py", "{bad", "Expecting property name"),
            ("smstable.py", '{"gsm": {"apm": "internet"}}', "apm"),
            ("smstable.py", "[1, 2]", "list"),
            ("emailtable.py", '{"server": ', "Expecting value"),
        ]
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "table.json"), os.path.join(d, "table.bin")
            for tool, spec, message in cases:
                with open(src, "w") as f:
                    f.write(spec)
                r = subprocess.run([sys.executable, os.path.join(TOOLS, tool), src, out], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 1, (tool, spec))
                self.assertRegex(r.stderr, r"^%s: .*%s" % (tool, message), spec)
                self.assertNotIn("Traceback", r.stderr, spec)
                self.assertFalse(os.path.exists(out), spec)

    def test_cellular_option_named_in_its_slot(self):
        def entry(ident, status, text):
            return struct.pack("<H", ident) + status.encode() + text.encode().ljust(20, b"\0")
        cases = (
            # slot 1 (id, status, text), what its line shows
            ((0x6E0F, "+", "I/O: "), "cellular modem"),
            ((0x6E0F, " ", "I/O: ZCM6E0"), "cellular modem"),
            ((0xAE0F, "+", "I/O: "), "cellular modem"),
            # The generic module shares 0xAE0F: configured as one, it is that module.
            ((0xAE0F, " ", "I/O: ZGN700"), "I/O: ZGN700"),
            ((0xAE0F, "f", "I/O: ZGN700"), "I/O: ZGN700"),
            ((0xAC0F, "+", "I/O: ZGN600"), "I/O: ZGN600"),
        )
        for slot1, shown in cases:
            with self.subTest(slot1=slot1):
                record = entry(0xFFFF, " ", "I/O: Empty") + entry(*slot1) + entry(0x0000, " ", "Ethernet")
                lines = plcprog.slot_lines(record)
                self.assertIn(shown, lines[1])
                self.assertEqual("serial port 2" in lines[1], shown == "cellular modem", lines[1])
                self.assertNotIn("cellular", lines[0])


class FramingTest(unittest.TestCase):
    def test_frames(self):
        long300 = bytes(range(256)) + bytes(44)
        cases = (
            # command, data, OEM code, long form, frame
            (1, [1], 0, None, "010101fd"),
            (1, [1], 5, None, "010101f8"),
            (1, [1], 0x85, None, "010101f8"),     # only the low 7 bits of the OEM code count
            (1, [1], 0x80, None, "010101fd"),
            (1, [1], 0xFF, None, "0101017e"),
            (22, [1, 16, 0x40, 0x0C], 0, None, "16040110400c89"),
            (0xFF, [], 0, None, "ff0001"),
            (0xFF, [], 0, True, "ffff000002"),     # the escape byte is summed too
            (0xFF, [1, 2, 3], 0, True, "ffff0300010203f9"),
            (0xFF, bytes(254), 0, None, "fffe" + "00" * 254 + "03"),
            (4, long300, 3, None, ctl_frame(4, long300, 3, long=True).hex()),
        )
        for command, data, oem, long_form, want in cases:
            with self.subTest(command=command, n=len(data), oem=oem, long=long_form):
                got = plcprog.frame(command, data, oem, long_form)
                self.assertEqual(got.hex(), want)
                self.assertEqual(plcprog.CmdPacket(command, data, long_form).encode(oem), got)

    def test_long_form_header(self):
        got = plcprog.frame(5, bytes(300))
        self.assertEqual(got[:4].hex(), "05ff2c01")
        self.assertEqual(len(got), 300 + 5)

    def test_every_frame_sums_to_zero(self):
        rng = random.Random(3)
        for _ in range(200):
            command = rng.randrange(256)
            data = bytes(rng.getrandbits(8) for _ in range(rng.choice((0, 1, 5, 254, 255, 700))))
            oem = rng.randrange(256)
            got = plcprog.frame(command, data, oem)
            self.assertEqual((sum(got) + (oem & 0x7F)) % 256, 0)
            self.assertEqual(got, ctl_frame(command, data, oem, long=len(data) > 254))

    def test_lengths_outside_a_form(self):
        for data, long_form in ((bytes(255), False), (bytes(65536), True), (bytes(65536), None)):
            with self.subTest(n=len(data), long=long_form):
                with self.assertRaises(ValueError):
                    plcprog.frame(0xFF, data, 0, long_form)

    def test_malformed_on_request(self):
        self.assertEqual(plcprog.frame(1, [1], check=0).hex(), "01010100")
        # a length that promises more than follows, with the checksum of what is there
        self.assertEqual(plcprog.frame(1, [1], length=9).hex(), "010901f5")
        self.assertEqual(plcprog.frame(1, [1], long_form=True, length=1500).hex(),
                         "01ffdc0501" + "%02x" % ((-(1 + 0xFF + 0xDC + 0x05 + 1)) & 0xFF))


class ParserTest(unittest.TestCase):
    P = plcprog.CmdPacket

    def cases(self):
        P = self.P
        return (
            ("reply bytes", "a0 09 0f 60", [ACK, REFUSED, BAD, BUSY]),
            ("short packet", "ff 01 02 fe", [P(0xFF, b"\x02")]),
            ("empty short", "ff 00 01", [P(0xFF, b"")]),
            ("empty long", "ff ff 00 00 02", [P(0xFF, b"", True)]),
            ("long packet", "ff ff 03 00 01 02 03 f9", [P(0xFF, b"\x01\x02\x03", True)]),
            ("bad checksum, then on", "ff 01 02 00 a0 ff 01 02 fe",
             [P(0xFF, b"\x02", valid=False), ACK, P(0xFF, b"\x02")]),
            ("bytes around a packet", "a0 ff 01 02 fe 09", [ACK, P(0xFF, b"\x02"), REFUSED]),
            ("0xFF as data and checksum", "ff 02 ff ff 01", [P(0xFF, b"\xff\xff")]),
        )

    def test_table_whole_and_byte_by_byte(self):
        for name, text, want in self.cases():
            raw = bytes.fromhex(text)
            with self.subTest(name):
                self.assertEqual(plcprog.PacketParser().feed(raw), want)
                p = plcprog.PacketParser()
                got = []
                for b in raw:
                    got += p.feed(bytes([b]))
                self.assertEqual(got, want)
                self.assertFalse(p.busy)

    def test_long_form_flag_is_kept(self):
        short, long_ = plcprog.PacketParser().feed(bytes.fromhex("ff 00 01 ff ff 00 00 02"))
        self.assertFalse(short.long_form)
        self.assertTrue(long_.long_form)

    def test_oem_code(self):
        raw = bytes.fromhex("ff 01 02 f9")
        self.assertTrue(plcprog.PacketParser(oem=5).feed(raw)[0].valid)
        self.assertTrue(plcprog.PacketParser(oem=0x85).feed(raw)[0].valid)
        self.assertFalse(plcprog.PacketParser(oem=0).feed(raw)[0].valid)

    def test_partial_packet_waits(self):
        p = plcprog.PacketParser()
        self.assertEqual(p.feed(bytes.fromhex("ff 03 01")), [])
        self.assertTrue(p.busy)
        self.assertEqual(p.feed(bytes.fromhex("02 03 f8")), [self.P(0xFF, b"\x01\x02\x03")])
        p.feed(bytes.fromhex("ff 03 01"))
        p.reset()
        self.assertEqual(p.feed(b"\xa0"), [ACK])

    def test_controller_side_reads_requests(self):
        p = plcprog.PacketParser(replies=False)
        got = p.feed(bytes.fromhex("a0 01 01 2e") + plcprog.frame(1, [1]))
        self.assertEqual(got, [self.P(0xA0, b"\x01", valid=False), self.P(1, b"\x01")])
        self.assertEqual(p.bad_packets, 1)
        big = bytes(range(256)) * 6
        self.assertEqual(p.feed(plcprog.frame(4, big)), [self.P(4, big)])


class RegisterTest(unittest.TestCase):
    def test_names(self):
        esr = 0x10030000
        cases = (
            ("R1", 0x8000, 16), ("r2", 0x8010, 16), ("R50240", 0x8000 + 50239 * 16, 16),
            ("SR1", 0xC00, 16), ("SR5", 3136, 16), ("SR29", 3520, 16), ("SR30", 3536, 16),
            ("SR34", 3600, 16), ("SR192", 0x17F0, 16), ("SR193", esr, 16),
            ("SR448", esr + 255 * 16, 16), ("ESR1", esr, 16), ("ESR256", esr + 255 * 16, 16),
            ("IG1", 0x400, 1), ("QG256", 0x5FF, 1), ("S1", 0x600, 1), ("K256", 0x7FF, 1),
            ("AIG1", 0x800, 16), ("AQG32", 0xBF0, 16), ("F128", 0x1FF0, 16),
            ("I3", 0x2002, 1), ("Q2048", 0x2FFF, 1), ("T1", 0x3000, 1), ("M17", 0x3810, 1),
            ("AI512", 0x5FF0, 16), ("AQ1", 0x6000, 16), ("ET1", 0x10008000, 1),
            ("EM16384", 0x1001C000 + 16383, 1),
        )
        for name, ref, width in cases:
            with self.subTest(name):
                self.assertEqual(plcprog.parse_register(name), (ref, width))
                self.assertEqual(plcprog.reference(name), ref)

    def test_bad_names(self):
        for name in ("R0", "R50241", "SR0", "SR449", "ESR257", "AI513", "M2049", "X1", "R",
                     "1R", "", "R-1", "R1.2"):
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    plcprog.parse_register(name)

    def test_numbers(self):
        for text, ref in (("0x8000", 0x8000), ("3136", 3136), (5, 5), ("0x10030000", 0x10030000)):
            self.assertEqual(plcprog.reference(text), ref)

    def test_shortest_encoding(self):
        cases = (
            (0x0C40, "400c"), (1, "0100"), (0x06EF, "ef06"), (0xFFFF, "ffff"),
            (0, "0000" "00000000"), (1776, "0000" "f0060000"), (1777, "0000" "f1060000"),
            (0x10000, "f006" "0000"), (0x18000, "f006" "0080"), (0x1FFFF, "f006" "ffff"),
            (0x20000, "f106" "0000"), (0x2ABCD, "f106" "cdab"), (0x30000, "0000" "00000300"),
            (0x10030000, "0000" "00000310"), (0xC0000000, "0000" "000000c0"),
            (0xFFFFFFFF, "0000" "ffffffff"),
        )
        for ref, want in cases:
            with self.subTest(ref=hex(ref)):
                got = plcprog.encode_reference(ref)
                self.assertEqual(got.hex(), want)
                self.assertEqual(plcprog.decode_reference(got + b"\x99\x99"), (ref, len(got)))

    def test_chosen_encoding(self):
        for ref, form, want in ((0x8000, "u32", "0000" "00800000"), (0x1ABCD, "1776", "f006cdab"),
                                (0x2ABCD, "1777", "f106cdab"), (0x8000, "u16", "0080")):
            with self.subTest(form=form):
                self.assertEqual(plcprog.encode_reference(ref, form).hex(), want)
        for ref, form in ((0x8000, "1776"), (0x2ABCD, "1776"), (0x10000, "u16"), (1, "u8"),
                          (-1, None), (1 << 32, None)):
            with self.subTest(ref=ref, form=form):
                with self.assertRaises(ValueError):
                    plcprog.encode_reference(ref, form)


class DatagramListTest(unittest.TestCase):
    def test_encoding(self):
        cases = (
            ([], []),
            ([0x800], [0x800]),
            ([0x0800, 0x01000000, 0x01000010], [0x0800, 0, 0x0100, 0x0000, 0x0010]),
            ([0], [0, 0, 0]),
            ([0x800, 0], [0x800, 0, 0, 0]),
            ([0, 0x800], [0, 0, 0, 0x800]),
            ([0x1003000, 0x1003001], [0, 0x100, 0x3000, 0x3001]),
            ([0x800, 0x801, 0xFFFF0000], [0x800, 0x801, 0, 0xFFFF, 0]),
        )
        for addresses, words in cases:
            with self.subTest(addresses=[hex(a) for a in addresses]):
                got = plcprog.encode_datagram_words(addresses)
                self.assertEqual(got, words)
                self.assertEqual(controller_word_list(got), addresses)
                self.assertEqual(plcprog.decode_datagram_words(got), addresses)

    def test_lists_one_escape_cannot_hold(self):
        for addresses in ([0x10000, 0x20000], [0x1003000, 0x800], [0, 0x10000], [1 << 32]):
            with self.subTest(addresses=[hex(a) for a in addresses]):
                with self.assertRaises(ValueError):
                    plcprog.encode_datagram_words(addresses)

    def test_word_addresses_of_names(self):
        self.assertEqual(plcprog.datagram_word_address("R1"), 0x800)
        self.assertEqual(plcprog.datagram_word_address("ESR1"), 0x1003000)
        self.assertEqual(plcprog.datagram_word_address("M17"), 0x381)
        with self.assertRaises(ValueError):
            plcprog.datagram_word_address("M2")


# ---------------------------------------------------------------------------------------------

def answer_one(command, data, reply):
    """Script: one request, one reply (a byte value or the data of a data packet)."""
    def script(ctl):
        ctl.expect(command, data)
        ctl.send([reply]) if isinstance(reply, int) else ctl.reply(reply)
    return script


class CommandTest(PtyCase):
    def test_requests_and_replies(self):
        c = self.client
        V = plcprog.Version
        cases = (
            ("get_mode", lambda: c.get_mode(), 1, [1], [2], 2),
            ("get_mode other node", lambda: c.get_mode(node=5), 1, [5], [1], 1),
            ("set_mode", lambda: c.set_mode(3), 2, [1, 3], ACK, None),
            ("version short", lambda: c.get_version(), 8, [1], [55, 15, 52],
             V(55, 1552, bytes([55, 15, 52]))),
            ("version long", lambda: c.get_version(), 8, [1], [255, 1, 2, 0x2C, 0x01],
             V(300, 102, bytes([255, 1, 2, 0x2C, 0x01]))),
            ("get_local_id", lambda: c.get_local_id(), 9, [255], [7], 7),
            ("set_local_id", lambda: c.set_local_id(9), 10, [9], ACK, None),
            ("set_global_data", lambda: c.set_global_data(7, 0x1234, kind=1, index=3),
             12, [7, 0x34, 0x12, 1, 3], ACK, None),
            ("protect_nvram", lambda: c.protect_nvram(), 19, [1], ACK, None),
            ("reset_plc", lambda: c.reset_plc(), 20, [1], ACK, None),
            ("get SR5", lambda: c.get_plc_reg("SR5"), 22, [1, 16, 0x40, 0x0C], [2, 0], 2),
            ("get ESR1", lambda: c.get_plc_reg("ESR1"), 22, [1, 16, 0, 0, 0, 0, 3, 0x10],
             [0x34, 0x12], 0x1234),
            ("get 32 bits via 1776", lambda: c.get_plc_reg(0x18000, 32), 22,
             [1, 32, 0xF0, 6, 0, 0x80], [1, 2, 3, 4], 0x04030201),
            ("get bit", lambda: c.get_plc_reg("M17", 1), 22, [1, 1, 0x10, 0x38], [1], 1),
            ("get bytes", lambda: c.get_plc_bytes("R1", 64), 22, [1, 64, 0, 0x80],
             list(range(8)), bytes(range(8))),
            ("store IEC retained", lambda: c.store_iec_retained(), 22,
             [1, 32, 0, 0, 0, 0, 0, 0xC0], ACK, None),
            ("cal_module", lambda: c.cal_module(1, b"\x05"), 23, [1, 1, 5], [0x40], b"\x40"),
            ("set R1", lambda: c.set_plc_reg("R1", 0x1234), 24, [1, 16, 0, 0x80, 0x34, 0x12],
             ACK, None),
            ("set 32 bits via 1777", lambda: c.set_plc_reg(0x2ABCD, 0xDEADBEEF, 32), 24,
             [1, 32, 0xF1, 6, 0xCD, 0xAB, 0xEF, 0xBE, 0xAD, 0xDE], ACK, None),
            ("set bit", lambda: c.set_plc_reg("M1", 1, 1), 24, [1, 1, 0, 0x38, 1], ACK, None),
            ("clear", lambda: c.set_plc_reg("R1", 0, width=0), 24, [1, 0, 0, 0x80], ACK, None),
            ("lock", lambda: c.lock(), 25, [1, 1], ACK, None),
            ("lock, both times", lambda: c.lock(10000), 25, [1, 1, 0x10, 0x27], ACK, None),
            ("lock, two times", lambda: c.lock(6000, 700), 25, [1, 1, 0x70, 0x17, 0xBC, 2],
             ACK, None),
            ("unlock", lambda: c.unlock(), 25, [1, 0], ACK, None),
            ("get_baud_rate", lambda: c.get_baud_rate(), 26, [1], [5], 5),
            ("set_baud_rate", lambda: c.set_baud_rate(5), 27, [1, 5], ACK, None),
            ("fxp command", lambda: c.parse_fxp_cmd("DIR"), 28, [1] + list(b"DIR"), [0], b"\0"),
            ("fxp write", lambda: c.write_fxp_data(b"abc"), 29, [1] + list(b"abc"), ACK, None),
            ("fxp read", lambda: c.read_fxp_data(), 30, [1], list(b"xyz"), b"xyz"),
            ("datagram delete", lambda: c.datagram_delete(3, 0xBEEF), 31, [1, 3, 0xEF, 0xBE],
             ACK, None),
            ("datagram create", lambda: c.datagram_create([0x800, 0x1003000], 0x1234, life=10),
             32, [1, 10, 0x34, 0x12, 0, 8, 0, 0, 0, 1, 0, 0x30], [0], 0),
            ("datagram create full", lambda: c.datagram_create([0x800], 1), 32,
             [1, 0, 1, 0, 0, 8], [255], 255),
            ("datagram write", lambda: c.datagram_write(0, 0x1234, [1, 0xFFFF]), 33,
             [1, 0, 0x34, 0x12, 1, 0, 0xFF, 0xFF], ACK, None),
            ("datagram read", lambda: c.datagram_read(0, 0x1234), 34, [1, 0, 0x34, 0x12],
             [1, 0, 2, 0], [1, 2]),
            ("t5 switch", lambda: c.t5_switch(), 38, [1], ACK, None),
            ("code 0", lambda: c.do_default(), 0, [1], REFUSED, REFUSED),
            ("code 6", lambda: c.unused_command(6, b"\x01"), 6, [1, 1], REFUSED, REFUSED),
            ("code 21", lambda: c.press_key(b"\x02"), 21, [1, 2], REFUSED, REFUSED),
            ("code 37", lambda: c.dummy_cmd(37), 37, [1], REFUSED, REFUSED),
        )
        for name, call, command, data, reply, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_with(answer_one(command, data, reply), call), want)

    def test_negotiation_sets_the_packet_size(self):
        self.run_with(answer_one(35, [1, 0x80, 0], ACK), lambda: self.client.negotiate(128))
        self.assertEqual((self.client.data_max, self.client.negotiated), (128, True))
        self.run_with(answer_one(35, [1, 0, 8], REFUSED),
                      lambda: self.assertRaises(plcprog.Refused, self.client.negotiate, 2048))
        self.assertEqual(self.client.data_max, 128)

    def test_refusals(self):
        c = self.client
        cases = (
            ("refused", lambda: c.set_mode(2), 2, [1, 2], REFUSED, plcprog.Refused),
            ("busy", lambda: c.get_mode(), 1, [1], BUSY, plcprog.Busy),
            ("bad reference", lambda: c.get_plc_reg("R1"), 22, [1, 16, 0, 0x80], BAD,
             plcprog.Rejected),
            ("ack for a read", lambda: c.get_mode(), 1, [1], ACK, plcprog.UnexpectedReply),
            ("data for a write", lambda: c.set_mode(2), 2, [1, 2], [0],
             plcprog.UnexpectedReply),
            ("refused datagram", lambda: c.datagram_read(64, 1), 34, [1, 64, 1, 0], REFUSED,
             plcprog.Refused),
        )
        for name, call, command, data, reply, exc in cases:
            with self.subTest(name):
                def script(ctl):
                    answer_one(command, data, reply)(ctl)
                    ctl.quiet()   # no second try: each of these is final
                with self.assertRaises(exc) as cm:
                    self.run_with(script, call)
                if isinstance(reply, int) and issubclass(exc, plcprog.Refused):
                    self.assertEqual(cm.exception.reply, reply)

    def test_checksum_error_sends_again(self):
        def script(ctl):
            first = ctl.expect(2, [1, 2])
            ctl.send([BAD])
            self.assertEqual(ctl.expect(2, [1, 2]).raw, first.raw)
            ctl.send([ACK])
        self.run_with(script, lambda: self.client.set_mode(2))

    def test_checksum_errors_give_up(self):
        def script(ctl):
            for _ in range(3):
                ctl.expect(2, [1, 2])
                ctl.send([BAD])
            ctl.quiet()
        with self.assertRaises(plcprog.Rejected):
            self.run_with(script, lambda: self.client.set_mode(2))

    def test_silence_is_bounded(self):
        start = time.monotonic()
        with self.assertRaises(plcprog.NoReply):
            self.run_with(lambda ctl: ctl.expect(1, [1]), self.client.get_mode)
        self.assertLess(time.monotonic() - start, 2.0)

    def test_broadcast_without_answer_is_not_awaited(self):
        start = time.monotonic()
        self.run_with(lambda ctl: ctl.expect(2, [255, 2]), lambda: self.client.set_mode(2, 255))
        self.assertLess(time.monotonic() - start, 0.5)

    def test_broadcast_register_write_is_answered(self):
        self.run_with(answer_one(24, [255, 16, 0, 0x80, 5, 0], ACK),
                      lambda: self.client.set_plc_reg("R1", 5, node=255))

    def test_node_comes_from_the_controller(self):
        self.client.node = None

        def script(ctl):
            answer_one(9, [255], [12])(ctl)
            answer_one(1, [12], [1])(ctl)
            answer_one(1, [12], [1])(ctl)
        self.assertEqual(self.run_with(script, lambda: [self.client.get_mode(),
                                                        self.client.get_mode()]), [1, 1])

    def test_set_local_id_follows_the_controller(self):
        self.client.node = None

        def script(ctl):
            answer_one(9, [255], [12])(ctl)
            answer_one(10, [20], ACK)(ctl)
            answer_one(1, [20], [0])(ctl)
        got = self.run_with(script, lambda: (self.client.get_local_id(), self.client.node,
                                             self.client.set_local_id(20), self.client.get_mode()))
        self.assertEqual(got, (12, 12, None, 0))
        self.assertEqual((self.client.node, self.client.local_id), (20, 20))


class ReceiverTest(PtyCase):
    client_options = dict(gap=0.1)

    def test_partial_packet_is_dropped_after_a_pause(self):
        def script(ctl):
            ctl.expect(1, [1])
            ctl.send(bytes.fromhex("ff 05 01 02"))
            time.sleep(0.3)
            ctl.reply([2])
        self.assertEqual(self.run_with(script, self.client.get_mode), 2)
        self.assertEqual(self.client.link.dropped_partial, 1)

    def test_noise_before_a_reply_is_skipped(self):
        def script(ctl):
            ctl.expect(2, [1, 0])
            ctl.send([0x33, 0x70, ACK])
        self.run_with(script, lambda: self.client.set_mode(0))
        self.assertEqual(self.client.link.discarded, 2)

    def test_bad_checksum_reply_asks_again(self):
        def script(ctl):
            ctl.expect(26, [1])
            ctl.send(bytes.fromhex("ff 01 05 00"))
            ctl.expect(26, [1])
            ctl.reply([5])
        self.assertEqual(self.run_with(script, self.client.get_baud_rate), 5)

    def test_stale_input_is_discarded_before_a_request(self):
        self.fake.send([ACK, 0xFF, 0x01])
        time.sleep(0.1)
        self.assertEqual(self.run_with(answer_one(1, [1], [2]), self.client.get_mode), 2)


class OemTest(unittest.TestCase):
    def run_pair(self, client_oem, controller_oem, script):
        master, slave = os.openpty()
        try:
            fake = FakeController(master, controller_oem)
            with plcprog.Client.serial(os.ttyname(slave), node=1, oem=client_oem,
                                       timeout=1.0) as client:
                fake.serve(script)
                try:
                    return client.get_mode()
                finally:
                    fake.finish()
        finally:
            os.close(master)
            os.close(slave)

    def test_matching_codes(self):
        for client_oem, controller_oem in ((5, 5), (0x85, 5), (0x80, 0), (0x7F, 0xFF)):
            with self.subTest(client=client_oem, controller=controller_oem):
                def script(ctl):
                    ctl.expect(1, [1])
                    ctl.reply([2])
                self.assertEqual(self.run_pair(client_oem, controller_oem, script), 2)

    def test_other_code_gets_checksum_errors(self):
        def script(ctl):
            for _ in range(3):
                self.assertFalse(ctl.packet().ok)
                ctl.send([BAD])
        with self.assertRaises(plcprog.Rejected):
            self.run_pair(0, 5, script)


# ---------------------------------------------------------------------------------------------

def take_data(ctl, sizes, answers=None):
    """Controller side of data packets from the tool: their bytes, each answered."""
    got = bytearray()
    for i, size in enumerate(sizes):
        req = ctl.packet()
        assert req.ok and req.command == 0xFF and len(req.data) == size, \
            "packet %d: %d bytes, wanted %d" % (i, len(req.data), size)
        got += req.data
        ctl.send([answers[i] if answers else ACK])
    return bytes(got)


class TransferTest(PtyCase):
    def test_download_in_packets(self):
        data = bytes(random.Random(1).getrandbits(8) for _ in range(130))
        seen = {}

        def script(ctl):
            ctl.expect(4, [1, 0])
            ctl.send([ACK])
            seen["data"] = take_data(ctl, [64, 64, 2, 0])
        self.run_with(script, lambda: self.client.download_memory(0, data))
        self.assertEqual(seen["data"], data)

    def test_download_packet_sent_again_after_checksum_error(self):
        data = bytes(range(100))

        def script(ctl):
            ctl.expect(4, [1, 2, 9, 9, 9, 9])
            ctl.send([ACK])
            first = ctl.packet()
            ctl.send([ACK])
            second = ctl.packet()
            ctl.send([BAD])
            assert ctl.packet().raw == second.raw
            ctl.send([ACK])
            take_data(ctl, [0])
            assert first.data + second.data == data
        self.run_with(script, lambda: self.client.download_memory(2, data, extra=b"\x09" * 4))

    def test_negotiated_download_uses_the_long_form_until_the_end(self):
        data = bytes(i * 7 & 0xFF for i in range(700))
        frames = []

        def script(ctl):
            answer_one(35, [1, 0x2C, 1], ACK)(ctl)
            ctl.expect(4, [1, 5])
            ctl.send([ACK])
            for size in (300, 300, 100, 0):
                req = ctl.packet()
                assert req.ok and len(req.data) == size
                frames.append(req.raw)
                ctl.send([ACK])
            answer_one(4, [1, 6], ACK)(ctl)
            take_data(ctl, [64, 0])
        self.run_with(script, lambda: (self.client.negotiate(300),
                                       self.client.download_memory(5, data),
                                       self.client.download_memory(6, bytes(64))))
        self.assertEqual([f[1] == 0xFF for f in frames], [True, True, False, False])
        self.assertEqual(b"".join(f[2:-1] if f[1] != 0xFF else f[4:-1] for f in frames), data)
        self.assertEqual(self.client.data_max, 64)

    def test_download_refusals(self):
        cases = (("type refused", 17, [], REFUSED, plcprog.Refused),
                 ("data refused", 0, [64], REFUSED, plcprog.Refused),
                 ("busy", 0, [], BUSY, plcprog.Busy))
        for name, mem_type, sizes, byte, exc in cases:
            with self.subTest(name):
                def script(ctl):
                    ctl.expect(4, [1, mem_type])
                    if not sizes:
                        ctl.send([byte])
                    else:
                        ctl.send([ACK])
                        take_data(ctl, sizes, [byte])
                    ctl.quiet()
                with self.assertRaises(exc):
                    self.run_with(script, lambda: self.client.download_memory(mem_type,
                                                                              bytes(200)))

    def test_upload(self):
        block = bytes(range(256)) * 2        # every byte value crosses the line untouched
        acks = []

        def script(ctl):
            ctl.expect(5, [1, 0])
            ctl.send([ACK])
            time.sleep(0.25)
            for pos in range(0, len(block) + 1, 64):
                ctl.reply(block[pos:pos + 64])
                acks.append(ctl.byte())
        got = self.run_with(script, lambda: self.client.upload_memory(0))
        self.assertEqual(got, block)
        self.assertEqual(acks, [ACK] * 9)

    def test_upload_header_and_bad_packet(self):
        header = struct.pack("<II", 0xFFFF1234, 130)

        def script(ctl):
            ctl.expect(5, [1, 0, 1])
            ctl.send([ACK])
            ctl.send(ctl_frame(0xFF, header)[:-1] + b"\x00")
            assert ctl.byte() == BAD
            ctl.reply(header)
            assert ctl.byte() == ACK
            ctl.reply(b"")
            assert ctl.byte() == ACK
        self.assertEqual(self.run_with(script, lambda: self.client.upload_memory(0, header=1)),
                         header)

    def test_upload_long_form_ends_the_negotiation(self):
        block = bytes(i & 0xFF for i in range(700))

        def script(ctl):
            answer_one(35, [1, 0x2C, 1], ACK)(ctl)
            ctl.expect(5, [1, 33])
            ctl.send([ACK])
            for pos in (0, 300, 600, 700):
                ctl.reply(block[pos:pos + 300], long=True)
                assert ctl.byte() == ACK
        got = self.run_with(script, lambda: (self.client.negotiate(300),
                                             self.client.upload_memory(33))[1])
        self.assertEqual(got, block)
        self.assertEqual((self.client.data_max, self.client.negotiated), (64, False))

    def test_upload_answers_chosen_by_the_caller(self):
        answers = [BAD, ACK, REFUSED]
        calls = []

        def answer(index, packet):
            calls.append((index, len(packet.data)))
            return answers.pop(0)

        def script(ctl):
            ctl.expect(5, [1, 17])
            ctl.send([ACK])
            ctl.reply(b"a" * 64)
            assert ctl.byte() == BAD
            ctl.reply(b"a" * 64)
            assert ctl.byte() == ACK
            ctl.reply(b"b" * 34)
            assert ctl.byte() == REFUSED
            ctl.quiet()
        got = self.run_with(script, lambda: self.client.upload_memory(17, answer=answer))
        self.assertEqual(got, b"a" * 64 + b"b" * 34)
        self.assertEqual(calls, [(0, 64), (0, 64), (1, 34)])

    def test_upload_refused(self):
        def script(ctl):
            ctl.expect(5, [1, 34])
            ctl.send([REFUSED])
        with self.assertRaises(plcprog.Refused):
            self.run_with(script, lambda: self.client.upload_memory(34))

    def test_verify(self):
        stored = bytes(range(150))
        cases = (("same", stored, True, None), ("differs", stored[:70] + b"x" + stored[71:],
                                                False, 1),
                 ("shorter", stored[:64], True, None))
        for name, data, want, mismatch_at in cases:
            with self.subTest(name):
                def script(ctl):
                    ctl.expect(3, [1, 0])
                    ctl.send([ACK])
                    pos = 0
                    while True:
                        req = ctl.packet()
                        if not req.data:
                            ctl.send([ACK])
                            return
                        same = stored[pos:pos + len(req.data)] == req.data
                        pos += len(req.data)
                        ctl.send([ACK if same else REFUSED])
                        if not same:
                            ctl.quiet()
                            return
                self.assertEqual(self.run_with(script, lambda: self.client.verify_memory(0, data)),
                                 want)

    def test_global_data(self):
        def script(ctl):
            ctl.expect(11, [7, 1, 1, 2, 3])
            ctl.send([ACK])
            ctl.reply([0x34, 0x12, 0x78, 0x56])
            assert ctl.byte() == ACK
            ctl.reply(b"")
            assert ctl.byte() == ACK
        got = self.run_with(script, lambda: self.client.get_global_data(7, kind=1, count=2,
                                                                         index=3))
        self.assertEqual(got, [0x1234, 0x5678])


class RawTest(PtyCase):
    def test_bytes_go_out_unchanged(self):
        cases = (
            ("wrong checksum", plcprog.frame(1, [1], check=0), b"\x0f"),
            ("unknown command", plcprog.frame(200, [1]), b"\x09"),
            ("truncated", plcprog.frame(1, [1], length=9), b""),
            ("oversize long form", plcprog.frame(4, bytes(1500)), b"\xa0"),
            ("terminal control bytes", bytes([0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF]),
             b"\x0d\x0a\x11\x13\x03"),
        )
        for name, sent, reply in cases:
            with self.subTest(name):
                def script(ctl):
                    assert ctl.bytes(len(sent)) == sent
                    ctl.send(reply)
                got = self.run_with(script, lambda: self.client.raw(sent, timeout=1.0,
                                                                    quiet=0.2))
                self.assertEqual(got, reply)


class SocketTest(unittest.TestCase):
    def script(self, ctl):
        ctl.expect(8, [1])
        ctl.reply([55, 15, 52])

    def test_socketpair(self):
        a, b = socket.socketpair()
        self.addCleanup(b.close)
        fake = FakeController(b.fileno())
        with plcprog.Client(plcprog.SocketTransport(a), node=1, timeout=1.0) as client:
            fake.serve(self.script)
            version = client.get_version()
            fake.finish()
        self.assertEqual(version.firmware, 1552)

    def test_closed_connection_is_reported(self):
        a, b = socket.socketpair()
        b.close()
        with plcprog.Client(plcprog.SocketTransport(a), node=1, timeout=1.0) as client:
            with self.assertRaises(plcprog.TransportError):
                client.get_mode()



# ---------------------------------------------------------------------------------------------
# The programming link over TCP, against a controller's link played by each test

MULT, MIX = 0x9E3779B1, 0x5AC3E10F
CLOCK = (7, 8, 9, 10, 11, 2024)


def ctl_answer(clock, mult):
    # The controller's expected answer, written out separately: the clock words summed, times
    # the seconds' low byte unless it is 0, times the multiplier.
    total = sum(clock)
    if clock[0] & 0xFF:
        total = total * (clock[0] & 0xFF)
    return (total * mult) % (1 << 32)


def ctl_challenge(answer, mix):
    return (((answer & 0xFFFF) << 16) | (answer >> 16)) ^ mix


class LinkRequest:
    def __init__(self, raw):
        (self.key, self.version, self.echo1, self.echo2, self.kind) = struct.unpack_from("<IHHHH", raw)
        self.length = struct.unpack_from("<H", raw, 26)[0]
        self.data = bytes(raw[28:])


class FakeLink:
    """The controller's end of the programming link on a loopback port; scripts read the
    client's messages and answer with the link header."""

    def __init__(self, test):
        self.server = socket.socket()
        test.addCleanup(self.server.close)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.buf = bytearray()
        self.error = None
        self.thread = None
        self.clock = CLOCK
        self.expected = None
        self.test = test

    def request(self, timeout=3.0):
        while len(self.buf) < 28 or len(self.buf) < 28 + struct.unpack_from("<H", self.buf, 26)[0]:
            if not select.select([self.conn], [], [], timeout)[0]:
                raise AssertionError("the link waited in vain for a message")
            chunk = self.conn.recv(65536)
            if not chunk:
                raise AssertionError("the client closed the connection")
            self.buf += chunk
        n = 28 + struct.unpack_from("<H", self.buf, 26)[0]
        raw = bytes(self.buf[:n])
        del self.buf[:n]
        return LinkRequest(raw)

    def send(self, data=b"", status=0, key=0, version=2, length=None):
        data = bytes(data)
        n = len(data) if length is None else length
        head = struct.pack("<IHHHH", key, version, 0, 0, status)
        head += struct.pack("<6H", *self.clock) + struct.pack("<HH", 0, n)
        self.conn.sendall(head + data)

    def expect(self, data, kind=0):
        req = self.request()
        assert (req.kind, req.data) == (kind, bytes(data)), \
            "got kind 0x%X %s, wanted 0x%X %s" % (req.kind, req.data.hex(), kind, bytes(data).hex())
        assert req.length == len(req.data)
        return req

    def challenge(self, mult=MULT, mix=MIX, accept=True):
        req = self.request()
        assert req.kind == 0x20, "wanted a challenge request, got kind 0x%X" % req.kind
        self.expected = ctl_answer(self.clock, mult)
        self.send(status=0x20, key=ctl_challenge(self.expected, mix), version=req.version)
        if accept is None:
            return
        req = self.request()
        assert req.kind == 0x40, "wanted an answer, got kind 0x%X" % req.kind
        right = req.key == self.expected
        assert right == accept, "answer 0x%X, expected 0x%X" % (req.key, self.expected)
        self.send(status=0 if right else 1, key=req.key)

    def serve(self, script):
        def run():
            try:
                self.conn, _ = self.server.accept()
                script(self)
            except BaseException as e:  # reported by finish()
                self.error = e
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def finish(self):
        self.thread.join(15)
        if self.conn:
            self.conn.close()
        if self.thread.is_alive():
            raise AssertionError("the link script did not end")
        if self.error:
            raise self.error


def ctl_large(data, oem=0):
    body = bytes([0xFF, 0]) + bytes(data)
    return body + bytes([(-(sum(body) + (oem & 0x7F))) & 0xFF])


class LinkFormatTest(unittest.TestCase):
    def test_challenge_known_vectors(self):
        # The same vectors as the controller's unit test: two readings of the challenge.
        answer = plcprog.challenge_answer(CLOCK, MULT)
        self.assertEqual(answer, 0xFC7998A3)
        self.assertEqual(plcprog.challenge_of(answer, MIX), 0xC2601D76)
        at_zero = (0, 8, 9, 10, 11, 2024)
        self.assertEqual(plcprog.challenge_of(plcprog.challenge_answer(at_zero, MULT), MIX),
                         0x756D83D9)
        self.assertEqual(plcprog.DEFAULT_CONSTANTS, (MULT, MIX))
        rng = random.Random(4)
        for _ in range(200):
            clock = [rng.randrange(60), rng.randrange(60), rng.randrange(24), rng.randrange(1, 32),
                     rng.randrange(1, 13), rng.randrange(2000, 2100)]
            mult, mix = rng.getrandbits(32) | 1, rng.getrandbits(32)
            a = plcprog.challenge_answer(clock, mult)
            self.assertEqual(a, ctl_answer(clock, mult))
            self.assertEqual(plcprog.challenge_of(a, mix), ctl_challenge(a, mix))

    def test_header_bytes(self):
        msg = plcprog.link_message(0, b"\x08\x01\x01\xf6", key=0x11223344, version=2,
                                   echo=(0x5566, 0x7788), clock=CLOCK)
        self.assertEqual(msg.hex(), "44332211" "0200" "6655" "8877" "0000"
                         "0700" "0800" "0900" "0a00" "0b00" "e807" "0000" "0400" "080101f6")
        parsed, used = plcprog.parse_link_message(msg + b"\x99")
        self.assertEqual(used, len(msg))
        self.assertEqual((parsed.key, parsed.version, parsed.echo1, parsed.echo2, parsed.kind),
                         (0x11223344, 2, 0x5566, 0x7788, 0))
        self.assertEqual(parsed.clock, CLOCK)
        self.assertEqual(parsed.data, b"\x08\x01\x01\xf6")
        self.assertIsNone(plcprog.parse_link_message(msg[:27]))
        self.assertIsNone(plcprog.parse_link_message(msg[:-1]))

    def test_large_body(self):
        for oem in (0, 5, 0x85):
            for data in (b"", bytes(range(130)), bytes([0xFF] * 1408)):
                self.assertEqual(plcprog.large_body(data, oem), ctl_large(data, oem))
        self.assertEqual(plcprog.split_frame(ctl_frame(0xFF, b"abc")), (0xFF, b"abc"))
        self.assertEqual(plcprog.split_frame(ctl_frame(0xFF, bytes(300), long=True)),
                         (0xFF, bytes(300)))
        self.assertIsNone(plcprog.split_frame(ctl_frame(8, b"\x01")[:-1]))

    def test_constants(self):
        # The same texts the controller's settings file is tested with.
        good = {"0x1234 0x55AA55AA": (0x1234, 0x55AA55AA), "4660,1437226410": (4660, 1437226410),
                "  7\t9  \r\n": (7, 9), "010,0": (8, 0)}
        for text, want in good.items():
            self.assertEqual(plcprog.parse_constants(text), want, text)
        for text in ("", "12", "1 2 3", "0 5", "-1 5", "x y", "4294967296 1", "5 6junk", "1_0,2",
                     "09,1"):
            with self.assertRaises(ValueError, msg=text):
                plcprog.parse_constants(text)
        self.assertEqual(plcprog.constants_from_env({}), (MULT, MIX))
        self.assertEqual(plcprog.constants_from_env({"PLC_TVCAN_CONSTANTS": "3,4"}), (3, 4))


class LinkTest(unittest.TestCase):
    """The client over TCP against a link script."""

    def run_link(self, script, call, **options):
        link = FakeLink(self)
        link.serve(script)
        kw = dict(node=1, timeout=1.0)
        kw.update(options)
        try:
            with plcprog.Client.tcp("127.0.0.1", link.port, **kw) as client:
                self.client = client
                return call(client)
        finally:
            link.finish()

    def test_challenge_then_version(self):
        def script(link):
            link.challenge()
            req = link.expect(ctl_frame(8, [1]))
            self.assertEqual((req.version, req.key), (2, 0x1234))
            link.send(ctl_frame(0xFF, [55, 15, 52]), key=0x1234)
        v = self.run_link(script, lambda c: c.get_version(), key=0x1234)
        self.assertEqual((v.product, v.firmware), (55, 1552))
        self.assertTrue(self.client.transport.authorised)

    def test_challenge_constants_from_the_caller(self):
        def script(link):
            link.challenge(3, 0x10203040)
            link.expect(ctl_frame(1, [1]))
            link.send(ctl_frame(0xFF, [2]))
        self.assertEqual(self.run_link(script, lambda c: c.get_mode(), constants=(3, 0x10203040)), 2)

    def test_other_constants_answer_nothing_and_refusal_is_reported(self):
        def script(link):
            link.challenge(accept=None)
            link.expect(ctl_frame(1, [1]))  # no answer came first
            link.send(status=1)
        with self.assertRaises(plcprog.LinkRefused) as ctx:
            self.run_link(script, lambda c: c.get_mode(), constants=(5, 6))
        self.assertIn("constants", str(ctx.exception))

    def test_busy_and_version_refusals(self):
        def busy(link):
            link.challenge()
            link.expect(ctl_frame(1, [1]))
            link.send([BUSY], status=8)
        with self.assertRaises(plcprog.Busy):
            self.run_link(busy, lambda c: c.get_mode())

        def version(link):
            link.challenge()
            link.expect(ctl_frame(1, [1]))
            link.send(status=2)
        with self.assertRaises(plcprog.LinkRefused):
            self.run_link(version, lambda c: c.get_mode(), version=3)

    def test_packets_too_long_for_one_message_are_not_sent(self):
        def script(link):
            link.challenge()
        with self.assertRaises(plcprog.ProgError):
            self.run_link(script, lambda c: c.parse_fxp_cmd("x" * 70))

    def test_large_download(self):
        data = bytes(random.Random(2).getrandbits(8) for _ in range(1408 + 130))

        def script(link):
            link.challenge()
            link.expect(ctl_frame(4, [1, 0]))
            link.send([ACK])
            for part in (data[:1408], data[1408:]):
                req = link.expect(ctl_large(part))
                self.assertEqual(req.length, len(part) + 3)
                link.send([ACK])
            link.expect(ctl_frame(0xFF, b""))
            link.send([ACK])
        self.run_link(script, lambda c: c.download_memory(0, data))

    def test_gathered_upload(self):
        data = bytes(random.Random(3).getrandbits(8) for _ in range(1408 + 130))

        def script(link):
            link.challenge()
            link.expect(ctl_frame(5, [1, 0]))
            link.send([ACK])
            for part in (data[:1408], data[1408:]):
                link.send(ctl_large(part))
                link.expect([ACK])
            # The end: the empty gathered reply, the stop, the plain empty packet.
            link.send(ctl_large(b""))
            link.expect([REFUSED])
            link.send(ctl_frame(0xFF, b""))
            link.expect(ctl_frame(1, [1]))
            link.send(ctl_frame(0xFF, [2]))

        def call(c):
            return c.upload_memory(0), c.get_mode()
        self.assertEqual(self.run_link(script, call), (data, 2))

    def test_version_one_upload_stays_in_packets(self):
        data = bytes(range(100))

        def script(link):
            link.challenge()
            req = link.expect(ctl_frame(5, [1, 0]))
            self.assertEqual(req.version, 1)
            link.send([ACK], version=1)
            for part in (data[:64], data[64:], b""):
                link.send(ctl_frame(0xFF, part), version=1)
                link.expect([ACK])
        self.assertEqual(self.run_link(script, lambda c: c.upload_memory(0), version=1), data)

    def test_authorisation_renewed_before_a_command(self):
        def script(link):
            link.challenge()
            link.expect(ctl_frame(1, [1]))
            link.send(ctl_frame(0xFF, [2]))
            link.challenge()
            link.expect(ctl_frame(1, [1]))
            link.send(ctl_frame(0xFF, [3]))

        def call(c):
            first = c.get_mode()
            c.transport.auth_time -= plcprog.AUTH_RENEW + 1
            return first, c.get_mode()
        self.assertEqual(self.run_link(script, call), (2, 3))

    def test_command_line(self):
        link = FakeLink(self)

        def script(l):
            l.challenge(7, 9)
            req = l.expect(ctl_frame(8, [1]))
            self.assertEqual(req.key, 0x42)
            l.send(ctl_frame(0xFF, [55, 15, 52]))
        link.serve(script)
        env = dict(os.environ, PLC_TVCAN_CONSTANTS="7,9")
        r = subprocess.run([sys.executable, TOOL, "--tcp", "127.0.0.1:%d" % link.port, "--node", "1",
                            "--key", "0x42", "--timeout", "1", "version"],
                           capture_output=True, text=True, timeout=30, env=env)
        link.finish()
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "product 55 firmware 15.52"), r.stderr)


def stored(data, check=None, size=None):
    # A stored block: u32 check word (CRC-16 low; the CRC is held against a bit-at-a-time
    # reading in test_nvfiles), u32 size, data.
    crc = check if check is not None else nvfiles.crc16(data)
    return struct.pack("<II", crc, len(data) if size is None else size) + bytes(data)


class DatalogTableTest(unittest.TestCase):
    def test_json_description_builds_the_same_table(self):
        description = {"enable": "M1", "status": "R40", "groups": [
            {"folder": "DAY", "path": "A:\\LOGS", "period": 1, "unit": "minutes", "trigger": "M5",
             "status": "R42", "date_format": 11, "time_format": 1,
             "items": [{"reg": "R1", "type": "int", "name": "Level"}, {"reg": "R4", "type": "REAL", "name": "Flow"}]},
            {"folder": "HOUR", "period": 2, "unit": "seconds", "items": [{"reg": "M2", "type": "BIT"}]}]}
        groups = [plcprog.DatalogGroup("DAY", "A:\\LOGS", [plcprog.DatalogItem("R1", plcprog.LOG_INT, "Level"),
                                                           plcprog.DatalogItem("R4", plcprog.LOG_REAL, "Flow")],
                                       1, True, "M5", "R42", 11, 1),
                  plcprog.DatalogGroup("HOUR", "A:\\LOGS", [plcprog.DatalogItem("M2", plcprog.LOG_BIT, "M2")], 2,
                                       False)]
        self.assertEqual(plcprog.datalog_table(*plcprog.datalog_from_json(description)),
                         plcprog.datalog_table(groups, "M1", "R40"))
        for bad in ({"groups": []}, {"groups": [{"folder": "X", "unit": "hours", "items": []}]},
                    {"groups": [{"folder": "X", "items": [{"reg": "R1", "type": "FLOAT"}]}]}):
            with self.subTest(bad=bad):
                self.assertRaises(ValueError, plcprog.datalog_from_json, bad)

    def test_layout(self):
        items = [plcprog.DatalogItem("R1", plcprog.LOG_INT, "Level"),
                 plcprog.DatalogItem("M2", plcprog.LOG_BIT, "Pump")]
        groups = [plcprog.DatalogGroup("DAY", "A:\\LOGS", items, period=5, minutes=True, trigger="M5",
                                       status="R42", date_format=4, time_format=3),
                  plcprog.DatalogGroup("HOUR", "B:\\", items[:1], period=10, minutes=False)]
        t = plcprog.datalog_table(groups, enable="M1", status="R40")
        self.assertEqual(struct.unpack_from("<IIIIIHH", t),
                         (len(t), 0x444C4F47, 0, 0x3800, 0x8000 + 16 * 39, 0, 2))
        self.assertEqual(t[4:8], b"GOLD")
        second = 24 + 44 + 2 * 16
        strings = second + 44 + 16
        self.assertEqual(len(t), strings + len("DAYA:\\LOGSLevelPumpHOURB:\\Level"))

        def text(at, n):
            return t[strings + at:strings + at + n].decode()

        for rec, (folder, path, trigger, status, period, unit, date, time, names) in zip(
                (24, second), (("DAY", "A:\\LOGS", 0x3804, 0x8000 + 16 * 41, 5, 1, 4, 3, ["Level", "Pump"]),
                               ("HOUR", "B:\\", 0, 0, 10, 0, 11, 1, ["Level"]))):
            self.assertEqual(text(struct.unpack_from("<H", t, rec)[0], struct.unpack_from("<I", t, rec + 4)[0]),
                             folder)
            self.assertEqual(struct.unpack_from("<IIII", t, rec + 8), (trigger, status, period, unit))
            self.assertEqual(text(struct.unpack_from("<H", t, rec + 24)[0], struct.unpack_from("<H", t, rec + 28)[0]),
                             path)
            self.assertEqual((t[rec + 32], t[rec + 36]), (date, time))
            self.assertEqual(struct.unpack_from("<I", t, rec + 40)[0], len(names))
            for k, name in enumerate(names):
                ref, kind, at, n = struct.unpack_from("<IIII", t, rec + 44 + 16 * k)
                self.assertEqual((ref, kind, text(at, n)), ((0x8000, 0x3801)[k], items[k].type, name))

    def test_small_tables_fill_the_minimum(self):
        t = plcprog.datalog_table([])
        self.assertEqual(len(t), 84)
        self.assertEqual(struct.unpack_from("<IIIIIHH", t), (84, 0x444C4F47, 0, 0, 0, 0, 0))

    def test_refusals(self):
        item = plcprog.DatalogItem("R1", plcprog.LOG_INT, "V")
        for groups in ([plcprog.DatalogGroup("G", "A:\\", [item])] * 11,
                       [plcprog.DatalogGroup("G", "A:\\", [plcprog.DatalogItem("R1", 10, "V")])],
                       [plcprog.DatalogGroup("G", "A:\\", [plcprog.DatalogItem("R1", plcprog.LOG_TEXT, "V")] * 31)],
                       [plcprog.DatalogGroup("G", "A:\\", [item], date_format=256)]):
            with self.assertRaises(ValueError):
                plcprog.datalog_table(groups)
        # 30 texts: 12 + 480 bytes, the longest row.
        plcprog.datalog_table([plcprog.DatalogGroup("G", "A:\\", [plcprog.DatalogItem("R1", plcprog.LOG_TEXT, "V")] * 30)])


class StoredFileTest(unittest.TestCase):
    IMAGE = bytes([0x00, 0x38, 0x00, 0x00, 0x09, 0x00])

    def test_what_is_sent(self):
        image = self.IMAGE
        cases = (
            ("bare image", 0, image, image, False),
            ("stored program", 0, stored(image), image, True),
            ("upper half of the check word is ignored", 0,
             stored(image, 0xFFFF0000 | nvfiles.crc16(image)), image, True),
            ("empty stored block", 0, stored(b""), b"", True),
            ("identity image", 19, stored(bytes(116)), bytes(116), True),
            ("on-line change image", 26, stored(image), image, True),
            ("size field counts other bytes", 0, stored(image, size=5), stored(image, size=5),
             False),
            ("shorter than a header", 0, b"\x09\x00", b"\x09\x00", False),
            ("forces are never stored blocks", 2, stored(image), stored(image), False),
            ("nor is the security block", 4, stored(bytes(8)), stored(bytes(8)), False),
        )
        for name, mem_type, raw, sent, noted in cases:
            with self.subTest(name):
                data, note = plcprog.block_data(mem_type, raw, "f.pgm")
                self.assertEqual(data, sent)
                self.assertEqual(note is not None, noted)
                if noted:
                    self.assertIn("f.pgm", note)

    def test_damaged_stored_block_is_refused(self):
        raw = stored(self.IMAGE, check=nvfiles.crc16(self.IMAGE) ^ 1)
        with self.assertRaisesRegex(plcprog.StoredFileError, "--raw"):
            plcprog.block_data(0, raw, "f.pgm")


class ExplainModeTest(unittest.TestCase):
    def test_reasons(self):
        N = plcprog.NO_STOP
        cases = (
            ("program fault with its position", 2, 0, 0x0100, 2,
             ["0x0100", "stopped on a fault", "SR53-SR54 = 2"], ["also set"]),
            ("fault and a bit that does not block", 2, 0, 0x0140, 7,
             ["SR53-SR54 = 7", "also set", "0x0040", "I/O configuration"], []),
            ("invalid stored blocks", 1, 0, 0x0004, N, ["0x0004", "invalid"], ["SR53"]),
            ("a blocking bit without a name", 4, 0, 0x0800, N, ["0x0800", "error bit"], []),
            ("fault bit before any stop", 2, 0, 0x0100, N, ["no stop position"], []),
            ("mode 3 passes the error bits", 3, 0, 0x0100, 2,
             ["no bit that keeps", "also set", "0x0100"], []),
            ("no reason given", 2, 0, 0, N, ["SR4 = 0x0000 has no bit"], ["also set"]),
            ("no such mode", 9, 2, 0, N, ["no mode 9", "4 (logic held)"], ["SR4"]),
        )
        for name, wanted, mode, sr4, stop, present, absent in cases:
            with self.subTest(name):
                lines = plcprog.explain_mode(wanted, mode, sr4, stop)
                text = "\n".join(lines)
                self.assertTrue(lines[0].startswith("mode %d not taken" % wanted), lines[0])
                self.assertIn("in mode %d" % mode, lines[0])
                for part in present:
                    self.assertIn(part, text)
                for part in absent:
                    self.assertNotIn(part, text)


class CommandLineTest(PtyCase):
    def tool(self, *args, script=None):
        # A loaded machine may take seconds to start the client and to schedule the answers.
        self.fake.wait = 20.0
        cmd = [sys.executable, TOOL, "--port", self.path, "--timeout", "5"] + list(args)
        if script:
            self.fake.serve(script)
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        finally:
            if script:
                self.fake.finish()

    def test_commands(self):
        cases = (
            (["--node", "1", "version"], answer_one(8, [1], [55, 15, 52]),
             0, "product 55 firmware 15.52"),
            (["--node", "1", "get", "SR5"], answer_one(22, [1, 16, 0x40, 0x0C], [2, 0]), 0, "2"),
            (["--node", "1", "get", "M17"], answer_one(22, [1, 1, 0x10, 0x38], [1]), 0, "1"),
            (["--node", "1", "set", "R1", "0x1234"],
             answer_one(24, [1, 16, 0, 0x80, 0x34, 0x12], ACK), 0, ""),
            (["--node", "1", "mode", "2"], answer_one(2, [1, 2], REFUSED), 1, ""),
            (["--node", "1", "lock", "10000"], answer_one(25, [1, 1, 0x10, 0x27], ACK), 0, ""),
            (["--node", "1", "datagram", "create", "0", "7", "R1", "ESR1"],
             answer_one(32, [1, 0, 7, 0, 0, 8, 0, 0, 0, 1, 0, 0x30], [4]), 0, "4"),
            (["--node", "1", "datagram", "read", "4", "7"],
             answer_one(34, [1, 4, 7, 0], [1, 0, 2, 0]), 0, "1 2"),
            (["raw", "01 01 01 00", "--wait", "10", "--quiet", "2"],
             lambda ctl: (ctl.bytes(4), ctl.send([BAD])), 0, "0f"),
        )
        for args, script, code, out in cases:
            with self.subTest(args=args):
                r = self.tool(*args, script=script)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stdout.strip(), out)

    def test_node_asked_first_without_option(self):
        def script(ctl):
            answer_one(9, [255], [3])(ctl)
            answer_one(1, [3], [2])(ctl)
        r = self.tool("mode", script=script)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "2"), r.stderr)

    def test_file_transfers(self):
        block = bytes(range(100))
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.bin"), os.path.join(d, "out.bin")
            with open(src, "wb") as f:
                f.write(block)

            def down(ctl):
                answer_one(4, [1, 2], ACK)(ctl)
                assert take_data(ctl, [64, 36, 0]) == block

            def up(ctl):
                answer_one(5, [1, 2], ACK)(ctl)
                for part in (block[:64], block[64:], b""):
                    ctl.reply(part)
                    assert ctl.byte() == ACK
            self.assertEqual(self.tool("--node", "1", "download", "2", src, script=down)
                             .returncode, 0)
            r = self.tool("--node", "1", "upload", "2", dst, script=up)
            self.assertEqual((r.returncode, r.stdout.strip()), (0, "100"), r.stderr)
            with open(dst, "rb") as f:
                self.assertEqual(f.read(), block)

    def test_mode_change_is_read_back(self):
        sr4 = (1, 16, 0x30, 0x0C)
        sr53 = (1, 32, 0x40, 0x0F)

        def taken(ctl):
            answer_one(2, [1, 2], ACK)(ctl)
            answer_one(1, [1], [2])(ctl)

        def stopped(ctl):
            answer_one(2, [1, 2], ACK)(ctl)
            answer_one(1, [1], [0])(ctl)
            answer_one(22, sr4, [0x60, 0x01])(ctl)
            answer_one(22, sr53, [2, 0, 0, 0])(ctl)

        def register_write(ctl):
            answer_one(24, [1, 16, 0x40, 0x0C, 9, 0], ACK)(ctl)
            answer_one(1, [1], [0])(ctl)
            answer_one(22, sr4, [0, 0])(ctl)
            answer_one(22, sr53, [0xFF] * 4)(ctl)
        cases = (
            ("taken", ["mode", "2"], taken, 0, []),
            ("held in mode 0 by a program fault", ["mode", "2"], stopped, 1,
             ["mode 2 not taken", "mode 0 (idle)", "SR4 = 0x0160", "0x0100",
              "stopped on a fault", "SR53-SR54 = 2", "0x0040", "0x0020"]),
            ("a write of SR5 is a mode request", ["set", "SR5", "9"], register_write, 1,
             ["mode 9 not taken", "no mode 9"]),
            ("a broadcast is not read back", ["--node", "255", "mode", "2"],
             lambda ctl: (ctl.expect(2, [255, 2]), ctl.quiet()), 0, []),
        )
        for name, args, script, code, said in cases:
            with self.subTest(name):
                if args[0] != "--node":
                    args = ["--node", "1"] + args
                r = self.tool(*args, script=script)
                self.assertEqual(r.returncode, code, r.stderr)
                # The mode reached is printed only when it is the one asked for.
                self.assertEqual(r.stdout, "mode 2 (run)\n" if name == "taken" else "")
                for part in said:
                    self.assertIn(part, r.stderr)

    def test_stored_program_file_sends_its_image(self):
        image = struct.pack("<34H", *[66] * 33, 9) + b"\0\0"     # NOP66 x 33, END, pad
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ladder.pgm")
            with open(path, "wb") as f:
                f.write(stored(image))

            def down(expected):
                def script(ctl):
                    answer_one(1, [1], [0])(ctl)
                    answer_one(4, [1, 0], ACK)(ctl)
                    assert take_data(ctl, [64, len(expected) - 64, 0]) == expected
                return script

            def verify(ctl):
                answer_one(3, [1, 0], ACK)(ctl)
                assert take_data(ctl, [64, 6, 0]) == image
            r = self.tool("--node", "1", "download", "0", path, script=down(image))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("stored block", r.stderr)
            # Sent as it is, the header would be stored as the first program words: refused
            # before a byte goes out, for a verify too.
            for verb in ("download", "verify"):
                r = self.tool("--node", "1", verb, "0", path, "--raw",
                              script=lambda ctl: ctl.quiet())
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("--raw would send the header as data", r.stderr)
            r = self.tool("--node", "1", "verify", "0", path, script=verify)
            self.assertEqual((r.returncode, r.stdout.strip()), (0, "match"), r.stderr)

            with open(path, "wb") as f:
                f.write(stored(image, check=0x1234))
            r = self.tool("--node", "1", "download", "0", path, script=lambda ctl: ctl.quiet())
            self.assertEqual(r.returncode, 1)
            self.assertIn("damaged", r.stderr)

    def test_program_download_refuses_what_is_no_program(self):
        # Refused before a byte goes to the controller, with the reason; --raw sends anything.
        cases = (
            ("empty", b"", "empty"),
            ("program source", b"        CS S5\n        OUTPT M1\n        END\n", "is text"),
            ("stops before its END", struct.pack("<3H", 66, 0, 9), "stop at its word 1"),
            ("no END", struct.pack("<2H", 66, 66), "no END"),
            ("stored block of something else", stored(bytes(40)), "stop at its word 0"),
        )
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "f.bin")
            for name, content, said in cases:
                with self.subTest(name):
                    with open(path, "wb") as f:
                        f.write(content)
                    r = self.tool("--node", "1", "download", "0", path, script=lambda ctl: ctl.quiet())
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn("not a ladder program image", r.stderr)
                    self.assertIn(said, r.stderr)
            with open(path, "wb") as f:
                f.write(b"END\n")

            def down(ctl):
                answer_one(1, [1], [0])(ctl)
                answer_one(4, [1, 0], ACK)(ctl)
                assert take_data(ctl, [4, 0]) == b"END\n"
            r = self.tool("--node", "1", "download", "0", path, "--raw", script=down)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_program_download_asks_the_mode_first(self):
        # In run mode a program download would write over the program the scan runs: refused
        # with the reason before anything is sent. Other modes take it (mode 3 reads back while
        # the on-line change mode sends it to the change image); other blocks are not asked.
        image = struct.pack("<2H", 66, 9)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.bin")
            with open(path, "wb") as f:
                f.write(image)
            for mode, goes in ((0, True), (1, True), (2, False), (3, True), (4, True)):
                def script(ctl, mode=mode, goes=goes):
                    answer_one(1, [1], [mode])(ctl)
                    if goes:
                        answer_one(4, [1, 0], ACK)(ctl)
                        assert take_data(ctl, [4, 0]) == image
                    else:
                        ctl.quiet()
                with self.subTest(mode=mode):
                    r = self.tool("--node", "1", "download", "0", path, script=script)
                    self.assertEqual(r.returncode, 0 if goes else 1, r.stderr)
                    self.assertEqual("mode 0" in r.stderr, not goes, r.stderr)

            def table(ctl):
                answer_one(4, [1, 22], ACK)(ctl)
                assert take_data(ctl, [4, 0]) == image
            r = self.tool("--node", "1", "download", "22", path, script=table)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_register_widths(self):
        cases = (
            (["get", "SR176:32"], answer_one(22, [1, 32, 0xF0, 0x16], [1, 0, 1, 0]), 0, "65537"),
            (["get", "SR176", "32"], answer_one(22, [1, 32, 0xF0, 0x16], [1, 0, 1, 0]), 0, "65537"),
            (["get", "R1", "--signed"], answer_one(22, [1, 16, 0, 0x80], [0xFF, 0xFF]), 0, "-1"),
            (["set", "R1:32", "70000"],
             answer_one(24, [1, 32, 0, 0x80, 0x70, 0x11, 1, 0], ACK), 0, ""),
            (["set", "R1", "-2"], answer_one(24, [1, 16, 0, 0x80, 0xFE, 0xFF], ACK), 0, ""),
            (["set", "R3", "70000"], lambda ctl: ctl.quiet(), 1, "does not fit in 16 bits"),
            (["set", "R3", "-32769"], lambda ctl: ctl.quiet(), 1, "does not fit in 16 bits"),
            (["set", "M1", "2"], lambda ctl: ctl.quiet(), 1, "does not fit in 1 bits"),
            (["get", "R1:24"], answer_one(22, [1, 24, 0, 0x80], [1, 2, 3]), 0, "197121"),
            (["set", "M9:8", "255"], answer_one(24, [1, 8, 8, 0x38, 0xFF], ACK), 0, ""),
            # The controller moves one bit or whole bytes: any other width, or bytes from the
            # middle of one, would read or write bits other than those named.
            (["get", "R1:33"], lambda ctl: ctl.quiet(), 1, "give 1, 8, 16, 24 or 32 bits"),
            (["get", "R1:12"], lambda ctl: ctl.quiet(), 1, "R1: width 12: the controller moves"),
            (["set", "R1:12", "0x0ab"], lambda ctl: ctl.quiet(), 1, "give 1, 8, 16, 24 or 32"),
            (["set", "R1", "5", "7"], lambda ctl: ctl.quiet(), 1, "give 1, 8, 16, 24 or 32"),
            (["get", "M2:8"], lambda ctl: ctl.quiet(), 1, "from bit 1 of a byte"),
            (["set", "0x3801", "1", "16"], lambda ctl: ctl.quiet(), 1, "from bit 1 of a byte"),
        )
        for args, script, code, said in cases:
            with self.subTest(args=args):
                r = self.tool("--node", "1", *args, script=script)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(said, r.stdout.strip() if code == 0 else r.stderr)

    def test_missing_port_says_no_controller(self):
        r = subprocess.run([sys.executable, TOOL, "--port", "/nonexistent/tool-port", "version"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no controller is running", r.stderr)

    def test_refusals_say_why(self):
        cases = (
            (["download", "17", "FILE"], answer_one(4, [1, 17], REFUSED),
             ["refused it (0x09)", "no block of memory type 17"]),
            (["upload", "40", "FILE"], answer_one(5, [1, 40], REFUSED),
             ["no block of memory type 40"]),
            (["download", "2", "FILE"],
             lambda ctl: (answer_one(4, [1, 2], ACK)(ctl), take_data(ctl, [64], [REFUSED])),
             ["data at byte 0 of 100", "refused", "more data than memory type 2 holds"]),
            (["datagram", "read", "3", "7"], answer_one(34, [1, 3, 7, 0], REFUSED),
             ["no datagram in use"]),
            (["datagram", "create", "0", "7", "R1"], answer_one(32, [1, 0, 7, 0, 0, 8], [255]),
             ["all 64 datagrams"]),
            (["get", "0x10040000"], lambda ctl: (ctl.expect(22, [1, 16, 0, 0, 0, 0, 4, 0x10]),
                                                 ctl.send([BAD])),
             ["rejected it (0x0F"]),
            (["mode", "2"], answer_one(2, [1, 2], BUSY), ["busy", "another host"]),
        )
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "f.bin")
            with open(path, "wb") as f:
                f.write(bytes(100))
            for args, script, said in cases:
                with self.subTest(args=args):
                    args = [path if a == "FILE" else a for a in args]
                    r = self.tool("--node", "1", *args, script=script)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    for part in said:
                        self.assertIn(part, r.stderr)

    def test_reference_without_connection(self):
        r = subprocess.run([sys.executable, TOOL, "ref", "SR193"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), "268632064 0x10030000")
        r = subprocess.run([sys.executable, TOOL, "ref", "R0"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main()
