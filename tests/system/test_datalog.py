"""CSV data logger in the running controller: a data-log table downloaded through the programming
client makes daily and hourly CSV files on the simulated SD card, and across a midnight of the
simulated board's clock each row lands in the file of its own day (or hour), and the file left
behind becomes readable by others again. Every row is read with Python's csv module and its
fields parsed with the group's configured date, time and item formats."""

import csv
import datetime as dt
import io
import os
import stat
import struct
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import ladasm  # noqa: E402
import plcprog  # noqa: E402
from plcprog import DatalogGroup, DatalogItem  # noqa: E402

CARD = "dev/mmcblk0p1"
PROGRAM = """
    .refs 32
    MOVK R25, #1
    END
"""

# The clock is set this far before midnight: room for the enable to reach the controller first.
BEFORE_MIDNIGHT = dt.datetime(2024, 3, 5, 23, 59, 48)
MIDNIGHT = dt.datetime(2024, 3, 6)

DAY_ITEMS = [
    DatalogItem("R1", plcprog.LOG_INT, "Level"),
    DatalogItem("R2", plcprog.LOG_UDINT, "Count"),
    DatalogItem("R4", plcprog.LOG_REAL, "Flow"),
    DatalogItem("R6", plcprog.LOG_HEX, "Flags"),
    DatalogItem("M2", plcprog.LOG_BIT, "Pump"),
    DatalogItem("R7", plcprog.LOG_TEXT, "Batch"),
    DatalogItem("R15", plcprog.LOG_BITS, "Inputs"),
    DatalogItem("R16", plcprog.LOG_IP, "Peer"),
    DatalogItem("R18", plcprog.LOG_DINT, "Delta"),
    DatalogItem("R20", plcprog.LOG_UINT, "Speed"),
]
# Minute unit, one file a day: the enable logs a row at once, the trigger M5 one on its edge.
DAY = DatalogGroup("DAY", "A:\\LOGS", DAY_ITEMS, period=1, minutes=True, trigger="M5", status="R42",
                   date_format=11, time_format=1)
# Second unit, one file an hour, a row every 2 s; 12-hour time and month names.
HOUR = DatalogGroup("HOUR", "A:\\LOGS", [DAY_ITEMS[0], DAY_ITEMS[2]], period=2, minutes=False,
                    status="R44", date_format=4, time_format=3)


def board(root, *args):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, *args], check=True)


def words(data):
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


class DataLogger(unittest.TestCase):
    def setUp(self):
        self.c = Controller(setup=lambda root: board(root, "media", "insert", "sd"))
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 20, 0.2), self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=3.0)
        self.addCleanup(self.tool.close)

    def card(self, *parts):
        return os.path.join(self.c.path("/" + CARD), *parts)

    def rows(self, *parts):
        try:
            with open(self.card(*parts), newline="") as f:
                return list(csv.reader(io.StringIO(f.read())))
        except FileNotFoundError:
            return []

    def set_values(self, level, count, flow):
        t = self.tool
        t.set_plc_reg("R1", level & 0xFFFF)
        t.set_plc_reg("R2", count, 32)
        t.set_plc_reg("R4", int.from_bytes(struct.pack("<f", flow), "little"), 32)

    def set_clock(self, when):
        # SR44-SR49: second, minute, hour, day, month, year; the simulated board keeps it.
        fields = [when.second, when.minute, when.hour, when.day, when.month, when.year]
        self.tool.set_plc_reg("SR44", int.from_bytes(struct.pack("<6H", *fields), "little"), 96)

    def clock(self):
        s, mi, h, d, mo, y = words(self.tool.get_plc_bytes("SR44", 96))
        return dt.datetime(y, mo, d, h, mi, s)

    def check_day_file(self, name, day, values):
        """Every row of a daily file: the header, then rows of that day whose items read back as
        the registers held them (one of `values` for the items that changed)."""
        rows = self.rows("LOGS", "DAY", name)
        self.assertGreaterEqual(len(rows), 2, name)
        self.assertEqual(rows[0], ["Date", "Time"] + [i.name for i in DAY_ITEMS])
        stamps = []
        for row in rows[1:]:
            self.assertEqual(len(row), 2 + len(DAY_ITEMS), row)
            date = dt.datetime.strptime(row[0], plcprog.LOG_DATE_FORMATS[DAY.date_format]).date()
            time = dt.datetime.strptime(row[1], plcprog.LOG_TIME_FORMATS[DAY.time_format]).time()
            self.assertEqual(date, day, row)
            stamps.append(dt.datetime.combine(date, time))
            level, count, flow, flags, pump, batch, inputs, peer, delta, speed = row[2:]
            self.assertIn((int(level), int(count), float(flow)), values, row)
            self.assertEqual(int(flags[:-1], 16), 0xBEEF)
            self.assertEqual(flags[-1], "H")
            self.assertEqual(int(pump), 1)
            self.assertEqual(batch, "LOT-7")
            self.assertEqual(inputs, "1010000000000101B")
            self.assertEqual(peer, "192.168.0.17")
            self.assertEqual(int(delta), -70000)
            self.assertEqual(int(speed), 65000)
        self.assertEqual(stamps, sorted(stamps))
        return stamps

    def test_daily_and_hourly_files_across_midnight(self):
        t = self.tool
        t.lock()
        t.download_memory(plcprog.MEM_PROGRAM, ladasm.assemble(PROGRAM))
        t.download_datalog([DAY, HOUR], enable="M1", status="R40")
        t.unlock()
        self.assertTrue(t.verify_memory(plcprog.MEM_DATALOG, plcprog.datalog_table([DAY, HOUR], "M1", "R40")))
        before = (-12, 3000000000, 2.5)
        after = (345, 7, -0.125)
        self.set_values(*before)
        t.set_plc_reg("R6", 0xBEEF)
        t.set_plc_reg("M2", 1, 1)
        for k, pair in enumerate(("LO", "T-", "7\0")):
            t.set_plc_reg("R%d" % (7 + k), int.from_bytes(pair.encode(), "little"))
        t.set_plc_reg("R15", 0b1010000000000101)
        t.set_plc_reg("R16", 0xC0A80011, 32)
        t.set_plc_reg("R18", -70000 & 0xFFFFFFFF, 32)
        t.set_plc_reg("R20", 65000)
        t.set_mode(2)
        self.set_clock(BEFORE_MIDNIGHT)
        t.set_plc_reg("M1", 1, 1)

        # Enabling logs a row of each group at once, into the files of 5 March (and of 23 h).
        self.assertTrue(wait_for(lambda: len(self.rows("LOGS", "DAY", "240305.CSV")) >= 2, 20, 0.2),
                        os.listdir(self.card()))
        self.set_values(*after)
        self.assertTrue(wait_for(lambda: self.clock() >= MIDNIGHT, 30, 0.2))
        t.set_plc_reg("M5", 1, 1)
        self.assertTrue(wait_for(lambda: len(self.rows("LOGS", "DAY", "240306.CSV")) >= 2, 20, 0.2))
        self.assertTrue(wait_for(lambda: len(self.rows("LOGS", "HOUR", "030600.CSV")) >= 2, 20, 0.2))

        first = self.check_day_file("240305.CSV", BEFORE_MIDNIGHT.date(), [before])
        second = self.check_day_file("240306.CSV", MIDNIGHT.date(), [after])
        self.assertGreaterEqual(first[0], BEFORE_MIDNIGHT)
        self.assertGreaterEqual(second[0], MIDNIGHT)

        # The hourly files: every row's own time stamp names its file, a row every 2 s.
        hours = {}
        for name in ("030523.CSV", "030600.CSV"):
            rows = self.rows("LOGS", "HOUR", name)
            self.assertEqual(rows[0], ["Date", "Time", "Level", "Flow"])
            for row in rows[1:]:
                stamp = dt.datetime.strptime(
                    row[0] + " " + row[1],
                    plcprog.LOG_DATE_FORMATS[HOUR.date_format] + " " + plcprog.LOG_TIME_FORMATS[HOUR.time_format])
                self.assertEqual(stamp.strftime("%m%d%H") + ".CSV", name, row)
                self.assertIn((int(row[2]), float(row[3])), [before[::2], after[::2]], row)
                hours.setdefault(name, []).append(stamp)
        self.assertGreaterEqual(hours["030523.CSV"][0], BEFORE_MIDNIGHT)
        stamps = hours["030523.CSV"] + hours["030600.CSV"]
        self.assertEqual(stamps, sorted(stamps))
        self.assertTrue(all(b - a >= dt.timedelta(seconds=2) for a, b in zip(stamps, stamps[1:])), stamps)
        # A file the group has left is readable by others again; the one it writes to is its own.
        def others_read(*parts):
            return bool(os.stat(self.card("LOGS", *parts)).st_mode & stat.S_IRGRP)
        self.assertTrue(others_read("DAY", "240305.CSV"))
        self.assertFalse(others_read("DAY", "240306.CSV"))
        self.assertTrue(others_read("HOUR", "030523.CSV"))
        # Logger and group status outputs: no error.
        self.assertEqual(t.get_plc_reg("R40"), 0)
        self.assertEqual(t.get_plc_reg("R42"), 0)
        self.assertEqual(t.get_plc_reg("R44"), 0)


if __name__ == "__main__":
    unittest.main()
