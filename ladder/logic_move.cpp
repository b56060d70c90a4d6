// Operand-stack loads and stores, moves, fills, R-table moves and CAN global data.
//
// The compiled program is not trusted with its blocks: each reference is checked by its reader,
// and once the count is known the whole block must lie in the image, else the program stops
// just past the instruction's last word. The R-range tests of the table instructions are part
// of the program's logic instead: they only write 0 into T, and a block they pass never leaves
// the R region.
#include <bit>
#include <cstring>

#include "drivers/network.h"
#include "ladder/logic_move.h"
#include "ladder/logic_inline.h"
#include "ladder/logic_ops.h"

LogicNetServices logic_net = {Net_PutIG, Net_PutAIG, Net_QueQG, Net_QueAQG,
                              Net_GetQG, Net_GetAQG, Net_ReqQG, Net_ReqAQG};

namespace {

constexpr uint32_t R_TABLE_SIZE = 50240;
constexpr uint32_t R_WORD_BEFORE_FIRST = 1983;  // R[n] is image word 1983 + n

// Global-data references: bits of IG and QG, words of AIG and AQG; each 16 of them are one
// global word.
constexpr uint32_t IG_FIRST = 0x400, QG_FIRST = 0x500, QG_END = 0x600;
constexpr uint32_t AIG_FIRST = 0x800, AQG_FIRST = 0xA00, AQG_END = 0xC00;
constexpr uint32_t REFS_PER_GLOBAL = 16;

constexpr uint16_t COUNT_ON_CHANGE = 0x8000;
// Modes of the typed block move: bytes, or words under three element types.
constexpr uint16_t BLOCK_BYTES = 1, BLOCK_WORDS_FIRST = 2, BLOCK_WORDS_LAST = 4;
constexpr uint32_t REAL_EXPONENT = 0x7F800000;

// A fault shows as a false power flow; a program with no power flow to clear is broken.
LogicStep Fault() { return Next(LStack_SetTop(0)); }

uint8_t* ImgBytes(uint32_t word) { return plc_reg + 2 * static_cast<size_t>(word); }
uint8_t* OldBytes(uint32_t word) { return old_reg + 2 * static_cast<size_t>(word); }

// Ascending, one unit after the other: programs rely on an overlapping destination above the
// source repeating the first units.
void CopyWords(uint32_t dst, uint32_t src, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        Reg_SetWord(dst + i, Reg_Word(src + i));
}
void CopyBytes(uint32_t dst, uint32_t src, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        plc_reg[dst + i] = plc_reg[src + i];
}

bool RealIsFinite(uint32_t bits) { return (bits & REAL_EXPONENT) != REAL_EXPONENT; }

// Loads that may fault push a value in either case, so the operand stack stays balanced for the
// instruction that takes it.
LogicStep PushChecked(uint16_t v, bool ok)
{
    return !WStack_Push(v) ? LogicStep::Stop : ok ? LogicStep::Next : Fault();
}
LogicStep PushChecked32(uint32_t v, bool ok)
{
    return !WStack_Push32(v) ? LogicStep::Stop : ok ? LogicStep::Next : Fault();
}

uint32_t SignExtend(uint16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

// ---- Typed forms of the block and table moves ----

// Two zero words where a reference would start cannot be a reference in either mode, so they
// introduce a header; a program too short for them is read as the plain form and stops there.
bool TypedForm()
{
    if (logic_words - logic_ip < 2)
        return false;
    const uint8_t* p = logic_program + 2 * static_cast<size_t>(logic_ip);
    return GetLe16(p) == 0 && GetLe16(p + 2) == 0;
}

struct Header {
    uint16_t kind;
    uint16_t flags;
};

bool Opd_Header(Header& h)
{
    uint16_t zero;
    return Opd_Imm16(zero) && Opd_Imm16(zero) && Opd_Imm16(h.kind) && Opd_Imm16(h.flags);
}

LogicStep MoveUnits(bool bytes)
{
    uint32_t dst, src;
    uint16_t count;
    if (bytes) {
        if (!Opd_Byte(dst) || !Opd_Byte(src) || !Opd_Imm16(count) || !Img_Bytes(dst, count) ||
            !Img_Bytes(src, count))
            return LogicStep::Stop;
        CopyBytes(dst, src, count);
    } else {
        if (!Opd_Word(dst) || !Opd_Word(src) || !Opd_Imm16(count) || !Img_Words(dst, count) ||
            !Img_Words(src, count))
            return LogicStep::Stop;
        CopyWords(dst, src, count);
    }
    return LogicStep::Next;
}

// ---- Table moves ----

// Units, index step and R-range factor of each table type; the plain form is a word table
// reached by pointer.
struct TableKind {
    bool bytes;
    uint32_t step;   // units per index value
    uint32_t range;  // count factor of the R-range test
    bool indexed_only;
};
constexpr TableKind PLAIN_TABLE {false, 1, 1, false};
constexpr TableKind TABLE_KINDS[] = {
    {}, {true, 1, 1, false}, {false, 2, 2, false}, {false, 2, 2, false}, {false, 4, 4, false}, {false, 1, 0, true},
};
constexpr uint16_t TABLE_KIND_LAST = 5;

// Header flag bits that select the addressing of the table side(s) of each instruction.
struct TableOp {
    bool dst_table;
    bool src_table;
    uint16_t indexed;
    uint16_t pointer;
};
constexpr TableOp TABLE_TO_REG {false, true, 0x4, 0x1};
constexpr TableOp REG_TO_TABLE {true, false, 0x8, 0x2};
constexpr TableOp TABLE_TO_TABLE {true, true, 0xC, 0x3};

enum class Access : uint8_t { Register, Pointer, Indexed };

struct Side {
    Access access;
    uint32_t at = 0;      // register or base in the kind's unit; the pointer register's word
    uint32_t index = 0;   // the index register's word
};

bool Opd_Side(Side& s, const TableKind& k)
{
    if (s.access == Access::Pointer || !k.bytes)
        return Opd_Word(s.at);
    return Opd_Byte(s.at);
}

// The R-range test: the whole block from R[n] on must stay inside R. For byte tables this is
// exact, so an odd count starting in R's last word fails instead of spilling one byte past R.
bool RTable(const TableKind& k, uint32_t n, uint32_t count, uint32_t& at)
{
    if (n == 0)
        return false;
    if (k.bytes) {
        if (2 * static_cast<uint64_t>(n - 1) + count > 2 * static_cast<uint64_t>(R_TABLE_SIZE))
            return false;
        at = 2 * (R_WORD_BEFORE_FIRST + n);
        return true;
    }
    if (static_cast<uint64_t>(k.range) * count + n - 1 > R_TABLE_SIZE)
        return false;
    at = R_WORD_BEFORE_FIRST + n;
    return true;
}

// Where a side's block starts; false when the table instruction fails.
bool Place(const Side& s, const TableKind& k, uint16_t count, uint32_t& at)
{
    switch (s.access) {
    case Access::Pointer: return RTable(k, Reg_Word(s.at), count, at);
    case Access::Indexed: at = s.at + k.step * Reg_Word(s.index); return true;
    case Access::Register: at = s.at; return true;
    }
    return false;
}

bool InImage(const TableKind& k, uint32_t at, uint16_t count)
{
    return k.bytes ? Img_Bytes(at, count) : Img_Words(at, count);
}

// Without its addressing bits a typed table instruction has read only part of its operands
// when it fails; the words after them run as the next instructions, as the compiler expects.
LogicStep MissingAddressing(const TableKind& k)
{
    uint32_t ref;
    uint16_t count;
    if (k.bytes)
        return Opd_Byte(ref) ? Fault() : LogicStep::Stop;
    if (!Opd_Word(ref) || !Opd_Word(ref) || !Opd_Imm16(count))
        return LogicStep::Stop;
    return Fault();
}

LogicStep TableMove(const TableOp& op)
{
    TableKind k = PLAIN_TABLE;
    Access table = Access::Pointer;
    if (TypedForm()) {
        Header h;
        if (!Opd_Header(h))
            return LogicStep::Stop;
        if (h.kind == 0 || h.kind > TABLE_KIND_LAST)
            return LogicStep::Next;
        k = TABLE_KINDS[h.kind];
        if (k.indexed_only || (h.flags & op.indexed) == op.indexed)
            table = Access::Indexed;
        else if ((h.flags & op.pointer) == op.pointer)
            table = Access::Pointer;
        else
            return MissingAddressing(k);
    }
    Side dst {op.dst_table ? table : Access::Register};
    Side src {op.src_table ? table : Access::Register};
    uint16_t count;
    if (!Opd_Side(dst, k) || !Opd_Side(src, k) || !Opd_Imm16(count))
        return LogicStep::Stop;
    if (src.access == Access::Indexed && !Opd_Word(src.index))
        return LogicStep::Stop;
    if (dst.access == Access::Indexed && !Opd_Word(dst.index))
        return LogicStep::Stop;

    uint32_t to, from;
    if (!Place(dst, k, count, to) || !Place(src, k, count, from))
        return Fault();
    if (!InImage(k, to, count) || !InImage(k, from, count))
        return LogicStep::Stop;
    if (k.bytes)
        CopyBytes(to, from, count);
    else
        CopyWords(to, from, count);
    return LogicStep::Next;
}

// ---- Global data ----

using PutService = int (*)(int, int, const uint8_t*, int);

struct PutRoute {
    PutService put;  // nullptr outside IG, QG, AIG and AQG
    uint32_t first;  // first reference of the global's type
};

// This controller's own inputs go out at once; the output globals of its node ids are queued
// for the network's send pass.
PutRoute PutFor(uint32_t g)
{
    if (g >= IG_FIRST && g < QG_FIRST)
        return {logic_net.put_ig, IG_FIRST};
    if (g >= QG_FIRST && g < QG_END)
        return {logic_net.que_qg, QG_FIRST};
    if (g >= AIG_FIRST && g < AQG_FIRST)
        return {logic_net.put_aig, AIG_FIRST};
    if (g >= AQG_FIRST && g < AQG_END)
        return {logic_net.que_aqg, AQG_FIRST};
    return {nullptr, 0};
}

int GlobalIndex(uint32_t g, uint32_t first) { return static_cast<int>((g - first) / REFS_PER_GLOBAL); }

}  // namespace

// ---- Operand-stack loads and stores ----

LogicStep Op_LdDintAsInt()
{
    uint32_t w;
    if (!Opd_Word(w, 2))
        return LogicStep::Stop;
    const int32_t v = static_cast<int32_t>(Img_Dword(w));
    const bool fits = v >= INT16_MIN && v <= INT16_MAX;
    return PushChecked(fits ? static_cast<uint16_t>(v) : 0, fits);
}

LogicStep Op_LdRealAsDint()
{
    uint32_t w;
    if (!Opd_Word(w, 2))
        return LogicStep::Stop;
    const uint32_t bits = Img_Dword(w);
    const float f = std::bit_cast<float>(bits);
    // 2147483647.0 is no float: the test against the double keeps 2^31 itself out.
    const bool fits = RealIsFinite(bits) && f <= 2147483647.0 && f >= -2147483648.0;
    return PushChecked32(fits ? static_cast<uint32_t>(static_cast<int32_t>(f)) : 0, fits);
}

LogicStep Op_LdRealAsInt()
{
    uint32_t w;
    if (!Opd_Word(w, 2))
        return LogicStep::Stop;
    const uint32_t bits = Img_Dword(w);
    const float f = std::bit_cast<float>(bits);
    const bool fits = RealIsFinite(bits) && f <= 32767.0f && f >= -32768.0f;
    return PushChecked(fits ? static_cast<uint16_t>(static_cast<int32_t>(f)) : 0, fits);
}

LogicStep Op_LdDintAsReal()
{
    uint32_t w;
    if (!Opd_Word(w, 2))
        return LogicStep::Stop;
    const float f = static_cast<float>(static_cast<int32_t>(Img_Dword(w)));
    return Next(WStack_Push32(std::bit_cast<uint32_t>(f)));
}

LogicStep Op_LdIntAsReal()
{
    uint32_t w;
    if (!Opd_Word(w))
        return LogicStep::Stop;
    const float f = static_cast<float>(static_cast<int16_t>(Reg_Word(w)));
    return Next(WStack_Push32(std::bit_cast<uint32_t>(f)));
}

LogicStep Op_LdImmSx()
{
    uint16_t v;
    return Next(Opd_Imm16(v) && WStack_Push32(SignExtend(v)));
}

LogicStep Op_LdIntSx()
{
    uint32_t w;
    return Next(Opd_Word(w) && WStack_Push32(SignExtend(Reg_Word(w))));
}

// ---- Moves and fills ----

// The word loads, stores and moves run in place in the scan loop (ladder/logic_inline.h).
LogicStep Op_LdWord() { return inplace::OnGlobals<inplace::OP_LD_WORD>(); }
LogicStep Op_LdImm() { return inplace::OnGlobals<inplace::OP_LD_IMM>(); }
LogicStep Op_StWord() { return inplace::OnGlobals<inplace::OP_ST_WORD>(); }
LogicStep Op_LdDword() { return inplace::OnGlobals<inplace::OP_LD_DWORD>(); }
LogicStep Op_LdImmDword() { return inplace::OnGlobals<inplace::OP_LD_IMM_DWORD>(); }
LogicStep Op_StDword() { return inplace::OnGlobals<inplace::OP_ST_DWORD>(); }
LogicStep Op_MoveWord() { return inplace::OnGlobals<inplace::OP_MOVE_WORD>(); }
LogicStep Op_MoveImm() { return inplace::OnGlobals<inplace::OP_MOVE_IMM>(); }

LogicStep Op_MoveBlock()
{
    if (!TypedForm())
        return MoveUnits(false);
    Header h;
    if (!Opd_Header(h))
        return LogicStep::Stop;
    if (h.kind == BLOCK_BYTES)
        return MoveUnits(true);
    if (h.kind >= BLOCK_WORDS_FIRST && h.kind <= BLOCK_WORDS_LAST)
        return MoveUnits(false);
    return LogicStep::Next;
}

LogicStep Op_Fill()
{
    uint32_t dst, src;
    uint16_t count;
    if (!Opd_Word(dst) || !Opd_Word(src) || !Opd_Imm16(count) || !Img_Words(dst, count))
        return LogicStep::Stop;
    const uint16_t v = Reg_Word(src);
    for (uint32_t i = 0; i < count; ++i)
        Reg_SetWord(dst + i, v);
    return LogicStep::Next;
}

LogicStep Op_FillImm()
{
    uint32_t dst;
    uint16_t v, count;
    if (!Opd_Word(dst) || !Opd_Imm16(v) || !Opd_Imm16(count) || !Img_Words(dst, count))
        return LogicStep::Stop;
    for (uint32_t i = 0; i < count; ++i)
        Reg_SetWord(dst + i, v);
    return LogicStep::Next;
}

LogicStep Op_MoveDword()
{
    uint32_t dst, src;
    if (!Opd_Word(dst, 2) || !Opd_Word(src, 2))
        return LogicStep::Stop;
    Img_SetDword(dst, Img_Dword(src));
    return LogicStep::Next;
}

LogicStep Op_MoveImmDword()
{
    uint32_t dst, v;
    if (!Opd_Word(dst, 2) || !Opd_Imm32(v))
        return LogicStep::Stop;
    Img_SetDword(dst, v);
    return LogicStep::Next;
}

// ---- Table moves ----

LogicStep Op_TableToReg() { return TableMove(TABLE_TO_REG); }
LogicStep Op_RegToTable() { return TableMove(REG_TO_TABLE); }
LogicStep Op_TableToTable() { return TableMove(TABLE_TO_TABLE); }

// ---- CAN global data ----

// The shadow of the source block in old_reg holds the copy last accepted, so an unchanged block
// is handed over with the count's change bit still set and the network sends nothing new.
LogicStep Op_NetPut()
{
    uint32_t src, g;
    uint16_t node, c;
    LogicBit trigger {};
    if (!Opd_Word(src) || !Opd_Value(node) || !Opd_Ref(g, Esc::No) || !Opd_Imm16(c))
        return LogicStep::Stop;
    const bool on_change = c & COUNT_ON_CHANGE;
    const uint16_t words = c & ~COUNT_ON_CHANGE;
    if ((on_change && !Opd_Bit(trigger, Esc::No)) || !Img_Words(src, words))
        return LogicStep::Stop;

    const uint8_t* block = ImgBytes(src);
    uint8_t* shadow = OldBytes(src);
    uint16_t count = c;
    if (on_change && (S_Get(1) || Bit_Get(trigger) || std::memcmp(block, shadow, 2 * size_t {words}) != 0))
        count = words;
    const PutRoute route = PutFor(g);
    if (!route.put || !route.put(node, GlobalIndex(g, route.first), block, count))
        return Fault();
    if (on_change)
        std::memcpy(shadow, block, 2 * size_t {words});
    return LogicStep::Next;
}

// The shadow word of the destination in old_reg flags a request sent to the peer; data is read
// only once a request is pending, and a false power flow withdraws it.
LogicStep Op_NetGet()
{
    uint32_t dst, g;
    uint16_t node, c;
    uint8_t power;
    if (!Opd_Word(dst) || !Opd_Value(node) || !Opd_Ref(g, Esc::No) || !Opd_Imm16(c) || !Img_Words(dst, c) ||
        !LStack_Top(power))
        return LogicStep::Stop;
    uint8_t* pending = OldBytes(dst);
    if (!power) {
        PutLe16(pending, 0);
        return LogicStep::Next;
    }
    const bool digital = g >= QG_FIRST && g < QG_END;
    if (!digital && !(g >= AQG_FIRST && g < AQG_END))
        return Fault();
    if (S_Get(1) || GetLe16(pending) == 0) {
        if ((digital ? logic_net.req_qg : logic_net.req_aqg)(node))
            PutLe16(pending, 1);
        return Fault();
    }
    const int index = GlobalIndex(g, digital ? QG_FIRST : AQG_FIRST);
    return (digital ? logic_net.get_qg : logic_net.get_aqg)(node, index, ImgBytes(dst), c) ? LogicStep::Next
                                                                                            : Fault();
}
