"""The simulated board's root directory that the tools work on when none is given: $PLC_ROOT, or
else the project's board-root, where scripts/run.sh starts the controller."""

import os

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_root():
    return os.environ.get("PLC_ROOT") or os.path.join(PROJECT, "board-root")


HELP = "board root (default: $PLC_ROOT, else %s)" % os.path.join(PROJECT, "board-root")
