"""The programming protocol end to end: the real program with its serial programming port and
its USB device port each at one end of a pseudo-terminal pair, driven by the programming client
from the other end; what the controller stored is read back with the stored-file tool."""

import ctypes
import os
import random
import shutil
import struct
import sys
import tempfile
import time
import unittest

from plcsys import Controller, holds, serial_pair, wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import nvfiles  # noqa: E402
import plcprog  # noqa: E402
from plcprog import ACK, BAD, DATA, REFUSED, frame  # noqa: E402

NODE = 253              # a fresh controller's node id
PRODUCT = 55
PACKET_TIMEOUT = 0.5    # max(SR137, 500) ms on a fresh controller
HOLD_TIME = 5.0         # max(SR136, 5000) ms
USB_TOOL = "usb-tool"   # the host's end of the USB pair, in the scratch root
CABLE = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended"


def ladder_image(seed, size=2000):
    """A program that ends at its first word (opcode 9), so that it runs in run mode; the bytes
    after it are never executed and make each image distinct. The last word 0xFFFF says that
    no editor feature word follows."""
    rnd = random.Random(seed)
    return b"\x09\x00" + bytes(rnd.randrange(256) for _ in range(size - 4)) + b"\xff\xff"


PROGRAM = ladder_image(1)
IO_CONFIG = struct.pack("<HH", 0x00FF, 0) * 3
NET_CONFIG = bytes(6) + b"\x40" + bytes(27)
BLOCKS = ((plcprog.MEM_PROGRAM, PROGRAM), (plcprog.MEM_IO_CONFIG, IO_CONFIG),
          (plcprog.MEM_NET_CONFIG, NET_CONFIG))


def set_cable(root, reading):
    path = os.path.join(root, CABLE.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Replaced whole, so the controller never reads a half-written attribute.
    with open(path + ".new", "w") as f:
        f.write(reading)
    os.replace(path + ".new", path)


class CableReads:
    """Tells when the controller has read the cable attribute: a reading must have been seen
    before the next one replaces it, or the change between them never happened for it. Only a
    read opened after the replacement counts: one that was under way then may have read the old
    file."""

    IN_OPEN = 0x20
    IN_CLOSE_NOWRITE = 0x10
    _libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, root):
        self.root = root
        self.fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        directory = os.path.dirname(os.path.join(root, CABLE.lstrip("/")))
        if self._libc.inotify_add_watch(self.fd, directory.encode(), self.IN_OPEN | self.IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def close(self):
        os.close(self.fd)

    def _events(self):
        """The masks of the attribute's events queued so far."""
        masks = []
        while True:
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                return masks
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if name == os.path.basename(CABLE).encode():
                    masks.append(mask)

    def set(self, reading, timeout=30):
        """Replaces the reading; True once the controller has read it."""
        set_cable(self.root, reading)
        self._events()  # what happened up to the replacement, the test's own write too
        opened = False

        def read():
            nonlocal opened
            for mask in self._events():
                if mask & self.IN_OPEN:
                    opened = True
                elif mask & self.IN_CLOSE_NOWRITE and opened:
                    return True
            return False
        return wait_for(read, timeout, 0.01)


def stored_files(root):
    return {name: nvfiles.read_file(root, name)
            for name in (nvfiles.PROGRAM_FILE, nvfiles.CONFIG_FILE)}


def stored_program(root):
    try:
        return nvfiles.read_program(root)[2]
    except (OSError, nvfiles.NvFormatError):
        return None


def answers(tool, timeout=0.5):
    """True when the controller answers a version request on this link within `timeout`."""
    saved, tool.timeout = tool.timeout, timeout
    try:
        return tool.get_version().product == PRODUCT
    except plcprog.NoReply:
        return False
    finally:
        tool.timeout = saved


def exchange(tool, data, size, timeout=3.0):
    """Writes `data` and returns what comes back: `size` bytes, and whatever follows within a
    short quiet time, so that an answer longer than expected is seen too."""
    tool.link.reset()
    tool.link.write(data)
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < size and time.monotonic() < deadline:
        got += tool.transport.read(4096, deadline - time.monotonic())
    return got + tool.link.collect(0.1)


class ProgrammingCase(unittest.TestCase):
    def start(self, root=None, usb=False, cable=None):
        """A running controller and a client on its serial programming port."""
        def setup(r):
            if usb:
                p = serial_pair(os.path.join(r, "dev/ttyGS0"), os.path.join(r, USB_TOOL))
                self.addCleanup(p.wait, 5)
                self.addCleanup(p.kill)
            if cable is not None:
                set_cable(r, cable)

        c = Controller(root=root, setup=setup)
        self.addCleanup(c.close)
        self.assertTrue(wait_for(lambda: c.ping(0.3), 60, 0.02), c.stdout())
        return c, self.client(c.tool_port)

    def client(self, path, **kw):
        kw.setdefault("node", NODE)
        tool = plcprog.Client.serial(path, **kw)
        self.addCleanup(tool.close)
        return tool

    def assertStoredBlocks(self, root):
        check, size, image = nvfiles.read_program(root)
        self.assertEqual((image, size, check & 0xFFFF), (PROGRAM, len(PROGRAM), nvfiles.crc16(PROGRAM)))
        config = nvfiles.read_config(root)
        for name, data in (("io", IO_CONFIG), ("net", NET_CONFIG)):
            check, size, stored = config[name]
            self.assertEqual((stored, size, check & 0xFFFF), (data, len(data), nvfiles.crc16(data)), name)
        # The defaults hold the same I/O records; the erase before the download leaves 0xFFFF in
        # the check word's upper half, which tells the downloaded block from the default one.
        self.assertEqual(config["io"][0] >> 16, 0xFFFF)
        self.assertEqual(nvfiles.check(root), [])


class IdentityAndRegistersTest(ProgrammingCase):
    def test_identity_of_a_fresh_controller(self):
        c, tool = self.start()
        tool.node = None
        self.assertEqual(tool.get_local_id(), NODE)
        self.assertEqual(tool.get_version().product, PRODUCT)
        self.assertEqual(tool.get_mode(), 0)

    def test_every_register_region_reads_back_what_was_written(self):
        c, tool = self.start()
        # Mode 0 throughout: starting the I/O would clear K, Q, T, AQ and ET.
        cases = (
            ("IG256", 1, 1), ("QG1", 1, 1), ("S200", 1, 1), ("K17", 1, 1),
            ("AIG32", 16, 0x8001), ("AQG1", 16, 0x1234), ("SR10", 16, 0xBEEF), ("F128", 16, 0x0F0F),
            ("I2048", 1, 1), ("Q1", 1, 1), ("T1000", 1, 1), ("M2048", 1, 1),
            ("AI512", 16, 0x7FFF), ("AQ1", 16, 0xFFFF), ("R1", 16, 0x5A5A), ("R50240", 16, 0xA5A5),
            ("ET16384", 1, 1), ("EM1", 1, 1), ("ESR256", 16, 0x4321),
        )
        for name, width, value in cases:
            with self.subTest(name):
                ref = plcprog.reference(name)
                self.assertEqual(tool.get_plc_reg(ref, width), 0)
                tool.set_plc_reg(ref, value, width)
                self.assertEqual(tool.get_plc_reg(ref, width), value)
        for name, width, value in cases:
            with self.subTest(name, again=True):
                self.assertEqual(tool.get_plc_reg(plcprog.reference(name), width), value)

        # Wider and narrower views of the same bytes: words low word first, bytes bit 0 first.
        tool.set_plc_reg("R2", 0x89ABCDEF, 32)
        self.assertEqual((tool.get_plc_reg("R2"), tool.get_plc_reg("R3")), (0xCDEF, 0x89AB))
        tool.set_plc_reg("M9", 0x5A, 8)
        self.assertEqual([tool.get_plc_reg("M%d" % n, 1) for n in range(9, 17)],
                         [0x5A >> i & 1 for i in range(8)])
        tool.set_plc_reg("M10", 0, 1)
        self.assertEqual(tool.get_plc_reg("M9", 8), 0x58)

    def test_reference_forms_reach_the_same_register(self):
        c, tool = self.start()
        for name, form in (("AQG2", "u16"), ("R3000", "1776"), ("R10000", "1777"), ("R20", "u32")):
            with self.subTest(name):
                ref = plcprog.reference(name)
                tool.set_plc_reg(ref, 0x600D, form=form)
                self.assertEqual(tool.get_plc_reg(ref, form="u32"), 0x600D)

    def test_invalid_references_are_rejected(self):
        c, tool = self.start()
        for ref in (0x3FF, 0x10031010, 0x10040000):
            with self.subTest(hex(ref)), self.assertRaises(plcprog.Rejected):
                tool.get_plc_bytes(ref)
        self.assertEqual(tool.get_version().product, PRODUCT)

    def test_refused_register_write_is_reported_and_changes_nothing(self):
        # A write the register rules refuse is answered with the bad-reference byte, so the tool
        # learns that nothing was written.
        c, tool = self.start()
        for name, value in (("SR37", 99), ("SR5", 9), ("SR29", 0)):
            with self.subTest(name):
                before = tool.get_plc_reg(name)
                reply = tool.request(24, bytes([NODE, 16]) + plcprog.encode_reference(plcprog.reference(name))
                                     + struct.pack("<H", value))
                self.assertEqual(reply, 0x0F)
                self.assertEqual(tool.get_plc_reg(name), before)

    def test_datagrams(self):
        c, tool = self.start()
        words = [plcprog.datagram_word_address(n) for n in ("R1", "SR10", "ESR256")]
        key = 0x1234
        index = tool.datagram_create(words, key)
        self.assertEqual(index, 0)
        tool.datagram_write(index, key, [11, 22, 33])
        self.assertEqual([tool.get_plc_reg(n) for n in ("R1", "SR10", "ESR256")], [11, 22, 33])
        tool.set_plc_reg("R1", 44)
        self.assertEqual(tool.datagram_read(index, key), [44, 22, 33])

        refusals = (
            ("wrong key", lambda: tool.datagram_read(index, key + 1)),
            ("count differs", lambda: tool.datagram_write(index, key, [1, 2])),
            ("index 64", lambda: tool.datagram_delete(64, key)),
        )
        for name, call in refusals:
            with self.subTest(name), self.assertRaises(plcprog.Refused):
                call()
        self.assertEqual(tool.datagram_read(index, key), [44, 22, 33])
        self.assertEqual(tool.datagram_create([plcprog.datagram_word_address("R1")] * 31, key), 255)

        tool.datagram_delete(index, key)
        with self.assertRaises(plcprog.Refused):
            tool.datagram_read(index, key)

        # Life 30 is about three seconds without use; every read starts it again, so two reads
        # 1.8 s apart keep it past its life. The margins are wide: a loaded machine may hold this
        # process for a while between its sleep and its read.
        brief = tool.datagram_create(words, 7, life=30)
        time.sleep(1.8)
        self.assertEqual(tool.datagram_read(brief, 7), [44, 22, 33])
        time.sleep(1.8)
        self.assertEqual(tool.datagram_read(brief, 7), [44, 22, 33])

        def expired_after(seconds):
            time.sleep(seconds)
            try:
                tool.datagram_read(brief, 7)
                return False
            except plcprog.Refused:
                return True

        # A read that finds it alive starts its life again, and a loaded controller ages it in
        # fewer steps than the clock says: each try waits longer than the last.
        self.assertTrue(any(expired_after(seconds) for seconds in (3.6, 6, 12)))


class DownloadTest(ProgrammingCase):
    def test_blocks_download_verify_upload_and_survive_a_restart(self):
        root = tempfile.mkdtemp(prefix="plc-prog-")
        self.addCleanup(shutil.rmtree, root, True)
        c, tool = self.start(root)
        fresh = stored_files(root)

        tool.lock()
        for mem_type, data in BLOCKS:
            tool.download_memory(mem_type, data)
        # Under the comm lock the blocks wait for the unlock to be stored.
        self.assertEqual(stored_files(root), fresh)
        tool.unlock()
        # The unlock is answered before the save.
        self.assertTrue(wait_for(lambda: stored_program(root) == PROGRAM, 10))
        self.assertTrue(wait_for(lambda: nvfiles.check(root) == [], 5))
        self.assertStoredBlocks(root)

        for mem_type, data in BLOCKS:
            with self.subTest(mem_type):
                self.assertTrue(tool.verify_memory(mem_type, data))
                self.assertEqual(tool.upload_memory(mem_type), data)
                check, size = struct.unpack("<II", tool.upload_memory(mem_type, header=1))
                self.assertEqual((check & 0xFFFF, size), (nvfiles.crc16(data), len(data)))
        self.assertFalse(tool.verify_memory(plcprog.MEM_PROGRAM, PROGRAM[:1500] + b"\x00" + PROGRAM[1501:]))
        self.assertFalse(tool.verify_memory(plcprog.MEM_NET_CONFIG, NET_CONFIG[:-1] + b"\x01"))

        tool.set_mode(2)
        self.assertEqual(tool.get_mode(), 2)
        stored = stored_files(root)
        # A table downloaded in run mode is taken but not stored. (A program download would stop
        # the controller: its erase leaves the scan without a program.) The erase before the
        # download leaves 0xFFFF in the check word's upper half, where the stored table has 0.
        tool.download_memory(plcprog.MEM_MESSAGING, nvfiles.default_table())
        self.assertEqual(tool.upload_memory(plcprog.MEM_MESSAGING, header=1)[2:4], b"\xff\xff")
        self.assertEqual(tool.get_mode(), 2)
        self.assertEqual(stored_files(root), stored)
        version = tool.get_version()
        resets = tool.get_plc_reg("SR52")
        c.close()

        c, tool = self.start(root)
        self.assertEqual(tool.get_version(), version)
        # A restart without power-down is an unplanned reset: counted, and run mode when the
        # register file is whole.
        self.assertEqual(tool.get_plc_reg("SR52"), resets + 1)
        self.assertEqual(tool.get_mode(), 2)
        for mem_type, data in BLOCKS:
            with self.subTest(mem_type, restarted=True):
                self.assertEqual(tool.upload_memory(mem_type), data)
        self.assertStoredBlocks(root)

    def test_download_stopped_half_way_is_closed_at_the_packet_time_out(self):
        c, tool = self.start()
        tool.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        before = stored_files(c.root)

        self.assertEqual(tool.request(4, bytes([NODE, plcprog.MEM_PROGRAM])), ACK)
        for pos in range(0, 192, 64):
            self.assertEqual(tool.request(DATA, ladder_image(3)[pos:pos + 64]), ACK)
        stopped = time.monotonic()
        files = stored_files(c.root)
        # Nothing is stored before the time-out (asked only when this process was not held
        # past it by a loaded machine).
        if time.monotonic() - stopped < PACKET_TIMEOUT * 0.8:
            self.assertEqual(files, before)
        self.assertTrue(wait_for(lambda: stored_files(c.root) != before, 30, 0.01))
        self.assertGreater(time.monotonic() - stopped, PACKET_TIMEOUT - 0.05)

        # The half-written program fails its check, so the stored blocks are re-validated: each
        # is stored empty (size 0, check word 0), the controller stops and flags the program.
        self.assertEqual(tool.get_mode(), 0)
        self.assertTrue(tool.get_plc_reg("SR4") & 0x0004)
        self.assertEqual(nvfiles.read_program(c.root), (0, 0, b""))
        config = nvfiles.read_config(c.root)
        self.assertEqual((config["io"][:2], config["net"][:2]), ((0, 0), (0, 0)))
        self.assertTrue(nvfiles.read_registers(c.root)[3])
        self.assertEqual(tool.upload_memory(plcprog.MEM_PROGRAM), b"")

        # The security values were emptied as well, so a whole project is loaded again.
        for mem_type, data in BLOCKS + ((plcprog.MEM_SECURITY, bytes(nvfiles.SECURITY_SIZE)),):
            tool.download_memory(mem_type, data)
        self.assertStoredBlocks(c.root)


class TwoHostsTest(ProgrammingCase):
    def test_comm_lock_of_one_host_answers_the_other_busy(self):
        c, serial = self.start(usb=True)
        usb = self.client(c.path(USB_TOOL))
        before = stored_files(c.root)

        usb.lock()
        usb.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        requests = (
            ("version", serial.get_version),
            ("mode", serial.get_mode),
            ("register write", lambda: serial.set_plc_reg("R1", 7)),
            ("download", lambda: serial.download_memory(plcprog.MEM_PROGRAM, ladder_image(4))),
        )
        for name, request in requests:
            with self.subTest(name), self.assertRaises(plcprog.Busy):
                request()
        # The lock holder goes on (a verify would save the marked download: read it back).
        self.assertEqual(usb.upload_memory(plcprog.MEM_PROGRAM), PROGRAM)
        self.assertEqual(stored_files(c.root), before)

        usb.unlock()
        self.assertEqual(serial.get_version().product, PRODUCT)
        self.assertEqual(serial.get_plc_reg("R1"), 0)
        self.assertTrue(wait_for(lambda: stored_program(c.root) == PROGRAM, 10))
        self.assertEqual(serial.upload_memory(plcprog.MEM_PROGRAM), PROGRAM)

    def test_lock_of_a_silent_host_ends_after_the_hold_time(self):
        c, serial = self.start(usb=True)
        usb = self.client(c.path(USB_TOOL))
        usb.lock()
        locked = time.monotonic()

        def served():
            try:
                return serial.get_mode() == 0
            except plcprog.Busy:
                return False

        self.assertFalse(served())
        self.assertTrue(wait_for(served, HOLD_TIME + 30, 0.25))
        self.assertGreater(time.monotonic() - locked, HOLD_TIME - 0.5)
        # The released lock no longer defers saving.
        serial.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        self.assertEqual(stored_program(c.root), PROGRAM)

    def test_negotiated_packet_size_holds_for_one_transfer_of_the_serial_host(self):
        c, serial = self.start(usb=True)
        usb = self.client(c.path(USB_TOOL))
        serial.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        for name, tool, size in (("above 1024", serial, 2048), ("below 64", serial, 32),
                                 ("USB host", usb, 1024)):
            with self.subTest(name), self.assertRaises(plcprog.Refused):
                tool.negotiate(size)

        packets = []

        def record(index, packet):
            packets.append((len(packet.data), packet.long_form))
            return ACK

        def upload():
            packets.clear()
            self.assertEqual(serial.upload_memory(plcprog.MEM_PROGRAM, answer=record), PROGRAM)
            return list(packets)

        serial.negotiate(1024)
        self.assertEqual(upload(), [(1024, True), (976, True), (0, True)])
        # The empty long-form packet ended the negotiation.
        self.assertEqual(upload(), [(64, False)] * 31 + [(16, False), (0, False)])

    def test_usb_port_serves_downloads_and_follows_the_cable(self):
        # The first reading of the cable, '1', has nothing to compare with: the port stays open.
        c, serial = self.start(usb=True, cable="1")
        usb = self.client(c.path(USB_TOOL))
        usb.lock()
        for mem_type, data in BLOCKS:
            usb.download_memory(mem_type, data)
        usb.unlock()
        for mem_type, data in BLOCKS:
            with self.subTest(mem_type):
                self.assertTrue(usb.verify_memory(mem_type, data))
                self.assertEqual(usb.upload_memory(mem_type), data)
        self.assertTrue(wait_for(lambda: nvfiles.check(c.root) == [] and stored_program(c.root) == PROGRAM, 30))
        self.assertStoredBlocks(c.root)

        cable = CableReads(c.root)
        self.addCleanup(cable.close)
        device = c.path("/dev/ttyGS0")
        self.assertTrue(cable.set("0"))  # the host is back: reopened, still serving
        self.assertTrue(wait_for(lambda: answers(usb, 1.0), 30))
        self.assertTrue(cable.set("1"))  # cable pulled: the port is closed
        self.assertTrue(wait_for(lambda: not holds(c.proc, device), 30))
        self.assertFalse(answers(usb))
        self.assertEqual(serial.get_version().product, PRODUCT)
        self.assertTrue(cable.set("0"))
        self.assertTrue(wait_for(lambda: holds(c.proc, device), 30))
        self.assertTrue(wait_for(lambda: answers(usb, 1.0), 30))
        self.assertEqual(usb.upload_memory(plcprog.MEM_PROGRAM), PROGRAM)


UNSERVED_COMMANDS = (0, 6, 7, 13, 14, 15, 16, 17, 18, 21, 36, 37, 39, 200)


class MalformedInputTest(ProgrammingCase):
    """Each bad input gets the protocol's answer and leaves the link serving and the stored
    files as they were."""

    def setUp(self):
        self.c, self.tool = self.start()
        # A resend after 0x0F would hide a link left out of step.
        self.tool.retries = 0
        self.tool.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        self.version = self.tool.get_version()
        self.stored = stored_files(self.c.root)

    def assertStillServing(self):
        self.assertEqual(self.tool.get_version(), self.version)
        self.assertEqual(stored_files(self.c.root), self.stored)
        self.assertEqual(nvfiles.check(self.c.root), [])

    def test_bad_packets_get_the_protocol_answer(self):
        good = frame(8, [NODE])
        version = frame(DATA, self.version.raw)
        oversize = frame(0, bytes([NODE]) + bytes(1999), long_form=True)
        cases = (
            ("wrong checksum, then a good packet", [frame(8, [NODE], check=good[-1] + 1) + good],
             bytes([BAD]) + version),
            ("another maker's OEM code", [frame(8, [NODE], oem=5)], bytes([BAD])),
            ("long length form", [frame(8, [NODE], long_form=True)], version),
            ("pieces apart by less than the packet time-out", [good[:2], good[2:]], version),
            ("2000 data bytes, beyond the receive buffer", [oversize[:1000], oversize[1000:]],
             bytes([REFUSED])),
        ) + tuple(("command %d" % code, [frame(code, [NODE])], bytes([REFUSED]))
                  for code in UNSERVED_COMMANDS)
        for name, chunks, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.send_in_pieces(chunks, len(expected)), expected)
                self.assertStillServing()

    def send_in_pieces(self, chunks, size):
        """Sends the chunks less than the packet time-out apart and returns the answer. A loaded
        machine may hold this process between two pieces past the time-out, which splits the
        packet on the controller's side: such a try tells nothing and is made again."""
        for attempt in range(5):
            started = time.monotonic()
            for chunk in chunks[:-1]:
                self.assertEqual(self.tool.raw(chunk, PACKET_TIMEOUT / 5), b"")
            apart = time.monotonic() - started
            answer = exchange(self.tool, chunks[-1], size)
            if apart < PACKET_TIMEOUT * 0.8:
                return answer
            time.sleep(PACKET_TIMEOUT * 2)  # whatever was left of the split packet is dropped
            self.tool.link.reset()
        self.fail("the pieces never went out within the packet time-out")

    def test_truncated_packet_is_dropped_at_the_packet_time_out(self):
        self.assertEqual(self.tool.raw(frame(22, [NODE, 16, 0x00, 0x80])[:4], PACKET_TIMEOUT / 2), b"")
        time.sleep(PACKET_TIMEOUT)
        self.assertStillServing()

    def test_packets_for_other_nodes_get_no_answer(self):
        # No CAN network: a forwarded packet is never answered, and the channel is free again
        # when the forward's packet time-out ends.
        cases = (
            ("read forwarded to node 7", frame(8, [7])),
            ("write forwarded to node 7", frame(24, [7, 16, 0x00, 0x80, 1, 0])),
            ("broadcast of a command that has none", frame(1, [255])),
        )
        for name, packet in cases:
            with self.subTest(name):
                self.assertEqual(self.tool.raw(packet, PACKET_TIMEOUT / 2), b"")
                self.assertStillServing()
        self.assertEqual(self.tool.get_plc_reg("R1"), 0)

    def test_data_packet_with_a_bad_checksum_is_sent_again(self):
        self.assertEqual(self.tool.request(4, bytes([NODE, plcprog.MEM_PROGRAM])), ACK)
        for n, pos in enumerate(range(0, len(PROGRAM), 64)):
            part = PROGRAM[pos:pos + 64]
            if n == 3:
                # Other bytes under the right packet's checksum: refused and not stored.
                self.tool.link.reset()
                self.tool.link.write(frame(DATA, bytes(len(part)), check=frame(DATA, part)[-1]))
                self.assertEqual(self.tool.link.receive(2.0), BAD)
            self.assertEqual(self.tool.request(DATA, part), ACK)
        self.assertEqual(self.tool.request(DATA, b"", timeout=30), ACK)
        self.assertEqual(self.tool.upload_memory(plcprog.MEM_PROGRAM), PROGRAM)
        self.assertStillServing()


if __name__ == "__main__":
    unittest.main()
