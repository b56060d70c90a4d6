// The register image and the register access every subsystem uses.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t PLC_REG_SIZE = 109176;
constexpr uint32_t PLC_BBRAM_SIZE = 32;

enum PlcRegType : uint8_t {
    REG_IG, REG_QG, REG_S, REG_K, REG_AIG, REG_AQG, REG_SR, REG_F, REG_I, REG_Q, REG_T, REG_M,
    REG_AI, REG_AQ, REG_R, REG_ET, REG_EM, REG_ESR, REG_TYPES
};

struct PlcRegRegion {
    PlcRegType type;
    const char* name;
    uint32_t first;   // first reference
    uint32_t count;   // bits or words
    uint8_t unit;     // 1 = bit, 16 = word
    uint32_t offset;  // byte offset in plc_reg
};

extern const PlcRegRegion plc_regions[REG_TYPES];
extern const char* const RegTypeNames[REG_TYPES];

// Write rule of one system register: a row with minimum 1 and maximum 0 is read-only, width 0
// refuses every write.
struct SrInfoEntry {
    uint8_t width;
    uint32_t min;
    uint32_t max;
};
extern const std::array<SrInfoEntry, 192> sr_info;

// Reference ranges.
constexpr uint32_t REF_ORDINARY_FIRST = 0x400;
constexpr uint32_t REF_ORDINARY_LAST = 0xCC3FF;
constexpr uint32_t REF_ET_FIRST = 0x10008000, REF_ET_LAST = 0x1000BFFF;
constexpr uint32_t REF_EM_FIRST = 0x1001C000, REF_EM_LAST = 0x1001FFFF;
constexpr uint32_t REF_ESR_FIRST = 0x10030000, REF_ESR_LAST = 0x10030FFF;
constexpr uint32_t REF_SR_FIRST = 0xC00;

// Internal bytes after the last region.
constexpr uint32_t PLC_INTERNAL_CLEARED = 109056;  // 26 bytes cleared at power-up
constexpr uint32_t PLC_SECURITY_OFFSET = 109088;   // 80-byte security block
constexpr uint32_t PLC_WATCHBAT_OFFSET = 109168;   // "WATCHBAT"

alignas(4) extern uint8_t plc_reg[PLC_REG_SIZE];
alignas(4) extern uint8_t bbram[PLC_BBRAM_SIZE];
alignas(4) extern uint8_t old_reg[PLC_REG_SIZE];
extern const uint8_t on_mask[8];
extern const uint8_t off_mask[8];

uint8_t* PlcReg_Ptr(uint32_t ref, uint32_t bits);
int PlcReg_Get(void* dst, uint32_t ref, uint32_t bits);
int PlcReg_Set(uint32_t ref, const void* src, uint32_t bits);
// The one door of a peer's write (the network and serial protocols) into the image or the IEC
// variables: whether a write at ref may land now. It refuses what PlcReg_Set refuses before it
// stores (an IEC variable while an on-line change swaps the application, a variable token while
// the application's variables are not enumerated yet) and leaves out the system-register rules,
// which the protocols' block writes never applied.
bool PlcReg_PeerWritable(uint32_t ref);
// The IEC application's variables, named by a token or handed to a protocol as a block's areas,
// take no write from outside the scan while an on-line change runs.
bool PlcReg_IecWritable();
void VmDbWordSR_MinMax(uint16_t* min, uint16_t* max, uint32_t index);
void PlcOldInit();
void PlcTmpClear();
void PlcRegClear();
void PlcRegInit(int all);
uint32_t UTIL_GetDword(const void* p);
void UTIL_PutDword(void* p, uint32_t v);
float UTIL_GetFloat(const void* p);
uint8_t* OldReg_Ptr(uint32_t ref, uint32_t bits);
int PlcBatCheck();

// Word n (0-based) of the image, little-endian: one load or store of any alignment (the byte
// order is swapped only on a big-endian host).
inline uint16_t Reg_Word(uint32_t word)
{
    uint16_t v;
    std::memcpy(&v, plc_reg + 2 * static_cast<size_t>(word), sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = static_cast<uint16_t>(v << 8 | v >> 8);
    return v;
}
inline void Reg_SetWord(uint32_t word, uint16_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = static_cast<uint16_t>(v << 8 | v >> 8);
    std::memcpy(plc_reg + 2 * static_cast<size_t>(word), &v, sizeof v);
}

// SR n: SR1..SR192 are words 128..319, SR193..SR448 the ESR words.
constexpr uint32_t SR_Word(uint32_t n) { return n <= 192 ? 127 + n : 54272 + (n - 193); }
constexpr uint32_t SR_Ref(uint32_t n) { return REF_SR_FIRST + (n - 1) * 16; }
inline uint16_t SR(uint32_t n) { return Reg_Word(SR_Word(n)); }
inline void SR_Put(uint32_t n, uint16_t v) { Reg_SetWord(SR_Word(n), v); }
inline uint32_t SR_Dword(uint32_t n) { return SR(n) | static_cast<uint32_t>(SR(n + 1)) << 16; }
inline void SR_PutDword(uint32_t n, uint32_t v)
{
    SR_Put(n, static_cast<uint16_t>(v));
    SR_Put(n + 1, static_cast<uint16_t>(v >> 16));
}

// System bit S n (1-based) of region S at byte 64.
constexpr uint32_t S_OFFSET = 64;
inline bool S_Get(uint32_t n) { return plc_reg[S_OFFSET + (n - 1) / 8] & on_mask[(n - 1) % 8]; }
inline void S_Put(uint32_t n, bool v)
{
    uint8_t& b = plc_reg[S_OFFSET + (n - 1) / 8];
    b = v ? (b | on_mask[(n - 1) % 8]) : (b & off_mask[(n - 1) % 8]);
}

// Whole region, as a byte range of the image.
inline uint8_t* Region_Bytes(PlcRegType t) { return plc_reg + plc_regions[t].offset; }
inline uint32_t Region_Size(PlcRegType t)
{
    const PlcRegRegion& r = plc_regions[t];
    return r.unit == 1 ? r.count / 8 : r.count * 2;
}
