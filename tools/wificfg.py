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
    wificfg.py build CONFIG.json OUT.bin     the record with its 4-byte head (the interface record first)
    wificfg.py store [--root DIR] CONFIG.json  into DIR/mnt/cfg/config.pgm, other records kept

CONFIG.json: {"mode": 1, "ap_ssid": "...", "ap_pass": "...", "status_reg": "R100", ...}; the keys
are the names in RECORD below; register references may be names ("R100", "M1") or numbers.
"""

import argparse
import ipaddress
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardroot  # noqa: E402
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


# Every key of CONFIG.json with its meaning, for --help.
KEYS = (
    ("mode", "0 off, 1 access point, 2 station, 7 scan (5 load, 6 unload the driver)"),
    ("ap_ssid", "access point's SSID: 4 to 16 letters, digits or ~!@#$%^*_+-=. (else the unit's default)"),
    ("ap_pass", "access point's passphrase: 8 to 16 such characters (else the unit's own)"),
    ("ap_security", "access point's security code: 1 WPA2 (code 2 to the script), any other value code 32"),
    ("ap_channel", "access point's channel selector: 1 channel 1, 2 channel 6, 3 channel 11, else automatic"),
    ("country_flag", "1: use country and ap_option below"),
    ("country", "country code of the access point (2 letters, \"US\" when unset)"),
    ("ap_option", "access-point option bit (0 or 1), with country_flag"),
    ("st_ssid", "station: SSID of the network to join (up to 32 bytes)"),
    ("st_pass", "station: its passphrase (up to 32 bytes)"),
    ("st_security", "station: security code (0-255, kept in the record)"),
    ("station_option", "true: flag bit 8, the station option"),
    ("status_reg", "status register (16 bits): bit 0 adapter, 1 access point up, 2 station connected, 4/5 "
                   "SSID/passphrase refused, 6 defaults applied, 0x100-0x400 signal, 12-15 start failures"),
    ("from_registers", "list of settings taken from registers instead: mode, ap_ssid, ap_pass, ap_security, "
                       "ap_channel, st_ssid, st_pass, st_security"),
    ("mode_reg", "register of the mode (with \"mode\" in from_registers)"),
    ("ap_ssid_reg", "register text of the AP SSID (16 bytes)"),
    ("ap_pass_reg", "register text of the AP passphrase"),
    ("ap_security_reg", "register of the AP security code"),
    ("ap_channel_reg", "register of the channel selector"),
    ("st_ssid_reg", "register text of the station SSID (32 bytes)"),
    ("st_pass_reg", "register text of the station passphrase"),
    ("st_security_reg", "register of the station security code"),
    ("apply_bit", "bit whose 1 makes changed register settings count (the controller clears it)"),
    ("interface", "the Wi-Fi interfaces' own Ethernet record (0xEF01): one interface object of enetcfg.py, "
                  "e.g. {\"ip\": \"192.168.60.1\", \"mask\": \"255.255.255.0\", \"sections\": [{\"kind\": "
                  "\"options\", \"word\": 0}]} (ip and mask as dotted text or 32-bit numbers, 192.168.60.1 = "
                  "3232251905); without it the access point takes 192.168.50.1/24"),
)
_RANGES = {"B": 0xFF, "H": 0xFFFF, "I": 0xFFFFFFFF}
# Settings of fewer values than their field holds. Any other mode switches Wi-Fi off, which a
# typing error should not do unnoticed.
_CHOICES = {"mode": {0: "off", 1: "access point", 2: "station", 5: "load", 6: "unload", 7: "scan"},
            "country_flag": {0: "off", 1: "on"}, "ap_option": {0: "off", 1: "on"}}


class ConfigError(ValueError):
    pass


def record_data(config):
    """The 221 bytes of the record. "from_registers" lists the settings taken from registers
    (names of FLAG_BITS); "station_option" sets flag bit 8."""
    d = bytearray(SIZE)
    known = {name for name, _ in KEYS}
    for name in config:
        if name not in known:
            raise ConfigError(f"unknown key {name!r} (wificfg.py --help lists them)")
    for n in config.get("from_registers", []):
        if n not in FLAG_BITS:
            raise ConfigError(f"from_registers: {n!r} is none of {', '.join(FLAG_BITS)}")
    flags = sum(1 << FLAG_BITS[n] for n in config.get("from_registers", []))
    if config.get("station_option"):
        flags |= ST_OPTION
    struct.pack_into("<H", d, 0, flags)
    for name, (at, kind) in RECORD.items():
        if name not in config:
            continue
        value = config[name]
        if isinstance(kind, int):
            if not isinstance(value, str):
                raise ConfigError(f"{name}: a text")
            raw = value.encode()
            if len(raw) > kind:
                raise ConfigError(f"{name}: at most {kind} bytes")
            d[at:at + len(raw)] = raw
        else:
            if name.endswith("_reg") or name == "apply_bit":
                try:
                    value = iocfg.reference(value)
                except (ValueError, KeyError, TypeError) as e:
                    raise ConfigError(f"{name}: {value!r} is no register ({e})") from None
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= _RANGES[kind]:
                raise ConfigError(f"{name}: {value!r} is not a number from 0 to {_RANGES[kind]}")
            if name in _CHOICES and value not in _CHOICES[name]:
                choices = ", ".join(f"{k} {v}" for k, v in _CHOICES[name].items())
                raise ConfigError(f"{name}: {value} is none of {choices}")
            struct.pack_into("<" + kind, d, at, value)
    return bytes(d)


def _address(name, value, mask=False):
    """A 32-bit address of the interface object, given as a number or as dotted text."""
    given = value
    try:
        if isinstance(value, str):
            value = int(ipaddress.IPv4Address(value))
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("a dotted address or a number")
        ipaddress.IPv4Address(value)
        if mask:
            ipaddress.IPv4Network(f"0.0.0.0/{ipaddress.IPv4Address(value)}")  # its ones leading, no gaps
    except ValueError as e:
        raise ConfigError(f"interface: {name} {given!r}: {e}") from None
    return value


def interface_record(interface):
    """The data of the Wi-Fi interfaces' record from its JSON object."""
    if not isinstance(interface, dict):
        raise ConfigError("interface: one object, e.g. {\"ip\": \"192.168.60.1\", \"mask\": \"255.255.255.0\"}")
    interface = dict(interface)
    for name in ("ip", "mask"):
        if name in interface:
            interface[name] = _address(name, interface[name], mask=name == "mask")
    sections = interface.get("sections", [])
    if not isinstance(sections, list):
        raise ConfigError("interface: sections: a list of objects")
    for section in sections:
        if not isinstance(section, dict) or section.get("kind") not in enetcfg.SECTION_KINDS:
            raise ConfigError(f"interface: section {section!r}: \"kind\" is none of {', '.join(enetcfg.SECTION_KINDS)}")
    try:
        packed = enetcfg.from_json([interface])[0]
        packed.type = WIFI_IFACE_RECORD
        return packed.pack()[4:]
    # enetcfg takes a section's unknown kind (KeyError) or field (TypeError) as it comes.
    except (KeyError, TypeError, AttributeError, ValueError, struct.error) as e:
        raise ConfigError(f"interface: {type(e).__name__} {e}") from None


def records(config):
    """(type, data) of the Wi-Fi record and, when given, the Wi-Fi interfaces' record before it."""
    out = [(WIFI_RECORD, record_data(config))]
    if "interface" in config:
        out.insert(0, (WIFI_IFACE_RECORD, interface_record(config["interface"])))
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
    nvfiles.update_config(root, {"io": block})


# The board kernel's revision as start-up reads it ("uname -a" in /dev/shm/rev.txt) and as the
# register file keeps it in SR201-SR205: its digits, the build's last two at characters 8 and 9.
def kernel_text(build):
    return f"Linux plc 2.6.35.3-{build} #1 PREEMPT armv5tejl GNU/Linux"


def kernel_sr_text(build):
    return f"2.6.{build // 100:02d}.{build % 100:02d}".encode() + b"\0"


def store_kernel(root, build):
    """Makes the board root's kernel a build of that number: above 3543 start-up creates the
    watchdog thread, which samples the station's link."""
    if not 1000 <= build <= 9999:
        raise ConfigError(f"kernel build {build}: four digits")
    nvfiles.prepare_configured_root(root)
    os.makedirs(os.path.join(root, "dev/shm"), exist_ok=True)
    with open(os.path.join(root, "dev/shm/rev.txt"), "w") as f:
        f.write(kernel_text(build) + "\n")
    _, _, image, _ = nvfiles.read_registers(root)
    text = kernel_sr_text(build)
    for k in range(5):
        nvfiles.set_sr(image, 201 + k, int.from_bytes(text[2 * k:2 * k + 2], "little"))
    nvfiles.write_registers(root, image)


def main(argv=None):
    keys = "\n".join(f"  {name:16} {meaning}" for name, meaning in KEYS)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="keys of CONFIG.json (registers by name, e.g. \"R100\", or number):\n" + keys)
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build", help="the record with its 4-byte head into OUT (the interface record first, "
                                     "when given)")
    b.add_argument("config")
    b.add_argument("out")
    s = sub.add_parser("store", help="into the board root's config.pgm, other records kept")
    s.add_argument("config")
    k = sub.add_parser("kernel", help="the board root's kernel build (SR201-SR205 and /dev/shm/rev.txt); "
                                      "above 3543 the station's link is sampled")
    k.add_argument("build", type=int)
    boardroot.root_option(ap, sub)
    args = ap.parse_args(argv)
    root = boardroot.board_root("wificfg", args.root) if args.cmd != "build" else None
    try:
        if args.cmd == "kernel":
            store_kernel(root, args.build)
            return 0
        with open(args.config) as f:
            config = json.load(f)
        if not isinstance(config, dict):
            raise ConfigError("CONFIG.json holds one object")
        if args.cmd == "build":
            data = b"".join(iocfg.record(t, d) for t, d in records(config))
            with open(args.out, "wb") as f:
                f.write(data)
        else:
            store(root, config)
    except (ConfigError, OSError, json.JSONDecodeError) as e:
        print(f"wificfg: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
