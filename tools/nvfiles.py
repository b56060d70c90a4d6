#!/usr/bin/env python3
"""Read, write and check the controller's stored files under a board root's /mnt/cfg.

Usable as a module (system tests build and examine fixtures with it) and from the command line:

    nvfiles.py [--root DIR] check
    nvfiles.py [--root DIR] dump [FILE]
    nvfiles.py [--root DIR] get-sr N
    nvfiles.py [--root DIR] set-sr N VALUE
    nvfiles.py [--root DIR] write-program FILE
    nvfiles.py [--root DIR] defaults

The board root comes from --root, else $PLC_ROOT, else the project's board-root; board path
"/mnt/cfg/x" is ROOT/mnt/cfg/x.
Everything is little-endian.
"""

import argparse
import os
import struct
import sys
import tempfile

import boardroot

CFG_DIR = "mnt/cfg"

PROGRAM_FILE = "ladder.pgm"
CONFIG_FILE = "config.pgm"
REGISTER_FILE = "autoreg.dta"
BACKUP_FILE = "bkpreg.dta"
BBRAM_FILE = "bbram.dta"
MARKER_FILE = "saved.dat"
RETAIN_FILE = "retnreg.dta"
OEM_FILE = "oeminfo"
IDENTITY_FILE = "TINYIMGE.BIN"

ALL_FILES = (PROGRAM_FILE, CONFIG_FILE, REGISTER_FILE, BACKUP_FILE, BBRAM_FILE, MARKER_FILE,
             RETAIN_FILE, OEM_FILE, IDENTITY_FILE)

IMAGE_SIZE = 109176
BBRAM_SIZE = 32
MARKER = b"Saved autoreg.dta"
IDENTITY_SIZE = 124
BACKUP_TRAILER_SIZE = 8
# Trailer of a freshly stored backup: marker 'Z', then the restored status 0xFF ("not restored").
DEFAULT_BACKUP_TRAILER = bytes([0x5A, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0])
BACKUP_MARKER = 0x5A

# Register image landmarks.
SR_FIRST_WORD = 128            # SR1: the SR region starts at byte 256
ESR_FIRST_WORD = 54272         # SR193 = ESR1: the ESR region starts at byte 108,544
F_REGION_OFFSET = 640          # force table lives in region F (256 bytes)
F_REGION_SIZE = 256
SECURITY_OFFSET = 109088
SECURITY_SIZE = 80
WATCHBAT_OFFSET = 109168
WATCHBAT = b"WATCHBAT"

# The controller reads at most (block capacity - 8) data bytes; a larger size field can never
# come back complete.
PROGRAM_READ_LIMIT = 4194296
PROGRAM_VALID_MAX = 2097152
EMPTY_PROGRAM = b"\x09\x00"

# name, header kind, read limit, largest size start-up accepts, feature bits that make it required
# (None: always required; 0: never validated).
_BLOCK_RULES = (
    ("io", "nv", 1040376, 520192, None),
    ("net", "nv", 4088, 4096, None),
    # 80 bytes of security data plus the 8 "WATCHBAT" bytes after it reach the end of the image.
    ("security", "short", 88, 80, None),
    ("driver", "nv", 4194296, 4194304, 0x01),
    ("sms", "nv", 131064, 131072, 0x02),
    ("datalog", "nv", 131064, 131072, 0x04),
    ("param", "nv", 65528, None, 0),
    ("mqtt", "nv", 8388600, 8388608, 0x90),
)
BLOCK_NAMES = tuple(r[0] for r in _BLOCK_RULES)
_RULES = {r[0]: r for r in _BLOCK_RULES}


class NvFormatError(ValueError):
    """A stored file does not have the layout its name promises."""


# ---------------------------------------------------------------------------------------------
# CRC-16 (reflected 0xA001, initial 0xFFFF, no final inversion)

def _make_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return tuple(table)


_CRC_TABLE = _make_table()


def crc16(data, crc=0xFFFF):
    """CRC-16 of data; pass crc to continue a running value."""
    table = _CRC_TABLE
    for b in bytes(data):
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


# ---------------------------------------------------------------------------------------------
# Paths and atomic writes

def cfg_path(root, name):
    return os.path.join(root, CFG_DIR, name)


def write_file(root, name, data):
    """Replace /mnt/cfg/name with data, mode 0600, so readers see the old or the new file only."""
    path = cfg_path(root, name)
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    # mkstemp creates the file 0600 and in the same directory, so the rename cannot cross devices.
    fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(bytes(data))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    # The rename itself must reach the disk before a simulated power cut.
    dfd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def read_file(root, name):
    with open(cfg_path(root, name), "rb") as f:
        return f.read()


def exists(root, name):
    return os.path.isfile(cfg_path(root, name))


def remove_file(root, name):
    """Remove /mnt/cfg/name; True when it was there."""
    try:
        os.unlink(cfg_path(root, name))
        return True
    except FileNotFoundError:
        return False


# ---------------------------------------------------------------------------------------------
# Stored blocks {u32 check word, u32 size, data}

def make_block(data, high=0):
    """A valid block for data: CRC-16 in the low half of the check word, size = len(data).

    high is the check word's upper half: 0 in blocks the controller writes itself, 0xFFFF after
    a download into an erased block; checks ignore it.
    """
    data = bytes(data)
    return ((high & 0xFFFF) << 16 | crc16(data), len(data), data)


def make_security_block(data):
    data = bytes(data)
    return (crc16(data), len(data), data)


def block_crc_ok(block):
    check, size, data = block
    return len(data) == size and crc16(data) == check & 0xFFFF


def split_block(raw):
    """(check word, data) of bytes that hold one whole stored block {u32 check word, u32 size,
    data}, its size field counting exactly the bytes after the header; else None. The CRC is left
    to the caller."""
    if len(raw) < 8:
        return None
    check, size = struct.unpack_from("<II", raw)
    if size != len(raw) - 8:
        return None
    return check, bytes(raw[8:])


def _pack_nv(block):
    check, size, data = block
    return struct.pack("<II", check & 0xFFFFFFFF, size & 0xFFFFFFFF) + bytes(data)


def _pack_short(block):
    check, size, data = block
    if not 0 <= check <= 0xFFFF or not 0 <= size <= 0xFFFF:
        raise ValueError("security block check and size are 16-bit fields")
    return struct.pack("<HH", size, check) + bytes(data)


# ---------------------------------------------------------------------------------------------
# Program

def program_features(image):
    """The editor feature word carried at the end of a program image."""
    image = bytes(image)
    # Shorter images (the 2-byte empty program) hold no feature word.
    if len(image) < 9 or image[-1] in (0xFE, 0xFF):
        return 0
    return struct.unpack_from("<I", image, len(image) - 9)[0]


def parse_program(raw):
    """(check, size, image, problems) of the bytes of ladder.pgm."""
    problems = []
    if len(raw) < 8:
        return None, None, b"", ["header is %d bytes, needs 8" % len(raw)]
    check, size = struct.unpack_from("<II", raw)
    image = raw[8:8 + size]
    if size > PROGRAM_READ_LIMIT:
        problems.append("size %d exceeds the %d bytes that are read" % (size, PROGRAM_READ_LIMIT))
    if len(image) < size:
        problems.append("short: size field %d, %d image bytes present" % (size, len(image)))
    elif len(raw) > 8 + size:
        problems.append("%d bytes after the image" % (len(raw) - 8 - size))
    if size == 0 or size > PROGRAM_VALID_MAX:
        problems.append("size %d outside 1..%d" % (size, PROGRAM_VALID_MAX))
    if len(image) == size and crc16(image) != check & 0xFFFF:
        problems.append("CRC 0x%04X in check word, image has 0x%04X"
                        % (check & 0xFFFF, crc16(image)))
    return check, size, image, problems


def read_program(root):
    """(check, size, image) of ladder.pgm."""
    check, size, image, problems = parse_program(read_file(root, PROGRAM_FILE))
    if check is None or len(image) < size:
        raise NvFormatError("%s: %s" % (PROGRAM_FILE, "; ".join(problems)))
    return check, size, image


def write_program(root, image, check=None, size=None):
    image = bytes(image)
    if check is None:
        check = crc16(image)
    write_file(root, PROGRAM_FILE,
               _pack_nv((check, len(image) if size is None else size, image)))


# ---------------------------------------------------------------------------------------------
# Configuration

def default_io_config():
    # Three empty slots: type 0x00FF, length 0.
    return struct.pack("<HH", 0x00FF, 0) * 3


def default_net_config():
    data = bytearray(34)
    data[6] = 0x40
    return bytes(data)


def default_table():
    return struct.pack("<II", 8, 0)


def default_config():
    """The blocks a freshly started controller stores in config.pgm.

    Start-up gives defaults to every block but the parameter table, which stays as the empty
    block it is in memory before anything is loaded: check word 0, size 0.
    """
    return {
        "io": make_block(default_io_config()),
        "net": make_block(default_net_config()),
        "security": make_security_block(bytes(SECURITY_SIZE)),
        "driver": make_block(default_table()),
        "sms": make_block(default_table()),
        "datalog": make_block(default_table()),
        "param": (0, 0, b""),
        "mqtt": make_block(default_table()),
    }


def parse_config(raw):
    """(blocks, problems) of the bytes of config.pgm; blocks holds those read completely."""
    blocks = {}
    problems = []
    pos = 0
    for name, kind, limit, _, _ in _BLOCK_RULES:
        head = 8 if kind == "nv" else 4
        if len(raw) - pos < head:
            problems.append("ends in the header of the %s block" % name)
            return blocks, problems
        if kind == "nv":
            check, size = struct.unpack_from("<II", raw, pos)
        else:
            size, check = struct.unpack_from("<HH", raw, pos)
        pos += head
        if size > limit:
            problems.append("%s block: size %d exceeds the %d bytes that are read"
                            % (name, size, limit))
        data = raw[pos:pos + size]
        if len(data) < size:
            problems.append("%s block: size field %d, %d data bytes present"
                            % (name, size, len(data)))
            return blocks, problems
        pos += size
        blocks[name] = (check, size, data)
    if pos < len(raw):
        problems.append("%d bytes after the last block" % (len(raw) - pos))
    return blocks, problems


def read_config(root):
    """{name: (check, size, data)} of config.pgm, in file order."""
    blocks, problems = parse_config(read_file(root, CONFIG_FILE))
    if len(blocks) != len(BLOCK_NAMES):
        raise NvFormatError("%s: %s" % (CONFIG_FILE, "; ".join(problems)))
    return blocks


def write_config(root, blocks):
    """Write config.pgm. Each value is (check, size, data) as stored, or bare data to be given a
    valid check and size; missing blocks take their defaults."""
    unknown = set(blocks) - set(BLOCK_NAMES)
    if unknown:
        raise ValueError("unknown config blocks: %s" % ", ".join(sorted(unknown)))
    full = default_config()
    for name, value in blocks.items():
        if isinstance(value, (bytes, bytearray, memoryview)):
            value = make_security_block(value) if name == "security" else make_block(value)
        full[name] = tuple(value)
    out = bytearray()
    for name, kind, _, _, _ in _BLOCK_RULES:
        out += _pack_nv(full[name]) if kind == "nv" else _pack_short(full[name])
    write_file(root, CONFIG_FILE, out)


def config_problems(blocks, features):
    """What start-up validation would reject, plus any block whose CRC does not match."""
    problems = []
    for name, _, _, valid_max, needed in _BLOCK_RULES:
        if name not in blocks:
            continue
        check, size, data = blocks[name]
        required = needed is None or (needed and features & needed)
        if required and (size == 0 or size > valid_max):
            why = "" if needed is None else " (program feature 0x%X)" % (features & needed)
            problems.append("%s block: size %d outside 1..%d%s" % (name, size, valid_max, why))
        # The parameter table is never validated, so its check word carries no promise.
        if name != "param" and size > 0 and crc16(data) != check & 0xFFFF:
            problems.append("%s block: CRC 0x%04X in check word, data has 0x%04X"
                            % (name, check & 0xFFFF, crc16(data)))
    return problems


# ---------------------------------------------------------------------------------------------
# Register image

def sr_word(n):
    """Word index in the register image of SR n (1..448)."""
    if 1 <= n <= 192:
        return SR_FIRST_WORD - 1 + n
    if 193 <= n <= 448:
        return ESR_FIRST_WORD + n - 193
    raise ValueError("SR%d does not exist (1..448)" % n)


def get_word(image, index):
    if not 0 <= index < IMAGE_SIZE // 2:
        raise IndexError("word %d outside the image" % index)
    return struct.unpack_from("<H", image, 2 * index)[0]


def set_word(image, index, value):
    if not 0 <= index < IMAGE_SIZE // 2:
        raise IndexError("word %d outside the image" % index)
    struct.pack_into("<H", image, 2 * index, value & 0xFFFF)


def get_sr(image, n):
    return get_word(image, sr_word(n))


def set_sr(image, n, value):
    set_word(image, sr_word(n), value)


def get_sr32(image, n):
    """The 32-bit value in SR n and SR n+1, low word first."""
    return get_sr(image, n) | get_sr(image, n + 1) << 16


def set_sr32(image, n, value):
    set_sr(image, n, value & 0xFFFF)
    set_sr(image, n + 1, (value >> 16) & 0xFFFF)


def get_bytes(image, offset, length):
    if offset < 0 or length < 0 or offset + length > len(image):
        raise IndexError("bytes %d..%d outside the image" % (offset, offset + length - 1))
    return bytes(image[offset:offset + length])


def set_bytes(image, offset, data):
    if offset < 0 or offset + len(data) > len(image):
        raise IndexError("bytes %d..%d outside the image" % (offset, offset + len(data) - 1))
    image[offset:offset + len(data)] = data


def new_image():
    return bytearray(IMAGE_SIZE)


def parse_registers(raw):
    """(crc_field, reserved, size_field, image, problems) of the bytes of autoreg.dta."""
    if len(raw) < 8:
        return None, None, None, b"", ["header is %d bytes, needs 8" % len(raw)]
    crc_field, reserved, size_field = struct.unpack_from("<HHI", raw)
    image = raw[8:8 + IMAGE_SIZE]
    problems = []
    if size_field != IMAGE_SIZE:
        problems.append("size field %d, image is %d" % (size_field, IMAGE_SIZE))
    if reserved != 0:
        problems.append("u16 after the CRC is 0x%04X, not 0" % reserved)
    if len(image) < IMAGE_SIZE:
        problems.append("short: %d image bytes, needs %d" % (len(image), IMAGE_SIZE))
    else:
        if len(raw) > 8 + IMAGE_SIZE:
            problems.append("%d bytes after the image" % (len(raw) - 8 - IMAGE_SIZE))
        if crc16(image) != crc_field:
            problems.append("CRC field 0x%04X, image has 0x%04X" % (crc_field, crc16(image)))
    return crc_field, reserved, size_field, image, problems


def read_registers(root):
    """(crc_field, size_field, image, crc_ok) of autoreg.dta; image is a bytearray."""
    crc_field, _, size_field, image, problems = parse_registers(read_file(root, REGISTER_FILE))
    if len(image) < IMAGE_SIZE:
        raise NvFormatError("%s: %s" % (REGISTER_FILE, "; ".join(problems)))
    return crc_field, size_field, bytearray(image), crc16(image) == crc_field


def write_registers(root, image, crc=None, size=IMAGE_SIZE):
    image = bytes(image)
    if len(image) != IMAGE_SIZE:
        raise ValueError("register image is %d bytes, needs %d" % (len(image), IMAGE_SIZE))
    if crc is None:
        crc = crc16(image)
    write_file(root, REGISTER_FILE, struct.pack("<HHI", crc, 0, size) + image)


def image_block_problems(image):
    """Force table and security block as start-up would judge them from the image."""
    problems = []
    size = get_sr32(image, 15)
    if not 1 <= size <= F_REGION_SIZE:
        problems.append("force table size SR15-16 = %d outside 1..%d" % (size, F_REGION_SIZE))
    elif crc16(image[F_REGION_OFFSET:F_REGION_OFFSET + size]) != get_sr(image, 25):
        problems.append("force table CRC SR25 = 0x%04X does not match" % get_sr(image, 25))
    size = get_sr32(image, 21)
    if not 1 <= size <= SECURITY_SIZE:
        problems.append("security size SR21-22 = %d outside 1..%d" % (size, SECURITY_SIZE))
    elif crc16(image[SECURITY_OFFSET:SECURITY_OFFSET + size]) != get_sr(image, 28):
        problems.append("security CRC SR28 = 0x%04X does not match" % get_sr(image, 28))
    return problems


# ---------------------------------------------------------------------------------------------
# Register backup

def parse_backup(raw):
    """(check, size, image, trailer, problems) of the bytes of bkpreg.dta."""
    if len(raw) < 8:
        return None, None, b"", b"", ["header is %d bytes, needs 8" % len(raw)]
    check, size = struct.unpack_from("<II", raw)
    problems = []
    if size != IMAGE_SIZE:
        problems.append("size field %d, image is %d" % (size, IMAGE_SIZE))
    image = raw[8:8 + IMAGE_SIZE]
    trailer = raw[8 + IMAGE_SIZE:8 + IMAGE_SIZE + BACKUP_TRAILER_SIZE]
    want = 8 + IMAGE_SIZE + BACKUP_TRAILER_SIZE
    if len(raw) < want:
        problems.append("short: %d bytes, needs %d" % (len(raw), want))
    elif len(raw) > want:
        problems.append("%d bytes after the trailer" % (len(raw) - want))
    if len(image) == IMAGE_SIZE and crc16(image) != check & 0xFFFF:
        problems.append("CRC 0x%04X in check word, image has 0x%04X"
                        % (check & 0xFFFF, crc16(image)))
    return check, size, image, trailer, problems


def read_backup(root):
    """(check, size, image, trailer, crc_ok) of bkpreg.dta."""
    check, size, image, trailer, problems = parse_backup(read_file(root, BACKUP_FILE))
    if len(trailer) < BACKUP_TRAILER_SIZE:
        raise NvFormatError("%s: %s" % (BACKUP_FILE, "; ".join(problems)))
    return check, size, bytearray(image), bytes(trailer), crc16(image) == check & 0xFFFF


def write_backup(root, image, trailer=DEFAULT_BACKUP_TRAILER, check=None, size=IMAGE_SIZE):
    """Write bkpreg.dta; the default check word is what storing a backup leaves: the upper half
    still 0xFFFF from erasing the store, the CRC-16 in the lower half."""
    image = bytes(image)
    trailer = bytes(trailer)
    if len(image) != IMAGE_SIZE or len(trailer) != BACKUP_TRAILER_SIZE:
        raise ValueError("backup needs a %d-byte image and a %d-byte trailer"
                         % (IMAGE_SIZE, BACKUP_TRAILER_SIZE))
    if check is None:
        check = 0xFFFF0000 | crc16(image)
    write_file(root, BACKUP_FILE, struct.pack("<II", check, size) + image + trailer)


# ---------------------------------------------------------------------------------------------
# Small files

def _read_exact(root, name, size):
    data = read_file(root, name)
    if len(data) != size:
        raise NvFormatError("%s: %d bytes, needs %d" % (name, len(data), size))
    return data


def read_bbram(root):
    return _read_exact(root, BBRAM_FILE, BBRAM_SIZE)


def write_bbram(root, data):
    data = bytes(data)
    if len(data) != BBRAM_SIZE:
        raise ValueError("bbram is %d bytes" % BBRAM_SIZE)
    write_file(root, BBRAM_FILE, data)


def marker_present(root):
    return exists(root, MARKER_FILE)


def read_marker(root):
    return read_file(root, MARKER_FILE)


def write_marker(root):
    write_file(root, MARKER_FILE, MARKER)


def read_retnreg(root):
    """(SR29, SR30) kept across a register wipe."""
    return struct.unpack("<HH", _read_exact(root, RETAIN_FILE, 4))


def write_retnreg(root, sr29, sr30):
    write_file(root, RETAIN_FILE, struct.pack("<HH", sr29, sr30))


def read_oeminfo(root):
    return _read_exact(root, OEM_FILE, 1)[0]


def write_oeminfo(root, code):
    write_file(root, OEM_FILE, bytes([code]))


# ---------------------------------------------------------------------------------------------
# Identity image: {u32 check, u32 size, 116 data bytes}; MACs at 8 and 14, texts at 32 and 50.

IDENTITY_DATA_SIZE = IDENTITY_SIZE - 8
MAC1_OFFSET, MAC2_OFFSET = 8, 14
MAC1_TEXT_OFFSET, MAC2_TEXT_OFFSET = 32, 50
MAC_TEXT_SIZE = 18


def _mac_bytes(mac):
    if isinstance(mac, str):
        mac = bytes(int(p, 16) for p in mac.replace("-", ":").split(":"))
    mac = bytes(mac)
    if len(mac) != 6:
        raise ValueError("a MAC address has 6 bytes")
    return mac


def mac_text(mac):
    return ":".join("%02X" % b for b in _mac_bytes(mac))


def make_identity(mac1, mac2=None):
    """A 124-byte identity image holding the MAC addresses and their text forms."""
    image = bytearray(IDENTITY_SIZE)
    for mac, at, text_at in ((mac1, MAC1_OFFSET, MAC1_TEXT_OFFSET),
                             (mac2, MAC2_OFFSET, MAC2_TEXT_OFFSET)):
        if mac is None:
            continue
        mac = _mac_bytes(mac)
        image[at:at + 6] = mac
        # 17 characters and the NUL that ends them.
        image[text_at:text_at + 17] = mac_text(mac).encode("ascii")
    struct.pack_into("<II", image, 0, crc16(image[8:]), IDENTITY_DATA_SIZE)
    return bytes(image)


def identity_macs(image):
    """(first MAC text, second MAC text or None); the second is present when byte 15 is set."""
    image = bytes(image)
    first = mac_text(image[MAC1_OFFSET:MAC1_OFFSET + 6])
    second = mac_text(image[MAC2_OFFSET:MAC2_OFFSET + 6]) if image[15] else None
    return first, second


def read_identity(root):
    return _read_exact(root, IDENTITY_FILE, IDENTITY_SIZE)


def write_identity(root, image):
    image = bytes(image)
    if len(image) != IDENTITY_SIZE:
        raise ValueError("identity image is %d bytes" % IDENTITY_SIZE)
    write_file(root, IDENTITY_FILE, image)


# ---------------------------------------------------------------------------------------------
# Whole-directory operations

def update_config(root, blocks):
    """Replaces the given blocks of config.pgm and keeps the others as stored: a tool that
    stores one block must not reset the driver table, the data log or the rest. A missing or
    unreadable file gives the defaults for the blocks not given."""
    stored = {}
    if exists(root, CONFIG_FILE):
        try:
            stored = read_config(root)
        except NvFormatError:
            pass
    write_config(root, {**stored, **blocks})


def write_defaults(root):
    """ladder.pgm and config.pgm as a controller writes them when it starts without any."""
    write_program(root, EMPTY_PROGRAM)
    write_config(root, default_config())


def prepare_configured_root(root):
    """Gives a board root what a configured controller keeps, so that a configuration stored in
    it is used: without a program or register file start-up takes the factory defaults,
    configuration included."""
    if not exists(root, PROGRAM_FILE):
        write_defaults(root)
    if not exists(root, REGISTER_FILE):
        image = bytearray(new_image())
        set_sr32(image, 15, 4)                  # empty force table and its CRC
        set_sr(image, 25, crc16(bytes(4)))
        set_sr32(image, 21, 80)                 # security block (all zero) and its CRC
        set_sr(image, 28, crc16(bytes(80)))
        set_sr(image, 29, 1)
        set_sr(image, 61, 1)
        write_registers(root, bytes(image))
        write_marker(root)


def _exact_problems(raw, size):
    if len(raw) < size:
        return ["short: %d bytes, needs %d" % (len(raw), size)]
    if len(raw) > size:
        return ["%d bytes, needs %d" % (len(raw), size)]
    return []


def check(root):
    """Problems found in the stored files present under root, as "file: what" lines."""
    problems = []

    def add(name, found):
        problems.extend("%s: %s" % (name, p) for p in found)

    features = 0
    if exists(root, PROGRAM_FILE):
        _, size, image, found = parse_program(read_file(root, PROGRAM_FILE))
        add(PROGRAM_FILE, found)
        if size is not None and len(image) == size:
            features = program_features(image)
    if exists(root, CONFIG_FILE):
        blocks, found = parse_config(read_file(root, CONFIG_FILE))
        add(CONFIG_FILE, found + config_problems(blocks, features))
    if exists(root, REGISTER_FILE):
        add(REGISTER_FILE, parse_registers(read_file(root, REGISTER_FILE))[4])
    if exists(root, BACKUP_FILE):
        add(BACKUP_FILE, parse_backup(read_file(root, BACKUP_FILE))[4])
    for name, size in ((BBRAM_FILE, BBRAM_SIZE), (RETAIN_FILE, 4), (OEM_FILE, 1),
                       (IDENTITY_FILE, IDENTITY_SIZE)):
        if exists(root, name):
            add(name, _exact_problems(read_file(root, name), size))
    if exists(root, MARKER_FILE) and read_file(root, MARKER_FILE) != MARKER:
        add(MARKER_FILE, ["content is not %r" % MARKER.decode()])
    return problems


def verdict(root, problems):
    """The closing line of a check: which files it read and whether they hold."""
    present = [name for name in ALL_FILES if exists(root, name)]
    if not present:
        return "no stored files under %s" % os.path.join(root, CFG_DIR)
    names = ", ".join(present)
    if not problems:
        return "ok: %d stored file%s checked (%s)" % (len(present), "s"[:len(present) != 1], names)
    files = sorted({p.split(":", 1)[0] for p in problems}, key=ALL_FILES.index)
    return "%d problem%s in %s; %d stored file%s checked (%s)" % (
        len(problems), "s"[:len(problems) != 1], ", ".join(files),
        len(present), "s"[:len(present) != 1], names)


# ---------------------------------------------------------------------------------------------
# Human-readable summaries

def _hex(data, limit=16):
    data = bytes(data)
    text = data[:limit].hex(" ")
    return text + (" ..." if len(data) > limit else "")


def _dump_program(raw):
    check, size, image, problems = parse_program(raw)
    if check is None:
        return problems
    lines = ["check 0x%08X size %d (%d bytes present), image CRC 0x%04X"
             % (check, size, len(image), crc16(image))]
    if bytes(image) == EMPTY_PROGRAM:
        kind = "empty program"
    elif len(image) >= 12 and image[:2] == b"\x4a\x00" and image[4:8] == b"XTI\x00":
        kind = "IEC application, code length %d" % struct.unpack_from("<I", image, 8)[0]
    else:
        kind = "ladder program"
    lines.append("%s, features 0x%08X, starts %s" % (kind, program_features(image), _hex(image)))
    return lines + problems


def _dump_config(raw):
    blocks, problems = parse_config(raw)
    lines = []
    for name in BLOCK_NAMES:
        if name not in blocks:
            continue
        check, size, data = blocks[name]
        width = 4 if name == "security" else 8
        lines.append("%-8s check 0x%0*X size %6d CRC %s  %s"
                     % (name, width, check, size,
                        "ok" if crc16(data) == check & 0xFFFF else "0x%04X" % crc16(data),
                        _hex(data)))
    return lines + problems


def _dump_registers(raw):
    crc_field, reserved, size_field, image, problems = parse_registers(raw)
    if crc_field is None:
        return problems
    lines = ["CRC 0x%04X, 0x%04X, size %d, %d image bytes" % (crc_field, reserved, size_field,
                                                              len(image))]
    if len(image) == IMAGE_SIZE:
        lines.append("SR5 mode %d, SR29 %d, SR30 %d, SR164 0x%04X, SR199 0x%04X, WATCHBAT %s"
                     % (get_sr(image, 5), get_sr(image, 29), get_sr(image, 30),
                        get_sr(image, 164), get_sr(image, 199),
                        "yes" if image[WATCHBAT_OFFSET:WATCHBAT_OFFSET + 8] == WATCHBAT
                        else "no"))
        lines.extend("note: " + p for p in image_block_problems(image))
    return lines + problems


def _dump_backup(raw):
    check, size, image, trailer, problems = parse_backup(raw)
    if check is None:
        return problems
    lines = ["check 0x%08X size %d, trailer %s" % (check, size, _hex(trailer))]
    if len(trailer) == BACKUP_TRAILER_SIZE:
        lines.append("marker %s, restored status 0x%02X"
                     % ("present" if trailer[0] == BACKUP_MARKER else "absent", trailer[4]))
    return lines + problems


def _dump_identity(raw):
    if len(raw) != IDENTITY_SIZE:
        return _exact_problems(raw, IDENTITY_SIZE)
    check, size = struct.unpack_from("<II", raw)
    first, second = identity_macs(raw)
    return ["check 0x%08X size %d, MAC1 %s, MAC2 %s" % (check, size, first, second or "none")]


def _dump_small(name, raw):
    if name == RETAIN_FILE and len(raw) == 4:
        return ["SR29 %d, SR30 %d" % struct.unpack("<HH", raw)]
    if name == OEM_FILE and len(raw) == 1:
        return ["OEM code %d" % raw[0]]
    if name == MARKER_FILE:
        return [repr(raw)]
    return ["%d bytes: %s" % (len(raw), _hex(raw, 32))]


def dump(root, names=None):
    """Summary lines of the given files (all known ones when None)."""
    handlers = {PROGRAM_FILE: _dump_program, CONFIG_FILE: _dump_config,
                REGISTER_FILE: _dump_registers, BACKUP_FILE: _dump_backup,
                IDENTITY_FILE: _dump_identity}
    out = []
    for name in names or ALL_FILES:
        if not exists(root, name):
            out.append("%s: absent" % name)
            continue
        raw = read_file(root, name)
        handler = handlers.get(name)
        lines = handler(raw) if handler else _dump_small(name, raw)
        out.append("%s (%d bytes)" % (name, len(raw)))
        out.extend("  " + line for line in lines)
    return out


# ---------------------------------------------------------------------------------------------
# Command line

_int = boardroot.number


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check", help="validate every stored file present and print the verdict; "
                                 "exit 1 on problems")
    p = sub.add_parser("dump", help="summarise the stored files")
    p.add_argument("file", nargs="?", choices=ALL_FILES)
    p = sub.add_parser("get-sr", help="print SR N from autoreg.dta")
    p.add_argument("n", type=_int)
    p = sub.add_parser("set-sr", help="set SR N in autoreg.dta and rewrite its CRC")
    p.add_argument("n", type=_int)
    p.add_argument("value", type=_int)
    p.add_argument("--create", action="store_true",
                   help="start from a zero image when autoreg.dta is absent")
    p = sub.add_parser("write-program", help="store a program image as ladder.pgm")
    p.add_argument("file")
    p.add_argument("--check", type=_int, help="check word to store instead of the CRC")
    sub.add_parser("defaults", help="write ladder.pgm and config.pgm as a fresh controller does")
    boardroot.root_option(parser, sub)
    args = parser.parse_args(argv)

    root = boardroot.board_root("nvfiles", args.root)

    try:
        if args.command == "check":
            problems = check(root)
            for line in problems:
                print(line)
            print(verdict(root, problems))
            return 1 if problems else 0
        if args.command == "dump":
            print("\n".join(dump(root, [args.file] if args.file else None)))
        elif args.command == "get-sr":
            image = read_registers(root)[2]
            print(get_sr(image, args.n))
        elif args.command == "set-sr":
            sr_word(args.n)
            if not 0 <= args.value <= 0xFFFF:
                raise ValueError("value %d is not a 16-bit word" % args.value)
            if args.create and not exists(root, REGISTER_FILE):
                image = new_image()
            else:
                image = read_registers(root)[2]
            set_sr(image, args.n, args.value)
            write_registers(root, image)
        elif args.command == "write-program":
            with open(args.file, "rb") as f:
                write_program(root, f.read(), check=args.check)
        elif args.command == "defaults":
            write_defaults(root)
    except (OSError, ValueError) as e:
        print("nvfiles: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
