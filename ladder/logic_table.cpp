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
    // ladder/logic_move.cpp
    m.Set(75, Op_LdDintAsInt);
    m.Set(76, Op_LdRealAsDint);
    m.Set(77, Op_LdRealAsInt);
    m.Set(78, Op_LdDintAsReal);
    m.Set(79, Op_LdIntAsReal);
    m.Set(80, Op_LdWord);
    m.Set(81, Op_LdImm);
    m.Set(82, Op_StWord);
    m.Set(83, Op_LdDword);
    m.Set(84, Op_LdImmDword);
    m.Set(85, Op_StDword);
    m.Set(86, Op_LdImmSx);
    m.Set(87, Op_LdIntSx);
    m.Set(88, Op_NetPut);
    m.Set(89, Op_NetGet);
    m.Set(90, Op_MoveWord);
    m.Set(91, Op_MoveBlock);
    m.Set(92, Op_MoveImm);
    m.Set(93, Op_Fill);
    m.Set(94, Op_FillImm);
    m.Set(95, Op_MoveDword);
    m.Set(96, Op_MoveImmDword);
    m.Set(97, Op_TableToReg);
    m.Set(98, Op_RegToTable);
    m.Set(99, Op_TableToTable);
    // ladder/logic_math.cpp
    m.Set(100, Op_AndW);
    m.Set(101, Op_OrW);
    m.Set(102, Op_XorW);
    m.Set(103, Op_NotW);
    m.Set(104, Op_AndDw);
    m.Set(105, Op_OrDw);
    m.Set(106, Op_XorDw);
    m.Set(107, Op_NotDw);
    m.Set(108, Op_DegToRad);
    m.Set(109, Op_RadToDeg);
    m.Set(110, Op_ShlW);
    m.Set(111, Op_ShrW);
    m.Set(112, Op_RolW);
    m.Set(113, Op_RorW);
    m.Set(114, Op_ShlDw);
    m.Set(115, Op_ShrDw);
    m.Set(116, Op_RolDw);
    m.Set(117, Op_RorDw);
    m.Set(120, Op_AddI);
    m.Set(121, Op_SubI);
    m.Set(122, Op_MulI);
    m.Set(123, Op_DivI);
    m.Set(124, Op_AddD);
    m.Set(125, Op_SubD);
    m.Set(126, Op_MulD);
    m.Set(127, Op_DivD);
    m.Set(128, Op_AddR);
    m.Set(129, Op_SubR);
    m.Set(130, Op_MulR);
    m.Set(131, Op_DivR);
    m.Set(140, Op_AbsI);
    m.Set(141, Op_ModI);
    m.Set(142, Op_SqrtI);
    m.Set(143, Op_AbsD);
    m.Set(144, Op_ModD);
    m.Set(145, Op_SqrtD);
    m.Set(146, Op_AbsR);
    m.Set(147, Op_ModR);
    m.Set(148, Op_SqrtR);
    m.Set(149, Op_PowR);
    m.Set(150, Op_LogR);
    m.Set(151, Op_ExpR);
    m.Set(152, Op_LnR);
    m.Set(153, Op_SinR);
    m.Set(154, Op_CosR);
    m.Set(155, Op_TanR);
    m.Set(156, Op_AsinR);
    m.Set(157, Op_AcosR);
    m.Set(158, Op_AtanR);
    m.Pending({{118, 119}});                                                    // multi-register shift and rotate: the work lies in their module
    m.Pending({{132, 137}});                                                    // ladder/logic_serial.cpp: serial-port instructions
    // ladder/logic_compare.cpp
    m.Set(160, Op_EqI);
    m.Set(161, Op_NeI);
    m.Set(162, Op_LtI);
    m.Set(163, Op_GtI);
    m.Set(164, Op_LeI);
    m.Set(165, Op_GeI);
    m.Set(166, Op_EqD);
    m.Set(167, Op_NeD);
    m.Set(168, Op_LtD);
    m.Set(169, Op_GtD);
    m.Set(170, Op_LeD);
    m.Set(171, Op_GeD);
    m.Set(172, Op_EqR);
    m.Set(173, Op_NeR);
    m.Set(174, Op_LtR);
    m.Set(175, Op_GtR);
    m.Set(176, Op_LeR);
    m.Set(177, Op_GeR);
    m.Set(178, Op_StrEq);
    m.Set(179, Op_StrEqText);
    m.Set(182, Op_StrCopy);
    m.Set(183, Op_StrCopyText);
    m.Set(184, Op_StrToNum);
    m.Set(187, Op_NumToStr);
    m.Set(188, Op_StrLen);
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
