"""Start-up of the real program on the simulated board: the three command-line forms, the root
command shell, the running main loop, the front buttons and the power-fail signal."""

import os
import subprocess
import time
import unittest

from plcsys import Controller, wait_for

PRINTK = "shell: echo 0 > /proc/sys/kernel/printk"


def master_script(root):
    os.makedirs(os.path.join(root, "opt/zelmar"), exist_ok=True)
    path = os.path.join(root, "opt/zelmar/MasterScript.sh")
    with open(path, "w") as f:
        f.write('dir=$(dirname "$0")\n'
                'echo "started $0 $$" > "$dir/started.txt"\n'
                '[ -p /dev/stdin ] && echo pipe >> "$dir/started.txt"\n'
                'while read -r line; do echo "$line" >> "$dir/lines.txt"; done\n')


class StartupTest(unittest.TestCase):
    def start(self, *args, setup=None):
        c = Controller(args, setup=setup)
        self.addCleanup(c.close)
        return c

    def assertLoopRunning(self, c):
        """The controller answers on its programming link, twice, some time apart."""
        self.assertTrue(wait_for(c.ping, 10, 0.2), c.stdout())
        time.sleep(0.3)
        self.assertTrue(c.ping(), c.stdout())
        self.assertTrue(c.running())

    def test_no_argument_silences_the_console_and_runs(self):
        c = self.start()
        self.assertTrue(wait_for(lambda: PRINTK in c.log()), c.log())
        self.assertLoopRunning(c)
        self.assertTrue(wait_for(c.registered_for_power_fail))

    def test_two_arguments_run_without_the_console_change(self):
        c = self.start("a", "b")
        self.assertLoopRunning(c)
        self.assertNotIn(PRINTK, c.log())

    def test_one_argument_runs_only_the_installer(self):
        c = self.start("install", setup=master_script)
        self.assertTrue(wait_for(lambda: "Installer mode" in c.stdout()), c.stdout())
        self.assertIn("device: installer", c.log())
        time.sleep(0.5)
        self.assertTrue(c.running())
        self.assertNotIn(PRINTK, c.log())
        self.assertFalse(os.path.exists(c.path("/opt/zelmar/started.txt")))
        self.assertNotIn("shell: killall MasterScript.sh", c.log())

    def test_root_shell_starts_on_the_script_with_the_pipe_as_input(self):
        c = self.start(setup=master_script)
        started = c.path("/opt/zelmar/started.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(started) and "pipe" in open(started).read()))
        with open(started) as f:
            words = f.readline().split()
        self.assertTrue(words[1].endswith("MasterScript.sh"))
        self.assertIn("shell: killall MasterScript.sh", c.log())
        self.assertLoopRunning(c)
        c.stop()
        # The simulated board records "killall" instead of running it, so the shell must end
        # with the controller rather than pile up across restarts.
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{words[2]}"), 5))

    def test_without_script_no_shell_is_started(self):
        c = self.start()
        self.assertLoopRunning(c)
        self.assertNotIn("shell: killall MasterScript.sh", c.log())

    def test_power_fail_signal_powers_down_after_the_pass(self):
        c = self.start()
        self.assertLoopRunning(c)
        c.signal(44)
        self.assertEqual(c.proc.wait(timeout=10), 0)
        self.assertIn("Power down", c.stdout())
        self.assertIn("device: power off", c.log())

    def test_holding_run_switches_between_idle_and_run(self):
        c = self.start()
        self.assertLoopRunning(c)
        self.assertEqual(c.leds()[1], 0)  # RUN LED off in mode 0
        c.set_button(run=True)
        self.assertTrue(wait_for(lambda: "Changed the Controller Mode" in c.stdout(), 8), c.stdout())
        c.set_button()
        self.assertTrue(wait_for(lambda: "RUN Button Released" in c.stdout(), 5))
        # Run mode with the empty program: the RUN LED flashes.
        self.assertTrue(wait_for(lambda: c.leds()[1] == 1, 3))

        c.set_button(run=True)
        time.sleep(0.5)
        c.set_button()
        self.assertTrue(wait_for(lambda: "Didn't Changed the Controller Mode" in c.stdout(), 5))

    def test_background_child_ends_with_the_controller(self):
        c = self.start()
        self.assertLoopRunning(c)
        children = subprocess.run(["pgrep", "-P", str(c.proc.pid)], capture_output=True, text=True).stdout.split()
        self.assertTrue(children)
        c.stop()
        gone = wait_for(lambda: all(not os.path.exists(f"/proc/{p}") for p in children), 5)
        self.assertTrue(gone, children)


if __name__ == "__main__":
    unittest.main()
