// CIP objects of the EtherNet/IP adapter: Identity, Message Router, Assembly, Connection,
// Connection Manager, TCP/IP Interface and Ethernet Link, message routing and EPATH parsing.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/system.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "net/eip.h"

#ifndef PLC_EIP_VENDOR_ID
// When the build does not define a vendor id or product code, these defaults are compiled in;
// EipVendorId and EipProductCode below carry whichever value applies.
#define PLC_EIP_VENDOR_ID 0x0000
#endif
#ifndef PLC_EIP_PRODUCT_CODE
#define PLC_EIP_PRODUCT_CODE 0x0001
#endif

// Fixed pools shared by both interfaces. An entry is live only while in_use, and handlers reach it
// through Find by instance number, which returns the first in-use entry carrying that number.
CipIdentity CipIdentities[CIP_POOL];
CipRouter CipRouters[CIP_POOL];
CipAssembly CipAssemblies[CIP_POOL];
CipManager CipManagers[CIP_POOL];
CipTcpIp CipTcpIps[CIP_POOL];
CipLink CipLinks[CIP_POOL];
// Connection configuration records; their indices are what manager tables hold and what EipOpen,
// EipClose and CipCloseConfig receive as `config`.
CipConnConfig CipConnConfigs[CIP_CONNECTIONS];
CipConnection CipConnections[CIP_CONNECTIONS];
const uint8_t Eip_Production_Path[6] = {0x20, 0x04, 0x24, 0x65, 0x30, 0x03};
const uint8_t Eip_Consumption_Path[6] = {0x20, 0x04, 0x24, 0x64, 0x30, 0x03};
const uint16_t EipVendorId = PLC_EIP_VENDOR_ID;
const uint16_t EipProductCode = PLC_EIP_PRODUCT_CODE;

namespace {

constexpr char kProductName[] = "RJM520";
constexpr uint8_t kPhysicalLinkPath[4] = {0x20, 0xF6, 0x24, 0x01};
// The MAC of interface i is read at tinyImage + 8 + 6 * i, so eth0's six bytes start at offset 8
// and eth1's at offset 14.
constexpr uint32_t kMacAt = 8;  // the identity image's eth0 MAC; eth1's follows

using Out = CipWriter;

// Reply header: service | 0x80, 0, general status, additional status words.
void Head(Out& o, uint8_t service, uint8_t general, const uint16_t* extra = nullptr, uint8_t words = 0)
{
    // The reply service is the request service with bit 0x80 set, e.g. Get_Attribute_Single 0x0E
    // answers as 0x8E. The header takes 4 + 2 * words bytes, and `extra` must hold `words`
    // entries.
    o.U8(static_cast<uint8_t>(service | 0x80));
    o.U8(0);
    o.U8(general);
    o.U8(words);
    for (uint8_t k = 0; k < words; ++k)
        o.U16(extra[k]);
}

// A reply made of the header alone: 4 bytes, or 0 when the reply span is shorter than that,
// because the writer then fails.
uint32_t Status(std::span<uint8_t> reply, uint8_t service, uint8_t general)
{
    Out o {reply};
    Head(o, service, general);
    return o.Length();
}

template <class T, size_t N>
T* Find(T (&pool)[N], uint16_t instance)
{
    // Linear scan that ignores `ready`, so a reserved but unready entry is still found and Lookup
    // decides its status.
    for (T& t : pool)
        if (t.in_use && t.instance == instance)
            return &t;
    return nullptr;
}

template <class T, size_t N>
int Take(T (&pool)[N])
{
    // Claims the lowest free entry, zeroes it, marks it in use and gives it instance k + 1, which
    // callers may overwrite; -1 when every entry is taken.
    for (size_t k = 0; k < N; ++k)
        if (!pool[k].in_use) {
            pool[k] = T {};
            pool[k].in_use = 1;
            pool[k].instance = static_cast<uint16_t>(k + 1);
            return static_cast<int>(k);
        }
    return -1;
}

// Instance 0 names the class; an instance not in use or not ready does not exist.
template <class T>
uint8_t Lookup(T* t, uint16_t instance, uint8_t not_ready = CIP_NO_OBJECT)
{
    // Instance 0 is tested before the null check, so a class-level request gets
    // SERVICE_NOT_SUPPORTED even though no entry has instance 0. A found entry that is not ready
    // gets `not_ready`, which the manager sets to STATE_CONFLICT.
    if (instance == 0)
        return CIP_SERVICE_NOT_SUPPORTED;
    if (!t)
        return CIP_NO_OBJECT;
    return t->ready ? CIP_OK : not_ready;
}

// ---- class handlers ------------------------------------------------------------------------

uint32_t Identity(const CipRequest& r, std::span<uint8_t> reply)
{
    CipIdentity* id = Find(CipIdentities, r.instance);
    if (const uint8_t st = Lookup(id, r.instance))
        return Status(reply, r.service, st);
    Out o {reply};
    // Reset is acknowledged with success and changes nothing in this handler; Get_Attribute_Single
    // is the only other service answered.
    if (r.service == CIP_RESET) {
        Head(o, r.service, CIP_OK);
        return o.Length();
    }
    if (r.service != CIP_GET_ATTRIBUTE_SINGLE)
        return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
    switch (r.attribute) {
    case 1: Head(o, r.service, CIP_OK); o.U16(id->vendor_id); break;
    case 2: Head(o, r.service, CIP_OK); o.U16(id->device_type); break;
    case 3: Head(o, r.service, CIP_OK); o.U16(id->product_code); break;
    case 4: Head(o, r.service, CIP_OK); o.U8(id->major); o.U8(id->minor); break;
    case 5: Head(o, r.service, CIP_OK); o.U16(id->status); break;
    case 6: Head(o, r.service, CIP_OK); o.U32(id->serial); break;
    case 7:
        Head(o, r.service, CIP_OK);
        // Attribute 7 is one length byte followed by the characters. The sizeof includes the
        // terminating NUL, hence the - 1, and no NUL is sent.
        o.U8(sizeof kProductName - 1);
        o.Bytes(reinterpret_cast<const uint8_t*>(kProductName), sizeof kProductName - 1);
        break;
    default: return Status(reply, r.service, CIP_ATTRIBUTE_NOT_SUPPORTED);
    }
    return o.Length();
}

uint32_t Assembly(const CipRequest& r, std::span<uint8_t> reply)
{
    CipAssembly* a = Find(CipAssemblies, r.instance);
    if (const uint8_t st = Lookup(a, r.instance))
        return Status(reply, r.service, st);
    // Attribute 3's byte count comes from the member bit count that CipInit sets, e.g. 64 bits
    // give 8 bytes.
    const uint32_t size = a->member_bits[0] / 8;
    if (r.service != CIP_GET_ATTRIBUTE_SINGLE && r.service != CIP_SET_ATTRIBUTE_SINGLE)
        return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
    if (r.attribute != 3)
        return Status(reply, r.service, CIP_ATTRIBUTE_NOT_SUPPORTED);
    Out o {reply};
    if (r.service == CIP_GET_ATTRIBUTE_SINGLE) {
        Head(o, r.service, CIP_OK);
        // Get copies the whole assembly. If the reply span cannot hold it, the writer fails and
        // the reply length is 0.
        o.Bytes(a->data, size);
        return o.Length();
    }
    // A set must bring exactly `size` bytes, e.g. with size 8, 10 bytes give TOO_MUCH_DATA and 6
    // give NOT_ENOUGH_DATA; on a mismatch nothing is copied.
    if (r.data.size() != size)
        return Status(reply, r.service, r.data.size() > size ? CIP_TOO_MUCH_DATA : CIP_NOT_ENOUGH_DATA);
    std::memcpy(a->data, r.data.data(), size);
    Head(o, r.service, CIP_OK);
    return o.Length();
}

// Type 0 is handled as an explicit connection; every other type is handled as I/O.
bool Explicit(const CipConnection& c) { return c.type == 0; }

uint32_t ConnectionGet(const CipConnection& c, const CipRequest& r, std::span<uint8_t> reply)
{
    Out o {reply};
    // The success header is written first. An unknown attribute then returns Status, which writes
    // into the reply from its start, so the half-built reply is overwritten. Attributes 14 and 16
    // send as many path bytes as the stored lengths say.
    Head(o, r.service, CIP_OK);
    switch (r.attribute) {
    case 1: o.U8(c.state); break;
    case 2: o.U8(c.type); break;
    case 3: o.U8(c.transport); break;
    case 4: o.U16(c.produced_cid16); break;
    case 5: o.U16(c.consumed_cid16); break;
    case 6: o.U8(c.initial_comm); break;
    case 7: o.U16(c.produced_size); break;
    case 8: o.U16(c.consumed_size); break;
    case 9: o.U16(c.expected_rate); break;
    case 10: o.U32(c.produced_cid); break;
    case 11: o.U32(c.consumed_cid); break;
    case 12: o.U8(c.watchdog); break;
    case 13: o.U16(c.produced_path_len); break;
    case 14: o.Bytes(c.produced_path, c.produced_path_len); break;
    case 15: o.U16(c.consumed_path_len); break;
    case 16: o.Bytes(c.consumed_path, c.consumed_path_len); break;
    case 17: o.U16(c.inhibit); break;
    default: return Status(reply, r.service, CIP_INVALID_ATTRIBUTE_VALUE);
    }
    return o.Length();
}

// Set_Attribute_Single on a connection: which attribute may change in which state.
uint32_t ConnectionSet(CipConnection& c, const CipRequest& r, std::span<uint8_t> reply)
{
    const uint16_t a = r.attribute;
    if (a < 1 || a > 17)
        return Status(reply, r.service, CIP_ATTRIBUTE_NOT_SUPPORTED);
    // State 5 counts as open alongside ESTABLISHED, both here and in Conn_Put_Data.
    const bool open = c.state == CONN_ESTABLISHED || c.state == 5;
    bool allowed;
    // Explicit connections may change only 9 and 12, and only while open. For I/O, 3, 6, 7, 8, 14
    // and 16 need CONFIGURING; 9, 12 and 17 need CONFIGURING, ESTABLISHED or TIMED_OUT; 4, 5, 10
    // and 11 may change in any state; 1, 2, 13 and 15 are refused in every state.
    if (Explicit(c))
        allowed = (a == 9 || a == 12) && open;
    else if (a == 3 || a == 6 || a == 7 || a == 8 || a == 14 || a == 16)
        allowed = c.state == CONN_CONFIGURING;
    else if (a == 9 || a == 12 || a == 17)
        allowed = c.state == CONN_CONFIGURING || c.state == CONN_ESTABLISHED || c.state == CONN_TIMED_OUT;
    else
        allowed = a == 4 || a == 5 || a == 10 || a == 11;
    if (!allowed)
        return Status(reply, r.service, CIP_STATE_CONFLICT);
    // The expected byte count per attribute. Paths must match the stored length, so a set can
    // rewrite path bytes but never change a path's length; e.g. a 6-byte produced path accepts
    // exactly 6 bytes.
    size_t want = 0;
    switch (a) {
    case 3: case 6: case 12: want = 1; break;
    case 4: case 5: case 7: case 8: case 9: case 17: want = 2; break;
    case 10: case 11: want = 4; break;
    case 14: want = c.produced_path_len; break;
    case 16: want = c.consumed_path_len; break;
    default: return Status(reply, r.service, CIP_STATE_CONFLICT);
    }
    // The size is checked before any field is written, so a rejected set leaves the connection as
    // it was.
    if (r.data.size() != want)
        return Status(reply, r.service, r.data.size() > want ? CIP_TOO_MUCH_DATA : CIP_NOT_ENOUGH_DATA);
    const uint8_t* d = r.data.data();
    switch (a) {
    case 3: c.transport = d[0]; break;
    case 4: c.produced_cid16 = GetLe16(d); break;
    case 5: c.consumed_cid16 = GetLe16(d); break;
    case 6: c.initial_comm = d[0]; break;
    case 7: c.produced_size = GetLe16(d); break;
    case 8: c.consumed_size = GetLe16(d); break;
    case 9: c.expected_rate = GetLe16(d); break;
    case 10: c.produced_cid = GetLe32(d); break;
    case 11: c.consumed_cid = GetLe32(d); break;
    case 12: c.watchdog = d[0]; break;
    case 14: std::memcpy(c.produced_path, d, want); break;
    case 16: std::memcpy(c.consumed_path, d, want); break;
    case 17: c.inhibit = GetLe16(d); break;
    default: break;
    }
    Out o {reply};
    Head(o, r.service, CIP_OK);
    // Only an explicit connection's expected-rate set returns the stored value in the reply; every
    // other set replies with the header alone.
    if (a == 9 && Explicit(c))
        o.U16(c.expected_rate);
    return o.Length();
}

uint32_t Connection(const CipRequest& r, std::span<uint8_t> reply)
{
    CipConnection* c = Find(CipConnections, r.instance);
    if (const uint8_t st = Lookup(c, r.instance))
        return Status(reply, r.service, st);
    switch (r.service) {
    case CIP_GET_ATTRIBUTE_SINGLE:
        return ConnectionGet(*c, r, reply);
    case CIP_SET_ATTRIBUTE_SINGLE:
        return ConnectionSet(*c, r, reply);
    case CIP_APPLY_ATTRIBUTES:
        // Apply_Attributes is refused for explicit connections and for ESTABLISHED or TIMED_OUT
        // ones. Only CONFIGURING or WAITING_ID move to ESTABLISHED, and the attribute values are
        // not checked here.
        if (Explicit(*c) || c->state == CONN_ESTABLISHED || c->state == CONN_TIMED_OUT)
            return Status(reply, r.service, CIP_STATE_CONFLICT);
        if (c->state != CONN_CONFIGURING && c->state != CONN_WAITING_ID)
            return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
        c->state = CONN_ESTABLISHED;
        return Status(reply, r.service, CIP_OK);
    default:
        return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
    }
}

uint32_t TcpIp(const CipRequest& r, std::span<uint8_t> reply)
{
    CipTcpIp* t = Find(CipTcpIps, r.instance);
    if (const uint8_t st = Lookup(t, r.instance))
        return Status(reply, r.service, st);
    Out o {reply};
    if (r.service == CIP_GET_ATTRIBUTE_SINGLE) {
        switch (r.attribute) {
        case 1: Head(o, r.service, CIP_OK); o.U32(t->status); break;
        case 2: Head(o, r.service, CIP_OK); o.U32(t->capability); break;
        // Attribute 4 is the stored word count followed by the fixed 4-byte link path; CipInit
        // sets path_words to 2 to match those 4 bytes.
        case 4:
            Head(o, r.service, CIP_OK);
            o.U16(t->path_words);
            o.Bytes(kPhysicalLinkPath, sizeof kPhysicalLinkPath);
            break;
        default: return Status(reply, r.service, CIP_ATTRIBUTE_NOT_SUPPORTED);
        }
        return o.Length();
    }
    if (r.service != CIP_SET_ATTRIBUTE_SINGLE)
        return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
    if (r.attribute != 3)
        return Status(reply, r.service, CIP_ATTRIBUTE_NOT_SUPPORTED);
    // Control is stored only when exactly 4 bytes come; nothing else in this file reads it.
    if (r.data.size() != 4)
        return Status(reply, r.service, r.data.size() > 4 ? CIP_TOO_MUCH_DATA : CIP_NOT_ENOUGH_DATA);
    t->control = GetLe32(r.data.data());
    return Status(reply, r.service, CIP_OK);
}

uint32_t Link(const CipRequest& r, std::span<uint8_t> reply)
{
    CipLink* l = Find(CipLinks, r.instance);
    if (const uint8_t st = Lookup(l, r.instance))
        return Status(reply, r.service, st);
    // The link object is read-only: only Get_Attribute_Single is served.
    if (r.service != CIP_GET_ATTRIBUTE_SINGLE)
        return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
    Out o {reply};
    switch (r.attribute) {
    case 1: Head(o, r.service, CIP_OK); o.U32(l->speed); break;
    case 2: Head(o, r.service, CIP_OK); o.U32(l->flags); break;
    case 3: Head(o, r.service, CIP_OK); o.Bytes(l->mac, 6); break;
    default: return Status(reply, r.service, CIP_ATTRIBUTE_NOT_SUPPORTED);
    }
    return o.Length();
}

// ---- connection manager --------------------------------------------------------------------

int ManagerIndex(const CipManager* m) { return static_cast<int>(m - CipManagers); }

uint32_t ForwardOpenFailure(std::span<uint8_t> reply, uint8_t general, uint16_t ext, std::span<const uint8_t> d)
{
    Out o {reply};
    Head(o, CIP_FORWARD_OPEN, general, &ext, 1);
    // Request bytes 10 to 17 are echoed; every caller has already checked the request holds at
    // least 36 bytes. The extended status goes out as one word after the general status.
    o.Bytes(d.data() + 10, 8);  // serial number, vendor id, originator serial number
    o.U8(0);                    // remaining path size
    o.U8(0);
    return o.Length();
}

uint32_t ForwardOpen(int i, CipManager& m, std::span<const uint8_t> d, std::span<uint8_t> reply)
{
    // The fixed part is 36 bytes and byte 35 is the path size in words, so the total must equal 36
    // + 2 * d[35] exactly; e.g. d[35] = 3 needs 42 bytes. The short check comes first so that
    // d[35] is only read when it exists.
    constexpr size_t kFixed = 36;
    if (d.size() < kFixed || d.size() < kFixed + 2u * d[35])
        return Status(reply, CIP_FORWARD_OPEN, CIP_NOT_ENOUGH_DATA);
    if (d.size() > kFixed + 2u * d[35])
        return Status(reply, CIP_FORWARD_OPEN, CIP_TOO_MUCH_DATA);
    // Failures are checked in this order: this manager's table full, no free configuration record,
    // then a path over 16 words. The free table slot found here is filled only after EipOpen
    // succeeds.
    int8_t* entry = std::find(std::begin(m.table), std::end(m.table), -1);
    if (entry == std::end(m.table))
        return ForwardOpenFailure(reply, CIP_CONNECTION_FAILURE, CM_TABLE_FULL, d);
    int rec = -1;
    for (int k = 0; k < CIP_CONNECTIONS; ++k)
        if (!CipConnConfigs[k].in_use) {
            rec = k;
            break;
        }
    if (rec < 0)
        return ForwardOpenFailure(reply, CIP_CONNECTION_FAILURE, CM_NO_RESOURCE, d);
    // At most 16 words, i.e. 32 bytes, so the path always fits in c.path.
    if (d[35] > CIP_CONN_PATH_WORDS)
        return ForwardOpenFailure(reply, CIP_CONNECTION_FAILURE, CM_BAD_PATH, d);
    CipConnConfig& c = CipConnConfigs[rec];
    // The record is cleared and claimed before EipOpen runs, so the callback can read every field
    // through index `rec`.
    c = CipConnConfig {};
    c.in_use = 1;
    c.priority_tick = d[0];
    c.timeout_ticks = d[1];
    c.ot_id = GetLe32(&d[2]);
    c.to_id = GetLe32(&d[6]);
    c.serial = GetLe16(&d[10]);
    c.vendor = GetLe16(&d[12]);
    c.originator_serial = GetLe32(&d[14]);
    c.multiplier = d[18];
    c.ot_rpi = GetLe32(&d[22]);
    c.ot_params = GetLe16(&d[26]);
    c.to_rpi = GetLe32(&d[28]);
    c.to_params = GetLe16(&d[32]);
    c.transport = d[34];
    c.path_words = d[35];
    std::memcpy(c.path, &d[36], 2u * d[35]);
    const int mi = ManagerIndex(&m);
    // The manager's pool index goes into bits 0-2 and again into bits 3-5, e.g. manager index 1
    // gives 0x09.
    c.flags = static_cast<uint8_t>((mi & 7) | (mi & 7) << 3);
    uint16_t ext = 0;
    // EipOpen decides the outcome. On failure the record is cleared again so it is free, and the
    // manager table is left untouched.
    const uint8_t general = EipOpen(i, rec, ext);
    if (general != CIP_OK) {
        c = CipConnConfig {};
        return ForwardOpenFailure(reply, general, ext, d);
    }
    *entry = static_cast<int8_t>(rec);
    // The success reply echoes the connection ids, the serial, vendor and originator triple and
    // both RPIs as stored from the request, then a zero remaining-path size and a zero byte.
    Out o {reply};
    Head(o, CIP_FORWARD_OPEN, CIP_OK);
    o.U32(c.ot_id);
    o.U32(c.to_id);
    o.U16(c.serial);
    o.U16(c.vendor);
    o.U32(c.originator_serial);
    o.U32(c.ot_rpi);
    o.U32(c.to_rpi);
    o.U8(0);
    o.U8(0);
    return o.Length();
}

uint32_t ForwardClose(int i, CipManager& m, std::span<const uint8_t> d, std::span<uint8_t> reply)
{
    // Bytes 2 to 9 hold serial, vendor and originator serial; only 10 bytes are required, and
    // anything after them is ignored.
    if (d.size() < 10)
        return Status(reply, CIP_FORWARD_CLOSE, CIP_NOT_ENOUGH_DATA);
    const uint16_t serial = GetLe16(&d[2]), vendor = GetLe16(&d[4]);
    const uint32_t originator = GetLe32(&d[6]);
    Out o {reply};
    // Only this manager's table is searched, and the first record whose triple matches is closed.
    for (int8_t& e : m.table) {
        if (e < 0)
            continue;
        const CipConnConfig& c = CipConnConfigs[e];
        if (c.serial != serial || c.vendor != vendor || c.originator_serial != originator)
            continue;
        // CipCloseConfig runs EipClose, clears this table entry in every manager and frees the
        // record; the reply then echoes the 8 matching bytes.
        CipCloseConfig(i, e);
        Head(o, CIP_FORWARD_CLOSE, CIP_OK);
        o.Bytes(d.data() + 2, 8);
        o.U8(0);
        o.U8(0);
        return o.Length();
    }
    // With no matching record the reply carries CONNECTION_FAILURE with extended status
    // CM_NOT_FOUND, still echoing the 8 bytes.
    const uint16_t ext = CM_NOT_FOUND;
    Head(o, CIP_FORWARD_CLOSE, CIP_CONNECTION_FAILURE, &ext, 1);
    o.Bytes(d.data() + 2, 8);
    o.U8(0);
    o.U8(0);
    return o.Length();
}

uint32_t Manager(int i, const CipRequest& r, std::span<uint8_t> reply)
{
    CipManager* m = Find(CipManagers, r.instance);
    // A manager that exists but is not ready answers STATE_CONFLICT rather than NO_OBJECT.
    if (const uint8_t st = Lookup(m, r.instance, CIP_STATE_CONFLICT))
        return Status(reply, r.service, st);
    if (r.service == CIP_FORWARD_OPEN)
        return ForwardOpen(i, *m, r.data, reply);
    if (r.service == CIP_FORWARD_CLOSE)
        return ForwardClose(i, *m, r.data, reply);
    return Status(reply, r.service, CIP_SERVICE_NOT_SUPPORTED);
}

// Service, path size, path, data: the request record of the first path entry; a status when
// the request cannot be routed (0 when it can).
uint8_t RequestOf(std::span<const uint8_t> msg, CipRequest& r)
{
    if (msg.size() < 2)
        return CIP_NOT_ENOUGH_DATA;
    r.service = msg[0];
    // msg[1] is the path size in words, e.g. 3 means path bytes 2 to 7 and data from byte 8. The
    // comparison subtracts only after size >= 2 has been checked, so it cannot wrap.
    const size_t path = 2u * msg[1];
    if (path > msg.size() - 2)
        return CIP_NOT_ENOUGH_DATA;
    EipPathInfo info {};
    // A request without a path names nothing: it is not sent where the last one went.
    if (path == 0 || Epath_Parse(msg.subspan(2, path), info) != 0 || info.entries == 0)
        return CIP_PATH_SEGMENT_ERROR;
    // Only the first parsed entry is routed. A missing instance or attribute stays 0, and Lookup
    // treats instance 0 as a request to the class.
    r.cls = info.entry[0].cls;
    r.instance = info.entry[0].instance;
    r.attribute = info.entry[0].attribute;
    r.data = msg.subspan(2 + path);
    return CIP_OK;
}

}  // namespace

void CipWriter::Bytes(const void* p, size_t len)
{
    // n never passes buf.size(), since it only grows after this check, so the subtraction cannot
    // wrap. Once one write fails, all later writes are dropped and Length reports 0.
    if (!ok || len > buf.size() - n) {
        ok = false;
        return;
    }
    std::memcpy(buf.data() + n, p, len);
    n += len;
}

void CipWriter::U16(uint16_t v)
{
    uint8_t b[2];
    PutLe16(b, v);
    Bytes(b, 2);
}

void CipWriter::U32(uint32_t v)
{
    uint8_t b[4];
    PutLe32(b, v);
    Bytes(b, 4);
}

void CipWriter::Be16(uint16_t v)
{
    uint8_t b[2];
    PutBe16(b, v);
    Bytes(b, 2);
}

void CipWriter::Be32(uint32_t v)
{
    // High half first, e.g. 0x01020304 is written as 01 02 03 04.
    Be16(static_cast<uint16_t>(v >> 16));
    Be16(static_cast<uint16_t>(v));
}

// ---- routing -------------------------------------------------------------------------------

uint32_t Message_Router_Service(int i, const CipRequest& r, std::span<uint8_t> reply)
{
    // A request to the router class is never served: SERVICE_NOT_SUPPORTED when the instance
    // exists, otherwise NO_OBJECT. It does not go through the class list.
    if (r.cls == CIP_CLASS_ROUTER)
        return Status(reply, r.service, Find(CipRouters, r.instance) ? CIP_SERVICE_NOT_SUPPORTED : CIP_NO_OBJECT);
    // An interface index out of range or without a router makes every class below answer
    // NO_OBJECT.
    const CipRouter* router = i >= 0 && i < NX_IP_COUNT && EipConnEth[i].inst.router >= 0 ? &CipRouters[EipConnEth[i].inst.router]
                                                                                      : nullptr;
    // The class must appear in the router's list. Unused list slots are 0, so class 0 is excluded
    // explicitly, or it would match them.
    if (!router || std::find(std::begin(router->classes), std::end(router->classes), r.cls) == std::end(router->classes) ||
        r.cls == 0)
        return Status(reply, r.service, CIP_NO_OBJECT);
    switch (r.cls) {
    case CIP_CLASS_IDENTITY: return Identity(r, reply);
    case CIP_CLASS_ASSEMBLY: return Assembly(r, reply);
    case CIP_CLASS_CONNECTION: return Connection(r, reply);
    case CIP_CLASS_MANAGER: return Manager(i, r, reply);
    case CIP_CLASS_TCPIP: return TcpIp(r, reply);
    case CIP_CLASS_LINK: return Link(r, reply);
    default: return Status(reply, r.service, CIP_NO_OBJECT);
    }
}

uint32_t Ucmm_Msg(int i, std::span<const uint8_t> request, std::span<uint8_t> reply)
{
    // An empty request gets a 0-byte reply, i.e. no response at all.
    if (request.empty())
        return 0;
    const uint8_t service = request[0];
    // The service filter runs before parsing, so Reset and Apply_Attributes are refused here even
    // though the handlers serve them; over a connection, Conn_Put_Data has no such filter.
    if (service != CIP_GET_ATTRIBUTE_SINGLE && service != CIP_SET_ATTRIBUTE_SINGLE && service != CIP_FORWARD_CLOSE &&
        service != CIP_FORWARD_OPEN)
        return Status(reply, service, CIP_SERVICE_NOT_SUPPORTED);
    CipRequest r {};
    if (const uint8_t st = RequestOf(request, r))
        return Status(reply, service, st == CIP_NOT_ENOUGH_DATA ? CIP_PATH_SEGMENT_ERROR : st);
    return Message_Router_Service(i, r, reply);
}

uint32_t Conn_Put_Data(int i, int conn, std::span<const uint8_t> request, std::span<uint8_t> reply)
{
    // A 0 return means no response: for a bad index, an unused or I/O connection, a state other
    // than ESTABLISHED or 5, or an empty request.
    if (conn < 0 || conn >= CIP_CONNECTIONS)
        return 0;
    const CipConnection& c = CipConnections[conn];
    if (!c.in_use || !Explicit(c) || (c.state != CONN_ESTABLISHED && c.state != 5) || request.empty())
        return 0;
    CipRequest r {};
    if (const uint8_t st = RequestOf(request, r))
        return Status(reply, request[0], st);
    return Message_Router_Service(i, r, reply);
}

// ---- EPATH ---------------------------------------------------------------------------------

int Epath_Parse(std::span<const uint8_t> p, EipPathInfo& info)
{
    // info is reset first; on a failed parse it keeps whatever was filled before the bad segment.
    info = EipPathInfo {};
    uint16_t last_class = 0;
    EipPathEntry* e = nullptr;  // the entry being filled
    size_t at = 0;
    // at never passes p.size(), so p.size() - at cannot wrap.
    auto need = [&](size_t n) { return n <= p.size() - at; };
    while (at < p.size()) {
        const uint8_t s = p[at];
        // Below 0x20 is a port segment. A low nibble of 0x0F means a 16-bit port follows; bit 0x10
        // means a size byte and that many link bytes follow, otherwise one link byte. E.g. 12 04 a
        // b c d is port 2 with a 4-byte link, 6 bytes in all. Link bytes are skipped, and only the
        // last port segment's values remain.
        if (s < 0x20) {
            info.port_present = 1;
            size_t n = 1;
            if ((s & 0x0F) == 0x0F) {
                if (!need(n + 2))
                    return 1;
                info.port = GetLe16(&p[at + n]);
                n += 2;
            } else {
                info.port = s & 0x0F;
            }
            if (s & 0x10) {
                if (!need(n + 1) || !need(n + 1 + p[at + n]))
                    return 1;
                info.extended_link = 1;
                info.link_size = p[at + n];
                n += 1 + info.link_size;
            } else {
                if (!need(n + 1))
                    return 1;
                info.link_size = 1;
                n += 1;
            }
            at += n;
            continue;
        }
        if (s == 0x34) {
            // This segment is skipped as a 10-byte block, and none of its content is kept.
            if (!need(10))
                return 1;
            at += 10;
            continue;
        }
        // Other segments must lie in 0x20 to 0x3F with both low bits clear, so each one accepted
        // here is exactly two bytes: a type byte and an 8-bit value.
        if (s > 0x3F || (s & 0x03) != 0 || !need(2))
            return 1;
        const uint8_t v = p[at + 1];
        switch (s) {
        case 0x20:
            // A class segment always opens a new entry, and a fourth entry fails the parse.
            if (info.entries == 3)
                return 1;
            e = &info.entry[info.entries++];
            e->cls = last_class = v;
            break;
        case 0x24:
        case 0x2C:
            // An instance or connection point opens a new entry unless the entry being filled
            // still takes it; a new entry keeps the class before it.
            if (!e || (s == 0x24 && e->has_instance) || e->has_point || e->has_attribute) {
                if (info.entries == 3 || last_class == 0)
                    return 1;
                e = &info.entry[info.entries++];
                e->cls = last_class;
            }
            if (s == 0x24) {
                e->instance = v;
                e->has_instance = 1;
            } else {
                e->point = v;
                e->has_point = 1;
            }
            break;
        case 0x30:
            // An attribute needs an instance in the current entry and no earlier attribute or
            // connection point.
            if (!e || !e->has_instance || e->has_attribute || e->has_point)
                return 1;
            e->attribute = v;
            e->has_attribute = 1;
            break;
        default:
            return 1;
        }
        at += 2;
    }
    return 0;
}

// ---- set-up --------------------------------------------------------------------------------

void CipInit(int i)
{
    EipInterface& e = EipConnEth[i];
    // Every object of interface i gets instance i + 1, except the assemblies, which take 101 and
    // 100.
    const uint16_t number = static_cast<uint16_t>(i + 1);
    // A second start of the interface takes its own instances again.
    auto drop = [](auto& pool, int8_t& at) {
        // Freeing only clears in_use. The index is reset to -1, so a failed Take below leaves the
        // object absent.
        if (at >= 0)
            pool[at].in_use = 0;
        at = -1;
    };
    drop(CipIdentities, e.inst.identity);
    drop(CipRouters, e.inst.router);
    drop(CipManagers, e.inst.manager);
    drop(CipAssemblies, e.inst.input);
    drop(CipAssemblies, e.inst.output);
    drop(CipTcpIps, e.inst.tcpip);
    drop(CipLinks, e.inst.link);

    // The identity serial is the last four MAC bytes, most significant first, e.g. bytes 2 to 5 of
    // 12 34 56 78 give 0x12345678.
    const uint8_t* mac = tinyImage + kMacAt + 6 * i;
    // Each Take may fail on its own; that object then does not exist, and requests to it get
    // NO_OBJECT.
    if ((e.inst.identity = static_cast<int8_t>(Take(CipIdentities))) >= 0) {
        CipIdentity& id = CipIdentities[e.inst.identity];
        id.vendor_id = EipVendorId;
        id.product_code = EipProductCode;
        id.major = 1;
        id.serial = static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5];
        id.instance = number;
        id.ready = 1;
    }
    if ((e.inst.router = static_cast<int8_t>(Take(CipRouters))) >= 0) {
        CipRouter& r = CipRouters[e.inst.router];
        // Six classes go into eight slots; the remaining two stay 0 from Take's reset.
        const uint16_t classes[] = {CIP_CLASS_IDENTITY, CIP_CLASS_MANAGER, CIP_CLASS_CONNECTION,
                                    CIP_CLASS_ASSEMBLY, CIP_CLASS_TCPIP, CIP_CLASS_LINK};
        std::copy(std::begin(classes), std::end(classes), r.classes);
        r.instance = number;
        r.ready = 1;
    }
    if ((e.inst.manager = static_cast<int8_t>(Take(CipManagers))) >= 0) {
        CipManager& m = CipManagers[e.inst.manager];
        // Every table entry starts at -1, meaning free.
        std::fill(std::begin(m.table), std::end(m.table), -1);
        m.instance = number;
        m.ready = 1;
    }
    // The member bit count is 8 times the configured bytes, e.g. 32 bytes give 256 bits; the
    // 256-byte maximum, 2048 bits, fits in 16 bits.
    if ((e.inst.input = static_cast<int8_t>(Take(CipAssemblies))) >= 0) {
        CipAssembly& a = CipAssemblies[e.inst.input];
        a.data = EipTxData;
        a.member_bits[0] = static_cast<uint16_t>(8 * EipProducedBytes(i));
        a.instance = EIP_INPUT_ASSEMBLY;
        a.ready = 1;
    }
    if ((e.inst.output = static_cast<int8_t>(Take(CipAssemblies))) >= 0) {
        CipAssembly& a = CipAssemblies[e.inst.output];
        a.data = EipRxData;
        a.member_bits[0] = static_cast<uint16_t>(8 * EipConsumedBytes(i));
        a.instance = EIP_OUTPUT_ASSEMBLY;
        a.ready = 1;
    }
    if ((e.inst.tcpip = static_cast<int8_t>(Take(CipTcpIps))) >= 0) {
        CipTcpIp& t = CipTcpIps[e.inst.tcpip];
        t.status = 1;
        // Two words, matching the 4 bytes of kPhysicalLinkPath that attribute 4 sends.
        t.path_words = 2;
        t.instance = number;
        t.ready = 1;
    }
    if ((e.inst.link = static_cast<int8_t>(Take(CipLinks))) >= 0) {
        CipLink& l = CipLinks[e.inst.link];
        l.speed = 100;
        l.flags = 3;
        std::memcpy(l.mac, mac, 6);
        l.instance = number;
        l.ready = 1;
    }
}

// Out-of-range or free records are ignored. EipClose runs while the record is still filled so the
// callback can read it; then every manager entry naming it is freed, and the record is cleared
// last.
void CipCloseConfig(int i, int config)
{
    if (config < 0 || config >= CIP_CONNECTIONS || !CipConnConfigs[config].in_use)
        return;
    EipClose(i, config);
    for (CipManager& m : CipManagers)
        for (int8_t& e : m.table)
            if (e == config)
                e = -1;
    CipConnConfigs[config] = CipConnConfig {};
}
