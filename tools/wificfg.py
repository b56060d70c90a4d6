#!/usr/bin/env python3
"""Build the Wi-Fi record of the stored I/O configuration and store it in a board root.

The record (type 0xEF02, 221 bytes, little-endian, unaligned):

    0    u16  register-source flags: bit 0 mode, 1 AP SSID, 2 AP passphrase, 3 AP security,
              4 AP channel, 5 station SSID, 6 station passphrase, 7 station security (each taken
              from its register instead of the record); bit 8 station option
    2    u8   1: use the country code and the access-point option
    3    u8   bit 0: access-point option
    4    u8   mode: 0 off, 1 access point, 2 station (7 scan, 5 load, 6 unload)
    5    u8   access-point security (1: WPA2, security code 2; else 32)
    6    u8   station security
    7    u16  access-point channel selector: 1 channel 1, 2 channel 6, 3 channel 11, else automatic
    9    u32  register of the mode            13  u32  register text of the AP SSID (16 bytes)
    17   u32  register text of the AP pass    21  u32  register of the AP security
    25   u32  register of the channel         29  u32  register text of the station SSID (32 bytes)
    33   u32  register text of the st. pass   37  u32  register of the station security
    41   u32  status register (16-bit)        45  32   AP SSID
    77   32   AP passphrase                   109 32   station SSID
    141  32   station passphrase              173 32   country code
    205  u32  apply bit                       209-220  not used

The Wi-Fi interfaces' own Ethernet configuration record (type 0xEF01, the layout of an
interface's record, tools/enetcfg.py) may go with it: {"interface": {...}} in the JSON, as one
interface object of enetcfg.py.

Usage:
    wificfg.py build CONFIG.json OUT.bin     the record with its 4-byte head
    wificfg.py store --root DIR CONFIG.json  into DIR/mnt/cfg/config.pgm, other records kept

CONFIG.json: {"mode": 1, "ap_ssid": "...", "ap_pass": "...", "status_reg": "R100", ...}; the keys
are the names in RECORD below; register references may be names ("R100", "M1") or numbers.
"""

import argparse
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enetcfg  # noqa: E402
import iocfg  # noqa: E402
import nvfiles  # noqa: E402

DEFAULT_NETWORK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "default-network.json")
WIFI_RECORD = 0xEF02
WIFI_IFACE_RECORD = 0xEF01
SIZE = 221

FLAG_BITS = {"mode": 0, "ap_ssid": 1, "ap_pass": 2, "ap_security": 3, "ap_channel": 4, "st_ssid": 5,
             "st_pass": 6, "st_security": 7}
ST_OPTION = 1 << 8

# name: (offset, format or text size)
RECORD = {
    "country_flag": (2, "B"), "ap_option": (3, "B"), "mode": (4, "B"), "ap_security": (5, "B"),
    "st_security": (6, "B"), "ap_channel": (7, "H"),
    "mode_reg": (9, "I"), "ap_ssid_reg": (13, "I"), "ap_pass_reg": (17, "I"), "ap_security_reg": (21, "I"),
    "ap_channel_reg": (25, "I"), "st_ssid_reg": (29, "I"), "st_pass_reg": (33, "I"),
    "st_security_reg": (37, "I"), "status_reg": (41, "I"),
    "ap_ssid": (45, 32), "ap_pass": (77, 32), "st_ssid": (109, 32), "st_pass": (141, 32), "country": (173, 32),
    "apply_bit": (205, "I"),
}


def record_data(config):
    """The 221 bytes of the record. "from_registers" lists the settings taken from registers
    (names of FLAG_BITS); "station_option" sets flag bit 8."""
    d = bytearray(SIZE)
    flags = sum(1 << FLAG_BITS[n] for n in config.get("from_registers", []))
    if config.get("station_option"):
        flags |= ST_OPTION
    struct.pack_into("<H", d, 0, flags)
    for name, (at, kind) in RECORD.items():
        if name not in config:
            continue
        value = config[name]
        if isinstance(kind, int):
            raw = value.encode() if isinstance(value, str) else bytes(value)
            if len(raw) > kind:
                raise ValueError(f"{name}: at most {kind} bytes")
            d[at:at + len(raw)] = raw
        else:
            if name.endswith("_reg") or name == "apply_bit":
                value = iocfg.reference(value)
            struct.pack_into("<" + kind, d, at, value)
    return bytes(d)


def records(config):
    """(type, data) of the Wi-Fi record and, when given, the Wi-Fi interfaces' record."""
    out = [(WIFI_RECORD, record_data(config))]
    if "interface" in config:
        packed = enetcfg.from_json([config["interface"]])[0]
        packed.type = WIFI_IFACE_RECORD
        raw = packed.pack()
        out.insert(0, (WIFI_IFACE_RECORD, raw[4:]))
    return out


def store(root, config):
    """Puts the records into a board root's stored I/O configuration; records of the same types
    are replaced, the rest kept in order."""
    old = b""
    if nvfiles.exists(root, nvfiles.CONFIG_FILE):
        old = nvfiles.read_config(root)["io"][2]
    new = records(config)
    kept = [(t, d) for t, d in iocfg.split_records(old) if t not in {t for t, _ in new}]
    if not old:
        # Before the first start the run script lays down the default network configuration
        # unless a configuration is stored: this one must carry it, or both Ethernet interfaces
        # would take the fallback address and no service would listen.
        with open(DEFAULT_NETWORK) as f:
            kept = iocfg.split_records(enetcfg.io_config_with_ethernet(enetcfg.from_json(json.load(f))))
    if not kept:
        kept = [(iocfg.EMPTY, b""), (iocfg.EMPTY, b""), (iocfg.ETHERNET, b"")]
    block = b"".join(iocfg.record(t, d) for t, d in kept + new)
    nvfiles.prepare_configured_root(root)
    nvfiles.write_config(root, {"io": block})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("config")
    b.add_argument("out")
    s = sub.add_parser("store")
    s.add_argument("--root", default=None)
    s.add_argument("config")
    args = ap.parse_args(argv)
    with open(args.config) as f:
        config = json.load(f)
    if args.cmd == "build":
        with open(args.out, "wb") as f:
            f.write(iocfg.record(WIFI_RECORD, record_data(config)))
    else:
        root = args.root or os.environ.get("PLC_ROOT") or os.path.join(os.path.dirname(__file__), "../board-root")
        store(root, config)
    return 0


if __name__ == "__main__":
    sys.exit(main())
