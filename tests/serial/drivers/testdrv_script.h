// The state of the scripted test driver, which the unit tests reach in the loaded driver through
// its exported TestDrv_State(): what the host called, and what the driver answers next.
#pragma once

#include <cstdint>

#include "serial/promgr_drv.h"

constexpr int32_t TESTDRV_YIELD = 0x7FFFFFFF;  // a scripted result: raise the yield flag instead
constexpr int TESTDRV_QUEUE = 256;

struct TestDrvState {
    DrvServices* services;
    int32_t init_result;
    int init_calls, exit_calls, scans, reads, writes, clear_stats;
    uint32_t control_calls, last_command, control_start_result;
    uintptr_t last_argument;
    // Results of Read and Write in call order; 0 once the queue is used up.
    int32_t results[TESTDRV_QUEUE];
    int result_count, result_next;
    // Register type per area code.
    int32_t reg_type[8];
    // What Read puts into its buffer, and what the last Read or Write was given.
    uint8_t read_fill[256];
    uint8_t last_body[32];
    uint8_t last_data[256];
    uint16_t stats[2];
};

using TestDrvStateFn = TestDrvState* (*)();
