"""Tests of tools/mqtttbl.py, and of the firmware's reading of the tables it builds (through the
mqtttbl_parse test tool)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("PLC_TOOLS") or os.path.join(HERE, "..", "..", "tools"))

import mqtttbl  # noqa: E402

TEST_TOOLS = os.environ.get("PLC_TEST_TOOLS") or os.path.join(HERE, "..", "..", "build", "tests", "tools")
PARSER = os.path.join(TEST_TOOLS, "mqtttbl_parse")


def sample():
    return [
        {"number": 3, "address": "198.18.0.7", "port": 1884, "client_id": "plc-a", "name": "plant",
         "user": "op", "password": "pw", "clean": False, "role": "publish", "keepalive": 30, "version": "3.1",
         "will": {"topic": "plc/gone", "payload": "offline", "qos": 1, "retain": True}, "subscriptions": 5},
        {"address": {"host": "broker.test"}, "role": "subscribe", "subscriptions": 70,
         "tls": {"version": "tlsv1.1", "ca": b"CA", "cert": b"CERT", "key": b"KEY", "key_password": "kp"}},
        {"address": {"register": "R10"}, "tls": {"ca": b"CA ONLY"}},
    ]


def run_parser(table):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "mnt", "USB0"))
        path = os.path.join(root, "table.bin")
        with open(path, "wb") as f:
            f.write(table)
        r = subprocess.run([PARSER, path], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PLC_ROOT=root))
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


class BuilderTest(unittest.TestCase):
    def test_round_trip_through_its_own_reading(self):
        got = mqtttbl.parse(mqtttbl.build(sample(), status="R900", enable="M1"))
        self.assertEqual(got["count"], 3)
        a, b, c = got["brokers"]
        self.assertEqual((a["number"], a["address"], a["port"], a["version"], a["client_id"], a["role"]),
                         (3, "198.18.0.7", 1884, [3, 1, 0], "plc-a", 2))
        self.assertEqual((b["address_kind"], b["address"], b["cert_kind"], b["subscriptions"]),
                         (2, "broker.test", 2, 70))
        self.assertEqual((c["address_kind"], c["cert_kind"]), (3, 1))

    def test_plugin_image_goes_to_the_data_area(self):
        image = bytes(range(256)) * 3
        table = mqtttbl.build([{"address": "198.18.0.1", "plugin": image}])
        self.assertEqual(mqtttbl.parse(table)["brokers"][0]["plugin_bytes"], len(image))
        self.assertTrue(table.endswith(image))


@unittest.skipUnless(os.path.exists(PARSER), "mqtttbl_parse is not built")
class FirmwareReadingTest(unittest.TestCase):
    def test_fields_as_the_controller_reads_them(self):
        a, b, c = run_parser(mqtttbl.build(sample(), status="R900", enable="M1"))
        self.assertEqual({k: a[k] for k in ("number", "role", "address_kind", "address", "port", "protocol_version",
                                            "clean", "client_id", "name", "user", "password", "keepalive", "will",
                                            "will_topic", "will_length", "will_qos", "will_retain", "tls",
                                            "subscriptions")},
                         {"number": 3, "role": 2, "address_kind": 1, "address": "198.18.0.7", "port": 1884,
                          "protocol_version": 3, "clean": 0, "client_id": "plc-a", "name": "plant", "user": "op",
                          "password": "pw", "keepalive": 30, "will": 1, "will_topic": "plc/gone",
                          "will_length": 7, "will_qos": 1, "will_retain": 1, "tls": 0, "subscriptions": 5})
        # No client id: a clean session all the same; the subscriptions bounded by the 64 blocks.
        self.assertEqual({k: b[k] for k in ("number", "role", "address", "protocol_version", "clean", "tls",
                                            "tls_version", "cert_kind", "key_password", "subscriptions", "name")},
                         {"number": 2, "role": 3, "address": "broker.test", "protocol_version": 4, "clean": 1,
                          "tls": 1, "tls_version": "tlsv1.1", "cert_kind": 2, "key_password": "kp",
                          "subscriptions": 64, "name": "BrokerConnection_1"})
        # R10 holds nothing yet: the address from it is 0.0.0.0.
        self.assertEqual((c["address_kind"], c["address"], c["tls_version"], c["cert_kind"]),
                         (3, "0.0.0.0", "tlsv1.2", 1))

    def test_nine_brokers_use_the_first_eight_and_a_short_table_is_none(self):
        brokers = [{"number": n, "address": "198.18.0.%d" % n} for n in range(1, 10)]
        self.assertEqual([b["number"] for b in run_parser(mqtttbl.build(brokers))], list(range(1, 9)))
        self.assertEqual(run_parser(bytes(15)), [{"table": False}])


if __name__ == "__main__":
    unittest.main()
