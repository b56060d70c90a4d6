// The IEC application's variables seen as registers: the token form of a register reference that
// names a variable, and the six exchange tables that keep mapped registers and variables in step
// every scan.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmmap.h"

uint8_t valtrix_variables_enumerateded = 0;
uint32_t valtrix_total_variables_enumerated = 0;
volatile uint32_t valtrix_application_generation = 0;
uint8_t FistScanRegFlag = 0;
const uint8_t* ValtrixI0_VarLoc = nullptr;
uint32_t ValtrixI0_VarLocCount = 0;

VmDbBitEntry VmDbBitInput_ptr[VMDB_BIT_IO_MAX];
VmDbBitEntry VmDbBitOutput_ptr[VMDB_BIT_IO_MAX];
VmDbBitEntry VmDbBitSys_ptr[VMDB_BIT_SYS_MAX];
VmDbWordEntry VmDbWordInput_ptr[VMDB_WORD_IO_MAX];
VmDbWordEntry VmDbWordOutput_ptr[VMDB_WORD_IO_MAX];
VmDbWordSREntry VmDbWordSR_ptr[VMDB_WORD_SR_MAX];
uint32_t BoolInputEntries = 0;
uint32_t BoolOutputEntries = 0;
uint32_t BoolSysEntries = 0;
uint32_t WordInputEntries = 0;
uint32_t WordOutputEntries = 0;
uint32_t WordSREntries = 0;

namespace {

constexpr uint32_t TOKEN_MARK = 0xC0000000u;
constexpr uint32_t TOKEN_CTSEG = 1u << 29;

uint32_t TokenClass(uint32_t t) { return (t >> 26) & 7; }
uint32_t TokenBit(uint32_t t) { return (t >> 20) & 0x3F; }
uint32_t TokenIndex(uint32_t t) { return t & 0xFFFFF; }

// Bytes of the variable a one-bit access reads as a number, by class.
uint32_t BitAccessBytes(uint32_t token)
{
    if (token & TOKEN_CTSEG)
        return 1;
    switch (TokenClass(token)) {
    case 0: case 6: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    default: return 0;
    }
}

// The register reference position i of the variable-location table stands for.
uint32_t PositionRef(uint32_t i)
{
    if (i < 1024)
        return 1024 + i;
    if (i < 1280)
        return 16 * i - 14336;
    if (i < 1344)
        return 0x10030000u + 16 * (i - 1280);
    if (i < 5440)
        return 6848 + i;
    return 16 * i - 70656;
}

struct TwoWay {
    uint32_t ref;
    uint32_t sr;
};
constexpr TwoWay kTwoWay[] = {{3072, 1},  {3088, 2},  {3104, 3},  {3136, 5},   {3216, 10},  {3520, 29},
                              {3536, 30}, {3568, 32}, {3584, 33}, {3968, 57},  {3984, 58},  {4048, 62},
                              {5680, 164}, {5728, 167}, {5840, 174}, {6000, 184}};

// Register byte offset of a reference (the ordinary area or the ESR window), or false.
bool RegOffset(uint32_t ref, uint32_t bytes, uint32_t* off)
{
    const uint8_t* p = ref < REF_ORDINARY_FIRST || ref > REF_ORDINARY_LAST ? PlcReg_Ptr(ref, 16)
                                                                           : plc_reg + (ref - 1024) / 8;
    if (!p || static_cast<uint32_t>(p - plc_reg) + bytes > PLC_REG_SIZE)
        return false;
    *off = static_cast<uint32_t>(p - plc_reg);
    return true;
}

// Database offset of a token's variable for an access of `bytes`, or false.
bool VmOffset(uint32_t token, uint32_t bytes, uint32_t* off)
{
    const uint8_t* p = ValtrixCalculateVmDbAddress(token, 8 * bytes);
    if (!p)
        return false;
    *off = T5_DbOffset(pDB, p);
    return true;
}

template <class E, size_t N>
bool Append(E (&table)[N], uint32_t& count, const E& e)
{
    if (count >= N)
        return false;
    table[count++] = e;
    return true;
}

void AddBit(uint32_t ref, uint32_t token)
{
    uint32_t reg, vm;
    if (!RegOffset(ref, 1, &reg) || !VmOffset(token, 1, &vm))
        return;
    const uint8_t bit = static_cast<uint8_t>(ref % 8);
    VmDbBitEntry e{ref, reg, vm, static_cast<uint8_t>(1u << bit), static_cast<uint8_t>(~(1u << bit)), 0, bit};
    if ((ref >= 1024 && ref <= 1279) || (ref >= 8192 && ref <= 10239))
        Append(VmDbBitInput_ptr, BoolInputEntries, e);
    else if ((ref >= 1280 && ref <= 1535) || (ref >= 10240 && ref <= 12287))
        Append(VmDbBitOutput_ptr, BoolOutputEntries, e);
    else if (ref >= 1536 && ref <= 2047) {
        if (ref >= 1792)
            e.bit |= VMDB_TWOWAY;
        Append(VmDbBitSys_ptr, BoolSysEntries, e);
    }
}

void AddWord(uint32_t ref, uint32_t token)
{
    uint32_t reg, vm;
    if (!RegOffset(ref, 2, &reg) || !VmOffset(token, 2, &vm))
        return;
    const VmDbWordEntry e{ref, reg, vm, 0};
    if ((ref >= 2048 && ref <= 2559) || (ref >= 16384 && ref <= 24575)) {
        Append(VmDbWordInput_ptr, WordInputEntries, e);
    } else if ((ref >= 2560 && ref <= 3071) || (ref >= 24576 && ref <= 32767)) {
        Append(VmDbWordOutput_ptr, WordOutputEntries, e);
    } else if ((ref >= 3072 && ref <= 6143) || (ref >= 0x10030000u && ref <= 0x10030FFFu)) {
        VmDbWordSREntry s{ref, reg, vm, 0, 0, 0, 0};
        for (const TwoWay& t : kTwoWay)
            if (t.ref == ref) {
                s.flags = VMDB_TWOWAY_WORD;
                VmDbWordSR_MinMax(&s.min, &s.max, t.sr - 1);
            }
        Append(VmDbWordSR_ptr, WordSREntries, s);
    }
}

uint8_t* Reg(uint32_t off) { return plc_reg + off; }
uint8_t* Vm(uint32_t off) { return T5_DbBytes(pDB) + off; }

// Word rule: a changed register wins, otherwise the variable's value goes to the register.
void SyncWords(VmDbWordEntry* table, uint32_t count)
{
    if (!pDB || iVmAlive != 1)
        return;
    for (uint32_t k = 0; k < count; ++k) {
        VmDbWordEntry& e = table[k];
        const uint16_t reg = GetLe16(Reg(e.reg)), vm = T5_Rd16(Vm(e.vm));
        if (reg != vm) {
            if (reg != e.last)
                T5_Wr16(Vm(e.vm), reg);
            else
                PutLe16(Reg(e.reg), vm);
        }
        // Also when both sides agree: a value both changed to is the new reference, so the next
        // change on either side is told apart from it.
        e.last = GetLe16(Reg(e.reg));
    }
}

// Bit rule: a changed variable wins, otherwise the register's bit goes to the variable.
void SyncBit(VmDbBitEntry& e)
{
    uint8_t& reg = *Reg(e.reg);
    uint8_t& vm = *Vm(e.vm);
    const uint8_t r = static_cast<uint8_t>((reg & e.on) >> (e.bit & 0x0F));
    if (vm != r) {
        if (vm != e.last)
            reg = vm ? reg | e.on : reg & e.off;
        else
            vm = r ? 1 : 0;
    }
    e.last = vm;
}

void SyncBits(VmDbBitEntry* table, uint32_t count)
{
    if (!pDB || iVmAlive != 1)
        return;
    for (uint32_t k = 0; k < count; ++k)
        SyncBit(table[k]);
}

}  // namespace

// --- tokens ---

uint8_t* ValtrixCalculateVmDbAddress(uint32_t token, uint32_t bits)
{
    if (!pDB || (token & TOKEN_MARK) != TOKEN_MARK || token == 0xFFFFFFFFu)
        return nullptr;
    const uint64_t bytes = std::max<uint32_t>(bits / 8, 1);
    const uint32_t index = TokenIndex(token);
    T5VmDb* db = pDB;
    auto inside = [&](unsigned seg, uint64_t off) -> uint8_t* {
        const T5DbTable& t = db->table[seg];
        if (off + bytes > T5_SegBytes(t) || !t.data)
            return nullptr;
        return T5_DbBytes(db) + t.data + off;
    };
    if (token & TOKEN_CTSEG)
        return inside(T5SEG_CTSEG, index);
    switch (TokenClass(token)) {
    case 0: case 6: return index < db->table[T5SEG_DATA8].capacity ? inside(T5SEG_DATA8, index) : nullptr;
    case 1: return index < db->table[T5SEG_DATA16].capacity ? inside(T5SEG_DATA16, 2ull * index) : nullptr;
    case 2: return index < db->table[T5SEG_DATA32].capacity ? inside(T5SEG_DATA32, 4ull * index) : nullptr;
    case 3: return index < db->table[T5SEG_DATA64].capacity ? inside(T5SEG_DATA64, 8ull * index) : nullptr;
    case 5: return index < db->table[T5SEG_TIME].capacity ? inside(T5SEG_TIME, 4ull * index) : nullptr;
    case 4: {
        // The characters of the string, after its maximum and current length bytes.
        T5VMString* s = T5_String(db, index);
        if (!s || bytes > s->max + 1u)
            return nullptr;
        return reinterpret_cast<uint8_t*>(s) + 2;
    }
    default: return nullptr;
    }
}

int ValtrixTokenGet(void* dst, uint32_t token, uint32_t bits)
{
    // A token that names nothing in the database reads nothing and says so.
    if (!pDB)
        return 0;
    auto* d = static_cast<uint8_t*>(dst);
    const uint32_t cls = TokenClass(token);
    const bool ct = token & TOKEN_CTSEG;
    if (bits == 1) {
        const uint32_t n = BitAccessBytes(token);
        const uint8_t* p = n ? ValtrixCalculateVmDbAddress(token, 8 * n) : nullptr;
        if (!p)
            return 0;
        uint64_t value = 0;
        std::memcpy(&value, p, n);
        const uint32_t bit = TokenBit(token);
        *d = bit < 8 * n ? static_cast<uint8_t>((value >> bit) & 1) : 0;
        return 1;
    }
    if (!ct && cls == 6) {
        const uint8_t* p = ValtrixCalculateVmDbAddress(token, 8 * bits);
        if (!p)
            return 0;
        Valtrix_Byte_To_Bit(p, d, bits);
        return 1;
    }
    // Whole elements from the variable on; a bit number does not shift a multi-bit read.
    const uint8_t* p = ct || cls != 7 ? ValtrixCalculateVmDbAddress(token, bits) : nullptr;
    if (!p)
        return 0;
    std::memcpy(d, p, bits / 8);
    return 1;
}

int ValtrixTokenSet(uint32_t token, const void* src, uint32_t bits)
{
    // A token that names nothing in the database, or a write the token cannot take, writes
    // nothing and says so.
    if (!pDB)
        return 0;
    const auto* s = static_cast<const uint8_t*>(src);
    const uint32_t cls = TokenClass(token);
    const bool ct = token & TOKEN_CTSEG;
    if (!ct && cls == 4) {
        T5VMString* str = T5_String(pDB, TokenIndex(token));
        if (!str)
            return 0;
        // The text up to its NUL, never past the bytes given nor past the string's maximum.
        const size_t given = bits >= 8 ? bits / 8 : 1;
        const auto* nul = static_cast<const uint8_t*>(std::memchr(s, 0, given));
        const size_t len = std::min<size_t>(nul ? static_cast<size_t>(nul - s) : given, str->max);
        std::memcpy(str->text, s, len);
        str->text[len] = '\0';
        str->len = static_cast<uint8_t>(len);
        return 1;
    }
    if (bits == 1) {
        const uint32_t n = BitAccessBytes(token);
        uint8_t* p = n ? ValtrixCalculateVmDbAddress(token, 8 * n) : nullptr;
        const uint32_t bit = TokenBit(token);
        if (!p || bit >= 8 * n)
            return 0;
        uint64_t value = 0;
        std::memcpy(&value, p, n);
        value = *s == 1 ? value | (1ull << bit) : value & ~(1ull << bit);
        std::memcpy(p, &value, n);
        return 1;
    }
    if (!ct && cls == 6) {
        uint8_t* p = ValtrixCalculateVmDbAddress(token, 8 * bits);
        if (!p)
            return 0;
        Valtrix_Bit_To_Byte(s, p, bits);
        return 1;
    }
    uint8_t* p = (ct || cls != 7) && TokenBit(token) == 0 ? ValtrixCalculateVmDbAddress(token, bits) : nullptr;
    if (!p)
        return 0;
    std::memcpy(p, s, bits / 8);
    return 1;
}

void Valtrix_Bit_To_Byte(const uint8_t* packed, uint8_t* bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = (packed[i / 8] >> (i % 8)) & 1;
}

void Valtrix_Byte_To_Bit(const uint8_t* bytes, uint8_t* packed, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 8 == 0)
            packed[i / 8] = 0;
        packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | bytes[i] << (i % 8));
    }
}

// --- enumeration ---

int EnumValtrixVars()
{
    if (!pDB) {
        valtrix_variables_enumerateded = 0;
        return 0;
    }
    uint32_t pos;
    for (T5MapItem* item = T5Map_GetFirst(pDB, &pos); item; item = T5Map_GetNext(pDB, &pos))
        T5Map_GetSymbol(pDB, item);
    valtrix_variables_enumerateded = 1;
    return 1;
}

void ValtrixApplicationChanged() { valtrix_application_generation = valtrix_application_generation + 1; }

void ClearValtrixFlags()
{
    valtrix_variables_enumerateded = 0;
    valtrix_total_variables_enumerated = 0;
}

// --- the exchange tables ---

void ValtrixClearExchange()
{
    BoolInputEntries = BoolOutputEntries = BoolSysEntries = 0;
    WordInputEntries = WordOutputEntries = WordSREntries = 0;
}

void ValtrixBuildExchange()
{
    ValtrixClearExchange();
    const uint32_t n = ValtrixI0_VarLoc ? std::min(ValtrixI0_VarLocCount, VALTRIX_VARLOC_COUNT) : 0;
    for (uint32_t i = 0; i < n && pDB; ++i) {
        const uint32_t token = GetLe32(ValtrixI0_VarLoc + 4 * i);
        if (token == 0)
            continue;
        const uint32_t ref = PositionRef(i);
        if ((i < 1024) || (i >= 1344 && i < 5440))
            AddBit(ref, token);
        else
            AddWord(ref, token);
    }
    FistScanRegFlag = 3;
}

void ValtrixUpdateWordSRRegs()
{
    const bool first = FistScanRegFlag & 1;
    for (uint32_t k = 0; k < WordSREntries && pDB; ++k) {
        VmDbWordSREntry& e = VmDbWordSR_ptr[k];
        const uint16_t reg = GetLe16(Reg(e.reg)), vm = T5_Rd16(Vm(e.vm));
        if (first || !(e.flags & VMDB_TWOWAY_WORD)) {
            T5_Wr16(Vm(e.vm), reg);
            e.last = reg;
            continue;
        }
        if (reg == vm) {
            e.last = reg;
            continue;
        }
        // The application's write is stored within the register row's limits (a read-only row has
        // none), without the actions a write from outside starts (no mode change, no network
        // restart); a refused write shows the register's value.
        if (vm != e.last && vm >= e.min && vm <= e.max)
            PutLe16(Reg(e.reg), vm);
        const uint16_t now = GetLe16(Reg(e.reg));
        T5_Wr16(Vm(e.vm), now);
        e.last = now;
    }
    FistScanRegFlag &= ~1;
}

void ValtrixUpdateBitSysRegs()
{
    const bool first = FistScanRegFlag & 2;
    for (uint32_t k = 0; k < BoolSysEntries && pDB; ++k) {
        VmDbBitEntry& e = VmDbBitSys_ptr[k];
        if (!first && (e.bit & VMDB_TWOWAY)) {
            SyncBit(e);
            continue;
        }
        uint8_t& vm = *Vm(e.vm);
        vm = (*Reg(e.reg) & e.on) ? 1 : 0;
        e.last = vm;
    }
    FistScanRegFlag &= ~2;
}

void ValtrixUpdateBitInputRegs() { SyncBits(VmDbBitInput_ptr, BoolInputEntries); }
void ValtrixUpdateWordInputRegs() { SyncWords(VmDbWordInput_ptr, WordInputEntries); }
void ValtrixUpdateBitOutputRegs() { SyncBits(VmDbBitOutput_ptr, BoolOutputEntries); }
void ValtrixUpdateWordOutputRegs() { SyncWords(VmDbWordOutput_ptr, WordOutputEntries); }

void ValtrixForceS9()
{
    for (uint32_t k = 0; k < BoolSysEntries && pDB; ++k)
        if (VmDbBitSys_ptr[k].ref == 1544)
            *Vm(VmDbBitSys_ptr[k].vm) = 1;
}
