"""The web HMI server's data methods on the controller's own registers, from a peer namespace:
a user logged in by Digest reads a register that a Modbus client wrote, writes one that the Modbus
client reads back, and a long poll is answered by a Modbus change; two sessions both get every
change; a user whose right is below the configured write right is refused and changes nothing.
While an IEC application runs, its variables are read, written and polled by name."""

import os
import re
import struct
import sys
import unittest

import test_web
from plcsys import wait_for
from test_web import CONTROLLER, PASSWORD, USER
from test_web_auth import DigestClient, Session

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import ieccode  # noqa: E402
import plcprog  # noqa: E402

# Writing needs Right1: the operator has up to Right3, the viewer only Right0.
CONFIG = "KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Digest\r\nWriteRight:1\r\n"
VIEWER, VIEWER_PASSWORD = "viewer", "look"


class Modbus:
    """Holding registers over Modbus TCP from the peer namespace: address 9999 + n is %Rn."""

    def __init__(self, peer):
        # The Modbus server listens once the Ethernet services are up, which a loaded machine
        # may reach after the web pages answer.
        self.sock = None

        def connected():
            try:
                self.sock = peer.connect(CONTROLLER, 502, timeout=5)
            except ConnectionRefusedError:
                return False
            return True
        if not wait_for(connected, 20, 0.2):
            raise RuntimeError("the controller's Modbus server does not listen")
        self.tid = 0

    def close(self):
        self.sock.close()

    def transact(self, pdu):
        self.tid = (self.tid + 1) & 0xFFFF
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + pdu)
        data = b""
        while len(data) < 6 or len(data) < 6 + struct.unpack_from(">H", data, 4)[0]:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("Modbus server closed the connection")
            data += chunk
        return data[7:]

    def write(self, n, value):
        reply = self.transact(struct.pack(">BHHB", 16, 9999 + n, 1, 2) + struct.pack(">h", value))
        assert reply[0] == 16, reply

    def read(self, n):
        reply = self.transact(struct.pack(">BHH", 3, 9999 + n, 1))
        assert reply[0] == 3, reply
        return struct.unpack(">h", reply[2:4])[0]


def values_in(answer):
    """(address, value) of every data notification of a publish answer, in order."""
    return [(a, int(v)) for a, v in re.findall(r'"address":"([^"]+)","value":(-?\d+)', answer)]


class WebSession(Session):
    def __init__(self, client):
        super().__init__(client)
        self.drain()

    def post(self, method, body=""):
        return self.call(method, body=body.encode())

    def drain(self):
        return self.post("publish", "longpoll=false")

    def subscribe(self, *addresses):
        sub = re.fullmatch(r'\{"subscriptionid":"([0-9a-f]+)"\}', self.post("createsubscription")).group(1)
        answer = self.post("subscribedata", f"subscriptionid={sub}" + "".join(f"&address[]={a}" for a in addresses))
        assert answer == '{"result":[' + ",".join(['{"error":0}'] * len(addresses)) + "]}", answer
        return values_in(self.drain())

    def open_publish(self):
        """A long poll left waiting on its connection."""
        c = self.client
        if c.nonce is None:
            c.challenge()
        c.nc += 1
        s = c.w.peer.connect(CONTROLLER, 80, timeout=30)
        s.sendall(c.raw("POST", "/tarVI/?publish", b"", [self.header()]))
        return s

    @staticmethod
    def answer(s):
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        return data.decode("latin-1").partition("\r\n\r\n")[2]


class WebRegistersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        modbus = enetcfg.Modbus(transport=0, port=502, write_inhibit=0, with_port=True)
        cls.w = test_web.WebServer(cls, sections=[modbus], prefix="w6", config=CONFIG,
                                   users=((USER, PASSWORD, 3), (VIEWER, VIEWER_PASSWORD, 0)))
        cls.modbus = Modbus(cls.w.peer)
        cls.addClassCleanup(cls.modbus.close)

    @classmethod
    def addCleanup(cls, fn, *args):  # class-wide resources
        cls.addClassCleanup(fn, *args)

    def setUp(self):
        self.assertTrue(self.w.serving("http", "--digest"), self.w.c.stdout())

    def session(self, user=USER, password=PASSWORD):
        s = WebSession(DigestClient(self.w, user, password))
        self.addClassCleanup(s.post, "deletesession")
        return s

    def test_modbus_and_web_see_each_others_writes(self):
        self.modbus.write(1, 1234)
        s = self.session()
        self.assertEqual(s.subscribe("R_1_0_INT16", "R_2_0_INT16"), [("R_1_0_INT16", 1234), ("R_2_0_INT16", 0)])
        self.assertRegex(s.post("read", "address[]=R_1_0_INT16"), r'^\{"result":\[\{"value":1234,"timestamp":\d+,"error":0\}\]\}$')

        self.assertEqual(s.post("write", "address[]=R_2_0_INT16&value[]=-4321"), '{"result":[{"error":0}]}')
        self.assertEqual(self.modbus.read(2), -4321)
        # The write reached the subscribers too.
        self.assertEqual(values_in(s.drain()), [("R_2_0_INT16", -4321)])

        # A long poll waits for the next change and is answered by it.
        parked = s.open_publish()
        self.modbus.write(1, 77)
        self.assertEqual(values_in(s.answer(parked)), [("R_1_0_INT16", 77)])

        # Text that is no value for the register is refused and writes nothing.
        self.assertEqual(s.post("write", "address[]=R_2_0_INT16&value[]=70000"),
                         '{"result":[{"error":10000,"errorstring":"Invalid Data"}]}')
        self.assertEqual(self.modbus.read(2), -4321)

    def test_two_sessions_both_get_each_change(self):
        a, b = self.session(), self.session()
        for s in (a, b):
            s.subscribe("R_5_0_INT16", "R_6_0_INT16")
        seen = {id(a): [], id(b): []}
        changes = [("R_5_0_INT16", 100 + i) if i % 2 else ("R_6_0_INT16", 200 + i) for i in range(6)]
        for address, value in changes:
            self.modbus.write(int(address.split("_")[1]), value)
            for s in (a, b):
                # Each change arrives within one long-poll round.
                got = values_in(s.answer(s.open_publish()))
                seen[id(s)] += got
                self.assertEqual(got, [(address, value)], (address, value))
        self.assertEqual(seen[id(a)], changes)
        self.assertEqual(seen[id(b)], changes)

    def test_a_user_below_the_write_right_is_refused(self):
        self.modbus.write(10, 5)
        v = self.session(VIEWER, VIEWER_PASSWORD)
        self.assertEqual(v.subscribe("R_10_0_INT16"), [("R_10_0_INT16", 5)])
        self.assertRegex(v.post("read", "address[]=R_10_0_INT16"), r'^\{"result":\[\{"value":5,"timestamp":\d+,"error":0\}\]\}$')
        self.assertEqual(v.post("write", "address[]=R_10_0_INT16&value[]=9"),
                         '{"result":[{"error":405,"errorstring":"Access denied"}]}')
        self.assertEqual(self.modbus.read(10), 5)
        self.assertEqual(v.drain(), '{"result":[],"remaining":0}')


# output follows setpoint; count rises every scan.
IEC_APP = """
.app WEBIEC
.var INT setpoint = 5
.var INT output
.var DINT one = 1
.var DINT count
.var STRING(10) label = "pump"
.publish setpoint
.publish output
.publish count
.publish label
.program main
    ADD.INT output, setpoint, setpoint
    ADD.DINT count, count, one
    END
"""


class WebIecVariablesTest(unittest.TestCase):
    """While an IEC application runs, pages name its variables; "@" still reaches registers."""

    @classmethod
    def setUpClass(cls):
        modbus = enetcfg.Modbus(transport=0, port=502, write_inhibit=0, with_port=True)
        cls.w = test_web.WebServer(cls, sections=[modbus], prefix="w8", config=CONFIG,
                                   users=((USER, PASSWORD, 3), (VIEWER, VIEWER_PASSWORD, 0)))
        cls.w.tool.set_mode(0)
        cls.w.tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(ieccode.parse(IEC_APP)))
        cls.w.tool.set_mode(2)

    @classmethod
    def addCleanup(cls, fn, *args):  # class-wide resources
        cls.addClassCleanup(fn, *args)

    def setUp(self):
        self.assertTrue(self.w.serving("http", "--digest"), self.w.c.stdout())

    def test_variables_by_name_read_written_and_polled(self):
        s = WebSession(DigestClient(self.w))
        self.addClassCleanup(s.post, "deletesession")
        self.assertEqual(s.post("subscribedata", "subscriptionid=" + re.fullmatch(
            r'\{"subscriptionid":"([0-9a-f]+)"\}', s.post("createsubscription")).group(1)
            + "&address[]=setpoint&address[]=output&address[]=label&address[]=nothing&address[]=R_1_0_INT16"
            + "&address[]=%40R_1_0_INT16"),
            '{"result":[{"error":0},{"error":0},{"error":0},' + '{"error":301,"errorstring":"Address not found"},' * 2
            + '{"error":0}]}')
        self.assertEqual(values_in(s.drain())[:2], [("setpoint", 5), ("output", 10)])
        self.assertRegex(s.post("read", "address[]=label"), r'^\{"result":\[\{"value":"pump",')

        self.assertEqual(s.post("write", "address[]=setpoint&value[]=21"), '{"result":[{"error":0}]}')
        # The application computes the new output; a long poll brings it.
        seen = []
        self.assertTrue(wait_for(lambda: seen.extend(values_in(s.answer(s.open_publish()))) or
                                 ("output", 42) in seen, 30, 0), seen)
        self.assertEqual(s.post("write", "address[]=label&value[]=fan"), '{"result":[{"error":0}]}')
        self.assertRegex(s.post("read", "address[]=label"), r'^\{"result":\[\{"value":"fan",')
        self.assertEqual(s.post("write", "address[]=setpoint&value[]=40000"),
                         '{"result":[{"error":10000,"errorstring":"Invalid Data"}]}')
        self.assertRegex(s.post("read", "address[]=setpoint"), r'^\{"result":\[\{"value":21,')


if __name__ == "__main__":
    unittest.main()
