#include "ladder/logic.h"

#include <algorithm>

#include "core/hdisk.h"
#include "core/timer.h"
#include "core/iec_access.h"
#include "ladder/file.h"
#include "ladder/logic_fast.h"
#include "ladder/logic_inline.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_ops.h"
#include "serial/talk.h"

uint8_t RegTokLen_16b = 0;
uint32_t local_frt_100us = 0;
uint16_t time_frt_100us = 0;
uint32_t local_scan_time = 0;
uint32_t local_scan_time_rm = 0;
uint16_t screen_latch = 0xFFFF;
uint16_t change_screen = 0;
uint16_t old_change_screen = 0;

uint8_t l_stack[L_STACK_SIZE];
uint8_t l_stack_index = 0;
uint16_t w_stack[W_STACK_SIZE];
uint8_t w_stack_index = 0;
uint32_t call_stack[CALL_STACK_SIZE];
uint8_t call_stack_index = 0;

const uint8_t* logic_program = nullptr;
uint32_t logic_words = 0;
uint32_t logic_ip = 0;
uint32_t logic_op_ip = 0;
uint32_t logic_step_limit = LOGIC_STEP_LIMIT;

namespace {

constexpr uint16_t CONTACT_FIRST = 1024;
constexpr uint32_t FRT_STAMP_MASK = 0x3FFF;  // 16-bit timers keep a 14-bit stamp
constexpr uint32_t TICKS_PER_MS = 10;
constexpr uint32_t EDITOR_REF16_BIT = 0x8000;  // the editor compiled 16-bit references

void ScanTimes()
{
    const uint32_t now = FPGA_GetFrt();
    if (S_Get(1)) {
        local_scan_time_rm = 0;
        local_scan_time = 0;
    } else {
        const uint32_t d = now - local_frt_100us + local_scan_time_rm;
        local_scan_time_rm = d % TICKS_PER_MS;
        local_scan_time = d / TICKS_PER_MS;
    }
    time_frt_100us = static_cast<uint16_t>(now & FRT_STAMP_MASK);
    SR_PutDword(149, now);
    local_frt_100us = now;
}

int32_t EndOfProgram()
{
    SR_Put(2, static_cast<uint16_t>(screen_latch + 1));
    S_Put(1, false);
    S_Put(10, false);
    if (change_screen != old_change_screen) {
        old_change_screen = change_screen;
        if (change_screen)
            SR_Put(1, change_screen);
    }
    return -1;
}

// A coil's bit set or cleared, by its byte and mask, without a branch on the value.
LOGIC_INLINE void RecBit(uint32_t byte, uint8_t mask, bool on)
{
    plc_reg[byte] = static_cast<uint8_t>((plc_reg[byte] & ~mask) | (mask & (0u - on)));
}

// The same in the shadow image (edge memories).
LOGIC_INLINE void RecOldBit(uint32_t byte, uint8_t mask, bool on)
{
    old_reg[byte] = static_cast<uint8_t>((old_reg[byte] & ~mask) | (mask & (0u - on)));
}

// How a stretch of the scan loop ended.
enum class RunExit : uint8_t { Stop, End, NearEnd, Ahead };

// The fetch and dispatch. The registers live in locals here; the instructions of
// ladder/logic_inline.h run on them in place, reached through a table of the labels below
// (one indirect jump per opcode), every other handler on the globals, which are brought in
// step around it. Only those handlers can move the stream backward, so the loop guard is
// charged there, with the words gone back.
// Before the fetch, the offset's entry in the pre-decoded table (ladder/logic_fast.h) is looked
// at: a record runs from its own label, with no operand to read or check; an offset not decoded
// yet is decoded first; a general one (or a record whose stack depths do not hold) takes the
// fetch below.
// The loop is made twice. While the program holds INPLACE_OPERAND_WORDS words past an opcode
// (ip below ahead_end), the in-place instructions read their operands without looking at the
// end of the program: the compare at the fetch covers them (Checked false). Nearer the end
// every read is checked (Checked true). The in-place instructions only move forward, so the
// checked loop goes back to the other only after a handler of the table moved the stream.
// Records need neither: their operands were checked against the end when they were made.
// The loop is made without the look at the table too, for when there is none.
template <uint8_t Ref16, bool Checked, bool Fast>
RunExit RunStretch(uint32_t ahead_end, uint32_t& back_left)
{
    // Every word from CONTACT_FIRST on is a contact: it takes the last entry.
    static const void* dispatch[CONTACT_FIRST + 1];
    static const void* records[fast::KIND_COUNT];
    if (!dispatch[0]) {
        for (const void*& d : dispatch)
            d = &&table;
        dispatch[CONTACT_FIRST] = &&contact_word;
#define LOGIC_INPLACE_LABEL(op, name, fn) dispatch[op] = &&op_##name;
        LOGIC_INPLACE_OPS(LOGIC_INPLACE_LABEL)
#undef LOGIC_INPLACE_LABEL
        dispatch[inplace::OP_END] = &&end;
#define LOGIC_FAST_LABEL(name) records[fast::name] = &&rec_##name;
        LOGIC_FAST_KINDS(LOGIC_FAST_LABEL)
#undef LOGIC_FAST_LABEL
#define LOGIC_FAST_PLAIN_LABEL(name, op, fn) records[fast::PLAIN_##name] = &&rec_plain_##name;
        LOGIC_FAST_PLAIN(LOGIC_FAST_PLAIN_LABEL)
#undef LOGIC_FAST_PLAIN_LABEL
    }
    using Regs = LocalRegs<Ref16, Checked>;
    Regs r = Regs::FromGlobals();
    const uint8_t* const ahead_at = r.prog + 2 * static_cast<size_t>(ahead_end);
    const uint32_t* slot = fast::slot;
    const fast::Rec* pool = fast::pool;
    const fast::Rec* rec = nullptr;
    uint16_t w = 0;
    // The entry of the next word: its record's label, or the fetch (a copy of its own). The
    // entries are read by the byte distance into the program, so that no index is computed.
#define LOGIC_NEXT                                                                                        \
    if constexpr (Fast) {                                                                                 \
        const uint32_t e = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(slot) +   \
                                                              2 * static_cast<size_t>(r.at - r.prog));   \
        if (e >= fast::SLOT_FIRST_REC) [[likely]] {                                                       \
            rec = pool + e;                                                                               \
            goto* records[rec->kind];                                                                     \
        }                                                                                                 \
        if (e == fast::SLOT_UNDECODED) [[unlikely]]                                                       \
            goto decode;                                                                                  \
    }                                                                                                     \
    LOGIC_FETCH

    // Fetches the next word and jumps to its label: the opcode's, or the contact's for every
    // word from CONTACT_FIRST on. Every label ends with its own copy, so each has its own
    // indirect jump to predict.
#define LOGIC_FETCH                                             \
    if constexpr (!Checked) {                                   \
        if (r.at >= ahead_at) [[unlikely]]                      \
            goto near_end;                                      \
    }                                                           \
    if (!Prog_Next(r, w))                                       \
        goto stop;                                              \
    goto* dispatch[std::min<uint16_t>(w, CONTACT_FIRST)];

    LOGIC_NEXT
decode:
    __attribute__((unused));  // only the loop with the table comes here
    fast::Decode(r.Ip());
    pool = fast::pool;  // it may have moved
    LOGIC_NEXT
    // A record whose stack depths do not hold: its offset on the general path.
rec_general:
    r.at = r.prog + 2 * static_cast<size_t>(rec->ip);
    LOGIC_FETCH
contact_word : {
    const uint32_t off = w - CONTACT_FIRST;  // the most frequent word
    if (!LStack_Push(r, Bit_Flow(plc_reg, off)))
        goto stop;
}
    LOGIC_NEXT
    // The in-place instructions give Next or Stop, never End.
#define LOGIC_INPLACE_RUN(op, name, fn)            \
    op_##name:                                     \
        if (inplace::fn(r) != LogicStep::Next)     \
            goto stop;                             \
        LOGIC_NEXT
    LOGIC_INPLACE_OPS(LOGIC_INPLACE_RUN)
#undef LOGIC_INPLACE_RUN
table : {
    const LogicHandler h = Logic_Lookup(w);
    if (!h)
        goto stop;
    const uint32_t at = r.Ip();
    logic_op_ip = at - 1;
    r.ToGlobals();
    const LogicStep s = h();
    r = Regs::FromGlobals();
    if (const uint32_t to = r.Ip(); to < at) {
        if (at - to >= back_left)
            goto stop;
        back_left -= at - to;
    }
    if (s == LogicStep::End)
        goto end;
    if (s != LogicStep::Next)
        goto stop;
    if constexpr (Checked) {
        if (r.at < ahead_at)
            return RunExit::Ahead;  // the globals are in step already
    }
}
    LOGIC_NEXT

    // ---- Records: the stack depths first, then the whole effect, then the next record of the
    // run, with the stream's position left in the records until the run is left. Popped slots
    // are left holding what the instructions one by one would have left there.
#define LOGIC_REC_NEXT \
    ++rec;             \
    goto* records[rec->kind];
rec_CONTACT:
    if (r.ls >= L_STACK_SIZE) [[unlikely]]
        goto rec_general;
    l_stack[r.ls++] = static_cast<uint8_t>(0u - ((plc_reg[rec->a] & rec->mask) != 0));
    LOGIC_REC_NEXT
rec_COIL:
    if (r.ls == 0) [[unlikely]]
        goto rec_general;
    RecBit(rec->a, rec->mask, l_stack[--r.ls] != 0);
    LOGIC_REC_NEXT
    // The other coils, as ladder/logic_inline.h has them; the edge memory is the shadow bit.
#define LOGIC_REC_COIL(name, body)                    \
    rec_##name : {                                    \
        if (r.ls == 0) [[unlikely]]                   \
            goto rec_general;                         \
        const bool p = l_stack[--r.ls] != 0;          \
        const bool old = old_reg[rec->a] & rec->mask; \
        (void)old;                                    \
        body;                                         \
    }                                                 \
        LOGIC_REC_NEXT
    LOGIC_REC_COIL(COIL_PT, RecBit(rec->a, rec->mask, p && !old); RecOldBit(rec->a, rec->mask, p))
    LOGIC_REC_COIL(COIL_NT, RecBit(rec->a, rec->mask, !p && old); RecOldBit(rec->a, rec->mask, p))
    LOGIC_REC_COIL(COIL_SET, if (p) RecBit(rec->a, rec->mask, true))
    LOGIC_REC_COIL(COIL_RESET, if (p) RecBit(rec->a, rec->mask, false))
    LOGIC_REC_COIL(COIL_NOT, RecBit(rec->a, rec->mask, !p))
#undef LOGIC_REC_COIL
rec_LD:
    if (r.ws >= W_STACK_SIZE) [[unlikely]]
        goto rec_general;
    w_stack[r.ws++] = Reg_Word(rec->a);
    LOGIC_REC_NEXT
rec_LDK:
    if (r.ws >= W_STACK_SIZE) [[unlikely]]
        goto rec_general;
    w_stack[r.ws++] = static_cast<uint16_t>(rec->b);
    LOGIC_REC_NEXT
rec_ST:
    if (r.ws == 0) [[unlikely]]
        goto rec_general;
    Reg_SetWord(rec->a, w_stack[--r.ws]);
    LOGIC_REC_NEXT
rec_LDD:
    if (r.ws > W_STACK_SIZE - 2u) [[unlikely]]
        goto rec_general;
    w_stack[r.ws] = Reg_Word(rec->a);
    w_stack[r.ws + 1] = Reg_Word(rec->a + 1);
    r.ws += 2;
    LOGIC_REC_NEXT
rec_LDKD:
    if (r.ws > W_STACK_SIZE - 2u) [[unlikely]]
        goto rec_general;
    w_stack[r.ws] = static_cast<uint16_t>(rec->b);
    w_stack[r.ws + 1] = static_cast<uint16_t>(rec->b >> 16);
    r.ws += 2;
    LOGIC_REC_NEXT
rec_STD:
    if (r.ws < 2) [[unlikely]]
        goto rec_general;
    r.ws -= 2;
    Reg_SetWord(rec->a, w_stack[r.ws]);
    Reg_SetWord(rec->a + 1, w_stack[r.ws + 1]);
    LOGIC_REC_NEXT
rec_MOV:
    Reg_SetWord(rec->a, Reg_Word(rec->b));
    LOGIC_REC_NEXT
rec_MOVK:
    Reg_SetWord(rec->a, static_cast<uint16_t>(rec->b));
    LOGIC_REC_NEXT
rec_CONTACT_COIL : {
    if (r.ls >= L_STACK_SIZE) [[unlikely]]
        goto rec_general;
    const uint8_t flow = static_cast<uint8_t>(0u - ((plc_reg[rec->a] & rec->mask) != 0));
    l_stack[r.ls] = flow;
    RecBit(rec->b, rec->mask2, flow != 0);
}
    LOGIC_REC_NEXT
    // LD a; LDK k | LD b; the operation; ST c. A fault clears the power flow on top of the
    // logic stack; with none there the general path stops, so the record leaves it to that.
#define LOGIC_REC_ALU(name, imm, expr)                                          \
    rec_##name : {                                                              \
        if (r.ws > W_STACK_SIZE - 2u) [[unlikely]]                              \
            goto rec_general;                                                   \
        const uint16_t a = Reg_Word(rec->a);                                    \
        const uint16_t b = imm ? static_cast<uint16_t>(rec->b) : Reg_Word(rec->b); \
        bool fault;                                                             \
        const uint16_t v = inplace::CheckedInt(expr, fault);                    \
        if (fault) {                                                            \
            if (r.ls == 0) [[unlikely]]                                         \
                goto rec_general;                                               \
            l_stack[r.ls - 1] = 0;                                              \
        }                                                                       \
        w_stack[r.ws] = v;                                                      \
        w_stack[r.ws + 1] = b;                                                  \
        Reg_SetWord(rec->c, v);                                                 \
    }                                                                           \
        LOGIC_REC_NEXT
    LOGIC_REC_ALU(ADD_K, true, inplace::Int(a) + inplace::Int(b))
    LOGIC_REC_ALU(SUB_K, true, inplace::Int(a) - inplace::Int(b))
    LOGIC_REC_ALU(MUL_K, true, inplace::Int(a) * inplace::Int(b))
    LOGIC_REC_ALU(ADD_W, false, inplace::Int(a) + inplace::Int(b))
    LOGIC_REC_ALU(SUB_W, false, inplace::Int(a) - inplace::Int(b))
    LOGIC_REC_ALU(MUL_W, false, inplace::Int(a) * inplace::Int(b))
#undef LOGIC_REC_ALU
    // [contact;] LD a; LDK k | LD b; the compare; the coil c. The compare replaces the power
    // flow on top (the contact's, when there is one) and the coil takes it.
#define LOGIC_REC_CMP(name, imm, op)                                            \
    rec_##name : {                                                              \
        const uint32_t t = r.ls + rec->pre - 1;                                 \
        if (t >= L_STACK_SIZE || r.ws > W_STACK_SIZE - 2u) [[unlikely]]         \
            goto rec_general;                                                   \
        const uint16_t a = Reg_Word(rec->a);                                    \
        const uint16_t b = imm ? static_cast<uint16_t>(rec->b) : Reg_Word(rec->b); \
        const bool on = static_cast<int16_t>(a) op static_cast<int16_t>(b);     \
        w_stack[r.ws] = a;                                                      \
        w_stack[r.ws + 1] = b;                                                  \
        l_stack[t] = on;                                                        \
        r.ls = t;                                                               \
        RecBit(rec->c, rec->mask, on);                                          \
    }                                                                           \
        LOGIC_REC_NEXT
    LOGIC_REC_CMP(EQ_K, true, ==)
    LOGIC_REC_CMP(NE_K, true, !=)
    LOGIC_REC_CMP(LT_K, true, <)
    LOGIC_REC_CMP(GT_K, true, >)
    LOGIC_REC_CMP(LE_K, true, <=)
    LOGIC_REC_CMP(GE_K, true, >=)
    LOGIC_REC_CMP(EQ_W, false, ==)
    LOGIC_REC_CMP(NE_W, false, !=)
    LOGIC_REC_CMP(LT_W, false, <)
    LOGIC_REC_CMP(GT_W, false, >)
    LOGIC_REC_CMP(LE_W, false, <=)
    LOGIC_REC_CMP(GE_W, false, >=)
#undef LOGIC_REC_CMP
    // A skip whose power flow is off goes on at its target's entry.
rec_SKIP:
    if (r.ls == 0) [[unlikely]]
        goto rec_general;
    if (!l_stack[r.ls - 1]) {
        r.at = r.prog + 2 * static_cast<size_t>(rec->a);
        LOGIC_NEXT
    }
    LOGIC_REC_NEXT
    // The instruction itself; it reads no word, so a stop is just past its opcode word.
#define LOGIC_REC_PLAIN(name, op, fn)                                  \
    rec_plain_##name:                                                  \
    if (inplace::fn(r) != LogicStep::Next) [[unlikely]] {              \
        r.at = r.prog + 2 * (static_cast<size_t>(rec->ip) + 1);        \
        goto stop;                                                     \
    }                                                                  \
    LOGIC_REC_NEXT
    LOGIC_FAST_PLAIN(LOGIC_REC_PLAIN)
#undef LOGIC_REC_PLAIN
rec_LINK:
    rec = pool + rec->b;
    goto* records[rec->kind];
rec_EXIT:
    r.at = r.prog + 2 * static_cast<size_t>(rec->ip);
    LOGIC_NEXT
#undef LOGIC_REC_NEXT
#undef LOGIC_NEXT
#undef LOGIC_FETCH
near_end:
    __attribute__((unused));  // only the loop that reads ahead comes here
    r.ToGlobals();
    return RunExit::NearEnd;
stop:
    r.ToGlobals();
    return RunExit::Stop;
end:
    r.ToGlobals();
    return RunExit::End;
}

template <uint8_t Ref16>
int32_t Run()
{
    const uint32_t ahead_end =
        logic_words > inplace::INPLACE_OPERAND_WORDS ? logic_words - inplace::INPLACE_OPERAND_WORDS : 0;
    uint32_t back_left = logic_step_limit;
    const bool fast = fast::Use(Ref16);
    RunExit e = RunExit::Ahead;
    while (e == RunExit::Ahead) {
        e = fast ? RunStretch<Ref16, false, true>(ahead_end, back_left)
                 : RunStretch<Ref16, false, false>(ahead_end, back_left);
        if (e == RunExit::NearEnd)
            e = fast ? RunStretch<Ref16, true, true>(ahead_end, back_left)
                     : RunStretch<Ref16, true, false>(ahead_end, back_left);
    }
    if (e == RunExit::Stop)
        return static_cast<int32_t>(logic_ip);
    return ValtrixRuntime ? -1 : EndOfProgram();
}

// A jump or call whose target lies outside the program stops at the instruction instead.
LogicStep JumpIf(bool power, int64_t offset)
{
    GlobalRegs g;
    return inplace::JumpIf(g, power, offset);
}

LogicStep CallIf(bool power, int64_t offset)
{
    if (!power)
        return LogicStep::Next;
    if (call_stack_index >= CALL_STACK_SIZE)
        return LogicStep::Stop;
    const uint32_t back = logic_ip;
    if (!Prog_Jump(offset))
        return LogicStep::Stop;
    call_stack[call_stack_index++] = back;
    return LogicStep::Next;
}

}  // namespace

void Prog_Begin(const uint8_t* program, uint32_t size)
{
    logic_program = program;
    logic_words = program ? size / 2 : 0;
    logic_ip = 0;
    logic_op_ip = 0;
}

int32_t LogicUpdate(const uint8_t* program, uint32_t size)
{
    ScanTimes();
    if (S_Get(1)) {
        RegTokLen_16b = (NV_EditorFeatures & EDITOR_REF16_BIT) ? 1 : 0;
        TalkInit();
        File_Init();
    }
    call_stack_index = 0;
    if (ValtrixRuntime) {
        _VMThread();
        ValtrixRunDeferred();
        if (ValtrixRuntime)
            return -1;
        screen_latch = 0xFFFF;
        change_screen = 0;
        return EndOfProgram();
    }
    screen_latch = 0xFFFF;
    change_screen = 0;
    l_stack_index = 0;
    w_stack_index = 0;
    Prog_Begin(program, size);
    return RegTokLen_16b ? Run<1>() : Run<0>();
}

// ---- End, jumps, calls, returns, skip ----

LogicStep Op_End() { return LogicStep::End; }

LogicStep Op_NoOp() { return LogicStep::Next; }

LogicStep Op_JmpFar()
{
    uint32_t offset;
    uint8_t p;
    if (!Opd_Imm32(offset) || !LStack_Pop(p))
        return LogicStep::Stop;
    return JumpIf(p, static_cast<int32_t>(offset));
}

LogicStep Op_CallFar()
{
    uint32_t offset;
    uint8_t p;
    if (!Opd_Imm32(offset) || !LStack_Pop(p))
        return LogicStep::Stop;
    return CallIf(p, static_cast<int32_t>(offset));
}

LogicStep Op_SkipIfOff() { return inplace::OnGlobals<inplace::OP_SKIP_IF_OFF>(); }

LogicStep Op_Jmp()
{
    GlobalRegs g;
    return inplace::Jmp(g);
}

LogicStep Op_Call()
{
    uint16_t offset;
    uint8_t p;
    if (!Opd_Imm16(offset) || !LStack_Pop(p))
        return LogicStep::Stop;
    return CallIf(p, static_cast<int16_t>(offset));
}

LogicStep Op_Ret()
{
    uint8_t p;
    if (!LStack_Pop(p))
        return LogicStep::Stop;
    if (!p)
        return LogicStep::Next;
    if (call_stack_index == 0)
        return LogicStep::Stop;
    logic_ip = call_stack[--call_stack_index];
    return LogicStep::Next;
}
