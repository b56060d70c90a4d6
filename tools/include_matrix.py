#!/usr/bin/env python3
"""Print which product folders include which.

Cell (A, B) is the number of #include lines in the files of folder A that name a header of
folder B. Two folders that include each other form a mutual pair: the arrow between them runs
both ways. Headers are named from the source root ("core/util.h"), so the folder is the first
part of the path; with --split-iec the IEC runtime counts as its three folders (iec/vm,
iec/blocks, iec/comm). With --split-core the orchestration in core (start-up and main loop, scan,
command handling) counts apart as "core:top", so that the matrix shows whether the base in core
reaches up into the subsystems and whether the subsystems reach up into the orchestration.
"""

import argparse
import itertools
import os
import re
import sys

FOLDERS = ["core", "ladder", "iec", "drivers", "net", "serial", "web", "board"]
IEC_PARTS = ["iec/vm", "iec/blocks", "iec/comm"]
CORE_TOP = "core:top"
# The files of core that drive the subsystems: everything else in core is base.
ORCHESTRATION = re.compile(r"^core/(plc|plc_entry|main|command|command_[a-z]+)\.(h|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def folder_of(path, folders):
    """The product folder a root-relative path lies in, or None."""
    if CORE_TOP in folders and ORCHESTRATION.match(path):
        return CORE_TOP
    for f in sorted(folders, key=len, reverse=True):
        if path == f or path.startswith(f + "/"):
            return f
    return None


def count(root, folders):
    matrix = {a: {b: 0 for b in folders} for a in folders}
    lines = {a: {b: [] for b in folders} for a in folders}
    for top in sorted({f.split("/")[0].split(":")[0] for f in folders}):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                src = folder_of(rel, folders)
                if src is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        dst = folder_of(m.group(1), folders)
                        if dst is None:
                            continue
                        matrix[src][dst] += 1
                        lines[src][dst].append(f"{rel}:{n}: {m.group(1)}")
    return matrix, lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--split-iec", action="store_true", help="count iec/vm, iec/blocks, iec/comm apart")
    ap.add_argument("--split-core", action="store_true",
                    help="count core's orchestration (main loop, scan, commands) apart as core:top")
    ap.add_argument("--show", metavar="A:B", action="append", default=[],
                    help="list the include lines of folder A that name folder B")
    args = ap.parse_args()

    folders = list(FOLDERS)
    if args.split_iec:
        i = folders.index("iec")
        folders[i:i + 1] = IEC_PARTS
    if args.split_core:
        folders.insert(1, CORE_TOP)
    matrix, lines = count(args.root, folders)

    w = max(len(f) for f in folders) + 1
    print("includer \\ included".ljust(w + 4) + "".join(f.rjust(w) for f in folders))
    for a in folders:
        print(a.ljust(w + 4) + "".join((str(matrix[a][b]) if matrix[a][b] else ".").rjust(w) for b in folders))

    mutual = [(a, b) for a, b in itertools.combinations(folders, 2) if matrix[a][b] and matrix[b][a]]
    pairs = len(folders) * (len(folders) - 1) // 2
    print()
    print(f"mutual pairs: {len(mutual)} of {pairs}")
    for a, b in mutual:
        print(f"  {a} <-> {b}  ({matrix[a][b]} / {matrix[b][a]})")

    for spec in args.show:
        # "core:top" holds the separator itself: the split that names two folders counts.
        splits = [(spec[:k], spec[k + 1:]) for k in range(len(spec)) if spec[k] == ":"]
        pair = next(((a, b) for a, b in splits if a in folders and b in folders), None)
        if pair is None:
            sys.exit(f"unknown folder in {spec!r}")
        a, b = pair
        print(f"\n{a} -> {b}:")
        for ln in lines[a][b]:
            print("  " + ln)


if __name__ == "__main__":
    main()
