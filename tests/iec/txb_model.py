#!/usr/bin/env python3
"""Text buffers of the controller as a model, and the cases its tests run against it.

Prints one line per operation: "OP A B N HEX ; RET ERR OUT", where A and B are buffers by the
order of their creation (-1: the handle 0), N a size or a STRING's maximum length, HEX the
text given; RET the block's result (its BOOL, count or a created buffer's 1/0), ERR the error
word afterwards and OUT the text read out as hex ("-" when the operation reads none). A line
"case" starts a case on fresh buffers.
"""
import random


class Model:
    def __init__(self):
        self.bufs = []
        self.err = 0

    def valid(self, h):
        return 0 <= h < len(self.bufs) and self.bufs[h] is not None

    def grow(self, b, need):
        if need >= b["size"]:
            b["size"] = need

    def new(self, size, text):
        self.bufs.append({"text": text, "size": max(size, len(text) + 1) if text is not None else size, "pos": 0})
        if text is None:
            self.bufs[-1]["text"] = b""
        self.err = 0
        return 1

    def set(self, h, text):
        if not self.valid(h):
            self.err = 4
            return 0
        b = self.bufs[h]
        self.grow(b, len(text) + 1)
        b["text"], b["pos"] = text, 0
        self.err = 0
        return 1

    def append(self, h, text):
        if not self.valid(h):
            self.err = 4
            return 0
        b = self.bufs[h]
        self.grow(b, len(b["text"]) + len(text) + 1)
        b["text"] += text
        self.err = 0
        return 1

    def pair(self, d, s):
        if not self.valid(s) or d == s or not self.valid(d):
            self.err = 4
            return None
        return self.bufs[s]["text"]

    def get(self, h, size):
        if not self.valid(h):
            self.err = 4
            return 0, None
        if size == 0:
            return 0, None
        t = self.bufs[h]["text"][: size - 1]
        self.err = 0
        return len(t), t

    def getline(self, h, maxlen):
        if not self.valid(h):
            self.err = 4
            return 0, None
        b = self.bufs[h]
        t, pos = b["text"], b["pos"]
        if pos >= b["size"] or pos >= len(t):
            return 0, b""
        self.err = 0
        out = b""
        while pos < len(t):
            c = t[pos : pos + 1]
            if c == b"\n":
                pos += 1
                break
            if len(out) == maxlen:
                self.err = 5
                break
            out += c
            pos += 1
        b["pos"] = pos
        return 1, out


OPS = ["new", "newstring", "set", "append", "appendline", "appendeol", "appendtxb", "copy", "clear",
       "getstring", "getline", "getdata", "length", "rewind", "free", "ansi"]


def run(m, op, a, b, n, text):
    """The block's result and text read out for one operation."""
    if op == "new":
        return m.new(32, None), None
    if op == "newstring":
        return m.new(1, text), None
    if op == "set":
        return m.set(a, text), None
    if op == "clear":
        return m.set(a, b""), None
    if op == "append":
        return m.append(a, text), None
    if op == "appendline":
        r = m.append(a, text)
        return (m.append(a, b"\n") if r else 0), None
    if op == "appendeol":
        return m.append(a, b"\n"), None
    if op in ("appendtxb", "copy"):
        src = m.pair(a, b)
        if src is None:
            return 0, None
        return (m.append(a, src) if op == "appendtxb" else m.set(a, src)), None
    if op == "getstring":
        _, t = m.get(a, n + 1)
        return 0, t if t is not None else b"keep"
    if op == "getline":
        r, t = m.getline(a, n)
        return r, t if t is not None else b"keep"
    if op == "getdata":
        _, t = m.get(a, n)
        ok = m.err == 0
        return (1 if ok else 0), (t if ok else None)
    if op == "length":
        if not m.valid(a):
            m.err = 4
            return 0, None
        m.err = 0
        return len(m.bufs[a]["text"]), None
    if op == "rewind":
        if not m.valid(a):
            m.err = 4
            return 0, None
        m.bufs[a]["pos"] = 0
        m.err = 0
        return 1, None
    if op == "free":
        if not m.valid(a):
            m.err = 4
            return 0, None
        m.bufs[a] = None
        m.err = 0
        return 1, None
    if op == "ansi":
        m.err = 10
        return 0, None
    raise ValueError(op)


FIXED = [
    # A new buffer of 32 bytes: 31 characters fit, the 32nd grows it; lines at the limits.
    [("new",), ("append", 0, -1, 0, b"a" * 31), ("append", 0, -1, 0, b"b"), ("length", 0),
     ("getstring", 0, -1, 10), ("getstring", 0, -1, 255)],
    [("newstring", -1, -1, 0, b""), ("length", 0), ("getline", 0, -1, 10)],
    [("newstring", -1, -1, 0, b"ab\ncd"), ("getline", 0, -1, 10), ("getline", 0, -1, 10),
     ("getline", 0, -1, 10), ("rewind", 0), ("getline", 0, -1, 10)],
    [("newstring", -1, -1, 0, b"0123456789AB\n"), ("getline", 0, -1, 10), ("getline", 0, -1, 10),
     ("getline", 0, -1, 10)],
    [("newstring", -1, -1, 0, b"0123456789\nx"), ("getline", 0, -1, 10), ("getline", 0, -1, 10)],
    [("newstring", -1, -1, 0, b"ab\r\n"), ("getline", 0, -1, 10)],
    [("newstring", -1, -1, 0, b"\nnext"), ("getline", 0, -1, 10), ("getline", 0, -1, 10)],
    [("newstring", -1, -1, 0, b"abcdef"), ("getdata", 0, -1, 4), ("getdata", 0, -1, 300)],
    [("newstring", -1, -1, 0, b"same"), ("copy", 0, 0), ("appendtxb", 0, 0), ("getstring", 0, -1, 255)],
    [("new",), ("append", -1, -1, 0, b"x"), ("getstring", -1, -1, 10), ("getline", -1, -1, 10),
     ("length", -1), ("free", 0), ("free", 0), ("append", 0, -1, 0, b"x")],
    [("newstring", -1, -1, 0, b"keep"), ("ansi", 0), ("getstring", 0, -1, 255)],
    # Many appends past the STRING's limit, read back in lines.
    [("new",)] + [("appendline", 0, -1, 0, b"line %d " % k + b"x" * (20 * k)) for k in range(12)]
    + [("getline", 0, -1, 255)] * 14 + [("length", 0)],
    # Appending while lines are read: the read position stays.
    [("newstring", -1, -1, 0, b"one\n"), ("getline", 0, -1, 10), ("append", 0, -1, 0, b"two\nthree"),
     ("getline", 0, -1, 10), ("getline", 0, -1, 10), ("getline", 0, -1, 10), ("set", 0, -1, 0, b"new\n"),
     ("getline", 0, -1, 10), ("clear", 0), ("getline", 0, -1, 10), ("length", 0)],
    [("newstring", -1, -1, 0, b"src"), ("new",), ("copy", 1, 0), ("appendtxb", 1, 0), ("appendtxb", 0, 1),
     ("getstring", 0, -1, 255), ("getstring", 1, -1, 255), ("copy", 1, -1), ("getstring", 1, -1, 1)],
]


def random_case(rng):
    ops = [("new",) if rng.random() < 0.5 else ("newstring", -1, -1, 0, b"seed\n")]
    alive = 1
    for _ in range(rng.randint(5, 30)):
        op = rng.choice(OPS)
        a = rng.randrange(-1, alive + 1)
        b = rng.randrange(-1, alive + 1)
        n = rng.choice([1, 10, 255])
        text = bytes(rng.choice(b"ab\n\r xy") for _ in range(rng.randint(0, 120)))
        if op == "getdata":
            n = rng.choice([4, 300])
        if op in ("new", "newstring"):
            alive += 1
        ops.append((op, a, b, n, text))
    return ops


def main():
    rng = random.Random(38)
    cases = FIXED + [random_case(rng) for _ in range(40)]
    for ops in cases:
        print("case")
        m = Model()
        for o in ops:
            op, a, b, n, text = tuple(o) + (-1, -1, 0, b"")[len(o) - 1 :]
            r, out = run(m, op, a, b, n, text)
            print(op, a, b, n, text.hex() or "-", ";", r, m.err, "-" if out is None else out.hex() or "=")


if __name__ == "__main__":
    main()
