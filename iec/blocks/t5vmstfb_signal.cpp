// The standard signal-processing blocks: moving averages, hysteresis, the limit alarm,
// integration and differentiation over time, the rate limiter, interpolation on a curve and a
// surface, the player of the signals compiled into the application and the test-signal
// generator.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/vm/t5vmcode.h"

using t5fb::Now;
using t5fb::Pins;
using t5fb::Protocol;

namespace {

constexpr uint32_t WINDOW = 128;

template <class Sample>
struct Average {
    double sum;
    Sample last;
    Sample samples[WINDOW];
    uint32_t index;
    uint32_t n;
    uint32_t held;
};
static_assert(sizeof(Average<float>) == 536 && offsetof(Average<float>, samples) == 12 &&
              offsetof(Average<float>, index) == 524);
static_assert(sizeof(Average<double>) == 1056 && offsetof(Average<double>, samples) == 16 &&
              offsetof(Average<double>, index) == 1040);

template <class Sample, Sample (Pins::*In)(unsigned) const, void (Pins::*Out)(unsigned, Sample) const>
int32_t AverageBlock(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, uint32_t id)
{
    auto* a = static_cast<Average<Sample>*>(inst);
    if (cmd == T5FBCMD_INITINSTANCE) {
        a->n = WINDOW;
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, id, sizeof *a, false);
    Pins p(db, args);
    if (!p.Bool(0)) {
        // A negative window length becomes 0 and one above 128 becomes 128. With a window of 0 the
        // output stays 0 while running.
        a->n = static_cast<uint32_t>(std::clamp<int32_t>(p.Dint(2), 0, WINDOW));
        a->sum = 0, a->index = 0, a->held = 0, a->last = 0;
    } else {
        // The window as it was taken, bounded again: the instance survives hot starts.
        const uint32_t n = std::min(a->n, WINDOW);
        if (n == 0) {
            a->last = 0;
        } else {
            // An index at or past the window restarts at slot 0, so the ring is never addressed
            // beyond n.
            const uint32_t i = a->index < n ? a->index : 0;
            // Once the window is full, the oldest sample leaves the sum before the new one takes
            // its slot. Example: n = 3 and inputs 3, 6, 9, 12 give a sum of 18, then 27 after 3 is
            // replaced by 12, so the output is 9.
            if (a->held >= n)
                a->sum -= a->samples[i];
            const Sample x = (p.*In)(1);
            a->samples[i] = x;
            a->sum += x;
            if (a->held < n)
                ++a->held;
            a->index = i + 1 == n ? 0 : i + 1;
            // The sum is divided by held rather than n, so until the window fills the output is
            // the mean of the samples taken so far: 3, then 4.5, then 6 in the example above.
            a->last = static_cast<Sample>(a->sum / a->held);
        }
    }
    (p.*Out)(3, a->last);
    return 0;
}

}  // namespace

int32_t T5stfb_AVERAGE(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return AverageBlock<float, &Pins::Real, &Pins::SetReal>(cmd, db, inst, args, 17);
}

int32_t T5stfb_AVERAGEL(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return AverageBlock<double, &Pins::Lreal, &Pins::SetLreal>(cmd, db, inst, args, 43);
}

// Pin 0 is compared with pin 1 and a margin of pin 2. The output turns TRUE only when pin 0 rises
// above pin 1 plus the margin, and FALSE only when it falls below pin 1 minus the margin. Between
// the two it holds. Example: with 10 and 1, it rises above 11 and drops below 9.
int32_t T5stfb_HYSTER(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 16, 1, false);
    auto* q = static_cast<uint8_t*>(inst);
    Pins p(db, args);
    const float x1 = p.Real(0), x2 = p.Real(1), eps = p.Real(2);
    if (*q && x2 - eps > x1)
        *q = 0;
    else if (!*q && x2 + eps < x1)
        *q = 1;
    p.SetBool(3, *q);
    return 0;
}

namespace {
// The output stays where it is until the input leaves the band, or until the deviation kept up
// over time exceeds band times pin 2.
struct HysterAcc {
    double accumulated;
    float out;
    uint32_t stamp;
    uint8_t initialised;
};
static_assert(sizeof(HysterAcc) == 24 && offsetof(HysterAcc, stamp) == 12 && offsetof(HysterAcc, initialised) == 16);
}  // namespace

int32_t T5stfb_HYSTERACC(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 54, sizeof(HysterAcc), false);
    auto* h = static_cast<HysterAcc*>(inst);
    Pins p(db, args);
    const uint32_t now = Now(db);
    const float x = p.Real(0), band = p.Real(1);
    if (!h->initialised) {
        // The first call copies the input and starts the clock at 511, so the next call measures a
        // real interval.
        h->out = x, h->accumulated = 0, h->initialised = 1;
    } else {
        const double dev = std::fabs(static_cast<double>(x) - h->out);
        if (dev > band) {
            h->out = x, h->accumulated = 0;
        } else {
            // The deviation is accumulated in units per second. Example: a deviation of 0.5 held
            // for 2000 ms adds 1.0. With a band of 1 and pin 2 at 3, the output follows after
            // about 6 s.
            h->accumulated += T5_Elapsed(now, h->stamp) * dev / 1000.0;
            if (h->accumulated > static_cast<double>(band) * p.Real(2))
                h->out = x, h->accumulated = 0;
        }
    }
    h->stamp = now;
    p.SetReal(3, h->out);
    return 0;
}

// The pins are high limit, input, low limit and hysteresis. The outputs are high alarm, either
// alarm and low alarm.
int32_t T5stfb_LIM_ALRM(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 18, 2, false);
    auto* s = static_cast<uint8_t*>(inst);  // high, low
    Pins p(db, args);
    const float high = p.Real(0), x = p.Real(1), low = p.Real(2), eps = p.Real(3);
    // The state byte flips in both directions. When clear, it sets as x passes the high limit;
    // when set, it clears only once x is below the limit by more than the hysteresis. The low
    // alarm at 525 mirrors this around the low limit.
    if (s[0] ? x < high - eps : x > high)
        s[0] = !s[0];
    if (s[1] ? x > low + eps : x < low)
        s[1] = !s[1];
    p.SetBool(4, s[0]);
    p.SetBool(5, s[0] || s[1]);
    p.SetBool(6, s[1]);
    return 0;
}

namespace {
struct Integral {
    uint32_t stamp;
    float value;
};
static_assert(sizeof(Integral) == 8);
}  // namespace

// The pins are run, reset, input, initial value and minimum interval; the outputs are "not in
// reset" and the integral. The input is multiplied by elapsed milliseconds, and only once more
// time than pin 4 has passed. Example: input 0.5, pin 4 at 100 and calls every 60 ms. The call at
// 120 ms adds 60 and restarts the interval.
int32_t T5stfb_INTEGRAL(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* s = static_cast<Integral*>(inst);
    // The clock is moved to now on a hot restart, so the time the application was stopped is never
    // integrated.
    if (cmd == T5FBCMD_HOTRESTART) {
        s->stamp = Now(db);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 20, sizeof *s, false);
    Pins p(db, args);
    const uint32_t now = Now(db);
    if (s->stamp == 0)
        s->stamp = now;
    const bool reset = p.Bool(1);
    if (reset) {
        s->value = p.Real(3), s->stamp = now;
    } else if (p.Bool(0)) {
        const uint32_t e = T5_Elapsed(now, s->stamp);
        if (e > p.Time(4)) {
            s->stamp = now;
            s->value += static_cast<float>(e) * p.Real(2);
        }
    } else {
        // While not running, the stamp follows the clock, so resuming does not integrate the
        // pause.
        s->stamp = now;
    }
    p.SetBool(5, !reset);
    p.SetReal(6, s->value);
    return 0;
}

namespace {
// x1 is the latest accepted sample and x2 and x3 are older ones. out holds the last computed
// derivative between updates.
struct Derivate {
    uint32_t stamp;
    float x1, x2, x3;
    float out;
};
static_assert(sizeof(Derivate) == 20);
constexpr uint32_t NO_SAMPLE = 0xFFFFFFFF;
}  // namespace

int32_t T5stfb_DERIVATE(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* d = static_cast<Derivate*>(inst);
    if (cmd == T5FBCMD_INITINSTANCE) {
        // NO_SAMPLE marks an instance that has seen no input yet. A hot restart keeps that mark
        // and only moves a real stamp to now.
        d->stamp = NO_SAMPLE;
        return 0;
    }
    if (cmd == T5FBCMD_HOTRESTART) {
        if (d->stamp != NO_SAMPLE)
            d->stamp = Now(db);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 15, sizeof *d, false);
    Pins p(db, args);
    const uint32_t now = Now(db);
    const float x = p.Real(1);
    if (d->stamp == NO_SAMPLE)
        d->stamp = now, d->x1 = d->x2 = d->x3 = x;
    const uint32_t e = T5_Elapsed(now, d->stamp);
    // A derivative is computed only while pin 0 is TRUE and more time than pin 2 has passed.
    // Otherwise out holds and the history does not shift.
    if (p.Bool(0) && e != 0 && e > p.Time(2)) {
        // The formula gives the slope per millisecond. Example: samples 0, 1 and 2 followed by x =
        // 3 give (3·3 + 2 − 1) / (10·e) = 1/e, which is one unit per interval.
        d->out = (3 * (x - d->x3) + d->x1 - d->x2) / (10.0f * static_cast<float>(e));
        d->x3 = d->x2, d->x2 = d->x1, d->x1 = x;
        d->stamp = now;
    }
    p.SetReal(3, d->out);
    return 0;
}

namespace {
// rise and fall are rates per base milliseconds. They and the base are latched only on a reset or
// on the first call.
struct Ramp {
    uint32_t stamp;
    float out;
    float rise;
    float fall;
    float base;
};
static_assert(sizeof(Ramp) == 20);
}  // namespace

int32_t T5stfb_RAMP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 27, sizeof(Ramp), false);
    auto* r = static_cast<Ramp*>(inst);
    Pins p(db, args);
    const uint32_t now = Now(db);
    const float target = p.Real(0);
    // A reset on pin 4, or a stamp of 0 on the first call, latches the rates and base and puts the
    // output at the target.
    if (p.Bool(4) || r->stamp == 0) {
        r->rise = p.Real(1), r->fall = p.Real(2), r->base = static_cast<float>(p.Time(3));
        r->out = target;
    } else if (const uint32_t e = T5_Elapsed(now, r->stamp)) {
        // A time base of 0 makes every step infinite: the output jumps to the target.
        auto step = [&](float rate) { return r->base == 0 ? INFINITY : static_cast<float>(e) * rate / r->base; };
        // A rate of 0 or less stops movement in its direction, so the output holds instead of
        // following. Example: rise 10 per 1000 ms over 100 ms gives a step of 1, and the step
        // never overshoots the target.
        if (target > r->out && r->rise > 0)
            r->out = std::min(target, r->out + step(r->rise));
        else if (target < r->out && r->fall > 0)
            r->out = std::max(target, r->out - step(r->fall));
    }
    r->stamp = now;
    p.SetReal(5, r->out);
    return 0;
}

// --- interpolation on tables ---

namespace {

// A REAL array pin, its elements read in place (the complex-type segment keeps no alignment).
struct Reals {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    // Pins k and k + 1 are the array and its count. If the array is refused, n is 0 and the table
    // counts as empty.
    Reals(T5VmDb* db, const Pins& pins, unsigned k)
    {
        p = static_cast<const uint8_t*>(t5fb::Array(db, T5C_REAL, pins.Word(k), pins.Word(k + 1), &n));
        if (!p)
            n = 0;
    }
    float operator[](uint32_t i) const
    {
        float v;
        std::memcpy(&v, p + 4u * i, 4);
        return v;
    }
    // Every step must strictly increase. A NaN or a repeated value fails the test, and fewer than
    // two elements pass it.
    bool Ascending() const
    {
        for (uint32_t i = 0; i + 1 < n; ++i)
            if (!((*this)[i] < (*this)[i + 1]))
                return false;
        return true;
    }
    // The first segment i with a[i] <= x <= a[i + 1], or n - 1 when none holds x.
    uint32_t Segment(float x) const
    {
        // At a knot shared by two segments the scan returns the lower segment. Callers check n ≥ 2
        // before using the result, so n − 1 never wraps.
        for (uint32_t i = 0; i + 1 < n; ++i)
            if ((*this)[i] <= x && x <= (*this)[i + 1])
                return i;
        return n - 1;
    }
};

// The divisor x1 − x0 is nonzero whenever the table has passed Ascending.
float Lerp(float y0, float y1, float x0, float x1, float x) { return y0 + (y1 - y0) / (x1 - x0) * (x - x0); }

}  // namespace

// The pins are x, the X table and its count, and the Y table and its count. The outputs are y, "in
// range" and an error code. The codes are 1 for a size mismatch or fewer than two points, 2 for an
// X table that is not ascending, 4 below the table and 5 above it, where y takes the edge value.
// Example: X {0, 10, 20}, Y {0, 100, 50} and x = 15 give 75.
int32_t T5stfb_CURVELIN(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 44, 0, true);
    Pins p(db, args);
    const float x = p.Real(0);
    const Reals xs(db, p, 1), ys(db, p, 3);
    float y = 0;
    bool in = false;
    int32_t err;
    if (xs.n != ys.n || xs.n < 2) {
        err = 1;
    } else if (!xs.Ascending()) {
        err = 2;
    } else if (x < xs[0]) {
        y = ys[0], err = 4;
    } else if (const uint32_t i = xs.Segment(x); i + 1 < xs.n) {
        y = Lerp(ys[i], ys[i + 1], xs[i], xs[i + 1], x), in = true, err = 0;
    } else {
        y = ys[xs.n - 1], err = 5;
    }
    p.SetReal(5, y);
    p.SetBool(6, in);
    p.SetDint(7, err);
    return 0;
}

// The Z table is laid out row by row: one row for each X knot and one column for each Y knot. The
// codes are 1 for sizes, 2 and 3 for the X and Y order, and 4 or 5 when x or y lies outside the
// table. The X code wins when both are outside.
int32_t T5stfb_SURFLIN(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 45, 0, true);
    Pins p(db, args);
    float x = p.Real(0), y = p.Real(1);
    const Reals xs(db, p, 2), ys(db, p, 4), zs(db, p, 6);
    float z = 0;
    bool in = false;
    int32_t err;
    // The product is taken in 64 bits, so large counts cannot wrap into a matching size.
    if (xs.n < 2 || ys.n < 2 || static_cast<uint64_t>(xs.n) * ys.n != zs.n) {
        err = 1;
    } else if (!xs.Ascending()) {
        err = 2;
    } else if (!ys.Ascending()) {
        err = 3;
    } else {
        // Outside the table the point is clamped to the edge and still interpolated, so z takes
        // the edge value along that axis.
        const float cx = std::clamp(x, xs[0], xs[xs.n - 1]), cy = std::clamp(y, ys[0], ys[ys.n - 1]);
        err = cx != x ? 4 : cy != y ? 5 : 0;
        in = err == 0;
        x = cx, y = cy;
        // The min keeps each index below the last knot, for instance when Segment matches nothing.
        const uint32_t i = std::min(xs.Segment(x), xs.n - 2), k = std::min(ys.Segment(y), ys.n - 2);
        auto at = [&](uint32_t r, uint32_t c) { return zs[r * ys.n + c]; };
        // Interpolation runs along Y in two neighbouring rows, then along X between them. Example:
        // X {0, 1}, Y {0, 10}, Z {0, 10, 20, 30} and the point (0.5, 5) give 5 and 25, so z is 15.
        const float z0 = Lerp(at(i, k), at(i, k + 1), ys[k], ys[k + 1], y);
        const float z1 = Lerp(at(i + 1, k), at(i + 1, k + 1), ys[k], ys[k + 1], y);
        z = Lerp(z0, z1, xs[i], xs[i + 1], x);
    }
    p.SetReal(8, z);
    p.SetBool(9, in);
    p.SetDint(10, err);
    return 0;
}

// --- signals ---

uint32_t T5stfb_GetSignal(const T5Code* code, uint32_t n, uint32_t* duration)
{
    *duration = 0;
    const uint8_t* s = code ? T5VMCode_GetSignal(code, n) : nullptr;
    if (!s)
        return 0;
    // A signal is returned as its offset in the code, and 0 means none. The record there is a
    // point count followed by 8-byte points, each a time and then the bits of a value. The
    // duration is the time of the last point.
    const uint32_t at = static_cast<uint32_t>(s - code->data);
    const uint32_t points = T5VMCode_U32(code, at);
    // Every point must lie inside the code, and fewer than two make no signal.
    if (points < 2 || !T5VMCode_At(code, at + 4ull, 8ull * points))
        return 0;
    *duration = T5VMCode_U32(code, at + 4ull + 8ull * (points - 1));
    return at;
}

float T5stfb_GetSigVal(const T5Code* code, uint32_t signal, uint32_t t)
{
    // The count word must lie inside the code, and the count is cut down to the points that fit
    // after it, so no read leaves the code.
    if (!code || signal == 0 || !T5VMCode_At(code, signal, 4))
        return 0;
    const uint64_t room = (code->size - signal - 4ull) / 8;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(T5VMCode_U32(code, signal), room));
    auto time = [&](uint32_t i) { return T5VMCode_U32(code, signal + 4ull + 8ull * i); };
    auto value = [&](uint32_t i) {
        const uint32_t bits = T5VMCode_U32(code, signal + 8ull + 8ull * i);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    };
    if (n == 0)
        return 0;
    // Before the first point the first value is returned, and after the last point the last one.
    // In between, values are interpolated linearly in time. Example: points (0, 0) and (1000, 10)
    // at t = 250 give 2.5.
    if (n == 1 || t <= time(0))
        return value(0);
    for (uint32_t i = 0; i < n; ++i) {
        if (time(i) == t)
            return value(i);
        if (i + 1 < n && time(i) < t && t < time(i + 1))
            return value(i) + (value(i + 1) - value(i)) * static_cast<float>(t - time(i)) /
                                  static_cast<float>(time(i + 1) - time(i));
    }
    return value(n - 1);
}

namespace {
// The signal is kept as its offset in the code, never as an address: the instance has the same
// layout on every target and survives a hot start whose code lies elsewhere.
struct SigPlay {
    uint32_t signal;
    float value;
    // number is the signal number last loaded; a change on pin 1 is detected by comparing with it.
    int32_t number;
    // played counts the milliseconds played while running. It is capped at duration once the end
    // is reached.
    uint32_t played;
    uint32_t stamp;
    uint32_t updated;  // stamp of the last value update, 0 = none
    uint32_t duration;
    uint8_t end;
};
static_assert(sizeof(SigPlay) == 32 && offsetof(SigPlay, end) == 28);

void LoadSignal(T5VmDb* db, SigPlay* s, int32_t number)
{
    s->number = number;
    // A number of 0 or less, or one with no valid signal in the code, leaves offset and duration
    // at 0, so nothing plays.
    s->signal = number > 0 ? T5stfb_GetSignal(T5VMCode_OfDb(db), static_cast<uint32_t>(number), &s->duration) : 0;
    if (!s->signal)
        s->duration = 0;
}
}  // namespace

// The pins are run, signal number, reset and update period. The outputs are end, value and played
// time.
int32_t T5stfb_SIGPLAY(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* s = static_cast<SigPlay*>(inst);
    if (cmd == T5FBCMD_HOTRESTART) {
        // A hot restart reloads the offset from the current code. The stamp moves to now, so the
        // stopped time is not played, and a cleared update stamp forces a fresh value.
        s->stamp = Now(db), s->updated = 0;
        LoadSignal(db, s, s->number);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 40, sizeof *s, false);
    Pins p(db, args);
    const uint32_t now = Now(db);
    const bool reset = p.Bool(2);
    // Choosing another signal reloads it but keeps the played time and the end flag.
    if (!reset && p.Dint(1) != s->number)
        LoadSignal(db, s, p.Dint(1));
    if (s->stamp == 0)
        s->stamp = now;
    if (reset) {
        *s = SigPlay{};
    } else {
        const uint32_t e = T5_Elapsed(now, s->stamp);
        if (p.Bool(0) && !s->end && s->signal && e != 0) {
            const T5Code* code = T5VMCode_OfDb(db);
            s->played += e;
            // The end is declared only after at least one value has been taken. A first call that
            // is already past the duration takes the branch below: GetSigVal returns the last
            // value and the next call ends the signal.
            if (s->played >= s->duration && s->updated != 0) {
                s->end = 1, s->played = s->duration;
                s->value = T5stfb_GetSigVal(code, s->signal, s->duration);
                s->updated = now;
            } else if (s->updated == 0 || T5_Elapsed(now, s->updated) >= p.Time(3)) {
                s->value = T5stfb_GetSigVal(code, s->signal, s->played);
                s->updated = now;
            }
        }
        s->stamp = now;
    }
    p.SetBool(4, s->end);
    p.SetReal(5, s->value);
    p.SetTime(6, s->played);
    return 0;
}

namespace {
// accumulated counts the milliseconds since the last toggle. k steps from 0 through pin 2 and back
// to 0.
struct SigGen {
    uint32_t stamp;
    uint32_t accumulated;
    int32_t k;
    uint8_t pulse;
    uint8_t started;
};
static_assert(sizeof(SigGen) == 16);
}  // namespace

int32_t T5stfb_SIG_GEN(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* g = static_cast<SigGen*>(inst);
    if (cmd == T5FBCMD_HOTRESTART) {
        g->stamp = Now(db);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 1, sizeof *g, false);
    Pins p(db, args);
    const uint32_t now = Now(db);
    const int32_t n = p.Dint(2);
    if (p.Bool(0)) {
        // The first running call only starts the clock, so time before the run is not counted.
        if (!g->started)
            g->stamp = now, g->started = 1;
        g->accumulated += T5_Elapsed(now, g->stamp);
        g->stamp = now;
        if (g->accumulated >= p.Time(1)) {
            // The accumulator restarts at 0 rather than keeping the overshoot, so each period
            // lasts at least pin 1.
            g->pulse = !g->pulse, g->accumulated = 0;
            // k runs 0 … n, which is n + 1 values, and a negative n keeps it at 0. Example: n = 4
            // gives k = 0, 1, 2, 3, 4, 0 and sines 0, 1, 0, −1, ≈0.
            g->k = g->k < n ? g->k + 1 : 0;
        }
    } else {
        g->pulse = 0, g->accumulated = 0, g->k = 0, g->started = 0;
    }
    p.SetBool(3, g->pulse);
    p.SetDint(4, g->k);
    p.SetBool(5, g->k == 0);
    // The angle in single precision, its sine in double precision.
    const float k = static_cast<float>(g->k);
    const float angle = n == 0 ? 0.0f : 2.0f * static_cast<float>(M_PI) * k / static_cast<float>(n);
    p.SetReal(6, n == 0 ? 0.0f : static_cast<float>(std::sin(static_cast<double>(angle))));
    return 0;
}
