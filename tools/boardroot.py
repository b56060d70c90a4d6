"""The simulated board's root directory that the tools work on when none is given: $PLC_ROOT, or
else the project's board-root, where scripts/run.sh starts the controller."""

import argparse
import os

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_root():
    return os.environ.get("PLC_ROOT") or os.path.join(PROJECT, "board-root")


HELP = "board root (default: $PLC_ROOT, else %s)" % os.path.join(PROJECT, "board-root")


def before_or_after_verb(parser, verbs, *options):
    """Adds each option, given as (flags, keyword arguments), to the parser and to every verb of
    `verbs` (the parser's subparsers), so that a user may write it on either side of the verb;
    one written after the verb wins."""
    for flags, kw in options:
        parser.add_argument(*flags, **kw)
        for verb in verbs.choices.values():
            verb.add_argument(*flags, **dict(kw, default=argparse.SUPPRESS))


def root_option(parser, verbs):
    """--root on either side of the verb."""
    before_or_after_verb(parser, verbs, (("--root",), dict(default=None, help=HELP)))
