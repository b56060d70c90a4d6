#!/usr/bin/env python3
"""Models of the signal-processing blocks, written from their definitions, checked against a
trace of the virtual machine that ran them.

    signal_models.py TRACE.csv

The trace (written by the unit test) holds one row per cycle: the cycle stamp, every input the
application gave its blocks and every output they wrote. Each model replays the inputs and the
script exits 1 at the first output that differs, naming block, cycle and values."""

import csv
import math
import struct
import sys

DAY = 86400000


def f32(v):
    """The value as a REAL holds it."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def elapsed(now, then):
    return (now - then + DAY) % DAY


class Average:
    def __init__(self, single):
        self.single, self.n, self.samples = single, 128, [0.0] * 128
        self.sum, self.idx, self.held, self.last = 0.0, 0, 0, 0.0

    def step(self, c, run, x, n):
        if not run:
            self.n = max(0, min(128, n))
            self.sum, self.idx, self.held, self.last = 0.0, 0, 0, 0.0
        elif self.n == 0:
            self.last = 0.0
        else:
            if self.held >= self.n:
                self.sum -= self.samples[self.idx]
            self.samples[self.idx] = x
            self.sum += x
            self.held = min(self.held + 1, self.n)
            self.idx = (self.idx + 1) % self.n
            self.last = self.sum / self.held
        return f32(self.last) if self.single else self.last


class Hyster:
    q = False

    def step(self, c, x1, x2, eps):
        if self.q and f32(x2 - eps) > x1:
            self.q = False
        elif not self.q and f32(x2 + eps) < x1:
            self.q = True
        return self.q


class HysterAcc:
    init, acc, out, stamp = False, 0.0, 0.0, 0

    def step(self, c, x, band, factor):
        if not self.init:
            self.out, self.acc, self.init = x, 0.0, True
        else:
            dev = abs(x - self.out)
            if dev > band:
                self.out, self.acc = x, 0.0
            else:
                self.acc += elapsed(c, self.stamp) * dev / 1000.0
                if self.acc > band * factor:
                    self.out, self.acc = x, 0.0
        self.stamp = c
        return self.out


class LimAlarm:
    high = low = False

    def step(self, c, hi, x, lo, eps):
        self.high = x >= f32(hi - eps) if self.high else x > hi
        self.low = x <= f32(lo + eps) if self.low else x < lo
        return self.high, self.high or self.low, self.low


class Integral:
    stamp, value = 0, 0.0

    def step(self, c, run, reset, x, init, cycle):
        if self.stamp == 0:
            self.stamp = c
        if reset:
            self.value, self.stamp = init, c
        elif run:
            e = elapsed(c, self.stamp)
            if e > cycle:
                self.stamp = c
                self.value = f32(self.value + f32(e * x))
        else:
            self.stamp = c
        return not reset, self.value


class Derivate:
    stamp, out = None, 0.0

    def step(self, c, run, x, cycle):
        if self.stamp is None:
            self.stamp, self.x1, self.x2, self.x3 = c, x, x, x
        e = elapsed(c, self.stamp)
        if run and e and e > cycle:
            self.out = f32((3 * (x - self.x3) + self.x1 - self.x2) / (10.0 * e))
            self.x3, self.x2, self.x1, self.stamp = self.x2, self.x1, x, c
        return self.out


class Ramp:
    stamp, out = 0, 0.0

    def step(self, c, target, rise, fall, base, reset):
        if reset or self.stamp == 0:
            self.rise, self.fall, self.base, self.out = rise, fall, float(base), target
        else:
            e = elapsed(c, self.stamp)
            step = (lambda rate: math.inf if self.base == 0 else f32(f32(e * rate) / self.base))
            if e and target > self.out and self.rise > 0:
                self.out = min(target, f32(self.out + step(self.rise)))
            elif e and target < self.out and self.fall > 0:
                self.out = max(target, f32(self.out - step(self.fall)))
        self.stamp = c
        return self.out


def lerp(y0, y1, x0, x1, x):
    return y0 + (y1 - y0) / (x1 - x0) * (x - x0)


def curvelin(xs, ys, x):
    if len(xs) != len(ys) or len(xs) < 2:
        return 0.0, False, 1
    if any(not a < b for a, b in zip(xs, xs[1:])):
        return 0.0, False, 2
    if x < xs[0]:
        return ys[0], False, 4
    for i in range(len(xs) - 1):
        if xs[i] <= x <= xs[i + 1]:
            return lerp(ys[i], ys[i + 1], xs[i], xs[i + 1], x), True, 0
    return ys[-1], False, 5


def surflin(xs, ys, zs, x, y):
    if len(xs) < 2 or len(ys) < 2 or len(xs) * len(ys) != len(zs):
        return 0.0, False, 1
    for axis, err in ((xs, 2), (ys, 3)):
        if any(not a < b for a, b in zip(axis, axis[1:])):
            return 0.0, False, err
    cx, cy = min(max(x, xs[0]), xs[-1]), min(max(y, ys[0]), ys[-1])
    err = 4 if cx != x else 5 if cy != y else 0
    i = next(k for k in range(len(xs) - 1) if xs[k] <= cx <= xs[k + 1])
    k = next(j for j in range(len(ys) - 1) if ys[j] <= cy <= ys[j + 1])
    z = lambda r, col: zs[r * len(ys) + col]
    z0 = lerp(z(i, k), z(i, k + 1), ys[k], ys[k + 1], cy)
    z1 = lerp(z(i + 1, k), z(i + 1, k + 1), ys[k], ys[k + 1], cy)
    return lerp(z0, z1, xs[i], xs[i + 1], cx), err == 0, err


def signal_value(points, t):
    if not points:
        return 0.0
    if len(points) == 1 or t <= points[0][0]:
        return points[0][1]
    for i, (ti, vi) in enumerate(points):
        if ti == t:
            return vi
        if i + 1 < len(points) and ti < t < points[i + 1][0]:
            tn, vn = points[i + 1]
            return vi + (vn - vi) * (t - ti) / (tn - ti)
    return points[-1][1]


class SigPlay:
    def __init__(self, signals):
        self.signals = signals
        self.clear()

    def clear(self):
        self.number, self.points, self.duration, self.value = 0, None, 0, 0.0
        self.played, self.stamp, self.updated, self.end = 0, 0, 0, False

    def step(self, c, play, number, reset, period):
        if not reset and number != self.number:
            self.number = number
            self.points = self.signals.get(number)
            self.duration = self.points[-1][0] if self.points else 0
        if self.stamp == 0:
            self.stamp = c
        if reset:
            self.clear()
        else:
            e = elapsed(c, self.stamp)
            if play and not self.end and self.points and e:
                self.played += e
                if self.played >= self.duration and self.updated:
                    self.end, self.played = True, self.duration
                    self.value, self.updated = signal_value(self.points, self.duration), c
                elif not self.updated or elapsed(c, self.updated) >= period:
                    self.value, self.updated = signal_value(self.points, self.played), c
            self.stamp = c
        return self.end, self.value, self.played


class SigGen:
    stamp, acc, k, pulse, started = 0, 0, 0, False, False

    def step(self, c, run, period, n):
        if run:
            if not self.started:
                self.stamp, self.started = c, True
            self.acc += elapsed(c, self.stamp)
            self.stamp = c
            if self.acc >= period:
                self.pulse, self.acc = not self.pulse, 0
                self.k = self.k + 1 if self.k < n else 0
        else:
            self.pulse, self.acc, self.k, self.started = False, 0, 0, False
        sine = 0.0 if n == 0 else math.sin(f32(2.0 * f32(math.pi) * self.k / n))
        return self.pulse, self.k, self.k == 0, sine


def same(want, got):
    if isinstance(want, bool):
        return bool(int(got)) == want
    if isinstance(want, int):
        return int(got) == want
    g = float(got)
    if math.isinf(want) or math.isinf(g):
        return want == g
    return abs(g - want) <= 1e-3 * max(1.0, abs(want))


def main():
    rows = list(csv.DictReader(open(sys.argv[1], newline="")))
    head = rows[0]
    arr = lambda name: [float(v) for v in head[name].split()]
    xs, ys, sx, sy, sz = arr("xs"), arr("ys"), arr("sx"), arr("sy"), arr("sz")
    signals = {n: [(int(t), float(v)) for t, v in (p.split(":") for p in head["sig%d" % n].split())] for n in (1, 2)}
    models = {
        "avg": (Average(True), ("run", "x", "n")),
        "lavg": (Average(False), ("run", "lx", "n")),
        "hq": (Hyster(), ("x", "y", "a")),
        "hacc": (HysterAcc(), ("x", "a", "b")),
        "lim": (LimAlarm(), ("y", "x", "c", "a")),
        "integ": (Integral(), ("run", "rst", "x", "y", "cyc")),
        "deriv": (Derivate(), ("run", "x", "cyc")),
        "ramp": (Ramp(), ("x", "a", "b", "base", "rst")),
        "sig": (SigPlay(signals), ("run", "signo", "rst", "upd")),
        "gen": (SigGen(), ("run", "cyc", "n")),
    }
    outputs = {"avg": ("avg",), "lavg": ("lavg",), "hq": ("hq",), "hacc": ("hacc",), "lim": ("lh", "la", "ll"),
               "integ": ("nr", "integ"), "deriv": ("deriv",), "ramp": ("ramp",),
               "sig": ("send", "sval", "splayed"), "gen": ("gp", "gk", "gz", "gs")}
    kinds = {"run": bool, "rst": bool, "n": int, "cyc": int, "base": int, "signo": int, "upd": int}
    for row in rows:
        c = int(row["tick"])
        ins = {k: float(row[k]) for k in ("x", "y", "lx", "a", "b", "c")}
        ins.update({k: (bool(int(row[k])) if t is bool else int(row[k])) for k, t in kinds.items()})
        for name, (model, pins) in models.items():
            want = model.step(c, *(ins[p] for p in pins))
            want = want if isinstance(want, tuple) else (want,)
            for col, w in zip(outputs[name], want):
                if not same(w, row[col]):
                    print("%s: cycle %d: %s is %s, the model gives %r" % (name, c, col, row[col], w))
                    return 1
        checks = (("curve", (row["cy"], row["cin"], row["cerr"]), curvelin(xs, ys, ins["x"])),
                  ("surface", (row["szo"], row["sin"], row["serr"]), surflin(sx, sy, sz, ins["x"], ins["y"])))
        for col, got, want in checks:
            if not (same(want[0], got[0]) and same(want[1], got[1]) and same(want[2], got[2])):
                print("%s: cycle %d: %r, the model gives %r" % (col, c, got, want))
                return 1
    print("%d cycles agree" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
