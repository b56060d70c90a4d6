// PID loop. Everything is integer arithmetic on 16-bit engineering counts; every step that can
// overflow saturates to the signed 32-bit range, and the output is finally held inside the
// block's 16-bit limits.
#include "ladder/pid.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "ladder/logic_addr.h"
#include "ladder/logic_internal.h"

// Per-loop state, indexed by the call context's loop number once fbk_pid has checked it against
// PID_LOOPS. It lives across calls, so each loop keeps its own integral, times and tuning progress
// between scans.
PidTuneState pid_at[PID_LOOPS];
PidRunState pid_st[PID_LOOPS];
PidWorking pid_int;
// Shared by every loop. AutoTune's state 0 sets it to 1 and state 2 decrements it, which gives one
// extra settling cycle before the measured one.
int8_t repeat = 0;

// Clears every loop's state. With last_time at 0, a loop's first elapsed time is the call's time
// itself.
void Pid_PowerUp()
{
    std::memset(pid_at, 0, sizeof pid_at);
    std::memset(pid_st, 0, sizeof pid_st);
    pid_int = {};
    repeat = 0;
}

// Relay-test rules, Ziegler-Nichols style; the P rows leave the integral rate at 0.
const int32_t rule[12][6] = {
    {10, 17, 1, 20000000, 1, 800}, {1, 3, 1, 20000000, 1, 800},
    {1, 5, 1, 20000000, 1, 800},   {10, 85, 1, 20000000, 1, 800},
    {10, 22, 1, 12000000, 0, 1},   {10, 37, 1, 12000000, 0, 1},
    {10, 62, 1, 12000000, 0, 1},   {1, 10, 1, 12000000, 0, 1},
    {1, 2, 1, 0, 0, 1},            {10, 34, 1, 0, 0, 1},
    {10, 57, 1, 0, 0, 1},          {10, 95, 1, 0, 0, 1},
};

namespace {

// Example: period 5 asks for a step every 500 ticks, which is 50 ms.
constexpr int32_t TICKS_PER_PERIOD_UNIT = 100;  // word 0 counts 10 ms
constexpr uint32_t MIN_STEP_TICKS = 100;        // never more than one step per 10 ms
// Example: with slew 10 the unit is 1000. A 100-tick step adds 32,000 to the allowance, which
// allows 32 counts, and 32,000 counts over 10 s is 32 counts per 10 ms.
constexpr int64_t SLEW_TRAVEL = 320;            // 32,000 counts per slew second / 100 ticks
constexpr uint32_t ONOFF_HOLD_TICKS = 5000;     // on/off output switches at most every 0.5 s
constexpr int32_t TP_TICKS_PER_SECOND = 10000;
// States 0-2 set up the relay and run the settling cycles, 3-5 measure one oscillation, 6 computes
// the gains and 7 holds the done report.
constexpr int TUNE_STATES = 8, TUNE_COMPUTE = 6, TUNE_DONE_STATE = 7;
// Shifted left by bits 5-7 of tune_options, so the hysteresis runs from 25 to 3200.
constexpr int32_t HYSTERESIS_BASE = 25;
// 400 / pi as 9040 / 71: the relay's ultimate gain in hundredths is 4 d / (pi a).
constexpr int32_t KU_NUM = 9040, KU_DEN = 71;

int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int16_t Clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }
int32_t Sat(int64_t v) { return Clamp32(v); }

bool ManualFlag(const PidBlock& b) { return b.flags & PID_MANUAL; }

// With PID_TIME_PROP the return value is the output bit, so a refusal returns 1 in place of its
// code.
int32_t Refusal(const PidBlock& b, int32_t code) { return (b.flags & PID_TIME_PROP) ? 1 : code; }

// Error after the deadband; a value on an edge lies outside the band.
int32_t CheckDeadband(int32_t e, const PidBlock& b)
{
    // Example: with db_low -10 and db_high 10, e = 9 gives 0, but e = 10 is outside the band and
    // passes on.
    if (b.db_low < e && e < b.db_high)
        return 0;
    // Subtracting measures the error from the band's edge: e = 15 with db_high 10 gives 5. The
    // clamp is needed because setpoint minus pv can reach ±65535.
    if (b.flags & PID_DB_SUBTRACT) {
        if (e >= b.db_high)
            e -= b.db_high;
        else if (e <= b.db_low)
            e -= b.db_low;
    }
    return Clamp16(e);
}

int32_t CalcDiffTerm(PidRunState& st, const PidBlock& b, int32_t e, uint32_t elapsed)
{
    // While the derivative is off, prev_diff_in is not updated.
    if (b.deriv == 0)
        return 0;
    const int32_t x = (b.flags & PID_DERIV_PV) ? b.pv : e;
    const int32_t delta = x - st.prev_diff_in;
    st.prev_diff_in = static_cast<int16_t>(x);
    // With PID_DERIV_100US, deriv is in the same ticks as elapsed. Otherwise 0.01 s is 100 ticks.
    // Example: deriv 50, delta 10 and elapsed 1000 give 10 * 5000 / 1000 = 50.
    const int64_t num = (b.flags & PID_DERIV_100US) ? int64_t {b.deriv} * delta
                                                     : Sat(int64_t {delta} * (int64_t {b.deriv} * 100));
    // elapsed is never 0 here, because fbk_pid steps only after MIN_STEP_TICKS.
    return static_cast<int32_t>(num / int64_t {elapsed});
}

bool Isa(const PidBlock& b) { return b.flags & PID_ISA; }

int32_t CalcIntTerm(PidRunState& st, const PidBlock& b, int32_t e, uint32_t elapsed)
{
    // A zero rate clears the integral, so the integral starts fresh when it is turned back on.
    if (b.rate == 0) {
        st.int_rem = 0;
        st.int_acc = 0;
        return 0;
    }
    // For rate 2 and above, the halved rate is paired with a divisor of 500 instead of 1000.
    // Example: e 100, rate 1000 and 10,000 ticks (1 s) give q = 5e8, so int_acc gains 50,000 and
    // the function returns 100, which is e * rate / 1000 per second.
    const int32_t m = b.rate >= 2 ? e * (b.rate >> 1) : e;
    int64_t q = int64_t {m} * int64_t {elapsed};
    if (Isa(b)) {
        // In the ISA form the gain also scales the integral. It is in hundredths, which
        // CalcInitialOutput divides out.
        mul_int64_by_int16(static_cast<uint32_t>(q), static_cast<int32_t>(q >> 32), b.gain, &q);
    }
    const int32_t v = Clamp32(q / 100);
    const int32_t s = Sat(int64_t {v} + st.int_rem);
    // Keeps the hundredths that s / 100 drops, so small steps still add up over time.
    st.int_rem = static_cast<int16_t>(s - (s / 100) * 100);
    st.int_acc = Sat(int64_t {st.int_acc} + s / 100);
    return b.rate >= 2 ? st.int_acc / 500 : st.int_acc / 1000;
}

// Sets the integral so that the next step reproduces out exactly (bumpless return from manual,
// anti-windup at a limit or the slew limit).
void AdjustIntTerm(PidRunState& st, const PidBlock& b, int32_t out, int32_t e, int32_t diff)
{
    if (b.rate == 0) {
        st.int_rem = 0;
        st.int_acc = 0;
        return;
    }
    int32_t v;
    if (Isa(b))
        v = Sat((int64_t {out} - b.bias) * 100 - Sat(int64_t {Sat(int64_t {e} + diff)} * b.gain));
    else
        v = Sat(int64_t {Sat(int64_t {Sat(int64_t {out} - b.bias)} - diff)} - int64_t {b.gain} * e / 100);
    // Inverts CalcIntTerm's divisor, so the next step returns v. Then CalcInitialOutput rebuilds
    // out exactly: for the non-ISA form that is p + diff + v + bias, and for ISA it is ((e + diff)
    // * gain + v) / 100 + bias.
    st.int_acc = Sat(int64_t {v} * (b.rate == 1 ? 1000 : 500));
    st.int_rem = 0;
}

int32_t CalcInitialOutput(const PidBlock& b, int32_t e, int32_t diff, int32_t integ)
{
    if (Isa(b)) {
        int32_t r = Sat(int64_t {Sat(int64_t {diff} + e)} * b.gain);
        r = Sat(int64_t {r} + integ) / 100;
        return Sat(int64_t {r} + b.bias);
    }
    // Gain is in hundredths: e 20 with gain 150 gives 30.
    const int32_t p = static_cast<int32_t>(int64_t {e} * b.gain / 100);
    return Sat(int64_t {Sat(int64_t {Sat(int64_t {diff} + p)} + integ)} + b.bias);
}

// Moves the output at most the allowance that the elapsed time gives toward its new value.
int32_t SlewRateLimit(PidRunState& st, const PidBlock& b, int32_t out, int32_t e, int32_t diff, uint32_t elapsed)
{
    // b.slew is nonzero here, because fbk_pid calls this function only then.
    const uint32_t unit = uint32_t {b.slew} * 100;
    const uint32_t allowance = static_cast<uint32_t>(std::min<uint64_t>(uint64_t {elapsed} * SLEW_TRAVEL, INT32_MAX)) +
                               st.slew_rem;
    // The part of the allowance too small for a whole count is carried to the next step.
    st.slew_rem = allowance % unit;
    const uint32_t step = allowance / unit;
    int32_t d;
    // A difference that overflows counts as an unlimited change, so the output is always limited
    // then.
    const uint32_t change = subs32_limited(out, st.last_out_slew, &d) ? INT32_MAX
                                                                        : static_cast<uint32_t>(d < 0 ? -int64_t {d} : d);
    if (change <= step)
        return out;
    // Moves from the last output by at most the step. In automatic the integral is back-calculated
    // to match the limited output, so it does not wind up. In manual, fbk_pid does that
    // back-calculation later.
    out = Sat(int64_t {st.last_out_slew} + (out > st.last_out_slew ? int64_t {step} : -int64_t {step}));
    if (!ManualFlag(b)) {
        out = Clamp16(out);
        AdjustIntTerm(st, b, out, e, diff);
    }
    return out;
}

void TimeProportion(PidRunState& st, const PidBlock& b, int32_t out, uint32_t now)
{
    // tp_bit 1 is the off phase.
    const int32_t lo = b.out_low, hi = b.out_high;
    const uint32_t since = now - st.tp_switch;
    // On/off mode: the bit is 1 while the output is below the midpoint. A change is taken only
    // once 5000 ticks have passed since the last switch. Example: limits 0..1000 and out 400 give
    // 1.
    if (b.tp_period <= 0) {
        if (since < ONOFF_HOLD_TICKS) {
            st.tp_bit = st.tp_state;
            return;
        }
        const uint8_t v = out < (lo + hi) / 2 ? 1 : 0;
        if (v != st.tp_state)
            st.tp_switch = now;
        st.tp_state = st.tp_bit = v;
        return;
    }
    // Example: a 2 s period gives a 20,000-tick cycle.
    const uint32_t cycle = static_cast<uint32_t>(b.tp_period) * TP_TICKS_PER_SECOND;
    // State 0 starts a cycle. An output at the low limit gives the off bit and a restart on the
    // next step. Otherwise the bit is 0 until the elapsed share of the cycle passes (out - lo) /
    // (hi - lo), then 1 in state 3 until the cycle ends.
    switch (st.tp_state) {
    case 0:
        st.tp_state = 1;
        st.tp_switch = now;
        [[fallthrough]];
    case 1:
        if (out == lo) {
            st.tp_state = 0;
            st.tp_bit = 1;
        } else {
            st.tp_state = 2;
            st.tp_bit = 0;
        }
        break;
    case 2: {
        const uint32_t el = now - st.tp_switch;
        if (el >= cycle) {
            st.tp_state = 0;
            st.tp_bit = 0;
        } else if (out == hi) {
            st.tp_bit = 0;
        } else if (int64_t {el / static_cast<uint32_t>(b.tp_period)} >
                   int64_t {out - lo} * TP_TICKS_PER_SECOND / (hi - lo)) {
            st.tp_bit = 1;
            st.tp_state = 3;
        } else {
            st.tp_bit = 0;
        }
        break;
    }
    case 3:
        if (now - st.tp_switch >= cycle)
            st.tp_state = st.tp_bit = 0;
        else
            st.tp_bit = 1;
        break;
    default:
        st.tp_state = 0;
        break;
    }
}

// Automatic steps take the mode bits from the block. AutoTune's state 0 overrides them by forcing
// manual.
void LoadModeBits(PidTuneState& at, const PidBlock& b)
{
    at.manual = (b.flags & PID_MANUAL) ? 1 : 0;
    at.up = (b.flags & PID_MANUAL_UP) ? 1 : 0;
    at.down = (b.flags & PID_MANUAL_DOWN) ? 1 : 0;
}

// Gains from the measured relay oscillation: period P2 (ticks, doubled) and amplitude A2.
void ComputeGains(PidTuneState& at, PidBlock& b, uint8_t options, int32_t p2, int32_t a2)
{
    // Form 3 is treated as the P form.
    int form = (options >> 1) & 3;
    if (form == 3)
        form = 2;
    // Example: options 0x0A give form 1 (PI) and row 1, so rule[5].
    const int32_t* r = rule[form * 4 + ((options >> 3) & 3)];
    // Example: limits 0..1000 give 9,040,000 / 71 = 127,323. With a2 200 that makes k 636, and
    // rule[5] gives a gain of 10 * 636 / 37 = 171.
    int32_t k = (int32_t {b.out_high} - b.out_low) * KU_NUM / KU_DEN;
    k /= a2;
    b.gain = static_cast<int16_t>(std::min<int64_t>(INT16_MAX, int64_t {r[0]} * k / r[1]));
    // The P rows have numerator 0 and give no integral. The rate is held to 0..65535 below.
    int64_t i = r[3] / (int64_t {r[2]} * p2);
    if (!Isa(b))
        i = i * b.gain / 100;
    if (i >= 65536)
        i = 65535;
    // saved_rate takes the new rate, because fbk_pid copies saved_rate back into the block after
    // the step.
    b.rate = at.saved_rate = static_cast<uint16_t>(std::max<int64_t>(i, 0));
    // The PI and P rows have numerator 0, so they give no derivative.
    int64_t d = int64_t {p2} * r[4] / r[5];
    if (!Isa(b))
        d = d * b.gain / 100;
    if (b.flags & PID_DERIV_100US)
        d *= 100;
    d = std::clamp<int64_t>(d, INT16_MIN, INT16_MAX);
    if (b.flags & PID_DERIV_PV)
        d = -d;
    b.deriv = static_cast<int16_t>(d);
}

// One relay-test step: the relay drives word 11 between the limits around the tuning set
// point, measures one full oscillation after an extra settling cycle, then sets the gains.
void AutoTune(PidTuneState& at, const PidRunState& st, PidBlock& b, PidCallContext& c)
{
    const int32_t et = (b.flags & PID_REVERSE) ? int32_t {b.pv} - at.setpoint : int32_t {at.setpoint} - b.pv;
    const int32_t h = at.hysteresis;
    // A state outside 0-7 starts the test again.
    int state = at.state < TUNE_STATES ? at.state : 0;
    // While the relay runs, a zero rate makes the integral clear. fbk_pid restores the rate from
    // saved_rate after the step.
    if (state != TUNE_COMPUTE && state != TUNE_DONE_STATE)
        b.rate = 0;
    switch (state) {
    case 0:
        repeat = 1;
        at.hysteresis = static_cast<int16_t>(HYSTERESIS_BASE << (c.tune_options >> 5));
        at.setpoint = (c.tune_flags & PID_TUNE_TWO_THIRDS) ? static_cast<int16_t>(2 * b.setpoint / 3) : b.setpoint;
        at.manual = 1;
        at.up = at.down = 0;
        // Restored when the measured cycle ends, in state 5.
        at.saved_manual = b.manual;
        b.manual = b.out_low;
        at.state = 1;
        break;
    case 1:
        if (et > h) {
            b.manual = b.out_high;
            at.state = 2;
        }
        break;
    case 2:
        if (et < -h) {
            b.manual = b.out_low;
            // With repeat at 1 the test returns to state 1 for one more cycle. The next pass
            // reaches state 3.
            at.state = repeat ? 1 : 3;
            --repeat;
        }
        break;
    case 3:
        at.err_high = 0;
        if (et > h) {
            b.manual = b.out_high;
            // fbk_pid has already set last_time to this step's time.
            at.start_time = st.last_time;
            at.state = 4;
        }
        break;
    case 4:
        at.err_low = 0;
        // err_low is zeroed on each step of state 4, so state 5's minimum starts from 0.
        at.err_high = std::max(at.err_high, Clamp16(et));
        if (et < -h) {
            b.manual = b.out_low;
            at.state = 5;
        }
        break;
    case 5:
        at.err_low = std::min(at.err_low, Clamp16(et));
        if (et > h) {
            b.manual = at.saved_manual;
            at.end_time = st.last_time;
            at.state = TUNE_COMPUTE;
        }
        break;
    case TUNE_COMPUTE: {
        // The 32-bit difference allows for the timer wrapping around. A period or amplitude that
        // is not positive, or a period that overflows, starts the test again.
        const int64_t p2 = 2 * int64_t {static_cast<int32_t>(at.end_time - at.start_time)};
        const int32_t a2 = 2 * (int32_t {at.err_high} - at.err_low);
        if (p2 <= 0 || p2 > INT32_MAX || a2 <= 0) {
            at.state = 0;
            break;
        }
        // Restores the block's mode bits before the gains are set, so this step already runs in
        // the block's own mode.
        LoadModeBits(at, b);
        ComputeGains(at, b, c.tune_options, static_cast<int32_t>(p2), a2);
        at.state = TUNE_DONE_STATE;
        break;
    }
    default:
        // Sets PID_TUNE_DONE on each step while the request stays on.
        c.tune_flags |= PID_TUNE_DONE;
        break;
    }
}

}  // namespace

int adds32_limited(int32_t a, int32_t b, int32_t* out)
{
    const int64_t v = int64_t {a} + b;
    *out = Clamp32(v);
    // Returns 1 when the sum was clamped. Example: INT32_MAX + 1 gives INT32_MAX and 1.
    return *out != v;
}

int subs32_limited(int32_t a, int32_t b, int32_t* out)
{
    const int64_t v = int64_t {a} - b;
    *out = Clamp32(v);
    return *out != v;
}

int muls32_limited(int32_t a, int32_t b, int32_t* out)
{
    const int64_t v = int64_t {a} * b;
    *out = Clamp32(v);
    return *out != v;
}

void mul_int64_by_int16(uint32_t low, int32_t high, int16_t c, int64_t* out)
{
    // Joins high and low into 64 bits. The unsigned product has the same low 64 bits as the signed
    // one.
    const uint64_t v = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low;
    *out = static_cast<int64_t>(v * static_cast<uint64_t>(int64_t {c}));
}

int32_t fbk_pid(PidCallContext& c, PidBlock& b)
{
    if (c.loop >= PID_LOOPS)
        return Refusal(b, PID_BAD_LOOP);
    PidTuneState& at = pid_at[c.loop];
    PidRunState& st = pid_st[c.loop];

    // Callers set PID_INIT on the first scan. It starts the step timing and the time-proportioning
    // cycle at this call and skips every check.
    if (b.flags & PID_INIT) {
        st.tp_switch = st.last_time = c.time;
        st.tp_state = 0;
        st.tp_bit = 1;
        return PID_INITIALISED;
    }
    // A snapshot taken before CalcIntTerm, so that PID_FREEZE_INT can undo this step's integration
    // at a limit.
    const int16_t kept_rem = st.int_rem;
    const int32_t kept_acc = st.int_acc;

    const bool tune = c.tune_flags & PID_TUNE_REQUEST;
    // Dropping the request clears the done flag and puts the test back at state 0.
    if (!tune) {
        c.tune_flags &= static_cast<uint8_t>(~PID_TUNE_DONE);
        at.state = 0;
    } else if (at.state == TUNE_DONE_STATE) {
        c.tune_flags |= PID_TUNE_DONE;
    }
    if (b.db_high < b.db_low)
        return Refusal(b, PID_BAD_DEADBAND);
    if (b.out_high < b.out_low)
        return Refusal(b, PID_BAD_LIMITS);

    // Unsigned subtraction allows for the timer wrapping around. Example: period 0 still steps at
    // most every 100 ticks.
    const uint32_t elapsed = c.time - st.last_time;
    if (elapsed >= uint32_t {b.period} * TICKS_PER_PERIOD_UNIT && elapsed >= MIN_STEP_TICKS) {
        st.last_time = c.time;
        pid_int.elapsed = elapsed;
        if (tune) {
            // Kept so that AutoTune can zero the rate. It is restored once the output has been
            // computed.
            at.saved_rate = b.rate;
            AutoTune(at, st, b, c);
        } else {
            LoadModeBits(at, b);
        }

        int32_t e = (b.flags & PID_REVERSE) ? int32_t {b.pv} - b.setpoint : int32_t {b.setpoint} - b.pv;
        e = CheckDeadband(e, b);
        pid_int.err = static_cast<int16_t>(e);
        pid_int.diff = CalcDiffTerm(st, b, e, elapsed);

        int32_t out;
        if (at.manual) {
            // Each step with the up or down bit moves the manual output by one count, stopping at
            // the 16-bit limits.
            if (at.up && b.manual != INT16_MAX)
                ++b.manual;
            if (at.down && b.manual != INT16_MIN)
                --b.manual;
            out = b.manual;
        } else {
            pid_int.integ = CalcIntTerm(st, b, e, elapsed);
            out = CalcInitialOutput(b, e, pid_int.diff, pid_int.integ);
        }
        // The slew limit also applies in manual.
        if (b.slew != 0)
            out = SlewRateLimit(st, b, out, e, pid_int.diff, elapsed);

        // The limit checks include the limits themselves, so an output exactly at a limit also
        // counts as limited.
        bool limited = true;
        if (out >= b.out_high)
            out = b.out_high;
        else if (out <= b.out_low)
            out = b.out_low;
        else
            limited = false;
        if (at.manual) {
            // Always back-calculating in manual gives a bumpless return to automatic.
            AdjustIntTerm(st, b, out, e, pid_int.diff);
        } else {
            if (limited) {
                if (b.flags & PID_FREEZE_INT) {
                    st.int_rem = kept_rem;
                    st.int_acc = kept_acc;
                } else {
                    AdjustIntTerm(st, b, out, e, pid_int.diff);
                }
            }
            // In automatic, the manual output follows the output.
            b.manual = static_cast<int16_t>(out);
        }
        pid_int.out = out;
        st.last_out_tp = st.last_out_slew = static_cast<int16_t>(out);
        if (b.flags & PID_TIME_PROP)
            TimeProportion(st, b, out, c.time);
        // Negating INT16_MIN would overflow, so it maps to INT16_MAX.
        b.output = (b.flags & PID_INVERT) ? (out == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-out))
                                          : static_cast<int16_t>(out);
        if (tune)
            b.rate = at.saved_rate;
    }
    // A call that takes no step still returns the current time-proportioned bit.
    if (!(b.flags & PID_TIME_PROP))
        return PID_DONE;
    return (b.flags & PID_INVERT) ? 1 - st.tp_bit : st.tp_bit;
}

// ---- Ladder PID instruction ----

namespace {

// kind = opcode - first, so opcodes 240-243 are the direct forms and 523-526 the indirect ones.
constexpr uint16_t PID_FIRST = 240, PID_IND_FIRST = 523;
enum PidKind : uint16_t { KIND_IND, KIND_ISA, KIND_IND_AT, KIND_ISA_AT };

PidBlock ReadBlock(uint32_t byte)
{
    PidBlock b;
    uint16_t w[PID_BLOCK_WORDS];
    for (uint32_t i = 0; i < PID_BLOCK_WORDS; ++i)
        w[i] = GetLe16(plc_reg + byte + 2 * i);
    static_assert(sizeof w == sizeof b);
    // The static_assert makes the word array and the block the same size, so the copy fills every
    // field.
    std::memcpy(&b, w, sizeof b);
    return b;
}

void WriteBlock(uint32_t byte, const PidBlock& b)
{
    uint16_t w[PID_BLOCK_WORDS];
    std::memcpy(w, &b, sizeof b);
    for (uint32_t i = 0; i < PID_BLOCK_WORDS; ++i)
        PutLe16(plc_reg + byte + 2 * i, w[i]);
}

void SetFlag(PidBlock& b, uint16_t flag, bool on)
{
    b.flags = on ? static_cast<uint16_t>(b.flags | flag) : static_cast<uint16_t>(b.flags & ~flag);
}

}  // namespace

// The operands come in this order: loop, block, set point, pv, manual, up, down, the request and
// settings (auto-tune forms only), output, and done (auto-tune forms only).
uint32_t IEC_NON_IEC_PidParser(uint32_t ip, uint16_t opcode, uint32_t time, uint8_t* power, int indirect)
{
    const uint16_t kind = static_cast<uint16_t>(opcode - (indirect ? PID_IND_FIRST : PID_FIRST));
    const bool autotune = kind == KIND_IND_AT || kind == KIND_ISA_AT;
    // The Opd_ readers take their operands from logic_ip.
    logic_ip = ip;
    uint16_t loop, settings = 0;
    uint32_t block = 0, addr = 0, sp, pv, out;
    LogicBit manual, up, down, request {}, done {};
    if (!Opd_Imm16(loop))
        return PID_BROKEN;
    if (indirect) {
        if (!Opd_Addr(addr))
            return PID_BROKEN;
    } else {
        uint32_t word;
        if (!Opd_Word(word, PID_BLOCK_WORDS))
            return PID_BROKEN;
        // The block's byte offset in the image.
        block = 2 * word;
    }
    if (!Opd_Word(sp) || !Opd_Word(pv) || !Opd_Bit(manual, Esc::Yes) || !Opd_Bit(up, Esc::Yes) ||
        !Opd_Bit(down, Esc::Yes))
        return PID_BROKEN;
    if (autotune && (!Opd_Bit(request, Esc::Yes) || !Opd_Imm16(settings)))
        return PID_BROKEN;
    if (!Opd_Word(out) || (autotune && !Opd_Bit(done, Esc::Yes)))
        return PID_BROKEN;
    // An address whose block leaves the image stops the program past the whole instruction.
    if (indirect && !Addr_Span(addr, 0, 2 * PID_BLOCK_WORDS, block))
        return PID_BROKEN;
    const uint32_t next = logic_ip;

    PidBlock b = ReadBlock(block);
    SetFlag(b, PID_ISA, kind == KIND_ISA || kind == KIND_ISA_AT);
    // With the rung off, no step runs and the block is not written back.
    if (!*power)
        return next;
    SetFlag(b, PID_CALLED, true);
    SetFlag(b, PID_INIT, S_Get(1));
    b.pv = static_cast<int16_t>(Reg_Word(pv));
    // With PID_FROM_BLOCK, the block's set point and mode bits stand.
    if (!(b.flags & PID_FROM_BLOCK)) {
        b.setpoint = static_cast<int16_t>(Reg_Word(sp));
        SetFlag(b, PID_MANUAL, Bit_Get(manual));
        SetFlag(b, PID_MANUAL_UP, Bit_Get(up));
        SetFlag(b, PID_MANUAL_DOWN, Bit_Get(down));
    }
    PidCallContext c {time, loop, 0, 0};
    if (autotune) {
        // The settings' low byte adds tune flags and its high byte gives the options.
        c.tune_flags = static_cast<uint8_t>((Bit_Get(request) ? PID_TUNE_REQUEST : 0) | (settings & 0xFF));
        c.tune_options = static_cast<uint8_t>(settings >> 8);
    }
    // Any nonzero result turns the rung off. That covers initialisation, refusals and a
    // time-proportioned bit of 1.
    if (static_cast<uint16_t>(fbk_pid(c, b)) != 0)
        *power = 0;
    // Written even after a refusal, when b.output is unchanged.
    Reg_SetWord(out, static_cast<uint16_t>(b.output));
    if (autotune)
        Bit_Put(done, c.tune_flags & PID_TUNE_DONE);
    WriteBlock(block, b);
    return next;
}
