/*
 * Checks a downloaded application code image, then reads its sections to size and fill the VM
 * database. The image starts with a table of little-endian 32-bit header words, most of them
 * section offsets. An optional extension table follows, and each of its words counts only when the
 * table's version reaches EXT_VERSION for that word. The readers U16, U32 and At return 0 or null
 * for anything outside the image, and CheckCode confirms that each list is terminated inside the
 * image before the getters and build helpers walk it. Images are registered in a fixed table of
 * eight reference-counted slots, and each handle is the slot index plus one.
 */
#include "iec/vm/t5vmcode.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/util.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5heap.h"

namespace {

// The app-info block holds the app name in its first 16 bytes, followed by words up to the CRC at
// byte 40.
constexpr uint32_t APPINFO_SIZE = 44;
constexpr uint32_t SIZING_SIZE = 96;
constexpr uint32_t INITDIR_SIZE = 44;
constexpr uint32_t RETAIN_SIZE = 100;
// A program entry holds a code offset at byte 0, a start offset at byte 4 and a kind at byte 8.
constexpr uint32_t PRGENTRY = 12;
constexpr uint32_t CLASSENTRY = 20;
constexpr uint32_t INSTENTRY = 8;
// The instance section has a 16-byte header followed by 8-byte entries, and each entry's key sits
// at byte 4.
constexpr uint32_t INSTLIST = 16;
constexpr uint32_t HEAP_CHUNK = 64;
constexpr uint16_t NO_COUNT = 0xFFFF;  // a highest index whose count does not fit 16 bits

// Sizing-table words.
enum : unsigned {
    // These are word indices into the sizing table of 16-bit words. For a data segment, word w
    // holds the highest allocated index, w+1 the highest used index, and w+2 one less than the
    // first new index.
    SZ_D8 = 0, SZ_D16 = 6, SZ_D32 = 12, SZ_D64 = 18, SZ_TIME = 24, SZ_TIMERS = 29, SZ_STRING = 30,
    SZ_STEPS = 36, SZ_XV = 40, SZ_TRANS = 42,
};
// This is the byte offset of a 32-bit minimum string-buffer size. 92 + 4 is exactly SIZING_SIZE.
constexpr uint32_t SZ_STRBUF_BYTE = 92;

// Initial-value directory words.
enum : unsigned {
    // These are 32-bit words of the directory. Most hold section offsets, but IV_OPTIONS holds
    // option bits directly, and word 10 ends at byte 44, which is INITDIR_SIZE.
    IV_D8 = 0, IV_D16 = 1, IV_D32 = 2, IV_D64 = 3, IV_TIME = 4, IV_STRING = 5, IV_STRCAP = 6,
    IV_VARTYPES = 7, IV_RETAIN = 9, IV_OPTIONS = 10,
};

// Extension-table words and the version each needs.
enum : unsigned {
    // Extension word 0 holds the table's version.
    EX_PASSWORD = 1, EX_MODBUS = 2, EX_ASI = 3, EX_EVENTS = 4, EX_EAX1 = 5, EX_EAX2 = 6, EX_BUSDRV = 7,
    EX_NBIO = 8, EX_CTSEG = 9, EX_CTTYPES = 10, EX_BUSIO = 11, EX_OPTIONS = 12, EX_RECIPES = 13,
    EX_VLISTS = 14, EX_STRTABLES = 15, EX_SIGNALS = 16, EX_CANDEF = 17, EX_HEAP = 18, EX_PRGSLOTS = 19,
    EX_ITS = 20, EX_DEBUG = 21, EX_INSTNAMES = 22, EX_EATABLEVERS = 24, EX_WORDS = 25,
};
// Example: with version 4, words 1 to 6 can be read, and EX_BUSDRV, which needs 5, reads as 0.
constexpr uint32_t EXT_VERSION[EX_WORDS] = {0, 1, 2, 3, 4, 4, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 14, 15, 16, 17,
                                            18, 19, 22, 0xFFFFFFFF, 24};
// These are the extension words that hold section offsets. ExtensionHolds requires each of them to
// lie below the code size, and GetCTTypeDefSize uses them as section boundaries.
constexpr unsigned EXT_OFFSETS[] = {EX_MODBUS, EX_ASI, EX_EVENTS, EX_EAX1, EX_EAX2, EX_BUSDRV, EX_CTSEG,
                                    EX_CTTYPES, EX_BUSIO, EX_RECIPES, EX_VLISTS, EX_STRTABLES, EX_SIGNALS,
                                    EX_CANDEF, EX_ITS, EX_INSTNAMES, EX_EATABLEVERS};

struct CodeSlot {
    T5Code code;
    // A refs value of zero marks the slot as free.
    uint32_t refs;
};
CodeSlot g_codes[8];

// A null code fails the test. Offsets come from 32-bit words and the sum is computed in 64 bits,
// so off + len cannot wrap.
bool Has(const T5Code* c, uint64_t off, uint64_t len) { return c && off + len <= c->size; }
// Header word k sits at byte 4k of the image.
uint32_t Header(const T5Code* c, unsigned word) { return T5VMCode_U32(c, 4ull * word); }
uint32_t AppInfo(const T5Code* c) { return Header(c, T5CODE_APPINFO); }
// Sizing words are 16-bit and addressed relative to the sizing section named by the header.
uint16_t Sizing(const T5Code* c, unsigned word) { return T5VMCode_U16(c, Header(c, T5CODE_SIZING) + 2ull * word); }
uint32_t InitDir(const T5Code* c, unsigned word) { return T5VMCode_U32(c, Header(c, T5CODE_INITVALUES) + 4ull * word); }

// Extension word k, 0 unless the table's version reaches it.
uint32_t Ext(const T5Code* c, unsigned k)
{
    // Example: a table at version 4 asked for EX_BUSDRV (which needs 5) returns 0 even if the word
    // holds an offset.
    const uint32_t ext = Header(c, T5CODE_EXTENSION);
    if (!ext || k >= EX_WORDS || T5VMCode_U32(c, ext) < EXT_VERSION[k])
        return 0;
    return T5VMCode_U32(c, ext + 4ull * k);
}

// A section named by an extension word, null when absent or outside the code.
const uint8_t* ExtSection(const T5Code* c, unsigned k)
{
    const uint32_t off = Ext(c, k);
    return off ? T5VMCode_At(c, off) : nullptr;
}

// --- structure checks of a downloaded code (all failures: 2) ---

bool NulWithin(const T5Code* c, uint64_t off, uint64_t max)
{
    // Scans at most max bytes starting at off, and fails if the image ends first or no NUL byte
    // appears.
    for (uint64_t i = 0; i < max; ++i) {
        if (!Has(c, off + i, 1))
            return false;
        if (c->data[off + i] == 0)
            return true;
    }
    return false;
}

// A list of fixed-size entries ended by a zero u16 at `key` inside an entry.
bool FixedListEnds(const T5Code* c, uint64_t off, uint32_t entry, uint32_t key)
{
    // The key is tested before the whole entry, so a terminating entry only needs its key bytes
    // inside the image.
    for (;;) {
        if (!Has(c, off + key, 2))
            return false;
        if (T5VMCode_U16(c, off + key) == 0)
            return true;
        if (!Has(c, off, entry))
            return false;
        off += entry;
    }
}

bool StringListEnds(const T5Code* c, uint64_t off)
{
    // An entry is a 16-bit index followed by a length byte and the text. The step is padded to
    // even: a length of 5 or 6 both step 10 bytes.
    for (;;) {
        if (!Has(c, off, 2))
            return false;
        if (T5VMCode_U16(c, off) == 0)
            return true;
        if (!Has(c, off, 3))
            return false;
        const uint32_t len = c->data[off + 2];
        const uint32_t step = len + (len & 1) + 4;
        if (!Has(c, off, step))
            return false;
        off += step;
    }
}

bool InitListsHold(const T5Code* c)
{
    // The directory must fit entirely. A zero offset marks a list as absent, and the fixed lists
    // of 4, 4, 8, 12 and 8 bytes are keyed by their index at byte 0.
    const uint32_t dir = Header(c, T5CODE_INITVALUES);
    if (!Has(c, dir, INITDIR_SIZE))
        return false;
    struct {
        unsigned word;
        uint32_t entry;
    } const lists[] = {{IV_D8, 4}, {IV_D16, 4}, {IV_D32, 8}, {IV_D64, 12}, {IV_TIME, 8}};
    for (const auto& l : lists) {
        const uint32_t off = InitDir(c, l.word);
        if (off && !FixedListEnds(c, off, l.entry, 0))
            return false;
    }
    if (const uint32_t s = InitDir(c, IV_STRING); s && !StringListEnds(c, s))
        return false;
    // The string-capacity list is a run of nonzero bytes that must be ended by a zero byte inside
    // the image.
    if (const uint32_t cap = InitDir(c, IV_STRCAP); cap && !NulWithin(c, cap, c->size))
        return false;
    if (const uint32_t t = InitDir(c, IV_VARTYPES); t && !Has(c, t, 1))
        return false;
    if (const uint32_t r = InitDir(c, IV_RETAIN); r && !Has(c, r, RETAIN_SIZE))
        return false;
    return true;
}

bool ProgramsHold(const T5Code* c)
{
    // The program header's first word is the highest program index. 0xFFFF is refused because
    // adding 1 to form the count would overflow 16 bits.
    if (!Has(c, Header(c, T5CODE_PRGHEADER), 4) || T5VMCode_U16(c, Header(c, T5CODE_PRGHEADER)) == NO_COUNT)
        return false;
    uint64_t e = Header(c, T5CODE_PRGTABLE);
    if (!e)
        return true;
    // The table ends at an entry whose code offset is zero, and every earlier entry, including its
    // code offset, must lie inside the image.
    for (;;) {
        if (!Has(c, e, 4))
            return false;
        const uint32_t at = T5VMCode_U32(c, e);
        if (at == 0)
            return true;
        if (!Has(c, e, PRGENTRY) || at >= c->size)
            return false;
        e += PRGENTRY;
    }
}

bool TasksHold(const T5Code* c)
{
    uint64_t rec = Header(c, T5CODE_TASKS);
    if (!rec)
        return true;
    // Nine records are enough to know the chain is too long (the task build says so).
    for (unsigned n = 0; n <= T5MAX_TASK; ++n) {
        if (!Has(c, rec, 2))
            return false;
        const uint16_t size = T5VMCode_U16(c, rec);
        if (size == 0)
            return true;
        // A record is a 16-bit size, a 16-bit offset to its program list, and a NUL-terminated
        // name at byte 4. Sizes 1 to 3 are refused because they would not step past the record's
        // own header.
        if (size < 4 || !Has(c, rec, 4) || !NulWithin(c, rec + 4, c->size))
            return false;
        // The record's program list holds 16-bit words ended by a zero word.
        if (!FixedListEnds(c, rec + T5VMCode_U16(c, rec + 2), 2, 0))
            return false;
        rec += size;
    }
    return true;
}

bool CountedListHolds(const T5Code* c, unsigned word)
{
    const uint32_t off = Header(c, word);
    // A counted list has a 16-bit highest index, which must not be 0xFFFF, then a 16-bit entry
    // count n, followed by n entries of 20 bytes.
    return !off || (Has(c, off, 4) && T5VMCode_U16(c, off) != NO_COUNT &&
                    Has(c, off, 4 + static_cast<uint64_t>(CLASSENTRY) * T5VMCode_U16(c, off + 2)));
}

bool InstancesHold(const T5Code* c)
{
    const uint32_t off = Header(c, T5CODE_INSTANCES);
    // After the 16-byte header, the 8-byte instance entries must end with a zero word at byte 2.
    return !off || (Has(c, off, INSTLIST) && T5VMCode_U16(c, off) != NO_COUNT &&
                    FixedListEnds(c, off + INSTLIST, INSTENTRY, 2));
}

bool OffsetTableHolds(const T5Code* c, const uint8_t* sec)
{
    if (!sec)
        return true;
    const uint64_t off = sec - c->data;
    if (!Has(c, off, 4))
        return false;
    // The section's second 16-bit word is the count n. Words 1 to n follow at byte 4k, and each is
    // an offset that must lie inside the image.
    const uint32_t n = T5VMCode_U16(c, off + 2);
    if (!Has(c, off, 4 + 4ull * n))
        return false;
    for (uint32_t k = 1; k <= n; ++k)
        if (T5VMCode_U32(c, off + 4ull * k) >= c->size)
            return false;
    return true;
}

bool ExtensionHolds(const T5Code* c)
{
    const uint32_t ext = Header(c, T5CODE_EXTENSION);
    if (!ext)
        return true;
    if (!Has(c, ext, 4))
        return false;
    const uint32_t v = T5VMCode_U32(c, ext);
    unsigned last = 0;
    // Finds the highest word the version enables and requires the table to reach it. Example:
    // version 4 gives last = 6, so the table needs 28 bytes.
    for (unsigned k = 1; k < EX_WORDS; ++k)
        if (v >= EXT_VERSION[k])
            last = k;
    if (!Has(c, ext, 4ull * (last + 1)))
        return false;
    for (unsigned k : EXT_OFFSETS)
        if (Ext(c, k) >= c->size)
            return false;
    // The slot count feeds GetNbProgAlloc and must stay below 0xFFFF.
    if (v >= EXT_VERSION[EX_PRGSLOTS] && Ext(c, EX_PRGSLOTS) > NO_COUNT - 1)
        return false;
    if (const uint8_t* ct = ExtSection(c, EX_CTSEG)) {
        uint64_t r = ct - c->data;
        if (!Has(c, r, 8))
            return false;
        // After the 8-byte size header, each record is a length byte, a 32-bit destination offset
        // and len data bytes, and a zero length byte ends the list. ApplyCTSegInit walks the same
        // records.
        r += 8;
        for (;;) {
            if (!Has(c, r, 1))
                return false;
            const uint32_t len = c->data[r];
            if (len == 0)
                break;
            if (!Has(c, r, 5ull + len))
                return false;
            r += 5ull + len;
        }
    }
    return OffsetTableHolds(c, ExtSection(c, EX_STRTABLES)) && OffsetTableHolds(c, ExtSection(c, EX_SIGNALS));
}

bool SizingHolds(const T5Code* c)
{
    if (!Has(c, Header(c, T5CODE_SIZING), SIZING_SIZE))
        return false;
    // Each highest index must not be 0xFFFF, so that adding 1 still fits 16 bits.
    for (unsigned w : {SZ_D8, SZ_D16, SZ_D32, SZ_D64, SZ_TIME, SZ_TIMERS, SZ_STRING, SZ_STEPS, SZ_XV, SZ_TRANS})
        if (Sizing(c, w) == NO_COUNT)
            return false;
    return static_cast<uint64_t>(T5VMCode_GetCallStackAllocSize(c)) <= NO_COUNT;
}

bool StructureHolds(const T5Code* c)
{
    // A header word of zero passes this test. The stamp and word 13 are skipped because they are
    // not checked as offsets.
    for (unsigned w = 1; w < T5CODE_HEADER_WORDS; ++w)
        if (w != T5CODE_STAMP && w != 13 && Header(c, w) >= c->size)
            return false;
    const uint32_t ai = AppInfo(c);
    // The app name must be NUL-terminated within its 16 bytes, because GetAppName returns it as a
    // C string.
    if (!Has(c, ai, APPINFO_SIZE) || !NulWithin(c, ai, 16))
        return false;
    // An XV list has 4-byte entries ended by a zero index at byte 2.
    if (const uint32_t xv = Header(c, T5CODE_XVLIST); xv && !FixedListEnds(c, xv, 4, 2))
        return false;
    return SizingHolds(c) && InitListsHold(c) && ProgramsHold(c) && TasksHold(c) &&
           CountedListHolds(c, T5CODE_CLASSES) && CountedListHolds(c, T5CODE_CUSTFUNCS) && InstancesHold(c) &&
           ExtensionHolds(c);
}

// --- sizing helpers ---

int UsedSizing(const T5Code* c, T5DbTable* t, unsigned word, int error)
{
    // Example: a highest used index of 9 with capacity 10 sets used to 10. An index of 10 with
    // capacity 10 returns the caller's error code.
    const uint16_t used = Sizing(c, word + 1);
    if (used >= t->capacity)
        return error;
    t->used = static_cast<uint16_t>(used + 1);
    t->firstNew = static_cast<uint16_t>(Sizing(c, word + 2) + 1);
    return 0;
}

// Entries of an initial-value list that a build applies: below the used count and, unless all
// of them are asked for, at or above the first-new index.
template <class Apply>
void ApplyList(const T5Code* c, T5VmDb* db, unsigned list, unsigned seg, uint32_t entry, int all, Apply apply)
{
    // The walk stops at index 0 or at an entry that does not fit in the image, so index 0 is never
    // written.
    uint64_t off = InitDir(c, list);
    if (!off)
        return;
    const T5DbTable& t = db->table[seg];
    for (;;) {
        const uint16_t index = T5VMCode_U16(c, off);
        if (index == 0 || !Has(c, off, entry))
            return;
        if (index < t.used && (all || index >= t.firstNew))
            apply(index, c->data + off);
        off += entry;
    }
}

}  // namespace

uint32_t T5VMCode_Attach(const T5Code* code)
{
    // Blocks read their argument words in place as 16-bit values.
    if (!code || !code->data || (reinterpret_cast<uintptr_t>(code->data) & 1))
        return 0;
    // A descriptor with the same data pointer and size shares the existing slot, and only its
    // count is raised.
    for (uint32_t i = 0; i < std::size(g_codes); ++i) {
        if (g_codes[i].refs && g_codes[i].code.data == code->data && g_codes[i].code.size == code->size) {
            ++g_codes[i].refs;
            return i + 1;
        }
    }
    for (uint32_t i = 0; i < std::size(g_codes); ++i) {
        if (!g_codes[i].refs) {
            // The first free slot stores a copy of the descriptor, which still points at the
            // caller's bytes. 0 is returned when all eight slots are busy.
            g_codes[i] = {*code, 1};
            return i + 1;
        }
    }
    return 0;
}

void T5VMCode_Detach(uint32_t handle)
{
    // Invalid handles and free slots are ignored. At a count of zero the slot is free again, and
    // its handle then resolves to null.
    if (handle >= 1 && handle <= std::size(g_codes) && g_codes[handle - 1].refs)
        --g_codes[handle - 1].refs;
}

const T5Code* T5VMCode_FromHandle(uint32_t handle)
{
    if (handle >= 1 && handle <= std::size(g_codes) && g_codes[handle - 1].refs)
        return &g_codes[handle - 1].code;
    return nullptr;
}

// The handle stored in the database globals selects the image.
const T5Code* T5VMCode_OfDb(T5VmDb* db) { return db ? T5VMCode_FromHandle(T5_Globals(db)->code) : nullptr; }

uint16_t T5VMCode_U16(const T5Code* code, uint64_t offset)
{
    // A value outside the image reads as 0, which cannot be told apart from a stored zero.
    return Has(code, offset, 2) ? GetLe16(code->data + offset) : 0;
}

uint32_t T5VMCode_U32(const T5Code* code, uint64_t offset)
{
    return Has(code, offset, 4) ? GetLe32(code->data + offset) : 0;
}

const uint8_t* T5VMCode_At(const T5Code* code, uint64_t offset, uint64_t length)
{
    return Has(code, offset, length) ? code->data + offset : nullptr;
}

int T5VMCode_CheckCode(const T5Code* code)
{
    // Returns 2 for a missing image, one shorter than its header, or a format whose low nibble is
    // not 1.
    if (!code || !code->data || code->size < 4 * T5CODE_HEADER_WORDS || (Header(code, T5CODE_FORMAT) & 0xF) != 1)
        return 2;
    const uint32_t sig = Header(code, T5CODE_SIGNATURE);
    // Six bytes are compared, so the image must also contain the literal's terminating NUL; 3 is
    // returned otherwise.
    if (!Has(code, sig, 6) || std::memcmp(code->data + sig, "T5RTI", 6) != 0)
        return 3;
    // The text at signature + 16 must match, or 4 is returned. Structure failures return 2, and 0
    // means the image passed.
    if (!Has(code, sig + 16ull, 3) || std::memcmp(code->data + sig + 16, "1.0", 3) != 0)
        return 4;
    return StructureHolds(code) ? 0 : 2;
}

const char* T5VMCode_GetAppName(const T5Code* code)
{
    // This points into the image itself. NUL termination within 16 bytes is known only after
    // CheckCode.
    return reinterpret_cast<const char*>(T5VMCode_At(code, AppInfo(code), 16));
}

uint32_t T5VMCode_GetFullBuildStamp(const T5Code* code) { return T5VMCode_U32(code, AppInfo(code) + 36ull); }
uint32_t T5VMCode_GetSfcCrc(const T5Code* code) { return T5VMCode_U32(code, AppInfo(code) + 40ull); }
uint32_t T5VMCode_GetPassword(const T5Code* code) { return Ext(code, EX_PASSWORD); }
// The header stores the highest program index, so the count is that index plus one.
uint32_t T5VMCode_GetNbProg(const T5Code* code) { return T5VMCode_U16(code, Header(code, T5CODE_PRGHEADER)) + 1u; }

uint32_t T5VMCode_GetNbProgAlloc(const T5Code* code)
{
    // Allocation covers at least the program slot count from the extension, when present.
    return std::max(T5VMCode_GetNbProg(code), Ext(code, EX_PRGSLOTS));
}

uint32_t T5VMCode_GetCallStackSize(const T5Code* code)
{
    const uint16_t n = T5VMCode_U16(code, Header(code, T5CODE_PRGHEADER) + 2ull);
    // A stored 0 means the default of 16.
    return n ? n : 16;
}

uint32_t T5VMCode_GetCallStackAllocSize(const T5Code* code)
{
    // Adds one frame per kind-0 program on top of a base frame. Example: a stack of 16 with three
    // kind-0 programs gives 64. SetProgramPointers hands out those frames as save offsets.
    uint32_t own = 0;
    if (uint64_t e = Header(code, T5CODE_PRGTABLE)) {
        for (; Has(code, e, PRGENTRY) && T5VMCode_U32(code, e) != 0; e += PRGENTRY)
            own += T5VMCode_U16(code, e + 8) == 0;
    }
    return T5VMCode_GetCallStackSize(code) * (own + 1);
}

uint32_t T5VMCode_GetNbLockFlags(const T5Code* code)
{
    uint16_t m = 0;
    // Lock flags are sized by the largest highest index over the variable segments, plus one.
    for (unsigned w : {SZ_D8, SZ_D16, SZ_D32, SZ_D64, SZ_TIME, SZ_STRING})
        m = std::max(m, Sizing(code, w));
    return m + 1u;
}

uint32_t T5VMCode_GetNbData8(const T5Code* code) { return Sizing(code, SZ_D8) + 1u; }
uint32_t T5VMCode_GetNbData16(const T5Code* code) { return Sizing(code, SZ_D16) + 1u; }
uint32_t T5VMCode_GetNbData32(const T5Code* code) { return Sizing(code, SZ_D32) + 1u; }
uint32_t T5VMCode_GetNbData64(const T5Code* code) { return Sizing(code, SZ_D64) + 1u; }
uint32_t T5VMCode_GetNbTime(const T5Code* code) { return Sizing(code, SZ_TIME) + 1u; }

uint32_t T5VMCode_GetNbString(const T5Code* code, uint32_t* bufferSize)
{
    if (bufferSize) {
        uint32_t sum = 0;
        // Each string takes its capacity plus 3 bytes, the same stride SetStringPointers uses, and
        // the larger of this sum and the sizing word is used. Example: capacities 10 and 20 give
        // 36.
        if (uint64_t cap = InitDir(code, IV_STRCAP))
            for (; Has(code, cap, 1) && code->data[cap] != 0; ++cap)
                sum += code->data[cap] + 3u;
        *bufferSize = std::max(sum, T5VMCode_U32(code, Header(code, T5CODE_SIZING) + SZ_STRBUF_BYTE));
    }
    return Sizing(code, SZ_STRING) + 1u;
}

uint32_t T5VMCode_GetNbActiveTime(const T5Code* code) { return Sizing(code, SZ_TIMERS) + 1u; }
uint32_t T5VMCode_GetNbStep(const T5Code* code) { return Sizing(code, SZ_STEPS) + 1u; }
uint32_t T5VMCode_GetNbTrans(const T5Code* code) { return Sizing(code, SZ_TRANS) + 1u; }
uint32_t T5VMCode_GetNbXV(const T5Code* code) { return Sizing(code, SZ_XV) + 1u; }

const uint8_t* T5VMCode_GetStringCapacities(const T5Code* code, uint32_t* count)
{
    *count = 0;
    // Entry k-1 of the returned bytes is the capacity of string index k, and count stops at the
    // zero terminator.
    const uint64_t cap = InitDir(code, IV_STRCAP);
    if (!cap || !Has(code, cap, 1))
        return nullptr;
    while (Has(code, cap + *count, 1) && code->data[cap + *count] != 0)
        ++*count;
    return code->data + cap;
}

uint32_t T5VMCode_CountPrograms(const T5Code* code)
{
    uint32_t n = 0;
    // The walk stops at the first entry with a zero code offset or one that does not fit.
    for (uint64_t e = Header(code, T5CODE_PRGTABLE); e && Has(code, e, PRGENTRY) && T5VMCode_U32(code, e) != 0;
         e += PRGENTRY)
        ++n;
    return n;
}

int32_t T5VMCode_GetProgramKind(const T5Code* code, uint32_t n)
{
    // n is 1-based, and -1 means it is out of range.
    if (n == 0 || n > T5VMCode_CountPrograms(code))
        return -1;
    return T5VMCode_U16(code, Header(code, T5CODE_PRGTABLE) + static_cast<uint64_t>(PRGENTRY) * (n - 1) + 8);
}

uint32_t T5VMCode_GetFBInstanceFirstNew(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_INSTANCES);
    // This is the instance header word at byte 2, plus one; with no instance section it is 1.
    return off ? T5VMCode_U16(code, off + 2ull) + 1u : 1u;
}

uint32_t T5VMCode_CountInstances(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_INSTANCES);
    if (!off)
        return 0;
    uint32_t n = 0;
    for (uint64_t e = off + static_cast<uint64_t>(INSTLIST); Has(code, e, INSTENTRY) && T5VMCode_U16(code, e + 2) != 0;
         e += INSTENTRY)
        ++n;
    return n;
}

uint32_t T5VMCode_GetInstanceKey(const T5Code* code, uint32_t k)
{
    if (k == 0 || k > T5VMCode_CountInstances(code))
        return 0;
    // k is 1-based, and the key is the 32-bit word at byte 4 of entry k-1.
    return T5VMCode_U32(code, Header(code, T5CODE_INSTANCES) + static_cast<uint64_t>(INSTLIST) +
                                  static_cast<uint64_t>(INSTENTRY) * (k - 1) + 4);
}

// Each segment reports its own error code when its used index does not fit the table's capacity.
int T5VMCode_GetData8Sizing(const T5Code* code, T5DbTable* t) { return UsedSizing(code, t, SZ_D8, 9); }
int T5VMCode_GetData16Sizing(const T5Code* code, T5DbTable* t) { return UsedSizing(code, t, SZ_D16, 10); }
int T5VMCode_GetData32Sizing(const T5Code* code, T5DbTable* t) { return UsedSizing(code, t, SZ_D32, 11); }
int T5VMCode_GetData64Sizing(const T5Code* code, T5DbTable* t) { return UsedSizing(code, t, SZ_D64, 19); }
int T5VMCode_GetStringSizing(const T5Code* code, T5DbTable* t) { return UsedSizing(code, t, SZ_STRING, 20); }

int T5VMCode_GetTimeSizing(const T5Code* code, T5DbTable* t)
{
    // TIME is refused already when its highest used index reaches the highest allocated one.
    if (Sizing(code, SZ_TIME + 1) >= Sizing(code, SZ_TIME))
        return 13;
    return UsedSizing(code, t, SZ_TIME, 13);
}

int T5VMCode_GetXVSizing(const T5Code* code, T5DbTable* t)
{
    const uint16_t used = Sizing(code, SZ_XV + 1);
    if (used >= t->capacity)
        return 34;
    // No first-new word is read, so used and firstNew both receive the used count.
    t->used = t->firstNew = static_cast<uint16_t>(used + 1);
    return 0;
}

void T5VMCode_ApplyData8Init(const T5Code* code, T5VmDb* db, int all)
{
    uint8_t* d = T5_Seg(db, T5SEG_DATA8);
    // Initial-value entries start with a 16-bit index, and the value follows at byte 2 for 8-bit
    // and 16-bit lists.
    ApplyList(code, db, IV_D8, T5SEG_DATA8, 4, all, [&](uint16_t i, const uint8_t* e) { d[i] = e[2]; });
}

void T5VMCode_ApplyData16Init(const T5Code* code, T5VmDb* db, int all)
{
    uint8_t* d = T5_Seg(db, T5SEG_DATA16);
    ApplyList(code, db, IV_D16, T5SEG_DATA16, 4, all,
              [&](uint16_t i, const uint8_t* e) { T5_Wr16(d + 2u * i, GetLe16(e + 2)); });
}

void T5VMCode_ApplyData32Init(const T5Code* code, T5VmDb* db, int all)
{
    uint8_t* d = T5_Seg(db, T5SEG_DATA32);
    // Entries of 8 bytes carry their value at byte 4.
    ApplyList(code, db, IV_D32, T5SEG_DATA32, 8, all,
              [&](uint16_t i, const uint8_t* e) { T5_Wr32(d + 4u * i, GetLe32(e + 4)); });
}

void T5VMCode_ApplyData64Init(const T5Code* code, T5VmDb* db, int all)
{
    uint8_t* d = T5_Seg(db, T5SEG_DATA64);
    ApplyList(code, db, IV_D64, T5SEG_DATA64, 12, all, [&](uint16_t i, const uint8_t* e) {
        // The low word comes first in the entry, and memcpy then stores the assembled value in
        // host order.
        const uint64_t v = GetLe32(e + 4) | static_cast<uint64_t>(GetLe32(e + 8)) << 32;
        std::memcpy(d + 8u * i, &v, 8);
    });
}

void T5VMCode_ApplyTimeInit(const T5Code* code, T5VmDb* db, int all)
{
    uint8_t* d = T5_Seg(db, T5SEG_TIME);
    ApplyList(code, db, IV_TIME, T5SEG_TIME, 8, all,
              [&](uint16_t i, const uint8_t* e) { T5_Wr32(d + 4u * i, GetLe32(e + 4)); });
}

void T5VMCode_ApplyStringInit(const T5Code* code, T5VmDb* db, int all)
{
    // Walks the same layout that StringListEnds checks, with the same used and first-new filter as
    // ApplyList.
    uint64_t off = InitDir(code, IV_STRING);
    if (!off)
        return;
    const T5DbTable& t = db->table[T5SEG_STRINGPTRS];
    for (;;) {
        const uint16_t index = T5VMCode_U16(code, off);
        if (index == 0 || !Has(code, off, 3))
            return;
        const uint32_t len = code->data[off + 2];
        const uint32_t step = len + (len & 1) + 4;
        if (!Has(code, off, step))
            return;
        if (index < t.used && (all || index >= t.firstNew))
            T5VMStr_Force(db, index, code->data + off + 2);
        off += step;
    }
}

void T5VMCode_ApplyCTSegInit(const T5Code* code, T5VmDb* db, uint32_t from)
{
    const uint8_t* def = ExtSection(code, EX_CTSEG);
    if (!def)
        return;
    const uint32_t segSize = T5_SegBytes(db->table[T5SEG_CTSEG]);
    uint8_t* ct = T5_Seg(db, T5SEG_CTSEG);
    uint64_t r = def - code->data + 8;
    for (;;) {
        // The walk skips the 8-byte size header and ends at a zero length byte.
        if (!Has(code, r, 1) || code->data[r] == 0)
            return;
        const uint32_t len = code->data[r];
        if (!Has(code, r, 5ull + len))
            return;
        const uint32_t at = GetLe32(code->data + r + 1);
        // Records whose destination is below from are skipped, so from = 0 applies all of them.
        // Records that would overrun the segment are skipped whole.
        if (at >= from && static_cast<uint64_t>(at) + len <= segSize)
            std::memcpy(ct + at, code->data + r + 5, len);
        r += 5ull + len;
    }
}

int T5VMCode_SetStringPointers(const T5Code* code, T5VmDb* db)
{
    const T5DbTable& ptrs = db->table[T5SEG_STRINGPTRS];
    const T5DbTable& buf = db->table[T5SEG_STRINGBUF];
    auto* p = T5_Seg<uint32_t>(db, T5SEG_STRINGPTRS);
    // Buffers are laid out one after another from the start of the string-buffer segment, and each
    // pointer is a database offset.
    uint32_t at = buf.data;
    const uint64_t end = static_cast<uint64_t>(buf.data) + T5_SegBytes(buf);
    uint64_t cap = InitDir(code, IV_STRCAP);
    if (!cap)
        return 0;
    for (uint32_t index = 1; Has(code, cap, 1) && code->data[cap] != 0; ++index, ++cap) {
        const uint8_t max = code->data[cap];
        // Returns 20 when indices or bytes run out, and pointers already written stay in place.
        // Example: with data at 1000 and capacities 10 and 20, the pointers are 1000 and 1013.
        if (index >= ptrs.capacity || at + max + 3ull > end)
            return 20;
        p[index] = at;
        // The first byte of each buffer receives its capacity.
        T5_DbBytes(db)[at] = max;
        at += max + 3u;
    }
    return 0;
}

int T5VMCode_SetProgramPointers(const T5Code* code, T5VmDb* db)
{
    T5DbTable& t = db->table[T5SEG_PROGRAMS];
    uint64_t e = Header(code, T5CODE_PRGTABLE);
    const bool any = e && T5VMCode_U32(code, e) != 0;
    // With fewer than two slots, 1 is returned only when the code actually has programs.
    if (t.capacity < 2)
        return any ? 1 : 0;
    auto* prg = T5_Seg<T5Program>(db, T5SEG_PROGRAMS);
    const uint32_t stack = T5_Status(db)->callStackSize;
    const uint32_t stackCap = db->table[T5SEG_CALLSTACK].capacity;
    uint32_t save = stack;
    uint16_t n = 0;
    for (; e && Has(code, e, PRGENTRY) && T5VMCode_U32(code, e) != 0; e += PRGENTRY) {
        // Slot 0 is left unused. When slot n+1 does not fit, used records the programs placed so
        // far.
        if (n + 1u >= t.capacity) {
            t.used = n;
            return 1;
        }
        T5Program& p = prg[++n];
        p.code = T5VMCode_U32(code, e);
        p.start = T5VMCode_U32(code, e + 4);
        p.kind = T5VMCode_U16(code, e + 8);
        p.resume = 0;
        p.saveOffset = 0;
        // A kind-0 program gets a save area one stack size long, following the base frame, while
        // the call-stack capacity lasts. Otherwise saveOffset stays 0.
        if (p.kind == 0 && stackCap >= stack && stackCap - stack >= save) {
            p.saveOffset = static_cast<uint16_t>(save);
            save += stack;
        }
    }
    t.used = n;
    return 0;
}

int T5VMCode_SetXVPointers(const T5Code* code, T5VmDb* db)
{
    uint64_t e = Header(code, T5CODE_XVLIST);
    if (!e)
        return 0;
    const T5DbTable& xv = db->table[T5SEG_XVPTRS];
    auto* p = T5_Seg<uint32_t>(db, T5SEG_XVPTRS);
    for (uint32_t n = 1;; ++n, e += 4) {
        // Each XV entry is a 16-bit type followed by a 16-bit index, and a zero index ends the
        // list.
        const uint16_t type = T5VMCode_U16(code, e), index = T5VMCode_U16(code, e + 2);
        if (index == 0)
            return 0;
        if (n >= xv.capacity)
            return 1;
        unsigned seg;
        uint32_t width;
        switch (type) {
        case T5C_BOOL: case T5C_SINT: seg = T5SEG_DATA8, width = 1; break;
        case T5C_INT: seg = T5SEG_DATA16, width = 2; break;
        case T5C_DINT: case T5C_REAL: seg = T5SEG_DATA32, width = 4; break;
        case T5C_LINT: case T5C_LREAL: seg = T5SEG_DATA64, width = 8; break;
        case T5C_TIME: seg = T5SEG_TIME, width = 4; break;
        case T5C_STRING: seg = T5SEG_STRINGPTRS, width = 0; break;
        // Any type without a mapping here returns 1.
        default: return 1;
        }
        if (index >= db->table[seg].capacity)
            return 1;
        // The pointer is the variable's database offset. For STRING it is the pointer already
        // placed by SetStringPointers, so that call must run first.
        if (width)
            p[n] = db->table[seg].data + width * index;
        else
            p[n] = T5_Seg<uint32_t>(db, T5SEG_STRINGPTRS)[index];
    }
}

int T5VMCode_CanHOTBuildTaskList(const T5Code* code)
{
    uint64_t rec = Header(code, T5CODE_TASKS);
    if (!rec)
        return 0;
    for (unsigned n = 0;; ++n) {
        const uint16_t size = T5VMCode_U16(code, rec);
        if (size == 0)
            return 0;
        // Exactly T5MAX_TASK records followed by a terminator returns 0; one record more returns
        // 36.
        if (n >= T5MAX_TASK)
            return 36;
        rec += size;
    }
}

int T5VMCode_BuildTaskList(const T5Code* code, T5VmDb* db)
{
    T5DbTable& t = db->table[T5SEG_TASKS];
    // Counts are cleared first, so a refusal leaves the task table empty.
    t.used = t.firstNew = 0;
    if (const int rc = T5VMCode_CanHOTBuildTaskList(code))
        return rc;
    auto* task = T5_Seg<T5Task>(db, T5SEG_TASKS);
    uint64_t rec = Header(code, T5CODE_TASKS);
    uint16_t n = 0;
    while (rec && n < t.capacity) {
        const uint16_t size = T5VMCode_U16(code, rec);
        if (size == 0)
            break;
        // Name and program-list positions are offsets into the code image, not into the database.
        task[n].name = static_cast<uint32_t>(rec + 4);
        task[n].programs = static_cast<uint32_t>(rec + T5VMCode_U16(code, rec + 2));
        ++n;
        rec += size;
    }
    t.used = t.firstNew = n;
    return 0;
}

const uint8_t* T5VMCode_GetClassList(const T5Code* code, uint32_t* count)
{
    const uint32_t off = Header(code, T5CODE_CLASSES);
    const uint32_t n = off ? T5VMCode_U16(code, off + 2ull) : 0;
    // There are n 20-byte entries after a 4-byte header. When they do not fit, the result is null
    // and the count is 0.
    const uint8_t* first = off ? T5VMCode_At(code, off + 4ull, static_cast<uint64_t>(CLASSENTRY) * n) : nullptr;
    if (count)
        *count = first ? n : 0;
    return first;
}

const uint8_t* T5VMCode_GetCustomFuncList(const T5Code* code, uint32_t* count)
{
    const uint32_t off = Header(code, T5CODE_CUSTFUNCS);
    const uint32_t n = off ? T5VMCode_U16(code, off + 2ull) : 0;
    const uint8_t* first = off ? T5VMCode_At(code, off + 4ull, static_cast<uint64_t>(CLASSENTRY) * n) : nullptr;
    if (count)
        *count = first ? n : 0;
    return first;
}

uint32_t T5VMCode_GetNbCustomFunc(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_CUSTFUNCS);
    // The count is the stored highest index plus one, or 1 with no section.
    return off ? T5VMCode_U16(code, off) + 1u : 1u;
}

const uint8_t* T5VMCode_GetInstanceList(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_INSTANCES);
    // This points at the first 8-byte entry, but only 2 bytes are checked for fit.
    return off ? T5VMCode_At(code, off + static_cast<uint64_t>(INSTLIST), 2) : nullptr;
}

uint32_t T5VMCode_GetNbFBInstance(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_INSTANCES);
    return off ? T5VMCode_U16(code, off) + 1u : 1u;
}

uint32_t T5VMCode_GetWishedFBIRawSize(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_INSTANCES);
    // The 32-bit word at byte 12 of the instance header.
    return off ? T5VMCode_U32(code, off + 12ull) : 0;
}

const uint8_t* T5VMCode_GetVarTypeList(const T5Code* code)
{
    const uint32_t off = InitDir(code, IV_VARTYPES);
    return off ? T5VMCode_At(code, off) : nullptr;
}

const uint8_t* T5VMCode_GetIODef(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_IODEF);
    return off ? T5VMCode_At(code, off) : nullptr;
}

const uint8_t* T5VMCode_GetVarMap(const T5Code* code)
{
    const uint32_t off = Header(code, T5CODE_VARMAP);
    return off ? T5VMCode_At(code, off) : nullptr;
}

const uint8_t* T5VMCode_GetRetainSection(const T5Code* code)
{
    const uint32_t off = InitDir(code, IV_RETAIN);
    return off ? T5VMCode_At(code, off, RETAIN_SIZE) : nullptr;
}

uint32_t T5VMCode_GetOptions(const T5Code* code) { return InitDir(code, IV_OPTIONS); }

// 0 means no heap, a negative value means a heap grown with malloc, and a positive value is a byte
// count carved out of the globals segment after its header.
int32_t T5VMCode_GetHeapSize(const T5Code* code) { return static_cast<int32_t>(Ext(code, EX_HEAP)); }

int T5VMCode_AllocHeap(const T5Code* code, T5VmDb* db, int relocate)
{
    T5VmGlobals* g = T5_Globals(db);
    const int32_t size = T5VMCode_GetHeapSize(code);
    if (size == 0) {
        g->heap = 0, g->heapForm = T5HEAP_NONE;
        return 0;
    }
    if (size < 0) {
        // With relocate set, a negative size returns 71.
        if (relocate)
            return 71;
        T5Heap* h = T5Heap_CreateHeapMalloc(HEAP_CHUNK);
        const uint32_t handle = h ? T5Hnd_Put(h) : 0;
        // When no handle can be made, the new heap is deleted before returning 71.
        if (!handle) {
            T5Heap_DeleteHeap(h);
            return 71;
        }
        g->heap = handle, g->heapForm = T5HEAP_INMALLOC;
        return 0;
    }
    const T5DbTable& t = db->table[T5SEG_GLOBALS];
    // The globals segment must hold its header plus the heap bytes.
    if (t.rawSize < T5GLOBALS_HEADER + static_cast<uint32_t>(size))
        return 71;
    uint8_t* buffer = T5_Seg(db, T5SEG_GLOBALS) + T5GLOBALS_HEADER;
    T5Heap* h = relocate ? T5Heap_RelocateHeapBuffer(buffer, static_cast<uint32_t>(size))
                         : T5Heap_CreateHeapBuffer(buffer, static_cast<uint32_t>(size), 0);
    if (!h)
        return 71;
    // The heap is stored as a database offset.
    g->heap = T5_DbOffset(db, h), g->heapForm = T5HEAP_INBUFFER;
    return 0;
}

uint32_t T5VMCode_GetDefStringTable(const T5Code* code)
{
    const uint8_t* s = ExtSection(code, EX_STRTABLES);
    // 1 when the string-table section exists and its count word is nonzero.
    return s && T5VMCode_U16(code, s - code->data + 2) != 0 ? 1 : 0;
}

namespace {
const uint8_t* TableEntry(const T5Code* code, unsigned word, uint32_t n)
{
    const uint8_t* s = ExtSection(code, word);
    // n is 1-based, and its offset is word n at byte 4n of the section.
    if (!s || n == 0 || n > T5VMCode_U16(code, s - code->data + 2))
        return nullptr;
    return T5VMCode_At(code, T5VMCode_U32(code, s - code->data + 4ull * n));
}
}  // namespace

const uint8_t* T5VMCode_GetStringTable(const T5Code* code, uint32_t n) { return TableEntry(code, EX_STRTABLES, n); }
const uint8_t* T5VMCode_GetSignal(const T5Code* code, uint32_t n) { return TableEntry(code, EX_SIGNALS, n); }

uint32_t T5VMCode_GetExtVersion(const T5Code* code)
{
    const uint32_t ext = Header(code, T5CODE_EXTENSION);
    return ext ? T5VMCode_U32(code, ext) : 0;
}

const uint8_t* T5VMCode_MBClientConfig(const T5Code* code) { return ExtSection(code, EX_MODBUS); }
const uint8_t* T5VMCode_AsiConfig(const T5Code* code) { return ExtSection(code, EX_ASI); }
const uint8_t* T5VMCode_StaticEvents(const T5Code* code) { return ExtSection(code, EX_EVENTS); }

int T5VMCode_GetEAX(const T5Code* code, const uint8_t** links, const uint8_t** vars)
{
    const uint8_t* l = ExtSection(code, EX_EAX1);
    const uint8_t* v = ExtSection(code, EX_EAX2);
    // Both sections or neither are returned, and the result is 1 only when both exist.
    if (!l || !v)
        l = v = nullptr;
    if (links)
        *links = l;
    if (vars)
        *vars = v;
    return l != nullptr;
}

const uint8_t* T5VMCode_GetBusDrv(const T5Code* code) { return ExtSection(code, EX_BUSDRV); }
const uint8_t* T5VMCode_GetCTSegDefinition(const T5Code* code) { return ExtSection(code, EX_CTSEG); }
const uint8_t* T5VMCode_GetCTTypeDef(const T5Code* code) { return ExtSection(code, EX_CTTYPES); }

// The definitions carry no length of their own: they reach up to the next section the code
// holds (sections follow each other), or to the code's end.
uint32_t T5VMCode_GetCTTypeDefSize(const T5Code* code)
{
    // Example: definitions at 500 with the nearest later section at 620 give 120 bytes.
    const uint8_t* defs = ExtSection(code, EX_CTTYPES);
    if (!defs)
        return 0;
    const uint32_t at = static_cast<uint32_t>(defs - code->data);
    uint32_t end = code->size;
    auto bound = [&](uint32_t off) {
        if (off > at && off < end)
            end = off;
    };
    // The format and stamp words are skipped because they are not offsets.
    for (unsigned w = 0; w < T5CODE_HEADER_WORDS; ++w)
        if (w != T5CODE_FORMAT && w != T5CODE_STAMP)
            bound(Header(code, w));
    for (unsigned k : EXT_OFFSETS)
        bound(Ext(code, k));
    // The extension table itself may also follow the definitions.
    bound(Header(code, T5CODE_EXTENSION));
    return end - at;
}

const uint8_t* T5VMCode_GetRecipes(const T5Code* code) { return ExtSection(code, EX_RECIPES); }
const uint8_t* T5VMCode_GetVLsts(const T5Code* code) { return ExtSection(code, EX_VLISTS); }
const uint8_t* T5VMCode_GetCanDef(const T5Code* code) { return ExtSection(code, EX_CANDEF); }

const char* T5VMCode_GetInstanceNames(const T5Code* code)
{
    const uint8_t* s = ExtSection(code, EX_INSTNAMES);
    // An absent section yields an empty string rather than null.
    return s ? reinterpret_cast<const char*>(s) : "";
}

uint32_t T5VMVode_GetEATableVers(const T5Code* code, uint32_t link)
{
    const uint8_t* s = ExtSection(code, EX_EATABLEVERS);
    if (!s || link == 0)
        return 0;
    // link is 1-based, with one 16-bit word per link.
    return T5VMCode_U16(code, s - code->data + 2ull * (link - 1));
}

uint32_t T5VMCode_GetCTSegAllocSize(const T5Code* code)
{
    const uint8_t* s = ExtSection(code, EX_CTSEG);
    // The CT section's first 32-bit word is its allocation size, and the word at byte 4 is the
    // used size.
    return s ? T5VMCode_U32(code, s - code->data) : 0;
}

uint32_t T5VMCode_GetCTSegUsedSize(const T5Code* code)
{
    const uint8_t* s = ExtSection(code, EX_CTSEG);
    return s ? T5VMCode_U32(code, s - code->data + 4) : 0;
}

namespace {
void CopyAppInfo(const T5Code* code, T5VmStatus* st)
{
    const uint32_t ai = AppInfo(code);
    st->period = T5VMCode_U32(code, ai + 24ull);
    st->appInfo16 = T5VMCode_U32(code, ai + 16ull);
    st->appInfo20 = T5VMCode_U32(code, ai + 20ull);
    st->appInfo34 = T5VMCode_U16(code, ai + 34ull);
    const uint32_t pos = T5VMCode_U32(code, ai + 28ull);
    // The guard keeps pos - 4 from going below zero before the word just ahead of pos is read.
    st->codePosWord = pos >= 4 ? T5VMCode_U32(code, pos - 4ull) : 0;
    st->codeStamp = Header(code, T5CODE_STAMP);
}
}  // namespace

void T5VMCode_InitiateStatus(const T5Code* code, T5VmDb* db)
{
    T5VmStatus* st = T5_Status(db);
    // Clearing first leaves the copied name NUL-terminated, since at most size - 1 bytes are
    // copied.
    std::memset(st, 0, sizeof *st);
    if (const char* name = T5VMCode_GetAppName(code))
        std::strncpy(st->appName, name, sizeof st->appName - 1);
    CopyAppInfo(code, st);
    st->flags = T5FLAG_INITIAL;
    const uint32_t v = T5VMCode_GetExtVersion(code);
    // NOTPURE is set unless an extension of sufficient version has bit 0 set in its options word.
    if (!(v >= EXT_VERSION[EX_OPTIONS] && (Ext(code, EX_OPTIONS) & 1)))
        st->options |= T5OPT_NOTPURE;
    const uint32_t opt = T5VMCode_GetOptions(code);
    if (opt & 1)
        st->options |= T5OPT_NOIOBREAK;
    if (opt & 2)
        st->options |= T5OPT_RTRIGTRUE;
    if (opt & 4)
        st->options |= T5OPT_OPTION3;
    // RUN is set when the app-info word at byte 32 is zero.
    if (T5VMCode_U16(code, AppInfo(code) + 32ull) == 0)
        st->flags |= T5FLAG_RUN;
    if (T5VMCode_GetCTSegAllocSize(code) != 0)
        st->flags |= T5FLAG_CTSEG;
    // Debug bit 0 needs version 19 and bit 1 needs version 20.
    if (v >= EXT_VERSION[EX_DEBUG] && (Ext(code, EX_DEBUG) & 1))
        st->options |= T5OPT_DEBUG1;
    if (v >= 20 && (Ext(code, EX_DEBUG) & 2))
        st->options |= T5OPT_DEBUG2;
}

int T5VMCode_CanUpdateStatus(const T5Code* code, T5VmDb* db)
{
    const char* name = T5VMCode_GetAppName(code);
    // The comparison is bounded by the size of appName.
    return name && std::strncmp(name, T5_Status(db)->appName, sizeof(T5VmStatus::appName)) == 0;
}

int T5VMCode_UpdateStatus(const T5Code* code, T5VmDb* db)
{
    // Returns 1 and leaves the status untouched when the names differ. Otherwise only the app-info
    // fields are refreshed.
    if (!T5VMCode_CanUpdateStatus(code, db))
        return 1;
    CopyAppInfo(code, T5_Status(db));
    return 0;
}
