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

Usage:
    iocfg.py build CONFIG.json OUT.bin      the whole I/O configuration block's data
    iocfg.py store --root DIR CONFIG.json   into DIR/mnt/cfg/config.pgm (before start-up)

CONFIG.json: {"slot0": {"module": "ZOBB00", "codes": [0, 1, 2, 10], ...}, "slot1": {...}};
register references may be given as names ("R100", "M1") or numbers.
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
    out = b""
    for name in ("slot0", "slot1"):
        spec = config.get(name)
        out += record(EMPTY, b"") if not spec else record(module_id(spec["module"]), slot_data(spec))
    for type_, data in rest:
        out += record(type_, data)
    return out


def store(root, config):
    """Stores the two slots in a board root's config.pgm, keeping its other records."""
    old = None
    if nvfiles.exists(root, nvfiles.CONFIG_FILE):
        try:
            old = nvfiles.read_config(root)["io"][2]
        except nvfiles.NvFormatError:
            old = None
    nvfiles.prepare_configured_root(root)
    nvfiles.write_config(root, {"io": build_block(config, old)})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("config")
    b.add_argument("out")
    st = sub.add_parser("store", help="store CONFIG.json in a board root's config.pgm")
    st.add_argument("--root", default=None, help=boardroot.HELP)
    st.add_argument("config")
    a = ap.parse_args(argv)
    try:
        with open(a.config) as f:
            config = json.load(f)
        if a.cmd == "build":
            with open(a.out, "wb") as f:
                f.write(build_block(config))
        else:
            store(a.root or boardroot.default_root(), config)
    except (OSError, ValueError, KeyError) as e:
        print("iocfg: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
