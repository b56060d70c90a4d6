#!/usr/bin/env python3
"""Build and read the Ethernet configuration records of the stored I/O configuration.

One record per IP interface: {u16 type, u16 length, u32 configuration length, u32 address,
u32 mask, tagged sections}. Each section is a u32 tag, its content and 8 bytes that the
controller skips. User names, passwords and home texts are stored scrambled with a 40-character
key shared with the controller (PLC_ENET_KEY in the environment overrides the built-in one).

As a module: Interface(...) plus the section classes, build_config([...]) gives the bytes of
the Ethernet slot's configuration (interface 0's record followed by interface 1's), and
parse_config(data) reads them back.

Command line:
    enetcfg.py build CONFIG.json OUT.bin     (CONFIG: a list of interface objects, see from_json)
    enetcfg.py store [--root ROOT] CONFIG.json (into ROOT's stored I/O configuration; ROOT
                                             defaults to $PLC_ROOT, else the project's board-root)
    enetcfg.py dump [IN.bin] [--root ROOT]   (prints the records as JSON: of IN.bin, else those
                                             stored in ROOT)
--root may stand before or after the verb; ROOT must exist.
"""

import argparse
import json
import os
import struct
import sys
from dataclasses import asdict, dataclass, field
from typing import List, Optional

import boardroot

DEFAULT_KEY = b"Zq7#mV2p!Lx9Rt4$Wc8Nb1@Hs6Fd3&Jk5Gy0*Ue%"
KEY_LEN = 40
MAX_STRING = 251
TRAILER = 8           # bytes the controller skips after every section
NTP_NAMES = 10
NTP_NAME_LEN = 96
EGD_MAX_ENTRIES = 99

# Section tags (the controller picks the first that matches, in this order).
TAG_EGD = 1 << 31
TAG_PING = 1 << 30
TAG_EIP = 1 << 28
TAG_FTP = 1 << 27
TAG_HTTP = 1 << 26
TAG_MODBUS = 1 << 24
TAG_ASCII = 1 << 23
TAG_NTP = 1 << 21
TAG_OPTIONS = 1 << 29
TAG_SRTP = 0x00100000

# EGD exchange flags (the tag) and data entry kinds (top three bits of the 16-bit kind and length).
EGD_ACTIVE = 0x01
EGD_PRODUCED = 0x02
EGD_ID_FROM_REG = 1 << 16
EGD_ADDR_FROM_REG = 1 << 17
EGD_GROUP_FROM_REG = 1 << 18
EGD_DATA = 0x0000
EGD_DATE = 0x2000
EGD_RAW_TIME = 0x4000
EGD_STATUS = 0x8000
EGD_GAP = 0xC000

# EtherNet/IP block kinds carried in the tag.
EIP_PRODUCED = 0x2
EIP_STATUS = 1 << 29

# Options word bits used by the readers.
OPT_DNS = 1 << 15
OPT_MASK_GW_REGS = 1 << 29
OPT_MODBUS_OFF = 1 << 3
OPT_MODBUS_DEFAULT_PORT = 1 << 12
MODBUS_MAP = 1 << 17
MODBUS_PORT = 1 << 18


class FormatError(ValueError):
    pass


def key():
    k = os.environ.get("PLC_ENET_KEY")
    k = k.encode("latin-1") if k else DEFAULT_KEY
    if len(k) != KEY_LEN:
        raise FormatError("the scrambling key must have 40 characters")
    return k


def scramble(data: bytes) -> bytes:
    """XOR with the key; the same operation unscrambles. Strings longer than the key reuse it."""
    k = key()
    return bytes(b ^ k[j % KEY_LEN] for j, b in enumerate(data))


def pack_string(text: bytes) -> bytes:
    if len(text) > MAX_STRING:
        raise FormatError("a stored string holds at most 251 characters")
    raw = bytes([len(text)]) + scramble(text)
    return raw + bytes(-len(raw) % 4)


def u32s(*words) -> bytes:
    return struct.pack("<%dI" % len(words), *[w & 0xFFFFFFFF for w in words])


@dataclass
class Egd:
    flags: int = TAG_EGD            # becomes the tag; bit 31 is forced on
    id: int = 0
    address: int = 0
    period: int = 0
    timeout: int = 0
    entries: List[List[int]] = field(default_factory=list)   # [reference, kind and length]

    def pack(self):
        if len(self.entries) > EGD_MAX_ENTRIES:
            raise FormatError("an EGD exchange holds at most 99 data entries")
        body = u32s(self.flags | TAG_EGD, self.id, self.address, self.period, self.timeout)
        for ref, kind in self.entries:
            if ref == 0:
                raise FormatError("an EGD data entry with reference 0 would end the list")
            body += u32s(ref, kind)
        return body   # the zero entry that ends the list is the trailer


@dataclass
class Ping:
    period: int = 0
    target: int = 0
    target_size: int = 32
    result: int = 0
    result_size: int = 16

    def pack(self):
        return u32s(TAG_PING, 0, 0, self.period, 0, self.target, self.target_size, self.result,
                    self.result_size)


@dataclass
class Eip:
    kind: str = "consumed"     # produced, consumed or status
    ref: int = 0
    size: int = 0

    def pack(self):
        tag = TAG_EIP | {"produced": EIP_PRODUCED, "status": EIP_STATUS, "consumed": 0}[self.kind]
        return u32s(tag, 0, 0, 0, 0, self.ref, self.size)


@dataclass
class User:
    name: bytes = b""
    password: bytes = b""
    home: bytes = b""
    access: int = 0


def pack_users(tag, users):
    if not users:
        raise FormatError("a user section needs at least one user")
    body = u32s(tag)
    for n, u in enumerate(users):
        more = 1 if n + 1 < len(users) else 0
        body += pack_string(u.name) + pack_string(u.password) + pack_string(u.home)
        body += u32s((u.access & 0xFF) | more << 8)
    return body


@dataclass
class Ftp:
    users: List[User] = field(default_factory=list)

    def pack(self):
        return pack_users(TAG_FTP, self.users)


@dataclass
class Http:
    users: List[User] = field(default_factory=list)

    def pack(self):
        return pack_users(TAG_HTTP, self.users)


@dataclass
class Modbus:
    flags: int = 0                  # MODBUS_PORT: transport and port follow; MODBUS_MAP: 8 words
    transport: int = 0
    port: int = 502
    write_inhibit: int = 0
    iec_map: List[int] = field(default_factory=lambda: [0] * 8)
    with_port: Optional[bool] = None  # force the port words (the options word may ask for them)

    def pack(self):
        body = u32s(TAG_MODBUS, self.flags)
        with_port = self.with_port if self.with_port is not None else bool(self.flags & MODBUS_PORT)
        if with_port:
            body += u32s(self.transport, self.port)
        body += u32s(self.write_inhibit)
        if self.flags & MODBUS_MAP:
            body += u32s(*self.iec_map)
        return body


@dataclass
class Ascii:
    port_from_reg: int = 0
    port: int = 0
    tx_block: int = 0
    tx_trigger: int = 0
    rx_block: int = 0
    status: int = 0

    def pack(self):
        return u32s(TAG_ASCII, self.port_from_reg, self.port, self.tx_block, self.tx_trigger,
                    self.rx_block, self.status)


@dataclass
class Ntp:
    word0: int = 0
    word1: int = 0
    servers: List[bytes] = field(default_factory=list)

    def pack(self):
        if len(self.servers) > NTP_NAMES or any(len(s) >= NTP_NAME_LEN for s in self.servers):
            raise FormatError("at most 10 NTP servers of 95 characters")
        names = b"".join(s.ljust(NTP_NAME_LEN, b"\0") for s in self.servers)
        names = names.ljust(NTP_NAMES * NTP_NAME_LEN, b"\0")
        return u32s(TAG_NTP) + struct.pack("<HH", self.word0, self.word1) + names


@dataclass
class Options:
    word: int = 0
    gateway: int = 0
    dns: int = 0
    version: List[int] = field(default_factory=lambda: [0, 0])   # [reference, size]
    status: List[int] = field(default_factory=lambda: [0, 0])
    address: List[int] = field(default_factory=lambda: [0, 0])
    mask_reg: List[int] = field(default_factory=lambda: [0, 0])
    gateway_reg: List[int] = field(default_factory=lambda: [0, 0])
    dns_reg: List[int] = field(default_factory=lambda: [0, 0])

    def pack(self):
        body = u32s(TAG_OPTIONS, self.word, self.gateway)
        if self.word & OPT_DNS:
            body += u32s(self.dns)
        body += u32s(*self.version, *self.status, *self.address)
        if self.word & OPT_MASK_GW_REGS:
            body += u32s(*self.mask_reg, *self.gateway_reg)
        if self.word & OPT_DNS:
            body += u32s(*self.dns_reg)
        return body


@dataclass
class Srtp:
    words: List[int] = field(default_factory=lambda: [0, 0])

    def pack(self):
        return u32s(TAG_SRTP, 0, *self.words)


@dataclass
class Other:
    """A section the controller does not know: four words, then non-zero words."""
    tag: int = 0x1
    head: List[int] = field(default_factory=lambda: [0, 0, 0, 0])
    words: List[int] = field(default_factory=list)

    def pack(self):
        if any(w == 0 for w in self.words):
            raise FormatError("the words of an unknown section must be non-zero")
        return u32s(self.tag, *self.head, *self.words)


@dataclass
class Interface:
    ip: int = 0
    mask: int = 0
    sections: list = field(default_factory=list)
    type: int = 0xE000
    empty: bool = False   # a record of length 0: no configuration

    def pack(self) -> bytes:
        if self.empty:
            return struct.pack("<HH", self.type, 0)
        body = struct.pack("<II", self.ip, self.mask)
        for s in self.sections:
            body += s.pack() + bytes(TRAILER)
        body += u32s(0)   # end of the section list
        length = 4 + len(body)   # configuration length: from offset 4 to the record's end
        if length > 0xFFFF:
            raise FormatError("a record holds at most 65535 bytes")
        return struct.pack("<HHI", self.type, length, length) + body


def build_config(interfaces) -> bytes:
    """Interface 0's record, then interface 1's: the bytes of the Ethernet slot's record."""
    return b"".join(i.pack() for i in interfaces)


# ---- reading back ---------------------------------------------------------------------------

class _Reader:
    def __init__(self, data, pos, end):
        self.data, self.pos, self.end = data, pos, end

    def take(self, n):
        if self.pos + n > self.end:
            raise FormatError("section runs past the end of the record")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def peek32(self):
        if self.pos + 4 > self.end:
            raise FormatError("section runs past the end of the record")
        return struct.unpack_from("<I", self.data, self.pos)[0]

    def string(self):
        n = self.take(1)[0]
        if n > MAX_STRING:
            raise FormatError("string longer than 251 characters")
        self.pos -= 1
        raw = self.take((1 + n + 3) & ~3)
        return scramble(raw[1:1 + n])


def _users(r):
    users = []
    while True:
        u = User(r.string(), r.string(), r.string())
        w = r.u32()
        u.access = w & 0xFF
        users.append(u)
        if not (w >> 8) & 0xFF:
            return users


def parse_record(data, at=0, modbus_port_words=False, modbus_map_words=False):
    """One record as an Interface; raises FormatError for a malformed one."""
    if len(data) - at < 4:
        raise FormatError("record header truncated")
    rtype, reclen = struct.unpack_from("<HH", data, at)
    if reclen == 0:
        return Interface(type=rtype, empty=True)
    if reclen < 12 or len(data) - at < 16:
        raise FormatError("record shorter than its addresses")
    if 4 + reclen > len(data) - at:
        raise FormatError("record runs past the stored data")
    length, ip, mask = struct.unpack_from("<III", data, at + 4)
    end = (length + 4) & ~3
    if end > 4 + reclen:
        raise FormatError("configuration length beyond the record")
    itf = Interface(ip=ip, mask=mask, type=rtype)
    r = _Reader(data, at + 16, at + max(end, 16))
    # The options word (bits 3 and 12 clear) makes later Modbus sections carry their port words.
    port_seen = map_seen = port_by_options = False
    exchanges = 0
    while exchanges < 128 and r.pos + 4 <= r.end:
        tag = r.u32()
        if tag == 0:
            break
        if tag & TAG_EGD:
            x = Egd(flags=tag, id=r.u32(), address=r.u32(), period=r.u32(), timeout=r.u32())
            while r.peek32() != 0:
                if len(x.entries) == EGD_MAX_ENTRIES:
                    raise FormatError("EGD exchange with more than 99 data entries")
                x.entries.append([r.u32(), r.u32()])
            exchanges += 1
            s = x
        elif tag & TAG_PING:
            w = [r.u32() for _ in range(8)]
            s = Ping(w[2], w[4], w[5], w[6], w[7])
        elif tag & TAG_EIP:
            w = [r.u32() for _ in range(6)]
            kind = "produced" if tag & EIP_PRODUCED else "status" if tag & EIP_STATUS else "consumed"
            s = Eip(kind, w[4], w[5])
        elif tag & TAG_FTP:
            s = Ftp(_users(r))
        elif tag & TAG_HTTP:
            s = Http(_users(r))
        elif tag & TAG_MODBUS:
            flags = r.u32()
            port_seen |= bool(flags & MODBUS_PORT)
            map_seen |= bool(flags & MODBUS_MAP)
            s = Modbus(flags=flags)
            if port_seen or port_by_options or modbus_port_words:
                s.transport, s.port = r.u32() & 0xFFFF, r.u32() & 0xFFFF
                s.with_port = True
            s.write_inhibit = r.u32()
            if map_seen or modbus_map_words:
                s.iec_map = [r.u32() for _ in range(8)]
        elif tag & TAG_ASCII:
            s = Ascii(*[r.u32() for _ in range(6)])
        elif tag & TAG_NTP:
            w0, w1 = struct.unpack("<HH", r.take(4))
            names = r.take(NTP_NAMES * NTP_NAME_LEN)
            servers = [names[k:k + NTP_NAME_LEN].split(b"\0")[0]
                       for k in range(0, len(names), NTP_NAME_LEN)]
            while servers and not servers[-1]:
                servers.pop()
            s = Ntp(w0, w1, servers)
        elif tag & TAG_OPTIONS:
            word = r.u32()
            port_by_options = not word & (OPT_MODBUS_OFF | OPT_MODBUS_DEFAULT_PORT)
            s = Options(word=word, gateway=r.u32())
            if word & OPT_DNS:
                s.dns = r.u32()
            s.version, s.status, s.address = ([r.u32(), r.u32()] for _ in range(3))
            if word & OPT_MASK_GW_REGS:
                s.mask_reg, s.gateway_reg = ([r.u32(), r.u32()] for _ in range(2))
            if word & OPT_DNS:
                s.dns_reg = [r.u32(), r.u32()]
        elif tag == TAG_SRTP:
            r.u32()
            s = Srtp([r.u32(), r.u32()])
        else:
            s = Other(tag, [r.u32() for _ in range(4)])
            while r.peek32() != 0:
                s.words.append(r.u32())
        itf.sections.append(s)
        r.pos = r.end if r.end - r.pos < TRAILER else r.pos + TRAILER
    return itf


def parse_config(data):
    """The records of interfaces 0 and 1 (those present) from the slot's bytes."""
    first = parse_record(data, 0)
    out = [first]
    step = (4 + struct.unpack_from("<H", data, 2)[0]) & ~3
    if step < len(data):
        out.append(parse_record(data, step))
    return out


# ---- JSON form ------------------------------------------------------------------------------

SECTION_KINDS = {c.__name__.lower(): c for c in (Egd, Ping, Eip, Ftp, Http, Modbus, Ascii, Ntp,
                                                Options, Srtp, Other)}


def _bytes_fields(d):
    for k, v in list(d.items()):
        if isinstance(v, bytes):
            d[k] = v.decode("latin-1")
        elif isinstance(v, list):
            d[k] = [x.decode("latin-1") if isinstance(x, bytes) else
                    _bytes_fields(x) if isinstance(x, dict) else x for x in v]
    return d


def to_json(interfaces):
    out = []
    for itf in interfaces:
        d = {"ip": itf.ip, "mask": itf.mask, "type": itf.type, "empty": itf.empty, "sections": []}
        for s in itf.sections:
            sd = _bytes_fields(asdict(s))
            if isinstance(s, Eip):
                sd["block"] = sd.pop("kind")   # "kind" names the section in the JSON form
            sd["kind"] = type(s).__name__.lower()
            d["sections"].append(sd)
        out.append(d)
    return out


def from_json(items):
    """[{"ip":…, "mask":…, "sections":[{"kind":"egd", …}, …]}, …]; texts are Latin-1. An
    EtherNet/IP section names its block in "block" ("produced", "consumed" or "status")."""
    interfaces = []
    for d in items:
        sections = []
        for sd in d.get("sections", []):
            sd = dict(sd)
            cls = SECTION_KINDS[sd.pop("kind")]
            if cls in (Ftp, Http):
                sd["users"] = [User(**{k: v.encode("latin-1") if isinstance(v, str) else v
                                       for k, v in u.items()}) for u in sd.get("users", [])]
            if cls is Ntp:
                sd["servers"] = [s.encode("latin-1") for s in sd.get("servers", [])]
            if cls is Eip and "block" in sd:
                sd["kind"] = sd.pop("block")   # produced, consumed or status
            sections.append(cls(**sd))
        interfaces.append(Interface(ip=d.get("ip", 0), mask=d.get("mask", 0), sections=sections,
                                    type=d.get("type", 0xE000), empty=d.get("empty", False)))
    return interfaces


ETHERNET_SLOT = 64000   # the I/O configuration's third entry, the Ethernet option


def io_config_with_ethernet(interfaces):
    """The stored I/O configuration block's data: two empty local slots, then the Ethernet
    option's record carrying the configuration of each interface."""
    data = build_config(interfaces)
    out = struct.pack("<HH", 0x00FF, 0) * 2 + struct.pack("<HH", ETHERNET_SLOT, len(data)) + data
    return out + bytes(-len(out) % 4)


def store_config(root, interfaces):
    """Stores the configuration in a board root's config.pgm as a download would leave it,
    keeping the stored local slots and the records after the Ethernet option's. A root without
    a program or register file first gets what a configured controller keeps: without them
    start-up takes the factory defaults, configuration included."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import iocfg
    import nvfiles
    block = io_config_with_ethernet(interfaces)
    records = iocfg.split_records(iocfg.stored_block(root) or b"")
    if len(records) >= 2:
        rest = records[2:]
        if rest and rest[0][0] in (iocfg.EMPTY, ETHERNET_SLOT):
            rest = rest[1:]
        records = records[:2] + [(ETHERNET_SLOT, build_config(interfaces))] + rest
        block = b"".join(iocfg.record(t, d) for t, d in records)
    nvfiles.prepare_configured_root(root)
    nvfiles.update_config(root, {"io": block})


def stored_config(root):
    """The Ethernet option's configuration in a board root's stored I/O configuration."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import iocfg
    import nvfiles
    for type_, data in iocfg.split_records(nvfiles.read_config(root)["io"][2]):
        if type_ == ETHERNET_SLOT:
            return data
    raise FormatError("%s: no Ethernet configuration stored" % nvfiles.cfg_path(root, nvfiles.CONFIG_FILE))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("config")
    b.add_argument("out")
    d = sub.add_parser("dump", help="the records of IN.bin, else of the board root's config.pgm")
    d.add_argument("file", nargs="?")
    st = sub.add_parser("store", help="store CONFIG.json in a board root's config.pgm")
    st.add_argument("config")
    boardroot.root_option(ap, sub)
    a = ap.parse_args(argv)
    try:
        if a.cmd == "build":
            with open(a.config) as f:
                data = build_config(from_json(json.load(f)))
            with open(a.out, "wb") as f:
                f.write(data)
        elif a.cmd == "store":
            root = boardroot.board_root("enetcfg", a.root)
            with open(a.config) as f:
                store_config(root, from_json(json.load(f)))
        else:
            if a.file:
                with open(a.file, "rb") as f:
                    data = f.read()
            else:
                data = stored_config(boardroot.board_root("enetcfg", a.root))
            print(json.dumps(to_json(parse_config(data)), indent=1))
    except OSError as e:
        print("enetcfg: %s" % ("%s: %s" % (e.filename, e.strerror) if e.filename else e), file=sys.stderr)
        return 1
    except (ValueError, KeyError, TypeError, struct.error) as e:   # FormatError among them
        source = a.file if a.cmd == "dump" else a.config
        print("enetcfg: %s%s" % (source + ": " if source else "", e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
