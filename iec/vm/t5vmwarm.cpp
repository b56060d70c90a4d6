/*
 * Keeps a program's retained variables across restarts. From the code's retain section, Place
 * records byte ranges ("slices") of the database in its retain descriptor: five numeric segments,
 * a run of consecutive string records and, from extension version 11, a complex-type range. The
 * file holds a 4-byte signature and then those slices in a fixed order. PrepareData sets both
 * addresses and lengths when the database is built, while UpdatePointers, on an on-line change,
 * moves only the addresses and only when the new section's signature equals the stored one.
 */
#include "iec/vm/t5vmwarm.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/hdisk.h"
#include "core/system.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmlog.h"

namespace {

// Retain section fields (byte offsets in the section).
enum : unsigned {
    // Each numeric and string field is two 16-bit words, the count and then the first index at +2;
    // the signature, CT length and CT offset are read as 32-bit values.
    RS_D8 = 64, RS_D32 = 68, RS_TIME = 72, RS_STRING = 76, RS_D16 = 80, RS_D64 = 84,
    RS_SIGNATURE = 88, RS_CTLEN = 92, RS_CTOFF = 96,
};
// Extension version from which the section carries the complex-type length and offset.
constexpr uint32_t CT_RETAIN_VERSION = 11;

// Points at one address/length pair of a T5RetainDesc, so a single loop can fill or read any
// slice.
struct Slice {
    uint32_t* address;
    uint16_t* length;
};

// The slices in the file's order.
int Slices(T5RetainDesc* r, Slice out[6])
{
    out[0] = {&r->slice8, &r->len8};
    out[1] = {&r->slice16, &r->len16};
    out[2] = {&r->slice32, &r->len32};
    out[3] = {&r->slice64, &r->len64};
    out[4] = {&r->sliceTime, &r->lenTime};
    out[5] = {&r->sliceString, &r->lenString};
    return 6;
}

struct Numeric {
    unsigned field;  // count, then first index
    unsigned seg;
};
// Entry k goes to slices[k], so this order must stay the same as the first five entries of Slices.
constexpr Numeric kNumeric[5] = {
    {RS_D8, T5SEG_DATA8}, {RS_D16, T5SEG_DATA16}, {RS_D32, T5SEG_DATA32}, {RS_D64, T5SEG_DATA64}, {RS_TIME, T5SEG_TIME}};

// Sets the slice addresses of the retain section; with `lengths` also their lengths. A slice
// that does not lie inside its segment, or longer than a length field holds, retains nothing.
void Place(const T5Code* code, T5VmDb* db, bool lengths)
{
    T5RetainDesc& r = T5_Globals(db)->retain;
    const uint8_t* sec = T5VMCode_GetRetainSection(code);
    if (!sec) {
        if (lengths)
            r = T5RetainDesc{};
        return;
    }
    // Byte offset of the section inside the code; every field read adds its offset to this.
    const uint64_t s = static_cast<uint64_t>(sec - code->data);
    Slice slices[6];
    Slices(&r, slices);
    bool refused = false;
    for (int k = 0; k < 5; ++k) {
        const T5DbTable& t = db->table[kNumeric[k].seg];
        const uint32_t count = T5VMCode_U16(code, s + kNumeric[k].field);
        const uint32_t first = T5VMCode_U16(code, s + kNumeric[k].field + 2);
        const uint64_t bytes = static_cast<uint64_t>(count) * t.elemSize;
        // Example: count 10 and first 5 in a segment of capacity 12 gives 15 > 12, so the slice is
        // refused. The address falls back to the segment start and its length to 0. The 0xFFFF
        // bound exists because lengths are 16-bit.
        const bool fits = first + static_cast<uint64_t>(count) <= t.capacity && bytes <= 0xFFFF;
        refused |= count && !fits;
        *slices[k].address = t.data + (fits ? first * t.elemSize : 0);
        if (lengths)
            *slices[k].length = fits ? static_cast<uint16_t>(bytes) : 0;
    }
    // Retained strings are consecutive records of the string buffer, each max + 3 bytes.
    const uint32_t count = T5VMCode_U16(code, s + RS_STRING);
    const uint32_t first = T5VMCode_U16(code, s + RS_STRING + 2);
    uint64_t bytes = 0;
    const T5VMString* head = count ? T5_String(db, first) : nullptr;
    bool fits = !count || head;
    // Each record must start exactly where the previous one ended. With max 10, records are 13
    // bytes, so record 1 must sit at head + 13. The loop stops at the first gap or missing record.
    for (uint32_t i = 0; i < count && fits; ++i) {
        const T5VMString* str = T5_String(db, first + i);
        fits = str && T5_DbOffset(db, str) == T5_DbOffset(db, head) + bytes;
        if (fits)
            bytes += str->max + 3u;
    }
    fits = fits && bytes <= 0xFFFF;
    refused |= count && !fits;
    // With no usable string run, the address falls back to the start of the string pointer table.
    r.sliceString = head && fits ? T5_DbOffset(db, head) : db->table[T5SEG_STRINGPTRS].data;
    if (lengths) {
        r.lenString = head && fits ? static_cast<uint16_t>(bytes) : 0;
        r.signature = T5VMCode_U32(code, s + RS_SIGNATURE);
        r.sliceCt = r.lenCt = 0;
    }
    r.section = static_cast<uint32_t>(s);
    if (T5VMCode_GetExtVersion(code) >= CT_RETAIN_VERSION) {
        const T5DbTable& ct = db->table[T5SEG_CTSEG];
        // On an update the stored CT length is kept, so a changed length in the new code does not
        // take effect.
        const uint32_t len = lengths ? T5VMCode_U32(code, s + RS_CTLEN) : r.lenCt;
        const uint32_t off = T5VMCode_U32(code, s + RS_CTOFF);
        // Computed in 64 bits so a large offset plus length cannot wrap past the check.
        const bool ctFits = static_cast<uint64_t>(off) + len <= T5_SegBytes(ct);
        refused |= len && !ctFits;
        r.sliceCt = ctFits && len ? ct.data + off : 0;
        if (lengths)
            r.lenCt = ctFits ? len : 0;
    }
    // A single log entry covers any number of refused slices.
    if (refused)
        T5VMLog_Push(db, 31, 0, 0);
}

// The slices one after the other, as the file holds them after the signature.
template <class F>
void EachSlice(T5VmDb* db, const T5RetainDesc* r, F f)
{
    // Works on a copy because Slices needs non-const pointers.
    T5RetainDesc copy = *r;
    Slice slices[6];
    Slices(&copy, slices);
    for (const Slice& s : slices)
        if (*s.length && *s.address)
            f(T5_DbBytes(db) + *s.address, static_cast<uint32_t>(*s.length));
    if (copy.lenCt && copy.sliceCt)
        f(T5_DbBytes(db) + copy.sliceCt, copy.lenCt);
}

uint64_t TotalLength(T5VmDb* db, const T5RetainDesc* r)
{
    uint64_t n = 0;
    EachSlice(db, r, [&](uint8_t*, uint32_t len) { n += len; });
    return n;
}

// The file's bytes: the signature and the slices.
std::vector<uint8_t> Image(T5VmDb* db, const T5RetainDesc* r)
{
    // The signature is copied in host byte order.
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &r->signature, 4);
    EachSlice(db, r, [&](uint8_t* p, uint32_t len) { out.insert(out.end(), p, p + len); });
    return out;
}

// Written whole or not at all: a new file takes the old one's place only when complete and on
// the medium, so a power loss while saving leaves the previous values.
bool Write(T5VmDb* db, const T5RetainDesc* r, const char* path)
{
    const std::vector<uint8_t> bytes = Image(db, r);
    return ReplaceFile(T5File_HostPath(path), {{bytes.data(), bytes.size()}}, 0600, true);
}

// Reads the slices into the database only when the signature matches and the whole file is
// there: a short file changes nothing.
bool Read(T5VmDb* db, const T5RetainDesc* r, const char* path, bool trace)
{
    T5FileHandle f = T5File_Open(path, 0);
    if (!f)
        return false;
    uint32_t signature = 0;
    const bool head = T5File_Read(f, &signature, 4);
    if (trace)
        std::printf("dwCrcFile is %d and pRetain->dwCrc is %d\n", static_cast<int>(signature),
                    static_cast<int>(r->signature));
    // Sized from the current descriptor; any bytes the file holds beyond this are ignored.
    std::vector<uint8_t> data(TotalLength(db, r));
    // Everything is read into a buffer first, so a failed or short read leaves the database as it
    // was.
    const bool ok = head && signature == r->signature && T5File_Read(f, data.data(), static_cast<uint32_t>(data.size()));
    T5File_Close(f);
    if (!ok)
        return false;
    size_t at = 0;
    EachSlice(db, r, [&](uint8_t* p, uint32_t len) {
        std::memcpy(p, data.data() + at, len);
        at += len;
    });
    return true;
}

}  // namespace

void T5VMWarm_PrepareData(const T5Code* code, T5VmDb* db) { Place(code, db, true); }

// Returns 0 when the signatures match and 28 otherwise; code without a retain section is compared
// with 0.
int T5VMWarm_CanUpdatePointers(const T5Code* code, T5VmDb* db)
{
    const uint8_t* sec = T5VMCode_GetRetainSection(code);
    const uint32_t signature = sec ? T5VMCode_U32(code, static_cast<uint64_t>(sec - code->data) + RS_SIGNATURE) : 0;
    return signature == T5_Globals(db)->retain.signature ? 0 : 28;
}

int T5VMWarm_UpdatePointers(const T5Code* code, T5VmDb* db)
{
    if (T5VMWarm_CanUpdatePointers(code, db))
        return 28;
    // Lengths and signature are kept, so the file written later still fits what the database
    // holds.
    Place(code, db, false);
    return 0;
}

void T5Retain_ShutDown(T5VmDb* db, const T5RetainDesc* r, const char* path)
{
    if (!path)
        return;
    // With nothing to retain, the old file is removed so a later load cannot restore stale values.
    if (TotalLength(db, r) == 0) {
        unlink(T5File_HostPath(path).c_str());
        return;
    }
    if (!Write(db, r, path)) {
        std::printf("Retained variables not saved: %s\n", path);
        // A failed save is also reported as a persistence failure, not only printed.
        PersistFailure(PS_IEC_RETAIN);
    }
}

int T5Retain_Load(T5VmDb* db, const T5RetainDesc* r, const char* path)
{
    // Returns 0 on success and 1 otherwise, the reverse of T5VMWarm_LoadFromFile.
    return path && Read(db, r, path, true) ? 0 : 1;
}

// Storing is never refused.
int T5Retain_CanStore(const T5RetainDesc*) { return 1; }

int T5Retain_CanLoad(uint32_t signature, const char* path)
{
    T5FileHandle f = T5File_Open(path, 0);
    uint32_t s = 0;
    // Reads only the 4-byte signature; returns 1 when it equals the one given.
    const bool ok = f && T5File_Read(f, &s, 4) && s == signature;
    T5File_Close(f);
    return ok ? 1 : 0;
}

// Does nothing.
void T5Retain_CycleExchange(const T5RetainDesc*) {}

void T5VMWarm_ShutDown(T5VmDb* db, const char* path) { T5Retain_ShutDown(db, &T5_Globals(db)->retain, path); }

int T5VMWarm_Load(T5VmDb* db, const char* path) { return T5Retain_Load(db, &T5_Globals(db)->retain, path); }

int T5VMWarm_SaveToFile(T5VmDb* db, const char* path)
{
    return db && path && Write(db, &T5_Globals(db)->retain, path) ? 1 : 0;
}

int T5VMWarm_LoadFromFile(T5VmDb* db, const char* path)
{
    return db && path && Read(db, &T5_Globals(db)->retain, path, false) ? 1 : 0;
}

int T5VMWarm_CanStore(T5VmDb* db) { return T5Retain_CanStore(&T5_Globals(db)->retain); }

int T5VMWarm_CanLoad(const T5Code* code, const char* path)
{
    const uint8_t* sec = T5VMCode_GetRetainSection(code);
    // Returns 0 when the code has no retain section.
    return sec && T5Retain_CanLoad(T5VMCode_U32(code, static_cast<uint64_t>(sec - code->data) + RS_SIGNATURE), path);
}

void T5VMWarm_CycleExchange(T5VmDb* db) { T5Retain_CycleExchange(&T5_Globals(db)->retain); }
