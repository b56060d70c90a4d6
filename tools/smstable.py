"""Messaging table (memory type 21) with an SMS section, as the programming tool writes it.

The SMS section: a 100-byte header, the contact table (20 bytes a contact), the received-message
table and the sent-message table (16 bytes an entry), the variable table (12 bytes a variable),
the field lists of the received and then the sent messages (offset and length of a
"position:index:" text, 8 bytes each), the string area, and the 96-byte GSM configuration record
that closes the section. Header offsets count from `base`: an offset o lies at section position
100 + o - base. Text offsets count from the string area; the GSM record's texts are {u16 offset,
u16 length} pairs into the same area. An e-mail section (tools/emailtable.py) may follow.

Usage as a library: `build(header, contacts, received, sent, variables, gsm)` -> bytes.
From the command line: `python3 tools/smstable.py TABLE.json OUT.bin` with a JSON object
{"header": {...}, "contacts": [...], "received": [...], "sent": [...], "variables": [...],
"gsm": {...}, "email": {...}} whose members take the fields of the classes below; register
references may be given by name ("R50", "M1"). "email" is the JSON of tools/emailtable.py: its
e-mail section follows the SMS section. A table with a GSM record and an e-mail section but no
SMS is {"gsm": {...}, "email": {...}} (contacts and messages left out).

The program downloaded with the table must carry the messaging feature bit (bit 1 of its feature
word: `.features 2` in tools/ladasm.py), or the controller leaves SMS off. The header's
`init_mode`: 1 (the default) a start-up delay of 15 s after the table was taken; 2 and 3 (an
initialisation on request, a user script) are accepted and do nothing.
"""

import struct
import sys
from dataclasses import dataclass, field

MARKER = 0x534D5631
GSM_MARKER = 0x47534D45
# Value types of a variable.
ON_OFF, BINARY, HEX, INT, UINT, DINT, UDINT, REAL, TEXT, DOTTED = range(10)
LEFT, ZERO_FILL = 1, 2
# GSM record flags A and B.
ANSWER, DIAL_OUT, EXTERNAL, PAD_MODE3, SERVER = 0x01, 0x02, 0x04, 0x08, 0x20
ADDR_REG, TEXTS_REG, OPERATOR, OPERATOR_REG, STAY = 0x01, 0x02, 0x04, 0x08, 0x10


def ip4(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


@dataclass
class Header:
    status_ref: int = 0
    storage_ref: int = 0
    interval: int = 1
    centre: str = ""
    pin: str = ""
    init_mode: int = 1
    modem_port: int = 0          # user port of an external modem, counted from 1 (0 none)
    modem_settings: tuple = (9, 0, 3, 0, 0)  # baud index, parity, data bits, stop bits, line mode
    modem_options: int = 0       # high nibble of the port's sixth open-mode byte


@dataclass
class Contact:
    number: object  # text, or the register reference of a 21-character register text
    group: int = 0


@dataclass
class Received:
    template: str
    result_ref: int
    group: int = 0
    ack: int = 0
    fields: list = field(default_factory=list)  # (position in template, variable index)


@dataclass
class Sent:
    text: str
    trigger_ref: int
    group: int = 0
    fields: list = field(default_factory=list)


@dataclass
class Variable:
    ref: int
    bits: int
    type: int
    width: int
    flags: int = 0
    decimals: int = 0


@dataclass
class Gsm:
    flags_a: int = ANSWER
    idle: int = 30
    flags_b: int = 0
    apn: object = ""       # text, or register references with TEXTS_REG
    user: object = ""
    password: object = ""
    block: str = ""
    timeout: str = ""
    forwarding: str = ""
    port: str = ""
    operator: str = ""     # follows the local port text (OPERATOR)
    address: object = 0    # dotted text, number, or a register reference with ADDR_REG
    signal_ref: int = 0
    stay_ref: int = 0
    linger_ref: int = 0
    debug_ref: int = 0


def build(header, contacts=(), received=(), sent=(), variables=(), gsm=None, base=0x2000, email=b""):
    strings = bytearray()

    def string(text):
        at = len(strings)
        strings.extend(text.encode("latin-1"))
        return at

    def listing(pairs):
        t = "".join("%d:%d:" % tuple(p) for p in pairs)
        return struct.pack("<II", string(t), len(t))

    ctable = bytearray()
    for c in contacts:
        if isinstance(c.number, int):
            ctable += struct.pack("<IB11xB3x", c.number, 0, c.group)
        else:
            ctable += struct.pack("<IB11xB3x", string(c.number), len(c.number), c.group)
    rtable = bytearray()
    for r in received:
        rtable += struct.pack("<IIBB2xI", string(r.template), len(r.template), r.ack, r.group, r.result_ref)
    stable = bytearray()
    for s in sent:
        stable += struct.pack("<IIB3xI", string(s.text), len(s.text), s.group, s.trigger_ref)
    vtable = bytearray()
    for v in variables:
        vtable += struct.pack("<IBBBBB3x", v.ref, v.bits, v.type, v.width, v.flags, v.decimals)
    fields = b"".join(listing(r.fields) for r in received) + b"".join(listing(s.fields) for s in sent)
    centre_at = string(header.centre)
    pin_at = string(header.pin)

    record = b""
    if gsm is not None:
        def text(t):
            return struct.pack("<HH", string(t), len(t))

        def text_or_ref(v):
            return struct.pack("<I", v) if gsm.flags_b & TEXTS_REG else text(v)

        rec = bytearray(96)
        struct.pack_into("<IBBB", rec, 0, GSM_MARKER, gsm.flags_a, gsm.idle, gsm.flags_b)
        rec[8:12] = text(gsm.block)
        rec[12:16] = text(gsm.timeout)
        rec[16:20] = text_or_ref(gsm.apn)
        rec[20:24] = text_or_ref(gsm.user)
        rec[24:28] = text_or_ref(gsm.password)
        rec[28:32] = text(gsm.forwarding)
        rec[32:36] = text(gsm.port)
        string(gsm.operator)  # right after the local port text
        address = ip4(gsm.address) if isinstance(gsm.address, str) else gsm.address
        struct.pack_into("<IIIIII", rec, 36, address, 0, gsm.signal_ref, gsm.stay_ref, gsm.linger_ref,
                         gsm.debug_ref)
        record = bytes(rec)

    contacts_at = 100
    recv_at = contacts_at + len(ctable)
    sent_at = recv_at + len(rtable)
    vars_at = sent_at + len(stable)
    strings_at = vars_at + len(vtable) + len(fields)
    size = strings_at + len(strings) + len(record)

    def offset(pos):
        return base + pos - 100

    head = struct.pack("<IIIIIIIIIIIIIIBB2xIIBBBB", size, MARKER, base, len(ctable), offset(recv_at), len(rtable),
                       offset(sent_at), len(stable), offset(vars_at), len(vtable), offset(strings_at),
                       len(strings), centre_at, len(header.centre), 0, header.interval, header.status_ref,
                       header.storage_ref, 1 if header.centre else 0, 1 if header.pin else 0, header.init_mode, 0)
    head += struct.pack("<II", pin_at, len(header.pin))
    head += bytes(92 - len(head))
    head += struct.pack("<B5BBB", header.modem_port, *header.modem_settings, 0, header.modem_options & 0x0F)
    section = head + bytes(ctable) + bytes(rtable) + bytes(stable) + bytes(vtable) + fields + bytes(strings) + record
    assert len(section) == size
    return section + email


def from_json(spec):
    import plcprog

    def refs(d, *names):
        d = dict(d)
        for n in names:
            if isinstance(d.get(n), str):
                d[n] = plcprog.reference(d[n])
        return d

    header = Header(**refs(spec.get("header", {}), "status_ref", "storage_ref"))
    contacts = [Contact(**c) for c in spec.get("contacts", [])]
    received = [Received(**refs(r, "result_ref")) for r in spec.get("received", [])]
    sent = [Sent(**refs(s, "trigger_ref")) for s in spec.get("sent", [])]
    variables = [Variable(**refs(v, "ref")) for v in spec.get("variables", [])]
    gsm = Gsm(**refs(spec["gsm"], "signal_ref", "stay_ref", "linger_ref", "debug_ref")) if "gsm" in spec else None
    email = b""
    if "email" in spec:
        import emailtable
        email = emailtable.from_json(spec["email"])[100:]  # its section, after its own SMS header
    return build(header, contacts, received, sent, variables, gsm, email=email)


if __name__ == "__main__":
    import tablecli
    tablecli.build_main(__doc__, from_json)
