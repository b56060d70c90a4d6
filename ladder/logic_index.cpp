// Indexed access, address-of, pointer access, mask contacts and coils, and the step branch.
//
// An index is data: an invalid one (0, beyond its bound, or an element outside the image) is
// reported on the power flow, and a failed load still pushes 0 so the operand stack stays
// balanced. Addresses are data too, but an access through one outside the image is a broken
// program and stops it (see ladder/logic_addr.h).
#include "ladder/logic_addr.h"
#include "ladder/logic_ops.h"

namespace {

// Largest index - 1 of each element size, so the element stays within the R region's span, and
// the last byte a load may start at (where the extended regions begin).
constexpr uint32_t BYTE_INDEX_MAX = 100480;
constexpr uint32_t WORD_INDEX_MAX = 50239;
constexpr uint32_t DWORD_INDEX_MAX = 25119;
constexpr uint32_t LOAD_LAST_BYTE = 104448;

// A fault with no power flow to clear means the program broke the logic stack's limit.
LogicStep Fault() { return Next(LStack_SetTop(0)); }
LogicStep Checked(bool ok) { return ok ? LogicStep::Next : Fault(); }

// Index and mask operands: with 32-bit references only the low half of the reference counts,
// and the windows do not apply.
bool Opd_ShortWord(uint32_t& word, uint32_t words = 1)
{
    if (RegTokLen_16b)
        return Opd_Word(word, words, Esc::Yes);
    uint32_t r;
    return Opd_Imm32(r) && Ref_Word(r & 0xFFFF, words, word);
}

// The byte of element idx (1-based) of elements of unit bytes from base_byte on; false when idx
// is invalid or the element leaves the image.
bool Element(uint32_t base_byte, uint16_t idx, uint32_t index_max, uint32_t unit, uint32_t& byte)
{
    if (idx == 0 || idx - 1u > index_max)
        return false;
    const uint64_t b = uint64_t {base_byte} + uint64_t {idx - 1u} * unit;
    if (b + unit > PLC_REG_SIZE)
        return false;
    byte = static_cast<uint32_t>(b);
    return true;
}

// The byte forms name a byte, the others a word; either way the base as a byte offset.
template <uint32_t Bytes>
bool Opd_Base(uint32_t& base_byte)
{
    if (Bytes == 1)
        return Opd_Byte(base_byte);
    uint32_t word;
    if (!Opd_Word(word, Bytes / 2))
        return false;
    base_byte = 2 * word;
    return true;
}

bool LoadAllowed(uint32_t byte) { return byte <= LOAD_LAST_BYTE; }

// Stores go through the system-register rules, which may refuse.
bool Store(uint32_t byte, uint32_t bits, uint32_t v)
{
    uint8_t buf[4];
    PutLe32(buf, v);
    return PlcReg_Set(REF_ORDINARY_FIRST + 8 * byte, buf, bits) != 0;
}

template <uint32_t Bytes>
LogicStep LoadIdx(uint32_t index_max)
{
    uint32_t base, iw;
    if (!Opd_Base<Bytes>(base) || !Opd_ShortWord(iw))
        return LogicStep::Stop;
    uint32_t byte = 0;
    const bool ok = Element(base, Reg_Word(iw), index_max, Bytes, byte) && LoadAllowed(byte);
    bool pushed;
    if (Bytes == 4)
        pushed = WStack_Push32(ok ? GetLe32(plc_reg + byte) : 0);
    else
        pushed = WStack_Push(ok ? (Bytes == 1 ? plc_reg[byte] : GetLe16(plc_reg + byte)) : 0);
    return !pushed ? LogicStep::Stop : Checked(ok);
}

// The popped operand is consumed whatever the index.
template <uint32_t Bytes>
LogicStep StoreIdx(uint32_t index_max)
{
    uint32_t base, iw, v = 0;
    if (!Opd_Base<Bytes>(base) || !Opd_ShortWord(iw))
        return LogicStep::Stop;
    if (Bytes == 4) {
        if (!WStack_Pop32(v))
            return LogicStep::Stop;
    } else {
        uint16_t w;
        if (!WStack_Pop(w))
            return LogicStep::Stop;
        v = Bytes == 1 ? (w & 0xFFu) : w;
    }
    uint32_t byte = 0;
    const bool ok = Element(base, Reg_Word(iw), index_max, Bytes, byte) && Store(byte, 8 * Bytes, v);
    return Checked(ok);
}

// ---- Pointers ----

template <uint32_t Bytes>
bool Opd_Pointer(uint32_t& at)
{
    uint32_t addr;
    uint16_t offset;
    return Opd_Addr(addr) && Opd_Imm16(offset) && Addr_Span(addr, offset, Bytes, at);
}

// ---- Masks ----

template <uint32_t Words>
uint32_t ImgValue(uint32_t word)
{
    return Words == 2 ? Img_Dword(word) : Reg_Word(word);
}
template <uint32_t Words>
void ImgSetValue(uint32_t word, uint32_t v)
{
    if (Words == 2)
        Img_SetDword(word, v);
    else
        Reg_SetWord(word, static_cast<uint16_t>(v));
}

template <uint32_t Words>
LogicStep MaskTest()
{
    uint32_t w, m;
    if (!Opd_Word(w, Words) || !Opd_ShortWord(m, Words))
        return LogicStep::Stop;
    return Next(LStack_Push((ImgValue<Words>(w) & ImgValue<Words>(m)) ? 0xFF : 0));
}

template <uint32_t Words>
LogicStep MaskCoil()
{
    uint32_t w, m;
    uint8_t p;
    if (!Opd_Word(w, Words) || !Opd_ShortWord(m, Words) || !LStack_Pop(p))
        return LogicStep::Stop;
    const uint32_t mask = ImgValue<Words>(m);
    ImgSetValue<Words>(w, p ? ImgValue<Words>(w) | mask : ImgValue<Words>(w) & ~mask);
    return LogicStep::Next;
}

}  // namespace

// ---- Indexed access ----

// The base of the bit forms is a single word in both reference modes.
LogicStep Op_LdBitIdx()
{
    uint16_t base;
    uint32_t iw;
    LogicBit b;
    if (!Opd_Imm16(base) || !Ref_Bit(base, b) || !Opd_ShortWord(iw))
        return LogicStep::Stop;
    const uint16_t idx = Reg_Word(iw);
    const bool on = idx != 0 && Ref_Bit(uint32_t {base} + idx - 1, b) && Bit_Get(b);
    return Next(LStack_Push(on ? 0xFF : 0));
}

LogicStep Op_StBitIdx()
{
    uint16_t base;
    uint32_t iw;
    LogicBit b;
    uint8_t p;
    if (!Opd_Imm16(base) || !Ref_Bit(base, b) || !Opd_ShortWord(iw) || !LStack_Pop(p))
        return LogicStep::Stop;
    const uint16_t idx = Reg_Word(iw);
    const uint32_t ref = uint32_t {base} + idx - 1;
    if (idx != 0 && Ref_Bit(ref, b)) {
        const uint8_t on = p ? 1 : 0;
        (void)PlcReg_Set(ref, &on, 1);  // a refusal has no power flow left to report on
    }
    return LogicStep::Next;
}

LogicStep Op_LdByteIdx() { return LoadIdx<1>(BYTE_INDEX_MAX); }
LogicStep Op_StByteIdx() { return StoreIdx<1>(BYTE_INDEX_MAX); }
LogicStep Op_LdWordIdx() { return LoadIdx<2>(WORD_INDEX_MAX); }
LogicStep Op_StWordIdx() { return StoreIdx<2>(WORD_INDEX_MAX); }
LogicStep Op_LdDwordIdx() { return LoadIdx<4>(DWORD_INDEX_MAX); }
LogicStep Op_StDwordIdx() { return StoreIdx<4>(DWORD_INDEX_MAX); }

// ---- Address-of ----

LogicStep Op_AddrOf()
{
    uint32_t d, b, at;
    uint16_t offset;
    if (!Opd_Word(d, 2) || !Opd_Byte(b) || !Opd_Imm16(offset) || !Addr_Span(b, offset, 0, at))
        return LogicStep::Stop;
    Img_SetDword(d, at);
    return LogicStep::Next;
}

LogicStep Op_AddrOfIdx()
{
    uint32_t d, b, i, at;
    if (!Opd_Word(d, 2) || !Opd_Byte(b) || !Opd_ShortWord(i, 2) || !Addr_Span(b, Img_Dword(i), 0, at))
        return LogicStep::Stop;
    Img_SetDword(d, at);
    return LogicStep::Next;
}

// ---- Pointer access: byte-wise, no alignment ----

LogicStep Op_LdBytePtr()
{
    uint32_t at;
    return Next(Opd_Pointer<1>(at) && WStack_Push(plc_reg[at]));
}

LogicStep Op_LdWordPtr()
{
    uint32_t at;
    return Next(Opd_Pointer<2>(at) && WStack_Push(GetLe16(plc_reg + at)));
}

LogicStep Op_LdDwordPtr()
{
    uint32_t at;
    return Next(Opd_Pointer<4>(at) && WStack_Push32(GetLe32(plc_reg + at)));
}

LogicStep Op_ContactPtr()
{
    uint32_t at;
    return Next(Opd_Pointer<1>(at) && LStack_Push((plc_reg[at] & 1) ? 0xFF : 0));
}

LogicStep Op_StBytePtr()
{
    uint32_t at;
    uint16_t v;
    if (!Opd_Pointer<1>(at) || !WStack_Pop(v))
        return LogicStep::Stop;
    plc_reg[at] = static_cast<uint8_t>(v);
    return LogicStep::Next;
}

LogicStep Op_StWordPtr()
{
    uint32_t at;
    uint16_t v;
    if (!Opd_Pointer<2>(at) || !WStack_Pop(v))
        return LogicStep::Stop;
    PutLe16(plc_reg + at, v);
    return LogicStep::Next;
}

LogicStep Op_StDwordPtr()
{
    uint32_t at, v;
    if (!Opd_Pointer<4>(at) || !WStack_Pop32(v))
        return LogicStep::Stop;
    PutLe32(plc_reg + at, v);
    return LogicStep::Next;
}

LogicStep Op_CoilPtr()
{
    uint32_t at;
    uint8_t p;
    if (!Opd_Pointer<1>(at) || !LStack_Pop(p))
        return LogicStep::Stop;
    plc_reg[at] = p ? 0xFF : 0;
    return LogicStep::Next;
}

// ---- Masks ----

// Pushes 1, not 0xFF: the value the compares give.
LogicStep Op_ContactEq1()
{
    uint32_t w;
    if (!Opd_Word(w))
        return LogicStep::Stop;
    return Next(LStack_Push(Reg_Word(w) == 1 ? 1 : 0));
}

LogicStep Op_MaskTestW() { return MaskTest<1>(); }
LogicStep Op_MaskTestDw() { return MaskTest<2>(); }
LogicStep Op_MaskCoilW() { return MaskCoil<1>(); }
LogicStep Op_MaskCoilDw() { return MaskCoil<2>(); }

// ---- Step branch ----

// Each offset counts from the word after its own field; the target is checked before the state
// register changes, so a jump out of the program stops with the image as it was.
LogicStep Op_StepBranch()
{
    constexpr int kTargets = 4;
    uint32_t s;
    if (!Opd_Word(s, 3))
        return LogicStep::Stop;
    int64_t target[kTargets];
    for (int64_t& t : target) {
        uint32_t offset;
        if (!Opd_Imm32(offset))
            return LogicStep::Stop;
        t = int64_t {logic_ip} + static_cast<int32_t>(offset);
    }
    const uint16_t state = Reg_Word(s);
    const int pick = state == 2 ? 0 : state == 1 ? 1 : state == 3 ? 2 : 3;
    if (!Prog_Jump(target[pick] - int64_t {logic_ip}))
        return LogicStep::Stop;
    if (state == 2) {
        Reg_SetWord(s, 1);
        Img_SetDword(s + 1, 0);
    } else if (state == 1) {
        Img_SetDword(s + 1, Img_Dword(s + 1) + local_scan_time);
    } else if (state == 3) {
        Reg_SetWord(s, 0);
    }
    return LogicStep::Next;
}
