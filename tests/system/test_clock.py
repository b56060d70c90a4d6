"""The controller's calendar against Python's: seconds since 1970 both ways, day of week, leap
years, time-zone and daylight-saving conversions both ways, and the one-second steps of the UTC
and local clocks. The firmware answers through the clockcalc test tool (env CLOCKCALC)."""

import calendar
import datetime as dt
import os
import subprocess
import unittest

CLOCKCALC = os.environ.get("CLOCKCALC")
U32 = 2 ** 32
UTC_LAST_YEAR = 2036   # UTC records beyond it are refused
LOCAL_LAST_YEAR = 2099

ANCHORS = [
    dt.datetime(1970, 1, 1, 0, 0, 0),
    dt.datetime(1970, 12, 31, 23, 59, 59),
    dt.datetime(1972, 2, 29, 12, 0, 0),
    dt.datetime(1996, 2, 29, 23, 59, 59),
    dt.datetime(1999, 12, 31, 23, 59, 59),
    dt.datetime(2000, 1, 1, 0, 0, 0),
    dt.datetime(2000, 2, 29, 0, 0, 0),
    dt.datetime(2000, 3, 1, 0, 0, 0),
    dt.datetime(2001, 3, 1, 0, 0, 0),
    dt.datetime(2024, 2, 29, 23, 59, 59),
    dt.datetime(2036, 12, 31, 23, 59, 59),
    dt.datetime(2037, 1, 1, 0, 0, 0),
    dt.datetime(2038, 1, 19, 3, 14, 7),
    dt.datetime(2099, 12, 31, 23, 59, 59),
    dt.datetime(2100, 2, 28, 23, 59, 59),
    dt.datetime(2100, 3, 1, 0, 0, 0),
]


def month_ends(years):
    """First and last second of every month of the given years."""
    for y in years:
        for m in range(1, 13):
            last = calendar.monthrange(y, m)[1]
            yield dt.datetime(y, m, 1, 0, 0, 0)
            yield dt.datetime(y, m, last, 23, 59, 59)


DATES = ANCHORS + list(month_ends([1970, 1996, 2000, 2023, 2024, 2036, 2099]))

# Days on which daylight saving starts or ends in Europe and North America, around the switch.
DST_DAYS = [
    dt.datetime(2024, 3, 31, 1, 30, 0), dt.datetime(2024, 3, 31, 2, 30, 0),
    dt.datetime(2024, 10, 27, 2, 30, 0), dt.datetime(2024, 3, 10, 2, 30, 0),
    dt.datetime(2024, 11, 3, 1, 30, 0), dt.datetime(2023, 3, 26, 0, 59, 59),
]
ZONE_TIMES = DST_DAYS + [
    dt.datetime(2023, 1, 1, 0, 5, 7),
    dt.datetime(2023, 12, 31, 23, 55, 0),
    dt.datetime(2023, 2, 28, 23, 30, 0),
    dt.datetime(2023, 3, 1, 0, 30, 0),
    dt.datetime(2024, 2, 28, 23, 30, 0),
    dt.datetime(2024, 2, 29, 0, 30, 0),
    dt.datetime(2024, 3, 1, 0, 30, 0),
    dt.datetime(2000, 2, 29, 12, 0, 0),
    dt.datetime(2024, 6, 30, 13, 59, 58),
    dt.datetime(2099, 1, 1, 9, 0, 0),
]
OFFSETS = [-840, -720, -570, -300, -60, 0, 60, 330, 345, 600, 840]


def fields(d):
    return f"{d.year} {d.month} {d.day} {d.hour} {d.minute} {d.second}"


def sunday_first(d):
    return d.isoweekday() % 7


class ClockCalendarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CLOCKCALC:
            raise unittest.SkipTest("CLOCKCALC is not set (ctest sets it)")

    def ask(self, lines):
        """One answer per question, all asked of one clockcalc run."""
        res = subprocess.run([CLOCKCALC], input="\n".join(lines) + "\n", capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        answers = res.stdout.splitlines()
        self.assertEqual(len(answers), len(lines), res.stdout)
        self.assertNotIn("error", answers)
        return answers

    def test_seconds_since_1970(self):
        dates = [d for d in DATES if calendar.timegm(d.timetuple()) < U32]
        answers = self.ask([f"utcget {fields(d)}" for d in dates])
        for d, got in zip(dates, answers):
            with self.subTest(d=d):
                self.assertEqual(int(got), calendar.timegm(d.timetuple()))

    def test_seconds_to_date_up_to_2036(self):
        questions, expected = [], []
        for d in DATES:
            s = calendar.timegm(d.timetuple())
            if s >= U32:
                continue
            # Whole seconds of the milliseconds move into the seconds.
            for sec, ms in ((s, 0), (s - 2, 2999)):
                if sec < 0:
                    continue
                questions.append(f"utcset {sec} {ms}")
                norm = f"{sec + ms // 1000} {ms % 1000}"
                if d.year <= UTC_LAST_YEAR:
                    expected.append(f"ok {fields(d)} {norm}")
                else:
                    expected.append(f"refused {norm}")
        for q, got, want in zip(questions, self.ask(questions), expected):
            with self.subTest(q=q):
                self.assertEqual(got, want)

    def test_day_of_week(self):
        day, end = dt.date(1900, 1, 1), dt.date(2099, 12, 31)
        dates = [end, dt.date(2000, 2, 29), dt.date(1970, 1, 1)]
        while day < end:
            dates.append(day)
            day += dt.timedelta(days=97)  # walks through every weekday and month
        answers = self.ask([f"dow {d.year} {d.month} {d.day}" for d in dates])
        for d, got in zip(dates, answers):
            with self.subTest(d=d):
                self.assertEqual(int(got), sunday_first(d))

    def test_leap_years(self):
        years = list(range(1896, 2105)) + [2400, 1600, 1700]
        answers = self.ask([f"leap {y}" for y in years])
        for y, got in zip(years, answers):
            with self.subTest(year=y):
                self.assertEqual(int(got), int(calendar.isleap(y)))

    def test_local_to_utc_and_back(self):
        questions, expected = [], []
        for d in ZONE_TIMES:
            for off in OFFSETS:
                for dst in (0, 1):
                    shift = dt.timedelta(minutes=off + 60 * dst)
                    questions.append(f"sync {off} {dst} {fields(d)}")
                    expected.append(fields(d - shift))
                    local = d + shift
                    questions.append(f"local {off} {dst} {fields(d)}")
                    expected.append(f"{fields(local)} {sunday_first(local) + 1}")
        for q, got, want in zip(questions, self.ask(questions), expected):
            with self.subTest(q=q):
                self.assertEqual(got, want)

    def test_utc_clock_steps_by_the_gregorian_calendar(self):
        dates = [d for d in DATES if d.second == 59] + [dt.datetime(2100, 2, 28, 23, 59, 59)]
        answers = self.ask([f"utcstep {fields(d)}" for d in dates])
        for d, got in zip(dates, answers):
            with self.subTest(d=d):
                self.assertEqual(got, fields(d + dt.timedelta(seconds=1)))

    def test_local_clock_steps_with_every_fourth_year_a_leap_year(self):
        dates = [d for d in DATES if d.second == 59 and d.year <= LOCAL_LAST_YEAR]
        questions = [f"rtcstep {fields(d)}" for d in dates]
        expected = []
        for d in dates:
            n = d + dt.timedelta(seconds=1)
            # Past 2099 the record is invalid: no day of week, the one set (0) stays.
            dow = sunday_first(n) + 1 if n.year <= LOCAL_LAST_YEAR else 0
            expected.append(f"{fields(n)} {dow}")
        # 1900 is no Gregorian leap year, but the local clock gives it a 29 February.
        questions += ["rtcstep 1900 2 28 23 59 59", "rtcstep 1900 2 29 23 59 59", "rtcstep 2100 1 1 0 0 0"]
        expected += ["1900 2 29 0 0 0 5", "1900 3 1 0 0 0 5", "refused"]
        for q, got, want in zip(questions, self.ask(questions), expected):
            with self.subTest(q=q):
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
