#!/usr/bin/env python3
"""IEC code builder: writes the compiled code of an IEC application ("t5.cod") from a readable
description, with an assembler for the bytecode of its programs.

Usable as a module and from the command line:

    ieccode.py build APP.iec [-o t5.cod]     write the code file
    ieccode.py info FILE                     print the header and the sections a code holds
    ieccode.py asm "TEXT" [--vars ...]       print the words of a few instructions
    ieccode.py image APP.iec [-o prog.pgm] [--staging]
                                             the program image the controller stores: the
                                             IEC code with its variable-location table (or,
                                             with --staging, the staged data of an on-line
                                             change)

    build(text) -> code bytes
    program_image(app) -> program image bytes; staging_data(app) -> on-line change staging
    parse(text) -> Application (its .code() gives the bytes, .symbols the variable indexes)
    assemble(text, symbols=None) -> list of 16-bit words
    OPCODES: mnemonic -> (opcode, operand kinds)

Program image (memory type 0): u16 0x004A, u16 0, "XTI" and NUL, u32 IEC code length, u32 0,
the code, the variable-location table (6464 u32 tokens, one per register position, 0 where
nothing is mapped), u32 0 (set to 1 by an on-line change) and four 0xFF bytes (no editor
features). A token has bits 31-30 set, bit 29 for a byte offset into the complex-type segment,
else bits 26-28 the width class (0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit, 4 STRING, 5 TIME), bits
20-25 a bit number and bits 0-19 the index. The staging data of an on-line change (memory type 26
while mode 3 is set) is u32 code length, then everything the image holds after the code.

The code layout
---------------
All integers little-endian. A header of 17 u32 words: 0 format (low 4 bits 1), 1 signature
("T5RTI", version "1.00" 16 bytes further), 2 application information, 3 custom functions,
4 block classes, 5 tasks, 6 external variables, 7 block instances, 8 sizing table, 9 initial
values, 10 extension table, 11 I/O definition, 12 program header, 13 (unused), 14 program
table, 15 code stamp (a value), 16 variable map. Offsets of absent sections are 0. Every
section starts on a 4-byte boundary.

Description
-----------
One statement per line; ";" starts a comment.

    .app NAME                    application name (at most 15 characters)
    .period MICROSECONDS         cycle period (0: none)
    .paused                      the application starts paused
    .stamps CODE BUILD SFC       code stamp (header word 15), build stamp, SFC checksum
    .info16 N / .info20 N / .info34 N   further application-information values
    .options N                   option bits of the initial values (1 no I/O at a break,
                                 2 rising edges start TRUE, 4 third option)
    .ext VERSION                 extension-table version (default 24; 0: no table)
    .extword K VALUE             a raw extension-table word
    .password N   .heap BYTES    extension words 1 and 18 (negative heap: separate blocks)
    .slots N                     program slots (extension word 19)
    .callstack N                 call-stack size per program (0: the runtime's 16)
    .spare N                     unused indexes allocated above the last variable of each type
    .alloc TYPE N                highest allocated index of a type's segment (instead of .spare)
    .strbuf BYTES                string buffer to allocate (default: what the strings use)
    .timers N  .steps N  .transitions N    active timers; SFC steps and transitions, both
                                 numbered from 1
    .first TYPE N                first index added by an on-line change (sizing word; default
                                 one above the highest index in use: nothing added)
    .var TYPE NAME[COUNT] [@INDEX] [= VALUE | = [V, ...]]
                                 TYPE: BOOL SINT USINT INT UINT DINT UDINT REAL LINT ULINT
                                 LREAL TIME STRING(N); values: numbers, TRUE/FALSE, "text",
                                 T#1s500ms; a name[k] operand is element k
    .xv TYPE NAME                external variable (numbered from 1) on variable NAME
    .class NAME [number N] [needed]      block class of the code
    .instance NAME CLASS [std] [key K]   block instance (numbered from 1); `std`: CLASS is
                                 a standard block's class id; names go to the name list
    .instsize BYTES              instance data size the code asks for
    .function NAME               custom function (numbered from 1)
    .task NAME PROG...           task (the first is task 0); "@@B" and "@@E" run at the
                                 first cycle and at shutdown
    .ctseg ALLOC [USED]          complex-type segment; .ctinit OFFSET BYTE... its initial bytes
    .publish NAME [tag N] [profile TEXT]   an entry of the variable map (a variable, or a
                                 complex variable of .ctvar)
    .vsi                         map items carry variable status information
    .mapstamp N                  stamp of the variable map (default: the code stamp)
    .retain NAME...              retained variables; those of one type must be consecutive
    .retainsig N                 retain signature (default: a CRC-32 of the retain layout)
    .retainct OFFSET LENGTH      retained slice of the complex-type segment
    .ctype NAME elementary TYPE  complex-type definitions: an elementary type,
    .ctype NAME array TYPE ELEMSIZE X [Y [Z]]   an array of 1-3 dimensions (X first),
    .ctype NAME struct MEMBER:TYPE@OFFSET ...   a structure; TYPE is a .ctype or a basic type
    .ctvar NAME TYPE @OFFSET     a complex variable at an offset of the complex-type segment
    .event NAME ID [RISE FALL]   a static change event: variable NAME sent to every event
                                 client as event number ID, with a hysteresis of its type
                                 (the extension table's static-event section)
    .link ADDRESS PORT [next|prev] [nostamp]
                                 a link to another runtime's event server (the external-
                                 variable sections); next/prev: the following/preceding link
                                 is its partner; nostamp: the partners' stamps are not compared
    .bind NAME KIND [REMOTE]     a variable of the last link: KIND value, time, date (REMOTE
                                 the remote broadcast event number), status, appstatus or bitN
                                 (N 0-6), or a number
    .register REG NAME[.BIT]     the program image maps register REG (IG QG S K I Q bits, AIG
                                 AQG AI AQ SR1-SR256 words) onto variable NAME (bit number BIT
                                 of it); `.register REG ctseg OFFSET` onto a complex-type byte
    .signal N T V, T V, ...      signal N (numbered from 1): its points, time in ms and value
                                 (`.signal N @OFFSET` places the signal's offset as given)
    .vlist N ITEM ...            variable list N (numbered from 0) of the CSV logger; an ITEM is a
                                 variable (name or name[k]), a complex variable of .ctvar, or
                                 #TYPE:INDEX:OFFSET raw; `.vlist N @OFFSET` places the list's
                                 offset as given
    .recipe R ITEM V, V, ...     one variable of recipe R (numbered from 0) and its value in each
                                 column (STRING values quoted); ITEM as in .vlist (with 0x80
                                 added to TYPE for an external variable)
    .canport NAME [mode M] [word12 W] [options O]   a CAN port on interface NAME (ports in order)
    .canplaces N                 application message places per port and direction
    .canrcv LABEL PORT ID LEN [eff] [rtr] [data B,...]   a receive message (PORT: name or index;
                                 eff/rtr add the 29-bit and remote flags to ID)
    .cansnd LABEL PORT ID LEN MODE [period MS] [cycle MS] [eff] [rtr] [mark] [data B,...]
                                 a send message (MODE 1 cyclic, 2 on request, 3 on change)
    .cansig LABEL KIND START VAR [mask M] [len L] [cantype T] [msb] [scale GAIN OFFSET]
                                 a signal of message LABEL; KIND a number or rbytes sbytes rbits
                                 sbits r19 s19 errors busoff received portreceived request status
                                 spcout length; VAR a variable or ct:TYPE:OFFSET
    .canversion N                CAN definition version (default 2: with the scaling table)
    .asi MASTERCAP ITEMCAP [apply] [word5 W]   the AS-i configuration's capacities and flags
    .asimaster                   one more AS-i master (its 192-byte definition left empty)
    .asiitem VAR MASTER SLAVE SELECTOR [out] [list] [flag] [not]   an AS-i item (SELECTOR: the
                                 bit mask, the flag number or the list selector; VAR a variable,
                                 ct:TYPE:OFFSET or xv:N)
    .driver NAME                 a bus driver; its nodes follow:
    .ddkconfig [INSTANCE]  .ddkdevice   a configuration node (the driver's root), a device node
    .ddkbus AREA SIZE [mode M] [lock]   a bus node of the shared-memory driver (mode 0 link or
                                 create, 1 link, 2 create; lock: use the area's semaphore)
    .ddkvar VAR OFFSET LENGTH int|uint|real|string in|out|both   a variable node
    .program NAME [kind K]       a program (numbered from 1 in order); its instructions follow
    .string TABLE ID "text"      a text of string table TABLE (tables numbered from 1; each
                                 table runs from its lowest to its highest ID, gaps empty)
    .mbserver ID PORT TEXT [local] [serial] [reconnect] [flags N] [pause MS] [reopen MS]
                                 a Modbus server of the Modbus section (extension word 2):
                                 TEXT an IPv4 address, "UDP:" and one, a serial port ("ASCII:"
                                 first for ASCII) or a local server's name; PORT its TCP/UDP
                                 port, or a local server's unit id
    .mbrequest ID SERVER UNIT MODE PERIOD FUNCTION ADDRESS COUNT TRIES TIMEOUT SIZE [retry MS]
                                 a request of server SERVER; SIZE its data bytes
    .mbstatus SERVER ID          a status item of unit ID
    .mbmap REQUEST ELEMENT NAME ITEMKIND [format F] [mask M] [gain G offset O]
                                 a mapping of variable NAME (or a .ctvar) to a request
    .mbreserve BYTES             the block size the section asks for at least
    LABEL:                       a byte position in the current program
    MNEMONIC OPERAND, ...        an instruction (table below); .word W, ... raw words

Operands: a variable name (its index in the segment of its type), name[k], #N an index or a
number, a number, a label, [a, b, ...] a counted list, "text" a STRING immediate, a type name
(CONV), a program name (program operands).

Operand kinds in OPCODES: v variable index, b base index of an array (a variable or a number),
k 16-bit value, K 32-bit value (two words, high
first; REAL as its bits), Q 64-bit value (four words, most significant first), s STRING
immediate (length word, one character per word), r relative jump (signed byte offset from the
word after the operand), a absolute target (byte offset from the program's code start),
p program number, t type code, L counted list of variables, J counted list of absolute targets,
P counted list of programs.
"""

import argparse
import re
import struct
import sys
import zlib

TYPES = {
    "BOOL": (1, "D8"), "DINT": (2, "D32"), "REAL": (3, "D32"), "TIME": (4, "TIME"), "STRING": (5, "STR"),
    "SINT": (10, "D8"), "INT": (11, "D16"), "LINT": (12, "D64"), "LREAL": (13, "D64"), "USINT": (14, "D8"),
    "UINT": (15, "D16"), "UDINT": (16, "D32"), "ULINT": (17, "D64"),
}
SEGMENTS = ("D8", "D16", "D32", "D64", "TIME", "STR")
SIZING_WORD = {"D8": 0, "D16": 6, "D32": 12, "D64": 18, "TIME": 24, "STR": 30}
INIT_WORD = {"D8": 0, "D16": 1, "D32": 2, "D64": 3, "TIME": 4, "STR": 5}

# Extension-table word -> version it needs.
EXT_VERSION = {1: 1, 2: 2, 3: 3, 4: 4, 5: 4, 6: 4, 7: 5, 8: 6, 9: 7, 10: 8, 11: 9, 12: 10, 13: 12, 14: 13,
               15: 14, 16: 14, 17: 15, 18: 16, 19: 17, 20: 18, 21: 19, 22: 22, 24: 24}


class CodeError(Exception):
    pass


def _ops():
    t = {}

    def add(name, code, kinds, guarded=None):
        t[name] = (code, kinds)
        if guarded is not None:
            t[name + ".G"] = (guarded, kinds)

    # 32-bit, TIME, STRING and BOOL arithmetic
    for n, p, g in (("NEG.DINT", 1, 110), ("NEG.REAL", 2, 111), ("NOT.BOOL", 3, 112)):
        add(n, p, "vv", g)
    for n, p, g in (("MUL.DINT", 4, 113), ("MUL.REAL", 5, 114), ("DIV.DINT", 6, 115), ("DIV.REAL", 7, 116),
                    ("ADD.DINT", 8, 117), ("ADD.REAL", 9, 118), ("ADD.TIME", 10, 283), ("ADD.STRING", 11, 119),
                    ("SUB.DINT", 12, 120), ("SUB.REAL", 13, 121), ("SUB.TIME", 14, 284)):
        add(n, p, "vvv", g)
    for rel, codes in (("GT", ((19, 126), (20, 127), (21, 129), (22, 128))),
                       ("GE", ((27, 134), (28, 135), (29, 137), (30, 136)))):
        for ty, (p, g) in zip(("DINT", "REAL", "TIME", "STRING"), codes):
            add("%s.%s" % (rel, ty), p, "vvv", g)
    for ty, p, g in (("DINT", 31, 138), ("REAL", 32, 139), ("TIME", 33, 142), ("STRING", 34, 140), ("BOOL", 35, 141)):
        add("EQ." + ty, p, "vvv", g)
    for ty, p, g in (("DINT", 36, 143), ("REAL", 37, 144), ("TIME", 38, 147), ("STRING", 39, 145), ("BOOL", 40, 146)):
        add("NE." + ty, p, "vvv", g)
    add("OR", 41, "vvv", 148)
    add("AND", 42, "vvv", 149)
    add("XOR", 43, "vvv", 150)
    for ty, p, g in (("8", 44, 151), ("DINT", 45, 152), ("REAL", 46, 153), ("TIME", 47, 155), ("STRING", 48, 154)):
        add("MOVE." + ty, p, "vv", g)
    for ty, r, rg, w, wg in (("8", 55, 161, 60, 166), ("DINT", 56, 162, 61, 167), ("REAL", 57, 163, 62, 168),
                             ("TIME", 58, 165, 63, 256), ("STRING", 59, 164, 64, 169)):
        add("ARD." + ty, r, "vbv", rg)   # d, base, i
        add("AWR." + ty, w, "bvv", wg)   # base, i, a
    # 64-bit, 16-bit, 8-bit families: the odd opcode is the plain form
    fam = ("NEG", "MUL", "DIV", "ADD", "SUB", None, "GT", None, "GE", "EQ", "NE", "MOVE", "ARD", "AWR")
    for ty, base in (("LINT", 288), ("LREAL", 320), ("INT", 348), ("SINT", 376)):
        code = base
        for f in fam:
            if f is None:
                code += 2
                continue
            kinds = {"NEG": "vv", "MOVE": "vv", "ARD": "vbv", "AWR": "bvv"}.get(f, "vvv")
            add("%s.%s" % (f, ty), code + 1, kinds, code)
            code += 2
    t["MOVE.64"] = t["MOVE.LINT"]
    t["MOVE.64.G"] = t["MOVE.LINT.G"]
    t["MOVE.16"] = t["MOVE.INT"]
    t["MOVE.16.G"] = t["MOVE.INT.G"]
    for ty, base in (("USINT", 482), ("UINT", 490), ("UDINT", 498), ("ULINT", 556)):
        for k, f in enumerate(("GT", "GE", "MUL", "DIV")):
            add("%s.%s" % (f, ty), base + k, "vvv", base + 4 + k)
    for ty, p, g in (("8", 509, 517), ("16", 510, 518), ("32", 511, 519)):
        add("TEST." + ty, p, "vvv", g)
    for ty, p, g in (("8", 513, 521), ("16", 514, 522), ("32", 515, 523)):
        add("SETCLR." + ty, p, "vvv", g)
    add("TRUE", 261, "v", 263)
    add("FALSE", 262, "v", 264)
    # immediates
    add("LDI.8", 404, "vk", 405)
    add("LDI.16", 267, "vk", 268)
    add("LDI.DINT", 271, "vK", 272)
    add("LDI.REAL", 271, "vF", 272)
    add("LDI.TIME", 279, "vK", 280)
    add("LDI.64", 316, "vQ", 317)
    add("LDI.LREAL", 316, "vD", 317)
    add("LDI.STRING", 408, "vs", 409)
    # locks
    for ty, lo, un in (("8", 265, 266), ("8B", 406, 407), ("16", 269, 270), ("32", 273, 274), ("TIME", 281, 282),
                       ("64", 318, 319), ("STRING", 410, 411), ("XV", 454, 455)):
        add("LOCK." + ty, lo, "v")
        add("UNLOCK." + ty, un, "v")
    add("UNLOCKALL", 554, "")
    add("TSTART", 275, "v", 277)
    add("TSTOP", 276, "v", 278)
    add("CONV", 205, "vvtt", 207)
    # jumps
    add("JMPT", 65, "vr")
    add("JMPF", 66, "vr")
    add("JMP", 67, "r")
    add("JMPA", 528, "a")
    add("JMPAT", 529, "va")
    add("JMPAF", 530, "va")
    add("JMPEQ", 544, "avv")
    add("JMPTAB", 543, "vJ")
    add("JMPMASK", 545, "ka")
    add("SETRUNFLAGS", 546, "k")
    add("JMPNOTRANS", 550, "ka")
    add("JMPSTOP", 551, "va")
    add("END", 68, "")
    add("END2", 234, "")
    # calls
    add("STF", 285, "kL")
    add("CUSTOM", 286, "kLk")
    add("CALLFB", 287, "kL")
    add("CALLFBREF", 535, "vL")
    add("CHKFUNC", 536, "k")
    add("CHKFBREF", 537, "v")
    add("CALLPRG", 423, "p")
    add("BOUND", 422, "vkk")
    # program control
    add("PSTART", 187, "p")
    add("PSUSPEND", 188, "p")
    add("PSTOP", 189, "p")
    add("PRESUME", 190, "p")
    add("PSTATUS", 193, "vp", 200)
    add("STOPCHILDREN", 420, "P")
    add("DIVIDER", 421, "kk")
    # SFC
    add("SETTRANS", 107, "kv")
    add("STEPX", 208, "vk")
    add("STEPT", 209, "vk")
    add("SFCSTEP", 412, "krrr")
    add("SFCTRANS", 413, "rkL")
    add("DEACT", 414, "kL")
    add("ACT", 415, "kL")
    add("INITSTEPS", 416, "L")
    add("SFCTRANS1", 417, "rkk")
    add("MOVESTEP", 418, "kkk")
    add("INITSTEP", 419, "kk")
    add("STEPSTATE", 547, "kk")
    add("STEPTIME", 548, "kk")
    add("TRANSBREAK", 549, "k")
    add("SETBRKS", 540, "kk")
    add("SETBRKT", 541, "kk")
    # edges
    add("FEDGE", 196, "vvv", 203)
    add("REDGE", 197, "vvv", 204)
    # complex types
    add("CTGET", 531, "tvv")
    add("CTGET2", 566, "tvv")
    add("CTSET", 532, "tvv")
    add("CTSET2", 567, "tvv")
    add("CTDEST", 533, "K")
    add("CTADDR", 552, "vtkv")
    add("CTREF", 553, "vv")
    add("CTCOPY", 555, "vvv")
    add("CTTSTART", 538, "v")
    add("CTTSTOP", 539, "v")
    # external variables, groups in the order 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING
    for k, ty in enumerate(("8", "16", "32", "64", "TIME", "STRING")):
        add("XRD." + ty, 424 + k, "kv", 442 + k)
        add("XWR." + ty, 430 + k, "kv", 448 + k)
        add("XARD." + ty, 456 + k, "kvv", 468 + k)
        add("XAWR." + ty, 462 + k, "kvv", 474 + k)
    add("XIMM.8", 436, "kk")
    add("XIMM.16", 437, "kk")
    add("XIMM.32", 438, "kK")
    add("XIMM.64", 439, "kQ")
    add("XIMM.TIME", 440, "kK")
    add("XIMM.STRING", 441, "ks")
    # debugging
    add("RESUMEMARK", 506, "")
    add("WAIT", 507, "v")
    add("BKPSITE", 508, "k")
    add("PAUSEIDLE", 525, "")
    add("SETBKP", 527, "kkk")
    add("STOPCYCLE", 257, "")
    add("RUN", 258, "")
    add("STEP", 259, "")
    add("PERIOD", 260, "K")
    add("BSMPSET", 480, "kkkkkkkkL")
    add("BSMPCTL", 481, "kk")
    add("VSISTAMP", 568, "tkKK")
    add("VSIRESET", 569, "tk")
    add("NOP", 526, "")
    add("NOP2", 534, "")
    add("NOP1", 542, "k")
    add("LOOP", 564, "")
    add("ENDLOOP", 565, "v")
    return t


OPCODES = _ops()


# --- small helpers ---

def _u16(v):
    return struct.pack("<H", v & 0xFFFF)


def _u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def _num(text):
    text = text.strip()
    up = text.upper()
    if up in ("TRUE", "FALSE"):
        return 1 if up == "TRUE" else 0
    if up.startswith("T#"):
        return _time(text[2:])
    if text.startswith("#"):
        text = text[1:]
    try:
        return int(text, 0)
    except ValueError:
        return float(text)


def _time(text):
    ms = 0
    for value, unit in re.findall(r"(\d+(?:\.\d+)?)(ms|h|m|s|d)", text.lower()):
        ms += float(value) * {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000}[unit]
    return int(ms)


def _split(text):
    """Operands separated by commas outside brackets and quotes."""
    out, cur, depth, quote = [], "", 0, False
    for c in text:
        if c == '"' and not cur.endswith("\\"):
            quote = not quote
        if not quote and c == "[":
            depth += 1
        if not quote and c == "]":
            depth -= 1
        if c == "," and depth == 0 and not quote:
            out.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        out.append(cur.strip())
    return out


def _unquote(text):
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        raise CodeError("text expected: %s" % text)
    return bytes(text[1:-1], "latin-1").decode("unicode_escape").encode("latin-1")


def _strip_comment(line):
    out, quote = "", False
    for c in line:
        if c == '"':
            quote = not quote
        if c == ";" and not quote:
            break
        out += c
    return out.strip()


# --- assembler ---

class Program:
    def __init__(self, name, kind=0):
        self.name, self.kind = name, kind
        self.lines = []   # (line number, mnemonic, operand texts)
        self.words = []


def _type_code(text):
    up = text.strip().upper()
    if up in TYPES:
        return TYPES[up][0]
    if up.startswith("STRING"):
        return 5
    return _num(text)


def _encode(mnemonic, operands, resolve, labels, here):
    """Words of one instruction at byte offset `here` of its program."""
    if mnemonic == ".WORD":
        return [int(_num(o)) & 0xFFFF for o in operands]
    if mnemonic not in OPCODES:
        raise CodeError("unknown instruction %s" % mnemonic)
    code, kinds = OPCODES[mnemonic]
    if len(operands) != len(kinds):
        raise CodeError("%s takes %d operands" % (mnemonic, len(kinds)))
    words = [code]

    def label(text):
        if labels is None:
            return here
        if text in labels:
            return labels[text]
        if text.startswith("#") or re.match(r"^-?\d", text):
            return int(_num(text))
        raise CodeError("unknown label %s" % text)

    for kind, text in zip(kinds, operands):
        if kind in "vb":
            words.append(resolve(text))
        elif kind == "k":
            words.append(int(_num(text)) & 0xFFFF)
        elif kind == "p":
            words.append(resolve(text, program=True))
        elif kind == "t":
            words.append(_type_code(text))
        elif kind in "KF":
            v = _num(text)
            if kind == "F" or isinstance(v, float):
                v = struct.unpack("<I", struct.pack("<f", float(v)))[0]
            v = int(v) & 0xFFFFFFFF
            words += [v >> 16, v & 0xFFFF]
        elif kind in "QD":
            v = _num(text)
            if kind == "D" or isinstance(v, float):
                v = struct.unpack("<Q", struct.pack("<d", float(v)))[0]
            v = int(v) & 0xFFFFFFFFFFFFFFFF
            words += [(v >> 48) & 0xFFFF, (v >> 32) & 0xFFFF, (v >> 16) & 0xFFFF, v & 0xFFFF]
        elif kind == "s":
            chars = _unquote(text)
            words += [len(chars)] + list(chars)
        elif kind == "r":
            after = here + 2 * (len(words) + 1)   # the address after this operand word
            words.append((label(text) - after) & 0xFFFF)
        elif kind == "a":
            words.append(label(text) & 0xFFFF)
        elif kind in "LJP":
            items = text.strip()
            if not (items.startswith("[") and items.endswith("]")):
                raise CodeError("list expected: %s" % text)
            items = _split(items[1:-1])
            words.append(len(items))
            for it in items:
                if kind == "L":
                    words.append(resolve(it))
                elif kind == "P":
                    words.append(resolve(it, program=True))
                else:
                    words.append(label(it) & 0xFFFF)
        else:
            raise CodeError("bad operand kind %s" % kind)
    return [w & 0xFFFF for w in words]


def _size(mnemonic, operands):
    """Words of an instruction, known before labels are."""
    return len(_encode(mnemonic, operands, lambda t, program=False: 0, None, 0))


def assemble_lines(lines, resolve):
    """Two passes over (mnemonic, operands, label) lines; returns the words."""
    labels, here = {}, 0
    for mnemonic, operands, lab in lines:
        if lab:
            if lab in labels:
                raise CodeError("label %s defined twice" % lab)
            labels[lab] = here
        if mnemonic:
            here += 2 * _size(mnemonic, operands)
    words, here = [], 0
    for mnemonic, operands, _ in lines:
        if mnemonic:
            w = _encode(mnemonic, operands, resolve, labels, here)
            words += w
            here += 2 * len(w)
    return words


def _parse_instruction(line):
    lab = None
    m = re.match(r"^([A-Za-z_@][\w@]*):\s*(.*)$", line)
    if m and not line.startswith("."):
        lab, line = m.group(1), m.group(2)
    if not line:
        return None, [], lab
    parts = line.split(None, 1)
    mnemonic = parts[0].upper()
    operands = _split(parts[1]) if len(parts) > 1 else []
    return mnemonic, operands, lab


def assemble(text, symbols=None, programs=None):
    """Words of instructions given as text; symbols: name -> index, programs: name -> number."""
    symbols, programs = symbols or {}, programs or {}

    def resolve(t, program=False):
        t = t.strip()
        if program and t in programs:
            return programs[t]
        if t in symbols:
            return symbols[t]
        return int(_num(t)) & 0xFFFF

    lines = []
    for raw in text.splitlines():
        line = _strip_comment(raw)
        if line:
            lines.append(_parse_instruction(line))
    return assemble_lines(lines, resolve)


# --- the application ---

class Var:
    def __init__(self, name, typ, seg, index, count, strlen=0):
        self.name, self.typ, self.seg, self.index, self.count, self.strlen = name, typ, seg, index, count, strlen


class Application:
    def __init__(self):
        self.name = "APP"
        self.period = 0
        self.paused = False
        self.code_stamp, self.build_stamp, self.sfc_crc = 1, 1, 0
        self.info16 = self.info20 = self.info34 = 0
        self.options = 0
        self.ext_version = 24
        self.ext_words = {}
        self.callstack = 0
        self.spare = 0
        self.timers, self.steps, self.transitions = 1, 0, 0
        self.first = {}
        self.alloc = {}
        self.strbuf = 0
        self.vars = {}
        self.order = []
        self.next_index = {s: 1 for s in SEGMENTS}
        self.inits = {s: [] for s in SEGMENTS}
        self.xvs = []
        self.classes = []       # (name, number, needed)
        self.instances = []     # (name, class number, std, key)
        self.instsize = 0
        self.functions = []
        self.tasks = []
        self.ctseg = None
        self.ctinit = []
        self.published = []     # (name, tag, profile)
        self.programs = []
        self.vsi = False
        self.map_stamp = None
        self.retained = []
        self.retain_sig = None
        self.retain_ct = (0, 0)
        self.ctypes = {}        # name -> (kind, fields)
        self.ctorder = []
        self.ctvars = {}        # name -> (type name, offset)
        self.registers = []     # (position, token)
        self.strings = {}       # string table number -> {id: text bytes}

    # symbols
    @property
    def symbols(self):
        out = {}
        for v in self.order:
            out[v.name] = v.index
            for k in range(v.count):
                out["%s[%d]" % (v.name, k)] = v.index + k
        return out

    def program_numbers(self):
        return {p.name: k + 1 for k, p in enumerate(self.programs)}

    def resolve(self, text, program=False):
        text = text.strip()
        if program:
            nums = self.program_numbers()
            if text in nums:
                return nums[text]
        syms = self.symbols
        if text in syms:
            return syms[text]
        m = re.match(r"^(\w+)\[(\d+)\]$", text)
        if m and m.group(1) in self.vars:
            return self.vars[m.group(1)].index + int(m.group(2))
        if text.startswith("#") or re.match(r"^-?\d", text):
            return int(_num(text)) & 0xFFFF
        raise CodeError("unknown name %s" % text)

    def declare(self, typ, name, count=1, index=None, strlen=0):
        if name in self.vars:
            raise CodeError("%s declared twice" % name)
        seg = TYPES[typ][1]
        if index is None:
            index = self.next_index[seg]
        if index < 1:
            raise CodeError("index 0 is never a variable")
        self.next_index[seg] = max(self.next_index[seg], index + count)
        v = Var(name, typ, seg, index, count, strlen)
        self.vars[name] = v
        self.order.append(v)
        return v

    def highest(self, seg):
        return self.next_index[seg] - 1

    # --- sections ---

    def _init_entry(self, v, k, value):
        i = v.index + k
        if v.seg == "D8":
            return struct.pack("<HBB", i, int(value) & 0xFF, 0)
        if v.seg == "D16":
            return struct.pack("<HH", i, int(value) & 0xFFFF)
        if v.seg in ("D32", "TIME"):
            if v.typ == "REAL":
                return struct.pack("<HHf", i, 0, float(value))
            return struct.pack("<HHI", i, 0, int(value) & 0xFFFFFFFF)
        if v.seg == "D64":
            if v.typ == "LREAL":
                return struct.pack("<HHd", i, 0, float(value))
            return struct.pack("<HHQ", i, 0, int(value) & 0xFFFFFFFFFFFFFFFF)
        text = value if isinstance(value, bytes) else str(value).encode("latin-1")
        text = text[:255]
        entry = struct.pack("<HB", i, len(text)) + text + b"\0"
        if len(entry) % 2:
            entry += b"\0"
        return entry

    def code(self):
        return _Writer(self).write()


class _Writer:
    """Lays the sections out one after another, each on a 4-byte boundary."""

    def __init__(self, app):
        self.app = app
        self.buf = bytearray(4 * 17)
        self.header = [0] * 17

    def put(self, data):
        while len(self.buf) % 4:
            self.buf.append(0)
        at = len(self.buf)
        self.buf += data
        return at

    def write(self):
        a = self.app
        self.header[0] = 1
        sig = bytearray(32)
        sig[0:6] = b"T5RTI\0"
        sig[16:21] = b"1.00\0"
        self.header[1] = self.put(bytes(sig))
        self.header[2] = self.put(self.appinfo())
        if a.functions:
            data = _u16(len(a.functions)) + _u16(len(a.functions))
            for f in a.functions:
                data += b"\0" * 4 + _name16(f)
            self.header[3] = self.put(data)
        if a.classes:
            data = _u16(0) + _u16(len(a.classes))
            for name, number, needed in a.classes:
                data += _u16(number) + _u16(1 if needed else 0) + _name16(name)
            self.header[4] = self.put(data)
        if a.tasks:
            self.header[5] = self.put(self.tasks())
        if a.xvs:
            data = b""
            for typ, var in a.xvs:
                data += _u16(TYPES[typ][0]) + _u16(a.resolve(var))
            self.header[6] = self.put(data + _u16(0) + _u16(0))
        if a.instances or a.instsize:
            data = bytearray(16)
            struct.pack_into("<H", data, 0, len(a.instances))
            struct.pack_into("<I", data, 12, a.instsize)
            for _, number, std, key in a.instances:
                data += _u16(1 if std else 0) + _u16(number) + _u32(key)
            self.header[7] = self.put(bytes(data) + b"\0" * 8)
        self.header[8] = self.put(self.sizing())
        self.header[9] = self.initvalues()
        if a.ext_version:
            self.header[10] = self.extension()
        self.header[12] = self.put(_u16(len(a.programs)) + _u16(a.callstack))
        table_at = self.put(bytes(12 * (len(a.programs) + 1)))
        self.header[14] = table_at
        for k, p in enumerate(a.programs):
            words = assemble_lines(p.lines, lambda t, program=False: a.resolve(t, program))
            code_at = self.put(struct.pack("<%dH" % len(words), *words))
            struct.pack_into("<IIHH", self.buf, table_at + 12 * k, code_at, 0, p.kind, 0)
        self.header[15] = a.code_stamp
        self.header[16] = self.put(self.varmap())
        for k, v in enumerate(self.header):
            struct.pack_into("<I", self.buf, 4 * k, v & 0xFFFFFFFF)
        return bytes(self.buf)

    def appinfo(self):
        a = self.app
        data = bytearray(44)
        data[0:16] = _name16(a.name)
        struct.pack_into("<IIII", data, 16, a.info16, a.info20, a.period, 0)
        struct.pack_into("<HHII", data, 32, 1 if a.paused else 0, a.info34, a.build_stamp, a.sfc_crc)
        return bytes(data)

    def tasks(self):
        a = self.app
        numbers = a.program_numbers()
        data = b""
        for name, progs in a.tasks:
            body = name.encode("latin-1") + b"\0"
            if len(body) % 2:
                body += b"\0"
            data_off = 4 + len(body)
            plist = b"".join(_u16(numbers[p] if p in numbers else int(_num(p))) for p in progs) + _u16(0)
            rec = body + plist
            data += _u16(4 + len(rec)) + _u16(data_off) + rec
        return data + _u16(0)

    def sizing(self):
        a = self.app
        w = [0] * 48
        for seg in SEGMENTS:
            used = a.highest(seg)
            alloc = a.alloc.get(seg, used + a.spare)
            if alloc < used:
                raise CodeError("%s: %d allocated below the %d in use" % (seg, alloc, used))
            if seg == "TIME":
                alloc = max(alloc, used + 1)  # TIME needs its highest used index below the allocated one
            base = SIZING_WORD[seg]
            w[base], w[base + 1] = alloc, used
            # A code that adds nothing: the first new index lies above the last one in use.
            w[base + 2] = max(a.first.get(seg, used + 1) - 1, 0)
        w[29] = max(a.timers - 1, 0)
        w[36] = a.steps
        w[42] = a.transitions
        w[40] = w[41] = len(a.xvs)
        data = bytearray(struct.pack("<48H", *w))
        struct.pack_into("<I", data, 92, max(a.strbuf, sum(n + 3 for n in string_capacities(a))))
        return bytes(data)

    def initvalues(self):
        a = self.app
        directory = bytearray(44)
        lists = {}
        for seg in SEGMENTS:
            entries = b"".join(a.inits[seg])
            lists[seg] = entries + (b"\0\0" if seg == "STR" else b"\0" * {"D8": 4, "D16": 4, "D32": 8, "D64": 12, "TIME": 8}[seg])
        at = self.put(bytes(directory))
        for seg in SEGMENTS:
            struct.pack_into("<I", self.buf, at + 4 * INIT_WORD[seg], self.put(lists[seg]))
        struct.pack_into("<I", self.buf, at + 4 * 6, self.put(bytes(string_capacities(a)) + b"\0"))
        if a.retained or a.retain_sig is not None or a.retain_ct != (0, 0):
            struct.pack_into("<I", self.buf, at + 4 * 9, self.put(retain_section(a)))
        struct.pack_into("<I", self.buf, at + 4 * 10, a.options)
        return at

    def extension(self):
        a = self.app
        v = a.ext_version
        words = dict(a.ext_words)
        if a.ctseg is not None:
            alloc, used = a.ctseg
            data = _u32(alloc) + _u32(used)
            for off, bts in a.ctinit:
                data += bytes([len(bts)]) + _u32(off) + bytes(bts)
            words[9] = self.put(data + b"\0")
        if a.ctypes:
            words[10] = self.put(ctype_definitions(a)[0])
        words.update(_list_sections(self))
        words.update(_recipe_section(self))
        words.update(_can_section(self))
        words.update(_ddk_section(self))
        words.update(_asi_section(self))
        if getattr(a, "events", None):
            words[4] = self.put(static_events_section(a))
        if getattr(a, "modbus", None):
            words[EXT_MODBUS] = self.put(modbus_section(a))
        if a.strings:
            words[15] = self.string_tables()
        if getattr(a, "links", None):
            words[5], words[6] = self.put(link_definitions_section(a)), self.put(bound_variables_section(a))
        names = [n for n, _, _, _ in a.instances]
        if names and v >= 22:
            words[22] = self.put(b"".join(n.encode("latin-1") + b"\0" for n in names) + b"\0")
        last = max([k for k, need in EXT_VERSION.items() if v >= need] + [0])
        table = [v] + [0] * last
        for k, val in words.items():
            if k <= last:
                table[k] = val
        return self.put(struct.pack("<%dI" % len(table), *[x & 0xFFFFFFFF for x in table]))

    def string_tables(self):
        """The tables, then the section of extension word 15 (u16 unused, u16 count, then the
        u32 offset of table k at u32 number k). A table: u32 first and last identifier, one u32
        per identifier from first to last giving the offset, from the table's start, of its
        counted text (u8 length, characters), 0 for none."""
        count = max(self.app.strings)
        at = []
        for k in range(1, count + 1):
            texts = self.app.strings.get(k, {})
            first, last = (min(texts), max(texts)) if texts else (1, 0)
            n = last - first + 1
            offsets, body, pos = [], b"", 8 + 4 * n
            for ident in range(first, last + 1):
                t = texts.get(ident)
                offsets.append(pos + len(body) if t is not None else 0)
                if t is not None:
                    body += bytes([len(t)]) + t
            at.append(self.put(_u32(first) + _u32(last) + b"".join(_u32(o) for o in offsets) + body))
        return self.put(_u16(0) + _u16(count) + b"".join(_u32(x) for x in at))

    def varmap(self):
        a = self.app
        offsets = ctype_definitions(a)[1] if a.ctypes else {}
        entries = b""
        for name, tag, profile in a.published:
            flags = 0x001 | (0x002 if tag else 0) | (0x200 if a.vsi else 0)
            data = b""
            if name in a.ctvars:
                ctname, ctoff = a.ctvars[name]
                typ, index, dim, strlen = 127, 0, 1, 0
                flags |= 0x100
                data = _u32(ctoff) + _u32(offsets[ctname])
            else:
                v = a.vars[name]
                typ, index, dim, strlen = TYPES[v.typ][0], v.index, v.count, v.strlen
            if profile:
                flags |= 0x008
                data += profile.encode("latin-1") + b"\0"
            head = name.encode("latin-1") + b"\0"
            data_off = 0
            if data:
                while (16 + len(head)) % 4:
                    head += b"\0"
                data_off = 16 + len(head)
            body = struct.pack("<HHHHHHH", typ, index, dim, strlen, data_off, tag or 0, flags)
            entry = body + head + data
            while (len(entry) + 2) % 4:
                entry += b"\0"
            entries += _u16(len(entry) + 2) + entry
        stamp = a.code_stamp if a.map_stamp is None else a.map_stamp
        n = len(a.published)
        head = struct.pack("<HHHHIHH", 16, n, n, 0x200 if a.vsi else 0, stamp, 0, 0x8000)
        return head + entries + _u16(0)


RETAIN_FIELDS = (("D8", 64), ("D32", 68), ("TIME", 72), ("STR", 76), ("D16", 80), ("D64", 84))


def retain_layout(app):
    """{segment: (first index, count)} of the retained variables."""
    out = {}
    for seg in SEGMENTS:
        idx = sorted(i for name in app.retained for v in [app.vars[name]] if v.seg == seg
                     for i in range(v.index, v.index + v.count))
        if not idx:
            continue
        if idx != list(range(idx[0], idx[0] + len(idx))):
            raise CodeError("retained %s variables are not consecutive" % seg)
        out[seg] = (idx[0], len(idx))
    return out


def retain_section(app):
    layout = retain_layout(app)
    data = bytearray(100)
    for seg, at in RETAIN_FIELDS:
        first, count = layout.get(seg, (0, 0))
        struct.pack_into("<HH", data, at, count, first)
    sig = app.retain_sig
    if sig is None:
        caps = string_capacities(app)
        first, count = layout.get("STR", (0, 0))
        sig = zlib.crc32(bytes(data[64:88]) + bytes(caps[first - 1:first - 1 + count]) +
                         struct.pack("<II", *app.retain_ct)) or 1
    struct.pack_into("<III", data, 88, sig & 0xFFFFFFFF, app.retain_ct[1], app.retain_ct[0])
    return bytes(data)


def ctype_definitions(app):
    """(bytes, {type name: record offset}) of the complex-type definitions. Basic types named as
    members or elements get an elementary record of their own."""
    order = []
    for name in app.ctorder:
        kind, fields = app.ctypes[name]
        refs = [fields[0]] if kind == "array" else [t for _, t, _ in fields] if kind == "struct" else []
        for r in refs:
            if r not in app.ctypes and r.upper() in TYPES and r.upper() not in order:
                order.append(r.upper())
    order += app.ctorder
    recs = {}
    for name in order:
        if name in app.ctypes:
            recs[name] = app.ctypes[name]
        else:
            recs[name] = ("elementary", [name])

    def size(name):
        kind, fields = recs[name]
        base = len(name.encode("latin-1")) + 8
        if kind == "array":
            return base + 4 * len(fields[2])
        if kind == "struct":
            return base + sum(len(m.encode("latin-1")) + 8 for m, _, _ in fields)
        return base

    offsets, at = {}, 0
    for name in order:
        offsets[name] = at
        at += size(name)

    def ref(t):
        key = t if t in offsets else t.upper()
        if key not in offsets:
            raise CodeError("unknown complex type %s" % t)
        return offsets[key]

    out = b""
    for name in order:
        kind, fields = recs[name]
        head = name.encode("latin-1") + b"\0"
        if kind == "elementary":
            t = fields[0].upper()
            code = TYPES[t][0] if t in TYPES else int(_num(fields[0]))
            width = {"D8": 1, "D16": 2, "D32": 4, "D64": 8, "TIME": 4}.get(TYPES[t][1], 0) if t in TYPES else 0
            out += head + bytes([1]) + _u16(code) + _u32(width)
        elif kind == "array":
            elem, elemsize, dims = fields
            out += head + bytes([1 + len(dims)]) + _u16(ref(elem)) + _u32(elemsize)
            out += b"".join(_u32(d) for d in reversed(dims))
        else:
            first = offsets[name] + len(head) + 7
            out += head + bytes([5]) + _u16(len(fields)) + _u16(first) + _u16(0)
            for member, t, off in fields:
                out += member.encode("latin-1") + b"\0" + bytes([6]) + _u16(ref(t)) + _u32(off)
    return out, offsets


REGISTER_POSITIONS = {  # region: (first position, count)
    "IG": (0, 256), "QG": (256, 256), "S": (512, 256), "K": (768, 256), "AIG": (1024, 32),
    "AQG": (1056, 32), "I": (1344, 2048), "Q": (3392, 2048), "AI": (5440, 512), "AQ": (5952, 512),
}
TOKEN_CLASS = {"D8": 0, "D16": 1, "D32": 2, "D64": 3, "STR": 4, "TIME": 5}
VARLOC_COUNT = 6464


# --- static change events ---

def static_event(app, args):
    """.event NAME ID [RISE FALL]"""
    if len(args) not in (2, 4) or args[0] not in app.vars:
        raise CodeError("bad static event: %s" % " ".join(args))
    v = app.vars[args[0]]
    hyst = (args[2], args[3]) if len(args) == 4 else None
    if not hasattr(app, "events"):
        app.events = []
    app.events.append((v, int(_num(args[1])), hyst))


def _hyster_value(typ, text):
    """A hysteresis value in the variable's type, little-endian."""
    fmt = {"BOOL": "<B", "SINT": "<b", "USINT": "<B", "INT": "<h", "UINT": "<H", "DINT": "<i", "UDINT": "<I",
           "TIME": "<I", "REAL": "<f", "LINT": "<q", "ULINT": "<Q", "LREAL": "<d"}[typ]
    return struct.pack(fmt, float(text) if typ in ("REAL", "LREAL") else int(_num(text)))


def static_events_section(app):
    """Records: u8 type code, u8 flags (bit 7: a u32 complex-type offset follows), u16 index,
    u16 event id, u16 hysteresis size h, h bytes rise, h bytes fall; a type byte 0 ends them."""
    out = b""
    for v, ident, hyst in app.events:
        typ = v.typ.split("(")[0].upper()
        rise = fall = b""
        if hyst and typ != "STRING":
            rise, fall = _hyster_value(typ, hyst[0]), _hyster_value(typ, hyst[1])
        out += struct.pack("<BBHHH", TYPES[typ][0], 0, v.index, ident & 0xFFFF, len(rise)) + rise + fall
    return out + b"\0"


# --- links to other runtimes' event servers ---

LINK_FLAGS = {"next": 0x10, "prev": 0x20, "nostamp": 0x40}
BIND_KINDS = {"value": 1, "status": 2, "appstatus": 3, "time": 4, "date": 5}


def link_definition(app, args):
    """.link ADDRESS PORT [next|prev] [nostamp]"""
    if len(args) < 2 or any(f not in LINK_FLAGS for f in args[2:]):
        raise CodeError("bad link: %s" % " ".join(args))
    flags = 0
    for f in args[2:]:
        flags |= LINK_FLAGS[f]
    if not hasattr(app, "links"):
        app.links = []
    app.links.append((args[0], int(_num(args[1])), flags, []))


def bind_kind(text):
    """A bound variable's kind: a name, bitN (6 + (N + 1) x 16) or a number."""
    if text in BIND_KINDS:
        return BIND_KINDS[text]
    m = re.match(r"^bit([0-6])$", text)
    if m:
        return 6 + (int(m.group(1)) + 1) * 16
    return int(_num(text))


def bind_variable(app, args):
    """.bind NAME KIND [REMOTE]"""
    if not getattr(app, "links", None) or len(args) not in (2, 3) or args[0] not in app.vars:
        raise CodeError("bad bound variable: %s" % " ".join(args))
    kind = bind_kind(args[1])
    remote = int(_num(args[2])) if len(args) == 3 else 0
    app.links[-1][3].append((app.vars[args[0]], kind, remote))


def _link_variables(app):
    """Per link its variables ordered by remote number (status variables, remote 0, first)."""
    return [sorted(vs, key=lambda b: b[2]) for _, _, _, vs in app.links]


def link_definitions_section(app):
    """Records: u16 record size, u16 port, u16 flags, u16 first bound variable, u16 count, the
    address text with its NUL (padded to even); a size 0 ends the chain."""
    out, first = b"", 0
    for (address, port, flags, _), vs in zip(app.links, _link_variables(app)):
        text = address.encode("latin-1") + b"\0"
        if len(text) % 2:
            text += b"\0"
        out += struct.pack("<5H", 10 + len(text), port, flags, first, len(vs)) + text
        first += len(vs)
    return out + b"\0\0"


def bound_variables_section(app):
    """Records: u8 type code, u8 kind, u16 index, u16 remote number; a type byte 0 ends them."""
    out = b""
    for vs in _link_variables(app):
        for v, kind, remote in vs:
            out += struct.pack("<BBHH", TYPES[v.typ.split("(")[0].upper()][0], kind, v.index, remote)
    return out + b"\0"


def register_position(name):
    m = re.match(r"^([A-Za-z]+)(\d+)$", name.strip())
    if not m:
        raise CodeError("not a register: %s" % name)
    region, n = m.group(1).upper(), int(m.group(2))
    if region == "SR":
        if 1 <= n <= 192:
            return 1088 + n - 1
        if 193 <= n <= 256:
            return 1280 + n - 193
        raise CodeError("SR%d is not exchanged" % n)
    if region not in REGISTER_POSITIONS or not 1 <= n <= REGISTER_POSITIONS[region][1]:
        raise CodeError("%s is not exchanged" % name)
    return REGISTER_POSITIONS[region][0] + n - 1


def variable_token(app, text):
    """Token of NAME, NAME[k], NAME.BIT or `ctseg OFFSET`."""
    parts = text.split()
    if parts[0].lower() == "ctseg":
        return 0xC0000000 | 1 << 29 | int(_num(parts[1])) & 0xFFFFF
    bit = 0
    m = re.match(r"^(.*)\.(\d+)$", text.strip())
    if m:
        text, bit = m.group(1), int(m.group(2))
    name = re.sub(r"\[\d+\]$", "", text.strip())
    if name not in app.vars:
        raise CodeError("unknown variable %s" % name)
    v = app.vars[name]
    return 0xC0000000 | TOKEN_CLASS[v.seg] << 26 | (bit & 0x3F) << 20 | app.resolve(text) & 0xFFFFF


def _varloc(app):
    table = [0] * VARLOC_COUNT
    for position, token in app.registers:
        table[position] = token
    return struct.pack("<%dI" % VARLOC_COUNT, *table) + _u32(0) + b"\xff" * 4


def program_image(app):
    code = app.code()
    return struct.pack("<HH4sII", 0x004A, 0, b"XTI\0", len(code), 0) + code + _varloc(app)


def staging_data(app):
    return _u32(len(app.code())) + _varloc(app)


def string_capacities(app):
    """Maximum length of every STRING index from 1 up (a gap holds a STRING(1))."""
    caps = [1] * app.highest("STR")
    for v in app.order:
        if v.seg == "STR":
            for k in range(v.count):
                caps[v.index + k - 1] = v.strlen
    return caps


def _name16(name):
    raw = name.encode("latin-1")
    if len(raw) > 15:
        raise CodeError("name longer than 15 characters: %s" % name)
    return raw + b"\0" * (16 - len(raw))


# --- description parser ---

def parse(text):
    a = Application()
    prog = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw)
        if not line:
            continue
        try:
            if line.startswith(".") and not line.upper().startswith(".WORD"):
                prog = _directive(a, line, prog)
            else:
                if prog is None:
                    raise CodeError("instruction outside a program")
                prog.lines.append(_parse_instruction(line))
        except (CodeError, ValueError, KeyError, IndexError) as e:
            raise CodeError("line %d: %s" % (number, e))
    # Instructions are encoded now, so that a bad operand names its line.
    for p in a.programs:
        try:
            assemble_lines(p.lines, lambda t, program=False: a.resolve(t, program))
        except (ValueError, KeyError) as e:
            raise CodeError("program %s: %s" % (p.name, e))
    return a


def _directive(a, line, prog):
    parts = line.split(None, 1)
    d = parts[0].lower()
    rest = parts[1].strip() if len(parts) > 1 else ""
    args = rest.split()
    if d == ".app":
        a.name = rest
    elif d == ".period":
        a.period = int(_num(rest))
    elif d == ".paused":
        a.paused = True
    elif d == ".stamps":
        a.code_stamp, a.build_stamp, a.sfc_crc = (int(_num(x)) for x in args)
    elif d in (".info16", ".info20", ".info34"):
        setattr(a, d[1:], int(_num(rest)))
    elif d == ".options":
        a.options = int(_num(rest))
    elif d == ".ext":
        a.ext_version = int(_num(rest))
    elif d == ".extword":
        a.ext_words[int(_num(args[0]))] = int(_num(args[1]))
    elif d == ".password":
        a.ext_words[1] = int(_num(rest))
    elif d == ".heap":
        a.ext_words[18] = int(_num(rest)) & 0xFFFFFFFF
    elif d == ".slots":
        a.ext_words[19] = int(_num(rest))
    elif d == ".callstack":
        a.callstack = int(_num(rest))
    elif d == ".spare":
        a.spare = int(_num(rest))
    elif d == ".timers":
        a.timers = int(_num(rest))
    elif d == ".steps":
        a.steps = int(_num(rest))
    elif d == ".transitions":
        a.transitions = int(_num(rest))
    elif d == ".strbuf":
        a.strbuf = int(_num(rest))
    elif d == ".alloc":
        a.alloc[TYPES[args[0].upper()][1] if args[0].upper() in TYPES else "STR"] = int(_num(args[1]))
    elif d == ".first":
        a.first[TYPES[args[0].upper()][1]] = int(_num(args[1]))
    elif d == ".var":
        _var(a, rest)
    elif d == ".xv":
        a.xvs.append((args[0].upper(), args[1]))
    elif d == ".class":
        o = _options(args[1:], ("number",), ("needed",))
        number = int(_num(o["number"])) if "number" in o else len(a.classes) + 1
        a.classes.append((args[0], number, "needed" in o))
    elif d == ".instance":
        o = _options(args[2:], ("key",), ("std",))
        std = "std" in o
        key = int(_num(o["key"])) if "key" in o else len(a.instances) + 1
        cls = args[1]
        number = None
        for name, num, _ in a.classes:
            if name == cls:
                number = num
        if number is None:
            number = int(_num(cls))
        a.instances.append((args[0], number, std, key))
    elif d == ".instsize":
        a.instsize = int(_num(rest))
    elif d == ".function":
        a.functions.append(rest)
    elif d == ".task":
        a.tasks.append((args[0], args[1:]))
    elif d == ".ctseg":
        alloc = int(_num(args[0]))
        a.ctseg = (alloc, int(_num(args[1])) if len(args) > 1 else alloc)
    elif d == ".ctinit":
        a.ctinit.append((int(_num(args[0])), [int(_num(x)) & 0xFF for x in args[1:]]))
    elif d == ".publish":
        o = _options(args[1:], ("tag", "profile"))
        tag = int(_num(o["tag"])) if "tag" in o else 0
        profile = o.get("profile")
        if args[0] not in a.vars and args[0] not in a.ctvars:
            raise CodeError("unknown variable %s" % args[0])
        a.published.append((args[0], tag, profile))
    elif d == ".vsi":
        a.vsi = True
    elif d == ".mapstamp":
        a.map_stamp = int(_num(rest))
    elif d == ".retain":
        for name in args:
            if name not in a.vars:
                raise CodeError("unknown variable %s" % name)
            a.retained.append(name)
    elif d == ".retainsig":
        a.retain_sig = int(_num(rest))
    elif d == ".retainct":
        a.retain_ct = (int(_num(args[0])), int(_num(args[1])))
    elif d == ".ctype":
        kind = args[1].lower()
        if kind == "elementary":
            a.ctypes[args[0]] = ("elementary", [args[2]])
        elif kind == "array":
            dims = [int(_num(x)) for x in args[4:]]
            if not 1 <= len(dims) <= 3:
                raise CodeError("an array has 1 to 3 dimensions")
            a.ctypes[args[0]] = ("array", [args[2], int(_num(args[3])), dims])
        elif kind == "struct":
            members = []
            for m in args[2:]:
                mm = re.match(r"^(\w+):(\w+)@(\w+)$", m)
                if not mm:
                    raise CodeError("bad member %s" % m)
                members.append((mm.group(1), mm.group(2), int(_num(mm.group(3)))))
            a.ctypes[args[0]] = ("struct", members)
        else:
            raise CodeError("unknown complex type kind %s" % kind)
        a.ctorder.append(args[0])
    elif d == ".ctvar":
        a.ctvars[args[0]] = (args[1], int(_num(args[2].lstrip("@"))))
    elif d == ".event":
        static_event(a, args)
    elif d == ".link":
        link_definition(a, args)
    elif d == ".bind":
        bind_variable(a, args)
    elif d == ".register":
        parts = rest.split(None, 1)
        a.registers.append((register_position(parts[0]), variable_token(a, parts[1])))
    elif d in (".signal", ".vlist"):
        _list_directive(a, d, rest)
    elif d == ".string":
        _string(a, rest)
    elif d == ".recipe":
        _recipe_directive(a, rest)
    elif d.startswith(".mb"):
        _modbus_directive(a, d, rest)
    elif d in CAN_DIRECTIVES:
        _can_directive(a, d, args)
    elif d in DDK_DIRECTIVES:
        _ddk_directive(a, d, args)
    elif d in ASI_DIRECTIVES:
        _asi_directive(a, d, args)
    elif d == ".program":
        kind = int(_num(_options(args[1:], ("kind",)).get("kind", "0")))
        prog = Program(args[0], kind)
        a.programs.append(prog)
    else:
        raise CodeError("unknown directive %s" % d)
    return prog


# --- the Modbus section ---

EXT_MODBUS = 2
MB_SERVER, MB_REQUEST, MB_STATUS = 1, 2, 7
MB_FLAG_WORDS = {"reconnect": 0x01, "serial": 0x10, "local": 0x100}


def _mb_options(words, names):
    """{name: value} of the `name value` pairs among words; the rest in order."""
    opts, rest, k = {}, [], 0
    while k < len(words):
        if words[k] in names:
            opts[words[k]] = words[k + 1]
            k += 2
        else:
            rest.append(words[k])
            k += 1
    return opts, rest


def _modbus_directive(a, d, rest):
    """Modbus records, kept in the order of the description."""
    recs = a.__dict__.setdefault("modbus", [])
    if d == ".mbreserve":
        a.__dict__["modbus_reserve"] = int(_num(rest))
        return
    if d == ".mbserver":
        m = re.match(r'^(\S+)\s+(\S+)\s+("[^"]*"|\S+)(.*)$', rest)
        if not m:
            raise CodeError("bad Modbus server: %s" % rest)
        opts, words = _mb_options(m.group(4).split(), ("flags", "pause", "reopen"))
        flags = int(_num(opts.get("flags", "0")))
        for w in words:
            if w not in MB_FLAG_WORDS:
                raise CodeError("unknown Modbus server word %s" % w)
            flags |= MB_FLAG_WORDS[w]
        text = _unquote(m.group(3)) if m.group(3).startswith('"') else m.group(3).encode("latin-1")
        recs.append(("server", int(_num(m.group(1))), int(_num(m.group(2))), int(_num(opts.get("pause", "0"))),
                     flags, int(_num(opts.get("reopen", "0"))), text))
    elif d == ".mbrequest":
        opts, words = _mb_options(rest.split(), ("retry",))
        if len(words) != 11:
            raise CodeError("a Modbus request has 11 numbers")
        recs.append(("request", [int(_num(w)) & 0xFFFF for w in words], int(_num(opts.get("retry", "0")))))
    elif d == ".mbstatus":
        server, ident = rest.split()
        recs.append(("status", int(_num(server)), int(_num(ident))))
    elif d == ".mbmap":
        words = rest.split()
        if len(words) < 4:
            raise CodeError("bad Modbus mapping: %s" % rest)
        req, element, name, kind = words[:4]
        opts = _options(words[4:], ("format", "mask", "gain", "offset"))
        if name in a.ctvars:
            ctype, ct = a.ctvars[name]
            while ctype in a.ctypes and a.ctypes[ctype][0] == "elementary":
                ctype = a.ctypes[ctype][1][0]
            typ, index = TYPES[ctype.upper()][0], 0
        else:
            base = name.split("[")[0]
            if base not in a.vars:
                raise CodeError("unknown variable %s" % name)
            typ, index, ct = TYPES[a.vars[base].typ][0], a.resolve(name), None
        scale = None
        if "gain" in opts or "offset" in opts:
            scale = (float(opts.get("gain", "0")), float(opts.get("offset", "0")))
        recs.append(("map", int(_num(req)), int(_num(element)), int(_num(opts.get("format", "1"))),
                     int(_num(opts.get("mask", "0xFFFF"))), typ, index, int(_num(kind)), ct, scale))
    else:
        raise CodeError("unknown directive %s" % d)


def _mb_record(kind, body):
    return _u16(4 + len(body)) + _u16(kind) + body


def modbus_section(app):
    """u32 reserved block size, four unused bytes, the records (u16 size, u16 kind, fields),
    u16 0. Servers: id, port, pause, flags, reopen delay, NUL-terminated text (even length);
    requests: id, server, unit, mode, period, function, address, count, tries, time-out, data
    size, retry interval; status items: server, unit; mappings (kind 3 plain, 4 with a
    complex-type offset, 5 scaled, 6 both): request, element, format, mask, type, index, item
    kind, [u32 offset, [f32 gain, f32 offset]]."""
    out = _u32(getattr(app, "modbus_reserve", 0)) + b"\0" * 4
    for rec in app.modbus:
        if rec[0] == "server":
            _, ident, port, pause, flags, reopen, text = rec
            body = struct.pack("<5H", ident, port, pause, flags, reopen) + text + b"\0"
            if len(body) % 2:
                body += b"\0"
            out += _mb_record(MB_SERVER, body)
        elif rec[0] == "request":
            out += _mb_record(MB_REQUEST, struct.pack("<12H", *(rec[1] + [rec[2]])))
        elif rec[0] == "status":
            out += _mb_record(MB_STATUS, struct.pack("<2H", rec[1], rec[2]))
        else:
            _, req, element, fmt, mask, typ, index, kind, ct, scale = rec
            body = struct.pack("<7H", req, element, fmt, mask, typ, index, kind)
            rkind = 3
            if ct is not None or scale is not None:
                body += _u32(ct or 0)
                rkind = 4
            if scale is not None:
                body += struct.pack("<ff", *scale)
                rkind = 6 if ct is not None else 5
            out += _mb_record(rkind, body)
    return out + _u16(0)


# --- signals and variable lists ---

EXT_VLISTS, EXT_SIGNALS = 14, 16


def _list_directive(a, d, rest):
    """A signal's points or a variable list's entries, kept until the code is written."""
    head, _, body = rest.partition(" ")
    n = int(_num(head))
    if d == ".signal" and body.strip().startswith("@"):
        a.__dict__.setdefault("signals", {})[n] = int(_num(body.strip()[1:]))
        return
    if d == ".signal":
        points = []
        for pair in filter(None, (x.strip() for x in body.split(","))):
            t, v = pair.split()
            points.append((int(_time(t)) if t.upper().startswith("T#") else int(_num(t)), float(v)))
        a.__dict__.setdefault("signals", {})[n] = points
        return
    items = body.split()
    if len(items) == 1 and items[0].startswith("@"):
        a.__dict__.setdefault("vlists", {})[n] = int(_num(items[0][1:]))
        return
    entries = []
    for item in items:
        if item.startswith("#"):
            entries.append(tuple(int(_num(x)) for x in item[1:].split(":")))
        elif item in a.ctvars:
            ctype, offset = a.ctvars[item]
            while ctype in a.ctypes and a.ctypes[ctype][0] == "elementary":
                ctype = a.ctypes[ctype][1][0]
            entries.append((TYPES[ctype][0], 0, offset))
        else:
            v = a.vars[item.split("[")[0]]
            entries.append((TYPES[v.typ][0], a.resolve(item), 0))
    a.__dict__.setdefault("vlists", {})[n] = entries


def _list_sections(writer):
    """Extension words of the signal and variable-list sections: u16 0, u16 count, a u32 code
    offset per item; a signal is a u32 point count and {u32 ms, f32 value} per point; a list a
    u16 count and {u16 type, u16 index, u32 complex-type offset} per variable."""
    a = writer.app
    words = {}
    for word, table, number_from in ((EXT_SIGNALS, getattr(a, "signals", {}), 1),
                                     (EXT_VLISTS, getattr(a, "vlists", {}), 0)):
        if not table:
            continue
        count = max(table) + 1 - number_from
        offsets = [0] * count
        for n, item in sorted(table.items()):
            if isinstance(item, int):
                offsets[n - number_from] = item
            elif word == EXT_SIGNALS:
                offsets[n - number_from] = writer.put(
                    _u32(len(item)) + b"".join(struct.pack("<If", t, v) for t, v in item))
            else:
                offsets[n - number_from] = writer.put(
                    _u16(len(item)) + b"".join(struct.pack("<HHI", t, i, o) for t, i, o in item))
        words[word] = writer.put(_u16(0) + _u16(count) + b"".join(_u32(o) for o in offsets))
    return words


# --- CAN ports ---

EXT_CANDEF = 17
CAN_DIRECTIVES = (".canport", ".canrcv", ".cansnd", ".cansig", ".canplaces", ".canversion")
CAN_KINDS = {"rbytes": 0x01, "sbytes": 0x02, "rbits": 0x11, "sbits": 0x12, "r19": 0x21, "s19": 0x22,
             "errors": 0x81, "busoff": 0x82, "received": 0x83, "portreceived": 0x84, "request": 0x85,
             "status": 0x86, "spcout": 0x87, "length": 0x88}


def _options(args, keys=None, flags=()):
    """KEY VALUE pairs and bare flags after a directive's positional arguments, which are not
    searched: a name there may be a keyword's word. `keys` None takes any key."""
    opts, i = {}, 0
    while i < len(args):
        if args[i] in flags:
            opts[args[i]] = True
            i += 1
        elif keys is not None and args[i] not in keys:
            raise CodeError("unknown option %s" % args[i])
        elif i + 1 >= len(args):
            raise CodeError("option %s without its value" % args[i])
        else:
            opts[args[i]] = args[i + 1]
            i += 2
    return opts


def _can_id(text, opts):
    ident = int(_num(text))
    if "eff" in opts:
        ident |= 0x80000000
    if "rtr" in opts:
        ident |= 0x40000000
    return ident


def _can_directive(a, d, args):
    """The CAN definition: ports, receive and send messages (named for the signals), signals."""
    can = a.__dict__.setdefault("can", {"ports": [], "msgs": [], "sigs": [], "places": 0, "version": 2})
    if d == ".canplaces":
        can["places"] = int(_num(args[0]))
    elif d == ".canversion":
        can["version"] = int(_num(args[0]))
    elif d == ".canport":
        o = _options(args[1:])
        can["ports"].append((args[0], int(_num(o.get("mode", "0"))), int(_num(o.get("word12", "0"))),
                             int(_num(o.get("options", "0")))))
    elif d in (".canrcv", ".cansnd"):
        # .canrcv LABEL PORT ID LEN [eff] [rtr] [data B,...]
        # .cansnd LABEL PORT ID LEN MODE [period MS] [cycle MS] [eff] [rtr] [mark] [data B,...]
        send = d == ".cansnd"
        fixed = 5 if send else 4
        o = _options(args[fixed:], flags=("eff", "rtr", "mark"))
        names = [p[0] for p in can["ports"]]
        port = names.index(args[1]) if args[1] in names else int(_num(args[1]))
        data = [int(_num(x)) & 0xFF for x in o["data"].split(",")] if "data" in o else None
        flags = (int(_num(args[4])) & 0x0F if send else 0) | (0x40 if "mark" in o else 0)
        can["msgs"].append(dict(label=args[0], send=send, port=port, id=_can_id(args[2], o),
                                len=int(_num(args[3])), flags=flags, data=data,
                                period=int(_num(o.get("period", "0"))), cycle=int(_num(o.get("cycle", "0")))))
    elif d == ".cansig":
        # .cansig LABEL KIND START VAR [mask M] [len L] [cantype T] [msb] [scale GAIN OFFSET]
        # VAR: a variable name (name[k] an element) or ct:TYPE:OFFSET in the complex-type segment.
        rest = list(args[4:])
        scale = (1.0, 0.0)
        if "scale" in rest:
            k = rest.index("scale")
            scale = (float(rest[k + 1]), float(rest[k + 2]))
            del rest[k:k + 3]
        o = _options(rest, flags=("msb",))
        can["sigs"].append(dict(label=args[0], kind=CAN_KINDS.get(args[1], None) or int(_num(args[1])),
                                start=int(_num(args[2])), var=args[3], mask=int(_num(o.get("mask", "0"))),
                                len=int(_num(o.get("len", "1"))), cantype=o.get("cantype"),
                                msb="msb" in o, scale=scale))


def _can_section(writer):
    """Extension word 17: the CAN definition, its offsets from the start of the code."""
    a = writer.app
    can = getattr(a, "can", None)
    if not can:
        return {}
    ports = can["ports"]
    by_dir = {False: [], True: []}
    for send in (False, True):
        for p in range(len(ports)):
            by_dir[send] += [m for m in can["msgs"] if m["send"] == send and m["port"] == p]
        by_dir[send] += [m for m in can["msgs"] if m["send"] == send and m["port"] >= len(ports)]
    index = {}
    for send, msgs in by_dir.items():
        for k, m in enumerate(msgs):
            index[m["label"]] = (send, k)
    port_data = b""
    for p, (name, mode, word12, options) in enumerate(ports):
        rec = bytearray(80)
        struct.pack_into("<HHHHHHH", rec, 0, 0, sum(1 for m in by_dir[False] if m["port"] == p),
                         sum(1 for m in by_dir[True] if m["port"] == p), 0, 0, mode, word12)
        struct.pack_into("<H", rec, 14, options)
        raw = name.encode("latin-1")[:63]
        rec[16:16 + len(raw)] = raw
        port_data += bytes(rec)

    def message(m):
        flags = m["flags"] | (0x80 if m["data"] is not None else 0)
        out = struct.pack("<IIIHBB", m["id"] & 0xFFFFFFFF, m["period"], m["cycle"], m["port"], m["len"], flags)
        if m["data"] is not None:
            out += bytes(m["data"][:8]).ljust(8, b"\0")
        return out

    sig_data, scale_data = b"", b""
    for g in can["sigs"]:
        send, k = index[g["label"]]
        var = g["var"]
        if var.startswith("ct:"):
            _, typ, off = var.split(":")
            vtype, vindex, ctoff = TYPES[typ.upper()][0], 0, int(_num(off))
        else:
            vtype, vindex, ctoff = TYPES[a.vars[var.split("[")[0]].typ][0], a.resolve(var), 0
        ctype = TYPES[g["cantype"].upper()][0] if g["cantype"] else vtype
        sig_data += struct.pack("<HBBBBBBBBHI", k, g["start"], g["kind"], g["mask"], g["len"], ctype,
                                1 if g["msb"] else 0, 1 if send else 0, vtype, vindex, ctoff)
        scale_data += struct.pack("<ff", *g["scale"])
    at_ports = writer.put(port_data)
    at_rcv = writer.put(b"".join(message(m) for m in by_dir[False]))
    at_snd = writer.put(b"".join(message(m) for m in by_dir[True]))
    at_sig = writer.put(sig_data)
    at_scale = writer.put(scale_data) if can["version"] >= 2 else 0
    head = struct.pack("<6H5I", can["version"], len(ports), len(by_dir[False]), len(by_dir[True]),
                       len(can["sigs"]), can["places"], at_ports, at_rcv, at_snd, at_sig, at_scale)
    return {EXT_CANDEF: writer.put(head)}


# --- bus drivers ---

EXT_BUSDRV = 7
DDK_DIRECTIVES = (".driver", ".ddkconfig", ".ddkbus", ".ddkdevice", ".ddkvar")
DDK_VAR_KINDS = {"int": 0, "uint": 1, "real": 2, "string": 3}
DDK_DIRS = {"in": 0, "out": 1, "both": 2}


def _ddk_directive(a, d, args):
    """A bus driver and the nodes of its list, in order."""
    drivers = a.__dict__.setdefault("drivers", [])
    if d == ".driver":
        drivers.append((args[0], []))
        return
    if not drivers:
        raise CodeError("%s before .driver" % d)
    nodes = drivers[-1][1]
    if d == ".ddkconfig":
        rec = bytearray(16)
        struct.pack_into("<HHH", rec, 0, 16, 1, int(_num(args[0])) if args else 0)
    elif d == ".ddkbus":
        # .ddkbus AREA SIZE [mode M] [lock]
        rec = bytearray(8 + 72)
        struct.pack_into("<HH", rec, 0, len(rec), 2)
        name = args[0].encode("latin-1")[:63]
        rec[8:8 + len(name)] = name
        o = _options(args[2:], ("mode",), ("lock",))
        struct.pack_into("<IBB", rec, 8 + 64, int(_num(args[1])), int(_num(o.get("mode", "0"))), 1 if "lock" in o else 0)
    elif d == ".ddkdevice":
        rec = bytearray(8)
        struct.pack_into("<HH", rec, 0, 8, 3)
    else:
        # .ddkvar VAR OFFSET LENGTH int|uint|real|string in|out|both  (VAR: a name or ct:TYPE:OFFSET)
        var = args[0]
        if var.startswith("ct:"):
            _, typ, off = var.split(":")
            vtype, vindex, ct = TYPES[typ.upper()][0], 0, int(_num(off))
        else:
            vtype, vindex, ct = TYPES[a.vars[var.split("[")[0]].typ][0], a.resolve(var), 0
        rec = bytearray(24)
        struct.pack_into("<HHHHHHI", rec, 0, 24, 4, 0, 0, vtype, vindex, ct)
        struct.pack_into("<IHBB", rec, 16, int(_num(args[1])), int(_num(args[2])), DDK_VAR_KINDS[args[3]],
                         DDK_DIRS[args[4]])
    nodes.append(bytes(rec))


def _ddk_section(writer):
    """Extension word 7: {u32 node list offset, name[16]} per driver, ended by an offset of 0; a
    node list is its records ended by a record length of 0."""
    drivers = getattr(writer.app, "drivers", None)
    if not drivers:
        return {}
    lists = [writer.put(b"".join(nodes) + _u16(0)) for _, nodes in drivers]
    table = b"".join(_u32(at) + _name16(name) for at, (name, _) in zip(lists, drivers))
    return {EXT_BUSDRV: writer.put(table + bytes(20))}


# --- AS-i ---

EXT_ASI = 3
ASI_DIRECTIVES = (".asi", ".asimaster", ".asiitem")
ASI_ITEM_FLAGS = {"out": 0x02, "list": 0x04, "flag": 0x08, "not": 0x10}


def _asi_directive(a, d, args):
    asi = a.__dict__.setdefault("asi", {"caps": None, "flags": 0, "word5": 0, "masters": 0, "items": []})
    if d == ".asi":
        # .asi MASTERCAP ITEMCAP [apply] [word5 W]
        asi["caps"] = (int(_num(args[0])), int(_num(args[1])))
        o = _options(args[2:], ("word5",), ("apply",))
        asi["flags"] = 1 if "apply" in o else 0
        asi["word5"] = int(_num(o.get("word5", "0")))
    elif d == ".asimaster":
        asi["masters"] += 1
    else:
        # .asiitem VAR MASTER SLAVE SELECTOR [out] [list] [flag] [not]
        # VAR: a variable (name[k] an element), ct:TYPE:OFFSET or xv:N (external variable N)
        var = args[0]
        if var.startswith("ct:"):
            _, typ, off = var.split(":")
            typ, index, ct = TYPES[typ.upper()][0], 0, int(_num(off))
        elif var.startswith("xv:"):
            n = int(_num(var[3:]))
            typ, index, ct = TYPES[a.xvs[n - 1][0]][0] | 0x80, n, None
        else:
            typ, index, ct = TYPES[a.vars[var.split("[")[0]].typ][0], a.resolve(var), None
        flags = sum(v for k, v in ASI_ITEM_FLAGS.items() if k in args[4:]) | (0x80 if ct is not None else 0)
        asi["items"].append(struct.pack("<HHBBBB", typ, index, int(_num(args[1])), int(_num(args[2])),
                                        int(_num(args[3])), flags) + (_u32(ct) if ct is not None else b""))


def _asi_section(writer):
    """Extension word 3: u16 masters, items, master capacity, item capacity, flags, word 5; 192
    bytes per master; the item definitions (8 bytes, 12 with a complex-type offset)."""
    asi = getattr(writer.app, "asi", None)
    if not asi:
        return {}
    caps = asi["caps"] or (asi["masters"], len(asi["items"]))
    head = struct.pack("<6H", asi["masters"], len(asi["items"]), caps[0], caps[1], asi["flags"], asi["word5"])
    return {EXT_ASI: writer.put(head + bytes(192 * asi["masters"]) + b"".join(asi["items"]))}


# --- recipes ---

EXT_RECIPES = 13
RECIPE_FORMS = {1: "B", 2: "i", 3: "f", 4: "I", 10: "b", 11: "h", 12: "q", 13: "d", 14: "B", 15: "H", 16: "I",
                17: "Q"}


def _recipe_directive(a, rest):
    """.recipe RCP TARGET v0, v1, ...: one variable of recipe RCP (from 0) and its value in each
    column. TARGET names a variable (NAME or NAME[k]) or a complex-type variable, or is
    #type:index:offset (0x80 added to the type for an external variable)."""
    head = rest.split(None, 2)
    if len(head) < 2:
        raise CodeError("bad recipe: %s" % rest)
    rcp, target = int(_num(head[0])), head[1]
    values = _split(head[2]) if len(head) > 2 else []
    if target.startswith("#"):
        typ, index, offset = (int(_num(x)) for x in target[1:].split(":"))
    elif target in a.ctvars:
        ctype, offset = a.ctvars[target]
        while ctype in a.ctypes and a.ctypes[ctype][0] == "elementary":
            ctype = a.ctypes[ctype][1][0]
        typ, index = TYPES[ctype][0], 0
    else:
        typ, index, offset = TYPES[a.vars[target.split("[")[0]].typ][0], a.resolve(target), 0
    a.__dict__.setdefault("recipes", {}).setdefault(rcp, []).append((typ, index, offset, values))


def _recipe_value(typ, text):
    if typ == 5:
        t = _unquote(text)
        return bytes([len(t)]) + t
    form = RECIPE_FORMS.get(typ)
    if form is None:
        return b""
    if typ in (3, 13):
        return struct.pack("<" + form, float(_num(text)))
    return struct.pack("<" + form, int(_num(text)))


def _recipe_section(writer):
    """Extension word 13: u16 0, u16 count, a u32 code offset per recipe; a recipe is u16
    variables, u16 columns and a u32 offset per variable entry; an entry is u16 type, u16 index,
    u32 complex-type offset and the column values (counted texts for STRING)."""
    recipes = getattr(writer.app, "recipes", {})
    if not recipes:
        return {}
    offsets = [0] * (max(recipes) + 1)
    for n, entries in sorted(recipes.items()):
        columns = max(len(e[3]) for e in entries)
        at = [writer.put(_u16(t) + _u16(i) + _u32(o) + b"".join(_recipe_value(t & 0x7F, v) for v in vals))
              for t, i, o, vals in entries]
        offsets[n] = writer.put(_u16(len(entries)) + _u16(columns) + b"".join(_u32(x) for x in at))
    return {EXT_RECIPES: writer.put(_u16(0) + _u16(len(offsets)) + b"".join(_u32(x) for x in offsets))}


def _var(a, rest):
    m = re.match(r"^(\w+(?:\(\d+\))?)\s+(\w+)(?:\[(\d+)\])?(?:\s+@(\d+))?(?:\s*=\s*(.+))?$", rest)
    if not m:
        raise CodeError("bad variable: %s" % rest)
    typ, name, count, index, value = m.groups()
    typ = typ.upper()
    strlen = 0
    sm = re.match(r"^STRING\((\d+)\)$", typ)
    if sm:
        typ, strlen = "STRING", int(sm.group(1))
        if not 1 <= strlen <= 255:
            raise CodeError("STRING length 1..255")
    elif typ == "STRING":
        strlen = 80
    if typ not in TYPES:
        raise CodeError("unknown type %s" % typ)
    v = a.declare(typ, name, int(count) if count else 1, int(index) if index else None, strlen)
    if value is None:
        return
    value = value.strip()
    if value.startswith("["):
        values = _split(value[1:-1])
    else:
        values = [value]
    for k, val in enumerate(values):
        if k >= v.count:
            raise CodeError("more initial values than elements")
        if v.seg == "STR":
            val = _unquote(val)
        elif v.typ in ("REAL", "LREAL"):
            val = float(_num(val))
        else:
            val = _num(val)
        a.inits[v.seg].append(a._init_entry(v, k, val))


def _string(a, rest):
    m = re.match(r'^(\w+)\s+(\w+)\s+(".*")$', rest)
    if not m:
        raise CodeError("bad string: %s" % rest)
    table, ident = int(_num(m.group(1))), int(_num(m.group(2)))
    text = _unquote(m.group(3))
    if table < 1 or len(text) > 255:
        raise CodeError("string tables count from 1, texts hold up to 255 characters")
    a.strings.setdefault(table, {})[ident] = text


def build(text):
    return parse(text).code()


def symbol_lines(app):
    """NAME SEGMENT INDEX per line: variables (D8 D16 D32 D64 TIME STR), programs (PRG),
    block instances (FB), custom functions (FN) and external variables (XV)."""
    out = ["%s %s %d" % (v.name, v.seg, v.index) for v in app.order]
    out += ["%s PRG %d" % (p.name, k + 1) for k, p in enumerate(app.programs)]
    out += ["%s FB %d" % (n, k + 1) for k, (n, _, _, _) in enumerate(app.instances)]
    out += ["%s FN %d" % (n, k + 1) for k, n in enumerate(app.functions)]
    out += ["%s XV %d" % (v, k + 1) for k, (_, v) in enumerate(app.xvs)]
    return "\n".join(out) + "\n"


# --- reading a code back (the info command) ---

def info(code):
    hdr = struct.unpack_from("<17I", code, 0)
    out = ["format %#x, signature at %d, code stamp %d" % (hdr[0], hdr[1], hdr[15])]
    names = ("", "signature", "application", "custom functions", "classes", "tasks", "external variables",
             "instances", "sizing", "initial values", "extension", "I/O definition", "program header", "",
             "program table", "", "variable map")
    for k, n in enumerate(names):
        if n and k != 15:
            out.append("  %2d %-18s %s" % (k, n, hdr[k] if hdr[k] else "-"))
    ai = hdr[2]
    out.append("application %r period %d" % (code[ai:ai + 16].split(b"\0")[0].decode("latin-1"),
                                                struct.unpack_from("<I", code, ai + 24)[0]))
    nprog = struct.unpack_from("<H", code, hdr[12])[0]
    out.append("programs %d, call stack %d" % (nprog, struct.unpack_from("<H", code, hdr[12] + 2)[0]))
    return "\n".join(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("source")
    b.add_argument("-o", "--output", default="t5.cod")
    b.add_argument("--symbols", help="also write NAME SEGMENT INDEX lines of the variables, programs, "
                                      "instances and functions")
    i = sub.add_parser("info")
    i.add_argument("file")
    im = sub.add_parser("image")
    im.add_argument("source")
    im.add_argument("-o", "--output", default="prog.pgm")
    im.add_argument("--staging", action="store_true", help="the staged data of an on-line change")
    s = sub.add_parser("asm")
    s.add_argument("text")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "build":
            with open(args.source) as f:
                app = parse(f.read())
            code = app.code()
            with open(args.output, "wb") as f:
                f.write(code)
            if args.symbols:
                with open(args.symbols, "w") as f:
                    f.write(symbol_lines(app))
        elif args.cmd == "image":
            with open(args.source) as f:
                app = parse(f.read())
            with open(args.output, "wb") as f:
                f.write(staging_data(app) if args.staging else program_image(app))
        elif args.cmd == "info":
            with open(args.file, "rb") as f:
                print(info(f.read()))
        else:
            print(" ".join("%d" % w for w in assemble(args.text.replace("\\n", "\n"))))
    except (CodeError, OSError, ValueError) as e:
        print("ieccode: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
