"""EtherNet/IP end to end against a scanner no one here wrote: the npm package st-ethernet-ip
(tests/peers) in the peer namespace finds the controller with its browser, reads and writes
attributes with explicit messages (unconnected and over a class 3 connection) and opens the
class 1 I/O pair with its I/O scanner; tshark's ENIP/CIP dissectors read what went over the
wire. Registers are set and read through the programming client. Encapsulation messages are
taken from the TCP byte stream: two in one segment get two replies, one split over two
segments one reply once whole."""

import json
import os
import select
import socket
import struct
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.40.10"
PEER = "198.18.40.1"
RUN = 2
PRODUCED, CONSUMED = 8, 6           # bytes of the input (101) and output (100) assemblies
IN_BLOCK, OUT_BLOCK, STATUS = "R1", "R20", "R40"
RPI_MS = 10
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
NODE = "node"


def ref(name):
    return plcprog.reference(name)


def configure(root):
    sections = [enetcfg.Eip("produced", ref(IN_BLOCK), PRODUCED), enetcfg.Eip("consumed", ref(OUT_BLOCK), CONSUMED),
                enetcfg.Eip("status", ref(STATUS), 2)]
    netlab.store_ethernet_config(root, [netlab.static_interface(HOST, sections=sections)])


class EipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(PEERS, "node_modules", "st-ethernet-ip")):
            raise unittest.SkipTest("st-ethernet-ip is not installed (scripts/deps.sh installs it)")
        netlab.start_controller(cls, configure, PEER)
        # The browser's broadcast leaves by the default route.
        cls.peer.run(f"ip route add default dev {cls.ifname}")
        cls.tool.set_mode(RUN)
        if not wait_for(lambda: ":44818" in cls.c.ns("ss -Hltn"), 15, 0.1):
            raise AssertionError("EtherNet/IP does not listen")

    def setUp(self):
        self.assertTrue(self.c.running(), self.c.stdout())

    def node(self, *args, timeout=60):
        r = self.peer.run([NODE, os.path.join(PEERS, "eip_peer.js"), *map(str, args)], check=False, timeout=timeout)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        return lines

    def words(self, first, n):
        return [self.tool.get_plc_reg(ref(first) + 16 * k) for k in range(n)]

    def test_browser_lists_the_adapter(self):
        devices = self.node("browse", 5)
        mine = [d for d in devices if d["address"] == HOST]
        self.assertTrue(mine, devices)
        d = mine[0]
        self.assertEqual((d["name"], d["port"], d["revision"]), ("RJM520", 44818, "1.0"))

    def explicit(self, connected):
        for k, v in enumerate((0x1111, 0x2222, 0x3333, 0x4444)):
            self.tool.set_plc_reg(ref(IN_BLOCK) + 16 * k, v)
        ops = [["get", 1, 1, 7], ["get", 1, 1, 1], ["get", 4, 101, 3], ["set", 4, 100, 3, "0a0b0c0d0e0f"],
               ["get", 0xF5, 1, 1], ["get", 0xF6, 1, 3], ["get", 1, 3, 7], ["set", 4, 100, 3, "01"]]
        got = self.node("explicit", HOST, 1 if connected else 0, json.dumps(ops))
        self.assertIn("session", got[0])
        self.assertNotEqual(got[0]["session"], 0)
        r = got[1:]
        self.assertEqual(r[0], {"data": "06" + b"RJM520".hex()})
        self.assertEqual(len(r[1]["data"]), 4)
        self.assertEqual(r[2], {"data": "1111222233334444"})
        self.assertIn("set", r[3])
        self.assertEqual(r[4], {"data": "01000000"})
        self.assertEqual(len(r[5]["data"]), 12)
        self.assertIn("error", r[6])      # no identity instance 3
        self.assertIn("error", r[7])      # one byte for a six-byte assembly
        # The output assembly reaches its registers in the next pass of run mode.
        self.assertTrue(wait_for(lambda: self.words(OUT_BLOCK, 3) == [0x0B0A, 0x0D0C, 0x0F0E], 5, 0.05))

    def test_explicit_messages_unconnected(self):
        self.explicit(False)

    def test_explicit_messages_over_a_class_3_connection(self):
        self.explicit(True)

    def read_lines(self, proc, until, seconds):
        """JSON lines of the running I/O peer until `until(lines)` holds or `seconds` pass."""
        lines = []
        end = time.monotonic() + seconds
        while time.monotonic() < end and not until(lines):
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                line = proc.stdout.readline()
                if not line:
                    break
                if line.startswith(b"{"):
                    lines.append(json.loads(line))
        return lines

    def test_io_scanner_exchanges_the_assemblies_and_times_out(self):
        for k in range(4):
            self.tool.set_plc_reg(ref(IN_BLOCK) + 16 * k, 0x0100 + k)
        self.tool.set_plc_reg(ref(STATUS), 0xFFFF)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "eip.pcap")
            cap = netlab.Capture(self.peer, self.ifname, path, "tcp port 44818 or udp port 2222")
            proc = self.peer.popen([NODE, os.path.join(PEERS, "eip_peer.js"), "io", HOST, str(RPI_MS), str(PRODUCED),
                                    str(CONSUMED), "60", "010203040506"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                # Node and its scanner may take a while to start on a loaded machine.
                lines = self.read_lines(proc, lambda ls: sum("seq" in x for x in ls) > 50, 40)
                produced = [x for x in lines if "seq" in x]
                self.assertGreater(len(produced), 50, lines[:5])
                self.assertTrue(all(x["from"] == HOST for x in produced))
                gaps = [b["t"] - a["t"] for a, b in zip(produced, produced[1:])]
                # Produced at the packet interval: on a loaded machine only a loose bound holds here
                # (the scanner's own clock runs in a busy node); bench_eip_io measures the rate.
                self.assertLess(statistics.median(gaps), 25 * RPI_MS, gaps)
                self.assertEqual(produced[-1]["data"], "0001010102010301")
                seqs = [x["seq"] for x in produced]
                self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
                # Both halves of the class 1 pair count in the status register.
                self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(ref(STATUS)) == 2, 5, 0.05))
                self.assertTrue(wait_for(lambda: self.words(OUT_BLOCK, 3) == [0x0201, 0x0403, 0x0605], 5, 0.05))
                # Registers follow into the input assembly; new output data into registers.
                self.tool.set_plc_reg(ref(IN_BLOCK), 0xBEEF)
                proc.stdin.write(b"a1a2a3a4a5a6\n")
                proc.stdin.flush()
                later = self.read_lines(proc, lambda ls: any(x.get("data", "").startswith("efbe") for x in ls), 15)
                self.assertTrue(any(x.get("data", "").startswith("efbe") for x in later))
                self.assertTrue(wait_for(lambda: self.words(OUT_BLOCK, 3) == [0xA2A1, 0xA4A3, 0xA6A5], 5, 0.05))
            finally:
                proc.stdin.close()
                proc.kill()
                proc.wait(timeout=10)
                proc.stdout.close()
            # The scanner stopped sending: its connection times out and the count drops.
            self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(ref(STATUS)) == 0, 10, 0.1))
            cap.stop()
            rows, experts = netlab.decode(path, "enip", ["enip.command", "cip.service", "cip.genstat"])
            io, _ = netlab.decode(path, "cipio", ["frame.number"])
        commands = {r[0] for r in rows}
        self.assertIn("0x0065", commands)   # RegisterSession
        self.assertIn("0x006f", commands)   # SendRRData: the Forward Open
        self.assertTrue(any(r[1] == "0xd4" and r[2] == "0x00" for r in rows), rows[:10])  # Forward Open succeeded
        self.assertNotRegex(experts, r"(?i)malformed")
        self.assertGreater(len(io), 100)   # the class 1 datagrams, both ways


def encap(command, session=0, data=b""):
    return struct.pack("<HHII8sI", command, len(data), session, 0, b"ctx-test", 0) + data


class EipStreamTest(unittest.TestCase):
    """Messages of a peer that does not send one per segment, from a plain socket."""

    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, PEER)
        cls.tool.set_mode(RUN)
        if not wait_for(lambda: ":44818" in cls.c.ns("ss -Hltn"), 15, 0.1):
            raise AssertionError("EtherNet/IP does not listen")

    def replies(self, s, count):
        """count whole encapsulation replies, read within the socket's time-out."""
        got, out = b"", []
        while len(out) < count:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
            while len(got) >= 24 and len(got) >= 24 + struct.unpack_from("<H", got, 2)[0]:
                n = 24 + struct.unpack_from("<H", got, 2)[0]
                out.append(got[:n])
                got = got[n:]
        return out

    def test_coalesced_and_split_messages(self):
        s = self.peer.connect(HOST, 44818, timeout=20)
        self.addCleanup(s.close)
        # RegisterSession and ListServices in one segment: two replies.
        s.sendall(encap(0x65, data=b"\x01\x00\x00\x00") + encap(0x04))
        r = self.replies(s, 2)
        self.assertEqual([struct.unpack_from("<H", m)[0] for m in r], [0x65, 0x04])
        session = struct.unpack_from("<I", r[0], 4)[0]
        self.assertNotEqual(session, 0)
        # Get Attribute Single of the identity's product name, split inside its header.
        cip = bytes([0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07])
        items = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(cip)) + cip
        m = encap(0x6F, session, items)
        s.sendall(m[:10])
        s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            s.recv(1)  # half a message is not answered
        s.settimeout(20)
        s.sendall(m[10:])
        r = self.replies(s, 1)
        self.assertEqual(len(r), 1)
        self.assertEqual(struct.unpack_from("<HHII", r[0]), (0x6F, len(r[0]) - 24, session, 0))
        self.assertEqual(r[0][24 + 16:24 + 20], bytes([0x8E, 0, 0, 0]))


if __name__ == "__main__":
    unittest.main()
