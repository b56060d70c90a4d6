// Multi-register shift and rotate. Every element range is bounded to the register region that
// its first element lies in, so a program cannot move data across region borders or past the
// image; the out and fill operands are checked like any other reference.
#include "ladder/logic_mshift.h"

#include <algorithm>
#include <cstring>

#include "ladder/logic_ops.h"

MultiParams MultiPar {};

namespace {

enum ElementType : uint8_t { BITS, BYTES, WORDS, DWORDS };
constexpr uint32_t kElementBytes[] = {0, 1, 2, 4};

bool GetBit(uint32_t bit) { return Bit_Get({bit / 8, static_cast<uint8_t>(bit % 8)}); }
void PutBit(uint32_t bit, bool on) { Bit_Put({bit / 8, static_cast<uint8_t>(bit % 8)}, on); }

// Image byte just past the register region holding byte b; 0 when b lies in none.
uint32_t RegionEnd(uint32_t b)
{
    for (const PlcRegRegion& r : plc_regions) {
        const uint32_t size = Region_Size(r.type);
        if (b >= r.offset && b - r.offset < size)
            return r.offset + size;
    }
    return 0;
}

// Rotates bits [first, first + len) left by k positions (bit first + k becomes bit first) by
// three reversals, so no buffer is needed however long the range is.
void ReverseBits(uint32_t a, uint32_t b)  // [a, b)
{
    while (a + 1 < b) {
        --b;
        const bool x = GetBit(a), y = GetBit(b);
        PutBit(a, y);
        PutBit(b, x);
        ++a;
    }
}
void RotateBitsDown(uint32_t first, uint32_t len, uint32_t k)
{
    if (len == 0 || (k %= len) == 0)
        return;
    ReverseBits(first, first + k);
    ReverseBits(first + k, first + len);
    ReverseBits(first, first + len);
}

void MultiShiftBits(const MultiParams& m)
{
    const uint32_t l = m.length, c = m.count, s = m.start;
    if (c == 0)
        return;
    const bool fill = GetBit(m.fill);
    if (m.direction == 0) {
        PutBit(m.out, GetBit(s + c - 1));
        for (uint32_t i = 0; i + c < l; ++i)
            PutBit(s + i, GetBit(s + i + c));
        for (uint32_t i = l - c; i < l; ++i)
            PutBit(s + i, fill);
    } else {
        PutBit(m.out, GetBit(s + l - c));
        for (uint32_t i = l - c; i-- > 0;)
            PutBit(s + i + c, GetBit(s + i));
        for (uint32_t i = 0; i < c; ++i)
            PutBit(s + i, fill);
    }
}

void MultiRotateBits(const MultiParams& m)
{
    if (m.length == 0)
        return;
    const uint32_t k = m.count % m.length;
    RotateBitsDown(m.start, m.length, m.direction == 0 ? k : m.length - k);
}

// Bytes, words and double words all move as whole bytes; the out and fill operands of the byte
// form are the low byte of their word, of the others the whole word or double word.
void MultiShiftElements(const MultiParams& m)
{
    const uint32_t e = kElementBytes[m.type], l = m.length, c = m.count;
    uint8_t* base = plc_reg + m.start / 8;
    if (c == 0)
        return;
    uint8_t fill[4];
    std::memcpy(fill, plc_reg + m.fill / 8, e);  // the range may overwrite the fill operand
    uint8_t* out = plc_reg + m.out / 8;
    if (m.direction == 0) {
        std::memmove(out, base + (c - 1) * e, e);
        std::memmove(base, base + c * e, (l - c) * e);
        for (uint32_t i = l - c; i < l; ++i)
            std::memcpy(base + i * e, fill, e);
    } else {
        std::memmove(out, base + (l - c) * e, e);
        std::memmove(base + c * e, base, (l - c) * e);
        for (uint32_t i = 0; i < c; ++i)
            std::memcpy(base + i * e, fill, e);
    }
}

void MultiRotateElements(const MultiParams& m)
{
    if (m.length == 0)
        return;
    const uint32_t e = kElementBytes[m.type], k = m.count % m.length;
    uint8_t* base = plc_reg + m.start / 8;
    std::rotate(base, base + (m.direction == 0 ? k : m.length - k) * e, base + m.length * e);
}

// The register a start operand names for the IEC forms holds a byte offset, not a reference.
bool StartFromAddress(uint32_t& start)
{
    uint32_t pair;
    if (!Opd_Word(pair, 2))
        return false;
    const uint32_t offset = Img_Dword(pair);
    start = offset < PLC_REG_SIZE ? 8 * offset : UINT32_MAX;  // outside the image: no move
    return true;
}

bool StartFromReference(uint8_t type, uint32_t& start)
{
    uint32_t ref;
    if (!Opd_Ref(ref, Esc::Yes) || ref < REF_ORDINARY_FIRST)
        return false;
    if (type == BITS) {
        LogicBit b;
        if (!Ref_Bit(ref, b))
            return false;
        start = 8 * b.byte + b.bit;
        return true;
    }
    uint32_t word;
    if (!Ref_Word(ref, 1, word))
        return false;
    start = 16 * word;
    return true;
}

// Image bit of an out or fill operand, checked for the element's width.
bool Operand(uint8_t type, uint32_t& at)
{
    uint32_t ref;
    if (!Opd_Ref(ref, Esc::Yes))
        return false;
    if (type == BITS || type > DWORDS) {
        LogicBit b;
        if (!Ref_Bit(ref, b))
            return false;
        at = 8 * b.byte + b.bit;
        return true;
    }
    if (type == BYTES) {
        uint32_t byte;
        if (!Ref_Byte(ref, 1, byte))
            return false;
        at = 8 * byte;
        return true;
    }
    uint32_t word;
    if (!Ref_Word(ref, type == DWORDS ? 2 : 1, word))
        return false;
    at = 16 * word;
    return true;
}

// Decodes the operands into MultiPar and bounds the range; MULTI_BROKEN, 0 (no move) or 1.
int Decode(bool shift, bool fromAddress)
{
    MultiParams& m = MultiPar;
    m = {};
    uint16_t type, count;
    uint32_t length;
    LogicBit dir;
    if (!Opd_Imm16(type))
        return MULTI_BROKEN;
    m.type = static_cast<uint8_t>(type);
    if (!(fromAddress ? StartFromAddress(m.start) : StartFromReference(m.type, m.start)))
        return MULTI_BROKEN;
    if (!Opd_Ref(length, Esc::Yes) || !Opd_Value(count) || !Opd_Bit(dir, Esc::Yes))
        return MULTI_BROKEN;
    if (shift && (!Operand(m.type, m.out) || !Operand(m.type, m.fill)))
        return MULTI_BROKEN;
    m.count = count;
    m.direction = Bit_Get(dir) ? 1 : 0;
    if (m.type > DWORDS || m.start == UINT32_MAX)
        return 0;
    const uint32_t end = RegionEnd(m.start / 8);
    if (!end)
        return 0;
    const uint32_t room = m.type == BITS ? 8 * end - m.start : (end - m.start / 8) / kElementBytes[m.type];
    m.length = std::min(length, room);
    return m.length < m.count ? 0 : 1;
}

int Shift(bool fromAddress)
{
    const int r = Decode(true, fromAddress);
    if (r == 1)
        (MultiPar.type == BITS ? MultiShiftBits : MultiShiftElements)(MultiPar);
    return r;
}

int Rotate(bool fromAddress)
{
    const int r = Decode(false, fromAddress);
    if (r == 1)
        (MultiPar.type == BITS ? MultiRotateBits : MultiRotateElements)(MultiPar);
    return r;
}

// The module does not see the power flow, but its answer replaces it, so T must exist.
LogicStep Run(int (*module)())
{
    if (!LStack_Entry(0))
        return LogicStep::Stop;
    const int r = module();
    if (r == MULTI_BROKEN)
        return LogicStep::Stop;
    LStack_SetTop(static_cast<uint8_t>(r));
    return LogicStep::Next;
}

}  // namespace

int Multi_Shift() { return Shift(false); }
int Multi_Rotate() { return Rotate(false); }
int IEC_Multi_Shift() { return Shift(true); }
int IEC_Multi_Rotate() { return Rotate(true); }

LogicStep Op_MultiShift() { return Run(Multi_Shift); }
LogicStep Op_MultiRotate() { return Run(Multi_Rotate); }
LogicStep Op_IecMultiShift() { return Run(IEC_Multi_Shift); }
LogicStep Op_IecMultiRotate() { return Run(IEC_Multi_Rotate); }
