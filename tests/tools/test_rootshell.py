"""The simulated board's root shell (tools/rootshell.sh): the name servers the controller hands
over per interface end in the board root's resolver file, an interface without one taking
nothing away from another's."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")


class RootShellDnsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plc-rootshell-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def feed(self, *lines):
        """The lines as the controller writes them (each ends in a NUL after its newline) to one
        run of the shell; the resolver file after it, as a list of name servers."""
        data = b"".join(line.encode() + b"\n\0" for line in lines)
        subprocess.run(["sh", os.path.join(TOOLS, "rootshell.sh")], input=data, check=True, timeout=30,
                       env={**os.environ, "PLC_ROOT": self.root})
        with open(os.path.join(self.root, "etc/resolv.conf")) as f:
            return [line.split()[1] for line in f if line.startswith("nameserver")]

    def test_servers_per_interface(self):
        cases = [
            # lines, name servers in the file
            (["dnsSet_4_0_10.0.0.53", "dnsSet_4_1_0.0.0.0"], ["10.0.0.53"]),
            (["dnsSet_4_1_0.0.0.0", "dnsSet_4_0_10.0.0.53"], ["10.0.0.53"]),
            (["dnsSet_4_1_10.0.1.53", "dnsSet_4_0_10.0.0.53"], ["10.0.0.53", "10.0.1.53"]),
            (["dnsSet_4_0_10.0.0.53", "dnsSet_4_1_10.0.1.53", "dnsSet_4_1_0.0.0.0"], ["10.0.0.53"]),
            (["dnsSet_4_0_10.0.0.53", "dnsSet_4_0_10.0.0.54"], ["10.0.0.54"]),
            (["dnsSet_4_0_10.0.0.53", "dnsSet_4_0_0.0.0.0"], []),
        ]
        for lines, servers in cases:
            with self.subTest(lines=lines):
                shutil.rmtree(os.path.join(self.root, "etc"), True)
                self.assertEqual(self.feed(*lines), servers)
        with open(os.path.join(self.root, "shell.log")) as f:
            self.assertIn("dnsSet_4_1_0.0.0.0", f.read().split())


if __name__ == "__main__":
    unittest.main()
