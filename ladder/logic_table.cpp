// The opcode table: each opcode group (64 values) has a table over a range of its values, and
// group 6 only three values; every other word below 1024 is no instruction.
#include <array>
#include <initializer_list>

#include "ladder/logic_ops.h"

namespace {

// Opcodes are grouped by their value divided by this: 300 / 64 is group 4, whose range runs from
// 260 to 319.
constexpr uint16_t GROUP_SIZE = 64;
// The map holds 9 * 64 = 576 entries, for opcodes 0 to 575.
constexpr uint16_t TABLE_GROUPS = 9;  // groups 9-15 have no table

// An inclusive run of a group's values that may be looked up; first above last, as in group 6's
// {1, 0}, holds none.
struct GroupRange {
    uint16_t first;
    uint16_t last;
};
// Group 6 is listed empty: its three values are compared one by one.
constexpr GroupRange kGroupRange[TABLE_GROUPS] = {
    {9, 63}, {64, 127}, {128, 188}, {192, 254}, {260, 319}, {320, 381}, {1, 0}, {450, 511}, {512, 544},
};
// The only group 6 values InTable accepts; BuildMap sets an entry for each.
constexpr uint16_t kGroup6[] = {384, 394, 400};
// Past the end of group 2's table, three values are skipped.
constexpr uint16_t GROUP2_NOOP_FIRST = 189, GROUP2_NOOP_LAST = 191;

// An inclusive run of opcodes for Fill; the one-value constructor is implicit, so a braced list
// can mix single opcodes such as 66 with pairs such as {138, 139}.
struct Span {
    constexpr Span(uint16_t v) : first(v), last(v) {}
    constexpr Span(uint16_t f, uint16_t l) : first(f), last(l) {}
    uint16_t first;
    uint16_t last;
};

// The kind of each entry is kept beside it because handler addresses cannot be compared in a
// constant expression under every build's options.
enum class Entry : uint8_t { None, Instruction, NoOp };

// Two parallel arrays indexed by opcode, both value-initialized, so an opcode that is never set
// keeps an empty handler and Entry::None.
struct OpcodeMap {
    std::array<LogicHandler, TABLE_GROUPS * GROUP_SIZE> handler {};
    std::array<Entry, TABLE_GROUPS * GROUP_SIZE> kind {};

    // A later Set of the same opcode replaces the earlier handler and kind. op must be below 576;
    // because the map is built in a constant expression, an index past the end stops the build
    // instead of writing out of bounds.
    constexpr void Set(uint16_t op, LogicHandler h, Entry k = Entry::Instruction)
    {
        handler[op] = h;
        kind[op] = k;
    }
    // Gives every opcode of every span the same handler and kind; a span whose first exceeds its
    // last sets nothing.
    constexpr void Fill(std::initializer_list<Span> spans, LogicHandler h, Entry k)
    {
        for (const Span& s : spans)
            for (uint16_t op = s.first; op <= s.last; ++op)
                Set(op, h, k);
    }
};

// Evaluated at compile time into kMap. Opcodes are set in blocks by the file that holds their
// handler rather than in numeric order, so the order of the calls matters only where an opcode is
// set twice.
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
    // These 13 opcodes, including 189 to 191 past group 2's range, are marked NoOp and counted
    // apart from instructions by the static_assert.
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

    // ladder/logic_screen.cpp
    m.Set(39, Op_ScreenSelect);
    m.Set(40, Op_ScreenTest);
    m.Set(41, Op_AlarmList);
    m.Set(48, Op_ScreenRequest);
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
    // ladder/logic_mshift.cpp
    m.Set(118, Op_MultiShift);
    m.Set(119, Op_MultiRotate);
    // ladder/logic_serial.cpp
    m.Set(132, Op_PortOpen);
    m.Set(133, Op_PortSend);
    m.Set(134, Op_PortReceive);
    m.Set(135, Op_PortClose);
    m.Set(136, Op_PortModem);
    m.Set(137, Op_PortModbus);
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
    // ladder/logic_timer.cpp
    m.Set(199, Op_Counter32);
    // Each spanned opcode counts once toward the 331 handled values, even though the whole span
    // shares one handler.
    m.Fill({{200, 203}}, Op_Counter16, Entry::Instruction);
    // Timer16 spans reach into group 7 (458 to 463 and 474 to 479), interleaved there with the
    // Timer32 spans on the next line.
    m.Fill({{204, 215}, {458, 463}, {474, 479}}, Op_Timer16, Entry::Instruction);
    m.Fill({{450, 455}, {466, 471}, {482, 487}, {498, 503}}, Op_Timer32, Entry::Instruction);
    // ladder/logic_range.cpp
    m.Set(192, Op_RangeI);
    m.Set(193, Op_RangeD);
    m.Set(194, Op_RangeR);
    m.Set(216, Op_HeartbeatPut);
    m.Set(217, Op_HeartbeatGet);
    m.Set(230, Op_ClockSet);
    // 544 is the last value of group 8's range, so it is the highest opcode that Logic_Lookup can
    // return a handler for.
    m.Set(544, Op_NodeIdSet);
    // ladder/logic_small.cpp
    m.Set(195, Op_LdByte);
    m.Set(196, Op_StByte);
    m.Set(260, Op_MulB);
    m.Set(261, Op_DivB);
    m.Set(262, Op_MulUi);
    m.Set(263, Op_DivUi);
    m.Set(264, Op_MulUd);
    m.Set(265, Op_DivUd);
    m.Set(266, Op_AddSi);
    m.Set(267, Op_SubSi);
    m.Set(268, Op_MulSi);
    m.Set(269, Op_DivSi);
    m.Set(270, Op_ShlB);
    m.Set(271, Op_ShrB);
    m.Set(272, Op_RolB);
    m.Set(273, Op_RorB);
    m.Set(280, Op_GtB);
    m.Set(281, Op_GeB);
    m.Set(282, Op_GtUi);
    m.Set(283, Op_GeUi);
    m.Set(284, Op_GtUd);
    m.Set(285, Op_GeUd);
    m.Set(286, Op_EqSi);
    m.Set(287, Op_GtSi);
    m.Set(288, Op_GeSi);
    m.Set(289, Op_AddU);
    m.Set(290, Op_SubU);
    m.Set(291, Op_SqrtU);
    m.Set(292, Op_ModU);
    // ladder/logic_convert.cpp: the pairs 300/303, 301/304, 306/309, 313/317, 314/318 share a handler
    m.Set(300, Op_LdByteAsInt);
    m.Set(301, Op_LdByteAsDint);
    m.Set(302, Op_LdByteAsReal);
    m.Set(303, Op_LdByteAsInt);
    m.Set(304, Op_LdByteAsDint);
    m.Set(305, Op_LdUintAsSint);
    m.Set(306, Op_LdUintAsDint);
    m.Set(307, Op_LdUintAsReal);
    m.Set(308, Op_LdUintAsByte);
    m.Set(309, Op_LdUintAsDint);
    m.Set(310, Op_LdUdintAsSint);
    m.Set(311, Op_LdUdintAsInt);
    m.Set(312, Op_LdUdintAsReal);
    m.Set(313, Op_LdUdintAsByte);
    m.Set(314, Op_LdUdintAsUint);
    m.Set(315, Op_LdIntAsByte);
    m.Set(316, Op_LdIntAsUdint);
    m.Set(317, Op_LdUdintAsByte);
    m.Set(318, Op_LdUdintAsUint);
    m.Set(319, Op_LdRealAsByte);
    m.Set(320, Op_LdRealAsUint);
    m.Set(321, Op_LdRealAsUdint);
    m.Set(324, Op_LdSintAsInt);
    m.Set(325, Op_LdSintAsDint);
    m.Set(326, Op_LdSintAsReal);
    m.Set(327, Op_LdSintAsByte);
    m.Set(328, Op_LdSintAsUdint);
    m.Set(329, Op_LdIntAsSint);
    m.Set(330, Op_LdDintAsSint);
    m.Set(331, Op_LdRealAsSint);
    // ladder/logic_index.cpp
    m.Set(340, Op_LdBitIdx);
    m.Set(341, Op_StBitIdx);
    m.Set(342, Op_LdByteIdx);
    m.Set(343, Op_StByteIdx);
    m.Set(344, Op_LdWordIdx);
    m.Set(345, Op_StWordIdx);
    m.Set(346, Op_LdDwordIdx);
    m.Set(347, Op_StDwordIdx);
    m.Set(350, Op_AddrOf);
    m.Set(351, Op_LdBytePtr);
    m.Set(352, Op_LdWordPtr);
    m.Set(353, Op_LdDwordPtr);
    m.Set(354, Op_ContactPtr);
    m.Set(355, Op_StBytePtr);
    m.Set(356, Op_StWordPtr);
    m.Set(357, Op_StDwordPtr);
    m.Set(358, Op_CoilPtr);
    m.Set(359, Op_AddrOfIdx);
    m.Set(360, Op_ContactEq1);
    m.Set(361, Op_StepBranch);
    m.Set(362, Op_MaskTestW);
    m.Set(363, Op_MaskTestDw);
    m.Set(364, Op_MaskCoilW);
    m.Set(365, Op_MaskCoilDw);
    // ladder/logic_bittable.cpp
    m.Set(384, Op_BitInTable);
    m.Set(400, Op_U64ToText);
    // ladder/logic_block.cpp
    m.Set(505, Op_MoveBlockPtr);
    m.Set(506, Op_FillPtr);
    m.Set(507, Op_FillImmPtr);
    m.Set(508, Op_MoveDwordPtr);
    m.Set(509, Op_MoveImmDwordPtr);
    m.Set(511, Op_StrCopyPtr);
    m.Set(512, Op_StrAppendPtr);
    m.Set(513, Op_StrEqPtr);
    m.Set(514, Op_StrCmpAPtr);
    m.Set(515, Op_StrCmpBPtr);
    m.Set(516, Op_StrToNumPtr);
    m.Set(517, Op_NumToTextPtr);
    m.Set(518, Op_NumToStrPtr);
    m.Set(519, Op_TextToNumPtr);
    m.Set(520, Op_ClockSetPtr);
    m.Set(521, Op_NetGetPtr);
    m.Set(522, Op_NetPutPtr);
    m.Set(529, Op_IecMultiShift);
    m.Set(530, Op_IecMultiRotate);
    // ladder/logic_module.cpp
    m.Fill({{240, 243}}, Op_Pid, Entry::Instruction);
    m.Fill({{523, 526}}, Op_PidIndirect, Entry::Instruction);
    m.Set(244, Op_SunPos);
    // 248 to 254 ends on the last value of group 3's range; 255 lies outside it.
    m.Fill({{248, 254}}, Op_File, Entry::Instruction);
    m.Set(370, Op_SchedTime);
    m.Set(372, Op_SchedDowImm);
    m.Set(373, Op_SchedDowReg);
    m.Set(374, Op_SchedDomImm);
    m.Set(375, Op_SchedDomReg);
    m.Set(376, Op_SchedMonthImm);
    m.Set(377, Op_SchedMonthReg);
    m.Set(378, Op_SchedYearImm);
    m.Set(379, Op_SchedYearReg);
    m.Set(381, Op_Flow);
    m.Set(394, Op_UserPort);
    m.Set(528, Op_AlarmHandler);
    m.Set(531, Op_PortModbusIec);
    return m;
}

constexpr OpcodeMap kMap = BuildMap();

// True when op lies in its group's range, is one of group 6's three values, or is 189 to 191. op
// must be below 576, because kGroupRange is indexed by the group with no check here.
constexpr bool InTable(uint16_t op)
{
    // 300 / 64 gives group 4, range 260 to 319, so 300 is accepted; 255 gives group 3, whose range
    // ends at 254, so it is refused.
    const uint16_t g = op / GROUP_SIZE;
    // Group 6 (384 to 447) is decided here, so its empty {1, 0} range is never consulted.
    if (g == 6)
        return op == kGroup6[0] || op == kGroup6[1] || op == kGroup6[2];
    // These three values follow group 2's last value 188 and are accepted so that their NoOp
    // entries are reached.
    if (g == 2 && op >= GROUP2_NOOP_FIRST && op <= GROUP2_NOOP_LAST)
        return true;
    return op >= kGroupRange[g].first && op <= kGroupRange[g].last;
}

// An entry outside its group's table range would never be reached; the opcode map has 331
// values with a handler and 13 that do nothing.
static_assert([] {
    // Walks all 576 opcodes; any set entry that InTable rejects makes the lambda false and fails
    // the build.
    int handled = 0, noop = 0;
    for (uint16_t op = 0; op < kMap.kind.size(); ++op) {
        if (kMap.kind[op] == Entry::None)
            continue;
        if (!InTable(op))
            return false;
        (kMap.kind[op] == Entry::NoOp ? noop : handled)++;
    }
    // Adding or removing an opcode in BuildMap breaks the build until these two numbers match the
    // map again.
    return handled == 331 && noop == 13;
}());

}  // namespace

// Returns the handler for an instruction word, or nullptr for a word at or above 576, outside its
// group's range, or inside that range but never set.
LogicHandler Logic_Lookup(uint16_t w)
{
    // The size test comes first and short-circuits, so InTable never indexes kGroupRange with a
    // group above 8.
    return w < kMap.handler.size() && InTable(w) ? kMap.handler[w] : nullptr;
}
