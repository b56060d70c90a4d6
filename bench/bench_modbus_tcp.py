#!/usr/bin/env python3
"""Modbus TCP as a user sees it: the plc program itself, running its scan in a network namespace
of its own, served on its eth0 address, against libmodbus's own server at the same address (the
same namespace and interface, port 1502) in the same run. Clients (libmodbus, one connection per
thread) run in a peer namespace at the other end of the veth and send "read 125 holding
registers" or "write 123 holding registers" one after the other, with 1 and with 16 connections.

Each run first measures the unloaded program's main-loop pass: a ladder program adds one to a
doubleword register in every scan, read twice over Modbus a second apart. Then each of the four
loads is measured on both servers back to back (the order alternates between runs). Printed per
figure: requests per second of ours against libmodbus's (goal with 16 clients: 1.0), and the
99th-percentile latency of ours against libmodbus's (goal: at most 1.0), as medians and spreads
of at least eleven runs (PLC_BENCH_RUNS for more; some figures lie within a few per cent of their
goals, and fewer runs let two quiet runs of bench/run_all disagree), with the lines bench/run_all
gathers; the latency in unloaded main-loop passes is printed beside them. With one client, each
run also loads a server that answers at once (busy-polling its connection, no work of its own):
its rate against libmodbus's is the highest ratio this machine's clients and network allow any
server, and the goal with one client is against it (ours at least 0.75 of its rate), printed
beside ours against libmodbus's.

The servers and the clients run on processors of their own (on a machine of four or more): the
plc program's threads on one, libmodbus's server on another, the clients on the rest, as a client
on another host would be. Left to the scheduler, libmodbus's server and its one client would
share a processor in some runs and skip the wake-ups that a network peer costs.

Run as root after building (about two and a half minutes; nothing touches this machine's own interfaces):

    python3 bench/bench_modbus_tcp.py [--seconds S]

PLC_BIN selects the program (default build/plc), MODBUS_PEER the libmodbus side (default
build/bench/modbus_tcp_peer).
"""

import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/system"))
sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(HERE, "../tools")))
os.environ.setdefault("PLC_BIN", os.path.join(HERE, "../build/plc"))

import enetcfg  # noqa: E402
import ladasm  # noqa: E402
import netlab  # noqa: E402
import plcprog  # noqa: E402
from plcsys import wait_for  # noqa: E402

RUNS = max(11, int(os.environ.get("PLC_BENCH_RUNS", "0") or 0))
PLC_ADDRESS = "198.18.0.10"
PEER_ADDRESS = "198.18.0.1"
OUR_PORT = 502
LIBMODBUS_PORT = 1502
# A server that answers at once (modbus_tcp_peer at-once): what the clients and the network cost
# by themselves, so the highest ratio any server can reach against libmodbus on this machine.
AT_ONCE_PORT = 1503
# Holding address 512 is %R1: the loads use R1-R125.
LOAD_ADDRESS = 512
# The pass counter, R1001-R1002, out of the loads' way.
COUNTER_ADDRESS = 512 + 1000
RUN = 2
PROGRAM = """
    .refs 32
    CS S7
    LDD R1001
    LDKD #1
    ADDD
    STD R1001
    END
"""
LOADS = (("read", "read 125 registers", 1), ("read", "read 125 registers", 16),
         ("write", "write 123 registers", 1), ("write", "write 123 registers", 16))
# With one client the clients and the network bound every server: libmodbus's answers in about
# as long as a server that does nothing else, so ours is held to a share of the latter's rate.
AT_ONCE_GOAL = 0.75  # requests/s of ours against the server that answers at once, at least
# With 16 clients the program's one main thread serves every connection between its scans while
# libmodbus's server only serves: parity is the goal there.
RATE_GOAL_MANY = 1.0
LATENCY_GOAL = 1.0   # 99th-percentile latency of ours against libmodbus's, at most


def processors():
    """(plc program, libmodbus server, clients): processor sets, or Nones on a machine of fewer
    than four processors (everything then goes where the scheduler puts it)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return None, None, None
    return {cpus[-1]}, {cpus[-2]}, set(cpus[:-2])


def pin(pid, cpus):
    """Every thread of process pid onto cpus (threads it makes later inherit them)."""
    if not cpus:
        return
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(task), cpus)
        except ProcessLookupError:
            pass  # a thread that ended meanwhile


def spread(values):
    return statistics.median(values), min(values), max(values)


def result(figure, values, at_least, bound):
    """The line bench/run_all gathers (the same as bench_util.h's bench::Result)."""
    median, low, high = spread(values)
    holds = median >= bound if at_least else median <= bound
    print("RESULT\t%s\t%.3f\t%.3f\t%.3f\t%d\t%s %g\t%s" % (figure, median, low, high, len(values),
                                                           ">=" if at_least else "<=", bound,
                                                           "holds" if holds else "does not hold"))
    return holds


def configure(root):
    modbus = enetcfg.Modbus(transport=0, port=OUR_PORT, write_inhibit=0, with_port=True)
    netlab.store_ethernet_config(root, [netlab.static_interface(PLC_ADDRESS, sections=[modbus])])


class Counter:
    """The program's pass counter, read over a Modbus connection from the peer namespace that is
    open only while it is read: the loads may take every connection the server has."""

    def __init__(self, peer):
        self.peer = peer
        self.sock = None
        self.tid = 0

    def read(self):
        """(count, seconds): the counter and the moment half-way through the exchange."""
        self.tid = (self.tid + 1) & 0xFFFF
        request = struct.pack(">HHHBBHH", self.tid, 0, 6, 1, 3, COUNTER_ADDRESS, 2)
        t0 = time.perf_counter()
        self.sock.sendall(request)
        answer = b""
        while len(answer) < 13:
            chunk = self.sock.recv(13 - len(answer))
            if not chunk:
                raise RuntimeError("the controller closed the counter's connection")
            answer += chunk
        t1 = time.perf_counter()
        tid, _, _, _, function, size, low, high = struct.unpack(">HHHBBBHH", answer)
        if tid != self.tid or function != 3 or size != 4:
            raise RuntimeError("unexpected answer to the counter's read: " + answer.hex())
        return low | high << 16, (t0 + t1) / 2

    def pass_seconds(self, window=1.0):
        """Seconds of one main-loop pass, over `window` seconds with nothing else to serve."""
        self.sock = self.peer.connect(PLC_ADDRESS, OUR_PORT)
        try:
            self.read()  # the connection is accepted and served from here on
            n0, t0 = self.read()
            time.sleep(window)
            n1, t1 = self.read()
        finally:
            self.sock.close()
            self.sock = None
        passes = (n1 - n0) & 0xFFFFFFFF
        if passes == 0:
            raise RuntimeError("the program's pass counter does not move")
        return (t1 - t0) / passes


def load(peer, peer_bin, port, op, clients, seconds, cpus):
    """(requests/s, p99 in seconds, errors) of one load on the server at port, its clients on cpus."""
    taskset = ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))] if cpus else []
    r = peer.run([*taskset, peer_bin, "load", PLC_ADDRESS, str(port), str(LOAD_ADDRESS), op, str(clients), str(seconds)],
                 check=False, timeout=seconds + 60)
    fields = r.stdout.split()
    if r.returncode != 0 or len(fields) != 4:
        raise RuntimeError("load on port %d: %s %s" % (port, r.stdout.strip(), r.stderr.strip()))
    return float(fields[0]), float(fields[1]) * 1e-6, int(fields[3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="seconds of each load")
    args = parser.parse_args()
    peer_bin = os.path.abspath(os.environ.get("MODBUS_PEER", os.path.join(os.path.dirname(
        os.environ["PLC_BIN"]), "bench", "modbus_tcp_peer")))
    if not os.access(peer_bin, os.X_OK):
        print("bench_modbus_tcp: no %s (build it; it needs libmodbus-dev)" % peer_bin, file=sys.stderr)
        return 1

    peer = netlab.PeerNamespace()
    c = server = at_once = None
    try:
        c = netlab.NetController(peer, "c0", setup=configure)
        peer.run(f"ip addr add {PEER_ADDRESS}/24 dev {c.peer_if('eth0')}")
        if not wait_for(c.ping, 15, 0.05):
            raise RuntimeError("the controller does not answer:\n" + c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        try:
            tool.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(PROGRAM))
            tool.set_mode(RUN)
        finally:
            tool.close()
        # libmodbus's server in the controller's own namespace, at the controller's address.
        server = subprocess.Popen(["nsenter", f"--net=/proc/{c.proc.pid}/ns/net", "--", peer_bin, "serve",
                                   PLC_ADDRESS, str(LIBMODBUS_PORT)], stdin=subprocess.DEVNULL)
        # It waits in accept between loads, so it shares libmodbus's processor without taking it.
        at_once = subprocess.Popen(["nsenter", f"--net=/proc/{c.proc.pid}/ns/net", "--", peer_bin, "at-once",
                                    PLC_ADDRESS, str(AT_ONCE_PORT)], stdin=subprocess.DEVNULL)
        plc_cpus, server_cpus, client_cpus = processors()
        pin(c.proc.pid, plc_cpus)
        pin(server.pid, server_cpus)
        pin(at_once.pid, server_cpus)
        for port in (OUR_PORT, LIBMODBUS_PORT, AT_ONCE_PORT):
            if not wait_for(lambda: peer.run([peer_bin, "check", PLC_ADDRESS, str(port), str(LOAD_ADDRESS)],
                                             check=False).returncode == 0, 20, 0.2):
                raise RuntimeError("no Modbus server that stores and reads back at %s:%d" % (PLC_ADDRESS, port))
        counter = Counter(peer)

        print("Modbus TCP from a peer namespace over a veth pair: the plc program (scan running, port %d) "
              "against libmodbus %s (port %d, same namespace and address); %.1f s per load, %d runs"
              % (OUR_PORT, "modbus_reply", LIBMODBUS_PORT, args.seconds, RUNS))
        if plc_cpus:
            print("processors: plc program %s, libmodbus's server %s, clients %s"
                  % tuple(",".join(str(c) for c in sorted(s)) for s in (plc_cpus, server_cpus, client_cpus)))
        print("%-22s %7s %4s | %10s %9s | %10s %9s | %7s %9s %9s"
              % ("load", "clients", "run", "ours req/s", "p99 (us)", "lmb req/s", "p99 (us)", "req/s", "p99 ours", "p99 lmb"))
        print("%-22s %7s %4s | %10s %9s | %10s %9s | %7s %9s %9s"
              % ("", "", "", "", "", "", "", "ratio", "(passes)", "(passes)"))
        rates = {k: [] for k in range(len(LOADS))}
        latencies = {k: [] for k in range(len(LOADS))}
        passes = {k: [] for k in range(len(LOADS))}
        peer_passes = {k: [] for k in range(len(LOADS))}
        pass_times = []
        ceilings = {k: [] for k in range(len(LOADS)) if LOADS[k][2] == 1}
        shares = {k: [] for k in ceilings}  # ours against the server that answers at once
        for run in range(RUNS):
            pass_s = counter.pass_seconds()
            pass_times.append(pass_s)
            print("run %d: unloaded main-loop pass %.2f us" % (run + 1, pass_s * 1e6))
            for k, (op, name, clients) in enumerate(LOADS):
                ports = (OUR_PORT, LIBMODBUS_PORT) if run % 2 == 0 else (LIBMODBUS_PORT, OUR_PORT)
                got = {port: load(peer, peer_bin, port, op, clients, args.seconds, client_cpus) for port in ports}
                (a_rate, a_p99, a_err), (b_rate, b_p99, b_err) = got[OUR_PORT], got[LIBMODBUS_PORT]
                rates[k].append(a_rate / b_rate)
                latencies[k].append(a_p99 / b_p99)
                passes[k].append(a_p99 / pass_s)
                peer_passes[k].append(b_p99 / pass_s)
                print("%-22s %7d %4d | %10.0f %9.1f | %10.0f %9.1f | %7.2f %9.1f %9.1f"
                      % (name, clients, run + 1, a_rate, a_p99 * 1e6, b_rate, b_p99 * 1e6, rates[k][-1],
                         passes[k][-1], peer_passes[k][-1]))
                if a_err or b_err:
                    print("%-22s errors: ours %d, libmodbus %d" % ("", a_err, b_err))
                if k in ceilings:
                    top_rate = load(peer, peer_bin, AT_ONCE_PORT, op, clients, args.seconds, client_cpus)[0]
                    ceilings[k].append(top_rate / b_rate)
                    shares[k].append(a_rate / top_rate)
                    print("%-22s %7s %4s | a server that answers at once: %.0f req/s, %.2f of libmodbus's; "
                          "ours %.2f of it" % ("", "", "", top_rate, ceilings[k][-1], shares[k][-1]))

        print("\nunloaded main-loop pass: %.2f us (%.2f-%.2f)" % tuple(v * 1e6 for v in spread(pass_times)))
        print("medians (lowest-highest) of %d runs:" % RUNS)
        for k, (op, name, clients) in enumerate(LOADS):
            print("%-22s %2d client(s): req/s ours/libmodbus %.2f (%.2f-%.2f); p99 ours/libmodbus %.2f (%.2f-%.2f); "
                  "p99 in passes: ours %.1f (%.1f-%.1f), libmodbus %.1f (%.1f-%.1f)"
                  % ((name, clients) + spread(rates[k]) + spread(latencies[k]) + spread(passes[k]) +
                     spread(peer_passes[k])))
        for k in ceilings:
            print("%-22s %2d client(s): a server that answers at once (busy-polling, no work of its own) against "
                  "libmodbus %.2f (%.2f-%.2f): the highest ratio this machine's clients and network allow any "
                  "server; ours against it %.2f (%.2f-%.2f)"
                  % ((LOADS[k][1], LOADS[k][2]) + spread(ceilings[k]) + spread(shares[k])))
        ok = True
        for k, (op, name, clients) in enumerate(LOADS):
            if clients == 1:
                ok &= result("Modbus TCP, plc program, %s, 1 client: requests/s against a server that answers "
                             "at once" % name, shares[k], True, AT_ONCE_GOAL)
            else:
                ok &= result("Modbus TCP, plc program, %s, %d clients: requests/s against libmodbus"
                             % (name, clients), rates[k], True, RATE_GOAL_MANY)
        for k, (op, name, clients) in enumerate(LOADS):
            who = "1 client" if clients == 1 else "%d clients" % clients
            ok &= result("Modbus TCP, plc program, %s, %s: p99 latency against libmodbus's" % (name, who),
                         latencies[k], False, LATENCY_GOAL)
        print("\nreq/s ratio above 1 favours ours; the p99 in passes includes the network round trip, which "
              "libmodbus's column shows for the same path")
        return 0
    finally:
        for p in (server, at_once):
            if p:
                p.kill()
                p.wait(timeout=5)
        if c:
            c.close()
        peer.close()


if __name__ == "__main__":
    sys.exit(main())
