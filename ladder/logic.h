// Ladder interpreter: runs the downloaded program once per controller scan.
#pragma once

#include <cstdint>

#include "core/plc_state.h"  // RegTokLen_16b

// Runs the program (size in bytes) once: -1 when it reached its end or an IEC cycle ran
// instead, else the word index just past the last word read before the stop.
int32_t LogicUpdate(const uint8_t* program, uint32_t size);

// Every path that writes a program image the scan runs (a download, the stored program read at
// power-up, an on-line change, a reset to defaults) calls this: the next scan decodes the image
// again instead of running what was decoded from the old one.
void Logic_ProgramChanged();

// Scan context, read by the timer, PID and step instructions.
extern uint32_t local_frt_100us;     // time base at the start of this scan
extern uint16_t time_frt_100us;      // its low 14 bits, the stamp of the 16-bit timers
extern uint32_t local_scan_time;     // ms since the previous scan's start
extern uint32_t local_scan_time_rm;  // ticks below a ms, carried into the next scan

// Screen state: per scan, except the last request written to SR1.
extern uint16_t screen_latch;
extern uint16_t change_screen;
extern uint16_t old_change_screen;
