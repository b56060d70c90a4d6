#!/usr/bin/env python3
"""Program files and register clone files on the controller's card (drive A:, or the USB disk).

Usable as a module (system tests check and build card files with it) and from the command line:

    cardpgm.py check FILE                  verify a program file; prints its header and blocks
    cardpgm.py dump FILE                   the same without the verdict line
    cardpgm.py extract FILE TYPE [-o OUT]  the data of the first counted block of a memory type
    cardpgm.py build -o FILE [--product N] [--version MAJOR.MINOR] [--count N] TYPE=FILE ...
    cardpgm.py clone-check FILE            verify a register clone file ("A:\\clone.dat")

A program file, all little-endian: u16 product code, u8 minor and u8 major firmware version of
the controller that saved it, u16 number of blocks that follow, u16 magic 7834, 76 reserved bytes;
then the blocks back to back: u16 memory type, u16 0, u32 value (-1 in a type-9 block marks one
without data), u32 data length, the data, and the CRC-16 of the data (low byte first). Only the
counted blocks belong to the program; a saving controller may add one more. Blocks of types 9
(value other than -1), 11 and 99 hold 9-byte register settings: u32 reference, 4 value bytes,
u8 width in bits.

A clone file: the 109,176-byte register image, then its CRC-16 low byte first.
"""

import argparse
import struct
import sys

from nvfiles import IMAGE_SIZE, crc16

MAGIC = 7834
HEADER_SIZE = 84
BLOCK_HEADER_SIZE = 12
MAX_BLOCKS = 80
IMAGE_AREA = 6 << 20  # what a controller's download image area holds
LARGE_TYPES = (11, 20)
LARGE_BLOCK = 4 << 20
BLOCK_MAX = 2 << 20
REGISTER_TYPES = (9, 11, 99)
NO_DATA = 0xFFFFFFFF

TYPE_NAMES = {
    0: "program", 2: "force table", 4: "security", 5: "I/O configuration", 6: "network configuration",
    9: "register settings", 11: "register settings", 19: "identity", 20: "protocol-driver table",
    21: "SMS/e-mail table", 22: "data-log table", 26: "on-line change image", 33: "MQTT table",
    99: "register settings",
}


class CardFileError(Exception):
    pass


class Block:
    def __init__(self, mem_type, data=b"", value=0):
        self.type = mem_type
        self.data = bytes(data)
        self.value = value

    @property
    def holds_registers(self):
        return self.type in REGISTER_TYPES and not (self.type == 9 and self.value == NO_DATA)

    def registers(self):
        """(reference, value bytes, width) of each register setting."""
        if not self.holds_registers:
            return []
        out = []
        for at in range(0, len(self.data) - 8, 9):
            ref, = struct.unpack_from("<I", self.data, at)
            out.append((ref, self.data[at + 4:at + 8], self.data[at + 8]))
        return out


class ProgramFile:
    def __init__(self, product, major, minor, blocks, count=None, extra=b""):
        self.product = product
        self.major = major
        self.minor = minor
        self.blocks = list(blocks)
        self.count = len(self.blocks) if count is None else count
        self.extra = extra  # bytes after the counted blocks

    @property
    def version(self):
        return "%d.%02d" % (self.major, self.minor)

    def block(self, mem_type):
        for b in self.blocks[:self.count]:
            if b.type == mem_type:
                return b
        return None


def parse(data):
    """A program file as the controller validates it; raises CardFileError with the reason."""
    data = bytes(data)
    if len(data) < HEADER_SIZE:
        raise CardFileError("header: %d bytes, %d needed" % (len(data), HEADER_SIZE))
    product, minor, major, count, magic = struct.unpack_from("<HBBHH", data, 0)
    if magic != MAGIC:
        raise CardFileError("magic %d, not %d" % (magic, MAGIC))
    if count > MAX_BLOCKS:
        raise CardFileError("%d blocks, at most %d" % (count, MAX_BLOCKS))
    at = HEADER_SIZE
    blocks = []
    area = 0
    for i in range(count):
        if at + BLOCK_HEADER_SIZE > len(data):
            raise CardFileError("block %d: header missing" % i)
        mem_type, _zero, value, length = struct.unpack_from("<HHII", data, at)
        at += BLOCK_HEADER_SIZE
        limit = LARGE_BLOCK if mem_type in LARGE_TYPES else BLOCK_MAX
        if length > limit:
            raise CardFileError("block %d (type %d): %d bytes, at most %d" % (i, mem_type, length, limit))
        area = (area + 1) & ~1
        if area + length > IMAGE_AREA:
            raise CardFileError("blocks larger than the download image area")
        if at + length + 2 > len(data):
            raise CardFileError("block %d (type %d): data or CRC missing" % (i, mem_type))
        body = data[at:at + length]
        crc, = struct.unpack_from("<H", data, at + length)
        if crc != crc16(body):
            raise CardFileError("block %d (type %d): CRC %04X, data gives %04X" % (i, mem_type, crc, crc16(body)))
        blocks.append(Block(mem_type, body, value))
        at += length + 2
        area += length
    return ProgramFile(product, major, minor, blocks, count, data[at:])


def build(blocks, product=0, major=0, minor=0, count=None, magic=MAGIC):
    """The bytes of a program file; count may differ from the blocks given (a test's choice)."""
    blocks = list(blocks)
    n = len(blocks) if count is None else count
    out = bytearray(struct.pack("<HBBHH", product, minor, major, n, magic) + bytes(76))
    for b in blocks:
        out += struct.pack("<HHII", b.type, 0, b.value, len(b.data)) + b.data + struct.pack("<H", crc16(b.data))
    return bytes(out)


def parse_clone(data):
    """The register image of a clone file; raises CardFileError when it is not one."""
    data = bytes(data)
    if len(data) != IMAGE_SIZE + 2:
        raise CardFileError("%d bytes, a clone holds %d" % (len(data), IMAGE_SIZE + 2))
    image = data[:IMAGE_SIZE]
    crc, = struct.unpack_from("<H", data, IMAGE_SIZE)
    if crc != crc16(image):
        raise CardFileError("CRC %04X, the image gives %04X" % (crc, crc16(image)))
    return image


def describe(p):
    lines = ["product %d, firmware %s, %d blocks counted" % (p.product, p.version, p.count)]
    for b in p.blocks:
        name = TYPE_NAMES.get(b.type, "type %d" % b.type)
        lines.append("  type %2d %-22s %8d bytes  crc %04X%s" % (b.type, name, len(b.data), crc16(b.data),
                                                                 "  (no data)" if b.type == 9 and b.value == NO_DATA
                                                                 else ""))
        for ref, value, width in b.registers():
            lines.append("    register 0x%08X = %s (%d bits)" % (ref, value.hex(), width))
    if p.extra:
        lines.append("  %d bytes after the counted blocks" % len(p.extra))
    return "\n".join(lines)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for verb in ("check", "dump", "clone-check"):
        sub.add_parser(verb).add_argument("file")
    p = sub.add_parser("extract")
    p.add_argument("file")
    p.add_argument("type", type=int)
    p.add_argument("-o", "--output")
    p = sub.add_parser("build")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--product", type=int, default=0)
    p.add_argument("--version", default="0.0", help="MAJOR.MINOR")
    p.add_argument("--count", type=int)
    p.add_argument("blocks", nargs="*", metavar="TYPE=FILE")
    args = parser.parse_args(argv)

    try:
        if args.command == "clone-check":
            image = parse_clone(_read(args.file))
            print("clone of %d register bytes, CRC %04X: good" % (len(image), crc16(image)))
        elif args.command == "build":
            major, _, minor = args.version.partition(".")
            blocks = []
            for spec in args.blocks:
                t, _, path = spec.partition("=")
                blocks.append(Block(int(t), _read(path)))
            with open(args.output, "wb") as f:
                f.write(build(blocks, args.product, int(major), int(minor or 0), args.count))
        else:
            prog = parse(_read(args.file))
            if args.command == "extract":
                b = prog.block(args.type)
                if b is None:
                    raise CardFileError("no block of type %d" % args.type)
                if args.output:
                    with open(args.output, "wb") as f:
                        f.write(b.data)
                else:
                    sys.stdout.buffer.write(b.data)
            else:
                print(describe(prog))
                if args.command == "check":
                    print("good")
    except (CardFileError, OSError, ValueError) as e:
        print("cardpgm: %s: %s" % (getattr(args, "file", getattr(args, "output", "")), e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
