/*
 * Holds the controller register image and resolves register references into it. A reference is a
 * bit address: ordinary ones map linearly onto plc_reg, extended ones onto their region, and IEC
 * tokens go to the runtime's database. PlcReg_Get, PlcReg_Set and PlcReg_Ptr share that lookup.
 * Writes to system registers pass the width and range table built by MakeSrInfo and may trigger
 * actions such as a mode change. The init and clear routines reset regions and set the power-up
 * values of S and SR registers.
 */
#include "core/plc_regs.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/rtc.h"
#include "core/system.h"
#include "core/util.h"
#include "drivers/network.h"
#include "core/iec_access.h"

alignas(4) uint8_t plc_reg[PLC_REG_SIZE];
alignas(4) uint8_t bbram[PLC_BBRAM_SIZE];
// Copy of the image taken by PlcOldInit, read through OldReg_Ptr.
alignas(4) uint8_t old_reg[PLC_REG_SIZE];

// Bit masks indexed by ref % 8, the bit's position within its byte.
const uint8_t on_mask[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
const uint8_t off_mask[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};

const char* const RegTypeNames[REG_TYPES] = {"IG", "QG", "S", "K", "AIG", "AQG", "SR", "F", "I",
                                              "Q", "T", "M", "AI", "AQ", "R", "ET", "EM", "ESR"};

// Each row gives type, name, first reference, count, unit width in bits and byte offset in
// plc_reg. Example: IG holds 256 bits, which is 32 bytes, so QG starts at 32; SR holds 192 words,
// which is 384 bytes, so F starts at 256 + 384 = 640.
constexpr PlcRegRegion plc_regions[REG_TYPES] = {
    {REG_IG, "IG", 0x400, 256, 1, 0},
    {REG_QG, "QG", 0x500, 256, 1, 32},
    {REG_S, "S", 0x600, 256, 1, 64},
    {REG_K, "K", 0x700, 256, 1, 96},
    {REG_AIG, "AIG", 0x800, 32, 16, 128},
    {REG_AQG, "AQG", 0xA00, 32, 16, 192},
    {REG_SR, "SR", 0xC00, 192, 16, 256},
    {REG_F, "F", 0x1800, 128, 16, 640},
    {REG_I, "I", 0x2000, 2048, 1, 896},
    {REG_Q, "Q", 0x2800, 2048, 1, 1152},
    {REG_T, "T", 0x3000, 2048, 1, 1408},
    {REG_M, "M", 0x3800, 2048, 1, 1664},
    {REG_AI, "AI", 0x4000, 512, 16, 1920},
    {REG_AQ, "AQ", 0x6000, 512, 16, 2944},
    {REG_R, "R", 0x8000, 50240, 16, 3968},
    {REG_ET, "ET", REF_ET_FIRST, 16384, 1, 104448},
    {REG_EM, "EM", REF_EM_FIRST, 16384, 1, 106496},
    {REG_ESR, "ESR", REF_ESR_FIRST, 256, 16, 108544},
};

// The regions tile the image up to the internal bytes; a mistyped row would silently shift
// every register behind it.
static_assert([] {
    uint32_t end = 0;
    for (const PlcRegRegion& r : plc_regions) {
        if (r.offset != end)
            return false;
        end += r.unit == 1 ? r.count / 8 : r.count * 2;
    }
    return end == PLC_INTERNAL_CLEARED;
}());

namespace {

// Entries are {width, min, max}; a write wider than width, or a value outside min..max, is
// refused. Read-only rows have min 1 and max 0, so they refuse every value. Example: SR29 accepts
// 1..253, and SR1 only 0.
constexpr std::array<SrInfoEntry, 192> MakeSrInfo()
{
    std::array<SrInfoEntry, 192> t {};
    auto rw = [&t](int sr, uint8_t width, uint32_t min, uint32_t max) { t[sr - 1] = {width, min, max}; };
    auto ro = [&t](int first, int last, uint8_t width) {
        for (int sr = first; sr <= last; ++sr)
            t[sr - 1] = {width, 1, 0};
    };
    // Read-only rows, by the width of their entry; the further words of wide entries refuse all.
    for (int sr : {4, 31, 51, 52, 55, 56, 59, 60, 64, 65, 141, 147, 148, 187, 190})
        ro(sr, sr, 16);
    ro(6, 8, 16); ro(23, 28, 16); ro(37, 43, 16); ro(72, 77, 16); ro(84, 89, 16); ro(96, 101, 16);
    ro(108, 112, 16); ro(125, 130, 16); ro(136, 138, 16);
    for (int sr : {11, 13, 15, 17, 19, 21, 35, 53, 113, 115, 117, 119, 121, 123, 139, 143, 145, 149})
        ro(sr, sr, 32);
    ro(131, 131, 80);
    for (int sr : {66, 78, 90, 102})
        ro(sr, sr, 96);
    for (int sr : {12, 14, 16, 18, 20, 22, 36, 54, 61, 114, 116, 118, 120, 122, 124, 140, 142, 144, 146, 150, 158,
                   160, 162, 177, 179})
        ro(sr, sr, 0);
    ro(67, 71, 0); ro(79, 83, 0); ro(91, 95, 0); ro(103, 107, 0); ro(132, 135, 0);
    // Writable rows.
    rw(1, 16, 0, 0); rw(2, 16, 0, 0); rw(3, 16, 0, 28); rw(5, 16, 0, 4); rw(9, 16, 0, 65535);
    rw(10, 16, 0, 65535); rw(29, 16, 1, 253); rw(30, 16, 0, 4); rw(32, 16, 1, 40); rw(33, 16, 0, 1);
    rw(34, 16, 0, 1); rw(44, 96, 0, 59); rw(45, 0, 0, 59); rw(46, 0, 0, 23); rw(47, 48, 1, 31);
    rw(48, 0, 1, 12); rw(49, 0, 1900, 1999); rw(50, 0, 1, 7); rw(57, 16, 0, 255); rw(58, 16, 0, 65535);
    rw(62, 16, 0, 65535); rw(63, 16, 0, 0); rw(151, 16, 0, 65535); rw(152, 16, 0, 4); rw(153, 16, 0, 15);
    rw(154, 16, 0, 65535); rw(155, 16, 135, 1500); rw(156, 16, 0, 65535); rw(157, 32, 0, 0xFFFFFFFF);
    rw(159, 32, 0, 0xFFFFFFFF); rw(161, 32, 0, 0xFFFFFFFF); rw(163, 16, 0, 65535); rw(164, 16, 0, 65535);
    rw(165, 16, 0, 65535); rw(166, 16, 0, 65535); rw(167, 16, 2, 50); rw(168, 16, 0, 65535);
    rw(169, 16, 0, 65535); rw(170, 16, 0, 65535); rw(171, 16, 0, 480); rw(172, 16, 0, 800);
    rw(173, 16, 0, 1); rw(174, 16, 0, 65535); rw(175, 16, 0, 65535); rw(176, 32, 0, 0xFFFFFFFF);
    rw(178, 32, 0, 0xFFFFFFFF); rw(180, 16, 0, 2); rw(181, 32, 0, 0xFFFFFFFF); rw(182, 16, 0, 65535);
    rw(183, 16, 0, 1); rw(184, 16, 0, 1); rw(185, 16, 0, 1); rw(186, 16, 5, 1200); rw(188, 16, 0, 1000);
    rw(189, 16, 0, 1000); rw(191, 16, 0, 1000); rw(192, 16, 0, 1000);
    return t;
}


// A token has both top bits set, is not all ones, and counts only once the runtime has enumerated
// its variables.
bool IsVmToken(uint32_t ref)
{
    return ValtrixRuntime && valtrix_variables_enumerateded && (ref & 0xC0000000u) == 0xC0000000u &&
           ref != 0xFFFFFFFFu;
}

// Byte offset of a controller reference and the end of the area a copy from it may reach, or
// false for an invalid reference.
bool RefSpan(uint32_t ref, uint32_t& byte, uint32_t& limit)
{
    struct Window { uint32_t first, last; PlcRegType type; };
    static constexpr Window kWindows[] = {
        {REF_ET_FIRST, REF_ET_LAST, REG_ET}, {REF_EM_FIRST, REF_EM_LAST, REG_EM}, {REF_ESR_FIRST, REF_ESR_LAST, REG_ESR}};
    if (ref >= REF_ORDINARY_FIRST && ref <= REF_ORDINARY_LAST) {
        byte = (ref - REF_ORDINARY_FIRST) / 8;
        limit = PLC_REG_SIZE;
        return true;
    }
    for (const Window& w : kWindows)
        if (ref >= w.first && ref <= w.last) {
            byte = plc_regions[w.type].offset + (ref - w.first) / 8;
            limit = plc_regions[w.type].offset + Region_Size(w.type);
            return true;
        }
    return false;
}

// Bytes an access of this width touches: one for a bit, else the whole bytes of the width.
uint32_t SpanBytes(uint32_t bits) { return bits <= 8 ? 1 : bits / 8; }

// Storing actions of the system-register rows: the low 16 bits go in as a whole word.
bool StoresWord(uint32_t sr)
{
    switch (sr) {
    case 32: case 165: case 167: case 180: case 183: case 185: case 186:
        return true;
    default:
        return false;
    }
}

// System-register rules; returns -1 when the write goes on to the plain store, else the result.
int SrWrite(uint32_t ref, const uint8_t* src, uint32_t bits)
{
    if (ref == SR_Ref(44)) {
        if (bits == 96) return RtcSet(src);
        if (bits == 48) return RtcTimeSet(src);
        return 0;
    }
    if (ref == SR_Ref(47))
        return bits == 48 ? RtcDateSet(src) : 0;

    uint32_t sr = (ref - REF_SR_FIRST) / 16 + 1;
    const SrInfoEntry& row = sr_info[sr - 1];
    if (bits > row.width)
        return 0;
    uint32_t value = 0;
    uint32_t n = std::min<uint32_t>((bits + 7) / 8, 4);
    for (uint32_t i = 0; i < n; ++i)
        value |= static_cast<uint32_t>(src[i]) << (8 * i);
    if (value < row.min || value > row.max)
        return 0;

    switch (sr) {
    case 5:
        SetPlcMode(value & 0xFF);
        return 1;
    case 29:
        // The new first id must leave room for the id count: with SR61 = 4, values above 250 are
        // refused, as is any change while Net_Test(2) reports 0x80.
        if (Net_Test(2) == 0x80 || static_cast<int>(value) > 254 - static_cast<int>(SR(61)))
            return 0;
        SR_Put(29, static_cast<uint16_t>(value));
        Plc_NetInit();
        Net_Test(0);
        SR_Put(4, SR(4) & ~SR4_NODE_RANGE);
        return 1;
    case 30:
        if (Net_Test(2) == 0x80)
            return 0;
        SR_Put(30, static_cast<uint16_t>(value));
        Plc_NetInit();
        Net_Test(0);
        return 1;
    case 34:
        Cmd_PortInit(value & 0xFF);
        return 1;
    // Bit 0 and bit 1 of SR164 each set a menu option, and the write still goes on to the plain
    // store.
    case 164:
        if (ref == SR_Ref(164))
            SYS_MenuOption(0, value & 1);
        else if (ref == SR_Ref(164) + 1 && bits == 1)
            SYS_MenuOption(1, value != 0);
        return -1;
    default:
        break;
    }
    if (StoresWord(sr)) {
        SR_Put(sr, static_cast<uint16_t>(value));
        return sr == 165 ? -1 : 1;
    }
    return -1;
}

void ClearRegion(PlcRegType t) { std::memset(Region_Bytes(t), 0, Region_Size(t)); }

}  // namespace

constinit const std::array<SrInfoEntry, 192> sr_info = MakeSrInfo();


uint8_t* PlcReg_Ptr(uint32_t ref, uint32_t bits)
{
    // References whose end would pass 0x10031010, or that fall outside every area, give nullptr.
    if (IsVmToken(ref))
        return ValtrixCalculateVmDbAddress(ref, bits);
    if (ref < REF_ORDINARY_FIRST || static_cast<uint64_t>(ref) + bits > 0x10031010u)
        return nullptr;
    uint32_t byte, limit;
    if (!RefSpan(ref, byte, limit) || byte + SpanBytes(bits) > limit)
        return nullptr;
    return plc_reg + byte;
}

// Token reads fail in OLP mode. A 1-bit read yields 0 or 1 in one byte; wider reads copy bits / 8
// bytes.
int PlcReg_Get(void* dst, uint32_t ref, uint32_t bits)
{
    if (IsVmToken(ref) && !OLPMode)
        return ValtrixTokenGet(dst, ref, bits);
    uint8_t* p = PlcReg_Ptr(ref, bits);
    if (!p || (IsVmToken(ref) && OLPMode))
        return 0;
    auto* d = static_cast<uint8_t*>(dst);
    if (bits == 1)
        *d = (*p & on_mask[ref % 8]) ? 1 : 0;
    else
        std::memcpy(d, p, bits / 8);
    return 1;
}

bool PlcReg_IecWritable() { return !OLPMode; }

bool PlcReg_PeerWritable(uint32_t ref)
{
    if (IsVmToken(ref))
        return PlcReg_IecWritable();
    // A token while the application's variables are not enumerated yet names nothing.
    return !(ValtrixRuntime && (ref & 0xC0000000u) == 0xC0000000u && ref != 0xFFFFFFFFu);
}

// Writes in the SR range, except SR9, go through SrWrite first; only its -1 result goes on to the
// token check and the plain store. A 1-bit write sets the bit for a nonzero source byte and clears
// it otherwise.
int PlcReg_Set(uint32_t ref, const void* src, uint32_t bits)
{
    const auto* s = static_cast<const uint8_t*>(src);
    if (ref >= REF_SR_FIRST && ref <= 0x17FF && ref != SR_Ref(9)) {
        int r = SrWrite(ref, s, bits);
        if (r >= 0)
            return r;
    }
    if (!PlcReg_PeerWritable(ref))
        return 0;
    if (IsVmToken(ref))
        return ValtrixTokenSet(ref, src, bits);
    uint8_t* p = PlcReg_Ptr(ref, bits);
    if (!p)
        return 0;
    if (bits == 1)
        *p = *s ? (*p | on_mask[ref % 8]) : (*p & off_mask[ref % 8]);
    else
        std::memcpy(p, s, bits / 8);
    return 1;
}

// index is zero-based (SR1 is 0); an index of 192 or more leaves both outputs untouched.
void VmDbWordSR_MinMax(uint16_t* min, uint16_t* max, uint32_t index)
{
    if (index >= 192)
        return;
    *min = static_cast<uint16_t>(sr_info[index].min);
    *max = static_cast<uint16_t>(sr_info[index].max);
}

void PlcOldInit() { std::memcpy(old_reg, plc_reg, PLC_REG_SIZE); }

// Clears the K, Q, T, AQ and ET regions and resets a few status bits and registers.
void PlcTmpClear()
{
    for (PlcRegType t : {REG_K, REG_Q, REG_T, REG_AQ, REG_ET})
        ClearRegion(t);
    S_Put(9, false);
    S_Put(10, false);
    SR_Put(57, 255);
    SR_Put(58, 0);
    SR_Put(62, 0);
    SR_Put(184, 0);
}

// With the IEC runtime present, it only stops the runtime and drops its retained data, leaving the
// image as it is.
void PlcRegClear()
{
    if (ValtrixRuntime) {
        ValtrixStop();
        ValtrixForgetRetained();
        return;
    }
    PlcTmpClear();
    for (PlcRegType t : {REG_IG, REG_QG, REG_AIG, REG_AQG, REG_I, REG_M, REG_AI, REG_R, REG_EM})
        ClearRegion(t);
}

// all = 1 writes the battery marker and clears every region; otherwise only the temporary ones are
// cleared.
void PlcRegInit(int all)
{
    if (all) {
        std::memcpy(plc_reg + PLC_WATCHBAT_OFFSET, "WATCHBAT", 8);
        PlcRegClear();
    } else {
        PlcTmpClear();
    }
    // SR35-SR36: MAC bytes 2..5 of eth0, byte 2 most significant.
    const uint8_t* mac = tinyImage + 8;
    SR_Put(35, static_cast<uint16_t>(mac[4] << 8 | mac[5]));
    SR_Put(36, static_cast<uint16_t>(mac[2] << 8 | mac[3]));
    SR_Put(6, 0);

    // SR38 takes the digits at positions 0, 1, 3 and 4, with a non-digit counting as 0; for
    // example "12.34" gives 1234.
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
    const char* v = kFirmwareVersion;
    SR_Put(38, static_cast<uint16_t>(digit(v[0]) * 1000 + digit(v[1]) * 100 + digit(v[3]) * 10 + digit(v[4])));

    DstSetState(static_cast<uint8_t>(SR(211)));
    SR_Put(59, 0);
    SR_Put(60, 2);
    SR_Put(40, 0);
    SR_Put(41, 0);
    SR_Put(42, 0);
    SR_Put(43, 255);

    uint8_t* clock = plc_reg + 2 * SR_Word(44);
    RtcGet(clock);
    // An invalid clock is reset to 0:00:00 on day 1, month 1, 1900, and the clock-invalid bit is
    // set in SR4.
    if (!RtcCheck(clock)) {
        static constexpr uint16_t kReset[7] = {0, 0, 0, 1, 1, 1900, 0};
        for (int i = 0; i < 7; ++i)
            SR_Put(44 + i, kReset[i]);
        RtcSet(clock);
        SR_Put(4, SR(4) | SR4_CLOCK_INVALID);
    }
    SyncUtcWithRtc(clock, plc_reg + 2 * SR_Word(212), plc_reg + 2 * SR_Word(210), plc_reg + 2 * SR_Word(211));
    uint16_t zone = SR(210);
    timezoneValue = zone;
    timezoneModField = timezoneAdvance = (zone & 0x8000) ? 0 : 1;

    SR_PutDword(149, 0);
    std::memset(plc_reg + S_OFFSET + 2, 0, 6);   // S17-S64
    std::memset(plc_reg + S_OFFSET + 8, 0, 18);  // S65-S208
    plc_reg[S_OFFSET] = 0x40;                    // S1-S8: only S7 (power-up)
    S_Put(14, false);
    S_Put(15, false);
    SR_Put(155, 1500);
    SR_Put(51, 0);
    SR_PutDword(53, 0xFFFFFFFF);
    for (int sr : {56, 58, 63, 153, 156, 166, 168, 171, 172, 174, 175, 176, 178, 181, 182, 187, 188, 189, 190, 191, 192})
        SR_Put(sr, 0);
    // Clears SR223 through SR448, which is 226 words.
    std::memset(plc_reg + 2 * SR_Word(223), 0, 2 * (448 - 223 + 1));
    std::memset(plc_reg + PLC_INTERNAL_CLEARED, 0, 26);
}

// Little-endian access to unaligned 32-bit values and floats.
uint32_t UTIL_GetDword(const void* p) { return GetLe32(static_cast<const uint8_t*>(p)); }
void UTIL_PutDword(void* p, uint32_t v) { PutLe32(static_cast<uint8_t*>(p), v); }

float UTIL_GetFloat(const void* p)
{
    uint32_t v = UTIL_GetDword(p);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}

// Only ordinary references reach old_reg; extended ones and tokens give nullptr.
uint8_t* OldReg_Ptr(uint32_t ref, uint32_t bits)
{
    if (ref < REF_ORDINARY_FIRST || ref > REF_ORDINARY_LAST)
        return nullptr;
    uint32_t byte = (ref - REF_ORDINARY_FIRST) / 8;
    return byte + SpanBytes(bits) <= PLC_REG_SIZE ? old_reg + byte : nullptr;
}

// Returns 1 when the marker written by a full PlcRegInit is still in the image.
int PlcBatCheck() { return std::memcmp(plc_reg + PLC_WATCHBAT_OFFSET, "WATCHBAT", 8) == 0; }
