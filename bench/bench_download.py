#!/usr/bin/env python3
"""Download of a 1 MB program image over the serial programming port's pseudo-terminal pair,
once in 64-byte packets (the short length form) and once in 1024-byte packets after negotiating
that size (the long form). For each it prints the elapsed time (command packet to the last
acknowledgement, which follows the save), the payload against the bytes on the wire in both
directions, and the time against a raw copy of the same megabyte through a second socat
pseudo-terminal pair measured in the same run. Each form is downloaded RUNS times (at least 5,
PLC_BENCH_RUNS for more) and the raw copy made as often; the medians and spreads are printed.

Run after building (a minute or more; the controller is started here, in a scratch board root
and a network namespace of its own, through the system-test harness):

    python3 bench/bench_download.py [--size BYTES]

PLC_BIN selects the program (default build/plc).
"""

import argparse
import os
import random
import select
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/system"))
sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(HERE, "../tools")))
os.environ.setdefault("PLC_BIN", os.path.join(HERE, "../build/plc"))

import nvfiles  # noqa: E402
import plcprog  # noqa: E402
from plcsys import Controller, serial_pair, wait_for  # noqa: E402

NODE = 253
RUNS = max(5, int(os.environ.get("PLC_BENCH_RUNS", "0") or 0))


def spread(values):
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


class CountingTransport:
    """Counts the bytes a transport moves in each direction."""

    def __init__(self, inner):
        self.inner = inner
        self.written = self.read_bytes = 0

    def write(self, data):
        self.written += len(data)
        self.inner.write(data)

    def read(self, size, timeout):
        data = self.inner.read(size, timeout)
        self.read_bytes += len(data)
        return data

    def flush_input(self):
        self.inner.flush_input()

    def close(self):
        self.inner.close()


def raw_copy_time(size):
    """Seconds to move `size` bytes from one end of a fresh socat pair to the other."""
    work = tempfile.mkdtemp(prefix="plc-bench-raw-")
    a, b = os.path.join(work, "a"), os.path.join(work, "b")
    socat = serial_pair(a, b)
    try:
        src, dst = plcprog.SerialTransport(a), plcprog.SerialTransport(b)
        src.open()
        dst.open()
        payload = memoryview(os.urandom(size))
        sent = received = 0
        start = time.perf_counter()
        deadline = time.monotonic() + 60
        while received < size:
            if time.monotonic() > deadline:
                raise RuntimeError("raw copy stalled at %d of %d bytes" % (received, size))
            want_write = [src.fd] if sent < size else []
            readable, writable, _ = select.select([dst.fd], want_write, [], 1.0)
            if writable:
                try:
                    sent += os.write(src.fd, payload[sent:sent + 65536])
                except BlockingIOError:
                    pass
            if readable:
                try:
                    received += len(os.read(dst.fd, 65536))
                except BlockingIOError:
                    pass
        elapsed = time.perf_counter() - start
        src.close()
        dst.close()
        return elapsed
    finally:
        socat.kill()
        socat.wait(timeout=5)
        shutil.rmtree(work, ignore_errors=True)


def download(controller, tool, counter, image, packet):
    counter.written = counter.read_bytes = 0
    if packet != plcprog.DEFAULT_DATA_MAX:
        tool.negotiate(packet)
        counter.written = counter.read_bytes = 0
    start = time.perf_counter()
    tool.download_memory(plcprog.MEM_PROGRAM, image)
    elapsed = time.perf_counter() - start
    if nvfiles.read_program(controller.root)[2] != image:
        raise RuntimeError("the stored program is not the downloaded image")
    return elapsed, counter.written + counter.read_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1 << 20, help="image size in bytes")
    args = parser.parse_args()

    rnd = random.Random(1)
    # A ladder program that ends at its first word, then bytes never executed, then the word
    # 0xFFFF that says no editor feature word follows.
    image = b"\x09\x00" + bytes(rnd.randrange(256) for _ in range(args.size - 4)) + b"\xff\xff"

    raws = [raw_copy_time(len(image)) for _ in range(RUNS)]
    raw = statistics.median(raws)
    print("raw copy through a socat pty pair: %d bytes in %s s (median and spread of %d)"
          % (len(image), spread(raws), RUNS))

    c = Controller()
    try:
        if not wait_for(lambda: c.ping(0.3), 10, 0.02):
            raise RuntimeError("the controller does not answer:\n" + c.stdout())
        transport = plcprog.SerialTransport(c.tool_port)
        transport.open()
        counter = CountingTransport(transport)
        tool = plcprog.Client(counter, node=NODE, save_timeout=60.0)
        try:
            for name, packet in (("short form, 64-byte packets", 64),
                                 ("long form, 1024-byte packets (negotiated)", 1024)):
                times = []
                for run in range(RUNS):
                    elapsed, wire = download(c, tool, counter, image, packet)
                    times.append(elapsed)
                    print("%-42s run %d: %7.3f s  %7.1f kB/s  payload/wire %d/%d = %.3f"
                          % (name, run + 1, elapsed, len(image) / elapsed / 1000, len(image), wire,
                             len(image) / wire))
                ratios = [t / raw for t in times]
                print("%-42s time %s s, time/raw copy %s (medians, spreads of %d runs)"
                      % (name, spread(times), spread(ratios), RUNS))
        finally:
            tool.close()
    finally:
        c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
