"""Tests of tools/ieccode.py: the layout of the code it writes (header, sections, lists and their
ends), the words of the instructions it assembles, and its command line."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import ieccode  # noqa: E402

TOOL = os.path.join(TOOLS, "ieccode.py")

UNASSIGNED = set()
for lo, hi in ((15, 18), (23, 26), (49, 54), (69, 106), (108, 109), (122, 125), (130, 133), (156, 160),
               (170, 186), (191, 192), (194, 195), (198, 199), (201, 202), (206, 206), (210, 233), (235, 255),
               (298, 299), (302, 303), (330, 331), (334, 335), (358, 359), (362, 363), (386, 387), (390, 391),
               (512, 512), (516, 516), (520, 520), (524, 524)):
    UNASSIGNED.update(range(lo, hi + 1))


def header(code):
    return struct.unpack_from("<17I", code, 0)


def u16(code, off):
    return struct.unpack_from("<H", code, off)[0]


def u32(code, off):
    return struct.unpack_from("<I", code, off)[0]


class Layout(unittest.TestCase):
    def test_header_signature_and_application_information(self):
        code = ieccode.build(".app DEMO\n.period 5000\n.stamps 9 77 88\n.paused\n.program main\n    END\n")
        h = header(code)
        self.assertEqual(h[0] & 0xF, 1)
        self.assertEqual(code[h[1]:h[1] + 6], b"T5RTI\0")
        self.assertEqual(code[h[1] + 16:h[1] + 19], b"1.0")
        self.assertEqual(h[15], 9)
        for k, off in enumerate(h):
            if k not in (0, 13, 15) and off:
                self.assertEqual(off % 4, 0, k)
                self.assertLess(off, len(code), k)
        ai = h[2]
        self.assertEqual(code[ai:ai + 5], b"DEMO\0")
        self.assertEqual(u32(code, ai + 24), 5000)
        self.assertEqual(u16(code, ai + 32), 1)  # starts paused
        self.assertEqual(u32(code, ai + 36), 77)
        self.assertEqual(u32(code, ai + 40), 88)

    def test_string_initial_entries_are_padded_to_an_even_size(self):
        for length, size in ((0, 4), (1, 6), (2, 6), (5, 10)):
            app = ieccode.parse('.var STRING(10) s = "%s"\n.program main\n    END\n' % ("x" * length))
            entry = app.inits["STR"][0]
            self.assertEqual(len(entry), size, length)
            self.assertEqual(length + (length & 1) + 4, size)

    def test_initial_value_lists_end_with_index_zero(self):
        code = ieccode.build(".var BOOL b = TRUE\n.var INT i = -2\n.var DINT d = 7\n.var LINT l = -1\n"
                             ".var TIME t = T#1s500ms\n.var REAL r = 0.5\n.program main\n    END\n")
        h = header(code)
        iv = h[9]
        d8, d16, d32, d64, tm = (u32(code, iv + 4 * k) for k in range(5))
        self.assertEqual(struct.unpack_from("<HBB", code, d8), (1, 1, 0))
        self.assertEqual(u16(code, d8 + 4), 0)
        self.assertEqual(struct.unpack_from("<Hh", code, d16), (1, -2))
        self.assertEqual(struct.unpack_from("<HHi", code, d32), (1, 0, 7))
        self.assertEqual(struct.unpack_from("<HHf", code, d32 + 8), (2, 0, 0.5))
        self.assertEqual(u16(code, d32 + 16), 0)
        self.assertEqual(struct.unpack_from("<HHq", code, d64), (1, 0, -1))
        self.assertEqual(struct.unpack_from("<HHI", code, tm), (1, 0, 1500))

    def test_sizing_counts(self):
        code = ieccode.build(".var BOOL b[3]\n.var DINT d\n.var TIME t\n.var STRING(7) s[2]\n"
                             ".timers 4\n.steps 5\n.transitions 6\n.xv DINT d\n.program main\n    END\n")
        sz = header(code)[8]
        w = struct.unpack_from("<48H", code, sz)
        self.assertEqual(w[0:3], (3, 3, 3))      # allocated, used, first new - 1 (nothing new)
        self.assertEqual(w[12:14], (1, 1))
        self.assertEqual(w[24:26], (2, 1))      # TIME: its highest used index below the allocated
        self.assertEqual(w[29], 3)              # active timers minus 1
        self.assertEqual((w[36], w[42]), (5, 6))
        self.assertEqual(w[30:32], (2, 2))
        self.assertEqual((w[40], w[41]), (1, 1))
        self.assertEqual(u32(code, sz + 92), 2 * (7 + 3))
        caps = u32(code, header(code)[9] + 24)
        self.assertEqual(code[caps:caps + 3], b"\x07\x07\x00")

    def test_programs_tasks_classes_instances(self):
        code = ieccode.build(""".callstack 8
.class TCOUNT needed
.class OTHER number 40
.instance first TCOUNT key 1234
.instance second 9 std
.instsize 64
.function TADD
.program a
    END
.program b kind 2
    END
.task cyc a b
.task @@B b
""")
        h = header(code)
        self.assertEqual(struct.unpack_from("<HH", code, h[12]), (2, 8))
        t = h[14]
        prog_a, _, kind_a, _ = struct.unpack_from("<IIHH", code, t)
        self.assertEqual(kind_a, 0)
        self.assertEqual(u16(code, prog_a), 68)
        self.assertEqual(struct.unpack_from("<IIHH", code, t + 12)[2], 2)
        self.assertEqual(u32(code, t + 24), 0)
        cl = h[4]
        self.assertEqual(u16(code, cl + 2), 2)
        self.assertEqual(struct.unpack_from("<HH", code, cl + 4), (1, 1))
        self.assertEqual(code[cl + 8:cl + 15], b"TCOUNT\0")
        self.assertEqual(u16(code, cl + 24), 40)
        ins = h[7]
        self.assertEqual(u16(code, ins), 2)
        self.assertEqual(u32(code, ins + 12), 64)
        self.assertEqual(struct.unpack_from("<HHI", code, ins + 16), (0, 1, 1234))
        self.assertEqual(struct.unpack_from("<HHI", code, ins + 24), (1, 9, 2))
        self.assertEqual(u16(code, ins + 34), 0)
        cf = h[3]
        self.assertEqual(struct.unpack_from("<HH", code, cf), (1, 1))
        self.assertEqual(code[cf + 8:cf + 13], b"TADD\0")
        rec = h[5]
        size, data = struct.unpack_from("<HH", code, rec)
        self.assertEqual(code[rec + 4:rec + 8], b"cyc\0")
        self.assertEqual(struct.unpack_from("<3H", code, rec + data), (1, 2, 0))
        rec2 = rec + size
        size2, data2 = struct.unpack_from("<HH", code, rec2)
        self.assertEqual(code[rec2 + 4:rec2 + 8], b"@@B\0")
        self.assertEqual(struct.unpack_from("<2H", code, rec2 + data2), (2, 0))
        self.assertEqual(u16(code, rec2 + size2), 0)

    def test_extension_table_versions(self):
        code = ieccode.build(".ext 16\n.heap 4096\n.password 99\n.program main\n    END\n")
        ext = header(code)[10]
        self.assertEqual(u32(code, ext), 16)
        self.assertEqual(u32(code, ext + 4), 99)
        self.assertEqual(u32(code, ext + 4 * 18), 4096)
        neg = ieccode.build(".heap -1\n.program main\n    END\n")
        self.assertEqual(struct.unpack_from("<i", neg, header(neg)[10] + 72)[0], -1)
        none = ieccode.build(".ext 0\n.program main\n    END\n")
        self.assertEqual(header(none)[10], 0)

    def test_static_events_section(self):
        code = ieccode.build(".var INT a\n.var REAL r\n.var STRING(4) s\n.event a 9 3 4\n.event r 300 0.5 1.5\n"
                             ".event s 2\n.program main\n    END\n")
        ev = u32(code, header(code)[10] + 4 * 4)
        # u8 type, u8 flags, u16 index, u16 id, u16 h, h bytes rise, h bytes fall.
        self.assertEqual(struct.unpack_from("<BBHHHhh", code, ev), (11, 0, 1, 9, 2, 3, 4))
        self.assertEqual(struct.unpack_from("<BBHHHff", code, ev + 12), (3, 0, 1, 300, 4, 0.5, 1.5))
        self.assertEqual(struct.unpack_from("<BBHHH", code, ev + 28), (5, 0, 1, 2, 0))
        self.assertEqual(code[ev + 36], 0)
        with self.assertRaises(ieccode.CodeError):
            ieccode.build(".event nothing 1\n.program main\n    END\n")

    def test_string_tables(self):
        code = ieccode.build('.string 2 5 "hello"\n.string 2 7 "x"\n.string 1 1 ""\n.program main\n    END\n')
        sec = u32(code, header(code)[10] + 4 * 15)
        self.assertEqual(struct.unpack_from("<HH", code, sec), (0, 2))
        t1, t2 = u32(code, sec + 4), u32(code, sec + 8)
        self.assertEqual((u32(code, t1), u32(code, t1 + 4)), (1, 1))
        self.assertEqual(code[t1 + u32(code, t1 + 8)], 0)
        self.assertEqual((u32(code, t2), u32(code, t2 + 4)), (5, 7))
        offsets = [u32(code, t2 + 8 + 4 * k) for k in range(3)]
        self.assertEqual(offsets[1], 0)  # identifier 6 has no text
        self.assertEqual(code[t2 + offsets[0]:t2 + offsets[0] + 6], b"\x05hello")
        self.assertEqual(code[t2 + offsets[2]:t2 + offsets[2] + 2], b"\x01x")

    def test_link_sections(self):
        code = ieccode.build(".var DINT a\n.var BOOL up\n.var INT st\n"
                             ".link 10.0.0.7 9000 next\n.bind a value 12\n.bind st status\n.bind up bit2\n"
                             ".link 10.0.0.8 9001 prev nostamp\n.bind a value 12\n"
                             ".program main\n    END\n")
        ext = header(code)[10]
        links, binds = u32(code, ext + 4 * 5), u32(code, ext + 4 * 6)
        # u16 size, u16 port, u16 flags, u16 first variable, u16 count, the address with its NUL.
        self.assertEqual(struct.unpack_from("<5H", code, links), (20, 9000, 0x10, 0, 3))
        self.assertEqual(code[links + 10:links + 20], b"10.0.0.7\0\0")  # padded to an even size
        self.assertEqual(struct.unpack_from("<5H", code, links + 20), (20, 9001, 0x60, 3, 1))
        self.assertEqual(u16(code, links + 40), 0)
        # u8 type, u8 kind, u16 index, u16 remote number; status variables (remote 0) first.
        records = [struct.unpack_from("<BBHH", code, binds + 6 * k) for k in range(4)]
        self.assertEqual(records, [(11, 2, 1, 0), (1, 6 + 3 * 16, 1, 0), (2, 1, 1, 12), (2, 1, 1, 12)])
        self.assertEqual(code[binds + 24], 0)
        for bad in (".bind a value 1\n", ".link 1.2.3.4 9000 sideways\n", ".link 1.2.3.4 9000\n.bind b value 1\n"):
            with self.assertRaises(ieccode.CodeError, msg=bad):
                ieccode.build(".var DINT a\n" + bad + ".program main\n    END\n")

    def test_recipes(self):
        code = ieccode.build('.var INT a\n.var STRING(8) s\n.recipe 1 a 7, -2\n.recipe 1 s "x", ""\n'
                             '.recipe 1 #0x82:3:0 1, 2\n.program main\n    END\n')
        sec = u32(code, header(code)[10] + 4 * 13)
        self.assertEqual(struct.unpack_from("<HH", code, sec), (0, 2))
        self.assertEqual(u32(code, sec + 4), 0)  # recipe 0 has no variables
        r = u32(code, sec + 8)
        self.assertEqual(struct.unpack_from("<HH", code, r), (3, 2))
        e = [u32(code, r + 4 + 4 * k) for k in range(3)]
        self.assertEqual(struct.unpack_from("<HHIhh", code, e[0]), (11, 1, 0, 7, -2))
        self.assertEqual(struct.unpack_from("<HHI", code, e[1]), (5, 1, 0))
        self.assertEqual(code[e[1] + 8:e[1] + 11], b"\x01x\x00")
        self.assertEqual(struct.unpack_from("<HHIii", code, e[2]), (0x82, 3, 0, 1, 2))

    def test_modbus_section(self):
        code = ieccode.build('.var INT a\n.var REAL r\n.ctseg 16\n.ctvar c DINT @4\n.mbreserve 4096\n'
                             '.mbserver 3 502 "UDP:10.0.0.9" reconnect pause 20 reopen 500\n'
                             '.mbrequest 7 3 1 1 1000 3 100 2 3 250 4 retry 50\n.mbstatus 3 1\n'
                             '.mbmap 7 0 a 0\n.mbmap 7 1 r 0 format 0x8002 gain 2 offset 1\n.mbmap 7 0 c 2\n'
                             '.program main\n    END\n')
        sec = u32(code, header(code)[10] + 4 * ieccode.EXT_MODBUS)
        self.assertEqual(u32(code, sec), 4096)
        at = sec + 8
        records = []
        while u16(code, at):
            size, kind = struct.unpack_from("<HH", code, at)
            records.append((kind, code[at + 4:at + size]))
            at += size
        self.assertEqual([k for k, _ in records], [1, 2, 7, 3, 5, 4])
        self.assertEqual(struct.unpack_from("<5H", records[0][1]), (3, 502, 20, 0x01, 500))
        self.assertEqual(records[0][1][10:], b"UDP:10.0.0.9\0\0")
        self.assertEqual(struct.unpack("<12H", records[1][1]), (7, 3, 1, 1, 1000, 3, 100, 2, 3, 250, 4, 50))
        self.assertEqual(struct.unpack("<2H", records[2][1]), (3, 1))
        self.assertEqual(struct.unpack("<7H", records[3][1]), (7, 0, 1, 0xFFFF, 11, 1, 0))
        self.assertEqual(struct.unpack("<7HIff", records[4][1]), (7, 1, 0x8002, 0xFFFF, 3, 1, 0, 0, 2.0, 1.0))
        self.assertEqual(struct.unpack("<7HI", records[5][1]), (7, 0, 1, 0xFFFF, 2, 0, 2, 4))
        with self.assertRaises(ieccode.CodeError):
            ieccode.build(".mbrequest 1 1 1\n.program main\n    END\n")
        with self.assertRaises(ieccode.CodeError):
            ieccode.build(".mbmap 1 0 nothing 0\n.program main\n    END\n")

    def test_complex_segment_and_variable_map(self):
        code = ieccode.build(".ctseg 64 32\n.ctinit 8 1 2 3\n.var DINT v\n.publish v tag 7\n"
                             ".program main\n    END\n")
        ct = u32(code, header(code)[10] + 4 * 9)
        self.assertEqual(struct.unpack_from("<II", code, ct), (64, 32))
        self.assertEqual(code[ct + 8], 3)
        self.assertEqual(u32(code, ct + 9), 8)
        self.assertEqual(code[ct + 13:ct + 16], b"\x01\x02\x03")
        self.assertEqual(code[ct + 16], 0)
        m = header(code)[16]
        self.assertEqual(struct.unpack_from("<HHH", code, m), (16, 1, 1))
        self.assertEqual(u16(code, m + 14), 0x8000)
        size, typ, index = struct.unpack_from("<HHH", code, m + 16)
        self.assertEqual((typ, index), (2, 1))
        self.assertEqual(code[m + 32:m + 34], b"v\0")
        self.assertEqual(u16(code, m + 16 + size), 0)

    def test_map_entries_with_profile_status_information_and_complex_variables(self):
        code = ieccode.build(".vsi\n.mapstamp 77\n.var INT w\n.publish w tag 4 profile PR\n"
                             ".ctype P struct X:DINT@0 Y:INT@4\n.ctseg 32\n.ctvar pt P @8\n.publish pt\n"
                             ".program main\n    END\n")
        m = header(code)[16]
        self.assertEqual(struct.unpack_from("<HHHHI", code, m), (16, 2, 2, 0x200, 77))
        e = m + 16
        size, typ, index, dim, strlen, data, tag, flags = struct.unpack_from("<8H", code, e)
        self.assertEqual((typ, index, dim, tag), (11, 1, 1, 4))
        self.assertEqual(flags, 0x001 | 0x002 | 0x008 | 0x200)
        self.assertEqual(code[e + 16:e + 18], b"w\0")
        self.assertEqual(code[e + data:e + data + 3], b"PR\0")
        self.assertEqual(size % 4, 0)
        e += size
        size, typ, index, dim, strlen, data, tag, flags = struct.unpack_from("<8H", code, e)
        self.assertEqual(typ, 127)
        self.assertEqual(flags, 0x001 | 0x100 | 0x200)
        ct_offset, record = struct.unpack_from("<II", code, e + data)
        self.assertEqual(ct_offset, 8)
        defs = u32(code, header(code)[10] + 4 * 10)
        self.assertEqual(code[defs + record:defs + record + 2], b"P\0")

    def test_names_that_are_option_words(self):
        """A directive's options follow its positional words: a name there that reads like an
        option's keyword is still the name."""
        def mapping(app):
            m = [r for r in app.modbus if r[0] == "map"][0]
            return m[3], m[4]
        cases = (
            (".var INT tag\n.publish tag\n", lambda a: a.published, [("tag", 0, None)]),
            (".var INT profile\n.publish profile tag 3 profile tag\n", lambda a: a.published, [("profile", 3, "tag")]),
            (".class needed\n.class number number 7 needed\n", lambda a: a.classes,
             [("needed", 1, False), ("number", 7, True)]),
            (".class T\n.instance key T\n.instance std 9 std key 4\n", lambda a: a.instances,
             [("key", 1, False, 1), ("std", 9, True, 4)]),
            (".var INT mask\n.mbmap 1 0 mask 0\n", mapping, (1, 0xFFFF)),
            (".var INT format\n.mbmap 1 0 format 0 mask 0x0F format 2\n", mapping, (2, 0x0F)),
        )
        for text, got, want in cases:
            with self.subTest(text=text):
                self.assertEqual(got(ieccode.parse(text + ".program main\n    END\n")), want)
        self.assertEqual([p.name for p in ieccode.parse(".program kind\n    END\n").programs], ["kind"])
        for text in (".var INT v\n.publish v tag\n", ".var INT v\n.publish v colour 3\n",
                     ".var INT v\n.mbmap 1 0 v 0 mask\n"):
            with self.subTest(text=text), self.assertRaises(ieccode.CodeError):
                ieccode.parse(text + ".program main\n    END\n")

    def test_complex_type_records(self):
        app = ieccode.parse(".ctype PT struct X:DINT@0 Y:INT@4\n.ctype G array PT 8 3 5\n.program main\n    END\n")
        data, offsets = ieccode.ctype_definitions(app)
        self.assertEqual(list(offsets), ["DINT", "INT", "PT", "G"])
        d = offsets["DINT"]
        self.assertEqual(data[d:d + 5], b"DINT\0")
        self.assertEqual((data[d + 5], data[d + 6]), (1, 2))  # elementary, type code DINT
        pt = offsets["PT"]
        nul = pt + 2
        self.assertEqual(data[nul + 1], 5)
        count, first = struct.unpack_from("<HH", data, nul + 2)
        self.assertEqual(count, 2)
        self.assertEqual(data[first:first + 2], b"X\0")
        self.assertEqual(data[first + 2], 6)
        self.assertEqual(struct.unpack_from("<HI", data, first + 3), (offsets["DINT"], 0))
        y = first + 1 + 8
        self.assertEqual(data[y:y + 2], b"Y\0")
        self.assertEqual(struct.unpack_from("<HI", data, y + 3), (offsets["INT"], 4))
        g = offsets["G"] + 1
        self.assertEqual(data[g + 1], 3)  # two dimensions
        self.assertEqual(struct.unpack_from("<HIII", data, g + 2), (pt, 8, 5, 3))  # last dimension first

    def test_retain_section(self):
        code = ieccode.build(".var DINT a\n.var DINT b\n.var DINT c\n.var STRING(7) s\n.var BOOL f\n"
                             ".retain b c s\n.retainsig 0xABCD\n.retainct 4 12\n.program main\n    END\n")
        r = u32(code, header(code)[9] + 4 * 9)
        self.assertEqual(code[r:r + 64], bytes(64))
        self.assertEqual(struct.unpack_from("<6H", code, r + 64), (0, 0, 2, 2, 0, 0))  # 8-bit, 32-bit
        self.assertEqual(struct.unpack_from("<2H", code, r + 76), (1, 1))  # STRING
        self.assertEqual(struct.unpack_from("<III", code, r + 88), (0xABCD, 12, 4))
        with self.assertRaises(ieccode.CodeError):
            ieccode.build(".var DINT a\n.var DINT b\n.var DINT c\n.retain a c\n.program main\n    END\n")
        # Without a signature the layout's own checksum stands in; no retained variable, no section.
        one = ieccode.build(".var DINT a\n.var DINT b\n.retain a\n.program main\n    END\n")
        two = ieccode.build(".var DINT a\n.var DINT b\n.retain a b\n.program main\n    END\n")
        sig = lambda c: u32(c, u32(c, header(c)[9] + 36) + 88)
        self.assertNotEqual(sig(one), sig(two))
        self.assertEqual(u32(ieccode.build(".program main\n    END\n"), header(one)[9] + 36), 0)

    def test_program_image_and_staging(self):
        app = ieccode.parse(".var INT w\n.var BOOL b\n.var DINT d\n.var STRING(4) s\n.register AQ2 w\n"
                            ".register Q3 b\n.register SR193 d\n.register K1 d.5\n.register AI1 ctseg 12\n"
                            ".register IG1 s\n.program main\n    END\n")
        code = app.code()
        image = ieccode.program_image(app)
        self.assertEqual(struct.unpack_from("<HH4sII", image), (0x004A, 0, b"XTI\0", len(code), 0))
        self.assertEqual(image[16:16 + len(code)], code)
        table = struct.unpack_from("<6464I", image, 16 + len(code))
        self.assertEqual(image[16 + len(code) + 4 * 6464:], bytes(4) + b"\xff" * 4)
        expected = {5953: 0xC4000001, 3394: 0xC0000001, 1280: 0xC8000001, 768: 0xC8500001,
                    5440: 0xE000000C, 0: 0xD0000001}
        self.assertEqual({i: t for i, t in enumerate(table) if t}, expected)
        staging = ieccode.staging_data(app)
        self.assertEqual(u32(staging, 0), len(code))
        self.assertEqual(staging[4:], image[16 + len(code):])
        for bad in (".register R1 w", ".register SR257 w", ".register Q2049 b", ".register AI1 nothing"):
            with self.assertRaises(ieccode.CodeError):
                ieccode.parse(".var INT w\n.var BOOL b\n%s\n.program main\n    END\n" % bad)


class Assembler(unittest.TestCase):
    def test_every_mnemonic_names_an_assigned_opcode_and_covers_them_all(self):
        used = set()
        for name, (code, kinds) in ieccode.OPCODES.items():
            self.assertTrue(1 <= code <= 569, name)
            self.assertNotIn(code, UNASSIGNED, name)
            used.add(code)
        self.assertEqual(used, set(range(1, 570)) - UNASSIGNED)
        self.assertEqual(len(used), 411)

    def test_instruction_lengths(self):
        sym = {"a": 1, "b": 2, "c": 3}
        cases = (("MUL.DINT a, b, c", 4), ("MOVE.DINT a, b", 3), ("LDI.DINT a, 5", 4), ("LDI.64 a, 5", 6),
                 ('LDI.STRING a, "hello"', 3 + 5), ("STF 1, [a, b]", 3 + 2), ("CALLFB 1, [a, b, c]", 3 + 3),
                 ("CUSTOM 1, [a, b], 2", 4 + 2), ("BSMPSET 1, 1, 0, 0, 0, 0, 0, 0, [a, b]", 10 + 2))
        for text, n in cases:
            self.assertEqual(len(ieccode.assemble(text, sym)), n, text)

    def test_immediates_are_written_most_significant_word_first(self):
        self.assertEqual(ieccode.assemble("LDI.DINT #1, 0x12345678"), [271, 1, 0x1234, 0x5678])
        self.assertEqual(ieccode.assemble("LDI.DINT #1, -2"), [271, 1, 0xFFFF, 0xFFFE])
        self.assertEqual(ieccode.assemble("LDI.64 #1, 0x1122334455667788"), [316, 1, 0x1122, 0x3344, 0x5566, 0x7788])
        self.assertEqual(ieccode.assemble("LDI.REAL #1, 1.0"), [271, 1, 0x3F80, 0])
        self.assertEqual(ieccode.assemble('LDI.STRING #2, "ab"'), [408, 2, 2, ord("a"), ord("b")])
        self.assertEqual(ieccode.assemble("PERIOD 70000"), [260, 1, 70000 - 65536])

    def test_jumps(self):
        words = ieccode.assemble("top: NOP\nJMP top\nJMPT #3, top\nJMPA top\nJMPA end\nend: END\n")
        # NOP at 0; JMP at 2: offset word at 4, the address after it is 6: 0 - 6
        self.assertEqual(words[1:3], [67, (-6) & 0xFFFF])
        self.assertEqual(words[3:6], [65, 3, (-12) & 0xFFFF])
        self.assertEqual(words[6:8], [528, 0])
        self.assertEqual(words[8:10], [528, 20])
        # The step dispatch: each offset counts from the word after itself.
        w = ieccode.assemble("SFCSTEP 1, x, x, x\nx: END\n")
        self.assertEqual(w, [412, 1, 4, 2, 0, 68])
        self.assertEqual(ieccode.assemble("JMPTAB #5, [a, b]\na: NOP\nb: END\n"), [543, 5, 2, 10, 12, 526, 68])

    def test_guarded_and_plain_forms(self):
        self.assertEqual(ieccode.OPCODES["ADD.DINT"][0], 8)
        self.assertEqual(ieccode.OPCODES["ADD.DINT.G"][0], 117)
        self.assertEqual(ieccode.OPCODES["ADD.LINT"][0], 295)
        self.assertEqual(ieccode.OPCODES["ADD.LINT.G"][0], 294)
        self.assertEqual(ieccode.OPCODES["AWR.TIME.G"][0], 256)
        self.assertEqual(ieccode.OPCODES["DIV.ULINT.G"][0], 563)
        self.assertEqual(ieccode.OPCODES["XAWR.STRING.G"][0], 479)

    def test_errors_name_their_line(self):
        for text in ("FOO a\n", "ADD.DINT a\n", "JMP nowhere\n"):
            with self.assertRaises(ieccode.CodeError):
                ieccode.build(".var DINT a\n.program main\n" + text)
        with self.assertRaises(ieccode.CodeError) as e:
            ieccode.build(".var DINT a\n.program main\n    ADD.DINT a, a, b\n")
        self.assertIn("b", str(e.exception))


class CommandLine(unittest.TestCase):
    def test_build_info_and_refusal(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "app.iec")
            with open(src, "w") as f:
                f.write(".app CLI\n.var DINT n\n.program main\n    END\n")
            out = os.path.join(d, "t5.cod")
            sym = os.path.join(d, "app.sym")
            subprocess.run([sys.executable, TOOL, "build", src, "-o", out, "--symbols", sym], check=True)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), ieccode.build(".app CLI\n.var DINT n\n.program main\n    END\n"))
            with open(sym) as f:
                self.assertEqual(f.read().split(), ["n", "D32", "1", "main", "PRG", "1"])
            info = subprocess.run([sys.executable, TOOL, "info", out], check=True, capture_output=True, text=True)
            self.assertIn("'CLI'", info.stdout)
            with open(src, "w") as f:
                f.write(".program main\n    BAD\n")
            r = subprocess.run([sys.executable, TOOL, "build", src, "-o", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("unknown instruction", r.stderr)
            text = ".var INT w\n.register AQ1 w\n.program main\n    END\n"
            with open(src, "w") as f:
                f.write(text)
            pgm = os.path.join(d, "prog.pgm")
            subprocess.run([sys.executable, TOOL, "image", src, "-o", pgm], check=True)
            with open(pgm, "rb") as f:
                self.assertEqual(f.read(), ieccode.program_image(ieccode.parse(text)))
            subprocess.run([sys.executable, TOOL, "image", src, "-o", pgm, "--staging"], check=True)
            with open(pgm, "rb") as f:
                self.assertEqual(f.read(), ieccode.staging_data(ieccode.parse(text)))


if __name__ == "__main__":
    unittest.main()
