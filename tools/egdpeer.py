#!/usr/bin/env python3
"""An Ethernet Global Data (EGD) peer: produces exchanges to a controller and consumes the
exchanges a controller produces, on UDP port 18246.

Datagram (little-endian but the producer id): u8 PDU type 13, u8 version 1, u16 request id,
4-byte producer id (an IPv4 address, network order), u32 exchange id, u32 time stamp seconds,
u32 time stamp nanoseconds, u16 status, u16 configuration signature, u32 reserved, u32 reserved,
then the exchange's data. Multicast exchanges go to the group 224.0.7.n (n = 1..32).

As a module: build(...) and parse(...) for single datagrams, Producer and Consumer for sockets.

Command line:
    egdpeer.py produce --id N --to ADDRESS --data HEX [--period MS] [--count N] [--status N]
    egdpeer.py consume [--group N] [--id N] [--count N] [--timeout S] [--bind ADDRESS]
        prints one JSON object per datagram received
"""

import argparse
import json
import socket
import struct
import sys
import time

PORT = 18246
HEADER = 32
PDU_TYPE = 13
PDU_VERSION = 1
STATUS_PRODUCER_FLAG = 0x0002


def group_address(n):
    if not 1 <= n <= 32:
        raise ValueError("an EGD group is 1..32")
    return "224.0.7.%d" % n


def build(exchange_id, producer, data=b"", request_id=0, seconds=None, nanoseconds=0, status=0,
          signature=0):
    """One datagram; producer is the dotted producer address."""
    if seconds is None:
        now = time.time()
        seconds, nanoseconds = int(now), int((now % 1) * 1e9)
    return (struct.pack("<BBH", PDU_TYPE, PDU_VERSION, request_id & 0xFFFF) + socket.inet_aton(producer)
            + struct.pack("<IIIHHII", exchange_id, seconds, nanoseconds, status, signature, 0, 0) + bytes(data))


def parse(datagram):
    """The fields of a datagram as a dict; ValueError when it is shorter than its header."""
    if len(datagram) < HEADER:
        raise ValueError("datagram of %d bytes is shorter than the header" % len(datagram))
    pdu_type, version, request_id = struct.unpack_from("<BBH", datagram)
    exchange_id, seconds, ns, status, signature, r1, r2 = struct.unpack_from("<IIIHHII", datagram, 8)
    return {"type": pdu_type, "version": version, "request_id": request_id,
            "producer": socket.inet_ntoa(datagram[4:8]), "exchange_id": exchange_id, "seconds": seconds,
            "nanoseconds": ns, "status": status, "signature": signature, "reserved": [r1, r2],
            "data": datagram[HEADER:]}


class Producer:
    """Sends one exchange's datagrams from `address` (the producer id) to a destination."""

    def __init__(self, address, destination, exchange_id, sock=None):
        self.address, self.destination, self.exchange_id = address, destination, exchange_id
        self.request_id = 0
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if sock is None:
            self.sock.bind((address, 0))
            if destination.startswith("224."):
                self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))

    def send(self, data, status=0, producer=None):
        d = build(self.exchange_id, producer or self.address, data, self.request_id, status=status)
        self.request_id = (self.request_id + 1) & 0xFFFF
        self.sock.sendto(d, (self.destination, PORT))
        return d

    def close(self):
        self.sock.close()


class Consumer:
    """Receives datagrams on port 18246, joined to `groups` on the interface of `address`."""

    def __init__(self, address="0.0.0.0", groups=(), sock=None):
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", PORT))
        for n in groups:
            mreq = socket.inet_aton(group_address(n)) + socket.inet_aton(address)
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    def receive(self, timeout):
        """(fields, sender address, time received) of the next datagram, or None."""
        self.sock.settimeout(timeout)
        try:
            data, sender = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        return parse(data), sender[0], time.monotonic()

    def collect(self, seconds, exchange_id=None):
        """Every datagram (of one exchange id, if given) received within `seconds`."""
        out = []
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            got = self.receive(left)
            if got and (exchange_id is None or got[0]["exchange_id"] == exchange_id):
                out.append(got)
        return out

    def close(self):
        self.sock.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("produce")
    p.add_argument("--id", type=int, required=True)
    p.add_argument("--to", required=True, help="controller address, or 224.0.7.n")
    p.add_argument("--from", dest="source", required=True, help="this peer's address (the producer id)")
    p.add_argument("--data", default="", help="hex bytes")
    p.add_argument("--period", type=float, default=100, help="milliseconds")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--status", type=int, default=0)
    c = sub.add_parser("consume")
    c.add_argument("--group", type=int, action="append", default=[])
    c.add_argument("--bind", default="0.0.0.0", help="address of the interface that joins the groups")
    c.add_argument("--id", type=int)
    c.add_argument("--count", type=int, default=1)
    c.add_argument("--timeout", type=float, default=5)
    a = ap.parse_args(argv)
    if a.cmd == "produce":
        prod = Producer(a.source, a.to, a.id)
        for k in range(a.count):
            prod.send(bytes.fromhex(a.data), a.status)
            if k + 1 < a.count:
                time.sleep(a.period / 1000)
        prod.close()
        return 0
    cons = Consumer(a.bind, a.group)
    seen = 0
    end = time.monotonic() + a.timeout
    while seen < a.count and (left := end - time.monotonic()) > 0:
        got = cons.receive(left)
        if not got or (a.id is not None and got[0]["exchange_id"] != a.id):
            continue
        fields, sender, _ = got
        fields["data"] = fields["data"].hex()
        fields["sender"] = sender
        print(json.dumps(fields), flush=True)
        seen += 1
    cons.close()
    return 0 if seen >= a.count else 1


if __name__ == "__main__":
    sys.exit(main())
