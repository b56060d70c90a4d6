"""eth0 configured for DHCP takes its lease from dnsmasq in the peer namespace: address, mask,
router and DNS server as dnsmasq hands them out, renewal at a short T1, and a NAK that restarts
discovery."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import netlab
from plcsys import wait_for


OPT_DHCP = 1 << 9
FALLBACK = "192.168.0.240/24"
SERVER = "198.18.0.1"
# dnsmasq gives no lease shorter than two minutes; T1 and T2 are set shorter.
LEASE = 120


def configure(root):
    netlab.install_root_shell(root)
    eth0 = netlab.static_interface("0.0.0.0", mask="0.0.0.0", options=OPT_DHCP)
    eth1 = netlab.static_interface("198.18.1.10")
    netlab.store_ethernet_config(root, [eth0, eth1])


class Dnsmasq:
    """dnsmasq serving DHCP (and DNS) on the peer's end of eth0, logging every exchange."""

    def __init__(self, peer, iface, first, last, t1=None, t2=None, authoritative=False):
        self.dir = tempfile.mkdtemp(prefix="plc-dnsmasq-")
        self.log = os.path.join(self.dir, "log")
        argv = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                f"--interface={iface}", "--bind-interfaces", "--except-interface=lo",
                f"--dhcp-range={first},{last},255.255.255.0,{LEASE}",
                f"--dhcp-leasefile={self.dir}/leases", f"--pid-file={self.dir}/pid",
                f"--log-facility={self.log}", "--log-dhcp", "--log-queries",
                f"--dhcp-option=option:router,{SERVER}", f"--dhcp-option=option:dns-server,{SERVER}",
                "--address=/plc.plant.test/198.18.0.77"]
        if t1:
            argv.append(f"--dhcp-option=option:T1,{t1}")
        if t2:
            argv.append(f"--dhcp-option=option:T2,{t2}")
        if authoritative:
            argv.append("--dhcp-authoritative")
        self.proc = peer.popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def lines(self, word):
        try:
            with open(self.log) as f:
                return [line for line in f if word in line]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class DhcpLab(unittest.TestCase):
    """The controller with eth0 on DHCP and the peer end of eth0 at SERVER."""

    def setUp(self):
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)
        self.c = netlab.NetController(self.peer, setup=configure)
        self.addCleanup(self.c.close)
        self.iface = self.c.peer_if("eth0")
        self.peer.run(f"ip addr add {SERVER}/24 dev {self.iface}")

    def serve(self, *args, **kw):
        d = Dnsmasq(self.peer, self.iface, *args, **kw)
        self.addCleanup(d.close)
        return d

    def leased(self):
        addrs = [a for a in self.c.addresses("eth0") if a.startswith("198.18.0.")]
        return addrs[0] if addrs else None



class DhcpTest(DhcpLab):
    def test_lease_renewal_and_nak(self):
        d = self.serve("198.18.0.50", "198.18.0.59", t1=4, t2=100)
        self.assertTrue(wait_for(lambda: self.leased() is not None, 30, 0.2), self.c.addresses("eth0"))
        address = self.leased()
        first, _ = address.split("/")
        self.assertTrue(address.endswith("/24"), address)
        self.assertIn(int(first.rsplit(".", 1)[1]), range(50, 60))
        self.assertEqual(self.c.addresses("eth0"), [address])
        # The router becomes the default route, the DNS server goes to the root shell and from
        # there into the board's resolv.conf.
        self.assertTrue(wait_for(lambda: f"via {SERVER} dev eth0" in self.c.ns("ip -4 route show default"), 15))
        self.assertTrue(wait_for(lambda: f"dnsSet_4_0_{SERVER}" in self.c.shell_lines(), 15), self.c.shell_lines())
        self.assertTrue(wait_for(lambda: os.path.exists(self.c.path("/etc/resolv.conf")), 5))
        with open(self.c.path("/etc/resolv.conf")) as f:
            self.assertIn(f"nameserver {SERVER}", f.read())
        # The client names itself by its MAC address and follows the ACK by one INFORM.
        self.assertTrue(wait_for(lambda: d.lines("DHCPINFORM"), 10), d.lines("DHCP"))

        # Renewals every T1 (4 s), the address kept.
        requests = len(d.lines("DHCPREQUEST"))
        self.assertTrue(wait_for(lambda: len(d.lines("DHCPREQUEST")) >= requests + 2, 30, 0.5),
                        d.lines("DHCP"))
        self.assertEqual(self.leased(), address)

        # A server that no longer has that address NAKs the renewal: discovery starts again and
        # the new range's address replaces the old one.
        d.stop()
        n = self.serve("198.18.0.100", "198.18.0.109", t1=4, t2=100, authoritative=True)
        self.assertTrue(wait_for(lambda: n.lines("DHCPNAK"), 30, 0.5), n.lines("DHCP"))
        self.assertTrue(wait_for(lambda: (self.leased() or "").startswith("198.18.0.10"), 30, 0.2),
                        self.c.addresses("eth0"))
        self.assertEqual(len(self.c.addresses("eth0")), 1, self.c.addresses("eth0"))


if __name__ == "__main__":
    unittest.main()
