"""The command line that the stored-table builders share: `build SPEC.json -o TABLE` writes the
table a JSON description gives, `dump TABLE` prints what a table holds. Builders without a dump
take the shorter `SPEC.json TABLE`."""

import argparse
import json
import os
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


def build_main(usage, from_json, argv=None, name=None):
    """`SPEC.json TABLE`: the table that from_json makes of the JSON description; the usage text
    when the arguments are not these two. A description that cannot be read or built stops with
    "name: error" and exit status 1, and no table is written."""
    argv = sys.argv[1:] if argv is None else argv
    name = name or os.path.basename(sys.argv[0])
    if len(argv) != 2:
        sys.exit(usage)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the builders' own imports
    try:
        with open(argv[0]) as f:
            data = from_json(json.load(f))
        with open(argv[1], "wb") as f:
            f.write(data)
    # A key the builder does not know reaches it as an unexpected keyword (TypeError), a section
    # given as a list where an object belongs as an AttributeError.
    except (OSError, ValueError, KeyError, TypeError, AttributeError, struct.error) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        sys.exit(1)
