#!/usr/bin/env python3
"""Build the I/O configuration records of the two local slots and store them in a board root.

The stored I/O configuration block is a list of records {u16 type, u16 length, data}, each
following the last at 4 + length rounded up to 4. Records 0 and 1 are the local slots: their
type is the id of the module configured there (0x00FF: empty) and their data the slot
configuration below. Record 2 onward (the Ethernet option and what follows) is kept as found.

Slot configuration data, little-endian byte offsets:

    0, 2, 4, 6   u16  channel codes 0-3 (low byte); the high byte is the form-B board's gain
    8            u8   analog filter shift
    9            u16  mode flags
    0x20, 0x22   u16  discrete output stop mask, stop states
    0x24         u8   PWM stop mask
    0x26, 0x27   u8   stop modes of analog outputs 0-1
    0x28         u32×4  PWM stop values
    0x38         u16×2  stop values of analog outputs 0-1
    0x3C         u32  protection register base (a register number n: R(n))
    0x40         u8×4   stop modes of four-channel analog outputs
    0x44         u16×4  their stop values
    0x4C-0x58    u32×4  counter 1 and 2 settings
    0x5C-0x74    u32×7  register references: counter status bits, counter control words,
                      counter values, counter preload/match values, pulse output block, pulse
                      status bits, slot-1 analog output block
    0x78, 0x7A   u16  channel codes 4-5 (low byte; high byte: form-B gain)
    0x7C-0x82    u16×4  form-B range words
    0x84, 0x85   u8   form-B extra stop modes;  0x86 u16 form-B options
    0x88, 0x8A   u16  form-B extra stop values; 0x8C u32 form-B diagnostic register
    0x94         u32  2 = counters 3 and 4 configured; 0x98-0xA4 u32×4 their settings
    0xAC         u8   filter-clock setting; 0xAE u16 filter-clock frequency

The fieldbus slave (ZFB900) takes u32 fields instead: node address (a value below 0x401, else a
register reference), DI register, DI bits, DO register, DO bits, AI register, AI words, AO
register, AO words, mailbox status register, firmware register.

CAN remote I/O lists (optional keys; each replaces its record, else the stored one is kept):

"kovo": the modules of the first family, record 0xCF00: a list of entries, each {u32 entry
length, u8 kind, u8 options, 2 spare, u8 node, 3 spare, u32 input reference, u32 output
reference, u32 status reference, u16 input bytes, u16 output bytes, u32 input time ms, u32
module heartbeat ms, u32 controller heartbeat ms, then the kind's words}. Kinds 60, 61 and 72
put a second area first {u32 input reference, u32 output reference, u16 input bytes, u16 output
bytes}, their words then start at byte 52 of the entry, those of the others at byte 40. JSON:
{"node": 20, "kind": 1, "inputs": "R1", "outputs": "R11", "status": "R21", "input_bytes": 2,
"output_bytes": 2, "input_time": 100, "heartbeat": 1000, "controller_heartbeat": 2000,
"options": 0, "words": [...], "inputs2", "outputs2", "input2_bytes", "output2_bytes"}; "words"
are the kind's set-up words in order (missing ones are 0).

"sr": the nodes of the second family, record 0xCF02 (at most 16): {2 spare, u16 0, u16 node
count, 10 spare, then per node 192 bytes: u8 node, u8 0, 2 spare, u32 status reference (the
status word, then the node's word 0), 24 spare, u32 analog input, analog output, digital input
and digital output references, 4 spare, u16 group count, 6 spare, u32 heartbeat ms, then eight
groups of 16 bytes {u32 configuration word, u16 group kind 0-16, 2 spare, u32 group time ms, 4
spare}}. JSON: {"node": 30, "status": "R41", "analog_inputs": "R51", "analog_outputs": "R61",
"digital_inputs": "R71", "digital_outputs": "R81", "heartbeat": 1000, "groups": [{"kind": 10,
"word": 0, "time": 100}, ...]} (at most 8 groups; the count exchanged is the number given).

Usage:
    iocfg.py build CONFIG.json OUT.bin [--root DIR]
                                            the whole I/O configuration block's data (download
                                            it as memory type 5 with plcprog.py); with --root
                                            the records after the slots are DIR's stored ones
    iocfg.py store [--root DIR] CONFIG.json into DIR/mnt/cfg/config.pgm (before start-up; a
                                            controller running there takes it at its next start)
--root may stand before or after the verb; DIR (default: $PLC_ROOT, else the project's
board-root) must exist.

CONFIG.json: {"slot0": {"module": "ZOBB00", "codes": [0, 1, 2, 10], ...}, "slot1": {...},
"kovo": [...], "sr": [...]}; register references may be given as names ("R100", "M1") or
numbers.
"""

import argparse
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardroot  # noqa: E402
import nvfiles  # noqa: E402
import plcprog  # noqa: E402

EMPTY = 0x00FF
ETHERNET = 64000  # the third record: the Ethernet option, which is always fitted
SLOT_BYTES = 0xB0

# Module ids by model name.
MODULES = {
    "ZIO210": 0xA60F, "ZIO220": 0xA00F, "ZIO230": 0xA40F, "ZIO240": 0xA20F, "ZCM572": 0x720F,
    "ZCM570": 0x700F, "ZAP700": 0x7F0E, "ZCM7F0": 0x7F0F, "ZCMBF0": 0xBF0F, "ZCM3F0": 0x3F0F,
    "ZCMDF0": 0xDF0F, "ZCM5F0": 0x5F0F, "ZFB900": 0x9F0F, "ZGN700": 0xAE0F, "ZGN600": 0xAC0F,
    "ZPM500": 0x500F, "ZPM520": 0x520F, "ZAO400": 0x8F0F, "ZAO200": 0x0F0F, "ZHS100": 0x1F0F,
    "ZOBA00": 0x3F0E, "ZOBB00": 0xDF0E, "ZOBC00": 0x1F0E, "ZOBD00": 0x5F0E, "ZOBE00": 0x9F0E,
    "ZCMEF0": 0xEF0F, "ZCMEE0": 0xEE0F, "ZCM6F0": 0x6F0F, "ZCM6E0": 0x6E0F, "ZCMAF0": 0xAF0F,
}

# Mode flag names.
MODE_FLAGS = {
    "counter1": 1 << 0, "counter2": 1 << 1, "counter3": 1 << 2, "counter4": 1 << 3,
    "pwm_a": 1 << 4, "pwm_b": 1 << 5, "stepper_a": 1 << 6, "invert": 1 << 7,
    "counter_out_a": 1 << 8, "counter_out_b": 1 << 9, "stepper_b": 1 << 10,
    "ao_block": 1 << 11, "protection": 1 << 15,
}

# Register reference fields at their offsets.
REFERENCES = {
    "counter_status": 0x5C, "counter_control": 0x60, "counter_values": 0x64,
    "counter_preset": 0x68, "pulse": 0x6C, "pulse_status": 0x70, "ao_block": 0x74,
    "diagnostic": 0x8C,
}

FIELDBUS_FIELDS = ("node", "di_ref", "di", "dq_ref", "dq", "ai_ref", "ai", "aq_ref", "aq",
                   "status_ref", "firmware_ref")


def reference(value):
    """A register reference from a name ("R5") or a number."""
    return plcprog.reference(value) if isinstance(value, str) else int(value)


def mode_flags(spec):
    if isinstance(spec, int):
        return spec
    value = 0
    for name in spec:
        if name not in MODE_FLAGS:
            raise ValueError("unknown mode flag %r (known: %s)" % (name, ", ".join(MODE_FLAGS)))
        value |= MODE_FLAGS[name]
    return value


def module_id(name):
    if isinstance(name, int):
        return name
    if name.upper() in MODULES:
        return MODULES[name.upper()]
    return int(name, 0)


def slot_data(spec):
    """The configuration data of one slot from its description."""
    if module_id(spec["module"]) == MODULES["ZFB900"]:
        fields = []
        for name in FIELDBUS_FIELDS:
            v = spec.get(name, 0)
            fields.append(reference(v) if name.endswith("_ref") or (name == "node" and isinstance(v, str)) else int(v))
        return struct.pack("<11I", *fields)
    d = bytearray(SLOT_BYTES)
    codes = list(spec.get("codes", [])) + [0] * 6
    gains = list(spec.get("gains", [])) + [0] * 6
    for ch, at in enumerate((0, 2, 4, 6, 0x78, 0x7A)):
        struct.pack_into("<BB", d, at, codes[ch] & 0xFF, gains[ch] & 0xFF)
    d[8] = spec.get("filter", 0)
    struct.pack_into("<H", d, 9, mode_flags(spec.get("mode", 0)))
    struct.pack_into("<HHB", d, 0x20, spec.get("stop_mask", 0), spec.get("stop_states", 0),
                     spec.get("pwm_stop_mask", 0))
    ao_mode = list(spec.get("ao_stop_mode", [])) + [0, 0]
    d[0x26], d[0x27] = ao_mode[0], ao_mode[1]
    struct.pack_into("<4I", d, 0x28, *(list(spec.get("pwm_stop", [])) + [0] * 4)[:4])
    struct.pack_into("<2H", d, 0x38, *(list(spec.get("ao_stop_value", [])) + [0] * 2)[:2])
    struct.pack_into("<I", d, 0x3C, spec.get("protection", 0))
    struct.pack_into("<4B", d, 0x40, *(list(spec.get("ao4_stop_mode", [])) + [0] * 4)[:4])
    struct.pack_into("<4H", d, 0x44, *(list(spec.get("ao4_stop_value", [])) + [0] * 4)[:4])
    counters = list(spec.get("counters", [])) + [0] * 8
    struct.pack_into("<4I", d, 0x4C, *counters[:4])
    for name, at in REFERENCES.items():
        if name in spec:
            struct.pack_into("<I", d, at, reference(spec[name]))
    struct.pack_into("<4H", d, 0x7C, *(list(spec.get("ranges", [])) + [0] * 4)[:4])
    extra_mode = list(spec.get("extra_stop_mode", [])) + [0, 0]
    d[0x84], d[0x85] = extra_mode[0], extra_mode[1]
    struct.pack_into("<H", d, 0x86, spec.get("options", 0))
    struct.pack_into("<2H", d, 0x88, *(list(spec.get("extra_stop_value", [])) + [0] * 2)[:2])
    if any(counters[4:8]):
        struct.pack_into("<I4I", d, 0x94, 2, *counters[4:8])
    d[0xAC] = spec.get("filter_clock", 0)
    struct.pack_into("<H", d, 0xAE, spec.get("filter_frequency", 0))
    return bytes(d)


KOVO_LIST = 0xCF00
SR_LIST = 0xCF02
KOVO_SECOND_AREA = (60, 61, 72)
KOVO_ENTRIES = 99
KOVO_ENTRY_MAX = 10000
SR_NODES = 16
SR_GROUPS = 8
SR_NODE_BYTES = 192


def number(spec, key, top, default=0, what="entry"):
    """spec[key] as an integer in 0..top."""
    value = spec.get(key, default)
    value = int(value, 0) if isinstance(value, str) else int(value)
    if not 0 <= value <= top:
        raise ValueError("%s: %s %d is outside 0..%d" % (what, key, value, top))
    return value


def kovo_words_end(kind, output_bytes):
    """Byte offset up to which the scanner reads the set-up words of a module kind."""
    if kind <= 7:
        return 48
    if kind in (9, 10, 11, 69):
        return 46 + output_bytes // 2 * 2
    return {8: 44, 62: 44, 64: 44, 70: 46, 71: 46, 63: 50, 65: 50, 60: 62, 61: 66, 72: 116}.get(kind, 40)


def kovo_entry(spec):
    what = "kovo module %s" % spec.get("node", "?")
    kind = number(spec, "kind", 255, what=what)
    inputs, outputs = number(spec, "input_bytes", 0xFFFE, what=what), number(spec, "output_bytes", 0xFFFF, what=what)
    head = struct.pack("<BB2xB3xIIIHHIII", kind, number(spec, "options", 255, what=what),
                       number(spec, "node", 253, what=what), reference(spec.get("inputs", 0)),
                       reference(spec.get("outputs", 0)), reference(spec.get("status", 0)), inputs, outputs,
                       number(spec, "input_time", 0xFFFFFFFF, what=what),
                       number(spec, "heartbeat", 0xFFFFFFFF, what=what),
                       number(spec, "controller_heartbeat", 0xFFFFFFFF, what=what))
    if kind in KOVO_SECOND_AREA:
        head += struct.pack("<IIHH", reference(spec.get("inputs2", 0)), reference(spec.get("outputs2", 0)),
                            number(spec, "input2_bytes", 0xFFFF, what=what),
                            number(spec, "output2_bytes", 0xFFFF, what=what))
    elif any(k in spec for k in ("inputs2", "outputs2", "input2_bytes", "output2_bytes")):
        raise ValueError("%s: kind %d has no second area" % (what, kind))
    words = [int(w, 0) if isinstance(w, str) else int(w) for w in spec.get("words", [])]
    if any(not 0 <= w <= 0xFFFF for w in words):
        raise ValueError("%s: a set-up word is outside 0..0xFFFF" % what)
    body = head + b"".join(struct.pack("<H", w) for w in words)
    # Zero words up to what the kind's set-up reads, the length a multiple of four.
    size = max(4 + len(body), kovo_words_end(kind, outputs))
    size += -size % 4
    if size > KOVO_ENTRY_MAX:
        raise ValueError("%s: %d bytes, at most %d" % (what, size, KOVO_ENTRY_MAX))
    return struct.pack("<I", size) + body + bytes(size - 4 - len(body))


def kovo_list(entries):
    """Record 0xCF00's data: the modules of the first family, one entry after the other."""
    if len(entries) > KOVO_ENTRIES:
        raise ValueError("kovo: %d modules, at most %d" % (len(entries), KOVO_ENTRIES))
    return b"".join(kovo_entry(e) for e in entries)


def sr_list(nodes):
    """Record 0xCF02's data: the nodes of the second family and their groups."""
    if len(nodes) > SR_NODES:
        raise ValueError("sr: %d nodes, at most %d" % (len(nodes), SR_NODES))
    out = bytearray(16 + SR_NODE_BYTES * len(nodes))
    struct.pack_into("<H", out, 4, len(nodes))
    for i, spec in enumerate(nodes):
        what = "sr node %s" % spec.get("node", "?")
        at = 16 + SR_NODE_BYTES * i
        groups = spec.get("groups", [])
        if len(groups) > SR_GROUPS:
            raise ValueError("%s: %d groups, at most %d" % (what, len(groups), SR_GROUPS))
        struct.pack_into("<B", out, at, number(spec, "node", 253, what=what))
        struct.pack_into("<I", out, at + 4, reference(spec.get("status", 0)))
        struct.pack_into("<IIII", out, at + 32, *(reference(spec.get(k, 0)) for k in (
            "analog_inputs", "analog_outputs", "digital_inputs", "digital_outputs")))
        struct.pack_into("<H", out, at + 52, len(groups))
        struct.pack_into("<I", out, at + 60, number(spec, "heartbeat", 0xFFFFFFFF, what=what))
        for g, group in enumerate(groups):
            gwhat = "%s group %d" % (what, g)
            struct.pack_into("<IH2xI", out, at + 64 + 16 * g, number(group, "word", 0xFFFFFFFF, what=gwhat),
                             number(group, "kind", 16, what=gwhat), number(group, "time", 0xFFFFFFFF, what=gwhat))
    return bytes(out)


def record(type_, data):
    return struct.pack("<HH", type_, len(data)) + data + bytes(-len(data) % 4)


def split_records(block):
    """[(type, data), ...] of a stored I/O configuration block."""
    records = []
    pos = 0
    while pos + 4 <= len(block):
        type_, length = struct.unpack_from("<HH", block, pos)
        if length == 0xFFFF:
            break
        records.append((type_, bytes(block[pos + 4:pos + 4 + length])))
        pos += 4 + ((length + 3) & ~3)
    return records


def build_block(config, old_block=None):
    """The I/O configuration block with the two local slots of config; the records after them
    (the Ethernet option's and the rest) come from old_block, else an Ethernet option without a
    configuration of its own (an empty third slot would not match the fitted option)."""
    rest = split_records(old_block)[2:] if old_block else []
    if not rest or rest[0][0] == EMPTY:
        rest = [(ETHERNET, b"")] + rest[1:]
    # The remote lists given replace the stored ones where they were, else follow them.
    lists = {}
    if "kovo" in config:
        lists[KOVO_LIST] = kovo_list(config["kovo"])
    if "sr" in config:
        lists[SR_LIST] = sr_list(config["sr"])
    for type_, data in lists.items():
        # A record's length is 16 bits, 0xFFFF ending the list.
        if len(data) >= 0xFFFF:
            raise ValueError("record 0x%04X: %d bytes, at most 65534" % (type_, len(data)))
    out = b""
    for name in ("slot0", "slot1"):
        spec = config.get(name)
        out += record(EMPTY, b"") if not spec else record(module_id(spec["module"]), slot_data(spec))
    for type_, data in rest:
        out += record(type_, lists.pop(type_, data))
    for type_, data in sorted(lists.items()):
        out += record(type_, data)
    return out


def stored_block(root):
    """The I/O configuration block stored in a board root, or None."""
    if nvfiles.exists(root, nvfiles.CONFIG_FILE):
        try:
            return nvfiles.read_config(root)["io"][2]
        except nvfiles.NvFormatError:
            return None
    return None


def store(root, config):
    """Stores the two slots in a board root's config.pgm, keeping its other records."""
    block = build_block(config, stored_block(root))  # a refused description changes nothing in the root
    nvfiles.prepare_configured_root(root)
    nvfiles.update_config(root, {"io": block})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("config")
    b.add_argument("out")
    st = sub.add_parser("store", help="store CONFIG.json in a board root's config.pgm")
    st.add_argument("config")
    # build: with --root, the records after the slots (the Ethernet option's configuration and
    # the rest) as that board root stores them.
    boardroot.root_option(ap, sub)
    a = ap.parse_args(argv)
    if a.cmd == "store" or a.root:
        a.root = boardroot.board_root("iocfg", a.root)
    try:
        with open(a.config) as f:
            config = json.load(f)
        if a.cmd == "build":
            # Built before the file is opened: a refused description leaves no file behind.
            block = build_block(config, stored_block(a.root) if a.root else None)
            with open(a.out, "wb") as f:
                f.write(block)
        else:
            store(a.root, config)
            running_note(a.root)
    except OSError as e:
        print("iocfg: %s" % ("%s: %s" % (e.filename, e.strerror) if e.filename else e), file=sys.stderr)
        return 1
    except (ValueError, KeyError, TypeError, struct.error) as e:
        what = "missing %s" % e if isinstance(e, KeyError) else e
        print("iocfg: %s: %s" % (a.config, what), file=sys.stderr)
        return 1
    return 0


def running_note(root):
    """Says so when a controller runs on the root: it read its configuration at its start."""
    import board
    try:
        pid = board.registered_pid(root)
    except LookupError:
        return
    print("iocfg: the controller running on %s (process %d) takes the stored configuration at"
          " its next start, unless a download saves its own first; for a change now, download"
          " the block as memory type 5 (iocfg.py build, then plcprog.py download 5)" % (root, pid),
          file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
