"""Controllers on one simulated CAN bus: global data published by one and read by the other's
ladder program, the programming client on one controller's serial port reaching the other through
forwarding, the duplicate node id found at power-up, a bus-off injected with the bus tool, and
remote I/O modules of both families played by the bus tool."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import iocfg  # noqa: E402
import ladasm  # noqa: E402
import nvfiles  # noqa: E402
import plcprog  # noqa: E402

SR4_CAN_FAULT, SR4_DUP_ID = 0x80, 0x10


def r_ref(n):
    """Reference of register R n."""
    return 0x8000 + (n - 1) * 16


def station_of(controller):
    """The controller's socket on the bus, as its action log names it."""
    for line in controller.log():
        if line.startswith("device: CAN station "):
            return line.split()[3]
    raise AssertionError("no CAN station in the action log")


def io_list(*records):
    """An I/O configuration list: three empty slots, then the records given as (type, data)."""
    out = struct.pack("<HH", 0x00FF, 0) * 3
    for kind, data in records:
        out += struct.pack("<HH", kind, len(data)) + data + bytes(-len(data) % 4)
    return out + struct.pack("<HH", 0xFFFF, 0xFFFF)


def prepare(node, io=None):
    """A board-root setup: this node id, and the I/O configuration list given."""
    def setup(root):
        nvfiles.write_defaults(root)
        if io is not None:
            nvfiles.write_config(root, {"io": io})
        image = nvfiles.new_image()
        nvfiles.set_sr32(image, 15, 4)
        nvfiles.set_sr(image, 25, nvfiles.crc16(bytes(4)))
        nvfiles.set_sr32(image, 21, 80)
        nvfiles.set_sr(image, 28, nvfiles.crc16(bytes(80)))
        nvfiles.set_sr(image, 29, node)
        nvfiles.set_sr(image, 61, 1)
        nvfiles.write_registers(root, bytes(image))
        nvfiles.write_retnreg(root, node, 0)
        nvfiles.write_marker(root)
    return setup


class Bus:
    """A bus directory and the bus tool on it."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="plc-can-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.test = test

    def tool(self, *args, timeout=20):
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "canbus.py"), "--bus", self.dir, *args],
                           capture_output=True, text=True, timeout=timeout)
        self.test.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def start(self, *args):
        p = subprocess.Popen([sys.executable, os.path.join(TOOLS, "canbus.py"), "--bus", self.dir, *args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        os.set_blocking(p.stdout.fileno(), False)
        self.test.addCleanup(self._end, p)
        return p

    @staticmethod
    def _end(p):
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()
        p.stdin.close()


class Lines:
    """What a running tool printed so far."""

    def __init__(self, proc):
        self.proc, self.text = proc, ""

    def read(self):
        try:
            chunk = self.proc.stdout.read()
        except (BlockingIOError, TypeError):
            chunk = None
        if chunk:
            self.text += chunk
        return self.text

    def has(self, needle):
        return needle in self.read()


class CanTest(unittest.TestCase):
    def controller(self, bus, node, io=None):
        c = Controller(setup=prepare(node, io), env={"PLC_CAN_BUS": bus.dir})
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=5.0)
        self.addCleanup(tool.close)
        return c, tool

    @staticmethod
    def sr(tool, n):
        return tool.get_plc_reg("SR%d" % n)

    def run_program(self, tool, program):
        image = ladasm.assemble(program)
        tool.lock()
        tool.download_memory(0, image)
        tool.unlock()
        tool.set_mode(2)


class TwoControllersTest(CanTest):
    @classmethod
    def setUpClass(cls):
        pass

    def test_global_data_forwarding_and_bus_off(self):
        bus = Bus(self)
        a, tool_a = self.controller(bus, 1)
        b, tool_b = self.controller(bus, 2)
        for tool in (tool_a, tool_b):
            self.assertEqual(self.sr(tool, 4) & SR4_DUP_ID, 0)

        # Each counts seconds in R1 and publishes the count as its analog global word 0 when it
        # changes; each reads the other's into R10.
        program = """
            .refs 32
            CS S5
            OUTPT M1
            CS M1
            SKIPOFF counted
            LD R1
            LDK #1
            ADDI
            ST R1
            counted:
            NETPUT R1, #{own}, AQG1, #0x8001, M100
            CS S7
            NETGET R10, #{other}, AQG1, #1
            {extra}
            END
        """
        self.run_program(tool_a, program.format(own=1, other=2, extra=""))
        self.run_program(tool_b, program.format(own=2, other=1, extra=""))
        self.assertTrue(wait_for(lambda: tool_b.get_plc_reg("R10") > 0, 15, 0.2))
        self.assertTrue(wait_for(lambda: tool_a.get_plc_reg("R10") > 0, 15, 0.2))
        # What B reads follows what A counts.
        first = tool_b.get_plc_reg("R10")
        self.assertTrue(wait_for(lambda: tool_b.get_plc_reg("R10") != first, 10, 0.2))

        # The client on A's serial port reaches B through forwarding: read, write, upload and
        # download of B's memory.
        remote = plcprog.Client.serial(a.tool_port, node=2, timeout=8.0)
        self.addCleanup(remote.close)
        tool_a.close()
        self.assertEqual(remote.get_plc_reg("SR29"), 2)
        remote.set_plc_reg("R20", 0x4321)
        self.assertEqual(remote.get_plc_reg("R20"), 0x4321)
        image = ladasm.assemble(program.format(own=2, other=1, extra="MOV R30, R20"))
        remote.set_mode(0)
        remote.lock()
        remote.download_memory(0, image)
        remote.unlock()
        remote.set_mode(2)
        # B's channel stays with the network for a while after each command: B is read through A.
        self.assertTrue(wait_for(lambda: remote.get_plc_reg("R30") == 0x4321, 10, 0.2))
        self.assertEqual(remote.upload_memory(0)[:len(image)], image)
        self.assertEqual(remote.get_mode(), 2)
        remote.close()

        # A bus-off report to A: counted, and A goes on once B's frames reach it again.
        tool_a = plcprog.Client.serial(a.tool_port, timeout=5.0)
        self.addCleanup(tool_a.close)
        before = self.sr(tool_a, 51)
        bus.tool("error", "busoff", "--station", station_of(a))
        self.assertTrue(wait_for(lambda: self.sr(tool_a, 51) == before + 1, 10, 0.2))
        value = tool_a.get_plc_reg("R10")
        self.assertTrue(wait_for(lambda: tool_a.get_plc_reg("R10") != value, 10, 0.2))
        self.assertTrue(wait_for(lambda: self.sr(tool_a, 4) & SR4_CAN_FAULT == 0, 10, 0.2))


class WorkedExampleTest(CanTest):
    """The README's global-data walk-through, command for command, with the test's own bus
    directory in place of /tmp/canbus."""

    def test_readme_commands(self):
        from test_worked_example import readme_commands, readme_section
        bus = Bus(self)
        top = tempfile.mkdtemp(prefix="plc-readme-")
        self.addCleanup(shutil.rmtree, top, True)
        os.symlink(os.path.abspath(TOOLS), os.path.join(top, "tools"))
        commands = readme_commands("## Worked example: global data between two controllers")
        self.assertEqual(sum(c.endswith("bash scripts/run.sh") for c in commands), 2, commands)
        # The board roots exist, as the examples before this one leave them.
        for root in re.findall(r"PLC_ROOT=(\S+)", "\n".join(commands)):
            os.mkdir(os.path.join(top, root))
        for line in (c.replace("/tmp/canbus", bus.dir) for c in commands):
            argv = line.split()
            if line.endswith("bash scripts/run.sh"):
                env = dict(a.split("=", 1) for a in argv if "=" in a)
                self.assertEqual(env["PLC_CAN_BUS"], bus.dir)
                root = os.path.join(top, env["PLC_ROOT"])
                c = Controller(root=root, env={"PLC_CAN_BUS": bus.dir})
                self.addCleanup(c.close)
                self.assertTrue(wait_for(c.ping, 15, 0.2), c.stdout())
                continue
            argv[0] = sys.executable

            def run():
                return subprocess.run(argv, cwd=top, capture_output=True, text=True, timeout=60)
            if line.endswith(" get R10") or line.endswith(" --node 2 get R1"):
                # Node 1's count reaches node 2 once both run; node 2 counts too.
                self.assertTrue(wait_for(lambda: int(run().stdout or 0) > 0, 20, 0.2))
                continue
            r = run()
            self.assertEqual(r.returncode, 0, "%s\n%s%s" % (line, r.stdout, r.stderr))
            if " watch " in line:
                self.assertRegex(r.stdout, r"node +1 analog")
                self.assertRegex(r.stdout, r"node +2 analog")
                # The README's sample line is one of these, but for the count it carries.
                section = readme_section("## Worked example: global data between two controllers")
                sample = re.search(r"lines such as `([^`]*)`", section).group(1)

                def form(text):
                    return re.sub(r"0x[0-9a-f]{4}", "0xWORD", text)
                self.assertIn(form(sample), {form(w) for w in r.stdout.splitlines()}, r.stdout[:2000])


class SingleStationTest(CanTest):
    def test_bus_off_sets_the_fault_until_the_bus_moves_again(self):
        bus = Bus(self)
        watch = bus.start("--seconds", "60", "watch")
        self.assertTrue(wait_for(lambda: any(n.startswith("tool-") for n in os.listdir(bus.dir)), 10, 0.05))
        c, tool = self.controller(bus, 5)
        self.assertEqual(self.sr(tool, 4) & (SR4_CAN_FAULT | SR4_DUP_ID), 0)
        bus.tool("error", "busoff")
        self.assertTrue(wait_for(lambda: self.sr(tool, 4) & SR4_CAN_FAULT, 10, 0.2))
        self.assertEqual(self.sr(tool, 51), 1)
        bus.tool("heartbeat", "9")
        self.assertTrue(wait_for(lambda: self.sr(tool, 4) & SR4_CAN_FAULT == 0, 10, 0.2))
        self.assertIn("node   0 digital      code  0 heartbeat", Lines(watch).read())

    def test_a_duplicate_node_id_is_found_at_power_up(self):
        bus = Bus(self)
        a, tool_a = self.controller(bus, 3)
        b, tool_b = self.controller(bus, 3)
        self.assertTrue(wait_for(lambda: self.sr(tool_b, 4) & SR4_DUP_ID, 10, 0.2))
        self.assertEqual(self.sr(tool_a, 4) & SR4_DUP_ID, 0)
        # Changing the id runs the test again, which now passes.
        tool_b.set_plc_reg("SR29", 4)
        self.assertTrue(wait_for(lambda: self.sr(tool_b, 4) & SR4_DUP_ID == 0, 10, 0.2))


def kovo_module(node, kind, in_ref, out_ref, status_ref, in_len=2, out_len=2):
    e = bytearray(48)
    struct.pack_into("<IBB2xB3xIIIHHIII", e, 0, 48, kind, 0, node, in_ref, out_ref, status_ref, in_len, out_len,
                     100, 1000, 2000)
    return bytes(e)


def sr_node_list(node, status_ref, di, dq, ai, aq, groups):
    b = bytearray(16 + 192)
    struct.pack_into("<H", b, 4, 1)
    n = 16
    struct.pack_into("<H", b, n, node)
    struct.pack_into("<I", b, n + 4, status_ref)
    struct.pack_into("<IIII", b, n + 32, ai, aq, di, dq)
    struct.pack_into("<H", b, n + 52, len(groups))
    struct.pack_into("<I", b, n + 60, 1000)
    for g, (word, kind, ms) in enumerate(groups):
        struct.pack_into("<IH2xI", b, n + 64 + 16 * g, word, kind, ms)
    return bytes(b)


class RemoteIoTest(CanTest):
    def test_modules_of_both_families_are_set_up_and_exchanged(self):
        bus = Bus(self)
        io = io_list((0xCF00, kovo_module(20, 1, r_ref(1), r_ref(11), r_ref(21))),
                     (0xCF02, sr_node_list(30, r_ref(41), r_ref(71), r_ref(81), r_ref(51), r_ref(61),
                                           [(0x11223344, 10, 100), (0x55, 14, 200)])))
        kovo = bus.start("module", "20", "--family", "kovo", "--kind", "1", "--revision", "3",
                         "--inputs", "0x1234")
        sr = bus.start("module", "30", "--family", "sr", "--revision", "3", "--inputs", "0x77,0,0,0,0x10,0x20")
        kovo_out, sr_out = Lines(kovo), Lines(sr)
        c, tool = self.controller(bus, 1, io)
        tool.set_mode(1)

        # The first family: set-up dialogue, then inputs and outputs every scan.
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R1") == 0x1234, 20, 0.2), kovo_out.read())
        self.assertEqual(tool.get_plc_reg("R21") & 0x000F, 0, kovo_out.read())
        self.assertIn("parameter 0x0001 0x000a", kovo_out.read())
        tool.set_plc_reg("R11", 0x00F5)
        self.assertTrue(wait_for(lambda: kovo_out.has("out digital 0 0x00f5"), 10, 0.1), kovo_out.read())
        kovo.stdin.write("in 0 0x4321\n")
        kovo.stdin.flush()
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R1") == 0x4321, 10, 0.2))

        # The second family: eight configuration frames, then its groups.
        self.assertTrue(wait_for(lambda: sr_out.has("config group 7"), 20, 0.1), sr_out.read())
        self.assertIn("config group 0 kind 10 word 0x11223344 time 10 unit 0 heartbeat 100 unit 0", sr_out.read())
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R71") == 0x77, 20, 0.2), sr_out.read())
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R51") == 0x10, 10, 0.2))
        tool.set_plc_reg("R81", 0x0055)
        tool.set_plc_reg("R62", 0x0202)
        self.assertTrue(wait_for(lambda: sr_out.has("out group 0 word 0 0x0055"), 10, 0.1), sr_out.read())
        self.assertTrue(wait_for(lambda: sr_out.has("out group 1 word 1 0x0202"), 10, 0.1), sr_out.read())
        self.assertEqual(tool.get_plc_reg("R41") & 0x000F, 0)

        # A module that stops answering gets its status.
        kovo.kill()
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R21") & 0x0203 == 0x0203, 10, 0.2))
        sr.kill()
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R41") & 0x0003 == 0x0003, 15, 0.2))


class RemoteIoExampleTest(CanTest):
    """The README's remote module walk-through, command for command: the lists built from the
    example description by the configuration tool, both modules played by the bus tool."""

    # What a read of the walk-through gives once the modules are set up.
    WAITS = {"get R1": 0x1234, "get R71": 0x77, "get R52": 0x20}

    def test_readme_commands(self):
        from test_worked_example import readme_commands, readme_section
        bus = Bus(self)
        top = tempfile.mkdtemp(prefix="plc-readme-")
        self.addCleanup(shutil.rmtree, top, True)
        os.symlink(os.path.abspath(TOOLS), os.path.join(top, "tools"))
        root = os.path.join(top, "board-root")
        # A root that has run before: the network configuration the run script gives it.
        os.mkdir(root)
        subprocess.run([sys.executable, os.path.join(TOOLS, "enetcfg.py"), "store", "--root", root,
                        os.path.join(TOOLS, "default-network.json")], check=True, timeout=60)
        commands = readme_commands("## CAN network")
        self.assertTrue(any(c.startswith("python3 tools/iocfg.py store ") for c in commands), commands)
        modules, waited, tool = {}, set(), None
        for line in (c.replace("/tmp/canbus", bus.dir) for c in commands):
            argv = line.split()
            if line.endswith("bash scripts/run.sh"):
                env = dict(a.split("=", 1) for a in argv if "=" in a)
                self.assertEqual((env["PLC_ROOT"], env["PLC_CAN_BUS"]), ("board-root", bus.dir))
                c = Controller(root=root, env={"PLC_CAN_BUS": bus.dir})
                self.addCleanup(c.close)
                self.assertTrue(wait_for(c.ping, 15, 0.2), c.stdout())
                tool = plcprog.Client.serial(c.tool_port, timeout=5.0)
                self.addCleanup(tool.close)
                continue
            argv[0] = sys.executable
            if " module " in line:
                p = subprocess.Popen(argv, cwd=top, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
                os.set_blocking(p.stdout.fileno(), False)
                self.addCleanup(Bus._end, p)
                modules[argv[argv.index("module") + 1]] = (p, Lines(p))
                continue

            def run():
                return subprocess.run(argv, cwd=top, capture_output=True, text=True, timeout=60)
            want = next((v for k, v in self.WAITS.items() if line.endswith(k)), None)
            if want is not None:
                self.assertTrue(wait_for(lambda: run().stdout.strip() == str(want), 30, 0.3),
                                "%s never read %d\n%s" % (line, want, modules["20"][1].read() + modules["30"][1].read()))
                waited.add(line)
                continue
            r = run()
            self.assertEqual(r.returncode, 0, "%s\n%s%s" % (line, r.stdout, r.stderr))
        self.assertEqual(len(waited), len(self.WAITS))
        (kovo, kovo_out), (sr, sr_out) = modules["20"], modules["30"]
        for lines, needle in ((kovo_out, "parameter 0x0001 0x000a"), (kovo_out, "out digital 0 0x00f5"),
                              (sr_out, "config group 7 kind 0"), (sr_out, "out group 0 word 0 0x0055"),
                              (sr_out, "out group 1 word 1 0x0202")):
            self.assertTrue(wait_for(lambda: lines.has(needle), 10, 0.1), lines.read())
        self.assertIn("config group 0 kind 10 word 0x00000000 time 10 unit 0 heartbeat 100 unit 0", sr_out.read())
        kovo.stdin.write("in 0 0x4321\n")
        kovo.stdin.flush()
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R1") == 17185, 10, 0.2))
        self.assertTrue(wait_for(lambda: (tool.get_plc_reg("R21"), tool.get_plc_reg("R31")) == (0, 0), 10, 0.2),
                        (hex(tool.get_plc_reg("R21")), hex(tool.get_plc_reg("R31"))))

    def test_a_list_downloaded_while_running_is_taken(self):
        bus = Bus(self)

        def setup(root):
            prepare(1)(root)
            subprocess.run([sys.executable, os.path.join(TOOLS, "enetcfg.py"), "store", "--root", root,
                            os.path.join(TOOLS, "default-network.json")], check=True, timeout=60)
        c = Controller(setup=setup, env={"PLC_CAN_BUS": bus.dir})
        self.addCleanup(c.close)
        self.assertTrue(wait_for(c.ping, 15, 0.2), c.stdout())
        tool = plcprog.Client.serial(c.tool_port, timeout=5.0)
        kovo = Lines(bus.start("module", "20", "--family", "kovo", "--kind", "1", "--inputs", "0x1234"))
        out = os.path.join(c.root, "io.bin")
        subprocess.run([sys.executable, os.path.join(TOOLS, "iocfg.py"), "build", "--root", c.root,
                        os.path.join(TOOLS, "examples", "remoteio.json"), out], check=True, timeout=60)
        before = nvfiles.read_config(c.root)["io"][2]
        with open(out, "rb") as f:
            block = f.read()
        # The records after the slots come from the root: its Ethernet option's is kept.
        stored, built = iocfg.split_records(before), iocfg.split_records(block)
        self.assertEqual(stored[2][0], iocfg.ETHERNET)
        self.assertTrue(stored[2][1])
        self.assertEqual(built[2], stored[2])
        self.assertEqual([t for t, _ in built[3:]], [iocfg.KOVO_LIST, iocfg.SR_LIST])
        tool.close()
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "plcprog.py"), "--port", c.tool_port,
                            "download", "5", out], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        tool = plcprog.Client.serial(c.tool_port, timeout=5.0)
        self.addCleanup(tool.close)
        tool.set_mode(1)
        self.assertTrue(wait_for(lambda: tool.get_plc_reg("R1") == 0x1234, 20, 0.2), kovo.read())

    def test_lists_the_scanners_cannot_take_are_refused(self):
        top = tempfile.mkdtemp(prefix="plc-iocfg-")
        self.addCleanup(shutil.rmtree, top, True)
        module = {"node": 20, "kind": 1, "inputs": "R1"}
        node = {"node": 30, "groups": []}
        cases = [  # description, part of the message
            ({"kovo": [dict(module, node=254)]}, "node 254"),
            ({"kovo": [dict(module, words=[0x10000])]}, "set-up word"),
            ({"kovo": [dict(module, inputs2="R5")]}, "no second area"),
            ({"kovo": [dict(module, input_bytes=0xFFFF)]}, "input_bytes"),
            ({"kovo": [module] * 100}, "at most 99"),
            ({"kovo": [dict(module, kind=72, words=[0] * 5000)]}, "at most 10000"),
            ({"sr": [node] * 17}, "at most 16"),
            ({"sr": [dict(node, groups=[{"kind": 1}] * 9)]}, "at most 8"),
            ({"sr": [dict(node, groups=[{"kind": 17}])]}, "kind 17"),
        ]
        for config, message in cases:
            with self.subTest(message=message):
                src, out = os.path.join(top, "io.json"), os.path.join(top, "io.bin")
                with open(src, "w") as f:
                    json.dump(config, f)
                r = subprocess.run([sys.executable, os.path.join(TOOLS, "iocfg.py"), "build", src, out],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
