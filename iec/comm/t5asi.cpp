/*
 * Turns the code's AS-i configuration into a segment block of master records and item records,
 * then moves item values between application variables and master I/O bytes once per cycle through
 * a replaceable table of hardware operations. ReadConfig checks that the configuration lies in the
 * code, GetSizing sizes the segment from its capacities, and Open or HotStart call Build to lay
 * out the head, masters and items and link each item to a master byte and a variable before
 * calling the hardware's init, applyConfig and readConfig. Exchange writes output items, calls the
 * hardware exchange, then reads input, flag and list items back into unlocked variables. Close
 * drives all outputs to 0 with one last exchange before exit.
 */
#include "iec/comm/t5asi.h"

#include <cstring>

#include "core/util.h"
#include "iec/vm/t5vm.h"

namespace {

// The configuration head is 12 bytes, five little-endian 16-bit fields plus two more bytes copied
// into the block as they are; each master definition takes 192 bytes, and item definitions follow
// the last master.
constexpr uint32_t kConfigHead = 12, kMasterDef = 192;

// Kinds stored in T5AsiItem::kind; 0, the value of a zeroed item, marks an item Build left
// unlinked, and both loops of Exchange skip it.
enum : uint8_t { K_IN = 1, K_OUT = 2, K_FLAG = 3, K_LIST = 4, K_IN_NOT = 5, K_OUT_NOT = 6 };

// --- the hardware stubs of this controller ------------------------------------------------------

int NoOpen() { return 0; }
int NoInit(T5VmDb*) { return 0; }
void Nothing(T5VmDb*) {}
uint32_t Zero2(T5VmDb*, uint16_t, uint8_t) { return 0; }
uint32_t Zero3(T5VmDb*, uint16_t, uint8_t, uint8_t) { return 0; }
uint32_t Zero1(T5VmDb*, uint16_t) { return 0; }
// The stub table in field order: isHWOpen returns 0, init succeeds with 0, exit, exchange,
// readConfig and applyConfig do nothing, and the five parameter calls return 0.
const T5AsiHardware kStubs = {NoOpen, NoInit, Nothing, Nothing, Nothing, Nothing, Zero2, Zero3, Zero3, Zero2, Zero1};
// Every T5Asi_ call dispatches through this table, which starts as the stubs.
const T5AsiHardware* g_hw = &kStubs;

// --- the configuration ------------------------------------------------------------------------------

struct Config {
    // masters and items are the counts in the code; masterCap and itemCap are the capacities the
    // segment is sized for; flags bit 0 makes Open and HotStart apply the configuration to the
    // hardware.
    uint16_t masters, items, masterCap, itemCap, flags;
    uint32_t at;  // code offset of the configuration
};

// The configuration when its head, master definitions and item definitions lie in the code and
// its counts within its capacities.
bool ReadConfig(const T5Code* c, Config* k)
{
    // The whole 12-byte head must lie in the code before any field of it is read.
    const uint8_t* p = T5VMCode_AsiConfig(c);
    if (!p || !T5VMCode_At(c, p - c->data, kConfigHead))
        return false;
    *k = {GetLe16(p), GetLe16(p + 2), GetLe16(p + 4), GetLe16(p + 6), GetLe16(p + 8), static_cast<uint32_t>(p - c->data)};
    // Counts above the capacities would not fit the records that GetSizing reserves from those
    // capacities.
    if (k->masters > k->masterCap || k->items > k->itemCap) {
        T5EVSTRACE("AS-i configuration: %u masters, %u items beyond its capacities\n", k->masters, k->items);
        return false;
    }
    // Items begin after the head and all master definitions; the 64-bit sum cannot wrap. Example:
    // configuration at 100 with 2 masters puts the first item at 100 + 12 + 384 = 496.
    uint64_t at = k->at + kConfigHead + uint64_t{kMasterDef} * k->masters;
    for (uint16_t i = 0; i < k->items; ++i) {
        // Bit 7 of an item's eighth byte marks a 12-byte definition carrying a complex-type
        // offset; the first 8-byte check makes reading that byte legal before the full length is
        // checked.
        if (!T5VMCode_At(c, at, 8) || !T5VMCode_At(c, at, (c->data[at + 7] & 0x80) ? 12 : 8)) {
            T5EVSTRACE("AS-i configuration: item %u outside the code\n", i);
            return false;
        }
        at += (c->data[at + 7] & 0x80) ? 12 : 8;
    }
    return true;
}

// Head layout as used in this file: offset 0 master count, 2 item count, 4 master capacity, 6 item
// capacity, 8 flags, 12 and 16 the database offsets of the master and item arrays.
uint8_t* Block(T5VmDb* db) { return T5_SegBytes(db->table[T5SEG_ASI]) >= T5ASI_HEAD ? T5_Seg(db, T5SEG_ASI) : nullptr; }
T5AsiItem* Items(T5VmDb* db) { return static_cast<T5AsiItem*>(T5_DbPtr(db, T5_Rd32(Block(db) + 16))); }
uint16_t ItemCount(T5VmDb* db) { return Block(db) ? T5_Rd16(Block(db) + 2) : 0; }

// Zeroing the head sets both counts to 0, so MasterCount, ItemCount, Exchange and Close find
// nothing to do.
void ClearHead(T5VmDb* db)
{
    if (uint8_t* b = Block(db))
        std::memset(b, 0, T5ASI_HEAD);
}

// Builds and links the block from the configuration with the block's capacities.
bool Build(const T5Code* c, T5VmDb* db, const Config& k, uint16_t masterCap, uint16_t itemCap)
{
    uint8_t* b = Block(db);
    // Capacities, not counts, size the layout, so a hot start with more items can reuse it; 64-bit
    // arithmetic keeps the total from wrapping. Example: 1 master and 10 items need 20 + 380 + 200
    // = 600 bytes.
    const uint64_t need = T5ASI_HEAD + uint64_t{sizeof(T5AsiMaster)} * masterCap + uint64_t{sizeof(T5AsiItem)} * itemCap;
    if (!b || need > T5_SegBytes(db->table[T5SEG_ASI]) || k.masters > masterCap || k.items > itemCap)
        return false;
    std::memset(b, 0, T5ASI_HEAD);
    // The copied head brings the counts and flags; offsets 4 and 6 are then overwritten with the
    // capacities actually in use.
    std::memcpy(b, c->data + k.at, kConfigHead);
    T5_Wr16(b + 4, masterCap);
    T5_Wr16(b + 6, itemCap);
    const uint32_t base = db->table[T5SEG_ASI].data;
    T5_Wr32(b + 12, base + T5ASI_HEAD);
    // Items start after masterCap master records, not after the used ones, so the item array stays
    // put when the master count changes within capacity.
    T5_Wr32(b + 16, base + T5ASI_HEAD + static_cast<uint32_t>(sizeof(T5AsiMaster)) * masterCap);
    for (uint16_t m = 0; m < k.masters; ++m) {
        // T5VMAsi_Master reads the capacity and array offset just written at head offsets 4 and
        // 12, so those writes must come first.
        T5AsiMaster& ms = *T5VMAsi_Master(db, m);
        // Everything but hardware is reset, including the I/O images and the first/count pairs
        // that the item loop rebuilds below.
        const uint32_t hw = ms.hardware;
        ms = T5AsiMaster{};
        ms.hardware = hw;
        ms.def = k.at + kConfigHead + kMasterDef * m;
    }
    uint32_t at = k.at + kConfigHead + kMasterDef * k.masters;
    T5AsiItem* items = Items(db);
    for (uint16_t i = 0; i < k.items; ++i) {
        const uint8_t* d = c->data + at;
        T5AsiItem& it = items[i];
        it = T5AsiItem{};
        it.def = at;
        const uint16_t type = GetLe16(d), index = GetLe16(d + 2);
        const uint8_t master = d[4], slave = d[5], sel = d[6], fl = d[7];
        const uint32_t ct = (fl & 0x80) ? GetLe32(d + 8) : 0;
        at += (fl & 0x80) ? 12 : 8;
        // The low 7 bits of the type word are the IEC type code; bit 7 selects a variable from the
        // external pointer table below.
        it.type = static_cast<uint8_t>(type & 0x7F);
        // An item that names no master of the configuration or no slave address stays unlinked.
        if (master >= k.masters || slave >= T5ASI_SLAVES) {
            T5EVSTRACE("AS-i item %u: master %u slave %u\n", i, master, slave);
            continue;
        }
        T5AsiMaster& ms = *T5VMAsi_Master(db, master);
        const bool odd = slave & 1;
        // Flag bit 3: one of the master's 16 flag bits, sel 1..16. Example: sel 11 gives flags[1]
        // and mask 1 << 2 = 0x04.
        if (fl & 0x08) {
            if (sel < 1 || sel > 16)
                continue;
            it.kind = K_FLAG;
            it.mask = static_cast<uint8_t>(1u << ((sel - 1) & 7));
            it.data = T5_DbOffset(db, &ms.flags[sel > 8]);
        } else if (fl & 0x04) {
            // Flag bit 2: sel must be exactly 1, 2, 4, 8 or 16 to pick one of five slave lists;
            // the slave's bit is slave % 8 of byte slave / 8, so slave 13 gives byte 1, mask 0x20.
            const int list = sel == 1 ? 0 : sel == 2 ? 1 : sel == 4 ? 2 : sel == 8 ? 3 : sel == 16 ? 4 : -1;
            if (list < 0)
                continue;
            it.kind = K_LIST;
            it.mask = static_cast<uint8_t>(1u << (slave % 8));
            it.data = T5_DbOffset(db, &ms.lists[list][slave / 8]);
        } else {
            const bool out = fl & 0x02, inverted = fl & 0x10;
            it.kind = out ? (inverted ? K_OUT_NOT : K_OUT) : (inverted ? K_IN_NOT : K_IN);
            // sel is the nibble mask of the slave's bits in its I/O byte, moved to the high nibble
            // for odd addresses: slave 5 with sel 0x0F gives byte 2, mask 0xF0. Flag bit 1 picks
            // outputs, bit 4 inverts single-bit items in Exchange.
            it.mask = static_cast<uint8_t>(odd ? sel << 4 : sel);
            it.data = T5_DbOffset(db, out ? &ms.outputs[slave / 2] : &ms.inputs[slave / 2]);
            // Per master, the first item index and number of input and of output items; first is
            // taken when the count is still 0.
            uint16_t& first = out ? ms.outFirst : ms.inFirst;
            uint16_t& count = out ? ms.outCount : ms.inCount;
            if (!count)
                first = i;
            ++count;
        }
        // The variable.
        const T5DbTable& lf = db->table[T5SEG_LOCKFLAGS];
        // Flag bit 7: the variable sits at the complex-type offset, kept only when 4 bytes from
        // there fit in that segment; such items get no lock.
        if (fl & 0x80) {
            if (uint64_t{ct} + 4 <= T5_SegBytes(db->table[T5SEG_CTSEG]))
                it.var = db->table[T5SEG_CTSEG].data + ct;
            continue;
        }
        // The lock flag byte of the variable index, when that index is within the lock segment's
        // capacity.
        if (index < lf.capacity)
            it.lock = lf.data + index;
        // Type bit 7: the variable's database offset is read from the external pointer table, and
        // its lock bit is 0x80.
        if (type & 0x80) {
            if (index < db->table[T5SEG_XVPTRS].capacity)
                it.var = T5_Seg<uint32_t>(db, T5SEG_XVPTRS)[index];
            it.lockMask = 0x80;
            continue;
        }
        unsigned seg = 0;
        uint32_t width = 0;
        // Other types keep width 0 and no variable, so Exchange skips the item. Example: INT index
        // 3 gives DATA16 start + 6 with lock bit 2.
        switch (it.type) {
        case T5C_BOOL: case T5C_SINT: case T5C_USINT: seg = T5SEG_DATA8, width = 1, it.lockMask = 1; break;
        case T5C_INT: case T5C_UINT: seg = T5SEG_DATA16, width = 2, it.lockMask = 2; break;
        case T5C_DINT: case T5C_UDINT: seg = T5SEG_DATA32, width = 4, it.lockMask = 4; break;
        case T5C_TIME: seg = T5SEG_TIME, width = 4, it.lockMask = 16; break;
        default: break;
        }
        if (width && index < db->table[seg].capacity)
            it.var = db->table[seg].data + width * index;
    }
    return true;
}

// Bytes Exchange moves for a type; with 0 an output reads as 0 and an input writes nothing.
uint32_t Width(uint8_t type)
{
    switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: return 4;
    default: return 0;
    }
}

}  // namespace

// The head alone when the configuration is absent or invalid, else head plus records for the
// capacities. Example: capacities 2 and 8 give 20 + 760 + 160 = 940 bytes.
uint32_t T5VMAsi_GetSizing(const T5Code* c)
{
    Config k;
    if (!ReadConfig(c, &k))
        return T5ASI_HEAD;
    return T5ASI_HEAD + static_cast<uint32_t>(sizeof(T5AsiMaster)) * k.masterCap + static_cast<uint32_t>(sizeof(T5AsiItem)) * k.itemCap;
}

// k counts from 0 and is checked against the capacity at head offset 4, not against the master
// count.
T5AsiMaster* T5VMAsi_Master(T5VmDb* db, uint32_t k)
{
    uint8_t* b = Block(db);
    if (!b || k >= T5_Rd16(b + 4))
        return nullptr;
    return static_cast<T5AsiMaster*>(T5_DbPtr(db, T5_Rd32(b + 12))) + k;
}

uint16_t T5VMAsi_MasterCount(T5VmDb* db) { return Block(db) ? T5_Rd16(Block(db)) : 0; }

// A failed read or build clears the head and still returns 0, so the application runs without
// AS-i; a nonzero init result is returned before the configuration is applied or read.
int T5VMAsi_Open(const T5Code* c, T5VmDb* db)
{
    Config k;
    if (!ReadConfig(c, &k) || !Build(c, db, k, k.masterCap, k.itemCap)) {
        ClearHead(db);
        return 0;
    }
    const int rc = T5Asi_Init(db);
    if (rc)
        return rc;
    if (k.flags & 1)
        T5Asi_ApplyConfig(db);
    T5Asi_ReadConfig(db);
    return 0;
}

// Returns 0 with no block or no configuration, and 39 when the new configuration is unreadable,
// has another master count, or has more items than the block's item capacity.
int T5VMAsi_CanHotStart(const T5Code* c, T5VmDb* db)
{
    Config k;
    uint8_t* b = Block(db);
    if (!b || !T5VMCode_AsiConfig(c))
        return 0;
    if (!ReadConfig(c, &k))
        return 39;
    return k.masters != T5_Rd16(b) || T5_Rd16(b + 6) < k.items ? 39 : 0;
}

// Rebuilds within the block's existing capacities; a removed configuration clears the head, and
// init runs only when the hardware reports it is not open.
int T5VMAsi_HotStart(const T5Code* c, T5VmDb* db)
{
    uint8_t* b = Block(db);
    if (!b)
        return 0;
    if (!T5VMCode_AsiConfig(c)) {
        ClearHead(db);
        return 0;
    }
    Config k;
    if (T5VMAsi_CanHotStart(c, db) || !ReadConfig(c, &k))
        return 39;
    if (!Build(c, db, k, T5_Rd16(b + 4), T5_Rd16(b + 6)))
        return 39;
    if (!T5Asi_IsHWOpen()) {
        if (const int rc = T5Asi_Init(db))
            return rc;
    }
    if (k.flags & 1)
        T5Asi_ApplyConfig(db);
    T5Asi_ReadConfig(db);
    return 0;
}

int T5VMAsi_Exchange(T5VmDb* db)
{
    if (!Block(db) || !T5VMAsi_MasterCount(db))
        return 0;
    T5AsiItem* items = Items(db);
    const uint16_t n = ItemCount(db);
    for (uint16_t i = 0; i < n; ++i) {
        const T5AsiItem& it = items[i];
        // Outputs go first: each linked output item's variable is written into its master byte
        // before the hardware exchange sends the image.
        if (!it.var || (it.kind != K_OUT && it.kind != K_OUT_NOT))
            continue;
        const uint8_t b = Width(it.type) ? *static_cast<uint8_t*>(T5_DbPtr(db, it.var)) : 0;
        uint8_t& d = *static_cast<uint8_t*>(T5_DbPtr(db, it.data));
        // Nibble masks copy the low 4 bits of the value; any other mask sets its bits when a
        // nonzero value matches kind K_OUT, else clears them. Example: K_OUT_NOT with value 0 sets
        // the bits, value 5 clears them.
        if (it.mask == 0x0F)
            d = static_cast<uint8_t>((d & 0xF0) | (b & 0x0F));
        else if (it.mask == 0xF0)
            d = static_cast<uint8_t>((d & 0x0F) | (b & 0x0F) << 4);
        else if ((b != 0) == (it.kind == K_OUT))
            d |= it.mask;
        else
            d &= static_cast<uint8_t>(~it.mask);
    }
    // The hardware exchange sits between the two loops, so inputs read below are the ones it just
    // delivered.
    T5Asi_Exchange(db);
    for (uint16_t i = 0; i < n; ++i) {
        const T5AsiItem& it = items[i];
        if (!it.var || !it.kind || it.kind == K_OUT || it.kind == K_OUT_NOT)
            continue;
        // A set lock bit keeps the variable at its forced value.
        if (it.lock && (*static_cast<uint8_t*>(T5_DbPtr(db, it.lock)) & it.lockMask))
            continue;
        const uint8_t d = *static_cast<uint8_t*>(T5_DbPtr(db, it.data));
        uint32_t v;
        // Flags and lists give 0 or 1, nibble masks 0..15, any other mask 1 when a masked bit is
        // set for K_IN, inverted for K_IN_NOT.
        if (it.kind == K_FLAG || it.kind == K_LIST)
            v = (d & it.mask) != 0;
        else if (it.mask == 0x0F)
            v = d & 0x0F;
        else if (it.mask == 0xF0)
            v = d >> 4;
        else
            v = ((d & it.mask) != 0) == (it.kind == K_IN);
        void* var = T5_DbPtr(db, it.var);
        switch (Width(it.type)) {
        // BOOL variables receive only 0 or 1.
        case 1: *static_cast<uint8_t*>(var) = static_cast<uint8_t>(it.type == T5C_BOOL ? v != 0 : v); break;
        case 2: T5_Wr16(var, static_cast<uint16_t>(v)); break;
        case 4: T5_Wr32(var, v); break;
        default: break;
        }
    }
    return 0;
}

void T5VMAsi_Close(T5VmDb* db)
{
    if (!Block(db) || !T5VMAsi_MasterCount(db))
        return;
    // Every master's output image is zeroed and exchanged once, so the slaves see all outputs off
    // before the hardware exits.
    for (uint16_t m = 0; m < T5VMAsi_MasterCount(db); ++m)
        std::memset(T5VMAsi_Master(db, m)->outputs, 0, sizeof T5AsiMaster::outputs);
    T5Asi_Exchange(db);
    T5Asi_Exit(db);
}

void T5VMAsi_GetMasterProfiles(T5VmDb* db, uint32_t master, uint8_t* out)
{
    // master counts from 1; 0 or a number beyond the master count yields 256 bytes of 0xFF.
    const T5AsiMaster* m = master && master <= T5VMAsi_MasterCount(db) ? T5VMAsi_Master(db, master - 1) : nullptr;
    if (m)
        std::memcpy(out, m->profiles, 256);
    else
        std::memset(out, 0xFF, 256);
}

// A null table restores the stubs, so g_hw is never null.
void T5Asi_SetHardware(const T5AsiHardware* hw) { g_hw = hw ? hw : &kStubs; }
int T5Asi_IsHWOpen() { return g_hw->isHWOpen(); }
int T5Asi_Init(T5VmDb* db) { return g_hw->init(db); }
void T5Asi_Exit(T5VmDb* db) { g_hw->exit(db); }
void T5Asi_Exchange(T5VmDb* db) { g_hw->exchange(db); }
void T5Asi_ReadConfig(T5VmDb* db) { g_hw->readConfig(db); }
void T5Asi_ApplyConfig(T5VmDb* db) { g_hw->applyConfig(db); }
uint32_t T5Asi_ReadPP(T5VmDb* db, uint16_t m, uint8_t s) { return g_hw->readPP(db, m, s); }
uint32_t T5Asi_WritePP(T5VmDb* db, uint16_t m, uint8_t s, uint8_t v) { return g_hw->writePP(db, m, s, v); }
uint32_t T5Asi_SendParameter(T5VmDb* db, uint16_t m, uint8_t s, uint8_t v) { return g_hw->sendParameter(db, m, s, v); }
uint32_t T5Asi_ReadPI(T5VmDb* db, uint16_t m, uint8_t s) { return g_hw->readPI(db, m, s); }
uint32_t T5Asi_StorePI(T5VmDb* db, uint16_t m) { return g_hw->storePI(db, m); }
