"""A crash of the real program on the simulated board: the back trace in the crash log, the
countdown on the console, and a restart by itself that the next start counts as an unplanned
reset."""

import os
import signal
import stat
import struct
import time
import unittest

from plcsys import GPIO_FILE, Controller, wait_for

# Clock persistent registers 3 (status bits) and 4 (resets without an orderly shutdown), inside
# the simulated register block that starts at 0x80018000.
PERSIST3 = 0x80056090 - 0x80018000
PERSIST4 = 0x800560A0 - 0x80018000
ORDERLY = 0x8000
REGISTER_FILE_SIZE = 8 + 109176


def persist(c, offset):
    with open(c.path(GPIO_FILE), "rb") as f:
        f.seek(offset)
        return struct.unpack("<I", f.read(4))[0]


def countdown_lines(text):
    return [line for line in text.splitlines() if line.startswith("Reset in:")]


class CrashTest(unittest.TestCase):
    def assertLoopRunning(self, c):
        """The controller answers on its programming link, twice, some time apart."""
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        time.sleep(0.3)
        self.assertTrue(c.ping(), c.stdout())
        self.assertTrue(c.running())

    def test_segfault_logs_counts_down_and_restarts_unplanned(self):
        c = Controller()
        self.addCleanup(c.close)
        self.assertTrue(wait_for(lambda: "device: watchdog time-out 5 s" in c.log()), c.log())
        self.assertTrue(wait_for(c.leds, 10))
        self.assertLoopRunning(c)
        resets_before = persist(c, PERSIST4)
        pid = c.proc.pid

        c.signal(signal.SIGSEGV)
        # The back trace is flushed to disk before the cause is printed; under a loaded disk that
        # can take a while, so the countdown is timed from the cause line.
        self.assertTrue(wait_for(lambda: "Invalid Memory Access Fault" in c.stdout(), 20), c.stdout())
        crashed = time.monotonic()
        self.assertIn("System Exception Occurred\nInvalid Memory Access Fault\n", c.stdout())

        logfile = c.path("/mnt/cfg/logfile")
        self.assertTrue(os.path.exists(logfile))
        self.assertEqual(stat.S_IMODE(os.stat(logfile).st_mode), 0o600)
        with open(logfile) as f:
            trace = f.read()
        self.assertIn("ExceptionISR", trace)
        self.assertGreater(len(trace.splitlines()), 3, trace)

        # One line a second: 58 after about a second, 00 just before the reboot.
        self.assertTrue(wait_for(lambda: "Reset in:58" in c.stdout(), 3), c.stdout())
        self.assertLess(time.monotonic() - crashed, 3)
        self.assertTrue(wait_for(lambda: "device: reboot" in c.log(), 75), c.stdout())
        elapsed = time.monotonic() - crashed
        self.assertGreater(elapsed, 57)
        self.assertEqual(countdown_lines(c.stdout()), [f"Reset in:{n:02d}" for n in range(58, -1, -1)])

        log = c.log()
        reboot = log.index("device: reboot")
        self.assertIn("device: watchdog closed", log[:reboot])
        self.assertFalse(any("watchdog expired" in line for line in log), log)

        # The program restarts by itself, in the same process, from its stored files.
        self.assertTrue(wait_for(lambda: "shell: killall -9 inetd" in c.log()[reboot:], 10), c.log())
        self.assertEqual(c.proc.pid, pid)
        self.assertLoopRunning(c)
        self.assertEqual(os.path.getsize(c.path("/mnt/cfg/autoreg.dta")), REGISTER_FILE_SIZE)
        # Not an orderly shutdown: no marker, and the new start counted the reset.
        self.assertFalse(os.path.exists(c.path("/mnt/cfg/saved.dat")))
        self.assertEqual(persist(c, PERSIST4), resets_before + 1)
        self.assertFalse(persist(c, PERSIST3) & ORDERLY)

        # The restarted program catches a crash again: nothing of the first one stayed blocked.
        c.signal(signal.SIGSEGV)
        self.assertTrue(wait_for(lambda: c.stdout().count("System Exception Occurred") == 2, 5), c.stdout())
        self.assertTrue(c.running())


if __name__ == "__main__":
    unittest.main()
