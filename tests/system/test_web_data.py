"""The web HMI server's data methods over HTTP from a peer namespace, with the web test tool's
fake host in place of the controller's data binding: answers and errors of the methods, two
sessions subscribed to the same values both getting every change, and a long poll answered by a
change, by its time-out, and left behind by a client that dropped it."""

import os
import re
import secrets
import socket
import time
import unittest

import netlab
from plcsys import wait_for
from test_web_auth import md5, rsa_encrypt_hex

WEBHOST = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__),
                                                                     "../../build/tests/tools")), "webhost")
HOST = "198.18.23.10"
PEER = "198.18.23.2"


def error(code, text):
    return '{"error":%d,"errorstring":"%s"}' % (code, text)


class Client:
    """Raw HTTP/1.0 requests, one connection each."""

    def __init__(self, peer):
        self.peer = peer

    def open(self, method, body=b"", headers=()):
        s = self.peer.connect(HOST, 80, timeout=20)
        extra = "".join(h + "\r\n" for h in headers)
        s.sendall(f"POST /tarVI/?{method} HTTP/1.0\r\n{extra}Content-Length: {len(body)}\r\n\r\n".encode() + body)
        return s

    @staticmethod
    def answer(s):
        """The body of the reply on the socket; waits for the server to close it."""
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

    def post(self, method, body=b"", headers=()):
        return self.answer(self.open(method, body, headers))


class Session:
    def __init__(self, client, timeout=30):
        self.client = client
        info = client.post("info")
        modulus = re.search(r'"encryptionmodulus":"([0-9a-fA-F]+)"', info).group(1)
        exponent = re.search(r'"encryptionexponent":"([0-9a-fA-F]+)"', info).group(1)
        self.key = secrets.token_hex(16)
        text = client.post("createsession",
                           f"timeout={timeout}&cipher={rsa_encrypt_hex(self.key, modulus, exponent)}".encode())
        self.id = re.fullmatch(r'\{"sessionid":"([0-9a-f]{8})"\}', text).group(1)
        self.cnonce = 0
        # The user-information report comes first.
        assert '"type":0' in self.call("publish", "longpoll=false")

    def header(self):
        self.cnonce += 1
        return f'X-TarVI: sessionid="{self.id}", cnonce="{self.cnonce}", digest="{md5(f"{self.id}:{self.key}:{self.cnonce}")}"'

    def open(self, method, body=""):
        return self.client.open(method, body.encode(), [self.header()])

    def call(self, method, body=""):
        return self.client.answer(self.open(method, body))

    def subscription(self):
        return re.fullmatch(r'\{"subscriptionid":"([0-9a-f]+)"\}', self.call("createsubscription")).group(1)


def values_in(answer):
    """(address, value) of every data notification of a publish answer, in order."""
    return [(a, int(v)) for a, v in re.findall(r'"address":"([^"]+)","value":(-?\d+)', answer)]


class WebDataTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)
        cls.host = netlab.NetController(cls.peer, "d4", program=WEBHOST, serial=False)
        cls.addClassCleanup(cls.host.close)
        cls.host.ns("ip link set eth0 up")
        cls.host.ns(f"ip addr add {HOST}/24 dev eth0")
        cls.peer.run(f"ip addr add {PEER}/24 dev {cls.host.peer_if('eth0')}")
        if not wait_for(lambda: "webhost: serving" in cls.host.stdout(), 30, 0.1):
            raise RuntimeError("the web test tool does not serve: " + cls.host.stdout())
        cls.client = Client(cls.peer)

    def tearDown(self):
        self.assertIsNone(self.host.proc.poll(), self.host.stdout())

    def test_methods_answer_and_refuse(self):
        s = Session(self.client)
        sub = s.subscription()
        cases = [
            ("read", "address[]=%25R1&address[]=%25X1",
             '{"result":[{"value":0,"error":0},{"value":null,"error":301,"errorstring":"Address not found"}]}'),
            ("write", "address[]=%25R2&value[]=17&address[]=%25R3", '{"result":[{"error":0}]}'),
            ("read", "address[]=%25R2", '{"result":[{"value":17,"error":0}]}'),
            ("subscribedata", f"subscriptionid={sub}&address[]=%25R1&address[]=%25Q1&address[]=%25R2",
             '{"result":[{"error":0},' + error(301, "Address not found") + ',{"error":0}]}'),
            ("subscribedata", f"subscriptionid={sub}&address[]=%25R1",
             '{"result":[' + error(465, "Subscribed data item already subscribed in this frame") + ']}'),
            ("subscribedata", "subscriptionid=ffff&address[]=%25R1", error(459, "Subscription id not found")),
            ("unsubscribedata", f"subscriptionid={sub}&address[]=%25R9",
             '{"result":[' + error(460, "Subscribed data item not found") + ']}'),
            ("readhistory", "address[]=%25R1", error(510, "Read history callback not set")),
            ("acceptalarm", "address[]=%25R1", '{"result":[]}'),
            ("nosuch", "", error(300, "Unknown method")),
            ("deletesubscription", f"subscriptionid={sub}", "{}"),
            ("deletesubscription", f"subscriptionid={sub}", error(459, "Subscription id not found")),
        ]
        for method, body, answer in cases:
            self.assertEqual(s.call(method, body), answer, (method, body))
        self.assertEqual(self.client.post("read", b"address[]=%25R1"), error(454, "X-TarVI is missing"))
        self.assertEqual(s.call("deletesession"), "{}")

    def test_two_sessions_both_get_every_change(self):
        a, b = Session(self.client), Session(self.client)
        addresses = "".join(f"&address[]=%25R{i}" for i in range(10, 18))
        for s in (a, b):
            self.assertNotIn("301", s.call("subscribedata", f"subscriptionid={s.subscription()}{addresses}"))
            self.assertEqual(len(values_in(s.call("publish", "longpoll=false"))), 8, "every value to start with")
        changes = [(f"%R{10 + i % 8}", 1000 + i) for i in range(40)]
        for address, value in changes:
            writer = a if value % 2 else b
            self.assertEqual(writer.call("write", f"address[]={address.replace('%', '%25')}&value[]={value}"),
                             '{"result":[{"error":0}]}')
        for s in (a, b):
            self.assertEqual(values_in(s.call("publish", "longpoll=false")), changes)
            self.assertEqual(s.call("deletesession"), "{}")

    def test_long_poll_change_time_out_and_drop(self):
        a, b = Session(self.client), Session(self.client, timeout=4)
        self.assertNotIn("301", a.call("subscribedata", f"subscriptionid={a.subscription()}&address[]=%25R30"))
        a.call("publish", "longpoll=false")

        # Parked until another session writes the value.
        parked = a.open("publish")
        parked.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            parked.recv(1)
        parked.settimeout(20)
        self.assertEqual(b.call("write", "address[]=%25R30&value[]=5"), '{"result":[{"error":0}]}')
        self.assertEqual(values_in(Client.answer(parked)), [("%R30", 5)])

        # Parked with nothing queued: answered empty after half the session's time-out (4: two
        # half seconds), well before the client would give up.
        start = time.monotonic()
        self.assertEqual(b.call("publish"), '{"result":[],"remaining":0}')
        self.assertLess(time.monotonic() - start, 15)

        # A second publish answers the parked first one, and is itself parked then; its client
        # drops it: the change after that waits in the queue for the next publish.
        first = a.open("publish")
        second = a.open("publish")
        self.assertEqual(Client.answer(first), '{"result":[],"remaining":0}')
        second.close()
        self.assertEqual(b.call("write", "address[]=%25R30&value[]=6"), '{"result":[{"error":0}]}')
        self.assertEqual(values_in(a.call("publish", "longpoll=false")), [("%R30", 6)])
        for s in (a, b):
            self.assertEqual(s.call("deletesession"), "{}")


if __name__ == "__main__":
    unittest.main()
