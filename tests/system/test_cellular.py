"""The cellular modem cycle against the simulated cellular modem of serial_peers.py on a
pseudo-terminal pair: the modem asks for its PIN and searches before it registers, attaches
with an address, and its sockets are real sockets of a peer namespace where a pymodbus server
runs. The firmware side is the test tool cellular_link (the cycle on serial port 2 with the
settings a GSM configuration gives it, modem socket 0 as a Modbus TCP client). Registration,
GPRS attach, Modbus TCP carried over the modem socket with register bytes that spell ERROR and
OK intact, and a modem that stops answering reset and initialised again."""

import json
import os
import queue
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import netlab
from plcsys import serial_pair, wait_for

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools")),
                    "cellular_link")

SERVER = r"""
import sys, threading
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] * 100), zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
threading.Thread(target=StartTcpServer, kwargs={"context": context, "address": ("127.0.0.1", 502)},
                 daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


def stop_process(proc):
    """Kills a peer or tool process and closes its pipes."""
    proc.kill()
    proc.wait(5)
    for stream in (proc.stdin, proc.stdout):
        if stream:
            stream.close()


class Lines:
    """Lines of a process's output, read by a thread; waits take the next matching line."""

    def __init__(self, proc):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))

    def drain(self):
        while not self.q.empty():
            self.seen.append(self.q.get())
        return self.seen

    def wait(self, predicate, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.q.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if predicate(line):
                return line
        raise AssertionError("no such line in %.0f s; last lines: %s" % (timeout, self.seen[-15:]))


def event(key):
    return lambda line: line.startswith("{") and key in json.loads(line)


def mbap(tid, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu


class CellularTest(unittest.TestCase):
    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.root = tempfile.mkdtemp(prefix="cellular-")
        self.addCleanup(shutil.rmtree, self.root, True)
        socat = serial_pair(os.path.join(self.root, "dev/ttySP0"), os.path.join(self.root, "modem"))
        self.addCleanup(lambda: socat.kill() or socat.wait(5))
        self.server = self.peer.popen([netlab.PEER_PYTHON, "-c", SERVER], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.server)
        Lines(self.server).wait(lambda line: line == "ready", 30)
        self.modem = self.peer.popen([netlab.PEER_PYTHON, PEERS, "cellular", os.path.join(self.root, "modem"),
                                      "pin=1234", "searching=2", "address=10.64.0.7"],
                                     stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.modem)
        self.modem_lines = Lines(self.modem)
        self.modem_lines.wait(lambda line: line == "ready", 30)
        env = dict(os.environ, PLC_ROOT=self.root, PLC_CELLULAR_PORT="1")
        self.link = subprocess.Popen(["unshare", "-n", TOOL, "127.0.0.1", "502", "internet.test", "1234"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.link)
        self.link_lines = Lines(self.link)

    stop = staticmethod(stop_process)

    def send(self, data):
        self.link.stdin.write(data.hex() + "\n")
        self.link.stdin.flush()

    def answer(self, size, timeout=60):
        got = b""
        while len(got) < size:
            line = self.link_lines.wait(lambda line: line.startswith("recv "), timeout)
            got += bytes.fromhex(line[5:])
        return got

    def test_registration_attach_and_modbus_over_a_modem_socket(self):
        self.link_lines.wait(lambda line: line == "ready", 120)
        commands = [json.loads(line)["command"] for line in self.modem_lines.drain() if line.startswith('{"command"')]
        self.assertIn("AT+CPIN=...", commands, "the PIN was asked for and given")
        self.assertGreaterEqual(commands.count("AT+CREG?"), 3, "registration asked again while searching")
        self.link_lines.wait(lambda line: line == "context 10.64.0.7", 120)
        self.link_lines.wait(lambda line: line == "connected", 60)
        self.modem_lines.wait(event("connected"), 30)

        # Registers whose bytes spell result words of the modem, written and read back.
        payload = b"ERROR\r\nOK\r\n\x00"
        self.send(mbap(1, struct.pack(">BHHB", 16, 0, len(payload) // 2, len(payload)) + payload))
        self.assertEqual(self.answer(12), mbap(1, struct.pack(">BHH", 16, 0, len(payload) // 2)))
        self.send(mbap(2, struct.pack(">BHH", 3, 0, len(payload) // 2)))
        self.assertEqual(self.answer(9 + len(payload)), mbap(2, struct.pack(">BB", 3, len(payload)) + payload))

        # A modem that stops answering: ten commands without an answer reset it, and once it
        # answers again it is initialised again and the socket comes back.
        self.modem.send_signal(signal.SIGUSR1)
        self.link_lines.wait(lambda line: line == "reset", 240)
        self.modem.send_signal(signal.SIGUSR2)
        self.link_lines.wait(lambda line: line == "ready", 180)
        self.link_lines.wait(lambda line: line == "connected", 120)
        self.send(mbap(3, struct.pack(">BHH", 3, 0, len(payload) // 2)))
        self.assertEqual(self.answer(9 + len(payload)), mbap(3, struct.pack(">BB", 3, len(payload)) + payload))


if __name__ == "__main__":
    unittest.main()
