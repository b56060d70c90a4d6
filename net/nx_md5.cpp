/*
 * Computes an MD5 digest of data given in any number of pieces. `_nx_md5_initialize` sets the four
 * state words and clears the bit count. `_nx_md5_update` gathers bytes in the context's 64-byte
 * buffer and runs `_nx_md5_block` each time it fills. `_nx_md5_digest_calculate` pads the data,
 * appends its bit length and writes out the state. The bit count also gives how full the buffer
 * is, so the calls must run in the order initialize, updates, digest; the digest call changes the
 * context, so it needs initializing again before reuse.
 */
#include "net/nx_md5.h"

#include <cstring>

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c always comes from kShift, between 4 and 23, so neither shift is ever by 32.
uint32_t Rotl(uint32_t x, unsigned c) { return x << c | x >> (32 - c); }

}  // namespace

void _nx_md5_block(uint32_t s[4], const uint8_t* b)
{
    // Words are read little-endian: bytes 01 02 03 04 give 0x04030201.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
               static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
    uint32_t a = s[0], bb = s[1], c = s[2], d = s[3];
    // Four rounds of 16 steps, each with its own f and word order g; step 17 reads word
    // (5*17+1)%16 = 6, step 33 word 8, step 49 word 7.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (bb & c) | (~bb & d);
            g = i;
        } else if (i < 32) {
            f = (d & bb) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = bb ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (bb | ~d);
            g = (7 * i) % 16;
        }
        // Only bb gets a new value; the other words shift along one place, the old d becoming a.
        const uint32_t t = d;
        d = c;
        c = bb;
        bb = bb + Rotl(a + f + kK[i] + m[g], kShift[i]);
        a = t;
    }
    // Adding the result back into the state lets each block build on all earlier ones.
    s[0] += a;
    s[1] += bb;
    s[2] += c;
    s[3] += d;
}

unsigned _nx_md5_initialize(NX_MD5* c)
{
    c->nx_md5_states[0] = 0x67452301;
    c->nx_md5_states[1] = 0xefcdab89;
    c->nx_md5_states[2] = 0x98badcfe;
    c->nx_md5_states[3] = 0x10325476;
    c->nx_md5_bit_count[0] = c->nx_md5_bit_count[1] = 0;
    return 0;
}

unsigned _nx_md5_update(NX_MD5* c, const uint8_t* data, size_t length)
{
    // Buffered bytes come from the count before it grows: after 70 bytes the count is 560 bits,
    // 560>>3 = 70, &63 = 6.
    size_t used = (c->nx_md5_bit_count[0] >> 3) & 63;
    // Adding as one 64-bit value carries an overflow of the low word into the high word.
    const uint64_t bits = (static_cast<uint64_t>(c->nx_md5_bit_count[1]) << 32 | c->nx_md5_bit_count[0]) +
                          static_cast<uint64_t>(length) * 8;
    c->nx_md5_bit_count[0] = static_cast<uint32_t>(bits);
    c->nx_md5_bit_count[1] = static_cast<uint32_t>(bits >> 32);
    while (length > 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(c->nx_md5_buffer + used, data, take);
        used += take;
        data += take;
        length -= take;
        if (used == 64) {
            _nx_md5_block(c->nx_md5_states, c->nx_md5_buffer);
            used = 0;
        }
    }
    return 0;
}

unsigned _nx_md5_digest_calculate(NX_MD5* c, uint8_t digest[16])
{
    // The length is taken before padding, since the padding updates raise the count.
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<uint8_t>(c->nx_md5_bit_count[0] >> (8 * i));
        length[4 + i] = static_cast<uint8_t>(c->nx_md5_bit_count[1] >> (8 * i));
    }
    static const uint8_t pad[64] = {0x80};
    const size_t used = (c->nx_md5_bit_count[0] >> 3) & 63;
    // Padding leaves 56 bytes in the last block for the 8-byte length: 6 buffered gives 50 bytes,
    // 60 gives 60, so the length lands in a second block.
    _nx_md5_update(c, pad, used < 56 ? 56 - used : 120 - used);
    _nx_md5_update(c, length, 8);
    // The digest is the four state words, each least significant byte first.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = static_cast<uint8_t>(c->nx_md5_states[i] >> (8 * k));
    return 0;
}
