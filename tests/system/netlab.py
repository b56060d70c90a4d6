"""Network namespaces for system tests: a peer namespace made by the test, and the controller's
own namespace whose "eth0", "eth1", "mlan0" and "uap0" are veth pairs with their other ends in
the peer namespace. Nothing here touches the machine's own namespace: namespaces are held by
`unshare --net` processes and entered through /proc/PID/ns/net (no `ip netns`, no mounts)."""

import ctypes
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import threading

import plcsys

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import enetcfg  # noqa: E402
import plcprog  # noqa: E402

INTERFACES = ("eth0", "eth1", "mlan0", "uap0")
CLONE_NEWNET = 0x40000000
# Debian's interpreter, which has python3-pymodbus; the tests' own interpreter may not.
PEER_PYTHON = "/usr/bin/python3"
_libc = ctypes.CDLL(None, use_errno=True)


def ip4(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


class PeerNamespace:
    """A network namespace held by a sleeping process; commands run in it through nsenter."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                     stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        # The namespace exists once the process runs sleep; its own namespace link differs from ours.
        plcsys.wait_for(lambda: os.readlink(f"/proc/{self.pid}/ns/net") != os.readlink("/proc/self/ns/net"), 5, 0.01)
        self.run("ip link set lo up")

    @property
    def ns(self):
        return f"/proc/{self.pid}/ns/net"

    def command(self, argv):
        return ["nsenter", f"--net={self.ns}", "--", *argv]

    def run(self, cmd, check=True, timeout=20):
        argv = shlex.split(cmd) if isinstance(cmd, str) else list(cmd)
        r = subprocess.run(self.command(argv), capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"{cmd}: {r.stderr.strip()}")
        return r

    def popen(self, argv, **kw):
        return subprocess.Popen(self.command(argv), **kw)

    def enter(self):
        """Moves the calling thread (or a process of its own) into the namespace: sockets it
        makes from then on are the peer's."""
        fd = os.open(self.ns, os.O_RDONLY | os.O_CLOEXEC)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the peer namespace")
        finally:
            os.close(fd)

    def open_socket(self, kind=socket.SOCK_STREAM):
        """A socket of the peer namespace, for exchanges driven from the test itself. A thread
        of its own enters the namespace (a namespace change holds for the calling thread only)
        and ends after it; the socket stays in the namespace it was made in."""
        made = {}

        def enter():
            try:
                self.enter()
                made["socket"] = socket.socket(socket.AF_INET, kind)
            except OSError as e:
                made["error"] = e

        t = threading.Thread(target=enter)
        t.start()
        t.join(5)
        if "socket" not in made:
            raise made.get("error") or RuntimeError("no socket from the peer namespace")
        return made["socket"]

    def connect(self, host, port, timeout=5.0):
        """A TCP connection from the peer namespace."""
        s = self.open_socket()
        s.settimeout(timeout)
        try:
            s.connect((host, port))
        except OSError:
            s.close()
            raise
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)


def recv_exactly(sock, n):
    """The next n bytes of a stream socket, or fewer when the other end closed first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def veth_wrapper(peer, prefix):
    """argv prefix that starts a command in a fresh network namespace whose interfaces are veths
    with their other ends, named prefix + interface, in the peer namespace."""
    lines = ["ip link set lo up"]
    for name in INTERFACES:
        lines.append(f"ip link add {name} type veth peer name {prefix}{name} netns {peer.pid}")
    for name in INTERFACES:
        lines.append(f"nsenter --net={peer.ns} -- ip link set {prefix}{name} up")
    script = " && ".join(lines) + ' && exec "$0" "$@"'
    return ["unshare", "--net", "--", "sh", "-c", script]


class NetController(plcsys.Controller):
    """The controller in its own namespace with the four veth interfaces. `ns` runs commands in
    the controller's namespace (to inspect it as `ip -n` would)."""

    def __init__(self, peer, prefix="c0", **kw):
        self.peer = peer
        self.prefix = prefix
        # A controller closed just before under the same prefix leaves its veth ends in the peer
        # namespace until the kernel has taken its namespace down, after its process is gone: the
        # new ends could not take their names, and the old ones would vanish under the test.
        def earlier_gone():
            return all(peer.run(f"ip link show {prefix}{name}", check=False).returncode != 0 for name in INTERFACES)
        if not plcsys.wait_for(earlier_gone, 10, 0.02):
            raise RuntimeError("the veth interfaces of an earlier controller stayed in the peer namespace")
        super().__init__(wrapper=veth_wrapper(peer, prefix), **kw)
        # The wrapper builds the interfaces before it starts the program: wait for the last one.
        last = self.peer_if(INTERFACES[-1])
        if not plcsys.wait_for(lambda: peer.run(f"ip link show {last}", check=False).returncode == 0, 10, 0.02):
            self.close()
            raise RuntimeError("the controller's veth interfaces did not appear")

    def peer_if(self, name):
        return self.prefix + name

    def ns(self, cmd, check=True):
        argv = shlex.split(cmd) if isinstance(cmd, str) else list(cmd)
        r = subprocess.run(["nsenter", f"--net=/proc/{self.proc.pid}/ns/net", "--", *argv],
                           capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise RuntimeError(f"{cmd}: {r.stderr.strip()}")
        return r.stdout

    def shell_lines(self):
        """The command lines the stand-in root shell recorded (install_root_shell)."""
        try:
            with open(self.path("/shell.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def addresses(self, name):
        """IPv4 addresses with prefix length of an interface of the controller."""
        out = self.ns(f"ip -4 -o addr show dev {name}", check=False)
        return [w[w.index("inet") + 1] for w in (line.split() for line in out.splitlines()) if "inet" in w]


def start_controller(cls, configure, peer_address, prefix="c0"):
    """Class set-up of a protocol test: a peer namespace, the controller configured by
    `configure(root)` in its own namespace, the peer's end of eth0 at peer_address/24 (the name
    in cls.ifname), and the programming client on the serial port as cls.tool; all closed with
    the class."""
    cls.peer = PeerNamespace()
    cls.addClassCleanup(cls.peer.close)
    cls.c = NetController(cls.peer, prefix, setup=configure)
    cls.addClassCleanup(cls.c.close)
    cls.ifname = cls.c.peer_if("eth0")
    cls.peer.run(f"ip addr add {peer_address}/24 dev {cls.ifname}")
    if not plcsys.wait_for(cls.c.ping, 15, 0.05):
        raise RuntimeError("controller does not answer: " + cls.c.stdout())
    cls.tool = plcprog.Client.serial(cls.c.tool_port, timeout=8.0)
    cls.addClassCleanup(cls.tool.close)


def install_root_shell(root):
    """Installs tools/rootshell.sh as the board's root command shell, and tools/wifi.sh as the
    Wi-Fi script it runs."""
    for tool, board_path in (("rootshell.sh", "opt/zelmar/MasterScript.sh"), ("wifi.sh", "opt/zelmar/wifi/wifi.sh")):
        path = os.path.join(root, board_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(os.path.join(TOOLS, tool), path)


def store_ethernet_config(root, interfaces):
    """Writes config.pgm (defaults for every other block) with this Ethernet configuration."""
    enetcfg.store_config(root, interfaces)


def static_interface(address, mask="255.255.255.0", gateway="0.0.0.0", options=0, sections=()):
    """A statically addressed interface; options is the options word (0 = every service on)."""
    opts = enetcfg.Options(word=options, gateway=ip4(gateway))
    return enetcfg.Interface(ip=ip4(address), mask=ip4(mask), sections=[opts, *sections])


# Runs a list of Modbus requests with pymodbus, as a user's script would, and prints one JSON
# result per request: {"bits"}, {"registers"}, {"written"} (the echo), {"exception"} or {"error"}.
PYMODBUS_RUNNER = r"""
import json, sys
from pymodbus.client import ModbusTcpClient, ModbusUdpClient
from pymodbus.diag_message import ReturnQueryDataRequest
host, port, udp, ops = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "udp", json.loads(sys.argv[4])
client = (ModbusUdpClient if udp else ModbusTcpClient)(host, port=port, timeout=2, retries=0)
if not client.connect():
    print(json.dumps([{"error": "no connection"}] * len(ops)))
    sys.exit(0)
out = []
for op, address, arg in ops:
    try:
        if op == "diagnostic":
            r = client.execute(ReturnQueryDataRequest(0x1234, unit=1))
        else:
            r = getattr(client, op)(address, arg, slave=1)
    except Exception as e:
        out.append({"error": repr(e)})
        continue
    if r is None or not hasattr(r, "function_code"):
        out.append({"error": repr(r)})
    elif r.isError():
        out.append({"exception": getattr(r, "exception_code", None), "function": r.function_code})
    elif op in ("read_coils", "read_discrete_inputs"):
        out.append({"bits": [int(b) for b in r.bits[:arg]]})
    elif op.startswith("read_"):
        out.append({"registers": list(r.registers)})
    else:
        out.append({"written": [getattr(r, "address", None), getattr(r, "value", getattr(r, "count", None))]})
client.close()
print(json.dumps(out))
"""


def pymodbus(peer, host, ops, port=502, udp=False, timeout=60):
    """Results of running `ops` ([op, address, count or values], ...) with pymodbus from the
    peer namespace; op is a pymodbus client method ("read_coils", "write_registers", ...) or
    "diagnostic" (function 8)."""
    r = peer.run([PEER_PYTHON, "-c", PYMODBUS_RUNNER, host, str(port), "udp" if udp else "tcp",
                  json.dumps(ops)], check=False, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"pymodbus runner: {r.stderr.strip()}")
    return json.loads(r.stdout)


class Capture:
    """tshark capturing on an interface of the peer namespace into a file, for dissector checks.
    Start it, run the exchange, stop it, then read the file with `decode`."""

    def __init__(self, peer, interface, path, capture_filter=""):
        self.path = path
        argv = ["tshark", "-q", "-i", interface, "-w", path]
        if capture_filter:
            argv += ["-f", capture_filter]
        self.proc = peer.popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tshark says "Capturing on ..." once its capture runs; a loaded machine may take a while.
        self.err = b""
        if not plcsys.wait_for(self._started, 60, 0.05) or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("tshark did not start capturing: " + self.err.decode(errors="replace"))

    def _started(self):
        os.set_blocking(self.proc.stderr.fileno(), False)
        try:
            chunk = self.proc.stderr.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            self.err += chunk
        return b"Capturing on" in self.err or self.proc.poll() is not None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc.stderr.close()


def decode(path, display_filter, fields, decode_as=()):
    """Rows of the given fields of the packets matching display_filter, plus the expert
    messages of every packet in the file: (rows, experts)."""
    base = ["tshark", "-r", path]
    for d in decode_as:
        base += ["-d", d]
    r = subprocess.run(base + ["-Y", display_filter, "-T", "fields", "-E", "separator=|",
                               *sum((["-e", f] for f in fields), [])],
                       capture_output=True, text=True, timeout=60)
    rows = [line.split("|") for line in r.stdout.splitlines() if line]
    e = subprocess.run(base + ["-q", "-z", "expert,warn"], capture_output=True, text=True, timeout=60)
    return rows, e.stdout
