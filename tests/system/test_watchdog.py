"""The watchdog restarts a controller whose main loop stalls; the restarted program can be stopped,
interrupted and power-failed as one started afresh can. The restart comes from the watchdog's
timer thread, which blocks every signal for itself: the new program must not keep that mask."""

import errno
import os
import signal
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
# The main loop reads the USB cable's attribute once a tick; a pipe in its place holds the loop in
# the open until someone writes to it, which is the stall the watchdog is there for.
CABLE = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended"


def signal_state(pid):
    """The main thread's blocked and ignored signals."""
    with open("/proc/%d/status" % pid) as f:
        return [line for line in f.read().splitlines() if line.startswith(("SigBlk:", "SigIgn:"))]


class StalledLoop:
    def __init__(self, controller):
        self.c = controller
        self.path = controller.path(CABLE)
        self.pipe = self.path + ".pipe"  # the pipe's own name, kept after the cable file is back
        os.makedirs(os.path.dirname(self.path), exist_ok=True)

    def stall(self):
        os.mkfifo(self.pipe)
        os.link(self.pipe, self.path + ".new")
        os.replace(self.path + ".new", self.path)

    def release(self):
        """The cable file comes back, and an open that already reached the pipe gets its writer."""
        if os.path.exists(self.pipe) and os.path.samefile(self.pipe, self.path):
            with open(self.path + ".new", "w") as f:
                f.write("1")
            os.replace(self.path + ".new", self.path)
        try:
            os.close(os.open(self.pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as e:
            if e.errno != errno.ENXIO:  # nobody waits in it
                raise

    def answers(self):
        self.release()
        return self.c.ping(1.0)


class WatchdogRestartTest(unittest.TestCase):
    def restarted(self):
        """A controller that the watchdog restarted once, answering again."""
        c = Controller()
        self.addCleanup(c.close)
        self.assertTrue(wait_for(lambda: "device: watchdog time-out 5 s" in c.log(), 20), c.log())
        self.assertTrue(wait_for(c.ping, 30), c.stdout())
        self.assertTrue(wait_for(c.registered_for_power_fail, 10))
        fresh = signal_state(c.proc.pid)
        pid = c.proc.pid

        loop = StalledLoop(c)
        loop.stall()
        self.assertTrue(wait_for(lambda: any("watchdog expired" in line for line in c.log()), 30), c.log())
        self.assertTrue(wait_for(lambda: "device: reboot" in c.log(), 10), c.log())
        reboot = c.log().index("device: reboot")
        self.assertTrue(wait_for(loop.answers, 60, 0.01), c.stdout())
        # The same process started again, and registered for the power-fail signal anew.
        self.assertEqual(c.proc.pid, pid)
        self.assertTrue(wait_for(lambda: "shell: echo %d > /proc/powerdown" % pid in c.log()[reboot:], 10),
                        c.log()[reboot:])
        self.assertTrue(wait_for(c.registered_for_power_fail, 10))
        self.assertEqual(signal_state(pid), fresh)
        return c, reboot

    def test_a_restarted_controller_ends_on_a_stop_or_ctrl_c(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                c, _ = self.restarted()
                c.signal(sig)
                try:
                    self.assertEqual(c.proc.wait(timeout=5), -sig)
                except subprocess.TimeoutExpired:
                    self.fail("%s did not end the restarted controller within 5 s" % sig.name)

    def test_a_restarted_controller_saves_and_stops_at_a_power_fail(self):
        c, reboot = self.restarted()
        fail = subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", c.root,
                               "power-fail", "--wait", "20"], capture_output=True, text=True, timeout=60)
        self.assertEqual(fail.returncode, 0, fail.stderr)
        self.assertEqual(c.proc.wait(timeout=10), 0, c.stdout())
        after = c.log()[reboot:]
        self.assertIn("device: power off", after)
        self.assertTrue(os.path.exists(c.path("/mnt/cfg/saved.dat")))


if __name__ == "__main__":
    unittest.main()
