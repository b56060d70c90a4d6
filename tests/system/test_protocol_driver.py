"""A downloaded protocol driver end to end: the project's test driver (a shared object speaking a
small ASCII request/response protocol) goes into a driver table built with tools/drvtable.py
and is downloaded with the programming client, as a programming tool would. On serial port 1 it
runs its messages against a Python device on the other end of a pseudo-terminal pair: reads land
in registers, triggered and change-of-value writes reach the device, and a device that falls
silent is marked failed in its status registers and recovers. On an Ethernet port it reaches a
TCP device in the peer namespace through a virtual serial port, and reconnects after the device
restarts."""

import json
import os
import signal
import subprocess
import sys
import threading
import unittest

import netlab
from plcsys import holds, wait_for, with_user_port

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import drvtable  # noqa: E402
import ladasm  # noqa: E402
import plcprog  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peers.py")
TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools"))
DRIVER = os.path.join(TEST_TOOLS, "testdrv_ascii.so")
STATION = 5
DEVICE_PORT = 15020
PEER_ADDRESS = "198.18.0.1"
CONTROLLER_ADDRESS = "198.18.0.10"
# A program whose feature word says the stored program has a protocol-driver table.
PROGRAM = ladasm.assemble(".refs 32\n.features 1\nEND\n")


def driver(port, devices, poll=10):
    """The test driver polling every 100 ms, failing a device after two failures and resting it
    for 1 s: a read of three words, a write on trigger M3, a change-of-value pair."""
    with open(DRIVER, "rb") as f:
        image = f.read()
    return {"image": image, "version": 315, "port": port, "baud": 9, "poll": poll, "retries": 1,
            "retry_delay": 100, "devices": devices,
            "messages": [
                {"flags": 1, "register": "R1", "station": STATION, "count": 3, "address": 100},
                {"flags": 8, "register": "R10", "trigger": "M3", "station": STATION, "count": 2, "address": 200},
                {"flags": 3, "register": "R20", "station": STATION, "count": 2, "address": 300},
            ]}


class Device:
    """A device process; its JSON events read on a thread of their own."""

    def __init__(self, test, argv, command=None):
        self.proc = subprocess.Popen(command or [netlab.PEER_PYTHON, PEERS, "device", *argv],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        test.addCleanup(self.stop)
        test.assertEqual(self.proc.stdout.readline().strip(), "ready")
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def writes(self):
        with self.lock:
            return [e for e in self.events if "write" in e]

    def requests(self):
        with self.lock:
            return sum(1 for e in self.events if "request" in e)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        self.reader.join(5)
        self.proc.stdout.close()




@unittest.skipUnless(os.path.exists(DRIVER), "the test driver is not built")
class ProtocolDriverTest(unittest.TestCase):
    def download(self, tool, table):
        tool.lock()
        tool.download_memory(plcprog.MEM_DRIVERS, table)
        tool.download_memory(plcprog.MEM_PROGRAM, PROGRAM)
        tool.unlock()
        tool.set_mode(2)

    def check_messages(self, tool, device, base):
        # Reads land in registers ...
        self.assertTrue(wait_for(lambda: [tool.get_plc_reg("R%d" % n) for n in (1, 2, 3)] ==
                                 [base + 100, base + 101, base + 102], 15), device.events[-5:])
        # ... a write goes out when its trigger is set, which is cleared after it ...
        tool.set_plc_reg("R10", 7)
        tool.set_plc_reg("R11", 8)
        tool.set_plc_reg("M3", 1, 1)
        self.assertTrue(wait_for(lambda: {"write": 200, "station": STATION, "values": [7, 8]} in device.writes(), 10))
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("M3", 1) == 0, 5))
        # ... and a register the program changes is written on its own.
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R20") == base + 300, 10))
        tool.set_plc_reg("R20", 55)
        self.assertTrue(wait_for(lambda: {"write": 300, "station": STATION, "values": [55]} in device.writes(), 10),
                        device.writes())

    def test_serial_device(self):
        c = with_user_port(self.addCleanup)
        device = Device(self, [c.path("/user-port")])
        self.assertTrue(wait_for(lambda: holds(device.proc, c.path("/user-port")), 10))
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        self.download(tool, drvtable.build([driver(1, [{"status": "R200", "address": STATION}])]))
        self.assertEqual(tool.get_mode(), 2)
        self.check_messages(tool, device, 0)
        self.assertEqual(tool.get_plc_reg("R200"), 0)

        # A device that stops answering is marked failed: the driver's time-out as its error code,
        # the failing message's index beside it.
        device.signal(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R200") != 0, 15))
        self.assertEqual(tool.get_plc_reg("R200"), 100)
        self.assertIn(tool.get_plc_reg("R201"), (0, 1, 2))
        # It answers again: after its rest it is back and its status words are cleared.
        device.signal(signal.SIGUSR2)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R200") == 0, 15))
        seen = device.requests()
        self.assertTrue(wait_for(lambda: device.requests() > seen + 3, 10))

        # Mode 0 stops the driver and gives the port back to the programming protocol.
        tool.set_mode(0)
        quiet = device.requests()
        self.assertTrue(wait_for(lambda: device.requests() == quiet, 5, 1.0))

    def test_virtual_serial_port_to_a_tcp_device(self):
        peer = netlab.PeerNamespace()
        self.addCleanup(peer.close)
        c = netlab.NetController(peer, "c0", setup=lambda root: netlab.store_ethernet_config(
            root, [netlab.static_interface(CONTROLLER_ADDRESS)]))
        self.addCleanup(c.close)
        peer.run(f"ip addr add {PEER_ADDRESS}/24 dev {c.peer_if('eth0')}")

        def start_device(base):
            return Device(self, None, peer.command([netlab.PEER_PYTHON, PEERS, "device", "tcp:%d" % DEVICE_PORT,
                                                    str(base)]))

        device = start_device(0)
        self.assertTrue(wait_for(c.ping, 15, 0.1), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        # Port byte 0x20: virtual serial ports of eth0, one per device.
        devices = [{"status": "R200", "address": netlab.ip4(PEER_ADDRESS), "port": DEVICE_PORT}]
        self.download(tool, drvtable.build([driver(0x20, devices)]))
        self.check_messages(tool, device, 0)

        # The device restarts (with other values): the port reconnects by itself.
        device.stop()
        device = start_device(1000)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R1") == 1100, 60), device.events[-5:])
        self.assertTrue(any(e.get("connected") for e in device.events))


if __name__ == "__main__":
    unittest.main()
