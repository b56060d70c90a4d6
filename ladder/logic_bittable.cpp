// Bit in table and the decimal text of an unsigned 64-bit value.
//
// The bit-in-table record is eight words in either reference mode and names its registers by
// raw 32-bit references; every position it reaches, directly or through a stored offset, is
// checked against the image, and a position outside it fails the instruction like its other
// range tests instead of touching memory.
#include <charconv>
#include <cstdint>

#include "ladder/logic_ops.h"

namespace {

constexpr uint8_t OP_SET = 1, OP_CLEAR = 2, OP_TEST = 3;
constexpr uint8_t FLAG_BIT_IN_REG = 0x01, FLAG_LEN_BYTES = 0x02, FLAG_INDIRECT = 0x04;
constexpr uint32_t REF_LAST = REF_ESR_LAST;  // the highest reference the record may name
constexpr uint32_t TABLE_MAX_BYTES = 512;
constexpr uint8_t ON = 0xFF;

constexpr bool IsRef(uint32_t v) { return v >= REF_ORDINARY_FIRST && v <= REF_LAST; }

// Image byte offset of the byte that ref names, with bytes from it inside the image. References
// beyond REF_LAST would reach other kinds of storage and are refused.
bool RefPos(uint32_t ref, uint32_t bytes, uint32_t& pos)
{
    if (!IsRef(ref))
        return false;
    const uint8_t* p = PlcReg_Ptr(ref, 8 * bytes);
    if (!p || p < plc_reg || p >= plc_reg + PLC_REG_SIZE)
        return false;
    pos = static_cast<uint32_t>(p - plc_reg);
    return Img_Bytes(pos, bytes);
}

// With the indirect flag the register holds a byte offset from its own position; the sum wraps
// in 32 bits as the image addresses do, so an offset may also point backwards.
bool Locate(uint32_t ref, bool indirect, uint32_t bytes, uint32_t& pos)
{
    if (!indirect)
        return RefPos(ref, bytes, pos);
    uint32_t at;
    if (!RefPos(ref, 4, at))
        return false;
    pos = at + GetLe32(plc_reg + at);
    return Img_Bytes(pos, bytes);
}

bool ReadReg16(uint32_t ref, bool indirect, uint16_t& v)
{
    uint32_t pos;
    if (!Locate(ref, indirect, 2, pos))
        return false;
    v = GetLe16(plc_reg + pos);
    return true;
}

struct BitRecord {
    uint8_t op;
    uint8_t flags;
    uint32_t table;
    uint32_t bit;
    uint32_t length;
};

// Where the bit lies, or false when any of the record's range tests fails.
bool FindBit(const BitRecord& r, LogicBit& b)
{
    if (!IsRef(r.table))
        return false;
    const bool indirect = r.flags & FLAG_INDIRECT;
    uint16_t n = static_cast<uint16_t>(r.bit);
    if ((r.flags & FLAG_BIT_IN_REG) && !ReadReg16(r.bit, indirect, n))
        return false;
    uint16_t len = static_cast<uint16_t>(r.length);
    if (IsRef(r.length) && !ReadReg16(r.length, indirect, len))
        return false;
    const uint16_t bytes = (r.flags & FLAG_LEN_BYTES) ? len : static_cast<uint16_t>(2 * len);
    if (bytes > TABLE_MAX_BYTES || static_cast<uint64_t>(r.table) + 8u * bytes > REF_LAST)
        return false;
    if (n == 0 || n > 8u * bytes)
        return false;
    uint32_t pos;
    if (!Locate(r.table, indirect, bytes, pos))
        return false;
    b = {pos + (n - 1u) / 8, static_cast<uint8_t>((n - 1u) % 8)};
    return true;
}

}  // namespace

LogicStep Op_BitInTable()
{
    uint16_t mode;
    BitRecord r {};
    if (!Opd_Imm16(mode) || !Opd_Imm32(r.table) || !Opd_Imm32(r.bit) || !Opd_Imm32(r.length))
        return LogicStep::Stop;
    uint8_t power;
    if (!LStack_Top(power))
        return LogicStep::Stop;
    if (!power)
        return LogicStep::Next;
    r.op = static_cast<uint8_t>(mode);
    r.flags = static_cast<uint8_t>(mode >> 8);
    LogicBit b;
    if (!FindBit(r, b)) {
        LStack_SetTop(0);
        return LogicStep::Next;
    }
    switch (r.op) {
    case OP_SET:
        Bit_Put(b, true);
        LStack_SetTop(ON);
        break;
    case OP_CLEAR:
        Bit_Put(b, false);
        LStack_SetTop(ON);
        break;
    case OP_TEST:
        LStack_SetTop(Bit_Get(b) ? ON : 0);
        break;
    default:
        break;
    }
    return LogicStep::Next;
}

// The text is built in a local buffer first and the destination checked for exactly its length
// and the NUL, so a value never writes past the image whatever its number of digits.
LogicStep Op_U64ToText()
{
    uint32_t dst_ref, n;
    if (!Opd_Ref(dst_ref, Esc::Yes) || !Opd_Word(n, 4))
        return LogicStep::Stop;
    const uint64_t value = Img_Dword(n) | static_cast<uint64_t>(Img_Dword(n + 2)) << 32;
    char text[21];  // 20 digits of 2^64 - 1 and the NUL
    const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
    *r.ptr = '\0';
    const uint32_t bytes = static_cast<uint32_t>(r.ptr - text) + 1;
    uint32_t dst;
    if (!Ref_Byte(dst_ref, bytes, dst))
        return LogicStep::Stop;
    for (uint32_t i = 0; i < bytes; ++i)
        plc_reg[dst + i] = static_cast<uint8_t>(text[i]);
    return LogicStep::Next;
}
