/*
 * Encodes a 16-bit RGB frame as a baseline JPEG into a caller's buffer, with the write position,
 * the capacity and the bit accumulator kept in file-wide state. Every byte goes through PutByte,
 * which drops what does not fit and raises out_full instead of writing past capacity;
 * Huffman-coded bits are packed by PutBits with 0xFF stuffing. JpegCompress resets that state,
 * builds the quantization and Huffman tables and writes the headers. It then turns each 8x8 block
 * of pixels into Y, Cb and Cr blocks and passes them to EncodeBlock (DCT, quantization, zig-zag
 * order, Huffman coding), with one DC predictor per component. write_comment appends at the
 * position the last JpegCompress left, so it must come after one.
 */
#include "core/jpeg.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// ---- output -----------------------------------------------------------------------------------

uint8_t* out_buf = nullptr;
// Zero when no output buffer was given, so the first PutByte already marks the image incomplete.
uint32_t out_cap = 0;
uint32_t out_pos = 0;
bool out_full = false;  // a byte did not fit: the image is incomplete
uint32_t bit_acc = 0;   // byte being filled
// Counts down from 7 to 0 as bits go in from the most significant end.
int bit_pos = 7;        // next bit position in it

void PutByte(uint8_t b)
{
    // After the first byte that does not fit, out_pos stops advancing and later bytes are dropped
    // too.
    if (out_pos >= out_cap) {
        out_full = true;
        return;
    }
    out_buf[out_pos++] = b;
}

void PutWord(uint16_t w)
{
    PutByte(static_cast<uint8_t>(w >> 8));
    PutByte(static_cast<uint8_t>(w));
}

// Entropy-coded bits, most significant first; a 0xFF byte is followed by 0x00.
void PutBits(uint32_t bits, int count)
{
    // Only the low `count` bits of `bits` are sent. For example, PutBits(0b101, 3) into an empty
    // byte sets bits 7 and 5 and leaves bit_pos at 4.
    for (int i = count - 1; i >= 0; --i) {
        if ((bits >> i) & 1)
            bit_acc |= 1u << bit_pos;
        if (--bit_pos < 0) {
            PutByte(static_cast<uint8_t>(bit_acc));
            // A coded 0xFF would read as a marker, so a 0x00 is stuffed after it.
            if (bit_acc == 0xFF)
                PutByte(0);
            bit_acc = 0;
            bit_pos = 7;
        }
    }
}

void FlushBits()
{
    // The low bits of 0x7F are all ones, so a partial byte is padded with 1-bits. With bit_pos at
    // 2, three one-bits complete it.
    if (bit_pos != 7)
        PutBits(0x7F, bit_pos + 1);
}

// ---- tables -----------------------------------------------------------------------------------

// Natural index of each zig-zag position.
constexpr std::array<uint8_t, 64> MakeZigZag()
{
    // Walks the anti-diagonals, going up-right when row + col is even and down-left when it is
    // odd, and turns at the edges. From (0,0) it goes right to (0,1), then down-left to (1,0), so
    // z[1] = 1 and z[2] = 8.
    std::array<uint8_t, 64> z {};
    int row = 0, col = 0;
    for (int k = 0; k < 64; ++k) {
        z[k] = static_cast<uint8_t>(row * 8 + col);
        if ((row + col) % 2 == 0) {
            if (col == 7)
                ++row;
            else if (row == 0)
                ++col;
            else
                --row, ++col;
        } else {
            if (row == 7)
                ++col;
            else if (col == 0)
                ++row;
            else
                ++row, --col;
        }
    }
    return z;
}
constexpr std::array<uint8_t, 64> kZigZag = MakeZigZag();
static_assert(kZigZag[2] == 8 && kZigZag[3] == 16 && kZigZag[63] == 63);

// The example quantization tables of the standard, in natural order.
constexpr uint8_t kLumaQ[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQ[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The example Huffman tables of the standard: code counts by length, then the symbols.
constexpr uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
constexpr uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
    0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
    0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
    0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

constexpr int Sum(const uint8_t (&bits)[16])
{
    // Checks at compile time that each count table adds up to the length of its symbol array,
    // which BuildHuffman relies on when it walks `values`.
    int n = 0;
    for (uint8_t b : bits)
        n += b;
    return n;
}
static_assert(Sum(kDcLumaBits) == 12 && Sum(kDcChromaBits) == 12);
static_assert(Sum(kAcLumaBits) == 162 && Sum(kAcChromaBits) == 162);

// Indexed by symbol. A symbol that is not in the table keeps code 0 and size 0 from the memset.
struct HuffTable {
    uint16_t code[256];
    uint8_t size[256];
};

// Codes of a table from its counts and symbols, in the canonical order.
void BuildHuffman(HuffTable& t, const uint8_t (&bits)[16], const uint8_t* values)
{
    std::memset(&t, 0, sizeof t);
    // Canonical codes: the codes of one length are consecutive, and the next length starts from
    // the following code shifted left. For DC luma, length 2 gives 00 to symbol 0, then code 1
    // becomes 2, and length 3 gives 010 to 110 to symbols 1 to 5.
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < bits[len - 1]; ++i) {
            t.code[values[k]] = static_cast<uint16_t>(code);
            t.size[values[k]] = static_cast<uint8_t>(len);
            ++code;
            ++k;
        }
        code <<= 1;
    }
}

struct Tables {
    uint8_t q[2][64];        // quality-scaled tables, natural order
    int32_t divisor[2][64];  // with the fast DCT's scale factors, natural order
    HuffTable dc[2], ac[2];
};

// The fast DCT leaves coefficient (u, v) scaled by 8 * s(u) * s(v); s(0) = 1, s(k) = cos(k pi/16) sqrt 2.
int32_t AanScale14(int u, int v)
{
    // Returns s(u) * s(v) in fixed point with 14 fraction bits.
    auto s = [](int k) { return k == 0 ? 1.0 : std::cos(k * M_PI / 16) * std::sqrt(2.0); };
    return static_cast<int32_t>(std::lround(s(u) * s(v) * 16384.0));
}

void BuildTables(Tables& t)
{
    const uint8_t* base[2] = {kLumaQ, kChromaQ};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i) {
            // Scales the example tables by about one half, rounding up and clamped to 1..255: 16
            // becomes 8 and 99 becomes 49.
            int v = (base[c][i] * 50 + 50) / 100;
            v = v < 1 ? 1 : v > 255 ? 255 : v;
            t.q[c][i] = static_cast<uint8_t>(v);
            // The 14-bit scale times q, shifted by 11 with rounding, gives 8 * s(u) * s(v) * q.
            // For (0,0) with q = 8 that is 16384 * 8 / 2048 = 64, which undoes the DCT's gain and
            // quantizes in one division.
            t.divisor[c][i] = (AanScale14(i / 8, i % 8) * v + 1024) >> 11;
        }
    BuildHuffman(t.dc[0], kDcLumaBits, kDcValues);
    BuildHuffman(t.dc[1], kDcChromaBits, kDcValues);
    BuildHuffman(t.ac[0], kAcLumaBits, kAcLumaValues);
    BuildHuffman(t.ac[1], kAcChromaBits, kAcChromaValues);
}

// ---- segments ---------------------------------------------------------------------------------

void WriteHeaders(const Tables& t, uint32_t width, uint32_t height)
{
    PutWord(0xFFD8);
    PutWord(0xFFE0);
    // Each segment length counts its own two length bytes but not the marker. Here that is 2 + 5 +
    // 2 + 1 + 2 + 2 + 1 + 1 = 16.
    PutWord(16);
    for (char c : {'J', 'F', 'I', 'F', '\0'})
        PutByte(static_cast<uint8_t>(c));
    PutWord(0x0101);  // version 1.01
    PutByte(0);       // no density units
    PutWord(1);
    PutWord(1);
    PutByte(0);  // no thumbnail
    PutByte(0);

    PutWord(0xFFDB);
    // 2 + 2 * (1 table id + 64 values). The values are written in zig-zag order, as the standard
    // stores them.
    PutWord(132);
    for (int c = 0; c < 2; ++c) {
        PutByte(static_cast<uint8_t>(c));
        for (int k = 0; k < 64; ++k)
            PutByte(t.q[c][kZigZag[k]]);
    }

    PutWord(0xFFC0);
    // 8 + 3 components * 3 bytes. Sampling 0x11 for every component means no chroma subsampling
    // (4:4:4). Y uses quantization table 0 and both chroma components use table 1.
    PutWord(17);
    PutByte(8);
    PutWord(static_cast<uint16_t>(height));
    PutWord(static_cast<uint16_t>(width));
    PutByte(3);
    for (uint8_t id = 1; id <= 3; ++id) {
        PutByte(id);
        PutByte(0x11);
        PutByte(id == 1 ? 0 : 1);
    }

    PutWord(0xFFC4);
    // 2 + 4 * (1 + 16) + 12 + 162 + 12 + 162 = 418. The class byte holds DC (0) or AC (1) in its
    // high nibble and the table id in its low nibble.
    PutWord(418);
    struct {
        uint8_t cls;
        const uint8_t* bits;
        const uint8_t* values;
        int n;
    } const dht[4] = {{0x00, kDcLumaBits, kDcValues, 12},
                      {0x10, kAcLumaBits, kAcLumaValues, 162},
                      {0x01, kDcChromaBits, kDcValues, 12},
                      {0x11, kAcChromaBits, kAcChromaValues, 162}};
    for (const auto& h : dht) {
        PutByte(h.cls);
        for (int i = 0; i < 16; ++i)
            PutByte(h.bits[i]);
        for (int i = 0; i < h.n; ++i)
            PutByte(h.values[i]);
    }

    PutWord(0xFFDA);
    // 6 + 3 * 2. Each component's selector byte names its DC table in the high nibble and its AC
    // table in the low nibble. Spectral range 0..63 with no approximation is a full baseline scan.
    PutWord(12);
    PutByte(3);
    for (uint8_t id = 1; id <= 3; ++id) {
        PutByte(id);
        PutByte(id == 1 ? 0x00 : 0x11);
    }
    PutByte(0);
    PutByte(63);
    PutByte(0);
}

// ---- blocks -----------------------------------------------------------------------------------

int32_t Mul(int32_t x, int32_t c) { return static_cast<int32_t>((static_cast<int64_t>(x) * c) >> 16); }

// The fast (AAN) forward DCT of one row or column of eight values, stride apart.
void Dct8(int32_t* d, int stride)
{
    // Works in place. Its outputs carry the AAN scale factors, which the divisors remove later
    // rather than the transform itself.
    const int32_t tmp0 = d[0] + d[7 * stride], tmp7 = d[0] - d[7 * stride];
    const int32_t tmp1 = d[stride] + d[6 * stride], tmp6 = d[stride] - d[6 * stride];
    const int32_t tmp2 = d[2 * stride] + d[5 * stride], tmp5 = d[2 * stride] - d[5 * stride];
    const int32_t tmp3 = d[3 * stride] + d[4 * stride], tmp4 = d[3 * stride] - d[4 * stride];

    int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4 * stride] = tmp10 - tmp11;
    const int32_t z1 = Mul(tmp12 + tmp13, 46341);  // 0.707106781
    d[2 * stride] = tmp13 + z1;
    d[6 * stride] = tmp13 - z1;

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const int32_t z5 = Mul(tmp10 - tmp12, 25080);  // 0.382683433
    const int32_t z2 = Mul(tmp10, 35468) + z5;     // 0.541196100
    const int32_t z4 = Mul(tmp12, 85627) + z5;     // 1.306562965
    const int32_t z3 = Mul(tmp11, 46341);
    const int32_t z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5 * stride] = z13 + z2;
    d[3 * stride] = z13 - z2;
    d[stride] = z11 + z4;
    d[7 * stride] = z11 - z4;
}

int Category(int32_t v)
{
    // The bit length of |v|, 0 for 0. For example, -5 gives 3.
    uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    int n = 0;
    while (a) {
        ++n;
        a >>= 1;
    }
    return n;
}

void PutValue(int32_t v, int size)
{
    // A negative value is sent as v - 1 in `size` bits, its ones' complement. For -5 that is -6 &
    // 7 = 010.
    if (size)
        PutBits(static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1), size);
}

void EncodeBlock(int32_t (&block)[64], const Tables& t, int c, int32_t& prev_dc)
{
    // The rows are transformed first, then the columns of the result.
    for (int r = 0; r < 8; ++r)
        Dct8(block + 8 * r, 1);
    for (int col = 0; col < 8; ++col)
        Dct8(block + col, 8);
    int32_t z[64];
    for (int k = 0; k < 64; ++k) {
        const int i = kZigZag[k];
        const int32_t d = t.divisor[c][i];
        const int32_t v = block[i];
        // Divides with rounding to nearest, mirrored for negatives, and stores the result in
        // zig-zag order.
        z[k] = v < 0 ? -((-v + d / 2) / d) : (v + d / 2) / d;
    }
    // The DC coefficient is coded as a difference from the same component's previous block. That
    // is why Cb and Cr keep separate predictors even though they share a table.
    const int32_t diff = z[0] - prev_dc;
    prev_dc = z[0];
    const int dc_size = Category(diff);
    PutBits(t.dc[c].code[dc_size], t.dc[c].size[dc_size]);
    PutValue(diff, dc_size);
    int last = 63;
    // `last` is the last nonzero AC position, or 0 when there is none.
    while (last > 0 && z[last] == 0)
        --last;
    int run = 0;
    for (int k = 1; k <= last; ++k) {
        if (z[k] == 0) {
            ++run;
            continue;
        }
        // A run of more than 15 zeros needs one ZRL symbol (0xF0) per 16 zeros before the value's
        // own run/size symbol.
        for (; run > 15; run -= 16)
            PutBits(t.ac[c].code[0xF0], t.ac[c].size[0xF0]);
        const int size = Category(z[k]);
        const int symbol = (run << 4) | size;
        PutBits(t.ac[c].code[symbol], t.ac[c].size[symbol]);
        PutValue(z[k], size);
        run = 0;
    }
    // End-of-block is sent only when zeros trail. A nonzero value at position 63 ends the block by
    // itself.
    if (last < 63)
        PutBits(t.ac[c].code[0x00], t.ac[c].size[0x00]);
}

void Rgb(uint16_t p, int format, int32_t& r, int32_t& g, int32_t& b)
{
    if (format == JPEG_RGB565) {
        // Fields are widened to 8 bits by shifting, so full intensity becomes 248 rather than 255.
        // In RGB555, bit 15 is ignored.
        r = ((p >> 11) & 0x1F) << 3;
        g = ((p >> 5) & 0x3F) << 2;
    } else {
        r = ((p >> 10) & 0x1F) << 3;
        g = ((p >> 5) & 0x1F) << 3;
    }
    b = (p & 0x1F) << 3;
}

}  // namespace

uint32_t JpegCompress(uint8_t* output, uint32_t capacity, const uint16_t* pixels, uint32_t width, uint32_t height,
                      int format)
{
    // The state is reset before the checks, so nothing from an earlier call carries into this one.
    out_buf = output;
    out_cap = output ? capacity : 0;
    out_pos = 0;
    out_full = false;
    bit_acc = 0;
    bit_pos = 7;
    // A frame must be whole blocks, and each side must fit the 16-bit fields of the frame header.
    if (!pixels || width == 0 || height == 0 || width % 8 || height % 8 || width > 65535 || height > 65535)
        return 0;
    // Static, so the tables are not on the stack. They are rebuilt from the constants on every
    // call.
    static Tables t;
    BuildTables(t);
    WriteHeaders(t, width, height);
    int32_t prev[3] = {0, 0, 0};
    // Encoding stops early once a byte has failed to fit, because the result is discarded anyway.
    for (uint32_t by = 0; by < height && !out_full; by += 8)
        for (uint32_t bx = 0; bx < width && !out_full; bx += 8) {
            int32_t y[64], cb[64], cr[64];
            for (int i = 0; i < 64; ++i) {
                int32_t r, g, b;
                Rgb(pixels[(by + i / 8) * width + bx + i % 8], format, r, g, b);
                // BT.601 weights with 16 fraction bits (19595 / 65536 is about 0.299). Only Y is
                // shifted by 128; the chroma formulas are already centred on zero.
                y[i] = ((19595 * r + 38470 * g + 7471 * b) >> 16) - 128;
                cb[i] = (-11058 * r - 21708 * g + 32768 * b) >> 16;
                cr[i] = (32768 * r - 27438 * g - 5328 * b) >> 16;
            }
            EncodeBlock(y, t, 0, prev[0]);
            EncodeBlock(cb, t, 1, prev[1]);
            EncodeBlock(cr, t, 1, prev[2]);
        }
    FlushBits();
    PutWord(0xFFD9);
    // A frame with any dropped byte yields 0, never a truncated length.
    return out_full ? 0 : out_pos;
}

bool write_comment(const char* text)
{
    const size_t n = text ? std::strlen(text) : 0;
    // n is capped at 65533 so that n + 2 fits the 16-bit segment length. The room check covers the
    // marker, the length and the text, so PutByte never drops a byte here.
    if (!out_buf || n > 65533 || out_pos + 4 + n > out_cap)
        return false;
    PutWord(0xFFFE);
    PutWord(static_cast<uint16_t>(n + 2));
    for (size_t i = 0; i < n; ++i)
        PutByte(static_cast<uint8_t>(text[i]));
    return true;
}
