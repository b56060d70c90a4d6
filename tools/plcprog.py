#!/usr/bin/env python3
"""Programming client: talks the controller's programming command protocol over a serial line
or TCP, in place of the programming tool.

Usable as a module (system tests drive the controller with `Client`) and from the command line:

    plcprog.py --port /dev/pts/N [--baud 9600] [--oem N] [--node N] COMMAND ...
    plcprog.py --tcp HOST[:PORT] [--key N] [--constants MULT,MIX] ... COMMAND ...
    plcprog.py --modem HOST[:PORT] [--constants MULT,MIX] ... COMMAND ...

    version                      product code and firmware version
    mode [N]                     read, or set, the controller mode (read back: a mode not
                                 taken exits 1 with the controller's reasons from SR4, SR53)
    id [N]                       read, or set, the node id of the connected controller
    get REG [WIDTH]              read a register ("R1", "SR5", "M17", "0x8000", ...)
    set REG VALUE [WIDTH]        write a register
    download TYPE FILE [--raw]   replace a stored block; a file that holds the stored block
                                 with its header ("ladder.pgm", the assembler's output) sends
                                 the block's data, unless --raw
    upload TYPE FILE [--header]  read a stored block back
    verify TYPE FILE [--raw]     compare a stored block with a file (exit 1 on a difference)
    lock [HOLD [PACKET]] | unlock  take or release the comm lock (time-outs in ms)
    negotiate SIZE               negotiate the data packet size
    baud [INDEX]                 read, or set, the baud index of the programming port
    reset                        warm reset
    datagram create LIFE KEY REG... | delete INDEX KEY | read INDEX KEY | write INDEX KEY VALUE...
    fxp ls [PATH] | get REMOTE [LOCAL] | put LOCAL [REMOTE] | mkdir PATH | cd PATH | cdup |
        rmdir PATH | rm NAME | mv OLD NEW | send TEXT
                                 files on the controller's drives (A:\, B:\, Z:\); a command
                                 answered with another code than its success exits 1 with it
    raw HEX [--wait S]           send bytes as they are and print what comes back
    ref REG                      print a register reference (no connection)

Multi-byte values on the wire are little-endian. A command the controller refuses exits 1 with
its reason on standard error.
"""

import argparse
import collections
import errno
import os
import re
import select
import socket
import struct
import sys
import termios
import time

import boardroot
import nvfiles

ACK = 0xA0
REFUSED = 0x09
BAD = 0x0F          # checksum error, and the answer of command 22 to an invalid reference
BUSY = 0x60
DATA = 0xFF         # command byte of a data packet; as a length byte, the long-form escape
BROADCAST = 255
REPLY_BYTES = (ACK, REFUSED, BAD, BUSY)

DEFAULT_BAUD = 9600
DEFAULT_TCP_PORT = 18501
DEFAULT_DATA_MAX = 64
NEGOTIATE_MIN = 64
NEGOTIATE_MAX = 1024
SHORT_MAX = 254
LONG_MAX = 0xFFFF

# Register reference escapes of commands 22 and 24.
REF_PLUS_0x10000 = 1776
REF_PLUS_0x20000 = 1777
REF_32BIT = 0
IEC_RETAINED = 0xC0000000

# Memory types of commands 3, 4 and 5.
MEM_PROGRAM = 0
MEM_FORCES = 2
MEM_SECURITY = 4
MEM_IO_CONFIG = 5
MEM_NET_CONFIG = 6
MEM_SLOT_STATUS = 17
MEM_IDENTITY = 19
MEM_DRIVERS = 20
MEM_MESSAGING = 21
MEM_DATALOG = 22
MEM_ONLINE_CHANGE = 26
MEM_MQTT = 33
MEMORY_TYPES = (0, 2, 4, 5, 6, 17, 19, 20, 21, 22, 26, 33)

# Baud index of commands 26 and 27 (the serial open mode's byte 0).
BAUD_RATES = (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)

# code: (name, forward type 0 write / 1 read / 2 download / 3 upload, local-only, broadcast)
COMMANDS = {
    0: ("do_default", 0, 0, 0), 1: ("get_mode", 1, 0, 0), 2: ("set_mode", 0, 0, 1),
    3: ("verify_memory", 2, 0, 0), 4: ("download_memory", 2, 0, 0),
    5: ("upload_memory", 3, 0, 0), 6: ("do_default", 1, 0, 0), 7: ("do_default", 1, 0, 0),
    8: ("get_version", 1, 0, 0), 9: ("get_local_id", 1, 1, 0), 10: ("set_local_id", 0, 1, 0),
    11: ("get_global_data", 3, 1, 0), 12: ("set_global_data", 0, 1, 0),
    13: ("do_default", 1, 0, 0), 14: ("do_default", 0, 0, 0), 15: ("do_default", 1, 0, 0),
    16: ("do_default", 1, 0, 0), 17: ("do_default", 1, 0, 0), 18: ("do_default", 1, 0, 0),
    19: ("protect_nvram", 0, 0, 1), 20: ("reset_plc", 0, 0, 0), 21: ("press_key", 0, 0, 0),
    22: ("get_plc_reg", 1, 0, 0), 23: ("cal_module", 1, 0, 0), 24: ("set_plc_reg", 0, 0, 1),
    25: ("set_comm_lock", 0, 0, 0), 26: ("get_baud_rate", 1, 0, 0),
    27: ("set_baud_rate", 0, 0, 0), 28: ("parse_fxp_cmd", 1, 0, 0),
    29: ("write_fxp_data", 0, 0, 0), 30: ("read_fxp_data", 1, 0, 0),
    31: ("datagram_delete", 0, 0, 0), 32: ("datagram_create", 1, 0, 0),
    33: ("datagram_write", 0, 0, 0), 34: ("datagram_read", 1, 0, 0),
    35: ("negotiate", 0, 0, 0), 36: ("dummy_cmd", 0, 0, 0), 37: ("dummy_cmd", 0, 0, 0),
    38: ("t5_switch", 0, 0, 0),
}
# Broadcast commands whose handler stays silent for a broadcast; command 24 answers anyway.
SILENT_BROADCAST = (2, 19)


class ProgError(Exception):
    """Base of every failure the client reports."""


class TransportError(ProgError):
    pass


class NoReply(ProgError):
    """Nothing complete arrived within the time-out."""


class UnexpectedReply(ProgError):
    def __init__(self, reply, what="reply"):
        super().__init__("unexpected %s: %s" % (what, describe(reply)))
        self.reply = reply


# What each single-byte answer means, in the words a refusal is reported with.
REPLY_MEANING = {
    REFUSED: "refused it (0x09)",
    BAD: "rejected it (0x0F: a checksum error, or a register reference or value it does not take)",
    BUSY: "is busy (0x60: another host holds the programming channel)",
}


class Refused(ProgError):
    """A single-byte refusal; `reply` holds the byte, `what` the step that was refused."""

    def __init__(self, reply, what="request"):
        meaning = REPLY_MEANING.get(reply, "answered 0x%02X" % reply)
        super().__init__("%s: the controller %s" % (what, meaning))
        self.reply = reply
        self.what = what


class Busy(Refused):
    """0x60: another host holds the channel."""


class Rejected(Refused):
    """0x0F: checksum error, or an invalid register reference for command 22."""


def describe(reply):
    if reply is None:
        return "nothing"
    if isinstance(reply, int):
        return "byte 0x%02X" % reply
    return repr(reply)


def refusal(reply, what="request"):
    """The exception for a single-byte answer where another answer was due."""
    if reply == ACK:
        return UnexpectedReply(reply, what + " reply")
    cls = {BUSY: Busy, BAD: Rejected}.get(reply, Refused)
    return cls(reply, what)


# ---------------------------------------------------------------------------------------------
# Packets

class CmdPacket:
    """One framed packet. `long_form` None chooses the short form whenever the length allows."""

    __slots__ = ("command", "data", "long_form", "valid")

    def __init__(self, command, data=b"", long_form=None, valid=True):
        self.command = command
        self.data = bytes(data)
        self.long_form = long_form
        self.valid = valid

    def encode(self, oem=0):
        return frame(self.command, self.data, oem, self.long_form)

    def __eq__(self, other):
        return (isinstance(other, CmdPacket) and self.command == other.command
                and self.data == other.data and self.valid == other.valid)

    def __repr__(self):
        form = " long" if self.long_form else ""
        bad = " BAD-CHECKSUM" if not self.valid else ""
        return "CmdPacket(0x%02X, %s%s%s)" % (self.command, self.data.hex(), form, bad)


def checksum(body, oem=0):
    """Checksum byte for command, length bytes and data in `body`."""
    return -(sum(body) + (oem & 0x7F)) & 0xFF


def frame(command, data=b"", oem=0, long_form=None, check=None, length=None):
    """Packet bytes. `check` and `length` override the computed fields, for malformed packets."""
    data = bytes(data)
    n = len(data) if length is None else length
    if long_form is None:
        long_form = n > SHORT_MAX
    if long_form:
        if not 0 <= n <= LONG_MAX:
            raise ValueError("length %d does not fit the long form" % n)
        body = bytes([command & 0xFF, DATA]) + struct.pack("<H", n) + data
    else:
        if not 0 <= n <= SHORT_MAX:
            raise ValueError("length %d does not fit the short form" % n)
        body = bytes([command & 0xFF, n]) + data
    return body + bytes([checksum(body, oem) if check is None else check & 0xFF])


class PacketParser:
    """Byte-at-a-time receiver for both length forms.

    With `replies` set (the tool's side), a first byte other than 0xFF is a complete one-byte
    reply, as the controller's own receiver treats the answer to a forwarded read; without it
    every byte starts a packet (the controller's side). `feed` returns the completed items:
    ints for one-byte replies, CmdPackets (with `valid` False after a checksum error) otherwise.
    """

    def __init__(self, oem=0, replies=True):
        self.oem = oem
        self.replies = replies
        self.bad_packets = 0
        self.reset()

    def reset(self):
        self._state = 0
        self._length_step = 0
        self._command = 0
        self._length = 0
        self._long = False
        self._sum = 0
        self._data = bytearray()

    @property
    def busy(self):
        """True while a packet has started and not finished."""
        return self._state != 0

    def feed(self, chunk):
        out = []
        for b in chunk:
            item = self._byte(b)
            if item is not None:
                out.append(item)
        return out

    def _byte(self, b):
        state = self._state
        if state == 0:
            if self.replies and b != DATA:
                return b
            self._command = b
            self._sum = b + (self.oem & 0x7F)
            self._length_step = 0
            self._long = False
            self._data = bytearray()
            self._state = 1
            return None
        self._sum += b
        if state == 1:
            if self._length_step == 0:
                if b == DATA:
                    self._long = True
                    self._length_step = 1
                    return None
                self._length = b
            elif self._length_step == 1:
                self._length = b
                self._length_step = 2
                return None
            else:
                self._length |= b << 8
            self._length_step = 0
            self._state = 2 if self._length else 3
            return None
        if state == 2:
            self._data.append(b)
            if len(self._data) == self._length:
                self._state = 3
            return None
        self._state = 0
        valid = self._sum & 0xFF == 0
        if not valid:
            self.bad_packets += 1
        return CmdPacket(self._command, self._data, self._long, valid)


# ---------------------------------------------------------------------------------------------
# Register references

# name: (first reference, count, word region)
REGIONS = {
    "IG": (0x400, 256, False), "QG": (0x500, 256, False), "S": (0x600, 256, False),
    "K": (0x700, 256, False), "AIG": (0x800, 32, True), "AQG": (0xA00, 32, True),
    "SR": (0xC00, 192, True), "F": (0x1800, 128, True), "I": (0x2000, 2048, False),
    "Q": (0x2800, 2048, False), "T": (0x3000, 2048, False), "M": (0x3800, 2048, False),
    "AI": (0x4000, 512, True), "AQ": (0x6000, 512, True), "R": (0x8000, 50240, True),
    "ET": (0x10008000, 16384, False), "EM": (0x1001C000, 16384, False),
    "ESR": (0x10030000, 256, True),
}
_NAME = re.compile(r"^\s*([A-Za-z]+)\s*(\d+)\s*$")


def parse_register(name):
    """(reference, default width) of a register name such as "R1", "SR5", "M17" or "ESR1"."""
    m = _NAME.match(name)
    if not m:
        raise ValueError("not a register name: %r" % name)
    region, n = m.group(1).upper(), int(m.group(2))
    if region == "SR" and 192 < n <= 448:
        # The extended system registers continue the SR numbering.
        region, n = "ESR", n - 192
    if region not in REGIONS:
        raise ValueError("unknown register region %r" % m.group(1))
    first, count, words = REGIONS[region]
    if not 1 <= n <= count:
        raise ValueError("%s%d is outside %s1..%s%d" % (region, n, region, region, count))
    if words:
        return first + (n - 1) * 16, 16
    return first + n - 1, 1


def reference(name):
    """Register reference of a name, or of a number given as text or int."""
    if isinstance(name, int):
        return name
    text = name.strip()
    if text[:1].isdigit():
        return int(text, 0)
    return parse_register(text)[0]


def register_width(name):
    if isinstance(name, int) or name.strip()[:1].isdigit():
        return 16
    return parse_register(name)[1]


def encode_reference(ref, form=None):
    """Reference bytes of commands 22 and 24, shortest form unless `form` is one of
    "u16", "1776", "1777", "u32"."""
    if not 0 <= ref <= 0xFFFFFFFF:
        raise ValueError("reference 0x%X is not 32-bit" % ref)
    if form is None:
        if ref <= 0xFFFF and ref not in (REF_32BIT, REF_PLUS_0x10000, REF_PLUS_0x20000):
            form = "u16"
        elif 0x10000 <= ref <= 0x1FFFF:
            form = "1776"
        elif 0x20000 <= ref <= 0x2FFFF:
            form = "1777"
        else:
            form = "u32"
    if form == "u16":
        if ref > 0xFFFF:
            raise ValueError("reference 0x%X needs more than 16 bits" % ref)
        return struct.pack("<H", ref)
    if form in ("1776", "1777"):
        base = 0x10000 if form == "1776" else 0x20000
        if not base <= ref <= base + 0xFFFF:
            raise ValueError("reference 0x%X is outside the %s window" % (ref, form))
        return struct.pack("<HH", int(form), ref - base)
    if form == "u32":
        return struct.pack("<HI", REF_32BIT, ref)
    raise ValueError("unknown reference form %r" % form)


def decode_reference(data):
    """(reference, bytes used) from the start of `data`."""
    first = struct.unpack_from("<H", data)[0]
    if first == REF_PLUS_0x10000:
        return 0x10000 + struct.unpack_from("<H", data, 2)[0], 4
    if first == REF_PLUS_0x20000:
        return 0x20000 + struct.unpack_from("<H", data, 2)[0], 4
    if first == REF_32BIT:
        return struct.unpack_from("<I", data, 2)[0], 6
    return first, 2


def value_size(width):
    return max(1, (width + 7) // 8)


# The controller moves one bit, or whole bytes from the byte that holds the reference's first
# bit: any other width, or bytes asked from inside a byte, would read or write other bits.
REGISTER_WIDTHS = (1, 8, 16, 24, 32)


def width_problem(ref, width):
    """Why commands 22 and 24 cannot move `width` bits at `ref` as asked, or None."""
    if width not in REGISTER_WIDTHS:
        return "width %d: the controller moves 1 bit or whole bytes: give %s bits" % (
            width, ", ".join(map(str, REGISTER_WIDTHS[:-1])) + " or %d" % REGISTER_WIDTHS[-1])
    if width > 1 and ref < IEC_RETAINED and ref % 8:
        return ("width %d from bit %d of a byte: the controller moves whole bytes from the "
                "byte's first bit, so give width 1 or a bit that starts a byte (M1, M9, M17, ...)"
                % (width, ref % 8))
    return None


# ---------------------------------------------------------------------------------------------
# Datagram word lists

def datagram_word_address(name):
    """Datagram word address of a word register (its reference divided by 16)."""
    ref = reference(name)
    if ref % 16:
        raise ValueError("reference 0x%X is not a word" % ref)
    return ref // 16


def encode_datagram_words(addresses):
    """u16 list of command 32 for these word addresses, in their order.

    A zero entry switches to an upper word that holds for the rest of the list, and it can be
    switched only once: addresses below 65536 (other than 0) first, then the ones that share one
    upper word."""
    out = []
    upper = None
    for addr in addresses:
        if not 0 <= addr <= 0xFFFFFFFF:
            raise ValueError("word address 0x%X is not 32-bit" % addr)
        high, low = addr >> 16, addr & 0xFFFF
        if upper is None:
            if high == 0 and low != 0:
                out.append(low)
                continue
            upper = high
            out += [0, high]
        elif high != upper:
            raise ValueError("word address 0x%X needs a second upper word 0x%X after 0x%X"
                             % (addr, high, upper))
        out.append(low)
    return out


def decode_datagram_words(words):
    """Word addresses a controller reads from a command 32 list."""
    out = []
    upper = None
    it = iter(words)
    for w in it:
        if w == 0 and upper is None:
            upper = next(it, 0)
            continue
        out.append(((upper or 0) << 16) | w)
    return out


# ---------------------------------------------------------------------------------------------
# Transports: open(), close(), write(bytes), read(max, timeout) -> bytes (b"" on time-out),
# flush_input().

_SPEEDS = {b: getattr(termios, "B%d" % b) for b in
           (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
           if hasattr(termios, "B%d" % b)}

WRITE_TIMEOUT = 5.0


class SerialTransport:
    """A serial device (or pseudo-terminal) in raw 8N1."""

    def __init__(self, path, baud=DEFAULT_BAUD):
        self.path = path
        self.baud = baud
        self.fd = None

    def open(self):
        if self.baud not in _SPEEDS:
            raise TransportError("unsupported baud rate %d" % self.baud)
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as e:
            raise TransportError("%s: %s" % (self.path, e.strerror)) from None
        try:
            self._configure(fd, self.baud)
            termios.tcflush(fd, termios.TCIOFLUSH)
        except termios.error as e:
            os.close(fd)
            # A plain file or a directory has no line settings: say what it is not, in words.
            raise TransportError("%s is not a serial port or pseudo-terminal (%s)"
                                 % (self.path, e.args[-1])) from None
        self.fd = fd

    @staticmethod
    def _configure(fd, baud):
        attrs = termios.tcgetattr(fd)
        attrs[0] = 0                                                    # iflag: no translation
        attrs[1] = 0                                                    # oflag: no processing
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL         # 8N1, no modem lines
        attrs[3] = 0                                                    # lflag: no echo, no signals
        attrs[4] = attrs[5] = _SPEEDS[baud]
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, attrs)

    def set_baud(self, baud):
        if baud not in _SPEEDS:
            raise TransportError("unsupported baud rate %d" % baud)
        termios.tcdrain(self.fd)
        self._configure(self.fd, baud)
        self.baud = baud

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def write(self, data):
        view = memoryview(bytes(data))
        deadline = time.monotonic() + WRITE_TIMEOUT
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TransportError("%s: write timed out" % self.path)
            select.select([], [self.fd], [], left)
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                continue
            except OSError as e:
                raise TransportError("%s: %s" % (self.path, e)) from None
            view = view[n:]

    def read(self, size, timeout):
        ready = select.select([self.fd], [], [], max(0.0, timeout))[0]
        if not ready:
            return b""
        try:
            return os.read(self.fd, size)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:
                raise TransportError("%s: the other end is gone" % self.path) from None
            raise TransportError("%s: %s" % (self.path, e)) from None

    def flush_input(self):
        termios.tcflush(self.fd, termios.TCIFLUSH)
        while self.read(4096, 0):
            pass


class SocketTransport:
    """A connected stream socket (also a socketpair end in tests)."""

    def __init__(self, sock=None):
        self.sock = sock
        if sock is not None:
            sock.setblocking(False)

    def open(self):
        pass

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def write(self, data):
        self.sock.settimeout(WRITE_TIMEOUT)
        try:
            self.sock.sendall(bytes(data))
        except OSError as e:
            raise TransportError("send: %s" % e) from None
        finally:
            self.sock.setblocking(False)

    def read(self, size, timeout):
        ready = select.select([self.sock], [], [], max(0.0, timeout))[0]
        if not ready:
            return b""
        try:
            data = self.sock.recv(size)
        except BlockingIOError:
            return b""
        except OSError as e:
            raise TransportError("receive: %s" % e) from None
        if not data:
            raise TransportError("connection closed by the controller")
        return data

    def flush_input(self):
        while True:
            try:
                if not self.read(4096, 0):
                    return
            except TransportError:
                return


# ---------------------------------------------------------------------------------------------
# The programming link over TCP (port 18501): a 28-byte header in front of every message

LINK_HEADER = 28
LINK_DATA_MAX = 67          # one programming packet: 64 data bytes and 3 framing bytes
LINK_PIECE = 64             # the controller hands a large message over in pieces of this size
LINK_LARGE_MAX = 1408       # data bytes per large message: one TCP segment on an Ethernet link
LINK_VERSION = 2            # version 2: the controller gathers upload replies into one message
KIND_DATA, KIND_CHALLENGE, KIND_ANSWER, KIND_END = 0x00, 0x20, 0x40, 0x80
ST_OK, ST_REFUSED, ST_VERSION, ST_BUSY = 0, 1, 2, 8
# The challenge's multiplier and mixing constant; the controller reads its pair from
# "/opt/zelmar/tvcan.cfg" with these as defaults.
DEFAULT_CONSTANTS = (0x9E3779B1, 0x5AC3E10F)
CONSTANTS_ENV = "PLC_TVCAN_CONSTANTS"
AUTH_RENEW = 45.0           # seconds; the controller forgets an answer after 60

LinkMessage = collections.namedtuple("LinkMessage", "key version echo1 echo2 kind clock data")

_NUMBER = re.compile(r"^(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)$")


def parse_number(text):
    """An unsigned 32-bit number written as the controller's settings file takes it: decimal,
    0x hex or 0 octal."""
    text = text.strip()
    if not _NUMBER.match(text):
        raise ValueError("not a number: %r" % text)
    if text[:2] in ("0x", "0X"):
        value = int(text[2:], 16)
    elif text.startswith("0") and len(text) > 1:
        value = int(text[1:], 8)
    else:
        value = int(text)
    if value > 0xFFFFFFFF:
        raise ValueError("%s does not fit 32 bits" % text)
    return value


def parse_constants(text):
    """(multiplier, mixing constant) from "MULT,MIX" (or blank-separated)."""
    parts = [p for p in re.split(r"[\s,]+", text.strip()) if p]
    if len(parts) != 2:
        raise ValueError("challenge constants: want MULTIPLIER,MIXING, got %r" % text)
    mult, mix = parse_number(parts[0]), parse_number(parts[1])
    if mult == 0:
        raise ValueError("challenge constants: the multiplier must not be 0")
    return mult, mix


def constants_from_env(environ=None):
    text = (os.environ if environ is None else environ).get(CONSTANTS_ENV)
    return parse_constants(text) if text else DEFAULT_CONSTANTS


def challenge_answer(clock, multiplier):
    """The answer the controller expects for a challenge sent with these six clock words
    (second, minute, hour, day, month, year)."""
    total = sum(clock[:6])
    if clock[0] & 0xFF:
        total *= clock[0] & 0xFF
    return total * multiplier & 0xFFFFFFFF


def swap_halves(value):
    return (value << 16 | value >> 16) & 0xFFFFFFFF


def challenge_of(answer, mixing):
    return swap_halves(answer) ^ mixing


def link_message(kind, data=b"", key=0, version=LINK_VERSION, echo=(0, 0), clock=(0,) * 6,
                 length=None):
    """Header and data; `length` overrides the length field, for malformed messages."""
    data = bytes(data)
    n = len(data) if length is None else length
    return struct.pack("<IHHHH6HHH", key & 0xFFFFFFFF, version, echo[0], echo[1], kind, *clock,
                       0, n) + data


def parse_link_message(buf):
    """(LinkMessage, bytes used), or None while the message is incomplete."""
    if len(buf) < LINK_HEADER:
        return None
    fields = struct.unpack_from("<IHHHH6HHH", buf)
    n = fields[-1]
    if len(buf) < LINK_HEADER + n:
        return None
    msg = LinkMessage(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5:11],
                      bytes(buf[LINK_HEADER:LINK_HEADER + n]))
    return msg, LINK_HEADER + n


def large_body(data, oem=0):
    """The data of a large message or a gathered reply: 0xFF, 0, the bytes, a checksum that makes
    the whole sum zero with the OEM code (the length field counts the bytes plus 3)."""
    body = bytes([DATA, 0]) + bytes(data)
    return body + bytes([checksum(body, oem)])


def split_frame(raw):
    """(command, data) of one complete packet in `raw` (either length form), else None."""
    if len(raw) < 3:
        return None
    if raw[1] == DATA:
        if len(raw) < 5:
            return None
        n, start = raw[2] | raw[3] << 8, 4
    else:
        n, start = raw[1], 2
    if len(raw) != start + n + 1:
        return None
    return raw[0], bytes(raw[start:start + n])


class ModemTransport(SocketTransport):
    """The programming link through a cellular modem's socket: plain command-protocol bytes, as
    on a serial line, once the controller accepted the answer to its challenge (link-header
    messages, the same challenge as over TCP)."""

    def __init__(self, host, port=DEFAULT_TCP_PORT, constants=None, connect_timeout=10.0,
                 reply_timeout=30.0):
        super().__init__()
        self.host, self.port = host, port
        self.constants = tuple(constants) if constants else DEFAULT_CONSTANTS
        self.connect_timeout, self.reply_timeout = connect_timeout, reply_timeout

    def open(self):
        try:
            sock = socket.create_connection((self.host, self.port), self.connect_timeout)
        except OSError as e:
            raise TransportError("%s:%d: %s" % (self.host, self.port, e)) from None
        sock.setblocking(False)
        self.sock = sock
        if not self.authorise():
            self.close()
            raise LinkRefused("the controller refused the answer to its challenge")

    def _message(self, kind, key=0):
        self.write(link_message(kind, key=key))
        buf = bytearray()
        end = time.monotonic() + self.reply_timeout
        while True:
            got = parse_link_message(buf)
            if got:
                return got[0]
            if time.monotonic() > end:
                raise NoReply("no answer to the challenge's message")
            buf += self.read(LINK_HEADER - len(buf), end - time.monotonic())

    def authorise(self):
        mult, mix = self.constants
        reply = self._message(KIND_CHALLENGE)
        if reply.kind != KIND_CHALLENGE:
            return False
        answer = challenge_answer(reply.clock, mult)
        if challenge_of(answer, mix) != reply.key:
            return False
        return self._message(KIND_ANSWER, answer).kind == ST_OK


class LinkRefused(ProgError):
    """The link itself refused a request (access, version)."""


class LinkTransport:
    """The programming link over TCP. Every write becomes one message with the link header;
    reads return the programming bytes of the controller's replies, so the packet layer above
    works as it does on a serial line.

    On open the client answers the controller's challenge (renewed before a command once
    AUTH_RENEW seconds have passed). Data packets of more than 64 bytes travel as large messages
    (download and verify); with version 2 the controller gathers an upload's packets into large
    replies, and the end of such an upload (an empty gathered reply) is answered with the stop
    byte instead of an acknowledgement, after which the controller's own empty packet follows
    and is dropped here."""

    transfer_max = LINK_LARGE_MAX

    def __init__(self, host, port=DEFAULT_TCP_PORT, key=0, version=LINK_VERSION, constants=None,
                 oem=0, connect_timeout=5.0, reply_timeout=2.0):
        self.host, self.port = host, port
        self.key, self.version, self.oem = key, version, oem
        self.constants = tuple(constants) if constants else DEFAULT_CONSTANTS
        self.connect_timeout, self.reply_timeout = connect_timeout, reply_timeout
        self.sock = None
        self.authorised = False
        self.auth_time = None
        self.auth_problem = None
        self.sent = []                  # every message written, for tests that look at the wire
        self._in = bytearray()
        self._out = bytearray()
        self._messages = collections.deque()
        self._drop_partial = False
        self._gathering = False
        self._end_pending = False

    # --- connection ---

    def open(self):
        try:
            sock = socket.create_connection((self.host, self.port), self.connect_timeout)
        except OSError as e:
            raise TransportError("%s:%d: %s" % (self.host, self.port, e)) from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        self.sock = sock
        self.authorise()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def authorise(self):
        """Challenge and answer; True when the controller accepted the answer. A refusal is not
        an error by itself: without an access table every request passes anyway."""
        mult, mix = self.constants
        self.authorised = False
        self._send_message(KIND_CHALLENGE)
        reply = self._next_message(lambda m: m.kind == KIND_CHALLENGE)
        answer = challenge_answer(reply.clock, mult)
        if challenge_of(answer, mix) != reply.key:
            self.auth_problem = "the challenge constants differ from the controller's"
            return False
        self._send_message(KIND_ANSWER, key=answer)
        reply = self._next_message(lambda m: m.kind in (ST_OK, ST_REFUSED, ST_VERSION))
        if reply.kind != ST_OK:
            self.auth_problem = "the controller refused the answer to its challenge"
            return False
        self.authorised = True
        self.auth_problem = None
        self.auth_time = time.monotonic()
        return True

    def end_authorisation(self):
        self._send_message(KIND_END)
        self._next_message(lambda m: m.kind in (ST_OK, ST_REFUSED))
        self.authorised = False

    # --- messages ---

    def _send_message(self, kind, data=b"", key=None):
        msg = link_message(kind, data, self.key if key is None else key, self.version)
        self.sent.append(msg)
        self.sock.settimeout(WRITE_TIMEOUT)
        try:
            self.sock.sendall(msg)
        except OSError as e:
            raise TransportError("send: %s" % e) from None
        finally:
            self.sock.setblocking(False)

    def _receive(self, timeout):
        """Waits up to `timeout` for bytes and splits off the complete messages."""
        if select.select([self.sock], [], [], max(0.0, timeout))[0]:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError as e:
                raise TransportError("receive: %s" % e) from None
            if data == b"":
                raise TransportError("connection closed by the controller")
            if data:
                self._in += data
        while True:
            got = parse_link_message(self._in)
            if not got:
                return
            msg, used = got
            del self._in[:used]
            if self._drop_partial:
                self._drop_partial = False
                continue
            self._messages.append(msg)

    def _next_message(self, wanted, timeout=None):
        """The next message that `wanted` accepts; others that come first are dropped."""
        deadline = time.monotonic() + (self.reply_timeout if timeout is None else timeout)
        while True:
            while self._messages:
                msg = self._messages.popleft()
                if wanted(msg):
                    return msg
            left = deadline - time.monotonic()
            if left <= 0:
                raise NoReply("no link reply in time")
            self._receive(left)

    def _deliver(self, msg):
        """The programming bytes of one reply into the read buffer."""
        if msg.kind == ST_REFUSED:
            why = self.auth_problem or "not authorised"
            raise LinkRefused("the controller refused the request: %s, and key 0x%X is not one of its "
                              "access keys" % (why, self.key))
        if msg.kind == ST_VERSION:
            raise LinkRefused("the controller does not serve link version %d" % self.version)
        if msg.kind == KIND_CHALLENGE:
            return
        data = msg.data
        if msg.kind == ST_BUSY:
            self._out += data or bytes([BUSY])
            return
        if self._gathering and len(data) == 1 and data[0] != ACK:
            self._gathering = False
        if self._gathering and len(data) >= 3 and data[0] == DATA and data[1] == 0:
            if (sum(data) + (self.oem & 0x7F)) & 0xFF:
                raise ProgError("gathered reply with a bad checksum (another OEM code?)")
            payload = data[2:-1]
            self._end_pending = not payload
            self._out += frame(DATA, payload, self.oem)
            return
        self._out += data

    # --- the transport interface ---

    def write(self, data):
        data = bytes(data)
        if len(data) == 1:
            self._write_byte(data[0])
            return
        packet = split_frame(data)
        if packet and packet[0] == DATA and len(packet[1]) > LINK_PIECE:
            self._send_message(KIND_DATA, large_body(packet[1], self.oem))
            return
        if packet and packet[0] != DATA:
            if self.authorised and time.monotonic() - self.auth_time > AUTH_RENEW:
                self.authorise()
            self._gathering = self.version >= 2 and packet[0] in (5, 11)
            self._end_pending = False
        if len(data) > LINK_DATA_MAX:
            raise ProgError("%d bytes do not fit one link message (%d at most)"
                            % (len(data), LINK_DATA_MAX))
        self._send_message(KIND_DATA, data)

    def _write_byte(self, b):
        if self._end_pending and b == ACK:
            # The controller's empty packet waits for the stop; it comes as a plain message then.
            self._end_pending = self._gathering = False
            self._send_message(KIND_DATA, bytes([REFUSED]))
            end = frame(DATA, b"", self.oem)
            try:
                self._next_message(lambda m: m.data == end)
            except NoReply:
                pass
            return
        if b != ACK:
            self._gathering = self._end_pending = False
        self._send_message(KIND_DATA, bytes([b]))

    def read(self, size, timeout):
        deadline = time.monotonic() + max(0.0, timeout)
        while not self._out:
            while self._messages and not self._out:
                self._deliver(self._messages.popleft())
            if self._out:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                return b""
            self._receive(left)
        out = bytes(self._out[:size])
        del self._out[:size]
        return out

    def flush_input(self):
        self._out.clear()
        self._messages.clear()
        self._receive(0)
        self._messages.clear()
        # A reply still arriving belongs to an earlier request.
        if self._in:
            self._drop_partial = True


# ---------------------------------------------------------------------------------------------
# Link: packets over a transport

class Link:
    """Sends packets and returns received items, each read bounded by a time-out.

    A packet that stops arriving for `gap` seconds is dropped, so the next byte starts afresh
    (the controller gives up on a partial packet in the same way)."""

    def __init__(self, transport, oem=0, gap=0.5):
        self.transport = transport
        self.oem = oem
        self.gap = gap
        self.parser = PacketParser(oem, replies=True)
        self.pending = collections.deque()
        self.dropped_partial = 0
        self.discarded = 0          # unknown single bytes skipped by receive()
        self.sent = []              # every frame written, for tests that look at the wire

    def reset(self):
        """Forget received state and anything unread: a fresh exchange starts."""
        self.transport.flush_input()
        self.parser.reset()
        self.pending.clear()

    def write(self, data):
        self.sent.append(bytes(data))
        self.transport.write(data)

    def send(self, command, data=b"", long_form=None):
        self.write(frame(command, data, self.oem, long_form))

    def receive_item(self, timeout):
        """Next received item (int or CmdPacket), NoReply after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        last_byte = time.monotonic()
        while not self.pending:
            now = time.monotonic()
            if now >= deadline:
                raise NoReply("no reply within %.1f s" % timeout)
            wait = deadline - now
            if self.parser.busy:
                wait = min(wait, max(0.0, last_byte + self.gap - now))
            chunk = self.transport.read(4096, wait)
            if chunk:
                last_byte = time.monotonic()
                self.pending.extend(self.parser.feed(chunk))
            elif self.parser.busy and time.monotonic() - last_byte >= self.gap:
                self.parser.reset()
                self.dropped_partial += 1
        return self.pending.popleft()

    def receive(self, timeout):
        """Next reply: one of the four reply bytes or a packet; other single bytes are noise."""
        deadline = time.monotonic() + timeout
        while True:
            item = self.receive_item(max(0.0, deadline - time.monotonic()))
            if isinstance(item, CmdPacket) or item in REPLY_BYTES:
                return item
            self.discarded += 1

    def collect(self, timeout, quiet=None):
        """Raw bytes until `quiet` seconds pass without one, or `timeout` in all."""
        quiet = timeout if quiet is None else quiet
        deadline = time.monotonic() + timeout
        out = bytearray()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return bytes(out)
            chunk = self.transport.read(4096, min(left, quiet))
            if not chunk:
                return bytes(out)
            out += chunk


# ---------------------------------------------------------------------------------------------
# Client

Version = collections.namedtuple("Version", "product firmware raw")


class Client:
    """One programming connection.

    `node` is the node id put in data[0]; None asks the connected controller for its id
    (command 9) the first time one is needed. Replies are waited for `timeout` seconds, the end
    of a download and the start of a verify (both may save the program) for `save_timeout`.
    A 0x0F answer to a packet (checksum error) is followed by `retries` more tries.
    """

    def __init__(self, transport, node=None, oem=0, timeout=2.0, save_timeout=30.0,
                 retries=2, gap=0.5):
        self.transport = transport
        self.link = Link(transport, oem, gap)
        self._node = node
        self.timeout = timeout
        self.save_timeout = save_timeout
        self.retries = retries
        self.local_id = None
        self.data_max = DEFAULT_DATA_MAX
        self.negotiated = False     # the controller sends the long form

    @classmethod
    def serial(cls, path, baud=DEFAULT_BAUD, **kw):
        t = SerialTransport(path, baud)
        t.open()
        return cls(t, **kw)

    @classmethod
    def tcp(cls, host, port=DEFAULT_TCP_PORT, key=0, version=LINK_VERSION, constants=None, **kw):
        """Over the programming link on TCP; `constants` (multiplier, mixing) default to
        PLC_TVCAN_CONSTANTS or the built-in pair."""
        t = LinkTransport(host, port, key, version, constants or constants_from_env(),
                          oem=kw.get("oem", 0), reply_timeout=kw.get("timeout", 2.0))
        t.open()
        return cls(t, **kw)

    @classmethod
    def modem(cls, host, port=DEFAULT_TCP_PORT, constants=None, **kw):
        """Through a cellular modem's listener: `constants` as for tcp()."""
        t = ModemTransport(host, port, constants or constants_from_env())
        t.open()
        return cls(t, **kw)

    def close(self):
        self.transport.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def node(self):
        if self._node is None:
            self._node = self.get_local_id()
        return self._node

    @node.setter
    def node(self, value):
        self._node = value

    def _end_negotiation(self):
        self.data_max = DEFAULT_DATA_MAX
        self.negotiated = False

    def _chunk(self):
        """Data bytes per download packet: a transport that carries large messages takes more."""
        return getattr(self.transport, "transfer_max", 0) or self.data_max

    def _part_timeout(self, part):
        # A large message is handed over 64 bytes at a time, each acknowledged inside.
        return self.timeout * max(1, (len(part) + LINK_PIECE - 1) // LINK_PIECE // 8)

    # --- exchanges ---

    def request(self, command, data=b"", timeout=None, wait=True, long_form=None):
        """Send one packet with `data` as it is (data[0] included) and return the first reply
        (int or CmdPacket), or None when `wait` is false."""
        self.link.reset()
        self.link.send(command, data, long_form)
        if not data and command == DATA:
            self._end_negotiation()
        if not wait:
            return None
        return self.link.receive(self.timeout if timeout is None else timeout)

    def _exchange(self, command, data, timeout=None, retry_bad=True):
        for _ in range(self.retries + 1):
            reply = self.request(command, data, timeout)
            again = (reply == BAD and retry_bad) or (
                isinstance(reply, CmdPacket) and not reply.valid)
            if not again:
                break
        self._note_forwarded_byte(command, data, reply)
        return reply

    def _note_forwarded_byte(self, command, data, reply):
        # A forwarded read answered by one byte ends the controller's negotiation.
        info = COMMANDS.get(command)
        if (isinstance(reply, int) and info and info[1] == 1 and not info[2]
                and self.local_id is not None and data and data[0] != self.local_id):
            self._end_negotiation()

    def _args(self, command, args, node=None):
        node = self.node if node is None else node
        return bytes([node & 0xFF]) + bytes(args)

    def _ack(self, command, args=b"", node=None, timeout=None, name=None):
        data = self._args(command, args, node)
        if data[0] == BROADCAST and command in SILENT_BROADCAST:
            self.request(command, data, wait=False)
            return None
        reply = self._exchange(command, data, timeout)
        self._expect_ack(reply, name or COMMANDS[command][0])
        return None

    def _read(self, command, args=b"", node=None, timeout=None, retry_bad=True, data=None):
        data = self._args(command, args, node) if data is None else data
        reply = self._exchange(command, data, timeout, retry_bad)
        name = COMMANDS[command][0]
        if isinstance(reply, int):
            raise refusal(reply, name)
        if reply.command != DATA or not reply.valid:
            raise UnexpectedReply(reply, name + " reply")
        return reply.data

    @staticmethod
    def _expect_ack(reply, what):
        if reply == ACK:
            return
        if isinstance(reply, int):
            raise refusal(reply, what)
        raise UnexpectedReply(reply, what + " reply")

    def _send_data_acked(self, part, timeout, what):
        """One data packet, sent again after a 0x0F; returns the final reply byte."""
        for _ in range(self.retries + 1):
            self.link.reset()
            self.link.send(DATA, part)
            reply = self.link.receive(timeout)
            if reply != BAD:
                break
        if isinstance(reply, CmdPacket):
            raise UnexpectedReply(reply, what + " reply")
        return reply

    def _receive_block(self, what, answer=None):
        """Data packets answered one by one until the empty packet; the bytes received.

        `answer(index, packet)` may return the byte to send instead of 0xA0 (0x0F asks for the
        packet again, 0x09 stops); a stop returns what came so far, that packet included."""
        out = bytearray()
        index = 0
        bad_in_a_row = 0
        while True:
            # The controller waits 250 ms before its first data packet.
            reply = self.link.receive(self.timeout + 0.25)
            if isinstance(reply, int):
                raise refusal(reply, what)
            if not reply.valid:
                bad_in_a_row += 1
                if bad_in_a_row > self.retries:
                    self.link.write(bytes([REFUSED]))
                    raise ProgError("%s: %d packets in a row with a bad checksum"
                                    % (what, bad_in_a_row))
                self.link.write(bytes([BAD]))
                continue
            bad_in_a_row = 0
            if reply.command != DATA:
                raise UnexpectedReply(reply, what + " packet")
            byte = ACK if answer is None else answer(index, reply)
            self.link.write(bytes([byte]))
            if byte == BAD:
                continue
            index += 1
            if byte != ACK:
                return bytes(out + reply.data)
            if not reply.data:
                if reply.long_form:
                    self._end_negotiation()
                return bytes(out)
            out += reply.data

    # --- commands, in code order ---

    def do_default(self, payload=b"", code=0, node=None):
        """Commands answered with a refusal (0, 6, 7, 13-18, 21, 36, 37): the raw reply."""
        return self._exchange(code, self._args(code, payload, node), retry_bad=False)

    def get_mode(self, node=None):
        return self._read(1, node=node)[0]

    def set_mode(self, mode, node=None):
        """Mode 3 sets the on-line change mode. Nothing is awaited for a broadcast. The controller
        acknowledges every request, also one its mode rules turn down: see mode_problem."""
        return self._ack(2, [mode], node)

    def mode_problem(self, wanted, node=None):
        """[] when the controller is in mode `wanted`; otherwise the lines that say why not, from
        its mode, its status word SR4 and the stop position SR53-SR54 of the ladder program."""
        mode = self.get_mode(node)
        if mode == wanted:
            return []
        sr4 = self.get_plc_reg(parse_register("SR4")[0], 16, node)
        stop = self.get_plc_reg(parse_register("SR53")[0], 32, node)
        return explain_mode(wanted, mode, sr4, stop)

    def program_download_problem(self, node=None):
        """Why a program download (memory type 0) must wait, or None. In run mode the download
        writes over the program the scan is running, which then runs what the block's erase
        left (nor is it saved until run mode is asked again); the on-line change mode (read as
        mode 3) sends it to the change image instead."""
        mode = self.get_mode(node)
        if mode != 2:
            return None
        return ("the controller runs its program (mode %s): a program download (memory type 0)"
                " would write over it while the scan runs it; stop it first with `mode 0`, or"
                " give `mode 3` to download an on-line change" % mode_text(mode))

    def verify_memory(self, mem_type, data, node=None, chunk=None):
        """True when the controller found every byte equal, False at its 0x09."""
        self._ack(3, [mem_type], node, timeout=self.save_timeout)
        size = chunk or self._chunk()
        for pos in range(0, len(data), size):
            part = data[pos:pos + size]
            reply = self._send_data_acked(part, self._part_timeout(part), "verify")
            if reply == REFUSED:
                return False
            if reply != ACK:
                raise refusal(reply, "verify")
        reply = self._send_data_acked(b"", self.timeout, "verify")
        self._end_negotiation()
        if reply == REFUSED:
            return False
        self._expect_ack(reply, "verify end")
        return True

    def download_memory(self, mem_type, data, node=None, extra=None, chunk=None):
        """Replace a stored block. `extra` (4 bytes) is sent after the type and not used by the
        controller; `chunk` overrides the negotiated packet size."""
        self._ack(4, bytes([mem_type]) + bytes(extra or b""), node)
        size = chunk or self._chunk()
        for pos in range(0, len(data), size):
            part = data[pos:pos + size]
            reply = self._send_data_acked(part, self._part_timeout(part), "download")
            self._expect_ack(reply, "download data at byte %d of %d" % (pos, len(data)))
        # The last acknowledgement follows the save of the program.
        reply = self._send_data_acked(b"", self.save_timeout, "download")
        self._end_negotiation()
        self._expect_ack(reply, "download end")

    def download_datalog(self, groups, enable=None, status=None, node=None):
        """Replace the data-log table (see datalog_table)."""
        self.download_memory(MEM_DATALOG, datalog_table(groups, enable, status), node)

    def upload_memory(self, mem_type, header=None, node=None, answer=None):
        """A stored block's data, or with `header` 1 its 8-byte check word and size word."""
        args = [mem_type] + ([] if header is None else [header])
        self._ack(5, args, node)
        return self._receive_block("upload", answer)

    def unused_command(self, code, payload=b"", node=None):
        return self.do_default(payload, code, node)

    def get_version(self, node=None):
        """Version(product code, firmware version times 100, reply bytes)."""
        raw = self._read(8, node=node)
        if len(raw) == 3:
            return Version(raw[0], raw[1] * 100 + raw[2], raw)
        if len(raw) == 5 and raw[0] == 255:
            return Version(raw[3] | raw[4] << 8, raw[1] * 100 + raw[2], raw)
        raise UnexpectedReply(CmdPacket(DATA, raw), "version")

    def get_local_id(self, node=BROADCAST):
        """The connected controller's node id (this command is never forwarded)."""
        value = self._read(9, data=bytes([node]))[0]
        self.local_id = value
        if self._node is None:
            self._node = value
        return value

    def set_local_id(self, new_id):
        """Ids outside 1..253, or the present one, change nothing and are still acknowledged."""
        self._ack(10, b"", node=new_id)
        if 1 <= new_id <= 253:
            if self._node is not None and self._node == self.local_id:
                self._node = new_id
            self.local_id = new_id

    def get_global_data(self, node, kind=0, count=1, index=0, answer=None):
        """Words of another node's global data (kind 0 digital, 1 analog)."""
        self._ack(11, [1, kind, count, index], node)
        raw = self._receive_block("global data", answer)
        return list(struct.unpack("<%dH" % (len(raw) // 2), raw[:len(raw) // 2 * 2]))

    def set_global_data(self, node, value, kind=0, index=0):
        self._ack(12, struct.pack("<HBB", value & 0xFFFF, kind, index), node)

    def protect_nvram(self, payload=b"", node=None):
        return self._ack(19, payload, node)

    def reset_plc(self, node=None):
        return self._ack(20, b"", node)

    def press_key(self, payload=b"", node=None):
        return self.do_default(payload, 21, node)

    def get_plc_bytes(self, ref, width=16, node=None, form=None):
        """Raw reply bytes of command 22. Rejected (0x0F) for an invalid reference."""
        args = bytes([width]) + encode_reference(reference(ref), form)
        # 0x0F is the controller's verdict on the reference here, not worth a resend.
        return self._read(22, args, node, retry_bad=False)

    def get_plc_reg(self, ref, width=16, node=None, form=None):
        """Register value (little-endian reply bytes as an unsigned int)."""
        return int.from_bytes(self.get_plc_bytes(ref, width, node, form), "little")

    def store_iec_retained(self, node=None):
        self._ack(22, bytes([32]) + encode_reference(IEC_RETAINED), node)

    def cal_module(self, slot, request=b"", node=None):
        """The module's calibration answer bytes (b"\\x40" for a missing module)."""
        return self._read(23, bytes([slot]) + bytes(request), node)

    def set_plc_reg(self, ref, value, width=16, node=None, form=None):
        """Width 0 clears the register regions instead of writing (no value is sent)."""
        args = bytes([width]) + encode_reference(reference(ref), form)
        if width:
            n = value_size(width)
            args += (value & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
        self._ack(24, args, node)

    def load_iec_retained(self, node=None):
        self._ack(24, bytes([32]) + encode_reference(IEC_RETAINED), node)

    def set_comm_lock(self, lock, hold=None, packet=None, node=None):
        """lock 1 takes, 0 releases the comm lock. `hold` alone sets both time-outs (ms);
        with `packet` the two are sent separately (a hold of None is sent as 0, not taken)."""
        args = bytes([lock])
        if hold is not None or packet is not None:
            args += struct.pack("<H", hold or 0)
        if packet is not None:
            args += struct.pack("<H", packet)
        self._ack(25, args, node)

    def lock(self, hold=None, packet=None, node=None):
        self.set_comm_lock(1, hold, packet, node)

    def unlock(self, node=None):
        # The unlock saves a marked download before it answers.
        self._ack(25, [0], node, timeout=self.save_timeout)

    def get_baud_rate(self, node=None):
        return self._read(26, node=node)[0]

    def set_baud_rate(self, index, node=None, follow=True):
        """Acknowledged at the old rate; with `follow` a serial transport changes after it."""
        self._ack(27, [index], node)
        if follow and isinstance(self.transport, SerialTransport) and 0 <= index < len(BAUD_RATES):
            self.transport.set_baud(BAUD_RATES[index])

    def parse_fxp_cmd(self, text, node=None):
        if isinstance(text, str):
            text = text.encode("latin-1")
        return self._read(28, text, node)

    def write_fxp_data(self, data, node=None, timeout=None):
        self._ack(29, data, node, timeout=timeout)

    def read_fxp_data(self, node=None):
        return self._read(30, node=node)

    # --- FXP: files on the controller's drives (A: card, B: USB disk, Z: configuration) ---

    def fxp(self, text, node=None):
        """(reply code, value) of one FXP command text; the value only comes with 619."""
        raw = self.parse_fxp_cmd(text, node)
        if len(raw) < 2:
            raise UnexpectedReply(CmdPacket(DATA, raw), "FXP reply")
        code = struct.unpack_from("<H", raw)[0]
        value = struct.unpack_from("<I", raw, 2)[0] if code == FXP_SIZE and len(raw) >= 6 else None
        return code, value

    def fxp_expect(self, text, wanted, node=None):
        code, value = self.fxp(text, node)
        if code != wanted:
            raise FxpError(text, code)
        return value

    def fxp_mkdir(self, path, node=None):
        self.fxp_expect("mkd " + fxp_quote(path), 257, node)

    def fxp_cd(self, path, node=None):
        self.fxp_expect("cwd " + fxp_quote(path), 250, node)

    def fxp_cdup(self, node=None):
        self.fxp_expect("cdup", 200, node)

    def fxp_rmdir(self, path, node=None):
        self.fxp_expect("rmd " + fxp_quote(path), 250, node)

    def fxp_delete(self, name, node=None):
        self.fxp_expect("dele " + fxp_quote(name), 250, node)

    def fxp_rename(self, old, new, node=None):
        self.fxp_expect("rnfr %s %s" % (fxp_quote(old), fxp_quote(new)), 200, node)

    def fxp_put(self, name, data, node=None):
        """Stores `data` as the file `name`; returns once the controller has closed the file
        and flushed its medium."""
        self.fxp_expect("stor " + fxp_quote(name), 150, node)
        piece = max(1, self._chunk() - 1)   # data[0] is the node id
        for at in range(0, len(data), piece):
            self.write_fxp_data(bytes(data[at:at + piece]), node, timeout=self.save_timeout)
        self.write_fxp_data(b"", node, timeout=self.save_timeout)

    def _fxp_read_all(self, size, what, node=None):
        got = bytearray()
        while True:
            part = self.read_fxp_data(node)
            if not part:
                break
            got += part
            if len(got) > size:
                raise ProgError("%s: the controller sent more than the %d bytes it announced" % (what, size))
        if len(got) != size:
            raise ProgError("%s: %d bytes announced, %d received" % (what, size, len(got)))
        return bytes(got)

    def fxp_get(self, name, node=None):
        """The bytes of the file `name`."""
        size = self.fxp_expect("retr " + fxp_quote(name), FXP_SIZE, node)
        return self._fxp_read_all(size, "retr " + name, node)

    def fxp_list_text(self, path=None, node=None):
        text = "list" + ("" if path is None else " " + fxp_quote(path))
        size = self.fxp_expect(text, FXP_SIZE, node)
        return self._fxp_read_all(size, text, node).decode("latin-1")

    def fxp_list(self, path=None, node=None):
        """The entries of a directory (or of one file) as FxpEntry records."""
        return parse_fxp_listing(self.fxp_list_text(path, node))

    def datagram_delete(self, index, key, node=None):
        self._ack(31, struct.pack("<BH", index, key), node)

    def datagram_create(self, addresses, key, life=0, node=None, words=None):
        """Index of the new datagram, or 255 when the controller refused. `addresses` are word
        addresses (see datagram_word_address); `words` sends a ready u16 list instead."""
        words = encode_datagram_words(addresses) if words is None else words
        args = struct.pack("<BH", life, key) + struct.pack("<%dH" % len(words), *words)
        return self._read(32, args, node)[0]

    def datagram_write(self, index, key, values, node=None):
        values = [v & 0xFFFF for v in values]
        self._ack(33, struct.pack("<BH%dH" % len(values), index, key, *values), node)

    def datagram_read(self, index, key, node=None):
        raw = self._read(34, struct.pack("<BH", index, key), node)
        return list(struct.unpack("<%dH" % (len(raw) // 2), raw[:len(raw) // 2 * 2]))

    def negotiate(self, size, node=None):
        """Packet size for later transfers; beyond 254 bytes both sides use the long form."""
        self._ack(35, struct.pack("<H", size), node)
        self.data_max = size
        if size != NEGOTIATE_MIN:
            self.negotiated = True

    def dummy_cmd(self, code=36, payload=b"", node=None):
        return self.do_default(payload, code, node)

    def t5_switch(self, node=None):
        """After the acknowledgement the link belongs to the IEC runtime."""
        self._ack(38, b"", node)

    # --- anything at all ---

    def raw(self, data, timeout=1.0, quiet=None):
        """Write `data` as it is and return every byte received until `quiet` seconds pass
        without one (default: all of `timeout`)."""
        self.link.reset()
        self.link.write(data)
        return self.link.collect(timeout, quiet)


# ---------------------------------------------------------------------------------------------
# Stored block files

# Memory types kept as a block {u32 check word, u32 size, data}: a file may hold the block with
# that header ("ladder.pgm", the assembler's output, "TINYIMGE.BIN"), while the controller takes
# the data alone and would run the header as the first program words.
BLOCK_TYPES = (MEM_PROGRAM, MEM_IO_CONFIG, MEM_NET_CONFIG, MEM_IDENTITY, MEM_DRIVERS,
               MEM_MESSAGING, MEM_DATALOG, MEM_ONLINE_CHANGE, MEM_MQTT)


class StoredFileError(ProgError):
    pass


# ---------------------------------------------------------------------------------------------
# Data-log table (memory type 22)
#
# Little-endian. Header: u32 table length (at least 84), u32 tag "GOLD" (0x444C4F47), u32 not
# used, u32 reference of the enable bit, u32 reference of the logger status output, u16 not used,
# u16 number of groups. Then each group record (44 bytes and 16 per item), back to back, then the
# string area that the records address by offsets from its start.

DATALOG_TAG = 0x444C4F47
DATALOG_MIN = 84
DATALOG_GROUPS_MAX = 10
DATALOG_ROW_MAX = 492   # a row's 12 bytes of date and time and its items' raw bytes

# Item types and their raw bytes in a row.
LOG_BIT, LOG_BITS, LOG_INT, LOG_DINT, LOG_UINT, LOG_UDINT, LOG_HEX, LOG_TEXT, LOG_REAL, LOG_IP = range(10)
LOG_RAW_BYTES = (1, 2, 2, 4, 2, 4, 2, 16, 4, 4)

# Date formats 0-11 and time formats 0-3 of a group, as strftime forms of the texts the controller
# writes (format 3-5 month names in English).
LOG_DATE_FORMATS = ("%m/%d", "%m/%d/%y", "%m/%d/%Y", "%d-%b", "%d-%b-%y", "%d-%b-%Y", "%d-%m",
                    "%d-%m-%y", "%d-%m-%Y", "%m-%d", "%y-%m-%d", "%Y-%m-%d")
LOG_TIME_FORMATS = ("%H:%M", "%H:%M:%S", "%I:%M %p", "%I:%M:%S %p")

DatalogItem = collections.namedtuple("DatalogItem", "reg type name")


class DatalogGroup(collections.namedtuple(
        "DatalogGroup", "folder path items period minutes trigger status date_format time_format")):
    """One group: its folder below `path` ("A:\\LOGS"), its items, a sampling period (0 = none)
    in minutes with one file a day when `minutes`, else in seconds with one file an hour, a
    trigger bit and a 32-bit status output (None = none), and its date and time formats."""

    def __new__(cls, folder, path, items, period=0, minutes=True, trigger=None, status=None,
                date_format=11, time_format=1):
        return super().__new__(cls, folder, path, items, period, minutes, trigger, status,
                               date_format, time_format)


LOG_TYPE_NAMES = ("BIT", "BITS", "INT", "DINT", "UINT", "UDINT", "HEX", "TEXT", "REAL", "IP")


def datalog_from_json(description):
    """(groups, enable, status) of a data-log table described in JSON:
    {"enable": "M1", "status": "R40", "groups": [{"folder": "TANK", "path": "A:\\LOGS",
    "period": 1, "unit": "minutes" | "seconds", "trigger": "M5", "status": "R42",
    "date_format": 11, "time_format": 1, "items": [{"reg": "R1", "type": "INT",
    "name": "Level"}, ...]}, ...]}; only "groups", and in a group "folder" and "items", must be
    there."""
    groups = []
    for n, g in enumerate(description.get("groups", [])):
        unit = g.get("unit", "minutes")
        if unit not in ("minutes", "seconds"):
            raise ValueError("group %d: unit %r is neither minutes nor seconds" % (n, unit))
        items = []
        for item in g["items"]:
            kind = str(item.get("type", "INT")).upper()
            if kind not in LOG_TYPE_NAMES:
                raise ValueError("group %d: item type %r is not one of %s" % (n, kind, ", ".join(LOG_TYPE_NAMES)))
            items.append(DatalogItem(item["reg"], LOG_TYPE_NAMES.index(kind), item.get("name", item["reg"])))
        groups.append(DatalogGroup(g["folder"], g.get("path", "A:\\LOGS"), items, g.get("period", 0),
                                   unit == "minutes", g.get("trigger"), g.get("status"),
                                   g.get("date_format", 11), g.get("time_format", 1)))
    if not groups:
        raise ValueError("the description names no group")
    return groups, description.get("enable"), description.get("status")


def _ref_or_zero(reg):
    return 0 if reg is None else reference(reg)


def datalog_table(groups, enable=None, status=None):
    """The data of a data-log table (memory type 22) for these DatalogGroups, logging while the
    bit `enable` is on and writing the logger status to the 32 bits at `status`."""
    if len(groups) > DATALOG_GROUPS_MAX:
        raise ValueError("a data-log table holds at most %d groups" % DATALOG_GROUPS_MAX)
    strings = bytearray()

    def text(s):
        raw = s.encode("ascii")
        at = len(strings)
        strings.extend(raw)
        return at, len(raw)

    records = bytearray()
    for n, g in enumerate(groups):
        if not 0 <= g.date_format <= 255 or not 0 <= g.time_format <= 255:
            raise ValueError("group %d: date and time formats are single bytes" % n)
        row = 12
        for item in g.items:
            if not 0 <= item.type < len(LOG_RAW_BYTES):
                raise ValueError("group %d: item type %r is not 0-9" % (n, item.type))
            row += LOG_RAW_BYTES[item.type]
        if row > DATALOG_ROW_MAX:
            raise ValueError("group %d: a row of %d bytes is more than %d" % (n, row, DATALOG_ROW_MAX))
        folder_at, folder_len = text(g.folder)
        path_at, path_len = text(g.path)
        if max(folder_at, path_at, path_len) > 0xFFFF:
            raise ValueError("group %d: its folder or path lies beyond 16-bit offsets" % n)
        records += struct.pack("<HHIIIIIHHHHB3xB3xI", folder_at, 0, folder_len, _ref_or_zero(g.trigger),
                               _ref_or_zero(g.status), g.period, 1 if g.minutes else 0, path_at, 0,
                               path_len, 0, g.date_format, g.time_format, len(g.items))
        for item in g.items:
            name_at, name_len = text(item.name)
            records += struct.pack("<IIII", reference(item.reg), item.type, name_at, name_len)
    body = records + strings
    length = max(DATALOG_MIN, 24 + len(body))
    table = struct.pack("<IIIIIHH", length, DATALOG_TAG, 0, _ref_or_zero(enable), _ref_or_zero(status),
                        0, len(groups)) + body
    return bytes(table.ljust(length, b"\0"))


# ---------------------------------------------------------------------------------------------
# FXP file protocol (commands 28-30)

FXP_SIZE = 619      # retr/list accepted: a value with the byte count follows
FXP_CODES = {
    150: "store accepted, send the data",
    200: "done (rnfr, cdup)",
    250: "done (cwd, dele, rmd)",
    257: "directory made",
    450: "not a file, or the new file cannot be opened",
    452: "no space left on the medium",
    500: "empty command or unknown verb",
    501: "argument missing or not usable",
    550: "not found",
    611: "failed (or no usable medium)",
    612: "the previous command's result was not collected",
    614: "the name already exists",
    615: "no command is pending",
    616: "the drive's directory could not be restored",
    617: "the directory is not empty",
    618: "already at the root",
    619: "accepted, size follows",
    651: "data accepted",
    653: "nothing is being read",
}


class FxpError(ProgError):
    def __init__(self, text, code):
        super().__init__("FXP %s: %d (%s)" % (text, code, FXP_CODES.get(code, "unknown code")))
        self.text = text
        self.code = code


FxpEntry = collections.namedtuple("FxpEntry", "type name size time date attributes")
_FXP_LINE = re.compile(r"^([VDF]) (.*) (\d+) (\d\d:\d\d:\d\d) (\d\d/\d\d/\d\d) ([Rr][Ss][Hh])$")


def fxp_quote(name):
    """A command argument: a name with blanks goes in double quotes."""
    if '"' in name:
        raise ProgError("FXP names cannot hold a double quote: %s" % name)
    return '"%s"' % name if " " in name or not name else name


def parse_fxp_listing(text):
    """Entries of a listing text: lines "T NAME SIZE hh:mm:ss dd/mm/yy rsh" ended by CR LF."""
    entries = []
    for line in text.split("\r\n"):
        if not line:
            continue
        m = _FXP_LINE.match(line)
        if not m:
            raise ProgError("FXP listing line not understood: %s" % line)
        entries.append(FxpEntry(m.group(1), m.group(2), int(m.group(3)), m.group(4), m.group(5), m.group(6)))
    if text and not text.endswith("\r\n"):
        raise ProgError("FXP listing does not end with CR LF")
    return entries


def block_data(mem_type, raw, name="the file"):
    """(data to send, note) for the bytes of a file. A file of a block type that holds one whole
    stored block, its CRC-16 good, gives the block's data and a note saying so; other files go as
    they are (note None). A stored block whose CRC is wrong is refused: a damaged file."""
    if mem_type not in BLOCK_TYPES:
        return bytes(raw), None
    block = nvfiles.split_block(raw)
    if block is None:
        return bytes(raw), None
    check, data = block
    if nvfiles.crc16(data) != check & 0xFFFF:
        raise StoredFileError(
            "%s has the 8-byte header of a stored block (its size field counts the %d bytes after"
            " it), but the CRC-16 0x%04X in its check word is not the data's 0x%04X: the file is"
            " damaged; give --raw to send it as it is" % (name, len(data), check & 0xFFFF,
                                                          nvfiles.crc16(data)))
    return data, ("%s is a stored block: sending its %d data bytes without the 8-byte header"
                  % (name, len(data)))


# ---------------------------------------------------------------------------------------------
# The controller's reasons

SR5_REF = parse_register("SR5")[0]
MODE_NAMES = {0: "idle", 1: "I/O only", 2: "run", 3: "run, on-line change", 4: "logic held"}
# SR4 bits that turn every requested mode but 3 into 0.
SR4_MODE_BLOCK = 0x090F
SR4_PROGRAM_FAULT = 0x0100
NO_STOP = 0xFFFFFFFF        # SR53-SR54 before the ladder program ever stopped
SR4_MEANINGS = (
    (0x0100, "the ladder program stopped on a fault"),
    (0x0004, "the stored blocks were found invalid (at start-up or after an interrupted "
             "download) and are empty; downloading a program (memory type 0) clears this bit"),
    (0x0040, "the I/O configuration does not match the installed modules: I/O stays off"),
    (0x0080, "CAN network fault"),
    (0x0010, "another node on the CAN network has this controller's node id"),
    (0x0020, "the node id (SR29) was out of range at start-up"),
    (0x0200, "the real-time clock was invalid at start-up"),
    (0x1000, "the battery is bad"),
)


def mode_text(mode):
    name = MODE_NAMES.get(mode)
    return "%d (%s)" % (mode, name) if name else str(mode)


def sr4_bit_text(bit, stop):
    text = dict(SR4_MEANINGS).get(bit, "error bit")
    if bit == SR4_PROGRAM_FAULT:
        if stop == NO_STOP:
            text += " (no stop position recorded)"
        else:
            text += ("; SR53-SR54 = %d, the word just past the last program word it read"
                     " (counting from 0); downloading a program (memory type 0) clears this bit"
                     % stop)
    return "SR4 bit 0x%04X: %s" % (bit, text)


def explain_mode(wanted, mode, sr4, stop):
    """The lines that say why the controller is in `mode` after `wanted` was asked for."""
    lines = ["mode %d not taken: the controller is in mode %s" % (wanted, mode_text(mode))]
    if wanted not in MODE_NAMES:
        lines.append("the controller has no mode %d: %s" % (
            wanted, ", ".join(mode_text(m) for m in sorted(MODE_NAMES))))
        return lines
    bits = [1 << n for n in range(16) if sr4 >> n & 1]
    blocking = [b for b in bits if b & SR4_MODE_BLOCK] if wanted != 3 else []
    if blocking:
        lines.append("SR4 = 0x%04X holds the controller in mode 0 for every mode but 3:" % sr4)
        lines += ["  " + sr4_bit_text(b, stop) for b in blocking]
    else:
        lines.append("SR4 = 0x%04X has no bit that keeps the controller out of mode %d"
                     % (sr4, wanted))
    others = [b for b in bits if b not in blocking]
    if others:
        lines.append("also set, not in the way of the mode:")
        lines += ["  " + sr4_bit_text(b, stop) for b in others]
    return lines


# The slot summary (memory type 17, also SR64-SR112): four entries {u16 module id, status
# character, 20-character text}, slot 2 standing for the Ethernet option.
SLOT_ENTRY = 23
SLOT_STATES = {
    " ": "ok",
    "f": "the module failed its configuration",
    "c": "the module's configuration was not taken",
    "-": "missing: the configuration names a module, the slot is empty",
    "?": "another module than the configured one",
    "+": "a module the configuration does not name",
    "*": "unsupported module",
}


# Module ids of the cellular modem option, which sits in slot 1 and is served on serial port 2
# rather than as I/O.
CELLULAR_IDS = (0x6E0F, 0x6F0F, 0xEF0F, 0xAE0F, 0xAF0F, 0xEE0F)
# The generic I/O module answers with one of those ids too; only the I/O configuration tells them
# apart: a slot it names holds the I/O module, status "+" says it names none.
GENERIC_MODULE_ID = 0xAE0F


def slot_lines(record):
    """Text lines of the slot summary's bytes."""
    lines = []
    for slot in range(min(4, len(record) // SLOT_ENTRY)):
        entry = record[slot * SLOT_ENTRY:(slot + 1) * SLOT_ENTRY]
        ident = struct.unpack_from("<H", entry)[0]
        status = chr(entry[2]) if entry[2] else " "
        text = entry[3:].split(b"\0")[0].decode("latin-1").rstrip()
        if slot == 3 and not text:      # no slot of its own: only the id of an empty one
            continue
        state = SLOT_STATES.get(status, "status %r" % status)
        if slot == 1 and ident in CELLULAR_IDS and (ident != GENERIC_MODULE_ID or status == "+"):
            text, state = "cellular modem", "option (its modem on serial port 2)"
        lines.append("slot %d: %-20s id 0x%04X  %s" % (slot, text or "-", ident, state))
    return lines


class ModeNotTaken(ProgError):
    def __init__(self, lines):
        super().__init__("\n".join(lines))


# ---------------------------------------------------------------------------------------------
# Command line

_int = boardroot.number


def _hexbytes(text):
    return bytes.fromhex("".join(text.split()).replace(":", "").replace(",", ""))


def _connect(args):
    kw = dict(node=args.node, oem=args.oem, timeout=args.timeout)
    if args.tcp:
        host, _, port = args.tcp.rpartition(":") if ":" in args.tcp else (args.tcp, "", "")
        constants = parse_constants(args.constants) if args.constants else constants_from_env()
        return Client.tcp(host, int(port) if port else DEFAULT_TCP_PORT, key=args.key,
                          version=args.link_version, constants=constants, **kw)
    if args.modem:
        host, _, port = args.modem.rpartition(":") if ":" in args.modem else (args.modem, "", "")
        constants = parse_constants(args.constants) if args.constants else constants_from_env()
        return Client.modem(host, int(port) if port else DEFAULT_TCP_PORT, constants=constants, **kw)
    if not args.port:
        raise ProgError("give --port DEVICE, --tcp HOST[:PORT] or --modem HOST[:PORT]")
    if not os.path.exists(args.port):
        raise ProgError("%s does not exist: no controller is running on that board root (or the"
                        " port is named wrongly)" % args.port)
    return Client.serial(args.port, args.baud, **kw)


def _run(client, args):
    cmd = args.command
    if args.negotiate:
        client.negotiate(args.negotiate)
    if cmd == "version":
        v = client.get_version()
        print("product %d firmware %d.%02d" % (v.product, v.firmware // 100, v.firmware % 100))
    elif cmd == "mode":
        if args.value is None:
            print(client.get_mode())
        else:
            client.set_mode(args.value)
            if _check_mode(client, args, args.value):
                print("mode %s" % mode_text(args.value))
    elif cmd == "id":
        if args.value is None:
            print(client.get_local_id())
        else:
            client.set_local_id(args.value)
    elif cmd == "get":
        ref, width = _register_and_width(args)
        value = client.get_plc_reg(ref, width)
        if args.signed and value >> (width - 1) & 1:
            value -= 1 << width
        print(value)
    elif cmd == "set":
        ref, width = _register_and_width(args)
        client.set_plc_reg(ref, _fitted(args.value, width), width)
        # A write of SR5 is a mode request, with the same rules as command 2.
        if ref == SR5_REF and width == 16:
            _check_mode(client, args, args.value)
    elif cmd == "download":
        data = _block_file(args)
        if args.type == MEM_PROGRAM and args.node != BROADCAST:
            problem = client.program_download_problem()
            if problem:
                raise ProgError(problem)
        client.download_memory(args.type, data)
        if args.type == MEM_MESSAGING:
            _check_messaging_feature(client, data)
    elif cmd == "upload":
        data = client.upload_memory(args.type, 1 if args.header else None)
        with open(args.file, "wb") as f:
            f.write(data)
        print(len(data))
    elif cmd == "verify":
        same = client.verify_memory(args.type, _block_file(args))
        print("match" if same else "mismatch")
        return 0 if same else 1
    elif cmd == "datalog":
        table = _datalog_file(args)
        if args.out:
            with open(args.out, "wb") as f:
                f.write(table)
        else:
            client.download_memory(MEM_DATALOG, table)
    elif cmd == "slots":
        print("\n".join(slot_lines(client.upload_memory(MEM_SLOT_STATUS))))
    elif cmd == "lock":
        client.lock(args.hold, args.packet)
    elif cmd == "unlock":
        client.unlock()
    elif cmd == "negotiate":
        client.negotiate(args.size)
    elif cmd == "baud":
        if args.value is None:
            print(client.get_baud_rate())
        else:
            client.set_baud_rate(args.value)
    elif cmd == "reset":
        client.reset_plc()
    elif cmd == "datagram":
        return _run_datagram(client, args)
    elif cmd == "fxp":
        return _run_fxp(client, args)
    elif cmd == "cal":
        print(client.cal_module(args.slot, _hexbytes(" ".join(args.request))).hex(" "))
    elif cmd == "raw":
        reply = client.raw(_hexbytes(" ".join(args.hex)), args.wait, args.quiet)
        print(reply.hex(" "))
    return 0


# What a 0x09 says, by the step it answered, where it says more than "refused".
_TYPES_TAKEN = "it takes 0, 2, 4, 5, 6, 19-22, 26 and 33"
REFUSAL_HINTS = (
    ("download_memory", "the controller has no block of memory type {type}, or takes none by "
                        "download (" + _TYPES_TAKEN + ")"),
    ("download data", "more data than memory type {type} holds"),
    ("verify_memory", "the controller has no block of memory type {type}, or verifies none ("
                      + _TYPES_TAKEN + ")"),
    ("upload_memory", "the controller has no block of memory type {type}"),
    ("datagram_read", "no datagram in use at that index, or another key"),
    ("datagram_write", "no datagram in use at that index, another key, another number of values "
                       "than it was created with, or a register that refused its value"),
    ("datagram_delete", "no datagram at that index (0-63; 255 deletes all), or another key"),
)


def _refusal_hint(args, e):
    if not isinstance(e, Refused) or e.reply != REFUSED:
        return None
    for step, hint in REFUSAL_HINTS:
        if e.what.startswith(step):
            return hint.format(type=getattr(args, "type", "?"))
    return None


def _block_file(args):
    """The bytes a download or verify sends for args.file."""
    with open(args.file, "rb") as f:
        raw = f.read()
    if args.raw:
        try:
            data, note = block_data(args.type, raw, args.file)
        except StoredFileError:
            note = None     # a damaged block, asked for as it is
        if note:
            # Sent as it is, the header would be stored as the block's first data bytes.
            raise ProgError("%s is a stored block (8-byte header, CRC good): --raw would send the"
                            " header as data; leave out --raw to send its %d data bytes without it"
                            % (args.file, len(data)))
        return raw
    data, note = block_data(args.type, raw, args.file)
    if note:
        print("plcprog: %s" % note, file=sys.stderr)
    if args.type == MEM_PROGRAM:
        import ladasm     # not at the top: it takes the register regions from here
        problem = ladasm.image_problem(data)
        if problem:
            raise ProgError("%s is not a ladder program image: %s; give --raw to send it all the"
                            " same" % (args.file, problem))
    return data


def program_features(image):
    """The editor-feature word the controller reads from a program image: the u32 nine bytes
    before its end, unless the image ends in 0xFE or 0xFF (no trailer: 0)."""
    if len(image) < 9 or image[-1] in (0xFE, 0xFF):
        return 0
    return struct.unpack_from("<I", image, len(image) - 9)[0]


FEATURE_MESSAGING = 0x02
SMS_MARKER = 0x534D5631


def messaging_warning(table, program):
    """Why the controller would leave the SMS of this messaging table off with this program
    image, or None."""
    if len(table) < 8 or struct.unpack_from("<I", table, 4)[0] != SMS_MARKER:
        return None
    if program_features(program) & FEATURE_MESSAGING:
        return None
    return ("the controller's program lacks the messaging feature bit (bit 1 of its feature word, "
            "`.features 2` in ladasm): its SMS stays off until a program with it is downloaded")


def _check_messaging_feature(client, table):
    try:
        program = client.upload_memory(MEM_PROGRAM)
    except ProgError:
        program = b""
    warning = messaging_warning(table, program)
    if warning:
        print("plcprog: warning: %s" % warning, file=sys.stderr)


def _register_and_width(args):
    """(reference, width in bits) of a register argument "NAME" or "NAME:WIDTH" and the
    optional width argument; the width defaults to the register's own (16, or 1 for a bit)."""
    name, _, suffix = args.reg.partition(":")
    width = args.width if args.width is not None else _int(suffix) if suffix else register_width(name)
    ref = reference(name)
    problem = width_problem(ref, width)
    if problem:
        raise ProgError("%s: %s" % (name, problem))
    return ref, width


def _fitted(value, width):
    """The value as the width's unsigned bits; a value outside both the signed and the unsigned
    range of the width is refused rather than cut."""
    if not -(1 << (width - 1)) <= value < (1 << width):
        raise ProgError("%d does not fit in %d bits (%d..%d)" % (value, width, -(1 << (width - 1)),
                                                                  (1 << width) - 1))
    return value & ((1 << width) - 1)


def _datalog_file(args):
    import json
    with open(args.description, encoding="utf-8") as f:
        try:
            description = json.load(f)
        except json.JSONDecodeError as e:
            raise ProgError("%s: %s" % (args.description, e)) from None
    try:
        return datalog_table(*datalog_from_json(description))
    except (KeyError, TypeError) as e:
        raise ProgError("%s: %s missing or of the wrong kind" % (args.description, e)) from None


def _check_mode(client, args, wanted):
    """True when the controller was read back in mode `wanted`."""
    # A broadcast is not answered, and no single controller's mode tells about all of them.
    if args.node == BROADCAST:
        return False
    lines = client.mode_problem(wanted)
    if lines:
        raise ModeNotTaken(lines)
    return True


def _run_datagram(client, args):
    rest = args.rest
    try:
        if args.action == "create":
            life, key = _int(rest[0]), _int(rest[1])
            addrs = [datagram_word_address(r) for r in rest[2:]]
            index = client.datagram_create(addrs, key, life)
            print(index)
            if index == 255:
                print("plcprog: datagram create: the controller refused it (255): more than 30 "
                      "words, or all 64 datagrams are in use", file=sys.stderr)
                return 1
            return 0
        index, key = _int(rest[0]), _int(rest[1])
    except IndexError:
        raise ValueError("datagram %s: missing arguments" % args.action) from None
    if args.action == "delete":
        client.datagram_delete(index, key)
    elif args.action == "read":
        print(" ".join(str(v) for v in client.datagram_read(index, key)))
    elif args.action == "write":
        client.datagram_write(index, key, [_int(v) for v in rest[2:]])
    return 0


def _run_fxp(client, args):
    rest = args.rest
    need = {"ls": 0, "get": 1, "put": 1, "mkdir": 1, "cd": 1, "cdup": 0, "rmdir": 1, "rm": 1,
            "mv": 2, "send": 1}[args.action]
    if len(rest) < need:
        raise ValueError("fxp %s: missing arguments" % args.action)
    action = args.action
    if action == "ls":
        sys.stdout.write(client.fxp_list_text(rest[0] if rest else None).replace("\r\n", "\n"))
    elif action == "get":
        data = client.fxp_get(rest[0])
        local = rest[1] if len(rest) > 1 else re.split(r"[\\/:]", rest[0])[-1]
        if local == "-":
            sys.stdout.buffer.write(data)
        else:
            with open(local, "wb") as f:
                f.write(data)
    elif action == "put":
        with open(rest[0], "rb") as f:
            data = f.read()
        client.fxp_put(rest[1] if len(rest) > 1 else os.path.basename(rest[0]), data)
    elif action == "mkdir":
        client.fxp_mkdir(rest[0])
    elif action == "cd":
        client.fxp_cd(rest[0])
    elif action == "cdup":
        client.fxp_cdup()
    elif action == "rmdir":
        client.fxp_rmdir(rest[0])
    elif action == "rm":
        client.fxp_delete(rest[0])
    elif action == "mv":
        client.fxp_rename(rest[0], rest[1])
    else:
        code, value = client.fxp(" ".join(rest))
        print(code if value is None else "%d %d" % (code, value))
    return 0


# What each verb does, as --help lists them, for the verbs whose parser does not say it itself.
VERBS = {
    "version": "product code and firmware version",
    "mode": "read, or set, the controller mode (a mode not taken exits 1 with the controller's "
            "reasons from SR4 and SR53)",
    "id": "read, or set, the node id of the connected controller",
    "baud": "read, or set, the baud index of the programming port",
    "get": "read a register (R1, SR5, M17, 0x8000, ...)",
    "set": "write a register",
    "download": "replace a stored block of a memory type with a file's",
    "upload": "read a stored block of a memory type into a file",
    "verify": "compare a stored block with a file (exit 1 on a difference)",
    "lock": "take the comm lock (hold and packet time-outs in ms)",
    "unlock": "release the comm lock",
    "negotiate": "negotiate the data packet size",
    "reset": "warm reset",
    "datagram": "create, delete, read or write a datagram of registers",
    "raw": "send bytes as they are and print what comes back",
    "ref": "print a register reference (no connection)",
}


def _verbs(parser):
    """The verbs' sub-parsers, each added with its line of VERBS as its help unless it brings
    its own."""
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    add = sub.add_parser
    sub.add_parser = lambda name, **kw: add(name, **dict({"help": VERBS.get(name)}, **kw))
    return sub


def _silent_node(client, args, e):
    """Why a request for --node NODE went unanswered, when the connected controller tells: it
    answers as another node, so no node NODE answered where the request went on."""
    if args.node is None or args.node == BROADCAST:
        return e
    try:
        own = client.get_local_id()
    except ProgError:
        return NoReply("%s: neither node %d nor the connected controller answered" % (e, args.node))
    if own == args.node:
        return e
    return NoReply("%s: no node %d answered; the connected controller is node %d and passes a"
                   " request for another node on over its CAN network" % (e, args.node, own))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.strip().split("\n\n")[-1])
    parser.add_argument("--port", help="serial device of the programming port")
    parser.add_argument("--baud", type=int, default=DEFAULT_BAUD)
    parser.add_argument("--tcp", metavar="HOST[:PORT]", help="programming link over TCP")
    parser.add_argument("--modem", metavar="HOST[:PORT]",
                        help="programming link through a cellular modem's socket")
    parser.add_argument("--key", type=parse_number, default=0,
                        help="access key sent with every request over TCP")
    parser.add_argument("--constants", metavar="MULT,MIX",
                        help="challenge constants over TCP (default: $%s or the built-in pair)"
                        % CONSTANTS_ENV)
    parser.add_argument("--link-version", type=_int, default=LINK_VERSION,
                        help="link version over TCP (2 gathers upload replies)")
    parser.add_argument("--oem", type=_int, default=0, help="OEM code of the checksum")
    parser.add_argument("--node", type=_int, default=None,
                        help="node id to address (default: the connected controller's)")
    parser.add_argument("--timeout", type=float, default=2.0, help="reply time-out in seconds")
    parser.add_argument("--negotiate", type=_int, metavar="SIZE",
                        help="negotiate the packet size before the command")
    sub = _verbs(parser)
    sub.add_parser("version")
    for name in ("mode", "id", "baud"):
        sub.add_parser(name).add_argument("value", type=_int, nargs="?")
    reg_help = "register name (R1, SR176, M17, ...) or reference; NAME:32 reads or writes 32 bits"
    width_help = "width in bits (default: 16 for a word register, 1 for a bit)"
    p = sub.add_parser("get")
    p.add_argument("reg", help=reg_help)
    p.add_argument("width", type=_int, nargs="?", help=width_help)
    p.add_argument("--signed", action="store_true", help="print the value as a signed number")
    p = sub.add_parser("set")
    p.add_argument("reg", help=reg_help)
    p.add_argument("value", type=_int, help="a value that fits the width, signed or unsigned")
    p.add_argument("width", type=_int, nargs="?", help=width_help)
    for name in ("download", "upload", "verify"):
        p = sub.add_parser(name)
        p.add_argument("type", type=_int)
        p.add_argument("file")
        if name == "upload":
            p.add_argument("--header", action="store_true", help="check word and size only")
        else:
            p.add_argument("--raw", action="store_true",
                           help="send the file as it is, also when it holds a stored block")
    p = sub.add_parser("datalog", help="build a data-log table from a JSON description and download it")
    p.add_argument("description")
    p.add_argument("--out", metavar="FILE", help="write the table's bytes to FILE instead")
    sub.add_parser("slots", help="the I/O slots' modules and states (the slot summary, SR64-SR112)")
    p = sub.add_parser("lock")
    p.add_argument("hold", type=_int, nargs="?")
    p.add_argument("packet", type=_int, nargs="?")
    sub.add_parser("unlock")
    sub.add_parser("negotiate").add_argument("size", type=_int)
    sub.add_parser("reset")
    p = sub.add_parser("datagram")
    p.add_argument("action", choices=("create", "delete", "read", "write"))
    p.add_argument("rest", nargs="*")
    p = sub.add_parser("fxp", help="files on the controller's drives")
    p.add_argument("action", choices=("ls", "get", "put", "mkdir", "cd", "cdup", "rmdir", "rm", "mv",
                                      "send"))
    p.add_argument("rest", nargs="*")
    p = sub.add_parser("cal", help="calibration request to an I/O slot (command 23); prints the answer")
    p.add_argument("slot", type=_int)
    p.add_argument("request", nargs="+", help="request bytes in hex: sub-command, then its data")
    p = sub.add_parser("raw")
    p.add_argument("hex", nargs="+")
    p.add_argument("--wait", type=float, default=1.0, help="longest wait for the reply")
    p.add_argument("--quiet", type=float, default=None,
                   help="stop after this many seconds without a byte")
    sub.add_parser("ref").add_argument("reg")
    args = parser.parse_args(argv)

    try:
        if args.command == "ref":
            ref = reference(args.reg)
            print("%d 0x%X" % (ref, ref))
            return 0
        if args.command == "datalog" and args.out:
            return _run(None, args)
        client = _connect(args)
        try:
            return _run(client, args)
        except NoReply as e:
            raise _silent_node(client, args, e) from None
        finally:
            client.close()
    except (ProgError, ValueError, OSError) as e:
        lines = str(e).splitlines() or [type(e).__name__]
        hint = _refusal_hint(args, e)
        if hint:
            lines.append(hint)
        print("plcprog: " + "\n  ".join(lines), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
