// The Modbus block: sizing and building it from the code's section, linking the mappings to
// variables, and the client step that polls each remote server once per cycle.
#include "iec/comm/t5mb.h"

#include <cstring>

#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmmap.h"

namespace {

// Size of the block header; a Modbus segment smaller than this holds no block.
constexpr uint32_t HEAD = sizeof(T5ModbusBlock);
constexpr uint32_t RECORDS = 8;  // u32 reserved size, four unused bytes
// Record kinds in the section; kinds 3 to 6 are mappings, see IsMapping.
constexpr uint16_t K_SERVER = 1, K_REQUEST = 2, K_STATUS = 7;
// Minimum byte sizes per record kind; a shorter record of that kind is skipped.
constexpr uint32_t SERVER_MIN = 14, REQUEST_MIN = 26, STATUS_MIN = 8, MAPPING_MIN = 18;

// The client configuration section and the bytes from its start to the end of the code.
struct Section {
    const uint8_t* p = nullptr;
    uint32_t room = 0;
};

Section SectionOf(const T5Code* code)
{
    Section s;
    if (!code)
        return s;
    s.p = T5VMCode_MBClientConfig(code);
    if (s.p)
        s.room = static_cast<uint32_t>(code->size - (s.p - code->data));
    return s;
}

// Calls f(offset, size, kind) for each record lying wholly inside the section.
template <class F>
void Walk(const Section& s, F f)
{
    if (!s.p)
        return;
    // Each record starts with a u16 size and a u16 kind. Walking stops at the first record shorter
    // than 4 bytes or running past room, e.g. room 40 with records of 20 and 16 bytes at 8 visits
    // only the first, since 28+16 > 40.
    for (uint32_t off = RECORDS; off + 4 <= s.room;) {
        const uint16_t size = GetLe16(s.p + off);
        if (size < 4 || off + size > s.room)
            return;
        f(off, size, GetLe16(s.p + off + 2));
        off += size;
    }
}

bool IsMapping(uint16_t kind) { return kind >= 3 && kind <= 6; }

T5MBServerDef ServerDef(const uint8_t* r, uint16_t size)
{
    // Server fields are u16 values at bytes 4 to 12, with an optional name from byte 14.
    T5MBServerDef d {GetLe16(r + 4), GetLe16(r + 6), GetLe16(r + 8), GetLe16(r + 10), GetLe16(r + 12), nullptr};
    const auto* text = reinterpret_cast<const char*>(r + SERVER_MIN);
    // The name is only used when a terminating zero lies inside the record.
    if (size > SERVER_MIN && std::memchr(text, 0, size - SERVER_MIN))
        d.text = text;
    return d;
}

T5MBRequestDef RequestDef(const uint8_t* r, uint16_t size)
{
    T5MBRequestDef d;
    // Reads eleven u16 values from byte 4 into consecutive fields starting at id, so those fields
    // must stay consecutive uint16_t members.
    uint16_t* f = &d.id;
    for (int i = 0; i < 11; ++i)
        f[i] = GetLe16(r + 4 + 2 * i);
    // The retry delay at byte 26 exists only in records of at least 28 bytes; otherwise it is 0.
    d.retry = size >= REQUEST_MIN + 2 ? GetLe16(r + REQUEST_MIN) : 0;
    return d;
}

// Bytes a request's frame or table needs for its count; 0 for a count beyond what its function
// can carry in one frame.
uint32_t Needed(const T5MBRequestDef& d, bool local)
{
    const uint32_t n = d.count;
    switch (d.function) {
    // For example, 10 coils need (10+7)/8 = 2 bytes; a local server skips the 2000 limit, and a
    // count of 0 gives 0.
    case 1: case 2: return n && (local || n <= 2000) ? (n + 7) / 8 : 0;
    case 3: case 4: return n && (local || n <= 125) ? 2 * n : 0;
    case 5: return 1;
    case 6: return 2;
    case 15: return n && n <= 1968 ? (n + 7) / 8 : 0;
    case 16: return n && n <= 123 ? 2 * n : 0;
    case 101: return 98;  // sixteen 48-bit values from offset 2
    default: return 1;
    }
}

bool Usable(const T5MBRequestDef& d, bool local)
{
    const uint32_t need = Needed(d, local);
    // A request is kept only if its declared data area holds at least what its function needs.
    return need && d.dataSize >= need;
}

struct LocalIds {
    uint16_t id[T5MB_LOCAL_IDS];
    uint32_t n = 0;
    bool Has(uint16_t v) const
    {
        for (uint32_t i = 0; i < n; ++i)
            if (id[i] == v)
                return true;
        return false;
    }
};

// Every local server's id, whatever the order of the records.
LocalIds Locals(const Section& s)
{
    LocalIds ids;
    // Every unused entry reads 0xFFFF.
    std::memset(ids.id, 0xFF, sizeof ids.id);
    Walk(s, [&](uint32_t off, uint16_t size, uint16_t kind) {
        if (kind != K_SERVER || size < SERVER_MIN)
            return;
        const T5MBServerDef d = ServerDef(s.p + off, size);
        // Local servers beyond T5MB_LOCAL_IDS are not recorded as local.
        if ((d.flags & T5MBF_LOCAL) && ids.n < T5MB_LOCAL_IDS)
            ids.id[ids.n++] = d.id;
    });
    return ids;
}

// Bytes the Modbus segment needs for this section. Every server record counts, each request counts
// with its data area, and any other record counts 28 bytes.
uint32_t Sizing(const Section& s)
{
    if (!s.p || s.room < RECORDS)
        return HEAD;
    const LocalIds locals = Locals(s);
    uint64_t n = HEAD;
    Walk(s, [&](uint32_t off, uint16_t size, uint16_t kind) {
        if (kind == K_SERVER) {
            n += sizeof(T5ModbusServer);
        } else if (kind == K_REQUEST && size >= REQUEST_MIN) {
            const T5MBRequestDef d = RequestDef(s.p + off, size);
            n += sizeof(T5ModbusRequest) + T5MB_DataSize(d, locals.Has(d.server));
        } else {
            n += 28;
        }
    });
    // Rounded up to a multiple of 8, e.g. 203 becomes 208.
    n = (n + 7) & ~uint64_t{7};
    const uint32_t reserved = GetLe32(s.p);
    // The reserved size in the section's first u32 acts as a minimum.
    if (n < reserved)
        n = reserved;
    // Anything over the database limit is reported as one byte past it, so callers see it as too
    // big.
    return n > T5DB_MAX_SIZE ? T5DB_MAX_SIZE + 1 : static_cast<uint32_t>(n);
}

template <class T>
T* At(T5VmDb* db, uint32_t offset)
{
    // Block fields hold database offsets; this turns one into a typed pointer.
    return static_cast<T*>(T5_DbPtr(db, offset));
}

// The first server with that id, its number in *index.
T5ModbusServer* ServerById(T5VmDb* db, T5ModbusBlock* b, uint16_t id, uint16_t* index)
{
    for (uint16_t i = 0; i < b->nServers; ++i) {
        T5ModbusServer* s = At<T5ModbusServer>(db, b->servers) + i;
        if (static_cast<uint16_t>(s->id) == id) {
            if (index)
                *index = i;
            return s;
        }
    }
    return nullptr;
}

// Lays out the block as header, servers, status items, requests, mappings and data areas, in that
// order, with offsets relative to the database. Returns 1 when the segment is too small for the
// section's content, 0 otherwise.
int BuildEx(const Section& sec, T5VmDb* db)
{
    const T5DbTable& t = db->table[T5SEG_MODBUS];
    const uint32_t bytes = T5_SegBytes(t);
    // A segment too small for the header is only a failure when there is a section to build.
    if (bytes < HEAD)
        return sec.p ? 1 : 0;
    uint8_t* base = T5_Seg(db, T5SEG_MODBUS);
    // Zeroing first makes every count start at 0 and leaves unlinked offsets at 0.
    std::memset(base, 0, bytes);
    auto* b = reinterpret_cast<T5ModbusBlock*>(base);
    b->size = bytes;
    if (!sec.p)
        return 0;
    const LocalIds locals = Locals(sec);

    // Counting first, so that each kind of record lies in one array.
    uint32_t nServers = 0, nStatus = 0, nRequests = 0, nMappings = 0, data = 0;
    auto serverExists = [&](uint16_t id) {
        bool found = false;
        Walk(sec, [&](uint32_t off, uint16_t size, uint16_t kind) {
            // Each call walks the whole section again.
            found = found || (kind == K_SERVER && size >= SERVER_MIN && ServerDef(sec.p + off, size).id == id);
        });
        return found;
    };
    auto requestOk = [&](uint32_t off, uint16_t size) {
        const T5MBRequestDef d = RequestDef(sec.p + off, size);
        return serverExists(d.server) && Usable(d, locals.Has(d.server));
    };
    Walk(sec, [&](uint32_t off, uint16_t size, uint16_t kind) {
        if (kind == K_SERVER && size >= SERVER_MIN) {
            ++nServers;
        } else if (kind == K_REQUEST && size >= REQUEST_MIN && requestOk(off, size)) {
            ++nRequests;
            const T5MBRequestDef d = RequestDef(sec.p + off, size);
            // Data areas are rounded up to even sizes, e.g. 5 bytes take 6; the assignment pass
            // below rounds the same way, so the total stays valid.
            data += (T5MB_DataSize(d, locals.Has(d.server)) + 1) & ~1u;
        } else if (kind == K_STATUS && size >= STATUS_MIN && serverExists(GetLe16(sec.p + off + 4))) {
            ++nStatus;
        } else if (IsMapping(kind) && size >= MAPPING_MIN) {
            ++nMappings;
        }
    });
    // Summed in 64 bits so large counts cannot wrap before the comparison.
    const uint64_t total = uint64_t{HEAD} + nServers * sizeof(T5ModbusServer) + nStatus * sizeof(T5ModbusStatusItem) +
                           nRequests * sizeof(T5ModbusRequest) + nMappings * sizeof(T5ModbusMapping) + data;
    // On failure the header is zeroed but keeps its size.
    if (total > bytes)
        return 1;
    const uint32_t seg = t.data;
    b->servers = seg + HEAD;
    b->statusItems = b->servers + nServers * sizeof(T5ModbusServer);
    b->requests = b->statusItems + nStatus * sizeof(T5ModbusStatusItem);
    b->mappings = b->requests + nRequests * sizeof(T5ModbusRequest);
    b->data = b->mappings + nMappings * sizeof(T5ModbusMapping);

    Walk(sec, [&](uint32_t off, uint16_t size, uint16_t kind) {
        if (kind != K_SERVER || size < SERVER_MIN)
            return;
        const T5MBServerDef d = ServerDef(sec.p + off, size);
        T5ModbusServer* s = At<T5ModbusServer>(db, b->servers) + b->nServers++;
        // Only the record's offset in the section is kept; its definition is re-read through
        // T5MB_ServerDef.
        s->def = off;
        s->id = static_cast<int16_t>(d.id);
        s->flags = d.flags;
        s->transport = (d.flags & T5MBF_SERIAL) ? 1 : 0;
        // -1 marks a socket not yet opened.
        s->socket = -1;
        T5Serial_Initialize(&s->serial);
        // The first local server becomes the default that T5MB_FindServer returns for an empty
        // name.
        if ((d.flags & T5MBF_LOCAL) && !b->defaultLocal)
            b->defaultLocal = T5_DbOffset(db, s);
    });
    // A server's requests and status items lie next to each other, in the section's order.
    uint32_t dataAt = b->data;
    for (uint16_t i = 0; i < b->nServers; ++i) {
        T5ModbusServer* s = At<T5ModbusServer>(db, b->servers) + i;
        uint16_t first;
        if (ServerById(db, b, static_cast<uint16_t>(s->id), &first) != s)
            continue;  // a later server with an id already taken gets nothing
        // Status items and requests go to the next free slots, so each server's items lie together
        // in section order.
        s->firstStatus = b->statusItems + b->nStatus * sizeof(T5ModbusStatusItem);
        Walk(sec, [&](uint32_t off, uint16_t size, uint16_t kind) {
            if (kind != K_STATUS || size < STATUS_MIN || GetLe16(sec.p + off + 4) != static_cast<uint16_t>(s->id))
                return;
            T5ModbusStatusItem* st = At<T5ModbusStatusItem>(db, b->statusItems) + b->nStatus++;
            st->id = GetLe16(sec.p + off + 6);
            ++s->nStatus;
        });
        s->firstRequest = b->requests + b->nRequests * sizeof(T5ModbusRequest);
        const bool local = (s->flags & T5MBF_LOCAL) != 0;
        Walk(sec, [&](uint32_t off, uint16_t size, uint16_t kind) {
            if (kind != K_REQUEST || size < REQUEST_MIN || !requestOk(off, size))
                return;
            const T5MBRequestDef d = RequestDef(sec.p + off, size);
            if (d.server != static_cast<uint16_t>(s->id))
                return;
            T5ModbusRequest* r = At<T5ModbusRequest>(db, b->requests) + b->nRequests++;
            r->def = off;
            // The server's index in the servers array, not its id.
            r->server = i;
            r->local = local;
            r->noData = !local;
            // Modes 1 and 3 start out due; other requests wait for their due flag to be set.
            r->due = d.mode == 1 || d.mode == 3;
            for (uint16_t k = 0; k < s->nStatus; ++k) {
                T5ModbusStatusItem* st = At<T5ModbusStatusItem>(db, s->firstStatus) + k;
                // The request is linked to the server's first status item whose id equals its
                // unit; with none, status stays 0.
                if (st->id == d.unit) {
                    r->status = T5_DbOffset(db, st);
                    break;
                }
            }
            // Data areas are handed out in server order with the same even rounding as the
            // counting pass.
            r->data = dataAt;
            dataAt += (T5MB_DataSize(d, local) + 1) & ~1u;
            ++s->nRequests;
        });
    }
    Walk(sec, [&](uint32_t off, uint16_t size, uint16_t kind) {
        if (!IsMapping(kind) || size < MAPPING_MIN)
            return;
        T5ModbusMapping* m = At<T5ModbusMapping>(db, b->mappings) + b->nMappings++;
        m->def = off;
        const uint16_t id = GetLe16(sec.p + off + 4);
        for (uint16_t k = 0; k < b->nRequests; ++k) {
            T5ModbusRequest* r = At<T5ModbusRequest>(db, b->requests) + k;
            // A mapping links to the first kept request whose u16 at byte 4 equals the mapping's;
            // requests dropped above cannot be linked.
            if (GetLe16(sec.p + r->def + 4) == id) {
                m->request = T5_DbOffset(db, r);
                break;
            }
        }
    });
    return 0;
}

void Stamp(uint32_t* date, uint32_t* time) { T5RtClk_GetCurDateTimeStamp(1, date, time, nullptr); }

// Copies the server's state and error to each of its requests. On an error it also marks them
// finished and records the error and time in every status item of the server.
void DispatchStatus(T5VmDb* db, T5ModbusServer* s)
{
    for (uint16_t k = 0; k < s->nRequests; ++k) {
        T5ModbusRequest* r = At<T5ModbusRequest>(db, s->firstRequest) + k;
        r->state = s->state;
        r->error = s->error;
        if (s->error) {
            r->handshake = 255;
            r->noData = 0;
        }
    }
    if (!s->error)
        return;
    for (uint16_t k = 0; k < s->nStatus; ++k) {
        T5ModbusStatusItem* st = At<T5ModbusStatusItem>(db, s->firstStatus) + k;
        st->lastError = static_cast<int16_t>(s->error);
        Stamp(&st->errorDate, &st->errorTime);
    }
}

// Counts the exchange, and any error, on the request's status item; requests without one are
// skipped.
void OnSlaveExchange(T5VmDb* db, T5ModbusRequest* r)
{
    T5ModbusStatusItem* st = At<T5ModbusStatusItem>(db, r->status);
    if (!st)
        return;
    ++st->exchanges;
    if (r->error) {
        ++st->errors;
        st->lastError = static_cast<int16_t>(r->error);
        Stamp(&st->errorDate, &st->errorTime);
    }
}

// The exchange of the request under the cursor is over: the cursor moves on.
void Finished(T5VmDb* db, T5ModbusServer* s, T5ModbusRequest* r)
{
    r->handshake = 255;
    r->noData = 0;
    r->retries = 0;
    OnSlaveExchange(db, r);
    // The cursor wraps, e.g. with 3 requests cursor 2 moves to 0, and the next request starts with
    // no retries.
    s->cursor = static_cast<uint16_t>((s->cursor + 1) % s->nRequests);
    At<T5ModbusRequest>(db, s->firstRequest)[s->cursor].retries = 0;
}

// Mode 3 resends a failed request at once, or after the retry delay when one is set. Mode 1 is
// periodic: the first send is immediate, later ones wait the period, or the retry delay while
// retrying. For example, with period 1000, last send 5000 and now 5800, 800 < 1000 keeps it
// waiting.
bool Due(T5VmDb* db, T5ModbusRequest* r, uint32_t now)
{
    T5MBRequestDef d;
    if (!T5MB_RequestDef(db, r, &d))
        return false;
    const bool again = r->retries || r->error;
    if (again && d.mode == 3) {
        if (!d.retry)
            return true;
        if (T5_Elapsed(now, r->lastSend) < d.retry)
            return false;
        r->lastSend = now;
        return true;
    }
    if (!r->due)
        return false;
    if (d.mode != 1 || r->lastSend == 0)
        return true;
    const uint32_t wait = again && d.retry ? d.retry : d.period;
    return T5_Elapsed(now, r->lastSend) >= wait;
}

// Round robin from the cursor: the first due request is framed and sent, and the cursor stays on
// it until it finishes.
void Ready(T5VmDb* db, T5ModbusServer* s, uint32_t now)
{
    if (!s->nRequests)
        return;
    for (uint16_t k = 0; k < s->nRequests; ++k) {
        const uint16_t n = static_cast<uint16_t>((s->cursor + k) % s->nRequests);
        T5ModbusRequest* r = At<T5ModbusRequest>(db, s->firstRequest) + n;
        if (!Due(db, r, now))
            continue;
        T5MBRequestDef d;
        T5MB_RequestDef(db, r, &d);
        s->cursor = n;
        r->lastSend = now ? now : 1;  // 0 stands for never sent
        // Non-periodic requests fire once and then wait until their due flag is set again.
        if (d.mode != 1)
            r->due = 0;
        T5MBFram_Build(s, T5MBComm_Transport(db, s), d.unit, db, r);
        s->state = r->state = T5MBS_SENDING;
        return;
    }
}

void Step(T5VmDb* db, T5ModbusServer* s, uint32_t now)
{
    // Local servers are served elsewhere and never polled here.
    if (s->flags & T5MBF_LOCAL)
        return;
    T5MBServerDef def;
    if (!T5MB_ServerDef(db, s, &def))
        return;
    // The request under the cursor, whose exchange the sending and waiting states follow.
    T5ModbusRequest* r = s->nRequests ? At<T5ModbusRequest>(db, s->firstRequest) + s->cursor : nullptr;
    switch (s->state) {
    case T5MBS_READY:
        Ready(db, s, now);
        break;
    case T5MBS_SENDING: {
        T5MBComm_Send(db, s);
        if (s->state == T5MBS_ERROR) {
            DispatchStatus(db, s);
            break;
        }
        if (s->state != T5MBS_SENT || !r)
            break;
        T5MBRequestDef d;
        T5MB_RequestDef(db, r, &d);
        // A serial broadcast to unit 0 gets no answer, so it counts as done right after sending.
        if (s->transport == 1 && d.unit == 0) {
            r->state = T5MBS_READY;
            r->error = 0;
            // The good-exchange counter skips 0 when it wraps.
            if (++r->good == 0)
                r->good = 1;
            Stamp(&r->date, &r->time);
            Finished(db, s, r);
            s->state = T5MBS_READY;
        } else {
            s->done = 0;
            s->sentAt = now;
            s->state = r->state = T5MBS_WAITING;
        }
        break;
    }
    case T5MBS_WAITING: {
        T5MBComm_Receive(db, s, now);
        if (s->state == T5MBS_ERROR) {
            DispatchStatus(db, s);
            break;
        }
        if (s->state != T5MBS_ANSWERED || !r)
            break;
        T5MBRequestDef d;
        T5MB_RequestDef(db, r, &d);
        // Timeouts are retried until tries is used up, e.g. with tries 3 the request is resent
        // after retries 0 and 1 and finished when retries reaches 2.
        if (s->error == T5MBE_TIMEOUT && d.tries > 1 && r->retries < d.tries - 1u) {
            ++r->retries;
            if (r->handshake)
                r->due = 1;
            s->state = r->state = T5MBS_READY;
            s->error = 0;
            break;
        }
        // Reads the answer into the request's data area and moves the cursor on.
        T5MBFram_Extract(s, T5MBComm_Transport(db, s), d.unit, db, r);
        Finished(db, s, r);
        s->error = 0;
        // A nonzero pause makes the server wait that long after each exchange before the next
        // send.
        if (def.pause) {
            s->lastExchange = now;
            s->state = T5MBS_PAUSE;
        } else {
            s->state = T5MBS_READY;
        }
        break;
    }
    case T5MBS_CONNECTING:
    case T5MBS_PENDING:
        T5MBComm_CheckPendingConnect(s);
        if (s->state == T5MBS_READY) {
            DispatchStatus(db, s);
            Ready(db, s, now);
        } else if (s->state == T5MBS_ERROR) {
            DispatchStatus(db, s);
        }
        break;
    case T5MBS_ERROR:
        if (s->flags & T5MBF_REOPEN) {
            // A reopen delay below 2 reopens at once; otherwise the server waits in the reopen
            // state for that delay.
            if (def.reopen < 2) {
                T5MBComm_Close(s);
                if (T5MBComm_Open(db, s) == 1)
                    s->state = T5MBS_PENDING;
            } else {
                s->lastOpen = now;
                s->state = T5MBS_REOPEN;
            }
        }
        DispatchStatus(db, s);
        break;
    case T5MBS_PAUSE:
        if (T5_Elapsed(now, s->lastExchange) >= def.pause)
            s->state = T5MBS_READY;
        break;
    case T5MBS_REOPEN:
        if (T5_Elapsed(now, s->lastOpen) >= def.reopen) {
            T5MBComm_Close(s);
            const int rc = T5MBComm_Open(db, s);
            if (rc == 1) {
                s->state = T5MBS_PENDING;
                DispatchStatus(db, s);
            } else {
                s->lastOpen = now;
            }
        }
        break;
    // Any state not handled above is reset to ready.
    default:
        s->state = T5MBS_READY;
        break;
    }
}

}  // namespace

int _T5MB_IsSrvID(uint16_t id, const uint16_t* ids)
{
    for (uint32_t i = 0; i < T5MB_LOCAL_IDS; ++i)
        if (ids[i] == id)
            return 1;
    return 0;
}

uint32_t T5MB_DataSize(const T5MBRequestDef& d, bool local)
{
    // Local read requests for functions 1 and 3 get twice the declared area, e.g. 10 declared
    // bytes take 20.
    return local && (d.function == 1 || d.function == 3) ? 2u * d.dataSize : d.dataSize;
}

void T5MB_Stamp(uint32_t* date, uint32_t* time) { Stamp(date, time); }

uint32_t T5MB_GetMemorySizing(const T5Code* code) { return Sizing(SectionOf(code)); }

int T5MB_Build(const T5Code* code, T5VmDb* db) { return BuildEx(SectionOf(code), db); }

int T5MB_CanBuildHOT(const T5Code* code, T5VmDb* db)
{
    // Returns 1 when the current segment is smaller than the new code's sizing, and the hot build
    // then refuses.
    return T5_SegBytes(db->table[T5SEG_MODBUS]) < Sizing(SectionOf(code)) ? 1 : 0;
}

int T5MB_BuildHOT(const T5Code* code, T5VmDb* db)
{
    if (T5MB_CanBuildHOT(code, db))
        return 1;
    return BuildEx(SectionOf(code), db);
}

T5ModbusBlock* T5MB_Block(T5VmDb* db)
{
    if (T5_SegBytes(db->table[T5SEG_MODBUS]) < HEAD)
        return nullptr;
    auto* b = T5_Seg<T5ModbusBlock>(db, T5SEG_MODBUS);
    // A zero size means no block was built.
    return b->size ? b : nullptr;
}

T5ModbusServer* T5MB_Server(T5VmDb* db, uint32_t n)
{
    T5ModbusBlock* b = T5MB_Block(db);
    return b && n < b->nServers ? At<T5ModbusServer>(db, b->servers) + n : nullptr;
}

T5ModbusRequest* T5MB_Request(T5VmDb* db, uint32_t n)
{
    T5ModbusBlock* b = T5MB_Block(db);
    return b && n < b->nRequests ? At<T5ModbusRequest>(db, b->requests) + n : nullptr;
}

const uint8_t* T5MB_Section(T5VmDb* db)
{
    const T5Code* code = T5VMCode_FromHandle(T5_Globals(db)->code);
    return code ? T5VMCode_MBClientConfig(code) : nullptr;
}

// The record size is read from the record itself, so optional trailing fields are picked up.
bool T5MB_ServerDef(T5VmDb* db, const T5ModbusServer* s, T5MBServerDef* out)
{
    const uint8_t* p = T5MB_Section(db);
    if (!p || !s)
        return false;
    *out = ServerDef(p + s->def, GetLe16(p + s->def));
    return true;
}

bool T5MB_RequestDef(T5VmDb* db, const T5ModbusRequest* r, T5MBRequestDef* out)
{
    const uint8_t* p = T5MB_Section(db);
    if (!p || !r)
        return false;
    *out = RequestDef(p + r->def, GetLe16(p + r->def));
    return true;
}

uint8_t* T5MB_Data(T5VmDb* db, const T5ModbusRequest* r) { return At<uint8_t>(db, r->data); }

// Resolves each mapping's variable, lock flag and VSI from its record, and leaves the three at 0
// when the mapping cannot be linked. Always returns 0.
int T5MB_Link(T5VmDb* db)
{
    T5ModbusBlock* b = T5MB_Block(db);
    const uint8_t* sec = T5MB_Section(db);
    if (!b || !sec)
        return 0;
    for (uint16_t k = 0; k < b->nMappings; ++k) {
        T5ModbusMapping* m = At<T5ModbusMapping>(db, b->mappings) + k;
        const uint8_t* def = sec + m->def;
        const uint16_t size = GetLe16(def), kind = GetLe16(def + 2);
        const uint16_t element = GetLe16(def + 6), format = GetLe16(def + 8), mask = GetLe16(def + 10);
        const uint16_t type = GetLe16(def + 12), index = GetLe16(def + 14);
        // Byte 16 of the record is the value kind used below.
        m->variable = m->lock = m->vsi = 0;
        m->kind = GetLe16(def + 16);
        T5ModbusRequest* r = At<T5ModbusRequest>(db, m->request);
        T5MBRequestDef d;
        if (!r || !T5MB_RequestDef(db, r, &d))
            continue;
        // Bytes of the data area the mapping reaches.
        uint32_t reach;
        const bool bits = d.function == 1 || d.function == 2 || d.function == 5 || d.function == 15;
        if (bits) {
            // Bit functions address one bit, e.g. element 13 gives offset 1, mask 0x20 and reach
            // 2.
            m->offset = static_cast<uint16_t>(element / 8);
            m->mask = static_cast<uint16_t>(1u << (element % 8));
            m->bit = 1;
            reach = m->offset + 1u;
        } else {
            m->offset = static_cast<uint16_t>(element * 2u);
            m->mask = mask;
            m->bit = 0;
            // Word count: kinds 19 and 20 take it from format, capped at 127; a format whose low
            // 15 bits are 2 takes 2; anything else takes 1. For example, element 4 with 2 words
            // reaches 8+4 = 12 bytes.
            const uint32_t words = m->kind == 19 || m->kind == 20 ? (format > 127 ? 127u : format)
                                   : (format & 0x7FFF) == 2                  ? 2u
                                                                             : 1u;
            reach = element * 2u + 2u * words;
        }
        // Mappings that reach past the data area, or whose offset does not fit 16 bits, stay
        // unlinked.
        if (reach > d.dataSize || element * (bits ? 1u : 2u) >= 0x10000u)
            continue;
        void* var = nullptr;
        // Kinds 4 and 6 point into the constant segment at the u32 from byte 18. For a string, the
        // byte at that offset is read as a length, and 3+length bytes must fit in the segment.
        if ((kind == 4 || kind == 6) && size >= 22) {
            const uint32_t ct = GetLe32(def + 18);
            const T5DbTable& cts = db->table[T5SEG_CTSEG];
            uint32_t width = 0;
            unsigned seg;
            T5Tools_TypeClass(type & 0x7F, &seg, nullptr, &width);
            const uint32_t need = (type & 0x7F) == T5C_STRING ? 3u : (width ? width : 1u);
            if (ct + uint64_t{need} <= T5_SegBytes(cts) &&
                ((type & 0x7F) != T5C_STRING || ct + 3ull + T5_Seg(db, T5SEG_CTSEG)[ct] <= T5_SegBytes(cts)))
                var = T5_Seg(db, T5SEG_CTSEG) + ct;
        } else if (type & T5C_EXTERN) {
            const T5DbTable& xv = db->table[T5SEG_XVPTRS];
            // Index 0 is never resolved.
            if (index && index < xv.capacity)
                var = T5_DbPtr(db, T5_Seg<uint32_t>(db, T5SEG_XVPTRS)[index]);
            // The pointer is dropped when 8 bytes from it would run past the database.
            if (var && T5_DbOffset(db, var) + 8ull > T5VM_GetTotalDBSize(db))
                var = nullptr;
            if (index < db->table[T5SEG_LOCKFLAGS].capacity) {
                m->lock = T5_DbOffset(db, T5_Seg(db, T5SEG_LOCKFLAGS) + index);
                m->lockMask = T5LOCK_XV;
            }
        } else {
            var = T5Tools_GetAnyParam(db, type, index, nullptr, nullptr);
            uint8_t bit = 0;
            if (var && T5Tools_TypeClass(type, nullptr, &bit, nullptr) &&
                index < db->table[T5SEG_LOCKFLAGS].capacity) {
                m->lock = T5_DbOffset(db, T5_Seg(db, T5SEG_LOCKFLAGS) + index);
                m->lockMask = bit;
            }
        }
        m->variable = T5_DbOffset(db, var);
        if (var)
            m->vsi = T5_DbOffset(db, T5Map_GetVSIByData(db, var));
    }
    return 0;
}

T5ModbusServer* T5MB_FindServer(T5VmDb* db, const char* name)
{
    T5ModbusBlock* b = T5MB_Block(db);
    if (!b)
        return nullptr;
    // An empty or null name selects the default local server.
    if (!name || !*name)
        return At<T5ModbusServer>(db, b->defaultLocal);
    for (uint16_t i = 0; i < b->nServers; ++i) {
        T5ModbusServer* s = At<T5ModbusServer>(db, b->servers) + i;
        T5MBServerDef d;
        // Only local servers are matched, by the name in their record.
        if ((s->flags & T5MBF_LOCAL) && T5MB_ServerDef(db, s, &d) && d.text && std::strcmp(d.text, name) == 0)
            return s;
    }
    return nullptr;
}

int T5MB_Open(T5VmDb* db)
{
    T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
    T5ModbusBlock* b = T5MB_Block(db);
    if (!b)
        return 0;
    for (uint16_t i = 0; i < b->nServers; ++i) {
        T5ModbusServer* s = At<T5ModbusServer>(db, b->servers) + i;
        if (s->flags & T5MBF_LOCAL)
            continue;
        // Opens only remote servers, then copies each open result to its requests.
        T5MBComm_Open(db, s);
        DispatchStatus(db, s);
    }
    // The client steps before the exchange in a cycle: without this, a write request's first
    // frame would carry zeros instead of its variables' values.
    T5MB_Exchange(db);
    return 0;
}

void T5MB_Close(T5VmDb* db)
{
    T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
    T5ModbusBlock* b = T5MB_Block(db);
    if (!b)
        return;
    for (uint16_t i = 0; i < b->nServers; ++i) {
        T5ModbusServer* s = At<T5ModbusServer>(db, b->servers) + i;
        if (!(s->flags & T5MBF_LOCAL))
            T5MBComm_Close(s);
    }
}

// Steps every server once per call, with tick as the current time for all delays.
int T5MB_Activate(T5VmDb* db, uint32_t tick)
{
    T5ModbusBlock* b = T5MB_Block(db);
    if (!b || !T5MB_Section(db))
        return 0;
    for (uint16_t i = 0; i < b->nServers; ++i)
        Step(db, At<T5ModbusServer>(db, b->servers) + i, tick);
    return 0;
}
