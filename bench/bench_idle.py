#!/usr/bin/env python3
"""An idle controller as scripts/run.sh starts it on a fresh board root: the plc program in a
network namespace of its own with eth0 and eth1 configured from tools/default-network.json
(every Ethernet service on but FTP and the built-in HTTP server), the root command shell and the
Wi-Fi script installed, the programming and USB ports on pseudo-terminals, nobody talking to it.
Printed: the system calls its threads make per second, counted by the kernel at their entry
(goal: under 100,000; a pass that asked the system for something every time would make
hundreds of thousands), over windows of one second once it has settled, as median and spread of
at least five windows (PLC_BENCH_RUNS for more), with the line bench/run_all gathers.

Run as root after building (about 15 s; nothing touches this machine's own interfaces):

    python3 bench/bench_idle.py

PLC_BIN selects the program (default build/plc).
"""

import ctypes
import json
import os
import platform
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/system"))
sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(HERE, "../tools")))
os.environ.setdefault("PLC_BIN", os.path.join(HERE, "../build/plc"))

import enetcfg  # noqa: E402
import netlab  # noqa: E402
import plcsys  # noqa: E402
from bench_modbus_tcp import result, spread  # noqa: E402
from plcsys import wait_for  # noqa: E402

RUNS = max(5, int(os.environ.get("PLC_BENCH_RUNS", "0") or 0))
GOAL = 100000       # system calls a second, at most
SETTLE = 3.0        # seconds after the first answer: links debounced, services started
DEFAULT_NETWORK = os.path.join(HERE, "../tools/default-network.json")
PERF_EVENT_OPEN = {"x86_64": 298, "aarch64": 241, "armv7l": 364, "i686": 336}
TRACEPOINT_IDS = ("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                  "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id")


def tracepoint_id():
    for path in TRACEPOINT_IDS:
        try:
            with open(path) as f:
                return int(f.read())
        except OSError:
            pass
    raise RuntimeError("no tracepoint raw_syscalls:sys_enter (tracing file system not mounted, or not root)")


class ThreadCalls:
    """System calls one thread makes from now on, counted by the kernel (perf_event_open)."""

    def __init__(self, tid, event):
        number = PERF_EVENT_OPEN.get(platform.machine())
        if number is None:
            raise RuntimeError("no perf_event_open number known for " + platform.machine())
        # struct perf_event_attr as of its fifth size (112 bytes): a tracepoint, counting at once.
        attr = ctypes.create_string_buffer(struct.pack("<IIQ", 2, 112, event), 112)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.syscall.restype = ctypes.c_long
        self.fd = libc.syscall(number, attr, ctypes.c_int(tid), ctypes.c_int(-1), ctypes.c_int(-1), ctypes.c_ulong(0))
        if self.fd < 0:
            raise RuntimeError("perf_event_open: " + os.strerror(ctypes.get_errno()))

    def count(self):
        return struct.unpack("<Q", os.read(self.fd, 8))[0]

    def close(self):
        os.close(self.fd)


def process_calls(pid, event, seconds):
    """System calls of every thread of process pid over `seconds` (threads that start meanwhile
    are not counted; an idle controller starts none)."""
    counters = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            counters.append(ThreadCalls(int(task), event))
        time.sleep(seconds)
        return sum(c.count() for c in counters)
    finally:
        for c in counters:
            c.close()


def setup(root):
    """What run.sh lays down in a fresh board root, and its USB port's pseudo-terminal."""
    with open(DEFAULT_NETWORK) as f:
        enetcfg.store_config(root, enetcfg.from_json(json.load(f)))
    netlab.install_root_shell(root)
    setup.usb = plcsys.serial_pair(os.path.join(root, "dev/ttyGS0"), os.path.join(root, "tool-usb"))


def main():
    event = tracepoint_id()
    peer = netlab.PeerNamespace()
    c = None
    setup.usb = None
    try:
        c = netlab.NetController(peer, "c0", setup=setup)
        if not wait_for(c.ping, 20, 0.05):
            raise RuntimeError("the controller does not answer:\n" + c.stdout())
        time.sleep(SETTLE)
        print("idle controller on run.sh's default board root (eth0 192.168.0.240, eth1 192.168.1.240, "
              "root shell, no card, nobody connected): system calls of its threads per second")
        rates = []
        for run in range(RUNS):
            rates.append(process_calls(c.proc.pid, event, 1.0))
            print("window %d: %d system calls a second" % (run + 1, rates[-1]))
        print("median %d (%d-%d) of %d windows" % (spread(rates) + (len(rates),)))
        return 0 if result("Idle controller, default board root: system calls a second", rates, False, GOAL) else 1
    finally:
        if c:
            c.close()
        if setup.usb:
            setup.usb.kill()
            setup.usb.wait(timeout=5)
        peer.close()


if __name__ == "__main__":
    sys.exit(main())
