"""Logins that no peer without a password can block. One peer floods the web HMI server with
unanswered Digest challenges (up to 3,000 a second) while a client that answers each challenge
100 ms later logs in every time; three peers holding 72 silent connections leave a fourth room
to log in. Every peer is an address of the test's own peer namespace."""

import multiprocessing
import socket
import threading
import time
import unittest

import test_web
from plcsys import wait_for
from test_web import CONTROLLER
from test_web_auth import DigestClient

DIGEST_CONFIG = "KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Digest\r\n"
FLOOD_RATE = 3000  # challenges a second, at most
FLOOD_PROCESSES = 4
FLOOD_THREADS = 5  # each process; 20 at once stay within one address's share
FLOOD_LIMIT = FLOOD_RATE * 120  # requests in all, whatever happens


def exchange(source, request, timeout=5.0):
    """One request from `source` on a connection of its own; the reply's first line ("" when none)."""
    s = socket.socket()
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((CONTROLLER, 80))
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode("latin-1")
    except OSError:
        return ""
    finally:
        s.close()


def flood_process(peer, source, challenges, sent, stop):
    """One process of the flood: threads in the peer namespace, each paced to its share."""
    def run():
        peer.enter()
        interval = FLOOD_THREADS * FLOOD_PROCESSES / FLOOD_RATE
        due = time.monotonic()
        while not stop.is_set():
            with sent.get_lock():
                if sent.value >= FLOOD_LIMIT:
                    return
                sent.value += 1
            due = max(due + interval, time.monotonic() - 1.0)
            if exchange(source, b"GET / HTTP/1.0\r\n\r\n").startswith("HTTP/1.0 401"):
                with challenges.get_lock():
                    challenges.value += 1
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    threads = [threading.Thread(target=run, daemon=True) for _ in range(FLOOD_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Flood:
    """Processes asking for challenges from one address of the peer namespace, paced to the rate
    together (fewer at once than one address may hold), counting the challenges answered."""

    def __init__(self, peer, source):
        ctx = multiprocessing.get_context("fork")
        self.challenges = ctx.Value("L", 0)
        self.sent = ctx.Value("L", 0)
        self.stop = ctx.Event()
        self.started = time.monotonic()
        self.procs = [ctx.Process(target=flood_process, args=(peer, source, self.challenges, self.sent, self.stop),
                                  daemon=True) for _ in range(FLOOD_PROCESSES)]
        for p in self.procs:
            p.start()

    def count(self):
        return self.challenges.value

    def close(self):
        self.stop.set()
        for p in self.procs:
            p.join(10)
            if p.is_alive():
                p.kill()
                p.join(5)


class WebFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = test_web.WebServer(cls, pem="none", prefix="wf", config=DIGEST_CONFIG)
        ifname = cls.w.c.peer_if("eth0")
        cls.others = [f"198.18.20.{n}" for n in range(3, 7)]
        for address in cls.others:
            cls.w.peer.run(f"ip addr add {address}/24 dev {ifname}")

    @classmethod
    def addCleanup(cls, fn, *args):  # class-wide resources
        cls.addClassCleanup(fn, *args)

    def setUp(self):
        self.assertTrue(self.w.serving("http", "--digest"), self.w.c.stdout())

    def test_challenge_flood_blocks_no_login(self):
        flood = Flood(self.w.peer, self.others[-1])
        self.addCleanup(flood.close)
        self.assertTrue(wait_for(lambda: flood.count() > 500, 30, 0.05), "the flood did not get going")
        c = DigestClient(self.w)
        results, between = [], []
        for _ in range(10):
            status, _ = c.challenge("/style.css")
            self.assertEqual(status, "HTTP/1.0 401 Authorization Required")
            before = flood.count()
            time.sleep(0.1)  # the client's own pace: it answers 100 ms after the challenge
            # More challenges than the server could ever have kept came between (bounded wait).
            wait_for(lambda: flood.count() - before > 64, 10, 0.01)
            between.append(flood.count() - before)
            c.nc += 1
            status, _, body = c.send(c.raw("GET", "/style.css"))
            results.append(status)
        rate = flood.count() / (time.monotonic() - flood.started)
        flood.close()
        print(f"flood: {rate:.0f} challenges/s, {min(between)}-{max(between)} between a challenge and its answer")
        self.assertTrue(all(n > 64 for n in between), between)
        self.assertEqual(results, ["HTTP/1.0 200 OK"] * 10)

    def test_silent_connections_of_three_peers_leave_room(self):
        held = []

        def hold(source):
            self.w.peer.enter()
            for _ in range(24):
                s = socket.socket()
                s.bind((source, 0))
                try:
                    s.connect((CONTROLLER, 80))
                except OSError:
                    s.close()
                    continue
                held.append(s)

        threads = [threading.Thread(target=hold, args=(a,)) for a in self.others[:3]]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.addCleanup(lambda: [s.close() for s in held])
        self.assertEqual(len(held), 72)
        # The server has taken them all before the fourth comes: it keeps at most 64, so it has
        # closed at least 8 of them.
        def closed_by_server(s):
            try:
                return s.recv(1, socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True
        self.assertTrue(wait_for(lambda: sum(closed_by_server(s) for s in held) >= 8, 20, 0.05),
                        sum(closed_by_server(s) for s in held))
        head, body = self.w.head_and_body("/", "--digest")
        self.assertEqual(head.split("\r\n")[0], "HTTP/1.0 200 OK")
        self.assertIn("Plant overview", body)


if __name__ == "__main__":
    unittest.main()
