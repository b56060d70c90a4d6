/*
 * Binds the function blocks and custom functions named in the application's code to firmware
 * handler routines, then drives them all through one command protocol. Handlers come from three
 * sources that T5VMFbl_List walks in a fixed order: the standard table, the T5Blocks registry,
 * then an optional loaded library. A mode decides what each visit does: count, register, sum sizes
 * or find by name. Link registers every handler as a class record and places class data;
 * InitInstances then lays out instance records and data in code order, and InitCustomFunctions
 * resolves custom functions by name. Database records hold small ids into the shared t5fbl table,
 * not pointers. Instances and custom functions that find no handler get a placeholder handler and
 * raise T5FLAG_UNRES.
 */
#include "iec/vm/t5vmfbl.h"

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/util.h"
#include "iec/blocks/t5blocks.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5vmlog.h"

namespace {

// Names are fixed 16-byte fields, and at most 15 characters take part in comparing and copying
// them.
constexpr size_t NAME = 16;

// Handle of the loaded block library and its name function. They are kept only when
// T5Bdll_OpenDynaLinks accepts the library, and T5Bdll_CloseDynaLinks clears them together.
void* g_library = nullptr;
using NameFunction = const char* (*)(int);
NameFunction g_libName = nullptr;

// Rounds a size reported by a handler up to a multiple of 8, so consecutive class and instance
// areas advance in 8-byte steps, e.g. 13 -> 16, 16 -> 16, 0 -> 0.
uint32_t Round8(int32_t v) { return (static_cast<uint32_t>(v) + 7u) & ~7u; }

// Only the first 15 characters count, so two names that differ only from the 16th character on are
// taken as the same block.
bool SameName(const char* a, const char* b) { return std::strncmp(a, b, NAME - 1) == 0; }

// Zero-fills the whole field before copying at most 15 characters, so a longer source is cut and
// no bytes of an earlier name remain after the terminator.
void CopyName(char* dst, const char* src)
{
    std::memset(dst, 0, NAME);
    std::memcpy(dst, src, strnlen(src, NAME - 1));
}

// Calls a handler by its table id, with the stored class and instance data references turned into
// pointers by T5_DbPtr. An id of 0, or one not in the table, yields 0 without calling anything.
int32_t Send(uint32_t id, uint16_t cmd, T5VmDb* db, uint32_t classData, uint32_t instData, const uint16_t* args)
{
    const T5BlockHandler h = T5VMFbl_Handler(id);
    return h ? h(cmd, db, T5_DbPtr(db, classData), T5_DbPtr(db, instData), args) : 0;
}

// One visited block; false stops the enumeration.
bool Visit(int mode, const char* name, T5BlockHandler h, void* context)
{
    switch (mode) {
    case T5HLIB_COUNT:
        ++*static_cast<uint16_t*>(context);
        return true;
    // Appends a class record in enumeration order, with firstNew moving along with used. When the
    // segment is full the block is skipped but the walk goes on.
    case T5HLIB_REGISTER: {
        auto* db = static_cast<T5VmDb*>(context);
        T5DbTable& t = db->table[T5SEG_FBCLASSES];
        if (t.used >= t.capacity)
            return true;
        T5FbClass& c = T5_Seg<T5FbClass>(db, T5SEG_FBCLASSES)[t.used];
        c = T5FbClass{};
        CopyName(c.name, name);
        c.handler = T5VMFbl_HandlerId(h);
        c.found = 1;
        // Size queries are made with null database and data pointers. Sizes are stored rounded to
        // 8, the same rounding T5VMFbl_GetClassDataSize sums with.
        c.classDataSize = Round8(h(T5FBCMD_CLASSSIZE, nullptr, nullptr, nullptr, nullptr));
        c.instDataSize = Round8(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr));
        ++t.used;
        ++t.firstNew;
        return true;
    }
    case T5HLIB_CLASSSIZE:
        *static_cast<uint32_t*>(context) += Round8(h(T5FBCMD_CLASSSIZE, nullptr, nullptr, nullptr, nullptr));
        return true;
    case T5HLIB_INSTSIZE: {
        auto* c = static_cast<T5HlibInstSize*>(context);
        // A nonzero classId matches the low 16 bits of the handler's GETID answer; a zero classId
        // falls back to matching by name. The first match adds its size and returns false, which
        // ends the walk, so each instance is counted once.
        const bool match = c->classId
                               ? (static_cast<uint32_t>(h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr)) & 0xFFFF) ==
                                     c->classId
                               : SameName(c->name, name);
        if (!match)
            return true;
        c->sum += Round8(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr));
        return false;
    }
    // The walk stops at the first block with this name, so when several sources offer it, the one
    // enumerated first wins.
    case T5HLIB_FIND: {
        auto* c = static_cast<T5HlibFind*>(context);
        if (!SameName(c->name, name))
            return true;
        c->handler = h;
        return false;
    }
    default:
        return true;
    }
}

// The class-list entry with the given class number, or null.
const uint8_t* ClassEntry(const T5Code* code, uint16_t classNo)
{
    uint32_t n;
    const uint8_t* e = T5VMCode_GetClassList(code, &n);
    // Class-list entries are 20 bytes: a little-endian class number at offset 0, another word at
    // offset 2, and a 16-byte name at offset 4.
    for (uint32_t i = 0; i < n; ++i, e += 20)
        if (GetLe16(e) == classNo)
            return e;
    return nullptr;
}

// An instance-list walk bounded by the code and by the segment that receives the instances.
template <class F>
void EachInstanceEntry(const T5Code* code, uint32_t limit, F f)
{
    const uint8_t* e = T5VMCode_GetInstanceList(code);
    if (!e)
        return;
    const uint8_t* end = code->data + code->size;
    // Entries are 8 little-endian bytes: a standard flag word, the class number and a 32-bit key.
    // Numbering starts at 1 because slot 0 of the instance table is unused, so at most limit - 1
    // entries are visited. A class number of 0, or fewer than 8 bytes left before the end of the
    // code, ends the list.
    for (uint32_t k = 1; k < limit && end - e >= 8 && GetLe16(e + 2) != 0; ++k, e += 8)
        f(k, GetLe16(e), GetLe16(e + 2), GetLe32(e + 4));
}

// Index of the registered class that Link gave this class number, or -1; the search is linear in
// the number of classes.
int32_t ClassFor(T5VmDb* db, uint16_t classNo)
{
    const T5DbTable& t = db->table[T5SEG_FBCLASSES];
    const T5FbClass* c = T5_Seg<T5FbClass>(db, T5SEG_FBCLASSES);
    for (uint32_t i = 0; i < t.used; ++i)
        if (c[i].classNo == classNo)
            return static_cast<int32_t>(i);
    return -1;
}

}  // namespace

// Interns a handler: one already listed gets its existing id, a new one gets the next free id
// counting from 1, so ids stay stable while the process runs. A null handler or a full table gives
// 0, which T5VMFbl_Handler and Send treat as no handler.
uint32_t T5VMFbl_HandlerId(T5BlockHandler handler)
{
    if (!handler)
        return 0;
    for (uint32_t i = 1; i < t5fbl::count; ++i)
        if (t5fbl::handlers[i] == handler)
            return i;
    if (t5fbl::count >= t5fbl::MAX_HANDLERS)
        return 0;
    t5fbl::handlers[t5fbl::count] = handler;
    return t5fbl::count++;
}


// Placeholder handler for unresolved instances. It answers 1 only to CANANYTYPE and 0 to every
// other command, and has no other effect.
int32_t T5VMFbl_null(uint16_t command, T5VmDb*, void*, void*, const uint16_t*)
{
    return command == T5FBCMD_CANANYTYPE ? 1 : 0;
}

// Placeholder for unresolved custom functions: it computes nothing and only clears the call's
// result, so the program reads zero or an empty string.
int32_t T5VMFCust_null(uint16_t command, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (command == T5FBCMD_CANANYTYPE)
        return 1;
    if (!db || !args)
        return 0;
    // The word before the arguments holds their count, the word after them the result's type;
    // the last argument is the result.
    const auto* a = reinterpret_cast<const uint8_t*>(args);
    // For example, with n = 3 and argument words a0 a1 a2, the result index is a2 at byte offset
    // 4, and the type word sits at offset 6.
    const uint16_t n = GetLe16(a - 2);
    if (n == 0)
        return 0;
    const uint16_t result = GetLe16(a + 2 * (n - 1));
    const uint16_t type = GetLe16(a + 2 * n);
    unsigned seg;
    uint32_t width;
    // The type selects the segment and element width that hold the result. A type not listed here
    // leaves the result untouched.
    switch (type) {
    case T5C_BOOL: seg = T5SEG_DATA8, width = 1; break;
    case T5C_DINT: case T5C_REAL: seg = T5SEG_DATA32, width = 4; break;
    case T5C_TIME: seg = T5SEG_TIME, width = 4; break;
    case T5C_INT: seg = T5SEG_DATA16, width = 2; break;
    case T5C_LINT: case T5C_LREAL: seg = T5SEG_DATA64, width = 8; break;
    case T5C_STRING: T5VMStr_Empty(db, result); return 0;
    default: return 0;
    }
    // A result index beyond the segment's capacity is skipped, not written.
    if (result < db->table[seg].capacity)
        std::memset(T5_Seg(db, seg) + width * result, 0, width);
    return 0;
}

// With standard set, walks the built-in table; otherwise walks the T5Blocks registry and then the
// loaded library. Rows without a name or a handler are skipped. Returns 0 as soon as a visit stops
// the walk and 1 when every block was visited.
int T5VMFbl_List(int mode, void* context, int standard)
{
    if (standard) {
        for (const T5BlockRow& r : T5STDBLOCKS)
            if (r.name && r.handler && !Visit(mode, r.name, r.handler, context))
                return 0;
        return 1;
    }
    uint32_t id;
    for (int more = T5Blocks_GetFirstID(&id); more; more = T5Blocks_GetNextID(&id)) {
        const char* name = T5Blocks_GetName(id);
        const T5BlockHandler h = T5Blocks_GetProc(id);
        if (name && h && !Visit(mode, name, h, context))
            return 0;
    }
    // The library is walked only when one is loaded together with its name function, and
    // StopEnumerate follows every successful start, the early return included.
    if (T5Bdll_StartEnumerate()) {
        for (int more = T5Bdll_GetFirstID(&id); more; more = T5Bdll_GetNextID(&id)) {
            const char* name = T5Bdll_GetName(id);
            const T5BlockHandler h = T5Bdll_GetProc(id);
            if (name && h && !Visit(mode, name, h, context)) {
                T5Bdll_StopEnumerate();
                return 0;
            }
        }
        T5Bdll_StopEnumerate();
    }
    return 1;
}

// Number of handlers both walks offer, counted in the 16-bit counter Visit increments; these are
// the blocks Link tries to register.
uint32_t T5VMFbl_GetNbClass()
{
    uint16_t n = 0;
    T5VMFbl_List(T5HLIB_COUNT, &n, 1);
    T5VMFbl_List(T5HLIB_COUNT, &n, 0);
    return n;
}

// Sum of every handler's class data size rounded to 8: the room Link's back-to-back placement
// needs to give each class its area.
uint32_t T5VMFbl_GetClassDataSize()
{
    uint32_t sum = 0;
    T5VMFbl_List(T5HLIB_CLASSSIZE, &sum, 1);
    T5VMFbl_List(T5HLIB_CLASSSIZE, &sum, 0);
    return sum;
}

// For each code instance, a standard one finds its class by id among the standard blocks. Any
// other takes the name its class number has in the class list and searches it among the
// non-standard blocks. Instances whose class is not found add 0. The total is summed in 64 bits
// and capped at UINT32_MAX.
uint32_t T5VMFbl_GetInstanceDataSizeExact(const T5Code* code)
{
    uint64_t total = 0;
    EachInstanceEntry(code, T5VMCode_GetNbFBInstance(code), [&](uint32_t, uint16_t std, uint16_t classNo, uint32_t) {
        T5HlibInstSize c{};
        if (std) {
            c.classId = classNo;
            T5VMFbl_List(T5HLIB_INSTSIZE, &c, 1);
        } else if (const uint8_t* e = ClassEntry(code, classNo)) {
            std::memcpy(c.name, e + 4, NAME);
            c.name[NAME - 1] = 0;
            T5VMFbl_List(T5HLIB_INSTSIZE, &c, 0);
        }
        total += c.sum;
    });
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Returns the larger of the exact need and the size the code asks for, e.g. exact 96 and wished
// 128 give 128.
uint32_t T5VMFbl_GetInstanceDataSize(const T5Code* code)
{
    const uint32_t exact = T5VMFbl_GetInstanceDataSizeExact(code);
    const uint32_t wished = T5VMCode_GetWishedFBIRawSize(code);
    return exact > wished ? exact : wished;
}

// Rebuilds the class table from scratch. Every handler is registered in enumeration order. Each
// class in the code is then matched by name and given the code's class number. Class data is
// placed last.
int T5VMFbl_Link(const T5Code* code, T5VmDb* db)
{
    T5DbTable& t = db->table[T5SEG_FBCLASSES];
    t.used = t.firstNew = 0;
    T5VMFbl_List(T5HLIB_REGISTER, db, 1);
    T5VMFbl_List(T5HLIB_REGISTER, db, 0);

    T5FbClass* cls = T5_Seg<T5FbClass>(db, T5SEG_FBCLASSES);
    uint32_t n;
    const uint8_t* e = T5VMCode_GetClassList(code, &n);
    for (uint32_t i = 0; i < n; ++i, e += 20) {
        char name[NAME];
        std::memcpy(name, e + 4, NAME);
        name[NAME - 1] = 0;
        bool found = false;
        for (uint32_t c = 0; c < t.used && !found; ++c) {
            if (SameName(cls[c].name, name)) {
                cls[c].classNo = GetLe16(e);
                found = true;
            }
        }
        // A code class with no handler is logged and flagged only when its second word is nonzero;
        // otherwise it is passed over without a trace.
        if (!found && GetLe16(e + 2)) {
            T5VMLog_RegisterUnresolved(db, name);
            T5_Status(db)->flags |= T5FLAG_UNRES;
        }
    }

    // Class data is laid out in registration order from the segment's start. A class gets an
    // offset only when its size is nonzero and fits; otherwise it gets 0 and the cursor stays put.
    // For example, sizes 16, 0 and 24 from offset 1000 give 1000, 0 and 1016.
    const T5DbTable& cd = db->table[T5SEG_CLASSDATA];
    uint64_t cursor = cd.data;
    const uint64_t end = static_cast<uint64_t>(cd.data) + T5_SegBytes(cd);
    for (uint32_t c = 0; c < t.used; ++c) {
        cls[c].classData = cursor + cls[c].classDataSize <= end && cls[c].classDataSize ? static_cast<uint32_t>(cursor) : 0;
        if (cls[c].classData)
            cursor += cls[c].classDataSize;
        // INITCLASS goes to every registered class, including those left with class data 0.
        Send(cls[c].handler, T5FBCMD_INITCLASS, db, cls[c].classData, 0, nullptr);
    }
    return 0;
}

// Rebuilds the instance table from the code's instance list and takes instance data back to back
// from the INSTDATA segment. With init nonzero, each resolved instance is also initialised, named
// and asked whether it needs keep-alive calls. Slot 0 stays unused.
int T5VMFbl_InitInstances(const T5Code* code, T5VmDb* db, int init)
{
    T5DbTable& t = db->table[T5SEG_FBINSTANCES];
    t.used = t.firstNew = 0;
    T5FbInstance* inst = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    const T5FbClass* cls = T5_Seg<T5FbClass>(db, T5SEG_FBCLASSES);
    const T5DbTable& id = db->table[T5SEG_INSTDATA];
    uint64_t cursor = id.data;
    const uint64_t end = static_cast<uint64_t>(id.data) + T5_SegBytes(id);

    // Instance names follow one another, NUL-terminated, inside the code.
    const char* name = T5VMCode_GetInstanceNames(code);
    const char* codeEnd = reinterpret_cast<const char*>(code->data) + code->size;
    const bool namesInCode = name >= reinterpret_cast<const char*>(code->data) && name < codeEnd;
    // Length of the current name, or 0 when names lie outside the code, are used up, or the last
    // one runs to the end of the code without a terminator. A length of 0 means this instance gets
    // no name.
    auto nameLength = [&]() -> size_t {
        if (!namesInCode || name >= codeEnd)
            return 0;
        const size_t n = strnlen(name, static_cast<size_t>(codeEnd - name));
        return name + n < codeEnd ? n : 0;
    };
    // Id given to instances that cannot be resolved, so later calls on them reach T5VMFbl_null.
    const uint32_t nullId = T5VMFbl_HandlerId(T5VMFbl_null);

    EachInstanceEntry(code, t.capacity, [&](uint32_t k, uint16_t, uint16_t classNo, uint32_t key) {
        T5FbInstance& in = inst[k];
        const int32_t c = ClassFor(db, classNo);
        const size_t nameLen = nameLength();
        // An instance resolves only when its class number was linked and its data fits in what is
        // left of the segment. A class that is found but has no room left is treated as unresolved
        // too.
        if (c >= 0 && cursor + cls[c].instDataSize <= end) {
            in = {static_cast<uint16_t>(c), T5FBI_RESOLVED, cls[c].handler, cls[c].classData,
                  static_cast<uint32_t>(cursor), key};
            if (init) {
                Send(in.handler, T5FBCMD_INITINSTANCE, db, in.classData, in.instData, nullptr);
                if (nameLen) {
                    const char* namePtr = name;
                    // SETNAME receives the address of a pointer to the name inside the code, as
                    // the handler protocol lays down.
                    Send(in.handler, T5FBCMD_SETNAME, db, in.classData, in.instData,
                         reinterpret_cast<const uint16_t*>(&namePtr));
                }
                if (Send(in.handler, T5FBCMD_NEEDKEEPALIVE, db, in.classData, in.instData, nullptr))
                    in.flags |= T5FBI_KEEPALIVE;
            }
            cursor += cls[c].instDataSize;
        } else {
            in = {0, 0, nullId, 0, static_cast<uint32_t>(cursor < end ? cursor : 0), 0};
            T5_Status(db)->flags |= T5FLAG_UNRES;
        }
        // used follows k, so it ends as the highest slot written, whether that slot resolved or
        // not.
        t.used = static_cast<uint16_t>(k);
        // Names advance in step with the entries, one name per instance visited.
        if (nameLen)
            name += nameLen + 1;
        else if (namesInCode)
            name = codeEnd;  // an empty name ends the list
    });
    return 0;
}

// Visits instances 1 to used: those at or below oldCount get HOTRESTART, the rest INITINSTANCE.
// For example, oldCount 5 and used 7 restart 1 to 5 and initialise 6 and 7.
void T5VMFbl_InitNewInstances(T5VmDb* db, uint32_t oldCount)
{
    const uint32_t n = db->table[T5SEG_FBINSTANCES].used;
    T5FbInstance* inst = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    for (uint32_t k = 1; k <= n; ++k)
        Send(inst[k].handler, k <= oldCount ? T5FBCMD_HOTRESTART : T5FBCMD_INITINSTANCE, db, inst[k].classData,
             inst[k].instData, nullptr);
}

// Fills custom-function records from slot 1, in the order of the code's list (20-byte entries,
// name at offset 4), looking names up only among the non-standard blocks. Slot 0 is never used, so
// a capacity below 2 leaves the table empty, and the loop stops once the last slot is filled.
int T5VMFbl_InitCustomFunctions(const T5Code* code, T5VmDb* db)
{
    T5DbTable& t = db->table[T5SEG_CUSTOMFUNCS];
    t.used = t.firstNew = 0;
    uint32_t n;
    const uint8_t* e = T5VMCode_GetCustomFuncList(code, &n);
    if (!e || n == 0 || t.capacity < 2)
        return 0;
    T5CustomFunc* f = T5_Seg<T5CustomFunc>(db, T5SEG_CUSTOMFUNCS);
    for (uint32_t i = 0; i < n && t.used + 1u < t.capacity; ++i, e += 20) {
        T5HlibFind find{};
        std::memcpy(find.name, e + 4, NAME);
        find.name[NAME - 1] = 0;
        T5VMFbl_List(T5HLIB_FIND, &find, 0);
        T5CustomFunc& r = f[++t.used];
        r = T5CustomFunc{};
        CopyName(r.name, find.name);
        if (find.handler) {
            r.handler = T5VMFbl_HandlerId(find.handler);
            r.resolved = 1;
        } else {
            // An unresolved function still gets a record, with a handler that clears its result,
            // so each list entry keeps its place in the table.
            r.handler = T5VMFbl_HandlerId(T5VMFCust_null);
            T5VMLog_RegisterUnresolved(db, find.name);
            T5_Status(db)->flags |= T5FLAG_UNRES;
        }
    }
    return 0;
}

// Sends KEEPALIVE only to instances whose handler asked for it during initialisation.
void T5VMFbl_KeepAlive(T5VmDb* db)
{
    const uint32_t n = db->table[T5SEG_FBINSTANCES].used;
    T5FbInstance* inst = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    for (uint32_t k = 1; k <= n; ++k)
        if (inst[k].flags & T5FBI_KEEPALIVE)
            Send(inst[k].handler, T5FBCMD_KEEPALIVE, db, inst[k].classData, inst[k].instData, nullptr);
}

// All instances are told to exit before any class is; unresolved instances reach T5VMFbl_null,
// which ignores the command.
void T5VMFbl_ShutDown(T5VmDb* db)
{
    const uint32_t n = db->table[T5SEG_FBINSTANCES].used;
    T5FbInstance* inst = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    for (uint32_t k = 1; k <= n; ++k)
        Send(inst[k].handler, T5FBCMD_EXITINSTANCE, db, inst[k].classData, inst[k].instData, nullptr);
    const uint32_t c = db->table[T5SEG_FBCLASSES].used;
    T5FbClass* cls = T5_Seg<T5FbClass>(db, T5SEG_FBCLASSES);
    for (uint32_t i = 0; i < c; ++i)
        Send(cls[i].handler, T5FBCMD_EXITCLASS, db, cls[i].classData, 0, nullptr);
}

// Counts the resolved instances of the first class whose name matches within 15 characters; the
// result is 0 when no class has that name.
uint32_t T5VMFbl_GetInstanceCount(T5VmDb* db, const char* name)
{
    const T5FbClass* cls = T5_Seg<T5FbClass>(db, T5SEG_FBCLASSES);
    const uint32_t nc = db->table[T5SEG_FBCLASSES].used;
    int32_t c = -1;
    for (uint32_t i = 0; i < nc && c < 0; ++i)
        if (SameName(cls[i].name, name))
            c = static_cast<int32_t>(i);
    uint32_t count = 0;
    const T5FbInstance* inst = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    for (uint32_t k = 1; c >= 0 && k <= db->table[T5SEG_FBINSTANCES].used; ++k)
        count += (inst[k].flags & T5FBI_RESOLVED) && inst[k].classIndex == c;
    return count;
}

// Any library opened before is closed first. The new one is kept only if T5Blocks_IsValid exists
// and returns nonzero and T5Blocks_GetBlockName exists; otherwise it is unloaded and null is
// returned.
void* T5Bdll_OpenDynaLinks()
{
    T5Bdll_CloseDynaLinks(g_library);
    g_library = Board_LoadModule(T5BLOCKS_LIBRARY, true);
    if (!g_library)
        return nullptr;
    using ValidFunction = int (*)();
    auto valid = reinterpret_cast<ValidFunction>(Board_ModuleSymbol(g_library, "T5Blocks_IsValid"));
    if (valid && valid())
        g_libName = reinterpret_cast<NameFunction>(Board_ModuleSymbol(g_library, "T5Blocks_GetBlockName"));
    if (!g_libName) {
        Board_UnloadModule(g_library);
        g_library = nullptr;
        return nullptr;
    }
    std::printf("Load libt5blocks.so successful\n");
    return g_library;
}

// The globals are cleared only when the handle is the current library, so closing some other
// handle leaves the open library usable.
void T5Bdll_CloseDynaLinks(void* handle)
{
    Board_UnloadModule(handle);
    if (handle == g_library) {
        g_library = nullptr;
        g_libName = nullptr;
    }
}

int T5Bdll_StartEnumerate() { return g_library && g_libName; }

// Library block ids run from 1 upward, and the walk ends at the first id the name function answers
// with null.
int T5Bdll_GetFirstID(uint32_t* id)
{
    *id = 1;
    return T5Bdll_GetName(1) != nullptr;
}

int T5Bdll_GetNextID(uint32_t* id)
{
    ++*id;
    return T5Bdll_GetName(*id) != nullptr;
}

const char* T5Bdll_GetName(uint32_t id) { return g_libName ? g_libName(static_cast<int>(id)) : nullptr; }

// A block's handler is the library symbol exported under the block's own name.
T5BlockHandler T5Bdll_GetProc(uint32_t id)
{
    const char* name = T5Bdll_GetName(id);
    return name && g_library ? reinterpret_cast<T5BlockHandler>(Board_ModuleSymbol(g_library, name)) : nullptr;
}

// Nothing is held open between StartEnumerate and this call.
void T5Bdll_StopEnumerate() {}
