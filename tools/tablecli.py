"""The command line that the stored-table builders share: `build SPEC.json -o TABLE` writes the
table a JSON description gives, `dump TABLE` prints what a table holds."""

import argparse
import json
import struct
import sys


def main(name, description, load_description, parse, argv=None):
    ap = argparse.ArgumentParser(description=description)
    sub = ap.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="build a table from a JSON description")
    b.add_argument("spec")
    b.add_argument("-o", "--output", required=True)
    d = sub.add_parser("dump", help="print what a table holds")
    d.add_argument("table")
    args = ap.parse_args(argv)
    try:
        if args.command == "build":
            table = load_description(args.spec)
            with open(args.output, "wb") as f:
                f.write(table)
            print("%s: %d bytes" % (args.output, len(table)))
        else:
            with open(args.table, "rb") as f:
                print(json.dumps(parse(f.read()), indent=2))
    except (OSError, ValueError, KeyError, struct.error) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        return 1
    return 0
