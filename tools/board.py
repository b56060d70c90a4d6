#!/usr/bin/env python3
"""Front buttons, status LEDs, power failure and removable media of the simulated board.

The running firmware maps the GPIO block file, so every change is an in-place write of one
register; rewriting the file would leave the program looking at the old contents.

A power failure is signal 44 to the process that registered for it in "/proc/powerdown"; the
simulated board keeps that process id in ROOT/sim/powerdown.pid.

A medium in its slot is a directory at its device path below the board root ("dev/mmcblk0p1" for
the SD card, drive A:; "dev/sda1" for the USB disk, drive B:), announced by its "sys/block" entry
("mmcblk0", "sda"), whose "ro" file is the write-protect switch. A medium out of its slot keeps
its files in "sim/media/<device>". The program mounts a medium when it first names its drive and
finds a pulled one gone at the next name it resolves.
"""

import argparse
import os
import shutil
import struct
import sys
import time

import boardroot

GPIO_FILE = "sim/regs-80018000.bin"
DIN0 = 0x900   # bank 0 data-in, RUN button on pin 21
DIN1 = 0x910   # bank 1 data-in, LOAD button on pin 2
DOUT4 = 0x740  # bank 4 data-out, OK LED bit 5, RUN LED bit 13
RUN_PIN = 1 << 21
LOAD_PIN = 1 << 2
OK_LED = 1 << 5
RUN_LED = 1 << 13
POWER_FAIL_SIGNAL = 44
POWER_FAIL_PID = "sim/powerdown.pid"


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


def registered_pid(root):
    """The id of the running controller registered for power failure in this board root."""
    path = os.path.join(root, POWER_FAIL_PID)
    try:
        with open(path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        raise LookupError("no controller registered for power failure (%s)" % path) from None
    # The id stays in the file after the program ended and may since name another process.
    try:
        exe = os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        raise LookupError("the controller registered in %s (%d) has ended" % (path, pid)) from None
    if exe != "plc" or not same_root(pid, root):
        raise LookupError("process %d of %s is not this board's controller" % (pid, path))
    return pid


def same_root(pid, root):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    except OSError:
        return True  # not ours to read; the program's name has to do
    theirs = env.get(b"PLC_ROOT")
    return theirs is None or os.path.realpath(theirs) == os.path.realpath(root).encode()


def running(pid):
    """Not ended, nor ended and waiting for its parent to collect it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def power_fail(root, wait):
    """Fails the power of the running controller; with wait, until it has powered down."""
    pid = registered_pid(root)
    os.kill(pid, POWER_FAIL_SIGNAL)
    print("power failed: signal %d to %d" % (POWER_FAIL_SIGNAL, pid))
    end = time.monotonic() + wait
    while wait and running(pid):
        if time.monotonic() > end:
            raise LookupError("the controller (%d) still runs after %g s" % (pid, wait))
        time.sleep(0.05)
    if wait:
        print("powered down")


MEDIA = {"sd": ("mmcblk0", "mmcblk0p1"), "usb": ("sda", "sda1")}


class Medium:
    def __init__(self, root, which):
        self.block, self.node = MEDIA[which]
        self.entry = os.path.join(root, "sys", "block", self.block)
        self.slot = os.path.join(root, "dev", self.node)
        self.kept = os.path.join(root, "sim", "media", self.node)

    def inserted(self):
        return os.path.isdir(self.entry) and os.path.isdir(self.slot)

    def files(self):
        """Where the medium's files are now: in the slot, or kept outside it."""
        return self.slot if os.path.isdir(self.slot) else self.kept

    def insert(self, source=None):
        os.makedirs(os.path.dirname(self.slot), exist_ok=True)
        if not os.path.isdir(self.slot):
            if os.path.isdir(self.kept):
                os.rename(self.kept, self.slot)
            else:
                os.makedirs(self.slot)
        if source:
            shutil.copytree(source, self.slot, dirs_exist_ok=True)
        # The announcement comes last: the program finds a medium whose files are all there.
        os.makedirs(self.entry, exist_ok=True)

    def remove(self):
        # The announcement goes first: the program sees the medium gone before its files move.
        if os.path.isdir(self.entry):
            shutil.rmtree(self.entry)
        if os.path.isdir(self.slot):
            os.makedirs(os.path.dirname(self.kept), exist_ok=True)
            if os.path.isdir(self.kept):
                shutil.rmtree(self.kept)
            os.rename(self.slot, self.kept)

    def protect(self, on):
        os.makedirs(self.entry, exist_ok=True)
        with open(os.path.join(self.entry, "ro"), "w") as f:
            f.write("1\n" if on else "0\n")

    def protected(self):
        try:
            with open(os.path.join(self.entry, "ro")) as f:
                return f.read(1) == "1"
        except OSError:
            return False


def media(root, args):
    m = Medium(root, args.medium)
    if args.action == "insert":
        m.insert(args.source)
    elif args.action == "remove":
        m.remove()
    elif args.action == "protect":
        m.protect(args.state == "on")
    elif args.action == "path":
        print(m.files())
    else:
        print("%s %s%s" % (args.medium, "in" if m.inserted() else "out",
                           " write-protected" if m.protected() else ""))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("press", help="hold buttons down (the others are let go)")
    p.add_argument("button", choices=("run", "load", "both"))
    sub.add_parser("release", help="let both buttons go")
    sub.add_parser("leds", help='print the status LEDs as "ok=0|1 run=0|1"')
    p = sub.add_parser("power-fail", help="fail the power: the controller saves and powers down")
    p.add_argument("--wait", type=float, default=20.0, metavar="SECONDS",
                   help="wait this long for it to power down (0: do not wait; default 20)")
    p = sub.add_parser("media", help="insert, remove or write-protect the SD card or the USB disk")
    p.add_argument("action", choices=("insert", "remove", "protect", "path", "status"))
    p.add_argument("medium", choices=sorted(MEDIA))
    p.add_argument("state", nargs="?", choices=("on", "off"), help="protect: on or off")
    p.add_argument("--from", dest="source", help="insert: copy this directory's files onto the medium")
    boardroot.root_option(parser, sub)
    args = parser.parse_args(argv)

    if args.command == "media":
        if args.action == "protect" and not args.state:
            parser.error("protect needs on or off")
        try:
            # Inserting a card is how a new board root is set up (a clone's target); every other
            # action works on a board that is there.
            take = boardroot.made_root if args.action == "insert" else boardroot.board_root
            return media(take("board", args.root), args)
        except OSError as e:
            print("board: %s" % e, file=sys.stderr)
            return 1
    root = boardroot.board_root("board", args.root)
    if args.command == "power-fail":
        try:
            power_fail(root, args.wait)
        except (LookupError, OSError) as e:
            print("board: %s" % e, file=sys.stderr)
            return 1
        return 0
    path = os.path.join(root, GPIO_FILE)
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
