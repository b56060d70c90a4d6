// The opcode table: each opcode group (64 values) has a table over a range of its values, and
// group 6 only three values; every other word below 1024 is no instruction.
#include <array>
#include <initializer_list>

#include "ladder/logic_ops.h"

namespace {

constexpr uint16_t GROUP_SIZE = 64;
constexpr uint16_t TABLE_GROUPS = 9;  // groups 9-15 have no table

struct GroupRange {
    uint16_t first;
    uint16_t last;
};
// Group 6 is listed empty: its three values are compared one by one.
constexpr GroupRange kGroupRange[TABLE_GROUPS] = {
    {9, 63}, {64, 127}, {128, 188}, {192, 254}, {260, 319}, {320, 381}, {1, 0}, {450, 511}, {512, 544},
};
constexpr uint16_t kGroup6[] = {384, 394, 400};
// Past the end of group 2's table, three values are skipped.
constexpr uint16_t GROUP2_NOOP_FIRST = 189, GROUP2_NOOP_LAST = 191;

struct Span {
    constexpr Span(uint16_t v) : first(v), last(v) {}
    constexpr Span(uint16_t f, uint16_t l) : first(f), last(l) {}
    uint16_t first;
    uint16_t last;
};

// The kind of each entry is kept beside it because handler addresses cannot be compared in a
// constant expression under every build's options.
enum class Entry : uint8_t { None, Instruction, NoOp };

struct OpcodeMap {
    std::array<LogicHandler, TABLE_GROUPS * GROUP_SIZE> handler {};
    std::array<Entry, TABLE_GROUPS * GROUP_SIZE> kind {};

    constexpr void Set(uint16_t op, LogicHandler h, Entry k = Entry::Instruction)
    {
        handler[op] = h;
        kind[op] = k;
    }
    constexpr void Fill(std::initializer_list<Span> spans, LogicHandler h, Entry k)
    {
        for (const Span& s : spans)
            for (uint16_t op = s.first; op <= s.last; ++op)
                Set(op, h, k);
    }
    constexpr void Pending(std::initializer_list<Span> spans) { Fill(spans, Op_NotBuilt, Entry::Instruction); }
};

constexpr OpcodeMap BuildMap()
{
    OpcodeMap m;
    // ladder/logic.cpp
    m.Set(9, Op_End);
    m.Set(68, Op_JmpFar);
    m.Set(69, Op_CallFar);
    m.Set(70, Op_SkipIfOff);
    m.Set(71, Op_Jmp);
    m.Set(73, Op_Call);
    m.Set(74, Op_Ret);
    m.Fill({66, 67, 72, {138, 139}, 159, {180, 181}, {185, 186}, {GROUP2_NOOP_FIRST, GROUP2_NOOP_LAST}}, Op_NoOp,
           Entry::NoOp);

    // ladder/logic_contact.cpp
    m.Set(31, Op_Contact);
    m.Set(32, Op_Not);
    m.Set(33, Op_PfOn);
    m.Set(34, Op_PfOff);
    m.Set(35, Op_Or);
    m.Set(36, Op_And);
    m.Set(38, Op_Coil);
    m.Set(50, Op_CoilPt);
    m.Set(51, Op_CoilNt);
    m.Set(52, Op_CoilSet);
    m.Set(53, Op_CoilReset);
    m.Set(54, Op_CoilNot);
    m.Set(55, Op_Pop);
    m.Set(56, Op_Repush);
    m.Set(60, Op_AndNot);
    m.Set(61, Op_OrNot);
    m.Set(62, Op_Nand);
    m.Set(63, Op_Nor);
    m.Set(64, Op_BranchOr);
    m.Set(65, Op_BranchAnd);

    // Families still to come, one line each with the file that will hold their handlers.
    m.Pending({{39, 41}, 48});                                                  // ladder/logic_screen.cpp: screen select, screen test, alarm list
    m.Pending({{75, 99}});                                                      // ladder/logic_move.cpp: operand-stack loads and stores, CAN global data, moves, fills, tables
    m.Pending({{100, 131}, {140, 158}});                                        // ladder/logic_math.cpp: bitwise, shift, rotate, multi-register shift operands, INT/DINT/REAL arithmetic
    m.Pending({{132, 137}});                                                    // ladder/logic_serial.cpp: serial-port instructions
    m.Pending({{160, 179}, {182, 184}, {187, 188}});                            // ladder/logic_compare.cpp: compares and strings
    m.Pending({{199, 215}, {450, 455}, {458, 463}, {466, 471}, {474, 479},
               {482, 487}, {498, 503}});                                        // ladder/logic_timer.cpp: timers and counters
    m.Pending({{192, 194}, {216, 217}, 230, 544});                              // ladder/logic_range.cpp: range, heartbeat, clock set, node id
    m.Pending({{195, 196}, {260, 273}, {280, 292}});                            // ladder/logic_small.cpp: byte, unsigned and small-integer arithmetic
    m.Pending({{300, 321}, {324, 331}});                                        // ladder/logic_convert.cpp: conversions
    m.Pending({{340, 347}, {350, 365}});                                        // ladder/logic_index.cpp: indexed access, address-of, pointers, masks, step branch
    m.Pending({384, 400});                                                      // ladder/logic_bittable.cpp: bit in table, 64-bit text
    m.Pending({{505, 509}, 511, {512, 522}});                                   // ladder/logic_block.cpp: block, string, text, clock and CAN data through addresses
    m.Pending({{240, 244}, {248, 254}, 370, {372, 379}, 381, 394, {523, 526},
               {528, 531}});                                                    // ladder/logic_module.cpp: operands of PID, solar, file, schedule, flow, alarm, shift, user-port Modbus
    return m;
}

constexpr OpcodeMap kMap = BuildMap();

constexpr bool InTable(uint16_t op)
{
    const uint16_t g = op / GROUP_SIZE;
    if (g == 6)
        return op == kGroup6[0] || op == kGroup6[1] || op == kGroup6[2];
    if (g == 2 && op >= GROUP2_NOOP_FIRST && op <= GROUP2_NOOP_LAST)
        return true;
    return op >= kGroupRange[g].first && op <= kGroupRange[g].last;
}

// An entry outside its group's table range would never be reached; the opcode map has 331
// values with a handler and 13 that do nothing.
static_assert([] {
    int handled = 0, noop = 0;
    for (uint16_t op = 0; op < kMap.kind.size(); ++op) {
        if (kMap.kind[op] == Entry::None)
            continue;
        if (!InTable(op))
            return false;
        (kMap.kind[op] == Entry::NoOp ? noop : handled)++;
    }
    return handled == 331 && noop == 13;
}());

}  // namespace

LogicHandler Logic_Lookup(uint16_t w)
{
    return w < kMap.handler.size() && InTable(w) ? kMap.handler[w] : nullptr;
}
