#!/usr/bin/env python3
"""An SRTP client for the controller's SRTP server (TCP port 18245).

Every message is a 56-byte header (little-endian) and its data: byte 0 the type (0 connection
request, 2 service request, 8 logon request; replies 1 connection reply, 3 reply, 5 error reply),
bytes 2-3 a sequence number the reply echoes, bytes 4-7 the number of data bytes after the
header, byte 9 = 1 (the service fields at bytes 42-47: u8 service code, u8 segment selector or
level or mode, u16 element index from 0, u16 element count), byte 31 for writes how the data
travels (0x80 after the header, 0xC0 in the header from byte 48). Replies: byte 31 0xD4
acknowledged (up to 6 bytes of read data at 44-49), 0x94 acknowledged with data after the header
(its length also at bytes 42-43), 0xD1 refused (bytes 42-43 = 5, 0xF4); byte 51 the privilege
level of the connection, bytes 54-55 0 in run mode, 0x2000 otherwise.

Segments and their element units: %R 8 (words), %AI 10, %AQ 12 (words), %I 16 / 70,
%Q 18 / 72, %T 20 / 74, %M 22 / 76 (bytes / bits).

Command line:
    srtpclient.py HOST read SEGMENT INDEX COUNT [--bits]     (index from 0)
    srtpclient.py HOST write SEGMENT INDEX VALUE... [--level N] [--bits]
    srtpclient.py HOST status | ident | features
"""

import argparse
import json
import socket
import struct
import sys

PORT = 18245
HEADER = 56
WINDOW = 1444
MAX_DATA = WINDOW - HEADER

CONNECT, SERVICE, LOGON = 0, 2, 8
CONNECT_REPLY, REPLY, ERROR = 1, 3, 5
ACK, ACK_DATA, REFUSED = 0xD4, 0x94, 0xD1

SHORT_STATUS, LONG_STATUS, READ, WRITE, PRIVILEGE, IDENT, LOGON_SERVICE, FEATURES = 0, 1, 4, 7, 33, 67, 79, 97

# segment: (selector for bytes or words, selector for bits or None, bits per byte/word element)
SEGMENTS = {"R": (8, None, 16), "AI": (10, None, 16), "AQ": (12, None, 16), "I": (16, 70, 8),
            "Q": (18, 72, 8), "T": (20, 74, 8), "M": (22, 76, 8)}


class SrtpError(Exception):
    """An error reply (type 5) or a refusal (0xD1)."""

    def __init__(self, reply, what):
        super().__init__(what)
        self.reply = reply


class Reply:
    def __init__(self, raw):
        self.raw = raw
        self.type = raw[0]
        self.seq = struct.unpack_from("<H", raw, 2)[0]
        self.length = struct.unpack_from("<I", raw, 4)[0]
        self.code = raw[31]
        self.privilege = raw[51]
        self.status = struct.unpack_from("<H", raw, 54)[0]
        self.data = raw[HEADER:]

    @property
    def refused(self):
        return self.type == REPLY and self.code == REFUSED


def header(kind, seq, length=0, code=0, selector=0, index=0, count=0, how=0, in_header=b""):
    h = bytearray(HEADER)
    h[0] = kind
    struct.pack_into("<HI", h, 2, seq & 0xFFFF, length)
    h[9] = 1
    h[31] = how
    struct.pack_into("<BBHH", h, 42, code, selector, index, count)
    h[48:48 + len(in_header)] = in_header
    return bytes(h)


class Client:
    def __init__(self, host=None, port=PORT, timeout=5.0, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout)
        self.sock.settimeout(timeout)
        self.seq = 0
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _next_seq(self):
        self.seq = (self.seq + 1) & 0xFFFF
        return self.seq

    def receive(self):
        """The next whole reply."""
        while True:
            if len(self.buf) >= HEADER:
                n = HEADER + struct.unpack_from("<I", self.buf, 4)[0]
                if len(self.buf) >= n:
                    raw, self.buf = self.buf[:n], self.buf[n:]
                    return Reply(raw)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buf += chunk

    def transact(self, message, check=True):
        self.sock.sendall(message)
        r = self.receive()
        if check and r.type == ERROR:
            raise SrtpError(r, "error reply to sequence %d" % r.seq)
        if check and r.refused:
            raise SrtpError(r, "refused (%d, 0x%02X)" % (r.raw[42], r.raw[43]))
        return r

    def connect(self):
        r = self.transact(header(CONNECT, self._next_seq()))
        if r.type != CONNECT_REPLY:
            raise SrtpError(r, "no connection reply")
        return r

    def service(self, code, selector=0, index=0, count=0, check=True):
        return self.transact(header(SERVICE, self._next_seq(), 0, code, selector, index, count), check)

    def logon(self, mode=1):
        return self.service(LOGON_SERVICE, mode)

    def set_privilege(self, level):
        return self.service(PRIVILEGE, level).privilege

    @staticmethod
    def selector(segment, bits=False):
        byte_sel, bit_sel, _ = SEGMENTS[segment]
        if bits and bit_sel is None:
            raise ValueError("%%%s has no bit access" % segment)
        return bit_sel if bits else byte_sel

    def read(self, segment, index, count, bits=False):
        """Raw bytes of `count` elements from `index`: words, bytes or bits (packed from bit 0)."""
        sel = self.selector(segment, bits)
        r = self.service(READ, sel, index, count)
        unit = 1 if bits else SEGMENTS[segment][2]
        n = (count * unit + 7) // 8
        return r.data[:n] if r.code == ACK_DATA else r.raw[44:44 + n]

    def read_words(self, segment, index, count):
        return list(struct.unpack("<%dH" % count, self.read(segment, index, count)))

    def write(self, segment, index, data, count, bits=False, check=True):
        """Writes `count` elements from the bytes `data`, after the header or in it."""
        sel = self.selector(segment, bits)
        data = bytes(data)
        seq = self._next_seq()
        msg = header(SERVICE, seq, len(data), WRITE, sel, index, count, 0x80) + data
        if len(msg) <= WINDOW:
            return self.transact(msg, check)
        self.sock.sendall(msg[:WINDOW])
        for at in range(WINDOW, len(msg), WINDOW):
            self.sock.sendall(msg[at:at + WINDOW])
        r = self.receive()
        if check and (r.type == ERROR or r.refused):
            raise SrtpError(r, "write refused")
        return r

    def write_in_header(self, segment, index, data, count, bits=False, check=True):
        sel = self.selector(segment, bits)
        return self.transact(header(SERVICE, self._next_seq(), 0, WRITE, sel, index, count, 0xC0, bytes(data)),
                             check)

    def write_words(self, segment, index, values, check=True):
        return self.write(segment, index, struct.pack("<%dH" % len(values), *values), len(values), check=check)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("host")
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--level", type=int, help="privilege level to ask for first")
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("read")
    r.add_argument("segment", choices=sorted(SEGMENTS))
    r.add_argument("index", type=int)
    r.add_argument("count", type=int)
    r.add_argument("--bits", action="store_true")
    w = sub.add_parser("write")
    w.add_argument("segment", choices=sorted(SEGMENTS))
    w.add_argument("index", type=int)
    w.add_argument("values", type=lambda s: int(s, 0), nargs="+")
    w.add_argument("--bits", action="store_true")
    for name in ("status", "ident", "features"):
        sub.add_parser(name)
    a = ap.parse_args(argv)
    try:
        with Client(a.host, a.port) as c:
            c.connect()
            if a.level is not None:
                c.set_privilege(a.level)
            if a.cmd == "read":
                data = c.read(a.segment, a.index, a.count, a.bits)
                unit = 1 if a.bits else SEGMENTS[a.segment][2]
                if unit == 16:
                    out = list(struct.unpack("<%dH" % a.count, data))
                elif unit == 8:
                    out = list(data)
                else:
                    out = [data[k // 8] >> (k % 8) & 1 for k in range(a.count)]
                print(json.dumps(out))
            elif a.cmd == "write":
                unit = 1 if a.bits else SEGMENTS[a.segment][2]
                if unit == 16:
                    data = struct.pack("<%dH" % len(a.values), *a.values)
                elif unit == 8:
                    data = bytes(a.values)
                else:
                    packed = bytearray((len(a.values) + 7) // 8)
                    for k, v in enumerate(a.values):
                        packed[k // 8] |= (v & 1) << (k % 8)
                    data = bytes(packed)
                c.write(a.segment, a.index, data, len(a.values), a.bits)
            else:
                code = {"status": LONG_STATUS, "ident": IDENT, "features": FEATURES}[a.cmd]
                rep = c.service(code)
                print(json.dumps({"data": rep.data.hex(), "privilege": rep.privilege, "status": rep.status}))
    except (SrtpError, OSError) as e:
        print("srtpclient: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
