"""MQTT end to end: the controller downloads an MQTT table (tools/mqtttbl.py) naming brokers that
are Debian's mosquitto in the peer namespace, with the test payload plug-in (built with the tests,
tests/net/dpc/testdpc.cpp). mosquitto_sub and mosquitto_pub are the other side: registers go out
at their period and on change, messages coming in write registers or are transformed by the
plug-in, TLS is checked against a CA the test makes with openssl (and, for a broker reached by
host name through the name server of the controller's own configuration, against that name),
eight brokers run at once, and a broker that restarts is found again while the controller's scan
goes on."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import netlab
from plcsys import wait_for

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import mqtttbl  # noqa: E402
import plcprog  # noqa: E402

TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS", os.path.join(os.path.dirname(__file__), "../../build/tests/tools"))
PLUGIN = os.path.join(TEST_TOOLS, "testdpc.so")
CONTROLLER = "198.18.40.10"
PEER = "198.18.40.1"
RUN = 2
STATUS = "R900"
ENABLE = "M1"


def plugin():
    with open(PLUGIN, "rb") as f:
        return f.read()


def reg(n, word):
    """Register of the test plug-in's block of broker number n (word B+word)."""
    return "R%d" % (100 * n + word + 1)


def configure(root):
    netlab.store_ethernet_config(root, [netlab.static_interface(CONTROLLER)])
    # The name server the resolver asks: dnsmasq in the peer namespace, where a test starts it.
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    with open(os.path.join(root, "etc/resolv.conf"), "w") as f:
        f.write("nameserver %s\n" % PEER)


class Broker:
    """mosquitto in the peer namespace with the given listener lines; its log kept in a file."""

    def __init__(self, peer, folder, name, listeners):
        self.peer = peer
        self.conf = os.path.join(folder, name + ".conf")
        self.log = os.path.join(folder, name + ".log")
        with open(self.conf, "w") as f:
            f.write("user root\nallow_anonymous true\nlog_type all\n")
            f.write("log_dest file %s\n" % self.log)
            for port, extra in listeners:
                f.write("listener %d %s\n%s" % (port, PEER, extra))
        self.ports = [p for p, _ in listeners]
        self.proc = None
        self.start()

    def start(self):
        self.proc = self.peer.popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

        def up():
            try:
                for port in self.ports:
                    self.peer.connect(PEER, port, 1.0).close()
                return True
            except OSError:
                return self.proc.poll() is not None
        if not wait_for(up, 20, 0.05) or self.proc.poll() is not None:
            raise RuntimeError("mosquitto did not start: " + self.log_text())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""


class Subscriber:
    """mosquitto_sub from the peer namespace, every message kept with its arrival time."""

    def __init__(self, peer, topic, port=1883, extra=()):
        self.proc = peer.popen(["mosquitto_sub", "-h", PEER, "-p", str(port), "-t", topic, "-v", "-q", "1", *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.messages = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((time.monotonic(), topic, payload))

    def on(self, topic):
        with self.lock:
            return [(t, p) for t, top, p in self.messages if top == topic]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self.reader.join(5)
        self.proc.stdout.close()


def publish(peer, topic, payload, port=1883):
    peer.run(["mosquitto_pub", "-h", PEER, "-p", str(port), "-t", topic, "-m", payload, "-q", "1"])


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True, timeout=60)
    return key, cert


def make_server_cert(folder, name, ca, alt, password=None):
    """A key and a certificate signed by ca for the subject names alt; with a password the key
    is encrypted with it."""
    key, csr, cert = (os.path.join(folder, name + s) for s in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\n" % alt)
    protect = ["-passout", "pass:" + password] if password else ["-nodes"]
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", *protect, "-keyout", key, "-out", csr,
                    "-subj", "/CN=" + name], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True, timeout=60)
    return key, cert


def configure_name_server(root):
    """eth0 names the peer as its DNS server, eth1 none; the root shell hands it to the resolver
    file, which the test leaves alone."""
    options = enetcfg.Options(word=enetcfg.OPT_DNS, dns=netlab.ip4(PEER))
    netlab.store_ethernet_config(root, [enetcfg.Interface(ip=netlab.ip4(CONTROLLER), mask=netlab.ip4("255.255.255.0"),
                                                          sections=[options])])
    netlab.install_root_shell(root)


class MqttBase(unittest.TestCase):
    CONFIGURE = staticmethod(configure)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="plc-mqtt-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # A controller of its own for each test: each downloads a table of its own.
        netlab.start_controller(self, self.CONFIGURE, PEER)
        self.addCleanup(type(self).doClassCleanups)

    def broker(self, name, listeners):
        b = Broker(self.peer, self.dir, name, listeners)
        self.addCleanup(b.stop)
        return b

    def subscriber(self, topic, port=1883, extra=()):
        s = Subscriber(self.peer, topic, port, extra)
        self.addCleanup(s.close)
        return s

    def download(self, brokers):
        table = mqtttbl.build(brokers, status=STATUS, enable=ENABLE)
        self.tool.download_memory(plcprog.MEM_MQTT, table)
        self.tool.set_plc_reg(ENABLE, 1, 1)
        self.tool.set_mode(RUN)

    def connected(self, j):
        return self.tool.get_plc_reg(STATUS, 16) >> (3 + j) & 1

    def status32(self, bit_offset):
        return self.tool.get_plc_reg("R%d" % (900 + bit_offset // 16), 32)

    def dnsmasq(self, *names):
        """dnsmasq in the peer namespace answering each name with the peer's address."""
        log = os.path.join(self.dir, "dnsmasq.log")
        dns = self.peer.popen(["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                               "--listen-address=%s" % PEER, "--bind-interfaces", "--port=53",
                               *["--address=/%s/%s" % (n, PEER) for n in names],
                               "--pid-file=%s/dnsmasq.pid" % self.dir, "--log-facility=%s" % log, "--log-queries"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (dns.terminate(), dns.wait(timeout=10)))
        return log


@unittest.skipUnless(os.path.exists(PLUGIN), "the test plug-in is not built")
@unittest.skipUnless(shutil.which("mosquitto"), "mosquitto is not installed")
class MqttTest(MqttBase):
    def test_publish_at_period_and_on_change_and_subscriptions_write_registers(self):
        b = self.broker("plain", [(1883, "")])
        sub = self.subscriber("plc/#")
        self.tool.set_plc_reg(reg(1, 0), 1234)
        self.tool.set_plc_reg(reg(1, 1), 200)
        self.tool.set_plc_reg(reg(1, 2), 5)
        self.download([{"number": 1, "address": PEER, "client_id": "plc-a", "subscriptions": 2, "plugin": plugin()}])
        self.assertTrue(wait_for(lambda: self.connected(0), 30), self.c.stdout())
        self.assertEqual(self.tool.get_plc_reg(STATUS, 16) & 3, 3)
        # At its period ...
        self.assertTrue(wait_for(lambda: len(sub.on("plc/1/periodic")) >= 12, 30))
        times = [t for t, _ in sub.on("plc/1/periodic")][-10:]
        gaps = sorted(b - a for a, b in zip(times, times[1:]))
        self.assertTrue(0.1 < gaps[len(gaps) // 2] < 0.6, gaps)
        self.assertEqual(sub.on("plc/1/periodic")[-1][1], "1234")
        # ... on change, once per change ...
        self.assertTrue(wait_for(lambda: sub.on("plc/1/change"), 10))
        self.tool.set_plc_reg(reg(1, 2), 42)
        self.assertTrue(wait_for(lambda: ("42" in [p for _, p in sub.on("plc/1/change")]), 10))
        self.assertEqual([p for _, p in sub.on("plc/1/change")].count("42"), 1)
        # ... and commands into registers once subscribed.
        self.assertTrue(wait_for(lambda: "plc/1/set/+" in b.log_text(), 20))
        publish(self.peer, "plc/1/set/3", "777")
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(reg(1, 13)) == 777, 10))
        # The plug-in transforms a message into another.
        publish(self.peer, "plc/1/text", "hello plant")
        self.assertTrue(wait_for(lambda: sub.on("plc/1/upper"), 10))
        self.assertEqual(sub.on("plc/1/upper")[-1][1], "HELLO PLANT")
        # Counters of the status block: the totals and broker 0's.
        self.assertGreater(self.status32(16), 10)
        self.assertGreaterEqual(self.status32(48), 2)
        # Two reads, between which the plug-in may publish again: equal in a quiet moment.
        self.assertTrue(wait_for(lambda: self.status32(80) == self.status32(16), 10))
        # One download, one session: the first connection was never dropped for the table that
        # made it.
        self.assertEqual(b.log_text().count(" as plc-a ("), 1, b.log_text()[-3000:])
        self.assertNotIn("Client plc-a disconnected", b.log_text())

    def test_broker_restart_reconnects_while_the_scan_goes_on(self):
        b = self.broker("plain", [(1883, "")])
        self.tool.set_plc_reg(reg(1, 1), 100)
        self.download([{"number": 1, "address": PEER, "client_id": "plc-r", "keepalive": 5, "subscriptions": 1,
                        "plugin": plugin()}])
        self.assertTrue(wait_for(lambda: self.connected(0), 30), self.c.stdout())
        self.assertTrue(wait_for(lambda: "plc/1/set/+" in b.log_text(), 20))
        subscribed = b.log_text().count("plc/1/set/+")
        b.stop()
        self.assertTrue(wait_for(lambda: not self.connected(0), 30))
        # The controller keeps serving while its broker is away.
        for k in range(5):
            self.tool.set_plc_reg(reg(1, 0), 100 + k)
            self.assertEqual(self.tool.get_plc_reg(reg(1, 0)), 100 + k)
        b.start()
        sub = self.subscriber("plc/#")
        self.assertTrue(wait_for(lambda: self.connected(0), 60), b.log_text()[-2000:])
        # A slot the plug-in filled while the broker was away goes out first, with the value of
        # then; the current value follows.
        self.assertTrue(wait_for(lambda: sub.on("plc/1/periodic") and sub.on("plc/1/periodic")[-1][1] == "104", 20),
                        sub.on("plc/1/periodic")[-5:])
        # The subscription is made again on the new broker (its log goes on in the same file).
        self.assertTrue(wait_for(lambda: b.log_text().count("plc/1/set/+") > subscribed, 20), b.log_text()[-2000:])
        publish(self.peer, "plc/1/set/0", "9")
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(reg(1, 10)) == 9, 10))

    def test_eight_brokers_at_once(self):
        for j in range(8):
            self.broker("broker%d" % j, [(1883 + j, "")])
        subs = [self.subscriber("plc/#", 1883 + j) for j in range(8)]
        brokers = []
        for j in range(8):
            n = j + 1
            self.tool.set_plc_reg(reg(n, 0), 500 + n)
            self.tool.set_plc_reg(reg(n, 1), 300)
            brokers.append({"number": n, "address": PEER, "port": 1883 + j, "client_id": "plc-%d" % n,
                            "subscriptions": 1, "plugin": plugin()})
        self.download(brokers)
        self.assertTrue(wait_for(lambda: self.tool.get_plc_reg(STATUS, 16) >> 3 & 0xFF == 0xFF, 60), self.c.stdout())
        for j, s in enumerate(subs):
            n = j + 1
            self.assertTrue(wait_for(lambda: s.on("plc/%d/periodic" % n), 20), n)
            self.assertEqual(s.on("plc/%d/periodic" % n)[-1][1], str(500 + n))
        # Each broker has only its own plug-in's messages.
        for j, s in enumerate(subs):
            self.assertEqual({top for _, top, _ in s.messages if top.endswith("periodic")}, {"plc/%d/periodic" % (j + 1)})

    def test_brokers_by_name_and_a_name_that_does_not_resolve(self):
        b = self.broker("plain", [(1883, "")])
        log = os.path.join(self.dir, "dnsmasq.log")
        dns = self.peer.popen(["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                               "--listen-address=%s" % PEER, "--bind-interfaces", "--port=53",
                               "--address=/broker.test/%s" % PEER, "--address=/nowhere.test/",
                               "--pid-file=%s/dnsmasq.pid" % self.dir, "--log-facility=%s" % log, "--log-queries"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (dns.terminate(), dns.wait(timeout=10)))
        sub = self.subscriber("plc/#")
        self.tool.set_plc_reg(reg(1, 1), 200)
        self.tool.set_plc_reg(reg(1, 0), 11)
        self.download([
            {"number": 1, "address": {"host": "broker.test"}, "client_id": "by-name", "subscriptions": 1,
             "plugin": plugin()},
            {"number": 2, "address": {"host": "nowhere.test"}, "client_id": "by-no-name", "user": "op",
             "password": "secret", "subscriptions": 1, "plugin": plugin()},
        ])
        self.assertTrue(wait_for(lambda: self.connected(0), 30), self.c.stdout())
        self.assertTrue(wait_for(lambda: sub.on("plc/1/periodic"), 20))

        def asked_twice():
            try:
                with open(log) as f:
                    return f.read().count("query[A] nowhere.test") >= 2
            except OSError:
                return False
        # A name that does not resolve is asked again, and nothing is connected in its stead.
        self.assertTrue(wait_for(asked_twice, 30), self.c.stdout())
        self.assertIn("cannot resolve nowhere.test", self.c.stdout())
        self.assertEqual(self.connected(1), 0)
        self.assertNotIn("by-no-name", b.log_text())

    def test_a_new_table_while_running_rebuilds_the_brokers(self):
        b = self.broker("plain", [(1883, "")])
        self.download([{"number": 1, "address": PEER, "client_id": "first-table", "subscriptions": 1,
                        "plugin": plugin()}])
        self.assertTrue(wait_for(lambda: "first-table" in b.log_text() and self.connected(0), 30), self.c.stdout())
        sub = self.subscriber("plc/#")
        self.tool.set_plc_reg(reg(2, 1), 200)
        self.tool.set_plc_reg(reg(2, 0), 22)
        self.tool.download_memory(plcprog.MEM_MQTT, mqtttbl.build(
            [{"number": 2, "address": PEER, "client_id": "second-table", "subscriptions": 1, "plugin": plugin()}],
            status=STATUS, enable=ENABLE))
        self.assertTrue(wait_for(lambda: "second-table" in b.log_text(), 30), self.c.stdout())
        self.assertTrue(wait_for(lambda: sub.on("plc/2/periodic"), 30))
        self.assertEqual(sub.on("plc/2/periodic")[-1][1], "22")
        self.assertTrue(wait_for(lambda: "Client first-table disconnected" in b.log_text(), 30))

    def test_tls_checks_the_chain_and_the_host(self):
        ca = make_ca(self.dir, "plant-ca")
        other = make_ca(self.dir, "other-ca")
        good = make_server_cert(self.dir, "good", ca, "IP:%s" % PEER)
        wrong_host = make_server_cert(self.dir, "wronghost", ca, "IP:198.18.40.99,DNS:elsewhere.test")

        client = make_server_cert(self.dir, "client", ca, "DNS:plc.test", password="key-pw")

        def tls(cert):
            return "cafile %s\ncertfile %s\nkeyfile %s\n" % (ca[1], cert[1], cert[0])
        b = self.broker("tls", [(8883, tls(good)), (8884, tls(wrong_host)),
                                (8885, tls(good) + "require_certificate true\n")])
        client_files = {}
        for k, path in (("cert", client[1]), ("key", client[0])):
            with open(path, "rb") as f:
                client_files[k] = f.read()
        with open(ca[1], "rb") as f:
            ca_pem = f.read()
        with open(other[1], "rb") as f:
            other_pem = f.read()
        subs = [self.subscriber("plc/#", 8883, ["--cafile", ca[1]])]
        self.download([
            {"number": 1, "address": PEER, "port": 8883, "client_id": "tls-good", "subscriptions": 1,
             "tls": {"ca": ca_pem}, "plugin": plugin()},
            {"number": 2, "address": PEER, "port": 8883, "client_id": "tls-wrong-ca", "subscriptions": 1,
             "tls": {"ca": other_pem}, "plugin": plugin()},
            {"number": 3, "address": PEER, "port": 8884, "client_id": "tls-wrong-host", "subscriptions": 1,
             "tls": {"ca": ca_pem}, "plugin": plugin()},
            # A listener that wants a client certificate, whose key is encrypted.
            {"number": 4, "address": PEER, "port": 8885, "client_id": "tls-client-cert", "subscriptions": 1,
             "tls": {"ca": ca_pem, "key_password": "key-pw", **client_files}, "plugin": plugin()},
        ])
        self.tool.set_plc_reg(reg(1, 1), 200)
        self.tool.set_plc_reg(reg(1, 0), 4321)
        self.assertTrue(wait_for(lambda: self.connected(0), 30), self.c.stdout())
        self.assertTrue(wait_for(lambda: subs[0].on("plc/1/periodic"), 20))
        self.assertEqual(subs[0].on("plc/1/periodic")[-1][1], "4321")
        self.assertTrue(wait_for(lambda: self.connected(3), 30), self.c.stdout())
        # The CA and certificate files went to the card readable by all, never as programs; the
        # key readable by the controller alone.
        for name, mode in (("1_dca-cert.pem", 0o644), ("4_dcl-cert.pem", 0o644), ("4_dcl-key.pem", 0o600)):
            self.assertEqual(os.stat(self.c.path("/mnt/USB0/" + name)).st_mode & 0o777, mode, name)
        # The other two never get through the handshake: once each has tried (the wrong host's
        # listener saw a connection, the good one three: the subscriber, the good broker and the
        # wrong CA's), the broker has had no CONNECT from them.
        def tried():
            log = b.log_text()
            return log.count("on port 8884") >= 1 and log.count("on port 8883") >= 3
        self.assertTrue(wait_for(tried, 30), b.log_text()[-3000:])
        log = b.log_text()
        self.assertNotIn("tls-wrong-ca", log)
        self.assertNotIn("tls-wrong-host", log)
        self.assertEqual(self.tool.get_plc_reg(STATUS, 16) >> 3 & 0xF, 0b1001)


@unittest.skipUnless(os.path.exists(PLUGIN), "the test plug-in is not built")
@unittest.skipUnless(shutil.which("mosquitto") and shutil.which("dnsmasq"), "mosquitto or dnsmasq is not installed")
class MqttByNameTest(MqttBase):
    """A broker reached by its host name through the name server of the controller's own
    Ethernet configuration, its certificate naming that host name alone."""
    CONFIGURE = staticmethod(configure_name_server)

    def test_tls_broker_named_by_host_name_and_a_name_it_does_not_carry(self):
        log = self.dnsmasq("broker.plant.test", "other.plant.test")
        ca = make_ca(self.dir, "plant-ca")
        named = make_server_cert(self.dir, "named", ca, "DNS:broker.plant.test")
        b = self.broker("named", [(8883, "cafile %s\ncertfile %s\nkeyfile %s\n" % (ca[1], named[1], named[0]))])
        with open(ca[1], "rb") as f:
            ca_pem = f.read()
        # The resolver file holds eth0's server alone: eth1, without one, took nothing away.
        self.assertTrue(wait_for(lambda: os.path.exists(self.c.path("/etc/resolv.conf")), 15), self.c.shell_lines())
        with open(self.c.path("/etc/resolv.conf")) as f:
            self.assertEqual(f.read().split(), ["nameserver", PEER])
        self.assertFalse([line for line in self.c.shell_lines() if line.startswith("dnsSet_4_1_")],
                         self.c.shell_lines())
        # A TLS server that keeps its certificate for the name the client's hello gives, and
        # refuses a hello without that name; what the client sends after the handshake goes to
        # its output.
        hello_log = os.path.join(self.dir, "s_server.out")
        with open(hello_log, "w") as out:
            s_server = self.peer.popen(["openssl", "s_server", "-accept", "%s:8885" % PEER, "-cert", named[1],
                                        "-key", named[0], "-cert2", named[1], "-key2", named[0],
                                        "-servername", "broker.plant.test", "-servername_fatal", "-ign_eof"],
                                       stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        # Its input stays open: at its end the server would stop.
        self.addCleanup(lambda: (s_server.kill(), s_server.wait(timeout=10), s_server.stdin.close()))
        sub = self.subscriber("plc/#", 8883, ["--cafile", ca[1], "--insecure"])
        self.tool.set_plc_reg(reg(1, 1), 200)
        self.tool.set_plc_reg(reg(1, 0), 6061)
        self.download([
            {"number": 1, "address": {"host": "broker.plant.test"}, "port": 8883, "client_id": "by-name",
             "subscriptions": 1, "tls": {"ca": ca_pem}, "plugin": plugin()},
            # The same broker under a name its certificate does not carry.
            {"number": 2, "address": {"host": "other.plant.test"}, "port": 8883, "client_id": "by-other-name",
             "subscriptions": 1, "tls": {"ca": ca_pem}, "plugin": plugin()},
            {"number": 3, "address": {"host": "broker.plant.test"}, "port": 8885, "client_id": "hello-names-it",
             "subscriptions": 1, "tls": {"ca": ca_pem}, "plugin": plugin()},
        ])
        self.assertTrue(wait_for(lambda: self.connected(0), 30), self.c.stdout() + b.log_text()[-2000:])
        self.assertTrue(wait_for(lambda: sub.on("plc/1/periodic"), 20))
        self.assertEqual(sub.on("plc/1/periodic")[-1][1], "6061")

        def refused():
            with open(log) as f:
                asked = "query[A] other.plant.test" in f.read()
            # Two TLS connections at least besides the subscriber's: the named broker's and the
            # other name's.
            return asked and b.log_text().count("on port 8883") >= 3
        self.assertTrue(wait_for(refused, 30), b.log_text()[-3000:])
        self.assertNotIn("by-other-name", b.log_text())
        self.assertEqual(self.connected(1), 0)

        def heard():
            with open(hello_log, "rb") as f:
                return f.read()
        self.assertTrue(wait_for(lambda: b"hello-names-it" in heard(), 30), heard()[-2000:])


if __name__ == "__main__":
    unittest.main()
