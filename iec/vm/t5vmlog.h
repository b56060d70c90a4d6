// The VM error log (16 entries, oldest first), the names of unresolved blocks, the runtime's
// system log, and boolean sampling: a trace of up to eight BOOL variables into a 900-sample
// buffer with start and stop triggers, read by the programming tool.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

void T5VMLog_Push(T5VmDb* db, uint16_t code, uint16_t argument, uint32_t data);
int T5VMLog_Pop(T5VmDb* db, uint16_t* code, uint16_t* argument, uint32_t* data);
void T5VMLog_RegisterUnresolved(T5VmDb* db, const char* name);
const char* T5VMLog_GetUnresolved(T5VmDb* db, uint32_t n);
int T5VMLog_PopSys(uint16_t* code);

// Segment 27.
struct T5BsmpState {
    uint32_t period;       // milliseconds, 0 = one sample per cycle
    uint32_t last;         // stamp of the last sample, or the cycle counter without a period
    uint32_t remain;       // start delay or run-on still to go
    uint32_t wraps;
    uint32_t counter;
    uint32_t date;         // date and time of the last trigger event
    uint32_t time;
    uint16_t startDelay;
    uint16_t runOn;
    uint16_t vars[8];      // DATA8 indexes, 0 ends the list
    uint16_t flags;
    uint16_t startTrigger;
    uint16_t stopTrigger;
    uint16_t nbSamples;
    uint8_t lastStart;
    uint8_t lastStop;
    uint8_t samples[900];
};
static_assert(sizeof(T5BsmpState) == 960);
static_assert(offsetof(T5BsmpState, startDelay) == 28 && offsetof(T5BsmpState, vars) == 32 &&
              offsetof(T5BsmpState, flags) == 48 && offsetof(T5BsmpState, nbSamples) == 54 &&
              offsetof(T5BsmpState, lastStart) == 56 && offsetof(T5BsmpState, samples) == 58);

enum : uint16_t {
    T5BSMP_ENABLED = 0x001,
    T5BSMP_ATONCE = 0x002,
    T5BSMP_STOPFULL = 0x008,
    T5BSMP_STARTFALL = 0x010,
    T5BSMP_STOPFALL = 0x020,
    T5BSMP_SAMPLING = 0x100,
    T5BSMP_FULL = 0x200,
    T5BSMP_STARTED = 0x400,
};

constexpr uint32_t T5BSMP_SETTINGS_SIZE = 32;
constexpr uint32_t T5BSMP_DATA_SIZE = 922;

// `words`: the application's settings words (16-bit little-endian), null for none.
int T5VMBsmp_Set(T5VmDb* db, const uint8_t* words);
void T5VMBsmp_Ctl(T5VmDb* db, int start);
void T5VMBsmp_Activate(T5VmDb* db, uint32_t unused);
uint32_t T5VMBsmp_GetSettingsSize();
uint32_t T5VMBsmp_GetSettings(T5VmDb* db, uint32_t id, uint8_t* buffer);
uint32_t T5VMBsmp_GetDataSize();
uint32_t T5VMBsmp_GetData(T5VmDb* db, uint32_t id, uint8_t* buffer);
