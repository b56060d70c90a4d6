#!/usr/bin/env python3
"""MQTT publishing as a user sees it: the plc program in a network namespace of its own, its
MQTT table naming Debian's mosquitto in a peer namespace, and the test payload plug-in filling
every free publish slot in every scan (QoS 0), against mosquitto_pub's own rate from the
controller's namespace to the same broker (`mosquitto_pub -l` fed without pause) in the same run.
Both are counted by the same mosquitto_sub over the same window.

Each run measures the main-loop pass rate (a ladder program counts its scans) with MQTT idle and
while the plug-in floods (an idle pass is a few microseconds; a flooding one hands up to 120
messages to the library), then both publishers one after the other (the order alternates).
Printed per run: messages/s of ours and of mosquitto_pub, their ratio, and the pass rate while
flooding against the idle one; medians and spreads of at least five runs (PLC_BENCH_RUNS for
more), with the lines bench/run_all gathers.

Run as root after building (the plug-in is built with the tests; about a minute):

    python3 bench/bench_mqtt.py [--seconds S]

PLC_BIN selects the program (default build/plc), PLC_TEST_TOOLS the folder of the plug-in
(default build/tests/tools).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/system"))
sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(HERE, "../tools")))
os.environ.setdefault("PLC_BIN", os.path.join(HERE, "../build/plc"))

import ladasm  # noqa: E402
import mqtttbl  # noqa: E402
from bench_modbus_tcp import result, spread  # noqa: E402
import netlab  # noqa: E402
import plcprog  # noqa: E402
from plcsys import wait_for  # noqa: E402

RUNS = max(5, int(os.environ.get("PLC_BENCH_RUNS", "0") or 0))
PLC_ADDRESS = "198.18.0.10"
PEER_ADDRESS = "198.18.0.1"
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
# The plug-in's block of broker 1 starts at R101: B+5 turns the flood on.
FLOOD = "R106"
RATE_GOAL = 0.5   # messages/s of ours against mosquitto_pub's, at least
# The mean main-loop pass while flooding, in milliseconds, at most: each pass hands up to 120
# messages to the library, and the scan must keep its pace meanwhile.
PASS_GOAL_MS = 1.0


def configure(root):
    netlab.store_ethernet_config(root, [netlab.static_interface(PLC_ADDRESS)])


def count(peer, topic, seconds):
    """Messages on topic that mosquitto_sub in the peer namespace sees within `seconds`."""
    r = peer.run(["sh", "-c", "timeout -s INT %g mosquitto_sub -h %s -t '%s' | wc -l" % (seconds, PEER_ADDRESS, topic)],
                 check=False, timeout=seconds + 30)
    return int(r.stdout.strip() or 0) / seconds


def passes_per_second(tool, window=1.0):
    n0, t0 = tool.get_plc_reg("R1001", 32), time.monotonic()
    time.sleep(window)
    n1, t1 = tool.get_plc_reg("R1001", 32), time.monotonic()
    return ((n1 - n0) & 0xFFFFFFFF) / (t1 - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="seconds of each count")
    args = parser.parse_args()
    plugin = os.path.join(os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(os.environ["PLC_BIN"]),
                                                                        "tests", "tools")), "testdpc.so")
    if not os.path.exists(plugin):
        print("bench_mqtt: no %s (build the tests)" % plugin, file=sys.stderr)
        return 1
    folder = tempfile.mkdtemp(prefix="plc-bench-mqtt-")
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("user root\nallow_anonymous true\nlistener 1883 %s\n" % PEER_ADDRESS)
    peer = netlab.PeerNamespace()
    c = broker = pub = None
    try:
        c = netlab.NetController(peer, "c0", setup=configure)
        peer.run(f"ip addr add {PEER_ADDRESS}/24 dev {c.peer_if('eth0')}")
        if not wait_for(c.ping, 15, 0.05):
            raise RuntimeError("the controller does not answer:\n" + c.stdout())
        broker = peer.popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def broker_up():
            try:
                peer.connect(PEER_ADDRESS, 1883, 1.0).close()
                return True
            except OSError:
                return False
        if not wait_for(broker_up, 20, 0.05):
            raise RuntimeError("mosquitto does not listen")
        with open(plugin, "rb") as f:
            image = f.read()
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        tool.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(PROGRAM))
        tool.download_memory(plcprog.MEM_MQTT, mqtttbl.build([{"number": 1, "address": PEER_ADDRESS,
                                                               "client_id": "bench", "plugin": image}],
                                                             status="R900", enable="M1"))
        tool.set_plc_reg("M1", 1, 1)
        tool.set_mode(RUN)
        if not wait_for(lambda: tool.get_plc_reg("R900") >> 3 & 1, 30):
            raise RuntimeError("the controller does not connect to mosquitto:\n" + c.stdout())

        print("MQTT QoS 0 from the controller's namespace to mosquitto over a veth pair: the plc program "
              "(test plug-in filling every free slot each scan) against mosquitto_pub -l; %.1f s per count, "
              "%d runs" % (args.seconds, RUNS))
        print("%4s | %12s %12s | %12s %12s %12s | %7s %7s" % ("run", "idle pass/s", "flood pass/s", "ours msg/s",
                                                              "pub msg/s", "", "rate", "passes"))
        rates, pass_ratios, pass_ms = [], [], []
        for run in range(RUNS):
            tool.set_plc_reg(FLOOD, 0)
            idle = passes_per_second(tool)
            got = {}
            for who in (("ours", "pub") if run % 2 == 0 else ("pub", "ours")):
                if who == "ours":
                    tool.set_plc_reg(FLOOD, 1)
                    got["ours"] = count(peer, "plc/1/flood", args.seconds)
                    got["flood"] = passes_per_second(tool)
                    tool.set_plc_reg(FLOOD, 0)
                else:
                    pub = subprocess.Popen(
                        ["nsenter", f"--net=/proc/{c.proc.pid}/ns/net", "--", "sh", "-c",
                         "yes 1234567 | mosquitto_pub -h %s -t bench/pub -l -q 0" % PEER_ADDRESS],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                    got["pub"] = count(peer, "bench/pub", args.seconds)
                    os.killpg(pub.pid, 9)
                    pub.wait(timeout=10)
                    pub = None
            rates.append(got["ours"] / got["pub"])
            pass_ratios.append(got["flood"] / idle)
            pass_ms.append(1000.0 / got["flood"])
            print("%4d | %12.0f %12.0f | %12.0f %12.0f %12s | %7.2f %7.2f"
                  % (run + 1, idle, got["flood"], got["ours"], got["pub"], "", rates[-1], pass_ratios[-1]))
        tool.close()
        print("\nmedians (lowest-highest) of %d runs: messages/s ours/mosquitto_pub %.2f (%.2f-%.2f); "
              "main-loop passes/s flooding/idle %.3f (%.3f-%.3f), mean pass flooding %.3f ms (%.3f-%.3f)"
              % ((RUNS,) + spread(rates) + spread(pass_ratios) + spread(pass_ms)))
        result("MQTT, plc program to mosquitto, QoS 0: messages/s against mosquitto_pub", rates, True, RATE_GOAL)
        result("MQTT, plc program flooding mosquitto: mean main-loop pass in ms", pass_ms, False, PASS_GOAL_MS)
        return 0
    finally:
        if pub:
            os.killpg(pub.pid, 9)
            pub.wait(timeout=10)
        if broker:
            broker.terminate()
            broker.wait(timeout=10)
        if c:
            c.close()
        peer.close()


if __name__ == "__main__":
    sys.exit(main())
