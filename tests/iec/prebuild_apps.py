#!/usr/bin/env python3
"""Builds, once while the tests are built, every IEC application that the IEC unit tests hold as
raw string literals, so that a test loads its code instead of starting the code builder.

    prebuild_apps.py --tools DIR --out DIR SOURCE.cpp...

Each description lands in OUT/<FNV-1a 64 of its text, 16 hex digits>.cod with its .sym file, its
program image (.pgm) and its on-line change staging data (.stg); descriptions the builder refuses
are left out (the test then runs the builder itself)."""

import argparse
import os
import re
import sys


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--stamp")
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()
    sys.path.insert(0, args.tools)
    import ieccode

    os.makedirs(args.out, exist_ok=True)
    for src in args.sources:
        with open(src, encoding="latin-1") as f:
            text = f.read()
        for m in re.finditer(r'R"\((.*?)\)"', text, re.S):
            desc = m.group(1)
            name = os.path.join(args.out, "%016x" % fnv1a64(desc.encode("latin-1")))
            try:
                app = ieccode.parse(desc)
                code = app.code()
            except (ieccode.CodeError, ValueError, KeyError):
                continue
            with open(name + ".cod", "wb") as f:
                f.write(code)
            with open(name + ".sym", "w") as f:
                f.write(ieccode.symbol_lines(app))
            with open(name + ".pgm", "wb") as f:
                f.write(ieccode.program_image(app))
            with open(name + ".stg", "wb") as f:
                f.write(ieccode.staging_data(app))
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("built\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
