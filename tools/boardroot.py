"""The simulated board's root directory that the tools work on when none is given: $PLC_ROOT, or
else the project's board-root, where scripts/run.sh starts the controller; and the command-line
pieces the board tools share."""

import argparse
import os
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_root():
    return os.environ.get("PLC_ROOT") or os.path.join(PROJECT, "board-root")


class NotANumber(ValueError, argparse.ArgumentTypeError):
    """A ValueError to the code that reads numbers, and to argparse a message of its own in place
    of its "invalid _int value"."""


def number(text):
    """A whole number as the command line writes it: 5, -3, 0x1F, 0b101."""
    try:
        return int(text, 0)
    except ValueError:
        raise NotANumber("%r is not a number (give e.g. 5, -3 or 0x1F)" % text) from None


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


def board_root(tool, given=None):
    """The board root a tool works on: the one given (its --root), else the default. One that is
    not there stops the tool with exit status 1, naming it: a mistyped root would otherwise be
    read as an empty board or grow files where no controller looks."""
    root = given or default_root()
    if not os.path.isdir(root):
        sys.exit("%s: no board root at %s (give --root DIR of an existing one, or start the"
                 " controller there first)" % (tool, root))
    return root


def made_root(tool, given=None):
    """The board root for a verb that sets one up on purpose: made when it is not there, and
    said so, so that a mistyped name does not pass unnoticed."""
    root = given or default_root()
    if not os.path.isdir(root):
        os.makedirs(root)
        print("%s: made the board root %s" % (tool, root), file=sys.stderr)
    return root
