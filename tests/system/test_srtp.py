"""SRTP end to end: the controller serves SRTP on eth0; the client is tools/srtpclient.py from the
peer namespace. Every memory segment is written and read over SRTP and checked through the
programming client; logons and writes at each privilege level, and levels kept per connection.
With an IEC application loaded the segments map onto one of its variable blocks, and a write the
controller refuses (during an on-line change of the program) gets the error reply."""

import os
import struct
import sys
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import ieccode  # noqa: E402
import plcprog  # noqa: E402
import srtpclient  # noqa: E402

HOST = "198.18.30.10"
RUN = 2

# segment, first register as the programming client names it, word segment
SEGMENTS = (("R", "R1", True), ("AI", "AI1", True), ("AQ", "AQ1", True), ("I", "I1", False),
            ("Q", "Q1", False), ("T", "ET1", False), ("M", "EM1", False))


def configure(root):
    netlab.store_ethernet_config(root, [netlab.static_interface(HOST)])


class SrtpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, "198.18.30.1")
        cls.tool.set_mode(RUN)
        if not wait_for(lambda: ":18245" in cls.c.ns("ss -Hltn"), 15, 0.1):
            raise AssertionError("SRTP does not listen")

    def setUp(self):
        self.assertTrue(self.c.running(), self.c.stdout())

    def client(self, level=None):
        c = srtpclient.Client(sock=self.peer.connect(HOST, srtpclient.PORT))
        self.addCleanup(c.close)
        c.connect()
        if level is not None:
            self.assertEqual(c.set_privilege(level), level)
        return c

    def test_every_segment_written_and_read(self):
        c = self.client(level=3)
        for n, (segment, first, words) in enumerate(SEGMENTS):
            with self.subTest(segment):
                base = plcprog.reference(first)
                if words:
                    values = [0x1000 * (n + 1) + k for k in range(5)]
                    c.write_words(segment, 3, values)
                    got = [self.tool.get_plc_reg(base + 16 * (3 + k)) for k in range(5)]
                    self.assertEqual(got, values)
                    self.tool.set_plc_reg(base + 16 * 9, 0xABCD)
                    self.assertEqual(c.read_words(segment, 9, 1), [0xABCD])
                    self.assertEqual(c.read_words(segment, 3, 5), values)
                    continue
                # Bytes: element 2 is bits 17-24 of the segment.
                c.write(segment, 2, bytes([0xA5]), 1)
                got = [self.tool.get_plc_reg(base + 16 + k, 1) for k in range(8)]
                self.assertEqual(got, [(0xA5 >> k) & 1 for k in range(8)])
                self.assertEqual(c.read(segment, 2, 1), bytes([0xA5]))
                # Bits: five bits from bit 40 (the 41st element).
                c.write(segment, 40, bytes([0b10110]), 5, bits=True)
                got = [self.tool.get_plc_reg(base + 40 + k, 1) for k in range(5)]
                self.assertEqual(got, [0, 1, 1, 0, 1])
                self.tool.set_plc_reg(base + 44, 0, 1)
                self.assertEqual(c.read(segment, 40, 5, bits=True), bytes([0b00110]))

    def test_logon_at_each_privilege_level(self):
        for asked, level in ((1, 2), (2, 2), (3, 3), (4, 4), (255, 4), (9, 2)):
            with self.subTest(asked=asked):
                c = self.client()
                self.assertEqual(c.logon(1).code, srtpclient.ACK)
                self.assertEqual(c.service(srtpclient.PRIVILEGE, asked).privilege, level)
                self.assertEqual(c.service(srtpclient.SHORT_STATUS).privilege, level)
                self.tool.set_plc_reg("R200", 1)
                r = c.write_words("R", 199, [0x2222], check=False)
                self.assertEqual(r.code, srtpclient.ACK)
                self.assertEqual(self.tool.get_plc_reg("R200"), 0x2222)
                c.close()

    def test_a_write_at_the_initial_level_is_taken_and_levels_are_per_connection(self):
        high = self.client(level=4)
        low = self.client()
        self.tool.set_plc_reg("R300", 7)
        # A client that never asks for a level writes at the one its connection starts with.
        low.write_words("R", 299, [8])
        self.assertEqual(self.tool.get_plc_reg("R300"), 8)
        self.assertEqual(low.service(srtpclient.SHORT_STATUS).privilege, 2)
        self.assertEqual(high.service(srtpclient.SHORT_STATUS).privilege, 4)
        high.write_words("R", 299, [9])
        self.assertEqual(self.tool.get_plc_reg("R300"), 9)
        self.assertEqual(low.read_words("R", 299, 1), [9])

    def test_long_write_and_long_read(self):
        c = self.client(level=3)
        values = [(k * 37 + 11) & 0xFFFF for k in range(1000)]
        c.write_words("R", 1000, values)
        self.assertEqual(self.tool.get_plc_reg("R1001"), values[0])
        self.assertEqual(self.tool.get_plc_reg("R2000"), values[-1])
        self.assertEqual(c.read_words("R", 1000, 1000), values)

    def test_identification_status_and_limits(self):
        c = self.client()
        r = c.service(srtpclient.IDENT)
        self.assertEqual(r.data[:6], b"RJM520")
        self.assertEqual(r.status, 0)
        self.assertEqual(c.service(srtpclient.LONG_STATUS).data[:6], b"RJM520")
        self.assertEqual(c.service(srtpclient.FEATURES).data, bytes([10, 2] + [0] * 8))
        r = c.service(srtpclient.READ, 8, 49990, 10, check=False)
        self.assertTrue(r.refused)
        self.assertEqual(r.raw[42:44], bytes([5, 0xF4]))
        # A bare 40-byte segment gets the error reply.
        c.sock.sendall(bytes(40))
        self.assertEqual(c.receive().type, srtpclient.ERROR)
        self.assertEqual(struct.unpack("<H", c.read("R", 0, 1))[0], self.tool.get_plc_reg("R1"))


IEC_HOST = "198.18.31.10"
RUN_CHANGE = 3
# The block SRTP maps its segments onto: the variables w, AQ1 shows the application runs.
IEC_APP = """
.app SRTPAPP
.var INT ready = 7
.var INT w[1010]
.register AQ1 ready
.program main
    END
"""
IEC_BLOCK_WORDS = 1010


class SrtpIecTest(unittest.TestCase):
    """SRTP while the controller runs an IEC application: an on-line change of the program keeps
    every write out of the application's variables, and SRTP answers each such write with its
    error reply, as the Modbus server answers one with an exception. The variables keep their
    values, and once the change is over the same writes land."""

    @classmethod
    def setUpClass(cls):
        app = ieccode.parse(IEC_APP)
        w = app.vars["w"]
        cls.token = 0xC0000000 | ieccode.TOKEN_CLASS[w.seg] << 26 | w.index

        def configure(root):
            block = enetcfg.Srtp([IEC_BLOCK_WORDS, cls.token])
            netlab.store_ethernet_config(root, [netlab.static_interface(IEC_HOST, sections=[block])])

        netlab.start_controller(cls, configure, "198.18.31.1")
        cls.tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        cls.tool.set_mode(RUN)
        if not wait_for(lambda: cls.tool.get_plc_reg(plcprog.reference("AQ1")) == 7, 20):
            raise AssertionError("the IEC application does not run: " + cls.c.stdout())
        if not wait_for(lambda: ":18245" in cls.c.ns("ss -Hltn"), 15, 0.1):
            raise AssertionError("SRTP does not listen")

    def word(self, k):
        return self.tool.get_plc_reg(self.token + k, 16)

    def test_writes_during_an_online_change_get_the_error_reply(self):
        c = srtpclient.Client(sock=self.peer.connect(IEC_HOST, srtpclient.PORT))
        self.addCleanup(c.close)
        c.connect()
        c.write_words("R", 0, [0x1111, 0x2222])
        self.assertEqual([self.word(0), self.word(1)], [0x1111, 0x2222])

        self.tool.set_mode(RUN_CHANGE)
        self.addCleanup(self.tool.set_mode, RUN)
        self.assertEqual(self.tool.get_mode(), RUN_CHANGE)
        long = [(k * 41 + 3) & 0xFFFF for k in range(1000)]
        writes = {
            "words": lambda: c.write_words("R", 0, [0x3333], check=False),
            "in the header": lambda: c.write_in_header("AQ", 1, struct.pack("<H", 0x4444), 1, check=False),
            "bits": lambda: c.write("I", 0, b"\x01", 1, bits=True, check=False),
            "bytes": lambda: c.write("M", 2, b"\x55\x66", 2, check=False),
            "long": lambda: c.write_words("R", 2, long, check=False),
        }
        for what, write in writes.items():
            with self.subTest(what):
                self.assertEqual(write().type, srtpclient.ERROR)

        self.tool.set_mode(RUN)
        self.assertEqual(self.tool.get_mode(), RUN)
        self.assertEqual([self.word(k) for k in range(3)], [0x1111, 0x2222, 0])
        self.assertEqual(self.word(1001), 0)
        c.write_words("R", 2, long)
        self.assertEqual([self.word(2), self.word(1001)], [long[0], long[-1]])
        self.assertEqual(c.read_words("R", 0, 3), [0x1111, 0x2222, long[0]])


if __name__ == "__main__":
    unittest.main()
