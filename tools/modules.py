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
    modules.py [--root DIR] points                   the register of each point of the
                                                     modules named in use

A slot is named by a module name ("ZOBB00"), an id ("0xDF0E") or "-" for empty. Modules are
read once, when the controller first touches its bus: name them before it starts. Inputs are
picked up within 20 ms while it runs; outputs are rewritten whenever one changes.

Files (below the board root): sim/modules.conf, sim/modules.in, sim/modules.out, modules.log.
"""

import argparse
import os
import re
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


# The input points the set's modules read: numbered discrete inputs, analog inputs and the
# form-B board's diagnostic words; the ZIO240's cold junction; the meters' quantities; the
# fieldbus slave's state; an option's carrier line; any module's presence. The controller takes
# any name and no module reads a wrong one, so a mistyped point is refused here.
NUMBERED_INPUTS = ("I", "AI", "DIAG")
NAMED_INPUTS = ("CJ", "VA", "VB", "VC", "IA", "IB", "IC", "HZ", "WA", "WB", "WC", "VARA", "VARB",
                "VARC", "VPEAK", "IPEAK", "STATUS", "online", "MBSTATUS", "DCD", "present")


def input_point(point):
    m = re.fullmatch(r"([A-Z]+)([1-9][0-9]*)", point)
    return point in NAMED_INPUTS or bool(m and m.group(1) in NUMBERED_INPUTS)


def set_inputs(root, assignments):
    values = parse_lines(read_text(path(root, INPUT_FILE)))
    for item in assignments:
        key, sep, value = item.partition("=")
        key = key.strip()
        slot, _, point = key.partition(".")
        if not sep or slot not in ("slot0", "slot1") or not point:
            raise ValueError("input %r: give slotN.POINT=VALUE" % item)
        if not input_point(point):
            raise ValueError("input %r: no input point %s (the points: %s, %s)" % (
                item, point, ", ".join(k + "1..." for k in NUMBERED_INPUTS), " ".join(NAMED_INPUTS)))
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


# ---- where each point of a module lands in the register image ----
#
# The controller gives each slot an area of I, Q, AI and AQ registers: slot 0's starts at I1, Q1,
# AI1 and AQ1, slot 1's right after slot 0's (its discrete counts rounded up to whole bytes).
# The counts are those of the controller's module table; inside the area each module's driver
# puts its points where its hardware delivers them, which is not always the n-th register.

# (I, Q, AI, AQ) counts of the controller's module table, by module.
COUNTS = {
    "ZIO210": (12, 24, 12, 14), "ZIO220": (32, 24, 12, 14), "ZIO230": (32, 24, 12, 14),
    "ZIO240": (32, 24, 12, 14), "ZAP700": (4, 4, 5, 0), "ZFB900": (8, 8, 108, 108),
    "ZPM500": (20, 8, 28, 28), "ZPM520": (20, 8, 28, 28), "ZAO400": (0, 0, 0, 4),
    "ZAO200": (0, 0, 0, 2), "ZOBA00": (16, 4, 8, 4), "ZOBB00": (32, 38, 12, 14),
    "ZOBC00": (2, 4, 1, 4), "ZOBD00": (14, 10, 0, 0), "ZOBE00": (8, 8, 4, 2),
}
# With the high-speed companion in slot 1, the ZIO210 offers more points.
COUNTS_WITH_COMPANION = {"ZIO210": (32, 32, 12, 14)}
KINDS = ("I", "Q", "AI", "AQ")
GENERIC_DEFAULTS = {"di": 16, "ai": 4, "do": 16, "ao": 4}  # the header of an unconfigured one
METER_INPUTS = ("VA", "VB", "VC", "IA", "IB", "IC", "HZ", "WA+WB+WC", "power factor",
                "total VA", "VARA+VARB+VARC", "kWh", "VPEAK", "IPEAK")
METER_SETTINGS = ("PT ratio A", "PT ratio B", "PT ratio C", "CT ratio A", "CT ratio B",
                  "CT ratio C", "CT phase A", "CT phase B", "CT phase C", "zero-crossing time-out",
                  "sag level", None, "voltage peak level", "current peak level")


def run(kind, first_point, first_index, count, note=""):
    """Points kind<first_point>... onto slot-relative indexes first_index..."""
    return [(kind, first_point + k, kind, first_index + k, note) for k in range(count)]


def layout(name):
    """The points of a module as (point name, point number or None, register kind, index in the
    slot's area of that kind, note)."""
    io_inputs = run("I", 1, 0, 8) + run("I", 32, 31, 1)
    io_outputs = run("Q", 1, 0, 1) + run("Q", 3, 2, 6) + run("Q", 9, 8, 8)
    table = {
        # Inputs on the expander's first byte and one line on its second (bit 31); the
        # first form drives its outputs from that second byte.
        "ZIO210": io_inputs + run("Q", 1, 0, 7) + run("AI", 1, 0, 4),
        # Output 2 is pulse output B of the base board's logic, not an expander line.
        "ZIO220": io_inputs + io_outputs + run("AI", 1, 0, 2),
        "ZIO230": io_inputs + run("I", 13, 12, 12) + io_outputs + run("AI", 1, 0, 2),
        # Its DACs take words 8-9 of the slot's analog outputs; word 2 of the inputs is the
        # cold junction while a thermocouple channel is configured.
        "ZIO240": io_inputs + io_outputs[:-1] + run("AI", 1, 0, 2)
        + [("CJ", None, "AI", 2, "with a thermocouple channel")] + run("AQ", 1, 8, 2),
        "ZAP700": run("I", 1, 0, 4) + run("Q", 1, 0, 4) + run("AI", 1, 0, 5),
        "ZOBA00": run("I", 1, 0, 8) + run("I", 16, 15, 1) + run("Q", 1, 0, 4) + run("AI", 1, 0, 8)
        + run("AQ", 1, 0, 4),
        # The board controller's inputs go to words 0-3 and again to 32-35, the last two to
        # words 36-37, past the slot's twelve words; its outputs take words 8-11.
        "ZOBB00": run("I", 1, 0, 16) + run("Q", 1, 0, 16) + run("AI", 1, 0, 4)
        + run("AI", 5, 36, 2) + run("AI", 1, 32, 4, "again") + run("AQ", 1, 8, 4),
        "ZOBC00": run("I", 1, 0, 2) + run("Q", 1, 0, 4) + run("AI", 1, 0, 1) + run("AQ", 1, 0, 4),
        "ZOBD00": run("I", 1, 0, 14) + run("Q", 1, 0, 10),
        "ZOBE00": run("I", 1, 0, 8) + run("Q", 1, 0, 8) + run("AI", 1, 0, 4) + run("AQ", 1, 0, 2),
        "ZAO400": run("AQ", 1, 0, 4),
        "ZAO200": run("AQ", 1, 0, 2),
    }
    if name in ("ZPM500", "ZPM520"):
        points = [("STATUS bit %d" % k, None, "I", k, "") for k in range(24)]
        points += [("Q1", None, "Q", 0, "output of the base board's logic"),
                   ("Q7", None, "Q", 6, "1 clears the active energy"),
                   ("Q8", None, "Q", 7, "1 reads the status again")]
        points += [(v, None, "AI", 2 * k, "float") for k, v in enumerate(METER_INPUTS)]
        points += [(v, None, "AQ", 2 * k, "float") for k, v in enumerate(METER_SETTINGS) if v]
        points += [("sag cycles", None, "AQ", 22, ""), ("peak cycles", None, "AQ", 23, "")]
        return sorted(points, key=lambda p: (KINDS.index(p[2]), p[3]))
    # By kind, a point's second register after the first ones.
    points = table.get(name, [])
    return sorted(points, key=lambda p: (KINDS.index(p[2]), p[4] != "", p[3]))


def conf_slots(root):
    """{slot: (module name, {option: value})} of the module set's configuration."""
    slots, options = {}, {}
    for line in read_text(path(root, CONF_FILE)).splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) == 2 and words[0] in ("slot0", "slot1"):
            slots[int(words[0][4])] = module_entry(words[1])[0]
        elif len(words) == 3 and words[0] == "option" and words[1] in ("slot0", "slot1"):
            key, _, value = words[2].partition("=")
            options.setdefault(int(words[1][4]), {})[key] = value
    return {slot: (name, options.get(slot, {})) for slot, name in slots.items()}


def register_name(kind, index):
    return "%s%d" % (kind, index + 1)


def span(kind, first, last):
    return register_name(kind, first) + ("" if last == first else "-" + register_name(kind, last))


def slot_points(root):
    """[(slot, module name or None, {kind: (first, count)} of the slot's area, a text instead of
    the points or None, [(point, register kind, absolute index, note)])] for slots 0 and 1."""
    used = conf_slots(root)
    companion = used.get(1, ("",))[0] == "ZHS100"
    start = dict.fromkeys(KINDS, 0)
    out = []
    for slot in (0, 1):
        name, options = used.get(slot, (None, {}))
        counts = (COUNTS_WITH_COMPANION if companion and slot == 0 else {}).get(name) \
            or COUNTS.get(name, (0, 0, 0, 0))
        if name in ("ZGN700", "ZGN600"):
            counts = tuple(min(int(options.get(k, GENERIC_DEFAULTS[k])), top)
                           for k, top in (("di", 128), ("do", 128), ("ai", 112), ("ao", 112)))
        area = {}
        for kind, n in zip(KINDS, counts):
            size = (n + 7) // 8 * 8 if kind in ("I", "Q") else n
            area[kind] = (start[kind], size)
            start[kind] += size
        note = None
        points = []
        if name == "ZFB900":
            note = ("points in the registers its slot configuration names "
                    "(iocfg.py: di_ref, dq_ref, ai_ref, aq_ref)")
        elif name in ("ZGN700", "ZGN600"):
            # A generic module exchanges its points with fixed areas at every service call,
            # I256, Q256, AI256 and AQ256 for slot 1.
            fixed = 255 if slot == 1 else 0
            for kind, n in zip(KINDS, counts):
                points += [("%s%d" % (kind, k + 1), kind, fixed + k, "") for k in range(n)]
                area[kind] = (fixed, n)
        elif name == "UNLISTED":
            note = "not in the controller's module table: no points"
        else:
            for point, number, kind, index, text in layout(name):
                # Discrete bytes beyond the slot's count are not exchanged.
                if kind in ("I", "Q") and index >= area[kind][1]:
                    continue
                label = point if number is None else "%s%d" % (point, number)
                points.append((label, kind, area[kind][0] + index, text))
        out.append((slot, name, area, note, points))
    return out


def collapse(points):
    """Runs of consecutive points onto consecutive registers as one line each."""
    lines = []
    for label, kind, index, note in points:
        m = re.fullmatch(r"(.*?)(\d+)", label)
        if lines:
            prev = lines[-1]
            if (m and prev["prefix"] == m.group(1) and prev["last_point"] + 1 == int(m.group(2))
                    and prev["kind"] == kind and prev["last"] + 1 == index and prev["note"] == note
                    and note != "float"):
                prev["last_point"] += 1
                prev["last"] += 1
                continue
        lines.append({"label": label, "prefix": m.group(1) if m else None,
                      "first_point": int(m.group(2)) if m else None,
                      "last_point": int(m.group(2)) if m else None,
                      "kind": kind, "first": index, "last": index, "note": note})
    return lines


def points_text(root):
    text = []
    for slot, name, area, note, points in slot_points(root):
        if name is None:
            text.append("slot %d: empty" % slot)
            continue
        spans = [span(k, area[k][0], area[k][0] + area[k][1] - 1) for k in KINDS if area[k][1]]
        if note:
            text.append("slot %d: %s  %s" % (slot, name, note))
            continue
        text.append("slot %d: %s  %s" % (slot, name, "area " + " ".join(spans) if spans else "no points"))
        rows = []
        for r in collapse(points):
            point = "slot%d.%s" % (slot, r["label"])
            if r["last_point"] != r["first_point"]:
                # I1-I16, but "STATUS bit 0-23"
                again = r["prefix"] if r["prefix"].isalpha() else ""
                point += "-%s%d" % (again, r["last_point"])
            last = r["first"] + 1 if r["note"] == "float" else r["last"]
            rows.append((point, span(r["kind"], r["first"], last), r["note"]))
        width = max([len(p) for p, _, _ in rows] + [16])
        for point, reg, extra in rows:
            text.append(("  %-*s  %-10s %s" % (width, point, reg, extra)).rstrip())
    return "\n".join(text) + "\n"

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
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
    sub.add_parser("points")
    boardroot.root_option(ap, sub)
    a = ap.parse_args(argv)
    try:
        if a.cmd == "list":
            for name, ident, slot, what in CATALOGUE:
                print("%-8s 0x%04X  slot%s  %s" % (name, ident, "0/1" if slot is None else slot, what))
            return 0
        a.root = boardroot.board_root("modules", a.root)
        if a.cmd == "use":
            use(a.root, a.slots, a.fault, a.option, a.log)
        elif a.cmd == "set":
            set_inputs(a.root, a.inputs)
        elif a.cmd == "get":
            out = outputs(a.root)
            for key in a.points or sorted(out):
                print("%s = %s" % (key, out.get(key, "?")))
        elif a.cmd == "points":
            sys.stdout.write(points_text(a.root))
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
