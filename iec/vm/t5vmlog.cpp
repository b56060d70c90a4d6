/*
 * Keeps the VM's diagnostics in database segments: a bounded queue of application log entries, the
 * names left unresolved at build time, and a binary sampling trace. The trace samples up to eight
 * BOOL variables into a 900-byte buffer, one bit per variable. T5VMBsmp_Set configures its start
 * and stop triggers, start delay and run-on, T5VMBsmp_Activate advances it every cycle, and the
 * Get functions report it big-endian. A separate queue of system codes lives in process memory.
 */
#include "iec/vm/t5vmlog.h"

#include <cstring>

#include "core/util.h"
#include "iec/comm/t5file.h"

namespace {

constexpr size_t NAME = 16;
// One byte per sample.
constexpr unsigned SAMPLES = 900;

uint16_t g_sysLog[16];  // 0 = free slot; nothing in this system pushes system codes

T5BsmpState* Bsmp(T5VmDb* db) { return T5_Seg<T5BsmpState>(db, T5SEG_BSAMPLING); }

// Index 0 means no variable and reads as 0; so does any index outside the 8-bit segment.
uint8_t Bool8(T5VmDb* db, uint16_t index)
{
    return index && index < db->table[T5SEG_DATA8].capacity ? T5_Seg(db, T5SEG_DATA8)[index] : 0;
}

// Records the time sampling stopped, or the time data was read while sampling went on.
void StampEvent(T5BsmpState* s)
{
    s->date = T5RtClk_GetCurDateStamp();
    s->time = T5RtClk_GetCurTimeStamp();
}

void TakeSample(T5VmDb* db, T5BsmpState* s)
{
    // counter holds the low 32 bits of the sample count, and wraps counts its overflows.
    if (++s->counter == 0)
        ++s->wraps;
    uint8_t bits = 0;
    // Variable k sets bit k, and the list ends at the first zero index. For example, vars 12 and
    // 40 with DATA8[12] = 1 and DATA8[40] = 0 give 0x01.
    for (unsigned k = 0; k < 8 && s->vars[k]; ++k)
        if (Bool8(db, s->vars[k]))
            bits |= static_cast<uint8_t>(1u << k);
    // Keeps the write index inside the buffer, whatever value it arrives with.
    if (s->nbSamples >= SAMPLES)
        s->nbSamples = 0;
    s->samples[s->nbSamples++] = bits;
    // The 900th sample marks the buffer full. With STOPFULL, sampling stops and the index stays at
    // 900; otherwise writing wraps to the start.
    if (s->nbSamples == SAMPLES) {
        s->flags |= T5BSMP_FULL;
        if (s->flags & T5BSMP_STOPFULL)
            s->flags &= ~T5BSMP_SAMPLING;
        else
            s->nbSamples = 0;
    }
}

}  // namespace

// Appends at the tail, and a full queue drops the new entry. T5FLAG_LOG marks that entries are
// waiting.
void T5VMLog_Push(T5VmDb* db, uint16_t code, uint16_t argument, uint32_t data)
{
    T5VmStatus* st = T5_Status(db);
    if (st->logCount >= T5MAX_LOG)
        return;
    T5_Seg<T5LogEntry>(db, T5SEG_LOG)[st->logCount++] = {code, argument, data};
    st->flags |= T5FLAG_LOG;
}

// Removes the oldest entry by shifting the rest down. When the count is 0 or out of range, the
// outputs get zeros and 0 is returned. Null outputs are skipped.
int T5VMLog_Pop(T5VmDb* db, uint16_t* code, uint16_t* argument, uint32_t* data)
{
    T5VmStatus* st = T5_Status(db);
    T5LogEntry e{};
    const int got = st->logCount > 0 && st->logCount <= T5MAX_LOG;
    if (got) {
        T5LogEntry* log = T5_Seg<T5LogEntry>(db, T5SEG_LOG);
        e = log[0];
        std::memmove(log, log + 1, (st->logCount - 1u) * sizeof(T5LogEntry));
        if (--st->logCount == 0)
            st->flags &= ~T5FLAG_LOG;
    }
    if (code)
        *code = e.code;
    if (argument)
        *argument = e.argument;
    if (data)
        *data = e.data;
    return got;
}

// Slots are 16 bytes. A name of 16 characters or more is cut to its first 13 plus "..", e.g.
// VERY_LONG_BLOCK_NAME becomes VERY_LONG_BLO.., and the cleared slot supplies the terminator.
void T5VMLog_RegisterUnresolved(T5VmDb* db, const char* name)
{
    T5VmStatus* st = T5_Status(db);
    if (!name || st->unresolvedCount >= T5MAX_UNRESOLVED)
        return;
    char* slot = T5_Seg<char>(db, T5SEG_UNRESOLVED) + NAME * st->unresolvedCount++;
    std::memset(slot, 0, NAME);
    if (strnlen(name, NAME) >= NAME) {
        std::memcpy(slot, name, 13);
        std::memcpy(slot + 13, "..", 2);
    } else {
        std::strcpy(slot, name);
    }
}

const char* T5VMLog_GetUnresolved(T5VmDb* db, uint32_t n)
{
    if (n >= T5_Status(db)->unresolvedCount || n >= T5MAX_UNRESOLVED)
        return nullptr;
    return T5_Seg<char>(db, T5SEG_UNRESOLVED) + NAME * n;
}

// Takes the oldest system code and shifts the rest down. A zero first slot means the queue is
// empty: 0 is returned and *code is set to 0.
int T5VMLog_PopSys(uint16_t* code)
{
    const uint16_t c = g_sysLog[0];
    if (code)
        *code = c;
    if (!c)
        return 0;
    std::memmove(g_sysLog, g_sysLog + 1, sizeof g_sysLog - sizeof g_sysLog[0]);
    g_sysLog[15] = 0;
    return 1;
}

// Settings words are little-endian: 0 flags, 1 and 2 the period's high and low halves, 3 and 4 the
// start and stop trigger indices, 5 the start delay, 6 the run-on, 7 the variable count capped at
// 8, then the variable indices. With null words the state stays cleared and the trace disabled.
int T5VMBsmp_Set(T5VmDb* db, const uint8_t* words)
{
    T5BsmpState* s = Bsmp(db);
    std::memset(s, 0, sizeof *s);
    if (!words)
        return 0;
    auto w = [&](unsigned k) { return GetLe16(words + 2 * k); };
    // Bits 8 to 10 of the flags word are dropped.
    s->flags = w(0) & 0xF8FF;
    // For example, words 1 and 500 give a period of 65536 + 500 = 66036.
    s->period = w(2) + 65536u * w(1);
    s->startTrigger = w(3);
    s->stopTrigger = w(4);
    s->startDelay = w(5);
    s->runOn = w(6);
    const unsigned n = w(7) < 8 ? w(7) : 8;
    for (unsigned k = 0; k < n; ++k)
        s->vars[k] = w(8 + k);
    // Trigger states are seeded with their current values, so a trigger already set does not count
    // as an edge on the first cycle.
    s->lastStart = Bool8(db, s->startTrigger);
    s->lastStop = Bool8(db, s->stopTrigger);
    // ENABLED together with ATONCE starts sampling straight away, without waiting for a trigger.
    if ((s->flags & (T5BSMP_ENABLED | T5BSMP_ATONCE)) == (T5BSMP_ENABLED | T5BSMP_ATONCE))
        s->flags |= T5BSMP_SAMPLING | T5BSMP_STARTED;
    if (s->period)
        s->last = T5_Status(db)->stamp;
    return 0;
}

// Manual start or stop of an enabled trace. A start is ignored once STARTED is set, and a stop
// acts only while sampling.
void T5VMBsmp_Ctl(T5VmDb* db, int start)
{
    T5BsmpState* s = Bsmp(db);
    if (!(s->flags & T5BSMP_ENABLED))
        return;
    if (start) {
        if (!(s->flags & T5BSMP_STARTED)) {
            s->flags |= T5BSMP_SAMPLING | T5BSMP_STARTED;
            if (s->period)
                s->last = T5_Status(db)->stamp;
        }
    } else if (s->flags & T5BSMP_SAMPLING) {
        s->flags &= ~T5BSMP_SAMPLING;
        StampEvent(s);
    }
}

// Each call runs, in order: start-trigger edge, start-delay countdown, period gate, sample, run-on
// countdown, stop-trigger edge. remain holds the start delay while not sampling and the run-on
// while sampling.
void T5VMBsmp_Activate(T5VmDb* db, uint32_t)
{
    T5BsmpState* s = Bsmp(db);
    if (!(s->flags & T5BSMP_ENABLED))
        return;
    const uint32_t now = T5_Status(db)->stamp;

    // Start edges are watched only until the trace has started; STARTFALL selects the falling
    // edge.
    if (!(s->flags & T5BSMP_STARTED) && s->startTrigger) {
        const uint8_t v = Bool8(db, s->startTrigger);
        if (v != s->lastStart) {
            const bool edge = (s->flags & T5BSMP_STARTFALL) ? v == 0 : v != 0;
            if (edge && !(s->flags & T5BSMP_SAMPLING)) {
                if (s->startDelay)
                    s->remain = s->period ? s->startDelay * s->period : s->startDelay + 1u;
                else
                    s->flags |= T5BSMP_SAMPLING;
                s->flags |= T5BSMP_STARTED;
                if (s->period)
                    s->last = now;
            }
            s->lastStart = v;
        }
    }

    if (!(s->flags & T5BSMP_SAMPLING)) {
        // Only a start delay that runs out starts sampling; a finished trace stays finished.
        if (s->remain == 0)
            return;
        uint32_t step = 1;
        if (s->period) {
            // With a period, the countdown follows elapsed stamp time.
            step = T5_Elapsed(now, s->last);
            s->last = now;
        }
        s->remain = s->remain > step ? s->remain - step : 0;
        if (s->remain)
            return;
        s->flags |= T5BSMP_SAMPLING;
        // Resetting last here makes the first sample wait one full period after the delay ends.
        s->last = now;
    }

    if (s->period) {
        // For example, with period 100 and last 1000, a stamp of 1099 skips, while 1100 samples
        // and moves last to 1100.
        if (T5_Elapsed(now, s->last) < s->period)
            return;
        s->last = now;
    } else {
        // Without a period every call samples, and last only counts calls.
        ++s->last;
    }

    TakeSample(db, s);

    // A run-on set by the stop trigger is counted down once per sample, and sampling stops when it
    // reaches zero. For example, runOn 3 gives three more samples after the one that saw the stop
    // edge.
    if ((s->flags & T5BSMP_SAMPLING) && s->remain) {
        const uint32_t step = s->period ? s->period : 1;
        s->remain = s->remain > step ? s->remain - step : 0;
        if (!s->remain) {
            s->flags &= ~T5BSMP_SAMPLING;
            StampEvent(s);
        }
    }

    if (s->stopTrigger) {
        const uint8_t v = Bool8(db, s->stopTrigger);
        // A stop edge counts only while sampling with no run-on pending. lastStop is updated in
        // every case, so edges seen while stopped are not acted on later.
        if (v != s->lastStop && (s->flags & T5BSMP_SAMPLING) && !s->remain) {
            const bool edge = (s->flags & T5BSMP_STOPFALL) ? v == 0 : v != 0;
            if (edge) {
                if (s->runOn) {
                    s->remain = s->period ? s->runOn * s->period : s->runOn;
                    if (s->period)
                        s->last = now;
                } else {
                    s->flags &= ~T5BSMP_SAMPLING;
                    StampEvent(s);
                }
            }
        }
        s->lastStop = v;
    }
}

uint32_t T5VMBsmp_GetSettingsSize() { return T5BSMP_SETTINGS_SIZE; }

// The reply starts with its length, not counting that first word. The period goes out as 32 bits,
// and all eight variable slots are written, unused ones as 0.
uint32_t T5VMBsmp_GetSettings(T5VmDb* db, uint32_t, uint8_t* b)
{
    const T5BsmpState* s = Bsmp(db);
    PutBe16(b, T5BSMP_SETTINGS_SIZE - 2);
    PutBe16(b + 2, s->flags);
    PutBe32(b + 4, s->period);
    PutBe16(b + 8, s->startDelay);
    PutBe16(b + 10, s->runOn);
    PutBe16(b + 12, s->startTrigger);
    PutBe16(b + 14, s->stopTrigger);
    for (unsigned k = 0; k < 8; ++k)
        PutBe16(b + 16 + 2 * k, s->vars[k]);
    return T5BSMP_SETTINGS_SIZE;
}

uint32_t T5VMBsmp_GetDataSize() { return T5BSMP_DATA_SIZE; }

// While sampling goes on, the read time is stamped so the reply carries when it was taken. All 900
// sample bytes are sent, whatever nbSamples holds.
uint32_t T5VMBsmp_GetData(T5VmDb* db, uint32_t, uint8_t* b)
{
    T5BsmpState* s = Bsmp(db);
    if (s->flags & T5BSMP_SAMPLING)
        StampEvent(s);
    PutBe16(b, T5BSMP_DATA_SIZE - 2);
    PutBe32(b + 2, s->wraps);
    PutBe32(b + 6, s->counter);
    PutBe16(b + 10, s->flags);
    PutBe16(b + 12, s->nbSamples);
    PutBe32(b + 14, s->date);
    PutBe32(b + 18, s->time);
    std::memcpy(b + 22, s->samples, SAMPLES);
    return T5BSMP_DATA_SIZE;
}
