// Time base, software timers, front buttons and status LEDs.
#pragma once

#include <cstdint>

#include "board/board_time.h"

extern uint16_t sysTic;              // 10-ms ticks
extern uint32_t sysDTic;             // 10-ms ticks
extern uint8_t sysFlash;             // toggles every 500 ms
extern uint8_t Flash100ms;
extern uint8_t Flashcount;           // on/off pairs still to blink, 255 = without end
extern uint8_t button_hit;
extern uint8_t Sys_LoadPGM_Status;
extern uint8_t Sys_ManualLoadKey;

constexpr uint8_t BUTTON_RUN = 0x01;
constexpr uint8_t BUTTON_LOAD = 0x02;

// Counters, soft timers, button and blink state as the controller has them after power-up.
void Timer_PowerUp();
// The main loop reads the time base at the start of every pass (TimerISR), and the scan at its
// own start, so fpga_port is the time of the pass: a step that only polls or looks for a deadline
// once per tick takes it from there instead of reading the clock again. True once per tick of
// it: `seen` keeps the tick the caller last acted on.
inline bool Timer_NewTick(uint32_t& seen)
{
    if (seen == fpga_port)
        return false;
    seen = fpga_port;
    return true;
}
void Timer_Init(uint32_t* base, uint32_t tick_us);
uint8_t Timer_Allocate(int n);
uint32_t Timer_Start(int i, uint32_t ms);
void Timer_Stop(int i);
int Timer_Status(int i);
void Timer_Release(int i);
void TimerISR();
uint8_t ButtonSample();
void LED_Update();
int SYS_GetOkLed();
int SYS_GetRunLed();
void SYS_SetStatusLeds(int ok, int run);
int SetStatusLeds_fork();
void TCH_Beep(...);
void TCH_BeepOvrd(...);
// Waits without yielding until the time base has advanced by ms milliseconds.
void Delay(uint32_t ms);
