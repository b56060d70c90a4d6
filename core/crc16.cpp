/*
 * Computes the reflected 16-bit CRC with polynomial 0xA001 through eight lookup tables built once
 * at compile time. Eight input bytes are handled per step, and the leftover bytes one at a time
 * with the first table. crc16 starts from 0xFFFF, and crc16_next carries a running value across
 * pieces.
 */
#include "core/crc16.h"

#include <array>

uint16_t crc16_next(const void* data, size_t len, uint16_t crc)
{
    // Eight bytes a step (table k: a byte followed by k more), as the power-fail save checks the whole
    // register image inside its time.
    static constexpr auto kTables = [] {
        std::array<std::array<uint16_t, 256>, 8> t {};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            t[0][i] = c;
        }
        // Table k is table k-1 pushed through one more zero byte, so an entry gives a byte's
        // effect k bytes before the end of the step.
        for (unsigned k = 1; k < 8; ++k)
            for (unsigned i = 0; i < 256; ++i)
                t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
        return t;
    }();
    const auto& t = kTables;
    const auto* p = static_cast<const uint8_t*>(data);
    for (; len >= 8; len -= 8, p += 8) {
        // Only the first two bytes of a step overlap the 16-bit running CRC, so only they are
        // folded with it.
        const uint16_t c = static_cast<uint16_t>(crc ^ (p[0] | p[1] << 8));
        crc = static_cast<uint16_t>(t[7][c & 0xFF] ^ t[6][c >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                    t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ p[i]) & 0xFF]);
    return crc;
}

uint16_t crc16(const void* data, size_t len) { return crc16_next(data, len, 0xFFFF); }
