/*
 * Builds, in the database's DRIVERS segment, one node tree per driver listed in the code's
 * bus-driver section, then drives those trees through handlers found by driver name in a fixed
 * registry. Sizing asks each handler for its node data sizes. Building writes a count header, a
 * driver table and then head-plus-data nodes, links them by level, and calls BUILD and then OPEN
 * on the handlers. Exchange and close call every handler with its driver's first configuration
 * node. Handlers use the T5DDKH operations to map a node's data back to its head and record and to
 * convert its bound variable, and the shared-memory driver copies bytes between named POSIX areas
 * and variable nodes.
 */
#include "iec/comm/t5ddk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmcnv.h"
#include "iec/vm/t5vmlog.h"
#include "iec/vm/t5vmmap.h"

namespace {

// --- the bus-driver section of the code ----------------------------------------------------------

constexpr uint32_t kEntryBytes = 20, kNameBytes = 16, kBlockHead = 8;
// Where a node's properties start, and the shortest record of each kind.
uint32_t PropsAt(uint16_t kind) { return kind == T5DDK_CONFIG || kind == T5DDK_VARIABLE ? 16 : 8; }

// Pairs a driver name as written in the code with the handler that serves it. A driver's stored
// handler id is its index here plus one, so id 0 means unresolved.
struct Registered {
    const char* name;
    T5DDK_Handler handler;
};
// The order of this table defines the ids stored in T5DdkDriver::handler.
const Registered kRegistry[] = {{"T5BUSSHM2", T5BUSSHM2}};

// Rounds a node's data size up to a multiple of 8 so the next head stays 8-aligned, capped at
// 1<<24. Example: 12 gives (12+7)&~7 = 16, and 0 stays 0.
uint32_t Round8(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>((n + 7) & ~uint64_t{7}, 1u << 24)); }

// The drivers of the section: (code offset of the entry) for each, in order.
template <class F>
void EachDriver(const T5Code* c, F f)
{
    // Entries are 20 bytes each: a 32-bit code offset of the driver's node list, then 16 name
    // bytes.
    const uint8_t* s = T5VMCode_GetBusDrv(c);
    if (!s)
        return;
    // The list ends at the first entry that does not fit in the code or whose node-list offset is
    // zero.
    for (uint64_t at = s - c->data; T5VMCode_At(c, at, kEntryBytes) && GetLe32(c->data + at); at += kEntryBytes)
        f(static_cast<uint32_t>(at));
}

// The nodes of a driver's list: (record offset, kind). A record that does not fit the code or
// is too short for its kind ends the list.
template <class F>
void EachNode(const T5Code* c, uint32_t list, F f)
{
    // Each record starts with a 16-bit length and a 16-bit kind and is followed directly by the
    // next record.
    for (uint64_t at = list; T5VMCode_At(c, at, 4);) {
        const uint16_t len = GetLe16(c->data + at), kind = GetLe16(c->data + at + 2);
        // A zero length would never advance, so it ends the list. So do a kind outside 1..4 and a
        // record shorter than its property offset, for example a bus record of length 6.
        if (len == 0 || kind < T5DDK_CONFIG || kind > T5DDK_VARIABLE || len < PropsAt(kind) ||
            !T5VMCode_At(c, at, len))
            return;
        f(static_cast<uint32_t>(at), kind);
        at += len;
    }
}

// A 16-character name loses its last character to the forced terminator.
void DriverName(const T5Code* c, uint32_t entry, char (&name)[kNameBytes])
{
    std::memcpy(name, c->data + entry + 4, kNameBytes);
    name[kNameBytes - 1] = 0;
}

// Ids 1..size map to registry entries; 0 or any larger id gives null.
T5DDK_Handler HandlerOf(uint32_t id) { return id && id <= std::size(kRegistry) ? kRegistry[id - 1].handler : nullptr; }
// Case-insensitive match that returns index+1, so 0 can mean "not registered".
uint32_t HandlerId(const char* name)
{
    for (size_t k = 0; k < std::size(kRegistry); ++k)
        if (strcasecmp(kRegistry[k].name, name) == 0)
            return static_cast<uint32_t>(k + 1);
    return 0;
}

// --- the block ----------------------------------------------------------------------------------

uint32_t BlockBytes(T5VmDb* db) { return T5_SegBytes(db->table[T5SEG_DRIVERS]); }
// The first 16-bit word of the 8-byte block header is the driver count. A block smaller than the
// header reads as no drivers.
uint16_t Count(T5VmDb* db) { return BlockBytes(db) >= kBlockHead ? T5_Rd16(T5_Seg(db, T5SEG_DRIVERS)) : 0; }
// The driver table follows the header directly, and node heads start after its last entry.
T5DdkDriver* Drivers(T5VmDb* db) { return reinterpret_cast<T5DdkDriver*>(T5_Seg(db, T5SEG_DRIVERS) + kBlockHead); }

// The head of a node given by its data, when that lies in the block's node area.
T5DdkNode* Head(T5VmDb* db, const void* node)
{
    if (!node)
        return nullptr;
    // First is the lowest offset a node's data can have: after the header, the driver table and
    // one 16-byte head. Example with one driver at segment S: S+8+16+16 = S+40.
    const uint64_t off = T5_DbOffset(db, node), seg = db->table[T5SEG_DRIVERS].data;
    const uint64_t first = seg + kBlockHead + sizeof(T5DdkDriver) * Count(db) + sizeof(T5DdkNode);
    // A pointer outside the node area gets no head, so a stray pointer from a handler is rejected
    // before the 16 bytes before it are read.
    if (off < first || off > seg + BlockBytes(db))
        return nullptr;
    return reinterpret_cast<T5DdkNode*>(T5_DbBytes(db) + off - sizeof(T5DdkNode));
}

// Drivers whose id does not resolve are skipped, and handler results are ignored.
void CallAll(T5VmDb* db, uint16_t cmd, uint32_t arg)
{
    for (uint16_t k = 0; k < Count(db); ++k) {
        const T5DdkDriver& d = Drivers(db)[k];
        if (T5DDK_Handler h = HandlerOf(d.handler))
            h(cmd, static_cast<uint16_t>(d.instance), db, T5DDK_CONFIG, T5_DbPtr(db, d.root), arg, nullptr);
    }
}

// Both offsets are data offsets of nodes already written. Walking to the last sibling keeps
// children in record order. Parent 0 leaves a top-level node with nothing linking to it, reachable
// only through a driver's root.
void Append(T5VmDb* db, uint32_t parent, uint32_t node)
{
    Head(db, T5_DbPtr(db, node))->parent = parent;
    if (!parent)
        return;
    T5DdkNode* p = Head(db, T5_DbPtr(db, parent));
    if (!p->child) {
        p->child = node;
        return;
    }
    T5DdkNode* last = Head(db, T5_DbPtr(db, p->child));
    while (last->sibling)
        last = Head(db, T5_DbPtr(db, last->sibling));
    last->sibling = node;
}

// Runs two passes over the section: the first counts drivers and checks their names, and the
// second lays out and builds the nodes. Returns 0 on success and also when any name is unresolved,
// 1 when the nodes do not fit, or the first nonzero OPEN result.
int BuildBlock(const T5Code* c, T5VmDb* db)
{
    const uint8_t* s = T5VMCode_GetBusDrv(c);
    if (!s || BlockBytes(db) < kBlockHead)
        return 0;
    uint8_t* block = T5_Seg(db, T5SEG_DRIVERS);
    // Clearing the whole block makes every link, root and unused data byte start at zero.
    std::memset(block, 0, BlockBytes(db));
    uint16_t n = 0;
    bool unresolved = false;
    EachDriver(c, [&](uint32_t entry) {
        char name[kNameBytes];
        DriverName(c, entry, name);
        // Only the first unresolved name is logged, but every one keeps the tree from being built.
        if (!HandlerId(name) && !unresolved) {
            unresolved = true;
            T5VMLog_RegisterUnresolved(db, name);
        }
        ++n;
    });
    // The count is written even when a name is unresolved, so CallAll later walks n entries whose
    // handler id stays 0 and skips them.
    T5_Wr16(block, n);
    if (unresolved) {
        T5_Status(db)->flags |= T5FLAG_UNRES;
        return 0;  // no tree is built: nothing is called
    }
    // Cursor and end are database offsets; nodes are laid out from just past the driver table.
    uint32_t cursor = db->table[T5SEG_DRIVERS].data + kBlockHead + sizeof(T5DdkDriver) * n;
    const uint32_t end = db->table[T5SEG_DRIVERS].data + BlockBytes(db);
    uint16_t k = 0;
    bool fits = true;
    EachDriver(c, [&](uint32_t entry) {
        T5DdkDriver& d = Drivers(db)[k++];
        char name[kNameBytes];
        DriverName(c, entry, name);
        d.handler = HandlerId(name);
        // The driver keeps the code offset of its name bytes, which T5DDKH_FindBus reads later.
        d.name = entry + 4;
        const T5DDK_Handler h = HandlerOf(d.handler);
        // The newest node of each level is the parent for the next lower level: a bus hangs under
        // the latest configuration, a device under the latest bus, a variable under the latest
        // device. Before any such parent exists, the parent is 0.
        uint32_t lastConfig = 0, lastBus = 0, lastDevice = 0;
        EachNode(c, GetLe32(c->data + entry), [&](uint32_t rec, uint16_t kind) {
            // The handler's NODESIZE answer is clamped to 0 when negative, then rounded to 8.
            const uint32_t size = Round8(std::max(h(T5DDK_NODESIZE, 0, db, kind, nullptr, 0, c->data + rec), 0));
            // Once one node overflows, every later node is skipped as well. The 64-bit sum keeps
            // the comparison from wrapping.
            if (!fits || uint64_t{cursor} + sizeof(T5DdkNode) + size > end) {
                fits = false;
                return;
            }
            auto* head = reinterpret_cast<T5DdkNode*>(T5_DbBytes(db) + cursor);
            *head = T5DdkNode{0, 0, 0, rec};
            const uint32_t node = cursor + sizeof(T5DdkNode);
            cursor = node + size;
            if (kind == T5DDK_CONFIG) {
                // Only the driver's first configuration node becomes its root, and it sets the
                // instance from bytes 4-5 of that record.
                if (!d.root) {
                    d.root = node;
                    d.instance = GetLe16(c->data + rec + 4);
                }
                Append(db, 0, node);
                lastConfig = node;
            } else if (kind == T5DDK_BUS) {
                Append(db, lastConfig, node);
                lastBus = node;
            } else if (kind == T5DDK_DEVICE) {
                Append(db, lastBus, node);
                lastDevice = node;
            } else {
                Append(db, lastDevice, node);
            }
            // BUILD is called after linking, so the handler already sees the node's parent.
            h(T5DDK_BUILD, static_cast<uint16_t>(d.instance), db, kind, T5_DbPtr(db, node), 0, c->data + rec);
        });
    });
    // On overflow no driver is opened.
    if (!fits)
        return 1;
    // Drivers are opened in table order. The first failure closes all of them, including those not
    // yet opened, and returns that code.
    for (uint16_t j = 0; j < n; ++j) {
        const T5DdkDriver& d = Drivers(db)[j];
        const int rc = HandlerOf(d.handler)(T5DDK_OPEN, static_cast<uint16_t>(d.instance), db, T5DDK_CONFIG,
                                             T5_DbPtr(db, d.root), 0, nullptr);
        if (rc) {
            CallAll(db, T5DDK_CLOSE, 0);
            return rc;
        }
    }
    return 0;
}

// --- variables of variable nodes ------------------------------------------------------------------

uint16_t VarType(T5VmDb* db, const void* node)
{
    // A variable record keeps its type at bytes 8-9. Any other kind, or a node outside the block,
    // yields 0.
    const uint8_t* def = T5DDKH_GetDef(db, node);
    return def && GetLe16(def + 2) == T5DDK_VARIABLE ? GetLe16(def + 8) : 0;
}

}  // namespace

// --- the kit core ----------------------------------------------------------------------------------

uint32_t T5DDKC_GetSize(const T5Code* c)
{
    // Sizing runs with a null database, so a handler's NODESIZE must not use it. An unresolved
    // driver adds only its table entry.
    uint64_t total = 0;
    EachDriver(c, [&](uint32_t entry) {
        total += sizeof(T5DdkDriver);
        char name[kNameBytes];
        DriverName(c, entry, name);
        if (T5DDK_Handler h = HandlerOf(HandlerId(name)))
            EachNode(c, GetLe32(c->data + entry), [&](uint32_t rec, uint16_t kind) {
                total += sizeof(T5DdkNode) + Round8(std::max(h(T5DDK_NODESIZE, 0, nullptr, kind, nullptr, 0, c->data + rec), 0));
            });
    });
    // No drivers gives 0. Otherwise the header is added and the total capped at T5DB_MAX_SIZE+1,
    // so an oversized total still exceeds the maximum after narrowing to 32 bits.
    return total ? static_cast<uint32_t>(std::min<uint64_t>(total + kBlockHead, T5DB_MAX_SIZE + 1ull)) : 0;
}

int T5DDKC_Build(const T5Code* c, T5VmDb* db) { return BuildBlock(c, db); }

// Returns 1 when the new code's block needs more bytes than the current segment holds, and 0 when
// it fits.
int T5DDKC_CanBuildHot(const T5Code* c, T5VmDb* db) { return T5DDKC_GetSize(c) > BlockBytes(db) ? 1 : 0; }

int T5DDKC_BuildHot(const T5Code* c, T5VmDb* db)
{
    // The areas and links of the running trees are released before the new ones are built.
    T5DDKC_Close(db);
    // The rebuild reuses the current segment and clears it.
    return BuildBlock(c, db);
}

int T5DDKC_Exchange(T5VmDb* db, uint32_t tick)
{
    // Every handler gets the tick as its argument; their results are discarded and this always
    // returns 0.
    CallAll(db, T5DDK_EXCHANGE, tick);
    return 0;
}

void T5DDKC_Close(T5VmDb* db) { CallAll(db, T5DDK_CLOSE, 0); }
void T5DDKC_IpInit() {}
void T5DDKC_IpExit() {}

int T5DDKC_OpenLinks()
{
    T5DDKC_IpInit();
    return 0;
}

void T5DDKC_CloseLinks() { T5DDKC_IpExit(); }

T5DDK_Handler T5DDKC_GetHandlerProc(const char*) { return nullptr; }

int32_t DDKC_NULL(uint16_t, uint16_t, T5VmDb*, uint16_t, void*, uint32_t, const uint8_t*) { return 0; }
// A null name gives a null handler.
T5DDK_Handler T5DDKC_IpGetHandler(const char* name) { return name ? HandlerOf(HandlerId(name)) : nullptr; }

// --- access operations ----------------------------------------------------------------------------

const uint8_t* T5DDKH_GetDef(T5VmDb* db, const void* node)
{
    const T5DdkNode* h = Head(db, node);
    const T5Code* c = h ? T5VMCode_OfDb(db) : nullptr;
    // The record must lie in the running code with at least 8 bytes.
    return c && T5VMCode_At(c, h->def, 8) ? c->data + h->def : nullptr;
}

const uint8_t* T5DDKH_GetProps(T5VmDb* db, const void* node)
{
    const uint8_t* def = T5DDKH_GetDef(db, node);
    // Properties start at byte 16 for configuration and variable records and at byte 8 for bus and
    // device records.
    return def ? def + PropsAt(GetLe16(def + 2)) : nullptr;
}

void* T5DDKH_GetParent(T5VmDb* db, const void* node)
{
    const T5DdkNode* h = Head(db, node);
    return h ? T5_DbPtr(db, h->parent) : nullptr;
}
void* T5DDKH_GetChild(T5VmDb* db, const void* node)
{
    const T5DdkNode* h = Head(db, node);
    return h ? T5_DbPtr(db, h->child) : nullptr;
}
void* T5DDKH_GetSibling(T5VmDb* db, const void* node)
{
    const T5DdkNode* h = Head(db, node);
    return h ? T5_DbPtr(db, h->sibling) : nullptr;
}

// Compares at most the first 15 name characters, ignoring case. It returns the driver's root
// configuration node, and drivers without a root are skipped.
void* T5DDKH_FindBus(T5VmDb* db, const char* name)
{
    const T5Code* c = T5VMCode_OfDb(db);
    for (uint16_t k = 0; c && name && k < Count(db); ++k) {
        char own[kNameBytes];
        std::memcpy(own, c->data + Drivers(db)[k].name, kNameBytes);
        own[kNameBytes - 1] = 0;
        if (Drivers(db)[k].root && strcasecmp(own, name) == 0)
            return T5_DbPtr(db, Drivers(db)[k].root);
    }
    return nullptr;
}

void* T5DDKH_GetDataPtr(T5VmDb* db, const void* node, uint8_t* locked)
{
    // Cleared first so every failure path leaves the flag at 0.
    if (locked)
        *locked = 0;
    const uint16_t type = VarType(db, node);
    const uint8_t* def = type ? T5DDKH_GetDef(db, node) : nullptr;
    if (!def)
        return nullptr;
    // Bytes 12-15 of the record: 0 means the variable is reached through T5Tools_GetAnyParam with
    // bytes 10-11; otherwise it is an offset into the complex-type segment.
    const uint32_t ct = GetLe32(def + 12);
    if (!ct)
        return T5Tools_GetAnyParam(db, type, GetLe16(def + 10), locked, nullptr);
    // In the complex-type segment: the whole value (a STRING with its characters) must lie inside.
    const uint64_t seg = T5_SegBytes(db->table[T5SEG_CTSEG]);
    uint32_t width = 0;
    if (!T5Tools_TypeClass(type, nullptr, nullptr, &width))
        return nullptr;
    uint8_t* p = T5_Seg(db, T5SEG_CTSEG) + ct;
    if (type == T5C_STRING)
        width = ct + 2ull <= seg ? p[0] + 3u : 3u;
    return uint64_t{ct} + width <= seg ? p : nullptr;
}

T5MapVsi* T5DDKH_GetVsiPtr(T5VmDb* db, const void* node)
{
    const void* p = T5DDKH_GetDataPtr(db, node, nullptr);
    return p ? T5Map_GetVSIByData(db, p) : nullptr;
}

void T5DDKH_WriteVarAny(T5VmDb* db, const void* node, const void* value, uint16_t type)
{
    uint8_t locked;
    void* p = T5DDKH_GetDataPtr(db, node, &locked);
    const uint16_t vt = VarType(db, node);
    // Nothing is written when the variable is locked, not a variable, or when either side is
    // STRING; strings go through T5DDKH_WriteVarString.
    if (p && !locked && vt != T5C_STRING && type != T5C_STRING)
        T5VMCnv_ConvBin(p, value, vt, type);
}
void T5DDKH_WriteVarLong(T5VmDb* db, const void* n, int32_t v) { T5DDKH_WriteVarAny(db, n, &v, T5C_DINT); }
void T5DDKH_WriteVarDword(T5VmDb* db, const void* n, uint32_t v) { T5DDKH_WriteVarAny(db, n, &v, T5C_UDINT); }
void T5DDKH_WriteVarReal(T5VmDb* db, const void* n, float v) { T5DDKH_WriteVarAny(db, n, &v, T5C_REAL); }
void T5DDKH_WriteVarLreal(T5VmDb* db, const void* n, double v) { T5DDKH_WriteVarAny(db, n, &v, T5C_LREAL); }
void T5DDKH_WriteVarLint(T5VmDb* db, const void* n, int64_t v) { T5DDKH_WriteVarAny(db, n, &v, T5C_LINT); }
void T5DDKH_WriteVarBool(T5VmDb* db, const void* n, bool v)
{
    // A BOOL is passed as one byte, 0 or 1.
    const uint8_t b = v ? 1 : 0;
    T5DDKH_WriteVarAny(db, n, &b, T5C_BOOL);
}

void T5DDKH_WriteVarString(T5VmDb* db, const void* node, const char* text, uint32_t length)
{
    uint8_t locked;
    auto* s = VarType(db, node) == T5C_STRING ? static_cast<T5VMString*>(T5DDKH_GetDataPtr(db, node, &locked)) : nullptr;
    if (!s || locked || !text)
        return;
    // The text is cut to the string's max; example: length 20 with max 16 copies 16 bytes. A
    // terminator is stored after the copied text.
    const uint32_t n = std::min<uint32_t>(length, s->max);
    std::memcpy(s->text, text, n);
    s->len = static_cast<uint8_t>(n);
    s->text[n] = 0;
}

bool T5DDKH_ReadVarAny(T5VmDb* db, const void* node, void* out, uint16_t type)
{
    uint32_t w = 0;
    // STRING and types without a known width are refused before out is touched.
    if (type == T5C_STRING || !T5Tools_TypeClass(type, nullptr, nullptr, &w))
        return false;
    // Out is zeroed to the type's width, so a valid type that fails to read leaves zeros.
    std::memset(out, 0, w);
    const void* p = T5DDKH_GetDataPtr(db, node, nullptr);
    const uint16_t vt = VarType(db, node);
    if (!p || vt == T5C_STRING)
        return false;
    // Converts from the variable's own type to the requested type.
    T5VMCnv_ConvBin(out, p, type, vt);
    return true;
}
// The value is zero-initialised, so a refused read returns 0 or false.
template <class T>
T ReadAs(T5VmDb* db, const void* n, uint16_t type)
{
    T v{};
    T5DDKH_ReadVarAny(db, n, &v, type);
    return v;
}
int32_t T5DDKH_ReadVarLong(T5VmDb* db, const void* n) { return ReadAs<int32_t>(db, n, T5C_DINT); }
uint32_t T5DDKH_ReadVarDword(T5VmDb* db, const void* n) { return ReadAs<uint32_t>(db, n, T5C_UDINT); }
float T5DDKH_ReadVarReal(T5VmDb* db, const void* n) { return ReadAs<float>(db, n, T5C_REAL); }
double T5DDKH_ReadVarLreal(T5VmDb* db, const void* n) { return ReadAs<double>(db, n, T5C_LREAL); }
int64_t T5DDKH_ReadVarLint(T5VmDb* db, const void* n) { return ReadAs<int64_t>(db, n, T5C_LINT); }
bool T5DDKH_ReadVarBool(T5VmDb* db, const void* n) { return ReadAs<uint8_t>(db, n, T5C_BOOL) != 0; }

const char* T5DDKH_ReadVarString(T5VmDb* db, const void* node)
{
    // Points at the text in place in the database rather than at a copy.
    const auto* s = VarType(db, node) == T5C_STRING ? static_cast<const T5VMString*>(T5DDKH_GetDataPtr(db, node, nullptr))
                                                    : nullptr;
    return s ? s->text : nullptr;
}

// --- shared-memory areas ----------------------------------------------------------------------------

struct T5ShmArea {
    // -1 while no object is open.
    int fd = -1;
    // Null when the semaphore could not be opened; Lock and Unlock then do nothing.
    sem_t* sem = nullptr;
    uint8_t* data = nullptr;
    // "/" plus up to 63 name characters and a terminator. The semaphore uses the same name.
    char name[72] = {};
    uint32_t size = 0;
    // Set for the creator, which unlinks both names on close.
    bool owner = false;
};

namespace {

// A POSIX object name from the code: "/" and the name, which holds no other '/'.
bool ObjectName(const char* text, char (&out)[72])
{
    // Accepts 1..63 characters with no '/' and not "." or "..", and writes "/name"; example: "io"
    // gives "/io".
    const size_t n = strnlen(text, 64);
    if (n == 0 || n >= 64 || std::memchr(text, '/', n) || std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0)
        return false;
    out[0] = '/';
    std::memcpy(out + 1, text, n);
    out[n + 1] = 0;
    return true;
}

T5ShmArea* Open(const char* name, uint32_t size, bool create)
{
    auto* a = new T5ShmArea;
    if (!size || !ObjectName(name, a->name)) {
        delete a;
        return nullptr;
    }
    a->size = size;
    a->owner = create;
    // Owner only: the area carries the application's I/O.
    a->fd = shm_open(a->name, O_RDWR | (create ? O_CREAT : 0), 0600);
    struct stat st {};
    // The creator sizes the object. A linker instead needs an existing object at least size bytes
    // long.
    bool ok = a->fd >= 0 && (!create || ftruncate(a->fd, size) == 0) && fstat(a->fd, &st) == 0 &&
              static_cast<uint64_t>(st.st_size) >= size;  // a shorter object would fault on access
    if (ok) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, a->fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            a->data = static_cast<uint8_t*>(p);
    }
    if (!ok) {
        if (a->fd >= 0) {
            // Only the creator unlinks on failure, so a failed link never removes an object
            // someone else made.
            close(a->fd);
            if (create)
                shm_unlink(a->name);
        }
        delete a;
        return nullptr;
    }
    if (create)
        std::memset(a->data, 0, size);
    // One holder at a time: created free (value 1), linked as it is.
    a->sem = create ? sem_open(a->name, O_CREAT, 0600, 1) : sem_open(a->name, 0);
    // A semaphore failure is traced, but the mapped area is still returned and simply runs without
    // locking.
    if (a->sem == SEM_FAILED) {
        a->sem = nullptr;
        T5EVSTRACE("sem_open() failed ");
    }
    return a;
}

}  // namespace

T5ShmArea* T5Shm_Create(const char* name, uint32_t size) { return Open(name, size, true); }
T5ShmArea* T5Shm_Link(const char* name, uint32_t size) { return Open(name, size, false); }

// Returns 1 when held, retrying when a signal interrupts the wait, and 0 without a semaphore or on
// any other error.
int T5Shm_Lock(T5ShmArea* a)
{
    if (!a || !a->sem)
        return 0;
    while (sem_wait(a->sem) != 0)
        if (errno != EINTR)
            return 0;
    return 1;
}

void T5Shm_Unlock(T5ShmArea* a)
{
    if (a && a->sem)
        sem_post(a->sem);
}

// Each holder releases its own mapping and descriptors; only the owner also removes both names.
void T5Shm_Close(T5ShmArea* a)
{
    if (!a)
        return;
    if (a->data)
        munmap(a->data, a->size);
    if (a->fd >= 0)
        close(a->fd);
    if (a->sem)
        sem_close(a->sem);
    if (a->owner) {
        shm_unlink(a->name);
        sem_unlink(a->name);
    }
    delete a;
}

uint8_t* T5Shm_GetData(T5ShmArea* a) { return a ? a->data : nullptr; }

// --- the shared-memory driver ------------------------------------------------------------------------

namespace {

// Size of a bus node's data, the BusData below.
constexpr uint32_t kBusBytes = 12;
constexpr const char* kShmIdentity = "Driver T5BusShm2: Shared memory V9.1.0";
// Bus properties: 64 name bytes, 32-bit size at 64, mode at 68, locking flag at 69. Variable
// properties: 32-bit offset, 16-bit length, kind byte, direction byte.
constexpr uint32_t kBusProps = 70, kVarProps = 8;

// Data of a bus node, zeroed at BUILD and filled at OPEN.
struct BusData {
    uint32_t area;     // host handle of the area, 0 none
    uint32_t unused;
    uint32_t locking;
};
static_assert(sizeof(BusData) == kBusBytes);

// Bytes of a node's data from its definition record.
int32_t NodeBytes(const uint8_t* def)
{
    // A bus record needs 8+70 bytes to get its 12-byte BusData. A variable record needs 16+8
    // bytes, and its data is a copy of its area bytes whose size is its length property.
    // Configuration and device nodes get no data.
    const uint16_t len = GetLe16(def), kind = GetLe16(def + 2);
    if (kind == T5DDK_BUS)
        return len >= 8 + kBusProps ? kBusBytes : 0;
    if (kind == T5DDK_VARIABLE)
        return len >= 16 + kVarProps ? GetLe16(def + 16 + 4) : 0;
    return 0;
}

// Handle 0 means no area.
T5ShmArea* AreaOf(const BusData* b) { return b && b->area ? static_cast<T5ShmArea*>(T5Hnd_Get(b->area)) : nullptr; }

template <class F>
void EachBus(T5VmDb* db, void* root, F f)
{
    // Only direct children of the root that are bus records long enough for their properties are
    // visited; each gets its property bytes at def+8.
    for (void* bus = T5DDKH_GetChild(db, root); bus; bus = T5DDKH_GetSibling(db, bus)) {
        const uint8_t* def = T5DDKH_GetDef(db, bus);
        if (def && GetLe16(def + 2) == T5DDK_BUS && NodeBytes(def))
            f(bus, def + 8);
    }
}

// Area bytes into the variable, by the variable's kind and length.
void Input(T5VmDb* db, void* var, const uint8_t* p, uint16_t len, uint8_t kind)
{
    // Up to 8 area bytes are read as a little-endian value.
    uint64_t u = 0;
    for (unsigned i = 0; i < len && i < 8; ++i)
        u |= uint64_t{p[i]} << (8 * i);
    // Kind 3 is text up to the first zero byte or len bytes. Kind 2 is a float of 4 or 8 bytes
    // taken bit for bit. Other kinds with 8 bytes become LINT. Lengths 1, 2 and 4 become DINT when
    // kind is 0 or UDINT otherwise, and every other length is ignored.
    if (kind == 3) {
        T5DDKH_WriteVarString(db, var, reinterpret_cast<const char*>(p), static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(p), len)));
    } else if (kind == 2) {
        if (len == 4) {
            float f;
            const auto b = static_cast<uint32_t>(u);
            std::memcpy(&f, &b, 4);
            T5DDKH_WriteVarReal(db, var, f);
        } else if (len == 8) {
            double d;
            std::memcpy(&d, &u, 8);
            T5DDKH_WriteVarLreal(db, var, d);
        }
    } else if (len == 8) {
        T5DDKH_WriteVarLint(db, var, static_cast<int64_t>(u));
    } else if (len == 1 || len == 2 || len == 4) {
        if (kind == 0) {
            // Sign-extends len bytes. Example: len 2 with bytes FF FF shifts by 48, and the
            // arithmetic shift back gives -1.
            const unsigned shift = 64 - 8 * len;
            T5DDKH_WriteVarLong(db, var, static_cast<int32_t>(static_cast<int64_t>(u << shift) >> shift));
        } else {
            T5DDKH_WriteVarDword(db, var, static_cast<uint32_t>(u));
        }
    }
}

// The variable into the area bytes.
void Output(T5VmDb* db, void* var, uint8_t* p, uint16_t len, uint8_t kind)
{
    uint64_t u;
    if (kind == 3) {
        const char* s = T5DDKH_ReadVarString(db, var);
        if (!s || !len)
            return;
        // At most len-1 characters are copied, with the rest zeroed, so the area text always ends
        // with a zero.
        const size_t n = std::min<size_t>(std::strlen(s), len - 1u);
        std::memset(p, 0, len);
        std::memcpy(p, s, n);
        return;
    }
    if (kind == 2 && len == 4) {
        const float f = T5DDKH_ReadVarReal(db, var);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        u = b;
    } else if (kind == 2 && len == 8) {
        const double d = T5DDKH_ReadVarLreal(db, var);
        std::memcpy(&u, &d, 8);
    } else if (kind != 2 && len == 8) {
        u = static_cast<uint64_t>(T5DDKH_ReadVarLint(db, var));
    } else if (kind != 2 && (len == 1 || len == 2 || len == 4)) {
        // Kind 0 is read signed and the others unsigned, and then only the low len bytes are
        // stored.
        u = kind == 0 ? static_cast<uint64_t>(static_cast<int64_t>(T5DDKH_ReadVarLong(db, var))) : T5DDKH_ReadVarDword(db, var);
    } else {
        return;
    }
    for (unsigned i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
}

void ExchangeBus(T5VmDb* db, void* bus, T5ShmArea* area)
{
    for (void* dev = T5DDKH_GetChild(db, bus); dev; dev = T5DDKH_GetSibling(db, dev)) {
        for (void* var = T5DDKH_GetChild(db, dev); var; var = T5DDKH_GetSibling(db, var)) {
            const uint8_t* props = T5DDKH_GetProps(db, var);
            if (!props || !VarType(db, var))
                continue;
            // Offset and length select the variable's bytes in the area; kind and direction choose
            // the conversion and the transfer direction.
            const uint32_t off = GetLe32(props);
            const uint16_t len = GetLe16(props + 4);
            const uint8_t kind = props[6], dir = props[7];
            // A zero length or a span past the area's end skips the variable.
            if (!len || uint64_t{off} + len > area->size)
                continue;  // outside the area: not transferred
            uint8_t* at = area->data + off;
            auto* copy = static_cast<uint8_t*>(var);
            // Direction 0 always reads and 1 always writes. Direction 2 reads when the area
            // differs from the last copy and writes otherwise, so a change made on the other side
            // wins in that cycle.
            const bool input = dir == 0 || (dir == 2 && std::memcmp(copy, at, len) != 0);
            if (input)
                Input(db, var, at, len, kind);
            else if (dir == 1 || dir == 2)
                Output(db, var, at, len, kind);
            // The copy is refreshed from the area after every transfer, including writes and
            // unknown directions, so the next comparison sees the area as it now stands.
            std::memcpy(copy, at, len);
        }
    }
}

}  // namespace

// The shared-memory driver's handler: it sizes and zeroes bus and variable nodes, opens or closes
// one area per bus, and copies variable bytes each exchange.
int32_t T5BUSSHM2(uint16_t cmd, uint16_t, T5VmDb* db, uint16_t, void* node, uint32_t, const uint8_t* def)
{
    switch (cmd) {
    // NODESIZE ignores the database, which is null during sizing.
    case T5DDK_NODESIZE:
        return def ? NodeBytes(def) : 0;
    case T5DDK_BUILD:
        // Zeroed data leaves a bus with area handle 0 until OPEN.
        if (node && def)
            std::memset(node, 0, static_cast<size_t>(NodeBytes(def)));
        return def ? NodeBytes(def) : 0;
    case T5DDK_OPEN:
        T5EVSTRACE("%s", kShmIdentity);
        // Mode 2 only creates, mode 1 only links, and any other mode links first and creates when
        // that fails.
        EachBus(db, node, [&](void* bus, const uint8_t* props) {
            auto* b = static_cast<BusData*>(bus);
            char name[65];
            std::memcpy(name, props, 64);
            name[64] = 0;
            const uint32_t size = GetLe32(props + 64);
            const uint8_t mode = props[68];
            T5ShmArea* a = mode == 2 ? nullptr : T5Shm_Link(name, size);
            if (!a && mode != 1)
                a = T5Shm_Create(name, size);
            // A bus that gets no area is traced and left at handle 0, so exchange skips it while
            // OPEN still returns 0.
            if (!a) {
                T5EVSTRACE("Cannot create or link to shared memory");
                return;
            }
            b->area = T5Hnd_Put(a);
            b->locking = props[69] == 1;
        });
        return 0;
    case T5DDK_CLOSE:
        EachBus(db, node, [&](void* bus, const uint8_t*) {
            auto* b = static_cast<BusData*>(bus);
            if (T5ShmArea* a = AreaOf(b)) {
                // The handle is dropped before the area is closed.
                T5Hnd_Drop(b->area);
                T5Shm_Close(a);
            }
            // Resetting to 0 makes a second CLOSE do nothing.
            b->area = 0;
        });
        return 0;
    case T5DDK_EXCHANGE:
        EachBus(db, node, [&](void* bus, const uint8_t*) {
            auto* b = static_cast<BusData*>(bus);
            T5ShmArea* a = AreaOf(b);
            if (!a)
                return;
            // The exchange runs even when locking is configured but the lock was not taken.
            const bool locked = b->locking && T5Shm_Lock(a);
            ExchangeBus(db, bus, a);
            if (locked)
                T5Shm_Unlock(a);
        });
        return 0;
    case T5DDK_IDENTITY:
        // The caller hands a text buffer of at least 64 bytes in the definition argument.
        if (def)
            std::snprintf(reinterpret_cast<char*>(const_cast<uint8_t*>(def)), 64, "%s", kShmIdentity);
        return 0;
    default:
        return 0;
    }
}

// --- the I/O-board layer: no board in this system ------------------------------------------------------

uint32_t T5Ios_GetMemorySizing(const uint8_t*) { return 0; }
int T5Ios_Open(T5VmDb*, const uint8_t*) { return 0; }
int T5Ios_CanHotRestart(T5VmDb*, const uint8_t*) { return 0; }
int T5Ios_HotRestart(T5VmDb*, const uint8_t*) { return 0; }
int T5Ios_Exchange(T5VmDb*) { return 0; }
void T5Ios_Close(T5VmDb*) {}

// --- utilities for drivers ---------------------------------------------------------------------------

namespace {

// Set by T5DDK_SetWorkFolder and used by T5DDK_GetWorkFile, which adds no separator.
char g_workFolder[255] = "";
// A plain flag: Take succeeds only when it is clear, and Release only when it is set.
bool g_mutexBusy = false;
// The highest level that T5DDK_LogTrace emits.
int g_traceLevel = 0;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Null parts count as empty, and no separator is inserted, so the folder needs a trailing '/'.
std::string Joined(const char* folder, const char* name, const char* extension)
{
    std::string path = folder ? folder : "";
    path += name ? name : "";
    path += extension ? extension : "";
    return path;
}

}  // namespace

void T5DDK_FormatFolder(char* folder, uint32_t capacity)
{
    if (!folder || !capacity)
        return;
    // Backslashes become slashes, and trailing slashes collapse to exactly one; example:
    // "C:\data\\" gives "C:/data/". The result is cut to capacity.
    std::string f(folder, strnlen(folder, capacity));
    std::replace(f.begin(), f.end(), '\\', '/');
    while (!f.empty() && f.back() == '/')
        f.pop_back();
    f += '/';
    std::snprintf(folder, capacity, "%s", f.c_str());
}

void T5DDK_SetWorkFolder(const char* folder) { std::snprintf(g_workFolder, sizeof g_workFolder, "%s", folder ? folder : ""); }
const char* T5DDK_GetWorkFolder() { return g_workFolder; }
int T5DDK_IsFile(const char* folder, const char* name, const char* extension)
{
    return T5File_Exist(Joined(folder, name, extension).c_str()) ? 1 : 0;
}
int T5DDK_GetWorkFile(const char* name, const char* extension) { return T5DDK_IsFile(g_workFolder, name, extension); }

uint32_t T5DDK_GetPrivateProfileString(const char* section, const char* key, const char* fallback, char* buffer,
                                       uint32_t size, const char* file)
{
    char value[256] = "";
    // A null file or a missing key uses the fallback. The return value is the length written to
    // buffer.
    if (!file || !T5Param_Get(nullptr, T5File_HostPath(file).c_str(), section, key, value, sizeof value))
        std::snprintf(value, sizeof value, "%s", fallback ? fallback : "");
    if (!buffer || !size)
        return 0;
    std::snprintf(buffer, size, "%s", value);
    return static_cast<uint32_t>(std::strlen(buffer));
}

int T5DDK_GetPrivateProfileFlag(const char* section, const char* key, int fallback, const char* file)
{
    char v[256];
    if (!T5DDK_GetPrivateProfileString(section, key, "", v, sizeof v, file))
        return fallback;
    // "1" or a leading TRUE or ON, ignoring case, gives 1. Anything else, including "0", returns
    // the fallback.
    return v[0] == '1' || strncasecmp(v, "TRUE", 4) == 0 || strncasecmp(v, "ON", 2) == 0 ? 1 : fallback;
}

int32_t T5DDK_GetPrivateProfileInt(const char* section, const char* key, int32_t fallback, const char* file)
{
    char v[256];
    if (!T5DDK_GetPrivateProfileString(section, key, "", v, sizeof v, file))
        return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // A value with no leading number returns the fallback.
    return end == v ? fallback : static_cast<int32_t>(n);
}

void T5DDK_MacToString(const uint8_t* mac, char* out)
{
    // Writes six two-digit uppercase hex pairs separated by ':'; 17 characters plus the terminator
    // fill the 18 bytes.
    std::snprintf(out, 18, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int T5DDK_StringToMac(const char* text, uint8_t* mac)
{
    // Needs exactly 17 characters: six hex pairs separated by ':' or '-'. On failure mac is left
    // untouched.
    if (!text || strnlen(text, 18) != 17)
        return 0;
    uint8_t out[6];
    for (int k = 0; k < 6; ++k) {
        const int hi = HexDigit(text[3 * k]), lo = HexDigit(text[3 * k + 1]);
        if (hi < 0 || lo < 0 || (k < 5 && text[3 * k + 2] != ':' && text[3 * k + 2] != '-'))
            return 0;
        out[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(mac, out, 6);
    return 1;
}

int T5DDK_GetDeviceName(char* name, uint32_t size)
{
    if (name && size)
        name[0] = 0;
    // Always -1, with the name emptied when a buffer is given.
    return -1;
}

int T5DDK_CreateMutex() { return g_mutexBusy = false, 1; }
void T5DDK_DeleteMutex() { g_mutexBusy = false; }
int T5DDK_TakeMutex() { return g_mutexBusy ? 0 : (g_mutexBusy = true, 1); }
int T5DDK_ReleaseMutex() { return g_mutexBusy ? (g_mutexBusy = false, 1) : 0; }

void T5DDK_StrLower(char* t)
{
    for (; t && *t; ++t)
        *t = static_cast<char>(std::tolower(static_cast<unsigned char>(*t)));
}
void T5DDK_StrUpper(char* t)
{
    for (; t && *t; ++t)
        *t = static_cast<char>(std::toupper(static_cast<unsigned char>(*t)));
}
int T5DDK_StrcmpNoCase(const char* a, const char* b)
{
    // Two nulls compare equal (1), and one null gives 0.
    if (!a || !b)
        return !a && !b;
    return strcasecmp(a, b) == 0;
}
int T5DDK_StrStr(const char* text, const char* part, int caseSensitive)
{
    // Texts of 256 characters or more are refused.
    if (!text || !part || strnlen(text, 256) >= 256 || strnlen(part, 256) >= 256)
        return 0;
    std::string t(text), p(part);
    if (!caseSensitive) {
        T5DDK_StrLower(t.data());
        T5DDK_StrLower(p.data());
    }
    return t.find(p) != std::string::npos;
}

namespace {
__attribute__((format(printf, 1, 0))) void TraceV(const char* format, va_list ap)
{
    // The formatted text is cut to 512 characters.
    char text[513];
    std::vsnprintf(text, sizeof text, format, ap);
    T5EVSTRACE("%s", text);
}
}  // namespace

void T5DDK_SetTraceLevel(int level) { g_traceLevel = level; }
int T5DDK_GetTraceLevel() { return g_traceLevel; }
void T5DDK_LogTrace(int level, const char* format, ...)
{
    // Emitted only when level is at or below the current trace level.
    if (g_traceLevel < level)
        return;
    va_list ap;
    va_start(ap, format);
    TraceV(format, ap);
    va_end(ap);
}
void T5DDK_Trace(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    TraceV(format, ap);
    va_end(ap);
}
