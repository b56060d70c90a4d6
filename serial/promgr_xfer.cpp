// Protocol manager: the handlers that move values between a message's read and write buffers
// and its registers: words, 32-bit values, 43-word strings and bits (packed in the register
// image, one byte per BOOL in IEC variables).
#include <algorithm>
#include <cstring>

#include "core/hdisk.h"
#include "core/util.h"
#include "core/iec_access.h"
#include "serial/promgr.h"
#include "serial/promgr_internal.h"

// Result buffer of ShiftBitData, overwritten by each call. Its 32 bytes cover the largest request,
// since a uint8_t bit count of 255 needs (255 + 7) / 8 = 32 bytes.
uint8_t writeShift[32];

namespace {

// Packed copy of IEC BOOL registers that CmpBitPackedRegs clears and rebuilds on every call. 1250
// bytes hold 10000 bits, and every message uses this one buffer.
constexpr uint32_t kIecScratch = 1250;
uint8_t g_iec_view[kIecScratch];

// Word i of a little-endian word array, at byte 2 * i; SetW stores a word the same way.
uint16_t W(const uint8_t* p, uint32_t i) { return GetLe16(p + 2 * i); }
void SetW(uint8_t* p, uint32_t i, uint16_t v) { PutLe16(p + 2 * i, v); }

// True when the message's reference, read at MD_REF of its definition, is an IEC variable. Its
// registers then hold one byte per bit instead of packed bits.
bool IecBits(const DrvMessageBlock* m) { return PmgrIecRef(GetLe32(m->definition + drvdef::MD_REF)); }

// Value i of a 32-bit message as the registers hold it and as the buffers hold it (the driver's
// order); with exchanged words the register pair stands the other way round.
uint32_t RegD(const DrvMessageBlock* m, uint32_t i, bool exchanged)
{
    // Example: register words 0x1234 and 0x5678 give 0x56781234 normally and 0x12345678 when
    // exchanged. SetRegD splits a value the same two ways, so a value round-trips.
    const uint16_t w0 = W(m->registers, 2 * i), w1 = W(m->registers, 2 * i + 1);
    return exchanged ? static_cast<uint32_t>(w1) | static_cast<uint32_t>(w0) << 16 : static_cast<uint32_t>(w0) | static_cast<uint32_t>(w1) << 16;
}
void SetRegD(const DrvMessageBlock* m, uint32_t i, uint32_t v, bool exchanged)
{
    const auto lo = static_cast<uint16_t>(v), hi = static_cast<uint16_t>(v >> 16);
    SetW(m->registers, 2 * i, exchanged ? hi : lo);
    SetW(m->registers, 2 * i + 1, exchanged ? lo : hi);
}
uint32_t BufD(const uint8_t* b, uint32_t i) { return GetLe32(b + 4 * i); }
void SetBufD(uint8_t* b, uint32_t i, uint32_t v) { PutLe32(b + 4 * i, v); }

// Block flag 0x10 selects the exchanged word order for the 32-bit handlers; GetDRegs also weighs a
// second option.
bool Exchanged(const DrvMessageBlock* m) { return m->flags & 0x10; }

// Register byte j of a bit view aligned to bit 0: the run's bytes only, so the shift never reads
// past the registers the message was bound to.
uint8_t Aligned(const DrvMessageBlock* m, uint32_t j)
{
    // Example: bit_offset 3 and count 10 give 2 bytes. Byte 0 is (reg[0] | reg[1] << 8) >> 3,
    // while byte 1 is reg[1] >> 3, because reg[2] lies outside and reads as 0.
    const uint32_t bytes = (m->bit_offset + m->count + 7u) / 8u;
    const uint32_t lo = j < bytes ? m->registers[j] : 0;
    const uint32_t hi = j + 1 < bytes ? m->registers[j + 1] : 0;
    return static_cast<uint8_t>((lo | hi << 8) >> m->bit_offset);
}

// Bit k of the message. For IEC registers it is byte k, where nonzero means on. Otherwise it is
// bit (bit_offset + k) % 8 of byte (bit_offset + k) / 8.
bool RegBit(const DrvMessageBlock* m, uint32_t k, bool iec)
{
    if (iec)
        return m->registers[k] != 0;
    const uint32_t at = m->bit_offset + k;
    return (m->registers[at / 8] >> (at % 8)) & 1;
}
// Only the one bit changes; the other bits of its register byte keep their values.
void SetRegBit(const DrvMessageBlock* m, uint32_t k, bool on, bool iec)
{
    if (iec) {
        m->registers[k] = on ? 1 : 0;
        return;
    }
    const uint32_t at = m->bit_offset + k;
    uint8_t& b = m->registers[at / 8];
    b = on ? static_cast<uint8_t>(b | bit_mask[at % 8]) : static_cast<uint8_t>(b & ~bit_mask[at % 8]);
}
// Buffer bits start at byte 0 without the registers' bit_offset, so buffer bit k pairs with
// register bit k.
bool BufBit(const uint8_t* b, uint32_t k) { return b[k / 8] & bit_mask[k % 8]; }
void SetBufBit(uint8_t* b, uint32_t k, bool on)
{
    b[k / 8] = on ? static_cast<uint8_t>(b[k / 8] | bit_mask[k % 8]) : static_cast<uint8_t>(b[k / 8] & ~bit_mask[k % 8]);
}

// The run search shared by the compares: from the compare start, the first value for which
// differs(i) holds, copied by take(i), and the values after it while they differ (one value per
// run with block flag bit 0).
template <typename Differs, typename Take>
int FindRun(DrvMessageBlock* m, uint32_t n, Differs differs, Take take, uint8_t start_of(uint32_t))
{
    // The search resumes at compare_start, so successive calls walk through the message instead of
    // always reporting its first difference.
    uint32_t i = m->compare_start;
    while (i < n && !differs(i))
        ++i;
    // Nothing differs from there to the end, so the next search starts over at value 0.
    if (i >= n) {
        m->compare_start = 0;
        return 0;
    }
    // take copies the register value into the write buffer, so that value stops differing, and a
    // later search from the same start passes over it.
    take(i);
    m->compare_start = static_cast<uint8_t>(i);
    // Example: compare_start 2, values 3 and 4 differ, value 5 does not. Then run_start is 3,
    // run_length is 2, and both values are copied into the write buffer.
    m->run_start = start_of(i);
    uint32_t run = 1;
    // The run stops at the first equal value, at the end, or at 255 values, the most that
    // run_length holds.
    if (!(m->flags & 1))
        while (i + run < n && run < 255 && differs(i + run)) {
            take(i + run);
            ++run;
        }
    m->run_length = static_cast<uint8_t>(run);
    return 1;
}

uint8_t SameIndex(uint32_t i) { return static_cast<uint8_t>(i); }
uint8_t ByteIndex(uint32_t i) { return static_cast<uint8_t>(i / 8); }

}  // namespace

// ---- words ----

int PutRegs(DrvMessageBlock* m)
{
    // The words are copied as raw bytes, so the registers keep the read buffer's byte order;
    // GetRegs mirrors this.
    std::memcpy(m->registers, m->read_buffer, 2 * size_t {PMGR_WordCount(m)});
    return 0;
}

int GetRegs(DrvMessageBlock* m)
{
    std::memcpy(m->write_buffer, m->registers, 2 * size_t {PMGR_WordCount(m)});
    return 0;
}

int CovPutRegs(DrvMessageBlock* m)
{
    // A register still equal to its write-buffer word, the last value written, takes the newly
    // read value, and the write buffer follows so the two stay equal. A register changed locally
    // keeps its value, so CmpRegs can still find it.
    const uint32_t n = PMGR_WordCount(m);
    for (uint32_t i = 0; i < n; ++i)
        if (W(m->registers, i) == W(m->write_buffer, i)) {
            const uint16_t v = W(m->read_buffer, i);
            SetW(m->registers, i, v);
            SetW(m->write_buffer, i, v);
        }
    return 0;
}

int CmpRegs(DrvMessageBlock* m)
{
    return FindRun(
        m, m->count, [m](uint32_t i) { return W(m->registers, i) != W(m->write_buffer, i); },
        [m](uint32_t i) { SetW(m->write_buffer, i, W(m->registers, i)); }, SameIndex);
}

int CmpRegs_string(DrvMessageBlock* m)
{
    // Bytes per string: string i starts at byte kBytes * i in both the registers and the write
    // buffer.
    constexpr size_t kBytes = 2 * kPmgrStringWords;
    const int found = FindRun(
        m, m->count,
        [m](uint32_t i) { return std::memcmp(m->registers + kBytes * i, m->write_buffer + kBytes * i, kBytes) != 0; },
        [m](uint32_t i) { std::memcpy(m->write_buffer + kBytes * i, m->registers + kBytes * i, kBytes); }, SameIndex);
    // FindRun may have copied several differing strings into the write buffer, but only one is
    // reported.
    if (found)
        m->run_length = 1;  // one string per run
    return found;
}

// ---- 32-bit values ----

int PutDRegs(DrvMessageBlock* m)
{
    for (uint32_t i = 0; i < m->count; ++i)
        SetRegD(m, i, BufD(m->read_buffer, i), Exchanged(m));
    return 0;
}

int GetDRegs(DrvMessageBlock* m)
{
    // Exchanged when exactly one holds: block flag 0x10; block and definition flag 0x100 both.
    const bool option = (m->flags & 0x100) && (GetLe16(m->definition + drvdef::MD_FLAGS) & 0x100);
    const bool exchanged = Exchanged(m) != option;
    for (uint32_t i = 0; i < m->count; ++i)
        SetBufD(m->write_buffer, i, RegD(m, i, exchanged));
    return 0;
}

int CovPutDRegs(DrvMessageBlock* m)
{
    // Unlike GetDRegs, only block flag 0x10 picks the order here and in CmpDRegs.
    const bool x = Exchanged(m);
    for (uint32_t i = 0; i < m->count; ++i)
        if (RegD(m, i, x) == BufD(m->write_buffer, i)) {
            const uint32_t v = BufD(m->read_buffer, i);
            SetRegD(m, i, v, x);
            SetBufD(m->write_buffer, i, v);
        }
    return 0;
}

int CmpDRegs(DrvMessageBlock* m)
{
    const bool x = Exchanged(m);
    return FindRun(
        m, m->count, [m, x](uint32_t i) { return RegD(m, i, x) != BufD(m->write_buffer, i); },
        [m, x](uint32_t i) { SetBufD(m->write_buffer, i, RegD(m, i, x)); }, SameIndex);
}

// ---- bits ----

int PutBitPackedRegs(DrvMessageBlock* m)
{
    const uint32_t n = m->count;
    // IEC registers take one byte per bit straight from the packed read buffer.
    if (IecBits(m)) {
        ValtrixUnPackBitData(m->read_buffer, m->registers, n);
        return 0;
    }
    if (n == 0)
        return 0;
    const uint8_t* read = m->read_buffer;
    uint8_t* reg = m->registers;
    const uint32_t o = m->bit_offset;
    // The mask of register bits that the first read byte fills, shifted past bit_offset; bits
    // shifted above bit 7 are lost. Example: o = 3, n = 10 gives 0xFF << 3 = 0xF8 (five bits), and
    // r = 10 + 3 - 8 = 5 bits are left for reg[1].
    const uint8_t first = static_cast<uint8_t>((n < 8 ? len_mask[n] : 0xFF) << o);
    reg[0] = static_cast<uint8_t>((reg[0] & ~first) | (first & (read[0] << o)));
    uint32_t r = n < 8 ? n - std::min(8 - o, n) : n + o - 8;
    uint32_t k = 0;
    // Each whole register byte after the first joins two read bytes, shifts them by o and keeps
    // the upper 8 bits.
    if (r >= 8) {
        k = r / 8;
        for (uint32_t j = 0; j < k; ++j)
            reg[j + 1] = static_cast<uint8_t>(((read[j] | read[j + 1] << 8) << o) >> 8);
        r %= 8;
    }
    // The last partial byte is merged under len_mask[r], so register bits past the run keep their
    // values. In the example, ((read[0] | read[1] << 8) << 3) >> 8 fills the r = 5 bits of reg[1].
    if (r > 0) {
        const uint8_t mask = len_mask[r];
        const uint8_t v = static_cast<uint8_t>(((read[k] | read[k + 1] << 8) << o) >> 8);
        reg[k + 1] = static_cast<uint8_t>((reg[k + 1] & ~mask) | (mask & v));
    }
    return 0;
}

int GetBitPackedRegs(DrvMessageBlock* m)
{
    const uint32_t n = m->count;
    if (IecBits(m)) {
        // IEC BOOLs are packed 16 at a time into 2 write-buffer bytes. Example: count 20 packs
        // BOOLs 0 to 15 into bytes 0 and 1, then the last 4 into bytes 2 and 3.
        for (uint32_t g = 0; 16 * g < n; ++g)
            ValtrixPackBitData(m->registers + 16 * g, m->write_buffer + 2 * g, std::min<uint32_t>(n - 16 * g, 16));
        return 0;
    }
    for (uint32_t j = 0; j < (n + 7) / 8; ++j)
        m->write_buffer[j] = Aligned(m, j);
    return 0;
}

int CovPutBitPackedRegs(DrvMessageBlock* m)
{
    // The CovPutRegs rule, applied bit by bit.
    const bool iec = IecBits(m);
    for (uint32_t k = 0; k < m->count; ++k)
        if (RegBit(m, k, iec) == BufBit(m->write_buffer, k)) {
            const bool v = BufBit(m->read_buffer, k);
            SetRegBit(m, k, v, iec);
            SetBufBit(m->write_buffer, k, v);
        }
    return 0;
}

int CmpBitPackedRegs(DrvMessageBlock* m)
{
    const uint32_t n = m->count;
    uint8_t aligned[33] = {};
    const uint8_t* view = aligned;
    // While the IEC runtime's variables are not enumerated, ValtrixPackBitData writes nothing, so
    // the cleared view reads every bit as 0.
    if (IecBits(m)) {
        std::memset(g_iec_view, 0, sizeof g_iec_view);
        ValtrixPackBitData(m->registers, g_iec_view, n);
        view = g_iec_view;
    } else {
        for (uint32_t j = 0; j < (n + 7) / 8; ++j)
            aligned[j] = Aligned(m, j);
    }
    return FindRun(
        m, n, [m, view](uint32_t i) { return BufBit(view, i) != BufBit(m->write_buffer, i); },
        [m, view](uint32_t i) { SetBufBit(m->write_buffer, i, BufBit(view, i)); }, ByteIndex);
}

uint8_t* ShiftBitData(const uint8_t* data, uint8_t shift, uint8_t bits)
{
    // Each output byte joins data[j] and data[j + 1], so data is read one byte past the bytes the
    // bit count covers. Only shift & 7 is used.
    for (uint32_t j = 0; j < (bits + 7u) / 8u; ++j)
        writeShift[j] = static_cast<uint8_t>((data[j] | data[j + 1] << 8) >> (shift & 7));
    return writeShift;
}

void ValtrixPackBitData(const uint8_t* bools, uint8_t* bits, uint32_t n)
{
    // Nothing is written until the IEC runtime exists and its variables are enumerated;
    // ValtrixUnPackBitData has the same guard.
    if (!(ValtrixRuntime && valtrix_variables_enumerateded))
        return;
    // Whole bytes, the last one too: its bits beyond n are 0.
    for (uint32_t j = 0; j < (n + 7) / 8; ++j) {
        uint8_t b = 0;
        // BOOL 8j + k sets bit_mask[k] in byte j. Example: n = 10 fills byte 0 from BOOLs 0 to 7
        // and byte 1 from BOOLs 8 and 9.
        for (uint32_t k = 0; k < 8 && 8 * j + k < n; ++k)
            if (bools[8 * j + k])
                b = static_cast<uint8_t>(b | bit_mask[k]);
        bits[j] = b;
    }
}

void ValtrixUnPackBitData(const uint8_t* bits, uint8_t* bools, uint32_t n)
{
    if (!(ValtrixRuntime && valtrix_variables_enumerateded))
        return;
    // Each BOOL byte becomes exactly 0 or 1.
    for (uint32_t k = 0; k < n; ++k)
        bools[k] = BufBit(bits, k) ? 1 : 0;
}
