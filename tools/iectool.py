#!/usr/bin/python3
"""IEC programming tool client: finds the controller's IEC runtime by UDP discovery, speaks the
tool protocol's "T5" frames over TCP (port 1100) or over the serial programming link (each frame
closed by a CRC-16, high byte first), downloads, starts, stops, hot-starts and changes
applications, moves files with their 32-bit CRC checked and hands the link back.

Frames (numbers big-endian): 'T','5', u16 L = bytes after this head, u8 code, L - 1 data bytes.
The runtime answers every question with one frame; most answer a return code (u16, 0 = done).

Command line:
  iectool.py discover [--to ADDRESS] [--port 11173]
  iectool.py (--tcp HOST[:PORT] | --serial PATH) COMMAND ...
     download FILE.cod [--name NAME] | start [--cold] [--pause] | stop | hotstart | change FILE.cod
     put LOCAL REMOTE | get REMOTE LOCAL | delete REMOTE | caps | handback
     read NAME... | write NAME=VALUE... | subscribe NAME[:RISE:FALL]... [--for SECONDS]
     events [--mask 0x0F] [--for SECONDS]            (every command that reads or changes
     the runtime takes [--password N]: the running application's password, sent by a VM connect
     first; subscribe and events print one line per event)

Variables are named by the application's published variables (the runtime's variable
descriptions); read and write go through VM requests (kind 2 read objects, kind 3 execute),
subscribe registers change events (kind 4) for this tool's own place on the event server
(TCP 9000), whose frames it acknowledges.
"""

import argparse
import os
import select
import socket
import struct
import sys
import termios
import time

DISCOVERY_PORT = 11173
TOOL_PORT = 1100
FRAME_MAX = 1024          # bytes after the 4-byte head
HAND_BACK = b"HR\x00\x00"  # a frame beginning "HR" returns the link to the controller's protocol

# Question codes.
VM_REQUEST, LOAD_FIRST, LOAD_NEXT, LOAD_END, STOP, START, HOT_START, CHANGE = 1, 2, 3, 4, 5, 6, 7, 8
MODBUS_SERIAL, MODBUS_TCP, FILE_TRANSFER, CAPABILITY = 16, 17, 19, 21
# Downloaded block kinds.
KIND_CODE, KIND_CHANGE = 1, 3
# File transfer sub-codes.
FT_OPEN_WRITE, FT_WRITE, FT_CLOSE_WRITE, FT_OPEN_READ, FT_READ, FT_CLOSE_READ = 1, 2, 3, 4, 5, 6
FT_DELETE = 10
FT_READ_PIECE = 800


class ToolError(Exception):
    pass


class Refused(ToolError):
    """The runtime answered a question with a non-zero return code or file error."""

    def __init__(self, what, code):
        super().__init__(f"{what}: error {code}")
        self.code = code


def reflected_crc(data, crc, poly):
    """A reflected CRC without final inversion, bit by bit."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc


def crc16(data, crc=0xFFFF):
    """CRC-16, reflected polynomial 0xA001, no final inversion."""
    return reflected_crc(data, crc, 0xA001)


def crc32(data, crc=0xFFFFFFFF):
    """The file transfer's CRC: reflected polynomial 0xA000A001, no final inversion."""
    return reflected_crc(data, crc, 0xA000A001)


def frame(code, data=b""):
    data = bytes(data)
    if len(data) + 1 > FRAME_MAX:
        raise ToolError("frame too long")
    return b"T5" + struct.pack(">HB", len(data) + 1, code) + data


def parse_discovery(text):
    """"disc:1100,9000,T5" -> (1100, 9000, "T5")."""
    if not text.startswith("disc:"):
        raise ToolError(f"not a discovery answer: {text!r}")
    tcp, events, kind = text[5:].split(",")
    return int(tcp), int(events), kind


def discover(to="255.255.255.255", port=DISCOVERY_PORT, timeout=2.0, sock=None):
    """Sends "disc" and returns [(address, (tcp port, event port, kind))] of every answer."""
    own = sock is None
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.sendto(b"disc", (to, port))
        found = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([s], [], [], left)[0]:
                return found
            data, sender = s.recvfrom(256)
            found.append((sender[0], parse_discovery(data.decode("ascii", "replace"))))
            if to != "255.255.255.255" and not to.endswith(".255"):
                return found
    finally:
        if own:
            s.close()


class TcpLink:
    """A TCP connection to the tool server; `sock` may be a socket made elsewhere (a test's
    namespace), connected here."""

    def __init__(self, host, port=TOOL_PORT, timeout=5.0, sock=None):
        self.timeout = timeout
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))

    def close(self):
        self.sock.close()

    def send(self, raw):
        self.sock.sendall(raw)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except socket.timeout:
                raise ToolError("no answer") from None
            if not chunk:
                raise ToolError("connection closed")
            out += chunk
        return out

    def receive(self):
        head = self._exact(4)
        if head[:2] != b"T5":
            raise ToolError(f"not a tool frame: {head.hex()}")
        (length,) = struct.unpack(">H", head[2:])
        return head + self._exact(length)

    def closed_by_peer(self, timeout=5.0):
        """True when the runtime closed (or reset) the connection within the time."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class SerialLink:
    """The serial programming link (a device or pseudo-terminal, raw 8N1)."""

    def __init__(self, path, timeout=5.0):
        self.timeout = timeout
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        a = termios.tcgetattr(self.fd)
        a[0] = a[1] = a[3] = 0
        a[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        a[4] = a[5] = termios.B9600
        a[6][termios.VMIN] = a[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, a)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def send(self, raw, crc=True):
        data = bytes(raw)
        if crc:
            data += struct.pack(">H", crc16(data))
        while data:
            select.select([], [self.fd], [], self.timeout)
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                continue

    def _exact(self, n):
        out = b""
        deadline = time.monotonic() + self.timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise ToolError("no answer")
            try:
                out += os.read(self.fd, n - len(out))
            except BlockingIOError:
                pass
        return out

    def receive(self):
        head = self._exact(4)
        if head[:2] != b"T5":
            raise ToolError(f"not a tool frame: {head.hex()}")
        (length,) = struct.unpack(">H", head[2:])
        body = self._exact(length + 2)
        raw, crc = head + body[:-2], struct.unpack(">H", body[-2:])[0]
        if crc16(raw) != crc:
            raise ToolError("answer CRC error")
        return raw

    def read_available(self, timeout=0.5):
        out = b""
        while select.select([self.fd], [], [], timeout)[0]:
            try:
                out += os.read(self.fd, 4096)
            except BlockingIOError:
                break
        return out


class Client:
    """Questions and answers over one link."""

    def __init__(self, link):
        self.link = link

    @classmethod
    def tcp(cls, host, port=TOOL_PORT, timeout=5.0, sock=None):
        return cls(TcpLink(host, port, timeout, sock))

    @classmethod
    def serial(cls, path, timeout=5.0):
        return cls(SerialLink(path, timeout))

    def close(self):
        self.link.close()

    def ask(self, code, data=b""):
        """The answer frame's code and the bytes after it."""
        self.link.send(frame(code, data))
        raw = self.link.receive()
        return raw[4], raw[5:]

    def rc(self, code, data=b"", what=None):
        got, payload = self.ask(code, data)
        if got != code or len(payload) != 2:
            raise ToolError(f"unexpected answer to {code}: {got} {payload.hex()}")
        (rc,) = struct.unpack(">H", payload)
        if rc and what:
            raise Refused(what, rc)
        return rc

    # --- applications ----------------------------------------------------------------------

    @staticmethod
    def _load_data(kind, name, chunk):
        return struct.pack(">BI", kind, len(chunk)) + name.encode() + b"\0" + bytes(chunk)

    def download(self, code, name="t5", kind=KIND_CODE):
        """Sends a code file: question 2 starts the stored file anew, each question 3 appends a
        chunk, question 4 ends it; returns the end's return code. A code block (kind 1) is
        started by the runtime when the download ends."""
        room = FRAME_MAX - 1 - 5 - len(name.encode()) - 1
        self.rc(LOAD_FIRST, self._load_data(kind, name, b""), "download")
        for i in range(0, len(code), room):
            self.rc(LOAD_NEXT, self._load_data(kind, name, code[i:i + room]), "download")
        return self.rc(LOAD_END, self._load_data(kind, name, b""))

    def _start_data(self, name, warm=True, pause=False):
        return bytes([1 if warm else 0, 1 if pause else 0]) + name.encode() + b"\0"

    def start(self, name="t5", warm=True, pause=False):
        return self.rc(START, self._start_data(name, warm, pause))

    def stop(self, name="t5"):
        return self.rc(STOP, self._start_data(name))

    def hot_start(self, name="t5", pause=False):
        return self.rc(HOT_START, self._start_data(name, True, pause))

    def change(self, code, name="t5"):
        """Downloads the changed code (kind 3) and applies it on line; the change's return code."""
        self.download(code, name, KIND_CHANGE)
        return self.rc(CHANGE, self._start_data(name))

    def capability(self, value=1):
        return self.rc(CAPABILITY, struct.pack(">HII", value, 0, 0))

    def vm_request(self, kind, data=b"", ident=1):
        """(status, answer data) of a VM request."""
        got, payload = self.ask(VM_REQUEST, struct.pack(">BBH", ident, kind, len(data)) + bytes(data))
        if got != VM_REQUEST or len(payload) < 4 or payload[0] != ident:
            raise ToolError(f"unexpected VM answer: {got} {payload.hex()}")
        (length,) = struct.unpack(">H", payload[2:4])
        return payload[1], payload[4:4 + length]

    # --- files ------------------------------------------------------------------------------

    def file_question(self, sub, data=b""):
        """(error, answer data) of a file-transfer question."""
        got, payload = self.ask(FILE_TRANSFER, bytes([sub]) + bytes(data))
        if got != FILE_TRANSFER or len(payload) < 3 or payload[2] != sub:
            raise ToolError(f"unexpected file answer: {got} {payload.hex()}")
        return struct.unpack(">H", payload[:2])[0], payload[3:]

    def _file_ok(self, sub, data=b"", what="file"):
        error, answer = self.file_question(sub, data)
        if error:
            raise Refused(what, error)
        return answer

    def put(self, remote, content, piece=FRAME_MAX - 8):
        """Writes a file; checks the CRC the runtime answers at the close."""
        content = bytes(content)
        self._file_ok(FT_OPEN_WRITE, struct.pack(">I", len(content)) + remote.encode() + b"\0", "open for writing")
        for i in range(0, len(content), piece):
            chunk = content[i:i + piece]
            self._file_ok(FT_WRITE, struct.pack(">H", len(chunk)) + chunk, "write")
        answer = self._file_ok(FT_CLOSE_WRITE, b"", "close")
        (crc,) = struct.unpack(">I", answer[:4])
        if crc != crc32(content):
            raise ToolError(f"file CRC {crc:08x}, sent {crc32(content):08x}")

    def get(self, remote):
        """Reads a file; checks its size and the CRC the runtime answers at the close."""
        size = struct.unpack(">I", self._file_ok(FT_OPEN_READ, remote.encode() + b"\0", "open for reading")[:4])[0]
        content = b""
        while True:
            answer = self._file_ok(FT_READ, b"", "read")
            (n,) = struct.unpack(">H", answer[:2])
            if n == 0:
                break
            content += answer[2:2 + n]
        (crc,) = struct.unpack(">I", self._file_ok(FT_CLOSE_READ, b"", "close")[:4])
        if crc != crc32(content) or len(content) != size:
            raise ToolError(f"file CRC {crc:08x} for {len(content)} of {size} bytes, read {crc32(content):08x}")
        return content

    def delete(self, remote):
        self._file_ok(FT_DELETE, remote.encode() + b"\0", "delete")

    def hand_back(self):
        """Returns the programming link to the controller's own protocol (no answer comes)."""
        if isinstance(self.link, SerialLink):
            self.link.send(HAND_BACK, crc=False)
        else:
            self.link.send(HAND_BACK)


# --- VM requests: variables -------------------------------------------------------------

VM_CONNECT, VM_READ_OBJECTS, VM_EXECUTE, VM_SUBSCRIBE, VM_UNSUBSCRIBE = 1, 2, 3, 4, 5
TYPE_NAMES = {1: "BOOL", 2: "DINT", 3: "REAL", 4: "TIME", 5: "STRING", 10: "SINT", 11: "INT", 12: "LINT",
              13: "LREAL", 14: "USINT", 15: "UINT", 16: "UDINT", 17: "ULINT"}
TYPE_CODES = {v: k for k, v in TYPE_NAMES.items()}
# Type code -> (read-object kind, value bytes, struct format of the big-endian value).
VALUE_FORMAT = {1: (9, 1, ">B"), 10: (9, 1, ">b"), 14: (9, 1, ">B"), 11: (10, 2, ">h"), 15: (10, 2, ">H"),
                2: (11, 4, ">i"), 3: (11, 4, ">f"), 16: (11, 4, ">I"), 12: (12, 8, ">q"), 13: (12, 8, ">d"),
                17: (12, 8, ">Q"), 4: (13, 4, ">I"), 5: (14, 0, None)}


class Variable:
    def __init__(self, name, type_code, index, strlen=0, dim=1):
        self.name, self.type, self.index, self.strlen, self.dim = name, type_code, index, strlen, dim

    @property
    def type_name(self):
        return TYPE_NAMES.get(self.type & 0x7F, "?")


def parse_value(var, text):
    """A value of the variable's type from its text (TRUE/FALSE, numbers, T#..ms as milliseconds)."""
    t = var.type & 0x7F
    if t == 5:
        return text.encode("latin-1")
    if t == 1:
        return 1 if text.upper() in ("TRUE", "1") else 0
    if t in (3, 13):
        return float(text)
    if text.upper().startswith("T#"):
        return int(text[2:].rstrip("ms").rstrip("m"))
    return int(text, 0)


def format_value(var_type, value):
    t = var_type & 0x7F
    if t == 5:
        return '"%s"' % value.decode("latin-1")
    if t == 1:
        return "TRUE" if value else "FALSE"
    if t in (3, 13):
        return "%g" % value
    return str(value)


def decode_value(var_type, data):
    """(value, bytes used) of a big-endian value of the type; a STRING is its length and characters."""
    kind, width, fmt = VALUE_FORMAT[var_type & 0x7F]
    if width == 0:
        n = data[0]
        return bytes(data[1:1 + n]), 1 + n
    return struct.unpack(fmt, bytes(data[:width]))[0], width


def ldi_words(var, value):
    """The VM instruction that loads an immediate value into the variable, as 16-bit words."""
    t = var.type & 0x7F
    if t in (1, 10, 14):
        return [404, var.index, int(value) & 0xFF]
    if t in (11, 15):
        return [267, var.index, int(value) & 0xFFFF]
    if t in (2, 16, 3, 4):
        raw = struct.unpack(">I", struct.pack(">f", value))[0] if t == 3 else int(value) & 0xFFFFFFFF
        return [279 if t == 4 else 271, var.index, raw >> 16, raw & 0xFFFF]
    if t in (12, 13, 17):
        raw = struct.unpack(">Q", struct.pack(">d", value))[0] if t == 13 else int(value) & 0xFFFFFFFFFFFFFFFF
        return [316, var.index] + [(raw >> s) & 0xFFFF for s in (48, 32, 16, 0)]
    if t == 5:
        text = bytes(value)[:255]
        return [408, var.index, len(text)] + list(text)
    raise ToolError(f"{var.name}: type {var.type} cannot be written")


class VariableClient:
    """Reads, writes and subscribes variables over a tool client's VM requests."""

    def __init__(self, client, password=0):
        self.client = client
        status, data = client.vm_request(VM_CONNECT, struct.pack(">I", password))
        if status:
            raise Refused("connect", status)
        self.event_port = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else 9000
        self._vars = None

    def read_objects(self, items):
        """Raw answer items [(kind, index, bytes)] for the (kind, index) items asked."""
        data = bytes([len(items)]) + b"".join(struct.pack(">BH", k, i) for k, i in items)
        status, answer = self.client.vm_request(VM_READ_OBJECTS, data)
        if status:
            raise Refused("read objects", status)
        return answer

    def variables(self):
        """{name: Variable} of the application's published variables (complex ones left out)."""
        if self._vars is None:
            self._vars = {}
            index = 0
            while True:
                answer = self.read_objects([(28, index)])
                at, ended = 1, answer[0] == 0
                for _ in range(answer[0]):
                    index = struct.unpack(">H", answer[at + 1:at + 3])[0] + 1
                    desc = answer[at + 3:]
                    name_len = desc[10]
                    at += 3 + 12 + name_len
                    if not name_len:
                        ended = True
                        break
                    name = desc[11:11 + name_len].decode("latin-1")
                    code = struct.unpack(">H", desc[0:2])[0]
                    if (code & 0x7F) != 127:
                        idx, strlen, dim = struct.unpack(">HHH", desc[2:8])
                        self._vars[name] = Variable(name, code, idx, strlen, dim)
                if ended:
                    break
        return self._vars

    def variable(self, name):
        v = self.variables().get(name)
        if v is None:
            raise ToolError(f"no published variable {name}")
        return v

    def by_location(self, type_code, index):
        for v in self.variables().values():
            if v.type == type_code and v.index == index:
                return v
        return None

    def read(self, names):
        """{name: value}."""
        vars_ = [self.variable(n) for n in names]
        answer = self.read_objects([(VALUE_FORMAT[v.type & 0x7F][0], v.index) for v in vars_])
        out, at = {}, 1
        for v in vars_:
            at += 3 + 1  # head and lock byte
            value, used = decode_value(v.type, answer[at:])
            at += used + (1 if v.type & 0x7F == 5 else 0)
            out[v.name] = value
        return out

    def write(self, values):
        """{name: value}: queued for the VM's next cycle."""
        words = []
        for name, value in values.items():
            words += ldi_words(self.variable(name), value)
        status, _ = self.client.vm_request(VM_EXECUTE, struct.pack(">%dH" % len(words), *words))
        if status:
            raise Refused("write", status)

    def subscribe(self, place, items, kind=VM_SUBSCRIBE):
        """items: [(name, rise, fall)] (rise and fall None: no hysteresis) for event-server place
        1-8; [(name, registered)]."""
        data = bytes([len(items)])
        for name, rise, fall in items:
            v = self.variable(name)
            head = struct.pack(">BHH", v.type, v.index, place)
            if kind == VM_UNSUBSCRIBE:
                data += head
                continue
            if rise is None or v.type & 0x7F in (1, 5):
                data += head + b"\0"
                continue
            _, width, fmt = VALUE_FORMAT[v.type & 0x7F]
            data += head + bytes([width]) + struct.pack(fmt, rise) + struct.pack(fmt, fall)
        status, answer = self.client.vm_request(kind, data)
        if status:
            raise Refused("subscribe", status)
        if kind == VM_UNSUBSCRIBE:
            return []
        return [(name, answer[1 + 4 * k + 3] == 0) for k, (name, _, _) in enumerate(items)]

    def unsubscribe(self, place, names):
        self.subscribe(place, [(n, None, None) for n in names], VM_UNSUBSCRIBE)


# --- the event server --------------------------------------------------------------------

EVENT_CODE = 18
SYSTEM_EVENTS = {1: "lost in queue 1", 2: "lost in queue 2", 3: "lost in queue 3", 4: "lost in queue 4",
                 5: "application started", 6: "application stopped", 7: "application changed",
                 8: "change events opened", 9: "change events closed"}


class Event:
    def __init__(self, kind, ident, client, date, time_ms, data):
        self.kind, self.id, self.client, self.date, self.time, self.data = kind, ident, client, date, time_ms, data

    def change(self):
        """(event number, type code, index, value, complex-type offset, status bits) of a change
        event (kind 4); a long string's value is None here (its characters came just before)."""
        d = self.data
        number, type_code, index = struct.unpack(">HBH", d[:5])
        at = 5
        if type_code & 0x7F == 5:
            n = d[at]
            value = bytes(d[at + 1:at + 1 + n])
            at += 1 + n
        else:
            value, used = decode_value(type_code, d[at:])
            at += used
        offset = None
        if index == 0:
            offset = struct.unpack(">I", d[at:at + 4])[0]
            at += 4
        bits = struct.unpack(">II", d[at:at + 8]) if len(d) >= at + 8 else None
        return number, type_code, index, value, offset, bits


class EventClient:
    """One connection to the event server: reads its frames, acknowledges each with the
    subscription mask (0x01 system, 0x02 kind 2, 0x04 change, 0x08 text events)."""

    def __init__(self, host, port=9000, mask=0x0F, timeout=5.0, sock=None, limit=None):
        self.mask, self.limit, self.number = mask, limit, None
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self._long = b""

    def close(self):
        self.sock.close()

    def _exact(self, n):
        out = b""
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except socket.timeout:
                raise ToolError("no event frame") from None
            if not chunk:
                raise ToolError("event server closed the connection")
            out += chunk
        return out

    def frame(self, ack=True):
        """The next frame's events, acknowledged."""
        head = self._exact(4)
        if head[:2] != b"T5":
            raise ToolError(f"not an event frame: {head.hex()}")
        body = self._exact(struct.unpack(">H", head[2:])[0])
        if body[0] != EVENT_CODE:
            raise ToolError(f"event frame code {body[0]}")
        events, at = [], 2
        for _ in range(body[1]):
            kind, ident, n, client, date, ms = struct.unpack(">BBBBII", body[at:at + 12])
            events.append(Event(kind, ident, client, date, ms, body[at + 12:at + 12 + n]))
            at += 12 + n
            self.number = client
        if ack:
            self.acknowledge()
        return events

    def acknowledge(self, mask=None):
        if mask is not None:
            self.mask = mask
        if self.limit is None:
            self.sock.sendall(b"T5" + struct.pack(">HBBI", 6, EVENT_CODE, self.mask, 0))
        else:
            self.sock.sendall(b"T5" + struct.pack(">HBBII", 10, EVENT_CODE, self.mask, 0, self.limit))

    def start(self):
        """Takes the first (idle) frame, learns this connection's place number and subscribes."""
        self.frame()
        return self.number

    def events(self, seconds):
        """Events for a number of seconds (frames acknowledged as they come)."""
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                out += self.frame()
            except ToolError as e:
                if "no event frame" not in str(e):
                    raise
        return out


def describe_event(e, names=None):
    """One line for an event; `names(type, index)` gives a variable's name."""
    if e.kind == 1:
        text = SYSTEM_EVENTS.get(e.id, f"system event {e.id}")
        return text + (" " + e.data.decode("latin-1") if e.data else "")
    if e.kind == 8:
        return "idle" if e.id == 0 else "trace " + e.data.decode("latin-1", "replace")
    if e.kind == 132:
        return f"long string of {len(e.data)} characters"
    if e.kind == 4:
        number, type_code, index, value, offset, bits = e.change()
        name = names(type_code, index) if names else None
        where = name or (f"offset {offset}" if offset is not None else f"{TYPE_NAMES.get(type_code & 0x7F, '?')}#{index}")
        line = f"change {where} = {format_value(type_code, value)}"
        if e.id == 255:
            line += f" (event {number})"
        if bits:
            line += " status %08x%08x" % (bits[1], bits[0])
        return line
    return f"event kind {e.kind} id {e.id} {e.data.hex()}"


def main(argv=None):
    p = argparse.ArgumentParser(description="IEC programming tool client")
    p.add_argument("--tcp", help="HOST[:PORT] of the tool server")
    p.add_argument("--serial", help="serial programming link")
    p.add_argument("--timeout", type=float, default=5.0)
    sub = p.add_subparsers(dest="command", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--to", default="255.255.255.255")
    d.add_argument("--port", type=int, default=DISCOVERY_PORT)
    # Questions that change the runtime or its variables, and file reads, need the running
    # application's password when it has one.
    changing = {}
    for name in ("download", "change"):
        c = changing[name] = sub.add_parser(name)
        c.add_argument("file")
        c.add_argument("--name", default="t5")
    s = changing["start"] = sub.add_parser("start")
    s.add_argument("--cold", action="store_true")
    s.add_argument("--pause", action="store_true")
    for name in ("stop", "hotstart"):
        changing[name] = sub.add_parser(name)
    for name in ("caps", "handback"):
        sub.add_parser(name)
    put = changing["put"] = sub.add_parser("put")
    put.add_argument("local")
    put.add_argument("remote")
    get = changing["get"] = sub.add_parser("get")
    get.add_argument("remote")
    get.add_argument("local")
    rm = changing["delete"] = sub.add_parser("delete")
    rm.add_argument("remote")
    for name in ("read", "write", "subscribe"):
        changing[name] = sub.add_parser(name)
        changing[name].add_argument("items", nargs="+")
    for v in changing.values():
        v.add_argument("--password", type=lambda x: int(x, 0), default=0)
    changing["subscribe"].add_argument("--for", dest="seconds", type=float, default=10.0)
    ev = sub.add_parser("events")
    ev.add_argument("--mask", type=lambda x: int(x, 0), default=0x0F)
    ev.add_argument("--for", dest="seconds", type=float, default=10.0)
    a = p.parse_args(argv)

    if a.command == "discover":
        for address, (tcp, events, kind) in discover(a.to, a.port, a.timeout):
            print(f"{address} tcp {tcp} events {events} {kind}")
        return 0
    if a.command == "events":
        if not a.tcp:
            p.error("--tcp is needed")
        host = a.tcp.partition(":")[0]
        events = EventClient(host, 9000, a.mask, a.timeout)
        try:
            for e in events.events(a.seconds):
                print(describe_event(e), flush=True)
        except ToolError as e:
            print(f"iectool: {e}", file=sys.stderr)
            return 1
        finally:
            events.close()
        return 0
    if a.tcp:
        host, _, port = a.tcp.partition(":")
        client = Client.tcp(host, int(port or TOOL_PORT), a.timeout)
    elif a.serial:
        client = Client.serial(a.serial, a.timeout)
    else:
        p.error("--tcp or --serial is needed")
    try:
        if a.command in changing and a.command not in ("read", "write", "subscribe") and a.password:
            VariableClient(client, a.password)
        if a.command in ("download", "change"):
            with open(a.file, "rb") as f:
                code = f.read()
            rc = client.download(code, a.name) if a.command == "download" else client.change(code, a.name)
        elif a.command == "start":
            rc = client.start(warm=not a.cold, pause=a.pause)
        elif a.command == "stop":
            rc = client.stop()
        elif a.command == "hotstart":
            rc = client.hot_start()
        elif a.command == "caps":
            rc = client.capability()
        elif a.command == "handback":
            client.hand_back()
            rc = 0
        elif a.command in ("read", "write", "subscribe"):
            return variables_command(client, a, host if a.tcp else None)
        elif a.command == "put":
            with open(a.local, "rb") as f:
                client.put(a.remote, f.read())
            rc = 0
        elif a.command == "get":
            content = client.get(a.remote)
            with open(a.local, "wb") as f:
                f.write(content)
            rc = 0
        else:
            client.delete(a.remote)
            rc = 0
    except ToolError as e:
        print(f"iectool: {e}", file=sys.stderr)
        return 1
    finally:
        client.close()
    print(rc)
    return 0 if rc == 0 else 1


def variables_command(client, a, host):
    """read, write and subscribe from the command line."""
    vc = VariableClient(client, a.password)
    if a.command == "read":
        for name, value in vc.read(a.items).items():
            print(f"{name} = {format_value(vc.variable(name).type, value)}")
        return 0
    if a.command == "write":
        values = {}
        for item in a.items:
            name, _, text = item.partition("=")
            values[name] = parse_value(vc.variable(name), text)
        vc.write(values)
        return 0
    if host is None:
        raise ToolError("subscribe needs --tcp (the event server)")
    events = EventClient(host, vc.event_port, 0x0D, a.timeout)
    try:
        place = events.start()
        items = []
        for item in a.items:
            parts = item.split(":")
            v = vc.variable(parts[0])
            rise = parse_value(v, parts[1]) if len(parts) == 3 else None
            fall = parse_value(v, parts[2]) if len(parts) == 3 else None
            items.append((parts[0], rise, fall))
        for name, ok in vc.subscribe(place, items):
            if not ok:
                print(f"iectool: {name} refused", file=sys.stderr)

        def names(type_code, index):
            v = vc.by_location(type_code, index)
            return v.name if v else None

        for e in events.events(a.seconds):
            if e.kind != 8 or e.id != 0:
                print(describe_event(e, names), flush=True)
    finally:
        events.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
