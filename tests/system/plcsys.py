"""Starts the real controller program in a scratch board root, in a network namespace of its own,
and reads what the simulated board shows: its action log, its standard output, its LEDs."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time

PLC_BIN = os.environ.get("PLC_BIN", os.path.join(os.path.dirname(__file__), "../../build/plc"))
GPIO_FILE = "sim/regs-80018000.bin"
DOUT4 = 0x740
DIN0 = 0x900
DIN1 = 0x910
PING_SYNC_TIMEOUT = 10.0


def wait_for(predicate, timeout=10.0, step=0.05):
    """Polls until predicate() is true; every wait in a test is bounded."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def holds(proc, path):
    """True once the process has the device at path open. A peer that opens a serial port
    discards what arrived before, so nothing may be sent to it earlier."""
    device = os.path.realpath(path)
    try:
        return any(os.path.realpath(os.path.join("/proc/%d/fd" % proc.pid, fd)) == device
                   for fd in os.listdir("/proc/%d/fd" % proc.pid))
    except OSError:
        return False


def serial_pair(link_a, link_b):
    """A socat pseudo-terminal pair linked at the two paths; returns the socat process."""
    for link in (link_a, link_b):
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.unlink(link)
    p = subprocess.Popen(["socat", f"pty,raw,echo=0,link={link_a}", f"pty,raw,echo=0,link={link_b}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: os.path.exists(link_a) and os.path.exists(link_b), 10, 0.02):
        p.kill()
        raise RuntimeError("socat gave no pseudo-terminals")
    return p


def frame(command, data, oem=0):
    body = bytes([command, len(data)]) + bytes(data)
    return body + bytes([(-(sum(body) + (oem & 0x7F))) & 0xFF])


def _read_reply(fd, size_wanted, timeout):
    """Data of the first intact data packet (0xFF, length, data, checksum) whose length passes
    size_wanted, read from fd within timeout; whatever comes before it is passed over."""
    got = b""
    end = time.monotonic() + timeout
    while True:
        for i in range(len(got) - 2):
            n = got[i + 1]
            packet = got[i:i + n + 3]
            if got[i] == 0xFF and size_wanted(n) and len(packet) == n + 3 and sum(packet) & 0xFF == 0:
                return packet[2:-1]
        if time.monotonic() >= end:
            return None
        try:
            got += os.read(fd, 64)
        except BlockingIOError:
            time.sleep(0.01)


class Controller:
    """The program in a scratch board root. Its serial programming port (port 0) is one end of a
    pseudo-terminal pair whose other end, `tool_port`, is where a programming tool connects."""

    def __init__(self, args=(), root=None, setup=None, serial=True, wrapper=None, env=None, program=None):
        self.root = root or tempfile.mkdtemp(prefix="plc-sys-")
        self.own_root = root is None
        if setup:
            setup(self.root)
        self.socat = None
        self._ping_unanswered = False
        self.tool_port = os.path.join(self.root, "tool-port")
        if serial:
            self.socat = serial_pair(self.path("/dev/ttySP3"), self.tool_port)
        self.out_path = os.path.join(self.root, "stdout.txt")
        self.out = open(self.out_path, "wb")
        env = dict(os.environ, PLC_ROOT=self.root, **(env or {}))
        env.pop("PLC_BOARD", None)
        # By default the program gets a namespace with nothing but loopback; a wrapper may build
        # its interfaces first (netlab.py).
        wrapper = wrapper or ["unshare", "--net", "--"]
        # A test tool built on the firmware library may stand in for the program.
        self.proc = subprocess.Popen([*wrapper, os.path.abspath(program or PLC_BIN), *args],
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env)

    def path(self, board_path):
        return os.path.join(self.root, board_path.lstrip("/"))

    def log(self):
        try:
            with open(self.path("board.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def ping(self, timeout=2.0):
        """Asks the controller its node id over the programming link: True when it answers, which
        shows its main loop is passing.

        A ping that gave up is still answered once the controller gets to it, into whoever uses
        the port next, where the late reply would pass for the answer to another request. So the
        first ping answered after one that was not asks the version too and reads up to that
        reply: the controller answers in order, so no reply to an earlier request comes later.
        The controller is known to answer by then, and that reply is waited for long enough that
        no second version request is left unanswered to be taken for it."""
        fd = os.open(self.tool_port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            os.write(fd, frame(9, [255]))
            node = _read_reply(fd, lambda n: n == 1, timeout)
            if node is None:
                self._ping_unanswered = True
                return False
            if self._ping_unanswered:
                os.write(fd, frame(8, node))
                if _read_reply(fd, lambda n: n > 1, max(timeout, PING_SYNC_TIMEOUT)) is None:
                    return False
                self._ping_unanswered = False
            return True
        finally:
            os.close(fd)

    def registered_for_power_fail(self):
        """The program registered its id for the power-fail signal (its handler is in place)."""
        try:
            with open(self.path("/sim/powerdown.pid")) as f:
                return f.read().strip() == str(self.proc.pid)
        except FileNotFoundError:
            return False

    def stdout(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def _gpio(self, offset):
        try:
            with open(self.path(GPIO_FILE), "rb") as f:
                f.seek(offset)
                data = f.read(4)
        except FileNotFoundError:
            return None
        return struct.unpack("<I", data)[0] if len(data) == 4 else None

    def leds(self):
        """(ok, run) as the LED outputs stand now."""
        v = self._gpio(DOUT4)
        return None if v is None else (v >> 5 & 1, v >> 13 & 1)

    def set_button(self, run=False, load=False):
        with open(self.path(GPIO_FILE), "r+b") as f:
            for offset, bit, pressed in ((DIN0, 21, run), (DIN1, 2, load)):
                f.seek(offset)
                v = struct.unpack("<I", f.read(4))[0]
                v = v & ~(1 << bit) if pressed else v | (1 << bit)
                f.seek(offset)
                f.write(struct.pack("<I", v))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.out.close()

    def close(self):
        self.stop()
        if self.socat:
            self.socat.kill()
            self.socat.wait(timeout=5)
            self.socat = None
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)


def with_user_port(cleanup, **kwargs):
    """A controller whose first user port ("/dev/ttySP4") is one end of a pseudo-terminal pair;
    the other end is its path("/user-port"). cleanup (a test's addCleanup or addClassCleanup)
    gets the controller's close and the pair's end."""
    socats = []
    c = Controller(setup=lambda root: socats.append(serial_pair(os.path.join(root, "dev/ttySP4"),
                                                                  os.path.join(root, "user-port"))),
                   **kwargs)
    cleanup(lambda: [s.kill() or s.wait(5) for s in socats])
    cleanup(c.close)
    return c
