/*
 * Keeps the table of change events in the database segment and, once per cycle, compares each
 * watched variable with the value last sent, handing change records to the event server for the
 * places that are due. Registration first locates the variable (complex-type offset, external
 * pointer or ordinary parameter), then either adds the client to an existing private entry for the
 * same variable or appends a new entry; broadcast entries come from the code's static event
 * records at open. ManageEvents walks the table from its end, so Remove's move of the last entry
 * into a freed slot neither skips nor revisits an entry, and it drops private entries left with no
 * subscriber. Per-place client bytes and the PENDING flag carry a failed or new send over to the
 * next pass.
 */
#include "iec/comm/t5ea.h"

#include <cstring>

#include "core/util.h"
#include "iec/comm/t5evs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmmap.h"

// --- change events ---

namespace {

constexpr uint32_t LONG_STRING = 223;  // from this length on a string's characters go ahead in an event of their own
// Event id byte of records from private entries; records from broadcast entries carry BROADCAST_ID
// instead.
constexpr uint8_t PRIVATE_ID = 2;
constexpr uint8_t BROADCAST_ID = 255;

T5DbTable& Table(T5VmDb* db) { return db->table[T5SEG_CHANGEEVENTS]; }
T5ChangeEvent* Entries(T5VmDb* db) { return T5_Seg<T5ChangeEvent>(db, T5SEG_CHANGEEVENTS); }
// Slots usable by change events: the segment's capacity, clamped to T5EA_MAX so a larger segment
// never lets the table grow past it.
uint32_t Capacity(T5VmDb* db)
{
    const uint32_t c = Table(db).capacity;
    return c < T5EA_MAX ? c : T5EA_MAX;
}

// Drops the high bit, which marks an external variable, and keeps the IEC type code.
uint16_t BaseType(uint16_t type) { return type & 0x7F; }

// Value bytes of a type code, 0 for a code that has no change events.
uint32_t ValueLength(uint16_t type)
{
    switch (BaseType(type)) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: case T5C_STRING: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_TIME: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 0;
    }
}

// Offset 0 stands for no storage and fails; the sum is taken in 64 bits so a large offset cannot
// wrap below the database size.
bool InDb(T5VmDb* db, uint64_t offset, uint64_t bytes) { return offset && offset + bytes <= T5VM_GetTotalDBSize(db); }

// Database offsets of the value and of the variable's start; false when the index or offset
// the client gave does not lie inside its segment with the whole value.
bool Locate(T5VmDb* db, uint16_t type, uint16_t index, uint32_t ctOffset, uint32_t* value, uint32_t* start)
{
    const bool text = BaseType(type) == T5C_STRING;
    const uint32_t width = ValueLength(type);
    // A non-zero ctOffset names a place in the complex-type segment and takes precedence over
    // index; the external and ordinary paths are tried only with ctOffset 0.
    if (ctOffset) {
        const T5DbTable& ct = db->table[T5SEG_CTSEG];
        const uint64_t seg = T5_SegBytes(ct);
        // A STRING first needs 3 bytes, then the byte at the start is added as its character
        // count; e.g. ctOffset 100 in a 104-byte segment passes only when that byte is at most 1
        // (103 + 1 <= 104).
        if (ctOffset + uint64_t{text ? 3u : width} > seg)
            return false;
        if (text && ctOffset + 3ull + T5_Seg(db, T5SEG_CTSEG)[ctOffset] > seg)
            return false;
        *start = ct.data + ctOffset;
        *value = *start + (text ? 1 : 0);
        return true;
    }
    // External variables: index selects an entry of the external-pointer table, index 0 and
    // indices at or past its capacity are refused, and the stored offset must hold the whole value
    // inside the database.
    if (type & T5C_EXTERN) {
        const T5DbTable& xv = db->table[T5SEG_XVPTRS];
        if (index == 0 || index >= xv.capacity)
            return false;
        const uint32_t off = T5_Seg<uint32_t>(db, T5SEG_XVPTRS)[index];
        if (!InDb(db, off, text ? 3 : width) || (text && !InDb(db, off, 3ull + T5_DbBytes(db)[off])))
            return false;
        *start = off;
        *value = off + (text ? 1 : 0);
        return true;
    }
    // Ordinary variables go through the VM's parameter lookup; null means the index does not exist
    // for this type. For a STRING the value offset is always one byte past the start.
    void* p = T5Tools_GetAnyParam(db, type, index, nullptr, nullptr);
    if (!p)
        return false;
    *start = T5_DbOffset(db, p);
    *value = *start + (text ? 1 : 0);
    return true;
}

// Rise and fall of a later subscriber replace the stored ones when they are not larger.
bool NotLarger(uint16_t type, const uint8_t* a, const uint8_t* b)
{
    // A NaN on either side compares false, so a NaN bound never replaces the stored one.
    switch (BaseType(type)) {
    case T5C_REAL: {
        float x, y;
        std::memcpy(&x, a, 4), std::memcpy(&y, b, 4);
        return x <= y;
    }
    case T5C_LREAL: {
        double x, y;
        std::memcpy(&x, a, 8), std::memcpy(&y, b, 8);
        return x <= y;
    }
    case T5C_LINT: {
        int64_t x, y;
        std::memcpy(&x, a, 8), std::memcpy(&y, b, 8);
        return x <= y;
    }
    default: {
        uint64_t x = 0, y = 0;
        const uint32_t w = ValueLength(type);
        std::memcpy(&x, a, w), std::memcpy(&y, b, w);  // little-endian host: the low bytes
        return x <= y;
    }
    }
}

void SetHyster(T5ChangeEvent& e, const void* rise, const void* fall, bool first)
{
    // Both bounds must be given; with either null the entry keeps its bounds and its HYSTER flag
    // as they are.
    if (!rise || !fall)
        return;
    const uint32_t w = e.length;
    // The first subscriber sets both bounds outright; later ones replace each bound separately
    // whenever NotLarger finds theirs not larger, so each bound tracks the smaller request.
    if (first) {
        std::memcpy(e.rise, rise, w);
        std::memcpy(e.fall, fall, w);
        e.flags |= T5EAF_HYSTER;
        return;
    }
    bool replaced = false;
    if (NotLarger(e.type, static_cast<const uint8_t*>(rise), e.rise)) {
        std::memcpy(e.rise, rise, w);
        replaced = true;
    }
    if (NotLarger(e.type, static_cast<const uint8_t*>(fall), e.fall)) {
        std::memcpy(e.fall, fall, w);
        replaced = true;
    }
    if (replaced)
        e.flags |= T5EAF_HYSTER;
}

// Unordered removal: the last entry moves into the freed slot and the old last slot is zeroed, so
// the moved entry's position, and the number its private records carry, changes.
void Remove(T5VmDb* db, uint32_t pos)
{
    T5DbTable& t = Table(db);
    if (pos >= t.used)
        return;
    T5ChangeEvent* e = Entries(db);
    const uint32_t last = t.used - 1u;
    if (pos != last)
        e[pos] = e[last];
    e[last] = {};
    --t.used;
}

bool Same(const T5ChangeEvent& e, uint16_t type, uint16_t index, uint32_t ctOffset)
{
    // Type 0 marks a free slot and never matches, so slots freed by UnregisterAllBroadcastEvents
    // are invisible to lookups.
    return e.type != 0 && e.type == type && e.index == index && e.ctOffset == ctOffset;
}

void Empty(T5VmDb* db)
{
    // Clears every usable slot, not only the used ones, so nothing left past used can surface when
    // the table grows again.
    std::memset(static_cast<void*>(Entries(db)), 0, sizeof(T5ChangeEvent) * Capacity(db));
    Table(db).used = 0;
}

// Numbers in the variable's type, widened.
struct Number {
    // Only the member named by kind is filled; the other two stay 0.
    enum { Signed, Unsigned, Float } kind;
    int64_t s;
    uint64_t u;
    double f;
};

Number Read(uint16_t type, const uint8_t* p)
{
    Number n{Number::Unsigned, 0, 0, 0};
    switch (BaseType(type)) {
    case T5C_SINT: n.kind = Number::Signed, n.s = static_cast<int8_t>(p[0]); break;
    case T5C_INT: { int16_t v; std::memcpy(&v, p, 2); n.kind = Number::Signed, n.s = v; break; }
    case T5C_DINT: { int32_t v; std::memcpy(&v, p, 4); n.kind = Number::Signed, n.s = v; break; }
    case T5C_LINT: { int64_t v; std::memcpy(&v, p, 8); n.kind = Number::Signed, n.s = v; break; }
    case T5C_REAL: { float v; std::memcpy(&v, p, 4); n.kind = Number::Float, n.f = v; break; }
    case T5C_LREAL: { double v; std::memcpy(&v, p, 8); n.kind = Number::Float, n.f = v; break; }
    case T5C_UINT: { uint16_t v; std::memcpy(&v, p, 2); n.u = v; break; }
    case T5C_TIME: case T5C_UDINT: { uint32_t v; std::memcpy(&v, p, 4); n.u = v; break; }
    case T5C_ULINT: std::memcpy(&n.u, p, 8); break;
    // BOOL, USINT and any other one-byte code are read as one unsigned byte.
    default: n.u = p[0]; break;
    }
    return n;
}

// new >= last + rise or new <= last - fall, without overflow.
bool Beyond(uint16_t type, const uint8_t* now, const uint8_t* last, const uint8_t* rise, const uint8_t* fall)
{
    // Any BOOL difference is a change; bounds do not apply.
    if (BaseType(type) == T5C_BOOL)
        return true;
    const Number n = Read(type, now), l = Read(type, last), r = Read(type, rise), f = Read(type, fall);
    switch (n.kind) {
    // Floats are compared directly; e.g. last 10.0, rise 0.5: 10.4 is not reported, 10.5 is.
    case Number::Float: return n.f >= l.f + r.f || n.f <= l.f - f.f;
    case Number::Signed: {
        // Differences of two values of at most 64 bits, taken as unsigned where they are positive.
        if (n.s > l.s)
            return r.s <= 0 || static_cast<uint64_t>(n.s) - static_cast<uint64_t>(l.s) >= static_cast<uint64_t>(r.s);
        if (n.s < l.s)
            return f.s <= 0 || static_cast<uint64_t>(l.s) - static_cast<uint64_t>(n.s) >= static_cast<uint64_t>(f.s);
        // Equal values count as a change only when a bound is zero or negative.
        return r.s <= 0 || f.s <= 0;
    }
    default:
        // Unsigned: the rise test subtracts only when now is not below last, and the fall test
        // requires fall <= last before subtracting, so neither difference wraps; e.g. last 5, now
        // 2, fall 3 is reported since 2 <= 5 - 3.
        if (n.u >= l.u && n.u - l.u >= r.u)
            return true;
        return f.u <= l.u && n.u <= l.u - f.u;
    }
}

// State shared by one pass over the table: the cycle's date and time stamps, each place's wish for
// status bits as the event server reports it, and whether new connections appeared since the last
// pass.
struct Scan {
    T5VmDb* db;
    void* events;
    uint32_t date, time;
    uint8_t vsiWanted[8];
    bool newClients;
};

// The change record; its length.
uint32_t Record(T5VmDb* db, const T5ChangeEvent& e, uint32_t pos, const T5MapVsi* vsi, bool withStatus, uint8_t* out)
{
    const uint8_t* v = T5_DbBytes(db) + e.value;
    const bool broadcast = e.flags & T5EAF_BROADCAST;
    PutBe16(out, broadcast ? static_cast<uint16_t>(e.eventId) : static_cast<uint16_t>(pos + 1));
    out[2] = e.type;
    const uint16_t index = e.ctOffset ? 0 : e.index;
    PutBe16(out + 3, index);
    uint32_t w = 5;
    if (BaseType(e.type) == T5C_STRING) {
        const uint32_t len = v[0];
        // A STRING of LONG_STRING characters or more shows length 0 here; its characters travel in
        // the long-string event SendTo sends just before.
        if (len >= LONG_STRING) {
            out[w++] = 0;
        } else {
            out[w++] = static_cast<uint8_t>(len);
            std::memcpy(out + w, v + 1, len);
            w += len;
        }
    } else {
        switch (e.length) {
        case 1: out[w] = v[0]; break;
        case 2: PutBe16(out + w, T5_Rd16(v)); break;
        case 4: PutBe32(out + w, T5_Rd32(v)); break;
        // Eight-byte values go out high word first.
        default: {
            uint64_t x;
            std::memcpy(&x, v, 8);
            PutBe32(out + w, static_cast<uint32_t>(x >> 32));
            PutBe32(out + w + 4, static_cast<uint32_t>(x));
        }
        }
        w += e.length;
    }
    if (index == 0) {
        PutBe32(out + w, e.ctOffset);
        w += 4;
    }
    if (withStatus && vsi) {
        PutBe32(out + w, vsi->bitsLow);
        PutBe32(out + w + 4, vsi->bitsHigh);
        w += 8;
    }
    return w;
}

void SendTo(const Scan& s, T5ChangeEvent& e, uint32_t pos, uint16_t place, bool changed, bool statusChanged,
            uint32_t date, uint32_t time)
{
    const T5MapVsi* vsi = e.vsi ? reinterpret_cast<const T5MapVsi*>(T5_DbBytes(s.db) + e.vsi) : nullptr;
    // Status bits go along when the entry has a status block and the place wants them, and this is
    // a resend of a pending send, the status itself changed, or this place was waiting for a due
    // send.
    const bool status = vsi && s.vsiWanted[place] && (!changed || statusChanged || e.client[place] == 2);
    // Largest record: 5 head bytes, 222 characters with their length byte, a 4-byte offset and 8
    // status bytes, 240 in all.
    uint8_t record[256];
    const uint32_t n = Record(s.db, e, pos, vsi, status, record);
    const uint8_t id = (e.flags & T5EAF_BROADCAST) ? BROADCAST_ID : PRIVATE_ID;
    int notConnected = 0;
    int rc = 0;
    const uint8_t* v = T5_DbBytes(s.db) + e.value;
    // The change record follows only when the long-string event went out without error.
    if (BaseType(e.type) == T5C_STRING && v[0] >= LONG_STRING)
        rc = T5Evs_EventTo(s.events, T5EVS_LONGSTRING, id, v[0], v + 1, place, &notConnected, date, time);
    if (!rc)
        rc = T5Evs_EventTo(s.events, T5EVS_CHANGE, id, static_cast<uint8_t>(n), record, place, &notConnected, date, time);
    // A place found not connected is unsubscribed here; a failed send marks it due and sets
    // PENDING so the next pass retries it.
    if (notConnected) {
        e.client[place] = 0;
        if (e.subscribers)
            --e.subscribers;
    } else if (rc) {
        e.client[place] = 2;
        e.flags |= T5EAF_PENDING;
    } else {
        e.client[place] = 1;
    }
}

void ManageOne(const Scan& s, T5ChangeEvent& e, uint32_t pos)
{
    const bool broadcast = e.flags & T5EAF_BROADCAST;
    const uint8_t* v = T5_DbBytes(s.db) + e.value;
    bool changed;
    // New connections: broadcast entries subscribe every place not yet subscribed, private entries
    // mark their subscribed places due, and both count as changed so each place gets the current
    // value.
    if (s.newClients) {
        for (uint8_t& c : e.client) {
            if (broadcast && c == 0) {
                c = 2;
                ++e.subscribers;
            } else if (!broadcast && c != 0) {
                c = 2;
            }
        }
        e.flags |= T5EAF_PENDING;
        changed = true;
    } else if (!(e.flags & T5EAF_VALUE)) {
        e.flags |= T5EAF_VALUE;
        changed = true;
    } else if (BaseType(e.type) == T5C_STRING) {
        // A STRING compares its length and the CRC-16 of its characters with the stored pair
        // rather than the text itself.
        changed = v[0] != e.last[2] || T5Tools_Crc16(v + 1, v[0]) != T5_Rd16(e.last);
    } else if (std::memcmp(v, e.last, e.length) == 0) {
        changed = false;
    } else {
        // Without hysteresis any byte difference counts; with it only a step beyond the stored
        // rise or fall does.
        changed = !(e.flags & T5EAF_HYSTER) || Beyond(e.type, v, e.last, e.rise, e.fall);
    }
    bool statusChanged = false;
    uint32_t date = s.date, time = s.time;
    // A change of the status bits forces a send even when the value did not change; the status
    // block's own date, when set, replaces the cycle's stamp.
    if (e.vsi) {
        const auto* vsi = reinterpret_cast<const T5MapVsi*>(T5_DbBytes(s.db) + e.vsi);
        if (vsi->bitsLow != e.lastBits[0] || vsi->bitsHigh != e.lastBits[1]) {
            e.lastBits[0] = vsi->bitsLow;
            e.lastBits[1] = vsi->bitsHigh;
            statusChanged = changed = true;
        }
        if (vsi->date) {
            date = vsi->date;
            time = vsi->time;
        }
    }
    if (changed) {
        if (BaseType(e.type) == T5C_STRING) {
            T5_Wr16(e.last, T5Tools_Crc16(v + 1, v[0]));
            e.last[2] = v[0];
        } else {
            std::memcpy(e.last, v, e.length);
        }
        // PENDING is cleared before sending because SendTo sets it again for any place whose send
        // fails.
        e.flags &= ~T5EAF_PENDING;
        for (uint16_t p = 0; p < 8; ++p)
            if (e.client[p] == 1 || e.client[p] == 2)
                SendTo(s, e, pos, p, true, statusChanged, date, time);
    } else if (e.flags & T5EAF_PENDING) {
        e.flags &= ~T5EAF_PENDING;
        for (uint16_t p = 0; p < 8; ++p)
            if (e.client[p] == 2)
                SendTo(s, e, pos, p, false, statusChanged, date, time);
    }
}

// Private entries, broadcast entries or both.
void ManageEvents(T5VmDb* db, void* events, bool privates, bool broadcasts)
{
    if (!db || !events)
        return;
    Scan s{db, events, T5RtClk_GetCurDateStamp(), T5RtClk_GetCurTimeStamp(), {}, T5Evs_HasNewConections(events) != 0};
    T5Evs_GetCnxVsiPrefs(events, s.vsiWanted);
    T5ChangeEvent* e = Entries(db);
    for (uint32_t pos = Table(db).used; pos-- > 0;) {
        if (e[pos].type == 0)
            continue;
        const bool broadcast = e[pos].flags & T5EAF_BROADCAST;
        // Entries of the kind not asked for are left as they are, flags and client bytes included.
        if (broadcast ? !broadcasts : !privates)
            continue;
        ManageOne(s, e[pos], pos);
        // Private entries lose subscribers when SendTo finds their place not connected; one left
        // with none is removed.
        if (!broadcast && e[pos].subscribers == 0)
            Remove(db, pos);
    }
}

bool BroadcastOn(T5VmDb* db, void* events)
{
    // Tells the event server on every call whether broadcasts are on, then reports it.
    const bool on = !(T5_Status(db)->flags & T5FLAG_NOEVENTS);
    T5Evs_SetBroadcast(events, on);
    return on;
}

}  // namespace

int T5EA_RegisterChangeEvent(T5VmDb* db, uint16_t client, uint16_t type, uint16_t index, int16_t eventId,
                             const void* rise, const void* fall, uint32_t ctOffset)
{
    // Client 0 registers a broadcast entry, 1 to 8 a private one for place client - 1; types
    // without a value length and type code 0 are refused.
    if (!db || client > 8 || ValueLength(type) == 0 || BaseType(type) == 0)
        return 0;
    uint32_t value, start;
    if (!Locate(db, type, index, ctOffset, &value, &start))
        return 0;
    T5DbTable& t = Table(db);
    T5ChangeEvent* e = Entries(db);
    if (client) {
        for (uint32_t pos = 0; pos < t.used; ++pos) {
            T5ChangeEvent& x = e[pos];
            // Broadcast entries are skipped so private and broadcast subscriptions to the same
            // variable stay separate entries.
            if (!Same(x, type, index, ctOffset) || (x.flags & T5EAF_BROADCAST))
                continue;
            // The same client subscribing twice is refused with 0.
            if (x.client[client - 1])
                return 0;
            x.client[client - 1] = 2;
            // Assignment clears VALUE and HYSTER as well: the next pass takes the value as new and
            // sends it to every subscribed place, and SetHyster sets HYSTER again only when it
            // stores bounds.
            x.flags = T5EAF_PENDING;
            SetHyster(x, rise, fall, x.subscribers == 0);
            ++x.subscribers;
            return static_cast<int>(pos + 1);
        }
    }
    // A full table refuses a new entry with 0.
    if (t.used >= Capacity(db))
        return 0;
    const uint32_t pos = t.used++;
    T5ChangeEvent& x = e[pos];
    x = {};
    x.type = static_cast<uint8_t>(type);
    x.index = index;
    x.ctOffset = ctOffset;
    x.length = static_cast<uint8_t>(ValueLength(type));
    x.value = value;
    // The status block is looked up from the variable's start, which differs from value only for a
    // STRING.
    x.vsi = T5_DbOffset(db, T5Map_GetVSIByData(db, T5_DbBytes(db) + start));
    if (client) {
        x.client[client - 1] = 1;
    } else {
        // Broadcast entries mark all 8 places due and keep the code's event id for their records.
        std::memset(x.client, 2, sizeof x.client);
        x.flags = T5EAF_PENDING | T5EAF_BROADCAST;
        x.eventId = eventId;
    }
    SetHyster(x, rise, fall, true);
    ++x.subscribers;
    return static_cast<int>(pos + 1);
}

int T5EA_UnregisterChangeEvent(T5VmDb* db, uint16_t client, uint16_t type, uint16_t index, uint32_t ctOffset)
{
    if (!db || client > 8)
        return 1;
    T5ChangeEvent* e = Entries(db);
    for (uint32_t pos = 0; pos < Table(db).used; ++pos) {
        T5ChangeEvent& x = e[pos];
        if (!Same(x, type, index, ctOffset))
            continue;
        const bool broadcast = x.flags & T5EAF_BROADCAST;
        // With client 0 the first matching entry decides: a broadcast one is removed, a private
        // one ends the call with 1.
        if (client == 0) {
            if (!broadcast)
                return 1;
            Remove(db, pos);
            return 0;
        }
        // A private unsubscription skips broadcast entries and entries this client is not in, and
        // keeps searching.
        if (broadcast || !x.client[client - 1])
            continue;
        x.client[client - 1] = 0;
        if (x.subscribers)
            --x.subscribers;
        if (x.subscribers == 0)
            Remove(db, pos);
        return 0;
    }
    return 1;
}

void T5EA_UnregisterAllBroadcastEvents(T5VmDb* db)
{
    // Frees broadcast entries in place: type 0 makes lookups and scans skip them, but used is not
    // lowered, so their slots stay taken until Empty clears the table.
    T5ChangeEvent* e = Entries(db);
    for (uint32_t pos = 0; pos < Table(db).used; ++pos) {
        if (e[pos].flags & T5EAF_BROADCAST) {
            e[pos].type = 0;
            e[pos].subscribers = 0;
        }
    }
}

int T5EA_RegisterStaticEvents(const T5Code* code, T5VmDb* db)
{
    if (!db)
        return 1;
    // Broadcast entries from an earlier registration are freed first, so the code's records
    // replace them.
    T5EA_UnregisterAllBroadcastEvents(db);
    const uint8_t* p = T5VMCode_StaticEvents(code);
    if (!p)
        return 0;
    int rc = 0;
    uint64_t at = static_cast<uint64_t>(p - code->data);
    // Records: u8 type, u8 flags (0x80: a complex-type offset follows), u16 index, u16 event id,
    // u16 hysteresis size h, h bytes rise, h bytes fall, [u32 offset]; a type byte 0 ends them.
    while (const uint8_t* r = T5VMCode_At(code, at, 1)) {
        if (r[0] == 0)
            break;
        // The 8-byte fixed head must fit in the code, else the walk ends with 1.
        if (!T5VMCode_At(code, at, 8))
            return 1;
        const uint16_t type = r[0];
        const bool ct = r[1] & 0x80;
        const uint16_t index = T5VMCode_U16(code, at + 2);
        const auto id = static_cast<int16_t>(T5VMCode_U16(code, at + 4));
        const uint32_t h = T5VMCode_U16(code, at + 6);
        // Example: h 4 with a complex-type offset gives 8 + 8 + 4 = 20 bytes.
        const uint64_t size = 8ull + 2ull * h + (ct ? 4 : 0);
        if (!T5VMCode_At(code, at, size))
            return 1;
        uint8_t rise[8] = {}, fall[8] = {};
        // A hysteresis size above 8 leaves both bounds zero, and they are still passed since h is
        // not 0.
        if (h && h <= 8) {
            std::memcpy(rise, r + 8, h);
            std::memcpy(fall, r + 8 + h, h);
        }
        const uint32_t offset = ct ? T5VMCode_U32(code, at + 8 + 2ull * h) : 0;
        // A refused record sets the result to 1 but the walk goes on with the next one.
        if (!T5EA_RegisterChangeEvent(db, 0, type, index, id, h ? rise : nullptr, h ? fall : nullptr, offset))
            rc = 1;
        at += size;
    }
    return rc;
}

int T5EA_Open(const T5Code* code, T5VmDb* db, void* events)
{
    if (!db)
        return 1;
    // The whole table is cleared before the code's broadcast entries are registered.
    Empty(db);
    if (events)
        T5Evs_EAOpen(events);
    return T5EA_RegisterStaticEvents(code, db);
}

void T5EA_Close(T5VmDb* db, void* events)
{
    if (events) {
        T5Evs_FlushEAEvents(events);
        // System event 9 is the code the links' receiver in t5eax treats as SYSTEM_EA_CLOSED.
        T5Evs_Event(events, T5EVS_SYSTEM, 9, 0, nullptr);
    }
    if (db)
        Empty(db);
}

void T5EA_ManageChangeEvents(T5VmDb* db, void* events)
{
    if (!db || !events)
        return;
    // Private entries are scanned on every call; broadcast entries only while the status flag does
    // not disable them.
    ManageEvents(db, events, true, BroadcastOn(db, events));
}

void T5EA_ManagePrivateEvents(T5VmDb* db, void* events) { ManageEvents(db, events, true, false); }

void T5EA_ManageBroadcastEvents(T5VmDb* db, void* events)
{
    if (db && events && BroadcastOn(db, events))
        ManageEvents(db, events, false, true);
}

void T5EA_ForceGeneralUpdate(T5VmDb* db)
{
    // Clearing VALUE makes the next pass treat each broadcast entry as a first value and send it
    // to all its subscribed places.
    T5ChangeEvent* e = Entries(db);
    for (uint32_t pos = 0; db && pos < Table(db).used; ++pos)
        if (e[pos].flags & T5EAF_BROADCAST)
            e[pos].flags &= ~T5EAF_VALUE;
}
