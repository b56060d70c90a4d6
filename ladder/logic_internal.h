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

// The stream, stack and operand operations and the in-place instructions are folded into the
// scan loop, so that its registers stay in machine registers.
#define LOGIC_INLINE [[gnu::always_inline]] inline

enum class LogicStep : uint8_t { Next, Stop, End };
using LogicHandler = LogicStep (*)();

// Go on when ok, else stop: what an instruction whose every step may break a limit returns.
constexpr LogicStep Next(bool ok) { return ok ? LogicStep::Next : LogicStep::Stop; }

constexpr uint8_t L_STACK_SIZE = 20;
constexpr uint8_t W_STACK_SIZE = 40;
constexpr uint8_t CALL_STACK_SIZE = 8;
// Words a scan may go back (by jumps, calls and returns) before the program counts as looping
// forever; every other word moves the stream on, so a scan reads at most this many words more
// than the program has (the largest program is 2M words).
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
extern uint32_t logic_step_limit;     // words a scan may go back before the loop guard stops

// ---- The interpreter's registers ----
//
// Where the stream stands, how deep the stacks are, and the reference mode. Every handler works
// on the globals above (GlobalRegs refers to them). The scan loop keeps a copy (LocalRegs) that
// the compiler can hold in machine registers for the instructions it runs in place, and hands it
// to the globals around every other handler. The stream and stack operations below are written
// once for both.

struct GlobalRegs {
    static constexpr bool stream_checked = true;
    uint32_t& ip = logic_ip;
    uint8_t& ls = l_stack_index;
    uint8_t& ws = w_stack_index;
    const uint8_t* const& prog = logic_program;
    const uint32_t& words = logic_words;
    const uint8_t& ref16 = RegTokLen_16b;

    uint32_t Ip() const { return ip; }
    void SetIp(uint32_t i) { ip = i; }
    const uint8_t* Cur() const { return prog + 2 * static_cast<size_t>(ip); }
    void Step(uint32_t n) { ip += n; }
    bool Has(uint32_t n) const { return static_cast<uint64_t>(ip) + n <= words; }
};

// The reference mode is fixed for the whole scan, so the scan loop is made once for each. While
// the instruction at ip cannot reach the end of the program (see INPLACE_OPERAND_WORDS), the
// scan loop runs on registers that read the stream without looking at its end (StreamChecked
// false); every other check stays.
template <uint8_t Ref16, bool StreamChecked = true>
struct LocalRegs {
    static constexpr uint8_t ref16 = Ref16;
    static constexpr bool stream_checked = StreamChecked;
    const uint8_t* at;  // the next word to read: a pointer here, one step less per read
    uint32_t ls;        // machine words here: the indexes need no widening
    uint32_t ws;
    const uint8_t* prog;
    const uint8_t* end;  // just past the last whole word
    uint32_t words;

    static LocalRegs FromGlobals()
    {
        return {logic_program + 2 * static_cast<size_t>(logic_ip), l_stack_index, w_stack_index, logic_program,
                logic_program + 2 * static_cast<size_t>(logic_words), logic_words};
    }
    void ToGlobals() const
    {
        logic_ip = Ip();
        l_stack_index = static_cast<uint8_t>(ls);
        w_stack_index = static_cast<uint8_t>(ws);
    }

    uint32_t Ip() const { return static_cast<uint32_t>((at - prog) / 2); }
    void SetIp(uint32_t i) { at = prog + 2 * static_cast<size_t>(i); }
    const uint8_t* Cur() const { return at; }
    void Step(uint32_t n) { at += 2 * static_cast<size_t>(n); }
    bool Has(uint32_t n) const { return static_cast<size_t>(end - at) >= 2 * static_cast<size_t>(n); }
};

// ---- Program stream ----

// Points the stream at a program of size bytes (an odd last byte is not a word).
void Prog_Begin(const uint8_t* program, uint32_t size);

template <class R>
LOGIC_INLINE bool Prog_Next(R& r, uint16_t& w)
{
    if (R::stream_checked && !r.Has(1)) [[unlikely]]
        return false;
    w = GetLe16(r.Cur());
    r.Step(1);
    return true;
}

// Steps over words the instruction does not use here.
template <class R>
LOGIC_INLINE bool Prog_Skip(R& r, uint32_t words)
{
    if (!r.Has(words)) {
        r.SetIp(r.words);  // as if read word by word up to the end of the program
        return false;
    }
    r.Step(words);
    return true;
}

// Moves by offset words from the current position; the target may be the end of the program
// (the next fetch then stops there) but not beyond it or before its start.
template <class R>
LOGIC_INLINE bool Prog_Jump(R& r, int64_t offset)
{
    const int64_t to = static_cast<int64_t>(r.Ip()) + offset;
    if (to < 0 || to > static_cast<int64_t>(r.words))
        return false;
    r.SetIp(static_cast<uint32_t>(to));
    return true;
}

// ---- Logic stack (power flow): T is depth 0, U depth 1, V depth 2 ----

template <class R>
LOGIC_INLINE bool LStack_Push(R& r, uint8_t v)
{
    if (r.ls >= L_STACK_SIZE) [[unlikely]]
        return false;
    l_stack[r.ls++] = v;
    return true;
}
template <class R>
LOGIC_INLINE bool LStack_Pop(R& r, uint8_t& v)
{
    if (r.ls == 0) [[unlikely]]
        return false;
    v = l_stack[--r.ls];
    return true;
}
template <class R>
LOGIC_INLINE uint8_t* LStack_Entry(R& r, unsigned depth)
{
    return depth < r.ls ? &l_stack[r.ls - 1 - depth] : nullptr;
}
template <class R>
LOGIC_INLINE bool LStack_Top(R& r, uint8_t& v)
{
    const uint8_t* t = LStack_Entry(r, 0);
    if (t)
        v = *t;
    return t != nullptr;
}
// Numeric faults of the instruction families are reported with LStack_SetTop(0).
template <class R>
LOGIC_INLINE bool LStack_SetTop(R& r, uint8_t v)
{
    uint8_t* t = LStack_Entry(r, 0);
    if (t)
        *t = v;
    return t != nullptr;
}

// The slot that the last pop freed keeps a value for a later re-push.
template <class R>
LOGIC_INLINE void LStack_SetFreed(R& r, uint8_t v)
{
    if (r.ls < L_STACK_SIZE)
        l_stack[r.ls] = v;
}
template <class R>
LOGIC_INLINE bool LStack_Repush(R& r)
{
    if (r.ls >= L_STACK_SIZE)
        return false;
    ++r.ls;
    return true;
}

// ---- Operand stack ----

template <class R>
LOGIC_INLINE bool WStack_Push(R& r, uint16_t v)
{
    if (r.ws >= W_STACK_SIZE) [[unlikely]]
        return false;
    w_stack[r.ws++] = v;
    return true;
}
template <class R>
LOGIC_INLINE bool WStack_Pop(R& r, uint16_t& v)
{
    if (r.ws == 0) [[unlikely]]
        return false;
    v = w_stack[--r.ws];
    return true;
}
// Both halves or neither, so a failed push or pop leaves the stack as it was.
template <class R>
LOGIC_INLINE bool WStack_Push32(R& r, uint32_t v)
{
    if (r.ws + 2 > W_STACK_SIZE)
        return false;
    w_stack[r.ws++] = static_cast<uint16_t>(v);
    w_stack[r.ws++] = static_cast<uint16_t>(v >> 16);
    return true;
}
template <class R>
LOGIC_INLINE bool WStack_Pop32(R& r, uint32_t& v)
{
    if (r.ws < 2)
        return false;
    const uint16_t high = w_stack[--r.ws];
    const uint16_t low = w_stack[--r.ws];
    v = static_cast<uint32_t>(high) << 16 | low;
    return true;
}

// The same operations on the globals, for the handlers.
inline bool Prog_Next(uint16_t& w)
{
    GlobalRegs g;
    return Prog_Next(g, w);
}
inline bool Prog_Skip(uint32_t words)
{
    GlobalRegs g;
    return Prog_Skip(g, words);
}
inline bool Prog_Jump(int64_t offset)
{
    GlobalRegs g;
    return Prog_Jump(g, offset);
}

// A stop whose position is the instruction's own opcode word rather than the word after it.
inline LogicStep Logic_StopAtOpcode()
{
    logic_ip = logic_op_ip;
    return LogicStep::Stop;
}

inline bool LStack_Push(uint8_t v)
{
    GlobalRegs g;
    return LStack_Push(g, v);
}
inline bool LStack_Pop(uint8_t& v)
{
    GlobalRegs g;
    return LStack_Pop(g, v);
}
inline uint8_t* LStack_Entry(unsigned depth)
{
    GlobalRegs g;
    return LStack_Entry(g, depth);
}
inline bool LStack_Top(uint8_t& v)
{
    GlobalRegs g;
    return LStack_Top(g, v);
}
inline bool LStack_SetTop(uint8_t v)
{
    GlobalRegs g;
    return LStack_SetTop(g, v);
}
inline void LStack_SetFreed(uint8_t v)
{
    GlobalRegs g;
    LStack_SetFreed(g, v);
}
inline bool LStack_Repush()
{
    GlobalRegs g;
    return LStack_Repush(g);
}
// The negation of the boolean instructions: only 0 and 1 swap, every other true value gives 0.
constexpr uint8_t PowerNot(uint8_t x) { return x == 0 ? 1 : 0; }

inline bool WStack_Push(uint16_t v)
{
    GlobalRegs g;
    return WStack_Push(g, v);
}
inline bool WStack_Pop(uint16_t& v)
{
    GlobalRegs g;
    return WStack_Pop(g, v);
}
inline bool WStack_Push32(uint32_t v)
{
    GlobalRegs g;
    return WStack_Push32(g, v);
}
inline bool WStack_Pop32(uint32_t& v)
{
    GlobalRegs g;
    return WStack_Pop32(g, v);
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
    static_assert(REF_ET_FIRST < REF_EM_FIRST && REF_EM_FIRST < REF_ESR_FIRST);
    if (r < REF_ET_FIRST)  // every reference of the linear regions
        return r;
    if (r <= REF_ET_LAST)
        return r - REF_ET_FIRST + 0xCC400;
    if (r >= REF_EM_FIRST && r <= REF_EM_LAST)
        return r - REF_EM_FIRST + 0xD0400;
    if (r >= REF_ESR_FIRST && r <= REF_ESR_LAST)
        return r - REF_ESR_FIRST + 0xD4400;
    return r;
}

// A (mapped) reference as an image position; false below the image or when the position plus
// count units leaves it.
// A reference below the ordinary regions wraps around to a position far beyond the image, so
// one compare refuses both.
static_assert(PLC_REG_SIZE < (0u - REF_ORDINARY_FIRST) / 16);
LOGIC_INLINE bool Ref_Bit(uint32_t ref, LogicBit& b)
{
    const uint32_t at = ref - REF_ORDINARY_FIRST;
    if (at / 8 >= PLC_REG_SIZE)
        return false;
    b = {at / 8, static_cast<uint8_t>(at % 8)};
    return true;
}
LOGIC_INLINE bool Ref_Word(uint32_t ref, uint32_t words, uint32_t& word)
{
    const uint32_t at = (ref - REF_ORDINARY_FIRST) / 16;
    if (!Img_Words(at, words))
        return false;
    word = at;
    return true;
}
LOGIC_INLINE bool Ref_Byte(uint32_t ref, uint32_t bytes, uint32_t& byte)
{
    const uint32_t at = (ref - REF_ORDINARY_FIRST) / 8;
    if (!Img_Bytes(at, bytes))
        return false;
    byte = at;
    return true;
}

// Bit n of a byte is on_mask[n] (the lowest bit first): a shift gives it without a table load.
LOGIC_INLINE uint8_t Bit_Mask(uint32_t bit) { return static_cast<uint8_t>(1u << (bit & 7)); }
// The power flow of a bit, 0xFF or 0, without a branch.
LOGIC_INLINE uint8_t Bit_Flow(const uint8_t* image, uint32_t at)
{
    return static_cast<uint8_t>(0u - (image[at / 8] >> (at % 8) & 1u));
}
LOGIC_INLINE bool Bit_Get(LogicBit b) { return plc_reg[b.byte] >> b.bit & 1u; }
// The byte is rewritten with the bit set or cleared, without a branch on the value.
LOGIC_INLINE void Bit_Put(LogicBit b, bool on)
{
    const uint8_t m = Bit_Mask(b.bit);
    plc_reg[b.byte] = static_cast<uint8_t>((plc_reg[b.byte] & ~m) | (m & (0u - on)));
}
// The shadow bit at the same position in old_reg (edge memories).
LOGIC_INLINE bool Bit_GetOld(LogicBit b) { return old_reg[b.byte] >> b.bit & 1u; }
LOGIC_INLINE void Bit_PutOld(LogicBit b, bool on)
{
    const uint8_t m = Bit_Mask(b.bit);
    old_reg[b.byte] = static_cast<uint8_t>((old_reg[b.byte] & ~m) | (m & (0u - on)));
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

template <class R>
LOGIC_INLINE bool Opd_Imm16(R& r, uint16_t& v)
{
    return Prog_Next(r, v);
}
// Two words, low first, with one look at the end of the program.
template <class R>
LOGIC_INLINE bool Opd_Imm32(R& r, uint32_t& v)
{
    if (R::stream_checked && !r.Has(2)) [[unlikely]] {
        r.SetIp(r.words);  // as if read word by word up to the end of the program
        return false;
    }
    v = GetLe32(r.Cur());
    r.Step(2);
    return true;
}

// The one-word encoding (with the escapes when esc says so), whatever the program's mode.
template <class R>
LOGIC_INLINE bool Opd_Ref16(R& r, uint32_t& ref, Esc esc)
{
    uint16_t w;
    if (!Prog_Next(r, w))
        return false;
    if (esc == Esc::Yes && (w == ESCAPE_64K || w == ESCAPE_128K)) {
        uint16_t n;
        if (!Prog_Next(r, n))
            return false;
        ref = (w == ESCAPE_64K ? 0x10000u : 0x20000u) + n;
        return true;
    }
    ref = w;
    return true;
}

// The reference as the program writes it: one word (or an escape pair) with 16-bit references,
// two words with 32-bit references, whose windows are not mapped yet.
template <class R>
LOGIC_INLINE bool Opd_RefUnmapped(R& r, uint32_t& ref, Esc esc)
{
    if (!r.ref16)
        return Opd_Imm32(r, ref);
    return Opd_Ref16(r, ref, esc);
}
template <class R>
LOGIC_INLINE uint32_t MapUnlessRef16(const R& r, uint32_t ref)
{
    return r.ref16 ? ref : Ref_MapWindow(ref);
}
// The reference in the program's mode, with the windows of 32-bit references mapped. Not
// checked against the image.
template <class R>
LOGIC_INLINE bool Opd_Ref(R& r, uint32_t& ref, Esc esc)
{
    if (!Opd_RefUnmapped(r, ref, esc))
        return false;
    ref = MapUnlessRef16(r, ref);
    return true;
}

// A reference of the linear regions (below every window) needs no mapping: one compare tells it
// inside the image, and only other references take the long way.
static_assert(16 * static_cast<uint64_t>(IMG_WORDS) <= REF_ET_FIRST - REF_ORDINARY_FIRST);

template <class R>
LOGIC_INLINE bool Opd_Bit(R& r, LogicBit& b, Esc esc = Esc::No)
{
    uint32_t ref;
    if (!Opd_RefUnmapped(r, ref, esc))
        return false;
    if (const uint32_t at = ref - REF_ORDINARY_FIRST; at < 8 * PLC_REG_SIZE) [[likely]] {
        b = {at / 8, static_cast<uint8_t>(at % 8)};
        return true;
    }
    return Ref_Bit(MapUnlessRef16(r, ref), b);
}
// Word index of the named register; words = how many registers from it on the instruction uses.
template <class R>
LOGIC_INLINE bool Opd_Word(R& r, uint32_t& word, uint32_t words = 1, Esc esc = Esc::Yes)
{
    uint32_t ref;
    if (!Opd_RefUnmapped(r, ref, esc))
        return false;
    const uint32_t count = words ? words : 1;
    if (const uint32_t at = ref - REF_ORDINARY_FIRST; count <= IMG_WORDS && at / 16 <= IMG_WORDS - count) [[likely]] {
        word = at / 16;
        return true;
    }
    return Ref_Word(MapUnlessRef16(r, ref), count, word);
}
// Byte offset of the named byte; bytes = how many bytes from it on the instruction uses.
template <class R>
LOGIC_INLINE bool Opd_Byte(R& r, uint32_t& byte, uint32_t bytes = 1, Esc esc = Esc::Yes)
{
    uint32_t ref;
    return Opd_Ref(r, ref, esc) && Ref_Byte(ref, bytes ? bytes : 1, byte);
}
// Up to 1023 the value itself, above a word reference whose register holds the value.
template <class R>
LOGIC_INLINE bool Opd_Value(R& r, uint16_t& v, Esc esc = Esc::Yes)
{
    uint32_t ref;
    if (!Opd_Ref(r, ref, esc))
        return false;
    if (ref <= VALUE_MAX) {
        v = static_cast<uint16_t>(ref);
        return true;
    }
    uint32_t word;
    if (!Ref_Word(ref, 1, word))
        return false;
    v = Reg_Word(word);
    return true;
}

// The same readers on the globals, for the handlers.
inline bool Opd_Imm16(uint16_t& v)
{
    GlobalRegs g;
    return Opd_Imm16(g, v);
}
inline bool Opd_Imm32(uint32_t& v)
{
    GlobalRegs g;
    return Opd_Imm32(g, v);
}
inline bool Opd_Ref(uint32_t& ref, Esc esc)
{
    GlobalRegs g;
    return Opd_Ref(g, ref, esc);
}
inline bool Opd_Ref16(uint32_t& ref, Esc esc)
{
    GlobalRegs g;
    return Opd_Ref16(g, ref, esc);
}
inline bool Opd_Bit(LogicBit& b, Esc esc = Esc::No)
{
    GlobalRegs g;
    return Opd_Bit(g, b, esc);
}
inline bool Opd_Word(uint32_t& word, uint32_t words = 1, Esc esc = Esc::Yes)
{
    GlobalRegs g;
    return Opd_Word(g, word, words, esc);
}
inline bool Opd_Byte(uint32_t& byte, uint32_t bytes = 1, Esc esc = Esc::Yes)
{
    GlobalRegs g;
    return Opd_Byte(g, byte, bytes, esc);
}
inline bool Opd_Value(uint16_t& v, Esc esc = Esc::Yes)
{
    GlobalRegs g;
    return Opd_Value(g, v, esc);
}

// ---- Dispatch ----

// Handler of opcode w (< 1024): nullptr for the words that are not instructions.
LogicHandler Logic_Lookup(uint16_t w);
