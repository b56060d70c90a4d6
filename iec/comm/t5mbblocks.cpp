// The runtime's own Modbus blocks: MBMASTERTCP sends one request per rising edge of SEND to a
// slave and unpacks its answer into an array; MBSLAVETCP and MBSLAVETCPEX serve a local server
// of the application on a TCP port of their own; MBSLAVEUDP and MBSLAVEUDPEX over UDP.
#include <cstring>

#include "core/modbus_mbap.h"
#include "core/util.h"
#include "iec/blocks/t5fbargs.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmfbl.h"

using t5fb::Pins;
using t5fb::Protocol;

namespace {

// Room for one master frame, request or answer. The static_assert in Wait checks that an MBAP head
// plus the client's longest frame fits in it.
constexpr uint32_t MASTER_FRAME = 262;
constexpr uint32_t MBAP = mb::MBAP_HEAD;
// Frame counts transactions up to this value and then starts again at 1, so 21556 is followed by
// 1.
constexpr uint16_t TRANSACTION_LAST = 21556;  // no request begins "T5" (0x54 0x35)

// Errors of the master blocks beside the shared ones.
enum : uint8_t { E_FUNCTION = 1, E_SLAVE = 200, E_ADDRESS = 201, E_ANSWER = 202, E_TYPE = 203, E_COUNT = 204 };
// The master's state. CONNECTING means a TCP connect is still pending, READY means a rising SEND
// may start a request, SENDING means part of the frame is still to go out, and WAITING means the
// request is sent and its answer is being collected. The CONNECTED output is true in every state
// above CONNECTING.
enum : uint8_t { M_CLOSED = 0, M_CONNECTING = 1, M_READY = 2, M_SENDING = 3, M_WAITING = 4 };

// Instance data shared by both master blocks, kept from cycle to cycle. `done` counts the frame
// bytes already sent while sending, and the answer bytes received while waiting. `answered` is set
// when a request ends by answer, timeout or bad answer, and cleared when the next one starts.
// `prevEn` and `prevSend` hold last cycle's inputs so that edges can be detected.
struct Master {
    uint32_t sentAt;
    uint16_t transaction;
    uint16_t frameLength;
    uint16_t done;
    uint16_t readCount;
    uint8_t state;
    uint8_t error;
    uint8_t answered;
    uint8_t prevEn;
    uint8_t prevSend;
    uint8_t frame[MASTER_FRAME];
    uint8_t spare;
    T5SocketHandle socket;  // MBMASTERTCP
    T5SerialPort port;      // MBMASTERRTU
};
// 288 is the instance size both master handlers give Protocol, so the struct must fit in it.
static_assert(sizeof(Master) <= 288);

// Instance of the TCP slave blocks. `open` is set only while the comm server has a listening
// socket.
struct Slave {
    T5CommServer server;
    uint8_t open;
};
// 20260 is the instance size SlaveTcp gives Protocol.
static_assert(sizeof(Slave) <= 20260);

// A hot start from an image brings back handles of ports and sockets closed when the
// application stopped: they are forgotten, never closed. An on-line change keeps them.
bool HandlesSurvive(T5VmDb* db) { return (T5_Status(db)->options & T5OPT_CHANGE) != 0; }

// Master pins.
enum : unsigned {
    // Pin numbers in the order the block passes them: TYPE is 0, the address is 12, the port is 13
    // and CONNECTED, DONE and ERROR are 14 to 16.
    P_TYPE, P_EN, P_SEND, P_SLAVE, P_FUNCTION, P_RADDR, P_RCOUNT, P_WADDR, P_WCOUNT, P_ARRAY, P_ELEMENTS,
    P_TIMEOUT, P_ADDRESS, P_PORT, P_CONNECTED, P_DONE, P_ERROR
};

// This cycle's pins as one request. `array` points at the application array of `elements` items,
// and `elements` is 0 when there is no array.
struct Request {
    uint16_t type;
    int32_t slave, function, raddr, rcount, waddr, wcount;
    void* array;
    uint32_t elements;
};

bool IsBool(uint16_t t) { return t == T5C_BOOL; }
bool IsWord(uint16_t t) { return t == T5C_INT || t == T5C_UINT; }
bool IsByte(uint16_t t) { return t == T5C_SINT || t == T5C_USINT; }
bool Address(int32_t a) { return a >= 1 && a <= 65536; }

// Checks a request before any frame is built and returns 0 or the first error found. Counts are
// limited both by Modbus and by the array's size. For example, function 3 with rcount 126 gives
// E_COUNT, and rcount 10 with an array of 8 elements also gives E_COUNT.
uint8_t Check(const Request& q)
{
    if (q.slave < 0 || q.slave > 255)
        return E_SLAVE;
    // The count must be 1..most and must also fit in the array.
    auto within = [&](int32_t n, int32_t most) {
        return n >= 1 && n <= most && static_cast<uint32_t>(n) <= q.elements;
    };
    switch (q.function) {
    case 1: case 2:
        if (!Address(q.raddr)) return E_ADDRESS;
        if (!IsBool(q.type)) return E_TYPE;
        return within(q.rcount, 2000) ? 0 : E_COUNT;
    case 3: case 4:
        if (!Address(q.raddr)) return E_ADDRESS;
        if (!IsWord(q.type)) return E_TYPE;
        return within(q.rcount, 125) ? 0 : E_COUNT;
    case 5: case 6:
        if (!Address(q.waddr)) return E_ADDRESS;
        if (q.function == 5 ? !IsBool(q.type) : !IsWord(q.type)) return E_TYPE;
        // Single writes take exactly one item, which is the first element of the array.
        return q.wcount == 1 && q.elements >= 1 ? 0 : E_COUNT;
    case 7: case 17:
        // These functions carry no address or count; Parse checks the array's room once the answer
        // comes in.
        return IsByte(q.type) ? 0 : E_TYPE;
    case 15:
        if (!Address(q.waddr)) return E_ADDRESS;
        if (!IsBool(q.type)) return E_TYPE;
        return within(q.wcount, 1968) ? 0 : E_COUNT;
    case 16:
        if (!Address(q.waddr)) return E_ADDRESS;
        if (!IsWord(q.type)) return E_TYPE;
        return within(q.wcount, 120) ? 0 : E_COUNT;
    case 23:
        // Read/write needs both addresses. Its write count is limited to 121 and its read count to
        // 125.
        if (!Address(q.raddr) || !Address(q.waddr)) return E_ADDRESS;
        if (!IsWord(q.type)) return E_TYPE;
        return within(q.wcount, 121) && within(q.rcount, 125) ? 0 : E_COUNT;
    default:
        return E_FUNCTION;
    }
}

// Element k of a word array, read with memcpy in native order so the array need not be aligned.
uint16_t Word(const Request& q, uint32_t k)
{
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(q.array) + 2 * k, 2);
    return v;
}

// The PDU with the unit in front, from `p` on; its length.
uint32_t BuildPdu(const Request& q, uint8_t* p)
{
    // Kept so that the length can be returned; it includes the unit byte.
    uint8_t* const start = p;
    // Writes a big-endian word and moves on.
    auto put16 = [&](uint32_t v) {
        PutBe16(p, static_cast<uint16_t>(v));
        p += 2;
    };
    const auto* bytes = static_cast<const uint8_t*>(q.array);
    *p++ = static_cast<uint8_t>(q.slave);
    *p++ = static_cast<uint8_t>(q.function);
    switch (q.function) {
    case 1: case 2: case 3: case 4:
        // The wire address is zero-based: raddr 1 is sent as 0x0000.
        put16(q.raddr - 1);
        put16(q.rcount);
        break;
    case 5:
        put16(q.waddr - 1);
        // The coil's value is taken from the first array byte: any nonzero byte is sent as 0xFF00,
        // zero as 0x0000.
        put16(bytes[0] ? 0xFF00 : 0);
        break;
    case 6:
        put16(q.waddr - 1);
        put16(Word(q, 0));
        break;
    case 15: {
        put16(q.waddr - 1);
        put16(q.wcount);
        // Byte count of the packed bits: wcount 10 gives (10 + 7) / 8 = 2.
        const uint32_t n = (q.wcount + 7) / 8;
        *p++ = static_cast<uint8_t>(n);
        // Cleared first, because only the set bits are ORed in below.
        std::memset(p, 0, n);
        for (int32_t k = 0; k < q.wcount; ++k)
            if (bytes[k])
                p[k / 8] = static_cast<uint8_t>(p[k / 8] | 1u << (k % 8));
        p += n;
        break;
    }
    case 16: case 23:
        // Read/write puts its read address and count in front of the same write part as function
        // 16.
        if (q.function == 23) {
            put16(q.raddr - 1);
            put16(q.rcount);
        }
        put16(q.waddr - 1);
        put16(q.wcount);
        *p++ = static_cast<uint8_t>(2 * q.wcount);
        for (int32_t k = 0; k < q.wcount; ++k)
            put16(Word(q, static_cast<uint32_t>(k)));
        break;
    default:
        break;
    }
    // For function 3 this is unit, function, address and count: 1 + 1 + 2 + 2 = 6 bytes.
    return static_cast<uint32_t>(p - start);
}

// An answer (unit, function, data; n bytes) unpacked into the array: 0 or the error.
uint8_t Parse(const Request& q, const uint8_t* a, uint32_t n, uint16_t readCount)
{
    // With no function byte there is nothing to parse, so the error reported is the connection
    // one.
    if (n < 2)
        return static_cast<uint8_t>(T5MBE_CONNECT);
    const uint8_t fn = a[1];
    // A set high bit marks an exception answer. Its code byte becomes the block's error as it
    // stands.
    if (fn & 0x80)
        return n >= 3 ? a[2] : static_cast<uint8_t>(T5MBE_CONNECT);
    // `count` is the answer's byte-count field and `got` is the number of data bytes actually
    // behind it.
    const uint32_t count = n >= 3 ? a[2] : 0;
    const uint32_t got = n >= 3 ? n - 3 : 0;
    auto* bytes = static_cast<uint8_t*>(q.array);
    switch (fn) {
    case 1: case 2:
        if (!IsBool(q.type)) return E_TYPE;
        // At most the bytes that readCount bits need: readCount 10 allows 2 bytes. readCount must
        // also fit the array, and the bytes must be present.
        if (count > (readCount + 7u) / 8 || readCount > q.elements || count > got) return E_ANSWER;
        // One array byte, 0 or 1, per bit. It stops at readCount or at the end of the counted
        // bytes, whichever comes first.
        for (uint32_t k = 0; k < readCount && k / 8 < count; ++k)
            bytes[k] = (a[3 + k / 8] >> (k % 8)) & 1;
        return 0;
    case 3: case 4: case 23:
        if (!IsWord(q.type)) return E_TYPE;
        // At least one word, no more than the array holds, and all of it present. With an odd
        // count the last byte is not unpacked.
        if (count < 2 || count > 2 * q.elements || count > got) return E_ANSWER;
        for (uint32_t k = 0; k < count / 2; ++k) {
            const uint16_t v = GetBe16(a + 3 + 2 * k);
            std::memcpy(bytes + 2 * k, &v, 2);
        }
        return 0;
    // Write answers only echo the request, so there is nothing to unpack.
    case 5: case 6: case 15: case 16:
        return 0;
    case 7:
        if (!IsByte(q.type)) return E_TYPE;
        // The answer to function 7 has no count byte: its status byte is a[2].
        if (n < 3 || q.elements < 1) return E_ANSWER;
        bytes[0] = a[2];
        return 0;
    case 17:
        if (!IsByte(q.type)) return E_TYPE;
        // Raw bytes are copied as they came, as many as the count byte says.
        if (count < 2 || count > q.elements || count > got) return E_ANSWER;
        std::memcpy(bytes, a + 3, count);
        return 0;
    default:
        return E_FUNCTION;
    }
}

void CloseMaster(Master* m)
{
    T5Socket_CloseSocket(m->socket);
    m->socket = -1;
    m->state = M_CLOSED;
}

// After a lost connection the state is CLOSED with the error kept. Since CLOSED opens only on a
// rising EN, EN must fall and rise again before a new connect.
void Lost(Master* m)
{
    CloseMaster(m);
    m->error = static_cast<uint8_t>(T5MBE_CONNECT);
}

void SendRest(Master* m, uint32_t now)
{
    int fail = 0;
    // The send may take only part of the frame; the rest is sent next cycle in SENDING.
    const uint32_t n = T5Socket_Send(m->socket, m->frameLength - m->done, m->frame + m->done, &fail);
    if (fail) {
        Lost(m);
        return;
    }
    m->done = static_cast<uint16_t>(m->done + n);
    if (m->done >= m->frameLength) {
        // The timeout runs from the moment the last byte left. `done` is reset because it counts
        // answer bytes from here on.
        m->sentAt = now;
        m->done = 0;
        m->state = M_WAITING;
    } else {
        m->state = M_SENDING;
    }
}

void Wait(Master* m, const Request& q, uint32_t now, uint32_t timeout)
{
    // A timeout ends the request with `answered` set and the connection kept, so DONE stays false
    // and ERROR shows the timeout.
    if (T5_Elapsed(now, m->sentAt) > timeout) {
        m->error = static_cast<uint8_t>(T5MBE_TIMEOUT);
        m->answered = 1;
        m->state = M_READY;
        return;
    }
    static_assert(MBAP + mb::CLIENT_FRAMING.max_length <= MASTER_FRAME);
    switch (T5MB_ReceiveTcpAnswer(m->socket, m->frame, &m->done, m->transaction)) {
    case 1:
        // Parse sees unit, function and data, with the MBAP head skipped.
        m->error = Parse(q, m->frame + MBAP, m->done - MBAP, m->readCount);
        m->answered = 1;
        m->state = M_READY;
        return;
    case -1:
        Lost(m);
        return;
    default:
        return;
    }
}

// Expected answer length by its first three bytes; 0 for a function this master does not know.
uint32_t RtuAnswerLength(const uint8_t* f)
{
    // An exception answer is unit, function, code and CRC: 5 bytes.
    if (f[1] & 0x80)
        return 5;
    switch (f[1]) {
    // The count byte tells the length: the three head bytes, count data bytes and two CRC bytes.
    // Two registers, with count 4, make 9.
    case 1: case 2: case 3: case 4: case 17: case 23: return f[2] + 5u;
    // Write answers echo unit, function, address and value or count, then the CRC: 8 bytes.
    case 5: case 6: case 15: case 16: return 8;
    case 7: return 5;
    default: return 0;
    }
}

void RtuOpen(T5VmDb* db, Master* m, uint16_t nameIndex)
{
    char name[256];
    t5fb::CopyText(db, nameIndex, name);
    T5Serial_Initialize(&m->port);
    // The block is ready only when the port both opened and is valid.
    if (T5Serial_Open(&m->port, name) && T5Serial_IsValid(&m->port)) {
        m->state = M_READY;
    } else {
        m->error = static_cast<uint8_t>(T5MBE_CONNECT);
        m->state = M_CLOSED;
    }
}

void RtuClose(Master* m)
{
    if (T5Serial_IsValid(&m->port)) {
        T5Serial_ReleaseProgrammingPort(&m->port);
        T5Serial_Close(&m->port);
    }
    // Reinitialized so that a later IsValid or Open starts from a clean port.
    T5Serial_Initialize(&m->port);
    m->state = M_CLOSED;
}

void RtuSent(Master* m, const Request& q, uint32_t now)
{
    uint8_t junk[64];
    // Drops whatever bytes already wait on the port, so the answer is collected from frame[0].
    while (T5Serial_Receive(&m->port, sizeof junk, junk)) {
    }
    m->done = 0;
    m->sentAt = now;
    // Slave 0 is a broadcast, which gets no answer: the request ends at once, and DONE is true
    // since error is 0.
    if (q.slave == 0) {
        m->answered = 1;
        m->state = M_READY;
    } else {
        m->state = M_WAITING;
    }
}

void RtuSend(Master* m, const Request& q, uint32_t now)
{
    // As the runtime's serial client does: on the programming port the answers are the block's,
    // not a serial host's for the command protocol.
    if (m->done == 0)
        T5Serial_HoldProgrammingPort(&m->port);
    // Serial sends may also be partial; SENDING resumes next cycle.
    m->done = static_cast<uint16_t>(m->done + T5Serial_Send(&m->port, m->frameLength - m->done, m->frame + m->done));
    if (m->done >= m->frameLength)
        RtuSent(m, q, now);
    else
        m->state = M_SENDING;
}

void RtuWait(Master* m, const Request& q, uint32_t now, uint32_t timeout)
{
    if (T5_Elapsed(now, m->sentAt) > timeout) {
        m->error = static_cast<uint8_t>(T5MBE_TIMEOUT);
        m->answered = 1;
        m->state = M_READY;
        return;
    }
    // Reads until the answer is whole or nothing more is waiting. In that case it returns and goes
    // on next cycle with `done` kept.
    for (;;) {
        // Three bytes are read first: RtuAnswerLength needs them to know the full length.
        uint32_t want = 3;
        if (m->done >= 3) {
            want = RtuAnswerLength(m->frame);
            if (!want) {
                m->error = E_FUNCTION;
                m->answered = 1;
                m->state = M_READY;
                return;
            }
        }
        if (m->done >= want) {
            // The CRC covers everything but the last two bytes, which hold it low byte first.
            const uint16_t crc = T5Tools_Crc16(m->frame, want - 2);
            if (m->frame[want - 2] != static_cast<uint8_t>(crc) || m->frame[want - 1] != static_cast<uint8_t>(crc >> 8))
                m->error = static_cast<uint8_t>(T5MBE_CHECKSUM);
            else
                m->error = Parse(q, m->frame, want - 2, m->readCount);
            m->answered = 1;
            m->state = M_READY;
            return;
        }
        // Only the missing bytes are asked for, so nothing past this answer is read.
        const uint32_t n = T5Serial_Receive(&m->port, want - m->done, m->frame + m->done);
        if (!n)
            return;
        m->done = static_cast<uint16_t>(m->done + n);
    }
}

// Master pins of the RTU form: the port name in place of address and port.
enum : unsigned { R_NAME = P_ADDRESS, R_CONNECTED = P_ADDRESS + 1 };

void TcpOpen(T5VmDb* db, Master* m, const Pins& p)
{
    char address[256];
    t5fb::CopyText(db, p.Word(P_ADDRESS), address);
    int pending = 0;
    // A nonzero result is a failure. A connect still in progress leaves the block in CONNECTING
    // until CheckPendingConnect settles it.
    if (T5Socket_CreateConnectedSocket(address, static_cast<uint16_t>(p.Dint(P_PORT)), &m->socket, &pending)) {
        m->socket = -1;
        m->error = static_cast<uint8_t>(T5MBE_CONNECT);
    } else {
        m->state = pending ? M_CONNECTING : M_READY;
    }
}

// The request in the frame buffer: behind an MBAP head over TCP, followed by its CRC over RTU.
void Frame(Master* m, const Request& q, bool rtu)
{
    uint32_t n;
    if (rtu) {
        n = BuildPdu(q, m->frame);
        // The RTU frame is unit and PDU followed by the CRC, low byte first.
        const uint16_t crc = T5Tools_Crc16(m->frame, n);
        m->frame[n++] = static_cast<uint8_t>(crc);
        m->frame[n++] = static_cast<uint8_t>(crc >> 8);
    } else {
        // A new transaction number for each request: 5 becomes 6, and 21556 becomes 1.
        m->transaction = static_cast<uint16_t>(m->transaction >= TRANSACTION_LAST ? 1 : m->transaction + 1);
        n = BuildPdu(q, m->frame + MBAP);
        // The MBAP length field is n, which counts the unit byte.
        mb::PutMbapHead(m->frame, m->transaction, static_cast<uint16_t>(n));
        n += MBAP;
    }
    m->frameLength = static_cast<uint16_t>(n);
    // The read count is kept here, so the answer is parsed against the request that was sent even
    // if the pins change while waiting.
    m->readCount = static_cast<uint16_t>(q.rcount);
    m->done = 0;
}

void MasterStep(T5VmDb* db, Master* m, const Pins& p, bool rtu)
{
    const uint32_t now = t5fb::Now(db);
    const bool en = p.Bool(P_EN), send = p.Bool(P_SEND);
    const uint16_t type = p.Word(P_TYPE);
    Request q {type, p.Dint(P_SLAVE), p.Dint(P_FUNCTION), p.Dint(P_RADDR), p.Dint(P_RCOUNT), p.Dint(P_WADDR),
               p.Dint(P_WCOUNT), nullptr, 0};
    // Resolves the ARRAY pin of the given type and sets the element count.
    q.array = t5fb::Array(db, type, p.Word(P_ARRAY), p.Word(P_ELEMENTS), &q.elements);
    if (!q.array)
        q.elements = 0;
    // EN false closes any open connection or port and clears the error. An error already left in
    // CLOSED stays until EN rises again.
    if (!en) {
        if (m->state != M_CLOSED) {
            rtu ? RtuClose(m) : CloseMaster(m);
            m->error = 0;
        }
    } else {
        switch (m->state) {
        case M_CLOSED:
            m->answered = 0;
            // Opening happens only on the rising edge of EN, so a failed open is not retried while
            // EN stays true.
            if (!m->prevEn) {
                m->error = 0;
                rtu ? RtuOpen(db, m, p.Word(R_NAME)) : TcpOpen(db, m, p);
            }
            break;
        case M_CONNECTING: {
            m->answered = 0;
            int fail = 0;
            const int pending = T5Socket_CheckPendingConnect(m->socket, &fail);
            if (fail)
                Lost(m);
            else if (!pending)
                m->state = M_READY;
            break;
        }
        case M_READY:
            // Only a rising SEND in READY starts a request. Since prevSend is updated every cycle,
            // an edge in any other state starts nothing.
            if (send && !m->prevSend) {
                m->answered = 0;
                // A request refused by Check is never sent. `answered` stays 0, so DONE stays
                // false and ERROR shows the reason.
                m->error = Check(q);
                if (m->error)
                    break;
                Frame(m, q, rtu);
                // The first send is tried in the same cycle the frame is built.
                rtu ? RtuSend(m, q, now) : SendRest(m, now);
            }
            break;
        case M_SENDING:
            rtu ? RtuSend(m, q, now) : SendRest(m, now);
            break;
        case M_WAITING:
            rtu ? RtuWait(m, q, now, p.Time(P_TIMEOUT)) : Wait(m, q, now, p.Time(P_TIMEOUT));
            break;
        default:
            // Any unknown state value falls back to CLOSED.
            m->state = M_CLOSED;
            break;
        }
    }
    // The RTU form has one input pin fewer before its outputs, so they start at 13 instead of 14.
    const unsigned out = rtu ? unsigned{R_CONNECTED} : unsigned{P_CONNECTED};
    p.SetBool(out, m->state > M_CONNECTING);
    // DONE is true only once a request ended without error.
    p.SetBool(out + 1, m->answered && m->error == 0);
    p.SetDint(out + 2, m->error);
    m->prevEn = en;
    m->prevSend = send;
}

// Shared by MBSLAVETCP and MBSLAVETCPEX. The EX form adds the unit (pin 2) and server name (pin 3)
// pins, which moves the open output from pin 2 to pin 4.
int32_t SlaveTcp(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, bool ex)
{
    auto* s = static_cast<Slave*>(inst);
    switch (cmd) {
    case T5FBCMD_INITINSTANCE:
        std::memset(s, 0, sizeof *s);
        return 0;
    case T5FBCMD_HOTRESTART:
        if (!HandlesSurvive(db))
            std::memset(s, 0, sizeof *s);
        return 0;
    case T5FBCMD_EXITINSTANCE:
        if (s->open)
            T5CS_Close(&s->server);
        s->open = 0;
        return 0;
    case T5FBCMD_EXECUTE:
        break;
    default:
        // Other commands are answered by Protocol with this block's instance size, 20260.
        return Protocol(cmd, ex ? 57 : 53, 20260, true);
    }
    Pins p(db, args);
    const bool en = p.Bool(0);
    const uint16_t unit = ex ? static_cast<uint16_t>(p.Dint(2)) : 0;
    char name[256] = {};
    if (ex)
        t5fb::CopyText(db, p.Word(3), name);
    if (en && !s->open) {
        // The TCP port comes from pin 1.
        const T5CommSettings settings {static_cast<uint16_t>(p.Dint(1)), 0, nullptr, 1};
        T5CS_Open(&s->server, &settings, 0);
        // A server without a listening socket counts as not open; it is closed again and tried
        // once more next cycle.
        s->open = s->server.listenSocket != -1;
        if (!s->open)
            T5CS_Close(&s->server);
    } else if (en) {
        T5CS_Activate(&s->server);
        // A client that says nothing gives its place back to the others.
        T5CSSock_CheckSilentSockets(&s->server, t5fb::Now(db));
        uint16_t place = 0;
        // At most one question is handled per cycle.
        const uint16_t code = T5CS_GetQuestion(&s->server, &place);
        if (code == T5CSRQ_MODBUSTCP) {
            const uint8_t* q = T5CS_GetRequestFrame(&s->server, place);
            uint8_t* a = T5CS_GetAnswerFrameBuffer(&s->server, place);
            if (q && a) {
                const uint32_t n = T5CS_GetRequestFrameSize(&s->server, place);
                // The Serve result is the answer length; a result of 0 or less sends a zero-length
                // answer.
                const int k = ex ? T5MB_ServeExID(db, q, n, a, 1, unit, name) : T5MB_ServeEx(db, q, n, a, 1, 0);
                T5CS_SendAnswerFrame(&s->server, place, static_cast<uint16_t>(k > 0 ? k : 0));
            }
        }
        // Every question taken is released, including those that are not Modbus TCP.
        if (code) {
            T5CS_ReleaseQuestion(&s->server, place);
            // The answer leaves in this call, not one cycle later.
            T5CSSock_ActivateAllSockets(&s->server);
        }
    } else if (s->open) {
        T5CS_Close(&s->server);
        s->open = 0;
    }
    p.SetBool(ex ? 4 : 2, s->open);
    return 0;
}

// Shared by MBSLAVEUDP and MBSLAVEUDPEX. The instance is only the socket handle, -1 when closed,
// which is the 4 bytes given to Protocol.
int32_t SlaveUdp(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, bool ex)
{
    auto* socket = static_cast<T5SocketHandle*>(inst);
    switch (cmd) {
    case T5FBCMD_INITINSTANCE:
        *socket = -1;
        return 0;
    case T5FBCMD_HOTRESTART:
        if (!HandlesSurvive(db))
            *socket = -1;
        return 0;
    case T5FBCMD_EXITINSTANCE:
        T5MBSrv_UdpClose(*socket);
        *socket = -1;
        return 0;
    case T5FBCMD_EXECUTE:
        break;
    default:
        return Protocol(cmd, ex ? 47 : 38, 4, false);
    }
    Pins p(db, args);
    char name[256] = {};
    if (ex)
        t5fb::CopyText(db, p.Word(4), name);
    if (p.Bool(0)) {
        // The socket is opened only when T5MB_FindServer returns a server for the name. Until then
        // it is tried again every cycle while EN is true.
        if (*socket == -1 && T5MB_FindServer(db, name))
            T5MBSrv_UdpOpen(static_cast<uint16_t>(p.Dint(1)), socket);
        if (*socket != -1)
            T5MBSrv_UdpActivate(db, *socket, p.Bool(3) ? 1 : 0, static_cast<uint16_t>(p.Dint(2)), ex ? name : nullptr);
    } else if (*socket != -1) {
        T5MBSrv_UdpClose(*socket);
        *socket = -1;
    }
    // The open output is pin 4, or pin 5 on the EX form.
    p.SetBool(ex ? 5 : 4, *socket != -1);
    return 0;
}

}  // namespace

int32_t T5stfb_MBMASTERTCP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* m = static_cast<Master*>(inst);
    switch (cmd) {
    case T5FBCMD_EXECUTE: {
        Pins p(db, args);
        MasterStep(db, m, p, false);
        return 0;
    }
    case T5FBCMD_INITINSTANCE:
        m->socket = -1;
        T5Serial_Initialize(&m->port);
        m->state = M_CLOSED;
        return 0;
    case T5FBCMD_EXITINSTANCE:
        CloseMaster(m);
        return 0;
    case T5FBCMD_HOTRESTART:
        // Unless the handles survive, the socket is forgotten, not closed, and the master waits in
        // CLOSED for the next rising EN.
        if (!HandlesSurvive(db)) {
            m->socket = -1;
            m->state = M_CLOSED;
        }
        return 0;
    default:
        return Protocol(cmd, 50, 288, true);
    }
}

int32_t T5stfb_MBMASTERRTU(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* m = static_cast<Master*>(inst);
    switch (cmd) {
    case T5FBCMD_EXECUTE: {
        Pins p(db, args);
        MasterStep(db, m, p, true);
        return 0;
    }
    case T5FBCMD_INITINSTANCE:
        m->socket = -1;
        T5Serial_Initialize(&m->port);
        m->state = M_CLOSED;
        return 0;
    case T5FBCMD_EXITINSTANCE:
        RtuClose(m);
        return 0;
    case T5FBCMD_HOTRESTART:
        if (!HandlesSurvive(db)) {
            // The port closed with the stopped application: opened again when it was open.
            const bool wasOpen = m->state != M_CLOSED;
            T5Serial_Initialize(&m->port);
            m->state = M_CLOSED;
            // A port that was open is opened again at once. If that fails, the block stays CLOSED
            // with the connection error until EN rises again.
            if (wasOpen && T5Serial_Open(&m->port, "") && T5Serial_IsValid(&m->port))
                m->state = M_READY;
            else if (wasOpen)
                m->error = static_cast<uint8_t>(T5MBE_CONNECT);
        }
        return 0;
    default:
        return Protocol(cmd, 51, 288, true);
    }
}

int32_t T5stfb_MBSLAVETCP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return SlaveTcp(cmd, db, inst, args, false);
}

// Only the `ex` flag differs from MBSLAVETCP.
int32_t T5stfb_MBSLAVETCPEX(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return SlaveTcp(cmd, db, inst, args, true);
}

int32_t T5stfb_MBSLAVEUDP(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return SlaveUdp(cmd, db, inst, args, false);
}

// Only the `ex` flag differs from MBSLAVEUDP.
int32_t T5stfb_MBSLAVEUDPEX(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return SlaveUdp(cmd, db, inst, args, true);
}
