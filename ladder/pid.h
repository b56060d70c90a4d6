// PID loops in integer arithmetic: one step of one of 64 loops on a 16-word PID block, with
// deadband, slew and output limits, anti-windup, manual mode with bumpless transfer, a relay
// auto-tune and a time-proportioned on/off output. The ladder PID instructions and the IEC PID
// blocks both call fbk_pid; times are ticks of the 100-us time base, compared with wrap-around.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t PID_LOOPS = 64;

// The 16-word block, in the register image (ladder) or in an INT array (IEC blocks).
struct PidBlock {
    uint16_t period;      // 0: sample period in 10-ms units
    int16_t db_high;      // 1: deadband high
    int16_t db_low;       // 2: deadband low
    int16_t gain;         // 3: gain in hundredths
    int16_t deriv;        // 4: derivative time in 0.01 s (100 us with PID_DERIV_100US); 0 = none
    uint16_t rate;        // 5: integral rate in thousandths per second; 0 = none
    int16_t bias;         // 6
    int16_t out_high;     // 7: output high limit
    int16_t out_low;      // 8: output low limit
    uint16_t slew;        // 9: seconds for the output to travel 32,000 counts; 0 = no limit
    uint16_t flags;       // 10
    int16_t manual;       // 11: manual output; follows the output in automatic
    int16_t setpoint;     // 12
    int16_t pv;           // 13: process value
    int16_t output;       // 14: control output
    int16_t tp_period;    // 15: time-proportioning period in seconds; <= 0 on/off at the midpoint
};
static_assert(sizeof(PidBlock) == 32);
static_assert(offsetof(PidBlock, flags) == 20 && offsetof(PidBlock, output) == 28);
constexpr uint32_t PID_BLOCK_WORDS = 16;

// Flags of word 10.
constexpr uint16_t PID_FROM_BLOCK = 0x0001;     // callers take set point and mode bits from the block
constexpr uint16_t PID_MANUAL = 0x0002;
constexpr uint16_t PID_CALLED = 0x0004;         // set by every caller, not read here
constexpr uint16_t PID_MANUAL_UP = 0x0008;
constexpr uint16_t PID_MANUAL_DOWN = 0x0010;
constexpr uint16_t PID_ISA = 0x0080;            // the gain multiplies all three terms
constexpr uint16_t PID_REVERSE = 0x0100;        // error = process value - set point
constexpr uint16_t PID_INVERT = 0x0200;         // negated output, inverted time-proportioned bit
constexpr uint16_t PID_DERIV_PV = 0x0400;       // derivative of the process value
constexpr uint16_t PID_DB_SUBTRACT = 0x0800;
constexpr uint16_t PID_FREEZE_INT = 0x1000;     // integral held at a limit instead of back-calculated
constexpr uint16_t PID_DERIV_100US = 0x2000;
constexpr uint16_t PID_TIME_PROP = 0x4000;
constexpr uint16_t PID_INIT = 0x8000;

// Tune flags of the call context.
constexpr uint8_t PID_TUNE_DONE = 0x01;
constexpr uint8_t PID_TUNE_REQUEST = 0x02;
constexpr uint8_t PID_TUNE_TWO_THIRDS = 0x04;

struct PidCallContext {
    uint32_t time;         // 100-us ticks
    uint16_t loop;         // 0..63
    uint8_t tune_flags;    // PID_TUNE_*
    uint8_t tune_options;  // bits 1-2 rule form, 3-4 rule row, 5-7 hysteresis shift
};
static_assert(sizeof(PidCallContext) == 8);

// Results of fbk_pid without PID_TIME_PROP (with it: the time-proportioned bit, and 1 for
// initialisation and every refusal).
constexpr int32_t PID_DONE = 0;
constexpr int32_t PID_INITIALISED = 1;
constexpr int32_t PID_BAD_DEADBAND = 2;
constexpr int32_t PID_BAD_LIMITS = 3;
constexpr int32_t PID_BAD_LOOP = 4;  // loop index outside 0..63: nothing is touched

// Per-loop state, zero at start: the auto-tune half and the running half.
struct PidTuneState {
    uint32_t start_time;   // start of the measured oscillation
    uint32_t end_time;
    int16_t err_high;
    int16_t err_low;
    uint16_t state;        // 0-7
    int16_t setpoint;      // tuning set point
    int16_t saved_manual;  // manual output at the start of the test
    int16_t hysteresis;
    uint16_t saved_rate;   // integral rate kept across the step
    uint16_t manual;       // mode bits as the step uses them
    uint16_t up;
    uint16_t down;
};
struct PidRunState {
    int16_t last_out_tp;   // last output, read by the time-proportioning
    int16_t prev_diff_in;  // previous derivative input
    int16_t last_out_slew; // last output, read by the slew limit
    int16_t int_rem;       // integral remainder, hundredths carried between steps
    uint32_t last_time;    // time of the last step
    int32_t int_acc;       // integral accumulator
    uint32_t tp_switch;    // time of the last time-proportioning switch
    uint8_t tp_state;      // 0-3
    uint8_t tp_bit;        // 1 = off phase
    uint32_t slew_rem;     // slew allowance remainder
};
struct PidLoopState {
    PidTuneState at;
    PidRunState st;
};
extern PidTuneState pid_at[PID_LOOPS];
extern PidRunState pid_st[PID_LOOPS];

// Working values of the step being computed, shared by all loops.
struct PidWorking {
    uint32_t elapsed;
    int32_t diff;
    int32_t integ;
    int32_t out;
    int16_t err;
};
extern PidWorking pid_int;

// Extra relay cycles of the auto-tune, shared by all loops.
extern int8_t repeat;

// Tuning rules: {gain num, gain den, integral num, integral den, derivative num, derivative
// den}; row = form * 4 + row number (forms PID, PI, P).
extern const int32_t rule[12][6];

// No loop stepped or tuning yet: the times of the last steps are those of no step, as at power-up.
void Pid_PowerUp();
// One step of loop context.loop on block (both in/out).
int32_t fbk_pid(PidCallContext& context, PidBlock& block);

// Saturating signed 32-bit arithmetic: the result through out, 1 when it was clamped.
int adds32_limited(int32_t a, int32_t b, int32_t* out);
int subs32_limited(int32_t a, int32_t b, int32_t* out);
int muls32_limited(int32_t a, int32_t b, int32_t* out);
// The signed 64-bit value (high, low) times c, modulo 2^64.
void mul_int64_by_int16(uint32_t low, int32_t high, int16_t c, int64_t* out);

// Ladder PID instruction at word ip of the running program (just past its opcode): decodes
// the operands, runs fbk_pid when *power is on and returns the word after the operands;
// PID_BROKEN when the operands run past the program or out of the image (the program stops).
// indirect: the block operand names a register pair holding the block's byte offset.
constexpr uint32_t PID_BROKEN = UINT32_MAX;
uint32_t IEC_NON_IEC_PidParser(uint32_t ip, uint16_t opcode, uint32_t time, uint8_t* power, int indirect);
