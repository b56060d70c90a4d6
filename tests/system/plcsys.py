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


def wait_for(predicate, timeout=10.0, step=0.05):
    """Polls until predicate() is true; every wait in a test is bounded."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Controller:
    def __init__(self, args=(), root=None, setup=None):
        self.root = root or tempfile.mkdtemp(prefix="plc-sys-")
        self.own_root = root is None
        if setup:
            setup(self.root)
        self.out_path = os.path.join(self.root, "stdout.txt")
        self.out = open(self.out_path, "wb")
        env = dict(os.environ, PLC_ROOT=self.root)
        env.pop("PLC_BOARD", None)
        self.proc = subprocess.Popen(["unshare", "--net", "--", os.path.abspath(PLC_BIN), *args],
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
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)
