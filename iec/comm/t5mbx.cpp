// The exchange between application variables and the Modbus requests' data areas, once per
// cycle through the block's mappings: data both ways, request status, triggers and resets, and
// the per-unit status items.
#include <cmath>
#include <cstring>

#include "core/util.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5vmcnv.h"
#include "iec/vm/t5vmmap.h"

namespace {

constexpr uint32_t STRING_REGS = 127;
constexpr uint32_t VSI_ERROR_BIT = 1u << 18;

struct Ctx {
    T5VmDb* db;
    T5ModbusMapping* m;
    T5ModbusRequest* r;
    T5MBRequestDef d;
    uint16_t type;   // the variable's elementary type
    uint16_t format;
    bool scaled;
    float gain, offset;
    uint8_t* var;
    uint8_t* data;
};

bool Locked(const Ctx& c)
{
    const uint8_t* lock = static_cast<const uint8_t*>(T5_DbPtr(c.db, c.m->lock));
    return lock && (*lock & c.m->lockMask);
}

// Writes a value of type `from` into the variable, converted, unless the variable is forced.
void Put(const Ctx& c, const void* value, uint16_t from)
{
    if (Locked(c) || c.type == T5C_STRING)
        return;
    T5VMCnv_ConvBin(c.var, value, c.type, from);
}

void PutU32(const Ctx& c, uint32_t v) { Put(c, &v, T5C_UDINT); }

// The variable as a number.
double AsDouble(const Ctx& c)
{
    double x = 0;
    T5VMCnv_ConvBin(&x, c.var, T5C_LREAL, c.type);
    return x;
}

bool NonZero(const Ctx& c)
{
    if (c.type == T5C_STRING)
        return c.var[1] != 0;
    uint8_t zero[8] = {};
    uint32_t w = 1;
    switch (c.type) {
    case T5C_INT: case T5C_UINT: w = 2; break;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: case T5C_TIME: w = 4; break;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: w = 8; break;
    default: break;
    }
    return std::memcmp(c.var, zero, w) != 0;
}

void Clear(const Ctx& c)
{
    const uint32_t zero = 0;
    Put(c, &zero, T5C_UDINT);
}

// A float truncated to unsigned, held within 0 and the top (NaN gives 0).
uint32_t Saturate(double x, uint32_t top)
{
    if (!(x > 0))
        return 0;
    return x >= top ? top : static_cast<uint32_t>(x);
}

bool Is32(const Ctx& c) { return (c.format & 0x7FFF) == 2; }
bool IsFloat(uint16_t t) { return t == T5C_REAL || t == T5C_LREAL; }

uint16_t* Reg(const Ctx& c, uint32_t k) { return reinterpret_cast<uint16_t*>(c.data + c.m->offset + 2 * k); }
uint16_t RegGet(const Ctx& c, uint32_t k) { return T5_Rd16(c.data + c.m->offset + 2 * k); }
void RegSet(const Ctx& c, uint32_t k, uint16_t v) { T5_Wr16(Reg(c, k), v); }

uint32_t Get32(const Ctx& c)
{
    const uint32_t a = RegGet(c, 0), b = RegGet(c, 1);
    return (c.format & 0x8000) ? b << 16 | a : a << 16 | b;
}

bool Set32(const Ctx& c, uint32_t v)
{
    const uint16_t hi = static_cast<uint16_t>(v >> 16), lo = static_cast<uint16_t>(v);
    const uint16_t a = (c.format & 0x8000) ? lo : hi, b = (c.format & 0x8000) ? hi : lo;
    const bool changed = RegGet(c, 0) != a || RegGet(c, 1) != b;
    RegSet(c, 0, a);
    RegSet(c, 1, b);
    return changed;
}

// Whether a remote master wrote what the mapping covers since the last exchange.
bool Written(const Ctx& c)
{
    const uint8_t* marks = c.data + c.d.dataSize;
    if (c.m->bit)
        return marks[c.m->offset] & c.m->mask;
    const uint32_t n = Is32(c) ? 2 : 1;
    for (uint32_t k = 0; k < n; ++k)
        if (T5_Rd16(marks + c.m->offset + 2 * k))
            return true;
    return false;
}

void Changed(const Ctx& c, bool changed)
{
    if (changed && c.d.mode == 3)
        c.r->due = 1;
}

void Output(const Ctx& c)
{
    if (Is32(c)) {
        const double x = AsDouble(c);
        uint32_t v;
        if (c.scaled) {
            const double y = x * c.gain + c.offset;
            if (IsFloat(c.type)) {
                const float f = static_cast<float>(y);
                std::memcpy(&v, &f, 4);
            } else {
                v = Saturate(y, 0xFFFFFFFFu);
            }
        } else if (IsFloat(c.type)) {
            const float f = static_cast<float>(x);
            std::memcpy(&v, &f, 4);
        } else {
            uint64_t raw = 0;
            T5VMCnv_ConvBin(&raw, c.var, T5C_ULINT, c.type);
            v = static_cast<uint32_t>(raw);
        }
        Changed(c, Set32(c, v));
        return;
    }
    uint16_t v;
    if (c.type == T5C_BOOL) {
        v = c.var[0] ? 1 : 0;
    } else if (IsFloat(c.type)) {
        v = static_cast<uint16_t>(Saturate(AsDouble(c), 0xFFFF));
    } else {
        uint64_t raw = 0;
        T5VMCnv_ConvBin(&raw, c.var, T5C_ULINT, c.type);
        v = static_cast<uint16_t>(raw);
    }
    if (c.m->bit) {
        uint8_t& b = c.data[c.m->offset];
        const uint8_t before = b;
        b = static_cast<uint8_t>(v ? b | c.m->mask : b & ~c.m->mask);
        Changed(c, b != before);
        return;
    }
    if (c.scaled)
        v = static_cast<uint16_t>(Saturate(AsDouble(c) * c.gain + c.offset, 0xFFFF));
    const uint16_t mask = c.m->mask;
    if (v && mask != 0xFFFF)
        v = c.type == T5C_BOOL ? mask : static_cast<uint16_t>(v & mask);
    const uint16_t before = RegGet(c, 0);
    const uint16_t now = static_cast<uint16_t>(v | (before & ~mask));
    RegSet(c, 0, now);
    Changed(c, now != before);
}

// false when nothing was taken.
bool Input(const Ctx& c)
{
    if (c.r->local && (c.d.function == 1 || c.d.function == 3) && !Written(c)) {
        Output(c);
        return false;
    }
    if (c.r->noData)
        return false;
    if (c.d.function == 101) {
        uint64_t v = 0;
        const uint32_t e = GetLe16(T5MB_Section(c.db) + c.m->def + 6);
        const uint32_t at = 6 * (e ? e - 1 : 0) + 2;
        if (at + 6 > c.d.dataSize)
            return false;
        std::memcpy(&v, c.data + at, 6);
        int64_t s = static_cast<int64_t>(v << 16) >> 16;
        Put(c, &s, T5C_LINT);
        return true;
    }
    if (c.m->bit) {
        const uint8_t b = (c.data[c.m->offset] & c.m->mask) ? 1 : 0;
        if (c.scaled) {
            double x = b;
            if (c.gain != 0)
                x = (x - c.offset) / c.gain;
            Put(c, &x, T5C_LREAL);
        } else {
            Put(c, &b, T5C_BOOL);
        }
        return true;
    }
    const bool wide = Is32(c);
    const uint32_t raw = wide ? Get32(c) : static_cast<uint32_t>(RegGet(c, 0) & c.m->mask);
    if (c.scaled) {
        double x;
        if (wide && IsFloat(c.type)) {
            float f;
            std::memcpy(&f, &raw, 4);
            x = f;
        } else {
            x = raw;
        }
        if (c.gain != 0)
            x = (x - c.offset) / c.gain;
        Put(c, &x, T5C_LREAL);
        return true;
    }
    switch (c.type) {
    case T5C_BOOL: {
        const uint8_t b = raw != 0;
        Put(c, &b, T5C_BOOL);
        break;
    }
    case T5C_REAL: case T5C_LREAL: {
        if (wide) {
            float f;
            std::memcpy(&f, &raw, 4);
            Put(c, &f, T5C_REAL);
        } else {
            const float f = static_cast<float>(raw);
            Put(c, &f, T5C_REAL);
        }
        break;
    }
    case T5C_SINT: case T5C_USINT: {
        const uint8_t b = static_cast<uint8_t>(raw);
        Put(c, &b, T5C_USINT);
        break;
    }
    case T5C_INT: case T5C_UINT: {
        const uint16_t w = static_cast<uint16_t>(raw);
        Put(c, &w, T5C_UINT);
        break;
    }
    default:
        PutU32(c, raw);
        break;
    }
    return true;
}

uint32_t StringRegs(const Ctx& c) { return c.format < STRING_REGS ? c.format : STRING_REGS; }

bool InString(const Ctx& c)
{
    if (c.r->noData || c.type != T5C_STRING || Locked(c))
        return false;
    auto* s = reinterpret_cast<T5VMString*>(c.var);
    uint32_t n = 0;
    for (uint32_t k = 0; k < StringRegs(c) && n < s->max; ++k) {
        const uint16_t w = RegGet(c, k);
        const char pair[2] = {static_cast<char>(w >> 8), static_cast<char>(w)};
        bool end = false;
        for (const char ch : pair) {
            if (!ch || n >= s->max) {
                end = true;
                break;
            }
            s->text[n++] = ch;
        }
        if (end)
            break;
    }
    s->len = static_cast<uint8_t>(n);
    s->text[n] = 0;
    return true;
}

void OutString(const Ctx& c)
{
    if (c.type != T5C_STRING)
        return;
    const auto* s = reinterpret_cast<const T5VMString*>(c.var);
    bool changed = false;
    for (uint32_t k = 0; k < StringRegs(c); ++k) {
        const uint32_t i = 2 * k;
        const uint8_t hi = i < s->len ? static_cast<uint8_t>(s->text[i]) : 0;
        const uint8_t lo = i + 1 < s->len ? static_cast<uint8_t>(s->text[i + 1]) : 0;
        const uint16_t w = static_cast<uint16_t>(hi << 8 | lo);
        changed = changed || RegGet(c, k) != w;
        RegSet(c, k, w);
    }
    Changed(c, changed);
}

void Vsi(const Ctx& c)
{
    auto* v = static_cast<T5MapVsi*>(T5_DbPtr(c.db, c.m->vsi));
    if (!v || c.d.function == 101)
        return;
    v->bitsLow = c.r->error ? v->bitsLow | VSI_ERROR_BIT : v->bitsLow & ~VSI_ERROR_BIT;
    v->date = c.r->date;
    v->time = c.r->time;
}

void Slave(const Ctx& c, uint16_t kind)
{
    auto* st = static_cast<T5ModbusStatusItem*>(T5_DbPtr(c.db, c.r->status));
    if (!st)
        return;
    switch (kind) {
    case 11: {
        const uint16_t e = static_cast<uint16_t>(st->lastError);
        Put(c, &e, T5C_UINT);
        break;
    }
    case 12: PutU32(c, st->errorDate); break;
    case 13: PutU32(c, st->errorTime); break;
    case 14: PutU32(c, st->resetDate); break;
    case 15: PutU32(c, st->resetTime); break;
    case 16: PutU32(c, st->exchanges); break;
    case 17: PutU32(c, st->errors); break;
    case 18:
        if (NonZero(c)) {
            const uint16_t id = st->id;
            std::memset(st, 0, sizeof *st);
            st->id = id;
            T5MB_Stamp(&st->resetDate, &st->resetTime);
            Clear(c);
        }
        break;
    default: break;
    }
}

void One(Ctx& c)
{
    const uint16_t kind = c.m->kind;
    const uint16_t state = c.r->state;
    const bool settled = state == T5MBS_READY || state == T5MBS_ERROR;
    switch (kind) {
    case 0: case 19:
        if (state == T5MBS_READY) {
            const bool took = kind == 0 ? Input(c) : InString(c);
            if (!c.r->local || took)
                Vsi(c);
        }
        break;
    case 1:
        if (settled || c.r->noData)
            Output(c);
        break;
    case 2: {
        const uint16_t e = c.r->error;
        Put(c, &e, T5C_UINT);
        break;
    }
    case 10:
        if (c.r->error) {
            const uint16_t e = c.r->error;
            Put(c, &e, T5C_UINT);
        }
        break;
    case 4: { const uint16_t v = c.r->retries; Put(c, &v, T5C_UINT); break; }
    case 6: { const uint16_t v = c.r->good; Put(c, &v, T5C_UINT); break; }
    case 7: { const uint16_t v = c.r->errors; Put(c, &v, T5C_UINT); break; }
    case 9: {
        const uint8_t busy = state == T5MBS_SENDING || state == T5MBS_WAITING;
        Put(c, &busy, T5C_BOOL);
        break;
    }
    case 3:
        if (settled && NonZero(c))
            c.r->due = 1;
        break;
    case 5:
        if (!settled)
            break;
        if (!NonZero(c)) {
            c.r->handshake = 0;
        } else if (c.r->handshake == 0) {
            c.r->due = 1;
            c.r->handshake = 1;
        } else if (c.r->handshake == 255) {
            Clear(c);
            c.r->handshake = 0;
        }
        break;
    case 8:
        if (settled && NonZero(c)) {
            c.r->good = c.r->errors = 0;
            Clear(c);
        }
        break;
    case 20:
        if (settled)
            OutString(c);
        break;
    default:
        if (kind >= 11 && kind <= 18 && !c.r->local)
            Slave(c, kind);
        break;
    }
}

// Which servers' mappings an exchange serves.
enum class Servers { ALL, REMOTE, LOCAL };

int Exchange(T5VmDb* db, Servers which)
{
    T5ModbusBlock* b = T5MB_Block(db);
    const uint8_t* sec = T5MB_Section(db);
    if (!b || !sec)
        return 0;
    for (uint16_t k = 0; k < b->nMappings; ++k) {
        Ctx c {};
        c.db = db;
        c.m = static_cast<T5ModbusMapping*>(T5_DbPtr(db, b->mappings)) + k;
        c.r = static_cast<T5ModbusRequest*>(T5_DbPtr(db, c.m->request));
        c.var = static_cast<uint8_t*>(T5_DbPtr(db, c.m->variable));
        if (!c.r || !c.var || !T5MB_RequestDef(db, c.r, &c.d))
            continue;
        if ((which == Servers::REMOTE && c.r->local) || (which == Servers::LOCAL && !c.r->local))
            continue;
        const uint8_t* def = sec + c.m->def;
        const uint16_t kind = GetLe16(def + 2);
        c.format = GetLe16(def + 8);
        c.type = GetLe16(def + 12) & 0x7F;
        c.scaled = (kind == 5 || kind == 6) && GetLe16(def) >= 30;
        if (c.scaled) {
            const uint32_t g = GetLe32(def + 22), o = GetLe32(def + 26);
            std::memcpy(&c.gain, &g, 4);
            std::memcpy(&c.offset, &o, 4);
        }
        c.data = T5MB_Data(db, c.r);
        One(c);
    }
    // The masters' write marks of the local servers: what they wrote has been taken.
    for (uint16_t k = 0; which != Servers::REMOTE && k < b->nRequests; ++k) {
        T5ModbusRequest* r = static_cast<T5ModbusRequest*>(T5_DbPtr(db, b->requests)) + k;
        T5MBRequestDef d;
        if (r->local && T5MB_RequestDef(db, r, &d) && (d.function == 1 || d.function == 3))
            std::memset(T5MB_Data(db, r) + d.dataSize, 0, d.dataSize);
    }
    return 0;
}

}  // namespace

int T5MB_Exchange(T5VmDb* db) { return Exchange(db, Servers::ALL); }
int T5MB_ExchangeClientOnly(T5VmDb* db) { return Exchange(db, Servers::REMOTE); }
int T5MB_ExchangeServerOnly(T5VmDb* db) { return Exchange(db, Servers::LOCAL); }
