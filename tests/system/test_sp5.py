"""The SP5 serial stack's slave side on a pseudo-terminal, driven by a Python master: file
transfer both ways with resumed transfers, names kept inside the runtime's directory, the
password, bounded block reads, the transport's fragments both ways, and bad frames refused
(CRC, address, length, a lost byte)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import tty
import unittest

from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import iecsp5  # noqa: E402
from iectool import crc32  # noqa: E402

TOOLS = os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools"))
ADDRESS = 7
PASSWORD = "s3cret"
WORK = "opt/zelmar"


class Sp5Test(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plc-sp5-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, WORK))
        master, slave = os.openpty()
        tty.setraw(master, termios.TCSANOW)
        tty.setraw(slave, termios.TCSANOW)
        self.addCleanup(os.close, master)
        # The slave end stays open here too: the line never hangs up under the program.
        self.addCleanup(os.close, slave)
        env = dict(os.environ, PLC_ROOT=self.root)
        self.proc = subprocess.Popen([os.path.join(TOOLS, "sp5slave"), os.ttyname(slave), str(ADDRESS), PASSWORD],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(self.stop)
        self.assertEqual(self.proc.stdout.readline().strip(), b"ready")
        self.fd = master
        self.m = iecsp5.Master(master, ADDRESS, timeout=2.0, password=PASSWORD)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def path(self, name):
        return os.path.join(self.root, WORK, name)

    def local(self, name):
        return os.path.join(self.root, name)

    def test_files_go_both_ways_and_interrupted_transfers_resume(self):
        content = bytes((k * 31 + 7) & 0xFF for k in range(5321))
        with open(self.local("out.bin"), "wb") as f:
            f.write(content)
        self.assertEqual(self.m.put(self.local("out.bin"), "plan.bin"), len(content))
        with open(self.path("plan.bin"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(self.m.get("plan.bin", self.local("in.bin")), len(content))
        with open(self.local("in.bin"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertFalse(os.path.exists(self.path("sp5ftr.tmp")))

        # A read interrupted after 2000 bytes: the slave's CRC over the master's length lets it
        # keep those and fetch the rest; a local copy that differs starts from 0.
        with open(self.local("part.bin"), "wb") as f:
            f.write(content[:2000])
        self.assertEqual(self.m.get("plan.bin", self.local("part.bin")), len(content) - 2000)
        with open(self.local("part.bin"), "rb") as f:
            self.assertEqual(f.read(), content)
        with open(self.local("bad.bin"), "wb") as f:
            f.write(b"x" * 100)
        self.assertEqual(self.m.get("plan.bin", self.local("bad.bin")), len(content))

        # A write interrupted after one block: the slave reports its partial copy, the master
        # goes on from there; an end whose size or CRC does not match leaves the target alone.
        new = bytes(reversed(content))
        self.m.prepare_write("plan.bin")
        self.m.write_block(0, new[:1000])
        self.assertEqual(self.m.prepare_write("plan.bin"), (1000, crc32(new[:1000])))
        with self.assertRaises(iecsp5.Refused) as e:
            self.m.end_write("plan.bin", 1000, crc32(new[:999]))
        self.assertEqual(e.exception.error, 2)
        with open(self.local("new.bin"), "wb") as f:
            f.write(new)
        self.assertEqual(self.m.put(self.local("new.bin"), "plan.bin"), len(new) - 1000)
        with open(self.path("plan.bin"), "rb") as f:
            self.assertEqual(f.read(), new)
        # A block that does not continue the partial copy is out of range.
        self.m.write_block(0, b"abc")
        with self.assertRaises(iecsp5.Refused) as e:
            self.m.write_block(10, b"def")
        self.assertEqual(e.exception.error, 3)

    def test_names_password_and_block_bounds(self):
        with open(self.path("a.txt"), "wb") as f:
            f.write(b"A" * 3000)
        outside = os.path.join(self.root, "secret.txt")
        with open(outside, "wb") as f:
            f.write(b"keep out")
        cases = [
            # (remote name, error of command 1 or None, what the read gives)
            ("a.txt", None, b"A" * 3000),
            ("sub/../a.txt", None, b"A" * 3000),       # taken as its last component
            ("../secret.txt", 4, None),
            ("/secret.txt", 4, None),
            ("/opt/zelmar/a.txt", None, b"A" * 3000),
            ("/opt/zelmar/../../secret.txt", 4, None),
            ("missing.txt", 4, None),
        ]
        for name, error, data in cases:
            if error:
                with self.assertRaises(iecsp5.Refused, msg=name) as e:
                    self.m.prepare_read(name)
                self.assertEqual(e.exception.error, error, name)
            else:
                size, _ = self.m.prepare_read(name)
                self.assertEqual(size, len(data), name)
        # Writes through a name that climbs out land inside the directory or are refused.
        self.m.prepare_write("x")
        self.m.write_block(0, b"payload")
        with self.assertRaises(iecsp5.Refused):
            self.m.end_write("/etc/evil", 7, crc32(b"payload"))
        self.m.end_write("up/../../../evil.txt", 7, crc32(b"payload"))
        self.assertTrue(os.path.exists(self.path("evil.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "evil.txt")))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"keep out")
        # A read of 65535 bytes gets what one answer holds, no more; past the end is refused.
        self.m.prepare_read("a.txt")
        self.assertEqual(len(self.m.read_block(0, 0xFFFF)), 1014)
        self.assertEqual(self.m.read_block(2990, 0xFFFF), b"A" * 10)
        with self.assertRaises(iecsp5.Refused) as e:
            self.m.read_block(3001, 10)
        self.assertEqual(e.exception.error, 3)
        # Every command asks for the password.
        wrong = iecsp5.Master(self.fd, ADDRESS, password="guess")
        wrong.seq, wrong.msg = 100, 100
        for command, name in ((1, "a.txt"), (2, "a.txt"), (5, None), (6, None)):
            with self.assertRaises(iecsp5.Refused) as e:
                wrong.ft(command, name, b"\0" * 8)
            self.assertEqual(e.exception.error, 1)
        # Truncated commands are out of range, unknown ones not served.
        with self.assertRaises(iecsp5.Refused) as e:
            self.m.ft(5, None, b"\0\0")
        self.assertEqual(e.exception.error, 3)
        with self.assertRaises(iecsp5.Refused) as e:
            self.m.ft(9, None)
        self.assertEqual(e.exception.error, 2)

    def test_transport_fragments_both_ways(self):
        for n in (1, 239, 240, 700, 1019):
            message = bytes((k * 13 + n) & 0xFF for k in range(n))
            self.assertEqual(self.m.request(message), b"echo:" + message, n)
        # Without 'S' requests the answer comes whole.
        q = iecsp5.Master(self.fd, ADDRESS, s_mode=False)
        q.seq, q.msg = 50, 50
        self.assertEqual(q.request(b"x" * 700), b"echo:" + b"x" * 700)
        # A fragment out of order is refused with 'p'; the next message goes through.
        h, _ = self.m.exchange("S", 9, 1, b"a" * 240)
        self.assertEqual(h[1], "A")
        h, _ = self.m.exchange("S", 9, 3 | 0x80, b"b" * 10)
        self.assertEqual(h[1], "p")
        self.assertEqual(self.m.request(b"again"), b"echo:again")

    def test_bad_frames_are_refused(self):
        line = self.m.line

        def answer(raw, timeout=1.0):
            line.write(raw)
            return line.read_frame(timeout)

        # A bad CRC: the head comes back with kind '?'.
        got = answer(iecsp5.frame(ADDRESS, "Q", 11, 1, 0, b"hello", crc=0x1234))
        self.assertIsNotNone(got)
        self.assertEqual(got[0][1], "?")
        self.assertEqual(got[0][5], 0)
        # Another address, an answer kind, a length above 1024: no answer at all.
        self.assertIsNone(answer(iecsp5.frame(ADDRESS + 1, "Q", 12, 1, 0, b"hello"), 0.5))
        self.assertIsNone(answer(iecsp5.frame(ADDRESS, "A", 13, 1, 0, b"hello"), 0.5))
        big = b"SP5" + iecsp5.head(ADDRESS, "Q", 14, 1, 0, 2000) + b"z" * 40
        self.assertIsNone(answer(big, 0.5))
        # A frame whose start was lost inside the data of a broken one is still taken.
        broken = iecsp5.frame(ADDRESS, "Q", 15, 2, 0, b"q" * 30)[:20]
        got = answer(broken + iecsp5.frame(ADDRESS, "Q", 16, 3, 0, b"found"))
        self.assertIsNotNone(got)
        self.assertEqual((got[0][2], got[1]), (16, b"echo:found"))
        # The same sequence number again: the answer repeats and the request is not served twice.
        self.m.prepare_write("dup.bin")
        self.m.write_block(0, b"one")
        request = b"F5\x06" + PASSWORD.encode().ljust(8, b"\0") + struct.pack(">IH", 3, 3) + b"two"
        raw = iecsp5.frame(ADDRESS, "Q", 77, 9, 0, request)
        first = answer(raw)
        again = answer(raw)
        self.assertEqual(first[1], b"F5\x06\x00")
        self.assertEqual(again[1], first[1])
        self.assertEqual(self.m.prepare_write("dup.bin"), (6, crc32(b"onetwo")))
        # Noise between frames does not disturb the next one.
        line.write(b"SSP\x00]]SP")
        self.assertEqual(self.m.request(b"after noise"), b"echo:after noise")
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    unittest.main()
