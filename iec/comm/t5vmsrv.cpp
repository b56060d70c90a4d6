/*
 * Answers the tool's requests against a runtime's VM database. T5VM_ServeEx reads the request head
 * (a first byte it echoes, the kind and a big-endian length) and checks the application password
 * recorded at connect. It then hands the body to the read-objects, execute, subscribe, unsubscribe
 * or poll-table handler and writes the status and answer length back into the head. Values leave
 * in big-endian order, while execute and subscribe turn incoming big-endian values into host
 * order. Reads of information items 5 and 6 share a file-scope cursor, so their answers depend on
 * the order in which they arrive.
 */
#include "iec/comm/t5vmsrv.h"

#include <cstring>

#include "core/util.h"
#include "iec/blocks/t5blocks.h"
#include "iec/comm/t5asi.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5ea.h"
#include "iec/comm/t5evs.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmfbl.h"
#include "iec/vm/t5vmlog.h"
#include "iec/vm/t5vmmap.h"

#ifndef PLC_T5_VENDOR
// The build may replace the vendor text. The static_assert keeps it to at most 16 characters, the
// same limit item 8 applies when it sends the text.
#define PLC_T5_VENDOR "Zelmar"
#endif
const char* const T5VM_VENDOR = PLC_T5_VENDOR;
static_assert(sizeof(PLC_T5_VENDOR) <= 17, "the vendor text has at most 16 characters");

namespace {

// The status byte of a refused or failed request.
constexpr uint8_t FAILED = 255;
// Bytes ReadObjects may write after its count byte.
constexpr uint32_t ROOM = 1022;
// The most bytes one poll copies.
constexpr uint32_t POLL_MAX = 1000;
// Bytes of complex-type definitions sent per page of object 32.
constexpr uint32_t CT_PAGE = 512;
// The count of answered objects at which a run of extra descriptions stops.
constexpr uint32_t CONTINUE_MAX = 50;
// Written after the last command in the exec buffer. execLen does not count it, so the next append
// writes over it.
constexpr uint32_t EXEC_END = 68;
// Item 7 sends this text with its NUL, 50 bytes in all, and the static_assert holds that size.
constexpr char RUNTIME_TEXT[] = "T5 Multithreaded VM under LINUX (no RT extension)";
static_assert(sizeof RUNTIME_TEXT == 50);

// The high 32 bits go first.
void PutBe64(uint8_t* p, uint64_t v)
{
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Without a database the password is 0, which ServeEx treats as no password to check.
uint32_t AppPassword(T5VmDb* db) { return db ? T5_Globals(db)->password : 0; }

// --- the shared block-name cursor of information items 5 and 6 ---

enum class Walk { Table, Library, Done };
// The cursor lives across requests. Item 5 restarts it at the first block, item 6 moves it on, and
// once it reaches Done item 6 gives nothing until item 5 restarts it.
Walk g_walk = Walk::Done;
uint32_t g_walkId = 0;

// The name at the cursor when it names a built block, else null.
const char* CursorName()
{
    if (g_walk == Walk::Table)
        return T5Blocks_GetProc(g_walkId) ? T5Blocks_GetName(g_walkId) : nullptr;
    if (g_walk == Walk::Library)
        return T5Bdll_GetName(g_walkId);
    return nullptr;
}

// Moves on to the next name (or the first, with `first`); null once both lists are exhausted.
const char* NextBlockName(bool first)
{
    int more;
    if (first) {
        g_walk = Walk::Table;
        more = T5Blocks_GetFirstID(&g_walkId);
    } else if (g_walk == Walk::Done) {
        return nullptr;
    } else {
        more = g_walk == Walk::Table ? T5Blocks_GetNextID(&g_walkId) : T5Bdll_GetNextID(&g_walkId);
    }
    // When the table's list runs out, the walk moves to the library list only if
    // T5Bdll_StartEnumerate succeeds. Ids without a name, or with an empty name, are passed over.
    for (;;) {
        if (!more) {
            if (g_walk == Walk::Table && T5Bdll_StartEnumerate()) {
                g_walk = Walk::Library;
                more = T5Bdll_GetFirstID(&g_walkId);
                continue;
            }
            g_walk = Walk::Done;
            return nullptr;
        }
        if (const char* name = CursorName(); name && *name)
            return name;
        more = g_walk == Walk::Table ? T5Blocks_GetNextID(&g_walkId) : T5Bdll_GetNextID(&g_walkId);
    }
}

// --- read objects ---

// Bytes an object wrote, or -1: the whole request fails.
using Result = int;
constexpr Result FAIL = -1;

// Copies at most max characters and then a NUL, and gives the bytes written. For example "abc"
// writes 4 bytes, and a null text writes only the NUL. The caller needs room for max + 1 bytes.
uint32_t PutText(uint8_t* out, const char* text, uint32_t max)
{
    const uint32_t n = text ? static_cast<uint32_t>(strnlen(text, max)) : 0;
    std::memcpy(out, text ? text : "", n);
    out[n] = 0;
    return n + 1;
}

// Information item `item` after its length byte; its byte count.
uint32_t Information(T5VmDb* db, uint16_t item, uint8_t* out)
{
    // With no database, st is null and the status items answer zeros.
    T5VmStatus* st = db ? T5_Status(db) : nullptr;
    switch (item) {
    case 1: PutBe32(out, (st ? st->options : 0) | 0x80000000u); return 4;
    case 2: PutBe32(out, 0xDF7FFFFFu); return 4;
    case 3: PutBe32(out, 0x1BE29FFFu); return 4;
    case 4: PutBe32(out, 0x00090101u); return 4;
    // When the name walk is exhausted, the item is 0 bytes long and its length byte reads 0.
    case 5:
    case 6: {
        const char* name = NextBlockName(item == 5);
        return name ? PutText(out, name, 254) : 0;
    }
    case 7: std::memcpy(out, RUNTIME_TEXT, sizeof RUNTIME_TEXT); return sizeof RUNTIME_TEXT;
    case 8: return PutText(out, T5VM_VENDOR, 16);
    // Gives the lock count, then a 2-byte index and the lock byte for each nonzero lock flag, then
    // 0xFF 0xFF. Entries stop once 249 bytes are used, which keeps the total under 255 for the
    // length byte. With locks at indices 3 and 7 the item takes 4 + 6 + 2 = 12 bytes.
    case 10: {
        PutBe32(out, st ? st->lockCount : 0);
        if (!db)
            return 4;
        uint32_t used = 4;
        const T5DbTable& t = db->table[T5SEG_LOCKFLAGS];
        const uint8_t* lock = T5_Seg(db, T5SEG_LOCKFLAGS);
        for (uint32_t i = 0; i < t.capacity && i <= 0xFFFF && used < 249; ++i) {
            if (!lock[i])
                continue;
            PutBe16(out + used, static_cast<uint16_t>(i));
            out[used + 2] = lock[i];
            used += 3;
        }
        out[used] = out[used + 1] = 0xFF;
        return used + 2;
    }
    case 11: PutBe32(out, db ? T5VM_GetTotalDBSize(db) : 0); return 4;
    case 12: {
        T5Heap* heap = db ? T5VM_GetHeap(db) : nullptr;
        // A negative free space, or no heap, is sent as 0.
        const int32_t free = heap ? T5Heap_GetFreeSpace(heap) : 0;
        PutBe32(out, free > 0 ? static_cast<uint32_t>(free) : 0);
        return 4;
    }
    case 13: PutBe32(out, st ? st->seconds : 0); return 4;
    case 14: PutBe32(out, st ? st->msRemainder : 0); return 4;
    case 15: PutBe32(out, 0); return 4;
    default: return 0;
    }
}

// A value of `width` bytes at p, big-endian.
void PutValue(uint8_t* out, const uint8_t* p, uint32_t width)
{
    // Widths 1, 2 and 4 are read with T5_Rd16 and T5_Rd32. Any other width is read as 8 raw bytes
    // and then written big-endian.
    switch (width) {
    case 1: out[0] = p[0]; break;
    case 2: PutBe16(out, T5_Rd16(p)); break;
    case 4: PutBe32(out, T5_Rd32(p)); break;
    default: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        PutBe64(out, v);
    }
    }
}

// Lock byte, then the value (a STRING: length, characters, NUL) of the variable at `p`.
Result Variable(const uint8_t* p, uint32_t width, bool locked, uint8_t* out, uint32_t room)
{
    // Width 0 marks a STRING. Its length is clamped to its maximum, so len 5 with max 3 sends 3
    // characters in 1 + 1 + 3 + 1 = 6 bytes. The room must hold the lock byte and the whole value,
    // or the request fails.
    out[0] = locked ? 1 : 0;
    if (width) {
        if (room < width + 1)
            return FAIL;
        PutValue(out + 1, p, width);
        return static_cast<Result>(width + 1);
    }
    const auto* s = reinterpret_cast<const T5VMString*>(p);
    const uint32_t n = s->len <= s->max ? s->len : s->max;
    if (room < n + 3)
        return FAIL;
    out[1] = static_cast<uint8_t>(n);
    std::memcpy(out + 2, s->text, n);
    out[2 + n] = 0;
    return static_cast<Result>(n + 3);
}

// Value classes of objects 9-14 and 20-25.
constexpr uint16_t VARIABLE_TYPE[] = {T5C_BOOL, T5C_INT, T5C_DINT, T5C_LINT, T5C_TIME, T5C_STRING};

// An index beyond the lock table counts as unlocked.
bool Locked(T5VmDb* db, uint32_t index, uint8_t bit)
{
    return index < db->table[T5SEG_LOCKFLAGS].capacity && (T5_Seg(db, T5SEG_LOCKFLAGS)[index] & bit);
}

// Kinds 9 to 14 select the types in VARIABLE_TYPE in order. An index that T5Tools_GetAnyParam
// cannot resolve fails the request.
Result PlainVariable(T5VmDb* db, uint16_t kind, uint16_t index, uint8_t* out, uint32_t room)
{
    const uint16_t type = VARIABLE_TYPE[kind - 9];
    uint8_t locked = 0;
    uint32_t width;
    T5Tools_TypeClass(type, nullptr, nullptr, &width);
    const void* p = T5Tools_GetAnyParam(db, type, index, &locked, nullptr);
    return p ? Variable(static_cast<const uint8_t*>(p), width, locked, out, room) : FAIL;
}

// Address of `bytes` bytes at a database offset, or null when they leave the database.
uint8_t* DbRange(T5VmDb* db, uint32_t offset, uint64_t bytes)
{
    // Offset 0 counts as no address. The sum is taken in 64 bits, so a large offset cannot wrap.
    // In a 100-byte database, 2 bytes at offset 98 fit but 3 bytes do not.
    return offset && offset + bytes <= T5VM_GetTotalDBSize(db) ? T5_DbBytes(db) + offset : nullptr;
}

// A STRING record at a database offset that lies inside the database with its characters.
const uint8_t* StringAt(T5VmDb* db, uint32_t offset)
{
    // First checks that the 3-byte header lies in the database. Then it checks the header plus as
    // many characters as its first byte counts.
    const uint8_t* s = DbRange(db, offset, 3);
    return s && DbRange(db, offset, 3ull + s[0]) ? s : nullptr;
}

Result ExternalVariable(T5VmDb* db, uint16_t kind, uint16_t index, uint8_t* out, uint32_t room)
{
    // Kinds 20 to 23 map to the first four types. Kind 24 reads as the third type and kind 25 as a
    // STRING. Index 0 is refused, and the variable's database offset comes from the
    // external-pointer table.
    const uint16_t type = VARIABLE_TYPE[kind == 24 ? 2 : kind == 25 ? 5 : kind - 20];
    const T5DbTable& xv = db->table[T5SEG_XVPTRS];
    if (index == 0 || index >= xv.capacity)
        return FAIL;
    const uint32_t off = T5_Seg<uint32_t>(db, T5SEG_XVPTRS)[index];
    uint32_t width;
    T5Tools_TypeClass(type, nullptr, nullptr, &width);
    const uint8_t* p = width ? DbRange(db, off, width) : StringAt(db, off);
    return p ? Variable(p, width, Locked(db, index, T5LOCK_XV), out, room) : FAIL;
}

// Objects 9-14 read at an offset of the complex-type segment (prefix 31): lock byte 0.
Result CtVariable(T5VmDb* db, uint16_t kind, uint32_t offset, uint8_t* out, uint32_t room)
{
    if (kind < 9 || kind > 14)
        return FAIL;
    const uint16_t type = VARIABLE_TYPE[kind - 9];
    uint32_t width;
    T5Tools_TypeClass(type, nullptr, nullptr, &width);
    const uint64_t seg = T5_SegBytes(db->table[T5SEG_CTSEG]);
    const uint8_t* base = T5_Seg(db, T5SEG_CTSEG);
    // A value must end inside the segment. For a STRING, the 3-byte header is checked first and
    // then the header plus the count in its first byte.
    if (offset + uint64_t{width ? width : 3} > seg || (!width && offset + 3ull + base[offset] > seg))
        return FAIL;
    return Variable(base + offset, width, false, out, room);
}

// A record of segment `seg` by index, or null beyond it.
template <class T>
const T* Record(T5VmDb* db, unsigned seg, uint32_t index)
{
    return index < db->table[seg].capacity ? T5_Seg<T>(db, seg) + index : nullptr;
}

// A step counts as active in states 1 and 3. Adding the elapsed time makes the answer 6 bytes
// instead of 2.
Result Step(T5VmDb* db, uint16_t index, bool withElapsed, uint8_t* out)
{
    const T5SfcStep* s = Record<T5SfcStep>(db, T5SEG_SFCSTEPS, index);
    if (!s)
        return FAIL;
    out[0] = s->state == 1 || s->state == 3;
    out[1] = static_cast<uint8_t>(s->breakFlag);
    if (!withElapsed)
        return 2;
    PutBe32(out + 2, s->elapsed);
    return 6;
}

// Indices 1 to the used depth give call-stack frames, so index 1 is frame 0, with the return
// offset less 2. Indices from 128 give breakpoints; a kind-2 breakpoint answers zeros, and kind 3
// sets bit 15 of the program. Any other index answers four zeros.
Result CallLevel(T5VmDb* db, uint16_t index, uint8_t* out)
{
    std::memset(out, 0, 4);
    const T5DbTable& cs = db->table[T5SEG_CALLSTACK];
    if (index >= 1 && index <= cs.used && index - 1u < cs.capacity) {
        const T5CallFrame& f = T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK)[index - 1];
        PutBe16(out, f.program);
        PutBe16(out + 2, static_cast<uint16_t>(f.returnOffset - 2));
    } else if (index >= 128 && index < 128 + T5MAX_BKP) {
        const T5Breakpoint& b = T5_Status(db)->bkp[index - 128];
        if (b.kind != 2) {
            PutBe16(out, static_cast<uint16_t>(b.program | (b.kind == 3 ? 0x8000 : 0)));
            PutBe16(out + 2, b.position);
        }
    }
    return 4;
}

// The program and offset are added only while the break flag is set and 6 bytes fit. The program
// comes from the frame at the used depth when that frame lies inside the stack, else from
// stopProg.
Result StatusFlags(T5VmDb* db, uint8_t* out, uint32_t room)
{
    if (!db) {
        out[0] = out[1] = 0;
        return 2;
    }
    const T5VmStatus* st = T5_Status(db);
    PutBe16(out, st->flags);
    if (!(st->flags & T5FLAG_BREAK) || room < 6)
        return 2;
    const T5DbTable& cs = db->table[T5SEG_CALLSTACK];
    const uint16_t program = cs.used && cs.used < cs.capacity ? T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK)[cs.used].program
                                                              : st->stopProg;
    PutBe16(out + 2, program);
    PutBe16(out + 4, st->stopOffset);
    return 6;
}

Result ErrorLog(T5VmDb* db, uint8_t* out)
{
    uint16_t code = 0, argument = 0;
    uint32_t data = 0;
    // The system log is read first. The application log is read only when the system log gives
    // nothing and a database exists.
    if (!T5VMLog_PopSys(&code) && db)
        T5VMLog_Pop(db, &code, &argument, &data);
    PutBe16(out, code);
    PutBe16(out + 2, argument);
    PutBe32(out + 4, data);
    return 8;
}

// Names are joined, the first after a space and the rest after commas; " A,BC" for A and BC takes
// 7 bytes. A name that would push the text past 255 characters is skipped, but later shorter names
// can still be added.
Result Unresolved(T5VmDb* db, uint8_t* out)
{
    uint32_t used = 0;
    for (uint32_t k = 0;; ++k) {
        const char* name = T5VMLog_GetUnresolved(db, k);
        if (!name)
            break;
        const uint32_t n = static_cast<uint32_t>(strnlen(name, 256));
        if (used + 1 + n > 255)
            continue;
        out[1 + used] = used ? ',' : ' ';
        std::memcpy(out + 2 + used, name, n);
        used += 1 + n;
    }
    out[0] = static_cast<uint8_t>(used);
    out[1 + used] = 0;
    return static_cast<Result>(used + 2);
}

// The total is 0 unless the complex-type flag is set. Page p covers bytes from p × 512, so with a
// 1200-byte total, page 2 sends 176 bytes and page 3 sends none. The head holds the total, the
// count and a zero word.
Result CtTypesPage(T5VmDb* db, uint16_t page, uint8_t* out)
{
    const T5Code* code = T5VMCode_OfDb(db);
    const uint32_t total = (T5_Status(db)->flags & T5FLAG_CTSEG) ? T5VMCode_GetCTTypeDefSize(code) : 0;
    const uint64_t from = static_cast<uint64_t>(page) * CT_PAGE;
    const uint32_t n = from < total ? static_cast<uint32_t>(total - from < CT_PAGE ? total - from : CT_PAGE) : 0;
    PutBe32(out, total);
    PutBe16(out + 4, static_cast<uint16_t>(n));
    PutBe16(out + 6, 0);
    if (n)
        std::memcpy(out + 8, T5VMCode_GetCTTypeDef(code) + from, n);
    return static_cast<Result>(8 + n);
}

// Room (after the head) each object needs; 0 for a kind that is never served.
uint32_t Needs(T5VmDb* db, uint16_t kind, uint16_t index)
{
    switch (kind) {
    case 0: return 280;
    case 1: return 17;
    case 2: return 2;
    case 3: case 4: case 5: case 6: case 7: return 4;
    case 9: case 20: return 2;
    case 10: case 21: return 3;
    case 11: case 13: case 22: case 24: return 5;
    case 12: case 23: return 9;
    case 14: case 25: return 3;  // the characters are checked with the value
    case 15: return 2;
    case 16: return 8;
    case 17: return 257;
    case 18: case 19: return 2;
    case 26: return T5VMBsmp_GetSettingsSize();
    case 27: return T5VMBsmp_GetDataSize();
    case 28: return db ? T5Map_GetDescLength(db, index) : 0;
    case 29: return 4;
    case 30: return 256;
    case 32: return 520;
    case 33: return 6;
    default: return 0;
    }
}

// Kinds 0 to 3 and kind 16 can answer without a database.
bool NeedsApp(uint16_t kind) { return !(kind <= 3 || kind == 16); }

// One object after its head.
Result Object(T5VmDb* db, uint16_t kind, uint16_t index, uint8_t* out, uint32_t room)
{
    const uint32_t need = Needs(db, kind, index);
    if ((NeedsApp(kind) && !db) || need == 0 || room < need)
        return FAIL;
    const T5VmStatus* st = db ? T5_Status(db) : nullptr;
    switch (kind) {
    case 0: {
        const uint32_t n = Information(db, index, out + 1);
        out[0] = static_cast<uint8_t>(n);
        return static_cast<Result>(n + 1);
    }
    case 1: {
        const uint32_t n = st ? static_cast<uint32_t>(strnlen(st->appName, 15)) : 0;
        out[0] = static_cast<uint8_t>(n);
        std::memcpy(out + 1, st ? st->appName : "", n);
        out[1 + n] = 0;
        return static_cast<Result>(n + 2);
    }
    case 2: return StatusFlags(db, out, room);
    case 3: std::memcpy(out, ".XTI", 4); return 4;
    case 4: PutBe32(out, st->appInfo34); return 4;
    case 5: PutBe32(out, st->appInfo16); return 4;
    case 6: PutBe32(out, index == 0 ? st->codeStamp : index == 1 ? st->appInfo20 : 0); return 4;
    case 7: {
        // Reads status words at these byte offsets. Index 4 and above give 0.
        static constexpr uint32_t at[] = {20, 16, 24, 32};
        PutBe32(out, index < 4 ? T5_Rd32(reinterpret_cast<const uint8_t*>(st) + at[index]) : 0);
        return 4;
    }
    case 9: case 10: case 11: case 12: case 13: case 14: return PlainVariable(db, kind, index, out, room);
    case 15: {
        const T5Program* p = Record<T5Program>(db, T5SEG_PROGRAMS, index);
        if (!p)
            return FAIL;
        PutBe16(out, p->runFlags);
        return 2;
    }
    case 16: return ErrorLog(db, out);
    case 17: return Unresolved(db, out);
    case 18: return Step(db, index, false, out);
    case 19: {
        const T5SfcTransition* t = Record<T5SfcTransition>(db, T5SEG_SFCTRANS, index);
        if (!t)
            return FAIL;
        out[0] = t->value != 0;
        out[1] = static_cast<uint8_t>(t->breakFlag);
        return 2;
    }
    case 20: case 21: case 22: case 23: case 24: case 25: return ExternalVariable(db, kind, index, out, room);
    case 26: return static_cast<Result>(T5VMBsmp_GetSettings(db, index, out));
    case 27: return static_cast<Result>(T5VMBsmp_GetData(db, index, out));
    case 28: return static_cast<Result>(T5Map_GetDesc(db, index, out));
    case 29: return CallLevel(db, index, out);
    // Always counted as 256 bytes, whatever the call wrote.
    case 30: T5VMAsi_GetMasterProfiles(db, index, out); return 256;
    case 32: return CtTypesPage(db, index, out);
    case 33: return Step(db, index, true, out);
    default: return FAIL;
    }
}

}  // namespace

// The request holds a count byte and then, for each object, a kind byte and a big-endian index.
// Each answer entry repeats those 3 bytes and then the object. Any object that is unknown, bad or
// does not fit makes the result 0, which fails the whole request. When a complex-type segment
// exists, kind 31 takes 6 bytes (31, the real kind, a 4-byte offset) and its answer head carries
// the real kind with index 0. Without that segment, kind 31 fails.
uint32_t T5VM_ReadObjects(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out)
{
    if (n < 1)
        return 0;
    const uint32_t count = data[0];
    const bool ct = db && T5_SegBytes(db->table[T5SEG_CTSEG]) != 0;
    uint32_t pos = 1, w = 1, room = ROOM, answered = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (pos + 3 > n || room < 4)
            return 0;
        uint16_t kind = data[pos], index = GetBe16(data + pos + 1);
        Result got;
        if (kind == 31 && ct) {
            if (pos + 6 > n)
                return 0;
            kind = data[pos + 1];
            const uint32_t offset = GetBe32(data + pos + 2);
            pos += 6;
            out[w] = static_cast<uint8_t>(kind);
            out[w + 1] = out[w + 2] = 0;
            got = room - 3 < Needs(db, kind, 0) ? FAIL : CtVariable(db, kind, offset, out + w + 3, room - 3);
            index = 0;
        } else {
            pos += 3;
            out[w] = static_cast<uint8_t>(kind);
            PutBe16(out + w + 1, index);
            got = Object(db, kind, index, out + w + 3, room - 3);
        }
        if (got < 0)
            return 0;
        w += 3 + static_cast<uint32_t>(got);
        room -= 3 + static_cast<uint32_t>(got);
        ++answered;
        // The tool reads the variable descriptions in runs: the server adds the following ones
        // while they fit.
        if (kind == 28 && k + 1 == count && db) {
            // Runs only after a last requested object of kind 28. It stops at CONTINUE_MAX
            // answered objects, after a description of 12 bytes or less, or when the next one
            // would leave less than 14 bytes of room.
            uint32_t last = static_cast<uint32_t>(got);
            for (uint32_t i = index + 1u; answered < CONTINUE_MAX && last > 12 && i <= 0xFFFF; ++i) {
                const uint32_t len = T5Map_GetDescLength(db, i);
                if (room < 14 || len >= room - 14)
                    break;
                out[w] = 28;
                PutBe16(out + w + 1, static_cast<uint16_t>(i));
                last = T5Map_GetDesc(db, i, out + w + 3);
                w += 3 + last;
                room -= 3 + last;
                ++answered;
            }
        }
    }
    out[0] = static_cast<uint8_t>(answered);
    return w;
}

// An odd last byte is dropped, and each word is turned into host order. There must be room for the
// words plus the end word, or 5 is returned, which ServeEx reports as a failure. With execLen 10
// and 6 bytes, the words go to 10 to 15, the end word to 16 to 17, and execLen becomes 16.
int T5VM_Execute(T5VmDb* db, const uint8_t* data, uint32_t n)
{
    if (!db)
        return 0;
    T5VmStatus* st = T5_Status(db);
    const uint32_t bytes = n & ~1u;
    const uint32_t cap = T5_SegBytes(db->table[T5SEG_EXECBUF]) < T5EXECBUF_SIZE ? T5_SegBytes(db->table[T5SEG_EXECBUF])
                                                                                 : T5EXECBUF_SIZE;
    if (static_cast<uint64_t>(st->execLen) + bytes + 2 > cap)
        return 5;
    uint8_t* buf = T5_Seg(db, T5SEG_EXECBUF) + st->execLen;
    for (uint32_t i = 0; i < bytes; i += 2)
        T5_Wr16(buf + i, GetBe16(data + i));
    T5_Wr16(buf + bytes, EXEC_END);
    st->execLen = static_cast<uint16_t>(st->execLen + bytes);
    return 0;
}

namespace {

// A big-endian value of `width` bytes into host order.
void HostValue(uint8_t* out, const uint8_t* be, uint32_t width)
{
    // The big-endian bytes are gathered into one value and then stored at the given width in host
    // order.
    uint64_t v = 0;
    for (uint32_t b = 0; b < width; ++b)
        v = v << 8 | be[b];
    const auto v8 = static_cast<uint8_t>(v);
    const auto v16 = static_cast<uint16_t>(v);
    const auto v32 = static_cast<uint32_t>(v);
    std::memcpy(out, width == 1 ? static_cast<const void*>(&v8) : width == 2 ? static_cast<const void*>(&v16)
                     : width == 4 ? static_cast<const void*>(&v32) : static_cast<const void*>(&v), width);
}

// Subscribe items: 6 + 2s bytes (kind 4) or 10 + 2s (kind 6, with a complex-type offset).
uint32_t Subscribe(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out, bool ct)
{
    if (!db || n < 1)
        return 0;
    // Each item holds a type, an index, an offset for kind 6, a client and a size s, followed by
    // two s-byte values. Values are converted only when s is 1, 2, 4 or 8; any other nonzero s
    // registers zeros. Each answer entry echoes the item's head and then 0 when registration
    // succeeded, else 1. The walk stops at the first item that runs past the data.
    const uint32_t head = ct ? 7 : 3, fixed = ct ? 10 : 6;
    uint32_t pos = 1, w = 1, done = 0;
    for (uint32_t k = 0; k < data[0] && pos + fixed <= n; ++k) {
        const uint8_t* item = data + pos;
        const uint8_t type = item[0];
        const uint16_t index = GetBe16(item + 1);
        const uint32_t offset = ct ? GetBe32(item + 3) : 0;
        const uint16_t client = GetBe16(item + head);
        const uint32_t s = item[head + 2];
        if (pos + fixed + 2 * s > n)
            break;
        const uint8_t* values = item + fixed;
        uint8_t rise[8] = {}, fall[8] = {};
        const bool given = s != 0;
        if (s == 1 || s == 2 || s == 4 || s == 8) {
            HostValue(rise, values, s);
            HostValue(fall, values + s, s);
        }
        const int pos1 = T5EA_RegisterChangeEvent(db, client, type, index, 0, given ? rise : nullptr,
                                                  given ? fall : nullptr, offset);
        std::memcpy(out + w, item, head);
        out[w + head] = pos1 ? 0 : 1;
        w += head + 1;
        pos += fixed + 2 * s;
        ++done;
    }
    out[0] = static_cast<uint8_t>(done);
    return w;
}

void Unsubscribe(T5VmDb* db, const uint8_t* data, uint32_t n, bool ct)
{
    if (!db || n < 1)
        return;
    // The client sits in the last two bytes of each item.
    const uint32_t size = ct ? 9 : 5;
    for (uint32_t k = 0, pos = 1; k < data[0] && pos + size <= n; ++k, pos += size) {
        const uint8_t* item = data + pos;
        T5EA_UnregisterChangeEvent(db, GetBe16(item + size - 2), item[0], GetBe16(item + 1), ct ? GetBe32(item + 3) : 0);
    }
}

}  // namespace

uint32_t T5VM_SrvSubscribe(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out)
{
    return Subscribe(db, data, n, out, false);
}

uint32_t T5VM_SrvSubscribeL(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out)
{
    return Subscribe(db, data, n, out, true);
}

void T5VM_SrvUnsubscribe(T5VmDb* db, const uint8_t* data, uint32_t n) { Unsubscribe(db, data, n, false); }
void T5VM_SrvUnsubscribeL(T5VmDb* db, const uint8_t* data, uint32_t n) { Unsubscribe(db, data, n, true); }

// The request holds the area, offset, length and code stamp in 11 bytes. The first answer byte is
// 'E' without a database, 6 for a short request, bad area or out-of-range bytes, and 'F' when the
// stamp differs from the running code's. Otherwise it is 0, followed by the area, offset, length
// and bytes. Area 255 is the whole database and area 254 is the string-capacity table.
uint32_t T5VM_SrvPollTable(T5VmDb* db, const uint8_t* data, uint32_t n, uint8_t* out)
{
    if (!db) {
        out[0] = 'E';
        return 1;
    }
    const uint8_t area = n >= 1 ? data[0] : 0;
    const uint32_t offset = n >= 5 ? GetBe32(data + 1) : 0;
    const uint32_t length = n >= 7 ? GetBe16(data + 5) : 0;
    const uint32_t stamp = n >= 11 ? GetBe32(data + 7) : 0;
    if (n < 11 || (area >= T5SEG_COUNT && area < 254) || length > POLL_MAX) {
        out[0] = 6;
        return 1;
    }
    if (stamp != T5_Status(db)->codeStamp) {
        out[0] = 'F';
        return 1;
    }
    const uint8_t* base;
    uint64_t size;
    if (area == 255) {
        base = T5_DbBytes(db);
        size = T5VM_GetTotalDBSize(db);
    } else if (area == 254) {
        uint32_t count = 0;
        base = T5VMCode_GetStringCapacities(T5VMCode_OfDb(db), &count);
        size = base ? count : 0;
    } else {
        base = T5_Seg(db, area);
        size = T5_SegBytes(db->table[area]);
    }
    if (static_cast<uint64_t>(offset) + length > size) {
        out[0] = 6;
        return 1;
    }
    out[0] = 0;
    out[1] = area;
    PutBe32(out + 2, offset);
    PutBe16(out + 6, static_cast<uint16_t>(length));
    if (length)
        std::memcpy(out + 8, base + offset, length);
    return 8 + length;
}

int T5VM_ServeEx(T5VmDb* db, const uint8_t* request, uint32_t size, uint8_t* answer, T5VMAccess* access,
                 uint16_t eventPort)
{
    const uint8_t kind = size >= 2 ? request[1] : 0;
    const uint32_t declared = size >= T5VMREQ_HEAD ? GetBe16(request + 2) : 0;
    // The declared length is clamped to the bytes actually received.
    const uint32_t n = size >= T5VMREQ_HEAD ? (declared < size - T5VMREQ_HEAD ? declared : size - T5VMREQ_HEAD) : 0;
    const uint8_t* data = request + T5VMREQ_HEAD;
    uint8_t* out = answer + T5VMREQ_HEAD;
    answer[0] = size >= 1 ? request[0] : 0;
    uint8_t status = 0;
    uint32_t m = 0;
    const uint32_t password = AppPassword(db);
    // A connect is always answered with the event port, even when the password is wrong. access
    // records the outcome and the given password, and later requests are checked against that
    // record.
    if (kind == T5VMREQ_CONNECT) {
        const uint32_t given = n >= 4 ? GetBe32(data) : 0;
        const bool good = password == 0 || given == password;
        if (access)
            *access = {static_cast<uint8_t>(good), given};
        status = good ? 0 : FAILED;
        PutBe16(out, eventPort);
        std::memset(out + 2, 0, 4);
        m = 6;
    } else if (kind < T5VMREQ_READOBJECTS || kind > T5VMREQ_POLL) {
        status = FAILED;
    } else if (access && password != 0 && !(access->connected && access->password == password)) {
        // Another application (or none) may have been there when the place connected: only a
        // connect with this application's password opens it.
        status = FAILED;
    } else {
        switch (kind) {
        case T5VMREQ_READOBJECTS:
            m = T5VM_ReadObjects(db, data, n, out);
            status = m ? 0 : FAILED;
            break;
        case T5VMREQ_EXECUTE: status = T5VM_Execute(db, data, n) ? FAILED : 0; break;
        case T5VMREQ_SUBSCRIBE:
        case T5VMREQ_SUBSCRIBEL:
            m = kind == T5VMREQ_SUBSCRIBE ? T5VM_SrvSubscribe(db, data, n, out) : T5VM_SrvSubscribeL(db, data, n, out);
            // Fails only without a database; the answer reports each item's outcome.
            status = db ? 0 : FAILED;
            break;
        case T5VMREQ_UNSUBSCRIBE: T5VM_SrvUnsubscribe(db, data, n); break;
        case T5VMREQ_UNSUBSCRIBEL: T5VM_SrvUnsubscribeL(db, data, n); break;
        default: m = T5VM_SrvPollTable(db, data, n, out); break;
        }
    }
    answer[1] = status;
    PutBe16(answer + 2, static_cast<uint16_t>(m));
    return static_cast<int>(T5VMREQ_HEAD + m);
}

// Serves with the default event port.
int T5VM_Serve(T5VmDb* db, const uint8_t* request, uint32_t size, uint8_t* answer, T5VMAccess* access)
{
    return T5VM_ServeEx(db, request, size, answer, access, T5EVS_PORT);
}
