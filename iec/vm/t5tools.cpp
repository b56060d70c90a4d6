/*
 * Gives bounded access to the VM database's variable segments and manages its table of resource
 * records. When the CTSEG segment has any bytes, array lookups go through the DINT segment, whose
 * slots hold offsets into CTSEG, instead of the type's own segment. A resource record is free
 * while its mark is 0; heap memory and files are kept in it as handles from T5Hnd_Put, sockets as
 * the descriptor itself, and arrays use the mark as their id. A CRC-16 routine and a lookup of
 * key=value lines in bracketed sections of a text file complete the helpers.
 */
#include "iec/vm/t5tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5file.h"

namespace {

constexpr unsigned LINE = 256;  // lines of up to 255 characters

// The CT layout is in use whenever CTSEG has any bytes; every array getter then ignores its own
// segment.
bool CtMode(T5VmDb* db) { return T5_SegBytes(db->table[T5SEG_CTSEG]) != 0; }

// CTSEG + DINT[index], or null when the variable or the offset lies outside their segments.
void* CtAt(T5VmDb* db, uint32_t index)
{
    if (index >= db->table[T5SEG_DATA32].capacity)
        return nullptr;
    const uint32_t off = T5_Rd32(T5_Seg(db, T5SEG_DATA32) + 4u * index);
    // With a 100-byte CTSEG, offset 99 is accepted and offset 100 gives null.
    if (off >= T5_SegBytes(db->table[T5SEG_CTSEG]))
        return nullptr;
    return T5_Seg(db, T5SEG_CTSEG) + off;
}

// Outside CT mode the address is index times width into the segment, with the index bounded by
// that segment's capacity.
void* ArrayOf(T5VmDb* db, unsigned seg, uint32_t width, uint32_t index)
{
    if (CtMode(db))
        return CtAt(db, index);
    if (index >= db->table[seg].capacity)
        return nullptr;
    return T5_Seg(db, seg) + width * index;
}

bool SectionLine(const char* line, const char* section)
{
    const size_t n = std::strlen(section);
    // Compares the first n characters after the bracket and needs ']' right after them, so the
    // line "[Comms]" does not match the section "Comm".
    return line[0] == '[' && T5VMStr_NICmp(line + 1, section, static_cast<uint32_t>(n)) == 0 && line[n + 1] == ']';
}

}  // namespace

// Maps a type code to its segment, lock bit and byte width; each out-parameter may be null, and an
// unknown type returns false. STRING has width 0 because its slots are reached through T5_String.
bool T5Tools_TypeClass(uint16_t type, unsigned* segment, uint8_t* lockBit, uint32_t* width)
{
    unsigned s;
    uint8_t b;
    uint32_t w;
    switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: s = T5SEG_DATA8, b = T5LOCK_DATA8, w = 1; break;
    case T5C_INT: case T5C_UINT: s = T5SEG_DATA16, b = T5LOCK_DATA16, w = 2; break;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: s = T5SEG_DATA32, b = T5LOCK_DATA32, w = 4; break;
    case T5C_TIME: s = T5SEG_TIME, b = T5LOCK_TIME, w = 4; break;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: s = T5SEG_DATA64, b = T5LOCK_DATA64, w = 8; break;
    case T5C_STRING: s = T5SEG_STRINGPTRS, b = T5LOCK_STRING, w = 0; break;
    default: return false;
    }
    if (segment)
        *segment = s;
    if (lockBit)
        *lockBit = b;
    if (width)
        *width = w;
    return true;
}

void* T5Tools_GetAnyParam(T5VmDb* db, uint16_t type, uint32_t index, uint8_t* lockedOut, uint32_t* sizeOut)
{
    unsigned seg;
    uint8_t bit;
    uint32_t width;
    if (!T5Tools_TypeClass(type, &seg, &bit, &width) || index >= db->table[seg].capacity)
        return nullptr;
    void* p;
    uint32_t size = width;
    if (seg == T5SEG_STRINGPTRS) {
        T5VMString* s = T5_String(db, index);
        if (!s)
            return nullptr;
        // The size reported for a string is its max plus 3 bytes, not a slot width.
        size = s->max + 3u;
        p = s;
    } else {
        p = T5_Seg(db, seg) + width * index;
    }
    // The lock flag comes from LOCKFLAGS at the same index, masked by the type's bit; an index
    // beyond LOCKFLAGS reports unlocked.
    if (lockedOut)
        *lockedOut = index < db->table[T5SEG_LOCKFLAGS].capacity && (T5_Seg(db, T5SEG_LOCKFLAGS)[index] & bit);
    if (sizeOut)
        *sizeOut = size;
    return p;
}

void* T5Tools_GetAnyArray(T5VmDb* db, uint16_t type, uint32_t index)
{
    unsigned seg;
    uint32_t width;
    if (!T5Tools_TypeClass(type, &seg, nullptr, &width))
        return nullptr;
    // In CT mode every type, strings included, resolves through CTSEG.
    if (CtMode(db))
        return CtAt(db, index);
    if (seg == T5SEG_STRINGPTRS)
        return T5_String(db, index);
    return ArrayOf(db, seg, width, index);
}

void* T5Tools_GetD8Array(T5VmDb* db, uint32_t index) { return ArrayOf(db, T5SEG_DATA8, 1, index); }
void* T5Tools_GetD16Array(T5VmDb* db, uint32_t index) { return ArrayOf(db, T5SEG_DATA16, 2, index); }
void* T5Tools_GetD32Array(T5VmDb* db, uint32_t index) { return ArrayOf(db, T5SEG_DATA32, 4, index); }
void* T5Tools_GetTimeArray(T5VmDb* db, uint32_t index) { return ArrayOf(db, T5SEG_TIME, 4, index); }
void* T5Tools_GetD64Array(T5VmDb* db, uint32_t index) { return ArrayOf(db, T5SEG_DATA64, 8, index); }

void* T5Tools_GetStringArray(T5VmDb* db, uint32_t index, uint8_t* inCtOut)
{
    const bool ct = CtMode(db);
    // Tells the caller which layout answered, since a CT result points into CTSEG rather than into
    // the string pointer slots.
    if (inCtOut)
        *inCtOut = ct ? 1 : 0;
    if (ct)
        return CtAt(db, index);
    return ArrayOf(db, T5SEG_STRINGPTRS, 4, index);
}

// Null outside CT mode.
void* T5Tools_GetCTParam(T5VmDb* db, uint32_t index) { return CtMode(db) ? CtAt(db, index) : nullptr; }

// Counts whole elements from the index to the end of the segment, or of CTSEG in CT mode. Example:
// DINT, width 4, capacity 10, index 7 gives begin 28, end 40 and room 3; in CT mode, LINT at
// offset 50 of a 64-byte CTSEG gives room 1.
void* T5Tools_GetArrayRoom(T5VmDb* db, uint16_t type, uint32_t index, uint32_t* room)
{
    *room = 0;
    unsigned seg;
    uint32_t width;
    // Strings are refused here because their width of 0 would divide by zero below.
    if (!T5Tools_TypeClass(type, &seg, nullptr, &width) || width == 0)
        return nullptr;
    uint8_t* base;
    uint64_t begin, end;
    if (CtMode(db)) {
        base = static_cast<uint8_t*>(CtAt(db, index));
        if (!base)
            return nullptr;
        begin = static_cast<uint64_t>(base - T5_Seg(db, T5SEG_CTSEG));
        end = T5_SegBytes(db->table[T5SEG_CTSEG]);
    } else {
        if (index >= db->table[seg].capacity)
            return nullptr;
        base = T5_Seg(db, seg) + static_cast<uint64_t>(width) * index;
        begin = static_cast<uint64_t>(width) * index;
        end = static_cast<uint64_t>(width) * db->table[seg].capacity;
    }
    *room = static_cast<uint32_t>((end - begin) / width);
    // A tail shorter than one element gives room 0 and null.
    return *room ? base : nullptr;
}

void* T5Tools_GetArraySpan(T5VmDb* db, uint16_t type, uint32_t index, uint32_t count)
{
    uint32_t room;
    void* p = T5Tools_GetArrayRoom(db, type, index, &room);
    // Null unless count elements fit from the index on; count 0 passes whenever the index is
    // valid.
    return p && count <= room ? p : nullptr;
}

// Starts at 0xFFFF and shifts right one bit at a time, XOR-ing 0xA001 whenever the low bit shifted
// out was 1; length 0 returns 0xFFFF.
uint16_t T5Tools_Crc16(const void* data, uint32_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

T5ResourceItem* T5VMRsc_GetFreeItem(T5VmDb* db)
{
    T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    // Returns the first record in table order whose mark is 0, and null when all T5MAX_RSC records
    // are taken.
    for (unsigned i = 0; i < T5MAX_RSC; ++i)
        if (r[i].mark == 0)
            return &r[i];
    return nullptr;
}

void* T5VMRsc_GetData(const T5ResourceItem* item)
{
    // Socket records hold the descriptor itself, not a handle, so they yield null here, as does a
    // null item.
    return item && item->kind != T5RSC_SOCKET ? T5Hnd_Get(item->data) : nullptr;
}

int T5VMRsc_SetData(T5ResourceItem* item, void* data)
{
    // Returns 0 when T5Hnd_Put gave a zero handle, nonzero otherwise.
    item->data = T5Hnd_Put(data);
    return item->data != 0;
}

T5ResourceItem* T5VMRsc_FindData(T5VmDb* db, const void* data)
{
    T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    for (unsigned i = 0; i < T5MAX_RSC; ++i)
        if (r[i].mark && r[i].kind != T5RSC_SOCKET && T5Hnd_Get(r[i].data) == data)
            return &r[i];
    return nullptr;
}

T5ResourceItem* T5VMRsc_FindSocket(T5VmDb* db, int socket)
{
    T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    for (unsigned i = 0; i < T5MAX_RSC; ++i)
        if (r[i].mark && r[i].kind == T5RSC_SOCKET && static_cast<int>(r[i].data) == socket)
            return &r[i];
    return nullptr;
}

T5ResourceItem* T5VMRsc_FindArray(T5VmDb* db, uint32_t id)
{
    T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    // For arrays the mark holds the id, so the id both marks the record as used and names it.
    for (unsigned i = 0; i < T5MAX_RSC; ++i)
        if (r[i].kind == T5RSC_ARRAY && r[i].mark == id && id != 0)
            return &r[i];
    return nullptr;
}

int T5VMRsc_Exist(T5VmDb* db)
{
    const T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    for (unsigned i = 0; i < T5MAX_RSC; ++i)
        if (r[i].mark)
            return 1;
    return 0;
}

// Returns 1 on success, 2 for a bad or duplicate id or a full table, 3 for a count of 0 or less,
// and 4 when the size is out of range or memory or a handle cannot be had.
int T5VMRsc_CreateArray(T5VmDb* db, uint32_t id, int32_t count, uint32_t elementSize)
{
    // Array 0 could not be told from a free record.
    if (id == 0 || id >= T5MAX_RSC || T5VMRsc_FindArray(db, id))
        return 2;
    T5ResourceItem* item = T5VMRsc_GetFreeItem(db);
    if (!item)
        return 2;
    if (count <= 0)
        return 3;
    // The product is taken in 64 bits, so a count near 2^31 times a large element size cannot wrap
    // before the limit check.
    const uint64_t bytes = static_cast<uint64_t>(count) * elementSize;
    if (bytes == 0 || bytes > T5MAX_ARRAY_BYTES)
        return 4;
    // Cleared: a new array never shows what an earlier user of the memory left.
    void* block = std::calloc(1, static_cast<size_t>(bytes));
    if (!block)
        return 4;
    if (!T5VMRsc_SetData(item, block)) {
        std::free(block);
        return 4;
    }
    // The fields are set only after every step succeeded, so any failure leaves the record's mark
    // at 0 and the record free.
    item->size = static_cast<uint32_t>(bytes);
    item->mark = static_cast<uint16_t>(id);
    item->kind = T5RSC_ARRAY;
    return 1;
}

int T5VMRsc_WriteArray(T5VmDb* db, uint32_t id, int32_t index, uint32_t elementSize, const void* source)
{
    T5ResourceItem* item = T5VMRsc_FindArray(db, id);
    if (!item)
        return 2;
    // Element index plus one must end within the array: with size 12 and width 4, indexes 0 to 2
    // pass and 3 is refused; 64-bit arithmetic keeps large indexes from wrapping.
    if (index < 0 || (static_cast<uint64_t>(index) + 1) * elementSize > item->size)
        return 3;
    std::memcpy(static_cast<uint8_t*>(T5VMRsc_GetData(item)) + static_cast<uint64_t>(index) * elementSize, source,
                elementSize);
    return 1;
}

int T5VMRsc_ReadArray(T5VmDb* db, uint32_t id, int32_t index, uint32_t elementSize, void* destination)
{
    T5ResourceItem* item = T5VMRsc_FindArray(db, id);
    // Returns 1 on success and 0 on any refusal, unlike WriteArray's codes 2 and 3.
    if (!item || index < 0 || (static_cast<uint64_t>(index) + 1) * elementSize > item->size)
        return 0;
    std::memcpy(destination,
                static_cast<const uint8_t*>(T5VMRsc_GetData(item)) + static_cast<uint64_t>(index) * elementSize,
                elementSize);
    return 1;
}

void T5VMRsc_FreeAll(T5VmDb* db)
{
    T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    // Each used record is released by its kind, heap memory freed and its handle dropped, files
    // closed, sockets closed unless -1, and then zeroed so it reads as free.
    for (unsigned i = 0; i < T5MAX_RSC; ++i) {
        if (!r[i].mark)
            continue;
        switch (r[i].kind) {
        case T5RSC_MEMORY:
        case T5RSC_ARRAY:
            std::free(T5Hnd_Get(r[i].data));
            T5Hnd_Drop(r[i].data);
            break;
        case T5RSC_FILE:
            T5File_Close(static_cast<T5FileHandle>(T5Hnd_Get(r[i].data)));
            T5Hnd_Drop(r[i].data);
            break;
        case T5RSC_SOCKET:
            if (static_cast<int>(r[i].data) != -1)
                ::close(static_cast<int>(r[i].data));
            break;
        default:
            break;
        }
        r[i] = T5ResourceItem{};
    }
}

// Scans the file for key=value in the named section, and the first match ends the scan.
int T5Param_Get(void*, const char* path, const char* section, const char* key, char* destination, uint32_t capacity)
{
    // destination always gets a string, empty when nothing matched or the file did not open, as
    // long as capacity is not zero.
    char value[LINE] = "";
    int found = 0;
    if (FILE* f = path && section && key ? std::fopen(path, "r") : nullptr) {
        // One byte more than LINE, so fgets can hold a 255-character line with its newline and
        // terminator.
        char line[LINE + 1];
        bool inSection = false;
        const size_t klen = std::strlen(key);
        while (!found && std::fgets(line, sizeof line, f)) {
            line[strcspn(line, "\n")] = 0;
            // Any header switches inSection, so a key is matched only until the next section
            // starts.
            if (line[0] == '[') {
                inSection = SectionLine(line, section);
                continue;
            }
            // The key must be followed directly by '=', so a space before it prevents a match, and
            // key "Port" does not match the line "PortB=1".
            if (inSection && T5VMStr_NICmp(line, key, static_cast<uint32_t>(klen)) == 0 && line[klen] == '=') {
                std::snprintf(value, sizeof value, "%s", line + klen + 1);
                // A carriage return left by CRLF line ends is dropped from the value.
                if (const size_t n = std::strlen(value); n && value[n - 1] == '\r')
                    value[n - 1] = 0;
                found = 1;
            }
        }
        std::fclose(f);
    }
    if (capacity && destination)
        std::snprintf(destination, capacity, "%s", value);
    return found;
}
