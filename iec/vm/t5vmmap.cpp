/*
 * Builds an index inside the VM database over the code's variable map section and answers lookups
 * on it. Each map entry gets an item record holding its entry's code offset, the database offsets
 * of its data and lock byte, and the links of three hashed chains: by data index, by tag and by
 * name. Sizing (T5VMMap_GetSizing) must run before the build or hot restart, which rebuild every
 * chain from the code. Accessors read entry fields back from the current code through the stored
 * offset, and the optional status block (VSI) sits right after each item. Symbol paths resolve to
 * a map item and then walk complex-type records. T5VMHot_PrcVarMap checks whether a changed code's
 * segment marks fit the running database, and with `apply` it moves those marks.
 */
#include "iec/vm/t5vmmap.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "core/util.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmfbl.h"

namespace {

// The map section's head and an entry's fields, at byte offsets.
constexpr uint32_t HEAD_SIZE = 16;
// The entry header is 16 bytes (fields at offsets 0 to 14), and the name text starts right after
// it. This is also the smallest size an entry may declare.
constexpr uint32_t ENTRY_NAME = 16;
// A map item's fields past the item record when the map carries VSI.
constexpr uint16_t ITEM_PLAIN = sizeof(T5MapItem);
// The item segment's element size must equal one of these two layouts; ItemAt refuses any other.
constexpr uint16_t ITEM_VSI = sizeof(T5MapItem) + sizeof(T5MapVsi);

// Filled by ReadHead from bytes 0, 2, 4, 6 and 8 of the section; byte 14 carries the validity
// marker.
struct MapHead {
    uint32_t at;        // offset of the section in the code
    uint16_t first;     // offset of the first entry from the section
    uint16_t capacity;
    uint16_t entries;
    uint16_t options;
    uint32_t stamp;
};

// The head of a valid map section.
bool ReadHead(const T5Code* code, MapHead* h)
{
    const uint8_t* map = T5VMCode_GetVarMap(code);
    // The head's 16 bytes must lie inside the code before any field is read.
    if (!map || !T5VMCode_At(code, map - code->data, HEAD_SIZE))
        return false;
    h->at = static_cast<uint32_t>(map - code->data);
    // A section without the valid marker counts as no map at all.
    if (T5VMCode_U16(code, h->at + 14ull) != T5MAP_VALID)
        return false;
    h->first = T5VMCode_U16(code, h->at);
    h->capacity = T5VMCode_U16(code, h->at + 2ull);
    h->entries = T5VMCode_U16(code, h->at + 4ull);
    h->options = T5VMCode_U16(code, h->at + 6ull);
    h->stamp = T5VMCode_U32(code, h->at + 8ull);
    // Rejecting more entries than capacity keeps the item segment's used count within the capacity
    // that GetSizing sets.
    return h->entries <= h->capacity;
}

// The options word chooses whether each item carries a VSI block.
uint16_t ItemSize(const MapHead& h) { return (h.options & T5MAP_VSI) ? ITEM_VSI : ITEM_PLAIN; }

// Fields of the entry at `e` (an offset in the code).
uint16_t EntrySize(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e); }
// Offsets 2 to 14 lie within the 16-byte header; callers must have checked the header's range
// first (EntryOf, Fill).
uint16_t EntryType(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 2ull); }
uint16_t EntryIndex(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 4ull); }
uint16_t EntryDim(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 6ull); }
uint16_t EntryStrLen(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 8ull); }
uint16_t EntryDataOff(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 10ull); }
uint16_t EntryTag(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 12ull); }
uint16_t EntryFlags(const T5Code* c, uint32_t e) { return T5VMCode_U16(c, e + 14ull); }

// A NUL-terminated text that starts at `at` and ends inside the code and before `limit`.
const char* TextAt(const T5Code* c, uint64_t at, uint64_t limit)
{
    // The limit is clamped to the code size, so memchr never looks past the code. For example, at
    // 100 with limit 110 searches bytes 100 to 109.
    limit = std::min<uint64_t>(limit, c->size);
    if (at >= limit)
        return nullptr;
    const auto* s = reinterpret_cast<const char*>(c->data + at);
    return std::memchr(s, 0, limit - at) ? s : nullptr;
}

const char* EntryName(const T5Code* c, uint32_t e)
{
    // Only entries with the name flag carry text, and it must end before the entry's declared
    // size.
    if (!(EntryFlags(c, e) & T5MAPF_NAME))
        return nullptr;
    return TextAt(c, e + static_cast<uint64_t>(ENTRY_NAME), e + static_cast<uint64_t>(EntrySize(c, e)));
}

// The u32 at byte k of an entry's complex-type or property data.
bool EntryDataWord(const T5Code* c, uint32_t e, uint32_t k, uint32_t* v)
{
    // The sum is computed in 64 bits, so entry offset, data offset and k cannot wrap. A data
    // offset of 0 means the entry has no data area.
    const uint64_t at = e + static_cast<uint64_t>(EntryDataOff(c, e)) + k;
    if (!EntryDataOff(c, e) || !T5VMCode_At(c, at, 4))
        return false;
    *v = T5VMCode_U32(c, at);
    return true;
}

// Element width of a type code, 0 for a type without fixed-width data.
uint32_t TypeWidth(uint16_t type)
{
    uint32_t width = 0;
    // A type TypeClass does not know also yields 0.
    return T5Tools_TypeClass(type, nullptr, nullptr, &width) ? width : 0;
}

// Database offset of element `index` of a type's segment (for STRING and external variables
// the pointer-table entry), 0 when it lies outside the segment.
uint32_t ElementOffset(T5VmDb* db, uint16_t type, uint32_t index)
{
    unsigned seg = T5SEG_COUNT;
    uint32_t width = 0;
    // External variables always go through the external pointer table, whatever their base type.
    if (type & T5C_EXTERN)
        seg = T5SEG_XVPTRS;
    else if (!T5Tools_TypeClass(type, &seg, nullptr, &width))
        return 0;
    // Pointer tables hold 4-byte entries, so the type's own width does not apply. Example: a
    // 4-byte element at index 5 in a segment at 0x200 gives 0x214.
    if (seg == T5SEG_XVPTRS || seg == T5SEG_STRINGPTRS)
        width = 4;
    // 0 also serves as the items' "no data" value.
    if (index >= db->table[seg].capacity)
        return 0;
    return db->table[seg].data + width * index;
}

// Type codes that compare alike in lookups by index: unsigned types as their signed twins.
uint16_t IndexClass(uint16_t type)
{
    // With this mapping, a USINT and a SINT with the same index find the same item in
    // T5Map_GetByIndex.
    switch (type) {
    case T5C_USINT: return T5C_SINT;
    case T5C_UINT: return T5C_INT;
    case T5C_UDINT: return T5C_DINT;
    case T5C_ULINT: return T5C_LINT;
    default: return type;
    }
}

uint32_t* Buckets(T5VmDb* db) { return T5_Seg<uint32_t>(db, T5SEG_MAPBUCKETS); }

bool HasBuckets(T5VmDb* db)
{
    const T5DbTable& b = db->table[T5SEG_MAPBUCKETS];
    // Every bucket user checks this first: the segment must exist with at least T5MAP_BUCKETS
    // words of 4 bytes.
    return b.data && b.capacity >= T5MAP_BUCKETS && b.elemSize == 4;
}

T5MapItem* ItemAtOffset(T5VmDb* db, uint32_t off) { return static_cast<T5MapItem*>(T5_DbPtr(db, off)); }

T5MapItem* ItemAt(T5VmDb* db, uint32_t n)
{
    const T5DbTable& t = db->table[T5SEG_MAPITEMS];
    // The item number must be below both used and capacity. Returning null here is also what ends
    // GetFirst/GetNext iteration.
    if (n >= t.used || n >= t.capacity || (t.elemSize != ITEM_PLAIN && t.elemSize != ITEM_VSI))
        return nullptr;
    return reinterpret_cast<T5MapItem*>(T5_Seg(db, T5SEG_MAPITEMS) + static_cast<size_t>(t.elemSize) * n);
}

const T5Code* CodeOf(T5VmDb* db) { return db ? T5VMCode_OfDb(db) : nullptr; }

// The item's entry, read from the database's current code; false when either is missing.
bool EntryOf(T5VmDb* db, const T5MapItem* item, const T5Code** code)
{
    *code = CodeOf(db);
    // Only the 16-byte header is range-checked here; name and data reads check their own ranges.
    return item && *code && T5VMCode_At(*code, item->entry, ENTRY_NAME);
}

bool SameText(const char* a, const char* b) { return T5VMStr_ICmp(a, b) == 0; }

// Fills one item from its entry and links it into its buckets.
void FillItem(T5VmDb* db, const T5Code* c, uint32_t e, T5MapItem* item, bool clearVsi)
{
    const uint16_t type = EntryType(c, e), index = EntryIndex(c, e), flags = EntryFlags(c, e);
    item->entry = e;
    item->data = 0;
    // A non-external complex variable's first data word is an offset into the complex-type
    // segment. An offset past that segment leaves data at 0.
    if ((type & 0x7F) == T5C_COMPLEX && !(type & T5C_EXTERN)) {
        uint32_t off;
        const T5DbTable& ct = db->table[T5SEG_CTSEG];
        if (EntryDataWord(c, e, 0, &off) && off < T5_SegBytes(ct))
            item->data = ct.data + off;
    } else {
        item->data = ElementOffset(db, type, index);
    }
    const T5DbTable& lk = db->table[T5SEG_LOCKFLAGS];
    // One lock byte per data index; 0 when the index is outside the lock segment.
    item->lock = index < lk.capacity ? lk.data + index : 0;
    uint32_t* b = Buckets(db);
    const uint32_t self = T5_DbOffset(db, item);
    // Each item is pushed at the head of its chain. Buckets and links hold database offsets of
    // items, and 0 ends a chain. The low four bits of the index pick one of 16 buckets, e.g. index
    // 37 goes to bucket 5.
    item->nextIndex = b[T5MAP_BYINDEX + (index & 15)];
    b[T5MAP_BYINDEX + (index & 15)] = self;
    item->nextTag = 0;
    // Only entries with the tag flag join a tag chain.
    if (flags & T5MAPF_TAG) {
        const uint16_t tag = EntryTag(c, e);
        item->nextTag = b[T5MAP_BYTAG + (tag & 15)];
        b[T5MAP_BYTAG + (tag & 15)] = self;
    }
    item->nextName = 0;
    if (const char* name = EntryName(c, e)) {
        // Names use 17 buckets. Example: "AB" hashes to 65*33+66 = 2211, and 2211 % 17 = 1. "ab"
        // folds to the same hash, matching the case-insensitive compare in lookups.
        const uint32_t k = T5MAP_BYNAME + T5Map_NameHash(name) % 17;
        item->nextName = b[k];
        b[k] = self;
    }
    // VSI is zeroed only when the map stamp changed, so a rebuild of the same map keeps existing
    // status bits and stamps.
    if (clearVsi && db->table[T5SEG_MAPITEMS].elemSize == ITEM_VSI)
        std::memset(reinterpret_cast<uint8_t*>(item) + ITEM_PLAIN, 0, sizeof(T5MapVsi));
}

void Fill(T5VmDb* db, const T5Code* c, const MapHead& h)
{
    if (!HasBuckets(db))
        return;
    // The chains must be emptied first, because FillItem pushes onto the bucket heads and would
    // otherwise link into stale items.
    std::memset(Buckets(db), 0, 4 * T5MAP_BUCKETS);
    T5VmGlobals* g = T5_Globals(db);
    // The stamp is compared here and stored only at the end, after every item is filled.
    const bool clearVsi = g->mapStamp != h.stamp;
    uint64_t e = h.at + static_cast<uint64_t>(h.first);
    const uint32_t used = db->table[T5SEG_MAPITEMS].used;
    // Entries are walked in sequence; the first word of each is its size, which leads to the next.
    for (uint32_t n = 0; n < used; ++n) {
        const uint16_t size = T5VMCode_U16(c, e);
        // The walk stops at a size below the header or an entry running past the code. Items past
        // that point are not linked into any chain.
        if (size < ENTRY_NAME || !T5VMCode_At(c, e, size))
            break;
        if (T5MapItem* item = ItemAt(db, n))
            FillItem(db, c, static_cast<uint32_t>(e), item, clearVsi);
        e += size;
    }
    g->mapStamp = h.stamp;
}

// The VSI of the item of (type, index), null when it has none.
T5MapVsi* VsiOf(T5VmDb* db, uint16_t type, uint32_t index)
{
    return T5Map_GetVSI(db, T5Map_GetByIndex(db, type, index));
}

// --- complex types ---

// A record of the complex-type definitions: the text offset of its name and the bytes after it.
struct TypeRec {
    // A record is a NUL-terminated name followed by a kind byte at nul+1 and further fields up to
    // nul+7.
    uint64_t nul;  // offset of the name's NUL in the code
    uint8_t kind;
};

// `rel` is relative to the start of the type definitions.
bool ReadType(const T5Code* c, uint32_t rel, TypeRec* r)
{
    const uint8_t* defs = T5VMCode_GetCTTypeDef(c);
    if (!defs)
        return false;
    const uint64_t at = static_cast<uint64_t>(defs - c->data) + rel;
    const char* name = TextAt(c, at, c->size);
    if (!name)
        return false;
    r->nul = at + std::strlen(name);
    // All 8 bytes from the NUL must lie in the code before kind or fields are read.
    if (!T5VMCode_At(c, r->nul, 8))
        return false;
    r->kind = c->data[r->nul + 1];
    return true;
}

// Callers reach this only after ReadType has succeeded, so the definitions exist.
uint32_t DefsOffset(const T5Code* c) { return static_cast<uint32_t>(T5VMCode_GetCTTypeDef(c) - c->data); }

// "[a]", "[a,b]" or "[a,b,c]" at the cursor: the indexes and their count (0 when malformed).
unsigned ParseIndexes(const char** p, uint32_t idx[3])
{
    // The cursor moves past "]" only on success. Example: "[2,10]x" gives {2,10}, count 2, and
    // leaves the cursor at "x".
    const char* s = *p;
    if (*s != '[')
        return 0;
    ++s;
    unsigned n = 0;
    for (;;) {
        // This returns 0 for a fourth index or for a missing number, as in "[]", "[,1]" or "[1,]".
        if (n == 3 || !std::isdigit(static_cast<unsigned char>(*s)))
            return 0;
        uint64_t v = 0;
        while (std::isdigit(static_cast<unsigned char>(*s))) {
            v = v * 10 + static_cast<uint64_t>(*s++ - '0');
            // Any index above UINT32_MAX makes the whole parse fail.
            if (v > UINT32_MAX)
                return 0;
        }
        idx[n++] = static_cast<uint32_t>(v);
        if (*s == ',') {
            ++s;
            continue;
        }
        if (*s != ']')
            return 0;
        *p = s + 1;
        return n;
    }
}

// Walks the rest of a path through the type records of a complex variable.
void* WalkComplex(T5VmDb* db, const T5Code* c, uint32_t rel, uint64_t address, const char* rest, uint16_t* type)
{
    const T5DbTable& ct = db->table[T5SEG_CTSEG];
    const uint64_t ctEnd = static_cast<uint64_t>(ct.data) + T5_SegBytes(ct);
    // The 64-step limit ends the walk even if type records refer back to each other.
    for (int depth = 0; depth < 64; ++depth) {
        TypeRec r;
        if (!ReadType(c, rel, &r))
            return nullptr;
        // At the end of the path the record must be a leaf (kind 1) whose type byte is at nul+2.
        // The element, counted as at least 1 byte wide, must end inside the complex-type segment.
        if (*rest == '\0') {
            if (r.kind != 1)
                return nullptr;
            const uint16_t t = c->data[r.nul + 2];
            if (address + std::max<uint32_t>(TypeWidth(t), 1) > ctEnd)
                return nullptr;
            *type = t;
            return T5_DbBytes(db) + address;
        }
        // Member access needs kind 5 or 7. The member count is at nul+2, and the first member's
        // offset from the definitions is at nul+4.
        if (*rest == '.') {
            if (r.kind != 5 && r.kind != 7)
                return nullptr;
            ++rest;
            const uint16_t members = T5VMCode_U16(c, r.nul + 2);
            uint64_t m = DefsOffset(c) + static_cast<uint64_t>(T5VMCode_U16(c, r.nul + 4));
            bool found = false;
            for (uint16_t k = 0; k < members && !found; ++k) {
                const char* name = TextAt(c, m, c->size);
                if (!name)
                    return nullptr;
                const size_t len = std::strlen(name);
                const uint64_t nul = m + len;
                if (!T5VMCode_At(c, nul, 8))
                    return nullptr;
                // When the rest is shorter than the member name, "x" is used, which fails the
                // delimiter test. The delimiter check keeps a member "A" from matching the path
                // "AB".
                const char after = std::strlen(rest) >= len ? rest[len] : 'x';
                if (std::strlen(rest) >= len && T5VMStr_NICmp(rest, name, static_cast<uint32_t>(len)) == 0 &&
                    (after == '\0' || after == '.' || after == '[')) {
                    // A matched member must have kind byte 6. Its type record offset is at nul+2,
                    // and its byte offset within the parent is at nul+4.
                    if (c->data[nul + 1] != 6)
                        return nullptr;
                    rel = T5VMCode_U16(c, nul + 2);
                    address += T5VMCode_U32(c, nul + 4);
                    rest += len;
                    found = true;
                }
                // The next member record starts after the 8 bytes that follow this name's NUL.
                m = nul + 8;
            }
            if (!found || address >= ctEnd)
                return nullptr;
            continue;
        }
        if (*rest == '[') {
            uint32_t idx[3];
            const unsigned n = ParseIndexes(&rest, idx);
            // An array record's kind is its dimension count plus one, so "[i,j]" needs kind 3.
            if (n == 0 || r.kind != n + 1)
                return nullptr;
            // Sizes are stored from the last dimension on: for x, y, z they read Z, Y, X.
            uint32_t size[3];
            // Example: sizes X=3 and Y=4 with "[1,2]" flatten to 1*4+2 = 6. That value is
            // multiplied by the element stride at nul+4, and the element's type record is at
            // nul+2.
            for (unsigned k = 0; k < n; ++k)
                size[k] = T5VMCode_U32(c, r.nul + 8 + 4ull * (n - 1 - k));
            uint64_t flat = 0;
            for (unsigned k = 0; k < n; ++k) {
                if (idx[k] >= size[k])
                    return nullptr;
                flat = flat * size[k] + idx[k];
            }
            rel = T5VMCode_U16(c, r.nul + 2);
            address += flat * T5VMCode_U32(c, r.nul + 4);
            if (address >= ctEnd)
                return nullptr;
            continue;
        }
        // Any other character at the cursor ends the walk with no result.
        return nullptr;
    }
    return nullptr;
}

}  // namespace

// --- build ---

int T5VMMap_GetSizing(T5DbTable* directory, const T5Code* code)
{
    MapHead h;
    // Returns 1 when the code has no valid map; the directory is left untouched then.
    if (!ReadHead(code, &h))
        return 1;
    T5DbTable& items = directory[T5SEG_MAPITEMS];
    items.elemSize = ItemSize(h);
    items.capacity = h.capacity;
    // Every map entry is in use from the start, so used and first-new both equal the entry count.
    items.used = items.firstNew = h.entries;
    T5DbTable& buckets = directory[T5SEG_MAPBUCKETS];
    buckets.elemSize = 4;
    buckets.capacity = T5MAP_BUCKETS;
    return 0;
}

int T5VMMap_Build(T5VmDb* db, const T5Code* code)
{
    MapHead h;
    // A code without a map is not an error; the chains are simply not built.
    if (ReadHead(code, &h))
        Fill(db, code, h);
    return 0;
}

int T5VMMap_CanHotRestart(T5VmDb* db, const T5Code* code)
{
    MapHead h;
    if (!ReadHead(code, &h))
        return 0;
    const T5DbTable& t = db->table[T5SEG_MAPITEMS];
    // Returns 1 when the new map needs a different item layout or capacity, which the existing
    // item segment cannot hold. A code without a map returns 0.
    return ItemSize(h) != t.elemSize || h.capacity != t.capacity ? 1 : 0;
}

int T5VMMap_HotRestart(T5VmDb* db, const T5Code* code)
{
    // Clearing happens before any check, so on every return path no chain points into the old
    // code's entries.
    if (HasBuckets(db))
        std::memset(Buckets(db), 0, 4 * T5MAP_BUCKETS);
    T5DbTable& t = db->table[T5SEG_MAPITEMS];
    MapHead h;
    if (!ReadHead(code, &h)) {
        // A new code without a map leaves an empty item segment.
        t.used = t.firstNew = 0;
        return 0;
    }
    if (ItemSize(h) != t.elemSize || h.capacity != t.capacity)
        return 1;
    t.used = t.firstNew = h.entries;
    Fill(db, code, h);
    return 0;
}

// --- lookups ---

uint32_t T5Map_NameHash(const char* name)
{
    uint32_t h = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        // Lowercase ASCII is folded to uppercase and the hash is kept to 16 bits, so names
        // differing only in case hash alike.
        const uint32_t ch = (*p >= 'a' && *p <= 'z') ? *p - 32u : *p;
        h = (h * 33 + ch) & 0xFFFF;
    }
    return h;
}

T5MapItem* T5Map_GetBySymbol(T5VmDb* db, const char* name)
{
    const T5Code* c = CodeOf(db);
    if (!c || !name || !HasBuckets(db))
        return nullptr;
    // At most `used` links are followed, so a chain that loops back on itself still ends.
    uint32_t guard = db->table[T5SEG_MAPITEMS].used;
    for (uint32_t off = Buckets(db)[T5MAP_BYNAME + T5Map_NameHash(name) % 17]; off && guard; --guard) {
        T5MapItem* item = ItemAtOffset(db, off);
        const char* s = EntryName(c, item->entry);
        if (s && SameText(s, name))
            return item;
        off = item->nextName;
    }
    return nullptr;
}

T5MapItem* T5Map_GetByIndex(T5VmDb* db, uint16_t type, uint32_t index)
{
    const T5Code* c = CodeOf(db);
    if (!c || !HasBuckets(db))
        return nullptr;
    // The wanted type goes through the same unsigned-to-signed mapping as each candidate's type.
    const uint16_t want = IndexClass(type);
    uint32_t guard = db->table[T5SEG_MAPITEMS].used;
    for (uint32_t off = Buckets(db)[T5MAP_BYINDEX + (index & 15)]; off && guard; --guard) {
        T5MapItem* item = ItemAtOffset(db, off);
        if (IndexClass(EntryType(c, item->entry)) == want && EntryIndex(c, item->entry) == index)
            return item;
        off = item->nextIndex;
    }
    return nullptr;
}

T5MapItem* T5Map_GetByTag(T5VmDb* db, uint16_t tag)
{
    const T5Code* c = CodeOf(db);
    if (!c || !HasBuckets(db))
        return nullptr;
    uint32_t guard = db->table[T5SEG_MAPITEMS].used;
    for (uint32_t off = Buckets(db)[T5MAP_BYTAG + (tag & 15)]; off && guard; --guard) {
        T5MapItem* item = ItemAtOffset(db, off);
        if (EntryTag(c, item->entry) == tag)
            return item;
        off = item->nextTag;
    }
    return nullptr;
}

T5MapItem* T5Map_GetFirst(T5VmDb* db, uint32_t* position)
{
    *position = 0;
    // The position is the item number; GetNext advances it before reading, and iteration stops at
    // the first null.
    return ItemAt(db, 0);
}

T5MapItem* T5Map_GetNext(T5VmDb* db, uint32_t* position)
{
    return ItemAt(db, ++*position);
}

T5MapItem* T5Map_GetByData(T5VmDb* db, const void* address)
{
    uint32_t pos;
    for (T5MapItem* item = T5Map_GetFirst(db, &pos); item; item = T5Map_GetNext(db, &pos))
        if (address && T5Map_GetData(db, item) == address)
            return item;
    return nullptr;
}

int T5Map_CheckPointer(T5VmDb* db, const void* item)
{
    uint32_t pos;
    // Accepts only pointers equal to a live item's start, not pointers into the middle of an item.
    for (T5MapItem* i = T5Map_GetFirst(db, &pos); i; i = T5Map_GetNext(db, &pos))
        if (i == item)
            return 1;
    return 0;
}

uint16_t T5Map_GetTypeCode(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    return EntryOf(db, item, &c) ? EntryType(c, item->entry) : 0;
}

uint16_t T5Map_GetDataIndex(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    return EntryOf(db, item, &c) ? EntryIndex(c, item->entry) : 0;
}

uint16_t T5Map_GetDimension(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    return EntryOf(db, item, &c) ? EntryDim(c, item->entry) : 0;
}

uint16_t T5Map_GetFlags(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    return EntryOf(db, item, &c) ? EntryFlags(c, item->entry) : 0;
}

void* T5Map_GetData(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    if (!EntryOf(db, item, &c) || !item->data)
        return nullptr;
    const uint16_t type = EntryType(c, item->entry);
    // An external variable's pointer-table entry holds the database offset of its value, which is
    // followed. Strings come from their string record, and all other types lie directly at the
    // stored offset.
    if (type & T5C_EXTERN)
        return T5_DbPtr(db, T5_Rd32(T5_DbBytes(db) + item->data));
    if (type == T5C_STRING)
        return T5_String(db, EntryIndex(c, item->entry));
    return T5_DbBytes(db) + item->data;
}

uint8_t* T5Map_GetLock(T5VmDb* db, const T5MapItem* item)
{
    return item ? static_cast<uint8_t*>(T5_DbPtr(db, item->lock)) : nullptr;
}

uint8_t T5Map_GetLockMask(uint16_t type)
{
    uint8_t bit = 0;
    // All external variables share the T5LOCK_XV lock bit, whatever their base type.
    if (type & T5C_EXTERN)
        return T5LOCK_XV;
    return T5Tools_TypeClass(type, nullptr, &bit, nullptr) ? bit : 0;
}

const char* T5Map_GetSymbol(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    return EntryOf(db, item, &c) ? EntryName(c, item->entry) : nullptr;
}

const char* T5Map_GetProfileName(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    if (!EntryOf(db, item, &c))
        return nullptr;
    const uint16_t flags = EntryFlags(c, item->entry);
    const uint16_t off = EntryDataOff(c, item->entry);
    if (!(flags & T5MAPF_PROFILE) || !off)
        return nullptr;
    // For complex variables the profile text follows the two 4-byte type words, and it must end
    // before the entry does.
    const uint64_t at = item->entry + static_cast<uint64_t>(off) + ((flags & T5MAPF_COMPLEX) ? 8 : 0);
    return TextAt(c, at, item->entry + static_cast<uint64_t>(EntrySize(c, item->entry)));
}

const uint8_t* T5Map_GetTypeInfo(T5VmDb* db, const T5MapItem* item)
{
    const T5Code* c;
    uint32_t rel;
    TypeRec r;
    if (!EntryOf(db, item, &c) || !(EntryFlags(c, item->entry) & T5MAPF_COMPLEX) ||
        !EntryDataWord(c, item->entry, 4, &rel) || !ReadType(c, rel, &r))
        return nullptr;
    // The second data word (byte 4) is the type record's offset from the definitions. The returned
    // record begins with the type's name text.
    return T5VMCode_GetCTTypeDef(c) + rel;
}

const char* T5Map_GetTypeName(T5VmDb* db, const T5MapItem* item)
{
    static constexpr struct {
        uint16_t type;
        const char* name;
    } kNames[] = {{T5C_BOOL, "BOOL"},   {T5C_DINT, "DINT"},   {T5C_REAL, "REAL"}, {T5C_TIME, "TIME"},
                  {T5C_STRING, "STRING"}, {T5C_SINT, "SINT"}, {T5C_INT, "INT"},   {T5C_LINT, "LINT"},
                  {T5C_LREAL, "LREAL"}, {T5C_USINT, "USINT"}, {T5C_UINT, "UINT"}, {T5C_UDINT, "UDINT"},
                  {T5C_ULINT, "ULINT"}};
    // As elsewhere in this file, only the low seven bits are compared with the base type codes.
    const uint16_t type = T5Map_GetTypeCode(db, item) & 0x7F;
    if (type == T5C_COMPLEX) {
        const uint8_t* rec = T5Map_GetTypeInfo(db, item);
        return rec ? reinterpret_cast<const char*>(rec) : "?";
    }
    for (const auto& n : kNames)
        if (n.type == type)
            return n.name;
    return "?";
}

uint32_t T5Map_GetDescLength(T5VmDb* db, uint32_t n)
{
    const char* name = T5Map_GetSymbol(db, ItemAt(db, n));
    // 12 fixed bytes plus the name, capped at 255 characters, which matches what T5Map_GetDesc
    // writes.
    return 12u + (name ? static_cast<uint32_t>(std::min<size_t>(std::strlen(name), 255)) : 0u);
}

uint32_t T5Map_GetDesc(T5VmDb* db, uint32_t n, uint8_t* buffer)
{
    // Every field is big-endian: type at 0, and for complex types the type offset at 2 and the u16
    // at data byte 4 at 6. Other types have index at 2, string length at 4 and dimension at 6.
    // Flags are at 8, the name length at 10, and the name from 11 followed by a NUL. Example: name
    // "ABC" fills bytes 11 to 13, puts the NUL at 14, and returns 15.
    std::memset(buffer, 0, 12);
    const T5MapItem* item = ItemAt(db, n);
    const T5Code* c;
    if (!EntryOf(db, item, &c))
        return 12;
    const uint32_t e = item->entry;
    const uint16_t type = EntryType(c, e);
    PutBe16(buffer, type);
    if ((type & 0x7F) == T5C_COMPLEX) {
        uint32_t off = 0;
        EntryDataWord(c, e, 0, &off);
        PutBe32(buffer + 2, off);
        const uint64_t at = e + static_cast<uint64_t>(EntryDataOff(c, e)) + 4;
        PutBe16(buffer + 6, EntryDataOff(c, e) ? T5VMCode_U16(c, at) : 0);
    } else {
        PutBe16(buffer + 2, EntryIndex(c, e));
        PutBe16(buffer + 4, EntryStrLen(c, e));
        PutBe16(buffer + 6, EntryDim(c, e));
    }
    PutBe16(buffer + 8, EntryFlags(c, e));
    const char* name = EntryName(c, e);
    const uint32_t len = name ? static_cast<uint32_t>(std::min<size_t>(std::strlen(name), 255)) : 0;
    buffer[10] = static_cast<uint8_t>(len);
    if (len)
        std::memcpy(buffer + 11, name, len);
    buffer[11 + len] = 0;
    return 12 + len;
}

// --- variable status information ---

T5MapVsi* T5Map_GetVSI(T5VmDb* db, T5MapItem* item)
{
    // The block exists only when the segment uses the VSI layout and the entry's own flag asks for
    // it. It lies directly after the plain item record.
    if (!item || db->table[T5SEG_MAPITEMS].elemSize != ITEM_VSI || !(T5Map_GetFlags(db, item) & T5MAPF_VSI))
        return nullptr;
    return reinterpret_cast<T5MapVsi*>(reinterpret_cast<uint8_t*>(item) + ITEM_PLAIN);
}

int T5Map_GetVSIBit(T5VmDb* db, uint16_t type, uint32_t index, uint32_t bit)
{
    const T5MapVsi* v = VsiOf(db, type, index);
    if (!v || bit > 63)
        return 0;
    // Bits 0 to 31 are in the low word and 32 to 63 in the high word; bit 40 is high-word bit 8.
    return bit < 32 ? (v->bitsLow >> bit) & 1 : (v->bitsHigh >> (bit - 32)) & 1;
}

int T5Map_SetVSIBit(T5VmDb* db, uint16_t type, uint32_t index, uint32_t bit, int value)
{
    T5MapVsi* v = VsiOf(db, type, index);
    if (!v || bit > 63)
        return 0;
    uint32_t& word = bit < 32 ? v->bitsLow : v->bitsHigh;
    // The same split applies when setting: bit % 32 picks the position within the chosen word.
    const uint32_t mask = 1u << (bit % 32);
    word = value ? word | mask : word & ~mask;
    return 1;
}

int T5Map_ResetSetVSIBits(T5VmDb* db, uint16_t type, uint32_t index)
{
    T5MapVsi* v = VsiOf(db, type, index);
    if (!v)
        return 0;
    v->bitsLow = v->bitsHigh = 0;
    return 1;
}

uint32_t T5Map_GetVSIDate(T5VmDb* db, uint16_t type, uint32_t index)
{
    const T5MapVsi* v = VsiOf(db, type, index);
    return v ? v->date : 0;
}

int T5Map_SetVSIDate(T5VmDb* db, uint16_t type, uint32_t index, uint32_t date)
{
    T5MapVsi* v = VsiOf(db, type, index);
    if (!v)
        return 0;
    v->date = date;
    return 1;
}

uint32_t T5Map_GetVSITime(T5VmDb* db, uint16_t type, uint32_t index)
{
    const T5MapVsi* v = VsiOf(db, type, index);
    return v ? v->time : 0;
}

int T5Map_SetVSITime(T5VmDb* db, uint16_t type, uint32_t index, uint32_t time)
{
    T5MapVsi* v = VsiOf(db, type, index);
    if (!v)
        return 0;
    v->time = time;
    return 1;
}

int T5Map_CopyVSI(T5VmDb* db, uint16_t type, uint32_t dst, uint32_t src, int bits, int stamps)
{
    // Both items are looked up with the same type, and bits and stamps are copied independently.
    T5MapVsi* d = VsiOf(db, type, dst);
    const T5MapVsi* s = VsiOf(db, type, src);
    if (!d || !s)
        return 0;
    if (bits) {
        d->bitsHigh = s->bitsHigh;
        d->bitsLow = s->bitsLow;
    }
    if (stamps) {
        d->date = s->date;
        d->time = s->time;
    }
    return 1;
}

int T5Map_StampVSI(T5VmDb* db, uint16_t type, uint32_t index)
{
    T5MapVsi* v = VsiOf(db, type, index);
    if (!v)
        return 0;
    v->date = T5RtClk_GetCurDateStamp();
    v->time = T5RtClk_GetCurTimeStamp();
    return 1;
}

int T5Map_StampVSIGMT(T5VmDb* db, uint16_t type, uint32_t index)
{
    T5MapVsi* v = VsiOf(db, type, index);
    if (!v)
        return 0;
    // Unlike StampVSI, which reads date and time by separate calls, this fills both from one clock
    // call.
    T5RtClk_GetCurDateTimeStamp(0, &v->date, &v->time, nullptr);
    return 1;
}

T5MapVsi* T5Map_GetVSIByData(T5VmDb* db, const void* address)
{
    return T5Map_GetVSI(db, T5Map_GetByData(db, address));
}

// --- symbol paths ---

T5MapItem* Zelmar_T5VmSyb_GetMapItem(T5VmDb* db, const char** cursor)
{
    // The name grows one dot-separated segment at a time and is looked up after each. The first
    // prefix that is a symbol wins, with the cursor left at the rest. Example: for "A.B.C" with
    // "A.B" in the map, it tries "A" and then "A.B", and leaves ".C". A "[" ends the search
    // without extending the name.
    char name[T5MAP_NAMEMAX];
    size_t n = 0;
    const char* p = *cursor;
    for (;;) {
        while (*p && *p != '.' && *p != '[') {
            // A name too long for the buffer fails with the cursor at the first character that did
            // not fit.
            if (n + 1 >= sizeof name) {
                *cursor = p;
                return nullptr;
            }
            name[n++] = *p++;
        }
        name[n] = '\0';
        *cursor = p;
        if (T5MapItem* item = T5Map_GetBySymbol(db, name))
            return item;
        if (*p != '.' || n + 1 >= sizeof name)
            return nullptr;
        name[n++] = *p++;
    }
}

void* T5VmSyb_ParseSingle(T5VmDb* db, const char* path, uint16_t* type)
{
    *type = 0;
    const T5Code* c = CodeOf(db);
    if (!c || !path)
        return nullptr;
    const char* rest = path;
    const T5MapItem* item = Zelmar_T5VmSyb_GetMapItem(db, &rest);
    if (!item)
        return nullptr;
    const uint32_t e = item->entry;
    const uint16_t t = EntryType(c, e);
    // A non-external complex variable is resolved by walking its type records from the item's data
    // offset.
    if ((t & 0x7F) == T5C_COMPLEX && !(t & T5C_EXTERN)) {
        uint32_t rel;
        if (!item->data || !EntryDataWord(c, e, 4, &rel))
            return nullptr;
        return WalkComplex(db, c, rel, item->data, rest, type);
    }
    uint32_t k = 0;
    const uint16_t dim = EntryDim(c, e);
    if (dim > 1) {
        uint32_t idx[3];
        // Plain arrays take exactly one index that ends the path, e.g. with dimension 10 "[9]"
        // works and "[10]" fails. Non-arrays must end right after the name.
        if (ParseIndexes(&rest, idx) != 1 || *rest != '\0' || idx[0] >= dim)
            return nullptr;
        k = idx[0];
    } else if (*rest != '\0') {
        return nullptr;
    }
    void* address;
    if (t & T5C_EXTERN) {
        // An external variable resolves only as element 0.
        if (k)
            return nullptr;
        address = T5Map_GetData(db, item);
    } else if (t == T5C_STRING) {
        // Consecutive elements of a STRING array are consecutive string numbers.
        address = T5_String(db, EntryIndex(c, e) + k);
    } else {
        address = T5_DbPtr(db, ElementOffset(db, t, EntryIndex(c, e) + k));
    }
    // The type is set only when an address is found, so a failed lookup leaves it 0.
    if (address)
        *type = t & 0x7F;
    return address;
}

// --- adoption of a changed code's variable marks ---

namespace {

// Each numeric segment has a capacity getter and a sizing function for the new code. It has two
// error codes: one for a changed capacity and one for a first-new mark that moves backwards.
struct NumericMark {
    unsigned seg;
    uint32_t (*capacity)(const T5Code*);
    int (*sizing)(const T5Code*, T5DbTable*);
    int capError;
    int firstError;
};

constexpr NumericMark kNumeric[] = {
    {T5SEG_DATA8, T5VMCode_GetNbData8, T5VMCode_GetData8Sizing, 53, 153},
    {T5SEG_DATA16, T5VMCode_GetNbData16, T5VMCode_GetData16Sizing, 54, 154},
    {T5SEG_DATA32, T5VMCode_GetNbData32, T5VMCode_GetData32Sizing, 55, 155},
    {T5SEG_DATA64, T5VMCode_GetNbData64, T5VMCode_GetData64Sizing, 56, 156},
    {T5SEG_TIME, T5VMCode_GetNbTime, T5VMCode_GetTimeSizing, 57, 157},
};

// The used count and first-new index the new code gives a segment of `capacity` elements.
bool NewMarks(const T5Code* code, int (*sizing)(const T5Code*, T5DbTable*), uint32_t capacity, T5DbTable* out)
{
    *out = T5DbTable{};
    // The capacity is clamped to the table's 16-bit field, and the sizing call then fills used and
    // first-new.
    out->capacity = static_cast<uint16_t>(std::min<uint32_t>(capacity, 0xFFFF));
    return sizing(code, out) == 0;
}

int Strings(const T5Code* code, T5VmDb* db, int apply)
{
    T5DbTable& t = db->table[T5SEG_STRINGPTRS];
    uint32_t minBuffer = 0;
    const uint32_t capacity = T5VMCode_GetNbString(code, &minBuffer);
    // Codes 58, 158, 62 and 63 mean a changed string count, a backward first-new mark, a buffer
    // too small, and an existing string with a different maximum length.
    if (capacity != t.capacity)
        return 58;
    T5DbTable marks;
    if (!NewMarks(code, T5VMCode_GetStringSizing, capacity, &marks) || marks.firstNew < t.firstNew)
        return 158;
    const T5DbTable& buf = db->table[T5SEG_STRINGBUF];
    if (T5_SegBytes(buf) < minBuffer)
        return 62;
    uint32_t listed = 0;
    const uint8_t* caps = T5VMCode_GetStringCapacities(code, &listed);
    // String numbers start at 1, and caps[i-1] holds string i's maximum length. Numbers past the
    // listed ones expect a maximum of 0.
    for (uint32_t i = 1; i < t.firstNew; ++i) {
        const T5VMString* s = T5_String(db, i);
        const uint8_t want = i <= listed ? caps[i - 1] : 0;
        if ((s ? s->max : 0) != want)
            return 63;
    }
    if (!apply)
        return 0;
    const uint16_t oldFirst = t.firstNew;
    t.firstNew = marks.firstNew;
    t.used = marks.used;
    uint64_t at = buf.data;
    // New records are placed right after the last existing string's record, or at the buffer start
    // when there are none. Example: a last record at 0x400 with max 20 ends at 0x417.
    if (oldFirst > 1)
        if (const T5VMString* last = T5_String(db, oldFirst - 1u))
            at = T5_DbOffset(db, last) + last->max + 3ull;
    const uint64_t end = static_cast<uint64_t>(buf.data) + T5_SegBytes(buf);
    auto* ptrs = T5_Seg<uint32_t>(db, T5SEG_STRINGPTRS);
    // Index 0 is never a string, whatever mark a damaged image carries.
    for (uint32_t i = std::max<uint32_t>(oldFirst, 1); i < t.used && i < t.capacity; ++i) {
        const uint8_t max = i <= listed ? caps[i - 1] : 0;
        // Each record takes three header bytes (the first holds max) plus max bytes. Layout stops
        // at the first record that would overrun the buffer, leaving later pointers unchanged.
        if (at + max + 3ull > end)
            break;
        ptrs[i] = static_cast<uint32_t>(at);
        uint8_t* rec = T5_DbBytes(db) + at;
        rec[0] = max;
        rec[1] = 0;
        rec[2] = 0;
        at += max + 3ull;
    }
    return 0;
}

// The checks that only the readiness test makes: blocks, custom functions and programs.
int Blocks(const T5Code* code, T5VmDb* db)
{
    // The fixed order of checks decides which code is returned: 59 for a changed instance count,
    // 159 for a backward first-new mark, and 64 for a data area that is too small.
    const T5DbTable& inst = db->table[T5SEG_FBINSTANCES];
    if (T5VMCode_GetNbFBInstance(code) != inst.capacity)
        return 59;
    if (T5VMCode_GetFBInstanceFirstNew(code) < inst.firstNew)
        return 159;
    const uint32_t area = T5_SegBytes(db->table[T5SEG_INSTDATA]);
    // The instance data area must cover both the raw size the code asks for and the exact size the
    // block table computes.
    if (area < T5VMCode_GetWishedFBIRawSize(code) || area < T5VMFbl_GetInstanceDataSizeExact(code))
        return 64;
    // Instance builds leave the segment's first-new mark at 0: every instance the running
    // database holds is an existing one.
    const uint32_t existing = std::min<uint32_t>(inst.firstNew ? inst.firstNew - 1u : inst.used,
                                                 T5VMCode_CountInstances(code));
    const T5FbInstance* in = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    // Instances 1 to `existing` must keep their keys at the same numbers, or the check returns 65.
    for (uint32_t k = 1; k <= existing && k < inst.capacity; ++k)
        if (in[k].key != T5VMCode_GetInstanceKey(code, k))
            return 65;
    if (T5VMCode_GetNbCustomFunc(code) != db->table[T5SEG_CUSTOMFUNCS].capacity)
        return 60;
    const T5DbTable& prg = db->table[T5SEG_PROGRAMS];
    const T5Program* p = T5_Seg<T5Program>(db, T5SEG_PROGRAMS);
    // Programs of kind 1 or 2 must keep their kind at the same number (66). The new program count
    // plus the unused slot 0 must fit the capacity (67).
    for (uint32_t n = 1; n <= prg.used && n < prg.capacity; ++n)
        if ((p[n].kind == 1 || p[n].kind == 2) && T5VMCode_GetProgramKind(code, n) != p[n].kind)
            return 66;
    if (T5VMCode_CountPrograms(code) + 1u > prg.capacity)
        return 67;
    return 0;
}

}  // namespace

int T5VMHot_PrcVarMap(const T5Code* code, T5VmDb* db, int apply)
{
    // With apply 0 this is a readiness test returning the first error code. With apply set, each
    // numeric segment's marks move as soon as it passes, and a later error does not undo them.
    for (const NumericMark& m : kNumeric) {
        T5DbTable& t = db->table[m.seg];
        const uint32_t capacity = m.capacity(code);
        if (capacity != t.capacity)
            return m.capError;
        T5DbTable marks;
        if (!NewMarks(code, m.sizing, capacity, &marks) || marks.firstNew < t.firstNew)
            return m.firstError;
        if (apply) {
            const uint32_t from = std::min<uint32_t>(t.firstNew, t.capacity);
            const uint32_t to = std::min<uint32_t>(marks.firstNew, t.capacity);
            // Elements between the old and new first-new marks are zeroed. Example: marks 10 to 14
            // with 4-byte elements clear bytes 40 to 55.
            if (to > from)
                std::memset(T5_Seg(db, m.seg) + static_cast<size_t>(t.elemSize) * from, 0,
                            static_cast<size_t>(t.elemSize) * (to - from));
            t.firstNew = marks.firstNew;
            t.used = marks.used;
        }
    }
    if (const int rc = Strings(code, db, apply))
        return rc;
    // The block and program checks run only in the test pass.
    if (!apply)
        if (const int rc = Blocks(code, db))
            return rc;
    const T5DbTable& xv = db->table[T5SEG_XVPTRS];
    const uint32_t xvCapacity = T5VMCode_GetNbXV(code);
    if (xvCapacity != xv.capacity)
        return 61;
    T5DbTable marks;
    // The external pointer table's marks are checked but never changed, and its used count must
    // not drop below the old first-new mark.
    if (!NewMarks(code, T5VMCode_GetXVSizing, xvCapacity, &marks) || marks.used < xv.firstNew)
        return 161;
    return 0;
}
