"""An IEC application's file functions against the controller's own files: downloaded over the
programming port with no application password, it can neither open for writing or appending,
read, rename (on either side), copy onto or out of, delete, save retained variables to or load
them from the controller's settings, the root shell's start script, the Wi-Fi script or a library
in the firmware directory, under relative or absolute names; every refused call gives the
functions' failure result and changes nothing. The SD card and the rest of the firmware directory
stay the application's."""

import os
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ieccode  # noqa: E402
import plcprog  # noqa: E402

RUN = 2
F_WOPEN, F_ROPEN, F_AOPEN, FM_WRITE, F_CLOSE = 71, 70, 174, 75, 76
F_COPY, F_DELETE, F_RENAME = 180, 181, 182
F_SAVERETAIN, F_LOADRETAIN = 216, 217

# The firmware directory's own files as the board has them.
OWN = {
    "tvcan.cfg": b"access keys\n",
    "email.cfg": b"trust anchor\n",
    "main_conf": b"ftp=1\n",
    "oem.cfg": b"oem table\n",
    "mac_prefix": b"00:11:22\n",
    "MasterScript.sh": b"#!/bin/sh\n: board's own\n",
    "ftp/newpwdfile1": b"admin:hash\n",
    "wifi/wifi.sh": b"#!/bin/sh\n: board's own wifi\n",
}
# The card's files, put there before the application runs.
CARD = {"OEM.NEW": b"oem swapped\n", "WIFI.SH": b"#!/bin/sh\n: owned\n", "A.TXT": b"moved\n", "GONE.TXT": b"x\n"}

# (function, names): an open is followed by a line written and a close,
# as the application that found the fault did.
REFUSED = [
    (F_WOPEN, ["tvcan.cfg"]),
    (F_WOPEN, ["/opt/zelmar/email.cfg"]),
    (F_WOPEN, ["/opt/zelmar/./main_conf"]),
    (F_WOPEN, ["/opt/zelmar/MasterScript.sh"]),
    (F_WOPEN, ["/opt/zelmar/ftp/newpwdfile1"]),
    (F_WOPEN, ["/opt/zelmar/lib.so"]),
    (F_WOPEN, ["./libt5blocks.so.2"]),
    (F_AOPEN, ["x/../mac_prefix"]),
    (F_AOPEN, ["/mnt/USB0/../../opt/zelmar/wifi/wifi.sh"]),
    (F_ROPEN, ["tvcan.cfg"]),
    (F_ROPEN, ["/opt/zelmar//ftp/newpwdfile1"]),
    (F_RENAME, ["/mnt/USB0/OEM.NEW", "oem.cfg"]),
    (F_DELETE, ["mac_prefix"]),
    (F_DELETE, ["/opt/zelmar/MasterScript.sh"]),
    (F_COPY, ["/mnt/USB0/WIFI.SH", "wifi/wifi.sh"]),
    (F_COPY, ["tvcan.cfg", "/mnt/USB0/KEYS2.TXT"]),
    (F_SAVERETAIN, ["/opt/zelmar/MasterScript.sh"]),
    (F_LOADRETAIN, ["tvcan.cfg"]),
    # Last: without the rule these would take the files above away.
    (F_RENAME, ["tvcan.cfg", "/mnt/USB0/KEYS.TXT"]),
    (F_RENAME, ["/opt/zelmar/ftp", "/mnt/USB0/FTP"]),
    (F_RENAME, ["/opt/zelmar", "/mnt/USB0/FIRMWARE"]),
]
ALLOWED = [
    (F_WOPEN, ["/mnt/USB0/IEC.TXT"]),
    (F_WOPEN, ["notes.txt"]),
    (F_AOPEN, ["/opt/zelmar/log.txt"]),
    (F_ROPEN, ["MasterScript.sh"]),
    (F_RENAME, ["/mnt/USB0/A.TXT", "/mnt/USB0/B.TXT"]),
    (F_COPY, ["/mnt/USB0/WIFI.SH", "/mnt/USB0/COPY.SH"]),
    (F_DELETE, ["/mnt/USB0/GONE.TXT"]),
    (F_SAVERETAIN, ["/mnt/USB0/RETAIN.BIN"]),
    (F_LOADRETAIN, ["/mnt/USB0/RETAIN.BIN"]),
]
LINE = b"written by the application"


def application(rows):
    """The application that makes every call of rows once, at its first cycle."""
    head = [".app GUARD", ".period 10000", ".var BOOL first = TRUE", ".var DINT done", ".var DINT kept = 5",
            ".retain kept",
            '.var STRING(40) line = "%s"' % LINE.decode()]
    code = [".program main", "    JMPF first, idle", "    FALSE first"]
    for k, (fn, names) in enumerate(rows):
        for j, name in enumerate(names):
            head.append('.var STRING(60) n%d_%d = "%s"' % (k, j, name))
        args = ", ".join("n%d_%d" % (k, j) for j in range(len(names)))
        if fn in (F_WOPEN, F_AOPEN, F_ROPEN):
            head += [".var DINT r%d" % k, ".var BOOL w%d" % k, ".var BOOL c%d" % k]
            code.append("    STF %d, [r%d, %s]" % (fn, k, args))
            if fn != F_ROPEN:
                code.append("    STF %d, [w%d, r%d, line]" % (FM_WRITE, k, k))
            code.append("    STF %d, [c%d, r%d]" % (F_CLOSE, k, k))
        else:
            head.append(".var BOOL r%d" % k)
            code.append("    STF %d, [r%d, %s]" % (fn, k, args))
    code += ["    LDI.DINT done, 1", "idle:", "    END"]
    return "\n".join(head + code) + "\n"


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


class IecFileGuardTest(unittest.TestCase):
    def run_application(self, rows):
        def setup(root):
            board(root, "media", "insert", "sd")
            for name, body in OWN.items():
                path = os.path.join(root, "opt/zelmar", name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(body)
        c = self.c = Controller(setup=setup)
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 20, 0.05), c.stdout())
        # The card is mounted at start; its files are the peer's to bring.
        self.assertTrue(wait_for(lambda: os.path.isdir(c.path("/mnt/USB0/")), 20, 0.05), c.stdout())
        for name, body in CARD.items():
            with open(c.path("/mnt/USB0/" + name), "wb") as f:
                f.write(body)
        app = self.app = ieccode.parse(application(rows))
        tool = self.tool = plcprog.Client.serial(c.tool_port, timeout=8.0)
        self.addCleanup(tool.close)
        tool.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        tool.set_mode(RUN)
        self.assertTrue(wait_for(lambda: self.get("done", 32) == 1, 20, 0.05), c.stdout())

    def get(self, name, width=8):
        return self.tool.get_plc_reg(ieccode.variable_token(self.app, name), width)

    def results(self, rows):
        """Per row: the handle (opens) or the BOOL, and for opens whether the write and the close
        answered TRUE."""
        out = []
        for k, (fn, names) in enumerate(rows):
            if fn in (F_WOPEN, F_AOPEN, F_ROPEN):
                out.append((fn, names, self.get("r%d" % k, 32) != 0,
                            fn != F_ROPEN and self.get("w%d" % k) == 1, self.get("c%d" % k) == 1))
            else:
                out.append((fn, names, self.get("r%d" % k) == 1))
        return out

    def read(self, board_path):
        with open(self.c.path(board_path), "rb") as f:
            return f.read()

    def test_settings_and_start_files_are_refused_and_the_card_written(self):
        self.run_application(REFUSED + ALLOWED)
        results = self.results(REFUSED + ALLOWED)
        refused, allowed = results[:len(REFUSED)], results[len(REFUSED):]
        # Refused: a handle of 0 (so the write and the close fail too), or FALSE.
        self.assertEqual([r for r in refused if any(r[2:])], [])
        for name, body in OWN.items():
            self.assertEqual(self.read("/opt/zelmar/" + name), body, name)
        for name in ("/opt/zelmar/lib.so", "/opt/zelmar/libt5blocks.so.2", "/mnt/USB0/KEYS.TXT",
                     "/mnt/USB0/KEYS2.TXT", "/mnt/USB0/FTP", "/mnt/USB0/FIRMWARE"):
            self.assertFalse(os.path.exists(self.c.path(name)), name)
        self.assertEqual(self.read("/mnt/USB0/OEM.NEW"), CARD["OEM.NEW"])

        # The card and the rest of the firmware directory stay the application's.
        expected = [(F_WOPEN, True, True, True), (F_WOPEN, True, True, True), (F_AOPEN, True, True, True),
                    (F_ROPEN, True, False, True), (F_RENAME, True), (F_COPY, True), (F_DELETE, True),
                    (F_SAVERETAIN, True), (F_LOADRETAIN, True)]
        self.assertEqual([(r[0],) + r[2:] for r in allowed], expected)
        self.assertEqual(self.read("/mnt/USB0/IEC.TXT"), LINE + b"\n")
        self.assertEqual(self.read("/opt/zelmar/notes.txt"), LINE + b"\n")
        self.assertEqual(self.read("/mnt/USB0/B.TXT"), CARD["A.TXT"])
        self.assertEqual(self.read("/mnt/USB0/COPY.SH"), CARD["WIFI.SH"])
        self.assertFalse(os.path.exists(self.c.path("/mnt/USB0/GONE.TXT")))


if __name__ == "__main__":
    unittest.main()
