"""EGD end to end: the controller produces and consumes exchanges on eth0; the peer is the
Python EGD peer (tools/egdpeer.py) in the peer namespace, and tshark's EGD dissector reads what
went over the wire. Registers are set and read through the programming client."""

import datetime
import os
import socket
import statistics
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import egdpeer  # noqa: E402
import enetcfg  # noqa: E402
import plcprog  # noqa: E402

CONTROLLER = "198.18.20.10"
PEER = "198.18.20.1"
STRANGER = "198.18.20.2"
RUN = 2
PRODUCED_ID, GROUP_ID, CONSUMED_ID, GROUP_CONSUMED_ID = 5, 6, 7, 8
PRODUCE_GROUP, CONSUME_GROUP = 5, 9
PERIOD_MS = 100
# Long enough that a status held until the next time-out is seen by a slow poll on a loaded machine.
TIMEOUT_MS = 4000


def ref(name):
    return plcprog.reference(name)


def exchanges():
    A, P = enetcfg.EGD_ACTIVE, enetcfg.EGD_PRODUCED
    return [
        enetcfg.Egd(flags=A | P, id=PRODUCED_ID, address=netlab.ip4(PEER), period=PERIOD_MS,
                    entries=[[ref("R1"), enetcfg.EGD_DATA | 8], [ref("R50"), enetcfg.EGD_STATUS | 2]]),
        enetcfg.Egd(flags=A | P, id=GROUP_ID, address=PRODUCE_GROUP, period=200,
                    entries=[[ref("R10"), enetcfg.EGD_DATA | 4]]),
        enetcfg.Egd(flags=A, id=CONSUMED_ID, address=netlab.ip4(PEER), timeout=TIMEOUT_MS,
                    entries=[[ref("R20"), enetcfg.EGD_DATA | 6], [ref("R51"), enetcfg.EGD_STATUS | 2],
                             [ref("R60"), enetcfg.EGD_DATE | 14]]),
        enetcfg.Egd(flags=A, id=GROUP_CONSUMED_ID, address=netlab.ip4(PEER), period=CONSUME_GROUP,
                    timeout=5000, entries=[[ref("R30"), enetcfg.EGD_DATA | 4],
                                           [ref("R52"), enetcfg.EGD_STATUS | 2]]),
    ]


def configure(root):
    netlab.store_ethernet_config(root, [netlab.static_interface(CONTROLLER, sections=exchanges())])


class EgdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, PEER)
        cls.peer.run(f"ip addr add {STRANGER}/24 dev {cls.ifname}")
        cls.tool.set_mode(RUN)

    def setUp(self):
        self.assertTrue(self.c.running(), self.c.stdout())

    def consumer(self, groups=()):
        c = egdpeer.Consumer(PEER, groups, sock=self.peer.open_socket(socket.SOCK_DGRAM))
        self.addCleanup(c.close)
        return c

    def producer(self, destination, exchange_id, source=PEER):
        sock = self.peer.open_socket(socket.SOCK_DGRAM)
        sock.bind((source, 0))
        if destination.startswith("224."):
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
        p = egdpeer.Producer(source, destination, exchange_id, sock=sock)
        self.addCleanup(p.close)
        return p

    def words(self, first, n):
        return [self.tool.get_plc_reg(ref(first) + 16 * k) for k in range(n)]

    def sent_until(self, send, register, value, timeout=30):
        """Sends and sends again until the register shows the value: a datagram the controller
        took while a loaded machine held up the poll is not waited for in vain."""
        def arrived():
            send()
            return self.tool.get_plc_reg(ref(register)) == value
        return wait_for(arrived, timeout, 0.1)

    def test_produced_exchange_arrives_at_its_period(self):
        values = [0x1122, 0x3344, 0x5566, 0x7788]
        for k, v in enumerate(values):
            self.tool.set_plc_reg(ref("R1") + 16 * k, v)
        c = self.consumer()
        got = [g for g in c.collect(3.0, PRODUCED_ID) if g[1] == CONTROLLER]
        self.assertGreater(len(got), 10)
        gaps = [(b[2] - a[2]) * 1000 for a, b in zip(got, got[1:])]
        self.assertTrue(PERIOD_MS * 0.5 < statistics.median(gaps) < PERIOD_MS * 2.5, gaps)
        fields = got[-1][0]
        self.assertEqual((fields["type"], fields["version"], fields["producer"]), (13, 1, CONTROLLER))
        self.assertEqual(fields["data"], b"".join(v.to_bytes(2, "little") for v in values))
        ids = [g[0]["request_id"] for g in got]
        self.assertEqual(ids, [(ids[0] + k) & 0xFFFF for k in range(len(ids))])
        # The controller clock's seconds, taken as UTC.
        self.assertLess(abs(fields["seconds"] - time.time()), 24 * 3600)
        self.assertEqual(self.tool.get_plc_reg(ref("R50")), 1)

    def test_tshark_reads_the_produced_datagrams(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "egd.pcap")
            cap = netlab.Capture(self.peer, self.ifname, path, "udp port 18246")
            c = self.consumer()
            c.collect(3.0, PRODUCED_ID)
            cap.stop()
            rows, experts = netlab.decode(path, "egd", ["egd.type", "egd.ver", "egd.exid", "egd.pid", "egd.stat"])
        produced = [r for r in rows if int(r[2], 0) == PRODUCED_ID]
        self.assertGreater(len(produced), 5, rows)
        self.assertEqual(produced[0][:2], ["13", "1"])
        self.assertIn(produced[0][3], (CONTROLLER, hex(netlab.ip4(CONTROLLER))))
        self.assertNotRegex(experts, r"(?i)malformed|error")

    def test_multicast_exchange_reaches_its_group(self):
        self.tool.set_plc_reg(ref("R10"), 0xBEEF)
        c = self.consumer(groups=[PRODUCE_GROUP])
        got = c.collect(2.0, GROUP_ID)
        self.assertTrue(got)
        self.assertEqual(got[-1][1], CONTROLLER)
        self.assertEqual(got[-1][0]["data"][:2], b"\xef\xbe")

    def test_consumed_exchange_into_registers_with_its_time_stamp(self):
        p = self.producer(CONTROLLER, CONSUMED_ID)
        self.tool.set_plc_reg(ref("R20"), 0)
        seconds, ns = 1709214330, 250_000_000   # 2024-02-29 13:45:30.250 UTC
        d = egdpeer.build(CONSUMED_ID, PEER, b"\x01\x02\x03\x04\x05\x06", seconds=seconds, nanoseconds=ns)
        sent = time.monotonic()

        def send():
            nonlocal sent
            sent = time.monotonic()
            p.sock.sendto(d, (CONTROLLER, egdpeer.PORT))
        self.assertTrue(self.sent_until(send, "R20", 0x0201))
        self.assertEqual(self.words("R20", 3), [0x0201, 0x0403, 0x0605])
        status = self.tool.get_plc_reg(ref("R51"))
        if status == 6:
            # The reads of a loaded machine may outlast the exchange's time-out, which the
            # controller then reports; before the time-out has passed since the last send it must
            # not.
            self.assertGreaterEqual(time.monotonic() - sent, TIMEOUT_MS / 1000, "time-out too early")

            def resumed():
                now = self.tool.get_plc_reg(ref("R51"))
                if now == 6:
                    p.sock.sendto(d, (CONTROLLER, egdpeer.PORT))
                return now in (1, 7)
            self.assertTrue(wait_for(resumed, 15, 0.05))
        else:
            self.assertIn(status, (1, 7))
        t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
        self.assertEqual(self.words("R60", 7), [t.second, t.minute, t.hour, t.day, t.month, t.year, 250])

    def test_silent_producer_sets_the_time_out_status(self):
        p = self.producer(CONTROLLER, CONSUMED_ID)
        self.assertTrue(self.sent_until(lambda: p.send(b"\x10\x00\x20\x00\x30\x00"), "R20", 0x10))
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(ref("R51")) == 6, 15, 0.05))

        # A poll slowed by a loaded machine may find the exchange timed out again: the data is
        # then sent once more, so each wait sees the status it looks for.
        def after(status, data, flags=0):
            def seen():
                now = self.tool.get_plc_reg(ref("R51"))
                # 7 comes only after a time-out; 3 from any flagged datagram.
                if (now == 6) if status == 7 else (now != status):
                    p.send(data, status=flags)
                return now == status
            return seen

        self.assertTrue(wait_for(after(7, b"\x11\x00\x20\x00\x30\x00"), 15, 0.05))
        self.assertEqual(self.tool.get_plc_reg(ref("R20")), 0x11)
        self.assertTrue(wait_for(after(3, b"\x12\x00\x20\x00\x30\x00", egdpeer.STATUS_PRODUCER_FLAG), 15, 0.05))
        self.assertEqual(self.tool.get_plc_reg(ref("R20")), 0x12)

    def test_multicast_exchange_is_consumed(self):
        p = self.producer(egdpeer.group_address(CONSUME_GROUP), GROUP_CONSUMED_ID)
        self.tool.set_plc_reg(ref("R30"), 0)

        def fresh():
            # Sent on while waiting, so a slow check never sees the exchange time out.
            p.send(b"\x34\x12\x78\x56")
            return self.words("R30", 2) == [0x1234, 0x5678] and self.tool.get_plc_reg(ref("R52")) in (1, 7)

        self.assertTrue(wait_for(fresh, 10, 0.1))

    def test_datagrams_from_another_address_are_dropped(self):
        self.tool.set_plc_reg(ref("R20"), 0x4444)
        stranger = self.producer(CONTROLLER, CONSUMED_ID, source=STRANGER)
        for _ in range(5):
            stranger.send(b"\x66\x66\x66\x66\x66\x66", producer=PEER)
        # The genuine producer's next datagram is taken after them; the stranger's never was.
        p = self.producer(CONTROLLER, CONSUMED_ID)
        self.assertTrue(self.sent_until(lambda: p.send(b"\x01\x00\x00\x00\x00\x00"), "R20", 1))
        self.assertEqual(self.words("R20", 3), [1, 0, 0])


if __name__ == "__main__":
    unittest.main()
