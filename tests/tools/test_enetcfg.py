"""Tests of tools/enetcfg.py, and of the firmware's reading of the records it builds (through
the enetcfg_parse test tool)."""

import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

import enetcfg  # noqa: E402
from enetcfg import (Ascii, Egd, Eip, Ftp, Http, Interface, Modbus, Ntp, Options, Other, Ping,  # noqa: E402
                     Srtp, User)

TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS") or os.path.join(HERE, "..", "..", "build", "tests", "tools")
PARSER = os.path.join(TEST_TOOLS, "enetcfg_parse")
# A cross build's parser runs under the emulator this names (empty: run it directly).
EMULATOR = shlex.split(os.environ.get("PLC_TEST_TOOL_EMULATOR", ""))


def sample():
    """Interface 0 with every kind of section, interface 1 with an NTP section it must skip."""
    eth0 = Interface(ip=0xC0A80164, mask=0xFFFFFF00, sections=[
        Ntp(1, 2, [b"0.pool.example", b"10.1.2.3"]),
        Options(word=(1 << 15) | (1 << 29) | (1 << 0), gateway=0xC0A80101, dns=0x08080404,
                version=[0x600, 16], status=[0x610, 16], address=[0x620, 32],
                mask_reg=[0x640, 32], gateway_reg=[0x660, 32], dns_reg=[0x680, 32]),
        Egd(flags=enetcfg.TAG_EGD | 0x11, id=3, address=0xE0000001, period=200, timeout=1000,
            entries=[[0x500, 0x00000010], [0x700, 0x8002]]),
        Egd(id=4, period=50, entries=[[0x510, 0x2004]]),
        Ping(period=5000, target=0x6A0, target_size=32, result=0x6C0, result_size=16),
        Eip(kind="produced", ref=0x800, size=0x10),     # sizes in bytes: 0x800-0x87F
        Eip(kind="consumed", ref=0x880, size=0x10),
        Eip(kind="status", ref=0x900, size=0x2),
        Ftp([User(b"", b"abc", b"/"), User(b"oper\xe9", b"p4ss", b"/mnt/USB0", access=2),
             User(b"third", b"x", b"", access=9)]),
        Http([User(b"admin", b"s3cret w0rd", b"", access=1)]),
        Modbus(flags=enetcfg.MODBUS_MAP, transport=1, port=1502, write_inhibit=0x900,
               iec_map=[1, 2, 3, 4, 5, 6, 7, 8], with_port=True),
        Ascii(0, 10001, 0x600, 0x610, 0x620, 0x630),
        Other(tag=0x40, head=[1, 2, 3, 4], words=[7, 8, 9]),
        Srtp([64, 0xC4000010]),
    ])
    eth1 = Interface(ip=0x0A000002, mask=0xFF000000, sections=[
        Ntp(0, 0, [b"not.for.eth1"]),
        Options(word=(1 << 9) | (1 << 3)),
        Srtp([5, 6]),
    ])
    return [eth0, eth1]


def run_parser(data, *interfaces):
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "enet.bin")
        with open(path, "wb") as f:
            f.write(data)
        env = dict(os.environ, PLC_ROOT=os.path.join(root, "board"))
        out = subprocess.run([*EMULATOR, PARSER, path, *map(str, interfaces)], capture_output=True, text=True,
                             env=env, timeout=30, check=True).stdout
        ntp = os.path.join(root, "board", "etc", "ntp.conf")
        conf = None
        if os.path.exists(ntp):
            with open(ntp) as f:
                conf = f.read()
    return [json.loads(line) for line in out.splitlines()], conf


def hx(b):
    return b.hex()


class Strings(unittest.TestCase):
    def test_scrambling_is_its_own_inverse_and_uses_the_whole_key(self):
        text = bytes(range(1, 100))
        s = enetcfg.scramble(text)
        self.assertNotEqual(s, text)
        self.assertEqual(enetcfg.scramble(s), text)
        # Position 40 reuses the key's first byte.
        self.assertEqual(s[40] ^ text[40], s[0] ^ text[0])

    def test_padding_to_whole_words(self):
        for n, size in ((0, 4), (3, 4), (4, 8), (7, 8), (251, 252)):
            self.assertEqual(len(enetcfg.pack_string(b"a" * n)), size, n)
        with self.assertRaises(enetcfg.FormatError):
            enetcfg.pack_string(b"a" * 252)

    def test_key_override_must_have_40_characters(self):
        old = os.environ.get("PLC_ENET_KEY")
        os.environ["PLC_ENET_KEY"] = "short"
        try:
            with self.assertRaises(enetcfg.FormatError):
                enetcfg.scramble(b"x")
        finally:
            if old is None:
                del os.environ["PLC_ENET_KEY"]
            else:
                os.environ["PLC_ENET_KEY"] = old


class Records(unittest.TestCase):
    def test_record_header(self):
        data = Interface(ip=1, mask=2, sections=[Srtp([3, 4])]).pack()
        rtype, length, conf_len, ip, mask = struct.unpack_from("<HHIII", data)
        self.assertEqual(length, len(data) - 4)
        self.assertEqual((conf_len + 4) & ~3, len(data))
        self.assertEqual((ip, mask), (1, 2))
        self.assertEqual(Interface(empty=True).pack()[2:4], b"\0\0")

    def test_python_round_trip(self):
        back = enetcfg.parse_config(enetcfg.build_config(sample()))
        self.assertEqual(enetcfg.to_json(back), enetcfg.to_json(sample()))
        self.assertEqual(enetcfg.build_config(back), enetcfg.build_config(sample()))
        # The JSON form keeps every section, the EtherNet/IP blocks' kinds included.
        again = enetcfg.from_json(json.loads(json.dumps(enetcfg.to_json(sample()))))
        self.assertEqual(enetcfg.build_config(again), enetcfg.build_config(sample()))

    def test_builder_refuses_what_the_format_cannot_hold(self):
        bad = [Egd(entries=[[0x500, 1]] * 100), Egd(entries=[[0, 1]]), Other(words=[1, 0]),
               Ntp(servers=[b"x" * 96]), Ntp(servers=[b"a"] * 11), Ftp([])]
        for s in bad:
            with self.assertRaises(enetcfg.FormatError, msg=repr(s)[:60]):
                Interface(sections=[s]).pack()

    def test_command_line_build_and_dump(self):
        items = [{"ip": 3232235876, "mask": 4294967040, "sections": [
            {"kind": "http", "users": [{"name": "web", "password": "pw", "home": "", "access": 1}]},
            {"kind": "ntp", "servers": ["a.example"]},
            {"kind": "srtp", "words": [1, 2]}]}]
        with tempfile.TemporaryDirectory() as d:
            sp, out = os.path.join(d, "config.json"), os.path.join(d, "out.bin")
            with open(sp, "w") as f:
                json.dump(items, f)
            tool = [sys.executable, os.path.join(TOOLS, "enetcfg.py")]
            subprocess.run(tool + ["build", sp, out], check=True, timeout=30)
            dump = json.loads(subprocess.run(tool + ["dump", out], check=True, capture_output=True,
                                             text=True, timeout=30).stdout)
        self.assertEqual(dump[0]["ip"], 3232235876)
        self.assertEqual(dump[0]["sections"][0]["users"][0]["name"], "web")
        self.assertEqual(dump[0]["sections"][1]["servers"], ["a.example"])


@unittest.skipUnless(os.access(PARSER, os.X_OK), "enetcfg_parse not built")
class FirmwareReading(unittest.TestCase):
    def test_every_section_reaches_the_parsed_settings(self):
        (eth0, eth1), conf = run_parser(enetcfg.build_config(sample()))
        self.assertEqual(eth0["result"], 0, eth0["refusal"])
        self.assertEqual((eth0["ip"], eth0["mask"]), (0xC0A80164, 0xFFFFFF00))
        self.assertEqual((eth0["gateway"], eth0["dns"]), (0xC0A80101, 0x08080404))
        self.assertEqual([eth0[k] for k in ("version_reg", "status_reg", "ip_reg", "mask_reg",
                                            "gateway_reg", "dns_reg")],
                         [0x600, 0x610, 0x620, 0x640, 0x660, 0x680])
        self.assertEqual(eth0["options"], 0xFF)
        self.assertEqual(eth0["addr_options"], 0x01 | 0x02 | 0x04 | 0x80)
        self.assertEqual(eth0["more_options"], 0x01 | 0x02)  # NTP came first: clock kept by NTP
        self.assertEqual(eth0["egd"], [
            {"flags": enetcfg.TAG_EGD | 0x11, "id": 3, "address": 0xE0000001, "period": 200,
             "timeout": 1000, "entries": [[0x500, 0x10], [0x700, 0x8002]]},
            {"flags": enetcfg.TAG_EGD, "id": 4, "address": 0, "period": 50, "timeout": 0,
             "entries": [[0x510, 0x2004]]}])
        self.assertEqual(eth0["egd_status_count"], 1)
        self.assertEqual((eth0["ping_period"], eth0["ping_target"], eth0["ping_result"]),
                         (5000, 0x6A0, 0x6C0))
        self.assertEqual(eth0["eip"], {"produced": [0x800, 0x10], "consumed": [0x880, 0x10],
                                       "status": [0x900, 0x2]})
        self.assertEqual(eth0["ftp0"], {"name": "", "password": hx(b"abc"), "home": hx(b"/"),
                                        "access": 0})
        self.assertEqual(eth0["ftp1"], {"name": hx(b"oper\xe9"), "password": hx(b"p4ss"),
                                        "home": hx(b"/mnt/USB0"), "access": 2})
        self.assertEqual(eth0["http"]["password"], hx(b"s3cret w0rd"))
        self.assertEqual(eth0["modbus"], {"write_inhibit": 0x900, "present": 1, "transport": 1,
                                          "port": 1502, "map": [1, 2, 3, 4, 5, 6, 7, 8]})
        self.assertEqual(eth0["ascii"], [0, 10001, 0x600, 0x610, 0x620, 0x630])
        self.assertEqual(eth0["ntp"], {"word0": 1, "word1": 2,
                                       "servers": [hx(b"0.pool.example"), hx(b"10.1.2.3")]})
        self.assertEqual(eth0["srtp"], [64, 0xC4000010])
        self.assertEqual(conf, "server 0.pool.example\nserver 10.1.2.3\n")

        self.assertEqual(eth1["result"], 0, eth1["refusal"])
        self.assertEqual(eth1["ntp"]["servers"], [])
        self.assertEqual((eth1["dhcp"], eth1["options"], eth1["more_options"]), (1, 0xFD & 0x7F, 0x08))
        self.assertEqual(eth1["srtp"], [5, 6])

    def test_malformed_records_are_refused_by_both_readers(self):
        good = Interface(ip=5, mask=6, sections=[Srtp([1, 2])]).pack()

        def patched(fmt, at, value, data=good):
            b = bytearray(data)
            struct.pack_into(fmt, b, at, value)
            return bytes(b)

        cut_egd = Interface(sections=[Egd(entries=[[0x500, 1], [0x510, 2]])]).pack()
        http = Interface(sections=[Http([User(b"n" * 41)])]).pack()
        cases = {
            "truncated header": good[:3],
            "truncated addresses": good[:12],
            "record length beyond the data": patched("<H", 2, len(good) + 40),
            "configuration length beyond the record": patched("<I", 4, 0xFFFFFFF0),
            "record shorter than its addresses": patched("<H", 2, 8),
            "section cut at the end": cut_egd[:-16],
            "user name longer than its field": http,
            "string length above 251": patched("<B", 20, 0xFF,
                                                Interface(sections=[Http([User(b"a")])]).pack()),
            "ping tag where SRTP words were": patched("<I", 16, enetcfg.TAG_PING),
        }
        for what, data in cases.items():
            with self.subTest(what):
                if what == "section cut at the end":
                    # Keep the header consistent with the shortened data.
                    data = patched("<H", 2, len(data) - 4, data)
                    data = patched("<I", 4, len(data) - 4, data)
                (eth0,), _ = run_parser(data, 0)
                self.assertEqual(eth0["result"], 1, what)
                self.assertNotEqual(eth0["refusal"], "", what)
                self.assertEqual(eth0["ip"], 0, what)
                if what != "user name longer than its field":   # the tool builds 41 bytes fine
                    with self.assertRaises(enetcfg.FormatError, msg=what):
                        enetcfg.parse_record(data)

    def test_empty_record_means_no_configuration(self):
        (eth0,), _ = run_parser(Interface(empty=True).pack() + bytes(12), 0)
        self.assertEqual((eth0["result"], eth0["refusal"]), (1, ""))


if __name__ == "__main__":
    unittest.main()
