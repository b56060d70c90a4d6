#!/usr/bin/env python3
"""Join the simulated CAN bus of a board root: watch and decode its frames, send global data and
heartbeats, inject error frames, or play a remote I/O module of either family.

The bus is a directory of Unix datagram sockets, one per station; a station hands each 16-byte
frame it sends to every other socket there. A frame is the SocketCAN one: u32 identifier with
the flags 0x80000000 (29-bit), 0x40000000 (remote request), 0x20000000 (error frame), u8 length
0-8, three bytes of which the last carries a length code 9-15 (the frame then has 8 bytes), and
8 data bytes. The bus directory is --bus, else $PLC_CAN_BUS, else ROOT/sim/can0.

Controllers' protocol: identifier = node id * 8 + frame type. Type 0 digital global data (words
0-3), 3 analog global data (words 0-31), both with length 0 as a heartbeat and as remote requests;
1 and 2 programming command request and response ([connection id, bytes]); 4 digital and 7
analog outputs to remote I/O (length 0 on type 4: the controller's heartbeat). Payload by length
code: even up to 8 -> code/2 words from word 0; 3, 5, 7 -> (code-1)/2 words from the word offset
in the last byte; 1 -> the offset only; 9-15 -> 4 words from word (code-8)*4. Words little-endian.

Commands:
    canbus.py watch [--count N] [--seconds S] [--raw]
    canbus.py send ID [BYTE...] [--eff] [--rtr]
    canbus.py send-global NODE OFFSET WORD... [--analog] [--compact]
    canbus.py heartbeat NODE [--every MS --count N]
    canbus.py error busoff|tx-passive|rx-passive|rx-overflow [--station NAME]
    canbus.py module NODE --family kovo --kind K [--revision R] [--inputs W,...]
    canbus.py module NODE --family sr [--revision R] [--inputs W,...]
watch --raw prints each frame as it is, "0x00000123 std data 3: 01 02 03" (ext for a 29-bit
identifier, remote for a remote request, error for an error frame); send puts one frame on the
bus: an 11-bit identifier, or 29-bit with --eff, a remote request with --rtr, up to 8 bytes.
A module prints what the controller sends it ("out digital 0 0x00f5", "out analog 4 0x0010",
"config group 0 ...", "parameter 1 0x0001 0x000a", "reset", "heartbeat") and takes lines on its
standard input: "in WORD VALUE" sets an input word, "quit" ends it. --seconds bounds every
command that listens.
"""

import argparse
import errno
import os
import select
import socket
import stat
import struct
import sys
import time

import boardroot

EFF, RTR, ERR = 0x80000000, 0x40000000, 0x20000000
ERR_CRTL, ERR_BUSOFF = 0x04, 0x40
CRTL = {"tx-passive": 0x20, "rx-passive": 0x10, "rx-overflow": 0x01, "busoff": 0x30}
FRAME = struct.Struct("<IBBBB8s")
TYPES = {0: "digital", 1: "request", 2: "response", 3: "analog", 4: "out-digital", 7: "out-analog"}


# ---- the bus ---------------------------------------------------------------------------------

class Station:
    """One socket in the bus directory. Frames a busy peer could not take wait for it."""

    def __init__(self, directory, name=None):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.dirfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        self.name = name or "tool-%d" % os.getpid()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            os.unlink(os.path.join(directory, self.name))
        except FileNotFoundError:
            pass
        self.sock.bind(self._path(self.name))
        self.sock.setblocking(False)
        self.backlog = {}

    def _path(self, name):
        # Through the directory's descriptor: a deep board root would not fit a socket address.
        return "/proc/self/fd/%d/%s" % (self.dirfd, name)

    def close(self):
        try:
            os.unlink(os.path.join(self.dir, self.name))
        except OSError:
            pass
        self.sock.close()
        os.close(self.dirfd)

    def peers(self):
        out = []
        for e in os.scandir(self.dir):
            if e.name != self.name and not e.name.startswith("."):
                try:
                    if stat.S_ISSOCK(e.stat(follow_symlinks=False).st_mode):
                        out.append(e.name)
                except OSError:
                    pass
        return out

    def _try(self, peer, raw):
        try:
            self.sock.sendto(raw, self._path(peer))
            return True
        except BlockingIOError:
            return False
        except OSError as e:
            if e.errno == errno.ECONNREFUSED:   # a station that left without tidying up
                try:
                    os.unlink(os.path.join(self.dir, peer))
                except OSError:
                    pass
            self.backlog.pop(peer, None)
            return True

    def flush(self):
        for peer, queue in list(self.backlog.items()):
            while queue and self._try(peer, queue[0]):
                queue.pop(0)

    def send_raw(self, raw, only=None):
        self.flush()
        for peer in ([only] if only else self.peers()):
            queue = self.backlog.setdefault(peer, [])
            if queue or not self._try(peer, raw):
                queue.append(raw)

    def send(self, can_id, data=b"", code=None, only=None):
        data = bytes(data)[:8]
        code = len(data) if code is None else code
        length, len8 = (8, code) if code > 8 else (code, 0)
        self.send_raw(FRAME.pack(can_id, length, 0, 0, len8, data.ljust(8, b"\0")), only)

    def receive(self, timeout):
        """(identifier, code, data) of the next frame, or None after the time-out."""
        self.flush()
        r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not r:
            return None
        raw = self.sock.recv(16)
        if len(raw) != 16:
            return None
        can_id, length, _, _, len8, data = FRAME.unpack(raw)
        code = len8 if length == 8 and 9 <= len8 <= 15 else length & 0x0F
        return can_id, code, data


def bus_directory(args):
    if args.bus:
        return args.bus
    if os.environ.get("PLC_CAN_BUS"):
        return os.environ["PLC_CAN_BUS"]
    return os.path.join(boardroot.board_root("canbus", args.root), "sim", "can0")


# ---- the protocol ----------------------------------------------------------------------------

def payload(code, data):
    """(first word, [words]) a data frame carries."""
    if code >= 9:
        first, n = (code - 8) * 4, 4
    elif code == 0:
        return 0, []
    elif code % 2 == 0:
        first, n = 0, code // 2
    else:
        first, n = data[code - 1], (code - 1) // 2
    return first, [struct.unpack_from("<H", data, 2 * i)[0] for i in range(n)]


def frames_for(offset, words, compact=False):
    """The (code, data) frames of a word series as a controller sends it."""
    out = []
    b, d = offset, list(words)
    while d:
        if compact and b % 4 == 0 and len(d) % 4 == 0:
            n, code = 4, 8 + b // 4
        elif b == 0:
            n = min(len(d), 4)
            code = 8 if len(d) >= 4 else 2 * len(d)
        else:
            n = min(len(d), 3)
            code = 7 if len(d) >= 3 else 2 * len(d) + 1
        data = b"".join(struct.pack("<H", w & 0xFFFF) for w in d[:n])
        if code % 2 == 1 and code < 8:
            data += bytes([b])
        out.append((code, data))
        b += n
        d = d[n:]
    return out


def describe(can_id, code, data):
    if can_id & ERR:
        parts = []
        if can_id & ERR_CRTL:
            parts.append("controller 0x%02x" % data[1])
        if can_id & ERR_BUSOFF:
            parts.append("bus-off")
        return "error " + (" ".join(parts) or "0x%08x" % can_id)
    ident = can_id & (0x1FFFFFFF if can_id & EFF else 0x7FF)
    node, kind = ident >> 3, ident & 7
    name = TYPES.get(kind, "type%d" % kind)
    text = "node %3d %-12s code %2d" % (node, name, code)
    if can_id & RTR:
        return text + " remote request"
    if kind in (1, 2):
        n = min(code, 8)
        return text + " to %d: %s" % (data[0], data[1:n].hex(" ")) if n else text
    if code == 0:
        return text + " heartbeat"
    first, words = payload(code, data)
    return text + " words %d..: %s" % (first, " ".join("0x%04x" % w for w in words))


def describe_raw(can_id, code, data):
    kind = "error" if can_id & ERR else "remote" if can_id & RTR else "data"
    ident = can_id & (0x1FFFFFFF if can_id & EFF else 0x7FF)
    width = "ext" if can_id & EFF else "std"
    shown = data[:min(code, 8)] if kind == "data" else b""
    return ("0x%08x %s %s %d: %s" % (ident, width, kind, code, shown.hex(" "))).rstrip()


def out(line):
    print(line, flush=True)


# ---- modules ---------------------------------------------------------------------------------

class Module:
    """A remote I/O module: answers requests for its global data, publishes it, takes outputs."""

    def __init__(self, bus, node, inputs):
        self.bus, self.node = bus, node
        self.inputs = list(inputs) + [0] * (32 - len(inputs))
        self.outputs = {4: [0] * 32, 7: [0] * 32}

    def digital_words(self):
        raise NotImplementedError

    def publish_digital(self):
        words = self.digital_words()
        self.bus.send(self.node * 8, b"".join(struct.pack("<H", w) for w in words))

    def publish_analog(self):
        pass

    def output_frame(self, kind, code, data):
        first, words = payload(code, data)
        for i, w in enumerate(words):
            at = first + i
            if at < 32 and self.outputs[kind][at] != w:
                self.outputs[kind][at] = w
                out("out %s %d 0x%04x" % ("digital" if kind == 4 else "analog", at, w))

    def frame(self, can_id, code, data):
        ident = can_id & 0x7FF
        node, kind = ident >> 3, ident & 7
        if can_id & ERR or node != self.node:
            return
        if can_id & RTR:
            if kind == 0:
                self.publish_digital()
            elif kind == 3:
                self.publish_analog()
            return
        if kind == 4 and code == 0:
            out("heartbeat")
        elif kind in (4, 7):
            self.handle(kind, code, data)

    def handle(self, kind, code, data):
        self.output_frame(kind, code, data)


class KovoModule(Module):
    """First family: inputs in its digital (kinds 0-7) or analog data, status in digital word 2,
    kind and revision in word 3; set-up through words 2-3 of type-4 frames."""

    def __init__(self, bus, node, inputs, kind, revision):
        super().__init__(bus, node, inputs)
        self.kind, self.revision = kind, revision
        self.status = 0

    def digital_words(self):
        first = self.inputs[:2] if self.kind <= 7 else [0, 0]
        return first + [self.status, self.kind | self.revision << 8]

    def publish_analog(self):
        if self.kind > 7:
            for code, data in frames_for(0, self.inputs[:8]):
                self.bus.send(self.node * 8 + 3, data, code)

    def handle(self, kind, code, data):
        first, words = payload(code, data)
        if kind == 4 and first == 2 and len(words) == 2 and code != 8:
            what = words[0] & 0xFF
            if what == 0 and words[1] == 0:
                self.status = 0
                out("reset")
            else:
                bit = {0x01: 0x1, 0x03: 0x2, 0x07: 0x4, 0x0B: 0x8}.get(what, 0)
                if what == 0x03 and words[1] == 0 and self.kind <= 7:
                    bit = 0          # no input time for this module
                self.status |= bit
                out("parameter 0x%04x 0x%04x" % (words[0], words[1]))
            self.publish_digital()
            return
        self.output_frame(kind, code, data)


# Words per group kind of the second family: digital in, analog in, digital out, analog out.
SR_KINDS = {0: (0, 0, 0, 0), 1: (1, 0, 0, 0), 2: (1, 0, 0, 0), 3: (2, 0, 0, 0), 4: (0, 0, 2, 0),
            5: (0, 0, 1, 0), 6: (0, 0, 1, 0), 7: (0, 0, 2, 0), 8: (0, 0, 1, 0), 9: (0, 0, 1, 0),
            10: (1, 0, 1, 0), 11: (0, 4, 0, 0), 12: (0, 4, 0, 0), 13: (0, 4, 0, 0), 14: (0, 2, 0, 2),
            15: (0, 0, 0, 4), 16: (0, 0, 0, 4)}


class SrModule(Module):
    """Second family: node type 12; group g's data in analog words 4g..4g+3 both ways, its
    configuration as one type-4 frame of code 8+g."""

    TYPE = 12

    def __init__(self, bus, node, inputs, revision):
        super().__init__(bus, node, inputs)
        self.revision = revision
        self.groups = {}
        self.result = 0

    def digital_words(self):
        return [self.result, 0, 0, self.TYPE | self.revision << 8]

    def publish_analog(self):
        # Each configured group's inputs in its own words, as one frame of code 8+g.
        for g, kind in sorted(self.groups.items()):
            di, ai, _, _ = SR_KINDS.get(kind, (0, 0, 0, 0))
            if di or ai:
                words = self.inputs[4 * g:4 * g + 4]
                self.bus.send(self.node * 8 + 3, b"".join(struct.pack("<H", w) for w in words), 8 + g)

    def handle(self, kind, code, data):
        if kind == 4 and code >= 8:
            g = code - 8
            word, kind_byte, time_value, units, hb = struct.unpack_from("<IBBBB", data)
            self.groups[g] = kind_byte
            out("config group %d kind %d word 0x%08x time %d unit %d heartbeat %d unit %d" % (
                g, kind_byte, word, time_value, units & 15, hb, units >> 4))
            return
        if kind == 7 and code >= 8:
            g = code - 8
            _, words = payload(code, data)
            n = SR_KINDS.get(self.groups.get(g, 0), (0, 0, 0, 0))
            count = n[2] or n[3]
            for i, w in enumerate(words[:count]):
                at = 4 * g + i
                if self.outputs[7][at] != w:
                    self.outputs[7][at] = w
                    out("out group %d word %d 0x%04x" % (g, i, w))
            return
        self.output_frame(kind, code, data)


def input_line(parts, words):
    """(word, value) of a module's input line "in WORD VALUE"."""
    usage = "%r: give \"in WORD VALUE\" (WORD 0-%d, VALUE a 16-bit number) or \"quit\"" % (
        " ".join(parts), words - 1)
    if len(parts) != 3 or parts[0] != "in":
        raise ValueError(usage)
    try:
        word, value = int(parts[1], 0), int(parts[2], 0)
    except ValueError:
        raise ValueError(usage) from None
    if not 0 <= word < words:
        raise ValueError(usage)
    return word, value & 0xFFFF


def run_module(bus, module, seconds):
    end = time.monotonic() + seconds if seconds else None
    next_publish = 0.0
    stdin_open = True
    while end is None or time.monotonic() < end:
        now = time.monotonic()
        if now >= next_publish:
            module.publish_digital()
            module.publish_analog()
            next_publish = now + 0.1
        waits = [bus.sock] + ([sys.stdin] if stdin_open else [])
        r, _, _ = select.select(waits, [], [], 0.02)
        if sys.stdin in r:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
            else:
                parts = line.split()
                if parts[:1] == ["quit"]:
                    return
                if parts:
                    try:
                        word, value = input_line(parts, len(module.inputs))
                    except ValueError as e:
                        # A mistyped line leaves the module running with its inputs as they were.
                        print("canbus: %s" % e, file=sys.stderr, flush=True)
                        continue
                    module.inputs[word] = value
                    next_publish = 0.0
        while True:
            f = bus.receive(0)
            if not f:
                break
            module.frame(*f)


# ---- command line ----------------------------------------------------------------------------

def words_arg(text):
    return [boardroot.number(w) & 0xFFFF for w in text.split(",") if w] if text else []


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("watch")
    w.add_argument("--count", type=int, default=0)
    w.add_argument("--raw", action="store_true", help="frames as they are, not decoded")
    r = sub.add_parser("send")
    r.add_argument("ident", type=boardroot.number)
    r.add_argument("bytes", nargs="*", type=lambda t: boardroot.number(t) & 0xFF)
    r.add_argument("--eff", action="store_true", help="29-bit identifier")
    r.add_argument("--rtr", action="store_true", help="remote request")
    g = sub.add_parser("send-global")
    g.add_argument("node", type=int)
    g.add_argument("offset", type=int)
    g.add_argument("words", nargs="+", type=boardroot.number)
    g.add_argument("--analog", action="store_true")
    g.add_argument("--compact", action="store_true")
    h = sub.add_parser("heartbeat")
    h.add_argument("node", type=int)
    h.add_argument("--every", type=float, default=0, help="milliseconds between heartbeats")
    h.add_argument("--count", type=int, default=1)
    e = sub.add_parser("error")
    e.add_argument("kind", choices=sorted(CRTL))
    e.add_argument("--station", default=None, help="only this station's socket")
    m = sub.add_parser("module")
    m.add_argument("node", type=int)
    m.add_argument("--family", choices=["kovo", "sr"], required=True)
    m.add_argument("--kind", type=int, default=1)
    m.add_argument("--revision", type=int, default=3)
    m.add_argument("--inputs", type=words_arg, default=[])
    boardroot.before_or_after_verb(
        ap, sub, (("--root",), dict(default=None, help=boardroot.HELP)),
        (("--bus",), dict(default=None, help="bus directory")),
        (("--seconds",), dict(type=float, default=0, help="listen at most this long (0: no limit)")))
    a = ap.parse_args(argv)

    bus = Station(bus_directory(a))
    try:
        if a.cmd == "watch":
            end = time.monotonic() + a.seconds if a.seconds else None
            seen = 0
            while (not a.count or seen < a.count) and (end is None or time.monotonic() < end):
                f = bus.receive(0.2 if end is None else min(0.2, max(end - time.monotonic(), 0)))
                if f:
                    seen += 1
                    out(describe_raw(*f) if a.raw else describe(*f))
        elif a.cmd == "send":
            if len(a.bytes) > 8 or a.ident > (0x1FFFFFFF if a.eff else 0x7FF):
                ap.error("at most 8 bytes and an identifier of 11 bits (29 with --eff)")
            can_id = a.ident | (EFF if a.eff else 0) | (RTR if a.rtr else 0)
            bus.send(can_id, bytes(a.bytes))
        elif a.cmd == "send-global":
            for code, data in frames_for(a.offset, a.words, a.compact):
                bus.send(a.node * 8 + (3 if a.analog else 0), data, code)
        elif a.cmd == "heartbeat":
            for i in range(a.count):
                if i:
                    time.sleep(a.every / 1000.0)
                bus.send(a.node * 8)
        elif a.cmd == "error":
            can_id = ERR | ERR_CRTL | (ERR_BUSOFF if a.kind == "busoff" else 0)
            bus.send(can_id, bytes([0, CRTL[a.kind], 0, 0, 0, 0, 0, 0]), only=a.station)
        else:
            if a.family == "kovo":
                module = KovoModule(bus, a.node, a.inputs, a.kind, a.revision)
            else:
                module = SrModule(bus, a.node, a.inputs, a.revision)
            run_module(bus, module, a.seconds)
        # What a busy station has not taken yet is handed over before leaving.
        for _ in range(100):
            if not any(bus.backlog.values()):
                break
            time.sleep(0.01)
            bus.flush()
    except BrokenPipeError:
        # The reader stopped (watch | head): nobody is left to tell, and the interpreter's last
        # flush must not find the pipe either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except KeyboardInterrupt:
        return 130
    finally:
        bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
