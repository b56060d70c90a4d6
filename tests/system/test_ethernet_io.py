"""An Ethernet I/O node played in the peer namespace: it takes its address from the controller's
BOOTP server (a raw BOOTP request, and dhclient), and a pymodbus server at that address is
configured and scanned over Modbus TCP: its inputs land in registers, registers become its
outputs. Requests from an unlisted hardware address, or for a listed address outside the
controller's network, get no reply."""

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
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import nvfiles  # noqa: E402
import plcprog  # noqa: E402

CONTROLLER = "198.18.7.10"
NODE = "198.18.7.50"
NODE_MAC = "02:00:00:00:00:50"
# A second listed node whose address lies outside the controller's network, and a node nobody
# listed: BOOTP requests from either are not answered.
OUTSIDE = "198.18.9.51"
OUTSIDE_MAC = "02:00:00:00:00:51"
UNLISTED_MAC = "02:00:00:00:00:99"
PREFIX = "e7"


def r_ref(n):
    return 0x8000 + (n - 1) * 16


def node_record():
    """Two nodes. The first: a group of kind 10 (a digital input and a digital output byte) and
    one of kind 14 (four analog input and four analog output bytes). The second, outside the
    network, without groups."""
    b = bytearray(16 + 2 * 192)
    struct.pack_into("<HxxH", b, 0, 0xAA55, 2)
    n = 16
    struct.pack_into("<II", b, n, netlab.ip4(NODE), r_ref(1))
    b[n + 8:n + 14] = bytes(int(x, 16) for x in NODE_MAC.split(":"))
    struct.pack_into("<IIII", b, n + 32, r_ref(120), r_ref(130), r_ref(100), r_ref(110))
    struct.pack_into("<H", b, n + 52, 2)
    struct.pack_into("<IH", b, n + 64, 0x11223344, 10)
    struct.pack_into("<IH", b, n + 80, 0x55667788, 14)
    n += 192
    struct.pack_into("<II", b, n, netlab.ip4(OUTSIDE), r_ref(2))
    b[n + 8:n + 14] = bytes(int(x, 16) for x in OUTSIDE_MAC.split(":"))
    return bytes(b)


def configure(root):
    eth0 = netlab.static_interface(CONTROLLER)
    eth1 = netlab.static_interface("198.18.8.10")
    data = enetcfg.io_config_with_ethernet([eth0, eth1])
    record = node_record()
    data += struct.pack("<HH", 0xCF01, len(record)) + record + struct.pack("<HH", 0xFFFF, 0xFFFF)
    nvfiles.write_defaults(root)
    netlab.store_ethernet_config(root, [eth0, eth1])
    nvfiles.write_config(root, {"io": data})


# The node: a pymodbus server answering every unit id; stdin takes JSON commands
# ["di", address, [bits]] and ["dump"], which prints {"coils": [...], "holding": [...]}.
NODE_SERVER = r"""
import json, sys, threading
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer
store = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [0] * 400), co=ModbusSequentialDataBlock(0, [0] * 400),
                           hr=ModbusSequentialDataBlock(0, [0] * 400), ir=ModbusSequentialDataBlock(0, [0] * 10),
                           zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
threading.Thread(target=StartTcpServer, kwargs={"context": context, "address": (sys.argv[1], 502)},
                 daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    cmd = json.loads(line)
    if cmd[0] == "di":
        store.setValues(2, cmd[1], cmd[2])
        print("ok", flush=True)
    elif cmd[0] == "dump":
        print(json.dumps({"coils": [int(b) for b in store.getValues(1, 0, 40)],
                          "holding": store.getValues(3, 0x100, 4)}), flush=True)
"""

# A raw BOOTP request from the node's hardware address; prints the reply's fields as JSON.
BOOTP_REQUEST = r"""
import json, socket, struct, sys
iface, mac = sys.argv[1], bytes(int(x, 16) for x in sys.argv[2].split(":"))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
s.bind(("", 68))
s.settimeout(1.0)
request = bytearray(300)
request[0:4] = bytes([1, 1, 6, 0])
request[4:8] = b"\x12\x34\x56\x78"
request[28:34] = mac
request[236:240] = bytes([99, 130, 83, 99])
request[240:243] = bytes([53, 1, 1])
request[299] = 0xEE
for attempt in range(10):
    s.sendto(bytes(request), ("255.255.255.255", 67))
    try:
        reply = s.recv(1500)
    except socket.timeout:
        continue
    print(json.dumps({"op": reply[0], "xid": reply[4:8].hex(), "yiaddr": socket.inet_ntoa(reply[16:20]),
                      "siaddr": socket.inet_ntoa(reply[20:24]), "sname": reply[44:47].decode(),
                      "options": list(reply[240:247]), "length": len(reply), "tail": reply[299]}))
    break
else:
    print(json.dumps({"error": "no reply"}))
"""


# Requests from each hardware address given, in that order and again until the last one (a listed
# node's) is answered: the server takes requests in order, so by then it has served the others.
# Prints the transaction ids answered, as JSON; a request's id is its position in the list.
BOOTP_IN_ORDER = r"""
import json, socket, sys
iface, macs = sys.argv[1], [bytes(int(x, 16) for x in m.split(":")) for m in sys.argv[2:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
s.bind(("", 68))
s.settimeout(1.0)
answered = []
for attempt in range(20):
    for k, mac in enumerate(macs):
        request = bytearray(300)
        request[0:4] = bytes([1, 1, 6, 0])
        request[4:8] = k.to_bytes(4, "big")
        request[28:34] = mac
        s.sendto(bytes(request), ("255.255.255.255", 67))
    try:
        while len(macs) - 1 not in answered:
            answered.append(int.from_bytes(s.recv(1500)[4:8], "big"))
        break
    except socket.timeout:
        continue
print(json.dumps(sorted(set(answered))))
"""


class EthernetIoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.c = netlab.NetController(cls.peer, PREFIX, setup=configure)
        cls.iface = cls.c.peer_if("eth0")
        cls.peer.run(f"ip link set {cls.iface} address {NODE_MAC}")
        cls.peer.run(f"ip addr add {NODE}/24 dev {cls.iface}")
        if not wait_for(cls.c.ping, 15, 0.2):
            raise RuntimeError(cls.c.stdout())
        cls.node = cls.peer.popen([netlab.PEER_PYTHON, "-c", NODE_SERVER, NODE], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        if cls.node.stdout.readline().strip() != "ready":
            raise RuntimeError("the node's Modbus server did not start")
        cls.tool = plcprog.Client.serial(cls.c.tool_port, timeout=5.0)
        cls.tool.set_mode(2)

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()
        cls.node.kill()
        cls.node.wait()
        cls.c.close()
        cls.peer.close()

    def node_command(self, cmd):
        self.node.stdin.write(json.dumps(cmd) + "\n")
        self.node.stdin.flush()
        return self.node.stdout.readline()

    def test_a_raw_bootp_request_gets_the_listed_address(self):
        r = self.peer.run([netlab.PEER_PYTHON, "-c", BOOTP_REQUEST, self.iface, NODE_MAC], timeout=30)
        reply = json.loads(r.stdout)
        self.assertEqual(reply.get("yiaddr"), NODE, r.stdout + r.stderr)
        self.assertEqual(reply["op"], 2)
        self.assertEqual(reply["xid"], "12345678")
        self.assertEqual(reply["siaddr"], CONTROLLER)
        self.assertEqual(reply["sname"], "VZM")
        self.assertEqual(reply["options"], [1, 4, 255, 255, 255, 0, 255])
        self.assertEqual(reply["length"], 300)
        self.assertEqual(reply["tail"], 0xEE, "the rest is the request's content")

    def test_unlisted_and_outside_nodes_get_no_reply(self):
        r = self.peer.run([netlab.PEER_PYTHON, "-c", BOOTP_IN_ORDER, self.iface, UNLISTED_MAC, OUTSIDE_MAC,
                           NODE_MAC], timeout=60)
        self.assertEqual(json.loads(r.stdout), [2], r.stdout + r.stderr)
        # The node outside the network was not even given a neighbour entry to reach it by (the
        # scanner's own tries to reach it may leave an incomplete one).
        neighbours = self.c.ns("ip neigh show dev eth0")
        self.assertIn(NODE_MAC, neighbours)
        self.assertNotIn(OUTSIDE_MAC, neighbours)

    def test_dhclient_takes_the_address(self):
        work = tempfile.mkdtemp(prefix="plc-dhc-")
        self.addCleanup(shutil.rmtree, work, True)
        script = os.path.join(work, "script")
        with open(script, "w") as f:
            # The lease is all the test wants: dhclient is ended once it has bound one.
            f.write('#!/bin/sh\necho "$reason $new_ip_address $new_subnet_mask" >> %s/seen\n'
                    '[ "$reason" = BOUND ] && kill $PPID\nexit 0\n' % work)
        os.chmod(script, 0o755)
        # dhclient asks with a DHCP request and takes the plain BOOTP reply as a BOOTP lease.
        self.peer.run(["timeout", "25", "dhclient", "-1", "-d", "-sf", script, "-lf", os.path.join(work, "leases"),
                       "-pf", os.path.join(work, "pid"), self.iface], check=False, timeout=40)
        with open(os.path.join(work, "seen")) as f:
            seen = f.read()
        self.assertIn("BOUND %s 255.255.255.0" % NODE, seen)

    def test_the_node_is_configured_and_scanned(self):
        # Configuration: the groups' configuration words from holding register 0x0100 on.
        self.assertTrue(wait_for(lambda: json.loads(self.node_command(["dump"]))["holding"] ==
                                 [0x4433, 0x2211, 0x8877, 0x6655], 20, 0.2),
                        self.node_command(["dump"]) + self.c.stdout())
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("R1") == 0, 10, 0.2))
        # Inputs: the digital byte, then the two analog words, least significant bit first.
        bits = [(0xA5 >> i) & 1 for i in range(8)]
        for value in (0x1234, 0x5678):
            bits += [(value >> i) & 1 for i in range(16)]
        self.node_command(["di", 0, bits])
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg("R100") == 0xA5, 10, 0.2))
        self.assertEqual(self.tool.get_plc_reg("R120"), 0x1234)
        self.assertEqual(self.tool.get_plc_reg("R121"), 0x5678)
        # Outputs.
        self.tool.set_plc_reg("R110", 0x3C)
        self.tool.set_plc_reg("R130", 0xBEEF)
        self.tool.set_plc_reg("R131", 0x0102)
        want = [(0x3C >> i) & 1 for i in range(8)]
        for value in (0xBEEF, 0x0102):
            want += [(value >> i) & 1 for i in range(16)]
        self.assertTrue(wait_for(lambda: json.loads(self.node_command(["dump"]))["coils"] == want, 10, 0.2),
                        self.node_command(["dump"]))


if __name__ == "__main__":
    unittest.main()
