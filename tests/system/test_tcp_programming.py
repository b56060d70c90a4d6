"""The programming tool's road over TCP: the real program in a namespace of its own, its eth0 a
veth into a peer namespace where the programming client runs from the command line as a user
would. A ladder program downloaded over the link runs, and its registers are seen through
Modbus from the same namespace; a security block with access keys locks the link to clients
that do not bring a key, whether they answer the challenge or not. Wrong keys make their
address wait, whether it answers the challenge or not, while an address that sent none is
served. Peers without a key hold neither the channel nor its places against a tool that has
one: not by asking for the challenge again and again, nor by trickling bytes into every place."""

import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

import netlab
from plcsys import wait_for
import test_trickling_peers as trickling

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ladasm  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.0.10"
PLCPROG = os.path.abspath(os.path.join(TOOLS, "plcprog.py"))
# R1-R2 count scans (a doubleword, low word first: a 16-bit count would overflow within
# seconds), R3-R4 follow them, R10 holds a constant.
PROGRAM = """
    .refs 32
    LDD R1
    LDKD #1
    ADDD
    STD R1
    MOVD R3, R1
    MOVK R10, #321
    END
"""
HOLDING_R1 = 512            # holding registers 512 on are %R1 on
ACCESS_VALID = 0x10
KEYS = (0x5EC0DE42, 0x00C0FFEE, 0x12345678)
# Constants no controller here uses: a client with them cannot answer the challenge.
STRANGER = "3,5"


def dword(words):
    return words[0] | words[1] << 16


def security_block(keys, valid):
    """The security block's access table: first flag byte and first key in its first two
    words, then an entry of 24 bytes per further key (key at 0, flag byte at 20)."""
    block = bytearray(80)
    block[0] = ACCESS_VALID if valid[0] else 0
    struct.pack_into("<I", block, 4, keys[0])
    for j, (key, ok) in enumerate(zip(keys[1:], valid[1:])):
        at = 8 + 24 * j
        struct.pack_into("<I", block, at, key)
        block[at + 20] = ACCESS_VALID if ok else 0
    return bytes(block)


class TcpProgrammingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

        def configure(root):
            netlab.store_ethernet_config(root, [netlab.static_interface(HOST)])

        cls.c = netlab.NetController(cls.peer, setup=configure)
        cls.addClassCleanup(cls.c.close)
        cls.peer.run(f"ip addr add 198.18.0.1/24 dev {cls.c.peer_if('eth0')}")
        if not wait_for(cls.c.ping, 15, 0.05):
            raise RuntimeError("controller does not answer: " + cls.c.stdout())
        cls.serial = plcprog.Client.serial(cls.c.tool_port, timeout=8.0)
        cls.addClassCleanup(cls.serial.close)
        if not wait_for(lambda: cls.prog("mode").returncode == 0, 15, 0.1):
            raise RuntimeError("the programming link does not answer over TCP")

    @classmethod
    def prog(cls, *args, tcp=HOST):
        """The programming client's command line, run in the peer namespace."""
        return cls.peer.run([netlab.PEER_PYTHON, PLCPROG, "--tcp", tcp, *args], check=False)

    def ok(self, *args):
        r = self.prog(*args)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        return r.stdout.strip()

    def refused(self, *args):
        r = self.prog(*args)
        self.assertEqual(r.returncode, 1, f"{args}: {r.stdout}")
        self.assertIn("refused", r.stderr)

    def setUp(self):
        self.assertTrue(self.c.running(), self.c.stdout())
        self.dir = tempfile.mkdtemp(dir=self.c.root)

    def file(self, name, data=None):
        path = os.path.join(self.dir, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def modbus_r(self, count, first=1):
        """%R registers as pymodbus reads them over Modbus TCP from the peer namespace."""
        (got,) = netlab.pymodbus(self.peer, HOST, [["read_holding_registers", HOLDING_R1 + first - 1, count]])
        self.assertIn("registers", got, got)
        return got["registers"]

    def test_program_downloaded_over_tcp_runs_and_shows_through_modbus(self):
        self.assertRegex(self.ok("version"), r"^product \d+ firmware \d+\.\d\d$")
        self.ok("mode", "0")
        image = ladasm.assemble(PROGRAM)
        program = self.file("counter.bin", image)
        self.ok("download", str(plcprog.MEM_PROGRAM), program)
        self.assertEqual(self.ok("verify", str(plcprog.MEM_PROGRAM), program), "match")
        uploaded = self.file("uploaded.bin")
        self.ok("upload", str(plcprog.MEM_PROGRAM), uploaded)
        with open(uploaded, "rb") as f:
            self.assertEqual(f.read(), image)
        # The serial port sees the same stored program.
        self.assertTrue(self.serial.verify_memory(plcprog.MEM_PROGRAM, image))

        self.ok("mode", "2")
        self.assertEqual(self.ok("mode"), "2")
        first = self.modbus_r(10)
        self.assertEqual(first[9], 321)
        count = dword(first)
        self.assertTrue(wait_for(lambda: dword(self.modbus_r(2)) > count + 50, 5, 0.1))
        over_link = int(self.ok("get", "R1", "32"))
        self.assertGreater(over_link, count)
        self.assertGreaterEqual(dword(self.modbus_r(2, 3)), over_link)     # R3-R4 follow

        # A register written over the link is read over Modbus, and the other way round.
        self.ok("set", "R20", "777")
        self.assertEqual(self.modbus_r(1, 20), [777])
        self.assertEqual(netlab.pymodbus(self.peer, HOST, [["write_register", HOLDING_R1 + 20, 4242]]),
                         [{"written": [HOLDING_R1 + 20, 4242]}])
        self.assertEqual(self.ok("get", "R21"), "4242")
        self.assertEqual(self.serial.get_mode(), 2)
        self.ok("mode", "0")
        self.assertEqual(self.serial.get_mode(), 0)

    def test_locked_port_takes_a_client_without_the_challenge_only_with_a_key(self):
        # No access table yet: a client that cannot answer the challenge is served.
        self.ok("--constants", STRANGER, "mode")

        self.serial.download_memory(plcprog.MEM_SECURITY, security_block(KEYS, (True, True, False)))
        self.addCleanup(self.serial.download_memory, plcprog.MEM_SECURITY, bytes(80))

        # The challenge identifies the tool; only a valid key passes, the challenge answered
        # or not.
        self.refused("mode")
        self.refused("--constants", STRANGER, "--key", "0x1", "mode")
        self.refused("--constants", STRANGER, "--key", hex(KEYS[2]), "mode")   # entry not valid
        for key in KEYS[:2]:
            self.assertIn(self.ok("--constants", STRANGER, "--key", hex(key), "mode"), ("0", "2"))
        self.ok("--constants", STRANGER, "--key", hex(KEYS[1]), "set", "R30", "3030")
        self.assertEqual(self.serial.get_plc_reg("R30"), 3030)
        # The refusals left the link free for the next client.
        self.assertEqual(self.ok("--key", hex(KEYS[0]), "get", "R30"), "3030")

    def test_serial_port_served_while_a_tcp_client_floods_the_link(self):
        """A TCP client that sends programming requests as fast as the link takes them does not
        keep the serial programming port from being served; the flood is served around it."""
        request = plcprog.link_message(0, plcprog.frame(8, bytes([self.serial.node])))
        flood = self.peer.connect(HOST, plcprog.DEFAULT_TCP_PORT)
        flood.settimeout(0.5)
        stop = threading.Event()
        replies = bytearray()

        def send():
            while not stop.is_set():
                try:
                    flood.sendall(request * 2048)
                except socket.timeout:
                    continue
                except OSError:
                    return

        def receive():
            while not stop.is_set():
                try:
                    chunk = flood.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                replies.extend(chunk)

        threads = [threading.Thread(target=send, daemon=True), threading.Thread(target=receive, daemon=True)]
        for t in threads:
            t.start()

        def cleanup():
            stop.set()
            for t in threads:
                t.join(5)
            flood.close()
        self.addCleanup(cleanup)
        self.assertTrue(wait_for(lambda: len(replies) > 100 * 28, 10, 0.05), "the flood is not served")
        # Each serial request is answered within the client's time-out while the flood goes on.
        for _ in range(5):
            self.assertEqual(self.serial.get_mode(), self.serial.get_mode())
        before = len(replies)
        self.assertTrue(wait_for(lambda: len(replies) > before + 100 * 28, 10, 0.05), "the flood stopped")
        self.assertTrue(self.c.running(), self.c.stdout())


KEY_HOST = "198.18.2.10"
KEY_PEER = "198.18.2.1"
# Addresses of the peer namespace that send keys: one client alone, sixteen guessers, and
# newcomers that never sent a wrong key.
ALONE = "198.18.2.20"
GUESSERS = tuple(f"198.18.2.{40 + n}" for n in range(16))
NEWCOMERS = tuple(f"198.18.2.{70 + n}" for n in range(4))
# A peer without a key that asks for the challenge now and then.
KEYLESS = "198.18.2.90"


def link_attempt(sock, source, key, request, answer=True, busy_for=10.0, timeout=10.0):
    """One connection from `source` as the programming client makes it: the challenge answered
    first (when `answer`), then `request` with `key` in its key word; the status of the reply to
    it. A busy reply (the record of an earlier connection not yet given back) is asked again
    for up to `busy_for` seconds; each reply is waited for up to `timeout` seconds. The socket
    is closed."""
    buf = bytearray()

    def ask(msg):
        sock.sendall(msg)
        while True:
            got = plcprog.parse_link_message(buf)
            if got:
                del buf[:got[1]]
                return got[0]
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("the controller closed the link")
            buf.extend(chunk)

    try:
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect((KEY_HOST, plcprog.DEFAULT_TCP_PORT))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if answer:
            mult, mix = plcprog.DEFAULT_CONSTANTS
            challenge = ask(plcprog.link_message(plcprog.KIND_CHALLENGE))
            right = plcprog.challenge_answer(challenge.clock, mult)
            if plcprog.challenge_of(right, mix) != challenge.key:
                raise AssertionError("the challenge is not the one the programming client knows")
            ask(plcprog.link_message(plcprog.KIND_ANSWER, key=right))
        end = time.monotonic() + busy_for
        while True:
            status = ask(plcprog.link_message(plcprog.KIND_DATA, request, key=key)).kind
            if status != plcprog.ST_BUSY or time.monotonic() > end:
                return status
            time.sleep(0.02)
    finally:
        sock.close()


class KeyedLinkTest(unittest.TestCase):
    """A controller of its own for each test, its link locked with access keys; the peer
    namespace sends from the addresses in ADDRESSES."""

    ADDRESSES = (KEY_PEER, ALONE)

    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def setUp(self):
        root = tempfile.mkdtemp(prefix="plc-keys-")
        self.addCleanup(shutil.rmtree, root, True)
        netlab.store_ethernet_config(root, [netlab.static_interface(KEY_HOST)])
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        ifname = self.c.peer_if("eth0")
        for address in self.ADDRESSES:
            self.peer.run(f"ip addr add {address}/24 dev {ifname}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        serial.download_memory(plcprog.MEM_SECURITY, security_block(KEYS, (True, True, False)))
        self.request = plcprog.frame(8, bytes([serial.node]))
        self.assertTrue(wait_for(lambda: self.attempt(KEY_PEER, KEYS[0]) == plcprog.ST_OK, 15, 0.1),
                        "the programming link does not take its key: " + self.c.stdout())

    def attempt(self, source, key, **kw):
        return link_attempt(self.peer.open_socket(), source, key, self.request, **kw)


class WrongKeyTest(KeyedLinkTest):
    """Wrong access keys from the peer namespace, each test on a controller of its own (the
    controller remembers wrong keys for an hour)."""

    ADDRESSES = (KEY_PEER, ALONE, *GUESSERS, *NEWCOMERS)

    def waits(self, pattern):
        """The waits (ms) the controller reported for the wrong keys its log lines match."""
        return [int(m.group(1)) for m in re.finditer(pattern + r", its next key waits (\d+) ms", self.c.stdout())]

    def test_a_client_that_answers_the_challenge_waits_for_its_wrong_keys(self):
        """Any copy of the tool answers the challenge. A client that answers it on every
        connection, as the programming client does, has its wrong keys counted all the same:
        they make it wait, and its right key is taken only once the wait is over."""
        alone = r"wrong keys from " + re.escape(ALONE)
        deadline = time.monotonic() + 30
        while True:
            started = time.monotonic()
            self.assertEqual(self.attempt(ALONE, 0x100), plcprog.ST_REFUSED)
            if any(w >= 4000 for w in self.waits(alone)):
                break
            self.assertLess(time.monotonic(), deadline,
                            "wrong keys never made the client wait: " + self.c.stdout()[-2000:])
        # That wrong key put the client off for four seconds from when it was sent at the earliest.
        status = self.attempt(ALONE, KEYS[0])
        if time.monotonic() - started < 4.0:
            self.assertEqual(status, plcprog.ST_REFUSED, "the right key during the wait")
        self.assertTrue(wait_for(lambda: self.attempt(ALONE, KEYS[0]) == plcprog.ST_OK, 30, 0.2),
                        self.c.stdout()[-2000:])

    def test_an_address_that_sent_no_wrong_key_is_served_while_sixteen_others_guess(self):
        """Sixteen addresses guess keys, more than the controller keeps a count of their own for:
        the last of them wait together. An address that never sent a wrong key does not wait
        with them: its right key is served at once, the challenge answered or not."""
        stop = threading.Event()

        def guess(source):
            self.peer.enter()
            n = 0
            while not stop.is_set():
                try:
                    link_attempt(socket.socket(), source, 0x200 + n, self.request, answer=False, busy_for=0)
                except OSError:
                    pass
                n += 1
                stop.wait(0.2)

        threads = [threading.Thread(target=guess, args=(a,), daemon=True) for a in GUESSERS]
        for t in threads:
            t.start()

        def cleanup():
            stop.set()
            for t in threads:
                t.join(15)
        self.addCleanup(cleanup)
        # The shared count's wait has grown to eight seconds: before the newcomers' keys end.
        shared = r"wrong keys from [0-9.]+ and other addresses"
        self.assertTrue(wait_for(lambda: any(w >= 8000 for w in self.waits(shared)), 60, 0.1),
                        "the guesses never made the shared count wait: " + self.c.stdout()[-2000:])
        for n, source in enumerate(NEWCOMERS):
            for answer in (True, False):
                with self.subTest(source=source, answer=answer):
                    self.assertEqual(self.attempt(source, KEYS[n % 2], answer=answer), plcprog.ST_OK)
        self.assertTrue(self.c.running(), self.c.stdout())


class KeylessPeersTest(KeyedLinkTest):
    """Peers without a key beside a tool that has one: whatever they send, the tool's right key
    is served within SERVED_WITHIN seconds of its first try."""

    ADDRESSES = (KEY_PEER, ALONE, KEYLESS)
    SERVED_WITHIN = 10.0

    def served_within(self, source, limit):
        """Seconds until a connection from `source` with the right key was served; tries again on
        a new connection when one is closed or not answered in time. None when not served within
        `limit`."""
        start = time.monotonic()
        while True:
            left = start + limit - time.monotonic()
            if left <= 0:
                return None
            try:
                if self.attempt(source, KEYS[0], busy_for=left, timeout=left) == plcprog.ST_OK:
                    return time.monotonic() - start
            except OSError:
                time.sleep(0.05)

    def test_a_peer_that_repeats_the_challenge_holds_no_channel(self):
        """A peer without a key that asks for the challenge every 2 s on one connection does not
        take the channel by it: the tool with the key, from another address, is served beside
        it, and the peer's challenges go on being answered."""
        stop = threading.Event()
        answered = []
        sock = self.peer.open_socket()
        sock.settimeout(10.0)
        sock.bind((KEYLESS, 0))
        sock.connect((KEY_HOST, plcprog.DEFAULT_TCP_PORT))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def challenge():
            buf = bytearray()
            try:
                while not stop.is_set():
                    sock.sendall(plcprog.link_message(plcprog.KIND_CHALLENGE))
                    while not (got := plcprog.parse_link_message(buf)):
                        chunk = sock.recv(4096)
                        if not chunk:
                            return
                        buf.extend(chunk)
                    del buf[:got[1]]
                    answered.append(got[0].kind)
                    stop.wait(2.0)
            except OSError:
                return

        thread = threading.Thread(target=challenge, daemon=True)
        thread.start()

        def cleanup():
            stop.set()
            thread.join(15)
            sock.close()
        self.addCleanup(cleanup)
        self.assertTrue(wait_for(lambda: len(answered) >= 2, 10, 0.05), "the peer's challenge is not answered")
        for _ in range(2):
            took = self.served_within(ALONE, self.SERVED_WITHIN)
            self.assertIsNotNone(took, "the tool with the key was not served beside the peer: " +
                                 self.c.stdout()[-2000:])
        before = len(answered)
        self.assertTrue(wait_for(lambda: len(answered) > before, 10, 0.05), "the peer lost its connection")
        self.assertEqual(set(answered), {plcprog.KIND_CHALLENGE})
        self.assertTrue(self.c.running(), self.c.stdout())

    def established(self):
        """Connections the controller took on the link's port: those established less those that
        wait in its listening queue."""
        port = plcprog.DEFAULT_TCP_PORT
        conns = self.c.ns(f"ss -Htn state established '( sport = :{port} )'").splitlines()
        queued = sum(int(line.split()[1]) for line in self.c.ns(f"ss -Hltn '( sport = :{port} )'").splitlines())
        return len([line for line in conns if line.strip()]) - queued

    def test_eight_peers_trickling_bytes_keep_no_place_from_a_tool(self):
        """Eight peers that each send a byte every half second take every place of the link and
        never bring a whole message: the tool with the key gets a place within its time."""
        tricklers = trickling.Tricklers(self.peer)
        self.addCleanup(tricklers.close)
        tricklers.open(plcprog.DEFAULT_TCP_PORT, 8, b"", b"\0", 0.5, host=KEY_HOST)
        self.assertTrue(wait_for(lambda: self.established() >= 8, 20, 0.05),
                        f"the tricklers hold {self.established()} of 8 places")
        took = self.served_within(ALONE, self.SERVED_WITHIN)
        self.assertIsNotNone(took, "the tool with the key was not served beside the tricklers: " +
                             self.c.stdout()[-2000:])
        self.assertTrue(self.c.running(), self.c.stdout())


if __name__ == "__main__":
    unittest.main()
