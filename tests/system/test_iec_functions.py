"""The IEC standard functions and the controller's string blocks inside applications the
controller runs: one application per family, built with the code builder from a table of calls,
downloaded over the programming port and run; every result read back through its variable
reference is compared with Python's own reading (math, struct, datetime with zoneinfo). STRING
results are compared by the application itself (EQ.STRING with the expected text as a second
variable), since a reference reads at most 31 characters."""

import datetime as dt
import glob
import math
import os
import struct
import sys
import tempfile
import time
import unittest
import zoneinfo

from plcsys import Controller, wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2
TZ = "Europe/Berlin"
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
NAN, INF = math.nan, math.inf
# The clock of one process moved by an offset read from a file (Debian's faketime).
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") + [""])[0]

CODES = {"BOOL": 1, "DINT": 2, "REAL": 3, "TIME": 4, "STRING": 5, "SINT": 10, "INT": 11, "LINT": 12, "LREAL": 13,
         "USINT": 14, "UINT": 15, "UDINT": 16, "ULINT": 17}
FORMS = {"BOOL": "B", "SINT": "b", "USINT": "B", "INT": "h", "UINT": "H", "DINT": "i", "UDINT": "I", "REAL": "f",
         "TIME": "I", "LINT": "q", "ULINT": "Q", "LREAL": "d"}


def f32(x):
    """x rounded to single precision, overflowing to an infinity."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(INF, x)


def wrap(v, bits, signed=True):
    v &= (1 << bits) - 1
    return v - (1 << bits) if signed and v >> (bits - 1) else v


def literal(typ, value):
    if typ.startswith("STRING"):
        text = value.decode("latin-1") if isinstance(value, bytes) else value
        return '"' + "".join(c if " " <= c <= "~" and c not in '"\\;' else "\\x%02x" % ord(c) for c in text) + '"'
    if typ in ("REAL", "LREAL"):
        return repr(float(value))
    return str(int(value))


class Calls:
    """An application made of calls. Each call gets its inputs as variables with initial values
    and its result variable; `done` takes the application's mark at the end of every cycle."""

    def __init__(self, mark, header=""):
        self.mark = mark
        self.header = header
        self.decls = [".var DINT done"]
        self.lines = []
        self.checks = []  # (label, variable, type, expected, comparison)
        self.functions = []
        self.n = 0

    def var(self, typ, value=None, count=None):
        name = "v%d" % self.n
        self.n += 1
        dim = "[%d]" % count if count else ""
        if value is None:
            init = ""
        elif count:
            init = " = [" + ", ".join(literal(typ, x) for x in value) + "]"
        else:
            init = " = " + literal(typ, value)
        self.decls.append(".var %s %s%s%s" % (typ, name, dim, init))
        return name

    def expect(self, label, result, typ, expected, how="eq"):
        if typ.startswith("STRING"):
            e = self.var(typ if typ != "STRING" else "STRING(255)", expected)
            ok = self.var("BOOL")
            self.lines.append("EQ.STRING %s, %s, %s" % (ok, result, e))
            self.checks.append((label, ok, "BOOL", 1, "eq"))
        else:
            self.checks.append((label, result, typ, expected, how))

    def stf(self, slot, out, ins, expected, label, anytype=None, how="eq"):
        """Standard function `slot`: result first, then the type code of an ANY input, then the
        inputs (an input given as a name is an existing variable)."""
        r = self.var(out)
        names = [x if isinstance(x, str) else self.var(*x) for x in ins]
        args = [r] + (["#%d" % CODES[anytype]] if anytype else []) + names
        self.lines.append("STF %d, [%s]" % (slot, ", ".join(args)))
        if expected is not None:
            self.expect(label, r, out, expected, how)
        return r

    def block(self, name, ins, out, expected, label, how="eq"):
        """A controller block called as a function: inputs, then the output. An input given as
        ("USINT", values, count) is an array followed by its count; a name is a variable."""
        if name not in self.functions:
            self.functions.append(name)
        args = []
        for x in ins:
            if isinstance(x, str):
                args.append(x)
            elif len(x) == 3:
                args += [self.var(x[0], x[1], x[2]), "#%d" % x[2]]
            else:
                args.append(self.var(*x))
        r = self.var(out)
        self.lines.append("CUSTOM %d, [%s], %d" % (self.functions.index(name) + 1, ", ".join(args + [r]), len(ins)))
        if expected is not None:
            self.expect(label, r, out, expected, how)
        return r

    def text(self):
        return "\n".join([".app FUNCS", self.header] + [".function " + f for f in self.functions] + self.decls +
                         [".program main"] + ["    " + x for x in self.lines] +
                         ["    LDI.DINT done, %d" % self.mark, "    END", ""])


def same(a, b, how):
    if isinstance(b, tuple):  # a range of accepted values
        return b[0] <= a < b[1]
    if isinstance(b, float) or isinstance(a, float):
        if math.isnan(b):
            return math.isnan(a)
        if how == "eq":
            return a == b and math.copysign(1, a) == math.copysign(1, b)
        if math.isinf(b):
            return a == b
        return math.isclose(a, b, rel_tol=how, abs_tol=how * 1e-30)
    return a == b


REL32, REL64 = 3e-7, 1e-14


class FunctionsTest(unittest.TestCase):
    def run_app(self, calls, env=None):
        """Runs the application in a controller and returns the failing checks, with the
        controller and its client for further reads."""
        app = ieccode.parse(calls.text())
        c = self.controller = Controller(env=dict(env or {}, TZ=TZ))
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.read(tool, app, "done", "DINT") == calls.mark, 20, 0.1), c.stdout())
        failed = []
        for label, name, typ, expected, how in calls.checks:
            got = self.read(tool, app, name, typ)
            if not same(got, expected, how):
                failed.append("%s: %r, expected %r" % (label, got, expected))
        self.assertTrue(c.running(), c.stdout())
        return failed, tool, app

    @staticmethod
    def token(app, name):
        base, _, k = name.partition("[")
        v = app.vars[base]
        return 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | (v.index + int(k.rstrip("]") or 0))

    def read(self, tool, app, name, typ):
        if typ.startswith("STRING"):
            n = app.vars[name].strlen
            raw = tool.get_plc_bytes(self.token(app, name), 8 * n)
            return raw.split(b"\0")[0]
        form = FORMS[typ]
        raw = tool.get_plc_bytes(self.token(app, name), 8 * struct.calcsize(form))
        return struct.unpack("<" + form, raw)[0]

    # --- arithmetic and mathematics -------------------------------------------------------

    def test_mathematics(self):
        k = Calls(0x4D41)
        deg = f32(57.29577951308)

        def real1(slot, name, f, xs, how=REL32):
            for x in xs:
                x = f32(x)
                k.stf(slot, "REAL", [("REAL", x)], f(x), "%s(%r)" % (name, x), how=how)

        def lreal1(slot, name, f, xs, how=REL64):
            for x in xs:
                k.stf(slot, "LREAL", [("LREAL", x)], f(x), "%s(%r)" % (name, x), how=how)

        def dbl(f, x, sentinel=None):
            try:
                return f(x)
            except OverflowError:
                return INF
            except ValueError:
                return NAN if sentinel is None else sentinel

        real1(1, "ABS", lambda x: x if x >= 0 else -x, [-2.5, 0.0, -0.0, -INF, NAN, 3.4e38], "eq")
        lreal1(116, "ABSL", lambda x: -x if not x >= 0 else x, [-1e300, 5e-324, -INF], "eq")
        for a, b in [(-5, 3), (INT_MIN, INT_MAX), (7, 7)]:
            k.stf(22, "DINT", [("DINT", a), ("DINT", b)], max(a, b), "MAX(%d,%d)" % (a, b))
            k.stf(23, "DINT", [("DINT", a), ("DINT", b)], min(a, b), "MIN(%d,%d)" % (a, b))
        for mn, x, mx in [(10, 5, 0), (0, 5, 10), (0, -3, 10), (0, 30, 10), (INT_MIN, INT_MAX, INT_MAX)]:
            want = mn if x < mn else mx if x > mx else x
            k.stf(21, "DINT", [("DINT", mn), ("DINT", x), ("DINT", mx)], want, "LIMIT(%d,%d,%d)" % (mn, x, mx))
        for g in (0, 1, 7):
            k.stf(32, "DINT", [("BOOL", g), ("DINT", 11), ("DINT", 22)], 22 if g else 11, "SEL(%d)" % g)
        ins = [("DINT", 100 + i) for i in range(8)]
        for kk in (0, 3, 4, -1, INT_MIN):
            k.stf(25, "DINT", [("DINT", kk)] + ins[:4], 100 + kk if 0 <= kk < 4 else 0, "MUX4(%d)" % kk)
        for kk in (7, 8):
            k.stf(26, "DINT", [("DINT", kk)] + ins, 100 + kk if kk < 8 else 0, "MUX8(%d)" % kk)
        for a, d in [(7, 0), (7, -2), (-7, 2), (-7, 3), (7, 3), (INT_MIN, -1), (INT_MIN, 7), (INT_MAX, INT_MAX)]:
            want = -1 if d <= 0 else int(math.fmod(a, d))
            k.stf(24, "DINT", [("DINT", a), ("DINT", d)], want, "MOD(%d,%d)" % (a, d))
        for a, d in [(5.5, 0.0), (5.5, 2.0), (-5.5, 2.0), (1e10, -3.0), (INF, 2.0)]:
            want = -1.0 if d <= 0 else f32(dbl(lambda v: math.fmod(v, d), a))
            k.stf(132, "REAL", [("REAL", a), ("REAL", d)], want, "MODR(%r,%r)" % (a, d))
        for a, d in [(1e20, 3.0), (-7.25, 2.0), (3.0, 0.0)]:
            k.stf(133, "LREAL", [("LREAL", a), ("LREAL", d)], -1.0 if d <= 0 else math.fmod(a, d), "MODLR(%r,%r)" % (a, d))
        for v in (-3, 4, INT_MIN, INT_MAX):
            k.stf(36, "BOOL", [("DINT", v)], v & 1, "ODD(%d)" % v)

        def expt(x, n):
            w = 1.0
            if abs(n) > 1024:
                w = 1e307 if x == 0 and n < 0 else dbl(lambda v: math.pow(v, n), x)
            elif n > 0:
                for _ in range(n):
                    w *= x
                    if not -1e307 < w < 1e307:
                        break
            elif n < 0:
                if x == 0:
                    w = 1e307
                else:
                    for _ in range(-n):
                        if -1e-307 <= w <= 1e-307:
                            break
                        w /= x
            w = max(min(w, 1e307), -1e307) if n > 0 else w
            if 0 < w < 1e-307:
                w = 1e-307
            elif -1e-307 < w < 0:
                w = -1e-307
            return f32(w)

        for x, n in [(2.0, 10), (0.0, 0), (0.0, -1), (10.0, 400), (10.0, -400), (-2.0, 3), (2.0, -2), (-10.0, 401),
                     (-10.0, -401), (1.5, 7), (1.0, INT_MAX), (1.0, INT_MIN), (-1.0, INT_MAX), (0.5, INT_MIN)]:
            k.stf(6, "REAL", [("REAL", x), ("DINT", n)], expt(x, n), "EXPT(%r,%d)" % (x, n), how=REL32)

        def pw(x, y, narrow):
            if x == 0 and y == 0:
                return 0.0
            if x == 0 and y < 0:
                return INF
            r = dbl(lambda v: math.pow(v, y), x)
            return f32(r) if narrow else r

        for x, y in [(0.0, 0.0), (2.0, 0.5), (-8.0, 1 / 3), (10.0, 39.0), (0.0, -1.0), (-2.0, 3.0)]:
            x, y = f32(x), f32(y)
            k.stf(12, "REAL", [("REAL", x), ("REAL", y)], pw(x, y, True), "POW(%r,%r)" % (x, y), how=REL32)
        for x, y in [(0.0, 0.0), (2.0, -1074.0), (10.0, 308.5), (-1.0, 0.5)]:
            k.stf(114, "LREAL", [("LREAL", x), ("LREAL", y)], pw(x, y, False), "POWL(%r,%r)" % (x, y), how=REL64)
        real1(9, "SQRT", lambda x: 0.0 if x <= 0 else f32(math.sqrt(x)), [-4.0, 0.0, 2.0, INF, NAN, 1e-45])
        lreal1(115, "SQRTL", lambda x: 0.0 if x <= 0 else math.sqrt(x), [-0.0, 2.0, 1e308])
        real1(200, "LN", lambda x: f32(-1e37) if x <= 0 else f32(math.log(x)), [0.0, -1.0, math.e, 1e-45, INF])
        lreal1(202, "LNL", lambda x: -1e307 if x <= 0 else math.log(x), [0.0, 1e-300, 10.0])
        real1(7, "LOG", lambda x: f32(-1e37) if x <= 0 else f32(math.log10(x)), [1000.0, -5.0, 0.5])
        lreal1(204, "LOGL", lambda x: -1e307 if x <= 0 else math.log10(x), [-1.0, 1e300, 2.0])
        real1(201, "EXP", lambda x: f32(dbl(math.exp, x)), [1.0, 100.0, -200.0, -INF])
        lreal1(203, "EXPL", lambda x: dbl(math.exp, x), [710.0, -1.5, 0.0])
        def trunc(x):
            if not math.isfinite(x):
                return x
            return float(math.floor(x)) if x >= 0 else math.copysign(float(math.ceil(x)), x)

        real1(11, "TRUNC", trunc, [-2.7, 2.7, -0.5, 1e30, -INF], "eq")
        lreal1(117, "TRUNCL", trunc, [-1e20 - 0.5, 2.5e15 + 0.5, -0.25], "eq")
        real1(8, "SIN", lambda x: f32(math.sin(x)), [0.5, -3.0, 100.0])
        real1(5, "COS", lambda x: f32(math.cos(x)), [0.5, 3.14159, -100.0])
        real1(10, "TAN", lambda x: f32(math.tan(x)), [1.0, math.pi / 2, -0.3])
        real1(3, "ASIN", lambda x: 0.0 if abs(x) > 1 else f32(math.asin(x)), [1.5, -1.0, 0.5, NAN])
        real1(2, "ACOS", lambda x: 0.0 if abs(x) > 1 else f32(math.acos(x)), [-1.0001, -1.0, 0.5])
        real1(4, "ATAN", lambda x: f32(math.atan(x)), [1.0, -INF, 1e20])
        for y, x in [(0.0, 0.0), (1.0, -1.0), (-0.0, -1.0), (-3.0, 0.0)]:
            want = 0.0 if y == 0 and x == 0 else f32(math.atan2(y, x))
            k.stf(92, "REAL", [("REAL", y), ("REAL", x)], want, "ATAN2(%r,%r)" % (y, x), how=REL32)
        lreal1(107, "SINL", math.sin, [0.5, 1e6])
        lreal1(106, "COSL", math.cos, [0.5, -2.0])
        lreal1(108, "TANL", math.tan, [math.pi / 2, 0.7])
        lreal1(110, "ASINL", lambda x: 0.0 if abs(x) > 1 else math.asin(x), [2.0, -0.5])
        lreal1(109, "ACOSL", lambda x: 0.0 if abs(x) > 1 else math.acos(x), [-1.5, 0.25])
        lreal1(111, "ATANL", math.atan, [1.0, -1e300])
        for y, x in [(0.0, 0.0), (-1.0, -1.0)]:
            k.stf(112, "LREAL", [("LREAL", y), ("LREAL", x)], 0.0 if y == 0 and x == 0 else math.atan2(y, x),
                  "ATAN2L(%r,%r)" % (y, x), how=REL64)

        # Degree mode: USEDEGREES answers the mode before the call.
        k.stf(91, "BOOL", [("BOOL", 1)], 0, "USEDEGREES(TRUE) first")
        real1(8, "SIN deg", lambda x: f32(math.sin(f32(x / deg))), [90.0, 30.0])
        real1(5, "COS deg", lambda x: f32(math.cos(f32(x / deg))), [180.0])
        real1(10, "TAN deg", lambda x: f32(math.tan(x / deg)), [45.0])
        real1(3, "ASIN deg", lambda x: 0.0 if abs(x) > 1 else f32(f32(math.asin(x)) * deg), [1.0, 1.5])
        real1(2, "ACOS deg", lambda x: f32(f32(math.acos(x)) * deg), [0.5])
        real1(4, "ATAN deg", lambda x: f32(f32(math.atan(x)) * deg), [1.0])
        k.stf(92, "REAL", [("REAL", 1.0), ("REAL", 1.0)], f32(f32(math.atan2(1, 1)) * deg), "ATAN2 deg", how=REL32)
        lreal1(107, "SINL deg", lambda x: math.sin(x / 57.29577951308), [30.0])
        lreal1(110, "ASINL deg", lambda x: math.asin(x) * 57.29577951308, [0.5])
        lreal1(111, "ATANL deg", lambda x: math.atan(x) * 57.29577951308, [1.0])
        k.stf(91, "BOOL", [("BOOL", 0)], 1, "USEDEGREES(FALSE) after")

        def scalelin(x, imin, imax, omin, omax):
            if imin >= imax:
                return x
            if x < imin:
                return omin
            if x > imax:
                return omax
            r = f32(imax - imin)
            return f32(f32(f32(f32(omin * imax) - f32(omax * imin)) / r) + f32(f32(f32(omax - omin) * x) / r))

        for args in [(5, 0, 10, 0, 100), (3, 3, 3, 0, 1), (11, 0, 10, 0, 100), (-1, 0, 10, 4, 20), (2.5, 0, 10, 4, 20),
                     (7.3, 1, 9.5, -20, 20)]:
            a = [f32(v) for v in args]
            k.stf(157, "REAL", [("REAL", v) for v in a], scalelin(*a), "SCALELIN%r" % (args,), how=REL32)
        for n in (0, 1, -1):
            k.stf(29, "DINT", [("DINT", n)], 0, "RAND(%d)" % n)
        for n in (7, -10, INT_MIN, INT_MAX):
            k.stf(29, "DINT", [("DINT", n)], (0, abs(n)), "RAND(%d)" % n)
        failed, _, _ = self.run_app(k)
        self.assertEqual(failed, [])

    # --- bit patterns ----------------------------------------------------------------------

    def test_bits_shifts_and_words(self):
        k = Calls(0x4249)
        widths = {32: ("DINT", (30, 31, 33, 34)), 16: ("INT", (81, 82, 83, 84)), 8: ("SINT", (85, 86, 87, 88)),
                  64: ("LINT", (206, 207, 208, 209))}
        masks = {32: (20, 28, 35, 27), 16: (96, 97, 98, 99), 8: (100, 101, 102, 103), 64: (210, 211, 212, 213)}
        patterns = {32: (0x80000001, 0x0F0F1234), 16: (0x8001, 0x1234), 8: (0x81, 0x5A), 64: (0x8000000000000001, 0x0123456789ABCDEF)}
        for bits, (typ, (rol, ror, shl, shr)) in widths.items():
            a, b = (wrap(p, bits) for p in patterns[bits])
            andm, orm, xorm, notm = masks[bits]
            k.stf(andm, typ, [(typ, a), (typ, b)], wrap(a & b, bits), "AND%d" % bits)
            k.stf(orm, typ, [(typ, a), (typ, b)], wrap(a | b, bits), "OR%d" % bits)
            k.stf(xorm, typ, [(typ, a), (typ, b)], wrap(a ^ b, bits), "XOR%d" % bits)
            k.stf(notm, typ, [(typ, a)], wrap(~a, bits), "NOT%d" % bits)
            for n in (0, 1, bits - 1, bits, bits + 1, 3 * bits + 2, -1):
                c = n % bits
                u = a & ((1 << bits) - 1)
                k.stf(rol, typ, [(typ, a), (typ, n)], wrap(u << c | u >> (bits - c), bits), "ROL%d(%d)" % (bits, n))
                k.stf(ror, typ, [(typ, a), (typ, n)], wrap(u >> c | u << (bits - c), bits), "ROR%d(%d)" % (bits, n))
                k.stf(shl, typ, [(typ, a), (typ, n)], wrap(u << c, bits), "SHL%d(%d)" % (bits, n))
                # The sign is copied in: the application was built without the unsigned option.
                k.stf(shr, typ, [(typ, a), (typ, n)], a >> c, "SHR%d(%d)" % (bits, n))
        k.stf(34, "DINT", [("DINT", -8), ("DINT", 1)], -4, "SHR(-8,1)")
        k.stf(88, "USINT", [("USINT", 0x80), ("SINT", 7)], 0xFF, "SHRB(0x80,7)")
        k.stf(82, "UINT", [("UINT", 1), ("INT", 1)], 0x8000, "RORW(1,1)")

        def bcd(v):
            return 0 if v <= 0 else int(str(v)[-8:], 16)

        def unbcd(v):
            if v <= 0:
                return 0
            h = "%x" % v
            return int(h) if all(c in "0123456789" for c in h) else 0

        for v in (1234, -5, 0, 99999999, 123456789, INT_MAX, 7):
            k.stf(78, "UDINT", [("DINT", v)], bcd(v), "BIN_TO_BCD(%d)" % v)
        for v in (0x1234, 0x12A4, -1, 0x79999999, 0x7FFFFFFF, 0x10, 0xA):
            k.stf(79, "DINT", [("DINT", v)], unbcd(v), "BCD_TO_BIN(%#x)" % v)
        k.stf(162, "USINT", [("UINT", 0xABCD)], 0xCD, "LOBYTE")
        k.stf(163, "USINT", [("UINT", 0xABCD)], 0xAB, "HIBYTE")
        k.stf(164, "UINT", [("UDINT", 0x12345678)], 0x5678, "LOWORD")
        k.stf(165, "UINT", [("UDINT", 0x12345678)], 0x1234, "HIWORD")
        k.stf(166, "UINT", [("USINT", 0x12), ("USINT", 0x34)], 0x1234, "MAKEWORD")
        k.stf(167, "UDINT", [("UINT", 0xABCD), ("UINT", 0x1234)], 0xABCD1234, "MAKEDWORD")
        bits8 = [1, 0, 2, 0, 0, 0, 0, 255]
        k.stf(168, "USINT", [("BOOL", b) for b in bits8], sum(1 << i for i, b in enumerate(bits8) if b), "PACK8")

        # TESTBIT, SETBIT and SWAB read IN by its type code.
        tests = [("DINT", -1, 31, 1), ("DINT", -1, 32, 0), ("DINT", 5, -1, 0), ("INT", -32768, 15, 1),
                 ("UINT", 0x8000, 16, 0), ("SINT", -128, 7, 1), ("USINT", 2, 1, 1), ("BOOL", 1, 0, 1),
                 ("UDINT", 0x40000000, 30, 1), ("REAL", -1.0, 31, 0), ("LINT", -1, 3, 0), ("TIME", 8, 3, 0)]
        for typ, v, bit, want in tests:
            k.stf(170, "BOOL", [(typ, v), ("DINT", bit)], want, "TESTBIT(%s %r, %d)" % (typ, v, bit), anytype=typ)
        sets = [("INT", 5, 16, 1, 5), ("DINT", 0, 31, 1, INT_MIN), ("USINT", 0xFF, 0, 0, 0xFE), ("UINT", 0, 15, 1, 0x8000),
                ("SINT", 0, 7, 1, -128), ("DINT", -1, -1, 0, -1), ("REAL", 1.5, 3, 1, 1.5), ("LINT", 7, 0, 0, 7),
                ("TIME", 9, 0, 0, 9)]
        for typ, v, bit, val, want in sets:
            k.stf(169, typ, [(typ, v), ("DINT", bit), ("BOOL", val)], want, "SETBIT(%s %r,%d,%d)" % (typ, v, bit, val),
                  anytype=typ)
        k.stf(169, "STRING(10)", [("STRING(10)", "abc"), ("DINT", 0), ("BOOL", 1)], "abc", "SETBIT(STRING)", anytype="STRING")
        swabs = [("UINT", 0x1234, 0x3412), ("INT", -2, wrap(0xFEFF, 16)), ("UDINT", 0x11223344, 0x44332211),
                 ("DINT", 1, 0x01000000), ("LINT", 0x0102030405060708, 0x0102030405060708), ("USINT", 7, 7),
                 ("REAL", 2.5, 2.5), ("TIME", 1234, 1234)]
        for typ, v, want in swabs:
            k.stf(219, typ, [(typ, v)], want, "SWAB(%s %#x)" % (typ, v) if typ != "REAL" else "SWAB(REAL)", anytype=typ)
        k.stf(219, "STRING(200)", [("STRING(200)", "x" * 200)], "x" * 200, "SWAB(STRING)", anytype="STRING")
        failed, _, _ = self.run_app(k)
        self.assertEqual(failed, [])

    def test_right_shifts_bring_in_zeros_with_the_unsigned_option(self):
        k = Calls(0x5553, ".options 4")
        k.stf(34, "UDINT", [("DINT", -8), ("DINT", 1)], 0x7FFFFFFC, "SHR(-8,1)")
        k.stf(88, "USINT", [("USINT", 0x80), ("SINT", 7)], 1, "SHRB(0x80,7)")
        k.stf(84, "UINT", [("INT", -1), ("INT", 17)], 0x7FFF, "SHRW(-1,17)")
        k.stf(209, "ULINT", [("LINT", -1), ("LINT", 60)], 15, "SHR64(-1,60)")
        failed, _, _ = self.run_app(k)
        self.assertEqual(failed, [])

    # --- strings, dates and times -----------------------------------------------------------

    def test_strings(self):
        k = Calls(0x5354, "\n".join(['.string 1 1 "one"', '.string 1 3 "three"', '.string 2 10 "ten"',
                                     '.string 2 11 "%s"' % ("L" * 255)]))
        six = "abcdef"
        full = "".join(chr(ord("a") + i % 26) for i in range(255))

        def pos(p, length):
            return min(max(p - 1, 0), length)

        def mid(s, n, p):
            q = pos(p, len(s))
            return "" if n < 0 else s[q:q + n]

        def delete(s, n, p):
            q = pos(p, len(s))
            return s[:q] + s[q + min(max(n, 0), len(s) - q):]

        def insert(a, b, p, amax, dmax):
            q = pos(p, len(a))
            b = b[:amax - len(a)]
            return (a[:q] + b + a[q:])[:dmax]

        for s, n in [(six, 3), (six, -1), (six, 100), (full, 255), ("", 2)]:
            k.stf(45, "STRING(255)", [("STRING(255)", s), ("DINT", n)], s[:max(n, 0)], "LEFT(%d,%d)" % (len(s), n))
            k.stf(49, "STRING(255)", [("STRING(255)", s), ("DINT", n)], s[len(s) - n:] if n > 0 else "",
                  "RIGHT(%d,%d)" % (len(s), n))
        k.stf(45, "STRING(4)", [("STRING(20)", six), ("DINT", 6)], six[:4], "LEFT cut at the result's maximum")
        for s, n, p in [(six, 2, 3), (six, 2, 0), (six, 3, 7), (six, 3, 6), (six, 100, 2), (six, -1, 1), (six, 2, INT_MIN),
                        (full, 255, 1), (full, 10, 250)]:
            k.stf(46, "STRING(255)", [("STRING(255)", s), ("DINT", n), ("DINT", p)], mid(s, n, p), "MID(%d,%d,%d)" % (len(s), n, p))
        for s, n, p in [(six, 2, 3), (six, 10, 1), (six, -2, 2), (six, 2, 9), (six, 1, INT_MIN), (full, 254, 2)]:
            k.stf(42, "STRING(255)", [("STRING(255)", s), ("DINT", n), ("DINT", p)], delete(s, n, p),
                  "DELETE(%d,%d,%d)" % (len(s), n, p))
        for a, amax, b, p in [("abc", 10, "XY", 2), ("abc", 3, "XY", 2), ("abc", 4, "XY", 1), ("abc", 10, "XY", 99),
                              ("abc", 10, "XY", -5), (full[:200], 255, full, 100)]:
            k.stf(44, "STRING(255)", [("STRING(%d)" % amax, a), ("STRING(255)", b), ("DINT", p)],
                  insert(a, b, p, amax, 255), "INSERT(%d/%d,%d,%d)" % (len(a), amax, len(b), p))
        for a, b, n, p, rmax in [(six, "XY", 3, 2, 20), (six, "XY", 0, 1, 20), (six, "XYZ", 2, 5, 7), (six, "XY", 9, 3, 20)]:
            r = delete(a, n, p)[:rmax]
            k.stf(48, "STRING(%d)" % rmax, [("STRING(20)", a), ("STRING(20)", b), ("DINT", n), ("DINT", p)],
                  insert(r, b, p, rmax, rmax), "REPLACE(%s,%s,%d,%d)/%d" % (a, b, n, p, rmax))
        for s, pat in [("abcb", "b"), ("abc", ""), ("abc", "abcde"), (full, full[-3:]), ("aaa", "A")]:
            k.stf(43, "DINT", [("STRING(255)", s), ("STRING(255)", pat)], s.find(pat) + 1 if pat else 0,
                  "FIND(%d,%d)" % (len(s), len(pat)))
        for code in (65, 321, 0x7E):
            k.stf(41, "STRING(5)", [("DINT", code)], chr(code & 0xFF), "CHAR(%d)" % code)
        for s, p in [("A", 1), ("A", 2), ("A", 0), ("A", -1), ("\xe9t\xe9", 3), (full, 255)]:
            want = ord(s[p - 1]) if 1 <= p <= len(s) else 0
            k.stf(40, "DINT", [("STRING(255)", s), ("DINT", p)], want, "ASCII(%d,%d)" % (len(s), p))
        for s in ("", six, full):
            k.stf(47, "DINT", [("STRING(255)", s)], len(s), "MLEN(%d)" % len(s))
            k.stf(205, "INT", [("STRING(255)", s)], len(s), "F_LEN(%d)" % len(s))

        def crc16(data):
            crc = 0xFFFF
            for byte in data.encode("latin-1"):
                crc ^= byte
                for _ in range(8):
                    crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
            return crc

        for s in ("", "123456789", full):
            k.stf(93, "UINT", [("STRING(255)", s)], crc16(s), "CRC16(%d)" % len(s))

        def htoa(v):
            h = "%08X" % (v & 0xFFFFFFFF)
            while len(h) > 2 and h.startswith("00"):
                h = h[2:]
            return h

        for v in (0, 0x123, 0x1234, -1, 0xABCDE):
            k.stf(90, "STRING(10)", [("DINT", v)], htoa(v), "HTOA(%#x)" % v)
        k.stf(90, "STRING(7)", [("DINT", 5)], "", "HTOA into STRING(7)")

        def atoh(s):
            digits = ""
            for ch in s:
                if ch not in "0123456789abcdefABCDEF":
                    break
                digits += ch
            return int(digits, 16) & 0xFFFFFFFF if digits else 0

        for s in ("1fz", "123456789", "z", "DeadBeef", ""):
            k.stf(89, "UDINT", [("STRING(20)", s)], atoh(s), "ATOH(%s)" % s)

        # NUMTOSTRING: the field, the decimals and the stars of an overflow.
        nums = [("DINT", 42, 5, 2, 10, "42.00"), ("DINT", 42, 8, 2, 10, "   42.00"), ("DINT", 42, -8, 2, 10, "42.00   "),
                ("DINT", 42, 3, 2, 10, "***"), ("REAL", -0.5, 0, 1, 10, "-0.5"), ("SINT", -1, 0, 0, 10, "-1"),
                ("DINT", 42, 11, 0, 10, "*" * 10), ("UDINT", 0xFFFFFFFF, 0, 0, 20, "4294967295"),
                ("LINT", -2 ** 63, 0, 0, 30, "-9223372036854775808"), ("ULINT", 2 ** 64 - 1, -22, 0, 30, "18446744073709551615  "),
                ("REAL", 3.75, 6, 3, 10, " 3.750"), ("LREAL", -2.125, 0, 2, 10, "-2.12"), ("BOOL", 1, 2, 0, 10, " 1"),
                ("UINT", 65535, 0, 1, 255, "65535.0"), ("DINT", 1, 0, 300, 255, "*" * 255)]
        for typ, v, w, d, mx, want in nums:
            k.stf(196, "STRING(%d)" % mx, [(typ, v), ("DINT", w), ("DINT", d)], want,
                  "NUMTOSTRING(%s %r,%d,%d)/%d" % (typ, v, w, d, mx), anytype=typ)

        # String tables: the default table is table 1; a missing table keeps the current one.
        k.stf(176, "STRING(255)", [("DINT", 1)], "one", "LOADSTRING(1) of the default table")
        for ident, want in [(1, "one"), (2, ""), (3, "three"), (0, ""), (4, "")]:
            k.stf(176, "STRING(255)", [("DINT", ident)], want, "LOADSTRING(%d) in table 1" % ident)
        k.stf(175, "BOOL", [("DINT", 5)], 0, "STRINGTABLE(5)")
        k.stf(175, "BOOL", [("DINT", -1)], 0, "STRINGTABLE(-1)")
        k.stf(176, "STRING(255)", [("DINT", 3)], "three", "LOADSTRING(3) after a missing table")
        k.stf(175, "BOOL", [("DINT", 2)], 1, "STRINGTABLE(2)")
        for ident, want in [(10, "ten"), (11, "L" * 255), (1, "")]:
            k.stf(176, "STRING(255)", [("DINT", ident)], want, "LOADSTRING(%d) in table 2" % ident)
        k.stf(176, "STRING(4)", [("DINT", 11)], "LLLL", "LOADSTRING cut at the maximum")
        k.stf(175, "BOOL", [("DINT", 1)], 1, "STRINGTABLE(1) again")
        failed, _, _ = self.run_app(k)
        self.assertEqual(failed, [])

    def test_dates_times_and_the_clock(self):
        k = Calls(0x4454)
        days = [dt.date(2024, 2, 29), dt.date(2000, 2, 29), dt.date(2100, 2, 28), dt.date(1999, 12, 31),
                dt.date(2026, 12, 14), dt.date(1, 1, 1), dt.date(9999, 12, 31)]
        for d in days:
            stamp = d.year << 16 | d.month << 8 | d.day
            k.stf(120, "DINT", [("DINT", stamp)], d.day, "DTDAY(%s)" % d)
            k.stf(121, "DINT", [("DINT", stamp)], d.month, "DTMONTH(%s)" % d)
            k.stf(122, "DINT", [("DINT", stamp)], d.year, "DTYEAR(%s)" % d)
        # The day after each of them, as Python counts, splits the same way.
        for d in days[:5]:
            n = d + dt.timedelta(days=1)
            k.stf(120, "DINT", [("DINT", n.year << 16 | n.month << 8 | n.day)], n.day, "DTDAY(%s)" % n)
        for t in (dt.time(12, 34, 56, 789000), dt.time(0, 0), dt.time(23, 59, 59, 999000), dt.time(1, 0, 0, 1000)):
            ms = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000
            k.stf(125, "DINT", [("DINT", ms)], t.hour, "DTHOUR(%s)" % t)
            k.stf(124, "DINT", [("DINT", ms)], t.minute, "DTMIN(%s)" % t)
            k.stf(123, "DINT", [("DINT", ms)], t.second, "DTSEC(%s)" % t)
            k.stf(126, "DINT", [("DINT", ms)], t.microsecond // 1000, "DTMS(%s)" % t)
        k.stf(125, "DINT", [("DINT", 100 * 3600000)], 100, "DTHOUR of 100 h")
        # The clock, read in one cycle by every reader.
        date = k.stf(119, "DINT", [], None, "")
        time_ = k.stf(118, "DINT", [], None, "")
        fmt = k.stf(171, "STRING(30)", [("STRING(30)", "%Y-%m-%d %H:%M:%S %Q")], None, "")
        short = k.stf(171, "STRING(8)", [("STRING(10)", "%d/%m/%Y")], None, "")
        clock = k.stf(63, "STRING(20)", [("DINT", 1)], None, "")
        day = k.stf(63, "STRING(20)", [("DINT", 2)], None, "")
        ymd = k.stf(63, "STRING(20)", [("DINT", 0)], None, "")
        failed, tool, app = self.run_app(k)
        self.assertEqual(failed, [])

        zone = zoneinfo.ZoneInfo(TZ)
        for _ in range(3):  # a second boundary may fall between the reads
            before = dt.datetime.now(zone)
            got = {name: self.read(tool, app, name, typ) for name, typ in
                   [(date, "DINT"), (time_, "DINT"), (fmt, "STRING"), (short, "STRING"), (clock, "STRING"),
                    (day, "STRING"), (ymd, "STRING")]}
            after = dt.datetime.now(zone)
            moments = [before + dt.timedelta(seconds=s) for s in range(-2, int((after - before).total_seconds()) + 2)]
            now = [m for m in moments if (m.year << 16 | m.month << 8 | m.day) == got[date]
                   and m.strftime("%Y-%m-%d %H:%M:%S %%Q").encode() == got[fmt]]
            if now:
                break
        self.assertTrue(now, got)
        m = now[0]
        ms = ((m.hour * 60 + m.minute) * 60 + m.second) * 1000
        self.assertLessEqual(abs(got[time_] - ms), 3000, got)
        self.assertEqual(got[short], m.strftime("%d/%m/%y").encode())
        self.assertIn(got[clock], [x.strftime("%H:%M:%S").encode() for x in moments])
        self.assertIn(got[day], [x.strftime("%A").encode() for x in moments])
        self.assertIn(got[ymd], [x.strftime("%Y/%m/%d").encode() for x in moments])

    def clock_samples(self, tool, app, shift, change, lead, names):
        """Moves the controller's clock to `lead` seconds before the change and reads the four
        clock results until 3 s after it: (readings, moments they may stand for) and the offset."""
        zone = zoneinfo.ZoneInfo(TZ)
        date, time_, fmt, day = names
        offset = int(change.timestamp() - time.time()) - lead
        shift(offset)

        def moved():
            text = self.read(tool, app, fmt, "STRING").decode()
            try:
                t = dt.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=zone).timestamp()
            except ValueError:
                return False
            return abs(t - (time.time() + offset)) < 3700  # within the hour a fall back repeats

        self.assertTrue(wait_for(moved, 10, 0.1))
        samples = []
        end = time.monotonic() + lead + 20
        while time.monotonic() < end:
            before = time.time()
            got = [self.read(tool, app, name, typ) for name, typ in
                   [(date, "DINT"), (time_, "DINT"), (fmt, "STRING"), (day, "STRING")]]
            after = time.time()
            moments = [dt.datetime.fromtimestamp(int(before) + offset + s, zone)
                       for s in range(-2, int(after - before) + 3)]
            samples.append((got, moments))
            if before + offset > change.timestamp() + 3:
                break
            time.sleep(0.2)
        return samples, offset

    def test_clock_across_daylight_saving_and_calendar_changes(self):
        """The controller's clock moved (in its own process only, by faketime reading an offset
        from a file) to a few seconds before a change in its zone: every reading on both sides
        agrees with Python's local time of the moved moment."""
        changes = [dt.datetime(2026, 3, 29, 1, 0, tzinfo=dt.timezone.utc),    # 02:00 CET becomes 03:00 CEST
                   dt.datetime(2026, 10, 25, 1, 0, tzinfo=dt.timezone.utc),   # 03:00 CEST becomes 02:00 CET
                   dt.datetime(2028, 2, 29, 23, 0, tzinfo=dt.timezone.utc),   # leap day into 1 March
                   dt.datetime(2026, 12, 31, 23, 0, tzinfo=dt.timezone.utc)]  # into the next year
        with tempfile.NamedTemporaryFile("w", prefix="plc-faketime-", delete=False) as spec:
            self.addCleanup(os.unlink, spec.name)

        def shift(seconds):
            with open(spec.name, "w") as f:
                f.write("%+d\n" % seconds)

        for n, change in enumerate(changes):
            shift(0)
            k = Calls(0x4300 + n)
            date = k.stf(119, "DINT", [], None, "")
            time_ = k.stf(118, "DINT", [], None, "")
            fmt = k.stf(171, "STRING(30)", [("STRING(30)", "%Y-%m-%d %H:%M:%S")], None, "")
            day = k.stf(63, "STRING(20)", [("DINT", 2)], None, "")
            env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": spec.name, "FAKETIME_CACHE_DURATION": "1",
                   "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
            failed, tool, app = self.run_app(k, env)
            self.assertEqual(failed, [])
            # A loaded machine may take longer than the lead to see the new offset: then again
            # with a longer one.
            for lead in (8, 20, 40):
                samples, offset = self.clock_samples(tool, app, shift, change, lead, (date, time_, fmt, day))
                if samples and samples[0][1][-1] < change:
                    break
            # Each reading is a clock read of its own, so the four of a cycle may straddle a second.
            for got, moments in samples:
                seconds = [m.hour * 3600 + m.minute * 60 + m.second for m in moments]
                self.assertIn(got[0], [m.year << 16 | m.month << 8 | m.day for m in moments], (str(change), got))
                self.assertTrue(any(abs(got[1] // 1000 - s) <= 1 for s in seconds), (str(change), got))
                self.assertIn(got[2], [m.strftime("%Y-%m-%d %H:%M:%S").encode() for m in moments], (str(change), got))
                self.assertIn(got[3], [m.strftime("%A").encode() for m in moments], (str(change), got))
            # Readings on both sides of the change.
            self.assertLess(samples[0][1][-1], change, [g for g, _ in samples])
            self.assertGreater(samples[-1][1][0], change, [g for g, _ in samples])
            tool.close()
            self.controller.close()

    # --- the controller's string and angle blocks -------------------------------------------

    def test_controller_string_blocks(self):
        k = Calls(0x4353)
        six = "abcdef"
        full = "".join(chr(ord("A") + i % 26) for i in range(255))
        blocks = [("DELETECHARS", [("STRING(20)", six), ("DINT", 0), ("DINT", 2)], "cdef"),
                  ("DELETECHARS", [("STRING(20)", six), ("DINT", -3), ("DINT", 100)], ""),
                  ("INSERTCHARS", [("STRING(20)", "abc"), ("STRING(20)", "XY"), ("DINT", 1)], "aXYbc"),
                  ("INSERTCHARS", [("STRING(3)", "abc"), ("STRING(20)", "XY"), ("DINT", 1)], "abc"),
                  ("STRINGREPLACE", [("STRING(20)", six), ("STRING(20)", "XY"), ("DINT", 3), ("DINT", 1)], "aXYef"),
                  ("STRINGLEFT", [("STRING(255)", full), ("DINT", 300)], full),
                  ("STRINGRIGHT", [("STRING(20)", six), ("DINT", 2)], "ef"),
                  ("STRINGMID", [("STRING(20)", six), ("DINT", 2), ("DINT", 1)], "bc"),
                  ("STRINGMID", [("STRING(20)", six), ("DINT", 2), ("DINT", 6)], ""),
                  ("STRINGCONCAT", [("STRING(255)", full[:200]), ("STRING(255)", full[:200])], (full[:200] * 2)[:255]),
                  ("HEXTOASCII", [("DINT", 0x123)], "0123")]
        for name, ins, want in blocks:
            k.block(name, ins, "STRING(255)", want, "%s%r" % (name, [v for _, v in ins]))
        numbers = [("STRINGFIND", [("STRING(20)", "abcb"), ("STRING(20)", "cb")], "DINT", 3),
                   ("CHARASCIICODE", [("STRING(20)", six), ("DINT", 0)], "DINT", 97),
                   ("CHARASCIICODE", [("STRING(20)", six), ("DINT", 6)], "DINT", 0),
                   ("CRC16", [("STRING(20)", "")], "DINT", 65535),
                   ("CRC16", [("STRING(20)", "123456789")], "DINT", 0x4B37),
                   ("ASCIITOHEX", [("STRING(20)", "1fz")], "DINT", 0x1F),
                   ("STRINGLEN", [("STRING(20)", six)], "INT", 6),
                   ("STRINGLENA", [("USINT", b"ab\0cd", 5)], "INT", 2),
                   ("STRINGLENA", [("USINT", b"abcd", 4)], "INT", 4),
                   ("CMPSTRINGCONST", [("USINT", b"abc\0", 4), ("STRING(20)", "abcd")], "BOOL", 0),
                   ("CMPSTRINGCONST", [("USINT", b"abc\0", 4), ("STRING(20)", "abc")], "BOOL", 1),
                   ("CMPSTRINGCONST", [("USINT", b"abcd", 4), ("STRING(20)", "abcd")], "BOOL", 1),
                   ("CMPSTRINGVAR", [("USINT", b"abcx", 4), ("USINT", b"abcy", 4), ("INT", 3)], "BOOL", 1),
                   ("CMPSTRINGVAR", [("USINT", b"abcx", 4), ("USINT", b"abcy", 4), ("INT", 4)], "BOOL", 0),
                   ("CMPSTRINGVAR", [("USINT", b"ab", 2), ("USINT", b"abcy", 4), ("INT", 3)], "BOOL", 0),
                   ("CMPSTRINGVAR", [("USINT", b"ab", 2), ("USINT", b"xy", 2), ("INT", 0)], "BOOL", 1),
                   ("CMPSTRINGVAR", [("USINT", b"ab", 2), ("USINT", b"ab", 2), ("INT", -1)], "BOOL", 0),
                   ("ASCIITODINT", [("USINT", b"  -123x", 7)], "DINT", -123),
                   ("ASCIITODINT", [("USINT", b"99999999999", 11)], "DINT", INT_MAX),
                   ("ASCIITODINT", [("USINT", b"x1", 2)], "DINT", 0),
                   ("ASCIITOINT", [("USINT", b"70000", 5)], "INT", wrap(70000, 16)),
                   ("ASCIITOREAL", [("USINT", b" 3.25e2z", 8)], "REAL", 325.0),
                   ("ASCIITOREAL", [("USINT", b"1.5", 3)], "REAL", 1.5)]
        for name, ins, out, want in numbers:
            k.block(name, ins, out, want, "%s%r" % (name, [i[1] for i in ins]))
        for x in (180.0, -90.0, 1e-3):
            k.block("DEGTORAD", [("REAL", x)], "REAL", f32(f32(x) * 6.2831853 / 360), "DEGTORAD(%r)" % x, how=1e-7)
            k.block("RADTODEG", [("REAL", x)], "REAL", f32(f32(x) * 360 / 6.2831853), "RADTODEG(%r)" % x, how=1e-7)
        k.block("SETSTRING", [("STRING(20)", "hello"), ("USINT", [0xEE] * 8, 8)], "BOOL", 1, "SETSTRING")
        arrays = [("SETSTRING array", "v%d" % (k.n - 2), b"hello" + b"\xee" * 3)]

        # Number to text into arrays: the text in the array, the rest untouched (0xEE).
        def fixed(v, dec, width, zf):
            """The fixed-point text: digits, the implied point, the sign first, zero fill after
            it, a "0." prefix one place too long losing its "0"."""
            digits = str(abs(v))
            if dec > 0:
                digits = digits[:-dec] + "." + digits[-dec:] if dec < len(digits) else "0." + digits.rjust(dec, "0")
            sign = "-" if v < 0 else ""
            text = sign + digits
            if zf and len(text) < width:
                text = sign + "0" * (width - len(text)) + digits
            if len(text) == width + 1 and text[len(sign):len(sign) + 2] == "0.":
                text = sign + text[len(sign) + 1:]
            ok = len(text) <= width
            return (text[:width] + "\0").encode(), ok

        def real_text(x, dec, width, zf):
            text = ("%.*f" % (dec, x)) if zf else ("%*.*f" % (width, dec, x))
            sign = "-" if text.startswith("-") else ""
            printed = text
            if zf and len(text) < width:
                text = printed = sign + "0" * (width - len(text)) + text[len(sign):]
            if len(text) == width + 1 and text[len(sign):len(sign) + 2] == "0.":
                text = sign + text[len(sign) + 1:]
            ok = len(text) <= width
            out = printed[:width] if zf and not sign else text[:width]
            return (out + "\0").encode(), ok

        conversions = [("INTTOASCII", "INT", 1234, 2, 6, 0), ("INTTOASCII", "INT", 1234, 2, 6, 1),
                       ("INTTOASCII", "INT", 1234, 2, 4, 0), ("INTTOASCII", "INT", 5, 2, 3, 0),
                       ("INTTOASCII", "INT", -5, 2, 6, 0), ("INTTOASCII", "INT", -314, 2, 6, 1),
                       ("INTTOASCII", "INT", -32768, 0, 6, 0), ("INTTOASCII", "INT", 7, 0, 3, 1),
                       ("DINTTOASCII", "DINT", INT_MIN, 3, 15, 0), ("DINTTOASCII", "DINT", 123456789, 9, 11, 1),
                       ("DINTTOASCII", "DINT", 42, 30, 39, 0),
                       ("REALTOASCII", "REAL", 3.14159, 2, 6, 0), ("REALTOASCII", "REAL", 3.14159, 2, 6, 1),
                       ("REALTOASCII", "REAL", 12345.678, 2, 6, 0), ("REALTOASCII", "REAL", -3.14159, 2, 6, 1),
                       ("REALTOASCII", "REAL", 0.05, 2, 3, 1), ("REALTOASCII", "REAL", 3.4e38, 2, 20, 0)]
        for name, typ, v, dec, width, zf in conversions:
            count = 40
            k.block(name, [(typ, v), ("USINT", [0xEE] * count, count), ("INT", dec), ("INT", width), ("BOOL", zf)],
                    "BOOL", None, "")
            out = "v%d" % (k.n - 1)
            arr = "v%d" % (k.n - 5)
            text, ok = fixed(v, dec, width, zf) if typ != "REAL" else real_text(f32(v), dec, width, zf)
            label = "%s(%r, DEC %d, WIDTH %d, ZF %d)" % (name, v, dec, width, zf)
            k.expect(label, out, "BOOL", int(ok))
            arrays.append((label, arr, text + b"\xee" * (count - len(text))))
        # Beyond the bounds: FALSE and the array untouched.
        for dec, width, count in [(2, 40, 50), (2, 6, 6), (2, -1, 10), (-1, 4, 10), (40, 39, 40)]:
            k.block("INTTOASCII", [("INT", 12), ("USINT", [0xEE] * count, count), ("INT", dec), ("INT", width),
                                   ("BOOL", 0)], "BOOL", 0, "INTTOASCII(DEC %d, WIDTH %d) into %d" % (dec, width, count))
            arrays.append(("INTTOASCII(DEC %d, WIDTH %d) array" % (dec, width), "v%d" % (k.n - 5), b"\xee" * count))
        failed, tool, app = self.run_app(k)
        for label, arr, want in arrays:
            got = bytes(self.read(tool, app, "%s[%d]" % (arr, i), "USINT") for i in range(len(want)))
            if got != want:
                failed.append("%s: array %r, expected %r" % (label, got, want))
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
