/*
 * Checks the PLC register image against a layout written out here by hand. It covers the region
 * table, how bit and word references map to bytes and bits, the bounds every access must keep, the
 * per-row write rules of the system registers with their side routines, and what the clearing and
 * power-up routines leave in each byte. Every test works directly on the global image plc_reg: it
 * fills it with a pattern, takes a Snapshot, edits the expected copy by hand and compares the
 * whole image with ImageIs, so a stray write anywhere shows up. kRegions, SrByte and SrRef give
 * the expected offsets without going through the code under test.
 */
#include "core/plc_regs.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/rtc.h"
#include "core/system.h"
#include "drivers/network.h"
#include "test_root.h"

namespace {

// Total bytes of plc_reg. The regions end at byte 109056, where ESR's last word ends, and the 120
// bytes after that are internal; PlcRegInit(1) writes eight of them at 109168.
constexpr uint32_t kImageSize = 109176;

// One region as documented. first is its first reference number, count its elements (bits or
// 16-bit words) and bit says which of the two; offset is its first byte in plc_reg. A word region
// spends 16 references per word, one per bit.
struct Region {
    const char* name;
    uint32_t first;
    uint32_t count;
    bool bit;
    uint32_t offset;
};

// The documented layout, written out independently of the code's table so that a slip in
// either one shows up as a mismatch.
constexpr Region kRegions[] = {
    {"IG", 0x400, 256, true, 0},          {"QG", 0x500, 256, true, 32},
    {"S", 0x600, 256, true, 64},          {"K", 0x700, 256, true, 96},
    {"AIG", 0x800, 32, false, 128},       {"AQG", 0xA00, 32, false, 192},
    {"SR", 0xC00, 192, false, 256},       {"F", 0x1800, 128, false, 640},
    {"I", 0x2000, 2048, true, 896},       {"Q", 0x2800, 2048, true, 1152},
    {"T", 0x3000, 2048, true, 1408},      {"M", 0x3800, 2048, true, 1664},
    {"AI", 0x4000, 512, false, 1920},     {"AQ", 0x6000, 512, false, 2944},
    {"R", 0x8000, 50240, false, 3968},    {"ET", 0x10008000, 16384, true, 104448},
    {"EM", 0x1001C000, 16384, true, 106496}, {"ESR", 0x10030000, 256, false, 108544},
};

// Size of a region in the image: eight elements per byte for a bit region, two bytes per word
// otherwise. For example R is 50240 * 2 = 100480 bytes, so 3968 + 100480 = 104448 is where ET
// starts.
uint32_t Bytes(const Region& r) { return r.bit ? r.count / 8 : r.count * 2; }

// Looks a region up by name. An unknown name records a non-fatal failure and returns the first
// region, so the caller still runs on.
const Region& Find(std::string_view name)
{
    for (const Region& r : kRegions)
        if (name == r.name)
            return r;
    ADD_FAILURE() << "no region " << name;
    return kRegions[0];
}

// SR1..SR192 in region SR, SR193.. are the ESR words.
constexpr uint32_t SrByte(uint32_t n) { return n <= 192 ? 256 + (n - 1) * 2 : 108544 + (n - 193) * 2; }
// First reference of SRn, used here for SR1..SR192: each register spans 16 bit references from
// 0xC00, so SR192 is 0xC00 + 191 * 16 = 0x17F0.
constexpr uint32_t SrRef(uint32_t n) { return 0xC00 + (n - 1) * 16; }

using Image = std::vector<uint8_t>;

// Whole-image copy and restore. Expected images are built from a Snapshot, so the bytes a test
// does not mean to change are compared too.
Image Snapshot() { return Image(plc_reg, plc_reg + kImageSize); }
void Restore(const Image& img) { std::memcpy(plc_reg, img.data(), kImageSize); }

// Sets every byte of the image, so no expectation depends on what an earlier test left there.
void Fill(uint8_t v) { std::memset(plc_reg, v, kImageSize); }
void Zero(Image& img, uint32_t off, uint32_t len) { std::memset(img.data() + off, 0, len); }
void Zero(Image& img, std::string_view region) { Zero(img, Find(region).offset, Bytes(Find(region))); }
// Stores a word little-endian, as the image holds it: 0x1234 becomes 0x34 at off and 0x12 at off +
// 1.
void PutWord(Image& img, uint32_t off, uint16_t v)
{
    img[off] = static_cast<uint8_t>(v);
    img[off + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t WordAt(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Writes the low n bytes of v little-endian. The tests use it to lay out a value as the source
// bytes a write receives.
void PutLe(uint8_t* p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Names an image byte for failure messages by the region that holds it and the byte's position
// inside that region. Bytes past the last region are called internal.
std::string Where(uint32_t off)
{
    for (const Region& r : kRegions)
        if (off >= r.offset && off < r.offset + Bytes(r))
            return std::string(r.name) + " byte " + std::to_string(off - r.offset);
    return "internal byte " + std::to_string(off);
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [first, end) byte ranges

// Compares the whole image with the expected one, naming the first few differences.
testing::AssertionResult ImageIs(const Image& want, const Ranges& ignore = {})
{
    // The usual answer at the cost of one block compare: the byte walk below is for naming
    // differences, and costs a thousand times more under the sanitizers.
    if (ignore.empty() && std::memcmp(plc_reg, want.data(), kImageSize) == 0)
        return testing::AssertionSuccess();
    std::string diffs;
    int n = 0;
    // The slow path counts every differing byte outside the ignored [first, end) ranges but
    // describes only the first eight, so a broad mismatch stays readable.
    for (uint32_t i = 0; i < kImageSize; ++i) {
        bool skip = false;
        for (auto [a, b] : ignore)
            skip |= i >= a && i < b;
        if (skip || plc_reg[i] == want[i])
            continue;
        if (n++ < 8) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "\n  offset %u (%s): got 0x%02X want 0x%02X", i, Where(i).c_str(),
                          plc_reg[i], want[i]);
            diffs += buf;
        }
    }
    // With ignore ranges the fast path is skipped, and differences that all fall inside those
    // ranges still count as a match.
    if (n == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << n << " bytes differ:" << diffs;
}

// Shared by every test group below. A new ScratchRoot is emplaced in SetUp for each test.
class PlcRegFixture : public testing::Test {
protected:
    void SetUp() override { root_.emplace(); }
    std::optional<ScratchRoot> root_;
};

using PlcRegMap = PlcRegFixture;
using PlcRegAccess = PlcRegFixture;
using PlcRegSr = PlcRegFixture;
using PlcRegUtil = PlcRegFixture;
using PlcRegClearing = PlcRegFixture;
using PlcRegPowerUp = PlcRegFixture;

// ---- region map ----

TEST_F(PlcRegMap, RegionTableAsDocumented)
{
    // Checks the code's table entry by entry against kRegions: the same count as REG_TYPES, each
    // entry's type equal to its index, and the same name in both plc_regions and RegTypeNames.
    ASSERT_EQ(std::size(kRegions), static_cast<size_t>(REG_TYPES));
    for (size_t t = 0; t < std::size(kRegions); ++t) {
        const Region& want = kRegions[t];
        const PlcRegRegion& got = plc_regions[t];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.type, static_cast<PlcRegType>(t));
        EXPECT_STREQ(got.name, want.name);
        EXPECT_STREQ(RegTypeNames[t], want.name);
        EXPECT_EQ(got.first, want.first);
        EXPECT_EQ(got.count, want.count);
        // The table's unit is references per element: 1 for a bit region, 16 for a word region.
        EXPECT_EQ(got.unit, want.bit ? 1 : 16);
        EXPECT_EQ(got.offset, want.offset);
    }
    // Snapshot, Restore and ImageIs all copy kImageSize bytes, so the array must be exactly that
    // size.
    EXPECT_EQ(sizeof plc_reg, kImageSize);
}

// The first and last element of every region, and the top bit of a word region's last word,
// must land on the documented byte and bit.
TEST_F(PlcRegMap, FirstAndLastReferenceOfEveryRegion)
{
    // Builds reference, byte and bit probes for each region, then checks the pointer, a bit read,
    // a word read and a write at each probe.
    for (const Region& r : kRegions) {
        struct Probe {
            uint32_t ref, byte, bit;
        };
        std::vector<Probe> probes;
        // In a bit region the first reference is bit 0 of the first byte, and the last one (first
        // + count - 1) is bit 7 of the last byte.
        if (r.bit) {
            probes.push_back({r.first, r.offset, 0});
            probes.push_back({r.first + r.count - 1, r.offset + Bytes(r) - 1, 7});
        } else {
            // In a word region the last word starts at reference first + (count - 1) * 16. For AIG
            // that is 0x800 + 31 * 16 = 0x9F0, whose low byte is 128 + 64 - 2 = 190; 0x9FF is then
            // bit 7 of byte 191.
            uint32_t last = r.first + (r.count - 1) * 16;
            probes.push_back({r.first, r.offset, 0});
            probes.push_back({last, r.offset + Bytes(r) - 2, 0});
            probes.push_back({last + 15, r.offset + Bytes(r) - 1, 7});  // bit 16 of the last word
        }
        for (const Probe& p : probes) {
            SCOPED_TRACE(testing::Message() << r.name << " ref 0x" << std::hex << p.ref);
            Fill(0);
            // A one-bit pointer points at the byte that holds the bit.
            EXPECT_EQ(PlcReg_Ptr(p.ref, 1), plc_reg + p.byte);

            plc_reg[p.byte] = static_cast<uint8_t>(1u << p.bit);
            // got[1] is preset to 0xEE to show that a bit read stores exactly one byte.
            uint8_t got[2] = {0xEE, 0xEE};
            ASSERT_EQ(PlcReg_Get(got, p.ref, 1), 1);
            EXPECT_EQ(got[0], 1);
            EXPECT_EQ(got[1], 0xEE) << "a bit read stores one byte";
            // The neighbouring bit in the same byte is clear.
            uint32_t other = p.bit == 0 ? p.ref + 1 : p.ref - 1;
            ASSERT_EQ(PlcReg_Get(got, other, 1), 1);
            EXPECT_EQ(got[0], 0);

            // At a word's first reference a 16-bit read returns the two bytes little-endian, so
            // 0xEF then 0xBE read as 0xBEEF.
            if (!r.bit && p.bit == 0) {
                plc_reg[p.byte] = 0xEF;
                plc_reg[p.byte + 1] = 0xBE;
                uint16_t w = 0;
                ASSERT_EQ(PlcReg_Get(&w, p.ref, 16), 1);
                EXPECT_EQ(w, 0xBEEF);
            }
            // The SR rows have their own write rules; every other region is written plainly.
            if (std::string_view(r.name) == "SR")
                continue;
            Fill(0);
            Image want = Snapshot();
            // A bit write is used for bit regions and for a word's top bit. The source byte 2 has
            // bit 0 clear, so a set bit shows that any non-zero source sets it.
            if (r.bit || p.bit == 7) {
                uint8_t two = 2;
                ASSERT_EQ(PlcReg_Set(p.ref, &two, 1), 1);
                want[p.byte] = static_cast<uint8_t>(1u << p.bit);
            } else {
                // At a word's first reference a 16-bit write copies the two source bytes in order,
                // leaving 0x1234 in the image.
                const uint8_t v[2] = {0x34, 0x12};
                ASSERT_EQ(PlcReg_Set(p.ref, v, 16), 1);
                PutWord(want, p.byte, 0x1234);
            }
            EXPECT_TRUE(ImageIs(want));
        }
    }
}

TEST_F(PlcRegMap, SystemRegisterNumbering)
{
    // SR_Ref agrees with SrRef: 16 references per register from 0xC00, e.g. SR44 is 0xC00 + 43 *
    // 16 = 0xEB0.
    EXPECT_EQ(SR_Ref(1), 0xC00u);
    EXPECT_EQ(SR_Ref(9), 0xC80u);
    EXPECT_EQ(SR_Ref(44), 0xEB0u);
    EXPECT_EQ(SR_Ref(47), 0xEE0u);
    EXPECT_EQ(SR_Ref(192), 0x17F0u);
    // SR and SR_Put reach past SR192 into ESR: SR193 is the first ESR word, at byte 108544, and
    // SR448 is the last, at 109054.
    for (uint32_t n : {1u, 5u, 192u, 193u, 222u, 448u}) {
        SCOPED_TRACE(n);
        Fill(0);
        plc_reg[SrByte(n)] = 0x78;
        plc_reg[SrByte(n) + 1] = 0x56;
        EXPECT_EQ(SR(n), 0x5678);
        SR_Put(n, 0x1234);
        EXPECT_EQ(WordAt(plc_reg + SrByte(n)), 0x1234);
    }
}

// ---- access routines ----

TEST_F(PlcRegAccess, InvalidReferencesReadAndWriteNothing)
{
    // Each pair brackets a gap in the reference space. The ordinary area ends at 0x8000 + 50240 *
    // 16 = 0xCC400; ET covers 0x10008000..0x1000BFFF, EM 0x1001C000..0x1001FFFF and ESR
    // 0x10030000..0x10030FFF.
    const uint32_t refs[] = {
        0,          0x3FF,      // below the ordinary area
        0xCC400,    0x10007FFF,  // between the ordinary area and ET
        0x1000C000, 0x1001BFFF,  // between ET and EM
        0x10020000, 0x1002FFFF,  // between EM and ESR
        0x10031000, 0x10031010, 0x20000000,
        0xC0000000, 0xFFFFFFFF,  // token shapes without an IEC application
    };
    // With every byte at 0x5A, any write would show. Every width must be refused: return 0, no
    // pointer, dst left at 0xEE and the image unchanged.
    Fill(0x5A);
    const Image before = Snapshot();
    for (uint32_t ref : refs)
        for (uint32_t bits : {1u, 8u, 16u, 32u}) {
            SCOPED_TRACE(testing::Message() << "ref 0x" << std::hex << ref << std::dec << " bits " << bits);
            EXPECT_EQ(PlcReg_Ptr(ref, bits), nullptr);
            uint8_t dst[4] = {0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_EQ(PlcReg_Get(dst, ref, bits), 0);
            EXPECT_EQ(dst[0], 0xEE);
            const uint8_t src[4] = {1, 2, 3, 4};
            EXPECT_EQ(PlcReg_Set(ref, src, bits), 0);
            EXPECT_TRUE(ImageIs(before));
        }
}

// No reference plus width may reach outside the image, nor outside its own window for ET, EM
// and ESR; an ordinary-area access may run on into the following bytes of the image.
TEST_F(PlcRegAccess, CopiesStayInsideImageAndWindow)
{
    // valid says whether the access is allowed; when it is, byte is the image offset the access
    // starts at.
    struct Case {
        const char* what;
        uint32_t ref;
        uint32_t bits;
        bool valid;
        uint32_t byte;
    };
    // The offsets follow from the layout. The last ESR word 0x10030FF0 is ESR256 at 108544 + 510 =
    // 109054, and 32 bits from there would reach 109058, past ESR's end at 109056 though still
    // inside the image. The last R word starts at 104446, and 8 * (109176 - 104446) bits take it
    // exactly to the end of the image.
    const Case cases[] = {
        {"last ESR word", 0x10030FF0, 16, true, 109054},
        {"last ESR word, 32 bits would pass the window", 0x10030FF0, 32, false, 0},
        {"last ESR bit", 0x10030FFF, 1, true, 109055},
        {"last ESR byte", 0x10030FF8, 8, true, 109055},
        {"last ESR byte, 16 bits", 0x10030FF8, 16, false, 0},
        {"whole ESR", 0x10030000, 4096, true, 108544},
        {"whole ESR and a byte", 0x10030000, 4104, false, 0},
        {"last ET word", 0x1000BFF0, 16, true, 106494},
        {"last ET word, 32 bits", 0x1000BFF0, 32, false, 0},
        {"first EM word, 32 bits", 0x1001C000, 32, true, 106496},
        {"last EM word", 0x1001FFF0, 16, true, 108542},
        {"last EM word, 32 bits", 0x1001FFF0, 32, false, 0},
        {"last R word, 32 bits into ET bytes", 0xCC3F0, 32, true, 104446},
        {"last ordinary bit", 0xCC3FF, 1, true, 104447},
        {"last R word up to the image end", 0xCC3F0, 8 * (kImageSize - 104446), true, 104446},
        {"last R word past the image end", 0xCC3F0, 8 * (kImageSize - 104446 + 1), false, 0},
        {"whole image", 0x400, 8 * kImageSize, true, 0},
        {"whole image and a byte", 0x400, 8 * (kImageSize + 1), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The pattern i * 7 + 1 gives neighbouring bytes different values, so a copy from a wrong
        // offset cannot match by chance.
        for (uint32_t i = 0; i < kImageSize; ++i)
            plc_reg[i] = static_cast<uint8_t>(i * 7 + 1);
        const Image before = Snapshot();
        // n is the bytes the access covers; a one-bit access covers one byte. dst and src get four
        // spare bytes, so a copy that runs past n shows in dst[n].
        const uint32_t n = c.bits == 1 ? 1 : c.bits / 8;
        std::vector<uint8_t> dst(n + 4, 0xEE);
        std::vector<uint8_t> src(n + 4);
        for (uint32_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<uint8_t>(0xC3 ^ i);

        if (!c.valid) {
            EXPECT_EQ(PlcReg_Ptr(c.ref, c.bits), nullptr);
            EXPECT_EQ(PlcReg_Get(dst.data(), c.ref, c.bits), 0);
            EXPECT_EQ(dst[0], 0xEE);
            EXPECT_EQ(PlcReg_Set(c.ref, src.data(), c.bits), 0);
            EXPECT_TRUE(ImageIs(before));
            continue;
        }
        EXPECT_EQ(PlcReg_Ptr(c.ref, c.bits), plc_reg + c.byte);
        ASSERT_EQ(PlcReg_Get(dst.data(), c.ref, c.bits), 1);
        Image want = before;
        if (c.bits == 1) {
            // Every region in kRegions starts at a multiple of 8, so the bit within its byte is
            // ref % 8; for example 0x10030FFF is bit 7.
            const uint8_t mask = static_cast<uint8_t>(1u << (c.ref % 8));
            EXPECT_EQ(dst[0], (before[c.byte] & mask) ? 1 : 0);
            ASSERT_EQ(PlcReg_Set(c.ref, src.data(), 1), 1);  // src[0] is non-zero
            want[c.byte] |= mask;
        } else {
            // A wider access copies exactly n bytes in image order, and dst[n] keeping 0xEE shows
            // that it stops there.
            EXPECT_EQ(0, std::memcmp(dst.data(), before.data() + c.byte, n));
            EXPECT_EQ(dst[n], 0xEE);
            ASSERT_EQ(PlcReg_Set(c.ref, src.data(), c.bits), 1);
            std::memcpy(want.data() + c.byte, src.data(), n);
        }
        EXPECT_TRUE(ImageIs(want));
    }
}

TEST_F(PlcRegAccess, WidthsNotMultipleOf8CopyWholeBytesOnly)
{
    // R1 is the first word of R, at byte 3968; its eight bytes are reset to 0x10..0x17 in every
    // round.
    const uint32_t ref = 0x8000;  // R1
    const uint32_t byte = 3968;
    // A width copies bits / 8 whole bytes and drops the remainder. So 7 bits copies nothing yet
    // still returns 1, and 31 bits copies 3 bytes.
    const struct {
        uint32_t bits, bytes;
    } cases[] = {{7, 0}, {8, 1}, {12, 1}, {20, 2}, {31, 3}, {33, 4}};
    for (auto c : cases) {
        SCOPED_TRACE(c.bits);
        for (uint32_t i = 0; i < 8; ++i)
            plc_reg[byte + i] = static_cast<uint8_t>(0x10 + i);
        uint8_t dst[8];
        std::memset(dst, 0xEE, sizeof dst);
        ASSERT_EQ(PlcReg_Get(dst, ref, c.bits), 1);
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(dst[i], i < c.bytes ? 0x10 + i : 0xEE) << "dst byte " << i;

        const Image before = Snapshot();
        const uint8_t src[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
        // The write copies the same number of whole bytes from src and leaves the next image byte
        // alone.
        ASSERT_EQ(PlcReg_Set(ref, src, c.bits), 1);
        Image want = before;
        std::memcpy(want.data() + byte, src, c.bytes);
        EXPECT_TRUE(ImageIs(want));
    }
}

// A bit write sets the bit for any non-zero byte and clears it for zero, leaving the other
// bits of its byte alone; a bit read stores exactly one byte, 0 or 1.
TEST_F(PlcRegAccess, SingleBitWriteAndRead)
{
    // Each target's byte and mask follow from the layout. R2 starts at 0x8010, so 0x8019 is its
    // tenth bit, which is bit 1 of byte 3968 + 2 + 1 = 3971. ESR1's reference 0x10030003 is bit 3
    // of byte 108544, mask 0x08.
    const struct {
        const char* what;
        uint32_t ref;
        uint32_t byte;
        uint8_t mask;
    } targets[] = {
        {"M5", 0x3804, 1664, 0x10},
        {"K256", 0x7FF, 127, 0x80},
        {"R2 bit 10", 0x8019, 3971, 0x02},
        {"ET9", 0x10008008, 104449, 0x01},
        {"EM16384", 0x1001FFFF, 108543, 0x80},
        {"ESR1 bit 4", 0x10030003, 108544, 0x08},
    };
    const struct {
        uint8_t src;
        bool set;
    } values[] = {{2, true}, {1, true}, {0x80, true}, {0xFF, true}, {0, false}};
    // The start bytes 0x00, 0xFF and 0x5A cover a bit already clear, a bit already set, and mixed
    // neighbours. The source values cover bit 0 set, bit 0 clear and the top bit alone.
    for (const auto& t : targets)
        for (uint8_t start : {uint8_t {0x00}, uint8_t {0xFF}, uint8_t {0x5A}})
            for (auto v : values) {
                SCOPED_TRACE(testing::Message() << t.what << " start 0x" << std::hex << int(start) << " src "
                                                << int(v.src));
                Fill(0);
                plc_reg[t.byte] = start;
                Image want = Snapshot();
                // Expected byte: the target bit set or cleared, and its seven neighbours as they
                // started.
                want[t.byte] = v.set ? (start | t.mask) : (start & ~t.mask);
                ASSERT_EQ(PlcReg_Set(t.ref, &v.src, 1), 1);
                EXPECT_TRUE(ImageIs(want));
                uint8_t got[2] = {0xEE, 0xEE};
                ASSERT_EQ(PlcReg_Get(got, t.ref, 1), 1);
                EXPECT_EQ(got[0], v.set ? 1 : 0);
                EXPECT_EQ(got[1], 0xEE);
            }
}

// ---- system-register write rules ----

struct SrRow {
    // SR number, 1 to 192.
    uint32_t sr;
    // Widest write the row accepts, in bits. 0 means the row takes no writes at all, though its
    // bounds are still handed to VmDbWordSR_MinMax.
    uint8_t width;
    // Accepted value range. min 1 with max 0, an empty range, marks a read-only row.
    uint32_t min, max;
};

// The documented rules of all 192 rows.
std::vector<SrRow> DocumentedRows()
{
    // Rows with their own bounds come first. Read-only and width-0 rows are appended below span by
    // span, so the list is not in SR order.
    std::vector<SrRow> rows = {
        {1, 16, 0, 0},        {2, 16, 0, 0},         {3, 16, 0, 28},          {5, 16, 0, 4},
        {9, 16, 0, 65535},    {10, 16, 0, 65535},    {29, 16, 1, 253},        {30, 16, 0, 4},
        {32, 16, 1, 40},      {33, 16, 0, 1},        {34, 16, 0, 1},          {44, 96, 0, 59},
        {45, 0, 0, 59},       {46, 0, 0, 23},        {47, 48, 1, 31},         {48, 0, 1, 12},
        {49, 0, 1900, 1999},  {50, 0, 1, 7},         {57, 16, 0, 255},        {58, 16, 0, 65535},
        {62, 16, 0, 65535},   {63, 16, 0, 0},        {151, 16, 0, 65535},     {152, 16, 0, 4},
        {153, 16, 0, 15},     {154, 16, 0, 65535},   {155, 16, 135, 1500},    {156, 16, 0, 65535},
        {157, 32, 0, 0xFFFFFFFF}, {159, 32, 0, 0xFFFFFFFF}, {161, 32, 0, 0xFFFFFFFF}, {163, 16, 0, 65535},
        {164, 16, 0, 65535},  {165, 16, 0, 65535},   {166, 16, 0, 65535},     {167, 16, 2, 50},
        {168, 16, 0, 65535},  {169, 16, 0, 65535},   {170, 16, 0, 65535},     {171, 16, 0, 480},
        {172, 16, 0, 800},    {173, 16, 0, 1},       {174, 16, 0, 65535},     {175, 16, 0, 65535},
        {176, 32, 0, 0xFFFFFFFF}, {178, 32, 0, 0xFFFFFFFF}, {180, 16, 0, 2},  {181, 32, 0, 0xFFFFFFFF},
        {182, 16, 0, 65535},  {183, 16, 0, 1},       {184, 16, 0, 1},         {185, 16, 0, 1},
        {186, 16, 5, 1200},   {188, 16, 0, 1000},    {189, 16, 0, 1000},      {191, 16, 0, 1000},
        {192, 16, 0, 1000},
    };
    // Appends every SR in each inclusive span as a read-only row of the given width.
    auto ro = [&rows](std::initializer_list<std::pair<uint32_t, uint32_t>> spans, uint8_t width) {
        for (auto [a, b] : spans)
            for (uint32_t n = a; n <= b; ++n)
                rows.push_back({n, width, 1, 0});
    };
    ro({{4, 4}, {6, 8}, {23, 28}, {31, 31}, {37, 43}, {51, 52}, {55, 56}, {59, 60}, {64, 65}, {72, 77},
        {84, 89}, {96, 101}, {108, 112}, {125, 130}, {136, 138}, {141, 141}, {147, 148}, {187, 187}, {190, 190}},
       16);
    ro({{11, 11}, {13, 13}, {15, 15}, {17, 17}, {19, 19}, {21, 21}, {35, 35}, {53, 53}, {113, 113},
        {115, 115}, {117, 117}, {119, 119}, {121, 121}, {123, 123}, {139, 139}, {143, 143}, {145, 145},
        {149, 149}},
       32);
    // Rows of width 80 and 96 are read-only as well. Their width only sets the size of the refused
    // writes tried in EveryRowEnforcesItsWidthAndBounds.
    ro({{131, 131}}, 80);
    ro({{66, 66}, {78, 78}, {90, 90}, {102, 102}}, 96);
    // Width-0 rows. They include the upper words of 32-bit rows, e.g. SR158 above SR157.
    ro({{12, 12}, {14, 14}, {16, 16}, {18, 18}, {20, 20}, {22, 22}, {36, 36}, {54, 54}, {61, 61}, {67, 71},
        {79, 83}, {91, 95}, {103, 107}, {114, 114}, {116, 116}, {118, 118}, {120, 120}, {122, 122},
        {124, 124}, {132, 135}, {140, 140}, {142, 142}, {144, 144}, {146, 146}, {150, 150}, {158, 158},
        {160, 160}, {162, 162}, {177, 177}, {179, 179}},
       0);
    return rows;
}

TEST_F(PlcRegSr, DocumentedRowsCoverEveryRegisterOnce)
{
    // Indexed by SR number with index 0 unused; each of 1..192 must appear exactly once across
    // both lists.
    std::vector<int> seen(193, 0);
    for (const SrRow& r : DocumentedRows())
        ++seen[r.sr];
    for (uint32_t n = 1; n <= 192; ++n)
        EXPECT_EQ(seen[n], 1) << "SR" << n;
}

// Every row by behaviour: the bounds at the row's width are accepted, one past them refused,
// a wider write refused; read-only and width-0 rows refuse everything. Refused writes leave the
// image untouched, accepted ones write exactly the width. Rows whose writes have effects beyond
// the register (mode, node id, baud, port, clock) and SR9 are covered on their own.
TEST_F(PlcRegSr, EveryRowEnforcesItsWidthAndBounds)
{
    // SR1..SR192 occupy bytes 256..639 and are set to 0xA5. A refused write that still touches a
    // byte, or an accepted one that writes too much, then differs from base.
    for (uint32_t i = 256; i < 640; ++i)
        plc_reg[i] = 0xA5;
    const Image base = Snapshot();
    // Writes value little-endian at the row's reference with the given width and checks the
    // return. When the write is accepted, exactly bits / 8 source bytes must land at the
    // register's byte.
    auto expect_write = [&](uint32_t sr, uint32_t bits, uint64_t value, int ret) {
        SCOPED_TRACE(testing::Message() << "SR" << sr << " bits " << bits << " value " << value);
        Restore(base);
        uint8_t src[16] = {};
        PutLe(src, value, 8);
        EXPECT_EQ(PlcReg_Set(SrRef(sr), src, bits), ret);
        Image want = base;
        if (ret == 1)
            std::memcpy(want.data() + SrByte(sr), src, bits / 8);
        EXPECT_TRUE(ImageIs(want));
    };
    for (const SrRow& r : DocumentedRows()) {
        // Rows with side effects, and SR9, are skipped here and tested on their own below.
        switch (r.sr) {
        case 5: case 9: case 29: case 30: case 34: case 44: case 47:
            continue;
        }
        if (r.width == 0) {
            expect_write(r.sr, 16, r.min, 0);
            expect_write(r.sr, 8, r.min, 0);
            expect_write(r.sr, 1, 0, 0);
            continue;
        }
        // A read-only row must refuse 0, 1 and 2 at its own width and 0 at 16 bits.
        if (r.min == 1 && r.max == 0) {
            for (uint64_t v : {0u, 1u, 2u})
                expect_write(r.sr, r.width, v, 0);
            expect_write(r.sr, 16, 0, 0);
            continue;
        }
        // Out-of-range values are tried only where they exist at that width: a 32-bit row with max
        // 0xFFFFFFFF has no max + 1, and a row with min 0 has no min - 1. For example, SR155
        // (135..1500) must refuse 134 and 1501.
        const uint64_t top = r.width == 32 ? 0xFFFFFFFFull : 0xFFFFull;
        expect_write(r.sr, r.width, r.min, 1);
        expect_write(r.sr, r.width, r.max, 1);
        if (r.min > 0)
            expect_write(r.sr, r.width, r.min - 1, 0);
        if (r.max < top)
            expect_write(r.sr, r.width, r.max + 1, 0);
        // Writes 8 and 16 bits wider than the row are refused even when the value is in range.
        expect_write(r.sr, r.width + 8, r.min, 0);
        expect_write(r.sr, r.width + 16, r.min, 0);
    }
}

// Row rules that a plain bounds sweep does not reach: how the value is formed from a narrow or
// a bit write, the rows whose action stores a whole word, SR9's unchecked first bit, and where
// the checked range ends.
TEST_F(PlcRegSr, SpecialWriteRules)
{
    // Every SR and ESR word starts at 0xFF00. A write of only the low byte then shows as 0xFFxx,
    // and a whole-word store as 0x00xx.
    constexpr uint16_t kPreset = 0xFF00;
    struct Change {
        uint32_t byte;
        uint16_t word;
    };
    struct Case {
        const char* what;
        uint32_t ref;
        uint32_t bits;
        uint64_t value;  // source bytes, little-endian
        int ret;
        std::vector<Change> after;  // words that change; all else stays
    };
    // SR3 at 8 bits with source 0x0105 sees only 0x05, which is within 0..28, and writes one byte,
    // giving 0xFF05; at 16 bits the same source is 261 and is refused. A bit write at ref + k
    // addresses bit k of the word, and the source byte, not the bit, is compared with the row, so
    // SR33 refuses 2. For SR165 bit 4, the word store makes 0x0001 and the plain bit write then
    // adds 0x0008, giving 0x0009.
    const Case cases[] = {
        // The value is the number in the first (bits + 7) / 8 source bytes.
        {"SR3 8-bit reads one source byte", SrRef(3), 8, 0x0105, 1, {{SrByte(3), 0xFF05}}},
        {"SR3 16-bit 0x0105 above 28", SrRef(3), 16, 0x0105, 0, {}},
        {"SR57 8-bit of 0x0101 is 1", SrRef(57), 8, 0x0101, 1, {{SrByte(57), 0xFF01}}},
        {"SR57 16-bit 0x0101 above 255", SrRef(57), 16, 0x0101, 0, {}},
        // Bit writes inside an SR use that SR's row, with the source byte as the value.
        {"SR1 bit 9 cleared by 0", SrRef(1) + 8, 1, 0, 1, {{SrByte(1), 0xFE00}}},
        {"SR1 bit 9 set by 1 refused", SrRef(1) + 8, 1, 1, 0, {}},
        {"SR10 bit 6 set by 2", SrRef(10) + 5, 1, 2, 1, {{SrByte(10), 0xFF20}}},
        {"SR33 bit set by 2 is above 1", SrRef(33), 1, 2, 0, {}},
        {"SR33 bit set by 1", SrRef(33), 1, 1, 1, {{SrByte(33), 0xFF01}}},
        {"SR4 bit write read-only", SrRef(4) + 9, 1, 1, 0, {}},
        {"SR45 bit write width 0", SrRef(45), 1, 0, 0, {}},
        {"SR192 bit 16 cleared", SrRef(192) + 15, 1, 0, 1, {{SrByte(192), 0x7F00}}},
        // Actions that store the low 16 bits as a whole word, also after a narrower write.
        {"SR32 8-bit stored as word", SrRef(32), 8, 40, 1, {{SrByte(32), 40}}},
        {"SR167 8-bit stored as word", SrRef(167), 8, 10, 1, {{SrByte(167), 10}}},
        {"SR180 8-bit stored as word", SrRef(180), 8, 2, 1, {{SrByte(180), 2}}},
        {"SR183 8-bit stored as word", SrRef(183), 8, 1, 1, {{SrByte(183), 1}}},
        {"SR185 8-bit stored as word", SrRef(185), 8, 1, 1, {{SrByte(185), 1}}},
        {"SR186 8-bit stored as word", SrRef(186), 8, 200, 1, {{SrByte(186), 200}}},
        {"SR184 8-bit written plainly", SrRef(184), 8, 1, 1, {{SrByte(184), 0xFF01}}},
        // SR165: the word store, then the plain write on top of it.
        {"SR165 16-bit", SrRef(165), 16, 0x1234, 1, {{SrByte(165), 0x1234}}},
        {"SR165 8-bit", SrRef(165), 8, 0x12, 1, {{SrByte(165), 0x0012}}},
        {"SR165 bit 4 set", SrRef(165) + 3, 1, 1, 1, {{SrByte(165), 0x0009}}},
        {"SR165 bit 4 cleared", SrRef(165) + 3, 1, 0, 1, {{SrByte(165), 0x0000}}},
        // SR164 is written plainly after its option action.
        {"SR164 16-bit", SrRef(164), 16, 0x0021, 1, {{SrByte(164), 0x0021}}},
        {"SR164 bit 2", SrRef(164) + 1, 1, 1, 1, {{SrByte(164), 0xFF02}}},
        // SR34's action stores the protocol itself.
        {"SR34 8-bit through the port routine", SrRef(34), 8, 1, 1, {{SrByte(34), 1}}},
        {"SR34 2 above 1", SrRef(34), 16, 2, 0, {}},
        // 32-bit rows: low word first.
        {"SR157 32-bit", SrRef(157), 32, 0x12345678, 1, {{SrByte(157), 0x5678}, {SrByte(158), 0x1234}}},
        // SR9's first bit is never validated, whatever the width; its other bits are.
        {"SR9 first bit 48 bits", SrRef(9), 48, 0x123456789ABCull, 1,
         {{SrByte(9), 0x9ABC}, {SrByte(10), 0x5678}, {SrByte(11), 0x1234}}},
        {"SR9 first bit 1 bit", SrRef(9), 1, 2, 1, {{SrByte(9), 0xFF01}}},
        {"SR9 second bit 32 bits", SrRef(9) + 1, 32, 0, 0, {}},
        {"SR9 second bit 1 bit", SrRef(9) + 1, 1, 1, 1, {{SrByte(9), 0xFF02}}},
        // Outside 0xC00..0x17FF nothing is checked: ESR, AQG and F are written plainly.
        {"SR192 1001 refused", SrRef(192), 16, 1001, 0, {}},
        {"F1 1001", 0x1800, 16, 1001, 1, {{640, 1001}}},
        {"AQG32 0xFFFF", 0xBF0, 16, 0xFFFF, 1, {{254, 0xFFFF}}},
        {"ESR1 0xFFFF", 0x10030000, 16, 0xFFFF, 1, {{SrByte(193), 0xFFFF}}},
        {"ESR2 32-bit", 0x10030010, 32, 0xCAFEBABE, 1, {{SrByte(194), 0xBABE}, {SrByte(195), 0xCAFE}}},
        {"ESR256", 0x10030FF0, 16, 0x4321, 1, {{SrByte(448), 0x4321}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The image is zeroed and then every SR and ESR word preset, so bytes outside the system
        // registers stay 0.
        Fill(0);
        for (uint32_t n = 1; n <= 448; ++n)
            SR_Put(n, kPreset);
        Image want = Snapshot();
        uint8_t src[16] = {};
        PutLe(src, c.value, 8);
        EXPECT_EQ(PlcReg_Set(c.ref, src, c.bits), c.ret);
        // Only the listed words are overwritten in the expectation; the rest of the snapshot
        // stands for unchanged.
        for (const Change& ch : c.after)
            PutWord(want, ch.byte, ch.word);
        EXPECT_TRUE(ImageIs(want));
    }
}

TEST_F(PlcRegSr, ModeWriteGoesToModeRoutine)
{
    uint16_t v = 5;
    EXPECT_EQ(PlcReg_Set(SR_Ref(5), &v, 16), 0) << "5 is above the row's maximum";
    EXPECT_EQ(SR(5), 0);

    // With a blocking error bit the mode routine turns 2 into idle; the register must then
    // show what the routine left, not the written value.
    SR_Put(4, 0x0800);
    v = 2;
    EXPECT_EQ(PlcReg_Set(SR_Ref(5), &v, 16), 1);
    EXPECT_EQ(SR(5), 0);

    // With the same SR4, 3 is stored as written, and the mode routine leaves SR4 as it was.
    v = 3;
    EXPECT_EQ(PlcReg_Set(SR_Ref(5), &v, 16), 1);
    EXPECT_EQ(SR(5), 3);
    EXPECT_EQ(SR(4), 0x0800);

    // 0x0103 is judged as the 16-bit value 259, which is above 4; its low byte alone is not what
    // counts.
    v = 0x0103;
    EXPECT_EQ(PlcReg_Set(SR_Ref(5), &v, 16), 0);
    EXPECT_EQ(SR(5), 3);
}

TEST_F(PlcRegSr, NodeIdWrite)
{
    // The SR4 bit that an accepted node-id write clears. The other SR4 bit set here, 0x0001, must
    // survive either way.
    constexpr uint16_t kNodeRange = 0x20;
    struct Case {
        const char* what;
        uint16_t sr61;
        bool dup_test;
        uint32_t bits;
        uint32_t value;
        int ret;
        uint16_t sr29;
    };
    // The highest id accepted is the smaller of 253 and 254 - SR61. With SR61 at 3 that is 251,
    // and with 254 or 255 no id is left.
    const Case cases[] = {
        {"lowest", 0, false, 16, 1, 1, 1},
        {"highest", 0, false, 16, 253, 1, 253},
        {"0 below the row", 0, false, 16, 0, 0, 0x0105},
        {"254 above the row", 0, false, 16, 254, 0, 0x0105},
        {"three own ids allow 251", 3, false, 16, 251, 1, 251},
        {"three own ids refuse 252", 3, false, 16, 252, 0, 0x0105},
        {"254 own ids leave no id", 254, false, 16, 1, 0, 0x0105},
        // 254 - 255 is below every id; the check must not wrap around.
        {"255 own ids leave no id", 255, false, 16, 1, 0, 0x0105},
        {"narrow write stored as word", 0, false, 8, 7, 1, 7},
        {"wider than the row", 0, false, 32, 5, 0, 0x0105},
        {"duplicate-id test running", 0, true, 16, 5, 0, 0x0105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SR29 starts at 0x0105, so a refused write is seen to leave it unchanged.
        SR_Put(29, 0x0105);
        SR_Put(61, c.sr61);
        SR_Put(4, kNodeRange | 0x0001);
        // Net_Test(3) or Net_Test(6) sets whether the duplicate-id test is running. The assert
        // confirms this through Net_Test(2), which must read 0x80 exactly in the running case.
        Net_Test(c.dup_test ? 3 : 6);
        ASSERT_EQ(Net_Test(2) == 0x80, c.dup_test);
        uint8_t src[4] = {};
        PutLe(src, c.value, 4);
        EXPECT_EQ(PlcReg_Set(SR_Ref(29), src, c.bits), c.ret);
        EXPECT_EQ(SR(29), c.sr29);
        EXPECT_EQ(SR(4), c.ret ? 0x0001 : (kNodeRange | 0x0001)) << "node-range bit cleared only when accepted";
        EXPECT_EQ(SR(61), c.sr61);
        // Net_Test(6) is called again so that no later case starts with the duplicate-id test
        // running.
        Net_Test(6);
    }
}

TEST_F(PlcRegSr, BaudWrite)
{
    struct Case {
        const char* what;
        bool dup_test;
        uint32_t bits;
        uint32_t value;
        int ret;
        uint16_t sr30;
    };
    const Case cases[] = {
        {"lowest", false, 16, 0, 1, 0},
        {"highest", false, 16, 4, 1, 4},
        {"5 above the row", false, 16, 5, 0, 0xFF00},
        {"narrow write stored as word", false, 8, 3, 1, 3},
        {"wider than the row", false, 32, 1, 0, 0xFF00},
        {"duplicate-id test running", true, 16, 1, 0, 0xFF00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SR30 is preset to 0xFF00. An accepted write replaces the whole word, even from 8 bits,
        // and a refused one leaves 0xFF00.
        SR_Put(30, 0xFF00);
        SR_Put(4, 0x0021);
        Net_Test(c.dup_test ? 3 : 6);
        uint8_t src[4] = {};
        PutLe(src, c.value, 4);
        EXPECT_EQ(PlcReg_Set(SR_Ref(30), src, c.bits), c.ret);
        EXPECT_EQ(SR(30), c.sr30);
        EXPECT_EQ(SR(4), 0x0021) << "only a node-id write touches SR4";
        Net_Test(6);
    }
}

// SR44 and SR47 go to the clock routines at their documented widths and return what those
// return; every other width at those references is refused without touching the image.
TEST_F(PlcRegSr, ClockRegisters)
{
    // Seven words laid out little-endian in SR44..SR50 order; the clock routines are called with
    // the same bytes the write is given.
    uint8_t src[16] = {};
    const uint16_t clock[7] = {30, 15, 10, 2, 6, 2024, 0};
    for (int i = 0; i < 7; ++i)
        PutLe(src + 2 * i, clock[i], 2);

    // 96 bits at SR44 go to RtcSet and 48 bits to RtcTimeSet. PlcReg_Set must return whatever the
    // routine returns for the same source.
    EXPECT_EQ(PlcReg_Set(SR_Ref(44), src, 96), RtcSet(src));
    EXPECT_EQ(PlcReg_Set(SR_Ref(44), src, 48), RtcTimeSet(src));
    uint8_t date[6] = {};
    PutLe(date, clock[3], 2);
    PutLe(date + 2, clock[4], 2);
    PutLe(date + 4, clock[5], 2);
    // SR47 takes three words, the fourth to sixth of the clock layout, through RtcDateSet.
    EXPECT_EQ(PlcReg_Set(SR_Ref(47), date, 48), RtcDateSet(date));

    Fill(0);
    const Image before = Snapshot();
    const struct {
        uint32_t ref, bits;
    } refused[] = {{SR_Ref(44), 16}, {SR_Ref(44), 32}, {SR_Ref(44), 1}, {SR_Ref(44), 112},
                   {SR_Ref(47), 16}, {SR_Ref(47), 96}, {SR_Ref(47), 1}};
    // Every other width at SR44 or SR47 is refused with the image unchanged, including a
    // single-bit write.
    for (auto r : refused) {
        SCOPED_TRACE(testing::Message() << "ref 0x" << std::hex << r.ref << std::dec << " bits " << r.bits);
        EXPECT_EQ(PlcReg_Set(r.ref, src, r.bits), 0);
        EXPECT_TRUE(ImageIs(before));
    }
}

TEST_F(PlcRegSr, MinMaxGivenToIecRuntime)
{
    for (const SrRow& r : DocumentedRows()) {
        SCOPED_TRACE(r.sr);
        uint16_t min = 0xEEEE, max = 0xEEEE;
        // The runtime's index is zero-based, the SR number minus one. 32-bit bounds come back cut
        // to 16 bits, so 0xFFFFFFFF reads as 0xFFFF.
        VmDbWordSR_MinMax(&min, &max, r.sr - 1);
        EXPECT_EQ(min, static_cast<uint16_t>(r.min));
        EXPECT_EQ(max, static_cast<uint16_t>(r.max));
    }
    uint16_t min = 0, max = 0;
    VmDbWordSR_MinMax(&min, &max, 48);  // SR49: bounds kept although every write is refused
    EXPECT_EQ(min, 1900);
    EXPECT_EQ(max, 1999);
}

// ---- 32-bit helpers ----

TEST_F(PlcRegUtil, DwordIsLowWordFirst)
{
    // Each word is little-endian and the low word comes first, so the bytes 34 12 78 56 read as
    // 0x56781234.
    const uint8_t words[4] = {0x34, 0x12, 0x78, 0x56};  // low word 0x1234, high word 0x5678
    EXPECT_EQ(UTIL_GetDword(words), 0x56781234u);

    uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // Writing at out + 1 must touch only the four bytes there; the 0xEE at both ends shows it.
    UTIL_PutDword(out + 1, 0xCAFEBABE);
    const uint8_t want[6] = {0xEE, 0xBE, 0xBA, 0xFE, 0xCA, 0xEE};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof want));

    // UTIL_GetFloat reads the same low-word-first layout as an IEEE single; 0x3F800000 is 1.0.
    const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};  // 1.0f
    EXPECT_EQ(UTIL_GetFloat(one), 1.0f);

    // In a 32-bit SR pair, SR53 holds the low word and SR54 the high word.
    SR_Put(53, 0xBEEF);
    SR_Put(54, 0xDEAD);
    EXPECT_EQ(UTIL_GetDword(plc_reg + SrByte(53)), 0xDEADBEEFu);
}

// ---- clearing ----

// The image after PlcTmpClear, from an image full of `fill`.
Image AfterTmpClear(uint8_t fill)
{
    // Starts from fill everywhere and zeroes what PlcTmpClear clears: K, Q, T, AQ and ET in full,
    // then the single registers below.
    Image img(kImageSize, fill);
    for (const char* r : {"K", "Q", "T", "AQ", "ET"})
        Zero(img, r);
    // S1..S8 are byte 64 of the image, so S9 and S10 are bits 0 and 1 of byte 65.
    img[64 + 1] &= static_cast<uint8_t>(~0x03);  // S9, S10
    // SR57 is set to 255, and SR58, SR62 and SR184 to 0, rather than being left at fill.
    PutWord(img, SrByte(57), 255);
    PutWord(img, SrByte(58), 0);
    PutWord(img, SrByte(62), 0);
    PutWord(img, SrByte(184), 0);
    return img;
}

Image AfterRegClear(uint8_t fill)
{
    // PlcRegClear does everything PlcTmpClear does and also clears these regions. S, SR, F, ESR
    // and the internal bytes keep fill apart from the PlcTmpClear changes.
    Image img = AfterTmpClear(fill);
    for (const char* r : {"IG", "QG", "AIG", "AQG", "I", "M", "AI", "R", "EM"})
        Zero(img, r);
    return img;
}

TEST_F(PlcRegClearing, TmpClearClearsOnlyTheStartOfIoSet)
{
    Fill(0xA5);
    PlcTmpClear();
    EXPECT_TRUE(ImageIs(AfterTmpClear(0xA5)));
}

TEST_F(PlcRegClearing, RegClearKeepsSystemAndFlagRegisters)
{
    Fill(0xA5);
    PlcRegClear();
    EXPECT_TRUE(ImageIs(AfterRegClear(0xA5)));
}

TEST_F(PlcRegClearing, RegClearWithIecApplicationOnlyStopsIt)
{
    // A retained file under the board root. With the IEC runtime flagged, PlcRegClear must remove
    // it and leave the image alone.
    const std::string ret = Board_Path("/mnt/cfg/t5.ret");
    std::filesystem::create_directories(std::filesystem::path(ret).parent_path());
    std::ofstream(ret) << "retained";
    ValtrixRuntime = 1;
    Fill(0xA5);
    const Image before = Snapshot();

    PlcRegClear();
    EXPECT_TRUE(ImageIs(before));
    EXPECT_FALSE(std::filesystem::exists(ret));

    // A second clear finds the file already gone. It reports Remove_error on stdout and still
    // leaves the image untouched.
    testing::internal::CaptureStdout();
    PlcRegClear();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Remove_error: "), std::string::npos) << out;
    EXPECT_TRUE(ImageIs(before));
    // The flag is reset so that later tests run without the IEC runtime.
    ValtrixRuntime = 0;
}

TEST_F(PlcRegClearing, OldInitCopiesTheWholeImage)
{
    for (uint32_t i = 0; i < kImageSize; ++i)
        plc_reg[i] = static_cast<uint8_t>(i * 13 + 5);
    // old_reg is zeroed first, so the compare shows that every byte was copied.
    std::memset(old_reg, 0, sizeof old_reg);
    PlcOldInit();
    EXPECT_EQ(0, std::memcmp(old_reg, plc_reg, kImageSize));
}

// ---- power-up initialisation ----

uint16_t VersionNumber(const char* v)
{
    // Digit value of a character, 0 for anything else.
    auto d = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
    // Reads the characters at positions 0, 1, 3 and 4 as a four-digit decimal, skipping position
    // 2; e.g. "12.34" gives 1234.
    return static_cast<uint16_t>(d(v[0]) * 1000 + d(v[1]) * 100 + d(v[3]) * 10 + d(v[4]));
}

// Every byte of the image after PlcRegInit, from an image full of 0xA5 in which the clock
// registers hold no valid time.
TEST_F(PlcRegPowerUp, InitSetsExactlyTheDocumentedRegisters)
{
    // The mkdir below must return 0, so the path must not exist yet in this test's root.
    constexpr uint8_t kFill = 0xA5;
    // A board without a readable clock: the power-up takes the reset path.
    ASSERT_EQ(mkdir(Board_Path("/sim/rtc").c_str(), 0755), 0);
    // all is 1 first, then 0. After PlcRegInit(1), PlcBatCheck reads 1; the refill before the
    // second pass overwrites the eight bytes again, as the check for 0 before each init shows.
    for (int all : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "all " << all);
        Fill(kFill);
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        // The six bytes at tinyImage + 8 are the source for SR35 and SR36: bytes 2 and 3 become
        // SR36 and bytes 4 and 5 become SR35, high byte first.
        std::memcpy(tinyImage + 8, mac, 6);
        EXPECT_EQ(PlcBatCheck(), 0);

        PlcRegInit(all);

        Image want = all ? AfterRegClear(kFill) : AfterTmpClear(kFill);
        // Only the full init writes the eight bytes at 109168, the last bytes of the image.
        if (all)
            std::memcpy(want.data() + 109168, "WATCHBAT", 8);
        PutWord(want, SrByte(35), 0x4455);
        PutWord(want, SrByte(36), 0x2233);
        PutWord(want, SrByte(6), 0);
        PutWord(want, SrByte(38), VersionNumber(kFirmwareVersion));
        PutWord(want, SrByte(59), 0);
        PutWord(want, SrByte(60), 2);
        for (uint32_t n : {40u, 41u, 42u})
            PutWord(want, SrByte(n), 0);
        PutWord(want, SrByte(43), 255);
        // Reset values for SR44..SR50, which the power-up stores when the clock cannot be read.
        const uint16_t reset_clock[7] = {0, 0, 0, 1, 1, 1900, 0};
        for (uint32_t i = 0; i < 7; ++i)
            PutWord(want, SrByte(44 + i), reset_clock[i]);
        // SR4 keeps its fill with 0x0200 added, the bit the init sets for the invalid clock.
        PutWord(want, SrByte(4), 0xA5A5 | 0x0200);  // clock invalid
        PutWord(want, SrByte(149), 0);
        PutWord(want, SrByte(150), 0);
        // S bytes 2..25 are S17..S208 and are cleared. In S1..S8 only S7, bit 6 of byte 64, stays
        // set, and S14 and S15, bits 5 and 6 of byte 65, are cleared.
        Zero(want, 64 + 2, 24);  // S17-S208
        want[64] = 0x40;         // S1-S8: only S7
        want[65] &= static_cast<uint8_t>(~0x60);  // S14, S15
        PutWord(want, SrByte(155), 1500);
        PutWord(want, SrByte(51), 0);
        // SR53 and SR54, a 32-bit pair, both become 0xFFFF.
        PutWord(want, SrByte(53), 0xFFFF);
        PutWord(want, SrByte(54), 0xFFFF);
        for (uint32_t n : {56u, 58u, 63u, 153u, 156u, 166u, 168u, 171u, 172u, 174u, 175u, 176u, 178u, 181u, 182u,
                           187u, 188u, 189u, 190u, 191u, 192u})
            PutWord(want, SrByte(n), 0);
        // SR223..SR448, which are ESR31..ESR256, are zeroed, together with the 26 internal bytes
        // right after ESR.
        Zero(want, SrByte(223), SrByte(448) + 2 - SrByte(223));
        Zero(want, 109056, 26);

        // SR212-SR217 are the clock routines' to fill.
        EXPECT_TRUE(ImageIs(want, {{SrByte(212), SrByte(218)}}));
        // After the init, PlcBatCheck tells whether the full init ran.
        EXPECT_EQ(PlcBatCheck(), all);
    }
}

}  // namespace
