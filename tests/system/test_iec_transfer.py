"""The IEC tool's file transfer against a peer that wants more than files, from a peer namespace:
with no application password, what the controller runs or loads (the root shell's script, the
block library, any shared library, the board's Wi-Fi script) cannot be written or deleted, nor can
the controller's own settings be written, deleted or read, and a restart runs nothing a peer sent; with a password, a place that never connected with it can
neither write into, append to, close, delete nor read the files of the place that did; no link
leads a transfer out of the runtime's directory."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import netlab
from plcsys import wait_for
from test_iec_tool import in_peer

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import ieccode  # noqa: E402
import iectool  # noqa: E402
import plcprog  # noqa: E402

HOST = "198.18.7.10"
PEER = "198.18.7.1/24"
RUN = 2
PASSWORD = 4242

STORED = """
.app FILES
%s
.var DINT count
.var DINT k = 5
.register AQ1 count
.register AQ2 k
.program main
    ADD.DINT count, count, k
    END
"""

# Start-up's script and the Wi-Fi script, as a peer would have them: each leaves a marker.
SCRIPT = b'#!/bin/sh\n: > "${PLC_ROOT:-/}/owned-%s"\ncat > /dev/null\n'
LIBRARY_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void owned(void)
{
    char path[4096];
    const char* root = getenv("PLC_ROOT");
    snprintf(path, sizeof path, "%s/owned-library", root ? root : "");
    FILE* f = fopen(path, "w");
    if (f)
        fclose(f);
}
int T5Blocks_IsValid(void) { return 1; }
const char* T5Blocks_GetBlockName(int id) { (void)id; return 0; }
"""


class IecTransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = netlab.PeerNamespace()
        cls.addClassCleanup(cls.peer.close)

    def start(self, root):
        self.c = netlab.NetController(self.peer, "c0", root=root)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER} dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 15, 0.05), self.c.stdout())

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plc-ieconly-")
        self.addCleanup(shutil.rmtree, self.root, True)
        netlab.store_ethernet_config(self.root, [netlab.static_interface(HOST)])
        netlab.install_root_shell(self.root)

    def run_application(self, password):
        app = ieccode.parse(STORED % (f".password {password}" if password else ""))
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        serial.download_memory(plcprog.MEM_PROGRAM, ieccode.program_image(app))
        serial.set_mode(RUN)
        self.assertTrue(wait_for(lambda: serial.get_plc_reg(plcprog.reference("AQ2"), 16) == 5, 20),
                        self.c.stdout())
        return serial

    def tool(self):
        """A tool client over TCP, the link handed to the runtime first (command 38)."""
        prog = in_peer(self.peer, lambda: plcprog.Client.tcp(HOST, timeout=8.0))
        self.addCleanup(prog.close)
        prog.t5_switch()
        return self.another_tool()

    def another_tool(self):
        client = iectool.Client.tcp(HOST, iectool.TOOL_PORT, timeout=10.0, sock=self.peer.open_socket())
        self.addCleanup(client.close)
        return client

    def refused(self, code, fn, *args):
        with self.assertRaises(iectool.Refused) as e:
            fn(*args)
        self.assertEqual(e.exception.code, code, args)

    def board(self, name):
        return self.c.path("/opt/zelmar/" + name)

    def read(self, name):
        with open(self.board(name), "rb") as f:
            return f.read()

    def library(self):
        """A block library that leaves a marker when it is loaded."""
        work = tempfile.mkdtemp(prefix="plc-lib-")
        self.addCleanup(shutil.rmtree, work, True)
        source = os.path.join(work, "owned.c")
        with open(source, "w") as f:
            f.write(LIBRARY_SOURCE)
        out = os.path.join(work, "libowned.so")
        subprocess.run(["g++", "-x", "c", "-shared", "-fPIC", "-o", out, source], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    def markers(self):
        return sorted(n for n in os.listdir(self.root) if n.startswith("owned-"))

    def test_without_a_password_nothing_the_controller_runs_or_loads_can_be_sent(self):
        self.start(self.root)
        self.run_application(0)
        tool = self.tool()
        master, wifi = self.read("MasterScript.sh"), self.read("wifi/wifi.sh")
        library = self.library()
        attempts = [
            ("MasterScript.sh", SCRIPT % b"master"),
            ("./MasterScript.sh", SCRIPT % b"master"),
            ("/opt/zelmar/MasterScript.sh", SCRIPT % b"master"),
            ("notes\\..\\MasterScript.sh", SCRIPT % b"master"),
            ("libt5blocks.so", library),
            ("libt5snmp.so", library),
            ("libt5blocks.so.1", library),
            ("wifi/wifi.sh", SCRIPT % b"wifi"),
            ("wifi\\wifi.sh", SCRIPT % b"wifi"),
            ("boot.sh", SCRIPT % b"boot"),
        ]
        for name in ("MasterScript.sh", "wifi/wifi.sh", "libt5blocks.so"):
            self.refused(7, tool.delete, name)
        for name, content in attempts:
            self.refused(2, tool.put, name, content)
        # The controller's own settings beside them are neither replaced, deleted nor read out.
        for name in ("tvcan.cfg", "email.cfg", "oem.cfg", "mac_prefix", "main_conf"):
            if not os.path.exists(self.board(name)):
                with open(self.board(name), "w") as f:
                    f.write("# controller's own\n")
            before = self.read(name)
            self.refused(2, tool.put, name, b"owned\n")
            self.refused(7, tool.delete, name)
            self.refused(5, tool.get, name)
            self.assertEqual(self.read(name), before, name)
        # The tool's own files still go both ways.
        tool.put("plan.bin", b"plan")
        self.assertEqual(tool.get("plan.bin"), b"plan")

        # A restart runs the board's own script and the application again, and nothing else.
        self.c.close()
        self.start(self.root)
        serial = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(serial.close)
        self.assertTrue(wait_for(lambda: serial.get_plc_reg(plcprog.reference("AQ2"), 16) == 5, 20),
                        self.c.stdout())
        self.assertTrue(wait_for(lambda: "shell: killall MasterScript.sh" in self.c.log(), 10), self.c.log())
        self.assertEqual(self.markers(), [])
        self.assertNotIn("Load libt5blocks.so successful", self.c.stdout())
        self.assertEqual(self.read("MasterScript.sh"), master)
        self.assertEqual(self.read("wifi/wifi.sh"), wifi)
        for name in ("libt5blocks.so", "libt5snmp.so", "libt5blocks.so.1", "boot.sh"):
            self.assertFalse(os.path.exists(self.board(name)), name)

    def test_with_a_password_a_place_that_did_not_connect_moves_no_file(self):
        self.start(self.root)
        self.run_application(PASSWORD)
        with open(self.board("plan.txt"), "w") as f:
            f.write("1 2\n")
        owner = self.tool()
        iectool.VariableClient(owner, PASSWORD)
        intruder = self.another_tool()
        for name in ("own.txt", "victim.txt"):
            owner.put(name, b"first\n")
        owner.file_question(iectool.FT_OPEN_WRITE, b"\0\0\0\0own.txt\0")
        self.assertEqual(owner.file_question(iectool.FT_WRITE, b"\0\x06GOOD1\n")[0], 0)
        # Another place, never connected, then connected with a wrong password.
        for connect in (None, PASSWORD + 1):
            if connect is not None:
                with self.assertRaises(iectool.ToolError):
                    iectool.VariableClient(intruder, connect)
            self.assertEqual(intruder.file_question(iectool.FT_WRITE, b"\0\x09INJECTED\n")[0], 3)
            self.assertEqual(intruder.file_question(iectool.FT_CLOSE_WRITE)[0], 4)
            self.refused(2, intruder.put, "own.txt", b"INJECTED\n")
            self.refused(7, intruder.delete, "victim.txt")
            self.refused(7, intruder.delete, "own.txt")
            self.refused(5, intruder.get, "plan.txt")
            self.refused(5, intruder.get, "MasterScript.sh")
        self.assertEqual(owner.file_question(iectool.FT_WRITE, b"\0\x06GOOD2\n")[0], 0)
        self.assertEqual(owner.file_question(iectool.FT_CLOSE_WRITE)[0], 0)
        self.assertEqual(self.read("own.txt"), b"GOOD1\nGOOD2\n")
        self.assertEqual(self.read("victim.txt"), b"first\n")
        self.assertEqual(owner.get("plan.txt"), b"1 2\n")
        self.assertTrue(self.c.running(), self.c.stdout())

    def test_no_link_leads_the_transfer_out_of_the_runtime_directory(self):
        self.start(self.root)
        self.run_application(0)
        tool = self.tool()
        code = self.c.path("/mnt/cfg/t5.cod")
        with open(code, "rb") as f:
            stored = f.read()
        # A folder link and a file link to the stored program, as a medium could carry them.
        os.symlink(os.path.dirname(code), self.board("cfg"))
        os.symlink("../../mnt/cfg", self.board("up"))
        os.symlink(code, self.board("leak"))
        for name in ("cfg/t5.cod", "up/t5.cod", "leak", "cfg\\t5.cod"):
            self.refused(5, tool.get, name)
            self.refused(2, tool.put, name, b"owned")
            self.refused(7, tool.delete, name)
        self.refused(2, tool.put, "cfg/new.bin", b"owned")
        with open(code, "rb") as f:
            self.assertEqual(f.read(), stored)
        self.assertFalse(os.path.exists(self.c.path("/mnt/cfg/new.bin")))
        self.assertTrue(os.path.islink(self.board("leak")))
        self.assertTrue(self.c.running(), self.c.stdout())


if __name__ == "__main__":
    unittest.main()
