"""Variables of a running IEC application watched from a peer namespace: the IEC tool client
reads and writes them through VM requests and subscribes them on the event server (TCP 9000);
change events arrive for every cycle's value, hysteresis holds back small changes, eight event
clients are served at once, a silent client neither holds the cycle nor keeps its place, and a
tool that did not connect with the application's password is refused."""

import os
import shutil
import sys
import tempfile
import time
import unittest

import netlab
from plcsys import wait_for
from test_iec_tool import in_peer

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import iectool  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.7.10"
PEER = "198.18.7.1/24"
RUN = 2
PASSWORD = 4242

# count grows by k every cycle (AQ1 shows it); level is only written from outside; gauge is
# declared by the code as a static event.
STORED = """
.app EVENTS
.password %d
.var DINT count
.var DINT k = 3
.var DINT level
.var INT gauge = 7
.var STRING(16) label = "idle"
.register AQ1 count
.publish count
.publish k
.publish level
.publish gauge
.publish label
.event gauge 500
.program main
    ADD.DINT count, count, k
    END
""" % PASSWORD


def values(events, name_of):
    """[(name, value)] of the change events."""
    out = []
    for e in events:
        if e.kind == 4:
            _, type_code, index, value, _, _ = e.change()
            out.append((name_of(type_code, index), value))
    return out


class IecEventsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = ieccode.parse(STORED)
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def setUp(self):
        root = tempfile.mkdtemp(prefix="plc-iecevents-")
        self.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(HOST)])
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER} dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        serial.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(self.app))
        serial.set_mode(RUN)
        self.assertTrue(wait_for(lambda: serial.get_plc_reg(plcprog.reference("AQ1"), 16) != 0, 20),
                        self.c.stdout())
        self.serial = serial

    def tool(self, password=PASSWORD):
        """The tool client over TCP (after command 38) and its variable client."""
        prog = in_peer(self.peer, lambda: plcprog.Client.tcp(HOST, timeout=8.0))
        self.addCleanup(prog.close)
        prog.t5_switch()
        client = iectool.Client.tcp(HOST, iectool.TOOL_PORT, timeout=10.0, sock=self.peer.open_socket())
        self.addCleanup(client.close)
        return client, iectool.VariableClient(client, password)

    def events(self, mask=0x0D, limit=None):
        e = iectool.EventClient(HOST, 9000, mask, timeout=10.0, sock=self.peer.open_socket(), limit=limit)
        self.addCleanup(e.close)
        return e

    def collect(self, client, until, seconds=20):
        """Events until until(events) holds (bounded)."""
        got = []
        end = time.monotonic() + seconds
        while not until(got) and time.monotonic() < end:
            got += client.frame()
        return got

    def test_subscribed_variables_arrive_every_cycle_and_hysteresis_holds_small_changes(self):
        _, vc = self.tool()
        names = lambda t, i: (vc.by_location(t, i) or iectool.Variable("?", t, i)).name  # noqa: E731
        ev = self.events()
        place = ev.start()
        self.assertIn(place, range(1, 9))
        self.assertEqual(vc.subscribe(place, [("count", None, None), ("level", 10, 10), ("label", None, None)]),
                         [("count", True), ("level", True), ("label", True)])
        # Every cycle's count reaches the client: the values step by k, none is missing.
        got = self.collect(ev, lambda g: len([n for n, _ in values(g, names) if n == "count"]) >= 30)
        counts = [v for n, v in values(got, names) if n == "count"]
        self.assertGreaterEqual(len(counts), 30)
        steps = {b - a for a, b in zip(counts, counts[1:])}
        self.assertEqual(steps, {3}, counts[:40])
        # The static event of the code comes to every client as a broadcast event.
        self.assertIn(("gauge", 7), values(got, names))
        self.assertIn(("label", b"idle"), values(got, names))

        # level (last sent 0, hysteresis 10): 5 and -9 are held back, 10 goes, then -1 goes.
        def level_events(write):
            vc.write({"level": write})
            self.assertTrue(wait_for(lambda: vc.read(["level"])["level"] == write, 10))
            # count changes every cycle and its events queue behind those of level: once the
            # count read now has arrived, so has anything the write caused.
            now = vc.read(["count"])["count"]
            after = self.collect(ev, lambda g: any(n == "count" and v >= now for n, v in values(g, names)))
            return [v for n, v in values(after, names) if n == "level"]

        self.assertEqual(level_events(5), [])
        self.assertEqual(level_events(-9), [])
        self.assertEqual(level_events(10), [10])
        self.assertEqual(level_events(-1), [-1])
        vc.write({"label": b"running"})
        got = self.collect(ev, lambda g: ("label", b"running") in values(g, names))
        self.assertIn(("label", b"running"), values(got, names))
        vc.unsubscribe(place, ["count"])

    def test_eight_clients_at_once_and_a_silent_one_loses_its_place(self):
        _, vc = self.tool()
        count = vc.variable("count")
        clients = []
        for _ in range(7):
            ev = self.events()
            place = ev.start()
            self.assertEqual(vc.subscribe(place, [("count", None, None)]), [("count", True)])
            clients.append(ev)
        # The eighth connects and never answers: after its first frame the server waits 3 s for
        # its acknowledgement, then frees the place.
        silent = self.events()
        # A ninth while all eight places are taken is closed at once. The runtime closes every
        # socket with a reset, which may come before the ninth's connect has returned.
        sock = self.peer.open_socket()
        self.addCleanup(sock.close)
        try:
            ninth = iectool.EventClient(HOST, 9000, timeout=10.0, sock=sock)
        except ConnectionResetError:
            pass
        else:
            self.assertTrue(wait_for(lambda: _closed(ninth), 10))
        start = self.serial.get_plc_reg(plcprog.reference("AQ1"), 16)
        for ev in clients:
            got = self.collect(ev, lambda g: len(values(g, lambda t, i: i)) >= 5)
            self.assertGreaterEqual(len([v for _, v in values(got, lambda t, i: i)]), 5)
            self.assertTrue(all(e.change()[2] == count.index for e in got if e.kind == 4))
        # The silent client is closed while the others go on (each acknowledging its frames)
        # and the cycle keeps running.
        got = {id(ev): [] for ev in clients}
        end = time.monotonic() + 20
        closed = False
        while not closed and time.monotonic() < end:
            for ev in clients:
                got[id(ev)] += ev.frame()
            closed = _closed(silent)
        self.assertTrue(closed, self.c.stdout())
        self.assertNotEqual(self.serial.get_plc_reg(plcprog.reference("AQ1"), 16), start)
        for ev in clients:
            self.assertTrue(values(got[id(ev)], lambda t, i: i))
        # Its place takes a new client.
        late = self.events()
        self.assertIsNotNone(late.start())

    def test_a_place_without_the_password_is_refused(self):
        client, _ = self.tool(PASSWORD)
        status, data = client.vm_request(iectool.VM_READ_OBJECTS, bytes([1, 3, 0, 0]))
        self.assertEqual((status, data), (0, bytes([1, 3, 0, 0]) + b".XTI"))
        # The same place connecting with a wrong password, then a place that never connected.
        with self.assertRaises(iectool.Refused):
            iectool.VariableClient(client, PASSWORD + 1)
        self.assertEqual(client.vm_request(iectool.VM_READ_OBJECTS, bytes([1, 3, 0, 0]))[0], 255)
        other = iectool.Client.tcp(HOST, iectool.TOOL_PORT, timeout=10.0, sock=self.peer.open_socket())
        self.addCleanup(other.close)
        self.assertEqual(other.vm_request(iectool.VM_READ_OBJECTS, bytes([1, 3, 0, 0]))[0], 255)
        self.assertEqual(other.vm_request(iectool.VM_EXECUTE, bytes([0, 1]))[0], 255)
        self.assertEqual(iectool.VariableClient(other, PASSWORD).read(["k"]), {"k": 3})

    def test_the_command_line(self):
        self.tool()
        tool = [sys.executable, iectool.__file__, "--tcp", HOST]
        run = lambda *args: self.peer.run(tool + list(args)).stdout  # noqa: E731
        self.assertEqual(run("read", "k", "label", "--password", str(PASSWORD)), 'k = 3\nlabel = "idle"\n')
        run("write", "level=17", "label=on", "--password", str(PASSWORD))
        self.assertTrue(wait_for(lambda: run("read", "level", "label", "--password", str(PASSWORD)) ==
                                 'level = 17\nlabel = "on"\n', 10))
        with self.assertRaises(RuntimeError):
            run("read", "k")
        # A new client gets the static event among the first.
        self.assertIn("(event 500)", run("events", "--for", "1", "--mask", "0x0D"))
        out = run("subscribe", "count", "--for", "1", "--password", str(PASSWORD))
        self.assertRegex(out, r"change count = \d+")
        # Changing the runtime needs the password too.
        for refused in (["stop"], ["put", __file__, "x.py"], ["delete", "t5.cod"]):
            with self.assertRaises(RuntimeError, msg=refused):
                run(*refused)
        self.assertEqual(run("stop", "--password", str(PASSWORD)), "0\n")


def _closed(ev):
    """True once the server closed the connection (what it sent before is read and dropped)."""
    ev.sock.settimeout(0.2)
    try:
        while True:
            chunk = ev.sock.recv(4096)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
