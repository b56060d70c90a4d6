#!/usr/bin/env python3
"""An idle controller as scripts/run.sh starts it on a fresh board root: the plc program in a
network namespace of its own with eth0 and eth1 configured from tools/default-network.json
(every Ethernet service on but FTP and the built-in HTTP server), the root command shell and the
Wi-Fi script installed, the programming and USB ports on pseudo-terminals, nobody talking to it;
then the same on a bare board root in a namespace with loopback alone, where Ethernet does not
start.
Printed for each: the system calls its threads make per second, counted by the kernel at their
entry (goal: under 100,000; a pass that asked the system for something every time would make
hundreds of thousands), over windows of one second once it has settled, as median and spread of
at least five windows (PLC_BENCH_RUNS for more), with the lines bench/run_all gathers.

Run as root after building (about 30 s; nothing touches this machine's own interfaces or mounts):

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
BPF_CALL = {"x86_64": 321, "aarch64": 280, "armv7l": 386, "i686": 357}


def _insn(code, dst=0, src=0, off=0, imm=0):
    return struct.pack("<BBhi", code, dst | src << 4, off, imm)


class SyscallCount:
    """System calls that the threads of one process make, counted by the kernel at their entry:
    a BPF program on the raw tracepoint sys_enter adds up those whose process is `pid` (the same
    as bench_util.h's bench::SyscallCounter, which counts one thread). Root and a kernel with BPF
    are all it needs; no tracing file system, nothing mounted, and the program is not slowed."""

    def __init__(self, pid):
        number = BPF_CALL.get(platform.machine())
        if number is None:
            raise RuntimeError("no bpf system call number known for " + platform.machine())
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        self.number = number
        self.fds = []
        try:
            # An array of one 8-byte counter, key 0.
            self.map = self._bpf(0, struct.pack("<IIII", 2, 4, 8, 1))
            program = b"".join([
                _insn(0x85, imm=14),                           # r0 = bpf_get_current_pid_tgid()
                _insn(0x77, imm=32),                           # r0 >>= 32: the process
                _insn(0x55, off=9, imm=pid),                   # another process: out
                _insn(0x62, dst=10, off=-4),                   # key 0 on the stack
                _insn(0xbf, dst=2, src=10), _insn(0x07, dst=2, imm=-4),
                _insn(0x18, dst=1, src=1, imm=self.map), _insn(0),
                _insn(0x85, imm=1),                            # r0 = bpf_map_lookup_elem(map, &key)
                _insn(0x15, off=2),                            # none: out
                _insn(0xb7, dst=1, imm=1), _insn(0xdb, src=1), # atomic: *r0 += 1
                _insn(0xb7), _insn(0x95)])                     # out: return 0
            code = ctypes.create_string_buffer(program, len(program))
            self.license = ctypes.create_string_buffer(b"GPL")
            log = ctypes.create_string_buffer(4096)
            self.prog = self._bpf(5, struct.pack("<IIQQIIQ", 17, len(program) // 8, ctypes.addressof(code),
                                                 ctypes.addressof(self.license), 1, len(log),
                                                 ctypes.addressof(log)), log)
            name = ctypes.create_string_buffer(b"sys_enter")
            self._bpf(17, struct.pack("<QI", ctypes.addressof(name), self.prog))
        except Exception:
            self.close()
            raise

    def _bpf(self, command, attr, log=None):
        buf = ctypes.create_string_buffer(attr, 128)
        fd = self.libc.syscall(self.number, ctypes.c_int(command), buf, ctypes.c_uint(len(buf)))
        if fd < 0:
            why = os.strerror(ctypes.get_errno())
            if log is not None and log.value:
                why += ": " + log.value.decode(errors="replace").strip()
            raise RuntimeError("bpf command %d: %s (run as root)" % (command, why))
        if command in (0, 5, 17):
            self.fds.append(fd)
        return fd

    def count(self):
        key, value = ctypes.c_uint32(0), ctypes.c_uint64(0)
        self._bpf(1, struct.pack("<IIQQ", self.map, 0, ctypes.addressof(key), ctypes.addressof(value)))
        return value.value

    def close(self):
        for fd in reversed(self.fds):
            os.close(fd)
        self.fds = []


def process_calls(pid, seconds):
    """System calls of every thread of process pid over `seconds`."""
    counter = SyscallCount(pid)
    try:
        before = counter.count()
        time.sleep(seconds)
        return counter.count() - before
    finally:
        counter.close()


def setup(root):
    """What run.sh lays down in a fresh board root, and its USB port's pseudo-terminal."""
    with open(DEFAULT_NETWORK) as f:
        enetcfg.store_config(root, enetcfg.from_json(json.load(f)))
    netlab.install_root_shell(root)
    setup.usb = plcsys.serial_pair(os.path.join(root, "dev/ttyGS0"), os.path.join(root, "tool-usb"))


def idle_rates(start, title):
    """The controller that start() starts, left to settle, then its system calls a second over
    RUNS windows of one second."""
    c = None
    setup.usb = None
    try:
        c = start()
        if not wait_for(c.ping, 20, 0.05):
            raise RuntimeError("the controller does not answer:\n" + c.stdout())
        time.sleep(SETTLE)
        print("idle controller on %s: system calls of its threads per second" % title)
        rates = []
        for run in range(RUNS):
            rates.append(process_calls(c.proc.pid, 1.0))
            print("window %d: %d system calls a second" % (run + 1, rates[-1]))
        print("median %d (%d-%d) of %d windows" % (spread(rates) + (len(rates),)))
        return rates
    finally:
        if c:
            c.close()
        if setup.usb:
            setup.usb.kill()
            setup.usb.wait(timeout=5)


def main():
    peer = netlab.PeerNamespace()
    try:
        default = idle_rates(lambda: netlab.NetController(peer, "c0", setup=setup),
                             "run.sh's default board root (eth0 192.168.0.240, eth1 192.168.1.240, "
                             "root shell, no card, nobody connected)")
        # Without interfaces Ethernet does not start: the CAN bus and the serial ports are then
        # the only descriptors, and they too must be read only when the kernel says so.
        bare = idle_rates(plcsys.Controller, "a bare board root in a namespace with loopback alone (no stored "
                          "configuration, no interfaces: Ethernet not started; nobody connected)")
    finally:
        peer.close()
    ok = result("Idle controller, default board root: system calls a second", default, False, GOAL)
    ok &= result("Idle controller, bare board root: system calls a second", bare, False, GOAL)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
