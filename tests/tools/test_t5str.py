"""The IEC runtime's STRING routines against a reading of their definitions written here: clipping
at the maximum, 0-based positions and counts, number and date texts, conversions and the CRC-16.
The firmware answers through the t5strcalc test tool (PLC_TEST_TOOLS), one line per case."""

import math
import os
import random
import shlex
import struct
import subprocess
import unittest

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", ""), "t5strcalc")
EMULATOR = shlex.split(os.environ.get("PLC_TEST_TOOL_EMULATOR", ""))


def ask(lines):
    res = subprocess.run([*EMULATOR, TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=120, check=True)
    out = res.stdout.splitlines()
    assert len(out) == len(lines), res.stdout
    return out


def arg(max_len, text=b""):
    return f"{max_len}:{bytes(text).hex()}"


def hexs(text):
    return bytes(text).hex()


# --- the model ---------------------------------------------------------------------------------

def clip(v, lo, hi):
    return max(lo, min(v, hi))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def s64(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >> 63 else v


def atoh(t):
    v = 0
    for c in t:
        if chr(c) not in "0123456789abcdefABCDEF":
            break
        v = (v << 4 | int(chr(c), 16)) & 0xFFFFFFFF
    return v


def atoul(t):
    i = 0
    while i < len(t) and t[i] == 0x20:
        i += 1
    v = 0
    while i < len(t) and 0x30 <= t[i] <= 0x39:
        v = (v * 10 + t[i] - 0x30) & 0xFFFFFFFF
        i += 1
    return v


def sztolint(t):
    neg = t[:1] == b"-"
    t = t[1:] if neg else t
    v = 0
    for c in t:
        if not 0x30 <= c <= 0x39:
            break
        v = v * 10 + c - 0x30
    return s64(-v if neg else v)


def atolint(t):
    return sztolint(t.lstrip(b" "))


def find(s, p):
    if not p or len(p) > len(s):
        return 0
    return s.find(p) + 1


def compare(a, b):
    for x, y in zip(a, b):
        if x != y:
            return x - y
    return 0 if len(a) == len(b) else (1 if len(a) > len(b) else -1)


def htoa(m, v):
    if m < 8:
        return b""
    t = b"%08X" % v
    while len(t) > 2 and t[:2] == b"00":
        t = t[2:]
    return t


def datefmt(m, fmt, date, time):
    out = b""
    i = 0
    year, month, day = date >> 16, date >> 8 & 0xFF, date & 0xFF

    def two(v):
        return b"%d%d" % (v % 100 // 10, v % 10)

    while len(out) < m and i < len(fmt):
        c = fmt[i:i + 1]
        if c != b"%" or len(out) > 253 or len(out) + 1 >= m or i + 1 >= len(fmt):
            out += c
            i += 1
            continue
        k = fmt[i + 1:i + 2]
        i += 2
        if k == b"H":
            out += two(time // 3600000)
        elif k == b"M":
            out += two(time // 60000 % 60)
        elif k == b"S":
            out += two(time // 1000 % 60)
        elif k == b"d":
            out += two(day)
        elif k == b"m":
            out += two(month)
        elif k == b"y":
            out += two(year)
        elif k == b"Y":
            out += (two(year // 100) if len(out) + 4 < m else b"") + two(year)
        else:
            out += b"%" + k
    return out[:m]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def numtostr(m, typ, value, width, dec):
    """(result, text) of the number field."""
    field = m if width == 0 else min(abs(width), m)
    stars = (0, b"*" * field)
    if (width != 0 and abs(width) > m) or (dec > 0 and dec > field + 2):
        return stars
    if typ == 1:
        text = b"1" if value else b"0"
    elif typ in (2, 10, 11, 14, 15, 4, 16, 12, 17):
        text = b"%d" % value
    elif typ == 3:
        x = f32(value)
        ip = math.trunc(x)
        text = b"-0" if ip == 0 and x < 0 else b"%d" % ip
    elif typ == 13:
        ip = math.floor(value) if value >= 0 else math.ceil(value)
        if math.floor(math.log10(abs(ip) + 1)) > 255:
            return stars
        text = b"-0" if ip == 0 and value < 0 else (b"%g" % ip)
    else:
        return stars
    if len(text) > field:
        return stars
    if dec > 0:
        if len(text) + dec + 1 > field:
            return stars
        text += b"."
        if typ in (3, 13):
            x = abs(f32(value)) if typ == 3 else abs(value)
            frac = (f32(x - math.floor(x)) if typ == 3 else x - math.floor(x))
            for _ in range(dec):
                frac = f32(frac * 10) if typ == 3 else frac * 10
                d = int(frac)
                text += b"%d" % d
                frac = f32(frac - d) if typ == 3 else frac - d
        else:
            text += b"0" * dec
    if width == 0:
        return 1, text
    return 1, (text.rjust(field) if width > 0 else text.ljust(field))


# --- the cases ---------------------------------------------------------------------------------

class StringRuntimeTest(unittest.TestCase):
    def check(self, cases):
        """cases: (line, expected answer text)."""
        got = ask([c[0] for c in cases])
        for (line, want), answer in zip(cases, got):
            self.assertEqual(answer, want, line)

    def test_the_listed_edge_cases(self):
        self.check([
            (f"copy 4 {arg(10, b'0123456789')}", "0|" + hexs(b"0123")),
            (f"cat 255 {arg(200, b'a' * 200)} {arg(200, b'b' * 200)}", "0|" + hexs(b"a" * 200 + b"b" * 55)),
            (f"insert 10 {arg(5, b'abc')} {arg(5, b'XY')} 1", "0|" + hexs(b"aXYbc")),
            (f"insert 20 {arg(3, b'abc')} {arg(5, b'XY')} 1", "0|" + hexs(b"abc")),
            (f"mid 10 {arg(10, b'abc')} 5 2", "0|"),
            (f"mid 10 {arg(10, b'abcdef')} 2 99", "0|" + hexs(b"cdef")),
            (f"find {arg(9, b'abcb')} {arg(9, b'b')}", "2|"),
            (f"find {arg(9, b'abcb')} {arg(9)}", "0|"),
            (f"find {arg(9, b'abc')} {arg(9, b'abcde')}", "0|"),
            (f"compare {arg(9, b'ab')} {arg(9, b'abc')}", "-1|"),
            (f"compare {arg(9, b'b')} {arg(9, b'a')}", "1|"),
            (f"compare {arg(9, b'A')} {arg(9, b'a')}", "-32|"),
            ("htoa 8 0", "0|" + hexs(b"00")),
            ("htoa 7 0x1234", "0|"),
            ("htoa 10 0x123", "0|" + hexs(b"0123")),
            ("htoa 10 0x1234", "0|" + hexs(b"1234")),
            (f"atoh {arg(9, b'1fz')}", f"{0x1F}|"),
            (f"atoul {arg(9, b'  42x')}", "42|"),
            (f"atoul {arg(9, b'-5')}", "0|"),
            (f"char {arg(10, b'hello')} 65", "0|" + hexs(b"A")),
            (f"char {arg(0)} 65", "0|"),
            (f"datefmt 10 {arg(20, b'%d/%m/%Y')} {2026 << 16 | 12 << 8 | 14} 0", "0|" + hexs(b"14/12/26")),
            (f"datefmt 11 {arg(20, b'%d/%m/%Y')} {2026 << 16 | 12 << 8 | 14} 0", "0|" + hexs(b"14/12/2026")),
            (f"datefmt 10 {arg(20, b'%H')} 0 {100 * 3600000}", "0|" + hexs(b"00")),
            (f"datefmt 10 {arg(20, b'%Q')} 0 0", "0|" + hexs(b"%Q")),
            ("numtostr 10 2 42 5 2", "1|" + hexs(b"42.00")),
            ("numtostr 10 2 42 8 2", "1|" + hexs(b"   42.00")),
            ("numtostr 10 2 42 -8 2", "1|" + hexs(b"42.00   ")),
            ("numtostr 10 2 42 3 2", "0|" + hexs(b"***")),
            ("numtostr 10 3 -0.5 0 1", "1|" + hexs(b"-0.5")),
            ("numtostr 10 10 -1 0 0", "1|" + hexs(b"-1")),
            (f"crc16 {arg(9, b'123456789')}", f"{0x4B37}|"),
            (f"crc16 {arg(9)}", f"{0xFFFF}|"),
        ])

    def test_clipping_positions_and_counts(self):
        rnd = random.Random(18)
        cases = []
        for _ in range(400):
            m_dst, m_a, m_b = rnd.choice((0, 1, 3, 8, 40, 255)), rnd.choice((0, 2, 10, 255)), rnd.choice((0, 4, 255))
            a = bytes(rnd.randrange(32, 127) for _ in range(rnd.randint(0, m_a)))
            b = bytes(rnd.randrange(1, 256) for _ in range(rnd.randint(0, m_b)))
            pos, n = rnd.randint(-3, len(a) + 3), rnd.randint(-3, len(a) + 3)
            p = clip(pos, 0, len(a))
            want = {
                "copy": (f"copy {m_dst} {arg(m_a, a)}", a),
                "cat": (f"cat {m_dst} {arg(m_a, a)} {arg(m_b, b)}", a + b),
                "left": (f"left {m_dst} {arg(m_a, a)} {n}", a[:clip(n, 0, len(a))]),
                "right": (f"right {m_dst} {arg(m_a, a)} {n}", a[len(a) - clip(n, 0, len(a)):]),
                "mid": (f"mid {m_dst} {arg(m_a, a)} {pos} {n}", a[p:p + clip(n, 0, len(a) - p)]),
                "delete": (f"delete {m_dst} {arg(m_a, a)} {pos} {n}", a[:p] + a[p + clip(n, 0, len(a) - p):]),
                "insert": (f"insert {m_dst} {arg(m_a, a)} {arg(m_b, b)} {pos}", a[:p] + b[:m_a - len(a)] + a[p:]),
            }
            for line, text in want.values():
                cases.append((line, "0|" + hexs(text[:m_dst])))
            cases.append((f"ascii {arg(m_a, a)} {pos}", f"{a[pos] if 0 <= pos < len(a) else 0}|"))
            cases.append((f"find {arg(m_a, a)} {arg(m_a, a[p:p + 2])}", f"{find(a, a[p:p + 2])}|"))
            cases.append((f"compare {arg(m_a, a)} {arg(m_b, b)}", f"{compare(a, b)}|"))
        self.check(cases)

    def test_forced_and_counted_writers(self):
        self.check([
            ("dbforce 4 6 0x141 0x142 0x43 0x44 0x45 0x46", "0|" + hexs(b"ABCD")),
            ("dbforce 10 2 0x31 0x32", "0|" + hexs(b"12")),
            ("dbforce 0 2 0x31 0x32", "0|"),
            (f"ascforcec 3 {hexs(b'hello')}", "0|" + hexs(b"hel")),
            (f"ascforcec {arg(10, b'old')} null", "0|"),
            (f"empty {arg(10, b'old')}", "0|"),
        ])

    def test_number_texts_and_conversions(self):
        rnd = random.Random(5)
        cases = [
            ("itoa 20 -2147483648", "0|" + hexs(b"-2147483648")),
            ("utoa 20 4294967295", "0|" + hexs(b"4294967295")),
            ("utoa 20 0", "0|" + hexs(b"0")),
            ("tmrtoa 20 4294967295", "0|" + hexs(b"-1")),
            ("linttoa 30 -9223372036854775808", "0|" + hexs(b"-9223372036854775808")),
            ("linttoa 30 0", "0|" + hexs(b"0")),
            ("linttoa 5 123456789", "0|" + hexs(b"12345")),
            ("bootoa 5 7", "0|" + hexs(b"1")),
            ("ftoa 20 0.1", "0|" + hexs(b"0.1")),
            ("dtoa 20 1234567", "0|" + hexs(b"1.23457e+06")),
            (f"atolint {arg(30, b'  -12x')}", "-12|"),
            (f"atolint {arg(30, b'+12')}", "0|"),
            (f"atolint {arg(30, b'18446744073709551617')}", "1|"),
            (f"sztolint {hexs(b' -5')}", "0|"),
            (f"sztolint {hexs(b'-5')}", "-5|"),
            (f"atoi {arg(30, b' -77abc')}", "-77|"),
            (f"atoi {arg(30, b'99999999999')}", "2147483647|"),
            (f"atoi {arg(30, b'-99999999999')}", "-2147483648|"),
            (f"atoi {arg(30, b'x')}", "0|"),
            (f"atod {arg(30, b' 1.5e3x')}", "1500|"),
            (f"atoh {arg(30, b'123456789A')}", f"{0x3456789A}|"),
            (f"atoh {arg(30, b'g1')}", "0|"),
            (f"icmp {hexs(b'abc')} {hexs(b'ABC')}", "0|"),
            (f"nicmp {hexs(b'abcx')} {hexs(b'ABCy')} 3", "0|"),
            (f"nicmp {hexs(b'x')} {hexs(b'y')} 0", "0|"),
        ]
        for _ in range(200):
            t = bytes(rnd.choice(b" 0123456789-+abcdefABCDEFxz") for _ in range(rnd.randint(0, 24)))
            cases += [(f"atoh {arg(30, t)}", f"{atoh(t)}|"), (f"atoul {arg(30, t)}", f"{atoul(t)}|"),
                      (f"atolint {arg(30, t)}", f"{atolint(t)}|"), (f"crc16 {arg(30, t)}", f"{crc16(t)}|")]
            v = rnd.randrange(1 << 32)
            cases.append((f"htoa {rnd.choice((7, 8, 9, 20))} {v}", None))
        got = ask([c[0] for c in cases])
        for (line, want), answer in zip(cases, got):
            if want is None:
                m, v = (int(x) for x in line.split()[1:])
                want = "0|" + hexs(htoa(m, v)[:m])
            self.assertEqual(answer, want, line)
        self.assertTrue(any(c.startswith("0|") for c in got))

    def test_number_fields(self):
        rnd = random.Random(11)
        ranges = {1: (0, 1), 2: (-(1 << 31), (1 << 31) - 1), 10: (-128, 127), 11: (-32768, 32767), 14: (0, 255),
                  15: (0, 65535), 4: (0, (1 << 32) - 1), 16: (0, (1 << 32) - 1), 12: (-(1 << 63), (1 << 63) - 1),
                  17: (0, (1 << 64) - 1)}
        cases = []
        for _ in range(300):
            m, width, dec = rnd.choice((0, 1, 5, 12, 30)), rnd.randint(-14, 14), rnd.randint(-1, 6)
            typ = rnd.choice([*ranges, 3, 13, 5])
            if typ in ranges:
                lo, hi = ranges[typ]
                value = rnd.choice((lo, hi, 0, rnd.randint(lo, hi), rnd.randint(max(lo, -999), min(hi, 999))))
                text = str(value)
            elif typ == 3:
                value = f32(rnd.choice((rnd.uniform(-1e6, 1e6), rnd.uniform(-1, 1), 0.25, -0.75)))
                text = repr(value)
            else:
                value = rnd.choice((rnd.uniform(-1e9, 1e9), rnd.uniform(-1, 1), 1e300, -2.5))
                text = repr(value)
            rc, out = numtostr(m, typ, value, width, dec) if typ != 5 else (0, b"*" * (m if width == 0 else min(abs(width), m)))
            cases.append((f"numtostr {m} {typ} {text} {width} {dec}", f"{rc}|{hexs(out)}"))
        self.check(cases)

    def test_date_formats(self):
        rnd = random.Random(3)
        cases = []
        for _ in range(200):
            fmt = bytes(rnd.choice(b"%%%HMSdmyYQ/: x") for _ in range(rnd.randint(0, 16)))
            m = rnd.choice((0, 1, 2, 3, 5, 10, 11, 40))
            date = rnd.randint(1990, 2199) << 16 | rnd.randint(1, 12) << 8 | rnd.randint(1, 31)
            time = rnd.randrange(86400000 * 5)
            cases.append((f"datefmt {m} {arg(20, fmt)} {date} {time}", "0|" + hexs(datefmt(m, fmt, date, time))))
        self.check(cases)

    def test_arrays(self):
        data = bytes(range(1, 41))
        self.check([
            (f"fromd8 5 40 99 {data.hex()}", "5|" + hexs(data[:5])),
            (f"fromd8 50 3 99 {data.hex()}", "3|" + hexs(data[:3])),
            (f"fromd8 50 40 -1 {data.hex()}", "0|"),
            (f"fromd16 7 40 99 {data.hex()}", "3|" + hexs(data[:6])),
            (f"fromd32 9 40 1 {data.hex()}", "1|" + hexs(data[:4])),
            (f"tod8 {arg(10, b'abcdefg')} 4", "4|" + hexs(b"abcd")),
            (f"tod16 {arg(10, b'abcdefg')} 9", "3|" + hexs(b"abcdef")),
            (f"tod32 {arg(10, b'abcdefg')} 9", "1|" + hexs(b"abcd")),
            (f"tod32 {arg(10, b'abcdefg')} -2", "0|"),
        ])


if __name__ == "__main__":
    unittest.main()
