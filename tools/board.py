#!/usr/bin/env python3
"""Front buttons and status LEDs of the simulated board.

The running firmware maps the GPIO block file, so every change is an in-place write of one
register; rewriting the file would leave the program looking at the old contents.
"""

import argparse
import os
import struct
import sys

GPIO_FILE = "sim/regs-80018000.bin"
DIN0 = 0x900   # bank 0 data-in, RUN button on pin 21
DIN1 = 0x910   # bank 1 data-in, LOAD button on pin 2
DOUT4 = 0x740  # bank 4 data-out, OK LED bit 5, RUN LED bit 13
RUN_PIN = 1 << 21
LOAD_PIN = 1 << 2
OK_LED = 1 << 5
RUN_LED = 1 << 13


def read_reg(f, offset):
    f.seek(offset)
    data = f.read(4)
    if len(data) != 4:
        raise OSError("GPIO block too short")
    return struct.unpack("<I", data)[0]


def write_reg(f, offset, value):
    f.seek(offset)
    f.write(struct.pack("<I", value & 0xFFFFFFFF))
    f.flush()


def press(f, which):
    # The buttons pull their pin low while pressed.
    run = which in ("run", "both")
    load = which in ("load", "both")
    din0 = read_reg(f, DIN0)
    din1 = read_reg(f, DIN1)
    write_reg(f, DIN0, (din0 & ~RUN_PIN) if run else (din0 | RUN_PIN))
    write_reg(f, DIN1, (din1 & ~LOAD_PIN) if load else (din1 | LOAD_PIN))


def release(f):
    write_reg(f, DIN0, read_reg(f, DIN0) | RUN_PIN)
    write_reg(f, DIN1, read_reg(f, DIN1) | LOAD_PIN)


def leds(f):
    dout = read_reg(f, DOUT4)
    return "ok=%d run=%d" % (1 if dout & OK_LED else 0, 1 if dout & RUN_LED else 0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.environ.get("PLC_ROOT"),
                        help="board root (default: $PLC_ROOT)")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("press", help="hold buttons down (the others are let go)")
    p.add_argument("button", choices=("run", "load", "both"))
    sub.add_parser("release", help="let both buttons go")
    sub.add_parser("leds", help='print the status LEDs as "ok=0|1 run=0|1"')
    args = parser.parse_args(argv)

    if not args.root:
        parser.error("no board root: give --root or set PLC_ROOT")
    path = os.path.join(args.root, GPIO_FILE)
    try:
        with open(path, "r+b") as f:
            if args.command == "press":
                press(f, args.button)
            elif args.command == "release":
                release(f)
            else:
                print(leds(f))
    except OSError as e:
        print("board: %s: %s" % (path, e.strerror or e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
