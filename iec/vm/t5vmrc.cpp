/*
 * Reads the four resource files and walks property token lists. A file is a header (byte 0 zero,
 * byte 2 its kind, then item count, data length and CRC-32 of the data as little-endian words at
 * 4, 8 and 12) followed by the data, which starts with a directory of count items giving each
 * item's offset and length at item bytes 4 and 8. Directories and items are copied into the
 * caller's heap and handed out as handles. A token is a property byte, a kind byte and a value
 * whose size the kind fixes.
 */
#include "iec/vm/t5vmrc.h"

#include <cstring>
#include <vector>

#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"

namespace {

constexpr uint32_t CRC_PIECE = 64;
constexpr uint32_t COMPACT_STEPS = 16;

struct Header {
    uint32_t count;
    uint32_t length;
    uint32_t check;
};

// The file of a kind opened with its header read, or null when it holds none.
T5FileHandle Open(uint32_t kind, Header* h, uint32_t* size)
{
    // Only kinds 1 to 4 have files; the header must read fully with byte 0 zero and byte 2 equal
    // to the kind.
    if (kind < 1 || kind > 4)
        return nullptr;
    T5FileHandle f = T5Vfs_OpenReadRand(T5Rc_GetRCFileName(kind), size);
    uint8_t head[T5RC_HEADER];
    if (!f || T5Vfs_Read(f, 0, sizeof head, head) != sizeof head || head[0] != 0 || head[2] != kind) {
        T5Vfs_Close(f);
        return nullptr;
    }
    *h = {GetLe32(head + 4), GetLe32(head + 8), GetLe32(head + 12)};
    return f;
}

// The file's directory, when the file is whole and holds every item it lists.
bool Directory(uint32_t kind, Header* h, std::vector<uint8_t>* dir)
{
    // The whole file is CRC-checked before its directory is trusted.
    if (!T5Rc_CheckRCFile(kind))
        return false;
    uint32_t size;
    T5FileHandle f = Open(kind, h, &size);
    // 64-bit sums keep a huge count or offset from wrapping; e.g. data length 100 refuses an item
    // at offset 90 of length 20, as 110 > 100.
    const uint64_t bytes = static_cast<uint64_t>(h->count) * T5RC_ITEM;
    bool ok = f && bytes <= h->length;
    if (ok) {
        dir->resize(bytes);
        ok = T5Vfs_Read(f, T5RC_HEADER, static_cast<uint32_t>(bytes), dir->data()) == bytes;
    }
    T5Vfs_Close(f);
    for (uint32_t k = 0; ok && k < h->count; ++k) {
        const uint8_t* e = dir->data() + T5RC_ITEM * k;
        ok = static_cast<uint64_t>(GetLe32(e + 4)) + GetLe32(e + 8) <= h->length;
    }
    return ok;
}

uint32_t Store(T5Heap* heap, const void* data, uint32_t n, uint32_t prefix)
{
    // With an 8-byte prefix the block starts with the data length and then 8; a block that cannot
    // be locked gives handle 0.
    const uint32_t handle = T5Heap_Alloc(heap, n + prefix);
    auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap, handle));
    if (!p)
        return 0;
    if (prefix) {
        PutLe32(p, n);
        PutLe32(p + 4, prefix);
    }
    std::memcpy(p + prefix, data, n);
    T5Heap_Unlock(heap, handle);
    return handle;
}

const uint8_t* Value(const uint8_t* token) { return token + 2; }

}  // namespace

const char* T5Rc_GetRCFileName(uint32_t kind)
{
    static constexpr const char* kNames[] = {"t5.rsc", "t5.rst", "t5.rbm", "t5.rfn"};
    return kind >= 1 && kind <= 4 ? kNames[kind - 1] : "?";
}

int T5Rc_CheckRCFile(uint32_t kind)
{
    Header h;
    uint32_t size = 0;
    T5FileHandle f = Open(kind, &h, &size);
    if (!f)
        return 0;
    // The file size must equal header plus data length exactly; the CRC then covers the data in
    // 64-byte pieces, e.g. length 150 reads 64, 64 and 22 bytes.
    bool ok = size >= T5RC_HEADER && h.length == size - T5RC_HEADER;
    uint32_t crc = T5CRC32_INIT;
    uint8_t piece[CRC_PIECE];
    for (uint32_t at = 0; ok && at < h.length; at += CRC_PIECE) {
        const uint32_t n = h.length - at < CRC_PIECE ? h.length - at : CRC_PIECE;
        ok = T5Vfs_Read(f, static_cast<int32_t>(T5RC_HEADER + at), n, piece) == n;
        crc = T5_Crc32(crc, piece, n);
    }
    T5Vfs_Close(f);
    return ok && crc == h.check ? 1 : 0;
}

uint32_t T5Rc_LoadRCDirectory(T5Heap* heap, uint32_t kind, uint32_t* count)
{
    *count = 0;
    Header h;
    std::vector<uint8_t> dir;
    // count stays 0 and the handle 0 for a missing, damaged or empty directory.
    if (!heap || !Directory(kind, &h, &dir) || h.count == 0)
        return 0;
    const uint32_t handle = Store(heap, dir.data(), static_cast<uint32_t>(dir.size()), 0);
    if (handle)
        *count = h.count;
    return handle;
}

uint32_t T5Rc_LoadRCByIndex(T5Heap* heap, uint32_t kind, uint32_t n)
{
    Header h;
    std::vector<uint8_t> dir;
    // The directory is reloaded and the whole file checked on each call; the item, unlike a
    // directory, is stored with the 8-byte prefix.
    if (!heap || !Directory(kind, &h, &dir) || n >= h.count)
        return 0;
    const uint8_t* e = dir.data() + T5RC_ITEM * n;
    const uint32_t offset = GetLe32(e + 4), length = GetLe32(e + 8);
    std::vector<uint8_t> item(length);
    uint32_t size;
    T5FileHandle f = Open(kind, &h, &size);
    const bool ok = f && T5Vfs_Read(f, static_cast<int32_t>(T5RC_HEADER + offset), length, item.data()) == length;
    T5Vfs_Close(f);
    return ok ? Store(heap, item.data(), length, 8) : 0;
}

// Each heap call below is skipped when the heap is null.
void* T5Rc_LockRC(T5Heap* heap, uint32_t handle) { return heap ? T5Heap_Lock(heap, handle) : nullptr; }
void T5Rc_UnlockRC(T5Heap* heap, uint32_t handle)
{
    if (heap)
        T5Heap_Unlock(heap, handle);
}
void T5Rc_FreeRC(T5Heap* heap, uint32_t handle)
{
    if (heap)
        T5Heap_Free(heap, handle);
}
void T5Rc_FreeAllRC(T5Heap* heap)
{
    if (heap)
        T5Heap_FreeAll(heap);
}
void T5Rc_Compact(T5Heap* heap)
{
    if (heap)
        T5Heap_Compact(heap, COMPACT_STEPS);
}
void T5Rc_Release(T5Heap* heap)
{
    if (heap)
        T5Heap_DeleteHeap(heap);
}
T5Heap* T5Rc_Init_Malloc() { return T5Heap_CreateHeapMalloc(64); }
T5Heap* T5Rc_Init_Buffer(void* buffer, uint32_t length) { return T5Heap_CreateHeapBuffer(buffer, length, 0); }

// --- property tokens ---

namespace {

// The bytes a token takes: 0 for a kind of 18 and above, past `end` when the list cuts it.
size_t TokenSize(const uint8_t* token, const uint8_t* end)
{
    switch (token[1]) {
    case T5RCS_NONE: return 2;
    case T5RCS_S8: case T5RCS_U8: return 3;
    case T5RCS_S16: case T5RCS_U16: case T5RCS_U16B: return 4;
    case T5RCS_S32: case T5RCS_U32: case T5RCS_REAL: case T5RCS_PAIR: return 6;
    case T5RCS_LINT: case T5RCS_LINT2: case T5RCS_LREAL: return 10;
    case T5RCS_VAR: return 5;
    case T5RCS_CTVAR: case T5RCS_ARRAY: return 7;
    case T5RCS_CTARRAY: return 9;
    case T5RCS_TEXT: {
        // Text runs to its NUL, included; with no NUL before `end` the size is one past the room,
        // so callers treat the token as cut.
        const auto room = static_cast<size_t>(end - token);
        const void* nul = std::memchr(token + 2, 0, room - 2);
        return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) + 1 - token) : room + 1;
    }
    default: return 0;
    }
}

}  // namespace

const uint8_t* T5Rcs_NextToken(const uint8_t* token, const uint8_t* end)
{
    // A null, too-short or cut token yields `end`, which ends a walk.
    if (!token || token + 2 > end)
        return end;
    const size_t n = TokenSize(token, end);
    return n <= static_cast<size_t>(end - token) ? token + n : end;
}

const uint8_t* T5Rcs_GetProp(const uint8_t* tokens, const uint8_t* end, uint8_t prop)
{
    for (const uint8_t* t = tokens; t && t + 2 <= end;) {
        const size_t n = TokenSize(t, end);
        // A token the list cuts short is never handed out: its value would be read past the end.
        if (n > static_cast<size_t>(end - t))
            return nullptr;
        // The match is tested before the size, so a token of unknown kind can still be found, but
        // the walk cannot go past it.
        if (t[0] == prop)
            return t;
        if (n == 0)
            return nullptr;
        t += n;
    }
    return nullptr;
}

int32_t T5RCS_GetSignedProp(const uint8_t* t)
{
    if (!t)
        return 0;
    // A kind that does not match gives 0, the same as a stored 0.
    switch (t[1]) {
    case T5RCS_S8: return static_cast<int8_t>(Value(t)[0]);
    case T5RCS_S16: return static_cast<int16_t>(GetLe16(Value(t)));
    case T5RCS_S32: return static_cast<int32_t>(GetLe32(Value(t)));
    default: return 0;
    }
}

uint32_t T5RCS_GetUnsignedProp(const uint8_t* t)
{
    if (!t)
        return 0;
    switch (t[1]) {
    case T5RCS_U8: return Value(t)[0];
    // U16B is read the same as U16.
    case T5RCS_U16: case T5RCS_U16B: return GetLe16(Value(t));
    case T5RCS_U32: return GetLe32(Value(t));
    default: return 0;
    }
}

float T5RCS_GetRealProp(const uint8_t* t)
{
    float v = 0;
    // REAL and LREAL bytes are copied in host order, while the integer kinds are decoded
    // little-endian.
    if (t && t[1] == T5RCS_REAL)
        std::memcpy(&v, Value(t), 4);
    return v;
}

double T5RCS_GetLrealProp(const uint8_t* t)
{
    double v = 0;
    if (t && t[1] == T5RCS_LREAL)
        std::memcpy(&v, Value(t), 8);
    return v;
}

int64_t T5RCS_GetLintProp(const uint8_t* t)
{
    int64_t v = 0;
    if (t && (t[1] == T5RCS_LINT || t[1] == T5RCS_LINT2))
        std::memcpy(&v, Value(t), 8);
    return v;
}

int T5RCS_GetPairProp(const uint8_t* t, int16_t* a, int16_t* b)
{
    // On a mismatch a and b are left untouched.
    if (!t || t[1] != T5RCS_PAIR)
        return 0;
    *a = static_cast<int16_t>(GetLe16(Value(t)));
    *b = static_cast<int16_t>(GetLe16(Value(t) + 2));
    return 1;
}

const char* T5RCS_GetStringProp(const uint8_t* t)
{
    // The text is NUL-terminated when the token came from T5Rcs_GetProp, which refuses a cut
    // token.
    return t && t[1] == T5RCS_TEXT ? reinterpret_cast<const char*>(Value(t)) : nullptr;
}

void* T5RCS_GetVarProp(T5VmDb* db, const uint8_t* t, uint8_t* type)
{
    if (!t || !db)
        return nullptr;
    *type = Value(t)[0];
    if (t[1] == T5RCS_VAR)
        return T5Tools_GetAnyParam(db, *type, GetLe16(Value(t) + 1), nullptr, nullptr);
    if (t[1] == T5RCS_CTVAR) {
        const uint32_t off = GetLe32(Value(t) + 1);
        return off < T5_SegBytes(db->table[T5SEG_CTSEG]) ? T5_Seg(db, T5SEG_CTSEG) + off : nullptr;
    }
    return nullptr;
}

void* T5RCS_GetArrayProp(T5VmDb* db, const uint8_t* t, uint8_t* type, uint16_t* count)
{
    if (!t || !db)
        return nullptr;
    *type = Value(t)[0];
    *count = GetLe16(Value(t) + 1);
    if (t[1] == T5RCS_ARRAY)
        return T5Tools_GetAnyParam(db, *type, GetLe16(Value(t) + 3), nullptr, nullptr);
    if (t[1] == T5RCS_CTARRAY) {
        const uint32_t off = GetLe32(Value(t) + 3);
        return off < T5_SegBytes(db->table[T5SEG_CTSEG]) ? T5_Seg(db, T5SEG_CTSEG) + off : nullptr;
    }
    return nullptr;
}

uint8_t T5Rcs_GetObjType(const uint8_t* t)
{
    // Only a token whose property byte is 255 carries the object type, read as unsigned and cut to
    // 8 bits.
    return t && t[0] == 255 ? static_cast<uint8_t>(T5RCS_GetUnsignedProp(t)) : 0;
}
