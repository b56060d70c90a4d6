"""Tests of tools/ladasm.py: the words of every operand form in both reference modes, escapes
and windows, labels, inline texts, typed forms, the feature trailer and the program file,
round trips through the disassembler, and streams broken on purpose."""

import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import ladasm  # noqa: E402
import nvfiles  # noqa: E402

TOOL = os.path.join(TOOLS, "ladasm.py")


def words(text, refs=32):
    """The words of a program text with nothing appended after them."""
    image = ladasm.assemble(".refs %d\n.features raw\n%s" % (refs, text))
    return list(struct.unpack("<%dH" % (len(image) // 2), image))


def image_of(ws):
    return struct.pack("<%dH" % len(ws), *ws)


def bitwise_crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def body_lines(text):
    """Instruction and label lines of a disassembly, without directives and notes; labels
    renamed in the order they are defined, since the disassembler names them by position."""
    out, names = [], {}
    for line in text.splitlines():
        line = line.split(";")[0].strip()
        if line and not line.startswith((".refs", ".features")):
            if re.match(r"^\w+:$", line):
                names[line[:-1]] = "X%d" % len(names)
            out.append(line)
    return [re.sub(r"\b\w+\b", lambda m: names.get(m.group(0), m.group(0)), line)
            for line in out]


class ReferenceWords(unittest.TestCase):
    # An escaping operand (LD), so 16-bit references beyond one word take the escape pair.
    CASES = [
        # name, refs, operand words
        ("R1", 32, [0x8000, 0]),
        ("R2", 32, [0x8010, 0]),
        ("R1.3", 32, [0x8002, 0]),
        ("R1.16", 32, [0x800F, 0]),
        ("R50240", 32, [0xC3F0, 0x000C]),
        ("M1", 32, [0x3800, 0]),
        ("M17", 32, [0x3810, 0]),
        ("I1", 32, [0x2000, 0]),
        ("Q2048", 32, [0x2FFF, 0]),
        ("T1", 32, [0x3000, 0]),
        ("IG1", 32, [0x0400, 0]),
        ("QG256", 32, [0x05FF, 0]),
        ("S1", 32, [0x0600, 0]),
        ("K256", 32, [0x07FF, 0]),
        ("AIG32", 32, [0x09F0, 0]),
        ("AQG1", 32, [0x0A00, 0]),
        ("SR5", 32, [0x0C40, 0]),
        ("SR192", 32, [0x17F0, 0]),
        ("F128", 32, [0x1FF0, 0]),
        ("AI1", 32, [0x4000, 0]),
        ("AQ512", 32, [0x7FF0, 0]),
        ("ET1", 32, [0x8000, 0x1000]),
        ("ET16", 32, [0x800F, 0x1000]),
        ("ET100", 32, [0x8063, 0x1000]),
        ("EM4", 32, [0xC003, 0x1001]),
        ("EM16384", 32, [0xFFFF, 0x1001]),
        ("ESR2", 32, [0x0010, 0x1003]),
        ("ESR3", 32, [0x0020, 0x1003]),
        ("SR195", 32, [0x0020, 0x1003]),
        ("SR448", 32, [0x0FF0, 0x1003]),
        ("@0x1006F0", 32, [0x06F0, 0x0010]),
        ("r1", 32, [0x8000, 0]),
        ("R1", 16, [0x8000]),
        ("R2048", 16, [0xFFF0]),
        ("R2048.16", 16, [0xFFFF]),
        ("R2049", 16, [1776, 0x0000]),
        ("R2050", 16, [1776, 0x0010]),
        ("R6144", 16, [1776, 0xFFF0]),
        ("R6145", 16, [1777, 0x0000]),
        ("R10240", 16, [1777, 0xFFF0]),
        ("M17", 16, [0x3810]),
        ("SR5", 16, [0x0C40]),
        ("S240", 16, [0x06EF]),
        ("S243", 16, [0x06F2]),
    ]

    def test_words(self):
        for name, refs, expect in self.CASES:
            with self.subTest(name=name, refs=refs):
                self.assertEqual(words("LD %s" % name, refs), [80] + expect)

    ERRORS = [
        ("R10241", 16),     # beyond the reach of 1777 n
        ("ET1", 16),        # the windows exist only with 32-bit references
        ("EM1", 16),
        ("ESR1", 16),
        ("SR193", 16),
        ("S241", 16),       # reference 1776 would read as the escape word
        ("S242", 16),
        ("R50241", 32),
        ("R0", 32),
        ("M2049", 32),
        ("M1.2", 32),       # a bit register has no bit numbers
        ("R1.17", 32),
        ("R1.0", 32),
        ("SR449", 32),
        ("XY1", 32),
        ("#5", 32),
        ("@0x100000000", 32),
    ]

    def test_errors(self):
        for name, refs in self.ERRORS:
            with self.subTest(name=name, refs=refs):
                with self.assertRaises(ladasm.LadasmError):
                    words("LD %s" % name, refs)

    def test_escape_pairs_name_the_word_index_of_the_register(self):
        # Second reading: 1776 n is word index n/16 + 4032, 1777 n is n/16 + 8128, and R[n]
        # is word index 1983 + n.
        for n in (2049, 2050, 3000, 6144, 6145, 9999, 10240):
            with self.subTest(register=n):
                esc, low = words("LD R%d" % n, 16)[1:]
                base = {1776: 4032, 1777: 8128}[esc]
                self.assertEqual(low // 16 + base, 1983 + n)

    def test_bit_operands_take_no_escapes(self):
        cases = [
            ("OUT S241", 16, [38, 1776]),
            ("OUT S242", 16, [38, 1777]),
            ("CON R2048.16", 16, [31, 0xFFFF]),
            ("OUT ET16", 32, [38, 0x800F, 0x1000]),
            ("CON M1", 32, [31, 0x3800, 0]),
        ]
        for text, refs, expect in cases:
            with self.subTest(text=text):
                self.assertEqual(words(text, refs), expect)
        for text in ("OUT R2049", "CON ET1"):
            with self.subTest(text=text), self.assertRaises(ladasm.LadasmError):
                words(text, 16)

    def test_window_positions_in_the_image(self):
        cases = [
            ("ET16", 104449 * 8 + 7),
            ("ET1", (0xCC400 - 1024)),
            ("EM1", (0xD0400 - 1024)),
            ("ESR1", nvfiles.ESR_FIRST_WORD * 16),
            ("ESR2", (nvfiles.ESR_FIRST_WORD + 1) * 16),
            ("R1", 1984 * 16),
            ("SR1", nvfiles.SR_FIRST_WORD * 16),
        ]
        for name, offset in cases:
            with self.subTest(name=name):
                self.assertEqual(ladasm.bit_offset(ladasm.reference(name)), offset)

    def test_names_of_references(self):
        cases = [(0x8000, "R1"), (0x8002, "R1.3"), (0x3810, "M17"), (0x10030010, "ESR2"),
                 (0x1000800F, "ET16"), (0xCC400, "@0xCC400"), (0x3FF, "@0x3FF"),
                 (0x1006F0, "@0x1006F0")]
        for ref, name in cases:
            with self.subTest(ref=hex(ref)):
                self.assertEqual(ladasm.ref_name(ref), name)

    def test_short_contact_is_one_word_in_both_modes(self):
        for refs in (16, 32):
            self.assertEqual(words("CS I1\nCS R2048", refs), [0x2000, 0xFFF0])
        for bad in ("CS R2049", "CS ET1", "CS @0x3FF"):
            with self.subTest(text=bad), self.assertRaises(ladasm.LadasmError):
                words(bad)


class OtherOperandWords(unittest.TestCase):
    CASES = [
        # text, refs, words
        ("LDK #123", 32, [81, 123]),
        ("LDK #0x10", 32, [81, 0x10]),
        ("LDK #-5", 32, [81, 0xFFFB]),
        ("LDK #0b101", 16, [81, 5]),
        ("LDKSX #0x8001", 32, [86, 0x8001]),
        ("LDKD #0x12345678", 32, [84, 0x5678, 0x1234]),
        ("LDKD #-1", 16, [84, 0xFFFF, 0xFFFF]),
        ("LDKD #1.5", 32, [84, 0x0000, 0x3FC0]),
        ("LDKD #-2.0", 16, [84, 0x0000, 0xC000]),
        ("MOVKD R1, #2147483648", 32, [96, 0x8000, 0, 0x0000, 0x8000]),
        ("MOVK R1, #7", 16, [92, 0x8000, 7]),
        ("FILLK R1, #-1, #3", 16, [94, 0x8000, 0xFFFF, 3]),
        ("FILL R3000, R1, #4", 16, [93, 1776, 0x3B70, 0x8000, 4]),
        ("MOV R1, R2", 32, [90, 0x8000, 0, 0x8010, 0]),
        ("MOVD R2049, ESR1", 32, [95, 0x0000, 1, 0x0000, 0x1003]),
        ("NETGET R1, #0, QG1, #2", 32, [89, 0x8000, 0, 0, 0, 0x0500, 0, 2]),
        ("NETGET R1, #1023, AQG1, #2", 16, [89, 0x8000, 1023, 0x0A00, 2]),
        ("NETGET R1, R5, AQG1, #2", 16, [89, 0x8000, 0x8040, 0x0A00, 2]),
        ("NETGET R1, R2049, AQG1, #2", 16, [89, 0x8000, 1776, 0, 0x0A00, 2]),
        ("NETPUT R1, #3, IG1, #4", 16, [88, 0x8000, 3, 0x0400, 4]),
        ("NETPUT R1, #3, AIG1, #0x8004, S1", 16, [88, 0x8000, 3, 0x0800, 0x8004, 0x0600]),
        ("NETPUT R1, #3, AIG1, #0x8004, S1", 32,
         [88, 0x8000, 0, 3, 0, 0x0800, 0, 0x8004, 0x0600, 0]),
        ("STR2NUM R1, R2.9, #2", 32, [184, 0x8000, 0, 0x8018, 0, 2]),
        ("STRLEN R1, R2", 16, [188, 0x8000, 0x8010]),
        ("STREQ #4, R1, R2", 16, [178, 4, 0x8000, 0x8010]),
        ("STRCPY #4, R1, R2049", 16, [182, 4, 0x8000, 1776, 0]),
        ("MSHIFT #2, R1, #10, #3, M1, R5, R6", 16,
         [118, 2, 0x8000, 10, 3, 0x3800, 0x8040, 0x8050]),
        ("MSHIFT #0, M1, #70000, R9, M2, M3, M4", 16,
         [118, 0, 0x3800, 1776, 70000 - 65536, 0x8080, 0x3801, 0x3802, 0x3803]),
        ("MROT #1, R1, #8, #1, M1", 32,
         [119, 1, 0x8000, 0, 8, 0, 1, 0, 0x3800, 0]),
        ("END", 16, [9]),
        ("NOP191", 32, [191]),
        ("BAND", 32, [65]),
        ("ATANR", 32, [158]),
    ]

    def test_words(self):
        for text, refs, expect in self.CASES:
            with self.subTest(text=text, refs=refs):
                self.assertEqual(words(text, refs), expect)

    ERRORS = [
        ("LDK #65536", 32),
        ("LDK #-32769", 32),
        ("LDK #1.5", 32),           # REAL only where two words hold it
        ("LDK R1", 32),
        ("LDKD #4294967296", 32),
        ("LDKD #1e40", 32),
        ("NETGET R1, #1024, QG1, #2", 16),  # would read as a reference
        ("NETGET R1, @0x3FF, QG1, #2", 32),
        ("NETPUT R1, #3, AIG1, #4, S1", 16),        # trigger without bit 15
        ("NETPUT R1, #3, AIG1, #0x8004", 16),       # bit 15 without trigger
        ("NETPUT R1, #3, R2049, #4", 16),           # the global reference takes no escape
        ("MSHIFT #0, M1, #1776, R9, M2, M3, M4", 16),
        ("MSHIFT #0, M1, #196608, R9, M2, M3, M4", 16),
        ("MROT #1, R1, #8, #1", 32),
        ("MOV R1", 32),
        ("MOV R1, R2, R3", 32),
        ("END R1", 32),
        ("FOO R1", 32),
        ("MOV R1,, R2", 32),
    ]

    def test_errors(self):
        for text, refs in self.ERRORS:
            with self.subTest(text=text, refs=refs):
                with self.assertRaises(ladasm.LadasmError):
                    words(text, refs)

    def test_errors_name_the_line(self):
        with self.assertRaisesRegex(ladasm.LadasmError, "line 3"):
            ladasm.assemble("END\n; a comment\nLD R0\n")


class FamilyOperandWords(unittest.TestCase):
    # R3000 is 0x13B70: an escape pair with .refs 16; S241 is the reference 1776 itself.
    CASES = [
        # text, refs, words
        ("TMR_ON_10MS R1, R2", 16, [204, 0x8000, 0x8010]),
        ("TMR_ON_10MS_IMM R1, #65535", 32, [205, 0x8000, 0, 0xFFFF]),
        ("TMR_ON_1MS_IMM R3000, #500", 16, [477, 1776, 0x3B70, 500]),
        ("TMR_OFF_100MS R1, R5", 32, [210, 0x8000, 0, 0x8040, 0]),
        ("TMR_OFF_1S_IMM R1, #2", 16, [463, 0x8000, 2]),
        ("TMR_RET_1S_IMM M1, R1, #10", 16, [459, 0x3800, 0x8000, 10]),
        ("TMR_RET_100MS_IMM M1, R1, #10", 32, [215, 0x3800, 0, 0x8000, 0, 10]),
        ("TMR_RET_1MS R3000, R1, R2", 16, [474, 1776, 0x3B70, 0x8000, 0x8010]),
        ("TMR32_ON_10MS_IMM R1, #100000", 16, [485, 0x8000, 0x86A0, 0x0001]),
        ("TMR32_ON_1S R1, R2", 32, [452, 0x8000, 0, 0x8010, 0]),
        ("TMR32_OFF_1MS R1, R2", 16, [470, 0x8000, 0x8010]),
        ("TMR32_RET_1S_IMM M1, R1, #-1", 32, [451, 0x3800, 0, 0x8000, 0, 0xFFFF, 0xFFFF]),
        ("TMR32_RET_10MS M2, R1, R3000", 16, [482, 0x3801, 0x8000, 1776, 0x3B70]),
        ("CNT_UP M1, R1, R5", 16, [200, 0x3800, 0x8000, 0x8040]),
        ("CNT_UP_IMM M1, R1, #0xFFFF", 16, [201, 0x3800, 0x8000, 0xFFFF]),
        ("CNT_DN R3000, R1, R5", 16, [202, 1776, 0x3B70, 0x8000, 0x8040]),
        ("CNT_DN_IMM M1, R1, #10", 32, [203, 0x3800, 0, 0x8000, 0, 10]),
        ("CNT32 #1, M1, R1, #100000", 32, [199, 1, 0x3800, 0, 0x8000, 0, 0x86A0, 1]),
        ("CNT32 #0, M1, R1, R5", 32, [199, 0, 0x3800, 0, 0x8000, 0, 0x8040, 0, 0]),
        ("CNT32 #2, M1, R1, R5, #7", 16, [199, 2, 0x3800, 0x8000, 0x8040, 7]),
        ("CNT32 #3, I1, R3000, #-2", 16, [199, 3, 0x2000, 1776, 0x3B70, 0xFFFE, 0xFFFF]),
        ("LD_BYTE R1.9", 16, [195, 0x8008]),
        ("ST_BYTE R3000", 16, [196, 1776, 0x3B70]),
        ("MUL_B", 16, [260]),
        ("ROR_B", 32, [273]),
        ("GE_SI", 32, [288]),
        ("ADD_U #160", 32, [289, 160]),
        ("SQRT_U #32", 16, [291, 32]),
        ("LD_BYTE_AS_INT R2.9", 32, [300, 0x8018, 0]),
        ("LD_REAL_AS_UINT ESR2", 32, [320, 0x0010, 0x1003]),
        ("LD_UDINT_AS_INT R3000", 16, [311, 1776, 0x3B70]),
        ("LD_REAL_AS_SINT R1", 16, [331, 0x8000]),
        ("RANGE_R", 16, [194]),
        ("HEARTBEAT_PUT R1, #5, #1000", 16, [216, 0x8000, 5, 1000]),
        ("HEARTBEAT_GET R1, R2, #0", 32, [217, 0x8000, 0, 0x8010, 0, 0]),
        ("HEARTBEAT_PUT S241, S241, #0", 16, [216, 1776, 1776, 0]),
        ("CLOCK_SET R3000", 16, [230, 1776, 0x3B70]),
        ("NODE_ID_SET #1024", 16, [544, 1024]),
        ("NODE_ID_SET IG2", 16, [544, 1025]),
        ("NODE_ID_SET R1", 32, [544, 0x8000, 0]),
        ("SCREEN_SELECT #3", 32, [39, 3]),
        ("SCREEN_TEST #0", 16, [40, 0]),
        ("SCREEN_REQUEST #5", 32, [48, 5]),
        ("ALARM_LIST #4, #10, #1, R1, R5, M1, M2, M3, M4", 16,
         [41, 4, 10, 1, 0x8000, 0x8040, 0x3800, 0x3801, 0x3802, 0x3803]),
        ("ALARM_LIST #4, #10, #1, R1, S241, M1, M2, M3, M4", 32,
         [41, 4, 10, 1, 0x8000, 0, 1776, 0, 0x3800, 0, 0x3801, 0, 0x3802, 0, 0x3803, 0]),
        ("PORT_OPEN #1, #0x2580, #0, #0x0803", 16, [132, 1, 0x2580, 0, 0x0803]),
        ("PORT_SEND #0, #10, R1, R2", 32, [133, 0, 10, 0, 0x8000, 0, 0x8010, 0]),
        ("PORT_RECEIVE #1, R5, R3000, R2", 16, [134, 1, 0x8040, 1776, 0x3B70, 0x8010]),
        ("PORT_CLOSE #1", 32, [135, 1]),
        ("PORT_MODEM #0, #3", 16, [136, 0, 3]),
        ("PORT_MODBUS #0x8000, #-1", 32, [137, 0x8000, 0xFFFF]),
        ("LD_BIT_IDX M1, R5", 32, [340, 0x3800, 0x8040, 0]),
        ("ST_BIT_IDX S241, R5", 16, [341, 1776, 0x8040]),
        ("LD_WORD_IDX R3000, R5", 16, [344, 1776, 0x3B70, 0x8040]),
        ("ST_DWORD_IDX R1, R2", 32, [347, 0x8000, 0, 0x8010, 0]),
        ("ADDR_OF R1, R2.9, #3", 32, [350, 0x8000, 0, 0x8018, 0, 3]),
        ("ADDR_OF_IDX R1, R2, R5", 16, [359, 0x8000, 0x8010, 0x8040]),
        ("LD_WORD_PTR R1, #2", 16, [352, 0x8000, 2]),
        ("COIL_PTR R1, #0", 32, [358, 0x8000, 0, 0]),
        ("CONTACT_EQ1 R2", 16, [360, 0x8010]),
        ("MASK_COIL_DW R1, R2", 32, [365, 0x8000, 0, 0x8010, 0]),
        ("STEP_BRANCH R1, #0, #1, #-1, #0x10", 16,
         [361, 0x8000, 0, 0, 1, 0, 0xFFFF, 0xFFFF, 0x10, 0]),
        ("a: STEP_BRANCH R1, a, a, b, b\nb: END", 16,
         [361, 0x8000, 0xFFFC, 0xFFFF, 0xFFFA, 0xFFFF, 2, 0, 0, 0, 9]),
        ("BIT_IN_TABLE #0x0003, R1, #16, #1", 16, [384, 3, 0x8000, 0, 16, 0, 1, 0]),
        ("BIT_IN_TABLE #0x0101, R1, R5, R6", 16, [384, 0x101, 0x8000, 0, 0x8040, 0, 0x8050, 0]),
        ("BIT_IN_TABLE #0x0402, ESR2, #9, #0x10031000", 32,
         [384, 0x402, 0x0010, 0x1003, 9, 0, 0x1000, 0x1003]),
        ("U64_TO_TEXT R1.9, R3000", 16, [400, 0x8008, 1776, 0x3B70]),
        ("MOVE_BLOCK_PTR R1, R2, #8", 32, [505, 0x8000, 0, 0x8010, 0, 8]),
        ("FILL_IMM_PTR R1, #-1, #4", 16, [507, 0x8000, 0xFFFF, 4]),
        ("MOVE_IMM_DWORD_PTR R1, #0x12345678", 16, [509, 0x8000, 0x5678, 0x1234]),
        ("STR_CMP_B_PTR R1, R2", 16, [515, 0x8000, 0x8010]),
        ("TEXT_TO_NUM_PTR R1, R3000, #2", 16, [519, 0x8000, 1776, 0x3B70, 2]),
        ('NUM_TO_TEXT_PTR R1, R2, #0, #2, #4, "%d"', 16,
         [517, 0x8000, 0x8010, 0, 2, 4, 0x6425] + [0] * 9),
        ("CLOCK_SET_PTR R3000", 16, [520, 1776, 0x3B70]),
        ("NET_GET_PTR R1, #5, QG1, #4", 32, [521, 0x8000, 0, 5, 0x500, 4]),
        ("NET_GET_PTR R1, R2, AQG1, #4", 32, [521, 0x8000, 0, 0x8010, 0xA00, 4]),
        ("NET_GET_PTR R1, R3000, QG1, #4", 16, [521, 0x8000, 1776, 0x3B70, 0x500, 4]),
        ("NET_PUT_PTR R1, #3, AIG1, #0x8004, S1", 32, [522, 0x8000, 0, 3, 0x800, 0x8004, 0x600, 0]),
        ("NET_PUT_PTR R1, #3, IG1, #4", 16, [522, 0x8000, 3, 0x400, 4]),
        # Module instructions.
        ("PID #5, R100, R1, R2, M10, M11, M12, R3", 16,
         [240, 5, 0x8630, 0x8000, 0x8010, 0x3809, 0x380A, 0x380B, 0x8020]),
        ("PID_ISA R3000, R100, R1, R2, M10, M11, M12, R3".replace("R3000", "#63"), 32,
         [241, 63, 0x8630, 0, 0x8000, 0, 0x8010, 0, 0x3809, 0, 0x380A, 0, 0x380B, 0, 0x8020, 0]),
        ("PID_AT #1, R100, R1, R2, M10, M11, M12, M13, #0x4004, R3, M14", 16,
         [242, 1, 0x8630, 0x8000, 0x8010, 0x3809, 0x380A, 0x380B, 0x380C, 0x4004, 0x8020,
          0x380D]),
        ("PID_ISA_AT_IND #2, R3000, R1, R2, M10, M11, M12, M13, #0, R3, M14", 16,
         [526, 2, 1776, 0x3B70, 0x8000, 0x8010, 0x3809, 0x380A, 0x380B, 0x380C, 0, 0x8020,
          0x380D]),
        ("PID_IND #0, R50, R1, R2, M1, M2, M3, ESR1", 32,
         [523, 0, 0x8310, 0, 0x8000, 0, 0x8010, 0, 0x3800, 0, 0x3801, 0, 0x3802, 0, 0, 0x1003]),
        ("SUNPOS R1, R10, R3000, R14, R16", 16, [244, 0x8000, 0x8090, 1776, 0x3B70, 0x80D0, 0x80F0]),
        ("SUNPOS R1, R10, R3000, R14, R16", 32,
         [244, 0x8000, 0, 0x8090, 0, 0x3B70, 1, 0x80D0, 0, 0x80F0, 0]),
        ('FILE_READ #0, #0x2003, R100, #5, #1, R2, R10, "A:\\\\X"', 16,
         [250, 0, 0x2003, 0x8630, 0, 5, 1, 0, 0x8010, 0, 0x8090, 0, 3, 0, 0x3A41, 0x585C, 0]),
        ('FILE_WRITE #1, #0x13, ET1, #8, #10, #4, R10, *R30', 32,
         [251, 1, 0x13, 0x8000, 0x1000, 8, 10, 0, 4, 0, 0x8090, 0, 0, 0, 0x81D0, 0]),
        ('FILE_RENAME #0, R10, R40, "AB"', 16, [252, 0, 0x8090, 0, 0x8270, 0, 2, 0, 0x4241, 0]),
        ('FILE_DELETE #1, R10, ""', 32, [253, 1, 0x8090, 0, 1, 0, 0]),
        ('FILE_COPY #0, R10, #0, "A", "B:\\\\"', 16,
         [249, 0, 0x8090, 0, 0, 0, 1, 0, 0x41, 2, 0, 0x3A42, 0x5C]),
        ("FILE_FORMAT #1, R10", 32, [254, 1, 0x8090, 0]),
        ("FILE_CSV " + ", ".join(["#1"] + ["#0"] * 16 + ["#44"] + ["#0"] * 3), 16,
         [248, 1] + [0] * 16 + [44, 0, 0, 0]),
        ("SCHED_TIME #22, #0, R5, #59", 16, [370, 22, 0, 0x8040, 59]),
        ("SCHED_TIME #22, #0, R5, #59", 32, [370, 22, 0, 0, 0, 0x8040, 0, 59, 0]),
        ("SCHED_DOW_IMM #0x7F", 32, [372, 0x7F]),
        ("SCHED_DOW R3000", 16, [373, 1776, 0x3B70]),
        ("SCHED_DOM_IMM #0x7FFFFFFF", 16, [374, 0xFFFF, 0x7FFF]),
        ("SCHED_DOM R1", 32, [375, 0x8000, 0]),
        ("SCHED_MONTH_IMM #0xFFF", 16, [376, 0xFFF]),
        ("SCHED_MONTH R1", 16, [377, 0x8000]),
        ("SCHED_YEAR_IMM #2000, #2100", 32, [378, 2000, 2100]),
        ("SCHED_YEAR R1", 16, [379, 0x8000]),
        ("FLOW #0, R1, #1, #0, R3000", 32, [381, 0, 0x8000, 1, 0, 1776, 0x3B70]),
        ("FLOW #1, #0, R1, #1, #1, R7000", 16, [381, 1, 0, 0x8000, 1, 1, 1777, 0x3570]),
        ("FLOW #6, R1, #0, #0, R2", 32, [381, 6, 0x8000, 0, 0, 0x8010]),
        ("FLOW #7, R1, #2, R2", 16, [381, 7, 0x8000, 2, 0x8010]),
        ("FLOW #8", 32, [381, 8]),
        ("USERPORT #1, #0, #10, R1, R2", 32, [394, 1, 0, 10, 0, 0x8000, 0, 0x8010, 0]),
        ("USERPORT #3, #1, R5, R1, R2", 16, [394, 3, 1, 0x8040, 0x8000, 0x8010]),
        ("USERPORT #7", 16, [394, 7]),
        ("ALARM_HANDLER #4, #10, #0, #2033, #2035, M1, M2, M3, M4", 32,
         [528, 4, 10, 0, 2033, 2035, 0x3800, 0x3801, 0x3802, 0x3803]),
        ("IEC_MSHIFT #2, R50, #3, #1, M6, R90, R91", 16,
         [529, 2, 0x8310, 3, 1, 0x3805, 0x8590, 0x85A0]),
        ("IEC_MROT #0, R50, #3, R7, M6", 32, [530, 0, 0x8310, 0, 3, 0, 0x8060, 0, 0x3805, 0]),
        ("IEC_PORT_MODBUS #0, #1, #0, #3, #0", 16, [531, 0, 1, 0, 3, 0]),
    ]

    def test_words(self):
        for text, refs, expect in self.CASES:
            with self.subTest(text=text, refs=refs):
                self.assertEqual(words(text, refs), expect)

    def test_each_comes_back_from_the_disassembler(self):
        for text, refs, _ in self.CASES:
            with self.subTest(text=text, refs=refs):
                image = ladasm.assemble(".refs %d\n%s" % (refs, text))
                back = ladasm.disassemble(image)
                self.assertEqual(ladasm.assemble(back), image)
                if "PORT_MOD" not in text:
                    mnemonic = re.match(r"^(?:\w+:\s*)?(\w+)", text).group(1)
                    self.assertIn(mnemonic, [line.split()[0] for line in body_lines(back)])

    ERRORS = [
        ("TMR_ON_10MS_IMM R1, #65536", 32),
        ("TMR_RET_1S_IMM R1, #5", 16),              # the reset bit is missing
        ("TMR_ON_1S R1, #5", 16),                   # the even opcode reads a register
        ("TMR32_ON_1S_IMM R1, R2", 32),
        ("CNT_UP R1, R2", 16),
        ("CNT32 #1, M1, R1, R5", 32),               # an odd sub-code takes an immediate
        ("CNT32 #1, M1, R1, #5, #0", 32),
        ("CNT32 #0, M1, R1, R5, #1, #2", 16),
        ("CNT32 R1, M1, R1, R5", 16),
        ("HEARTBEAT_PUT R3000, #5, #0", 16),        # no escapes here
        ("HEARTBEAT_GET R1, R3000, #0", 16),
        ("HEARTBEAT_PUT R1, #1024, #0", 16),
        ("HEARTBEAT_PUT R1, @0x3FF, #0", 32),
        ("NODE_ID_SET #1025", 16),
        ("NODE_ID_SET @0x400", 16),                 # 1024 is still a value
        ("LD_BIT_IDX ET1, R5", 32),                 # one word in both modes
        ("LD_BIT_IDX R3000, R5", 16),
        ("ALARM_LIST #4, #10, #1, R3000, R5, M1, M2, M3, M4", 16),
        ("NET_GET_PTR R1, R3000, QG1, #4", 32),     # one word with .refs 32
        ("NET_GET_PTR R1, #1024, QG1, #4", 32),
        ("NET_GET_PTR R1, #5, R3000, #4", 16),      # the global reference is one word
        ("NET_PUT_PTR R1, #3, IG1, #0x8004", 16),
        ("NET_PUT_PTR R1, #3, IG1, #4, S1", 32),
        ("BIT_IN_TABLE #0x0101, R1, #16, #1", 16),  # the flag names a register
        ("BIT_IN_TABLE #0x0001, R1, R5, #1", 16),
        ("BIT_IN_TABLE #0x0001, R1, #5, #1024", 16),    # would read as a register
        ("BIT_IN_TABLE #0x0001, R1, #5, @0x3FF", 32),   # would read as a number
        ("STEP_BRANCH R1, #0, #0, #0", 16),
        ("STEP_BRANCH R1, #0, #0, #0, nowhere", 16),
        ("PORT_MODEM R1", 16),
        ("ADD_U", 32),
        ("LD_BYTE_AS_INT #5", 32),
        ("MUL_B R1", 32),
        ("PID #1, R100, R1, R2, M1, M2, M3", 16),               # the output is missing
        ("PID_AT #1, R100, R1, R2, M1, M2, M3, R3", 16),
        ("FILE_READ #0, #0, R1, #5, #0, #1, R10, @0x3FF", 32),  # would read as inline words
        ('FILE_DELETE #0, R10, "A\\x00B"', 16),                # a NUL inside the name
        ('FILE_DELETE #0, R10, "%s"' % ("x" * 2046), 16),       # 1024 words
        ("FILE_CSV " + ", ".join(["#1"] + ["#0"] * 16 + ["#42"] + ["#0"] * 3), 16),
        ("FILE_CSV " + ", ".join(["#77"] + ["#0"] * 16 + ["#36"]), 16),   # shorter than fixed
        ("FLOW #2, ET1, R2", 32),                   # one-word references only
        ("FLOW #2, R1", 16),
        ("FLOW #9, R1", 16),                        # unknown sub-functions take nothing
        ("USERPORT #4, #0, #10, R1, R2", 16),
        ("SCHED_TIME #1024, #0, #1, #0", 16),
        ("ALARM_HANDLER #4, #10, #0, #2033, #2035, R3000, M2, M3, M4", 16),
    ]

    def test_errors(self):
        for text, refs in self.ERRORS:
            with self.subTest(text=text, refs=refs):
                with self.assertRaises(ladasm.LadasmError):
                    words(text, refs)


class Labels(unittest.TestCase):
    CASES = [
        ("l: JMP l", 32, [71, 0xFFFE]),
        ("JMP x\nEND\nx: END", 32, [71, 1, 9, 9]),
        ("JMP #-3", 32, [71, 0xFFFD]),
        ("l: JMPF l", 32, [68, 0xFFFD, 0xFFFF]),
        ("CALLF s\nEND\ns:\nRET", 16, [69, 1, 0, 9, 74]),
        ("CALL s\nEND\ns: RET", 16, [73, 1, 9, 74]),
        ("a:\nb: CALL a", 32, [73, 0xFFFE]),
        ("SKIPOFF e\nMOVK R1, #5\ne: END", 32, [70, 4, 92, 0x8000, 0, 5, 9]),
        ("SKIPOFF e\nMOVK R1, #5\ne: END", 16, [70, 3, 92, 0x8000, 5, 9]),
        ("SKIPOFF e\nMOVK R3000, #5\ne: END", 16, [70, 4, 92, 1776, 0x3B70, 5, 9]),
        ("SKIPOFF e\ne:", 32, [70, 0]),
        ("x.1: JMP x.1", 32, [71, 0xFFFE]),
    ]

    def test_offsets(self):
        for text, refs, expect in self.CASES:
            with self.subTest(text=text, refs=refs):
                self.assertEqual(words(text, refs), expect)

    def test_errors(self):
        far = "JMP x\n.word " + ", ".join(["66"] * 32768) + "\nx: END"
        cases = ["JMP nowhere", "a: END\na: END", "a: END\nSKIPOFF a", far, "JMP R1",
                 ".byte 1\nl: .byte 2"]
        for text in cases:
            with self.subTest(text=text[:40]), self.assertRaises(ladasm.LadasmError):
                words(text)
        self.assertEqual(len(words(far.replace("32768", "32767").replace(
            ", ".join(["66"] * 32768), ", ".join(["66"] * 32767)))), 32770)


class Texts(unittest.TestCase):
    CASES = [
        ('STREQT R1, "abc"', 32, [179, 3, 0x8000, 0, 0x6261, 0x0063]),
        ('STREQT R1, "ab"', 16, [179, 2, 0x8000, 0x6261]),
        ('STREQT R1, ""', 16, [179, 0, 0x8000]),
        ('STRCPYT R2049, "x;y"', 16, [183, 3, 1776, 0, 0x3B78, 0x0079]),
        ('STRCPYT R1, "\\x00\\"\\\\\\n"', 16, [183, 4, 0x8000, 0x2200, 0x0A5C]),
        ('STRCPYT R1, "\\xff"', 16, [183, 1, 0x8000, 0x00FF]),
        ('NUM2STR R10, R1, #0, #3, #5, "%d"', 16,
         [187, 0x8090, 0x8000, 0, 3, 5, 0x6425] + [0] * 9),
        ('NUM2STR R10, R1, #2, #0, #8, "%10.3f  %%  x"', 32,
         [187, 0x8090, 0, 0x8000, 0, 2, 0, 8]
         + list(struct.unpack("<10H", b"%10.3f  %%  x".ljust(20, b"\0")))),
        ('NUM2STR R10, R1, #0, #0, #5, "abcdefghijklmnopqrst"', 16,
         [187, 0x8090, 0x8000, 0, 0, 5] + list(struct.unpack("<10H", b"abcdefghijklmnopqrst"))),
    ]

    def test_words(self):
        for text, refs, expect in self.CASES:
            with self.subTest(text=text, refs=refs):
                self.assertEqual(words(text, refs), expect)

    def test_errors(self):
        for text in ('STREQT R1, "abc', 'STREQT R1, abc', 'STREQT R1', 'STREQT R1, "\\q"',
                     'NUM2STR R10, R1, #0, #0, #5, "abcdefghijklmnopqrstu"',
                     'STRCPYT R1, "\u20ac"'):
            with self.subTest(text=text), self.assertRaises(ladasm.LadasmError):
                words(text)

    def test_instruction_after_an_odd_text_starts_on_the_next_word(self):
        self.assertEqual(words('STREQT R1, "a"\nEND', 16), [179, 1, 0x8000, 0x0061, 9])


class TypedForms(unittest.TestCase):
    CASES = [
        ("MOVB R1, R2, #3", 16, [91, 0x8000, 0x8010, 3]),
        ("MOVB [1, 9] R1.9, R2, #5", 16, [91, 0, 0, 1, 9, 0x8008, 0x8010, 5]),
        ("MOVB [4, 0] R1, R2, #5", 32, [91, 0, 0, 4, 0, 0x8000, 0, 0x8010, 0, 5]),
        ("MOVB [0, 0]", 32, [91, 0, 0, 0, 0]),
        ("MOVB [5, 1]", 16, [91, 0, 0, 5, 1]),
        ("TBLRD R1, R2, #3", 16, [97, 0x8000, 0x8010, 3]),
        ("TBLRD [2, 1] R1, R2, #3", 16, [97, 0, 0, 2, 1, 0x8000, 0x8010, 3]),
        ("TBLRD [2, 4] R1, R2, #3, R4", 16, [97, 0, 0, 2, 4, 0x8000, 0x8010, 3, 0x8030]),
        ("TBLRD [2, 5] R1, R2, #3, R4", 16, [97, 0, 0, 2, 5, 0x8000, 0x8010, 3, 0x8030]),
        ("TBLRD [5, 0] R1, R2, #3, R4", 16, [97, 0, 0, 5, 0, 0x8000, 0x8010, 3, 0x8030]),
        ("TBLRD [1, 0] R1", 16, [97, 0, 0, 1, 0, 0x8000]),
        ("TBLRD [3, 2] R1, R2, #3", 16, [97, 0, 0, 3, 2, 0x8000, 0x8010, 3]),
        ("TBLRD [6, 4]", 16, [97, 0, 0, 6, 4]),
        ("TBLWR [1, 2] R1.9, R2, #4", 16, [98, 0, 0, 1, 2, 0x8008, 0x8010, 4]),
        ("TBLWR [4, 8] R1, R2, #4, R3", 32,
         [98, 0, 0, 4, 8, 0x8000, 0, 0x8010, 0, 4, 0x8020, 0]),
        ("TBLCP [2, 3] R1, R2, #4", 16, [99, 0, 0, 2, 3, 0x8000, 0x8010, 4]),
        ("TBLCP [2, 12] R1, R2, #4, R3, R4", 16,
         [99, 0, 0, 2, 12, 0x8000, 0x8010, 4, 0x8020, 0x8030]),
        ("TBLCP [5, 0] R1, R2, #4, R3, R4", 16,
         [99, 0, 0, 5, 0, 0x8000, 0x8010, 4, 0x8020, 0x8030]),
        ("TBLCP [2, 5] R1, R2, #4", 16, [99, 0, 0, 2, 5, 0x8000, 0x8010, 4]),
        ("TBLCP R1, R2, #4", 32, [99, 0x8000, 0, 0x8010, 0, 4]),
    ]

    def test_words(self):
        for text, refs, expect in self.CASES:
            with self.subTest(text=text, refs=refs):
                self.assertEqual(words(text, refs), expect)

    def test_errors(self):
        cases = [("MOVB @0, @0, #1", 32), ("MOVB @0, @0, #1", 16), ("TBLRD @0, @0, #1", 16),
                 ("MOVB [1, 0]", 16), ("MOVB [0, 0] R1", 16), ("TBLRD [2, 4] R1, R2, #3", 16),
                 ("TBLCP [2, 3] R1, R2, #4, R3, R4", 16), ("MOVB [1] R1, R2, #1", 16),
                 ("MOVB [1, 0 R1, R2, #1", 16), ("MOVB [70000, 0]", 16)]
        for text, refs in cases:
            with self.subTest(text=text, refs=refs), self.assertRaises(ladasm.LadasmError):
                words(text, refs)


class Trailer(unittest.TestCase):
    def test_features(self):
        cases = [
            # directives, features the controller reads
            (".refs 32", 0),
            (".refs 16", 0x8000),
            (".refs 16\n.features 0x15", 0x8015),
            (".refs 16\n.features 0x8001", 0x8001),
            (".refs 32\n.features 0x90", 0x90),
            (".features 0xFFFF7FFF", 0xFFFF7FFF),
            (".features none", 0),
        ]
        for head, feats in cases:
            with self.subTest(head=head):
                image = ladasm.assemble(head + "\nCS I1\nOUT Q1\nEND\n")
                self.assertEqual(nvfiles.program_features(image), feats)
                self.assertEqual(ladasm.features_of(image), feats)
                self.assertEqual(len(image) % 2, 0)

    def test_layout(self):
        image = ladasm.assemble(".refs 16\n.features 0x12\nEND")
        self.assertEqual(image, b"\x09\x00" + b"\x00" + struct.pack("<I", 0x8012) + b"\0" * 5)
        self.assertEqual(ladasm.assemble(".features none\nEND"), b"\x09\x00\xff\xff")
        self.assertEqual(ladasm.assemble(".features raw\nEND"), b"\x09\x00")
        self.assertEqual(ladasm.assemble("END", no_trailer=True), b"\x09\x00\xff\xff")
        self.assertEqual(ladasm.assemble(".features raw\nEND\n.byte 0xFE"), b"\x09\x00\xfe")

    def test_errors(self):
        for text in (".features none\n.refs 16", ".refs 32\n.features 0x8000",
                     ".features 1\n.features 2", ".features 0x100000000", ".refs 8",
                     ".refs 16\n.refs 32", ".bogus 1", ".word 65536", ".byte 256"):
            with self.subTest(text=text), self.assertRaises(ladasm.LadasmError):
                ladasm.assemble(text + "\nEND")
        with self.assertRaises(ladasm.LadasmError):
            ladasm.assemble(".refs 16\nEND", no_trailer=True)


class ProgramFile(unittest.TestCase):
    def test_header_and_reading_back(self):
        image = ladasm.assemble(".refs 16\nCS I1\nOUT Q1\nEND")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ladder.pgm")
            ladasm.write_pgm(path, image)
            with open(path, "rb") as f:
                raw = f.read()
            self.assertEqual(raw[8:], image)
            check, size = struct.unpack_from("<II", raw)
            self.assertEqual(check, bitwise_crc16(image))       # high half 0
            self.assertEqual(size, len(image))
            self.assertEqual(nvfiles.parse_program(raw)[3], [])
            self.assertEqual(ladasm.read_pgm(path), image)

    def test_broken_files_are_refused(self):
        good = ladasm.pgm_bytes(b"\x09\x00")
        for raw in (good[:7], good[:-1], good[:8] + b"\x0a\x00",
                    good + b"\x00"):
            with self.subTest(raw=raw.hex()), self.assertRaises(ladasm.LadasmError):
                ladasm.parse_pgm(raw)


def every_instruction(refs):
    """One line per mnemonic, with operands of every form the mode allows."""
    far = "R3000" if refs == 16 else "ESR7"
    ops = {"b": "M5", "r": far, "v": "R7", "n": "#12", "k": "#0xFFFF", "d": "#-2.5",
           "j": "top", "J": "top", "s": "end", "f": '"%d"', "w": "R8", "W": "#1024",
           "m": "R9", "c": "T3", "R": "ESR2", "e": "#7", "o": "end", "x": "R3000",
           "N": r'"A:\\LOG\\$D.CSV"'}
    lines = ["top:"]
    for op, (name, kinds) in sorted(ladasm.OPCODES.items()):
        if kinds is None or kinds == "*" or op == 384:
            continue
        if op in (179, 183):
            lines.append('%s %s, "odd"' % (name, far))
            continue
        lines.append(("%s %s" % (name, ", ".join(ops[k] for k in kinds))).strip())
    lines += ["NETPUT R1, #5, IG9, #0x8002, M9", "NETPUT R1, R2, QG1, #2",
              "MOVB R1, %s, #4" % far, "MOVB [1, 0] R1.9, R2, #4", "MOVB [9, 0]",
              "TBLRD R1, R2, #4", "TBLRD [2, 4] R1, R2, #4, R3", "TBLWR [1, 2] R1, R2, #4",
              "TBLCP [5, 0] R1, R2, #4, R3, R4",
              "CNT32 #0, M1, R1, R5", "CNT32 #2, M1, R1, %s, #0xFFFF" % far,
              "CNT32 #3, M1, R1, #-100000",
              "NET_PUT_PTR R1, #5, IG9, #0x8002, M9", "NET_PUT_PTR R1, R2, QG1, #2",
              "BIT_IN_TABLE #0x0103, R1, R2, #16", "BIT_IN_TABLE #0x0601, ET1, #17, R3",
              "FILE_COPY #1, ET9, #0, *R30, R40", "FILE_DELETE #0, R1, *ESR2",
              "FILE_CSV " + ", ".join(["#77"] + ["#3"] * 16 + ["#42"] + ["#0"] * 2),
              "FLOW #9", "FLOW #7, R1, #2, R3000", "USERPORT #0, #1, R7, %s, R2" % far,
              "USERPORT #200", "CS M1", "end: END", "SUBR"]
    return ".refs %d\n.features 0x7\n" % refs + "\n".join(lines) + "\n"


class RoundTrips(unittest.TestCase):
    def test_every_instruction_both_modes(self):
        for refs in (16, 32):
            with self.subTest(refs=refs):
                image = ladasm.assemble(every_instruction(refs))
                text = ladasm.disassemble(image)
                self.assertIn(".refs %d" % refs, text)
                self.assertEqual(ladasm.assemble(text), image)
                self.assertEqual(ladasm.disassemble(ladasm.assemble(text)), text)

    def test_text_comes_back_as_written(self):
        src = ("L0:\n    CS I1\n    CON M17\n    ANDN\n    SKIPOFF L15\n    LD R2049\n"
               "    LDKD #0x3FC00000\n    ADDR\n    STD R5.3\n    CALL L16\n"
               "    NETGET R1, #7, AQG2, #4\n    JMP L0\nL15:\n    END\nL16:\n"
               "    STREQT R1.9, \"a\\x00\\\\\"\n    RET\n")
        for refs in (16, 32):
            with self.subTest(refs=refs):
                text = ladasm.disassemble(ladasm.assemble(".refs %d\n%s" % (refs, src)))
                self.assertEqual(body_lines(text), body_lines(src))

    def test_random_streams(self):
        rnd = random.Random(20240611)
        pool = list(ladasm.OPCODES) * 2 + [0, 1, 2, 3, 4, 5, 600, 1023, 1776, 1777, 0x8000,
                                           0x8002, 0xFFFF, 0x1003, 200, 39]
        for _ in range(1500):
            ws = [rnd.choice(pool) if rnd.random() < 0.7 else rnd.randrange(0x10000)
                  for _ in range(rnd.randrange(30))]
            image = image_of(ws)
            if rnd.random() < 0.2:
                image += bytes([rnd.randrange(256)])
            if rnd.random() < 0.3:
                image += ladasm.trailer_bytes(rnd.choice((0, 0x8000, 0x8003)))
            for refs in (None, 16, 32):
                text = ladasm.disassemble(image, refs=refs)
                self.assertEqual(ladasm.assemble(text), image, "%s\n%s" % (image.hex(), text))

    def test_forced_mode_keeps_the_trailer(self):
        image = ladasm.assemble(".refs 16\nLD R1\nEND")
        text = ladasm.disassemble(image, refs=32)
        self.assertIn(".refs 32", text)
        self.assertEqual(ladasm.assemble(text), image)


class BrokenStreams(unittest.TestCase):
    def dis(self, ws, refs=32):
        # With the feature trailer, so that the disassembler finds the mode as the controller.
        return body_lines(ladasm.disassemble(
            ladasm.assemble(".refs %d\n.word %s" % (refs, ", ".join(str(w) for w in ws)))))

    CASES = [
        # words, refs, lines shown
        ([0], 32, [".word 0"]),
        ([8, 9], 32, [".word 8", "END"]),
        ([0x2000, 37, 9], 32, ["CS I1", ".word 37", "END"]),
        ([255, 382, 545], 32, [".word 255", ".word 382", ".word 545"]),
        ([576, 640, 704, 768, 832, 896, 960, 1023], 16,
         [".word %d" % w for w in (576, 640, 704, 768, 832, 896, 960, 1023)]),
        ([189, 190, 191, 66], 32, ["NOP189", "NOP190", "NOP191", "NOP66"]),
        ([80], 32, [".word 80"]),
        ([80, 0x8000], 32, [".word 80", "CS R1"]),
        ([80, 1776], 16, [".word 80", "CS S241"]),
        ([80, 1776], 32, [".word 80", "CS S241"]),
        ([80, 1776, 0x10], 32, ["LD @0x1006F0"]),
        ([80, 1776, 0x10], 16, ["LD R2050"]),
        ([80, 1777, 0], 16, ["LD R6145"]),
        ([84, 1], 16, [".word 84", ".word 1"]),
        ([71], 32, [".word 71"]),
        ([71, 5], 32, ["JMP #5"]),
        ([71, 0xFFFF], 32, ["JMP #-1"]),
        ([68, 0, 0x8000], 32, ["JMPF #-2147483648"]),
        ([179, 3, 0x8000, 0x6261], 16, [".word 179", ".word 3", "CS R1", "CS AQ39.2"]),
        ([179, 3, 0x8000, 0x6261, 0x4163], 16, [".word 179, 3, 32768, 25185, 16739"]),
        ([91, 0, 0, 1], 16, [".word 91", ".word 0", ".word 0", ".word 1"]),
        ([97, 0, 0, 1, 0, 0x8000, 0x8010, 3], 16,
         ["TBLRD [1, 0x0] R1", "CS R2", ".word 3"]),
        ([88, 0x8000, 3, 0x0800, 0x8004], 16, [".word 88", "CS R1", ".word 3", "CS AIG1",
                                               "CS R1.5"]),
        ([200, 1, 2], 32, [".word 200", ".word 1", ".word 2"]),
        ([39, 9], 32, ["SCREEN_SELECT #9"]),
        ([136, 0, 3], 32, [".word 136", ".word 0", ".word 3"]),
        ([199, 0, 0x3800, 0x8000, 0x8040, 5], 16, ["CNT32 #0, M1, R1, R5, #5"]),
        ([199, 0, 0x3800, 0x8000, 0x8040], 16,
         [".word 199", ".word 0", "CS M1", "CS R1", "CS R5"]),
        ([199, 1, 0x3800, 0x8000, 0x8040], 16,
         [".word 199", ".word 1", "CS M1", "CS R1", "CS R5"]),
        ([384, 0x0100, 0x8000, 0, 5, 0, 0x400, 0], 32, ["BIT_IN_TABLE #256, R1, @0x5, IG1"]),
        ([384, 0x0001, 0x8000, 0, 5, 0, 0x400, 0x1004], 32,
         ["BIT_IN_TABLE #1, R1, #5, #268698624"]),
        ([361, 0x8000, 0, 0, 0, 0, 0, 0, 0xFFF6, 0xFFFF], 16,
         ["X0:", "STEP_BRANCH R1, #0, #0, #0, X0"]),
        ([522, 0x8000, 3, 0x800, 0x8004, 0x600], 16, ["NET_PUT_PTR R1, #3, AIG1, #0x8004, S1"]),
        ([521, 0x8000, 0, 1776, 0x500, 4], 32, ["NET_GET_PTR R1, S241, QG1, #4"]),
        ([544, 1776], 16, ["NODE_ID_SET S241"]),
        ([216, 1776, 1776, 0], 16, ["HEARTBEAT_PUT S241, S241, #0"]),
    ]

    def test_disassembly(self):
        for ws, refs, lines in self.CASES:
            with self.subTest(words=ws, refs=refs):
                self.assertEqual(self.dis(ws, refs), lines)

    def test_notes_tell_stops_from_other_families(self):
        ws = [600, 253, 0, 0x8000, 0, 1, 0, 0x4141, 136, 1, 3, 531, 80]
        text = ladasm.disassemble(image_of(ws))
        self.assertRegex(text, r"\.word 600\s+; stops the program")
        # A name without its NUL is no field the assembler writes, but the controller steps
        # over it all the same: one line holds the instruction.
        self.assertRegex(text, r"\.word 253, 0, 32768, 0, 1, 0, 16705\s+; FILE_DELETE: operands "
                               r"not in a form")
        self.assertRegex(text, r"\.word 136\s+; PORT_MODEM of kind 3 stops the program")
        self.assertRegex(text, r"\.word 531\s+; IEC_PORT_MODBUS truncated")
        self.assertRegex(text, r"\.word 80\s+; LD truncated")
        self.assertEqual(ladasm.assemble(text), image_of(ws))


    def test_file_and_csv_records_that_do_not_fit(self):
        # A CSV length past the program, odd, or shorter than the fixed part: the opcode is a
        # word and the rest is read as it comes.
        for length in (200, 45, 20):
            ws = [248, 1] + [0] * 16 + [length, 0, 0, 0, 9]
            text = ladasm.disassemble(image_of(ws))
            self.assertRegex(text, r"\.word 248\s+; FILE_CSV: operands not in a form")
            self.assertEqual(ladasm.assemble(text), image_of(ws))
        ws = [248, 77] + [0] * 16 + [40, 0, 9]
        self.assertEqual(self.dis(ws, 16)[0], "FILE_CSV #77, " + "#0, " * 16 + "#40, #0")

    def test_nine_nested_calls(self):
        src = "CS S1\nCALL c1\nEND\n" + "".join(
            "c%d: CS S1\nCALL c%d\nCS S1\nRET\n" % (i, i + 1) for i in range(1, 9)) \
            + "c9: CS S1\nRET\n"
        ws = words(src)
        self.assertEqual(ws[:4], [0x600, 73, 1, 9])
        for i in range(8):
            self.assertEqual(ws[4 + 5 * i:9 + 5 * i], [0x600, 73, 2, 0x600, 74])
        self.assertEqual(ws[44:], [0x600, 74])
        text = ladasm.disassemble(image_of(ws))
        self.assertEqual(sum(1 for line in body_lines(text) if line.startswith("CALL X")), 9)
        self.assertEqual(ladasm.assemble(text), image_of(ws))


class DownloadCheck(unittest.TestCase):
    """ladasm.image_problem walks the program as the controller does: every instruction's
    operand words are stepped over, the port services' too, so an operand word that would be
    a stopping opcode on its own stops nothing."""

    @staticmethod
    def words(*values):
        return ", ".join("#%d" % v for v in values)

    def port_programs(self):
        r100, r110, r101 = (ladasm.reference(n) for n in ("R100", "R110", "R101"))
        w = self.words
        two = lambda v: (v & 0xFFFF, v >> 16)      # noqa: E731
        return (
            # The serial Modbus of the README: values and references of two words each.
            ("modbus, 32-bit references", 32,
             "PORT_MODBUS " + w(*two(1), *two(17), *two(0), *two(r100), *two(r110), *two(r101))),
            ("modbus with its extension and write lock", 32,
             "PORT_MODBUS " + w(*two(1), *two(0), *two(10), *two(r100), *two(r110), *two(r101),
                                1023, 3, 2, 0, *two(0), *two(ladasm.reference("M5")))),
            ("modbus, 16-bit references with an escape", 16,
             "PORT_MODBUS " + w(1, 17, 0, 1776, 5, r110, r101, 1023, 1, 0, 0, 0)),
            ("IEC modbus", 32,
             "IEC_PORT_MODBUS " + w(1, 0, *two(17), *two(0), *two(r100), *two(r110), *two(r101))),
            ("modem initialisation text", 32, "PORT_MODEM " + w(1, 0, *two(r100), 3, 0x4626, 0)),
            ("modem dial", 16, "PORT_MODEM " + w(1, 1, r100, 0, 7, 0x3535, 0x3135, 0x3332, 0x34)),
            ("modem dial, text in registers", 16, "PORT_MODEM " + w(1, 1, r100, 0, r110)),
            ("modem answer", 32, "PORT_MODEM " + w(1, 2, *two(r100), 3)),
        )

    def test_port_instructions_are_stepped_over(self):
        for name, refs, line in self.port_programs():
            with self.subTest(name):
                image = ladasm.assemble(".refs %d\nCS S7\nPORT_OPEN #1, #9, #3, #0x0300\n"
                                        "OUT M1\nCS M1\n%s\nOUT M2\nEND\n" % (refs, line))
                self.assertIsNone(ladasm.image_problem(image))
                text = ladasm.disassemble(image)
                self.assertIn(line.split()[0] + " #1, ", text)
                self.assertEqual(ladasm.assemble(text), image)

    def test_what_stops_before_an_end(self):
        cases = (
            ("modem kind 3", "CS S7\nPORT_MODEM #1, #3\nEND", "its word 1 (136)"),
            ("a stop word", "NOP\n.word 600\nEND", "its word 1 (600)"),
            ("no END", "NOP", "no END"),
        )
        for name, text, said in cases:
            with self.subTest(name):
                self.assertIn(said, ladasm.image_problem(ladasm.assemble(text)))
        # A name field the assembler would not write is still stepped over.
        self.assertIsNone(ladasm.image_problem(image_of([253, 0, 0x8000, 0, 1, 0, 0x4141, 9])))

class OpcodeMap(unittest.TestCase):
    def test_partition(self):
        mine = set(ladasm.OPCODES) - set(ladasm.NOPS)
        self.assertEqual(len(ladasm.STOP_WORDS), 680)
        self.assertEqual(len(ladasm.NOPS), 13)
        self.assertFalse(mine & ladasm.STOP_WORDS)
        self.assertFalse(set(ladasm.NOPS) & ladasm.STOP_WORDS)
        # Every opcode has its own mnemonic; NOP is the one alias, of the first no-operation.
        self.assertEqual(len(ladasm.MNEMONICS), len(ladasm.OPCODES) + 1)
        self.assertEqual(ladasm.MNEMONICS["NOP"], ladasm.NOPS[0])
        for part in ([9], [31, 32, 33, 34, 35, 36, 38], range(50, 57), range(60, 66),
                     [68, 69, 70, 71, 73, 74], range(75, 132), range(140, 159),
                     range(160, 180), [182, 183, 184, 187, 188], [39, 40, 41, 48],
                     range(132, 138), range(192, 197), range(199, 218), [230, 544],
                     range(260, 274), range(280, 293), range(300, 322), range(324, 332),
                     range(340, 348), range(350, 366), [384, 400], range(505, 510),
                     range(511, 523), range(450, 456), range(458, 464), range(466, 472),
                     range(474, 480), range(482, 488), range(498, 504), range(240, 245),
                     range(248, 255), [370], range(372, 380), [381, 394], range(523, 527),
                     range(528, 532)):
            for op in part:
                self.assertIn(op, mine)
        # Every word below the contacts is now an instruction, a no-operation or a stop.
        self.assertEqual(mine | set(ladasm.NOPS) | ladasm.STOP_WORDS, set(range(1024)))

    def test_every_mnemonic_is_in_the_table_of_the_docstring(self):
        doc = ladasm.__doc__
        for name in ladasm.MNEMONICS:
            self.assertRegex(doc, r"\b%s\b" % name)


class CommandLine(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True,
                              text=True, timeout=60)

    def test_asm_and_dis(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "p.lad")
            with open(src, "w") as f:
                f.write(".refs 16\nCS I1 ; start\nOUT Q1\nEND\n")
            pgm = os.path.join(d, "ladder.pgm")
            r = self.run_tool("asm", src, "-o", pgm)
            self.assertEqual(r.returncode, 0, r.stderr)
            image = ladasm.read_pgm(pgm)
            self.assertEqual(nvfiles.program_features(image), 0x8000)
            r = self.run_tool("dis", pgm)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(body_lines(r.stdout), ["CS I1", "OUT Q1", "END"])

            raw = os.path.join(d, "image.bin")
            r = self.run_tool("asm", src, "-o", raw, "--raw")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(raw, "rb") as f:
                self.assertEqual(f.read(), image)
            # The bare image an upload writes reads as it is, without --raw.
            r = self.run_tool("dis", raw)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(body_lines(r.stdout), ["CS I1", "OUT Q1", "END"])
            # A file that starts like a stored block is held to its CRC.
            with open(pgm, "r+b") as f:
                f.write(b"\x55")
            self.assertNotEqual(self.run_tool("dis", pgm).returncode, 0)
            r = self.run_tool("dis", raw, "--raw", "--refs", "32")
            self.assertIn(".refs 32", r.stdout)

            r = self.run_tool("asm", src, "-o", raw, "--raw", "--no-trailer")
            self.assertNotEqual(r.returncode, 0)      # 16-bit references need bit 15

    def test_asm_refuses_a_program_without_end(self):
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "p.lad"), os.path.join(d, "x.pgm")
            with open(src, "w") as f:
                f.write("CS I1\nOUT Q1\n")
            r = self.run_tool("asm", src, "-o", out)
            self.assertEqual(r.returncode, 2)
            self.assertIn("p.lad has no END instruction", r.stderr)
            self.assertFalse(os.path.exists(out))

    def test_errors_exit_2_with_the_line(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "p.lad")
            with open(src, "w") as f:
                f.write("END\nLD R0\n")
            r = self.run_tool("asm", src, "-o", os.path.join(d, "x.pgm"))
            self.assertEqual(r.returncode, 2)
            self.assertIn("line 2", r.stderr)


if __name__ == "__main__":
    unittest.main()
