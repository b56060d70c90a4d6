"""Network namespaces for system tests: a peer namespace made by the test, and the controller's
own namespace whose "eth0", "eth1", "mlan0" and "uap0" are veth pairs with their other ends in
the peer namespace. Nothing here touches the machine's own namespace: namespaces are held by
`unshare --net` processes and entered through /proc/PID/ns/net (no `ip netns`, no mounts)."""

import os
import shlex
import struct
import subprocess
import sys

import plcsys

sys.path.insert(0, os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools")))
import enetcfg  # noqa: E402
import nvfiles  # noqa: E402

INTERFACES = ("eth0", "eth1", "mlan0", "uap0")
ETHERNET_SLOT = 64000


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

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)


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

    def addresses(self, name):
        """IPv4 addresses with prefix length of an interface of the controller."""
        out = self.ns(f"ip -4 -o addr show dev {name}", check=False)
        return [w[w.index("inet") + 1] for w in (line.split() for line in out.splitlines()) if "inet" in w]


def io_config_with_ethernet(interfaces):
    """The stored I/O configuration block's data: two empty local slots, then the Ethernet
    option's record carrying the configuration of each interface."""
    data = enetcfg.build_config(interfaces)
    out = struct.pack("<HH", 0x00FF, 0) * 2 + struct.pack("<HH", ETHERNET_SLOT, len(data)) + data
    return out + bytes(-len(out) % 4)


def store_ethernet_config(root, interfaces):
    """Writes config.pgm (defaults for every other block) with this Ethernet configuration,
    beside the program a fresh controller has (without one, start-up stores defaults)."""
    if not nvfiles.exists(root, nvfiles.PROGRAM_FILE):
        nvfiles.write_defaults(root)
    nvfiles.write_config(root, {"io": io_config_with_ethernet(interfaces)})
    if not nvfiles.exists(root, nvfiles.REGISTER_FILE):
        # Without a register file start-up takes the factory defaults, configuration included.
        image = bytearray(nvfiles.new_image())
        nvfiles.set_sr32(image, 15, 4)                       # empty force table and its CRC
        nvfiles.set_sr(image, 25, nvfiles.crc16(bytes(4)))
        nvfiles.set_sr32(image, 21, 80)                      # security block (all zero) and its CRC
        nvfiles.set_sr(image, 28, nvfiles.crc16(bytes(80)))
        nvfiles.set_sr(image, 29, 1)
        nvfiles.set_sr(image, 61, 1)
        nvfiles.write_registers(root, bytes(image))
        nvfiles.write_marker(root)


def static_interface(address, mask="255.255.255.0", gateway="0.0.0.0", options=0, sections=()):
    """A statically addressed interface; options is the options word (0 = every service on)."""
    opts = enetcfg.Options(word=options, gateway=ip4(gateway))
    return enetcfg.Interface(ip=ip4(address), mask=ip4(mask), sections=[opts, *sections])
