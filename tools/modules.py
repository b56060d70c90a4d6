#!/usr/bin/env python3
"""The simulated I/O module set of a board root: which module sits in each slot, its inputs,
its outputs and the transaction log.

    modules.py list                                  the modules the set can simulate
    modules.py [--root DIR] use SLOT0 [SLOT1] [--fault SLOT:NAME] [--option SLOT:KEY=VALUE]
                                                     [--log off|changes|all]
    modules.py [--root DIR] set slot0.I3=1 slot0.AI2=12.5mV ...
    modules.py [--root DIR] get [slot0.Q1 ...]       outputs (all when none named)
    modules.py [--root DIR] inputs                   the inputs as they stand
    modules.py [--root DIR] log [--tail N]           the transaction log

A slot is named by a module name ("ZOBB00"), an id ("0xDF0E") or "-" for empty. Modules are
read once, when the controller first touches its bus: name them before it starts. Inputs are
picked up within 20 ms while it runs; outputs are rewritten whenever one changes.

Files (below the board root): sim/modules.conf, sim/modules.in, sim/modules.out, modules.log.
"""

import argparse
import os
import sys
import tempfile
import time

import boardroot

CONF_FILE = "sim/modules.conf"
INPUT_FILE = "sim/modules.in"
OUTPUT_FILE = "sim/modules.out"
LOG_FILE = "modules.log"

CATALOGUE = (
    ("ZIO210", 0xA60F, 0, "I/O module: 12 DI, 7 DO, 4 AI (counts), counters and pulse outputs"),
    ("ZIO220", 0xA00F, 0, "I/O module: 8 DI, 15 DO, 2 AI (counts), counters and pulse outputs"),
    ("ZIO230", 0xA40F, 0, "I/O module: 20 DI, 15 DO, 2 AI (counts), counters and pulse outputs"),
    ("ZIO240", 0xA20F, 0, "I/O module: 8 DI, 14 DO, 2 AI (mV, ohm, mA, V, counts), 2 AO, "
                          "cold junction CJ"),
    ("ZAP700", 0x7F0E, 0, "analog module with protection inputs: 4 DI, 4 DO, 5 AI (0-4095)"),
    ("ZPM500", 0x500F, 0, "three-phase power meter (VA VB VC IA IB IC HZ WA.. VARA.. VPEAK IPEAK "
                          "STATUS)"),
    ("ZPM520", 0x520F, 0, "three-phase power meter at the second address"),
    ("ZOBA00", 0x3F0E, 0, "own I/O board form A: 9 DI, 4 DO, 8 AI (counts), 4 AO"),
    ("ZOBB00", 0xDF0E, 0, "own I/O board form B: 16 DI, 16 DO, 6 AI (counts), 4 AO"),
    ("ZOBC00", 0x1F0E, 0, "own I/O board form C: 2 DI, 4 DO, 1 AI (0-4095), 4 AO, 2 relays"),
    ("ZOBD00", 0x5F0E, 0, "own I/O board form D: 14 DI, 10 DO, termination relay"),
    ("ZOBE00", 0x9F0E, 0, "own I/O board form E: 8 DI, 8 DO, 4 AI (0-4095), 2 AO, relay"),
    ("ZAO400", 0x8F0F, 1, "analog output module, 4 channels"),
    ("ZAO200", 0x0F0F, 1, "analog output module, 2 channels"),
    ("ZFB900", 0x9F0F, 1, "fieldbus slave with EEPROM mailbox (I, AI from the master; Q, AQ to it)"),
    ("ZGN700", 0xAE0F, 1, "generic module described by its own header (options di ai do ao "
                          "speed name)"),
    ("ZGN600", 0xAC0F, 1, "generic module, second memory address"),
    ("ZHS100", 0x1F0F, 1, "high-speed companion module"),
    ("ZCM572", 0x720F, 1, "communication option, control expander 0x72"),
    ("ZCM570", 0x700F, 1, "communication option, control expander 0x70 (DCD)"),
    ("ZCM7F0", 0x7F0F, 1, "communication option"),
    ("ZCMBF0", 0xBF0F, 1, "communication option (cellular, DCD)"),
    ("ZCM3F0", 0x3F0F, 1, "communication option"),
    ("ZCMDF0", 0xDF0F, 1, "communication option (cellular, DCD)"),
    ("ZCM5F0", 0x5F0F, 1, "communication option"),
    ("ZCMEF0", 0xEF0F, 1, "communication option (cellular, DCD)"),
    ("ZCMEE0", 0xEE0F, 1, "communication option (cellular, DCD)"),
    ("ZCM6F0", 0x6F0F, 1, "communication option (cellular, DCD)"),
    ("ZCM6E0", 0x6E0F, 1, "communication option (cellular, DCD)"),
    ("ZCMAF0", 0xAF0F, 1, "communication option (cellular, DCD)"),
    ("UNLISTED", 0, None, "a module the controller does not know"),
)
FAULTS = ("adc-stuck", "not-ready", "bad-header", "bridge")


def path(root, name):
    return os.path.join(root, name)


def replace_file(target, text):
    """Writes text to target so that a reader sees the old file or the new one, never half."""
    folder = os.path.dirname(target)
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".modules-")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def parse_lines(text):
    """{"slot0.Q1": "1", ...} of an inputs or outputs file."""
    values = {}
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = value.strip()
    return values


def read_text(file):
    try:
        with open(file) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def module_entry(name):
    for entry in CATALOGUE:
        if entry[0] == name.upper() or (name.lower().startswith("0x") and entry[1] == int(name, 16)):
            return entry
    raise ValueError("unknown module %r (see: modules.py list)" % name)


def split_slot(item, what):
    slot, sep, rest = item.partition(":")
    if not sep or slot not in ("slot0", "slot1") or not rest:
        raise ValueError("%s %r: give SLOT:%s, e.g. slot0:%s" % (what, item, what.upper(), rest or "x"))
    return slot, rest


def use(root, slots, faults=(), options=(), log=None):
    lines = ["# simulated I/O modules (modules.py use)"]
    for n, name in enumerate(slots):
        if name in ("-", "", None):
            continue
        entry = module_entry(name)
        if entry[2] is not None and entry[2] != n:
            raise ValueError("%s fits slot%d" % (entry[0], entry[2]))
        lines.append("slot%d %s" % (n, entry[0]))
    for item in faults:
        slot, fault = split_slot(item, "fault")
        if fault not in FAULTS:
            raise ValueError("unknown fault %r (known: %s)" % (fault, ", ".join(FAULTS)))
        lines.append("fault %s %s" % (slot, fault))
    for item in options:
        slot, option = split_slot(item, "option")
        lines.append("option %s %s" % (slot, option))
    if log:
        lines.append("log %s" % log)
    replace_file(path(root, CONF_FILE), "\n".join(lines) + "\n")


def set_inputs(root, assignments):
    values = parse_lines(read_text(path(root, INPUT_FILE)))
    for item in assignments:
        key, sep, value = item.partition("=")
        key = key.strip()
        if not sep or "." not in key or key.split(".", 1)[0] not in ("slot0", "slot1"):
            raise ValueError("input %r: give slotN.POINT=VALUE" % item)
        values[key] = value.strip()
    text = "".join("%s = %s\n" % (k, v) for k, v in sorted(values.items()))
    replace_file(path(root, INPUT_FILE), text)


def outputs(root):
    return parse_lines(read_text(path(root, OUTPUT_FILE)))


def wait_output(root, key, expected, timeout=5.0):
    """Polls the outputs until key reads expected (text); returns the last value read."""
    end = time.monotonic() + timeout
    value = outputs(root).get(key)
    while value != str(expected) and time.monotonic() < end:
        time.sleep(0.02)
        value = outputs(root).get(key)
    return value


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("list")
    u = sub.add_parser("use")
    u.add_argument("slots", nargs="+")
    u.add_argument("--fault", action="append", default=[])
    u.add_argument("--option", action="append", default=[])
    u.add_argument("--log", choices=("off", "changes", "all"))
    s = sub.add_parser("set")
    s.add_argument("inputs", nargs="+")
    g = sub.add_parser("get")
    g.add_argument("points", nargs="*")
    sub.add_parser("inputs")
    lg = sub.add_parser("log")
    lg.add_argument("--tail", type=int, default=0)
    boardroot.root_option(ap, sub)
    a = ap.parse_args(argv)
    try:
        if a.cmd == "list":
            for name, ident, slot, what in CATALOGUE:
                print("%-8s 0x%04X  slot%s  %s" % (name, ident, "0/1" if slot is None else slot, what))
            return 0
        a.root = a.root or boardroot.default_root()
        if a.cmd == "use":
            use(a.root, a.slots, a.fault, a.option, a.log)
        elif a.cmd == "set":
            set_inputs(a.root, a.inputs)
        elif a.cmd == "get":
            out = outputs(a.root)
            for key in a.points or sorted(out):
                print("%s = %s" % (key, out.get(key, "?")))
        elif a.cmd == "inputs":
            sys.stdout.write(read_text(path(a.root, INPUT_FILE)))
        else:
            lines = read_text(path(a.root, LOG_FILE)).splitlines()
            for line in lines[-a.tail:] if a.tail else lines:
                print(line)
    except (OSError, ValueError) as e:
        print("modules: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
