// Screen selection, screen test, screen request and the alarm list.
#include "ladder/logic_screen.h"

#include "ladder/logic_ops.h"

uint16_t alarm_status = 0;
uint16_t alarm_selected = 0xFFFF;
uint16_t alm_status = 0;

namespace {

constexpr uint16_t NO_SCREEN = 0xFFFF;
// The low 9 bits of alarm_status hold the selection; the EDGES_KEPT mask covers bits 9-14 so the
// edge memories survive when the word is rebuilt, while HELD and the selection are written fresh.
constexpr uint16_t SEL_MASK = 0x1FF;
constexpr uint16_t HELD = 0x8000;
constexpr uint16_t EDGE_NEXT = 0x200, EDGE_PREV = 0x400, EDGE_CLEAR = 0x800, EDGE_ACK = 0x1000;
constexpr uint16_t EDGES_KEPT = 0x7E00;

// Alarm word bits.
constexpr uint16_t CONDITION = 0x100, ACTIVE = 0x200, ACKED = 0x400, COUNT = 0xFF;
// Summary bits kept in word 0 of the list, above alarm 0's own count, condition, active and
// acknowledged bits.
constexpr uint16_t ANY_ACTIVE = 0x8000, ANY_UNACKED = 0x4000;

constexpr uint32_t SR_PANEL_OWN = 3;  // the panel shows a screen of its own
constexpr uint32_t SR_CLOCK = 44;     // second, minute, hour, day, month, year
constexpr uint8_t STAMP_SHORT = 1;
constexpr uint32_t STAMP_SHORT_WORDS = 3, STAMP_LONG_WORDS = 6;

// Consumes the power flow with a pop; the target changes only when it was on, and a missing
// operand or empty stack stops.
LogicStep PopAndSet(uint16_t& target)
{
    uint16_t s;
    uint8_t p;
    if (!Opd_Imm16(s) || !LStack_Pop(p))
        return LogicStep::Stop;
    if (p)
        target = s;
    return LogicStep::Next;
}

// Alarm i shows screen base + i - 1, so with base 10 alarm 0 is screen 9 and Index(9) gives 0.
// Index wraps through uint16_t, so a selection below base - 1 or NO_SCREEN lands outside the list.
struct AlarmList {
    uint16_t n;
    uint16_t base;
    uint32_t list;  // word index of alarm 0

    uint16_t Word(uint16_t i) const { return Reg_Word(list + i); }
    bool Active(int i) const { return i >= 0 && i < n && (Word(static_cast<uint16_t>(i)) & ACTIVE); }
    uint16_t Screen(int i) const { return static_cast<uint16_t>(base + i - 1); }
    // The alarm that screen sel belongs to; outside the list when sel is none of them.
    int Index(uint16_t sel) const { return static_cast<uint16_t>(sel - base + 1); }
    uint16_t FirstActive() const
    {
        for (int i = 0; i < n; ++i)
            if (Active(i))
                return Screen(i);
        return NO_SCREEN;
    }
};

// True on the scan an input turns on; the edge memory then stays set until it turns off.
bool Rising(bool in, uint16_t edge) { return in && !(alarm_status & edge); }

}  // namespace

// Leaves screen_latch and alm_status as they are.
void AlarmList_Reset()
{
    alarm_status = 0;
    alarm_selected = NO_SCREEN;
}

LogicStep Op_ScreenSelect() { return PopAndSet(screen_latch); }

LogicStep Op_ScreenRequest() { return PopAndSet(change_screen); }

// Pushes a new power-flow entry rather than testing the current one. With no latched screen, SR(2)
// = 5 matches s = 4.
LogicStep Op_ScreenTest()
{
    uint16_t s;
    if (!Opd_Imm16(s))
        return LogicStep::Stop;
    bool on;
    if (SR(SR_PANEL_OWN))
        on = false;
    else if (screen_latch != NO_SCREEN)
        on = screen_latch == s;
    else
        on = static_cast<uint16_t>(SR(2) - 1) == s || static_cast<uint16_t>(SR(1) - 1) == s;
    return LStack_Push(on ? 0xFF : 0) ? LogicStep::Next : LogicStep::Stop;
}

LogicStep Op_AlarmList()
{
    uint16_t n, base, option;
    uint32_t list, stamps = 0, stampRef;
    LogicBit next, prev, clear, ack;
    if (!Opd_Imm16(n) || !Opd_Imm16(base) || !Opd_Imm16(option) || !Opd_Word(list, n, Esc::No))
        return LogicStep::Stop;
    const uint8_t opt = static_cast<uint8_t>(option);
    // Any nonzero option other than 1 takes the long stamp, so n = 4 needs 12 words short or 24
    // long.
    const uint32_t stampWords = opt == STAMP_SHORT ? STAMP_SHORT_WORDS : STAMP_LONG_WORDS;
    // Without stamps the area is never written, so its reference need not name any register.
    if (!(opt ? Opd_Word(stamps, n * stampWords, Esc::No) : Opd_Ref(stampRef, Esc::No)))
        return LogicStep::Stop;
    if (!Opd_Bit(next) || !Opd_Bit(prev) || !Opd_Bit(clear) || !Opd_Bit(ack))
        return LogicStep::Stop;
    uint8_t p;
    if (!LStack_Top(p))
        return LogicStep::Stop;

    const AlarmList a {n, base, list};
    // Only HELD is dropped, so the next powered scan reselects the first active alarm; the edge
    // memories wait for a powered scan that sees their input off.
    if (!p) {
        alarm_status &= static_cast<uint16_t>(~HELD);
    } else {
        uint16_t sel = NO_SCREEN;
        if ((alarm_status & HELD) && alarm_selected != NO_SCREEN)
            sel = alarm_selected;
        else
            sel = a.FirstActive();
        // With nothing selected, alarm_status is not rebuilt and HELD keeps its old state.
        if (sel == NO_SCREEN) {
            screen_latch = NO_SCREEN;
        } else {
            // Moves to the nearest active alarm after the selection; when none follows, the
            // selection stays.
            if (Rising(Bit_Get(next), EDGE_NEXT)) {
                for (int i = a.Index(sel) + 1; i < n; ++i)
                    if (a.Active(i)) {
                        sel = a.Screen(i);
                        break;
                    }
                alarm_status |= EDGE_NEXT;
            }
            if (Rising(Bit_Get(prev), EDGE_PREV)) {
                for (int i = a.Index(sel) - 1; i >= 0; --i)
                    if (a.Active(i)) {
                        sel = a.Screen(i);
                        break;
                    }
                alarm_status |= EDGE_PREV;
            }
            const int c = a.Index(sel);
            const bool inList = c >= 0 && c < n;
            // Acknowledges only a selection inside the list; the edge is remembered either way.
            if (Rising(Bit_Get(ack), EDGE_ACK)) {
                if (inList)
                    Reg_SetWord(list + c, static_cast<uint16_t>(a.Word(static_cast<uint16_t>(c)) | ACKED));
                alarm_status |= EDGE_ACK;
            }
            // An alarm clears only once acknowledged; clearing it, or finding the selection no
            // longer active, moves to the first active alarm.
            const bool clearNow = Rising(Bit_Get(clear), EDGE_CLEAR) && inList && (a.Word(static_cast<uint16_t>(c)) & ACKED);
            if (clearNow || !a.Active(c)) {
                if (inList)
                    Reg_SetWord(list + c, static_cast<uint16_t>(a.Word(static_cast<uint16_t>(c)) & ~(ACTIVE | ACKED)));
                sel = a.FirstActive();
                if (clearNow)
                    alarm_status |= EDGE_CLEAR;
            }
            // Only 9 bits of the state word hold the selection: a larger screen number would
            // spill into the edge memories, so it is kept whole beside it.
            alarm_selected = sel;
            alarm_status = static_cast<uint16_t>((sel & SEL_MASK) | (alarm_status & EDGES_KEPT) | HELD);
            screen_latch = sel;
        }
        const struct {
            const LogicBit& in;
            uint16_t edge;
        } inputs[] = {{next, EDGE_NEXT}, {prev, EDGE_PREV}, {clear, EDGE_CLEAR}, {ack, EDGE_ACK}};
        // Runs after the edge tests, so an input held on across scans acts only once.
        for (const auto& in : inputs)
            if (!Bit_Get(in.in))
                alarm_status &= static_cast<uint16_t>(~in.edge);
    }

    // Word 0 exists only when n is nonzero; its summary is rebuilt from scratch each powered or
    // unpowered scan.
    if (n)
        Reg_SetWord(list, static_cast<uint16_t>(Reg_Word(list) & ~(ANY_ACTIVE | ANY_UNACKED)));
    for (uint16_t i = 0; i < n; ++i) {
        const uint16_t w = a.Word(i);
        // Uses the word read before this scan's activation, so a newly raised alarm enters the
        // summary one scan later.
        if (w & ACTIVE)
            Reg_SetWord(list, static_cast<uint16_t>(Reg_Word(list) | ANY_ACTIVE | (w & ACKED ? 0 : ANY_UNACKED)));
        if (!(w & CONDITION))
            continue;
        const uint16_t now = a.Word(i);  // word 0 may have gained its summary bits above
        uint16_t out = now | ACTIVE;
        // Stamps and counts only on the scan the condition first makes the alarm active; stamp i
        // starts at stamps + i * stampWords.
        if (!(now & ACTIVE)) {
            if (opt)
                for (uint32_t k = 0; k < stampWords; ++k)
                    Reg_SetWord(stamps + i * stampWords + k, SR(SR_CLOCK + k));
            // The occurrence count saturates at 255 instead of wrapping into the condition bit.
            if ((now & COUNT) < COUNT)
                out = static_cast<uint16_t>(out + 1);
        }
        Reg_SetWord(list + i, out);
    }
    return LogicStep::Next;
}
