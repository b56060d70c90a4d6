#!/usr/bin/env python3
"""Ladder assembler and disassembler: a readable text form of the controller's ladder program,
the stream of little-endian 16-bit words that the interpreter walks.

Usable as a module and from the command line:

    ladasm.py asm FILE.lad [-o ladder.pgm] [--raw] [--no-trailer]
    ladasm.py dis FILE [--raw] [--refs 16|32]   (FILE: ladder.pgm or the bare image an upload writes)

    assemble(text, no_trailer=False) -> image bytes
    disassemble(image, refs=None) -> text
    pgm_bytes(image) / write_pgm(path, image) / read_pgm(path) -> image
    reference(name, refs=32) -> reference value; ref_name(ref) -> name; bit_offset(ref)

Text form
---------
One instruction per line: a mnemonic and its operands separated by commas. ";" starts a
comment. "name:" in front of a line (or alone on one) defines a label at that word.

Operands:
    R1  M17  SR5  ESR3  I1  ET100  EM4 ...   register: word n = first + (n-1)*16,
                                             bit n = first + n - 1 (regions below)
    R1.3                                     bit 3 (1..16) of a word register
    SR193 .. SR448                           the same registers as ESR1 .. ESR256
    @0x8000                                  a reference value written as it is
    #123  #0x10  #-5  #1.5                   literal (REAL only for doubleword immediates)
    loop                                     label (jumps, calls and skips), or #offset
    "text\\x00"                               inline text (\\\\ \\" \\n \\r \\t \\0 \\xHH)
    [a, b]                                   header of the typed forms of MOVB and the
                                             table moves, written after the mnemonic

Regions (first reference, size): IG 0x400 256 bits, QG 0x500 256 bits, S 0x600 256 bits,
K 0x700 256 bits, AIG 0x800 32 words, AQG 0xA00 32 words, SR 0xC00 192 words, F 0x1800 128
words, I 0x2000 2048 bits, Q 0x2800, T 0x3000, M 0x3800 2048 bits each, AI 0x4000 512 words,
AQ 0x6000 512 words, R 0x8000 50240 words, ET 0x10008000 16384 bits, EM 0x1001C000 16384
bits, ESR 0x10030000 256 words.

Directives:
    .refs 32 | .refs 16     reference mode of the whole program, before the first
                            instruction (default 32)
    .features N             editor-feature word of the trailer; bit 15 is added for
                            .refs 16 (default 0)
    .features none          no feature trailer: the image ends in the word 0xFFFF
    .features raw           nothing at all appended after the last word written
    .word 9, 0x8000, -1     raw words
    .byte 1, 2              raw bytes (only at the end: instructions start on words)

Operand kinds in the table:
    b   bit reference, never escaped: one word with .refs 16, two (low first) with .refs 32
    r   word, byte or bit reference that takes escapes: with .refs 16 one word, or 1776 n
        (reference 0x10000 + n) or 1777 n (0x20000 + n); with .refs 32 two words
    v   value: #0..#1023 is the value itself, a register gives its word; encoded as r
    n   number in the reference encoding (#0 and up)
    k   immediate word            d   immediate doubleword (integer or REAL)
    j   label, signed 16-bit offset from the word after the instruction
    J   label, signed 32-bit offset (two words)
    s   label ahead, or unsigned count of words skipped (16 bits)
    t   inline text: a length word before the reference, the bytes after it, padded to a word
    f   format text: 20 bytes, NUL-filled
    w   value as v but never escaped: a 16-bit reference 1776 or 1777 is that register
    W   as w, with #1024 still a value (registers start above it)
    m   value of one word with .refs 32 (#0..#1023 or a register up to 0xFFFF); v with .refs 16
    c   one word in both modes: the reference itself, no escape, no window
    R   reference in two words, low first, in both modes
    e   doubleword in two words in both modes, written #number or as a register
    o   label, signed 32-bit offset from the word after this operand (not the instruction)
    x   reference in the one-word encoding with escapes, in both modes (flow correction)
    N   file name field: "text" inline (a u32 word count, then the NUL-terminated text padded
        to a word), R40 a register holding the text (the reference itself as the u32 count,
        1024 and up), *R30 a string register (a u32 0, then its 32-bit reference)
    *   any number of immediate words (layouts that belong to a service; disassembled as the
        words the service reads)

    mnemonic  opcode  operands      mnemonic  opcode  operands
    CS        >=1024  one word (short contact: the bit reference itself)
    END       9       -             NOT       32      -
    CON       31      b             PFON      33      -
    PFOFF     34      -             OR        35      -
    AND       36      -             OUT       38      b
    OUTPT     50      b             OUTNT     51      b
    SET       52      b             RST       53      b
    OUTN      54      b             POP       55      -
    REPUSH    56      -             ANDN      60      -
    ORN       61      -             NAND      62      -
    NOR       63      -             BOR       64      -
    BAND      65      -             JMPF      68      J
    CALLF     69      J             SKIPOFF   70      s
    JMP       71      j             CALL      73      j
    RET       74      -             LDDI      75      r  (DINT loaded as INT)
    LDRD      76      r  (REAL as DINT)             LDRI      77      r  (REAL as INT)
    LDDR      78      r  (DINT as REAL)             LDIR      79      r  (INT as REAL)
    LD        80      r             LDK       81      k
    ST        82      r             LDD       83      r
    LDKD      84      d             STD       85      r
    LDKSX     86      k             LDSX      87      r
    NETPUT    88      r v b k [b]   (the trigger bit follows when the count has bit 15)
    NETGET    89      r v b k       MOV       90      r r
    MOVB      91      r r k, or [mode, x] then r r k for modes 1-4, nothing otherwise
    MOVK      92      r k           FILL      93      r r k
    FILLK     94      r k k         MOVD      95      r r
    MOVKD     96      r d
    TBLRD     97      r r k, or [type, flags] then the typed operands (below)
    TBLWR     98      r r k, or [type, flags] ...
    TBLCP     99      r r k, or [type, flags] ...
    ANDW 100  ORW 101  XORW 102  NOTW 103  ANDDW 104  ORDW 105  XORDW 106  NOTDW 107
    DEG2RAD 108  RAD2DEG 109  SHLW 110  SHRW 111  ROLW 112  RORW 113
    SHLDW 114  SHRDW 115  ROLDW 116  RORDW 117                  (all -)
    MSHIFT    118     k r n v r r r (type, start, length, count, direction, out, fill)
    MROT      119     k r n v r     (type, start, length, count, direction)
    ADDI 120  SUBI 121  MULI 122  DIVI 123  ADDD 124  SUBD 125  MULD 126  DIVD 127
    ADDR 128  SUBR 129  MULR 130  DIVR 131  ABSI 140  MODI 141  SQRTI 142  ABSD 143
    MODD 144  SQRTD 145  ABSR 146  MODR 147  SQRTR 148  POWR 149  LOGR 150  EXPR 151
    LNR 152  SINR 153  COSR 154  TANR 155  ASINR 156  ACOSR 157  ATANR 158   (all -)
    EQI 160  NEI 161  LTI 162  GTI 163  LEI 164  GEI 165  EQD 166  NED 167  LTD 168
    GTD 169  LED 170  GED 171  EQR 172  NER 173  LTR 174  GTR 175  LER 176  GER 177 (all -)
    STREQ     178     k r r         STREQT    179     t r "text"  (length from the text)
    STRCPY    182     k r r         STRCPYT   183     t r "text"
    STR2NUM   184     r r k         NUM2STR   187     r r k k k f
    STRLEN    188     r r
    SCREEN_SELECT 39  SCREEN_TEST 40  SCREEN_REQUEST 48                        (all k)
    ALARM_LIST 41     k k k b b b b b b (count, base, option, list, stamps, next, previous,
                      clear, acknowledge)
    PORT_OPEN 132     k k k k (port and mode, or header 0x4000/0x6000 and what follows)
    PORT_SEND 133     k v r r (port, count, buffer, progress)      PORT_RECEIVE 134  k v r r
    PORT_CLOSE 135    k       PORT_MODEM 136  *       PORT_MODBUS 137  *
    RANGE_I 192  RANGE_D 193  RANGE_R 194                                       (all -)
    HEARTBEAT_PUT 216 b w k   HEARTBEAT_GET 217 b w k (control register, node, interval)
    CLOCK_SET 230     r       NODE_ID_SET 544  W
    Timers: [reset] first register, preset; the register-preset form (even opcode) r r, the
    _IMM form (next opcode) r k, the 32-bit TMR32_ forms r d; the RET kinds put r in front.
    TMR_ON_1MS 476  TMR_ON_1MS_IMM 477  TMR_ON_10MS 204  TMR_ON_10MS_IMM 205
    TMR_ON_100MS 208  TMR_ON_100MS_IMM 209  TMR_ON_1S 460  TMR_ON_1S_IMM 461
    TMR_OFF_1MS 478  TMR_OFF_1MS_IMM 479  TMR_OFF_10MS 206  TMR_OFF_10MS_IMM 207
    TMR_OFF_100MS 210  TMR_OFF_100MS_IMM 211  TMR_OFF_1S 462  TMR_OFF_1S_IMM 463
    TMR_RET_1MS 474  TMR_RET_1MS_IMM 475  TMR_RET_10MS 212  TMR_RET_10MS_IMM 213
    TMR_RET_100MS 214  TMR_RET_100MS_IMM 215  TMR_RET_1S 458  TMR_RET_1S_IMM 459
    TMR32_ON_1MS 468  TMR32_ON_1MS_IMM 469  TMR32_ON_10MS 484  TMR32_ON_10MS_IMM 485
    TMR32_ON_100MS 500  TMR32_ON_100MS_IMM 501  TMR32_ON_1S 452  TMR32_ON_1S_IMM 453
    TMR32_OFF_1MS 470  TMR32_OFF_1MS_IMM 471  TMR32_OFF_10MS 486  TMR32_OFF_10MS_IMM 487
    TMR32_OFF_100MS 502  TMR32_OFF_100MS_IMM 503  TMR32_OFF_1S 454  TMR32_OFF_1S_IMM 455
    TMR32_RET_1MS 466  TMR32_RET_1MS_IMM 467  TMR32_RET_10MS 482  TMR32_RET_10MS_IMM 483
    TMR32_RET_100MS 498  TMR32_RET_100MS_IMM 499  TMR32_RET_1S 450  TMR32_RET_1S_IMM 451
    CNT_UP 200  r r r         CNT_UP_IMM 201  r r k   (count input reset or load bit, first
    CNT_DN 202  r r r         CNT_DN_IMM 203  r r k    register, preset)
    CNT32 199   k r r d for an odd sub-code, k r r r [k] for an even one: the word after the
                register preset is not read by the controller and defaults to #0
    LD_BYTE 195  ST_BYTE 196                                                    (both r)
    MUL_B 260  DIV_B 261  MUL_UI 262  DIV_UI 263  MUL_UD 264  DIV_UD 265  ADD_SI 266
    SUB_SI 267  MUL_SI 268  DIV_SI 269  SHL_B 270  SHR_B 271  ROL_B 272  ROR_B 273
    GT_B 280  GE_B 281  GT_UI 282  GE_UI 283  GT_UD 284  GE_UD 285  EQ_SI 286  GT_SI 287
    GE_SI 288                                                                   (all -)
    ADD_U 289  SUB_U 290  SQRT_U 291  MOD_U 292                 (all k: width, 32 or 160)
    LD_BYTE_AS_INT 300  LD_BYTE_AS_DINT 301  LD_BYTE_AS_REAL 302  LD_BYTE_AS_UINT 303
    LD_BYTE_AS_UDINT 304  LD_UINT_AS_SINT 305  LD_UINT_AS_DINT 306  LD_UINT_AS_REAL 307
    LD_UINT_AS_BYTE 308  LD_UINT_AS_UDINT 309  LD_UDINT_AS_SINT 310  LD_UDINT_AS_INT 311
    LD_UDINT_AS_REAL 312  LD_UDINT_AS_BYTE 313  LD_UDINT_AS_UINT 314  LD_INT_AS_BYTE 315
    LD_INT_AS_UDINT 316  LD_DINT_AS_BYTE 317  LD_DINT_AS_UINT 318  LD_REAL_AS_BYTE 319
    LD_REAL_AS_UINT 320  LD_REAL_AS_UDINT 321  LD_SINT_AS_INT 324  LD_SINT_AS_DINT 325
    LD_SINT_AS_REAL 326  LD_SINT_AS_BYTE 327  LD_SINT_AS_UDINT 328  LD_INT_AS_SINT 329
    LD_DINT_AS_SINT 330  LD_REAL_AS_SINT 331                                    (all r)
    LD_BIT_IDX 340  ST_BIT_IDX 341                           c r (base bit, index register)
    LD_BYTE_IDX 342  ST_BYTE_IDX 343  LD_WORD_IDX 344  ST_WORD_IDX 345  LD_DWORD_IDX 346
    ST_DWORD_IDX 347  MASK_TEST_W 362  MASK_TEST_DW 363  MASK_COIL_W 364
    MASK_COIL_DW 365                                                            (all r r)
    ADDR_OF 350  r r k        ADDR_OF_IDX 359  r r r        CONTACT_EQ1 360  r
    LD_BYTE_PTR 351  LD_WORD_PTR 352  LD_DWORD_PTR 353  CONTACT_PTR 354  ST_BYTE_PTR 355
    ST_WORD_PTR 356  ST_DWORD_PTR 357  COIL_PTR 358             (all r k: pointer, offset)
    STEP_BRANCH 361   r o o o o
    BIT_IN_TABLE 384  k R e e (operation and flags, table, bit number, length): the bit
                      number is a register when the first word has 0x100, the length when
                      it lies in 1024..0x10030FFF
    U64_TO_TEXT 400   r r
    MOVE_BLOCK_PTR 505  r r k    FILL_PTR 506  r r k    FILL_IMM_PTR 507  r k k
    MOVE_DWORD_PTR 508  r r      MOVE_IMM_DWORD_PTR 509  r d
    STR_COPY_PTR 511  STR_APPEND_PTR 512  STR_EQ_PTR 513  STR_CMP_A_PTR 514
    STR_CMP_B_PTR 515                                                           (all r r)
    STR_TO_NUM_PTR 516  r r k    TEXT_TO_NUM_PTR 519  r r k      CLOCK_SET_PTR 520  r
    NUM_TO_TEXT_PTR 517  NUM_TO_STR_PTR 518                     r r k k k f
    NET_GET_PTR 521   r m c k    NET_PUT_PTR 522  r m c k [b] (trigger bit as NETPUT)
    PID 240  PID_ISA 241  PID_IND 523  PID_ISA_IND 524
                      k r r r r r r r (loop 0-63, PID block (for the _IND forms a register
                      pair holding its byte offset), set point, process value, manual, up and
                      down bits, output)
    PID_AT 242  PID_ISA_AT 243  PID_AT_IND 525  PID_ISA_AT_IND 526
                      k r r r r r r r k r r (as PID, then after the down bit the tune request
                      bit and the tune settings word, and after the output the tune-done bit)
    SUNPOS 244        r r r r r (six clock registers, longitude, latitude, zenith, azimuth)
    FILE_READ 250  FILE_WRITE 251
                      k k R k e e R N (channel, open mode and options, data, element type,
                      start or elements per line, count, status, name)
    FILE_RENAME 252   k R N N     FILE_DELETE 253  k R N      FILE_FORMAT 254  k R
    FILE_COPY 249     k R e N N (channel, status, unused #0, source, destination)
    FILE_CSV 248      * the record's words after the opcode; word 18 of the record (the
                      18th operand) must be its length in bytes
    SCHED_TIME 370    v v v v (start hour, start minute, end hour, end minute)
    SCHED_DOW_IMM 372  k      SCHED_DOW 373  r      SCHED_DOM_IMM 374  d
    SCHED_DOM 375  r          SCHED_MONTH_IMM 376  k      SCHED_MONTH 377  r
    SCHED_YEAR_IMM 378  k k   SCHED_YEAR 379  r
    FLOW 381          k and the operands of the sub-function: 0 x k k x; 1 k x k k x; 2 and 3
                      x x; 4, 5 and 6 x k k x; 7 x k x; any other number nothing more
    USERPORT 394      k, then for sub-codes 0-3 k v r r (port, count, data, status)
    ALARM_HANDLER 528  k k k k k c c c c (count, base, unused, word indexes of the list's and
                      the second area's address pairs, next, previous, clear, acknowledge)
    IEC_MSHIFT 529  k r n v r r r     IEC_MROT 530  k r n v r   (as MSHIFT and MROT, the
                      start a register pair holding a byte offset)
    IEC_PORT_MODBUS 531  *
    NOP66 NOP67 NOP72 NOP138 NOP139 NOP159 NOP180 NOP181 NOP185 NOP186 NOP189 NOP190
    NOP191    the single-word no-operations, one mnemonic per value; NOP alone is NOP66

Typed table operands after [type, flags]: type 0 or above 5, nothing; otherwise the
table side is indexed when type is 5 or the indexing flag is set (TBLRD bit 2, TBLWR bit 3,
TBLCP bits 2 and 3), then r r k r (TBLCP: r r k r r, source index first); by pointer
(TBLRD bit 0, TBLWR bit 1, TBLCP bits 0 and 1) r r k; with neither, the instruction fails
after what it has read: type 1 one r, the other types r r k.

Every other word below 1024 is written and shown as .word; the disassembler marks the
opcodes of other instruction families, whose operands it does not decode, and shows a
PORT_MODEM whose kind stops the program as .word too, and so a file instruction whose CSV
record the assembler would not write that way; a name field the assembler would not write
that way is one .word line with the instruction's operands. A program needs an END: asm
refuses one without.

Files
-----
The image is the word stream followed by the feature trailer: one zero byte, the feature
word (u32, little-endian), four zero bytes and a final zero byte, so that the controller,
which reads the u32 in bytes size-9..size-6 when the last byte is neither 0xFE nor 0xFF,
reads the intended features and the program stays a whole number of words.
"ladder.pgm" holds u32 check word (CRC-16 of the image in the low half, high half 0), u32
size, the image.
"""

import argparse
import re
import struct
import sys

# Register regions, name: (first reference, count, word region), as the programming client has them.
from plcprog import REGIONS

ESC_LOW = 1776      # escape word: the reference 0x10000 + the next word
ESC_HIGH = 1777     # escape word: the reference 0x20000 + the next word
ESCAPES = (ESC_LOW, ESC_HIGH)
VALUE_MAX = 1023    # a value operand above this names a register
FEATURE_REFS16 = 0x8000
FORMAT_BYTES = 20
TRAILER_SIZE = 10

# 32-bit references of these regions are windows that the controller moves just past R.
WINDOWS = {"ET": 0xCC400, "EM": 0xD0400, "ESR": 0xD4400}
SR_ALIAS_FIRST = 193    # SR193.. continue as ESR1..
SR_ALIAS_LAST = 448

NOPS = (66, 67, 72, 138, 139, 159, 180, 181, 185, 186, 189, 190, 191)

# Words below 1024 that stop the program.
_STOP_RANGES = ((0, 8), (10, 30), (37, 37), (42, 47), (49, 49), (57, 59), (197, 198),
                (218, 229), (231, 239), (245, 247), (255, 259), (274, 279), (293, 299),
                (322, 323), (332, 339), (348, 349), (366, 369), (371, 371), (380, 380),
                (382, 383), (385, 393), (395, 399), (401, 449), (456, 457), (464, 465),
                (472, 473), (480, 481), (488, 497), (504, 504), (510, 510), (527, 527),
                (532, 543), (545, 1023))
STOP_WORDS = frozenset(w for lo, hi in _STOP_RANGES for w in range(lo, hi + 1))

# opcode: (mnemonic, operand kinds); None marks the instructions with a form of their own.
_TABLE = [
    (9, "END", ""), (31, "CON", "b"), (32, "NOT", ""), (33, "PFON", ""), (34, "PFOFF", ""),
    (35, "OR", ""), (36, "AND", ""), (38, "OUT", "b"), (50, "OUTPT", "b"), (51, "OUTNT", "b"),
    (52, "SET", "b"), (53, "RST", "b"), (54, "OUTN", "b"), (55, "POP", ""), (56, "REPUSH", ""),
    (60, "ANDN", ""), (61, "ORN", ""), (62, "NAND", ""), (63, "NOR", ""), (64, "BOR", ""),
    (65, "BAND", ""),
    (68, "JMPF", "J"), (69, "CALLF", "J"), (70, "SKIPOFF", "s"), (71, "JMP", "j"),
    (73, "CALL", "j"), (74, "RET", ""),
    (75, "LDDI", "r"), (76, "LDRD", "r"), (77, "LDRI", "r"), (78, "LDDR", "r"),
    (79, "LDIR", "r"), (80, "LD", "r"), (81, "LDK", "k"), (82, "ST", "r"), (83, "LDD", "r"),
    (84, "LDKD", "d"), (85, "STD", "r"), (86, "LDKSX", "k"), (87, "LDSX", "r"),
    (88, "NETPUT", None), (89, "NETGET", "rvbk"),
    (90, "MOV", "rr"), (91, "MOVB", None), (92, "MOVK", "rk"), (93, "FILL", "rrk"),
    (94, "FILLK", "rkk"), (95, "MOVD", "rr"), (96, "MOVKD", "rd"),
    (97, "TBLRD", None), (98, "TBLWR", None), (99, "TBLCP", None),
    (100, "ANDW", ""), (101, "ORW", ""), (102, "XORW", ""), (103, "NOTW", ""),
    (104, "ANDDW", ""), (105, "ORDW", ""), (106, "XORDW", ""), (107, "NOTDW", ""),
    (108, "DEG2RAD", ""), (109, "RAD2DEG", ""), (110, "SHLW", ""), (111, "SHRW", ""),
    (112, "ROLW", ""), (113, "RORW", ""), (114, "SHLDW", ""), (115, "SHRDW", ""),
    (116, "ROLDW", ""), (117, "RORDW", ""), (118, "MSHIFT", "krnvrrr"), (119, "MROT", "krnvr"),
    (120, "ADDI", ""), (121, "SUBI", ""), (122, "MULI", ""), (123, "DIVI", ""),
    (124, "ADDD", ""), (125, "SUBD", ""), (126, "MULD", ""), (127, "DIVD", ""),
    (128, "ADDR", ""), (129, "SUBR", ""), (130, "MULR", ""), (131, "DIVR", ""),
    (140, "ABSI", ""), (141, "MODI", ""), (142, "SQRTI", ""), (143, "ABSD", ""),
    (144, "MODD", ""), (145, "SQRTD", ""), (146, "ABSR", ""), (147, "MODR", ""),
    (148, "SQRTR", ""), (149, "POWR", ""), (150, "LOGR", ""), (151, "EXPR", ""),
    (152, "LNR", ""), (153, "SINR", ""), (154, "COSR", ""), (155, "TANR", ""),
    (156, "ASINR", ""), (157, "ACOSR", ""), (158, "ATANR", ""),
    (160, "EQI", ""), (161, "NEI", ""), (162, "LTI", ""), (163, "GTI", ""), (164, "LEI", ""),
    (165, "GEI", ""), (166, "EQD", ""), (167, "NED", ""), (168, "LTD", ""), (169, "GTD", ""),
    (170, "LED", ""), (171, "GED", ""), (172, "EQR", ""), (173, "NER", ""), (174, "LTR", ""),
    (175, "GTR", ""), (176, "LER", ""), (177, "GER", ""),
    (178, "STREQ", "krr"), (179, "STREQT", "tr"), (182, "STRCPY", "krr"),
    (183, "STRCPYT", "tr"), (184, "STR2NUM", "rrk"), (187, "NUM2STR", "rrkkkf"),
    (188, "STRLEN", "rr"),
    (39, "SCREEN_SELECT", "k"), (40, "SCREEN_TEST", "k"), (48, "SCREEN_REQUEST", "k"),
    (41, "ALARM_LIST", "kkkbbbbbb"),
    (132, "PORT_OPEN", "kkkk"), (133, "PORT_SEND", "kvrr"), (134, "PORT_RECEIVE", "kvrr"),
    (135, "PORT_CLOSE", "k"), (136, "PORT_MODEM", "*"), (137, "PORT_MODBUS", "*"),
    (192, "RANGE_I", ""), (193, "RANGE_D", ""), (194, "RANGE_R", ""),
    (216, "HEARTBEAT_PUT", "bwk"), (217, "HEARTBEAT_GET", "bwk"), (230, "CLOCK_SET", "r"),
    (544, "NODE_ID_SET", "W"),
    (199, "CNT32", None), (200, "CNT_UP", "rrr"), (201, "CNT_UP_IMM", "rrk"),
    (202, "CNT_DN", "rrr"), (203, "CNT_DN_IMM", "rrk"),
    (195, "LD_BYTE", "r"), (196, "ST_BYTE", "r"),
    (260, "MUL_B", ""), (261, "DIV_B", ""), (262, "MUL_UI", ""), (263, "DIV_UI", ""),
    (264, "MUL_UD", ""), (265, "DIV_UD", ""), (266, "ADD_SI", ""), (267, "SUB_SI", ""),
    (268, "MUL_SI", ""), (269, "DIV_SI", ""), (270, "SHL_B", ""), (271, "SHR_B", ""),
    (272, "ROL_B", ""), (273, "ROR_B", ""),
    (280, "GT_B", ""), (281, "GE_B", ""), (282, "GT_UI", ""), (283, "GE_UI", ""),
    (284, "GT_UD", ""), (285, "GE_UD", ""), (286, "EQ_SI", ""), (287, "GT_SI", ""),
    (288, "GE_SI", ""),
    (289, "ADD_U", "k"), (290, "SUB_U", "k"), (291, "SQRT_U", "k"), (292, "MOD_U", "k"),
    (300, "LD_BYTE_AS_INT", "r"), (301, "LD_BYTE_AS_DINT", "r"), (302, "LD_BYTE_AS_REAL", "r"),
    (303, "LD_BYTE_AS_UINT", "r"), (304, "LD_BYTE_AS_UDINT", "r"),
    (305, "LD_UINT_AS_SINT", "r"), (306, "LD_UINT_AS_DINT", "r"),
    (307, "LD_UINT_AS_REAL", "r"), (308, "LD_UINT_AS_BYTE", "r"),
    (309, "LD_UINT_AS_UDINT", "r"), (310, "LD_UDINT_AS_SINT", "r"),
    (311, "LD_UDINT_AS_INT", "r"), (312, "LD_UDINT_AS_REAL", "r"),
    (313, "LD_UDINT_AS_BYTE", "r"), (314, "LD_UDINT_AS_UINT", "r"),
    (315, "LD_INT_AS_BYTE", "r"), (316, "LD_INT_AS_UDINT", "r"), (317, "LD_DINT_AS_BYTE", "r"),
    (318, "LD_DINT_AS_UINT", "r"), (319, "LD_REAL_AS_BYTE", "r"),
    (320, "LD_REAL_AS_UINT", "r"), (321, "LD_REAL_AS_UDINT", "r"),
    (324, "LD_SINT_AS_INT", "r"), (325, "LD_SINT_AS_DINT", "r"),
    (326, "LD_SINT_AS_REAL", "r"), (327, "LD_SINT_AS_BYTE", "r"),
    (328, "LD_SINT_AS_UDINT", "r"), (329, "LD_INT_AS_SINT", "r"),
    (330, "LD_DINT_AS_SINT", "r"), (331, "LD_REAL_AS_SINT", "r"),
    (340, "LD_BIT_IDX", "cr"), (341, "ST_BIT_IDX", "cr"), (342, "LD_BYTE_IDX", "rr"),
    (343, "ST_BYTE_IDX", "rr"), (344, "LD_WORD_IDX", "rr"), (345, "ST_WORD_IDX", "rr"),
    (346, "LD_DWORD_IDX", "rr"), (347, "ST_DWORD_IDX", "rr"),
    (350, "ADDR_OF", "rrk"), (351, "LD_BYTE_PTR", "rk"), (352, "LD_WORD_PTR", "rk"),
    (353, "LD_DWORD_PTR", "rk"), (354, "CONTACT_PTR", "rk"), (355, "ST_BYTE_PTR", "rk"),
    (356, "ST_WORD_PTR", "rk"), (357, "ST_DWORD_PTR", "rk"), (358, "COIL_PTR", "rk"),
    (359, "ADDR_OF_IDX", "rrr"), (360, "CONTACT_EQ1", "r"), (361, "STEP_BRANCH", "roooo"),
    (362, "MASK_TEST_W", "rr"), (363, "MASK_TEST_DW", "rr"), (364, "MASK_COIL_W", "rr"),
    (365, "MASK_COIL_DW", "rr"),
    (384, "BIT_IN_TABLE", "kRee"), (400, "U64_TO_TEXT", "rr"),
    (505, "MOVE_BLOCK_PTR", "rrk"), (506, "FILL_PTR", "rrk"), (507, "FILL_IMM_PTR", "rkk"),
    (508, "MOVE_DWORD_PTR", "rr"), (509, "MOVE_IMM_DWORD_PTR", "rd"),
    (511, "STR_COPY_PTR", "rr"), (512, "STR_APPEND_PTR", "rr"), (513, "STR_EQ_PTR", "rr"),
    (514, "STR_CMP_A_PTR", "rr"), (515, "STR_CMP_B_PTR", "rr"),
    (516, "STR_TO_NUM_PTR", "rrk"), (517, "NUM_TO_TEXT_PTR", "rrkkkf"),
    (518, "NUM_TO_STR_PTR", "rrkkkf"), (519, "TEXT_TO_NUM_PTR", "rrk"),
    (520, "CLOCK_SET_PTR", "r"), (521, "NET_GET_PTR", "rmck"), (522, "NET_PUT_PTR", None),
    (240, "PID", "krrrrrrr"), (241, "PID_ISA", "krrrrrrr"),
    (242, "PID_AT", "krrrrrrrkrr"), (243, "PID_ISA_AT", "krrrrrrrkrr"),
    (523, "PID_IND", "krrrrrrr"), (524, "PID_ISA_IND", "krrrrrrr"),
    (525, "PID_AT_IND", "krrrrrrrkrr"), (526, "PID_ISA_AT_IND", "krrrrrrrkrr"),
    (244, "SUNPOS", "rrrrr"),
    (248, "FILE_CSV", "*"), (249, "FILE_COPY", "kReNN"), (250, "FILE_READ", "kkRkeeRN"),
    (251, "FILE_WRITE", "kkRkeeRN"), (252, "FILE_RENAME", "kRNN"), (253, "FILE_DELETE", "kRN"),
    (254, "FILE_FORMAT", "kR"),
    (370, "SCHED_TIME", "vvvv"), (372, "SCHED_DOW_IMM", "k"), (373, "SCHED_DOW", "r"),
    (374, "SCHED_DOM_IMM", "d"), (375, "SCHED_DOM", "r"), (376, "SCHED_MONTH_IMM", "k"),
    (377, "SCHED_MONTH", "r"), (378, "SCHED_YEAR_IMM", "kk"), (379, "SCHED_YEAR", "r"),
    (381, "FLOW", None), (394, "USERPORT", None),
    (528, "ALARM_HANDLER", "kkkkkcccc"), (529, "IEC_MSHIFT", "krnvrrr"), (530, "IEC_MROT", "krnvr"),
    (531, "IEC_PORT_MODBUS", "*"),
] + [(w, "NOP%d" % w, "") for w in NOPS]

# Operands of each flow-correction sub-function; other numbers have none.
FLOW_LAYOUT = {0: "xkkx", 1: "kxkkx", 2: "xx", 3: "xx", 4: "xkkx", 5: "xkkx", 6: "xkkx", 7: "xkx"}
USERPORT_LAYOUT = "kvrr"    # sub-codes 0-3: port, count, data, status
# The port services read their own operands, which the text form writes as immediate words
# ("*"); the disassembler and the download check step over them as the services read them.
# The Modbus instructions: port, station, time-out, command, request and status (the IEC form:
# port, an unused word, then two-word references), then an optional extension: the word 1023,
# k k k r (count, entries, unused, translation table) and e when the count is 3 or more.
MODBUS_LAYOUT = {137: "rrrrrr", 531: "kkeeeee"}
MODBUS_EXTENSION = 1023
MODBUS_EXTENSION_LAYOUT = "kkkr"
# The modem instruction: port, kind (0 initialisation text, 1 dial, 2 answer; any other kind
# stops the program on it), status r, for a dial its options k, then the text's length in bytes
# (for an answer the ring count) and the text; a dial's length from 1024 on names a register.
PORT_MODEM_OP = 136
MODEM_KINDS = 3
MODEM_DIAL = 1
MODEM_REGISTER_TEXT = 1024
FILE_CSV_OP = 248
CSV_LENGTH_WORD = 18        # record word holding the record's length in bytes
CSV_WRITE = 77
CSV_FIXED_WORDS = {True: 20, False: 22}     # write, read: the record up to its column table
NAME_INLINE_MAX = 1024

# Timers: (16-bit register-preset opcode, 32-bit one, kind, base); the immediate form is
# the next opcode. Retentive kinds read their reset bit first.
TIMERS = [
    (476, 468, "ON", "1MS"), (204, 484, "ON", "10MS"), (208, 500, "ON", "100MS"),
    (460, 452, "ON", "1S"), (478, 470, "OFF", "1MS"), (206, 486, "OFF", "10MS"),
    (210, 502, "OFF", "100MS"), (462, 454, "OFF", "1S"), (474, 466, "RET", "1MS"),
    (212, 482, "RET", "10MS"), (214, 498, "RET", "100MS"), (458, 450, "RET", "1S"),
]
for _op16, _op32, _kind, _base in TIMERS:
    _reset = "r" if _kind == "RET" else ""
    for _op, _prefix, _imm in ((_op16, "TMR", "k"), (_op32, "TMR32", "d")):
        _name = "%s_%s_%s" % (_prefix, _kind, _base)
        _TABLE += [(_op, _name, _reset + "rr"), (_op + 1, _name + "_IMM", _reset + "r" + _imm)]

OPCODES = {op: (name, kinds) for op, name, kinds in _TABLE}
MNEMONICS = {name: op for op, name, _ in _TABLE}
# The plain name of a no-operation: its first value, which the disassembler shows as NOP66.
MNEMONICS["NOP"] = NOPS[0]
SHORT_CONTACT = "CS"
TYPED = (91, 97, 98, 99)
BIT_TABLE_REFS = (1024, 0x10030FFF)     # a bit-table length in this range names a register


class LadasmError(ValueError):
    pass


# ---------------------------------------------------------------------------------------------
# References

_REG = re.compile(r"^([A-Z]+)(\d+)(?:\.(\d+))?$")


def reference(name, refs=32):
    """Reference value of a register name ("R1", "M17", "R1.3", "SR200", "@0x8000").

    With refs=16 the ET, EM and ESR regions have no reference."""
    text = name.strip()
    if text.startswith("@"):
        value = _int(text[1:], "reference")
        if not 0 <= value <= 0xFFFFFFFF:
            raise LadasmError("reference %s is not 32-bit" % text)
        return value
    m = _REG.match(text.upper())
    if not m:
        raise LadasmError("not a register: %r" % name)
    region, n, bit = m.group(1), int(m.group(2)), m.group(3)
    if region == "SR" and SR_ALIAS_FIRST <= n <= SR_ALIAS_LAST:
        region, n = "ESR", n - SR_ALIAS_FIRST + 1
    if region not in REGIONS:
        raise LadasmError("unknown register region in %r" % name)
    first, count, words = REGIONS[region]
    if not 1 <= n <= count:
        raise LadasmError("%s: %s has %s1..%s%d" % (name, region, region, region, count))
    if region in WINDOWS and refs == 16:
        raise LadasmError("%s has no reference with .refs 16" % name)
    if not words:
        if bit is not None:
            raise LadasmError("%s: a bit register has no bit number" % name)
        return first + n - 1
    b = 1 if bit is None else int(bit)
    if not 1 <= b <= 16:
        raise LadasmError("%s: bit numbers are 1..16" % name)
    return first + (n - 1) * 16 + b - 1


def ref_name(ref):
    """Register name of a reference value, "@0x..." outside the regions."""
    for region, (first, count, words) in REGIONS.items():
        span = count * 16 if words else count
        if first <= ref < first + span:
            off = ref - first
            if not words:
                return "%s%d" % (region, off + 1)
            if off % 16:
                return "%s%d.%d" % (region, off // 16 + 1, off % 16 + 1)
            return "%s%d" % (region, off // 16 + 1)
    return "@0x%X" % ref


def bit_offset(ref):
    """Bit offset in the register image that a 32-bit-mode reference addresses."""
    for region, base in WINDOWS.items():
        first, count, words = REGIONS[region]
        if first <= ref < first + (count * 16 if words else count):
            ref = ref - first + base
            break
    return ref - 1024


def _enc_ref(ref, refs, escapes):
    if refs == 32:
        if not 0 <= ref <= 0xFFFFFFFF:
            raise LadasmError("reference 0x%X is not 32-bit" % ref)
        return [ref & 0xFFFF, ref >> 16]
    if 0 <= ref <= 0xFFFF:
        if escapes and ref in ESCAPES:
            raise LadasmError("reference %d reads as an escape word here" % ref)
        return [ref]
    if escapes and 0x10000 <= ref <= 0x2FFFF:
        return [ESC_LOW - 1 + (ref >> 16), ref & 0xFFFF]
    raise LadasmError("reference 0x%X does not fit this operand with .refs 16" % ref)


# ---------------------------------------------------------------------------------------------
# Literals and texts

_INT = re.compile(r"^[+-]?(0x[0-9a-f]+|0b[01]+|\d+)$", re.I)


def _int(text, what):
    t = text.strip()
    if not _INT.match(t):
        raise LadasmError("%s: not an integer: %r" % (what, text))
    neg = t.startswith("-")
    t = t.lstrip("+-").lower()
    v = int(t, 16) if t.startswith("0x") else int(t, 2) if t.startswith("0b") else int(t, 10)
    return -v if neg else v


def _literal(tok, what, lo, hi):
    if not tok.startswith("#"):
        raise LadasmError("%s: expected a literal (#...), got %r" % (what, tok))
    v = _int(tok[1:], what)
    if not lo <= v <= hi:
        raise LadasmError("%s: %d is outside %d..%d" % (what, v, lo, hi))
    return v


def _dword_literal(tok):
    if not tok.startswith("#"):
        raise LadasmError("doubleword: expected a literal (#...), got %r" % tok)
    body = tok[1:].strip()
    if _INT.match(body):
        v = _int(body, "doubleword")
        if not -0x80000000 <= v <= 0xFFFFFFFF:
            raise LadasmError("doubleword: %d is outside 32 bits" % v)
        return v & 0xFFFFFFFF
    try:
        f = float(body)
        return struct.unpack("<I", struct.pack("<f", f))[0]
    except (ValueError, OverflowError):
        raise LadasmError("doubleword: not a number: %r" % tok) from None


_ESCAPE_CHARS = {"\\": 0x5C, '"': 0x22, "n": 0x0A, "r": 0x0D, "t": 0x09, "0": 0x00}


def _text(tok):
    if len(tok) < 2 or tok[0] != '"' or tok[-1] != '"':
        raise LadasmError("expected a quoted text, got %r" % tok)
    body, out, i = tok[1:-1], bytearray(), 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            e = body[i + 1:i + 2]
            if e == "x" and re.match(r"^[0-9a-fA-F]{2}$", body[i + 2:i + 4]):
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
                continue
            if e not in _ESCAPE_CHARS:
                raise LadasmError("bad escape in text %s" % tok)
            out.append(_ESCAPE_CHARS[e])
            i += 2
            continue
        if c == '"' or ord(c) > 0xFF:
            raise LadasmError("text %s: unquoted %r" % (tok, c))
        out.append(ord(c))
        i += 1
    return bytes(out)


def _quote(data):
    parts = []
    for b in data:
        if b in (0x5C, 0x22):
            parts.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            parts.append(chr(b))
        else:
            parts.append("\\x%02x" % b)
    return '"' + "".join(parts) + '"'


def _text_words(data):
    if len(data) % 2:
        data += b"\0"
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def _enc_name(tok):
    """Words of a file name field."""
    if tok.startswith('"'):
        data = _text(tok)
        if b"\0" in data:
            raise LadasmError("file name %s holds a NUL" % tok)
        ws = _text_words(data + b"\0")
        if len(ws) >= NAME_INLINE_MAX:
            raise LadasmError("file name of %d words, at most %d" % (len(ws), NAME_INLINE_MAX - 1))
        return [len(ws), 0] + ws
    if tok.startswith("*"):
        ref = reference(tok[1:], 32)
        return [0, 0, ref & 0xFFFF, ref >> 16]
    ref = reference(tok, 32)
    if ref < NAME_INLINE_MAX:
        raise LadasmError("%s would read as an inline name of %d words" % (tok, ref))
    return [ref & 0xFFFF, ref >> 16]


def _csv_length_ok(record, available):
    """Whether a CSV record's length word fits its form and the words there are."""
    if len(record) <= CSV_LENGTH_WORD:
        return False
    length = record[CSV_LENGTH_WORD]
    fixed = CSV_FIXED_WORDS[record[1] == CSV_WRITE]
    return length % 2 == 0 and fixed <= length // 2 <= available


# ---------------------------------------------------------------------------------------------
# Typed forms

def _movb_layout(mode):
    return "rrk" if 1 <= mode <= 4 else ""


def _table_layout(op, typ, flags):
    if typ == 0 or typ > 5:
        return ""
    if op == 97:
        indexed, pointer = flags & 4, flags & 1
    elif op == 98:
        indexed, pointer = flags & 8, flags & 2
    else:
        indexed, pointer = (flags & 0xC) == 0xC, (flags & 3) == 3
    if typ == 5 or indexed:
        return "rrkrr" if op == 99 else "rrkr"
    if pointer:
        return "rrk"
    # The instruction fails here and the next instruction starts after what it has read.
    return "r" if typ == 1 else "rrk"


def _typed_layout(op, a, b):
    return _movb_layout(a) if op == 91 else _table_layout(op, a, b)


# ---------------------------------------------------------------------------------------------
# Assembler

def _split_operands(text):
    """Operand tokens, commas inside quotes and brackets kept."""
    out, cur, quote, depth, i = [], [], False, 0, 0
    while i < len(text):
        c = text[i]
        if quote:
            cur.append(c)
            if c == "\\" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif c == '"':
                quote = False
        elif c == '"':
            quote = True
            cur.append(c)
        elif c == "[":
            depth += 1
            cur.append(c)
        elif c == "]":
            depth -= 1
            cur.append(c)
        elif c == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if quote:
        raise LadasmError("unterminated text")
    last = "".join(cur).strip()
    if out or last:
        out.append(last)
    if any(not t for t in out):
        raise LadasmError("empty operand")
    return out


def _strip_comment(line):
    quote, i = False, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == '"':
                quote = False
        elif c == '"':
            quote = True
        elif c == ";":
            return line[:i]
        i += 1
    return line


_LABEL = re.compile(r"^\s*([A-Za-z_][\w.$]*)\s*:(.*)$")


class _Encoder:
    def __init__(self, refs, labels):
        self.refs = refs
        self.labels = labels   # None while sizes are measured

    def operand(self, kind, tok, at_end):
        refs = self.refs
        if kind in "br":
            return _enc_ref(reference(tok, refs), refs, kind == "r")
        if kind == "v":
            if tok.startswith("#"):
                return _enc_ref(_literal(tok, "value", 0, VALUE_MAX), refs, True)
            ref = reference(tok, refs)
            if ref <= VALUE_MAX:
                raise LadasmError("%s would read as the value %d" % (tok, ref))
            return _enc_ref(ref, refs, True)
        if kind in "wW":
            top = VALUE_MAX + (kind == "W")
            if tok.startswith("#"):
                return _enc_ref(_literal(tok, "value", 0, top), refs, False)
            ref = reference(tok, refs)
            if ref <= top:
                raise LadasmError("%s would read as the value %d" % (tok, ref))
            return _enc_ref(ref, refs, False)
        if kind == "m":
            if refs == 16:
                return self.operand("v", tok, at_end)
            value = _literal(tok, "value", 0, VALUE_MAX) if tok.startswith("#") \
                else reference(tok, refs)
            if not tok.startswith("#") and not VALUE_MAX < value <= 0xFFFF:
                raise LadasmError("%s: this operand is one word naming a register above %d"
                                  % (tok, VALUE_MAX))
            return [value]
        if kind == "c":
            ref = reference(tok, refs)
            if not 0 <= ref <= 0xFFFF:
                raise LadasmError("%s: this operand is one word in both modes" % tok)
            return [ref]
        if kind == "R":
            ref = reference(tok, 32)
            return [ref & 0xFFFF, ref >> 16]
        if kind == "e":
            v = reference(tok, 32) if not tok.startswith("#") \
                else _literal(tok, "doubleword", 0, 0xFFFFFFFF)
            return [v & 0xFFFF, v >> 16]
        if kind == "n":
            return _enc_ref(_literal(tok, "number", 0, 0xFFFFFFFF), refs, True)
        if kind == "k":
            return [_literal(tok, "word", -0x8000, 0xFFFF) & 0xFFFF]
        if kind == "d":
            v = _dword_literal(tok)
            return [v & 0xFFFF, v >> 16]
        if kind in "jJs":
            return self.jump(kind, tok, at_end)
        if kind == "o":
            return self.jump("J", tok, at_end)
        if kind == "*":
            return [_literal(tok, "word", -0x8000, 0xFFFF) & 0xFFFF]
        if kind == "x":
            return _enc_ref(reference(tok, 16), 16, True)
        if kind == "N":
            return _enc_name(tok)
        if kind == "f":
            data = _text(tok)
            if len(data) > FORMAT_BYTES:
                raise LadasmError("format text of %d bytes, at most %d" % (len(data), FORMAT_BYTES))
            return _text_words(data.ljust(FORMAT_BYTES, b"\0"))
        raise AssertionError(kind)

    def jump(self, kind, tok, at_end):
        span = {"j": (-0x8000, 0x7FFF), "J": (-0x80000000, 0x7FFFFFFF), "s": (0, 0xFFFF)}[kind]
        if tok.startswith("#"):
            off = _literal(tok, "offset", *span)
        elif not re.match(r"^[A-Za-z_][\w.$]*$", tok):
            raise LadasmError("expected a label or #offset, got %r" % tok)
        elif self.labels is None:
            off = 0
        else:
            if tok not in self.labels:
                raise LadasmError("undefined label %r" % tok)
            off = self.labels[tok] - at_end
            if not span[0] <= off <= span[1]:
                raise LadasmError("label %s is %d words away, outside %d..%d"
                                  % (tok, off, span[0], span[1]))
        if kind == "J":
            off &= 0xFFFFFFFF
            return [off & 0xFFFF, off >> 16]
        return [off & 0xFFFF]

    def instruction(self, mnem, text, start):
        """Words of one instruction that starts at word `start`."""
        if mnem == SHORT_CONTACT:
            toks = _split_operands(text)
            if len(toks) != 1:
                raise LadasmError("CS takes one register")
            ref = reference(toks[0], self.refs)
            if not 1024 <= ref <= 0xFFFF:
                raise LadasmError("a short contact needs a reference 1024..0xFFFF, not 0x%X"
                                  % ref)
            return [ref]
        if mnem not in MNEMONICS:
            raise LadasmError("unknown mnemonic %r" % mnem)
        op = MNEMONICS[mnem]
        kinds = OPCODES[op][1]
        head = []
        if op in TYPED and text.lstrip().startswith("["):
            body = text.lstrip()
            close = body.find("]")
            if close < 0:
                raise LadasmError("unclosed [")
            hdr = _split_operands(body[1:close])
            if len(hdr) != 2:
                raise LadasmError("%s [a, b] takes two header words" % mnem)
            a, b = (_int(h, "header word") for h in hdr)
            for v in (a, b):
                if not 0 <= v <= 0xFFFF:
                    raise LadasmError("header word %d is not 16-bit" % v)
            head = [0, 0, a, b]
            kinds = _typed_layout(op, a, b)
            text = body[close + 1:]
        elif op in TYPED:
            kinds = "rrk"
        toks = _split_operands(text)
        if op == 88:
            kinds = "rvbkb" if len(toks) == 5 else "rvbk"
        if op == 522:
            kinds = "rmckb" if len(toks) == 5 else "rmck"
        if op == 199:
            sub = _literal(toks[0], "sub-code", 0, 0xFFFF) if toks else 0
            kinds = "krrd" if sub & 1 else "krrrk" if len(toks) == 5 else "krrr"
        if op in (381, 394):
            sub = _literal(toks[0], "sub-function", 0, 0xFFFF) if toks else 0
            kinds = "k" + (FLOW_LAYOUT.get(sub, "") if op == 381 else
                           USERPORT_LAYOUT if sub <= 3 else "")
        if kinds == "*":
            kinds = "*" * len(toks)
        if op in (179, 183):
            return self.text_instruction(op, toks)
        if len(toks) != len(kinds):
            raise LadasmError("%s takes %d operands (%s), got %d"
                              % (mnem, len(kinds), kinds or "none", len(toks)))
        words = [op] + head
        for i, (kind, tok) in enumerate(zip(kinds, toks)):
            if kind == "o":
                # Each of these offsets counts from the word after its own field.
                at_end = start + len(words) + 2
            else:
                at_end = start + len(words) + self.rest_size(kinds[i:], toks[i:])
            words += self.operand(kind, tok, at_end)
        if op == 199 and len(kinds) == 4 and not sub & 1:
            words.append(0)     # the word after a register preset, which is not read
        if op in (88, 522) and bool(_literal(toks[3], "count", -0x8000, 0xFFFF) & 0x8000) \
                != (len(toks) == 5):
            raise LadasmError("%s takes a trigger bit exactly when its count has bit 15" % mnem)
        if op == 384:
            self.check_bit_table(words[1], toks)
        if op == FILE_CSV_OP and not _csv_length_ok(words, len(words)):
            raise LadasmError("FILE_CSV: word %d of the record must be its length in bytes (%d), "
                              "at least the fixed part" % (CSV_LENGTH_WORD, 2 * len(words)))
        if op in TYPED and not head and words[1] == 0 and words[2] == 0:
            raise LadasmError("%s: first two operand words 0, 0 read as a typed header" % mnem)
        return words

    @staticmethod
    def check_bit_table(head, toks):
        # The record has no tag telling a register from a number: the flags say it for the
        # bit number, the value range for the length.
        if toks[2].startswith("#") == bool(head & 0x100):
            raise LadasmError("BIT_IN_TABLE: the bit number is a register exactly when flag "
                              "0x100 of the first word is set")
        length = toks[3]
        if length.startswith("#"):
            v = _literal(length, "length", 0, 0xFFFFFFFF)
            if BIT_TABLE_REFS[0] <= v <= BIT_TABLE_REFS[1]:
                raise LadasmError("BIT_IN_TABLE: length %s would read as a register" % length)
        elif not BIT_TABLE_REFS[0] <= reference(length, 32) <= BIT_TABLE_REFS[1]:
            raise LadasmError("BIT_IN_TABLE: length %s would read as a number" % length)

    def rest_size(self, kinds, toks):
        # Jumps count from the end of the instruction; operand sizes never depend on labels.
        saved, self.labels = self.labels, None
        try:
            return sum(len(self.operand(k, t, 0)) for k, t in zip(kinds, toks))
        finally:
            self.labels = saved

    def text_instruction(self, op, toks):
        if len(toks) != 2:
            raise LadasmError("%s takes a register and a text" % OPCODES[op][0])
        data = _text(toks[1])
        if len(data) > 0xFFFF:
            raise LadasmError("text longer than 65535 bytes")
        return [op, len(data)] + self.operand("r", toks[0], 0) + _text_words(data)


def _parse(text):
    """Items (kind, payload, line number) of a program text."""
    items = []
    for n, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw).strip()
        while True:
            m = _LABEL.match(line)
            if not m:
                break
            items.append(("label", m.group(1), n))
            line = m.group(2).strip()
        if not line:
            continue
        parts = line.split(None, 1)
        word, rest = parts[0], parts[1] if len(parts) > 1 else ""
        if word.startswith("."):
            items.append(("dir", (word.lower(), rest.strip()), n))
        else:
            items.append(("ins", (word.upper(), rest), n))
    return items


def _directive_values(rest, lo, hi, what):
    vals = [_int(t, what) for t in _split_operands(rest)]
    if not vals:
        raise LadasmError("%s needs values" % what)
    for v in vals:
        if not lo <= v <= hi:
            raise LadasmError("%s value %d outside %d..%d" % (what, v, lo, hi))
    return vals


def assemble(text, no_trailer=False):
    """Image bytes of a program text."""
    items = _parse(text)
    refs, features, started = None, None, False
    pieces = []     # (line, kind, payload)
    for kind, payload, n in items:
        try:
            if kind == "dir":
                name, rest = payload
                if name == ".refs":
                    mode = _int(rest, ".refs")
                    if mode not in (16, 32):
                        raise LadasmError(".refs is 16 or 32")
                    if started or (refs is not None and refs != mode):
                        raise LadasmError(".refs comes once, before the first instruction")
                    refs = mode
                elif name == ".features":
                    if features is not None:
                        raise LadasmError(".features comes once")
                    low = rest.lower()
                    features = low if low in ("none", "raw") else \
                        _directive_values(rest, 0, 0xFFFFFFFF, ".features")
                    if isinstance(features, list):
                        if len(features) != 1:
                            raise LadasmError(".features takes one value")
                        features = features[0]
                elif name == ".word":
                    started = True
                    pieces.append((n, "word", _directive_values(rest, -0x8000, 0xFFFF, ".word")))
                elif name == ".byte":
                    started = True
                    pieces.append((n, "byte", _directive_values(rest, -0x80, 0xFF, ".byte")))
                else:
                    raise LadasmError("unknown directive %s" % name)
            elif kind == "ins":
                started = True
                pieces.append((n, "ins", payload))
            else:
                pieces.append((n, "label", payload))
        except LadasmError as e:
            raise LadasmError("line %d: %s" % (n, e)) from None
    refs = refs or 32
    if no_trailer:
        features = "none"
    labels = _layout(pieces, _Encoder(refs, None))
    body = _emit(pieces, _Encoder(refs, labels))
    return body + _trailer(features, refs)


def _walk(pieces, enc, sink):
    pos = 0         # bytes
    for n, kind, payload in pieces:
        try:
            if kind == "label":
                sink(n, kind, payload, pos)
                continue
            if kind == "byte":
                data = bytes(v & 0xFF for v in payload)
            else:
                if pos % 2:
                    raise LadasmError("words follow an odd number of .byte bytes")
                if kind == "word":
                    words = [v & 0xFFFF for v in payload]
                else:
                    words = enc.instruction(payload[0], payload[1], pos // 2)
                data = struct.pack("<%dH" % len(words), *words)
            sink(n, kind, data, pos)
            pos += len(data)
        except LadasmError as e:
            raise LadasmError("line %d: %s" % (n, e)) from None
    return pos


def _layout(pieces, enc):
    labels = {}

    def sink(n, kind, payload, pos):
        if kind != "label":
            return
        if payload in labels:
            raise LadasmError("label %r defined twice" % payload)
        if pos % 2:
            raise LadasmError("label %r after an odd number of bytes" % payload)
        labels[payload] = pos // 2
    _walk(pieces, enc, sink)
    return labels


def _emit(pieces, enc):
    out = bytearray()

    def sink(n, kind, payload, pos):
        if kind != "label":
            out.extend(payload)
    _walk(pieces, enc, sink)
    return bytes(out)


def trailer_bytes(features):
    return b"\0" + struct.pack("<I", features) + b"\0" * 5


def _trailer(features, refs):
    if features == "raw":
        return b""
    if features == "none":
        if refs == 16:
            raise LadasmError(".features none loses bit 15: the controller would read .refs 32")
        return b"\xff\xff"
    value = features or 0
    if refs == 32 and value & FEATURE_REFS16:
        raise LadasmError(".features with bit 15 needs .refs 16")
    if refs == 16:
        value |= FEATURE_REFS16
    return trailer_bytes(value)


# ---------------------------------------------------------------------------------------------
# Program file

def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC_TABLE = _crc_table()


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ b) & 0xFF]
    return crc


def pgm_bytes(image):
    return struct.pack("<II", crc16(image), len(image)) + bytes(image)


def write_pgm(path, image):
    with open(path, "wb") as f:
        f.write(pgm_bytes(image))


def parse_pgm(raw):
    if len(raw) < 8:
        raise LadasmError("program file shorter than its 8-byte header")
    check, size = struct.unpack_from("<II", raw)
    image = raw[8:]
    if size != len(image):
        raise LadasmError("size field %d, %d image bytes" % (size, len(image)))
    if crc16(image) != check & 0xFFFF:
        raise LadasmError("CRC 0x%04X in the check word, image has 0x%04X"
                          % (check & 0xFFFF, crc16(image)))
    return bytes(image)


def read_pgm(path):
    with open(path, "rb") as f:
        return parse_pgm(f.read())


def features_of(image):
    """The editor-feature word as the controller takes it from an image."""
    if len(image) < 9 or image[-1] in (0xFE, 0xFF):
        return 0
    return struct.unpack_from("<I", image, len(image) - 9)[0]


# ---------------------------------------------------------------------------------------------
# Disassembler

class _Short(Exception):
    pass


class _Raw(Exception):
    pass


class _NotMine(Exception):
    """Operands the assembler would write differently: the opcode is shown as a word."""


def _word_text(w):
    return "#0x%04X" % w if w & 0x8000 else "#%d" % w


class _Reader:
    def __init__(self, words, pos, refs, strict=True):
        self.words, self.pos, self.refs = words, pos, refs
        # Not strict: read as the controller does, also what the assembler would not write.
        self.strict = strict

    def take(self):
        if self.pos >= len(self.words):
            raise _Short()
        w = self.words[self.pos]
        self.pos += 1
        return w

    def ref(self, escapes):
        if self.refs == 32:
            lo = self.take()
            return lo | self.take() << 16
        w = self.take()
        if escapes and w in ESCAPES:
            return (w - ESC_LOW + 1) << 16 | self.take()
        return w

    def operand(self, kind):
        """Display text of one operand, or ("jump", target, offset) for jumps."""
        if kind in "br":
            return ref_name(self.ref(kind == "r"))
        if kind == "v":
            r = self.ref(True)
            return "#%d" % r if r <= VALUE_MAX else ref_name(r)
        if kind == "n":
            return "#%d" % self.ref(True)
        if kind in "wW":
            r = self.ref(False)
            return "#%d" % r if r <= VALUE_MAX + (kind == "W") else ref_name(r)
        if kind == "m":
            if self.refs == 16:
                return self.operand("v")
            w = self.take()
            return "#%d" % w if w <= VALUE_MAX else ref_name(w)
        if kind == "c":
            return ref_name(self.take())
        if kind in "Re":
            lo = self.take()
            v = lo | self.take() << 16
            return ref_name(v) if kind == "R" else "#%d" % v
        if kind == "o":
            w = self.take()
            w |= self.take() << 16
            off = w - (1 << 32) if w & 0x80000000 else w
            return ["jump", off + self.pos, self.pos]
        if kind == "k":
            return _word_text(self.take())
        if kind == "d":
            lo = self.take()
            v = lo | self.take() << 16
            return "#%d" % v if v <= 0xFFFF else "#0x%08X" % v
        if kind in "jJs":
            w = self.take()
            if kind == "J":
                w |= self.take() << 16
                off = w - (1 << 32) if w & 0x80000000 else w
            elif kind == "j":
                off = w - 0x10000 if w & 0x8000 else w
            else:
                off = w
            return ["jump", off]
        if kind == "f":
            data = self.text(FORMAT_BYTES).rstrip(b"\0")
            return _quote(data)
        if kind == "x":
            w = self.take()
            return ref_name((w - ESC_LOW + 1) << 16 | self.take() if w in ESCAPES else w)
        if kind == "N":
            lo = self.take()
            n = lo | self.take() << 16
            if n == 0:
                lo = self.take()
                return "*" + ref_name(lo | self.take() << 16)
            if n >= NAME_INLINE_MAX:
                return ref_name(n)
            ws = [self.take() for _ in range(n)]
            data = struct.pack("<%dH" % n, *ws).split(b"\0")[0]
            if self.strict and _text_words(data + b"\0") != ws:
                raise _NotMine()
            return _quote(data)
        if kind == "*":
            return _word_text(self.take())
        raise AssertionError(kind)

    def text(self, n):
        data = b"".join(struct.pack("<H", self.take()) for _ in range((n + 1) // 2))
        if n % 2 and data[-1] and self.strict:
            raise _Raw()
        return data[:n]


def _port_operands(rd, op):
    """Steps over the operands of a port-service instruction as its service reads them; False
    for a modem kind that stops the program on the instruction."""
    if op == PORT_MODEM_OP:
        rd.take()
        kind = rd.take()
        if kind >= MODEM_KINDS:
            return False
        rd.operand("r")
        if kind == MODEM_DIAL:
            rd.take()
        n = rd.take()
        if kind < MODEM_DIAL or kind == MODEM_DIAL and n < MODEM_REGISTER_TEXT:
            for _ in range((n + 1) // 2):
                rd.take()
        return True
    for kind in MODBUS_LAYOUT[op]:
        rd.operand(kind)
    if rd.pos < len(rd.words) and rd.words[rd.pos] == MODBUS_EXTENSION:
        rd.take()
        count = rd.take()
        for kind in MODBUS_EXTENSION_LAYOUT[1:] + ("e" if count >= 3 else ""):
            rd.operand(kind)
    return True


def _modem_stops(words, pos):
    return words[pos] == PORT_MODEM_OP and pos + 2 < len(words) and words[pos + 2] >= MODEM_KINDS


def _decode(words, pos, refs, strict=True):
    """(mnemonic, operands, next position) of the instruction at pos, or None for a word
    that is not one of the instructions known here. Operands the assembler would write
    otherwise raise _NotMine or _Raw unless `strict` is off."""
    w = words[pos]
    if w >= 1024:
        return SHORT_CONTACT, [ref_name(w)], pos + 1
    if w not in OPCODES:
        return None
    name, kinds = OPCODES[w]
    rd = _Reader(words, pos + 1, refs, strict)
    if w == FILE_CSV_OP:
        record = words[pos:pos + CSV_LENGTH_WORD + 1]
        if not _csv_length_ok(record, len(words) - pos):
            return None
        kinds = "*" * (record[CSV_LENGTH_WORD] // 2 - 1)
    elif kinds == "*":
        if not _port_operands(rd, w):
            return None
        # Shown as the immediate words the text form writes.
        return name, [_word_text(x) for x in words[pos + 1:rd.pos]], rd.pos
    ops = []
    if w in TYPED:
        if rd.pos + 1 < len(words) and words[rd.pos] == 0 and words[rd.pos + 1] == 0:
            rd.take(), rd.take()
            a, b = rd.take(), rd.take()
            ops.append("[%d, 0x%X]" % (a, b) if w != 91 else "[%d, %d]" % (a, b))
            kinds = _typed_layout(w, a, b)
        else:
            kinds = "rrk"
    elif w == 88:
        kinds = "rvbk"
    elif w == 522:
        kinds = "rmck"
    elif w == 199:
        sub = rd.take()
        ops.append(_word_text(sub))
        kinds = "rrd" if sub & 1 else "rrr"
    elif w in (381, 394):
        sub = rd.take()
        ops.append(_word_text(sub))
        kinds = FLOW_LAYOUT.get(sub, "") if w == 381 else USERPORT_LAYOUT if sub <= 3 else ""
    elif w in (179, 183):
        n = rd.take()
        ops.append(ref_name(rd.ref(True)))
        ops.append(_quote(rd.text(n)))
        return name, ops, rd.pos
    for kind in kinds:
        ops.append(rd.operand(kind))
    if w in (88, 522) and words[rd.pos - 1] & 0x8000:
        ops.append(rd.operand("b"))
    if w == 199 and not sub & 1:
        skipped = rd.take()
        if skipped:
            ops.append("#%d" % skipped)
    if w == 384:
        number, length = int(ops[2][1:]), int(ops[3][1:])
        if words[pos + 1] & 0x100:
            ops[2] = ref_name(number)
        if BIT_TABLE_REFS[0] <= length <= BIT_TABLE_REFS[1]:
            ops[3] = ref_name(length)
    for op in ops:
        if isinstance(op, list) and len(op) == 2:
            op[1] += rd.pos     # a jump's target counts from the end of the instruction
            op.append(rd.pos)
    return name, ops, rd.pos


def _family_note(words, pos):
    w = words[pos]
    if w in STOP_WORDS:
        return "stops the program"
    if _modem_stops(words, pos):
        return "PORT_MODEM of kind %d stops the program" % words[pos + 2]
    if w in OPCODES:
        return "%s: operands not in a form the assembler writes" % OPCODES[w][0]
    return "opcode of another instruction family; its operands are not decoded"


def _split_trailer(image):
    """(code bytes, .features text) of an image."""
    if image and image[-1] in (0xFE, 0xFF):
        if len(image) % 2 == 0 and image[-2:] == b"\xff\xff":
            return image[:-2], "none"
        return image, "raw"
    feats = features_of(image)
    if len(image) >= TRAILER_SIZE and len(image) % 2 == 0 \
            and image[-TRAILER_SIZE:] == trailer_bytes(feats):
        return image[:-TRAILER_SIZE], "0x%08X" % feats
    return image, "raw"


def disassemble(image, refs=None):
    """Text of an image; assembling the text gives the same image."""
    image = bytes(image)
    if refs is None:
        refs = 16 if features_of(image) & FEATURE_REFS16 else 32
    code, feats = _split_trailer(image)
    # A reading forced against the trailer keeps the trailer as words, so the text still
    # assembles to the same bytes.
    if feats.startswith("0x") and bool(int(feats, 16) & FEATURE_REFS16) != (refs == 16) \
            or feats == "none" and refs == 16:
        code, feats = image, "raw"
    nwords = len(code) // 2
    words = list(struct.unpack("<%dH" % nwords, code[:nwords * 2]))
    lines = _disassembly_lines(_entries(words, refs), nwords, refs, feats)
    if len(code) % 2:
        lines.append("    .byte %d" % code[-1])
    return "\n".join(line.rstrip() for line in lines) + "\n"


def _entries(words, refs):
    """(position, decoded instruction or ".word" text, note, next position) for each step of
    the word stream, as the disassembler reads it."""
    entries, pos, nwords = [], 0, len(words)
    while pos < nwords:
        name = OPCODES.get(words[pos], ("",))[0]
        try:
            try:
                dec = _decode(words, pos, refs)
            except (_Raw, _NotMine) as e:
                # The controller reads these operands all the same: one .word line holds them.
                end = _decode(words, pos, refs, strict=False)[2]
                dec = e
        except _Short:
            entries.append((pos, ".word %d" % words[pos], "%s truncated" % name, pos + 1))
            pos += 1
            continue
        if isinstance(dec, Exception):
            entries.append((pos, ".word " + ", ".join(str(x) for x in words[pos:end]),
                            "%s with a non-zero pad byte" % name if isinstance(dec, _Raw) else
                            "%s: operands not in a form the assembler writes" % name, end))
            pos = end
        elif dec is None:
            entries.append((pos, ".word %d" % words[pos], _family_note(words, pos), pos + 1))
            pos += 1
        else:
            entries.append((pos, dec, None, dec[2]))
            pos = dec[2]
    return entries


def _disassembly_lines(entries, nwords, refs, feats):
    starts = {e[0] for e in entries} | {nwords}
    targets = set()
    for _, dec, _, _ in entries:
        if isinstance(dec, tuple):
            for op in dec[1]:
                if isinstance(op, list) and op[1] in starts:
                    targets.add(op[1])

    lines = [".refs %d" % refs, ".features %s" % feats]
    for pos, dec, note, _ in entries:
        if pos in targets:
            lines.append("L%d:" % pos)
        if isinstance(dec, str):
            lines.append("    %s%s" % (dec, "    ; " + note if note else ""))
            continue
        name, ops, _ = dec
        texts = []
        for op in ops:
            if isinstance(op, list):
                _, target, end = op
                texts.append("L%d" % target if target in targets else "#%d" % (target - end))
            else:
                texts.append(op)
        if texts and texts[0].startswith("["):
            lines.append("    %s %s %s" % (name, texts[0], ", ".join(texts[1:])))
        else:
            lines.append(("    %s %s" % (name, ", ".join(texts))).rstrip())
    if nwords in targets:
        lines.append("L%d:" % nwords)
    return lines


def image_problem(image):
    """Why an image cannot be a program the controller runs, or None: it is empty, it is text
    (a program source rather than its assembled image), or the controller would stop on a word
    before it reached an END."""
    image = bytes(image)
    if not image:
        return "it is empty"
    if all(b in b"\t\n\r" or 0x20 <= b < 0x7F for b in image):
        return "it is text (a program source? assemble it with ladasm.py asm first)"
    words, refs = _image_words(image)
    for pos, dec, _, _ in _entries(words, refs):
        if isinstance(dec, tuple) and dec[0] == "END":
            return None
        if isinstance(dec, str) and (words[pos] in STOP_WORDS or _modem_stops(words, pos)):
            return "the controller would stop at its word %d (%d), before any END" % (pos, words[pos])
    return "it has " + NO_END


NO_END = "no END instruction: the controller would run past its last word"


def has_end(image):
    words, refs = _image_words(image)
    return any(isinstance(dec, tuple) and dec[0] == "END" for _, dec, _, _ in _entries(words, refs))


def _image_words(image):
    """(program words, reference mode) of an image, as the controller walks them."""
    refs = 16 if features_of(image) & FEATURE_REFS16 else 32
    code, _ = _split_trailer(bytes(image))
    return list(struct.unpack("<%dH" % (len(code) // 2), code[:len(code) // 2 * 2])), refs


# ---------------------------------------------------------------------------------------------
# Command line

def main(argv=None):
    parser = argparse.ArgumentParser(description="Ladder assembler and disassembler.")
    sub = parser.add_subparsers(dest="command", required=True)
    a = sub.add_parser("asm", help="assemble a program text")
    a.add_argument("file")
    a.add_argument("-o", "--output", default="ladder.pgm")
    a.add_argument("--raw", action="store_true", help="write the bare image, no file header")
    a.add_argument("--no-trailer", action="store_true",
                   help="no editor-feature trailer (the image ends in 0xFF)")
    d = sub.add_parser("dis", help="disassemble ladder.pgm or a bare image")
    d.add_argument("file")
    d.add_argument("--raw", action="store_true",
                   help="the file is a bare image, also when it starts like a stored block")
    d.add_argument("--refs", type=int, choices=(16, 32),
                   help="reference mode instead of the one the features name")
    args = parser.parse_args(argv)
    try:
        if args.command == "asm":
            with open(args.file, encoding="utf-8") as f:
                image = assemble(f.read(), no_trailer=args.no_trailer)
            if not has_end(image):
                raise LadasmError("%s has %s" % (args.file, NO_END))
            if args.raw:
                with open(args.output, "wb") as f:
                    f.write(image)
            else:
                write_pgm(args.output, image)
        else:
            with open(args.file, "rb") as f:
                raw = f.read()
            # A file whose first eight bytes are a stored block's header, its size field counting
            # the rest, is "ladder.pgm"; anything else is read as the bare image the programming
            # link uploads.
            if args.raw or len(raw) < 8 or struct.unpack_from("<I", raw, 4)[0] != len(raw) - 8:
                image = raw
            else:
                image = parse_pgm(raw)
            sys.stdout.write(disassemble(image, refs=args.refs))
    except (OSError, LadasmError) as e:
        print("ladasm: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
