// The controller's operator-panel blocks for IEC applications: the panel shows the screen in
// SR1 (register word 128) unless a screen is forced in SR2 (word 129). Also the counters an
// application's CTU and CTD bind to, the text-table lookup and the blocks kept only so that
// applications using them still load.
#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "ladder/logic_screen.h"

using t5fb::NoInstance;
using t5fb::Pins;
using t5fb::Run;

const uint8_t* pPGM_TextTbls = nullptr;
uint32_t pPGM_TextTblsSize = 0;
const char* pPGM_Strings = nullptr;
uint32_t pPGM_StringsSize = 0;

namespace {

constexpr uint32_t SR_SCREEN = 1, SR_FORCED = 2;

// --- forced screens ---

struct ForceInstance {
    uint16_t number;  // from 1, in the order the runtime initialises the instances
    uint8_t enabled;
    uint8_t unused;
};
static_assert(sizeof(ForceInstance) == 4);

// Shared by every FORCESCREEN instance.
struct ForceState {
    uint16_t highest;    // number of the instance holding the force, 0 none
    uint16_t saved;      // screen shown when the force began, 0 none
    uint16_t lastEnded;  // number of the instance whose force ended last
    uint16_t counter;
    uint8_t renumber;    // the next initialised instance starts the numbering again
};
ForceState force;

// --- alarm list ---

constexpr uint16_t CONDITION = 0x100, ACTIVE = 0x200, ACKED = 0x400, COUNT = 0xFF;
constexpr uint16_t ANY_ACTIVE = 0x8000, ANY_UNACKED = 0x4000;
constexpr uint16_t HELD = 0x8000, SEL_MASK = 0x1FF, NO_SCREEN = 0xFFFF;
constexpr uint16_t MEM_NEXT = 0x200, MEM_PREV = 0x400, MEM_CLEAR = 0x800, MEM_ACK = 0x1000;
constexpr uint16_t MEMS = MEM_NEXT | MEM_PREV | MEM_CLEAR | MEM_ACK;

// The alarm words, which may lie unaligned in the complex-type segment.
struct Alarms {
    void* w;
    int32_t n;
    uint16_t Word(int32_t i) const { return static_cast<uint16_t>(t5fb::GetInt(w, static_cast<uint32_t>(i))); }
    void Set(int32_t i, uint16_t v) const { t5fb::PutInt(w, static_cast<uint32_t>(i), static_cast<int16_t>(v)); }
    bool Active(int32_t i) const { return i >= 0 && i < n && (Word(i) & ACTIVE); }
    int32_t FirstActive() const
    {
        for (int32_t i = 0; i < n; ++i)
            if (Active(i))
                return i;
        return -1;
    }
};

// A rising input: TRUE now and not remembered; the memory is then set.
bool Rising(bool in, uint16_t mem)
{
    if (!in || (alm_status & mem))
        return false;
    alm_status |= mem;
    return true;
}

// Pins: alarm array 0 and its count 1, next 2, previous 3, clear 4, acknowledge 5, base screen
// number 6, number of alarms 7.
void AlarmList(T5VmDb* db, const Pins& p)
{
    uint32_t room = 0;
    void* w = t5fb::Array(db, T5C_INT, p.Word(0), p.Word(1), &room);
    const int32_t n = w ? std::clamp<int64_t>(p.Dint(7), 0, room) : 0;  // a negative number counts 0
    if (n == 0) {
        alm_status &= static_cast<uint16_t>(~HELD);
        SR_Put(SR_FORCED, 0);
        SR_Put(SR_SCREEN, 0);
        return;
    }
    const Alarms a{w, n};
    const auto base = static_cast<uint16_t>(p.Dint(6));
    auto screenOf = [&](int32_t i) { return i < 0 ? NO_SCREEN : static_cast<uint16_t>(base + i); };

    // The held selection, compared in the nine bits the state word keeps of it.
    int32_t sel = -1;
    const uint16_t held = alm_status & SEL_MASK;
    if ((alm_status & HELD) && held != SEL_MASK) {
        const int32_t i = (held - base) & SEL_MASK;
        if (i < n)
            sel = i;
    }
    if (sel < 0)
        sel = a.FirstActive();
    if (sel >= 0) {
        if (Rising(p.Bool(2), MEM_NEXT))
            for (int32_t i = sel + 1; i < n; ++i)
                if (a.Active(i)) {
                    sel = i;
                    break;
                }
        if (Rising(p.Bool(3), MEM_PREV))
            for (int32_t i = sel - 1; i >= 0; --i)
                if (a.Active(i)) {
                    sel = i;
                    break;
                }
        if (Rising(p.Bool(5), MEM_ACK))
            a.Set(sel, static_cast<uint16_t>(a.Word(sel) | ACKED));
        const bool clear = Rising(p.Bool(4), MEM_CLEAR) && (a.Word(sel) & ACKED);
        if (clear || !a.Active(sel)) {
            a.Set(sel, static_cast<uint16_t>(a.Word(sel) & ~(ACTIVE | ACKED)));
            sel = a.FirstActive();
        }
        if (sel < 0)  // nothing selected, and no button remembered as pressed
            alm_status = NO_SCREEN & static_cast<uint16_t>(~MEMS);
        else
            alm_status = static_cast<uint16_t>(HELD | (alm_status & MEMS) | (screenOf(sel) & SEL_MASK));
        const struct {
            unsigned pin;
            uint16_t mem;
        } inputs[] = {{2, MEM_NEXT}, {3, MEM_PREV}, {4, MEM_CLEAR}, {5, MEM_ACK}};
        for (const auto& in : inputs)
            if (!p.Bool(in.pin))
                alm_status &= static_cast<uint16_t>(~in.mem);
    }
    SR_Put(SR_FORCED, screenOf(sel));

    a.Set(0, static_cast<uint16_t>(a.Word(0) & ~(ANY_ACTIVE | ANY_UNACKED)));
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t v = a.Word(i);
        if (v & ACTIVE)
            a.Set(0, static_cast<uint16_t>(a.Word(0) | ANY_ACTIVE | (v & ACKED ? 0 : ANY_UNACKED)));
    }
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t v = a.Word(i);
        if ((v & CONDITION) && !(v & ACTIVE))
            a.Set(i, static_cast<uint16_t>((v | ACTIVE) + ((v & COUNT) < COUNT ? 1 : 0)));
    }
    SR_Put(SR_SCREEN, SR(SR_FORCED));
}

// --- counters ---

struct Count {
    int16_t value;
};
static_assert(sizeof(Count) == 2);

template <bool Up>
int32_t Counter(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args)
{
    switch (cmd) {
    case T5FBCMD_INSTSIZE: return sizeof(Count);
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
    }
    auto* c = static_cast<Count*>(inst);
    const Pins p(db, args, false);
    const int16_t preset = p.Int(2);
    if (Up) {
        if (p.Bool(1))
            c->value = 0;
        else if (p.Bool(0) && c->value < preset)
            ++c->value;
        p.ForceBool(3, c->value >= preset);
    } else {
        if (p.Bool(1))
            c->value = preset;
        else if (p.Bool(0) && c->value > 0)
            --c->value;
        p.ForceBool(3, c->value <= 0);
    }
    p.ForceInt(4, c->value);
    return 0;
}

// --- text tables ---

constexpr uint32_t TABLE_HEAD = 4, TABLE_ENTRY = 8;
constexpr uint16_t TABLES_END = 0xFFFF;

// The text of the first entry of table `number` whose threshold is at least the value (or its
// last entry); null when there are no tables, the table is missing or empty, or the tables or
// the string pool end before what they name.
const char* TextOf(int16_t number, int16_t value, uint32_t* length)
{
    const uint8_t* t = pPGM_TextTbls;
    const uint32_t size = pPGM_TextTblsSize;
    if (!t || !pPGM_Strings || number < 1)
        return nullptr;
    const auto want = static_cast<uint32_t>(static_cast<int32_t>(value));
    for (uint32_t at = 0; at + TABLE_HEAD <= size;) {
        const uint16_t id = GetLe16(t + at), entries = GetLe16(t + at + 2);
        if (id == TABLES_END)
            return nullptr;
        const uint64_t end = at + TABLE_HEAD + uint64_t{entries} * TABLE_ENTRY;
        if (end > size)
            return nullptr;
        if (id + 1u == static_cast<uint32_t>(number)) {
            if (entries == 0)
                return nullptr;
            uint32_t k = 0;
            while (k + 1 < entries && GetLe32(t + at + TABLE_HEAD + k * TABLE_ENTRY) < want)
                ++k;
            const uint32_t offset = GetLe32(t + at + TABLE_HEAD + k * TABLE_ENTRY + 4);
            if (offset >= pPGM_StringsSize)
                return nullptr;
            const char* text = pPGM_Strings + offset;
            *length = static_cast<uint32_t>(strnlen(text, pPGM_StringsSize - offset));
            return text;
        }
        at = static_cast<uint32_t>(end);
    }
    return nullptr;
}

}  // namespace

// Pins: screen 0; screen shown 1.
int32_t CHANGESCREEN(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        if (SR(SR_FORCED))
            return;
        const auto screen = static_cast<uint16_t>(p.Dint(0));
        if (screen != SR(SR_SCREEN) || screen != p.Dint(1)) {
            SR_Put(SR_SCREEN, screen);
            p.ForceDint(1, screen);
        }
    });
}

// Pins: enable 0, screen 1; screen forced 2. Among the enabled instances the highest-numbered
// one holds the force; when the force ends, the screen shown before it comes back.
int32_t FORCESCREEN(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* s = static_cast<ForceInstance*>(inst);
    switch (cmd) {
    case T5FBCMD_INSTSIZE: force.renumber = 1; return sizeof(ForceInstance);
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_INITINSTANCE:
        if (force.renumber)
            force = {};
        s->number = ++force.counter;
        s->enabled = 0;
        return 0;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
    }
    const Pins p(db, args, false);
    if (p.Bool(0)) {
        s->enabled = 1;
        if (force.highest < s->number) {
            const auto screen = static_cast<uint16_t>(p.Dint(1));
            // A force taken over from another keeps the screen the operator had before the
            // first one, as does one begun before that screen came back.
            if (force.highest == 0 && force.saved == 0)
                force.saved = SR(SR_SCREEN);
            force.highest = s->number;
            SR_Put(SR_FORCED, screen);
            force.lastEnded = 0;
            p.ForceDint(2, screen);
        }
    } else if (s->enabled) {
        s->enabled = 0;
        if (force.highest == s->number) {
            force.lastEnded = s->number;
            force.highest = 0;
            SR_Put(SR_FORCED, 0);
        }
    }
    if (SR(SR_FORCED) == 0 && force.saved && (s->number == force.lastEnded + 1 || s->number == 1)) {
        SR_Put(SR_SCREEN, force.saved);
        force.saved = 0;
    }
    // While forced, the panel's screen word follows the forced one.
    if (SR(SR_FORCED) && SR(SR_SCREEN) != SR(SR_FORCED))
        SR_Put(SR_SCREEN, SR(SR_FORCED));
    return 0;
}

int32_t ALARM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return NoInstance(cmd);
    AlarmList(db, Pins(db, args, false));
    return 0;
}

// Pins: count up 0, reset 1, preset 2; Q 3, count 4 (CTD: count down 0, load 1).
int32_t CTU(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Counter<true>(cmd, db, inst, args);
}
int32_t CTD(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Counter<false>(cmd, db, inst, args);
}

// Pins: table number 0, value 1; text 2. The output is left as it is when no text is found.
int32_t TEXTTABLE(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        uint32_t length = 0;
        const char* text = TextOf(p.Int(0), p.Int(1), &length);
        T5VMString* out = T5_String(db, p.Word(2));
        if (!text || !out)
            return;
        const uint32_t n = std::min<uint32_t>(length, out->max);
        std::memcpy(out->text, text, n);
        out->text[n] = 0;
        out->len = static_cast<uint8_t>(n);
    });
}

// Accepted so that applications using them load; they have no effect here.
#define T5CTL_PLACEHOLDER(name)                                                   \
    int32_t name(uint16_t cmd, T5VmDb*, void*, void*, const uint16_t*) { return NoInstance(cmd); }
T5CTL_PLACEHOLDER(KEYPRESS)
T5CTL_PLACEHOLDER(SAVERCPBYSTR)
T5CTL_PLACEHOLDER(SAVERCPBYINDEX)
T5CTL_PLACEHOLDER(SAVERCPBYSTR2)
T5CTL_PLACEHOLDER(LOADRCPBYSTR)
T5CTL_PLACEHOLDER(LOADRCPBYINDEX)
T5CTL_PLACEHOLDER(LOADRCPBYSTR2)
#undef T5CTL_PLACEHOLDER
