// The standard alarm, calendar, store, bit-splitter and step blocks.
#include <algorithm>
#include <cstddef>

#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"

using t5fb::Now;
using t5fb::Pins;
using t5fb::Protocol;

namespace {
enum : uint8_t { IDLE = 0, ACTIVE = 1, ACKED = 2 };

// The pins are condition, acknowledge and, in manual mode, reset. The outputs are active and
// acknowledged. Acknowledge is read as a level, not an edge. An automatic alarm left
// unacknowledged stays active after its condition clears. A manual alarm stays acknowledged until
// the condition is FALSE and reset is TRUE.
int32_t Alarm(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, bool manual)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, manual ? 33 : 34, 1, false);
    auto* s = static_cast<uint8_t*>(inst);
    Pins p(db, args);
    const bool cond = p.Bool(0), ack = p.Bool(1);
    const bool reset = manual && p.Bool(2);
    const unsigned out = manual ? 3 : 2;
    switch (*s) {
    case IDLE:
        if (cond)
            *s = ACTIVE;
        break;
    case ACTIVE:
        if (ack)
            *s = manual || cond ? ACKED : IDLE;
        break;
    case ACKED:
        // While acknowledged, a condition that stays TRUE keeps the alarm in ACKED and never
        // reactivates it.
        if (!cond && (reset || !manual))
            *s = IDLE;
        break;
    default:
        *s = IDLE;  // a damaged state byte restarts the alarm
        break;
    }
    p.SetBool(out, *s == ACTIVE);
    p.SetBool(out + 1, *s == ACKED);
    return 0;
}
}  // namespace

int32_t T5stfb_ALARM_M(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Alarm(cmd, db, inst, args, true);
}

int32_t T5stfb_ALARM_A(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Alarm(cmd, db, inst, args, false);
}

namespace {
struct DtAt {
    uint32_t date;
    uint32_t time;
    uint8_t pulse;
    uint8_t done;
    uint8_t armed;
};
static_assert(sizeof(DtAt) == 12);
}  // namespace

int32_t T5stfb_DTAT(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 29, sizeof(DtAt), false);
    auto* d = static_cast<DtAt*>(inst);
    Pins p(db, args);
    // The first call, or a TRUE pin 4, takes the target and rearms. Pins 0 to 2 are year, month
    // and day and pin 3 is the time of day. The outputs are pulse and done.
    if (!d->armed || p.Bool(4)) {
        // Year, month and day pack as year·65536 + month·256 + day. The month keeps only its low 8
        // bits and the day its low 8 bits.
        d->date = static_cast<uint32_t>(p.Dint(0)) << 16 | (static_cast<uint32_t>(p.Dint(1)) << 8 & 0xFFFF) |
                  (static_cast<uint32_t>(p.Dint(2)) & 0xFF);
        d->time = p.Time(3);
        d->armed = 1, d->done = 0, d->pulse = 0;
    } else if (d->done) {
        // The pulse lasts one call after firing, while done holds until the block is rearmed.
        d->pulse = 0;
    } else {
        uint32_t today = T5RtClk_GetCurDateStamp();
        uint32_t target = d->date;
        if ((target >> 16) == 0) {
            // No year: compare month and day, or the day of month alone, or nothing.
            if (target & 0xFF00)
                today &= 0xFFFF;
            else if (target & 0xFF)
                today &= 0xFF;
            else
                today = 0, target = 0;
        }
        // Date and time are compared separately. Even on a date past the target, the block waits
        // for a time of day at or after pin 3.
        if (today >= target && T5RtClk_GetCurTimeStamp() >= d->time)
            d->done = d->pulse = 1;
    }
    p.SetBool(5, d->pulse);
    p.SetBool(6, d->done);
    return 0;
}

namespace {
struct DtEvery {
    int32_t days;
    uint32_t ms;
    uint32_t stamp;
    uint8_t pulse;
};
static_assert(sizeof(DtEvery) == 16);
}  // namespace

int32_t T5stfb_DTEVERY(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* d = static_cast<DtEvery*>(inst);
    if (cmd == T5FBCMD_HOTRESTART) {
        // A running block moves its stamp to now, so downtime is not counted. One that has not
        // started keeps its 0.
        if (d->stamp)
            d->stamp = Now(db);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 30, sizeof *d, false);
    Pins p(db, args);
    const uint32_t now = Now(db);
    if (!p.Bool(0)) {
        *d = DtEvery{};
    } else if (d->stamp == 0) {
        // The first running call pulses at once and starts the clock.
        d->stamp = now, d->pulse = 1;
    } else if (d->pulse) {
        // The call after a pulse only clears it. The stamp is left alone, so that call's time is
        // counted on the next call.
        d->pulse = 0;
    } else {
        d->ms += T5_Elapsed(now, d->stamp);
        // Whole days carry out of the millisecond count.
        if (d->ms > T5_MS_PER_DAY) {
            d->days += static_cast<int32_t>(d->ms / T5_MS_PER_DAY);
            d->ms %= T5_MS_PER_DAY;
        }
        // The block fires once pin 1 days and pin 2 milliseconds have passed, then counts again
        // from 0. Example: 1 day and 3600000 ms fire after 25 h of running.
        if (d->days >= p.Dint(1) && d->ms >= p.Time(2))
            d->days = 0, d->ms = 0, d->pulse = 1;
        d->stamp = now;
    }
    p.SetBool(3, d->pulse);
    return 0;
}

int32_t T5stfb_DTCURDATETIME(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 46, 0, true);
    Pins p(db, args);
    uint32_t date = 0, t = 0;
    uint8_t dst = 0;
    T5RtClk_GetCurDateTimeStamp(p.Bool(0), &date, &t, &dst);
    p.SetDint(1, static_cast<int32_t>(date >> 16));
    p.SetDint(2, static_cast<int32_t>(date >> 8 & 0xFF));
    p.SetDint(3, static_cast<int32_t>(date & 0xFF));
    // The time stamp is milliseconds of the day. Example: 45296789 gives 12 h 34 min 56 s 789 ms.
    p.SetDint(4, static_cast<int32_t>(t / 3600000));
    p.SetDint(5, static_cast<int32_t>(t / 60000 % 60));
    p.SetDint(6, static_cast<int32_t>(t / 1000 % 60));
    p.SetDint(7, static_cast<int32_t>(t % 1000));
    p.SetTime(8, t);
    p.SetBool(9, dst);
    return 0;
}

namespace {
constexpr int32_t STACK = 128;
// The pins are push, pop, reset, value in and capacity. The outputs are empty, overflow and the
// top value. Push and pop act on rising edges. A reset wins over both, and a pop wins over a push
// on the same call.
struct StackInt {
    int32_t stack[STACK];
    int32_t count;
    int32_t n;
    uint8_t push;
    uint8_t pop;
};
static_assert(sizeof(StackInt) == 524 && offsetof(StackInt, count) == 512 && offsetof(StackInt, push) == 520);
}  // namespace

int32_t T5stfb_STACKINT(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* s = static_cast<StackInt*>(inst);
    if (cmd == T5FBCMD_INITINSTANCE) {
        // Before the first reset, the capacity is the full 128.
        s->n = STACK;
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 14, sizeof *s, false);
    Pins p(db, args);
    const uint8_t push = p.Bool(0), pop = p.Bool(1);
    // Bounded again at every use: the instance survives hot starts.
    const int32_t n = std::clamp(s->n, 0, STACK);
    s->count = std::clamp(s->count, 0, n);
    // The overflow output is written only when a reset or an edge decides it, and holds otherwise.
    int overflow = -1;
    if (p.Bool(2)) {
        // The capacity on pin 4 is taken only on a reset, clamped to 0 … 128.
        s->n = std::clamp(p.Dint(4), 0, STACK);
        s->count = 0, overflow = 0;
    } else if (pop && !s->pop) {
        if (s->count > 0)
            --s->count;
        overflow = 0;
    } else if (push && !s->push) {
        // A push onto a full stack sets overflow and drops the value.
        overflow = s->count >= n;
        if (!overflow)
            s->stack[s->count++] = p.Dint(3);
    }
    s->push = push, s->pop = pop;
    p.SetBool(5, s->count == 0);
    if (overflow >= 0)
        p.SetBool(6, overflow);
    p.SetDint(7, s->count > 0 && s->count <= std::clamp(s->n, 0, STACK) ? s->stack[s->count - 1] : 0);
    return 0;
}

namespace {
// The buffer is kept as its argument index (plus 1, 0 = none yet) and its element count, never
// as an address: the record fits the target's 24 bytes on every host and survives a hot start.
struct Store {
    // read is the index of the element shown on the output. For a LIFO it is the top, one below
    // write; for a FIFO it is the oldest element.
    int32_t read;
    int32_t write;
    uint32_t count;
    uint32_t capacity;
    // buffer holds pin 6's argument index plus 1, so 0 means no buffer is bound yet.
    uint32_t buffer;
    uint8_t push;
    uint8_t pop;
};
static_assert(sizeof(Store) == 24 && offsetof(Store, buffer) == 16 && offsetof(Store, push) == 20);

// Pins after the type code: push 1, pop 2, reset 3, value in 4, value out 5, buffer 6 (its count
// 7), empty 8, overflow 9, count 10, read index 11, write index 12. Outputs carry no lock test.
int32_t StoreBlock(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, bool lifo)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, lifo ? 32 : 31, sizeof(Store), true);
    auto* s = static_cast<Store*>(inst);
    const Pins p(db, args, false);
    const uint16_t type = p.Word(0);
    p.ForceBool(9, false);
    unsigned seg;
    uint32_t width = 0;
    uint32_t room = 0;
    uint8_t* buffer = nullptr;
    uint32_t outSize = 0;
    // The output is written only when its size equals the element width, which is checked at 1195.
    auto* out = static_cast<uint8_t*>(T5Tools_GetAnyParam(db, type, p.Word(5), nullptr, &outSize));
    // Types whose width is 0 or whose class is unknown get no buffer and are refused below.
    if (T5Tools_TypeClass(type, &seg, nullptr, &width) && width != 0)
        buffer = static_cast<uint8_t*>(t5fb::Array(db, type, p.Word(6), p.Word(7), &room));
    const uint32_t id = p.Word(6) + 1u;
    // The first valid buffer is bound, and its capacity is fixed at that call.
    if (buffer && s->buffer == 0)
        s->buffer = id, s->capacity = room, s->read = s->write = 0, s->count = 0;
    // STRING, an unknown type or another buffer than the first one is refused.
    if (!buffer || s->buffer != id || s->capacity > room) {
        if (type == T5C_STRING && out) {
            auto* str = reinterpret_cast<T5VMString*>(out);
            str->len = 0, str->text[0] = 0;
        }
        p.ForceBool(8, true);
        p.ForceDint(10, 0), p.ForceDint(11, 0), p.ForceDint(12, 0);
        return 0;
    }
    const auto cap = static_cast<int32_t>(s->capacity);
    // Indexes bounded again at every use: the instance survives hot starts.
    if (s->count > s->capacity || s->read < 0 || s->read >= std::max(cap, 1) || s->write < 0 || s->write > cap)
        s->read = s->write = 0, s->count = 0;
    const uint8_t push = p.Bool(1), pop = p.Bool(2);
    if (p.Bool(3)) {
        s->read = s->write = 0, s->count = 0;
    } else if (pop && !s->pop && s->count > 0) {
        // LIFO pop: read steps down to the new top and write lowers the height. Example: after
        // pushes A and B, write is 2 and read is 1; a pop leaves A at read 0 with write 1.
        if (lifo) {
            if (s->read > 0)
                --s->read;
            --s->write;
        } else {
            s->read = s->read + 1 >= cap ? 0 : s->read + 1;
        }
        --s->count;
    } else if (push && !s->push) {
        // For a LIFO, write reaching the capacity means full. A capacity of 0 always overflows.
        if (s->count == s->capacity || s->write >= cap) {
            p.ForceBool(9, true);
        } else {
            const void* in = T5Tools_GetAnyParam(db, type, p.Word(4), nullptr, nullptr);
            uint8_t* slot = buffer + static_cast<size_t>(width) * s->write;
            // A missing input stores zeros.
            if (in)
                std::memmove(slot, in, width);
            else
                std::memset(slot, 0, width);
            const bool wasEmpty = s->count == 0;
            ++s->count;
            if (lifo) {
                ++s->write;
                // In a LIFO the first push leaves read at 0, and each later push moves it to the
                // new top.
                if (!wasEmpty)
                    ++s->read;
            } else {
                // A FIFO's write and read indexes both wrap at the capacity. A full queue has them
                // equal.
                s->write = s->write + 1 >= cap ? 0 : s->write + 1;
            }
        }
    }
    s->push = push, s->pop = pop;
    if (out && outSize == width) {
        if (s->count > 0)
            std::memmove(out, buffer + static_cast<size_t>(width) * s->read, width);
        else
            std::memset(out, 0, width);
    }
    p.ForceBool(8, s->count == 0);
    p.ForceDint(10, static_cast<int32_t>(s->count)), p.ForceDint(11, s->read), p.ForceDint(12, s->write);
    return 0;
}
}  // namespace

int32_t T5stfb_LIFO(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return StoreBlock(cmd, db, inst, args, true);
}

int32_t T5stfb_FIFO(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return StoreBlock(cmd, db, inst, args, false);
}

// Pin 1 receives bit 0 and pin 8 bit 7. Example: 5 sets pins 1 and 3.
int32_t T5stfb_UNPACK8(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 22, 0, true);
    const Pins p(db, args, false);
    const uint8_t byte = p.U8(0);
    for (unsigned i = 0; i < 8; ++i)
        p.ForceBool(1 + i, byte >> i & 1);
    return 0;
}

namespace {
struct Step {
    uint32_t time;
    uint32_t stamp;
    uint8_t state;
};
static_assert(sizeof(Step) == 12);
enum : uint8_t { INACTIVE = 0, FIRST = 1, RUNNING = 2, LAST = 3 };

// Step time grows by the elapsed milliseconds and is capped at one day. The sum is taken in 64
// bits so it cannot wrap before the cap. A stamp of 0 only starts the clock.
void Advance(Step* s, uint32_t now)
{
    if (s->stamp == 0) {
        s->stamp = now;
        return;
    }
    s->time = std::min<uint64_t>(static_cast<uint64_t>(s->time) + T5_Elapsed(now, s->stamp), T5_MS_PER_DAY);
    s->stamp = now;
}

// Pin 0 commands the step: 1 activates, 0 deactivates and 2 freezes everything. Any other value
// keeps an active step running and makes an inactive one INACTIVE. Activation passes through FIRST
// for one call, then RUNNING. Deactivating a RUNNING step gives LAST for one call. Deactivating a
// FIRST step goes straight to INACTIVE.
int32_t StepBlock(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, bool initial)
{
    auto* s = static_cast<Step*>(inst);
    if (cmd == T5FBCMD_INITINSTANCE) {
        // An initial step starts in FIRST, so it is active from the first cycle.
        if (initial)
            s->state = FIRST;
        return 0;
    }
    if (cmd == T5FBCMD_HOTRESTART) {
        // A hot restart moves the stamp to now, so downtime is not added to the step time.
        s->stamp = Now(db);
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, initial ? 42 : 41, sizeof *s, false);
    const uint32_t now = Now(db);
    Pins p(db, args);
    switch (p.Dint(0)) {
    case 1:
        // A damaged state above LAST is treated as inactive. Activation restarts the step time at
        // 0.
        if (s->state == INACTIVE || s->state == LAST || s->state > LAST) {
            s->state = FIRST, s->time = 0, s->stamp = now;
        } else {
            s->state = RUNNING;
            Advance(s, now);
        }
        break;
    case 0:
        s->state = s->state == RUNNING ? LAST : INACTIVE;
        s->stamp = now;
        break;
    case 2:
        break;
    default:
        if (s->state == FIRST || s->state == RUNNING) {
            s->state = RUNNING;
            Advance(s, now);
        } else {
            s->state = INACTIVE;
            s->stamp = now;
        }
        break;
    }
    p.SetBool(1, s->state == RUNNING);
    p.SetTime(2, s->time);
    p.SetBool(3, s->state == FIRST);
    p.SetBool(4, s->state == FIRST || s->state == RUNNING);
    p.SetBool(5, s->state == LAST);
    return 0;
}
}  // namespace

int32_t T5stfb_ISFCSTEP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return StepBlock(cmd, db, inst, args, false);
}

int32_t T5stfb_ISFCINITSTEP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return StepBlock(cmd, db, inst, args, true);
}
