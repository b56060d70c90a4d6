"""The IEC standard functions that reach the controller's resources, inside applications the
controller runs (built with the code builder, downloaded over the programming port): files on the
SD card and the configuration drive, serialisation against Python's struct, dynamic arrays and
recipes, system information and variables, and sockets with a Python peer in a namespace of its
own."""

import os
import socket
import struct
import subprocess
import sys
import unittest

import netlab
from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2
FORMS = {"BOOL": "B", "SINT": "b", "USINT": "B", "INT": "h", "UINT": "H", "DINT": "i", "UDINT": "I", "REAL": "f",
         "TIME": "I", "LINT": "q", "ULINT": "Q", "LREAL": "d"}


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class ResourceTest(unittest.TestCase):
    def start(self, text, setup=None, controller=None):
        """The controller running the application; returns its client and the parsed app."""
        app = ieccode.parse(text)
        c = self.c = controller or Controller(setup=setup)
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.05), c.stdout())
        tool = self.tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)
        self.app = app
        return tool, app

    def read(self, name, typ):
        base, _, k = name.partition("[")
        v = self.app.vars[base]
        ref = 0xC0000000 | ieccode.TOKEN_CLASS[v.seg] << 26 | (v.index + int(k.rstrip("]") or 0))
        if typ.startswith("STRING"):
            return self.tool.get_plc_bytes(ref, 8 * v.strlen).split(b"\0")[0]
        form = FORMS[typ]
        return struct.unpack("<" + form, self.tool.get_plc_bytes(ref, 8 * struct.calcsize(form)))[0]

    def wait_value(self, name, typ, want, timeout=20):
        self.assertTrue(wait_for(lambda: self.read(name, typ) == want, timeout, 0.05),
                        "%s: %r, not %r\n%s" % (name, self.read(name, typ), want, self.c.stdout()))

    def check(self, table):
        """(variable, type, expected) rows; every failing row is reported at once."""
        failed = ["%s: %r, expected %r" % (n, self.read(n, t), e) for n, t, e in table if self.read(n, t) != e]
        self.assertEqual(failed, [])


# --- files ---------------------------------------------------------------------------------------

FILES = """
.app FILES
.var BOOL first = TRUE
.var DINT done
.var DINT zero = 0
.var DINT one = 1
.var DINT two = 2
.var DINT three = 3
.var DINT minus3 = -3
.var DINT word = 0x11223344
.var INT word16 = -2
.var USINT arr[10] = [10, 11, 12, 13, 14, 15, 16, 17, 18, 19]
.var USINT back[10]
.var DINT pos = 3
.var DINT cnt = 4
.var DINT cnt8 = 8
.var STRING(40) sd = "/mnt/USB0/DATA.BIN"
.var STRING(40) cfgcopy = "/mnt/cfg/copy.bin"
.var STRING(40) cfgmoved = "/mnt/cfg/moved.bin"
.var STRING(40) missing = "/mnt/USB0/NONE.BIN"
.var STRING(60) escape = "../../../../../../escape.txt"
.var STRING(60) escape2 = "/mnt/cfg/../../../../escape2.txt"
.var STRING(40) pull = "/mnt/USB0/PULL.TXT"
.var STRING(20) hello = "hello"
.var STRING(20) abc = "abc"
.var STRING(20) empty = ""
.var STRING(20) more = "more"
.var STRING(20) line = "0123456789"
.var STRING(20) rline
.var STRING(20) rstr = "keep"
.var DINT h
.var DINT hr
.var DINT hm
.var DINT hl
.var DINT he
.var DINT he2
.var BOOL wa
.var BOOL wm
.var BOOL wb
.var BOOL wbe
.var BOOL wi
.var DINT nw
.var DINT nbad
.var BOOL c1
.var BOOL c2
.var DINT ra
.var BOOL rbs
.var BOOL rbi
.var INT ri
.var DINT nr
.var DINT ra2
.var BOOL eof1
.var BOOL eof2
.var BOOL sk
.var DINT ra3
.var BOOL skend
.var DINT ra4
.var BOOL rdy
.var BOOL rdy2
.var BOOL ap
.var DINT size
.var BOOL cp
.var BOOL rn
.var BOOL ex1
.var BOOL ex2
.var BOOL del
.var BOOL ex3
.var BOOL w
.var BOOL f
.var BOOL go
.var DINT okc
.var DINT fails
.var DINT keep = 5
.retain keep
.var STRING(40) retfile = "/mnt/USB0/RETAIN.BIN"
.var STRING(40) nofile = "/mnt/USB0/NONE/RETAIN.BIN"
.var BOOL rs
.var BOOL rl
.var BOOL rsbad
.var BOOL rlbad
.program main
    JMPF first, every
    LDI.8 first, 0
    STF 71, [h, sd]
    STF 74, [wa, h, word]
    STF 75, [wm, h, hello]
    STF 173, [wb, #5, h, abc]
    STF 173, [wbe, #5, h, empty]
    STF 173, [wi, #11, h, word16]
    STF 17, [nw, #14, h, arr, #10, pos, cnt]
    STF 17, [nbad, #14, h, arr, #10, pos, cnt8]
    STF 76, [c1, h]
    STF 76, [c2, h]
    STF 70, [hr, sd]
    STF 72, [ra, hr]
    STF 73, [rline, hr]
    STF 172, [rbs, #5, hr, rstr]
    STF 19, [sk, hr, three, one]
    STF 172, [rbi, #11, hr, ri]
    STF 16, [nr, #14, hr, back, #10, pos, cnt]
    STF 77, [eof1, hr]
    STF 72, [ra2, hr]
    STF 77, [eof2, hr]
    STF 19, [sk, hr, zero, zero]
    STF 72, [ra3, hr]
    STF 19, [skend, hr, minus3, two]
    STF 197, [rdy, hr]
    STF 76, [c1, hr]
    STF 197, [rdy2, hr]
    STF 174, [hm, sd]
    STF 75, [ap, hm, more]
    STF 76, [c1, hm]
    STF 179, [size, sd]
    STF 180, [cp, sd, cfgcopy]
    STF 182, [rn, cfgcopy, cfgmoved]
    STF 178, [ex1, cfgcopy]
    STF 178, [ex2, cfgmoved]
    STF 180, [cp, sd, cfgcopy]
    STF 181, [del, cfgcopy]
    STF 178, [ex3, cfgcopy]
    STF 70, [ra4, missing]
    STF 71, [he, escape]
    STF 75, [w, he, hello]
    STF 76, [c1, he]
    STF 71, [he2, escape2]
    STF 76, [c1, he2]
    STF 174, [hl, pull]
    STF 216, [rs, retfile]
    LDI.DINT keep, 9
    STF 217, [rl, retfile]
    STF 216, [rsbad, nofile]
    STF 217, [rlbad, missing]
    LDI.DINT done, 1
every:
    EQ.DINT go, fails, zero
    JMPF go, idle
    STF 75, [w, hl, line]
    STF 18, [f, hl]
    JMPF w, bad
    JMPF f, bad
    ADD.DINT okc, okc, one
    JMP idle
bad:
    ADD.DINT fails, fails, one
idle:
    END
"""


class FilesTest(ResourceTest):
    def test_files_on_the_card_and_the_configuration_drive(self):
        self.start(FILES, setup=lambda root: board(root, "media", "insert", "sd"))
        self.wait_value("done", "DINT", 1)
        c = self.c
        body = struct.pack("<I", 0x11223344) + b"hello\n" + b"abc" + struct.pack("<h", -2) + bytes([13, 14, 15, 16])
        self.check([
            ("wa", "BOOL", 1), ("wm", "BOOL", 1), ("wb", "BOOL", 1), ("wbe", "BOOL", 0), ("wi", "BOOL", 1),
            ("nw", "DINT", 4), ("nbad", "DINT", 0), ("c2", "BOOL", 0),
            ("ra", "DINT", 0x11223344), ("rline", "STRING", b"hello"),
            ("rbs", "BOOL", 0), ("rstr", "STRING", b"keep"), ("rbi", "BOOL", 1), ("ri", "INT", -2),
            ("nr", "DINT", 4), ("back[3]", "USINT", 13), ("back[6]", "USINT", 16), ("back[7]", "USINT", 0),
            ("eof1", "BOOL", 0), ("ra2", "DINT", 0), ("eof2", "BOOL", 1),
            ("ra3", "DINT", 0x11223344), ("skend", "BOOL", 1), ("rdy", "BOOL", 1), ("rdy2", "BOOL", 0),
            ("ap", "BOOL", 1), ("size", "DINT", len(body) + 5), ("cp", "BOOL", 1), ("rn", "BOOL", 1),
            ("ex1", "BOOL", 0), ("ex2", "BOOL", 1), ("del", "BOOL", 1),
            ("ex3", "BOOL", 0), ("ra4", "DINT", 0), ("rs", "BOOL", 1), ("rl", "BOOL", 1), ("keep", "DINT", 5),
            ("rsbad", "BOOL", 0), ("rlbad", "BOOL", 0),
        ])
        with open(c.path("/mnt/USB0/DATA.BIN"), "rb") as fh:
            self.assertEqual(fh.read(), body + b"more\n")
        with open(c.path("/mnt/cfg/moved.bin"), "rb") as fh:
            self.assertEqual(fh.read(), body + b"more\n")
        # ".." folds at the board root: both names land inside it, nothing above it.
        with open(c.path("/escape.txt"), "rb") as fh:
            self.assertEqual(fh.read(), b"hello\n")
        self.assertTrue(os.path.exists(c.path("/escape2.txt")))
        above = os.path.dirname(os.path.abspath(c.root))
        self.assertFalse(os.path.exists(os.path.join(above, "escape.txt")))
        self.assertFalse(os.path.exists(os.path.join(above, "escape2.txt")))

        # The card pulled while the application writes and flushes a line every cycle: the
        # application sees the failure, and the card keeps exactly the lines flushed before.
        pulled = c.path("/mnt/USB0/PULL.TXT")
        self.assertTrue(wait_for(lambda: os.path.exists(pulled) and os.path.getsize(pulled) >= 55, 20, 0.02))
        board(c.root, "media", "remove", "sd")
        self.assertTrue(wait_for(lambda: self.read("fails", "DINT") > 0, 20, 0.05), c.stdout())
        okc = self.read("okc", "DINT")
        with open(c.path("/sim/media/mmcblk0p1/PULL.TXT"), "rb") as fh:
            self.assertEqual(fh.read(), b"0123456789\n" * okc)
        self.assertTrue(c.running(), c.stdout())


# --- serialisation, arrays and recipes -------------------------------------------------------

SER_TYPES = [("BOOL", 1), ("SINT", -100), ("USINT", 200), ("INT", -12345), ("UINT", 0x1234), ("DINT", -0x12345678),
             ("UDINT", 0xDEADBEEF), ("REAL", 1.5), ("TIME", 86399999), ("LINT", -0x123456789ABCDEF),
             ("ULINT", 0xFEDCBA9876543210), ("LREAL", -2.0 ** -1000)]
CODES = {"BOOL": 1, "DINT": 2, "REAL": 3, "TIME": 4, "STRING": 5, "SINT": 10, "INT": 11, "LINT": 12, "LREAL": 13,
         "USINT": 14, "UINT": 15, "UDINT": 16, "ULINT": 17}


class Program:
    """Declarations and lines of one application run once, at its first cycle."""

    def __init__(self, header=""):
        self.decls = [".app SER", header, ".var BOOL first = TRUE", ".var DINT done"]
        self.lines = []
        self.n = 0

    def var(self, typ, value=None, count=None):
        name = "v%d" % self.n
        self.n += 1
        dim = "[%d]" % count if count else ""
        init = ""
        if value is not None:
            lit = lambda x: ('"%s"' % x) if typ.startswith("STRING") else repr(x) if isinstance(x, float) else str(x)
            init = " = " + ("[" + ", ".join(lit(x) for x in value) + "]" if count else lit(value))
        self.decls.append(".var %s %s%s%s" % (typ, name, dim, init))
        return name

    def text(self):
        return "\n".join(self.decls + [".program main", "    JMPF first, idle", "    LDI.8 first, 0"] +
                          ["    " + x for x in self.lines] + ["    LDI.DINT done, 1", "idle:", "    END", ""])


class SerialisationTest(ResourceTest):
    def test_values_round_trip_against_struct(self):
        k = Program()
        rows, packets = [], []
        for typ, value in SER_TYPES:
            for big in (0, 1):
                form = (">" if big else "<") + FORMS[typ]
                size = struct.calcsize(form)
                pos = 3
                src = k.var(typ, value)
                pk = k.var("USINT", [0xAA] * 16, 16)
                r1, r2 = k.var("DINT"), k.var("DINT")
                back = k.var(typ)
                k.lines.append("STF 104, [%s, #%d, %s, #16, %s, %s, %s]" % (
                    r1, CODES[typ], pk, src, k.var("DINT", pos), k.var("BOOL", big)))
                k.lines.append("STF 105, [%s, #%d, %s, #16, %s, %s, %s]" % (
                    r2, CODES[typ], pk, back, k.var("DINT", pos), k.var("BOOL", big)))
                rows += [(r1, "DINT", pos + size), (r2, "DINT", pos + size), (back, typ, value)]
                packets.append((pk, bytes([0xAA] * pos) + struct.pack(form, value) + bytes([0xAA] * (13 - size))))
                # A value Python laid out, read by the application.
                raw = struct.pack(form, value)
                inp = k.var("USINT", list(raw), len(raw))
                got, r3 = k.var(typ), k.var("DINT")
                k.lines.append("STF 105, [%s, #%d, %s, #%d, %s, %s, %s]" % (
                    r3, CODES[typ], inp, len(raw), got, k.var("DINT", 0), k.var("BOOL", big)))
                rows += [(r3, "DINT", size), (got, typ, value)]
        # Positions that do not fit write nothing.
        for pos, want in ((7, 0), (6, 10), (-1, 0), (-2 ** 31, 0), (2 ** 31 - 2, 0)):
            pk = k.var("USINT", [0] * 10, 10)
            r = k.var("DINT")
            k.lines.append("STF 104, [%s, #2, %s, #10, %s, %s, %s]" % (
                r, pk, k.var("DINT", 0x01020304), k.var("DINT", pos), k.var("BOOL", 0)))
            rows.append((r, "DINT", want))
            packets.append((pk, bytes(6) + bytes([4, 3, 2, 1]) if want else bytes(10)))
        r = k.var("DINT")
        k.lines.append("STF 105, [%s, #2, %s, #2, %s, %s, %s]" % (
            r, k.var("USINT", [1, 2], 2), k.var("DINT", 77), k.var("DINT", 0), k.var("BOOL", 0)))
        rows.append((r, "DINT", 0))
        self.start(k.text())
        self.wait_value("done", "DINT", 1)
        self.check(rows)
        failed = []
        for name, want in packets:
            got = bytes(self.read("%s[%d]" % (name, i), "USINT") for i in range(len(want)))
            if got != want:
                failed.append("%s: %s, expected %s" % (name, got.hex(), want.hex()))
        self.assertEqual(failed, [])

    def test_strings_arrays_and_recipes(self):
        k = Program(".ext 24\n.var INT speed = 1\n.var REAL ratio = 0.5\n.var STRING(4) label = \"none\"\n"
                    ".var DINT untouched = 99\n.var TIME dwell = T#1s\n"
                    ".recipe 0 speed 10, 20, 30\n.recipe 0 ratio 1.25, 2.5, 3.75\n"
                    ".recipe 0 label \"a\", \"bbbbbbbb\", \"\"\n.recipe 0 dwell T#2s, T#3s, T#4s\n"
                    ".recipe 0 #2:60000:0 1, 2, 3\n.recipe 1 untouched 5")
        rows, packets = [], []

        def put(text, pos, maxlen, eos, head, count, want, image):
            pk, r = k.var("USINT", [0xEE] * count, count), k.var("DINT")
            k.lines.append("STF 160, [%s, %s, #%d, %s, %s, %s, %s, %s]" % (
                r, pk, count, k.var("STRING(20)", text), k.var("DINT", pos), k.var("DINT", maxlen),
                k.var("BOOL", eos), k.var("BOOL", head)))
            rows.append((r, "DINT", want))
            packets.append((pk, image))

        put("abc", 1, 5, 0, 0, 8, 6, b"\xee" + b"abc\0\0" + b"\xee\xee")
        put("abc", 1, 0, 1, 0, 8, 5, b"\xeeabc\0\xee\xee\xee")
        put("abc", 1, 0, 0, 1, 8, 5, b"\xee\x03abc\xee\xee\xee")
        put("abc", 5, 0, 1, 0, 8, 0, b"\xee" * 8)
        put("abc", -1, 2, 0, 0, 8, 0, b"\xee" * 8)
        put("abc", 0, 0, 0, 0, 8, 0, b"\xee" * 8)

        def get(data, pos, maxlen, eos, head, want, text):
            r, out = k.var("DINT"), k.var("STRING(4)", "keep")
            k.lines.append("STF 159, [%s, %s, #%d, %s, %s, %s, %s, %s]" % (
                r, k.var("USINT", list(data), len(data)), len(data), out, k.var("DINT", pos),
                k.var("DINT", maxlen), k.var("BOOL", eos), k.var("BOOL", head)))
            rows.append((r, "DINT", want))
            rows.append((out, "STRING", text))

        get(b"xhi\0yyzz", 1, 4, 0, 0, 5, b"hi")
        get(b"xabcdefg", 1, 0, 1, 0, 9, b"abcd")  # no 0 byte: the rest of the packet, cut at 4
        get(b"x\x02hiz", 1, 0, 0, 1, 4, b"hi")
        get(b"x\x09hiz", 1, 0, 0, 1, 0, b"keep")
        get(b"xhi", -5, 0, 1, 0, 0, b"keep")

        # MBSHIFT and MOVEBLOCK on the cases worked out by hand.
        for init, args, want in (([0x01, 0x80], "0, 2, 1, 1, 0, 0", [0x00, 0xC0]),
                                 ([0x80, 0x00], "0, 2, 1, 0, 1, 0", [0x00, 0x01]),
                                 ([0x0F, 0xF0], "1, 1, 4, 0, 0, 1", [0x0F, 0x0F]),
                                 ([0x01, 0x02], "0, 3, 1, 1, 0, 0", [0x01, 0x02])):
            arr, r = k.var("USINT", init, 2), k.var("BOOL")
            vals = [k.var("DINT" if i < 3 else "BOOL", int(x)) for i, x in enumerate(args.split(","))]
            k.lines.append("STF 134, [%s, #14, %s, #2, %s]" % (r, arr, ", ".join(vals)))
            rows.append((r, "BOOL", 0 if want == init and args.startswith("0, 3") else 1))
            packets.append((arr, bytes(want)))
        arr, r = k.var("UINT", [1], 1), k.var("BOOL")
        k.lines.append("STF 134, [%s, #15, %s, #1, %s, %s, %s, %s, %s, %s]" % (
            r, arr, k.var("DINT", 0), k.var("DINT", 2), k.var("DINT", 1), k.var("BOOL", 1), k.var("BOOL", 0),
            k.var("BOOL", 0)))
        rows += [(r, "BOOL", 1), (arr + "[0]", "UINT", 0x8000)]
        arr, r = k.var("DINT", [1, 2, 3, 4, 5], 5), k.var("BOOL")
        k.lines.append("STF 95, [%s, #2, %s, #5, %s, #5, %s, %s, %s]" % (
            r, arr, arr, k.var("DINT", 0), k.var("DINT", 1), k.var("DINT", 3)))
        rows += [(r, "BOOL", 1)] + [("%s[%d]" % (arr, i), "DINT", v) for i, v in enumerate([1, 1, 2, 3, 5])]
        r = k.var("BOOL")
        k.lines.append("STF 95, [%s, #2, %s, #5, %s, #5, %s, %s, %s]" % (
            r, arr, arr, k.var("DINT", 3), k.var("DINT", 0), k.var("DINT", 3)))
        rows.append((r, "BOOL", 0))
        r = k.var("DINT")
        k.lines.append("STF 161, [%s, #2, %s, #5]" % (r, arr))
        rows.append((r, "DINT", 5))

        # Dynamic arrays: creation answers, a cleared block, indexes at the edges.
        def call(slot, *ins, out="DINT"):
            r = k.var(out)
            k.lines.append("STF %d, [%s]" % (slot, ", ".join([r] + [k.var("DINT", x) for x in ins])))
            return r

        for ins, want in (((127, 10), 2), ((0, 10), 1), ((0, 10), 2), ((1, 0), 3), ((2, -5), 3),
                          ((3, 2 ** 31 - 1), 4), ((-1, 10), 2)):
            rows.append((call(60, *ins), "DINT", want))
        for ins, want in (((0, 9, 77), 1), ((0, 10, 5), 3), ((0, -1, 5), 3), ((5, 0, 1), 2)):
            rows.append((call(62, *ins), "DINT", want))
        for ins, want in (((0, 9), 77), ((0, 3), 0), ((0, 10), 0), ((0, -2 ** 31), 0), ((9, 0), 0)):
            rows.append((call(61, *ins), "DINT", want))

        # Recipe 0, column 1: exactly its variables change; an entry whose index lies beyond its
        # segment is passed over, a column or recipe that does not exist changes nothing.
        for ins, want in (((0, 3), 0), ((2, 0), 0), ((0, -1), 0), ((0, 1), 1)):
            rows.append((call(158, *ins, out="BOOL"), "BOOL", want))
        rows += [("speed", "INT", 20), ("ratio", "REAL", 2.5), ("label", "STRING", b"bbbb"), ("dwell", "TIME", 3000),
                 ("untouched", "DINT", 99)]
        self.start(k.text())
        self.wait_value("done", "DINT", 1)
        self.check(rows)
        failed = []
        for name, want in packets:
            form = "UINT" if "UINT" in self.app.vars[name].typ else "USINT"
            got = bytes(self.read("%s[%d]" % (name, i), form) for i in range(len(want)))
            if got != want:
                failed.append("%s: %s, expected %s" % (name, got.hex(), want.hex()))
        self.assertEqual(failed, [])


# --- application control, system information and variables ------------------------------------

SYSTEM = """
.app SYSAPP
.period 20000
.info16 0x1111
.info20 0x2222
.info34 0x3333
.vsi
.var INT speed = 5
.var INT speed2
.var INT speed3
.var INT hidden
.var DINT level
.publish speed tag 17 profile PRF
.publish speed2
.publish speed3
.publish level
.var BOOL first = TRUE
.var DINT done
.var DINT count
.var DINT tailcount
.var DINT after
.var DINT one = 1
.var DINT five = 5
.var DINT s0 = 0
.var DINT s1 = 1
.var DINT s9 = 9
.var DINT s10 = 10
.var DINT s12 = 12
.var DINT s13 = 13
.var DINT s15 = 15
.var DINT s19 = 19
.var DINT s20 = 20
.var DINT s21 = 21
.var DINT sm1 = -1
.var DINT i0
.var DINT i1
.var DINT i9
.var DINT i10
.var DINT i12
.var DINT i13
.var DINT i15
.var DINT i19
.var DINT i20
.var DINT i21
.var DINT im1
.var STRING(10) nm = "speed"
.var STRING(10) nmup = "SPEED"
.var STRING(10) nmno = "nope"
.var DINT h
.var DINT hup
.var DINT hno
.var DINT haddr
.var DINT hlevel
.var DINT hhidden
.var DINT bogus = 12345
.var DINT zero = 0
.var STRING(20) sym = "x"
.var STRING(20) prof = "x"
.var STRING(20) typ = "x"
.var STRING(20) typl = "x"
.var STRING(20) sym0 = "x"
.var STRING(20) symb = "x"
.var DINT bit5 = 5
.var DINT bit64 = 64
.var DINT bitm1 = -1
.var BOOL on = TRUE
.var BOOL off = FALSE
.var BOOL sb5
.var BOOL gb5
.var BOOL sb64
.var BOOL sbm1
.var BOOL gbm1
.var BOOL gb6
.var DINT date = 0x07EA0C0F
.var DINT tod = 45296789
.var BOOL sd
.var DINT gd
.var BOOL st
.var DINT gt
.var BOOL cp
.var BOOL cb5
.var DINT cd
.var DINT ct
.var BOOL hid
.var BOOL stamped
.var DINT sdate
.var BOOL e1
.var BOOL e2
.var STRING(4) comma = ","
.var STRING(4) none = ""
.var STRING(4) dot = "."
.var BOOL csv1
.var BOOL csv2
.var STRING(60) fmt = "a=%d s=%s x=%04x p=%p %%"
.var DINT a42 = 42
.var DINT a255 = 255
.var BOOL pf = TRUE
.var BOOL lm
.var DINT lcode = 0x12345
.var DINT larg = 6
.var DINT ldata = 99
.var BOOL stop
.var BOOL ok
.program main
    ADD.DINT count, count, one
    JMPF first, later
    LDI.8 first, 0
    STF 113, [i0, s0]
    STF 113, [i1, s1]
    STF 113, [i9, s9]
    STF 113, [i10, s10]
    STF 113, [i12, s12]
    STF 113, [i13, s13]
    STF 113, [i15, s15]
    STF 113, [i19, s19]
    STF 113, [i20, s20]
    STF 113, [i21, s21]
    STF 113, [im1, sm1]
    STF 143, [h, nm]
    STF 143, [hup, nmup]
    STF 143, [hno, nmno]
    STF 144, [haddr, #11, speed]
    STF 144, [hlevel, #2, level]
    STF 144, [hhidden, #11, hidden]
    STF 145, [sym, h]
    STF 146, [prof, h]
    STF 147, [typ, h]
    STF 147, [typl, hlevel]
    STF 145, [sym0, zero]
    STF 145, [symb, bogus]
    STF 188, [sb5, #11, speed, bit5, on]
    STF 187, [gb5, #11, speed, bit5]
    STF 187, [gb6, #11, speed, bit64]
    STF 188, [sb64, #11, speed, bit64, on]
    STF 188, [sbm1, #11, speed, bitm1, on]
    STF 187, [gbm1, #11, speed, bitm1]
    STF 190, [sd, #11, speed, date]
    STF 189, [gd, #11, speed]
    STF 192, [st, #11, speed, tod]
    STF 191, [gt, #11, speed]
    STF 220, [cp, #11, speed2, speed, on, on]
    STF 187, [cb5, #11, speed2, bit5]
    STF 189, [cd, #11, speed2]
    STF 191, [ct, #11, speed2]
    STF 188, [hid, #11, hidden, bit5, on]
    STF 13, [stamped, #11, speed3]
    STF 189, [sdate, #11, speed3]
    STF 156, [e1, off]
    STF 156, [e2, on]
    STF 198, [csv1, comma, comma]
    STF 198, [csv2, none, dot]
    STF 80, [pf, fmt, a42, a255, zero, zero]
    STF 94, [lm, lcode, larg, ldata]
    LDI.DINT done, 1
later:
    EQ.DINT stop, count, five
    STF 136, [ok, stop]
    ADD.DINT after, after, one
    END
.program tail
    ADD.DINT tailcount, tailcount, one
    END
"""


class SystemTest(ResourceTest):
    def test_system_information_variables_and_their_status(self):
        import datetime as dt
        self.start(SYSTEM)
        self.wait_value("done", "DINT", 1)
        today = dt.datetime.now(dt.timezone.utc)
        dates = {d.year << 16 | d.month << 8 | d.day for d in (today - dt.timedelta(minutes=5), today)}
        h = self.read("h", "DINT")
        self.assertNotEqual(h, 0)
        self.assertIn(self.read("sdate", "DINT"), dates)
        self.assertGreater(self.read("i15", "DINT"), 0)
        self.check([
            ("i0", "DINT", 20000), ("i1", "DINT", 20), ("i9", "DINT", 0x3333), ("i10", "DINT", 0x1111),
            ("i12", "DINT", 0x2222), ("i13", "DINT", 0), ("i19", "DINT", 0), ("i20", "DINT", 0), ("i21", "DINT", 0),
            ("im1", "DINT", 0),
            ("hup", "DINT", h), ("hno", "DINT", 0), ("haddr", "DINT", h), ("hhidden", "DINT", 0),
            ("sym", "STRING", b"speed"), ("prof", "STRING", b"PRF"), ("typ", "STRING", b"INT"),
            ("typl", "STRING", b"DINT"), ("sym0", "STRING", b""), ("symb", "STRING", b""),
            ("sb5", "BOOL", 1), ("gb5", "BOOL", 1), ("gb6", "BOOL", 0), ("sb64", "BOOL", 0), ("sbm1", "BOOL", 0),
            ("gbm1", "BOOL", 0), ("sd", "BOOL", 1), ("gd", "DINT", 0x07EA0C0F), ("st", "BOOL", 1),
            ("gt", "DINT", 45296789), ("cp", "BOOL", 1), ("cb5", "BOOL", 1), ("cd", "DINT", 0x07EA0C0F),
            ("ct", "DINT", 45296789), ("hid", "BOOL", 0), ("stamped", "BOOL", 1),
            ("e1", "BOOL", 0), ("e2", "BOOL", 1), ("csv1", "BOOL", 1), ("csv2", "BOOL", 0),
            ("pf", "BOOL", 0), ("lm", "BOOL", 1),
        ])
        self.assertTrue(wait_for(lambda: "a=42 s=%s x=00ff p=%p %" in self.c.stdout(), 10, 0.05), self.c.stdout())
        # CYCLESTOP in the fifth cycle: the first program finishes it, the second never runs again,
        # no later cycle runs, and the application is not in error.
        self.wait_value("after", "DINT", 5)
        self.check([("count", "DINT", 5), ("tailcount", "DINT", 4)])
        self.assertNotIn("error", self.c.stdout().lower())
        self.assertTrue(self.c.running(), self.c.stdout())


# --- TCP and UDP -------------------------------------------------------------------------------

PLC_IP, PEER_IP, SILENT_IP = "198.18.35.2", "198.18.35.1", "198.18.35.99"

SOCKETS = """
.app SOCKETS
.var BOOL first = TRUE
.var DINT cycles
.var DINT one = 1
.var DINT zero = 0
.var DINT two = 2
.var DINT five = 5
.var DINT eight = 8
.var DINT hundred = 100
.var DINT big = 10000
.var DINT s5 = 5
.var DINT p5000 = 5000
.var DINT p5001 = 5001
.var DINT p5002 = 5002
.var DINT p5003 = 5003
.var DINT p5004 = 5004
.var DINT p5005 = 5005
.var DINT never = 12345
.var STRING(20) peerip = "%(peer)s"
.var STRING(20) silentip = "%(silent)s"
.var STRING(20) hi = "hi"
.var STRING(20) ping = "ping"
.var STRING(20) rx
.var STRING(20) crx
.var STRING(20) cgot
.var STRING(20) urx
.var USINT addr[16]
.var USINT addr15[15]
.var USINT from[16]
.var USINT bulk[10000]
.var DINT ls = -1
.var DINT srv = -1
.var DINT cl = -1
.var DINT slow = -1
.var DINT silent = -1
.var DINT u = -1
.var DINT bogus
.var BOOL amade
.var BOOL ashort
.var BOOL usent
.var BOOL usent2
.var BOOL srvvalid
.var BOOL csent
.var BOOL conn
.var BOOL slowconn
.var BOOL silentconn
.var BOOL silentvalid
.var BOOL z
.var DINT n
.var DINT cn
.var DINT un
.var DINT sn
.var DINT echoed
.var DINT sentc
.var DINT served
.var DINT uechoes
.var DINT slowtotal
.var DINT stuck
.var DINT maxc
.program main
    ADD.DINT cycles, cycles, one
    JMPF first, run
    LDI.8 first, 0
    STF 148, [ls, p5000, two]
    STF 153, [cl, peerip, p5001]
    STF 153, [slow, peerip, p5004]
    STF 153, [silent, silentip, p5005]
    STF 183, [u, p5002]
    STF 184, [amade, peerip, p5003, addr, #16]
    STF 184, [ashort, peerip, p5003, addr15, #15]
    STF 185, [usent, u, hundred, addr, #16, ping]
    STF 149, [bogus, never]
run:
    STF 155, [srvvalid, srv]
    JMPT srvvalid, serve
    STF 149, [srv, ls]
    JMP client
serve:
    STF 152, [n, srv, hundred, rx]
    EQ.DINT z, n, zero
    JMPT z, client
    STF 151, [echoed, srv, eight, rx]
    ADD.DINT served, served, one
client:
    STF 154, [conn, cl]
    JMPF conn, udp
    JMPT csent, crecv
    STF 151, [sentc, cl, five, hi]
    LDI.8 csent, 1
crecv:
    STF 152, [cn, cl, hundred, crx]
    EQ.DINT z, cn, zero
    JMPT z, udp
    MOVE.STRING cgot, crx
udp:
    STF 186, [un, u, hundred, from, #16, urx]
    EQ.DINT z, un, zero
    JMPT z, slowpart
    STF 185, [usent2, u, hundred, from, #16, urx]
    ADD.DINT uechoes, uechoes, one
slowpart:
    STF 154, [slowconn, slow]
    JMPF slowconn, silentpart
    STF 214, [sn, slow, big, bulk, #10000]
    ADD.DINT slowtotal, slowtotal, sn
    EQ.DINT z, sn, zero
    JMPF z, silentpart
    ADD.DINT stuck, stuck, one
silentpart:
    STF 154, [silentconn, silent]
    STF 155, [silentvalid, silent]
    STF 113, [maxc, s5]
    END
""" % {"peer": PEER_IP, "silent": SILENT_IP}


class SocketTest(ResourceTest):
    def test_tcp_and_udp_with_a_peer(self):
        peer = netlab.PeerNamespace()
        self.addCleanup(peer.close)
        c = netlab.NetController(peer, "i35", setup=lambda root: netlab.store_ethernet_config(
            root, [netlab.static_interface(PLC_IP)]))
        peer.run("ip addr add %s/24 dev %s" % (PEER_IP, c.peer_if("eth0")))
        # The peer's listeners are up before the application connects to them.
        server = peer.open_socket()
        self.addCleanup(server.close)
        server.bind((PEER_IP, 5001))
        server.listen(1)
        sink = peer.open_socket()
        self.addCleanup(sink.close)
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sink.bind((PEER_IP, 5004))
        sink.listen(1)
        udp = peer.open_socket(socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.bind((PEER_IP, 5003))
        udp.settimeout(10)
        self.assertTrue(wait_for(lambda: any(a.startswith(PLC_IP) for a in c.addresses("eth0")), 20, 0.05))
        self.start(SOCKETS, controller=c)

        # The application's UDP datagram, then an echo of ours.
        data, sender = udp.recvfrom(100)
        self.assertEqual((data, sender), (b"ping", (PLC_IP, 5002)))
        udp.sendto(b"echo", (PLC_IP, 5002))
        self.assertEqual(udp.recvfrom(100), (b"echo", (PLC_IP, 5002)))

        # The application's client: its 5-byte send of "hi" carries zeros after the text.
        server.settimeout(10)
        conn, _ = server.accept()
        self.addCleanup(conn.close)
        conn.settimeout(10)
        self.assertEqual(netlab.recv_exactly(conn, 5), b"hi\0\0\0")
        conn.sendall(b"pong")
        self.wait_value("cgot", "STRING", b"pong")

        # The application's server echoes 8 bytes of what it received: a shorter text after a
        # longer one shows zeros, never the older bytes.
        client = peer.connect(PLC_IP, 5000, timeout=10)
        self.addCleanup(client.close)
        client.sendall(b"abcdefgh")
        self.assertEqual(netlab.recv_exactly(client, 8), b"abcdefgh")
        client.sendall(b"ab")
        self.assertEqual(netlab.recv_exactly(client, 8), b"ab" + bytes(6))

        # A peer that never reads and one that never answers: the cycle goes on at its pace.
        sink.settimeout(10)
        stalled, _ = sink.accept()
        self.addCleanup(stalled.close)
        self.wait_value("slowconn", "BOOL", 1)
        self.assertTrue(wait_for(lambda: self.read("stuck", "DINT") >= 20, 30, 0.05), c.stdout())
        before = self.read("cycles", "DINT")
        self.assertTrue(wait_for(lambda: self.read("cycles", "DINT") >= before + 50, 30, 0.05))
        # A connect or send that waited would hold a cycle for seconds (the silent peer's address
        # resolution alone takes three); the bound leaves room for a loaded machine.
        self.assertLess(self.read("maxc", "DINT"), 1000)
        self.assertEqual(self.read("silentconn", "BOOL"), 0)

        # The peer closes: the server's socket is closed and its handle no longer valid.
        client.close()
        self.wait_value("srvvalid", "BOOL", 0)
        self.check([("amade", "BOOL", 1), ("ashort", "BOOL", 0), ("usent", "BOOL", 1), ("bogus", "DINT", -1),
                    ("sentc", "DINT", 5), ("echoed", "DINT", 8), ("served", "DINT", 2)])
        self.assertIn("UDP address must be USINT[16]", c.stdout())
        self.assertTrue(c.running(), c.stdout())


if __name__ == "__main__":
    unittest.main()
