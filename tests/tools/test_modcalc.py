"""The controller's solar-position and petroleum flow-correction modules against computations
written here from the published procedures: the PSA solar-position algorithm (Plataforma Solar de
Almeria, 2001) and an ephemeris (python3-ephem) for the sun's true place; API MPMS Chapter 11.1
(2004) for the volume correction factors. The firmware answers through the modcalc test tool
(PLC_TEST_TOOLS)."""

import datetime
import math
import os
import random
import shlex
import subprocess
import unittest

try:
    import ephem
except ImportError:     # named by scripts/test.sh's check; the ephemeris test says so too
    ephem = None

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", ""), "modcalc")
# A cross build's tool runs under the emulator this names (empty: run it directly).
EMULATOR = shlex.split(os.environ.get("PLC_TEST_TOOL_EMULATOR", ""))


def ask(lines):
    res = subprocess.run([*EMULATOR, TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=60, check=True)
    out = res.stdout.splitlines()
    assert len(out) == len(lines), res.stdout
    return [[float(x) for x in line.split()] for line in out]


# ---------------------------------------------------------------------------------------------
# PSA solar position, from the published algorithm. The Julian date comes from Python's calendar
# rather than the algorithm's integer formula, so the two readings of the date are independent.

def psa(when, lon, lat):
    """(zenith, azimuth) in degrees for a UT datetime and a place (east and north positive)."""
    hours = when.hour + (when.minute + when.second / 60.0) / 60.0
    jd_midnight = when.date().toordinal() + 1721424.5
    n = jd_midnight + hours / 24.0 - 2451545.0
    omega = 2.1429 - 0.0010394594 * n
    mean_lon = 4.8950630 + 0.017202791698 * n
    mean_anom = 6.2400600 + 0.0172019699 * n
    ecl_lon = (mean_lon + 0.03341607 * math.sin(mean_anom) + 0.00034894 * math.sin(2 * mean_anom)
               - 0.0001134 - 0.0000203 * math.sin(omega))
    obliquity = 0.4090928 - 6.2140e-9 * n + 0.0000396 * math.cos(omega)
    ra = math.atan2(math.cos(obliquity) * math.sin(ecl_lon), math.cos(ecl_lon)) % (2 * math.pi)
    dec = math.asin(math.sin(obliquity) * math.sin(ecl_lon))
    gmst = 6.6974243242 + 0.0657098283 * n + hours
    ha = math.radians(gmst * 15 + lon) - ra
    phi = math.radians(lat)
    zen = math.acos(math.cos(phi) * math.cos(ha) * math.cos(dec) + math.sin(dec) * math.sin(phi))
    az = math.atan2(-math.sin(ha), math.tan(dec) * math.cos(phi) - math.sin(phi) * math.cos(ha))
    az %= 2 * math.pi
    zen += 6371.01 / 149597890.0 * math.sin(zen)
    return math.degrees(zen), math.degrees(az)


def separation(z1, a1, z2, a2):
    """Angle in degrees between two sky directions given as zenith and azimuth."""
    z1, a1, z2, a2 = map(math.radians, (z1, a1, z2, a2))
    c = math.cos(z1) * math.cos(z2) + math.sin(z1) * math.sin(z2) * math.cos(a1 - a2)
    return math.degrees(math.acos(max(-1.0, min(1.0, c))))


def sun_question(cmd, when, lon, lat):
    return "%s %d %d %d %d %d %d %.10f %.10f" % (cmd, when.year, when.month, when.day, when.hour,
                                                 when.minute, when.second, lon, lat)


@unittest.skipUnless(os.path.exists(TOOL), "modcalc is not built (ctest sets PLC_TEST_TOOLS)")
class SolarPosition(unittest.TestCase):
    def test_reference_instant_j2000(self):
        # 2000-01-01 12:00 UT is J2000.0 itself: the series start at n = 0.
        when = datetime.datetime(2000, 1, 1, 12, 0, 0)
        (z, a), = ask([sun_question("sunpos", when, 0, 0)])
        rz, ra = psa(when, 0, 0)
        self.assertAlmostEqual(z, rz, places=9)
        self.assertAlmostEqual(a, ra, places=9)
        # At n = 0 the declination is the ecliptic's, about -23 degrees, so from the equator at
        # Greenwich noon the sun stands about 23 degrees from the zenith, due south.
        self.assertAlmostEqual(z, 23.0, delta=0.2)
        self.assertAlmostEqual(a, 178.0, delta=1.0)

    def test_many_instants_and_places_follow_the_algorithm(self):
        rnd = random.Random(2001)
        cases = []
        for _ in range(300):
            when = datetime.datetime(1990, 1, 1) + datetime.timedelta(
                seconds=rnd.randrange(40 * 365 * 86400))
            cases.append((when, rnd.uniform(-180, 180), rnd.uniform(-89.9, 89.9)))
        got = ask([sun_question("sunpos", w, lon, lat) for w, lon, lat in cases])
        night = 0
        for (when, lon, lat), (z, a) in zip(cases, got):
            rz, ra = psa(when, lon, lat)
            self.assertAlmostEqual(z, rz, delta=1e-9, msg=str(when))
            self.assertAlmostEqual(a, ra, delta=1e-9, msg=str(when))
            self.assertTrue(0 <= a < 360)
            night += z > 90
        self.assertGreater(night, 50)     # night instants are not clipped

    def test_ladder_instruction_narrows_to_real(self):
        rnd = random.Random(17)
        cases = [(datetime.datetime(2012, rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23),
                                    rnd.randint(0, 59), rnd.randint(0, 59)),
                  rnd.uniform(-180, 180), rnd.uniform(-80, 80)) for _ in range(40)]
        got = ask([sun_question("sunposins", w, lon, lat) for w, lon, lat in cases])
        for (when, lon, lat), (z, a) in zip(cases, got):
            # The place is REAL on the way in, the angles REAL on the way out.
            import struct
            flon = struct.unpack("<f", struct.pack("<f", lon))[0]
            flat = struct.unpack("<f", struct.pack("<f", lat))[0]
            rz, ra = psa(when, flon, flat)
            self.assertAlmostEqual(z, rz, delta=1e-4)
            self.assertAlmostEqual(a, ra, delta=1e-4)

    @unittest.skipIf(ephem is None, "python3-ephem is missing (scripts/deps.sh installs it)")
    def test_sunrise_noon_and_sunset_against_an_ephemeris(self):
        # Almeria (the algorithm's home) and Oslo, at solstices and an equinox.
        places = [("Almeria", -2.3580, 37.0947), ("Oslo", 10.7522, 59.9139)]
        days = [datetime.date(2004, 6, 21), datetime.date(2008, 3, 20), datetime.date(2012, 12, 21)]
        questions, expected = [], []
        for name, lon, lat in places:
            for day in days:
                obs = ephem.Observer()
                obs.lon, obs.lat = str(lon), str(lat)
                obs.elevation = 0
                obs.pressure = 0        # no refraction: the algorithm gives the true place
                obs.date = ephem.Date(day)
                sun = ephem.Sun()
                instants = [obs.next_rising(sun, use_center=True), obs.next_transit(sun),
                            obs.next_setting(sun, use_center=True)]
                for label, t in zip(("rise", "noon", "set"), instants):
                    dt = ephem.Date(t).datetime()
                    dt = (dt + datetime.timedelta(microseconds=500000)).replace(microsecond=0)
                    obs.date = ephem.Date(dt)
                    sun.compute(obs)
                    zen = 90.0 - math.degrees(sun.alt)
                    az = math.degrees(sun.az)
                    questions.append(sun_question("sunpos", dt, lon, lat))
                    expected.append(("%s %s %s" % (name, day, label), zen, az))
        got = ask(questions)
        for (label, zen, az), (z, a) in zip(expected, got):
            self.assertAlmostEqual(z, zen, delta=0.01, msg=label)
            self.assertLess(separation(z, a, zen, az), 0.01, msg=label)
            if "noon" in label:
                self.assertAlmostEqual(a, 180.0, delta=0.5, msg=label)
            else:
                self.assertAlmostEqual(z, 90.0, delta=0.02, msg=label)


# ---------------------------------------------------------------------------------------------
# API MPMS 11.1 (2004), written from the standard's procedure.

# ITS-90 to IPTS-68: t90 - t68 = tau * sum(a_i tau^(i-1)), tau = t90 / 630 (deg C).
A_ITS90 = (-0.148759, -0.267408, 1.080760, 1.269056, -4.089591, -1.871251, 7.438081, -3.536296)
T60_68 = 60.0068749         # the 60 deg F base on the IPTS-68 scale
DELTA60 = 0.01374979547     # base-temperature shift
COMMODITIES = {             # K0, K1, K2
    "crude": (341.0957, 0.0, 0.0),
    "fuel oils": (103.8720, 0.2701, 0.0),
    "jet fuels": (330.3010, 0.0, 0.0),
    "transition": (1489.0670, 0.0, -0.00186840),
    "gasolines": (192.4571, 0.2438, 0.0),
    "lubricating": (0.0, 0.34878, 0.0),
}


def ipts68_c(t90_c):
    tau = t90_c / 630.0
    return t90_c - tau * sum(a * tau ** i for i, a in enumerate(A_ITS90))


def correction(t_f, p, rho60, k0, k1, k2):
    """(alpha60, CTL, Fp, CPL, CTPL, rho*) as the standard computes them."""
    t = ipts68_c((t_f - 32) / 1.8) * 1.8 + 32
    a = DELTA60 / 2 * (k0 / rho60 ** 2 + k1 / rho60 + k2)
    b = 0.0 if 2 * k0 + k1 * rho60 == 0 else (2 * k0 + k1 * rho60) / (k0 + k1 * rho60 + k2 * rho60 ** 2)
    rho_s = rho60 * (1 + (math.exp(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b))
    alpha = k0 / rho_s ** 2 + k1 / rho_s + k2
    dt = t - T60_68
    ctl = math.exp(-alpha * dt * (1 + 0.8 * alpha * (dt + DELTA60)))
    fp = math.exp(-1.9947 + 0.00013427 * t + (793920 + 2326 * t) / rho_s ** 2)
    cpl = 1 / (1 - 1e-5 * fp * p)
    return alpha, ctl, fp, cpl, ctl * cpl, rho_s


def base_density(rho_obs, t_f, p, k):
    """The base density whose CTPL gives the observed density, by bisection."""
    def f(rho):
        c = correction(t_f, p, min(max(rho, 610.6), 1163.5), *k)
        return rho * c[4] - rho_obs
    lo, hi = 300.0, 1600.0
    for _ in range(200):
        mid = (lo + hi) / 2
        if (f(lo) < 0) == (f(mid) < 0):
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


def close(a, b, rel):
    return abs(a - b) <= rel * max(1.0, abs(b))


@unittest.skipUnless(os.path.exists(TOOL), "modcalc is not built (ctest sets PLC_TEST_TOOLS)")
class FlowCorrection(unittest.TestCase):
    def test_its90_shift(self):
        got = ask(["its90 %r" % c for c in (0.0, 100.0, -40.0, 150.0)])
        for c, (c68, f68) in zip((0.0, 100.0, -40.0, 150.0), got):
            self.assertAlmostEqual(c68, ipts68_c(c), delta=1e-12)
            self.assertAlmostEqual(f68, ipts68_c(c) * 1.8 + 32, delta=1e-12)
        # The published difference t90 - t68 at 100 deg C is -0.026 K.
        self.assertAlmostEqual(got[1][0] - 100.0, 0.026, delta=0.0005)

    def test_ctl_cpl_ctpl_for_crude_and_products(self):
        cases = []
        for name, rho in (("crude", 610.6), ("crude", 875.0), ("crude", 1163.5), ("fuel oils", 900.0),
                          ("jet fuels", 800.0), ("transition", 780.0), ("gasolines", 700.0),
                          ("lubricating", 880.0)):
            for t in (-58.0, 0.0, 60.0, 100.0, 212.0, 302.0):
                for p in (0.0, 150.0, 1500.0):
                    cases.append((name, t, p, rho))
        got = ask(["flow1 %r %r %r 1000 %r %r %r" % ((t, p, rho) + COMMODITIES[n])
                   for n, t, p, rho in cases])
        for (name, t, p, rho), out in zip(cases, got):
            result, ctl, fp, cpl, ctpl, rho_tp, qty, alpha = out
            ralpha, rctl, rfp, rcpl, rctpl, _ = correction(t, p, rho, *COMMODITIES[name])
            label = "%s %s F %s psig %s" % (name, t, p, rho)
            self.assertEqual(result, 1, label)
            for a, b in ((ctl, rctl), (fp, rfp), (cpl, rcpl), (ctpl, rctpl), (alpha, ralpha),
                         (rho_tp, rho * rctpl)):
                self.assertTrue(close(a, b, 1e-12), "%s: %r != %r" % (label, a, b))
            # The quantity is corrected by CTPL rounded to REAL precision first.
            import struct
            f = struct.unpack("<f", struct.pack("<f", rctpl))[0]
            self.assertEqual(qty, 1000 * f, label)
            if t == 60.0:
                self.assertAlmostEqual(ctl, 1.0, delta=1e-5)
            if p == 0.0:
                self.assertEqual(cpl, 1.0)

    def test_expansion_coefficient_given(self):
        got = ask(["flow1a 150 300 850 1000 0.0005"])[0]
        ralpha, rctl, rfp, rcpl, rctpl, _ = correction(150.0, 300.0, 850.0, 0.0, 0.0, 0.0005)
        self.assertEqual(got[0], 1)
        self.assertTrue(close(got[1], rctl, 1e-12))
        self.assertTrue(close(got[4], rctpl, 1e-12))
        self.assertAlmostEqual(got[7], 0.0005, delta=1e-15)

    def test_out_of_range_inputs_write_nothing(self):
        got = ask(["flow1 302.1 0 850 1000 341.0957 0 0", "flow1 100 -1 850 1000 341.0957 0 0",
                   "flow1 100 1500.5 850 1000 341.0957 0 0"])
        for out in got:
            self.assertEqual(out[0], 0)

    def test_observed_density_to_base_density(self):
        cases = [
            # density, deg F, psig, Pe, K0, K1, K2, volume, hydrometer
            (875.0, 100.0, 0.0, 0.0) + COMMODITIES["crude"] + (1000.0, 0.0),
            (700.0, 30.0, 250.0, 0.0) + COMMODITIES["gasolines"] + (500.0, 0.0),
            (980.0, 250.0, 1200.0, 50.0) + COMMODITIES["fuel oils"] + (2.0, 0.0),
            (600.0, 60.0, 0.0, 0.0) + COMMODITIES["crude"] + (1.0, 0.0),   # alpha at 610.6
            (1180.0, 80.0, 10.0, 0.0) + COMMODITIES["crude"] + (1.0, 0.0),  # alpha at 1163.5
        ]
        lines = ["flow6 9 9 10 " + " ".join(repr(x) for x in c + (0.0,)) for c in cases]
        got = ask(lines)
        for c, out in zip(cases, got):
            rho_obs, t, p, pe, k0, k1, k2, volume, _ = c
            k = (k0, k1, k2)
            rho60 = base_density(rho_obs, t, p - pe, k)
            ralpha, rctl, rfp, rcpl, rctpl, _ = correction(t, p - pe, min(max(rho60, 610.6), 1163.5), *k)
            result, b_rho, alpha, ctl, fp, cpl, ctpl, b_volume, step = out
            self.assertEqual(result, 1, c)
            self.assertTrue(close(b_rho, rho60, 1e-9), "%r: %r != %r" % (c, b_rho, rho60))
            for a, b in ((alpha, ralpha), (ctl, rctl), (fp, rfp), (cpl, rcpl), (ctpl, rctpl)):
                self.assertTrue(close(a, b, 1e-9), "%r: %r != %r" % (c, a, b))
            self.assertTrue(close(b_volume, volume * rctpl, 1e-9))
            self.assertLess(step, 1e-6)
            self.assertTrue(close(b_rho * ctpl, rho_obs, 1e-12))

    def test_observed_density_commodity_groups_metric_units_and_limits(self):
        # The first selection's low byte names a group of the standard; 7 picks the refined
        # product the density falls in. The second's low byte 0 takes deg C and kPa from the
        # two values after the ten.
        base = [840.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 100.0, 0.0, 0.0]
        got = ask(["flow6 1 1 10 " + " ".join(repr(x) for x in [840.0, 95.0, 20.0] + base[3:]),
                   "flow6 7 1 10 " + " ".join(repr(x) for x in [840.0, 95.0, 20.0] + base[3:]),
                   "flow6 7 0 12 " + " ".join(repr(x) for x in base + [35.0, 137.89514]),
                   "flow6 0 1 11 " + " ".join(repr(x) for x in [840.0, 95.0, 20.0] + base[3:] + [0.0006]),
                   "flow6 1 1 10 " + " ".join(repr(x) for x in [470.4, 95.0, 20.0] + base[3:]),
                   "flow6 1 1 10 " + " ".join(repr(x) for x in [840.0, 302.5, 20.0] + base[3:]),
                   "flow6 1 0 12 " + " ".join(repr(x) for x in base + [35.0, -1.0])])
        crude, refined, metric, alpha, low, hot, vacuum = got
        self.assertTrue(close(crude[1], base_density(840.0, 95.0, 20.0, COMMODITIES["crude"]), 1e-9))
        self.assertTrue(close(refined[1], base_density(840.0, 95.0, 20.0, COMMODITIES["fuel oils"]), 1e-9))
        # 35 deg C is 95 deg F, 137.89514 kPa is 20 psi.
        self.assertTrue(close(metric[1], refined[1], 1e-7))
        self.assertTrue(close(alpha[1], base_density(840.0, 95.0, 20.0, (0.0, 0.0, 0.0006)), 1e-9))
        self.assertAlmostEqual(alpha[2], 0.0006, delta=1e-15)
        for out in (low, hot, vacuum):
            self.assertEqual(out[0], 0)
            self.assertEqual(out[1:], [0.0] * 8)


if __name__ == "__main__":
    unittest.main()
