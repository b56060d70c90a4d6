"""Idle peers cannot shut others out: from the peer namespace, silent connections take every
connection record of the Modbus TCP, SRTP and EtherNet/IP servers (16, 16 and 2) and more wait
behind them; a real client that comes then is served within 5 s, because the connection silent
longest gives way to it once it has been silent beyond a short grace. The flood is as large as
the records and the port's listen queue take, so no connection attempt of the client is lost
to the kernel's own overflow."""

import os
import socket
import struct
import sys
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import srtpclient  # noqa: E402

HOST = "198.18.50.10"
RUN = 2
SERVED_WITHIN = 5.0
EXTRA = 8       # silent connections beyond the records: they wait in the listen queue


def configure(root):
    netlab.store_ethernet_config(root, [netlab.static_interface(HOST)])


def modbus_served(sock):
    sock.sendall(struct.pack(">HHHBB", 7, 0, 2, 1, 7))
    return netlab.recv_exactly(sock, 9) == struct.pack(">HHHBBB", 7, 0, 3, 1, 7, 0)


def srtp_served(sock):
    srtpclient.Client(sock=sock, timeout=sock.gettimeout()).connect()
    return True


def eip_served(sock):
    # RegisterSession: the reply carries the session handle the adapter gave.
    sock.sendall(struct.pack("<HHII8sI", 0x65, 4, 0, 0, b"idlepeer", 0) + struct.pack("<HH", 1, 0))
    reply = netlab.recv_exactly(sock, 28)
    if len(reply) < 28:
        return False
    command, length, session, status = struct.unpack_from("<HHII", reply)
    return command == 0x65 and length == 4 and status == 0 and session != 0


# service, port, connection records, one exchange of a real client
SERVICES = (("Modbus TCP", 502, 16, modbus_served), ("SRTP", srtpclient.PORT, 16, srtp_served),
            ("EtherNet/IP", 44818, 2, eip_served))


class IdlePeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, "198.18.50.1")
        cls.tool.set_mode(RUN)
        for _, port, _, _ in SERVICES:
            if not wait_for(lambda: f":{port}" in cls.c.ns("ss -Hltn"), 15, 0.1):
                raise AssertionError(f"nothing listens on {port}")

    def setUp(self):
        self.assertTrue(self.c.running(), self.c.stdout())

    def established(self, port):
        """Connections the controller holds on the port."""
        out = self.c.ns(f"ss -Htn state established '( sport = :{port} )'")
        return len([line for line in out.splitlines() if line.strip()])

    def flood(self, port, count):
        """Silent connections; those the server refuses at once are closed again."""
        socks = []
        for _ in range(count):
            try:
                socks.append(self.peer.connect(HOST, port, timeout=2.0))
            except OSError:
                pass
        for s in socks:
            self.addCleanup(s.close)
        return socks

    def served(self, port, exchange, deadline):
        """True once a client made its exchange before the deadline; a connection refused or
        closed on it is tried again (a full server without a listen queue refuses newcomers
        while every connection spoke within the grace)."""
        while time.monotonic() < deadline:
            try:
                s = self.peer.connect(HOST, port, timeout=max(0.1, deadline - time.monotonic()))
            except OSError:
                continue
            try:
                s.settimeout(max(0.1, deadline - time.monotonic()))
                if exchange(s):
                    return True
            except (OSError, ConnectionError, srtpclient.SrtpError):
                pass
            finally:
                s.close()
        return False

    def test_a_client_is_served_while_silent_connections_hold_every_record(self):
        for name, port, records, exchange in SERVICES:
            with self.subTest(name):
                self.flood(port, records + EXTRA)
                self.assertTrue(wait_for(lambda: self.established(port) >= records, 10, 0.05),
                                f"the flood holds {self.established(port)} of {records} records")
                start = time.monotonic()
                self.assertTrue(self.served(port, exchange, start + SERVED_WITHIN),
                                f"{name}: no client served within {SERVED_WITHIN} s")
                # The records stay as many as they were.
                self.assertLessEqual(self.established(port), records)
        self.assertTrue(self.c.running(), self.c.stdout())


if __name__ == "__main__":
    unittest.main()
