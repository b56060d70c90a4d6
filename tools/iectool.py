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


def main(argv=None):
    p = argparse.ArgumentParser(description="IEC programming tool client")
    p.add_argument("--tcp", help="HOST[:PORT] of the tool server")
    p.add_argument("--serial", help="serial programming link")
    p.add_argument("--timeout", type=float, default=5.0)
    sub = p.add_subparsers(dest="command", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--to", default="255.255.255.255")
    d.add_argument("--port", type=int, default=DISCOVERY_PORT)
    for name in ("download", "change"):
        c = sub.add_parser(name)
        c.add_argument("file")
        c.add_argument("--name", default="t5")
    s = sub.add_parser("start")
    s.add_argument("--cold", action="store_true")
    s.add_argument("--pause", action="store_true")
    for name in ("stop", "hotstart", "caps", "handback"):
        sub.add_parser(name)
    put = sub.add_parser("put")
    put.add_argument("local")
    put.add_argument("remote")
    get = sub.add_parser("get")
    get.add_argument("remote")
    get.add_argument("local")
    rm = sub.add_parser("delete")
    rm.add_argument("remote")
    a = p.parse_args(argv)

    if a.command == "discover":
        for address, (tcp, events, kind) in discover(a.to, a.port, a.timeout):
            print(f"{address} tcp {tcp} events {events} {kind}")
        return 0
    if a.tcp:
        host, _, port = a.tcp.partition(":")
        client = Client.tcp(host, int(port or TOOL_PORT), a.timeout)
    elif a.serial:
        client = Client.serial(a.serial, a.timeout)
    else:
        p.error("--tcp or --serial is needed")
    try:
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


if __name__ == "__main__":
    sys.exit(main())
