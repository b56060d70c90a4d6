/*
 * Implements the runtime's standard function blocks and the table that registers them by name. On
 * EXECUTE a handler reads its inputs through Pins, updates the instance bytes passed in inst and
 * writes its outputs. Other commands go to Protocol with the block's id and an instance size,
 * except INITINSTANCE in R_TRIG and HOTRESTART in the timers. The timers add the time between
 * calls to an elapsed total and move a stamp forward. t5fb::Array returns an array's address with
 * its count clipped to its segment.
 */
#include "iec/blocks/t5vmstfb.h"

#include <algorithm>

#include "iec/blocks/t5fbargs.h"
#include "iec/comm/t5mb.h"
#include "iec/comm/t5can.h"
#include "iec/vm/t5tools.h"

using t5fb::Now;
using t5fb::Pins;
using t5fb::Protocol;

// The standard blocks in their registration order, which fixes each class's index. A row
// without a handler yet is skipped by the enumeration, so an application that uses it finds
// the block unresolved.
const T5BlockRow T5STDBLOCKS[T5STD_BLOCKS] = {
    {"R_TRIG", T5stfb_R_TRIG}, {"F_TRIG", T5stfb_F_TRIG}, {"RS", T5stfb_RS}, {"SR", T5stfb_SR},
    {"CMP", T5stfb_CMP}, {"SEMA", T5stfb_SEMA}, {"TON", T5stfb_TON}, {"TOF", T5stfb_TOF}, {"TP", T5stfb_TP},
    {"BLINK", T5stfb_BLINK}, {"STACKINT", T5stfb_STACKINT}, {"SERIO", T5stfb_SERIO}, {"SERIO_B", T5stfb_SERIO_B},
    {"AVERAGE", T5stfb_AVERAGE}, {"HYSTER", T5stfb_HYSTER}, {"LIM_ALRM", T5stfb_LIM_ALRM},
    {"INTEGRAL", T5stfb_INTEGRAL}, {"DERIVATE", T5stfb_DERIVATE}, {"SIG_GEN", T5stfb_SIG_GEN},
    {"RAMP", T5stfb_RAMP}, {"CURVELIN", T5stfb_CURVELIN}, {"SURFLIN", T5stfb_SURFLIN},
    {"UNPACK8", T5stfb_UNPACK8}, {"TOFR", T5stfb_TOFR}, {"TPR", T5stfb_TPR}, {"PLS", T5stfb_PLS},
    {"FLIPFLOP", T5stfb_FLIPFLOP}, {"BLINKA", T5stfb_BLINKA}, {"DTAT", T5stfb_DTAT},
    {"DTCURDATETIME", T5stfb_DTCURDATETIME}, {"DTEVERY", T5stfb_DTEVERY}, {"FIFO", T5stfb_FIFO},
    {"LIFO", T5stfb_LIFO}, {"ALARM_M", T5stfb_ALARM_M}, {"ALARM_A", T5stfb_ALARM_A},
    {"LOGFILECSV", T5stfb_LOGFILECSV}, {"TMU", T5stfb_TMU}, {"TMUSEC", T5stfb_TMUSEC}, {"TMD", T5stfb_TMD},
    {"MBSLAVEUDP", T5stfb_MBSLAVEUDP}, {"MBSLAVEUDPEX", T5stfb_MBSLAVEUDPEX}, {"MBSLAVERTU", T5stfb_MBSLAVERTU},
    {"MBSLAVERTUEX", T5stfb_MBSLAVERTUEX}, {"MBSLAVERTUEXD", T5stfb_MBSLAVERTUEXD}, {"SIGPLAY", T5stfb_SIGPLAY},
    {"ISFCSTEP", T5stfb_ISFCSTEP},
    {"ISFCINITSTEP", T5stfb_ISFCINITSTEP}, {"AVERAGEL", T5stfb_AVERAGEL}, {"HYSTERACC", T5stfb_HYSTERACC},
    {"CANRCVMSG", T5stfb_CANRCVMSG}, {"MBMASTERTCP", T5stfb_MBMASTERTCP}, {"MBMASTERRTU", T5stfb_MBMASTERRTU},
    {"MBSLAVETCP", T5stfb_MBSLAVETCP}, {"MBSLAVETCPEX", T5stfb_MBSLAVETCPEX},
};

// Clips count to the whole elements that fit between the array's address and a segment end. For
// example, with a width of 4 and 10 bytes left, room is 2, so a count of 5 comes back as 2 in
// *bounded.
void* t5fb::Array(T5VmDb* db, uint16_t type, uint32_t index, uint32_t count, uint32_t* bounded)
{
    *bounded = 0;
    unsigned seg;
    uint32_t width;
    // A zero width is refused here because room divides by it.
    if (!T5Tools_TypeClass(type, &seg, nullptr, &width) || width == 0)
        return nullptr;
    auto* p = static_cast<uint8_t*>(T5Tools_GetAnyArray(db, type, index));
    if (!p)
        return nullptr;
    const T5DbTable& ct = db->table[T5SEG_CTSEG];
    // Whenever the CT segment has bytes, its end is the limit. Otherwise the limit is the end of
    // the type's own segment, which is width times capacity, computed in 64 bits so the product
    // cannot wrap.
    const bool inCt = T5_SegBytes(ct) != 0;
    const uint8_t* end = inCt ? T5_Seg(db, T5SEG_CTSEG) + T5_SegBytes(ct)
                              : T5_Seg(db, seg) + static_cast<uint64_t>(width) * db->table[seg].capacity;
    // An address at or past the end gives no room, and the division drops a trailing partial
    // element.
    const uint64_t room = end > p ? static_cast<uint64_t>(end - p) / width : 0;
    *bounded = static_cast<uint32_t>(std::min<uint64_t>(count, room));
    return p;
}

// --- triggers, bistables, semaphore, comparator, counters ---

namespace {

// The state of CTU, CTD and CTUD: the current count. It is the whole 4-byte instance their
// Protocol calls report.
struct Counter {
    int32_t count;
};
static_assert(sizeof(Counter) == 4);

// One byte of state with one output computed from two inputs.
template <class F>
int32_t Bistable(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, uint32_t id, F f)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, id, 1, false);
    // f gets the stored state and inputs 0 and 1. Its result is stored as 0 or 1 and written to
    // output 2, so the output shows the new state.
    Pins p(db, args);
    auto* state = static_cast<uint8_t*>(inst);
    *state = f(*state, p.Bool(0), p.Bool(1)) ? 1 : 0;
    p.SetBool(2, *state);
    return 0;
}

}  // namespace

int32_t T5stfb_R_TRIG(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* memory = static_cast<uint8_t*>(inst);
    // With T5OPT_RTRIGTRUE set, the remembered CLK starts at 1, so a CLK already true on the first
    // cycle gives no pulse. Without the option, that first cycle pulses.
    if (cmd == T5FBCMD_INITINSTANCE) {
        *memory = (T5_Status(db)->options & T5OPT_RTRIGTRUE) ? 1 : 0;
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 4, 1, false);
    Pins p(db, args);
    const uint8_t clk = p.Bool(0);
    p.SetBool(1, clk && !*memory);
    *memory = clk;
    return 0;
}

int32_t T5stfb_F_TRIG(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 5, 1, false);
    auto* memory = static_cast<uint8_t*>(inst);
    Pins p(db, args);
    const uint8_t clk = p.Bool(0);
    p.SetBool(1, *memory && !clk);
    *memory = clk;
    return 0;
}

int32_t T5stfb_RS(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    // Reset wins here; in SR, set wins when both inputs are true.
    return Bistable(cmd, db, inst, args, 2, [](bool q, bool s, bool r1) { return r1 ? false : (s ? true : q); });
}

int32_t T5stfb_SR(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Bistable(cmd, db, inst, args, 3, [](bool q, bool s1, bool r) { return s1 ? true : (r ? false : q); });
}

int32_t T5stfb_SEMA(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 12, 1, false);
    auto* state = static_cast<uint8_t*>(inst);
    Pins p(db, args);
    // busy holds the state from before this call. The first claim therefore gets false, and any
    // later claim while the state is 1 gets true. Release at input 1 counts only when no claim is
    // made, and it clears both the state and the output.
    bool busy = *state;
    if (p.Bool(0)) {
        *state = 1;
    } else if (p.Bool(1)) {
        busy = false;
        *state = 0;
    }
    p.SetBool(2, busy);
    return 0;
}

int32_t T5stfb_CMP(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 13, 4, false);
    Pins p(db, args);
    const int32_t a = p.Dint(0), b = p.Dint(1);
    p.SetBool(2, a < b);
    p.SetBool(3, a == b);
    p.SetBool(4, a > b);
    return 0;
}

int32_t T5stfb_CTU(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 6, sizeof(Counter), false);
    auto* c = static_cast<Counter*>(inst);
    Pins p(db, args);
    const int32_t pv = p.Dint(2);
    // Reset at input 1 wins. Otherwise each call with input 0 true adds one, not only a rising
    // edge, and the count stops at PV. With PV 3 the count runs 0, 1, 2, 3, and output 3 turns
    // true at 3.
    if (p.Bool(1))
        c->count = 0;
    else if (p.Bool(0) && c->count < pv)
        ++c->count;
    p.SetBool(3, c->count >= pv);
    p.SetDint(4, c->count);
    return 0;
}

int32_t T5stfb_CTD(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 7, sizeof(Counter), false);
    auto* c = static_cast<Counter*>(inst);
    Pins p(db, args);
    // Load copies PV into the count. Each call with input 0 true then takes one off until 0, and
    // output 3 is true at or below 0.
    if (p.Bool(1))
        c->count = p.Dint(2);
    else if (p.Bool(0) && c->count > 0)
        --c->count;
    p.SetBool(3, c->count <= 0);
    p.SetDint(4, c->count);
    return 0;
}

int32_t T5stfb_CTUD(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 8, sizeof(Counter), false);
    auto* c = static_cast<Counter*>(inst);
    Pins p(db, args);
    const bool cu = p.Bool(0), cd = p.Bool(1);
    const int32_t pv = p.Dint(4);
    // Priority is reset, then load, then up, then down. Counting down needs input 0 false, so with
    // both count inputs true the block only counts up.
    if (p.Bool(2))
        c->count = 0;
    else if (p.Bool(3))
        c->count = pv;
    else if (cu && c->count < pv)
        ++c->count;
    else if (cd && !cu && c->count > 0)
        --c->count;
    p.SetBool(5, c->count >= pv);
    p.SetBool(6, c->count <= 0);
    p.SetDint(7, c->count);
    return 0;
}

// --- timers and pulse sources ---

namespace {

// TON, TOF, TOFR, TP, TPR, BLINK, BLINKA, PLS, TMU, TMD and TMUSEC (flag unused by the last three).
struct Timer {
    uint32_t elapsed;
    uint32_t stamp;
    uint8_t flag;  // started, or armed for the pulse timers
    uint8_t out;
};
// The layout is fixed at 12 bytes, the size each timer reports to Protocol.
static_assert(sizeof(Timer) == 12 && offsetof(Timer, stamp) == 4 && offsetof(Timer, flag) == 8 &&
              offsetof(Timer, out) == 9);

void Measure(Timer* t, uint32_t now)
{
    // Adds only the time since the previous stamp, then moves the stamp, so successive calls sum
    // into elapsed without counting any span twice.
    t->elapsed += T5_Elapsed(now, t->stamp);
    t->stamp = now;
}

// The protocol of the timers: HOTRESTART re-bases the stamp so the stopped time is not counted.
template <class F>
int32_t TimerBlock(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, uint32_t id, F run)
{
    auto* t = static_cast<Timer*>(inst);
    if (cmd == T5FBCMD_HOTRESTART) {
        t->stamp = Now(db);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, id, sizeof(Timer), false);
    run(t, Pins(db, args), Now(db));
    return 0;
}

void TonStep(Timer* t, bool in, uint32_t pt, uint32_t now)
{
    // With PT 100, IN rising at 0 and calls at 40 and 110, elapsed reads 40, then 110 clamped to
    // 100 with the output set. After that no more time is measured.
    if (in) {
        if (!t->flag)
            t->stamp = now, t->flag = 1;
        if (!t->out) {
            Measure(t, now);
            if (t->elapsed >= pt)
                t->elapsed = pt, t->out = 1;
        }
    } else {
        t->elapsed = 0, t->out = 0, t->flag = 0;
    }
}

void TofStep(Timer* t, bool in, uint32_t pt, uint32_t now)
{
    // While IN is true, the output stays on and elapsed stays 0. flag makes the first call after
    // IN drops start a new stamp, and the output stays on until elapsed reaches PT.
    if (in) {
        t->elapsed = 0, t->out = 1, t->flag = 1;
        return;
    }
    if (t->flag)
        t->stamp = now, t->flag = 0;
    if (t->out) {
        Measure(t, now);
        if (t->elapsed >= pt)
            t->elapsed = pt, t->out = 0;
    }
}

void TpStep(Timer* t, bool in, uint32_t pt, uint32_t now)
{
    // A pulse starts only while flag is clear, then runs for PT whatever IN does. flag clears only
    // when the pulse is over and IN is false, so holding IN true gives a single pulse.
    if (in && !t->flag)
        t->stamp = now, t->flag = 1, t->out = 1;
    if (t->out) {
        Measure(t, now);
        if (t->elapsed >= pt)
            t->out = 0, t->elapsed = pt;
    }
    if (!t->out && !in)
        t->flag = 0, t->elapsed = 0;
}

void Outputs(const Pins& p, const Timer* t, unsigned q)
{
    p.SetBool(q, t->out);
    p.SetTime(q + 1, t->elapsed);
}

// TOFR and TPR: a reset clears everything and ends the call.
template <void (*Step)(Timer*, bool, uint32_t, uint32_t)>
void WithReset(Timer* t, const Pins& p, uint32_t now)
{
    if (p.Bool(2))
        *t = Timer{};
    else
        Step(t, p.Bool(0), p.Time(1), now);
    Outputs(p, t, 3);
}

// BLINK, BLINKA and PLS start as one: the call that starts measures 0.
bool Run(Timer* t, bool run, uint32_t now)
{
    if (!run) {
        t->elapsed = 0, t->out = 0, t->flag = 0;
        return false;
    }
    if (!t->flag)
        t->stamp = now, t->flag = 1;
    Measure(t, now);
    return true;
}

}  // namespace

int32_t T5stfb_TON(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 9, [](Timer* t, const Pins& p, uint32_t now) {
        TonStep(t, p.Bool(0), p.Time(1), now);
        Outputs(p, t, 2);
    });
}

int32_t T5stfb_TOF(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 10, [](Timer* t, const Pins& p, uint32_t now) {
        TofStep(t, p.Bool(0), p.Time(1), now);
        Outputs(p, t, 2);
    });
}

int32_t T5stfb_TP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 11, [](Timer* t, const Pins& p, uint32_t now) {
        TpStep(t, p.Bool(0), p.Time(1), now);
        Outputs(p, t, 2);
    });
}

int32_t T5stfb_TOFR(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 23, WithReset<TofStep>);
}

int32_t T5stfb_TPR(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 24, WithReset<TpStep>);
}

int32_t T5stfb_TMU(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 36, [](Timer* t, const Pins& p, uint32_t now) {
        // Counts up while input 0 is true and holds while it is false. Reset at input 1 clears it.
        // Once the preset at input 2 is reached, elapsed clamps and the output sets.
        if (p.Bool(1)) {
            t->elapsed = 0, t->stamp = 0, t->out = 0;
        } else if (p.Bool(0) && !t->out) {
            if (t->stamp == 0)
                t->stamp = now;
            Measure(t, now);
            if (t->elapsed >= p.Time(2))
                t->elapsed = p.Time(2), t->out = 1;
        }
        // The stamp moves on every call, measured or not, so a paused span is never added later.
        // The next running call adds only the time since the last call.
        t->stamp = now;
        Outputs(p, t, 3);
    });
}

int32_t T5stfb_TMD(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 37, [](Timer* t, const Pins& p, uint32_t now) {
        // Reset loads the preset into elapsed and counting goes down from there. When a step is at
        // least the time left, elapsed stops at 0 and the output sets.
        if (p.Bool(1)) {
            t->elapsed = p.Time(2), t->stamp = 0, t->out = 0;
        } else if (p.Bool(0) && !t->out) {
            if (t->stamp == 0)
                t->stamp = now;
            const uint32_t d = T5_Elapsed(now, t->stamp);
            if (d < t->elapsed)
                t->elapsed -= d;
            else
                t->elapsed = 0, t->out = 1;
        }
        t->stamp = now;
        Outputs(p, t, 3);
    });
}

int32_t T5stfb_TMUSEC(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* t = static_cast<Timer*>(inst);
    if (cmd == T5FBCMD_HOTRESTART) {
        t->stamp = T5_Status(db)->seconds;
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 52, sizeof(Timer), false);
    // Seconds from the status counter replace Now, and the preset and elapsed pins are DINT
    // values.
    const uint32_t now = T5_Status(db)->seconds;
    Pins p(db, args);
    if (p.Bool(1)) {
        t->elapsed = 0, t->stamp = 0, t->out = 0;
    } else if (p.Bool(0) && !t->out) {
        if (t->stamp == 0)
            t->stamp = now;
        t->elapsed += now - t->stamp;
        const auto preset = static_cast<uint32_t>(p.Dint(2));
        if (t->elapsed >= preset)
            t->elapsed = preset, t->out = 1;
    }
    t->stamp = now;
    p.SetBool(3, t->out);
    p.SetDint(4, static_cast<int32_t>(t->elapsed));
    return 0;
}

int32_t T5stfb_BLINK(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 19, [](Timer* t, const Pins& p, uint32_t now) {
        // The output flips each time half of PT has gathered. With PT 1000 and calls at 0, 300 and
        // 600, it flips at 600 and elapsed restarts at 0, dropping the 100 beyond the half.
        if (Run(t, p.Bool(0), now) && t->elapsed >= p.Time(1) / 2)
            t->elapsed = 0, t->out = !t->out;
        p.SetBool(2, t->out);
    });
}

int32_t T5stfb_BLINKA(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 28, [](Timer* t, const Pins& p, uint32_t now) {
        // The false phase lasts the time at pin 1 and the true phase the time at pin 2.
        if (Run(t, p.Bool(0), now) && t->elapsed >= p.Time(t->out ? 2 : 1))
            t->elapsed = 0, t->out = !t->out;
        p.SetBool(3, t->out);
    });
}

int32_t T5stfb_PLS(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return TimerBlock(cmd, db, inst, args, 25, [](Timer* t, const Pins& p, uint32_t now) {
        // The output is true for one call per period at pin 1, and a false input clears all state.
        if (!p.Bool(0)) {
            Run(t, false, now);
        } else if (t->out) {
            t->out = 0;  // the pulse call leaves the stamp: its time counts into the next period
        } else if (Run(t, true, now) && t->elapsed >= p.Time(1)) {
            t->elapsed = 0, t->out = 1;
        }
        p.SetBool(2, t->out);
    });
}

int32_t T5stfb_FLIPFLOP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 26, 2, false);
    auto* s = static_cast<uint8_t*>(inst);  // previous IN, output
    Pins p(db, args);
    const uint8_t in = p.Bool(0);
    // Reset clears both bytes. Otherwise the output toggles on each rising edge of input 0, and
    // storing the input each call keeps a held input from toggling again.
    if (p.Bool(1)) {
        s[0] = s[1] = 0;
    } else {
        if (in && !s[0])
            s[1] = !s[1];
        s[0] = in;
    }
    p.SetBool(2, s[1]);
    return 0;
}
