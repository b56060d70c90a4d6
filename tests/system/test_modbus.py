"""The Modbus server end to end: two controllers in namespaces of their own, their interfaces
veths into a peer namespace where the clients run as a user's would (pymodbus, mbpoll, plain
sockets). The first controller serves Modbus TCP on eth0 and Modbus UDP on eth1 (port 502, one
write-inhibit bit); the second serves TCP on port 1502 of its eth1 only and runs a program with
16-bit references. Every value a client sees or writes is checked through the programming
client on the controller's serial port."""

import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import ladasm  # noqa: E402
import plcprog  # noqa: E402

C0_TCP = "198.18.0.10"      # first controller, eth0: TCP on 502
C0_UDP = "198.18.1.10"      # first controller, eth1: UDP on 502
C1_TCP = "198.18.3.10"      # second controller, eth1: TCP on 1502
C1_PORT = 1502
INHIBIT = "M100"            # the first controller's write-inhibit bit
RUN = 2
# With 16-bit references the extended windows of the coils are %M (from 3000) and %T (from 6000).
REF16_PROGRAM = ".refs 16\nEND\n"

READ_OP = {"coils": "read_coils", "inputs": "read_discrete_inputs",
           "holding": "read_holding_registers", "input_registers": "read_input_registers"}
MBPOLL_TYPE = {"coils": "0", "inputs": "1", "input_registers": "3", "holding": "4"}
WRITABLE = ("coils", "holding")

# One address inside each row of the register-mode map (a few values from there on) and the
# row's last address, with the register the controller must show there (32-bit references).
MAP_ROWS = (
    ("coils", 5, 3, "Q6"),
    ("coils", 2100, 3, "T53"),          # the %Q row goes on into %T
    ("coils", 2999, 1, "T952"),
    ("coils", 3010, 3, "EM11"),
    ("coils", 5999, 1, "EM3000"),
    ("coils", 6020, 3, "ET21"),
    ("coils", 8999, 1, "ET3000"),
    ("coils", 9003, 3, "QG4"),
    ("coils", 9255, 1, "QG256"),
    ("inputs", 7, 3, "I8"),
    ("inputs", 2047, 1, "I2048"),
    ("inputs", 3001, 3, "IG2"),
    ("inputs", 3255, 1, "IG256"),
    ("inputs", 4006, 1, "S7"),          # always on
    ("inputs", 4229, 3, "S230"),
    ("inputs", 4255, 1, "S256"),
    ("inputs", 5002, 3, "K3"),
    ("inputs", 5255, 1, "K256"),
    ("holding", 3, 3, "AQ4"),
    ("holding", 511, 1, "AQ512"),
    ("holding", 520, 3, "R9"),
    ("holding", 2999, 1, "R2488"),
    ("holding", 3020, 3, "R21"),
    ("holding", 5999, 1, "R3000"),
    ("holding", 6005, 3, "AQG6"),
    ("holding", 6031, 1, "AQG32"),
    ("holding", 15000, 3, "R5001"),
    ("holding", 20239, 1, "R10240"),
    ("input_registers", 9, 3, "AI10"),
    ("input_registers", 511, 1, "AI512"),
    ("input_registers", 3002, 3, "AIG3"),
    ("input_registers", 3031, 1, "AIG32"),
    ("input_registers", 4004, 1, "SR5"),
    ("input_registers", 4191, 1, "SR192"),
)
# The controller's own bits and registers are compared, not set.
COMPARED_ONLY = ("S7", "SR5", "SR192")

# Addresses past a row's end, or blocks that leave it: exception 2.
OUTSIDE = (
    ("read_coils", 9256, 1),
    ("read_discrete_inputs", 2048, 1), ("read_discrete_inputs", 3999, 1),
    ("read_discrete_inputs", 3256, 1), ("read_discrete_inputs", 4256, 1),
    ("read_discrete_inputs", 5256, 1),
    ("read_holding_registers", 511, 2), ("read_holding_registers", 2999, 2),
    ("read_holding_registers", 6032, 1), ("read_holding_registers", 9999, 1),
    ("read_holding_registers", 20240, 1),
    ("read_input_registers", 512, 1), ("read_input_registers", 3032, 1),
    ("read_input_registers", 3999, 1), ("read_input_registers", 4191, 2),
    ("read_input_registers", 4192, 1),
    ("write_registers", 2995, [0] * 10), ("write_register", 6032, 1), ("write_coil", 9256, True),
)
# Functions not served, and quantities of 0 or beyond what one frame carries.
REFUSED = (
    (["diagnostic", 0, 0], 1),
    (["read_holding_registers", 520, 0], 3),
    (["read_holding_registers", 520, 126], 3),
    (["read_input_registers", 0, 126], 3),
    (["read_coils", 0, 2001], 3),
    (["read_discrete_inputs", 0, 2001], 3),
    (["write_registers", 10000, [0] * 124], 3),
    (["write_coils", 0, [False] * 1969], 3),
)


def reg(name):
    return plcprog.reference(name)


def is_word(kind):
    return kind in ("holding", "input_registers")


def refs_of(kind, name, count):
    step = 16 if is_word(kind) else 1
    return [reg(name) + step * i for i in range(count)]


def row_values(kind, row, count, salt):
    """Distinct values per row and salt; bits alternate along the row and flip with an odd
    change of the salt."""
    if is_word(kind):
        return [(salt * 1000 + row * 10 + i + 1) % 30000 + 1 for i in range(count)]
    return [(salt + row + i) % 2 for i in range(count)]


def modbus_interface(address, transport=0, port=502, inhibit=0):
    section = enetcfg.Modbus(transport=transport, port=port, write_inhibit=inhibit, with_port=True)
    return netlab.static_interface(address, sections=[section])


def configure_first(root):
    inhibit = reg(INHIBIT)
    netlab.store_ethernet_config(root, [modbus_interface(C0_TCP, 0, 502, inhibit),
                                        modbus_interface(C0_UDP, 1, 502, inhibit)])


def second_interfaces(transport=0, port=C1_PORT):
    """The second controller's configuration: Modbus off on eth0, on at `port` on eth1."""
    eth0 = netlab.static_interface("198.18.2.10", options=enetcfg.OPT_MODBUS_OFF)
    return [eth0, modbus_interface(C1_TCP, transport, port)]


def configure_second(root):
    netlab.store_ethernet_config(root, second_interfaces())


# ---- frames --------------------------------------------------------------------------------

def frame(tid, body, unit=1, protocol=0, length=None):
    """MBAP header and PDU; `length` overrides the MBAP length (unit id and PDU)."""
    n = len(body) + 1 if length is None else length
    return struct.pack(">HHHB", tid, protocol, n, unit) + bytes(body)


def pdu(function, *words, tail=b""):
    return bytes([function]) + struct.pack(">%dH" % len(words), *words) + bytes(tail)


def write_regs_pdu(address, values, byte_count=None):
    data = struct.pack(">%dH" % len(values), *values)
    return pdu(16, address, len(values), tail=bytes([len(data) if byte_count is None else byte_count]) + data)


def write_coils_pdu(address, bits):
    packed = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        packed[i // 8] |= (1 if b else 0) << (i % 8)
    return pdu(15, address, len(bits), tail=bytes([len(packed)]) + packed)


def exception(function, code):
    return bytes([function | 0x80, code])


class Raw:
    """A Modbus client on a plain socket of the peer namespace: any bytes out, replies split
    by their MBAP length (TCP) or datagram (UDP)."""

    def __init__(self, peer, host, port=502, udp=False):
        self.udp = udp
        self.address = (host, port)
        if udp:
            self.sock = peer.open_socket(socket.SOCK_DGRAM)
            self.sock.connect(self.address)
        else:
            self.sock = peer.connect(host, port)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.settimeout(5.0)
        self.sock.sendall(data)

    def reply(self, timeout=3.0):
        """(tid, protocol, unit, pdu) of the next reply, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            if self.udp and self.buf:
                data, self.buf = self.buf, b""
                return self._split(data)
            if not self.udp and len(self.buf) >= 6:
                n = 6 + struct.unpack_from(">H", self.buf, 4)[0]
                if len(self.buf) >= n:
                    data, self.buf = self.buf[:n], self.buf[n:]
                    return self._split(data)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buf += chunk

    @staticmethod
    def _split(data):
        tid, protocol, length, unit = struct.unpack_from(">HHHB", data)
        if length != len(data) - 6:
            raise AssertionError("reply length %d for %d bytes" % (length, len(data) - 6))
        return tid, protocol, unit, data[7:]

    def transact(self, tid, request_pdu, unit=1, timeout=3.0):
        self.send(frame(tid, request_pdu, unit))
        return self.reply(timeout)


def answers(peer, host, port=502, udp=False):
    """True when a Modbus server answers function 7 there."""
    try:
        c = Raw(peer, host, port, udp)
    except OSError:
        return False
    try:
        r = c.transact(1, pdu(7), timeout=0.5)
        return r is not None and r[3] == bytes([7, 0])
    except OSError:
        return False
    finally:
        c.close()


def mbpoll(peer, host, kind, address, count=1, values=None, port=502):
    """One mbpoll run with 0-based addresses: (0, values) of a read, else (return code,
    what it printed)."""
    argv = ["mbpoll", "-m", "tcp", "-1", "-0", "-o", "2", "-p", str(port), "-t", MBPOLL_TYPE[kind],
            "-r", str(address)]
    if values is None:
        argv += ["-c", str(count), host]
    else:
        argv += [host, "--", *(str(int(v)) for v in values)]
    r = peer.run(argv, check=False)
    if values is not None or r.returncode != 0:
        return r.returncode, r.stdout + r.stderr
    got = {int(a): int(v) for a, v in re.findall(r"^\[(\d+)\]:\s+(-?\d+)", r.stdout, re.M)}
    return 0, [got.get(address + i) for i in range(count)]


def holding_register(address):
    """The %R register of a holding address from 10000 on."""
    return "R%d" % (address - 9999)


def client_rounds(c, k, holding, coil, seconds):
    """Client k's round of requests for `seconds`: writes a sequence into eight holding
    registers (and one more) and eight coils of its own, reads each back at once, and checks
    that every reply carries the request's transaction id, unit id and the values written.
    (rounds done, last values written, errors)."""
    tid, done, last = 0, 0, None
    errors = []

    def check(request, reply_pdu):
        nonlocal tid
        tid = (tid + 1) & 0xFFFF
        got = c.transact(tid, request, unit=k + 1, timeout=5.0)
        if got is None:
            errors.append(("no reply", tid))
            return False
        if got[:3] != (tid, 0, k + 1) or got[3] != reply_pdu:
            errors.append(("reply", tid, got, reply_pdu))
            return False
        return True

    end = time.monotonic() + seconds
    seq = 0
    while time.monotonic() < end and not errors:
        seq += 1
        words = [k << 11 | (seq * 8 + j) & 0x7FF for j in range(8)]
        bits = [(seq * 37 + k) >> j & 1 for j in range(8)]
        single = seq & 0x7FFF
        if (check(write_regs_pdu(holding, words), pdu(16, holding, 8))
                and check(pdu(3, holding, 8), bytes([3, 16]) + struct.pack(">8H", *words))
                and check(write_coils_pdu(coil, bits), pdu(15, coil, 8))
                and check(pdu(1, coil, 8), bytes([1, 1, sum(b << j for j, b in enumerate(bits))]))
                and check(pdu(6, holding + 8, single), pdu(6, holding + 8, single))
                and check(pdu(4, 4004, 1), bytes([4, 2, 0, RUN]))):
            done += 1
            last = (words, bits, single)
    return done, last, errors


class ModbusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)
        # Both start before either is waited for.
        cls.c0 = netlab.NetController(cls.peer, "c0", setup=configure_first)
        cls.addClassCleanup(cls.c0.close)
        cls.c1 = netlab.NetController(cls.peer, "c1", setup=configure_second)
        cls.addClassCleanup(cls.c1.close)
        cls.peer.run(f"ip addr add 198.18.0.1/24 dev {cls.c0.peer_if('eth0')}")
        cls.peer.run(f"ip addr add 198.18.1.1/24 dev {cls.c0.peer_if('eth1')}")
        cls.peer.run(f"ip addr add 198.18.3.1/24 dev {cls.c1.peer_if('eth1')}")
        for c in (cls.c0, cls.c1):
            if not wait_for(c.ping, 15, 0.05):
                raise RuntimeError("controller does not answer: " + c.stdout())
        cls.tool0 = plcprog.Client.serial(cls.c0.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.tool0.close)
        cls.tool1 = plcprog.Client.serial(cls.c1.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.tool1.close)
        cls.tool1.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(REF16_PROGRAM))
        # Modbus serves in run mode only: nothing listens before.
        cls.assert_not_served()
        cls.tool0.set_mode(RUN)
        cls.tool1.set_mode(RUN)
        cls.wait_served()

    @classmethod
    def wait_served(cls):
        for host, port, udp in ((C0_TCP, 502, False), (C0_UDP, 502, True), (C1_TCP, C1_PORT, False)):
            if not wait_for(lambda: answers(cls.peer, host, port, udp), 15, 0.1):
                raise AssertionError(f"no Modbus server at {host}:{port}")

    @classmethod
    def assert_not_served(cls):
        for c in (cls.c0, cls.c1):
            # Once the programming link listens the configuration has been applied.
            wait_for(lambda: ":18501" in c.ns("ss -Hltn"), 10)
            listening = c.ns("ss -Hltun")
            if re.search(r":(502|1502)\s", listening):
                raise AssertionError("Modbus port open outside run mode:\n" + listening)

    def setUp(self):
        for c in (self.c0, self.c1):
            self.assertTrue(c.running(), c.stdout())

    def tearDown(self):
        for c in (self.c0, self.c1):
            self.assertTrue(c.running(), c.stdout())

    def raw(self, host=C0_TCP, port=502, udp=False):
        c = Raw(self.peer, host, port, udp)
        self.addCleanup(c.close)
        return c

    # -- the programming client's view --

    def tool_set(self, kind, refs, values, tool=None):
        for ref, v in zip(refs, values):
            (tool or self.tool0).set_plc_reg(ref, int(v), 16 if is_word(kind) else 1)

    def tool_get(self, kind, refs, tool=None):
        return [(tool or self.tool0).get_plc_reg(ref, 16 if is_word(kind) else 1) for ref in refs]

    def prepare_reads(self, salt):
        """Sets every named row through the programming client; returns what Modbus must read."""
        expected = []
        for n, (kind, address, count, name) in enumerate(MAP_ROWS):
            refs = refs_of(kind, name, count)
            if name in COMPARED_ONLY:
                values = self.tool_get(kind, refs)
            else:
                values = row_values(kind, n, count, salt)
                self.tool_set(kind, refs, values)
            expected.append(values)
        return expected

    # -- tests --

    def test_address_map_read_and_written_with_pymodbus_over_tcp_and_udp(self):
        for salt, (host, udp) in enumerate(((C0_TCP, False), (C0_UDP, True)), 1):
            with self.subTest(udp=udp):
                expected = self.prepare_reads(salt)
                ops = [[READ_OP[kind], address, count] for kind, address, count, _ in MAP_ROWS]
                writes = []
                for n, (kind, address, count, name) in enumerate(MAP_ROWS):
                    if kind not in WRITABLE:
                        continue
                    values = row_values(kind, n, count, salt + 11)
                    single = ("write_coil" if kind == "coils" else "write_register")
                    multiple = ("write_coils" if kind == "coils" else "write_registers")
                    if count == 1:
                        ops.append([single, address, bool(values[0]) if kind == "coils" else values[0]])
                    else:
                        ops.append([multiple, address, [bool(v) for v in values] if kind == "coils" else values])
                    writes.append((kind, address, count, name, values))
                results = netlab.pymodbus(self.peer, host, ops, udp=udp)

                for (kind, address, count, name), want, got in zip(MAP_ROWS, expected, results):
                    field = "registers" if is_word(kind) else "bits"
                    self.assertEqual(got, {field: want}, f"{kind} {address} ({name})")
                self.assertEqual(self.tool_get("input_registers", [reg("SR5")]), [RUN])
                for (kind, address, count, name, values), got in zip(writes, results[len(MAP_ROWS):]):
                    self.assertIn("written", got, f"{kind} {address} ({name}): {got}")
                    self.assertEqual(got["written"][0], address)
                    self.assertEqual(self.tool_get(kind, refs_of(kind, name, count)), values,
                                     f"{kind} {address} ({name})")

    def test_address_map_read_and_written_with_mbpoll(self):
        expected = self.prepare_reads(3)
        for n, ((kind, address, count, name), want) in enumerate(zip(MAP_ROWS, expected)):
            rc, got = mbpoll(self.peer, C0_TCP, kind, address, count)
            self.assertEqual((rc, got), (0, want), f"{kind} {address} ({name})")
            if kind in WRITABLE:
                values = row_values(kind, n, count, 14)
                rc, out = mbpoll(self.peer, C0_TCP, kind, address, values=values)
                self.assertEqual(rc, 0, out)
                self.assertEqual(self.tool_get(kind, refs_of(kind, name, count)), values,
                                 f"{kind} {address} ({name})")
        # Exception 2 reaches mbpoll as a failed read.
        rc, out = mbpoll(self.peer, C0_TCP, "inputs", 3999)
        self.assertNotEqual(rc, 0)
        self.assertRegex(out, re.compile("illegal data address", re.I))

    def test_exceptions_over_tcp_and_udp(self):
        ops = [op for op, _ in REFUSED] + [list(o) for o in OUTSIDE]
        want = [code for _, code in REFUSED] + [2] * len(OUTSIDE)
        # Where the refused writes of zeros would land.
        guard = refs_of("holding", "R2484", 10) + refs_of("holding", "R50", 2)
        guard_bits = refs_of("coils", "Q1", 8)
        for host, udp in ((C0_TCP, False), (C0_UDP, True)):
            with self.subTest(udp=udp):
                self.tool_set("holding", guard, range(1, 13))
                self.tool_set("coils", guard_bits, [1] * 8)
                results = netlab.pymodbus(self.peer, host, ops, udp=udp)
                for op, code, got in zip(ops, want, results):
                    self.assertEqual(got.get("exception"), code, f"{op[:2]}: {got}")
                self.assertEqual(self.tool_get("holding", guard), list(range(1, 13)))
                self.assertEqual(self.tool_get("coils", guard_bits), [1] * 8)

    def test_write_inhibit_bit_refuses_writes_not_reads(self):
        self.tool_set("holding", refs_of("holding", "R101", 2), [11, 12])
        self.tool_set("coils", [reg("QG11")], [0])
        self.tool0.set_plc_reg(reg(INHIBIT), 1, 1)
        self.addCleanup(self.tool0.set_plc_reg, reg(INHIBIT), 0, 1)
        writes = [["write_register", 612, 99], ["write_registers", 612, [98, 97]],
                  ["write_coil", 9010, True], ["write_coils", 9010, [True, True]]]
        for host, udp in ((C0_TCP, False), (C0_UDP, True)):
            with self.subTest(udp=udp):
                results = netlab.pymodbus(self.peer, host, writes + [["read_holding_registers", 612, 2]], udp=udp)
                self.assertEqual([r.get("exception") for r in results[:4]], [1] * 4, results)
                self.assertEqual(results[4], {"registers": [11, 12]})
                self.assertEqual(self.tool_get("holding", refs_of("holding", "R101", 2)), [11, 12])
                self.assertEqual(self.tool_get("coils", [reg("QG11")]), [0])
        self.tool0.set_plc_reg(reg(INHIBIT), 0, 1)
        results = netlab.pymodbus(self.peer, C0_TCP, writes[1:2] + writes[3:4])
        self.assertTrue(all("written" in r for r in results), results)
        self.assertEqual(self.tool_get("holding", refs_of("holding", "R101", 2)), [98, 97])
        self.assertEqual(self.tool_get("coils", refs_of("coils", "QG11", 2)), [1, 1])

    def test_second_controller_serves_its_own_port_and_data(self):
        # Each controller's R1 (holding 512) gets its own value through its own server.
        self.assertEqual(netlab.pymodbus(self.peer, C1_TCP, [["write_register", 512, 1111]], port=C1_PORT),
                         [{"written": [512, 1111]}])
        self.assertEqual(netlab.pymodbus(self.peer, C0_TCP, [["write_register", 512, 2222]]),
                         [{"written": [512, 2222]}])
        self.assertEqual(self.tool1.get_plc_reg("R1"), 1111)
        self.assertEqual(self.tool0.get_plc_reg("R1"), 2222)
        self.assertEqual(netlab.pymodbus(self.peer, C1_TCP, [["read_holding_registers", 512, 1]], port=C1_PORT),
                         [{"registers": [1111]}])

        # The second controller runs 16-bit references: its coil windows name %M and %T, and
        # %Q ends at 2047.
        results = netlab.pymodbus(self.peer, C1_TCP, [["write_coils", 3000, [True, False, True]],
                                                      ["write_coil", 6001, True],
                                                      ["read_coils", 2048, 1]], port=C1_PORT)
        self.assertEqual(results[:2], [{"written": [3000, 3]}, {"written": [6001, 1]}])
        self.assertEqual(results[2].get("exception"), 2, results)
        self.assertEqual(self.tool_get("coils", refs_of("coils", "M1", 3), self.tool1), [1, 0, 1])
        self.assertEqual(self.tool_get("coils", [reg("T2")], self.tool1), [1])
        self.assertEqual(self.tool_get("coils", refs_of("coils", "M1", 3)), [0, 0, 0])

        # Each server listens where it was configured and nowhere else.
        for host, port in ((C1_TCP, 502), (C0_UDP, 502)):
            with self.assertRaises(ConnectionRefusedError, msg=f"{host}:{port}"):
                self.peer.connect(host, port).close()
        self.assertNotRegex(self.c1.ns("ss -Hltun"), r":502\s")

    def test_leaving_run_mode_closes_port_and_connections(self):
        c = self.raw(C1_TCP, C1_PORT)
        self.assertEqual(c.transact(1, pdu(7)), (1, 0, 1, bytes([7, 0])))
        self.assertTrue(answers(self.peer, C0_UDP, udp=True))
        self.addCleanup(self.wait_served)
        for tool in (self.tool0, self.tool1):
            tool.set_mode(0)
            self.addCleanup(tool.set_mode, RUN)
        with self.assertRaises(ConnectionError):
            c.reply(timeout=5.0)
        self.assertTrue(wait_for(lambda: not answers(self.peer, C1_TCP, C1_PORT), 5, 0.1))
        with self.assertRaises(ConnectionRefusedError):
            self.peer.connect(C1_TCP, C1_PORT).close()
        self.assertTrue(wait_for(lambda: not answers(self.peer, C0_UDP, udp=True), 5, 0.1))
        for tool in (self.tool0, self.tool1):
            tool.set_mode(RUN)
        self.wait_served()

    def hammer(self, clients, holding, coil, seconds):
        """Runs `client_rounds` for every client at once; checks that each client's last
        writes are what the programming client reads."""
        results = [None] * len(clients)

        def work(k, c):
            results[k] = client_rounds(c, k, holding + 16 * k, coil + 8 * k, seconds)

        threads = [threading.Thread(target=work, args=(k, c)) for k, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 20)
        self.assertFalse(any(t.is_alive() for t in threads))
        for k, (done, last, errors) in enumerate(results):
            self.assertEqual(errors, [], f"client {k}")
            self.assertGreater(done, 5, f"client {k} was hardly served")
            words, bits, single = last
            first = holding_register(holding + 16 * k)
            self.assertEqual(self.tool_get("holding", refs_of("holding", first, 9)), words + [single], k)
            self.assertEqual(self.tool_get("coils", refs_of("coils", "Q%d" % (coil + 8 * k + 1), 8)), bits, k)

    def test_new_configuration_moves_the_server(self):
        kept = self.raw(C1_TCP, C1_PORT)
        self.assertEqual(kept.transact(1, pdu(7)), (1, 0, 1, bytes([7, 0])))

        def configure(transport, port):
            config = enetcfg.io_config_with_ethernet(second_interfaces(transport, port))
            self.tool1.download_memory(plcprog.MEM_IO_CONFIG, config)

        self.addCleanup(self.wait_served)
        self.addCleanup(configure, 0, C1_PORT)
        # Downloaded in run mode, each configuration restarts the server on its transport and
        # port; the connections of the old server are closed.
        old = (0, C1_PORT)
        for transport, port in ((1, C1_PORT), (0, 1503), (0, C1_PORT)):
            configure(transport, port)
            self.assertTrue(wait_for(lambda: answers(self.peer, C1_TCP, port, transport != 0), 10, 0.1),
                            (transport, port))
            self.assertFalse(answers(self.peer, C1_TCP, old[1], old[0] != 0), old)
            if old == (0, C1_PORT):
                with self.assertRaises(ConnectionError):
                    kept.reply(timeout=5.0)
            old = (transport, port)

    def test_sixteen_clients_hammering_at_once(self):
        before = [self.tool0.get_plc_reg("SR%d" % n) for n in (6, 7, 8)]
        self.hammer([self.raw() for _ in range(16)], 11000, 64, 3.0)   # R1001 on, Q65 on
        after = [self.tool0.get_plc_reg("SR%d" % n) for n in (6, 7, 8)]
        for average, minimum, maximum in (before, after):
            self.assertLessEqual(minimum, average)
            self.assertLessEqual(average, maximum)
            # Counted in 0.1 ms. No pass waits for a client; on a loaded machine a pass may still
            # be held up for a while, so only a pass stuck for seconds fails.
            self.assertLess(maximum, 30000)
        self.assertTrue(self.c0.ping())

    def test_udp_replies_go_to_their_senders(self):
        # One socket serves every sender: each reply must reach the datagram's own sender.
        self.hammer([self.raw(C0_UDP, udp=True) for _ in range(16)], 11300, 192, 1.5)  # R1301 on, Q193 on

    def test_largest_blocks(self):
        words = [(7 * i + 1) & 0xFFFF for i in range(123)]
        bits = [(i * 5 // 3) & 1 for i in range(1968)]
        writes = [["write_registers", 15000, words], ["write_coils", 3000, [bool(b) for b in bits]]]
        reads = [["read_holding_registers", 15000, 125], ["read_coils", 3000, 2000]]
        tail = self.tool_get("holding", refs_of("holding", "R5124", 2))
        tail_bits = self.tool_get("coils", refs_of("coils", "EM1969", 32))
        # Written over TCP, read over UDP, and the other way round: one register image.
        for write_host, write_udp, read_host, read_udp in ((C0_TCP, False, C0_UDP, True),
                                                         (C0_UDP, True, C0_TCP, False)):
            with self.subTest(write_udp=write_udp):
                words = [(w + 1) & 0xFFFF for w in words]
                bits = [1 - b for b in bits]
                writes[0][2] = words
                writes[1][2] = [bool(b) for b in bits]
                self.assertEqual(netlab.pymodbus(self.peer, write_host, writes, udp=write_udp),
                                 [{"written": [15000, 123]}, {"written": [3000, 1968]}])
                self.assertEqual(netlab.pymodbus(self.peer, read_host, reads, udp=read_udp),
                                 [{"registers": words + tail}, {"bits": bits + tail_bits}])
                self.assertEqual(self.tool_get("holding", [reg("R5001"), reg("R5123")]), [words[0], words[-1]])
                self.assertEqual(self.tool_get("coils", [reg("EM1"), reg("EM1968")]), [bits[0], bits[-1]])

    def test_seventeenth_connection_waits_for_a_free_record(self):
        clients = [self.raw() for _ in range(16)]
        for k, c in enumerate(clients):
            # A record of an earlier test's client may take a pass or two to come free.
            self.assertEqual(c.transact(k, pdu(7), timeout=5.0), (k, 0, 1, bytes([7, 0])), k)
        extra = self.raw()      # the system completes the handshake; no record takes it
        extra.send(frame(77, pdu(7)))
        # A full server lets a newcomer in only in place of a client silent for 2 s: the 16 keep
        # talking while it waits, so that a loaded machine's slow round does not let it in.
        tid = 200
        until = time.monotonic() + 1.5
        while time.monotonic() < until:
            for c in clients:
                tid += 1
                self.assertEqual(c.transact(tid, pdu(7), timeout=5.0), (tid, 0, 1, bytes([7, 0])))
            self.assertIsNone(extra.reply(timeout=0.1))
        for k, c in enumerate(clients[1:], 1):
            self.assertEqual(c.transact(100 + k, pdu(7)), (100 + k, 0, 1, bytes([7, 0])))
        clients[0].close()
        self.assertEqual(extra.reply(timeout=5.0), (77, 0, 1, bytes([7, 0])))
        self.assertEqual(extra.transact(78, pdu(4, 4004, 1)), (78, 0, 1, bytes([4, 2, 0, RUN])))
        self.assertEqual(clients[15].transact(79, pdu(7)), (79, 0, 1, bytes([7, 0])))

    def test_request_split_over_two_segments(self):
        """A request whose first segment ends anywhere (inside the MBAP header, after it, inside
        the PDU) is answered once its rest arrives, 10 or 200 ms later."""
        c = self.raw()
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        tid = 0
        for pause in (0.01, 0.2):
            for cut in (1, 6, 7, 8, 11):
                with self.subTest(cut=cut, pause=pause):
                    tid += 1
                    request = frame(tid, pdu(6, 13040, tid))
                    c.send(request[:cut])
                    time.sleep(pause)
                    c.send(request[cut:])
                    self.assertEqual(c.reply(timeout=5.0), (tid, 0, 1, pdu(6, 13040, tid)))
                    self.assertEqual(self.tool0.get_plc_reg("R3041"), tid)
        # Two requests cut across three segments.
        both = frame(100, pdu(3, 13040, 1)) + frame(101, pdu(7))
        for piece in (both[:5], both[5:15], both[15:]):
            c.send(piece)
            time.sleep(0.05)
        self.assertEqual(c.reply(timeout=5.0), (100, 0, 1, bytes([3, 2]) + struct.pack(">H", tid)))
        self.assertEqual(c.reply(timeout=5.0), (101, 0, 1, bytes([7, 0])))

    def test_frame_longer_than_the_server_takes_hides_no_write(self):
        """A head announcing 2000 bytes, more than the server takes: the whole write at byte 1500
        of the stream lies inside that frame and does not run; the requests after its end are
        answered, also those behind heads of length 0 and 1 in one segment."""
        self.tool0.set_plc_reg("R10", 0)                # holding register 521
        c = self.raw()
        over = frame(1, pdu(3, 521, 1), length=2000).ljust(1500, b"\xee") + frame(66, pdu(6, 521, 0x6666))
        over = over.ljust(6 + 2000, b"\xee")
        c.send(over[:1500])
        c.send(over[1500:])
        self.assertEqual(c.transact(2, pdu(3, 521, 1)), (2, 0, 1, bytes([3, 2, 0, 0])))
        self.assertEqual(self.tool0.get_plc_reg("R10"), 0)
        c.send(frame(3, b"", length=0)[:6] + frame(4, pdu(7)) + frame(5, b"") + frame(6, pdu(6, 521, 7)))
        self.assertEqual(c.reply(), (4, 0, 1, bytes([7, 0])))
        self.assertEqual(c.reply(), (6, 0, 1, pdu(6, 521, 7)))
        self.assertEqual(self.tool0.get_plc_reg("R10"), 7)
        self.assertIsNone(c.reply(timeout=0.3))

    def test_malformed_frames(self):
        guard = refs_of("holding", "R3001", 10)     # holding 13000-13009
        pattern = [0x5A00 + i for i in range(10)]
        guard_bits = refs_of("coils", "QG101", 16)  # coils 9100-9115
        read = pdu(3, 13000, 2)
        # (what, frame or a function of the tid, the reply's PDU or None for no reply)
        cases = (
            ("five bytes", lambda t: frame(t, b"")[:5], None),
            ("MBAP without a function code", lambda t: frame(t, b""), None),
            ("MBAP length 0", lambda t: frame(t, read, length=0), None),
            ("MBAP length beyond the bytes", lambda t: frame(t, read, length=len(read) + 5), None),
            ("write cut short of its MBAP length",
             lambda t: frame(t, write_regs_pdu(13000, [1, 2, 3]), length=20), None),
            ("function 0", lambda t: frame(t, pdu(0, 0, 1)), exception(0, 1)),
            ("function 8", lambda t: frame(t, pdu(8, 0, 0x1234)), exception(8, 1)),
            ("function 17", lambda t: frame(t, pdu(17)), exception(17, 1)),
            ("function 43", lambda t: frame(t, pdu(43, 0x0E01)), exception(43, 1)),
            ("function 0x83", lambda t: frame(t, pdu(0x83, 13000, 1)), exception(0x83, 1)),
            ("read without a quantity", lambda t: frame(t, pdu(3, 13000)), exception(3, 3)),
            ("read of 0 registers", lambda t: frame(t, pdu(3, 13000, 0)), exception(3, 3)),
            ("read of 0 coils", lambda t: frame(t, pdu(1, 9100, 0)), exception(1, 3)),
            ("read of 126 registers", lambda t: frame(t, pdu(3, 13000, 126)), exception(3, 3)),
            ("read of 126 input registers", lambda t: frame(t, pdu(4, 0, 126)), exception(4, 3)),
            ("read of 2001 coils", lambda t: frame(t, pdu(1, 0, 2001)), exception(1, 3)),
            ("read of 2001 inputs", lambda t: frame(t, pdu(2, 0, 2001)), exception(2, 3)),
            ("write of 0 registers", lambda t: frame(t, pdu(16, 13000, 0, tail=b"\0")), exception(16, 3)),
            ("write of 0 coils", lambda t: frame(t, pdu(15, 9100, 0, tail=b"\0")), exception(15, 3)),
            ("write of 124 registers", lambda t: frame(t, write_regs_pdu(13000, [7] * 124)), exception(16, 3)),
            ("write of 1969 coils", lambda t: frame(t, write_coils_pdu(9100, [1] * 1969)), exception(15, 3)),
            ("byte count not the quantity's",
             lambda t: frame(t, write_regs_pdu(13000, [7, 7], byte_count=3)), exception(16, 3)),
            ("fewer values than the quantity",
             lambda t: frame(t, pdu(16, 13000, 4, tail=bytes([8, 0, 7, 0, 7]))), exception(16, 3)),
            ("coils without their data", lambda t: frame(t, pdu(15, 9100, 16, tail=bytes([2, 0xFF]))),
             exception(15, 3)),
            ("one coil without its value", lambda t: frame(t, bytes([5, 0x23, 0x8C])), exception(5, 3)),
            ("one register without its value", lambda t: frame(t, bytes([6, 0x32, 0xC8])), exception(6, 3)),
            ("write outside every row", lambda t: frame(t, write_regs_pdu(6032, [7])), exception(16, 2)),
        )
        # Over TCP these are the start of a request whose rest is still to come: no reply, and
        # the connection waits for the rest (each is sent on a connection of its own). After a
        # head of length 0 that rest is the start of the next request: the bytes behind the head.
        cut_short = ("five bytes", "MBAP length 0", "MBAP length beyond the bytes",
                     "write cut short of its MBAP length")
        for udp, host in ((False, C0_TCP), (True, C0_UDP)):
            self.tool_set("holding", guard, pattern)
            self.tool_set("coils", guard_bits, [0] * 16)
            c = self.raw(host, udp=udp)
            for tid, (what, make, want) in enumerate(cases, 1000):
                with self.subTest(what, udp=udp):
                    if not udp and what in cut_short:
                        alone = self.raw(host)
                        alone.send(make(tid))
                        self.assertIsNone(alone.reply(timeout=0.3))
                        alone.close()
                        continue
                    c.send(make(tid))
                    got = c.reply(timeout=0.3 if want is None else 3.0)
                    if want is None:
                        self.assertIsNone(got)
                    else:
                        self.assertEqual(got, (tid, 0, 1, want))
            # The protocol id and the unit id play no part; bytes past the MBAP length neither: in
            # a datagram they are dropped, on a TCP stream they start the next request.
            c.send(frame(1, read, unit=0xF7, protocol=0x1234))
            self.assertEqual(c.reply(), (1, 0, 0xF7, bytes([3, 4]) + struct.pack(">2H", *pattern[:2])))
            after = b"\xde\xad\xbe\xef" if udp else frame(4, pdu(7))[:4]
            c.send(frame(2, pdu(6, 13019, 0x4321)) + after)
            self.assertEqual(c.reply(), (2, 0, 1, pdu(6, 13019, 0x4321)))
            self.assertEqual(self.tool0.get_plc_reg("R3020"), 0x4321)
            if not udp:
                c.send(frame(4, pdu(7))[4:])
                self.assertEqual(c.reply(), (4, 0, 1, bytes([7, 0])))

            self.assertEqual(self.tool_get("holding", guard), pattern, f"udp={udp}")
            self.assertEqual(self.tool_get("coils", guard_bits), [0] * 16, f"udp={udp}")
            self.assertEqual(c.transact(3, read), (3, 0, 1, bytes([3, 4]) + struct.pack(">2H", *pattern[:2])))
            self.assertTrue(self.c0.running(), self.c0.stdout())


if __name__ == "__main__":
    unittest.main()
