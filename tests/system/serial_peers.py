#!/usr/bin/env python3
"""Peers on the controller's user serial ports for the system tests, run by Debian's interpreter
(which has pymodbus), each on the test's end of a pseudo-terminal pair (or a TCP port):

    serial_peers.py client PORT rtu|ascii SLAVE OPS-JSON   Modbus client operations; prints
                                                           one JSON list of their outcomes
    serial_peers.py server PORT SLAVE [rtu|ascii]          Modbus server (RTU unless ascii);
                                                           prints its writes
    serial_peers.py device PORT|tcp:N [BASE]               the ASCII device of the test protocol
                                                           driver (word a holds BASE + a until
                                                           written); SIGUSR1 makes it fall
                                                           silent and SIGUSR2 answer again
    serial_peers.py modem PORT BEHAVIOUR                   a dial-up modem with numeric result
                                                           codes (behaviours below)

Each prints "ready" once it listens, and one JSON line per event worth a test's attention.
"""

import importlib
import json
import os
import select
import signal
import socket
import sys
import termios
import time
import tty


# pymodbus is Debian's (scripts/test.sh checks these modules with that interpreter); it is looked
# up when used, so that the tests' own interpreter can load this file without it.
def pymodbus(name):
    return importlib.import_module("pymodbus." + name)


def emit(**event):
    print(json.dumps(event), flush=True)


def open_line(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


# ---- Modbus client ---------------------------------------------------------------------------

def client(port, framer, slave, ops):
    framers = {"rtu": pymodbus("framer.rtu_framer").ModbusRtuFramer,
               "ascii": pymodbus("framer.ascii_framer").ModbusAsciiFramer}
    c = pymodbus("client").ModbusSerialClient(port=port, framer=framers[framer], baudrate=115200, timeout=1.5,
                                              retries=0)
    if not c.connect():
        print(json.dumps([{"error": "no port"}]))
        return 1
    out = []
    for op in json.loads(ops):
        name, args = op[0], op[1:]
        try:
            if args and isinstance(args[-1], dict):  # keyword arguments
                r = getattr(c, name)(*args[:-1], slave=slave, **args[-1])
            else:
                r = getattr(c, name)(*args, slave=slave)
        except Exception as e:  # a peer that answers badly is an outcome too
            out.append({"error": str(e)})
            continue
        if r.isError():
            code = getattr(r, "exception_code", None)
            out.append({"exception": code} if code else {"error": str(r)})
        elif hasattr(r, "registers"):
            out.append({"registers": list(r.registers)})
        elif hasattr(r, "bits"):
            out.append({"bits": [int(b) for b in r.bits]})
        else:
            out.append({"ok": True})
    c.close()
    print(json.dumps(out))
    return 0


# ---- Modbus server ---------------------------------------------------------------------------

def server(port, slave, framing="rtu"):
    store_module = pymodbus("datastore")
    ModbusSequentialDataBlock = store_module.ModbusSequentialDataBlock

    class Logged(ModbusSequentialDataBlock):
        def setValues(self, address, values):
            super().setValues(address, values)
            emit(write=address, values=[int(v) for v in values])

    # Holding register a holds 1000 + a; coils alternate; 100 of each.
    store = store_module.ModbusSlaveContext(hr=Logged(0, [1000 + a for a in range(100)]),
                               co=Logged(0, [a % 2 for a in range(100)]),
                               ir=ModbusSequentialDataBlock(0, [2000 + a for a in range(100)]),
                               di=ModbusSequentialDataBlock(0, [1] * 100), zero_mode=True)
    print("ready", flush=True)
    pymodbus("server").StartSerialServer(
        context=store_module.ModbusServerContext(slaves={slave: store}, single=False),
        framer=(pymodbus("framer.ascii_framer").ModbusAsciiFramer if framing == "ascii"
                else pymodbus("framer.rtu_framer").ModbusRtuFramer), port=port, baudrate=115200)


# ---- the ASCII device of the test protocol driver ------------------------------------------

class AsciiDevice:
    """Words 0..999 of each station, word a holding base + a until written. "R<st>,<a>,<n>"
    reads n values from a, "W<st>,<a>,<v>,..." writes them; each line ends with CR."""

    def __init__(self, base=0):
        self.base = base
        self.words = {}
        self.silent = False
        signal.signal(signal.SIGUSR1, lambda *_: self.set_silent(True))
        signal.signal(signal.SIGUSR2, lambda *_: self.set_silent(False))

    def set_silent(self, on):
        self.silent = on

    def answer(self, line):
        emit(request=line)
        if self.silent:
            return None
        try:
            kind, rest = line[0], line[1:]
            fields = [int(x) for x in rest.split(",")]
            station, address = fields[0], fields[1]
        except (ValueError, IndexError):
            return None
        if kind == "R":
            count = fields[2]
            if address + count > 1000:
                return "%d!3" % station
            return "%d:%s" % (station, ",".join(str(self.words.get((station, address + i), self.base + address + i))
                                                  for i in range(count)))
        if kind == "W":
            for i, v in enumerate(fields[2:]):
                self.words[(station, address + i)] = v
            emit(write=address, station=station, values=fields[2:])
            return "%d:OK" % station
        return None


def device(where, base=0):
    dev = AsciiDevice(base)
    if where.startswith("tcp:"):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", int(where[4:])))
        listener.listen(4)
        print("ready", flush=True)
        while True:
            conn, _ = listener.accept()
            emit(connected=True)
            serve(dev, conn.fileno(), lambda data, c=conn: c.sendall(data), conn)
            conn.close()
            emit(connected=False)
    fd = open_line(where)
    print("ready", flush=True)
    serve(dev, fd, lambda data: os.write(fd, data))


def serve(dev, fd, send, owner=None):
    buf = b""
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 0.5)
        except InterruptedError:
            continue
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            return
        if not data:
            return
        buf += data
        while b"\r" in buf:
            line, buf = buf.split(b"\r", 1)
            reply = dev.answer(line.decode(errors="replace"))
            if reply is not None:
                send(reply.encode() + b"\r")


# ---- a dial-up modem -------------------------------------------------------------------------

# Behaviours: "connect" answers every dial with CONNECT (1); "nocarrier" with NO CARRIER (3);
# "silent" never answers a dial; "mute" answers nothing at all; "ring" answers the auto-answer
# set-up, then rings twice and connects.
def modem(port, behaviour):
    fd = open_line(port)
    echo = True
    print("ready", flush=True)
    buf = b""

    def say(code):
        os.write(fd, b"%d\r" % code)

    while True:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        data = os.read(fd, 4096)
        if not data:
            return
        buf += data
        while b"\r" in buf or b"+++" in buf:
            if buf.startswith(b"+++"):
                buf = buf[3:]
                emit(escape=True)
                continue
            if b"\r" not in buf:
                break
            line, buf = buf.split(b"\r", 1)
            text = line.decode(errors="replace").replace("+++", "")
            if not text:
                continue
            emit(command=text)
            if behaviour == "mute":
                continue
            if echo:
                os.write(fd, text.encode() + b"\r")
            if text.upper().startswith("ATE0"):
                echo = False
            if text.upper().startswith("ATD"):
                if behaviour == "connect":
                    time.sleep(0.3)
                    say(1)
                elif behaviour == "nocarrier":
                    time.sleep(0.3)
                    say(3)
                continue  # silent: no answer to the dial
            say(0)
            if text.upper().startswith("ATS0=") and behaviour == "ring":
                for _ in range(2):
                    time.sleep(0.5)
                    say(2)
                time.sleep(0.3)
                say(10)  # CONNECT at a speed


def main(argv):
    kind = argv[1]
    if kind == "client":
        return client(argv[2], argv[3], int(argv[4]), argv[5])
    if kind == "server":
        return server(argv[2], int(argv[3]), argv[4] if len(argv) > 4 else "rtu")
    if kind == "device":
        return device(argv[2], int(argv[3]) if len(argv) > 3 else 0)
    if kind == "modem":
        return modem(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
