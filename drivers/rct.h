// Software RTU character timers: five one-shot or periodic timers shared by the serial drivers,
// polled by the main loop and by the drivers' checks for input (no interrupt behind them).
#pragma once

#include <cstdint>

constexpr int RCT_TIMERS = 5;

enum RctState : uint16_t { RCT_FREE = 0, RCT_STOPPED = 1, RCT_RUNNING = 2 };
enum RctKind : uint16_t { RCT_ONE_SHOT = 1, RCT_PERIODIC = 2 };

struct RctTimer {
    uint16_t state;
    uint16_t kind;
    uint32_t remaining;  // ticks of 100 us
    uint32_t period;     // ticks of 100 us
    uint32_t start;      // ticks of 100 us
    void (*callback)();
};

extern RctTimer tmr[RCT_TIMERS];
extern uint8_t fRun;
// Wait and software end-of-frame times in microseconds by baud index (0-12).
extern const uint32_t cnt_table[13];

void RCT_Init();
uint8_t RCT_Allocate(void (*callback)());  // handle 1-5, 0 when all are taken
void RCT_Release(uint8_t handle);
// Kind 1: one-shot of cnt_table[value]; kind 2: periodic of value us; otherwise one-shot of value us.
void RCT_Set(uint8_t handle, uint32_t value, int kind);
void RCT_Stop(uint8_t handle);
void RCT_Start(uint8_t handle);
void RctISR(int arg = 0);
void RCT_RegCaptureCallback(void (*callback)());
