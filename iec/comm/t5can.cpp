/*
 * Builds CAN ports, messages and signals in three database segments from the code's CAN definition
 * and runs them each cycle over the board's CAN sockets. CheckDef bounds-checks the definition,
 * GetDBSize sizes the segments, Build lays out the records and opens the ports, and BuildHot
 * closes the ports and rebuilds in the existing segments. Each Exchange reads frames into receive
 * messages, runs every signal to move values between variables and message bytes, queues due send
 * messages, clears the cycle's received marks and first-cycle flag, then writes queued frames.
 * Each port also owns application places for frames sent and received by identifier through
 * SendAppMsg, RcvAppMsg and the CANRCVMSG block.
 */
#include "iec/comm/t5can.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board_can.h"
#include "core/util.h"
#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmcnv.h"

namespace {

// --- the definition in the code -----------------------------------------------------------------

constexpr uint32_t kHeadBytes = 32, kPortDefBytes = 80, kSigDefBytes = 16, kScaleBytes = 8;
// A port definition holds its name at offset 16, at most 15 bytes and not necessarily terminated.
constexpr uint32_t kNameAt = 16, kNameMax = 15;

// Kinds below 0x81 move a value between variable and message, the low bits telling receive (1)
// from send (2); 0x81..0x88 report status or steer a message.
enum : uint8_t {
    K_RCV_BYTES = 1, K_SND_BYTES = 2, K_RCV_BITS = 0x11, K_SND_BITS = 0x12, K_RCV_19 = 0x21, K_SND_19 = 0x22,
    K_ERRORS = 0x81, K_BUSOFF = 0x82, K_MSG_RECEIVED = 0x83, K_PORT_RECEIVED = 0x84, K_REQUEST = 0x85,
    K_STATUS = 0x86, K_SPCOUT = 0x87, K_LENGTH = 0x88,
};

bool KnownKind(uint8_t k)
{
    switch (k) {
    case K_RCV_BYTES: case K_SND_BYTES: case K_RCV_BITS: case K_SND_BITS: case K_RCV_19: case K_SND_19:
        return true;
    default:
        return k >= K_ERRORS && k <= K_LENGTH;
    }
}
bool ValueKind(uint8_t k) { return k < K_ERRORS; }
bool ReceiveKind(uint8_t k) { return k == K_RCV_BYTES || k == K_RCV_BITS || k == K_RCV_19; }

// Header counts and code offsets of the port table, the receive and send message definitions, the
// 16-byte signal definitions and the 8-byte scaling pairs (version 2 and later).
struct Def {
    uint16_t version, ports, rcv, snd, signals, places;
    uint32_t portAt, rcvAt, sndAt, sigAt, scaleAt;
};

struct SigDef {
    uint16_t msg;
    uint8_t start, kind, mask, len, canType, order, send, varType;
    uint16_t varIndex;
    uint32_t ctOffset;
};

const uint8_t* At(const T5Code* c, uint64_t off, uint64_t len) { return T5VMCode_At(c, off, len); }

bool ReadDef(const T5Code* c, Def* d)
{
    const uint8_t* h = T5VMCode_GetCanDef(c);
    if (!h || !At(c, h - c->data, kHeadBytes))
        return false;
    d->version = GetLe16(h);
    d->ports = GetLe16(h + 2);
    d->rcv = GetLe16(h + 4);
    d->snd = GetLe16(h + 6);
    d->signals = GetLe16(h + 8);
    d->places = GetLe16(h + 10);
    d->portAt = GetLe32(h + 12);
    d->rcvAt = GetLe32(h + 16);
    d->sndAt = GetLe32(h + 20);
    d->sigAt = GetLe32(h + 24);
    d->scaleAt = GetLe32(h + 28);
    return true;
}

SigDef ReadSig(const T5Code* c, uint32_t at)
{
    const uint8_t* p = c->data + at;
    return {GetLe16(p), p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], GetLe16(p + 10), GetLe32(p + 12)};
}

// Bit 7 of a message definition's 16th byte marks 8 initial data bytes after the first 16.
uint32_t MsgDefBytes(const T5Code* c, uint32_t at) { return (c->data[at + 15] & 0x80) ? 24 : 16; }

// Bytes of one value of a numeric type, 0 for any other code.
uint32_t Width(uint16_t type)
{
    // T5Tools_TypeClass supplies the width; STRING is excluded so every signal variable has a
    // fixed numeric width.
    uint32_t w = 0;
    return type != T5C_STRING && T5Tools_TypeClass(type, nullptr, nullptr, &w) ? w : 0;
}

bool Fail(const char* what, unsigned index)
{
    T5EVSTRACE("CAN definition: %s %u\n", what, index);
    return false;
}

// Walks one direction's message definitions: each inside the code, on the port the port table
// gives it, receive identifiers ascending within a port. `at` ends past the last one.
bool CheckMessages(const T5Code* c, const Def& d, uint32_t at, bool send)
{
    // m counts messages over all ports, so the total can be matched against the header count at
    // the end.
    uint32_t m = 0;
    for (uint16_t p = 0; p < d.ports; ++p) {
        const uint32_t portDef = d.portAt + p * kPortDefBytes;
        // Offset 2 of a port definition holds its receive count, offset 4 its send count.
        const uint16_t count = GetLe16(c->data + portDef + (send ? 4 : 2));
        uint32_t lastId = 0;
        for (uint16_t k = 0; k < count; ++k, ++m) {
            // The 16-byte check makes byte 15 readable before MsgDefBytes decides the full length.
            if (!At(c, at, 16) || !At(c, at, MsgDefBytes(c, at)))
                return Fail("message outside the code", m);
            if (GetLe16(c->data + at + 12) != p)
                return Fail("message on the wrong port", m);
            const uint32_t id = GetLe32(c->data + at);
            // Strictly ascending receive identifiers let FindRcvMsg binary-search a port's list.
            if (!send && k && id <= lastId)
                return Fail("receive identifiers not ascending at message", m);
            lastId = id;
            at += MsgDefBytes(c, at);
        }
    }
    return m == (send ? d.snd : d.rcv) || Fail(send ? "send messages counted" : "receive messages counted", m);
}

bool CheckDef(const T5Code* c, Def* d)
{
    if (!ReadDef(c, d))
        return Fail("header outside the code", 0);
    if (!At(c, d->portAt, uint64_t{d->ports} * kPortDefBytes))
        return Fail("ports outside the code", d->ports);
    if (!CheckMessages(c, *d, d->rcvAt, false) || !CheckMessages(c, *d, d->sndAt, true))
        return false;
    if (!At(c, d->sigAt, uint64_t{d->signals} * kSigDefBytes))
        return Fail("signals outside the code", d->signals);
    if (d->version >= 2 && !At(c, d->scaleAt, uint64_t{d->signals} * kScaleBytes))
        return Fail("scaling table outside the code", d->signals);
    // All message records, including two sets of places per port, must fit the 16-bit segment
    // counts. Example: 10 receive, 5 send, 2 ports with 4 places give 10 + 5 + 16 = 31.
    if (uint64_t{d->rcv} + d->snd + 2ull * d->ports * d->places > 0xFFFF)
        return Fail("too many messages", d->rcv + d->snd);
    for (uint16_t s = 0; s < d->signals; ++s) {
        const SigDef g = ReadSig(c, d->sigAt + s * kSigDefBytes);
        if (!KnownKind(g.kind))
            return Fail("unknown kind of signal", s);
        // A signal's message index counts within its direction: receive messages for receive
        // signals, send messages otherwise.
        if (g.msg >= (g.send ? d->snd : d->rcv))
            return Fail("message index of signal", s);
        // The variable must be numeric, and value kinds also need a numeric frame type.
        if (!Width(g.varType) || (ValueKind(g.kind) && !Width(g.canType)))
            return Fail("type of signal", s);
    }
    return true;
}

// --- records ------------------------------------------------------------------------------------

template <class T>
T* Rec(T5VmDb* db, uint32_t off)
{
    return static_cast<T*>(T5_DbPtr(db, off));
}
T5CanPort* Ports(T5VmDb* db) { return T5_Seg<T5CanPort>(db, T5SEG_CANPORTS); }
T5CanMsg* Msgs(T5VmDb* db) { return T5_Seg<T5CanMsg>(db, T5SEG_CANMSGS); }
T5CanSignal* Sigs(T5VmDb* db) { return T5_Seg<T5CanSignal>(db, T5SEG_CANVARS); }
uint16_t NbPorts(T5VmDb* db) { return db->table[T5SEG_CANPORTS].used; }

const T5Code* CodeOf(T5VmDb* db) { return T5VMCode_OfDb(db); }

uint8_t LockMask(uint16_t type)
{
    uint8_t bit = 0;
    T5Tools_TypeClass(type, nullptr, &bit, nullptr);
    return bit;
}

// The variable of a signal: its database offset and its lock byte's (0 for none); false when
// the index or the complex-type offset lies outside its segment.
bool Variable(T5VmDb* db, const SigDef& g, uint32_t* var, uint32_t* lock)
{
    *lock = 0;
    // Index 0 places the variable in the complex-type segment at ctOffset, which must hold its
    // whole width; such variables have no lock byte.
    if (g.varIndex == 0) {
        const T5DbTable& ct = db->table[T5SEG_CTSEG];
        if (uint64_t{g.ctOffset} + Width(g.varType) > T5_SegBytes(ct) || !T5_SegBytes(ct))
            return false;
        *var = ct.data + g.ctOffset;
        return true;
    }
    void* p = T5Tools_GetAnyParam(db, g.varType, g.varIndex, nullptr, nullptr);
    if (!p)
        return false;
    *var = T5_DbOffset(db, p);
    if (g.varIndex < db->table[T5SEG_LOCKFLAGS].capacity)
        *lock = db->table[T5SEG_LOCKFLAGS].data + g.varIndex;
    return true;
}

int OpenPorts(const T5Code* c, T5VmDb* db)
{
    T5Can_PreOpen();
    int rc = 0;
    for (uint16_t p = 0; p < NbPorts(db); ++p) {
        T5CanPort& port = Ports(db)[p];
        char name[kNameMax + 1] = {};
        // The name is copied into a zeroed buffer one longer, which terminates a 15-byte name.
        std::memcpy(name, c->data + port.name, kNameMax);
        // A failing port makes the result 1, but the other ports are still opened.
        if (T5Can_Open(&port, name))
            rc = 1;
    }
    return rc;
}

int BuildRecords(const T5Code* c, T5VmDb* db)
{
    Def d;
    if (!CheckDef(c, &d))
        return 1;
    db->table[T5SEG_CANPORTS].used = d.ports;
    // Record order: all receive messages, all send messages, then per port its receive places
    // followed by its send places.
    db->table[T5SEG_CANMSGS].used = static_cast<uint16_t>(d.rcv + d.snd + 2u * d.ports * d.places);
    db->table[T5SEG_CANVARS].used = d.signals;
    T5CanMsg* msgs = Msgs(db);
    std::memset(msgs, 0, sizeof(T5CanMsg) * db->table[T5SEG_CANMSGS].used);
    uint32_t rcvAt = d.rcvAt, sndAt = d.sndAt, nextRcv = 0, nextSnd = d.rcv, nextApp = d.rcv + d.snd;
    for (uint16_t p = 0; p < d.ports; ++p) {
        T5CanPort& port = Ports(db)[p];
        const uint32_t def = d.portAt + p * kPortDefBytes;
        port = T5CanPort{};
        port.def = def;
        // Every port starts in its first cycle; the word at offset 10 equal to 1 selects mode 1.
        port.flags = T5CANP_FIRST | (GetLe16(c->data + def + 10) == 1 ? T5CANP_MODE1 : 0);
        port.word12 = GetLe16(c->data + def + 12);
        port.places = d.places;
        port.nbRcv = GetLe16(c->data + def + 2);
        port.nbSnd = GetLe16(c->data + def + 4);
        port.name = def + kNameAt;
        // -1 means no socket, which makes the exchange hooks do nothing for the port until
        // T5Can_Open succeeds.
        port.socket = -1;
        const uint32_t portOff = T5_DbOffset(db, &port);
        port.rcv = T5_DbOffset(db, msgs + nextRcv);
        port.snd = T5_DbOffset(db, msgs + nextSnd);
        port.appRcv = T5_DbOffset(db, msgs + nextApp);
        port.appSnd = T5_DbOffset(db, msgs + nextApp + d.places);
        // Places know their port from the start; SendAppMsg and FindRcvMsg keep this link when
        // they reset a place.
        for (uint16_t k = 0; k < 2 * d.places; ++k)
            msgs[nextApp + k].port = portOff;
        nextApp += 2u * d.places;
        for (int dir = 0; dir < 2; ++dir) {
            const bool send = dir == 1;
            uint32_t& at = send ? sndAt : rcvAt;
            uint32_t& next = send ? nextSnd : nextRcv;
            for (uint16_t k = 0; k < (send ? port.nbSnd : port.nbRcv); ++k) {
                T5CanMsg& m = msgs[next++];
                const uint8_t* md = c->data + at;
                m.def = at;
                m.port = portOff;
                m.id = GetLe32(md);
                // Frame length is capped at 8 data bytes.
                m.len = std::min<uint8_t>(md[14], 8);
                if (send)
                    m.flags = T5CANM_SEND | ((md[15] & 0x40) ? T5CANM_OPTION : 0);
                if (md[15] & 0x80)
                    std::memcpy(m.data, md + 16, 8);
                at += MsgDefBytes(c, at);
            }
        }
    }
    for (uint16_t s = 0; s < d.signals; ++s) {
        T5CanSignal& r = Sigs(db)[s];
        r = T5CanSignal{};
        r.def = d.sigAt + s * kSigDefBytes;
        const SigDef g = ReadSig(c, r.def);
        if (d.version >= 2) {
            const uint32_t at = d.scaleAt + s * kScaleBytes;
            float gain, offset;
            std::memcpy(&gain, c->data + at, 4);
            std::memcpy(&offset, c->data + at + 4, 4);
            // The scale is recorded only when it differs from gain 1, offset 0, so identity pairs
            // convert directly.
            if (gain != 1.0f || offset != 0.0f)
                r.scale = at;
        }
        // Send message indices are shifted past the receive block.
        r.msg = T5_DbOffset(db, msgs + (g.send ? d.rcv : 0) + g.msg);
        if (!Variable(db, g, &r.var, &r.lock)) {
            T5EVSTRACE("CAN definition: variable of signal %u\n", s);
            return 1;
        }
        r.lockMask = LockMask(g.varType);
    }
    return 0;
}

// --- values -------------------------------------------------------------------------------------

// A value of `width` bytes as an unsigned integer and back, independent of the host's byte order.
uint64_t LoadBits(const uint8_t* raw, uint32_t width)
{
    switch (width) {
    case 1: return raw[0];
    case 2: { uint16_t v; std::memcpy(&v, raw, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, raw, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, raw, 8); return v; }
    }
}
void StoreBits(uint8_t* raw, uint32_t width, uint64_t v)
{
    switch (width) {
    case 1: raw[0] = static_cast<uint8_t>(v); break;
    case 2: { const auto x = static_cast<uint16_t>(v); std::memcpy(raw, &x, 2); break; }
    case 4: { const auto x = static_cast<uint32_t>(v); std::memcpy(raw, &x, 4); break; }
    default: std::memcpy(raw, &v, 8); break;
    }
}

struct Scale {
    float gain, offset;
};
bool ScaleOf(const T5Code* c, const T5CanSignal& s, Scale* k)
{
    if (!s.scale)
        return false;
    std::memcpy(&k->gain, c->data + s.scale, 4);
    std::memcpy(&k->offset, c->data + s.scale + 4, 4);
    return true;
}

// A raw frame value of `rawType` into the variable, scaled when the signal has a pair.
void IntoVariable(T5VmDb* db, const T5Code* c, const T5CanSignal& s, const SigDef& g, uint64_t bits, uint16_t rawType)
{
    // Scaled values pass through REAL as (raw - offset) / gain. Example: gain 0.5, offset 10 and
    // raw 30 give 40.
    uint8_t raw[8] = {};
    StoreBits(raw, Width(rawType), bits);
    void* var = Rec<void>(db, s.var);
    Scale k;
    if (ScaleOf(c, s, &k)) {
        float r = 0;
        T5VMCnv_ConvBin(&r, raw, T5C_REAL, rawType);
        r = (r - k.offset) / k.gain;
        T5VMCnv_ConvBin(var, &r, g.varType, T5C_REAL);
    } else {
        T5VMCnv_ConvBin(var, raw, g.varType, rawType);
    }
}

// The variable as a raw frame value of `rawType`, scaled when the signal has a pair.
uint64_t FromVariable(T5VmDb* db, const T5Code* c, const T5CanSignal& s, const SigDef& g, uint16_t rawType)
{
    uint8_t raw[8] = {};
    const void* var = Rec<void>(db, s.var);
    Scale k;
    if (ScaleOf(c, s, &k)) {
        float r = 0;
        T5VMCnv_ConvBin(&r, var, T5C_REAL, g.varType);
        // The inverse of the receive scaling: 40 * 0.5 + 10 gives the raw 30 again.
        r = r * k.gain + k.offset;
        T5VMCnv_ConvBin(raw, &r, rawType, T5C_REAL);
    } else {
        T5VMCnv_ConvBin(raw, var, rawType, g.varType);
    }
    return LoadBits(raw, Width(rawType));
}

uint32_t VarAsUdint(T5VmDb* db, const T5CanSignal& s, const SigDef& g)
{
    uint32_t v = 0;
    T5VMCnv_ConvBin(&v, Rec<void>(db, s.var), T5C_UDINT, g.varType);
    return v;
}

bool Locked(T5VmDb* db, const T5CanSignal& s) { return s.lock && (*Rec<uint8_t>(db, s.lock) & s.lockMask); }

void WriteStatus(T5VmDb* db, const T5CanSignal& s, const SigDef& g, uint32_t v)
{
    if (!Locked(db, s))
        T5VMCnv_ConvBin(Rec<void>(db, s.var), &v, g.varType, T5C_UDINT);
}

// The bit walk of kinds 17 and 18: the data bit positions (byte * 8 + bit) of the value's n bits
// in the order the walk visits them; false when the walk would leave the 8 data bytes.
bool BitWalk(const SigDef& g, unsigned* pos)
{
    const unsigned n = g.len;
    // More than 64 bits or a start past byte 7 cannot be walked.
    if (n == 0 || n > 64 || g.start >= 8)
        return false;
    unsigned byte = g.start, bit;
    // Order 0 starts at the lowest set bit of mask and climbs, moving to the next byte after bit
    // 7. Example: start 2, mask 0x10, len 6 gives positions 20..23 then 24, 25.
    if (g.order == 0) {
        bit = g.mask ? static_cast<unsigned>(__builtin_ctz(g.mask)) : 0;
        for (unsigned i = 0; i < n; ++i) {
            if (byte >= 8)
                return false;
            pos[i] = byte * 8 + bit;
            if (++bit == 8)
                bit = 0, ++byte;
        }
    } else {
        // Otherwise the walk starts at the highest set bit of mask >> 1, or bit 7 when that is 0,
        // and descends, moving to the next byte after bit 0.
        const unsigned half = g.mask >> 1;
        bit = half ? 31u - static_cast<unsigned>(__builtin_clz(half)) : 7;
        for (unsigned i = 0; i < n; ++i) {
            if (byte >= 8)
                return false;
            pos[i] = byte * 8 + bit;
            if (bit-- == 0)
                bit = 7, ++byte;
        }
    }
    return true;
}

void SetBit(uint8_t* data, unsigned pos, bool on, bool* changed)
{
    const uint8_t m = static_cast<uint8_t>(1u << (pos & 7));
    const uint8_t old = data[pos >> 3];
    data[pos >> 3] = on ? (old | m) : (old & ~m);
    *changed |= data[pos >> 3] != old;
}

void RunSignal(T5VmDb* db, const T5Code* c, const T5CanSignal& s)
{
    const SigDef g = ReadSig(c, s.def);
    T5CanMsg& m = *Rec<T5CanMsg>(db, s.msg);
    T5CanPort& port = *Rec<T5CanPort>(db, m.port);
    // Receive kinds act only on a message received this cycle and only when the variable is not
    // locked.
    if (ReceiveKind(g.kind) && (!(m.flags & T5CANM_RECEIVED) || Locked(db, s)))
        return;
    bool changed = false;
    switch (g.kind) {
    case K_RCV_BYTES:
    case K_SND_BYTES: {
        // The bytes must fit the 8 data bytes.
        if (g.start + g.len > 8 || (g.mask && g.start >= 8))
            return;
        // A nonzero byte order with 2 or more bytes makes the first byte most significant.
        // Example: data 0x12 0x34 gives 0x1234 reversed, 0x3412 otherwise.
        const bool reverse = g.order != 0 && g.len >= 2;
        if (g.kind == K_RCV_BYTES) {
            // A nonzero mask turns the signal into one BOOL taken from the masked bits of the
            // start byte.
            if (g.mask) {
                IntoVariable(db, c, s, g, (m.data[g.start] & g.mask) ? 1 : 0, T5C_BOOL);
                return;
            }
            uint64_t v = 0;
            for (unsigned i = 0; i < g.len; ++i)
                v |= uint64_t{m.data[g.start + (reverse ? g.len - 1 - i : i)]} << (8 * i);
            IntoVariable(db, c, s, g, v, g.canType);
            return;
        }
        const uint64_t v = FromVariable(db, c, s, g, g.canType);
        if (g.mask) {
            const uint8_t old = m.data[g.start];
            // The low byte of the value sets or clears all masked bits together.
            m.data[g.start] = (v & 0xFF) ? (old | g.mask) : (old & ~g.mask);
            changed = m.data[g.start] != old;
        } else {
            for (unsigned i = 0; i < g.len; ++i) {
                const auto b = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
                uint8_t& at = m.data[g.start + (reverse ? g.len - 1 - i : i)];
                changed |= at != b;
                at = b;
            }
        }
        break;
    }
    case K_RCV_BITS:
    case K_SND_BITS: {
        unsigned pos[64];
        if (!BitWalk(g, pos))
            return;
        // Byte order 0 visits the value from its least significant bit, otherwise from its most.
        auto valueBit = [&](unsigned i) { return g.order == 0 ? i : g.len - 1u - i; };
        if (g.kind == K_RCV_BITS) {
            uint64_t v = 0;
            for (unsigned i = 0; i < g.len; ++i)
                if (m.data[pos[i] >> 3] & (1u << (pos[i] & 7)))
                    v |= uint64_t{1} << valueBit(i);
            IntoVariable(db, c, s, g, v, g.canType);
            return;
        }
        const uint64_t v = FromVariable(db, c, s, g, g.canType);
        for (unsigned i = 0; i < g.len; ++i)
            SetBit(m.data, pos[i], (v >> valueBit(i)) & 1, &changed);
        break;
    }
    case K_RCV_19:
    case K_SND_19: {
        if (g.start + 3 > 8)
            return;
        uint8_t* d = m.data + g.start;
        if (g.kind == K_RCV_19) {
            // The value is bytes 0 and 1 plus the top 3 bits of byte 2 as bits 16..18. Example:
            // 0x34 0x12 0xA0 gives 0x51234.
            IntoVariable(db, c, s, g, d[0] | d[1] << 8 | uint32_t{static_cast<uint8_t>(d[2] >> 5)} << 16, T5C_UDINT);
            return;
        }
        // Without a scale the variable converts as UDINT; the low 5 bits of byte 2 are kept as
        // they were.
        const uint64_t v = s.scale ? FromVariable(db, c, s, g, g.canType) : FromVariable(db, c, s, g, T5C_UDINT);
        const uint8_t b[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>((d[2] & 0x1F) | ((v >> 16) & 7) << 5)};
        changed = std::memcmp(d, b, 3) != 0;
        std::memcpy(d, b, 3);
        break;
    }
    case K_ERRORS: WriteStatus(db, s, g, T5Can_GetErrors(&port)); break;
    case K_BUSOFF: WriteStatus(db, s, g, T5Can_GetBusOffFlag(&port)); break;
    case K_MSG_RECEIVED: WriteStatus(db, s, g, (m.flags & T5CANM_RECEIVED) ? 1 : 0); break;
    case K_PORT_RECEIVED: WriteStatus(db, s, g, (port.flags & T5CANP_RECEIVED) ? 1 : 0); break;
    case K_STATUS: WriteStatus(db, s, g, m.status); break;
    // A nonzero variable raises one send request and is reset to 0, so each set of the variable
    // requests once.
    case K_REQUEST: {
        auto* var = Rec<uint8_t>(db, s.var);
        const uint32_t w = Width(g.varType);
        if (std::any_of(var, var + w, [](uint8_t b) { return b != 0; })) {
            m.flags |= T5CANM_REQUEST;
            std::memset(var, 0, w);
        }
        break;
    }
    case K_SPCOUT: {
        const uint32_t v = VarAsUdint(db, s, g);
        // The special output hook runs only when the value changes.
        if (v != m.spcOut) {
            m.spcOut = v;
            T5CAN_OnSpcOut(&port, &m);
        }
        break;
    }
    case K_LENGTH: {
        const uint32_t v = VarAsUdint(db, s, g);
        // The length is taken only when 8 or less and the message was not received this cycle.
        if (v <= 8 && !(m.flags & T5CANM_RECEIVED))
            m.len = static_cast<uint8_t>(v);
        break;
    }
    default: break;
    }
    // CHANGED lets change-driven messages become due in Schedule.
    if (changed)
        m.flags |= T5CANM_CHANGED;
}

void Schedule(T5VmDb* db, const T5Code* c, T5CanPort& port, uint32_t now, bool first)
{
    T5CanMsg* m = Rec<T5CanMsg>(db, port.snd);
    for (uint16_t k = 0; k < port.nbSnd; ++k, ++m) {
        if (m->flags & T5CANM_QUEUED)
            continue;
        const uint8_t* md = c->data + m->def;
        const uint32_t period = GetLe32(md + 4), cycle = GetLe32(md + 8);
        // A lastSend of 0 counts as not yet set and starts timing now.
        if (m->lastSend == 0)
            m->lastSend = now;
        const uint32_t elapsed = T5_Elapsed(now, m->lastSend);
        bool due = false;
        // The mode is the low nibble of byte 15: 1 periodic, 2 on request, 3 every cycle time or
        // on change once period has elapsed. Example, mode 3 with period 100 and cycle 1000: a
        // changed message waits 100 after its last send, an unchanged one goes every 1000.
        switch (md[15] & 0x0F) {
        case 1: due = first || elapsed >= period; break;
        case 2:
            due = (m->flags & T5CANM_REQUEST) != 0;
            m->flags &= ~T5CANM_REQUEST;
            break;
        case 3:
            due = first || (cycle && elapsed >= cycle) || ((m->flags & T5CANM_CHANGED) && elapsed >= period);
            break;
        default: break;
        }
        if (!due)
            continue;
        // Due messages are appended to the port's queue linked through next offsets; head and tail
        // 0 mean an empty queue.
        m->flags |= T5CANM_QUEUED;
        m->next = 0;
        const uint32_t off = T5_DbOffset(db, m);
        if (port.tail)
            Rec<T5CanMsg>(db, port.tail)->next = off;
        else
            port.head = off;
        port.tail = off;
        m->lastSend = now;
    }
}

// Puts a message a write could not carry back where it was taken, with the flags it had.
void Requeue(T5VmDb* db, T5CanPort& port, T5CanMsg& m, uint16_t flags)
{
    // Application places are not linked, so restoring their flags leaves them queued; other
    // messages go back to the head of the queue.
    m.flags = flags;
    if (m.flags & T5CANM_APP)
        return;  // a due place stays due
    m.next = port.head;
    port.head = T5_DbOffset(db, &m);
    if (!port.tail)
        port.tail = port.head;
}

bool SameName(const char* a, const char* b, size_t max)
{
    // a must equal b within max characters and be no longer than max.
    return std::strncmp(a, b, max) == 0 && std::strlen(a) <= max;
}

}  // namespace

// --- the runtime's calls -------------------------------------------------------------------------

int T5VMCan_CheckDef(const T5Code* code)
{
    Def d;
    // 0 when the code has no CAN definition or a valid one.
    return !T5VMCode_GetCanDef(code) || CheckDef(code, &d) ? 0 : 1;
}

int T5VMCan_GetDBSize(const T5Code* code, T5DbTable* dir)
{
    dir[T5SEG_CANPORTS].elemSize = sizeof(T5CanPort);
    dir[T5SEG_CANMSGS].elemSize = sizeof(T5CanMsg);
    dir[T5SEG_CANVARS].elemSize = sizeof(T5CanSignal);
    // Capacities stay 0 without a definition, so no segment bytes are reserved.
    dir[T5SEG_CANPORTS].capacity = dir[T5SEG_CANMSGS].capacity = dir[T5SEG_CANVARS].capacity = 0;
    if (!T5VMCode_GetCanDef(code))
        return 0;
    Def d;
    if (!CheckDef(code, &d))
        return 1;
    dir[T5SEG_CANPORTS].capacity = d.ports;
    dir[T5SEG_CANMSGS].capacity = static_cast<uint16_t>(d.rcv + d.snd + 2u * d.ports * d.places);
    dir[T5SEG_CANVARS].capacity = d.signals;
    return 0;
}

int T5VMCan_Build(const T5Code* code, T5VmDb* db)
{
    db->table[T5SEG_CANPORTS].used = db->table[T5SEG_CANMSGS].used = db->table[T5SEG_CANVARS].used = 0;
    if (!T5VMCode_GetCanDef(code))
        return 0;
    // On failure the port count is 0, so Exchange and Close see no ports.
    if (T5VMCan_CanBuildHot(code, db) || BuildRecords(code, db)) {
        db->table[T5SEG_CANPORTS].used = 0;
        return 1;
    }
    return OpenPorts(code, db);
}

int T5VMCan_CanBuildHot(const T5Code* code, T5VmDb* db)
{
    if (!T5VMCode_GetCanDef(code))
        return 0;
    Def d;
    if (!CheckDef(code, &d))
        return 1;
    // 1 when the new definition is invalid or needs more records than the segments hold.
    return d.ports > db->table[T5SEG_CANPORTS].capacity ||
           d.rcv + d.snd + 2u * d.ports * d.places > db->table[T5SEG_CANMSGS].capacity ||
           d.signals > db->table[T5SEG_CANVARS].capacity;
}

int T5VMCan_BuildHot(const T5Code* code, T5VmDb* db)
{
    if (T5VMCan_CanBuildHot(code, db))
        return 1;
    // Old sockets must be closed before Build resets every port's socket to -1.
    for (uint16_t p = 0; p < NbPorts(db); ++p)
        T5Can_Close(&Ports(db)[p]);
    return T5VMCan_Build(code, db);
}

void T5VMCan_Close(T5VmDb* db)
{
    for (uint16_t p = 0; p < NbPorts(db); ++p)
        T5Can_Close(&Ports(db)[p]);
    T5Can_PostClose();
}

int T5VMCan_Exchange(T5VmDb* db, uint32_t now)
{
    const uint16_t nports = NbPorts(db);
    const T5Code* c = CodeOf(db);
    if (!nports || !c)
        return 0;
    T5CanPort* ports = Ports(db);
    // The first-cycle flag of port 0 serves all ports and is cleared after scheduling, so a port
    // reading its own flag is not needed.
    const bool first = (ports[0].flags & T5CANP_FIRST) != 0;
    for (uint16_t p = 0; p < nports; ++p)
        T5Can_OnPreExchange(db, &ports[p]);
    for (uint16_t s = 0; s < db->table[T5SEG_CANVARS].used; ++s)
        RunSignal(db, c, Sigs(db)[s]);
    for (uint16_t p = 0; p < nports; ++p)
        Schedule(db, c, ports[p], now, first);
    // Received marks of receive and send lists last one cycle; receive places keep theirs until
    // RcvAppMsg takes the message.
    for (uint16_t p = 0; p < nports; ++p) {
        ports[p].flags &= ~T5CANP_RECEIVED;
        T5CanMsg* r = Rec<T5CanMsg>(db, ports[p].rcv);
        for (uint16_t k = 0; k < ports[p].nbRcv; ++k)
            r[k].flags &= ~T5CANM_RECEIVED;
        T5CanMsg* s = Rec<T5CanMsg>(db, ports[p].snd);
        for (uint16_t k = 0; k < ports[p].nbSnd; ++k)
            s[k].flags &= ~T5CANM_RECEIVED;
    }
    ports[0].flags &= ~T5CANP_FIRST;
    for (uint16_t p = 0; p < nports; ++p)
        T5Can_OnPostExchange(db, &ports[p]);
    return 0;
}

// --- application messages ------------------------------------------------------------------------

T5CanPort* _T5VMCan_FindPort(T5VmDb* db, const char* name)
{
    const uint16_t n = NbPorts(db);
    const T5Code* c = CodeOf(db);
    if (!n || !c)
        return nullptr;
    // A null or empty name means the first port.
    if (!name || !*name)
        return &Ports(db)[0];
    for (uint16_t p = 0; p < n; ++p) {
        char own[kNameMax + 1] = {};
        std::memcpy(own, c->data + Ports(db)[p].name, kNameMax);
        if (SameName(name, own, kNameMax))
            return &Ports(db)[p];
    }
    // A name that matches no port but starts with a digit 1..9 picks the port by number from 1.
    if (*name >= '1' && *name <= '9') {
        const long k = std::strtol(name, nullptr, 10);
        if (k >= 1 && k <= n)
            return &Ports(db)[k - 1];
    }
    return nullptr;
}

int T5VMCan_SendAppMsg(T5VmDb* db, const char* name, uint32_t id, uint32_t len, const uint8_t* data, int option)
{
    T5CanPort* port = _T5VMCan_FindPort(db, name);
    // No port, no places or more than 8 bytes return 0.
    if (!port || !port->places || len > 8)
        return 0;
    T5CanMsg* m = Rec<T5CanMsg>(db, port->appSnd);
    for (uint16_t k = 0; k < port->places; ++k, ++m) {
        // The first place not already queued takes the message; it keeps its port link.
        if (m->flags & T5CANM_QUEUED)
            continue;
        const uint32_t portOff = m->port;
        *m = T5CanMsg{};
        m->port = portOff;
        m->id = id;
        m->len = static_cast<uint8_t>(len);
        if (len)
            std::memcpy(m->data, data, len);
        m->flags = T5CANM_APP | T5CANM_QUEUED | (option ? T5CANM_OPTION : 0);
        return 1;
    }
    return 0;
}

int T5VMCan_RcvAppMsg(T5VmDb* db, const char* name, uint32_t* id, uint32_t* len, uint8_t* data)
{
    T5CanPort* port = _T5VMCan_FindPort(db, name);
    if (!port)
        return 0;
    T5CanMsg* m = Rec<T5CanMsg>(db, port->appRcv);
    for (uint16_t k = 0; k < port->places; ++k, ++m) {
        if (!(m->flags & T5CANM_RECEIVED))
            continue;
        *id = m->id;
        *len = m->len;
        // All 8 bytes are copied, so data must hold 8.
        std::memcpy(data, m->data, 8);
        m->flags &= ~T5CANM_RECEIVED;
        return 1;
    }
    return 0;
}

// --- driver operations ----------------------------------------------------------------------------

T5CanMsg* T5VMCan_PeekNextSndMsg(T5VmDb* db, T5CanPort* port)
{
    // Scheduled messages go first, then queued send places in place order.
    if (port->head)
        return Rec<T5CanMsg>(db, port->head);
    T5CanMsg* m = port->places ? Rec<T5CanMsg>(db, port->appSnd) : nullptr;
    for (uint16_t k = 0; m && k < port->places; ++k, ++m)
        if (m->flags & T5CANM_QUEUED)
            return m;
    return nullptr;
}

T5CanMsg* T5VMCan_PopNextSndMsg(T5VmDb* db, T5CanPort* port)
{
    T5CanMsg* m = T5VMCan_PeekNextSndMsg(db, port);
    if (!m)
        return nullptr;
    // Places are not linked; popping only unqueues them.
    if (m->flags & T5CANM_APP) {
        m->flags &= ~T5CANM_QUEUED;
        return m;
    }
    port->head = m->next;
    if (!port->head)
        port->tail = 0;
    m->next = 0;
    // Sending ends a message's queued, changed and request states.
    m->flags &= ~(T5CANM_QUEUED | T5CANM_CHANGED | T5CANM_REQUEST);
    return m;
}

T5CanMsg* T5VMCan_FindRcvMsg(T5VmDb* db, T5CanPort* port, uint32_t id)
{
    T5CanMsg* list = port->nbRcv ? Rec<T5CanMsg>(db, port->rcv) : nullptr;
    if (list) {
        // The receive identifiers of a port ascend (checked at build).
        T5CanMsg* end = list + port->nbRcv;
        T5CanMsg* it = std::lower_bound(list, end, id, [](const T5CanMsg& m, uint32_t v) { return m.id < v; });
        if (it != end && it->id == id)
            return it;
    }
    // An unknown identifier takes the first receive place not holding an unread message; with none
    // free the frame is dropped.
    T5CanMsg* m = port->places ? Rec<T5CanMsg>(db, port->appRcv) : nullptr;
    for (uint16_t k = 0; m && k < port->places; ++k, ++m) {
        if (m->flags & T5CANM_RECEIVED)
            continue;
        const uint32_t portOff = m->port;
        *m = T5CanMsg{};
        m->port = portOff;
        m->id = id;
        m->len = 8;
        m->flags = T5CANM_APP | T5CANM_RECEIVED;
        m->mark = 0x80;
        return m;
    }
    return nullptr;
}

void T5VMCan_MarkRcvMsg(T5VmDb* db, T5CanPort* port, T5CanMsg* m)
{
    const T5Code* c = CodeOf(db);
    m->flags |= T5CANM_RECEIVED;
    m->mark |= 0x80;
    port->flags |= T5CANP_RECEIVED;
    // With bit 0 of the port definition's word at offset 14, identifiers 0x700..0x77F have bit 7
    // of their first data byte cleared.
    if (c && (GetLe16(c->data + port->def + 14) & 1) && m->id >= 0x700 && m->id <= 0x77F)
        m->data[0] &= 0x7F;
}

T5CanMsg* T5VMCan_GetSndMsgList(T5VmDb* db, T5CanPort* port) { return port->nbSnd ? Rec<T5CanMsg>(db, port->snd) : nullptr; }
T5CanMsg* T5VMCan_GetRcvMsgList(T5VmDb* db, T5CanPort* port) { return port->nbRcv ? Rec<T5CanMsg>(db, port->rcv) : nullptr; }

// Commands 1 peek, 2 pop, 3 find the receive message for id, 4 mark msg received; any other gives
// null.
T5CanMsg* T5VMCan_CB(T5VmDb* db, unsigned command, T5CanPort* port, T5CanMsg* msg, uint32_t id)
{
    switch (command) {
    case 1: return T5VMCan_PeekNextSndMsg(db, port);
    case 2: return T5VMCan_PopNextSndMsg(db, port);
    case 3: return T5VMCan_FindRcvMsg(db, port, id);
    case 4: T5VMCan_MarkRcvMsg(db, port, msg); return msg;
    default: return nullptr;
    }
}

// --- the port layer on the board's CAN sockets -------------------------------------------------------

int T5Can_Open(T5CanPort* port, const char* name)
{
    port->socket = -1;
    char low[kNameMax + 1] = {};
    // The name is lowercased; only names starting with "can" open a socket.
    for (unsigned i = 0; i < kNameMax && name[i]; ++i)
        low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (std::strncmp(low, "can", 3) != 0)
        return 0;  // not a CAN interface: the port exchanges nothing
    const int fd = Board_CanSocket();
    if (fd < 0) {
        T5EVSTRACE("Cannot create CAN socket %d\n", errno);
        return 1;
    }
    if (Board_CanBind(fd, low) != 0) {
        T5EVSTRACE("Cannot bind CAN port");
        Board_CanClose(fd);
        return 1;
    }
    if (Board_CanNonBlocking(fd) != 0) {
        T5EVSTRACE("IOCTL error\n");
        Board_CanClose(fd);
        return 1;
    }
    port->socket = fd;
    return 0;
}

void T5Can_Close(T5CanPort* port)
{
    if (port->socket >= 0)
        Board_CanClose(port->socket);
    port->socket = -1;
}

void T5Can_OnPreExchange(T5VmDb* db, T5CanPort* port)
{
    if (port->socket < 0)
        return;
    BoardCanFrame f;
    // Frames are read until a read returns less than a full frame.
    while (Board_CanRead(port->socket, &f) == static_cast<long>(sizeof f)) {
        if (f.can_id & BOARD_CAN_ERR)
            continue;
        T5CanMsg* m = T5VMCan_FindRcvMsg(db, port, f.can_id);
        if (!m)
            continue;  // no message and no free place: dropped
        // Only the shorter of the message length and frame length is copied, at most 8.
        std::memcpy(m->data, f.data, std::min<uint8_t>(std::min<uint8_t>(m->len, f.len), 8));
        T5VMCan_MarkRcvMsg(db, port, m);
    }
}

void T5Can_OnPostExchange(T5VmDb* db, T5CanPort* port)
{
    if (port->socket < 0)
        return;
    for (;;) {
        T5CanMsg* peek = T5VMCan_PeekNextSndMsg(db, port);
        if (!peek)
            return;
        // The flags are saved before Pop clears them, so Requeue can restore them on a failed
        // write.
        const uint16_t flags = peek->flags;
        T5CanMsg* m = T5VMCan_PopNextSndMsg(db, port);
        BoardCanFrame f{};
        f.can_id = m->id;
        f.len = std::min<uint8_t>(m->len, 8);
        std::memcpy(f.data, m->data, 8);
        if (Board_CanWrite(port->socket, &f) != static_cast<long>(sizeof f)) {
            // The interface is full or down: the message goes out first in a later cycle.
            ++port->errors;
            Requeue(db, *port, *m, flags);
            return;
        }
    }
}

uint32_t T5Can_GetErrors(const T5CanPort* port) { return port->errors; }
// The controller's CAN interface needs nothing before its ports open or after they close, and has
// no special output.
void T5Can_PreOpen() {}
void T5Can_PostClose() {}
void T5CAN_OnSpcOut(T5CanPort*, T5CanMsg*) {}
uint32_t T5Can_GetBusOffFlag(const T5CanPort*) { return 0; }

// --- the CANRCVMSG block ----------------------------------------------------------------------------

int32_t T5stfb_CANRCVMSG(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    struct State {
        uint32_t id;
        uint8_t received, len, unused[2];
    };
    static_assert(sizeof(State) == 8);
    // The block sits in the built-in list, whose instances are bound by class number: it answers
    // the number that follows the standard library's last one.
    if (cmd != T5FBCMD_EXECUTE)
        return t5fb::Protocol(cmd, T5CAN_RCVMSG_CLASS, sizeof(State), true);
    auto* st = static_cast<State*>(inst);
    t5fb::Pins p(db, args);
    uint32_t count = 0;
    auto* bytes = static_cast<uint8_t*>(t5fb::Array(db, T5C_USINT, p.Word(1), p.Word(2), &count));
    uint32_t id = 0, len = 0;
    uint8_t data[8];
    int got = 0;
    // The byte array needs at least 8 USINT elements; otherwise nothing is received and the
    // outputs report none.
    if (bytes && count >= 8) {
        const std::string name(T5VMStr_GetText(db, p.Word(0)), T5VMStr_GetLength(db, p.Word(0)));
        got = T5VMCan_RcvAppMsg(db, name.c_str(), &id, &len, data);
        if (got)
            std::memcpy(bytes, data, 8);
    }
    st->received = got ? 1 : 0;
    st->id = got ? id : 0;
    st->len = static_cast<uint8_t>(got ? len : 0);
    // Pins 3, 4 and 5 receive the received flag, the identifier and the length, all 0 when nothing
    // came.
    p.SetBool(3, st->received);
    p.SetDint(4, static_cast<int32_t>(st->id));
    p.SetDint(5, st->len);
    return 0;
}
