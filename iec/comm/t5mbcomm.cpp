// The Modbus client's transports (TCP and UDP with the MBAP head, serial RTU and ASCII) and its
// frames: building a request, collecting the answer without waiting, checking and unpacking it.
#include <cstring>

#include "core/modbus_mbap.h"
#include "core/util.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5tools.h"

// A value above 15 gives 255; otherwise it is an uppercase hex digit, so 11 gives 'B'.
uint8_t _FmtNibble(uint8_t v)
{
    if (v > 15)
        return 255;
    return static_cast<uint8_t>(v < 10 ? '0' + v : 'A' + v - 10);
}

// Both upper- and lowercase digits are accepted; any other character gives 255, which callers
// treat as "not a digit".
uint8_t _ParseNibble(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    return 255;
}

namespace {

constexpr uint32_t MBAP = mb::MBAP_HEAD;
// The highest transaction number before wrapping back to 1.
constexpr uint16_t TRANSACTION_LAST = 2000;
// The most reads made to empty a socket before a send.
constexpr uint32_t DRAIN_READS = 32;

const char* Text(T5VmDb* db, const T5ModbusServer* s)
{
    T5MBServerDef d;
    // An empty text is returned when the server definition cannot be read or has no text.
    return T5MB_ServerDef(db, s, &d) && d.text ? d.text : "";
}

uint16_t Port(T5VmDb* db, const T5ModbusServer* s)
{
    T5MBServerDef d;
    return T5MB_ServerDef(db, s, &d) ? d.port : 0;
}

// Closes the socket and marks both the server and its connection as failed; T5MBComm_Open must run
// again before the next exchange.
void Fail(T5ModbusServer* s)
{
    T5Socket_CloseSocket(s->socket);
    s->socket = -1;
    s->error = T5MBE_CONNECT;
    s->state = T5MBS_ERROR;
}

void DrainSocket(T5ModbusServer* s)
{
    uint8_t junk[32];
    for (uint32_t k = 0; k < DRAIN_READS; ++k) {
        int fail = 0;
        if (!T5Socket_Receive(s->socket, sizeof junk, junk, &fail) || fail)
            return;
    }
}

uint8_t Lrc(const uint8_t* p, uint32_t n)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    // Two's complement of the byte sum, so bytes plus LRC add to 0 mod 256: 0x01 and 0x03 give
    // 0xFC.
    return static_cast<uint8_t>(-sum);
}

// The next hexadecimal digit waiting on the port, 255 when none waits.
uint8_t ReceiveNibble(T5SerialPort* port)
{
    uint8_t c;
    while (T5Serial_Receive(port, 1, &c) == 1) {
        const uint8_t v = _ParseNibble(c);
        if (v != 255)
            return v;
    }
    return 255;
}

// Expected answer length by the first three serial bytes, 0 when the function is unknown.
uint32_t SerialTotal(const uint8_t* f, bool ascii)
{
    const uint32_t check = ascii ? 1 : 2;
    // An exception answer is unit, function and code, then the check bytes.
    if (f[1] & 0x80)
        return 3 + check;
    switch (f[1]) {
    // Single and multiple writes echo six bytes: unit, function, address and value or quantity.
    case 5: case 6: case 15: case 16: return 6 + check;
    // Reads carry their byte count in f[2], so the total follows from the data.
    case 1: case 2: case 3: case 4: return 3u + f[2] + check;
    default: return 0;
    }
}

void CountError(T5ModbusRequest* r)
{
    // The error counter skips 0 when it wraps, so once a request has failed its counter is never 0
    // again.
    if (++r->errors == 0)
        r->errors = 1;
}

void RequestError(T5ModbusRequest* r, uint16_t error)
{
    r->error = error;
    r->state = T5MBS_ERROR;
    CountError(r);
}

// The low six bytes of the value in the controller's order (both targets are little-endian).
void Put48(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 6); }

}  // namespace

uint16_t T5MBComm_Transport(T5VmDb* db, const T5ModbusServer* s)
{
    // A server text that starts with "UDP:" selects UDP even when the serial flag is set; only
    // after that does the flag choose between serial and TCP.
    if (std::strncmp(Text(db, s), "UDP:", 4) == 0)
        return T5MBT_UDP;
    return (s->flags & T5MBF_SERIAL) ? T5MBT_SERIAL : T5MBT_TCP;
}

int T5MBComm_Open(T5VmDb* db, T5ModbusServer* s)
{
    const char* text = Text(db, s);
    const uint16_t transport = T5MBComm_Transport(db, s);
    int rc = 0;
    if (transport == T5MBT_UDP) {
        s->flags |= T5MBF_UDP;
        if (T5Socket_UdpCreate(0, &s->socket)) {
            s->socket = -1;
            rc = 7;
        }
    } else if (transport == T5MBT_SERIAL) {
        T5Serial_Initialize(&s->serial);
        // The "ASCII:" prefix picks ASCII framing and is stripped, so the port receives only the
        // settings after it.
        const bool ascii = std::strncmp(text, "ASCII:", 6) == 0;
        if (!T5SerialAsc_Open(&s->serial, ascii ? text + 6 : text, &s->ascii, ascii) || !T5Serial_IsValid(&s->serial))
            rc = 7;
    } else {
        int pending = 0;
        // A connect that is still in progress is not a failure: it returns 1, and
        // T5MBComm_CheckPendingConnect finishes it later.
        if (T5Socket_CreateConnectedSocket(text, Port(db, s), &s->socket, &pending)) {
            s->socket = -1;
            rc = 7;
        } else if (pending) {
            rc = 1;
        }
    }
    // The state takes rc as its value, except that a pending connect becomes T5MBS_PENDING; only
    // rc 7 also records T5MBE_CONNECT.
    s->state = static_cast<uint16_t>(rc == 1 ? T5MBS_PENDING : rc);
    s->error = rc == 7 ? T5MBE_CONNECT : 0;
    return rc;
}

void T5MBComm_Close(T5ModbusServer* s)
{
    // A serial link releases the programming port it held for sending before the port is closed.
    if (s->transport == 1) {
        T5Serial_ReleaseProgrammingPort(&s->serial);
        T5SerialAsc_Close(&s->serial, &s->ascii);
        return;
    }
    T5Socket_CloseSocket(s->socket);
    s->socket = -1;
}

void T5MBComm_CheckPendingConnect(T5ModbusServer* s)
{
    if (s->transport == 1)
        return;
    int fail = 0;
    // A failure or a closed socket ends in Fail; a connect that is still pending leaves the state
    // as it is, and the caller polls again.
    const int pending = T5Socket_CheckPendingConnect(s->socket, &fail);
    if (fail || s->socket == -1) {
        Fail(s);
    } else if (!pending) {
        s->state = T5MBS_READY;
        s->error = 0;
    }
}

void T5MBComm_Send(T5VmDb* db, T5ModbusServer* s)
{
    const uint16_t transport = T5MBComm_Transport(db, s);
    if (transport == T5MBT_UDP) {
        if (s->socket == -1 || !s->frameLength)
            return;
        uint8_t junk[T5MB_FRAME];
        // Up to 32 waiting datagrams are read and thrown away first, so that a late answer to an
        // earlier request is not taken as this one's.
        for (uint32_t k = 0; k < DRAIN_READS && T5Socket_UdpRecvFrom(s->socket, junk, sizeof junk, nullptr); ++k) {
        }
        T5SocketAddress to;
        // Text + 4 skips the "UDP:" prefix; the whole frame goes out as one datagram, and the
        // state moves to T5MBS_SENT only when the send reports 0.
        T5Socket_UdpAddrMake(&to, Text(db, s) + 4, Port(db, s));
        if (T5Socket_UdpSendTo(s->socket, &to, s->frame, s->frameLength) == 0) {
            s->done = s->frameLength;
            s->error = 0;
            s->state = T5MBS_SENT;
        }
        return;
    }
    if (transport == T5MBT_SERIAL) {
        if (!T5Serial_IsValid(&s->serial))
            return;
        // Only the first part of a frame holds the programming port and flushes stale input and
        // any half-received ASCII digit; later calls continue from done.
        if (s->done == 0) {
            T5Serial_HoldProgrammingPort(&s->serial);
            T5SerialAsc_Flush(&s->serial, &s->ascii);
        }
        // The ASCII sender reports either the whole count or 0, while the raw sender may report a
        // partial count, so done can take several calls to reach frameLength.
        s->done = static_cast<uint16_t>(
            s->done + T5SerialAsc_Send(&s->serial, &s->ascii, s->frameLength - s->done, s->frame + s->done));
    } else {
        if (s->socket == -1) {
            Fail(s);
            return;
        }
        // Before a new frame, leftover bytes of an old answer are read off (at most 32 reads of 32
        // bytes) so they are not parsed as this answer.
        if (s->done == 0)
            DrainSocket(s);
        int fail = 0;
        // A partial send is resumed on the next call from frame + done.
        const uint32_t n = T5Socket_Send(s->socket, s->frameLength - s->done, s->frame + s->done, &fail);
        if (fail) {
            Fail(s);
            return;
        }
        s->done = static_cast<uint16_t>(s->done + n);
    }
    if (s->done >= s->frameLength) {
        s->error = 0;
        s->state = T5MBS_SENT;
    }
}

void T5MBComm_Receive(T5VmDb* db, T5ModbusServer* s, uint32_t now)
{
    // The timeout is checked before anything is read, so once it has elapsed an answer that is
    // already waiting is ignored and the request ends with T5MBE_TIMEOUT.
    if (T5_Elapsed(now, s->sentAt) >= s->timeout) {
        s->error = T5MBE_TIMEOUT;
        s->state = T5MBS_ANSWERED;
        return;
    }
    if (s->flags & T5MBF_UDP) {
        T5SocketAddress from;
        uint8_t in[T5MB_FRAME];
        const uint32_t n = T5Socket_UdpRecvFrom(s->socket, in, sizeof in, &from);
        if (!n)
            return;
        // Only the addressed server answers; anyone else's datagram is dropped.
        T5SocketAddress to;
        T5Socket_UdpAddrMake(&to, Text(db, s) + 4, Port(db, s));
        if (from.address != to.address || from.port != to.port)
            return;
        // n is at most T5MB_FRAME because the receive was bounded by the size of in, so the copy
        // fits s->frame.
        std::memcpy(s->frame, in, n);
        s->done = static_cast<uint16_t>(n);
        s->error = 0;
        s->state = T5MBS_ANSWERED;
        return;
    }
    if (s->transport == 1) {
        for (;;) {
            const uint32_t have = s->done;
            // The first three bytes (unit, function, byte count) are collected before the total is
            // known, then SerialTotal gives the rest; for example, function 3 with byte count 4
            // over RTU needs 3 + 4 + 2 = 9 bytes.
            uint32_t want = 3;
            if (have >= 3) {
                want = SerialTotal(s->frame, (s->ascii & T5MBA_ASCII) != 0);
                if (!want || want > T5MB_FRAME) {  // an answer this client cannot know: start again
                    s->done = 0;
                    continue;
                }
            }
            if (have >= want) {
                // asciiAnswer records the framing of this answer, so T5MBFram_Extract checks an
                // LRC rather than a CRC.
                s->asciiAnswer = (s->ascii & T5MBA_ASCII) ? 1 : 0;
                s->error = 0;
                s->state = T5MBS_ANSWERED;
                return;
            }
            // Only the bytes still missing are asked for, so nothing that belongs to a following
            // frame is consumed.
            const uint32_t n = T5SerialAsc_Receive(&s->serial, &s->ascii, want - have, s->frame + have);
            if (!n)
                return;
            s->done = static_cast<uint16_t>(have + n);
        }
    }
    switch (T5MB_ReceiveTcpAnswer(s->socket, s->frame, &s->done, s->transaction)) {
    case 1:
        s->error = 0;
        s->state = T5MBS_ANSWERED;
        return;
    case -1:
        Fail(s);
        return;
    default:
        return;
    }
}

int T5MB_ReceiveTcpAnswer(T5SocketHandle socket, uint8_t* frame, uint16_t* done, uint16_t transaction)
{
    // The frame buffer must hold the MBAP head plus the longest frame the client rule accepts, or
    // the reads below could run past it.
    static_assert(MBAP + mb::CLIENT_FRAMING.max_length <= T5MB_FRAME);
    for (;;) {
        // The clients' rule drops a head it does not take: no bytes are ever left to skip.
        uint16_t skip = 0;
        const mb::Cut cut = mb::MbapCut(mb::CLIENT_FRAMING, skip, {frame, *done});
        if (cut.drop) {
            std::memmove(frame, frame + cut.drop, *done - cut.drop);
            *done = static_cast<uint16_t>(*done - cut.drop);
            continue;
        }
        if (cut.frame) {
            // The transaction number is the first two bytes of the head, read big-endian; on a
            // match *done is cut to this frame's length and any bytes after it are discarded.
            if (GetBe16(frame) == transaction) {
                *done = static_cast<uint16_t>(cut.frame);
                return 1;
            }
            // An answer to an earlier request.
            std::memmove(frame, frame + cut.frame, *done - cut.frame);
            *done = static_cast<uint16_t>(*done - cut.frame);
            continue;
        }
        int fail = 0;
        // cut.want is how many more bytes the rule needs; 0 is returned when the socket has none
        // waiting, so the call resumes on the next poll with *done kept.
        const uint32_t n = T5Socket_Receive(socket, cut.want, frame + *done, &fail);
        if (fail)
            return -1;
        if (!n)
            return 0;
        *done = static_cast<uint16_t>(*done + n);
    }
}

void T5MBFram_Build(T5ModbusServer* s, uint16_t transport, uint16_t unit, T5VmDb* db, T5ModbusRequest* r)
{
    T5MBRequestDef d;
    if (!T5MB_RequestDef(db, r, &d))
        return;
    // Transaction numbers run from 1 to 2000 and wrap: 2000 becomes 1, and 5 becomes 6.
    s->transaction = static_cast<uint16_t>(s->transaction >= TRANSACTION_LAST ? 1 : s->transaction + 1);
    s->asciiAnswer = 0;
    const uint8_t* data = T5MB_Data(db, r);
    uint8_t* f = s->frame;
    // Serial frames start with the unit byte; TCP and UDP frames leave room for the MBAP head,
    // which is filled in once the length is known.
    const uint32_t head = transport == T5MBT_SERIAL ? 0 : MBAP;
    uint8_t* p = f + head;
    *p++ = static_cast<uint8_t>(unit);
    *p++ = static_cast<uint8_t>(d.function);
    auto put16 = [&](uint16_t v) {
        PutBe16(p, v);
        p += 2;
    };
    switch (d.function) {
    case 1: case 2: case 3: case 4:
        put16(d.address);
        put16(d.count);
        break;
    case 5:
        put16(d.address);
        // Any odd first data byte sends 0xFF00 (on); an even one sends 0x0000 (off).
        put16((data[0] & 1) ? 0xFF00 : 0x0000);
        break;
    case 6:
        put16(d.address);
        put16(T5_Rd16(data));
        break;
    case 15: {
        put16(d.address);
        put16(d.count);
        // One byte holds eight coils, rounded up: 10 coils need (10 + 7) / 8 = 2 bytes.
        const uint8_t n = static_cast<uint8_t>((d.count + 7) / 8);
        *p++ = n;
        std::memcpy(p, data, n);
        p += n;
        break;
    }
    case 16:
        put16(d.address);
        put16(d.count);
        *p++ = static_cast<uint8_t>(2 * d.count);
        for (uint32_t k = 0; k < d.count; ++k)
            put16(T5_Rd16(data + 2 * k));
        break;
    case 101:
        put16(d.address);
        *p++ = 0xFF;
        *p++ = 0x01;
        *p++ = 0x00;
        break;
    default:
        break;
    }
    uint32_t n = static_cast<uint32_t>(p - f);
    if (transport == T5MBT_SERIAL) {
        // The CRC is appended low byte first, which is the order T5MBFram_Extract checks.
        const uint16_t crc = T5Tools_Crc16(f, n);
        f[n++] = static_cast<uint8_t>(crc);
        f[n++] = static_cast<uint8_t>(crc >> 8);
    } else {
        // The MBAP length counts the unit byte and the PDU, which is everything after the head.
        mb::PutMbapHead(f, s->transaction, static_cast<uint16_t>(n - MBAP));
    }
    // done is reset so that T5MBComm_Send starts from the first byte; timeout is the request's own
    // value, which T5MBComm_Receive measures from sentAt.
    s->done = 0;
    s->frameLength = static_cast<uint16_t>(n);
    s->timeout = d.timeout;
}

void T5MBFram_Extract(T5ModbusServer* s, uint16_t transport, uint16_t unit, T5VmDb* db, T5ModbusRequest* r)
{
    // The request is time-stamped even when it then fails.
    T5MB_Stamp(&r->date, &r->time);
    if (s->error) {
        // A transport error (timeout or connect) becomes the request's error, and its error
        // counter advances.
        RequestError(r, s->error);
        return;
    }
    T5MBRequestDef d;
    if (!T5MB_RequestDef(db, r, &d))
        return;
    const uint8_t* f = s->frame;
    uint32_t n = s->done < T5MB_FRAME ? s->done : T5MB_FRAME;
    if (transport == T5MBT_SERIAL) {
        const bool ascii = s->asciiAnswer != 0;
        const uint32_t check = ascii ? 1 : 2;
        // An answer needs at least unit, function and the check bytes: 4 bytes for RTU, 3 for
        // ASCII.
        if (n < 2 + check) {
            RequestError(r, T5MBE_CHECKSUM);
            return;
        }
        // n drops the check bytes, so the unpacking below never reads them as data.
        n -= check;
        const bool good = ascii ? Lrc(f, n) == f[n]
                                : T5Tools_Crc16(f, n) == static_cast<uint16_t>(f[n] | f[n + 1] << 8);
        if (!good) {
            RequestError(r, T5MBE_CHECKSUM);
            return;
        }
    } else {
        // The PDU is what the MBAP head declares, bounded by what arrived.
        const std::span<const uint8_t> body = mb::MbapBody({f, n});
        if (body.size() < 2) {
            RequestError(r, T5MBE_CONNECT);
            return;
        }
        f += MBAP;
        n = static_cast<uint32_t>(body.size());
    }
    // An answer from another unit is refused.
    if (f[0] != static_cast<uint8_t>(unit)) {
        RequestError(r, T5MBE_CONNECT);
        return;
    }
    const uint8_t fn = f[1];
    if (fn & 0x80) {
        // An exception answer passes its code, the byte after the function, as the request error;
        // if that byte is missing, the error is T5MBE_CONNECT.
        RequestError(r, n >= 3 ? uint16_t{f[2]} : uint16_t{T5MBE_CONNECT});
        return;
    }
    if (fn != d.function) {
        RequestError(r, T5MBE_CONNECT);
        return;
    }
    uint8_t* data = T5MB_Data(db, r);
    const uint32_t count = n >= 3 ? f[2] : 0;
    const uint32_t got = n >= 3 ? n - 3 : 0;  // bytes after the byte count that arrived
    switch (fn) {
    case 1: case 2: {
        // The copy is bounded by three things: the declared count, the bytes that actually
        // arrived, and the request's data area.
        uint32_t k = count < got ? count : got;
        k = k < d.dataSize ? k : d.dataSize;
        std::memcpy(data, f + 3, k);
        break;
    }
    case 3: case 4: {
        // Register counts are halved from bytes, and a trailing odd byte is ignored.
        uint32_t words = (count < got ? count : got) / 2;
        words = words < d.dataSize / 2u ? words : d.dataSize / 2u;
        for (uint32_t k = 0; k < words; ++k)
            T5_Wr16(data + 2 * k, GetBe16(f + 3 + 2 * k));
        break;
    }
    case 101: {
        // Sixteen 6-byte values from byte 3; an answer too short for them is refused.
        if (n < 3 + 16 * 6 || d.dataSize < 2 + 16 * 6) {
            RequestError(r, T5MBE_CONNECT);
            return;
        }
        for (uint32_t k = 0; k < 16; ++k) {
            uint64_t v = 0;
            // Each value arrives big-endian over six bytes and is stored at offset 2 of the data
            // area, six bytes apiece.
            for (uint32_t b = 0; b < 6; ++b)
                v = v << 8 | f[3 + 6 * k + b];
            Put48(data + 2 + 6 * k, v);
        }
        break;
    }
    default:
        break;
    }
    r->state = T5MBS_READY;
    r->error = 0;
    // Like the error counter, the good counter skips 0 when it wraps: 0xFFFF + 1 becomes 1.
    if (++r->good == 0)
        r->good = 1;
}

// --- ASCII framing ---

int T5SerialAsc_Open(T5SerialPort* port, const char* settings, uint32_t* ascii, bool useAscii)
{
    *ascii = useAscii ? T5MBA_ASCII : 0;
    // The ASCII flag is set before the port is opened, so it holds even if the open fails.
    return T5Serial_Open(port, settings);
}

void T5SerialAsc_Close(T5SerialPort* port, uint32_t* ascii)
{
    *ascii = 0;
    T5Serial_Close(port);
    // The port is re-initialized so that a later open starts from a fresh port.
    T5Serial_Initialize(port);
}

void T5SerialAsc_Flush(T5SerialPort* port, uint32_t* ascii)
{
    uint8_t junk[64];
    // All pending input is discarded; the cleared bits drop any high digit kept from a byte that
    // was only half received.
    while (T5Serial_Receive(port, sizeof junk, junk)) {
    }
    *ascii &= ~(T5MBA_NIBBLE | T5MBA_HIGHSENT | 0x0Fu);
}

uint32_t T5SerialAsc_Send(T5SerialPort* port, uint32_t* ascii, uint32_t count, const uint8_t* frame)
{
    // RTU frames and frames shorter than a CRC are sent as they are.
    if (!(*ascii & T5MBA_ASCII) || count < 2)
        return T5Serial_Send(port, count, frame);
    // One line: ':' the bytes without the CRC in hexadecimal, the LRC, CR LF.
    uint8_t line[1 + 2 * T5MB_FRAME + 4];
    uint32_t k = 0;
    // The two CRC bytes are left out, because ASCII carries an LRC instead; an 8-byte frame gives
    // n = 6 and a line of 1 + 12 + 2 + 2 = 17 characters.
    const uint32_t n = count - 2 < T5MB_FRAME ? count - 2 : T5MB_FRAME - 1;
    line[k++] = ':';
    for (uint32_t i = 0; i < n; ++i) {
        line[k++] = _FmtNibble(frame[i] >> 4);
        line[k++] = _FmtNibble(frame[i] & 0x0F);
    }
    const uint8_t lrc = Lrc(frame, n);
    line[k++] = _FmtNibble(lrc >> 4);
    line[k++] = _FmtNibble(lrc & 0x0F);
    line[k++] = '\r';
    line[k++] = '\n';
    // A partly sent line reports 0, and a full line reports the whole count, CRC included, so the
    // caller's done reaches frameLength.
    return T5Serial_Send(port, k, line) == k ? count : 0;
}

uint32_t T5SerialAsc_Receive(T5SerialPort* port, uint32_t* ascii, uint32_t max, uint8_t* buffer)
{
    if (!(*ascii & T5MBA_ASCII))
        return T5Serial_Receive(port, max, buffer);
    uint32_t n = 0;
    while (n < max) {
        uint8_t high;
        if (*ascii & T5MBA_NIBBLE) {
            // A high digit kept from the last call (in the low four bits, with T5MBA_NIBBLE) is
            // resumed so that no byte is split across calls.
            high = static_cast<uint8_t>(*ascii & 0x0F);
        } else {
            // ReceiveNibble skips ':', CR, LF and any other character that is not a hex digit, so
            // line framing is never stored in the buffer.
            high = ReceiveNibble(port);
            if (high == 255)
                break;
        }
        const uint8_t low = ReceiveNibble(port);
        if (low == 255) {
            *ascii = (*ascii & ~0x0Fu) | T5MBA_NIBBLE | high;
            break;
        }
        *ascii &= ~(T5MBA_NIBBLE | 0x0Fu);
        buffer[n++] = static_cast<uint8_t>(high << 4 | low);
    }
    return n;
}
