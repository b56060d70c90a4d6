#!/usr/bin/env python3
"""Peers on the controller's user serial ports for the system tests, run by Debian's interpreter
(which has pymodbus), each on the test's end of a pseudo-terminal pair (or a TCP port):

    serial_peers.py client PORT rtu|ascii SLAVE OPS-JSON   Modbus client operations; prints
                                                           one JSON list of their outcomes; the
                                                           operation ["await_frame", SECONDS]
                                                           prints {"waiting": true} and takes an
                                                           unasked RTU frame off the line, its
                                                           CRC checked by pymodbus
    serial_peers.py server PORT SLAVE [rtu|ascii]          Modbus server (RTU unless ascii);
                                                           prints its writes
    serial_peers.py device PORT|tcp:N [BASE]               the ASCII device of the test protocol
                                                           driver (word a holds BASE + a until
                                                           written); SIGUSR1 makes it fall
                                                           silent and SIGUSR2 answer again
    serial_peers.py modem PORT BEHAVIOUR                   a dial-up modem with numeric result
                                                           codes (behaviours below)
    serial_peers.py cellular PORT [KEY=VALUE...]           a cellular modem whose six sockets
                                                           are real sockets of the namespace it
                                                           runs in (settings below); SIGUSR1
                                                           makes it mute and SIGUSR2 answer again
    serial_peers.py enabler PORT [KEY=VALUE...]            a modem of the "AT$" family (settings
                                                           below); SIGUSR1 rings it

Each prints "ready" once it listens, and one JSON line per event worth a test's attention.
"""

import fcntl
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
        if name == "await_frame":
            out.append(await_frame(c.socket, args[0]))
            continue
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


def await_frame(line, seconds):
    """The bytes that come unasked up to the first pause of 50 ms, and whether the last two are
    the CRC of the others."""
    emit(waiting=True)
    end = time.monotonic() + seconds
    data = b""
    # The client reads its answers with the line's own time-out: the short one is this wait's.
    client_timeout, line.timeout = line.timeout, 0.05
    try:
        while time.monotonic() < end:
            chunk = line.read(256)
            if chunk:
                data += chunk
            elif data:
                break
    finally:
        line.timeout = client_timeout
    if len(data) < 3:
        return {"frame": list(data), "crc": False}
    crc = (data[-2] << 8) + data[-1]
    return {"frame": list(data[:-2]), "crc": bool(pymodbus("utilities").checkCRC(data[:-2], crc))}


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


def take_inbox(path, store):
    """The lines "NUMBER<TAB>TEXT" of the inbox file into the SMS store ([number, text, read]
    at the lowest free index), the file emptied."""
    if not path or not os.path.exists(path):
        return
    with open(path, "r+") as f:
        # Writers hold the same lock: a line written between the read and the truncation would
        # be lost.
        fcntl.flock(f, fcntl.LOCK_EX)
        lines = f.read().splitlines()
        f.seek(0)
        f.truncate()
    for line in lines:
        if "\t" in line:
            number, body = line.split("\t", 1)
            index = 1
            while index in store:
                index += 1
            store[index] = [number, body, False]


def take_sms_text(sim):
    """The text of the message being sent (sim.sms_to the number), up to its Ctrl-Z (sent,
    {"sms_sent": NUMBER, "text": TEXT}) or ESC (cancelled); False while it is not all there."""
    end = min((i for i in (sim.buf.find(b"\x1a"), sim.buf.find(b"\x1b")) if i >= 0), default=-1)
    if end < 0:
        return False
    text, mark, sim.buf = sim.buf[:end], sim.buf[end:end + 1], sim.buf[end + 1:]
    number, sim.sms_to = sim.sms_to, None
    if mark == b"\x1b":
        emit(sms_cancelled=number)
        sim.ok()
        return True
    sim.sms_ref += 1
    emit(sms_sent=number, text=text.decode(errors="replace"))
    sim.ok(["+CMGS: %d" % sim.sms_ref])
    return True


# ---- a cellular modem --------------------------------------------------------------------------

# Verbose result codes with echo until ATE0; settings: pin=CODE (asks for it until given),
# searching=N (registration answers "searching" N times first), address=A.B.C.D (given at GPRS
# attach), dbm=N (the cell monitor's power), operators=NAME:CODE,... (the operator list),
# inbox=PATH (lines "NUMBER<TAB>TEXT" there are taken into the SMS store, then the file is emptied,
# at each message list), autoreg=1 (registers by itself once its SIM is unlocked, as a modem
# whose controller never asks for the registration). Sent messages are reported as {"sms_sent": NUMBER, "text": TEXT}.
class Cellular:
    def __init__(self, fd, settings):
        self.fd = fd
        self.echo = True
        self.pin = settings.get("pin", "")
        self.unlocked = not self.pin
        self.searching = int(settings.get("searching", "0"))
        self.address = settings.get("address", "10.64.0.2")
        self.dbm = int(settings.get("dbm", "-71"))
        self.operators = [o.split(":") for o in settings.get("operators", "TestNet:00101").split(",")]
        self.autoreg = settings.get("autoreg", "") == "1"
        self.registered = self.autoreg and self.unlocked
        self.attached = False
        self.mute = False
        self.buf = b""
        self.send_to = None  # (id, count) while the data of a send is awaited
        self.inbox = settings.get("inbox", "")
        self.store = {}  # SMS store: index -> [number, text, read]
        self.sms_to = None  # the number while a message's text is awaited
        self.sms_ref = 0
        # Per connection id 1-6: socket, state, listener, data waiting, remote address.
        self.conn = {i: {"sock": None, "listener": None, "pending": None, "data": b"", "remote": ("", 0),
                         "port": 0} for i in range(1, 7)}

    def write(self, data):
        os.write(self.fd, data)

    def result(self, text):
        self.write(b"\r\n" + text.encode() + b"\r\n")

    def ok(self, lines=()):
        for line in lines:
            self.result(line)
        self.result("OK")

    def error(self, why=""):
        self.result("+CME ERROR: " + why if why else "ERROR")

    def sockets(self):
        out = []
        for c in self.conn.values():
            for s in (c["sock"], c["listener"]):
                if s is not None:
                    out.append(s)
        return out

    def status(self, i):
        c = self.conn[i]
        if c["pending"] is not None:
            return 5
        if c["sock"] is not None:
            return 3 if c["data"] else 2
        if c["listener"] is not None:
            return 4
        return 0

    def on_socket(self, s):
        for i, c in self.conn.items():
            if s is c["listener"]:
                peer, addr = s.accept()
                if c["pending"] is not None or c["sock"] is not None:
                    peer.close()
                    continue
                c["pending"] = peer
                c["remote"] = addr
                emit(incoming=i, remote=addr[0])
                self.write(b"\r\nSRING: %d\r\n" % i)
            elif s is c["sock"]:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    s.close()
                    c["sock"] = None
                    emit(closed=i)
                    if not c["data"]:
                        self.write(b"\r\nNO CARRIER\r\n")
                    continue
                c["data"] += data
                if not self.mute:
                    self.write(b"\r\nSRING: %d\r\n" % i)

    def on_line(self):
        while self.buf:
            if self.send_to is not None:
                i, count = self.send_to
                if len(self.buf) < count:
                    return
                data, self.buf = self.buf[:count], self.buf[count:]
                self.send_to = None
                c = self.conn[i]
                if c["sock"] is None:
                    self.error("socket closed")
                    continue
                c["sock"].sendall(data)
                emit(sent=i, count=count)
                self.ok()
                continue
            if self.sms_to is not None:
                if not take_sms_text(self):
                    return
                continue
            if self.buf.startswith(b"+++"):
                self.buf = self.buf[3:]
                emit(escape=True)
                if not self.mute:
                    self.ok()
                continue
            if self.buf.startswith(b"\x1a"):
                self.buf = self.buf[1:]
                continue
            if b"\r" not in self.buf:
                return
            line, self.buf = self.buf.split(b"\r", 1)
            text = line.decode(errors="replace").strip("\n")
            if not text:
                continue
            secret = text.upper().startswith("AT+CPIN=") or text.upper().startswith("AT#SGACT=1,1,")
            emit(command=text if not secret else text.split("=", 1)[0] + "=...")
            if self.mute:
                continue
            if self.echo:
                self.write(text.encode() + b"\r")
            self.command(text)

    def restart(self):
        for c in self.conn.values():
            for key in ("sock", "listener", "pending"):
                if c[key] is not None:
                    c[key].close()
                    c[key] = None
            c["data"] = b""
        self.unlocked = not self.pin
        self.registered = self.attached = False
        emit(restarted=True)

    def command(self, text):
        up = text.upper()
        if up.startswith("AT#ENHRST"):
            self.restart()
            return self.ok()
        if up.startswith("AT+CMGF=") or up.startswith("AT+CSMP=") or up.startswith("AT+CSCA="):
            return self.ok()
        if up.startswith("AT+CMGS="):
            if not self.registered:
                return self.error("no network service")
            self.sms_to = text[8:].strip('"')
            self.write(b"\r\n> ")
            return
        if up.startswith("AT+CMGL"):
            take_inbox(self.inbox, self.store)
            lines = []
            for i, (number, body, _) in sorted(self.store.items()):
                lines.append('+CMGL: %d,"REC UNREAD","%s",,"26/12/15,10:00:00+04"\r\n%s' % (i, number, body))
            return self.ok(lines)
        if up.startswith("AT+CMGD="):
            try:
                index = int(text[8:].split(",")[0])
            except ValueError:
                return self.error("invalid index")
            emit(sms_deleted=index, existed=self.store.pop(index, None) is not None)
            return self.ok()
        if up.startswith("ATE0"):
            self.echo = False
            return self.ok()
        if up == "AT+CPIN?":
            return self.ok(["+CPIN: READY" if self.unlocked else "+CPIN: SIM PIN"])
        if up.startswith("AT+CPIN="):
            if text[8:] == self.pin:
                self.unlocked = True
                self.registered = self.registered or self.autoreg
                return self.ok()
            return self.error("incorrect password")
        if up == "AT+CREG?":
            if not self.unlocked:
                return self.error("SIM PIN required")
            if self.searching > 0:
                self.searching -= 1
                return self.ok(["+CREG: 0,2"])
            self.registered = True
            return self.ok(["+CREG: 0,1"])
        if up == "AT+COPS=?":
            entries = ",".join('(2,"%s","%s","%s")' % (n, n, c) for n, c in self.operators)
            return self.ok(["+COPS: " + entries + ",,(0,1,2,3,4),(0,1,2)"])
        if up.startswith("AT+COPS="):
            self.registered = True
            emit(operator=text[8:])
            return self.ok()
        if up == "AT+COPS?":
            return self.ok(['+COPS: 0,0,"%s",2' % self.operators[0][0]])
        if up.startswith("AT#SGACT=1,0"):
            self.attached = False
            return self.ok()
        if up.startswith("AT#SGACT=1,1"):
            if not self.registered:
                return self.error("not registered")
            self.attached = True
            emit(attached=self.address)
            return self.ok(["#SGACT: " + self.address])
        if up.startswith("AT#FRWL="):
            emit(firewall=text[8:])
            return self.ok()
        if up == "AT+CSQ":
            return self.ok(["+CSQ: %d,0" % max(0, min(31, (self.dbm + 113) // 2))])
        if up == "AT#MONI":
            return self.ok(["#MONI: TestNet BSIC:22 RxQual:0 LAC:A1B2 Id:1234 ARFCN:60 PWR:%ddbm TA:1" % self.dbm])
        if up == "AT+CGSN":
            return self.ok(["351956041234567"])
        if up == "AT+CNUM":
            return self.ok(['+CNUM: "","+3912345678",145'])
        if up == "AT+GMR":
            return self.ok(["16.01.300"])
        if up == "AT+GMM":
            return self.ok(["HE910-D"])
        if up == "AT#SS":
            lines = []
            for i, c in self.conn.items():
                st = self.status(i)
                remote = c["remote"] if st in (2, 3, 5) else ("0.0.0.0", 0)
                lines.append("#SS: %d,%d,%s,%d,%s,%d" % (i, st, self.address, c["port"], remote[0], remote[1]))
            return self.ok(lines)
        if up.startswith("AT#SD="):
            return self.dial(text[6:].split(","))
        if up.startswith("AT#SL="):
            return self.listen(text[6:].split(","))
        if up.startswith("AT#SA="):
            i = int(text[6:].split(",")[0])
            c = self.conn.get(i)
            if not c or c["pending"] is None:
                return self.error("no incoming connection")
            c["sock"], c["pending"] = c["pending"], None
            emit(accepted=i)
            return self.ok()
        if up.startswith("AT#SH="):
            i = int(text[6:])
            c = self.conn.get(i)
            if c and c["sock"] is not None:
                c["sock"].close()
                c["sock"] = None
                c["data"] = b""
            emit(hangup=i)
            return self.ok()
        if up.startswith("AT#SRECV="):
            i, count = (int(v) for v in text[9:].split(",")[:2])
            c = self.conn.get(i)
            if not c or not c["data"]:
                return self.error("no data")
            data, c["data"] = c["data"][:count], c["data"][count:]
            self.write(b"\r\n#SRECV: %d,%d\r\n" % (i, len(data)) + data + b"\r\n")
            return self.ok()
        if up.startswith("AT#SSENDEXT="):
            i, count = (int(v) for v in text[12:].split(",")[:2])
            c = self.conn.get(i)
            if not c or c["sock"] is None or not 1 <= count <= 1500:
                return self.error("socket not connected")
            self.send_to = (i, count)
            return self.write(b"\r\n> ")
        return self.ok()

    def dial(self, args):
        i, udp, port = int(args[0]), args[1] == "1", int(args[2])
        host = args[3].strip('"')
        c = self.conn.get(i)
        if not self.attached or c is None or c["sock"] is not None:
            return self.error("operation not allowed")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect((host, port))
        except OSError as e:
            s.close()
            emit(dial_failed=i, error=str(e))
            return self.error("timeout")
        s.setblocking(False)
        c["sock"], c["remote"], c["data"] = s, (host, port), b""
        emit(connected=i, host=host, port=port)
        return self.ok()

    def listen(self, args):
        i, on, port = int(args[0]), args[1] == "1", int(args[2])
        c = self.conn.get(i)
        if c is None:
            return self.error()
        if c["listener"] is not None:
            c["listener"].close()
            c["listener"] = None
        if on:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen(1)
            s.setblocking(False)
            c["listener"], c["port"] = s, port
            emit(listening=i, port=port)
        return self.ok()


def cellular(port, settings):
    fd = open_line(port)
    sim = Cellular(fd, settings)

    def mute(on):
        sim.mute = on
        emit(mute=on)

    signal.signal(signal.SIGUSR1, lambda *_: mute(True))
    signal.signal(signal.SIGUSR2, lambda *_: mute(False))
    print("ready", flush=True)
    while True:
        try:
            ready, _, _ = select.select([fd] + sim.sockets(), [], [], 0.5)
        except InterruptedError:
            continue
        for r in ready:
            if r == fd:
                data = os.read(fd, 4096)
                if not data:
                    return 0
                sim.buf += data
                sim.on_line()
            else:
                sim.on_socket(r)


# ---- a modem of the "AT$" family ---------------------------------------------------------------

# Verbose result codes with echo until ATE0; settings: model=TEXT (the AT+GMM answer, default
# Enabler-II), operators=NAME:CODE,... (the operator list; a manual registration must name one of
# the codes), address=A.B.C.D (given to AT$NETIP? once registered; "none" never), csq=N. The PAD
# settings are reported as {"pad": {...}} when the modem is told to activate; ATD reports
# {"dialled": TEXT} and answers CONNECT; SIGUSR1 rings, and with auto-answer on, the call connects
# ({"answered": true}). A hang-up (ATH..., or calls switched off by AT$AREG=0) ends a call and
# reports {"hung_up": true}. AT$RESET reports {"reset": true} and forgets the registration. Its SMS
# store (inbox=PATH as for the cellular modem) lists by status ("REC UNREAD", which become read,
# "REC READ", "ALL"), sends with the "> " prompt and Ctrl-Z ({"sms_sent": ...}) and deletes.
class Enabler:
    PAD = ("AT$HOSTIF=", "AT$PADBLK=", "AT$PADTO=", "AT$PADCMD=", "AT$PADFWD=", "AT$UDPAPI=", "AT$PADSRC=",
           "AT$PADDST=")

    def __init__(self, fd, settings):
        self.fd = fd
        self.model = settings.get("model", "Enabler-II")
        self.operators = [o.split(":") for o in settings.get("operators", "TestNet:00101").split(",")]
        self.address = settings.get("address", "10.64.0.9")
        self.csq = int(settings.get("csq", "21"))
        self.buf = b""
        self.inbox = settings.get("inbox", "")
        self.store = {}  # SMS store: index -> [number, text, read]
        self.sms_to = None
        self.sms_ref = 0
        self.reset()

    def reset(self):
        self.echo = True
        self.registered = False
        self.auto_answer = False
        self.in_call = False
        self.pad = {}

    def hang_up(self):
        if self.in_call:
            self.in_call = False
            emit(hung_up=True)

    def write(self, data):
        os.write(self.fd, data)

    def result(self, text):
        self.write(b"\r\n" + text.encode() + b"\r\n")

    def ok(self, lines=()):
        for line in lines:
            self.result(line)
        self.result("OK")

    def ring(self):
        self.result("RING")
        if self.auto_answer and not self.in_call:
            self.in_call = True
            self.result("CONNECT 115200")
            emit(answered=True)

    def on_data(self):
        while self.buf:
            if self.sms_to is not None:
                if not take_sms_text(self):
                    return
                continue
            if self.buf[:1] in (b"\x1a", b"\x1b"):
                self.buf = self.buf[1:]
                continue
            if self.buf.startswith(b"+++"):
                self.buf = self.buf[3:]
                emit(escape=True)
                self.ok()
                continue
            if b"\r" not in self.buf:
                return
            line, self.buf = self.buf.split(b"\r", 1)
            text = line.decode(errors="replace").strip("\n")
            if not text:
                continue
            secret = text.upper().startswith("AT%CGPCO=")
            emit(command=text if not secret else text.split("=", 1)[0] + "=...")
            if self.echo:
                self.write(text.encode() + b"\r")
            self.command(text)

    def sms(self, text, up):
        """The SMS commands: lists by status (unread ones become read), send, delete."""
        if up.startswith("AT+CMGL="):
            take_inbox(self.inbox, self.store)
            want = text[8:].strip().strip('"').upper()
            lines = []
            for i, m in sorted(self.store.items()):
                status = "REC READ" if m[2] else "REC UNREAD"
                if want in (status, "ALL"):
                    lines.append('+CMGL: %d,"%s","%s",,"26/12/15,10:00:00+04"\r\n%s' % (i, status, m[0], m[1]))
                    m[2] = True
            return self.ok(lines)
        if up.startswith("AT+CMGS="):
            self.sms_to = text[8:].strip('"')
            return self.write(b"\r\n> ")
        if up.startswith("AT+CMGD="):
            try:
                index = int(text[8:].split(",")[0])
            except ValueError:
                return self.result("+CMS ERROR: 321")
            emit(sms_deleted=index, existed=self.store.pop(index, None) is not None)
            return self.ok()
        return self.result("ERROR")

    def command(self, text):
        up = text.upper()
        if up.startswith("AT+CMG"):
            return self.sms(text, up)
        if up == "AT$RESET":
            self.reset()
            emit(reset=True)
            return self.ok()
        if up.startswith("ATE0"):
            self.echo = False
            return self.ok()
        if up == "AT+GMM":
            return self.ok([self.model])
        if up == "AT+COPS=?":
            entries = ",".join('(2,"%s","%s","%s")' % (n, n[:4], c) for n, c in self.operators)
            return self.ok(["+COPS: " + entries + ",,(0,1,2,3,4),(0,1,2)"])
        if up == "AT+COPS=0":
            self.registered = True
            emit(registered="automatic")
            return self.ok()
        if up.startswith("AT+COPS=1,2,"):
            code = text[12:].strip('"')
            if code not in [c for _, c in self.operators]:
                return self.result("+CME ERROR: 32")
            self.registered = True
            emit(registered=code)
            return self.ok()
        if up == "AT+CSQ":
            return self.ok(["+CSQ: %d,0" % self.csq])
        if up.startswith("AT+CGDCONT="):
            emit(apn=text.split(",", 2)[2].strip('"'))
            return self.ok()
        for name in self.PAD:
            if up.startswith(name):
                self.pad[name[3:-1]] = text[len(name):]
                return self.ok()
        if up.startswith("AT$ACTIVE="):
            emit(pad=self.pad, active=text[10:])
            return self.ok()
        if up == "AT$NETIP?":
            if not self.registered or self.address == "none":
                return self.result("NO CARRIER")
            return self.ok(['$NETIP: 1,%s' % self.address])
        if up.startswith("ATH"):
            self.hang_up()
            if "S0=" in up:
                self.auto_answer = up.split("S0=", 1)[1][:1] not in ("", "0")
            return self.ok()
        if up == "AT$AREG=0":
            self.hang_up()
            return self.ok()
        if up.startswith("ATS0="):
            self.auto_answer = text[5:] not in ("", "0")
            return self.ok()
        if up.startswith("ATD"):
            if not self.registered:
                return self.result("NO CARRIER")
            emit(dialled=text[4:])
            self.in_call = True
            return self.result("CONNECT 115200")
        if up.startswith("AT+IPR=") or up.startswith("AT$NETMON=") or up in ("AT+CFUN=1", "AT+FCLASS=0") \
                or up.startswith("AT$AREG=") or up.startswith("AT+CBST=") or up.startswith("AT%CGPCO="):
            return self.ok()
        return self.result("ERROR")


def enabler(port, settings):
    fd = open_line(port)
    sim = Enabler(fd, settings)
    rings = []
    signal.signal(signal.SIGUSR1, lambda *_: rings.append(1))
    print("ready", flush=True)
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 0.2)
        except InterruptedError:
            ready = []
        while rings:
            rings.pop()
            sim.ring()
        if ready:
            data = os.read(fd, 4096)
            if not data:
                return 0
            sim.buf += data
            sim.on_data()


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
    if kind == "cellular":
        return cellular(argv[2], dict(a.split("=", 1) for a in argv[3:]))
    if kind == "enabler":
        return enabler(argv[2], dict(a.split("=", 1) for a in argv[3:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
