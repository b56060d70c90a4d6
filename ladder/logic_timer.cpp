// Timers and counters. All their state lives in the registers they name, so the panel, the
// protocols and the register clears can read, preset and reset them like any other register.
// Timers credit whole units from a 14-bit stamp of the scan's time base and move the stamp back
// by the uncredited fraction, so no time is lost between scans however the scans fall.
#include "ladder/logic_ops.h"

namespace {

enum class Kind : uint8_t { OnDelay, OffDelay, Retentive };

struct TimerForm {
    uint16_t op;  // the register-preset form; op + 1 takes an immediate preset
    Kind kind;
    uint16_t ticks;  // 100-us ticks per accumulator unit
};

constexpr uint16_t T1MS = 10, T10MS = 100, T100MS = 1000, T1S = 10000;

constexpr TimerForm kTimer16[] = {
    {476, Kind::OnDelay, T1MS},    {204, Kind::OnDelay, T10MS},   {208, Kind::OnDelay, T100MS},
    {460, Kind::OnDelay, T1S},     {478, Kind::OffDelay, T1MS},   {206, Kind::OffDelay, T10MS},
    {210, Kind::OffDelay, T100MS}, {462, Kind::OffDelay, T1S},    {474, Kind::Retentive, T1MS},
    {212, Kind::Retentive, T10MS}, {214, Kind::Retentive, T100MS}, {458, Kind::Retentive, T1S},
};
constexpr TimerForm kTimer32[] = {
    {468, Kind::OnDelay, T1MS},    {484, Kind::OnDelay, T10MS},   {500, Kind::OnDelay, T100MS},
    {452, Kind::OnDelay, T1S},     {470, Kind::OffDelay, T1MS},   {486, Kind::OffDelay, T10MS},
    {502, Kind::OffDelay, T100MS}, {454, Kind::OffDelay, T1S},    {466, Kind::Retentive, T1MS},
    {482, Kind::Retentive, T10MS}, {498, Kind::Retentive, T100MS}, {450, Kind::Retentive, T1S},
};

constexpr uint16_t STAMP_MASK = 0x3FFF;
constexpr uint16_t STATUS_ENABLED = 0x4000;  // timers: enabled; counters: input's last state
constexpr uint16_t STATUS_OUT = 0x8000;

uint16_t OpcodeWord() { return GetLe16(logic_program + 2 * static_cast<size_t>(logic_op_ip)); }

template <size_t N>
const TimerForm* FindTimer(const TimerForm (&forms)[N], uint16_t op)
{
    for (const TimerForm& f : forms)
        if (f.op == (op & ~1u))
            return &f;
    return nullptr;
}

// The accumulator of either width, widened so that one comparison covers both: a 16-bit one
// counts 0..65535, a 32-bit one is signed.
struct TimerRegs {
    uint32_t word;  // first register
    bool wide;

    uint32_t StatusWord() const { return word + (wide ? 2 : 1); }
    int64_t Acc() const
    {
        return wide ? static_cast<int64_t>(static_cast<int32_t>(Img_Dword(word))) : Reg_Word(word);
    }
    void SetAcc(int64_t v) const
    {
        if (wide)
            Img_SetDword(word, static_cast<uint32_t>(v));
        else
            Reg_SetWord(word, static_cast<uint16_t>(v));
    }
};

// Reads [reset bit] N preset; the preset comes out widened as the comparison takes it: 16-bit
// immediates unsigned, 16-bit registers and every 32-bit form signed.
bool TimerOperands(bool wide, bool retentive, bool immediate, LogicBit& reset, TimerRegs& regs, int64_t& preset)
{
    if (retentive && !Opd_Bit(reset, Esc::Yes))
        return false;
    regs.wide = wide;
    if (!Opd_Word(regs.word, wide ? 3 : 2, Esc::Yes))
        return false;
    if (immediate) {
        if (wide) {
            uint32_t v;
            if (!Opd_Imm32(v))
                return false;
            preset = static_cast<int32_t>(v);
        } else {
            uint16_t v;
            if (!Opd_Imm16(v))
                return false;
            preset = v;
        }
        return true;
    }
    uint32_t p;
    if (!Opd_Word(p, wide ? 2 : 1, Esc::Yes))
        return false;
    preset = wide ? static_cast<int32_t>(Img_Dword(p)) : static_cast<int16_t>(Reg_Word(p));
    return true;
}

uint8_t TimerStep(const TimerForm& f, const TimerRegs& regs, int64_t preset, bool power, bool reset_on)
{
    const uint16_t now = time_frt_100us & STAMP_MASK;
    const uint32_t st = regs.StatusWord();
    if (f.kind == Kind::Retentive && reset_on) {
        regs.SetAcc(0);
        Reg_SetWord(st, now);
        return 0;
    }
    const bool first_scan = S_Get(1);
    const bool off_delay = f.kind == Kind::OffDelay;
    // Only the 16-bit off-delay timer starts out expired; a 32-bit one keeps what it holds.
    if (off_delay && !regs.wide && first_scan)
        regs.SetAcc(preset);
    int64_t acc = regs.Acc();
    const uint16_t status = Reg_Word(st);
    const bool enable = off_delay ? !power : power;

    if (!enable) {
        if (f.kind != Kind::Retentive)
            regs.SetAcc(0);
        Reg_SetWord(st, static_cast<uint16_t>(now | (off_delay ? STATUS_OUT : 0)));
        return off_delay ? 1 : 0;
    }

    uint16_t stamp = status & STAMP_MASK;
    bool renew = false;
    uint16_t remainder = 0;
    if (acc >= preset || first_scan) {
        renew = true;
    } else {
        const uint16_t elapsed = static_cast<uint16_t>(now - stamp) & STAMP_MASK;
        const uint16_t units = elapsed / f.ticks;
        remainder = static_cast<uint16_t>(elapsed - units * f.ticks);
        // A 16-bit accumulator wraps in 16 bits, a 32-bit one in 32 bits.
        acc = regs.wide ? static_cast<int32_t>(static_cast<uint32_t>(acc) + units)
                        : static_cast<uint16_t>(acc + units);
        renew = units != 0;
    }
    const bool done = preset <= acc;
    if (done)
        acc = preset;
    const bool out = off_delay ? !done : done;
    regs.SetAcc(acc);
    if (renew)
        stamp = static_cast<uint16_t>(now - remainder) & STAMP_MASK;
    Reg_SetWord(st, static_cast<uint16_t>(stamp | (off_delay ? 0 : STATUS_ENABLED) | (out ? STATUS_OUT : 0)));
    return out ? 1 : 0;
}

template <size_t N>
LogicStep Timer(const TimerForm (&forms)[N], bool wide)
{
    const uint16_t op = OpcodeWord();
    const TimerForm* f = FindTimer(forms, op);
    if (!f)
        return LogicStep::Stop;
    LogicBit reset {};
    TimerRegs regs {};
    int64_t preset = 0;
    uint8_t power;
    if (!TimerOperands(wide, f->kind == Kind::Retentive, op & 1, reset, regs, preset) || !LStack_Top(power))
        return LogicStep::Stop;
    const bool reset_on = f->kind == Kind::Retentive && Bit_Get(reset);
    LStack_SetTop(TimerStep(*f, regs, preset, power != 0, reset_on));
    return LogicStep::Next;
}

struct CounterForm {
    bool wide;
    bool down;
    bool immediate;
};

LogicStep Counter(const CounterForm& f)
{
    LogicBit c;
    uint32_t word;
    int64_t preset = 0;
    if (!Opd_Bit(c, Esc::Yes) || !Opd_Word(word, f.wide ? 3 : 2, Esc::Yes))
        return LogicStep::Stop;
    if (f.immediate) {
        if (f.wide) {
            uint32_t v;
            if (!Opd_Imm32(v))
                return LogicStep::Stop;
            preset = static_cast<int32_t>(v);
        } else {
            uint16_t v;
            if (!Opd_Imm16(v))
                return LogicStep::Stop;
            preset = v;
        }
    } else {
        uint32_t p;
        if (!Opd_Word(p, f.wide ? 2 : 1, Esc::Yes))
            return LogicStep::Stop;
        if (f.wide) {
            uint16_t unused;  // a word the compiler places after a 32-bit register preset
            if (!Prog_Next(unused))
                return LogicStep::Stop;
            preset = static_cast<int32_t>(Img_Dword(p));
        } else {
            preset = static_cast<int16_t>(Reg_Word(p));
        }
    }
    uint8_t power;
    if (!LStack_Top(power))
        return LogicStep::Stop;

    const uint32_t st = word + (f.wide ? 2 : 1);
    int64_t count = f.wide ? static_cast<int64_t>(static_cast<int32_t>(Img_Dword(word)))
                           : static_cast<int16_t>(Reg_Word(word));
    // The 32-bit down count stops one above the most negative value, so that the count's
    // negation still fits.
    const int64_t max = f.wide ? INT32_MAX : INT16_MAX;
    const int64_t min = f.wide ? INT32_MIN + 1 : INT16_MIN;
    uint16_t status = Reg_Word(st);
    if (power) {
        if (!(status & STATUS_ENABLED)) {
            if (f.down) {
                if (count > min)
                    --count;
            } else if (count < max) {
                ++count;
            }
        }
        status |= STATUS_ENABLED;
    } else {
        status &= static_cast<uint16_t>(~STATUS_ENABLED);
    }
    if (Bit_Get(c))
        count = f.down ? (f.wide ? static_cast<int32_t>(preset) : static_cast<int16_t>(preset)) : 0;
    const bool out = f.down ? count <= 0 : count >= preset;
    status = out ? (status | STATUS_OUT) : (status & static_cast<uint16_t>(~STATUS_OUT));
    if (f.wide)
        Img_SetDword(word, static_cast<uint32_t>(count));
    else
        Reg_SetWord(word, static_cast<uint16_t>(count));
    Reg_SetWord(st, status);
    LStack_SetTop(out ? 1 : 0);
    return LogicStep::Next;
}

}  // namespace

LogicStep Op_Timer16() { return Timer(kTimer16, false); }

LogicStep Op_Timer32() { return Timer(kTimer32, true); }

LogicStep Op_Counter16()
{
    const uint16_t op = OpcodeWord();
    return Counter({false, op >= 202, (op & 1) != 0});
}

LogicStep Op_Counter32()
{
    uint16_t sub;
    if (!Prog_Next(sub))
        return LogicStep::Stop;
    return Counter({true, sub > 1, (sub & 1) != 0});
}
