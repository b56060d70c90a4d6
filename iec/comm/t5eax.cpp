// Links to other runtimes' event servers: each link is a client of a remote event server that
// subscribes to its broadcast change events and writes them into the application's bound
// variables. Everything the remote side sends is bounded by the receive buffer and by the
// event that carries it.
#include <cstring>

#include "core/util.h"
#include "iec/comm/t5ea.h"
#include "iec/comm/t5evs.h"
#include "iec/comm/t5socket.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcnv.h"
#include "iec/vm/t5vmmap.h"

namespace {

constexpr uint32_t DEF_HEAD = 10;  // size, port, flags, first variable, count
constexpr uint32_t MAX_LINKS = 0xFFFF;
constexpr uint8_t KIND_CT = 0x80;  // a complex-type offset follows the variable record
// Event id byte of broadcast change events, the only change events a link applies.
constexpr uint8_t CHANGE_BROADCAST = 255;
constexpr uint8_t SYSTEM_EA_CLOSED = 9;
// Room for the host name copied from a definition, including its terminating zero.
constexpr uint32_t ADDRESS_MAX = 64;

// Subscription the link announces: system and change events with status, queue tag 0, frames
// of up to 1024 bytes.
constexpr uint8_t ACK[T5EAX_ACK] = {'T', '5', 0x00, 0x0A, T5EVS_CODE, 0x45, 0, 0, 0, 0, 0, 0, 0x04, 0x00};

T5EaxLink* Links(T5VmDb* db) { return T5_Seg<T5EaxLink>(db, T5SEG_EAXLINKS); }
uint32_t NbLinks(T5VmDb* db) { return db->table[T5SEG_EAXLINKS].used; }
T5EaxVar* VarAt(T5VmDb* db, uint32_t offset) { return static_cast<T5EaxVar*>(T5_DbPtr(db, offset)); }

// Value bytes of a change record's type code; 0 for one the links do not decode.
uint32_t ValueSize(uint8_t type)
{
    switch (type & 0x7F) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_TIME: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 0;
    }
}

// Walks the definition chain; calls f(offset in the code, record size) per definition.
template <class F>
uint32_t ForEachDefinition(const T5Code* code, F f)
{
    // Definitions follow one another, each starting with its own u16 size; the walk stops at
    // MAX_LINKS, at a head that does not fit, or at a size below the head or reaching past the
    // code, and returns how many it visited.
    const uint8_t* links = nullptr;
    if (!code || !T5VMCode_GetEAX(code, &links, nullptr))
        return 0;
    uint64_t off = static_cast<uint64_t>(links - code->data);
    uint32_t n = 0;
    while (n < MAX_LINKS && T5VMCode_At(code, off, DEF_HEAD)) {
        const uint16_t size = T5VMCode_U16(code, off);
        // A size below DEF_HEAD would not advance the walk, so it ends it.
        if (size < DEF_HEAD || !T5VMCode_At(code, off, size))
            break;
        f(static_cast<uint32_t>(off), size);
        ++n;
        off += size;
    }
    return n;
}

// Walks the bound-variable list; calls f(type, kind, index, remote, complex-type offset).
template <class F>
uint32_t ForEachVariable(const T5Code* code, F f)
{
    const uint8_t* vars = nullptr;
    if (!code || !T5VMCode_GetEAX(code, nullptr, &vars))
        return 0;
    uint64_t off = static_cast<uint64_t>(vars - code->data);
    uint32_t n = 0;
    // Records: u8 type, u8 kind (KIND_CT bit), u16 index, u16 remote number, then a u32 offset
    // when KIND_CT is set; a type byte 0 ends the list.
    while (n < 0xFFFF && T5VMCode_At(code, off, 6)) {
        const uint8_t* r = code->data + off;
        if (r[0] == 0)
            break;
        uint32_t ct = 0;
        if (r[1] & KIND_CT) {
            if (!T5VMCode_At(code, off + 6, 4))
                break;
            ct = T5VMCode_U32(code, off + 6);
        }
        f(r[0], static_cast<uint8_t>(r[1] & ~KIND_CT), T5VMCode_U16(code, off + 2), T5VMCode_U16(code, off + 4), ct);
        ++n;
        off += (r[1] & KIND_CT) ? 10 : 6;
    }
    return n;
}

// Accepts 22, 38, ..., 118, the seven status-bit kinds; e.g. kind 22 is bit 0 and 118 is bit 6.
bool StatusBitKind(uint8_t kind) { return kind >= 22 && kind <= 118 && (kind - 6) % 16 == 0; }

int Partner(T5VmDb* db, uint32_t i)
{
    // Build keeps NEXT or PREV in defFlags only when the partner's variable block fits, so they
    // name an existing neighbour.
    const T5EaxLink& l = Links(db)[i];
    if (l.defFlags & T5EAXD_NEXT)
        return static_cast<int>(i + 1);
    if (l.defFlags & T5EAXD_PREV)
        return static_cast<int>(i) - 1;
    return -1;
}

uint8_t OneStatus(const T5EaxLink& l)
{
    // Maps the link state to a code; RECEIVING and ACKING give 0 once values came from a running
    // remote application (flag 0x01), else 4.
    switch (l.state) {
    case T5EAX_CLOSED: return 2;
    case T5EAX_CONNECTING: return 1;
    case T5EAX_REOPEN: return 3;
    default: return (l.flags & 0x01) ? 0 : 4;
    }
}

// The pair's first link, then its second (or -1).
void Pair(T5VmDb* db, uint32_t i, int* first, int* second)
{
    // Orders a pair by position: link 5 with PREV gives first 4, second 5; link 4 with NEXT gives
    // the same; no partner gives first i, second -1.
    const int p = Partner(db, i);
    *first = p >= 0 && p < static_cast<int>(i) ? p : static_cast<int>(i);
    *second = p < 0 ? -1 : (p < static_cast<int>(i) ? static_cast<int>(i) : p);
}

uint8_t PairStatus(T5VmDb* db, uint32_t i)
{
    int a, b;
    Pair(db, i, &a, &b);
    uint8_t s = OneStatus(Links(db)[a]);
    if (b >= 0)
        s = static_cast<uint8_t>(s | OneStatus(Links(db)[b]) << 4);
    return s;
}

uint32_t AppStatus(T5VmDb* db, uint32_t i)
{
    int a, b;
    Pair(db, i, &a, &b);
    // Bit 0 is set when the first link's code is not 0, bit 1 when the second's is not, so 0 means
    // every link of the pair receives from a running remote.
    uint32_t s = OneStatus(Links(db)[a]) != 0 ? 1 : 0;
    if (b >= 0 && OneStatus(Links(db)[b]) != 0)
        s |= 2;
    return s;
}

// lockFlag 0 means no lock byte; a bit set under lockMask keeps the variable from being written by
// the link.
bool Locked(T5VmDb* db, const T5EaxVar& v) { return v.lockFlag && (T5_DbBytes(db)[v.lockFlag] & v.lockMask); }

bool IsInteger(uint8_t type)
{
    switch (type & 0x7F) {
    case T5C_SINT: case T5C_USINT: case T5C_INT: case T5C_UINT: case T5C_DINT: case T5C_UDINT:
    case T5C_LINT: case T5C_ULINT: return true;
    default: return false;
    }
}

void PutUdint(T5VmDb* db, const T5EaxVar& v, uint32_t value)
{
    // The VM's conversion turns the UDINT into the variable's own type.
    T5VMCnv_ConvBin(T5_DbPtr(db, v.data), &value, v.type & 0x7F, T5C_UDINT);
}

void WriteAppStatus(T5VmDb* db, uint32_t i)
{
    const T5EaxLink& l = Links(db)[i];
    const uint32_t s = AppStatus(db, i);
    for (uint32_t k = 0; k < l.nbVar; ++k) {
        const T5EaxVar& v = VarAt(db, l.vars)[k];
        if (v.kind == T5EAXK_APPSTATUS && v.data && !Locked(db, v))
            PutUdint(db, v, s);
    }
}

void DispatchOne(T5VmDb* db, uint32_t i, uint8_t status)
{
    const T5EaxLink& l = Links(db)[i];
    for (uint32_t k = 0; k < l.nbVar; ++k) {
        const T5EaxVar& v = VarAt(db, l.vars)[k];
        // Only the leading variables with remote number 0 are visited; the first non-zero one ends
        // the scan.
        if (v.remote != 0)
            break;
        if (!v.data || Locked(db, v))
            continue;
        const uint8_t type = v.type & 0x7F;
        uint8_t* p = T5_DbBytes(db) + v.data;
        if (v.kind == T5EAXK_STATUS) {
            // BOOL status variables show whether the pair byte is non-zero; integer ones of up to
            // 32 bits take the byte itself.
            if (type == T5C_BOOL)
                *p = status != 0;
            else if (IsInteger(type) && type != T5C_LINT && type != T5C_ULINT)
                PutUdint(db, v, status);
        } else if (StatusBitKind(v.kind)) {
            // Worked: kind 38 gives (38 - 6) / 16 - 1 = 1, bit 1.
            const unsigned bit = (v.kind - 6) / 16 - 1;
            if (type == T5C_BOOL) {
                *p = status != 0;
            } else if (IsInteger(type)) {
                uint32_t width = 0;
                T5Tools_TypeClass(type, nullptr, nullptr, &width);
                uint64_t x = 0;
                if (width == 1) {
                    x = p[0];
                } else if (width == 2) {
                    x = T5_Rd16(p);
                } else if (width == 4) {
                    x = T5_Rd32(p);
                } else {
                    std::memcpy(&x, p, 8);
                }
                // A non-zero pair byte sets the bit, zero clears it; the other bits of the
                // variable are kept.
                x = status ? x | uint64_t{1} << bit : x & ~(uint64_t{1} << bit);
                if (width == 1)
                    p[0] = static_cast<uint8_t>(x);
                else if (width == 2)
                    T5_Wr16(p, static_cast<uint16_t>(x));
                else if (width == 4)
                    T5_Wr32(p, static_cast<uint32_t>(x));
                else
                    std::memcpy(p, &x, 8);
            }
        }
    }
}

// Both links of a pair show the pair's byte.
void Dispatch(T5VmDb* db, uint32_t i)
{
    const uint8_t status = PairStatus(db, i);
    DispatchOne(db, i, status);
    const int p = Partner(db, i);
    if (p >= 0)
        DispatchOne(db, static_cast<uint32_t>(p), status);
}

void Written(T5VmDb* db, uint32_t i)
{
    // Any change of a link's state refreshes the application-status variables of both links of the
    // pair, then the status variables through Dispatch.
    WriteAppStatus(db, i);
    const int p = Partner(db, i);
    if (p >= 0)
        WriteAppStatus(db, static_cast<uint32_t>(p));
    Dispatch(db, i);
}

void OnError(T5VmDb* db, uint32_t i)
{
    T5EaxLink& l = Links(db)[i];
    // waitStart 0 restarts the wait, so Activate reopens this link only after T5EAX_WAIT_MS.
    if (l.socket != -1)
        T5Socket_CloseSocket(l.socket);
    l.socket = -1;
    l.flags &= ~0x01;
    l.state = T5EAX_CLOSED;
    l.waitStart = 0;
    Written(db, i);
}

void OpenPort(T5VmDb* db, uint32_t i)
{
    T5EaxLink& l = Links(db)[i];
    l.expected = l.received = 0;
    l.waitStart = 0;
    if (l.socket != -1)
        T5Socket_CloseSocket(l.socket);
    l.socket = -1;
    l.state = T5EAX_CLOSED;
    const T5Code* code = T5VMCode_OfDb(db);
    const uint8_t* def = code ? T5VMCode_At(code, l.definition, DEF_HEAD) : nullptr;
    // Without variables or a readable definition the link stays CLOSED and writes no status.
    if (l.nbVar == 0 || !def)
        return;
    const uint16_t size = T5VMCode_U16(code, l.definition);
    char address[ADDRESS_MAX] = {};
    // The host name follows the head; at most 63 bytes are copied so the zeroed array stays
    // terminated, e.g. a 20-byte definition gives 10 bytes.
    const uint32_t room = size - DEF_HEAD < ADDRESS_MAX - 1 ? size - DEF_HEAD : ADDRESS_MAX - 1;
    std::memcpy(address, def + DEF_HEAD, room);
    int pending = 0;
    T5SocketHandle s = -1;
    // The port is the definition's second u16; a failed call leaves the link CLOSED with no
    // socket.
    if (T5Socket_CreateConnectedSocket(address, T5VMCode_U16(code, l.definition + 2ull), &s, &pending) == 0) {
        l.socket = s;
        if (pending) {
            l.state = T5EAX_CONNECTING;
        } else {
            l.state = T5EAX_RECEIVING;
            l.flags = 0;
        }
    }
    Written(db, i);
}

void Drain(T5EaxLink& l, int* fail)
{
    uint8_t scratch[T5EAX_FRAME];
    // Reads and discards up to one frame's worth of whatever waits on the socket.
    T5Socket_Receive(l.socket, sizeof scratch, scratch, fail);
}

struct Change {
    uint16_t number;
    uint8_t type;
    uint8_t value[8];  // host order
    bool status;
    uint32_t bitsLow, bitsHigh;
};

// A broadcast change record; false when its fields do not lie within the event's data or its
// type is one the links do not decode.
bool DecodeChange(const uint8_t* d, uint32_t n, Change* c)
{
    // A record needs 5 head bytes, the value and, when its index is 0, a 4-byte offset; e.g. a
    // DINT with index 0 needs 13 bytes, and 21 or more carry status bits.
    if (n < 5)
        return false;
    c->number = GetBe16(d);
    c->type = d[2];
    const uint16_t index = GetBe16(d + 3);
    const uint32_t w = ValueSize(c->type);
    const uint32_t need = 5 + w + (index == 0 ? 4 : 0);
    if (w == 0 || n < need)
        return false;
    uint64_t x = 0;
    // The value comes big-endian and is stored in host order for the conversion.
    for (uint32_t k = 0; k < w; ++k)
        x = x << 8 | d[5 + k];
    switch (w) {
    case 1: c->value[0] = static_cast<uint8_t>(x); break;
    case 2: { const uint16_t v = static_cast<uint16_t>(x); std::memcpy(c->value, &v, 2); break; }
    case 4: { const uint32_t v = static_cast<uint32_t>(x); std::memcpy(c->value, &v, 4); break; }
    default: std::memcpy(c->value, &x, 8); break;
    }
    c->status = n >= need + 8;
    if (c->status) {
        c->bitsLow = GetBe32(d + need);
        c->bitsHigh = GetBe32(d + need + 4);
    }
    return true;
}

void ApplyChange(T5VmDb* db, uint32_t i, const Change& c, uint32_t date, uint32_t time)
{
    const T5EaxLink& l = Links(db)[i];
    T5EaxVar* vars = VarAt(db, l.vars);
    T5EaxVar* partner = l.partnerVars ? VarAt(db, l.partnerVars) : nullptr;
    // The scan ends at the first variable whose remote number exceeds the record's, so only the
    // part of the list up to that number is searched.
    for (uint32_t k = 0; k < l.nbVar && vars[k].remote <= c.number; ++k) {
        T5EaxVar& v = vars[k];
        if (v.remote != c.number || !v.data || v.kind == T5EAXK_STATUS || StatusBitKind(v.kind))
            continue;
        // With a partner and stamps in use, the partner's variable at the same position decides: a
        // record older than what the partner stored is ignored, otherwise its stamps are kept for
        // the partner's own comparison.
        if (partner && !(l.defFlags & T5EAXD_NOSTAMP)) {
            const T5EaxVar& p = partner[k];
            if (p.date > date || (p.date == date && p.time > time))
                continue;
            v.date = date;
            v.time = time;
        }
        // Stamps are recorded before the lock check, so a locked variable still claims the
        // record's time.
        if (Locked(db, v))
            continue;
        switch (v.kind) {
        case T5EAXK_VALUE:
            T5VMCnv_ConvBin(T5_DbPtr(db, v.data), c.value, v.type & 0x7F, c.type & 0x7F);
            // Status bits travel only when the record carried them and the variable has a status
            // block; the block takes the event's stamps.
            if (c.status && v.vsi) {
                auto* s = static_cast<T5MapVsi*>(T5_DbPtr(db, v.vsi));
                s->bitsLow = c.bitsLow;
                s->bitsHigh = c.bitsHigh;
                s->date = date;
                s->time = time;
            }
            break;
        case T5EAXK_APPSTATUS: PutUdint(db, v, AppStatus(db, i)); break;
        case T5EAXK_TIME: PutUdint(db, v, time); break;
        case T5EAXK_DATE: PutUdint(db, v, date); break;
        default: break;
        }
    }
}

}  // namespace

uint32_t T5EAX_GetNbCnx(const T5Code* code)
{
    return ForEachDefinition(code, [](uint32_t, uint16_t) {});
}

uint32_t T5EAX_GetNbVar(const T5Code* code)
{
    return ForEachVariable(code, [](uint8_t, uint8_t, uint16_t, uint16_t, uint32_t) {});
}

int T5EAX_Build(const T5Code* code, T5VmDb* db)
{
    T5DbTable& lt = db->table[T5SEG_EAXLINKS];
    T5DbTable& vt = db->table[T5SEG_EAXVARS];
    // Every slot counts as used even when the code defines fewer; the extra ones keep nbVar 0 and
    // never open.
    lt.used = lt.capacity;
    vt.used = vt.capacity;
    T5EaxVar* vars = T5_Seg<T5EaxVar>(db, T5SEG_EAXVARS);
    // Records a changed code no longer defines bind nothing and never connect.
    for (uint32_t k = 0; k < vt.capacity; ++k)
        vars[k] = {};
    for (uint32_t k = 0; k < lt.capacity; ++k) {
        T5EaxLink& l = Links(db)[k];
        std::memset(static_cast<void*>(&l), 0, sizeof l);
        l.socket = -1;
    }
    uint32_t nv = 0;
    ForEachVariable(code, [&](uint8_t type, uint8_t kind, uint16_t index, uint16_t remote, uint32_t ct) {
        if (nv >= vt.capacity)
            return;
        T5EaxVar& v = vars[nv++];
        v = {};
        v.remote = remote;
        v.kind = kind;
        v.index = index;
        v.type = type;
        v.ctOffset = ct;
        // A complex-type offset names the variable on its own, so index is cleared.
        if (ct)
            v.index = 0;
    });
    uint32_t n = 0;
    ForEachDefinition(code, [&](uint32_t off, uint16_t) {
        if (n >= lt.capacity)
            return;
        T5EaxLink& l = Links(db)[n];
        l.definition = off;
        l.state = T5EAX_CLOSED;
        std::memcpy(l.ack, ACK, sizeof ACK);
        const uint16_t flags = T5VMCode_U16(code, off + 4ull);
        const uint32_t first = T5VMCode_U16(code, off + 6ull), count = T5VMCode_U16(code, off + 8ull);
        // A definition naming variables the list does not hold binds none.
        if (count && first + count <= vt.capacity) {
            l.vars = T5_DbOffset(db, vars + first);
            l.nbVar = static_cast<uint16_t>(count);
        }
        // Only NOSTAMP is kept from the definition; a partner bit is added below only when the
        // partner's block fits.
        l.defFlags = flags & T5EAXD_NOSTAMP;
        // A NEXT partner's block follows this one, e.g. first 10, count 5 puts it at 15 to 19 and
        // needs 20 slots; a PREV partner's block precedes it.
        if (l.nbVar && (flags & T5EAXD_NEXT) && n + 1 < lt.capacity && first + 2ull * count <= vt.capacity) {
            l.partnerVars = T5_DbOffset(db, vars + first + count);
            l.defFlags |= T5EAXD_NEXT;
        } else if (l.nbVar && (flags & T5EAXD_PREV) && n > 0 && first >= count) {
            l.partnerVars = T5_DbOffset(db, vars + first - count);
            l.defFlags |= T5EAXD_PREV;
        }
        l.version = T5VMVode_GetEATableVers(code, n + 1);
        ++n;
    });
    return 0;
}

int T5EAX_CanBuildHOT(const T5Code* code, T5VmDb* db)
{
    // 1 when the new code needs more links or variables than the segments hold, so a hot build
    // would not fit.
    return T5EAX_GetNbCnx(code) > db->table[T5SEG_EAXLINKS].capacity ||
                   T5EAX_GetNbVar(code) > db->table[T5SEG_EAXVARS].capacity
               ? 1
               : 0;
}

int T5EAX_BuildHOT(const T5Code* code, T5VmDb* db)
{
    if (T5EAX_CanBuildHOT(code, db))
        return 1;
    return T5EAX_Build(code, db);
}

int T5EAX_Link(T5VmDb* db)
{
    const T5DbTable& vt = db->table[T5SEG_EAXVARS];
    T5EaxVar* vars = T5_Seg<T5EaxVar>(db, T5SEG_EAXVARS);
    const T5DbTable& lf = db->table[T5SEG_LOCKFLAGS];
    for (uint32_t k = 0; k < vt.used; ++k) {
        T5EaxVar& v = vars[k];
        // Offsets are resolved anew each time; a variable whose type has no class or whose place
        // does not fit stays unbound with data 0.
        v.data = v.lockFlag = v.vsi = 0;
        v.lockMask = 0;
        const uint8_t base = v.type & 0x7F;
        unsigned seg = 0;
        uint8_t bit = 0;
        uint32_t width = 0;
        if (!T5Tools_TypeClass(base, &seg, &bit, &width))
            continue;
        if (v.index < lf.capacity)
            v.lockFlag = lf.data + v.index;
        if (v.ctOffset) {
            const T5DbTable& ct = db->table[T5SEG_CTSEG];
            if (width && v.ctOffset + uint64_t{width} <= T5_SegBytes(ct))
                v.data = ct.data + v.ctOffset;
        } else if (v.type & T5C_EXTERN) {
            const T5DbTable& xv = db->table[T5SEG_XVPTRS];
            if (v.index && v.index < xv.capacity) {
                const uint32_t off = T5_Seg<uint32_t>(db, T5SEG_XVPTRS)[v.index];
                // A type class of width 0 is checked with 3 bytes.
                if (off && off + uint64_t{width ? width : 3} <= T5VM_GetTotalDBSize(db))
                    v.data = off;
            }
            v.lockMask = T5LOCK_XV;
        } else if (void* p = T5Tools_GetAnyParam(db, base, v.index, nullptr, nullptr)) {
            v.data = T5_DbOffset(db, p);
            // Ordinary variables are locked by the bit their type class gives.
            v.lockMask = bit;
        }
        if (v.data)
            v.vsi = T5_DbOffset(db, T5Map_GetVSIByData(db, T5_DbPtr(db, v.data)));
    }
    return 0;
}

int T5EAX_Open(T5VmDb* db)
{
    for (uint32_t i = 0; i < NbLinks(db); ++i)
        OpenPort(db, i);
    return 0;
}

void T5EAX_Close(T5VmDb* db)
{
    // Sockets are closed and states set to CLOSED; status variables are not written.
    for (uint32_t i = 0; i < NbLinks(db); ++i) {
        T5EaxLink& l = Links(db)[i];
        if (l.socket != -1)
            T5Socket_CloseSocket(l.socket);
        l.socket = -1;
        l.state = T5EAX_CLOSED;
    }
}

void T5EAX_ProcessFrame(T5VmDb* db, uint32_t i, const uint8_t* f, uint32_t length)
{
    // Frame: 4-byte head, code byte at 4, event count at 5, events from byte 6; each event head
    // gives kind, id and data length, and parsing stops at the first event reaching past length.
    if (i >= NbLinks(db) || length < 6 || f[4] != T5EVS_CODE)
        return;
    T5EaxLink& l = Links(db)[i];
    bool values = false, stopped = false;
    uint32_t at = 6;
    for (uint32_t e = 0; e < f[5]; ++e) {
        if (at + T5EVS_EVENT_HEAD > length)
            break;
        const uint8_t* h = f + at;
        const uint32_t n = h[2];
        if (at + T5EVS_EVENT_HEAD + n > length)
            break;
        const uint8_t* d = h + T5EVS_EVENT_HEAD;
        if (h[0] == T5EVS_CHANGE && h[1] == CHANGE_BROADCAST) {
            values = true;
            Change c;
            if (DecodeChange(d, n, &c))
                ApplyChange(db, i, c, GetBe32(h + 4), GetBe32(h + 8));
        } else if (h[0] == T5EVS_SYSTEM && h[1] == SYSTEM_EA_CLOSED) {
            // The remote application closed: the running flag is cleared and application status
            // written at once.
            l.flags &= ~0x01;
            stopped = true;
            WriteAppStatus(db, i);
        }
        at += T5EVS_EVENT_HEAD + n;
    }
    // Status is refreshed when the remote stopped, or when values arrive while the flag was clear.
    if (stopped) {
        Written(db, i);
    } else if (values && !(l.flags & 0x01)) {
        l.flags |= 0x01;
        Written(db, i);
    }
}

uint8_t T5EAX_GetStatus(T5VmDb* db, uint32_t i) { return i < NbLinks(db) ? PairStatus(db, i) : 0; }

int T5EAX_Activate(T5VmDb* db, uint32_t now)
{
    for (uint32_t i = 0; i < NbLinks(db); ++i) {
        T5EaxLink& l = Links(db)[i];
        // waitStart 0 means not started, so a tick of 0 is stored as 1 to keep that meaning.
        if (l.waitStart == 0)
            l.waitStart = now ? now : 1;
        const bool waited = T5_Elapsed(now, l.waitStart) > T5EAX_WAIT_MS;
        int fail = 0;
        switch (l.state) {
        case T5EAX_CLOSED:
            // A closed link with variables reopens once the wait has run out.
            if (waited && l.nbVar)
                OpenPort(db, i);
            break;
        case T5EAX_CONNECTING:
            if (T5Socket_CheckPendingConnect(l.socket, &fail) == 0) {
                l.expected = l.received = 0;
                l.state = T5EAX_RECEIVING;
                Dispatch(db, i);
            } else if (fail || waited) {
                // Unanswered connection attempts back off for minutes: a peer that comes back
                // is met by a fresh attempt instead.
                OnError(db, i);
            }
            break;
        case T5EAX_RECEIVING: {
            // The 4-byte head may arrive over several calls; received counts what is in rx.
            if (l.received < 4) {
                l.received = static_cast<uint16_t>(l.received + T5Socket_Receive(l.socket, 4u - l.received, l.rx + l.received, &fail));
                if (fail) {
                    OnError(db, i);
                    break;
                }
                if (l.received == 4) {
                    // Payload length plus the head, e.g. 0x00 0x40 gives 68 bytes.
                    const uint32_t expected = GetBe16(l.rx + 2) + 4u;
                    // A stream that does not start a frame, or a frame larger than the link
                    // announced, cannot be followed: drop what waits and connect anew.
                    if (l.rx[0] != 'T' || l.rx[1] != '5' || expected > T5EAX_FRAME) {
                        Drain(l, &fail);
                        OnError(db, i);
                        break;
                    }
                    l.expected = static_cast<uint16_t>(expected);
                }
            }
            if (l.received >= 4 && l.received < l.expected) {
                l.received = static_cast<uint16_t>(
                    l.received + T5Socket_Receive(l.socket, l.expected - l.received, l.rx + l.received, &fail));
                if (fail) {
                    OnError(db, i);
                    break;
                }
            }
            // waitStart is cleared after a complete frame, so waited measures the time since the
            // last frame.
            if (l.received >= 4 && l.received == l.expected) {
                T5EAX_ProcessFrame(db, i, l.rx, l.received);
                l.ackSent = 0;
                l.waitStart = 0;
                l.state = T5EAX_ACKING;
            } else if (waited) {
                l.state = T5EAX_REOPEN;
                Dispatch(db, i);
            }
            break;
        }
        case T5EAX_ACKING: {
            // Incoming bytes are drained before the ack; a partial send continues on the next
            // call.
            Drain(l, &fail);
            if (!fail) {
                l.ackSent = static_cast<uint16_t>(
                    l.ackSent + T5Socket_Send(l.socket, T5EAX_ACK - l.ackSent, l.ack + l.ackSent, &fail));
            }
            if (fail) {
                OnError(db, i);
            } else if (l.ackSent >= T5EAX_ACK) {
                l.state = T5EAX_RECEIVING;
                l.expected = l.received = l.ackSent = 0;
                l.waitStart = 0;
            }
            break;
        }
        default:
            // REOPEN and any unknown state close the link and reconnect at once, without waiting.
            OnError(db, i);
            OpenPort(db, i);
            break;
        }
    }
    return 0;
}
