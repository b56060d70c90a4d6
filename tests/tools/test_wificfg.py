"""The Wi-Fi record tool: what `wificfg.py store` leaves in a board root, read back with the
stored-file and Ethernet-configuration readers of the tools."""

import json
import os
import subprocess
import sys
import shutil
import tempfile
import unittest

TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import enetcfg  # noqa: E402
import iocfg  # noqa: E402
import nvfiles  # noqa: E402
import wificfg  # noqa: E402

AP = {"mode": 1, "ap_ssid": "plantnet", "ap_pass": "secret99"}


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wificfg-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def records(self):
        return iocfg.split_records(nvfiles.read_config(self.root)["io"][2])

    def ethernet(self):
        data = [d for t, d in self.records() if t == iocfg.ETHERNET]
        self.assertEqual(len(data), 1)
        return [(i.ip, i.mask) for i in enetcfg.parse_config(data[0])]

    def run_tool(self, *args):
        config = os.path.join(self.root, "wifi.json")
        with open(config, "w") as f:
            json.dump(AP, f)
        return subprocess.run([sys.executable, os.path.join(TOOLS, "wificfg.py"), *args, "--root", self.root, config],
                              capture_output=True, text=True, timeout=60)

    def test_store_before_the_first_start_keeps_the_default_network(self):
        # The run script lays down its default only where no configuration is stored: the
        # tool's file must carry that default, not an Ethernet record without interfaces.
        r = self.run_tool("store")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.ethernet(), [(0xC0A800F0, 0xFFFFFF00), (0xC0A801F0, 0xFFFFFF00)])
        self.assertIn(wificfg.WIFI_RECORD, [t for t, _ in self.records()])

    def test_store_keeps_a_stored_network(self):
        mine = [{"ip": 0x0A000005, "mask": 0xFFFF0000, "sections": [{"kind": "options", "word": 384}]}]
        enetcfg.store_config(self.root, enetcfg.from_json(mine))
        wificfg.store(self.root, AP)
        wificfg.store(self.root, dict(AP, ap_ssid="othernet"))
        self.assertEqual(self.ethernet()[0], (0x0A000005, 0xFFFF0000))
        wifi = [d for t, d in self.records() if t == wificfg.WIFI_RECORD]
        self.assertEqual(len(wifi), 1)
        self.assertEqual(wifi[0][45:53], b"othernet")


if __name__ == "__main__":
    unittest.main()
