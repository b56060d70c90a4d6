#include "drivers/rct.h"

#include <iterator>

#include "board/board.h"

RctTimer tmr[RCT_TIMERS];
uint8_t fRun = 0;

// 9600 baud and up share one time: below 4800 baud a frame gap is long enough to need its own.
const uint32_t cnt_table[13] = {150000, 150000, 150000, 150000, 150000, 26666, 26666,
                                26666,  26666,  26666,  26666,  26666,  26730};

namespace {

constexpr uint32_t kUsPerTick = 100;
constexpr uint32_t kMinRebasedTicks = 8;

bool time_started = false;
uint64_t first_second = 0;
void (*capture_callback)() = nullptr;

// Ticks of 100 us counted from the first reading's whole second. The board's monotonic clock
// rather than the time of day: the controller sets the system clock, and a jump would fire or
// stall every running timer.
uint32_t Now()
{
    uint64_t ns = Board_MonotonicNs();
    uint64_t sec = ns / 1000000000ull;
    if (!time_started) {
        time_started = true;
        first_second = sec;
    }
    return static_cast<uint32_t>((sec - first_second) * 10000 + ns % 1000000000ull / (kUsPerTick * 1000));
}

RctTimer* Timer(uint8_t handle)
{
    return handle >= 1 && handle <= RCT_TIMERS ? &tmr[handle - 1] : nullptr;
}

}  // namespace

void RCT_Init()
{
    for (RctTimer& t : tmr)
        t = RctTimer {};
    fRun = 0;
}

uint8_t RCT_Allocate(void (*callback)())
{
    for (int i = 0; i < RCT_TIMERS; ++i)
        if (tmr[i].state == RCT_FREE) {
            // A fresh owner starts without the previous owner's period.
            tmr[i] = RctTimer {RCT_STOPPED, RCT_ONE_SHOT, 0, 0, 0, callback};
            return static_cast<uint8_t>(i + 1);
        }
    return 0;
}

void RCT_Release(uint8_t handle)
{
    if (RctTimer* t = Timer(handle))
        t->state = RCT_FREE;
}

void RCT_Set(uint8_t handle, uint32_t value, int kind)
{
    RctTimer* t = Timer(handle);
    if (!t)
        return;
    if (kind == RCT_ONE_SHOT) {
        if (value >= std::size(cnt_table))
            return;
        t->kind = RCT_ONE_SHOT;
        t->period = cnt_table[value] / kUsPerTick;
    } else {
        t->kind = kind == RCT_PERIODIC ? RCT_PERIODIC : RCT_ONE_SHOT;
        t->period = value / kUsPerTick;
    }
}

void RCT_Stop(uint8_t handle)
{
    RctTimer* t = Timer(handle);
    if (t && t->state != RCT_FREE)
        t->state = RCT_STOPPED;
}

void RCT_Start(uint8_t handle)
{
    RctTimer* t = Timer(handle);
    if (!t || t->state == RCT_FREE || t->period == 0)
        return;
    const uint32_t now = Now();
    if (!fRun) {
        fRun = 1;
        *t = RctTimer {RCT_RUNNING, t->kind, t->period, t->period, now, t->callback};
        return;
    }
    // Every running timer is re-based to the same start, so that one time reading per poll serves
    // them all; what it has left is kept, with a floor against firing inside this start.
    for (RctTimer& o : tmr) {
        if (&o == t) {
            o.remaining = o.period;
            o.start = now;
            o.state = RCT_RUNNING;
        } else if (o.state == RCT_RUNNING) {
            uint32_t elapsed = now - o.start;
            uint32_t left = elapsed >= o.remaining ? 0 : o.remaining - elapsed;
            o.remaining = left < kMinRebasedTicks ? kMinRebasedTicks : left;
            o.start = now;
        }
    }
}

void RctISR(int)
{
    bool have_now = false;
    uint32_t now = 0;
    for (RctTimer& t : tmr) {
        if (t.state != RCT_RUNNING)
            continue;
        if (!have_now) {
            now = Now();
            have_now = true;
        }
        uint32_t elapsed = now - t.start;
        if (t.remaining < elapsed) {
            if (t.callback)
                t.callback();
            if (t.kind == RCT_PERIODIC) {
                t.remaining = t.period;
                t.start = now;
            } else {
                t.state = RCT_STOPPED;
            }
        } else {
            t.remaining -= elapsed;
            t.start = now;
        }
    }
    // A callback may have started another timer: look at all of them afterwards.
    fRun = 0;
    for (const RctTimer& t : tmr)
        if (t.state == RCT_RUNNING)
            fRun = 1;
}

void RCT_RegCaptureCallback(void (*callback)())
{
    capture_callback = callback;
}
