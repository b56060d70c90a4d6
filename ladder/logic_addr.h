// Register-image addresses: byte offsets into plc_reg kept in a pair of word registers, low word
// first. They are data the program computes, so every use is confined to the image: an address,
// or the bytes from it that an instruction touches, outside the image stops the program just
// past the instruction's last word, before the image is touched.
#pragma once

#include "ladder/logic_internal.h"

// The address held in the register pair named by a word-reference operand.
inline bool Opd_Addr(uint32_t& addr)
{
    uint32_t pair;
    if (!Opd_Word(pair, 2))
        return false;
    addr = Img_Dword(pair);
    return true;
}

// The byte at addr + offset, with bytes bytes from it inside the image; the address itself
// must lie in the image even when nothing is touched.
inline bool Addr_Span(uint32_t addr, uint64_t offset, uint64_t bytes, uint32_t& at)
{
    const uint64_t a = uint64_t {addr} + offset;
    if (a >= PLC_REG_SIZE || a + bytes > PLC_REG_SIZE)
        return false;
    at = static_cast<uint32_t>(a);
    return true;
}
