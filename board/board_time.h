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
