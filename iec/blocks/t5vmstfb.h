// The runtime's standard function blocks, enumerated first by the block registry.
#pragma once

#include "iec/vm/t5vmfbl.h"

constexpr unsigned T5STD_BLOCKS = 54;
extern const T5BlockRow T5STDBLOCKS[T5STD_BLOCKS];

#define T5STFB(name) int32_t T5stfb_##name(uint16_t, T5VmDb*, void*, void*, const uint16_t*)
// Triggers, bistables, the semaphore, the comparator and the counters (CTU, CTD and CTUD are
// not in the registered list: an application's CTU and CTD bind to the controller's counters).
T5STFB(R_TRIG); T5STFB(F_TRIG); T5STFB(RS); T5STFB(SR); T5STFB(SEMA); T5STFB(CMP);
T5STFB(CTU); T5STFB(CTD); T5STFB(CTUD);
// Timers and pulse sources.
T5STFB(TON); T5STFB(TOF); T5STFB(TP); T5STFB(TOFR); T5STFB(TPR); T5STFB(TMU); T5STFB(TMD);
T5STFB(TMUSEC); T5STFB(BLINK); T5STFB(BLINKA); T5STFB(PLS); T5STFB(FLIPFLOP);
// Signal processing.
T5STFB(AVERAGE); T5STFB(AVERAGEL); T5STFB(HYSTER); T5STFB(HYSTERACC); T5STFB(LIM_ALRM);
T5STFB(INTEGRAL); T5STFB(DERIVATE); T5STFB(RAMP); T5STFB(CURVELIN); T5STFB(SURFLIN);
T5STFB(SIGPLAY); T5STFB(SIG_GEN);
// Alarms, calendar, stores, the bit splitter and the step blocks.
T5STFB(ALARM_M); T5STFB(ALARM_A); T5STFB(DTAT); T5STFB(DTEVERY); T5STFB(DTCURDATETIME);
T5STFB(STACKINT); T5STFB(LIFO); T5STFB(FIFO); T5STFB(UNPACK8); T5STFB(ISFCSTEP); T5STFB(ISFCINITSTEP);
// The CSV variable logger.
T5STFB(LOGFILECSV);
// Raw serial bytes and the Modbus RTU slaves.
T5STFB(SERIO); T5STFB(SERIO_B); T5STFB(MBSLAVERTU); T5STFB(MBSLAVERTUEX); T5STFB(MBSLAVERTUEXD);
#undef T5STFB

// Signals compiled into the application: the code offset of signal n (from 1), 0 when the code
// has no such signal or it has fewer than two points; its duration (the time of its last point)
// and its value at time t, read only within the code.
uint32_t T5stfb_GetSignal(const struct T5Code* code, uint32_t n, uint32_t* duration);
float T5stfb_GetSigVal(const struct T5Code* code, uint32_t signal, uint32_t t);
