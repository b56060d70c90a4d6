"""Messaging table (memory type 21) with an e-mail section, as the programming tool writes it.

The table's data start with the SMS section's 100-byte header; its first word is the SMS
section's size and also where the e-mail section starts. This builder writes an SMS header
without SMS (size 100, marker "no SMS") and then the e-mail section:

  +0 section length, +4 marker 0x454D414C, +8 base of the offsets, +12 recipient table length
  (20 bytes each), +16 unused table, +20 length of a table of 16-byte entries (none here),
  +24 e-mail table offset, +28 its length (16 bytes each), +32 variable table offset, +36 its
  length (12 bytes each), +40 string area offset, +48 the 52-byte server record, +100 the
  recipient table. An offset o lies at section position 100 + o - base. The placeholder index
  (8 bytes per e-mail: string offset and length of its "position:index:" list) follows the
  variable table. String offsets count from the string area.

Usage as a library: `build(server, recipients, emails, variables)` -> bytes; see the classes.
From the command line: `python3 tools/emailtable.py TABLE.json OUT.bin` with a JSON object
{"server": {...}, "recipients": [...], "emails": [...], "variables": [...]} whose members take
the fields of the classes below; register references may be given by name ("R50", "M1").
"""

import struct
import sys
from dataclasses import dataclass, field

MARKER = 0x454D414C
NO_SMS = 0x4E4F534D
OPT_MODEM, OPT_HOST_NAME, OPT_REGISTERS, OPT_UNSERVED = 0x01, 0x02, 0x04, 0x10
ATTACH_NONE, ATTACH_FILE, ATTACH_EVERY, ATTACH_OLDEST, ATTACH_NEWEST = range(5)
# Value types of a placeholder.
ON_OFF, BINARY, HEX, INT, UINT, DINT, UDINT, REAL, TEXT, DOTTED = range(10)
LEFT, ZERO_FILL = 1, 2


def ip4(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


@dataclass
class Server:
    status_ref: int
    server: object = "0.0.0.0"  # dotted address, host name (OPT_HOST_NAME) or register reference
    port: int = 25
    dns: object = "0.0.0.0"
    domain: str = ""
    sender: object = ""         # text, or register reference with OPT_REGISTERS
    user: object = ""
    password: object = ""
    options: int = 0
    auth: int = 0


@dataclass
class Recipient:
    address: object  # text, or the register reference of a register text
    group: int = 0


@dataclass
class Variable:
    ref: int
    bits: int
    type: int
    width: int
    align: int = 0
    point: int = 0


@dataclass
class Email:
    text: str
    subject: str
    trigger_ref: int
    group: int = 0
    attach: str = ""
    mode: int = ATTACH_NONE
    placeholders: list = field(default_factory=list)  # (position in text, variable index)


def build(server, recipients, emails, variables=(), base=0x2000):
    strings = bytearray()

    def string(text):
        at = len(strings)
        strings.extend(text.encode("latin-1"))
        return at

    regs = server.options & OPT_REGISTERS

    def text_or_ref(value):
        if regs:
            return int(value), 0
        return string(value), len(value.encode("latin-1"))

    domain_at, domain_len = string(server.domain), len(server.domain)
    sender_at, sender_len = text_or_ref(server.sender)
    user_at, user_len = text_or_ref(server.user)
    pass_at, pass_len = text_or_ref(server.password)
    host_len = 0
    if regs:
        server_word = int(server.server)
        dns_word = int(server.dns)
        port_word = int(server.port)
    elif server.options & OPT_HOST_NAME:
        server_word = string(server.server)
        host_len = len(server.server)
        dns_word = ip4(server.dns)
        port_word = server.port
    else:
        server_word = ip4(server.server)
        dns_word = ip4(server.dns)
        port_word = server.port
    record = struct.pack("<IIIIIIIIII", server.status_ref, domain_at, sender_at, user_at, pass_at, 0,
                         server_word, dns_word, 0, port_word)
    record += bytes([domain_len, sender_len, user_len, pass_len, 0, host_len, server.options, 0,
                     server.auth, 0, 0, 0])
    assert len(record) == 52

    rtable = bytearray()
    for r in recipients:
        if isinstance(r.address, int):
            rtable += struct.pack("<II8xB3x", r.address, 0, r.group)
        else:
            rtable += struct.pack("<II8xB3x", string(r.address), len(r.address), r.group)

    etable = bytearray()
    index = bytearray()
    for e in emails:
        at = string(e.text + e.subject + e.attach)
        etable += struct.pack("<IIBBBBI", at, len(e.text), e.group, len(e.subject), len(e.attach), e.mode,
                              e.trigger_ref)
        listing = "".join("%d:%d:" % p for p in e.placeholders)
        index += struct.pack("<II", string(listing), len(listing))

    vtable = bytearray()
    for v in variables:
        vtable += struct.pack("<IBBBBB3x", v.ref, v.bits, v.type, v.width, v.align, v.point)

    emails_at = 100 + len(rtable)
    vars_at = emails_at + len(etable)
    strings_at = vars_at + len(vtable) + len(index)
    size = strings_at + len(strings)

    def offset(pos):
        return base + pos - 100

    header = struct.pack("<IIIIIIIIIII4x", size, MARKER, base, len(rtable), 0, 0, offset(emails_at), len(etable),
                         offset(vars_at), len(vtable), offset(strings_at))
    section = header + record + bytes(rtable) + bytes(etable) + bytes(vtable) + bytes(index) + bytes(strings)
    assert len(section) == size
    sms = struct.pack("<II", 100, NO_SMS) + bytes(92)
    return sms + section


def from_json(spec):
    import plcprog

    def refs(d, *names):
        d = dict(d)
        for n in names:
            if isinstance(d.get(n), str) and n in d:
                d[n] = plcprog.reference(d[n])
        return d

    server_fields = dict(spec["server"])
    regs = server_fields.get("options", 0) & OPT_REGISTERS
    ref_names = ["status_ref"] + (["server", "dns", "port", "sender", "user", "password"] if regs else [])
    server = Server(**refs(server_fields, *ref_names))
    recipients = [Recipient(**r) for r in spec.get("recipients", [])]
    emails = [Email(**refs(e, "trigger_ref")) for e in spec.get("emails", [])]
    for e in emails:
        e.placeholders = [tuple(p) for p in e.placeholders]
    variables = [Variable(**refs(v, "ref")) for v in spec.get("variables", [])]
    return build(server, recipients, emails, variables)


if __name__ == "__main__":
    import tablecli
    tablecli.build_main(__doc__, from_json)
