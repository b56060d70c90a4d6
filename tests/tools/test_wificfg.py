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


class Root(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wificfg-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def records(self):
        return iocfg.split_records(nvfiles.read_config(self.root)["io"][2])

    def ethernet(self):
        data = [d for t, d in self.records() if t == iocfg.ETHERNET]
        self.assertEqual(len(data), 1)
        return [(i.ip, i.mask) for i in enetcfg.parse_config(data[0])]

    def run_tool(self, *args, config=AP):
        path = os.path.join(self.root, "wifi.json")
        with open(path, "w") as f:
            json.dump(config, f)
        return subprocess.run([sys.executable, os.path.join(TOOLS, "wificfg.py"), *args, "--root", self.root, path],
                              capture_output=True, text=True, timeout=60)


class StoreTest(Root):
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


class StoringOneRecordKeepsTheRestTest(Root):
    def test_each_store_keeps_the_other_blocks_and_records(self):
        net = [{"ip": 0x0A000005, "mask": 0xFFFF0000, "sections": [{"kind": "options", "word": 384}]}]
        slots = {"slot0": {"module": "ZOBB00", "codes": [0, 1, 2, 10]}}
        stores = [
            ("iocfg", lambda: iocfg.store(self.root, slots)),
            ("enetcfg", lambda: enetcfg.store_config(self.root, enetcfg.from_json(net))),
            ("wificfg", lambda: wificfg.store(self.root, AP)),
        ]
        for name, store in stores:
            with self.subTest(tool=name):
                shutil.rmtree(self.root, True)
                os.makedirs(self.root)
                iocfg.store(self.root, slots)
                enetcfg.store_config(self.root, enetcfg.from_json(net))
                blocks = nvfiles.read_config(self.root)
                nvfiles.write_config(self.root, {**blocks, "driver": b"driver table", "datalog": b"log items"})
                slot0 = self.records()[0]
                store()
                after = nvfiles.read_config(self.root)
                self.assertEqual(after["driver"][2], b"driver table")
                self.assertEqual(after["datalog"][2], b"log items")
                self.assertEqual(self.records()[0], slot0)
                self.assertEqual(self.ethernet()[0], (0x0A000005, 0xFFFF0000))


class CommandLineTest(Root):
    def test_help_lists_every_key(self):
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "wificfg.py"), "--help"], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        for name in list(wificfg.RECORD) + ["from_registers", "station_option", "interface"]:
            self.assertRegex(r.stdout, r"\n  %s +\S" % name)
        self.assertIn("WPA2", r.stdout)
        self.assertIn("192.168.50.1", r.stdout)

    def test_values_out_of_range_refused_with_a_message(self):
        for bad in ({"mode": 256}, {"ap_channel": -1}, {"status_reg": "Q99999"}, {"ap_ssid": "x" * 33},
                    {"mode": "one"}, {"modus": 1}, {"from_registers": ["speed"]},
                    # A mode the controller does not know switches Wi-Fi off.
                    {"mode": 3}, {"mode": 9}, {"country_flag": 2},
                    {"interface": 5}, {"interface": {"ip": -1}}, {"interface": {"ip": "192.168.1.300"}},
                    {"interface": {"ip": 1 << 32}}, {"interface": {"mask": "255.0.255.0"}},
                    {"interface": {"sections": [{"kind": "bogus"}]}}, {"interface": {"sections": 3}},
                    {"interface": {"sections": [{"kind": "options", "wort": 1}]}}):
            r = self.run_tool("store", config=dict(AP, **bad))
            self.assertEqual(r.returncode, 1, bad)
            self.assertTrue(r.stderr.startswith("wificfg: "), r.stderr)
            self.assertNotIn("Traceback", r.stderr)
            self.assertFalse(nvfiles.exists(self.root, nvfiles.CONFIG_FILE), "nothing stored for %s" % bad)

    def test_interface_address_as_dotted_text_or_number(self):
        for ip, mask in (("192.168.60.1", "255.255.255.0"), (0xC0A83C01, 0xFFFFFF00)):
            r = self.run_tool("store", config=dict(AP, interface={"ip": ip, "mask": mask}))
            self.assertEqual(r.returncode, 0, r.stderr)
            data = [d for t, d in self.records() if t == wificfg.WIFI_IFACE_RECORD]
            self.assertEqual(len(data), 1)
            got = enetcfg.parse_config(iocfg.record(wificfg.WIFI_IFACE_RECORD, data[0]))
            self.assertEqual((got[0].ip, got[0].mask), (0xC0A83C01, 0xFFFFFF00))

    def test_build_carries_the_interface_record(self):
        out = os.path.join(self.root, "wifi.bin")
        path = os.path.join(self.root, "wifi.json")
        with open(path, "w") as f:
            json.dump(dict(AP, interface={"ip": "192.168.60.1", "mask": "255.255.255.0"}), f)
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "wificfg.py"), "build", path, out],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            types = [t for t, _ in iocfg.split_records(f.read())]
        self.assertEqual(types, [wificfg.WIFI_IFACE_RECORD, wificfg.WIFI_RECORD])

    def test_kernel_build_is_one_command(self):
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "wificfg.py"), "kernel", "--root", self.root, "3571"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.root, "dev/shm/rev.txt")) as f:
            self.assertIn("-3571 ", f.read())
        _, _, image, _ = nvfiles.read_registers(self.root)
        words = b"".join(nvfiles.get_sr(image, 201 + k).to_bytes(2, "little") for k in range(5))
        # The controller's reading: characters 4, 5, 7 and 8 are the build's digits.
        self.assertEqual(int(bytes(words[i] for i in (4, 5, 7, 8))), 3571)
        self.assertEqual(words, b"2.6.35.71\0")


if __name__ == "__main__":
    unittest.main()
