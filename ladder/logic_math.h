// Arithmetic helpers of the ladder engine: 32-bit operations that give the wrapped result and
// report whether the exact one did not fit, and integer square roots.
//
// The exact result is computed in 64 bits, so no input makes the check itself overflow (a
// check by dividing the wrapped product by a factor would divide INT32_MIN by -1).
#pragma once

#include <cstdint>

// Each stores the result modulo 2^32 in r and returns true on overflow (signed), carry or
// borrow (unsigned).
constexpr bool LH_AddInt32(int32_t& r, int32_t a, int32_t b)
{
    const int64_t x = static_cast<int64_t>(a) + b;
    r = static_cast<int32_t>(x);
    return x != r;
}
constexpr bool LH_SubInt32(int32_t& r, int32_t a, int32_t b)
{
    const int64_t x = static_cast<int64_t>(a) - b;
    r = static_cast<int32_t>(x);
    return x != r;
}
constexpr bool LH_MulInt32(int32_t& r, int32_t a, int32_t b)
{
    const int64_t x = static_cast<int64_t>(a) * b;
    r = static_cast<int32_t>(x);
    return x != r;
}
constexpr bool LH_AddUInt32(uint32_t& r, uint32_t a, uint32_t b)
{
    r = a + b;
    return r < a;
}
constexpr bool LH_SubUInt32(uint32_t& r, uint32_t a, uint32_t b)
{
    r = a - b;
    return b > a;
}
constexpr bool LH_MulUInt32(uint32_t& r, uint32_t a, uint32_t b)
{
    const uint64_t x = static_cast<uint64_t>(a) * b;
    r = static_cast<uint32_t>(x);
    return x > UINT32_MAX;
}

// floor(sqrt(v)), found bit by bit from the top so that only integer operations are used; the
// largest trial square (0xFFFF squared) still fits in 32 bits.
constexpr uint16_t isqrt(uint16_t v)
{
    uint32_t root = 0;
    for (uint32_t bit = 0x80; bit; bit >>= 1)
        if ((root + bit) * (root + bit) <= v)
            root += bit;
    return static_cast<uint16_t>(root);
}
constexpr uint32_t lsqrt(uint32_t v)
{
    uint32_t root = 0;
    for (uint32_t bit = 0x8000; bit; bit >>= 1)
        if ((root + bit) * (root + bit) <= v)
            root += bit;
    return root;
}
