"""Peers that trickle bytes keep no places: from the peer namespace, connections that send the
start of a request and then a byte now and then, never a whole request, take the places of the
IEC runtime's tool server (eight, a byte every 5 s), of SRTP (20 on 16 records) and
EtherNet/IP (4 on 2 sockets, a byte a second) and of the HTTP server (20, a byte every 100 ms),
all at once. A real client of each is then served: within 10 s on SRTP, EtherNet/IP and HTTP,
which give a client that waits the place of a connection that has brought no whole request
within their grace; the tool server closes a ninth client at once and frees a place only at the
10-s silence of its holder, so a tool is served within 10 s of that silence."""

import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

import netlab
from plcsys import wait_for
import test_iec_tool as base
from test_idle_peers import eip_served, srtp_served

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import ieccode  # noqa: E402
import iectool  # noqa: E402
import plcprog  # noqa: E402
import srtpclient  # noqa: E402

HOST = "198.18.52.10"
PEER = "198.18.52.1"
OPT_FTP_OFF = 1 << 7
RUN = 2
SERVED_WITHIN = 10.0
TOOL_SILENCE = 10.0     # the tool server's silence before it frees a place
HTTP_PORT, EIP_PORT = 80, 44818
READ_PAGE = b"GET /readreg.htm;reg-R1;fmt-UINT HTTP/1.0\r\n"


def configure(root):
    netlab.install_root_shell(root)
    user = enetcfg.User(name=b"op", password=b"pw1", access=1)
    eth0 = netlab.static_interface(HOST, options=OPT_FTP_OFF, sections=[enetcfg.Http(users=[user])])
    netlab.store_ethernet_config(root, [eth0])
    # The SD card in its slot, which the HTTP server serves.
    os.makedirs(os.path.join(root, "sys/block/mmcblk0"), exist_ok=True)
    os.makedirs(os.path.join(root, "dev/mmcblk0p1"), exist_ok=True)


# The start of a request each trickler sends at once; the rest never comes whole. The tool frame
# and the SRTP and EtherNet/IP messages announce more data than is ever sent; the HTTP head never
# gets its blank line.
TOOL_START = b"T5" + struct.pack(">H", 1000)
SRTP_START = srtpclient.header(2, 1, length=1000, code=7, selector=8, count=500, how=0x80)
EIP_START = struct.pack("<HHII8sI", 0x6F, 500, 0, 0, b"trickler", 0)
HTTP_START = READ_PAGE + b"X-Slow: "


class Tricklers:
    """Connections from the peer namespace that send the start of a request, then one byte every
    `period` seconds. A connection the controller refuses or closes stays closed: a trickler
    does not come back."""

    def __init__(self, peer):
        self.peer = peer
        self.conns = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def open(self, port, count, start, filler, period, host=HOST):
        for _ in range(count):
            s = self.peer.open_socket()
            s.setblocking(False)
            s.connect_ex((host, port))
            with self.lock:
                self.conns.append({"sock": s, "connected": False, "pending": start, "filler": filler,
                                   "period": period, "next": 0.0})

    def close(self):
        self.done.set()
        self.thread.join(5)
        with self.lock:
            for c in self.conns:
                c["sock"].close()
            self.conns.clear()

    def _drop(self, c):
        c["sock"].close()
        with self.lock:
            self.conns.remove(c)

    def _alive(self, c):
        """False once the controller refused or closed the connection; what it answers is let go."""
        s = c["sock"]
        if not c["connected"]:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                return False
            c["connected"] = True
        try:
            while s.recv(4096):
                pass
            return False
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            return False

    def _step(self):
        now = time.monotonic()
        with self.lock:
            conns = list(self.conns)
        connecting = [c["sock"] for c in conns if not c["connected"]]
        writable = select.select([], connecting, [], 0)[1] if connecting else []
        for c in conns:
            if (not c["connected"] and c["sock"] not in writable) or now < c["next"]:
                continue
            if not self._alive(c):
                self._drop(c)
                continue
            try:
                n = c["sock"].send(c["pending"] or c["filler"])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                self._drop(c)
                continue
            c["pending"] = c["pending"][n:]
            c["next"] = now if c["pending"] else now + c["period"]

    def _run(self):
        while not self.done.is_set():
            self._step()
            self.done.wait(0.02)


def http_served(sock):
    sock.sendall(READ_PAGE + b"\r\n")
    reply = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    return reply.startswith(b"HTTP/1.0 200")


def tool_served(sock):
    tool = iectool.Client.tcp(HOST, iectool.TOOL_PORT, timeout=sock.gettimeout(), sock=sock)
    return tool.capability(1) == 0


# service, port, tricklers, the start of their request, the byte they trickle, seconds between
# their bytes, the connections the controller holds of theirs before the real client comes (the
# places, or for HTTP its one connection and one waiting), one exchange of a real client, the time
# it is served within
SERVICES = (
    ("HTTP", HTTP_PORT, 20, HTTP_START, b"a", 0.1, 2, http_served, SERVED_WITHIN),
    ("SRTP", srtpclient.PORT, 20, SRTP_START, b"\0", 1.0, 16, srtp_served, SERVED_WITHIN),
    ("EtherNet/IP", EIP_PORT, 4, EIP_START, b"\0", 1.0, 2, eip_served, SERVED_WITHIN),
    ("IEC tool", iectool.TOOL_PORT, 8, TOOL_START, b"\0", 5.0, 8, tool_served, TOOL_SILENCE + SERVED_WITHIN),
)


class TricklingPeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netlab.start_controller(cls, configure, PEER)
        cls.tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(ieccode.parse(base.STORED)))
        cls.tool.set_mode(RUN)
        if not wait_for(lambda: cls.tool.get_plc_reg(plcprog.reference("AQ2"), 16) == 11, 20):
            raise AssertionError("the IEC application does not run: " + cls.c.stdout())
        # The programming link handed to the runtime over Ethernet: its tool server listens.
        prog = base.in_peer(cls.peer, lambda: plcprog.Client.tcp(HOST, timeout=8.0))
        cls.addClassCleanup(prog.close)
        prog.t5_switch()
        for _, port, *_ in SERVICES:
            if not wait_for(lambda: f":{port}" in cls.c.ns("ss -Hltn"), 20, 0.1):
                raise AssertionError(f"nothing listens on {port}: " + cls.c.stdout())

    def established(self, port):
        out = self.c.ns(f"ss -Htn state established '( sport = :{port} )'")
        return len([line for line in out.splitlines() if line.strip()])

    def served(self, port, exchange, deadline):
        """True once a client made its exchange before the deadline; a connection refused,
        closed or not answered in time is tried again on a new one."""
        while time.monotonic() < deadline:
            try:
                s = self.peer.connect(HOST, port, timeout=min(1.0, max(0.1, deadline - time.monotonic())))
            except OSError:
                time.sleep(0.05)
                continue
            try:
                s.settimeout(min(3.0, max(0.1, deadline - time.monotonic())))
                if exchange(s):
                    return True
            except (OSError, srtpclient.SrtpError, iectool.ToolError):
                time.sleep(0.05)
            finally:
                s.close()
        return False

    def test_a_real_client_of_each_server_is_served_while_peers_trickle_bytes(self):
        tricklers = Tricklers(self.peer)
        self.addCleanup(tricklers.close)
        for _, port, count, start, filler, period, _, _, _ in SERVICES:
            tricklers.open(port, count, start, filler, period)
        for name, port, _, _, _, _, places, _, _ in SERVICES:
            self.assertTrue(wait_for(lambda: self.established(port) >= places, 20, 0.05),
                            f"{name}: the tricklers hold {self.established(port)} of {places} places")
        for name, port, *_, exchange, within in SERVICES:
            with self.subTest(name):
                start = time.monotonic()
                self.assertTrue(self.served(port, exchange, start + within),
                                f"{name}: no client served within {within} s")
        self.assertTrue(self.c.running(), self.c.stdout())


if __name__ == "__main__":
    unittest.main()
