// The Modbus server on the local servers' tables (the data areas of their requests), with the
// MBAP head for TCP framing, over UDP for the slave blocks, and the device identification.
#include <cstring>

#include "core/modbus_mbap.h"
#include "core/modbus_pdu.h"
#include "core/util.h"
#include "iec/comm/t5mb.h"
#include "iec/comm/t5vmsrv.h"
#include "iec/vm/t5tools.h"

namespace {

constexpr uint32_t MBAP = mb::MBAP_HEAD;
// The longest identification text that is kept; each buffer has one extra byte for the terminator.
constexpr uint32_t IDENT_TEXT = 51;
// The size of the receive buffer for a UDP request.
constexpr uint32_t UDP_IN = 300;
using mb::ILLEGAL_FUNCTION;
static_assert(T5MB_ANSWER_MAX >= MBAP + 1 + mb::ANSWER_MAX);

char g_vendor[IDENT_TEXT + 1];
char g_product[IDENT_TEXT + 1];
char g_revision[IDENT_TEXT + 1];
uint16_t g_specific[8];

const char* Ident(uint32_t id)
{
    switch (id) {
    // A stored text replaces the default only when it is not empty.
    case 0: return g_vendor[0] ? g_vendor : T5VM_VENDOR;
    case 1: return g_product[0] ? g_product : "T5";
    default: return g_revision[0] ? g_revision : "9.1.161102";
    }
}

void Keep(char* to, const char* text)
{
    // At most IDENT_TEXT characters are copied, and the buffer is always terminated; a null text
    // stores an empty one, which brings back the default.
    std::strncpy(to, text ? text : "", IDENT_TEXT);
    to[IDENT_TEXT] = 0;
}

// Every exception answer: unit, function with bit 7, code.
uint32_t Exception(const uint8_t* q, uint8_t code, uint8_t* a)
{
    a[0] = q[0];
    a[1] = static_cast<uint8_t>(q[1] | 0x80);
    a[2] = code;
    return 3;
}

struct Table {
    // data points at the request's data area; marks, when set, follows it after dataSize bytes and
    // flags every bit or register that a client wrote.
    uint8_t* data = nullptr;
    uint8_t* marks = nullptr;
    uint32_t at = 0;  // bit or register number of the start within the table
};

// The table of that function covering [start, start + quantity), computed in 32 bits so that
// a range running past address 65535 covers nothing.
bool FindTable(T5VmDb* db, T5ModbusServer* s, uint16_t function, uint32_t start, uint32_t quantity, Table* t)
{
    for (uint16_t k = 0; k < s->nRequests; ++k) {
        T5ModbusRequest* r = static_cast<T5ModbusRequest*>(T5_DbPtr(db, s->firstRequest)) + k;
        T5MBRequestDef d;
        if (!T5MB_RequestDef(db, r, &d) || d.function != function)
            continue;
        // The range must lie wholly inside one request: address 100 with count 10 covers 100 to
        // 109, so start 105 with quantity 5 gives at = 5, and quantity 6 reaches 111 and is
        // refused.
        if (start < d.address || start + quantity > uint32_t{d.address} + d.count)
            continue;
        t->data = T5MB_Data(db, r);
        // Only tables of functions 1 and 3 keep marks, because only those are the targets of
        // writes.
        t->marks = (function == 1 || function == 3) ? t->data + d.dataSize : nullptr;
        t->at = start - d.address;
        // The first matching request serves the call and is time-stamped as being accessed.
        T5MB_Stamp(&r->date, &r->time);
        return true;
    }
    return false;
}

// Bits are numbered from the lowest bit of each byte, as Modbus packs coils.
bool GetBit(const uint8_t* p, uint32_t n) { return (p[n / 8] >> (n % 8)) & 1; }
void SetBit(uint8_t* p, uint32_t n, bool v)
{
    if (v)
        p[n / 8] = static_cast<uint8_t>(p[n / 8] | 1u << (n % 8));
    else
        p[n / 8] = static_cast<uint8_t>(p[n / 8] & ~(1u << (n % 8)));
}

void WriteBit(const Table& t, uint32_t n, bool v)
{
    SetBit(t.data, t.at + n, v);
    if (t.marks)
        SetBit(t.marks, t.at + n, true);
}

void WriteRegister(const Table& t, uint32_t n, uint16_t v)
{
    T5_Wr16(t.data + 2 * (t.at + n), v);
    if (t.marks)
        T5_Wr16(t.marks + 2 * (t.at + n), 0xFFFF);
}

// The server's tables as the protocol core reaches them: a table of the function must cover every
// value, or the address is refused.
struct Tables {
    T5VmDb* db;
    T5ModbusServer* s;
};

uint8_t ReadTable(void* self, uint8_t function, uint16_t start, uint16_t quantity, uint8_t* out)
{
    const Tables& x = *static_cast<const Tables*>(self);
    Table t;
    if (!FindTable(x.db, x.s, function, start, quantity, &t))
        return mb::ILLEGAL_ADDRESS;
    if (function <= 2) {
        // The packed answer is zeroed first so that the unused high bits of its last byte are 0.
        std::memset(out, 0, mb::ReadBytes(function, quantity));
        for (uint32_t k = 0; k < quantity; ++k)
            SetBit(out, k, GetBit(t.data, t.at + k));
    } else {
        for (uint32_t k = 0; k < quantity; ++k)
            PutBe16(out + 2 * k, T5_Rd16(t.data + 2 * (t.at + k)));
    }
    return 0;
}

uint8_t WriteTable(void* self, uint8_t function, uint16_t start, uint16_t quantity, const uint8_t* values)
{
    const Tables& x = *static_cast<const Tables*>(self);
    // Coil writes go to a table of function 1 and register writes to a table of function 3.
    const bool bits = mb::TableOf(function) == mb::COILS;
    Table t;
    if (!FindTable(x.db, x.s, bits ? 1 : 3, start, quantity, &t))
        return mb::ILLEGAL_ADDRESS;
    for (uint32_t k = 0; k < quantity; ++k) {
        if (bits)
            WriteBit(t, k, GetBit(values, k));
        else
            WriteRegister(t, k, GetBe16(values + 2 * k));
    }
    return 0;
}

uint32_t Identification(const uint8_t* q, uint32_t n, uint8_t* a)
{
    // Only MEI type 14 is served; anything else gets ILLEGAL_FUNCTION.
    if (n < 5 || q[2] != 14)
        return Exception(q, ILLEGAL_FUNCTION, a);
    const uint8_t code = q[3], object = q[4];
    // The answer starts with the request's unit, function, MEI type and code.
    std::memcpy(a, q, 4);
    uint32_t k = 4;
    if (code == 1 && object <= 2) {
        a[k++] = 1;  // conformity level
        a[k++] = 0;
        a[k++] = 0;
        // The object count runs from the requested id to 2: object 1 gives 2 objects, ids 1 and 2.
        a[k++] = static_cast<uint8_t>(3 - object);
        for (uint32_t id = object; id <= 2; ++id) {
            const char* text = Ident(id);
            const uint32_t len = static_cast<uint32_t>(std::strlen(text));
            a[k++] = static_cast<uint8_t>(id);
            a[k++] = static_cast<uint8_t>(len);
            std::memcpy(a + k, text, len);
            k += len;
        }
        return k;
    }
    // Individual access serves objects 0x80 to 0x87, each as a two-byte value from g_specific.
    if (code == 4 && object >= 0x80 && object <= 0x87) {
        a[k++] = 0x83;
        a[k++] = 0;
        a[k++] = 0;
        a[k++] = 1;
        a[k++] = object;
        a[k++] = 2;
        PutBe16(a + k, g_specific[object - 0x80]);
        return k + 2;
    }
    return Exception(q, ILLEGAL_FUNCTION, a);
}

}  // namespace

uint32_t T5MBSrv_Serve(T5VmDb* db, T5ModbusServer* s, const uint8_t* q, uint32_t n, uint8_t* a)
{
    if (n < 2)
        return 0;
    const uint8_t fn = q[1];
    a[0] = q[0];
    a[1] = fn;
    switch (fn) {
    case 8:
        // Diagnostics answers only subfunction 0, echoing the first six bytes of the request.
        if (n < 6 || GetBe16(q + 2) != 0)
            return Exception(q, ILLEGAL_FUNCTION, a);
        std::memcpy(a, q, 6);
        return 6;
    case 17:
        // Report server ID answers with byte count 1, followed by 0xFF.
        a[2] = 1;
        a[3] = 0xFF;
        return 4;
    case 43:
        return Identification(q, n, a);
    default:
        break;
    }
    mb::Request r;
    uint8_t code = mb::Parse(mb::IEC_SERVER, {q + 1, n - 1}, r);
    if (code == mb::SHORT)
        code = mb::ILLEGAL_VALUE;
    if (code)
        return 1 + mb::ExceptionPdu(fn, code, a + 1);
    Tables tables {db, s};
    // Answer lengths include the unit byte in front of the PDU.
    return 1 + mb::Execute(mb::IEC_SERVER, {&tables, ReadTable, WriteTable, nullptr}, r, a + 1);
}

int T5MB_ServeExID(T5VmDb* db, const uint8_t* frame, uint32_t length, uint8_t* answer, int tcp, uint16_t unit,
                   const char* name)
{
    T5ModbusServer* s = db ? T5MB_FindServer(db, name) : nullptr;
    T5MBServerDef d;
    if (!s || !T5MB_ServerDef(db, s, &d))
        return 0;
    // With no unit given, the server definition's port field serves as the unit number.
    const uint16_t own = unit ? unit : d.port;
    const uint8_t* q = frame;
    uint32_t n = length;
    if (tcp) {
        // The head's length counts unit and PDU; the frame is trusted no further than it arrived.
        n = static_cast<uint32_t>(mb::MbapBody({frame, length}).size());
        q = frame + MBAP;
    }
    // Only unit 0 or the server's own unit is answered.
    if (n < 2 || (q[0] != 0 && q[0] != own))
        return 0;
    const uint32_t k = T5MBSrv_Serve(db, s, q, n, tcp ? answer + MBAP : answer);
    // Unit 0 over serial framing is executed but gets no answer; a return of 0 means that nothing
    // is to be sent.
    if (!k || (!tcp && q[0] == 0))
        return 0;
    if (!tcp)
        return static_cast<int>(k);
    // The answer's head echoes the request's transaction number and counts the unit byte plus the
    // PDU.
    mb::PutMbapHead(answer, GetBe16(frame), static_cast<uint16_t>(k));
    return static_cast<int>(k + MBAP);
}

int T5MB_ServeEx(T5VmDb* db, const uint8_t* frame, uint32_t length, uint8_t* answer, int tcp, uint16_t unit)
{
    return T5MB_ServeExID(db, frame, length, answer, tcp, unit, nullptr);
}

int T5MB_Serve(T5VmDb* db, const uint8_t* frame, uint32_t length, uint8_t* answer, int tcp)
{
    return T5MB_ServeExID(db, frame, length, answer, tcp, 0, nullptr);
}

int T5MBSrv_UdpOpen(uint16_t port, T5SocketHandle* socket)
{
    if (T5Socket_UdpCreate(port, socket)) {
        *socket = -1;
        // On failure the handle is set to -1, which T5MBSrv_UdpClose then skips.
        return 1;
    }
    return 0;
}

void T5MBSrv_UdpClose(T5SocketHandle socket)
{
    if (socket != -1)
        T5Socket_CloseSocket(socket);
}

void T5MBSrv_UdpActivate(T5VmDb* db, T5SocketHandle socket, int mode, uint16_t unit, const char* name)
{
    uint8_t in[UDP_IN];
    // Two bytes of extra room are left for the CRC that is appended in non-MBAP mode.
    uint8_t out[T5MB_ANSWER_MAX + 2];
    T5SocketAddress from;
    const uint32_t n = T5Socket_UdpRecvFrom(socket, in, sizeof in, &from);
    if (!n)
        return;
    // Without MBAP the frame ends with a CRC that is not examined.
    const uint32_t length = mode == 0 ? n : (n >= 2 ? n - 2 : 0);
    int k = T5MB_ServeExID(db, in, length, out, mode == 0, unit, name);
    if (k <= 0)
        return;
    if (mode != 0) {
        const uint16_t crc = T5Tools_Crc16(out, static_cast<uint32_t>(k));
        out[k++] = static_cast<uint8_t>(crc);
        out[k++] = static_cast<uint8_t>(crc >> 8);
    }
    T5Socket_UdpSendTo(socket, &from, out, static_cast<uint32_t>(k));
}

int T5MBSrv_SetDevIdent(const char* vendor, const char* product, const char* revision, const uint16_t* objects,
                        uint32_t count)
{
    Keep(g_vendor, vendor);
    Keep(g_product, product);
    Keep(g_revision, revision);
    std::memset(g_specific, 0, sizeof g_specific);
    if (objects)
        std::memcpy(g_specific, objects, 2 * (count < 8 ? count : 8));
    return 1;
}
