#!/usr/bin/env python3
"""MQTT table builder: the table the programming tool downloads as memory type 33, naming up to
eight brokers with their addresses, credentials, will, TLS files and payload plug-in.

Usable as a module and from the command line:

    mqtttbl.py build SPEC.json -o TABLE.bin      build a table from a description
    mqtttbl.py dump TABLE.bin                    print what a table holds

    build(brokers, status=None, enable=None) -> table bytes
    parse(table) -> dict (what dump prints)

Then `plcprog.py download 33 TABLE.bin --raw` stores it; MQTT runs in run mode while the enable
bit reads 1.

Table layout (little-endian, offsets from the table's start):
    +2 u16 offset of the first broker record    +12 u32 status block base reference (0 keeps)
    +16 u32 enable bit reference                +20 u8 broker count (8 used)
    +32 u32 string area offset                  +36 u32 data area offset
Strings are (u32 offset in the string area, u32 length) pairs, not terminated; length 0 = none.
Broker record, 184 bytes: +4 u8 broker number; +5 u8 flags (1 will, 2 TLS, 4 clean session,
8 will retained, 0x10 Sparkplug death as will, bits 5-7 role: 2 publish only, 3 subscribe only);
+6 u8 payload kind (2 Sparkplug); +7 u8 address kind (1 IPv4, 2 host name, 3 IPv4 in a 32-bit
register, 4 host name text in registers); +8 u8 will QoS; +9 u8 certificate kind (1 CA only,
2 CA, client certificate, key and key password); +12 u16 port; +14 3 x i16 MQTT version
(3,1,0 = 3.1; else 3.1.1); +20 2 x i16 TLS version (1,0 tlsv1; 1,1 tlsv1.1; else tlsv1.2);
+24 u32 keep-alive s; +28 u32 Sparkplug configuration offset in the data area; +36 connection
name; +52 client id; +60 address (kind 1 the address, first octet in the top byte; kind 2 a
string; kinds 3 and 4 a register reference); +68 user; +76 password; +84 will topic; +92 will
payload; +100 CA (kind 1); +108 CA (kind 2); +116 client certificate; +124 client key; +132 key
password; +172 u16 kept; +174 u16 subscription count (64 at most); +176 u32 plug-in image
offset in the data area, +180 u32 its length.

Description (JSON): {"status": "R500", "enable": "M1", "brokers": [{"number": 1,
"address": "198.18.0.1" | {"host": "broker.example"} | {"register": "R10"} | {"host_registers": "R20"},
"port": 1883, "name": "", "client_id": "plc1", "user": "", "password": "", "clean": true,
"role": "both" | "publish" | "subscribe", "keepalive": 60, "version": "3.1.1" | "3.1",
"will": {"topic": "t", "payload": "gone", "qos": 1, "retain": false},
"tls": {"version": "tlsv1.2", "ca": "ca.pem", "cert": "client.pem", "key": "client.key",
"key_password": ""}, "subscriptions": 2, "plugin": "libplugin.so"}]}
Registers are names ("R1", "M5") or numbers; file paths are relative to the description.
"""

import ipaddress
import json
import os
import struct
import sys

import plcprog
import tablecli

HEADER = 40
RECORD = 184
BROKERS_MAX = 8
SUBSCRIPTIONS_MAX = 64

F_WILL, F_TLS, F_CLEAN, F_WILL_RETAIN, F_SPARKPLUG_WILL = 1, 2, 4, 8, 0x10
ROLES = {"both": 1, "publish": 2, "subscribe": 3}
TLS_VERSIONS = {"tlsv1": (1, 0), "tlsv1.1": (1, 1), "tlsv1.2": (1, 2)}
STRING_FIELDS = {"name": 36, "client_id": 52, "user": 68, "password": 76, "will_topic": 84,
                 "will_payload": 92, "ca1": 100, "ca2": 108, "cert": 116, "key": 124, "key_password": 132}


def _ref(value):
    return 0 if value is None else plcprog.reference(value)


def _bytes(value):
    if value is None:
        return b""
    return value if isinstance(value, (bytes, bytearray)) else str(value).encode()


def build(brokers, status=None, enable=None, count=None):
    """Table bytes for a list of broker dicts (see the module text; file contents already read:
    tls "ca"/"cert"/"key" and "plugin" as bytes). `count` overrides the broker count byte."""
    strings = bytearray()
    data = bytearray()

    def text(raw):
        raw = _bytes(raw)
        if not raw:
            return 0, 0
        at = len(strings)
        strings.extend(raw)
        return at, len(raw)

    records = bytearray()
    for j, b in enumerate(brokers):
        r = bytearray(RECORD)
        flags = ROLES.get(b.get("role", "both"), 1) << 5
        if b.get("clean", True):
            flags |= F_CLEAN
        will = b.get("will")
        if will:
            flags |= F_WILL | (F_WILL_RETAIN if will.get("retain") else 0)
            r[8] = will.get("qos", 0)
        tls = b.get("tls")
        if tls:
            flags |= F_TLS
        r[4] = b.get("number", j + 1)
        r[5] = flags
        r[6] = b.get("payload_kind", 0)
        address = b["address"]
        if isinstance(address, str):
            r[7] = 1
            struct.pack_into("<I", r, 60, int(ipaddress.IPv4Address(address)))
        elif "host" in address:
            r[7] = 2
            struct.pack_into("<II", r, 60, *text(address["host"]))
        elif "register" in address:
            r[7] = 3
            struct.pack_into("<I", r, 60, _ref(address["register"]))
        else:
            r[7] = 4
            struct.pack_into("<I", r, 60, _ref(address["host_registers"]))
        struct.pack_into("<H", r, 12, b.get("port", 8883 if tls else 1883))
        struct.pack_into("<hhh", r, 14, *((3, 1, 0) if b.get("version") == "3.1" else (3, 1, 1)))
        struct.pack_into("<I", r, 24, b.get("keepalive", 60))
        fields = {"name": b.get("name"), "client_id": b.get("client_id"), "user": b.get("user"),
                  "password": b.get("password")}
        if will:
            fields["will_topic"] = will.get("topic")
            fields["will_payload"] = will.get("payload")
        if tls:
            struct.pack_into("<hh", r, 20, *TLS_VERSIONS.get(tls.get("version", "tlsv1.2"), (1, 2)))
            if tls.get("cert") or tls.get("key"):
                r[9] = 2
                fields.update(ca2=tls.get("ca"), cert=tls.get("cert"), key=tls.get("key"),
                              key_password=tls.get("key_password"))
            else:
                r[9] = 1
                fields["ca1"] = tls.get("ca")
        for name, value in fields.items():
            struct.pack_into("<II", r, STRING_FIELDS[name], *text(value))
        struct.pack_into("<H", r, 174, b.get("subscriptions", 0))
        image = _bytes(b.get("plugin"))
        if image:
            struct.pack_into("<II", r, 176, len(data), len(image))
            data.extend(image)
        records += r
    strings_at = HEADER + len(records)
    data_at = strings_at + len(strings)
    head = bytearray(HEADER)
    struct.pack_into("<H", head, 2, HEADER)
    struct.pack_into("<II", head, 12, _ref(status), _ref(enable))
    head[20] = len(brokers) if count is None else count
    struct.pack_into("<II", head, 32, strings_at, data_at)
    return bytes(head + records + strings + data)


def parse(table):
    """What a table holds, read from its bytes."""
    first, = struct.unpack_from("<H", table, 2)
    status, enable = struct.unpack_from("<II", table, 12)
    strings_at, data_at = struct.unpack_from("<II", table, 32)

    def string(at, r):
        off, length = struct.unpack_from("<II", table, r + at)
        return table[strings_at + off:strings_at + off + length].decode(errors="replace") if length else ""

    out = {"status": status, "enable": enable, "count": table[20], "brokers": []}
    for j in range(min(table[20], BROKERS_MAX)):
        r = first + j * RECORD
        if r + RECORD > len(table):
            break
        flags, kind = table[r + 5], table[r + 7]
        value, = struct.unpack_from("<I", table, r + 60)
        address = (str(ipaddress.IPv4Address(value)) if kind == 1 else string(60, r) if kind == 2 else value)
        plugin_at, plugin_len = struct.unpack_from("<II", table, r + 176)
        out["brokers"].append({
            "number": table[r + 4], "flags": flags, "role": flags >> 5, "address_kind": kind, "address": address,
            "port": struct.unpack_from("<H", table, r + 12)[0],
            "version": list(struct.unpack_from("<hhh", table, r + 14)),
            "keepalive": struct.unpack_from("<I", table, r + 24)[0],
            "client_id": string(52, r), "user": string(68, r),
            "subscriptions": struct.unpack_from("<H", table, r + 174)[0],
            "cert_kind": table[r + 9], "plugin_bytes": plugin_len if data_at + plugin_at + plugin_len <= len(table) else 0,
        })
    return out


def load_description(path):
    with open(path) as f:
        spec = json.load(f)
    folder = os.path.dirname(os.path.abspath(path))

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    brokers = []
    for b in spec["brokers"]:
        b = dict(b)
        if b.get("tls"):
            b["tls"] = {k: (read(v) if k in ("ca", "cert", "key") and v else v) for k, v in b["tls"].items()}
        if b.get("plugin"):
            b["plugin"] = read(b["plugin"])
        brokers.append(b)
    return build(brokers, spec.get("status"), spec.get("enable"))


def main(argv=None):
    return tablecli.main("mqtttbl", __doc__.split("\n\n")[0], load_description, parse, argv)


if __name__ == "__main__":
    sys.exit(main())
