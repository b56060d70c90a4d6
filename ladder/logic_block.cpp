// Block moves and fills, strings, number text, the clock and CAN global data, all on data the
// program reaches through register-image addresses.
//
// Every operand word is read before anything is checked, and every span an instruction will
// touch is checked before the image changes; a span outside the image stops the program just
// past the instruction (see ladder/logic_addr.h). A span nothing touches on the path taken is
// not checked, so an address still unset on a rung that does not use it does no harm.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/rtc.h"
#include "ladder/logic_addr.h"
#include "ladder/logic_move.h"
#include "ladder/logic_ops.h"
#include "ladder/logic_text.h"

namespace {

// These instructions run on rungs that may have left no power flow; a failure then has nothing
// to be reported on.
void Report() { (void)LStack_SetTop(0); }

// Words carried in the program itself (the inline format), read in one go.
bool Opd_Inline(uint32_t words, const uint8_t*& p)
{
    if (logic_words - logic_ip < words) {
        logic_ip = logic_words;  // as if read word by word up to the end of the program
        return false;
    }
    p = logic_program + 2 * static_cast<size_t>(logic_ip);
    logic_ip += words;
    return true;
}

// The node of the CAN instructions: one word in either mode; above 1023 it names the register
// that holds the id, with the escape pairs in 16-bit mode.
bool Opd_Node(uint8_t& node)
{
    uint16_t w;
    if (!Prog_Next(w))
        return false;
    if (w <= VALUE_MAX) {
        node = static_cast<uint8_t>(w);
        return true;
    }
    uint32_t ref = w;
    if (RegTokLen_16b && (w == ESCAPE_64K || w == ESCAPE_128K)) {
        uint16_t n;
        if (!Prog_Next(n))
            return false;
        ref = (w == ESCAPE_64K ? 0x10000u : 0x20000u) + n;
    }
    uint32_t word;
    if (!Ref_Word(ref, 1, word))
        return false;
    node = static_cast<uint8_t>(Reg_Word(word));
    return true;
}

// ---- Strings: maximum length, current length, characters ----

constexpr uint32_t STR_HEAD = 2;

struct Str {
    uint32_t at;  // the maximum-length byte
    uint8_t max;
    uint8_t len;
};

bool ReadStr(uint32_t addr, Str& s)
{
    if (!Addr_Span(addr, 0, STR_HEAD, s.at))
        return false;
    s.max = plc_reg[s.at];
    s.len = plc_reg[s.at + 1];
    return true;
}

// The characters from index first on, count of them, inside the image.
bool StrChars(const Str& s, uint32_t first, uint32_t count)
{
    uint32_t at;
    return Addr_Span(s.at, STR_HEAD + uint64_t {first}, count, at);
}

const uint8_t* Chars(const Str& s) { return plc_reg + s.at + STR_HEAD; }

// The two strings and the outcome of comparing their common prefix byte by byte.
struct StrPair {
    Str a, b;
    int diff;  // <0, 0, >0 as the first differing character of a is smaller, absent, larger
};

bool ReadPair(StrPair& p)
{
    uint32_t addr_a, addr_b;
    if (!Opd_Addr(addr_a) || !Opd_Addr(addr_b) || !ReadStr(addr_a, p.a) || !ReadStr(addr_b, p.b))
        return false;
    const uint8_t common = std::min(p.a.len, p.b.len);
    if (!StrChars(p.a, 0, common) || !StrChars(p.b, 0, common))
        return false;
    p.diff = std::memcmp(Chars(p.a), Chars(p.b), common);
    return true;
}

template <uint8_t (*Decide)(const StrPair&)>
LogicStep StrCompare()
{
    StrPair p;
    uint8_t* t;
    if (!ReadPair(p) || !(t = LStack_Entry(0)))
        return LogicStep::Stop;
    *t = Decide(p);
    return LogicStep::Next;
}

uint8_t StrEq(const StrPair& p) { return p.diff == 0 && p.a.len == p.b.len ? 1 : 0; }
// A differing character gives 0xFF whichever way it differs; a common prefix gives 1 when A is
// the longer.
uint8_t StrCmpA(const StrPair& p) { return p.diff != 0 ? 0xFF : p.a.len > p.b.len ? 1 : 0; }
// 0 when A's differing character is the smaller; otherwise 1 when A is at least as long as B.
uint8_t StrCmpB(const StrPair& p) { return p.diff < 0 ? 0 : p.a.len >= p.b.len ? 1 : 0; }

// ---- Numbers at addresses ----

constexpr uint32_t KindBytes(NumKind k) { return k == NumKind::Uint16 ? 2 : 4; }

// Stores what the text gives in the kind's width; true also for a kind that stores nothing.
bool StoreParsed(uint32_t dst_addr, uint16_t kind_word, const uint8_t* text, size_t n)
{
    if (kind_word > NUM_KIND_LAST)
        return true;
    const auto kind = static_cast<NumKind>(kind_word);
    uint32_t at;
    if (!Addr_Span(dst_addr, 0, KindBytes(kind), at))
        return false;
    if (kind == NumKind::Uint16)
        PutLe16(plc_reg + at, static_cast<uint16_t>(Text_ParseInt32(text, n)));
    else if (kind == NumKind::Int32)
        PutLe32(plc_reg + at, static_cast<uint32_t>(Text_ParseInt32(text, n)));
    else
        PutLe32(plc_reg + at, std::bit_cast<uint32_t>(Text_ParseReal(text, n)));
    return true;
}

constexpr uint32_t FORMAT_WORDS = NUM_FORMAT_BYTES / 2;
constexpr size_t TEXT_WORK = 30;       // number to text: the work buffer, zero byte included
constexpr size_t STR_WORK = 258;       // number to string
constexpr uint16_t STR_MAX_LEN = 255;  // the most a string's length bytes can state

// The operands both number-to-text forms share, read in program order.
struct NumText {
    uint32_t dst_addr, src_addr;
    uint16_t kind, decimals, max;
    const uint8_t* format;
};

// The formatted value, or false (power flow cleared, nothing written) when the kind, format,
// decimals or value cannot be served; the span of the source is checked as a stop. The work
// buffer formats at most cap - 1 characters, and the point may make them cap.
enum class Made : uint8_t { Text, Refused, Stop };

Made MakeText(const NumText& op, size_t cap, char* text, size_t& len, bool& whole)
{
    if (op.kind > NUM_KIND_LAST || op.decimals + 3u > cap)
        return Made::Refused;
    const auto kind = static_cast<NumKind>(op.kind);
    uint32_t at;
    if (!Addr_Span(op.src_addr, 0, KindBytes(kind), at))
        return Made::Stop;
    const uint32_t raw = kind == NumKind::Uint16 ? GetLe16(plc_reg + at) : GetLe32(plc_reg + at);
    NumFormat f;
    if ((kind == NumKind::Real && Real_IsInvalid(raw)) || !NumFormat_Parse(op.format, kind, cap - 1, f))
        return Made::Refused;
    whole = NumFormat_Compose(f, kind, raw, text, cap, len);
    if (kind != NumKind::Real)
        whole = Text_PlacePoint(text, cap, len, op.decimals) && whole;
    Text_DropSpareZero(text, len, op.max);  // so ".05" fits 3 characters
    return Made::Text;
}

// ---- CAN global data ----

// Global-data references: bits of IG and QG, words of AIG and AQG; each 16 are one global word.
constexpr uint32_t IG_FIRST = 0x400, QG_FIRST = 0x500, QG_END = 0x600;
constexpr uint32_t AIG_FIRST = 0x800, AQG_FIRST = 0xA00, AQG_END = 0xC00;
constexpr uint32_t REFS_PER_GLOBAL = 16;
constexpr uint32_t GLOBAL_WORDS = 256;
constexpr uint16_t COUNT_ON_CHANGE = 0x8000;

int GlobalIndex(uint32_t g, uint32_t first) { return static_cast<int>((g - first) / REFS_PER_GLOBAL % GLOBAL_WORDS); }

}  // namespace

// ---- Blocks ----

// Ascending, byte after byte: a destination just above the source repeats the first bytes.
LogicStep Op_MoveBlockPtr()
{
    uint32_t d, s, dst, src;
    uint16_t n;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !Opd_Imm16(n) || !Addr_Span(d, 0, 2u * n, dst) ||
        !Addr_Span(s, 0, 2u * n, src))
        return LogicStep::Stop;
    for (uint32_t i = 0; i < 2u * n; ++i)
        plc_reg[dst + i] = plc_reg[src + i];
    return LogicStep::Next;
}

LogicStep Op_FillPtr()
{
    uint32_t d, s, dst, src;
    uint16_t n;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !Opd_Imm16(n) || !Addr_Span(d, 0, 2u * n, dst) ||
        !Addr_Span(s, 0, 2, src))
        return LogicStep::Stop;
    const uint16_t v = GetLe16(plc_reg + src);
    for (uint32_t i = 0; i < n; ++i)
        PutLe16(plc_reg + dst + 2 * i, v);
    return LogicStep::Next;
}

LogicStep Op_FillImmPtr()
{
    uint32_t d, dst;
    uint16_t v, n;
    if (!Opd_Addr(d) || !Opd_Imm16(v) || !Opd_Imm16(n) || !Addr_Span(d, 0, 2u * n, dst))
        return LogicStep::Stop;
    for (uint32_t i = 0; i < n; ++i)
        PutLe16(plc_reg + dst + 2 * i, v);
    return LogicStep::Next;
}

LogicStep Op_MoveDwordPtr()
{
    uint32_t d, s, dst, src;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !Addr_Span(d, 0, 4, dst) || !Addr_Span(s, 0, 4, src))
        return LogicStep::Stop;
    std::memmove(plc_reg + dst, plc_reg + src, 4);
    return LogicStep::Next;
}

LogicStep Op_MoveImmDwordPtr()
{
    uint32_t d, dst, v;
    if (!Opd_Addr(d) || !Opd_Imm32(v) || !Addr_Span(d, 0, 4, dst))
        return LogicStep::Stop;
    PutLe32(plc_reg + dst, v);
    return LogicStep::Next;
}

// ---- Strings ----

// Both strings live in the same image and may overlap.
LogicStep Op_StrCopyPtr()
{
    uint32_t d, s;
    Str dst, src;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !ReadStr(d, dst) || !ReadStr(s, src))
        return LogicStep::Stop;
    const uint8_t k = std::min(src.len, dst.max);
    if (!StrChars(src, 0, k) || !StrChars(dst, 0, k))
        return LogicStep::Stop;
    std::memmove(plc_reg + dst.at + STR_HEAD, Chars(src), k);
    plc_reg[dst.at + 1] = k;
    return LogicStep::Next;
}

// A current length above the maximum leaves no room rather than a negative one.
LogicStep Op_StrAppendPtr()
{
    uint32_t d, s;
    Str dst, src;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !ReadStr(d, dst) || !ReadStr(s, src))
        return LogicStep::Stop;
    const uint8_t room = dst.max > dst.len ? dst.max - dst.len : 0;
    const uint8_t k = std::min(room, src.len);
    if (!StrChars(src, 0, k) || !StrChars(dst, dst.len, k))
        return LogicStep::Stop;
    std::memmove(plc_reg + dst.at + STR_HEAD + dst.len, Chars(src), k);
    plc_reg[dst.at + 1] = static_cast<uint8_t>(dst.len + k);
    return LogicStep::Next;
}

LogicStep Op_StrEqPtr() { return StrCompare<StrEq>(); }
LogicStep Op_StrCmpAPtr() { return StrCompare<StrCmpA>(); }
LogicStep Op_StrCmpBPtr() { return StrCompare<StrCmpB>(); }

// ---- Text and numbers ----

LogicStep Op_StrToNumPtr()
{
    uint32_t d, s;
    uint16_t kind;
    Str src;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !Opd_Imm16(kind) || !ReadStr(s, src) || !StrChars(src, 0, src.len))
        return LogicStep::Stop;
    uint8_t text[STR_MAX_LEN + 1] = {};  // the characters and the zero byte they are given
    std::memcpy(text, Chars(src), src.len);
    return Next(StoreParsed(d, kind, text, size_t {src.len} + 1));
}

// The text runs to its zero byte or, without one, to the end of the image.
LogicStep Op_TextToNumPtr()
{
    uint32_t d, s, at;
    uint16_t kind;
    if (!Opd_Addr(d) || !Opd_Addr(s) || !Opd_Imm16(kind) || !Addr_Span(s, 0, 1, at))
        return LogicStep::Stop;
    return Next(StoreParsed(d, kind, plc_reg + at, PLC_REG_SIZE - at));
}

// Decimals go in only for the integer kinds; a text cut by the maximum or the work buffer is
// reported on the power flow, and so is a kind, format or value that gives no text.
LogicStep Op_NumToTextPtr()
{
    NumText op;
    if (!Opd_Addr(op.dst_addr) || !Opd_Addr(op.src_addr) || !Opd_Imm16(op.kind) || !Opd_Imm16(op.decimals) ||
        !Opd_Imm16(op.max) || !Opd_Inline(FORMAT_WORDS, op.format))
        return LogicStep::Stop;
    char text[TEXT_WORK + 1];  // the point may make one character more than the buffer's
    size_t len = 0;
    bool whole = false;
    const Made made = MakeText(op, TEXT_WORK, text, len, whole);
    if (made == Made::Stop)
        return LogicStep::Stop;
    if (made == Made::Refused) {
        Report();
        return LogicStep::Next;
    }
    const size_t n = std::min<size_t>(op.max, len);
    uint32_t at;
    if (!Addr_Span(op.dst_addr, 0, n + 1, at))
        return LogicStep::Stop;
    if (!whole || len > op.max)
        Report();
    std::memcpy(plc_reg + at, text, n);
    plc_reg[at + n] = 0;
    return LogicStep::Next;
}

// The maximum is held to 255: a string's length bytes cannot state more, and a maximum of 256
// would be written as 0 above 256 characters.
LogicStep Op_NumToStrPtr()
{
    NumText op;
    uint16_t unused;
    if (!Opd_Addr(op.dst_addr) || !Opd_Addr(op.src_addr) || !Opd_Imm16(op.kind) || !Opd_Imm16(unused) ||
        !Opd_Imm16(op.max) || !Opd_Inline(FORMAT_WORDS, op.format))
        return LogicStep::Stop;
    op.decimals = 0;
    op.max = std::min(op.max, STR_MAX_LEN);
    char text[STR_WORK + 1];
    size_t len = 0;
    bool whole = false;
    const Made made = MakeText(op, STR_WORK, text, len, whole);
    if (made == Made::Stop)
        return LogicStep::Stop;
    if (made == Made::Refused) {
        Report();
        return LogicStep::Next;
    }
    const auto n = static_cast<uint8_t>(std::min<size_t>(op.max, len));
    uint32_t at;
    if (!Addr_Span(op.dst_addr, 0, STR_HEAD + n, at))
        return LogicStep::Stop;
    plc_reg[at] = static_cast<uint8_t>(op.max);
    plc_reg[at + 1] = n;
    std::memcpy(plc_reg + at + STR_HEAD, text, n);
    return LogicStep::Next;
}

// ---- Clock ----

LogicStep Op_ClockSetPtr()
{
    uint32_t p, at;
    uint8_t* t;
    if (!Opd_Addr(p) || !(t = LStack_Entry(0)))
        return LogicStep::Stop;
    if (!*t)
        return LogicStep::Next;
    if (!Addr_Span(p, 0, RTC_RECORD_BYTES, at))
        return LogicStep::Stop;
    *t = RtcSet(plc_reg + at) ? 1 : 0;
    return LogicStep::Next;
}

// ---- CAN global data ----

// The shadow byte in old_reg at the data's address flags a request sent; data is read only once
// a request is pending, and a false power flow withdraws it. Only the output globals (QG, AQG)
// of another node can be fetched; any other reference would name a negative global word.
LogicStep Op_NetGetPtr()
{
    uint32_t p, at;
    uint8_t node;
    uint16_t g, c;
    uint8_t* t;
    if (!Opd_Addr(p) || !Opd_Node(node) || !Opd_Imm16(g) || !Opd_Imm16(c) || !(t = LStack_Entry(0)) ||
        !Addr_Span(p, 0, std::max<uint64_t>(1, 2u * c), at))
        return LogicStep::Stop;
    uint8_t& pending = old_reg[at];
    if (!*t) {
        pending = 0;
        return LogicStep::Next;
    }
    const bool digital = g >= QG_FIRST && g < QG_END;
    if (!digital && !(g >= AQG_FIRST && g < AQG_END)) {
        *t = 0;
        return LogicStep::Next;
    }
    if (S_Get(1) || pending == 0) {
        if ((digital ? logic_net.req_qg : logic_net.req_aqg)(node))
            pending = 1;
        *t = 0;
        return LogicStep::Next;
    }
    const int index = GlobalIndex(g, digital ? QG_FIRST : AQG_FIRST);
    if (!(digital ? logic_net.get_qg : logic_net.get_aqg)(node, index, plc_reg + at, c))
        *t = 0;
    return LogicStep::Next;
}

// In the change form the shadow of the block in old_reg holds what was last sent, so an
// unchanged block goes to the network with the change bit still set: a check only.
LogicStep Op_NetPutPtr()
{
    uint32_t p, at;
    uint8_t node;
    uint16_t g, c, flag_ref = 0;
    if (!Opd_Addr(p) || !Opd_Node(node) || !Opd_Imm16(g) || !Opd_Imm16(c))
        return LogicStep::Stop;
    const bool on_change = c & COUNT_ON_CHANGE;
    const uint16_t words = c & ~COUNT_ON_CHANGE;
    LogicBit flag {};
    if ((on_change && (!Opd_Imm16(flag_ref) || !Ref_Bit(flag_ref, flag))) ||
        !Addr_Span(p, 0, 2u * words, at))
        return LogicStep::Stop;

    using Put = int (*)(int, int, const uint8_t*, int);
    Put put = nullptr;
    uint32_t first = 0;
    if (g >= IG_FIRST && g < QG_FIRST)
        put = logic_net.put_ig, first = IG_FIRST;
    else if (g >= QG_FIRST && g < QG_END)
        put = logic_net.que_qg, first = QG_FIRST;
    else if (g >= AIG_FIRST && g < AQG_FIRST)
        put = logic_net.put_aig, first = AIG_FIRST;
    else if (g >= AQG_FIRST && g < AQG_END)
        put = logic_net.que_aqg, first = AQG_FIRST;
    if (!put) {  // no global-data region, or a gap between them
        Report();
        return LogicStep::Next;
    }
    const uint8_t* block = plc_reg + at;
    uint8_t* shadow = old_reg + at;
    uint16_t count = c;
    if (on_change && (S_Get(1) || Bit_Get(flag) || std::memcmp(block, shadow, 2u * words) != 0))
        count = words;
    if (!put(node, GlobalIndex(g, first), block, count)) {
        Report();
        return LogicStep::Next;
    }
    if (on_change)
        std::memcpy(shadow, block, 2u * words);
    return LogicStep::Next;
}
