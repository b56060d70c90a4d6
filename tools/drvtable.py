#!/usr/bin/env python3
"""Protocol-driver table builder: the table the programming tool downloads as memory type 20,
holding up to eight protocol drivers (shared-object images) with their port configuration,
device table and message table.

Usable as a module and from the command line:

    drvtable.py build SPEC.json -o TABLE.bin      build a table from a description
    drvtable.py dump TABLE.bin                    print what a table holds

    build(drivers, format_version=6) -> table bytes
    parse(table) -> dict (what dump prints)

Then `plcprog.py download 20 TABLE.bin --raw` stores it; the ladder program's feature word must
have bit 0 set (`.features 1`) for the controller to run it.

Table layout (all numbers little-endian, offsets from the table's start):
    0   u32 total size          8   u32 driver count (1..8)       12  u32 format version
    16  8 entries of 32 bytes: u32 image start, u32 image end, u32 device table offset,
        u32 device count (1..128), u32 message table offset, u32 message count (0..512),
        u32 split index, u16 driver version, u16 (not read)
At an entry's image end, its port configuration (46 bytes): u8, u8 port byte (0/1 serial port,
else an Ethernet-side port), u16 baud index, u32, u32 statistics register, u32 poll period
(10-ms ticks), u32 device-table link (the controller's), u16 port mode and flags, u16 retry
count, u32, u32 device retry delay (10-ms ticks), u32 trigger register, u32 status register,
u16, u32 port-switch register.
Device records (their own length at offset 26): u32 status register (two words), u32 address,
u16 flags at 20, u16 port at 24, u16 length at 26, u8 flag byte at 29 (records longer than 28),
u32 extended address at 32, the disable register in the last four bytes.
Message records (their own length at offset 12): u16 flags (1 read, 2 change of value, 4 read on
trigger, 8 write on trigger, 0x10 write first, 0x100 32-bit values), u32 register at 4, u32
trigger bit at 8, u16 length at 12, then the body: u8 station, u8 area, u8 device index, u8
value count, u16 address, u16 long count (value count 0).

Description (JSON): {"format": 6, "drivers": [{"image": "driver.so", "version": 315,
"port": 1, "baud": 5, "poll": 10, "retries": 2, "retry_delay": 100, "mode": 0, "stats": "R90",
"trigger": null, "status": null, "switch": null, "split": 0,
"devices": [{"status": "R100", "address": 1, "port": 0, "flags": 0}],
"messages": [{"flags": 1, "register": "R1", "trigger": null, "station": 1, "area": 0,
"device": 0, "count": 4, "address": 100, "long_count": 0}]}]}
Registers are names ("R1", "M5", "SR10") or numbers; image paths are taken relative to the
description's folder.
"""

import json
import os
import struct
import sys

import plcprog
import tablecli

HEADER = 16
ENTRY = 32
ENTRIES = 8
PORT_CONFIG = 46
DEVICE_MIN = 28
MESSAGE_MIN = 22


def ref(value):
    """A register reference from a name or a number; None and 0 are none."""
    if value in (None, "", 0):
        return 0
    if isinstance(value, int):
        return value
    return plcprog.reference(value)


def port_config(d):
    pc = bytearray(PORT_CONFIG)
    pc[1] = d.get("port", 1)
    struct.pack_into("<H", pc, 2, d.get("baud", 5))
    struct.pack_into("<I", pc, 8, ref(d.get("stats")))
    struct.pack_into("<I", pc, 12, d.get("poll", 0))
    struct.pack_into("<H", pc, 20, d.get("mode", 0))
    struct.pack_into("<H", pc, 22, d.get("retries", 0))
    struct.pack_into("<I", pc, 28, d.get("retry_delay", 0))
    struct.pack_into("<I", pc, 32, ref(d.get("trigger")))
    struct.pack_into("<I", pc, 36, ref(d.get("status")))
    struct.pack_into("<I", pc, 42, ref(d.get("switch")))
    return bytes(pc)


def device_record(v):
    disable = ref(v.get("disable"))
    extended = v.get("extended")
    length = v.get("length") or (36 if extended is not None else 32 if disable else DEVICE_MIN)
    r = bytearray(length)
    struct.pack_into("<I", r, 0, ref(v.get("status")))
    struct.pack_into("<I", r, 4, v.get("address", 0))
    struct.pack_into("<H", r, 20, v.get("flags", 0) | (2 if disable else 0))
    struct.pack_into("<H", r, 24, v.get("port", 0))
    struct.pack_into("<H", r, 26, length)
    if length > DEVICE_MIN:
        r[29] = v.get("flag_byte", 0) | (2 if extended is not None else 0)
    if extended is not None:
        struct.pack_into("<I", r, 32, extended)
    if disable:
        struct.pack_into("<I", r, length - 4, disable)
    return bytes(r)


def message_record(m):
    length = m.get("length", MESSAGE_MIN)
    r = bytearray(length)
    struct.pack_into("<H", r, 0, m.get("flags", 1))
    struct.pack_into("<I", r, 4, ref(m.get("register")))
    struct.pack_into("<I", r, 8, ref(m.get("trigger")))
    struct.pack_into("<H", r, 12, length)
    r[14] = m.get("station", 1)
    r[15] = m.get("area", 0)
    r[16] = m.get("device", 0)
    r[17] = m.get("count", 1)
    struct.pack_into("<H", r, 18, m.get("address", 0))
    struct.pack_into("<H", r, 20, m.get("long_count", 0))
    if m.get("string"):
        r[21] = 7
    return bytes(r)


def build(drivers, format_version=6):
    """The table of the drivers: dicts as in the description, each with "image" as bytes."""
    if not 1 <= len(drivers) <= ENTRIES:
        raise ValueError("a table holds 1 to 8 drivers")
    table = bytearray(HEADER + ENTRIES * ENTRY)
    struct.pack_into("<II", table, 8, len(drivers), format_version)
    for i, d in enumerate(drivers):
        image = d["image"]
        devices = d.get("devices") or [{}]
        messages = d.get("messages", [])
        start = len(table)
        table += image
        end = len(table)
        table += port_config(d)
        dev_at = len(table)
        for v in devices:
            table += device_record(v)
        msg_at = len(table)
        for m in messages:
            table += message_record(m)
        struct.pack_into("<IIIIIIIH", table, HEADER + i * ENTRY, start, end, dev_at, len(devices), msg_at,
                         len(messages), d.get("split", 0), d.get("version", 315))
    struct.pack_into("<I", table, 0, len(table))
    return bytes(table)


def parse(table):
    """What a table holds, read from the layout above (no image bytes)."""
    total, _, count, fmt = struct.unpack_from("<IIII", table, 0)
    out = {"size": total, "format": fmt, "drivers": []}
    for i in range(min(count, ENTRIES)):
        start, end, dev_at, ndev, msg_at, nmsg, split, version = struct.unpack_from("<IIIIIIIH", table, HEADER + i * ENTRY)
        pc = table[end:end + PORT_CONFIG]
        d = {"image_bytes": end - start, "version": version, "split": split, "port": pc[1],
             "baud": struct.unpack_from("<H", pc, 2)[0], "poll": struct.unpack_from("<I", pc, 12)[0],
             "mode": struct.unpack_from("<H", pc, 20)[0], "retries": struct.unpack_from("<H", pc, 22)[0],
             "retry_delay": struct.unpack_from("<I", pc, 28)[0], "devices": [], "messages": []}
        at = dev_at
        for _ in range(ndev):
            length = struct.unpack_from("<H", table, at + 26)[0]
            d["devices"].append({"status": struct.unpack_from("<I", table, at)[0],
                                 "address": struct.unpack_from("<I", table, at + 4)[0],
                                 "flags": struct.unpack_from("<H", table, at + 20)[0],
                                 "port": struct.unpack_from("<H", table, at + 24)[0], "length": length})
            at += length
        at = msg_at
        for _ in range(nmsg):
            length = struct.unpack_from("<H", table, at + 12)[0]
            flags, register, trigger = struct.unpack_from("<HxxII", table, at)
            station, area, device, cnt, address, long_count = struct.unpack_from("<BBBBHH", table, at + 14)
            d["messages"].append({"flags": flags, "register": register, "trigger": trigger, "station": station,
                                  "area": area, "device": device, "count": cnt, "address": address,
                                  "long_count": long_count, "length": length})
            at += length
        out["drivers"].append(d)
    return out


def load_description(path):
    with open(path) as f:
        spec = json.load(f)
    folder = os.path.dirname(os.path.abspath(path))
    drivers = []
    for d in spec["drivers"]:
        d = dict(d)
        with open(os.path.join(folder, d["image"]), "rb") as f:
            d["image"] = f.read()
        drivers.append(d)
    return build(drivers, spec.get("format", 6))


def main(argv=None):
    return tablecli.main("drvtable", __doc__.split("\n\n")[0], load_description, parse, argv)


if __name__ == "__main__":
    sys.exit(main())
