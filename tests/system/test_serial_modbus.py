"""Serial Modbus on user port 1 end to end. The port is one end of a socat pseudo-terminal pair;
on its other end pymodbus's RTU and ASCII clients and mbpoll in RTU mode talk to the
controller's slave, which a ladder program opens and runs, over every area of its register map,
with its exceptions and station translation. Then a ladder program makes the controller a master
that polls a pymodbus RTU server, its status word reporting success, exception and time-out.
Every value is checked through the programming client on port 0."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import holds, wait_for, with_user_port

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ladasm  # noqa: E402
import nvfiles  # noqa: E402
import plcprog  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
STATION = 17
RTU, ASCII = 0x0300, 0x0400  # protocol nibble in the high byte of the open mode's third word

# One address inside each row of the serial slave's map and the register it names, and each
# row's last address (32-bit references).
MAP_ROWS = (
    ("coils", 5, "Q6"), ("coils", 2047, "Q2048"), ("coils", 3010, "EM11"), ("coils", 5047, "EM2048"),
    ("coils", 6020, "ET21"), ("coils", 9003, "QG4"), ("coils", 9255, "QG256"),
    ("inputs", 7, "I8"), ("inputs", 3001, "IG2"), ("inputs", 4006, "S7"), ("inputs", 5002, "K3"),
    ("holding", 3, "AQ4"), ("holding", 511, "AQ512"), ("holding", 520, "R9"), ("holding", 2999, "R2488"),
    ("holding", 3020, "R21"), ("holding", 6005, "AQG6"), ("holding", 10007, "R8"), ("holding", 14095, "R4096"),
    ("input_registers", 9, "AI10"), ("input_registers", 3002, "AIG3"), ("input_registers", 4004, "SR5"),
)
COMPARED_ONLY = ("S7", "SR5")
READ = {"coils": "read_coils", "inputs": "read_discrete_inputs", "holding": "read_holding_registers",
        "input_registers": "read_input_registers"}
MBPOLL_TYPE = {"coils": "0", "inputs": "1", "input_registers": "3", "holding": "4"}


def ref_words(name):
    r = plcprog.reference(name)
    return [r & 0xFFFF, r >> 16]


def operands(*parts):
    """Immediate words of a raw operand list: ints, or register names as two-word references."""
    words = []
    for p in parts:
        words += ref_words(p) if isinstance(p, str) else [p & 0xFFFF]
    return ", ".join("#%d" % w for w in words)


def value(v):
    """A value operand of 32-bit references: two words."""
    return [v, 0]


def program(station, protocol, timeout=0, extension=()):
    """Port 1 opened at 115200 8N1 with the protocol, then the Modbus instruction: command R100,
    request block or user frame R110, status R101; M1 shows the open, M2 the step's result."""
    modbus = operands(*value(1), *value(station), *value(timeout), "R100", "R110", "R101", *extension)
    return ladasm.assemble("""
        .refs 32
        .features 0
        CS S7
        PORT_OPEN #1, #9, #3, #%d
        OUT M1
        CS M1
        PORT_MODBUS %s
        OUT M2
        END
    """ % (protocol, modbus))




def peer(*argv, timeout=60):
    r = subprocess.run([netlab.PEER_PYTHON, PEERS, *argv], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("serial peer: %s" % r.stderr.strip())
    return r.stdout


class RawLine:
    """RTU frames as bytes on the test's end of the line."""

    def __init__(self, test, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        test.addCleanup(os.close, self.fd)

    def exchange(self, frame, timeout=5.0):
        """The frame out with its CRC; the answer's bytes without theirs (None when the CRC
        is wrong or nothing complete came)."""
        os.write(self.fd, bytes(frame) + struct.pack("<H", nvfiles.crc16(bytes(frame))))
        got = b""
        end = time.monotonic() + timeout
        quiet = None
        while time.monotonic() < end:
            try:
                chunk = os.read(self.fd, 256)
                got += chunk
                quiet = time.monotonic()
            except BlockingIOError:
                # An answer is whole once the line has been quiet for a while after it.
                if quiet is not None and time.monotonic() - quiet > 0.2:
                    break
                time.sleep(0.01)
        if len(got) < 4 or struct.unpack("<H", got[-2:])[0] != nvfiles.crc16(got[:-2]):
            return None
        return list(got[:-2])


# A board kernel that measures the RTU gap itself (build 3571), as start-up reads its revision.
GAP_KERNEL_REV = "Linux plc 2.6.35.3-3571 #1 PREEMPT armv5tejl GNU/Linux\n"


class SerialModbusTest(unittest.TestCase):
    def start(self, image, kernel_gap=False):
        kwargs = {}
        if kernel_gap:
            root = tempfile.mkdtemp(prefix="plc-sys-")
            self.addCleanup(shutil.rmtree, root, True)
            os.makedirs(os.path.join(root, "dev/shm"))
            with open(os.path.join(root, "dev/shm/rev.txt"), "w") as f:
                f.write(GAP_KERNEL_REV)
            kwargs["root"] = root
        c = with_user_port(self.addCleanup, **kwargs)
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.lock()
        tool.download_memory(0, image)
        tool.unlock()
        tool.set_mode(2)
        self.assertTrue(wait_for(lambda: tool.get_plc_bytes("M1", 8)[0] & 3 == 3, 10), "port not opened")
        self.c, self.tool, self.line = c, tool, c.path("/user-port")
        return c, tool

    def client(self, framer, ops, slave=STATION):
        return json.loads(peer("client", self.line, framer, str(slave), json.dumps(ops)))

    def mbpoll(self, kind, address, count=1, values=None, slave=STATION):
        argv = ["mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", str(slave), "-t", MBPOLL_TYPE[kind],
                "-r", str(address), "-0", "-1", "-o", "2"]
        if values is None:
            argv += ["-c", str(count), self.line]
        else:
            argv += [self.line, "--", *(str(int(v)) for v in values)]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        if values is not None or r.returncode != 0:
            return r.returncode, r.stdout + r.stderr
        return 0, [int(line.split(":", 1)[1].split()[0]) for line in r.stdout.splitlines()
                   if line.startswith("[") and ":" in line]

    def set_values(self, kind, names, values):
        for n, v in zip(names, values):
            self.tool.set_plc_reg(n, v, 1 if kind in ("coils", "inputs") else 16)

    def get_value(self, kind, name):
        return self.tool.get_plc_reg(name, 1 if kind in ("coils", "inputs") else 16)

    def check_map(self, framer):
        """Every row of the map read, and the writable ones written back, in one client run each."""
        salt = 7 if framer == "rtu" else 13
        bits = lambda kind: kind in ("coils", "inputs")  # noqa: E731
        values = {}
        for kind, address, name in MAP_ROWS:
            v = (salt + address) % 2 if bits(kind) else (salt * 1000 + address) % 30000 + 1
            if name not in COMPARED_ONLY:
                self.set_values(kind, [name], [v])
            values[name] = self.get_value(kind, name)
        reads = self.client(framer, [[READ[kind], address, 1] for kind, address, _ in MAP_ROWS])
        for (kind, address, name), got in zip(MAP_ROWS, reads):
            with self.subTest(framer=framer, kind=kind, address=address):
                self.assertEqual(got.get("bits", got.get("registers", [None]))[0], values[name], got)
        writes = [(kind, address, name) for kind, address, name in MAP_ROWS if kind in ("coils", "holding")]
        ops = [["write_coil", a, not values[n]] if k == "coils" else ["write_register", a, values[n] + 1]
               for k, a, n in writes]
        self.assertEqual(self.client(framer, ops), [{"ok": True}] * len(ops))
        for kind, address, name in writes:
            with self.subTest(framer=framer, kind=kind, address=address, write=True):
                want = int(not values[name]) if kind == "coils" else values[name] + 1
                self.assertEqual(self.get_value(kind, name), want)

    def test_slave_rtu_and_ascii_every_area(self):
        self.start(program(STATION, RTU))
        self.check_map("rtu")
        # Blocks and the other functions.
        self.tool.set_plc_reg("R1", 11)
        self.tool.set_plc_reg("R2", 22)
        ops = [["write_registers", 514, [33, 44]], ["read_holding_registers", 512, 4],
               ["write_coils", 3000, [True, False, True]], ["read_coils", 3000, 3],
               ["read_exception_status"]]
        out = self.client("rtu", ops)
        self.assertEqual(out[:4], [{"ok": True}, {"registers": [11, 22, 33, 44]}, {"ok": True},
                                   {"bits": [1, 0, 1, 0, 0, 0, 0, 0]}])
        self.assertNotIn("error", out[4])
        # Mask write, read/write and diagnostics, which this pymodbus does not decode over
        # RTU: as raw frames.
        raw = RawLine(self, self.line)
        self.assertEqual(raw.exchange([STATION, 8, 0, 0, 0xAB, 0xCD]), [STATION, 8, 0, 0, 0xAB, 0xCD])
        count = raw.exchange([STATION, 8, 0, 11, 0, 0])
        self.assertEqual(count[:4], [STATION, 8, 0, 11])
        self.assertGreater(count[4] << 8 | count[5], 5)
        self.assertEqual(raw.exchange([STATION, 22, 2, 0, 0, 0xFF, 0x0F, 0]), [STATION, 22, 2, 0, 0, 0xFF, 0x0F, 0])
        self.assertEqual(self.tool.get_plc_reg("R1"), (11 & 0xFF) | 0x0F00)
        self.assertEqual(raw.exchange([STATION, 23, 2, 0, 0, 1, 2, 1, 0, 1, 2, 0, 55]), [STATION, 23, 2, 0x0F, 11])
        self.assertEqual(self.tool.get_plc_reg("R2"), 55)
        # Exceptions where due.
        out = self.client("rtu", [["read_coils", 9255, 2], ["read_holding_registers", 520, 126],
                                  ["write_register", 6032, 1]])
        self.assertEqual([o.get("exception") for o in out], [3, 3, 3], out)
        self.assertEqual(raw.exchange([STATION, 17]), [STATION, 0x91, 1])
        self.assertEqual(raw.exchange([STATION, 8, 0, 18, 0, 0]), [STATION, 0x88, 2])
        # Another station's frames are not served.
        self.assertIn("error", self.client("rtu", [["read_holding_registers", 512, 1]], slave=STATION + 1)[0])

        # The same slave over Modbus ASCII.
        self.tool.set_mode(0)
        self.tool.lock()
        self.tool.download_memory(0, program(STATION, ASCII))
        self.tool.unlock()
        self.tool.set_mode(2)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_bytes("M1", 8)[0] & 3 == 3, 10))
        self.check_map("ascii")
        out = self.client("ascii", [["read_coils", 9256, 1], ["write_registers", 10000, [1, 2, 3]],
                                    ["read_holding_registers", 10000, 3]])
        self.assertEqual(out, [{"exception": 3}, {"ok": True}, {"registers": [1, 2, 3]}])

    def test_slave_rtu_on_a_kernel_that_measures_the_gap(self):
        # The frame's end comes from the board kernel (90 bit times at 115200 baud: 720 us), not
        # from the driver's software timer.
        self.start(program(STATION, RTU), kernel_gap=True)
        with open(self.c.path("board.log")) as f:
            self.assertIn("serial request 0x5465 720", f.read())
        self.check_map("rtu")
        rc, got = self.mbpoll("holding", 3020, count=2)
        self.assertEqual(rc, 0, got)
        self.assertEqual(got, [self.tool.get_plc_reg("R21"), self.tool.get_plc_reg("R22")])

    def test_slave_with_mbpoll(self):
        self.start(program(STATION, RTU))
        for kind, address, name in MAP_ROWS:
            with self.subTest(kind=kind, address=address):
                if name not in COMPARED_ONLY:
                    self.set_values(kind, [name], [address % 2 if kind in ("coils", "inputs") else address + 3])
                rc, got = self.mbpoll(kind, address)
                self.assertEqual(rc, 0, got)
                self.assertEqual(got, [self.get_value(kind, name)])
        rc, out = self.mbpoll("holding", 3020, values=[1234, 5678])
        self.assertEqual(rc, 0, out)
        self.assertEqual([self.tool.get_plc_reg("R21"), self.tool.get_plc_reg("R22")], [1234, 5678])
        rc, out = self.mbpoll("coils", 9000, values=[1, 0, 1])
        self.assertEqual(rc, 0, out)
        self.assertEqual([self.tool.get_plc_reg("QG%d" % n, 1) for n in (1, 2, 3)], [1, 0, 1])
        rc, out = self.mbpoll("holding", 6032, values=[1])
        self.assertNotEqual(rc, 0, out)

    def test_slave_translates_stations_on_its_line(self):
        # R120: the table's one entry, stations 10 and 20.
        self.start(program(STATION, RTU, extension=(1023, 2, 1, 0, "R120")))
        self.tool.set_plc_reg("R120", 0x0A14)
        raw = RawLine(self, self.line)
        status = lambda: self.tool.get_plc_reg("R101")  # noqa: E731
        before = status()
        # A request for station 10 goes out again for 20 ...
        self.assertEqual(raw.exchange([10, 3, 0, 0, 0, 1]), [20, 3, 0, 0, 0, 1])
        self.assertTrue(wait_for(lambda: (status() ^ before) & 0x2, 5))
        # ... and station 20's answer goes back as 10's.
        self.assertEqual(raw.exchange([20, 3, 2, 0, 5]), [10, 3, 2, 0, 5])
        self.assertTrue(wait_for(lambda: (status() ^ before) & 0x6 == 0x6, 5))

    def test_master_polls_a_server(self):
        c = with_user_port(self.addCleanup)
        server = subprocess.Popen([netlab.PEER_PYTHON, PEERS, "server", c.path("/user-port"), "9"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (server.kill(), server.wait(5), server.stdout.close()))
        self.assertEqual(server.stdout.readline().strip(), "ready")
        self.assertTrue(wait_for(lambda: holds(server, c.path("/user-port")), 10))
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)

        def request(station, function, address, count, local_type, offset):
            for i, v in enumerate((station, function, address, count, local_type, offset)):
                tool.set_plc_reg("R%d" % (110 + i), v)

        request(9, 3, 5, 4, 8, 199)  # holding 5..8 into R200..R203
        tool.lock()
        tool.download_memory(0, program(0, RTU, timeout=10))
        tool.unlock()
        tool.set_mode(2)
        self.assertTrue(wait_for(lambda: tool.get_plc_bytes("M1", 8)[0] & 1, 10))

        def transaction():
            tool.set_plc_reg("R100", 1)  # the trigger: bit 0 of the command word
            self.assertTrue(wait_for(lambda: tool.get_plc_reg("R101") != 0, 10))
            result = tool.get_plc_reg("R101")
            tool.set_plc_reg("R100", 0)
            self.assertTrue(wait_for(lambda: tool.get_plc_reg("R101") == 0, 5))
            return result

        self.assertEqual(transaction(), 1)
        self.assertEqual([tool.get_plc_reg("R%d" % n) for n in range(200, 204)], [1005, 1006, 1007, 1008])
        # A write: R300-R301 to holding 40-41.
        tool.set_plc_reg("R300", 77)
        tool.set_plc_reg("R301", 88)
        request(9, 16, 40, 2, 8, 299)
        self.assertEqual(transaction(), 1)
        self.assertEqual(json.loads(server.stdout.readline()), {"write": 40, "values": [77, 88]})
        # An address the server does not have: its exception 2.
        request(9, 3, 150, 4, 8, 199)
        self.assertEqual(transaction(), 0x2002)
        # A station nobody answers: time-out after the instruction's 1 s.
        request(5, 3, 5, 1, 8, 199)
        started = time.monotonic()
        self.assertEqual(transaction(), 0x102)
        self.assertGreater(time.monotonic() - started, 0.9)
        # A request the master cannot build: its error with bit 1.
        request(250, 3, 5, 1, 8, 199)
        self.assertEqual(transaction(), 4 | 2)


if __name__ == "__main__":
    unittest.main()
