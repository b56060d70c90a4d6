// Shared state of the ladder interpreter and the small API every instruction family uses:
// the program stream, the three stacks, the operand readers and checked image positions.
//
// A handler reads its own operands and returns LogicStep::Next to go on with the next word.
// Every reader and stack operation returns false when the program breaks a limit (a word past
// the end of the program, a reference outside the image, a stack overflow or underflow); the
// handler then returns LogicStep::Stop at once, before touching the image, so the stop
// position is the word just past the last word read.
#pragma once

#include <cstdint>

#include "core/plc_regs.h"
#include "core/util.h"
#include "ladder/logic.h"

enum class LogicStep : uint8_t { Next, Stop, End };
using LogicHandler = LogicStep (*)();

constexpr uint8_t L_STACK_SIZE = 20;
constexpr uint8_t W_STACK_SIZE = 40;
constexpr uint8_t CALL_STACK_SIZE = 8;
// Words read per scan before a program counts as looping forever: the largest program is 2M
// words, so a straight run of any real program stays far below this.
constexpr uint32_t LOGIC_STEP_LIMIT = 8'000'000;
constexpr uint32_t IMG_WORDS = PLC_REG_SIZE / 2;

// ---- Interpreter state (statics across calls; indexes reset at every scan) ----

extern uint8_t l_stack[L_STACK_SIZE];       // power flows; popped slots keep their bytes
extern uint8_t l_stack_index;               // entries in use, T = l_stack[l_stack_index - 1]
extern uint16_t w_stack[W_STACK_SIZE];      // 32-bit values: low entry pushed first
extern uint8_t w_stack_index;               // entries in use
extern uint32_t call_stack[CALL_STACK_SIZE];  // return positions, word indexes
extern uint8_t call_stack_index;

extern const uint8_t* logic_program;  // first word of the running program
extern uint32_t logic_words;          // whole words in it
extern uint32_t logic_ip;             // word index of the next word to read
extern uint32_t logic_op_ip;          // word index of the running instruction's opcode word
extern uint32_t logic_step_limit;     // instructions per scan before the loop guard stops

// ---- Program stream ----

// Points the stream at a program of size bytes (an odd last byte is not a word).
void Prog_Begin(const uint8_t* program, uint32_t size);

inline bool Prog_Next(uint16_t& w)
{
    if (logic_ip >= logic_words)
        return false;
    w = GetLe16(logic_program + 2 * static_cast<size_t>(logic_ip));
    ++logic_ip;
    return true;
}

// Steps over words the instruction does not use here.
inline bool Prog_Skip(uint32_t words)
{
    uint16_t w;
    for (uint32_t i = 0; i < words; ++i)
        if (!Prog_Next(w))
            return false;
    return true;
}

// Moves by offset words from the current position; the target may be the end of the program
// (the next fetch then stops there) but not beyond it or before its start.
inline bool Prog_Jump(int64_t offset)
{
    const int64_t to = static_cast<int64_t>(logic_ip) + offset;
    if (to < 0 || to > static_cast<int64_t>(logic_words))
        return false;
    logic_ip = static_cast<uint32_t>(to);
    return true;
}

// A stop whose position is the instruction's own opcode word rather than the word after it.
inline LogicStep Logic_StopAtOpcode()
{
    logic_ip = logic_op_ip;
    return LogicStep::Stop;
}

// ---- Logic stack (power flow): T is depth 0, U depth 1, V depth 2 ----

inline bool LStack_Push(uint8_t v)
{
    if (l_stack_index >= L_STACK_SIZE)
        return false;
    l_stack[l_stack_index++] = v;
    return true;
}
inline bool LStack_Pop(uint8_t& v)
{
    if (l_stack_index == 0)
        return false;
    v = l_stack[--l_stack_index];
    return true;
}
inline uint8_t* LStack_Entry(unsigned depth)
{
    return depth < l_stack_index ? &l_stack[l_stack_index - 1 - depth] : nullptr;
}
inline bool LStack_Top(uint8_t& v)
{
    const uint8_t* t = LStack_Entry(0);
    if (t)
        v = *t;
    return t != nullptr;
}
// Numeric faults of the instruction families are reported with LStack_SetTop(0).
inline bool LStack_SetTop(uint8_t v)
{
    uint8_t* t = LStack_Entry(0);
    if (t)
        *t = v;
    return t != nullptr;
}
// The slot that the last pop freed keeps a value for a later re-push.
inline void LStack_SetFreed(uint8_t v)
{
    if (l_stack_index < L_STACK_SIZE)
        l_stack[l_stack_index] = v;
}
inline bool LStack_Repush()
{
    if (l_stack_index >= L_STACK_SIZE)
        return false;
    ++l_stack_index;
    return true;
}
// The negation of the boolean instructions: only 0 and 1 swap, every other true value gives 0.
constexpr uint8_t PowerNot(uint8_t x) { return x == 0 ? 1 : 0; }

// ---- Operand stack ----

inline bool WStack_Push(uint16_t v)
{
    if (w_stack_index >= W_STACK_SIZE)
        return false;
    w_stack[w_stack_index++] = v;
    return true;
}
inline bool WStack_Pop(uint16_t& v)
{
    if (w_stack_index == 0)
        return false;
    v = w_stack[--w_stack_index];
    return true;
}
// Both halves or neither, so a failed push or pop leaves the stack as it was.
inline bool WStack_Push32(uint32_t v)
{
    if (w_stack_index + 2 > W_STACK_SIZE)
        return false;
    w_stack[w_stack_index++] = static_cast<uint16_t>(v);
    w_stack[w_stack_index++] = static_cast<uint16_t>(v >> 16);
    return true;
}
inline bool WStack_Pop32(uint32_t& v)
{
    if (w_stack_index < 2)
        return false;
    const uint16_t high = w_stack[--w_stack_index];
    const uint16_t low = w_stack[--w_stack_index];
    v = static_cast<uint32_t>(high) << 16 | low;
    return true;
}

// ---- Image positions, always checked against the image ----

struct LogicBit {
    uint32_t byte;  // byte offset in plc_reg (and old_reg)
    uint8_t bit;    // 0..7
};

inline bool Img_Words(uint32_t word, uint32_t count)
{
    return static_cast<uint64_t>(word) + count <= IMG_WORDS;
}
inline bool Img_Bytes(uint32_t byte, uint32_t count)
{
    return static_cast<uint64_t>(byte) + count <= PLC_REG_SIZE;
}

// 32-bit references of the ET, EM and ESR windows fold onto the image positions behind the
// linear regions; every other reference stays as it is.
constexpr uint32_t Ref_MapWindow(uint32_t r)
{
    if (r >= REF_ET_FIRST && r <= REF_ET_LAST)
        return r - REF_ET_FIRST + 0xCC400;
    if (r >= REF_EM_FIRST && r <= REF_EM_LAST)
        return r - REF_EM_FIRST + 0xD0400;
    if (r >= REF_ESR_FIRST && r <= REF_ESR_LAST)
        return r - REF_ESR_FIRST + 0xD4400;
    return r;
}

// A (mapped) reference as an image position; false below the image or when the position plus
// count units leaves it.
inline bool Ref_Bit(uint32_t ref, LogicBit& b)
{
    if (ref < REF_ORDINARY_FIRST || !Img_Bytes((ref - REF_ORDINARY_FIRST) / 8, 1))
        return false;
    b = {(ref - REF_ORDINARY_FIRST) / 8, static_cast<uint8_t>((ref - REF_ORDINARY_FIRST) % 8)};
    return true;
}
inline bool Ref_Word(uint32_t ref, uint32_t words, uint32_t& word)
{
    if (ref < REF_ORDINARY_FIRST || !Img_Words((ref - REF_ORDINARY_FIRST) / 16, words))
        return false;
    word = (ref - REF_ORDINARY_FIRST) / 16;
    return true;
}
inline bool Ref_Byte(uint32_t ref, uint32_t bytes, uint32_t& byte)
{
    if (ref < REF_ORDINARY_FIRST || !Img_Bytes((ref - REF_ORDINARY_FIRST) / 8, bytes))
        return false;
    byte = (ref - REF_ORDINARY_FIRST) / 8;
    return true;
}

inline bool Bit_Get(LogicBit b) { return plc_reg[b.byte] & on_mask[b.bit]; }
inline void Bit_Put(LogicBit b, bool on)
{
    plc_reg[b.byte] = on ? (plc_reg[b.byte] | on_mask[b.bit]) : (plc_reg[b.byte] & off_mask[b.bit]);
}
// The shadow bit at the same position in old_reg (edge memories).
inline bool Bit_GetOld(LogicBit b) { return old_reg[b.byte] & on_mask[b.bit]; }
inline void Bit_PutOld(LogicBit b, bool on)
{
    old_reg[b.byte] = on ? (old_reg[b.byte] | on_mask[b.bit]) : (old_reg[b.byte] & off_mask[b.bit]);
}

// Two consecutive image words, low first, by word index (checked by the reader that gave it).
inline uint32_t Img_Dword(uint32_t word) { return GetLe32(plc_reg + 2 * static_cast<size_t>(word)); }
inline void Img_SetDword(uint32_t word, uint32_t v) { PutLe32(plc_reg + 2 * static_cast<size_t>(word), v); }

// ---- Operand readers: each consumes its words from the stream ----

// Whether a 16-bit-mode operand takes the escape words 1776 and 1777; each instruction's
// description says which of its operands do.
enum class Esc : uint8_t { No, Yes };

constexpr uint16_t ESCAPE_64K = 1776;   // followed by n: reference 0x10000 + n
constexpr uint16_t ESCAPE_128K = 1777;  // followed by n: reference 0x20000 + n
constexpr uint16_t VALUE_MAX = 1023;    // value operands up to this are the value itself

inline bool Opd_Imm16(uint16_t& v) { return Prog_Next(v); }
inline bool Opd_Imm32(uint32_t& v)
{
    uint16_t low, high;
    if (!Prog_Next(low) || !Prog_Next(high))
        return false;
    v = static_cast<uint32_t>(high) << 16 | low;
    return true;
}

// The reference in the program's mode: one word (or an escape pair) with 16-bit references,
// two words with the windows mapped with 32-bit references. Not checked against the image.
bool Opd_Ref(uint32_t& ref, Esc esc);
// The one-word encoding (with the escapes when esc says so), whatever the program's mode.
bool Opd_Ref16(uint32_t& ref, Esc esc);

bool Opd_Bit(LogicBit& b, Esc esc = Esc::No);
// Word index of the named register; words = how many registers from it on the instruction uses.
bool Opd_Word(uint32_t& word, uint32_t words = 1, Esc esc = Esc::Yes);
// Byte offset of the named byte; bytes = how many bytes from it on the instruction uses.
bool Opd_Byte(uint32_t& byte, uint32_t bytes = 1, Esc esc = Esc::Yes);
// Up to 1023 the value itself, above a word reference whose register holds the value.
bool Opd_Value(uint16_t& v, Esc esc = Esc::Yes);

// ---- Dispatch ----

// Handler of opcode w (< 1024): nullptr for the words that are not instructions.
LogicHandler Logic_Lookup(uint16_t w);
