"""The README's run command, `bash scripts/run.sh [ARGS]`, in a scratch board root: the program
gets exactly the arguments given, answers on the programming port, starts without an error line
and with its board's own hardware addresses, and stops with everything that was started for it;
the board tool's power failure powers it down, and the next start has the registers back; a second
run on a board root in use is refused, and --help prints the usage. From a fresh clone, the first
start installs no test peers and builds the program alone (no unit test, test tool or benchmark)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from plcsys import PLC_BIN, wait_for

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
TOOLS = os.environ.get("PLC_TOOLS", os.path.join(PROJECT, "tools"))


class RunScript:
    """`bash scripts/run.sh ARGS` in a session of its own, with PLC_BIN naming the program under
    test (the script then builds nothing)."""

    def __init__(self, root, args=()):
        self.root = root
        env = dict(os.environ, PLC_ROOT=root, PLC_BIN=os.path.abspath(PLC_BIN))
        env.pop("PLC_BOARD", None)
        self.out_path = os.path.join(root, "run-stdout.txt")
        self.err_path = os.path.join(root, "run-stderr.txt")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(["bash", os.path.join(PROJECT, "scripts/run.sh"), *args], stdout=out,
                                         stderr=err, stdin=subprocess.DEVNULL, env=env, start_new_session=True)

    def text(self, path):
        with open(path, errors="replace") as f:
            return f.read()

    def stdout(self):
        return self.text(self.out_path)

    def stderr(self):
        return self.text(self.err_path)

    def log(self):
        try:
            return self.text(os.path.join(self.root, "board.log"))
        except FileNotFoundError:
            return ""

    def program_pid(self):
        """The program's main process: the one registered for power failure, if it is still ours."""
        try:
            with open(os.path.join(self.root, "sim/powerdown.pid")) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return None
        return pid if pid in self.processes() else None

    def processes(self):
        """Processes still running in the script's session (zombies are over)."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[3]) == self.proc.pid and fields[0] not in ("Z", "X"):
                found.append(int(name))
        return found

    def tool(self, *args, timeout=20):
        return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, PLC_ROOT=self.root))

    def plcprog(self, *args):
        return self.tool(os.path.join(TOOLS, "plcprog.py"), "--port", os.path.join(self.root, "tool-port"), *args)

    def answers(self):
        """The version as the programming port gives it, once the program answers there."""
        r = wait_for(lambda: (lambda p: p.returncode == 0 and p)(self.plcprog("version")), 20, 0.2)
        return r.stdout if r else None

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=20)

    def close(self):
        if self.proc.poll() is None or self.processes():
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plc-run-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def start(self, *args):
        run = RunScript(self.root, args)
        self.addCleanup(run.close)
        self.assertTrue(wait_for(run.program_pid, 20, 0.1), run.stdout() + run.stderr())
        with open(f"/proc/{run.program_pid()}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual([a.decode() for a in argv], [os.path.abspath(PLC_BIN), *args])
        return run

    def all_ended(self, run):
        # The program's own children end with it, a moment after it.
        self.assertTrue(wait_for(lambda: not run.processes(), 10, 0.05),
                        "something the run command started outlived it")

    def stop_cleanly(self, run):
        run.stop()
        self.all_ended(run)

    def test_normal_start_answers_without_an_error_and_stops_with_everything(self):
        run = self.start()
        self.assertRegex(run.answers() or "", r"^product \d+ firmware ", run.stdout() + run.stderr())
        log = run.log()
        self.assertIn("shell: echo 0 > /proc/sys/kernel/printk", log)
        self.assertIn("device: watchdog open", log)
        # The fresh board drew its hardware addresses, and its interfaces carry them.
        with open(os.path.join(self.root, "sim/mac")) as f:
            macs = f.read().split()
        self.assertEqual(len(macs), 2)
        for name, mac in zip(("eth0", "eth1"), macs):
            link = subprocess.run(["nsenter", f"--net=/proc/{run.program_pid()}/ns/net", "--", "ip", "-o", "link",
                                   "show", name], capture_output=True, text=True, timeout=10).stdout
            self.assertIn("link/ether " + mac.lower(), link)
        self.assertEqual(run.stderr(), "", "a normal start prints no error line")
        self.stop_cleanly(run)

    def test_banner_lines_reach_this_run_from_a_shell_without_plc_root(self):
        run = self.start()
        self.assertTrue(run.answers(), run.stdout() + run.stderr())
        banner = run.stdout()
        ping = next((l.strip() for l in banner.splitlines() if "scripts/peer.sh ping" in l), None)
        fail = next((l.split(":", 1)[1].strip() for l in banner.splitlines() if l.startswith("power failure:")), None)
        self.assertTrue(ping and fail, banner)
        env = {k: v for k, v in os.environ.items() if k != "PLC_ROOT"}

        def typed(line):
            return subprocess.run(["bash", "-c", line], cwd=PROJECT, env=env, capture_output=True, text=True,
                                  timeout=30)
        # The controller takes its address a moment after it answers on the programming port.
        self.assertTrue(wait_for(lambda: typed(ping).returncode == 0, 30, 0.5), "%s\n%s" % (ping, typed(ping).stderr))
        r = typed(fail)
        self.assertEqual(r.returncode, 0, "%s\n%s" % (fail, r.stderr))
        self.assertEqual(run.proc.wait(timeout=20), 0, run.stdout() + run.stderr())
        self.all_ended(run)

    def test_a_second_run_on_the_same_root_is_refused(self):
        run = self.start()
        self.assertTrue(run.answers(), run.stdout() + run.stderr())
        second = RunScript(self.root, ())
        self.addCleanup(second.close)
        self.assertEqual(second.proc.wait(timeout=20), 1)
        self.assertIn("in use by run.sh process %d" % run.proc.pid, second.stderr())
        # The first still owns its ports and files.
        self.assertTrue(run.answers(), run.stdout() + run.stderr())
        self.stop_cleanly(run)

    def test_help_prints_the_usage_instead_of_the_installer(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                r = subprocess.run(["bash", os.path.join(PROJECT, "scripts/run.sh"), flag], capture_output=True,
                                   text=True, timeout=20, env=dict(os.environ, PLC_ROOT=self.root))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("one: the firmware installer", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.root, "run.lock")), "nothing was started")

    def test_one_argument_starts_the_installer(self):
        run = self.start("x")
        self.assertTrue(wait_for(lambda: "device: installer" in run.log(), 20, 0.1), run.log())
        self.assertTrue(wait_for(lambda: "Installer mode" in run.stdout(), 10, 0.1), run.stdout())
        self.assertNotIn("device: watchdog open", run.log())
        # Ctrl-C in the terminal: the whole foreground group gets SIGINT.
        os.killpg(run.proc.pid, signal.SIGINT)
        self.assertEqual(run.proc.wait(timeout=20), 130)
        self.all_ended(run)

    def test_power_fail_powers_down_and_the_next_start_has_the_registers(self):
        # Two arguments: a normal start that leaves the watchdog closed.
        run = self.start("x", "y")
        self.assertTrue(run.answers(), run.stdout() + run.stderr())
        self.assertEqual(run.plcprog("set", "R1", "4321").returncode, 0)
        self.assertEqual(run.plcprog("get", "R1").stdout.split(), ["4321"])
        self.assertNotIn("device: watchdog open", run.log())

        # The board tool finds the board root from PLC_ROOT, as a user's shell would give it.
        fail = run.tool(os.path.join(TOOLS, "board.py"), "power-fail")
        self.assertEqual(fail.returncode, 0, fail.stderr)
        self.assertIn("powered down", fail.stdout)
        self.assertEqual(run.proc.wait(timeout=20), 0, run.stdout() + run.stderr())
        self.all_ended(run)
        self.assertIn("device: power off", run.log())
        # Nothing left to fail: the tool says so.
        again = run.tool(os.path.join(TOOLS, "board.py"), "power-fail")
        self.assertEqual(again.returncode, 1)
        self.assertIn("has ended", again.stderr)

        run = self.start()
        self.assertTrue(run.answers(), run.stdout() + run.stderr())
        self.assertEqual(run.plcprog("get", "R1").stdout.split(), ["4321"])
        self.stop_cleanly(run)


class FirstStartTest(unittest.TestCase):
    """`bash scripts/run.sh` in a fresh clone: a tree of the project's sources without a build
    directory. The package queries answer "installed", and the build step lists the commands
    building its targets would run (ninja's own list, which a fresh build directory runs whole)
    and stops the script before it starts anything: nothing is installed, compiled or left
    running, and what the first start would install and build is what they were asked."""

    # What only the tests use: a first start that installs any of these installs the test suite's.
    TEST_ONLY_PACKAGES = {"chromium", "tshark", "nodejs", "npm", "clang", "libmodbus-dev", "faketime",
                          "g++-arm-linux-gnueabi", "qemu-user", "googletest", "libc6:armel"}
    STOP = 97  # the dry build's exit status, which ends the script

    def setUp(self):
        top = tempfile.mkdtemp(prefix="plc-clone-")
        self.addCleanup(shutil.rmtree, top, True)
        self.clone = os.path.join(top, "clone")
        self.calls = os.path.join(top, "calls")
        fake = os.path.join(top, "bin")
        for d in (self.clone, self.calls, fake):
            os.mkdir(d)
        skip = {".git", "board-root", "board-root2"}
        for name in os.listdir(PROJECT):
            if name not in skip and not name.startswith("build"):
                os.symlink(os.path.join(PROJECT, name), os.path.join(self.clone, name))
        cmake = shutil.which("cmake")
        self.assertTrue(cmake, "cmake is missing")
        scripts = {
            "dpkg-query": 'echo "$@" >>"$CALLS/dpkg-query"; echo "install ok installed"',
            "apt-get": 'echo "$@" >>"$CALLS/apt-get"; echo "called: apt-get $*" >&2; exit 1',
            "dpkg": 'echo "$@" >>"$CALLS/dpkg"; [ "$*" = --print-foreign-architectures ] && echo armel || '
                    '{ echo "called: dpkg $*" >&2; exit 1; }',
            "npm": 'echo "$@" >>"$CALLS/npm"; echo "called: npm $*" >&2; exit 1',
            "cmake": 'case " $* " in\n'
                     '  *" --build "*) "$REAL_CMAKE" "$@" -- -t commands >"$CALLS/build-commands" 2>&1; '
                     'exit %d ;;\n'
                     '  *) exec "$REAL_CMAKE" "$@" ;;\n'
                     'esac' % self.STOP,
        }
        for name, body in scripts.items():
            path = os.path.join(fake, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        env = {k: v for k, v in os.environ.items() if k not in ("PLC_BIN", "PLC_BOARD", "PLC_CAN_BUS")}
        self.env = dict(env, PATH=fake + os.pathsep + env["PATH"], CALLS=self.calls, REAL_CMAKE=cmake,
                        PLC_ROOT=os.path.join(top, "root"))

    def called(self, name):
        try:
            with open(os.path.join(self.calls, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_first_start_builds_the_program_alone_and_installs_no_test_peer(self):
        r = subprocess.run(["bash", os.path.join(self.clone, "scripts/run.sh")], env=self.env, capture_output=True,
                           text=True, timeout=240, stdin=subprocess.DEVNULL)
        commands = self.called("build-commands")
        self.assertEqual(r.returncode, self.STOP, r.stdout + r.stderr + "\n".join(commands[-20:]))
        asked = {line.split()[-1] for line in self.called("dpkg-query")}
        self.assertIn("socat", asked)
        self.assertEqual(asked & self.TEST_ONLY_PACKAGES, set())
        self.assertEqual((self.called("apt-get"), self.called("dpkg"), self.called("npm")), ([], [], []),
                         "the first start touches the package lists or npm")
        # Every file the build would write (each command's -o), relative to the build directory.
        build = os.path.join(self.clone, "build") + os.sep
        outputs = set()
        for line in commands:
            words = line.split()
            outputs.update(os.path.normpath(b).removeprefix(build) for a, b in zip(words, words[1:]) if a == "-o")
        self.assertIn("plc", outputs, commands[-20:])
        self.assertEqual(sorted(o for o in outputs if o.startswith(("tests/", "bench/"))), [],
                         "the first start builds unit tests, test tools or benchmarks")
        self.assertFalse(os.path.exists(build + "plc"), "the listing builds nothing")


if __name__ == "__main__":
    unittest.main()
