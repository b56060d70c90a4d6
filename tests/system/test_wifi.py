"""The Wi-Fi manager end to end on the simulated board: the adapter fitted by its USB id files,
the board's Wi-Fi script run by the stand-in root shell (tools/wifi.sh, with the networks of
PLC_ROOT/sim/wifi/networks), "uap0" and "mlan0" veth pairs into a peer namespace made by the test.
The control program's registers choose the mode and apply it: the access point comes up and is
reachable, a scan lists the networks, the station joins a network with a passphrase full of
shell syntax, loses it and finds it again, and the status register follows every step."""

import os
import sys
import unittest

import netlab
from plcsys import wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import plcprog  # noqa: E402
import wificfg  # noqa: E402

STATUS_REG, MODE_REG, APPLY_REG, ST_SSID_REG, ST_PASS_REG = "R100", "R400", "R401", "R300", "R320"
ADAPTER, AP_UP, CONNECTED, SIGNAL = 0x1, 0x2, 0x4, 0x0F00
GOOD, WEAK = 0x300, 0x100
AP_ADDRESS = "192.168.50.1"     # the build's default: the Wi-Fi record configures none
STATION_SSID = "plant floor 2"
# Quotes, a semicolon and a command substitution: as one literal argument it creates nothing.
STATION_PASS = "a'b\"c; $(touch $PLC_ROOT/x)"
STATION_ADDRESS = "10.77.0.20"
WIRELESS = "proc/net/wireless"
KERNEL_BUILD = 3571


def reg(name):
    return plcprog.reference(name)


def configure(root, interface=True):
    netlab.install_root_shell(root)
    eth0 = netlab.static_interface("198.18.0.10")
    netlab.store_ethernet_config(root, [eth0, netlab.static_interface("198.18.1.10")])
    record = {
        "from_registers": ["mode", "st_ssid", "st_pass"],
        "mode_reg": MODE_REG, "apply_bit": APPLY_REG, "status_reg": STATUS_REG,
        "st_ssid_reg": ST_SSID_REG, "st_pass_reg": ST_PASS_REG,
        "ap_ssid": "plantnet", "ap_pass": "secret99",
    }
    if interface:
        record["interface"] = {"ip": 0, "mask": netlab.ip4("255.255.255.0"),
                               "sections": [{"kind": "options", "word": 0}]}
    wificfg.store(root, record)
    usb = os.path.join(root, "sys/devices/platform/fsl-ehci.0/usb2/2-1")
    os.makedirs(usb)
    for name, value in (("idVendor", "1286"), ("idProduct", "204a")):
        with open(os.path.join(usb, name), "w") as f:
            f.write(value + "\n")
    # A board kernel with the watchdog thread, which samples the station's link: its revision
    # as start-up reads it, and as the register file of the last run keeps it in SR201-SR205
    # (the file is loaded after the revision was read).
    wificfg.store_kernel(root, KERNEL_BUILD)
    os.makedirs(os.path.join(root, "sim/wifi"))
    with open(os.path.join(root, "sim/wifi/networks"), "w") as f:
        f.write(f"{STATION_SSID}\t{STATION_PASS}\t-58\t{STATION_ADDRESS}/24\n")
        f.write("office\tsomething-else\t-81\t10.78.0.20/24\n")


class WifiBase(unittest.TestCase):
    setup = staticmethod(configure)

    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, setup=self.setup)
        self.addCleanup(self.c.close)
        self.assertTrue(wait_for(self.c.ping, 20, 0.05), self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=8.0)
        self.addCleanup(self.tool.close)

    def status(self):
        return self.tool.get_plc_reg(reg(STATUS_REG), 16)

    def wait_status(self, mask, value, timeout=40):
        return wait_for(lambda: self.status() & mask == value, timeout, 0.2)

    def apply_mode(self, mode):
        self.tool.set_plc_reg(reg(MODE_REG), mode, 16)
        self.tool.set_plc_reg(reg(APPLY_REG), 1, 16)

    def set_text(self, name, text, size=32):
        raw = text.encode().ljust(size, b"\0")
        first = int(name[1:])
        for k in range(0, size, 4):
            self.tool.set_plc_reg(reg(f"R{first + k // 2}"), int.from_bytes(raw[k:k + 4], "little"), 32)

    def read_file(self, board_path):
        try:
            with open(self.c.path(board_path)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def script_args(self, command):
        with open(self.c.path(f"sim/wifi/{command}.args"), "rb") as f:
            return f.read().decode().split("\0")[:-1]


class WifiTest(WifiBase):
    def test_access_point_scan_and_station(self):
        self.assertTrue(wait_for(lambda: self.status() & ADAPTER, 20, 0.2), "adapter not seen")

        # Access point: the register asks for it, the apply bit makes it count.
        self.apply_mode(1)
        self.assertTrue(self.wait_status(AP_UP, AP_UP), hex(self.status()))
        self.assertEqual(self.tool.get_plc_reg(reg(APPLY_REG), 16), 0, "the apply bit is cleared")
        self.assertEqual(self.script_args("apMode"), ["plantnet", "secret99", AP_ADDRESS, "32", "0", "1", "US"])
        self.assertTrue(wait_for(lambda: self.c.addresses("uap0") == [AP_ADDRESS + "/24"], 10), self.c.addresses("uap0"))
        self.peer.run(f"ip addr add 192.168.50.2/24 dev {self.c.peer_if('uap0')}")
        self.assertTrue(wait_for(lambda: self.peer.run(f"ping -c 1 -W 1 {AP_ADDRESS}", check=False).returncode == 0,
                                 10, 0.2))
        # The access point's address change restarts the shell's Wi-Fi services.
        self.assertTrue(wait_for(lambda: "start3" in self.c.shell_lines(), 10), self.c.shell_lines())

        # Scan: the access point is switched off first, then the list is written.
        self.apply_mode(7)
        self.assertTrue(self.wait_status(AP_UP, 0))
        # The manager removes the list before every new scan: it is read whenever it is there.
        listed = wait_for(lambda: self.read_file("tmp/wifilist.txt"), 20, 0.2)
        self.assertEqual([line.split("\t")[0] for line in (listed or "").splitlines()], [STATION_SSID, "office"])

        # Station: texts from registers, the passphrase reaching the script as one argument.
        self.set_text(ST_SSID_REG, STATION_SSID)
        self.set_text(ST_PASS_REG, STATION_PASS)
        self.apply_mode(2)
        self.assertTrue(self.wait_status(CONNECTED | SIGNAL, CONNECTED | GOOD, 60), hex(self.status()))
        self.assertEqual(self.script_args("stMode"), [STATION_SSID, STATION_PASS])
        self.assertFalse(os.path.exists(self.c.path("x")), "the passphrase ran as a command")
        self.assertEqual(self.c.addresses("mlan0"), [STATION_ADDRESS + "/24"])
        self.peer.run(f"ip addr add 10.77.0.1/24 dev {self.c.peer_if('mlan0')}")
        self.assertEqual(self.peer.run(f"ping -c 1 -W 2 {STATION_ADDRESS}", check=False).returncode, 0)
        self.assertTrue(wait_for(lambda: "start2" in self.c.shell_lines(), 10), self.c.shell_lines())

        # The network goes: no link statistics any more.
        with open(self.c.path(WIRELESS)) as f:
            linked = f.read()
        os.unlink(self.c.path(WIRELESS))
        self.assertTrue(self.wait_status(CONNECTED | SIGNAL, WEAK, 20), hex(self.status()))
        # It comes back: connected again, and the station's lease is renewed.
        with open(self.c.path(WIRELESS), "w") as f:
            f.write(linked)
        self.assertTrue(self.wait_status(CONNECTED | SIGNAL, CONNECTED | GOOD, 20), hex(self.status()))
        self.assertTrue(wait_for(lambda: "/root/bin/renew_udhcpc.sh" in self.c.shell_lines(), 20),
                        self.c.shell_lines())

        # No passphrase in any log of the board.
        for log in ("shell.log", "board.log", "stdout.txt", "shell-scripts.log"):
            path = self.c.path(log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text = f.read()
                for secret in ("secret99", STATION_PASS):
                    self.assertNotIn(secret, text, log)
        self.assertTrue(self.c.running())


class WifiWithoutInterfaceRecordTest(WifiBase):
    """No Wi-Fi interface record: the access point runs on its own default subnet, not on eth0's
    address (the Ethernet record the Wi-Fi interfaces otherwise borrow)."""
    setup = staticmethod(lambda root: configure(root, interface=False))

    def test_access_point_on_its_own_subnet(self):
        self.assertTrue(wait_for(lambda: self.status() & ADAPTER, 20, 0.2), "adapter not seen")
        self.apply_mode(1)
        self.assertTrue(self.wait_status(AP_UP, AP_UP), hex(self.status()))
        self.assertEqual(self.script_args("apMode")[2], AP_ADDRESS)
        self.assertTrue(wait_for(lambda: self.c.addresses("uap0") == [AP_ADDRESS + "/24"], 10), self.c.addresses("uap0"))
        self.assertEqual(self.c.addresses("eth0"), ["198.18.0.10/24"])
        self.peer.run(f"ip addr add 192.168.50.2/24 dev {self.c.peer_if('uap0')}")
        self.assertTrue(wait_for(lambda: self.peer.run(f"ping -c 1 -W 1 {AP_ADDRESS}", check=False).returncode == 0,
                                 10, 0.2))
        self.assertTrue(self.c.running())


if __name__ == "__main__":
    unittest.main()
