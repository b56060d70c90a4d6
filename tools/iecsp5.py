#!/usr/bin/env python3
"""SP5 master on a serial line (a file descriptor or a device path): addressed frames with their
CRC, the data link's sequence numbers and retries, the transport's 240-byte fragments, and the
file transfer (commands 1-6, with resumed transfers).

Frame: "SP5", head (u16 address, kind, sequence, message, fragment, u16 length; big-endian),
data, CRC-16 (reflected 0xA001, initial 0xFFFF) of head and data high byte first, "]".

    iecsp5.py PATH ADDRESS get REMOTE LOCAL [--password P]
    iecsp5.py PATH ADDRESS put LOCAL REMOTE [--password P]
"""

import argparse
import os
import select
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iectool import crc16, crc32  # noqa: E402

FRAGMENT = 240
DATA_MAX = 1024
BLOCK = 1000
LAST = 0x80
ERRORS = {1: "wrong password", 2: "command not served or wrong state", 3: "out of range", 4: "file error"}


class Sp5Error(Exception):
    pass


class Refused(Sp5Error):
    def __init__(self, command, error):
        super().__init__("command %d: %s" % (command, ERRORS.get(error, error)))
        self.command, self.error = command, error


def head(address, kind, seq, msg, frag, length):
    return struct.pack(">HcBBBH", address, kind.encode() if isinstance(kind, str) else kind, seq, msg, frag, length)


def frame(address, kind, seq, msg, frag, data=b"", crc=None):
    h = head(address, kind, seq, msg, frag, len(data))
    c = crc16(h + data) if crc is None else crc
    return b"SP5" + h + data + struct.pack(">H", c) + b"]"


class Line:
    """The raw byte line with bounded reads."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

    def read_frame(self, timeout):
        """(head tuple, data, crc good) of the next frame, None when none came in time."""
        end = time.monotonic() + timeout
        while True:
            at = self.pending.find(b"SP5")
            if at >= 0 and len(self.pending) >= at + 11:
                address, kind, seq, msg, frag, length = struct.unpack(">HcBBBH", self.pending[at + 3:at + 11])
                total = 14 + length
                if length <= DATA_MAX and len(self.pending) >= at + total:
                    f = self.pending[at:at + total]
                    self.pending = self.pending[at + total:]
                    if f[-1:] != b"]":
                        continue
                    data = f[11:11 + length]
                    good = crc16(f[3:11] + data) == struct.unpack(">H", f[11 + length:13 + length])[0]
                    return (address, kind.decode("latin-1"), seq, msg, frag, length), data, good
                if length > DATA_MAX:
                    self.pending = self.pending[at + 3:]
                    continue
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    self.pending += os.read(self.fd, 4096)
                except BlockingIOError:
                    pass

    def drain(self):
        self.pending = b""
        while select.select([self.fd], [], [], 0)[0]:
            try:
                if not os.read(self.fd, 4096):
                    break
            except (BlockingIOError, OSError):
                break


class Master:
    def __init__(self, fd, address, timeout=2.0, retries=3, s_mode=True, password=""):
        self.line = Line(fd)
        self.address = address
        self.timeout, self.retries, self.s_mode = timeout, retries, s_mode
        self.password = password.encode("latin-1")[:8].ljust(8, b"\0")
        self.seq = 0
        self.msg = 0

    # --- data link ---

    def next_seq(self):
        self.seq = 1 if self.seq >= 255 else self.seq + 1
        return self.seq

    def exchange(self, kind, msg, frag, data=b"", seq=None):
        """One request and its answer: (head, data). Resends on a bad CRC, '?' or time-out."""
        seq = self.next_seq() if seq is None else seq
        raw = frame(self.address, kind, seq, msg, frag, data)
        for _ in range(self.retries + 1):
            self.line.write(raw)
            end = time.monotonic() + self.timeout
            while True:
                got = self.line.read_frame(max(0.0, end - time.monotonic()))
                if got is None:
                    break
                h, d, good = got
                if h[0] != self.address or h[2] != seq:
                    continue
                if not good or h[1] == "?":
                    break
                return h, d
        raise Sp5Error("no answer to the %s request" % kind)

    # --- transport ---

    def next_msg(self):
        self.msg = 1 if self.msg >= 255 else self.msg + 1
        return self.msg

    def request(self, message):
        """A whole message and its whole answer."""
        if not 1 <= len(message) <= DATA_MAX:
            raise ValueError("message of 1 to 1024 bytes")
        msg = self.next_msg()
        kind = "S" if self.s_mode else "Q"
        if self.s_mode and len(message) >= FRAGMENT:
            pieces = [message[k:k + FRAGMENT] for k in range(0, len(message), FRAGMENT)]
            for n, piece in enumerate(pieces, 1):
                frag = n | (LAST if n == len(pieces) else 0)
                h, d = self.exchange(kind, msg, frag, piece)
                self.check_answer(h, msg)
                if n < len(pieces) and d:
                    raise Sp5Error("data in the answer to a request fragment")
        else:
            h, d = self.exchange(kind, msg, 0, message)
            self.check_answer(h, msg)
        answer = d
        frag = h[4]
        while frag & 0x7F and not frag & LAST:
            h, d = self.exchange("N", msg, (frag & 0x7F) + 1)
            self.check_answer(h, msg)
            answer += d
            frag = h[4]
        return answer

    @staticmethod
    def check_answer(h, msg):
        if h[1] == "p":
            raise Sp5Error("transport refusal")
        if h[1] != "A" or h[3] != msg:
            raise Sp5Error("unexpected answer %r" % (h,))

    # --- file transfer ---

    def ft(self, command, name=None, fields=b""):
        m = b"F5" + bytes([command]) + self.password
        if name is not None:
            raw = name.encode("latin-1")
            m += bytes([len(raw)]) + raw
        a = self.request(m + fields)
        if len(a) < 4 or a[:2] != b"F5" or a[2] != command:
            raise Sp5Error("bad file-transfer answer %r" % a[:16])
        if a[3]:
            raise Refused(command, a[3])
        return a

    def prepare_read(self, remote, have=0):
        a = self.ft(1, remote, struct.pack(">I", have))
        return struct.unpack(">II", a[4:12])

    def prepare_write(self, remote):
        a = self.ft(2, remote)
        return struct.unpack(">II", a[4:12])

    def end_read(self, remote):
        self.ft(3, remote)

    def end_write(self, remote, size, crc):
        a = self.ft(4, remote, struct.pack(">II", size, crc))
        return struct.unpack(">II", a[4:12])

    def read_block(self, offset, length):
        a = self.ft(5, None, struct.pack(">IH", offset, length))
        at, n = struct.unpack(">IH", a[4:10])
        if at != offset or len(a) != 10 + n:
            raise Sp5Error("bad read answer")
        return a[10:]

    def write_block(self, offset, data):
        self.ft(6, None, struct.pack(">IH", offset, len(data)) + data)

    def get(self, remote, local):
        """Receives a file, keeping a local copy that matches the start of the remote one.
        The number of bytes moved."""
        have = os.path.getsize(local) if os.path.exists(local) else 0
        size, crc = self.prepare_read(remote, have)
        with open(local, "ab") as f:
            pass
        with open(local, "rb") as f:
            mine = f.read()
        offset = have if have <= size and crc32(mine) == crc else 0
        moved = 0
        with open(local, "r+b" if offset else "wb") as f:
            f.truncate(offset)
            f.seek(offset)
            while offset < size:
                data = self.read_block(offset, min(BLOCK, size - offset))
                if not data:
                    raise Sp5Error("empty block before the end")
                f.write(data)
                offset += len(data)
                moved += len(data)
        self.end_read(remote)
        return moved

    def put(self, local, remote):
        """Sends a file, going on from the slave's partial copy when it matches. Bytes moved."""
        with open(local, "rb") as f:
            data = f.read()
        partial, crc = self.prepare_write(remote)
        offset = partial if 0 < partial <= len(data) and crc32(data[:partial]) == crc else 0
        moved = 0
        if offset == 0:
            self.write_block(0, data[:BLOCK])
            offset = moved = min(BLOCK, len(data))
        while offset < len(data):
            piece = data[offset:offset + BLOCK]
            self.write_block(offset, piece)
            offset += len(piece)
            moved += len(piece)
        self.end_write(remote, len(data), crc32(data))
        return moved


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("path")
    p.add_argument("address", type=lambda s: int(s, 0))
    p.add_argument("--password", default="")
    sub = p.add_subparsers(dest="command", required=True)
    g = sub.add_parser("get")
    g.add_argument("remote")
    g.add_argument("local")
    u = sub.add_parser("put")
    u.add_argument("local")
    u.add_argument("remote")
    a = p.parse_args(argv)
    import termios
    import tty
    fd = os.open(a.path, os.O_RDWR | os.O_NOCTTY)
    try:
        if os.isatty(fd):
            tty.setraw(fd, termios.TCSANOW)
        m = Master(fd, a.address, password=a.password)
        n = m.get(a.remote, a.local) if a.command == "get" else m.put(a.local, a.remote)
        print("%d bytes" % n)
    except Sp5Error as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
