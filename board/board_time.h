// The free-running time base: a 100-us counter from the board's monotonic clock, and the
// millisecond count the main loop's timer step advances from it. The platform layer (threads,
// timers, sockets) reads both, so they lie below everything that is built on it.
#pragma once

#include <cstdint>

extern uint32_t fpga_port;           // last time-base value read
extern uint32_t tchTic;              // 1-ms ticks

uint32_t FPGA_GetFrt();
// The counters as at power-up, before the time base was first read.
void BoardTime_PowerUp();

// A readiness call is a system call, which costs more than all the rest of an idle pass. A
// pacer lets its owner ask once per tick of the time base while nothing is heard, and in every
// pass for a while after something was: a client that has just had its answer sends the next
// request within microseconds, and would otherwise wait for the next tick. The window outlasts
// the pauses of a client that sends request after request, even on a busy machine.
constexpr uint32_t kPollBusyTicks = 100;  // 10 ms

struct PollPacer {
    uint32_t asked_at = 0;  // time-base value of the last call
    uint32_t heard_at = 0;  // time-base value of the last call that reported something
    bool asked = false;
    bool heard = false;
};

// The owner should ask now: a new tick since it last asked, or something heard lately.
inline bool PollPacer_Due(const PollPacer& p)
{
    return !p.asked || p.asked_at != fpga_port || (p.heard && fpga_port - p.heard_at < kPollBusyTicks);
}

// The owner asked; `heard`: the call reported something.
inline void PollPacer_Asked(PollPacer& p, bool heard)
{
    p.asked = true;
    p.asked_at = fpga_port;
    if (heard) {
        p.heard = true;
        p.heard_at = fpga_port;
    }
}
