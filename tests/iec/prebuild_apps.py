#!/usr/bin/env python3
"""Builds, once while the tests are built, every IEC application that the IEC unit tests hold as
raw string literals, so that a test loads its code instead of starting the code builder.

    prebuild_apps.py --tools DIR --out DIR SOURCE.cpp...
    prebuild_apps.py --tools DIR --out DIR --texts FILE...

Each description lands in OUT/<FNV-1a 64 of its text, 16 hex digits>.cod with its .sym file, its
program image (.pgm) and its on-line change staging data (.stg); descriptions the builder refuses
are left out (the test then runs the builder itself). A description is a raw string literal, or
a run of adjacent ordinary literals that holds a program; with --texts, each FILE holds one
description a test composed at run time (the builder starts once for all of them)."""

import argparse
import os
import re
import sys


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


# A run of adjacent ordinary string literals (whitespace between them).
LITERALS = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*')
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def literal_text(run):
    """The text of a run of literals, or None when it holds an escape this reader does not know."""
    out = []
    for lit in re.findall(r'"((?:[^"\\\n]|\\.)*)"', run):
        k = 0
        while k < len(lit):
            c = lit[k]
            if c == "\\":
                e = ESCAPES.get(lit[k + 1])
                if e is None:
                    return None
                out.append(e)
                k += 2
            else:
                out.append(c)
                k += 1
    return "".join(out)


def descriptions(text):
    for m in re.finditer(r'R"\((.*?)\)"', text, re.S):
        yield m.group(1)
    for m in LITERALS.finditer(re.sub(r'R"\(.*?\)"', "", text, flags=re.S)):
        desc = literal_text(m.group(0))
        if desc and (desc.startswith(".program") or "\n.program " in desc):
            yield desc


def build(ieccode, desc, out):
    name = os.path.join(out, "%016x" % fnv1a64(desc.encode("latin-1")))
    try:
        app = ieccode.parse(desc)
        files = {".cod": app.code(), ".sym": ieccode.symbol_lines(app).encode("latin-1"),
                 ".pgm": ieccode.program_image(app), ".stg": ieccode.staging_data(app)}
    except Exception:  # a description the builder refuses: the test runs the builder itself
        return
    for ext, data in files.items():
        with open(name + ext, "wb") as f:
            f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--stamp")
    ap.add_argument("--texts", action="store_true", help="the files hold descriptions")
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()
    sys.path.insert(0, args.tools)
    import ieccode

    os.makedirs(args.out, exist_ok=True)
    for src in args.sources:
        with open(src, encoding="latin-1") as f:
            text = f.read()
        for desc in [text] if args.texts else descriptions(text):
            build(ieccode, desc, args.out)
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("built\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
